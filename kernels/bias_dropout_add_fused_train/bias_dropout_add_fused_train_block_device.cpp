// Device code of the six QDXBlockKernelBiasDropoutAddFusedTrainPhilox
// instances, their host launch stubs and the device image that registers
// them. What they compute, and the Philox stream: docs/kernels.md (Dropout).
// Element loops meant to vectorise; the kernels never read the floating-point
// exception flags.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/bias_dropout_add_fused_train/bias_dropout_add_fused_train_kernel.h"
#include "core/device/philox.h"
#include "kernels/bias_dropout_add_fused_train/dropout_avx512_device.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers
namespace philox = ovra_extra::philox;
#if defined(__x86_64__)
namespace dropout_avx512 = ovra_extra::dropout_avx512;
#endif

#define DROPOUT_HELPER inline __attribute__((always_inline))

OVRA_INTRINSICS_BEGIN

// Element groups of four per block a worker claims: 32768 elements, small
// enough that a worker delayed on a busy machine holds up little.
constexpr int64_t kGroupGrain = 8192;
constexpr int64_t kBatchElements = 4 * philox::kGroupBatch;
// Elements ahead of the current ones whose operands are prefetched.
constexpr int64_t kPrefetchAhead = 1024;

// The elements of a launch, a batch of groups at a time: the batch's keep
// flags (which are its mask bytes), its operands converted to float, one
// loop over float arrays that vectorises, and the results converted back.
// Built per instruction set (core/cpu_dispatch.h).
template <typename T>
struct DropoutElements {
  const T* in;
  const T* bias;
  const T* res;
  T* out;
  uint8_t* mask;
  int64_t n, hidden;
  uint32_t threshold, offset_low, offset_high, key0, key1;
  float keep_prob;

  template <bool kBias>
  DROPOUT_HELPER static void combine(const uint8_t* keep, const float* x, const float* b, const float* r, float* y,
                                     int64_t count, float kp) {
    for (int64_t j = 0; j < count; ++j) {
      const float v = kBias ? x[j] + b[j] : x[j];
      y[j] = keep[j] != 0 ? r[j] + v / kp : r[j];
    }
  }

  DROPOUT_HELPER void groupsBody(int64_t g_begin, int64_t g_end) const {
    uint8_t keep[kBatchElements];
    float xs[kBatchElements], bs[kBatchElements], rs[kBatchElements], ys[kBatchElements];
    int64_t e = g_begin * 4, h = bias ? e % hidden : 0;
    for (int64_t g = g_begin; g < g_end; g += philox::kGroupBatch) {
      philox::keepFlags(static_cast<uint64_t>(g), offset_low, offset_high, key0, key1, threshold, keep);
      const int64_t count = std::min(4 * std::min<int64_t>(philox::kGroupBatch, g_end - g), n - e);
      std::memcpy(mask + e, keep, static_cast<size_t>(count));
      const float* x = floatsOf(in + e, xs, count);
      const float* r = floatsOf(res + e, rs, count);
      float* y = floatTarget(out + e, ys);
      if (bias) {
        // The bias row, wrapped around where the batch crosses a row end.
        for (int64_t k = 0; k < count;) {
          const int64_t len = std::min(count - k, hidden - h);
          loadFloats(bias + h, bs + k, len);
          k += len;
          h += len;
          if (h == hidden) h = 0;
        }
        combine<true>(keep, x, bs, r, y, count, keep_prob);
      } else {
        combine<false>(keep, x, bs, r, y, count, keep_prob);
      }
      storeFloats(out + e, y, count);
      e += count;
    }
  }
  OVRA_BUILT_FOR_EACH_CPU(void, groups, (int64_t g_begin, int64_t g_end) const, groupsBody, (g_begin, g_end))

#if defined(__x86_64__)
  // Hosts with 512-bit vectors: sixteen groups at a time, whose keep bits
  // are both the mask bytes and the lane masks of four vectors of sixteen
  // elements, loaded, combined and stored in registers. The same float
  // operations in the same order as combine(); half and bfloat16 round as
  // storeFloats does (NaN: sign and quiet bit only, as there).
  __attribute__((target("avx512f,avx512bw,avx512vl,f16c,bmi2,prfchw"))) void groupsAvx512(int64_t g_begin,
                                                                                        int64_t g_end) const {
    const philox::RoundKeys keys = philox::roundKeys(key0, key1);
    const __m512 kp = _mm512_set1_ps(keep_prob);
    const T* const x = in;
    const T* const r = res;
    const T* const b = bias;
    T* const y = out;
    uint8_t* const m = mask;
    const int64_t total = n, row = hidden, e_end = std::min(g_end * 4, total);
    int64_t h = b ? g_begin * 4 % row : 0;
    for (int64_t g = g_begin, e = g_begin * 4; e < e_end; g += 16, e += 64) {
      const int64_t count = std::min<int64_t>(64, e_end - e);
      // The operands of a later step are requested now, so that they arrive
      // while this step's random numbers are computed.
      if (e + kPrefetchAhead + 64 <= total) {
        for (size_t byte = 0; byte < 64 * sizeof(T); byte += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(x + e + kPrefetchAhead) + byte, _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(r + e + kPrefetchAhead) + byte, _MM_HINT_T0);
          _m_prefetchw(reinterpret_cast<char*>(y + e + kPrefetchAhead) + byte);
        }
      }
      const uint64_t keep = philox::keepBitsAvx512(keys, static_cast<uint64_t>(g), offset_low, offset_high, threshold);
      const __m512i bytes = _mm512_maskz_mov_epi8(keep, _mm512_set1_epi8(1));
      if (count == 64)
        _mm512_storeu_si512(m + e, bytes);
      else
        _mm512_mask_storeu_epi8(m + e, (uint64_t{1} << count) - 1, bytes);
      for (int64_t j = 0; j < count; j += 16) {
        const int64_t len = std::min<int64_t>(16, count - j);
        const __mmask16 lanes = len == 16 ? dropout_avx512::kAll : static_cast<__mmask16>((1u << len) - 1);
        const __mmask16 kept = static_cast<__mmask16>(keep >> j);
        __m512 v = dropout_avx512::load(x + e + j, lanes);
        const __m512 rv = dropout_avx512::load(r + e + j, lanes);
        if (b) {
          __m512 bv;
          if (h + len <= row) {
            bv = dropout_avx512::load(b + h, lanes);
            h += len;
          } else {  // the bias row wraps inside these lanes
            alignas(64) float wrapped[16] = {};
            for (int64_t k = 0; k < len; ++k) {
              wrapped[k] = ovra_extra::device::loadAs(b, h);
              if (++h == row) h = 0;
            }
            bv = _mm512_load_ps(wrapped);
          }
          if (h == row) h = 0;
          v = dropout_avx512::addFirst(v, bv);
        }
        dropout_avx512::store(y + e + j, _mm512_mask_mov_ps(rv, kept, dropout_avx512::addFirst(_mm512_div_ps(v, kp), rv)), lanes);
      }
    }
  }
