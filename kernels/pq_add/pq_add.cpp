// PQ add: inserts encoded vectors with their ids into the inverted lists of
// an IVF-PQ index (checks, launch policy, test-case capture, one launch).
#include "kernels/pq_add/pq_add.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"
#include "kernels/pq_add/pq_add_kernels.h"
#include "kernels/pq_add/pq_capture.h"

namespace ovra_extra {

// The copy routines' instances of this unit.
template ovraStatus_t genCopyDev2Host<int>(int*, int*, int);
template ovraStatus_t genInput<int>(ovraTensorStruct*&, int*, int*, std::vector<int>);
// One instance serves the uint8 code lists and one the int32 id lists; AddCapture calls both.
template ovraStatus_t genSecPtr2Ptr<unsigned char>(unsigned char**, ovraTensorStruct*&, unsigned char*, int*,
                                                   std::vector<int>, int, int);
template ovraStatus_t genSecPtr2Ptr<int>(int**, ovraTensorStruct*&, int*, int*, std::vector<int>, int, int);

namespace {

using pq::DeviceMemory;
using pq::HostArray;
using pq::OwnedDescriptor;

// The arguments of one add, as the capture reads them.
struct AddCall {
  // Members are copied from the call's arguments; residual_add, coarse_center and their
  // descriptors are only checked for null when mode is 0 or 2.
  ovraContext* handle;
  vuskQueue_t queue;
  ovraTensorStruct *add_desc, *residual_add_desc, *add_ids_desc, *coarse_center_desc, *code_book_desc;
  ovraTensorStruct *list_ids_for_add_desc, *insert_num_per_list_desc, *every_list_size_desc;
  float *add, *residual_add, *coarse_center, *code_book;
  int* add_ids;
  unsigned char **src_lib, **dst_lib;
  int **src_lib_ids, **dst_lib_ids;
  int *list_ids_for_add, *insert_num_per_list, *every_list_size;
  // batch is add's first dimension, m the code book's second, nlist the number of lists and
  // nlist_num_for_add the number of lists receiving entries.
  int batch, m, nlist, nlist_num_for_add, mode;
};

// The temporaries of a recorded add: the lists before and after the add
// flattened into contiguous tensors, and the sizes they are cut by. Declared
// before the recording bracket, so they outlive it on every path.
class AddCapture {
 public:
  // Before the launch: inputs, the sizes before the add, the source lists.
  ovraStatus_t recordInputs(gen_case::GenCaseScope& rec, const AddCall& c) {
    int* every_list_size = c.every_list_size;
    unsigned char** src_lib = c.src_lib;
    int** src_lib_ids = c.src_lib_ids;
    const int nlist = c.nlist, m = c.m;
    rec.handle(c.handle);
    // The copies below see the work queued before this call.
    RUNTIME_CALL_CHECK(vuskQueueSync(c.queue));
    lib_index_size_.allocate(static_cast<size_t>(nlist));
    int* lib_index_size_cpu_ptr = lib_index_size_.ptr;
    // The per-list counts copied here cut every flattened source buffer below.
    PQ_CAPTURE_CHECK("ovraPqAdd", genCopyDev2Host((int32_t *)lib_index_size_cpu_ptr, (int32_t *)every_list_size, nlist));
    int64_t sum = 0;
    bool sizes_ok = true;
    // Summed in 64 bits so a total beyond int32 can be caught: two lists of 1073741824 entries
    // each sum to 2147483648 and fail the check below.
    for (int i = 0; i < nlist; ++i) {
      sizes_ok = sizes_ok && lib_index_size_cpu_ptr[i] >= 0;
      sum += lib_index_size_cpu_ptr[i];
    }
    // The flattened lists are sized and cut by these counts.
    OP_CHECK_MSG(sizes_ok, OVRA_STATUS_BAD_PARAM, "ovraPqAdd check failed: every_list_size[i] >= 0. ");
    // dst_size is later computed in int as src_size + batch, so both must fit together; a total of
    // 2147483600 with batch 100 is refused.
    OP_CHECK_MSG(sum + c.batch <= std::numeric_limits<int32_t>::max(), OVRA_STATUS_BAD_PARAM,
                 "ovraPqAdd check failed: src_size + batch <= INT32_MAX. ");
    const int src_size = static_cast<int>(sum);
    // Kept for recordOutputs, which sizes the destination buffers from it.
    src_size_ = src_size;

    rec.input("input1", c.add, c.add_desc, 1.0, 0.0);
    rec.input("input2", c.residual_add, c.residual_add_desc, 1.0, 0.0);
    // For the ids the two extra values are batch + src_size and src_size: with 1000 stored entries
    // and a batch of 10 they are 1010 and 1000.
    rec.input("input3", c.add_ids, c.add_ids_desc, static_cast<double>(c.batch + src_size), src_size);
    rec.input("input4", c.coarse_center, c.coarse_center_desc, 1.0, 0.0);
    rec.input("input5", c.code_book, c.code_book_desc, 1.0, 0.0);

    // every_list_size is also recorded as output3 after the add, which updates it in place, so its
    // before-add contents are copied into a separate device buffer here.
    void*& every_list_size_qdx_ptr = every_list_size_mem_.ptr;
    ovraTensorStruct*& every_list_size_input_desc_ = every_list_size_desc_.desc;
    const std::vector<int> every_list_size_input_shape{nlist};
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&every_list_size_qdx_ptr, sizeof(int32_t) * nlist), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqAdd", genInput(every_list_size_input_desc_, (int *)every_list_size, (int *)every_list_size_qdx_ptr, every_list_size_input_shape));
    // The value passed is the integer mean list length in unsigned arithmetic: 1000 entries over 3
    // lists gives 333.
    rec.input("input6", every_list_size_qdx_ptr, every_list_size_input_desc_,
              static_cast<double>(static_cast<uint32_t>(src_size) / static_cast<uint32_t>(nlist)), 0.0);

