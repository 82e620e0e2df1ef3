// Argument checks of ovraFSMN and its descriptor functions: one row per check,
// in the order the function makes them, with the exact line and status; the
// accepted limits and the arch gate after every argument check.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/fsmn/fsmn_call.h"

namespace {

using fsmn_test::FsmnArgs;
using fsmn_test::FsmnCall;
using speech_test::DescPool;

// The short names F and H keep the rows to one line each and are the only two input types the rows
// expect to pass the dtype checks.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Builds the exact text a failed ovraFSMN check logs: the prefix, the checked expression as
// written, then a period and a trailing space, so rows can compare whole lines.
std::string fsmn(const std::string& expression) { return "[ovraFSMN] check failed: " + expression + ". "; }
// Both window rows fail this one expression. For example, 385 x 512 breaks the first clause on
// seq_len and the second on hidden_size, and 512 x 448 breaks the first on seq_len and the second
// on hidden_size. The accepted 384 x 512 and 512 x 384 each satisfy one clause.
const std::string kWindow = fsmn("seq_len <= 384 && hidden_size <= 512 || seq_len <= 512 && hidden_size <= 384");

using Row = speech_test::CheckRow<FsmnCall, FsmnArgs>;

// Runs on a dry device set to the QDX370 model, the only model that passes the arch gate.
class FsmnChecks : public speech_test::DryDeviceTest {
 protected:
  void SetUp() override {
    DryDeviceTest::SetUp();
    useModel("QDX370");
    // The process's first call warns once; take it out of sight.
    quill_extra::ScopedLogCapture first;
    // Makes the process's first ovraFSMN call here, inside a capture that ends with SetUp. Its
    // one-time warning then never lands in a row's captured log, where it would break the exact
    // comparisons.
    ovraFSMN(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // Each row changes only the call or the arguments it names and leaves the rest as built by
  // default. Its expected line therefore shows which check fires first for that one fault.
  void runRows(const std::vector<Row>& rows) { speech_test::runCheckRows(handle, rows); }
};

// Each of these helpers returns a row step that replaces one descriptor with a new one from the
// pool and keeps every other argument.
std::function<void(FsmnArgs&, DescPool&)> inputDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](FsmnArgs& a, DescPool& p) { a.input_desc = p.make(d, dims); };
}
std::function<void(FsmnArgs&, DescPool&)> filterDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](FsmnArgs& a, DescPool& p) { a.filter_desc = p.make(d, dims); };
}
std::function<void(FsmnArgs&, DescPool&)> residualDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](FsmnArgs& a, DescPool& p) { a.residual_desc = p.make(d, dims); };
}
std::function<void(FsmnArgs&, DescPool&)> outputDesc(ovraDataType_t d, std::vector<int64_t> dims) {
  return [=](FsmnArgs& a, DescPool& p) { a.output_desc = p.make(d, dims); };
}
// Input, filter, residual and output of one shape, as descriptors only.
std::function<void(FsmnArgs&, DescPool&)> shape(ovraDataType_t d, int64_t batch, int64_t seq, int64_t out_seq,
                                                int64_t hidden, int64_t taps = 5) {
  // Builds all four descriptors consistently, so only the quantity under test is out of range. The
  // residual and output get out_seq frames, and the filter gets taps rows of hidden channels.
  return [=](FsmnArgs& a, DescPool& p) {
    a.input_desc = p.make(d, {batch, seq, hidden});
    a.filter_desc = p.make(d, {taps, hidden});
    a.residual_desc = p.make(d, {batch, out_seq, hidden});
    a.output_desc = p.make(d, {batch, out_seq, hidden});
  };
}
// Sets the two step counts through the descriptor; the ASSERT inside the lambda stops the row if
// the descriptor itself refuses them.
std::function<void(FsmnArgs&, DescPool&)> steps(int look_back, int look_ahead) {
  return [=](FsmnArgs& a, DescPool&) {
    ASSERT_EQ(ovraSetFSMNDescriptor(a.desc, look_back, look_ahead, true, false, nullptr), OVRA_STATUS_SUCCESS);
  };
}

