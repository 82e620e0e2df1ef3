// Host behaviour of PQ add: every check in its order with its text and
// status, the zero-element exit, the arch gate, the launch policy, the kernel
// and its arguments as the launch log shows them, and refused launches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/pq_add/pq_add.h"
#include "pq_add_call.h"

namespace {

using namespace pq_test;
using ovra_test::errorLine;

using PqAddHost = PqLogTest;

// One row of the check table: change edits a default AddCall, which on its own is a valid mode-2
// call with two lists and one launch, so each row fails only the check it targets, or the first of
// the two things it breaks; status and error are the outcome that check must produce.
struct CheckCase {
  const char* name;
  void (*change)(AddCall&);
  ovraStatus_t status;
  std::string error;  // the one Error line's body
};

// Every check message except the arch check starts with this prefix, so rows append only the
// condition text and its arguments; the OtherArch row spells out its whole message instead.
const std::string P = "ovraPqAdd check failed: ";

// Each case breaks one thing (a few break two to show which is tested first).
const CheckCase kChecks[] = {
    {"Handle", [](AddCall& c) { c.null_handle = true; c.add.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "handle != NULL. "},
    {"AddDesc", [](AddCall& c) { c.add.null = c.add_ids.null = true; }, OVRA_STATUS_BAD_PARAM, P + "add_desc != NULL. "},
    {"AddIdsDesc", [](AddCall& c) { c.add_ids.null = c.code_book.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "add_ids_desc != NULL. "},
    {"CodeBookDesc", [](AddCall& c) { c.code_book.null = true; }, OVRA_STATUS_BAD_PARAM, P + "code_book_desc != NULL. "},
    {"SrcLibDesc", [](AddCall& c) { c.src_lib.null = true; }, OVRA_STATUS_BAD_PARAM, P + "src_lib_desc != NULL. "},
    {"SrcLibIdsDesc", [](AddCall& c) { c.src_lib_ids.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib_ids_desc != NULL. "},
    {"DstLibDesc", [](AddCall& c) { c.dst_lib.null = true; }, OVRA_STATUS_BAD_PARAM, P + "dst_lib_desc != NULL. "},
    {"DstLibIdsDesc", [](AddCall& c) { c.dst_lib_ids.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "dst_lib_ids_desc != NULL. "},
    {"SizesDesc", [](AddCall& c) { c.sizes.null = c.list_ids.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "every_list_size_desc != NULL. "},
    {"ListIdsDesc", [](AddCall& c) { c.list_ids.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "list_ids_for_add_desc != NULL. "},
    {"InsertDesc", [](AddCall& c) { c.insert.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "insert_num_per_list_desc != NULL. "},
    // Every dimension count before the first data type.
    {"AddDim", [](AddCall& c) { c.add.dims = {4, 256, 1}; c.add_ids.dtype = OVRA_DTYPE_FLOAT; },
     OVRA_STATUS_BAD_PARAM, P + "add_dim == 2. "},
    {"AddIdsDim", [](AddCall& c) { c.add_ids.dims = {4, 1}; c.add.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "add_ids_dim == 1. "},
    {"SizesDim", [](AddCall& c) { c.sizes.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM, P + "every_list_size_dim == 1. "},
    {"ListIdsDim", [](AddCall& c) { c.list_ids.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "list_ids_for_add_dim == 1. "},
    {"InsertDim", [](AddCall& c) { c.insert.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "insert_num_per_list_dim == 1. "},
    {"CodeBookDim", [](AddCall& c) { c.code_book.dims = {256, 256}; }, OVRA_STATUS_BAD_PARAM, P + "code_book_dim == 3. "},
    {"SrcLibDim", [](AddCall& c) { c.src_lib.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM, P + "src_lib_dim == 1. "},
    {"SrcLibIdsDim", [](AddCall& c) { c.src_lib_ids.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib_ids_dim == 1. "},
    {"DstLibDim", [](AddCall& c) { c.dst_lib.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM, P + "dst_lib_dim == 1. "},
    {"DstLibIdsDim", [](AddCall& c) { c.dst_lib_ids.dims = {2, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "dst_lib_ids_dim == 1. "},
    {"AddType", [](AddCall& c) { c.add.dtype = OVRA_DTYPE_HALF; c.add_ids.dtype = OVRA_DTYPE_FLOAT; },
     OVRA_STATUS_BAD_PARAM, P + "add_dtype == OVRA_DTYPE_FLOAT. "},
    {"AddIdsType", [](AddCall& c) { c.add_ids.dtype = OVRA_DTYPE_FLOAT; }, OVRA_STATUS_BAD_PARAM,
     P + "add_ids_dtype == OVRA_DTYPE_INT32. "},
    {"SizesType", [](AddCall& c) { c.sizes.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "every_list_size_dtype == OVRA_DTYPE_INT32. "},
    {"ListIdsType", [](AddCall& c) { c.list_ids.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "list_ids_for_add_dtype == OVRA_DTYPE_INT32. "},
    {"InsertType", [](AddCall& c) { c.insert.dtype = OVRA_DTYPE_INT16; }, OVRA_STATUS_BAD_PARAM,
     P + "insert_num_per_list_dtype == OVRA_DTYPE_INT32. "},
    {"CodeBookType", [](AddCall& c) { c.code_book.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "code_book_dtype == OVRA_DTYPE_FLOAT. "},
    {"SrcLibType", [](AddCall& c) { c.src_lib.dtype = OVRA_DTYPE_UINT8; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib_dtype == OVRA_DTYPE_INT32. "},
    {"SrcLibIdsType", [](AddCall& c) { c.src_lib_ids.dtype = OVRA_DTYPE_UINT8; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib_ids_dtype == OVRA_DTYPE_INT32. "},
    {"DstLibType", [](AddCall& c) { c.dst_lib.dtype = OVRA_DTYPE_UINT8; }, OVRA_STATUS_BAD_PARAM,
     P + "dst_lib_dtype == OVRA_DTYPE_INT32. "},
    {"DstLibIdsType", [](AddCall& c) { c.dst_lib_ids.dtype = OVRA_DTYPE_UINT8; }, OVRA_STATUS_BAD_PARAM,
     P + "dst_lib_ids_dtype == OVRA_DTYPE_INT32. "},
    // Shape agreement.
    {"BatchVsIds", [](AddCall& c) { c.add_ids.dims = {5}; }, OVRA_STATUS_BAD_PARAM,
     P + "batch == add_ids_dims[0]. \"add dims[0] should equals to add_ids dims[0], but got add dims[0] == \", "
         "batch, \" add_ids dims[0] == \", add_ids_dims[0]"},
    {"SrcLibVsSizes", [](AddCall& c) { c.src_lib.dims = {3}; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib_dims[0] == nlist. \"src_lib dims[0] should equals to every_list_size dims[0], but got src_lib "
         "dims[0] == \", src_lib_dims[0], \" every_list_size dims[0] == \", nlist"},
    {"DstLibVsSizes", [](AddCall& c) { c.dst_lib.dims = {3}; }, OVRA_STATUS_BAD_PARAM,
     P + "dst_lib_dims[0] == nlist. \"dst_lib dims[0] should equals to every_list_size dims[0], but got dst_lib "
         "dims[0] == \", dst_lib_dims[0], \" every_list_size dims[0] == \", nlist"},
    {"DimVsCodeBook", [](AddCall& c) { c.code_book.dims = {256, 32, 9}; }, OVRA_STATUS_BAD_PARAM,
     P + "d == m * dsub. \"add dims[1] should equals to code_book dims[1] * code_book dims[2], but got add dims[0] "
         "== \", d, \" code_book dims[1] == \", m, \" code_book dims[2] == \", dsub"},
    {"DimVsHugeCodeBook", [](AddCall& c) { c.code_book.dims = {256, 65536, 65536}; c.add.dims = {4, 0}; },
     OVRA_STATUS_BAD_PARAM,
     P + "d == m * dsub. \"add dims[1] should equals to code_book dims[1] * code_book dims[2], but got add dims[0] "
         "== \", d, \" code_book dims[1] == \", m, \" code_book dims[2] == \", dsub"},
    {"ListIdsVsInsert", [](AddCall& c) { c.insert.dims = {3}; }, OVRA_STATUS_BAD_PARAM,
     P + "list_ids_for_add_dims[0] == insert_num_per_list_dims[0]. \"list_ids_for_add dims[0] should equals to "
         "insert_num_per_list dims[0], but \" \"now list_ids_for_add dims[0] == \", list_ids_for_add_dims[0], \" "
         "insert_num_per_list dims[0] == \", insert_num_per_list_dims[0]"},
    {"Mode3", [](AddCall& c) { c.mode = 3; }, OVRA_STATUS_BAD_PARAM, P + "mode == 0 || mode == 1 || mode == 2. "},
    {"ModeNegative", [](AddCall& c) { c.mode = -1; }, OVRA_STATUS_BAD_PARAM, P + "mode == 0 || mode == 1 || mode == 2. "},
    {"Mode0TwoLists", [](AddCall& c) { c.mode = 0; }, OVRA_STATUS_BAD_PARAM,
     P + "nlist == 1. \"every_list_size dims[0] should equals to 1 if mode == 0 or 1, but now \" \"every_list_size "
         "dims[0] == \", nlist"},
    // Modes 0 and 2: centres and residuals.
    {"CoarseDesc", [](AddCall& c) { c.coarse.null = true; c.null_data = {"coarse_center"}; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center_desc != NULL. "},
    {"Coarse", [](AddCall& c) { c.null_data = {"coarse_center", "residual_add"}; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center != NULL. "},
    {"ResidualDesc", [](AddCall& c) { c.residual.null = true; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_add_desc != NULL. "},
    {"Residual", [](AddCall& c) { c.null_data = {"residual_add"}; }, OVRA_STATUS_BAD_PARAM, P + "residual_add != NULL. "},
    // Data types before dimension counts here.
    {"ResidualTypeFirst", [](AddCall& c) { c.residual = {OVRA_DTYPE_HALF, {4, 256, 1}}; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_add_dtype == OVRA_DTYPE_FLOAT. "},
    {"CoarseType", [](AddCall& c) { c.coarse.dtype = OVRA_DTYPE_HALF; }, OVRA_STATUS_BAD_PARAM,
     P + "coarse_center_dtype == OVRA_DTYPE_FLOAT. "},
    {"ResidualDim", [](AddCall& c) { c.residual.dims = {4, 256, 1}; }, OVRA_STATUS_BAD_PARAM,
     P + "residual_add_dim == 2. "},
    {"CoarseDim", [](AddCall& c) { c.coarse.dims = {2, 256, 1}; }, OVRA_STATUS_BAD_PARAM, P + "coarse_center_dim == 2. "},
    {"ResidualRows", [](AddCall& c) { c.residual.dims = {5, 256}; }, OVRA_STATUS_BAD_PARAM,
     P + "add_dims[0] == residual_add_dims[0]. "},
    {"ResidualWidth", [](AddCall& c) { c.residual.dims = {4, 255}; }, OVRA_STATUS_BAD_PARAM,
     P + "add_dims[1] == residual_add_dims[1]. "},
    {"CoarseRows", [](AddCall& c) { c.coarse.dims = {3, 256}; }, OVRA_STATUS_BAD_PARAM,
     P + "nlist == coarse_center_dims[0]. \"coarse_center dims[0] should equals to every_list_size dims[0], but now "
         "\" \"coarse_center dims[0] == \", coarse_center_dims[0], \" every_list_size dims[0] == \", nlist"},
    {"CoarseWidth", [](AddCall& c) { c.coarse.dims = {2, 128}; }, OVRA_STATUS_BAD_PARAM,
     P + "d == coarse_center_dims[1]. \"coarse_center dims[1] should equals to add dims[1], but now coarse_center "
         "dims[1] == \", coarse_center_dims[1], \" add dims[1] == \", d"},
    // Device and policy, then the ranges.
    {"OtherArch", [](AddCall& c) { c.model = "QDX290"; c.code_book.dims = {128, 32, 8}; }, OVRA_STATUS_MISMATCH,
     "ovraPqAdd arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"},
    {"ClusterLimit16", [](AddCall& c) { c.cluster_limit = 16; c.code_book.dims = {128, 32, 8}; }, OVRA_STATUS_BAD_PARAM,
     P + "OVRA_STATUS_SUCCESS == pqAddPolicyFunc(handle, &k_dim, &k_type). "},
    {"ClusterLimit0", [](AddCall& c) { c.cluster_limit = 0; }, OVRA_STATUS_BAD_PARAM,
     P + "OVRA_STATUS_SUCCESS == pqAddPolicyFunc(handle, &k_dim, &k_type). "},
    {"Ksub", [](AddCall& c) { c.code_book.dims = {128, 32, 8}; }, OVRA_STATUS_BAD_PARAM, P + "ksub == 256. "},
    {"M16", [](AddCall& c) { c.code_book.dims = {256, 16, 16}; }, OVRA_STATUS_BAD_PARAM, P + "m == 32 || m == 64. "},
    {"D384", [](AddCall& c) {
       // The width has to reach the d range check, so every earlier shape check must still agree:
       // add and residual rows are 384 wide, the coarse centres are 384 wide, and m times dsub is
       // 32 × 12 = 384. ksub stays 256 and m = 32 passes, so only the d check fails.
       c.add.dims = c.residual.dims = {4, 384};
       c.coarse.dims = {2, 384};
       c.code_book.dims = {256, 32, 12};
     },
     OVRA_STATUS_BAD_PARAM, P + "d == 256 || d == 512 || d == 1024 || d == 768. "},
    {"Batch53761", [](AddCall& c) { c.add.dims = c.residual.dims = {53761, 256}; c.add_ids.dims = {53761}; },
     OVRA_STATUS_BAD_PARAM, P + "batch <= 53760. "},
    {"NoLists", [](AddCall& c) {
       // The list count is the length of every_list_size, so src_lib, dst_lib and the coarse rows
       // are also set to 0. That keeps their agreement checks passing (each compares against
       // nlist) and leaves nlist > 0 as the first failure.
       c.sizes.dims = c.src_lib.dims = c.dst_lib.dims = {0};
       c.coarse.dims = {0, 256};
     },
     OVRA_STATUS_BAD_PARAM, P + "nlist > 0. "},
    {"SameLibArrays", [](AddCall& c) { c.same_lib_arrays = true; }, OVRA_STATUS_BAD_PARAM, P + "src_lib != dst_lib. "},
    {"BothLibArraysNull", [](AddCall& c) { c.null_data = {"src_lib", "dst_lib"}; }, OVRA_STATUS_BAD_PARAM,
     P + "src_lib != dst_lib. "},
    // Data pointers last.
    {"Add", [](AddCall& c) { c.null_data = {"add", "add_ids"}; }, OVRA_STATUS_BAD_PARAM, P + "add != NULL. "},
    {"AddIds", [](AddCall& c) { c.null_data = {"add_ids"}; }, OVRA_STATUS_BAD_PARAM, P + "add_ids != NULL. "},
    {"CodeBook", [](AddCall& c) { c.null_data = {"code_book"}; }, OVRA_STATUS_BAD_PARAM, P + "code_book != NULL. "},
    {"SrcLib", [](AddCall& c) { c.null_data = {"src_lib"}; }, OVRA_STATUS_BAD_PARAM, P + "src_lib != NULL. "},
    {"SrcLibIds", [](AddCall& c) { c.null_data = {"src_lib_ids"}; }, OVRA_STATUS_BAD_PARAM, P + "src_lib_ids != NULL. "},
    {"DstLib", [](AddCall& c) { c.null_data = {"dst_lib"}; }, OVRA_STATUS_BAD_PARAM, P + "dst_lib != NULL. "},
    {"DstLibIds", [](AddCall& c) { c.null_data = {"dst_lib_ids"}; }, OVRA_STATUS_BAD_PARAM, P + "dst_lib_ids != NULL. "},
    {"Sizes", [](AddCall& c) { c.null_data = {"every_list_size"}; }, OVRA_STATUS_BAD_PARAM,
     P + "every_list_size != NULL. "},
    {"ListIds", [](AddCall& c) { c.null_data = {"list_ids_for_add"}; }, OVRA_STATUS_BAD_PARAM,
     P + "list_ids_for_add != NULL. "},
    {"Insert", [](AddCall& c) { c.null_data = {"insert_num_per_list"}; }, OVRA_STATUS_BAD_PARAM,
     P + "insert_num_per_list != NULL. "},
};

// The rows run in table order on fresh calls, and the expected text names the check that fires
// first. The rows that break two things therefore pin the order in which the host validates.
TEST_F(PqAddHost, ChecksInOrder) {
  for (const CheckCase& k : kChecks) {
    SCOPED_TRACE(k.name);
    AddCall c;
    k.change(c);
    // runAdd bundles the returned status, the captured log text and the recorded launches of that
    // one call.
    const Outcome out = runAdd(c);
    EXPECT_EQ(out.status, k.status);
    // Comparing the whole log with a single errorLine requires exactly one Error line and nothing
    // else, such as a debug or second error line.
    EXPECT_EQ(out.log, errorLine(k.error));
    // A rejected call must never reach the device, whichever check refused it.
    EXPECT_TRUE(out.launches.empty());
  }
}

// Calls that pass: nothing logged (debug lines off), one launch or none.
TEST_F(PqAddHost, AcceptedEdges) {
  // launches is 1 when the add runs and 0 when the call returns success early without launching.
  struct Edge {
    const char* name;
    void (*change)(AddCall&);
    size_t launches;
  };
  const Edge edges[] = {
      {"Batch53760", [](AddCall& c) { c.add.dims = c.residual.dims = {53760, 256}; c.add_ids.dims = {53760}; }, 1},
      {"Mode1WithoutCentres", [](AddCall& c) {
         // Mode 1 requires exactly one list (the Mode0TwoLists row shows the message), so the size
         // and both library arrays shrink to length 1. The centre and residual descriptors and
         // their data may then be null without any check firing.
         c.mode = 1;
         c.sizes.dims = c.src_lib.dims = c.dst_lib.dims = {1};
         c.coarse.null = c.residual.null = true;
         c.null_data = {"coarse_center", "residual_add"};
       }, 1},
      {"Mode2TwoLists", [](AddCall&) {}, 1},
      {"IdArraysOfOtherLength", [](AddCall& c) { c.src_lib_ids.dims = {7}; c.dst_lib_ids.dims = {1}; }, 1},
      // Nothing to add: success before the device, the pointers and the policy are looked at.
      {"ZeroBatch", [](AddCall& c) {
         // The residual rows shrink with the batch and the descriptors stay set, because the shape
         // and descriptor checks run before the zero-batch exit. The unsupported model and the
         // null data pointers prove the exit comes before the arch gate and the pointer checks.
         c.add.dims = c.residual.dims = {0, 256};
         c.add_ids.dims = {0};
         c.model = "QDX290";
         c.null_data = {"add", "add_ids", "code_book", "src_lib", "dst_lib", "every_list_size"};
       }, 0},
      {"NoPicks", [](AddCall& c) { c.list_ids.dims = c.insert.dims = {0}; c.cluster_limit = 16; }, 0},
  };
  // Each edge must succeed with an empty log, meaning no Error line and no debug line at the
  // default verbosity, and with exactly the expected number of launches.
  for (const Edge& e : edges) {
    SCOPED_TRACE(e.name);
    AddCall c;
    e.change(c);
    const Outcome out = runAdd(c);
    EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(out.log, "");
    EXPECT_EQ(out.launches.size(), e.launches);
  }
}

// Cluster limit -> task type and dims; the kernel by arch.
TEST_F(PqAddHost, PolicyAndKernel) {
  // model and cluster_limit configure the emulated device; type, x and kernel are what the single
  // launch must carry.
  struct Row {
    const char* model;
    int cluster_limit;
    vuskFunctionType_t type;
    uint32_t x;
    const char* kernel;
  };
  // x is 4 times the union count, matching the debug line core_num_per_cluster = 4. Limits between
  // supported counts round down: 6 gives UNION4 with x = 16, and 10 or 12 give UNION8 with x = 32.
  // QDX5xx models pick the Union2 kernel for any task type, while QDX370 uses UnionX.
  const Row rows[] = {
      {"QDX370", 1, VUSK_FUNC_TYPE_UNION1, 4, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 2, VUSK_FUNC_TYPE_UNION2, 8, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 4, VUSK_FUNC_TYPE_UNION4, 16, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 6, VUSK_FUNC_TYPE_UNION4, 16, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 8, VUSK_FUNC_TYPE_UNION8, 32, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 10, VUSK_FUNC_TYPE_UNION8, 32, "QDXProductQuantizationAddUnionX"},
      {"QDX370", 12, VUSK_FUNC_TYPE_UNION8, 32, "QDXProductQuantizationAddUnionX"},
      {"QDX590", 8, VUSK_FUNC_TYPE_UNION8, 32, "QDXProductQuantizationAddUnion2"},
      {"QDX580", 2, VUSK_FUNC_TYPE_UNION2, 8, "QDXProductQuantizationAddUnion2"},
  };
  // Each row sets only the model and the cluster limit on a default call, so any difference in the
  // launch comes from the policy and the arch choice.
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " " + std::to_string(r.cluster_limit));
    AddCall c;
    c.model = r.model;
    c.cluster_limit = r.cluster_limit;
    const Outcome out = runAdd(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    ASSERT_EQ(out.launches.size(), 1u);
    const emu::LaunchRecord& l = out.launches[0];
    EXPECT_EQ(shortName(l.kernel), r.kernel);
    EXPECT_EQ(l.type, r.type);
    EXPECT_EQ(l.dim.x, r.x);
    EXPECT_EQ(l.dim.y, 1u);
    EXPECT_EQ(l.dim.z, 1u);
    // The launch must go to the handle's own queue, and the runtime must report no launch error.
    EXPECT_EQ(l.queue, out.queue);
    EXPECT_EQ(l.error, vuskSuccess);
  }
  // The policy alone: refused counts leave the outputs untouched.
  for (int limit : {0, 3, 5, 7, 9, 11, 13, 16}) {
    // Limits 0, the odd values from 3 to 13, and 16 are all refused, while the rows above accept
    // 1, 2, 4, 6, 8, 10 and 12. A refused limit reaches callers of ovraPqAdd as BAD_PARAM: see the
    // ClusterLimit rows, where the host check wraps this MISMATCH.
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    // Sentinel values: if they survive, the policy wrote nothing to its outputs on refusal.
    vuskDim3_t dim = {7, 7, 7};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
    EXPECT_EQ(pqAddPolicyFunc(nullptr, &dim, &type), OVRA_STATUS_MISMATCH) << limit;
    EXPECT_EQ(dim.x, 7u);
    EXPECT_EQ(type, VUSK_FUNC_TYPE_BLOCK);
  }
  // Null output pointers give BAD_PARAM before any device query. k_dim is checked before f_type,
  // so each of the two calls logs one Error line naming its first null argument.
  EXPECT_EQ(pqAddPolicyFunc(nullptr, nullptr, nullptr), OVRA_STATUS_BAD_PARAM);
  vuskDim3_t dim;
  EXPECT_EQ(pqAddPolicyFunc(nullptr, &dim, nullptr), OVRA_STATUS_BAD_PARAM);
  // logText holds the fixture's captured log, and the two lines must appear in call order with
  // nothing from the refused-limit loop.
  EXPECT_EQ(logText(), errorLine(P + "k_dim != NULL. ") + errorLine(P + "f_type != NULL. "));
}

// The 19 values the kernel receives, in order.
TEST_F(PqAddHost, KernelArguments) {
  // The same mode-1 setup as Mode1WithoutCentres, with three picked lists so that
  // nlist_num_for_add (3) differs from nlist (1) and each argument can be told apart.
  AddCall c;
  c.mode = 1;
  c.sizes.dims = c.src_lib.dims = c.dst_lib.dims = {1};
  c.coarse.null = c.residual.null = true;
  c.null_data = {"coarse_center", "residual_add"};
  c.list_ids.dims = c.insert.dims = {3};
  const Outcome out = runAdd(c);
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  ASSERT_EQ(out.launches.size(), 1u);
  // The expected integers follow from the default call: batch 4 from a 4 × 256 add tensor, and d =
  // 256 = m 32 × dsub 8 from the default code book with 256 entries (ksub).
  const std::vector<emu::LaunchArg>& a = out.launches[0].args;
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(a[0].i, 4);            // batch
  EXPECT_EQ(a[2].ptr, nullptr);    // residual_add
  EXPECT_EQ(a[4].ptr, nullptr);    // coarse_center
  EXPECT_EQ(a[11].i, 3);           // nlist_num_for_add
  EXPECT_EQ(a[14].i, 1);           // nlist
  EXPECT_EQ(a[15].i, 32);          // m
  EXPECT_EQ(a[16].i, 256);         // ksub
  EXPECT_EQ(a[17].i, 256);         // d
  EXPECT_EQ(a[18].i, 1);           // mode
  // The remaining ten arguments are device pointers to the tensors still in use in mode 1, and
  // each must be non-null.
  for (int i : {1, 3, 5, 6, 7, 8, 9, 10, 12, 13}) EXPECT_NE(a[i].ptr, nullptr) << i;
}

// A launch the runtime refuses ends the call with EXECUTION_FAILED, never success.
TEST_F(PqAddHost, RefusedLaunch) {
  // Both the configuration push and the launch itself are tried. A runtime error at either must
  // become EXECUTION_FAILED with an Error line logged.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    emu::injectFault(site, vuskErrorUnknown);
    const Outcome out = runAdd(AddCall());
    EXPECT_EQ(out.status, OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_NE(out.log.find("[Error]: "), std::string::npos);
    // Faults are cleared after each site so that the next site, and later tests in this fixture,
    // start with a runtime that does not fail.
    emu::clearFaults();
  }
}

}  // namespace