    void*& lib_qdx_ptr = lib_mem_.ptr;
    ovraTensorStruct*& srclib_desc_ = srclib_desc_owner_.desc;
    // Codes are flattened as m bytes per entry over all lists: sizes {3, 5} with m = 32 make
    // src_size 8 and a 256-byte buffer.
    const std::vector<int> lib_qdx_ptr_shape{m, src_size};
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&lib_qdx_ptr, sizeof(uint8_t) * src_size * m), OVRA_STATUS_ALLOC_FAILED);
    // Each list is gathered through its pointer in src_lib, taking as many entries as
    // lib_index_size_ gives for it.
    PQ_CAPTURE_CHECK("ovraPqAdd", genSecPtr2Ptr((uint8_t **)src_lib, srclib_desc_, (uint8_t *)lib_qdx_ptr, (int *)lib_index_size_cpu_ptr, lib_qdx_ptr_shape, nlist, m));
    rec.input("input7", lib_qdx_ptr, srclib_desc_, 10.0, -10.0, "UNIFORM", true);

    void*& lib_index_qdx_ptr = lib_index_mem_.ptr;
    ovraTensorStruct*& lib_index_desc_ = lib_index_desc_owner_.desc;
    const std::vector<int> lib_index_qdx_ptr_shape{src_size};
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&lib_index_qdx_ptr, sizeof(int32_t) * src_size), OVRA_STATUS_ALLOC_FAILED);
    // Ids use the same sizes with one int per entry, so the last argument is 1 instead of m.
    PQ_CAPTURE_CHECK("ovraPqAdd", genSecPtr2Ptr((int32_t **)src_lib_ids, lib_index_desc_, (int32_t *)lib_index_qdx_ptr, (int *)lib_index_size_cpu_ptr, lib_index_qdx_ptr_shape, nlist, 1));
    rec.input("input8", lib_index_qdx_ptr, lib_index_desc_, 10.0, -10.0, "UNIFORM", true);

    rec.input("input9", c.list_ids_for_add, c.list_ids_for_add_desc, nlist, 0.0);
    rec.input("input10", c.insert_num_per_list, c.insert_num_per_list_desc, 1.0, 0.0);
    return OVRA_STATUS_SUCCESS;
  }

  // After the launch: the sizes after the add, the destination lists, the
  // outputs, the parameter and the criteria; then the case is written.
  ovraStatus_t recordOutputs(gen_case::GenCaseScope& rec, const AddCall& c) {
    int* list_ids_for_add = c.list_ids_for_add;
    int* insert_num_per_list = c.insert_num_per_list;
    unsigned char** dst_lib = c.dst_lib;
    int** dst_lib_ids = c.dst_lib_ids;
    const int nlist = c.nlist, m = c.m, nlist_num_for_add = c.nlist_num_for_add;
    int* lib_index_size_cpu_ptr = lib_index_size_.ptr;
    // The destination lists are read once the add has run.
    RUNTIME_CALL_CHECK(vuskQueueSync(c.queue));
    // Both per-add arrays are brought to host memory so they can be checked and applied to the
    // size table.
    list_ids_.allocate(static_cast<size_t>(nlist_num_for_add));
    int* list_ids_for_add_cpu = list_ids_.ptr;
    PQ_CAPTURE_CHECK("ovraPqAdd", genCopyDev2Host((int32_t *)list_ids_for_add_cpu, (int32_t *)list_ids_for_add, nlist_num_for_add));
    insert_nums_.allocate(static_cast<size_t>(nlist_num_for_add));
    int* insert_num_per_list_cpu = insert_nums_.ptr;
    PQ_CAPTURE_CHECK("ovraPqAdd", genCopyDev2Host((int32_t *)insert_num_per_list_cpu, (int32_t *)insert_num_per_list, nlist_num_for_add));
    // The sizes after the add index the host array by the caller's list ids:
    // refuse what would reach outside it or outside the flattened buffers.
    int64_t inserted = 0;
    // Runs after the kernel, on the values the caller passed. A list id outside [0, nlist) would
    // index past lib_index_size_ in the update below, and a negative count would shrink a list's
    // cut size.
    for (int i = 0; i < nlist_num_for_add; ++i) {
      const int list = list_ids_for_add_cpu[i];
      OP_CHECK_MSG(list >= 0 && list < nlist, OVRA_STATUS_BAD_PARAM,
                   "ovraPqAdd check failed: list_ids_for_add[i] >= 0 && list_ids_for_add[i] < nlist. ");
      OP_CHECK_MSG(insert_num_per_list_cpu[i] >= 0, OVRA_STATUS_BAD_PARAM,
                   "ovraPqAdd check failed: insert_num_per_list[i] >= 0. ");
      inserted += insert_num_per_list_cpu[i];
    }
    // Keeping the inserted total within batch keeps the updated sizes within src_size_ + batch,
    // the length the destination buffers get. Example: batch 10 with counts {4, 7} totals 11 and
    // is refused.
    OP_CHECK_MSG(inserted <= c.batch, OVRA_STATUS_BAD_PARAM,
                 "ovraPqAdd check failed: sum of insert_num_per_list <= batch. ");
    // Applies each count to its list: sizes {3, 5} with list id 1 and count 2 become {3, 7}; a
    // list id that appears twice gets both counts.
    for (int i = 0; i < nlist_num_for_add; ++i)
      lib_index_size_cpu_ptr[list_ids_for_add_cpu[i]] += insert_num_per_list_cpu[i];
    // Sized for the whole batch even when fewer entries were inserted; totals above INT32_MAX were
    // already refused in recordInputs.
    const int dst_size = src_size_ + c.batch;

    void*& dstlib_qdx_ptr = dstlib_mem_.ptr;
    ovraTensorStruct*& dstlib_desc_ = dstlib_desc_owner_.desc;
    const std::vector<int> dstlib_qdx_ptr_shape{m, dst_size};
    // Destination codes are cut by the after-add sizes, m bytes per entry, into a buffer of
    // dst_size * m bytes.
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&dstlib_qdx_ptr, sizeof(uint8_t) * dst_size * m), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqAdd", genSecPtr2Ptr((uint8_t **)dst_lib, dstlib_desc_, (uint8_t *)dstlib_qdx_ptr, (int *)lib_index_size_cpu_ptr, dstlib_qdx_ptr_shape, nlist, m));
    rec.output("output1", dstlib_qdx_ptr, dstlib_desc_);

    void*& dstlib_index_qdx_ptr = dstlib_index_mem_.ptr;
    ovraTensorStruct*& dstlib_index_desc_ = dstlib_index_desc_owner_.desc;
    const std::vector<int> dstlib_index_qdx_ptr_shape{dst_size};
    RUNTIME_CALL_CHECK_STATUS(vuskMalloc((void **)&dstlib_index_qdx_ptr, sizeof(int32_t) * dst_size), OVRA_STATUS_ALLOC_FAILED);
    PQ_CAPTURE_CHECK("ovraPqAdd", genSecPtr2Ptr((int32_t **)dst_lib_ids, dstlib_index_desc_, (int32_t *)dstlib_index_qdx_ptr, (int *)lib_index_size_cpu_ptr, dstlib_index_qdx_ptr_shape, nlist, 1));
    rec.output("output2", dstlib_index_qdx_ptr, dstlib_index_desc_);

    // The caller's every_list_size is recorded as it stands after the add; the before-add copy was
    // made in recordInputs.
    rec.output("output3", c.every_list_size, c.every_list_size_desc);
    rec.param("mode", c.mode);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.0f);
    rec.serialize();
    return OVRA_STATUS_SUCCESS;
  }

 private:
  // Total entries over all lists before the add, set by recordInputs.
  int src_size_ = 0;
  // lib_index_size_ holds the per-list sizes, before the add once recordInputs ran and after it
  // once recordOutputs applied the counts; the other two hold host copies of the per-add list ids
  // and counts.
  HostArray<int> lib_index_size_, list_ids_, insert_nums_;
  // Device buffers for the before-add sizes and the flattened source and destination lists and
  // ids.
  DeviceMemory every_list_size_mem_, lib_mem_, lib_index_mem_, dstlib_mem_, dstlib_index_mem_;
  // Descriptors that genInput and genSecPtr2Ptr fill in for those buffers.
  OwnedDescriptor every_list_size_desc_, srclib_desc_owner_, lib_index_desc_owner_, dstlib_desc_owner_,
      dstlib_index_desc_owner_;
};

}  // namespace
}  // namespace ovra_extra

