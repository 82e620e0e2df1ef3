// Memory protection of the emulated accelerator: guard zones around device
// blocks checked after each kernel and at vuskFree, the quarantine of freed
// blocks, pointers one past a block's end, blocks of another device, vuskFree
// of a block a running kernel uses, copies that cross a block's bounds, the
// checking mode, and the guards' poisoning in the sanitizer build.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "kesh_device_math.h"
#include "kesh_runtime.h"
#include "raw_kernels.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "vusk.h"

#ifdef TEST_TSAN
// A request the allocator cannot serve returns null, as it does without the
// sanitizer, instead of stopping the program: the emulator refuses the block
// (CheckingModeRefusesTheSizesTheDefaultModeRefuses asks for 64 GiB).
extern "C" const char* __tsan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

using ovra_test::kAsan;
// Under AddressSanitizer the guard zones are poisoned: a stray write into one
// is reported where it happens, so the cases that let it reach the guard
// check expect that report instead, or cannot run there.
constexpr const char* kPoisonedGuards = "guards are poisoned: the stray write itself is reported";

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
  if (kAsan) GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const bool faulty = c.fault[0] != '\0';
    void* dev = nullptr;
    ASSERT_EQ(vuskMalloc(&dev, c.size), vuskSuccess);
    char* p = static_cast<char*>(dev);
    if (kAsan && faulty) {  // kPoisonedGuards
      EXPECT_DEATH(launch(rawk::poke, p, c.offset, c.count, 0x5a), "use-after-poison.*WRITE of size");
      EXPECT_EQ(vuskFree(dev), vuskSuccess);
      continue;
    }
    emu::clearLaunchLog();
    EXPECT_EQ(launch(rawk::poke, p, c.offset, c.count, 0x5a), vuskSuccess);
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
  if (kAsan) GTEST_SKIP() << kPoisonedGuards;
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
  if (kAsan) GTEST_SKIP() << kPoisonedGuards;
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
    if (kAsan && c.sync == vuskErrorMemoryFault) continue;  // kPoisonedGuards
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

