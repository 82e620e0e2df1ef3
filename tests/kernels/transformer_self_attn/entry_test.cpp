// The entry point of self-attention: the 7R refusal, decoder or encoder by
// the current index, routing by arch, the captured log of the own-kernel
// attempt and the retry on the composition.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/gen_case/gen_case.h"
#include "self_attn_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace sa_test;
using ovra_test::errorLine;

// Prefix logged before the captured log of a failed 270/370 attempt is replayed.
const std::string kFollowing = "Following error occurred while launching 270/370 version kernel: ";
// Logged after the replayed policy message when the arch-270/370 policy refuses.
const std::string kPolicyLine =
    "ovraTransformerSelfAttn check failed: OVRA_STATUS_SUCCESS == policyFuncEncoderAttn(handle, tensor_params, "
    "self_attn_desc, &k_dim, &k_type). ";

// A float layer both routes run (head size 64 reaches the arch gate of the policy).
Layer plainLayer() {
  // Mode 1 with two heads of size 64 and the encoder mask; the tests below change only arch, value
  // output or randomness.
  Layer l;
  l.heads = 2;
  l.head_size = 64;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  l.mode = 1;
  return l;
}

class SelfAttnEntry : public SelfAttnTest {};

TEST_F(SelfAttnEntry, SevenRIsRefusedBeforeAnything) {
  // The null descriptor below still yields the arch message, so the 7R check runs before the
  // descriptor check.
  useModel("7R2100");
  EncoderCall c(plainLayer());
  takeLog();
  ovraTransformerSelfAttnDescriptor_t desc = c.desc;
  c.desc = nullptr;  // even a NULL descriptor
  EXPECT_EQ(c.run(handle), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn arch check failed: Unsupport OVRA_7R series"));
  // No gen_case recording level is left open after the early refusal.
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  // Puts the descriptor back so the call object again holds the one it created.
  c.desc = desc;
}

TEST_F(SelfAttnEntry, NullHandleAndDescriptor) {
  EncoderCall c(plainLayer());
  takeLog();
  // A null handle is reported before any routing by arch.
  EXPECT_EQ(c.run(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn check failed: handle != NULL. "));
  ovraTransformerSelfAttnDescriptor_t desc = c.desc;
  c.desc = nullptr;
  // The descriptor check gives the same status and text on arch 370 and arch 590.
  for (const char* model : {"QDX370", "QDX590"}) {
    useModel(model);
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn check failed: self_attn_desc != NULL. "));
  }
  c.desc = desc;
}

TEST_F(SelfAttnEntry, TheCurrentIndexChoosesTheRoad) {
  emu::setDryMode(true);
  // A current index with an encoder mask mode: the decoder kernel runs.
  DecoderLayer dl;
  dl.random = false;
  DecoderCall dec(dl);
  // The mask mode says encoder, yet the current-index descriptor routes the call to the decoder
  // kernel.
  dec.desc->mask_mode = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  emu::clearLaunchLog();
  ASSERT_EQ(dec.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  // find returning 0 means the launched kernel's name starts with the decoder symbol.
  EXPECT_EQ(ovra_test::onlyLaunch().kernel.find("_Z29qdxUnion8DecoderSelfAttention"), 0u);
  // No current index with caches given: the encoder.
  Layer l = plainLayer();
  l.random = false;
  EncoderCall enc(l);
  emu::clearLaunchLog();
  // Passes the decoder's current-index descriptor with null data, plus its key cache and best
  // beams, and still reaches the encoder kernel.
  ASSERT_EQ(ovraTransformerSelfAttn(
                handle, enc.desc, enc.desc_input, enc.input, enc.desc_weight[0], enc.weight[0], enc.desc_weight[1],
                enc.weight[1], enc.desc_weight[2], enc.weight[2], enc.desc_bias[0], enc.bias[0], enc.desc_bias[1],
                enc.bias[1], enc.desc_bias[2], enc.bias[2], enc.desc_weight[3], enc.weight[3], enc.desc_bias[3],
                enc.bias[3], enc.desc_mask, enc.mask, enc.desc_valid_token, enc.valid_token, enc.desc_norm_scale,
                enc.norm_scale, enc.desc_norm_bias, enc.norm_bias, dec.desc_curr_idx, nullptr, dec.desc_key_cache,
                dec.key_cache, enc.desc_value_output, enc.value_output, dec.desc_best_beams, dec.best_beams,
                enc.workspace, enc.workspace_size, enc.desc_output, enc.output),
            OVRA_STATUS_SUCCESS)
      << takeLog();
  EXPECT_EQ(ovra_test::onlyLaunch().kernel.find("_Z24qdxUnion1xKernelselfAttn"), 0u);
}

TEST_F(SelfAttnEntry, OnQdx590TheCompositionSpeaksForItself) {
  useModel("QDX590");
  Layer l = plainLayer();
  l.value_output = true;
  EncoderCall c(l);
  takeLog();
  // On arch 590 the composition's error is logged alone, with no replay of a 270/370 attempt.
  EXPECT_EQ(c.run(handle), OVRA_STATUS_NOT_SUPPORTED);
  EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: key or value output is not supported on QDX500 series."));
}

TEST_F(SelfAttnEntry, OnQdx370AFailedAttemptIsRetriedQuietly) {
  EncoderCall c(plainLayer());
  c.sizeWorkspace(64);  // the own kernels want the exact size, the composition any larger one
  takeLog();
  // The own kernels fail on the enlarged workspace and the composition succeeds; the empty log
  // shows the failed attempt's messages are dropped after a successful retry.
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(takeLog(), "");
  sync();
  expectClose(c.result(), encoderReference(c).output, 2e-5);
}

TEST_F(SelfAttnEntry, OnQdx370BothFailing) {
  Layer l = plainLayer();
  l.value_output = true;
  EncoderCall c(l);
  takeLog();
  EXPECT_EQ(c.run(handle), OVRA_STATUS_NOT_SUPPORTED);  // the composition's status
  const std::string value_rule = errorLines(
      {"ovraTransformerSelfAttn:", "if you want to use enable_value_output, the following rules should be met:",
       "mask is mix_mask or encoder_mask, ln_mode is pre_ln_inside or pre_ln_no_res.",
       "head_num is 4, head_size is 64, compute_type is fp16, seq_len less 512 or",
       "head_num is 4, head_size is 80, in_channel is 320/560/880, seq_len less 512."});
  // The composition's message comes first, then the captured attempt log under kFollowing, ending
  // with the check on the attempt's status.
  EXPECT_EQ(takeLog(), errorLine("ovraTransformerSelfAttn: key or value output is not supported on QDX500 series.") +
                           errorLine(kFollowing) + value_rule +
                           errorLine("ovraTransformerSelfAttn check failed: check_status == OVRA_STATUS_SUCCESS. "));
}

TEST_F(SelfAttnEntry, OnQdx270NoRetry) {
  useModel("QDX270");
  EncoderCall c(plainLayer());
  takeLog();
  emu::clearLaunchLog();
  // On arch 270 the policy refusal is final: BAD_PARAM is returned and no launch is recorded.
  EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), errorLine(kFollowing) +
                           errorLine("Check failed: QDX270 don't support weight_type of half or float") +
                           errorLine(kPolicyLine));
  EXPECT_EQ(emu::launchCount(), 0u);
  // A decoder on arch 270 stops at its arch gate, likewise reported.
  DecoderLayer dl;
  dl.random = false;
  DecoderCall d(dl);
  takeLog();
  EXPECT_EQ(d.run(handle), OVRA_STATUS_BAD_PARAM);
  // Same shape as the encoder refusal: kFollowing, the decoder's arch check, then the check on the
  // policy's return.
  EXPECT_EQ(takeLog(), errorLine(kFollowing) +
                           errorLine("ovraTransformerSelfAttn check failed: arch == OVRA_QDX370. ") +
                           errorLine("ovraTransformerSelfAttn check failed: policy_func_ret == OVRA_STATUS_SUCCESS. "));
}

TEST_F(SelfAttnEntry, DecoderRetriedOnTheComposition) {
  // Caches in the composition's layout fail the own checks; the retry runs it.
  DecoderLayer l;
  // Head-major caches fail the own checks on arch 370, so this success and the reference match
  // come from the composition.
  l.head_major = true;
  DecoderCall c(l);
  takeLog();
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(takeLog(), "");
  sync();
  expectClose(c.result(), decoderReference(c).output, 2e-5);
}

// ---- captured log under the verbose switches ------------------------------------------------------

struct ChildHandle {
  ChildHandle() {
    // Each child starts from a reset emulator with one arch-370 device and a fixed clock, so
    // logged timestamps compare exactly.
    emu::reset();
    emu::setDevices({"QDX370"});
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    ovraCreate(&handle);
  }
  ~ChildHandle() { ovraDestroy(handle); }
  ovraHandle_t handle = nullptr;
};

CHILD_TEST(SelfAttnEntryChild, RetriedEncoder) {
  ChildHandle h;
  EncoderCall c(plainLayer());
  c.sizeWorkspace(64);
  std::printf("status %d\n", static_cast<int>(c.run(h.handle)));
}

CHILD_TEST(SelfAttnEntryChild, SuccessfulEncoder) {
  ChildHandle h;
  emu::setDryMode(true);
  Layer l = plainLayer();
  l.random = false;
  EncoderCall c(l);
  std::printf("status %d\n", static_cast<int>(c.run(h.handle)));
}

TEST(SelfAttnEntryVlog, FailedAttemptShownOnlyUnderTheEntrysKey) {
  const std::string policy_free_failure =
      "[2024-6-1 20:0:0] [OVRA] [Error]: ovraTransformerSelfAttn: workspace malloc size != workspace_size\n"
      "[2024-6-1 20:0:0] [OVRA] [Error]: ovraTransformerSelfAttn check failed: check_status == OVRA_STATUS_SUCCESS. \n";
  {
    const ovra_test::ChildResult r =
        ovra_test::runInChild("SelfAttnEntryChild.RetriedEncoder", {{"OVRA_CPP_VMODULE", "transformer_self_attn=5"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string v = "[2024-6-1 20:0:0] [OVRA] [Vlog]: ";
    EXPECT_EQ(r.out, v + "Transformer ENCODER self attention.\n" + v + "Try launch 270/370 version.\n" + v +
                         "Try launch 270/370 version failed. Log: \n" + policy_free_failure + v +
                         "Try launch QDX500 series version.\nstatus 0\n");
  }
  {
    // Without the verbose switch the same rescued call prints only its status.
    const ovra_test::ChildResult r = ovra_test::runInChild("SelfAttnEntryChild.RetriedEncoder");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "status 0\n");  // rescued by the retry: nothing shown
  }
}

TEST(SelfAttnEntryVlog, SuccessfulAttemptWritesItsCaptureBack) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "SelfAttnEntryChild.SuccessfulEncoder", {{"OVRA_CPP_VMODULE", "transformer_self_attn_host_encoder_370=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[2024-6-1 20:0:0] [OVRA] [Vlog]: Launch Kernel qdxUnion1xKernelselfAttn <<<Union1, 4, 8, 1>>>\n"
            "status 0\n");
}

// ---- one recorded case per call ---------------------------------------------------------------------

CHILD_TEST(SelfAttnEntryChild, RecordedRoutes) {
  ChildHandle h;
  // Prints the status and the number of open gen_case levels on one short line for the parent to
  // pick out.
  auto report = [](ovraStatus_t st) {
    std::printf("%d %d\n", static_cast<int>(st), ovra_extra::gen_case::detail::threadOpenLevels());
  };
  {
    DecoderLayer l;
    l.head_major = true;  // own checks fail, the composition runs: still one case
    DecoderCall c(l);
    report(c.run(h.handle));
  }
  {
    EncoderCall c(plainLayer());
    report(c.run(h.handle));
  }
  // Switches the device list to 7R so the third call hits the arch refusal.
  emu::setDevices({"7R2100"});
  {
    EncoderCall c(plainLayer());
    report(c.run(h.handle));
  }
}

TEST(SelfAttnEntryRecord, OneCasePerCallWhateverTheRoute) {
  const ovra_test::ChildResult r = ovra_test::runInChild("SelfAttnEntryChild.RecordedRoutes", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> reports;
  // Lines under six characters are the child's reports; longer log lines are skipped.
  for (const std::string& line : ovra_test::logBodies(r.out))
    if (line.size() < 6) reports.push_back(line);
  // All three calls leave no open level; the third carries the 7R refusal status.
  EXPECT_EQ(reports, (std::vector<std::string>{"0 0", "0 0", "5 0"}));
  // Each entry name has exactly one recorded case, and only these two directories exist.
  EXPECT_EQ(ovra_test::listFiles(r.workdir + "/gen_case/transformer_decoder_self_attn").size(), 1u);
  EXPECT_EQ(ovra_test::listFiles(r.workdir + "/gen_case/transformer_self_attn").size(), 1u);
  EXPECT_EQ(ovra_test::listFiles(r.workdir + "/gen_case").size(), 2u);  // nested calls record nothing
}

}  // namespace
