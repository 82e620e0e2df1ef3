#ifndef TESTS_KERNELS_PAD2PACK_PACK_TEST_UTIL_H_
#define TESTS_KERNELS_PAD2PACK_PACK_TEST_UTIL_H_
// Calls of ovraPackPaddedSequence and ovraPadPackedSequence built from a plain
// description (mode, element type, padded layout, sizes, lengths), with the
// arguments as passed (tests replace them) and references of both directions
// written from docs/kernels.md.
#include <algorithm>
#include <functional>
#include <string>
#include <memory>
#include <numeric>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pad2pack/seqpack_test_util.h"

namespace pack_test {

using seq_test::Tensor;

struct PackShape {
  bool sorted = false;          // sorted mode (set-sorted called)
  bool enforce_sorted = false;  // with sorted
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  bool time_first = false;  // padded tensor TNC instead of NTC
  int batch = 3, max_len = 4, ci = 5;
  int rows = 0;  // packed rows (valid_word_num); 0: the sum of the lengths, at least batch
  std::vector<int> lengths = {2, 0, 3};
};

// Padding removal of batch sequences of one step each.
inline PackShape plainShape(int batch, int max_len, int ci, ovraDataType_t dtype = OVRA_DTYPE_FLOAT) {
  PackShape s;
  s.batch = batch;
  s.max_len = max_len;
  s.ci = ci;
  s.dtype = dtype;
  s.lengths.assign(batch, 1);
  return s;
}

inline int packedRows(const PackShape& s) {
  if (s.rows > 0) return s.rows;
  return std::max(s.batch, std::accumulate(s.lengths.begin(), s.lengths.end(), 0));
}

// Sorted order of the lengths: decreasing, equal lengths in batch order.
inline std::vector<int> sortedOrder(const std::vector<int>& lengths) {
  std::vector<int> order(lengths.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return lengths[a] > lengths[b]; });
  return order;
}

// The lengths in decreasing order.
inline std::vector<int> sortedLengths(std::vector<int> lengths) {
  std::sort(lengths.begin(), lengths.end(), [](int a, int b) { return a > b; });
  return lengths;
}

// Padded-tensor element offset of (sequence, step, channel).
inline size_t paddedAt(const PackShape& s, int b, int t, int c) {
  return (s.time_first ? (static_cast<size_t>(t) * s.batch + b) : (static_cast<size_t>(b) * s.max_len + t)) * s.ci + c;
}

// The tensors of both operators for one description.
struct PackTensors {
  explicit PackTensors(const PackShape& s) : shape(s) {
    const int64_t B = s.batch, T = s.max_len, C = s.ci, V = packedRows(s);
    padded = std::make_unique<Tensor>(s.dtype, s.time_first ? std::vector<int64_t>{T, B, C} : std::vector<int64_t>{B, T, C},
                                      s.time_first ? OVRA_LAYOUT_TNC : OVRA_LAYOUT_NTC);
    packed = s.sorted ? std::make_unique<Tensor>(s.dtype, std::vector<int64_t>{V, 1, C}, OVRA_LAYOUT_TNC)
                      : std::make_unique<Tensor>(s.dtype, std::vector<int64_t>{1, V, C}, OVRA_LAYOUT_NTC);
    seq_lengths = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
    pad_value = std::make_unique<Tensor>(s.dtype, std::vector<int64_t>{1});
    if (s.sorted) batch_sizes = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{T});
    if (s.sorted && !s.enforce_sorted) {
      sorted_indices = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
      unsorted_indices = std::make_unique<Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
    }
  }
  PackShape shape;
  std::unique_ptr<Tensor> padded, packed, seq_lengths, pad_value, batch_sizes, sorted_indices, unsorted_indices;
};

inline ovraTensorDescriptor_t descOf(const std::unique_ptr<Tensor>& t) { return t ? t->desc : nullptr; }
inline void* ptrOf(const std::unique_ptr<Tensor>& t) { return t ? t->ptr : nullptr; }

// Arguments of one call, as passed; extra descriptors live with the call.
struct CallArgs {
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    extra.push_back(std::make_unique<seq_test::Descriptor>(dtype, std::move(dims), layout));
    return extra.back()->desc;
  }
  std::vector<std::unique_ptr<seq_test::Descriptor>> extra;
  bool null_handle = false, null_desc = false;
  void* workspace = nullptr;
  size_t workspace_size = 0;
};

