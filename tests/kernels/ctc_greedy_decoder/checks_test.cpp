// Argument checks of ovraCtcGreedyDecoder and its descriptor functions: one
// row per check, in the order the function makes them, with the exact line
// and status; the zero-element skip and the element-count edges.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/ctc_greedy_decoder/ctc_call.h"

namespace {

using ctc_test::CtcArgs;
using speech_test::DescPool;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

std::string ctc(const std::string& expression) { return "ovraCtcGreedyDecoder check failed: " + expression + ". "; }
const std::string kCountLine =
    "[ovraCtcGreedyDecoder] check failed: ovraGetTensorElementNum(input_desc) < 2147483648.";

using Row = speech_test::CheckRow<ctc_test::CtcCall, CtcArgs>;

class CtcChecks : public speech_test::DryDeviceTest {
 protected:
  void runRows(const std::vector<Row>& rows) { speech_test::runCheckRows(handle, rows); }
};

std::function<void(CtcArgs&, DescPool&)> input(ovraDataType_t dtype, std::vector<int64_t> dims) {
  return [=](CtcArgs& a, DescPool& p) { a.input_desc = p.make(dtype, dims); };
}
std::function<void(CtcArgs&, DescPool&)> output(ovraDataType_t dtype, std::vector<int64_t> dims) {
  return [=](CtcArgs& a, DescPool& p) { a.output_desc = p.make(dtype, dims); };
}

TEST_F(CtcChecks, EveryCheckInOrder) {
  runRows({
      {"valid call", nullptr, nullptr, ""},
      {"null handle", nullptr, nullptr, ctc("handle != NULL"), OVRA_STATUS_BAD_PARAM, true},
      {"null descriptor", nullptr, [](CtcArgs& a, DescPool&) { a.pass_desc = false; }, ctc("ctc_greedy_decoder_desc != NULL")},
      {"null input_desc", nullptr, [](CtcArgs& a, DescPool&) { a.input_desc = nullptr; }, ctc("input_desc != NULL")},
      {"null input", nullptr, [](CtcArgs& a, DescPool&) { a.input_ptr = nullptr; }, ctc("input != NULL")},
      {"null output_desc", nullptr, [](CtcArgs& a, DescPool&) { a.output_desc = nullptr; }, ctc("output_desc != NULL")},
      {"null output", nullptr, [](CtcArgs& a, DescPool&) { a.output_ptr = nullptr; }, ctc("output != NULL")},
      {"2^32 elements", nullptr, input(F, {65536, 65536, 1}), kCountLine},
      {"exactly 2^31 elements", nullptr, input(F, {2048, 1024, 1024}), kCountLine},
      {"input rank 4", nullptr, input(F, {4, 10, 6, 1}), ctc("input_desc_dim == 3")},
      {"output rank 3", nullptr, output(F, {4, 10, 1}), ctc("output_desc_dim == 2")},
      {"output batch", nullptr, output(F, {5, 10}), ctc("input_desc_dims[0] == output_desc_dims[0]")},
      {"output steps", nullptr, output(F, {4, 9}), ctc("input_desc_dims[1] == output_desc_dims[1]")},
      {"float input, half output", nullptr, output(H, {4, 10}), ctc("input_desc_dtype == output_desc_dtype")},
      {"half input and output", nullptr,
       [](CtcArgs& a, DescPool& p) {
         a.input_desc = p.make(H, {4, 10, 6});
         a.output_desc = p.make(H, {4, 10});
       },
       ctc("input_desc_dtype == OVRA_DTYPE_FLOAT")},
  });
}

// The largest input passes the element count (and every other check).
TEST_F(CtcChecks, LargestInputPassesTheElementCount) {
  runRows({{"2^31 - 2048 elements", nullptr,
            [](CtcArgs& a, DescPool& p) {
              a.input_desc = p.make(F, {2048, 1024, 1023});
              a.output_desc = p.make(F, {2048, 1024});
            },
            ""}});
}

// Shapes the descriptor read cannot hold, or of another rank, never pass as
// empty or small: a dimension beyond int fails the element count, a rank-2
// input reaches the rank check (its missing third dimension is not a 0).
TEST_F(CtcChecks, ShapesThatMustNotPassAsEmptyOrSmall) {
  runRows({
      {"dimension beyond int", nullptr, input(F, {3000000000LL, 1, 1}), kCountLine},
      {"input rank 2", nullptr, input(F, {4, 10}), ctc("input_desc_dim == 3")},
      {"input rank 1", nullptr, input(F, {4}), ctc("input_desc_dim == 3")},
  });
}

// A zero dimension ends the call with success and a Warning before any shape
// check: nothing is recorded or launched, whatever the output is.
TEST_F(CtcChecks, ZeroElementsSkipEveryShapeCheck) {
  for (const std::vector<int64_t>& dims : {std::vector<int64_t>{2, 0, 5}, {0, 3, 5}, {2, 3, 0}, {2, 0}}) {
    CtcArgs a(4, 10, 6);
    DescPool pool;
    a.input_desc = pool.make(F, dims);
    a.output_desc = pool.make(H, {7, 1, 1});
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), ovra_test::warningLine("Skip zero element tensor"));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(CtcChecks, DescriptorFunctions) {
  ovraCtcGreedyDecoderDescriptor_t desc = nullptr;
  {
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(ovraCreateCtcGreedyDecoderDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraSetCtcGreedyDecoderDescriptor(nullptr, true), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraDestroyCtcGreedyDecoderDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(),
              ovra_test::errorLine("ovraCreateCtcGreedyDecoderDescriptor check failed: desc_out != NULL. ") +
                  ovra_test::warningLine("[ovraSetCtcGreedyDecoderDescriptor] fail. Passing NULL ptr to this API.") +
                  ovra_test::warningLine("ovraDestroyCtcGreedyDecoderDescriptor fail. Passing NULL ptr to this API."));
  }
  ASSERT_EQ(ovraCreateCtcGreedyDecoderDescriptor(&desc), OVRA_STATUS_SUCCESS);
  {
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(ovraSetCtcGreedyDecoderDescriptor(desc, false), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine("ovraCtcGreedyDecoderDecoderDescriptor check failed: merge_repeated == true. "));
  }
  EXPECT_EQ(ovraSetCtcGreedyDecoderDescriptor(desc, true), OVRA_STATUS_SUCCESS);
  // A refused false leaves the true in place.
  EXPECT_EQ(ovraSetCtcGreedyDecoderDescriptor(desc, false), OVRA_STATUS_BAD_PARAM);
  CtcArgs a(2, 3, 4);
  ovraDestroyCtcGreedyDecoderDescriptor(a.desc);
  a.desc = desc;  // released by the arguments
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = speech_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 6u);
  EXPECT_EQ(r.args[4].i, 1);
}

}  // namespace
