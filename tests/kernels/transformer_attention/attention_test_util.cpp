/*
 * Builds the device tensors and descriptors for one transformer-attention encoder call or one
 * decoder step, runs the call, and computes double-precision expected outputs from host copies of
 * the same random inputs. make() sets sizes and defaults, fills each tensor from a seed offset and
 * keeps its host copy (hq, hk, hmask, hbias...), so make() must come before run() and reference().
 * The encoder reference loops over batch entry, query head and query row, applying position
 * embedding, masks, softmax and optional int8 requantisation. The decoder reference first writes
 * the new token into copies of both caches, then attends over positions 0..step, optionally
 * reading earlier positions from another beam.
 */
#include "attention_test_util.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace attn_test {

// A creation failure is recorded by EXPECT_EQ as a test failure, but construction still continues.
AttnDesc::AttnDesc() { EXPECT_EQ(ovraCreateTransformerAttentionDescriptor(&d), OVRA_STATUS_SUCCESS); }
AttnDesc::~AttnDesc() { ovraDestroyTransformerAttentionDescriptor(d); }
QuantDesc::QuantDesc() { EXPECT_EQ(ovraCreateTransformerAttentionQuantizeDescriptor(&d), OVRA_STATUS_SUCCESS); }
QuantDesc::~QuantDesc() { ovraDestroyTransformerAttentionQuantizeDescriptor(d); }

namespace {

// Score given to masked keys in the reference. It is finite, so a fully masked row softmaxes to
// equal weights rather than to the zeros that a row of -INFINITY gives.
constexpr double kNegLimit = -60000.0;

// Softmax in double (max-subtracted); a row of -infinity gives zeros.
std::vector<double> softmax(const std::vector<double>& s) {
  // An empty input leaves m at -INFINITY and returns an empty vector.
  double m = -INFINITY;
  for (double x : s) m = std::max(m, x);
  std::vector<double> p(s.size(), 0.0);
  // Returning here avoids exp(-inf - -inf), which would be NaN.
  if (m == -INFINITY) return p;
  double sum = 0;
  // Subtracting the maximum keeps every exponent at or below 0, so exp cannot overflow, and the
  // maximum term contributes 1, so sum is at least 1.
  for (size_t j = 0; j < s.size(); ++j) sum += (p[j] = std::exp(s[j] - m));
  for (double& x : p) x /= sum;
  return p;
}

// Table row p of a rotary bias {rows, 2r}: {cos[0, r), sin[0, r)} of real angles.
std::vector<double> rotaryTable(int rows, int r, int pairs_interleaved) {
  // Row-major layout: row p holds r cosines followed by r sines, 2r values in all.
  std::vector<double> t(static_cast<size_t>(rows) * 2 * r);
  for (int p = 0; p < rows; ++p) {
    for (int i = 0; i < r; ++i) {
      // Frequency index per column. For r = 4, interleaved gives f = 0,0,1,1 (pairs share a
      // frequency) and rotate-half gives f = 0,1,0,1 (column i shares with i + r/2).
      const int f = pairs_interleaved ? i / 2 : i % (r / 2);
      // For example, r = 4, f = 1 and p = 3 give theta = 3 * 10000^-0.5 = 0.03.
      const double theta = p * std::pow(10000.0, -2.0 * f / r);
      t[(static_cast<size_t>(p) * 2 * r) + i] = std::cos(theta);
      t[(static_cast<size_t>(p) * 2 * r) + r + i] = std::sin(theta);
    }
  }
  return t;
}

// A rotary bias {rows, 2r} of dtype on the device; returns its stored values.
std::vector<double> uploadRotaryTable(std::unique_ptr<Tensor>& bias, ovraDataType_t dtype, int rows, int r,
                                      bool interleaved) {
  bias = std::make_unique<Tensor>(dtype, std::vector<int64_t>{rows, 2 * r});
  bias->upload(rotaryTable(rows, r, interleaved));
  // Returns the downloaded values rather than the double table, so the reference uses the table as
  // it is stored in dtype.
  return bias->download();
}

// x rotated over [o, o + r) with table row `row` (rotate-half or interleaved).
void rotate(std::vector<double>& x, const double* row, int o, int r, bool interleaved) {
  // Every output reads the unrotated copy; updating in place would feed the new x[o+i] into the
  // formula for its partner.
  const std::vector<double> in = x;
  if (interleaved) {
    for (int i = 0; i < r; i += 2) {
      // Interleaved pairs (i, i+1) take cos from row[i] and sin from row[r+i].
      x[o + i] = in[o + i] * row[i] - in[o + i + 1] * row[r + i];
      x[o + i + 1] = in[o + i + 1] * row[i + 1] + in[o + i] * row[r + i + 1];
    }
  } else {
    const int h = r / 2;
    for (int i = 0; i < h; ++i) {
      // Rotate-half pairs element i with element i+h, using the cos and sin of column i for the
      // first and of column i+h for the second.
      x[o + i] = in[o + i] * row[i] - in[o + i + h] * row[r + i];
      x[o + i + h] = in[o + i + h] * row[i + h] + in[o + i] * row[r + i + h];
    }
  }
}

// std::nearbyint follows the current floating-point rounding mode, which is round-half-to-even by
// default.
double roundHalfEven(double x) { return std::nearbyint(x); }
// Clamps to the int8 range [-128, 127].
double saturate8(double x) { return std::min(127.0, std::max(-128.0, x)); }

// Additive mask values: mostly small, some large negative.
std::vector<double> maskValues(size_t n, uint32_t seed, ovraDataType_t dtype) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0, 1), small(-1.0, 0.5);
  std::vector<double> m(n);
  // About one value in five is -10000; the rest are uniform in [-1, 0.5). Each is passed through
  // roundTo for the mask's dtype, as the other host values are.
  for (double& x : m) x = ovra_test::roundTo(dtype, u(gen) < 0.2 ? -10000.0 : small(gen));
  return m;
}

