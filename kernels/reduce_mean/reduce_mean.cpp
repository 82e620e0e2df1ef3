// Reduce mean: descriptor functions and the two compute-side entry points.
// They are exported without a profiling wrapper, so each one is its own
// exception barrier (the one the wrappers use).
#include "kernels/reduce_mean/reduce_mean.h"

#include "api/wrapper.h"
#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "core/operator_helpers.h"

namespace ovra_extra {
namespace reduce_mean {

// Reads the input descriptor and, when given, the output one into a fresh record. The element size
// comes last through ovraCheck, whose throw the exported entry turns into a status.
reduceTensorProperties readProperties(ovraTensorStruct* input_desc, ovraTensorStruct* output_desc) {
  reduceTensorProperties properties;
  // The base library holds at most OVRA_DIM_MAX sizes, so they fit the record.
  ovraGetTensorDescriptor(input_desc, &properties.input_layout, &properties.input_dtype, &properties.input_dim,
                          properties.input_dims);
  if (output_desc != NULL) {
    ovraGetTensorDescriptor(output_desc, &properties.output_layout, &properties.output_dtype, &properties.output_dim,
                            properties.output_dims);
  }
  size_t input_dtsize = 0;
  ovraCheck(ovraGetSizeOfDataType(properties.input_dtype, &input_dtsize),
            "ovraGetSizeOfDataType(properties.input_dtype, &properties.input_dtsize)", __FILE__, __LINE__);
  properties.input_dtsize = input_dtsize;
  return properties;
}

namespace {

// Returns the architecture code of the device the handle is bound to; runEntry accepts only 520.
int archOf(ovraContext* handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  return runtime::getArch(device);
}

ovraStatus_t createDescriptor(ovraReduceMeanStruct** reduce_mean_desc) {
  // A failed allocation leaves NULL behind, not whatever the caller held.
  if (reduce_mean_desc != NULL) *reduce_mean_desc = nullptr;
  return host::createDescriptor("[ovraCreateReduceMeanDescriptor]", "reduce_mean_desc", reduce_mean_desc);
}

// Stores the axes and the cast mode as given. The data type is checked only for its sign and is
// then stored.
ovraStatus_t setDescriptor(ovraReduceMeanStruct* reduce_mean_desc, const int* axis, int axis_num,
                           ovraDataType_t dtype, ovraReduceMeanCastMode_t cast_mode) {
  // As a signed number: a C caller's negative value must not pass as a large enumerator.
  const int tensor_type = static_cast<int>(dtype);
  // Every check runs before the first write, so a refused call leaves the descriptor as it was.
  OP_CHECK("[ovraSetReduceMeanDescriptor]", reduce_mean_desc != NULL);
  OP_CHECK("[ovraSetReduceMeanDescriptor]", tensor_type >= 0);
  OP_CHECK("[ovraSetReduceMeanDescriptor]", axis != NULL);
  OP_CHECK("[ovraSetReduceMeanDescriptor]", axis_num > 0);
  // Room first: if growing fails, the descriptor is still as it was.
  reduce_mean_desc->axis.reserve(static_cast<size_t>(axis_num));
  reduce_mean_desc->axis.assign(axis, axis + axis_num);
  reduce_mean_desc->tensor_type = dtype;
  // This is reset on every set, whatever the caller asked for, since the exported entry does not
  // pass nan_propagation on.
  reduce_mean_desc->nan_propagation = OVRA_NOT_PROPAGATE_NAN;
  reduce_mean_desc->cast_mode = cast_mode;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t destroyDescriptor(ovraReduceMeanStruct* reduce_mean_desc) {
  // Only a null pointer is refused. Any other pointer is deleted, so each descriptor may be
  // destroyed only once.
  OP_CHECK_MSG(reduce_mean_desc != NULL, OVRA_STATUS_BAD_PARAM,
               " ovraDestroyReduceDescriptor Failed." << " Passing NULL ptr to this API.");
  delete reduce_mean_desc;
  return OVRA_STATUS_SUCCESS;
}

// What both compute-side entries do after their null checks: the arch gate,
// the tensor record and the input rank, then the body; a failed body adds
// "<api> failed to run." to its own line.
template <typename Body>
ovraStatus_t runEntry(const char* api, ovraContext* handle, ovraTensorStruct* input_desc,
                      ovraTensorStruct* output_desc, Body&& body) {
  // The arch gate runs before any descriptor is read. An input rank above OVRA_DIM_MAX is then
  // refused before the body sees the record.
  OP_CHECK_MSG(archOf(handle) == 520, OVRA_STATUS_MISMATCH, api << " arch check failed: Only support OVRA_7R series");
  const reduceTensorProperties properties = readProperties(input_desc, output_desc);
  OP_CHECK_MSG(properties.input_dim <= OVRA_DIM_MAX, OVRA_STATUS_BAD_PARAM, api << " failed to run.");
  const ovraStatus_t status = body(properties);
  OP_CHECK_MSG(status == OVRA_STATUS_SUCCESS, status, api << " failed to run.");
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t reduceMean(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc, void* workspace,
                        size_t workspace_size_inbytes, const void* alpha, ovraTensorStruct* input_desc,
                        const void* input, const void* beta, ovraTensorStruct* output_desc, void* output) {
  // output_desc is not required here. With a null one, readProperties leaves the record's output
  // fields at their defaults.
  OP_CHECK("[ovraReduceMean]", handle != NULL);
  OP_CHECK("[ovraReduceMean]", reduce_mean_desc != NULL);
  OP_CHECK("[ovraReduceMean]", input_desc != NULL);
  return runEntry("[ovraReduceMean]", handle, input_desc, output_desc, [&](const reduceTensorProperties& p) {
    // This entry computes no indices: it passes an indices size of 0 and a null indices buffer to
    // the pipeline.
    return reduceMeanOpFunc(handle, reduce_mean_desc, workspace, workspace_size_inbytes, alpha, input_desc, input, 0,
                            nullptr, beta, output_desc, output, p);
  });
}

ovraStatus_t workspaceSize(ovraContext* handle, ovraTensorStruct* tensorA_desc, ovraTensorStruct* tensorC_desc,
                           ovraReduceMeanStruct* reduce_mean_desc, size_t* workspace_size_inbytes) {
  // Unlike ovraReduceMean, this entry needs both tensor descriptors and a place to write the size.
  OP_CHECK("[ovraGetReduceMeanOpWorkspaceSize]", handle != NULL);
  OP_CHECK("[ovraGetReduceMeanOpWorkspaceSize]", reduce_mean_desc != NULL);
  OP_CHECK("[ovraGetReduceMeanOpWorkspaceSize]", tensorA_desc != NULL);
  OP_CHECK("[ovraGetReduceMeanOpWorkspaceSize]", tensorC_desc != NULL);
  OP_CHECK("[ovraGetReduceMeanOpWorkspaceSize]", workspace_size_inbytes != NULL);
  return runEntry("[ovraGetReduceMeanOpWorkspaceSize]", handle, tensorA_desc, tensorC_desc,
                  [&](const reduceTensorProperties& p) {
                    return getReduceMeanOpWorkspaceSizeFunc(handle, tensorA_desc, tensorC_desc, reduce_mean_desc,
                                                            workspace_size_inbytes, p);
                  });
}

}  // namespace
}  // namespace reduce_mean
}  // namespace ovra_extra

namespace rm = ovra_extra::reduce_mean;
using ovra_extra::api::statusOfCurrentException;

// ---- exported functions: each catches whatever its body throws --------------------------------
extern "C" ovraStatus_t ovraCreateReduceMeanDescriptor(ovraReduceMeanDescriptor_t* reduce_mean_desc) noexcept {
  // Each exported function is noexcept, so an exception escaping it would end the program. catch
  // (...) turns whatever the body throws into a status reported under the entry's name.
  try {
    return rm::createDescriptor(reduce_mean_desc);
  } catch (...) {
    return statusOfCurrentException("ovraCreateReduceMeanDescriptor");
  }
}

extern "C" ovraStatus_t ovraSetReduceMeanDescriptor(ovraReduceMeanDescriptor_t reduce_mean_desc, const int* axis,
                                                    int axis_num, ovraDataType_t tensor_type,
                                                    ovraNanPropagation_t /*nan_propagation*/,
                                                    ovraReduceMeanCastMode_t cast_mode) noexcept {
  try {
    // nan_propagation is accepted by the signature but not passed on; setDescriptor fixes the
    // field to not-propagate.
    return rm::setDescriptor(reduce_mean_desc, axis, axis_num, tensor_type, cast_mode);
  } catch (...) {
    return statusOfCurrentException("ovraSetReduceMeanDescriptor");
  }
}

extern "C" ovraStatus_t ovraDestroyReduceMeanDescriptor(ovraReduceMeanDescriptor_t reduce_mean_desc) noexcept {
  try {
    return rm::destroyDescriptor(reduce_mean_desc);
  } catch (...) {
    return statusOfCurrentException("ovraDestroyReduceMeanDescriptor");
  }
}

extern "C" ovraStatus_t ovraGetReduceMeanOpWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t tensorA_desc,
                                                         ovraTensorDescriptor_t tensorC_desc,
                                                         ovraReduceMeanDescriptor_t reduce_mean_desc,
                                                         size_t* workspace_size_inbytes) noexcept {
  try {
    // The size query goes through the same arch gate and rank check as the compute entry before
    // any size is computed.
    return rm::workspaceSize(handle, tensorA_desc, tensorC_desc, reduce_mean_desc, workspace_size_inbytes);
  } catch (...) {
    return statusOfCurrentException("ovraGetReduceMeanOpWorkspaceSize");
  }
}

extern "C" ovraStatus_t ovraReduceMean(ovraHandle_t handle, ovraReduceMeanDescriptor_t reduce_mean_desc,
                                       void* workspace, size_t workspace_size_inbytes, const void* alpha,
                                       ovraTensorDescriptor_t input_desc, const void* input, const void* beta,
                                       ovraTensorDescriptor_t output_desc, void* output) noexcept {
  try {
    return rm::reduceMean(handle, reduce_mean_desc, workspace, workspace_size_inbytes, alpha, input_desc, input, beta,
                          output_desc, output);
  } catch (...) {
    return statusOfCurrentException("ovraReduceMean");
  }
}
