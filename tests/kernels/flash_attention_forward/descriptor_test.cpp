// The flash-attention descriptor both directions share: create and destroy,
// the forward and backward setters (every check with its line, all fields or
// none), the sliding-window and dropout-mask-mode setters, and the backward
// setter's window lines under the verbose switch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"
#include "support/child_process.h"

namespace {

using flash_test::FlashDesc;

// sameBytes lets each setter test prove a failed set leaves the whole descriptor as it was.
class FlashDescriptor : public flash_test::FlashTest {
 protected:
  // Compares every byte, padding included; a NaN field compares equal here when its bits match,
  // unlike with ==.
  static bool sameBytes(const ovraFlashAttentionStruct& a, const ovraFlashAttentionStruct& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};

TEST_F(FlashDescriptor, CreateAndDestroy) {
  // Snapshot of live allocations: the two failing null calls below must allocate nothing.
  const emu::MemoryStats before = emu::memoryStats();
  EXPECT_EQ(ovraCreateFlashAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraCreateFlashAttentionDescriptor] check failed: desc != NULL. "));
  restartLog();
  EXPECT_EQ(ovraDestroyFlashAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraDestroyFlashAttentionDescriptor] check failed: desc != NULL. "));
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);

  ovraFlashAttentionDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateFlashAttentionDescriptor(&d), OVRA_STATUS_SUCCESS);
  // The expected fresh descriptor is all zero bytes except the two window sizes and the dropout
  // mask mode, which start at -1.
  ovraFlashAttentionStruct fresh;
  std::memset(&fresh, 0, sizeof fresh);
  fresh.left_size = fresh.right_size = fresh.dropout_mask_mode = -1;
  EXPECT_TRUE(sameBytes(*d, fresh));
  EXPECT_EQ(ovraDestroyFlashAttentionDescriptor(d), OVRA_STATUS_SUCCESS);
}

// The forward setter's nine checks in order; a failed set changes nothing.
TEST_F(FlashDescriptor, ForwardSetter) {
  // The defaults are a valid forward set: causal mask, dropout 0.1 with return_softmax on, and
  // scale 0.5.
  struct Args {
    ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
    ovraActivationPreference_t pref = OVRA_ACTIVATION_HIGH_PRECISION;
    ovraAttentionMaskMode_t mode = OVRA_ATTN_MASK_CAUSAL;
    bool pack = true, out_zero = false, softmax = true;
    float p = 0.1f, scale = 0.5f;
  };
  struct Row {
    const char* expr;
    std::function<void(Args&)> spoil;
  };
  // Rows follow the setter's check order. The last two keep return_softmax on with dropout 0 and
  // -0.0; -0.0 passes p_dropout >= 0 because it equals 0, yet it still counts as no dropout, so
  // return_softmax is refused.
  const std::vector<Row> rows = {
      {"compute_dtype == OVRA_DTYPE_FLOAT", [](Args& a) { a.dtype = OVRA_DTYPE_HALF; }},
      {"act_pref == OVRA_ACTIVATION_HIGH_PRECISION", [](Args& a) { a.pref = OVRA_ACTIVATION_FAST; }},
      {"mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL",
       [](Args& a) { a.mode = OVRA_ATTN_MASK_NT; }},
      {"is_pack_mode == true", [](Args& a) { a.pack = false; }},
      {"is_out_zero == false", [](Args& a) { a.out_zero = true; }},
      {"p_dropout >= 0 && p_dropout < 1", [](Args& a) { a.p = 1.0f; }},
      {"p_dropout >= 0 && p_dropout < 1", [](Args& a) { a.p = NAN; }},
      {"qk_scale > 0 && qk_scale <= 1", [](Args& a) { a.scale = 0.0f; }},
      {"qk_scale > 0 && qk_scale <= 1", [](Args& a) { a.scale = NAN; }},
      {"return_softmax == false", [](Args& a) { a.p = 0.0f; }},
      {"return_softmax == false", [](Args& a) { a.p = -0.0f; }},
  };
  FlashDesc d;
  // Filled first through the backward setter with values no forward row uses, so a partial write
  // by a failed forward set would change its bytes.
  ASSERT_EQ(ovraSetFlashAttentionBackwardDescriptor(d.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                    OVRA_ATTN_MASK_NONE, true, true, true, 3, 4, 1.0f, 1.0f),
            OVRA_STATUS_SUCCESS);
  const ovraFlashAttentionStruct before = *d.d;
  for (const Row& r : rows) {
    Args a;
    r.spoil(a);
    restartLog();
    // Max lengths 9 and 10 are valid in every row; only the spoiled argument fails.
    EXPECT_EQ(ovraSetFlashAttentionDescriptor(d.d, a.dtype, a.pref, a.mode, a.pack, a.out_zero, a.softmax, 9, 10, a.p,
                                              a.scale),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(),
              ovra_test::errorLine(std::string("[ovraSetFlashAttentionDescriptor] check failed: ") + r.expr + ". "));
    EXPECT_TRUE(sameBytes(*d.d, before)) << r.expr;
  }
  restartLog();
  EXPECT_EQ(ovraSetFlashAttentionDescriptor(nullptr, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                            OVRA_ATTN_MASK_NONE, true, false, false, 1, 1, 0.0f, 1.0f),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraSetFlashAttentionDescriptor] check failed: desc != NULL. "));
  // Success stores the forward fields and keeps the backward's is_store_softmax_d.
  Args a;
  ASSERT_EQ(
      ovraSetFlashAttentionDescriptor(d.d, a.dtype, a.pref, a.mode, a.pack, a.out_zero, a.softmax, 9, 10, a.p, a.scale),
      OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->mask_mode, OVRA_ATTN_MASK_CAUSAL);
  EXPECT_FALSE(d.d->is_out_zero);
  EXPECT_TRUE(d.d->return_softmax);
  // Set by the backward setter above; the forward setter leaves it alone.
  EXPECT_TRUE(d.d->is_store_softmax_d);
  EXPECT_EQ(d.d->max_seq_q, 9);
  EXPECT_EQ(d.d->max_seq_kv, 10);
  EXPECT_EQ(d.d->p_dropout, 0.1f);
  EXPECT_EQ(d.d->qk_scale, 0.5f);
  // The window and the mask mode keep their fresh -1.
  EXPECT_EQ(d.d->left_size, -1);
  EXPECT_EQ(d.d->dropout_mask_mode, -1);
  // qk_scale 1 and p_dropout 0 without return_softmax pass.
  EXPECT_EQ(
      ovraSetFlashAttentionDescriptor(d.d, a.dtype, a.pref, OVRA_ATTN_MASK_NONE, true, false, false, 9, 10, 0.0f, 1.0f),
      OVRA_STATUS_SUCCESS);
}

