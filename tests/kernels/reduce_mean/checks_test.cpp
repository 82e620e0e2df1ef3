// Reduce mean: every check of the compute path and of the workspace query in
// its order, with its exact line and status; the arch gate; the zero-element
// exit; device facts that leave no launch; what escapes as an exception.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/reduce_mean/reduce_mean.h"
#include "reduce_mean_test_util.h"

namespace {

using namespace reduce_mean_test;

// Closing line logged after every refusal from the OutputDesc row onward; the handle, descriptor,
// input-descriptor and arch refusals log a single line without it.
const char* const kFailedToRun = "[ovraReduceMean] failed to run.";
// Axis-range message shared by several compute rows and by the query's AxisRange row; each caller
// adds its own bracketed prefix, and the text must match the library's line byte for byte, spacing
// included.
const char* const kRange =
    "axis size should be greater than or equal to 1.The max value of axis should be less than the dimension of "
    "input, and the min value of axis should be greater than -1.";

// One table row: a name that becomes the test-name suffix, an edit applied to a default Call, the
// status the call must return and the Error line bodies it must log.
struct CheckCase {
  const char* name;
  // Starts from the Call defaults; the rows imply a rank-3 input reduced on axis 1, since axes {3}
  // is out of range and out_dims {2, 3, 4} fails at dims[1].
  std::function<void(Call&)> change;
  ovraStatus_t status;
  // Bodies only; errorLines turns them into the full captured text that the log must equal.
  std::vector<std::string> errors;  // Error line bodies, in order
};

// Parameterized over kComputeChecks; the fixture supplies runCall and the device setup.
class ReduceMeanChecks : public ReduceMeanTest, public ::testing::WithParamInterface<CheckCase> {};

// Each row breaks one thing while every earlier check holds, so the table
// follows the order of the checks.
const CheckCase kComputeChecks[] = {
    {"Handle", [](Call& c) { c.null_handle = c.null_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean] check failed: handle != NULL. "}},
    {"Descriptor", [](Call& c) { c.null_desc = c.null_in_desc = true; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean] check failed: reduce_mean_desc != NULL. "}},
    {"InputDesc", [](Call& c) { c.null_in_desc = true; c.model = "QDX590"; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean] check failed: input_desc != NULL. "}},
    {"Arch", [](Call& c) { c.model = "QDX590"; c.null_out_desc = true; }, OVRA_STATUS_MISMATCH,
     {"[ovraReduceMean] arch check failed: Only support OVRA_7R series"}},
    {"ArchOfOlderDevice", [](Call& c) { c.model = "QDX370"; }, OVRA_STATUS_MISMATCH,
     {"[ovraReduceMean] arch check failed: Only support OVRA_7R series"}},
    {"OutputDesc", [](Call& c) { c.null_out_desc = true; c.cast_mode = static_cast<ovraReduceMeanCastMode_t>(2); },
     OVRA_STATUS_BAD_PARAM, {"ovraReduceMean check failed: output_desc != NULL. ", kFailedToRun}},
    {"CastModeUnknown",
     [](Call& c) {
       // Cast mode 2 is outside the four accepted modes; bfloat16, refused on its own by the
       // Bfloat16 row, is added so the row proves the cast-mode check runs before the data-type
       // check.
       c.cast_mode = static_cast<ovraReduceMeanCastMode_t>(2);
       c.dtype = OVRA_DTYPE_BFLOAT16;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: cast mode not supported. Now support OVRA_REDUCE_MEAN_NO_QUANTIZE, "
      "OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE, OVRA_REDUCE_MEAN_BYPASS_QUANTIZE and "
      "OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE",
      kFailedToRun}},
    {"CastModeLarge", [](Call& c) { c.cast_mode = static_cast<ovraReduceMeanCastMode_t>(1000); },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: cast mode not supported. Now support OVRA_REDUCE_MEAN_NO_QUANTIZE, "
      "OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE, OVRA_REDUCE_MEAN_BYPASS_QUANTIZE and "
      "OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE",
      kFailedToRun}},
    {"OfflineModeWithFloat",
     [](Call& c) {
       // Offline quantization on the default floating input is refused; the int8 output would also
       // fail the later equal-type check, so this rule must come first.
       c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE;
       c.out_dtype = OVRA_DTYPE_INT8;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: If the ovraReduceMeanCastMode_t is specified, OVRA_REDUCE_MEAN_NO_QUANTIZE should be set "
      "when input data type is floating-dtype.",
      kFailedToRun}},
    {"OfflineModeWithHalf",
     [](Call& c) {
       // The same floating-input rule covers half and the asymmetric offline mode, not only float
       // with the symmetric one.
       c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE;
       c.dtype = OVRA_DTYPE_HALF;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: If the ovraReduceMeanCastMode_t is specified, OVRA_REDUCE_MEAN_NO_QUANTIZE should be set "
      "when input data type is floating-dtype.",
      kFailedToRun}},
    {"NoQuantizeWithInt8",
     [](Call& c) {
       // A fixed-point input with NO_QUANTIZE is refused; Int8Bypass among the accepted calls
       // shows bypass passes for int8.
       c.cast_mode = OVRA_REDUCE_MEAN_NO_QUANTIZE;
       c.dtype = OVRA_DTYPE_INT8;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE or OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE "
      "should be set when input data type is fixed-dtype.",
      kFailedToRun}},
    {"NoQuantizeWithInt16",
     [](Call& c) {
       // int16 gets the cast-mode line here, while Int16WithOfflineMode below is refused as a data
       // type, so the cast-mode check precedes the data-type check.
       c.cast_mode = OVRA_REDUCE_MEAN_NO_QUANTIZE;
       c.dtype = OVRA_DTYPE_INT16;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE or OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE "
      "should be set when input data type is fixed-dtype.",
      kFailedToRun}},
    {"TooManyElements",
     [](Call& c) {
       // int8 with the default cast mode passes the earlier rules; the half output would fail the
       // later type check, so the count check is reached first.
       c.dtype = OVRA_DTYPE_INT8;
       // 2 × 1073741825 = 2147483650 elements, just above 2^31 = 2147483648; ExactlyTwoToThe31 in
       // the accepted calls shows 2147483648 still passes.
       c.in_dims = {2, 1073741825};
       c.axes = {1};
       c.out_dtype = OVRA_DTYPE_HALF;
     },
     OVRA_STATUS_BAD_PARAM, {"[ovraReduceMean]: input tensor num is to large.", kFailedToRun}},
    {"Bfloat16", [](Call& c) { c.dtype = OVRA_DTYPE_BFLOAT16; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: input_desc's data type: OVRA_DTYPE_BFLOAT16is not supported.", kFailedToRun}},
    {"Int16WithOfflineMode",
     [](Call& c) {
       // Offline symmetric satisfies the cast-mode rule for a fixed-point input, yet int16 is
       // refused as a data type in every mode tested.
       c.dtype = OVRA_DTYPE_INT16;
       c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE;
     },
     OVRA_STATUS_BAD_PARAM, {"[ovraReduceMean]: input_desc's data type: OVRA_DTYPE_INT16is not supported.", kFailedToRun}},
    {"OutputType", [](Call& c) { c.out_dtype = OVRA_DTYPE_HALF; c.axes = {7}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraReduceMean check failed: properties.input_dtype == properties.output_dtype. ", kFailedToRun}},
    {"MinusOneWithOthers", [](Call& c) { c.axes = {2, -1}; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: axis size should be 1 when axis is -1.", kFailedToRun}},
    {"MinusOneAlone", [](Call& c) { c.axes = {-1}; c.out_dims = {2, 3, 4}; }, OVRA_STATUS_BAD_PARAM,
     {std::string("[ovraReduceMean]: ") + kRange, kFailedToRun}},
    {"AxisEqualToRank", [](Call& c) { c.axes = {3}; }, OVRA_STATUS_BAD_PARAM,
     {std::string("[ovraReduceMean]: ") + kRange, kFailedToRun}},
    {"NeverSet", [](Call& c) { c.set_desc = false; }, OVRA_STATUS_BAD_PARAM,
     {std::string("[ovraReduceMean]: ") + kRange, kFailedToRun}},
    {"OutputRankAboveInput", [](Call& c) { c.out_dims = {2, 1, 4, 1}; }, OVRA_STATUS_BAD_PARAM,
     {"ovraReduceMean check failed: output_dim <= input_dim. ", kFailedToRun}},
    {"KeptReducedAxisNotOne", [](Call& c) { c.out_dims = {2, 3, 4}; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: output_desc->dims[1] should be 1.", kFailedToRun}},
    {"KeptAxisDiffers", [](Call& c) { c.out_dims = {2, 1, 5}; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: input_desc->dims[2] should be equal to output_desc->dims[2].", kFailedToRun}},
    {"DroppedAxesCount", [](Call& c) { c.out_dims = {3, 3}; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: output shape does not match input shape depending on axis.", kFailedToRun}},
    {"Input", [](Call& c) { c.null_input = c.null_output = true; }, OVRA_STATUS_BAD_PARAM,
     {"ovraReduceMean check failed: input != NULL. ", kFailedToRun}},
    {"Output", [](Call& c) { c.null_output = true; c.null_workspace = true; c.workspace_size = 4; },
     OVRA_STATUS_BAD_PARAM, {"ovraReduceMean check failed: output != NULL. ", kFailedToRun}},
    {"Workspace", [](Call& c) { c.null_workspace = true; c.workspace_size = 1; c.axes = {0, 2}; },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: workspace shouldn't be null when workspace_size_inbytes > 0.", kFailedToRun}},
    {"Discontinuous", [](Call& c) { c.axes = {0, 2}; }, OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: reduce discontinuous axis is not supported now.", kFailedToRun}},
    // [1, 24, 1] is the 1-D case: one float per core of the 2 x 4 cores.
    {"WorkspaceShort",
     [](Call& c) {
       // A 1-D input of 24 reduced on its only axis needs one float per core: 2 clusters × 4 cores
       // × 4 bytes = 32 bytes.
       c.in_dims = {24};
       c.axes = {0};
       // The delta is relative to the needed size: 32 − 4 = 28, the number in the line.
       c.workspace_delta = -4;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: workspace_size_inbytes should be at least 32 bytes, but is 28.", kFailedToRun}},
    {"WorkspaceNullWithSizeZero",
     [](Call& c) {
       // A null workspace with size 0 falls to the size check, not the null check, which
       // (Workspace row) fires only when the size is above 0.
       c.in_dims = {24};
       c.axes = {0};
       c.null_workspace = true;
       c.workspace_size = 0;
     },
     OVRA_STATUS_BAD_PARAM,
     {"[ovraReduceMean]: workspace_size_inbytes should be at least 32 bytes, but is 0.", kFailedToRun}},
    {"NoCores", [](Call& c) { c.cores = 0; }, OVRA_STATUS_NOT_SUPPORTED,
     {"[ovraReduceMean]: no launch fits a device with 0 cores per cluster and a context of 2 clusters.",
      kFailedToRun}},
    {"NoClusters", [](Call& c) { c.cluster_limit = 0; c.in_dims = {5, 100, 1}; }, OVRA_STATUS_NOT_SUPPORTED,
     {"[ovraReduceMean]: no launch fits a device with 4 cores per cluster and a context of 0 clusters.",
      kFailedToRun}},
    {"LramTooSmallFor1D",
     [](Call& c) {
       // The line reports 767 bytes, 32768 below the value set here; with 0 (NoLramFor3D) it
       // reports 0.
       c.in_dims = {24};
       c.axes = {0};
       c.lram = 33535;
     },
     OVRA_STATUS_NOT_SUPPORTED,
     {"[ovraReduceMean]: an LRAM space of 767 bytes leaves no room for a block.", kFailedToRun}},
    {"NoLramFor3D", [](Call& c) { c.lram = 0; }, OVRA_STATUS_NOT_SUPPORTED,
     {"[ovraReduceMean]: an LRAM space of 0 bytes leaves no room for a block.", kFailedToRun}},
};

// Applies the row's edit to a default Call, runs it and checks status and exact log; no row may
// leave a launch, so every refusal happens before anything is enqueued.
TEST_P(ReduceMeanChecks, LineAndStatus) {
  const CheckCase& k = GetParam();
  Call c;
  k.change(c);
  const Outcome out = runCall(c);
  EXPECT_EQ(out.status, k.status);
  EXPECT_EQ(out.log, errorLines(k.errors));
  EXPECT_TRUE(out.launches.empty());
}

// Row names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Compute, ReduceMeanChecks, ::testing::ValuesIn(kComputeChecks),
                         [](const ::testing::TestParamInfo<CheckCase>& i) { return std::string(i.param.name); });

// Plain fixture for the non-table compute tests that share runCall.
class ReduceMeanCompute : public ReduceMeanTest {};

// What still passes: the zero-element exit before the axis, pointer and
// workspace checks; the accepted (data type, cast mode) pairs; a null
// workspace with size 0 where none is needed; a non-null one of any size.
TEST_F(ReduceMeanCompute, AcceptedCalls) {
  // launches is the exact number of kernel launches the accepted call must record.
  struct Accepted {
    const char* name;
    std::function<void(Call&)> change;
    size_t launches;
  };
  const Accepted rows[] = {
      {"ZeroElements",
       [](Call& c) {
         // The zero-length dimension wins over an out-of-range axis, null buffers and a null
         // workspace with size 16, each refused elsewhere, so the zero-element exit runs before
         // those checks and launches nothing.
         c.in_dims = {2, 0, 4};
         c.axes = {7};
         c.null_input = c.null_output = c.null_workspace = true;
         c.workspace_size = 16;
       },
       0},
      {"FloatNoQuantize", [](Call& c) { c.cast_mode = OVRA_REDUCE_MEAN_NO_QUANTIZE; }, 1},
      {"HalfBypass", [](Call& c) { c.dtype = OVRA_DTYPE_HALF; }, 1},
      {"Int8Symmetric", [](Call& c) { c.dtype = OVRA_DTYPE_INT8; c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE; }, 1},
      {"Int8Asymmetric", [](Call& c) { c.dtype = OVRA_DTYPE_INT8; c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE; }, 1},
      {"Int8Bypass", [](Call& c) { c.dtype = OVRA_DTYPE_INT8; }, 1},
      // The short-left 1-D case: one launch per row.
      {"ExactlyTwoToThe31", [](Call& c) { c.dtype = OVRA_DTYPE_INT8; c.in_dims = {2, 1073741824}; }, 2},
      {"NullWorkspaceSizeZero", [](Call& c) { c.null_workspace = true; c.workspace_size = 0; }, 1},
      {"WorkspaceLargerThanNeeded", [](Call& c) { c.workspace_delta = 100; }, 1},
      {"DroppedAxesAnyShape", [](Call& c) { c.out_dims = {4, 2}; }, 1},
      {"DroppedAxes", [](Call& c) { c.out_dims = {2, 4}; }, 1},
      {"RepeatedAxes", [](Call& c) { c.axes = {1, 1, 2}; c.out_dims = {2, 1, 1}; }, 1},
  };
  // SCOPED_TRACE tags any failure with the row name; each row must succeed silently with exactly
  // its launch count.
  for (const Accepted& r : rows) {
    SCOPED_TRACE(r.name);
    Call c;
    r.change(c);
    const Outcome out = runCall(c);
    EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(out.log, "");
    EXPECT_EQ(out.launches.size(), r.launches);
  }
}

// Fields no public function moves, set directly: each is refused with its own line.
TEST_F(ReduceMeanCompute, FixedDescriptorFields) {
  // An edit made straight on the descriptor struct after a valid set, and the lines it must
  // produce.
  struct Field {
    std::function<void(ovraReduceMeanStruct&)> change;
    std::vector<std::string> errors;
  };
  const Field rows[] = {
      {[](ovraReduceMeanStruct& d) { d.reduce_op = static_cast<ovraReduceOp_t>(3); },
       {"[ovraReduceMean] reduce_op does not support the reduce mode now", kFailedToRun}},
      {[](ovraReduceMeanStruct& d) { d.nan_propagation = OVRA_PROPAGATE_NAN; },
       {"[ovraReduceMean]: nan_propagation only supports OVRA_NOT_PROPAGATE_NAN.", kFailedToRun}},
      {[](ovraReduceMeanStruct& d) {
         // With both fields changed, the indices_type line wins; the next row changes only
         // tensor_indices and gets the other line, so the indices_type check comes first.
         d.tensor_indices = static_cast<ovraReduceIndices_t>(1);
         d.indices_type = 7;
       },
       {"[ovraReduceMean]: the indices_type of reduce_mean_desc only supports OVRA_32BIT_INDICES, but now is 7.",
        kFailedToRun}},
      {[](ovraReduceMeanStruct& d) { d.tensor_indices = static_cast<ovraReduceIndices_t>(1); },
       {"[ovraReduceMean]: indices_type only supports OVRA_REDUCE_NO_INDICES.", kFailedToRun}},
  };
  // A 7R-series model passes the arch gate; dry mode keeps any launch from running.
  ASSERT_TRUE(emu::setDevices({"7R2100"}));
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ovraTensorDescriptor_t in = nullptr, out = nullptr;
  ovraCreateTensorDescriptor(&in);
  ovraCreateTensorDescriptor(&out);
  // Float [2, 3, 4] is 24 × 4 = 96 bytes and [2, 1, 4] is 8 × 4 = 32 bytes, the sizes allocated
  // below.
  const int in_dims[] = {2, 3, 4}, out_dims[] = {2, 1, 4};
  ovraSetTensorDescriptor(in, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 3, in_dims);
  ovraSetTensorDescriptor(out, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 3, out_dims);
  void *x = nullptr, *y = nullptr;
  vuskMalloc(&x, 96);
  vuskMalloc(&y, 32);
  const int axis[] = {1};
  for (const Field& r : rows) {
    // A fresh descriptor per row keeps one row's edit from reaching the next.
    ovraReduceMeanDescriptor_t desc = nullptr;
    ASSERT_EQ(ovraCreateReduceMeanDescriptor(&desc), OVRA_STATUS_SUCCESS);
    // Set to a valid state first, so the row's direct edit is the only fault.
    ASSERT_EQ(ovraSetReduceMeanDescriptor(desc, axis, 1, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                          OVRA_REDUCE_MEAN_BYPASS_QUANTIZE),
              OVRA_STATUS_SUCCESS);
    r.change(*desc);
    quill_extra::ScopedLogCapture capture;
    // A null workspace with size 0 is accepted for this shape (NullWorkspaceSizeZero), so the
    // refusal comes from the edited field alone.
    EXPECT_EQ(ovraReduceMean(handle, desc, nullptr, 0, nullptr, in, x, nullptr, out, y), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(capture.text(), errorLines(r.errors));
    ovraDestroyReduceMeanDescriptor(desc);
  }
  // Buffers and descriptors are released before the handle they were used with.
  vuskFree(x);
  vuskFree(y);
  ovraDestroyTensorDescriptor(in);
  ovraDestroyTensorDescriptor(out);
  ovraDestroy(handle);
}

// A data type without a size throws inside the library; the entry point
// turns it into its status and one more line.
TEST_F(ReduceMeanCompute, TypeWithoutSizeEndsInAStatus) {
  // A data type with no element size makes the size lookup throw; the entry point catches it and
  // returns BAD_PARAM.
  Call c;
  c.dtype = OVRA_DTYPE_INVALID;
  c.out_dtype = OVRA_DTYPE_FLOAT;
  const Outcome out = runCall(c);
  EXPECT_EQ(out.status, OVRA_STATUS_BAD_PARAM);
  // The failed expression is logged once as raised and once more after the entry point's "failed:"
  // prefix.
  const std::string text = "\"OVRA_STATUS_BAD_PARAM in ovraGetSizeOfDataType(properties.input_dtype, "
                           "&properties.input_dtsize)\"";
  EXPECT_EQ(out.log, errorLines({text, "[ovraReduceMean] failed: " + text}));
  // The workspace query hits the same size lookup and returns the same status.
  EXPECT_EQ(out.query_status, OVRA_STATUS_BAD_PARAM);
}

// ---- the workspace query ------------------------------------------------------------------------
struct QueryCase {
  // Like CheckCase, with null_size to pass a null size pointer; every row gives it explicitly.
  const char* name;
  std::function<void(Call&)> change;
  bool null_size = false;
  ovraStatus_t status;
  std::vector<std::string> errors;
};

// Parameterized over kQueryChecks; calls are built by hand since the query takes other arguments.
class ReduceMeanQueryChecks : public ReduceMeanTest, public ::testing::WithParamInterface<QueryCase> {};

// Closing line after query refusals past the arch gate, the counterpart of kFailedToRun.
const char* const kQueryFailed = "[ovraGetReduceMeanOpWorkspaceSize] failed to run.";

// Same one-fault rule: TensorC also nulls the size pointer and SizePointer also uses a non-7R
// model, proving those checks precede the next.
const QueryCase kQueryChecks[] = {
    {"Handle", [](Call& c) { c.null_handle = c.null_desc = true; }, false, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize] check failed: handle != NULL. "}},
    {"DescriptorBeforeTensors", [](Call& c) { c.null_desc = c.null_in_desc = true; }, false, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize] check failed: reduce_mean_desc != NULL. "}},
    {"TensorA", [](Call& c) { c.null_in_desc = c.null_out_desc = true; }, false, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize] check failed: tensorA_desc != NULL. "}},
    {"TensorC", [](Call& c) { c.null_out_desc = true; }, true, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize] check failed: tensorC_desc != NULL. "}},
    {"SizePointer", [](Call& c) { c.model = "QDX590"; }, true, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize] check failed: workspace_size_inbytes != NULL. "}},
    {"Arch", [](Call& c) { c.model = "QDX590"; }, false, OVRA_STATUS_MISMATCH,
     {"[ovraGetReduceMeanOpWorkspaceSize] arch check failed: Only support OVRA_7R series"}},
    {"AxisRange", [](Call& c) { c.axes = {-1}; c.out_dims = {2, 3, 4}; }, false, OVRA_STATUS_BAD_PARAM,
     {std::string("[ovraGetReduceMeanOpWorkspaceSize]: ") + kRange, kQueryFailed}},
    {"OutputShape", [](Call& c) { c.out_dims = {7}; }, false, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize]: output shape does not match input shape depending on axis.",
      kQueryFailed}},
    {"TooManyElements",
     [](Call& c) {
       // 3 × 1073741824 = 3221225472 elements, above 2^31, so the query refuses the count as the
       // compute path does.
       c.in_dims = {3, 1073741824};
       c.out_dims = {3, 1};
     },
     false, OVRA_STATUS_BAD_PARAM, {"[ovraGetReduceMeanOpWorkspaceSize]: input tensor num is to large.", kQueryFailed}},
    {"Discontinuous", [](Call& c) { c.axes = {2, 0}; c.out_dims = {1, 3, 1}; }, false, OVRA_STATUS_BAD_PARAM,
     {"[ovraGetReduceMeanOpWorkspaceSize]: reduce discontinuous axis is not supported now.", kQueryFailed}},
};

TEST_P(ReduceMeanQueryChecks, LineAndStatus) {
  const QueryCase& k = GetParam();
  Call c;
  k.change(c);
  // The row's model decides whether the arch gate passes.
  ASSERT_TRUE(emu::setDevices({c.model}));
  ovraHandle_t handle = nullptr;
  ovraReduceMeanDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraCreateReduceMeanDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // The descriptor always computes in float; only axes and cast mode come from the row.
  ASSERT_EQ(ovraSetReduceMeanDescriptor(desc, c.axes.data(), static_cast<int>(c.axes.size()), OVRA_DTYPE_FLOAT,
                                        OVRA_NOT_PROPAGATE_NAN, c.cast_mode),
            OVRA_STATUS_SUCCESS);
  ovraTensorDescriptor_t in = nullptr, out = nullptr;
  ovraCreateTensorDescriptor(&in);
  ovraCreateTensorDescriptor(&out);
  // Rows that leave out_dims empty get [2, 1, 4], the default input reduced on axis 1.
  std::vector<int> out_dims = c.out_dims.empty() ? std::vector<int>{2, 1, 4} : c.out_dims;
  ovraSetTensorDescriptor(in, OVRA_LAYOUT_ARRAY, c.dtype, static_cast<int>(c.in_dims.size()), c.in_dims.data());
  ovraSetTensorDescriptor(out, OVRA_LAYOUT_ARRAY, c.dtype, static_cast<int>(out_dims.size()), out_dims.data());
  // A value the query never returns, so a write to size shows up.
  size_t size = 12345;
  // Each flag replaces one argument with null, letting the row reach one pointer check at a time.
  EXPECT_EQ(ovraGetReduceMeanOpWorkspaceSize(c.null_handle ? nullptr : handle, c.null_in_desc ? nullptr : in,
                                             c.null_out_desc ? nullptr : out, c.null_desc ? nullptr : desc,
                                             k.null_size ? nullptr : &size),
            k.status);
  // Captured text must equal the row's lines exactly.
  EXPECT_EQ(logText(), errorLines(k.errors));
  // Refused before the size is written, except after the fold (reset to 0).
  EXPECT_EQ(size, std::string(k.name) == "Discontinuous" ? 0u : 12345u);
  // Release everything even after a failed expectation, handle last.
  ovraDestroyTensorDescriptor(in);
  ovraDestroyTensorDescriptor(out);
  ovraDestroyReduceMeanDescriptor(desc);
  ovraDestroy(handle);
}

// Row names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(Query, ReduceMeanQueryChecks, ::testing::ValuesIn(kQueryChecks),
                         [](const ::testing::TestParamInfo<QueryCase>& i) { return std::string(i.param.name); });

}  // namespace
