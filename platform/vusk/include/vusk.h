#ifndef VUSK_H_
#define VUSK_H_
// Emulated accelerator runtime (libvusk.so): memory, queues, errors, kernel launch.
#include <stddef.h>
#include <stdint.h>
#include "kelm.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int vuskError_t;  // 0 = success
// Error codes. vuskGetErrorStr gives their texts; the emulator keeps a longer,
// launch-specific explanation of the last failure (platform/emu_control.h).
enum {
  vuskSuccess = 0,
  vuskErrorInvalidValue = 1,           // bad argument (null pointer, bad size or direction)
  vuskErrorMemoryAllocation = 2,       // the allocation could not be satisfied
  vuskErrorInvalidDevicePointer = 3,   // not a live device block, or a range outside one
  vuskErrorInvalidDevice = 4,          // no such device ordinal
  vuskErrorInvalidQueue = 5,           // not a live queue
  vuskErrorInvalidKernel = 6,          // launch refused: the key names no registered kernel
  vuskErrorInvalidTaskType = 7,        // launch refused: not a task type
  vuskErrorJobLimitExceeded = 8,       // launch refused: task type above the context's job limit
  vuskErrorInvalidDims = 9,            // launch refused: dimensions do not fit the task type
  vuskErrorClusterLimitExceeded = 10,  // launch refused: a task needs more clusters than allowed
  vuskErrorInvalidKernelArgument = 11, // launch refused: pointer argument outside every live block
  vuskErrorNullKernelArgument = 12,    // launch refused: null pointer where the kernel needs memory
  vuskErrorMissingConfiguration = 13,  // launch refused: no configuration was pushed
  vuskErrorLaunchFailure = 14,         // a kernel failed while it ran (reported by vuskQueueSync)
  vuskErrorNotSupported = 15,          // operation or conversion not supported
  vuskErrorUnknown = 16,
  vuskErrorMemoryFault = 17,           // a kernel wrote outside its block (reported by vuskQueueSync),
                                       // or vuskFree found the block's guard zone damaged
};

typedef JXqueue_st* vuskQueue_t;

typedef struct {
  uint32_t x;
  uint32_t y;
  uint32_t z;
} vuskDim3_t;

// Task type: the number of cores one task occupies.
typedef enum {
  VUSK_FUNC_TYPE_BLOCK = 1,
  VUSK_FUNC_TYPE_UNION1 = 4,
  VUSK_FUNC_TYPE_UNION2 = 8,
  VUSK_FUNC_TYPE_UNION4 = 16,
  VUSK_FUNC_TYPE_UNION8 = 32,
  VUSK_FUNC_TYPE_UNION16 = 64,
} vuskFunctionType_t;

typedef enum {
  VUSK_MEM_TRANS_DIR_HOST2DEV = 0,
  VUSK_MEM_TRANS_DIR_DEV2DEV = 1,
  VUSK_MEM_TRANS_DIR_DEV2HOST = 2,
  VUSK_MEM_TRANS_DIR_HOST2HOST = 3,
  // The same directions under their older names.
  vuskMemcpyHostToDev = 0,
  vuskMemcpyDevToDev = 1,
  vuskMemcpyDevToHost = 2,
  vuskMemcpyHostToHost = 3,
} vuskMemTransDir_t;

// Element types of vuskCastDataType (host-side conversion).
typedef enum {
  VUSK_INVALID = 0,
  VUSK_FLOAT16 = 1,
  VUSK_FLOAT32 = 2,
  VUSK_INT8 = 3,
  VUSK_INT16 = 4,
  VUSK_INT32 = 6,
  VUSK_UINT8 = 7,
  VUSK_BOOL = 8,
  VUSK_INT64 = 9,
  VUSK_FLOAT64 = 14,
  VUSK_UINT16 = 15,
  VUSK_UINT32 = 16,
  VUSK_BFLOAT16 = 17,
} vuskDataType_t;

// Device memory. Blocks are tracked: vuskFree of anything but the base of a
// live block fails with vuskErrorInvalidDevicePointer.
vuskError_t vuskMalloc(void** ptr, size_t bytes);
vuskError_t vuskFree(void* ptr);
vuskError_t vuskMemcpy(void* dst, const void* src, size_t bytes, vuskMemTransDir_t dir);
vuskError_t vuskMemcpyAsync(void* dst, const void* src, size_t bytes, vuskQueue_t queue, vuskMemTransDir_t dir);
vuskError_t vuskMemsetAsync(void* dst, int value, size_t bytes, vuskQueue_t queue);
vuskError_t vuskMemset(void* dst, int value, size_t bytes);
// Queues run their work in order. A null queue is the current device's default queue.
vuskError_t vuskQueueCreate(vuskQueue_t* queue);
vuskError_t vuskQueueDestroy(vuskQueue_t queue);
vuskError_t vuskQueueSync(vuskQueue_t queue);
vuskError_t vuskSetDevice(int ordinal);
vuskError_t vuskGetDevice(int* ordinal);
vuskError_t vuskGetDeviceCount(int* count);
vuskError_t vuskDeviceSync(void);  // waits for every queue of the current device
vuskError_t vuskGetLastError(void);
vuskError_t vuskPeekAtLastError(void);
const char* vuskGetErrorStr(vuskError_t error);
vuskError_t vuskInvokeKernel(const void* kernel, vuskDim3_t dim, vuskFunctionType_t type, void** args,
                             size_t reserved, vuskQueue_t queue);
// Converts count elements between host arrays (float types round to nearest even;
// integer targets round to nearest even and saturate). param is reserved: pass NULL.
vuskError_t vuskCastDataType(const void* src, vuskDataType_t src_type, void* dst, vuskDataType_t dst_type,
                             int count, const void* param);
vuskError_t vuskGetLibVersion(int* major, int* minor, int* patch);

#ifdef __cplusplus
}
#endif
#endif  // VUSK_H_
