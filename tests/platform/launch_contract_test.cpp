// The library's side of the launch contract: host stubs, device images,
// registration, and the launch helper's checks and messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "contract_kernels.h"
#include "core/device_code.h"
#include "core/launch.h"
#include "core/logging.h"
#include "emu_control.h"
#include "support/child_process.h"

namespace {

using ovra_extra::LaunchConfig;

// Each test gets a fresh emulator, 1 << 16 bytes of device memory and its own queue. buf(k) is the
// k-th float of that block, so buf(1000) is 4000 bytes in, and at most 16384 floats fit.
class LaunchContract : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    ASSERT_EQ(vuskMalloc(&dev_, 1 << 16), vuskSuccess);
    ASSERT_EQ(vuskQueueCreate(&queue_), vuskSuccess);
  }
  void TearDown() override {
    // The queue and memory are released while the emulator that created them still exists; the
    // reset comes last.
    vuskQueueDestroy(queue_);
    vuskFree(dev_);
    emu::reset();
  }
  float* buf(size_t offset = 0) { return static_cast<float*>(dev_) + offset; }
  // Defaults to a 4×1×1 grid of UNION1 tasks on the fixture's queue, in the {dim, type, queue}
  // order of LaunchConfig.
  LaunchConfig cfg(vuskDim3_t dim = {4, 1, 1}, vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION1) const {
    return {dim, type, queue_};
  }

  void* dev_ = nullptr;
  vuskQueue_t queue_ = nullptr;
};