// Points a call's query, key, value and output arguments at its tensors.
template <typename Call>
void pointAtTensors(Call& c) {
  // Shared by EncoderCall and DecoderCall, which use the same member names for these arguments.
  c.q_desc = c.q->desc;
  c.k_desc = c.k->desc;
  c.v_desc = c.v->desc;
  c.out_desc = c.out->desc;
  c.q_ptr = c.q->ptr;
  c.k_ptr = c.k->ptr;
  c.v_ptr = c.v->ptr;
  c.out_ptr = c.out->ptr;
}

}  // namespace

// Only the sizes change; the other settings stay, and *this is returned so calls can be chained.
EncoderCall& EncoderCall::splitShape() {
  batch = 1;
  heads_q = heads_kv = 2;
  seq_q = 8;
  seq_kv = 3000;
  head_size = 64;
  return *this;
}

vuskQueue_t queueOf(ovraHandle_t handle) {
  // The status of ovraGetQueue is ignored, so on failure the result stays nullptr.
  vuskQueue_t q = nullptr;
  ovraGetQueue(handle, &q);
  return q;
}

// For example, batch 2 and seq_q 8 with empty lens give {8, 8}.
std::vector<int> EncoderCall::lengths() const { return lens.empty() ? std::vector<int>(batch, seq_q) : lens; }

int EncoderCall::totalTokens() const {
  const std::vector<int> l = lengths();
  return std::accumulate(l.begin(), l.end(), 0);
}

ovraDataType_t EncoderCall::floatType() const {
  // An int8 call takes its mask and bias type from mask_dtype: F32 only when that is F32,
  // otherwise F16.
  if (!isQuant()) return dtype;
  return mask_dtype == F32 ? F32 : F16;
}

