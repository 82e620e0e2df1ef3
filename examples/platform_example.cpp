// The emulated platform at work: create a handle, allocate device memory,
// copy data in, launch a small kernel on the handle's queue, wait, copy the
// result back and show what the runtime recorded about the launch.
//
// The kernel (y = a * x + y) is written the way the library writes its
// kernels: a host launch stub, a device function and the file's device image.
#include <cstdio>
#include <vector>

#include "core/device_code.h"
#include "core/launch.h"
#include "emu_control.h"
#include "ovra.h"

// Host launch stub: a function with the kernel's name and parameters.
void QDXExampleAxpy(float* y, const float* x, float a, int n);
OVRA_KERNEL_STUB(QDXExampleAxpy, (float* y, const float* x, float a, int n), y, x, a, n)

namespace {
// Device code: computes the whole launch.
void axpyDevice(float* y, const float* x, float a, int n) {
  for (int i = 0; i < n; ++i) y[i] += a * x[i];
}
}  // namespace

#define EXAMPLE_KERNELS(K) K("_Z14QDXExampleAxpyPfPKffi", QDXExampleAxpy, axpyDevice)
OVRA_DEVICE_IMAGE(EXAMPLE_KERNELS)

#define CHECK_OK(call)                                              \
  do {                                                              \
    if ((call) != 0) {                                              \
      std::fprintf(stderr, "%s failed (line %d)\n", #call, __LINE__); \
      return 1;                                                     \
    }                                                               \
  } while (0)

int main() {
  ovraHandle_t handle = nullptr;
  CHECK_OK(ovraCreate(&handle));
  vuskQueue_t queue = nullptr;
  CHECK_OK(ovraGetQueue(handle, &queue));
  JXdevice device = 0;
  CHECK_OK(ovraGetDevice(handle, &device));
  char name[64] = {0};
  int clusters = 0, cores = 0;
  CHECK_OK(jxDeviceGetName(name, sizeof name, device));
  CHECK_OK(jxDeviceGetAttribute(&clusters, JX_DEVICE_ATTRIBUTE_CLUSTER_COUNT, device));
  CHECK_OK(jxDeviceGetAttribute(&cores, JX_DEVICE_ATTRIBUTE_CORES_PER_CLUSTER, device));
  std::printf("device %s: %d clusters of %d cores\n", name, clusters, cores);

  const int n = 8;
  std::vector<float> x(n), y(n);
  for (int i = 0; i < n; ++i) {
    x[i] = static_cast<float>(i);
    y[i] = 100.0f;
  }
  float* dx = nullptr;
  float* dy = nullptr;
  CHECK_OK(vuskMalloc(reinterpret_cast<void**>(&dx), n * sizeof(float)));
  CHECK_OK(vuskMalloc(reinterpret_cast<void**>(&dy), n * sizeof(float)));
  CHECK_OK(vuskMemcpy(dx, x.data(), n * sizeof(float), VUSK_MEM_TRANS_DIR_HOST2DEV));
  CHECK_OK(vuskMemcpy(dy, y.data(), n * sizeof(float), VUSK_MEM_TRANS_DIR_HOST2DEV));

  // One Union1 task per cluster the context allows, as the launch policies choose.
  JXcontext ctx = nullptr;
  int cluster_limit = 0;
  CHECK_OK(jxCtxGetCurrent(&ctx));
  CHECK_OK(jxGetCtxConfigParam_pt(ctx, JX_CTX_CONFIG_CLUSTER_LIMIT, &cluster_limit));
  const ovra_extra::LaunchConfig cfg{{static_cast<uint32_t>(cores), static_cast<uint32_t>(cluster_limit), 1},
                                     VUSK_FUNC_TYPE_UNION1, queue};
  CHECK_OK(ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked,
                                    "(QDXExampleAxpy<<<k_dim, k_type, queue>>>( dy, dx, 2.0f, n))", QDXExampleAxpy, dy,
                                    dx, 2.0f, n));
  CHECK_OK(vuskQueueSync(queue));
  CHECK_OK(vuskMemcpy(y.data(), dy, n * sizeof(float), VUSK_MEM_TRANS_DIR_DEV2HOST));

  std::printf("y = 2 * x + 100:");
  for (float v : y) std::printf(" %g", v);
  std::printf("\n");
  for (const emu::LaunchRecord& r : emu::launchLog()) {
    std::printf("launch %s <<<{%u, %u, %u}, type %d>>> (", r.kernel.c_str(), r.dim.x, r.dim.y, r.dim.z,
                static_cast<int>(r.type));
    for (size_t i = 0; i < r.args.size(); ++i) std::printf("%s%s", i ? ", " : "", r.args[i].text().c_str());
    std::printf(")%s\n", r.executed ? "" : " not executed");
  }

  CHECK_OK(vuskFree(dx));
  CHECK_OK(vuskFree(dy));
  CHECK_OK(ovraDestroy(handle));
  return 0;
}
