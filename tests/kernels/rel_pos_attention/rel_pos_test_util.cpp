/*
 * Builds one relative-position attention call from the plain fields of RelPosCall, fills its
 * inputs, runs it through the token-major or the head-major entry point, and recomputes the
 * expected output in double precision. make must run first: it creates the descriptor and the
 * device tensors, then copies their descriptors and pointers into the argument fields, which a
 * test may overwrite before run. fill_inputs seeds every tensor from one seed. reference downloads
 * the values the device holds, so a test that uploads new data, such as an edited mask, is checked
 * against that data.
 */
#include "kernels/rel_pos_attention/rel_pos_test_util.h"

#include <cmath>
#include <random>

namespace rel_pos_test {

// Only the descriptor that make created is destroyed; op_desc is a copy that tests may replace, so
// it is left alone.
RelPosCall::~RelPosCall() {
  if (desc != nullptr) ovraDestroyRelPositionMultiHeadAttentionDescriptor(desc);
}

RelPosCall& RelPosCall::make(ovraHandle_t h) {
  handle = h;
  EXPECT_EQ(ovraCreateRelPositionMultiHeadAttentionDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // With set_desc false the descriptor keeps its created state, and reference then ignores the
  // mask entirely; fill and impl matter only when set_desc is true.
  if (set_desc) {
    EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptor(desc, fill, OVRA_ATTN_MASK_NTT, impl), OVRA_STATUS_SUCCESS);
  }
  // allow_tf32 is applied whether or not set_desc is.
  EXPECT_EQ(ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32(desc, allow_tf32), OVRA_STATUS_SUCCESS);
  op_desc = desc;
  const int64_t B = batch, Sq = seq_q, Skv = seq_kv, H = heads, D = head_size;
  const auto tensor = [&](std::vector<int64_t> dims) { return std::make_unique<DeviceTensor>(dtype, std::move(dims)); };
  // Head-major puts heads before positions ([B, H, S, D]) and token-major puts positions before
  // heads ([B, S, H, D]); key, value and position vectors follow the same choice, and position
  // vectors carry no batch dimension.
  q = tensor(head_major ? std::vector<int64_t>{B, H, Sq, D} : std::vector<int64_t>{B, Sq, H, D});
  k = tensor(head_major ? std::vector<int64_t>{B, H, Skv, D} : std::vector<int64_t>{B, Skv, H, D});
  v = tensor(head_major ? std::vector<int64_t>{B, H, Skv, D} : std::vector<int64_t>{B, Skv, H, D});
  pk = tensor(head_major ? std::vector<int64_t>{H, Skv, D} : std::vector<int64_t>{Skv, H, D});
  // The mask [B, Sq, Skv] and the output [B, Sq, H, D] have the same shape in both forms.
  m = tensor({B, Sq, Skv});
  bu = tensor({H * D});
  bv = tensor({H * D});
  out = tensor({B, Sq, H, D});
  // The argument fields get copies, so a test can swap one argument (a shorter output, say) while
  // reference still reads the original tensors.
  query_desc = q->desc;
  key_desc = k->desc;
  value_desc = v->desc;
  krp_desc = pk->desc;
  mask_desc = m->desc;
  u_desc = bu->desc;
  v_desc = bv->desc;
  output_desc = out->desc;
  query = q->ptr;
  key = k->ptr;
  value = v->ptr;
  krp = pk->ptr;
  mask = m->ptr;
  u = bu->ptr;
  v_bias = bv->ptr;
  output = out->ptr;
  // Without with_pv, vrp_desc and vrp stay null.
  if (with_pv) {
    pv = tensor(head_major ? std::vector<int64_t>{H, Skv, D} : std::vector<int64_t>{Skv, H, D});
    vrp_desc = pv->desc;
    vrp = pv->ptr;
  }
  // Only the token-major form has an output projection: an [HD, HD] weight and an HD-long bias.
  if (!head_major) {
    w = tensor({H * D, H * D});
    b = tensor({H * D});
    weight_desc = w->desc;
    bias_desc = b->desc;
    weight = w->ptr;
    bias = b->ptr;
  }
  return *this;
}

void RelPosCall::fill_inputs(uint32_t seed) {
  q->fillUniform(seed, -1.0, 1.0);
  k->fillUniform(seed + 1, -1.0, 1.0);
  v->fillUniform(seed + 2, -1.0, 1.0);
  pk->fillUniform(seed + 3, -0.5, 0.5);
  bu->fillUniform(seed + 4, -0.5, 0.5);
  bv->fillUniform(seed + 5, -0.5, 0.5);
  if (pv) pv->fillUniform(seed + 6, -0.5, 0.5);
  if (w) {
    w->fillUniform(seed + 7, -0.2, 0.2);
    b->fillUniform(seed + 8, -0.5, 0.5);
  }
  // The mask has its own generator: an entry is 1 when gen() % 4 == 0, which is about a quarter of
  // entries, and 0 otherwise.
  std::mt19937 gen(seed + 9);
  std::vector<double> flags(m->elements());
  for (double& f : flags) f = gen() % 4 == 0 ? 1.0 : 0.0;
  m->upload(flags);
  // The sentinel 7 makes it visible when a kernel writes nothing, as the refusal tests expect.
  out->upload(std::vector<double>(out->elements(), 7.0));
}

// _v2 takes no weight or bias arguments; the token-major call passes both.
ovraStatus_t RelPosCall::run() const {
  if (head_major) {
    return ovraRelPositionMultiHeadAttention_v2(handle, op_desc, workspace, workspace_size, query_desc, query,
                                                key_desc, key, value_desc, value, krp_desc, krp, vrp_desc, vrp,
                                                mask_desc, mask, u_desc, u, v_desc, v_bias, output_desc, output);
  }
  return ovraRelPositionMultiHeadAttention(handle, op_desc, workspace, workspace_size, query_desc, query, key_desc, key,
                                           value_desc, value, krp_desc, krp, vrp_desc, vrp, mask_desc, mask, u_desc, u,
                                           v_desc, v_bias, weight_desc, weight, bias_desc, bias, output_desc, output);
}

std::vector<double> RelPosCall::reference() const {
  const std::vector<double> qv = q->download(), kv = k->download(), vv = v->download(), pkv = pk->download();
  const std::vector<double> mv = m->download(), uv = bu->download(), vbv = bv->download();
  const int64_t B = batch, Sq = seq_q, Skv = seq_kv, H = heads, D = head_size, HD = H * D;
  const auto qi = [&](int64_t b, int64_t h, int64_t i, int64_t d) {
    return head_major ? ((b * H + h) * Sq + i) * D + d : ((b * Sq + i) * H + h) * D + d;
  };
  const auto kvi = [&](int64_t b, int64_t h, int64_t j, int64_t d) {
    return head_major ? ((b * H + h) * Skv + j) * D + d : ((b * Skv + j) * H + h) * D + d;
  };
  const auto pi = [&](int64_t h, int64_t j, int64_t d) { return head_major ? (h * Skv + j) * D + d : (j * H + h) * D + d; };
  // For D = 16 the scale is 0.25; the score is ((q+u)·k_j + (q+v_bias)·pk_j) times this scale.
  const double scale = 1.0 / std::sqrt(static_cast<double>(D));
  std::vector<double> ctx(static_cast<size_t>(B * Sq * HD)), s(static_cast<size_t>(Skv));
  for (int64_t b = 0; b < B; ++b)
    for (int64_t h = 0; h < H; ++h)
      for (int64_t i = 0; i < Sq; ++i) {
        for (int64_t j = 0; j < Skv; ++j) {
          double ac = 0, bd = 0;
          for (int64_t d = 0; d < D; ++d) {
            ac += (qv[qi(b, h, i, d)] + uv[h * D + d]) * kv[kvi(b, h, j, d)];
            bd += (qv[qi(b, h, i, d)] + vbv[h * D + d]) * pkv[pi(h, j, d)];
          }
          s[j] = (ac + bd) * scale;
          // A masked score is replaced by fill, not offset by it; with fill -10000 its softmax
          // weight is effectively zero.
          if (set_desc && mv[(b * Sq + i) * Skv + j] != 0) s[j] = fill;
        }
        std::vector<double> a = attn_test::softmaxRow(s);
        // FILLZERO zeroes masked weights after the softmax without renormalising, so a row with
        // every key masked gets all-zero weights and a zero context.
        if (set_desc && impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO)
          for (int64_t j = 0; j < Skv; ++j)
            if (mv[(b * Sq + i) * Skv + j] != 0) a[j] = 0;
        for (int64_t d = 0; d < D; ++d) {
          double acc = 0;
          for (int64_t j = 0; j < Skv; ++j) acc += a[j] * vv[kvi(b, h, j, d)];
          ctx[(b * Sq + i) * HD + h * D + d] = acc;
        }
      }
  // Head-major output is the context itself, laid out [B, Sq, H, D].
  if (head_major) return ctx;
  const std::vector<double> wv = w->download(), biasv = b->download();
  std::vector<double> y(ctx.size());
  for (int64_t r = 0; r < B * Sq; ++r)
    for (int64_t o = 0; o < HD; ++o) {
      // Each token row r is projected as y[r][o] = bias[o] + sum over c of W[o][c]·ctx[r][c], with
      // W stored output-major.
      double acc = biasv[o];
      for (int64_t c = 0; c < HD; ++c) acc += wv[o * HD + c] * ctx[r * HD + c];
      y[r * HD + o] = acc;
    }
  return y;
}

// Only the data-type fragment varies: HALF selects one fragment and every other type the other.
std::string tokenMajorKernel(ovraDataType_t dtype) {
  return std::string("_Z43QDXUnion4RelativePositionMultiHeadAttentionI") + (dtype == OVRA_DTYPE_HALF ? "Dh" : "f") +
         "EvPT_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiiff23ovraAttentionMaskMode_t28ovraRelPosAttnMaskImplType_t";
}

// act_pref is spliced into the name as a decimal number.
std::string headMajorKernel(ovraDataType_t dtype, int act_pref) {
  return std::string("_Z28QDXRelativePositionAttentionI") + (dtype == OVRA_DTYPE_HALF ? "Dh" : "f") +
         "L26ovraActivationPreference_t" + std::to_string(act_pref) +
         "EEvPT_S2_S2_S2_S2_S2_S2_S2_iiiiiff23ovraAttentionMaskMode_t28ovraRelPosAttnMaskImplType_ti";
}

}  // namespace rel_pos_test
