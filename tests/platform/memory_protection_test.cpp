// Memory protection of the emulated accelerator: guard zones around device
// blocks checked after each kernel and at vuskFree, the quarantine of freed
// blocks, pointers one past a block's end, blocks of another device, and
// vuskFree of a block a running kernel uses.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "kesh_runtime.h"
#include "raw_kernels.h"
#include "vusk.h"

namespace {

class MemoryProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    ASSERT_EQ(vuskQueueCreate(&queue_), vuskSuccess);
  }
  void TearDown() override {
    vuskQueueDestroy(queue_);
    emu::reset();
  }
  template <typename Stub, typename... A>
  vuskError_t launch(Stub stub, A... args) {
    vuskGetLastError();
    if (__keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue_) != 0) return -1;
    stub(args...);
    return vuskPeekAtLastError();
  }
  static std::string at(const void* p) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", p);
    return buf;
  }

  vuskQueue_t queue_ = nullptr;
};

// A kernel that writes outside its block is enqueued fine, and the next sync
// reports the damage once, naming the block; the guard is whole again after.
TEST_F(MemoryProtection, KernelWritingOutsideItsBlockFailsAtSync) {
  struct Case {
    const char* what;
    size_t size;
    long offset;
    int count;
    const char* fault;  // expected text before " allocated at <block>", "" when none
    int64_t fault_offset;
  } cases[] = {
      {"inside the block", 64, 0, 64, "", 0},
      {"last byte of an odd-sized block", 13, 12, 1, "", 0},
      {"64-byte block written with 128 bytes", 64, 0, 128, "device memory overrun: 64 bytes past the block of size 64",
       127},
      {"one byte past an odd-sized block", 13, 13, 1, "device memory overrun: 1 bytes past the block of size 13", 13},
      {"a write that skips the block's end", 100, 140, 4, "device memory overrun: 44 bytes past the block of size 100",
       143},
      {"before the block", 64, -3, 2, "device memory underrun: 3 bytes before the block of size 64", -3},
      {"into a zero-byte block", 0, 0, 8, "device memory overrun: 8 bytes past the block of size 0", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    void* dev = nullptr;
    ASSERT_EQ(vuskMalloc(&dev, c.size), vuskSuccess);
    char* p = static_cast<char*>(dev);
    emu::clearLaunchLog();
    EXPECT_EQ(launch(rawk::poke, p, c.offset, c.count, 0x5a), vuskSuccess);
    const bool faulty = c.fault[0] != '\0';
    const auto log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].executed);
    if (!faulty) {
      EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess);
      EXPECT_EQ(log[0].kernel_error, vuskSuccess);
      EXPECT_EQ(log[0].fault_block, nullptr);
      EXPECT_EQ(p[c.offset], 0x5a);
    } else {
      EXPECT_EQ(vuskQueueSync(queue_), vuskErrorMemoryFault);
      EXPECT_EQ(vuskGetLastError(), vuskErrorMemoryFault);
      EXPECT_EQ(emu::lastErrorDetail(), std::string("kernel raw_poke failed: ") + c.fault + " allocated at " + at(dev));
      EXPECT_EQ(log[0].kernel_error, vuskErrorMemoryFault);
      EXPECT_EQ(log[0].fault_block, dev);
      EXPECT_EQ(log[0].fault_offset, c.fault_offset);
      EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess) << "reported once";
      // The guards were restored: a sound launch on the block passes, and so does freeing it.
      EXPECT_EQ(launch(rawk::poke, p, 0L, 0, 0), vuskSuccess);
      EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess);
    }
    EXPECT_EQ(vuskFree(dev), vuskSuccess);
  }
}

// The first damaged block of a launch is reported; a later sound launch on
// the queue does not hide it, and the failure stays with the queue it ran on.
TEST_F(MemoryProtection, FaultWaitsForItsOwnQueuesSync) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(vuskMalloc(&a, 32), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&b, 32), vuskSuccess);
  EXPECT_EQ(launch(rawk::poke, static_cast<char*>(a), 0L, 40, 1), vuskSuccess);
  EXPECT_EQ(launch(rawk::poke, static_cast<char*>(b), 0L, 32, 1), vuskSuccess);
  EXPECT_EQ(vuskQueueSync(nullptr), vuskSuccess);  // the default queue ran nothing
  EXPECT_EQ(vuskQueueSync(queue_), vuskErrorMemoryFault);
  EXPECT_NE(emu::lastErrorDetail().find("8 bytes past the block of size 32 allocated at " + at(a)), std::string::npos)
      << emu::lastErrorDetail();
  EXPECT_EQ(vuskFree(a), vuskSuccess);
  EXPECT_EQ(vuskFree(b), vuskSuccess);
}

