// Device code of the row-normalisation kernels QDXaddBiasResidualLayerNorm
// and QDXaddBiasResidualLayerNormV2 (both families share one body), their
// host launch stubs, and the device image that registers all nine instances.
// What they compute, and how they round: docs/kernels.md.
//
// The row loops below are plain loops meant to vectorise. The library's
// default optimisation level does not vectorise loops of unknown length, and
// the branch-free selects of the half conversions only become vector selects
// when floating-point operations are not treated as trapping (results are
// unchanged; the kernels never read the exception flags).
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "kernels/fuse_layernorm/fuse_layernorm_kernel.h"

namespace {

using ovra_extra::device::ComputeType;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

enum KernelFailure { kOk = 0, kBadNormType = 1, kBadBuffer = 2, kNoMemory = 3 };

// The row loop is built twice, for the baseline instruction set and for
// 256-bit vectors (chosen once at load); its helpers are inlined into both.
#define ROW_HELPER inline __attribute__((always_inline))

// Largest magnitude of v[0, n); NaN if any is NaN. Compared as bit patterns
// (sign cleared), which order like the magnitudes and vectorise.
ROW_HELPER float maxMagnitude(const float* v, int64_t n) {
  int32_t m = 0;
  for (int64_t i = 0; i < n; ++i) {
    int32_t b;
    std::memcpy(&b, &v[i], sizeof b);
    b &= 0x7fffffff;
    m = b > m ? b : m;
  }
  float f;
  std::memcpy(&f, &m, sizeof f);
  return f;
}

// Power of two s with bound * s in [0.5, 1); 1 when bound is 0, infinite or NaN.
ROW_HELPER float pow2ScaleFor(float bound) {
  if (!(bound > 0.f) || !std::isfinite(bound)) return 1.f;
  int e = 0;
  std::frexp(bound, &e);
  return std::ldexp(1.f, -e);
}

// Pairwise sum of v[0, n), every addition rounded to the compute type; v is
// overwritten.
template <typename A>
ROW_HELPER float pairwiseSum(float* v, int64_t n) {
  while (n > 1) {
    const int64_t half_n = n / 2, rest = n - half_n;
    for (int64_t i = 0; i < half_n; ++i) v[i] = A::round(v[i] + v[i + rest]);
    n = rest;
  }
  return n == 1 ? v[0] : 0.f;
}

// The same sum of the terms t(0) .. t(n - 1) (n >= 1), with the terms
// evaluated in its first halving pass: one pass over the row fewer than
// storing them first.
template <typename A, typename Term>
ROW_HELPER float pairwiseSumOf(int64_t n, float* v, Term term) {
  if (n == 1) return term(0);
  const int64_t half_n = n / 2, rest = n - half_n;
  for (int64_t i = 0; i < half_n; ++i) v[i] = A::round(term(i) + term(i + rest));
  if (rest > half_n) v[half_n] = term(half_n);
  return pairwiseSum<A>(v, rest);
}

template <typename T, typename Tc>
class RowNorm {
  static_assert(std::is_same<Tc, float>::value || std::is_same<T, Tc>::value,
                "every storage type converts exactly into its compute type");
  using A = ComputeType<Tc>;

 public:
  RowNorm(T* out, T* pre, const T* in, const T* gamma, const T* beta, const T* residual, const T* bias, int64_t ci,
          float eps, float scale, ovraTransformerNormType_t type)
      : out_(out),
        pre_(pre),
        in_(in),
        gamma_(gamma),
        beta_(beta),
        residual_(residual),
        bias_(bias),
        ci_(ci),
        eps_(eps),
        scale_(scale),
        type_(type) {}

  // Rows [begin, end); x and w hold ci values each.
  void rows(int64_t begin, int64_t end, float* x, float* w) const {
    OVRA_CPU_CALL(rowsFor, (begin, end, x, w));
  }

