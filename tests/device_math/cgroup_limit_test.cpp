// The CPU quotas of the process's cgroups, which bound the device's worker
// pool: the files are read from a folder standing in for "/", so that every
// layout (v2, v1, both, a container's mounts) and every broken file is met.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/emu.h"

namespace {

// One file to create under the fake root: its path relative to that root and the exact text
// written to it.
struct File {
  std::string path;  // below the root, no leading '/'
  std::string text;
};

// A folder standing in for "/" holding the given files; removed afterwards.
class FakeRoot {
 public:
  // Creates a unique folder from the mkdtemp template, then writes each file below it, creating
  // parent folders first. If mkdtemp fails, dir_ stays empty and made() returns false.
  explicit FakeRoot(const std::vector<File>& files) {
    char dir[] = "/tmp/vusk_cgroup_XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so dir holds the real folder name only when the call
    // succeeds.
    if (mkdtemp(dir)) dir_ = dir;
    for (const File& f : files) {
      const std::filesystem::path path = std::filesystem::path(dir_) / f.path;
      std::filesystem::create_directories(path.parent_path());
      // The temporary stream closes at the end of this statement, so each file is flushed before
      // limit() reads it. An empty text still creates the file, which the cgroup.procs cases rely
      // on to make a cgroup folder exist.
      std::ofstream(path) << f.text;
    }
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  ~FakeRoot() {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  // Copying is disabled because two copies would both remove the same folder.
  FakeRoot(const FakeRoot&) = delete;
  FakeRoot& operator=(const FakeRoot&) = delete;

  // Passes the folder as the root, so the function reads, for example, <dir>/proc/self/cgroup
  // rather than /proc/self/cgroup.
  int limit() const { return vusk_emu::cgroupCpuLimit(dir_.c_str()); }
  bool made() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

// One scenario: a label for failure messages, the files to lay out under the root, and the CPU
// count the limit must come to.
struct Case {
  const char* what;
  std::vector<File> files;
  int cpus;  // 0: no limit
};

// Each case gets a fresh root that is destroyed at the end of its iteration, so no file carries
// over into the next case. A failed ASSERT returns from this helper, and the remaining cases in
// the list are skipped.
void expectLimits(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Attaches the case label to any failure reported in this iteration.
    SCOPED_TRACE(c.what);
    const FakeRoot root(c.files);
    ASSERT_TRUE(root.made());
    EXPECT_EQ(root.limit(), c.cpus);
  }
}

// Paths are relative to the fake root; kV1 is the joint cpu,cpuacct mount where most v1 cases
// place their files.
const char kSelfCgroup[] = "proc/self/cgroup";
const std::string kV2 = "sys/fs/cgroup";
const std::string kV1 = "sys/fs/cgroup/cpu,cpuacct";

// Worked example, "smallest on a parent": c has max, b allows 300000/100000 = 3, a allows 5, so
// the result is 3. A level with no cpu.max, or with max, limits nothing.
TEST(CgroupCpuLimit, SmallestQuotaFromTheProcessCgroupUpToTheTop) {
  expectLimits({
      {"no files at all", {}, 0},
      {"v2: only the mount's top, no cgroup file", {{kV2 + "/cpu.max", "200000 100000\n"}}, 2},
      {"v2: the root cgroup has no cpu.max", {{kSelfCgroup, "0::/\n"}, {kV2 + "/cgroup.procs", ""}}, 0},
      {"v2: smallest on a parent",
       {{kSelfCgroup, "0::/a/b/c\n"},
        {kV2 + "/a/b/c/cpu.max", "max 100000\n"},
        {kV2 + "/a/b/cpu.max", "300000 100000\n"},
        {kV2 + "/a/cpu.max", "500000 100000\n"}},
       3},
      {"v2: smallest on the process's own cgroup",
       {{kSelfCgroup, "0::/a/b\n"}, {kV2 + "/a/b/cpu.max", "100000 100000\n"}, {kV2 + "/a/cpu.max", "400000 100000\n"}},
       1},
      {"v2: max everywhere",
       {{kSelfCgroup, "0::/a/b\n"}, {kV2 + "/a/b/cpu.max", "max 100000\n"}, {kV2 + "/a/cpu.max", "max 100000\n"}},
       0},
      {"v2: a cgroup the mount does not show: its top is the container's",
       {{kSelfCgroup, "0::/system.slice/box.scope\n"}, {kV2 + "/cpu.max", "200000 100000\n"}},
       2},
      {"v1: quota -1 means none",
       {{kSelfCgroup, "4:cpu,cpuacct:/grp\n"},
        {kV1 + "/grp/cpu.cfs_quota_us", "-1\n"},
        {kV1 + "/grp/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1: a quota, and a larger one on a parent",
       {{kSelfCgroup, "4:cpu,cpuacct:/a/grp\n"},
        {kV1 + "/a/grp/cpu.cfs_quota_us", "250000\n"},
        {kV1 + "/a/grp/cpu.cfs_period_us", "100000\n"},
        {kV1 + "/a/cpu.cfs_quota_us", "600000\n"},
        {kV1 + "/a/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1: the cpu controller mounted alone",
       {{kSelfCgroup, "1:cpu:/g\n2:cpuacct:/g\n"},
        {"sys/fs/cgroup/cpu/g/cpu.cfs_quota_us", "50000\n"},
        {"sys/fs/cgroup/cpu/g/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1: a quota without its period",
       {{kSelfCgroup, "4:cpu,cpuacct:/grp\n"}, {kV1 + "/grp/cpu.cfs_quota_us", "200000\n"}},
       0},
      {"v1: another controller's quota-looking files are not the cpu controller's",
       {{kSelfCgroup, "4:cpuacct:/grp\n"},
        {kV1 + "/grp/cpu.cfs_quota_us", "200000\n"},
        {kV1 + "/grp/cpu.cfs_period_us", "100000\n"}},
       0},
      {"both: v1 holds the quota, v2 holds none",
       {{kSelfCgroup, "4:cpu,cpuacct:/user.slice\n0::/user.slice\n"},
        {kV1 + "/user.slice/cpu.cfs_quota_us", "200000\n"},
        {kV1 + "/user.slice/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/user.slice/cgroup.procs", ""}},
       2},
      {"both: the smaller of the two",
       {{kSelfCgroup, "4:cpu,cpuacct:/s\n0::/s\n"},
        {kV1 + "/s/cpu.cfs_quota_us", "400000\n"},
        {kV1 + "/s/cpu.cfs_period_us", "100000\n"},
        {kV2 + "/s/cpu.max", "300000 100000\n"}},
       3},
  });
}

// mountinfo says where each hierarchy is and which cgroup a container's mount
// shows at its top.
TEST(CgroupCpuLimit, MountsAsMountinfoDescribesThem) {
  // The mountinfo root field /docker/box is the cgroup shown at the mount's top, so the process's
  // /docker/box/sub lives at kV1 + "/sub". Its quota of 1 is smaller than the top's 3, so the
  // result is 1.
  const std::string v1_mount =
      "30 25 0:26 /docker/box /sys/fs/cgroup/cpu,cpuacct ro,nosuid - cgroup cgroup rw,cpu,cpuacct\n";
  // In the second case, \040 is mountinfo's octal escape for a space, so the cgroup2 mount is at
  // "/cg 2". The expected 2 comes from there, not from the usual kV2 folder holding 1.
  expectLimits({
      {"v1 container: the cgroup path below the mount's top",
       {{"proc/self/mountinfo", v1_mount},
        {kSelfCgroup, "4:cpu,cpuacct:/docker/box/sub\n"},
        {kV1 + "/sub/cpu.cfs_quota_us", "100000\n"},
        {kV1 + "/sub/cpu.cfs_period_us", "100000\n"},
        {kV1 + "/cpu.cfs_quota_us", "300000\n"},
        {kV1 + "/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v2 mounted elsewhere, a space in its path",
       {{"proc/self/mountinfo",
         "22 1 0:20 / / rw - ext4 /dev/root rw\n"
         "41 22 0:38 / /cg\\0402 rw,relatime shared:9 - cgroup2 cgroup2 rw,nsdelegate\n"},
        {kSelfCgroup, "0::/job\n"},
        {"cg 2/job/cpu.max", "200000 100000\n"},
        {kV2 + "/job/cpu.max", "100000 100000\n"}},
       2},
      {"a second mount showing another cgroup does not count",
       {{"proc/self/mountinfo",
         "40 22 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
         "52 22 0:38 /other.slice /mnt/other rw - cgroup2 cgroup2 rw\n"},
        {kSelfCgroup, "0::/mine\n"},
        {kV2 + "/mine/cpu.max", "300000 100000\n"},
        {"mnt/other/cpu.max", "100000 100000\n"}},
       3},
      {"mountinfo without cgroup mounts: the usual places",
       {{"proc/self/mountinfo", "22 1 0:20 / / rw - ext4 /dev/root rw\n"},
        {kSelfCgroup, "0::/job\n"},
        {kV2 + "/job/cpu.max", "400000 100000\n"}},
       4},
  });
}

// Quota over period is rounded up: 150000/100000 = 1.5 gives 2, 50000/25000 gives exactly 2, and
// 1/100000 still gives 1. A huge quota over a period of 1 is expected to come out as 1024.
TEST(CgroupCpuLimit, QuotaRoundsUpToWholeCpus) {
  struct Quota {
    const char* cpu_max;
    int cpus;
  };
  for (const Quota& q : {Quota{"150000 100000", 2}, Quota{"100000 100000", 1}, Quota{"1 100000", 1},
                         Quota{"50000 25000", 2}, Quota{"9223372036854775807 1", 1024}}) {
    SCOPED_TRACE(q.cpu_max);
    // Only the mount's top cpu.max exists and there is no cgroup file, so this quota alone decides
    // the result.
    const FakeRoot root({{kV2 + "/cpu.max", q.cpu_max}});
    EXPECT_EQ(root.limit(), q.cpus);
  }
}

// A file that is no quota and period limits nothing at its level; the levels
// above still count.
TEST(CgroupCpuLimit, FilesThatAreNoQuotaLimitNothing) {
  // Each text is placed at /a/b while /a allows 4. Expecting 4 shows the broken file is skipped,
  // not read as 0 or 1. The list covers a zero quota, a zero or negative period, an extra field, a
  // fraction and a value too large for 64 bits.
  const char* const broken[] = {"",         "max",         "150000",           "abc 100000", "150000 0",
                                "-5 100000", "1.5 100000", "150000 100000 7", "0 100000",   "150000 -1",
                                "99999999999999999999 100000"};
  for (const char* text : broken) {
    SCOPED_TRACE(std::string("cpu.max \"") + text + "\"");
    const FakeRoot root({{kSelfCgroup, "0::/a/b\n"}, {kV2 + "/a/b/cpu.max", text}, {kV2 + "/a/cpu.max", "400000 100000"}});
    EXPECT_EQ(root.limit(), 4);
  }
  // /proc/self/cgroup contents that yield no usable absolute path. Only the v2 mount's top
  // cpu.max, 300000/100000 = 3, is expected to apply.
  const char* const cgroup_files[] = {"", "garbage\n", "0:\n", "0::relative/path\n", "4:cpu,cpuacct\n"};
  for (const char* text : cgroup_files) {
    SCOPED_TRACE(std::string("/proc/self/cgroup \"") + text + "\"");
    const FakeRoot root({{kSelfCgroup, text}, {kV2 + "/cpu.max", "300000 100000"}});
    EXPECT_EQ(root.limit(), 3) << "the mount's top still counts";
  }
}

}  // namespace
