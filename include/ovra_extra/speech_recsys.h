#ifndef OVRA_EXTRA_SPEECH_RECSYS_H_
#define OVRA_EXTRA_SPEECH_RECSYS_H_
/* Public types of the speech and recommendation operators: Tacotron2 decoder,
 * FSMN memory block, CTC greedy decoder and DLRM interaction. Included by
 * ovra_extra.h before the API table is expanded; the rows of
 * speech_recsys.def use these types. What the kernels compute:
 * docs/kernels.md. */
#include <stdbool.h>

#include "ovra.h"

#ifdef __cplusplus
#define OVRA_EXTRA_SPEECH_RECSYS_INT_ENUM_ : int
#else
#define OVRA_EXTRA_SPEECH_RECSYS_INT_ENUM_
#endif

/* Tacotron2 decoder: dropout rate of the prenet (0.5 after create) and the
 * automatic stop switch (0 after create). */
typedef struct ovraTacotron2DecoderStruct* ovraTacotron2DecoderDescriptor_t;

/* CTC greedy decoder: merge_repeated (false after create; the setter accepts
 * only true). */
typedef struct ovraCtcGreedyDecoderStruct* ovraCtcGreedyDecoderDescriptor_t;

/* DLRM interaction: 0 is the dot-product interaction; every other value
 * concatenates the vectors. */
typedef enum ovraDlrmInteractMode_t OVRA_EXTRA_SPEECH_RECSYS_INT_ENUM_ {
  OVRA_DLRM_INTERACT_DOT = 0,
  OVRA_DLRM_INTERACT_CAT = 1,
} ovraDlrmInteractMode_t;

/* DLRM interaction: interact mode (dot after create) and self interaction
 * (false after create). */
typedef struct ovraDlrmInteractStruct* ovraDlrmInteractDescriptor_t;

/* FSMN memory block: look-back and look-ahead steps (0), use_residual (true),
 * use_mask (false) and the caller's mask in device memory (NULL; not owned). */
typedef struct ovraFSMNStruct* ovraFSMNDescriptor_t;

#undef OVRA_EXTRA_SPEECH_RECSYS_INT_ENUM_

#ifdef __cplusplus
/* Launch policy of ovraCtcGreedyDecoder: block tasks {1, min(cores per
 * cluster x cluster limit, num_batch), 1} for a cluster limit of 1, 2, 4, 6,
 * 8, 10, 12 or 16, {1, 1, 1} for a limit of 0 (or a device reporting no
 * cores); *use_v2 is 1 on arch numbers above 300. Another limit: an Error
 * line and OVRA_STATUS_MISMATCH. Exported with C++ linkage and no profiling
 * wrapper. */
ovraStatus_t CtcGreedyDecoderPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type,
                                        int* use_v2, int num_batch) noexcept;
#endif

#endif /* OVRA_EXTRA_SPEECH_RECSYS_H_ */
