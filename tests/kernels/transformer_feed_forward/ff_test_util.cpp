/*
 * Builds one complete set of arguments for ovraTransformerFeedForward from an FfCase, and computes
 * in double precision what the call should write. FfArgs's constructor draws every tensor from one
 * generator seeded by the case. It then creates the feed-forward, activation and (with use_quant)
 * quantize descriptors. Last, it copies descriptors and device pointers into the plain fields that
 * run() passes, so a test may overwrite any of them between construction and run(). reference()
 * recomputes the output row by row from the host copies in the v_* vectors, following the case's
 * structure, norm type and quantisation. The FfTest fixtures pin the log clock and clear the
 * launch log before each test; DryFfTest also turns on the emulator's dry mode.
 */
#include "kernels/transformer_feed_forward/ff_test_util.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "api/api_impl.h"

namespace ff_test {

namespace {

// Structures 2, 4 and 5 normalise each input row before fc1; 3, 6 and 7 normalise the finished row
// after the residual is added.
bool preNorm(int s) { return s == 2 || s == 4 || s == 5; }
bool postNorm(int s) { return s == 3 || s == 6 || s == 7; }
bool withNorm(int s) { return s >= 2 && s <= 7; }

// Real size of one quantised step: 2^position / scale, e.g. position -6 and scale 1.25 give
// 1/64/1.25 = 0.0125.
double fixedPoint(int position, float scale) { return std::ldexp(1.0, position) / scale; }
// Rounds with the current rounding mode (ties to even by default), then clamps to the int8 range,
// e.g. 130.4 gives 127 and -200 gives -128.
double sat8(double v) { return std::min(127.0, std::max(-128.0, std::nearbyint(v))); }
double roundT(ovraDataType_t t, double v) { return ovra_test::roundTo(t, v); }

// The caller owns the returned descriptor; FfArgs keeps it in records_ for the destructor. A
// failing call is only an EXPECT failure, so construction goes on and may return null.
ovraQuantizeDescriptor_t record(ovraQuantizeLayout_t layout, int position, float scale, int bits,
                                void* dev_position = nullptr, void* dev_scale = nullptr) {
  ovraQuantizeDescriptor_t r = nullptr;
  EXPECT_EQ(ovraCreateQuantizeDescriptor(&r), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetQuantizeDescriptor(r, OVRA_QUANTIZE_POSITION_SCALE, layout, position, scale, 0, dev_position,
                                      dev_scale, nullptr, bits, false),
            OVRA_STATUS_SUCCESS);
  return r;
}

// Packs 4-bit values two to a byte (even element in the low nibble).
std::vector<double> pack4(const std::vector<double>& v) {
  std::vector<double> out(v.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int lo = static_cast<int>(v[2 * i]) & 0x0f, hi = static_cast<int>(v[2 * i + 1]) & 0x0f;
    out[i] = static_cast<int8_t>(static_cast<uint8_t>(lo | (hi << 4)));
  }
  return out;
}

}  // namespace

FfArgs::FfArgs(const FfCase& cs, ovraHandle_t handle) : c(cs) {
  // One generator per case makes the same seed give the same tensors. Each fill draws its sub-seed
  // in call order, so reordering the steps below changes every later tensor's data.
  std::mt19937 gen(c.seed);
  auto seed = [&] { return static_cast<uint32_t>(gen()); };
  // Without random_data, fillUniform is not called and no seed is drawn; the host copy is all
  // zeros.
  auto fill = [&](DeviceTensor& t, double lo, double hi) {
    return c.random_data ? t.fillUniform(seed(), lo, hi) : std::vector<double>(t.elements(), 0.0);
  };
  const ovraDataType_t w = c.filterType();
  const bool int8 = w == I8;
  const bool int4 = int8 && c.quant.bits == 4;
  const int64_t m = c.rows();

  // Input is [batch, hidden] when two_d, else [batch, seq, hidden]; the output takes the same
  // dims.
  t_input = std::make_unique<DeviceTensor>(c.data, c.two_d ? std::vector<int64_t>{c.batch, c.hidden}
                                                           : std::vector<int64_t>{c.batch, c.seq, c.hidden});
  v_input = fill(*t_input, -1, 1);
  t_output = std::make_unique<DeviceTensor>(c.data, t_input->dims);
  // A filter [rows, cols]; int8: integers (packed for 4 bits), else values scaled by 1 / sqrt(cols).
  auto makeFilter = [&](int64_t rows, int64_t cols, std::unique_ptr<DeviceTensor>& t, std::vector<double>& v) {
    if (!int8) {
      t = std::make_unique<DeviceTensor>(w, std::vector<int64_t>{rows, cols});
      // Keeps values at about unit size after a dot product over cols inputs, e.g. cols 64 gives r
      // = 0.1875.
      const double r = 1.5 / std::sqrt(static_cast<double>(cols));
      v = fill(*t, -r, r);
      return;
    }
    // For 4 bits each device row holds cols / 2 bytes. The full-size I32 scratch only draws the
    // integers, and v keeps them unpacked, which is what reference() multiplies.
    t = std::make_unique<DeviceTensor>(I8, std::vector<int64_t>{rows, int4 ? cols / 2 : cols});
    DeviceTensor scratch(I32, std::vector<int64_t>{rows, cols});
    // Integers stored as drawn (INT32 rounds to the nearest): [-8, 7] or [-127, 127].
    v = int4 ? fill(scratch, -8.0, 7.49) : fill(scratch, -127.0, 127.49);
    t->upload(int4 ? pack4(v) : v);
  };
  // fc1 and gate are [filter_size, hidden] and fc2 is [hidden, filter_size]; filterOf picks the
  // column count to match.
  makeFilter(c.filter_size, c.hidden, t_fc1, v_fc1);
  makeFilter(c.hidden, c.filter_size, t_fc2, v_fc2);
  if (c.gated) makeFilter(c.filter_size, c.hidden, t_gate, v_gate);
  auto makeVector = [&](int64_t n, double lo, double hi, std::unique_ptr<DeviceTensor>& t, std::vector<double>& v) {
    t = std::make_unique<DeviceTensor>(c.data, std::vector<int64_t>{n});
    v = fill(*t, lo, hi);
  };
  if (c.fc1_bias) makeVector(c.filter_size, -0.5, 0.5, t_fc1_bias, v_fc1_bias);
  if (c.fc2_bias) makeVector(c.hidden, -0.5, 0.5, t_fc2_bias, v_fc2_bias);
  if (c.gated && c.gate_bias) makeVector(c.filter_size, -0.5, 0.5, t_gate_bias, v_gate_bias);
  const bool scale_norm = c.norm == OVRA_TRANSFORMER_SCALENORM;
  // Scale norm gets a single-element scale and no bias.
  if (c.ln_scale) makeVector(scale_norm ? 1 : c.hidden, 0.5, 1.5, t_ln_scale, v_ln_scale);
  if (c.ln_bias && !scale_norm) makeVector(c.hidden, -0.5, 0.5, t_ln_bias, v_ln_bias);

  EXPECT_EQ(ovraCreateTransformerFeedForwardDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // The structure stays a plain int in FfCase and is cast here.
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptor_v2(
                desc, c.eps, c.post_scale, c.residual_scale, c.compute,
                static_cast<ovraTransformerLayernormResidualStructure_t>(c.structure)),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorNormType(desc, c.norm), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorAllowTF32(desc, c.allow_tf32), OVRA_STATUS_SUCCESS);
  if (c.gated) {
    EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorGateFiltersBias(
                  desc, t_gate->desc, t_gate->ptr, t_gate_bias ? t_gate_bias->desc : nullptr,
                  t_gate_bias ? t_gate_bias->ptr : nullptr),
              OVRA_STATUS_SUCCESS);
  }
  EXPECT_EQ(ovraCreateActivationDescriptor(&act), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetActivationDescriptor(act, c.act, c.prefer, static_cast<ovraNanPropagation_t>(0), c.coef, 0, 0.f,
                                        1.f, false, false),
            OVRA_STATUS_SUCCESS);

