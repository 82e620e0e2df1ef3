/*
 * Builds test calls of ovraBertPost and ovraBertBaseCasedPost from a plain struct of sizes, types
 * and seeds. An args class allocates the device tensors, fills them from seeds derived from the
 * call's seed, and keeps both the host values and the descriptor and pointer arguments in separate
 * fields. Tests may overwrite those fields before run to pass bad arguments, while the tensors
 * keep and free their own memory. The reference functions read only the host values and the call
 * settings, and round to the call's dtype the way the kernel output is stored.
 */
#ifndef TESTS_KERNELS_BERT_POST_BERT_POST_CALL_H_
#define TESTS_KERNELS_BERT_POST_BERT_POST_CALL_H_
// Calls of ovraBertPost and ovraBertBaseCasedPost built from plain
// descriptions, with their device tensors, the arguments as passed (tests
// mutate them), and the double-precision references written from
// docs/kernels.md.
#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernels/bert_post/bert_post_kernels.h"
#include "kernels/bert_pre/bert_test_util.h"

namespace bert_post_test {

using bert_test::IntTensor;
using bert_test::roundTo;
using bert_test::Tensor;

// ---- ovraBertPost ------------------------------------------------------------

struct PostCall {
  ovraDataType_t input_dtype = OVRA_DTYPE_FLOAT, weight_dtype = OVRA_DTYPE_HALF;
  int batch = 2, seq_len = 3, hidden = 512, inner = 512, outer = 4;
  bool softmax = false;
  // Fixed-point parameters of the two weights (INT8 / INT16 only).
  int position[2] = {-10, -9};
  float scale[2] = {1.5f, 0.75f};
  // Base seed: inputs and biases use seed, seed+1 and seed+2, and the two weights use seed+100 and
  // seed+101.
  uint32_t seed = 3;
};

// One weight tensor of any of the three weight types, and the real values
// its elements stand for.
class Weight {
 public:
  // Half weights are drawn uniformly in [-0.05, 0.05]. Fixed-point weights are raw integers, with
  // values raw·2^position/scale. With the defaults for weight 0, factor = 2^-10/1.5 ≈ 0.000651 and
  // limit = int(0.06/factor) = int(92.16) = 92, so raw lies in [-92, 92] and values within about
  // ±0.06. Weight 1 gives limit 23.
  Weight(const PostCall& c, int which, std::vector<int> dims) {
    const uint32_t seed = c.seed + 100 + which;
    if (c.weight_dtype == OVRA_DTYPE_HALF) {
      half_ = std::make_unique<Tensor>(OVRA_DTYPE_HALF, dims);
      values = half_->fillUniform(seed, -0.05, 0.05);
      desc = half_->desc;
      ptr = half_->ptr;
      return;
    }
    size_t n = 1;
    for (int d : dims) n *= static_cast<size_t>(d);
    const double factor = std::ldexp(1.0, c.position[which]) / c.scale[which];
    const int limit = static_cast<int>(0.06 / factor);
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> q(-limit, limit);
    std::vector<int> raw(n);
    for (int& v : raw) v = q(gen);
    values.resize(n);
    std::transform(raw.begin(), raw.end(), values.begin(), [&](int v) { return v * factor; });
    // INT8 is stored as int8; any other non-half weight type goes into an int16 tensor under its
    // own dtype.
    if (c.weight_dtype == OVRA_DTYPE_INT8) {
      int8_ = std::make_unique<IntTensor<int8_t>>(OVRA_DTYPE_INT8, dims);
      int8_->upload(std::vector<int8_t>(raw.begin(), raw.end()));
      desc = int8_->desc();
      ptr = int8_->ptr;
    } else {
      int16_ = std::make_unique<IntTensor<int16_t>>(c.weight_dtype, dims);
      int16_->upload(std::vector<int16_t>(raw.begin(), raw.end()));
      desc = int16_->desc();
      ptr = int16_->ptr;
    }
    // The position and scale on the descriptor are the same ones used to compute values, so the
    // kernel and the reference decode the weights alike.
    EXPECT_EQ(ovraSetTensorDescriptorPositionAndScale(desc, c.position[which], c.scale[which]), OVRA_STATUS_SUCCESS);
  }

  // Real values in row-major order of dims, one per element.
  std::vector<double> values;
  // Borrowed from whichever tensor was built, and valid only while this Weight lives.
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;

