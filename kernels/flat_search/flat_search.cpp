// Flat (brute-force) vector search: descriptor, workspace queries, the v2
// entry and its L2 (two-stage and single-kernel) and inner-product paths.
#include "kernels/flat_search/flat_search.h"

#include <algorithm>

#include "api/api_impl.h"
#include "api/wrapper.h"
#include "core/check.h"
#include "core/tensor.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/util.h"
#include "kelm.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace ovra_extra {
namespace flat_search {

namespace {

// Largest nk of the two-stage path (named so in its check message).
constexpr int NK_THRESHOLD = 2000;
// LRAM the inner-product kernels keep for themselves.
constexpr int kIpLramReserve = 49152;
// Largest query chunk of the inner-product path.
constexpr int kIpMaxChunk = 256;

using ovra_extra::readTensor;
using ovra_extra::TensorView;

// The four tensors of one search and the sizes the checks name.
struct SearchShapes {
  // Views kept so each check can read dims and dtype.
  TensorView lib, query, distance, index;
  // Library rows, vector width, query rows and neighbours per query, taken from lib dims 0 and 1,
  // query dim 0 and index dim 1.
  int nlib, d, nq, nk;
};

// Sizes are read before checkRanks runs, so callers must run checkRanks before they trust them.
SearchShapes readShapes(const TensorView& lib, const TensorView& query, const TensorView& distance,
                        const TensorView& index) {
  return {lib, query, distance, index, lib.dims[0], lib.dims[1], query.dims[0], index.dims[1]};
}

// Every path first: each tensor has two dimensions.
ovraStatus_t checkRanks(const SearchShapes& s) {
  const int lib_dim = s.lib.dim, query_dim = s.query.dim;
  const int topk_distance_dim = s.distance.dim, topk_index_dim = s.index.dim;
  OP_CHECK("ovraFlatSearch_v2", lib_dim == 2);
  OP_CHECK("ovraFlatSearch_v2", query_dim == 2);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_dim == 2);
  OP_CHECK("ovraFlatSearch_v2", topk_index_dim == 2);
  return OVRA_STATUS_SUCCESS;
}

// The L2 paths: float vectors and distances, int32 indices.
ovraStatus_t checkL2Types(const SearchShapes& s) {
  const ovraDataType_t lib_dt = s.lib.dtype, query_dt = s.query.dtype;
  const ovraDataType_t topk_distance_dt = s.distance.dtype, topk_index_dt = s.index.dtype;
  OP_CHECK("ovraFlatSearch_v2", lib_dt == OVRA_DTYPE_FLOAT);
  OP_CHECK("ovraFlatSearch_v2", query_dt == OVRA_DTYPE_FLOAT);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_dt == OVRA_DTYPE_FLOAT);
  OP_CHECK("ovraFlatSearch_v2", topk_index_dt == OVRA_DTYPE_INT32);
  return OVRA_STATUS_SUCCESS;
}

// Every path: queries as wide as the library rows, both outputs nq rows of nk.
ovraStatus_t checkShapesAgree(const SearchShapes& s) {
  const int d = s.d, nq = s.nq, nk = s.nk;
  const int* query_dims = s.query.dims;
  const int* topk_distance_dims = s.distance.dims;
  const int* topk_index_dims = s.index.dims;
  // Index dim 1 defines nk, so that comparison would be redundant. Distance and index therefore
  // agree in shape once these checks pass.
  OP_CHECK("ovraFlatSearch_v2", query_dims[1] == d);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_dims[0] == nq);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_dims[1] == nk);
  OP_CHECK("ovraFlatSearch_v2", topk_index_dims[0] == nq);
  return OVRA_STATUS_SUCCESS;
}

// The buffers every launching path reads or fills (a prefix per path).
ovraStatus_t checkDataPointers(const char* prefix, const void* lib, const void* query, const void* topk_index) {
  // topk_distance is not checked here; each path checks it separately, and the inner-product path
  // accepts it as null.
  OP_CHECK(prefix, lib != NULL);
  OP_CHECK(prefix, query != NULL);
  OP_CHECK(prefix, topk_index != NULL);
  return OVRA_STATUS_SUCCESS;
}

// Nothing to search: an empty library, query or distance tensor.
bool hasEmptyTensor(ovraTensorStruct* lib_desc, ovraTensorStruct* query_desc, ovraTensorStruct* topk_distance_desc) {
  // The index tensor is not tested: once shapes agree, an empty distance tensor implies an empty
  // index tensor.
  return ovraGetTensorElementNum(lib_desc) == 0 || ovraGetTensorElementNum(query_desc) == 0 ||
         ovraGetTensorElementNum(topk_distance_desc) == 0;
}

JXdevice handleDevice(ovraContext* handle) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  return device;
}

// The cluster limit comes from the calling thread's current context, not from the handle's device.
int contextClusterLimit() {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return runtime::getClusterLimitCapability(ctx);
}

// Byte size of a data type; a type without one is reported by ovraCheck.
uint32_t typeSize(ovraDataType_t dtype, const char* call_text) {
  size_t size = 0;
  ovraCheck(ovraGetSizeOfDataType(dtype, &size), call_text, __FILE__, __LINE__);
  return static_cast<uint32_t>(size);
}

// Byte sizes of the distance and index types, as the workspace formulas take them.
struct OutputSizes {
  uint32_t sd, si;
};
OutputSizes outputSizes(ovraDataType_t topk_distance_dtype, ovraDataType_t topk_index_dtype) {
  const uint32_t sd = typeSize(topk_distance_dtype, "ovraGetSizeOfDataType(topk_distance_dtype, &tmp_size_dis_dtype)");
  const uint32_t si = typeSize(topk_index_dtype, "ovraGetSizeOfDataType(topk_index_dtype, &tmp_size_idx_dtype)");
  return {sd, si};
}

