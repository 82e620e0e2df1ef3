// Device code of the twelve backward bias-dropout-add kernels
// (QDXBlockKernelDropoutAddFusedTrainBackward and
// QDXBlockKernelBiasTrainBackward, six instances each), their host launch
// stubs and the device image that registers them. What they compute:
// docs/kernels.md (Dropout).
// Element loops meant to vectorise; the kernels never read the floating-point
// exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <type_traits>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/bias_dropout_add_fused_train/dropout_avx512_device.h"
#include "kernels/bias_dropout_add_fused_train_backward/bias_dropout_add_fused_train_backward_kernel.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers
using ovra_extra::dropout::partialRows;

#define DROPOUT_ROW_HELPER inline __attribute__((always_inline))

// Sizes both kernels validate the same way: rows (s, b), elements, and the
// tasks of the launch that hold partial rows.
struct Work {
  int64_t rows = 0, hidden = 0, elements = 0, partials = 0;
};

template <typename I>
int sizeWork(long seq_len, long batch, long hidden_size, Work* w) {
  w->rows = checkedProduct(seq_len, batch);
  w->hidden = hidden_size;
  w->elements = checkedProduct(w->rows, hidden_size);
  if (seq_len < 0 || batch < 0 || hidden_size < 0 || w->rows < 0 || w->elements < 0) return kKernelRefused;
  if (std::is_same<I, int>::value && w->elements > std::numeric_limits<int>::max()) return kKernelRefused;
  const KeshLaunchInfo& launch = ovra_extra::device::currentLaunch();
  w->partials = partialRows(int64_t{launch.dim.x} * launch.dim.y * launch.dim.z, w->rows);
  return kKernelOk;
}

// Rows of task t out of u: [t * rows / u, (t + 1) * rows / u).
int64_t taskBegin(int64_t t, int64_t u, int64_t rows) { return static_cast<int64_t>((__int128)t * rows / u); }

// Rows (s, b) of the backward pass: both gradients, and with acc the float
// diff_input values summed per column in double. Built per instruction set
// (core/cpu_dispatch.h).
template <typename T>
struct BackwardRows {
  const T* dy;
  const uint8_t* mask;
  T* di;
  T* dr;
  int64_t hidden, rows_total;
  float p_scalar;

