// How ovraRotaryEmbedding launches: the table slot per layout and element
// type, the Block grid, the size arguments taken from the descriptors,
// failures of the launch, and the six registrations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/rotary_embedding/rotary_test_util.h"

namespace {

using rotary_test::RotArgs;
using rotary_test::RotCall;

// Builds the symbol of the kernel for a layout and a slot, where slots 0, 1 and 2 are HALF, FLOAT
// and BFLOAT16 as in the test below. The third element type is a named type, so it takes its own
// substitution entry and shifts every later back-reference by one (S3_ instead of S2_). The
// trailing m's are the unsigned size parameters: 7 for sequence-first and 10 for batch-first, the
// latter followed by the bool conj.
std::string kernelName(bool seq_first, int slot) {
  const char* types[3] = {"Dh", "f", "15__kesh_bfloat16"};
  if (seq_first) {
    return std::string("_Z37QdxBlockKernelRotaryEmbeddingSeqFirstI") + types[slot] + "EvPvPKv" +
           (slot == 2 ? "S3_S3_" : "S2_S2_") + "mmmmmmm";
  }
  return std::string("_Z36QdxBlockKernelRotaryEmbeddingBsFirstI") + types[slot] + "EvPv" +
         (slot == 2 ? "S1_PKvS3_S3_S3_" : "S0_PKvS2_S2_S2_") + "mmmmmmmmmmb";
}

// The shared dry fixture supplies the handle, onlyLaunch, restartLog and logText used below.
class RotaryLaunch : public training_test::DryLaunchTest {};

TEST_F(RotaryLaunch, SlotPerLayoutAndType) {
  const ovraDataType_t types[3] = {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_BFLOAT16};
  for (bool seq_first : {false, true}) {
    for (int slot = 0; slot < 3; ++slot) {
      RotCall c;
      c.dtype = types[slot];
      c.seq_first = seq_first;
      // The sequence-first layout reads dims as [seq, batch, heads, head_size], so the batch-first
      // default shape is replaced.
      if (seq_first) c.dims = {3, 2, 2, 8};
      RotArgs a(c);
      // Cleared on each pass so that onlyLaunch sees only this call's launch.
      emu::clearLaunchLog();
      ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
      const emu::LaunchRecord r = onlyLaunch();
      EXPECT_EQ(r.kernel, kernelName(seq_first, slot));
      EXPECT_EQ(r.type, VUSK_FUNC_TYPE_BLOCK);
      // The grid is 4 x 8 x 1 for every layout and type.
      EXPECT_EQ(r.dim.x, 4u);
      EXPECT_EQ(r.dim.y, 8u);
      EXPECT_EQ(r.dim.z, 1u);
    }
  }
}

// Batch-first: x1's dims 0..2 and strides 0..3, the table's rows, width and
// row stride, conj; an interleaved x1/x2 keeps its element stride 2.
TEST_F(RotaryLaunch, BatchFirstArguments) {
  RotCall c;
  c.conj = true;
  c.dims = {2, 5, 3, 16};
  // Nested strides: 480 = 5 * 96, 96 = 3 * 32 and 32 = 16 * 2. Element stride 2 leaves a gap after
  // each element, as an interleaved buffer would.
  c.strides = {480, 96, 32, 2};
  c.width = 12;
  RotArgs a(c);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = onlyLaunch();
  ASSERT_EQ(r.args.size(), 17u);
  const void* ptrs[] = {a.out1_ptr, a.out2_ptr, a.x1_ptr, a.x2_ptr, a.cos_ptr, a.sin_ptr};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
  // Traced: dims 2, 5, 3; strides 480, 96, 32, 2; table rows 5 (the seq); width 12; row stride 12,
  // because the dense [5, 1, 12] table has row stride 12.
  const uint64_t sizes[] = {2, 5, 3, 480, 96, 32, 2, 5, 12, 12};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.args[6 + i].u, sizes[i]) << i;
  // conj is passed as a bool, so true arrives as 1.
  EXPECT_EQ(r.args[16].i, 1);
}

// Sequence-first: seq, batch and heads of x1, its seq and head strides, the
// table's width and row stride.
TEST_F(RotaryLaunch, SequenceFirstArguments) {
  RotCall c;
  c.seq_first = true;
  c.dims = {6, 2, 3, 16};
  c.width = 10;
  RotArgs a(c);
  a.x2_desc = a.out2_desc = nullptr;
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = onlyLaunch();
  ASSERT_EQ(r.args.size(), 11u);
  const void* ptrs[] = {a.out1_ptr, a.x1_ptr, a.cos_ptr, a.sin_ptr};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
  // Traced: seq 6, batch 2, heads 3; seq stride 96 = 2 * 3 * 16; head stride 16; width 10 and row
  // stride 10 of the dense [6, 10] FLOAT table.
  const uint64_t sizes[] = {6, 2, 3, 96, 16, 10, 10};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(r.args[4 + i].u, sizes[i]) << i;
}

TEST_F(RotaryLaunch, FailedLaunch) {
  // The expected prefix embeds the error string of the same code that is injected below.
  const std::string found = std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown);
  const std::string bs =
      " after invoke kernel (RotaryEmbeddingKernelsBsFirst[kernel_index]<<<k_dim, k_type, queue>>>( out1, out2, x1, "
      "x2, cos, sin, x1_bs_d, x1_seq_d, x1_headnum_d, x1_bs_s, x1_seq_s, x1_headnum_s, x1_headsize_s, cos_seq_d, "
      "cos_headsize_d, cos_seq_s, conj))";
  const std::string seq =
      " after invoke kernel (RotaryEmbeddingKernelsSeqFirst[kernel_index]<<<k_dim, k_type, queue>>>( out1, x1, cos, "
      "sin, x1_seq_d, x1_bs_d, x1_headnum_d, x1_seq_s, x1_headnum_s, cos_headsize_d, cos_seq_s))";
  for (bool seq_first : {false, true}) {
    RotCall c;
    c.seq_first = seq_first;
    if (seq_first) c.dims = {3, 2, 2, 8};
    RotArgs a(c);
    // A launch fault gives EXECUTION_FAILED and one error line that quotes that layout's launch
    // expression with its argument names.
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
    restartLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::errorLine(found + (seq_first ? seq : bs)));
    // A fault while pushing the configuration fails the call before any launch is logged, so the
    // launch count stays 0.
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(RotaryLaunch, SixKernelsRegistered) {
  for (bool seq_first : {false, true})
    for (int slot = 0; slot < 3; ++slot)
      training_test::expectRegistered(kernelName(seq_first, slot), seq_first ? 11 : 17);
  training_test::expectNoRegistrationProblem("RotaryEmbedding");
}

}  // namespace
