/*
 * Builds one window-attention call for tests and a double-precision reference to check it against.
 * make creates the descriptor and device tensors from the plain fields, then copies each
 * descriptor and pointer into the public argument fields. fill uploads seeded inputs and sentinel
 * outputs, and run passes those argument fields, so a test may overwrite any of them between make
 * and run. windowReference recomputes out and probs from host copies of the inputs. kernelName and
 * displayName give the names a kernel instance is expected to carry.
 */
#include "kernels/window_attention/window_test_util.h"

#include <random>

namespace window_test {

// Only the descriptor needs freeing by hand, and make may never have run, hence the null check;
// the tensors go with their unique_ptrs.
WindowCall::~WindowCall() {
  if (desc != nullptr) ovraDestroyWindowAttentionDescriptor(desc);
}

WindowCall& WindowCall::make(ovraHandle_t h) {
  handle = h;
  // EXPECT rather than ASSERT, so a failure is recorded and make still returns *this.
  EXPECT_EQ(ovraCreateWindowAttentionDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetWindowAttentionDescriptor(desc, compute, act_pref, factor, after), OVRA_STATUS_SUCCESS);
  desc->output_qk = score_output;
  desc->choose_kernel_mask = choose;
  // desc_arg starts as desc, so a test can replace the argument while the destructor still frees
  // the descriptor it created.
  desc_arg = desc;
  q = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{batch, heads, seq_q, head_size});
  k = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{batch, heads, seq_kv, head_size});
  v = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{batch, heads, seq_kv, head_size});
  // pos has batch 1 and is shared by every window; out is laid out [batch, seq_q, heads,
  // head_size], unlike q.
  p = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{1, heads, seq_q, seq_kv});
  out = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{batch, seq_q, heads, head_size});
  query_desc = q->desc;
  key_desc = k->desc;
  value_desc = v->desc;
  pos_desc = p->desc;
  output_desc = out->desc;
  query = q->ptr;
  key = k->ptr;
  value = v->ptr;
  pos = p->ptr;
  output = out->ptr;
  if (pats > 0) {
    m = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{1, pats, 1, seq_q, seq_kv});
    mask_desc = m->desc;
    mask = m->ptr;
  }
  if (score_output) {
    qk = std::make_unique<DeviceTensor>(dtype, std::vector<int64_t>{batch, heads, seq_q, seq_kv});
    output_qk_desc = qk->desc;
    output_qk = qk->ptr;
  }
  return *this;
}

// Needs make first, since it dereferences q, k, v, p and out; each tensor gets its own seed so no
// two hold the same values.
void WindowCall::fill(uint32_t seed) {
  q->fillUniform(seed, -1.0, 1.0);
  k->fillUniform(seed + 1, -1.0, 1.0);
  v->fillUniform(seed + 2, -0.5, 0.5);
  p->fillUniform(seed + 3, -1.0, 1.0);
  if (m) {
    std::mt19937 gen(seed + 4);
    std::vector<double> values(m->elements());
    // About one entry in four gets -100, the rest 0.
    for (double& x : values) x = gen() % 4 == 0 ? -100.0 : 0.0;
    m->upload(values);
  }
  // The 7.0 sentinel shows any element the kernel left unwritten.
  out->upload(std::vector<double>(out->elements(), 7.0));
  if (qk) qk->upload(std::vector<double>(qk->elements(), 7.0));
}

ovraStatus_t WindowCall::run() const {
  return ovraWindowAttention(handle, desc_arg, qat_desc, query_desc, query, key_desc, key, value_desc, value, pos_desc,
                             pos, mask_desc, mask, workspace, workspace_size, output_qk_desc, output_qk, output_desc,
                             output);
}

WindowResult windowReference(const WindowCall& c, const std::vector<double>& q, const std::vector<double>& k,
                             const std::vector<double>& v, const std::vector<double>& pos,
                             const std::vector<double>& mask) {
  const int B = c.batch, H = c.heads, Sq = c.seq_q, Skv = c.seq_kv, D = c.head_size;
  WindowResult r;
  r.out.assign(size_t(B) * Sq * H * D, 0.0);
  r.probs.assign(size_t(B) * H * Sq * Skv, 0.0);
  std::vector<double> s(Skv);
  for (int b = 0; b < B; ++b) {
    for (int h = 0; h < H; ++h) {
      for (int i = 0; i < Sq; ++i) {
        for (int j = 0; j < Skv; ++j) {
          double dot = 0;
          for (int d = 0; d < D; ++d)
            dot += q[((size_t(b) * H + h) * Sq + i) * D + d] * k[((size_t(b) * H + h) * Skv + j) * D + d];
          // Score is the dot product times factor plus pos at [h, i, j]; pos has no batch index.
          s[j] = dot * c.factor + pos[(size_t(h) * Sq + i) * Skv + j];
          // Batch b uses mask pattern b % pats: with batch 4 and pats 2, windows 0 and 2 share
          // pattern 0.
          if (!mask.empty()) s[j] += mask[((size_t(b) % c.pats) * Sq + i) * Skv + j];
        }
        const std::vector<double> prob = attn_test::softmaxRow(s);
        for (int j = 0; j < Skv; ++j) r.probs[((size_t(b) * H + h) * Sq + i) * Skv + j] = prob[j];
        for (int d = 0; d < D; ++d) {
          double acc = 0;
          for (int j = 0; j < Skv; ++j) acc += prob[j] * v[((size_t(b) * H + h) * Skv + j) * D + d];
          // Written transposed to match out: with the defaults, b 1, i 0, h 1, d 3 lands at
          // ((1*8+0)*2+1)*16+3 = 291.
          r.out[((size_t(b) * Sq + i) * H + h) * D + d] = acc;
        }
      }
    }
  }
  return r;
}

double tolerance(ovraDataType_t dtype, ovraDataType_t compute) {
  if (dtype == OVRA_DTYPE_FLOAT) return 1e-5;
  // Non-float data: 5e-3 when computing in half, 3e-3 otherwise.
  return compute == OVRA_DTYPE_HALF ? 5e-3 : 3e-3;
}

namespace {
// Any type other than HALF maps to the float spelling.
std::string code(ovraDataType_t t) { return t == OVRA_DTYPE_HALF ? "Dh" : "f"; }
std::string text(ovraDataType_t t) { return t == OVRA_DTYPE_HALF ? "half" : "float"; }
}  // namespace

std::string kernelName(const std::string& kernel, ovraDataType_t input, ovraDataType_t compute, bool quant) {
  const std::string name = "QDXUnionxWindowAttn" + kernel;
  // The length prefix comes from name.size(): kernel "Latency" gives 19 + 7 = 26, so the result
  // starts "_Z26QDXUnionxWindowAttnLatency".
  return "_Z" + std::to_string(name.size()) + name + "I" + code(input) + (quant ? "aL9QuantMode1E" : "vL9QuantMode0E") +
         code(compute) + "EvPKvS2_S2_S2_S2_PvS3_iiiiiifb26ovraActivationPreference_t19AttentionQuantParamIXT1_EE";
}

std::string displayName(const std::string& kernel, ovraDataType_t input, ovraDataType_t compute) {
  return "QDXUnionxWindowAttn" + kernel + "<" + text(input) + ", void, NO_QUANT, " + text(compute) + ">";
}

}  // namespace window_test
