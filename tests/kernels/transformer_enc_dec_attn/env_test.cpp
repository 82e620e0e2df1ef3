// ovraTransformerEncDecAttn in fresh processes: the verbose lines of the
// road choice with the captured log of the cached path, and the recorded
// case (golden files).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "support/child_process.h"
#include "support/files.h"
#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"

namespace {

using encdec_test::Call;
using encdec_test::Layer;

// A cached launch on arch 372 (eight clusters), then a cached refusal (five
// clusters) that the composition makes good.
CHILD_TEST(EncDecAttnChild, Roads) {
  decoding_test::ChildHandle child;
  const Call call(Layer{});
  encdec_test::useDevice("QDX370", 8);
  ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_SUCCESS);
  encdec_test::useDevice("QDX370", 5);
  ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_SUCCESS);
}

TEST(EncDecAttnEnv, VerboseRoadLines) {
  const ovra_test::ChildResult on =
      ovra_test::runInChild("EncDecAttnChild.Roads", {{"OVRA_CPP_VMODULE", "transformer_enc_dec_attn=5"}});
  ASSERT_EQ(on.exit_code, 0) << on.err << on.out;
  const std::vector<std::string> want = {
      "[Vlog]: ovraTransformerEncDecAttn: Try launch 270/370 kernel.",
      // The cached path's lines, replayed after it succeeded; the launch line
      // names U8 also before the H4 kernel.
      "[Vlog]: union_number: 8, core_num_per_cluster: 4",
      "[Vlog]: Launch Kernel qdxTransformerEncDecAttnCachedU8 <<<Union4, 16, 2, 1>>>",
      "[Vlog]: ovraTransformerEncDecAttn: Try launch 270/370 kernel.",
      "[Vlog]: Try launch 270/370 kernel failed. Log: ",
      "[Vlog]: union_number: 5, core_num_per_cluster: 4",
      "[Error]: ovraTransformerEncDecAttn failed to choose kernel to launch.",
      "[Error]: transformer_enc_dec_attn check failed: OVRA_STATUS_SUCCESS == policyFuncCached(handle, &k_dim, "
      "&k_type, data_type). ",
      "[Vlog]: Try launch QDX500 series kernel.",
  };
  EXPECT_EQ(ovra_test::logBodies(on.out), want);
  // Without verbose lines the refusal that the composition made good stays
  // hidden from the screen; the log file has every line once.
  const ovra_test::ChildResult off =
      ovra_test::runInChild("EncDecAttnChild.Roads", {{"OVRA_LOG_ONLY_SHOW", "0"}});
  ASSERT_EQ(off.exit_code, 0) << off.err << off.out;
  EXPECT_EQ(off.out, "");
  EXPECT_EQ(ovra_test::logBodies(off.readFile("ovra_auto_log")),
            (std::vector<std::string>{want[6], want[7]}));
}

CHILD_TEST(EncDecAttnChild, RecordedCases) {
  decoding_test::ChildHandle child;
  {
    // Without bias and layernorm: both biases and the layernorm tensors are
    // described as [hidden] of the input's type.
    Layer l;
    l.use_bias = false;
    const Call call(l);
    encdec_test::Args a = call.with(child.handle);
    a.q_bias = a.o_bias = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_enc_dec_attn", __FILE__, "enc_dec_attn_no_bias.prototxt");
    // The sub-operators' nested records are not written.
    EXPECT_EQ(ovra_test::listFiles("gen_case"), std::vector<std::string>{"transformer_enc_dec_attn"});
  }
  {
    Layer l;
    l.dtype = l.wtype = OVRA_DTYPE_HALF;
    l.ln_res_mode = OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL;
    l.factor = 0.125f;
    const Call call(l);
    ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_enc_dec_attn", __FILE__, "enc_dec_attn_post_layernorm.prototxt");
  }
  {
    // A structure outside 0 to 7 is recorded without its name; the road
    // refuses it afterwards. A failed front check records nothing.
    Layer l;
    const Call call(l);
    ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(call.desc, l.heads, l.head_size, l.head_size, l.enc_len,
                                                        l.factor,
                                                        static_cast<ovraTransformerLayernormResidualStructure_t>(8),
                                                        true),
              OVRA_STATUS_SUCCESS);
    ASSERT_EQ(call.with(child.handle).run(), OVRA_STATUS_BAD_PARAM);
    const std::vector<std::string> files = seq_test::caseFiles("transformer_enc_dec_attn");
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ovra_test::readText(files[0]);
    EXPECT_EQ(text.find("ln_res_mode"), std::string::npos);
    EXPECT_NE(text.find("TRANSFORMER_ENCOUT_NOT_DATAFORMAT"), std::string::npos);
    std::remove(files[0].c_str());
    encdec_test::Args a = call.with(child.handle);
    a.out_desc = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
    EXPECT_TRUE(seq_test::caseFiles("transformer_enc_dec_attn").empty());
  }
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST(EncDecAttnEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("EncDecAttnChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
