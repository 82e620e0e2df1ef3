// PQ remove: deletes one entry of one inverted list of an IVF-PQ index in
// place (checks, test-case record with snapshots, one Block launch).
#include "kernels/pq_remove/pq_remove.h"

#include <cstdint>
#include <vector>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/pq_add/pq_capture.h"
#include "kernels/pq_remove/pq_remove_kernels.h"

namespace ovra_extra {

// The copy routine's instance of this unit (the codes snapshot).
template ovraStatus_t genInput<unsigned char>(ovraTensorStruct*&, unsigned char*, unsigned char*, std::vector<int>);

}  // namespace ovra_extra

using namespace ovra_extra;

// Launch policy of PQ remove: one Block task.
ovraStatus_t pqRemovePolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type) {
  // Each null argument ends the call with a failed check before either output is written; past
  // these checks the handle is not used, and the policy is always one Block task of dimensions {1,
  // 1, 1}.
  OP_CHECK("ovraPqRemove", handle != NULL);
  OP_CHECK("ovraPqRemove", k_dim != NULL);
  OP_CHECK("ovraPqRemove", f_type != NULL);
  *k_dim = {1, 1, 1};
  *f_type = VUSK_FUNC_TYPE_BLOCK;
  return OVRA_STATUS_SUCCESS;
}

namespace {

// The snapshots of a recorded remove (taken before the kernel changes the
// caller's buffers). Declared before the recording bracket, so they outlive it.
struct RemoveCapture {
  // Host copy of the whole size array, read only to learn the stored length of list nlist_idx.
  pq::HostArray<int> sizes;
  // Device snapshots of the size array, the codes buffer and the ids buffer, with their
  // descriptors; these owners release them when the capture goes out of scope.
  pq::DeviceMemory sizes_mem, codes_mem, ids_mem;
  pq::OwnedDescriptor sizes_desc, codes_desc, ids_desc;

  // Takes the snapshots before the kernel changes the caller's buffers and records them as inputs.
  // It then records the caller's buffers as outputs with the post-remove shapes and serializes.
  // Any failing step returns its status, and the caller then returns without launching.
  ovraStatus_t record(gen_case::GenCaseScope& rec, ovraContext* handle, vuskQueue_t queue,
                      ovraTensorStruct* every_list_size_desc, unsigned char* codes, int* code_ids,
                      int* every_list_size, int codes_dim, int m, int n, int nlist, int nlist_idx, int offset) {
    rec.handle(handle);
    // The snapshots see the work queued before this call.
    RUNTIME_CALL_CHECK(vuskQueueSync(queue));
    void*& every_list_size_input = sizes_mem.ptr;
    ovraTensorStruct*& every_list_size_desc_ = sizes_desc.desc;
    const std::vector<int> every_list_size_input_shape{nlist};
    // The snapshot spans nlist int32 values, matching the shape {nlist} that genInput copies and
    // describes.
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&every_list_size_input, sizeof(int32_t) * nlist), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqRemove", genInput(every_list_size_desc_, every_list_size, (int *)every_list_size_input, every_list_size_input_shape));
    rec.input("every_list_size", every_list_size_input, every_list_size_desc_, n, n);

    sizes.allocate(static_cast<size_t>(nlist));
    int* every_list_size_cpu = sizes.ptr;
    OP_CHECK_MSG(every_list_size_cpu != nullptr, OVRA_STATUS_ALLOC_FAILED,
                 "[ovraPqRemove]: gencase every_list_size host memory malloc failed !!");
    RUNTIME_CALL_CHECK(vuskMemcpy((int32_t *)every_list_size_cpu, (int32_t *)every_list_size, sizeof(int32_t) * nlist, VUSK_MEM_TRANS_DIR_DEV2HOST));
    // L is the stored size of the list, read after the queue sync so it reflects queued work. For
    // example, with n = 100 and a stored size of 7, the codes snapshot is described as {m, 7} and
    // the outputs as {m, 6} and {6}.
    const int L = every_list_size_cpu[nlist_idx];
    // The snapshots are cut by the stored size: it must name a non-empty list
    // that fits the buffers the descriptors describe.
    const int list_size = L;
    // A stored size of 0, or one above the buffer capacity n, ends the call here, before any codes
    // or ids snapshot is allocated.
    OP_CHECK("ovraPqRemove", list_size >= 1 && list_size <= n);

    void*& codes_input = codes_mem.ptr;
    ovraTensorStruct*& codes_input_desc_ = codes_desc.desc;
    const std::vector<int> codes_input_shape{m, L};
    // The allocation covers the full buffer of n * m bytes, but genInput copies only the m * L
    // bytes its shape names. Codes are laid out sub-quantiser major, so the live list is m runs of
    // L bytes.
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&codes_input, sizeof(uint8_t) * n * m), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqRemove", genInput(codes_input_desc_, codes, (uint8_t *)codes_input, codes_input_shape));
    rec.input("codes", codes_input, codes_input_desc_, 255, 0);

    void*& code_ids_input = ids_mem.ptr;
    ovraTensorStruct*& code_ids_input_desc_ = ids_desc.desc;
    const std::vector<int> code_ids_input_shape{L};
    // As with the codes, room for n ids is allocated, but only the L stored ids are copied and
    // described.
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&code_ids_input, sizeof(int32_t) * n), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqRemove", genInput(code_ids_input_desc_, code_ids, (int *)code_ids_input, code_ids_input_shape));
    rec.input("code_ids", code_ids_input, code_ids_input_desc_, 1000000, 0);

    // The outputs are one entry shorter than the list: every sub-quantiser loses the removed
    // entry's byte, and the ids lose one value.
    const int64_t dst_codes_dims[2] = {m, L - 1};
    const int64_t dst_ids_dims[1] = {L - 1};
    rec.data(false, "dst_codes", codes, codes_dim, dst_codes_dims, OVRA_DTYPE_UINT8, OVRA_LAYOUT_ARRAY, 255, 0);
    rec.data(false, "dst_ids", code_ids, 1, dst_ids_dims, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY, 1000000, 0);
    rec.data(false, "every_list_size_out", every_list_size, every_list_size_desc, 1000000, 0);
    rec.param("list_id_deleted", nlist_idx).param("offset", offset);
    rec.testParam(false, false, true, 0.f, 0.f, 0.f);
    rec.serialize();
    return OVRA_STATUS_SUCCESS;
  }
};

}  // namespace