// An empty expected line marks a call that must pass. The null-handle row names its status
// explicitly, while the other rows rely on the row's default.
TEST_F(FsmnChecks, PointersAndRanksInOrder) {
  runRows({
      {"valid call", nullptr, nullptr, ""},
      {"null handle", nullptr, nullptr, fsmn("handle != NULL"), OVRA_STATUS_BAD_PARAM, true},
      {"null descriptor", nullptr, [](FsmnArgs& a, DescPool&) { a.pass_desc = false; }, fsmn("desc != NULL")},
      {"null input_desc", nullptr, [](FsmnArgs& a, DescPool&) { a.input_desc = nullptr; }, fsmn("input_desc != NULL")},
      {"null input", nullptr, [](FsmnArgs& a, DescPool&) { a.input_ptr = nullptr; }, fsmn("input != NULL")},
      {"null filter_desc", nullptr, [](FsmnArgs& a, DescPool&) { a.filter_desc = nullptr; },
       fsmn("filter_desc != NULL")},
      {"null filter", nullptr, [](FsmnArgs& a, DescPool&) { a.filter_ptr = nullptr; }, fsmn("filter != NULL")},
      {"null residual_desc", nullptr, [](FsmnArgs& a, DescPool&) { a.residual_desc = nullptr; },
       fsmn("residual_desc != NULL")},
      {"null residual", nullptr, [](FsmnArgs& a, DescPool&) { a.residual_ptr = nullptr; }, fsmn("residual != NULL")},
      {"residual_desc without residual", [](FsmnCall& c) { c.use_residual = false; },
       [](FsmnArgs& a, DescPool&) { a.residual_desc = a.input.desc; }, fsmn("residual_desc == NULL")},
      {"residual without residual", [](FsmnCall& c) { c.use_residual = false; },
       [](FsmnArgs& a, DescPool&) { a.residual_ptr = a.input.ptr; }, fsmn("residual == NULL")},
      {"null output_desc", nullptr, [](FsmnArgs& a, DescPool&) { a.output_desc = nullptr; },
       fsmn("output_desc != NULL")},
      {"null output", nullptr, [](FsmnArgs& a, DescPool&) { a.output_ptr = nullptr; }, fsmn("output != NULL")},
      {"input rank 2", nullptr, inputDesc(F, {2, 12}), fsmn("input_dim > 2")},
      {"filter rank 1", nullptr, filterDesc(F, {5}), fsmn("filter_dim > 1")},
      {"output rank 2", nullptr, outputDesc(F, {2, 12}), fsmn("output_dim > 2")},
      {"mask without use_mask", nullptr,
       [](FsmnArgs& a, DescPool&) {
         // Passes a non-null mask, borrowing the input pointer, while use_mask is false. The check
         // requires mask == NULL in that case.
         ASSERT_EQ(ovraSetFSMNDescriptor(a.desc, 2, 2, true, false, a.input.ptr), OVRA_STATUS_SUCCESS);
       },
       fsmn("mask == NULL")},
  });
}

// The single-descriptor rows break one dimension of a call that has batch 2, 12 frames, 64
// channels and 5 taps. This is why {3, 12, 64} fails on the batch and 6 steps fail against 5 taps.
TEST_F(FsmnChecks, ShapesLimitsAndTypesInOrder) {
  runRows({
      {"output batch", nullptr, outputDesc(F, {3, 12, 64}), fsmn("output_dims[0] == batch_size")},
      {"385 x 512", nullptr, shape(F, 2, 385, 12, 512), kWindow},
      {"512 x 448", nullptr, shape(F, 2, 512, 12, 448), kWindow},
      {"513 x 64", nullptr, shape(F, 2, 513, 12, 64), kWindow},
      {"residual batch", nullptr, residualDesc(F, {3, 12, 64}), fsmn("residual_dims[0] == batch_size")},
      {"residual frames", nullptr, residualDesc(F, {2, 11, 64}), fsmn("residual_dims[1] == output_dims[1]")},
      {"residual of rank 2", nullptr, residualDesc(F, {2, 12}), fsmn("residual_dims[2] == hidden_size")},
      {"output channels", nullptr, outputDesc(F, {2, 12, 128}), fsmn("output_dims[2] == hidden_size")},
      {"hidden 96", nullptr, shape(F, 2, 12, 12, 96), fsmn("hidden_size > 0 && hidden_size % 64 == 0")},
      {"hidden 0", nullptr, shape(F, 2, 12, 12, 0), fsmn("hidden_size > 0 && hidden_size % 64 == 0")},
      {"33 taps", nullptr, filterDesc(F, {33, 64}), fsmn("filter_size <= 32")},
      {"look back -1", nullptr, steps(-1, 2), fsmn("look_back_step >= 0 && look_back_step <= filter_size")},
      {"look back 6 of 5", nullptr, steps(6, 2), fsmn("look_back_step >= 0 && look_back_step <= filter_size")},
      {"look ahead -1", nullptr, steps(2, -1), fsmn("look_ahead_step >= 0 && look_ahead_step <= filter_size")},
      {"look ahead 6 of 5", nullptr, steps(2, 6), fsmn("look_ahead_step >= 0 && look_ahead_step <= filter_size")},
      {"bfloat16 input", nullptr, shape(OVRA_DTYPE_BFLOAT16, 2, 12, 12, 64),
       fsmn("input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT")},
      {"int8 input", nullptr, shape(OVRA_DTYPE_INT8, 2, 12, 12, 64),
       fsmn("input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT")},
      {"half input, float filter", [](FsmnCall& c) { c.dtype = H; }, filterDesc(F, {5, 64}),
       fsmn("filter_dtype == input_dtype && output_dtype == input_dtype")},
      {"half output", nullptr, outputDesc(H, {2, 12, 64}),
       fsmn("filter_dtype == input_dtype && output_dtype == input_dtype")},
      {"half residual", nullptr, residualDesc(H, {2, 12, 64}), fsmn("residual_dtype == input_dtype")},
  });
}

