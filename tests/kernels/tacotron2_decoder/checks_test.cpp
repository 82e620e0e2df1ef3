// Argument checks of ovraTacotron2Decoder and its descriptor and workspace
// functions: every check in the order the function makes them (null
// descriptors, then rank, dimensions and data type of each tensor in
// parameter order, the data and weight types, the sizes, the device, the
// workspace and the data pointers), with the exact line and status.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/tacotron2_decoder/taco_call.h"

namespace {

using speech_test::DescPool;
using taco_test::Shape;
using taco_test::TacoArgs;
using taco_test::TacoTensors;

// F and H are the two types the rows swap in as wrong types.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// taco("desc != NULL") gives "ovraTacotron2Decoder check failed: desc != NULL. ", the form of most
// expected lines.
std::string taco(const std::string& expression) { return "ovraTacotron2Decoder check failed: " + expression + ". "; }

// The dimensions each tensor is compared on, and the expected value as the
// check line writes it.
struct TestedDim {
  // row is the tensor's index in parameter order and dim the dimension altered.
  int row, dim;
  // The expression as the check prints it, so "1024 * 4" rather than 4096 and "batch" or "seq_len"
  // rather than a number.
  const char* text;
};
// Only listed dimensions get a wrong-size case; for example row 27 is tested on dims 1 and 2, and
// rows 15 and 18 only on dim 0.
const TestedDim kTestedDims[] = {
    {0, 1, "80"},       {1, 0, "batch"},    {1, 1, "1024"},     {2, 0, "batch"},        {2, 1, "1024"},
    {3, 0, "batch"},    {3, 1, "1024"},     {4, 0, "batch"},    {4, 1, "1024"},         {5, 0, "batch"},
    {6, 0, "batch"},    {6, 1, "seq_len"},  {7, 0, "batch"},    {7, 1, "512"},          {8, 0, "batch"},
    {8, 1, "seq_len"},  {8, 2, "512"},      {9, 0, "batch"},    {9, 1, "seq_len"},      {9, 2, "128"},
    {10, 0, "batch"},   {10, 1, "seq_len"}, {11, 0, "256"},     {11, 1, "80"},          {12, 0, "256"},
    {12, 1, "256"},     {13, 0, "1024 * 4"}, {13, 1, "(256 + 512)"}, {14, 0, "1024 * 4"}, {14, 1, "1024"},
    {15, 0, "1024 * 8"}, {16, 0, "1024 * 4"}, {16, 1, "(1024 + 512)"}, {17, 0, "1024 * 4"}, {17, 1, "1024"},
    {18, 0, "1024 * 8"}, {19, 0, "128"},    {19, 1, "1024"},    {20, 0, "32"},          {20, 1, "31"},
    {20, 2, "2"},       {21, 0, "128"},     {21, 1, "32"},      {22, 0, "1"},           {22, 1, "128"},
    {23, 0, "80"},      {23, 1, "(1024 + 512)"}, {24, 0, "80"}, {25, 0, "1"},          {25, 1, "(1024 + 512)"},
    {26, 0, "1"},       {27, 1, "batch"},   {27, 2, "80"},      {28, 0, "batch"},       {28, 1, "1"},
};

class TacoChecks : public speech_test::DryDeviceTest {
 protected:
  void SetUp() override {
    DryDeviceTest::SetUp();
    // The valid call passes on this model; ArchGate switches to others, where it does not.
    useModel("QDX370");
    // One tensor set per test; each row builds its own TacoArgs over it, so a row's change never
    // reaches the next row.
    tensors_ = std::make_unique<TacoTensors>(shape_, false);
  }
  void TearDown() override {
    // The tensors are released before the base fixture's teardown runs.
    tensors_.reset();
    DryDeviceTest::TearDown();
  }

  struct Row {
    std::string fault;
    std::function<void(TacoArgs&, DescPool&)> change;
    std::string line;  // the whole log; empty: the call passes
    // Most failing checks give BAD_PARAM; the device-gate rows set MISMATCH instead.
    ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
  };