  if (c.use_quant) {
    const QuantSpec& q = c.quant;
    EXPECT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&quant), OVRA_STATUS_SUCCESS);
    // The deprecated setter takes no filter records; the fc1 and fc2 positions and scales go onto
    // the filter tensor descriptors instead, and no gate position is set.
    if (q.deprecated) {
      EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor(
                    quant, q.residual_quant, false, q.after_gemm, q.after_gemm, true, true,
                    OVRA_QUANTIZE_POSITION_SCALE, q.input_pos, 0, q.input_scale, 0, 0, 1.f, q.ag1_pos, 0,
                    q.ag1_scale, q.out1_pos, 0, q.out1_scale, q.ag2_pos, 0, q.ag2_scale, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr),
                OVRA_STATUS_SUCCESS);
      EXPECT_EQ(ovraSetTensorDescriptorPositionScaleAndOffset(t_fc1->desc, q.filter_pos, q.filter_scale, 0),
                OVRA_STATUS_SUCCESS);
      EXPECT_EQ(ovraSetTensorDescriptorPositionScaleAndOffset(t_fc2->desc, q.fc2_filter_pos, q.fc2_filter_scale, 0),
                OVRA_STATUS_SUCCESS);
    } else {
      const ovraQuantizeLayout_t filter_layout = q.per_channel ? OVRA_QUANTIZE_PER_CHANNEL : OVRA_QUANTIZE_PER_TENSOR;
      // Per-channel arrays have one entry per filter row: filter_size rows for fc1 and gate,
      // hidden rows for fc2.
      const int channels[3] = {c.filter_size, c.filter_size, c.hidden};  // fc1, gate, fc2
      const int base_pos[3] = {q.filter_pos, q.gate_pos, q.fc2_filter_pos};
      // Without per_channel no arrays are made, so arr() below passes null pointers and v_ch_*
      // stays empty.
      for (int i = 0; i < 3 && q.per_channel; ++i) {
        t_ch_pos[i] = std::make_unique<DeviceTensor>(I32, std::vector<int64_t>{channels[i]});
        t_ch_scale[i] = std::make_unique<DeviceTensor>(F, std::vector<int64_t>{channels[i]});
        v_ch_pos[i].resize(channels[i]);
        v_ch_scale[i].resize(channels[i]);
        for (int k = 0; k < channels[i]; ++k) {
          // Positions cycle base, base-1, base-2 and scales step 0.75 to 1.25 by 0.125, e.g. k = 7
          // gives base-1 and 1.0.
          v_ch_pos[i][k] = base_pos[i] - (k % 3);
          v_ch_scale[i][k] = 0.75 + 0.125 * (k % 5);
        }
        t_ch_pos[i]->upload(v_ch_pos[i]);
        t_ch_scale[i]->upload(v_ch_scale[i]);
      }
      auto arr = [&](std::unique_ptr<DeviceTensor>& t) { return t ? t->ptr : nullptr; };
      const ovraQuantizeLayout_t ag_layout = q.after_gemm ? OVRA_QUANTIZE_PER_TENSOR : OVRA_QUANTIZE_NONE;
      // Slot 5 is never filled; the destructor skips null slots.
      records_[0] = record(OVRA_QUANTIZE_NONE, 0, 1.f, 8);
      // Weight-only (ptq) leaves the input unquantised with layout NONE.
      records_[1] = record(q.ptq ? OVRA_QUANTIZE_NONE : OVRA_QUANTIZE_PER_TENSOR, q.input_pos, q.input_scale, 8);
      records_[2] = record(filter_layout, q.filter_pos, q.filter_scale, q.bits, arr(t_ch_pos[0]), arr(t_ch_scale[0]));
      records_[3] = record(ag_layout, q.ag1_pos, q.ag1_scale, 8);
      records_[4] = record(filter_layout, q.gate_pos, q.gate_scale, q.bits, arr(t_ch_pos[1]), arr(t_ch_scale[1]));
      records_[6] = record(OVRA_QUANTIZE_PER_TENSOR, q.out1_pos, q.out1_scale, 8);
      records_[7] =
          record(filter_layout, q.fc2_filter_pos, q.fc2_filter_scale, q.bits, arr(t_ch_pos[2]), arr(t_ch_scale[2]));
      records_[8] = record(ag_layout, q.ag2_pos, q.ag2_scale, 8);
      // The residual record reuses the input position and scale.
      records_[9] = record(q.residual_quant ? OVRA_QUANTIZE_PER_TENSOR : OVRA_QUANTIZE_NONE, q.input_pos,
                           q.input_scale, 8);
      // Records are passed in the setter's argument order, not slot order. The gate record goes
      // only to gated calls.
      EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v3(
                    quant, records_[0], records_[9], records_[2], records_[1], records_[3], records_[6],
                    c.gated ? records_[4] : nullptr, nullptr, records_[7], records_[8]),
                OVRA_STATUS_SUCCESS);
    }
  }

  // The owning fields desc, act and quant are what the destructor frees, so a test can replace the
  // a_* copies without leaking or double-freeing.
  a_desc = desc;
  a_act = act;
  a_quant = c.use_quant ? quant : nullptr;
  input_desc = t_input->desc;
  input = t_input->ptr;
  fc1_desc = t_fc1->desc;
  fc1 = t_fc1->ptr;
  fc2_desc = t_fc2->desc;
  fc2 = t_fc2->ptr;
  // Optional tensors leave their fields null when the case omits them.
  if (t_fc1_bias) fc1_bias_desc = t_fc1_bias->desc, fc1_bias = t_fc1_bias->ptr;
  if (t_fc2_bias) fc2_bias_desc = t_fc2_bias->desc, fc2_bias = t_fc2_bias->ptr;
  if (t_ln_scale) ln_scale_desc = t_ln_scale->desc, ln_scale = t_ln_scale->ptr;
  if (t_ln_bias) ln_bias_desc = t_ln_bias->desc, ln_bias = t_ln_bias->ptr;
  output_desc = t_output->desc;
  output = t_output->ptr;
  (void)m;
  // Without a handle or with query_workspace false, workspace stays null with size 0.
  if (handle != nullptr && c.query_workspace) allocateWorkspace(queryWorkspace(handle));
}