EncoderCall& EncoderCall::make(ovraHandle_t h) {
  handle = h;
  const bool ntbc = layout == OVRA_SEQDATA_NTBC;
  // A packed call sets seq_q and seq_kv to packed_max, which defaults to the longest length. For
  // example, lens {3,5} give 5, and T = 8. This must happen before T and the shapes are computed.
  if (pack) {
    const std::vector<int> l = lengths();
    if (packed_max == 0) packed_max = *std::max_element(l.begin(), l.end());
    seq_q = seq_kv = packed_max;
  }
  const int T = totalTokens();
  std::vector<int64_t> qd, kd, od;
  if (pack) {
    if (pack_2d) {
      // pack_2d does not change the flat index that reference() uses; only layout does.
      qd = {int64_t(heads_q) * T, head_size};
      kd = {int64_t(heads_kv) * T, head_size};
    } else {
      qd = ntbc ? std::vector<int64_t>{T, heads_q, head_size} : std::vector<int64_t>{heads_q, T, head_size};
      kd = ntbc ? std::vector<int64_t>{T, heads_kv, head_size} : std::vector<int64_t>{heads_kv, T, head_size};
    }
    od = {T, heads_q, head_size};
  } else {
    qd = ntbc ? std::vector<int64_t>{batch, seq_q, heads_q, head_size}
              : std::vector<int64_t>{batch, heads_q, seq_q, head_size};
    kd = ntbc ? std::vector<int64_t>{batch, seq_kv, heads_kv, head_size}
              : std::vector<int64_t>{batch, heads_kv, seq_kv, head_size};
    od = {batch, seq_q, heads_q, head_size};
  }
  q = std::make_unique<Tensor>(dtype, qd);
  k = std::make_unique<Tensor>(dtype, kd);
  v = std::make_unique<Tensor>(dtype, kd);
  out = std::make_unique<Tensor>(dtype, od);
  // Int8 inputs are drawn from [-100, 100] and float inputs from [-1, 1]. The distinct seeds make
  // q, k and v differ.
  const double lo = isQuant() ? -100 : -1, hi = isQuant() ? 100 : 1;
  hq = q->fillUniform(seed, lo, hi);
  hk = k->fillUniform(seed + 1, lo, hi);
  hv = v->fillUniform(seed + 2, lo, hi);

  // Packed calls and the N mask carry one length per batch entry, stored as I32 unless mask_dtype
  // names another type.
  const bool lengths_mask = pack || mask_mode == OVRA_ATTN_MASK_N;
  if (lengths_mask) {
    mask = std::make_unique<Tensor>(mask_dtype == OVRA_DTYPE_INVALID ? I32 : mask_dtype, std::vector<int64_t>{batch});
    const std::vector<int> l = lengths();
    hmask.assign(l.begin(), l.end());
    mask->upload(hmask);
  } else if (mask_mode != OVRA_ATTN_MASK_NONE && mask_mode != OVRA_ATTN_MASK_CAUSAL) {
    std::vector<int64_t> md;
    if (mask_mode == OVRA_ATTN_MASK_NT) md = {batch, seq_kv};
    if (mask_mode == OVRA_ATTN_MASK_NTT) md = {batch, seq_q, seq_kv};
    if (mask_mode == OVRA_ATTN_MASK_NHTT) md = {batch, heads_q, seq_q, seq_kv};
    const ovraDataType_t mt = mask_dtype == OVRA_DTYPE_INVALID ? floatType() : mask_dtype;
    mask = std::make_unique<Tensor>(mt, md);
    hmask = maskValues(mask->elements(), seed + 3, mt);
    mask->upload(hmask);
  }

  // packed_max is passed only for packed calls; otherwise the argument is 0.
  EXPECT_EQ(ovraSetTransformerAttentionDescriptor(desc.d, compute, act_pref, mask_mode, pack, pack ? packed_max : 0,
                                                  factor, after_qk, false),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttentionSeqDataLayout(desc.d, layout), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttentionDescriptorAllowTF32(desc.d, allow_tf32), OVRA_STATUS_SUCCESS);
  // The kernel mask is written straight into the descriptor's field, since no setter is used.
  desc.d->requested_kernel_mask = requested_mask;

  const int L = std::max(seq_q, seq_kv);
  // For example, seq_q 8 and seq_kv 3000 give 3003 table rows.
  if (pe_len == 0) pe_len = L + 3;
  if (pe_type == 1 || pe_type == 2) {
    // For example, head_size 32 gives rotary_dim 16.
    if (rotary_dim == 0) rotary_dim = head_size / 2;
    hbias = uploadRotaryTable(bias, dtype, pe_len, rotary_dim, pe_type == 2);
    offsets = token_offset_2d ? std::make_unique<Tensor>(I32, std::vector<int64_t>{batch, L})
                              : std::make_unique<Tensor>(I32, std::vector<int64_t>{batch});
    // Offsets are bounded by pe_len - L, so row t + off stays within pe_len - 1 for every t below
    // L. For example, pe_len 11 and L 8 give off ≤ 3 and rows up to 10.
    hoffsets = offsets->fillUniform(seed + 4, 0, pe_len - L);
  } else if (pe_type == 5 || pe_type == 6) {
    // Types 5 and 6 always rotate two blocks of head_size / 2 columns. Each block has its own
    // position, taken directly from offsets and not added to t.
    rotary_dim = head_size / 2;
    hbias = uploadRotaryTable(bias, dtype, pe_len, rotary_dim, pe_type == 6);
    offsets = std::make_unique<Tensor>(I32, std::vector<int64_t>{batch, 2, L});
    hoffsets = offsets->fillUniform(seed + 4, 0, pe_len - 1);
  } else if (pe_type == 3 || pe_type == 4) {
    // The additive bias is larger than the score matrix, at {seq_q+2, seq_kv+3} per head.
    // reference() uses those strides and reads the top-left block.
    bias = std::make_unique<Tensor>(dtype, std::vector<int64_t>{heads_q, seq_q + 2, seq_kv + 3});
    hbias = bias->fillUniform(seed + 5, -1, 1);
  }
  if (pe_type != 0) {
    // Rotary types get rot_q and rot_k outputs shaped like q and k. Bias types pass null for
    // offsets and for the rotated outputs.
    const bool rotary = pe_type != 3 && pe_type != 4;
    if (rotary) {
      rot_q = std::make_unique<Tensor>(dtype, qd);
      rot_k = std::make_unique<Tensor>(dtype, kd);
    }
    EXPECT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(
                  desc.d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(pe_type), bias->desc, bias->ptr,
                  rotary ? offsets->desc : nullptr, rotary ? offsets->ptr : nullptr, rotary ? rot_q->desc : nullptr,
                  rotary ? rot_q->ptr : nullptr, rotary ? rot_k->desc : nullptr, rotary ? rot_k->ptr : nullptr),
              OVRA_STATUS_SUCCESS);
  }
  if (isQuant()) {
    const QuantSettings& s = quant;
    EXPECT_EQ(ovraSetTransformerAttentionQuantizeDescriptor(quant_desc.d, s.q_pos, s.q_scale, s.k_pos, s.k_scale,
                                                            s.v_pos, s.v_scale, s.softmax_out_pos,
                                                            s.softmax_out_scale, s.qkv_out_pos, s.qkv_out_scale, false,
                                                            0, 1.0f, false, 0, 1.0f, OVRA_DTYPE_INT32),
              OVRA_STATUS_SUCCESS);
    // The round mode is set on the handle, not on the quantize descriptor.
    EXPECT_EQ(ovraSetQuantizeRoundMode(handle, round_mode), OVRA_STATUS_SUCCESS);
  }
  // Without a request, ws_ptr stays null and ws_size stays 0.
  if (workspace_bytes > 0) {
    ws = std::make_unique<Tensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{static_cast<int64_t>(workspace_bytes)});
    ws_ptr = ws->ptr;
    ws_size = workspace_bytes;
  }
  // The arguments are set last, so a test can overwrite any of them after make() and before run().
  pointAtTensors(*this);
  mask_desc = mask ? mask->desc : nullptr;
  mask_ptr = mask ? mask->ptr : nullptr;
  return *this;
}

