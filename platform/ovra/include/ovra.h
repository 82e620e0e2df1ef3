/*
 * Declares the C interface of an emulated operator library. It works through opaque handles for a
 * context, tensor and sequence-data descriptors, activation descriptors and random generators.
 * Each object is made by its Create call, configured by Set calls, read back through the matching
 * Get calls, and released by Destroy. Most calls return an ovraStatus_t, and every enumeration has
 * explicit numeric values that are int-sized in C++ as well. When compiled as C++, the header also
 * declares the library's C++-linkage helpers after the C block.
 */
#ifndef OVRA_H_
#define OVRA_H_
// Emulated base operator library (libovra.so): handle, tensor and sequence
// descriptors, activation descriptor, random generator state, helpers.
#include <stddef.h>
#include <stdint.h>
#include "vusk.h"

// In C++ the enumerations are int-sized with every int a valid value, as in
// C: a caller may pass any int, and the library reads it before it checks it.
#ifdef __cplusplus
#define OVRA_INT_ENUM_ : int
#else
#define OVRA_INT_ENUM_
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Zero is the only success code; every nonzero value is a distinct failure that callers can
// compare against.
typedef enum OVRA_INT_ENUM_ {
  OVRA_STATUS_SUCCESS = 0,
  OVRA_STATUS_NOT_INITIALIZED = 1,
  OVRA_STATUS_ALLOC_FAILED = 2,
  OVRA_STATUS_BAD_PARAM = 3,
  OVRA_STATUS_INTERNAL_ERROR = 4,
  OVRA_STATUS_MISMATCH = 5,
  OVRA_STATUS_EXECUTION_FAILED = 6,
  OVRA_STATUS_NOT_SUPPORTED = 7,
  OVRA_STATUS_NUMERICAL_OVERFLOW = 8,
} ovraStatus_t;

// The numbering skips 10 and does not follow the order of the names, so code must use the
// constants and never assume contiguous values.
typedef enum OVRA_INT_ENUM_ {
  OVRA_DTYPE_INVALID = 0,
  OVRA_DTYPE_HALF = 1,
  OVRA_DTYPE_FLOAT = 2,
  OVRA_DTYPE_INT8 = 3,
  OVRA_DTYPE_INT16 = 4,
  OVRA_DTYPE_INT31 = 5,
  OVRA_DTYPE_INT32 = 6,
  OVRA_DTYPE_UINT8 = 7,
  OVRA_DTYPE_BOOL = 8,
  OVRA_DTYPE_INT64 = 9,
  OVRA_DTYPE_UINT32 = 11,
  OVRA_DTYPE_UINT64 = 12,
  OVRA_DTYPE_UINT16 = 13,
  OVRA_DTYPE_DOUBLE = 14,
  OVRA_DTYPE_COMPLEX_HALF = 15,   // two halves per element
  OVRA_DTYPE_COMPLEX_FLOAT = 16,  // two floats per element
  OVRA_DTYPE_BFLOAT16 = 17,
} ovraDataType_t;

// Layout values run contiguously from 0 to 10, and getNameOfTensorLayout has a name for each of
// them.
typedef enum OVRA_INT_ENUM_ {
  OVRA_LAYOUT_NCHW = 0,
  OVRA_LAYOUT_NHWC = 1,
  OVRA_LAYOUT_HWCN = 2,
  OVRA_LAYOUT_NDHWC = 3,
  OVRA_LAYOUT_ARRAY = 4,
  OVRA_LAYOUT_NCDHW = 5,
  OVRA_LAYOUT_TNC = 6,
  OVRA_LAYOUT_NTC = 7,
  OVRA_LAYOUT_NC = 8,
  OVRA_LAYOUT_NLC = 9,
  OVRA_LAYOUT_NCL = 10,
} ovraTensorLayout_t;

// A per-handle setting, stored by ovraSetQuantizeRoundMode and read back by
// ovraGetQuantizeRoundMode.
typedef enum OVRA_INT_ENUM_ {
  OVRA_ROUND_HALF_TO_EVEN = 0,
  OVRA_ROUND_HALF_UP = 1,
  OVRA_ROUND_HALF_OFF_ZERO = 2,
} ovraQuantizeRoundMode_t;

