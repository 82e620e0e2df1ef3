// PQ remove: every check in its order, the kernel and its arguments by arch,
// the removal on the emulated device (the later entries move down), refused
// data, the recorded case, and the snapshot copy genInput<unsigned char>.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/pq_add/pq_capture.h"
#include "kernels/pq_add/pq_test_util.h"
#include "kernels/pq_remove/pq_remove.h"
#include "support/child_process.h"

namespace {

using namespace pq_test;
using ovra_test::errorLine;

// Defaults make a valid call: codes m = 32 by 5 entries, 5 ids, three lists, removing entry 2 of
// list 1. With codes left empty, runRemove runs in dry mode.
struct RemoveCall {
  std::string model = "QDX370";
  bool null_handle = false, null_codes_desc = false, null_ids_desc = false, null_sizes_desc = false;
  bool null_codes = false, null_ids = false, null_sizes = false;
  ovraDataType_t codes_dt = OVRA_DTYPE_UINT8, ids_dt = OVRA_DTYPE_INT32, sizes_dt = OVRA_DTYPE_INT32;
  std::vector<int> codes_dims{32, 5}, ids_dims{5}, sizes_dims{3};
  int nlist_idx = 1, offset = 2;
  // Device data (run for real when set): the list, and the sizes of every list.
  std::vector<uint8_t> codes;
  std::vector<int32_t> ids, sizes;
};

struct RemoveOutcome {
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  vuskError_t sync = vuskSuccess;
  std::string log;
  std::vector<emu::LaunchRecord> launches;
  std::vector<uint8_t> codes;
  std::vector<int32_t> ids, sizes;
};

// Runs for real only when codes are given; otherwise dry mode validates and logs the launch
// without running it.
RemoveOutcome runRemove(const RemoveCall& c) {
  RemoveOutcome out;
  EXPECT_TRUE(emu::setDevices({c.model}));
  const bool real = !c.codes.empty();
  emu::setDryMode(!real);
  ovraHandle_t handle = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  {
    Tensor codes_t(c.codes_dt, c.codes_dims), ids_t(c.ids_dt, c.ids_dims), sizes_t(c.sizes_dt, c.sizes_dims);
    // Each buffer is at least 4096 bytes, so dry calls with no data still pass pointers into live
    // blocks; uploads of zero bytes then copy nothing.
    DeviceBuffer codes(std::max<size_t>(c.codes.size(), 4096)), ids(std::max<size_t>(c.ids.size() * 4, 4096));
    DeviceBuffer sizes(std::max<size_t>(c.sizes.size() * 4, 4096));
    codes.upload(c.codes.data(), c.codes.size());
    ids.upload(c.ids.data(), c.ids.size() * 4);
    sizes.upload(c.sizes.data(), c.sizes.size() * 4);
    // Cleared right before the call so launches holds only ovraPqRemove's records.
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture capture;
    out.status = ovraPqRemove(c.null_handle ? nullptr : handle, c.null_codes_desc ? nullptr : codes_t.desc(),
                              c.null_codes ? nullptr : static_cast<unsigned char*>(codes.get()),
                              c.null_ids_desc ? nullptr : ids_t.desc(),
                              c.null_ids ? nullptr : static_cast<int*>(ids.get()),
                              c.null_sizes_desc ? nullptr : sizes_t.desc(),
                              c.null_sizes ? nullptr : static_cast<int*>(sizes.get()), c.nlist_idx, c.offset);
    out.log = capture.text();
    out.launches = emu::launchLog();
    // Synced after the call in both modes; device-side refusal appears only as this error.
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    out.sync = vuskQueueSync(queue);
    // Downloads are the same lengths as the uploads, so entries past the new size are included.
    if (real) {
      out.codes = codes.download<uint8_t>(c.codes.size());
      out.ids = ids.download<int32_t>(c.ids.size());
      out.sizes = sizes.download<int32_t>(c.sizes.size());
    }
  }
  ovraDestroy(handle);
  return out;
}

// A real list of n entries (ids 100..), in list nlist_idx of three.
RemoveCall realCall(int m, int n, int nlist_idx, int offset) {
  // The other two lists are given a stored size of 9, which the kernel must leave unchanged; ids
  // come from randomList with seed 7 and start at 100.
  RemoveCall c;
  const HostList l = randomList(m, n, 7, 100);
  c.codes = l.codes;
  c.ids = l.ids;
  c.sizes = {9, 9, 9};
  c.sizes[nlist_idx] = n;
  c.codes_dims = {m, n};
  c.ids_dims = {n};
  c.nlist_idx = nlist_idx;
  c.offset = offset;
  return c;
}

using PqRemove = PqLogTest;

// Prefix shared by every argument-check message; the arch check uses its own wording.
const std::string P = "ovraPqRemove check failed: ";

// Each case breaks its own check and often a later one too, so the single logged line proves which
// check runs first. Handle nulls the codes descriptor as well, IdsDim also sets an INT8 codes type
// (dimensions before types), and OffsetPastEnd also nulls codes (offset before pointers).
TEST_F(PqRemove, ChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(RemoveCall&);
    ovraStatus_t status;
    std::string error;
  };
  const Case cases[] = {
      {"Handle", [](RemoveCall& c) { c.null_handle = c.null_codes_desc = true; }, OVRA_STATUS_BAD_PARAM,
       P + "handle != NULL. "},
      {"AllDescs", [](RemoveCall& c) { c.null_codes_desc = c.null_ids_desc = c.null_sizes_desc = true; },
       OVRA_STATUS_BAD_PARAM, P + "codes_desc != NULL. "},
      {"IdsDesc", [](RemoveCall& c) { c.null_ids_desc = true; }, OVRA_STATUS_BAD_PARAM, P + "code_ids_desc != NULL. "},
      {"SizesDesc", [](RemoveCall& c) { c.null_sizes_desc = true; }, OVRA_STATUS_BAD_PARAM,
       P + "every_list_size_desc != NULL. "},
      {"CodesDim", [](RemoveCall& c) { c.codes_dims = {32, 5, 1}; c.null_codes = true; }, OVRA_STATUS_BAD_PARAM,
       P + "codes_dim == 2. "},
      {"IdsDim", [](RemoveCall& c) { c.ids_dims = {5, 1}; c.codes_dt = OVRA_DTYPE_INT8; }, OVRA_STATUS_BAD_PARAM,
       P + "code_ids_dim == 1. "},
      {"SizesDim", [](RemoveCall& c) { c.sizes_dims = {3, 1}; }, OVRA_STATUS_BAD_PARAM, P + "every_list_size_dim == 1. "},
      {"CodesType", [](RemoveCall& c) { c.codes_dt = OVRA_DTYPE_INT8; }, OVRA_STATUS_BAD_PARAM,
       P + "codes_dtype == OVRA_DTYPE_UINT8. "},
      {"IdsType", [](RemoveCall& c) { c.ids_dt = OVRA_DTYPE_FLOAT; }, OVRA_STATUS_BAD_PARAM,
       P + "code_ids_dtype == OVRA_DTYPE_INT32. "},
      {"SizesType", [](RemoveCall& c) { c.sizes_dt = OVRA_DTYPE_FLOAT; }, OVRA_STATUS_BAD_PARAM,
       P + "every_list_size_dtype == OVRA_DTYPE_INT32. "},
      {"Arch", [](RemoveCall& c) { c.model = "QDX290"; c.codes_dims = {16, 5}; }, OVRA_STATUS_MISMATCH,
       "ovraPqRemove arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series"},
      {"CodesAsEntriesByM", [](RemoveCall& c) { c.codes_dims = {5, 32}; c.ids_dims = {32}; }, OVRA_STATUS_BAD_PARAM,
       P + "m == 32 || m == 64. "},
      {"IdsLonger", [](RemoveCall& c) { c.codes_dims = {64, 5}; c.ids_dims = {6}; }, OVRA_STATUS_BAD_PARAM,
       P + "n == code_ids_dims[0]. "},
      {"NoLists", [](RemoveCall& c) { c.sizes_dims = {0}; }, OVRA_STATUS_BAD_PARAM, P + "nlist > 0. "},
      {"NegativeList", [](RemoveCall& c) { c.nlist_idx = -1; }, OVRA_STATUS_BAD_PARAM, P + "nlist_idx >= 0. "},
      {"ListPastEnd", [](RemoveCall& c) { c.nlist_idx = 3; }, OVRA_STATUS_BAD_PARAM, P + "nlist_idx < nlist. "},
      {"NegativeOffset", [](RemoveCall& c) { c.offset = -1; }, OVRA_STATUS_BAD_PARAM, P + "offset >= 0. "},
      {"OffsetPastEnd", [](RemoveCall& c) { c.offset = 5; c.null_codes = true; }, OVRA_STATUS_BAD_PARAM,
       P + "offset < n. "},
      {"Codes", [](RemoveCall& c) { c.null_codes = c.null_ids = true; }, OVRA_STATUS_BAD_PARAM, P + "codes != NULL. "},
      {"Ids", [](RemoveCall& c) { c.null_ids = true; }, OVRA_STATUS_BAD_PARAM, P + "code_ids != NULL. "},
      {"Sizes", [](RemoveCall& c) { c.null_sizes = true; }, OVRA_STATUS_BAD_PARAM, P + "every_list_size != NULL. "},
  };
  // Each case starts from the default call in dry mode and expects exactly one error line and no
  // launch.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RemoveCall c;
    k.change(c);
    const RemoveOutcome out = runRemove(c);
    EXPECT_EQ(out.status, k.status);
    EXPECT_EQ(out.log, errorLine(k.error));
    EXPECT_TRUE(out.launches.empty());
  }
}