// Sign-extends through int64_t before the unsigned cast. Byte offsets are then computed in 64
// bits: for example, 100000 queries × 1200 neighbours × 4 bytes already exceeds the int range.
uint64_t widen(int v) { return static_cast<uint64_t>(static_cast<int64_t>(v)); }

// Records an L2 search (both L2 paths record the same case).
void recordL2Case(gen_case::GenCaseScope& rec, ovraContext* handle, ovraTensorStruct* lib_desc, const void* lib,
                  ovraTensorStruct* query_desc, const void* query, ovraTensorStruct* topk_distance_desc,
                  void* topk_distance, ovraTensorStruct* topk_index_desc, void* topk_index) {
  rec.handle(handle);
  rec.input("input1", lib, lib_desc, 1.0, -1.0);
  rec.input("input2", query, query_desc, 1.0, -1.0);
  rec.output("output1", topk_distance, topk_distance_desc);
  rec.output("output2", topk_index, topk_index_desc);
  // Recorder tolerances for the replayed case. Both L2 paths record the same inputs, outputs and
  // tolerances.
  rec.testParam(true, true, false, 1e-5f, 1e-5f, 0.f);
  rec.serialize();
}

// Policy of the two-stage path: one cluster per task on every cluster the
// context allows.
ovraStatus_t flatSearchUnion1PolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  // Accepts only 1, 2, 4, 6 or 8 clusters. The grid is cores wide and clusters high: 4 cores and 8
  // clusters give {4, 8, 1}.
  const int cores = runtime::getCoreNumOfEachUnionCapability(handleDevice(handle));
  const int clusters = contextClusterLimit();
  const bool accepted = clusters == 1 || clusters == 2 || clusters == 4 || clusters == 6 || clusters == 8;
  if (!accepted || cores <= 0) {
    LOG_ERROR << "[ovraFlatSearch_v2]: failed to choose kernel to launch.";
    return OVRA_STATUS_BAD_PARAM;
  }
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *k_dim = {static_cast<uint32_t>(cores), static_cast<uint32_t>(clusters), 1};
  return OVRA_STATUS_SUCCESS;
}

// Policy of the inner-product path: Union1 over four cores of each of the
// context's clusters.
ovraStatus_t flatSearchIpPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  // The inner-product kernels are laid out for exactly four cores per cluster. The grid is {4,
  // clusters, 1}.
  const JXdevice device = handleDevice(handle);
  const int clusters = contextClusterLimit();
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  if (cores != 4) {
    LOG_ERROR << "[ovraFlatSearch_v2]: core dim should be 4.";
    return OVRA_STATUS_BAD_PARAM;
  }
  if (clusters <= 0) {
    LOG_ERROR << "[ovraFlatSearch_v2]: union number should be greater than 0.";
    return OVRA_STATUS_BAD_PARAM;
  }
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *k_dim = {4, static_cast<uint32_t>(clusters), 1};
  return OVRA_STATUS_SUCCESS;
}

// Takes nq and nk from the distance tensor and uses the same formula as flatSearchUnionx, so the
// size reported here is the size that path later demands.
ovraStatus_t getFlatSearchWorkspaceSize(ovraContext* handle, ovraTensorStruct* lib_desc,
                                        ovraTensorStruct* topk_distance_desc, ovraTensorStruct* topk_index_desc,
                                        size_t* workspace_size) {
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", handle != NULL);
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", lib_desc != NULL);
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", topk_distance_desc != NULL);
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", topk_index_desc != NULL);
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", workspace_size != NULL);
  const int cores = runtime::getCoreNumOfEachUnionCapability(handleDevice(handle));
  const TensorView lib_t = readTensor(lib_desc);
  const TensorView distance_t = readTensor(topk_distance_desc);
  const TensorView index_t = readTensor(topk_index_desc);
  const OutputSizes b = outputSizes(distance_t.dtype, index_t.dtype);
  const CheckedInt64 bytes = unionxWorkspaceBytes(lib_t.dims[0], distance_t.dims[0], distance_t.dims[1], b.sd, b.si,
                                                  unionxClusters(contextClusterLimit()), cores);
  // fits() is false when the CheckedInt64 product overflowed. A negative or overflowing size is
  // refused instead of being cast to size_t.
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize]", bytes.fits() && bytes.value() >= 0);
  *workspace_size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}

