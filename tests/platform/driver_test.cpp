// Driver (libkelm.so): device models, names, attributes, contexts and limits.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "emu_control.h"
#include "kelm.h"
#include "vusk.h"

namespace {

// Resets the emulator before and after each test, and clears VUSK_DEVICES at teardown so a device
// list set by one test cannot reach the next reset.
class Driver : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override {
    unsetenv("VUSK_DEVICES");
    emu::reset();
  }
  static std::string nameOf(JXdevice d) {
    char buf[64];
    // Pre-filling with 'x' makes the comparison depend on the terminator the driver writes, not on
    // zeros left in the buffer.
    std::memset(buf, 'x', sizeof buf);
    EXPECT_EQ(jxDeviceGetName(buf, 64, d), JX_SUCCESS);
    return buf;
  }
  // On failure it records a non-fatal failure naming the attribute and returns 0, which then fails
  // the caller's comparison.
  static int attr(JXdevice d, int a) {
    int v = 0;
    EXPECT_EQ(jxDeviceGetAttribute(&v, a, d), JX_SUCCESS) << a;
    return v;
  }
};

// With no setup the emulator exposes one device, and its handle must differ from ordinal 0, which
// the driver rejects as a handle.
TEST_F(Driver, DefaultIsOneQdx590WithPlausibleFacts) {
  int count = 0;
  ASSERT_EQ(jxDeviceGetCount(&count), JX_SUCCESS);
  EXPECT_EQ(count, 1);
  JXdevice d = 0;
  ASSERT_EQ(jxDeviceGet(&d, 0), JX_SUCCESS);
  EXPECT_NE(d, 0u) << "a device handle is not an ordinal";
  EXPECT_EQ(nameOf(d), "QDX590");
  EXPECT_EQ(attr(d, 517), 8);
  EXPECT_EQ(attr(d, 518), 4);
  EXPECT_EQ(attr(d, 770), 786432);
  EXPECT_EQ(attr(d, 771), 1048576);
  EXPECT_EQ(attr(d, 774), 4194304);
  EXPECT_GT(attr(d, 1026), 0);
  EXPECT_GT(attr(d, 1027), 0);
  EXPECT_GT(attr(d, 1028), 0);

  JXcontext ctx = nullptr;
  ASSERT_EQ(jxCtxGetCurrent(&ctx), JX_SUCCESS);
  int cluster_limit = 0, job_limit = 0;
  // Config parameter 1 is the cluster limit and 2 the job limit;
  // ControlChangesNamesAttributesAndLimits sets both through emu and reads them back here.
  ASSERT_EQ(jxGetCtxConfigParam_pt(ctx, 1, &cluster_limit), JX_SUCCESS);
  ASSERT_EQ(jxGetCtxConfigParam_pt(ctx, 2, &job_limit), JX_SUCCESS);
  EXPECT_EQ(cluster_limit, 8);
  EXPECT_EQ(job_limit, VUSK_FUNC_TYPE_UNION8);
}

TEST_F(Driver, EveryModelHasUsableFactsAndADefaultJobLimitThatFits) {
  for (const emu::DeviceModel& m : emu::deviceModels()) {
    ASSERT_TRUE(emu::setDevices({m.name})) << m.name;
    JXdevice d = emu::deviceHandle(0);
    EXPECT_EQ(nameOf(d), m.name);
    EXPECT_GT(attr(d, 517), 0) << m.name;
    EXPECT_EQ(attr(d, 518), 4) << m.name;
    for (int a : {770, 771, 774, 1026, 1027, 1028}) EXPECT_GT(attr(d, a), 0) << m.name << " attribute " << a;
    // The default job limit must be the largest that fits, using integer division. For example,
    // with 8 clusters a value of 32 passes, since 32 / 4 = 8 ≤ 8 and 64 / 4 = 16 > 8, while 16
    // fails the second check (32 / 4 = 8 is not > 8).
    const int job = emu::jobLimit(0);
    EXPECT_LE(job / 4, m.clusters) << m.name;
    EXPECT_GT(job * 2 / 4, m.clusters) << m.name << ": the next larger task type would not fit";
    EXPECT_EQ(emu::clusterLimit(0), m.clusters);
  }
  // Every generation the library's device table knows is present.
  for (const char* name : {"QDX220", "QDX270", "QDX290", "QDX370", "QDX365-D2", "QDX590", "QDX580", "QDX585",
                           "QDX570"})
    EXPECT_NE(emu::findDeviceModel(name), nullptr) << name;
  bool has_7r = false;
  // strncmp compares only the first two characters, so any model whose name begins with 7R and
  // whose arch is 520 counts.
  for (const emu::DeviceModel& m : emu::deviceModels()) has_7r |= std::strncmp(m.name, "7R", 2) == 0 && m.arch == 520;
  EXPECT_TRUE(has_7r);
}

