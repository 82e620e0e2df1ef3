#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_RECORD_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_RECORD_H_
// The test-case record of ovraTransformerFFN (transformer_ffn_record.cpp).
#include "core/gen_case/gen_case.h"
#include "core/tensor.h"
#include "kernels/transformer_ffn/transformer_ffn_call.h"

namespace ovra_extra {
namespace ffn {

// What a record makes besides the node: transposed weight copies (host and
// device) and four descriptors. Declared before the call's GenCaseScope, so
// the scope closes (and may still dump) before they are released.
struct RecordCopies {
  // Released in reverse order: host copies, device copies, then the inner,
  // outer, null scale and null bias descriptors.
  OwnedDescriptor null_bias, null_scale, outer_desc, inner_desc;
  DeviceMemory device_outer, device_inner;
  HostArray<unsigned char> host_outer, host_inner;
};

// Records the call into rec (which records) and serialises it.
void recordCall(gen_case::GenCaseScope& rec, const FfnArgs& a, const FfnFacts& f, RecordCopies& copies);

}  // namespace ffn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_RECORD_H_