// Single-kernel L2 path. Checks run in a fixed order: ranks, non-negative sizes, types, limits,
// shapes, architecture, then workspace. The empty-input skip comes after the workspace check, so
// even an empty search must supply at least the computed size.
ovraStatus_t flatSearchUnionx(ovraContext* handle, ovraTensorStruct* lib_desc, const void* lib,
                              ovraTensorStruct* query_desc, const void* query, void* workspace, size_t workspace_size,
                              ovraTensorStruct* topk_distance_desc, void* topk_distance,
                              ovraTensorStruct* topk_index_desc, void* topk_index) {
  OP_CHECK("ovraFlatSearch_v2", handle != NULL);
  OP_CHECK("ovraFlatSearch_v2", lib_desc != NULL);
  OP_CHECK("ovraFlatSearch_v2", query_desc != NULL);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_desc != NULL);
  OP_CHECK("ovraFlatSearch_v2", topk_index_desc != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const SearchShapes s = readShapes(readTensor(lib_desc), readTensor(query_desc), readTensor(topk_distance_desc),
                                    readTensor(topk_index_desc));
  const int nlib = s.nlib, d = s.d, nq = s.nq, nk = s.nk;
  OVRA_RETURN_IF_FAILED(checkRanks(s));
  OP_CHECK("ovraFlatSearch_v2", nlib >= 0);
  OP_CHECK("ovraFlatSearch_v2", d >= 0);
  OP_CHECK("ovraFlatSearch_v2", nq >= 0);
  OP_CHECK("ovraFlatSearch_v2", nk >= 0);
  OVRA_RETURN_IF_FAILED(checkL2Types(s));
  // Upper limits of this path: vectors up to 30000 wide and at most 1200 neighbours.
  OP_CHECK("ovraFlatSearch_v2", d <= 30000);
  OP_CHECK("ovraFlatSearch_v2", nk <= 1200);
  OVRA_RETURN_IF_FAILED(checkShapesAgree(s));
  OP_CHECK_MSG(runtime::getArch(handleDevice(handle)) == 372, OVRA_STATUS_MISMATCH,
               "ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series");

  const int cores = runtime::getCoreNumOfEachUnionCapability(handleDevice(handle));
  const OutputSizes b = outputSizes(s.distance.dtype, s.index.dtype);
  OP_CHECK_MSG(workspace != NULL || workspace_size == 0, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2] check failed: workspace != NULL. ");
  // Both regimes take the size the workspace query gives for these descriptors.
  const CheckedInt64 bytes =
      unionxWorkspaceBytes(nlib, nq, nk, b.sd, b.si, unionxClusters(contextClusterLimit()), cores);
  OP_CHECK("ovraFlatSearch_v2", bytes.fits() && bytes.value() >= 0);
  const uint64_t required = static_cast<uint64_t>(bytes.value());
  // Both regimes compare against the same required size, which unionxWorkspaceBytes already chose
  // by regime.
  if (nlib <= 78000 && nq <= 1024) {
    const uint64_t workspace_size1 = required;
    OP_CHECK("ovraFlatSearch_v2", workspace_size >= workspace_size1);
  } else {
    const uint64_t workspace_size2 = required;
    OP_CHECK("ovraFlatSearch_v2", workspace_size >= workspace_size2);
  }
  if (hasEmptyTensor(lib_desc, query_desc, topk_distance_desc)) {
    VLOG(5) << "ovraFlatSearch_v2 skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  // Data pointers are checked only after the empty skip, so an empty search may pass null buffers.
  OVRA_RETURN_IF_FAILED(checkDataPointers("ovraFlatSearch_v2", lib, query, topk_index));
  // The kernel writes every distance: a missing buffer is refused, not passed on.
  OP_CHECK("ovraFlatSearch_v2", topk_distance != NULL);

  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // The chosen Union type and width depend on the context's cluster count; any other count refuses
  // the call.
  const ovraStatus_t k_retval = flatSearchUnionxPolicyFunc(handle, &k_dim, &k_type);
  OP_CHECK("ovraFlatSearch_v2", k_retval == OVRA_STATUS_SUCCESS);

  gen_case::GenCaseScope rec("flat_search", "FLAT_SEARCH");
  if (rec)
    recordL2Case(rec, handle, lib_desc, lib, query_desc, query, topk_distance_desc, topk_distance, topk_index_desc,
                 topk_index);
  // Dividing k_type by 4 yields the logged Union number.
  VLOG(5) << "[ovraFlatSearch_v2]: Launch Kernel QDXUnionxFlatSearchL2<<<Union" << static_cast<int>(k_type) / 4
          << ", " << k_dim.x << ", " << "1" << ", " << "1" << ">>>";
  // Only the x width of the policy is used: all clusters × cores tasks go in one row, with y and z
  // at 1.
  const LaunchConfig cfg{{k_dim.x, 1, 1}, k_type, queue};
  // Sizes are cast to unsigned only after the checks above proved them non-negative.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXUnionxFlatSearch<<<k_dim, k_type, queue>>>(lib, query, workspace, topk_distance, "
                      "topk_index, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, nlib, d, "
                      "nq, nk))",
                      QDXUnionxFlatSearch, lib, query, workspace, topk_distance, topk_index, OVRA_DTYPE_FLOAT,
                      OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, static_cast<unsigned int>(nlib),
                      static_cast<unsigned int>(d), static_cast<unsigned int>(nq), static_cast<unsigned int>(nk));
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Each core of each cluster keeps nk candidates (distance and index) per query. Example: sd = si =
// 4, nq = 1024, nk = 100, 8 clusters, 4 cores gives 8 × 1024 × 100 × 32 = 26,214,400 bytes.
CheckedInt64 candidateWorkspaceBytes(int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t clusters,
                                     int64_t cores) {
  return CheckedInt64(sd + si) * nq * nk * clusters * cores;
}

// Up to 78000 library rows and 1024 queries, the workspace holds the full distance matrix; for
// example 78000 × 1024 × 4 = 319,488,000 bytes. Beyond either limit it holds the per-core
// candidate buffers instead.
CheckedInt64 unionxWorkspaceBytes(int64_t nlib, int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t clusters,
                                  int64_t cores) {
  if (nq > 1024 || nlib > 78000) return candidateWorkspaceBytes(nq, nk, sd, si, clusters, cores);
  return CheckedInt64(nlib) * nq * sd;
}

// The two-stage path always runs on kTwoStageClusters clusters, so the cluster count is fixed
// here.
CheckedInt64 twoStageWorkspaceBytes(int64_t nq, int64_t nk, int64_t sd, int64_t si, int64_t cores) {
  return candidateWorkspaceBytes(nq, nk, sd, si, kTwoStageClusters, cores);
}

// Per query and cluster: sd bytes of scratch plus kk = nk + margin candidates of sd + si bytes
// each. With sd = si = 4, this equals the launch's layout: two regions of 4·nq·kk·cl bytes
// followed by the scratch.
CheckedInt64 ipWorkspaceBytes(int64_t nq, int nk, int64_t clusters, int64_t sd, int64_t si) {
  const int64_t kk = int64_t{nk} + flatSearchIpMargin(nk);
  return CheckedInt64(nq) * clusters * (CheckedInt64(sd) + CheckedInt64(sd + si) * kk);
}

// Query rows per inner-product launch, limited by the LRAM left after the kernels' reserve. Each
// division truncates. Example: d = 256, float library, budget 475136 gives u = v = 256 and
// lib_rows = 475136 / 3072 × 2 = 308. The result is the smallest of that, the top-k limit and 256.
// A budget too small gives 0 or less, which the caller refuses.
int ipChunkRows(int lram_bytes, int d, int nk, int lib_dsize, int distance_dsize, int index_dsize, int ip_factor) {
  if (d <= 0) return 0;
  const int budget = lram_bytes - kIpLramReserve;
  const int kk = nk + flatSearchIpMargin(nk);
  // u is d rounded up to a multiple of 64. v is 65536 / d rounded down to a multiple of 64.
  const int u = (d + 63) / 64 * 64;
  const int v = 65536 / d / 64 * 64;
  const int lib_rows = budget / ((u + 2 * v) * lib_dsize) * ip_factor;
  const int topk_rows = (budget - 4 * nk * index_dsize) /
                        (index_dsize * kk / 2 + distance_dsize * kk / 2 + (kk + 2 * nk) * distance_dsize) *
                        (4 - ip_factor);
  return std::min(std::min(lib_rows, topk_rows), kIpMaxChunk);
}

// Index into kFlatSearchIpKernels. Float gives slots 2 and 3, int8 gives 4 and 5, half gives 10
// and 11; the second of each pair is for nk of 6 or more. These are exactly the filled entries, so
// any of the three accepted library types reaches a kernel.
int ipKernelSlot(ovraDataType_t lib_dtype, int nk) {
  const int row = lib_dtype == OVRA_DTYPE_INT8 ? 1 : lib_dtype == OVRA_DTYPE_HALF ? 2 : 0;
  const int ip_factor = lib_dtype == OVRA_DTYPE_INT8 ? 1 : 2;
  const int mode = nk < 6 ? 0 : 1;
  return 4 * row + 2 * (ip_factor - 1) + mode;
}

#define FLAT_SEARCH_IP_ENTRY(T, F, MODE)                          \
  {&QDXFlatSearchIpUltraLt<T, float, F, (FlatSearchTopkMode_t)MODE>, \
   "QDXFlatSearchIpUltraLt<" #T ", float, " #F ", (FlatSearchTopkMode_t)" #MODE ">"}
// Twelve slots, indexed by ipKernelSlot. The null entries are never chosen for float, int8 or half
// libraries.
const KernelTableEntry<FlatSearchIpKernel> kFlatSearchIpKernels[12] = {
    {nullptr, nullptr},
    {nullptr, nullptr},
    FLAT_SEARCH_IP_ENTRY(float, 2, 0),
    FLAT_SEARCH_IP_ENTRY(float, 2, 1),
    FLAT_SEARCH_IP_ENTRY(signed char, 1, 0),
    FLAT_SEARCH_IP_ENTRY(signed char, 1, 1),
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    {nullptr, nullptr},
    FLAT_SEARCH_IP_ENTRY(half, 2, 0),
    FLAT_SEARCH_IP_ENTRY(half, 2, 1),
};
#undef FLAT_SEARCH_IP_ENTRY

}  // namespace flat_search
}  // namespace ovra_extra