 private:
  // Exactly one of these three holds a tensor.
  std::unique_ptr<Tensor> half_;
  std::unique_ptr<IntTensor<int8_t>> int8_;
  std::unique_ptr<IntTensor<int16_t>> int16_;
};

class PostArgs {
 public:
  // Shapes: input [batch, seq_len, hidden], weights [inner, hidden] and [outer, inner], output
  // [batch, outer]. The workspace size comes from workspaceBytes(hidden).
  explicit PostArgs(const PostCall& c)
      : input(c.input_dtype, {c.batch, c.seq_len, c.hidden}),
        inner_weight(c, 0, {c.inner, c.hidden}),
        outer_weight(c, 1, {c.outer, c.inner}),
        inner_bias(c.input_dtype, {c.inner}),
        outer_bias(c.input_dtype, {c.outer}),
        output(c.input_dtype, {c.batch, c.outer}) {
    input_values = input.fillUniform(c.seed, -1.0, 1.0);
    inner_bias_values = inner_bias.fillUniform(c.seed + 1, -0.2, 0.2);
    outer_bias_values = outer_bias.fillUniform(c.seed + 2, -0.2, 0.2);
    workspace_size = ovra_extra::bert_post::workspaceBytes(c.hidden);
    EXPECT_EQ(vuskMalloc(&workspace, workspace_size), vuskSuccess);
    // The argument fields start as copies of the tensors' own descriptors and pointers.
    input_desc = input.desc;
    input_ptr = input.ptr;
    inner_weight_desc = inner_weight.desc;
    inner_weight_ptr = inner_weight.ptr;
    outer_weight_desc = outer_weight.desc;
    outer_weight_ptr = outer_weight.ptr;
    inner_bias_desc = inner_bias.desc;
    inner_bias_ptr = inner_bias.ptr;
    outer_bias_desc = outer_bias.desc;
    outer_bias_ptr = outer_bias.ptr;
    output_desc = output.desc;
    output_ptr = output.ptr;
    workspace_ptr = workspace;
  }
  // Frees the allocation itself, not workspace_ptr, so a test that redirects workspace_ptr does
  // not change what gets freed.
  ~PostArgs() { vuskFree(workspace); }
  // Copying would free the same workspace twice.
  PostArgs(const PostArgs&) = delete;
  PostArgs& operator=(const PostArgs&) = delete;

  // Passes whatever the argument fields hold at the time of the call.
  ovraStatus_t run(ovraHandle_t handle, const PostCall& c) const {
    return ovraBertPost(handle, input_desc, input_ptr, inner_weight_desc, inner_weight_ptr, outer_weight_desc,
                        outer_weight_ptr, inner_bias_desc, inner_bias_ptr, outer_bias_desc, outer_bias_ptr, c.softmax,
                        workspace_ptr, workspace_size, output_desc, output_ptr);
  }

  Tensor input;
  Weight inner_weight, outer_weight;
  Tensor inner_bias, outer_bias, output;
  void* workspace = nullptr;
  std::vector<double> input_values, inner_bias_values, outer_bias_values;

  ovraTensorDescriptor_t input_desc, inner_weight_desc, outer_weight_desc, inner_bias_desc, outer_bias_desc,
      output_desc;
  void *input_ptr, *inner_weight_ptr, *outer_weight_ptr, *inner_bias_ptr, *outer_bias_ptr, *output_ptr;
  void* workspace_ptr;
  size_t workspace_size;
};

// BERT's pooler on the first token, the classifier, the optional softmax.
inline std::vector<double> postReference(const PostCall& c, const PostArgs& a) {
  std::vector<double> out(static_cast<size_t>(c.batch) * c.outer), pooled(c.inner), z(c.outer);
  for (int b = 0; b < c.batch; ++b) {
    // Only the first token of each item is read, at offset b·seq_len·hidden.
    const double* v = &a.input_values[static_cast<size_t>(b) * c.seq_len * c.hidden];
    for (int i = 0; i < c.inner; ++i) {
      double s = a.inner_bias_values[i];
      for (int j = 0; j < c.hidden; ++j) s += a.inner_weight.values[static_cast<size_t>(i) * c.hidden + j] * v[j];
      // Pooled value: tanh of inner bias plus inner weight row i dotted with the first token.
      pooled[i] = std::tanh(s);
    }
    for (int o = 0; o < c.outer; ++o) {
      double s = a.outer_bias_values[o];
      for (int i = 0; i < c.inner; ++i) s += a.outer_weight.values[static_cast<size_t>(o) * c.inner + i] * pooled[i];
      z[o] = s;
    }
    if (c.softmax) {
      // Subtracting the maximum keeps exp from overflowing and leaves the softmax unchanged.
      const double top = *std::max_element(z.begin(), z.end());
      double sum = 0;
      for (double& x : z) sum += (x = std::exp(x - top));
      for (double& x : z) x /= sum;
    }
    // Output is rounded to the input dtype, which is also the output tensor's dtype.
    for (int o = 0; o < c.outer; ++o) out[static_cast<size_t>(b) * c.outer + o] = roundTo(c.input_dtype, z[o]);
  }
  return out;
}

// ---- ovraBertBaseCasedPost ---------------------------------------------------------

struct BaseCall {
  // dtype applies to every tensor except the weight, which is always half.
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 2, seq_len = 3, hidden = 512, outer = 768;
  bool bias = true;
  ovraTransformerLayernormMode_t mode = OVRA_TRANSFORMER_PRE_LAYERNORM;
  uint32_t seed = 5;
};

class BaseArgs {
 public:
  // normalised has the input's shape and receives the per-token layer norm; output is [batch,
  // outer].
  explicit BaseArgs(const BaseCall& c)
      : input(c.dtype, {c.batch, c.seq_len, c.hidden}),
        weight(OVRA_DTYPE_HALF, {c.outer, c.hidden}),
        bias(c.dtype, {c.outer}),
        scale(c.dtype, {c.hidden}),
        shift(c.dtype, {c.hidden}),
        output(c.dtype, {c.batch, c.outer}),
        normalised(c.dtype, {c.batch, c.seq_len, c.hidden}) {
    input_values = input.fillUniform(c.seed, -2.0, 2.0);
    weight_values = weight.fillUniform(c.seed + 1, -0.05, 0.05);
    bias_values = bias.fillUniform(c.seed + 2, -0.5, 0.5);
    scale_values = scale.fillUniform(c.seed + 3, 0.5, 1.5);
    shift_values = shift.fillUniform(c.seed + 4, -0.5, 0.5);
    input_desc = input.desc, input_ptr = input.ptr;
    weight_desc = weight.desc, weight_ptr = weight.ptr;
    // With bias off, both the descriptor and the pointer passed are null.
    bias_desc = c.bias ? bias.desc : nullptr, bias_ptr = c.bias ? bias.ptr : nullptr;
    scale_desc = scale.desc, scale_ptr = scale.ptr;
    shift_desc = shift.desc, shift_ptr = shift.ptr;
    output_desc = output.desc, output_ptr = output.ptr;
    normalised_desc = normalised.desc, normalised_ptr = normalised.ptr;
  }

