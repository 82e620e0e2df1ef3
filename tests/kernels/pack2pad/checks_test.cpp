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

PackShape sortedShape(bool enforce) {
  PackShape s;
  s.sorted = true;
  s.enforce_sorted = enforce;
  return s;
}

// Destroying NULL is refused without a line.
TEST_F(Pack2PadChecksTest, DescriptorFunctions) {
  expectDescriptorFunctions<ovraPadPackedSequenceDescriptor_t>(
      "PadPackedSequence", ovraCreatePadPackedSequenceDescriptor, ovraSetSortedPadPackedSequenceDescriptor,
      ovraDestroyPadPackedSequenceDescriptor, ovraGetPadPackedSequenceWorkspaceSize, "");
}

using Row = pack_test::CheckRow<Pack2PadCall>;

TEST_F(Pack2PadChecksTest, ChecksInOrder) {
  const PackShape plain;
  const PackShape sorted = sortedShape(false), enforced = sortedShape(true);
  const auto none = [](Pack2PadCall&) {};

  const int64_t beyond_int = int64_t{1} << 31;
  std::vector<Row> rows = pack_test::openingRows<Pack2PadCall>();
  const std::vector<Row> more = {
      {"null pad descriptor", plain, [](Pack2PadCall& c) { c.pad_desc = nullptr; }, "pad_value_desc != NULL"},
      {"null pad data", plain, [](Pack2PadCall& c) { c.pad_ptr = nullptr; }, "pad_value != NULL"},
      {"null padded descriptor", plain, [](Pack2PadCall& c) { c.padded_desc = nullptr; }, "padded_tensor_desc != NULL"},
      {"null padded data", plain, [](Pack2PadCall& c) { c.padded_ptr = nullptr; }, "padded_tensor != NULL"},
      {"null lengths descriptor", plain, [](Pack2PadCall& c) { c.lengths_desc = nullptr; }, "seq_lengths_desc != NULL"},
      // An output in the sorted mode, still required.
      {"null lengths data", sorted, [](Pack2PadCall& c) { c.lengths_ptr = nullptr; }, "seq_lengths != NULL"},
      {"packed rank", plain, [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 5}, OVRA_LAYOUT_NTC); },
       "input_dim == 3"},
      {"packed dimension beyond int", plain,
       [beyond_int](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, beyond_int, 5}, OVRA_LAYOUT_NTC); },
       "input_dims_fit_int"},
      {"padded rank", plain, [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4}, OVRA_LAYOUT_NTC); },
       "output_dim == 3"},
      {"padded dimension beyond int", plain,
       [beyond_int](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {beyond_int, 4, 5}, OVRA_LAYOUT_NTC); },
       "output_dims_fit_int"},
      {"pad of two values", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_FLOAT, {2}); },
       "pad_dims[0] == 1"},
      {"pad of rank 2", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_FLOAT, {1, 1}); }, "pad_dim == 1"},
      {"lengths rank", plain, [](Pack2PadCall& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT32, {3, 1}); },
       "seq_lengths_dim == 1"},
      {"lengths type", sorted, [](Pack2PadCall& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT16, {3}); },
       "seq_lengths_dtype == OVRA_DTYPE_INT32"},
      {"time-first packed in padding removal", plain,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {1, 5, 5}, OVRA_LAYOUT_TNC); },
       "input_layout == OVRA_LAYOUT_NTC"},
      // Only the first failing check is reported.
      {"batch sizes and indices in padding removal", plain,
       [](Pack2PadCall& c) {
         c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {4});
         c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3});
       },
       "batch_sizes_desc == NULL"},
      {"batch sizes data in padding removal", plain, [](Pack2PadCall& c) { c.batch_sizes_ptr = c.packed_ptr; },
       "batch_sizes == NULL"},
      {"unsorted indices in padding removal", plain,
       [](Pack2PadCall& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "unsorted_indices_desc == NULL"},
      {"unsorted data in padding removal", plain, [](Pack2PadCall& c) { c.unsorted_ptr = c.packed_ptr; },
       "unsorted_indices == NULL"},
      {"time-first padded in padding removal", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {4, 3, 5}, OVRA_LAYOUT_TNC); },
       "output_layout == OVRA_LAYOUT_NTC"},
      {"1025 channels", pack_test::shapeWith([](PackShape& s) { s.ci = 1025; }), none, "ci <= 1024"},
      {"batch-first packed in the sorted mode", sorted,
       [](Pack2PadCall& c) { c.packed_desc = c.make(OVRA_DTYPE_FLOAT, {5, 1, 5}, OVRA_LAYOUT_NTC); },
       "input_layout == OVRA_LAYOUT_TNC"},
      {"null batch sizes descriptor", sorted, [](Pack2PadCall& c) { c.batch_sizes_desc = nullptr; },
       "batch_sizes_desc != NULL"},
      {"null batch sizes data", sorted, [](Pack2PadCall& c) { c.batch_sizes_ptr = nullptr; }, "batch_sizes != NULL"},
      {"batch sizes rank", sorted, [](Pack2PadCall& c) { c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {4, 1}); },
       "batch_sizes_dim == 1"},
      {"batch sizes type", sorted, [](Pack2PadCall& c) { c.batch_sizes_desc = c.make(OVRA_DTYPE_INT16, {4}); },
       "batch_sizes_dtype == OVRA_DTYPE_INT32"},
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
      {"unsorted indices under enforce_sorted", enforced,
       [](Pack2PadCall& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "unsorted_indices_desc == NULL"},
      {"unsorted data under enforce_sorted", enforced, [](Pack2PadCall& c) { c.unsorted_ptr = c.packed_ptr; },
       "unsorted_indices == NULL"},
      {"null unsorted indices descriptor", sorted, [](Pack2PadCall& c) { c.unsorted_desc = nullptr; },
       "unsorted_indices_desc != NULL"},
      {"null unsorted data", sorted, [](Pack2PadCall& c) { c.unsorted_ptr = nullptr; }, "unsorted_indices != NULL"},
      {"unsorted indices rank", sorted, [](Pack2PadCall& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3, 1}); },
       "unsorted_indices_dim == 1"},
      {"unsorted indices one short", sorted, [](Pack2PadCall& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {2}); },
       "unsorted_indices_dims[0] == batch_size"},
      {"unsorted indices type", sorted, [](Pack2PadCall& c) { c.unsorted_desc = c.make(OVRA_DTYPE_FLOAT, {3}); },
       "unsorted_indices_dtype == OVRA_DTYPE_INT32"},
      {"padded layout in the sorted mode", enforced,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 5}, OVRA_LAYOUT_NCHW); },
       "output_layout == OVRA_LAYOUT_NTC || output_layout == OVRA_LAYOUT_TNC"},
      {"lengths length", plain, [](Pack2PadCall& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT32, {4}); },
       "seq_lengths_dims[0] == batch_size"},
      {"int32 data", pack_test::shapeWith([](PackShape& s) { s.dtype = OVRA_DTYPE_INT32; }), none,
       "input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT || "
       "input_dtype == OVRA_DTYPE_INT16"},
      {"bfloat16 data", pack_test::shapeWith([](PackShape& s) { s.dtype = OVRA_DTYPE_BFLOAT16; }, sorted), none,
       "input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT || "
       "input_dtype == OVRA_DTYPE_INT16"},
      {"padded type", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_INT16, {3, 4, 5}, OVRA_LAYOUT_NTC); },
       "output_dtype == input_dtype"},
      {"half pad for float data", plain, [](Pack2PadCall& c) { c.pad_desc = c.make(OVRA_DTYPE_HALF, {1}); },
       "pad_value_dtype == input_dtype"},
      // Fewer packed rows than sequences, even when the lengths would fit.
      {"fewer rows than sequences", pack_test::shapeWith([](PackShape& s) {
         s.lengths = {0, 0, 1};
         s.rows = 1;
       }),
       none, "batch_size <= valid_word_num"},
      // Rows of ci elements would run past a narrower padded tensor.
      {"padded rows narrower than the packed ones", plain,
       [](Pack2PadCall& c) { c.padded_desc = c.make(OVRA_DTYPE_FLOAT, {3, 4, 4}, OVRA_LAYOUT_NTC); },
       "output_dims[2] == ci"},
  };
  rows.insert(rows.end(), more.begin(), more.end());
  expectCheckRows<Pack2PadCall>("ovraPadPackedSequence", rows);
}

// The largest accepted sizes pass, batch sizes of any length too (descriptors
// only; nothing runs in dry mode).
TEST_F(Pack2PadChecksTest, LimitsThatPass) {
  Pack2PadCall wide{[] {
    PackShape s;
    s.ci = 1024;
    return s;
  }()};
  EXPECT_EQ(wide.run(handle), OVRA_STATUS_SUCCESS);
  Pack2PadCall call(sortedShape(true));
  call.padded_desc = call.make(OVRA_DTYPE_FLOAT, {24576, 12288, 24576}, OVRA_LAYOUT_TNC);
  call.lengths_desc = call.make(OVRA_DTYPE_INT32, {12288});
  call.packed_desc = call.make(OVRA_DTYPE_FLOAT, {12288, 1, 24576}, OVRA_LAYOUT_TNC);
  call.batch_sizes_desc = call.make(OVRA_DTYPE_INT32, {99});
  EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(takeLog(), "");
}

TEST_F(Pack2PadChecksTest, ArchGates) { expectArchGates<Pack2PadCall>("ovraPadPackedSequence"); }

TEST_F(Pack2PadChecksTest, ClusterLimitPolicy) { expectClusterLimitPolicy<Pack2PadCall>("ovraPadPackedSequence"); }

}  // namespace