  // Every row against the valid call: its line and status, nothing launched
  // or recorded.
  void runRows(const std::vector<Row>& rows) {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.fault);
      TacoArgs a(*tensors_);
      DescPool pool;
      // A null change leaves the unmodified valid call.
      if (row.change) row.change(a, pool);
      // Cleared per row so the outcome check sees only this row's launches.
      emu::clearLaunchLog();
      quill_extra::ScopedLogCapture log;
      // null_handle_ is set by a row's change and cleared right after the call, so it affects only
      // that row.
      const ovraStatus_t st = a.run(null_handle_ ? nullptr : handle);
      null_handle_ = false;
      speech_test::expectCheckOutcome(st, log.text(), row.line, row.status);
    }
  }

  // Replaces tensor row's descriptor with one of the given type and dims.
  static std::function<void(TacoArgs&, DescPool&)> desc(int row, ovraDataType_t dtype, std::vector<int64_t> dims) {
    // Captures row, dtype and dims by value, since the lambda runs after desc has returned.
    return [=](TacoArgs& a, DescPool& p) { a.desc[row] = p.make(dtype, dims); };
  }
  // Every tensor described by another shape (buffers unchanged).
  static std::function<void(TacoArgs&, DescPool&)> reshape(const Shape& s) {
    // Types and dims of every descriptor come from s through the same dtypeOf and dimsOf the valid
    // tensors use.
    return [=](TacoArgs& a, DescPool& p) {
      for (int row = 0; row < taco_test::kTensors; ++row)
        a.desc[row] = p.make(taco_test::dtypeOf(row, s), taco_test::dimsOf(row, s));
    };
  }

  Shape shape_;
  std::unique_ptr<TacoTensors> tensors_;
  bool null_handle_ = false;
};

TEST_F(TacoChecks, NullDescriptorsInOrder) {
  // The handle is checked first, then the operator descriptor, then each tensor descriptor in
  // parameter order, and the first null is the one reported.
  std::vector<Row> rows = {{"valid call", nullptr, ""},
                           {"null handle", [&](TacoArgs&, DescPool&) { null_handle_ = true; },
                            ovra_test::errorLine(taco("handle != NULL"))},
                           {"null desc", [](TacoArgs& a, DescPool&) { a.pass_op = false; },
                            ovra_test::errorLine(taco("desc != NULL"))}};
  for (int row = 0; row < taco_test::kTensors; ++row) {
    const std::string name = taco_test::info(row).name;
    rows.push_back({name + "_desc", [row](TacoArgs& a, DescPool&) { a.desc[row] = nullptr; },
                    ovra_test::errorLine(taco(name + "_desc != NULL"))});
  }
  // Before any shape: a null descriptor after a wrong shape still reports the null.
  rows.push_back({"null last descriptor, wrong first shape",
                  [](TacoArgs& a, DescPool& p) {
                    // Row 0 must have 80 in dim 1, so 81 is a shape error, yet the null of row 28
                    // is what gets reported: all null checks precede all shape checks.
                    a.desc[0] = p.make(F, {2, 81});
                    a.desc[28] = nullptr;
                  },
                  ovra_test::errorLine(taco("output_lengths_desc != NULL"))});
  runRows(rows);
}

TEST_F(TacoChecks, RankDimensionsAndTypeOfEachTensorInOrder) {
  std::vector<Row> rows;
  for (int row = 0; row < taco_test::kTensors; ++row) {
    const std::string name = taco_test::info(row).name;
    std::vector<int64_t> dims = taco_test::dimsOf(row, shape_);
    const ovraDataType_t dtype = taco_test::dtypeOf(row, shape_);
    // One extra trailing dimension breaks only the rank; the line names the correct rank, e.g. "==
    // 2" for a two-dimensional tensor.
    std::vector<int64_t> longer = dims;
    longer.push_back(1);
    rows.push_back({name + " rank", desc(row, dtype, longer),
                    ovra_test::errorLine(taco("dim_" + name + "_desc == " + std::to_string(dims.size())))});
    for (const TestedDim& t : kTestedDims) {
      if (t.row != row) continue;
      std::vector<int64_t> wrong = dims;
      // Adding one to a single listed dimension leaves the others valid, so only that dimension's
      // check fires.
      wrong[t.dim] += 1;
      rows.push_back({name + " dim " + std::to_string(t.dim), desc(row, dtype, wrong),
                      ovra_test::errorLine(taco("dims_" + name + "_desc[" + std::to_string(t.dim) + "] == " + t.text))});
    }
    std::string type_line;
    ovraDataType_t other = dtype;
    // The wrong type depends on the kind: data tensors get HALF and weights FLOAT, each the
    // opposite of the valid shape's type as TypesAndSizes shows, while masks and lengths get
    // FLOAT, which their checks do not accept.
    switch (taco_test::info(row).kind) {
      case taco_test::Kind::kData:
        other = H;
        type_line = taco("dtype_" + name + "_desc == data_type");
        break;
      case taco_test::Kind::kWeight:
        other = F;
        type_line = taco("dtype_" + name + "_desc == weight_type");
        break;
      case taco_test::Kind::kMask:
        other = F;
        type_line = "Check failed: dtype_mask_desc == OVRA_DTYPE_BOOL || dtype_mask_desc == OVRA_DTYPE_INT8. ";
        break;
      case taco_test::Kind::kLengths:
        other = F;
        type_line = taco("dtype_output_lengths_desc == OVRA_DTYPE_INT32");
        break;
    }
    // Changing one of these changes what the others must match: a FLOAT prenet0 is reported on
    // prenet1, as in TypesAndSizes.
    if (row == taco_test::kDecoderInput || row == taco_test::kPrenet0) continue;  // they define the types
    rows.push_back({name + " type", desc(row, other, dims), ovra_test::errorLine(type_line)});
  }
  runRows(rows);
}

