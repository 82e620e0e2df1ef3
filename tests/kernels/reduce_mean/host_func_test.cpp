// Reduce mean, host functions on their own: the axis fold, the case split,
// the workspace rules, the 2-D policy, the 1-D and 3-D block sizing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/reduce_mean/reduce_mean.h"
#include "reduce_mean_test_util.h"

namespace {

using namespace reduce_mean_test;
using ovra_extra::reduce_mean::chooseCase;
using ovra_extra::reduce_mean::ReduceMeanCase;

// One fold: the tensor shape, the axes to reduce, and the expected left, mid and right products.
// The products are checked only when the axes form a continuous run.
struct FoldCase {
  std::vector<int> dims, axes;
  unsigned left, mid, right;
  bool discontinuous;
};

TEST(ReduceMeanFold, Table) {
  // Worked rows: {3,4,5,6} with axes {2,1} gives left 3, mid 4*5 = 20 and right 6. In {2,1,4} with
  // axes {0,2}, the size-1 axis between them lets the two fold into mid 8. {2,1,4} with axis {1}
  // reduces a size-1 axis and puts all 8 elements in left. The 8-D row gives left 2*3*4, mid 5*6*7
  // and right 8*9.
  const FoldCase rows[] = {
      {{2, 3, 4}, {1}, 2, 3, 4, false},
      {{2, 3, 4}, {1, 0}, 1, 6, 4, false},
      {{2, 3, 4}, {0, 1}, 1, 6, 4, false},
      {{3, 4, 5, 6}, {2, 1}, 3, 20, 6, false},
      {{2, 3, 4}, {0, 2}, 0, 0, 0, true},
      {{2, 1, 4}, {0, 2}, 1, 8, 1, false},
      {{2, 3, 1, 4}, {1, 3}, 2, 12, 1, false},
      {{2, 1, 4}, {1}, 8, 1, 1, false},
      {{5, 1, 1}, {0}, 1, 5, 1, false},
      {{1, 1, 1}, {0}, 1, 1, 1, false},
      {{2, 0, 3}, {1}, 2, 0, 3, false},
      // Repeated axes count once.
      {{2, 3, 4, 5}, {1, 1, 2}, 2, 12, 5, false},
      {{2, 3, 4, 5}, {3, 0, 0}, 0, 0, 0, true},
      {{2, 3, 4, 5, 6, 7, 8, 9}, {3, 4, 5}, 24, 30 * 7, 72, false},
  };
  for (const FoldCase& r : rows) {
    ovraTensorDescriptor_t desc = nullptr;
    ASSERT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, static_cast<int>(r.dims.size()),
                                      r.dims.data()),
              OVRA_STATUS_SUCCESS);
    // The start values differ from most expected results, and discontinuous starts true, so a
    // continuous row passes only if the function writes every output.
    unsigned left = 1, mid = 1, right = 1;
    bool discontinuous = true;
    reduceMeanParseAxis(desc, r.axes, left, mid, right, discontinuous);
    // The message shows the rank and the first axis, because the row index is not printed.
    EXPECT_EQ(discontinuous, r.discontinuous) << r.dims.size() << " dims, first axis " << r.axes[0];
    if (!r.discontinuous) {
      EXPECT_EQ(left, r.left);
      EXPECT_EQ(mid, r.mid);
      EXPECT_EQ(right, r.right);
    }
    // Destroyed per row, so each row uses a fresh tensor descriptor.
    ovraDestroyTensorDescriptor(desc);
  }
}

