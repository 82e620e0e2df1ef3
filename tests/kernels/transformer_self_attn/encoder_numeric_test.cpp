// What the arch-270/370 encoder kernels compute: every family reached
// through the entry (and the policy) on a QDX370 against the double
// reference, the integer-weight kernels on their grids, and the own kernels
// against the arch-592 composition on the same inputs.
#include <gtest/gtest.h>

#include <functional>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;

// One float-path configuration: the layer builder, the cluster limit set before the run, and the
// tolerance against the double reference; the tolerance also selects the tolerance used for the
// composition comparison.
struct Family {
  const char* kernel;  // mangled-name prefix the call must launch
  std::function<void(Layer&)> layer;
  int clusters;
  double tol;
};

// Input, weight and compute all share one type, with the encoder mask.
Layer base(ovraDataType_t t, int heads, int hs) {
  Layer l;
  l.in = l.w = t;
  l.compute = t;
  l.heads = heads;
  l.head_size = hs;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  return l;
}

// Each entry must launch exactly the kernel named by its prefix when run through the entry on
// QDX370 with its cluster count.
std::vector<Family> families() {
  return {
      {"_Z24qdxUnion1xKernelselfAttnIffE",
       [](Layer& l) {
         l = base(F, 2, 16);
         l.mode = 4;
       },
       8, 2e-5},
      {"_Z24qdxUnion1xKernelselfAttnIffE",
       [](Layer& l) {
         l = base(F, 2, 16);
         l.mode = 7;
         l.mask = 4;
         l.lengths = {5, 8};
       },
       8, 2e-5},
      {"_Z24qdxUnion1xKernelselfAttnIffE",
       [](Layer& l) {
         l = base(F, 2, 16);
         l.mode = 3;
         l.after_qk = true;
       },
       8, 2e-5},
      {"_Z24qdxUnion1xKernelselfAttnIfDhE",
       [](Layer& l) {
         // Float input with half weights; the composition comparison skips this family because the
         // weight and input types differ.
         l = base(F, 2, 64);
         l.w = H;
         l.mode = 5;
       },
       8, 2e-5},
      {"_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE",
       [](Layer& l) {
         l = base(H, 4, 64);
         l.mode = 2;
         l.mask = 3;
       },
       8, 6e-3},
      {"_Z24qdxUnion4xKernelselfAttnIDhDhDhLb0EE",
       [](Layer& l) {
         // Value output over 3 batches of 16 tokens; the composition comparison skips this family.
         l = base(H, 4, 64);
         l.batch = 3;
         l.seq = 16;
         l.mode = 4;
         l.value_output = true;
       },
       8, 6e-3},
      {"_Z24qdxUnion4KernelencAttnh8",
       [](Layer& l) {
         l = base(H, 8, 64);
         l.seq = 16;
         l.mode = 1;
       },
       8, 6e-3},
      {"_Z27qdxUnion8KernelencAttnH12B1IDhDhDhE",
       [](Layer& l) {
         l = base(H, 12, 64);
         l.mode = 4;
       },
       8, 6e-3},
      {"_Z27qdxUnion8KernelencAttnH16B1",
       [](Layer& l) {
         l = base(H, 16, 64);
         l.mode = 7;
       },
       8, 6e-3},
      {"_Z28qdxUnion8KernelencAttnH16B16",
       [](Layer& l) {
         l = base(H, 16, 64);
         l.batch = 3;
       },
       8, 6e-3},
      {"_Z31qdxUnion4xKernelselfAttnH4Hs128IDhDhE",
       [](Layer& l) {
         l = base(H, 4, 80);
         l.mode = 2;
         l.value_output = true;
       },
       8, 6e-3},
      {"_Z24qdxUnion4xKernelselfAttnIDhDhDhLb1EE",
       [](Layer& l) {
         l = base(H, 12, 64);
         l.mode = 5;
         l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
         // 6 + 7 = 13 tokens, and max_seq_len is the longer length of 7; the overrun test below
         // keeps the 13 tokens but gives lengths 6 + 6.
         l.seq = 13;
         l.lengths = {6, 7};
         l.max_seq_len = 7;
       },
       4, 6e-3},
  };
}

