// Device image attention_post_reduce: QDXUnionxAttentionPostReduce, the
// reduction pass after the split latency kernel of transformer attention.
// What it computes: docs/kernels.md, "Transformer attention".
#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"

namespace {

// Forwards the reduction to attention_device::postReduce<T> with the arguments unchanged; Tc only
// selects the instance and is not passed on.
template <typename T, typename Tc>
int postReduceDevice OVRA_ATTENTION_REDUCE_PARAMS {
  return attention_device::postReduce<T>(output, workspace, batch, head_num_q, head_size, seq_q, seq_kv);
}

}  // namespace

// KERNELS binds four symbols to this stub and to postReduceDevice of the same pair: float/float,
// half/float, half/half and bfloat16/float. The bfloat16 row uses substitution 1 instead of 0.
template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionxAttentionPostReduce, (T, Tc), OVRA_ATTENTION_REDUCE_PARAMS,
                          OVRA_ATTENTION_REDUCE_ARGS)

#define REDUCE_KERNEL(K, CODE, SUB, T, Tc)                                                               \
  K("_Z28QDXUnionxAttentionPostReduceI" CODE "EvPvS" #SUB "_iiiii", (QDXUnionxAttentionPostReduce<T, Tc>), \
    (postReduceDevice<T, Tc>))
#define KERNELS(K)                                     \
  REDUCE_KERNEL(K, "ff", 0, float, float)              \
  REDUCE_KERNEL(K, "Dhf", 0, half, float)              \
  REDUCE_KERNEL(K, "DhDh", 0, half, half)              \
  REDUCE_KERNEL(K, "15__kesh_bfloat16f", 1, __kesh_bfloat16, float)
OVRA_DEVICE_IMAGE(KERNELS)
