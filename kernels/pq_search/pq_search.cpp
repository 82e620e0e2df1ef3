// PQ search over an IVF-PQ index: argument checks, workspace size, the
// one-stage or two-stage launch plan, and the test-case record with the
// inverted lists gathered into contiguous tensors.
#include "kernels/pq_search/pq_search.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kelm.h"
#include "kernels/pq_add/pq_capture.h"
#include "kernels/pq_search/pq_search_kernels.h"

namespace ovra_extra {
namespace pq_search {

// Bytes of the two-stage workspace: two areas of batch × cores × k four-byte entries plus cores ×
// nprobe more, where k is topk_k rounded up to 32. With batch 10, cores 16, topk_k 50 and nprobe
// 4, k is 64 and the result is 4 × (20480 + 64) = 82176 bytes. The search checks the caller's
// workspace_size against this same formula, so the size query and the launch agree when both see
// the same descriptors and device.
uint64_t workspaceBytes(uint64_t batch, uint64_t cores, uint64_t topk_k, uint64_t nprobe) {
  // Rounds up to a multiple of 32: 50 gives 64, 32 stays 32, 0 stays 0.
  const uint64_t k = (topk_k + 31) / 32 * 32;
  return 4 * (2 * batch * cores * k + cores * nprobe);
}

namespace {

// The arch the search runs on (named so in its check message).
constexpr int OVRA_QDX370 = 372;

// A descriptor as the checks read it: unsigned dimensions, 0 where missing.
struct Dims {
  // Defaults read as a missing descriptor: array layout, invalid dtype, rank 0, all extents 0.
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  uint64_t dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

Dims readDims(ovraTensorStruct* desc) {
  const pq::TensorView t = pq::readTensor(desc);
  Dims d;
  d.layout = t.layout;
  d.dtype = t.dtype;
  d.dim = t.dim;
  // Each extent goes through uint32_t before widening, so a negative int reads as a value of at
  // least 2^31 rather than as a negative number.
  for (int i = 0; i < 8; ++i) d.dims[i] = static_cast<uint64_t>(static_cast<uint32_t>(t.dims[i]));
  return d;
}

// The description the search uses in place of an argument its mode does not use.
Dims builtDims(ovraTensorLayout_t layout, ovraDataType_t dtype, uint64_t d0, uint64_t d1) {
  // Rank 2 with extents d0 and d1; the other six stay 0.
  Dims d;
  d.layout = layout;
  d.dtype = dtype;
  d.dim = 2;
  d.dims[0] = d0;
  d.dims[1] = d1;
  return d;
}

// Host allocation of the record: the Error line on failure.
#define PQ_SEARCH_HOST_ALLOC(array, count)                                 \
  do {                                                                     \
    (array).allocate(count);                                               \
    OP_CHECK_MSG((array).ptr != nullptr, OVRA_STATUS_ALLOC_FAILED,         \
                 "[ovraPqSearch]: gencase host memory malloc failed !!");  \
  } while (0)
// Device allocation of the record: the Error line on failure.
#define PQ_SEARCH_DEVICE_ALLOC(memory, bytes)                                                    \
  do {                                                                                           \
    const vuskError_t pq_search_rc_ = vuskMalloc(&(memory).ptr, (bytes));                        \
    OP_CHECK_MSG(pq_search_rc_ == vuskSuccess && (memory).ptr != nullptr, OVRA_STATUS_ALLOC_FAILED, \
                 "[ovraPqSearch]: gencase device memory malloc failed !!");                      \
  } while (0)

// One host array of the record and its device twin.
template <typename T>
struct Staged {
  // host holds the data on the host, device its copy made by upload, and desc the array descriptor
  // of that copy as passed to the recorder.
  pq::HostArray<T> host;
  pq::DeviceMemory device;
  pq::OwnedDescriptor desc;
};

// What the record of one search needs.
struct SearchCall {
  // Plain copy of the search's arguments; the int fields are the validated extents, narrowed after
  // the range checks.
  ovraContext* handle;
  vuskQueue_t queue;
  ovraTensorStruct *query_desc, *residual_query_desc, *coarse_center_desc, *code_book_desc, *lib_index_size_desc,
      *probe_index_desc, *topk_output_value_desc, *topk_output_index_desc;
  void *query, *residual_query, *coarse_center, *code_book, *lib_index_size, *probe_index, *topk_output_value,
      *topk_output_index;
  void **lib, **lib_index;
  int batch, D, nlist, nprobe, m, search_mode, ntotal;
};

// The temporaries of a recorded search; declared before the recording
// bracket, so they outlive it on every path.
class SearchCapture {
 public:
  // Records one search: handle, then every input in a fixed order, then the outputs, the mode, the
  // test settings, then serialize. Inputs the mode lacks are recorded as zero tensors, and the
  // inverted lists are copied into contiguous device buffers with offset tables, so the record
  // holds plain tensors. nlist_ must be set before the call, since gather reads it; a failing
  // allocation check ends it with OVRA_STATUS_ALLOC_FAILED.
  ovraStatus_t record(gen_case::GenCaseScope& rec, const SearchCall& c) {
    // The value range given for every recorded tensor.
    constexpr double kUpper = 10.0, kLower = -10.0;
    const int nlist = c.nlist, m = c.m;
    rec.handle(c.handle);
    // The copies see the work queued before this call.
    RUNTIME_CALL_CHECK(vuskQueueSync(c.queue));
    rec.input("query", c.query, c.query_desc, kUpper, kLower, "UNIFORM", true);
    rec.input("residual_query", c.residual_query, c.residual_query_desc, kUpper, kLower, "UNIFORM", true);
    // Mode 1 takes no coarse_center, so an nlist × D float tensor of zeros is recorded in its
    // place.
    if (c.search_mode == 1) {
      const int64_t count = int64_t{nlist} * c.D;
      if (ovraStatus_t st = zeros(zero_centre_, count, OVRA_DTYPE_FLOAT, {nlist, c.D})) return st;
      rec.input("coarse_center", zero_centre_.device.ptr, zero_centre_.desc.desc, kUpper, kLower, "UNIFORM", true);
    } else {
      rec.input("coarse_center", c.coarse_center, c.coarse_center_desc, kUpper, kLower, "UNIFORM", true);
    }
    rec.input("code_book", c.code_book, c.code_book_desc, kUpper, kLower, "UNIFORM", true);
    rec.input("lib_index_size", c.lib_index_size, c.lib_index_size_desc, kUpper, kLower, "UNIFORM", true);

    // Size table: entry 0 is 0, entries 1 .. nlist the list sizes.
    PQ_SEARCH_HOST_ALLOC(sizes_, static_cast<size_t>(nlist) + 1);
    int* size = sizes_.ptr;
    size[0] = 0;
    // Copies the nlist device sizes into entries 1 .. nlist, after the queue sync above.
    RUNTIME_CALL_CHECK(vuskMemcpy(size + 1, c.lib_index_size, sizeof(int32_t) * nlist, VUSK_MEM_TRANS_DIR_DEV2HOST));
    // The gathered buffers hold ntotal entries and 32-bit offsets: the sizes must fit them.
    int64_t total = 0, last_offset = 0;
    bool sizes_ok = true;
    // total sums the sizes; last_offset is the code-byte start of the last list, that is total
    // before its size, times m. Sizes 3, 5, 2 with m 32 give total 10 and last_offset 8 × 32 =
    // 256.
    for (int i = 1; i <= nlist; ++i) {
      sizes_ok = sizes_ok && size[i] >= 0;
      last_offset = total * m;
      total += size[i];
    }
    OP_CHECK_MSG(sizes_ok, OVRA_STATUS_BAD_PARAM, "ovraPqSearch check failed: lib_index_size[i] >= 0. ");
    OP_CHECK_MSG(total <= c.ntotal, OVRA_STATUS_BAD_PARAM,
                 "ovraPqSearch check failed: sum of lib_index_size <= ntotal. ");
    // The largest entry of the code offset table built below is that last start, so this bound
    // keeps the int32 running sum there from overflowing.
    OP_CHECK_MSG(last_offset <= std::numeric_limits<int32_t>::max(), OVRA_STATUS_BAD_PARAM,
                 "ovraPqSearch check failed: lib_offset <= INT32_MAX. ");
    // Held as int64 so the gathered element count ntotal × width is formed in 64 bits.
    const int64_t ntotal = c.ntotal;

    // Codes: m bytes per entry, ntotal entries, any tail past the list total left zero.
    if (ovraStatus_t st = gather<uint8_t>(codes_, codes_ptrs_, c.lib, ntotal, m, OVRA_DTYPE_UINT8, {m, c.ntotal}))
      return st;
    rec.input("lib", codes_.device.ptr, codes_.desc.desc, kUpper, kLower, "UNIFORM", true);
    // Ids: one int32 per entry, gathered with the same sizes as the codes.
    if (ovraStatus_t st = gather<int32_t>(ids_, ids_ptrs_, c.lib_index, ntotal, 1, OVRA_DTYPE_INT32, {c.ntotal}))
      return st;
    rec.input("lib_index", ids_.device.ptr, ids_.desc.desc, kUpper, kLower, "UNIFORM", true);

    PQ_SEARCH_HOST_ALLOC(lib_offset_.host, static_cast<size_t>(nlist));
    PQ_SEARCH_HOST_ALLOC(index_offset_.host, static_cast<size_t>(nlist));
    // lib_offset_[i] is the start of list i in code bytes and index_offset_[i] its start in
    // entries, since size[i] here is the size of list i − 1. Sizes 3, 5, 2 with m 32 give
    // lib_offset {0, 96, 256} and index_offset {0, 3, 8}.
    int32_t running = 0;
    for (int i = 0; i < nlist; ++i) {
      running += size[i] * m;
      lib_offset_.host.ptr[i] = running;
      // The division is exact because running is a sum of multiples of m, which the search has
      // checked to be 32 or 64.
      index_offset_.host.ptr[i] = static_cast<int32_t>(static_cast<uint32_t>(running) / static_cast<uint32_t>(m));
    }
    if (ovraStatus_t st = upload(lib_offset_, nlist, OVRA_DTYPE_INT32, {nlist})) return st;
    rec.input("lib_offset", lib_offset_.device.ptr, lib_offset_.desc.desc, kUpper, kLower, "UNIFORM", true);
    if (ovraStatus_t st = upload(index_offset_, nlist, OVRA_DTYPE_INT32, {nlist})) return st;
    rec.input("lib_index_offset", index_offset_.device.ptr, index_offset_.desc.desc, kUpper, kLower, "UNIFORM",
              true);

    // Only mode 2 supplies probe_index; other modes record a batch × nprobe int32 zero tensor,
    // where nprobe is 1.
    if (c.search_mode == 2) {
      rec.input("probe_index", c.probe_index, c.probe_index_desc, kUpper, kLower, "UNIFORM", true);
    } else {
      const int64_t count = int64_t{c.batch} * c.nprobe;
      if (ovraStatus_t st = zeros(zero_probe_, count, OVRA_DTYPE_INT32, {c.batch, c.nprobe})) return st;
      rec.input("probe_index", zero_probe_.device.ptr, zero_probe_.desc.desc, kUpper, kLower, "UNIFORM", true);
    }
    // The two outputs are recorded from the caller's buffers as they are before the launch, since
    // the search records ahead of it.
    rec.data(false, "topk_output_value", c.topk_output_value, c.topk_output_value_desc, kUpper, kLower, "UNIFORM",
             true);
    rec.data(false, "topk_output_index", c.topk_output_index, c.topk_output_index_desc, kUpper, kLower, "UNIFORM",
             true);
    rec.param("search_mode", c.search_mode);
    rec.testParam(true, true, false, 1e-5f, 1e-5f, 0.f);
    rec.serialize();
    return OVRA_STATUS_SUCCESS;
  }

