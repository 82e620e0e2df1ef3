// ovraPadPackedSequence launches and results: the kernel choice of the
// padding-removal mode and its dims, the sorted Block kernel with its
// arguments, the padded tensor and lengths against the reference for every
// element type and both padded layouts (round trips with the padded-to-packed
// conversion too), kernel refusals of batch sizes, lengths and indices that
// break the contract, failed launches, and, in fresh processes, the verbose
// lines and the recorded cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pad2pack/pack_test_util.h"
#include "support/child_process.h"

namespace {

using pack_test::Pack2PadCall;
using pack_test::Pad2PackCall;
using pack_test::PackShape;
using pack_test::plainShape;

// The digits after _Z are the length of the family name (28, 31 and 17 characters), as Itanium
// mangling requires; the type code fills the template argument. The parameter lists of the plain,
// Qat and sorted families have 7, 8 and 12 entries, which match the argument counts that the
// launches are checked against.
std::string kernelName(const std::string& family, ovraDataType_t dtype) {
  const std::string t = pack_test::typeCode(dtype);
  if (family == "QDXFasterTransformerPack2Pad") return "_Z28" + family + "I" + t + "EvPT_PiS1_S1_iii";
  if (family == "QDXFasterTransformerPack2PadQat") return "_Z31" + family + "I" + t + "EvPT_PiS1_S1_iiii";
  return "_Z17" + family + "I" + t + "EvPT_S1_PiS2_iS1_S2_iiibb";
}

using Pack2PadLaunchTest = seq_test::DryDeviceTest;

TEST_F(Pack2PadLaunchTest, PaddingRemovalKernelChoice) {
  struct Row {
    const char* model;
    int cluster_limit;
    PackShape shape;
    bool qat;
    vuskFunctionType_t type;
    vuskDim3_t dim;
  };
  // On QDX370 the Qat kernel is chosen for the rows with at most 512 steps and a batch below 32,
  // and also for a batch of 32 with 1024 INT16 channels. It runs as Union8 {32, 1, 1} only under a
  // cluster limit of 8 with a batch that is not a multiple of 8 (31, 12). The other models always
  // get the plain kernel.
  const Row rows[] = {
      {"QDX370", 8, plainShape(31, 512, 8), true, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {"QDX370", 8, plainShape(31, 513, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 8, plainShape(32, 512, 64, OVRA_DTYPE_HALF), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 8, plainShape(32, 512, 1024, OVRA_DTYPE_INT16), true, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 8, plainShape(12, 16, 8), true, VUSK_FUNC_TYPE_UNION8, {32, 1, 1}},
      {"QDX370", 8, plainShape(16, 16, 8), true, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX370", 4, plainShape(12, 16, 8), true, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},
      {"QDX590", 8, plainShape(12, 16, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 8, 1}},
      {"QDX270", 4, plainShape(12, 16, 8), false, VUSK_FUNC_TYPE_UNION1, {4, 4, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " batch " + std::to_string(row.shape.batch) + " steps " +
                 std::to_string(row.shape.max_len));
    useModel(row.model);
    // The cluster limit sets y in the Union1 rows ({4, 8, 1} at 8, {4, 4, 1} at 4) and decides
    // whether the Union8 case applies.
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    Pack2PadCall call(row.shape);
    // Clearing the log first lets onlyLaunch see the single launch of this call.
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = onlyLaunch();
    EXPECT_EQ(r.kernel, kernelName(row.qat ? "QDXFasterTransformerPack2PadQat" : "QDXFasterTransformerPack2Pad",
                                   row.shape.dtype));
    seq_test::expectDims(r, row.type, row.dim.x, row.dim.y, row.dim.z);
    // The Qat kernel takes one extra argument at the end.
    ASSERT_EQ(r.args.size(), row.qat ? 8u : 7u);
    EXPECT_EQ(r.args[0].ptr, call.packed_ptr);
    EXPECT_EQ(r.args[1].ptr, call.lengths_ptr);
    EXPECT_EQ(r.args[2].ptr, call.pad_ptr);
    EXPECT_EQ(r.args[3].ptr, call.padded_ptr);
    EXPECT_EQ(r.args[4].i, row.shape.batch);
    EXPECT_EQ(r.args[5].i, row.shape.max_len);
    EXPECT_EQ(r.args[6].i, row.shape.ci);
    if (row.qat) {
      // That extra argument is the element size in bytes, for example 2 in the INT16 row.
      EXPECT_EQ(r.args[7].i, static_cast<int64_t>(seq_test::sizeOf(row.shape.dtype)));
    }
  }
}

// Besides checking each sorted launch, the loop collects every family's instance name for each
// element type, for the registration checks at the end.
TEST_F(Pack2PadLaunchTest, SortedLaunchAndInstances) {
  std::vector<std::string> plain, qat, sorted;
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_DTYPE_INT16}) {
    plain.push_back(kernelName("QDXFasterTransformerPack2Pad", dtype));
    qat.push_back(kernelName("QDXFasterTransformerPack2PadQat", dtype));
    sorted.push_back(kernelName("QDXSortedPack2Pad", dtype));
    for (bool enforce : {false, true}) {
      for (bool time_first : {false, true}) {
        PackShape s;
        s.sorted = true;
        s.enforce_sorted = enforce;
        s.time_first = time_first;
        s.dtype = dtype;
        Pack2PadCall call(s);
        // With a cluster limit of 6 the Block launch must be {4, 6, 1}. That is y equal to the
        // limit, not rounded down to a power of two.
        ASSERT_TRUE(emu::setClusterLimit(0, 6));
        emu::clearLaunchLog();
        ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
        const emu::LaunchRecord r = onlyLaunch();
        EXPECT_EQ(r.kernel, sorted.back());
        seq_test::expectDims(r, VUSK_FUNC_TYPE_BLOCK, 4, 6, 1);
        ASSERT_EQ(r.args.size(), 12u);
        EXPECT_EQ(r.args[0].ptr, call.packed_ptr);
        EXPECT_EQ(r.args[1].ptr, call.pad_ptr);
        // Under enforce_sorted the kernel receives NULL here even when the call holds an
        // unsorted-indices pointer.
        EXPECT_EQ(r.args[2].ptr, enforce ? nullptr : call.unsorted_ptr);
        EXPECT_EQ(r.args[3].ptr, call.batch_sizes_ptr);
        EXPECT_EQ(r.args[4].i, 4);  // the length of batch_sizes
        EXPECT_EQ(r.args[5].ptr, call.padded_ptr);
        EXPECT_EQ(r.args[6].ptr, call.lengths_ptr);
        // Arguments 7 to 9 are the default shape's batch of 3, its 4 steps and its 5 channels.
        EXPECT_EQ(r.args[7].i, 3);
        EXPECT_EQ(r.args[8].i, 4);
        EXPECT_EQ(r.args[9].i, 5);
        // The flag is 1 for batch-first padded data and 0 for time-first.
        EXPECT_EQ(r.args[10].i, time_first ? 0 : 1);
        EXPECT_EQ(r.args[11].i, enforce ? 1 : 0);
      }
    }
  }
  // The second argument is the argument count that each registered instance must have: 7 for
  // plain, 8 for Qat and 12 for sorted.
  seq_test::expectRegistered(plain, 7);
  seq_test::expectRegistered(qat, 8);
  seq_test::expectRegistered(sorted, 12);
}

// Zero elements take the normal path: the kernel is launched.
TEST_F(Pack2PadLaunchTest, ZeroElementsLaunch) {
  // Dry mode is off, so the kernel really runs on emulated memory; sync waits for it to finish.
  emu::setDryMode(false);
  // Zero channels and zero lengths leave no element anywhere, yet exactly one launch is expected.
  PackShape s = plainShape(2, 3, 0);
  s.lengths = {0, 0};
  Pack2PadCall call(s);
  ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::launchCount(), 1u);
  sync();
}

// ---- results ------------------------------------------------------------------------

// The documented examples, value by value.
TEST_F(Pack2PadLaunchTest, DocumentedExamples) {
  emu::setDryMode(false);
  PackShape plain;
  // With lengths {2, 0, 3}, packed rows 10 and 11 fill sequence 0, sequence 1 gets none, and rows
  // 12, 13 and 14 fill sequence 2. The 3x3 batch-first result is therefore {10, 11, -1, -1, -1,
  // -1, 12, 13, 14}.
  plain.batch = 3, plain.max_len = 3, plain.ci = 1, plain.lengths = {2, 0, 3};
  Pack2PadCall a(plain);
  a.packed->upload({10, 11, 12, 13, 14});
  a.pad_value->upload({-1});
  a.seq_lengths->uploadInts(plain.lengths);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  sync();
  EXPECT_EQ(a.padded->download(), (std::vector<double>{10, 11, -1, -1, -1, -1, 12, 13, 14}));

  for (bool enforce : {false, true}) {
    PackShape s;
    s.sorted = true;
    s.enforce_sorted = enforce;
    // The six rows are the sum of the batch sizes, 3 + 2 + 1 + 0.
    s.batch = 3, s.max_len = 4, s.ci = 1, s.rows = 6;
    Pack2PadCall b(s);
    b.packed->upload({0, 1, 2, 10, 11, 20});  // step 0: sequences 0, 1, 2; step 1: 0, 1; step 2: 0
    b.pad_value->upload({-1});
    // The last batch size is 0, so step 3 is padding in every sequence even though max_len is 4.
    b.batch_sizes->uploadInts({3, 2, 1, 0});
    // unsorted[i] gives the sorted position of original sequence i. Sequence 0 takes sorted
    // sequence 2, sequence 1 takes sorted sequence 0, and sequence 2 takes sorted sequence 1.
    if (!enforce) b.unsorted_indices->uploadInts({2, 0, 1});
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    // The sorted lengths are {3, 2, 1}. Mapped through {2, 0, 1} they give {1, 3, 2}: sequence 0
    // has length sorted[2] = 1.
    EXPECT_EQ(b.seq_lengths->downloadInts(), enforce ? (std::vector<int>{3, 2, 1}) : (std::vector<int>{1, 3, 2}));
    // Without enforce_sorted the rows follow the same mapping. Sequence 0 receives {2, -1, -1,
    // -1}, and sequences 1 and 2 receive the data of sorted sequences 0 and 1.
    const std::vector<double> want =
        enforce ? std::vector<double>{0, 10, 20, -1, 1, 11, -1, -1, 2, -1, -1, -1}
                : std::vector<double>{2, -1, -1, -1, 0, 10, 20, -1, 1, 11, -1, -1};
    EXPECT_EQ(b.padded->download(), want);
  }
}

// The name goes to SCOPED_TRACE, so a failing case names its element type, mode and layout.
struct ResultRow {
  std::string name;
  PackShape shape;
};

// Random data of every element type: the packed rows come from the
// padded-to-packed conversion, and unpacking them gives the reference.
TEST_F(Pack2PadLaunchTest, RoundTripsMatchTheReference) {
  emu::setDryMode(false);
  std::vector<ResultRow> rows;
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_DTYPE_INT16}) {
    PackShape s;
    s.dtype = dtype;
    s.batch = 40, s.max_len = 37, s.ci = 24;
    s.lengths.clear();
    // The lengths (b * 7) % 38 cover 0 to 37, which includes empty and full sequences. For
    // example, b = 5 gives 35 and b = 6 gives 42 % 38 = 4.
    for (int b = 0; b < s.batch; ++b) s.lengths.push_back((b * 7) % (s.max_len + 1));
    rows.push_back({std::string("padding removal ") + getNameOfDataType(dtype), s});
    for (bool time_first : {false, true}) {
      for (bool enforce : {false, true}) {
        PackShape t = s;
        t.sorted = true;
        t.time_first = time_first;
        t.enforce_sorted = enforce;
        // enforce_sorted needs lengths that do not increase, so those rows use a sorted copy of
        // the lengths.
        if (enforce) t.lengths = pack_test::sortedLengths(s.lengths);
        rows.push_back({std::string("sorted ") + getNameOfDataType(dtype) + (time_first ? " time first" : "") +
                            (enforce ? " enforced" : ""),
                        t});
      }
    }
  }
  for (const ResultRow& row : rows) {
    SCOPED_TRACE(row.name);
    const PackShape& s = row.shape;
    // Packing first with the padded-to-packed call yields packed rows, batch sizes and indices
    // that agree with each other.
    Pad2PackCall pack(s);
    const std::vector<double> padded = pack_test::randomValues(s.dtype, pack.padded->elements(), 5);
    pack.padded->upload(padded);
    pack.seq_lengths->uploadInts(s.lengths);
    ASSERT_EQ(pack.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> packed = pack.packed->download();
    // Batch sizes exist only in the sorted mode, and unsorted indices only without enforce_sorted;
    // otherwise the reference gets empty vectors.
    const std::vector<int> batch_sizes = s.sorted ? pack.batch_sizes->downloadInts() : std::vector<int>();
    const std::vector<int> unsorted =
        s.sorted && !s.enforce_sorted ? pack.unsorted_indices->downloadInts() : std::vector<int>();

    Pack2PadCall unpack(s);
    unpack.packed->upload(packed);
    // The pad value is rounded through the element type, so the value the device stores equals the
    // one that is compared.
    const double pad = seq_test::roundTo(s.dtype, -3.0);
    unpack.pad_value->upload({pad});
    if (s.sorted) {
      unpack.batch_sizes->uploadInts(batch_sizes);
      if (!s.enforce_sorted) unpack.unsorted_indices->uploadInts(unsorted);
    } else {
      unpack.seq_lengths->uploadInts(s.lengths);
    }
    std::vector<int> want_lengths;
    // The reference is computed from the downloaded packed rows, without using the device's
    // unpacking.
    const std::vector<double> want =
        pack_test::pack2padReference(s, packed, pad, batch_sizes, unsorted, &want_lengths);
    ASSERT_EQ(unpack.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    EXPECT_EQ(unpack.padded->download(), want);
    EXPECT_EQ(unpack.seq_lengths->downloadInts(), want_lengths);
    // Unpacking what was packed gives the valid steps back in batch order.
    std::vector<double> masked = padded;
    // Every step at or past a sequence's length becomes the pad value, which is what unpacking
    // must produce there.
    for (int b = 0; b < s.batch; ++b)
      for (int t = s.lengths[b]; t < s.max_len; ++t)
        for (int c = 0; c < s.ci; ++c) masked[pack_test::paddedAt(s, b, t, c)] = pad;
    EXPECT_EQ(unpack.padded->download(), masked);
    // Even in the sorted modes, the lengths come back per sequence in the original batch order.
    EXPECT_EQ(unpack.seq_lengths->downloadInts(), s.lengths);
  }
}

// Device data that breaks the contract: the kernel refuses it and writes nothing.
TEST_F(Pack2PadLaunchTest, KernelRefusesDataThatBreaksTheContract) {
  emu::setDryMode(false);
  struct Row {
    const char* name;
    bool sorted;
    std::vector<int> lengths, batch_sizes, unsorted;
  };
  // The default shape has a batch of 3 and 4 steps, and the packed tensor holds 5 rows. So {2, 5,
  // 0} runs past the steps, and {4, 4, 4} needs 12 rows.
  const Row rows[] = {
      {"length beyond the padded steps", false, {2, 5, 0}, {}, {}},
      {"negative length", false, {-1, 2, 0}, {}, {}},
      {"more rows than the packed tensor holds", false, {4, 4, 4}, {}, {}},
      {"increasing batch sizes", true, {}, {2, 3, 0, 0}, {0, 1, 2}},
      {"first batch size beyond the batch", true, {}, {4, 1, 0, 0}, {0, 1, 2}},
      {"negative batch size", true, {}, {3, -1, 0, 0}, {0, 1, 2}},
      {"indices that are no permutation", true, {}, {3, 1, 0, 0}, {0, 0, 2}},
      {"index out of range", true, {}, {3, 1, 0, 0}, {0, 3, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PackShape s;
    s.sorted = row.sorted;
    s.rows = 5;
    Pack2PadCall call(s);
    if (row.sorted) {
      call.batch_sizes->uploadInts(row.batch_sizes);
      call.unsorted_indices->uploadInts(row.unsorted);
    } else {
      call.seq_lengths->uploadInts(row.lengths);
    }
    // The bytes taken before the run let the test prove that the refused kernel wrote nothing.
    const std::vector<unsigned char> before = call.padded->downloadBytes();
    // The call itself succeeds; the refusal appears only as an error status when the queue is
    // synchronized.
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(syncStatus(), vuskSuccess);
    EXPECT_EQ(call.padded->downloadBytes(), before);
  }
  // More steps than the padded tensor has, through a longer batch_sizes.
  PackShape s;
  s.sorted = s.enforce_sorted = true;
  s.rows = 6;
  Pack2PadCall call(s);
  // A batch_sizes of 5 entries passes the host checks. Five steps of one sequence each then run
  // past the 4 padded steps.
  call.batch_sizes_desc = call.make(OVRA_DTYPE_INT32, {5});
  seq_test::Tensor longer(OVRA_DTYPE_INT32, {5});
  longer.uploadInts({1, 1, 1, 1, 1});
  // The call's own batch-sizes tensor holds only 4 entries, so it points at a tensor of 5.
  call.batch_sizes_ptr = longer.ptr;
  const std::vector<unsigned char> before = call.padded->downloadBytes();
  ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_NE(syncStatus(), vuskSuccess);
  EXPECT_EQ(call.padded->downloadBytes(), before);
}

TEST_F(Pack2PadLaunchTest, FailedLaunchIsReported) {
  for (bool sorted : {false, true}) {
    // The fault is injected at the launch and, separately, at the push of the launch
    // configuration. Each site must turn into EXECUTION_FAILED and an error line naming the
    // kernel.
    for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
      PackShape s;
      s.sorted = sorted;
      Pack2PadCall call(s);
      emu::injectFault(site, vuskErrorUnknown);
      // Discarding earlier output leaves the log holding only this call's lines.
      takeLog();
      EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
      const std::string text = takeLog();
      EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: ", 0), 0u) << text;
      EXPECT_NE(text.find(sorted ? "QDXSortedPack2Pad" : "QDXFasterTransformerPack2Pad"), std::string::npos) << text;
      // A failed call must leave no recording level open on this thread.
      EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
      emu::clearFaults();
    }
  }
  // No cores per cluster: a launch of zero-wide tasks, refused and reported.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 518, 0));
  Pack2PadCall call{PackShape()};
  EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
}

// ---- environment cases (fresh process) --------------------------------------------

CHILD_TEST(Pack2PadChild, VerboseLines) {
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    PackShape sorted;
    sorted.sorted = true;
    // The three calls produce the three expected lines in order: first the sorted Block launch,
    // then padding removal on the default model, then on QDX370.
    ASSERT_EQ(Pack2PadCall(sorted).run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(Pack2PadCall(PackShape()).run(handle), OVRA_STATUS_SUCCESS);
    emu::setDeviceModel(0, "QDX370");
    // A cluster limit of 4 on QDX370 gives the third line, a Qat launch as Union1 {4, 4, 1}.
    emu::setClusterLimit(0, 4);
    ASSERT_EQ(Pack2PadCall(PackShape()).run(handle), OVRA_STATUS_SUCCESS);
  }
}

TEST(Pack2PadEnv, VerboseLines) {
  // OVRA_CPP_VMODULE turns on level-5 lines for the pack2pad module only, and only in the child
  // process.
  const ovra_test::ChildResult r =
      ovra_test::runInChild("Pack2PadChild.VerboseLines", {{"OVRA_CPP_VMODULE", "pack2pad=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // logBodies strips each line's fixed head, so only the message bodies are compared.
  EXPECT_EQ(ovra_test::logBodies(r.out),
            (std::vector<std::string>{"[Vlog]: Launch Kernel QDXSortedPack2Pad<<<Union0, 4, 8, 1>>>",
                                      "[Vlog]: Launch Kernel QDXFasterTransformerPack2Pad<<<Union1, 4, 8, 1>>>",
                                      "[Vlog]: Launch Kernel QDXFasterTransformerPack2PadQat<<<Union1, 4, 4, 1>>>"}))
      << r.out;
}

CHILD_TEST(Pack2PadChild, RecordedCases) {
  pack_test::expectRecordedCases<Pack2PadCall>("pack2pad", __FILE__, OVRA_DTYPE_INT8, OVRA_DTYPE_HALF, [](Pack2PadCall& c) { c.pad_ptr = nullptr; });
}

TEST(Pack2PadEnv, RecordedCasesMatchGoldenFiles) {
  // The child records cases with OVRA_GEN_CASE set to 1, and its exit code reports whether its own
  // checks passed.
  const ovra_test::ChildResult r = ovra_test::runInChild("Pack2PadChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
