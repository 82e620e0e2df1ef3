// Library version, support queries and the dependency check.
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/logging.h"
#include "support/log_lines.h"
#include "vusk.h"

using ovra_extra::checkDependencyVersions;
using ovra_extra::LibVersion;

using ovra_test::errorLine;
using ovra_test::infoLine;
using ovra_test::warningLine;
using CoreQuery = ovra_test::CapturedLogTest;

using LibVersionQuery = CoreQuery;

// Each null output is skipped while the non-null ones are still written. No combination logs
// anything.
TEST_F(LibVersionQuery, WritesOneSixOneAndSkipsNullOutputs) {
  int major = -1, minor = -1, patch = -1;
  trelk__ovraExtraGetLibVersion(&major, &minor, &patch);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);
  EXPECT_EQ(patch, 1);
  int only_minor = -1;
  trelk__ovraExtraGetLibVersion(nullptr, &only_minor, nullptr);
  EXPECT_EQ(only_minor, 6);
  trelk__ovraExtraGetLibVersion(nullptr, nullptr, nullptr);
  EXPECT_EQ(log_.text(), "");
}

// ---------------------------------------------------------------------------
// Support-device query.

using SupportDevice = CoreQuery;

TEST_F(SupportDevice, EveryRowAsStored) {
  // One row per operator 0 to 20, compared exactly as stored, twelve values each.
  const std::vector<std::vector<int>> table = {
      {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 7, 7},        {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 7, 7},
      {0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 7, 7},        {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 7, 7},
      {0, 0, 0, 0, 0, 7, 7, 7, 0, 0, 0, 0},        {0, 0, 0, 19, 19, 19, 19, 19, 0, 0, 19, 19},
      {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 19, 19},      {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 3, 3},
      {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},        {0, 0, 0, 0, 0, 11, 11, 11, 0, 0, 3, 3},
      {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},        {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 3, 3},
      {0, 0, 0, 0, 0, 11, 11, 11, 0, 0, 3, 3},     {0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 15, 15},
      {0, 0, 0, 0, 15, 15, 15, 15, 0, 0, 15, 15},  {0, 0, 0, 0, 0, 3, 3, 3, 0, 0, 0, 0},
      {0, 0, 0, 0, 3, 3, 3, 3, 0, 0, 3, 3},        {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 7, 7},
      {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 39, 39},      {0, 0, 0, 0, 7, 7, 7, 7, 0, 0, 39, 39},
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (int op = 0; op <= 20; ++op) {
    // Room for 14 while only twelve values are written, so the -5 in the last two slots shows
    // nothing is written past the row.
    std::vector<int> out(14, -5);  // two spare slots stay untouched
    ASSERT_EQ(trelk__ovraextraGetSupportDevice(op, out.data(), 14), OVRA_STATUS_SUCCESS) << op;
    std::vector<int> expected = table[op];
    expected.push_back(-5);
    expected.push_back(-5);
    EXPECT_EQ(out, expected) << "op " << op;
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(SupportDevice, ShortArrayIsServedWithAWarning) {
  std::vector<int> out(12, -5);
  // With length 5 only the first five values of row 18 are written and the rest keep -5. Lengths 0
  // and -3 write nothing. Each short call still succeeds and logs one Warning, so three calls give
  // three identical lines.
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(18, out.data(), 5), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(out, (std::vector<int>{0, 0, 0, 0, 7, -5, -5, -5, -5, -5, -5, -5}));
  std::vector<int> none(12, -5);
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(18, none.data(), 0), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(18, none.data(), -3), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(none, std::vector<int>(12, -5));
  const std::string warning =
      warningLine("ovraextraGetSupportDevice: The output vector is too short, it should be not less than "
                  "OVRAEXTRA_DEVICE_COUNT");
  EXPECT_EQ(log_.text(), warning + warning + warning);
}

TEST_F(SupportDevice, NullArrayAndUnknownOperatorAreRefused) {
  std::vector<int> out(12, -5);
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(0, nullptr, 12), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(21, out.data(), 12), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(-1, out.data(), 12), OVRA_STATUS_BAD_PARAM);
  // The null output is tested before the operator range, so operator 99 with a null array reports
  // "parameter is null" rather than a wrong kernel name. A refused call writes nothing.
  EXPECT_EQ(trelk__ovraextraGetSupportDevice(99, nullptr, 12), OVRA_STATUS_BAD_PARAM);  // null is tested first
  EXPECT_EQ(out, std::vector<int>(12, -5));
  EXPECT_EQ(log_.text(), errorLine("[ovraextraGetSupportDevice]: parameter is null...") +
                             errorLine("[ovraextraGetSupportDevice]: wrong kernel name...") +
                             errorLine("[ovraextraGetSupportDevice]: wrong kernel name...") +
                             errorLine("[ovraextraGetSupportDevice]: parameter is null..."));
}

// ---------------------------------------------------------------------------
// Support-cluster query.

TEST(SupportCluster, CasesFromTheTable) {
  // The fields are operator, device kind, cluster count and job type. The answer is not a
  // threshold on the count: operator 5 on device 11 accepts 1, 0 and -2 but refuses 3, -3 and 14.
  // A non-zero job type, device kinds 3, 8, 12 and -1, and operators 21 and -1 are all refused.
  struct Case {
    int op, device, clusters, job;
    bool supported;
  } cases[] = {
      {4, 5, 16, 0, true},   {4, 5, 12, 0, false},  {4, 10, 16, 0, false}, {4, 4, 6, 0, true},
      {5, 11, 14, 0, false}, {5, 11, 1, 0, true},   {5, 11, 3, 0, false},  {5, 11, 0, 0, true},
      {5, 11, -2, 0, true},  {5, 11, -3, 0, false}, {10, 6, 12, 0, true},
      {0, 10, 3, 0, false},  {0, 10, 4, 0, true},   {0, 4, 3, 0, true},    {0, 4, 1, 0, false},
      {1, 11, 2, 0, true},   {1, 11, 0, 0, false},
      {2, 7, 0, 0, true},    {3, 10, 5, 0, false},
      {9, 4, 4, 0, true},    {9, 11, 3, 0, false},
      {11, 5, 3, 0, true},   {11, 10, 3, 0, false}, {11, 10, 1, 0, false}, {11, 10, 2, 0, true},
      {12, 4, 1, 0, true},   {12, 10, 2, 0, false}, {12, 10, 4, 0, true},  {12, 11, 14, 0, false},
      {12, 11, 16, 0, true}, {12, 4, 0, 0, false},
      {13, 6, 1, 0, true},   {14, 10, 3, 0, false}, {17, 11, 8, 0, true},  {19, 7, 14, 0, true},
      {15, 4, 4, 0, true},   {15, 4, 3, 0, false},  {15, 10, 8, 0, false},
      {16, 11, 1, 0, true},  {20, 5, 0, 0, false},  {18, 10, 2, 0, true},  {18, 4, 1, 0, false},
      // Unknown job type, device kind or operator.
      {4, 5, 16, 1, false},  {16, 5, 1, -1, false}, {16, 3, 4, 0, false},  {16, 8, 4, 0, false},
      {16, 12, 4, 0, false}, {16, -1, 4, 0, false}, {21, 5, 4, 0, false},  {-1, 5, 4, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trelk__ovraextraGetSupportCluster(c.op, c.device, c.clusters, c.job), c.supported)
        << "op " << c.op << " device " << c.device << " clusters " << c.clusters << " job " << c.job;
  }
}

// These device kinds are refused for every operator and every cluster count from -2 to 16.
TEST(SupportCluster, OtherDeviceKindsAreNeverSupported) {
  for (int op = 0; op <= 20; ++op) {
    for (int device : {0, 1, 2, 3, 8, 9}) {
      for (int n = -2; n <= 16; ++n) EXPECT_FALSE(trelk__ovraextraGetSupportCluster(op, device, n, 0)) << op;
    }
  }
}

// ---------------------------------------------------------------------------
// Dependency check.

using DependencyCheck = CoreQuery;

// The borders fit a combined number, major*1000000 + minor*1000 + patch, accepted from 5000000 to
// 5999999. For example, 5.1.-4 gives 5000996 and is inside, while 5.999.1000 gives 6000000 and is
// outside. The result is 0 when compatible and 1 otherwise.
TEST_F(DependencyCheck, RuntimeRangeBorders) {
  struct Case {
    LibVersion runtime;
    int result;
  } cases[] = {
      {{5, 0, 0}, 0},     {{5, 999, 999}, 0}, {{5, 1, -4}, 0},  {{5, 998, 5000}, 0}, {{5, 999, -1}, 0},
      {{5, 0, -1}, 1},    {{5, 999, 1000}, 1}, {{6, 0, 0}, 1},  {{4, 999, 999}, 1},  {{5, 1000, 0}, 1},
      {{5, -1, 5}, 1},    {{0, 0, 0}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkDependencyVersions(c.runtime, {1, 2, 0}), c.result)
        << c.runtime.major << "." << c.runtime.minor << "." << c.runtime.patch;
  }
}

// The base library uses the same combined number, accepted from 1000000 to 1999999. For example,
// 1.999.1000 reaches 2000000 and is refused.
TEST_F(DependencyCheck, BaseLibraryRangeBorders) {
  struct Case {
    LibVersion base;
    int result;
  } cases[] = {
      {{1, 0, 0}, 0}, {{1, 2, 3}, 0}, {{1, 999, 999}, 0}, {{1, 999, 1000}, 1}, {{2, 0, 0}, 1}, {{0, 9, 9}, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(checkDependencyVersions({5, 1, 0}, c.base), c.result)
        << c.base.major << "." << c.base.minor << "." << c.base.patch;
  }
}

TEST_F(DependencyCheck, CompatibleLine) {
  // When both versions are in range, exactly one Info line naming all three libraries is logged.
  EXPECT_EQ(checkDependencyVersions({5, 4, 2}, {1, 2, 7}), 0);
  EXPECT_EQ(log_.text(), infoLine("OVRA_EXTRA, JXToolkit, and OVRA versions are compatible."));
}

// Each out-of-range library adds three Error lines. When both are out of range, the runtime's
// lines come before the base library's. log_ is discarded first so the second capture holds only
// the later calls.
TEST_F(DependencyCheck, LinesOfEachOutOfRangeLibraryRuntimeFirst) {
  const std::string runtime_lines = errorLine("OVRA_EXTRA and JXToolkit versions are not compatible.") +
                                    errorLine("The current JXToolkit version is v6.0.0") +
                                    errorLine("JXToolkit v1.6.x is recommeded to use for current OVRA_EXTRA v1.6.1");
  const std::string base_lines = errorLine("OVRA_EXTRA and OVRA versions are not compatible.") +
                                 errorLine("The current OVRA version is v2.1.3") +
                                 errorLine("OVRA v1.2.x is recommeded to use for current OVRA_EXTRA v1.6.1");
  EXPECT_EQ(checkDependencyVersions({6, 0, 0}, {1, 2, 0}), 1);
  EXPECT_EQ(log_.text(), runtime_lines);
  log_.discard();

  quill_extra::ScopedLogCapture second;
  EXPECT_EQ(checkDependencyVersions({5, 0, 0}, {2, 1, 3}), 1);
  EXPECT_EQ(checkDependencyVersions({6, 0, 0}, {2, 1, 3}), 1);
  EXPECT_EQ(second.text(), base_lines + runtime_lines + base_lines);
}

// ovraExtraCheckDependency must give the same result and the same log lines as
// checkDependencyVersions called with the installed versions. The first log is discarded so the
// installed capture holds only the entry call's lines.
TEST_F(DependencyCheck, ReadsTheInstalledVersions) {
  LibVersion runtime = {0, 0, 0}, base = {0, 0, 0};
  vuskGetLibVersion(&runtime.major, &runtime.minor, &runtime.patch);
  ovraGetLibVersion(&base.major, &base.minor, &base.patch);
  const int expected = checkDependencyVersions(runtime, base);
  const std::string expected_log = log_.text();
  log_.discard();

  quill_extra::ScopedLogCapture installed;
  EXPECT_EQ(ovraExtraCheckDependency(), expected);
  EXPECT_EQ(installed.text(), expected_log);
  // The emulated platform is built to fit this library.
  EXPECT_EQ(expected, 0) << expected_log;
}
