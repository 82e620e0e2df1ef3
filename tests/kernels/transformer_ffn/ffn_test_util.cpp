/*
 * Builds one ovraTransformerFFN call from an FfnSpec and computes, in double, the output that call
 * must produce. The FfnCall constructor sets up the FFN descriptor through the public setters,
 * creates device tensors for input, output, biases and norm parameters with seeded values, then
 * makes W1 and W2 on the host, reformats them with ovraReformatTransformerFFNFilter and copies
 * them into device buffers sized by ovraGetTransformerFFNFilterDescriptor. run() passes the public
 * argument fields as they stand, so a test may overwrite any of them first. reference() replays
 * the same host values through norm, FC1, activation, FC2 and residual, using the rounding and
 * fixed-point grids the spec implies.
 */
#include "ffn_test_util.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "kesh_types.h"
#include "vusk.h"

namespace ffn_test {

namespace {

// Each sample is rounded to type t, so the host value is one the device type can hold exactly.
std::vector<double> uniform(std::mt19937& rng, size_t n, double lo, double hi, ovraDataType_t t) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = ovra_test::roundTo(t, d(rng));
  return v;
}

// Both bounds are inclusive; the integers are stored as doubles so they share the float code
// paths.
std::vector<double> integers(std::mt19937& rng, size_t n, int lo, int hi) {
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// Structures 2 to 7, or an inner layer norm, are the cases that read gamma and beta.
bool hasNorm(const FfnSpec& s) {
  return (s.structure >= 2 && s.structure <= 7) || s.inner_ln;
}

// [rows, cols] -> [cols, rows].
std::vector<double> transposed(const std::vector<double>& m, int64_t rows, int64_t cols) {
  // Element (r, c) moves to (c, r): with rows 2 and cols 3, m[1*3+2] lands in t[2*2+1].
  std::vector<double> t(m.size());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) t[c * rows + r] = m[r * cols + c];
  return t;
}

}  // namespace

// Values are packed back to back, sizeOf(t) bytes each; a type outside these four leaves its bytes
// zero.
std::vector<unsigned char> packed(ovraDataType_t t, const std::vector<double>& v) {
  const size_t size = ovra_test::sizeOf(t);
  std::vector<unsigned char> out(v.size() * size);
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char* p = out.data() + i * size;
    if (t == H) {
      const half x(static_cast<float>(v[i]));
      std::memcpy(p, &x.bits, 2);
    } else if (t == F) {
      const float x = static_cast<float>(v[i]);
      std::memcpy(p, &x, 4);
    } else if (t == I8) {
      // The cast truncates toward zero, which is harmless because integer weights come from
      // integers().
      const int8_t x = static_cast<int8_t>(v[i]);
      std::memcpy(p, &x, 1);
    } else if (t == I16) {
      const int16_t x = static_cast<int16_t>(v[i]);
      std::memcpy(p, &x, 2);
    }
  }
  return out;
}

