// Device code of QDXUnionxKernelBiasActivationGluForward, its host launch
// stub and the device image that registers it. What it computes:
// docs/kernels.md (GLU).
#include <cstdint>
#include <limits>

#include "core/device_code.h"
#include "kernels/bias_activation_glu_forward/bias_activation_glu_forward_kernel.h"
#include "core/device/activations.h"
#include "core/device/loads_stores.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers
namespace act = ovra_extra::device::activations;

// Activation functor for GELU when the preference is not high precision; forwardTyped chooses one
// of these three at compile time, so the per-element loop calls a static apply with no runtime
// branch.
struct GeluFast {
  static float apply(float x) { return act::geluTanh(x); }
};
// Used for GELU only when active_prefer is OVRA_ACTIVATION_HIGH_PRECISION.
struct GeluPrecise {
  static float apply(float x) { return act::geluErf(x); }
};
// Used for SILU whatever the preference is.
struct Silu {
  static float apply(float x) { return act::silu(x); }
};

// Rows [begin, end): out[k, j] = act(a) * b with a from the first half, b
// from the second, the bias added to both (docs/kernels.md).
template <typename T, typename Act>
void forwardRows(const T* in, const T* bias, T* out, int64_t d, int64_t begin, int64_t end) {
  // Each input row holds 2*d elements and each output row d. For d = 3 and k = 2, the input row
  // starts at element 12 and the output row at 6; a comes from columns 0..2 and b from columns
  // 3..5.
  for (int64_t k = begin; k < end; ++k) {
    const T* row = in + k * 2 * d;
    T* o = out + k * d;
    // The bias has 2*d entries, one for each input column, and every row shares it; testing it
    // once per row keeps both bias loads out of the no-bias loop.
    if (bias) {
      for (int64_t j = 0; j < d; ++j) {
        const float a = loadAs(row, j) + loadAs(bias, j);
        const float b = loadAs(row, d + j) + loadAs(bias, d + j);
        storeFrom(o, j, Act::apply(a) * b);
      }
    } else {
      // Without a bias, the two halves of the row are used exactly as stored.
      for (int64_t j = 0; j < d; ++j) storeFrom(o, j, Act::apply(loadAs(row, j)) * loadAs(row, d + j));
    }
  }
}

// The grain gives each parallel chunk about 32768 output elements: d = 1024 gives 32 rows and d >
// 32768 gives 1 row. max(d, 1) guards against d = 0. Rows are independent, so chunks write
// disjoint output ranges.
template <typename T, typename Act>
void forwardAll(const void* input, const void* bias, void* output, int64_t c, int64_t d) {
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(d, 1));
  ovra_extra::device::parallelFor(c, grain, [&](int64_t begin, int64_t end) {
    forwardRows<T, Act>(static_cast<const T*>(input), static_cast<const T*>(bias), static_cast<T*>(output), d, begin,
                        end);
  });
}

// SILU takes priority over the precise flag, and every other mode falls to GELU; this relies on
// gluForwardDevice having already refused modes other than GELU and SILU.
template <typename T>
void forwardTyped(ovraActivationMode_t mode, bool precise, const void* input, const void* bias, void* output, int64_t c,
                  int64_t d) {
  if (mode == OVRA_ACTIVATION_SILU) {
    forwardAll<T, Silu>(input, bias, output, c, d);
  } else if (precise) {
    forwardAll<T, GeluPrecise>(input, bias, output, c, d);
  } else {
    forwardAll<T, GeluFast>(input, bias, output, c, d);
  }
}

