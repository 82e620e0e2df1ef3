// Case-file writer: operator filter, names, folders, whole case files in every
// dump mode (golden files), the summary line.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <set>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "gen_case/gen_case_test_util.h"

namespace gc = ovra_extra::gen_case;
using gc_test::FixtureCall;
using gc_test::RecorderSettings;

namespace {

// Tests the case-file writer end to end: getOpNameMask's reading of a semicolon-separated operator
// list, and whole case files compared with golden files for combinations of mode, data-dump and
// filter settings. It also covers the binary data files written beside a case, stems built from
// clock, thread and device, folder failures, and the mode 3 summary line. Each recording test
// creates a RecorderSettings, sets the gc:: globals, runs a FixtureCall and then reads what landed
// under s.dir()/gen_case/fixture_op. fixtureCase replaces the stem in the case text so the golden
// files do not depend on clock, thread or device.
struct MaskCase {
  const char* list;
  const char* op;
  int want;
};

TEST(GenCaseFilter, OperatorNameMask) {
  // Results: 0 means not recorded, 1 recorded, -1 excluded, and 2 recorded with data. Lowercase
  // "all" matches any name, while "ALL" matches only itself. Entries match exactly, with no
  // trimming and case-sensitive. The first matching entry wins ("-a;+a" gives -1, "+a;-a" gives
  // 2). Once a "-" or "+" entry is present, unlisted names give 1. Empty entries match only an
  // empty name.
  const MaskCase cases[] = {
      {"all", "x", 1},      {"ALL", "x", 0},       {"all ", "all", 0},   {"ALL", "ALL", 1},
      {"a;b", "a", 1},      {"a;b", "b", 1},       {"a;b", "c", 0},      {"-a", "a", -1},
      {"-a", "b", 1},       {"a;-b", "a", 1},      {"a;-b", "b", -1},    {"a;-b", "c", 1},
      {"+a", "a", 2},       {"+a", "z", 1},        {"-a;+a", "a", -1},   {"+a;-a", "a", 2},
      {"a; b", "b", 0},     {"a; b", " b", 1},     {"", "a", 0},         {";", "a", 0},
      {";;", "", 1},        {"a;", "a", 1},        {";a", "a", 1},       {"A", "a", 0},
  };
  for (const MaskCase& c : cases) {
    // The message names the list and the operator, since the table is checked in one loop.
    EXPECT_EQ(gc::getOpNameMask(c.list, c.op), c.want) << "list \"" << c.list << "\" op \"" << c.op << "\"";
  }
}

// The fixture's case file with its name stem replaced by <STEM>.
std::string fixtureCase(const RecorderSettings& s, std::string* stem = nullptr) {
  // The stem is the case file's name without ".prototxt", and every occurrence of it in the text
  // becomes <STEM>.
  const std::string file = gc_test::onlyCaseFile(s.dir(), "fixture_op");
  const std::string base = file.substr(0, file.size() - std::strlen(".prototxt"));
  if (stem) *stem = base;
  return gc_test::replaceAll(gc_test::readFile(s.dir() + "/gen_case/fixture_op/" + file), base, "<STEM>");
}

// The golden file to compare with, and the values written into the five globals before the call.
struct GoldenCase {
  const char* golden;
  int mode;
  int dump_data;
  int dump_data_file;
  int dump_data_output;
  const char* filter;
};

// gtest uses this to show a parameter in failure output instead of its raw bytes.
void PrintTo(const GoldenCase& c, std::ostream* os) {
  *os << c.golden << " mode " << c.mode << " data " << c.dump_data << " file " << c.dump_data_file << " output "
      << c.dump_data_output << " filter \"" << c.filter << "\"";
}

class GenCaseGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(GenCaseGolden, WholeCaseFile) {
  const GoldenCase& c = GetParam();
  RecorderSettings s;
  gc::gen_case_mode_ = c.mode;
  gc::dump_data_ = c.dump_data;
  gc::dump_data_file_ = c.dump_data_file;
  gc::dump_data_output_ = c.dump_data_output;
  gc::op_name_ = c.filter;
  FixtureCall call;
  call.run();
  // Compared only after run returns, so the case file is complete.
  gc_test::expectGolden(fixtureCase(s), c.golden);
}

// Golden names repeat across parameters, so test names come from the index (case0, case1, …).
INSTANTIATE_TEST_SUITE_P(
    Modes, GenCaseGolden,
    ::testing::Values(
        // Random-data blocks only; mode 1 never carries data, whatever DUMP_DATA says.
        GoldenCase{"mode1.prototxt", 1, 0, 0, 0, "all"}, GoldenCase{"mode1.prototxt", 1, 1, 0, 0, "all"},
        // Mode 2 alone: still random-data blocks.
        GoldenCase{"mode1.prototxt", 2, 0, 0, 0, "all"},
        // Any other positive mode records as 1 does.
        GoldenCase{"mode1.prototxt", 7, 0, 0, 0, "x;fixture_op"},
        // Decimal value lines (3 and above read as 1).
        GoldenCase{"values.prototxt", 2, 1, 0, 0, "all"}, GoldenCase{"values.prototxt", 2, 3, 2, 0, "all"},
        // A "+" entry brings data in mode 1 and in mode 3 alike.
        GoldenCase{"values.prototxt", 1, 1, 0, 0, "+fixture_op"},
        GoldenCase{"values.prototxt", 3, 1, 0, 0, "-other;+fixture_op"},
        // Hex lines for the floating-point inputs.
        GoldenCase{"hex.prototxt", 2, 2, 0, 0, "all"},
        // Binary data files beside the case, named in path lines.
        GoldenCase{"files.prototxt", 2, 1, 1, 0, "all"}, GoldenCase{"files.prototxt", 2, 2, 1, 0, "all"},
        // Outputs get a path line; their file is written when the call ends.
        GoldenCase{"output.prototxt", 1, 0, 0, 1, "all"}),
    [](const ::testing::TestParamInfo<GoldenCase>& info) { return "case" + std::to_string(info.index); });

TEST(GenCaseDataFiles, InputFilesHoldTheDeviceBytes) {
  RecorderSettings s;
  gc::gen_case_mode_ = 2;
  gc::dump_data_ = 1;
  gc::dump_data_file_ = 1;
  FixtureCall call;
  call.run();
  std::string stem;
  fixtureCase(s, &stem);
  const std::string folder = s.dir() + "/gen_case/fixture_op/";
  // The first input file holds exactly the float bytes of x, in element order.
  const std::vector<float> x = call.x_values();
  EXPECT_EQ(gc_test::readFile(folder + stem + "_data0_input"),
            std::string(reinterpret_cast<const char*>(x.data()), x.size() * sizeof(float)));
  // The int32 input has four elements.
  EXPECT_EQ(gc_test::readFile(folder + stem + "_data1_input").size(), 4 * sizeof(int32_t));
  // The strided input covers its whole span: 1 + 1*4 + 1*1 = 6 halves.
  EXPECT_EQ(gc_test::readFile(folder + stem + "_data2_input").size(), 6 * sizeof(uint16_t));
  // Nothing for the input without data or for the output.
  EXPECT_EQ(gc_test::listFiles(folder).size(), 4u);
}

TEST(GenCaseDataFiles, OutputFileHoldsTheResultAfterTheLaunch) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_data_output_ = 1;
  FixtureCall call;
  call.run();
  std::string stem;
  fixtureCase(s, &stem);
  const std::vector<float> y = call.y_values();
  // Checking a known result first shows the kernel ran before its output file is compared.
  EXPECT_EQ(y[0], 3.0f);
  EXPECT_EQ(gc_test::readFile(s.dir() + "/gen_case/fixture_op/" + stem + "_data4_output"),
            std::string(reinterpret_cast<const char*>(y.data()), y.size() * sizeof(float)));
}

