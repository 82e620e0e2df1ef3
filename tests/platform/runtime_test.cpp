// Runtime (libvusk.so): device memory, copies, queues, errors, fault injection.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "vusk.h"

namespace {

// emu::reset runs both before and after each test. Faults, device lists and runtime versions set
// by one test therefore never reach the next.
class Runtime : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override { emu::reset(); }
};

TEST_F(Runtime, MallocTracksBlocksAndFreeRefusesUnknownPointers) {
  // Counts are compared against a snapshot because blocks may already be live.
  const emu::MemoryStats before = emu::memoryStats();
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(vuskMalloc(&a, 1000), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&b, 0), vuskSuccess);  // a zero-byte block is still a block of its own
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks + 2);
  // The zero-byte block adds a block but no bytes, so bytes grow by exactly 1000.
  EXPECT_EQ(emu::memoryStats().live_bytes, before.live_bytes + 1000);
  EXPECT_TRUE(emu::isDeviceRange(a, 1000));
  // The last byte (offset 999) is inside the block. One byte past the end, or a length of 1001
  // from the start, falls outside.
  EXPECT_TRUE(emu::isDeviceRange(static_cast<char*>(a) + 999, 1));
  EXPECT_FALSE(emu::isDeviceRange(a, 1001));
  EXPECT_FALSE(emu::isDeviceRange(static_cast<char*>(a) + 1000, 1));

  int host = 0;
  // A host address is not the start of any block. The error is also recorded as the last error,
  // with a detail message.
  EXPECT_EQ(vuskFree(&host), vuskErrorInvalidDevicePointer);
  EXPECT_EQ(vuskGetLastError(), vuskErrorInvalidDevicePointer);
  EXPECT_NE(emu::lastErrorDetail().find("not the start of a live device block"), std::string::npos);
  EXPECT_EQ(vuskFree(static_cast<char*>(a) + 8), vuskErrorInvalidDevicePointer);  // interior pointer
  EXPECT_EQ(vuskFree(a), vuskSuccess);
  EXPECT_EQ(vuskFree(a), vuskErrorInvalidDevicePointer);  // double free
  EXPECT_EQ(vuskFree(b), vuskSuccess);
  EXPECT_EQ(vuskFree(nullptr), vuskSuccess);
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
  EXPECT_EQ(vuskMalloc(nullptr, 8), vuskErrorInvalidValue);
  // `huge` is preset to a non-null value to prove that a failed allocation writes nullptr back.
  void* huge = &host;
  EXPECT_EQ(vuskMalloc(&huge, SIZE_MAX - 1), vuskErrorMemoryAllocation);
  EXPECT_EQ(huge, nullptr);
}

