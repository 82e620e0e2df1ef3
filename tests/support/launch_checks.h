#ifndef OVRA_TESTS_SUPPORT_LAUNCH_CHECKS_H_
#define OVRA_TESTS_SUPPORT_LAUNCH_CHECKS_H_
// Operator tests against the emulator's launch log and registry: the one
// launch of a call, its kernel, task type and dims, the Error line of a
// refused launch, and the registration of a kernel family.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_control.h"
#include "support/log_lines.h"
#include "vusk.h"

namespace ovra_test {

// The single launch the log holds (a failure when there are more or none).
inline emu::LaunchRecord onlyLaunch() {
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  EXPECT_EQ(log.size(), 1u);
  return log.empty() ? emu::LaunchRecord() : log.front();
}

// The launch ran `kernel` (registered name) with this task type and dims,
// and the runtime took it.
inline void expectLaunch(const emu::LaunchRecord& r, const std::string& kernel, vuskFunctionType_t type, uint32_t x,
                         uint32_t y, uint32_t z = 1) {
  EXPECT_EQ(r.kernel, kernel);
  EXPECT_EQ(r.type, type);
  EXPECT_EQ(r.dim.x, x);
  EXPECT_EQ(r.dim.y, y);
  EXPECT_EQ(r.dim.z, z);
  EXPECT_EQ(r.error, vuskSuccess) << emu::lastErrorDetail();
}

// The Error line of a launch that the injected fault refused (site Launch:
// the runtime's error after the stub; PushConfiguration: the configuration
// push), for a fault injected with vuskErrorUnknown; text is the launch
// statement as the operator spells it.
inline std::string failedLaunchLine(emu::FaultSite site, const std::string& text) {
  return errorLine(site == emu::FaultSite::Launch
                       ? "Check failed: Found " + std::string(vuskGetErrorStr(vuskErrorUnknown)) +
                             " after invoke kernel " + text
                       : "Check failed: launch configuration refused (code " +
                             std::to_string(static_cast<int>(vuskErrorUnknown)) + ") before invoke kernel " + text);
}

// One kernel of a family: registered name, parameter count, host stub.
struct ExpectedKernel {
  std::string name;
  int nargs;
  const void* stub;
};

// Every kernel is registered once under its name with its stub and
// parameter count, and no registration problem names `family`.
inline void expectRegistered(const std::vector<ExpectedKernel>& expected, const std::string& family) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  for (const ExpectedKernel& e : expected) {
    const auto count = std::count_if(kernels.begin(), kernels.end(),
                                     [&](const emu::RegisteredKernel& k) { return k.name == e.name; });
    EXPECT_EQ(count, 1) << e.name;
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == e.name; });
    if (it == kernels.end()) continue;
    EXPECT_EQ(it->nargs, e.nargs) << e.name;
    EXPECT_EQ(it->stub, e.stub) << e.name;
  }
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find(family), std::string::npos) << problem;
}

// A stub's address as the registry holds it.
template <typename Fn>
const void* stubOf(Fn* fn) {
  return reinterpret_cast<const void*>(fn);
}

}  // namespace ovra_test

#endif  // OVRA_TESTS_SUPPORT_LAUNCH_CHECKS_H_