// A copy checks every range that lies in a device block, whatever its
// direction says: a range that starts in a block (or its guards) and runs past
// it is refused and nothing is copied; a range inside a block still passes.
TEST_F(MemoryProtection, CopiesRefuseRangesThatCrossABlocksBounds) {
  void *a = nullptr, *n = nullptr;
  ASSERT_EQ(vuskMalloc(&a, 64), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&n, 64), vuskSuccess);
  char* A = static_cast<char*>(a);
  char* N = static_cast<char*>(n);
  ASSERT_EQ(vuskMemset(A, 7, 64), vuskSuccess);
  ASSERT_EQ(vuskMemset(N, 9, 64), vuskSuccess);
  char host[128];
  std::memset(host, 3, sizeof host);
  const std::string block = " crosses the bounds of the device block of size 64 at " + at(A);
  struct Case {
    const char* what;
    bool async;
    void* dst;
    const void* src;
    size_t bytes;
    vuskMemTransDir_t dir;
    std::string detail;
  } cases[] = {
      {"device destination flagged as host", false, A + 32, N, 64, VUSK_MEM_TRANS_DIR_DEV2HOST,
       "vuskMemcpy (device to host): destination [" + at(A + 32) + ", +64)" + block},
      {"the same, queued", true, A + 32, N, 64, VUSK_MEM_TRANS_DIR_DEV2HOST,
       "vuskMemcpyAsync (device to host): destination [" + at(A + 32) + ", +64)" + block},
      {"device source flagged as host", false, N, A + 16, 64, VUSK_MEM_TRANS_DIR_HOST2DEV,
       "vuskMemcpy (host to device): source [" + at(A + 16) + ", +64)" + block},
      {"from one past the end", false, A + 64, host, 1, VUSK_MEM_TRANS_DIR_HOST2HOST,
       "vuskMemcpy (host to host): destination [" + at(A + 64) + ", +1)" + block},
      {"from the head guard", false, host, A - 8, 16, VUSK_MEM_TRANS_DIR_HOST2HOST,
       "vuskMemcpy (host to host): source [" + at(A - 8) + ", +16)" + block},
  };
  for (const Case& c : cases) {
    vuskGetLastError();
    const vuskError_t rc = c.async ? vuskMemcpyAsync(c.dst, c.src, c.bytes, queue_, c.dir)
                                   : vuskMemcpy(c.dst, c.src, c.bytes, c.dir);
    EXPECT_EQ(rc, vuskErrorInvalidDevicePointer) << c.what;
    EXPECT_EQ(emu::lastErrorDetail(), c.detail) << c.what;
  }
  // Sets have no direction: their range must lie in a block, as always.
  EXPECT_EQ(vuskMemset(A + 32, 0, 64), vuskErrorInvalidDevicePointer);
  EXPECT_EQ(emu::lastErrorDetail(), "vuskMemset: [" + at(A + 32) + ", +64) is not inside a live device block");
  EXPECT_EQ(vuskMemsetAsync(A + 32, 0, 64, queue_), vuskErrorInvalidDevicePointer);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(A[i], 7) << "a refused copy wrote " << i;
  for (char h : host) ASSERT_EQ(h, 3) << "a refused copy wrote the host buffer";
  // Inside the block the flag is not checked (callers pass device pointers as host memory).
  EXPECT_EQ(vuskMemcpy(A, N, 64, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  EXPECT_EQ(vuskMemcpy(host, A + 60, 4, VUSK_MEM_TRANS_DIR_HOST2HOST), vuskSuccess);
  EXPECT_EQ(host[0], 9);
  EXPECT_EQ(vuskFree(a), vuskSuccess) << "the guards are whole";
  EXPECT_EQ(vuskFree(n), vuskSuccess);
}

// The checking mode's placements: the flush one ends every block at the
// inaccessible page, its start aligned as far as the size allows; the aligned
// one keeps 128-byte starts and the guard pattern in the gap that leaves. What
// the pages cannot cover (that gap, the rest of the first page before a block)
// keeps the guard pattern: a write there is still reported at the next sync.
TEST_F(MemoryProtection, CheckingModePlacesBlocksAndGuardsTheGaps) {
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (emu::MemoryCheck mode : {emu::MemoryCheck::Flush, emu::MemoryCheck::Aligned}) {
    emu::setMemoryCheckMode(mode);
    EXPECT_TRUE(emu::memoryCheck());
    const bool flush = mode == emu::MemoryCheck::Flush;
    for (size_t size : {0, 1, 13, 64, 100 * 4, 128, 1000, 4096, 5000}) {
      SCOPED_TRACE(std::to_string(size) + (flush ? " bytes, flush" : " bytes, aligned"));
      void* dev = nullptr;
      ASSERT_EQ(vuskMalloc(&dev, size), vuskSuccess);
      const uintptr_t a = reinterpret_cast<uintptr_t>(dev);
      if (flush) {
        EXPECT_EQ((a + size) % page, 0u) << "the end lies on the inaccessible page";
        const uintptr_t align = size ? std::min<uintptr_t>(size & (~size + 1), page) : page;
        EXPECT_EQ(a % align, 0u) << "the alignment the size allows";
      } else {
        EXPECT_EQ(a % 128, 0u);
        EXPECT_LT((a + size) % page == 0 ? 0 : page - (a + size) % page, 128u) << "the gap stays under 128 bytes";
      }
      EXPECT_TRUE(emu::isDeviceRange(dev, size));
      EXPECT_FALSE(emu::isDeviceRange(dev, size + 1));
      EXPECT_EQ(vuskMemset(dev, 1, size), vuskSuccess);
      EXPECT_EQ(vuskFree(dev), vuskSuccess);
    }
  }
  struct Case {
    emu::MemoryCheck mode;
    long offset;
    std::string fault;
  } cases[] = {
      {emu::MemoryCheck::Aligned, 64 + 10, "device memory overrun: 11 bytes past the block of size 64"},
      {emu::MemoryCheck::Aligned, -200, "device memory underrun: 200 bytes before the block of size 64"},
      {emu::MemoryCheck::Flush, -200, "device memory underrun: 200 bytes before the block of size 64"},
  };
  if (kAsan) GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    emu::setMemoryCheckMode(c.mode);
    void* dev = nullptr;
    ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess);
    if (kAsan) {  // kPoisonedGuards
      EXPECT_DEATH(launch(rawk::poke, static_cast<char*>(dev), c.offset, 1, 1), "use-after-poison.*WRITE of size");
    } else {
      EXPECT_EQ(launch(rawk::poke, static_cast<char*>(dev), c.offset, 1, 1), vuskSuccess);
      EXPECT_EQ(vuskQueueSync(queue_), vuskErrorMemoryFault);
      EXPECT_EQ(emu::lastErrorDetail(), "kernel raw_poke failed: " + c.fault + " allocated at " + at(dev));
    }
    EXPECT_EQ(vuskFree(dev), vuskSuccess);
  }
  emu::reset();
  EXPECT_FALSE(emu::memoryCheck()) << "reset restores the environment's mode";
}