TEST_F(Runtime, MemcpyChecksEveryDeviceRangeByDirection) {
  void* dev = nullptr;
  void* dev2 = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 64), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&dev2, 64), vuskSuccess);
  char host[128] = {0};
  char* d = static_cast<char*>(dev);
  // `dir` is a plain int so the "bad direction" case can pass 7, which is not a valid direction.
  // The direction decides which of dst and src must lie in device ranges.
  struct Case {
    const char* what;
    void* dst;
    const void* src;
    size_t bytes;
    int dir;
    vuskError_t expect;
  } cases[] = {
      {"host to device", dev, host, 64, VUSK_MEM_TRANS_DIR_HOST2DEV, vuskSuccess},
      {"host to device tail", d + 32, host, 32, vuskMemcpyHostToDev, vuskSuccess},
      {"host to device past end", d + 33, host, 32, VUSK_MEM_TRANS_DIR_HOST2DEV, vuskErrorInvalidDevicePointer},
      {"host to host memory as device", host, host + 64, 8, VUSK_MEM_TRANS_DIR_HOST2DEV, vuskErrorInvalidDevicePointer},
      {"device to host", host, dev, 64, VUSK_MEM_TRANS_DIR_DEV2HOST, vuskSuccess},
      {"device to host too long", host, dev, 65, VUSK_MEM_TRANS_DIR_DEV2HOST, vuskErrorInvalidDevicePointer},
      {"device to device", dev2, dev, 64, VUSK_MEM_TRANS_DIR_DEV2DEV, vuskSuccess},
      {"device to device, source on host", dev2, host, 8, VUSK_MEM_TRANS_DIR_DEV2DEV, vuskErrorInvalidDevicePointer},
      {"host to host", host, host + 64, 64, VUSK_MEM_TRANS_DIR_HOST2HOST, vuskSuccess},
      {"null destination", nullptr, host, 8, VUSK_MEM_TRANS_DIR_HOST2HOST, vuskErrorInvalidValue},
      {"zero bytes, null pointers", nullptr, nullptr, 0, VUSK_MEM_TRANS_DIR_DEV2DEV, vuskSuccess},
      {"bad direction", host, host, 8, 7, vuskErrorInvalidValue},
  };
  // Calling vuskGetLastError first clears any earlier error, so the peek afterwards reflects only
  // this case. The "zero bytes" case shows that a zero-length copy succeeds even with null
  // pointers.
  for (const Case& c : cases) {
    vuskGetLastError();
    EXPECT_EQ(vuskMemcpy(c.dst, c.src, c.bytes, static_cast<vuskMemTransDir_t>(c.dir)), c.expect) << c.what;
    EXPECT_EQ(vuskPeekAtLastError(), c.expect) << c.what;
  }
  EXPECT_EQ(vuskFree(dev), vuskSuccess);
  // Freeing the block removes its range, so later copies from it fail.
  EXPECT_EQ(vuskMemcpy(host, dev, 8, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskErrorInvalidDevicePointer);  // freed
  EXPECT_EQ(vuskFree(dev2), vuskSuccess);
}