FfnCall::FfnCall(const FfnSpec& s) : setup(s) {
  // This generator drives only the weights; the other tensors use seed+1 to seed+5, so changing
  // the weight type leaves the input, biases and norm values the same.
  std::mt19937 rng(s.seed);
  // batch*seq is widened to int64_t before the multiply.
  const int64_t rows = int64_t{s.batch} * s.seq, h = s.hidden, f = s.filter;
  const bool integer = s.w == I8 || s.w == I16;
  // Descriptor.
  EXPECT_EQ(ovraCreateTransformerFFNDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTransformerFFNDescriptor_v2(desc, s.act, static_cast<ovraTransformerLayernormResidualStructure_t>(
                                                             s.structure),
                                               s.q.online, s.q.use_scale, false, s.q.inter_pos, s.q.inter_scale,
                                               s.hidden, s.filter, s.post_scale, s.coef),
            OVRA_STATUS_SUCCESS);
  // Each optional setter runs only when the spec departs from the descriptor default, and its
  // status is not checked.
  if (s.inner_ln) ovraSetTransformerFFNDescriptorInnerLayernormalMode(desc, true);
  if (s.precision) ovraSetTransformerFFNPrecisionMode(desc, s.hp, s.compute);
  if (s.norm != OVRA_TRANSFORMER_LAYERNORM) ovraSetTransformerFFNDescriptorNormType(desc, s.norm);
  if (s.allow_tf32 != 0) ovraSetTransformerFFNDescriptorAllowTF32(desc, s.allow_tf32);
  if (s.quant && s.q.qat) {
    // The fourth flag (use_quantify_offset) is false and the tenth (quant_per_tensor) is true, the
    // two values this setter's checks require before it stores anything.
    ovraSetTransformerFFNQATDescriptor(
        desc, s.act, static_cast<ovraTransformerLayernormResidualStructure_t>(s.structure), s.q.online, false,
        s.q.use_scale, false, s.hp, s.q.residual_input_quant, false, s.q.fc1_after, s.q.fc2_after, true, s.q.eps, 0.f,
        0.f, s.hidden, s.filter, s.q.qat_compute);
    // The FC1 output pair gets inter_pos and inter_scale; the after-GEMM pairs come from the spec,
    // and all six device pointers are null.
    ovraSetTransformerFFNQATQuantifyParams(desc, s.q.inter_pos, s.q.inter_scale, 0, 0, 1.f, 0, s.q.fc1_after_pos,
                                           s.q.fc1_after_scale, 0, s.q.fc2_after_pos, s.q.fc2_after_scale, 0, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Input, biases, norm parameters, output.
  const std::vector<int64_t> io_dims =
      s.rank2 ? std::vector<int64_t>{rows, h} : std::vector<int64_t>{s.batch, s.seq, h};
  t_input = std::make_unique<DeviceTensor>(s.in, io_dims);
  t_output = std::make_unique<DeviceTensor>(s.in, io_dims);
  t_b1 = std::make_unique<DeviceTensor>(s.in, std::vector<int64_t>{f});
  t_b2 = std::make_unique<DeviceTensor>(s.in, std::vector<int64_t>{h});
  // With an inner norm, the first h entries serve the outer norm and the next f the inner one,
  // matching the +h offsets in reference(); SCALENORM takes a single value.
  const int64_t params = s.inner_ln ? h + f : (s.norm == OVRA_TRANSFORMER_SCALENORM ? 1 : h);
  t_gamma = std::make_unique<DeviceTensor>(s.in, std::vector<int64_t>{params});
  t_beta = std::make_unique<DeviceTensor>(s.in, std::vector<int64_t>{params});
  if (s.data) {
    v_input = t_input->fillUniform(s.seed + 1, -1.0, 1.0);
    v_b1 = t_b1->fillUniform(s.seed + 2, -0.5, 0.5);
    v_b2 = t_b2->fillUniform(s.seed + 3, -0.5, 0.5);
    v_gamma = t_gamma->fillUniform(s.seed + 4, 0.5, 1.5);
    v_beta = t_beta->fillUniform(s.seed + 5, -0.5, 0.5);
  } else {
    // Dry mode fills only the host copy of the input, with zeros, so reference() still has rows*h
    // values to read.
    v_input.assign(static_cast<size_t>(rows * h), 0.0);
  }
  input_desc = t_input->desc;
  input = t_input->ptr;
  output_desc = t_output->desc;
  output_ptr = t_output->ptr;
  inner_bias_desc = t_b1->desc;
  inner_bias = t_b1->ptr;
  outer_bias_desc = t_b2->desc;
  outer_bias = t_b2->ptr;
  // Norm parameters are passed only when the structure uses them and the spec asks; otherwise the
  // descriptor and pointer stay null.
  if (hasNorm(s) && s.ln_scale) {
    ln_scale_desc = t_gamma->desc;
    ln_scale = t_gamma->ptr;
  }
  if (hasNorm(s) && s.ln_bias) {
    ln_bias_desc = t_beta->desc;
    ln_bias = t_beta->ptr;
  }
  if (s.quant) {
    ovraSetTensorDescriptorPositionAndScale(input_desc, s.q.input_pos, s.q.input_scale);
  }

  // Weights: W1 [f, h] and W2 [h, f], as the caller holds them (layout code).
  if (s.data) {
    if (integer) {
      // INT16 weights are kept to within 2000 in magnitude, INT8 weights to the full ±127.
      const int lim = s.w == I8 ? 127 : 2000;
      v_w1 = integers(rng, static_cast<size_t>(f * h), -lim, lim);
      v_w2 = integers(rng, static_cast<size_t>(f * h), -lim, lim);
    } else {
      // The scale shrinks with fan-in: hidden 64 gives a1 = 0.125, filter 256 gives a2 = 0.0625.
      const double a1 = 1.0 / std::sqrt(static_cast<double>(h)), a2 = 1.0 / std::sqrt(static_cast<double>(f));
      v_w1 = uniform(rng, static_cast<size_t>(f * h), -a1, a1, s.w);
      v_w2 = uniform(rng, static_cast<size_t>(f * h), -a2, a2, s.w);
    }
  }
  EXPECT_EQ(ovraCreateTensorDescriptor(&raw_inner_desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraCreateTensorDescriptor(&raw_outer_desc), OVRA_STATUS_SUCCESS);
  // Layout 1 with the defaults gives inner {256, 64} and outer {64, 256}; layout 0 gives inner
  // {64, 256} and outer {256, 64}.
  const int inner_dims[2] = {s.inner_layout == 1 ? s.filter : s.hidden, s.inner_layout == 1 ? s.hidden : s.filter};
  const int outer_dims[2] = {inner_dims[1], inner_dims[0]};
  ovraSetTensorDescriptor(raw_inner_desc, OVRA_LAYOUT_ARRAY, s.w, 2, inner_dims);
  ovraSetTensorDescriptor(raw_outer_desc, OVRA_LAYOUT_ARRAY, s.w, 2, outer_dims);
  if (s.quant) {
    ovraSetTensorDescriptorPositionAndScale(raw_inner_desc, s.q.weights_pos, s.q.weights_scale);
    // W2's position is one below W1's; reference() builds w2_step from weights_pos - 1 to match.
    ovraSetTensorDescriptorPositionAndScale(raw_outer_desc, s.q.weights_pos - 1, s.q.weights_scale);
  }
  EXPECT_EQ(ovraCreateTensorDescriptor(&inner_desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraCreateTensorDescriptor(&outer_desc), OVRA_STATUS_SUCCESS);
  // The two output descriptors describe the reformatted filters, and their element counts size the
  // device buffers below.
  EXPECT_EQ(ovraGetTransformerFFNFilterDescriptor(s.device_type, raw_inner_desc, s.inner_layout, raw_outer_desc,
                                                  s.inner_layout, inner_desc, outer_desc),
            OVRA_STATUS_SUCCESS);
  inner_elements = static_cast<int64_t>(ovraGetTensorElementNum(inner_desc));
  outer_elements = static_cast<int64_t>(ovraGetTensorElementNum(outer_desc));
  // With alloc_weights off, each buffer holds one element, enough for calls that are refused
  // before any launch.
  t_inner = std::make_unique<DeviceTensor>(s.w, std::vector<int64_t>{s.alloc_weights ? inner_elements : 1});
  t_outer = std::make_unique<DeviceTensor>(s.w, std::vector<int64_t>{s.alloc_weights ? outer_elements : 1});
  if (s.data && s.alloc_weights) {
    // Layout 1 holds W1 as [f, h] and W2 as [h, f]; layout 0 their transposes.
    const std::vector<double> src1 = s.inner_layout == 1 ? v_w1 : transposed(v_w1, f, h);
    const std::vector<double> src2 = s.inner_layout == 1 ? v_w2 : transposed(v_w2, h, f);
    // Reformatting happens on the host, from packed bytes in the weight type into buffers sized
    // from the reformatted descriptors.
    const std::vector<unsigned char> in1 = packed(s.w, src1), in2 = packed(s.w, src2);
    const size_t size = ovra_test::sizeOf(s.w);
    std::vector<unsigned char> out1(static_cast<size_t>(inner_elements) * size),
        out2(static_cast<size_t>(outer_elements) * size);
    EXPECT_EQ(ovraReformatTransformerFFNFilter(s.device_type, raw_inner_desc, s.inner_layout, in1.data(),
                                               raw_outer_desc, s.inner_layout, in2.data(), out1.data(), out2.data()),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(vuskMemcpy(t_inner->ptr, out1.data(), out1.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
    EXPECT_EQ(vuskMemcpy(t_outer->ptr, out2.data(), out2.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  }
  inner = t_inner->ptr;
  outer = t_outer->ptr;
  // Private copies let the destructor free these even after a test replaces desc, inner_desc or
  // outer_desc.
  own_desc_ = desc;
  own_inner_ = inner_desc;
  own_outer_ = outer_desc;
}

FfnCall::~FfnCall() {
  ovraDestroyTransformerFFNDescriptor(own_desc_);
  ovraDestroyTensorDescriptor(own_inner_);
  ovraDestroyTensorDescriptor(own_outer_);
  // The device tensors themselves are freed by their unique_ptr members.
  ovraDestroyTensorDescriptor(raw_inner_desc);
  ovraDestroyTensorDescriptor(raw_outer_desc);
}

ovraStatus_t FfnCall::run(ovraHandle_t handle) const {
  // workspace stays null and workspace_size 0 unless a test sets them before the call.
  return ovraTransformerFFN(handle, desc, input_desc, input, inner_desc, inner, inner_bias_desc, inner_bias,
                            outer_desc, outer, outer_bias_desc, outer_bias, ln_scale_desc, ln_scale, ln_bias_desc,
                            ln_bias, workspace, workspace_size, output_desc, output_ptr);
}

size_t FfnCall::workspaceQuery(ovraHandle_t handle) const {
  size_t size = 0;
  EXPECT_EQ(ovraGetTransformerFFNWorkspaceSize(handle, desc, input_desc, output_desc, inner_desc, outer_desc, &size),
            OVRA_STATUS_SUCCESS);
  return size;
}

namespace {

// Layer norm of n values (biased variance, eps inside the root); RMS norm
// x / sqrt(mean(x^2) + eps) with the same scale and bias.
void layerNorm(double* x, int64_t n, const double* gamma, const double* beta, double eps,
               ovraTransformerNormType_t type = OVRA_TRANSFORMER_LAYERNORM) {
  // RMS norm skips the mean and scales each value by the root mean square.
  if (type == OVRA_TRANSFORMER_RMSNORM) {
    double squares = 0.0;
    for (int64_t j = 0; j < n; ++j) squares += x[j] * x[j];
    const double inv = 1.0 / std::sqrt(squares / static_cast<double>(n) + eps);
    for (int64_t j = 0; j < n; ++j) x[j] = x[j] * inv * gamma[j] + beta[j];
    return;
  }
  double mean = 0.0;
  for (int64_t j = 0; j < n; ++j) mean += x[j];
  mean /= static_cast<double>(n);
  double var = 0.0;
  for (int64_t j = 0; j < n; ++j) var += (x[j] - mean) * (x[j] - mean);
  // Dividing by n rather than n - 1 gives the biased variance.
  var /= static_cast<double>(n);
  const double inv = 1.0 / std::sqrt(var + eps);
  for (int64_t j = 0; j < n; ++j) x[j] = (x[j] - mean) * inv * gamma[j] + beta[j];
}

double activation(ovraActivationMode_t mode, bool hp, double coef, double v) {
  switch (mode) {
    case OVRA_ACTIVATION_GELU:
      // The hp path uses the exact erf-based GELU; otherwise it uses the tanh approximation with
      // 0.044715.
      if (hp) return 0.5 * v * std::erfc(-v / std::sqrt(2.0));
      return 0.5 * v * (1.0 + std::tanh(std::sqrt(2.0 / M_PI) * (v + 0.044715 * v * v * v)));
    case OVRA_ACTIVATION_RELU:
      return v > 0.0 ? v : 0.0;
    case OVRA_ACTIVATION_SILU:
      return v / (1.0 + std::exp(-v));
    case OVRA_ACTIVATION_SWISH:
      // SWISH scales the exponent by coef, while SILU always uses 1.
      return v / (1.0 + std::exp(-coef * v));
    case OVRA_ACTIVATION_LEAKYRELU:
      return v >= 0.0 ? v : coef * v;
    case OVRA_ACTIVATION_SIGMOID:
      return 1.0 / (1.0 + std::exp(-v));
    case OVRA_ACTIVATION_TANH:
      return std::tanh(v);
    // Any other mode passes the value through unchanged.
    default:
      return v;
  }
}

// Value of one step of a fixed-point record.
double step(int position, float scale, bool use_scale) {
  // position -6 with scale 1 gives 2^-6 = 0.015625; with use_scale false the scale is ignored.
  return std::ldexp(1.0, position) / (use_scale ? static_cast<double>(scale) : 1.0);
}

// v on the grid of step (round half to even, saturated).
double grid(double v, double st, double qmax) {
  // std::nearbyint follows the current rounding mode, round-half-to-even by default; q is clamped
  // to [-qmax-1, qmax], so step 0.25 with qmax 127 turns v = 40 into 127 * 0.25 = 31.75.
  const double q = std::nearbyint(v / st);
  return std::min(qmax, std::max(-qmax - 1.0, q)) * st;
}

}  // namespace

std::vector<double> reference(const FfnCall& c) {
  const FfnSpec& s = c.setup;
  const int64_t m = c.rows(), h = s.hidden, f = s.filter;
  const bool integer = s.w == I8 || s.w == I16;
  const double qmax = s.w == I16 ? 32767.0 : 127.0;
  // Only the QAT setter writes layernorm_eps, so any other call keeps the descriptor default 1e-7.
  const double eps = s.quant && s.q.qat ? s.q.eps : 1e-7;
  // Structures 2, 4 and 5 normalise before FC1; 3 and 7 normalise after the residual.
  const bool pre = s.structure == 2 || s.structure == 4 || s.structure == 5;
  const bool post = s.structure == 3 || s.structure == 7;
  // Float weights use a step of 1, so only integer weights are scaled after the dot product.
  const double w1_step = integer ? step(s.q.weights_pos, s.q.weights_scale, s.q.use_scale) : 1.0;
  const double w2_step = integer ? step(s.q.weights_pos - 1, s.q.weights_scale, s.q.use_scale) : 1.0;
  const double in_step = step(s.q.input_pos, s.q.input_scale, s.q.use_scale);
  const double inter_step = step(s.q.inter_pos, s.q.inter_scale, s.q.use_scale);
  std::vector<double> out(static_cast<size_t>(m * h));
  std::vector<double> z(static_cast<size_t>(h)), a(static_cast<size_t>(f)), y(static_cast<size_t>(h));
  // Online grids are measured over the whole launch: two passes.
  std::vector<double> all_z(static_cast<size_t>(m * h)), all_a(static_cast<size_t>(m * f));
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t j = 0; j < h; ++j) z[j] = c.v_input[r * h + j];
    if (pre) {
      layerNorm(z.data(), h, c.v_gamma.data(), c.v_beta.data(), eps, s.norm);
      // The normalised input is rounded to the input type before it feeds FC1.
      for (double& v : z) v = ovra_test::roundTo(s.in, v);
    }
    std::copy(z.begin(), z.end(), all_z.begin() + r * h);
  }
  double z_step = in_step;
  // Online quantisation takes one step for the whole launch: a largest |z| of 2.54 with qmax 127
  // gives 0.02, and an all-zero input falls back to 1.
  if (integer && s.q.online) {
    double mx = 0.0;
    for (double v : all_z) mx = std::max(mx, std::fabs(v));
    z_step = mx > 0.0 ? mx / qmax : 1.0;
  }
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t k = 0; k < f; ++k) {
      double acc = 0.0;
      for (int64_t j = 0; j < h; ++j) {
        const double zq = integer ? grid(all_z[r * h + j], z_step, qmax) : all_z[r * h + j];
        acc += zq * c.v_w1[k * h + j];
      }
      // The sum runs over the raw integer weights and is scaled by the weight step once per
      // output.
      acc *= w1_step;
      if (s.quant && s.q.qat && s.q.fc1_after) {
        // The after-GEMM grid always saturates at 127, whatever the weight type.
        acc = grid(acc, step(s.q.fc1_after_pos, s.q.fc1_after_scale, s.q.use_scale), 127.0);
      }
      // The hp activation applies unless the call is quantised without QAT.
      all_a[r * f + k] = activation(s.act, s.hp && !(s.quant && !s.q.qat), s.coef, acc + c.v_b1[k]);
    }
    // The inner norm reads gamma and beta from offset h and always uses layer norm, not s.norm.
    if (s.inner_ln) layerNorm(&all_a[r * f], f, c.v_gamma.data() + h, c.v_beta.data() + h, eps);
    for (int64_t k = 0; k < f; ++k) all_a[r * f + k] = ovra_test::roundTo(s.in, all_a[r * f + k]);
  }
  double a_step = inter_step;
  if (integer && s.q.online) {
    double mx = 0.0;
    for (double v : all_a) mx = std::max(mx, std::fabs(v));
    a_step = mx > 0.0 ? mx / qmax : 1.0;
  }
  for (int64_t r = 0; r < m; ++r) {
    for (int64_t j = 0; j < h; ++j) {
      double acc = 0.0;
      for (int64_t k = 0; k < f; ++k) {
        const double aq = integer ? grid(all_a[r * f + k], a_step, qmax) : all_a[r * f + k];
        acc += aq * c.v_w2[j * f + k];
      }
      acc *= w2_step;
      if (s.quant && s.q.qat && s.q.fc2_after) {
        acc = grid(acc, step(s.q.fc2_after_pos, s.q.fc2_after_scale, s.q.use_scale), 127.0);
      }
      // post_scale multiplies the FC2 sum before the outer bias is added.
      double v = acc * s.post_scale + c.v_b2[j];
      // Structure 5 adds the normalised input as the residual; every other structure adds the raw
      // input.
      double res = s.structure == 5 ? all_z[r * h + j] : c.v_input[r * h + j];
      if (s.quant && s.q.qat && s.q.residual_input_quant) res = grid(res, in_step, qmax);
      // Only structures 1, 4, 5 and 7 add the residual.
      if (s.structure == 1 || s.structure == 4 || s.structure == 5 || s.structure == 7) v += res;
      y[j] = ovra_test::roundTo(s.in, v);
    }
    // The post norm works on values already rounded to the input type and is rounded again after.
    if (post) layerNorm(y.data(), h, c.v_gamma.data(), c.v_beta.data(), eps, s.norm);
    for (int64_t j = 0; j < h; ++j) out[r * h + j] = ovra_test::roundTo(s.in, y[j]);
  }
  return out;
}

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  // Both ovra_test::diff1 and diff2 must be within the same tol.
  EXPECT_LE(ovra_test::diff1(got, want), tol) << what;
  EXPECT_LE(ovra_test::diff2(got, want), tol) << what;
}

std::string shortName(const emu::LaunchRecord& r) {
  // _Z<len><name>...
  size_t i = 2, len = 0;
  while (i < r.kernel.size() && std::isdigit(static_cast<unsigned char>(r.kernel[i]))) len = len * 10 + (r.kernel[i++] - '0');
  // For "_Z3abcv" the digits give len 3 and the result is "abc"; a non-digit at index 2 leaves len
  // 0 and an empty name.
  return r.kernel.substr(i, len);
}

}  // namespace ffn_test
