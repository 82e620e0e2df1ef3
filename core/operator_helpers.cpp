// Host pieces every operator uses.
#include "core/operator_helpers.h"

namespace ovra_extra {
namespace host {

// Shared body of the workspace query for operators that need no workspace: handle, desc,
// input_desc and workspace_size are checked in that order, and *workspace_size is set to 0 after
// all of them pass.
ovraStatus_t noWorkspaceNeeded(const char* op, const char* desc_arg, ovraHandle_t handle, const void* desc,
                               ovraTensorDescriptor_t input_desc, size_t* workspace_size) {
  OP_CHECK(op, handle != NULL);
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << desc_arg << " != NULL. ");
  OP_CHECK(op, input_desc != NULL);
  OP_CHECK(op, workspace_size != NULL);
  *workspace_size = 0;
  return OVRA_STATUS_SUCCESS;
}

// The statuses of the three reads are not checked here.
HandleFacts readHandle(ovraHandle_t handle) {
  HandleFacts f;
  ovraGetQueue(handle, &f.queue);
  ovraGetDevice(handle, &f.device);
  jxCtxGetCurrent(&f.ctx);
  return f;
}

namespace {
// The rank is compared before any dims entry is read. A rank-2 tensor must be [batch, ci]; any
// other rank only needs dims[0] == ci, e.g. a rank-1 vector of length ci. The dtype must equal the
// input's.
ovraStatus_t checkTensor(const char* op, const TensorArg& a, int batch, int ci, ovraDataType_t input_dtype) {
  const char* stem = a.stem;
  OP_CHECK_MSG(a.desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << a.desc_name << " != NULL. ");
  const TensorShape t = readTensor(a.desc);
  OP_CHECK_MSG(t.dim == a.rank, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dim == " << a.rank << ". ");
  if (a.rank == 2) {
    OP_CHECK_MSG(t.dims[0] == batch, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[0] == batch. ");
    OP_CHECK_MSG(t.dims[1] == ci, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[1] == ci. ");
  } else {
    OP_CHECK_MSG(t.dims[0] == ci, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dims[0] == ci. ");
  }
  OP_CHECK_MSG(t.dtype == input_dtype, OVRA_STATUS_BAD_PARAM,
               op << " check failed: input_dtype == " << stem << "_dtype. ");
  return OVRA_STATUS_SUCCESS;
}
}  // namespace

ovraStatus_t checkTensors(const char* op, std::initializer_list<TensorArg> args, int batch, int ci,
                          ovraDataType_t input_dtype) {
  for (const TensorArg& a : args) {
    // Unused entries are skipped, and the first failing tensor in list order decides the returned
    // status.
    if (!a.used) continue;
    const ovraStatus_t st = checkTensor(op, a, batch, ci, input_dtype);
    if (st != OVRA_STATUS_SUCCESS) return st;
  }
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t checkPointers(const char* op, std::initializer_list<PointerArg> args) {
  for (const PointerArg& a : args)
    OP_CHECK_MSG(!a.used || a.ptr != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << a.name << " != NULL. ");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace host
}  // namespace ovra_extra
