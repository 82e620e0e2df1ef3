// Launch path of the emulated accelerator: configuration, validation,
// execution on queues, launch log, dry mode, kernel failures, registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "kesh_runtime.h"
#include "raw_kernels.h"
#include "support/child_process.h"
#include "vusk.h"

namespace {

class Launch : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reset comes before the allocation so that the block and the queue belong to a fresh emulator
    // state; TearDown frees them first and resets afterwards.
    emu::reset();
    ASSERT_EQ(vuskMalloc(&dev_, 4096), vuskSuccess);
    ASSERT_EQ(vuskQueueCreate(&queue_), vuskSuccess);
  }
  void TearDown() override {
    vuskQueueDestroy(queue_);
    vuskFree(dev_);
    emu::reset();
  }
  // The 4096-byte device block seen as floats holds 1024 of them, so buf() + 1025 points past the
  // block.
  float* buf() { return static_cast<float*>(dev_); }
  // One launch as the library makes it: clear, push, stub, peek.
  template <typename Stub, typename... A>
  vuskError_t launch(vuskDim3_t dim, vuskFunctionType_t type, Stub stub, A... args) {
    // Clearing the last error first makes the final peek report only this launch. A failed push
    // returns -1 before the stub is called, so a stub never runs without its configuration.
    // Peeking instead of getting leaves the error in place for the checks that follow.
    vuskGetLastError();
    if (__keshPushCallConfiguration(dim, type, queue_) != 0) return -1;
    stub(args...);
    return vuskPeekAtLastError();
  }

  void* dev_ = nullptr;
  vuskQueue_t queue_ = nullptr;
};

