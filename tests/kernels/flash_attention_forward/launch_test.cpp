// How ovraFlashAttentionForward launches: the kernel of each mask family and
// data type with the effective window, the Union1 grid over the cluster
// limit, the 30 or 33 arguments in order (strides, stream words high before
// low, sizes, window), refused launches, and the six registered kernels.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_attention_forward_kernel.h"
#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::ForwardCall;
using flash_test::Problem;

const char* const kNoMaskHalf =
    "_Z35QDXUnion1KernelFlashAttentionNoMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiibbffPvS2_S2_";
const char* const kNoMaskBf16 =
    "_Z35QDXUnion1KernelFlashAttentionNoMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiibbffPvS3_S3_";
const char* const kCausalHalf =
    "_Z39QDXUnion1KernelFlashAttentionCausalMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiibbffPvS2_S2_";
const char* const kCausalBf16 =
    "_Z39QDXUnion1KernelFlashAttentionCausalMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiibbffPvS3_S3_";
const char* const kSwaHalf =
    "_Z36QDXUnion1KernelFlashAttentionSWAMaskIDhEvPKvS1_S1_S1_S1_iiiiiijjjjiiiiiiiiiibbffiPvS2_S2_";
const char* const kSwaBf16 =
    "_Z36QDXUnion1KernelFlashAttentionSWAMaskI15__kesh_bfloat16EvPKvS2_S2_S2_S2_iiiiiijjjjiiiiiiiiiibbffiPvS3_S3_";

class FlashForwardLaunch : public flash_test::DryFlashTest {};

// The family follows the stored left size and the right size after the
// causal override; only the sliding-window kernels take the window.
TEST_F(FlashForwardLaunch, KernelByFamilyAndType) {
  struct Row {
    ovraAttentionMaskMode_t mode;
    int left, right;
    ovraDataType_t dtype;
    const char* kernel;
    int win_l, win_r;  // sliding window only (max_seq_kv is 9)
  };
  const Row rows[] = {
      {OVRA_ATTN_MASK_NONE, -1, -1, OVRA_DTYPE_HALF, kNoMaskHalf, 0, 0},
      {OVRA_ATTN_MASK_NONE, -1, -1, OVRA_DTYPE_BFLOAT16, kNoMaskBf16, 0, 0},
      {OVRA_ATTN_MASK_CAUSAL, -1, -1, OVRA_DTYPE_HALF, kCausalHalf, 0, 0},
      {OVRA_ATTN_MASK_CAUSAL, -1, 7, OVRA_DTYPE_BFLOAT16, kCausalBf16, 0, 0},
      {OVRA_ATTN_MASK_NONE, -1, 0, OVRA_DTYPE_HALF, kCausalHalf, 0, 0},
      {OVRA_ATTN_MASK_CAUSAL, 128, 5, OVRA_DTYPE_HALF, kSwaHalf, 128, 0},
      {OVRA_ATTN_MASK_NONE, 16, -1, OVRA_DTYPE_BFLOAT16, kSwaBf16, 16, 9},
      {OVRA_ATTN_MASK_NONE, -1, 8, OVRA_DTYPE_HALF, kSwaHalf, 9, 8},
      {OVRA_ATTN_MASK_NONE, -5, 3, OVRA_DTYPE_HALF, kSwaHalf, 9, 3},
      {OVRA_ATTN_MASK_NONE, 0, 0, OVRA_DTYPE_HALF, kSwaHalf, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.mode) + " " + std::to_string(r.left) + " " + std::to_string(r.right));
    Problem p;
    p.dtype = r.dtype;
    p.max_seq_kv = 9;
    p.mask_mode = r.mode;
    p.left_size = r.left;
    p.right_size = r.right;
    p.dropout_mask_mode = 3;
    ForwardCall c(p);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord l = ovra_test::onlyLaunch();
    EXPECT_EQ(l.kernel, r.kernel);
    EXPECT_EQ(l.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(l.dim.x, 4u);
    EXPECT_EQ(l.dim.y, 8u);
    EXPECT_EQ(l.dim.z, 1u);
    const bool swa = r.kernel == kSwaHalf || r.kernel == kSwaBf16;
    ASSERT_EQ(l.args.size(), swa ? 33u : 30u);
    if (swa) {
      EXPECT_EQ(l.args[23].i, r.win_l);
      EXPECT_EQ(l.args[24].i, r.win_r);
      EXPECT_EQ(l.args[29].i, 3);  // dropout_mask_mode as stored
    }
  }
}

