// How ovraBiasActivationGluBackward launches: the instance per data type and
// activation, the fourteen arguments, the host tiling of rows and column
// pairs against a step-by-step rendering of its definition over many device
// budgets, the bias-only launch, devices it cannot tile, the bias pointers
// without a bias descriptor, failed launches and the registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_backward/glu_backward_test_util.h"

namespace {

using glu_backward_test::BwdArgs;
using glu_backward_test::BwdCall;

constexpr int64_t kReserve = 0x20000;

std::string kernelName(ovraDataType_t dtype, int act) {
  const std::string a = std::to_string(act);
  switch (dtype) {
    case OVRA_DTYPE_HALF:
      return "_Z40QDXUnion1KernelBiasActivationGluBackwardIDhfLi" + a + "EEvPKvS1_S1_PvS2_iiiiiiiii";
    case OVRA_DTYPE_BFLOAT16:
      return "_Z40QDXUnion1KernelBiasActivationGluBackwardI15__kesh_bfloat16fLi" + a + "EEvPKvS2_S2_PvS3_iiiiiiiii";
    default:
      return "_Z40QDXUnion1KernelBiasActivationGluBackwardIffLi" + a + "EEvPKvS1_S1_PvS2_iiiiiiiii";
  }
}

class GluBackwardLaunch : public training_test::DryLaunchTest {};

// The nine int arguments after the pointers.
struct Blocks {
  int M, m_block_size, m_block_num, N, n_block_size, n_block_num, width, lram_offset, sram_offset;
  bool operator==(const Blocks& o) const {
    return M == o.M && m_block_size == o.m_block_size && m_block_num == o.m_block_num && N == o.N &&
           n_block_size == o.n_block_size && n_block_num == o.n_block_num && width == o.width &&
           lram_offset == o.lram_offset && sram_offset == o.sram_offset;
  }
};
std::ostream& operator<<(std::ostream& os, const Blocks& b) {
  return os << "{M " << b.M << ", mbs " << b.m_block_size << ", mbn " << b.m_block_num << ", N " << b.N << ", nbs "
            << b.n_block_size << ", nbn " << b.n_block_num << ", w " << b.width << ", lram " << b.lram_offset
            << ", sram " << b.sram_offset << "}";
}
Blocks blocksOf(const emu::LaunchRecord& r) {
  const auto i = [&](int k) { return static_cast<int>(r.args[k].i); };
  return {i(5), i(6), i(7), i(8), i(9), i(10), i(11), i(12), i(13)};
}

// The tiling as its definition reads, one step at a time: rows grow by 2
// while a block fits, or columns shrink by 2 until two rows fit; then the
// blocks are balanced. false when no block fits.
bool literalTiling(int M, int N, int cores, int clusters, int64_t lram, int64_t sram, bool gelu, bool bias, int width,
                   Blocks* out) {
  const auto cdiv = [](int64_t a, int64_t b) { return (a + b - 1) / b; };
  const auto align = [&](int64_t v) { return cdiv(v, 128) * 128; };
  const int64_t n_per_core = cdiv(cdiv(N, clusters), cores);
  const int64_t F = gelu ? 11 : 10, beta = bias ? 1 : 0;
  const auto A = [&](int64_t m, int64_t n) { return align(4 * m * n); };
  const auto B = [&](int64_t n) { return align(4 * n); };
  const auto fits = [&](int64_t m, int64_t n) {
    return F * A(m, n) + 8 * beta * B(n) <= lram && cores * (10 * A(m, n) + 8 * beta * B(n)) <= sram;
  };
  int64_t mb, nb = n_per_core;
  if (fits(2, n_per_core)) {
    const int64_t top = M % 2 == 0 ? M : M + 1;
    int64_t last = 0;
    bool all = true;
    for (int64_t m = 2; m <= top; m += 2) {
      if (!fits(m, n_per_core)) {
        all = false;
        break;
      }
      last = m;
    }
    mb = all ? M : last;
  } else {
    mb = std::min(2, M);
    while (!fits(2, nb)) {
      if (nb <= 2) return false;
      nb -= 2;
    }
  }
  const int64_t nbn = cdiv(n_per_core, nb), mbn = cdiv(M, mb);
  const int64_t nbs = cdiv(n_per_core, nbn), mbs = cdiv(M, mbn);
  *out = {M,
          static_cast<int>(mbs),
          static_cast<int>(cdiv(M, mbs)),
          N,
          static_cast<int>(nbs),
          static_cast<int>(cdiv(n_per_core, nbs)),
          width,
          static_cast<int>(4 * A(mbs, nbs) + 4 * beta * B(nbs)),
          static_cast<int>(cores * (5 * A(mbs, nbs) + 4 * beta * B(nbs)))};
  return true;
}

TEST_F(GluBackwardLaunch, InstancePerTypeAndActivation) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (ovraActivationMode_t mode : {OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_SILU}) {
      BwdCall c;
      c.dtype = dtype;
      c.mode = mode;
      BwdArgs a(c);
      emu::clearLaunchLog();
      ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
      EXPECT_EQ(onlyLaunch().kernel, kernelName(dtype, mode == OVRA_ACTIVATION_GELU ? 0 : 1));
    }
  }
}

