// Device code of the six QDXUnion1KernelBiasActivationGluBackward instances,
// their host launch stubs and the device image that registers them. What
// they compute: docs/kernels.md (GLU).
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/device_code.h"
#include "kernels/bias_activation_glu_backward/bias_activation_glu_backward_kernel.h"
#include "core/device/activations.h"
#include "core/device/loads_stores.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers
using ovra_extra::device::ceilDiv;
namespace act = ovra_extra::device::activations;

// Column pairs per unit of work when the bias gradient is summed: each unit
// walks every row for its pairs, so the sums never depend on the threads.
constexpr int64_t kPairsPerChunk = 64;

// Activation pairs a value with the factor used for the activated half's gradient, both in float;
// only ACT 0 and 1 are specialized, so any other ACT fails to compile.
template <int ACT>
struct Activation;
template <>
struct Activation<0> {
  static float value(float x) { return act::geluErf(x); }
  static float grad(float x) { return act::geluErfGrad(x); }
};
template <>
struct Activation<1> {
  static float value(float x) { return act::silu(x); }
  static float grad(float x) { return act::siluGrad(x); }
};

// Backward holds one call's tensors: each input and grad_input row has 2N elements, the activated
// half in [0, N) and the gate half in [N, 2N), while grad_output rows have N.
template <typename T, int ACT>
struct Backward {
  const T* in;
  const T* go;
  const T* bias;
  T* gi;
  int64_t N;

  // Pairs [c0, c1) of row r; returns the two float gradients through da/dg.
  void pair(int64_t r, int64_t c, float* da, float* dg) const {
    // Row r starts at element r * 2N; for example, with N = 3, pair c = 2 of row 1 reads elements
    // 8 and 11.
    const T* row = in + r * 2 * N;
    float a = loadAs(row, c), b = loadAs(row, N + c);
    // A null bias leaves both halves unbiased; when present, it has the same 2N layout as one
    // input row.
    if (bias) {
      a += loadAs(bias, c);
      b += loadAs(bias, N + c);
    }
    const float g = loadAs(go + r * N, c);
    *da = g * b * Activation<ACT>::grad(a);
    *dg = g * Activation<ACT>::value(a);
    // Both gradients go back to the same two positions they were read from, converted to T, and
    // stay in float through da and dg so the bias sums add unrounded values.
    T* out = gi + r * 2 * N;
    storeFrom(out, c, *da);
    storeFrom(out, N + c, *dg);
  }
};