 private:
  // Creates a fresh descriptor in owner and sets it to array layout, the given dtype and the
  // shape's rank and extents.
  static void describe(pq::OwnedDescriptor& owner, ovraDataType_t dtype, const std::vector<int>& shape) {
    ovraCreateTensorDescriptor(&owner.desc);
    ovraSetTensorDescriptor(owner.desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(shape.size()), shape.data());
  }

  // Copies the host array to a new device twin and describes it.
  template <typename T>
  ovraStatus_t upload(Staged<T>& s, int64_t count, ovraDataType_t dtype, const std::vector<int>& shape) {
    const size_t bytes = static_cast<size_t>(count) * sizeof(T);
    PQ_SEARCH_DEVICE_ALLOC(s.device, bytes);
    RUNTIME_CALL_CHECK(vuskMemcpy(s.device.ptr, s.host.ptr, bytes, vuskMemcpyHostToDev));
    describe(s.desc, dtype, shape);
    return OVRA_STATUS_SUCCESS;
  }

  // A zero-filled tensor in place of an argument the search mode does not use.
  template <typename T>
  ovraStatus_t zeros(Staged<T>& s, int64_t count, ovraDataType_t dtype, const std::vector<int>& shape) {
    PQ_SEARCH_HOST_ALLOC(s.host, static_cast<size_t>(count));
    std::memset(s.host.ptr, 0, static_cast<size_t>(count) * sizeof(T));
    return upload(s, count, dtype, shape);
  }

