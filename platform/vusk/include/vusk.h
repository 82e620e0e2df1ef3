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
enum { vuskSuccess = 0 };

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
} vuskMemTransDir_t;

vuskError_t vuskMalloc(void** ptr, size_t bytes);
vuskError_t vuskFree(void* ptr);
vuskError_t vuskMemcpy(void* dst, const void* src, size_t bytes, vuskMemTransDir_t dir);
vuskError_t vuskMemcpyAsync(void* dst, const void* src, size_t bytes, vuskQueue_t queue, vuskMemTransDir_t dir);
vuskError_t vuskMemsetAsync(void* dst, int value, size_t bytes, vuskQueue_t queue);
vuskError_t vuskQueueCreate(vuskQueue_t* queue);
vuskError_t vuskQueueDestroy(vuskQueue_t queue);
vuskError_t vuskQueueSync(vuskQueue_t queue);
vuskError_t vuskSetDevice(int ordinal);
vuskError_t vuskGetDevice(int* ordinal);
vuskError_t vuskGetDeviceCount(int* count);
vuskError_t vuskGetLastError(void);
vuskError_t vuskPeekAtLastError(void);
const char* vuskGetErrorStr(vuskError_t error);
vuskError_t vuskInvokeKernel(const void* kernel, vuskDim3_t dim, vuskFunctionType_t type, void** args,
                             size_t reserved, vuskQueue_t queue);
vuskError_t vuskGetLibVersion(int* major, int* minor, int* patch);

#ifdef __cplusplus
}
#endif
#endif  // VUSK_H_