// Cluster limit 8, 4 cores, N = 10, M = 3 with a bias: one column pair per
// core and every tried row count fits, so the row block is M itself.
TEST_F(GluBackwardLaunch, ArgumentsOfTheDefinitionExample) {
  BwdCall c;
  c.in_dims = {3, 20};
  BwdArgs a(c);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = onlyLaunch();
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(r.dim.x, 4u);
  EXPECT_EQ(r.dim.y, 8u);
  EXPECT_EQ(r.dim.z, 1u);
  ASSERT_EQ(r.args.size(), 14u);
  const void* ptrs[] = {a.input_ptr, a.grad_output_ptr, a.bias_ptr, a.grad_input_ptr, a.grad_bias_ptr};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
  EXPECT_EQ(blocksOf(r), (Blocks{3, 3, 1, 10, 1, 1, 4, 4 * 128 + 4 * 128, 4 * (5 * 128 + 4 * 128)}));
}

// Many budgets, shapes and devices: the launch carries the blocks the
// definition gives, or the call ends in NOT_SUPPORTED where no block fits.
TEST_F(GluBackwardLaunch, TilingFollowsTheDefinition) {
  std::mt19937 gen(2024);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  int refused = 0, row_grown = 0, col_shrunk = 0;
  for (int trial = 0; trial < 300; ++trial) {
    const int cores = pick(0, 1) ? 4 : 8, clusters = pick(1, 8);
    const int64_t lram = pick(0, 3) == 0 ? pick(0, 6000) : pick(0, 1 << 20);
    const int64_t sram = pick(0, 3) == 0 ? pick(0, 60000) : pick(0, 4 << 20);
    const int M = pick(1, 2000), N = pick(1, 500);
    const bool gelu = pick(0, 1) != 0, bias = pick(0, 1) != 0;
    const ovraDataType_t dtype = pick(0, 1) ? OVRA_DTYPE_FLOAT : OVRA_DTYPE_HALF;
    SCOPED_TRACE(testing::Message() << "cores " << cores << " clusters " << clusters << " lram " << lram << " sram "
                                    << sram << " M " << M << " N " << N << " gelu " << gelu << " bias " << bias);
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, cores));
    ASSERT_TRUE(emu::setClusterLimit(0, clusters));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, static_cast<int>(kReserve + lram)));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 774, static_cast<int>(kReserve + sram)));
    BwdCall c;
    c.dtype = dtype;
    c.in_dims = {M, 2 * N};
    c.has_bias = bias;
    c.mode = gelu ? OVRA_ACTIVATION_GELU : OVRA_ACTIVATION_SILU;
    BwdArgs a(c);
    emu::clearLaunchLog();
    Blocks want{};
    const int width = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
    if (!literalTiling(M, N, cores, clusters, lram, sram, gelu, bias, width, &want)) {
      ++refused;
      EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
      EXPECT_EQ(emu::launchCount(), 0u);
      continue;
    }
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    const Blocks got = blocksOf(onlyLaunch());
    EXPECT_EQ(got, want);
    if (got.m_block_size > 2) ++row_grown;
    if (got.n_block_num > 1) ++col_shrunk;
  }
  // The trials reach every branch.
  EXPECT_GT(refused, 0);
  EXPECT_GT(row_grown, 0);
  EXPECT_GT(col_shrunk, 0);
}