// Shapes the kernel relies on beyond the listed limits: a filter of
// filter_size taps of hidden_size channels, and sizes that fit int (a batch
// dimension beyond 32 bits would otherwise be taken by its low bits).
TEST_F(FsmnChecks, ShapesTheKernelReliesOn) {
  // Worked numbers: 10923 * 384 * 512 = 2,147,549,184, which is 65,537 above INT32_MAX while
  // staying inside the window. A batch of 2^32 + 2 truncates to 2 in its low bits, so it would
  // look valid. The output 2 * 2^24 * 64 = 2^31 is exactly one above the limit.
  runRows({
      {"filter of 1 channel", nullptr, filterDesc(F, {5, 1}), fsmn("filter_dims[1] == hidden_size")},
      {"input of 2^31 elements", [](FsmnCall& c) { c.use_residual = false; },
       [](FsmnArgs& a, DescPool& p) {
         // The residual is removed so that only the input and output sizes remain to be checked.
         a.residual_desc = nullptr;
         a.residual_ptr = nullptr;
         a.input_desc = p.make(F, {10923, 384, 512});
         a.filter_desc = p.make(F, {5, 512});
         a.output_desc = p.make(F, {10923, 1, 512});
       },
       fsmn("input_data_num <= INT32_MAX")},
      {"batch of 2^32 + 2", [](FsmnCall& c) { c.use_residual = false; },
       [](FsmnArgs& a, DescPool& p) { a.input_desc = p.make(F, {(int64_t{1} << 32) + 2, 12, 64}); },
       fsmn("input_data_num <= INT32_MAX")},
      {"output of 2^31 elements", [](FsmnCall& c) { c.use_residual = false; },
       [](FsmnArgs& a, DescPool& p) { a.output_desc = p.make(F, {2, int64_t{1} << 24, 64}); },
       fsmn("output_data_num <= INT32_MAX")},
  });
}

// Every row here sits exactly on or just inside a limit that the previous test crosses, so both
// sides of each boundary are covered.
TEST_F(FsmnChecks, AcceptedLimits) {
  runRows({
      {"384 x 512", nullptr, shape(F, 2, 384, 12, 512), ""},
      {"512 x 384", nullptr, shape(F, 2, 512, 12, 384), ""},
      {"32 taps", nullptr, filterDesc(F, {32, 64}), ""},
      {"look back = filter size", nullptr, steps(5, 0), ""},
      {"look ahead = filter size", nullptr, steps(0, 5), ""},
      {"no taps, no steps", nullptr,
       [](FsmnArgs& a, DescPool& p) {
         // Zero taps are accepted only together with zero steps, because each step must not exceed
         // filter_size, which is 0 here.
         a.filter_desc = p.make(F, {0, 64});
         ASSERT_EQ(ovraSetFSMNDescriptor(a.desc, 0, 0, true, false, nullptr), OVRA_STATUS_SUCCESS);
       },
       ""},
      {"fewer output frames", nullptr, shape(F, 2, 12, 7, 64), ""},
      {"more output frames", nullptr, shape(F, 2, 12, 20, 64), ""},
      {"rank 4 tensors", nullptr,
       [](FsmnArgs& a, DescPool& p) {
         // Rank above 3 is accepted when the extra trailing dimension is 1.
         a.input_desc = p.make(F, {2, 12, 64, 1});
         a.output_desc = p.make(F, {2, 12, 64, 1});
         a.filter_desc = p.make(F, {5, 64, 1});
       },
       ""},
      {"empty batch", nullptr, shape(F, 0, 12, 12, 64), ""},
      {"no frames", nullptr, shape(F, 2, 0, 0, 64), ""},
  });
}

