#ifndef TESTS_PLATFORM_CONTRACT_KERNELS_H_
#define TESTS_PLATFORM_CONTRACT_KERNELS_H_
// Trivial kernels built with the library's launch contract (core/launch_stub.h,
// core/device_code.h): host stubs declared here, defined with their device
// code in contract_kernels_device.cpp.
#include "core/launch_stub.h"
#include "ovra.h"

// out[i] = in[i] * scale, i < n.
void QDXTestScale(float* out, const float* in, int n, float scale);
// out[i] = in[i] converted to T (round to nearest even), i < n.
template <typename T>
void QDXTestConvert(T* out, const float* in, int n);
// Nineteen parameters of the layernorm kernels' shape; the device side records them.
template <typename T, typename Tc>
void QDXTestNineteen(void* out, void* out_pre, const void* in, const void* scale, const void* bias, const void* add,
                     const void* residual, int rows, int cols, float eps, float alpha, bool b0, bool b1, bool b2,
                     bool b3, bool b4, unsigned long workspace_size, void* workspace, ovraDataType_t dtype);
// A stub whose kernel is in no image.
void QDXTestUnregistered(float* out, int n);

namespace contract_test {
// What the last QDXTestNineteen kernel received.
struct NineteenSeen {
  void* out;
  void* out_pre;
  const void* in;
  const void* scale;
  const void* bias;
  const void* add;
  const void* residual;
  int rows, cols;
  float eps, alpha;
  bool b[5];
  unsigned long workspace_size;
  void* workspace;
  ovraDataType_t dtype;
  int grid_x;  // dim.x of its launch
};
extern NineteenSeen g_seen;
}  // namespace contract_test

#endif  // TESTS_PLATFORM_CONTRACT_KERNELS_H_
