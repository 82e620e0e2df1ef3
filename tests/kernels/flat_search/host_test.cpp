// Host behaviour of flat search: descriptor functions, the order and text of
// every check on each path, the path and kernel choice as the launch log
// shows it, query chunking, workspace sizes, and refused launches.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/launch.h"
#include "flat_search_test_util.h"
#include "kernels/flat_search/flat_search_kernels.h"

namespace {

using namespace flat_search_test;
using ovra_test::errorLine;

// Body of the Error line the entry logs after the path it dispatched to has failed.
// OrderTextAndStatus appends it to the expected lines of every failing case whose call is not
// marked direct. RefusedLaunchIsAnExecutionFailure looks for it in the same situation.
const char* const kEntryLine = "ovraFlatSearch_v2 check failed: check_status == OVRA_STATUS_SUCCESS. ";
// A workspace size past int64_t, refused by a path (the query refuses it too).
const char* const kPathSizeLine = "ovraFlatSearch_v2 check failed: bytes.fits() && bytes.value() >= 0. ";

// Fixture for every host test here. It inherits the handle, descriptor, device and queue setup of
// FlatSearchTest and adds one call runner.
class FlatSearchHost : public FlatSearchTest {
 protected:
  // Sends a Call through the helper's runCall. The Outcome fields this file reads are status, the
  // captured Error log, the launch records, the workspace size and the queue.
  Outcome run(const Call& c) { return runCall(c); }
};

// Joins errorLine of each body in order, so the result can be compared with the whole captured log
// at once. An empty vector gives an empty string, and that is what a success with no Error output
// must match.
std::string lines(const std::vector<std::string>& bodies) {
  std::string text;
  for (const std::string& b : bodies) text += errorLine(b);
  return text;
}

// One row of a check table. The call starts from base, change breaks one thing, and the run must
// return status and log exactly the listed bodies in that order.
struct CheckCase {
  const char* name;
  // Builds the starting Call for the path under test: direct, viaEntry, twoStage or innerProduct.
  // The base is assumed valid, so only what change alters can fail.
  Call (*base)();
  void (*change)(Call&);
  ovraStatus_t status;
  // Under OrderTextAndStatus a failing call that is not direct gets kEntryLine appended to these,
  // so the rows list only the lines before the entry's.
  std::vector<std::string> errors;  // Error line bodies, in order
};

// A Call with direct set. For such a call OrderTextAndStatus expects no entry line after a
// failure, and RefusedLaunchIsAnExecutionFailure does not look for one.
Call direct() {
  Call c;
  c.direct = true;
  return c;
}
// The default Call, left unmarked by this helper. A failing run built from it gets kEntryLine
// appended, after the lines the row lists itself.
Call viaEntry() { return Call(); }

// 2^20 queries of nk results with d-wide vectors, whose workspace passes 64
// bits with the device facts a case sets: its query refuses the size too.
void sizePastInt64(Call& c, int d, int nk) {
  // 2^20 queries of width d, with 2^20 rows of nk results in both outputs, so the shape checks
  // pass. Only the cores or clusters a case sets push the size past 2^63.
  c.query_dims = {1 << 20, d};
  c.distance_dims = c.index_dims = {1 << 20, nk};
  // A zero-byte workspace is given, yet the rows expect the overflow line rather than a
  // short-workspace line. So each path must find the overflow before it compares sizes.
  c.workspace_size = 0;
  c.query_status = OVRA_STATUS_BAD_PARAM;
}

// Each case breaks one thing; every check before it holds, so the table is the check order.
const CheckCase kSingleKernelChecks[] = {
    {"Handle", direct, [](Call& c) { c.null_handle = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: handle != NULL. "}},
    {"LibDesc", direct, [](Call& c) { c.null_lib_desc = c.null_query_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_desc != NULL. "}},
    {"QueryDesc", direct, [](Call& c) { c.null_query_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_desc != NULL. "}},
    {"DistanceDesc", direct, [](Call& c) { c.null_distance_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_desc != NULL. "}},
    {"IndexDesc", direct, [](Call& c) { c.null_index_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_desc != NULL. "}},
    {"LibDim", direct, [](Call& c) { c.lib_dims = {100, 16, 1}; c.query_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_dim == 2. "}},
    {"QueryDim", direct, [](Call& c) { c.query_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dim == 2. "}},
    {"DistanceDim", direct, [](Call& c) { c.distance_dims = {4, 10, 1}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dim == 2. "}},
    {"IndexDim", direct, [](Call& c) { c.index_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dim == 2. "}},
    {"LibType", direct, [](Call& c) { c.lib_dt = OVRA_DTYPE_HALF; c.query_dt = OVRA_DTYPE_HALF; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: lib_dt == OVRA_DTYPE_FLOAT. "}},
    {"QueryType", direct, [](Call& c) { c.query_dt = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dt == OVRA_DTYPE_FLOAT. "}},
    {"DistanceType", direct, [](Call& c) { c.distance_dt = OVRA_DTYPE_HALF; c.index_dt = OVRA_DTYPE_FLOAT; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_distance_dt == OVRA_DTYPE_FLOAT. "}},
    {"IndexType", direct, [](Call& c) { c.index_dt = OVRA_DTYPE_FLOAT; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dt == OVRA_DTYPE_INT32. "}},
    {"LongVectors", direct, [](Call& c) { c.lib_dims = {100, 30001}; c.query_dims = {4, 30001}; c.index_dims = {4, 1201}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: d <= 30000. "}},
    {"ManyResults", direct, [](Call& c) { c.index_dims = {4, 1201}; c.distance_dims = {5, 1201}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: nk <= 1200. "}},
    {"QueryWidth", direct, [](Call& c) { c.query_dims = {4, 17}; c.distance_dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dims[1] == d. "}},
    {"DistanceRows", direct, [](Call& c) { c.distance_dims = {5, 11}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dims[0] == nq. "}},
    {"DistanceColumns", direct, [](Call& c) { c.distance_dims = {4, 11}; c.index_dims = {5, 10}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_distance_dims[1] == nk. "}},
    {"IndexRows", direct, [](Call& c) { c.query_dims = {5, 16}; c.distance_dims = {5, 10}; c.index_dims = {6, 10}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_index_dims[0] == nq. "}},
    // A device of another generation is refused after every shape check, before
    // the workspace, the pointers and the policy.
    {"Arch", direct, [](Call& c) { c.model = "QDX590"; c.null_lib = true; c.null_workspace = true; c.cluster_limit = 3; },
     OVRA_STATUS_MISMATCH, {"ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series"}},
    {"WorkspaceNull", direct, [](Call& c) { c.null_workspace = true; c.null_lib = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: workspace != NULL. "}},
    // The device's cores join the caller's sizes: 8 x 2^20 x 1200 x 8 x 2^28
    // bytes pass 64 bits and are refused, not wrapped into a size that passes.
    {"WorkspacePastInt64", direct, [](Call& c) { c.cores = 1 << 28; sizePastInt64(c, 16, 1200); },
     OVRA_STATUS_BAD_PARAM, {kPathSizeLine}},
    {"WorkspaceShortFullMatrix", direct, [](Call& c) { c.workspace_delta = -1; c.null_lib = true; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= workspace_size1. "}},
    {"WorkspaceNullAndEmpty", direct, [](Call& c) { c.null_workspace = true; c.workspace_size = 0; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= workspace_size1. "}},
    {"WorkspaceShortPerCore", direct,
     [](Call& c) { c.query_dims = {1025, 16}; c.distance_dims = c.index_dims = {1025, 10}; c.workspace_delta = -1; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= workspace_size2. "}},
    {"WorkspaceNeededEvenWithoutResults", direct,
     [](Call& c) { c.distance_dims = c.index_dims = {4, 0}; c.workspace_size = 100 * 4 * 4 - 1; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= workspace_size1. "}},
    {"Lib", direct, [](Call& c) { c.null_lib = c.null_query = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib != NULL. "}},
    {"Query", direct, [](Call& c) { c.null_query = c.null_index = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query != NULL. "}},
    {"Index", direct, [](Call& c) { c.null_index = c.null_distance = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index != NULL. "}},
    {"Distance", direct, [](Call& c) { c.null_distance = true; c.cluster_limit = 3; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance != NULL. "}},
    {"ClusterLimit3", direct, [](Call& c) { c.cluster_limit = 3; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: failed to choose kernel to launch.",
      "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    {"ClusterLimit0", direct, [](Call& c) { c.cluster_limit = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: failed to choose kernel to launch.",
      "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    {"NoCores", direct, [](Call& c) { c.cores = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: failed to choose kernel to launch.",
      "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    // Empty tensors: success without a launch, once the workspace is right.
    {"NoQueries", direct, [](Call& c) { c.query_dims = {0, 16}; c.distance_dims = c.index_dims = {0, 10}; c.null_workspace = true; c.workspace_size = 0; c.null_lib = true; },
     OVRA_STATUS_SUCCESS, {}},
    {"NoResults", direct, [](Call& c) { c.distance_dims = c.index_dims = {4, 0}; c.null_query = true; },
     OVRA_STATUS_SUCCESS, {}},
    {"Valid", direct, [](Call&) {}, OVRA_STATUS_SUCCESS, {}},
};

// Check order of the two-stage path. It differs from the single kernel in four ways. The result
// limit is NK_THRESHOLD: 2001 is refused and LargestK with 2000 succeeds. A wrong device is
// BAD_PARAM here, not MISMATCH. Empty queries succeed before any pointer is looked at. The
// null-pointer lines are bracketed, and every one of them, the workspace first, comes before the
// kernel choice. The workspace size is checked only after the kernel choice: NoCores with a zero
// size reports the choice, not the size.
const CheckCase kTwoStageChecks[] = {
    {"LibDim", twoStage, [](Call& c) { c.lib_dims = {2049, 16, 1}; c.query_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_dim == 2. "}},
    {"QueryDim", twoStage, [](Call& c) { c.query_dims = {4}; c.distance_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dim == 2. "}},
    {"DistanceDim", twoStage, [](Call& c) { c.distance_dims = {4}; c.index_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dim == 2. "}},
    {"IndexDim", twoStage, [](Call& c) { c.index_dims = {4, 10, 1}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dim == 2. "}},
    {"LibType", twoStage, [](Call& c) { c.lib_dt = OVRA_DTYPE_HALF; c.index_dt = OVRA_DTYPE_FLOAT; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: lib_dt == OVRA_DTYPE_FLOAT. "}},
    {"QueryType", twoStage, [](Call& c) { c.query_dt = OVRA_DTYPE_INT8; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dt == OVRA_DTYPE_FLOAT. "}},
    {"DistanceType", twoStage, [](Call& c) { c.distance_dt = OVRA_DTYPE_INT32; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dt == OVRA_DTYPE_FLOAT. "}},
    {"IndexType", twoStage, [](Call& c) { c.index_dt = OVRA_DTYPE_INT64; c.index_dims = {4, 2001}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_index_dt == OVRA_DTYPE_INT32. "}},
    {"ManyResults", twoStage, [](Call& c) { c.index_dims = {4, 2001}; c.distance_dims = {4, 2001}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: nk <= NK_THRESHOLD. "}},
    {"QueryWidth", twoStage, [](Call& c) { c.query_dims = {4, 17}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dims[1] == d. "}},
    {"DistanceRows", twoStage, [](Call& c) { c.distance_dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dims[0] == nq. "}},
    {"DistanceColumns", twoStage, [](Call& c) { c.distance_dims = {4, 11}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dims[1] == nk. "}},
    {"IndexRows", twoStage, [](Call& c) { c.index_dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dims[0] == nq. "}},
    // A wrong device is a bad parameter at the entry.
    {"Arch", twoStage, [](Call& c) { c.model = "QDX590"; c.null_lib = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series"}},
    {"NoQueries", twoStage, [](Call& c) { c.query_dims = {0, 16}; c.distance_dims = c.index_dims = {0, 10}; c.null_lib = c.null_workspace = true; },
     OVRA_STATUS_SUCCESS, {}},
    {"WorkspaceNull", twoStage, [](Call& c) { c.null_workspace = c.null_lib = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: workspace != NULL. "}},
    {"Lib", twoStage, [](Call& c) { c.null_lib = c.null_query = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: lib != NULL. "}},
    {"Query", twoStage, [](Call& c) { c.null_query = c.null_index = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: query != NULL. "}},
    {"Index", twoStage, [](Call& c) { c.null_index = c.null_distance = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: topk_index != NULL. "}},
    {"Distance", twoStage, [](Call& c) { c.null_distance = true; c.cores = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: topk_distance != NULL. "}},
    {"NoCores", twoStage, [](Call& c) { c.cores = 0; c.workspace_size = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: failed to choose kernel to launch.",
      "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    // 8 x 2^20 x 2000 x 6 x 2^28 bytes.
    {"WorkspacePastInt64", twoStage, [](Call& c) { c.cores = 1 << 28; sizePastInt64(c, 16, 2000); },
     OVRA_STATUS_BAD_PARAM, {kPathSizeLine}},
    {"WorkspaceShort", twoStage, [](Call& c) { c.workspace_delta = -1; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: workspace_size >= required_workspace_size. "}},
    {"WorkspaceNullAndEmpty", twoStage, [](Call& c) { c.null_workspace = true; c.workspace_size = 0; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= required_workspace_size. "}},
    {"LargestK", twoStage, [](Call& c) { c.index_dims = c.distance_dims = {4, 2000}; }, OVRA_STATUS_SUCCESS, {}},
    // The fallback's failure: its own lines, the path's line, then the entry's.
    {"FallbackRefuses", viaEntry, [](Call& c) { c.lib_dims = {2048, 16}; c.lib_dt = OVRA_DTYPE_HALF; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: lib_dt == OVRA_DTYPE_FLOAT. ", kEntryLine}},
    {"FallbackWrongDevice", viaEntry, [](Call& c) { c.model = "QDX590"; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series", kEntryLine}},
};

// Check order of the inner-product path. Ranks and row counts come first, then the device: QDX370
// and QDX500 pass, and On590 succeeds. Next come the width (256, 512, 768 or 1024) and then nk <=
// 1500 with nlib >= max(2, nk). Data types follow; IndexType with a null lib shows they precede
// the pointers. Then come the empty-tensor successes and the lib, query and index pointers. A null
// distance pointer is allowed. After those come the workspace pointer, the core count of 4, a
// cluster count above 0, the size overflow, the size, and last the LRAM room.
const CheckCase kInnerProductChecks[] = {
    {"LibDim", innerProduct, [](Call& c) { c.lib_dims = {1000, 256, 1}; c.query_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_dim == 2. "}},
    {"QueryDim", innerProduct, [](Call& c) { c.query_dims = {4}; c.distance_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dim == 2. "}},
    {"DistanceDim", innerProduct, [](Call& c) { c.distance_dims = {4}; c.index_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dim == 2. "}},
    {"IndexDim", innerProduct, [](Call& c) { c.index_dims = {4}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dim == 2. "}},
    {"QueryWidth", innerProduct, [](Call& c) { c.query_dims = {4, 512}; c.model = "QDX270"; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: query_dims[1] == d. "}},
    {"DistanceRows", innerProduct, [](Call& c) { c.distance_dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dims[0] == nq. "}},
    {"DistanceColumns", innerProduct, [](Call& c) { c.distance_dims = {4, 11}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_distance_dims[1] == nk. "}},
    {"IndexRows", innerProduct, [](Call& c) { c.index_dims = {5, 10}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: topk_index_dims[0] == nq. "}},
    {"Arch", innerProduct, [](Call& c) { c.model = "QDX270"; c.lib_dims = c.query_dims = {4, 128}; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"}},
    {"Width", innerProduct, [](Call& c) { c.lib_dims = {1000, 128}; c.query_dims = {4, 128}; c.lib_dt = OVRA_DTYPE_INT32; },
     OVRA_STATUS_BAD_PARAM, {"[ovraFlatSearch_v2]: In IP mode, only support d = 256,512,768,1024, "}},
    {"ManyResults", innerProduct, [](Call& c) { c.lib_dims = {2000, 256}; c.distance_dims = c.index_dims = {4, 1501}; },
     OVRA_STATUS_BAD_PARAM, {"[ovraFlatSearch_v2]: In IP mode, the parameters have to meet nk <= 1500, nlib >= 2, nlib >= nk "}},
    {"OneRow", innerProduct, [](Call& c) { c.lib_dims = {1, 256}; c.distance_dims = c.index_dims = {4, 1}; },
     OVRA_STATUS_BAD_PARAM, {"[ovraFlatSearch_v2]: In IP mode, the parameters have to meet nk <= 1500, nlib >= 2, nlib >= nk "}},
    {"FewerRowsThanK", innerProduct, [](Call& c) { c.lib_dims = {9, 256}; c.query_dims = {0, 256}; c.distance_dims = c.index_dims = {0, 10}; },
     OVRA_STATUS_BAD_PARAM, {"[ovraFlatSearch_v2]: In IP mode, the parameters have to meet nk <= 1500, nlib >= 2, nlib >= nk "}},
    {"LibType", innerProduct, [](Call& c) { c.lib_dt = c.query_dt = OVRA_DTYPE_INT32; c.distance_dt = OVRA_DTYPE_HALF; },
     OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_dt == OVRA_DTYPE_FLOAT || lib_dt == OVRA_DTYPE_INT8 || lib_dt == "
      "OVRA_DTYPE_HALF. "}},
    {"MixedTypes", innerProduct, [](Call& c) { c.lib_dt = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: lib_dt == query_dt. "}},
    {"DistanceType", innerProduct, [](Call& c) { c.distance_dt = OVRA_DTYPE_HALF; c.index_dt = OVRA_DTYPE_FLOAT; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_distance_dt == OVRA_DTYPE_FLOAT. "}},
    {"IndexType", innerProduct, [](Call& c) { c.index_dt = OVRA_DTYPE_FLOAT; c.null_lib = true; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: topk_index_dt == OVRA_DTYPE_INT32. "}},
    {"NoQueries", innerProduct, [](Call& c) { c.query_dims = {0, 256}; c.distance_dims = c.index_dims = {0, 10}; c.null_lib = c.null_workspace = true; },
     OVRA_STATUS_SUCCESS, {}},
    {"NoResults", innerProduct, [](Call& c) { c.distance_dims = c.index_dims = {4, 0}; c.null_lib = c.null_workspace = true; },
     OVRA_STATUS_SUCCESS, {}},
    {"Lib", innerProduct, [](Call& c) { c.null_lib = c.null_query = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: lib != NULL. "}},
    {"Query", innerProduct, [](Call& c) { c.null_query = c.null_index = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: query != NULL. "}},
    {"Index", innerProduct, [](Call& c) { c.null_index = c.null_workspace = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: topk_index != NULL. "}},
    {"WorkspaceNull", innerProduct, [](Call& c) { c.null_workspace = true; c.cores = 8; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2] check failed: workspace != NULL. "}},
    {"EightCores", innerProduct, [](Call& c) { c.cores = 8; c.lram = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: core dim should be 4.", "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    {"ClusterLimit0", innerProduct, [](Call& c) { c.cluster_limit = 0; c.workspace_size = 0; c.null_workspace = true; },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: union number should be greater than 0.",
      "ovraFlatSearch_v2 check failed: k_retval == OVRA_STATUS_SUCCESS. "}},
    // 2^20 x 2^30 clusters x (4 + 8 x 1600) bytes.
    {"WorkspacePastInt64", innerProduct,
     [](Call& c) {
       // The inner-product workspace grows with the cluster count. At 1500 results the per-query
       // slot count is 1600, so each query and cluster needs 4 + 8 x 1600 = 12804 bytes. 2^20
       // queries x 2^30 clusters x 12804 passes 2^63, since 12804 > 2^13.
       c.cluster_limit = 1 << 30;
       // 1500 rows keep nlib >= nk true at nk 1500, so the nk, nlib and nlib >= nk check lets the
       // call reach the size.
       c.lib_dims = {1500, 256};
       // Width 256 is one of the four widths this path accepts, so the width check passes too.
       sizePastInt64(c, 256, 1500);
     },
     OVRA_STATUS_BAD_PARAM, {kPathSizeLine}},
    {"WorkspaceShort", innerProduct, [](Call& c) { c.workspace_delta = -1; c.lram = 0; }, OVRA_STATUS_BAD_PARAM,
     {"ovraFlatSearch_v2 check failed: workspace_size >= required_workspace_size. "}},
    {"WorkspaceNullAndEmpty", innerProduct, [](Call& c) { c.null_workspace = true; c.workspace_size = 0; },
     OVRA_STATUS_BAD_PARAM, {"ovraFlatSearch_v2 check failed: workspace_size >= required_workspace_size. "}},
    {"NoLram", innerProduct, [](Call& c) { c.lram = 0; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraFlatSearch_v2]: LRAM of 0 bytes leaves no room for one query chunk."}},
    // From 97952 bytes up every accepted problem has a chunk of at least one query.
    {"LramJustTooSmall", innerProduct,
     [](Call& c) { c.lram = 97951; c.lib_dims = {1500, 1024}; c.query_dims = {4, 1024}; c.distance_dims = c.index_dims = {4, 1500}; },
     OVRA_STATUS_BAD_PARAM, {"[ovraFlatSearch_v2]: LRAM of 97951 bytes leaves no room for one query chunk."}},
    {"LramJustEnough", innerProduct,
     [](Call& c) { c.lram = 97952; c.lib_dims = {1500, 1024}; c.query_dims = {4, 1024}; c.distance_dims = c.index_dims = {4, 1500}; },
     OVRA_STATUS_SUCCESS, {}},
    {"WithoutDistances", innerProduct, [](Call& c) { c.null_distance = true; }, OVRA_STATUS_SUCCESS, {}},
    {"On590", innerProduct, [](Call& c) { c.model = "QDX590"; }, OVRA_STATUS_SUCCESS, {}},
};

// Names one check table for the parameterised suite. count is taken with sizeof at the definition,
// so each table can grow without a separate length.
struct CheckTable {
  const char* name;
  const CheckCase* cases;
  size_t count;
};

// Each parameter is a whole table, and the test walks its rows in order inside a single test.
class FlatSearchChecks : public FlatSearchHost, public ::testing::WithParamInterface<CheckTable> {};

// Every case: the status, exactly the expected Error lines (the entry's own line
// after a failing path), and no launch unless the call succeeds with work to do.
TEST_P(FlatSearchChecks, OrderTextAndStatus) {
  // The rows run in one test and share one fixture. So each row must set up everything it depends
  // on through its base and change.
  const CheckTable& table = GetParam();
  for (size_t i = 0; i < table.count; ++i) {
    const CheckCase& k = table.cases[i];
    // Puts the row name on any failure, since all rows of a table report under one test.
    SCOPED_TRACE(k.name);
    // The row's change runs on a fresh copy from base, so no change leaks into the next row.
    Call call = k.base();
    k.change(call);
    const Outcome out = run(call);
    EXPECT_EQ(out.status, k.status);
    // Copied so that the entry's line can be appended without touching the table.
    std::vector<std::string> errors = k.errors;
    // A failing call that did not go straight to the path also gets the entry's own line, after
    // the path's lines. Successes never get it, since they log nothing.
    if (!call.direct && k.status != OVRA_STATUS_SUCCESS) errors.push_back(kEntryLine);
    // Exact comparison of the whole log. An extra line, a missing line or the wrong order fails
    // the row, and the table order is what this checks.
    EXPECT_EQ(out.log, lines(errors));
    // A refused call must fail before any kernel launch is recorded.
    if (k.status != OVRA_STATUS_SUCCESS) {
      EXPECT_TRUE(out.launches.empty());
    }
    // Every launch a successful row does record must report no runtime error. The kernel name is
    // printed to show which launch failed.
    for (const emu::LaunchRecord& r : out.launches) EXPECT_EQ(r.error, vuskSuccess) << r.kernel;
  }
}

const CheckTable kCheckTables[] = {
    {"SingleKernel", kSingleKernelChecks, sizeof(kSingleKernelChecks) / sizeof(kSingleKernelChecks[0])},
    {"TwoStage", kTwoStageChecks, sizeof(kTwoStageChecks) / sizeof(kTwoStageChecks[0])},
    {"InnerProduct", kInnerProductChecks, sizeof(kInnerProductChecks) / sizeof(kInnerProductChecks[0])},
};
// Test names come out as Paths/FlatSearchChecks.OrderTextAndStatus/SingleKernel and so on, taken
// from each table's name.
INSTANTIATE_TEST_SUITE_P(Paths, FlatSearchChecks, ::testing::ValuesIn(kCheckTables),
                         [](const ::testing::TestParamInfo<CheckTable>& info) { return info.param.name; });

// Lets gtest print a CheckTable by its name instead of dumping its bytes. It sits in the same
// namespace as CheckTable so lookup finds it.
void PrintTo(const CheckTable& t, std::ostream* os) { *os << t.name; }

// ---- entry and descriptor ----------------------------------------------------------------
TEST_F(FlatSearchHost, EntryRefusesNullArgumentsInOrder) {
  // Each case nulls the argument under test and one that is checked later. The single expected
  // line then proves which of the two the entry checks first.
  struct Case {
    void (*change)(Call&);
    const char* line;
  };
  // The order is handle, lib_desc, query_desc, topk_distance_desc, topk_index_desc,
  // flat_search_desc. All six lines carry the entry's bracketed prefix.
  const Case cases[] = {
      {[](Call& c) { c.null_handle = c.null_lib_desc = true; }, "[ovraFlatSearch_v2] check failed: handle != NULL. "},
      {[](Call& c) { c.null_lib_desc = c.null_flat_desc = true; }, "[ovraFlatSearch_v2] check failed: lib_desc != NULL. "},
      {[](Call& c) { c.null_query_desc = c.null_flat_desc = true; },
       "[ovraFlatSearch_v2] check failed: query_desc != NULL. "},
      {[](Call& c) { c.null_distance_desc = c.null_index_desc = true; },
       "[ovraFlatSearch_v2] check failed: topk_distance_desc != NULL. "},
      {[](Call& c) { c.null_index_desc = c.null_flat_desc = true; },
       "[ovraFlatSearch_v2] check failed: topk_index_desc != NULL. "},
      {[](Call& c) { c.null_flat_desc = true; }, "[ovraFlatSearch_v2] check failed: flat_search_desc != NULL. "},
  };
  // Each case starts from a default Call, so the nulled arguments are the only thing wrong.
  for (const Case& k : cases) {
    Call call;
    k.change(call);
    const Outcome out = run(call);
    EXPECT_EQ(out.status, OVRA_STATUS_BAD_PARAM);
    // Exactly one line is expected, with no path lines and no second entry line, so the entry
    // refuses these before it dispatches.
    EXPECT_EQ(out.log, errorLine(k.line));
  }
}

// Descriptor create, set and destroy: their null refusals with the text each logs, the L2 default,
// and a set that takes any mode value.
TEST_F(FlatSearchHost, DescriptorFunctions) {
  ovraFlatSearchDescriptor_t d = nullptr;
  {
    // The capture is scoped so it holds only the three refusal lines. The later successful calls
    // must then log nothing that would need checking.
    quill_extra::ScopedLogCapture capture;
    EXPECT_EQ(ovraCreateFlatSearchDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraSetFlatSearchDescriptor(nullptr, OVRA_DISTANCE_IP), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraDestroyFlatSearchDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(capture.text(), lines({"ovraCreateFlatSearchDescriptor check failed: flat_search_desc != NULL. ",
                                     "ovraSetFlatSearchDescriptor check failed: flat_search_desc != NULL. ",
                                     "ovraDestroyFlatSearchDescriptor check failed: flat_search_desc != NULL. "}));
  }
  // ASSERT, because every later line reads or frees d.
  ASSERT_EQ(ovraCreateFlatSearchDescriptor(&d), OVRA_STATUS_SUCCESS);
  // A new descriptor starts in L2 mode.
  EXPECT_EQ(d->distance_mode, OVRA_DISTANCE_L2);
  // Set stores the mode without range checking: -1 is accepted and read back unchanged on the next
  // line. DistanceModeChoosesThePath then shows that -1 selects inner product.
  EXPECT_EQ(ovraSetFlatSearchDescriptor(d, static_cast<ovraDistanceMode_t>(-1)), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->distance_mode, -1);
  EXPECT_EQ(ovraDestroyFlatSearchDescriptor(d), OVRA_STATUS_SUCCESS);
}

// Distance mode 0 is L2, every other value inner product, in the entry and the query alike.
TEST_F(FlatSearchHost, DistanceModeChoosesThePath) {
  // 0 is the only L2 value. 1, 7 and -1 all take the inner-product path, so any nonzero mode
  // counts as inner product.
  for (int mode : {0, 1, 7, -1}) {
    SCOPED_TRACE(mode);
    // Its shapes pass both paths' checks, so only the mode decides which kernel runs.
    Call call = innerProduct();  // shapes both paths accept
    call.mode = mode;
    const Outcome out = run(call);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    ASSERT_FALSE(out.launches.empty());
    // Only the first launch is compared, since the inner-product path adds a merge launch after
    // its chunks.
    EXPECT_EQ(shortName(out.launches[0].kernel), mode == 0 ? "QDXUnionxFlatSearch" : "QDXFlatSearchIpUltraLt");
    // L2 on cluster limit 4: the single kernel's full matrix of 4 queries by 1000 rows.
    EXPECT_EQ(out.workspace_size, mode == 0 ? size_t(1000 * 4 * 4) : size_t(4 * 4 * (4 + 8 * 30)));
  }
}

// ---- path choice at its boundaries ---------------------------------------------------------
TEST_F(FlatSearchHost, L2PathChoiceAtItsBoundaries) {
  // One case per boundary of the L2 choice. The two-stage kernels need nlib >= 2049, d <= 8000 and
  // a cluster limit of 6. Otherwise the single kernel runs as a union of the cluster limit, with
  // dim.x = 4 x that limit, and cluster limit 6 falls back to UNION4.
  struct Case {
    int nlib, d, cluster_limit;
    std::vector<std::string> kernels;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  // The two-stage path launches its first stage, then the top-k stage.
  const std::vector<std::string> two = {"QDXXUnion1FlatSearch", "QDXXUnion1FlatSearchTopk"};
  const std::vector<std::string> one = {"QDXUnionxFlatSearch"};
  // Each pair of neighbouring rows moves one value across a boundary. nlib 2048 and 2049 test the
  // row floor, d 8000 and 8001 the width ceiling, and cluster limits 4, 8, 2 and 1 against 6 test
  // the cluster limit.
  const Case cases[] = {
      {2048, 64, 6, one, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
      {2049, 64, 6, two, VUSK_FUNC_TYPE_UNION1, {4, 6, 1}},
      {2049, 8000, 6, two, VUSK_FUNC_TYPE_UNION1, {4, 6, 1}},
      {2049, 8001, 6, one, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
      {100000, 64, 4, one, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}},
      {100000, 64, 8, one, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {100000, 64, 2, one, VUSK_FUNC_TYPE_UNION2, {8, 1, 1}},
      {100000, 64, 1, one, VUSK_FUNC_TYPE_UNION1, {4, 1, 1}},
      {100000, 64, 6, two, VUSK_FUNC_TYPE_UNION1, {4, 6, 1}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("nlib " + std::to_string(k.nlib) + " d " + std::to_string(k.d) + " clusters " +
                 std::to_string(k.cluster_limit));
    // A default Call, which the path choice treats as L2, with only the device's cluster limit and
    // the shapes changed.
    Call call;
    call.cluster_limit = k.cluster_limit;
    call.lib_dims = {k.nlib, k.d};
    // 3 queries and 7 results per query in every case, so only nlib, d and the cluster limit
    // differ.
    call.query_dims = {3, k.d};
    call.distance_dims = call.index_dims = {3, 7};
    const Outcome out = run(call);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    std::vector<std::string> names;
    for (const emu::LaunchRecord& r : out.launches) {
      names.push_back(shortName(r.kernel));
      // Every launch of a case, both stages included, must carry the case's function type and
      // launch dimensions.
      EXPECT_EQ(r.type, k.type);
      EXPECT_EQ(r.dim.x, k.dim.x);
      EXPECT_EQ(r.dim.y, k.dim.y);
      EXPECT_EQ(r.dim.z, k.dim.z);
      // All launches must go to the queue of the call's handle, which runCall reports as
      // out.queue.
      EXPECT_EQ(r.queue, out.queue);
    }
    EXPECT_EQ(names, k.kernels);
    // The workspace query makes the same choice.
    const bool staged = k.kernels.size() == 2;
    // The two-stage path sizes for 24 cores (4 x 6); the single kernel sizes for the cores it
    // launches.
    const uint64_t cores = staged ? 24 : uint64_t(k.dim.x);
    // The single kernel keeps a full nlib x nq float matrix up to 78000 rows and switches to 8
    // bytes x nq x k per core above that. With nlib 2048: 2048 x 3 x 4 = 24576 bytes. With nlib
    // 100000 on limit 4: 8 x 3 x 7 x 16 = 2688 bytes. Staged: 8 x 3 x 7 x 24 = 4032 bytes.
    const uint64_t expect = staged || k.nlib > 78000 ? 8ull * 3 * 7 * cores : uint64_t(k.nlib) * 3 * 4;
    EXPECT_EQ(out.workspace_size, expect);
  }
}

// Argument lists of both two-stage launches for 5000 rows of width 96, and the workspace the two
// stages share.
TEST_F(FlatSearchHost, TwoStageArguments) {
  Call call = twoStage();
  call.lib_dims = {5000, 96};
  call.query_dims = {3, 96};
  call.distance_dims = call.index_dims = {3, 7};
  const Outcome out = run(call);
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  ASSERT_EQ(out.launches.size(), 2u);
  auto texts = [](const emu::LaunchRecord& r) {
    std::vector<std::string> t;
    for (const emu::LaunchArg& a : r.args) t.push_back(a.text());
    return t;
  };
  const std::vector<std::string> first = texts(out.launches[0]), second = texts(out.launches[1]);
  // 11 arguments: lib, query and workspace, four data type values, then nlib, d, nq and nk, the
  // same order launchKernel takes in KernelsRefuseAShortWorkspace.
  ASSERT_EQ(first.size(), 11u);
  // The three pointers are skipped and the rest compared as printed text. That is four data type
  // values, then 5000 rows, width 96, 3 queries and 7 results.
  EXPECT_EQ(std::vector<std::string>(first.begin() + 3, first.end()),
            (std::vector<std::string>{"2", "2", "2", "6", "5000", "96", "3", "7"}));
  // The top-k stage takes 8 arguments: three pointers, two data type values, then d, nq and nk.
  ASSERT_EQ(second.size(), 8u);
  // The top-k stage receives d (not nlib) in its sixth place.
  EXPECT_EQ(std::vector<std::string>(second.begin() + 3, second.end()),
            (std::vector<std::string>{"2", "6", "96", "3", "7"}));
  // The workspace the first stage fills, its third argument, is the top-k stage's first argument,
  // so both stages use one buffer.
  EXPECT_EQ(out.launches[0].args[2].ptr, out.launches[1].args[0].ptr);  // one workspace
}

// ---- inner product: kernel slot and query chunks -------------------------------------------
TEST_F(FlatSearchHost, InnerProductKernelSlot) {
  // Kernel slot by data type and result count. ipKernelSlot must agree with the kernel the path
  // launches, and the launch key must be the stub stored at that slot.
  struct Case {
    ovraDataType_t dtype;
    int nk, slot;
    const char* name;
  };
  // For each data type, nk 5 and nk 6 land in neighbouring slots whose mangled names differ only
  // in the FlatSearchTopkMode template argument, 0 or 1.
  const Case cases[] = {
      {OVRA_DTYPE_FLOAT, 5, 2, "_Z22QDXFlatSearchIpUltraLtIffLi2EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
      {OVRA_DTYPE_FLOAT, 6, 3, "_Z22QDXFlatSearchIpUltraLtIffLi2EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
      {OVRA_DTYPE_INT8, 5, 4, "_Z22QDXFlatSearchIpUltraLtIafLi1EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
      {OVRA_DTYPE_INT8, 6, 5, "_Z22QDXFlatSearchIpUltraLtIafLi1EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
      {OVRA_DTYPE_HALF, 5, 10, "_Z22QDXFlatSearchIpUltraLtIDhfLi2EL20FlatSearchTopkMode_t0EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
      {OVRA_DTYPE_HALF, 6, 11, "_Z22QDXFlatSearchIpUltraLtIDhfLi2EL20FlatSearchTopkMode_t1EEvPvS1_S1_S1_iiiiififbbS1_S1_S1_"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.slot);
    // The slot function is checked on its own first, so a wrong slot shows apart from a wrong
    // launch.
    EXPECT_EQ(ovra_extra::flat_search::ipKernelSlot(k.dtype, k.nk), k.slot);
    Call call = innerProduct();
    // Inner product needs lib and query of one type, so both change together.
    call.lib_dt = call.query_dt = k.dtype;
    call.distance_dims = call.index_dims = {4, k.nk};
    const Outcome out = run(call);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    // One chunk plus the merge, since 4 queries fit in a single chunk.
    ASSERT_EQ(out.launches.size(), 2u);
    EXPECT_EQ(out.launches[0].kernel, k.name);
    // The stub in the slot table is the key the launch recorded, so the table and the name above
    // refer to the same kernel.
    EXPECT_EQ(reinterpret_cast<const void*>(ovra_extra::flat_search::kFlatSearchIpKernels[k.slot].stub),
              out.launches[0].key);
    // The merge kernel is the same for every data type and result mode.
    EXPECT_EQ(out.launches[1].kernel, "_Z13QDXReduceTopkIfL25FlatSearchTopkDirection_t0EEvPvS1_S1_S1_iiiifb");
  }
  // Only each type's own weight is filled.
  for (int slot : {0, 1, 6, 7, 8, 9}) EXPECT_EQ(ovra_extra::flat_search::kFlatSearchIpKernels[slot].stub, nullptr);
}

// How the inner-product path splits 140 half-precision queries into chunks and places each chunk's
// pointers in the query, index and workspace buffers.
TEST_F(FlatSearchHost, InnerProductChunksAndArguments) {
  Call call = innerProduct();
  call.lib_dt = call.query_dt = OVRA_DTYPE_HALF;
  call.lram = 100000;  // half, d 256: chunks of at most 66 queries
  call.query_dims = {140, 256};
  call.distance_dims = call.index_dims = {140, 320};
  call.lib_dims = {2000, 256};
  // With no distance output the kernels get a null first argument and has_topk_distance false.
  call.null_distance = true;
  const Outcome out = run(call);
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  // L1 = 50848 / 1536 * 2 = 66, L2 = (50848 - 5120) / (8 * 341 + 8 * 320) * 2 = 16: 9 chunks of 16 or fewer.
  ASSERT_EQ(out.launches.size(), 10u);
  // margin 21 makes 341 slots per query for 320 results. cl is the cluster count and rows the
  // chunk size the LRAM allows.
  const int nq = 140, nk = 320, margin = 21, kk = nk + margin, cl = 4, rows = 16;
  // Base addresses come from chunk 0. Each later chunk must be that base plus its row offset.
  const char* q0 = static_cast<const char*>(out.launches[0].args[2].ptr);
  const char* c0 = static_cast<const char*>(out.launches[0].args[14].ptr);
  const char* i0 = static_cast<const char*>(out.launches[0].args[1].ptr);
  // Nine chunks. Eight of 16 queries and a last one of 140 - 128 = 12.
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(i);
    const emu::LaunchRecord& r = out.launches[i];
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, 4u);
    EXPECT_EQ(r.args[0].ptr, nullptr);
    // Index output moves 16 rows x 320 results x 4 bytes = 20480 bytes per chunk.
    EXPECT_EQ(static_cast<const char*>(r.args[1].ptr), i0 + size_t(i) * rows * nk * 4);
    // Queries move 16 rows x width 256 x 2 bytes per half = 8192 bytes per chunk.
    EXPECT_EQ(static_cast<const char*>(r.args[2].ptr), q0 + size_t(i) * rows * 256 * 2);
    EXPECT_EQ(r.args[4].i, i < 8 ? rows : nq - 8 * rows);
    EXPECT_EQ(r.args[5].i, 2000);
    EXPECT_EQ(r.args[6].i, 256);
    EXPECT_EQ(r.args[7].i, nk);
    EXPECT_EQ(r.args[13].text(), "false");  // has_topk_distance
    // The first workspace region moves 16 x 341 x 4 clusters x 4 bytes = 87296 bytes per chunk.
    EXPECT_EQ(static_cast<const char*>(r.args[14].ptr), c0 + size_t(i) * rows * kk * cl * 4);
    // The second region has the same layout and starts one whole first region later, at 140 x 341
    // x 4 x 4 = 763840 bytes past c0.
    EXPECT_EQ(static_cast<const char*>(r.args[15].ptr), c0 + size_t(i) * rows * kk * cl * 4 + size_t(nq) * kk * cl * 4);
    // The third region follows both, at 2 x 763840 bytes, and each chunk gets the same address.
    EXPECT_EQ(static_cast<const char*>(r.args[16].ptr), c0 + size_t(2) * nq * kk * cl * 4);
  }
  // The merge runs once over all 140 queries and reads the candidate regions from c0.
  const emu::LaunchRecord& merge = out.launches[9];
  EXPECT_EQ(merge.args[0].ptr, nullptr);
  EXPECT_EQ(merge.args[2].ptr, static_cast<const void*>(c0));
  EXPECT_EQ(merge.args[4].i, nq);
  EXPECT_EQ(merge.args[5].i, nk);
  EXPECT_EQ(merge.args[6].i, margin);
  EXPECT_EQ(merge.args[9].text(), "false");  // int8_small_dim
  // 140 x 4 x (4 + 8 x 341) = 1529920 bytes. That is two regions of 4 bytes per slot per query and
  // cluster, plus 4 bytes per query and cluster for the third region.
  EXPECT_EQ(out.workspace_size, size_t(nq) * cl * (4 + 8 * kk));
}

// ipChunkRows is checked at its LRAM threshold and at zero, and a run shows how the queries are
// spread over the chunks.
TEST_F(FlatSearchHost, InnerProductChunkRows) {
  using ovra_extra::flat_search::ipChunkRows;
  // LRAM 524288: FLOAT d 1024 nk 1500 -> 36; INT8 d 256 nk 5 -> 256 (L1 618, L2 5937).
  EXPECT_EQ(ipChunkRows(524288, 1024, 1500, 4, 4, 4, 2), 36);
  // An int8 width of 256 with 5 results allows whole 256-query chunks.
  EXPECT_EQ(ipChunkRows(524288, 256, 5, 1, 4, 4, 1), 256);
  // 97952 bytes, the LramJustEnough value in the check table, still gives 2 rows for the largest
  // accepted float problem.
  EXPECT_EQ(ipChunkRows(97952, 1024, 1500, 4, 4, 4, 2), 2);
  // One byte less gives no row, which the path refuses with the LRAM line in LramJustTooSmall.
  EXPECT_LE(ipChunkRows(97951, 1024, 1500, 4, 4, 4, 2), 0);
  // No LRAM gives no rows, matching the NoLram row of the check table.
  EXPECT_LE(ipChunkRows(0, 256, 5, 4, 4, 4, 2), 0);
  // Even spread: 257 queries in chunks of 256 run as 129 and 128.
  Call call = innerProduct();
  call.lib_dt = call.query_dt = OVRA_DTYPE_INT8;
  // 257 queries do not fit one 256-query chunk, so the path must use two.
  call.query_dims = {257, 256};
  call.distance_dims = call.index_dims = {257, 5};
  const Outcome out = run(call);
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  // Two chunks plus the merge.
  ASSERT_EQ(out.launches.size(), 3u);
  // The queries split 129 and 128, not 256 and 1.
  EXPECT_EQ(out.launches[0].args[4].i, 129);
  EXPECT_EQ(out.launches[1].args[4].i, 128);
  // The merge gets int8_small_dim true for int8 at width 256. For half at the same width, in the
  // previous test, it is false.
  EXPECT_EQ(out.launches[2].args[9].text(), "true");  // int8_small_dim
}

// Int8 position and scale of lib and query reach the chunk kernel as given, and reach the merge
// combined.
TEST_F(FlatSearchHost, InnerProductQuantisationArguments) {
  Call call = innerProduct();
  call.lib_dt = call.query_dt = OVRA_DTYPE_INT8;
  // The run is set up by hand here, so the device must be selected first, as runCall would do.
  useDevice(call.model);
  Tensor lib(OVRA_DTYPE_INT8, {1000, 256}), query(OVRA_DTYPE_INT8, {4, 256});
  Tensor distance(OVRA_DTYPE_FLOAT, {4, 10}), index(OVRA_DTYPE_INT32, {4, 10});
  lib.setPositionScale(-3, 1.5f);
  query.setPositionScale(2, 0.5f);
  setMode(1);
  emu::setDryMode(true);
  // Cluster limit 2 sets the workspace size passed below: 4 queries x 2 clusters x (4 + 8 x 30).
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  // One device block serves as every input, output and workspace pointer. Only the recorded launch
  // arguments are checked.
  DeviceBuffer block(1 << 16);
  char* base = static_cast<char*>(block.get());
  // Clears the log so launchLog holds only this call's two launches.
  emu::clearLaunchLog();
  ASSERT_EQ(ovraFlatSearch_v2(handle_, desc_, lib.desc(), base, query.desc(), base, distance.desc(), base,
                                     index.desc(), base, base, 4 * 2 * (4 + 8 * 30)),
            OVRA_STATUS_SUCCESS);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 2u);
  // The chunk kernel takes the query's position and scale first, then the lib's.
  EXPECT_EQ(log[0].args[8].i, 2);     // query position
  EXPECT_EQ(log[0].args[9].f, 0.5);   // query scale
  EXPECT_EQ(log[0].args[10].i, -3);   // lib position
  EXPECT_EQ(log[0].args[11].f, 1.5);  // lib scale
  // has_topk_distance is false even though a distance pointer is given.
  EXPECT_EQ(log[0].args[12].text(), "false");
  // The merge gets one position, the sum 2 + (-3) = -1, and one scale, the product 0.5 x 1.5 =
  // 0.75.
  EXPECT_EQ(log[1].args[7].i, -1);     // positions added
  EXPECT_EQ(log[1].args[8].f, 0.75);   // scales multiplied
}

// ---- workspace queries ------------------------------------------------------------------
TEST_F(FlatSearchHost, WorkspaceQueriesRefuseNullArguments) {
  // Both workspace queries' null refusals, in argument order, with the text each logs. None of
  // them may write the size.
  Tensor t(OVRA_DTYPE_FLOAT, {4, 10});
  size_t size = 77;
  quill_extra::ScopedLogCapture capture;
  using Fn = std::function<ovraStatus_t()>;
  // Each call nulls the argument under test and the next one. The single line each logs shows
  // which of the two is checked first.
  const std::vector<Fn> calls = {
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(nullptr, nullptr, t.desc(), t.desc(), t.desc(), &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(handle_, nullptr, nullptr, t.desc(), t.desc(), &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, nullptr, nullptr, t.desc(), &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, t.desc(), nullptr, nullptr, &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, t.desc(), t.desc(), nullptr, nullptr); },
      [&] { return ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, t.desc(), t.desc(), t.desc(), nullptr); },
      [&] { return ovraGetFlatSearchWorkspaceSize(nullptr, nullptr, t.desc(), t.desc(), &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize(handle_, nullptr, nullptr, t.desc(), &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize(handle_, t.desc(), nullptr, nullptr, &size); },
      [&] { return ovraGetFlatSearchWorkspaceSize(handle_, t.desc(), t.desc(), nullptr, nullptr); },
      [&] { return ovraGetFlatSearchWorkspaceSize(handle_, t.desc(), t.desc(), t.desc(), nullptr); },
  };
  // Every call is refused with BAD_PARAM.
  for (const Fn& f : calls) EXPECT_EQ(f(), OVRA_STATUS_BAD_PARAM);
  // 77 is a sentinel. No refused query may write to the size, even when it is a valid pointer.
  EXPECT_EQ(size, 77u);
  // Only the v2 query's handle line is bracketed; the other v2 lines are not. All of the older
  // query's lines are bracketed.
  EXPECT_EQ(capture.text(), lines({
                                "[ovraGetFlatSearchWorkspaceSize_v2] check failed: handle != NULL. ",
                                "ovraGetFlatSearchWorkspaceSize_v2 check failed: flat_search_desc != NULL. ",
                                "ovraGetFlatSearchWorkspaceSize_v2 check failed: lib_desc != NULL. ",
                                "ovraGetFlatSearchWorkspaceSize_v2 check failed: topk_distance_desc != NULL. ",
                                "ovraGetFlatSearchWorkspaceSize_v2 check failed: topk_index_desc != NULL. ",
                                "ovraGetFlatSearchWorkspaceSize_v2 check failed: workspace_size != NULL. ",
                                "[ovraGetFlatSearchWorkspaceSize] check failed: handle != NULL. ",
                                "[ovraGetFlatSearchWorkspaceSize] check failed: lib_desc != NULL. ",
                                "[ovraGetFlatSearchWorkspaceSize] check failed: topk_distance_desc != NULL. ",
                                "[ovraGetFlatSearchWorkspaceSize] check failed: topk_index_desc != NULL. ",
                                "[ovraGetFlatSearchWorkspaceSize] check failed: workspace_size != NULL. ",
                            }));
}

// Workspace sizes both queries report for each path and regime, and the refusal of any size past
// int64_t.
TEST_F(FlatSearchHost, WorkspaceSizes) {
  const char* const direct_line = "[ovraGetFlatSearchWorkspaceSize] check failed: bytes.fits() && bytes.value() >= 0. ";
  const char* const v2_line = "ovraGetFlatSearchWorkspaceSize_v2 check failed: bytes.fits() && bytes.value() >= 0. ";
  struct Case {
    int mode, cluster_limit, nlib, d, nq, nk;
    bool direct;
    size_t size;
    // Set only for sizes past int64_t. The query must then return BAD_PARAM, log this line and
    // leave the size at 77.
    const char* refused = nullptr;  // the query's line for a size past int64_t
    const char* model = "QDX370";
  };
  const Case cases[] = {
      // Two-stage: (4 + 4) x nq x k x 6 x 4 cores.
      {0, 6, 2049, 8000, 10, 100, false, 8u * 10 * 100 * 24},
      {0, 6, 2048, 8000, 10, 100, false, 2048u * 10 * 4},
      {0, 6, 2049, 8001, 10, 100, false, 2049u * 10 * 4},
      {0, 4, 2049, 64, 10, 100, false, 2049u * 10 * 4},
      {0, 8, 2049, 64, 10, 100, false, 2049u * 10 * 4},
      // Single kernel: regimes at nq 1024 / 1025 and nlib 78000 / 78001; limit 6 counts 4 clusters.
      {0, 6, 78000, 16, 1024, 100, true, 78000u * 1024 * 4},
      {0, 6, 78001, 16, 1024, 100, true, 8u * 1024 * 100 * 16},
      {0, 6, 1000, 16, 1025, 100, true, 8u * 1025 * 100 * 16},
      {0, 8, 1000, 16, 2000, 100, true, 8u * 2000 * 100 * 32},
      {0, 3, 1000, 16, 2000, 100, true, 8u * 2000 * 100 * 12},  // the policy refuses 3, the query still answers
      // Inner product: nq x clusters x (4 + 8 x (k + margin)).
      {1, 6, 2000, 256, 10, 100, false, 10u * 6 * (4 + 8 * 120)},
      {5, 4, 2000, 256, 10, 314, false, 10u * 4 * (4 + 8 * 334)},
      {1, 4, 2000, 256, 10, 315, false, 10u * 4 * (4 + 8 * 336)},
      {1, 1, 2000, 256, 10, 1500, false, 10u * 1 * (4 + 8 * 1600)},
      // Sizes past int64_t: the query's line, the size left alone. On a QDX590
      // (8 x 4 cores) 8 x 2^30 x 2^28 x 32 = 2^66 bytes; the v2 query takes
      // the single-kernel query off cluster limit 6.
      {0, 8, 1000, 16, 1 << 30, 1 << 28, true, 0, direct_line, "QDX590"},
      {0, 8, 1000, 16, 1 << 30, 1 << 28, false, 0, direct_line, "QDX590"},
      // 256 x (2^31 - 1) x 2^24 = 2^63 - 2^32 is answered; one more result per query is not.
      {0, 8, 1000, 16, INT32_MAX, 1 << 24, true, size_t{256} * INT32_MAX * (1 << 24)},
      {0, 8, 1000, 16, INT32_MAX, (1 << 24) + 1, true, 0, direct_line},
      // Two-stage: 192 x 2^30 x 2^28 is 1.5 x 2^65.
      {0, 6, 2049, 16, 1 << 30, 1 << 28, false, 0, v2_line},
      {0, 6, 2049, 16, INT32_MAX, 1 << 24, false, size_t{192} * INT32_MAX * (1 << 24)},
      // Inner product, 4 clusters, K = 2^28 + 2^28 / 15: the last query count that fits, and one more.
      {1, 4, 2000, 256, 1 << 30, 1 << 30, false, 0, v2_line},
      {1, 4, 2000, 256, 1006632958, 1 << 28, false, size_t{1006632958} * 4 * (4 + 8 * size_t{286331153})},
      {1, 4, 2000, 256, 1006632959, 1 << 28, false, 0, v2_line},
  };
  // Each case selects its own device, cluster limit and mode, so no case depends on the one
  // before.
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " " + std::to_string(k.nlib) + " " + std::to_string(k.nq) + " " +
                 std::to_string(k.nk));
    useDevice(k.model);
    ASSERT_TRUE(emu::setClusterLimit(0, k.cluster_limit));
    // The descriptor's mode only affects the v2 query, which takes the descriptor. The older query
    // has no descriptor argument.
    setMode(k.mode);
    Tensor lib(OVRA_DTYPE_FLOAT, {k.nlib, k.d}), out(OVRA_DTYPE_FLOAT, {k.nq, k.nk}), idx(OVRA_DTYPE_INT32, {k.nq, k.nk});
    // Sentinel, compared on refusal to prove the query left the size alone.
    size_t size = 77;
    // The capture is made per case, so each case's log holds only its own query.
    quill_extra::ScopedLogCapture capture;
    const ovraStatus_t st =
        k.direct ? ovraGetFlatSearchWorkspaceSize(handle_, lib.desc(), out.desc(), idx.desc(), &size)
                 : ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, lib.desc(), out.desc(), idx.desc(), &size);
    EXPECT_EQ(st, k.refused ? OVRA_STATUS_BAD_PARAM : OVRA_STATUS_SUCCESS);
    EXPECT_EQ(size, k.refused ? 77u : k.size);
    // Answered sizes must log nothing. Refusals must log exactly the query's overflow line.
    EXPECT_EQ(capture.text(), k.refused ? errorLine(k.refused) : "");
  }
}

// A data type without a size ends the query with its status, never an exception.
TEST_F(FlatSearchHost, WorkspaceQueryOfATypeWithoutSize) {
  // Only the distance type is invalid. The lib and index are fine, so the size lookup for the
  // distance type is what fails.
  Tensor lib(OVRA_DTYPE_FLOAT, {100, 16}), out(OVRA_DTYPE_INVALID, {4, 10}), idx(OVRA_DTYPE_INT32, {4, 10});
  size_t size = 5;
  quill_extra::ScopedLogCapture capture;
  const ovraStatus_t st = ovraGetFlatSearchWorkspaceSize(handle_, lib.desc(), out.desc(), idx.desc(), &size);
  // Only a non-success status is required, since the status comes from the size lookup.
  EXPECT_NE(st, OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 5u);
  // The log must name the failing size call, so the refusal comes from the checked call, not from
  // a size computed anyway.
  EXPECT_NE(capture.text().find("in ovraGetSizeOfDataType(topk_distance_dtype, &tmp_size_dis_dtype)"),
            std::string::npos);
}

// ---- launches the runtime refuses -----------------------------------------------------------
TEST_F(FlatSearchHost, RefusedLaunchIsAnExecutionFailure) {
  // Each case has the runtime refuse one launch step and expects the call to report an execution
  // failure.
  struct Case {
    Call (*base)();
    emu::FaultSite site;
    int skip;
  };
  // skip is handed to injectFault with the site, so the cases reach a refused step beyond the
  // first on the two-stage and inner-product paths.
  const Case cases[] = {{direct, emu::FaultSite::PushConfiguration, 0},
                        {twoStage, emu::FaultSite::Launch, 1},
                        {innerProduct, emu::FaultSite::PushConfiguration, 1},
                        {innerProduct, emu::FaultSite::Launch, 0}};
  for (const Case& k : cases) {
    Call call = k.base();
    // The device must be selected before the fault is armed, as the inner-product base may use a
    // different model.
    useDevice(call.model);
    emu::injectFault(k.site, vuskErrorUnknown, k.skip);
    const Outcome out = run(call);
    EXPECT_EQ(out.status, OVRA_STATUS_EXECUTION_FAILED) << out.log;
    // Only a generic Error marker is required, since the runtime's own message text is not fixed
    // here.
    EXPECT_NE(out.log.find("[Error]: "), std::string::npos);
    // A call through the entry must also log the entry's line after the path's failure.
    if (!call.direct) {
      EXPECT_NE(out.log.find(kEntryLine), std::string::npos);
    }
    // Clears the fault so it cannot hit the next case.
    emu::clearFaults();
  }
}

// The kernels refuse a workspace smaller than what they are about to write.
TEST_F(FlatSearchHost, KernelsRefuseAShortWorkspace) {
  // Cluster limit 6 matches the 4 x 6 UNION1 launch below, the two-stage shape.
  ASSERT_TRUE(emu::setClusterLimit(0, 6));
  const unsigned nlib = 3000, d = 8, nq = 2, nk = 5;
  // The workspace is 8 x 2 x 5 x 24 - 4 = 1916 bytes, 4 short of the two-stage size (4 + 4) x nq x
  // k x 24 cores.
  DeviceBuffer lib(nlib * d * 4), query(nq * d * 4), ws(8 * nq * nk * 24 - 4);
  const ovra_extra::LaunchConfig cfg{{4, 6, 1}, VUSK_FUNC_TYPE_UNION1, queue()};
  // The launch itself is accepted. The kernel's refusal of the short workspace shows only at the
  // queue sync on the next line.
  ASSERT_EQ(ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "first stage", QDXXUnion1FlatSearch,
                                     lib.get(), query.get(), ws.get(), OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT,
                                     OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT32, nlib, d, nq, nk),
            OVRA_STATUS_SUCCESS);
  // The kernel's refusal surfaces as a launch failure when the queue is synchronised.
  EXPECT_EQ(vuskQueueSync(queue()), vuskErrorLaunchFailure);
}

// Every flat search kernel and the top-k merge kernel must be registered under its own name.
TEST_F(FlatSearchHost, KernelsAreRegisteredUnderTheirNames) {
  std::vector<std::string> names;
  for (const emu::RegisteredKernel& k : emu::registeredKernels())
    if (k.name.find("FlatSearch") != std::string::npos || k.name.find("QDXReduceTopk") != std::string::npos)
      names.push_back(k.name);
  // Ten registered names contain FlatSearch or QDXReduceTopk.
  EXPECT_EQ(names.size(), 10u);
  // No registration problem reported by the runtime may name a flat search or top-k merge kernel.
  for (const std::string& problem : emu::registrationProblems()) {
    EXPECT_EQ(problem.find("FlatSearch"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("QDXReduceTopk"), std::string::npos) << problem;
  }
}

}  // namespace