// Arch 372 only, checked after every argument: valid arguments on another
// device end with the arch line and MISMATCH, a bad argument with its own line.
TEST_F(FsmnChecks, ArchGateComesLast) {
  // The same two rows run on two other models. The valid call reaches the arch line with MISMATCH,
  // while the null input is still reported by its own check. This shows that the gate comes after
  // the argument checks.
  for (const char* model : {"QDX590", "QDX290"}) {
    SCOPED_TRACE(model);
    useModel(model);
    runRows({{"valid", nullptr, nullptr, "[ovraFSMN] arch check failed: Only support OVRA_QDX370 series",
              OVRA_STATUS_MISMATCH},
             {"null input", nullptr, [](FsmnArgs& a, DescPool&) { a.input_ptr = nullptr; }, fsmn("input != NULL")}});
  }
}

// Clusters without exactly four cores, or a cluster limit of 0: the policy's
// line, then the check's, BAD_PARAM.
TEST_F(FsmnChecks, PolicyRefusals) {
  const std::string policy = ovra_test::errorLine("[ovraFSMN]: failed to choose kernel to launch.");
  const std::string check =
      "[ovraFSMN] check failed: OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType). ";
  // The first refusal comes from this attribute being 8. Setting it back to 4 before zeroing the
  // cluster limit means the second refusal is due to the limit alone.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 8));
  FsmnArgs a(FsmnCall{});
  quill_extra::ScopedLogCapture log;
  // The same arguments are used for both runs, so each refusal comes from the policy and not from
  // an argument.
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 4));
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
  // A single capture spans both runs, and each refusal logs the policy line followed by the check
  // line, so the text is that pair twice.
  EXPECT_EQ(log.text(), policy + ovra_test::errorLine(check) + policy + ovra_test::errorLine(check));
  // The refused calls must leave no gen_case level open on this thread; otherwise later calls
  // would nest under a stale level.
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST_F(FsmnChecks, DescriptorFunctions) {
  {
    quill_extra::ScopedLogCapture log;
    // Destroying a null descriptor also returns BAD_PARAM but logs nothing: the expected text
    // holds only the create and set lines.
    EXPECT_EQ(ovraCreateFSMNDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraSetFSMNDescriptor(nullptr, 1, 1, false, false, nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(ovraDestroyFSMNDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraCreateFSMNDescriptor]: parameter descriptor is null...") +
                              ovra_test::errorLine("[ovraSetFSMNDescriptor]: parameter descriptor is null..."));
  }
  // A fresh descriptor wants a residual.
  FsmnCall c;
  c.use_residual = false;
  FsmnArgs a(c);
  // The descriptor built for the call is replaced with a freshly created one while the arguments
  // keep no residual. The run therefore fails on the fresh descriptor's residual requirement.
  ovraDestroyFSMNDescriptor(a.desc);
  ASSERT_EQ(ovraCreateFSMNDescriptor(&a.desc), OVRA_STATUS_SUCCESS);
  {
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine(fsmn("residual_desc != NULL")));
  }
  // use_mask without a mask is refused and changes nothing: the steps stay.
  ASSERT_EQ(ovraSetFSMNDescriptor(a.desc, 3, 1, false, false, nullptr), OVRA_STATUS_SUCCESS);
  {
    quill_extra::ScopedLogCapture log;
    // The refused call must not touch the descriptor, so the 3 and 1 steps set just before are
    // still in place for the run below.
    EXPECT_EQ(ovraSetFSMNDescriptor(a.desc, 0, 0, true, true, nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine("[ovraSetFSMNDescriptor] check failed: mask != NULL. "));
  }
  // Clearing the log lets onlyLaunch see just this run's single launch.
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = speech_test::onlyLaunch();
  // The kernel receives 13 arguments. Arguments 10 and 11 carry the look-back and look-ahead
  // steps, and they match the values set before the refused call.
  ASSERT_EQ(r.args.size(), 13u);
  EXPECT_EQ(r.args[10].i, 3);
  EXPECT_EQ(r.args[11].i, 1);
}

}  // namespace
