#ifndef OVRA_EXTRA_TRANSFORMER_DECODING_H_
#define OVRA_EXTRA_TRANSFORMER_DECODING_H_
/* Public types of the decoding utilities: the output layer with softmax and
 * top-k (FC top-k), one beam-search step, the beam rearrangement of
 * key-value caches, the token embedding and the position encoding. Included
 * by ovra_extra.h before the API table is expanded; the rows of
 * transformer_decoding.def use these types. What the kernels compute:
 * docs/kernels.md. */
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_DECODING_INT_ENUM_ : int32_t
#else
#define OVRA_EXTRA_DECODING_INT_ENUM_
#endif

/* Top-k mode of the FC top-k operator (1 and 2 have no names and are
 * refused). */
typedef enum ovraTransformerFcTopkMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX = 0,  /* the k best of every beam */
  OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK = 3, /* the beam x k best over all beams of a batch entry */
} ovraTransformerFcTopkMode_t;

/* Softmax mode of the FC top-k operator. */
typedef enum ovraTransformerSoftmaxMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  OVRA_TRANSFORMER_SOFTMAX = 0,
  OVRA_TRANSFORMER_LOG_SOFTMAX = 1,
} ovraTransformerSoftmaxMode_t;

/* Token-type use of the embedding: only "unused" is accepted. */
typedef enum ovraTransformerEmbeddingTokenMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  OVRA_EMBEDDING_TOKEN_UNUSED = 0,
} ovraTransformerEmbeddingTokenMode_t;

/* Position information of the embedding. */
typedef enum ovraTransformerEmbeddingEncodingMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  OVRA_EMBEDDING_ENCODING_UNUSED = 0,   /* token rows only */
  OVRA_EMBEDDING_POSITION_CACHED = 1,   /* one row per sequence: its newest token at position length[b] */
  OVRA_EMBEDDING_POSITION_UNCACHED = 2, /* one row per token, position row t for token t */
} ovraTransformerEmbeddingEncodingMode_t;

/* Cache mode of the position encoding (both write the same table). */
typedef enum ovraTransformerPositionEncodingMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  POSITION_ENCODING_CACHED = 0,
  POSITION_ENCODING_UNCACHED = 1,
} ovraTransformerPositionEncodingMode_t;

/* Column order of the position encoding: sines then cosines, or interleaved. */
typedef enum ovraTransformerPositionEncodingConcateMode_t OVRA_EXTRA_DECODING_INT_ENUM_ {
  POSITION_ENCODING_CONTINUOUS = 0,
  POSITION_ENCODING_DISCRETED = 1,
} ovraTransformerPositionEncodingConcateMode_t;

#undef OVRA_EXTRA_DECODING_INT_ENUM_

/* FC top-k: {layer_norm, fc_type, fctopk_mode, softmax_mode}, created zero
 * (fc_type INVALID: refused by the compute function until set). */
typedef struct ovraTransformerFcTopkStruct ovraTransformerFcTopkStruct;
typedef ovraTransformerFcTopkStruct* ovraTransformerFcTopkDescriptor_t;

/* Beam search: {k, alpha, eos_index, vocab_length, topk_mode, extra_param,
 * version}, created zero; usable after a successful set. */
typedef struct ovraTransformerBeamSearchStruct ovraTransformerBeamSearchStruct;
typedef ovraTransformerBeamSearchStruct* ovraTransformerBeamSearchDescriptor_t;

#ifdef __cplusplus
/* Exported without a profiling wrapper (C++ linkage): the union-8 launcher of
 * the FC top-k operator (half weights, beam top-k, arch 372). It chooses the
 * task type from the cluster limit (4 or 6: Union4 {16, 1, 1}; 8: Union8
 * {32, 1, 1}) and one of the seven union8FcTopkSoftmax instances from the
 * input size and the SRAM budget, and launches it on the handle's queue. It
 * returns nothing; a cluster limit it cannot use is logged and nothing is
 * launched. The operator uses the status form in
 * kernels/transformer_fc_topk/transformer_fc_topk_softmax_union8.h. */
void launchUnion8FcTopkSoftmax(ovraHandle_t handle, void* output_value, void* output_index, void* workspace,
                               void* input, void* weight, void* bias, void* accumulated_logits, void* norm_bias,
                               void* norm_scale, int batch_num, int beam_size, int hidden_size, int dict_len, int k,
                               int input_position, int weight_position, float input_scale, float weight_scale,
                               bool layer_norm, bool batch_topk, bool log_softmax, ovraDataType_t fc_type,
                               ovraDataType_t input_type, ovraDataType_t weight_type) noexcept;
#endif

#endif /* OVRA_EXTRA_TRANSFORMER_DECODING_H_ */