// The sizes that define the problem are only tested for the type, the sign
// and (beyond the listed checks) for 32-bit element counts.
TEST_F(TacoChecks, TypesAndSizes) {
  // Each Shape differs from the valid one in a single field, applied to every descriptor by
  // reshape.
  Shape int8 = shape_;
  int8.dtype = OVRA_DTYPE_INT8;
  Shape float_weights = shape_;
  float_weights.weight_dtype = F;
  Shape no_batch = shape_;
  no_batch.batch = 0;
  Shape no_frames = shape_;
  no_frames.frames = 0;
  Shape no_positions = shape_;
  no_positions.seq_len = 0;
  Shape long_memory = shape_;
  long_memory.seq_len = int64_t{1} << 21;  // 2 x 2^21 x 512 = 2^31 elements
  Shape huge_batch = shape_;
  huge_batch.batch = int64_t{1} << 32;  // beyond int: the descriptor read saturates it
  // Zero sizes are rejected with their own messages, an INT8 mask is accepted like BOOL, and both
  // oversized shapes end at the same 32-bit element-count check.
  runRows({
      {"INT8 activations", reshape(int8),
       ovra_test::errorLine("ovraTacotron2Decoder: The data dtype of input should be half or float.")},
      {"FLOAT weights", reshape(float_weights),
       ovra_test::errorLine("ovraTacotron2Decoder: The weight dtype should be half.")},
      {"FLOAT prenet0, HALF prenet1", desc(taco_test::kPrenet0, F, {256, 80}),
       ovra_test::errorLine(taco("dtype_prenet1_weight_desc == weight_type"))},
      {"HALF lstm1 bias with FLOAT data", desc(taco_test::kLstm1Bias, H, {8192}),
       ovra_test::errorLine(taco("dtype_lstm1_bias_desc == data_type"))},
      {"INT8 mask", desc(taco_test::kMask, OVRA_DTYPE_INT8, {2, 6}), ""},
      {"empty batch", reshape(no_batch), ovra_test::errorLine("ovraTacotron2Decoder: batch should be greater than 0.")},
      {"no frames", reshape(no_frames),
       ovra_test::errorLine("ovraTacotron2Decoder: max frame length should be greater than 0.")},
      {"no encoder positions", reshape(no_positions),
       ovra_test::errorLine("ovraTacotron2Decoder: sequence length should be greater than 0.")},
      {"memory of 2^31 elements", reshape(long_memory), ovra_test::errorLine(taco("tensor_elements_max <= INT32_MAX"))},
      {"batch beyond int", reshape(huge_batch), ovra_test::errorLine(taco("tensor_elements_max <= INT32_MAX"))},
  });
}

