#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_KERNEL_NAMES_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_KERNEL_NAMES_H_
// Mangled names of the encoder-family instances, for the device images of this
// folder. An instance's name is "_Z" <length and family name> "I" <template
// arguments> then the parameter list, whose substitution numbers move up by
// one when the data type is bfloat16 (a named type, so a substitution
// candidate). half is spelt Dh as the device compiler spells it.

#define ATTN_PARAMS_MANGLED(A, B)                                                                         \
  "EvPKvS" #A "_S" #A "_S" #A "_PvS" #B "_S" #B "_S" #B                                                     \
  "_iiiiiiiiPiffb23ovraAttentionMaskMode_tbi26ovraActivationPreference_t"                                   \
  "47ovraTransformerAttentionPositionEmbeddingType_t19AttentionQuantParamIXT1_EE12AttnTileInfo"             \
  "19ovraSeqDataLayout_tiiiiiiiiib"

// Template arguments and parameter list of each instance, by (data, quant, compute).
#define ATTN_HHH_ "DhvL9QuantMode0EDh"
#define ATTN_HHF_ "DhvL9QuantMode0Ef"
#define ATTN_FFF_ "fvL9QuantMode0Ef"
#define ATTN_BBF_ "15__kesh_bfloat16vL9QuantMode0Ef"
#define ATTN_QHH_ "DhaL9QuantMode1EDh"
#define ATTN_QHF_ "DhaL9QuantMode1Ef"
#define ATTN_QFF_ "faL9QuantMode1Ef"
#define ATTN_ARGS_2 ATTN_PARAMS_MANGLED(2, 3)
#define ATTN_ARGS_3 ATTN_PARAMS_MANGLED(3, 4)

// Nullable pointer parameters of every encoder family: mask, output_qk,
// workspace, position_embedding_bias and the reserved int pointer.
#define ATTN_NULLABLE 3, 4, 6, 7, 16

// The seven instances of a four-parameter family: K(name, stub, device fn, nullable...).
#define ATTN_FAMILY_INSTANCES(K, PREFIX, STUB, DEV)                                                          \
  K(PREFIX ATTN_HHH_ ATTN_ARGS_2, (STUB<half, void, NO_QUANT, half>), (DEV<half, void, NO_QUANT, half>),      \
    ATTN_NULLABLE)                                                                                           \
  K(PREFIX ATTN_HHF_ ATTN_ARGS_2, (STUB<half, void, NO_QUANT, float>), (DEV<half, void, NO_QUANT, float>),    \
    ATTN_NULLABLE)                                                                                           \
  K(PREFIX ATTN_FFF_ ATTN_ARGS_2, (STUB<float, void, NO_QUANT, float>), (DEV<float, void, NO_QUANT, float>),  \
    ATTN_NULLABLE)                                                                                           \
  K(PREFIX ATTN_BBF_ ATTN_ARGS_3, (STUB<__kesh_bfloat16, void, NO_QUANT, float>),                            \
    (DEV<__kesh_bfloat16, void, NO_QUANT, float>), ATTN_NULLABLE)                                            \
  K(PREFIX ATTN_QHH_ ATTN_ARGS_2, (STUB<half, signed char, PER_TENSOR, half>),                               \
    (DEV<half, signed char, PER_TENSOR, half>), ATTN_NULLABLE)                                               \
  K(PREFIX ATTN_QHF_ ATTN_ARGS_2, (STUB<half, signed char, PER_TENSOR, float>),                              \
    (DEV<half, signed char, PER_TENSOR, float>), ATTN_NULLABLE)                                              \
  K(PREFIX ATTN_QFF_ ATTN_ARGS_2, (STUB<float, signed char, PER_TENSOR, float>),                             \
    (DEV<float, signed char, PER_TENSOR, float>), ATTN_NULLABLE)

// Host launch stub of a four-parameter encoder family.
#define ATTN_FAMILY_STUB(NAME)                                                                   \
  template <typename T, typename Q, QuantMode QM, typename Tc>                                   \
  OVRA_KERNEL_STUB_TEMPLATE(NAME, (T, Q, QM, Tc), OVRA_ATTENTION_PARAMS(AttentionQuantParam<QM>), \
                            OVRA_ATTENTION_ARGS)

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_KERNEL_NAMES_H_
