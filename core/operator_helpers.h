#ifndef OVRA_EXTRA_CORE_OPERATOR_HELPERS_H_
#define OVRA_EXTRA_CORE_OPERATOR_HELPERS_H_
// Host pieces every operator uses: descriptor create and destroy, the
// no-workspace query, what a handle tells, tensor shape checks and pointer
// checks (see docs/internals.md). Namespace ovra_extra::host: the host
// helpers operators share.
#include <cstddef>
#include <initializer_list>
#include <new>

#include "core/check.h"
#include "core/tensor.h"
#include "kelm.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace host {


// The descriptor functions every operator has: create (zero-filled, with
// new), destroy, and a workspace query that answers 0. Messages name the
// function and the argument: "<op> check failed: <arg> != NULL. ".
template <typename D>
ovraStatus_t createDescriptor(const char* op, const char* arg, D** out) {
  OP_CHECK_MSG(out != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << arg << " != NULL. ");
  D* desc = new (std::nothrow) D();
  OP_CHECK_MSG(desc != nullptr, OVRA_STATUS_ALLOC_FAILED, op << " failed to allocate the descriptor.");
  *out = desc;
  return OVRA_STATUS_SUCCESS;
}
template <typename D>
ovraStatus_t destroyDescriptor(const char* op, const char* arg, D* desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << arg << " != NULL. ");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}
// Checks handle, the descriptor (named desc_arg), input_desc and
// workspace_size in that order, then writes 0.
ovraStatus_t noWorkspaceNeeded(const char* op, const char* desc_arg, ovraHandle_t handle, const void* desc,
                               ovraTensorDescriptor_t input_desc, size_t* workspace_size);

// What an operator reads from its handle and the calling thread's context.
struct HandleFacts {
  vuskQueue_t queue = nullptr;
  JXdevice device = 0;
  JXcontext ctx = nullptr;
};
HandleFacts readHandle(ovraHandle_t handle);

// What ovraGetTensorDescriptor reports of one tensor (dims zeroed first).
using TensorShape = ovra_extra::TensorView;
using ovra_extra::readTensor;

// One tensor argument of a row operation, [batch, ci] (rank 2) or [ci]
// (rank 1), in the input's data type. checkTensors checks the used ones in
// list order, each with these checks and lines ("<op> check failed: ... . ",
// BAD_PARAM), and stops at the first failure:
//   <desc_name> != NULL, <stem>_dim == <rank>,
//   rank 2: <stem>_dims[0] == batch, <stem>_dims[1] == ci;  rank 1: <stem>_dims[0] == ci,
//   input_dtype == <stem>_dtype.
struct TensorArg {
  bool used;
  const char* desc_name;  // "residual_desc"
  const char* stem;       // "residual"
  ovraTensorDescriptor_t desc;
  int rank;
};
ovraStatus_t checkTensors(const char* op, std::initializer_list<TensorArg> args, int batch, int ci,
                          ovraDataType_t input_dtype);

// Device pointers that must not be NULL when used: "<op> check failed: <name> != NULL. ".
struct PointerArg {
  bool used;
  const char* name;
  const void* ptr;
};
ovraStatus_t checkPointers(const char* op, std::initializer_list<PointerArg> args);

}  // namespace host
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_OPERATOR_HELPERS_H_
