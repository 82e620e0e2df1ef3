// Device code of the six QDXBlockKernelBiasDropoutAddFusedTrainPhilox
// instances, their host launch stubs and the device image that registers
// them. What they compute, and the Philox stream: docs/kernels.md (Dropout).
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/bias_dropout_add_fused_train/bias_dropout_add_fused_train_kernel.h"
#include "core/device/philox.h"

namespace {

using namespace ovra_extra::training;  // the family's device helpers
namespace philox = ovra_extra::philox;

// Element groups of four per unit of work handed to a host thread.
constexpr int64_t kGroupGrain = 4096;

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
  const T* in = static_cast<const T*>(input);
  const T* b = static_cast<const T*>(bias);
  const T* res = static_cast<const T*>(residual);
  T* out = static_cast<T*>(output);
  uint8_t* m = static_cast<uint8_t*>(mask);
  const int64_t hidden = hidden_size;
  const int64_t groups = (n + 3) / 4;
  ovra_extra::device::parallelFor(groups, kGroupGrain, [&](int64_t g_begin, int64_t g_end) {
    int64_t e = g_begin * 4;
    int64_t h = e % hidden;
    for (int64_t g = g_begin; g < g_end; ++g) {
      const philox::Block r = philox::groupValues(static_cast<uint64_t>(g), offset_low, offset_high, key0, key1);
      for (int lane = 0; lane < 4 && e < n; ++lane, ++e) {
        const bool keep = philox::kept(r.v[lane], threshold);
        m[e] = keep ? 1 : 0;
        const float rv = loadAs(res, e);
        if (keep) {
          const float x = b ? loadAs(in, e) + loadAs(b, h) : loadAs(in, e);
          storeFrom(out, e, rv + x / one_minus_p);
        } else {
          storeFrom(out, e, rv);
        }
        if (++h == hidden) h = 0;
      }
    }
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
