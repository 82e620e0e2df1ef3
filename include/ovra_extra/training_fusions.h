#ifndef OVRA_EXTRA_TRAINING_FUSIONS_H_
#define OVRA_EXTRA_TRAINING_FUSIONS_H_
/* Public types of the training element-wise fusions: GLU with bias
 * (forward and backward), bias-dropout-add with Philox dropout (forward and
 * backward) and rotary embedding. Included by ovra_extra.h before the API
 * table is expanded; the rows of training_fusions.def use these types.
 * What the kernels compute: docs/kernels.md. */

/* Bias-dropout-add, forward: the drop probability p and the math precision
 * (FLOAT only). Created zero-filled; usable after a successful set. */
typedef struct ovraBiasDropoutAddFusedTrainStruct ovraBiasDropoutAddFusedTrainStruct;
typedef ovraBiasDropoutAddFusedTrainStruct* ovraBiasDropoutAddFusedTrainDescriptor_t;

/* Bias-dropout-add, backward: the forward pass's p and the math precision. */
typedef struct ovraBiasDropoutAddFusedTrainBackwardStruct ovraBiasDropoutAddFusedTrainBackwardStruct;
typedef ovraBiasDropoutAddFusedTrainBackwardStruct* ovraBiasDropoutAddFusedTrainBackwardDescriptor_t;

/* Rotary embedding: conjugate flag and layout (OVRA_SEQDATA_NTBC batch-first,
 * the default, or OVRA_SEQDATA_TNBC sequence-first). */
typedef struct ovraRotaryEmbeddingStruct ovraRotaryEmbeddingStruct;
typedef ovraRotaryEmbeddingStruct* ovraRotaryEmbeddingDescriptor_t;

#endif /* OVRA_EXTRA_TRAINING_FUSIONS_H_ */