  // The lists behind the pointer array `lists`, back to back in list order
  // (list i: size[i + 1] * width elements), uploaded and described.
  template <typename T>
  ovraStatus_t gather(Staged<T>& s, pq::HostArray<void*>& pointers, void** lists, int64_t ntotal, int width,
                      ovraDataType_t dtype, const std::vector<int>& shape) {
    const int nlist = nlist_;
    const int* size = sizes_.ptr;
    PQ_SEARCH_HOST_ALLOC(pointers, static_cast<size_t>(nlist));
    RUNTIME_CALL_CHECK(vuskMemcpy(pointers.ptr, lists, sizeof(void*) * nlist, VUSK_MEM_TRANS_DIR_DEV2HOST));
    const int64_t count = ntotal * width;
    PQ_SEARCH_HOST_ALLOC(s.host, static_cast<size_t>(count));
    std::memset(s.host.ptr, 0, static_cast<size_t>(count) * sizeof(T));  // past the lists when they hold fewer
    int64_t offset = 0;
    for (int i = 0; i < nlist; ++i) {
      const size_t bytes = static_cast<size_t>(size[i + 1]) * width * sizeof(T);
      RUNTIME_CALL_CHECK(vuskMemcpy(s.host.ptr + offset, pointers.ptr[i], bytes, VUSK_MEM_TRANS_DIR_DEV2HOST));
      offset += int64_t{size[i + 1]} * width;
    }
    return upload(s, count, dtype, shape);
  }

 public:
  // List count read by gather; the search sets it before record.
  int nlist_ = 0;