ovraStatus_t EncoderCall::run() {
  // Encoder calls pass null for the step index, the caches and the beam descriptor; beams_ptr is
  // passed as set, which is null by default.
  return ovraTransformerAttention(handle, desc.d, pass_quant_desc ? quant_desc.d : nullptr, q_desc, q_ptr, k_desc,
                                  k_ptr, v_desc, v_ptr, mask_desc, mask_ptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, beams_ptr, ws_ptr, ws_size, nullptr, nullptr, out_desc,
                                  out_ptr);
}

std::vector<double> EncoderCall::reference() const {
  const bool ntbc = layout == OVRA_SEQDATA_NTBC;
  const std::vector<int> l = lengths();
  // Query head h reads key/value head h / group. For example, 8 query heads over 2 kv heads give
  // group 4, so head 5 reads kv head 1.
  const int T = totalTokens(), hs = head_size, group = heads_q / heads_kv;
  const int L = std::max(seq_q, seq_kv);
  // Element (b, h, t, d) of a query (heads hq) or key/value tensor; t is the
  // token within batch entry b (packed: within its sequence).
  std::vector<int> start(batch, 0);
  // Prefix sums of the lengths: lens {3,5,2} give start {0,3,8}.
  for (int b = 1; b < batch; ++b) start[b] = start[b - 1] + l[b - 1];
  auto at = [&](int heads, int seq, int b, int h, int t, int d) -> size_t {
    if (pack) {
      const int tok = start[b] + t;
      // Packed NTBC is token-major {T, heads, hs}; otherwise heads-major {heads, T, hs}.
      return ntbc ? (size_t(tok) * heads + h) * hs + d : (size_t(h) * T + tok) * hs + d;
    }
    return ntbc ? ((size_t(b) * seq + t) * heads + h) * hs + d : ((size_t(b) * heads + h) * seq + t) * hs + d;
  };
  auto vec = [&](const std::vector<double>& src, int heads, int seq, int b, int h, int t, double scale) {
    std::vector<double> x(hs);
    for (int d = 0; d < hs; ++d) x[d] = src[at(heads, seq, b, h, t, d)] * scale;
    return x;
  };
  // Rotary positions of token t of batch entry b.
  auto rotated = [&](std::vector<double> x, int b, int t) {
    if (pe_type == 1 || pe_type == 2) {
      // A 2-D offset is read per token at stride L; otherwise there is one offset per batch entry.
      // The table row is t + off.
      const int off = token_offset_2d ? int(hoffsets[size_t(b) * L + t]) : int(hoffsets[b]);
      rotate(x, &hbias[size_t(t + off) * 2 * rotary_dim], 0, rotary_dim, pe_type == 2);
      x = std::vector<double>(x.begin(), x.end());
      for (double& e : x) e = ovra_test::roundTo(dtype, e);  // the pre-pass stores T
    } else if (pe_type == 5 || pe_type == 6) {
      for (int c = 0; c < 2; ++c) {
        // Block c (c = 0, 1) takes its own position from offsets. Each pass rotates a copy and
        // copies back only its block of rotary_dim columns.
        const int p = int(hoffsets[(size_t(b) * 2 + c) * L + t]);
        std::vector<double> y = x;
        rotate(y, &hbias[size_t(p) * 2 * rotary_dim], c * rotary_dim, rotary_dim, pe_type == 6);
        for (int d = c * rotary_dim; d < (c + 1) * rotary_dim; ++d) x[d] = y[d];
      }
      for (double& e : x) e = ovra_test::roundTo(dtype, e);
    }
    return x;
  };
  const QuantSettings& qs = quant;
  // The dequantisation factor is 2^pos / scale. For example, q: 2^-5 / 1 = 1/32, and k: 2^-5 /
  // 1.25 = 0.025.
  const double dq_q = isQuant() ? std::ldexp(1.0, qs.q_pos) / qs.q_scale : 1.0;
  const double dq_k = isQuant() ? std::ldexp(1.0, qs.k_pos) / qs.k_scale : 1.0;
  const size_t out_rows = pack ? size_t(T) : size_t(batch) * seq_q;
  std::vector<double> out(out_rows * heads_q * hs, 0.0);
  for (int b = 0; b < batch; ++b) {
    // Packed rows attend only within their own sequence (l[b] keys); unpacked rows see all seq_kv
    // keys.
    const int rows = pack ? l[b] : seq_q, keys = pack ? l[b] : seq_kv;
    for (int h = 0; h < heads_q; ++h) {
      const int g = h / group;
      for (int i = 0; i < rows; ++i) {
        const std::vector<double> qi = rotated(vec(hq, heads_q, seq_q, b, h, i, dq_q), b, i);
        std::vector<double> s(keys);
        for (int j = 0; j < keys; ++j) {
          const std::vector<double> kj = rotated(vec(hk, heads_kv, seq_kv, b, g, j, dq_k), b, j);
          double dot = 0;
          for (int d = 0; d < hs; ++d) dot += qi[d] * kj[d];
          s[j] = factor * dot;
          if (pe_type == 3 || pe_type == 4) s[j] += hbias[(size_t(h) * (seq_q + 2) + i) * (seq_kv + 3) + j];
          // Packed calls add no mask values, since their keys are already limited to l[b]. The N
          // mask replaces scores at or past the length instead of adding to them.
          if (!pack) {
            if (mask_mode == OVRA_ATTN_MASK_NT) s[j] += hmask[size_t(b) * seq_kv + j];
            if (mask_mode == OVRA_ATTN_MASK_NTT) s[j] += hmask[(size_t(b) * seq_q + i) * seq_kv + j];
            if (mask_mode == OVRA_ATTN_MASK_NHTT) s[j] += hmask[((size_t(b) * heads_q + h) * seq_q + i) * seq_kv + j];
            if (mask_mode == OVRA_ATTN_MASK_N && j >= l[b]) s[j] = kNegLimit;
          }
          // The causal limit applies to packed and unpacked calls alike.
          if (mask_mode == OVRA_ATTN_MASK_CAUSAL && j > i) s[j] = kNegLimit;
        }
        std::vector<double> p = softmax(s);
        const size_t row = pack ? size_t(start[b] + i) : size_t(b) * seq_q + i;
        double* o = &out[(row * heads_q + h) * hs];
        if (isQuant()) {
          // Probabilities become int8. With scale 1 and pos -7 the factor is 128, so p = 1 gives
          // 128, which saturates to 127.
          const double to_p = qs.softmax_out_scale / std::ldexp(1.0, qs.softmax_out_pos);
          for (double& x : p) x = saturate8(roundHalfEven(x * to_p));
          // from undoes both the probability and the value quantisation, since hv is read raw.
          // With the defaults it is 2^-12 / 0.75. to_out is 1.5 / 2^-6 = 96.
          const double from = std::ldexp(1.0, qs.softmax_out_pos + qs.v_pos) / (double(qs.softmax_out_scale) * qs.v_scale);
          const double to_out = qs.qkv_out_scale / std::ldexp(1.0, qs.qkv_out_pos);
          for (int d = 0; d < hs; ++d) {
            double sum = 0;
            for (int j = 0; j < keys; ++j) sum += p[j] * hv[at(heads_kv, seq_kv, b, g, j, d)];
            o[d] = saturate8(roundHalfEven(sum * from * to_out));
          }
        } else {
          for (int d = 0; d < hs; ++d) {
            double sum = 0;
            for (int j = 0; j < keys; ++j) sum += p[j] * hv[at(heads_kv, seq_kv, b, g, j, d)];
            o[d] = ovra_test::roundTo(dtype, sum);
          }
        }
      }
    }
  }
  return out;
}

