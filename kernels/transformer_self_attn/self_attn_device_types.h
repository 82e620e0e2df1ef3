#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
// Element type of a kernel instance as its data-type code, and the entry of
// the typed decoder instances. Device code only.
#include "core/device_code.h"
#include "kernels/transformer_self_attn/self_attn_device_common.h"
#include "ovra.h"

namespace self_attn_device {

using ovra_extra::device::dtypeOf;

// Entry of a typed decoder kernel instance (F, when present, shapes the
// schedule only): the type codes must name the instance's own types.
template <typename Ti, typename Tw, typename Tkv, bool... F>
int typedDecoder OVRA_SELF_ATTN_DECODER_PARAMS {
  if (input_dtype != dtypeOf<Ti>() || weight_dtype != dtypeOf<Tw>() || cache_dtype != dtypeOf<Tkv>())
    return kKernelRefused;
  return runDecoderArgs(OVRA_SELF_ATTN_DECODER_ARGS);
}

}  // namespace self_attn_device

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_TYPES_H_
