#ifndef OVRA_EXTRA_ATTN_PROJ_H_
#define OVRA_EXTRA_ATTN_PROJ_H_
/* Public types of attention projection: the operation descriptor and the
 * quantize descriptor, which callers hold as opaque pointers. Included by
 * ovra_extra.h before the API table is expanded; the rows of attn_proj.def
 * use these types. ovraTransformerLayernormResidualStructure_t and
 * ovraTransformerNormType_t are in transformer_types.h. */

/* Which of the query, key and value projections run, bias, where layer norm
 * and residual stand, norm type and epsilon, compute type, alpha and beta,
 * packed input, transposed (head-major) output, stored layer-norm result and
 * TensorFloat-32. */
typedef struct ovraTransformerAttnProjStruct ovraTransformerAttnProjStruct;
typedef ovraTransformerAttnProjStruct* ovraTransformerAttnProjDescriptor_t;

/* Fixed-point quantisation of a quantised projection: input, filters,
 * outputs, the GEMM results before requantisation and the residual, with the
 * flags and factors derived from them. */
typedef struct ovraTransformerAttnProjQuantizeStruct ovraTransformerAttnProjQuantizeStruct;
typedef ovraTransformerAttnProjQuantizeStruct* ovraTransformerAttnProjQuantizeDescriptor_t;

#endif /* OVRA_EXTRA_ATTN_PROJ_H_ */