TEST_F(Launch, ValidLaunchRunsTheKernelAndIsLogged) {
  // Sixteen floats are the 64 bytes copied back below, and every one of them must now hold the
  // fill value 2.5.
  ASSERT_EQ(launch({4, 8, 1}, VUSK_FUNC_TYPE_UNION1, rawk::fill, buf(), 16, 2.5f), vuskSuccess);
  ASSERT_EQ(vuskQueueSync(queue_), vuskSuccess);
  std::vector<float> host(16);
  ASSERT_EQ(vuskMemcpy(host.data(), dev_, 64, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  for (float v : host) EXPECT_EQ(v, 2.5f);

  // One record per launch attempt. It holds the kernel's name, the stub address used as its key,
  // the dims, the task type, the queue, the device, the validation error and whether the kernel
  // ran. It also holds each argument decoded both as a value and as text.
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  const emu::LaunchRecord& r = log[0];
  EXPECT_EQ(r.kernel, "raw_fill");
  EXPECT_EQ(r.key, reinterpret_cast<const void*>(&rawk::fill));
  EXPECT_EQ(r.dim.x, 4u);
  EXPECT_EQ(r.dim.y, 8u);
  EXPECT_EQ(r.dim.z, 1u);
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(r.queue, queue_);
  EXPECT_EQ(r.device, 0);
  EXPECT_EQ(r.error, vuskSuccess);
  EXPECT_TRUE(r.executed);
  ASSERT_EQ(r.args.size(), 3u);
  EXPECT_EQ(r.args[0].ptr, dev_);
  EXPECT_EQ(r.args[1].i, 16);
  EXPECT_EQ(r.args[1].text(), "16");
  EXPECT_EQ(r.args[2].f, 2.5);
  EXPECT_EQ(r.args[2].text(), "2.5");
}

// Every refusal: the stub runs nothing, the last error names the reason, the log keeps the refusal.
TEST_F(Launch, InvalidLaunchesAreRefusedBeforeAnythingRuns) {
  // A single device with the job and cluster limits set on device 0. The baseline row (x 16,
  // Union4) must pass under these limits; the Union8 row's detail reports the Union4 job limit as
  // 16.
  ASSERT_TRUE(emu::setDevices({"QDX590"}));  // 8 clusters
  ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_UNION4));
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  int host[4] = {0};
  struct Case {
    const char* what;
    vuskDim3_t dim;
    vuskFunctionType_t type;
    float* out;
    vuskError_t expect;
    const char* detail;
  } cases[] = {
      {"accepted baseline", {16, 1, 1}, VUSK_FUNC_TYPE_UNION4, buf(), vuskSuccess, ""},
      {"zero y", {4, 0, 1}, VUSK_FUNC_TYPE_UNION1, buf(), vuskErrorInvalidDims, "hold a zero"},
      {"zero x block", {0, 1, 1}, VUSK_FUNC_TYPE_BLOCK, buf(), vuskErrorInvalidDims, "hold a zero"},
      {"x not a multiple of the cores", {4, 1, 1}, VUSK_FUNC_TYPE_UNION2, buf(), vuskErrorInvalidDims, "not a multiple"},
      {"task type over the job limit", {32, 1, 1}, VUSK_FUNC_TYPE_UNION8, buf(), vuskErrorJobLimitExceeded, "job limit 16"},
      {"not a task type", {3, 1, 1}, static_cast<vuskFunctionType_t>(3), buf(), vuskErrorInvalidTaskType, "task type 3"},
      {"pointer outside any block", {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, reinterpret_cast<float*>(host), vuskErrorInvalidKernelArgument, "argument 0"},
      {"pointer past the block", {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, buf() + 1025, vuskErrorInvalidKernelArgument, "argument 0"},
      {"null where memory is needed", {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, nullptr, vuskErrorNullKernelArgument, "argument 0 is NULL"},
  };
  // Each case starts with an empty log and the first 16 floats zeroed. A refused case that leaves
  // buf()[0] at 0 therefore shows the kernel never ran, while the baseline writes 1.0 there.
  for (const Case& c : cases) {
    emu::clearLaunchLog();
    std::memset(dev_, 0, 64);
    EXPECT_EQ(launch(c.dim, c.type, rawk::fill, c.out, 4, 1.0f), c.expect) << c.what;
    EXPECT_NE(emu::lastErrorDetail().find(c.detail), std::string::npos) << c.what << ": " << emu::lastErrorDetail();
    const auto log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_EQ(log[0].error, c.expect) << c.what;
    // A refusal is still logged, but as not executed, and its error is the same code the stub
    // reported.
    EXPECT_EQ(log[0].executed, c.expect == vuskSuccess) << c.what;
    if (c.expect != vuskSuccess) {
      EXPECT_EQ(buf()[0], 0.0f) << c.what << ": nothing may run";
    }
  }
  // Cluster limit: a Union4 task needs 4 clusters; the context allows 2.
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  // The same Union4 launch at x 16 that passed as the baseline is now refused, because the cluster
  // limit is 2.
  EXPECT_EQ(launch({16, 1, 1}, VUSK_FUNC_TYPE_UNION4, rawk::fill, buf(), 4, 1.0f), vuskErrorClusterLimitExceeded);
  // A task larger than the device: Union16 on 8 clusters, whatever the limits say.
  ASSERT_TRUE(emu::setJobLimit(0, 64));
  ASSERT_TRUE(emu::setClusterLimit(0, 16));
  // The limits are raised to 64 and 16 so that only the device's own cluster count can refuse; the
  // detail reports that count as 8.
  EXPECT_EQ(launch({64, 1, 1}, VUSK_FUNC_TYPE_UNION16, rawk::fill, buf(), 4, 1.0f), vuskErrorClusterLimitExceeded);
  EXPECT_NE(emu::lastErrorDetail().find("device clusters 8"), std::string::npos);
}

TEST_F(Launch, UnknownKeysQueuesAndMissingConfigurationsAreRefused) {
  // The stub's address was never registered, so the launch is refused and logged under the
  // placeholder name "<unknown>".
  EXPECT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::unregistered, 3), vuskErrorInvalidKernel);
  EXPECT_EQ(emu::launchLog().back().kernel, "<unknown>");

  vuskGetLastError();
  int x = 1;
  void* args[] = {&x};
  int not_a_queue = 0;
  // The kernel key and the arguments are valid, so only the queue, an address that no queue
  // creation returned, causes the refusal.
  EXPECT_EQ(vuskInvokeKernel(reinterpret_cast<const void*>(&rawk::failWith), {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, args, 0,
                             reinterpret_cast<vuskQueue_t>(&not_a_queue)),
            vuskErrorInvalidQueue);

  vuskGetLastError();
  rawk::fill(buf(), 4, 1.0f);  // a stub called without a pushed configuration
  EXPECT_EQ(vuskPeekAtLastError(), vuskErrorMissingConfiguration);

  vuskGetLastError();
  // A null argument array is refused as an invalid value even though the key and the queue are
  // valid.
  EXPECT_EQ(vuskInvokeKernel(reinterpret_cast<const void*>(&rawk::failWith), {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, nullptr,
                             0, queue_),
            vuskErrorInvalidValue);
}

TEST_F(Launch, NullableArgumentsFollowTheKernelsContract) {
  std::vector<float> host = {1, 2, 3, 4};
  ASSERT_EQ(vuskMemcpy(buf(), host.data(), 16, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  // copyOptional accepts a null source but not a null destination. The first call copies nothing,
  // so floats 8..11 stay zero in the expected output. The second copies 1..4 into floats 4..7. The
  // third is refused.
  EXPECT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::copyOptional, static_cast<const float*>(nullptr), buf() + 8, 4),
            vuskSuccess);
  EXPECT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::copyOptional, static_cast<const float*>(buf()), buf() + 4, 4),
            vuskSuccess);
  EXPECT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::copyOptional, static_cast<const float*>(buf()),
                   static_cast<float*>(nullptr), 4),
            vuskErrorNullKernelArgument);
  std::vector<float> out(12);
  ASSERT_EQ(vuskMemcpy(out.data(), buf(), 48, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 0}));
}