// Frees only what the constructor created, read from the owning fields; objects a test put into
// the a_* fields are the test's to free.
FfArgs::~FfArgs() {
  if (desc) ovraDestroyTransformerFeedForwardDescriptor(desc);
  if (act) ovraDestroyActivationDescriptor(act);
  if (quant) ovraDestroyTransformerFeedForwardQuantizeDescriptor(quant);
  for (ovraQuantizeDescriptor_t r : records_)
    if (r) ovraDestroyQuantizeDescriptor(r);
}

// Passes the stored fields as they are now, so edits made after construction take effect.
ovraStatus_t FfArgs::run(ovraHandle_t handle) const {
  return ovraTransformerFeedForward(handle, a_desc, a_act, a_quant, input_desc, input, fc1_desc, fc1, fc1_bias_desc,
                                    fc1_bias, fc2_desc, fc2, fc2_bias_desc, fc2_bias, ln_scale_desc, ln_scale,
                                    ln_bias_desc, ln_bias, workspace, workspace_size, output_desc, output);
}

size_t FfArgs::queryWorkspace(ovraHandle_t handle) const {
  size_t size = 0;
  // The query uses the owned desc and act but a_quant, so it is null unless use_quant.
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, desc, t_input->desc, t_fc1->desc, a_quant, act,
                                                          &size),
            OVRA_STATUS_SUCCESS);
  return size;
}

