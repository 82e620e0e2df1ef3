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
#define KESH_FATBIN_VERSION 1u

// ---------------------------------------------------------------------------
// Device image format of the emulated accelerator.
//
// An image is an array of KeshKernelEntry: entry 0 is the header (name
// KESH_IMAGE_MAGIC, everything else zero), then one entry per kernel, then a
// terminating entry whose name is NULL. Each kernel entry carries its mangled
// name, the function that runs it on the emulated device, and its parameter
// signature, which launch validation and the launch log use.
// ---------------------------------------------------------------------------
#define KESH_IMAGE_MAGIC "KESH-IMAGE-1"

typedef enum {
  KESH_ARG_POINTER = 1,  // device address; checked against live device blocks
  KESH_ARG_INT = 2,      // signed integer of `size` bytes
  KESH_ARG_UINT = 3,     // unsigned integer of `size` bytes
  KESH_ARG_FLOAT = 4,    // float (4) or double (8)
  KESH_ARG_BOOL = 5,
  KESH_ARG_ENUM = 6,     // enumeration, signed integer of `size` bytes
  KESH_ARG_HALF = 7,     // half by value
  KESH_ARG_BFLOAT16 = 8, // __kesh_bfloat16 by value
  KESH_ARG_STRUCT = 9,   // record by value, `size` bytes
} KeshArgKind;

enum {
  KESH_ARG_NULLABLE = 1,   // a pointer argument that may be NULL
  KESH_ARG_UNCHECKED = 2,  // a pointer argument that is not device memory (never checked)
};

typedef struct {
  uint8_t kind;   // KeshArgKind
  uint8_t flags;  // KESH_ARG_NULLABLE, KESH_ARG_UNCHECKED
  uint16_t size;  // bytes of the argument's value
} KeshArgSpec;

// What a kernel is told about its launch.
typedef struct {
  vuskDim3_t dim;
  vuskFunctionType_t type;
  int device;             // device ordinal
  int clusters;           // clusters of the device
  int cores_per_cluster;  // cores of one cluster
} KeshLaunchInfo;

// Runs the kernel over the whole launch. args[i] points at the value of
// parameter i. Returns 0, or a non-zero code when the kernel failed.
typedef int (*KeshEntryFn)(void** args, const KeshLaunchInfo* launch);

typedef struct {
  const char* name;         // mangled kernel name (KESH_IMAGE_MAGIC in the header entry)
  KeshEntryFn entry;
  const KeshArgSpec* args;  // nargs parameter descriptions
  uint32_t nargs;
  uint32_t reserved;
} KeshKernelEntry;

void** __keshRegisterFatBinary(void* fat_bin_wrapper);
void __keshRegisterFunction(void** image_handle, const char* host_stub, char* device_fun, const char* device_name,
                            int thread_limit, void* tid, void* bid, void* dim);
void __keshUnregisterFatBinary(void** image_handle);
int __keshPushCallConfiguration(vuskDim3_t dim, vuskFunctionType_t type, JXqueue_st* queue);
int __keshPopCallConfiguration(vuskDim3_t* dim, vuskFunctionType_t* type, JXqueue_st** queue);

// Device-side query: non-zero when [ptr, ptr + bytes) lies inside one live
// device block. Kernels may use it to refuse extents that their host side got
// wrong instead of touching foreign memory.
int __keshDeviceRangeValid(const void* ptr, size_t bytes);

#ifdef __cplusplus
}
#endif
#endif  // KESH_RUNTIME_H_
