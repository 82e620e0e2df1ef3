#ifndef OVRA_EXTRA_KERNELS_CONCATE_CACHE_SMART_DESCRIPTOR_H_
#define OVRA_EXTRA_KERNELS_CONCATE_CACHE_SMART_DESCRIPTOR_H_
// Owner of one descriptor: calls the descriptor's create function when it is
// constructed and the matching destroy function when it is destroyed, so that
// every exit of a host path frees what it made.
//
//   ovra_extra::SmartDescriptor<ovraTensorDescriptor_t, ovraCreateTensorDescriptor,
//                               ovraDestroyTensorDescriptor> tmp;
//   if (tmp.status() != OVRA_STATUS_SUCCESS) return tmp.status();
//   ovraSetTensorDescriptor(tmp.get(), ...);
#include "ovra.h"

namespace ovra_extra {

template <typename D, ovraStatus_t (*Create)(D*), ovraStatus_t (*Destroy)(D)>
class SmartDescriptor {
 public:
  SmartDescriptor() : status_(Create(&desc_)) {
    if (status_ != OVRA_STATUS_SUCCESS) desc_ = nullptr;
  }
  ~SmartDescriptor() {
    if (desc_ != nullptr) Destroy(desc_);
  }
  SmartDescriptor(const SmartDescriptor&) = delete;
  SmartDescriptor& operator=(const SmartDescriptor&) = delete;

  D get() const { return desc_; }
  // The create function's status; get() is null unless it succeeded.
  ovraStatus_t status() const { return status_; }

 private:
  D desc_ = nullptr;
  ovraStatus_t status_;
};

using SmartTensorDescriptor =
    SmartDescriptor<ovraTensorDescriptor_t, ovraCreateTensorDescriptor, ovraDestroyTensorDescriptor>;

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_CONCATE_CACHE_SMART_DESCRIPTOR_H_
