#ifndef OVRA_EXTRA_H_
#define OVRA_EXTRA_H_
// Public C interface of libovra_extra.
//
// The exported API functions and their argument-copy structs (ovraXxx_params,
// which a profiler reads) are declared from the API table
// (ovra_extra/api_table.def, one file per subsystem); each subsystem's types
// come from its own header under ovra_extra/.
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "ovra.h"
#include "ovra_extra/api_pp.h"
#include "ovra_extra/profiling.h"

// Types of each subsystem, in subsystem order.
#include "ovra_extra/core_types.h"
#include "ovra_extra/transformer_types.h"
#include "ovra_extra/fused_norm.h"
#include "ovra_extra/attn_proj.h"
#include "ovra_extra/transformer_attention.h"
#include "ovra_extra/transformer_feed_forward.h"
#include "ovra_extra/transformer_ffn.h"
#include "ovra_extra/transformer_self_attn.h"
#include "ovra_extra/transformer_enc_dec_attn.h"
#include "ovra_extra/transformer_decoding.h"
#include "ovra_extra/flash_attention.h"
#include "ovra_extra/window_attention.h"
#include "ovra_extra/softmax.h"
#include "ovra_extra/training_fusions.h"
#include "ovra_extra/bert.h"
#include "ovra_extra/sequence_packing.h"
#include "ovra_extra/speech_recsys.h"
#include "ovra_extra/detection_output.h"
#include "ovra_extra/proposal.h"
#include "ovra_extra/roi_pooling.h"
#include "ovra_extra/vector_search.h"
#include "ovra_extra/reduce_mean.h"

#ifdef __cplusplus
// The wrappers never let an exception out.
#define OVRA_EXTRA_NOEXCEPT noexcept
extern "C" {
#else
#define OVRA_EXTRA_NOEXCEPT
#endif

// The exported API functions.
#define OVRA_API(row, ret, name, ...) OVRA_API_RET_##ret name(OVRA_API_PARAM_LIST(__VA_ARGS__)) OVRA_EXTRA_NOEXCEPT;
#include "ovra_extra/api_table.def"
#undef OVRA_API

// Argument copies: one member per parameter, in order, natural alignment.
#define OVRA_API(row, ret, name, ...) typedef struct name##_params { OVRA_API_MEMBERS(__VA_ARGS__) } name##_params;
#include "ovra_extra/api_table.def"
#undef OVRA_API

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // OVRA_EXTRA_H_