// Arch 372 only. The gate comes after the shapes and before the workspace and
// data pointers: on a QDX590 a null data pointer ends with MISMATCH, a null
// descriptor with BAD_PARAM.
TEST_F(TacoChecks, ArchGate) {
  const std::string unsupported = ovra_test::errorLine("ovraTacotron2Decoder: Unsupported device type.");
  for (const char* model : {"QDX590", "QDX290", "7R2100"}) {
    SCOPED_TRACE(model);
    useModel(model);
    // Every model here fails the gate; null data and a null 1-byte workspace are masked by it,
    // since it comes first, while a null descriptor is caught before it with BAD_PARAM.
    runRows({{"valid", nullptr, unsupported, OVRA_STATUS_MISMATCH},
             {"null data", [](TacoArgs& a, DescPool&) { a.ptr[taco_test::kMemory] = nullptr; }, unsupported,
              OVRA_STATUS_MISMATCH},
             {"null workspace of 1 byte", [](TacoArgs& a, DescPool&) { a.workspace_size = 1; }, unsupported,
              OVRA_STATUS_MISMATCH},
             {"null descriptor", [](TacoArgs& a, DescPool&) { a.desc[taco_test::kMemory] = nullptr; },
              ovra_test::errorLine(taco("memory_desc != NULL"))}});
  }
  useModel("QDX370");
  // An unknown device name first logs the failed name lookup, then the same unsupported line.
  ASSERT_TRUE(emu::setDeviceName(0, "QQQQQQQQ"));
  runRows({{"unknown device", nullptr,
            ovra_test::errorLine("get device name failed. return unknown device. device name = QQQQQQQQ ") + unsupported,
            OVRA_STATUS_MISMATCH}});
}

TEST_F(TacoChecks, WorkspaceAndDataPointersInOrder) {
  // A workspace of 0 bytes passes whether null or not; tensor 0's buffer serves only as a non-null
  // pointer.
  std::vector<Row> rows = {
      {"null workspace of 0 bytes", nullptr, ""},
      {"workspace of 0 bytes", [this](TacoArgs& a, DescPool&) { a.workspace = tensors_->t[0]->ptr; }, ""},
      {"null workspace of 1 byte", [](TacoArgs& a, DescPool&) { a.workspace_size = 1; },
       ovra_test::errorLine(taco("workspace != NULL"))},
      {"null workspace and null data", [](TacoArgs& a, DescPool&) {
         // The workspace is checked before the data pointers, so the null ptr[0] is not the one
         // reported.
         a.workspace_size = 1;
         a.ptr[0] = nullptr;
       },
       ovra_test::errorLine(taco("workspace != NULL"))}};
  for (int row = 0; row < taco_test::kTensors; ++row) {
    const std::string name = taco_test::info(row).name;
    // The data-pointer line uses the bare parameter name, without _desc.
    rows.push_back({name, [row](TacoArgs& a, DescPool&) { a.ptr[row] = nullptr; },
                    ovra_test::errorLine(taco(name + " != NULL"))});
  }
  runRows(rows);
}

TEST_F(TacoChecks, DescriptorAndWorkspaceFunctions) {
  quill_extra::ScopedLogCapture log;
  // Preset to 5 so the failing calls can be seen to leave it untouched.
  size_t size = 5;
  EXPECT_EQ(ovraCreateTacotron2DecoderDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTacotron2DecoderDescriptor(nullptr, 1, 0.1f), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyTacotron2DecoderDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetTacotron2DecoderWorkspaceSize(nullptr, &size), OVRA_STATUS_BAD_PARAM);
  // A null handle and a null size pointer share one message.
  EXPECT_EQ(ovraGetTacotron2DecoderWorkspaceSize(handle, nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(log.text(),
            ovra_test::errorLine("ovraCreateTacotron2DecoderDescriptor check failed: desc != NULL. ") +
                ovra_test::errorLine("ovraSetTacotron2DecoderDescriptor: parameter descriptor is null...") +
                ovra_test::errorLine("ovraDestroyTacotron2DecoderDescriptor: passing NULL ptr to this API.") +
                ovra_test::errorLine("ovraGetTacotron2DecoderWorkspaceSize: parameter is null.") +
                ovra_test::errorLine("ovraGetTacotron2DecoderWorkspaceSize: parameter is null."));
  EXPECT_EQ(ovraGetTacotron2DecoderWorkspaceSize(handle, &size), OVRA_STATUS_SUCCESS);
  // The valid call needs no workspace, matching the passing null workspace of 0 bytes.
  EXPECT_EQ(size, 0u);
}

}  // namespace