#endif
};
OVRA_INTRINSICS_END

template <typename T, typename Tc, typename I>
int dropoutForwardDevice OVRA_DROPOUT_FORWARD_PARAMS {
  (void)workspace;
  const int64_t n = checkedProduct(seq_len, checkedProduct(batch, hidden_size));
  if (seq_len < 0 || batch < 0 || hidden_size < 0 || n < 0) return kKernelRefused;
  if (n == 0) return kKernelOk;
  if (std::is_same<I, int>::value && n > std::numeric_limits<int>::max()) return kKernelRefused;
  if (!spanOk(input, n, sizeof(T)) || !spanOk(residual, n, sizeof(T)) || !spanOk(output, n, sizeof(T)) ||
      !spanOk(mask, n, 1) || (bias && !spanOk(bias, hidden_size, sizeof(T))))
    return kKernelRefused;

  uint32_t threshold;
  std::memcpy(&threshold, &p_shift, sizeof threshold);
  const DropoutElements<T> kernel{static_cast<const T*>(input),
                                  static_cast<const T*>(bias),
                                  static_cast<const T*>(residual),
                                  static_cast<T*>(output),
                                  static_cast<uint8_t*>(mask),
                                  n,
                                  hidden_size,
                                  threshold,
                                  offset_low,
                                  offset_high,
                                  key0,
                                  key1,
                                  one_minus_p};
  ovra_extra::device::forRowBlocks((n + 3) / 4, kGroupGrain, [&](int64_t g_begin, int64_t g_end) {
#if defined(__x86_64__)
    if (dropout_avx512::kUsable) return kernel.groupsAvx512(g_begin, g_end);
#endif
    OVRA_CPU_CALL(kernel.groups, (g_begin, g_end));
  });
  return kKernelOk;
}

}  // namespace

template <typename T, typename Tc, typename I>
OVRA_KERNEL_STUB_TEMPLATE(QDXBlockKernelBiasDropoutAddFusedTrainPhilox, (T, Tc, I), OVRA_DROPOUT_FORWARD_PARAMS,
                          OVRA_DROPOUT_FORWARD_ARGS)

// Nullable pointers (0-based): bias 1, workspace 3.
#define DROPOUT_FORWARD_KERNELS(K)                                                                                     \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIffiEvPKvS1_S1_PvS2_S2_ffllljjjj",                                \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, int>), (dropoutForwardDevice<float, float, int>), 1,   \
    3)                                                                                                                 \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIDhfiEvPKvS1_S1_PvS2_S2_ffllljjjj",                               \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, int>), (dropoutForwardDevice<half, float, int>), 1, 3)  \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxI15__kesh_bfloat16fiEvPKvS2_S2_PvS3_S3_ffllljjjj",                \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, int>),                                       \
    (dropoutForwardDevice<__kesh_bfloat16, float, int>), 1, 3)                                                         \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIfflEvPKvS1_S1_PvS2_S2_ffllljjjj",                                \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<float, float, long>), (dropoutForwardDevice<float, float, long>), 1, \
    3)                                                                                                                 \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIDhflEvPKvS1_S1_PvS2_S2_ffllljjjj",                               \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<half, float, long>), (dropoutForwardDevice<half, float, long>), 1,   \
    3)                                                                                                                 \
  K("_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxI15__kesh_bfloat16flEvPKvS2_S2_PvS3_S3_ffllljjjj",                \
    (QDXBlockKernelBiasDropoutAddFusedTrainPhilox<__kesh_bfloat16, float, long>),                                      \
    (dropoutForwardDevice<__kesh_bfloat16, float, long>), 1, 3)
OVRA_DEVICE_IMAGE(DROPOUT_FORWARD_KERNELS)