// Any previous workspace is released first; a size of 0 leaves a null pointer with size 0.
void FfArgs::allocateWorkspace(size_t bytes) {
  t_workspace.reset();
  workspace = nullptr;
  workspace_size = bytes;
  if (bytes == 0) return;
  t_workspace = std::make_unique<DeviceTensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{static_cast<int64_t>(bytes)});
  workspace = t_workspace->ptr;
}

// ---- reference ---------------------------------------------------------------------------

namespace {

// Layer norm subtracts the mean and divides by sqrt(var + eps). Other non-scale types keep mean 0,
// giving a root-mean-square norm. Scale norm divides by max(L2 norm, eps), e.g. {3, 4} is scaled
// by 1/5.
void normRow(std::vector<double>& x, const FfArgs& a) {
  const size_t n = x.size();
  const ovraTransformerNormType_t type = a.c.norm;
  double mean = 0.0;
  if (type == OVRA_TRANSFORMER_LAYERNORM) {
    for (double v : x) mean += v;
    mean /= n;
  }
  double ss = 0.0;
  for (double v : x) ss += (v - mean) * (v - mean);
  const double eps = a.c.eps;
  const double f = type == OVRA_TRANSFORMER_SCALENORM ? 1.0 / std::max(std::sqrt(ss), eps)
                                                      : 1.0 / std::sqrt(ss / n + eps);
  for (size_t j = 0; j < n; ++j) {
    double y = (x[j] - mean) * f;
    // Under scale norm neither the scale nor the bias is applied here.
    if (type != OVRA_TRANSFORMER_SCALENORM) {
      if (!a.v_ln_scale.empty()) y *= a.v_ln_scale[j];
      if (!a.v_ln_bias.empty()) y += a.v_ln_bias[j];
    }
    x[j] = roundT(a.c.data, y);
  }
}

// GELU uses the tanh form under FAST and the exact erfc form otherwise. Swish takes coef as the
// slope of its sigmoid. Modes not listed pass through unchanged.
double activate(const FfCase& c, double v) {
  switch (c.act) {
    case OVRA_ACTIVATION_RELU:
      return v < 0 ? 0 : v;
    case OVRA_ACTIVATION_LEAKYRELU:
      return v < 0 ? v * c.coef : v;
    case OVRA_ACTIVATION_GELU:
      if (c.prefer == OVRA_ACTIVATION_FAST)
        return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
      return 0.5 * v * std::erfc(-v / std::sqrt(2.0));
    case OVRA_ACTIVATION_SWISH:
      return v / (1.0 + std::exp(-static_cast<double>(c.coef) * v));
    default:
      return v;
  }
}

// Real value of filter element (row, col) of a filter with `rows` rows
// (index 0 fc1, 1 gate, 2 fc2).
struct Filter {
  const std::vector<double>* v;
  int64_t cols;
  double tensor_factor;
  const std::vector<double>* ch_pos;
  const std::vector<double>* ch_scale;
  double factor(int64_t row) const {
    if (ch_scale && !ch_scale->empty()) return fixedPoint(static_cast<int>((*ch_pos)[row]), (*ch_scale)[row]);
    return tensor_factor;
  }
};

// Float filters get factor 1. For int8 the gate has its own position and scale only when
// weight-only; otherwise it shares fc1's. The factor is formed in single precision like the host.
Filter filterOf(const FfArgs& a, int which) {
  const std::vector<double>* v[3] = {&a.v_fc1, &a.v_gate, &a.v_fc2};
  const int64_t cols = which == 2 ? a.c.filter_size : a.c.hidden;
  double factor = 1.0;
  if (a.c.filterType() == I8) {
    const QuantSpec& q = a.c.quant;
    const int pos[3] = {q.filter_pos, a.c.quant.ptq ? q.gate_pos : q.filter_pos, q.fc2_filter_pos};
    const float scale[3] = {q.filter_scale, a.c.quant.ptq ? q.gate_scale : q.filter_scale, q.fc2_filter_scale};
    factor = static_cast<double>(std::ldexp(1.0f, pos[which]) / scale[which]);
  }
  return {v[which], cols, factor, &a.v_ch_pos[which], &a.v_ch_scale[which]};
}

}  // namespace

