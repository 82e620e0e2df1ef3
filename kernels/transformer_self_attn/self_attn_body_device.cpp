// The two bodies of the self-attention kernels (docs/kernels.md,
// "Self-attention"): the encoder layer and the decoding step. They are built
// from the shared device pieces, so that they compute what the arch-592
// composition of attention projection and transformer attention computes: the
// projection GEMM of core/device/gemm.h and the
// attention arithmetic of kernels/transformer_attention/attention_device_common.h.
// Every buffer is checked before the first write; a refused job writes nothing.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/device/gemm.h"
#include "core/device/attention.h"
#include "kernels/transformer_self_attn/self_attn_device_common.h"

namespace self_attn_device {

namespace fg = fuse_gemm_device;
namespace ad = attention_device;

// Copies the request's positions and scales field by field. The weights go in q, k, v, o order.
// The on flag comes from the caller, not from r.
Quant quantOf(const selfAttnQuantParam& r, bool on) {
  Quant q;
  q.on = on;
  q.input_pos = r.input_pos;
  q.input_scale = r.input_scale;
  const int32_t wp[4] = {r.qweight_pos, r.kweight_pos, r.vweight_pos, r.oweight_pos};
  const float ws[4] = {r.qweight_scale, r.kweight_scale, r.vweight_scale, r.oweight_scale};
  for (int i = 0; i < 4; ++i) {
    q.weight_pos[i] = wp[i];
    q.weight_scale[i] = ws[i];
  }
  q.query_pos = r.query_out_pos;
  q.query_scale = r.query_out_scale;
  q.key_pos = r.key_out_pos;
  q.key_scale = r.key_out_scale;
  q.value_pos = r.value_out_pos;
  q.value_scale = r.value_out_scale;
  q.attn_pos = r.qkv_out_pos;
  q.attn_scale = r.qkv_out_scale;
  return q;
}

// pos and scale: input, the four weights, query, key, value and attention outputs.
Quant quantOf(const int32_t pos[9], const float scale[9], bool on) {
  Quant q;
  q.on = on;
  q.input_pos = pos[0];
  q.input_scale = scale[0];
  // Entries 1 + i hold the weights in q, k, v, o order, the same order the other overload uses.
  for (int i = 0; i < 4; ++i) {
    q.weight_pos[i] = pos[1 + i];
    q.weight_scale[i] = scale[1 + i];
  }
  q.query_pos = pos[5];
  q.query_scale = scale[5];
  q.key_pos = pos[6];
  q.key_scale = scale[6];
  q.value_pos = pos[7];
  q.value_scale = scale[7];
  q.attn_pos = pos[8];
  q.attn_scale = scale[8];
  return q;
}

namespace {

// INT16 is sized as 2 bytes here; every other type takes its size from elementBytes.
int64_t bytesOf(ovraDataType_t t) { return t == OVRA_DTYPE_INT16 ? 2 : fg::elementBytes(t); }

// True when n elements of type t at p lie inside one live device block (a
// count that leaves 64 bits is refused).
bool extentOk(const void* p, ovraDataType_t t, int64_t n) {
  // An empty extent passes even for a null pointer, so buffers that a job never touches (for
  // example with batch 0) are not required.
  if (n <= 0) return true;
  const int64_t b = bytesOf(t);
  int64_t bytes = 0;
  // An unknown element size, or a byte count that overflows 64 bits, is refused.
  if (b <= 0 || __builtin_mul_overflow(n, b, &bytes)) return false;
  return p != nullptr && ovra_extra::device::bytesOk(p, static_cast<uint64_t>(bytes));
}

bool floating(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT || t == OVRA_DTYPE_HALF; }
bool integer(ovraDataType_t t) { return t == OVRA_DTYPE_INT8 || t == OVRA_DTYPE_INT16; }

// A fixed-point grid in the integer range of the weights.
struct Grid {
  // The default is factor 1 with the int8 range.
  double factor = 1.0, lo = -128.0, hi = 127.0;
  float round(float v) const {
    // NaN is the only value unequal to itself, so NaN rounds to 0.
    if (!(v == v)) return 0.f;
    // Rounds to the nearest multiple of factor within [lo, hi] multiples. Example: factor 0.5 and
    // v = 1.3 give 2.6, which rounds to 3, giving 1.5.
    const double q = std::min(hi, std::max(lo, std::nearbyint(static_cast<double>(v) / factor)));
    return static_cast<float>(q * factor);
  }
};
// Only INT16 weights widen the range. INT8 and floating weights keep -128 .. 127.
Grid gridOf(int pos, float scale, ovraDataType_t weights) {
  Grid g;
  g.factor = fg::fixedPointFactor(pos, scale);
  if (weights == OVRA_DTYPE_INT16) {
    g.lo = -32768.0;
    g.hi = 32767.0;
  }
  return g;
}

// A [rows, cols] weight: floating weights are read in place; integer ones
// stand for q * factor and are dequantised into host memory first.
struct Weight {
  std::vector<float> dequantised;
  fg::FilterSpec filter{};
  // Floating weights are referenced in place, with no copy. Integer weights are converted into the
  // owned dequantised vector, and filter points into that vector, so filter is only valid while
  // this Weight lives. Example: an int8 of -3 with factor 0.25 becomes -0.75.
  void prepare(const void* data, ovraDataType_t t, int64_t rows, int64_t cols, double factor) {
    if (!integer(t)) {
      filter = {data, t, false, 1.0, nullptr, nullptr};
      return;
    }
    dequantised.resize(static_cast<size_t>(rows * cols));
    for (int64_t i = 0; i < rows * cols; ++i) {
      const double q =
          t == OVRA_DTYPE_INT8 ? static_cast<const int8_t*>(data)[i] : static_cast<const int16_t*>(data)[i];
      dequantised[i] = static_cast<float>(q * factor);
    }
    filter = {dequantised.data(), OVRA_DTYPE_FLOAT, false, 1.0, nullptr, nullptr};
  }
};

// Rows of host floats rounded to what a buffer of type t holds.
void roundTo(std::vector<float>& v, ovraDataType_t t) {
  // Rounds every value in v in place to what type t can represent.
  fg::roundRowTo(v.data(), static_cast<int64_t>(v.size()), t, 1.0);
}

// Normalises rows [rows, n] of `data` (type t) in place: the post-layernorm step.
int postNorm(void* data, ovraDataType_t t, int64_t rows, int64_t n, const fg::RowNormSpec& norm) {
  // Each task takes about 32768 / n rows, with a minimum of 1. Example: n = 1024 gives 32 rows per
  // task. Each task owns its row buffer. A failed parallel run is reported as kKernelFailed.
  const bool ok = ovra_extra::device::tryParallelFor(rows, std::max<int64_t>(1, (int64_t{1} << 15) / n),
                                                     [&](int64_t begin, int64_t end) {
                                                       std::vector<float> x(static_cast<size_t>(n));
                                                       for (int64_t r = begin; r < end; ++r) {
                                                         fg::loadRow(data, t, r * n, n, x.data());
                                                         fg::normaliseRow(x.data(), n, norm);
                                                         for (int64_t c = 0; c < n; ++c)
                                                           fg::storeValue(data, t, r * n + c, x[c], 1.0);
                                                       }
                                                     });
  return ok ? kKernelOk : kKernelFailed;
}

// ---- encoder -------------------------------------------------------------------------------

template <typename T, typename Tc>
int attendAll(const ad::EncoderArgs& a, bool pack) {
  // Packed mode selects the packed kernel family; every other mode uses the default family.
  return ad::EncoderKernel<T, T, Tc>(a, pack ? ad::Family::kDefaultPacked : ad::Family::kDefault).run();
}

// Float input computes in float. Half input computes in half only when compute is HALF, and in
// float otherwise. The encoder has already refused float input with half compute.
int attend(const ad::EncoderArgs& a, bool pack, ovraDataType_t t, ovraDataType_t compute) {
  if (t == OVRA_DTYPE_FLOAT) return attendAll<float, float>(a, pack);
  if (compute == OVRA_DTYPE_HALF) return attendAll<half, half>(a, pack);
  return attendAll<half, float>(a, pack);
}

// Element counts per mask mode. Example: B = 2 and S = 3 need 9 for the decoder mask, 6 for the
// encoder mask and 18 for the mix mask. Masks are read in the input dtype, while valid_token holds
// B int32 values. Any other mode fails.
bool maskExtentOk(const EncoderJob& j) {
  const int64_t B = j.batch, S = j.seq_len;
  switch (j.mask_mode) {
    case OVRA_TRANSFORMER_SELF_ATTN_NO_MASK:
      return true;
    case OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK:
      return extentOk(j.mask, j.input_dtype, S * S);
    case OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK:
      return extentOk(j.mask, j.input_dtype, B * S);
    case OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK:
      return extentOk(j.mask, j.input_dtype, B * S * S);
    case OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK:
    case OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE:
      return extentOk(j.valid_token, OVRA_DTYPE_INT32, B);
    default:
      return false;
  }
}

// Checks every buffer, then projects q, k and v into the first three workspace slices, runs
// attention into the fourth, and projects that slice back to width W with bias and residual into
// output. The post-layernorm is applied last when requested.
int encoder(const EncoderJob& j) {
  const ovraDataType_t t = j.input_dtype, wt = j.weight_dtype;
  // Input and compute types must be float or half, and float input with half compute is refused.
  if (!floating(t) || !floating(j.compute_dtype) || (t == OVRA_DTYPE_FLOAT && j.compute_dtype == OVRA_DTYPE_HALF))
    return kKernelRefused;
  // Integer weights are accepted only when quantisation is on.
  if (!floating(wt) && !(j.quant.on && integer(wt))) return kKernelRefused;
  const int64_t H = j.head_num, d = j.head_size_qk, N = j.hidden, W = j.width, B = j.batch, S = j.seq_len;
  // Requires head_size_v == head_size_qk and hidden == head_num * head_size_qk.
  if (H < 1 || d < 1 || j.head_size_v != d || N != H * d || W < 1 || B < 0 || S < 0) return kKernelRefused;
  if (j.mask_mode < 0 || j.mask_mode > 5 || j.layernorm_mode < 0 || j.layernorm_mode > 2) return kKernelRefused;
  const bool pack = j.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  int64_t rows = 0;
  // In packed mode S already counts every token of every sequence, so it is not multiplied by B.
  if (pack) {
    rows = S;
  } else if (__builtin_mul_overflow(B, S, &rows)) {
    return kKernelRefused;
  }
  // An empty job succeeds without touching any buffer.
  if (rows == 0 || B == 0) return kKernelOk;
  const bool pre = j.layernorm_mode == 1, post = j.layernorm_mode == 2;
  // The raw input is the residual, except with pre-norm plus outside_residual, where the
  // normalised rows saved below are used instead.
  const bool residual_input = j.use_residual && !(pre && j.outside_residual);

  // Every buffer before anything is written.
  const int64_t e = bytesOf(t);
  int64_t rows_n = 0, slice = 0;
  // Each slice holds rows * N elements of the input type, and four are needed, hence the INT64_MAX
  // / 4 guard. Example: rows 6, N 8 and half give a slice of 96 bytes and a workspace of at least
  // 384.
  if (__builtin_mul_overflow(rows, N, &rows_n) || __builtin_mul_overflow(rows_n, e, &slice) || slice > INT64_MAX / 4)
    return kKernelRefused;
  if (!extentOk(j.input, t, rows * W) || !extentOk(j.output, t, rows * W)) return kKernelRefused;
  // The q, k and v weights map W to N. The output weight maps N back to W.
  if (!extentOk(j.qweight, wt, N * W) || !extentOk(j.kweight, wt, N * W) || !extentOk(j.vweight, wt, N * W) ||
      !extentOk(j.oweight, wt, W * N))
    return kKernelRefused;
  // Bias extents are checked only when biases are used: N each for q, k and v, and W for the
  // output.
  if (j.use_bias &&
      (!extentOk(j.qbias, t, N) || !extentOk(j.kbias, t, N) || !extentOk(j.vbias, t, N) || !extentOk(j.obias, t, W)))
    return kKernelRefused;
  if ((pre || post) && (!extentOk(j.norm_scale, t, W) || !extentOk(j.norm_bias, t, W))) return kKernelRefused;
  if (!maskExtentOk(j)) return kKernelRefused;
  if (j.use_value_output && !extentOk(j.value_output, t, rows_n)) return kKernelRefused;
  // The workspace must be non-null even though its extent checked out.
  if (!ovra_extra::device::bytesOk(j.workspace, static_cast<uint64_t>(4 * slice)) || j.workspace == nullptr)
    return kKernelRefused;
  // The grids keep factor 1 when quantisation is off. They are used only under quant.on.
  Grid in_grid, out_grid[3], attn_grid;
  double weight_factor[4] = {1.0, 1.0, 1.0, 1.0};
  if (j.quant.on) {
    const Quant& q = j.quant;
    in_grid = gridOf(q.input_pos, q.input_scale, wt);
    out_grid[0] = gridOf(q.query_pos, q.query_scale, wt);
    out_grid[1] = gridOf(q.key_pos, q.key_scale, wt);
    out_grid[2] = gridOf(q.value_pos, q.value_scale, wt);
    attn_grid = gridOf(q.attn_pos, q.attn_scale, wt);
    for (int i = 0; i < 4; ++i) weight_factor[i] = fg::fixedPointFactor(q.weight_pos[i], q.weight_scale[i]);
    const double factors[] = {in_grid.factor,     out_grid[0].factor, out_grid[1].factor,
                              out_grid[2].factor, attn_grid.factor,   weight_factor[0],
                              weight_factor[1],   weight_factor[2],   weight_factor[3]};
    // !(f != 0.0) refuses both zero and NaN factors.
    for (double f : factors)
      if (!(f != 0.0)) return kKernelRefused;
  }

  char* ws = static_cast<char*>(j.workspace);
  // Workspace layout: q, k and v slices, then the attention slice, each slice bytes long.
  void* slices[3] = {ws, ws + slice, ws + 2 * slice};
  void* attn_slice = ws + 3 * slice;
  // One norm spec serves both the pre-norm of the input and the post-norm of the output.
  const fg::RowNormSpec norm{OVRA_TRANSFORMER_LAYERNORM, j.norm_scale, j.norm_bias, t, j.eps};
  try {
    // The (normalised) input rows; structure 5 adds them as the residual.
    fg::GemmInput x;
    const fg::InputNorm input_norm{norm, nullptr, t, 1.0};
    int st = fg::prepareInput(x, j.input, t, rows, W, false, 1.0, pre ? &input_norm : nullptr);
    if (st != kKernelOk) return st;
    std::vector<float> normalised;
    // Saved before quantisation rounding, so the outside residual uses the unrounded normalised
    // rows.
    if (j.use_residual && pre && j.outside_residual) normalised = x.f;
    if (j.quant.on)
      for (float& v : x.f) v = in_grid.round(v);

    // Query, key and value, head-first [batch, heads, tokens, d] in the input's type.
    const void* weights[3] = {j.qweight, j.kweight, j.vweight};
    const void* biases[3] = {j.qbias, j.kbias, j.vbias};
    const int64_t proj_batch = pack ? 1 : B, proj_seq = pack ? S : S;
    // One float buffer is reused for all three projections.
    std::vector<float> y(static_cast<size_t>(rows_n));
    for (int p = 0; p < 3; ++p) {
      Weight w;
      // Integer weights are dequantised per projection, and their host copy is freed at the end of
      // the iteration.
      w.prepare(weights[p], wt, N, W, weight_factor[p]);
      fg::Epilogue epi;
      epi.bias = j.use_bias ? biases[p] : nullptr;
      epi.bias_dtype = t;
      // The true flag makes project write head-first [batch, heads, tokens, d]. o.offset maps a
      // token-major (r, c) into that layout.
      const fg::OutputSpec o{y.data(), OVRA_DTYPE_FLOAT, 1.0, true, proj_batch, proj_seq, H, d};
      st = fg::project(x, rows, W, w.filter, N, epi, o);
      if (st != kKernelOk) return st;
      if (j.quant.on)
        for (float& v : y) v = out_grid[p].round(v);
      // Quantisation first, then rounding to the input type, so the slice stores exactly these
      // values.
      roundTo(y, t);
      for (int64_t i = 0; i < rows_n; ++i) fg::storeValue(slices[p], t, i, y[i], 1.0);
      if (p == 2 && j.use_value_output) {
        // The value projection, token-major [tokens, hidden].
        for (int64_t r = 0; r < rows; ++r)
          for (int64_t c = 0; c < N; ++c) fg::storeValue(j.value_output, t, r * N + c, y[o.offset(r, c, N)], 1.0);
      }
    }

    // Attention of every sequence and head into [tokens, heads, d].
    ad::EncoderArgs a{};
    a.q = slices[0];
    a.k = slices[1];
    a.v = slices[2];
    a.out = attn_slice;
    a.B = B;
    a.Sq = a.Sk = S;
    a.Hq = a.Hkv = H;
    a.hs = d;
    a.neg_limit = -60000.f;
    a.factor = j.query_factor;
    a.after_qk = j.after_qk;
    a.pack = pack;
    a.total = pack ? S : 0;
    a.one_pass = true;
    // Head-first strides: a token advances d, a head advances S * d, and a sequence advances H * S
    // * d. Packed mode has one sequence, so its batch stride is 0. Example: H 2, S 3 and d 4 give
    // 12 per head and 24 per sequence.
    const int64_t head_stride = S * d;
    a.qbs = a.kbs = a.vbs = pack ? 0 : H * S * d;
    a.qseq = a.kseq = a.vseq = d;
    a.qhead = a.khead = a.vhead = head_stride;
    // Maps the self-attention mask modes onto attention mask modes. Valid-token modes pass the
    // token counts as the mask.
    switch (j.mask_mode) {
      case OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK:
        a.mask_mode = OVRA_ATTN_MASK_NT;
        a.mask = j.mask;
        break;
      case OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK:
        a.mask_mode = OVRA_ATTN_MASK_NTT;
        a.mask = j.mask;
        break;
      case OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK:
      case OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE:
        a.mask_mode = OVRA_ATTN_MASK_N;
        a.mask = j.valid_token;
        break;
      default:
        a.mask_mode = OVRA_ATTN_MASK_NONE;
        break;
    }
    // One [S, S] mask shared by all sequences is applied by running one sequence at a time with B
    // = 1.
    if (j.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK) {
      // One [seq_len, seq_len] mask for every sequence: one sequence at a time.
      a.mask_mode = OVRA_ATTN_MASK_NTT;
      a.mask = j.mask;
      a.B = 1;
      for (int64_t b = 0; b < B && st == kKernelOk; ++b) {
        ad::EncoderArgs one = a;
        // Byte offsets of sequence b: H * S * d elements in both the head-first inputs and the
        // token-major output. Example: H 2, S 3, d 4 and half give 48 bytes per sequence.
        const int64_t in_off = b * H * S * d * e, out_off = b * S * H * d * e;
        one.q = static_cast<const char*>(slices[0]) + in_off;
        one.k = static_cast<const char*>(slices[1]) + in_off;
        one.v = static_cast<const char*>(slices[2]) + in_off;
        one.out = static_cast<char*>(attn_slice) + out_off;
        st = attend(one, false, t, j.compute_dtype);
      }
    } else {
      st = attend(a, pack, t, j.compute_dtype);
    }
    if (st != kKernelOk) return st;
    // The attention output is rounded to its grid in place before the output projection reads it.
    if (j.quant.on) {
      for (int64_t i = 0; i < rows_n; ++i)
        fg::storeValue(attn_slice, t, i, attn_grid.round(fg::loadValue(attn_slice, t, i)), 1.0);
    }

    // Output projection back to the input width, residual, post-layernorm.
    fg::GemmInput a_rows;
    // The attention slice is read back as [rows, N] token-major rows.
    st = fg::prepareInput(a_rows, attn_slice, t, rows, N, false, 1.0, nullptr);
    if (st != kKernelOk) return st;
    Weight wo;
    wo.prepare(j.oweight, wt, W, N, weight_factor[3]);
    fg::Epilogue epi;
    epi.bias = j.use_bias ? j.obias : nullptr;
    epi.bias_dtype = t;
    // Residual source as decided above: the raw input, the saved normalised rows, or none.
    if (residual_input) {
      epi.residual = j.input;
      epi.residual_dtype = t;
    } else if (j.use_residual) {
      epi.residual = normalised.data();
      epi.residual_dtype = OVRA_DTYPE_FLOAT;
    }
    // The false flag makes the output plain token-major [rows, W].
    const fg::OutputSpec o{j.output, t, 1.0, false, 1, rows, 1, W};
    st = fg::project(a_rows, rows, N, wo.filter, W, epi, o);
    // Post-norm runs only after a successful projection and normalises output in place.
    if (st != kKernelOk || !post) return st;
    return postNorm(j.output, t, rows, W, norm);
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
}

// ---- decoder -------------------------------------------------------------------------------

int decoder(const DecoderJob& j) {
  const ovraDataType_t t = j.input_dtype, wt = j.weight_dtype, ct = j.cache_dtype;
  // Input and cache types must be floating. Weights may be floating or integer, and integer
  // weights need no quant flag here.
  if (!floating(t) || !floating(ct) || !(floating(wt) || integer(wt))) return kKernelRefused;
  // -1 means no norm; 0 means layer-normalise the input first.
  if (j.norm_code != -1 && j.norm_code != 0) return kKernelRefused;
  const int64_t H = j.head_num, d = j.head_size, L = j.max_decode_len, G = j.ngroup, beam = j.beam;
  if (j.batch < 0 || beam < 1 || H < 1 || d < 1 || L < 1 || G < 1) return kKernelRefused;
  if (j.batch == 0) return kKernelOk;
  // Each of batch * beam rows is one hypothesis. Weights are N x N, and each cache is [rows, L,
  // N].
  const int64_t N = H * d, rows = j.batch * beam;
  if (!extentOk(j.input, t, rows * N) || !extentOk(j.output, t, rows * N)) return kKernelRefused;
  const void* weights[4] = {j.qweight, j.kweight, j.vweight, j.oweight};
  const void* biases[4] = {j.qbias, j.kbias, j.vbias, j.obias};
  for (int i = 0; i < 4; ++i)
    if (!extentOk(weights[i], wt, N * N) || (biases[i] && !extentOk(biases[i], t, N))) return kKernelRefused;
  if (j.norm_code == 0 && (!extentOk(j.norm_scale, t, N) || !extentOk(j.norm_bias, t, N))) return kKernelRefused;
  if (!extentOk(j.key_cache, ct, rows * L * N) || !extentOk(j.value_cache, ct, rows * L * N)) return kKernelRefused;
  // curr_idx holds one int32. best_beams holds int8 values laid out [batch, G, beam].
  if (!extentOk(j.curr_idx, OVRA_DTYPE_INT32, 1) || !extentOk(j.best_beams, OVRA_DTYPE_INT8, j.batch * G * beam))
    return kKernelRefused;
  double factor[4] = {1.0, 1.0, 1.0, 1.0};
  if (integer(wt)) {
    for (int i = 0; i < 4; ++i) {
      factor[i] = fg::fixedPointFactor(j.weight_pos[i], j.weight_scale[i]);
      if (!(factor[i] != 0.0)) return kKernelRefused;
    }
  }
  // The current step is read from device memory and must index a cache slot in [0, L).
  const int64_t step = static_cast<const int32_t*>(j.curr_idx)[0];
  if (step < 0 || step >= L) return kKernelRefused;
  const int8_t* best = static_cast<const int8_t*>(j.best_beams);
  // Ceiling of L / G. Example: L 10 and G 3 give 4, so positions 0-3 are group 0, 4-7 group 1 and
  // 8-9 group 2.
  const int64_t group_len = (L + G - 1) / G;
  // Row that holds position pos of row b (the new token comes from row b itself).
  auto source = [&](int64_t b, int64_t pos) {
    if (pos == step) return b;
    const int64_t n = b / beam, k = b % beam;
    return n * beam + best[(n * G + pos / group_len) * beam + k];
  };
  // Every best_beams entry that source can read for positions 0 .. step - 1 is range-checked
  // before any write. Example: step 5 with group_len 4 checks groups 0 and 1.
  if (step > 0)
    for (int64_t b = 0; b < rows; ++b)
      for (int64_t grp = 0; grp <= (step - 1) / group_len; ++grp) {
        const int64_t src = best[((b / beam) * G + grp) * beam + b % beam];
        if (src < 0 || src >= beam) return kKernelRefused;
      }

  try {
    fg::GemmInput x;
    const fg::InputNorm input_norm{
        {OVRA_TRANSFORMER_LAYERNORM, j.norm_scale, j.norm_bias, t, kDefaultEps}, nullptr, t, 1.0};
    // The pre-norm uses kDefaultEps, as there is no eps field in the decoder job.
    int st = fg::prepareInput(x, j.input, t, rows, N, false, 1.0, j.norm_code == 0 ? &input_norm : nullptr);
    if (st != kKernelOk) return st;
    // Query in the input's type; the new key and value in the cache's.
    std::vector<float> qkv[3];
    for (int p = 0; p < 3; ++p) {
      qkv[p].assign(static_cast<size_t>(rows * N), 0.f);
      Weight w;
      w.prepare(weights[p], wt, N, N, factor[p]);
      fg::Epilogue epi;
      epi.bias = biases[p];
      epi.bias_dtype = t;
      st = fg::project(x, rows, N, w.filter, N, epi, {qkv[p].data(), OVRA_DTYPE_FLOAT, 1.0, false, 1, rows, 1, N});
      if (st != kKernelOk) return st;
      // The query is rounded to the input type. The key and value are rounded to the cache type,
      // since they are stored in the cache.
      roundTo(qkv[p], p == 0 ? t : ct);
    }
    // The new key and value go into slot step of each row before attention reads positions 0 ..
    // step.
    for (int64_t b = 0; b < rows; ++b)
      for (int64_t c = 0; c < N; ++c) {
        const int64_t at = (b * L + step) * N + c;
        fg::storeValue(j.key_cache, ct, at, qkv[1][b * N + c], 1.0);
        fg::storeValue(j.value_cache, ct, at, qkv[2][b * N + c], 1.0);
      }

    // Every head of every row over positions 0 .. step.
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    fg::GemmInput attn;
    attn.f.assign(static_cast<size_t>(rows * N), 0.f);
    // There is one task per (row, head). The buffer holds q, kv and acc (d each), then scores and
    // probabilities (step + 1 each): 3d + 2(step + 1) floats.
    const bool ok = ovra_extra::device::tryParallelFor(rows * H, 1, [&](int64_t begin, int64_t end) {
      std::vector<float> buf(static_cast<size_t>(3 * d + 2 * (step + 1)));
      float* q = buf.data();
      float* kv = q + d;
      float* acc = kv + d;
      float* sc = acc + d;
      float* p = sc + step + 1;
      for (int64_t task = begin; task < end; ++task) {
        const int64_t b = task / H, h = task % H;
        // The 1/sqrt(d) scale is folded into q, so each dot product is already scaled.
        for (int64_t i = 0; i < d; ++i) q[i] = qkv[0][b * N + h * d + i] * scale;
        for (int64_t pos = 0; pos <= step; ++pos) {
          fg::loadRow(j.key_cache, ct, (source(b, pos) * L + pos) * N + h * d, d, kv);
          sc[pos] = ad::dot(q, kv, d);
        }
        // Softmax over the step + 1 scores with no extra transform of the scores.
        ad::softmaxRow(sc, p, step + 1, [](float v) { return v; });
        std::fill(acc, acc + d, 0.f);
        for (int64_t pos = 0; pos <= step; ++pos) {
          fg::loadRow(j.value_cache, ct, (source(b, pos) * L + pos) * N + h * d, d, kv);
          ad::axpy(acc, p[pos], kv, d);
        }
        // Rounded to the input type before the output projection consumes it.
        fg::roundRowTo(acc, d, t, 1.0);
        std::copy(acc, acc + d, attn.f.begin() + b * N + h * d);
      }
    });
    if (!ok) return kKernelFailed;

    // Output projection with the caller's input as the residual.
    Weight wo;
    wo.prepare(j.oweight, wt, N, N, factor[3]);
    fg::Epilogue epi;
    epi.bias = j.obias;
    epi.bias_dtype = t;
    // The residual is the caller's input, not the normalised rows.
    epi.residual = j.input;
    epi.residual_dtype = t;
    return fg::project(attn, rows, N, wo.filter, N, epi, {j.output, t, 1.0, false, 1, rows, 1, N});
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
}

}  // namespace

int runEncoder(const EncoderJob& job) { return encoder(job); }

// Copies the pointers and sizes into a job and computes hidden in 64 bits. The fields not named
// here, such as the dtypes, mask mode and flags, are not set by this function.
EncoderJob encoderJob(void* output, void* value_output, const void* input, void* workspace, const void* qbias,
                      const void* kbias, const void* vbias, const void* obias, const void* qweight, const void* kweight,
                      const void* vweight, const void* oweight, const void* norm_bias, const void* norm_scale,
                      const void* mask, const void* valid_token, int layernorm_mode, int batch, int seq_len, int width,
                      int head_size_qk, int head_size_v, int head_num) {
  EncoderJob j;
  j.output = output;
  j.value_output = value_output;
  j.input = input;
  j.workspace = workspace;
  j.qbias = qbias;
  j.kbias = kbias;
  j.vbias = vbias;
  j.obias = obias;
  j.qweight = qweight;
  j.kweight = kweight;
  j.vweight = vweight;
  j.oweight = oweight;
  j.norm_bias = norm_bias;
  j.norm_scale = norm_scale;
  j.mask = mask;
  j.valid_token = valid_token;
  j.layernorm_mode = layernorm_mode;
  j.batch = batch;
  j.seq_len = seq_len;
  j.width = width;
  j.head_size_qk = head_size_qk;
  j.head_size_v = head_size_v;
  j.head_num = head_num;
  j.hidden = int64_t{head_num} * head_size_qk;
  return j;
}
int runDecoder(const DecoderJob& job) { return decoder(job); }

// The caches and output are made writable because the decoder stores the new key and value and
// writes the output.
int runDecoderArgs OVRA_SELF_ATTN_DECODER_PARAMS {
  (void)cache_flag, (void)reserved;
  DecoderJob j;
  j.input = input;
  j.key_cache = const_cast<void*>(key_cache);
  j.value_cache = const_cast<void*>(value_cache);
  j.qweight = qweight;
  j.kweight = kweight;
  j.vweight = vweight;
  j.oweight = woweight;
  j.qbias = qbias;
  j.kbias = kbias;
  j.vbias = vbias;
  j.obias = wobias;
  j.output = const_cast<void*>(output);
  j.norm_scale = norm_scale;
  j.norm_bias = norm_bias;
  j.best_beams = best_beams_cache;
  j.curr_idx = curr_idx;
  j.batch = batch_size;
  j.beam = beam_size;
  j.head_num = head_num;
  j.max_decode_len = max_decode_len;
  j.head_size = head_size;
  j.ngroup = ngroup;
  j.norm_code = norm_code;
  j.input_dtype = input_dtype;
  j.weight_dtype = weight_dtype;
  j.cache_dtype = cache_dtype;
  const int pos[4] = {qweight_pos, kweight_pos, vweight_pos, oweight_pos};
  const float scale[4] = {qweight_scale, kweight_scale, vweight_scale, oweight_scale};
  for (int i = 0; i < 4; ++i) {
    // Kept in q, k, v, o order to match the weights array indexed in the decoder.
    j.weight_pos[i] = pos[i];
    j.weight_scale[i] = scale[i];
  }
  return decoder(j);
}

}  // namespace self_attn_device