// ---- padded to packed -----------------------------------------------------------

struct Pad2PackCall : PackTensors, CallArgs {
  explicit Pad2PackCall(const PackShape& s) : PackTensors(s) {
    padded_desc = padded->desc, padded_ptr = padded->ptr;
    lengths_desc = seq_lengths->desc, lengths_ptr = seq_lengths->ptr;
    packed_desc = packed->desc, packed_ptr = packed->ptr;
    batch_sizes_desc = descOf(batch_sizes), batch_sizes_ptr = ptrOf(batch_sizes);
    sorted_desc = descOf(sorted_indices), sorted_ptr = ptrOf(sorted_indices);
    unsorted_desc = descOf(unsorted_indices), unsorted_ptr = ptrOf(unsorted_indices);
  }
  ovraStatus_t run(ovraHandle_t handle) const {
    ovraPackPaddedSequenceDescriptor_t desc = nullptr;
    EXPECT_EQ(ovraCreatePackPaddedSequenceDescriptor(&desc), OVRA_STATUS_SUCCESS);
    if (shape.sorted) {
      EXPECT_EQ(ovraSetSortedPackPaddedSequenceDescriptor(&desc, shape.enforce_sorted), OVRA_STATUS_SUCCESS);
    }
    const ovraStatus_t st = ovraPackPaddedSequence(
        null_handle ? nullptr : handle, null_desc ? nullptr : desc, padded_desc, padded_ptr, lengths_desc,
        lengths_ptr, packed_desc, packed_ptr, batch_sizes_desc, batch_sizes_ptr, sorted_desc, sorted_ptr,
        unsorted_desc, unsorted_ptr, workspace, workspace_size);
    ovraDestroyPackPaddedSequenceDescriptor(desc);
    return st;
  }
  ovraTensorDescriptor_t padded_desc, lengths_desc, packed_desc, batch_sizes_desc, sorted_desc, unsorted_desc;
  const void* padded_ptr;
  void *lengths_ptr, *packed_ptr, *batch_sizes_ptr, *sorted_ptr, *unsorted_ptr;
};

// What ovraPackPaddedSequence leaves: packed rows (only the written ones are
// compared), and in the sorted mode the batch sizes, the sorted lengths and
// both permutations.
struct Pad2PackResult {
  std::vector<double> rows;  // the written packed rows, ci values each
  std::vector<int> batch_sizes, lengths, sorted_indices, unsorted_indices;
};

inline Pad2PackResult pad2packReference(const PackShape& s, const std::vector<double>& padded) {
  Pad2PackResult r;
  if (!s.sorted) {
    for (int b = 0; b < s.batch; ++b)
      for (int t = 0; t < s.lengths[b]; ++t)
        for (int c = 0; c < s.ci; ++c) r.rows.push_back(padded[paddedAt(s, b, t, c)]);
    r.lengths = s.lengths;
    return r;
  }
  std::vector<int> order(s.batch);
  std::iota(order.begin(), order.end(), 0);
  if (!s.enforce_sorted) order = sortedOrder(s.lengths);
  for (int j = 0; j < s.batch; ++j) r.lengths.push_back(s.lengths[order[j]]);
  for (int t = 0; t < s.max_len; ++t) {
    int running = 0;
    for (int j = 0; j < s.batch; ++j) running += r.lengths[j] > t;
    r.batch_sizes.push_back(running);
    for (int j = 0; j < running; ++j)
      for (int c = 0; c < s.ci; ++c) r.rows.push_back(padded[paddedAt(s, order[j], t, c)]);
  }
  r.sorted_indices = order;
  r.unsorted_indices.assign(s.batch, 0);
  for (int j = 0; j < s.batch; ++j) r.unsorted_indices[order[j]] = j;
  return r;
}

// ---- packed to padded -----------------------------------------------------------

