#ifndef OVRA_EXTRA_KERNELS_PQ_ADD_PQ_CAPTURE_H_
#define OVRA_EXTRA_KERNELS_PQ_ADD_PQ_CAPTURE_H_
// Host pieces the PQ operators (add, remove, search) share when they record a
// call: owners of the temporaries a capture makes (device blocks, host arrays,
// tensor descriptors), released on every exit, and the copy routines that turn
// per-list device storage into tensors the recorder can take.
//
// Declare the owners before the GenCaseScope, so that the scope closes (and
// may still dump the temporaries) before they are released:
//
//   pq::DeviceMemory copy_mem;  void*& copy = copy_mem.ptr;
//   pq::OwnedDescriptor copy_desc;
//   gen_case::GenCaseScope rec("pq_foo", "PQ_FOO");
//   RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&copy, bytes), OVRA_STATUS_ALLOC_FAILED);
//   ...                                   // every return releases what exists
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/check.h"
#include "core/logging.h"
#include "core/tensor.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace pq {

using ovra_extra::DeviceMemory;
using ovra_extra::HostArray;
using ovra_extra::OwnedDescriptor;
using ovra_extra::readTensor;
using ovra_extra::TensorView;

template <typename T>
constexpr ovraDataType_t dataTypeOf();
template <>
constexpr ovraDataType_t dataTypeOf<int>() {
  return OVRA_DTYPE_INT32;
}
template <>
constexpr ovraDataType_t dataTypeOf<unsigned char>() {
  return OVRA_DTYPE_UINT8;
}

// A new ARRAY descriptor of T's data type and the given shape; elements of the shape into *count.
template <typename T>
ovraStatus_t describeArray(ovraTensorStruct*& desc, const std::vector<int>& shape, int64_t* count) {
  ovraCreateTensorDescriptor(&desc);
  int64_t copy_size = 1;
  for (int v : shape) copy_size *= v;
  ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dataTypeOf<T>(), static_cast<int>(shape.size()), shape.data());
  *count = copy_size;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace pq

// Copies copy_size elements from device memory at qdx_ptr to host memory at
// cpu_ptr. ALLOC_FAILED for a null cpu_ptr; a failed copy returns its status
// after an Error line.
template <typename T>
ovraStatus_t genCopyDev2Host(T* cpu_ptr, T* qdx_ptr, int copy_size) {
  if (cpu_ptr == nullptr) {
    LOG_ERROR << "[ovraPqAdd]: cpu_ptr host memory malloc failed !!";
    return OVRA_STATUS_ALLOC_FAILED;
  }
  RUNTIME_CALL_CHECK(vuskMemcpy((T *)cpu_ptr, (T *)qdx_ptr, sizeof(T) * copy_size, VUSK_MEM_TRANS_DIR_DEV2HOST));
  return OVRA_STATUS_SUCCESS;
}

namespace pq {
// Error line of genInput for a null destination: the unsigned char instance
// serves PQ remove and says so; the int instance serves PQ add, whose capture
// check reports the failure instead. (The captures never pass a null
// destination: a failed vuskMalloc has ended the call before.)
template <typename T>
constexpr const char* nullDestinationLine() {
  return nullptr;
}
template <>
constexpr const char* nullDestinationLine<unsigned char>() {
  return "[ovraPqRemove]: gencase qdx memory malloc failed !!";
}
}  // namespace pq

// Copies the data of the given shape from orig_qdx_ptr to the device buffer
// dst_qdx_ptr and describes the copy with a new ARRAY descriptor (the caller
// owns it). A null destination returns ALLOC_FAILED without a descriptor.
template <typename T>
ovraStatus_t genInput(ovraTensorStruct*& desc, T* orig_qdx_ptr, T* dst_qdx_ptr, std::vector<int> shape) {
  if (dst_qdx_ptr == nullptr) {
    if (const char* line = pq::nullDestinationLine<T>()) LOG_ERROR << line;
    return OVRA_STATUS_ALLOC_FAILED;
  }
  int64_t copy_size = 0;
  pq::describeArray<T>(desc, shape, &copy_size);
  RUNTIME_CALL_CHECK(vuskMemcpy((T *)dst_qdx_ptr, (T *)orig_qdx_ptr, sizeof(T) * copy_size, VUSK_MEM_TRANS_DIR_DEV2DEV));
  return OVRA_STATUS_SUCCESS;
}

// Concatenates the nlist lists behind the device array src_ptr (list i holds
// every_list_size[i] * m elements; every_list_size is a host array) into the
// device buffer dst_ptr, in list order, and describes the result with a new
// ARRAY descriptor of the given shape. ALLOC_FAILED for a null src_ptr or
// dst_ptr, or when the host copy of the pointer array cannot be had; a failed
// copy returns its status after an Error line. Offsets are 64-bit.
template <typename T>
ovraStatus_t genSecPtr2Ptr(T** src_ptr, ovraTensorStruct*& desc, T* dst_ptr, int* every_list_size,
                           std::vector<int> shape, int nlist, int m) {
  if (src_ptr == nullptr || dst_ptr == nullptr) {
    LOG_ERROR << "[ovraPqAdd]: device memory is nullptr !!";
    return OVRA_STATUS_ALLOC_FAILED;
  }
  pq::HostArray<void*> lib_cpu_tmp(static_cast<size_t>(nlist));
  void** lib_cpu_tmp_ptr = lib_cpu_tmp.ptr;
  if (lib_cpu_tmp_ptr == nullptr) {
    LOG_ERROR << "[ovraPqAdd]: lib_cpu_tmp_ptr host memory malloc failed !!";
    return OVRA_STATUS_ALLOC_FAILED;
  }
  RUNTIME_CALL_CHECK(vuskMemcpy((void **)lib_cpu_tmp_ptr, (void **)(src_ptr), sizeof(void *) * nlist, VUSK_MEM_TRANS_DIR_DEV2HOST));
  int64_t lib_offset = 0;
  for (int iter = 0; iter < nlist; ++iter) {
    RUNTIME_CALL_CHECK(vuskMemcpy((T *)dst_ptr + lib_offset, ((void **)lib_cpu_tmp_ptr)[iter], sizeof(T) * ((int32_t *)every_list_size)[iter] * m, VUSK_MEM_TRANS_DIR_DEV2DEV));
    lib_offset += static_cast<int64_t>(every_list_size[iter]) * m;
  }
  int64_t count = 0;
  pq::describeArray<T>(desc, shape, &count);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace ovra_extra

// A capture step through one of the routines above: when it does not succeed,
// one Error line "<prefix> check failed: OVRA_STATUS_SUCCESS == <call>. " and
// the routine's status (ALLOC_FAILED, or the status of a failed runtime call)
// ends the calling function.
#define PQ_CAPTURE_CHECK(prefix, call)                                                       \
  do {                                                                                       \
    const ovraStatus_t pq_capture_status_ = (call);                                          \
    OP_CHECK_MSG(pq_capture_status_ == OVRA_STATUS_SUCCESS, pq_capture_status_,              \
                 prefix << " check failed: OVRA_STATUS_SUCCESS == " #call ". ");             \
  } while (0)

#endif  // OVRA_EXTRA_KERNELS_PQ_ADD_PQ_CAPTURE_H_