// The launch arguments start with nlist_idx and offset. The next three arguments are not compared,
// and the rest must equal ints[2..]: nlist 3 and m 64 on QDX370, only m 64 on QDX590. That gives 4
// + 3 = 7 and 3 + 3 = 6 arguments.
TEST_F(PqRemove, KernelByArch) {
  struct Row {
    const char* model;
    const char* kernel;
    std::vector<int64_t> ints;  // nlist_idx, offset, then nlist and m (or m)
  };
  const Row rows[] = {{"QDX370", "QDXProductQuantizationRemoveBlock", {1, 4, 3, 64}},
                      {"QDX590", "QDX590ProductQuantizationRemoveBlock", {1, 4, 64}}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    RemoveCall c;
    c.model = r.model;
    c.codes_dims = {64, 5};
    c.offset = 4;
    const RemoveOutcome out = runRemove(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    ASSERT_EQ(out.launches.size(), 1u);
    const emu::LaunchRecord& l = out.launches[0];
    EXPECT_EQ(shortName(l.kernel), r.kernel);
    EXPECT_EQ(l.type, VUSK_FUNC_TYPE_BLOCK);
    EXPECT_EQ(l.dim.x * l.dim.y * l.dim.z, 1u);
    ASSERT_EQ(l.args.size(), r.ints.size() + 3);
    EXPECT_EQ(l.args[0].i, r.ints[0]);
    EXPECT_EQ(l.args[1].i, r.ints[1]);
    // i + 3 skips the three uncompared arguments.
    for (size_t i = 2; i < r.ints.size(); ++i) EXPECT_EQ(l.args[i + 3].i, r.ints[i]);
  }
  // A fault when pushing the launch configuration turns the default dry call into
  // OVRA_STATUS_EXECUTION_FAILED.
  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  EXPECT_EQ(runRemove(RemoveCall()).status, OVRA_STATUS_EXECUTION_FAILED);
  // The policy: one Block task; null arguments refused.
  vuskDim3_t dim;
  vuskFunctionType_t type;
  EXPECT_EQ(pqRemovePolicyFunc(nullptr, &dim, &type), OVRA_STATUS_BAD_PARAM);
}

// The cases remove the first entry, a middle one and the last (offset 5 of 6), and empty a
// one-entry list (n 1, offset 0).
TEST_F(PqRemove, RemovesOnDevice) {
  struct Case {
    const char* model;
    int m, n, nlist_idx, offset;
  };
  const Case cases[] = {{"QDX370", 32, 6, 1, 2}, {"QDX370", 64, 6, 0, 0}, {"QDX590", 32, 6, 2, 5},
                        {"QDX590", 64, 1, 1, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.model) + " m" + std::to_string(k.m) + " offset" + std::to_string(k.offset));
    const RemoveCall c = realCall(k.m, k.n, k.nlist_idx, k.offset);
    const RemoveOutcome out = runRemove(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS);
    ASSERT_EQ(out.sync, vuskSuccess);
    // Expected: the entries after offset move down by one, codes and ids alike.
    const int n = k.n, nn = n - 1;
    std::vector<uint8_t> codes;
    // The expected codes are repacked with stride nn. With m 32 and n 6, each row drops one byte,
    // giving 32 x 5 = 160 bytes.
    for (int s = 0; s < k.m; ++s)
      for (int e = 0; e < n; ++e)
        if (e != k.offset) codes.push_back(c.codes[size_t(s) * n + e]);
    std::vector<int32_t> ids = c.ids;
    ids.erase(ids.begin() + k.offset);
    // Only the first nn * m bytes and nn ids are compared; the trailing entry slot is left
    // unchecked.
    EXPECT_EQ(std::vector<uint8_t>(out.codes.begin(), out.codes.begin() + size_t(nn) * k.m), codes);
    EXPECT_EQ(std::vector<int32_t>(out.ids.begin(), out.ids.begin() + nn), ids);
    // Only the target list's size drops by one; the other lists keep 9.
    std::vector<int32_t> sizes = c.sizes;
    sizes[k.nlist_idx] = nn;
    EXPECT_EQ(out.sizes, sizes);
  }
}