TEST(GenCaseDataFiles, ExcludedOperatorWritesNoOutputFile) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_data_output_ = 1;
  gc::op_name_ = "-fixture_op";
  FixtureCall call;
  call.run();
  // An excluded operator gets neither a case file nor an output file, so the folder listing is
  // empty.
  EXPECT_TRUE(gc_test::listFiles(s.dir() + "/gen_case/fixture_op").empty());
}

TEST(GenCaseDataFiles, SummaryModeCallsNeverShareOutputFiles) {
  // Mode 3 writes no case file, so output files need names of their own.
  RecorderSettings s;
  gc::gen_case_mode_ = 3;
  gc::dump_data_output_ = 1;
  const std::string folder = s.dir() + "/gen_case/fixture_op";
  ASSERT_EQ(mkdirRecursive(folder.c_str()), 0);  // nothing creates the folder in this mode
  FixtureCall call;
  call.run();
  // Two calls must give two output files with distinct names.
  call.run();
  const std::vector<std::string> files = gc_test::listFiles(folder);
  ASSERT_EQ(files.size(), 2u);
  for (const std::string& f : files) {
    // Stem shape: eight-digit date, hour, minute and second, six-digit microseconds, thread id,
    // and a device number that may be negative.
    EXPECT_TRUE(std::regex_match(f, std::regex("fixture_op_\\d{8}_\\d\\d_\\d\\d_\\d\\d_\\d{6}_tid\\d+_device-?\\d+"
                                               "_data4_output")))
        << f;
  }
}

