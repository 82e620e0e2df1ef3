// PQ add with test-case recording on (OVRA_GEN_CASE, read at load, so each
// case runs in a child process): the recorded case against a golden file,
// the flattened lists before and after the add, and every failure inside the
// capture ending in a status with the recording level closed and every
// temporary released. Also the debug lines.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "core/gen_case/gen_case.h"
#include "pq_add_call.h"
#include "support/child_process.h"

namespace {

using namespace pq_test;
using ovra_test::vlogLine;

void report(const char* what, ovraStatus_t status, size_t blocks_before) {
  std::printf("%s %d %d %d\n", what, static_cast<int>(status), ovra_extra::gen_case::detail::threadOpenLevels(),
              static_cast<int>(emu::memoryStats().live_blocks - blocks_before));
}

CHILD_TEST(PqAddEnvChild, Record) {
  AddSetup small;
  small.batch = 3;
  small.old_sizes = {2, 1};
  small.picks = {1, 0};
  small.counts = {2, 1};
  const size_t blocks = emu::memoryStats().live_blocks;
  const AddResult r = runNumericAdd(small);
  report("recorded", r.status, blocks);
  EXPECT_EQ(r.sync, vuskSuccess);
  for (size_t j = 0; j < r.expected.size(); ++j) EXPECT_EQ(r.after[j].codes, r.expected[j].codes);
  // Failures inside the capture: each allocation and each copy in turn.
  for (int skip : {0, 2, 4}) {
    AddSetup s = small;
    s.inject = true;
    s.fault_site = emu::FaultSite::Malloc;
    s.fault_code = vuskErrorMemoryAllocation;
    s.fault_skip = skip;
    report("malloc", runNumericAdd(s).status, blocks);
  }
  for (int skip : {0, 3, 9}) {
    AddSetup s = small;
    s.inject = true;
    s.fault_site = emu::FaultSite::Memcpy;
    s.fault_skip = skip;
    report("memcpy", runNumericAdd(s).status, blocks);
  }
  // A list id out of range: the kernel refuses it, and the capture reports the failed kernel.
  AddSetup broken = small;
  broken.picks = {5, 0};
  report("broken", runNumericAdd(broken).status, blocks);
}

TEST(PqAddEnv, RecordedCase) {
  const ovra_test::ChildResult r = ovra_test::runInChild("PqAddEnvChild.Record", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // status, open recording levels, device blocks left behind
  std::string statuses;  // the child's own lines, without the log lines between them
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '[') statuses += line + "\n";
  EXPECT_EQ(statuses,
            "recorded 0 0 0\n"
            "malloc 2 0 0\nmalloc 2 0 0\nmalloc 2 0 0\n"
            "memcpy 6 0 0\nmemcpy 6 0 0\nmemcpy 6 0 0\n"
            "broken 6 0 0\n")
      << r.out;
  const std::string folder = r.workdir + "/gen_case/pq_add";
  const std::vector<std::string> files = listFiles(folder);
  ASSERT_EQ(files.size(), 1u);  // failed captures write no case
  EXPECT_EQ(readText(folder + "/" + files[0]), golden(__FILE__, "pq_add.prototxt"));
}

CHILD_TEST(PqAddEnvChild, DebugLines) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (int limit : {8, 2}) {
    AddCall c;
    c.cluster_limit = limit;
    std::fputs(runAdd(c).log.c_str(), stdout);
  }
  AddCall empty;
  empty.add.dims = empty.residual.dims = {0, 256};
  empty.add_ids.dims = {0};
  std::fputs(runAdd(empty).log.c_str(), stdout);
}

TEST(PqAddEnv, DebugLines) {
  const std::string expected = vlogLine("[ovraPqAdd]: core_num_per_cluster = 4") +
                               vlogLine("[ovraPqAdd]: union_number = 8") +
                               vlogLine("[ovraPqAdd]: Launch Kernel QDXProductQuantizationAddUnionX<<<Union8, 32, 1, 1>>>") +
                               vlogLine("[ovraPqAdd]: core_num_per_cluster = 4") +
                               vlogLine("[ovraPqAdd]: union_number = 2") +
                               vlogLine("[ovraPqAdd]: Launch Kernel QDXProductQuantizationAddUnionX<<<Union2, 8, 1, 1>>>") +
                               vlogLine("[ovraPqAdd]: skip zero element tensor");
  for (const char* env : {"OVRA_MIN_VLOG_LEVEL=5", "OVRA_CPP_VMODULE=pq_add=5"}) {
    const std::string e(env);
    const ovra_test::ChildResult r =
        ovra_test::runInChild("PqAddEnvChild.DebugLines", {{e.substr(0, e.find('=')), e.substr(e.find('=') + 1)}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << env;
  }
  const ovra_test::ChildResult off = ovra_test::runInChild("PqAddEnvChild.DebugLines", std::vector<std::pair<std::string, std::string>>{});
  EXPECT_EQ(off.out, "");
}

}  // namespace