TEST_F(Launch, LogDecodesEveryScalarKind) {
  // The nineteen arguments mix device and null pointers, negative and positive ints, floats,
  // bools, a 64-bit unsigned value and a trailing int. The log must decode each by its kind.
  void* p = dev_;
  ASSERT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::nineteen, p, nullptr, p, nullptr, nullptr, nullptr, nullptr,
                   -7, 300, 0.25f, 1.0f, true, false, true, false, true, 123456789012ul, nullptr, 2),
            vuskSuccess);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  const auto& a = log[0].args;
  ASSERT_EQ(a.size(), 19u);
  EXPECT_EQ(a[0].ptr, p);
  EXPECT_EQ(a[1].text(), "NULL");
  EXPECT_EQ(a[7].i, -7);
  EXPECT_EQ(a[8].i, 300);
  EXPECT_EQ(a[9].f, 0.25);
  EXPECT_EQ(a[11].text(), "true");
  EXPECT_EQ(a[12].text(), "false");
  EXPECT_EQ(a[16].u, 123456789012ull);
  EXPECT_EQ(a[18].i, 2);
  // The kernel received 19 addresses, each holding its parameter's value.
  EXPECT_EQ(rawk::g_nineteen_count, 19);
  EXPECT_EQ(rawk::g_nineteen_a7, -7);
  EXPECT_EQ(rawk::g_nineteen_a9, 0.25f);
}