ovraStatus_t trelk__ovraPqRemove(ovraHandle_t handle, const ovraTensorDescriptor_t codes_desc, unsigned char* codes,
                                 const ovraTensorDescriptor_t code_ids_desc, int* code_ids,
                                 const ovraTensorDescriptor_t every_list_size_desc, int* every_list_size,
                                 int nlist_idx, int offset) {
  // Descriptors are checked before they are read. The codes must be a 2-D uint8 tensor, the ids a
  // 1-D int32 tensor and the sizes a 1-D int32 tensor.
  OP_CHECK("ovraPqRemove", handle != NULL);
  OP_CHECK("ovraPqRemove", codes_desc != NULL);
  OP_CHECK("ovraPqRemove", code_ids_desc != NULL);
  OP_CHECK("ovraPqRemove", every_list_size_desc != NULL);
  const pq::TensorView codes_t = pq::readTensor(codes_desc);
  const pq::TensorView code_ids_t = pq::readTensor(code_ids_desc);
  const pq::TensorView every_list_size_t = pq::readTensor(every_list_size_desc);
  const int codes_dim = codes_t.dim, code_ids_dim = code_ids_t.dim, every_list_size_dim = every_list_size_t.dim;
  const ovraDataType_t codes_dtype = codes_t.dtype, code_ids_dtype = code_ids_t.dtype;
  const ovraDataType_t every_list_size_dtype = every_list_size_t.dtype;
  OP_CHECK("ovraPqRemove", codes_dim == 2);
  OP_CHECK("ovraPqRemove", code_ids_dim == 1);
  OP_CHECK("ovraPqRemove", every_list_size_dim == 1);
  OP_CHECK("ovraPqRemove", codes_dtype == OVRA_DTYPE_UINT8);
  OP_CHECK("ovraPqRemove", code_ids_dtype == OVRA_DTYPE_INT32);
  OP_CHECK("ovraPqRemove", every_list_size_dtype == OVRA_DTYPE_INT32);
  // Only arch 372 and 592 pass this check; arch 592 selects the QDX590 kernel below, and arch 372
  // selects the other kernel.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = runtime::getArch(device);
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               "ovraPqRemove arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // The codes' first dimension is m and the second is n, the buffer capacity in entries; the ids
  // must have the same capacity. Here offset is checked only against n, not against the stored
  // list size.
  const int m = codes_t.dims[0], n = codes_t.dims[1], nlist = every_list_size_t.dims[0];
  const int* code_ids_dims = code_ids_t.dims;
  OP_CHECK("ovraPqRemove", m == 32 || m == 64);
  OP_CHECK("ovraPqRemove", n == code_ids_dims[0]);
  OP_CHECK("ovraPqRemove", nlist > 0);
  OP_CHECK("ovraPqRemove", nlist_idx >= 0);
  OP_CHECK("ovraPqRemove", nlist_idx < nlist);
  OP_CHECK("ovraPqRemove", offset >= 0);
  OP_CHECK("ovraPqRemove", offset < n);
  OP_CHECK("ovraPqRemove", codes != NULL);
  OP_CHECK("ovraPqRemove", code_ids != NULL);
  OP_CHECK("ovraPqRemove", every_list_size != NULL);

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // Declared before the recording scope so that the scope closes, and may still dump the
  // snapshots, before they are released.
  RemoveCapture capture;  // outlives the recording bracket
  gen_case::GenCaseScope rec("pq_remove", "PQ_REMOVE");
  // Snapshots are taken only while recording is active; when recording fails, the call returns
  // before the launch and the caller's buffers keep their contents.
  if (rec) {
    const ovraStatus_t st = capture.record(rec, handle, queue, every_list_size_desc, codes, code_ids,
                                           every_list_size, codes_dim, m, n, nlist, nlist_idx, offset);
    if (st != OVRA_STATUS_SUCCESS) return st;
  }
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // The policy sets the same single Block task as the defaults above.
  pqRemovePolicyFunc(handle, &k_dim, &k_type);
  const LaunchConfig cfg{k_dim, k_type, queue};
  // The arch-592 kernel is given no nlist argument; only the other kernel receives the size
  // array's length.
  if (arch == 592) {
    CHECK_KERNEL_LAUNCH(cfg,
                        "(QDX590ProductQuantizationRemoveBlock<<<k_dim, k_type, queue>>>(nlist_idx, offset, codes, "
                        "code_ids, every_list_size, m))",
                        QDX590ProductQuantizationRemoveBlock, nlist_idx, offset, codes, code_ids, every_list_size, m);
  } else {
    CHECK_KERNEL_LAUNCH(cfg,
                        "(QDXProductQuantizationRemoveBlock<<<k_dim, k_type, queue>>>(nlist_idx, offset, codes, "
                        "code_ids, every_list_size, nlist, m))",
                        QDXProductQuantizationRemoveBlock, nlist_idx, offset, codes, code_ids, every_list_size, nlist,
                        m);
  }
  return OVRA_STATUS_SUCCESS;
}
