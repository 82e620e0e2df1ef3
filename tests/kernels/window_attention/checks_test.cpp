// ovraWindowAttention's checks in their order, each with its exact line and
// status; the launch policy's refusals; and the edges the checks accept.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/window_attention/window_test_util.h"

namespace {

using window_test::WindowCall;

// Shorthand for the two floating types the tables use most; other types such as INT8, BFLOAT16 and
// BOOL are spelled out where a row needs them.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

// Adds to ChecksTest's dry mode, fixed clock, expectFailure and descriptor pool a working call
// that each table row then spoils in one place.
class WindowChecksTest : public attn_test::ChecksTest {
 protected:
  // A working call (FLOAT, 4 windows, 2 heads, 8 x 12, head size 16) with
  // a mask of 2 patterns when masked.
  void makeCall(WindowCall& c, bool masked) {
    // With 4 windows, 2 patterns keep batch % pats == 0, so a masked call passes the pattern
    // checks until a row changes the mask descriptor.
    if (masked) c.pats = 2;
    // The call is built on the fixture's handle; rows replace single arguments afterwards, so
    // every argument they leave alone is valid.
    c.make(handle);
  }
  // Pool descriptors live until the test ends, so a row can point the call at one after make()
  // without owning or freeing it.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims) {
    return descs.make(dtype, std::move(dims));
  }
};

// One failing check: the argument change that should trip it and whether the working call needs a
// mask for that check to be reached.
struct CheckRow {
  const char* message;  // after "ovraWindowAttention check failed: "
  bool masked;
  std::function<void(WindowCall&)> mutate;
};