  // Passes the argument fields and the call's layer-norm mode.
  ovraStatus_t run(ovraHandle_t handle, const BaseCall& c) const {
    return ovraBertBaseCasedPost(handle, input_desc, input_ptr, weight_desc, weight_ptr, bias_desc, bias_ptr, c.mode,
                                 scale_desc, scale_ptr, shift_desc, shift_ptr, output_desc, output_ptr, normalised_desc,
                                 normalised_ptr);
  }

  Tensor input, weight, bias, scale, shift, output, normalised;
  std::vector<double> input_values, weight_values, bias_values, scale_values, shift_values;

  ovraTensorDescriptor_t input_desc, weight_desc, bias_desc, scale_desc, shift_desc, output_desc, normalised_desc;
  void *input_ptr, *weight_ptr, *bias_ptr, *scale_ptr, *shift_ptr, *output_ptr, *normalised_ptr;
};

// Layer norm of every token (eps 1e-12), and the projection of each item's
// first normalised token (before rounding).
inline void baseReference(const BaseCall& c, const BaseArgs& a, std::vector<double>* normalised,
                          std::vector<double>* output) {
  const int h = c.hidden;
  normalised->assign(static_cast<size_t>(c.batch) * c.seq_len * h, 0.0);
  output->assign(static_cast<size_t>(c.batch) * c.outer, 0.0);
  std::vector<double> y(h);
  for (int b = 0; b < c.batch; ++b) {
    for (int s = 0; s < c.seq_len; ++s) {
      const size_t base = (static_cast<size_t>(b) * c.seq_len + s) * h;
      double mean = 0, var = 0;
      for (int j = 0; j < h; ++j) mean += a.input_values[base + j];
      mean /= h;
      for (int j = 0; j < h; ++j) var += (a.input_values[base + j] - mean) * (a.input_values[base + j] - mean);
      // Uses the population variance (sum over h), plus eps 1e-12 under the square root.
      const double rstd = 1.0 / std::sqrt(var / h + 1e-12);
      for (int j = 0; j < h; ++j) {
        // The unrounded y is kept for the projection, while the stored normalised value is
        // rounded.
        y[j] = (a.input_values[base + j] - mean) * rstd * a.scale_values[j] + a.shift_values[j];
        (*normalised)[base + j] = roundTo(c.dtype, y[j]);
      }
      // Only token 0 of each item is projected, so the other tokens contribute only to normalised.
      if (s != 0) continue;
      for (int o = 0; o < c.outer; ++o) {
        double sum = c.bias ? a.bias_values[o] : 0.0;
        // Weight rows are [outer, hidden]. The sum starts at zero when bias is off.
        for (int j = 0; j < h; ++j) sum += a.weight_values[static_cast<size_t>(o) * h + j] * y[j];
        (*output)[static_cast<size_t>(b) * c.outer + o] = roundTo(c.dtype, sum);
      }
    }
  }
}

}  // namespace bert_post_test

#endif  // TESTS_KERNELS_BERT_POST_BERT_POST_CALL_H_