// An operator's launch, as operators write it.
ovraStatus_t checkedScale(const LaunchConfig& cfg, float* out, const float* in, int n, float scale) {
  // The statement string is only used in the error message, verbatim, as
  // InvalidLaunchesSurfaceAsExecutionFailed compares. Callers see EXECUTION_FAILED from this
  // function, so a failed check must return early, and the SUCCESS below is reached only after a
  // good launch.
  CHECK_KERNEL_LAUNCH(cfg, "(QDXTestScale<<<k_dim, k_type, queue>>>( out, in, n, scale))", QDXTestScale, out, in, n,
                      scale);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t uncheckedScale(const LaunchConfig& cfg, float* out, const float* in, int n, float scale) {
  // This form does not report a rejected kernel argument:
  // UncheckedLaunchLeavesTheErrorToTheRuntime gets SUCCESS here and finds the error still pending
  // in the runtime.
  OVRA_LAUNCH_KERNEL(cfg, "QDXTestScale", QDXTestScale, out, in, n, scale);
  return OVRA_STATUS_SUCCESS;
}

// Returns the text after the first "[Error]: " up to the end of that line. If no newline follows,
// npos minus the offset wraps to a huge count, and substr clamps it to the end of the text.
// Returns "" when no tag appears, so tests expecting a message fail visibly.
std::string errorLine(const std::string& text) {
  const std::string tag = "[Error]: ";
  const size_t at = text.find(tag);
  if (at == std::string::npos) return "";
  return text.substr(at + tag.size(), text.find('\n', at) - at - tag.size());
}

TEST_F(LaunchContract, TrivialKernelRunsEndToEnd) {
  std::vector<float> host(1000);
  for (int i = 0; i < 1000; ++i) host[i] = static_cast<float>(i);
  ASSERT_EQ(vuskMemcpy(buf(), host.data(), 4000, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  // Reads the 1000 values at buf() and writes to buf(1000), so input and output do not overlap.
  // Exact float equality holds because halving an integer below 1000 is exact.
  ASSERT_EQ(checkedScale(cfg(), buf(1000), buf(), 1000, 0.5f), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(vuskQueueSync(queue_), vuskSuccess);
  std::vector<float> out(1000);
  ASSERT_EQ(vuskMemcpy(out.data(), buf(1000), 4000, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(out[i], i * 0.5f);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, "_Z12QDXTestScalePfPKfif");
  // The launch log keeps the arguments by position with typed views: index 2 is n and index 3 is
  // scale.
  EXPECT_EQ(log[0].args[2].i, 1000);
  EXPECT_EQ(log[0].args[3].f, 0.5);
}

TEST_F(LaunchContract, NineteenParameterStubDeliversEveryValueInOrder) {
  void* p = buf();
  // Passes nulls for out_pre, add, residual and workspace, and distinct non-null buffers for the
  // rest, so a swapped or dropped argument shows up as a mismatch below.
  ASSERT_EQ(ovra_extra::launchKernel(cfg({8, 2, 1}, VUSK_FUNC_TYPE_UNION2), ovra_extra::LaunchCheck::kChecked, "t",
                                     QDXTestNineteen<float, float>, p, nullptr, buf(16), buf(32), buf(48), nullptr,
                                     nullptr, 7, 768, 1e-5f, 1.0f, true, false, true, false, true, 4096ul, nullptr,
                                     OVRA_DTYPE_BFLOAT16),
            OVRA_STATUS_SUCCESS);
  // Read straight after the call returns, with no queue sync in between.
  const contract_test::NineteenSeen& s = contract_test::g_seen;
  EXPECT_EQ(s.out, p);
  EXPECT_EQ(s.out_pre, nullptr);
  EXPECT_EQ(s.in, buf(16));
  EXPECT_EQ(s.scale, buf(32));
  EXPECT_EQ(s.bias, buf(48));
  EXPECT_EQ(s.add, nullptr);
  EXPECT_EQ(s.residual, nullptr);
  EXPECT_EQ(s.rows, 7);
  EXPECT_EQ(s.cols, 768);
  EXPECT_EQ(s.eps, 1e-5f);
  EXPECT_EQ(s.alpha, 1.0f);
  // Copied into vectors so a mismatch prints all five flags at once.
  EXPECT_EQ(std::vector<bool>(s.b, s.b + 5), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(s.workspace_size, 4096ul);
  EXPECT_EQ(s.workspace, nullptr);
  EXPECT_EQ(s.dtype, OVRA_DTYPE_BFLOAT16);
  EXPECT_EQ(s.grid_x, 8);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  // Index 8 is cols, 16 is the unsigned long workspace_size, and 18 is the dtype enum read as an
  // int.
  ASSERT_EQ(log[0].args.size(), 19u);  // the runtime read 19 argument addresses
  EXPECT_EQ(log[0].args[8].i, 768);
  EXPECT_EQ(log[0].args[16].u, 4096u);
  EXPECT_EQ(log[0].args[18].i, OVRA_DTYPE_BFLOAT16);
  // Parameter 2 (the input) may not be NULL: the image says so.
  EXPECT_EQ(ovra_extra::launchKernel(cfg({8, 2, 1}, VUSK_FUNC_TYPE_UNION2), ovra_extra::LaunchCheck::kChecked, "t",
                                     QDXTestNineteen<float, float>, p, nullptr, nullptr, buf(32), buf(48), nullptr,
                                     nullptr, 7, 768, 1e-5f, 1.0f, true, false, true, false, true, 4096ul, nullptr,
                                     OVRA_DTYPE_BFLOAT16),
            OVRA_STATUS_EXECUTION_FAILED);
}

TEST_F(LaunchContract, TemplateInstancesRegisterDistinctNamesMatchingTheirSymbols) {
  const auto kernels = emu::registeredKernels();
  // A linear search by name over the runtime's registrations. nullptr means absent, which makes
  // the address comparisons below fail.
  auto stubOf = [&](const std::string& name) -> const void* {
    for (const auto& k : kernels)
      if (k.name == name) return k.stub;
    return nullptr;
  };
  const void* f = stubOf("_Z14QDXTestConvertIfEvPT_PKfi");
  const void* h = stubOf("_Z14QDXTestConvertIDhEvPT_PKfi");
  const void* b = stubOf("_Z14QDXTestConvertI15__kesh_bfloat16EvPT_PKfi");
  EXPECT_EQ(f, reinterpret_cast<const void*>(&QDXTestConvert<float>));
  EXPECT_EQ(h, reinterpret_cast<const void*>(&QDXTestConvert<half>));
  EXPECT_EQ(b, reinterpret_cast<const void*>(&QDXTestConvert<__kesh_bfloat16>));
  EXPECT_NE(f, h);
  EXPECT_NE(h, b);
  // The stubs' own symbols carry the kernels' mangled names (the program exports them).
  Dl_info info;
  // dladdr reports the exported symbol covering the address; a match shows the stub itself is
  // exported under the kernel's mangled name.
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&QDXTestConvert<float>), &info), 0);
  ASSERT_NE(info.dli_sname, nullptr);
  EXPECT_STREQ(info.dli_sname, "_Z14QDXTestConvertIfEvPT_PKfi");
  ASSERT_NE(dladdr(reinterpret_cast<const void*>(&QDXTestNineteen<float, float>), &info), 0);
  EXPECT_STREQ(info.dli_sname, "_Z15QDXTestNineteenIffEvPvS0_PKvS2_S2_S2_S2_iiffbbbbbmS0_14ovraDataType_t");
  // No name/symbol disagreement anywhere in the process (the half type is
  // compared by its demangled spelling).
  EXPECT_TRUE(emu::registrationProblems().empty());
  // A name that is not the stub's symbol is reported (apart: the problem stays with the process).
  const ovra_test::ChildResult r = ovra_test::runInChild("LaunchContractChild.MisfitStubSymbol");
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // The instances really are different kernels.
  const float in[3] = {1.0f, 1.0f / 3, 65519.0f};
  // The outputs at buf(16) and buf(32) lie 64 and 128 bytes into the block, well clear of the 12
  // input bytes and of each other.
  ASSERT_EQ(vuskMemcpy(buf(), in, sizeof in, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  auto* h_out = reinterpret_cast<half*>(buf(16));
  auto* b_out = reinterpret_cast<__kesh_bfloat16*>(buf(32));
  ASSERT_EQ(ovra_extra::launchKernel(cfg(), ovra_extra::LaunchCheck::kChecked, "h", QDXTestConvert<half>, h_out,
                                     buf(), 3),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovra_extra::launchKernel(cfg(), ovra_extra::LaunchCheck::kChecked, "b", QDXTestConvert<__kesh_bfloat16>,
                                     b_out, buf(), 3),
            OVRA_STATUS_SUCCESS);
  // Element 1 is the same 1/3 conversion DeviceHelpers checks for half. The log order then shows
  // each instance ran under its own name, half first.
  EXPECT_EQ(h_out[1].bits, 0x3555);
  EXPECT_EQ(h_out[2].bits, 0x7bff);
  EXPECT_EQ(b_out[1].bits, 0x3eab);
  const auto log = emu::launchLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].kernel, "_Z14QDXTestConvertIDhEvPT_PKfi");
  EXPECT_EQ(log[1].kernel, "_Z14QDXTestConvertI15__kesh_bfloat16EvPT_PKfi");
}

CHILD_TEST(LaunchContractChild, MisfitStubSymbol) {
  // static so the table and wrapper outlive the registration that refers to them. The first row
  // carries the image magic, a single kernel whose body just returns 0 follows, and an all-null
  // row ends the list.
  static KeshKernelEntry image[] = {{KESH_IMAGE_MAGIC, nullptr, nullptr, 0, 0},
                                    {"_Z9QDXMisfitPfi", [](void**, const KeshLaunchInfo*) { return 0; }, nullptr, 0, 0},
                                    {nullptr, nullptr, nullptr, 0, 0}};
  static FatBinWrapper wrapper = {KESH_FATBIN_MAGIC, KESH_FATBIN_VERSION, image, nullptr};
  void** handle = __keshRegisterFatBinary(&wrapper);
  // Binds the kernel name to QDXTestUnregistered's stub, whose symbol differs, so exactly one
  // problem naming both is expected.
  ovra_extra::device::registerKernel(handle, reinterpret_cast<const void*>(&QDXTestUnregistered), "_Z9QDXMisfitPfi");
  const auto problems = emu::registrationProblems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0], "kernel \"_Z9QDXMisfitPfi\" is registered under host stub symbol \"_Z19QDXTestUnregisteredPfi\"");
  __keshUnregisterFatBinary(handle);
}

TEST_F(LaunchContract, CheckedLaunchClearsAnOlderRuntimeError) {
  int host = 0;
  // vuskFree on a host address leaves a last error pending that has nothing to do with the launch.
  ASSERT_EQ(vuskFree(&host), vuskErrorInvalidDevicePointer);  // an unrelated, earlier failure
  ASSERT_NE(vuskPeekAtLastError(), vuskSuccess);
  quill_extra::ScopedLogCapture capture;
  // The checked launch must not report that older error as its own: it succeeds, logs nothing, and
  // leaves no error pending afterwards.
  EXPECT_EQ(checkedScale(cfg(), buf(), buf(8), 4, 1.0f), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(vuskPeekAtLastError(), vuskSuccess);
}

// Each invalid launch is refused by the runtime and ends as EXECUTION_FAILED
// with the runtime's text and the operator's launch statement.
TEST_F(LaunchContract, InvalidLaunchesSurfaceAsExecutionFailed) {
  // The job limit is lowered to UNION2 so that the UNION4 case exceeds it; each of the other cases
  // fails for its own reason.
  ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_UNION2));
  int host[4] = {0};
  // One refused launch each: its description, the configuration, the stub, the input pointer, and
  // the runtime error expected in the message.
  struct Case {
    const char* what;
    LaunchConfig cfg;
    void (*stub)(float*, const float*, int, float);
    const float* in;
    vuskError_t code;
  } cases[] = {
      {"zero dimension", cfg({4, 0, 1}), QDXTestScale, buf(8), vuskErrorInvalidDims},
      {"x not a multiple of the task's cores", cfg({4, 1, 1}, VUSK_FUNC_TYPE_UNION2), QDXTestScale, buf(8),
       vuskErrorInvalidDims},
      {"task type over the job limit", cfg({16, 1, 1}, VUSK_FUNC_TYPE_UNION4), QDXTestScale, buf(8),
       vuskErrorJobLimitExceeded},
      {"pointer outside any block", cfg(), QDXTestScale, reinterpret_cast<const float*>(host),
       vuskErrorInvalidKernelArgument},
  };
  for (const Case& c : cases) {
    std::string text;
    {
      quill_extra::ScopedLogCapture capture;
      EXPECT_EQ(checkedScale(c.cfg, buf(), c.in, 4, 1.0f), OVRA_STATUS_EXECUTION_FAILED) << c.what;
      text = capture.text();
    }
    // Message format: "Check failed: Found " + runtime error text + " after invoke kernel " + the
    // operator's statement.
    EXPECT_EQ(errorLine(text), std::string("Check failed: Found ") + vuskGetErrorStr(c.code) +
                                   " after invoke kernel (QDXTestScale<<<k_dim, k_type, queue>>>( out, in, n, scale))")
        << c.what;
  }
  // A stub whose kernel was never registered: unknown key.
  std::string text;
  {
    quill_extra::ScopedLogCapture capture;
    // The stub exists but no image lists it, so the runtime reports an invalid kernel rather than
    // running anything.
    EXPECT_EQ(ovra_extra::launchKernel(cfg(), ovra_extra::LaunchCheck::kChecked, "(QDXTestUnregistered<<<...>>>)",
                                       QDXTestUnregistered, buf(), 4),
              OVRA_STATUS_EXECUTION_FAILED);
    text = capture.text();
  }
  EXPECT_EQ(errorLine(text), std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorInvalidKernel) +
                                 " after invoke kernel (QDXTestUnregistered<<<...>>>)");
  // Every launch this test recorded was refused, so none has executed set.
  for (const auto& r : emu::launchLog()) EXPECT_FALSE(r.executed) << r.kernel;
}