TEST_F(Runtime, CopiesMoveDataBothWaysAndOnQueues) {
  std::vector<int> in(256), out(256, -1);
  for (int i = 0; i < 256; ++i) in[i] = i * 7;
  void* dev = nullptr;
  void* dev2 = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 1024), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&dev2, 1024), vuskSuccess);
  vuskQueue_t q = nullptr;
  ASSERT_EQ(vuskQueueCreate(&q), vuskSuccess);
  ASSERT_EQ(vuskMemcpyAsync(dev, in.data(), 1024, q, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  ASSERT_EQ(vuskMemcpyAsync(dev2, dev, 1024, q, VUSK_MEM_TRANS_DIR_DEV2DEV), vuskSuccess);
  // Work on one queue runs in order, so this memset zeroes the first 16 bytes (4 ints) of data
  // already copied in. That is why out[0..3] are 0 and the rest equal in[i] once the queue is
  // synced.
  ASSERT_EQ(vuskMemsetAsync(dev2, 0, 16, q), vuskSuccess);
  ASSERT_EQ(vuskQueueSync(q), vuskSuccess);
  ASSERT_EQ(vuskMemcpy(out.data(), dev2, 1024, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], 0);
  for (int i = 4; i < 256; ++i) EXPECT_EQ(out[i], in[i]);
  // 1025 bytes exceeds the 1024-byte block, and the error is returned at enqueue time.
  EXPECT_EQ(vuskMemsetAsync(dev2, 0, 1025, q), vuskErrorInvalidDevicePointer);
  EXPECT_EQ(vuskMemset(dev2, 1, 1024), vuskSuccess);
  EXPECT_EQ(vuskQueueDestroy(q), vuskSuccess);
  // After destroy, the handle is rejected by every queue call, including a second destroy.
  EXPECT_EQ(vuskMemcpyAsync(dev, in.data(), 8, q, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskErrorInvalidQueue);
  EXPECT_EQ(vuskQueueSync(q), vuskErrorInvalidQueue);
  EXPECT_EQ(vuskQueueDestroy(q), vuskErrorInvalidQueue);
  int host = 0;
  EXPECT_EQ(vuskQueueSync(reinterpret_cast<vuskQueue_t>(&host)), vuskErrorInvalidQueue);  // not a queue at all
  EXPECT_EQ(vuskQueueSync(nullptr), vuskSuccess);  // the default queue
  vuskFree(dev);
  vuskFree(dev2);
}

TEST_F(Runtime, LastErrorIsPerThreadAndGetClearsWhilePeekKeeps) {
  EXPECT_EQ(vuskPeekAtLastError(), vuskSuccess);
  EXPECT_EQ(vuskSetDevice(99), vuskErrorInvalidDevice);
  EXPECT_EQ(vuskPeekAtLastError(), vuskErrorInvalidDevice);
  EXPECT_EQ(vuskPeekAtLastError(), vuskErrorInvalidDevice);
  vuskError_t other = -1;
  // The last error is per thread: a fresh thread sees success even though this thread holds an
  // error.
  std::thread([&] { other = vuskPeekAtLastError(); }).join();
  EXPECT_EQ(other, vuskSuccess);
  // Get returns the error and clears it, so the second call sees success. Peek above left it in
  // place.
  EXPECT_EQ(vuskGetLastError(), vuskErrorInvalidDevice);
  EXPECT_EQ(vuskGetLastError(), vuskSuccess);
  // Every code from vuskSuccess through vuskErrorMemoryFault must have non-empty text. An
  // out-of-range code gets the fixed fallback text.
  for (int code = vuskSuccess; code <= vuskErrorMemoryFault; ++code) {
    const char* text = vuskGetErrorStr(code);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 0u);
  }
  EXPECT_STREQ(vuskGetErrorStr(vuskSuccess), "no error");
  EXPECT_STREQ(vuskGetErrorStr(12345), "unrecognized error code");
}

TEST_F(Runtime, DevicesAndVersion) {
  // With two devices, ordinals 0 and 1 are valid and 2 is rejected. The test ends back on ordinal
  // 0.
  ASSERT_TRUE(emu::setDevices({"QDX590", "QDX370"}));
  int count = 0, ordinal = -1;
  EXPECT_EQ(vuskGetDeviceCount(&count), vuskSuccess);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(vuskSetDevice(1), vuskSuccess);
  EXPECT_EQ(vuskGetDevice(&ordinal), vuskSuccess);
  EXPECT_EQ(ordinal, 1);
  EXPECT_EQ(vuskSetDevice(2), vuskErrorInvalidDevice);
  EXPECT_EQ(vuskSetDevice(0), vuskSuccess);
  int v[3] = {0, 0, 0};
  EXPECT_EQ(vuskGetLibVersion(&v[0], &v[1], &v[2]), vuskSuccess);
  EXPECT_EQ(v[0], 5);
  // The default major version is 5. setRuntimeVersion overrides what vuskGetLibVersion reports,
  // and a null output pointer is rejected.
  emu::setRuntimeVersion(6, 0, 0);
  EXPECT_EQ(vuskGetLibVersion(&v[0], &v[1], &v[2]), vuskSuccess);
  EXPECT_EQ(v[0], 6);
  EXPECT_EQ(vuskGetLibVersion(nullptr, &v[1], &v[2]), vuskErrorInvalidValue);
}

TEST_F(Runtime, InjectedFaultsHitTheChosenCallOnly) {
  void* dev = nullptr;
  ASSERT_EQ(vuskMalloc(&dev, 16), vuskSuccess);
  char host[16] = {0};
  // With skip 1 and count 2, the first call passes, the next two fail and the fourth passes again.
  emu::injectFault(emu::FaultSite::Memcpy, vuskErrorUnknown, /*skip=*/1, /*count=*/2);
  EXPECT_EQ(vuskMemcpy(dev, host, 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  EXPECT_EQ(vuskMemcpy(dev, host, 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskErrorUnknown);
  EXPECT_EQ(vuskMemcpy(dev, host, 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskErrorUnknown);
  EXPECT_EQ(vuskMemcpy(dev, host, 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);

  // Without skip and count, a fault hits only the next call, as the second vuskGetDevice shows.
  emu::injectFault(emu::FaultSite::GetDevice, vuskErrorInvalidDevice);
  int ordinal = -1;
  EXPECT_EQ(vuskGetDevice(&ordinal), vuskErrorInvalidDevice);
  EXPECT_EQ(ordinal, -1);  // the caller's preset stays
  EXPECT_EQ(vuskGetDevice(&ordinal), vuskSuccess);
  EXPECT_EQ(ordinal, 0);

  emu::injectFault(emu::FaultSite::QueueSync, vuskErrorLaunchFailure);
  EXPECT_EQ(vuskQueueSync(nullptr), vuskErrorLaunchFailure);
  // An injected fault is recorded as the last error, just like a real one.
  EXPECT_EQ(vuskGetLastError(), vuskErrorLaunchFailure);
  EXPECT_EQ(vuskQueueSync(nullptr), vuskSuccess);

  emu::injectFault(emu::FaultSite::Malloc, vuskErrorMemoryAllocation);
  void* p = host;
  EXPECT_EQ(vuskMalloc(&p, 8), vuskErrorMemoryAllocation);
  EXPECT_EQ(p, nullptr);

  // clearFaults drops a pending fault before it fires.
  emu::injectFault(emu::FaultSite::Memcpy, vuskErrorUnknown, 0, 5);
  emu::clearFaults();
  EXPECT_EQ(vuskMemcpy(dev, host, 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  vuskFree(dev);
}

TEST_F(Runtime, CastDataTypeConvertsHostArraysWithRoundToNearestEven) {
  const float in[] = {1.0f, 0.1f, 65504.0f, 65520.0f, -2.5f, 1e-8f, 3.0f};
  uint16_t half_out[7];
  ASSERT_EQ(vuskCastDataType(in, VUSK_FLOAT32, half_out, VUSK_FLOAT16, 7, nullptr), vuskSuccess);
  // Results are compared bit for bit against exact encodings.
  const uint16_t expect_half[] = {0x3c00, 0x2e66, 0x7bff, 0x7c00, 0xc100, 0x0000, 0x4200};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(half_out[i], expect_half[i]) << i;
  float back[7];
  ASSERT_EQ(vuskCastDataType(half_out, VUSK_FLOAT16, back, VUSK_FLOAT32, 7, nullptr), vuskSuccess);
  // Values exactly representable in half precision survive the round trip unchanged.
  EXPECT_EQ(back[0], 1.0f);
  EXPECT_EQ(back[4], -2.5f);
  uint16_t bf[2];
  const float bf_in[] = {1.00390625f /* tie, rounds to even 1.0 */, 1.01171875f /* tie, rounds up */};
  ASSERT_EQ(vuskCastDataType(bf_in, VUSK_FLOAT32, bf, VUSK_BFLOAT16, 2, nullptr), vuskSuccess);
  EXPECT_EQ(bf[0], 0x3f80);
  EXPECT_EQ(bf[1], 0x3f82);
  int8_t i8[3];
  const float to_int[] = {2.5f, -300.0f, 127.4f};
  ASSERT_EQ(vuskCastDataType(to_int, VUSK_FLOAT32, i8, VUSK_INT8, 3, nullptr), vuskSuccess);
  // For int8, 2.5 rounds to the even value 2, -300 saturates to -128, and 127.4 rounds to 127.
  EXPECT_EQ(i8[0], 2);
  EXPECT_EQ(i8[1], -128);
  EXPECT_EQ(i8[2], 127);
  // An unsupported destination type reports vuskErrorNotSupported. A null source or a negative
  // count reports vuskErrorInvalidValue.
  EXPECT_EQ(vuskCastDataType(in, VUSK_FLOAT32, half_out, VUSK_INVALID, 1, nullptr), vuskErrorNotSupported);
  EXPECT_EQ(vuskCastDataType(nullptr, VUSK_FLOAT32, half_out, VUSK_FLOAT16, 1, nullptr), vuskErrorInvalidValue);
  EXPECT_EQ(vuskCastDataType(in, VUSK_FLOAT32, half_out, VUSK_FLOAT16, -1, nullptr), vuskErrorInvalidValue);
}

}  // namespace