// VUSK_MEMCHECK picks the mode the process starts in, and reset() returns to.
CHILD_TEST(MemoryCheckChild, ModeFromTheEnvironment) {
  emu::setMemoryCheck(false);
  emu::reset();
  std::printf("%d\n", static_cast<int>(emu::memoryCheckMode()));
}

TEST(MemoryCheck, ModeFromTheEnvironment) {
  // A value the variable does not know still asks for a check: the stricter
  // mode, and the value named on stderr.
  const struct {
    const char* value;
    emu::MemoryCheck mode;
    bool named;
  } cases[] = {{"1", emu::MemoryCheck::Flush, false},      {"on", emu::MemoryCheck::Flush, false},
               {"aligned", emu::MemoryCheck::Aligned, false}, {"Aligned", emu::MemoryCheck::Aligned, false},
               {"0", emu::MemoryCheck::Off, false},        {"off", emu::MemoryCheck::Off, false},
               {"2", emu::MemoryCheck::Flush, true},       {"align", emu::MemoryCheck::Flush, true},
               {"", emu::MemoryCheck::Flush, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("VUSK_MEMCHECK=\"") + c.value + "\"");
    const ovra_test::ChildResult r = ovra_test::runInChild("MemoryCheckChild.ModeFromTheEnvironment", {{"VUSK_MEMCHECK", c.value}});
    EXPECT_EQ(r.out, std::to_string(static_cast<int>(c.mode)) + "\n") << r.err;
    const std::string line = std::string("vusk: VUSK_MEMCHECK is not 0, 1 or aligned: \"") + c.value + "\"; using 1\n";
    EXPECT_EQ(r.err.find(line) != std::string::npos, c.named) << r.err;
    EXPECT_EQ(r.err.find("VUSK_MEMCHECK") != std::string::npos, c.named) << r.err;
  }
}

// Both modes give a size the same answer: the checking mode charges a block's
// pages as memory as the default mode does, so a caller that falls back to a
// smaller size when an allocation fails takes the same path under it.
TEST_F(MemoryProtection, CheckingModeRefusesTheSizesTheDefaultModeRefuses) {
  if (kAsan) GTEST_SKIP() << "the sanitizer's allocator has limits of its own in the default mode";
  for (size_t gib : {size_t{1}, size_t{64}, size_t{1} << 10, size_t{64} << 10}) {
    const size_t bytes = gib << 30;
#ifdef TEST_TSAN
    // From 1 TiB on, the thread sanitizer's allocator refuses a request by a
    // limit of its own, not the system's, which the checking mode meets.
    if (bytes >= size_t{1} << 40) continue;
#endif
    bool granted[3];
    const emu::MemoryCheck modes[3] = {emu::MemoryCheck::Off, emu::MemoryCheck::Flush, emu::MemoryCheck::Aligned};
    for (int m = 0; m < 3; ++m) {
      emu::setMemoryCheckMode(modes[m]);
      void* dev = nullptr;
      const vuskError_t rc = vuskMalloc(&dev, bytes);
      granted[m] = rc == vuskSuccess;
      if (granted[m]) {
        EXPECT_EQ(vuskFree(dev), vuskSuccess);
      } else {
        EXPECT_EQ(rc, vuskErrorMemoryAllocation);
      }
    }
    EXPECT_EQ(granted[1], granted[0]) << gib << " GiB, flush";
    EXPECT_EQ(granted[2], granted[0]) << gib << " GiB, aligned";
  }
}

