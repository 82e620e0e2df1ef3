// Reduce mean: the parameter check of the compute path and the axis-and-shape
// check that the compute path and the workspace query share.
#include <algorithm>
#include <cstdint>

#include "core/check.h"
#include "core/logging.h"
#include "kernels/reduce_mean/reduce_mean.h"

namespace {

using ovra_extra::reduce_mean::kMaxInputElements;

// Only these four cast modes pass; any other value is refused before the dtype pairing checks.
bool isCastModeKnown(ovraReduceMeanCastMode_t mode) {
  return mode == OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE || mode == OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE ||
         mode == OVRA_REDUCE_MEAN_NO_QUANTIZE || mode == OVRA_REDUCE_MEAN_BYPASS_QUANTIZE;
}

// Element counts in 64 bits, saturated: the kept input dimensions count at
// most 2^31 elements, so an output count past 64 bits never matches them.
uint64_t timesSaturated(uint64_t count, int dim) {
  uint64_t r = 0;
  // A negative dimension counts as 0, and a product past 64 bits saturates to UINT64_MAX; for
  // example, 2^40 · 2^30 yields UINT64_MAX.
  return __builtin_mul_overflow(count, static_cast<uint64_t>(dim < 0 ? 0 : dim), &r) ? UINT64_MAX : r;
}

ovraStatus_t axisAndShapeStatus(const char* api, ovraReduceMeanStruct* reduce_mean_desc,
                                ovraTensorStruct* output_desc, const reduceTensorProperties& properties) {
  // The axes are sorted on a copy, so the descriptor's order is left as given.
  std::vector<int> axis_sorted = reduce_mean_desc->axis;
  std::sort(axis_sorted.begin(), axis_sorted.end());
  for (size_t i = 0; i < axis_sorted.size(); ++i) {
    VLOG(5) << "axis_sorted[" << i << "]: " << axis_sorted[i];
    // A -1 is refused in any list of more than one axis. The next check then requires every axis
    // to lie in [0, input_dim).
    OP_CHECK_MSG(axis_sorted.size() == 1 || axis_sorted[i] != -1, OVRA_STATUS_BAD_PARAM,
                 api << ": axis size should be 1 when axis is -1.");
  }
  const int input_dim = properties.input_dim, output_dim = properties.output_dim;
  OP_CHECK_MSG(!axis_sorted.empty() && axis_sorted.back() < input_dim && axis_sorted.front() >= 0,
               OVRA_STATUS_BAD_PARAM,
               api << ": axis size should be greater than or equal to 1."
                   << "The max value of axis should be less than the dimension of input, "
                   << "and the min value of axis should be greater than -1.");
  // With no output descriptor, only the axes are checked.
  if (output_desc == NULL) return OVRA_STATUS_SUCCESS;
  OP_CHECK("ovraReduceMean", output_dim <= input_dim);

  // Each listed axis is reduced once, however often it is listed: the cursor
  // steps over repeats, as the fold does.
  const bool same_rank = output_dim == input_dim;
  uint64_t kept_elements = 1;
  size_t cursor = 0;
  // For example, axes {1, 1, 3} on input [2, 3, 4, 5]: i = 1 is reduced, at i = 2 the cursor steps
  // past both 1s, and kept_elements = 2 · 4 = 8. An output of [8] or [2, 4] then passes, and [9]
  // fails.
  for (int i = 0; i < input_dim; ++i) {
    while (cursor < axis_sorted.size() && axis_sorted[cursor] < i) ++cursor;
    if (cursor < axis_sorted.size() && axis_sorted[cursor] == i) {
      OP_CHECK_MSG(!same_rank || properties.output_dims[i] == 1, OVRA_STATUS_BAD_PARAM,
                   api << ": output_desc->dims[" << i << "] should be 1.");
      continue;
    }
    OP_CHECK_MSG(!same_rank || properties.input_dims[i] == properties.output_dims[i], OVRA_STATUS_BAD_PARAM,
                 api << ": input_desc->dims[" << i << "] should be equal to output_desc->dims[" << i << "].");
    kept_elements = timesSaturated(kept_elements, properties.input_dims[i]);
  }
  if (same_rank) return OVRA_STATUS_SUCCESS;
  // Fewer output dimensions: any shape with the kept element count.
  uint64_t output_elements = 1;
  for (int i = 0; i < output_dim; ++i) output_elements = timesSaturated(output_elements, properties.output_dims[i]);
  OP_CHECK_MSG(kept_elements == output_elements, OVRA_STATUS_BAD_PARAM,
               api << ": output shape does not match input shape depending on axis.");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

bool reduceMeanAxisAndShapeCheck(const char* api, ovraReduceMeanStruct* reduce_mean_desc,
                                 ovraTensorStruct* output_desc, const reduceTensorProperties& properties) {
  // Any failing status becomes false; the caller maps false to OVRA_STATUS_BAD_PARAM.
  return axisAndShapeStatus(api, reduce_mean_desc, output_desc, properties) == OVRA_STATUS_SUCCESS;
}

// The checks run in a fixed order, and the zero-element test comes before the axis, nan, indices
// and pointer checks. An empty input therefore returns success with skip set, even when input or
// output is null.
ovraStatus_t returnValueReduceMeanOpParamCheck(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc,
                                               const void* workspace, size_t workspace_size,
                                               ovraTensorStruct* input_desc, const void* input,
                                               ovraTensorStruct* output_desc, void* output,
                                               const ovraDataType_t* support_type, int support_type_num, bool& skip,
                                               const char* api, const ovraReduceMeanCastMode_t& cast_mode,
                                               const reduceTensorProperties& properties) {
  OP_CHECK("ovraReduceMean", handle != NULL);
  OP_CHECK("ovraReduceMean", input_desc != NULL);
  OP_CHECK("ovraReduceMean", output_desc != NULL);
  OP_CHECK("ovraReduceMean", properties.input_dim <= OVRA_DIM_MAX);
  OP_CHECK("ovraReduceMean", properties.output_dim <= OVRA_DIM_MAX);

  const ovraDataType_t input_dtype = properties.input_dtype;
  const bool floating = input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT;
  const bool fixed = input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_INT16;
  OP_CHECK_MSG(isCastModeKnown(cast_mode), OVRA_STATUS_BAD_PARAM,
               "[ovraReduceMean]: cast mode not supported. Now support OVRA_REDUCE_MEAN_NO_QUANTIZE, "
               "OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE, OVRA_REDUCE_MEAN_BYPASS_QUANTIZE and "
               "OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE");
  const bool offline = cast_mode == OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE ||
                       cast_mode == OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE;
  // Floating inputs refuse both offline modes, and int8/int16 inputs refuse NO_QUANTIZE. BYPASS
  // passes for both; other dtypes are not constrained by these two checks.
  OP_CHECK_MSG(!(offline && floating), OVRA_STATUS_BAD_PARAM,
               "[ovraReduceMean]: If the ovraReduceMeanCastMode_t is specified, "
                   << "OVRA_REDUCE_MEAN_NO_QUANTIZE should be set when input data type is floating-dtype.");
  OP_CHECK_MSG(!(cast_mode == OVRA_REDUCE_MEAN_NO_QUANTIZE && fixed), OVRA_STATUS_BAD_PARAM,
               "[ovraReduceMean]: OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE or "
                   << "OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE should be set when input data "
                   << "type is fixed-dtype.");

  const size_t elements = ovraGetTensorElementNum(input_desc);
  OP_CHECK_MSG(elements <= kMaxInputElements, OVRA_STATUS_BAD_PARAM, api << ": input tensor num is to large.");
  // A negative support_type_num counts as an empty list, and a null list fails the check.
  const ovraDataType_t* support_end = support_type + std::max(support_type_num, 0);
  OP_CHECK_MSG(support_type != NULL && std::find(support_type, support_end, input_dtype) != support_end,
               OVRA_STATUS_BAD_PARAM,
               api << ": input_desc's data type: " << getNameOfDataType(input_dtype) << "is not supported.");
  OP_CHECK("ovraReduceMean", properties.input_dtype == properties.output_dtype);
  if (elements == 0) {
    VLOG(5) << api << ": skip zero element tensor.";
    skip = true;
    return OVRA_STATUS_SUCCESS;
  }
  // The check has logged its own reason.
  if (!reduceMeanAxisAndShapeCheck(api, reduce_mean_desc, output_desc, properties)) return OVRA_STATUS_BAD_PARAM;
  OP_CHECK_MSG(properties.input_dtsize <= 4, OVRA_STATUS_BAD_PARAM,
               api << ": tensor_type data size should be greater than input data type size.");
  OP_CHECK_MSG(reduce_mean_desc->nan_propagation == OVRA_NOT_PROPAGATE_NAN, OVRA_STATUS_BAD_PARAM,
               api << ": nan_propagation only supports OVRA_NOT_PROPAGATE_NAN.");
  // This check only applies when indices are requested, and such a request is then refused anyway.
  // A non-32-bit indices_type with indices is reported by this message.
  OP_CHECK_MSG(reduce_mean_desc->indices_type == OVRA_32BIT_INDICES ||
                   reduce_mean_desc->tensor_indices == OVRA_REDUCE_NO_INDICES,
               OVRA_STATUS_BAD_PARAM,
               api << ": the indices_type of reduce_mean_desc only supports OVRA_32BIT_INDICES, but now is "
                   << reduce_mean_desc->indices_type << ".");
  OP_CHECK_MSG(reduce_mean_desc->tensor_indices == OVRA_REDUCE_NO_INDICES, OVRA_STATUS_BAD_PARAM,
               api << ": indices_type only supports OVRA_REDUCE_NO_INDICES.");
  OP_CHECK("ovraReduceMean", input != NULL);
  OP_CHECK("ovraReduceMean", output != NULL);
  // The workspace may be null only when workspace_size is 0.
  OP_CHECK_MSG(workspace != NULL || workspace_size == 0, OVRA_STATUS_BAD_PARAM,
               api << ": workspace shouldn't be null when workspace_size_inbytes > 0.");
  return OVRA_STATUS_SUCCESS;
}
