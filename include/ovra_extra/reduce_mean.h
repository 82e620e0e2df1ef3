#ifndef OVRA_EXTRA_REDUCE_MEAN_H_
#define OVRA_EXTRA_REDUCE_MEAN_H_
/* Reduce mean: the mean of a tensor of rank up to 8 over one contiguous run
 * of axes, on the 7R series (arch 520). These five functions are exported
 * without a profiling wrapper and have no row in the API table, so they are
 * declared here directly. None of them lets an exception out. */
#include <stddef.h>
#include <stdint.h>

#include "ovra.h"

/* Fixed 32-bit enumerations: every value a caller stores is kept as it is. */
#ifdef __cplusplus
#define OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_ : int32_t
#define OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_ noexcept
#else
#define OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_
#define OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_
#endif

/* How the operator treats fixed-point parameters. BYPASS is the value a new
 * descriptor holds; 2, 3 and every other value are refused at compute time. */
typedef enum ovraReduceMeanCastMode_t OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_ {
  OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE = 0,  /* INT8: positions and scales, offsets 0 */
  OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE = 1, /* INT8: positions, scales and offsets */
  OVRA_REDUCE_MEAN_NO_QUANTIZE = 4,                 /* HALF, FLOAT */
  OVRA_REDUCE_MEAN_BYPASS_QUANTIZE = 255,           /* any supported type, the tensors' own parameters */
} ovraReduceMeanCastMode_t;

/* The reduction a descriptor runs. Reduce mean runs only the mean; other
 * values belong to reductions this library does not offer. */
typedef enum ovraReduceOp_t OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_ {
  OVRA_REDUCE_MEAN = 1,
} ovraReduceOp_t;

/* Whether a reduction also returns indices. Reduce mean returns none. */
typedef enum ovraReduceIndices_t OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_ {
  OVRA_REDUCE_NO_INDICES = 0,
} ovraReduceIndices_t;

/* Width of returned indices. */
typedef enum ovraIndicesType_t OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_ {
  OVRA_32BIT_INDICES = 0,
} ovraIndicesType_t;

/* Reduce-mean descriptor: the axes, a compute data type (recorded only) and
 * the cast mode. */
typedef struct ovraReduceMeanStruct* ovraReduceMeanDescriptor_t;

#ifdef __cplusplus
extern "C" {
#endif

/* Creates a descriptor without axes and with cast mode BYPASS. A null
 * out-pointer is refused (BAD_PARAM); a failed allocation stores NULL and
 * returns OVRA_STATUS_ALLOC_FAILED. */
ovraStatus_t ovraCreateReduceMeanDescriptor(ovraReduceMeanDescriptor_t* reduce_mean_desc)
    OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_;

/* Replaces the axes (copied, in the given order, duplicates and negative
 * values kept; judged at compute time), the compute data type and the cast
 * mode. nan_propagation is not read: the descriptor always holds
 * OVRA_NOT_PROPAGATE_NAN. A refused call leaves the descriptor unchanged. */
ovraStatus_t ovraSetReduceMeanDescriptor(ovraReduceMeanDescriptor_t reduce_mean_desc, const int* axis, int axis_num,
                                         ovraDataType_t tensor_type, ovraNanPropagation_t nan_propagation,
                                         ovraReduceMeanCastMode_t cast_mode) OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_;

ovraStatus_t ovraDestroyReduceMeanDescriptor(ovraReduceMeanDescriptor_t reduce_mean_desc)
    OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_;

/* Bytes of workspace that ovraReduceMean needs for these tensors on the
 * handle's device and the calling thread's context. */
ovraStatus_t ovraGetReduceMeanOpWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t tensorA_desc,
                                              ovraTensorDescriptor_t tensorC_desc,
                                              ovraReduceMeanDescriptor_t reduce_mean_desc,
                                              size_t* workspace_size_inbytes) OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_;

/* output = alpha * mean(input over the descriptor's axes) + beta * output.
 * alpha and beta point at floats on the host; NULL means 1 and 0. HALF,
 * FLOAT or INT8 data (the same type in and out); the output keeps the reduced
 * axes with extent 1 (same rank) or drops them (any shape of the same element
 * count). The workspace must hold at least what the workspace query answers.
 * Returns after enqueueing the kernels on the handle's queue. */
ovraStatus_t ovraReduceMean(ovraHandle_t handle, ovraReduceMeanDescriptor_t reduce_mean_desc, void* workspace,
                            size_t workspace_size_inbytes, const void* alpha, ovraTensorDescriptor_t input_desc,
                            const void* input, const void* beta, ovraTensorDescriptor_t output_desc, void* output)
    OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_;

#ifdef __cplusplus
}  /* extern "C" */
#endif

#undef OVRA_EXTRA_REDUCE_MEAN_INT_ENUM_
#undef OVRA_EXTRA_REDUCE_MEAN_NOEXCEPT_

#endif /* OVRA_EXTRA_REDUCE_MEAN_H_ */
