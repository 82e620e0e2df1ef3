#ifndef OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_
#define OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_
/* Public types of transformer feed-forward: the block
 * norm -> fc1 (+ gate) -> activation -> fc2 -> residual -> norm of a
 * transformer layer. Included by ovra_extra.h before the API table is
 * expanded; the rows of transformer_feed_forward.def use these types. What
 * the block computes: docs/kernels.md, "Transformer feed-forward". */
#include "ovra.h"
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_types.h"

/* Operation descriptor: post and residual scales, layernorm epsilon, compute
 * type, layernorm/residual structure, TensorFloat-32 permission, norm type,
 * the optional gate filters and bias, and a method block. */
typedef struct ovraTransformerFeedForwardStruct ovraTransformerFeedForwardStruct;
typedef ovraTransformerFeedForwardStruct* ovraTransformerFeedForwardDescriptor_t;

/* Quantisation of an int8-filter block: a header of flags and ten generic
 * quantize records (fc1 input, fc1/gate/fc2 filters, after-GEMM results, fc1
 * output, local and residual inputs). */
typedef struct ovraTransformerFeedForwardQuantizeStruct ovraTransformerFeedForwardQuantizeStruct;
typedef ovraTransformerFeedForwardQuantizeStruct* ovraTransformerFeedForwardQuantizeDescriptor_t;

#ifdef __cplusplus
/* Stores eight method values into the descriptor and marks them as set
 * (C++ linkage, no profiling wrapper). No operation of the library reads
 * them. A NULL descriptor changes nothing and still returns success. */
ovraStatus_t ovraSetTransformerFeedForwardMethod(ovraTransformerFeedForwardDescriptor_t desc, int m0, int m1, int m2,
                                                 int m3, int m4, int m5, int m6, int m7) noexcept;
#endif

#endif /* OVRA_EXTRA_TRANSFORMER_FEED_FORWARD_H_ */
