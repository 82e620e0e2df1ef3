// PQ add on the emulated device against the reference encoding: each mode,
// a list named twice, rows left over, lists that receive nothing, a
// destination that is the source buffer, both kernels, and refused data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pq_test_util.h"

namespace {

using namespace pq_test;

struct AddSetup {
  int mode = 2, batch = 7, d = 256, m = 32;
  std::vector<int> old_sizes{3, 0, 5};
  std::vector<int> picks{2, 0, 2}, counts{3, 2, 1};  // one row left over
  bool in_place = false;                               // destinations are the source buffers
  const char* model = "QDX370";
};

struct AddResult {
  ovraStatus_t status;
  vuskError_t sync;
  std::vector<HostList> before, after;
  std::vector<int32_t> sizes_after;
  std::vector<HostList> expected;
};

AddResult runNumericAdd(const AddSetup& s) {
  AddResult r{};
  EXPECT_TRUE(emu::setDevices({s.model}));
  const int nlist = static_cast<int>(s.old_sizes.size()), dsub = s.d / s.m;
  const std::vector<float> add = uniformFloats(size_t(s.batch) * s.d, 11);
  const std::vector<float> coarse = uniformFloats(size_t(nlist) * s.d, 12);
  const std::vector<float> code_book = uniformFloats(size_t(256) * s.d, 13);
  std::vector<int32_t> add_ids(size_t(s.batch));
  for (int i = 0; i < s.batch; ++i) add_ids[i] = 1000 + i;
  for (int j = 0; j < nlist; ++j) r.before.push_back(randomList(s.m, s.old_sizes[j], 20 + j, 100 * j));

  // Expected lists: old entries, then the rows dealt out in pick order.
  std::vector<std::vector<int>> rows_of(static_cast<size_t>(nlist));
  int row = 0;
  for (size_t i = 0; i < s.picks.size(); ++i)  // broken picks (refused by the kernel) expect nothing
    for (int k = 0; k < s.counts[i] && s.picks[i] >= 0 && s.picks[i] < nlist; ++k) rows_of[s.picks[i]].push_back(row++);
  std::vector<int> capacity;
  for (int j = 0; j < nlist; ++j) {
    const HostList& old = r.before[j];
    const int n = old.size(), nn = n + static_cast<int>(rows_of[j].size());
    HostList e;
    e.codes.resize(size_t(nn) * s.m);
    for (int q = 0; q < s.m; ++q)
      for (int k = 0; k < n; ++k) e.codes[size_t(q) * nn + k] = old.codes[size_t(q) * n + k];
    e.ids = old.ids;
    for (size_t k = 0; k < rows_of[j].size(); ++k) {
      const int rr = rows_of[j][k];
      std::vector<float> x(add.begin() + size_t(rr) * s.d, add.begin() + size_t(rr + 1) * s.d);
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
    DeviceBuffer picks_mem(size_t(picks) * 4 + 4), counts_mem(size_t(picks) * 4 + 4);
    add_mem.upload(add.data(), add.size() * 4);
    ids_mem.upload(add_ids.data(), add_ids.size() * 4);
    coarse_mem.upload(coarse.data(), coarse.size() * 4);
    book_mem.upload(code_book.data(), code_book.size() * 4);
    picks_mem.upload(s.picks.data(), size_t(picks) * 4);
    counts_mem.upload(s.counts.data(), size_t(picks) * 4);
    const bool centres = s.mode != 1;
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
    r.sync = vuskQueueSync(queue);
    r.sizes_after = src.downloadSizes();
    // The destination lists, cut by the sizes after the add.
    for (int j = 0; j < nlist; ++j) {
      const DeviceIndex& dst = s.in_place ? src : fresh;
      HostList l;
      const int nn = r.sizes_after[j];
      std::vector<uint8_t> codes(size_t(nn) * s.m);
      std::vector<int32_t> ids(static_cast<size_t>(nn));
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

class PqAddNumeric : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override { emu::reset(); }
};

TEST_F(PqAddNumeric, MatchesReference) {
  struct Case {
    const char* name;
    AddSetup setup;
  };
  std::vector<Case> cases;
  cases.push_back({"Mode2ListNamedTwice", AddSetup()});
  AddSetup in_place;
  in_place.in_place = true;
  cases.push_back({"Mode2InPlace", in_place});
  AddSetup arch592;
  arch592.model = "QDX590";
  arch592.m = 64;
  arch592.d = 768;
  cases.push_back({"Mode2Arch592M64", arch592});
  AddSetup mode0;
  mode0.mode = 0;
  mode0.old_sizes = {4};
  mode0.picks = {0};
  mode0.counts = {7};
  mode0.d = 512;
  cases.push_back({"Mode0", mode0});
  AddSetup mode1 = mode0;
  mode1.mode = 1;
  mode1.old_sizes = {0};
  mode1.d = 1024;
  mode1.m = 64;
  cases.push_back({"Mode1EmptyList", mode1});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AddResult r = runNumericAdd(c.setup);
    ASSERT_EQ(r.status, OVRA_STATUS_SUCCESS);
    ASSERT_EQ(r.sync, vuskSuccess);
    for (size_t j = 0; j < r.expected.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(r.sizes_after[j], r.expected[j].size());
      EXPECT_EQ(r.after[j].ids, r.expected[j].ids);
      EXPECT_EQ(r.after[j].codes, r.expected[j].codes);
    }
  }
}

// Data that breaks the index model: the kernel refuses before writing, the
// queue reports it, and the sizes stay as they were.
TEST_F(PqAddNumeric, RefusesBrokenData) {
  struct Case {
    const char* name;
    std::vector<int> picks, counts;
  };
  const Case cases[] = {{"ListIdOutOfRange", {3}, {2}}, {"NegativeList", {-1}, {2}}, {"NegativeCount", {0, 1}, {3, -1}},
                        {"MoreThanBatch", {0, 1}, {5, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSetup s;
    s.picks = c.picks;
    s.counts = c.counts;
    const AddResult r = runNumericAdd(s);
    EXPECT_EQ(r.status, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(r.sync, vuskErrorLaunchFailure);
    EXPECT_EQ(r.sizes_after, (std::vector<int32_t>{3, 0, 5}));
  }
}

}  // namespace
