// What ovraTransformerAttention writes besides its result, in fresh
// processes: the recorded test cases (golden files), the parameter log and
// the other debug lines of the call, the kernel choice and the tile search,
// and the rate-limited TF32 warnings.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "attention_test_util.h"
#include "core/gen_case/gen_case.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace attn_test;
using ovra_test::logBodies;

// The recorded case against the golden file (rewritten instead when
// GEN_CASE_UPDATE_GOLDEN is set).
void expectGolden(const std::string& text, const std::string& name) {
  ovra_test::expectGolden(text, OVRA_GOLDEN_PATH(name));
}

// A fresh emulated device and handle inside a child body.
struct ChildDevice {
  ChildDevice() {
    emu::reset();
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    ovraCreate(&handle);
  }
  ~ChildDevice() { ovraDestroy(handle); }
  ovraHandle_t handle = nullptr;
};

// An encoder call (half, NT mask, additive position bias), a decoder call on
// int8 caches (NTBC), a packed call, an int8 call with a best-beams-free
// decoder, a refused call and a "Not implemented" call: status and open
// levels after each.
CHILD_TEST(AttentionRecordChild, Cases) {
  ChildDevice dev;
  auto report = [](ovraStatus_t st) {
    std::printf("%d %d\n", static_cast<int>(st), ovra_extra::gen_case::detail::threadOpenLevels());
  };
  {
    EncoderCall c;
    c.dtype = F16;
    c.compute = F32;
    c.mask_mode = OVRA_ATTN_MASK_NT;
    c.pe_type = 3;
    c.make(dev.handle);
    report(c.run());
  }
  {
    DecoderCall c;
    c.dtype = F16;
    c.cache_dtype = I8;
    c.layout = OVRA_SEQDATA_NTBC;
    c.heads_kv = 2;
    c.make(dev.handle);
    report(c.run());
  }
  {
    EncoderCall c;
    c.pack = true;
    c.mask_mode = OVRA_ATTN_MASK_CAUSAL;
    c.compute = F32;
    c.lens = {3, 5};
    c.make(dev.handle);
    report(c.run());
  }
  {
    EncoderCall c;
    c.dtype = I8;
    c.mask_mode = OVRA_ATTN_MASK_N;
    c.make(dev.handle);
    report(c.run());
  }
  {
    EncoderCall refused;
    refused.compute = F32;
    refused.make(dev.handle);
    refused.q_ptr = nullptr;
    report(refused.run());
  }
  {
    EncoderCall missing;
    missing.dtype = I8;
    missing.compute = F32;
    missing.make(dev.handle);
    Descriptor bf_mask(BF16, {2, 8});
    missing.mask_desc = bf_mask.desc;
    report(missing.run());
  }
}

TEST(AttentionRecord, RecordedCases) {
  const ovra_test::ChildResult r = ovra_test::runInChild("AttentionRecordChild.Cases", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> lines = logBodies(r.out);
  // Statuses and open levels, between the log lines of the calls.
  std::vector<std::string> reports;
  for (const std::string& l : lines)
    if (l.size() < 6 && l.find(' ') != std::string::npos) reports.push_back(l);
  EXPECT_EQ(reports, (std::vector<std::string>{"0 0", "0 0", "0 0", "0 0", "3 0", "7 0"}));
  const std::string folder = r.workdir + "/gen_case/transformer_attention";
  const std::vector<std::string> files = ovra_test::listFiles(folder);
  ASSERT_EQ(files.size(), 5u);  // the refused call records nothing; "Not implemented" comes after the record
  const char* const names[] = {"encoder_half_bias.prototxt", "decoder_int8_cache.prototxt", "packed_causal.prototxt",
                               "int8_lengths.prototxt", "int8_not_implemented.prototxt"};
  for (size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].rfind("transformer_attention_", 0), 0u) << files[i];
    expectGolden(ovra_test::readText(folder + "/" + files[i]), names[i]);
  }
}

// ---- debug lines ------------------------------------------------------------------------------