 private:
  ROW_HELPER void rowsBody(int64_t begin, int64_t end, float* x, float* w) const {
    for (int64_t r = begin; r < end; ++r) row(r * ci_, x, w);
  }
  OVRA_BUILT_FOR_EACH_CPU(void, rowsFor, (int64_t begin, int64_t end, float* x, float* w) const, rowsBody,
                          (begin, end, x, w))

  // The power-of-two prescale of a sum's terms (only half needs one, see
  // docs/kernels.md): bound is the largest term before scaling.
  ROW_HELPER static float prescale(float bound) {
    if constexpr (A::kNarrowRange) {
      return pow2ScaleFor(bound);
    } else {
      (void)bound;
      return 1.f;
    }
  }

  // sum(v[j] * s)^2 of the row, with s the prescale: returns the sum and s.
  ROW_HELPER float sumOfSquares(const float* v, float* w, float floor_value, float* s_out) const {
    const float s = prescale(A::kNarrowRange ? std::max(maxMagnitude(v, ci_), floor_value) : 0.f);
    for (int64_t j = 0; j < ci_; ++j) {
      const float t = A::round(v[j] * s);
      w[j] = A::round(t * t);
    }
    *s_out = s;
    return pairwiseSum<A>(w, ci_);
  }

  ROW_HELPER void row(int64_t base, float* x, float* w) const {
    const int64_t n = ci_;
    switch ((bias_ ? 1 : 0) | (residual_ ? 2 : 0) | (pre_ ? 4 : 0)) {
      case 0: start<false, false, false>(base, x); break;
      case 1: start<true, false, false>(base, x); break;
      case 2: start<false, true, false>(base, x); break;
      case 3: start<true, true, false>(base, x); break;
      case 4: start<false, false, true>(base, x); break;
      case 5: start<true, false, true>(base, x); break;
      case 6: start<false, true, true>(base, x); break;
      default: start<true, true, true>(base, x); break;
    }

    float s = 1.f;  // prescale of the values the final step multiplies
    float factor;   // y[j] = round(round(x[j] * s) * factor)
    const float count = static_cast<float>(n);
    if (type_ == OVRA_TRANSFORMER_SCALENORM) {
      const float ss = sumOfSquares(x, w, eps_, &s);
      const float length = A::round(std::sqrt(ss));  // |x| * s
      factor = A::round(scale_ / std::max(length, A::round(A::round(eps_) * s)));
    } else {
      bool squared = false;  // squares holds the sum of squares (s = 1)
      float squares = 0.f;
      if (type_ == OVRA_TRANSFORMER_LAYERNORM) {
        const float sm = prescale(A::kNarrowRange ? maxMagnitude(x, n) : 0.f);
        const float mean =
            A::round(A::round(pairwiseSumOf<A>(n, w, [&](int64_t j) { return A::round(x[j] * sm); }) / count) / sm);
        if constexpr (A::kNarrowRange) {
          for (int64_t j = 0; j < n; ++j) x[j] = A::round(x[j] - mean);
        } else {
          // No prescale: the deviations, their squares and the first step of
          // the squares' sum in one pass.
          squares = pairwiseSumOf<A>(n, w, [&](int64_t j) {
            x[j] = A::round(x[j] - mean);
            return A::round(x[j] * x[j]);
          });
          squared = true;
        }
      }
      // Squares scaled by s^2: the mean square and eps carry the same factor.
      const float ss = squared ? squares : sumOfSquares(x, w, std::sqrt(eps_), &s);
      const float eps_scaled = A::round(A::round(A::round(eps_) * s) * s);
      factor = A::round(1.f / A::round(std::sqrt(A::round(A::round(ss / count) + eps_scaled))));
    }

    const bool affine = type_ != OVRA_TRANSFORMER_SCALENORM;
    const T* gamma = affine ? gamma_ : nullptr;
    const T* beta = affine ? beta_ : nullptr;
    T* out = out_ + base;
    if (gamma && beta)
      finish<true, true>(x, s, factor, gamma, beta, out);
    else if (gamma)
      finish<true, false>(x, s, factor, gamma, beta, out);
    else if (beta)
      finish<false, true>(x, s, factor, gamma, beta, out);
    else
      finish<false, false>(x, s, factor, gamma, beta, out);
  }