// ---- decoder ------------------------------------------------------------------------------

DecoderCall& DecoderCall::make(ovraHandle_t h) {
  handle = h;
  const bool ntbc = layout == OVRA_SEQDATA_NTBC;
  // The query and the new key/value hold one token, so the NTBC and NBTC shapes differ only in
  // where the 1 sits.
  const std::vector<int64_t> qd = ntbc ? std::vector<int64_t>{batch, 1, heads_q, head_size}
                                       : std::vector<int64_t>{batch, heads_q, 1, head_size};
  const std::vector<int64_t> kd = ntbc ? std::vector<int64_t>{batch, 1, heads_kv, head_size}
                                       : std::vector<int64_t>{batch, heads_kv, 1, head_size};
  // Caches are heads-major {batch, heads_kv, max_len, hs} whatever the layout.
  const std::vector<int64_t> cd = {batch, heads_kv, max_len, head_size};
  q = std::make_unique<Tensor>(dtype, qd);
  k = std::make_unique<Tensor>(cache_dtype, kd);
  v = std::make_unique<Tensor>(cache_dtype, kd);
  kc = std::make_unique<Tensor>(cache_dtype, cd);
  vc = std::make_unique<Tensor>(cache_dtype, cd);
  out = std::make_unique<Tensor>(dtype, std::vector<int64_t>{batch, 1, heads_q, head_size});
  const double lo = quantCache() ? -100 : -1, hi = quantCache() ? 100 : 1;
  // The query stays in [-1, 1] even when the caches are int8.
  hq = q->fillUniform(seed, -1, 1);
  hk = k->fillUniform(seed + 1, lo, hi);
  hv = v->fillUniform(seed + 2, lo, hi);
  hkc = kc->fillUniform(seed + 3, lo, hi);
  hvc = vc->fillUniform(seed + 4, lo, hi);
  idx = std::make_unique<Tensor>(I32, std::vector<int64_t>{int64_t(steps.size())});
  idx->upload(std::vector<double>(steps.begin(), steps.end()));
  idx_desc = idx->desc;
  kc_desc = kc->desc;
  vc_desc = vc->desc;
  // Only the cache descriptors change, to a {2, batch/2, ...} shape. kc_ptr and vc_ptr still point
  // at the 4-D tensors, which hold the same number of elements when batch is even.
  if (five_d_cache) {
    kc5 = std::make_unique<Descriptor>(cache_dtype, std::vector<int64_t>{2, batch / 2, heads_kv, max_len, head_size});
    vc5 = std::make_unique<Descriptor>(cache_dtype, std::vector<int64_t>{2, batch / 2, heads_kv, max_len, head_size});
    kc_desc = kc5->desc;
    vc_desc = vc5->desc;
  }
  if (beam > 0) {
    // One table row per group of beam consecutive entries and per position group. Each value, in
    // [0, beam), picks the beam whose cache supplies that position group.
    beams = std::make_unique<Tensor>(I8, std::vector<int64_t>{batch / beam, ngroup, beam});
    std::mt19937 gen(seed + 5);
    hbeams.resize(beams->elements());
    for (double& x : hbeams) x = double(gen() % beam);
    beams->upload(hbeams);
    beams_desc = beams->desc;
    beams_ptr = beams->ptr;
  }
  // The argument pointers are set after the tensors exist, so tests can replace them afterwards.
  pointAtTensors(*this);
  idx_ptr = idx->ptr;
  kc_ptr = kc->ptr;
  vc_ptr = vc->ptr;
  // The query's own compute type (bfloat16 computes in float by itself; int8
  // names float).
  const ovraDataType_t compute = dtype == F16 ? F16 : (dtype == BF16 ? OVRA_DTYPE_INVALID : F32);
  EXPECT_EQ(ovraSetTransformerAttentionDescriptor(desc.d, compute, act_pref, OVRA_ATTN_MASK_NONE, false, 0, factor,
                                                  after_qk, false),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttentionSeqDataLayout(desc.d, layout), OVRA_STATUS_SUCCESS);
  // With offsets_per_batch false, one offset row is shared by every batch entry.
  const int rows = offsets_per_batch ? batch : 1;
  if (pe_type == 1 || pe_type == 2) {
    if (rotary_dim == 0) rotary_dim = head_size / 2;
    hbias = uploadRotaryTable(bias, dtype, pe_len, rotary_dim, pe_type == 2);
    offsets = std::make_unique<Tensor>(I32, std::vector<int64_t>{rows});
    // For example, pe_len 64 and max_len 16 bound offsets to 48, so step + offset stays at most 63
    // for steps below 16.
    hoffsets = offsets->fillUniform(seed + 6, 0, pe_len - max_len);
  } else if (pe_type == 5 || pe_type == 6) {
    rotary_dim = head_size / 2;
    hbias = uploadRotaryTable(bias, dtype, pe_len, rotary_dim, pe_type == 6);
    offsets = std::make_unique<Tensor>(I32, std::vector<int64_t>{rows, 2, 1});
    hoffsets = offsets->fillUniform(seed + 6, 0, pe_len - 1);
  } else if (pe_type == 3 || pe_type == 4) {
    // Only the first step + 1 of the max_len + 2 columns are read by reference().
    bias = std::make_unique<Tensor>(dtype, std::vector<int64_t>{heads_q, 1, max_len + 2});
    hbias = bias->fillUniform(seed + 7, -1, 1);
  }
  if (pe_type != 0) {
    const bool rotary = pe_type != 3 && pe_type != 4;
    // Decoder calls pass no rotated-query or rotated-key outputs.
    EXPECT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(
                  desc.d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(pe_type), bias->desc, bias->ptr,
                  rotary ? offsets->desc : nullptr, rotary ? offsets->ptr : nullptr, nullptr, nullptr, nullptr,
                  nullptr),
              OVRA_STATUS_SUCCESS);
  }
  // Each cache token gets its own scale, in [20, 60], and its own position, in [-2, 2]. The
  // quantize structs carry the device pointers of these per-token tensors.
  if (quantCache()) {
    k_scale = std::make_unique<Tensor>(F32, std::vector<int64_t>{batch, max_len});
    v_scale = std::make_unique<Tensor>(F32, std::vector<int64_t>{batch, max_len});
    k_posn = std::make_unique<Tensor>(I32, std::vector<int64_t>{batch, max_len});
    v_posn = std::make_unique<Tensor>(I32, std::vector<int64_t>{batch, max_len});
    hk_scale = k_scale->fillUniform(seed + 8, 20, 60);
    hv_scale = v_scale->fillUniform(seed + 9, 20, 60);
    hk_posn = k_posn->fillUniform(seed + 10, -2, 2);
    hv_posn = v_posn->fillUniform(seed + 11, -2, 2);
    for (ovraQuantizeStruct* qs : {&k_quant, &v_quant}) {
      qs->layout_ = OVRA_QUANTIZE_PER_TOKEN;
      qs->mode_ = OVRA_QUANTIZE_POSITION_SCALE;
      qs->scale_ = 1.0f;
      qs->quant_bit_size_ = 8;
    }
    k_quant.dev_scale_ = k_scale->ptr;
    v_quant.dev_scale_ = v_scale->ptr;
    k_quant.dev_position_ = k_posn->ptr;
    v_quant.dev_position_ = v_posn->ptr;
    EXPECT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(quant_desc.d, &k_quant, &v_quant),
              OVRA_STATUS_SUCCESS);
  }
  return *this;
}