  // Columns [c0, c1) of a row in runs of kRun elements: converted to float,
  // one loop over float arrays that vectorises, converted back; acc[c - c0]
  // sums column c.
  static constexpr int64_t kRun = 256;
  template <bool kSum>
  DROPOUT_ROW_HELPER void row(int64_t r, int64_t c0, int64_t c1, double* acc) const {
    const int64_t base = r * hidden;
    const float scale = p_scalar;
    float gs[kRun], vs[kRun];
    for (int64_t k = c0; k < c1; k += kRun) {
      const int64_t len = std::min(kRun, c1 - k);
      const float* g = floatsOf(dy + base + k, gs, len);
      const uint8_t* m = mask + base + k;
      float* v = floatTarget(di + base + k, vs);
      for (int64_t j = 0; j < len; ++j) {
        // Dropped: +0 (all bits cleared); kept: g * scale. A mask of bits, not
        // a branch.
        const uint32_t keep_bits = 0u - static_cast<uint32_t>(m[j] != 0);
        v[j] = ovra_extra::device::floatOf(ovra_extra::device::bitsOf(g[j] * scale) & keep_bits);
      }
      if (kSum) {
        double* a = acc + (k - c0);
        for (int64_t j = 0; j < len; ++j) a[j] += v[j];
      }
      storeFloats(di + base + k, v, len);
      storeFloats(dr + base + k, g, len);
    }
  }
  DROPOUT_ROW_HELPER void rowsBody(int64_t begin, int64_t end, int64_t c0, int64_t c1, double* acc) const {
    for (int64_t r = begin; r < end; ++r) {
      if (acc)
        row<true>(r, c0, c1, acc);
      else
        row<false>(r, c0, c1, nullptr);
    }
  }
  OVRA_BUILT_FOR_EACH_CPU(void, rowsBuilt, (int64_t begin, int64_t end, int64_t c0, int64_t c1, double* acc) const,
                          rowsBody, (begin, end, c0, c1, acc))

#if defined(__x86_64__)
OVRA_INTRINSICS_BEGIN
  // Hosts with 512-bit vectors: sixteen columns of kRows rows at a time in
  // registers, the mask bytes as the lane mask of the products, and the
  // column sums kept in registers across the rows. The same operations as
  // row(): dropped lanes +0, the double sums in row order with the row's
  // value as the first operand (whose NaN a sum keeps).
  template <int kRows, bool kSum>
  __attribute__((target("avx512f,avx512bw,avx512vl,f16c"), always_inline)) inline void rowBlockAvx512(
      int64_t r, int64_t c0, int64_t c1, double* acc, bool stream) const {
    namespace va = ovra_extra::dropout_avx512;
    const __m512 scale = _mm512_set1_ps(p_scalar);
    for (int64_t k = c0; k < c1; k += 16) {
      const int64_t len = std::min<int64_t>(16, c1 - k);
      const __mmask16 lanes = len == 16 ? va::kAll : static_cast<__mmask16>((1u << len) - 1);
      const __mmask8 low = static_cast<__mmask8>(lanes), high = static_cast<__mmask8>(lanes >> 8);
      __m512d sum_low = _mm512_setzero_pd(), sum_high = _mm512_setzero_pd();
      if (kSum) {
        sum_low = va::loadDoubles(acc + (k - c0), low);
        sum_high = va::loadDoubles(acc + (k - c0) + 8, high);
      }
      for (int i = 0; i < kRows; ++i) {
        const int64_t e = (r + i) * hidden + k;
        const __m128i m = va::load8(mask + e, lanes);
        const __m512 v = _mm512_maskz_mul_ps(_mm_test_epi8_mask(m, m), va::load(dy + e, lanes), scale);
        if (kSum) {
          sum_low = va::addFirst(_mm512_cvtps_pd(_mm512_castps512_ps256(v)), sum_low);
          sum_high = va::addFirst(
              _mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))), sum_high);
        }
        va::store(di + e, v, lanes, stream);
        va::copy(dr + e, dy + e, lanes, stream);
      }
      if (kSum) {
        va::storeDoubles(acc + (k - c0), sum_low, low);
        va::storeDoubles(acc + (k - c0) + 8, sum_high, high);
      }
    }
  }
  template <bool kSum>
  __attribute__((target("avx512f,avx512bw,avx512vl,f16c"))) void rowsAvx512(int64_t begin, int64_t end, int64_t c0,
                                                                            int64_t c1, double* acc,
                                                                            bool stream) const {
    constexpr int kBlock = 4;
    int64_t r = begin;
    for (; r + kBlock <= end; r += kBlock) rowBlockAvx512<kBlock, kSum>(r, c0, c1, acc, stream);
    for (; r < end; ++r) rowBlockAvx512<1, kSum>(r, c0, c1, acc, stream);
    if (stream) ovra_extra::dropout_avx512::endStream();
  }
OVRA_INTRINSICS_END
#endif

  // Whether the 512-bit build streams the results: when they are too large
  // to stay in cache and every full vector of them is aligned (column
  // pieces start at multiples of 256).
  bool streamed() const {
#if defined(__x86_64__)
    const uint64_t bytes = static_cast<uint64_t>(hidden) * static_cast<uint64_t>(rows_total) * 2 * sizeof(T);
    return bytes >= ovra_extra::dropout_avx512::kStreamBytes && (hidden * sizeof(T)) % 64 == 0 &&
           reinterpret_cast<uintptr_t>(di) % 64 == 0 && reinterpret_cast<uintptr_t>(dr) % 64 == 0;
#else
    return false;
#endif
  }

  // Columns [c0, c1) of rows [begin, end); acc: the column sums (acc[c - c0]
  // for column c), or nullptr.
  void rows(int64_t begin, int64_t end, int64_t c0, int64_t c1, double* acc, bool stream) const {
#if defined(__x86_64__)
    if (ovra_extra::dropout_avx512::kUsable) {
      if (acc)
        rowsAvx512<true>(begin, end, c0, c1, acc, stream);
      else
        rowsAvx512<false>(begin, end, c0, c1, nullptr, stream);
      return;
    }
#endif
    (void)stream;
    OVRA_CPU_CALL(rowsBuilt, (begin, end, c0, c1, acc));
  }
};

