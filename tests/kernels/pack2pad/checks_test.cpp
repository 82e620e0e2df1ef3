// ovraPadPackedSequence: descriptor functions and workspace query, every
// check of both modes in order with its exact line and status, the arch gates
// and the cluster-limit policy.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/pad2pack/pack_test_util.h"

namespace {

using pack_test::Pack2PadCall;
using pack_test::PackShape;

using Pack2PadChecksTest = pack_test::PackChecksTest;

// Starts from the default shape and switches it to the sorted mode. With enforce false the rows
// below keep the unsorted indices in play; with enforce true those indices drop out.
PackShape sortedShape(bool enforce) {
  PackShape s;
  s.sorted = true;
  s.enforce_sorted = enforce;
  return s;
}

// Destroying NULL is refused without a line.
TEST_F(Pack2PadChecksTest, DescriptorFunctions) {
  // The helper gets the API's name, its create, set-sorted, destroy and workspace-size entry
  // points, and the log it expects from destroying NULL. The padded-to-packed test passes an error
  // line in this last place; this one passes nothing.
  expectDescriptorFunctions<ovraPadPackedSequenceDescriptor_t>(
      "PadPackedSequence", ovraCreatePadPackedSequenceDescriptor, ovraSetSortedPadPackedSequenceDescriptor,
      ovraDestroyPadPackedSequenceDescriptor, ovraGetPadPackedSequenceWorkspaceSize, "");
}

using Row = pack_test::CheckRow<Pack2PadCall>;

TEST_F(Pack2PadChecksTest, ChecksInOrder) {
  const PackShape plain;
  // Rows that must get past the padding-removal checks start from one of these two shapes, so they
  // reach the sorted-mode checks.
  const PackShape sorted = sortedShape(false), enforced = sortedShape(true);
  // 2^31 is one more than INT32_MAX, so it is the smallest size that fails the fits-in-int checks.
  constexpr int64_t beyond_int = int64_t{1} << 31;
  // The order of rows is the order in which the checks are expected to fire: first the opening
  // rows, then this API's own rows, then the shared rows.
  std::vector<Row> rows = pack_test::openingRows<Pack2PadCall>();
  const std::vector<Row> more = {
      {"null pad descriptor", plain, [](Pack2PadCall& c) { c.pad_desc = nullptr; }, "pad_value_desc != NULL"},
      {"null pad data", plain, [](Pack2PadCall& c) { c.pad_ptr = nullptr; }, "pad_value != NULL"},
      {"packed rank", plain, [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 5}, OVRA_LAYOUT_NTC); },
       "input_dim == 3"},
      {"packed dimension beyond int", plain,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, beyond_int, 5}, OVRA_LAYOUT_NTC); },
       "input_dims_fit_int"},
      {"padded rank", plain, [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4}, OVRA_LAYOUT_NTC); },
       "output_dim == 3"},
      {"padded dimension beyond int", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {beyond_int, 4, 5}, OVRA_LAYOUT_NTC); },
       "output_dims_fit_int"},
      {"pad of two values", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_FLOAT, {2}); },
       "pad_dims[0] == 1"},
      {"pad of rank 2", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_FLOAT, {1, 1}); }, "pad_dim == 1"},
      {"time-first packed in padding removal", plain,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, 5, 5}, OVRA_LAYOUT_TNC); },
       "input_layout == OVRA_LAYOUT_NTC"},
      // Only the first failing check is reported.
      {"batch sizes and indices in padding removal", plain,
       [](Pack2PadCall& c) {
         c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {4});
         // The unsorted-indices descriptor would fail a check of its own. Only the batch_sizes
         // message is expected, so this row pins which of the two checks runs first.
         c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3});
       },
       "batch_sizes_desc == NULL"},
      {"time-first padded in padding removal", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {4, 3, 5}, OVRA_LAYOUT_TNC); },
       "output_layout == OVRA_LAYOUT_NTC"},
      {"batch-first packed in the sorted mode", sorted,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 1, 5}, OVRA_LAYOUT_NTC); },
       "input_layout == OVRA_LAYOUT_TNC"},
      {"batch beyond the limit", sorted,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {12289, 4, 5}, OVRA_LAYOUT_NTC); },
       "batch_size <= BATCH_LIMIT"},
      {"steps beyond the limit", sorted,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {24577, 3, 5}, OVRA_LAYOUT_TNC); },
       "max_seq_len <= SEQ_LIMIT"},
      {"channels beyond the limit", sorted,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 1, 24577}, OVRA_LAYOUT_TNC); },
       "ci <= HIDDEN_SIZE_LIMIT"},
      // The limits run on sizes read as batch first when the layout is neither.
      {"limits before the padded layout", sorted,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {12289, 4, 5}, OVRA_LAYOUT_ARRAY); },
       "batch_size <= BATCH_LIMIT"},
      {"padded layout in the sorted mode", enforced,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 5}, OVRA_LAYOUT_NCHW); },
       "output_layout == OVRA_LAYOUT_NTC || output_layout == OVRA_LAYOUT_TNC"},
      {"padded type", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_INT16, {3, 4, 5}, OVRA_LAYOUT_NTC); },
       "output_dtype == input_dtype"},
      {"half pad for float data", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_HALF, {1}); },
       "pad_value_dtype == input_dtype"},
      // Rows of ci elements would run past a narrower padded tensor.
      {"padded rows narrower than the packed ones", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 4}, OVRA_LAYOUT_NTC); },
       "output_dims[2] == ci"},
  };
  // This API's rows follow the opening rows, which run first in every call.
  rows.insert(rows.end(), more.begin(), more.end());
  // The shared rows come last, after every check that belongs only to this API.
  const std::vector<Row> shared = pack_test::sharedRows<Pack2PadCall>();
  rows.insert(rows.end(), shared.begin(), shared.end());
  // Each row changes one thing in a call that would otherwise pass, and must fail with exactly its
  // listed condition.
  expectCheckRows<Pack2PadCall>("ovraPadPackedSequence", rows);
}