struct Pack2PadCall : PackTensors, CallArgs {
  explicit Pack2PadCall(const PackShape& s) : PackTensors(s) {
    packed_desc = packed->desc, packed_ptr = packed->ptr;
    pad_desc = pad_value->desc, pad_ptr = pad_value->ptr;
    lengths_desc = seq_lengths->desc, lengths_ptr = seq_lengths->ptr;
    batch_sizes_desc = descOf(batch_sizes), batch_sizes_ptr = ptrOf(batch_sizes);
    unsorted_desc = descOf(unsorted_indices), unsorted_ptr = ptrOf(unsorted_indices);
    padded_desc = padded->desc, padded_ptr = padded->ptr;
  }
  ovraStatus_t run(ovraHandle_t handle) const {
    ovraPadPackedSequenceDescriptor_t desc = nullptr;
    EXPECT_EQ(ovraCreatePadPackedSequenceDescriptor(&desc), OVRA_STATUS_SUCCESS);
    if (shape.sorted) {
      EXPECT_EQ(ovraSetSortedPadPackedSequenceDescriptor(&desc, shape.enforce_sorted), OVRA_STATUS_SUCCESS);
    }
    const ovraStatus_t st = ovraPadPackedSequence(
        null_handle ? nullptr : handle, null_desc ? nullptr : desc, packed_desc, packed_ptr, pad_desc, pad_ptr,
        lengths_desc, lengths_ptr, batch_sizes_desc, batch_sizes_ptr, unsorted_desc, unsorted_ptr, padded_desc,
        padded_ptr, workspace, workspace_size);
    ovraDestroyPadPackedSequenceDescriptor(desc);
    return st;
  }
  ovraTensorDescriptor_t packed_desc, pad_desc, lengths_desc, batch_sizes_desc, unsorted_desc, padded_desc;
  const void *packed_ptr, *pad_ptr, *batch_sizes_ptr, *unsorted_ptr;
  void *lengths_ptr, *padded_ptr;
};

// The padded tensor (and, sorted, the lengths) that packed rows give. Sorted:
// batch_sizes per step and unsorted_indices (empty under enforce_sorted).
inline std::vector<double> pack2padReference(const PackShape& s, const std::vector<double>& packed, double pad,
                                             const std::vector<int>& batch_sizes, const std::vector<int>& unsorted,
                                             std::vector<int>* lengths_out) {
  std::vector<double> out(static_cast<size_t>(s.batch) * s.max_len * s.ci, pad);
  if (!s.sorted) {
    size_t row = 0;
    for (int b = 0; b < s.batch; ++b)
      for (int t = 0; t < s.lengths[b]; ++t, ++row)
        for (int c = 0; c < s.ci; ++c) out[paddedAt(s, b, t, c)] = packed[row * s.ci + c];
    *lengths_out = s.lengths;
    return out;
  }
  std::vector<size_t> step_start(batch_sizes.size() + 1, 0);
  for (size_t t = 0; t < batch_sizes.size(); ++t) step_start[t + 1] = step_start[t] + batch_sizes[t];
  lengths_out->assign(s.batch, 0);
  for (int i = 0; i < s.batch; ++i) {
    const int src = unsorted.empty() ? i : unsorted[i];
    int len = 0;
    for (int bs : batch_sizes) len += bs > src;
    (*lengths_out)[i] = len;
    for (int t = 0; t < len; ++t)
      for (int c = 0; c < s.ci; ++c) out[paddedAt(s, i, t, c)] = packed[(step_start[t] + src) * s.ci + c];
  }
  return out;
}

// Random values of the element type.
inline std::vector<double> randomValues(ovraDataType_t dtype, size_t n, uint32_t seed) {
  std::vector<double> v(n);
  srand(seed);
  for (double& x : v) x = seq_test::roundTo(dtype, (rand() % 255 - 127) * (dtype == OVRA_DTYPE_INT8 ? 1.0 : 1.37));
  return v;
}

// ---- checks both conversions share ----

// One row of a checks table: a call from shape, changed by mutate, fails
// with "<op> check failed: <expression>. " and BAD_PARAM.
template <typename Call>
struct CheckRow {
  const char* name;
  PackShape shape;
  std::function<void(Call&)> mutate;
  std::string expression;
};

// The rows both conversions open with: handle, workspace, descriptor, packed tensor.
template <typename Call>
std::vector<CheckRow<Call>> openingRows() {
  const PackShape plain;
  return {{"null handle before workspace", plain,
           [](Call& c) {
             c.null_handle = true;
             c.workspace_size = 1;
           },
           "handle != NULL"},
          {"null workspace of size 1", plain, [](Call& c) { c.workspace_size = 1; }, "workspace != NULL"},
          {"null descriptor", plain, [](Call& c) { c.null_desc = true; }, "desc != NULL"},
          {"null packed descriptor", plain, [](Call& c) { c.packed_desc = nullptr; }, "packed_tensor_desc != NULL"},
          {"null packed data", plain, [](Call& c) { c.packed_ptr = nullptr; }, "packed_tensor != NULL"}};
}