template <typename T, typename Tc, typename I>
int dropoutAddBackwardDevice(OVRA_DROPOUT_BACKWARD_PARAMS10, bool has_bias) {
  (void)diff_bias;
  Work w;
  if (const int st = sizeWork<I>(seq_len, batch, hidden_size, &w)) return st;
  if (w.elements == 0) return kKernelOk;
  if (!spanOk(diff_y, w.elements, sizeof(T)) || !spanOk(mask, w.elements, 1) ||
      !spanOk(diff_input, w.elements, sizeof(T)) || !spanOk(diff_residual, w.elements, sizeof(T)) ||
      (has_bias && !spanOk(workspace, checkedProduct(w.partials, w.hidden), sizeof(float))))
    return kKernelRefused;

  const BackwardRows<T> kernel{static_cast<const T*>(diff_y), static_cast<const uint8_t*>(mask),
                               static_cast<T*>(diff_input), static_cast<T*>(diff_residual), w.hidden, w.rows,
                               p_scalar};
  const bool stream = kernel.streamed();
  const int64_t hidden = w.hidden;
  // Blocks of rows (without a bias gradient), or pieces of the launch's
  // tasks, are claimed one at a time, so that a worker that starts late
  // leaves its share to the others.
  if (!has_bias) {
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / hidden);
    ovra_extra::device::forRowBlocks(w.rows, grain, [&](int64_t begin, int64_t end) {
      kernel.rows(begin, end, 0, hidden, nullptr, stream);
    });
    return kKernelOk;
  }
  float* partial = static_cast<float*>(workspace);
  // A task's columns sum independently: a launch of few tasks has them cut
  // into column pieces (of at least kPieceColumns) until there are some
  // kPiecesWanted pieces; whole rows stream faster, so only then.
  constexpr int64_t kPieceColumns = 256, kPiecesWanted = 16;
  const int64_t pieces_per_task = std::max<int64_t>(
      1, std::min((hidden + kPieceColumns - 1) / kPieceColumns, (kPiecesWanted + w.partials - 1) / w.partials));
  const int64_t piece_columns =
      (hidden + pieces_per_task * kPieceColumns - 1) / (pieces_per_task * kPieceColumns) * kPieceColumns;
  // The accumulators are the only allocation; a failure fails the kernel.
  const bool ok = ovra_extra::device::forRowBlocks(w.partials * pieces_per_task, 1, [&](int64_t u_begin, int64_t u_end) {
    std::vector<double> acc(static_cast<size_t>(piece_columns));
    for (int64_t u = u_begin; u < u_end; ++u) {
      const int64_t t = u / pieces_per_task;
      const int64_t c0 = std::min(hidden, (u % pieces_per_task) * piece_columns);
      const int64_t c1 = std::min(hidden, c0 + piece_columns);
      std::fill(acc.begin(), acc.end(), 0.0);
      kernel.rows(taskBegin(t, w.partials, w.rows), taskBegin(t + 1, w.partials, w.rows), c0, c1, acc.data(), stream);
      for (int64_t h = c0; h < c1; ++h) partial[t * hidden + h] = static_cast<float>(acc[static_cast<size_t>(h - c0)]);
    }
  });
  return ok ? kKernelOk : kKernelFailed;
}

template <typename T, typename Tc, typename I>
int biasBackwardDevice(OVRA_DROPOUT_BACKWARD_PARAMS10) {
  (void)diff_y;
  (void)mask;
  (void)diff_input;
  (void)diff_residual;
  (void)p_scalar;
  Work w;
  if (const int st = sizeWork<I>(seq_len, batch, hidden_size, &w)) return st;
  if (w.hidden == 0) return kKernelOk;
  if (!spanOk(diff_bias, w.hidden, sizeof(T)) ||
      !spanOk(workspace, checkedProduct(w.partials, w.hidden), sizeof(float)))
    return kKernelRefused;
  const float* partial = static_cast<const float*>(workspace);
  T* db = static_cast<T*>(diff_bias);
  const int64_t hidden = w.hidden;
  // Columns dealt to every worker (the partial rows are small enough to stay
  // in cache while read across).
  ovra_extra::device::parallelFor(hidden, 256, [&](int64_t begin, int64_t end) {
    for (int64_t h = begin; h < end; ++h) {
      double sum = 0.0;
      for (int64_t t = 0; t < w.partials; ++t) sum += partial[t * hidden + h];
      storeSum(db, h, sum);
    }
  });
  return kKernelOk;
}

}  // namespace