std::vector<double> reference(const FfArgs& a) {
  const FfCase& c = a.c;
  const int64_t m = c.rows(), h = c.hidden, f = c.filter_size;
  // Quantisation-aware mode: int8 filters with quantised activations; weight-only cases scale only
  // the filters.
  const bool qat = c.filterType() == I8 && !c.quant.ptq;
  const QuantSpec& q = c.quant;
  const double in_f = fixedPoint(q.input_pos, q.input_scale), out1_f = fixedPoint(q.out1_pos, q.out1_scale);
  const Filter w1 = filterOf(a, 0), wg = filterOf(a, 1), w2 = filterOf(a, 2);
  // Requantisation factors as the host forms them (single precision).
  const float req1 = std::ldexp((q.ag1_scale / q.input_scale) / q.filter_scale,
                                q.filter_pos + q.input_pos - q.ag1_pos);
  const float req2 = std::ldexp((q.ag2_scale / q.out1_scale) / q.fc2_filter_scale,
                                q.fc2_filter_pos + q.out1_pos - q.ag2_pos);
  const double ag1_f = fixedPoint(q.ag1_pos, q.ag1_scale), ag2_f = fixedPoint(q.ag2_pos, q.ag2_scale);

  // One projection of row x by filter w (rows n): the real product.
  auto project = [&](const std::vector<double>& x, const Filter& w, int64_t n, double x_factor, bool after,
                     float req, double ag_f, std::vector<double>& out) {
    out.assign(n, 0.0);
    for (int64_t r = 0; r < n; ++r) {
      double s = 0.0;
      for (int64_t j = 0; j < w.cols; ++j) s += x[j] * (*w.v)[r * w.cols + j];
      if (qat) {
        out[r] = after ? sat8(s * req) * ag_f : s * x_factor * w.factor(r);
      } else {
        out[r] = s * w.factor(r);
      }
    }
  };

  std::vector<double> result(m * h);
  std::vector<double> x(h), n(h), qx(h), u, g, hid(f), qh(f), z;
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t j = 0; j < h; ++j) x[j] = a.v_input[r * h + j];
    n = x;
    if (preNorm(c.structure)) normRow(n, a);
    const std::vector<double>* fc1_in = &n;
    if (qat) {
      // Input integers: divide by the input step, round and saturate.
      for (int64_t j = 0; j < h; ++j) qx[j] = sat8(n[j] / in_f);
      fc1_in = &qx;
    }
    project(*fc1_in, w1, f, in_f, q.after_gemm, req1, ag1_f, u);
    // The gate projects the same input with the same fc1 factors.
    if (c.gated) project(*fc1_in, wg, f, in_f, q.after_gemm, req1, ag1_f, g);
    for (int64_t k = 0; k < f; ++k) {
      // Bias is added unrounded. A gated unit is act(gate + gate_bias) * (u + fc1_bias), rounded
      // to the data type.
      const double uk = u[k] + (a.v_fc1_bias.empty() ? 0.0 : a.v_fc1_bias[k]);
      if (c.gated) {
        const double gk = roundT(c.data, g[k] + (a.v_gate_bias.empty() ? 0.0 : a.v_gate_bias[k]));
        hid[k] = roundT(c.data, activate(c, gk) * uk);
      } else {
        hid[k] = roundT(c.data, activate(c, uk));
      }
    }
    const std::vector<double>* fc2_in = &hid;
    if (qat) {
      // The hidden activations are quantised with the out1 step before fc2.
      for (int64_t k = 0; k < f; ++k) qh[k] = sat8(hid[k] / out1_f);
      fc2_in = &qh;
    }
    project(*fc2_in, w2, h, out1_f, q.after_gemm, req2, ag2_f, z);
    std::vector<double> row(h);
    for (int64_t j = 0; j < h; ++j) {
      double res = 0.0;
      // Structures 1, 4, 6 and 7 add the raw input, 5 adds the normalised input, and the rest add
      // nothing.
      if (c.structure == 1 || c.structure == 4 || c.structure == 6 || c.structure == 7) res = x[j];
      if (c.structure == 5) res = n[j];
      // With residual quantisation the residual is snapped to the input grid, e.g. 0.0130 with
      // step 1/64 becomes 1/64.
      if (qat && q.residual_quant) res = sat8(res / in_f) * in_f;
      // The output is post_scale * z + fc2 bias + residual_scale * residual, rounded to the data
      // type before any post-norm.
      row[j] = roundT(c.data, c.post_scale * z[j] + (a.v_fc2_bias.empty() ? 0.0 : a.v_fc2_bias[j]) +
                                  c.residual_scale * res);
    }
    if (postNorm(c.structure)) normRow(row, a);
    for (int64_t j = 0; j < h; ++j) result[r * h + j] = row[j];
  }
  (void)withNorm;
  return result;
}