using namespace ovra_extra;
using namespace ovra_extra::flat_search;

// ---- descriptor --------------------------------------------------------------------
ovraStatus_t trelk__ovraCreateFlatSearchDescriptor(ovraFlatSearchDescriptor_t* flat_search_desc) {
  // The new descriptor defaults to L2. The caller owns it and releases it with
  // trelk__ovraDestroyFlatSearchDescriptor.
  OP_CHECK("ovraCreateFlatSearchDescriptor", flat_search_desc != NULL);
  *flat_search_desc = new ovraFlatSearchStruct{OVRA_DISTANCE_L2};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetFlatSearchDescriptor(ovraFlatSearchDescriptor_t flat_search_desc,
                                                           ovraDistanceMode_t distance_mode) {
  OP_CHECK("ovraSetFlatSearchDescriptor", flat_search_desc != NULL);
  flat_search_desc->distance_mode = distance_mode;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyFlatSearchDescriptor(ovraFlatSearchDescriptor_t flat_search_desc) {
  OP_CHECK("ovraDestroyFlatSearchDescriptor", flat_search_desc != NULL);
  delete flat_search_desc;
  return OVRA_STATUS_SUCCESS;
}

// ---- workspace queries ---------------------------------------------------------------
ovraStatus_t ovraGetFlatSearchWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t lib_desc,
                                            ovraTensorDescriptor_t topk_distance_desc,
                                            ovraTensorDescriptor_t topk_index_desc, size_t* workspace_size) noexcept {
  // The entry is noexcept: any exception is turned into a status here.
  try {
    return getFlatSearchWorkspaceSize(handle, lib_desc, topk_distance_desc, topk_index_desc, workspace_size);
  } catch (...) {
    return api::statusOfCurrentException("ovraGetFlatSearchWorkspaceSize");
  }
}

// L2 reports the two-stage size only under the same conditions flatSearchLanchKernelL2_v2 uses to
// choose that path; otherwise it reports the single-kernel size. These two conditions must change
// together. Every other distance mode gets the inner-product size.
ovraStatus_t trelk__ovraGetFlatSearchWorkspaceSize_v2(ovraHandle_t handle,
                                                                 ovraFlatSearchDescriptor_t flat_search_desc,
                                                                 const ovraTensorDescriptor_t lib_desc,
                                                                 const ovraTensorDescriptor_t topk_distance_desc,
                                                                 const ovraTensorDescriptor_t topk_index_desc,
                                                                 size_t* workspace_size) {
  OP_CHECK("[ovraGetFlatSearchWorkspaceSize_v2]", handle != NULL);
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", flat_search_desc != NULL);
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", lib_desc != NULL);
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", topk_distance_desc != NULL);
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", topk_index_desc != NULL);
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", workspace_size != NULL);
  const TensorView lib_t = readTensor(lib_desc);
  const int nlib = lib_t.dims[0], d = lib_t.dims[1];
  const int cores = runtime::getCoreNumOfEachUnionCapability(handleDevice(handle));
  const int clusters = contextClusterLimit();
  CheckedInt64 bytes = 0;
  if (flat_search_desc->distance_mode == OVRA_DISTANCE_L2) {
    // Same test as the one that selects the fallback in flatSearchLanchKernelL2_v2.
    if (nlib < kTwoStageMinLib || d > kTwoStageMaxDim || clusters != kTwoStageClusters)
      return getFlatSearchWorkspaceSize(handle, lib_desc, topk_distance_desc, topk_index_desc, workspace_size);
    const TensorView distance_t = readTensor(topk_distance_desc), index_t = readTensor(topk_index_desc);
    const OutputSizes b = outputSizes(distance_t.dtype, index_t.dtype);
    bytes = twoStageWorkspaceBytes(distance_t.dims[0], distance_t.dims[1], b.sd, b.si, cores);
  } else {
    const TensorView index_t = readTensor(topk_index_desc), distance_t = readTensor(topk_distance_desc);
    const OutputSizes b = outputSizes(distance_t.dtype, index_t.dtype);
    bytes = ipWorkspaceBytes(distance_t.dims[0], distance_t.dims[1], clusters, b.sd, b.si);
  }
  OP_CHECK("ovraGetFlatSearchWorkspaceSize_v2", bytes.fits() && bytes.value() >= 0);
  *workspace_size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}

// ---- single-kernel L2 ------------------------------------------------------------------
ovraStatus_t flatSearchUnionxPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  const int cores = runtime::getCoreNumOfEachUnionCapability(handleDevice(handle));
  const int clusters = contextClusterLimit();
  vuskFunctionType_t type;
  switch (clusters) {
    case 1: type = VUSK_FUNC_TYPE_UNION1; break;
    case 2: type = VUSK_FUNC_TYPE_UNION2; break;
    case 4:
    case 6: type = VUSK_FUNC_TYPE_UNION4; break;
    case 8: type = VUSK_FUNC_TYPE_UNION8; break;
    default: type = static_cast<vuskFunctionType_t>(0); break;
  }
  // A device without cores would launch tasks of no cores.
  if (type == 0 || cores <= 0) {
    LOG_ERROR << "[ovraFlatSearch_v2]: failed to choose kernel to launch.";
    return OVRA_STATUS_BAD_PARAM;
  }
  *k_type = type;
  *k_dim = {static_cast<uint32_t>(unionxClusters(clusters) * cores), 1, 1};
  return OVRA_STATUS_SUCCESS;
}

