// Emulated base library: handle, tensor, sequence-data, activation and random
// generator descriptors. Every call checks its arguments and answers with a
// status; nothing here throws or crashes on bad input.
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ovra.h"

// This is the object behind ovraHandle_t. queue starts as own_queue and can be redirected by
// ovraSetQueue, but only own_queue is released by ovraDestroy.
struct ovraContext {
  int ordinal = 0;
  JXdevice device = 0;
  vuskQueue_t queue = nullptr;      // the queue launches go to
  vuskQueue_t own_queue = nullptr;  // created with the handle, destroyed with it
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
};

// This is the object behind ovraTensorDescriptor_t. setTensor keeps dims and strides beyond dim at
// zero.
struct ovraTensorStruct {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  ovraDataType_t onchip_dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int64_t dims[8] = {0};
  int64_t strides[8] = {0};
  int position = 0;
  float scale = 1.0f;
  int offset = 0;
};

// When has_padding is set, padding holds one element of dtype, at most 8 bytes, the largest size
// that ovraGetSizeOfDataType reports.
struct ovraSeqDataStruct {
  ovraSeqDataLayout_t layout = OVRA_SEQDATA_NBTC;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int64_t dims[8] = {0};
  std::vector<int> seq_lengths;
  bool has_padding = false;
  uint8_t padding[8] = {0};
};

struct ovraActivationStruct {
  ovraActivationMode_t mode = OVRA_ACTIVATION_IDENTITY;
  ovraActivationPreference_t prefer = OVRA_ACTIVATION_HIGH_PRECISION;
  ovraNanPropagation_t nan_prop = OVRA_NOT_PROPAGATE_NAN;
  float coef = 0.0f;
  int sliced_dim = 0;
  float gamma = 0.0f;
  float scale = 0.0f;
  bool is_result = false;
  bool approximate = false;
};

// This holds the generator settings only; ovraRandCreateGenerator overrides the default type.
struct ovraRandGenerator {
  ovraRandRngType_t type = OVRA_RAND_RNG_PHILOX;
  uint64_t seed = 0;
  uint64_t offset = 0;
};