// Quantised results get 0.02 whatever the data type; otherwise FLOAT 1e-5, BFLOAT16 1e-2, and any
// other type 3e-3.
double tolerance(ovraDataType_t dtype, bool quantised) {
  if (quantised) return 0.02;
  if (dtype == F) return 1e-5;
  if (dtype == B) return 1e-2;
  return 3e-3;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                 const std::string& what) {
  // ASSERT returns early on a size mismatch, so the diff functions only see vectors of equal
  // length.
  ASSERT_EQ(got.size(), want.size()) << what;
  EXPECT_LE(ovra_test::diff1(got, want), tol) << what;
  EXPECT_LE(ovra_test::diff2(got, want), tol) << what;
}

// Substring match on kernel names; order follows the launch log.
std::vector<emu::LaunchRecord> launchesOf(const std::string& part) {
  std::vector<emu::LaunchRecord> out;
  for (const emu::LaunchRecord& r : emu::launchLog())
    if (r.kernel.find(part) != std::string::npos) out.push_back(r);
  return out;
}

// Clearing the launch log last leaves only this test's launches in it.
void FfTest::SetUp() {
  ovra_test::DeviceTest::SetUp();
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  emu::clearLaunchLog();
}

// The clock is released before the base fixture tears down.
void FfTest::TearDown() {
  quill_extra::setClockForTesting(nullptr);
  ovra_test::DeviceTest::TearDown();
}

std::string FfTest::takeLog() {
  const std::string all = log_.text();
  // std::min guards an offset past the end, e.g. after 80 taken characters a 120-character log
  // gives the last 40 and moves taken_ to 120.
  const std::string fresh = all.substr(std::min(taken_, all.size()));
  taken_ = all.size();
  return fresh;
}

void DryFfTest::SetUp() {
  FfTest::SetUp();
  // Set after the base SetUp, so it applies to every launch the test makes.
  emu::setDryMode(true);
}

}  // namespace ff_test