// The largest accepted sizes pass, batch sizes of any length too (descriptors
// only; nothing runs in dry mode).
TEST_F(Pack2PadChecksTest, LimitsThatPass) {
  // A padding-removal shape with 1024 channels must still pass.
  Pack2PadCall wide{[] {
    PackShape s;
    s.ci = 1024;
    return s;
  }()};
  EXPECT_EQ(wide.run(handle), OVRA_STATUS_SUCCESS);
  Pack2PadCall call(sortedShape(true));
  // Each size is at its limit. There are 24576 steps (time first), a batch of 12288 and 24576
  // channels. Each is one below the 24577 and 12289 that the failing rows use.
  call.padded_desc = call.make(OVRA_DTYPE_FLOAT, {24576, 12288, 24576}, OVRA_LAYOUT_TNC);
  // The lengths must match the batch of 12288.
  call.lengths_desc = call.make(OVRA_DTYPE_INT32, {12288});
  // The packed channels equal the padded tensor's last dimension, so the output_dims[2] == ci
  // check holds.
  call.packed_desc = call.make(OVRA_DTYPE_FLOAT, {12288, 1, 24576}, OVRA_LAYOUT_TNC);
  // 99 entries match neither the 24576 steps nor the batch, and the call still passes.
  call.batch_sizes_desc = call.make(OVRA_DTYPE_INT32, {99});
  EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  // Calls that pass write nothing to the log.
  EXPECT_EQ(takeLog(), "");
}

// The arch gates are the same for every pack API, so the shared helper checks them.
TEST_F(Pack2PadChecksTest, ArchGates) { expectArchGates<Pack2PadCall>("ovraPadPackedSequence"); }

// The cluster-limit policy is also checked by the shared helper, under this API's name.
TEST_F(Pack2PadChecksTest, ClusterLimitPolicy) { expectClusterLimitPolicy<Pack2PadCall>("ovraPadPackedSequence"); }

}  // namespace