// The backward setter's checks (three message forms) in order; it takes
// p_dropout 1, stores is_out_zero and is_store_softmax_d, keeps return_softmax.
TEST_F(FlashDescriptor, BackwardSetter) {
  // These defaults pass the backward setter; dropout 1.0 is allowed here, unlike in the forward
  // setter.
  struct Args {
    ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
    ovraActivationPreference_t pref = OVRA_ACTIVATION_HIGH_PRECISION;
    ovraAttentionMaskMode_t mode = OVRA_ATTN_MASK_NONE;
    bool pack = true;
    float p = 1.0f, scale = 1.0f;
  };
  // Most lines use this unbracketed prefix. The mask-mode line has a bracketed form that includes
  // the mode number, and a null descriptor has a third form.
  const std::string plain = "ovraSetFlashAttentionBackwardDescriptor check failed: ";
  struct Row {
    std::string line;
    std::function<void(Args&)> spoil;
  };
  // NaN fails the <= 1 comparisons, which come before the >= 0 and > 0 ones, so NaN dropout and
  // NaN scale log the upper-bound line.
  const std::vector<Row> rows = {
      {plain + "data_type == OVRA_DTYPE_FLOAT. ", [](Args& a) { a.dtype = OVRA_DTYPE_HALF; }},
      {plain + "act_pref == OVRA_ACTIVATION_HIGH_PRECISION. ", [](Args& a) { a.pref = OVRA_ACTIVATION_FAST; }},
      {"[ovraSetFlashAttentionBackwardDescriptor] fail. mask_mode can only be OVRA_ATTN_MASK_NONE or "
       "OVRA_ATTN_MASK_CAUSAL, but got 1.",
       [](Args& a) { a.mode = OVRA_ATTN_MASK_NT; }},
      {plain + "is_pack_mode == true. ", [](Args& a) { a.pack = false; }},
      {plain + "p_dropout <= 1. ", [](Args& a) { a.p = 1.5f; }},
      {plain + "p_dropout <= 1. ", [](Args& a) { a.p = NAN; }},
      {plain + "p_dropout >= 0. ", [](Args& a) { a.p = -0.5f; }},
      {plain + "qk_scale <= 1. ", [](Args& a) { a.scale = 2.0f; }},
      {plain + "qk_scale <= 1. ", [](Args& a) { a.scale = NAN; }},
      {plain + "qk_scale > 0. ", [](Args& a) { a.scale = 0.0f; }},
  };
  FlashDesc d;
  // Filled first through the forward setter so failed backward sets have distinct bytes to keep.
  ASSERT_EQ(ovraSetFlashAttentionDescriptor(d.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ATTN_MASK_NONE,
                                            true, false, true, 3, 4, 0.5f, 0.5f),
            OVRA_STATUS_SUCCESS);
  const ovraFlashAttentionStruct before = *d.d;
  for (const Row& r : rows) {
    Args a;
    r.spoil(a);
    restartLog();
    EXPECT_EQ(
        ovraSetFlashAttentionBackwardDescriptor(d.d, a.dtype, a.pref, a.mode, a.pack, false, false, 5, 6, a.p, a.scale),
        OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(logText(), ovra_test::errorLine(r.line));
    EXPECT_TRUE(sameBytes(*d.d, before)) << r.line;
  }
  restartLog();
  EXPECT_EQ(ovraSetFlashAttentionBackwardDescriptor(nullptr, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                    OVRA_ATTN_MASK_NONE, true, false, false, 1, 1, 0.0f, 1.0f),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(),
            ovra_test::errorLine("[ovraSetFlashAttentionBackwardDescriptor] fail. Passing NULL ptr to this API."));
  restartLog();
  // Succeeds with a causal mask, is_out_zero and is_store_softmax_d on, and dropout 1.
  ASSERT_EQ(ovraSetFlashAttentionBackwardDescriptor(d.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                    OVRA_ATTN_MASK_CAUSAL, true, true, true, 5, 6, 1.0f, 1.0f),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");  // the window lines are VLOG lines
  EXPECT_TRUE(d.d->is_out_zero);
  EXPECT_TRUE(d.d->is_store_softmax_d);
  EXPECT_TRUE(d.d->return_softmax);  // the forward's
  EXPECT_EQ(d.d->mask_mode, OVRA_ATTN_MASK_CAUSAL);
  EXPECT_EQ(d.d->p_dropout, 1.0f);
  EXPECT_EQ(d.d->max_seq_q, 5);
  EXPECT_EQ(d.d->max_seq_kv, 6);
}

TEST_F(FlashDescriptor, WindowAndDropoutMaskMode) {
  FlashDesc d;
  // Dilation 1 succeeds; 2 is refused, and the sizes stay 4 and 5.
  EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(d.d, 4, 5, 1), OVRA_STATUS_SUCCESS);
  restartLog();
  EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(d.d, 7, 8, 2), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("ovraSetFlashAttentionSlidingWindowSize check failed: dilation == 1. "));
  EXPECT_EQ(d.d->left_size, 4);
  EXPECT_EQ(d.d->right_size, 5);
  restartLog();
  EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(nullptr, 7, 8, 1), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("ovraSetFlashAttentionSlidingWindowSize check failed: desc != NULL. "));
  // A negative left size is accepted and stored as given.
  EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(d.d, -5, 3, 1), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d.d->left_size, -5);
  EXPECT_EQ(d.d->right_size, 3);

  // Any integer is stored as the dropout mask mode, negative and zero included.
  for (int mode : {7, -2, 0}) {
    EXPECT_EQ(ovraSetFlashAttentionDropoutMaskMode(d.d, mode), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(d.d->dropout_mask_mode, mode);
  }
  restartLog();
  EXPECT_EQ(ovraSetFlashAttentionDropoutMaskMode(nullptr, 1), OVRA_STATUS_BAD_PARAM);
  // The null-descriptor line for this setter carries the forward setter's name.
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraSetFlashAttentionDescriptor] check failed: desc != NULL. "));
}