using namespace ovra_extra;

// Chooses task type and grid from the cluster limit of the current context; the handle argument is
// not read. Limits outside 1 to 12, or without an accepted bit, return OVRA_STATUS_MISMATCH.
ovraStatus_t pqAddPolicyFunc(ovraContext* /*handle*/, vuskDim3_t* k_dim, vuskFunctionType_t* f_type) {
  OP_CHECK("ovraPqAdd", k_dim != NULL);
  OP_CHECK("ovraPqAdd", f_type != NULL);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int union_number = runtime::getClusterLimitCapability(ctx);
  VLOG(5) << "[ovraPqAdd]: union_number = " << union_number;
  // Task type (its core count) by cluster limit 1 .. 12, and the limits that have one.
  static const int kTaskTypes[12] = {4, 8, 0, 16, 0, 16, 0, 32, 0, 32, 0, 32};
  static const unsigned kAccepted = 0xAAB;  // 1, 2, 4, 6, 8, 10, 12
  // The bit for limit n is bit n - 1 of kAccepted; limit 3 tests bit 2, which is clear.
  if (union_number < 1 || union_number > 12 || ((kAccepted >> (union_number - 1)) & 1u) == 0)
    return OVRA_STATUS_MISMATCH;
  const int type = kTaskTypes[union_number - 1];
  *f_type = static_cast<vuskFunctionType_t>(type);
  *k_dim = {static_cast<uint32_t>(type), 1, 1};
  return OVRA_STATUS_SUCCESS;
}