// Allocates 64-byte blocks into *held until vuskMalloc refuses one (or there
// are `most`); the refusal's code.
vuskError_t allocateUntilRefused(size_t most, std::vector<void*>* held) {
  while (held->size() < most) {
    void* dev = nullptr;
    const vuskError_t rc = vuskMalloc(&dev, 64);
    if (rc != vuskSuccess) return rc;
    held->push_back(dev);
  }
  return vuskSuccess;
}

// Each block costs the checking mode mappings of its own; it stops short of
// the process's limit, leaving the host room, hands quarantined blocks back
// before it refuses, and its refusal names the limit.
TEST_F(MemoryProtection, CheckingModeStopsShortOfTheMappingLimit) {
  emu::setMemoryCheck(true);
  emu::setMapCountLimit(3000);  // 1500 left to the host: 500 blocks of 3 mappings
  std::vector<void*> held;
  const vuskError_t rc = allocateUntilRefused(1000, &held);
  EXPECT_EQ(held.size(), 500u);
  EXPECT_EQ(rc, vuskErrorMemoryAllocation);
  EXPECT_EQ(emu::lastErrorDetail(),
            "vuskMalloc: cannot allocate 64 bytes: the checking mode maps each block apart (up to 3 mappings a "
            "block), and 500 blocks reach its share of the process's limit of 3000 mappings (vm.max_map_count), "
            "1500 of which it leaves to the host; raise the limit (sysctl -w vm.max_map_count=N) or free blocks");
  // Freed blocks keep their mappings in quarantine until a new block needs them.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(vuskFree(held.back()), vuskSuccess);
    held.pop_back();
  }
  EXPECT_EQ(emu::memoryStats().quarantined_blocks, 10u);
  for (int i = 0; i < 10; ++i) {
    void* dev = nullptr;
    ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess) << i;
    held.push_back(dev);
  }
  EXPECT_EQ(emu::memoryStats().quarantined_blocks, 0u);
  for (void* p : held) EXPECT_EQ(vuskFree(p), vuskSuccess);
}

