#ifndef OVRA_EXTRA_CORE_SMART_DESCRIPTOR_H_
#define OVRA_EXTRA_CORE_SMART_DESCRIPTOR_H_
// SmartDescriptor: the owner of one private descriptor of a composite
// operator. It calls the descriptor's create function at construction and
// the matching destroy function when it goes away, so every private
// descriptor is released on every exit (in reverse order of creation when
// several are held in one scope), also when an exception leaves the call.
//
//   // once, beside the descriptor's create/destroy functions:
//   OVRA_DESCRIPTOR_TRAITS(ovraTransformerAttentionStruct*, trelk__ovraCreateTransformerAttentionDescriptor,
//                          trelk__ovraDestroyTransformerAttentionDescriptor)
//   // in the composite operator:
//   ovra_extra::SmartDescriptor<ovraTransformerAttentionStruct*> attn;
//   trelk__ovraSetTransformerAttentionDescriptor(attn.get(), ...);
//
// The create status is kept (status()); a failed create leaves get() NULL,
// which the inner operator's own checks then refuse.
#include "ovra.h"

namespace ovra_extra {

// Create and destroy functions of a descriptor pointer type.
template <typename DescPtr>
struct DescriptorTraits;

template <typename DescPtr>
class SmartDescriptor {
 public:
  SmartDescriptor() : status_(DescriptorTraits<DescPtr>::create(&desc_)) {
    if (status_ != OVRA_STATUS_SUCCESS) desc_ = nullptr;
  }
  ~SmartDescriptor() {
    if (desc_ != nullptr) DescriptorTraits<DescPtr>::destroy(desc_);
  }
  SmartDescriptor(const SmartDescriptor&) = delete;
  SmartDescriptor& operator=(const SmartDescriptor&) = delete;

  DescPtr get() const { return desc_; }
  operator DescPtr() const { return desc_; }
  ovraStatus_t status() const { return status_; }

 private:
  DescPtr desc_ = nullptr;
  ovraStatus_t status_;
};

}  // namespace ovra_extra

#define OVRA_DESCRIPTOR_TRAITS(DescPtr, CreateFn, DestroyFn)                         \
  namespace ovra_extra {                                                             \
  template <>                                                                        \
  struct DescriptorTraits<DescPtr> {                                                 \
    static ovraStatus_t create(DescPtr* desc) { return CreateFn(desc); }             \
    static ovraStatus_t destroy(DescPtr desc) { return DestroyFn(desc); }            \
  };                                                                                 \
  }

// Tensor descriptors made for internal operator calls.
OVRA_DESCRIPTOR_TRAITS(ovraTensorDescriptor_t, ovraCreateTensorDescriptor, ovraDestroyTensorDescriptor)

#endif  // OVRA_EXTRA_CORE_SMART_DESCRIPTOR_H_