// A shape changed by f.
inline PackShape shapeWith(std::function<void(PackShape&)> f, PackShape s = PackShape()) {
  f(s);
  return s;
}

// The rows whose checks both conversions make alike (the padded tensor, the
// lengths, the batch sizes, the unsorted indices, the data types).
template <typename Call>
std::vector<CheckRow<Call>> sharedRows() {
  PackShape plain, sorted, enforced;
  sorted.sorted = enforced.sorted = enforced.enforce_sorted = true;
  const auto none = [](Call&) {};
  const std::string data_types =
      "input_dtype == OVRA_DTYPE_INT8 || input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT || "
      "input_dtype == OVRA_DTYPE_INT16";
  return {
      {"null padded descriptor", plain, [](Call& c) { c.padded_desc = nullptr; }, "padded_tensor_desc != NULL"},
      {"null padded data", plain, [](Call& c) { c.padded_ptr = nullptr; }, "padded_tensor != NULL"},
      {"null lengths descriptor", plain, [](Call& c) { c.lengths_desc = nullptr; }, "seq_lengths_desc != NULL"},
      // An output in the sorted mode of the packed-to-padded conversion: still required.
      {"null lengths data", sorted, [](Call& c) { c.lengths_ptr = nullptr; }, "seq_lengths != NULL"},
      {"lengths rank", plain, [](Call& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT32, {3, 1}); },
       "seq_lengths_dim == 1"},
      {"lengths type", sorted, [](Call& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT16, {3}); },
       "seq_lengths_dtype == OVRA_DTYPE_INT32"},
      {"lengths length", plain, [](Call& c) { c.lengths_desc = c.make(OVRA_DTYPE_INT32, {4}); },
       "seq_lengths_dims[0] == batch_size"},
      {"batch sizes data in padding removal", plain, [](Call& c) { c.batch_sizes_ptr = c.packed_ptr; },
       "batch_sizes == NULL"},
      {"unsorted indices in padding removal", plain,
       [](Call& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "unsorted_indices_desc == NULL"},
      {"unsorted data in padding removal", plain, [](Call& c) { c.unsorted_ptr = c.packed_ptr; },
       "unsorted_indices == NULL"},
      {"1025 channels", shapeWith([](PackShape& s) { s.ci = 1025; }), none, "ci <= 1024"},
      {"null batch sizes descriptor", sorted, [](Call& c) { c.batch_sizes_desc = nullptr; },
       "batch_sizes_desc != NULL"},
      {"null batch sizes data", sorted, [](Call& c) { c.batch_sizes_ptr = nullptr; }, "batch_sizes != NULL"},
      {"batch sizes rank", sorted, [](Call& c) { c.batch_sizes_desc = c.make(OVRA_DTYPE_INT32, {4, 1}); },
       "batch_sizes_dim == 1"},
      {"batch sizes type", sorted, [](Call& c) { c.batch_sizes_desc = c.make(OVRA_DTYPE_INT16, {4}); },
       "batch_sizes_dtype == OVRA_DTYPE_INT32"},
      {"null unsorted indices descriptor", sorted, [](Call& c) { c.unsorted_desc = nullptr; },
       "unsorted_indices_desc != NULL"},
      {"null unsorted indices data", sorted, [](Call& c) { c.unsorted_ptr = nullptr; }, "unsorted_indices != NULL"},
      {"unsorted indices rank", sorted, [](Call& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3, 1}); },
       "unsorted_indices_dim == 1"},
      {"unsorted indices one short", sorted, [](Call& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {2}); },
       "unsorted_indices_dims[0] == batch_size"},
      {"unsorted indices type", sorted, [](Call& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT8, {3}); },
       "unsorted_indices_dtype == OVRA_DTYPE_INT32"},
      {"unsorted indices under enforce_sorted", enforced,
       [](Call& c) { c.unsorted_desc = c.make(OVRA_DTYPE_INT32, {3}); }, "unsorted_indices_desc == NULL"},
      {"unsorted data under enforce_sorted", enforced, [](Call& c) { c.unsorted_ptr = c.packed_ptr; },
       "unsorted_indices == NULL"},
      {"int32 data", shapeWith([](PackShape& s) { s.dtype = OVRA_DTYPE_INT32; }), none, data_types},
      {"bfloat16 data", shapeWith([](PackShape& s) { s.dtype = OVRA_DTYPE_BFLOAT16; }, sorted), none, data_types},
      // Fewer packed rows than sequences, even when the lengths would fit.
      {"fewer rows than sequences", shapeWith([](PackShape& s) {
         s.lengths = {0, 0, 1};
         s.rows = 1;
       }),
       none, "batch_size <= valid_word_num"},
  };
}