// The stored size is what the kernel goes by: an offset past it (or an empty
// list) is refused on the device, and nothing changes.
TEST_F(PqRemove, KernelRefusesBrokenSizes) {
  // The descriptors still say 6 entries, so the host checks pass; stored sizes of 0 and 2 are both
  // at or below offset 3, and the device refuses without writing.
  for (int stored : {0, 2}) {
    RemoveCall c = realCall(32, 6, 1, 3);
    c.sizes[1] = stored;
    const RemoveOutcome out = runRemove(c);
    EXPECT_EQ(out.status, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(out.sync, vuskErrorLaunchFailure);
    EXPECT_EQ(out.codes, c.codes);
    EXPECT_EQ(out.ids, c.ids);
    EXPECT_EQ(out.sizes, c.sizes);
  }
}

// A NULL destination makes genInput fail with OVRA_STATUS_ALLOC_FAILED, log the malloc message and
// leave desc NULL.
TEST_F(PqRemove, SnapshotCopy) {
  ovraTensorStruct* desc = nullptr;
  unsigned char src[4] = {1, 2, 3, 4};
  EXPECT_EQ(ovra_extra::genInput<unsigned char>(desc, src, nullptr, {32, 4}), OVRA_STATUS_ALLOC_FAILED);
  EXPECT_EQ(desc, nullptr);
  EXPECT_EQ(logText(), errorLine("[ovraPqRemove]: gencase qdx memory malloc failed !!"));
  // An empty shape copies one element; {m, 0} copies nothing.
  DeviceBuffer from(8), to(8);
  from.upload(src, 4);
  EXPECT_EQ(ovra_extra::genInput<unsigned char>(desc, static_cast<unsigned char*>(from.get()),
                                                static_cast<unsigned char*>(to.get()), {}),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(to.download<uint8_t>(1)[0], 1);
  // The dims buffer of 8 entries is more than either shape here needs.
  int dim = -1, dims[8];
  ovraGetTensorDescriptor(desc, nullptr, nullptr, &dim, dims);
  EXPECT_EQ(dim, 0);
  ovraDestroyTensorDescriptor(desc);
  desc = nullptr;
  EXPECT_EQ(ovra_extra::genInput<unsigned char>(desc, static_cast<unsigned char*>(from.get()),
                                                static_cast<unsigned char*>(to.get()), {32, 0}),
            OVRA_STATUS_SUCCESS);
  ovraDataType_t dtype;
  ovraGetTensorDescriptor(desc, nullptr, &dtype, &dim, dims);
  EXPECT_EQ(dtype, OVRA_DTYPE_UINT8);
  EXPECT_EQ(dim, 2);
  EXPECT_EQ(dims[1], 0);
  ovraDestroyTensorDescriptor(desc);
}

// Runs in a child with recording enabled. Each report prints the log, then the status, the
// open-level count and the live blocks gained since the start, for the RecordedCase test to
// compare.
CHILD_TEST(PqRemoveEnvChild, Record) {
  const size_t blocks = emu::memoryStats().live_blocks;
  auto report = [&](const char* what, const RemoveCall& c) {
    const RemoveOutcome out = runRemove(c);
    std::fputs(out.log.c_str(), stdout);
    std::printf("%s %d %d %d\n", what, static_cast<int>(out.status), ovra_extra::gen_case::detail::threadOpenLevels(),
                static_cast<int>(emu::memoryStats().live_blocks - blocks));
  };
  report("recorded", realCall(32, 3, 1, 1));
  RemoveCall longer = realCall(32, 3, 1, 1);
  // The stored size of 4 exceeds the 3 entries the descriptors describe, which the recording path
  // checks and logs.
  longer.sizes[1] = 4;  // more entries stored than the descriptors describe
  report("longer", longer);
  // Skips 3 allocations so the fault falls after runRemove's three buffers.
  emu::injectFault(emu::FaultSite::Malloc, vuskErrorMemoryAllocation, 3);  // after the set-up's three buffers
  report("malloc", realCall(32, 3, 1, 1));
}

// Lines starting with '[' are log lines; the rest are the report lines, which must show each
// status with no open levels and no leaked blocks.
TEST(PqRemoveEnv, RecordedCase) {
  const ovra_test::ChildResult r = ovra_test::runInChild("PqRemoveEnvChild.Record", {{"OVRA_GEN_CASE", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string statuses;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '[') statuses += line + "\n";
  EXPECT_EQ(statuses, "recorded 0 0 0\nlonger 3 0 0\nmalloc 2 0 0\n") << r.out;
  // The list-size message appears only in the child's output, from the longer case.
  EXPECT_NE(r.out.find("ovraPqRemove check failed: list_size >= 1 && list_size <= n. "), std::string::npos);
  const std::string folder = r.workdir + "/gen_case/pq_remove";
  const std::vector<std::string> files = listFiles(folder);
  // The three reports leave exactly one recorded file, and its text must match the golden file.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(readText(folder + "/" + files[0]), golden(__FILE__, "pq_remove.prototxt"));
}

}  // namespace