 private:
  // nlist + 1 sizes, entry 0 zero.
  pq::HostArray<int> sizes_;
  // Host copies of the device pointer arrays lib and lib_index.
  pq::HostArray<void*> codes_ptrs_, ids_ptrs_;
  // Zero tensors recorded for coarse_center and probe_index when the mode lacks them.
  Staged<float> zero_centre_;
  Staged<int32_t> zero_probe_, lib_offset_, index_offset_;
  Staged<uint8_t> codes_;
  Staged<int32_t> ids_;
};

}  // namespace
}  // namespace pq_search
}  // namespace ovra_extra

using namespace ovra_extra;
using namespace ovra_extra::pq_search;

// Changes the launch to 16 tasks of type UNION4 only when d is 2, c is not a multiple of a (with a
// 0, when c is nonzero), a equals b and e is 100; otherwise both outputs are left untouched. With
// a = b = 3, c = 10, d = 2 and e = 100, 10 % 3 is 1, so the launch is changed.
void specialPolicy(vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int a, int b, int c, int d, int e) {
  if (d != 2) return;
  const bool multiple = a == 0 ? c == 0 : c % a == 0;
  if (multiple || a != b || e != 100) return;
  *k_dim = {16, 1, 1};
  *k_type = VUSK_FUNC_TYPE_UNION4;
}

// Reports the two-stage workspace size after the same arch, dtype and range checks the search
// applies to these outputs. batch and topk_k come from the index output, nprobe from probe_index
// in mode 2 and is 1 otherwise; cores is union count times cores per union, as in the search.
ovraStatus_t trelk__ovraGetPqSearchWorkspaceSize(ovraHandle_t handle, const ovraTensorDescriptor_t probe_index_desc,
                                                 const ovraTensorDescriptor_t topk_output_value_desc,
                                                 const ovraTensorDescriptor_t topk_output_index_desc,
                                                 size_t* workspace_size, int search_mode) {
  OP_CHECK("ovraPqSearch", handle != NULL);
  OP_CHECK("ovraPqSearch", topk_output_value_desc != NULL);
  const pq::TensorView value_t = pq::readTensor(topk_output_value_desc);
  OP_CHECK("ovraPqSearch", topk_output_index_desc != NULL);
  const pq::TensorView index_t = pq::readTensor(topk_output_index_desc);
  pq::TensorView probe_t;
  if (search_mode == 2) {
    OP_CHECK("ovraPqSearch", probe_index_desc != NULL);
    probe_t = pq::readTensor(probe_index_desc);
  } else {
    // Modes other than 2 have no probe_index descriptor: a batch × 1 view is built, so nprobe is
    // 1, matching the description the search builds.
    probe_t.layout = index_t.layout;
    probe_t.dtype = OVRA_DTYPE_INT32;
    probe_t.dim = 2;
    probe_t.dims[0] = index_t.dims[0];
    probe_t.dims[1] = 1;
  }
  OP_CHECK("ovraPqSearch", workspace_size != NULL);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // Union count from the current context and cores per union from the handle's device; their
  // product is the cores term of the formula.
  const uint32_t union_number = static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx));
  VLOG(5) << "[ovraPqSearch]: union_number = " << union_number;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint32_t core_num = static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(device));
  VLOG(5) << "[ovraPqSearch]: core_num_per_cluster = " << core_num;
  const int arch = runtime::getArch(device);
  OP_CHECK("ovraPqSearch", arch == OVRA_QDX370);
  const ovraDataType_t topk_output_value_dtype = value_t.dtype, topk_output_index_dtype = index_t.dtype;
  OP_CHECK("ovraPqSearch", topk_output_value_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK("ovraPqSearch", topk_output_index_dtype == OVRA_DTYPE_INT32);
  const int batch = index_t.dims[0], topk_k = index_t.dims[1], nprobe = probe_t.dims[1];
  OP_CHECK("ovraPqSearch", batch > 0);
  OP_CHECK("ovraPqSearch", topk_k > 0);
  OP_CHECK("ovraPqSearch", nprobe > 0);
  // Same limits as the search: batch 100 with topk_k 2000 passes at 200000, while batch 7999 with
  // topk_k 200 fails at 1599800.
  OP_CHECK("ovraPqSearch", batch < 8000 && topk_k < 2500 && batch * topk_k < 1000000);
  *workspace_size = static_cast<size_t>(
      workspaceBytes(uint64_t(batch), uint64_t{union_number} * core_num, uint64_t(topk_k), uint64_t(nprobe)));
  return OVRA_STATUS_SUCCESS;
}

