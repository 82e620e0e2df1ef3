// PQ search: every check in its order, the workspace query, the launch plan
// (job limit table, two-stage plan, dims and arguments), the search on the
// emulated device against the reference in every mode and both plans, and
// the recorded case with its gathered lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pq_search/pq_search.h"
#include "pq_search_call.h"
#include "support/child_process.h"

namespace {

using namespace pq_test;
using ovra_test::errorLine;

using PqSearch = PqLogTest;

// Prefix of every check-failure message; each expected text also ends with a period and a space.
const std::string P = "ovraPqSearch check failed: ";

// One refused call: change edits a default valid call, and status and the exact error line are
// expected back.
struct CheckCase {
  const char* name;
  void (*change)(SearchCall&);
  ovraStatus_t status;
  std::string error;
};

// Order matters: many cases break two checks at once, such as a null handle together with a null
// workspace, so the expected message shows which check runs first.
const CheckCase kChecks[] = {
    {"Handle", [](SearchCall& c) { c.null_handle = c.null_workspace = true; }, OVRA_STATUS_BAD_PARAM,
     P + "handle != NULL. "},
    {"WorkspaceFirst", [](SearchCall& c) { c.null_workspace = true; c.query.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "workspace != NULL. "},
    {"QueryDesc", [](SearchCall& c) { c.query.null = c.residual.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "query_desc != NULL. "},
    {"ResidualDesc", [](SearchCall& c) { c.residual.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_query_desc != NULL. "},
    {"CodeBookDesc", [](SearchCall& c) { c.code_book.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "code_book_desc != NULL. "},
    {"SizesDesc", [](SearchCall& c) { c.sizes.null = true; }, OVRA_STATUS_BAD_PARAM, P + "lib_index_size_desc != NULL. "},
    {"LibDesc", [](SearchCall& c) { c.lib.null = true; }, OVRA_STATUS_BAD_PARAM, P + "lib_desc != NULL. "},
    {"LibIndexDesc", [](SearchCall& c) { c.lib_index.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_index_desc != NULL. "},
    {"ValueDesc", [](SearchCall& c) { c.value.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_value_desc != NULL. "},
    {"IndexDesc", [](SearchCall& c) { c.index.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_index_desc != NULL. "},
    {"Mode3", [](SearchCall& c) { c.mode = 3; c.null_data = {"query"}; }, OVRA_STATUS_BAD_PARAM,
     P + "(search_mode == 0 || search_mode == 1 || search_mode == 2). "},
    {"ModeNegative", [](SearchCall& c) { c.mode = -1; }, OVRA_STATUS_BAD_PARAM,
     P + "(search_mode == 0 || search_mode == 1 || search_mode == 2). "},
    {"Mode0CoarseDesc", [](SearchCall& c) { c.mode = 0; c.coarse.null = c.probe.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center_desc != NULL. "},
    {"ProbeDesc", [](SearchCall& c) { c.probe.null = true; }, OVRA_STATUS_BAD_PARAM, P + "probe_index_desc != NULL. "},
    {"Query", [](SearchCall& c) { c.null_data = {"query", "residual_query"}; }, OVRA_STATUS_BAD_PARAM,
     P + "query != NULL. "},
    {"Residual", [](SearchCall& c) { c.null_data = {"residual_query"}; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_query != NULL. "},
    {"CodeBook", [](SearchCall& c) { c.null_data = {"code_book"}; }, OVRA_STATUS_BAD_PARAM, P + "code_book != NULL. "},
    {"Sizes", [](SearchCall& c) { c.null_data = {"lib_index_size"}; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_index_size != NULL. "},
    {"Lib", [](SearchCall& c) { c.null_data = {"lib"}; }, OVRA_STATUS_BAD_PARAM, P + "lib != NULL. "},
    {"LibIndex", [](SearchCall& c) { c.null_data = {"lib_index"}; }, OVRA_STATUS_BAD_PARAM, P + "lib_index != NULL. "},
    {"Value", [](SearchCall& c) { c.null_data = {"topk_output_value"}; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_value != NULL. "},
    {"Index", [](SearchCall& c) { c.null_data = {"topk_output_index"}; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_index != NULL. "},
    {"Coarse", [](SearchCall& c) { c.null_data = {"coarse_center", "probe_index"}; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center != NULL. "},
    {"Probe", [](SearchCall& c) { c.null_data = {"probe_index"}; }, OVRA_STATUS_BAD_PARAM, P + "probe_index != NULL. "},
    {"QueryDim", [](SearchCall& c) { c.query.dims = {4, 256, 1}; c.index.dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dim == 2. "},
    {"ResidualDim", [](SearchCall& c) { c.residual.dims = {2, 256, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_query_dim == 2. "},
    {"CoarseDim", [](SearchCall& c) { c.coarse.dims = {4}; }, OVRA_STATUS_BAD_PARAM, P + "coarse_center_dim == 2. "},
    {"CodeBookDim", [](SearchCall& c) { c.code_book.dims = {256, 256}; }, OVRA_STATUS_BAD_PARAM, P + "code_book_dim == 3. "},
    {"SizesDim", [](SearchCall& c) { c.sizes.dims = {4, 1}; }, OVRA_STATUS_BAD_PARAM, P + "lib_index_size_dim == 1. "},
    {"LibDim", [](SearchCall& c) { c.lib.dims = {4, 1}; }, OVRA_STATUS_BAD_PARAM, P + "lib_dim == 1. "},
    {"LibIndexDim", [](SearchCall& c) { c.lib_index.dims = {4, 1}; }, OVRA_STATUS_BAD_PARAM, P + "lib_index_dim == 1. "},
    {"ProbeDim", [](SearchCall& c) { c.probe.dims = {4}; }, OVRA_STATUS_BAD_PARAM, P + "probe_index_dim == 2. "},
    {"ValueDim", [](SearchCall& c) { c.value.dims = {40}; }, OVRA_STATUS_BAD_PARAM, P + "topk_output_value_dim == 2. "},
    {"IndexDim", [](SearchCall& c) { c.index.dims = {40}; }, OVRA_STATUS_BAD_PARAM, P + "topk_output_index_dim == 2. "},
    {"Arch592", [](SearchCall& c) { c.model = "QDX590"; c.code_book.dims = {256, 16, 16}; }, OVRA_STATUS_BAD_PARAM,
     P + "arch == OVRA_QDX370. "},
    {"Batch", [](SearchCall& c) { c.index.dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dims[0] == topk_output_index_dims[0]. "},
    {"ProbeRows", [](SearchCall& c) { c.probe.dims = {5, 2}; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dims[0] == probe_index_dims[0]. "},
    {"ValueRows", [](SearchCall& c) { c.value.dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_index_dims[0] == topk_output_value_dims[0]. "},
    {"ResidualWidth", [](SearchCall& c) { c.residual.dims = {2, 128}; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dims[1] == residual_query_dims[1]. "},
    {"CoarseWidth", [](SearchCall& c) { c.coarse.dims = {4, 128}; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dims[1] == coarse_center_dims[1]. "},
    {"ResidualRows", [](SearchCall& c) { c.residual.dims = {9, 256}; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_query_dims[0] == probe_index_dims[1]. "},
    {"FlatResidualRows", [](SearchCall& c) {
       // Mode 0 with one list but only 31 residual rows; with the default limits max(job_number,
       // union_number * core_num) is 32.
       c.mode = 0;
       c.sizes.dims = c.lib.dims = c.lib_index.dims = {1};
       c.coarse.dims = {1, 256};
       c.residual.dims = {31, 256};
     },
     OVRA_STATUS_BAD_PARAM, P + "residual_query_dims[0] >= std::max(job_number, union_number * core_num). "},
    {"ValueWidth", [](SearchCall& c) { c.value.dims = {4, 11}; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_value_dims[1] == topk_output_index_dims[1]. "},
    {"CoarseRows", [](SearchCall& c) { c.coarse.dims = {3, 256}; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center_dims[0] == lib_index_size_dims[0]. "},
    {"Mode1BuiltCoarse", [](SearchCall& c) {
       // Mode 1 without a coarse descriptor still fails the coarse-rows check once lib_index_size
       // has 2 entries while lib and lib_index keep 4.
       c.mode = 1;
       c.coarse.null = c.probe.null = true;
       c.null_data = {"coarse_center", "probe_index"};
       c.sizes.dims = {2};
       c.residual.dims = {1, 256};
     },
     OVRA_STATUS_BAD_PARAM, P + "coarse_center_dims[0] == lib_index_size_dims[0]. "},
    {"LibRows", [](SearchCall& c) { c.lib.dims = {3}; }, OVRA_STATUS_BAD_PARAM, P + "coarse_center_dims[0] == lib_dims[0]. "},
    {"LibIndexRows", [](SearchCall& c) { c.lib_index.dims = {3}; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_dims[0] == lib_index_dims[0]. "},
    {"QueryType", [](SearchCall& c) { c.query.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "query_dtype == OVRA_DTYPE_FLOAT. "},
    {"ResidualType", [](SearchCall& c) { c.residual.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_query_dtype == OVRA_DTYPE_FLOAT. "},
    {"CoarseType", [](SearchCall& c) { c.coarse.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center_dtype == OVRA_DTYPE_FLOAT. "},
    {"CodeBookType", [](SearchCall& c) { c.code_book.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "code_book_dtype == OVRA_DTYPE_FLOAT. "},
    {"SizesType", [](SearchCall& c) { c.sizes.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_index_size_dtype == OVRA_DTYPE_INT32. "},
    {"LibType", [](SearchCall& c) { c.lib.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_dtype == OVRA_DTYPE_INT32. "},
    {"LibIndexType", [](SearchCall& c) { c.lib_index.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "lib_index_dtype == OVRA_DTYPE_INT32. "},
    {"ProbeType", [](SearchCall& c) { c.probe.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "probe_index_dtype == OVRA_DTYPE_INT32. "},
    {"ValueType", [](SearchCall& c) { c.value.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_value_dtype == OVRA_DTYPE_FLOAT. "},
    {"IndexType", [](SearchCall& c) { c.index.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "topk_output_index_dtype == OVRA_DTYPE_INT32. "},
    {"MBeforeD", [](SearchCall& c) {
       // Both m = 16 and D = 1000 are invalid; the expected message shows that m is checked before
       // D.
       c.code_book.dims = {256, 16, 16};
       c.query.dims = c.residual.dims = c.coarse.dims = {4, 1000};
       c.residual.dims = {2, 1000};
     },
     OVRA_STATUS_BAD_PARAM, P + "(m == 32 || m == 64). "},
    {"D1280", [](SearchCall& c) {
       // m * dsub = 32 * 40 = 1280 is consistent, so only the allowed-D check refuses it.
       c.code_book.dims = {256, 32, 40};
       c.query.dims = c.coarse.dims = {4, 1280};
       c.residual.dims = {2, 1280};
     },
     OVRA_STATUS_BAD_PARAM, P + "(D == 256 || D == 512 || D == 768 || D == 1024). "},
    {"Ksub", [](SearchCall& c) { c.code_book.dims = {128, 32, 8}; }, OVRA_STATUS_BAD_PARAM, P + "ksub == 256. "},
    {"Product", [](SearchCall& c) { c.code_book.dims = {256, 32, 9}; }, OVRA_STATUS_BAD_PARAM, P + "m * dsub == D. "},
    {"HugeDsub", [](SearchCall& c) { c.code_book.dims = {256, 64, 67108868}; }, OVRA_STATUS_BAD_PARAM,
     P + "m * dsub == D. "},
    {"NprobeAboveNlist", [](SearchCall& c) {
       // Eight lists and nine probes; residual rows are raised to 9 so the earlier residual-probe
       // check passes and the nlist check is reached.
       c.sizes.dims = c.lib.dims = c.lib_index.dims = {8};
       c.coarse.dims = {8, 256};
       c.probe.dims = {4, 9};
       c.residual.dims = {9, 256};
     },
     OVRA_STATUS_BAD_PARAM, P + "nlist >= nprobe. "},
    {"NoProbes", [](SearchCall& c) { c.probe.dims = {4, 0}; c.residual.dims = {0, 256}; }, OVRA_STATUS_BAD_PARAM,
     P + "nprobe > 0. "},
    {"Limits", [](SearchCall& c) {
       // batch 500 and topk_k 2000 pass their own bounds, but 500 * 2000 = 1,000,000 is not below
       // 1,000,000.
       c.query.dims = {500, 256};
       c.probe.dims = {500, 2};
       c.value.dims = c.index.dims = {500, 2000};
     },
     OVRA_STATUS_BAD_PARAM, P + "batch < 8000 && topk_k < 2500 && batch * topk_k < 1000000. "},
    {"Mode2SingleList", [](SearchCall& c) {
       // Mode 2 refuses one list with one probe; the 32 residual rows satisfy the minimum-rows
       // check first.
       c.sizes.dims = c.lib.dims = c.lib_index.dims = {1};
       c.coarse.dims = {1, 256};
       c.probe.dims = {4, 1};
       c.residual.dims = {32, 256};
     },
     OVRA_STATUS_BAD_PARAM, P + "(nlist > 1 || nprobe > 1). "},
    {"Mode0TwoLists", [](SearchCall& c) { c.mode = 0; c.probe.null = true; c.residual.dims = {1, 256}; },
     OVRA_STATUS_BAD_PARAM, P + "(nlist == 1 && nprobe == 1). "},
    {"Mode0TwoListsNoResults", [](SearchCall& c) {
       // Even with zero results the mode-0 list check still refuses, so it runs before the
       // zero-element skip.
       c.mode = 0;
       c.probe.null = true;
       c.residual.dims = {1, 256};
       c.value.dims = c.index.dims = {4, 0};
     },
     OVRA_STATUS_BAD_PARAM, P + "(nlist == 1 && nprobe == 1). "},
    {"NoCores", [](SearchCall& c) { c.cores = 0; }, OVRA_STATUS_BAD_PARAM, P + "core_num > 0. "},
    {"JobLimit64", [](SearchCall& c) { c.job_limit = 64; }, OVRA_STATUS_MISMATCH,
     "[ovraPqSearch]: unsupported task, now only support U8/U4/U2/U1"},
    {"TwoStageShortWorkspace", [](SearchCall& c) {
       // ntotal above 100000 with job limit 16 selects the two-stage plan, whose workspace need
       // exceeds the forced 100 bytes.
       c.ntotal = 100001;
       c.job_limit = 16;
       c.workspace_size = 100;
     },
     OVRA_STATUS_BAD_PARAM, P + "workspace_size >= required_workspace_size. "},
};

// Each case must log exactly one error line and launch no kernel.
TEST_F(PqSearch, ChecksInOrder) {
  for (const CheckCase& k : kChecks) {
    SCOPED_TRACE(k.name);
    SearchCall c;
    k.change(c);
    const SearchOutcome out = runSearch(c);
    EXPECT_EQ(out.status, k.status);
    EXPECT_EQ(out.log, errorLine(k.error));
    EXPECT_TRUE(out.launches.empty());
  }
}

// Zero-width outputs succeed with a warning and no launch; the job limit of 64, which JobLimit64
// shows is refused, proves the skip happens before planning.
TEST_F(PqSearch, NoResultsSkipsEverything) {
  SearchCall c;
  c.value.dims = c.index.dims = {4, 0};
  c.job_limit = 64;  // a plan would be refused
  const SearchOutcome out = runSearch(c);
  EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
  EXPECT_EQ(out.log, ovra_test::warningLine("[ovraPqSearch]: skip zero element tensor"));
  EXPECT_TRUE(out.launches.empty());
}

// In these rows job limits 4, 8, 16 and 32 map to Union1, 2, 4 and 8 with dim.x equal to the
// limit; two stages appear only with ntotal above 100000 and job limit 16 or 64.
TEST_F(PqSearch, LaunchPlan) {
  struct Row {
    const char* name;
    int job_limit, cluster_limit, ntotal, batch;
    std::vector<std::string> kernels;
    vuskFunctionType_t type;
    vuskDim3_t dim;
    vuskDim3_t reduce_dim;
  };
  // In the two-stage rows the reduce grid's y is the batch capped at 32: 3 stays 3, 100 becomes
  // 32, 4 stays 4.
  const Row rows[] = {
      {"Union1", 4, 8, 1000, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION1, {4, 1, 1}, {}},
      {"Union2", 8, 8, 1000, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION2, {8, 1, 1}, {}},
      {"Union4", 16, 8, 1000, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}, {}},
      {"Union8", 32, 8, 1000, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}, {}},
      {"At100000OneStage", 16, 8, 100000, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}, {}},
      {"AllCoresInOneJob", 32, 8, 100001, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}, {}},
      {"NegativeTotal", 32, 8, -5, 4, {"QDXUxPqSearch"}, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}, {}},
      {"TwoStageFewQueries", 16, 8, 100001, 3, {"QDXXU1PqSearch", "QDXBlockTopkReduce"}, VUSK_FUNC_TYPE_UNION1,
       {4, 8, 1}, {1, 3, 1}},
      {"TwoStageManyQueries", 16, 8, 100001, 100, {"QDXXU1PqSearch", "QDXBlockTopkReduce"}, VUSK_FUNC_TYPE_UNION1,
       {4, 8, 1}, {1, 32, 1}},
      {"TwoStageJobLimit64", 64, 32, 200000, 4, {"QDXXU1PqSearch", "QDXBlockTopkReduce"}, VUSK_FUNC_TYPE_UNION1,
       {4, 32, 1}, {1, 4, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    SearchCall c;
    c.job_limit = r.job_limit;
    c.cluster_limit = r.cluster_limit;
    c.ntotal = r.ntotal;
    c.query.dims[0] = c.probe.dims[0] = c.value.dims[0] = c.index.dims[0] = r.batch;
    const SearchOutcome out = runSearch(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    ASSERT_EQ(out.launches.size(), r.kernels.size());
    for (size_t i = 0; i < r.kernels.size(); ++i) EXPECT_EQ(shortName(out.launches[i].kernel), r.kernels[i]);
    const emu::LaunchRecord& l = out.launches[0];
    EXPECT_EQ(l.type, r.type);
    EXPECT_EQ(l.dim.x, r.dim.x);
    EXPECT_EQ(l.dim.y, r.dim.y);
    // The last argument is search_mode and the fourth from the end is ksub.
    EXPECT_EQ(l.args.back().u, 2u);                // search_mode
    EXPECT_EQ(l.args[l.args.size() - 4].u, 256u);  // ksub
    if (r.kernels.size() == 2) {
      const emu::LaunchRecord& s2 = out.launches[1];
      EXPECT_EQ(s2.type, VUSK_FUNC_TYPE_BLOCK);
      EXPECT_EQ(s2.dim.y, r.reduce_dim.y);
      // With cluster limit 8 this is 4 * 8 = 32 partial results per query.
      EXPECT_EQ(s2.args[4].u, 4u * r.cluster_limit);  // partial_num = union_number * core_num
      // The merge reads the buffer that stage one received as its ninth argument.
      EXPECT_EQ(s2.args[0].ptr, l.args[8].ptr);  // the same workspace
    }
  }
}

// A refused first stage ends the call: the merge never runs on a workspace stage 1 did not write.
TEST_F(PqSearch, RefusedStageOne) {
  // The fault is armed here because runSearch arms one only when c.inject is set; the call reports
  // execution failure and records the refused first launch alone.
  SearchCall c;
  c.ntotal = 100001;
  c.job_limit = 16;
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  const SearchOutcome out = runSearch(c);
  EXPECT_EQ(out.status, OVRA_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(out.launches.size(), 1u);
  EXPECT_EQ(shortName(out.launches[0].kernel), "QDXXU1PqSearch");
}

// A cluster limit of 4 gives the 16 partial results (4 * 4) that appear in the sizes below.
TEST_F(PqSearch, WorkspaceQuery) {
  ASSERT_TRUE(emu::setDevices({"QDX370"}));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  Tensor probe(OVRA_DTYPE_INT32, {2, 8}), value(OVRA_DTYPE_FLOAT, {2, 10}), index(OVRA_DTYPE_INT32, {2, 10});
  size_t size = 0;
  EXPECT_EQ(ovraGetPqSearchWorkspaceSize(handle, probe.desc(), value.desc(), index.desc(), &size, 2),
            OVRA_STATUS_SUCCESS);
  // 8704 = 4 * (2 * 2 * 16 * 32 + 16 * 8): batch 2, 16 partials, k 10 counted as 32, and 8 probes.
  EXPECT_EQ(size, 8704u);
  // Other modes: one probe; no range test of the mode.
  EXPECT_EQ(ovraGetPqSearchWorkspaceSize(handle, nullptr, value.desc(), index.desc(), &size, 5), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 4u * (2 * 2 * 16 * 32 + 16));
  index.set(OVRA_DTYPE_INT32, {2, 33});
  EXPECT_EQ(ovraGetPqSearchWorkspaceSize(handle, probe.desc(), value.desc(), index.desc(), &size, 2),
            OVRA_STATUS_SUCCESS);
  // k of 33 is counted as 64 here, while the probe term stays 16 * 8.
  EXPECT_EQ(size, 4u * (2 * 2 * 16 * 64 + 16 * 8));
  // Sizes beyond 32 bits are computed exactly.
  ASSERT_TRUE(emu::setClusterLimit(0, 64));
  index.set(OVRA_DTYPE_INT32, {7999, 120});
  EXPECT_EQ(ovraGetPqSearchWorkspaceSize(handle, probe.desc(), value.desc(), index.desc(), &size, 2),
            OVRA_STATUS_SUCCESS);
  // With cluster limit 64 there are 256 partials, and k of 120 is counted as 128.
  EXPECT_EQ(size, 4ull * (2ull * 7999 * 256 * 128 + 256 * 8));
  index.set(OVRA_DTYPE_INT32, {2, 10});
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  struct Case {
    const char* name;
    ovraTensorDescriptor_t probe, value, index;
    size_t* out;
    int mode;
    std::string error;
  };
  Tensor one_dim(OVRA_DTYPE_INT32, {20}), half(OVRA_DTYPE_HALF, {2, 10}), no_probe(OVRA_DTYPE_INT32, {2, 0});
  const Case cases[] = {
      {"Value", probe.desc(), nullptr, index.desc(), &size, 2, P + "topk_output_value_desc != NULL. "},
      {"Index", probe.desc(), value.desc(), nullptr, &size, 2, P + "topk_output_index_desc != NULL. "},
      {"Probe", nullptr, value.desc(), index.desc(), &size, 2, P + "probe_index_desc != NULL. "},
      {"Out", probe.desc(), value.desc(), index.desc(), nullptr, 2, P + "workspace_size != NULL. "},
      {"ValueType", probe.desc(), half.desc(), index.desc(), &size, 2, P + "topk_output_value_dtype == OVRA_DTYPE_FLOAT. "},
      {"OneDimIndex", probe.desc(), value.desc(), one_dim.desc(), &size, 2, P + "topk_k > 0. "},
      {"NoProbes", no_probe.desc(), value.desc(), index.desc(), &size, 2, P + "nprobe > 0. "},
  };
  // size is preset to 77 to prove that a refused query leaves the output untouched, and the log
  // delta must be exactly one error line.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const std::string before = logText();
    size = 77;
    EXPECT_EQ(ovraGetPqSearchWorkspaceSize(handle, k.probe, k.value, k.index, k.out, k.mode), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText().substr(before.size()), errorLine(k.error));
    EXPECT_EQ(size, 77u);
  }
  const std::string before = logText();
  // The device list is replaced and a fresh handle is created, so the query sees the other
  // architecture and refuses it.
  ASSERT_TRUE(emu::setDevices({"QDX590"}));
  ovraHandle_t h590 = nullptr;
  ASSERT_EQ(ovraCreate(&h590), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraGetPqSearchWorkspaceSize(h590, probe.desc(), value.desc(), index.desc(), &size, 2),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText().substr(before.size()), errorLine(P + "arch == OVRA_QDX370. "));
  ovraDestroy(h590);
  ovraDestroy(handle);
}

TEST_F(PqSearch, SpecialPolicy) {
  vuskDim3_t dim = {1, 2, 3};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  // Only this argument set changes the plan: dim.x becomes 16 and the type becomes Union4.
  specialPolicy(&dim, &type, 3, 3, 7, 2, 100);
  EXPECT_EQ(dim.x, 16u);
  EXPECT_EQ(type, VUSK_FUNC_TYPE_UNION4);
  // Each untouched set differs from the changing one in a single position, and each must leave dim
  // and type as passed.
  const int untouched[][5] = {{3, 3, 6, 2, 100}, {3, 4, 7, 2, 100}, {3, 3, 7, 1, 100}, {3, 3, 7, 2, 99},
                              {0, 0, 0, 2, 100}};
  for (const auto& a : untouched) {
    vuskDim3_t d = {1, 2, 3};
    vuskFunctionType_t t = VUSK_FUNC_TYPE_BLOCK;
    specialPolicy(&d, &t, a[0], a[1], a[2], a[3], a[4]);
    EXPECT_EQ(d.x, 1u);
    EXPECT_EQ(t, VUSK_FUNC_TYPE_BLOCK);
  }
  specialPolicy(&dim, &type, 0, 0, 5, 2, 100);  // 0 divides only 0
  EXPECT_EQ(dim.x, 16u);
}

// ---- on the emulated device ----------------------------------------------------------
void expectRows(const Rows& got, const Rows& want) {
  // Ids must match exactly; values equal to infinity must match exactly, and others within a
  // relative 1e-5.
  ASSERT_EQ(got.ids.size(), want.ids.size());
  EXPECT_EQ(got.ids, want.ids);
  for (size_t i = 0; i < want.values.size(); ++i) {
    if (std::isinf(want.values[i])) {
      EXPECT_EQ(got.values[i], want.values[i]) << i;
    } else {
      EXPECT_NEAR(got.values[i], want.values[i], 1e-5 * std::fabs(want.values[i])) << i;
    }
  }
}

TEST_F(PqSearch, MatchesReference) {
  struct Case {
    const char* name;
    SearchCall call;
  };
  std::vector<Case> cases;
  // The list of size 0 checks that an empty list can be probed.
  cases.push_back({"Mode2", realSearch(2, {40, 0, 25, 60, 7}, 6, 3, 20)});
  cases.push_back({"Mode2M64D768", realSearch(2, {30, 45, 12}, 3, 2, 16, 64, 768)});
  cases.push_back({"Mode0", realSearch(0, {90}, 5, 1, 12, 32, 512)});
  cases.push_back({"Mode1", realSearch(1, {70}, 4, 1, 9)});
  // Two probes over lists of 3, 2 and 4 codes give at most 7 candidates, fewer than k = 12, so the
  // remaining slots come from the reference's fill.
  cases.push_back({"Mode2FewerThanK", realSearch(2, {3, 2, 4}, 2, 2, 12)});
  SearchCall ties = realSearch(2, {20, 20}, 2, 2, 30);
  ties.lists[1] = ties.lists[0];  // the same codes twice: equal distances, the earlier probe first
  // The offset keeps the duplicated codes distinguishable by id, so the tie order is visible.
  for (int32_t& id : ties.lists[1].ids) id += 5000;
  cases.push_back({"Ties", ties});
  // Queries and code words far from the origin: float estimates of the
  // distances lose most of their digits, the ranking must not.
  SearchCall far = realSearch(1, {300}, 3, 1, 25);
  for (float& v : far.query_data) v += 3000;
  for (float& v : far.code_book_data) v += 3000;
  cases.push_back({"Mode1FarFromOrigin", far});
  for (Case& k : cases) {
    SCOPED_TRACE(k.name);
    // Job limit 8 keeps the first run on the one-stage plan.
    k.call.job_limit = 8;
    const SearchOutcome out = runSearch(k.call);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    ASSERT_EQ(out.sync, vuskSuccess);
    expectRows(out.rows, reference(k.call));
    // The two-stage plan gives the same rows.
    SearchCall two = k.call;
    two.ntotal = 100001;
    two.job_limit = 16;
    if (two.mode != 2) two.residual.dims[0] = 32;
    const SearchOutcome staged = runSearch(two);
    ASSERT_EQ(staged.status, OVRA_STATUS_SUCCESS) << staged.log;
    ASSERT_EQ(staged.launches.size(), 2u);
    ASSERT_EQ(staged.sync, vuskSuccess);
    // The two plans must agree bit for bit, not just within the tolerance used against the
    // reference.
    EXPECT_EQ(staged.rows.ids, out.rows.ids);
    EXPECT_EQ(staged.rows.values, out.rows.values);
  }
}

TEST_F(PqSearch, KernelRefusesProbeOutOfRange) {
  SearchCall c = realSearch(2, {10, 10, 10}, 2, 2, 5);
  // There are only three lists, so probe 3 is out of range; the host checks pass and the kernel's
  // refusal shows up at sync.
  c.probes[1] = 3;
  const SearchOutcome out = runSearch(c);
  EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
  EXPECT_EQ(out.sync, vuskErrorLaunchFailure);
  for (float v : out.rows.values) EXPECT_TRUE(std::isnan(v));  // nothing written
}

// ---- recording ------------------------------------------------------------------------
CHILD_TEST(PqSearchEnvChild, Record) {
  // Baseline for leak counting; each report prints status, open gen_case levels and live blocks
  // added since this baseline.
  const size_t blocks = emu::memoryStats().live_blocks;
  auto report = [&](const char* what, const SearchCall& c) {
    const SearchOutcome out = runSearch(c);
    std::fputs(out.log.c_str(), stdout);
    std::printf("%s %d %d %d\n", what, static_cast<int>(out.status),
                ovra_extra::gen_case::detail::threadOpenLevels(),
                static_cast<int>(emu::memoryStats().live_blocks - blocks));
  };
  SearchCall small = realSearch(2, {2, 0, 5}, 2, 2, 3);
  report("mode2", small);
  SearchCall flat = realSearch(1, {4}, 2, 1, 3);
  report("mode1", flat);
  SearchCall failing = small;
  // The first allocation fails; the parent expects status 2 and the gen_case malloc message.
  failing.inject = true;
  failing.fault_skip = 0;
  report("malloc", failing);
  SearchCall short_total = small;
  // The list sizes 2 + 0 + 5 sum to 7, above ntotal 6, so the sum check refuses the call with
  // status 3.
  short_total.ntotal = 6;
  report("ntotal", short_total);
}

TEST(PqSearchEnv, RecordedCases) {
  // OVRA_GEN_CASE=1 turns on case recording in the child only.
  const ovra_test::ChildResult r = ovra_test::runInChild("PqSearchEnvChild.Record", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string statuses;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '[') statuses += line + "\n";
  EXPECT_EQ(statuses, "mode2 0 0 0\nmode1 0 0 0\nmalloc 2 0 0\nntotal 3 0 0\n") << r.out;
  EXPECT_NE(r.out.find("[ovraPqSearch]: gencase device memory malloc failed !!"), std::string::npos);
  EXPECT_NE(r.out.find(P + "sum of lib_index_size <= ntotal. "), std::string::npos);
  const std::string folder = r.workdir + "/gen_case/pq_search";
  const std::vector<std::string> files = listFiles(folder);
  // Only the two successful calls write files; the refused ones leave none.
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(readText(folder + "/" + files[0]), golden(__FILE__, "pq_search_mode2.prototxt"));
  EXPECT_EQ(readText(folder + "/" + files[1]), golden(__FILE__, "pq_search_mode1.prototxt"));
}

}  // namespace

namespace {

using namespace pq_test;
using ovra_test::vlogLine;

CHILD_TEST(PqSearchEnvChild, DebugLines) {
  // A fixed clock makes the log lines match vlogLine's expected text.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  SearchCall one;
  one.job_limit = 8;
  std::fputs(runSearch(one).log.c_str(), stdout);
  SearchCall two;
  two.ntotal = 100001;
  two.job_limit = 16;
  // A batch of 3 with the two-stage plan sets the merge grid's y to 3.
  two.query.dims[0] = two.probe.dims[0] = two.value.dims[0] = two.index.dims[0] = 3;
  std::fputs(runSearch(two).log.c_str(), stdout);
}

TEST(PqSearchEnv, DebugLines) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("PqSearchEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "pq_search=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string facts = vlogLine("[ovraPqSearch]: batch = 4") + vlogLine("[ovraPqSearch]: nprobe = 2") +
                            vlogLine("[ovraPqSearch]: D = 256") + vlogLine("[ovraPqSearch]: nlist = 4") +
                            vlogLine("[ovraPqSearch]: ksub = 256") + vlogLine("[ovraPqSearch]: m = 32") +
                            vlogLine("[ovraPqSearch]: dsub = 8") + vlogLine("[ovraPqSearch]: topk_k = 10") +
                            vlogLine("[ovraPqSearch]: ntotal = 1000") + vlogLine("[ovraPqSearch]: search_mode = 2") +
                            vlogLine("[ovraPqSearch]: job_number = 8") + vlogLine("[ovraPqSearch]: union_number = 8") +
                            vlogLine("[ovraPqSearch]: core_num_per_cluster = 4");
  // The derived facts must come first and in this order; job limit 8 from the first call shows as
  // job_number 8.
  EXPECT_EQ(r.out.substr(0, facts.size()), facts);
  EXPECT_NE(r.out.find(vlogLine("[ovraPqSearch]: Launch Kernel QDXUnionxPqSearch<<<Union2, 8, 1, 1>>>")),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find(vlogLine("[ovraPqSearch]: Launch Kernel QDXXU1PqSearch<<<Union1, 4, 8, 1>>>") +
                       vlogLine("[ovraPqSearch]: Launch Kernel QDXBlockTopkReduce<<<block, 1, 3, 1>>>")),
            std::string::npos) << r.out;
}

}  // namespace
