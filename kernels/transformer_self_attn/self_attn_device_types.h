#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
// Element type of a kernel instance as its data-type code. Device code only.
#include "core/device_code.h"
#include "ovra.h"

namespace self_attn_device {

template <typename T>
constexpr ovraDataType_t dtypeOf();
template <>
constexpr ovraDataType_t dtypeOf<float>() {
  return OVRA_DTYPE_FLOAT;
}
template <>
constexpr ovraDataType_t dtypeOf<half>() {
  return OVRA_DTYPE_HALF;
}
template <>
constexpr ovraDataType_t dtypeOf<short>() {
  return OVRA_DTYPE_INT16;
}
template <>
constexpr ovraDataType_t dtypeOf<signed char>() {
  return OVRA_DTYPE_INT8;
}

}  // namespace self_attn_device

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