namespace {

constexpr int kMaxDims = 8;

// OVRA_DTYPE_INVALID is accepted too, so it can be stored, but ovraGetSizeOfDataType rejects it.
bool validDataType(int d) {
  switch (d) {
    case OVRA_DTYPE_INVALID: case OVRA_DTYPE_HALF: case OVRA_DTYPE_FLOAT: case OVRA_DTYPE_INT8:
    case OVRA_DTYPE_INT16: case OVRA_DTYPE_INT31: case OVRA_DTYPE_INT32: case OVRA_DTYPE_UINT8:
    case OVRA_DTYPE_BOOL: case OVRA_DTYPE_INT64: case OVRA_DTYPE_DOUBLE: case OVRA_DTYPE_UINT16:
    case OVRA_DTYPE_UINT32: case OVRA_DTYPE_BFLOAT16: case OVRA_DTYPE_UINT64:
    case OVRA_DTYPE_COMPLEX_HALF: case OVRA_DTYPE_COMPLEX_FLOAT: return true;
    default: return false;
  }
}

// The check relies on the layout codes running without gaps from NCHW to NCL.
bool validLayout(int l) { return l >= OVRA_LAYOUT_NCHW && l <= OVRA_LAYOUT_NCL; }

// Checks rank, dims and (when given) strides. The product of the non-zero
// dims must fit in int64: it is the outermost packed stride, which a zero
// dim elsewhere does not make any smaller.
template <typename T>
bool validShape(int dimNb, const T* dims, const T* strides, bool need_strides) {
  // Rank 0 is accepted without looking at dims or strides, which may then be null.
  if (dimNb < 0 || dimNb > kMaxDims) return false;
  if (dimNb == 0) return true;
  if (!dims || (need_strides && !strides)) return false;
  int64_t extent = 1;
  for (int i = 0; i < dimNb; ++i) {
    // Strides are only checked for sign, not against the dims.
    if (dims[i] < 0 || (strides && strides[i] < 0)) return false;
    // For example, dims {2, 0, 3} give an extent of 6. Zero dims are skipped because multiplying
    // by zero would hide an overflow in the others.
    if (dims[i] != 0 && __builtin_mul_overflow(extent, static_cast<int64_t>(dims[i]), &extent)) return false;
  }
  return true;
}

template <typename T>
ovraStatus_t setTensor(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype, int dimNb,
                       const T* dims, const T* strides, bool need_strides) {
  // On any rejection the descriptor is left as it was.
  if (!desc || !validLayout(layout) || !validDataType(dtype) || !validShape(dimNb, dims, strides, need_strides))
    return OVRA_STATUS_BAD_PARAM;
  desc->layout = layout;
  desc->dtype = dtype;
  desc->dim = dimNb;
  // Packed strides are built from the innermost dim outwards, with a zero dim counting as 1. For
  // example, dims {2, 0, 3} without strides give strides {3, 3, 1}. validShape has already ensured
  // the running product cannot overflow.
  int64_t stride = 1;
  for (int i = dimNb - 1; i >= 0; --i) {
    desc->dims[i] = static_cast<int64_t>(dims[i]);
    desc->strides[i] = strides ? static_cast<int64_t>(strides[i]) : stride;
    stride *= desc->dims[i] > 0 ? desc->dims[i] : 1;
  }
  // This clears slots left over from an earlier setting with a higher rank.
  for (int i = dimNb; i < kMaxDims; ++i) desc->dims[i] = desc->strides[i] = 0;
  return OVRA_STATUS_SUCCESS;
}

// Copies values into a 32-bit array; values beyond int32 saturate and report overflow.
ovraStatus_t copyInt32(const int64_t* from, int n, int* to) {
  // Copying continues after a saturation. For example, {3000000000, 4} becomes {2147483647, 4}
  // with OVRA_STATUS_NUMERICAL_OVERFLOW. Only the upper bound is checked, since stored dims and
  // strides are never negative.
  ovraStatus_t status = OVRA_STATUS_SUCCESS;
  for (int i = 0; i < n; ++i) {
    if (from[i] > std::numeric_limits<int>::max()) {
      to[i] = std::numeric_limits<int>::max();
      status = OVRA_STATUS_NUMERICAL_OVERFLOW;
    } else {
      to[i] = static_cast<int>(from[i]);
    }
  }
  return status;
}

// nothrow new turns an allocation failure into OVRA_STATUS_ALLOC_FAILED instead of an exception
// crossing the C interface.
template <typename T>
ovraStatus_t createObject(T** out) {
  if (!out) return OVRA_STATUS_BAD_PARAM;
  *out = new (std::nothrow) T();
  return *out ? OVRA_STATUS_SUCCESS : OVRA_STATUS_ALLOC_FAILED;
}

template <typename T>
ovraStatus_t destroyObject(T* p) {
  if (!p) return OVRA_STATUS_BAD_PARAM;
  delete p;
  return OVRA_STATUS_SUCCESS;
}

// This lets getters skip any output the caller passed as null.
template <typename T>
void put(T* out, const T& v) {
  if (out) *out = v;
}

}  // namespace