// Only these three sparse values are declared; 0 to 3 and 5 name no sequence layout.
typedef enum OVRA_INT_ENUM_ {
  OVRA_SEQDATA_TNBC = 4,
  OVRA_SEQDATA_NBTC = 6,
  OVRA_SEQDATA_NTBC = 7,
} ovraSeqDataLayout_t;

// Chosen once in ovraRandCreateGenerator and reported by ovraRandGetGeneratorRngType.
typedef enum OVRA_INT_ENUM_ {
  OVRA_RAND_RNG_FAST = 0,
  OVRA_RAND_RNG_MTGP32 = 1,
  OVRA_RAND_RNG_PHILOX = 2,
} ovraRandRngType_t;

typedef enum OVRA_INT_ENUM_ {
  OVRA_NOT_PROPAGATE_NAN = 0,
  OVRA_PROPAGATE_NAN = 1,
} ovraNanPropagation_t;

typedef enum OVRA_INT_ENUM_ {
  OVRA_COMPUTATION_FAST = 0,
  OVRA_COMPUTATION_HIGH_PRECISION = 1,
} ovraComputationPreference_t;

typedef enum OVRA_INT_ENUM_ {
  OVRA_ACTIVATION_FAST = 0,
  OVRA_ACTIVATION_HIGH_PRECISION = 1,
} ovraActivationPreference_t;

typedef enum OVRA_INT_ENUM_ {
  OVRA_ACTIVATION_SIGMOID = 0,
  OVRA_ACTIVATION_RELU = 1,
  OVRA_ACTIVATION_TANH = 2,
  OVRA_ACTIVATION_CLIPPED_RELU = 3,
  OVRA_ACTIVATION_ELU = 4,
  OVRA_ACTIVATION_IDENTITY = 5,
  OVRA_ACTIVATION_LEAKYRELU = 6,
  OVRA_ACTIVATION_SELU = 7,
  OVRA_ACTIVATION_GELU = 8,
  OVRA_ACTIVATION_RELU6 = 9,
  OVRA_ACTIVATION_SIGMOID_V2 = 10,
  OVRA_ACTIVATION_HARDSWISH = 11,
  OVRA_ACTIVATION_HARDSIGMOID = 12,
  OVRA_ACTIVATION_SWISH = 13,
  OVRA_ACTIVATION_SILU = 14,
} ovraActivationMode_t;

// The structs behind these five handle types are never defined here, so callers can hold the
// pointers but never look inside them.
typedef struct ovraContext* ovraHandle_t;
typedef struct ovraTensorStruct* ovraTensorDescriptor_t;
typedef struct ovraSeqDataStruct* ovraSeqDataDescriptor_t;
typedef struct ovraActivationStruct* ovraActivationDescriptor_t;
typedef struct ovraRandGenerator* ovraRandGenerator_t;

// Handle.
ovraStatus_t ovraCreate(ovraHandle_t* handle);
// Destroy calls take the handle by value, so the caller's variable still holds the released
// pointer afterwards.
ovraStatus_t ovraDestroy(ovraHandle_t handle);
// A null queue stands for the current device's default queue, as vusk.h describes.
ovraStatus_t ovraSetQueue(ovraHandle_t handle, vuskQueue_t queue);
ovraStatus_t ovraGetQueue(ovraHandle_t handle, vuskQueue_t* queue);
ovraStatus_t ovraGetDevice(ovraHandle_t handle, JXdevice* device);
ovraStatus_t ovraGetQuantizeRoundMode(ovraHandle_t handle, ovraQuantizeRoundMode_t* mode);
ovraStatus_t ovraSetQuantizeRoundMode(ovraHandle_t handle, ovraQuantizeRoundMode_t mode);

// Tensor descriptors (up to 8 dims).
ovraStatus_t ovraCreateTensorDescriptor(ovraTensorDescriptor_t* desc);
ovraStatus_t ovraDestroyTensorDescriptor(ovraTensorDescriptor_t desc);
// The plain forms take int sizes, while the _v2 forms take int64_t so that dimensions past the int
// range fit. dimNb is at most 8.
ovraStatus_t ovraSetTensorDescriptor(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype,
                                     int dimNb, const int dimSize[]);