// Public single-kernel entry. Exceptions become statuses, so the v2 fallback receives only
// statuses.
ovraStatus_t ovraFlatSearch(ovraHandle_t handle, ovraTensorDescriptor_t lib_desc, const void* lib,
                            ovraTensorDescriptor_t query_desc, const void* query, void* workspace,
                            size_t workspace_size, ovraTensorDescriptor_t topk_distance_desc, void* topk_distance,
                            ovraTensorDescriptor_t topk_index_desc, void* topk_index) noexcept {
  try {
    return flatSearchUnionx(handle, lib_desc, lib, query_desc, query, workspace, workspace_size, topk_distance_desc,
                            topk_distance, topk_index_desc, topk_index);
  } catch (...) {
    return api::statusOfCurrentException("ovraFlatSearch");
  }
}

// ---- two-stage L2 -----------------------------------------------------------------------
namespace {
// What the v2 entry reports for a failed path: every refusal is a bad
// parameter, a wrong device included. A launch the runtime refused or an
// allocation that failed keeps its own status: neither is the caller's argument.
ovraStatus_t refusalStatus(ovraStatus_t path_status) {
  // Example: a failed shape check becomes OVRA_STATUS_BAD_PARAM, while
  // OVRA_STATUS_EXECUTION_FAILED passes through unchanged.
  return path_status == OVRA_STATUS_EXECUTION_FAILED || path_status == OVRA_STATUS_ALLOC_FAILED ? path_status
                                                                                                : OVRA_STATUS_BAD_PARAM;
}
}  // namespace

