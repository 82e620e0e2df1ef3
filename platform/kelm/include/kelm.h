#ifndef KELM_H_
#define KELM_H_
// Emulated accelerator driver (libkelm.so): contexts, devices, attributes, export table.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int JXresult;            // 0 = success
enum {
  JX_SUCCESS = 0,
  JX_ERROR_INVALID_VALUE = 1,
  JX_ERROR_INVALID_DEVICE = 101,
  JX_ERROR_INVALID_CONTEXT = 201,
  JX_ERROR_NOT_FOUND = 500,
};
typedef uint64_t JXdevice;       // driver device handle (not an ordinal)
typedef struct JXcontext_st JXcontext_st;
typedef JXcontext_st* JXcontext;
typedef struct JXqueue_st JXqueue_st;

typedef enum {
  JX_CTX_CONFIG_CLUSTER_LIMIT = 1,  // clusters one launch may use
  JX_CTX_CONFIG_JOB_LIMIT = 2,      // largest task type (core count) the context permits
} JXctxConfigParam;

typedef enum {
  JX_DEVICE_ATTRIBUTE_CLUSTER_COUNT = 517,
  JX_DEVICE_ATTRIBUTE_CORES_PER_CLUSTER = 518,
  JX_DEVICE_ATTRIBUTE_LRAM_SIZE = 770,
  JX_DEVICE_ATTRIBUTE_PRAM_SIZE = 771,
  JX_DEVICE_ATTRIBUTE_SRAM_SIZE = 774,
  JX_DEVICE_ATTRIBUTE_CLOCK_RATE = 1026,
  JX_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE = 1027,
  JX_DEVICE_ATTRIBUTE_MEMORY_BUS_WIDTH = 1028,
} JXdevice_attribute;
// Device handles are opaque 64-bit values, not ordinals: jxDeviceGet maps an
// ordinal to its handle.

JXresult jxCtxGetCurrent(JXcontext* ctx);
JXresult jxGetCtxConfigParam_pt(JXcontext ctx, int param, void* value);
JXresult jxDeviceGet(JXdevice* device, int ordinal);
JXresult jxDeviceGetCount(int* count);
JXresult jxDeviceGetAttribute(int* value, int attribute, JXdevice device);
JXresult jxDeviceGetName(char* name, int len, JXdevice device);
// Export table: look up a driver export by name ("jxTrelkGetHooklibSharedData").
JXresult jxGetExportFunction(const char* name, void** fn);

#ifdef __cplusplus
}
#endif
#endif  // KELM_H_
