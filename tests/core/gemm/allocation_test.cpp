// The tile searches run on every call of the operators that use them: they
// allocate nothing (once the verbose-log sites have decided).
#include <gtest/gtest.h>

#include <atomic>

#include "core/fuse_gemm_policy.h"
#include "support/device_tensor.h"
#include "support/malloc_new.h"

namespace {
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// Counts the program's allocations while g_counting is set.
bool ovra_test::allocationAllowed(bool) {
  if (g_counting.load(std::memory_order_relaxed)) ++g_allocations;
  return true;
}

namespace {

class TilingAllocations : public ovra_test::DeviceTest {
 protected:
  long allocationsOf(const std::function<void()>& f) {
    f();  // the verbose-log sites decide on their first run
    g_allocations = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocations.load();
  }
};

TEST_F(TilingAllocations, NoneOnTheHostPath) {
  EXPECT_EQ(allocationsOf([] {
              const Tiler t(256, 1024, 3072, true, false, 0, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, 4194304, 524288, 1048576,
                            1, 8, 372, false, 512);
              EXPECT_TRUE(t.found());
            }),
            0);
  EXPECT_EQ(allocationsOf([&] {
              TileInfo tile{};
              vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION1;
              vuskDim3_t dim{0, 0, 0};
              EXPECT_EQ(GemmLgKernelPolicy::setGemmLgPolicy(handle, tile, type, dim, 128, 1024, 1024, OVRA_DTYPE_HALF,
                                                            OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, 0, 0, false, 512),
                        OVRA_STATUS_SUCCESS);
            }),
            0);
  EXPECT_EQ(allocationsOf([] {
              TileInfoLt tile{};
              GemmFuseOp op{1, 0, 0};
              GemmLtPolicy::searchTileLt(64, 8192, 4096, 3, 8, 592, 786432, 1048576, 4194304, 8, 4, 409.6, 1.5, true,
                                         OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, tile, op);
            }),
            0);
}

}  // namespace