TEST_F(WindowChecksTest, EveryCheckInOrder) {
  // A non-null quantise descriptor is needed only for the row whose check requires qat_desc to be
  // null; the rows capture it by reference, so it is destroyed after the loop.
  ovraWindowAttentionQuantizeDescriptor_t qat = nullptr;
  ASSERT_EQ(ovraCreateWindowAttentionQuantizeDescriptor(&qat), OVRA_STATUS_SUCCESS);
  // Windows of 129 x 128 heads x 1024 x 128 hold 2^31 + 2^24 elements: too many for the kernels' ints.
  const std::vector<int64_t> huge = {129, 128, 1024, 128}, half_huge = {129, 128, 512, 128};
  // Rows follow the order of the checks. Each change must pass every earlier check, so only its
  // own line is logged, e.g. a rank-3 query reads head size 0 and fails the size check before the
  // shape check.
  const std::vector<CheckRow> rows = {
      {"handle != nullptr. ", false, [](WindowCall& c) { c.handle = nullptr; }},
      {"desc != nullptr. ", false, [](WindowCall& c) { c.desc_arg = nullptr; }},
      {"qat_desc == nullptr. ", false, [&](WindowCall& c) { c.qat_desc = qat; }},
      {"query_desc != NULL. ", false, [](WindowCall& c) { c.query_desc = nullptr; }},
      {"key_desc != NULL. ", false, [](WindowCall& c) { c.key_desc = nullptr; }},
      {"value_desc != NULL. ", false, [](WindowCall& c) { c.value_desc = nullptr; }},
      {"pos_desc != NULL. ", false, [](WindowCall& c) { c.pos_desc = nullptr; }},
      {"output_desc != NULL. ", false, [](WindowCall& c) { c.output_desc = nullptr; }},
      {"batch > 0. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {0, 2, 8, 16}); }},
      {"seq_kv > 0. ", false, [&](WindowCall& c) { c.key_desc = desc(F, {4, 2, 0, 16}); }},
      {"seq_kv <= 1024. ", false, [&](WindowCall& c) { c.key_desc = desc(F, {4, 2, 1025, 16}); }},
      {"seq_q > 0. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 0, 16}); }},
      {"seq_q <= 1024. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 1025, 16}); }},
      {"head_num >= 1. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 0, 8, 16}); }},
      {"head_num <= 128. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 129, 8, 16}); }},
      {"head_size >= 16. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 8, 15}); }},
      {"head_size <= 128. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 8, 129}); }},
      // A query of rank 3 reads head size 0: the size check fails before the shape check.
      {"head_size >= 16. ", false, [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 8}); }},
      {"pats > 0. ", true, [&](WindowCall& c) { c.mask_desc = desc(F, {1, 0, 1, 8, 12}); }},
      {"pats <= 256. ", true, [&](WindowCall& c) { c.mask_desc = desc(F, {1, 257, 1, 8, 12}); }},
      {"batch % pats == 0. ", true, [&](WindowCall& c) { c.mask_desc = desc(F, {1, 3, 1, 8, 12}); }},
      {"CHECK_SHAPE(query_desc, {batch, head_num, seq_q, head_size}). ", false,
       [&](WindowCall& c) { c.query_desc = desc(F, {4, 2, 8, 16, 1}); }},
      {"CHECK_SHAPE(key_desc, {batch, head_num, seq_kv, head_size}). ", false,
       [&](WindowCall& c) { c.key_desc = desc(F, {4, 2, 12, 32}); }},
      {"CHECK_SHAPE(value_desc, {batch, head_num, seq_kv, head_size}). ", false,
       [&](WindowCall& c) { c.value_desc = desc(F, {4, 2, 8, 16}); }},
      {"CHECK_SHAPE(pos_desc, {1, head_num, seq_q, seq_kv}). ", false,
       [&](WindowCall& c) { c.pos_desc = desc(F, {1, 2, 12, 8}); }},
      {"CHECK_SHAPE(output_desc, {batch, seq_q, head_num, head_size}). ", false,
       [&](WindowCall& c) { c.output_desc = desc(F, {4, 2, 8, 16}); }},
      {"ovraGetTensorElementNum(query_desc) <= INT32_MAX. ", false,
       [&](WindowCall& c) {
         // 129 x 128 x 1024 x 128 = 129 x 2^24 elements, above INT32_MAX = 2^31 - 1. The other
         // tensors are resized to match so the shape checks pass, and pos, at 2^27 elements, stays
         // within the limit.
         c.query_desc = desc(F, huge);
         c.key_desc = c.value_desc = desc(F, huge);
         c.pos_desc = desc(F, {1, 128, 1024, 1024});
         c.output_desc = desc(F, {129, 1024, 128, 128});
       }},
      {"ovraGetTensorElementNum(key_desc) <= INT32_MAX. ", false,
       [&](WindowCall& c) {
         // The query of 129 x 2^23 = 2^30 + 2^23 elements passes its count check, so the key's
         // 2^31 + 2^24 elements fail next.
         c.query_desc = desc(F, half_huge);
         c.key_desc = c.value_desc = desc(F, huge);
         c.pos_desc = desc(F, {1, 128, 512, 1024});
         c.output_desc = desc(F, {129, 512, 128, 128});
       }},
      {"CHECK_SHAPE(mask_desc, {1, pats, 1, seq_q, seq_kv}). ", true,
       [&](WindowCall& c) { c.mask_desc = desc(F, {1, 2, 2, 8, 12}); }},
      {"query_desc_dtype == OVRA_DTYPE_FLOAT || query_desc_dtype == OVRA_DTYPE_HALF. ", false,
       [&](WindowCall& c) { c.query_desc = desc(OVRA_DTYPE_INT8, {4, 2, 8, 16}); }},
      {"query_desc_dtype == key_desc_dtype. ", false, [&](WindowCall& c) { c.key_desc = desc(H, {4, 2, 12, 16}); }},
      {"query_desc_dtype == value_desc_dtype. ", false,
       [&](WindowCall& c) { c.value_desc = desc(H, {4, 2, 12, 16}); }},
      {"query_desc_dtype == pos_desc_dtype. ", false, [&](WindowCall& c) { c.pos_desc = desc(H, {1, 2, 8, 12}); }},
      {"query_desc_dtype == output_desc_dtype. ", false,
       [&](WindowCall& c) { c.output_desc = desc(H, {4, 8, 2, 16}); }},
      {"query_desc_dtype == mask_desc_dtype. ", true,
       [&](WindowCall& c) { c.mask_desc = desc(OVRA_DTYPE_BOOL, {1, 2, 1, 8, 12}); }},
      {"compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_FLOAT. ", false,
       [](WindowCall& c) { c.desc->compute_dtype = OVRA_DTYPE_HALF; }},
      {"compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_FLOAT. ", false,
       [](WindowCall& c) { c.desc->compute_dtype = OVRA_DTYPE_BFLOAT16; }},
      {"compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_HALF || compute_dtype == OVRA_DTYPE_FLOAT. ",
       false,
       [&](WindowCall& c) {
         // Every tensor is switched to HALF so the dtype-equality checks pass; with a HALF query,
         // BFLOAT16 fails the rule that also allows HALF, whereas the FLOAT rows above get the
         // narrower message.
         c.query_desc = desc(H, {4, 2, 8, 16});
         c.key_desc = c.value_desc = desc(H, {4, 2, 12, 16});
         c.pos_desc = desc(H, {1, 2, 8, 12});
         c.output_desc = desc(H, {4, 8, 2, 16});
         c.desc->compute_dtype = OVRA_DTYPE_BFLOAT16;
       }},
      {"output_qk_desc != nullptr. ", false, [](WindowCall& c) { c.desc->output_qk = true; }},
      {"output_qk != nullptr. ", false,
       [&](WindowCall& c) {
         // The flag is on and the descriptor is given, but the pointer is left null, so the
         // pointer check is the first to fail.
         c.desc->output_qk = true;
         c.output_qk_desc = desc(F, {4, 2, 8, 12});
       }},
      {"query_desc_dtype == output_qk_desc_dtype. ", false,
       [&](WindowCall& c) {
         c.desc->output_qk = true;
         c.output_qk_desc = desc(H, {4, 2, 8, 12});
         // The output's address stands in as a non-null score pointer, so the dtype check is
         // reached.
         c.output_qk = c.out->ptr;
       }},
      {"CHECK_SHAPE(output_qk_desc, {batch, head_num, seq_q, seq_kv}). ", false,
       [&](WindowCall& c) {
         c.desc->output_qk = true;
         c.output_qk_desc = desc(F, {4, 2, 12, 8});
         c.output_qk = c.out->ptr;
       }},
      {"(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr). ", false,
       [](WindowCall& c) { c.workspace = c.out->ptr; }},
      {"(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr). ", false,
       [](WindowCall& c) { c.workspace_size = 16; }},
      {"query != nullptr. ", false, [](WindowCall& c) { c.query = nullptr; }},
      {"key != nullptr. ", false, [](WindowCall& c) { c.key = nullptr; }},
      {"value != nullptr. ", false, [](WindowCall& c) { c.value = nullptr; }},
      {"pos != nullptr. ", false, [](WindowCall& c) { c.pos = nullptr; }},
      {"output != nullptr. ", false, [](WindowCall& c) { c.output = nullptr; }},
      {"query != output. ", false, [](WindowCall& c) { c.output = const_cast<void*>(c.query); }},
      {"key != output. ", false, [](WindowCall& c) { c.output = const_cast<void*>(c.key); }},
      {"value != output. ", false, [](WindowCall& c) { c.output = const_cast<void*>(c.value); }},
      {"query != output_qk. ", false, [](WindowCall& c) { c.output_qk = const_cast<void*>(c.query); }},
      {"key != output_qk. ", false, [](WindowCall& c) { c.output_qk = const_cast<void*>(c.key); }},
      {"value != output_qk. ", false, [](WindowCall& c) { c.output_qk = const_cast<void*>(c.value); }},
      // The last check: every other passed.
      {"mask != nullptr. ", true, [](WindowCall& c) { c.mask = nullptr; }},
  };
  // A fresh call per row, so no change carries into the next row.
  for (const CheckRow& row : rows) {
    SCOPED_TRACE(row.message);
    WindowCall c;
    makeCall(c, row.masked);
    row.mutate(c);
    // Saved so the test can show that a failed check leaves the descriptor's kernel mask
    // untouched.
    const int mask_before = c.desc->usable_kernel_mask;
    // expectFailure also requires that nothing was launched and that no recording level was left
    // open.
    expectFailure([&] { return c.run(); }, OVRA_STATUS_BAD_PARAM,
                  ovra_test::errorLine(std::string("ovraWindowAttention check failed: ") + row.message));
    // A failed check writes nothing into the descriptor.
    EXPECT_EQ(c.desc->usable_kernel_mask, mask_before);
    // No kernel was chosen, so the name stays unset.
    EXPECT_EQ(c.desc->kernel_name, nullptr);
  }
  // Destroyed only after the loop, because the rows hold it by reference.
  ovraDestroyWindowAttentionQuantizeDescriptor(qat);
}

// Accepted edges: the limits themselves, a NULL mask pointer without a mask,
// pos at the output's address, a workspace with its size, an output_qk left
// unchecked while the flag is off.
TEST_F(WindowChecksTest, AcceptedEdges) {
  struct Row {
    const char* what;
    std::function<void(WindowCall&)> mutate;
  };
  // Each row must succeed with an empty log and a chosen kernel.
  const std::vector<Row> rows = {
      {"seq 1024, heads 128, head size 16", [&](WindowCall& c) {
         // The upper limits of seq, heads and the lower head size together: pos holds 128 x 1024 x
         // 1024 = 2^27 elements, under INT32_MAX.
         c.query_desc = desc(F, {1, 128, 1024, 16});
         c.key_desc = c.value_desc = desc(F, {1, 128, 1024, 16});
         c.pos_desc = desc(F, {1, 128, 1024, 1024});
         c.output_desc = desc(F, {1, 1024, 128, 16});
       }},
      {"head size 128, 256 patterns", [&](WindowCall& c) {
         // 256 windows with 256 patterns is the largest pattern count with batch % pats == 0. Pos
         // keeps its working shape because heads and sequence lengths are unchanged, and the
         // output's address serves as the mask pointer since the unmasked call has none.
         c.query_desc = desc(F, {256, 2, 8, 128});
         c.key_desc = c.value_desc = desc(F, {256, 2, 12, 128});
         c.output_desc = desc(F, {256, 8, 2, 128});
         c.mask_desc = desc(F, {1, 256, 1, 8, 12});
         c.mask = c.out->ptr;
       }},
      {"8 windows of 4 patterns", [&](WindowCall& c) {
         // 8 windows over 4 patterns: 8 % 4 == 0, so each pattern covers two windows.
         c.query_desc = desc(F, {8, 2, 8, 16});
         c.key_desc = c.value_desc = desc(F, {8, 2, 12, 16});
         c.output_desc = desc(F, {8, 8, 2, 16});
         c.mask_desc = desc(F, {1, 4, 1, 8, 12});
         c.mask = c.out->ptr;
       }},
      {"mask pointer without a mask", [](WindowCall& c) { c.mask = nullptr; }},
      {"pos at the output", [](WindowCall& c) { c.pos = c.output; }},
      {"workspace with a size", [](WindowCall& c) {
         // A non-zero size together with a pointer satisfies the both-or-neither workspace rule.
         c.workspace = c.out->ptr;
         c.workspace_size = 64;
       }},
      {"score output unchecked without the flag", [&](WindowCall& c) { c.output_qk_desc = desc(H, {1}); }},
      {"HALF query with FLOAT compute", [&](WindowCall& c) {
         // Every tensor is made HALF so the dtype-equality checks hold, and a FLOAT compute type
         // is one of those accepted for HALF input.
         c.query_desc = desc(H, {4, 2, 8, 16});
         c.key_desc = c.value_desc = desc(H, {4, 2, 12, 16});
         c.pos_desc = desc(H, {1, 2, 8, 12});
         c.output_desc = desc(H, {4, 8, 2, 16});
         c.desc->compute_dtype = OVRA_DTYPE_FLOAT;
       }},
  };
  // Unlike the failure table, these rows start from an unmasked call unless the row adds a mask
  // itself.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WindowCall c;
    makeCall(c, false);
    row.mutate(c);
    // Captured so a successful call is shown to log nothing.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(log.text(), "");
    // A set kernel name shows the call got past the checks to a chosen kernel.
    EXPECT_NE(c.desc->kernel_name, nullptr);
  }
}

// The launch policy: QDX370 and the 500 series with 4 cores per cluster and
// at least 2 clusters; anything else is MISMATCH after every check passed.
TEST_F(WindowChecksTest, PolicyRefusals) {
  // One device that the launch policy refuses although every argument check passes.
  struct Row {
    const char* what;
    const char* model;
    const char* board;  // name the driver reports, or nullptr
    int cores;          // 0: the model's
    int clusters;       // 0: the model's
  };
  // Each row moves one property away from a device the policy accepts.
  const Row rows[] = {
      {"arch 520", "QDX590", "7R-BOARD", 0, 0},       {"arch 290", "QDX290", nullptr, 0, 0},
      {"arch 220", "QDX220", nullptr, 0, 0},       {"8 cores per cluster", "QDX590", nullptr, 8, 0},
      {"no cores", "QDX370", nullptr, -1, 0},      {"one cluster", "QDX590", nullptr, 0, 1},
      {"one cluster on QDX370", "QDX370", nullptr, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The model, name and overrides are set before the call is built and run.
    useModel(row.model);
    if (row.board != nullptr) {
      ASSERT_TRUE(emu::setDeviceName(0, row.board));
    }
    if (row.cores != 0) {
      // A negative row value writes 0 to attribute 518, because 0 in the row means keeping the
      // model's value.
      ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.cores < 0 ? 0 : row.cores));
    }
    if (row.clusters != 0) {
      // Limits device 0 to the row's cluster count.
      ASSERT_TRUE(emu::setClusterLimit(0, row.clusters));
    }
    WindowCall c;
    // A masked call passes every check including the last, so the MISMATCH comes only from the
    // policy.
    makeCall(c, true);
    expectFailure([&] { return c.run(); }, OVRA_STATUS_MISMATCH,
                  ovra_test::errorLine("[ovraWindowAttention]: failed to choose kernel to launch."));
    // The mask being 0 shows that no kernel was marked usable on this device.
    EXPECT_EQ(c.desc->usable_kernel_mask, 0);
  }
}

}  // namespace
