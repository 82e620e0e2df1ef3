// How ovraBertPre_v2 launches: the kernel, its launch dimensions from the
// device facts, the 25 arguments derived from the tensors, failures of the
// launch itself, load-time registration, the verbose line and the recorded
// test case.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/bert_pre/bert_pre_call.h"
#include "kernels/bert_pre/bert_pre_kernels.h"
#include "support/launch_checks.h"
#include "support/child_process.h"
#include "support/log_lines.h"

namespace {

using bert_pre_test::PreArgs;
using bert_pre_test::PreCall;

const char* const kBertPreV2 = "_Z12QDXBertPreV2PvS_S_S_S_S_S_S_iiibbbiiiibf14ovraDataType_tS0_S0_S0_S_";
const char* const kBertPre = "_Z10QDXBertPrePvS_S_S_S_S_S_14ovraDataType_tS0_iiiiiibbbS_";

class BertPreLaunch : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
};

// What the launch log must show of the 25 arguments.
struct Expected {
  const void* ptrs[8];
  int table_sizes[3];
  bool use_index[3];
  int batch, seq_len, hidden, acc_num;
  bool use_layernorm;
  float eps;
  ovraDataType_t dtype, addition_dt, layernorm_dt;
  const void* output;
};

void expectArgs(const emu::LaunchRecord& r, const Expected& e) {
  ASSERT_EQ(r.args.size(), 25u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.args[i].ptr, e.ptrs[i]) << "argument " << i;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.args[8 + i].i, e.table_sizes[i]) << "table" << i + 1 << "_size";
  for (int i = 0; i < 3; ++i) EXPECT_EQ(r.args[11 + i].i, e.use_index[i] ? 1 : 0) << "use_index" << i + 1;
  EXPECT_EQ(r.args[14].i, e.batch);
  EXPECT_EQ(r.args[15].i, e.seq_len);
  EXPECT_EQ(r.args[16].i, e.hidden);
  EXPECT_EQ(r.args[17].i, e.acc_num);
  EXPECT_EQ(r.args[18].i, e.use_layernorm ? 1 : 0);
  EXPECT_EQ(static_cast<float>(r.args[19].f), e.eps);
  EXPECT_EQ(r.args[20].i, OVRA_DTYPE_INT32);
  EXPECT_EQ(r.args[21].i, e.dtype);
  EXPECT_EQ(r.args[22].i, e.addition_dt);
  EXPECT_EQ(r.args[23].i, e.layernorm_dt);
  EXPECT_EQ(r.args[24].ptr, e.output);
}

TEST_F(BertPreLaunch, OneUnion1LaunchWithEveryArgument) {
  PreCall c;
  c.dtype = OVRA_DTYPE_HALF;
  c.addition_dt = OVRA_DTYPE_HALF;
  c.layernorm_dt = OVRA_DTYPE_FLOAT;
  c.eps = 0.25f;
  PreArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = bert_test::onlyLaunch();
  EXPECT_EQ(r.kernel, kBertPreV2);
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(r.dim.x, 4u);
  EXPECT_EQ(r.dim.y, 8u);
  EXPECT_EQ(r.dim.z, 1u);
  EXPECT_EQ(r.error, vuskSuccess);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_EQ(r.queue, queue);
  expectArgs(r, {{a.index_ptr[0], a.table_ptr[0], nullptr, a.table_ptr[1], a.index_ptr[2], a.table_ptr[2], a.scale_ptr,
                  a.bias_ptr},
                 {10, 6, 5},
                 {true, false, true},
                 2,
                 4,
                 64,
                 3,
                 true,
                 0.25f,
                 OVRA_DTYPE_HALF,
                 OVRA_DTYPE_HALF,
                 OVRA_DTYPE_FLOAT,
                 a.output_ptr});
}

