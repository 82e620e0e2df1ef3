/*
 * Runs one ovraPqAdd call in one of two ways. runAdd fills every argument from an AddCall and
 * calls into the runtime in dry mode, keeping the status, the captured log and the launch records.
 * runNumericAdd builds seeded data from an AddSetup and computes the expected lists on the host
 * with referenceEncode. It then runs the add on the emulated device, syncs the queue and downloads
 * the destination lists cut by the sizes afterwards. Both select the device model before
 * ovraCreate and keep every tensor and buffer inside an inner scope, so these are released before
 * ovraDestroy.
 */
#ifndef OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
#define OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
// One ovraPqAdd call in dry mode, valid by default (mode 2, two lists, four
// vectors of 256 floats, 32 sub-quantisers); cases change fields.
#include <set>
#include <string>
#include <vector>

#include "pq_test_util.h"

namespace pq_test {

// Shape and element type of one tensor descriptor; when null is set, runAdd passes NULL for that
// descriptor but still passes the data pointer.
struct Desc {
  ovraDataType_t dtype;
  std::vector<int> dims;
  bool null = false;
};

// The defaults agree with each other: 4 vectors of 256 floats, 2 lists, and a code book of 256
// code words by 32 sub-quantisers by 8 floats, where 32 x 8 = 256.
struct AddCall {
  std::string model = "QDX370";
  int cluster_limit = 8;
  int mode = 2;
  bool null_handle = false;
  Desc add{OVRA_DTYPE_FLOAT, {4, 256}}, residual{OVRA_DTYPE_FLOAT, {4, 256}}, add_ids{OVRA_DTYPE_INT32, {4}};
  Desc coarse{OVRA_DTYPE_FLOAT, {2, 256}}, code_book{OVRA_DTYPE_FLOAT, {256, 32, 8}};
  Desc src_lib{OVRA_DTYPE_INT32, {2}}, src_lib_ids{OVRA_DTYPE_INT32, {2}}, dst_lib{OVRA_DTYPE_INT32, {2}};
  Desc dst_lib_ids{OVRA_DTYPE_INT32, {2}}, list_ids{OVRA_DTYPE_INT32, {2}}, insert{OVRA_DTYPE_INT32, {2}};
  Desc sizes{OVRA_DTYPE_INT32, {2}};
  // These are the strings runAdd hands to ptr, not the field names: for example "residual_add",
  // "coarse_center" or "every_list_size".
  std::set<std::string> null_data;  // names of data arguments passed as NULL
  // When set, the src_lib pointer is reused for dst_lib, so "dst_lib" in null_data has no effect;
  // a NULL src_lib then makes both NULL.
  bool same_lib_arrays = false;     // dst_lib is src_lib
};

// status stays OVRA_STATUS_INTERNAL_ERROR only if the call is never reached; launches holds just
// this call's records.
struct Outcome {
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  std::string log;
  std::vector<emu::LaunchRecord> launches;
  vuskQueue_t queue = nullptr;
};

// Dry mode: the runtime validates and logs the launch, nothing runs; every
// data pointer starts inside one live block.
inline Outcome runAdd(const AddCall& c) {
  Outcome out;
  // Device 0 gets the cluster limit; both calls report failure through EXPECT rather than stopping
  // the test.
  EXPECT_TRUE(emu::setDevices({c.model}));
  EXPECT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  // Dry mode is set before the handle is created and is not turned off here; each test fixture's
  // emu::reset runs between cases.
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ovraGetQueue(handle, &out.queue);
  {
    // Same order as the descriptor arguments of ovraPqAdd, so desc(i) and the slot numbers below
    // line up with it.
    const Desc* descs[12] = {&c.add,     &c.residual,    &c.add_ids,  &c.coarse, &c.code_book, &c.src_lib,
                             &c.src_lib_ids, &c.dst_lib, &c.dst_lib_ids, &c.list_ids, &c.insert, &c.sizes};
    std::vector<std::unique_ptr<Tensor>> t;
    for (const Desc* d : descs) t.emplace_back(new Tensor(d->dtype, d->dims));
    // Returns NULL for a descriptor marked null; the Tensor is built either way, so indices into t
    // stay aligned with descs.
    auto desc = [&](int i) { return descs[i]->null ? nullptr : t[i]->desc(); };
    // One 1 MiB block holds all twelve arguments at 4096-byte slots: slot 11 starts at 45056, far
    // inside 1048576, so each pointer lies in live memory even though nothing is written.
    DeviceBuffer block(size_t(1) << 20);
    char* base = static_cast<char*>(block.get());
    auto ptr = [&](const char* name, int slot) -> char* {
      return c.null_data.count(name) ? nullptr : base + slot * 4096;
    };
    float* add = reinterpret_cast<float*>(ptr("add", 0));
    float* residual = reinterpret_cast<float*>(ptr("residual_add", 1));
    int* add_ids = reinterpret_cast<int*>(ptr("add_ids", 2));
    float* coarse = reinterpret_cast<float*>(ptr("coarse_center", 3));
    float* code_book = reinterpret_cast<float*>(ptr("code_book", 4));
    auto src_lib = reinterpret_cast<unsigned char**>(ptr("src_lib", 5));
    auto src_lib_ids = reinterpret_cast<int**>(ptr("src_lib_ids", 6));
    // The same pointer value, not a second array, which is what an in-place add with one pointer
    // array looks like to the runtime.
    auto dst_lib = c.same_lib_arrays ? src_lib : reinterpret_cast<unsigned char**>(ptr("dst_lib", 7));
    auto dst_lib_ids = reinterpret_cast<int**>(ptr("dst_lib_ids", 8));
    int* list_ids = reinterpret_cast<int*>(ptr("list_ids_for_add", 9));
    int* insert = reinterpret_cast<int*>(ptr("insert_num_per_list", 10));
    int* sizes = reinterpret_cast<int*>(ptr("every_list_size", 11));
    // Cleared just before the call so launches reflect only ovraPqAdd, not set-up work.
    emu::clearLaunchLog();
    // Captures only lines logged while this scope is alive; text is read before the capture ends.
    quill_extra::ScopedLogCapture capture;
    // With null_handle the real handle is still created and later destroyed, so only the argument
    // differs.
    out.status = ovraPqAdd(c.null_handle ? nullptr : handle, desc(0), add, desc(1), residual, desc(2), add_ids,
                           desc(3), coarse, desc(4), code_book, desc(5), src_lib, desc(6), src_lib_ids, desc(7),
                           dst_lib, desc(8), dst_lib_ids, desc(9), list_ids, desc(10), insert, desc(11), sizes,
                           c.mode);
    out.log = capture.text();
    out.launches = emu::launchLog();
  }
  ovraDestroy(handle);
  return out;
}

// ---- one add that runs on the emulated device ----------------------------------------
// Mode 2 by default: three lists of 3, 0 and 5 entries; seven new vectors,
// list 2 named twice and one row left over.
struct AddSetup {
  // d / m gives the sub-vector length; the defaults give 256 / 32 = 8.
  int mode = 2, batch = 7, d = 256, m = 32;
  std::vector<int> old_sizes{3, 0, 5};
  // Rows are dealt in pick order: rows 0-2 go to list 2, rows 3-4 to list 0, row 5 to list 2, and
  // row 6 goes nowhere.
  std::vector<int> picks{2, 0, 2}, counts{3, 2, 1};  // one row left over
  bool in_place = false;                               // destinations are the source buffers
  // Applied to the added vectors and the code book but not to the coarse centres.
  float offset = 0;  // added to every vector and code word element: distances far below the norms
  const char* model = "QDX370";
  // A runtime fault injected for the call itself (after the set-up's own allocations and copies).
  bool inject = false;
  // Used only when inject is set; the fault is armed just before ovraPqAdd.
  emu::FaultSite fault_site = emu::FaultSite::Malloc;
  vuskError_t fault_code = vuskErrorUnknown;
  // Passed unchanged to emu::injectFault.
  int fault_skip = 0;
};

// expected comes from the host reference and after is downloaded from the device, cut by
// sizes_after; sync is the queue's result after the call.
struct AddResult {
  ovraStatus_t status;
  vuskError_t sync;
  std::vector<HostList> before, after;
  std::vector<int32_t> sizes_after;
  std::vector<HostList> expected;
};

inline AddResult runNumericAdd(const AddSetup& s) {
  // Value-initialised, so status and sync are zero until the call and the sync set them.
  AddResult r{};
  EXPECT_TRUE(emu::setDevices({s.model}));
  // Integer division: each case keeps d a multiple of m (768 / 64 = 12, 1024 / 64 = 16, 512 / 32 =
  // 16).
  const int nlist = static_cast<int>(s.old_sizes.size()), dsub = s.d / s.m;
  std::vector<float> add = uniformFloats(size_t(s.batch) * s.d, 11);
  const std::vector<float> coarse = uniformFloats(size_t(nlist) * s.d, 12);
  std::vector<float> code_book = uniformFloats(size_t(256) * s.d, 13);
  for (float& v : add) v += s.offset;
  for (float& v : code_book) v += s.offset;
  std::vector<int32_t> add_ids(size_t(s.batch));
  // Ids from 1000 do not collide with old ids, which start at 100 * j (list 2 holds 200-204).
  for (int i = 0; i < s.batch; ++i) add_ids[i] = 1000 + i;
  for (int j = 0; j < nlist; ++j) r.before.push_back(randomList(s.m, s.old_sizes[j], 20 + j, 100 * j));

  // Expected lists: old entries, then the rows dealt out in pick order.
  std::vector<std::vector<int>> rows_of(static_cast<size_t>(nlist));
  // row is the next unassigned row of the batch. The inner loop stops on a pick outside [0,
  // nlist), on a non-positive count, or once all rows are used. For example, picks {0, 1} with
  // counts {5, 3} give list 0 rows 0-4 and list 1 rows 5-6.
  int row = 0;
  // Broken picks and counts past the batch are refused by the kernel: they expect nothing.
  for (size_t i = 0; i < s.picks.size(); ++i)
    for (int k = 0; k < s.counts[i] && s.picks[i] >= 0 && s.picks[i] < nlist && row < s.batch; ++k)
      rows_of[s.picks[i]].push_back(row++);
  // Each list's capacity is exactly its expected final size, so the device blocks hold no spare
  // entries (DeviceIndex still allocates at least one).
  std::vector<int> capacity;
  for (int j = 0; j < nlist; ++j) {
    const HostList& old = r.before[j];
    const int n = old.size(), nn = n + static_cast<int>(rows_of[j].size());
    HostList e;
    // Codes are sub-quantiser major: entry k of sub-quantiser q sits at q * nn + k. The old codes
    // are copied from stride n to stride nn, so new entries land at n + k in each row.
    e.codes.resize(size_t(nn) * s.m);
    for (int q = 0; q < s.m; ++q)
      for (int k = 0; k < n; ++k) e.codes[size_t(q) * nn + k] = old.codes[size_t(q) * n + k];
    e.ids = old.ids;
    for (size_t k = 0; k < rows_of[j].size(); ++k) {
      const int rr = rows_of[j][k];
      std::vector<float> x(add.begin() + size_t(rr) * s.d, add.begin() + size_t(rr + 1) * s.d);
      // Mode 1 encodes the vector as is; mode 0 subtracts centre 0 and mode 2 subtracts the centre
      // of the receiving list j.
      if (s.mode != 1)
        for (int t = 0; t < s.d; ++t) x[t] = x[t] - coarse[size_t(s.mode == 2 ? j : 0) * s.d + t];
      const std::vector<uint8_t> codes = referenceEncode(x.data(), code_book, s.m, dsub);
      for (int q = 0; q < s.m; ++q) e.codes[size_t(q) * nn + n + k] = codes[q];
      e.ids.push_back(add_ids[rr]);
    }
    capacity.push_back(nn);
    r.expected.push_back(e);
  }

  ovraHandle_t handle = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  {
    // src holds the old lists; fresh has the same capacities with every list empty and is the
    // destination unless in_place.
    DeviceIndex src(s.m, r.before, capacity);
    DeviceIndex fresh(s.m, std::vector<HostList>(size_t(nlist)), capacity);
    // In place: a second pointer array naming the source buffers.
    DeviceBuffer same_codes(size_t(nlist) * 8), same_ids(size_t(nlist) * 8);
    std::vector<void*> code_ptrs, id_ptrs;
    for (int j = 0; j < nlist; ++j) {
      code_ptrs.push_back(src.codes(j));
      id_ptrs.push_back(src.ids(j));
    }
    same_codes.upload(code_ptrs.data(), size_t(nlist) * 8);
    same_ids.upload(id_ptrs.data(), size_t(nlist) * 8);
    void* dst_codes = s.in_place ? same_codes.get() : fresh.codeArray();
    void* dst_ids = s.in_place ? same_ids.get() : fresh.idArray();

    Tensor add_t(OVRA_DTYPE_FLOAT, {s.batch, s.d}), residual_t(OVRA_DTYPE_FLOAT, {s.batch, s.d});
    Tensor ids_t(OVRA_DTYPE_INT32, {s.batch}), coarse_t(OVRA_DTYPE_FLOAT, {nlist, s.d});
    Tensor book_t(OVRA_DTYPE_FLOAT, {256, s.m, dsub}), lists_t(OVRA_DTYPE_INT32, {nlist});
    const int picks = static_cast<int>(s.picks.size());
    Tensor picks_t(OVRA_DTYPE_INT32, {picks});
    DeviceBuffer add_mem(add.size() * 4), residual_mem(add.size() * 4), ids_mem(add_ids.size() * 4);
    DeviceBuffer coarse_mem(coarse.size() * 4), book_mem(code_book.size() * 4);
    // The extra 4 bytes keep the allocation non-empty when picks is empty.
    DeviceBuffer picks_mem(size_t(picks) * 4 + 4), counts_mem(size_t(picks) * 4 + 4);
    add_mem.upload(add.data(), add.size() * 4);
    ids_mem.upload(add_ids.data(), add_ids.size() * 4);
    coarse_mem.upload(coarse.data(), coarse.size() * 4);
    book_mem.upload(code_book.data(), code_book.size() * 4);
    picks_mem.upload(s.picks.data(), size_t(picks) * 4);
    counts_mem.upload(s.counts.data(), size_t(picks) * 4);
    // Mode 1 passes NULL for both the residual and coarse descriptors and their data.
    const bool centres = s.mode != 1;
    // Armed after every set-up allocation and upload, so only work done by the call itself can be
    // hit.
    if (s.inject) emu::injectFault(s.fault_site, s.fault_code, s.fault_skip);
    // The one sizes array passed is src's, for both the in-place and fresh destinations.
    r.status = ovraPqAdd(handle, add_t.desc(), static_cast<float*>(add_mem.get()),
                         centres ? residual_t.desc() : nullptr,
                         centres ? static_cast<float*>(residual_mem.get()) : nullptr, ids_t.desc(),
                         static_cast<int*>(ids_mem.get()), centres ? coarse_t.desc() : nullptr,
                         centres ? static_cast<float*>(coarse_mem.get()) : nullptr, book_t.desc(),
                         static_cast<float*>(book_mem.get()), lists_t.desc(),
                         static_cast<unsigned char**>(src.codeArray()), lists_t.desc(),
                         static_cast<int**>(src.idArray()), lists_t.desc(), static_cast<unsigned char**>(dst_codes),
                         lists_t.desc(), static_cast<int**>(dst_ids), picks_t.desc(),
                         static_cast<int*>(picks_mem.get()), picks_t.desc(), static_cast<int*>(counts_mem.get()),
                         lists_t.desc(), src.sizes(), s.mode);
    // Cleared before the sync and downloads so that only the call sees the fault.
    emu::clearFaults();
    // Device-side failures surface here, not in the returned status.
    r.sync = vuskQueueSync(queue);
    // Read from src's sizes array even when the lists were written into fresh.
    r.sizes_after = src.downloadSizes();
    // The destination lists, cut by the sizes after the add.
    for (int j = 0; j < nlist; ++j) {
      const DeviceIndex& dst = s.in_place ? src : fresh;
      HostList l;
      const int nn = r.sizes_after[j];
      std::vector<uint8_t> codes(size_t(nn) * s.m);
      std::vector<int32_t> ids(static_cast<size_t>(nn));
      // Empty lists skip the copies and leave codes and ids empty.
      if (nn > 0) {
        EXPECT_EQ(vuskMemcpy(codes.data(), dst.codes(j), codes.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
        EXPECT_EQ(vuskMemcpy(ids.data(), dst.ids(j), ids.size() * 4, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
      }
      l.codes = codes;
      l.ids = ids;
      r.after.push_back(l);
    }
  }
  ovraDestroy(handle);
  return r;
}

}  // namespace pq_test

#endif  // OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