// Runs only inside a child process. The backward setter is called before and after the window is
// set to 16 and -1, so its verbose lines show the window it sees each time.
CHILD_TEST(FlashDescriptorChild, BackwardSetterWindowLines) {
  FlashDesc d;
  ASSERT_EQ(ovraSetFlashAttentionBackwardDescriptor(d.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                    OVRA_ATTN_MASK_NONE, true, false, false, 8, 8, 0.0f, 1.0f),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetFlashAttentionSlidingWindowSize(d.d, 16, -1, 1), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetFlashAttentionBackwardDescriptor(d.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                                                    OVRA_ATTN_MASK_NONE, true, false, false, 8, 8, 0.0f, 1.0f),
            OVRA_STATUS_SUCCESS);
}

// Runs the child under each verbose module setting. The expected lines are the fresh -1 window,
// then 16 and -1.
TEST(FlashDescriptorEnv, BackwardSetterWindowLines) {
  const std::vector<std::string> want = {"[Vlog]: left_size: -1", "[Vlog]: right_size: -1", "[Vlog]: left_size: 16",
                                         "[Vlog]: right_size: -1"};
  for (const char* vmodule : {"flash_attention_backward=5", "flash_attention_forward=5"}) {
    const ovra_test::ChildResult r =
        ovra_test::runInChild("FlashDescriptorChild.BackwardSetterWindowLines", {{"OVRA_CPP_VMODULE", vmodule}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Only the backward module name turns these lines on; under the forward name the child prints
    // nothing.
    if (std::string(vmodule) == "flash_attention_backward=5") {
      EXPECT_EQ(ovra_test::logBodies(r.out), want) << r.out;
    } else {
      EXPECT_EQ(r.out, "");  // the lines belong to the backward's source
    }
  }
}

}  // namespace