extern "C" {

// ---- handle ------------------------------------------------------------------
ovraStatus_t ovraCreate(ovraHandle_t* handle) {
  // *handle is cleared first, so it is null on every later failure.
  if (!handle) return OVRA_STATUS_BAD_PARAM;
  *handle = nullptr;
  int ordinal = -1;
  // A handle needs a current device on the calling thread, and its ordinal is then mapped to the
  // driver's opaque device handle.
  if (vuskGetDevice(&ordinal) != vuskSuccess || ordinal < 0) return OVRA_STATUS_NOT_INITIALIZED;
  JXdevice device = 0;
  if (jxDeviceGet(&device, ordinal) != JX_SUCCESS) return OVRA_STATUS_NOT_INITIALIZED;
  ovraContext* ctx = new (std::nothrow) ovraContext();
  if (!ctx) return OVRA_STATUS_ALLOC_FAILED;
  // If the queue cannot be created, the context is freed before returning.
  if (vuskQueueCreate(&ctx->own_queue) != vuskSuccess) {
    delete ctx;
    return OVRA_STATUS_INTERNAL_ERROR;
  }
  ctx->ordinal = ordinal;
  ctx->device = device;
  ctx->queue = ctx->own_queue;
  *handle = ctx;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraDestroy(ovraHandle_t handle) {
  if (!handle) return OVRA_STATUS_BAD_PARAM;
  // Synchronizing first lets work already queued on the handle's own queue finish before that
  // queue is destroyed. A queue installed with ovraSetQueue is neither synchronized nor destroyed.
  if (handle->own_queue) {
    vuskQueueSync(handle->own_queue);
    vuskQueueDestroy(handle->own_queue);
  }
  delete handle;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraSetQueue(ovraHandle_t handle, vuskQueue_t queue) {
  if (!handle) return OVRA_STATUS_BAD_PARAM;
  // Any queue value is accepted, null included, and the caller keeps ownership of it.
  handle->queue = queue;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetQueue(ovraHandle_t handle, vuskQueue_t* queue) {
  if (!handle || !queue) return OVRA_STATUS_BAD_PARAM;
  *queue = handle->queue;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetDevice(ovraHandle_t handle, JXdevice* device) {
  if (!handle || !device) return OVRA_STATUS_BAD_PARAM;
  *device = handle->device;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetQuantizeRoundMode(ovraHandle_t handle, ovraQuantizeRoundMode_t* mode) {
  if (!handle || !mode) return OVRA_STATUS_BAD_PARAM;
  *mode = handle->round_mode;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraSetQuantizeRoundMode(ovraHandle_t handle, ovraQuantizeRoundMode_t mode) {
  if (!handle || mode < OVRA_ROUND_HALF_TO_EVEN || mode > OVRA_ROUND_HALF_OFF_ZERO) return OVRA_STATUS_BAD_PARAM;
  handle->round_mode = mode;
  return OVRA_STATUS_SUCCESS;
}

// ---- tensor descriptors ----------------------------------------------------------------
ovraStatus_t ovraCreateTensorDescriptor(ovraTensorDescriptor_t* desc) { return createObject(desc); }
ovraStatus_t ovraDestroyTensorDescriptor(ovraTensorDescriptor_t desc) { return destroyObject(desc); }

// All four setters share setTensor. The plain forms compute packed strides, while the Ex forms
// require the caller's strides.
ovraStatus_t ovraSetTensorDescriptor(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype,
                                     int dimNb, const int dimSize[]) {
  return setTensor<int>(desc, layout, dtype, dimNb, dimSize, nullptr, false);
}

ovraStatus_t ovraSetTensorDescriptor_v2(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype,
                                        int dimNb, const int64_t dimSize[]) {
  return setTensor<int64_t>(desc, layout, dtype, dimNb, dimSize, nullptr, false);
}

ovraStatus_t ovraSetTensorDescriptorEx(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype,
                                       int dimNb, const int dimSize[], const int dimStride[]) {
  return setTensor<int>(desc, layout, dtype, dimNb, dimSize, dimStride, true);
}

ovraStatus_t ovraSetTensorDescriptorEx_v2(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout,
                                          ovraDataType_t dtype, int dimNb, const int64_t dimSize[],
                                          const int64_t dimStride[]) {
  return setTensor<int64_t>(desc, layout, dtype, dimNb, dimSize, dimStride, true);
}

ovraStatus_t ovraGetTensorDescriptor(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                     ovraDataType_t* dtype, int* dimNb, int dimSize[]) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(layout, desc->layout);
  put(dtype, desc->dtype);
  put(dimNb, desc->dim);
  // dimSize must have room for dim entries. When the result is OVRA_STATUS_NUMERICAL_OVERFLOW, all
  // other outputs have still been written.
  return dimSize ? copyInt32(desc->dims, desc->dim, dimSize) : OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetTensorDescriptor_v2(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                        ovraDataType_t* dtype, int* dimNb, int64_t dimSize[]) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(layout, desc->layout);
  put(dtype, desc->dtype);
  put(dimNb, desc->dim);
  // dimSize needs room for dim entries; rank 0 copies nothing.
  if (dimSize) std::memcpy(dimSize, desc->dims, sizeof(int64_t) * desc->dim);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetTensorDescriptorEx(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                       ovraDataType_t* dtype, int* dimNb, int dimSize[], int dimStride[]) {
  ovraStatus_t status = ovraGetTensorDescriptor(desc, layout, dtype, dimNb, dimSize);
  // Only a null descriptor stops here. An overflow in the dims still lets the strides be copied,
  // and the dims status takes precedence over the strides status.
  if (status == OVRA_STATUS_BAD_PARAM || !dimStride) return status;
  ovraStatus_t s2 = copyInt32(desc->strides, desc->dim, dimStride);
  return status != OVRA_STATUS_SUCCESS ? status : s2;
}

ovraStatus_t ovraGetTensorDescriptorEx_v2(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                          ovraDataType_t* dtype, int* dimNb, int64_t dimSize[],
                                          int64_t dimStride[]) {
  ovraStatus_t status = ovraGetTensorDescriptor_v2(desc, layout, dtype, dimNb, dimSize);
  // The _v2 getter fails only on a null descriptor, because 64-bit copies never overflow.
  if (status != OVRA_STATUS_SUCCESS) return status;
  if (dimStride) std::memcpy(dimStride, desc->strides, sizeof(int64_t) * desc->dim);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraSetTensorDescriptorOnchipDataType(ovraTensorDescriptor_t desc, ovraDataType_t onchip_dtype) {
  // validDataType admits OVRA_DTYPE_INVALID, so this call can also reset the on-chip type.
  if (!desc || !validDataType(onchip_dtype)) return OVRA_STATUS_BAD_PARAM;
  desc->onchip_dtype = onchip_dtype;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetTensorDescriptorOnchipDataType(const ovraTensorDescriptor_t desc, ovraDataType_t* onchip_dtype) {
  if (!desc || !onchip_dtype) return OVRA_STATUS_BAD_PARAM;
  *onchip_dtype = desc->onchip_dtype;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraSetTensorDescriptorPositionAndScale(ovraTensorDescriptor_t desc, int position, float scale) {
  // Position and scale are stored without any range check.
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  desc->position = position;
  desc->scale = scale;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetTensorDescriptorPositionAndScale(const ovraTensorDescriptor_t desc, int* position, float* scale) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(position, desc->position);
  put(scale, desc->scale);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraSetTensorDescriptorPositionScaleAndOffset(ovraTensorDescriptor_t desc, int position, float scale,
                                                           int offset) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  desc->position = position;
  desc->scale = scale;
  desc->offset = offset;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetTensorDescriptorPositionScaleAndOffset(const ovraTensorDescriptor_t desc, int* position,
                                                           float* scale, int* offset) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(position, desc->position);
  put(scale, desc->scale);
  put(offset, desc->offset);
  return OVRA_STATUS_SUCCESS;
}

size_t ovraGetTensorElementNum(const ovraTensorDescriptor_t desc) {
  // Rank 0 yields 0 rather than 1, and any zero dim makes the product 0.
  if (!desc || desc->dim == 0) return 0;
  size_t n = 1;
  for (int i = 0; i < desc->dim; ++i) n *= static_cast<size_t>(desc->dims[i]);
  return n;
}

ovraStatus_t ovraGetSizeOfDataType(ovraDataType_t dtype, size_t* size) {
  if (!size) return OVRA_STATUS_BAD_PARAM;
  // Complex types count both parts, so complex half is 4 bytes and complex float 8. Unknown types
  // and INVALID leave *size untouched.
  switch (dtype) {
    case OVRA_DTYPE_INT8: case OVRA_DTYPE_UINT8: case OVRA_DTYPE_BOOL: *size = 1; break;
    case OVRA_DTYPE_HALF: case OVRA_DTYPE_INT16: case OVRA_DTYPE_UINT16: case OVRA_DTYPE_BFLOAT16: *size = 2; break;
    case OVRA_DTYPE_FLOAT: case OVRA_DTYPE_INT31: case OVRA_DTYPE_INT32: case OVRA_DTYPE_UINT32:
    case OVRA_DTYPE_COMPLEX_HALF: *size = 4; break;
    case OVRA_DTYPE_INT64: case OVRA_DTYPE_DOUBLE: case OVRA_DTYPE_UINT64: case OVRA_DTYPE_COMPLEX_FLOAT:
      *size = 8; break;
    default: return OVRA_STATUS_BAD_PARAM;
  }
  return OVRA_STATUS_SUCCESS;
}

// ---- sequence-data descriptors -----------------------------------------------------------
ovraStatus_t ovraCreateSeqDataDescriptor(ovraSeqDataDescriptor_t* desc) { return createObject(desc); }
ovraStatus_t ovraDestroySeqDataDescriptor(ovraSeqDataDescriptor_t desc) { return destroyObject(desc); }

ovraStatus_t ovraSetSeqDataDescriptor_v2(ovraSeqDataDescriptor_t desc, ovraSeqDataLayout_t layout,
                                         ovraDataType_t dtype, int dimNb, const int64_t dimSize[],
                                         int seqLengthArraySize, const int seqLengthArray[], void* paddingFill) {
  // Every check comes before any field is changed.
  if (!desc || !validDataType(dtype) || !validShape<int64_t>(dimNb, dimSize, nullptr, false)) return OVRA_STATUS_BAD_PARAM;
  if (layout != OVRA_SEQDATA_TNBC && layout != OVRA_SEQDATA_NBTC && layout != OVRA_SEQDATA_NTBC) return OVRA_STATUS_BAD_PARAM;
  if (seqLengthArraySize < 0 || (seqLengthArraySize > 0 && !seqLengthArray)) return OVRA_STATUS_BAD_PARAM;
  for (int i = 0; i < seqLengthArraySize; ++i)
    if (seqLengthArray[i] < 0) return OVRA_STATUS_BAD_PARAM;
  size_t elem = 0;
  // The element size is needed only to copy the padding, so a type without a size is rejected only
  // when padding is given.
  if (paddingFill && ovraGetSizeOfDataType(dtype, &elem) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_BAD_PARAM;
  // Assigning the lengths first means an allocation failure returns before any other field
  // changes.
  try {
    // A size of 0 clears the stored lengths, and a null array is then allowed.
    desc->seq_lengths.assign(seqLengthArray, seqLengthArray + seqLengthArraySize);
  } catch (const std::bad_alloc&) {
    return OVRA_STATUS_ALLOC_FAILED;
  }
  desc->layout = layout;
  desc->dtype = dtype;
  desc->dim = dimNb;
  // dimSize is read only below dimNb, so it may be null at rank 0.
  for (int i = 0; i < kMaxDims; ++i) desc->dims[i] = i < dimNb ? dimSize[i] : 0;
  desc->has_padding = paddingFill != nullptr;
  // The buffer is cleared first so that bytes from a wider earlier padding value do not linger
  // past the new element.
  std::memset(desc->padding, 0, sizeof desc->padding);
  if (paddingFill) std::memcpy(desc->padding, paddingFill, elem);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetSeqDataDescriptor_v2(const ovraSeqDataDescriptor_t desc, ovraSeqDataLayout_t* layout,
                                         ovraDataType_t* dtype, int* dimNb, int64_t dimSize[],
                                         int64_t* seqLengthArraySize, int seqLengthArray[], void* paddingFill) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(layout, desc->layout);
  put(dtype, desc->dtype);
  put(dimNb, desc->dim);
  // Callers can pass null arrays first to learn dimNb and the length count, then call again with
  // buffers of that size.
  if (dimSize) std::memcpy(dimSize, desc->dims, sizeof(int64_t) * desc->dim);
  put(seqLengthArraySize, static_cast<int64_t>(desc->seq_lengths.size()));
  if (seqLengthArray && !desc->seq_lengths.empty())
    std::memcpy(seqLengthArray, desc->seq_lengths.data(), sizeof(int) * desc->seq_lengths.size());
  // paddingFill is left untouched when no padding was stored.
  if (paddingFill && desc->has_padding) {
    size_t elem = 0;
    // The stored dtype had a size when the padding was set, so elem is filled in here.
    ovraGetSizeOfDataType(desc->dtype, &elem);
    std::memcpy(paddingFill, desc->padding, elem);
  }
  return OVRA_STATUS_SUCCESS;
}

// ---- activation descriptors ---------------------------------------------------------------
ovraStatus_t ovraCreateActivationDescriptor(ovraActivationDescriptor_t* desc) { return createObject(desc); }
ovraStatus_t ovraDestroyActivationDescriptor(ovraActivationDescriptor_t desc) { return destroyObject(desc); }

ovraStatus_t ovraSetActivationDescriptor(ovraActivationDescriptor_t desc, ovraActivationMode_t mode,
                                         ovraActivationPreference_t prefer, ovraNanPropagation_t nan_prop,
                                         float coef, int sliced_dim, float gamma, float scale, bool is_result,
                                         bool approximate) {
  // Only modes from SIGMOID through SILU are accepted.
  if (!desc || mode < OVRA_ACTIVATION_SIGMOID || mode > OVRA_ACTIVATION_SILU) return OVRA_STATUS_BAD_PARAM;
  if (prefer != OVRA_ACTIVATION_FAST && prefer != OVRA_ACTIVATION_HIGH_PRECISION) return OVRA_STATUS_BAD_PARAM;
  if (nan_prop != OVRA_NOT_PROPAGATE_NAN && nan_prop != OVRA_PROPAGATE_NAN) return OVRA_STATUS_BAD_PARAM;
  *desc = ovraActivationStruct{mode, prefer, nan_prop, coef, sliced_dim, gamma, scale, is_result, approximate};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraGetActivationDescriptor(const ovraActivationDescriptor_t desc, ovraActivationMode_t* mode,
                                         ovraActivationPreference_t* prefer, ovraNanPropagation_t* nan_prop,
                                         float* coef, int* sliced_dim, float* gamma, float* scale, bool* is_result,
                                         bool* approximate) {
  if (!desc) return OVRA_STATUS_BAD_PARAM;
  put(mode, desc->mode);
  put(prefer, desc->prefer);
  put(nan_prop, desc->nan_prop);
  put(coef, desc->coef);
  put(sliced_dim, desc->sliced_dim);
  put(gamma, desc->gamma);
  put(scale, desc->scale);
  put(is_result, desc->is_result);
  put(approximate, desc->approximate);
  return OVRA_STATUS_SUCCESS;
}

// ---- random generator state --------------------------------------------------------------
ovraStatus_t ovraRandCreateGenerator(ovraRandGenerator_t* generator, ovraRandRngType_t type) {
  // The type is checked before allocating, so a bad type creates nothing and *generator is not
  // written.
  if (type < OVRA_RAND_RNG_FAST || type > OVRA_RAND_RNG_PHILOX) return OVRA_STATUS_BAD_PARAM;
  ovraStatus_t status = createObject(generator);
  // A null generator pointer has already been turned into OVRA_STATUS_BAD_PARAM by createObject,
  // so this dereference only happens after a successful allocation.
  if (status == OVRA_STATUS_SUCCESS) (*generator)->type = type;
  return status;
}

ovraStatus_t ovraRandDestroyGenerator(ovraRandGenerator_t generator) { return destroyObject(generator); }

// The seed takes any value and is what ovraRandGetGeneratorPhiloxSeed returns.
ovraStatus_t ovraRandSetSeed(ovraRandGenerator_t generator, uint64_t seed) {
  if (!generator) return OVRA_STATUS_BAD_PARAM;
  generator->seed = seed;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraRandSetPhiloxOffset(ovraRandGenerator_t generator, uint64_t offset) {
  if (!generator) return OVRA_STATUS_BAD_PARAM;
  generator->offset = offset;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraRandGetGeneratorRngType(ovraRandGenerator_t generator, ovraRandRngType_t* type) {
  if (!generator || !type) return OVRA_STATUS_BAD_PARAM;
  *type = generator->type;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraRandGetGeneratorPhiloxSeed(ovraRandGenerator_t generator, uint64_t* seed) {
  if (!generator || !seed) return OVRA_STATUS_BAD_PARAM;
  *seed = generator->seed;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t ovraRandGetGeneratorPhiloxOffset(ovraRandGenerator_t generator, uint64_t* offset) {
  if (!generator || !offset) return OVRA_STATUS_BAD_PARAM;
  *offset = generator->offset;
  return OVRA_STATUS_SUCCESS;
}

}  // extern "C"