// Damage the launch checks cannot see (a kernel that reached the block through
// a pointer stored in memory, here the host) is reported when the block is freed.
TEST_F(MemoryProtection, FreeReportsDamageNoLaunchReported) {
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 48), vuskSuccess);
  const emu::MemoryStats before = emu::memoryStats();
  static_cast<char*>(dev)[48 + 5] = 0;
  EXPECT_EQ(vuskFree(dev), vuskErrorMemoryFault);
  EXPECT_EQ(emu::lastErrorDetail(),
            "vuskFree: device memory overrun: 6 bytes past the block of size 48 allocated at " + at(dev));
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks - 1) << "the block is freed all the same";
  EXPECT_EQ(vuskFree(dev), vuskErrorInvalidDevicePointer);
}

TEST_F(MemoryProtection, BlocksKeepTheirAlignment) {
  for (size_t size : {0, 1, 13, 128, 1000, 4096}) {
    void* dev = nullptr;
    ASSERT_EQ(vuskMalloc(&dev, size), vuskSuccess);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(dev) % 128, 0u) << size;
    EXPECT_TRUE(emu::isDeviceRange(dev, size));
    EXPECT_FALSE(emu::isDeviceRange(dev, size + 1));
    EXPECT_EQ(vuskFree(dev), vuskSuccess);
  }
}

// A freed block stays known as freed while it is in quarantine: the host
// allocator cannot hand its address out again, and stale uses are refused.
TEST_F(MemoryProtection, UseAfterFreeIsRefusedWhileTheAddressIsHeldBack) {
  void* stale = nullptr;
  ASSERT_EQ(vuskMalloc(&stale, 4096), vuskSuccess);
  ASSERT_EQ(vuskFree(stale), vuskSuccess);
  // Without the quarantine the allocator hands a just-freed chunk straight back.
  std::vector<void*> fresh;
  for (int i = 0; i < 64; ++i) {
    void* p = nullptr;
    ASSERT_EQ(vuskMalloc(&p, 4096), vuskSuccess);
    EXPECT_NE(p, stale);
    fresh.push_back(p);
  }
  char* s = static_cast<char*>(stale);
  const std::string freed = "lies in a freed device block (use after free: the block of size 4096 at " + at(stale) + ")";
  EXPECT_EQ(launch(rawk::poke, s + 100, 0L, 1, 1), vuskErrorInvalidKernelArgument);
  EXPECT_EQ(emu::lastErrorDetail(), "launch of raw_poke refused: pointer argument 0 (" + at(s + 100) + ") " + freed);
  EXPECT_FALSE(emu::launchLog().back().executed);
  char host[8] = {0};
  EXPECT_EQ(vuskMemcpy(s, host, 8, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskErrorInvalidDevicePointer);
  EXPECT_EQ(emu::lastErrorDetail(), "vuskMemcpy (host to device): destination [" + at(s) + ", +8) " + freed);
  EXPECT_EQ(vuskMemset(s + 8, 0, 8), vuskErrorInvalidDevicePointer);
  EXPECT_NE(emu::lastErrorDetail().find("use after free"), std::string::npos);
  EXPECT_EQ(vuskFree(stale), vuskErrorInvalidDevicePointer);
  EXPECT_EQ(emu::lastErrorDetail(), "vuskFree: the block at " + at(stale) + " was freed already");
  for (void* p : fresh) EXPECT_EQ(vuskFree(p), vuskSuccess);
}

// The quarantine holds at most its limits in blocks and bytes; the oldest
// blocks leave it first, and then count as unknown memory.
TEST_F(MemoryProtection, QuarantineIsBounded) {
  const emu::MemoryStats start = emu::memoryStats();
  emu::setQuarantineLimits(2, 1 << 20);
  EXPECT_LE(emu::memoryStats().quarantined_blocks, 2u);
  void* p[3] = {nullptr, nullptr, nullptr};
  for (void*& b : p) ASSERT_EQ(vuskMalloc(&b, 256), vuskSuccess);
  for (void* b : p) ASSERT_EQ(vuskFree(b), vuskSuccess);
  emu::MemoryStats s = emu::memoryStats();
  EXPECT_EQ(s.quarantined_blocks, 2u);
  EXPECT_EQ(s.quarantined_bytes, 512u);
  EXPECT_EQ(s.live_blocks, start.live_blocks);
  EXPECT_EQ(vuskFree(p[0]), vuskErrorInvalidDevicePointer);
  EXPECT_NE(emu::lastErrorDetail().find("not the start of a live device block"), std::string::npos);
  EXPECT_EQ(vuskFree(p[2]), vuskErrorInvalidDevicePointer);
  EXPECT_NE(emu::lastErrorDetail().find("freed already"), std::string::npos);

  emu::setQuarantineLimits(100, 10000);
  void *big = nullptr, *small = nullptr;
  ASSERT_EQ(vuskMalloc(&big, 8000), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&small, 4000), vuskSuccess);
  ASSERT_EQ(vuskFree(big), vuskSuccess);
  ASSERT_EQ(vuskFree(small), vuskSuccess);  // 12512 bytes: the oldest leave until 10000 fit
  s = emu::memoryStats();
  EXPECT_LE(s.quarantined_bytes, 10000u);
  EXPECT_EQ(vuskFree(big), vuskErrorInvalidDevicePointer);
  EXPECT_NE(emu::lastErrorDetail().find("not the start of a live device block"), std::string::npos);

  emu::setQuarantineLimits(0, 0);  // no quarantine at all
  EXPECT_EQ(emu::memoryStats().quarantined_blocks, 0u);
}

