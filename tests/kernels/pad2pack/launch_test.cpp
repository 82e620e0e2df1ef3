// ovraPackPaddedSequence launches and results: the kernel choice of the
// padding-removal mode, its launch dims, the two sorts and the sorted kernel
// with their arguments, the packed rows, batch sizes and permutations against
// the reference for every element type and both padded layouts, kernel
// refusals of lengths that break the contract, failed launches, and, in fresh
// processes, the verbose lines and the recorded cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pad2pack/pack_test_util.h"
#include "kernels/pad2pack/topk/topk.h"
#include "support/child_process.h"

namespace {

using pack_test::Pad2PackCall;
using pack_test::PackShape;
using pack_test::plainShape;

const char* const kTopk = "_ZN8pad2pack26qdxUnionXKernelTopKsplitCKEPKvS1_PvS2_iiiibb14ovraDataType_tS3_i";

std::string kernelName(const std::string& family, ovraDataType_t dtype) {
  const std::string t = pack_test::typeCode(dtype);
  if (family == "QDXFasterTransformerPad2Pack") return "_Z28" + family + "I" + t + "EvPT_PiS1_iii";
  if (family == "QDXFasterTransformerPad2PackQat") return "_Z31" + family + "I" + t + "EvPT_PiS1_iiii";
  return "_Z17" + family + "I" + t + "EvPT_PiS2_S1_S2_iiibb";
}

using Pad2PackLaunchTest = seq_test::DryDeviceTest;

// Padding removal: the second kernel on arch 372 for at most 512 steps when
// the batch is below 32 or one padded sequence reaches the LRAM less 64 KiB;
// as Union8 {32, 1, 1} under a cluster limit of 8 with a batch that is not a
// multiple of 8.
TEST_F(Pad2PackLaunchTest, PaddingRemovalKernelChoice) {
  struct Row {
    const char* model;
    int cluster_limit;
    PackShape shape;
    bool qat;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  const Row rows[] = {
      {"QDX370", 8, plainShape(31, 512, 8), true, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {"QDX370", 8, plainShape(31, 513, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 8, plainShape(32, 512, 64), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},  // 128 KiB per sequence
      {"QDX370", 8, plainShape(32, 512, 1024, OVRA_DTYPE_INT8), true, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},  // 512 KiB
      {"QDX370", 8, plainShape(12, 16, 8), true, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {"QDX370", 8, plainShape(16, 16, 8), true, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 4, plainShape(12, 16, 8), true, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},
      {"QDX590", 8, plainShape(12, 16, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX590", 2, plainShape(31, 512, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 2, 1}},
      {"QDX290", 16, plainShape(12, 16, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 16, 1}},
      {"QDX220", 1, plainShape(12, 16, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " batch " + std::to_string(row.shape.batch) + " steps " +
                 std::to_string(row.shape.max_len));
    useModel(row.model);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    Pad2PackCall call(row.shape);
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = onlyLaunch();
    EXPECT_EQ(r.kernel, kernelName(row.qat ? "QDXFasterTransformerPad2PackQat" : "QDXFasterTransformerPad2Pack",
                                   row.shape.dtype));
    seq_test::expectDims(r, row.type, row.dim.x, row.dim.y, row.dim.z);
    EXPECT_EQ(r.error, vuskSuccess);
    ASSERT_EQ(r.args.size(), row.qat ? 7u : 6u);
    EXPECT_EQ(r.args[0].ptr, call.padded_ptr);
    EXPECT_EQ(r.args[1].ptr, call.lengths_ptr);
    EXPECT_EQ(r.args[2].ptr, call.packed_ptr);
    EXPECT_EQ(r.args[3].i, row.shape.batch);
    EXPECT_EQ(r.args[4].i, row.shape.max_len);
    EXPECT_EQ(r.args[5].i, row.shape.ci);
    if (row.qat) {
      EXPECT_EQ(r.args[6].i, static_cast<int64_t>(seq_test::sizeOf(row.shape.dtype)));
    }
  }
}

// One instance per element type, each registered once with its stub.
TEST_F(Pad2PackLaunchTest, InstancesPerElementType) {
  std::vector<std::string> plain, qat, sorted;
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_DTYPE_INT16}) {
    plain.push_back(kernelName("QDXFasterTransformerPad2Pack", dtype));
    qat.push_back(kernelName("QDXFasterTransformerPad2PackQat", dtype));
    sorted.push_back(kernelName("QDXSortedPad2Pack", dtype));
    PackShape s = plainShape(3, 4, 5, dtype);
    Pad2PackCall call(s);
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(onlyLaunch().kernel, plain.back());
  }
  seq_test::expectRegistered(plain, 6);
  seq_test::expectRegistered(qat, 7);
  seq_test::expectRegistered(sorted, 10);
  seq_test::expectRegistered({kTopk}, 13);
}

// Sorted mode without enforce_sorted: the lengths sorted in place, the
// permutation sorted into its inverse (values to scratch in the packed
// tensor), then the Block kernel on every core of every allowed cluster.
TEST_F(Pad2PackLaunchTest, SortedModeLaunchSequence) {
  for (bool time_first : {false, true}) {
    PackShape s;
    s.sorted = true;
    s.time_first = time_first;
    s.dtype = OVRA_DTYPE_HALF;
    Pad2PackCall call(s);
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 3u);
    for (int i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      const emu::LaunchRecord& t = log[i];
      EXPECT_EQ(t.kernel, kTopk);
      seq_test::expectDims(t, VUSK_FUNC_TYPE_UNION8, 32, 1, 1);
      ASSERT_EQ(t.args.size(), 13u);
      EXPECT_EQ(t.args[0].ptr, i == 0 ? call.lengths_ptr : call.sorted_ptr);
      EXPECT_EQ(t.args[1].ptr, nullptr);
      EXPECT_EQ(t.args[2].ptr, i == 0 ? call.lengths_ptr : call.packed_ptr);
      EXPECT_EQ(t.args[3].ptr, i == 0 ? call.sorted_ptr : call.unsorted_ptr);
      const int64_t ints[] = {3, 1, 3, 1, i == 0, 1, OVRA_DTYPE_INT32, OVRA_DTYPE_INT32, 511 * 64};
      for (int a = 0; a < 9; ++a) EXPECT_EQ(t.args[4 + a].i, ints[a]) << "argument " << 4 + a;
    }
    const emu::LaunchRecord& k = log[2];
    EXPECT_EQ(k.kernel, kernelName("QDXSortedPad2Pack", OVRA_DTYPE_HALF));
    seq_test::expectDims(k, VUSK_FUNC_TYPE_BLOCK, 4, 8, 1);
    ASSERT_EQ(k.args.size(), 10u);
    EXPECT_EQ(k.args[0].ptr, call.padded_ptr);
    EXPECT_EQ(k.args[1].ptr, call.lengths_ptr);
    EXPECT_EQ(k.args[2].ptr, call.sorted_ptr);
    EXPECT_EQ(k.args[3].ptr, call.packed_ptr);
    EXPECT_EQ(k.args[4].ptr, call.batch_sizes_ptr);
    EXPECT_EQ(k.args[5].i, 3);
    EXPECT_EQ(k.args[6].i, 4);
    EXPECT_EQ(k.args[7].i, 5);
    EXPECT_EQ(k.args[8].i, time_first ? 0 : 1);
    EXPECT_EQ(k.args[9].i, 0);
  }
  // enforce_sorted: no sort, a NULL sorted_indices, the lengths untouched.
  PackShape s;
  s.sorted = s.enforce_sorted = true;
  s.lengths = {3, 3, 1};
  Pad2PackCall call(s);
  emu::clearLaunchLog();
  ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord k = onlyLaunch();
  EXPECT_EQ(k.args.at(2).ptr, nullptr);
  EXPECT_EQ(k.args.at(9).i, 1);
}

// The sort's job by cluster limit (four cores per cluster): the largest power
// of two of cores the limits allow, Union1 with the whole job as x beyond 32.
TEST_F(Pad2PackLaunchTest, SortJobByClusterLimit) {
  struct Row {
    int cluster_limit;
    vuskFunctionType_t type;
    uint32_t x;
  };
  const Row rows[] = {{1, VUSK_FUNC_TYPE_UNION1, 4},  {2, VUSK_FUNC_TYPE_UNION2, 8},  {4, VUSK_FUNC_TYPE_UNION4, 16},
                      {6, VUSK_FUNC_TYPE_UNION4, 16}, {8, VUSK_FUNC_TYPE_UNION8, 32}, {10, VUSK_FUNC_TYPE_UNION8, 32},
                      {12, VUSK_FUNC_TYPE_UNION8, 32}, {16, VUSK_FUNC_TYPE_UNION1, 64}};
  PackShape s;
  s.sorted = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cluster_limit);
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    Pad2PackCall call(s);
    emu::clearLaunchLog();
    EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 3u);
    seq_test::expectDims(log[0], row.type, row.x, 1, 1);
    seq_test::expectDims(log[1], row.type, row.x, 1, 1);
    seq_test::expectDims(log[2], VUSK_FUNC_TYPE_BLOCK, 4, row.cluster_limit, 1);
  }
  // A job limit of 1 gives one Union1 job of four cores whatever the cluster
  // limit. The emulated context reads that limit as Block tasks only and
  // refuses the job: the call says so and launches nothing after it.
  ASSERT_TRUE(emu::setClusterLimit(0, 8));
  ASSERT_TRUE(emu::setJobLimit(0, 1));
  Pad2PackCall call(s);
  emu::clearLaunchLog();
  EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  seq_test::expectDims(log[0], VUSK_FUNC_TYPE_UNION1, 4, 1, 1);
}

// The sort's LRAM budget: six 4-byte words per element, or four when k does
// not fit beside them, in multiples of 64 elements after 256 bytes held back.
TEST_F(Pad2PackLaunchTest, SortLramBudget) {
  struct Row {
    const char* model;
    int k;
    int64_t deal;
  };
  const Row rows[] = {{"QDX590", 4, 511 * 64},         {"QDX590", 511 * 64 - 4096, 511 * 64},
                      {"QDX590", 511 * 64 - 4095, 767 * 64}, {"QDX370", 4, 341 * 64},
                      {"QDX370", 341 * 64 - 4095, 511 * 64}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " k " + std::to_string(row.k));
    useModel(row.model);
    seq_test::Tensor values(OVRA_DTYPE_INT32, {row.k}), index(OVRA_DTYPE_INT32, {row.k});
    emu::clearLaunchLog();
    ASSERT_EQ(pad2pack::topkTensorBody("[Topk]", handle, values.desc, values.ptr, row.k, -1, true, true, true,
                                       values.desc, values.ptr, index.desc, index.ptr, nullptr, 0),
              OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = onlyLaunch();
    ASSERT_EQ(r.args.size(), 13u);
    EXPECT_EQ(r.args[6].i, row.k);  // dim -1 of a one-dimensional input: its only axis
    EXPECT_EQ(r.args[12].i, row.deal);
  }
}

// The sort itself: descending in place with positions, equal values in
// ascending position; then the positions sorted into their inverse.
TEST_F(Pad2PackLaunchTest, SortResults) {
  emu::setDryMode(false);
  seq_test::Tensor lengths(OVRA_DTYPE_INT32, {4}), order(OVRA_DTYPE_INT32, {4}), scratch(OVRA_DTYPE_INT32, {4}),
      inverse(OVRA_DTYPE_INT32, {4});
  lengths.uploadInts({3, 5, 5, 1});
  ASSERT_EQ(pad2pack::topkTensorBody("[Topk]", handle, lengths.desc, lengths.ptr, 4, 0, true, true, true, lengths.desc,
                                     lengths.ptr, order.desc, order.ptr, nullptr, 0),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(pad2pack::topkTensorBody("[Topk]", handle, order.desc, order.ptr, 4, 0, false, true, true, order.desc,
                                     scratch.ptr, inverse.desc, inverse.ptr, nullptr, 0),
            OVRA_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(lengths.downloadInts(), (std::vector<int>{5, 5, 3, 1}));
  EXPECT_EQ(order.downloadInts(), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(scratch.downloadInts(), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(inverse.downloadInts(), (std::vector<int>{2, 0, 1, 3}));
  // An axis the input does not have, or an index type without a budget, launches nothing.
  emu::clearLaunchLog();
  takeLog();
  EXPECT_EQ(pad2pack::topkTensorBody("[Topk]", handle, lengths.desc, lengths.ptr, 4, 1, true, true, true, lengths.desc,
                                     lengths.ptr, order.desc, order.ptr, nullptr, 0),
            OVRA_STATUS_BAD_PARAM);
  seq_test::Tensor half_index(OVRA_DTYPE_HALF, {4});
  EXPECT_EQ(pad2pack::topkTensorBody("[Topk]", handle, lengths.desc, lengths.ptr, 4, 0, true, true, true,
                                     lengths.desc, lengths.ptr, half_index.desc, half_index.ptr, nullptr, 0),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("[Topk] axis 1 is outside the input's 1 dimensions.") +
                           ovra_test::errorLine("[Topk] index data type OVRA_DTYPE_HALF is not supported."));
  EXPECT_EQ(emu::launchCount(), 0u);
}

// Zero elements take the normal path: the kernels are launched (an empty
// batch in the sorted mode sorts no lengths) and the queue completes.
TEST_F(Pad2PackLaunchTest, ZeroElementsLaunch) {
  struct Row {
    const char* name;
    PackShape shape;
    size_t launches;
  };
  PackShape rows_empty = plainShape(2, 3, 0);
  rows_empty.lengths = {0, 0};
  PackShape sorted_empty = plainShape(0, 3, 4);
  sorted_empty.sorted = true;
  PackShape enforced_empty = sorted_empty;
  enforced_empty.enforce_sorted = true;
  PackShape no_steps = plainShape(2, 0, 4);
  no_steps.sorted = true;
  no_steps.lengths = {0, 0};
  const Row rows[] = {
      {"padding removal, ci 0", rows_empty, 1},
      {"sorted, empty batch", sorted_empty, 3},
      {"enforce_sorted, empty batch", enforced_empty, 1},
      {"sorted, no steps", no_steps, 3},
  };
  emu::setDryMode(false);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pad2PackCall call(row.shape);
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchCount(), row.launches);
    sync();
  }
}

// ---- results ------------------------------------------------------------------------

struct ResultRow {
  const char* name;
  PackShape shape;
};

TEST_F(Pad2PackLaunchTest, ResultsMatchTheReference) {
  emu::setDryMode(false);
  std::vector<ResultRow> rows;
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_DTYPE_INT16}) {
    PackShape s;
    s.dtype = dtype;
    s.batch = 3, s.max_len = 3, s.ci = 1, s.lengths = {2, 0, 3};  // the documented example
    rows.push_back({"padding removal", s});
    PackShape big = s;
    big.batch = 40, big.max_len = 37, big.ci = 24;
    big.lengths.clear();
    for (int b = 0; b < big.batch; ++b) big.lengths.push_back((b * 7) % (big.max_len + 1));
    rows.push_back({"padding removal, 40 sequences", big});
    PackShape sorted;
    sorted.dtype = dtype;
    sorted.sorted = true;
    sorted.batch = 4, sorted.max_len = 5, sorted.ci = 3, sorted.lengths = {2, 5, 5, 1};
    rows.push_back({"sorted", sorted});
    PackShape tnc = sorted;
    tnc.time_first = true;
    rows.push_back({"sorted, time first", tnc});
    PackShape enforced = sorted;
    enforced.enforce_sorted = true;
    enforced.lengths = {5, 3, 3, 0};
    rows.push_back({"enforce_sorted", enforced});
    PackShape many = big;
    many.sorted = true;
    many.time_first = true;
    rows.push_back({"sorted, 40 sequences", many});
  }
  for (ResultRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " " + getNameOfDataType(row.shape.dtype));
    Pad2PackCall call(row.shape);
    const std::vector<double> padded = pack_test::randomValues(row.shape.dtype, call.padded->elements(), 11);
    call.padded->upload(padded);
    call.seq_lengths->uploadInts(row.shape.lengths);
    const pack_test::Pad2PackResult want = pack_test::pad2packReference(row.shape, padded);
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> packed = call.packed->download();
    ASSERT_GE(packed.size(), want.rows.size());
    EXPECT_EQ(std::vector<double>(packed.begin(), packed.begin() + want.rows.size()), want.rows);
    EXPECT_EQ(call.seq_lengths->downloadInts(), want.lengths);
    if (row.shape.sorted) {
      EXPECT_EQ(call.batch_sizes->downloadInts(), want.batch_sizes);
      if (!row.shape.enforce_sorted) {
        EXPECT_EQ(call.sorted_indices->downloadInts(), want.sorted_indices);
        EXPECT_EQ(call.unsorted_indices->downloadInts(), want.unsorted_indices);
      }
    }
  }
}

// The documented sorted example, value by value.
TEST_F(Pad2PackLaunchTest, SortedExample) {
  emu::setDryMode(false);
  PackShape s;
  s.sorted = true;
  s.batch = 4, s.max_len = 5, s.ci = 1, s.lengths = {2, 5, 5, 1};
  Pad2PackCall call(s);
  call.seq_lengths->uploadInts(s.lengths);
  ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(call.seq_lengths->downloadInts(), (std::vector<int>{5, 5, 2, 1}));
  EXPECT_EQ(call.sorted_indices->downloadInts(), (std::vector<int>{1, 2, 0, 3}));
  EXPECT_EQ(call.unsorted_indices->downloadInts(), (std::vector<int>{2, 0, 1, 3}));
  EXPECT_EQ(call.batch_sizes->downloadInts(), (std::vector<int>{4, 3, 2, 2, 2}));
}

// Lengths that break the contract: the kernel refuses them and writes nothing.
TEST_F(Pad2PackLaunchTest, KernelRefusesLengthsThatBreakTheContract) {
  emu::setDryMode(false);
  struct Row {
    const char* name;
    PackShape shape;
    std::vector<int> lengths;
  };
  PackShape plain;
  PackShape enforced;
  enforced.sorted = enforced.enforce_sorted = true;
  const Row rows[] = {
      {"longer than the padded steps", plain, {2, 5, 0}},
      {"negative", plain, {2, -1, 3}},
      {"more rows than the packed tensor holds", plain, {4, 4, 4}},
      {"increasing under enforce_sorted", enforced, {1, 2, 3}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Pad2PackCall call(row.shape);
    call.seq_lengths->uploadInts(row.lengths);
    const std::vector<unsigned char> before = call.packed->downloadBytes();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(syncStatus(), vuskSuccess);
    EXPECT_EQ(call.packed->downloadBytes(), before);
  }
}

// A failed launch is reported; a failed first sort stops the call before the
// second sort and the pack kernel could work on an order never written.
TEST_F(Pad2PackLaunchTest, FailedLaunchesAreReported) {
  for (bool sorted : {false, true}) {
    for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
      PackShape s;
      s.sorted = sorted;
      Pad2PackCall call(s);
      emu::clearLaunchLog();
      emu::injectFault(site, vuskErrorUnknown);
      takeLog();
      EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
      const std::string text = takeLog();
      EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: ", 0), 0u) << text;
      EXPECT_NE(text.find(sorted ? "qdxUnionXKernelTopKsplitCK" : "QDXFasterTransformerPad2Pack"), std::string::npos)
          << text;
      EXPECT_LE(emu::launchCount(), 1u);
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
  }
  // No cores per cluster: the sort refuses to divide by them.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  PackShape s;
  s.sorted = true;
  Pad2PackCall call(s);
  emu::clearLaunchLog();
  takeLog();
  EXPECT_EQ(call.run(handle), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("[Topk] Failed to choose kernel to launch: cores per cluster 0, job limit 32, "
                                            "cluster limit 8."));
  EXPECT_EQ(emu::launchCount(), 0u);
}

// ---- environment cases (fresh process) --------------------------------------------

CHILD_TEST(Pad2PackChild, VerboseLines) {
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    PackShape sorted;
    sorted.sorted = true;
    sorted.batch = 4, sorted.lengths = {1, 2, 3, 4};
    ASSERT_EQ(Pad2PackCall(sorted).run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(Pad2PackCall(PackShape()).run(handle), OVRA_STATUS_SUCCESS);
    emu::setDeviceModel(0, "QDX370");
    ASSERT_EQ(Pad2PackCall(PackShape()).run(handle), OVRA_STATUS_SUCCESS);
  }
}

TEST(Pad2PackEnv, VerboseLines) {
  const ovra_test::ChildResult r = ovra_test::runInChild("Pad2PackChild.VerboseLines", {{"OVRA_MIN_VLOG_LEVEL", "5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto sortLines = [](bool largest) {
    return std::vector<std::string>{"[Vlog]: high num: 1, mid num: 4, low num: 1",
                                    std::string("[Vlog]: k : 4, largest: ") + (largest ? "1" : "0"),
                                    "[Vlog]: input dtype:\tOVRA_DTYPE_INT32.",
                                    "[Vlog]: index dtype:\tOVRA_DTYPE_INT32.",
                                    "[Vlog]: core dim: 4, union number: 32, job_limit: 128, cluster number: 8",
                                    "[Vlog]: lram size: 786432, max deal size once: 32704",
                                    "[Vlog]: split CK attempt, assume job size is: 32",
                                    "[Vlog]: Launch Kernel qdxUnionXKernelTopKsplitCK<<Union8, 32, 1, 1>>>"};
  };
  std::vector<std::string> want = {"[Vlog]: Launch Topk kernel."};
  for (bool largest : {true, false})
    for (const std::string& l : sortLines(largest)) want.push_back(l);
  want.push_back("[Vlog]: Launch Kernel QDXSortedPad2Pack<<<Union0, 4, 8, 1>>>");
  want.push_back("[Vlog]: Launch Kernel QDXFasterTransformerPad2Pack<<<Union1, 4, 8, 1>>>");
  want.push_back("[Vlog]: Launch Kernel QDXFasterTransformerPad2PackQat<<<Union8, 32, 1, 1>>>");
  EXPECT_EQ(ovra_test::logBodies(r.out), want) << r.out;
}

CHILD_TEST(Pad2PackChild, RecordedCases) {
  pack_test::expectRecordedCases<Pad2PackCall>("pad2pack", __FILE__, OVRA_DTYPE_HALF, OVRA_DTYPE_INT16, [](Pad2PackCall& c) { c.packed_ptr = nullptr; });
}

TEST(Pad2PackEnv, RecordedCasesMatchGoldenFiles) {
  const ovra_test::ChildResult r = ovra_test::runInChild("Pad2PackChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
