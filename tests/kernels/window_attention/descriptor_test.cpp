// The window-attention descriptors and workspace query: values after create,
// what the setters store and refuse, the derived requantisation scales, the
// once-per-process deprecation warning, and the workspace query's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "kernels/window_attention/window_test_util.h"
#include "support/child_process.h"

namespace {

// Tests for the window-attention operation and quantize descriptors, and for the workspace-size
// query, all run under a fixture that captures log output and reads it with logText(). Each test
// creates a descriptor, checks its default fields, then makes setter calls that must either store
// their arguments or return BAD_PARAM with exactly one logged line and no field changed. The
// quantize setter's derived requantisation scales are checked against worked numbers, and the
// once-per-process deprecation warning is checked in a child process so that no earlier call has
// used it up. Every descriptor created here is destroyed at the end of its test.
class WindowDescriptorTest : public ovra_test::CapturedLogTest {};

TEST_F(WindowDescriptorTest, OperationDescriptor) {
  ovraWindowAttentionDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateWindowAttentionDescriptor(&d), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->compute_dtype, OVRA_DTYPE_INVALID);
  EXPECT_EQ(d->act_pref, OVRA_ACTIVATION_HIGH_PRECISION);
  EXPECT_EQ(d->query_factor, 1.0f);
  EXPECT_FALSE(d->is_mul_factor_after_qk);
  EXPECT_FALSE(d->output_qk);
  EXPECT_EQ(d->usable_kernel_mask, 0);
  EXPECT_EQ(d->choose_kernel_mask, 0);
  // Stays NULL until an operator call stores the display name of the kernel it launched.
  EXPECT_EQ(d->kernel_name, nullptr);

  // Stored unchecked: any activation preference and any factor.
  EXPECT_EQ(ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_HALF, static_cast<ovraActivationPreference_t>(7), -0.5f, true),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->compute_dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(d->act_pref, 7);
  EXPECT_EQ(d->query_factor, -0.5f);
  EXPECT_TRUE(d->is_mul_factor_after_qk);
  EXPECT_EQ(ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_FAST,
                                             std::numeric_limits<float>::quiet_NaN(), false),
            OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(std::isnan(d->query_factor));
  // INVALID is one of the three compute types the setter accepts, as the logged check expression
  // below lists.
  EXPECT_EQ(ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_INVALID, OVRA_ACTIVATION_FAST, 0.f, false),
            OVRA_STATUS_SUCCESS);
  // Calls that succeed log nothing, whatever odd values they store.
  EXPECT_EQ(logText(), "");

  // INT8 and -1 are refused and change nothing.
  ASSERT_EQ(ovraSetWindowAttentionDescriptor(d, OVRA_DTYPE_HALF, OVRA_ACTIVATION_HIGH_PRECISION, 2.f, true),
            OVRA_STATUS_SUCCESS);
  for (int bad : {3, -1}) {
    EXPECT_EQ(ovraSetWindowAttentionDescriptor(d, static_cast<ovraDataType_t>(bad), OVRA_ACTIVATION_FAST, 9.f, false),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(d->compute_dtype, OVRA_DTYPE_HALF);
    EXPECT_EQ(d->act_pref, OVRA_ACTIVATION_HIGH_PRECISION);
    EXPECT_EQ(d->query_factor, 2.f);
    EXPECT_TRUE(d->is_mul_factor_after_qk);
  }
  const std::string dtype_line = ovra_test::errorLine(
      "ovraSetWindowAttentionDescriptor check failed: compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == "
      "OVRA_DTYPE_HALF || compute_dtype == OVRA_DTYPE_FLOAT. ");
  // Each refusal logs the same single check line, so two bad values give the line twice.
  EXPECT_EQ(logText(), dtype_line + dtype_line);
  EXPECT_EQ(ovraDestroyWindowAttentionDescriptor(d), OVRA_STATUS_SUCCESS);
}