// Launch arguments must lie inside a block of the launch's device. A pointer
// one past a block's end may be passed (for an empty access), but a kernel
// writing through it is caught.
TEST_F(MemoryProtection, LaunchArgumentsMustLieInsideABlockOfTheLaunchsDevice) {
  ASSERT_TRUE(emu::setDevices({"QDX590", "QDX590"}));
  void *dev = nullptr, *empty = nullptr, *other = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&empty, 0), vuskSuccess);
  ASSERT_EQ(vuskSetDevice(1), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&other, 64), vuskSuccess);
  vuskQueue_t queue1 = nullptr;
  ASSERT_EQ(vuskQueueCreate(&queue1), vuskSuccess);
  ASSERT_EQ(vuskSetDevice(0), vuskSuccess);
  char* d = static_cast<char*>(dev);
  struct Case {
    const char* what;
    char* p;
    int count;  // bytes the kernel writes
    vuskError_t launch, sync;
    std::string detail;
  } cases[] = {
      {"last byte", d + 63, 1, vuskSuccess, vuskSuccess, ""},
      {"one past the end, nothing written", d + 64, 0, vuskSuccess, vuskSuccess, ""},
      {"one past the end, written", d + 64, 1, vuskSuccess, vuskErrorMemoryFault,
       "1 bytes past the block of size 64 allocated at " + at(d)},
      {"two past the end", d + 65, 0, vuskErrorInvalidKernelArgument, vuskSuccess,
       "pointer argument 0 (" + at(d + 65) + ") is not inside a live device block"},
      {"start of a zero-byte block", static_cast<char*>(empty), 0, vuskSuccess, vuskSuccess, ""},
      {"block of another device", static_cast<char*>(other), 0, vuskErrorInvalidKernelArgument, vuskSuccess,
       "pointer argument 0 (" + at(other) + ") lies in a block of device 1, the launch runs on device 0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(launch(rawk::poke, c.p, 0L, c.count, 0), c.launch) << c.what;
    EXPECT_EQ(vuskQueueSync(queue_), c.sync) << c.what;
    EXPECT_NE(emu::lastErrorDetail().find(c.detail), std::string::npos) << c.what << ": " << emu::lastErrorDetail();
  }
  // On its own device's queue the block is fine.
  vuskGetLastError();
  ASSERT_EQ(__keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue1), 0);
  rawk::poke(static_cast<char*>(other), 0, 64, 3);
  EXPECT_EQ(vuskPeekAtLastError(), vuskSuccess);
  EXPECT_EQ(vuskQueueSync(queue1), vuskSuccess);
  EXPECT_EQ(vuskQueueDestroy(queue1), vuskSuccess);
  for (void* p : {dev, empty, other}) EXPECT_EQ(vuskFree(p), vuskSuccess);
}

// vuskFree of a block that a running kernel uses waits for the kernel.
TEST_F(MemoryProtection, FreeWaitsForTheKernelThatUsesTheBlock) {
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess);
  rawk::g_hold_started = false;
  rawk::g_hold_finished = false;
  std::thread runner([&] { EXPECT_EQ(launch(rawk::hold, static_cast<char*>(dev), 150), vuskSuccess); });
  while (!rawk::g_hold_started) std::this_thread::yield();
  EXPECT_EQ(vuskFree(dev), vuskSuccess);
  EXPECT_TRUE(rawk::g_hold_finished) << "the block was freed while its kernel ran";
  runner.join();
  EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess);
}

}  // namespace