// No input rows but a bias: the launch carries M = 0 and zero blocks.
TEST_F(GluBackwardLaunch, BiasOnlyLaunch) {
  BwdCall c;
  c.in_dims = {0, 8};
  BwdArgs a(c);
  a.input_ptr = a.grad_output_ptr = nullptr;
  a.grad_input_ptr = nullptr;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = onlyLaunch();
  EXPECT_EQ(r.error, vuskSuccess);
  EXPECT_EQ(r.args[2].ptr, a.bias_ptr);
  EXPECT_EQ(r.args[4].ptr, a.grad_bias_ptr);
  EXPECT_EQ(blocksOf(r), (Blocks{0, 0, 0, 4, 0, 0, 4, 0, 0}));
}

// Devices without cores or clusters cannot be tiled: a status and a line,
// never a division by zero.
TEST_F(GluBackwardLaunch, DevicesWithoutTiling) {
  const std::string head = "[ovraBiasActivationGluBackward] cannot tile the work: ";
  struct FactRow {
    int cores, clusters, lram, sram;
    std::string line;
  };
  const FactRow rows[] = {
      {0, 8, 786432, 4194304,
       "0 cores per cluster, cluster limit 8, 655360 bytes of usable LRAM, 4063232 bytes of usable SRAM."},
      {4, 0, 786432, 4194304,
       "4 cores per cluster, cluster limit 0, 655360 bytes of usable LRAM, 4063232 bytes of usable SRAM."},
      {4, 8, 131072, 4194304,
       "4 cores per cluster, cluster limit 8, 0 bytes of usable LRAM, 4063232 bytes of usable SRAM."},
      {4, 8, 786432, 131072 + 4000,
       "4 cores per cluster, cluster limit 8, 655360 bytes of usable LRAM, 4000 bytes of usable SRAM."},
  };
  for (const FactRow& row : rows) {
    SCOPED_TRACE(row.line);
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores));
    ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, row.lram));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 774, row.sram));
    BwdArgs a(BwdCall{});
    restartLog();
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(logText(), ovra_test::errorLine(head + row.line));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// Without a bias descriptor the bias pointers the caller passed play no
// part: the kernel gets none, and so writes no bias gradient.
TEST_F(GluBackwardLaunch, BiasPointersWithoutDescriptorAreDropped) {
  BwdCall c;
  c.has_bias = false;
  BwdArgs a(c);
  a.bias_ptr = a.bias->ptr;
  a.grad_bias_ptr = a.grad_bias->ptr;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = onlyLaunch();
  EXPECT_EQ(r.args[2].ptr, nullptr);
  EXPECT_EQ(r.args[4].ptr, nullptr);
}

// A refused launch or configuration ends in EXECUTION_FAILED with one line.
TEST_F(GluBackwardLaunch, FailedLaunch) {
  BwdArgs a(BwdCall{});
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  restartLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(),
            ovra_test::errorLine(std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown) +
                                 " after invoke kernel (QDXUnion1KernelBiasActivationGluBackward<<<k_dim, k_type, "
                                 "queue>>>( input, grad_output, bias, grad_input, grad_bias, M, m_block_size, "
                                 "m_block_num, N, n_block_size, n_block_num, input_dtype_width, lram_pingpong_offset, "
                                 "sram_pingpong_offset))"));
  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(GluBackwardLaunch, SixKernelsRegistered) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16})
    for (int act : {0, 1}) training_test::expectRegistered(kernelName(dtype, act), 14);
  training_test::expectNoRegistrationProblem("GluBackward");
}

}  // namespace