// Arch gates and the cluster-limit policy of either conversion (Call is
// Pad2PackCall or Pack2PadCall; op its function name).
class PackChecksTest : public seq_test::DryDeviceTest {
 protected:
  template <typename Call>
  void expectArchGates(const std::string& op) {
    struct Row {
      const char* model;
      bool padding_removal_ok, sorted_ok;
    };
    const Row rows[] = {{"QDX590", true, true},    {"QDX570", true, true},   {"QDX370", true, true},
                        {"QDX365-D2", true, true}, {"QDX290", true, false},  {"QDX270", true, false},
                        {"QDX220", true, false},   {"7R2100", false, false}};
    const std::string sorted_line =
        ovra_test::errorLine(op + " arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
    const std::string plain_line = ovra_test::errorLine(
        op + " arch check failed: Only support OVRA_QDX220, OVRA_QDX270, OVRA_QDX370, OVRA_QDX290, OVRA_QDX500 series");
    for (const Row& row : rows) {
      SCOPED_TRACE(row.model);
      useModel(row.model);
      for (bool sorted : {false, true}) {
        PackShape s;
        s.sorted = sorted;
        s.lengths = {3, 2, 0};
        Call call(s);
        takeLog();
        const bool ok = sorted ? row.sorted_ok : row.padding_removal_ok;
        const std::string& refused = sorted ? sorted_line : plain_line;
        EXPECT_EQ(call.run(handle), ok ? OVRA_STATUS_SUCCESS : OVRA_STATUS_MISMATCH);
        EXPECT_EQ(takeLog(), ok ? "" : refused);
        // The gate comes before the tensor checks.
        call.packed_desc = nullptr;
        EXPECT_EQ(call.run(handle), ok ? OVRA_STATUS_BAD_PARAM : OVRA_STATUS_MISMATCH);
        EXPECT_EQ(takeLog(), ok ? ovra_test::errorLine(op + " check failed: packed_tensor_desc != NULL. ") : refused);
      }
    }
    // A device outside the device table (arch 0) fails the gate; the arch is
    // read twice, and so is the device name.
    ASSERT_TRUE(emu::setDeviceName(0, "ZZ9000"));
    Call call{PackShape()};
    takeLog();
    EXPECT_EQ(call.run(handle), OVRA_STATUS_MISMATCH);
    const std::string unknown =
        ovra_test::errorLine("get device name failed. return unknown device. device name = ZZ9000 ");
    EXPECT_EQ(takeLog(), unknown + unknown + plain_line);
  }

  // Create, set-sorted (twice), destroy and the workspace query of the
  // descriptor type D ("ovra<Verb>...": name is the part after the verb);
  // destroy_line is what destroying NULL logs.
  template <typename D>
  void expectDescriptorFunctions(const std::string& name, ovraStatus_t (*create)(D*), ovraStatus_t (*set)(D*, bool),
                                 ovraStatus_t (*destroy)(D), ovraStatus_t (*query)(ovraHandle_t, D, size_t*),
                                 const std::string& destroy_line) {
    const std::string set_op = "ovraSetSorted" + name + "Descriptor", query_op = "ovraGet" + name + "WorkspaceSize";
    EXPECT_EQ(create(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraCreate" + name + "Descriptor check failed: desc != NULL. "));
    EXPECT_EQ(set(nullptr, true), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine(set_op + " check failed: desc != NULL. "));
    // The address of a NULL descriptor pointer: refused, not written through.
    D none = nullptr;
    EXPECT_EQ(set(&none, true), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine(set_op + " check failed: *desc != NULL. "));
    EXPECT_EQ(destroy(nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), destroy_line);

    D desc = nullptr;
    ASSERT_EQ(create(&desc), OVRA_STATUS_SUCCESS);
    for (bool sorted : {false, true}) {
      if (sorted) {
        ASSERT_EQ(set(&desc, false), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(set(&desc, true), OVRA_STATUS_SUCCESS);  // again: allowed
      }
      size_t size = 7;
      EXPECT_EQ(query(handle, desc, &size), OVRA_STATUS_SUCCESS);
      EXPECT_EQ(size, 0u);
    }
    size_t size = 7;
    EXPECT_EQ(query(nullptr, nullptr, nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(query(handle, nullptr, nullptr), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(query(handle, nullptr, &size), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine(query_op + " check failed: handle != NULL. ") +
                             ovra_test::errorLine(query_op + " check failed: size_workspace != NULL. ") +
                             ovra_test::errorLine("[" + query_op + "]: parameter descriptor is null."));
    EXPECT_EQ(destroy(desc), OVRA_STATUS_SUCCESS);
  }

  // Every row in order: its line, BAD_PARAM, nothing launched.
  template <typename Call>
  void expectCheckRows(const std::string& op, const std::vector<CheckRow<Call>>& rows) {
    for (const CheckRow<Call>& row : rows) {
      SCOPED_TRACE(row.name);
      Call call(row.shape);
      row.mutate(call);
      takeLog();
      emu::clearLaunchLog();
      EXPECT_EQ(call.run(handle), OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(takeLog(), ovra_test::errorLine(op + " check failed: " + row.expression + ". "));
      EXPECT_EQ(emu::launchCount(), 0u);
    }
  }

  template <typename Call>
  void expectClusterLimitPolicy(const std::string& op) {
    for (bool sorted : {false, true}) {
      for (int limit : {3, 5, 7, 9, 0, 17, 32}) {
        SCOPED_TRACE(std::to_string(limit) + (sorted ? " sorted" : ""));
        ASSERT_TRUE(emu::setClusterLimit(0, limit));
        PackShape s;
        s.sorted = sorted;
        Call call(s);
        emu::clearLaunchLog();
        takeLog();
        EXPECT_EQ(call.run(handle), OVRA_STATUS_MISMATCH);
        EXPECT_EQ(takeLog(), ovra_test::errorLine(op + ": failed to choose kernel to launch."));
        EXPECT_EQ(emu::launchCount(), 0u);
      }
    }
  }
};

// The recorded cases of either conversion (op "pad2pack" or "pack2pad"), in a
// child with recording on: padding removal of plain_type data, sorted with a
// time-first padded tensor, enforce_sorted of enforced_type data, each
// compared with golden/<op>_<case>.prototxt beside test_source; then a refused
// cluster limit (recorded before the policy refuses) and a failing check
// (nothing recorded, nesting balanced). broken makes a call fail its checks.
template <typename Call>
void expectRecordedCases(const std::string& op, const std::string& test_source, ovraDataType_t plain_type,
                         ovraDataType_t enforced_type, std::function<void(Call&)> broken) {
  seq_test::ChildHandle child;
  PackShape plain;
  plain.dtype = plain_type;
  ASSERT_EQ(Call(plain).run(child.handle), OVRA_STATUS_SUCCESS);
  seq_test::expectOneCase(op, test_source, op + "_padding_removal.prototxt");
  PackShape sorted;
  sorted.sorted = true;
  sorted.time_first = true;
  ASSERT_EQ(Call(sorted).run(child.handle), OVRA_STATUS_SUCCESS);
  seq_test::expectOneCase(op, test_source, op + "_sorted.prototxt");
  PackShape enforced;
  enforced.sorted = enforced.enforce_sorted = true;
  enforced.dtype = enforced_type;
  ASSERT_EQ(Call(enforced).run(child.handle), OVRA_STATUS_SUCCESS);
  seq_test::expectOneCase(op, test_source, op + "_enforce_sorted.prototxt");
  emu::setClusterLimit(0, 3);
  ASSERT_EQ(Call(plain).run(child.handle), OVRA_STATUS_MISMATCH);
  seq_test::expectOneCase(op, test_source, op + "_padding_removal.prototxt");
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  Call failing(plain);
  broken(failing);
  ASSERT_EQ(failing.run(child.handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(seq_test::caseFiles(op).empty());
}

// Mangled-name spelling of an element type in a template argument.
inline std::string typeCode(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_HALF: return "Dh";
    case OVRA_DTYPE_FLOAT: return "f";
    case OVRA_DTYPE_INT8: return "a";
    default: return "s";
  }
}

}  // namespace pack_test

#endif  // TESTS_KERNELS_PAD2PACK_PACK_TEST_UTIL_H_