template <typename T, typename Tc, typename I>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelDropoutAddFusedTrainBackward, (T, Tc, I),
                          (OVRA_DROPOUT_BACKWARD_PARAMS10, bool has_bias), OVRA_DROPOUT_BACKWARD_ARGS10, has_bias)
template <typename T, typename Tc, typename I>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelBiasTrainBackward, (T, Tc, I), (OVRA_DROPOUT_BACKWARD_PARAMS10),
                          OVRA_DROPOUT_BACKWARD_ARGS10)

// Nullable pointers (0-based) of the dropout-add kernels: workspace 2 and
// diff_bias 5, used only with a bias gradient. The bias kernels run only
// with one, so every pointer they take must be live.
#define DROPOUT_BACKWARD_KERNELS(K)                                                                                    \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardIffiEvPKvS1_PvS2_S2_S2_flllb",                                      \
    (QDXBlockKernelDropoutAddFusedTrainBackward<float, float, int>), (dropoutAddBackwardDevice<float, float, int>), 2, \
    5)                                                                                                                 \
  K("_Z31QDXBlockKernelBiasTrainBackwardIffiEvPKvS1_PvS2_S2_S2_flll",                                                  \
    (QDXBlockKernelBiasTrainBackward<float, float, int>), (biasBackwardDevice<float, float, int>))                     \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardIDhfiEvPKvS1_PvS2_S2_S2_flllb",                                     \
    (QDXBlockKernelDropoutAddFusedTrainBackward<half, float, int>), (dropoutAddBackwardDevice<half, float, int>), 2,   \
    5)                                                                                                                 \
  K("_Z31QDXBlockKernelBiasTrainBackwardIDhfiEvPKvS1_PvS2_S2_S2_flll",                                                 \
    (QDXBlockKernelBiasTrainBackward<half, float, int>), (biasBackwardDevice<half, float, int>))                       \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardI15__kesh_bfloat16fiEvPKvS2_PvS3_S3_S3_flllb",                      \
    (QDXBlockKernelDropoutAddFusedTrainBackward<__kesh_bfloat16, float, int>),                                         \
    (dropoutAddBackwardDevice<__kesh_bfloat16, float, int>), 2, 5)                                                     \
  K("_Z31QDXBlockKernelBiasTrainBackwardI15__kesh_bfloat16fiEvPKvS2_PvS3_S3_S3_flll",                                  \
    (QDXBlockKernelBiasTrainBackward<__kesh_bfloat16, float, int>), (biasBackwardDevice<__kesh_bfloat16, float, int>)) \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardIfflEvPKvS1_PvS2_S2_S2_flllb",                                      \
    (QDXBlockKernelDropoutAddFusedTrainBackward<float, float, long>), (dropoutAddBackwardDevice<float, float, long>),  \
    2, 5)                                                                                                              \
  K("_Z31QDXBlockKernelBiasTrainBackwardIfflEvPKvS1_PvS2_S2_S2_flll",                                                  \
    (QDXBlockKernelBiasTrainBackward<float, float, long>), (biasBackwardDevice<float, float, long>))                   \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardIDhflEvPKvS1_PvS2_S2_S2_flllb",                                     \
    (QDXBlockKernelDropoutAddFusedTrainBackward<half, float, long>), (dropoutAddBackwardDevice<half, float, long>), 2, \
    5)                                                                                                                 \
  K("_Z31QDXBlockKernelBiasTrainBackwardIDhflEvPKvS1_PvS2_S2_S2_flll",                                                 \
    (QDXBlockKernelBiasTrainBackward<half, float, long>), (biasBackwardDevice<half, float, long>))                     \
  K("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardI15__kesh_bfloat16flEvPKvS2_PvS3_S3_S3_flllb",                      \
    (QDXBlockKernelDropoutAddFusedTrainBackward<__kesh_bfloat16, float, long>),                                        \
    (dropoutAddBackwardDevice<__kesh_bfloat16, float, long>), 2, 5)                                                    \
  K("_Z31QDXBlockKernelBiasTrainBackwardI15__kesh_bfloat16flEvPKvS2_PvS3_S3_S3_flll",                                  \
    (QDXBlockKernelBiasTrainBackward<__kesh_bfloat16, float, long>),                                                   \
    (biasBackwardDevice<__kesh_bfloat16, float, long>))
OVRA_DEVICE_IMAGE(DROPOUT_BACKWARD_KERNELS)
