// How ovraBiasDropoutAddFusedTrain launches: the kernel slot per data type
// and size, the Block grid, the fifteen arguments (probability as integer
// bits and keep probability, sizes, offset and key words), failed launches
// and the registration of the six kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"

namespace {

using dropout_test::DropArgs;
using dropout_test::DropCall;

// Entry i of the first three is the 32-bit-index kernel for float, half and bfloat16, the order
// SlotPerTypeAndGrid checks. Entry 3 is the float kernel taken once the element count reaches
// 2^31.
const char* const kKernels[6] = {
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIffiEvPKvS1_S1_PvS2_S2_ffllljjjj",
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIDhfiEvPKvS1_S1_PvS2_S2_ffllljjjj",
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxI15__kesh_bfloat16fiEvPKvS2_S2_PvS3_S3_ffllljjjj",
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIfflEvPKvS1_S1_PvS2_S2_ffllljjjj",
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxIDhflEvPKvS1_S1_PvS2_S2_ffllljjjj",
    "_Z44QDXBlockKernelBiasDropoutAddFusedTrainPhiloxI15__kesh_bfloat16flEvPKvS2_S2_PvS3_S3_ffllljjjj",
};

class DropoutLaunch : public training_test::DryLaunchTest {};

TEST_F(DropoutLaunch, SlotPerTypeAndGrid) {
  const ovraDataType_t types[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  for (int i = 0; i < 3; ++i) {
    DropCall c;
    c.dtype = types[i];
    // Half runs with a bool mask and the others with uint8, so the expected kernel depends on the
    // data type alone, whichever mask type is used.
    c.mask_dtype = i == 1 ? OVRA_DTYPE_BOOL : OVRA_DTYPE_UINT8;
    DropArgs a(c);
    // The log is cleared before each run so that onlyLaunch sees this call's single record.
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = onlyLaunch();
    EXPECT_EQ(r.kernel, kKernels[i]);
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_BLOCK);
    EXPECT_EQ(r.dim.x, 1u);
    EXPECT_EQ(r.dim.y, 32u);  // 4 cores x 8 clusters, one Block task each
    EXPECT_EQ(r.dim.z, 1u);
  }
  // With the cluster limit at 3 the grid is 4 x 3 = 12 Block tasks, which shows that y follows the
  // usable cluster count.
  ASSERT_TRUE(emu::setClusterLimit(0, 3));
  DropArgs a(DropCall{});
  emu::clearLaunchLog();
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(onlyLaunch().dim.y, 12u);
}

// p, seed and offset as the kernel receives them.
TEST_F(DropoutLaunch, ArgumentsFromProbabilityAndGenerator) {
  struct ArgRow {
    float p;
    uint64_t seed, offset;
    uint32_t p_shift;
    double one_minus_p;
    uint32_t offset_low, offset_high, key0, key1;
  };
  // The probability arrives as (1 - p) x 2^30 in integer bits. For 0.1f that is 1073741824 -
  // 107374184 = 966367640. The offset arrives as offset / 4, split into words: 10 gives low 2;
  // 2^34 gives low 0, high 1; 2^64 - 1 gives 2^62 - 1, low 0xffffffff, high 0x3fffffff. The seed's
  // low and high words become key0 and key1.
  const ArgRow rows[] = {
      {0.0f, 42, 0, 1u << 30, 1.0, 0, 0, 42, 0},
      {1.0f, 42, 10, 0, 0.0, 2, 0, 42, 0},
      {0.5f, (uint64_t{1} << 32) + 5, uint64_t{1} << 34, 1u << 29, 0.5, 0, 1, 5, 1},
      {0.1f, ~uint64_t{0}, ~uint64_t{0}, 966367640u, 0.9f, 0xffffffffu, 0x3fffffffu, 0xffffffffu, 0xffffffffu},
  };
  for (const ArgRow& row : rows) {
    SCOPED_TRACE(row.p);
    DropCall c;
    c.p = row.p;
    c.seed = row.seed;
    c.offset = row.offset;
    DropArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = onlyLaunch();
    ASSERT_EQ(r.args.size(), 15u);
    // Slot 3 is the workspace, which the forward call passes as null.
    const void* ptrs[] = {a.input_ptr, a.bias_ptr, a.residual_ptr, nullptr, a.mask_ptr, a.output_ptr};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
    EXPECT_EQ(static_cast<uint32_t>(r.args[6].u), row.p_shift);  // an integer in a float's bits
    EXPECT_FLOAT_EQ(r.args[7].f, row.one_minus_p);
    // These are the default call's sizes in launch order: seq_len 2, batch 3, hidden_size 8.
    EXPECT_EQ(r.args[8].i, 2);
    EXPECT_EQ(r.args[9].i, 3);
    EXPECT_EQ(r.args[10].i, 8);
    EXPECT_EQ(r.args[11].u, row.offset_low);
    EXPECT_EQ(r.args[12].u, row.offset_high);
    EXPECT_EQ(r.args[13].u, row.key0);
    EXPECT_EQ(r.args[14].u, row.key1);
  }
}

// 2^31 - 1 elements still take the 32-bit-index kernel; one more the 64-bit one.
TEST_F(DropoutLaunch, IndexWidthBySize) {
  // 2^31 - 1 elements still fit a signed 32-bit index, and 2^31 do not, so the second size moves
  // to kernel entry 3.
  const std::vector<std::pair<int64_t, int>> sizes = {{(int64_t{1} << 31) - 1, 0}, {int64_t{1} << 31, 3}};
  for (const auto& s : sizes) {
    training_test::Desc big(OVRA_DTYPE_FLOAT, {1, 1, s.first});
    training_test::Desc big_mask(OVRA_DTYPE_UINT8, {1, 1, s.first});
    DropCall c;
    // Without a bias, only input, residual, output and mask need the large shape.
    c.has_bias = false;
    DropArgs a(c);
    a.input_desc = a.residual_desc = a.output_desc = big.desc;
    a.mask_desc = big_mask.desc;
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(onlyLaunch().kernel, kKernels[s.second]);
  }
}

TEST_F(DropoutLaunch, FailedLaunch) {
  DropArgs a(DropCall{});
  // A launch error becomes EXECUTION_FAILED and a single error line that quotes the launch
  // expression with all fifteen arguments.
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown) +
                                 " after invoke kernel (chooseKernels[kernel_index]<<<k_dim, k_type, queue>>>( (const "
                                 "void *)input, (const void *)bias, (const void *)residual, (void *)workspace, (void "
                                 "*)mask, (void *)output, p_shift, 1 - p, seq_len, batch, hidden_size, offset_low, "
                                 "offset_high, key0, key1))"));
  // A grid the runtime does not take: no cores.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  // The rejected grid is still recorded as a launch, but it does not run.
  EXPECT_FALSE(onlyLaunch().executed);
  // Four cores are restored here, so the next failure comes only from the injected fault.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 4));
  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  // A failure while pushing the configuration stops the call before anything is recorded as a
  // launch.
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(DropoutLaunch, SixKernelsRegistered) {
  // Each kernel must be registered with 15 parameters, the count
  // ArgumentsFromProbabilityAndGenerator checks.
  for (const char* name : kKernels) training_test::expectRegistered(name, 15);
  training_test::expectNoRegistrationProblem("Dropout");
}

}  // namespace
