// Device code and image of the contract test kernels.
#include "core/device_code.h"
#include "contract_kernels.h"

namespace contract_test {
// Only nineteenDevice writes this, so it holds whatever the most recent QDXTestNineteen<float,
// float> kernel received, and the launch tests read it directly after launchKernel returns.
NineteenSeen g_seen;
}

namespace {

using ovra_extra::device::fromFloat;

void scaleDevice(float* out, const float* in, int n, float scale) {
  // parallelFor passes the lambda half-open ranges [b, e) that together cover [0, n) exactly once,
  // as the DeviceHelpers test checks, so the inner loop touches each element a single time.
  ovra_extra::device::parallelFor(n, 4096, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) out[i] = in[i] * scale;
  });
}

// A plain serial loop: fromFloat<float> returns its input unchanged, while the half and
// __kesh_bfloat16 instances give the rounded bit patterns that the launch tests compare.
template <typename T>
void convertDevice(T* out, const float* in, int n) {
  for (int i = 0; i < n; ++i) out[i] = fromFloat<T>(in[i]);
}

// Computes nothing: T and Tc only select the instance, and the body records every argument so a
// test can check that the stub forwarded each one, in order.
template <typename T, typename Tc>
void nineteenDevice(void* out, void* out_pre, const void* in, const void* scale, const void* bias, const void* add,
                    const void* residual, int rows, int cols, float eps, float alpha, bool b0, bool b1, bool b2,
                    bool b3, bool b4, unsigned long workspace_size, void* workspace, ovraDataType_t dtype) {
  // Brace-initialised in NineteenSeen's field order, which follows the parameter order; grid_x is
  // read from the running launch, so it shows the dim the runtime actually used.
  contract_test::g_seen = {out, out_pre, in, scale, bias, add, residual, rows, cols, eps, alpha,
                           {b0, b1, b2, b3, b4}, workspace_size, workspace, dtype,
                           static_cast<int>(ovra_extra::device::currentLaunch().dim.x)};
}

}  // namespace

// Each stub macro takes the parameter list and then the same names again, in the same order.
// QDXTestUnregistered gets a stub but no row in the table, so launching it finds no registered
// kernel. On the nineteen-parameter row, the trailing 1, 5, 6 and 17 are exactly the parameters
// the launch test sets to nullptr and still sees succeed; a null at index 2 is refused.
OVRA_KERNEL_STUB(QDXTestScale, (float* out, const float* in, int n, float scale), out, in, n, scale)

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXTestConvert, (T), (T* out, const float* in, int n), out, in, n)

template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXTestNineteen, (T, Tc),
                          (void* out, void* out_pre, const void* in, const void* scale, const void* bias,
                           const void* add, const void* residual, int rows, int cols, float eps, float alpha, bool b0,
                           bool b1, bool b2, bool b3, bool b4, unsigned long workspace_size, void* workspace,
                           ovraDataType_t dtype),
                          out, out_pre, in, scale, bias, add, residual, rows, cols, eps, alpha, b0, b1, b2, b3, b4,
                          workspace_size, workspace, dtype)

OVRA_KERNEL_STUB(QDXTestUnregistered, (float* out, int n), out, n)

#define CONTRACT_TEST_KERNELS(K)                                                              \
  K("_Z12QDXTestScalePfPKfif", QDXTestScale, scaleDevice)                                     \
  K("_Z14QDXTestConvertIfEvPT_PKfi", (QDXTestConvert<float>), (convertDevice<float>))         \
  K("_Z14QDXTestConvertIDhEvPT_PKfi", (QDXTestConvert<half>), (convertDevice<half>))          \
  K("_Z14QDXTestConvertI15__kesh_bfloat16EvPT_PKfi", (QDXTestConvert<__kesh_bfloat16>),       \
    (convertDevice<__kesh_bfloat16>))                                                         \
  K("_Z15QDXTestNineteenIffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_14ovraDataType_t",              \
    (QDXTestNineteen<float, float>), (nineteenDevice<float, float>), 1, 5, 6, 17)
OVRA_DEVICE_IMAGE(CONTRACT_TEST_KERNELS)