// Two-stage L2. Small libraries, wide vectors or another cluster count fall back to the public
// single-kernel entry. Otherwise stage one fills per-core candidates in the workspace, and stage
// two merges them into topk_distance and topk_index.
ovraStatus_t flatSearchLanchKernelL2_v2(ovraContext* handle, ovraTensorStruct* lib_desc, const void* lib,
                                        ovraTensorStruct* query_desc, const void* query, void* workspace,
                                        size_t workspace_size, ovraTensorStruct* topk_distance_desc,
                                        void* topk_distance, ovraTensorStruct* topk_index_desc, void* topk_index) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const SearchShapes s = readShapes(readTensor(lib_desc), readTensor(query_desc), readTensor(topk_distance_desc),
                                    readTensor(topk_index_desc));
  const int nlib = s.nlib, d = s.d, nq = s.nq, nk = s.nk;
  const int clusters = contextClusterLimit();
  // The fallback runs before any check of this path, so it applies its own limits, such as nk <=
  // 1200, instead of nk <= NK_THRESHOLD.
  if (nlib < kTwoStageMinLib || d > kTwoStageMaxDim || clusters != kTwoStageClusters) {
    const ovraStatus_t check_status = ovraFlatSearch(handle, lib_desc, lib, query_desc, query, workspace,
                                                     workspace_size, topk_distance_desc, topk_distance,
                                                     topk_index_desc, topk_index);
    OP_CHECK_STATUS("ovraFlatSearch_v2", check_status == OVRA_STATUS_SUCCESS, refusalStatus(check_status));
    return OVRA_STATUS_SUCCESS;
  }
  OVRA_RETURN_IF_FAILED(checkRanks(s));
  // nlib needs no sign check here, since reaching this point required nlib >= kTwoStageMinLib.
  OP_CHECK("ovraFlatSearch_v2", d >= 0);
  OP_CHECK("ovraFlatSearch_v2", nq >= 0);
  OP_CHECK("ovraFlatSearch_v2", nk >= 0);
  OVRA_RETURN_IF_FAILED(checkL2Types(s));
  OP_CHECK("ovraFlatSearch_v2", nk <= NK_THRESHOLD);
  OVRA_RETURN_IF_FAILED(checkShapesAgree(s));
  OP_CHECK_MSG(runtime::getArch(handleDevice(handle)) == 372, OVRA_STATUS_MISMATCH,
               "ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series");
  // Unlike the single-kernel path, an empty search returns here before any workspace check.
  if (hasEmptyTensor(lib_desc, query_desc, topk_distance_desc)) {
    VLOG(5) << "ovraFlatSearch_v2 skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK_MSG(workspace != NULL || workspace_size == 0, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2] check failed: workspace != NULL. ");
  OVRA_RETURN_IF_FAILED(checkDataPointers("[ovraFlatSearch_v2]", lib, query, topk_index));
  // The merge writes every distance: a missing buffer is refused, not passed on.
  OP_CHECK("[ovraFlatSearch_v2]", topk_distance != NULL);

  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  const ovraStatus_t k_retval = flatSearchUnion1PolicyFunc(handle, &k_dim, &k_type);
  OP_CHECK("ovraFlatSearch_v2", k_retval == OVRA_STATUS_SUCCESS);
  // The first stage fills nk candidates per query for every core of the launch.
  const CheckedInt64 bytes = candidateWorkspaceBytes(nq, nk, 4, 4, k_dim.y, k_dim.x);
  OP_CHECK("ovraFlatSearch_v2", bytes.fits() && bytes.value() >= 0);
  const uint64_t required_workspace_size = static_cast<uint64_t>(bytes.value());
  OP_CHECK("ovraFlatSearch_v2", workspace_size >= required_workspace_size);

  gen_case::GenCaseScope rec("flat_search", "FLAT_SEARCH");
  if (rec)
    recordL2Case(rec, handle, lib_desc, lib, query_desc, query, topk_distance_desc, topk_distance, topk_index_desc,
                 topk_index);
  VLOG(5) << "[ovraFlatSearch_v2]: Launch Kernel QDXXUnion1FlatSearch<<<Union" << 1 << ", " << k_dim.x << ", "
          << k_dim.y << ", " << k_dim.z << ">>>";
  const LaunchConfig cfg{k_dim, k_type, queue};
  // Both stages use the same configuration and queue, in this order; the merge reads only what
  // stage one left in the workspace.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXXUnion1FlatSearch<<<k_dim, k_type, queue>>>(lib, query, workspace, OVRA_DTYPE_FLOAT, "
                      "OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, nlib, d, nq, nk))",
                      QDXXUnion1FlatSearch, lib, query, workspace, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT,
                      OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, static_cast<unsigned int>(nlib),
                      static_cast<unsigned int>(d), static_cast<unsigned int>(nq), static_cast<unsigned int>(nk));
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXXUnion1FlatSearchTopk<<<k_dim, k_type, queue>>>(workspace, topk_distance, topk_index, "
                      "OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, d, nq, nk))",
                      QDXXUnion1FlatSearchTopk, workspace, topk_distance, topk_index, OVRA_DTYPE_FLOAT,
                      OVRA_DTYPE_INT32, static_cast<unsigned int>(d), static_cast<unsigned int>(nq),
                      static_cast<unsigned int>(nk));
  return OVRA_STATUS_SUCCESS;
}

