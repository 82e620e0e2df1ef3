// ovraPackPaddedSequence: descriptor functions and workspace query, every
// check of both modes in order with its exact line and status, the arch gates
// and the cluster-limit policy.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/pad2pack/pack_test_util.h"

namespace {

using pack_test::Pad2PackCall;
using pack_test::PackShape;

using Pad2PackChecksTest = pack_test::PackChecksTest;

// enforce_sorted needs lengths that do not increase, so it gets {3, 2, 0}; the other mode gets the
// unsorted {2, 0, 3}. Both sum to 5.
PackShape sortedShape(bool enforce) {
  PackShape s;
  s.sorted = true;
  s.enforce_sorted = enforce;
  s.lengths = enforce ? std::vector<int>{3, 2, 0} : std::vector<int>{2, 0, 3};
  return s;
}

TEST_F(Pad2PackChecksTest, DescriptorFunctions) {
  // Destroying a NULL descriptor must log exactly this error line.
  expectDescriptorFunctions<ovraPackPaddedSequenceDescriptor_t>(
      "PackPaddedSequence", ovraCreatePackPaddedSequenceDescriptor, ovraSetSortedPackPaddedSequenceDescriptor,
      ovraDestroyPackPaddedSequenceDescriptor, ovraGetPackPaddedSequenceWorkspaceSize,
      ovra_test::errorLine(
          "[ovraDestroyPackPaddedSequenceDescriptor]: destroy descriptor failed. Passing NULL ptr to this API."));
}

using Row = pack_test::CheckRow<Pad2PackCall>;

TEST_F(Pad2PackChecksTest, ChecksInOrder) {
  const PackShape plain;
  const PackShape sorted = sortedShape(false), enforced = sortedShape(true);
  // Used by rows whose shape alone breaks a check, so the call itself needs no change.
  const auto none = [](Pad2PackCall&) {};
  // 2^31 is one more than INT32_MAX, the smallest size that fails the fits-in-int checks.
  constexpr int64_t beyond_int = int64_t{1} << 31;
  // The opening rows run first, as in the packed-to-padded test.
  std::vector<Row> rows = pack_test::openingRows<Pad2PackCall>();
  const std::vector<Row> more = {

      {"padded rank", plain, [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4}, OVRA_LAYOUT_NTC); },
       "input_dim == 3"},
      {"padded dimension beyond int", plain,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, beyond_int, 5}, OVRA_LAYOUT_NTC); },
       "input_dims_fit_int"},
      {"packed rank", plain, [](Pad2PackCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 5}, OVRA_LAYOUT_NTC); },
       "output_dim == 3"},
      {"packed dimension beyond int", plain,
       [](Pad2PackCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, beyond_int, 5}, OVRA_LAYOUT_NTC); },
       "output_dims_fit_int"},
      {"time-first padding removal", plain,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {4, 3, 5}, OVRA_LAYOUT_TNC); },
       "input_layout == OVRA_LAYOUT_NTC"},
      // Only the first failing check is reported.
      {"batch sizes and indices in padding removal", plain,
       [](Pad2PackCall& c) {
         c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {4});
         // A sorted-indices descriptor would fail its own check later on. This row pins that the
         // batch_sizes check comes first.
         c.sorted_desc = c.make(OVRA_DTYPE_INT32, {3});
       },
       "batch_sizes_desc == NULL"},
      {"sorted indices in padding removal", plain,
       [](Pad2PackCall& c) { c.sorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "sorted_indices_desc == NULL"},
      {"sorted data in padding removal", plain, [](Pad2PackCall& c) { c.sorted_ptr = c.packed_ptr; },
       "sorted_indices == NULL"},
      {"time-first packed in padding removal", plain,
       [](Pad2PackCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, 5, 5}, OVRA_LAYOUT_TNC); },
       "output_layout == OVRA_LAYOUT_NTC"},
      {"sorted mode, other layout", sorted,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 5}, OVRA_LAYOUT_ARRAY); },
       "input_layout == OVRA_LAYOUT_NTC || input_layout == OVRA_LAYOUT_TNC"},
      {"batch beyond the limit", sorted,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {12289, 4, 5}, OVRA_LAYOUT_NTC); },
       "batch_size <= BATCH_SIZE_LIMIT"},
      {"steps beyond the limit", sorted,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {24577, 3, 5}, OVRA_LAYOUT_TNC); },
       "max_seq_len <= SEQ_LENGTH_LIMIT"},
      {"channels beyond the limit", sorted,
       [](Pad2PackCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 24577}, OVRA_LAYOUT_NTC); },
       "ci <= HIDDEN_SIZE_LIMIT"},
      {"batch sizes one short", sorted, [](Pad2PackCall& c) { c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {3}); },
       "batch_sizes_dims[0] == max_seq_len"},
      {"null sorted indices descriptor", sorted, [](Pad2PackCall& c) { c.sorted_desc = nullptr; },
       "sorted_indices_desc != NULL"},
      {"null sorted indices data", sorted, [](Pad2PackCall& c) { c.sorted_ptr = nullptr; }, "sorted_indices != NULL"},
      {"sorted indices rank", sorted, [](Pad2PackCall& c) { c.sorted_desc = c.make(OVRA_DTYPE_INT32, {3, 1}); },
       "sorted_indices_dim == 1"},
      {"sorted indices length", sorted, [](Pad2PackCall& c) { c.sorted_desc = c.make(OVRA_DTYPE_INT32, {2}); },
       "sorted_indices_dims[0] == batch_size"},
      {"sorted indices type", sorted, [](Pad2PackCall& c) { c.sorted_desc = c.make(OVRA_DTYPE_FLOAT, {3}); },
       "sorted_indices_dtype == OVRA_DTYPE_INT32"},
      {"sorted indices under enforce_sorted", enforced,
       [](Pad2PackCall& c) { c.sorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "sorted_indices_desc == NULL"},
      {"sorted data under enforce_sorted", enforced, [](Pad2PackCall& c) { c.sorted_ptr = c.packed_ptr; },
       "sorted_indices == NULL"},
      {"packed type", plain, [](Pad2PackCall& c) { c.packed_desc = c.make(OVRA_DTYPE_HALF, {1, 5, 5}, OVRA_LAYOUT_NTC); },
       "output_dtype == input_dtype"},
      {"packed channels", plain,
       [](Pad2PackCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, 5, 6}, OVRA_LAYOUT_NTC); },
       "output_dims[2] == ci"},
      // The inverse permutation takes 4 bytes per sequence of scratch from the packed tensor.
      {"packed tensor too small for the sort", pack_test::shapeWith([](PackShape& s) {
         s.dtype = OVRA_DTYPE_INT8;
         s.ci = 1;
         // With INT8 data and one channel, each packed row is one byte. The two valid steps hold
         // far less than the 3 * 4 = 12 bytes that the sort's scratch needs.
         s.lengths = {1, 0, 1};
       }, sorted),
       none, "packed_tensor_bytes >= sort_scratch_bytes"},
  };
  // This API's rows follow the opening rows.
  rows.insert(rows.end(), more.begin(), more.end());
  // The shared rows run last.
  const std::vector<Row> shared = pack_test::sharedRows<Pad2PackCall>();
  rows.insert(rows.end(), shared.begin(), shared.end());
  // Each row must fail with exactly its condition and no other.
  expectCheckRows<Pad2PackCall>("ovraPackPaddedSequence", rows);
}

