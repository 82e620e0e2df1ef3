#ifndef KESH_RUNTIME_H_
#define KESH_RUNTIME_H_
// Device-compiler runtime calls (implemented in libvusk.so): image and kernel
// registration at load, and the launch configuration a host stub pops.
#include "vusk.h"

#ifdef __cplusplus
extern "C" {
#endif

// One 24-byte record per device image, placed in section .jxFatBinSegment.
typedef struct {
  uint32_t magic;    // 0x466243b1
  uint32_t version;  // 1
  const void* image; // the image in section .jx_fatbin
  const void* reserved;
} FatBinWrapper;

#define KESH_FATBIN_MAGIC 0x466243b1u

void** __keshRegisterFatBinary(void* fat_bin_wrapper);
void __keshRegisterFunction(void** image_handle, const char* host_stub, char* device_fun, const char* device_name,
                            int thread_limit, void* tid, void* bid, void* dim);
void __keshUnregisterFatBinary(void** image_handle);
int __keshPushCallConfiguration(vuskDim3_t dim, vuskFunctionType_t type, JXqueue_st* queue);
int __keshPopCallConfiguration(vuskDim3_t* dim, vuskFunctionType_t* type, JXqueue_st** queue);

#ifdef __cplusplus
}
#endif
#endif  // KESH_RUNTIME_H_
