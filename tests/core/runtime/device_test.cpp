// Device table, name-to-arch mapping and capability getters.
#include <cstring>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/runtime/device.h"
#include "platform/emu_control.h"
#include "support/log_lines.h"

using namespace ovra_extra::runtime;

namespace {

using ovra_test::errorLine;

std::string tooShort(const std::string& name) {
  // Expected error line for a name under six characters; a blank follows the name.
  return errorLine("get device name failed. device name too short. device name = " + name + " ");
}
std::string unknown(const std::string& name) {
  // Expected error line for a name that passes the length check but matches no row.
  return errorLine("get device name failed. return unknown device. device name = " + name + " ");
}

class DeviceFacts : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    // The emulator is reset before and after each test, so names, attributes and limits set by one
    // test never reach the next.
    emu::reset();
  }
  void TearDown() override {
    emu::reset();
    CapturedLogTest::TearDown();
  }
};

struct NameCase {
  const char* name;
  int arch;
  // Selects which expected error line, if any, the name produces.
  int line;  // 0 none, 1 too short, 2 unknown
};

// Prefix rules, length rule, unknown names and anchoring.
const NameCase kNameCases[] = {
    {"QDX270", 270, 0},     {"QDX370", 372, 0},       {"QDX365-D2", 372, 0},  {"QDX220", 220, 0},
    {"QDX220 SOC", 220, 0}, {"QDX290", 290, 0},       {"QDX590", 592, 0},     {"QDX580", 592, 0},
    {"QDX585", 592, 0},     {"QDX570", 592, 0},       {"7R1234", 520, 0},     {"7RXXXXXXX", 520, 0},
    {"QDX370-X8", 372, 0},  {"QDX370 board", 372, 0}, {"QDX5900", 592, 0},    {"QDX2201", 220, 0},
    {"QDX365-D2x", 372, 0},
    {"", 0, 1},             {"7R", 0, 1},             {"7R123", 0, 1},        {"QDX59", 0, 1},
    {"QDX3", 0, 1},
    {"QDX100", 0, 2},       {"XQDX370", 0, 2},        {"qdx590", 0, 2},       {"QDX365-D1", 0, 2},
    {" QDX590", 0, 2},      {"QDX 590", 0, 2},
};

}  // namespace

TEST_F(DeviceFacts, TableRowsInOrder) {
  const struct {
    const char* name;
    int arch;
  } rows[] = {{"QDX270", 270}, {"QDX370", 372}, {"QDX365-D2", 372}, {"QDX220", 220}, {"QDX220 SOC", 220},
              {"QDX290", 290}, {"QDX590", 592}, {"QDX580", 592},    {"QDX585", 592}, {"7R", 520},
              {"QDX570", 592}};
  // Compile-time guard: adding or removing a row breaks the build until this list is updated.
  static_assert(kDeviceArchTableSize == 11, "eleven rows");
  for (int i = 0; i < kDeviceArchTableSize; ++i) {
    EXPECT_STREQ(kDeviceArchTable[i].name, rows[i].name) << i;
    EXPECT_EQ(kDeviceArchTable[i].arch, rows[i].arch) << i;
    // The rest of each 64-byte name is zero.
    for (size_t b = std::strlen(rows[i].name); b < sizeof(kDeviceArchTable[i].name); ++b) {
      // Each name is checked over its full 64 bytes, so the table's fixed-size name fields must be
      // zero-padded.
      EXPECT_EQ(kDeviceArchTable[i].name[b], '\0') << i << " byte " << b;
    }
  }
}

TEST_F(DeviceFacts, ConvertDeviceNameCases) {
  std::string expected_log;
  for (const NameCase& c : kNameCases) {
    // Copied because convertDeviceName takes a writable char pointer, which data() of a non-const
    // string supplies.
    std::string name = c.name;
    // The cases show the rules. Names under six characters give the too-short line and 0 ("7R123",
    // "QDX59"). Longer names must begin with a row's name, case-sensitive and from the first byte:
    // "QDX5900" and "7RXXXXXXX" match, while " QDX590" and "qdx590" do not. Otherwise the unknown
    // line and 0 follow.
    EXPECT_EQ(convertDeviceName(name.data()), c.arch) << '"' << c.name << '"';
    if (c.line == 1) expected_log += tooShort(c.name);
    if (c.line == 2) expected_log += unknown(c.name);
  }
  EXPECT_EQ(log_.text(), expected_log);
}