TEST_F(WindowDescriptorTest, NullDescriptors) {
  // Each NULL call fails its own desc check and logs one line, and the lines appear in call order.
  EXPECT_EQ(ovraCreateWindowAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetWindowAttentionDescriptor(nullptr, OVRA_DTYPE_HALF, OVRA_ACTIVATION_FAST, 1.f, false),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyWindowAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraCreateWindowAttentionQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyWindowAttentionQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(logText(), ovra_test::errorLine("ovraCreateWindowAttentionDescriptor check failed: desc != NULL. ") +
                           ovra_test::errorLine("ovraSetWindowAttentionDescriptor check failed: desc != NULL. ") +
                           ovra_test::errorLine("ovraDestroyWindowAttentionDescriptor check failed: desc != NULL. ") +
                           ovra_test::errorLine("ovraCreateWindowAttentionQuantizeDescriptor check failed: desc != NULL. ") +
                           ovra_test::errorLine("ovraDestroyWindowAttentionQuantizeDescriptor check failed: desc != NULL. "));
}

// Calls the deprecated setter with scales 1 and the given positions and flags.
ovraStatus_t setQuantize(ovraWindowAttentionQuantizeDescriptor_t d, int q_pos, int k_pos, int qk_pos, bool use_qk,
                         bool use_qkv, ovraDataType_t sum_dtype) {
  // The unit scales and zero positions fill the value, softmax-output and output slots, so only
  // the q, k and qk-after-gemm terms differ between calls.
  return ovraSetWindowAttentionQuantizeDescriptor(d, q_pos, 1.f, k_pos, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, use_qk, qk_pos,
                                                  1.f, use_qkv, 0, 1.f, sum_dtype);
}

TEST_F(WindowDescriptorTest, QuantizeDescriptor) {
  ovraWindowAttentionQuantizeDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateWindowAttentionQuantizeDescriptor(&d), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->q_pos + d->k_pos + d->v_pos + d->softmax_out_pos + d->qkv_out_pos, 0);
  EXPECT_EQ(d->qk_aftergemm_pos + d->qkv_aftergemm_pos, 0);
  for (float s : {d->q_scale, d->k_scale, d->v_scale, d->softmax_out_scale, d->qkv_out_scale, d->qk_requant_scale,
                  d->qk_aftergemm_scale, d->qkv_requant_scale, d->qkv_aftergemm_scale})
    EXPECT_EQ(s, 1.0f);
  EXPECT_FALSE(d->use_qk_aftergemm);
  EXPECT_FALSE(d->use_qkv_aftergemm);
  EXPECT_EQ(d->quantize_matmul_sum_dtype, OVRA_DTYPE_INT32);
  EXPECT_EQ(d->round_mode, -1);

  // 2^(3 + 2 - 1) with unit scales; the other factor 2^0.
  ASSERT_EQ(setQuantize(d, 3, 2, 1, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->q_pos, 3);
  EXPECT_EQ(d->k_pos, 2);
  EXPECT_EQ(d->qk_aftergemm_pos, 1);
  // The qk scale is qk_aftergemm_scale / q_scale / k_scale * 2^(q_pos + k_pos - qk_aftergemm_pos),
  // and here every scale is 1.
  EXPECT_EQ(d->qk_requant_scale, 16.0f);
  EXPECT_EQ(d->qkv_requant_scale, 1.0f);
  EXPECT_EQ(d->round_mode, -1);
  // Scales divide in order, in single precision: ((6 / 2) / 4) * 2^(0 + 1 - 3).
  ASSERT_EQ(ovraSetWindowAttentionQuantizeDescriptor(d, 0, 2.f, 1, 4.f, 2, 5.f, 1, 0.5f, 0, 1.f, false, 3, 6.f, false, 1,
                                                     10.f, OVRA_DTYPE_INT32),
            OVRA_STATUS_SUCCESS);
  // Traced with q_scale 2, k_scale 4 and qk_aftergemm_scale 6: (6 / 2) / 4 = 0.75, the exponent is
  // 0 + 1 - 3 = -2, and 0.75 * 0.25 gives 0.1875.
  EXPECT_EQ(d->qk_requant_scale, 0.1875f);
  EXPECT_EQ(d->qkv_requant_scale, 16.0f);  // ((10 / 0.5) / 5) * 2^(2 + 1 - 1)
  // A zero scale follows IEEE rules; exponents far out of range give infinity or 0, never a wrapped power.
  ASSERT_EQ(ovraSetWindowAttentionQuantizeDescriptor(d, 0, 0.f, 0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, false, 0, 1.f, false,
                                                     std::numeric_limits<int>::min(), 1.f, OVRA_DTYPE_INT32),
            OVRA_STATUS_SUCCESS);
  // q_scale 0 makes 1 / 0 infinite, and the factor 2^0 keeps it so.
  EXPECT_TRUE(std::isinf(d->qk_requant_scale));
  // The exponent here is 0 + 0 - INT_MIN = 2^31, which int arithmetic could not hold, and its
  // power overflows float to infinity.
  EXPECT_TRUE(std::isinf(d->qkv_requant_scale));
  ASSERT_EQ(setQuantize(d, std::numeric_limits<int>::min(), std::numeric_limits<int>::min(), 0, false, false,
                        OVRA_DTYPE_INT32),
            OVRA_STATUS_SUCCESS);
  // INT_MIN + INT_MIN is -2^32, whose power underflows to 0.
  EXPECT_EQ(d->qk_requant_scale, 0.0f);

  // Refusals in order; nothing is stored.
  ASSERT_EQ(setQuantize(d, 0, 0, 0, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_SUCCESS);
  // The capture covers only the refused calls, and the checks run in a fixed order: desc, then
  // use_qk_aftergemm, then use_qkv_aftergemm, then the sum type.
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(setQuantize(nullptr, 5, 0, 0, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_BAD_PARAM);
  // Both flags are set, yet only the first failing check (use_qk_aftergemm) is logged.
  EXPECT_EQ(setQuantize(d, 5, 0, 0, true, true, OVRA_DTYPE_INT32), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(setQuantize(d, 5, 0, 0, false, true, OVRA_DTYPE_INT32), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(setQuantize(d, 5, 0, 0, false, false, OVRA_DTYPE_FLOAT), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(d->q_pos, 0);
  EXPECT_FALSE(d->use_qk_aftergemm);
  EXPECT_FALSE(d->use_qkv_aftergemm);
  const std::string op = "ovraSetWindowAttentionQuantizeDescriptor check failed: ";
  EXPECT_EQ(log.text(), ovra_test::errorLine(op + "desc != NULL. ") +
                            ovra_test::errorLine(op + "use_qk_aftergemm == false. ") +
                            ovra_test::errorLine(op + "use_qkv_aftergemm == false. ") +
                            ovra_test::errorLine(op + "quantize_matmul_sum_dtype == OVRA_DTYPE_INT32. "));
  EXPECT_EQ(ovraDestroyWindowAttentionQuantizeDescriptor(d), OVRA_STATUS_SUCCESS);
}

// The deprecation warning: the process's first call only, even when it fails.
CHILD_TEST(WindowDescriptorChild, DeprecationWarning) {
  ovraWindowAttentionQuantizeDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateWindowAttentionQuantizeDescriptor(&d), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(setQuantize(nullptr, 0, 0, 0, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(setQuantize(d, 0, 0, 0, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(setQuantize(d, 0, 0, 0, false, false, OVRA_DTYPE_INT32), OVRA_STATUS_SUCCESS);
  ovraDestroyWindowAttentionQuantizeDescriptor(d);
}

TEST(WindowDescriptor, DeprecationWarningOnce) {
  const ovra_test::ChildResult r = ovra_test::runInChild("WindowDescriptorChild.DeprecationWarning");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the warning and the NULL call's error are expected; the two successful calls add no
  // lines.
  EXPECT_EQ(ovra_test::logBodies(r.out),
            (std::vector<std::string>{
                "[Warning]: [ovraSetWindowAttentionQuantizeDescriptor] is deprecated and will be removed in the "
                "future release.",
                "[Error]: ovraSetWindowAttentionQuantizeDescriptor check failed: desc != NULL. "}));
}

TEST_F(WindowDescriptorTest, WorkspaceQuery) {
  ovraWindowAttentionDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateWindowAttentionDescriptor(&d), OVRA_STATUS_SUCCESS);
  attn_test::DescPool pool;
  ovraTensorDescriptor_t t = pool.make(OVRA_DTYPE_HALF, {2, 3, 4, 5});
  size_t size = 99;
  // No quantize descriptor needed: the answer is 0.
  EXPECT_EQ(ovraGetWindowAttentionWorkspaceSize(d, nullptr, t, t, t, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(logText(), "");
  const std::string op = "ovraGetWindowAttentionWorkspaceSize check failed: ";
  struct Row {
    ovraWindowAttentionDescriptor_t desc;
    ovraTensorDescriptor_t q, k, v;
    size_t* size;
    const char* message;
  };
  // Each row makes one argument NULL, except the first, which has two; checks stop at the first
  // failure, so that row logs only one line.
  const Row rows[] = {
      {nullptr, nullptr, t, t, &size, "desc != NULL. "},  // both NULL: only the first line
      {d, nullptr, t, t, &size, "query_desc != NULL. "},
      {d, t, nullptr, t, &size, "key_desc != NULL. "},
      {d, t, t, nullptr, &size, "value_desc != NULL. "},
      {d, t, t, t, nullptr, "size != NULL. "},
  };
  for (const Row& row : rows) {
    quill_extra::ScopedLogCapture log;
    // The size is reset before each call, so a refused call that wrote to it would show.
    size = 99;
    EXPECT_EQ(ovraGetWindowAttentionWorkspaceSize(row.desc, nullptr, row.q, row.k, row.v, row.size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(log.text(), ovra_test::errorLine(op + row.message));
    // A refused query leaves the caller's size as it was.
    EXPECT_EQ(size, 99u);
  }
  ovraDestroyWindowAttentionDescriptor(d);
}

}  // namespace