// Microseconds since the epoch: 366 days, plus 3723 s (1 h 2 min 3 s), plus 42 µs.
uint64_t fixedClock() { return 86400ull * 1000000ull * 366 + 3723ull * 1000000ull + 42ull; }  // 1971-01-02 01:02:03.000042

TEST(GenCaseNames, StemFromClockThreadAndDevice) {
  RecorderSettings s;
  // UTC keeps the clock-to-name conversion independent of the machine's zone.
  setenv("TZ", "UTC", 1);
  tzset();
  gc::gen_case_mode_ = 1;
  // Every recorded call now sees the same instant, so uniqueness has to come from something other
  // than the clock.
  gc::detail::setClockForTest(&fixedClock);
  FixtureCall call;
  quill_extra::ScopedLogCapture log;
  call.run();
  int device = -1;
  // The device number in the stem is whatever the runtime reports as current.
  vuskGetDevice(&device);
  const std::string want = "fixture_op_19710102_01_02_03_000042_tid" +
                           std::to_string(static_cast<long>(syscall(SYS_gettid))) +
                           "_device" + std::to_string(device);
  std::string stem;
  fixtureCase(s, &stem);
  EXPECT_EQ(stem, want);
  const std::string path = s.dir() + "/gen_case/fixture_op/" + want + ".prototxt";
  // Each written case file is announced with its full path on one Info line.
  EXPECT_NE(log.text().find("[Info]: [gen_case] Generate " + path + "\n"), std::string::npos) << log.text();

  // The same clock reading again must not reuse the name: a later call never
  // overwrites an earlier one.
  call.run();
  call.run();
  const std::vector<std::string> files = gc_test::listFiles(s.dir() + "/gen_case/fixture_op");
  // Three runs at one clock reading must give three distinct file names.
  EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), 3u);
}

