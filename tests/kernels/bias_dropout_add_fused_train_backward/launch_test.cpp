// How ovraBiasDropoutAddFusedTrainBackward launches: one kernel without a
// bias gradient, two with one (same grid), the slots per data type and size,
// the arguments, failures of either launch, and the twelve registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train_backward/dropout_backward_test_util.h"

namespace {

using dropout_backward_test::BackArgs;
using dropout_backward_test::BackCall;

// Builds the Itanium-mangled kernel name for slot 0 to 5. slot % 3 picks the element type (f
// float, Dh half, the named bfloat16 type), and slot < 3 picks int indices, otherwise long. For
// example, slot 4 gives half with long indices. The bfloat16 name takes one more substitution
// entry, so its tail numbers are one higher. The trailing float, three longs and bool are
// p_scalar, seq_len, batch, hidden_size and has_bias.
std::string dropoutAddName(int slot) {
  const char* types[3] = {"f", "Dh", "15__kesh_bfloat16"};
  const std::string tail = slot % 3 == 2 ? "PKvS2_PvS3_S3_S3_" : "PKvS1_PvS2_S2_S2_";
  return std::string("_Z42QDXBlockKernelDropoutAddFusedTrainBackwardI") + types[slot % 3] + "f" +
         (slot < 3 ? "i" : "l") + "Ev" + tail + "flllb";
}
// Uses the same scheme without the trailing bool, because the bias kernel takes no has_bias
// argument.
std::string biasName(int slot) {
  const char* types[3] = {"f", "Dh", "15__kesh_bfloat16"};
  const std::string tail = slot % 3 == 2 ? "PKvS2_PvS3_S3_S3_" : "PKvS1_PvS2_S2_S2_";
  return std::string("_Z31QDXBlockKernelBiasTrainBackwardI") + types[slot % 3] + "f" + (slot < 3 ? "i" : "l") + "Ev" +
         tail + "flll";
}

class DropoutBackwardLaunch : public training_test::DryLaunchTest {};

// Runs each type without and with a bias gradient, and switches the mask type between UINT8 and
// BOOL along the way so that both mask types are exercised.
TEST_F(DropoutBackwardLaunch, OneOrTwoLaunches) {
  const ovraDataType_t types[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  for (int slot = 0; slot < 3; ++slot) {
    for (bool bias : {false, true}) {
      SCOPED_TRACE(std::to_string(slot) + (bias ? " bias" : ""));
      BackCall c;
      c.dtype = types[slot];
      c.has_bias = bias;
      c.mask_dtype = bias ? OVRA_DTYPE_BOOL : OVRA_DTYPE_UINT8;
      BackArgs a(handle, c);
      emu::clearLaunchLog();
      ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
      const std::vector<emu::LaunchRecord> log = emu::launchLog();
      ASSERT_EQ(log.size(), bias ? 2u : 1u);
      EXPECT_EQ(log[0].kernel, dropoutAddName(slot));
      if (bias) {
        EXPECT_EQ(log[1].kernel, biasName(slot));
      }
      for (const emu::LaunchRecord& r : log) {
        EXPECT_EQ(r.type, VUSK_FUNC_TYPE_BLOCK);
        EXPECT_EQ(r.dim.x, 4u);
        EXPECT_EQ(r.dim.y, 8u);
        EXPECT_EQ(r.dim.z, 1u);
        // Both kernels get the same ten leading arguments: the six buffers (diff_bias_ptr null
        // without bias), then the scale 2 = 1 / (1 - 0.5), then 2, 3 and 8 from the default dims.
        const void* ptrs[] = {a.diff_y_ptr,     a.mask_ptr,          a.workspace,
                              a.diff_input_ptr, a.diff_residual_ptr, a.diff_bias_ptr};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
        EXPECT_FLOAT_EQ(r.args[6].f, 2.0);
        EXPECT_EQ(r.args[7].i, 2);
        EXPECT_EQ(r.args[8].i, 3);
        EXPECT_EQ(r.args[9].i, 8);
      }
      // Only the dropout-add kernel has the eleventh argument, has_bias, passed as 1 or 0.
      ASSERT_EQ(log[0].args.size(), 11u);
      EXPECT_EQ(log[0].args[10].i, bias ? 1 : 0);
      if (bias) {
        EXPECT_EQ(log[1].args.size(), 10u);
      }
    }
  }
}

// 1 / (1 - p), and 1 for p = 1 (nothing kept, no division by zero).
TEST_F(DropoutBackwardLaunch, Scale) {
  // The 0.9 row computes 1 - 0.9f in float, so the expected value follows the rounding of the
  // float p.
  const std::pair<float, double> rows[] = {{0.5f, 2.0}, {0.0f, 1.0}, {1.0f, 1.0}, {0.9f, 1.0 / (1.0f - 0.9f)}};
  for (const auto& row : rows) {
    BackCall c;
    c.p = row.first;
    c.has_bias = false;
    BackArgs a(handle, c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_FLOAT_EQ(emu::launchLog()[0].args[6].f, row.second) << row.first;
  }
}

TEST_F(DropoutBackwardLaunch, IndexWidthBySize) {
  // 2^31 - 1 elements still use int indices (slot 0, float). 2^31 elements switch to the
  // long-index float kernel, slot 3.
  const std::pair<int64_t, int> sizes[] = {{(int64_t{1} << 31) - 1, 0}, {int64_t{1} << 31, 3}};
  for (const auto& s : sizes) {
    BackCall c;
    c.has_bias = false;
    BackArgs a(handle, c);
    // Only the descriptors are replaced. The pointers still refer to the small default tensors,
    // and big_dy and big_mask stay alive until after run().
    training_test::Desc big_dy(OVRA_DTYPE_FLOAT, {s.first, 1, 1});
    training_test::Desc big_mask(OVRA_DTYPE_UINT8, {s.first, 1, 1});
    a.diff_y_desc = a.diff_input_desc = a.diff_residual_desc = big_dy.desc;
    a.mask_desc = big_mask.desc;
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchLog()[0].kernel, dropoutAddName(s.second));
  }
}

// A failed first launch stops the call before the bias launch; a failed bias
// launch reports its own text.
TEST_F(DropoutBackwardLaunch, FailedLaunches) {
  const std::string found = std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown);
  BackArgs a(handle, BackCall{});
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(
                found + " after invoke kernel (chooseDropoutAddKernels[kernel_index]<<<k_dim, k_type, queue>>>( "
                        "(const void *)diff_y, (const void *)mask, (void *)workspace, (void *)diff_input, (void "
                        "*)diff_residual, (void *)diff_bias, p_scalar, seq_len, batch, hidden_size, has_bias))"));
  EXPECT_EQ(emu::launchCount(), 1u);

  // skip=1 lets the first launch succeed and fails the second one, the bias launch. That launch
  // logs its own expression, and two launches are counted.
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown, /*skip=*/1);
  restartLog();
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(found +
                                 " after invoke kernel (chooseBiasKernels[kernel_index]<<<k_dim, k_type, queue>>>( "
                                 "(const void *)diff_y, (const void *)mask, (void *)workspace, (void *)diff_input, "
                                 "(void *)diff_residual, (void *)diff_bias, p_scalar, seq_len, batch, hidden_size))"));
  EXPECT_EQ(emu::launchCount(), 2u);
}

// Covers all six slots for both kernels, with the argument counts 11 and 10 that the launch log
// shows.
TEST_F(DropoutBackwardLaunch, TwelveKernelsRegistered) {
  for (int slot = 0; slot < 6; ++slot) {
    training_test::expectRegistered(dropoutAddName(slot), 11);
    training_test::expectRegistered(biasName(slot), 10);
  }
  training_test::expectNoRegistrationProblem("TrainBackward");
}

}  // namespace