// ---- inner product ------------------------------------------------------------------------
ovraStatus_t flatSearchLanchKernelIP(ovraContext* handle, ovraFlatSearchStruct* /*flat_search_desc*/,
                                     ovraTensorStruct* lib_desc, const void* lib, ovraTensorStruct* query_desc,
                                     const void* query, ovraTensorStruct* topk_distance_desc, void* topk_distance,
                                     ovraTensorStruct* topk_index_desc, void* topk_index, void* workspace,
                                     size_t workspace_size) {
  // Inner-product path. Queries are split into chunks that fit the LRAM; each chunk's kernel
  // writes per-cluster candidates into the workspace, and one final reduction merges them into the
  // outputs.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const TensorView lib_t = readTensor(lib_desc);
  int lib_position = 0;
  float lib_scale = 1.0f;
  // Position and scale are the quantization parameters of each operand and are passed through to
  // the kernels.
  ovraGetTensorDescriptorPositionAndScale(lib_desc, &lib_position, &lib_scale);
  const TensorView query_t = readTensor(query_desc);
  int query_position = 0;
  float query_scale = 1.0f;
  ovraGetTensorDescriptorPositionAndScale(query_desc, &query_position, &query_scale);
  const SearchShapes s =
      readShapes(lib_t, query_t, readTensor(topk_distance_desc), readTensor(topk_index_desc));
  const int nlib = s.nlib, d = s.d, nq = s.nq, nk = s.nk;
  const ovraDataType_t lib_dt = s.lib.dtype, query_dt = s.query.dtype;
  const ovraDataType_t topk_distance_dt = s.distance.dtype, topk_index_dt = s.index.dtype;
  OVRA_RETURN_IF_FAILED(checkRanks(s));
  OP_CHECK("ovraFlatSearch_v2", nq >= 0);
  OP_CHECK("ovraFlatSearch_v2", nk >= 0);
  OVRA_RETURN_IF_FAILED(checkShapesAgree(s));
  const int arch = runtime::getArch(handleDevice(handle));
  OP_CHECK_MSG(arch == 372 || arch == 592, OVRA_STATUS_MISMATCH,
               "ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  // Only these four vector widths are accepted here.
  OP_CHECK_MSG(d == 256 || d == 512 || d == 768 || d == 1024, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2]: In IP mode, only support d = 256,512,768,1024,\n");
  // At least nk library rows are needed so that every query can fill nk results.
  OP_CHECK_MSG(nlib >= nk && nlib >= 2 && nk <= 1500, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2]: In IP mode, the parameters have to meet "
                   << "nk <= 1500, nlib >= 2, nlib >= nk\n");
  // Query and library must share a type; that type selects the kernel slot.
  OP_CHECK("ovraFlatSearch_v2", lib_dt == OVRA_DTYPE_FLOAT || lib_dt == OVRA_DTYPE_INT8 || lib_dt == OVRA_DTYPE_HALF);
  OP_CHECK("ovraFlatSearch_v2", lib_dt == query_dt);
  OP_CHECK("ovraFlatSearch_v2", topk_distance_dt == OVRA_DTYPE_FLOAT);
  OP_CHECK("ovraFlatSearch_v2", topk_index_dt == OVRA_DTYPE_INT32);
  if (hasEmptyTensor(lib_desc, query_desc, topk_distance_desc)) {
    VLOG(5) << "ovraFlatSearch_v2 skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  OVRA_RETURN_IF_FAILED(checkDataPointers("[ovraFlatSearch_v2]", lib, query, topk_index));
  OP_CHECK_MSG(workspace != NULL || workspace_size == 0, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2] check failed: workspace != NULL. ");

  // The initial grid is overwritten by flatSearchIpPolicyFunc.
  vuskDim3_t k_dim = {4, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  const ovraStatus_t k_retval = flatSearchIpPolicyFunc(handle, &k_dim, &k_type);
  OP_CHECK("ovraFlatSearch_v2", k_retval == OVRA_STATUS_SUCCESS);
  // Cluster count of the grid; it sizes the candidate regions and the workspace.
  const int cl = static_cast<int>(k_dim.y);
  // Candidates of every cluster for every query, and the kernels' scratch.
  const CheckedInt64 bytes = ipWorkspaceBytes(nq, nk, cl, 4, 4);
  OP_CHECK("ovraFlatSearch_v2", bytes.fits() && bytes.value() >= 0);
  const uint64_t required_workspace_size = static_cast<uint64_t>(bytes.value());
  OP_CHECK("ovraFlatSearch_v2", workspace_size >= required_workspace_size);

  // Query chunks sized by the device's LRAM.
  const int lram = runtime::getLramSizeInBytes(handleDevice(handle));
  const ovraDataType_t topk_distance_dtype = topk_distance_dt, topk_index_dtype = topk_index_dt;
  const int tmp_lib_dsize = static_cast<int>(typeSize(lib_dt, "ovraGetSizeOfDataType(lib_dt, &tmp_lib_dsize)"));
  const int tmp_topk_distance_dsize = static_cast<int>(
      typeSize(topk_distance_dtype, "ovraGetSizeOfDataType(topk_distance_dt, &tmp_topk_distance_dsize)"));
  const int tmp_topk_index_dsize =
      static_cast<int>(typeSize(topk_index_dtype, "ovraGetSizeOfDataType(topk_index_dt, &tmp_topk_index_dsize)"));
  const bool int8_lib = lib_dt == OVRA_DTYPE_INT8;
  const int ip_factor = int8_lib ? 1 : 2;
  // A chunk of 0 or less means even one query row does not fit the LRAM, and the call is refused.
  const int chunk = ipChunkRows(lram, d, nk, tmp_lib_dsize, tmp_topk_distance_dsize, tmp_topk_index_dsize, ip_factor);
  OP_CHECK_MSG(chunk > 0, OVRA_STATUS_BAD_PARAM,
               "[ovraFlatSearch_v2]: LRAM of " << lram << " bytes leaves no room for one query chunk.");
  // The chunk count is nq / chunk rounded up, with rows spread evenly across chunks. Example: nq =
  // 514 and chunk = 256 give 3 chunks of 172, 172 and 170 rows.
  const int nchunks = (nq + chunk - 1) / chunk;
  const int rows = (nq + nchunks - 1) / nchunks;
  const ovraDataType_t lib_dtype = lib_dt;
  const uint64_t lib_dtype_size = typeSize(lib_dtype, "ovraGetSizeOfDataType(lib_dtype, &lib_dtype_size)");

  const int margin = flatSearchIpMargin(nk);
  const bool int8_large_dim = int8_lib && d > 2048;
  const bool int8_small_dim = int8_lib && !int8_large_dim;
  // topk_distance may be null on this path; each kernel receives nullptr and this flag instead.
  const bool has_topk_distance = topk_distance != NULL;
  const int slot = ipKernelSlot(lib_dt, nk);

  gen_case::GenCaseScope rec("flat_search", "FLAT_SEARCH");
  if (rec) {
    rec.handle(handle);
    rec.input("lib", lib, lib_desc, 1.0, -1.0);
    rec.input("query", query, query_desc, 1.0, -1.0);
    rec.output("topk_distance", topk_distance, topk_distance_desc);
    rec.output("topk_index", topk_index, topk_index_desc);
    rec.param("distance_mode", static_cast<ovraDistanceMode_t>(1));
    rec.testParam(true, true, false, 1e-5f, 1e-5f, 0.f);
    rec.serialize();
  }

  // Workspace regions: candidate values, candidate indices, scratch.
  const uint64_t region = 4 * widen(nq) * widen(nk + margin) * widen(cl);
  char* cand_distance = static_cast<char*>(workspace);
  char* cand_index = cand_distance + region;
  void* ip_scratch = cand_distance + 2 * region;
  char* distance_out = static_cast<char*>(topk_distance);
  char* index_out = static_cast<char*>(topk_index);
  char* query_in = static_cast<char*>(const_cast<void*>(query));
  void* lib_in = const_cast<void*>(lib);

  VLOG(5) << "[ovraFlatSearch_v2]: Launch Kernel QDXFlatSearchIpUltraLt<<<Union" << 1 << ", " << 4 << ", " << cl
          << ", " << 1 << ">>>";
  const LaunchConfig cfg{k_dim, k_type, queue};
  // Each chunk passes chunk_rows as its query count and offsets every per-query buffer by its
  // first row: outputs by nk × 4 bytes per row, queries by d × element size, and candidates by (nk
  // + margin) × cl × 4. The whole library and the same scratch go to every chunk.
  for (int i = 0; i < nchunks; ++i) {
    // The last chunk takes what remains after nchunks - 1 full chunks.
    const int chunk_rows = i < nchunks - 1 ? rows : nq - (nchunks - 1) * rows;
    const uint64_t first = widen(i) * widen(rows);
    CHECK_KERNEL_LAUNCH(cfg,
                        "(kFlatSearchIpKernels[slot]<<<k_dim, k_type, queue>>>(topk_distance, topk_index, query, "
                        "lib, nq, nlib, d, nk, query_position, query_scale, lib_position, lib_scale, "
                        "int8_large_dim, has_topk_distance, cand_distance, cand_index, ip_scratch))",
                        kFlatSearchIpKernels[slot].stub,
                        distance_out ? static_cast<void*>(distance_out + first * widen(nk) * 4) : nullptr,
                        static_cast<void*>(index_out + first * widen(nk) * 4),
                        static_cast<void*>(query_in + first * widen(d) * lib_dtype_size), lib_in, chunk_rows, nlib,
                        d, nk, query_position, query_scale, lib_position, lib_scale, int8_large_dim,
                        has_topk_distance, static_cast<void*>(cand_distance + first * widen(nk + margin) * widen(cl) * 4),
                        static_cast<void*>(cand_index + first * widen(nk + margin) * widen(cl) * 4), ip_scratch);
  }
  VLOG(5) << "[ovraFlatSearch_v2]: Launch Kernel QDXReduceTopk<<<Union" << 1 << ", " << 4 << ", " << cl << ", " << 1
          << ">>>";
  // Merges every cluster's candidates for all nq queries into the final nk per query. It is given
  // the summed positions and the product of the two scales to combine the operands' quantization
  // parameters.
  CHECK_KERNEL_LAUNCH(cfg,
                      "(QDXReduceTopk<float, (FlatSearchTopkDirection_t)0><<<k_dim, k_type, queue>>>(topk_distance, "
                      "topk_index, cand_distance, cand_index, nq, nk, margin, lib_position + query_position, "
                      "query_scale * lib_scale, int8_small_dim))",
                      (QDXReduceTopk<float, (FlatSearchTopkDirection_t)0>), topk_distance, topk_index,
                      static_cast<void*>(cand_distance), static_cast<void*>(cand_index), nq, nk, margin,
                      lib_position + query_position, query_scale * lib_scale, int8_small_dim);
  return OVRA_STATUS_SUCCESS;
}

// ---- entry --------------------------------------------------------------------------------
ovraStatus_t trelk__ovraFlatSearch_v2(ovraHandle_t handle, ovraFlatSearchDescriptor_t flat_search_desc,
                                                 const ovraTensorDescriptor_t lib_desc, const void* lib,
                                                 const ovraTensorDescriptor_t query_desc, const void* query,
                                                 const ovraTensorDescriptor_t topk_distance_desc, void* topk_distance,
                                                 const ovraTensorDescriptor_t topk_index_desc, void* topk_index,
                                                 void* workspace, size_t workspace_size) {
  // Public v2 entry. Only the handle, descriptors and the search descriptor are checked here; each
  // path checks its own buffers and sizes.
  OP_CHECK("[ovraFlatSearch_v2]", handle != NULL);
  OP_CHECK("[ovraFlatSearch_v2]", lib_desc != NULL);
  OP_CHECK("[ovraFlatSearch_v2]", query_desc != NULL);
  OP_CHECK("[ovraFlatSearch_v2]", topk_distance_desc != NULL);
  OP_CHECK("[ovraFlatSearch_v2]", topk_index_desc != NULL);
  OP_CHECK("[ovraFlatSearch_v2]", flat_search_desc != NULL);
  // Only OVRA_DISTANCE_L2 takes the L2 path; every other distance mode runs the inner-product
  // path.
  const ovraStatus_t check_status =
      flat_search_desc->distance_mode == OVRA_DISTANCE_L2
          ? flatSearchLanchKernelL2_v2(handle, lib_desc, lib, query_desc, query, workspace, workspace_size,
                                       topk_distance_desc, topk_distance, topk_index_desc, topk_index)
          : flatSearchLanchKernelIP(handle, flat_search_desc, lib_desc, lib, query_desc, query, topk_distance_desc,
                                    topk_distance, topk_index_desc, topk_index, workspace, workspace_size);
  // Any refusal inside the path becomes OVRA_STATUS_BAD_PARAM, including an architecture mismatch;
  // launch and allocation failures keep their own status.
  OP_CHECK_STATUS("ovraFlatSearch_v2", check_status == OVRA_STATUS_SUCCESS, refusalStatus(check_status));
  return OVRA_STATUS_SUCCESS;
}