// Validates every descriptor and pointer, chooses a one-stage or two-stage plan from the device's
// job, union and core counts and ntotal, records a test case when the recording scope is active,
// then launches the search kernel, followed in the two-stage plan by the reduction kernel. In
// modes 0 and 1 the coarse centre and probe descriptors are built from the others instead of read.
ovraStatus_t trelk__ovraPqSearch_v2(ovraHandle_t handle, const ovraTensorDescriptor_t query_desc, void* query,
                                    const ovraTensorDescriptor_t residual_query_desc, void* residual_query,
                                    const ovraTensorDescriptor_t coarse_center_desc, void* coarse_center,
                                    const ovraTensorDescriptor_t code_book_desc, void* code_book,
                                    const ovraTensorDescriptor_t lib_index_size_desc, void* lib_index_size,
                                    const ovraTensorDescriptor_t lib_desc, void** lib,
                                    const ovraTensorDescriptor_t lib_index_desc, void** lib_index,
                                    const ovraTensorDescriptor_t probe_index_desc, void* probe_index,
                                    void* workspace, size_t workspace_size,
                                    const ovraTensorDescriptor_t topk_output_value_desc, void* topk_output_value,
                                    const ovraTensorDescriptor_t topk_output_index_desc, void* topk_output_index,
                                    int search_mode, int ntotal) {
  OP_CHECK("ovraPqSearch", handle != NULL);
  OP_CHECK("ovraPqSearch", workspace != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK("ovraPqSearch", query_desc != NULL);
  const Dims query_t = readDims(query_desc);
  OP_CHECK("ovraPqSearch", residual_query_desc != NULL);
  const Dims residual_query_t = readDims(residual_query_desc);
  OP_CHECK("ovraPqSearch", code_book_desc != NULL);
  const Dims code_book_t = readDims(code_book_desc);
  OP_CHECK("ovraPqSearch", lib_index_size_desc != NULL);
  const Dims lib_index_size_t = readDims(lib_index_size_desc);
  OP_CHECK("ovraPqSearch", lib_desc != NULL);
  const Dims lib_t = readDims(lib_desc);
  OP_CHECK("ovraPqSearch", lib_index_desc != NULL);
  const Dims lib_index_t = readDims(lib_index_desc);
  OP_CHECK("ovraPqSearch", topk_output_value_desc != NULL);
  const Dims topk_output_value_t = readDims(topk_output_value_desc);
  OP_CHECK("ovraPqSearch", topk_output_index_desc != NULL);
  const Dims topk_output_index_t = readDims(topk_output_index_desc);
  // Mode 0 uses coarse_center, mode 1 has none, mode 2 uses both coarse_center and probe_index.
  OP_CHECK("ovraPqSearch", (search_mode == 0 || search_mode == 1 || search_mode == 2));
  Dims coarse_center_t, probe_index_t;
  if (search_mode == 0 || search_mode == 2) {
    OP_CHECK("ovraPqSearch", coarse_center_desc != NULL);
    coarse_center_t = readDims(coarse_center_desc);
  } else {
    // Built as lib's list count × D, so in mode 1 the coarse centre shape checks below reduce to
    // lib against lib_index_size.
    coarse_center_t = builtDims(query_t.layout, OVRA_DTYPE_FLOAT, lib_t.dims[0], query_t.dims[1]);
  }
  if (search_mode == 2) {
    OP_CHECK("ovraPqSearch", probe_index_desc != NULL);
    probe_index_t = readDims(probe_index_desc);
  } else {
    // Built as batch × 1, so nprobe is 1 and the batch check against probe_index holds by
    // construction.
    probe_index_t = builtDims(query_t.layout, OVRA_DTYPE_INT32, query_t.dims[0], 1);
  }
  OP_CHECK("ovraPqSearch", query != NULL);
  OP_CHECK("ovraPqSearch", residual_query != NULL);
  OP_CHECK("ovraPqSearch", code_book != NULL);
  OP_CHECK("ovraPqSearch", lib_index_size != NULL);
  OP_CHECK("ovraPqSearch", lib != NULL);
  OP_CHECK("ovraPqSearch", lib_index != NULL);
  OP_CHECK("ovraPqSearch", topk_output_value != NULL);
  OP_CHECK("ovraPqSearch", topk_output_index != NULL);
  // coarse_center and probe_index data are required only in the modes that read their descriptors.
  if (search_mode == 0 || search_mode == 2) OP_CHECK("ovraPqSearch", coarse_center != NULL);
  if (search_mode == 2) OP_CHECK("ovraPqSearch", probe_index != NULL);
  {
    const int query_dim = query_t.dim, residual_query_dim = residual_query_t.dim;
    const int coarse_center_dim = coarse_center_t.dim, code_book_dim = code_book_t.dim;
    const int lib_index_size_dim = lib_index_size_t.dim, lib_dim = lib_t.dim, lib_index_dim = lib_index_t.dim;
    const int probe_index_dim = probe_index_t.dim, topk_output_value_dim = topk_output_value_t.dim;
    const int topk_output_index_dim = topk_output_index_t.dim;
    // Ranks: queries, centres, probes and outputs are matrices, the codebook has three axes and
    // the size and lib arrays are one-dimensional.
    OP_CHECK("ovraPqSearch", query_dim == 2);
    OP_CHECK("ovraPqSearch", residual_query_dim == 2);
    OP_CHECK("ovraPqSearch", coarse_center_dim == 2);
    OP_CHECK("ovraPqSearch", code_book_dim == 3);
    OP_CHECK("ovraPqSearch", lib_index_size_dim == 1);
    OP_CHECK("ovraPqSearch", lib_dim == 1);
    OP_CHECK("ovraPqSearch", lib_index_dim == 1);
    OP_CHECK("ovraPqSearch", probe_index_dim == 2);
    OP_CHECK("ovraPqSearch", topk_output_value_dim == 2);
    OP_CHECK("ovraPqSearch", topk_output_index_dim == 2);
  }
  const uint64_t* query_dims = query_t.dims;
  const uint64_t* residual_query_dims = residual_query_t.dims;
  const uint64_t* coarse_center_dims = coarse_center_t.dims;
  const uint64_t* lib_index_size_dims = lib_index_size_t.dims;
  const uint64_t* lib_dims = lib_t.dims;
  const uint64_t* lib_index_dims = lib_index_t.dims;
  const uint64_t* probe_index_dims = probe_index_t.dims;
  const uint64_t* topk_output_value_dims = topk_output_value_t.dims;
  const uint64_t* topk_output_index_dims = topk_output_index_t.dims;
  // Unsigned 32-bit quantities held in 64 bits: the products below are exact.
  const uint64_t batch = query_dims[0], D = query_dims[1], nlist = lib_index_size_dims[0];
  // The codebook is ksub × m × dsub.
  const uint64_t nprobe = probe_index_dims[1], ksub = code_book_t.dims[0], m = code_book_t.dims[1];
  const uint64_t dsub = code_book_t.dims[2], topk_k = topk_output_index_dims[1];
  VLOG(5) << "[ovraPqSearch]: batch = " << batch;
  VLOG(5) << "[ovraPqSearch]: nprobe = " << nprobe;
  VLOG(5) << "[ovraPqSearch]: D = " << D;
  VLOG(5) << "[ovraPqSearch]: nlist = " << nlist;
  VLOG(5) << "[ovraPqSearch]: ksub = " << ksub;
  VLOG(5) << "[ovraPqSearch]: m = " << m;
  VLOG(5) << "[ovraPqSearch]: dsub = " << dsub;
  VLOG(5) << "[ovraPqSearch]: topk_k = " << topk_k;
  VLOG(5) << "[ovraPqSearch]: ntotal = " << ntotal;
  VLOG(5) << "[ovraPqSearch]: search_mode = " << search_mode;
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // Job limit from the current context; it picks the union type of the one-stage plan and enters
  // the two-stage test below.
  const uint64_t job_number = static_cast<uint32_t>(runtime::getJobLimitCapability(ctx));
  VLOG(5) << "[ovraPqSearch]: job_number = " << job_number;
  const uint64_t union_number = static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx));
  VLOG(5) << "[ovraPqSearch]: union_number = " << union_number;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const uint64_t core_num = static_cast<uint32_t>(runtime::getCoreNumOfEachUnionCapability(device));
  VLOG(5) << "[ovraPqSearch]: core_num_per_cluster = " << core_num;
  const int arch = runtime::getArch(device);
  // Both entry points accept only arch 372.
  OP_CHECK("ovraPqSearch", arch == OVRA_QDX370);
  OP_CHECK("ovraPqSearch", query_dims[0] == topk_output_index_dims[0]);
  OP_CHECK("ovraPqSearch", query_dims[0] == probe_index_dims[0]);
  OP_CHECK("ovraPqSearch", topk_output_index_dims[0] == topk_output_value_dims[0]);
  OP_CHECK("ovraPqSearch", query_dims[1] == residual_query_dims[1]);
  OP_CHECK("ovraPqSearch", query_dims[1] == coarse_center_dims[1]);
  // One list and one probe: the flat case, which modes 0 and 1 require.
  const bool flat_mode = nlist == 1 && nprobe == 1;
  if (flat_mode) {
    // Flat case: residual_query needs at least as many rows as the larger of the job limit and the
    // total core count; with job limit 16, 4 unions and 4 cores each, that is 16 rows.
    OP_CHECK("ovraPqSearch", residual_query_dims[0] >= std::max(job_number, union_number * core_num));
  } else {
    // Otherwise residual_query has one row per probe, so nprobe 8 needs 8 rows.
    OP_CHECK("ovraPqSearch", residual_query_dims[0] == probe_index_dims[1]);
  }
  OP_CHECK("ovraPqSearch", topk_output_value_dims[1] == topk_output_index_dims[1]);
  // The list count is the same across coarse_center, lib_index_size, lib and lib_index.
  OP_CHECK("ovraPqSearch", coarse_center_dims[0] == lib_index_size_dims[0]);
  OP_CHECK("ovraPqSearch", coarse_center_dims[0] == lib_dims[0]);
  OP_CHECK("ovraPqSearch", lib_dims[0] == lib_index_dims[0]);
  {
    const ovraDataType_t query_dtype = query_t.dtype, residual_query_dtype = residual_query_t.dtype;
    const ovraDataType_t coarse_center_dtype = coarse_center_t.dtype, code_book_dtype = code_book_t.dtype;
    const ovraDataType_t lib_index_size_dtype = lib_index_size_t.dtype, lib_dtype = lib_t.dtype;
    const ovraDataType_t lib_index_dtype = lib_index_t.dtype, probe_index_dtype = probe_index_t.dtype;
    const ovraDataType_t topk_output_value_dtype = topk_output_value_t.dtype;
    const ovraDataType_t topk_output_index_dtype = topk_output_index_t.dtype;
    OP_CHECK("ovraPqSearch", query_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqSearch", residual_query_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqSearch", coarse_center_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqSearch", code_book_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqSearch", lib_index_size_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqSearch", lib_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqSearch", lib_index_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqSearch", probe_index_dtype == OVRA_DTYPE_INT32);
    OP_CHECK("ovraPqSearch", topk_output_value_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraPqSearch", topk_output_index_dtype == OVRA_DTYPE_INT32);
  }
  // With D 768, m 32 requires dsub 24 and m 64 requires dsub 12; ksub must be 256, which is why
  // the launch passes 256u.
  OP_CHECK("ovraPqSearch", (m == 32 || m == 64));
  OP_CHECK("ovraPqSearch", (D == 256 || D == 512 || D == 768 || D == 1024));
  OP_CHECK("ovraPqSearch", ksub == 256);
  OP_CHECK("ovraPqSearch", m * dsub == D);
  OP_CHECK("ovraPqSearch", batch > 0);
  // At most nlist probes per query.
  OP_CHECK("ovraPqSearch", nlist >= nprobe);
  OP_CHECK("ovraPqSearch", nprobe > 0);
  OP_CHECK("ovraPqSearch", batch < 8000 && topk_k < 2500 && batch * topk_k < 1000000);
  // Mode 2 must be a multi-list search while modes 0 and 1 must be flat, so the mode and the
  // nlist/nprobe pair always agree.
  if (search_mode == 2) OP_CHECK("ovraPqSearch", (nlist > 1 || nprobe > 1));

  // ---- launch plan ----
  if (search_mode == 0 || search_mode == 1) OP_CHECK("ovraPqSearch", (nlist == 1 && nprobe == 1));
  // With batch and D checked nonzero above, this returns early when topk_k is 0, before any record
  // or launch.
  if (batch * D == 0 || 256 * D == 0 || batch * topk_k == 0) {
    LOG_WARNING << "[ovraPqSearch]: skip zero element tensor";
    return OVRA_STATUS_SUCCESS;
  }
  // A device without cores would launch tasks of no cores (and divide by zero below).
  OP_CHECK("ovraPqSearch", core_num > 0);
  // Total cores across all unions.
  const uint64_t cores = union_number * core_num;
  // Two stages only for an index larger than kTwoStageMinTotal on a device whose cores outnumber
  // its job limit; for example 8 unions of 4 cores give 32 cores, above a job limit of 16.
  const bool two_stage = ntotal > kTwoStageMinTotal && cores > job_number;
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  vuskDim3_t k_dim = {1, 1, 1};
  const uint32_t core32 = static_cast<uint32_t>(core_num);
  if (two_stage) {
    // Stage 1 keeps the UNION1 type and lays its tasks out as cores per union by union count, {4,
    // 8, 1} in that example.
    k_dim = {core32, static_cast<uint32_t>(union_number), 1};
    // Stage 1 writes its partial lists into the caller's workspace.
    const uint64_t required_workspace_size = workspaceBytes(batch, cores, topk_k, nprobe);
    OP_CHECK("ovraPqSearch", workspace_size >= required_workspace_size);
  } else {
    // One stage: the job limit picks the union width, with core32 tasks per union; job limit 16
    // with 4 cores per union gives UNION4 and 16 tasks. Any other job limit fails with
    // OVRA_STATUS_MISMATCH.
    switch (job_number) {
      case 4: k_type = VUSK_FUNC_TYPE_UNION1; k_dim = {core32, 1, 1}; break;
      case 8: k_type = VUSK_FUNC_TYPE_UNION2; k_dim = {2 * core32, 1, 1}; break;
      case 16: k_type = VUSK_FUNC_TYPE_UNION4; k_dim = {4 * core32, 1, 1}; break;
      case 32: k_type = VUSK_FUNC_TYPE_UNION8; k_dim = {8 * core32, 1, 1}; break;
      default:
        LOG_ERROR << "[ovraPqSearch]: unsupported task, now only support U8/U4/U2/U1";
        return OVRA_STATUS_MISMATCH;
    }
  }

  // batch, D and m were bounded above, so their narrowing to int is exact.
  const SearchCall call{handle, queue, query_desc, residual_query_desc, coarse_center_desc, code_book_desc,
                        lib_index_size_desc, probe_index_desc, topk_output_value_desc, topk_output_index_desc, query,
                        residual_query, coarse_center, code_book, lib_index_size, probe_index, topk_output_value,
                        topk_output_index, lib, lib_index, static_cast<int>(batch), static_cast<int>(D),
                        static_cast<int>(nlist), static_cast<int>(nprobe), static_cast<int>(m), search_mode, ntotal};
  SearchCapture capture;  // outlives the recording bracket
  // Set before recording, since gather reads it when copying the lists.
  capture.nlist_ = call.nlist;
  gen_case::GenCaseScope rec("pq_search", "PQ_SEARCH");
  // Records only when the scope is active; a recording failure returns before any kernel is
  // launched.
  if (rec) {
    const ovraStatus_t st = capture.record(rec, call);
    if (st != OVRA_STATUS_SUCCESS) return st;
  }

  // Kernel arguments are 32-bit; search_mode is passed unsigned as 0, 1 or 2.
  const unsigned int b32 = static_cast<unsigned int>(batch), nlist32 = static_cast<unsigned int>(nlist);
  const unsigned int nprobe32 = static_cast<unsigned int>(nprobe), m32 = static_cast<unsigned int>(m);
  const unsigned int k32 = static_cast<unsigned int>(topk_k), d32 = static_cast<unsigned int>(D);
  const unsigned int mode32 = static_cast<unsigned int>(search_mode);
  const LaunchConfig cfg{k_dim, k_type, queue};
  if (!two_stage) {
    if (k_type == VUSK_FUNC_TYPE_UNION1) {
      VLOG(5) << "[ovraPqSearch]: Launch Kernel QDXUxPqSearch<<<Union" << static_cast<uint32_t>(k_type) / core_num
              << ", " << k_dim.x << ", " << k_dim.y << ", " << 1 << ">>>";
    } else {
      VLOG(5) << "[ovraPqSearch]: Launch Kernel QDXUnionxPqSearch<<<Union" << static_cast<uint32_t>(k_type) / core_num
              << ", " << k_dim.x << ", " << k_dim.y << ", " << 1 << ">>>";
    }
    // One stage: a single kernel writes topk_output_value and topk_output_index directly and is
    // not given workspace.
    CHECK_KERNEL_LAUNCH(cfg,
                        "(QDXUxPqSearch<<<k_dim, k_type, queue>>>(query, residual_query, coarse_center, code_book, "
                        "lib_index_size, lib, lib_index, probe_index, topk_output_value, topk_output_index, "
                        "query_dtype, code_book_dtype, lib_dtype, lib_index_dtype, topk_output_value_dtype, "
                        "topk_output_index_dtype, batch, nlist, nprobe, m, ksub, topk_k, D, search_mode))",
                        QDXUxPqSearch, query, residual_query, coarse_center, code_book, lib_index_size, lib,
                        lib_index, probe_index, topk_output_value, topk_output_index, query_t.dtype,
                        code_book_t.dtype, lib_t.dtype, lib_index_t.dtype, topk_output_value_t.dtype,
                        topk_output_index_t.dtype, b32, nlist32, nprobe32, m32, 256u, k32, d32, mode32);
    return OVRA_STATUS_SUCCESS;
  }
  VLOG(5) << "[ovraPqSearch]: Launch Kernel QDXXU1PqSearch<<<Union" << static_cast<uint32_t>(k_type) / core_num
          << ", " << k_dim.x << ", " << k_dim.y << ", " << 1 << ">>>";
  // Stage 1 takes the same arguments plus workspace, which receives its partial results.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXXU1PqSearch<<<k_dim, k_type, queue>>>(query, residual_query, coarse_center, code_book, "
                      "lib_index_size, lib, lib_index, probe_index, workspace, topk_output_value, "
                      "topk_output_index, query_dtype, code_book_dtype, lib_dtype, lib_index_dtype, "
                      "topk_output_value_dtype, topk_output_index_dtype, batch, nlist, nprobe, m, ksub, topk_k, D, "
                      "search_mode))",
                      QDXXU1PqSearch, query, residual_query, coarse_center, code_book, lib_index_size, lib,
                      lib_index, probe_index, workspace, topk_output_value, topk_output_index, query_t.dtype,
                      code_book_t.dtype, lib_t.dtype, lib_index_t.dtype, topk_output_value_t.dtype,
                      topk_output_index_t.dtype, b32, nlist32, nprobe32, m32, 256u, k32, d32, mode32);
  // Stage 2 runs only on partial lists that stage 1 wrote.
  const uint64_t partial_num = cores;
  // One reduction task per query up to the core count: batch 10 on 32 cores gives 10 tasks, batch
  // 100 gives 32.
  const uint32_t n_tasks = static_cast<uint32_t>(std::min(batch, partial_num));
  VLOG(5) << "[ovraPqSearch]: Launch Kernel QDXBlockTopkReduce<<<block" << ", " << 1 << ", " << n_tasks << ", " << 1
          << ">>>";
  // A Block launch laid out along y, on the same queue, so it runs after stage 1.
  const LaunchConfig reduce_cfg{{1, n_tasks, 1}, VUSK_FUNC_TYPE_BLOCK, queue};
  // Reads partial_num partial lists per query from workspace and writes the final top-k into the
  // outputs.
  CHECK_KERNEL_LAUNCH(reduce_cfg,
                      "(QDXBlockTopkReduce<<<k_dim, k_type, queue>>>(workspace, topk_output_value, "
                      "topk_output_index, batch, union_number * core_num, topk_k))",
                      QDXBlockTopkReduce, workspace, topk_output_value, topk_output_index, b32,
                      static_cast<unsigned int>(partial_num), k32);
  return OVRA_STATUS_SUCCESS;
}