CHILD_TEST(AttentionVlogChild, EncoderAndDecoder) {
  ChildDevice dev;
  {
    EncoderCall c;
    c.compute = F32;
    c.seq_q = 6;
    c.seq_kv = 9;
    c.pe_type = 1;
    c.rotary_dim = 8;
    c.allow_tf32 = 1;
    c.make(dev.handle);
    std::printf("--- encoder\n");
    c.run();
  }
  {
    DecoderCall c;
    c.dtype = c.cache_dtype = F16;
    c.heads_kv = 2;
    c.pe_type = 5;
    c.make(dev.handle);
    c.desc.d->compute_dtype = F32;  // ignored on the decoder road
    std::printf("--- decoder\n");
    c.run();
  }
  {
    EncoderCall c;
    c.pack = true;
    c.mask_mode = OVRA_ATTN_MASK_N;
    c.compute = F32;
    c.lens = {3, 5};
    c.requested_mask = 8;
    c.make(dev.handle);
    std::printf("--- packed\n");
    c.run();
  }
}

TEST(AttentionVlog, ParameterLogAndLaunchLines) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("AttentionVlogChild.EncoderAndDecoder", {{"OVRA_MIN_VLOG_LEVEL", "5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> got = logBodies(r.out);
  const std::string launch_prefix = "[Vlog]: ovraTransformerAttention: launching kernel QDXUnionx";
  std::vector<std::string> want = {
      "--- encoder",
      "[Vlog]: ovraTransformerAttention.",
      "[Vlog]:          batch_size: 2",
      "[Vlog]:          head_num_q: 4",
      "[Vlog]:         head_num_kv: 4",
      "[Vlog]:           head_size: 32",
      "[Vlog]:             seq_q: 6",
      "[Vlog]:            seq_kv: 9",
      "[Vlog]:        mul_after_qk: 0",
      "[Vlog]:       compute_dtype: 2",
      "[Vlog]:         cache_dtype: 0",
      "[Vlog]:      allow/use tf32: 1 / 1",
      "[Vlog]:            act_pref: 1",
      "[Vlog]:           mask_mode: 0",
      "[Vlog]:             pe_type: 1",
      "[Vlog]:  is_2d_token_offset: 0",
      "[Vlog]:       tensor_layout: 6",
      "[Vlog]: ovraTransformerAttention: launching kernel: encoderPositionEmbedding  <<<{4,8,1}>>>",
  };
  ASSERT_GE(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i;
  // The main launch line names the kernel and its dims, then five companions.
  size_t at = want.size();
  ASSERT_LT(at + 5, got.size());
  EXPECT_EQ(got[at].rfind(launch_prefix + "EncoderAttention<float, void, NO_QUANT, float> <<<{4,8,1}>>>, address is ",
                          0),
            0u)
      << got[at];
  const std::vector<std::string> companions = {"[Vlog]: pe_seq_len_q: 0", "[Vlog]: pe_seq_len_k: 0",
                                               "[Vlog]: seq_q: 6", "[Vlog]: seq_kv: 9", "[Vlog]: id: 138"};
  for (size_t i = 0; i < companions.size(); ++i) EXPECT_EQ(got[at + 1 + i], companions[i]);

  // Decoder: the compute-type note, the token-offset and cache lines, the
  // parameter log, the stride log and the instance line.
  size_t d = 0;
  while (d < got.size() && got[d] != "--- decoder") ++d;
  ASSERT_LT(d + 25, got.size());
  want = {"--- decoder",
          "[Vlog]: ovraTransformerAttention.",
          "[Vlog]: ovraTransformerAttention: decoder mode, compute_dtype is ignored.",
          "[Vlog]: token_offset_desc_dims[0]: 2",
          "[Vlog]: max_decode_len: 16",
          "[Vlog]:          batch_size: 2",
          "[Vlog]:          head_num_q: 4",
          "[Vlog]:         head_num_kv: 2",
          "[Vlog]:           head_size: 32",
          "[Vlog]:             seq_q: 1",
          "[Vlog]:            seq_kv: 1",
          "[Vlog]:        mul_after_qk: 0",
          "[Vlog]:       compute_dtype: 1",
          "[Vlog]:         cache_dtype: 1",
          "[Vlog]:      allow/use tf32: 0 / 0",
          "[Vlog]:            act_pref: 1",
          "[Vlog]:           mask_mode: 0",
          "[Vlog]:             pe_type: 5",
          "[Vlog]:  is_2d_token_offset: 0",
          "[Vlog]:       tensor_layout: 6",
          "[Vlog]:         q_bs_stride: 128",
          "[Vlog]:         k_bs_stride: 64",
          "[Vlog]:       q_head_stride: 32",
          "[Vlog]:        q_seq_stride: 32",
          "[Vlog]:         q_hs_stride: 1",
          "[Vlog]: [ovraTransformerAttention]: (QDXUnionxDecoderAttn<half, half, OVRA_ACTIVATION_HIGH_PRECISION>)<<<{4,"
          "8,1}>>>"};
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[d + i], want[i]) << i;

  // Packed: the pack line, the packed sizes, the requested-kernel line and
  // the throughput memory lines.
  size_t p = d;
  while (p < got.size() && got[p] != "--- packed") ++p;
  const std::vector<std::string> packed(got.begin() + p, got.end());
  auto has = [&](const std::string& line) {
    for (const std::string& l : packed)
      if (l == line) return true;
    return false;
  };
  EXPECT_TRUE(has("[Vlog]: pack mode."));
  EXPECT_TRUE(has("[Vlog]:    pack_total_seq: 8"));
  EXPECT_TRUE(has("[Vlog]:      pack_max_seq: 5"));
  EXPECT_TRUE(has("[Vlog]: TransformerAttention choose kernel enabled, throughput kernel 1, latency kernel 0"));
  EXPECT_TRUE(has("[Vlog]: TransformerAttention throughput shared q size: 640"));
  EXPECT_TRUE(has("[Vlog]: TransformerAttention throughput shared k/v size: 4736"));
  EXPECT_TRUE(has("[Vlog]: TransformerAttention throughput core q size: 512"));
  EXPECT_TRUE(has("[Vlog]: TransformerAttention throughput core qk size: 8192"));
}

// Per-file switches: the tile search logs at level 7 under its own file name.
CHILD_TEST(AttentionVlogChild, FlashTile) {
  ChildDevice dev;
  EncoderCall c;
  c.compute = F32;
  c.seq_q = 600;
  c.seq_kv = 16;
  c.head_size = 64;
  c.make(dev.handle);
  c.run();
}

TEST(AttentionVlog, TileSearchLine) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "AttentionVlogChild.FlashTile", {{"OVRA_CPP_VMODULE", "transformer_attention_global=7"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, ovra_test::vlogLine("use_hp_active: 1, causal_mask: 0  tile_q is: 128, tile_k is: 640"));
  const ovra_test::ChildResult off = ovra_test::runInChild(
      "AttentionVlogChild.FlashTile", {{"OVRA_CPP_VMODULE", "transformer_attention_global=6"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

// ---- TF32 warnings: the first three of each kind in the process ----------------------------------

CHILD_TEST(AttentionWarningChild, Tf32) {
  ChildDevice dev;
  for (int i = 0; i < 5; ++i) {
    EncoderCall c;
    c.dtype = F16;
    c.compute = F16;
    c.allow_tf32 = 1;
    c.make(dev.handle);
    c.run();
  }
  ovraHandle_t old = nullptr;
  emu::setDevices({"QDX370"});
  ovraCreate(&old);
  for (int i = 0; i < 4; ++i) {
    EncoderCall c;
    c.compute = F32;
    c.allow_tf32 = 1;
    c.make(old);
    c.run();
  }
  ovraDestroy(old);
}

TEST(AttentionWarning, Tf32FirstThreeOnly) {
  const ovra_test::ChildResult r = ovra_test::runInChild("AttentionWarningChild.Tf32");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string want;
  for (int i = 0; i < 3; ++i)
    want += ovra_test::warningLine(
        "ovraTransformerAttention: allow_tf32 is set to 1 but input dtype or compute dtype is not float, will not use "
        "TF32.");
  for (int i = 0; i < 3; ++i)
    want += ovra_test::warningLine("ovraTransformerAttention: TF32 is not supported by QDX370, will not use TF32.");
  EXPECT_EQ(r.out, want);
}

}  // namespace
