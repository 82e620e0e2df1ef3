// The recorded test cases of self-attention, written in fresh processes: the
// decoder's and the encoder's case files (golden), their shapes, parameters
// and thresholds.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/gen_case/gen_case.h"
#include "self_attn_test_util.h"
#include "support/child_process.h"
#include "support/files.h"

namespace {

using namespace sa_test;

// Resolves a bare golden file name to its path through OVRA_GOLDEN_PATH before comparing the text
// with it.
void expectGolden(const std::string& text, const std::string& name) {
  ovra_test::expectGolden(text, OVRA_GOLDEN_PATH(name));
}

// Sets the emulator up inside the child process before any call: a reset, the single QDX370
// device, dry mode and a fixed test clock. Only then is the handle created, and the destructor
// releases it.
struct ChildHandle {
  ChildHandle() {
    emu::reset();
    emu::setDevices({"QDX370"});
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    ovraCreate(&handle);
  }
  ~ChildHandle() { ovraDestroy(handle); }
  ovraHandle_t handle = nullptr;
};

// The cases of the golden files, one per call, in this order.
CHILD_TEST(SelfAttnRecordChild, Cases) {
  ChildHandle h;
  {
    // Decoder case with every tensor zero-filled (random off), mode 4 and step 2; it becomes the
    // decoder golden file.
    DecoderLayer l;
    l.random = false;
    l.mode = 4;
    l.step = 2;
    DecoderCall c(l);
    c.run(h.handle);
  }
  {
    // Encoder case with half input, weights and compute, four heads of 64 and the mix mask; it
    // becomes the encoder golden file.
    Layer l;
    l.random = false;
    l.in = l.w = H;
    l.compute = H;
    l.heads = 4;
    l.head_size = 64;
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
    l.mode = 2;
    EncoderCall c(l);
    c.run(h.handle);
  }
}

TEST(SelfAttnRecord, GoldenCases) {
  // OVRA_GEN_CASE=1 makes the child write each call as a case file under its workdir's gen_case
  // directory, with one subdirectory per operation; each must end up with exactly one file.
  const ovra_test::ChildResult r = ovra_test::runInChild("SelfAttnRecordChild.Cases", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string decoder = r.workdir + "/gen_case/transformer_decoder_self_attn";
  const std::string encoder = r.workdir + "/gen_case/transformer_self_attn";
  const std::vector<std::string> d = ovra_test::listFiles(decoder), e = ovra_test::listFiles(encoder);
  ASSERT_EQ(d.size(), 1u);
  ASSERT_EQ(e.size(), 1u);
  // rfind with position 0 can only match at the start, so this checks the file name's prefix.
  EXPECT_EQ(d[0].rfind("transformer_decoder_self_attn_", 0), 0u) << d[0];
  expectGolden(ovra_test::readText(decoder + "/" + d[0]), "decoder_pre_layernorm.prototxt");
  expectGolden(ovra_test::readText(encoder + "/" + e[0]), "encoder_half_mix_mask.prototxt");
}

// ---- variants, read from the case text ------------------------------------------------------------

CHILD_TEST(SelfAttnRecordChild, Variants) {
  ChildHandle h;
  // Prints each case name with the thread's open gen_case level count; the parent requires 0 after
  // every call, the failing one included.
  auto report = [](const char* name) {
    std::printf("--- %s %d\n", name, ovra_extra::gen_case::detail::threadOpenLevels());
  };
  {
    DecoderLayer l;
    l.random = false;
    DecoderCall c(l);
    // A five-dimensional cache: its dimension 3 is the length; the call itself fails.
    ovra_test::Descriptor five(F, {2, 2, 8, 9, 64});
    ovra_test::Descriptor weights(I16, {512, 512});
    // Only the key cache and first weight descriptors are swapped. The case is still recorded
    // despite the failure, and its seq_len of 9 comes from dimension 3 of this cache.
    c.desc_key_cache = five.desc;
    c.desc_weight[0] = weights.desc;
    c.run(h.handle);
    report("decoder five-dimensional");
  }
  {
    Layer l;
    l.random = false;
    l.heads = 2;
    l.head_size = 32;
    l.seq = 25;
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
    // Packed mode: the lengths sum to the seq of 25, max_seq_len 10 becomes the recorded token
    // dimension, and the four lengths become the batch size of 4.
    l.lengths = {4, 6, 7, 8};
    l.max_seq_len = 10;
    EncoderCall c(l);
    c.run(h.handle);
    report("encoder packed");
  }
  {
    Layer l;
    l.random = false;
    l.w = I8;
    l.bias = false;
    EncoderCall c(l);
    // Bias is switched off and all four bias descriptors are cleared, yet the parent still expects
    // a one-element float qbias in the case text.
    for (int p = 0; p < 4; ++p) c.desc_bias[p] = nullptr;
    c.run(h.handle);
    report("encoder int8");
  }
  {
    Layer l;
    l.random = false;
    l.compute = F;
    // Float compute with high precision on; its case must carry the 1e-05 threshold.
    l.hp = true;
    EncoderCall c(l);
    c.run(h.handle);
    report("encoder float high precision");
  }
}

TEST(SelfAttnRecord, ShapesParametersAndThresholds) {
  const ovra_test::ChildResult r = ovra_test::runInChild("SelfAttnRecordChild.Variants", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* name :
       {"decoder five-dimensional", "encoder packed", "encoder int8", "encoder float high precision"})
    EXPECT_NE(r.out.find(std::string("--- ") + name + " 0"), std::string::npos) << name;
  const std::string decoder = r.workdir + "/gen_case/transformer_decoder_self_attn";
  const std::string encoder = r.workdir + "/gen_case/transformer_self_attn";
  const std::vector<std::string> d = ovra_test::listFiles(decoder), e = ovra_test::listFiles(encoder);
  ASSERT_EQ(d.size(), 1u);
  // Three encoder files; the indexes below take them in the order the calls ran: packed, int8,
  // then high precision.
  ASSERT_EQ(e.size(), 3u);
  const std::string dec = ovra_test::readText(decoder + "/" + d[0]);
  EXPECT_NE(dec.find("  seq_len: 9\n"), std::string::npos) << dec;
  EXPECT_NE(dec.find("  error_threshold: 0.003\n  error_threshold: 0.006\n"), std::string::npos);
  EXPECT_NE(dec.find("  upper_bound: 8.000000\n"), std::string::npos);  // nframe: seq_len - 1

  const std::string packed = ovra_test::readText(encoder + "/" + e[0]);
  EXPECT_NE(packed.find("id: \"input_data\"\n  shape: {\n    dims: 4\n    dims: 10\n    dims: 64\n"), std::string::npos)
      << packed;
  EXPECT_NE(packed.find("id: \"valid_token\"\n  shape: {\n    dims: 4\n  }\n"), std::string::npos);
  EXPECT_NE(packed.find("  batch_size: 4\n  token: 10\n"), std::string::npos);
  EXPECT_NE(packed.find("  mask_mode: 5\n"), std::string::npos);
  EXPECT_NE(packed.find("  error_threshold: 0.003\n"), std::string::npos);  // compute type never set

  const std::string int8 = ovra_test::readText(encoder + "/" + e[1]);
  EXPECT_NE(
      int8.find("id: \"qbias\"\n  shape: {\n    dims: 1\n  }\n  layout: OVRA_LAYOUT_ARRAY\n  dtype: OVRA_DTYPE_FLOAT"),
      std::string::npos)
      << int8;
  EXPECT_NE(int8.find("  error_threshold: 0.05\n"), std::string::npos);
  const std::string hp = ovra_test::readText(encoder + "/" + e[2]);
  EXPECT_NE(hp.find("  error_threshold: 1e-05\n"), std::string::npos) << hp;
}

}  // namespace
