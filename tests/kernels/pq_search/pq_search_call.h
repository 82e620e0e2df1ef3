/*
 * Builds and runs one ovraPqSearch_v2 call on the emulated device and returns its status, captured
 * log, launch records and, when real data is given, the top-k rows. SearchCall holds ten tensor
 * descriptors, the device limits, flags that turn descriptors or data pointers into nulls, and
 * optional host data. runSearch sets up the emulator before creating the handle, then queries the
 * workspace size and lays out the buffers. It then applies the null flags, runs the call under log
 * capture and reads the outputs back. realSearch fills a consistent SearchCall with random lists
 * and data for a mode and shape, and reference computes the expected rows from those same fields.
 */
#ifndef OVRA_TESTS_KERNELS_PQ_SEARCH_PQ_SEARCH_CALL_H_
#define OVRA_TESTS_KERNELS_PQ_SEARCH_PQ_SEARCH_CALL_H_
// One ovraPqSearch_v2 call, valid by default (QDX370, mode 2, four lists of
// 32-byte codes, two probes, four queries of 256 floats, ten results), in dry
// mode or on real data; cases change fields.
#include <set>
#include <string>
#include <vector>

#include "kernels/pq_add/pq_test_util.h"

namespace pq_test {

// One tensor argument: its element type and dims, or, with null set, a null descriptor passed in
// its place.
struct SDesc {
  ovraDataType_t dtype;
  std::vector<int> dims;
  bool null = false;
};

struct SearchCall {
  std::string model = "QDX370";
  // A negative cores leaves the device attribute alone; any value of zero or more is written
  // before the handle is created.
  int cluster_limit = 8, job_limit = 32, cores = -1;
  int mode = 2, ntotal = 1000;
  bool null_handle = false, null_workspace = false;
  long long workspace_size = -1;  // -1: the queried size
  // The defaults agree with each other: batch 4 is the row count of query, probe, value and index,
  // and residual's 2 rows equal the probe width of 2.
  SDesc query{OVRA_DTYPE_FLOAT, {4, 256}}, residual{OVRA_DTYPE_FLOAT, {2, 256}}, coarse{OVRA_DTYPE_FLOAT, {4, 256}};
  SDesc code_book{OVRA_DTYPE_FLOAT, {256, 32, 8}}, sizes{OVRA_DTYPE_INT32, {4}}, lib{OVRA_DTYPE_INT32, {4}};
  SDesc lib_index{OVRA_DTYPE_INT32, {4}}, probe{OVRA_DTYPE_INT32, {4, 2}}, value{OVRA_DTYPE_FLOAT, {4, 10}};
  SDesc index{OVRA_DTYPE_INT32, {4, 10}};
  // Names taken from the names table in runSearch; each listed name turns that data pointer into
  // null in both dry and real runs, and names not in the table have no effect.
  std::set<std::string> null_data;
  // Real data (the call runs) when lists are given.
  std::vector<HostList> lists;
  std::vector<float> query_data, coarse_data, code_book_data;
  std::vector<int32_t> probes;
  // When set, a memory-allocation fault is armed at fault_site just before the search call, after
  // fault_skip earlier hits; runSearch clears it after the call.
  bool inject = false;
  emu::FaultSite fault_site = emu::FaultSite::Malloc;
  int fault_skip = 0;
};

struct SearchOutcome {
  // Starts as an error so an outcome the call never wrote is not mistaken for success.
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  vuskError_t sync = vuskSuccess;
  std::string log;
  std::vector<emu::LaunchRecord> launches;
  size_t workspace_size = 0;
  // Filled only for real runs; dry runs leave it empty.
  Rows rows;
};

inline SearchOutcome runSearch(const SearchCall& c) {
  SearchOutcome out;
  EXPECT_TRUE(emu::setDevices({c.model}));
  EXPECT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  EXPECT_TRUE(emu::setJobLimit(0, c.job_limit));
  if (c.cores >= 0) {
    EXPECT_TRUE(emu::setDeviceAttribute(0, 518, c.cores));
  }
  // Without lists the emulator runs dry and data pointers are placeholders; with lists the kernels
  // run on uploaded data.
  const bool real = !c.lists.empty();
  emu::setDryMode(!real);
  ovraHandle_t handle = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  {
    // The order here is the argument order of ovraPqSearch_v2 and must match names[] and both
    // pointer tables; slots 7, 8 and 9 (probe, value, index) are the ones the workspace query
    // takes.
    const SDesc* descs[10] = {&c.query, &c.residual, &c.coarse, &c.code_book, &c.sizes,
                              &c.lib,   &c.lib_index, &c.probe, &c.value,     &c.index};
    std::vector<std::unique_ptr<Tensor>> t;
    for (const SDesc* d : descs) t.emplace_back(new Tensor(d->dtype, d->dims));
    // t holds a Tensor for every slot, including null ones, so indices stay aligned; only the
    // descriptor handed out becomes null.
    auto desc = [&](int i) { return descs[i]->null ? nullptr : t[i]->desc(); };
    {
      quill_extra::ScopedLogCapture quiet;  // the query may refuse what the case breaks
      // The query's status is ignored: when a case breaks a shape, out.workspace_size stays 0 and
      // the capture keeps that refusal out of the call's log.
      ovraGetPqSearchWorkspaceSize(handle, desc(7), desc(8), desc(9), &out.workspace_size, c.mode);
    }
    // A case may force a size, as TwoStageShortWorkspace does with 100 bytes; otherwise the
    // queried size is passed on.
    const size_t ws = c.workspace_size >= 0 ? size_t(c.workspace_size) : out.workspace_size;
    // k falls back to 0 when the index descriptor has fewer than two dims, so buffer sizes below
    // stay defined for the dimension checks.
    const int batch = c.query.dims[0], k = c.index.dims.size() > 1 ? c.index.dims[1] : 0;
    // The workspace is at least one byte so a zero-size query still yields a non-null pointer;
    // block is 64 KiB to hold ten 4 KiB placeholder slots.
    DeviceBuffer block(size_t(1) << 16), workspace(std::max<size_t>(out.workspace_size, 1));
    // The extra 4 bytes keep each buffer non-empty when its host vector is empty, as in every dry
    // run.
    DeviceBuffer query(c.query_data.size() * 4 + 4), coarse(c.coarse_data.size() * 4 + 4);
    DeviceBuffer book(c.code_book_data.size() * 4 + 4), probes(c.probes.size() * 4 + 4);
    DeviceBuffer values(size_t(std::max(batch * k, 1)) * 4), ids(size_t(std::max(batch * k, 1)) * 4);
    DeviceBuffer residual(size_t(c.residual.dims[0]) * c.residual.dims[1] * 4 + 4);
    std::unique_ptr<DeviceIndex> index;
    char* base = static_cast<char*>(block.get());
    // Dry-run pointers: ten distinct non-null addresses 4096 bytes apart inside block.
    void* p[10] = {base, base + 4096, base + 8192, base + 12288, base + 16384, base + 20480, base + 24576,
                   base + 28672, base + 32768, base + 36864};
    if (real) {
      // The device index is built from the code width (code_book dims[1], that is m) and the
      // lists, and supplies the sizes, code-pointer array and id-pointer array.
      index.reset(new DeviceIndex(c.code_book.dims[1], c.lists));
      query.upload(c.query_data.data(), c.query_data.size() * 4);
      coarse.upload(c.coarse_data.data(), c.coarse_data.size() * 4);
      book.upload(c.code_book_data.data(), c.code_book_data.size() * 4);
      probes.upload(c.probes.data(), c.probes.size() * 4);
      // Output values start as NaN so a kernel that writes nothing can be told from one that
      // writes, as KernelRefusesProbeOutOfRange relies on.
      const std::vector<float> nan(size_t(batch) * k, NAN);
      values.upload(nan.data(), nan.size() * 4);
      void* q[10] = {query.get(),       residual.get(),   coarse.get(), book.get(),   index->sizes(),
                     index->codeArray(), index->idArray(), probes.get(), values.get(), ids.get()};
      std::copy(q, q + 10, p);
    }
    const char* names[10] = {"query", "residual_query", "coarse_center", "code_book", "lib_index_size",
                             "lib",   "lib_index",      "probe_index",   "topk_output_value", "topk_output_index"};
    // Applied after the real pointers are copied in, so a named null wins in both modes.
    for (int i = 0; i < 10; ++i)
      if (c.null_data.count(names[i])) p[i] = nullptr;
    // Only launches made by this call are kept, not those of earlier calls in the same test.
    emu::clearLaunchLog();
    // Armed after the workspace query and buffer setup, so the fault lands in the search call
    // itself.
    if (c.inject) emu::injectFault(c.fault_site, vuskErrorMemoryAllocation, c.fault_skip);
    quill_extra::ScopedLogCapture capture;
    // Slots 5 and 6 are passed as void** because lib and lib_index are arrays of device pointers,
    // one per list.
    out.status = ovraPqSearch_v2(c.null_handle ? nullptr : handle, desc(0), p[0], desc(1), p[1], desc(2), p[2],
                                 desc(3), p[3], desc(4), p[4], desc(5), static_cast<void**>(p[5]), desc(6),
                                 static_cast<void**>(p[6]), desc(7), p[7],
                                 c.null_workspace ? nullptr : workspace.get(), ws, desc(8), p[8], desc(9), p[9],
                                 c.mode, c.ntotal);
    out.log = capture.text();
    // Faults are cleared whether or not they fired, so an unused one cannot hit a later call.
    emu::clearFaults();
    out.launches = emu::launchLog();
    // Kernel failures surface here rather than in status, because the call only enqueues work.
    out.sync = vuskQueueSync(queue);
    if (real) {
      out.rows.values = values.download<float>(size_t(batch) * k);
      out.rows.ids = ids.download<int32_t>(size_t(batch) * k);
    }
  }
  // The handle is destroyed only after the inner block has released every buffer and tensor.
  ovraDestroy(handle);
  return out;
}

// A real search of the default shape: lists of the given sizes, random data.
inline SearchCall realSearch(int mode, const std::vector<int>& sizes, int batch, int nprobe, int topk_k, int m = 32,
                             int D = 256) {
  SearchCall c;
  c.mode = mode;
  const int nlist = static_cast<int>(sizes.size());
  int total = 0;
  for (int j = 0; j < nlist; ++j) {
    // Each list gets arguments derived from its position j, so lists differ from one another.
    c.lists.push_back(randomList(m, sizes[j], 50 + j, 1000 * j));
    total += sizes[j];
  }
  // ntotal is the sum of the list sizes, so the check that the sizes sum to at most ntotal passes;
  // e.g. {40, 0, 25, 60, 7} gives 132.
  c.ntotal = total;
  c.query = {OVRA_DTYPE_FLOAT, {batch, D}};
  // In mode 2 the residual rows must equal nprobe; other modes use 32 rows, the minimum the
  // default limits require.
  c.residual = {OVRA_DTYPE_FLOAT, {mode == 2 ? nprobe : 32, D}};
  c.coarse = {OVRA_DTYPE_FLOAT, {nlist, D}};
  // dsub is D / m; e.g. 256 / 32 gives 8, and 768 / 64 gives 12.
  c.code_book = {OVRA_DTYPE_FLOAT, {256, m, D / m}};
  c.sizes = c.lib = c.lib_index = {OVRA_DTYPE_INT32, {nlist}};
  c.probe = {OVRA_DTYPE_INT32, {batch, nprobe}};
  c.value = {OVRA_DTYPE_FLOAT, {batch, topk_k}};
  c.index = {OVRA_DTYPE_INT32, {batch, topk_k}};
  c.query_data = uniformFloats(size_t(batch) * D, 1);
  c.coarse_data = uniformFloats(size_t(nlist) * D, 2);
  c.code_book_data = uniformFloats(size_t(256) * D, 3);
  // A fixed seed keeps the probe lists the same from run to run.
  std::mt19937 gen(4);
  for (int b = 0; b < batch; ++b) {
    std::vector<int> order(static_cast<size_t>(nlist));
    for (int j = 0; j < nlist; ++j) order[j] = j;
    std::shuffle(order.begin(), order.end(), gen);
    // Each query probes the first nprobe lists of its own shuffle; the modulo wraps around if
    // nprobe exceeds nlist.
    for (int p = 0; p < nprobe; ++p) c.probes.push_back(order[p % nlist]);
  }
  // Only mode 2 takes probes; mode 1 also drops the coarse centers, so both descriptor and data
  // become null.
  if (mode != 2) {
    c.probe.null = true;
    c.null_data.insert("probe_index");
  }
  if (mode == 1) {
    c.coarse.null = true;
    c.null_data.insert("coarse_center");
  }
  return c;
}

// Batch, D, m, nprobe and topk_k are read from the descriptor dims, so they follow any later
// change to the call.
inline Rows reference(const SearchCall& c) {
  return referenceSearch(c.query_data, c.coarse_data, c.code_book_data, c.lists, c.probes, c.mode, c.query.dims[0],
                         c.query.dims[1], c.code_book.dims[1], c.probe.dims[1], c.index.dims[1]);
}

}  // namespace pq_test

#endif  // OVRA_TESTS_KERNELS_PQ_SEARCH_PQ_SEARCH_CALL_H_