ovraStatus_t ovraSetTensorDescriptor_v2(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout,
                                        ovraDataType_t dtype, int dimNb, const int64_t dimSize[]);
// The Ex forms also take one stride per dimension, alongside the sizes.
ovraStatus_t ovraSetTensorDescriptorEx(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout, ovraDataType_t dtype,
                                       int dimNb, const int dimSize[], const int dimStride[]);
ovraStatus_t ovraSetTensorDescriptorEx_v2(ovraTensorDescriptor_t desc, ovraTensorLayout_t layout,
                                          ovraDataType_t dtype, int dimNb, const int64_t dimSize[],
                                          const int64_t dimStride[]);
// The caller's dimSize array, and dimStride in the Ex forms, must have room for dimNb entries; 8
// entries always suffice.
ovraStatus_t ovraGetTensorDescriptor(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                     ovraDataType_t* dtype, int* dimNb, int dimSize[]);
ovraStatus_t ovraGetTensorDescriptor_v2(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                        ovraDataType_t* dtype, int* dimNb, int64_t dimSize[]);
ovraStatus_t ovraGetTensorDescriptorEx(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                       ovraDataType_t* dtype, int* dimNb, int dimSize[], int dimStride[]);
ovraStatus_t ovraGetTensorDescriptorEx_v2(const ovraTensorDescriptor_t desc, ovraTensorLayout_t* layout,
                                          ovraDataType_t* dtype, int* dimNb, int64_t dimSize[],
                                          int64_t dimStride[]);
// A second data type per descriptor, kept separately from the dtype given to the Set calls.
ovraStatus_t ovraSetTensorDescriptorOnchipDataType(ovraTensorDescriptor_t desc, ovraDataType_t onchip_dtype);
ovraStatus_t ovraGetTensorDescriptorOnchipDataType(const ovraTensorDescriptor_t desc, ovraDataType_t* onchip_dtype);
ovraStatus_t ovraSetTensorDescriptorPositionAndScale(ovraTensorDescriptor_t desc, int position, float scale);
ovraStatus_t ovraGetTensorDescriptorPositionAndScale(const ovraTensorDescriptor_t desc, int* position, float* scale);
// Extends the position-and-scale pair with an integer offset; the Get call returns all three
// values.
ovraStatus_t ovraSetTensorDescriptorPositionScaleAndOffset(ovraTensorDescriptor_t desc, int position, float scale,
                                                           int offset);
ovraStatus_t ovraGetTensorDescriptorPositionScaleAndOffset(const ovraTensorDescriptor_t desc, int* position,
                                                           float* scale, int* offset);
// Returns the count directly rather than a status, so this call has no way to report an error.
size_t ovraGetTensorElementNum(const ovraTensorDescriptor_t desc);
// Writes the byte size of one element of dtype into *size.
ovraStatus_t ovraGetSizeOfDataType(ovraDataType_t dtype, size_t* size);

// Sequence-data descriptors.
ovraStatus_t ovraCreateSeqDataDescriptor(ovraSeqDataDescriptor_t* desc);
ovraStatus_t ovraDestroySeqDataDescriptor(ovraSeqDataDescriptor_t desc);
// seqLengthArray holds seqLengthArraySize ints; paddingFill is an untyped pointer to the padding
// value.
ovraStatus_t ovraSetSeqDataDescriptor_v2(ovraSeqDataDescriptor_t desc, ovraSeqDataLayout_t layout,
                                         ovraDataType_t dtype, int dimNb, const int64_t dimSize[],
                                         int seqLengthArraySize, const int seqLengthArray[], void* paddingFill);
// The length count comes back as int64_t here, although the Set call takes it as int.
ovraStatus_t ovraGetSeqDataDescriptor_v2(const ovraSeqDataDescriptor_t desc, ovraSeqDataLayout_t* layout,
                                         ovraDataType_t* dtype, int* dimNb, int64_t dimSize[],
                                         int64_t* seqLengthArraySize, int seqLengthArray[], void* paddingFill);