TEST_F(Driver, DevicesComeFromTheEnvironment) {
  // The list is split on commas and tolerates a space after one. resetDevices is called after
  // setenv so the emulator rebuilds its devices from the variable.
  setenv("VUSK_DEVICES", "QDX370, QDX590,QDX220", 1);
  emu::resetDevices();
  int count = 0;
  ASSERT_EQ(jxDeviceGetCount(&count), JX_SUCCESS);
  ASSERT_EQ(count, 3);
  JXdevice d1 = 0, d2 = 0;
  ASSERT_EQ(jxDeviceGet(&d1, 1), JX_SUCCESS);
  ASSERT_EQ(jxDeviceGet(&d2, 2), JX_SUCCESS);
  EXPECT_EQ(nameOf(emu::deviceHandle(0)), "QDX370");
  EXPECT_EQ(nameOf(d1), "QDX590");
  EXPECT_EQ(nameOf(d2), "QDX220");
  EXPECT_EQ(attr(d2, 517), 1);
  // The current context follows the thread's device.
  ASSERT_EQ(vuskSetDevice(2), vuskSuccess);
  JXcontext ctx = nullptr;
  int limit = 0;
  ASSERT_EQ(jxCtxGetCurrent(&ctx), JX_SUCCESS);
  ASSERT_EQ(jxGetCtxConfigParam_pt(ctx, 2, &limit), JX_SUCCESS);
  EXPECT_EQ(limit, VUSK_FUNC_TYPE_UNION1);
  ASSERT_EQ(vuskSetDevice(0), vuskSuccess);
}

TEST_F(Driver, ControlChangesNamesAttributesAndLimits) {
  // The model is set before the name override. setDeviceAttribute accepts a zero value and
  // attribute 9999, which the driver has no default for. The emu::reset at the end must undo all
  // of it.
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  ASSERT_TRUE(emu::setDeviceName(0, "QDX370-X8 board"));
  ASSERT_TRUE(emu::setDeviceAttribute(0, 774, 0));
  ASSERT_TRUE(emu::setDeviceAttribute(0, 9999, 42));
  ASSERT_TRUE(emu::setClusterLimit(0, 6));
  ASSERT_TRUE(emu::setJobLimit(0, 15));
  JXdevice d = emu::deviceHandle(0);
  EXPECT_EQ(nameOf(d), "QDX370-X8 board");
  EXPECT_EQ(attr(d, 774), 0);
  EXPECT_EQ(attr(d, 9999), 42);
  JXcontext ctx = nullptr;
  ASSERT_EQ(jxCtxGetCurrent(&ctx), JX_SUCCESS);
  int v = 0;
  ASSERT_EQ(jxGetCtxConfigParam_pt(ctx, 1, &v), JX_SUCCESS);
  EXPECT_EQ(v, 6);
  ASSERT_EQ(jxGetCtxConfigParam_pt(ctx, 2, &v), JX_SUCCESS);
  EXPECT_EQ(v, 15);
  // A short buffer gets a truncated, terminated name.
  char small[6];
  // A 6-byte buffer keeps 5 characters and puts the terminator in the last byte.
  ASSERT_EQ(jxDeviceGetName(small, sizeof small, d), JX_SUCCESS);
  EXPECT_STREQ(small, "QDX37");
  // The handle d obtained before the reset still resolves afterwards, now to the restored default
  // name and cluster limit.
  emu::reset();
  EXPECT_EQ(nameOf(d), "QDX590");
  EXPECT_EQ(emu::clusterLimit(0), 8);
}

TEST_F(Driver, BadArgumentsGiveErrorsNotCrashes) {
  int v = 7;
  // v still being 7 shows that a failed attribute query leaves its output untouched.
  EXPECT_NE(jxDeviceGetAttribute(&v, 517, 0), JX_SUCCESS);  // an ordinal is not a device handle
  EXPECT_EQ(v, 7);
  EXPECT_NE(jxDeviceGetAttribute(nullptr, 517, emu::deviceHandle(0)), JX_SUCCESS);
  EXPECT_NE(jxDeviceGetAttribute(&v, 12345, emu::deviceHandle(0)), JX_SUCCESS);
  // Only one device exists by default, so the handle for index 1 is not valid.
  EXPECT_NE(jxDeviceGetAttribute(&v, 517, emu::deviceHandle(1)), JX_SUCCESS);  // only one device
  char name[64];
  EXPECT_NE(jxDeviceGetName(name, 0, emu::deviceHandle(0)), JX_SUCCESS);
  EXPECT_NE(jxDeviceGetName(nullptr, 64, emu::deviceHandle(0)), JX_SUCCESS);
  JXdevice d;
  EXPECT_NE(jxDeviceGet(&d, -1), JX_SUCCESS);
  EXPECT_NE(jxDeviceGet(&d, 1), JX_SUCCESS);
  EXPECT_NE(jxCtxGetCurrent(nullptr), JX_SUCCESS);
  JXcontext ctx = nullptr;
  ASSERT_EQ(jxCtxGetCurrent(&ctx), JX_SUCCESS);
  // Only parameters 1 and 2 exist, and a pointer that is not a context is rejected rather than
  // dereferenced as one.
  EXPECT_NE(jxGetCtxConfigParam_pt(ctx, 3, &v), JX_SUCCESS);
  EXPECT_NE(jxGetCtxConfigParam_pt(ctx, 1, nullptr), JX_SUCCESS);
  EXPECT_NE(jxGetCtxConfigParam_pt(reinterpret_cast<JXcontext>(&v), 1, &v), JX_SUCCESS);
  // The control API reports these by returning false: an unknown model, an empty list, and a
  // 64-character name.
  EXPECT_FALSE(emu::setDevices({"QDX999"}));
  EXPECT_FALSE(emu::setDevices({}));
  EXPECT_FALSE(emu::setDeviceName(0, std::string(64, 'a')));
}

}  // namespace