// A descriptor never set passes its creation values: no compute types, eps
// the float nearest to 1e-12.
TEST_F(BertPreLaunch, UnsetDescriptorPassesItsCreationValues) {
  PreCall c;
  c.tables = 1;
  c.layernorm = false;
  PreArgs a(c);
  ovraBertPreDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreateBertPreDescriptor(&desc), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraBertPre_v2(handle, desc, a.index_desc[0], a.index_ptr[0], a.table_desc[0], a.table_ptr[0], nullptr,
                           nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, a.output_desc, a.output_ptr),
            OVRA_STATUS_SUCCESS);
  ovraDestroyBertPreDescriptor(desc);
  const emu::LaunchRecord r = bert_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 25u);
  EXPECT_EQ(static_cast<float>(r.args[19].f), 1e-12f);
  EXPECT_EQ(r.args[22].i, OVRA_DTYPE_INVALID);
  EXPECT_EQ(r.args[23].i, OVRA_DTYPE_INVALID);
}

// Which tables count, and the flags of the ones that do not.
TEST_F(BertPreLaunch, TablesThatCountAndTheirFlags) {
  struct Row {
    const char* name;
    int tables;
    int acc_num, sizes[3];
    bool use_index[3];
  };
  const Row rows[] = {
      {"table1 only", 1, 1, {10, 0, 0}, {true, true, true}},
      {"tables 1 and 2", 2, 2, {10, 6, 0}, {true, false, true}},
      {"all three", 3, 3, {10, 6, 5}, {true, false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PreCall c;
    c.tables = row.tables;
    c.layernorm = false;
    PreArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = bert_test::onlyLaunch();
    expectArgs(r, {{a.index_ptr[0], a.table_ptr[0], a.index_ptr[1], a.table_ptr[1], a.index_ptr[2], a.table_ptr[2],
                    nullptr, nullptr},
                   {row.sizes[0], row.sizes[1], row.sizes[2]},
                   {row.use_index[0], row.use_index[1], row.use_index[2]},
                   2,
                   4,
                   64,
                   row.acc_num,
                   false,
                   1e-5f,
                   OVRA_DTYPE_FLOAT,
                   OVRA_DTYPE_FLOAT,
                   OVRA_DTYPE_FLOAT,
                   a.output_ptr});
  }
}

// A table2 of rank 3 whose first two dimensions fit is accepted (its rank is
// not tested); so is a HALF addition with HALF data and a FLOAT addition with
// HALF data.
TEST_F(BertPreLaunch, AcceptedVariants) {
  PreCall c;
  PreArgs a(c);
  bert_test::DescPool pool;
  a.table_desc[1] = pool.make(OVRA_DTYPE_FLOAT, {6, 64, 1});
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  for (ovraDataType_t add : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT}) {
    PreCall h;
    h.dtype = OVRA_DTYPE_HALF;
    h.addition_dt = add;
    h.layernorm_dt = OVRA_DTYPE_HALF;
    PreArgs b(h);
    EXPECT_EQ(b.run(handle, h), OVRA_STATUS_SUCCESS) << add;
  }
}

// Union1 tasks on {cores per cluster, cluster limit, 1}.
TEST_F(BertPreLaunch, DimsFollowTheClusterLimit) {
  useModel("QDX290");  // 16 clusters
  for (int limit : {1, 2, 4, 6, 8, 10, 12, 16}) {
    SCOPED_TRACE(limit);
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    PreCall c;
    PreArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = bert_test::onlyLaunch();
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, static_cast<uint32_t>(limit));
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.error, vuskSuccess);
  }
}

// A configuration the runtime does not take, or a launch it refuses, is an
// Error line and EXECUTION_FAILED, never success with nothing launched.
TEST_F(BertPreLaunch, FailedLaunchIsReported) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    PreCall c;
    PreArgs a(c);
    emu::injectFault(site, vuskErrorUnknown);
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(log.text(), bert_test::failedLaunchLine(site, "QDXBertPreV2"));
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
  quill_extra::setClockForTesting(nullptr);
}

TEST_F(BertPreLaunch, BothKernelsRegistered) {
  ovra_test::expectRegistered({{kBertPreV2, 25, ovra_test::stubOf(&QDXBertPreV2)},
                               {kBertPre, 19, ovra_test::stubOf(&QDXBertPre)}},
                              "QDXBertPre");
}