TEST_F(DeviceFacts, GetArchAsksTheDriverForTheName) {
  // getArch fetches device 0's name from the emulated driver, then applies the same mapping, so
  // the same log results.
  const JXdevice device = emu::deviceHandle(0);
  std::string expected_log;
  for (const NameCase& c : kNameCases) {
    ASSERT_TRUE(emu::setDeviceName(0, c.name)) << c.name;
    EXPECT_EQ(getArch(device), c.arch) << '"' << c.name << '"';
    if (c.line == 1) expected_log += tooShort(c.name);
    if (c.line == 2) expected_log += unknown(c.name);
  }
  EXPECT_EQ(log_.text(), expected_log);
}

TEST_F(DeviceFacts, EveryModelOfTheEmulatorMapsToItsArch) {
  // Every model the emulator defines must map to its arch with no error line.
  for (const emu::DeviceModel& model : emu::deviceModels()) {
    ASSERT_TRUE(emu::setDeviceModel(0, model.name));
    EXPECT_EQ(getArch(emu::deviceHandle(0)), model.arch) << model.name;
  }
  EXPECT_EQ(log_.text(), "");
}

TEST_F(DeviceFacts, AttributeGettersReadTheDriverOnEveryCall) {
  const JXdevice device = emu::deviceHandle(0);
  struct Getter {
    int attribute;
    int (*get)(JXdevice);
  } getters[] = {
      {517, getNumOfUnionCapability}, {518, getCoreNumOfEachUnionCapability}, {770, getLramSizeInBytes},
      {771, getPramSizeInBytes},      {774, getSramSizeInBytes},
  };
  for (const Getter& g : getters) {
    // A new value is set before each read; a getter that cached its first answer fails on the
    // second value. Negative values and INT_MAX pass through unchanged.
    for (int value : {0, 1, 3, 524288, -7, 2147483647}) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, g.attribute, value));
      EXPECT_EQ(g.get(device), value) << "attribute " << g.attribute;  // no stale answer
    }
  }
}

TEST_F(DeviceFacts, ClockAndBandwidthArithmetic) {
  const JXdevice device = emu::deviceHandle(0);
  struct Case {
    int a1027, b1028;
    double bandwidth;
  } cases[] = {
      {1000, 1000, 0.25},
      {0, 5000, 0.0},
      {3000000, 512, 384.0},  // (512 * 3e6 / 1e6) * 0.125 * 2
      {2147483647, 2147483647, ((2147483647.0 * 2147483647.0) / 1000 / 1000 * 0.125) * 2},  // no int overflow
      {-1000, 1000, -0.25},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(emu::setDeviceAttribute(0, 1027, c.a1027));
    ASSERT_TRUE(emu::setDeviceAttribute(0, 1028, c.b1028));
    // Bandwidth is (b1028 * a1027 / 1e6) * 0.125 * 2 in double. For example, 1000 and 1000 give 1
    // * 0.125 * 2 = 0.25; a negative input keeps its sign.
    EXPECT_DOUBLE_EQ(getMemoryBandWidth(device), c.bandwidth) << c.a1027 << " x " << c.b1028;
  }
  for (int clock : {1000000, 1500000, 0, 1}) {
    ASSERT_TRUE(emu::setDeviceAttribute(0, 1026, clock));
    // Clock rate is attribute 1026 divided by one million, so 1500000 gives 1.5.
    EXPECT_DOUBLE_EQ(getClockRate(device), clock / 1000000.0);
  }
}

TEST_F(DeviceFacts, LimitsComeFromTheCurrentContext) {
  JXcontext ctx = nullptr;
  // The emulator supplies a current context; limits set on device 0 are read back through it.
  ASSERT_EQ(jxCtxGetCurrent(&ctx), 0);
  for (int limit : {1, 2, 4, 8, 16}) {
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    EXPECT_EQ(getClusterLimitCapability(ctx), limit);
  }
  for (int job : {VUSK_FUNC_TYPE_BLOCK, VUSK_FUNC_TYPE_UNION1, VUSK_FUNC_TYPE_UNION4, VUSK_FUNC_TYPE_UNION16}) {
    ASSERT_TRUE(emu::setJobLimit(0, job));
    EXPECT_EQ(getJobLimitCapability(ctx), job);
  }
}

TEST_F(DeviceFacts, FailedDriverQueriesGiveZero) {
  // An all-ones handle the emulator does not know: each getter turns the failed query into 0 or
  // 0.0.
  const JXdevice bogus = ~static_cast<JXdevice>(0);
  EXPECT_EQ(getNumOfUnionCapability(bogus), 0);
  EXPECT_EQ(getCoreNumOfEachUnionCapability(bogus), 0);
  EXPECT_EQ(getSramSizeInBytes(bogus), 0);
  EXPECT_EQ(getMemoryBandWidth(bogus), 0.0);
  EXPECT_EQ(getClockRate(bogus), 0.0);
  // A failed name query leaves the name empty: the too-short line and 0.
  EXPECT_EQ(getArch(bogus), 0);
  EXPECT_EQ(log_.text(), tooShort(""));
}