class SelfAttnEncoderNumeric : public SelfAttnTest {};

// Each family runs through the full entry, must launch once with the expected prefix, and must
// match encoderReference within its tolerance.
TEST_F(SelfAttnEncoderNumeric, EveryFloatFamily) {
  for (const Family& f : families()) {
    Layer l;
    f.layer(l);
    SCOPED_TRACE(std::string(f.kernel) + " structure " + std::to_string(l.mode));
    // The pack family runs on 4 clusters and every other family on 8.
    ASSERT_TRUE(emu::setClusterLimit(0, f.clusters));
    EncoderCall c(l);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    ASSERT_EQ(emu::launchCount(), 1u);
    EXPECT_EQ(ovra_test::onlyLaunch().kernel.rfind(f.kernel, 0), 0u) << ovra_test::onlyLaunch().kernel;
    const EncoderExpected want = encoderReference(c);
    expectClose(c.result(), want.output, f.tol, "output");
    if (l.value_output) {
      const std::vector<double> got = c.valueResult();
      // The value result is compared only over the reference's length, its first elements.
      expectClose(std::vector<double>(got.begin(), got.begin() + want.value_output.size()), want.value_output, f.tol,
                  "value output");
    }
  }
}

// The same layers on arch 592: the composition gives the own kernels' values.
TEST_F(SelfAttnEncoderNumeric, OwnKernelsEqualTheComposition) {
  // Runs the same layer once on QDX370 with the own kernels and once on QDX590, then compares the
  // two outputs.
  for (const Family& f : families()) {
    Layer l;
    f.layer(l);
    // The composition has no value output, and its projections take weights of the input's type only.
    if (l.value_output || l.w != l.in) continue;
    SCOPED_TRACE(std::string(f.kernel) + " structure " + std::to_string(l.mode));
    ASSERT_TRUE(emu::setClusterLimit(0, f.clusters));
    EncoderCall own(l);
    ASSERT_EQ(own.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    // QDX370 is restored before the comparison so the next family again runs the own kernels
    // first.
    useModel("QDX590");
    EncoderCall composed(l);
    ASSERT_EQ(composed.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    useModel("QDX370");
    // Float families (tolerance 2e-5) compare the two paths at 1e-5, half families at 5e-3.
    expectClose(own.result(), composed.result(), f.tol == 2e-5 ? 1e-5 : 5e-3);
  }
}

// ---- integer weights ------------------------------------------------------------------------------

Layer quantised(ovraDataType_t w, int heads, int seq) {
  Layer l;
  l.in = H;
  l.w = w;
  l.compute = H;
  l.heads = heads;
  l.head_size = 64;
  l.seq = seq;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
  // Any weight type other than I8 takes the second set of positions.
  l.quant.weight_pos = w == I8 ? -9 : -14;
  l.quant.out_pos[0] = l.quant.out_pos[1] = l.quant.out_pos[2] = l.quant.out_pos[3] = w == I8 ? -4 : -10;
  return l;
}

// Four int8 layers go through the full entry, and each must launch the kernel its prefix names and
// match the reference at 1e-2.
TEST_F(SelfAttnEncoderNumeric, IntegerWeightKernels) {
  struct Case {
    const char* kernel;
    Layer layer;
  };
  Layer decoder_mask = quantised(I8, 8, 8);
  decoder_mask.mask = OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK;
  decoder_mask.mode = 4;
  Layer post = quantised(I8, 12, 8);
  post.mode = 7;
  post.mask = OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK;
  // 130 tokens in a single batch, compared with 8 in the other cases.
  Layer longer = quantised(I8, 8, 130);
  longer.batch = 1;
  Layer sixteen = quantised(I8, 16, 8);
  sixteen.mode = 1;
  const Case cases[] = {{"_Z25qdxUnion4KernelencAttn128", decoder_mask},
                        {"_Z28qdxUnion4KernelencAttn12_128", post},
                        {"_Z25qdxUnion4KernelencAttn512", longer},
                        {"_Z28qdxUnion4KernelencAttn16_128", sixteen}};
  // Set once, so every case chooses its kernel with 4 clusters.
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kernel);
    EncoderCall c(k.layer);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    EXPECT_EQ(ovra_test::onlyLaunch().kernel.rfind(k.kernel, 0), 0u);
    expectClose(c.result(), encoderReference(c).output, 1e-2);
  }
  // INT16 weights: the policy refuses them at head size 64, the kernels take them.
  EncoderCall c(quantised(I16, 8, 8));
  EncoderSteps steps;
  ASSERT_EQ(steps.check(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
  // The policy is bypassed: after check, the integer launcher is called directly with the UNION4
  // dims.
  ASSERT_EQ(steps.intLauncher(handle, c, VUSK_FUNC_TYPE_UNION4, {16, 1, 1}), OVRA_STATUS_SUCCESS) << takeLog();
  sync();
  expectClose(c.result(), encoderReference(c).output, 1e-2);
}

// The same int8 pack layer gives two kernels: 4 clusters with fp32 compute, and 8 clusters with
// fp16 compute.
TEST_F(SelfAttnEncoderNumeric, Int8PackConfiguration) {
  struct Case {
    const char* kernel;
    int clusters;
    ovraDataType_t compute;
  };
  const Case cases[] = {{"_Z35qdxUnion4xFpxInt8PackKernelselfAttnIDhafE", 4, F},
                        {"_Z27qdxUnion8KernelencAttnH12B1IDhaDhE", 8, H}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kernel);
    ASSERT_TRUE(emu::setClusterLimit(0, k.clusters));
    Layer l = quantised(I8, 12, 11);
    l.compute = k.compute;
    l.mode = 5;
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
    // 5 + 6 = 11 tokens, matching seq, and max_seq_len is the longer length.
    l.lengths = {5, 6};
    l.max_seq_len = 6;
    EncoderCall c(l);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    EXPECT_EQ(ovra_test::onlyLaunch().kernel.rfind(k.kernel, 0), 0u) << ovra_test::onlyLaunch().kernel;
    expectClose(c.result(), encoderReference(c).output, 1e-2);
  }
}

// ---- what the kernels refuse ------------------------------------------------------------------------

TEST_F(SelfAttnEncoderNumeric, KernelsRefuseBuffersTheyWouldOverrun) {
  // Packed lengths that do not add up to the tokens: the kernel fails, the output stays.
  Layer l = base(H, 12, 64);
  l.mode = 5;
  l.mask = OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  l.seq = 13;
  // 6 + 6 = 12 lengths against 13 tokens.
  l.lengths = {6, 6};
  l.max_seq_len = 7;
  ASSERT_TRUE(emu::setClusterLimit(0, 4));
  EncoderCall c(l);
  // The entry still returns success; the failure surfaces only when the queue is synced.
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  // An output of all zeros shows the kernel wrote nothing.
  for (double v : c.result()) ASSERT_EQ(v, 0.0);
  // A workspace block too small for the intermediates (called directly past the exact-size rule).
  Layer f = base(F, 2, 16);
  EncoderCall small(f);
  // A 16-element int8 buffer as the workspace, far below what the intermediates need.
  ovra_test::DeviceTensor tiny(I8, {16});
  small.workspace = tiny.ptr;
  EncoderSteps steps;
  ASSERT_EQ(steps.check(handle, small), OVRA_STATUS_SUCCESS);
  // Called past the exact-size rule in modeRules; the launch is accepted, and the sync then
  // reports the failure, leaving the output zero.
  ASSERT_EQ(steps.floatLauncher(handle, small, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}), OVRA_STATUS_SUCCESS);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  for (double v : small.result()) ASSERT_EQ(v, 0.0);
}

}  // namespace