// Refuses with kKernelRefused on negative sizes, an element width that is not sizeof(T), blocks
// that do not cover the work, or any span that spanOk rejects; the two pingpong offsets are
// ignored.
template <typename T, typename Tc, int ACT>
int gluBackwardDevice OVRA_GLU_BACKWARD_PARAMS {
  (void)lram_pingpong_offset;
  (void)sram_pingpong_offset;
  if (M < 0 || N < 0 || input_dtype_width != static_cast<int>(sizeof(T))) return kKernelRefused;
  const int64_t rows = M, pairs = N;
  if (rows > 0 && pairs > 0) {
    // The blocks must cover every row and the largest column share a core gets.
    const KeshLaunchInfo& launch = ovra_extra::device::currentLaunch();
    // A zero launch dimension would be a zero divisor in the per-core share below.
    if (launch.dim.x == 0 || launch.dim.y == 0) return kKernelRefused;
    // Pairs are split over dim.y, then each share over dim.x, rounding up both times; for example,
    // 1000 pairs with dim.y = 4 and dim.x = 16 gives 250, then 16 per core.
    const int64_t n_per_core = ceilDiv<int64_t>(ceilDiv<int64_t>(pairs, launch.dim.y), launch.dim.x);
    // The block products are taken in int64_t so a large size times count cannot overflow int.
    if (m_block_size < 1 || m_block_num < 1 || int64_t{m_block_size} * m_block_num < rows) return kKernelRefused;
    if (n_block_size < 1 || n_block_num < 1 || int64_t{n_block_size} * n_block_num < n_per_core) return kKernelRefused;
  }
  const int64_t in_elements = checkedProduct(rows, 2 * pairs), out_elements = rows * pairs;
  if (!spanOk(input, in_elements, sizeof(T)) || !spanOk(grad_output, out_elements, sizeof(T)) ||
      !spanOk(grad_input, in_elements, sizeof(T)) || (bias && !spanOk(bias, 2 * pairs, sizeof(T))) ||
      (grad_bias && !spanOk(grad_bias, 2 * pairs, sizeof(T))))
    return kKernelRefused;

  const Backward<T, ACT> bw{static_cast<const T*>(input), static_cast<const T*>(grad_output),
                            static_cast<const T*>(bias), static_cast<T*>(grad_input), pairs};
  if (!grad_bias) {
    // Each unit gets about 16384 pairs of rows; 1000 pairs gives 16 rows per unit, and more than
    // 16384 pairs gives one row.
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 14) / std::max<int64_t>(pairs, 1));
    // Without a bias gradient, every row is independent, so rows are split freely and each row is
    // written by exactly one unit.
    ovra_extra::device::parallelFor(rows, grain, [&](int64_t begin, int64_t end) {
      float da, dg;
      for (int64_t r = begin; r < end; ++r)
        for (int64_t c = 0; c < pairs; ++c) bw.pair(r, c, &da, &dg);
    });
    return kKernelOk;
  }
  T* gb = static_cast<T*>(grad_bias);
  const int64_t chunks = ceilDiv(pairs, kPairsPerChunk);
  ovra_extra::device::parallelFor(chunks, 1, [&](int64_t begin, int64_t end) {
    // The double accumulators are sized for a full chunk and reused for every chunk this unit
    // takes.
    double sum_a[kPairsPerChunk], sum_g[kPairsPerChunk];
    for (int64_t chunk = begin; chunk < end; ++chunk) {
      // The last chunk may be short; for example, with 130 pairs the chunks are [0, 64), [64, 128)
      // and [128, 130).
      const int64_t c0 = chunk * kPairsPerChunk, c1 = std::min(pairs, c0 + kPairsPerChunk);
      std::fill(sum_a, sum_a + kPairsPerChunk, 0.0);
      std::fill(sum_g, sum_g + kPairsPerChunk, 0.0);
      // Rows are added in a fixed order within one unit, so each sum is the same for any thread
      // count.
      for (int64_t r = 0; r < rows; ++r) {
        for (int64_t c = c0; c < c1; ++c) {
          float da, dg;
          bw.pair(r, c, &da, &dg);
          sum_a[c - c0] += da;
          sum_g[c - c0] += dg;
        }
      }
      // Sums land at c for the activated half and at pairs + c for the gate half, matching the
      // bias layout.
      for (int64_t c = c0; c < c1; ++c) {
        storeSum(gb, c, sum_a[c - c0]);
        storeSum(gb, pairs + c, sum_g[c - c0]);
      }
    }
  });
  return kKernelOk;
}

}  // namespace

template <typename T, typename Tc, int ACT>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnion1KernelBiasActivationGluBackward, (T, Tc, ACT), OVRA_GLU_BACKWARD_PARAMS,
                          OVRA_GLU_BACKWARD_ARGS)

// Nullable pointers (0-based): input 0, grad_output 1 and grad_input 3 (not
// read without rows), bias 2, grad_bias 4.
#define GLU_BACKWARD_KERNELS(K)                                                                                       \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardIffLi0EEvPKvS1_S1_PvS2_iiiiiiiii",                                   \
    (QDXUnion1KernelBiasActivationGluBackward<float, float, 0>), (gluBackwardDevice<float, float, 0>), 0, 1, 2, 3, 4) \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardIffLi1EEvPKvS1_S1_PvS2_iiiiiiiii",                                   \
    (QDXUnion1KernelBiasActivationGluBackward<float, float, 1>), (gluBackwardDevice<float, float, 1>), 0, 1, 2, 3, 4) \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardIDhfLi0EEvPKvS1_S1_PvS2_iiiiiiiii",                                  \
    (QDXUnion1KernelBiasActivationGluBackward<half, float, 0>), (gluBackwardDevice<half, float, 0>), 0, 1, 2, 3, 4)   \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardIDhfLi1EEvPKvS1_S1_PvS2_iiiiiiiii",                                  \
    (QDXUnion1KernelBiasActivationGluBackward<half, float, 1>), (gluBackwardDevice<half, float, 1>), 0, 1, 2, 3, 4)   \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardI15__kesh_bfloat16fLi0EEvPKvS2_S2_PvS3_iiiiiiiii",                   \
    (QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 0>),                                            \
    (gluBackwardDevice<__kesh_bfloat16, float, 0>), 0, 1, 2, 3, 4)                                                    \
  K("_Z40QDXUnion1KernelBiasActivationGluBackwardI15__kesh_bfloat16fLi1EEvPKvS2_S2_PvS3_iiiiiiiii",                   \
    (QDXUnion1KernelBiasActivationGluBackward<__kesh_bfloat16, float, 1>),                                            \
    (gluBackwardDevice<__kesh_bfloat16, float, 1>), 0, 1, 2, 3, 4)
OVRA_DEVICE_IMAGE(GLU_BACKWARD_KERNELS)