// The largest accepted sizes pass (descriptors only; nothing runs in dry mode).
TEST_F(Pad2PackChecksTest, LimitsThatPass) {
  // A padding-removal shape with 1024 channels must still pass.
  Pad2PackCall wide{[] {
    PackShape s;
    s.ci = 1024;
    return s;
  }()};
  EXPECT_EQ(wide.run(handle), OVRA_STATUS_SUCCESS);
  Pad2PackCall call(sortedShape(true));
  // Batch-first padded data at every limit: a batch of 12288, 24576 steps and 24576 channels.
  call.padded_desc = call.make(OVRA_DTYPE_FLOAT, {12288, 24576, 24576}, OVRA_LAYOUT_NTC);
  call.lengths_desc = call.make(OVRA_DTYPE_INT32, {12288});
  // No layout is given for the packed tensor; the sorted mode does not check it.
  call.packed_desc = call.make(OVRA_DTYPE_FLOAT, {12288, 1, 24576});
  // Here batch_sizes must have exactly as many entries as there are steps, 24576. The
  // packed-to-padded API accepts any length.
  call.batch_sizes_desc = call.make(OVRA_DTYPE_INT32, {24576});
  EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  // Any packed layout in the sorted mode; a NULL workspace of size 0.
  Pad2PackCall any_layout(sortedShape(false));
  // An NCHW packed tensor passes in the sorted mode.
  any_layout.packed_desc = any_layout.make(OVRA_DTYPE_FLOAT, {5, 1, 5}, OVRA_LAYOUT_NCHW);
  EXPECT_EQ(any_layout.run(handle), OVRA_STATUS_SUCCESS);
  // 2^62 FLOAT values of packed tensor, 2^64 bytes, hold the sort's scratch
  // (their byte count wrapped to 0, which held none).
  Pad2PackCall huge(sortedShape(false));
  huge.padded_desc = huge.make(OVRA_DTYPE_FLOAT, {3, 4, 4}, OVRA_LAYOUT_NTC);
  // The packed channels, 4, match the padded tensor's last dimension, so only the byte count of
  // 2^30 * 2^30 * 4 values * 4 bytes is tested.
  huge.packed_desc = huge.make(OVRA_DTYPE_FLOAT, {int64_t{1} << 30, int64_t{1} << 30, 4});
  EXPECT_EQ(huge.run(handle), OVRA_STATUS_SUCCESS);
  // None of these passing calls may log anything.
  EXPECT_EQ(takeLog(), "");
}

// The arch gates are shared with the other pack API and checked by the common helper.
TEST_F(Pad2PackChecksTest, ArchGates) { expectArchGates<Pad2PackCall>("ovraPackPaddedSequence"); }

// The cluster-limit policy is checked by the common helper under this API's name.
TEST_F(Pad2PackChecksTest, ClusterLimitPolicy) { expectClusterLimitPolicy<Pad2PackCall>("ovraPackPaddedSequence"); }

}  // namespace
