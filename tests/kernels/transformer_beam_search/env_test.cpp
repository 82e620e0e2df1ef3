// ovraTransformerBeamSearch in fresh processes: the recorded case (golden
// file) and the verbose line of the mode decision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "tests/kernels/transformer_beam_search/beam_search_test_util.h"

namespace {

using beam_test::Search;

CHILD_TEST(BeamSearchChild, RecordedCases) {
  decoding_test::ChildHandle child;
  {
    // Batch top-k: the index bound is vocab_length x beam - 1; the optional
    // outputs are recorded as input and output.
    const Search s(2, 4, 11, OVRA_DTYPE_HALF, 10, 2, 0.6f, 3);
    ASSERT_EQ(s.args(child.handle).run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_beam_search", __FILE__, "transformer_beam_search_batch.prototxt");
  }
  {
    // Beam top-k without the optional outputs.
    const Search s(1, 2, 5, OVRA_DTYPE_FLOAT, 8, 0, 1.0f, 1);
    beam_test::Args a = s.args(child.handle);
    a.latest = nullptr, a.cont = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_beam_search", __FILE__, "transformer_beam_search_beam.prototxt");
    // A failed check records nothing.
    a.best_desc = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(seq_test::caseFiles("transformer_beam_search").empty());
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST(BeamSearchEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("BeamSearchChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

CHILD_TEST(BeamSearchChild, Modes) {
  decoding_test::ChildHandle child;
  for (int mode : {0, 1, 2, 3, -1}) {
    const Search s(1, 2, 5, OVRA_DTYPE_FLOAT, 8, 0, 1.0f, mode);
    ASSERT_EQ(s.args(child.handle).run(), OVRA_STATUS_SUCCESS);
  }
}

TEST(BeamSearchEnv, VerboseModeLine) {
  const std::string beam = "[Vlog]: ovraTransformerBeamSearch: Using beam-topk mode.";
  const std::string batch = "[Vlog]: ovraTransformerBeamSearch: Using batch-topk mode.";
  const ovra_test::ChildResult on =
      ovra_test::runInChild("BeamSearchChild.Modes", {{"OVRA_CPP_VMODULE", "transformer_beam_search=5"}});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_EQ(ovra_test::logBodies(on.out), (std::vector<std::string>{beam, beam, batch, batch, batch}));
  const ovra_test::ChildResult off = ovra_test::runInChild("BeamSearchChild.Modes");
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

}  // namespace