TEST_F(Launch, KernelFailureWaitsForQueueSync) {
  // Validation passes, so the launch itself reports success. The kernel's return value 5 becomes a
  // LaunchFailure only at the next sync, where it is also set as the last error.
  ASSERT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::failWith, 5), vuskSuccess);  // enqueued fine
  EXPECT_EQ(vuskQueueSync(queue_), vuskErrorLaunchFailure);
  EXPECT_EQ(vuskGetLastError(), vuskErrorLaunchFailure);
  EXPECT_NE(emu::lastErrorDetail().find("raw_fail failed: returned 5"), std::string::npos);
  EXPECT_EQ(vuskQueueSync(queue_), vuskSuccess);  // reported once
  const auto log = emu::launchLog();
  EXPECT_EQ(log.back().kernel_error, vuskErrorLaunchFailure);

  // The injected execution fault lets validation pass, but the fill never writes 9.0, and the next
  // sync reports the fault.
  emu::injectFault(emu::FaultSite::KernelExecution, vuskErrorLaunchFailure);
  ASSERT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::fill, buf(), 1, 9.0f), vuskSuccess);
  EXPECT_NE(buf()[0], 9.0f);
  EXPECT_EQ(vuskQueueSync(queue_), vuskErrorLaunchFailure);

  emu::injectFault(emu::FaultSite::Launch, vuskErrorInvalidDims);
  // An injected Launch fault makes the launch return the injected code even for a configuration
  // that is otherwise valid.
  EXPECT_EQ(launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::fill, buf(), 1, 9.0f), vuskErrorInvalidDims);

  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  // Only the first push after the injection fails. The second push succeeds and can be popped
  // exactly once: a pop returns 0 on success and nonzero when nothing is pushed.
  EXPECT_NE(__keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue_), 0);
  EXPECT_EQ(__keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue_), 0);
  vuskDim3_t dim;
  vuskFunctionType_t type;
  JXqueue_st* q;
  EXPECT_EQ(__keshPopCallConfiguration(&dim, &type, &q), 0);
  EXPECT_EQ(q, queue_);
  EXPECT_NE(__keshPopCallConfiguration(&dim, &type, &q), 0);  // nothing pushed any more
}

TEST_F(Launch, DryModeValidatesAndLogsButRunsNothing) {
  // In dry mode the valid launch is validated and logged as a success but does not execute, so
  // buf()[0] stays 0. A host address is still refused as an argument.
  emu::setDryMode(true);
  std::memset(dev_, 0, 64);
  EXPECT_EQ(launch({4, 1, 1}, VUSK_FUNC_TYPE_UNION1, rawk::fill, buf(), 4, 3.0f), vuskSuccess);
  EXPECT_EQ(buf()[0], 0.0f);
  int host = 0;
  EXPECT_EQ(launch({4, 1, 1}, VUSK_FUNC_TYPE_UNION1, rawk::fill, reinterpret_cast<float*>(&host), 4, 3.0f),
            vuskErrorInvalidKernelArgument);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_FALSE(log[0].executed);
  EXPECT_EQ(log[0].error, vuskSuccess);
  EXPECT_EQ(log[1].error, vuskErrorInvalidKernelArgument);
}

TEST_F(Launch, LogKeepsTheNewestEntriesUpToItsCapacity) {
  // With capacity 3, five launches leave only the last three, whose fill values are 2, 3 and 4.
  // seq numbers launches from 0, so the newest has seq 4, and launchCount still counts all five.
  emu::setLaunchLogCapacity(3);
  for (int i = 0; i < 5; ++i) launch({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, rawk::fill, buf(), 1, static_cast<float>(i));
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].args[2].f, 2.0);
  EXPECT_EQ(log[2].args[2].f, 4.0);
  EXPECT_EQ(log[2].seq, 4u);
  EXPECT_EQ(emu::launchCount(), 5u);
}

// Several threads launch onto one queue: the kernels run one at a time in the
// queue's order, which is also the log's order.
TEST_F(Launch, QueueKeepsOrderUnderSeveralThreads) {
  // Four threads make 200 launches each, 800 in all, onto one queue. Each value t * 1000 + i
  // decodes back to its thread t and index i because i stays below 1000.
  constexpr int kThreads = 4, kPerThread = 200;
  int* log_dev = static_cast<int*>(dev_);
  // The whole block is zeroed so that the counter in log_dev[0] starts at 0.
  std::memset(dev_, 0, 4096);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        __keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue_);
        rawk::append(log_dev, t * 1000 + i);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(vuskQueueSync(queue_), vuskSuccess);
  // log_dev[0] must equal the 800 launches, and entry 1 + k must match log record k. This ties the
  // execution order to the log order, and each thread's indices must appear in increasing order.
  ASSERT_EQ(log_dev[0], kThreads * kPerThread);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), static_cast<size_t>(kThreads * kPerThread));
  std::vector<int> next(kThreads, 0);
  for (size_t k = 0; k < log.size(); ++k) {
    const int value = static_cast<int>(log[k].args[1].i);
    EXPECT_EQ(log_dev[1 + k], value) << "execution order differs from the queue order at " << k;
    const int t = value / 1000;
    EXPECT_EQ(value % 1000, next[t]++) << "thread " << t << " out of order";
  }
}