TEST(GenCaseFolders, UnwritableFolderIsLoggedAndTheCallGoesOn) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_data_output_ = 1;
  // A regular file where the folder should be.
  const std::string blocker = s.dir() + "/blocker";
  { std::ofstream(blocker) << "x"; }
  // The folder to create lies under a regular file, so mkdir has to fail.
  gc::gen_case_dir_ = blocker;
  FixtureCall call;
  quill_extra::ScopedLogCapture log;
  call.run();
  // Only the prefix is matched; the reason in parentheses depends on the system.
  EXPECT_NE(log.text().find("[Error]: [gen_case]: mkdir folder failed for " + blocker +
                            "/gen_case/fixture_op ! ("),
            std::string::npos)
      << log.text();
  EXPECT_EQ(call.y_values()[1], -4.5f);  // the launch still ran
  // The thread's open-level count is back to zero even though recording failed.
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
}

TEST(GenCaseFolders, RelativeDirectoryAndWorkingDirectory) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(s.dir().c_str()), 0);
  // An empty directory means the current working directory.
  gc::gen_case_dir_ = "";
  gc::PbNode node;
  node.setOpNameAndType("op", "OP");
  EXPECT_EQ(node.getFolderName(), s.dir() + "/gen_case/op");
  gc::gen_case_dir_ = "rel/";
  // A relative directory is used as given; its trailing slash stays, which gives the double slash.
  EXPECT_EQ(node.getFolderName(), "rel//gen_case/op");
  // Restores the working directory so later tests see the original one.
  ASSERT_EQ(chdir(cwd), 0);
}

TEST(GenCaseWriter, StridesAndOneElementTensors) {
  ovraTensorDescriptor_t strided = nullptr, single = nullptr, dense = nullptr;
  ASSERT_EQ(ovraCreateTensorDescriptor(&strided), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraCreateTensorDescriptor(&single), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraCreateTensorDescriptor(&dense), OVRA_STATUS_SUCCESS);
  const int64_t dims[2] = {2, 3}, strides[2] = {1, 2};
  const int64_t one[2] = {1, 1}, odd[2] = {9, 9};
  // Strides {1, 2} for dims {2, 3} are not the dense row-major strides, so stride handling is
  // needed.
  ASSERT_EQ(ovraSetTensorDescriptorEx_v2(strided, OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, 2, dims, strides),
            OVRA_STATUS_SUCCESS);
  // With only one element, the odd strides cannot matter and are not written.
  ASSERT_EQ(ovraSetTensorDescriptorEx_v2(single, OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, 2, one, odd),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetTensorDescriptor_v2(dense, OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, 2, dims), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(gc::ifNeedTensorStrideProcess(strided));
  EXPECT_FALSE(gc::ifNeedTensorStrideProcess(dense));
  const std::string s = gc::descToString(strided, '\n');
  // Strided descriptors list every dim, then every dim_stride, at four-space indent inside the
  // block.
  EXPECT_NE(s.find("    dims: 2\n    dims: 3\n    dim_stride: 1\n    dim_stride: 2\n  }\n"), std::string::npos) << s;
  EXPECT_EQ(gc::descToString(single, '\n').find("dim_stride"), std::string::npos);
  EXPECT_EQ(gc::descToString(dense, '\n').find("dim_stride"), std::string::npos);
  for (auto d : {strided, single, dense}) ovraDestroyTensorDescriptor(d);
}

TEST(GenCaseWriter, SummaryLineInModeThree) {
  RecorderSettings s;
  gc::gen_case_mode_ = 3;
  FixtureCall call;
  quill_extra::ScopedLogCapture log;
  call.run();
  // Mode 3 writes no case file and logs a summary line instead.
  EXPECT_TRUE(gc_test::listFiles(s.dir() + "/gen_case/fixture_op").empty());
  const std::string text = log.text();
  const size_t at = text.find("[Info]: [gen_case] [tid ");
  ASSERT_NE(at, std::string::npos) << text;
  // Takes the line through its newline so the golden file holds exactly one line.
  const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
  gc_test::expectGolden(
      gc_test::replaceAll(line, "[tid " + std::to_string(static_cast<long>(syscall(SYS_gettid))) + "]", "[tid <TID>]"),
      "summary.txt");
}

}  // namespace