TEST_F(FlashForwardLaunch, ArgumentsInOrder) {
  Problem p;
  p.lens_q = {4, 6, 2};
  p.lens_k = {3, 7, 1};
  p.heads_q = 4;
  p.heads_kv = 2;
  p.head_size = 32;
  p.max_seq_q = 6;
  p.max_seq_kv = 7;
  p.p_dropout = 0.25f;
  p.return_softmax = true;
  p.qk_scale = 0.125f;
  p.key = 0x0123456789abcdefull;
  p.offset = 0xfedcba9876543210ull;
  ForwardCall c(p);
  // Key and value read through strides of their own.
  flash_test::DeviceTensor kv_buf(p.dtype, {p.totalK(), 2, 2, 32});
  training_test::Desc kd(p.dtype, std::vector<int>{p.totalK(), 2, 32}, std::vector<int>{128, 32, 1});
  c.key_desc = kd.desc;
  c.value_desc = kd.desc;
  c.key = kv_buf.ptr;
  c.value = static_cast<char*>(kv_buf.ptr) + 128;
  emu::clearLaunchLog();
  ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord l = ovra_test::onlyLaunch();
  ASSERT_EQ(l.args.size(), 30u);
  EXPECT_EQ(l.kernel, kNoMaskHalf);
  const void* ptrs[5] = {c.query, c.key, c.value, c.seqlens_q, c.seqlens_k};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.args[i].ptr, ptrs[i]) << i;
  const int64_t ints[6] = {128, 32, 128, 32, 128, 32};  // query dense [12, 4, 32]; key, value strided
  for (int i = 0; i < 6; ++i) EXPECT_EQ(l.args[5 + i].i, ints[i]) << 5 + i;
  EXPECT_EQ(l.args[11].u, 0x01234567u);
  EXPECT_EQ(l.args[12].u, 0x89abcdefu);
  EXPECT_EQ(l.args[13].u, 0xfedcba98u);
  EXPECT_EQ(l.args[14].u, 0x76543210u);
  const int64_t sizes[8] = {12, 11, 3, 4, 2, 32, 6, 7};  // total_q, total_k, batch, heads, head size, max_seq_*
  for (int i = 0; i < 8; ++i) EXPECT_EQ(l.args[15 + i].i, sizes[i]) << 15 + i;
  EXPECT_EQ(l.args[23].i, 1);  // packed
  EXPECT_EQ(l.args[24].i, 1);  // return_softmax
  EXPECT_FLOAT_EQ(l.args[25].f, 0.25);
  EXPECT_FLOAT_EQ(l.args[26].f, 0.125);
  EXPECT_EQ(l.args[27].ptr, c.dropout_mask);
  EXPECT_EQ(l.args[28].ptr, c.softmax_lse);
  EXPECT_EQ(l.args[29].ptr, c.output);
}

// Without dropout the stream state may be absent (all four words 0); a
// state given with p_dropout 0 is still split. The log-sum-exp pointer goes
// to the kernel unchanged without its descriptor.
TEST_F(FlashForwardLaunch, StreamWordsAndOptionalOutputs) {
  for (int row = 0; row < 2; ++row) {
    ForwardCall c{Problem{}};
    if (row == 0) c.rng_state = nullptr;
    c.softmax_lse_desc = nullptr;
    if (row == 0) c.softmax_lse = nullptr;
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord l = ovra_test::onlyLaunch();
    EXPECT_EQ(l.args[11].u, row == 0 ? 0u : 0x01234567u);
    EXPECT_EQ(l.args[12].u, row == 0 ? 0u : 0x89abcdefu);
    EXPECT_EQ(l.args[13].u, 0u);
    EXPECT_EQ(l.args[14].u, row == 0 ? 0u : 40u);
    EXPECT_EQ(l.args[27].ptr, nullptr);
    EXPECT_EQ(l.args[28].ptr, row == 0 ? nullptr : c.lse->ptr);
  }
}

// One Union1 task of 4 cores per cluster the calling thread's context allows.
TEST_F(FlashForwardLaunch, GridFollowsClusterLimit) {
  for (int limit : {1, 3, 8}) {
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    ForwardCall c{Problem{}};
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovra_test::onlyLaunch().dim.y, static_cast<uint32_t>(limit));
  }
}

// A refused configuration or launch ends the call in EXECUTION_FAILED with
// its line, never SUCCESS.
TEST_F(FlashForwardLaunch, RefusedLaunches) {
  ForwardCall c{Problem{}};
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    restartLog();
    emu::clearLaunchLog();
    emu::injectFault(site, vuskErrorUnknown);
    EXPECT_EQ(c.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::failedLaunchLine(site, "QDXUnion1KernelFlashAttentionNoMaskWithHalf"));
    EXPECT_EQ(emu::launchCount(), site == emu::FaultSite::Launch ? 1u : 0u);
  }
  // An output outside every live block: the runtime refuses the arguments.
  restartLog();
  emu::clearLaunchLog();
  ForwardCall d{Problem{}};
  int host_value = 0;
  d.output = &host_value;
  EXPECT_EQ(d.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_FALSE(ovra_test::onlyLaunch().executed);
}

TEST_F(FlashForwardLaunch, SixKernelsRegistered) {
  using ovra_test::stubOf;
  ovra_test::expectRegistered(
      {
          {kNoMaskHalf, 30, stubOf(&QDXUnion1KernelFlashAttentionNoMask<half>)},
          {kNoMaskBf16, 30, stubOf(&QDXUnion1KernelFlashAttentionNoMask<__kesh_bfloat16>)},
          {kCausalHalf, 30, stubOf(&QDXUnion1KernelFlashAttentionCausalMask<half>)},
          {kCausalBf16, 30, stubOf(&QDXUnion1KernelFlashAttentionCausalMask<__kesh_bfloat16>)},
          {kSwaHalf, 33, stubOf(&QDXUnion1KernelFlashAttentionSWAMask<half>)},
          {kSwaBf16, 33, stubOf(&QDXUnion1KernelFlashAttentionSWAMask<__kesh_bfloat16>)},
      },
      "FlashAttention");
}

}  // namespace