// ---- environment cases (fresh process) -------------------------------------

CHILD_TEST(BertPreEnvChild, SkipLine) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  PreCall c;
  PreArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  bert_test::DescPool pool;
  a.table_desc[0] = pool.make(OVRA_DTYPE_FLOAT, {0, 64});
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

// The one verbose line, keyed by the source file's stem; nothing else is
// verbose.
TEST(BertPreEnv, SkipLineKeyedByFileStem) {
  for (const auto& env : std::vector<std::pair<std::string, std::string>>{{"OVRA_MIN_VLOG_LEVEL", "5"},
                                                                          {"OVRA_CPP_VMODULE", "bert_pre=5"}}) {
    const ovra_test::ChildResult r = ovra_test::runInChild("BertPreEnvChild.SkipLine", {env});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, ovra_test::vlogLine("ovraBertPre skip zero element"));
  }
  const ovra_test::ChildResult off =
      ovra_test::runInChild("BertPreEnvChild.SkipLine", {{"OVRA_CPP_VMODULE", "bert_pre=4"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

// Recorded cases compared with golden files: three tables (the second read by
// position, its absent index a placeholder), then half data with one table
// and no layer norm; a refused policy still leaves its case (and closes the
// level); failing checks and empty tables record nothing.
CHILD_TEST(BertPreEnvChild, RecordedCases) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  const std::string folder = "gen_case/bert_pre";
  PreCall c;
  PreArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  bert_test::expectOneCase(folder, "bert_pre_three_tables.prototxt");

  PreCall h;
  h.dtype = h.addition_dt = h.layernorm_dt = OVRA_DTYPE_HALF;
  h.tables = 1;
  h.by_index[0] = false;
  h.layernorm = false;
  PreArgs b(h);
  ASSERT_EQ(b.run(handle, h), OVRA_STATUS_SUCCESS);
  bert_test::expectOneCase(folder, "bert_pre_half_by_position.prototxt");

  ASSERT_TRUE(emu::setClusterLimit(0, 3));
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  bert_test::expectOneCase(folder, "bert_pre_three_tables.prototxt");
  ASSERT_TRUE(emu::setClusterLimit(0, 8));

  a.output_ptr = nullptr;
  EXPECT_EQ(a.run(handle, c), OVRA_STATUS_BAD_PARAM);
  bert_test::DescPool pool;
  b.table_desc[0] = pool.make(OVRA_DTYPE_HALF, {0, 64});
  EXPECT_EQ(b.run(handle, h), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(bert_test::caseFiles(folder).empty());
  ovraDestroy(handle);
}

TEST(BertPreEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("BertPreEnvChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

// With input data in the case (mode 2), the index tensors carry their values
// even without OVRA_GEN_CASE_DUMP_DATA; the tables do not.
CHILD_TEST(BertPreEnvChild, IndexValuesInTheCase) {
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  PreCall c;
  c.tables = 1;
  c.layernorm = false;
  PreArgs a(c);
  std::vector<int32_t> values = {0, 1, 2, 3, 9, 8, 7, 6};
  a.index[0]->upload(values);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  const std::vector<std::string> files = bert_test::caseFiles("gen_case/bert_pre");
  ASSERT_EQ(files.size(), 1u);
  const std::string text = bert_test::readAll(files[0]);
  std::string index_block = text.substr(text.find("id: \"index1\""));
  index_block = index_block.substr(0, index_block.find("input {"));
  EXPECT_NE(index_block.find("value_i: 9"), std::string::npos) << index_block;
  std::string table_block = text.substr(text.find("id: \"table1\""));
  table_block = table_block.substr(0, table_block.find("input {"));
  EXPECT_NE(table_block.find("random_data"), std::string::npos) << table_block;
  ovraDestroy(handle);
}

TEST(BertPreEnv, IndexValuesInTheCase) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("BertPreEnvChild.IndexValuesInTheCase", {{"OVRA_GEN_CASE", "2"}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace
