#ifndef OVRA_EXTRA_CORE_TENSOR_H_
#define OVRA_EXTRA_CORE_TENSOR_H_
// Host-side helpers every operator shares: one read of a tensor descriptor,
// and owners of the temporaries a host path makes (device blocks, host
// arrays, tensor descriptors), released on every exit from it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {

// Layout, data type, rank and dimensions of a descriptor as the checks read
// them (ovraGetTensorDescriptor): missing dimensions read 0; status is the
// read's own (OVRA_STATUS_NUMERICAL_OVERFLOW: a dimension beyond int).
struct TensorView {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraStatus_t status = OVRA_STATUS_SUCCESS;
};

inline TensorView readTensor(ovraTensorDescriptor_t desc) {
  TensorView t;
  t.status = ovraGetTensorDescriptor(desc, &t.layout, &t.dtype, &t.dim, t.dims);
  return t;
}

// The same read in 64-bit dimensions (ovraGetTensorDescriptor_v2).
struct TensorViewV2 {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int64_t dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraStatus_t status = OVRA_STATUS_SUCCESS;
};

inline TensorViewV2 readTensorV2(ovraTensorDescriptor_t desc) {
  TensorViewV2 t;
  t.status = ovraGetTensorDescriptor_v2(desc, &t.layout, &t.dtype, &t.dim, t.dims);
  return t;
}

// The read with strides in elements (ovraGetTensorDescriptorEx).
struct TensorViewEx {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int strides[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraStatus_t status = OVRA_STATUS_SUCCESS;
  // Last dimension, 0 when the rank is 0.
  int lastDim() const { return dim > 0 && dim <= 8 ? dims[dim - 1] : 0; }
};

inline TensorViewEx readTensorEx(ovraTensorDescriptor_t desc) {
  TensorViewEx t;
  t.status = ovraGetTensorDescriptorEx(desc, &t.layout, &t.dtype, &t.dim, t.dims, t.strides);
  return t;
}

// One device block from vuskMalloc, freed when the owner goes.
struct DeviceMemory {
  void* ptr = nullptr;
  DeviceMemory() = default;
  DeviceMemory(const DeviceMemory&) = delete;
  DeviceMemory& operator=(const DeviceMemory&) = delete;
  ~DeviceMemory() {
    if (ptr) vuskFree(ptr);
  }
};

// One host array from malloc (null when it could not be had, a count whose
// bytes pass size_t included), freed when the owner goes.
template <typename T>
struct HostArray {
  T* ptr = nullptr;
  HostArray() = default;
  explicit HostArray(size_t count) : ptr(get(count)) {}
  HostArray(const HostArray&) = delete;
  HostArray& operator=(const HostArray&) = delete;
  ~HostArray() { std::free(ptr); }
  void allocate(size_t count) {
    std::free(ptr);
    ptr = get(count);
  }

 private:
  static T* get(size_t count) {
    if (count > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(std::malloc(count == 0 ? 1 : count * sizeof(T)));
  }
};

// One tensor descriptor made on a host path, destroyed when the owner goes.
struct OwnedDescriptor {
  ovraTensorDescriptor_t desc = nullptr;
  OwnedDescriptor() = default;
  OwnedDescriptor(const OwnedDescriptor&) = delete;
  OwnedDescriptor& operator=(const OwnedDescriptor&) = delete;
  ~OwnedDescriptor() {
    if (desc) ovraDestroyTensorDescriptor(desc);
  }
};

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_TENSOR_H_
