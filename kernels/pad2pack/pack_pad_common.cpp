// Host pieces shared by the two sequence conversions.
#include "kernels/pad2pack/pack_pad_common.h"

#include "core/logging.h"
#include "core/runtime/device.h"

namespace ovra_extra {
namespace pack_pad {

// Shared workspace query of both conversions. The handle, the size pointer and then the descriptor
// are checked in that order, so a call with several nulls reports the handle first.
ovraStatus_t noWorkspace(const char* op, ovraHandle_t handle, const void* desc, size_t* size_workspace) {
  OP_CHECK_MSG(handle != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: handle != NULL. ");
  OP_CHECK_MSG(size_workspace != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: size_workspace != NULL. ");
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[" << op << "]: parameter descriptor is null.");
  *size_workspace = 0;
  return OVRA_STATUS_SUCCESS;
}

// The template overload has already read the descriptor's mode and enforce_sorted. For a null
// descriptor it passes padding removal and false, and has_desc then refuses the call.
ovraStatus_t startCall(const char* op, ovraHandle_t handle, PackPadMode mode, bool enforce_sorted, bool has_desc,
                       const void* workspace, size_t workspace_size, CallStart* out) {
  OP_CHECK(op, handle != NULL);
  // A null workspace is accepted when its size is 0, the only size noWorkspace reports.
  if (workspace_size != 0) {
    OP_CHECK(op, workspace != NULL);
  }
  // The mode decides every later check: a missing descriptor is refused, not read.
  const bool desc_given = has_desc;
  OP_CHECK_MSG(desc_given, OVRA_STATUS_BAD_PARAM, op << " check failed: desc != NULL. ");
  // The arch is stored for the Qat choice, and checkArch queries it again for the gate.
  out->facts = host::readHandle(handle);
  out->arch = runtime::getArch(out->facts.device);
  out->mode = mode;
  out->enforce_sorted = enforce_sorted;
  // The gate reads the device's arch again.
  return checkArch(op, mode, runtime::getArch(out->facts.device));
}

ovraStatus_t readRank3(const char* op, const char* stem, ovraTensorDescriptor_t desc, TensorView* out) {
  *out = readTensor(desc);
  // Rank is checked before the overflow flag, so a rank-2 tensor with huge dims reports the rank.
  OP_CHECK_MSG(out->dim == 3, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dim == 3. ");
  OP_CHECK_MSG(out->status != OVRA_STATUS_NUMERICAL_OVERFLOW, OVRA_STATUS_BAD_PARAM,
               op << " check failed: " << stem << "_dims_fit_int. ");
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t checkIndices(const char* op, const char* stem, bool enforce_sorted, ovraTensorDescriptor_t desc,
                          const void* ptr, int batch_size) {
  // Absence is checked too: under enforce_sorted, a tensor that is given is an error rather than
  // being ignored.
  if (enforce_sorted) {
    OP_CHECK_MSG(desc == NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_desc == NULL. ");
    OP_CHECK_MSG(ptr == NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << " == NULL. ");
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_desc != NULL. ");
  OP_CHECK_MSG(ptr != NULL, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << " != NULL. ");
  const TensorView t = readTensor(desc);
  OP_CHECK_MSG(t.dim == 1, OVRA_STATUS_BAD_PARAM, op << " check failed: " << stem << "_dim == 1. ");
  // For example, batch_size 4 needs dims[0] == 4.
  OP_CHECK_MSG(t.dims[0] == batch_size, OVRA_STATUS_BAD_PARAM,
               op << " check failed: " << stem << "_dims[0] == batch_size. ");
  OP_CHECK_MSG(t.dtype == OVRA_DTYPE_INT32, OVRA_STATUS_BAD_PARAM,
               op << " check failed: " << stem << "_dtype == OVRA_DTYPE_INT32. ");
  return OVRA_STATUS_SUCCESS;
}

// The arch values are those that runtime::getArch returns for the handle's device.
ovraStatus_t checkArch(const char* op, PackPadMode mode, int arch) {
  if (mode == OVRA_PACK_PAD_MODE_SORTED) {
    OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
                 op << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  } else {
    OP_CHECK_MSG(arch == 220 || arch == 270 || arch == 290 || arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
                 op << " arch check failed: Only support OVRA_QDX220, OVRA_QDX270, OVRA_QDX370, OVRA_QDX290, "
                       "OVRA_QDX500 series");
  }
  return OVRA_STATUS_SUCCESS;
}

// The cluster limit comes from the calling thread's current context, while the core count comes
// from device. Example: 4 cores and a cluster limit of 8 give dims {4, 8, 1}, while a limit of 3
// fails.
ovraStatus_t launchPolicy(const char* op, JXdevice device, vuskQueue_t queue, PackPadMode mode, Policy* out) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  const bool accepted = cluster_limit == 1 || cluster_limit == 2 || cluster_limit == 4 || cluster_limit == 6 ||
                        cluster_limit == 8 || cluster_limit == 10 || cluster_limit == 12 || cluster_limit == 16;
  OP_CHECK_MSG(accepted, OVRA_STATUS_MISMATCH, op << ": failed to choose kernel to launch.");
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  out->cluster_limit = cluster_limit;
  out->cfg = {{static_cast<uint32_t>(cores), static_cast<uint32_t>(cluster_limit), 1},
              mode == OVRA_PACK_PAD_MODE_SORTED ? VUSK_FUNC_TYPE_BLOCK : VUSK_FUNC_TYPE_UNION1,
              queue};
  return OVRA_STATUS_SUCCESS;
}

// Only arch 372 with at most 512 steps qualifies. Example: ci 1024, max_seq_len 512 and float
// elements give 2,097,152 bytes per sequence. With a batch of 64, the Qat kernel is then used only
// if that reaches lram_bytes minus 65536.
bool useQatKernel(int arch, int batch_size, int max_seq_len, int ci, size_t element_size, int lram_bytes) {
  if (arch != 372 || max_seq_len > 512) return false;
  // One padded sequence in bytes, in 64 bits.
  const int64_t sequence_bytes = int64_t{ci} * max_seq_len * static_cast<int64_t>(element_size);
  return batch_size < 32 || sequence_bytes >= int64_t{lram_bytes} - 65536;
}

LaunchConfig qatLaunch(const Policy& policy, int batch_size) {
  // Example: cluster limit 8 with batch 12 gives Union8 {32, 1, 1}. Batch 16, or any batch under
  // another limit, keeps the policy launch; the policy's queue is used either way.
  if (policy.cluster_limit == 8 && batch_size % 8 != 0) return {{32, 1, 1}, VUSK_FUNC_TYPE_UNION8, policy.cfg.queue};
  return policy.cfg;
}

}  // namespace pack_pad
}  // namespace ovra_extra
