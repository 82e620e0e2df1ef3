/*
 * Builds the device tensors, descriptors and quantize records for one ovraTransformerAttnProj call
 * from an AttnProjCall, runs the call, and computes a double-precision reference of its outputs,
 * plus the tolerance checks and a launch-log filter. The AttnProjArgs constructor fills each
 * tensor with seeded random values and keeps host copies in the v_ members. reference() later
 * reads only those copies and the stored call, so it never touches the device. The order of use
 * is: construct the args, run them with a handle, download the outputs, then compare them with
 * reference(args) through expectClose.
 */
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace attn_proj_test {

namespace {

// Structure numbers as passed to the attn-proj descriptor: a residual tensor exists in modes 1, 4,
// 5, 6 and 7; a norm exists in modes 2 to 7; it normalises the input in 2, 4 and 5 and the output
// in 3, 6 and 7.
bool hasResidual(int m) { return m == 1 || m == 4 || m == 5 || m == 6 || m == 7; }
bool hasLayernorm(int m) { return m >= 2 && m <= 7; }
bool preLayernorm(int m) { return m == 2 || m == 4 || m == 5; }
bool postLayernorm(int m) { return m == 3 || m == 6 || m == 7; }

// Real value of one stored integer unit, 2^position / scale; position -3 with scale 0.5 gives
// 0.125 / 0.5 = 0.25.
double fixedPoint(int position, float scale) { return std::ldexp(1.0, position) / scale; }
// Rounds in the current rounding mode (ties to even by default) and clamps to the int8 range, so
// 130.4 gives 127 and -2.5 gives -2.
double sat8(double v) { return std::min(127.0, std::max(-128.0, std::nearbyint(v))); }

// Creates a quantize descriptor in position/scale mode; failures are flagged through EXPECT but
// the handle is still returned. The caller owns it, and the destructor frees everything stored in
// records_.
ovraQuantizeDescriptor_t record(ovraQuantizeLayout_t layout, int position, float scale, int bits, bool fake,
                                void* dev_position = nullptr, void* dev_scale = nullptr) {
  ovraQuantizeDescriptor_t r = nullptr;
  EXPECT_EQ(ovraCreateQuantizeDescriptor(&r), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetQuantizeDescriptor(r, OVRA_QUANTIZE_POSITION_SCALE, layout, position, scale, 0, dev_position,
                                      dev_scale, nullptr, bits, fake),
            OVRA_STATUS_SUCCESS);
  return r;
}

}  // namespace

// Every fill draws its own seed from one generator, so the values depend on the order of the fills
// below; reordering them changes the data of every later tensor. When random_data is off, the host
// copy is all zeros.
AttnProjArgs::AttnProjArgs(const AttnProjCall& c) : call(c) {
  const bool res = hasResidual(c.mode), ln = hasLayernorm(c.mode);
  // Floating type for bias, residual and norm parameters: the output type when the input is int8,
  // the input type otherwise.
  const ovraDataType_t fpx = c.in == I8 ? c.out : c.in;
  std::mt19937 gen(c.seed);
  auto seed = [&] { return static_cast<uint32_t>(gen()); };
  auto fill = [&](DeviceTensor& t, double lo, double hi) {
    return c.random_data ? t.fillUniform(seed(), lo, hi) : std::vector<double>(t.elements(), 0.0);
  };

  t_input = std::make_unique<DeviceTensor>(c.in, std::vector<int64_t>{c.pack ? 1 : c.batch, c.seq, c.input_size});
  v_input = c.in == I8 ? fill(*t_input, -100, 100) : fill(*t_input, -1, 1);
  input_desc = t_input->desc;
  input = t_input->ptr;
  const int64_t rows_batch = c.pack ? 1 : c.batch;
  // Int4 weights pack two per byte, so a filter row holds input_size / 2 bytes (64 inputs give 32
  // bytes); the full byte range is drawn and the reference unpacks the nibbles.
  const bool int4 = c.use_quant && c.w == I8 && c.quant.bits == 4;
  const bool present[3] = {c.q, c.k, c.v};
  for (int p = 0; p < 3; ++p) {
    if (!present[p]) continue;
    t_filter[p] =
        std::make_unique<DeviceTensor>(c.w, std::vector<int64_t>{c.hidden, int4 ? c.input_size / 2 : c.input_size});
    v_filter[p] = c.w == I8 ? (int4 ? fill(*t_filter[p], -128, 128) : fill(*t_filter[p], -127, 128))
                            : fill(*t_filter[p], -0.25, 0.25);
    filter_desc[p] = t_filter[p]->desc;
    filter[p] = t_filter[p]->ptr;
    if (c.bias) {
      t_bias[p] = std::make_unique<DeviceTensor>(fpx, std::vector<int64_t>{c.hidden});
      v_bias[p] = fill(*t_bias[p], -0.5, 0.5);
      bias_desc[p] = t_bias[p]->desc;
      bias[p] = t_bias[p]->ptr;
    }
    // A transposed output is laid out as [batch, heads, seq, hidden / heads].
    const std::vector<int64_t> out_dims = c.trans_out
                                              ? std::vector<int64_t>{rows_batch, c.heads, c.seq, c.hidden / c.heads}
                                              : std::vector<int64_t>{rows_batch, c.seq, c.hidden};
    t_out[p] = std::make_unique<DeviceTensor>(c.out, out_dims);
    out_desc[p] = t_out[p]->desc;
    out[p] = t_out[p]->ptr;
    // Per-channel steps vary by channel: position filter_pos - (i % 3) and scale 0.75 + 0.125 * (i
    // % 5), so channel 7 gets filter_pos - 1 and scale 1.0. The host copies feed the reference.
    if (c.use_quant && c.quant.per_channel) {
      t_channel_pos[p] = std::make_unique<DeviceTensor>(I32, std::vector<int64_t>{c.hidden});
      t_channel_scale[p] = std::make_unique<DeviceTensor>(F, std::vector<int64_t>{c.hidden});
      std::vector<double> pos(c.hidden), scale(c.hidden);
      for (int i = 0; i < c.hidden; ++i) {
        pos[i] = c.quant.filter_pos - (i % 3);
        scale[i] = 0.75 + 0.125 * (i % 5);
      }
      t_channel_pos[p]->upload(pos);
      t_channel_scale[p]->upload(scale);
      v_channel_pos[p] = pos;
      v_channel_scale[p] = scale;
    }
  }
  if (res) {
    const ovraDataType_t rt = c.residual_dtype != NONE ? c.residual_dtype : fpx;
    t_residual = std::make_unique<DeviceTensor>(rt, std::vector<int64_t>{rows_batch, c.seq, c.hidden});
    v_residual = rt == I8 ? fill(*t_residual, -100, 100) : fill(*t_residual, -1, 1);
    residual_desc = t_residual->desc;
    residual = t_residual->ptr;
  }
  if (ln) {
    // A pre-norm normalises input rows of input_size, a post-norm normalises output rows of
    // hidden. Scale norm takes a single scale element and no bias.
    const int width = preLayernorm(c.mode) ? c.input_size : c.hidden;
    const bool scale_norm = c.ln_type == OVRA_TRANSFORMER_SCALENORM;
    if (c.ln_scale) {
      t_ln_scale = std::make_unique<DeviceTensor>(fpx, std::vector<int64_t>{scale_norm ? 1 : width});
      v_ln_scale = fill(*t_ln_scale, 0.5, 1.5);
      ln_scale_desc = t_ln_scale->desc;
      ln_scale = t_ln_scale->ptr;
    }
    if (c.ln_bias && !scale_norm) {
      t_ln_bias = std::make_unique<DeviceTensor>(fpx, std::vector<int64_t>{width});
      v_ln_bias = fill(*t_ln_bias, -0.5, 0.5);
      ln_bias_desc = t_ln_bias->desc;
      ln_bias = t_ln_bias->ptr;
    }
  }
  if (c.store_ln) {
    const ovraDataType_t lt = c.ln_out_dtype != NONE ? c.ln_out_dtype : fpx;
    t_ln_out = std::make_unique<DeviceTensor>(lt, std::vector<int64_t>{rows_batch, c.seq, c.input_size});
    ln_out_desc = t_ln_out->desc;
    ln_out = t_ln_out->ptr;
  }
  // Packed calls get one valid-token count per sequence, each set to 1.
  if (c.pack) {
    t_valid_token = std::make_unique<DeviceTensor>(I32, std::vector<int64_t>{c.sequences});
    std::vector<double> counts(c.sequences, 1.0);
    t_valid_token->upload(counts);
    valid_token_desc = t_valid_token->desc;
    valid_token = t_valid_token->ptr;
  }

  EXPECT_EQ(ovraCreateTransformerAttnProjDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptor(desc, static_cast<ovraTransformerLayernormResidualStructure_t>(c.mode),
                                                 nullptr, c.math, c.q, c.k, c.v, c.bias, c.pack, c.seq, c.trans_out,
                                                 c.store_ln, c.alpha, c.beta, c.eps),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorNormType(desc, c.ln_type), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(desc, c.allow_tf32 ? 1 : 0), OVRA_STATUS_SUCCESS);

  // records_ holds input (0), filters q/k/v (1 to 3), outputs (4 to 6), after-gemm (7 to 9) and
  // residual (10). Output p uses position out_pos - p, which reference() repeats in f_out. The
  // input and residual records have layout NONE unless follow or residual_quant is set.
  if (c.use_quant) {
    const QuantSpec& q = c.quant;
    records_[0] =
        record(q.follow ? OVRA_QUANTIZE_PER_TENSOR : OVRA_QUANTIZE_NONE, q.input_pos, q.input_scale, 8, false);
    for (int p = 0; p < 3; ++p)
      records_[1 + p] = record(q.per_channel ? OVRA_QUANTIZE_PER_CHANNEL : OVRA_QUANTIZE_PER_TENSOR, q.filter_pos,
                               q.filter_scale, q.bits, q.after_gemm, t_channel_pos[p] ? t_channel_pos[p]->ptr : nullptr,
                               t_channel_scale[p] ? t_channel_scale[p]->ptr : nullptr);
    for (int p = 0; p < 3; ++p)
      records_[4 + p] = record(OVRA_QUANTIZE_PER_TENSOR, q.out_pos - p, q.out_scale, 8, false);
    for (int p = 0; p < 3; ++p)
      records_[7 + p] = record(OVRA_QUANTIZE_PER_TENSOR, q.aftergemm_pos, q.aftergemm_scale, 8, false);
    records_[10] = record(q.residual_quant ? OVRA_QUANTIZE_PER_TENSOR : OVRA_QUANTIZE_NONE, q.residual_pos,
                          q.residual_scale, 8, false);
    EXPECT_EQ(ovraCreateTransformerAttnProjQuantifyDescriptor(&quant_desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTransformerAttnProjQuantizeDescriptor_v2(quant_desc, records_[0], &records_[1], &records_[4],
                                                              &records_[7], records_[10], q.after_query_factor,
                                                              q.query_factor),
              OVRA_STATUS_SUCCESS);
    pass_quant = true;
  }
  // The query reads desc, so it must come after the descriptor setup above; a workspace is
  // allocated only when the query asks for one.
  const size_t ws = workspaceQueryFor();
  if (ws > 0) {
    t_workspace = std::make_unique<DeviceTensor>(I8, std::vector<int64_t>{static_cast<int64_t>(ws)});
    workspace = t_workspace->ptr;
    workspace_size = ws;
  }
}

size_t AttnProjArgs::workspaceQueryFor() const {
  size_t size = 0;
  // Any handle value will do: the query only tests it for NULL.
  EXPECT_EQ(ovraGetTransformerAttnProjWorkspaceSize(reinterpret_cast<ovraHandle_t>(1), desc, nullptr, input_desc,
                                                    input_desc, input_desc, &size),
            OVRA_STATUS_SUCCESS);
  return size;
}

// Frees only what was created, so a partly built set of args can be destroyed.
AttnProjArgs::~AttnProjArgs() {
  if (desc) ovraDestroyTransformerAttnProjDescriptor(desc);
  if (quant_desc) ovraDestroyTransformerAttnProjQuantifyDescriptor(quant_desc);
  for (ovraQuantizeDescriptor_t r : records_)
    if (r) ovraDestroyQuantizeDescriptor(r);
}

// When pass_desc or pass_quant is false, null goes in place of that descriptor; pass_quant is set
// only when use_quant is on.
ovraStatus_t AttnProjArgs::run(ovraHandle_t handle) const {
  return ovraTransformerAttnProj(handle, pass_desc ? desc : nullptr, pass_quant ? quant_desc : nullptr, input_desc,
                                 input, residual_desc, residual, filter_desc[0], filter[0], filter_desc[1], filter[1],
                                 filter_desc[2], filter[2], bias_desc[0], bias[0], bias_desc[1], bias[1], bias_desc[2],
                                 bias[2], valid_token_desc, valid_token, ln_scale_desc, ln_scale, ln_bias_desc, ln_bias,
                                 workspace, workspace_size, out_desc[0], out[0], out_desc[1], out[1], out_desc[2],
                                 out[2], ln_out_desc, ln_out);
}

// ---- the reference --------------------------------------------------------------------------

namespace {

// Normalises row x in place (docs/kernels.md: biased variance, eps inside the
// root; RMS; scale norm x / max(|x|, eps)); gamma and beta when given.
void normRow(std::vector<double>& x, ovraTransformerNormType_t type, const std::vector<double>* gamma,
             const std::vector<double>* beta, double eps) {
  const double n = static_cast<double>(x.size());
  double mean = 0.0;
  if (type == OVRA_TRANSFORMER_LAYERNORM) {
    for (double v : x) mean += v;
    mean /= n;
  }
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  // For RMS and scale norm the mean stays 0, so ss is the plain sum of squares. Scale norm divides
  // by its root, not by the root of the mean: for x = {3, 4} the factor is 1/5 under scale norm
  // and 1/sqrt(12.5 + eps) under RMS.
  const double factor =
      type == OVRA_TRANSFORMER_SCALENORM ? 1.0 / std::max(std::sqrt(ss), eps) : 1.0 / std::sqrt(ss / n + eps);
  // Scale norm ignores gamma and beta; an empty vector counts as not given.
  const bool affine = type != OVRA_TRANSFORMER_SCALENORM;
  for (size_t j = 0; j < x.size(); ++j) {
    double y = (x[j] - mean) * factor;
    if (affine && gamma && !gamma->empty()) y *= (*gamma)[j];
    if (affine && beta && !beta->empty()) y += (*beta)[j];
    x[j] = y;
  }
}

// The real value a stored element stands for, and the stored element of a real value.
double stored(ovraDataType_t t, double v, double step) { return t == I8 ? sat8(v / step) : ovra_test::roundTo(t, v); }

}  // namespace

// The input is dequantised first, then pre-normalised if the mode asks for it, then multiplied by
// each present filter through the integer or the float path. Bias, the in-projection residual and
// the query factor are added next, the result is stored in the output type and placed by the
// transposition. Last comes the post-norm.
Expected reference(const AttnProjArgs& a) {
  const AttnProjCall& c = a.call;
  const QuantSpec& q = c.quant;
  const int64_t batch = c.pack ? 1 : c.batch;
  const int64_t M = batch * c.seq, K = c.input_size, N = c.hidden;
  const ovraDataType_t fpx = c.in == I8 ? c.out : c.in;
  const double f_in = fixedPoint(q.input_pos, q.input_scale);
  const double f_res = fixedPoint(q.residual_pos, q.residual_scale);
  // The integer path is taken when the weights are int8 and either the input or the output is
  // int8.
  const bool integer = c.w == I8 && (c.in == I8 || c.out == I8);
  const bool quant = c.use_quant;
  const double f_in_used = quant ? f_in : 1.0;  // without a descriptor every record is position 0, scale 1

  Expected e;
  // The input rows, normalised first in a pre-layernorm structure.
  std::vector<double> x(a.v_input);
  if (c.in == I8)
    for (double& v : x) v *= f_in_used;
  if (preLayernorm(c.mode)) {
    if (c.store_ln) e.ln_out.resize(static_cast<size_t>(M * K));
    const ovraDataType_t lt = c.ln_out_dtype != NONE ? c.ln_out_dtype : fpx;
    for (int64_t r = 0; r < M; ++r) {
      std::vector<double> row(x.begin() + r * K, x.begin() + (r + 1) * K);
      normRow(row, c.ln_type, &a.v_ln_scale, &a.v_ln_bias, c.eps);
      for (int64_t j = 0; j < K; ++j) {
        // The normalised row is rounded to the input type, as the kernel keeps it; an int8 ln_out
        // uses the residual's step.
        row[j] = ovra_test::roundTo(c.in, row[j]);
        x[r * K + j] = row[j];
        if (c.store_ln) e.ln_out[r * K + j] = stored(lt, row[j], quant ? f_res : 1.0);
      }
    }
  }
  std::vector<double> xq;
  if (integer) {
    xq.resize(x.size());
    // An int8 input keeps its original integers; otherwise the (possibly normalised) value is
    // divided by the input step and saturated.
    for (size_t i = 0; i < x.size(); ++i) xq[i] = c.in == I8 ? a.v_input[i] : sat8(x[i] / f_in_used);
  }
  const bool present[3] = {c.q, c.k, c.v};
  // The residual enters the projection sum only in modes 1 and 7; mode 6 adds it just before the
  // post-norm below.
  const bool residual_in_projection = c.mode == 1 || c.mode == 7;
  for (int p = 0; p < 3; ++p) {
    if (!present[p]) continue;
    const double f_out = quant ? fixedPoint(q.out_pos - p, q.out_scale) : 1.0;
    // The factor is formed in float, as the kernel does: aftergemm_scale / (input_scale *
    // filter_scale) * 2^(input_pos + filter_pos - aftergemm_pos). With all scales 1 and positions
    // -2, -3, -4 it is 0.5, so an accumulator of 300 becomes sat8(150) = 127, times f_ag = 1/16,
    // giving 7.9375.
    const float fa = q.aftergemm_scale / q.input_scale / q.filter_scale;
    const double requant =
        static_cast<float>(static_cast<double>(fa) * std::ldexp(1.0, q.input_pos + q.filter_pos - q.aftergemm_pos));
    const double f_ag = fixedPoint(q.aftergemm_pos, q.aftergemm_scale);
    std::vector<double>& out = e.out[p];
    out.assign(static_cast<size_t>(M * N), 0.0);
    // Without transposition head_size is 1 only so the index arithmetic below stays defined; it is
    // then unused.
    const int head_size = c.trans_out ? c.hidden / c.heads : 1;
    for (int64_t col = 0; col < N; ++col) {
      double f_w = 1.0;
      if (c.w == I8 && quant)
        f_w = q.per_channel
                  ? fixedPoint(static_cast<int>(a.v_channel_pos[p][col]), static_cast<float>(a.v_channel_scale[p][col]))
                  : fixedPoint(q.filter_pos, q.filter_scale);
      for (int64_t r = 0; r < M; ++r) {
        double real = 0.0;
        const std::vector<double>& w = a.v_filter[p];
        const bool int4 = quant && c.w == I8 && q.bits == 4;
        auto weight = [&](int64_t j) {
          if (!int4) return w[col * K + j];
          // Weight j sits in byte j / 2 of the row: even j takes the low nibble, odd j the high
          // one, and nibbles of 8 or more are sign-extended. Byte 0xF3 gives 3 for even j and -1
          // for odd j.
          const int8_t byte = static_cast<int8_t>(w[col * (K / 2) + j / 2]);
          const int nibble = j % 2 == 0 ? (byte & 0x0f) : ((byte >> 4) & 0x0f);
          return static_cast<double>(nibble >= 8 ? nibble - 16 : nibble);
        };
        if (integer) {
          double acc = 0.0;
          for (int64_t j = 0; j < K; ++j) acc += xq[r * K + j] * weight(j);
          // With after_gemm the accumulator is requantised to int8 at the after-gemm step and
          // scaled back; otherwise it is scaled straight by the input and weight steps.
          real = (quant && q.after_gemm) ? sat8(acc * requant) * f_ag : acc * f_in_used * f_w;
        } else {
          // On the float path f_w stays 1 unless the weights are int8 and quantisation is on.
          for (int64_t j = 0; j < K; ++j) real += x[r * K + j] * weight(j) * f_w;
        }
        double v = c.alpha * real + (c.bias ? a.v_bias[p][col] : 0.0);
        if (residual_in_projection) {
          double res = a.v_residual[r * N + col];
          if (c.residual_dtype == I8) res *= f_res;
          v += c.beta * res;
        }
        // The query factor applies only to the q output on the quantised integer path, after bias
        // and residual.
        if (integer && p == 0 && quant && q.after_query_factor) v *= q.query_factor;
        int64_t at = r * N + col;
        if (c.trans_out) {
          // Example with seq 4, heads 2 and hidden 8 (head_size 4): r = 5 and col = 6 give b 1, s
          // 1, h 1, d 2, so at = ((1 * 2 + 1) * 4 + 1) * 4 + 2 = 54.
          const int64_t b = r / c.seq, s = r % c.seq, h = col / head_size, d = col % head_size;
          at = ((b * c.heads + h) * c.seq + s) * head_size + d;
        }
        out[at] = stored(c.out, v, f_out);
      }
    }
  }
  if (postLayernorm(c.mode)) {
    // Only the first present output is post-normalised.
    const int p = c.q ? 0 : c.k ? 1 : 2;
    std::vector<double>& out = e.out[p];
    for (int64_t r = 0; r < M; ++r) {
      std::vector<double> row(out.begin() + r * N, out.begin() + (r + 1) * N);
      if (c.mode == 6)
        for (int64_t j = 0; j < N; ++j) {
          double res = a.v_residual[r * N + j];
          if (c.residual_dtype == I8) res *= f_res;
          row[j] += c.beta * res;
        }
      normRow(row, c.ln_type, &a.v_ln_scale, &a.v_ln_bias, c.eps);
      for (int64_t j = 0; j < N; ++j) out[r * N + j] = ovra_test::roundTo(c.out, row[j]);
    }
  }
  return e;
}

// Half and any other type not listed get 3e-3; the bound applies to both diff1 and diff2.
double tolerance(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_FLOAT:
      return 1e-5;
    case OVRA_DTYPE_BFLOAT16:
      return 1e-2;
    default:
      return 3e-3;
  }
}

void expectClose(ovraDataType_t dtype, const std::vector<double>& got, const std::vector<double>& want,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Each int8 element may be off by at most one unit, and at most size / 50 + 1 of them may differ
  // at all: 1000 elements allow 21.
  if (dtype == I8) {
    size_t off = 0;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_LE(std::fabs(got[i] - want[i]), 1.0) << what << " at " << i;
      off += got[i] != want[i];
    }
    // Only ties that the float and double computations round apart may differ.
    EXPECT_LE(off, got.size() / 50 + 1) << what;
    return;
  }
  EXPECT_LE(ovra_test::diff1(got, want), tolerance(dtype)) << what;
  EXPECT_LE(ovra_test::diff2(got, want), tolerance(dtype)) << what;
}

// Keeps the launch-log records whose short kernel name starts with prefix, in log order.
std::vector<emu::LaunchRecord> launchesOf(const std::string& prefix) {
  std::vector<emu::LaunchRecord> out;
  for (const emu::LaunchRecord& r : emu::launchLog())
    if (shortName(r).rfind(prefix, 0) == 0) out.push_back(r);
  return out;
}

std::string shortName(const emu::LaunchRecord& r) {
  // "_Z<len><name>I..." -> name
  const std::string& k = r.kernel;
  // Anything not starting with "_Z" is returned whole. Otherwise the decimal length after "_Z" is
  // read and that many characters are returned, so "_Z10PostReduceIfEvv" gives "PostReduce".
  if (k.size() < 3 || k[0] != '_' || k[1] != 'Z') return k;
  size_t i = 2;
  int len = 0;
  while (i < k.size() && std::isdigit(static_cast<unsigned char>(k[i]))) len = len * 10 + (k[i++] - '0');
  return k.substr(i, static_cast<size_t>(len));
}

}  // namespace attn_proj_test