ovraStatus_t DecoderCall::run() {
  return ovraTransformerAttention(handle, desc.d, pass_quant_desc ? quant_desc.d : nullptr, q_desc, q_ptr, k_desc,
                                  k_ptr, v_desc, v_ptr, nullptr, nullptr, idx_desc, idx_ptr, kc_desc, kc_ptr, vc_desc,
                                  vc_ptr, beams_desc, beams_ptr, nullptr, 0, nullptr, nullptr, out_desc, out_ptr);
}

std::vector<double> DecoderCall::reference(std::vector<double>* key_cache, std::vector<double>* value_cache) const {
  const bool ntbc = layout == OVRA_SEQDATA_NTBC;
  const int hs = head_size, L = max_len, group = heads_q / heads_kv;
  // The caches are copied so the method stays const; the updated copies leave only through the
  // optional pointers.
  std::vector<double> kcache = hkc, vcache = hvc;
  auto factorOf = [&](const std::vector<double>& posn, const std::vector<double>& scale, int r, int j) {
    // For example, posn 1 and scale 40 give 2 / 40 = 0.05. Float caches always give 1.
    return quantCache() ? std::ldexp(1.0, int(posn[size_t(r) * L + j])) / scale[size_t(r) * L + j] : 1.0;
  };
  // A single step is shared by every entry; otherwise entry b uses steps[b].
  auto stepOf = [&](int b) { return steps[steps.size() > 1 ? b : 0]; };
  auto rotated = [&](std::vector<double> x, int b) {
    const int row = offsets_per_batch ? b : 0;
    if (pe_type == 1 || pe_type == 2) {
      // Types 1 and 2 use table row step + offset; types 5 and 6 read positions directly and
      // ignore the step.
      const int p = stepOf(b) + int(hoffsets[row]);
      rotate(x, &hbias[size_t(p) * 2 * rotary_dim], 0, rotary_dim, pe_type == 2);
    } else if (pe_type == 5 || pe_type == 6) {
      for (int c = 0; c < 2; ++c) {
        const int p = int(hoffsets[size_t(row) * 2 + c]);
        std::vector<double> y = x;
        rotate(y, &hbias[size_t(p) * 2 * rotary_dim], c * rotary_dim, rotary_dim, pe_type == 6);
        for (int d = c * rotary_dim; d < (c + 1) * rotary_dim; ++d) x[d] = y[d];
      }
    }
    return x;
  };
  // Both branches compute the same index, because a one-token {b,1,h,hs} and a {b,h,1,hs} tensor
  // flatten alike.
  auto qAt = [&](int b, int h, int d) { return ntbc ? (size_t(b) * heads_q + h) * hs + d : (size_t(b) * heads_q + h) * hs + d; };
  auto kAt = [&](int b, int g, int d) { return (size_t(b) * heads_kv + g) * hs + d; };
  auto cAt = [&](int r, int g, int j, int d) { return ((size_t(r) * heads_kv + g) * L + j) * hs + d; };
  // The new token into both caches.
  for (int b = 0; b < batch; ++b) {
    const int p = stepOf(b);
    for (int g = 0; g < heads_kv; ++g) {
      // The new key is dequantised with the scale and position of its own slot (b, step).
      const double kf = factorOf(hk_posn, hk_scale, b, p);
      std::vector<double> x(hs);
      for (int d = 0; d < hs; ++d) x[d] = hk[kAt(b, g, d)] * kf;
      const bool rot = pe_type == 1 || pe_type == 2 || pe_type == 5 || pe_type == 6;
      if (rot) x = rotated(x, b);
      for (int d = 0; d < hs; ++d) {
        // A rotated int8 key is requantised by the same factor, with rounding and saturation. An
        // unrotated int8 key is stored as read. A float key is rounded to dtype. Values are never
        // rotated.
        kcache[cAt(b, g, p, d)] = quantCache() ? (rot ? saturate8(roundHalfEven(x[d] / kf)) : hk[kAt(b, g, d)])
                                               : ovra_test::roundTo(dtype, x[d]);
        vcache[cAt(b, g, p, d)] = hv[kAt(b, g, d)];
      }
    }
  }
  std::vector<double> out(size_t(batch) * heads_q * hs);
  // Positions per beam-table group, rounded up. For example, L 16 and ngroup 3 give 6: j 0–5 use
  // group 0, 6–11 group 1 and 12–15 group 2.
  const int G = ngroup > 0 ? (L + ngroup - 1) / ngroup : 1;
  for (int b = 0; b < batch; ++b) {
    const int p = stepOf(b);
    for (int h = 0; h < heads_q; ++h) {
      const int g = h / group;
      std::vector<double> qv(hs);
      for (int d = 0; d < hs; ++d) qv[d] = hq[qAt(b, h, d)];
      qv = rotated(qv, b);
      // Scores cover positions 0..p inclusive; position p is the token just written.
      std::vector<double> s(p + 1);
      std::vector<int> src(p + 1, b);
      for (int j = 0; j <= p; ++j) {
        // Earlier positions come from the beam of this group that the table chooses; position p
        // always comes from entry b itself.
        if (beam > 0 && j < p) {
          const int n = b / beam, kk = b % beam;
          src[j] = n * beam + int(hbeams[(size_t(n) * ngroup + j / G) * beam + kk]);
        }
        double dot = 0;
        for (int d = 0; d < hs; ++d) dot += qv[d] * kcache[cAt(src[j], g, j, d)];
        // The key dequantisation factor of the source entry and position scales each score.
        s[j] = factor * dot * factorOf(hk_posn, hk_scale, src[j], j);
        if (pe_type == 3 || pe_type == 4) s[j] += hbias[size_t(h) * (max_len + 2) + j];
      }
      const std::vector<double> pr = softmax(s);
      for (int d = 0; d < hs; ++d) {
        double sum = 0;
        // Each value is dequantised with its own source entry's factor before weighting.
        for (int j = 0; j <= p; ++j) sum += pr[j] * vcache[cAt(src[j], g, j, d)] * factorOf(hv_posn, hv_scale, src[j], j);
        out[(size_t(b) * heads_q + h) * hs + d] = ovra_test::roundTo(dtype, sum);
      }
    }
  }
  if (key_cache) *key_cache = kcache;
  if (value_cache) *value_cache = vcache;
  return out;
}

// The checks run in order, so BF16 output wins over an F16 compute type. For example, F32 output
// with F16 compute gets 5e-3.
double tolerance(ovraDataType_t dtype, ovraDataType_t compute, bool tf32) {
  if (dtype == BF16) return 1e-2;
  if (compute == F16) return 5e-3;
  if (dtype == F16) return 3e-3;
  return tf32 ? 3e-3 : 1e-5;
}

void DryTest::SetUp() {
  DeviceTest::SetUp();
  // Dry mode and the fixed clock are set after the base fixture's SetUp; TearDown resets only the
  // clock.
  emu::setDryMode(true);
  quill_extra::setClockForTesting(ovra_test::fixedClock);
}

void DryTest::TearDown() {
  quill_extra::setClockForTesting(nullptr);
  DeviceTest::TearDown();
}

std::vector<emu::LaunchRecord> launchesOf(const std::string& part) {
  std::vector<emu::LaunchRecord> out;
  // Matching is by substring, and records keep their order in the launch log.
  for (emu::LaunchRecord& r : emu::launchLog())
    if (r.kernel.find(part) != std::string::npos) out.push_back(std::move(r));
  return out;
}

}  // namespace attn_test
