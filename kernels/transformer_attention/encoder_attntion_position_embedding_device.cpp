// Device image encoder_attntion_position_embedding: QDXUnionxEncoderPositionEmbedding,
// the rotary pre-pass of transformer attention (position-embedding types 1,
// 2, 5 and 6). What it computes: docs/kernels.md, "Transformer attention".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "core/device/attention.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"

namespace {

// Tc names the instance; the rotation is computed in float whatever it is.
template <typename T, typename Tc>
int positionEmbeddingDevice OVRA_ATTENTION_PE_PARAMS {
  return attention_device::positionEmbedding<T>(query, key, rotary_query, rotary_key, position_embedding_bias,
                                                token_offset, batch, head_num_q, head_num_kv, head_size, seq_q,
                                                seq_kv, rotary_embedding_dim, is_2d_token_offset, input_strides,
                                                output_strides, static_cast<int>(position_embedding_type));
}

}  // namespace

// Four instances: float/float, half/float, half/half and bfloat16/float, each binding one symbol
// to this stub and to positionEmbeddingDevice of the same pair. bfloat16 takes PE_ARGS(2, 3, 4),
// one above the others, because its type name takes a substitution slot in the mangled name.
// positionEmbeddingDevice passes every argument through to attention_device::positionEmbedding<T>
// unchanged, except the position-embedding type, which goes in as an int. Tc is not passed on.
template <typename T, typename Tc>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionxEncoderPositionEmbedding, (T, Tc), OVRA_ATTENTION_PE_PARAMS,
                          OVRA_ATTENTION_PE_ARGS)

#define PE_ARGS(A, B, C)                                                                                      \
  "EvPKvS" #A "_PvS" #B "_S" #B "_S" #B "_iiiiiiib37ovraTransformerAttentionStridesStructS" #C                \
  "_47ovraTransformerAttentionPositionEmbeddingType_t"
#define PE_KERNEL(K, CODE, ARGS, T, Tc)                                                                  \
  K("_Z33QDXUnionxEncoderPositionEmbeddingI" CODE ARGS, (QDXUnionxEncoderPositionEmbedding<T, Tc>), \
    (positionEmbeddingDevice<T, Tc>))
#define KERNELS(K)                                          \
  PE_KERNEL(K, "ff", PE_ARGS(1, 2, 3), float, float)        \
  PE_KERNEL(K, "Dhf", PE_ARGS(1, 2, 3), half, float)        \
  PE_KERNEL(K, "DhDh", PE_ARGS(1, 2, 3), half, half)        \
  PE_KERNEL(K, "15__kesh_bfloat16f", PE_ARGS(2, 3, 4), __kesh_bfloat16, float)
OVRA_DEVICE_IMAGE(KERNELS)