  // The first steps of a row in one pass: x = input (+ bias) (+ residual),
  // each addition rounded to A; stored before the norm when asked.
  template <bool kBias, bool kResidual, bool kPre>
  ROW_HELPER void start(int64_t base, float* x) const {
    const T* in = in_ + base;
    const T* res = residual_ + (kResidual ? base : 0);
    T* pre = pre_ + (kPre ? base : 0);
    for (int64_t j = 0; j < ci_; ++j) {
      float v = loadAs(in, j);
      if (kBias) v = A::round(v + loadAs(bias_, j));
      if (kResidual) v = A::round(v + loadAs(res, j));
      if (kPre) storeFrom(pre, j, v);
      x[j] = v;
    }
  }

  // The last steps of a row in one pass: y = round(round(x * s) * factor),
  // times gamma, plus beta (each rounded to A), stored.
  template <bool kGamma, bool kBeta>
  ROW_HELPER void finish(const float* x, float s, float factor, const T* gamma, const T* beta, T* out) const {
    for (int64_t j = 0; j < ci_; ++j) {
      float y = A::round(A::round(x[j] * s) * factor);
      if (kGamma) y = A::round(y * loadAs(gamma, j));
      if (kBeta) y = A::round(y + loadAs(beta, j));
      storeFrom(out, j, y);
    }
  }

  T* out_;
  T* pre_;
  const T* in_;
  const T* gamma_;
  const T* beta_;
  const T* residual_;
  const T* bias_;
  int64_t ci_;
  float eps_;
  float scale_;
  ovraTransformerNormType_t type_;
};

// A buffer of `elements` values of T that the kernel will use, or null when
// unused; *ok turns false when it does not lie inside one live device block.
template <typename P>
P* usedBuffer(P* p, bool used, int64_t elements, bool* ok) {
  if (!used) return nullptr;
  using T = std::remove_const_t<P>;
  if (!ovra_extra::device::deviceRange(p, static_cast<size_t>(elements) * sizeof(T))) *ok = false;
  return p;
}

template <typename T, typename Tc>
int rowNormDevice OVRA_ROW_NORM_PARAMS {
  (void)workspace_size;
  (void)workspace;
  if (norm_type != OVRA_TRANSFORMER_LAYERNORM && norm_type != OVRA_TRANSFORMER_RMSNORM &&
      norm_type != OVRA_TRANSFORMER_SCALENORM)
    return kBadNormType;
  if (batch <= 0 || ci <= 0) return kOk;
  const int64_t rows = batch, cols = ci, elements = rows * cols;
  const bool affine = norm_type != OVRA_TRANSFORMER_SCALENORM;
  bool ok = true;
  const RowNorm<T, Tc> norm(usedBuffer(static_cast<T*>(output), true, elements, &ok),
                            usedBuffer(static_cast<T*>(output_before_norm), store_output_before_norm, elements, &ok),
                            usedBuffer(static_cast<const T*>(input), true, elements, &ok),
                            usedBuffer(static_cast<const T*>(norm_scale), affine && has_norm_scale, cols, &ok),
                            usedBuffer(static_cast<const T*>(norm_bias), affine && has_norm_bias, cols, &ok),
                            usedBuffer(static_cast<const T*>(residual), has_residual, elements, &ok),
                            usedBuffer(static_cast<const T*>(bias), has_bias, cols, &ok), cols, eps, scale, norm_type);
  if (!ok) return kBadBuffer;

  // Rows are independent: blocks of rows go to host threads once a block
  // holds enough work to pay for a thread.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / cols);
  // The row buffers are the only allocation; a failure on a worker thread
  // must not escape it.
  std::atomic<bool> no_memory{false};
  ovra_extra::device::parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
    try {
      std::vector<float> x(static_cast<size_t>(cols)), w(static_cast<size_t>(cols));
      norm.rows(begin, end, x.data(), w.data());
    } catch (const std::bad_alloc&) {
      no_memory = true;
    }
  });
  return no_memory ? kNoMemory : kOk;
}

}  // namespace

