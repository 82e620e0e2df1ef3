// ovraTransformerFcTopk in fresh processes: the recorded case (golden
// file), which calls record, and the verbose lines of the kernel choice and
// of the union-8 launcher, each behind the gate of its own source file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "tests/kernels/transformer_fc_topk/fc_topk_test_util.h"

namespace {

using fc_test::Problem;

// One union-1 call with a bias and no accumulated logits, and one union-8 call.
void twoCalls(ovraHandle_t handle) {
  decoding_test::setClusterLimit(2);
  const Problem union1({2, 4, 128, 256, 8}, {}, {false, true, false, true});
  EXPECT_EQ(union1.args(handle).run(), OVRA_STATUS_SUCCESS);
  decoding_test::setClusterLimit(4);
  const Problem union8({2, 4, 512, 256, 8}, {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF}, {true, false, true, false});
  EXPECT_EQ(union8.args(handle).run(), OVRA_STATUS_SUCCESS);
}

CHILD_TEST(FcTopkChild, RecordedCase) {
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  decoding_test::ChildHandle child;
  decoding_test::setClusterLimit(2);
  {
    const Problem p({2, 4, 128, 256, 8}, {}, {false, true, false, true});
    ASSERT_EQ(p.args(child.handle).run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_fc_topk", __FILE__, "transformer_fc_topk.prototxt");
    // A check before the record: nothing recorded.
    fc_test::Args a = p.args(child.handle);
    a.workspace_size += 4;
    ASSERT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(seq_test::caseFiles("transformer_fc_topk").empty());
  }
  // A refusal of the kernel choice comes after the record: recorded, level closed.
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX590"));
  const Problem p({2, 4, 128, 256, 8}, {}, {});
  ASSERT_EQ(p.args(child.handle).run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(seq_test::caseFiles("transformer_fc_topk").size(), 1u);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST(FcTopkEnv, RecordedCaseMatchesGoldenFile) {
  const ovra_test::ChildResult r = ovra_test::runInChild("FcTopkChild.RecordedCase", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

CHILD_TEST(FcTopkChild, TwoCalls) {
  ASSERT_TRUE(emu::setDeviceModel(0, "QDX370"));
  decoding_test::ChildHandle child;
  twoCalls(child.handle);
}

TEST(FcTopkEnv, VerboseLinesFollowTheirSourceFiles) {
  const std::string choice1 = "[Vlog]: kernel union1FcTopkSoftmax", choice8 = "[Vlog]: kernel launchUnion8FcTopkSoftmax";
  const std::string small = "[Vlog]: launch small scale input and filter fctopk softmax kernel";
  struct Row {
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> lines;
  };
  const Row rows[] = {
      {{{"OVRA_MIN_VLOG_LEVEL", "5"}}, {choice1, choice8, small}},
      {{{"OVRA_CPP_VMODULE", "transformer_fc_topk=5"}}, {choice1, choice8}},
      {{{"OVRA_CPP_VMODULE", "transformer_fc_topk_softmax_union8=5"}}, {small}},
      {{{"OVRA_CPP_VMODULE", "transformer_fc_topk=4"}}, {}},
      {{}, {}},
  };
  for (const Row& row : rows) {
    const ovra_test::ChildResult r = ovra_test::runInChild("FcTopkChild.TwoCalls", row.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ovra_test::logBodies(r.out), row.lines) << r.out;
  }
}

}  // namespace