TEST(ReduceMeanCases, Table) {
  struct Row {
    unsigned left, mid, right;
    ReduceMeanCase expected;
  };
  // Boundary pairs: at left 2, mid 20961 is short-left 1-D while 20960 is 2-D. At mid 30000, left
  // 4 is short-left 1-D while left 5 is 2-D. At mid 1960, right 320 is short-left 3-D while 321 is
  // 3-D. At right 16377, mid 319 is short-left 3-D while 320 is 3-D. Every row with mid 1 is 3-D.
  const Row rows[] = {
      {1, 100, 1, ReduceMeanCase::k1D},           {1, 2, 1, ReduceMeanCase::k1D},
      {4, 30000, 1, ReduceMeanCase::kShortLeft1D}, {2, 20961, 1, ReduceMeanCase::kShortLeft1D},
      {2, 20960, 1, ReduceMeanCase::k2D},          {5, 30000, 1, ReduceMeanCase::k2D},
      {3, 100, 1, ReduceMeanCase::k2D},            {1, 100, 7, ReduceMeanCase::k2D},
      {2, 2000, 300, ReduceMeanCase::kShortLeft3D}, {3, 1960, 320, ReduceMeanCase::kShortLeft3D},
      {2, 100, 20000, ReduceMeanCase::kShortLeft3D}, {2, 319, 16377, ReduceMeanCase::kShortLeft3D},
      {2, 100, 1000, ReduceMeanCase::k3D},         {5, 2000, 300, ReduceMeanCase::k3D},
      {3, 1960, 321, ReduceMeanCase::k3D},         {2, 320, 16377, ReduceMeanCase::k3D},
      {6, 1, 1, ReduceMeanCase::k3D},              {1, 1, 1, ReduceMeanCase::k3D},
      {2, 1, 5, ReduceMeanCase::k3D},
  };
  for (const Row& r : rows)
    EXPECT_EQ(chooseCase(r.left, r.mid, r.right), r.expected) << r.left << ", " << r.mid << ", " << r.right;
}

TEST(ReduceMeanWorkspace, Rules) {
  const uint64_t N = 8, K = 4;
  struct Row {
    unsigned left, mid, right;
    uint64_t size;
  };
  // Worked sizes: {1,100,50} gives 200*N*K = 200*8*4 = 6400, and {1,100,5000} gives 20000*N =
  // 160000. Shapes such as {1,10,50}, {2,50,20000} and {1,1,1} give 0.
  const Row rows[] = {
      {1, 100, 1, 4 * N * K},      {3, 30000, 1, 4 * N * K},    {1, 100, 50, 200 * N * K}, {1, 10, 50, 0},
      {100, 10, 1, 0},             {100, 100, 1, 400 * N},      {1, 100, 5000, 20000 * N}, {2, 2000, 300, 1200 * N * K},
      {2, 100, 20000, 80000 * N * K}, {2, 50, 20000, 0},        {5, 3000, 10, 0},          {1, 1, 1, 0},
      {2, 0, 3, 0},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(getReduceMeanNewWorkspaceSize(r.left, r.mid, r.right, 4, 0, N, K, true, true), r.size)
        << r.left << ", " << r.mid << ", " << r.right;
    // With indices every size doubles.
    EXPECT_EQ(getReduceMeanNewWorkspaceSize(r.left, r.mid, r.right, 4, 1, N, K, true, true), 2 * r.size);
  }
  // Sizes past 32 bits are not wrapped.
  EXPECT_EQ(getReduceMeanNewWorkspaceSize(1, 100000000, 50000000, 4, 0, 64, 64, true, true),
            uint64_t{64} * 4 * 50000000);
}

// The size follows the case: a case without partial results sizes 0, and the
// 1-D cases size one float per core.
TEST(ReduceMeanWorkspace, FollowsTheCase) {
  // The values sit on each side of the thresholds in the case table, such as 320/321, 1959/1960,
  // 16376/16377 and 20960/20961.
  const unsigned values[] = {1, 2, 3, 4, 5, 63, 64, 65, 300, 320, 321, 1959, 1960, 3072, 3073, 16376, 16377, 20960,
                             20961, 30000};
  for (unsigned l : {1u, 2u, 4u, 5u, 100u})
    for (unsigned m : values)
      for (unsigned r : values) {
        // N is 2 and K is 4 here, so the 1-D cases' 32 equals 4*2*4.
        const uint64_t size = getReduceMeanNewWorkspaceSize(l, m, r, 4, 0, 2, 4, true, true);
        const ReduceMeanCase c = chooseCase(l, m, r);
        // The 2-D and short-left 3-D sizes vary with shape, so only the 1-D and 3-D cases are
        // pinned.
        if (c == ReduceMeanCase::k1D || c == ReduceMeanCase::kShortLeft1D) {
          EXPECT_EQ(size, 32u) << l << ", " << m << ", " << r;
        }
        if (c == ReduceMeanCase::k3D) {
          EXPECT_EQ(size, 0u) << l << ", " << m << ", " << r;
        }
      }
}

// Fixture on an emulated 7R2100 device with a handle. The device is set before ovraCreate, and the
// handle is destroyed before the base TearDown.
class ReduceMeanHostFunc : public ReduceMeanTest {
 protected:
  void SetUp() override {
    ReduceMeanTest::SetUp();
    ASSERT_TRUE(emu::setDevices({"7R2100"}));
    ASSERT_EQ(ovraCreate(&handle_), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroy(handle_);
    ReduceMeanTest::TearDown();
  }
  ovraHandle_t handle_ = nullptr;
};

TEST_F(ReduceMeanHostFunc, Policy2D) {
  // Limits device 0 to 2 clusters. Every row below expects either 1 or 2.
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  struct Row {
    unsigned left, mid, right, clusters;
  };
  // Pairs on each side of the cluster choice: {259,128,1} stays on 1 cluster, while one more left
  // or one more mid moves it to 2. {1,64,64} uses 1 cluster, but {1,64,65}, {1,65,64} and {1,64,1}
  // use 2.
  const Row rows[] = {{5, 100, 1, 1},      {1, 2, 2, 1},      {1, 64, 65, 2},   {1, 65, 64, 2},
                      {259, 128, 1, 1},    {260, 128, 1, 2},  {259, 129, 1, 2}, {1, 2000, 300, 2},
                      {1, 100, 20000, 2}, {1, 64, 64, 1},    {1, 64, 1, 2}};
  for (const Row& r : rows) {
    vuskDim3_t dim = {0, 0, 0};
    vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
    ASSERT_EQ(policyFunctionReduceMean2D(handle_, &dim, &type, r.left, r.mid, r.right), OVRA_STATUS_SUCCESS);
    // Every 2-D launch is a Union1 launch with 4 cores per cluster; only the cluster count varies.
    EXPECT_EQ(type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(dim.x, 4u);
    EXPECT_EQ(dim.y, r.clusters) << r.left << ", " << r.mid << ", " << r.right;
    EXPECT_EQ(dim.z, 1u);
  }
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  vuskDim3_t dim = {0, 0, 0};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  // After this device attribute is zeroed, the policy returns NOT_SUPPORTED instead of choosing
  // dimensions.
  EXPECT_EQ(policyFunctionReduceMean2D(handle_, &dim, &type, 259, 128, 1), OVRA_STATUS_NOT_SUPPORTED);
}

TEST_F(ReduceMeanHostFunc, Block1D) {
  struct Row {
    unsigned lram_space, block;
  };
  // Two blocks of floats in lram_space - 512 bytes, in steps of 32 floats.
  const Row rows[] = {{491520, 61376}, {512 + 256, 32}, {512 + 255, 0}, {511, 0}, {0, 0}};
  // Worked: 491520 - 512 = 491008, and half of that is 245504, or 61376 floats, already a multiple
  // of 32. 256 spare bytes give 128 per block, exactly 32 floats. 255 give less than 32 floats,
  // which rounds down to 0. The input type never changes the block.
  for (const Row& r : rows)
    for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8}) {
      // split starts at 77 to show the function leaves it alone. block starts at 1, so a 0 result
      // must actually be written.
      unsigned split = 77, block = 1;
      getReduceMean1DSplitAndBlock(handle_, 3, r.lram_space, 100000, split, block, OVRA_REDUCE_MEAN, dtype,
                                   OVRA_DTYPE_FLOAT, OVRA_REDUCE_NO_INDICES);
      EXPECT_EQ(block, r.block) << r.lram_space;
      EXPECT_EQ(split, 77u);
    }
}

TEST_F(ReduceMeanHostFunc, Blocks3D) {
  struct Row {
    int clusters;
    unsigned left, mid, right, right_block, mid_block, left_block, mode;
  };
  // LRAM 512 KiB: 480 KiB of space, a third of it 40 * 1024 floats.
  const Row rows[] = {
      {8, 8, 1000, 100, 100, 408, 1, 1}, {8, 64, 10, 100, 100, 16, 25, 1}, {8, 8, 3, 5000, 2560, 16, 1, 3},
      {8, 20, 1, 1, 128, 128, 1, 1},     {8, 8, 3, 3000, 2560, 16, 1, 1},  {8, 2, 100, 1000000, 2560, 16, 1, 3},
      // A cluster limit of 6 asks for 161 right elements per core: 24 cores.
      {6, 8, 3, 3864, 2560, 16, 1, 3},   {6, 8, 3, 3863, 2560, 16, 1, 1},  {8, 8, 3, 4096, 2560, 16, 1, 3},
      {8, 8, 3, 4095, 2560, 16, 1, 1},   {8, 8, 4000, 4, 4, 2048, 1, 1},
  };
  // At 8 clusters, right 4096 gives mode 3 and 4095 gives mode 1 with the same blocks. {8,3,3000}
  // also stays in mode 1.
  unsigned lram = 0, sram = 0;
  getReduceMeanRamSpaceSize(handle_, lram, sram);
  // 491520 = 480 * 1024, and SRAM is 1 MiB less 32 KiB, or 1015808.
  ASSERT_EQ(lram, 491520u);
  ASSERT_EQ(sram, 1048576u - 32768u);
  for (const Row& r : rows) {
    // Each row sets its own cluster limit on device 0 before sizing.
    ASSERT_TRUE(emu::setClusterLimit(0, r.clusters));
    unsigned lb = 0, mb = 0, rb = 0, mode = 0;
    getReduceMean3DBlock(handle_, r.left, r.mid, r.right, lram, 0, lb, mb, rb, mode, OVRA_REDUCE_MEAN,
                         OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_REDUCE_NO_INDICES);
    const std::string view = std::to_string(r.left) + ", " + std::to_string(r.mid) + ", " + std::to_string(r.right);
    EXPECT_EQ(rb, r.right_block) << view;
    EXPECT_EQ(mb, r.mid_block) << view;
    EXPECT_EQ(lb, r.left_block) << view;
    EXPECT_EQ(mode, r.mode) << view;
  }
  // mid 1 needs no size or device query: a device without cores changes nothing.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  unsigned lb = 0, mb = 0, rb = 0, mode = 0;
  getReduceMean3DBlock(handle_, 20, 1, 1, 0, 0, lb, mb, rb, mode, OVRA_REDUCE_MEAN, OVRA_DTYPE_INVALID,
                       OVRA_DTYPE_FLOAT, OVRA_REDUCE_NO_INDICES);
  // These are the same blocks and mode as the {20,1,1} row sized with full LRAM.
  EXPECT_EQ(lb, 1u);
  EXPECT_EQ(mb, 128u);
  EXPECT_EQ(rb, 128u);
  EXPECT_EQ(mode, 1u);
  // Without cores rule b cannot divide by the core count; the outcome is mode 1.
  getReduceMean3DBlock(handle_, 8, 3, 5000, lram, 0, lb, mb, rb, mode, OVRA_REDUCE_MEAN, OVRA_DTYPE_FLOAT,
                       OVRA_DTYPE_FLOAT, OVRA_REDUCE_NO_INDICES);
  // Only the mode is checked; the same shape gave mode 3 in the table above.
  EXPECT_EQ(mode, 1u);
}

}  // namespace