template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXaddBiasResidualLayerNorm, (T, Tc), OVRA_ROW_NORM_PARAMS, OVRA_ROW_NORM_ARGS)

template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXaddBiasResidualLayerNormV2, (T, Tc), OVRA_ROW_NORM_PARAMS, OVRA_ROW_NORM_ARGS)

// Nullable pointers (0-based): output_before_norm 1, norm_scale 3, norm_bias 4,
// residual 5, bias 6, workspace 17.
#define FUSE_LAYERNORM_KERNELS(K)                                                                                      \
  K("_Z27QDXaddBiasResidualLayerNormIffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",                \
    (QDXaddBiasResidualLayerNorm<float, float>), (rowNormDevice<float, float>), 1, 3, 4, 5, 6, 17)                     \
  K("_Z27QDXaddBiasResidualLayerNormIDhfEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",               \
    (QDXaddBiasResidualLayerNorm<half, float>), (rowNormDevice<half, float>), 1, 3, 4, 5, 6, 17)                       \
  K("_Z27QDXaddBiasResidualLayerNormIDhDhEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",              \
    (QDXaddBiasResidualLayerNorm<half, half>), (rowNormDevice<half, half>), 1, 3, 4, 5, 6, 17)                         \
  K("_Z27QDXaddBiasResidualLayerNormI15__kesh_bfloat16fEvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_25ovraTransformerNormType_"  \
    "t",                                                                                                               \
    (QDXaddBiasResidualLayerNorm<__kesh_bfloat16, float>), (rowNormDevice<__kesh_bfloat16, float>), 1, 3, 4, 5, 6, 17) \
  K("_Z27QDXaddBiasResidualLayerNormI15__kesh_bfloat16S0_EvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_"                          \
    "25ovraTransformerNormType_t",                                                                                     \
    (QDXaddBiasResidualLayerNorm<__kesh_bfloat16, __kesh_bfloat16>),                                                   \
    (rowNormDevice<__kesh_bfloat16, __kesh_bfloat16>), 1, 3, 4, 5, 6, 17)                                              \
  K("_Z29QDXaddBiasResidualLayerNormV2IffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",              \
    (QDXaddBiasResidualLayerNormV2<float, float>), (rowNormDevice<float, float>), 1, 3, 4, 5, 6, 17)                   \
  K("_Z29QDXaddBiasResidualLayerNormV2IDhfEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",             \
    (QDXaddBiasResidualLayerNormV2<half, float>), (rowNormDevice<half, float>), 1, 3, 4, 5, 6, 17)                     \
  K("_Z29QDXaddBiasResidualLayerNormV2IDhDhEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_25ovraTransformerNormType_t",            \
    (QDXaddBiasResidualLayerNormV2<half, half>), (rowNormDevice<half, half>), 1, 3, 4, 5, 6, 17)                       \
  K("_Z29QDXaddBiasResidualLayerNormV2I15__kesh_bfloat16fEvPvS1_PKvS3_S3_S3_S3_iiffbbbbbmS1_"                          \
    "25ovraTransformerNormType_t",                                                                                     \
    (QDXaddBiasResidualLayerNormV2<__kesh_bfloat16, float>), (rowNormDevice<__kesh_bfloat16, float>), 1, 3, 4, 5, 6,   \
    17)
OVRA_DEVICE_IMAGE(FUSE_LAYERNORM_KERNELS)