// Activation descriptors.
ovraStatus_t ovraCreateActivationDescriptor(ovraActivationDescriptor_t* desc);
ovraStatus_t ovraDestroyActivationDescriptor(ovraActivationDescriptor_t desc);
// Takes all ten settings in one call; ovraGetActivationDescriptor returns the same ten through
// out-pointers.
ovraStatus_t ovraSetActivationDescriptor(ovraActivationDescriptor_t desc, ovraActivationMode_t mode,
                                         ovraActivationPreference_t prefer, ovraNanPropagation_t nan_prop,
                                         float coef, int sliced_dim, float gamma, float scale, bool is_result,
                                         bool approximate);
ovraStatus_t ovraGetActivationDescriptor(const ovraActivationDescriptor_t desc, ovraActivationMode_t* mode,
                                         ovraActivationPreference_t* prefer, ovraNanPropagation_t* nan_prop,
                                         float* coef, int* sliced_dim, float* gamma, float* scale,
                                         bool* is_result, bool* approximate);

// Data-type cast on the handle's queue: converts every element of input (as
// input_desc describes it) into output (as output_desc describes it). Both
// descriptors must hold the same element count and the cast's data types.
typedef enum OVRA_INT_ENUM_ {
  // The cast codes start at 120, so they cannot be confused with the small ovraDataType_t values.
  OVRA_CAST_HALF_TO_FLOAT = 120,
  OVRA_CAST_FLOAT_TO_HALF = 121,
  OVRA_CAST_BFLOAT16_TO_FLOAT = 122,
  OVRA_CAST_FLOAT_TO_BFLOAT16 = 123,
  OVRA_CAST_HALF_TO_BFLOAT16 = 124,
  OVRA_CAST_BFLOAT16_TO_HALF = 125,
} ovraCastDataType_t;
// cast_type is a plain int rather than ovraCastDataType_t, so any int fits the signature.
ovraStatus_t ovraCastDataType(ovraHandle_t handle, const ovraTensorDescriptor_t input_desc, const void* input,
                              int cast_type, const ovraTensorDescriptor_t output_desc, void* output);

// Random generator state (the library only reads it).
ovraStatus_t ovraRandCreateGenerator(ovraRandGenerator_t* generator, ovraRandRngType_t type);
ovraStatus_t ovraRandDestroyGenerator(ovraRandGenerator_t generator);
// The generator state is only read by the library, so the seed and Philox offset take effect only
// as they are set here.
ovraStatus_t ovraRandSetSeed(ovraRandGenerator_t generator, uint64_t seed);
ovraStatus_t ovraRandSetPhiloxOffset(ovraRandGenerator_t generator, uint64_t offset);
ovraStatus_t ovraRandGetGeneratorRngType(ovraRandGenerator_t generator, ovraRandRngType_t* type);
ovraStatus_t ovraRandGetGeneratorPhiloxSeed(ovraRandGenerator_t generator, uint64_t* seed);
ovraStatus_t ovraRandGetGeneratorPhiloxOffset(ovraRandGenerator_t generator, uint64_t* offset);

// Reports the triple from helpers.cpp: 1.2.0 unless emu::setBaseLibraryVersion has changed it.
ovraStatus_t ovraGetLibVersion(int* major, int* minor, int* patch);

#ifdef __cplusplus
}  // extern "C"

// Helpers of the base library (C++ linkage).
#include <string>
// These helpers have C++ linkage and use std::string, so they are declared only when __cplusplus
// is defined and stay hidden from C callers.
uint64_t getUintEnvVar(const std::string& name, uint64_t default_value);
std::string getStringEnvVar(const std::string& name, const std::string& default_value);
bool getBoolEnvVar(const std::string& name, bool default_value);
int mkdirRecursive(const char* path);
const char* getNameOfDataType(ovraDataType_t dtype);
const char* getNameOfTensorLayout(ovraTensorLayout_t layout);
float castHalfToFloat32(int16_t half_bits);
#endif

#endif  // OVRA_H_
