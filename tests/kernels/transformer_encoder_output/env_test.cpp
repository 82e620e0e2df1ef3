// ovraTransformerEncoderOutput_v2 in fresh processes: the recorded case of
// the older arches (golden file), the arch-592 path's records (its
// projections'), and the verbose lines of both roads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "support/child_process.h"
#include "support/files.h"
#include "tests/kernels/transformer_encoder_output/encoder_output_test_util.h"

namespace {

using encout_test::Call;
using encout_test::Shape;

CHILD_TEST(EncoderOutputChild, RecordedCases) {
  decoding_test::ChildHandle child;
  Shape s;
  s.dtype = s.wtype = OVRA_DTYPE_HALF;
  s.pre_layernorm = true;
  const Call call(s);
  {
    // Older arch: one case, tensors in the order input, K filters, V filters,
    // K biases, V biases, gamma, beta, K caches, V caches.
    encdec_test::useDevice("QDX370", 8);
    ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_encoder_output", __FILE__, "encoder_output_two_layers.prototxt");
    encout_test::Args a = call.with(child.handle);
    a.input = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(seq_test::caseFiles("transformer_encoder_output").empty());
  }
  {
    // Arch 592 records nothing of its own; each projection records as an
    // outermost call.
    emu::reset();
    emu::setDryMode(true);
    Shape four = s;
    four.layers = 4;
    const Call layers(four);
    ASSERT_EQ(layers.with(child.handle).run(), OVRA_STATUS_SUCCESS);
    EXPECT_TRUE(seq_test::caseFiles("transformer_encoder_output").empty());
    EXPECT_EQ(seq_test::caseFiles("transformer_attn_proj").size(), 4u);
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST(EncoderOutputEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("EncoderOutputChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// A Union4 launch on arch 372 (eight clusters), then the arch-592 path with
// a workspace that holds the normalised input and nothing more.
CHILD_TEST(EncoderOutputChild, Roads) {
  decoding_test::ChildHandle child;
  Shape s;
  s.dtype = s.wtype = OVRA_DTYPE_HALF;
  s.layers = 5;
  s.heads = 8;
  s.head_size = 64;
  s.pre_layernorm = true;
  const Call call(s);
  encdec_test::useDevice("QDX370", 8);
  ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_SUCCESS);
  emu::reset();
  emu::setDryMode(true);
  encout_test::Args a = call.with(child.handle);
  a.workspace_size = call.input.bytes();
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
}

TEST(EncoderOutputEnv, VerboseLines) {
  const ovra_test::ChildResult on =
      ovra_test::runInChild("EncoderOutputChild.Roads", {{"OVRA_CPP_VMODULE", "transformer_encoder_output=5"}});
  ASSERT_EQ(on.exit_code, 0) << on.err << on.out;
  // 2 x 5 x 512 half values: 10240 bytes of cache, none left over;
  // the first projection stores the normalised input, the others read it.
  const std::vector<std::string> want = {
      "[Vlog]: Launch Kernel QDXUnion4DefaultTransEncOut <<<Union4, 16, 2, 1>>>",
      "[Vlog]: ovraTransformerEncoderOutput: QDX500 series.",
      "[Vlog]: workspace size: 10240",
      "[Vlog]: layernormal cache size: 10240",
      "[Vlog]: workspace left for AttnProj: 0",
      "[Vlog]: AttnProj 1 needs: 20480",
      "[Vlog]: AttnProj 2 needs: 0",
  };
  EXPECT_EQ(ovra_test::logBodies(on.out), want);
  const ovra_test::ChildResult off = ovra_test::runInChild("EncoderOutputChild.Roads");
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

}  // namespace
