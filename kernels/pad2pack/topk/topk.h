#ifndef OVRA_EXTRA_KERNELS_PAD2PACK_TOPK_TOPK_H_
#define OVRA_EXTRA_KERNELS_PAD2PACK_TOPK_TOPK_H_
// The sequence-length top-k of the padded-to-packed conversion: selection of
// the k largest (or smallest) values along one axis of a tensor, with their
// positions. What the kernel computes: docs/kernels.md.
#include <cstddef>
#include <string>

#include "core/launch_stub.h"
#include "ovra.h"

namespace pad2pack {

// Selects k values along axis `dim` (negative: from the end) of input into
// output (which may be input itself) and their positions into index, most
// extreme first; equal values in ascending position with lower_index_first.
// `sorted`, workspace and workspace_size are not read. Returns
// OVRA_STATUS_SUCCESS once the kernel is enqueued; a refused launch
// (OVRA_STATUS_EXECUTION_FAILED), an axis outside the input's dimensions or an
// index type other than INT32 and UINT32 (OVRA_STATUS_BAD_PARAM), or device
// facts that allow no job (OVRA_STATUS_MISMATCH) launch nothing. `name` starts
// the debug line of a job size without a task type.
ovraStatus_t topkTensorBody(const std::string& name, ovraHandle_t handle, ovraTensorDescriptor_t input_desc,
                            const void* input, int k, int dim, bool largest, bool sorted, bool lower_index_first,
                            ovraTensorDescriptor_t output_desc, void* output, ovraTensorDescriptor_t index_desc,
                            void* index, void* workspace, size_t workspace_size);

// Host launch stub of the kernel (device unit topk_unionX_splitCK).
void qdxUnionXKernelTopKsplitCK(const void* input, const void* input_index, void* output, void* index, int k,
                                int high_num, int mid_num, int low_num, bool largest, bool lower_index_first,
                                ovraDataType_t data_dtype, ovraDataType_t index_dtype, int lram_deal_size);

}  // namespace pad2pack

#endif  // OVRA_EXTRA_KERNELS_PAD2PACK_TOPK_TOPK_H_