// Returns kKernelRefused for an unsupported mode or dtype, a partition that does not match the
// launch, inconsistent LRAM sizes or out-of-range buffers, and kKernelOk otherwise. The LRAM sizes
// and c_part/d_part are only checked here and do not change the computation.
int gluForwardDevice(ovraActivationMode_t active_mode, ovraActivationPreference_t active_prefer,
                     ovraDataType_t input_desc_dtype, unsigned long c, unsigned long d, int lram_bias_size,
                     int lram_part_size, int c_part, int d_part, const void* input, const void* bias, void* output) {
  if (active_mode != OVRA_ACTIVATION_GELU && active_mode != OVRA_ACTIVATION_SILU) return kKernelRefused;
  // Bytes per element, used by the spanOk checks below.
  size_t size = 0;
  switch (input_desc_dtype) {
    case OVRA_DTYPE_FLOAT:
      size = 4;
      break;
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_BFLOAT16:
      size = 2;
      break;
    default:
      return kKernelRefused;
  }
  // The partition must cover the launch, and the LRAM parts must be usable.
  const KeshLaunchInfo& launch = ovra_extra::device::currentLaunch();
  // The launch dimensions are widened to int64 before they are multiplied. c_part = 4 and d_part =
  // 2 require exactly 8 tasks, for example dim {8, 1, 1}.
  const int64_t tasks = int64_t{launch.dim.x} * launch.dim.y * launch.dim.z;
  if (c_part < 1 || d_part < 1 || int64_t{c_part} * d_part != tasks) return kKernelRefused;
  // 128 and 256 pass; 0, 100 and 200 are refused.
  if (lram_part_size < 128 || lram_part_size % 128 != 0) return kKernelRefused;
  // A bias requires a positive bias size and no bias requires 0; in both cases the size must be a
  // multiple of 128.
  if ((bias != nullptr) != (lram_bias_size > 0) || lram_bias_size % 128 != 0) return kKernelRefused;
  constexpr unsigned long kMax = static_cast<unsigned long>(std::numeric_limits<int64_t>::max());
  // Values above the int64 maximum are refused before the casts below, so they cannot become
  // negative.
  if (c > kMax || d > kMax) return kKernelRefused;
  const int64_t rows = static_cast<int64_t>(c), cols = static_cast<int64_t>(d);
  // checkedProduct returns -1 on overflow, and that -1 is refused on the next line.
  const int64_t in_elements = checkedProduct(rows, checkedProduct(cols, 2));
  const int64_t out_elements = checkedProduct(rows, cols);
  if (in_elements < 0 || out_elements < 0) return kKernelRefused;
  // Zero rows or zero columns make both counts 0, so the call succeeds without touching any
  // pointer.
  if (in_elements == 0) return kKernelOk;
  // At this point rows >= 1, so 2 * cols cannot overflow, because rows * cols * 2 already fit.
  if (!spanOk(input, in_elements, size) || !spanOk(output, out_elements, size) ||
      (bias && !spanOk(bias, 2 * cols, size)))
    return kKernelRefused;

  // Any preference other than high precision selects the tanh path. SILU ignores the flag.
  const bool precise = active_prefer == OVRA_ACTIVATION_HIGH_PRECISION;
  switch (input_desc_dtype) {
    case OVRA_DTYPE_FLOAT:
      forwardTyped<float>(active_mode, precise, input, bias, output, rows, cols);
      break;
    case OVRA_DTYPE_HALF:
      forwardTyped<half>(active_mode, precise, input, bias, output, rows, cols);
      break;
    // Only bfloat16 reaches this case, because the first switch refused every other type.
    default:
      forwardTyped<__kesh_bfloat16>(active_mode, precise, input, bias, output, rows, cols);
      break;
  }
  return kKernelOk;
}

}  // namespace

// The trailing argument list repeats the parameters in the same order as the prototype in the
// kernel header.
OVRA_KERNEL_STUB(QDXUnionxKernelBiasActivationGluForward,
                 (ovraActivationMode_t active_mode, ovraActivationPreference_t active_prefer,
                  ovraDataType_t input_desc_dtype, unsigned long c, unsigned long d, int lram_bias_size,
                  int lram_part_size, int c_part, int d_part, const void* input, const void* bias, void* output),
                 active_mode, active_prefer, input_desc_dtype, c, d, lram_bias_size, lram_part_size, c_part, d_part,
                 input, bias, output)

// Nullable pointer (0-based): bias 10.
#define GLU_FORWARD_KERNELS(K)                                                                                     \
  K("_Z39QDXUnionxKernelBiasActivationGluForward20ovraActivationMode_t26ovraActivationPreference_t14ovraDataType_" \
    "tmmiiiiPKvS3_Pv",                                                                                             \
    QDXUnionxKernelBiasActivationGluForward, gluForwardDevice, 10)
OVRA_DEVICE_IMAGE(GLU_FORWARD_KERNELS)