// Validates descriptors, ranks, types and shapes, then the inputs the mode needs; returns success
// early when any size is zero; checks the arch and the launch policy, records the inputs when a
// test case is being captured, launches the kernel for the arch and then records the outputs.
ovraStatus_t trelk__ovraPqAdd(ovraHandle_t handle, const ovraTensorDescriptor_t add_desc, float* add,
                              const ovraTensorDescriptor_t residual_add_desc, float* residual_add,
                              const ovraTensorDescriptor_t add_ids_desc, int* add_ids,
                              const ovraTensorDescriptor_t coarse_center_desc, float* coarse_center,
                              const ovraTensorDescriptor_t code_book_desc, float* code_book,
                              const ovraTensorDescriptor_t src_lib_desc, unsigned char** src_lib,
                              const ovraTensorDescriptor_t src_lib_ids_desc, int** src_lib_ids,
                              const ovraTensorDescriptor_t dst_lib_desc, unsigned char** dst_lib,
                              const ovraTensorDescriptor_t dst_lib_ids_desc, int** dst_lib_ids,
                              const ovraTensorDescriptor_t list_ids_for_add_desc, int* list_ids_for_add,
                              const ovraTensorDescriptor_t insert_num_per_list_desc, int* insert_num_per_list,
                              const ovraTensorDescriptor_t every_list_size_desc, int* every_list_size, int mode) {
  using pq::readTensor;
  using pq::TensorView;
  // residual_add_desc and coarse_center_desc are not required here; only modes 0 and 2 check them
  // further down.
  OP_CHECK("ovraPqAdd", handle != NULL);
  OP_CHECK("ovraPqAdd", add_desc != NULL);
  OP_CHECK("ovraPqAdd", add_ids_desc != NULL);
  OP_CHECK("ovraPqAdd", code_book_desc != NULL);
  OP_CHECK("ovraPqAdd", src_lib_desc != NULL);
  OP_CHECK("ovraPqAdd", src_lib_ids_desc != NULL);
  OP_CHECK("ovraPqAdd", dst_lib_desc != NULL);
  OP_CHECK("ovraPqAdd", dst_lib_ids_desc != NULL);
  OP_CHECK("ovraPqAdd", every_list_size_desc != NULL);
  OP_CHECK("ovraPqAdd", list_ids_for_add_desc != NULL);
  OP_CHECK("ovraPqAdd", insert_num_per_list_desc != NULL);

  // Each descriptor is read once into a view used for the rank, type and size checks below.
  const TensorView add_t = readTensor(add_desc), add_ids_t = readTensor(add_ids_desc);
  const TensorView every_list_size_t = readTensor(every_list_size_desc);
  const TensorView list_ids_for_add_t = readTensor(list_ids_for_add_desc);
  const TensorView insert_num_per_list_t = readTensor(insert_num_per_list_desc);
  const TensorView code_book_t = readTensor(code_book_desc), src_lib_t = readTensor(src_lib_desc);
  const TensorView src_lib_ids_t = readTensor(src_lib_ids_desc), dst_lib_t = readTensor(dst_lib_desc);
  const TensorView dst_lib_ids_t = readTensor(dst_lib_ids_desc);
  {
    const int add_dim = add_t.dim, add_ids_dim = add_ids_t.dim, every_list_size_dim = every_list_size_t.dim;
    const int list_ids_for_add_dim = list_ids_for_add_t.dim, insert_num_per_list_dim = insert_num_per_list_t.dim;
    const int code_book_dim = code_book_t.dim, src_lib_dim = src_lib_t.dim, src_lib_ids_dim = src_lib_ids_t.dim;
    const int dst_lib_dim = dst_lib_t.dim, dst_lib_ids_dim = dst_lib_ids_t.dim;
    OP_CHECK("ovraPqAdd", add_dim == 2);
    OP_CHECK("ovraPqAdd", add_ids_dim == 1);
    OP_CHECK("ovraPqAdd", every_list_size_dim == 1);
    OP_CHECK("ovraPqAdd", list_ids_for_add_dim == 1);
    OP_CHECK("ovraPqAdd", insert_num_per_list_dim == 1);
    OP_CHECK("ovraPqAdd", code_book_dim == 3);
    OP_CHECK("ovraPqAdd", src_lib_dim == 1);
    OP_CHECK("ovraPqAdd", src_lib_ids_dim == 1);
    OP_CHECK("ovraPqAdd", dst_lib_dim == 1);
    OP_CHECK("ovraPqAdd", dst_lib_ids_dim == 1);
    const ovraDataType_t add_dtype = add_t.dtype, add_ids_dtype = add_ids_t.dtype;
    const ovraDataType_t every_list_size_dtype = every_list_size_t.dtype;
    const ovraDataType_t list_ids_for_add_dtype = list_ids_for_add_t.dtype;
    const ovraDataType_t insert_num_per_list_dtype = insert_num_per_list_t.dtype;
    const ovraDataType_t code_book_dtype = code_book_t.dtype, src_lib_dtype = src_lib_t.dtype;
    const ovraDataType_t src_lib_ids_dtype = src_lib_ids_t.dtype, dst_lib_dtype = dst_lib_t.dtype;
    const ovraDataType_t dst_lib_ids_dtype = dst_lib_ids_t.dtype;
    OP_CHECK("ovraPqAdd", add_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqAdd", add_ids_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", every_list_size_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", list_ids_for_add_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", insert_num_per_list_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", code_book_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqAdd", src_lib_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", src_lib_ids_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", dst_lib_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqAdd", dst_lib_ids_dtype == OVRA_DTYPE_INT32);
  }
  // add is [batch, d], code_book [ksub, m, dsub], every_list_size [nlist] and list_ids_for_add
  // [nlist_num_for_add].
  const int batch = add_t.dims[0], d = add_t.dims[1];
  const int* add_dims = add_t.dims;
  const int ksub = code_book_t.dims[0], m = code_book_t.dims[1], dsub = code_book_t.dims[2];
  const int nlist = every_list_size_t.dims[0];
  const int nlist_num_for_add = list_ids_for_add_t.dims[0];
  // Every new vector needs one id, so add and add_ids must have the same count.
  OP_CHECK_MSG(batch == add_ids_t.dims[0], OVRA_STATUS_BAD_PARAM,
               "ovraPqAdd check failed: batch == add_ids_dims[0]. "
               R"("add dims[0] should equals to add_ids dims[0], but got add dims[0] == ", batch, " add_ids dims[0] == ", add_ids_dims[0])");
  // The source and destination list arrays each hold one entry per list.
  OP_CHECK_MSG(src_lib_t.dims[0] == nlist, OVRA_STATUS_BAD_PARAM,
               "ovraPqAdd check failed: src_lib_dims[0] == nlist. "
               R"("src_lib dims[0] should equals to every_list_size dims[0], but got src_lib dims[0] == ", src_lib_dims[0], " every_list_size dims[0] == ", nlist)");
  OP_CHECK_MSG(dst_lib_t.dims[0] == nlist, OVRA_STATUS_BAD_PARAM,
               "ovraPqAdd check failed: dst_lib_dims[0] == nlist. "
               R"("dst_lib dims[0] should equals to every_list_size dims[0], but got dst_lib dims[0] == ", dst_lib_dims[0], " every_list_size dims[0] == ", nlist)");
  // The product is compared exactly (no 32-bit wrap can fake a match).
  OP_CHECK_MSG(int64_t{d} == int64_t{m} * dsub, OVRA_STATUS_BAD_PARAM,
               "ovraPqAdd check failed: d == m * dsub. "
               R"("add dims[1] should equals to code_book dims[1] * code_book dims[2], but got add dims[0] == ", d, " code_book dims[1] == ", m, " code_book dims[2] == ", dsub)");
  // Each selected list has its own insert count, so the two per-add arrays must match in length.
  OP_CHECK_MSG(list_ids_for_add_t.dims[0] == insert_num_per_list_t.dims[0], OVRA_STATUS_BAD_PARAM,
               "ovraPqAdd check failed: list_ids_for_add_dims[0] == insert_num_per_list_dims[0]. "
               R"("list_ids_for_add dims[0] should equals to insert_num_per_list dims[0], but " "now list_ids_for_add dims[0] == ", list_ids_for_add_dims[0], " insert_num_per_list dims[0] == ", insert_num_per_list_dims[0])");
  OP_CHECK("ovraPqAdd", mode == 0 || mode == 1 || mode == 2);
  // Modes 0 and 1 only accept a single list.
  if (mode == 0 || mode == 1) {
    OP_CHECK_MSG(nlist == 1, OVRA_STATUS_BAD_PARAM,
                 "ovraPqAdd check failed: nlist == 1. "
                 R"("every_list_size dims[0] should equals to 1 if mode == 0 or 1, but now " "every_list_size dims[0] == ", nlist)");
  }
  // These modes need the residuals and coarse centers: both present, float and 2-dimensional,
  // residuals shaped like add and centers shaped [nlist, d].
  if (mode == 0 || mode == 2) {
    OP_CHECK("ovraPqAdd", coarse_center_desc != NULL);
    OP_CHECK("ovraPqAdd", coarse_center != NULL);
    OP_CHECK("ovraPqAdd", residual_add_desc != NULL);
    OP_CHECK("ovraPqAdd", residual_add != NULL);
    const TensorView residual_add_t = readTensor(residual_add_desc);
    const TensorView coarse_center_t = readTensor(coarse_center_desc);
    const ovraDataType_t residual_add_dtype = residual_add_t.dtype, coarse_center_dtype = coarse_center_t.dtype;
    const int residual_add_dim = residual_add_t.dim, coarse_center_dim = coarse_center_t.dim;
    const int* residual_add_dims = residual_add_t.dims;
    OP_CHECK("ovraPqAdd", residual_add_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqAdd", coarse_center_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqAdd", residual_add_dim == 2);
    OP_CHECK("ovraPqAdd", coarse_center_dim == 2);
    OP_CHECK("ovraPqAdd", add_dims[0] == residual_add_dims[0]);
    OP_CHECK("ovraPqAdd", add_dims[1] == residual_add_dims[1]);
    OP_CHECK_MSG(nlist == coarse_center_t.dims[0], OVRA_STATUS_BAD_PARAM,
                 "ovraPqAdd check failed: nlist == coarse_center_dims[0]. "
                 R"("coarse_center dims[0] should equals to every_list_size dims[0], but now " "coarse_center dims[0] == ", coarse_center_dims[0], " every_list_size dims[0] == ", nlist)");
    OP_CHECK_MSG(d == coarse_center_t.dims[1], OVRA_STATUS_BAD_PARAM,
                 "ovraPqAdd check failed: d == coarse_center_dims[1]. "
                 R"("coarse_center dims[1] should equals to add dims[1], but now coarse_center dims[1] == ", coarse_center_dims[1], " add dims[1] == ", d)");
  }
  // Any empty size returns success here, before the queue, arch, policy and pointer checks below,
  // so nothing is recorded or launched.
  if (m == 0 || batch == 0 || d == 0 || nlist_num_for_add == 0) {
    VLOG(5) << "[ovraPqAdd]: skip zero element tensor";
    return OVRA_STATUS_SUCCESS;
  }

  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // Only logged.
  const int core_num_per_cluster = runtime::getCoreNumOfEachUnionCapability(device);
  VLOG(5) << "[ovraPqAdd]: core_num_per_cluster = " << core_num_per_cluster;
  const int arch = runtime::getArch(device);
  // Only these two arch values pass; any other returns OVRA_STATUS_MISMATCH.
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               "ovraPqAdd arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // A policy failure stops the call here, before anything is recorded or launched.
  OP_CHECK("ovraPqAdd", OVRA_STATUS_SUCCESS == pqAddPolicyFunc(handle, &k_dim, &k_type));
  // ksub must be 256, the literal passed to the kernel below; m and d must come from these fixed
  // sets.
  OP_CHECK("ovraPqAdd", ksub == 256);
  OP_CHECK("ovraPqAdd", m == 32 || m == 64);
  OP_CHECK("ovraPqAdd", d == 256 || d == 512 || d == 1024 || d == 768);
  OP_CHECK("ovraPqAdd", batch > 0);
  OP_CHECK("ovraPqAdd", batch <= 53760);
  OP_CHECK("ovraPqAdd", nlist_num_for_add > 0);
  OP_CHECK("ovraPqAdd", nlist > 0);
  // The capture reads the source lists before the launch and the destination lists after it, so
  // the two arrays must differ.
  OP_CHECK("ovraPqAdd", src_lib != dst_lib);
  OP_CHECK("ovraPqAdd", add != NULL);
  OP_CHECK("ovraPqAdd", add_ids != NULL);
  OP_CHECK("ovraPqAdd", code_book != NULL);
  OP_CHECK("ovraPqAdd", src_lib != NULL);
  OP_CHECK("ovraPqAdd", src_lib_ids != NULL);
  OP_CHECK("ovraPqAdd", dst_lib != NULL);
  OP_CHECK("ovraPqAdd", dst_lib_ids != NULL);
  OP_CHECK("ovraPqAdd", every_list_size != NULL);
  OP_CHECK("ovraPqAdd", list_ids_for_add != NULL);
  OP_CHECK("ovraPqAdd", insert_num_per_list != NULL);

  const AddCall call{handle, queue, add_desc, residual_add_desc, add_ids_desc, coarse_center_desc, code_book_desc,
                     list_ids_for_add_desc, insert_num_per_list_desc, every_list_size_desc, add, residual_add,
                     coarse_center, code_book, add_ids, src_lib, dst_lib, src_lib_ids, dst_lib_ids,
                     list_ids_for_add, insert_num_per_list, every_list_size, batch, m, nlist, nlist_num_for_add,
                     mode};
  // Locals are destroyed in reverse order, so capture's buffers and descriptors are released only
  // after rec.
  AddCapture capture;  // outlives the recording bracket
  gen_case::GenCaseScope rec("pq_add", "PQ_ADD");
  // Recording happens only when the scope is active; a failed recording returns before the launch.
  if (rec) {
    const ovraStatus_t st = capture.recordInputs(rec, call);
    if (st != OVRA_STATUS_SUCCESS) return st;
  }

  VLOG(5) << "[ovraPqAdd]: Launch Kernel QDXProductQuantizationAddUnionX<<<Union" << static_cast<int>(k_type) / 4
          << ", " << k_dim.x << ", " << k_dim.y << ", " << k_dim.z << ">>>";
  const LaunchConfig cfg{k_dim, k_type, queue};
  // The same 19 values on both generations; the kernel by arch.
  const bool union2 = arch == 592;
  // ksub is passed as the literal 256, which equals ksub by the earlier check.
  CHECK_KERNEL_LAUNCH(cfg,
                      union2 ? "(QDXProductQuantizationAddUnion2<<<k_dim, k_type, queue>>>(batch, add, residual_add, "
                               "add_ids, coarse_center, code_book, src_lib, src_lib_ids, dst_lib, dst_lib_ids, "
                               "every_list_size, nlist_num_for_add, list_ids_for_add, insert_num_per_list, nlist, m, "
                               "ksub, d, mode))"
                             : "(QDXProductQuantizationAddUnionX<<<k_dim, k_type, queue>>>(batch, add, residual_add, "
                               "add_ids, coarse_center, code_book, src_lib, src_lib_ids, dst_lib, dst_lib_ids, "
                               "every_list_size, nlist_num_for_add, list_ids_for_add, insert_num_per_list, nlist, m, "
                               "ksub, d, mode))",
                      union2 ? &QDXProductQuantizationAddUnion2 : &QDXProductQuantizationAddUnionX, batch, add,
                      residual_add, add_ids, coarse_center, code_book, src_lib, src_lib_ids, dst_lib, dst_lib_ids,
                      every_list_size, nlist_num_for_add, list_ids_for_add, insert_num_per_list, nlist, m, 256, d,
                      mode);
  // With recording active, the status of recording the outputs becomes the call's result.
  if (rec) return capture.recordOutputs(rec, call);
  return OVRA_STATUS_SUCCESS;
}