TEST_F(LaunchContract, UncheckedLaunchLeavesTheErrorToTheRuntime) {
  int host = 0;
  quill_extra::ScopedLogCapture capture;
  // Returns SUCCESS and logs nothing; the host-pointer error stays as the runtime's last error for
  // the caller to fetch.
  EXPECT_EQ(uncheckedScale(cfg(), buf(), reinterpret_cast<const float*>(&host), 4, 1.0f), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(capture.text(), "");
  EXPECT_EQ(vuskPeekAtLastError(), vuskErrorInvalidKernelArgument);
}

// A refused configuration never passes for success with nothing launched.
TEST_F(LaunchContract, RefusedConfigurationIsAnErrorForEveryLaunchForm) {
  for (auto check : {ovra_extra::LaunchCheck::kChecked, ovra_extra::LaunchCheck::kUnchecked}) {
    // The fault is injected again for each check mode, and both modes must turn it into
    // EXECUTION_FAILED.
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
    std::string text;
    {
      quill_extra::ScopedLogCapture capture;
      EXPECT_EQ(ovra_extra::launchKernel(cfg(), check, "QDXTestScale", QDXTestScale, buf(), buf(8), 4, 1.0f),
                OVRA_STATUS_EXECUTION_FAILED);
      text = capture.text();
    }
    // The statement appears here without parentheses because it was passed without them. No launch
    // is logged, since nothing got past the configuration step.
    EXPECT_EQ(errorLine(text), "Check failed: launch configuration refused (code " +
                                   std::to_string(vuskErrorUnknown) + ") before invoke kernel QDXTestScale");
  }
  EXPECT_TRUE(emu::launchLog().empty());
}

TEST_F(LaunchContract, EmptyKernelTableSlotIsNotSupported) {
  using ScaleFn = void(float*, const float*, int, float);
  // A stub/name table ending in a null row. Launching through the null stub returns NOT_SUPPORTED
  // and records nothing, so only the real row's launch is logged.
  static const ovra_extra::KernelTableEntry<ScaleFn> table[] = {{QDXTestScale, "QDXTestScale"}, {nullptr, nullptr}};
  ASSERT_EQ(ovra_extra::launchKernel(cfg(), ovra_extra::LaunchCheck::kChecked, "(table[0]<<<...>>>)", table[0].stub,
                                     buf(), buf(8), 4, 2.0f),
            OVRA_STATUS_SUCCESS);
  std::string text;
  {
    quill_extra::ScopedLogCapture capture;
    EXPECT_EQ(ovra_extra::launchKernel(cfg(), ovra_extra::LaunchCheck::kChecked, "(table[1]<<<...>>>)",
                                       table[1].stub, buf(), buf(8), 4, 2.0f),
              OVRA_STATUS_NOT_SUPPORTED);
    text = capture.text();
  }
  EXPECT_EQ(errorLine(text), "Check failed: no kernel to launch for (table[1]<<<...>>>)");
  EXPECT_EQ(emu::launchLog().size(), 1u);
}

TEST_F(LaunchContract, DeviceHelpers) {
  using namespace ovra_extra::device;
  EXPECT_EQ(fromFloat<half>(1.0f / 3).bits, 0x3555);
  EXPECT_EQ(toFloat(halfFromBits(0x3c00)), 1.0f);
  EXPECT_EQ(fromFloat<__kesh_bfloat16>(1.0f).bits, 0x3f80);
  EXPECT_EQ(toFloat(bfloat16FromBits(0x4040)), 3.0f);
  EXPECT_EQ(fromFloat<float>(2.5f), 2.5f);
  // ceilDiv(10, 4) = 3 and alignUp(10, 4) = 12. offset3 is the row-major index of (1, 2, 3) with
  // inner extents 4 and 5: (1*4+2)*5+3 = 33. offset4 gives ((1*2+0)*3+0)*4+1 = 25.
  EXPECT_EQ(ceilDiv(10, 4), 3);
  EXPECT_EQ(alignUp(10, 4), 12);
  EXPECT_EQ(offset3(1, 2, 3, 4, 5), (1 * 4 + 2) * 5 + 3);
  EXPECT_EQ(offset4(1, 0, 0, 1, 2, 3, 4), 1 * 2 * 3 * 4 + 1);
  // The length 1 << 16 covers exactly the fixture's allocation and is accepted; one more byte is
  // refused.
  EXPECT_TRUE(deviceRange(buf(), 1 << 16));
  EXPECT_FALSE(deviceRange(buf(), (1 << 16) + 1));
  std::vector<int> hits(100000, 0);
  // 100000 indices in grains of 1000; each count must end at 1, showing no range is skipped or
  // repeated.
  parallelFor(static_cast<int64_t>(hits.size()), 1000, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) ++hits[i];
  });
  EXPECT_TRUE(std::all_of(hits.begin(), hits.end(), [](int h) { return h == 1; }));
  // Signatures derived from parameter types.
  using Sig = KernelSignature<&QDXTestNineteen<float, float>, nullableBits({1, 5}, 0), 0>;
  EXPECT_EQ(Sig::arg_info[0].kind, KESH_ARG_POINTER);
  EXPECT_EQ(Sig::arg_info[0].flags, 0);
  EXPECT_EQ(Sig::arg_info[1].flags, KESH_ARG_NULLABLE);
  EXPECT_EQ(Sig::arg_info[7].kind, KESH_ARG_INT);
  EXPECT_EQ(Sig::arg_info[9].kind, KESH_ARG_FLOAT);
  EXPECT_EQ(Sig::arg_info[11].kind, KESH_ARG_BOOL);
  EXPECT_EQ(Sig::arg_info[16].kind, KESH_ARG_UINT);
  EXPECT_EQ(Sig::arg_info[16].size, 8);
  EXPECT_EQ(Sig::arg_info[18].kind, KESH_ARG_ENUM);
}

}  // namespace