// At the system's own limit: the blocks stop short of it, and the host can
// still start threads and map memory of its own.
CHILD_TEST(MemoryCheckChild, MappingLimit) {
  ASSERT_TRUE(emu::memoryCheck());
  std::vector<void*> held;
  const vuskError_t rc = allocateUntilRefused(1000000, &held);
  ASSERT_EQ(rc, vuskErrorMemoryAllocation);
  EXPECT_NE(emu::lastErrorDetail().find("(vm.max_map_count)"), std::string::npos) << emu::lastErrorDetail();
  std::printf("%zu blocks\n", held.size());
  std::vector<std::thread> threads;
  for (int i = 0; i < 64; ++i) threads.emplace_back([] {});
  for (std::thread& t : threads) t.join();
  std::vector<void*> maps;
  for (int i = 0; i < 256; ++i) {
    void* m = mmap(nullptr, 4096, i % 2 ? PROT_READ : PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(m, MAP_FAILED) << "the host's own mapping " << i;
    maps.push_back(m);
  }
  for (void* m : maps) munmap(m, 4096);
  // The blocks go with the process: freeing them one by one costs seconds.
}

TEST(MemoryCheck, LeavesTheHostRoomAtTheSystemsMappingLimit) {
  std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r");
  long limit = 0;
  if (f) {
    if (std::fscanf(f, "%ld", &limit) != 1) limit = 0;
    std::fclose(f);
  }
  if (limit <= 0 || limit > 300000) GTEST_SKIP() << "a limit of " << limit << " mappings would take too long to fill";
#ifdef TEST_TSAN
  // The thread sanitizer maps shadow memory for the blocks' mappings, past
  // the mappings a block is counted for, so the system's limit is reached
  // first, and the sanitizer stops the child when it cannot map its own.
  GTEST_SKIP() << "the thread sanitizer's shadow mappings are not counted in the blocks' share of the limit";
#endif
  const ovra_test::ChildResult r = ovra_test::runInChild("MemoryCheckChild.MappingLimit", {{"VUSK_MEMCHECK", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Stray accesses in the checking mode (VUSK_MEMCHECK=1), one child process
// each: the child prints the report it expects, then makes the access, which
// must stop it there with that report on standard error. An access that runs
// from inside the block over its end stops at the first byte past it.
enum class Access { Write, Read, WorkerWrite, HostReadOfFreedBlock };
struct StrayCase {
  const char* what;
  Access access;
  size_t size;  // of the block
  long offset;  // of the access from the block's start
  int count;    // bytes accessed from there on
  bool through_end;  // through the one-past-the-end pointer (offset is the size)
  const char* kernel;
};
const StrayCase kStray[] = {
    {"write 320 bytes past the end", Access::Write, 64, 64 + 319, 1, false, "raw_poke"},
    {"write 200 bytes before the start", Access::Write, 4096, -200, 1, false, "raw_poke"},
    {"write where the next block's head guard lies by default", Access::Write, 64, 64 + 255 + 16, 1, false, "raw_poke"},
    {"write far past the end, towards other blocks", Access::Write, 4096, 4096 + 500000, 1, false, "raw_poke"},
    {"read 64 bytes past the end", Access::Read, 256, 256 + 63, 1, false, "raw_peek"},
    {"read 256 bytes past the end", Access::Read, 256, 256 + 255, 1, false, "raw_peek"},
    {"read through the one-past-the-end pointer", Access::Read, 128, 128, 1, true, "raw_peek"},
    // Sizes whose end is not 128-byte aligned.
    {"read one byte past a 13-byte block", Access::Read, 13, 13, 1, false, "raw_peek"},
    {"write one byte past a 13-byte block", Access::Write, 13, 13, 1, false, "raw_poke"},
    {"read 100 bytes past a 13-byte block", Access::Read, 13, 13 + 99, 1, false, "raw_peek"},
    {"read 64 bytes past a 64-byte block", Access::Read, 64, 64 + 63, 1, false, "raw_peek"},
    {"write 64 bytes past a 64-byte block", Access::Write, 64, 64 + 63, 1, false, "raw_poke"},
    {"read the last 8 of 100 floats and 8 bytes more", Access::Read, 400, 392, 16, false, "raw_peek"},
    {"write the last 8 of 100 floats and 56 bytes more", Access::Write, 400, 392, 64, false, "raw_poke"},
    {"read through the end pointer of 100 floats", Access::Read, 400, 400, 1, true, "raw_peek"},
    {"write through the end pointer of a 13-byte block", Access::Write, 13, 13, 1, true, "raw_poke"},
    {"write from one of the pool's workers", Access::WorkerWrite, 256, 256 + 8, 1, false, "raw_poke_on_worker"},
    {"host read of a freed block", Access::HostReadOfFreedBlock, 256, 16, 1, false, nullptr},
};

std::string expectedReport(const StrayCase& c, const char* base) {
  char line[256];
  const char* who = c.kernel ? "kernel " : "host code";
  // A run from inside the block faults at the first byte past its end.
  const bool runs_over = c.access != Access::HostReadOfFreedBlock && c.offset >= 0 && c.offset < static_cast<long>(c.size);
  const long first = runs_over ? static_cast<long>(c.size) : c.offset;
  const char* address = base + first;
  if (c.access == Access::HostReadOfFreedBlock)
    std::snprintf(line, sizeof line, "device memory fault: %s accessed the address %p in the freed block of size %zu allocated at %p",
                  who, static_cast<const void*>(address), c.size, static_cast<const void*>(base));
  else if (first < 0)
    std::snprintf(line, sizeof line, "device memory fault: %s%s accessed the address %p, %ld bytes before the block of size %zu allocated at %p",
                  who, c.kernel, static_cast<const void*>(address), -first, c.size, static_cast<const void*>(base));
  else
    std::snprintf(line, sizeof line, "device memory fault: %s%s accessed the address %p, %ld bytes past the block of size %zu allocated at %p",
                  who, c.kernel, static_cast<const void*>(address), first - static_cast<long>(c.size) + 1, c.size,
                  static_cast<const void*>(base));
  return line;
}

CHILD_TEST(MemoryCheckChild, StrayAccess) {
  ASSERT_EQ(emu::memoryCheckMode(), emu::MemoryCheck::Flush) << "VUSK_MEMCHECK=1 starts in the checking mode";
  const StrayCase& c = kStray[std::atoi(std::getenv("STRAY_CASE"))];
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(vuskQueueCreate(&queue), vuskSuccess);
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, c.size), vuskSuccess);
  char* p = static_cast<char*>(dev);
  void* out_dev = nullptr;
  ASSERT_EQ(vuskMalloc(&out_dev, 64), vuskSuccess);
  std::printf("%s\n", expectedReport(c, p).c_str());
  std::fflush(stdout);
  ASSERT_EQ(__keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue), 0);
  char* from = c.through_end ? p + c.size : p;
  const long offset = c.through_end ? 0 : c.offset;
  switch (c.access) {
    case Access::Write: rawk::poke(from, offset, c.count, 1); break;
    case Access::Read: rawk::peek(from, offset, c.count, static_cast<char*>(out_dev)); break;
    case Access::WorkerWrite: rawk::pokeOnWorker(p, c.offset, 5000); break;
    case Access::HostReadOfFreedBlock:
      ASSERT_EQ(vuskFree(dev), vuskSuccess);
      std::printf("%d", *static_cast<volatile char*>(p + c.offset));
      break;
  }
  vuskQueueSync(queue);
  std::printf("not stopped: launch %d, sync %d\n", vuskGetLastError(), vuskQueueSync(queue));
}

TEST(MemoryCheck, StopsAtTheStrayAccessAndNamesKernelAndBlock) {
  if (keshWorkerCount() < 2) GTEST_SKIP() << "one of the cases needs a pool worker";
#ifdef TEST_TSAN
  // The thread sanitizer takes SIGSEGV itself and defers or reports it, so
  // the checking mode's handler does not get to stop the process at the access.
  GTEST_SKIP() << "the thread sanitizer handles the fault signal itself";
#endif
  for (size_t i = 0; i < sizeof kStray / sizeof kStray[0]; ++i) {
    SCOPED_TRACE(kStray[i].what);
    const ovra_test::ChildResult r =
        ovra_test::runInChild("MemoryCheckChild.StrayAccess", {{"VUSK_MEMCHECK", "1"}, {"STRAY_CASE", std::to_string(i)}});
    ASSERT_NE(r.out.find("device memory fault"), std::string::npos) << r.out << r.err;
    const std::string report = r.out.substr(0, r.out.find('\n') + 1);
    EXPECT_EQ(r.out, report) << "the process went on past the access";
    EXPECT_NE(r.err.find(report), std::string::npos) << "expected " << report << "stderr: " << r.err;
    EXPECT_FALSE(r.timed_out);
    if (kAsan) {
      // The sanitizer's handler, next in line, reports the fault with its stack.
      EXPECT_NE(r.err.find("AddressSanitizer: SEGV"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.exit_code, -1) << "stopped by a signal";
      EXPECT_EQ(r.term_signal, SIGSEGV);
    }
  }
}

// In the sanitizer build a stray read of a guard zone, or any access to a
// quarantined block, is reported by AddressSanitizer at the access, with its
// stack (stray writes: KernelWritingOutsideItsBlockFailsAtSync).
TEST_F(MemoryProtection, SanitizerReportsStrayAccessesWhereTheyHappen) {
  if (!kAsan) GTEST_SKIP() << "a sanitizer build's case";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 100), vuskSuccess);
  void* out = nullptr;
  ASSERT_EQ(vuskMalloc(&out, 8), vuskSuccess);
  char* p = static_cast<char*>(dev);
  char* o = static_cast<char*>(out);
  EXPECT_DEATH(launch(rawk::peek, p, 100L + 64, 1, o), "use-after-poison.*READ of size");
  EXPECT_DEATH(launch(rawk::peek, p + 100, 0L, 1, o), "use-after-poison.*READ of size");
  // The runtime's own guard checks are not reported.
  EXPECT_EQ(launch(rawk::poke, p, 0L, 100, 1), vuskSuccess);
  EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess);
  ASSERT_EQ(vuskFree(dev), vuskSuccess);
  EXPECT_DEATH(std::printf("%d", *static_cast<volatile char*>(p + 10)), "use-after-poison.*READ of size");
  // Blocks leave the quarantine unpoisoned, back to the host allocator.
  emu::setQuarantineLimits(0, 0);
  EXPECT_EQ(vuskFree(out), vuskSuccess);
}

}  // namespace