TEST_F(Launch, RegistrationKnowsTheImagesKernels) {
  // Each registered entry carries a name and an argument count, and both must match.
  const auto kernels = emu::registeredKernels();
  auto has = [&](const char* name, int nargs) {
    return std::any_of(kernels.begin(), kernels.end(),
                       [&](const emu::RegisteredKernel& k) { return k.name == name && k.nargs == nargs; });
  };
  EXPECT_TRUE(has("raw_fill", 3));
  EXPECT_TRUE(has("raw_nineteen", 19));
  EXPECT_TRUE(emu::registrationProblems().empty());
  // The faulty registrations below run apart: their problems stay with the
  // process, and the check above must see only what loading registered.
  const ovra_test::ChildResult r = ovra_test::runInChild("LaunchChild.RegistrationProblems");
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// A bad record, a name missing from its image, and unregistering.
CHILD_TEST(LaunchChild, RegistrationProblems) {
  // The image starts with an entry carrying KESH_IMAGE_MAGIC, then x_kernel, whose body returns 0,
  // then an all-null terminator.
  static KeshKernelEntry image[] = {{KESH_IMAGE_MAGIC, nullptr, nullptr, 0, 0},
                                    {"x_kernel", [](void**, const KeshLaunchInfo*) { return 0; }, nullptr, 0, 0},
                                    {nullptr, nullptr, nullptr, 0, 0}};
  static FatBinWrapper bad = {0x1234, 1, image, nullptr};
  // A wrapper with magic 0x1234 gets no handle, and this becomes the first recorded problem.
  EXPECT_EQ(__keshRegisterFatBinary(&bad), nullptr);
  static FatBinWrapper good = {KESH_FATBIN_MAGIC, KESH_FATBIN_VERSION, image, nullptr};
  void** h = __keshRegisterFatBinary(&good);
  ASSERT_NE(h, nullptr);
  static int stub_a, stub_b;  // any addresses serve as keys
  // stub_a is bound to x_kernel, which is in the image. stub_b is bound to y_kernel, which is not,
  // and this becomes the second problem.
  __keshRegisterFunction(h, reinterpret_cast<const char*>(&stub_a), const_cast<char*>("x_kernel"), "x_kernel", -1,
                         nullptr, nullptr, nullptr);
  __keshRegisterFunction(h, reinterpret_cast<const char*>(&stub_b), const_cast<char*>("y_kernel"), "y_kernel", -1,
                         nullptr, nullptr, nullptr);
  const auto problems = emu::registrationProblems();
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].find("has magic 0x1234"), std::string::npos);
  EXPECT_NE(problems[1].find("\"y_kernel\" is not in its device image"), std::string::npos);
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(vuskQueueCreate(&queue), vuskSuccess);
  // x_kernel needs no arguments, so a null array is accepted. After the binary is unregistered,
  // the same key is refused as an invalid kernel.
  EXPECT_EQ(vuskInvokeKernel(&stub_a, {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, nullptr, 0, queue), vuskSuccess);
  __keshUnregisterFatBinary(h);
  EXPECT_EQ(vuskInvokeKernel(&stub_a, {1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, nullptr, 0, queue), vuskErrorInvalidKernel);
  EXPECT_EQ(vuskQueueDestroy(queue), vuskSuccess);
}

}  // namespace
