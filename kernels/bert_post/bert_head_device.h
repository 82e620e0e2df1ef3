#ifndef OVRA_EXTRA_KERNELS_BERT_POST_BERT_HEAD_DEVICE_H_
#define OVRA_EXTRA_KERNELS_BERT_POST_BERT_HEAD_DEVICE_H_
// Device side pieces of the BERT head kernels (docs/kernels.md): weight
// matrices read as real values (HALF as stored, INT8/INT16 fixed point as
// q * 2^position / scale) and their dot products with a float vector,
// accumulated in double. Platform headers only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "kernels/bert_post/bert_post_kernels.h"
#include "core/device/number_formats.h"

namespace bert_head {

enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2, kNoMemory = 3 };

inline double weightValue(const half* w, int64_t i) { return ovra_extra::device::loadAs(w, i); }
inline double weightValue(const int8_t* w, int64_t i) { return w[i]; }
inline double weightValue(const int16_t* w, int64_t i) { return w[i]; }

// Row-major [rows, cols] weights of element type W; every element stands for
// its stored value times factor.
template <typename W>
struct Weights {
  const W* data;
  int64_t cols;
  double factor;

  // sum_j w[r][j] * v[j], in double (four partial sums, for speed).
  double dot(int64_t r, const float* v) const {
    const W* row = data + r * cols;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int64_t j = 0;
    for (; j + 4 <= cols; j += 4) {
      s0 += weightValue(row, j) * static_cast<double>(v[j]);
      s1 += weightValue(row, j + 1) * static_cast<double>(v[j + 1]);
      s2 += weightValue(row, j + 2) * static_cast<double>(v[j + 2]);
      s3 += weightValue(row, j + 3) * static_cast<double>(v[j + 3]);
    }
    for (; j < cols; ++j) s0 += weightValue(row, j) * static_cast<double>(v[j]);
    return ((s0 + s1) + (s2 + s3)) * factor;
  }
};

// The factor of a fixed-point tensor, 2^position / scale; 0 when the scale
// is 0 or not finite (the kernel then refuses the launch).
inline double fixedPointFactor(int position, float scale) {
  if (!(scale != 0.f) || !std::isfinite(scale)) return 0.0;
  const double factor = std::ldexp(1.0, position) / static_cast<double>(scale);
  return std::isfinite(factor) ? factor : 0.0;
}

// The pooler-and-classifier head of both QDXBertPostProcess kernels for input
// type T and weight type W, given the weights' factors.
template <typename T, typename W>
int pooledHead(void* output, void* input, void* inner_weight, void* inner_bias, void* outer_weight, void* outer_bias,
               void* workspace, double inner_factor, double outer_factor, int batch_size, int seq_len, int hidden_size,
               int inner_size, int outer_size, bool is_softmax) {
  using ovra_extra::device::deviceRange;
  using ovra_extra::device::loadAs;
  if (batch_size < 0 || outer_size < 0 || seq_len <= 0 || hidden_size <= 0 || inner_size <= 0) return kBadArgument;
  if (inner_factor == 0.0 || outer_factor == 0.0) return kBadArgument;
  if (batch_size == 0 || outer_size == 0) return kOk;
  const int64_t batch = batch_size, seq = seq_len, hidden = hidden_size, inner = inner_size, outer = outer_size;
  if (!deviceRange(input, static_cast<size_t>(batch * seq * hidden) * sizeof(T)) ||
      !deviceRange(inner_weight, static_cast<size_t>(inner * hidden) * sizeof(W)) ||
      !deviceRange(inner_bias, static_cast<size_t>(inner) * sizeof(T)) ||
      !deviceRange(outer_weight, static_cast<size_t>(outer * inner) * sizeof(W)) ||
      !deviceRange(outer_bias, static_cast<size_t>(outer) * sizeof(T)) ||
      !deviceRange(output, static_cast<size_t>(batch * outer) * sizeof(T)) ||
      !deviceRange(workspace, ovra_extra::bert_post::workspaceBytes(hidden_size)))
    return kBadBuffer;
  const Weights<W> w1{static_cast<const W*>(inner_weight), hidden, inner_factor};
  const Weights<W> w2{static_cast<const W*>(outer_weight), inner, outer_factor};
  const T* in = static_cast<const T*>(input);
  const T* inner_b = static_cast<const T*>(inner_bias);
  const T* outer_b = static_cast<const T*>(outer_bias);
  T* out = static_cast<T*>(output);
  // Items in blocks on host threads; the block that starts at item 0 stages
  // its pooled tokens in the workspace, the others in buffers of their own.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 22) / (inner * hidden));
  try {
    ovra_extra::device::parallelFor(batch, grain, [&](int64_t first, int64_t last) {
      std::vector<float> own(first == 0 ? 0 : static_cast<size_t>(hidden));
      float* v = first == 0 ? static_cast<float*>(workspace) : own.data();
      std::vector<float> pooled(static_cast<size_t>(inner));
      std::vector<double> z(static_cast<size_t>(outer));
      for (int64_t b = first; b < last; ++b) {
        const T* token = in + b * seq * hidden;
        for (int64_t j = 0; j < hidden; ++j) v[j] = loadAs(token, j);
        for (int64_t i = 0; i < inner; ++i)
          pooled[i] = static_cast<float>(std::tanh(w1.dot(i, v) + loadAs(inner_b, i)));
        for (int64_t o = 0; o < outer; ++o) z[o] = static_cast<float>(w2.dot(o, pooled.data()) + loadAs(outer_b, o));
        if (is_softmax) {
          double top = z[0], sum = 0.0;
          for (double x : z) top = std::max(top, x);
          for (double& x : z) sum += (x = std::exp(x - top));
          for (double& x : z) x /= sum;
        }
        for (int64_t o = 0; o < outer; ++o) ovra_extra::device::storeFrom(out, b * outer + o, static_cast<float>(z[o]));
      }
    });
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

}  // namespace bert_head

#endif  // OVRA_EXTRA_KERNELS_BERT_POST_BERT_HEAD_DEVICE_H_
