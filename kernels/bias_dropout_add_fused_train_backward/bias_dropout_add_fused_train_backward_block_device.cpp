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
#include "kernels/bias_dropout_add_fused_train_backward/bias_dropout_add_fused_train_backward_kernel.h"

namespace {

using namespace ovra_extra::training;  // the family's device helpers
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
  int64_t hidden;
  float p_scalar;

  // A row in runs of kRun elements: converted to float, one loop over float
  // arrays that vectorises, converted back.
  static constexpr int64_t kRun = 256;
  template <bool kSum>
  DROPOUT_ROW_HELPER void row(int64_t r, double* acc) const {
    const int64_t n = hidden, base = r * n;
    const float scale = p_scalar;
    float gs[kRun], vs[kRun];
    for (int64_t k = 0; k < n; k += kRun) {
      const int64_t len = std::min(kRun, n - k);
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
        double* a = acc + k;
        for (int64_t j = 0; j < len; ++j) a[j] += v[j];
      }
      storeFloats(di + base + k, v, len);
      storeFloats(dr + base + k, g, len);
    }
  }
  DROPOUT_ROW_HELPER void rowsBody(int64_t begin, int64_t end, double* acc) const {
    for (int64_t r = begin; r < end; ++r) {
      if (acc)
        row<true>(r, acc);
      else
        row<false>(r, nullptr);
    }
  }
  OVRA_BUILT_FOR_EACH_CPU(void, rows, (int64_t begin, int64_t end, double* acc) const, rowsBody, (begin, end, acc))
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
                               static_cast<T*>(diff_input), static_cast<T*>(diff_residual), w.hidden, p_scalar};
  const int64_t hidden = w.hidden;
  if (!has_bias) {
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / hidden);
    ovra_extra::device::parallelFor(w.rows, grain, [&](int64_t begin, int64_t end) {
      OVRA_CPU_CALL(kernel.rows, (begin, end, nullptr));
    });
    return kKernelOk;
  }
  float* partial = static_cast<float*>(workspace);
  // The accumulators are the only allocation; a failure must not leave a worker thread.
  std::atomic<bool> no_memory{false};
  ovra_extra::device::parallelFor(w.partials, 1, [&](int64_t t_begin, int64_t t_end) {
    std::vector<double> acc;
    try {
      acc.resize(static_cast<size_t>(hidden));
    } catch (const std::bad_alloc&) {
      no_memory = true;
      return;
    }
    for (int64_t t = t_begin; t < t_end; ++t) {
      std::fill(acc.begin(), acc.end(), 0.0);
      OVRA_CPU_CALL(kernel.rows, (taskBegin(t, w.partials, w.rows), taskBegin(t + 1, w.partials, w.rows), acc.data()));
      for (int64_t h = 0; h < hidden; ++h) partial[t * hidden + h] = static_cast<float>(acc[h]);
    }
  });
  return no_memory ? kKernelFailed : kKernelOk;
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
  ovra_extra::device::parallelFor(hidden, 4096, [&](int64_t begin, int64_t end) {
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
