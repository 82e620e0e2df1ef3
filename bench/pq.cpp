// Product quantisation on the emulated QDX370: host cost of one call of add,
// remove and search in dry mode (launches validated and logged, nothing
// runs), and the emulated kernels' throughput on an IVF index of 102400
// vectors of 256 floats in 256 lists (items/s: queries/s for search,
// vectors/s for add).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "emu_control.h"
#include "ovra_extra.h"

namespace {

// Each vector of kD = 256 floats is coded as kM = 32 bytes, so each codebook slice covers kD / kM
// = 8 floats. Each query probes kNprobe = 16 of the kNlist lists and keeps kTopk = 100 results.
constexpr int kD = 256, kM = 32, kNlist = 256, kPerList = 400, kBatch = 64, kNprobe = 16, kTopk = 100;

// Owns every descriptor and device block it hands out, and releases them together when it is
// destroyed.
struct Tensors {
  std::vector<ovraTensorDescriptor_t> descs;
  std::vector<void*> blocks;
  ~Tensors() {
    for (ovraTensorDescriptor_t t : descs) ovraDestroyTensorDescriptor(t);
    for (void* p : blocks) vuskFree(p);
  }
  // Each call creates a new descriptor rather than reusing one, and keeps it so the destructor can
  // release it.
  ovraTensorDescriptor_t tensor(ovraDataType_t dtype, std::vector<int> dims) {
    ovraTensorDescriptor_t t = nullptr;
    ovraCreateTensorDescriptor(&t);
    ovraSetTensorDescriptor(t, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    descs.push_back(t);
    return t;
  }
  template <typename T>
  T* upload(const std::vector<T>& host) {
    void* p = nullptr;
    vuskMalloc(&p, host.size() * sizeof(T));
    vuskMemcpy(p, host.data(), host.size() * sizeof(T), VUSK_MEM_TRANS_DIR_HOST2DEV);
    blocks.push_back(p);
    return static_cast<T*>(p);
  }
};

// The same seed always gives the same values, so runs can be compared.
std::vector<float> randomFloats(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// An IVF-PQ index of kNlist lists of `per_list` random codes, and a search over it.
struct Index {
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
  Tensors t;
  std::vector<void*> code_ptrs, id_ptrs;
  void **codes = nullptr, **ids = nullptr;
  int* sizes = nullptr;
  float *query = nullptr, *residual = nullptr, *coarse = nullptr, *book = nullptr, *values = nullptr;
  int *probes = nullptr, *out_ids = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;

  // Every list gets per_list random codes of kM bytes. Ids are j * per_list + e, so they are
  // unique across lists: with per_list 4, list 3 holds ids 12 to 15.
  Index(int per_list, int job_limit) {
    emu::setDevices({"QDX370"});
    emu::setJobLimit(0, job_limit);
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    std::mt19937 gen(7);
    for (int j = 0; j < kNlist; ++j) {
      std::vector<uint8_t> c(size_t(per_list) * kM);
      for (uint8_t& b : c) b = static_cast<uint8_t>(gen());
      std::vector<int32_t> i(static_cast<size_t>(per_list));
      for (int e = 0; e < per_list; ++e) i[e] = j * per_list + e;
      code_ptrs.push_back(t.upload(c));
      id_ptrs.push_back(t.upload(i));
    }
    codes = reinterpret_cast<void**>(t.upload(code_ptrs));
    ids = reinterpret_cast<void**>(t.upload(id_ptrs));
    sizes = t.upload(std::vector<int32_t>(kNlist, per_list));
    query = t.upload(randomFloats(size_t(kBatch) * kD, 1));
    // The residual buffer starts zero-filled and has room for one row per probe.
    residual = t.upload(std::vector<float>(size_t(kNprobe) * kD));
    coarse = t.upload(randomFloats(size_t(kNlist) * kD, 2));
    book = t.upload(randomFloats(size_t(256) * kD, 3));
    std::vector<int32_t> p(size_t(kBatch) * kNprobe);
    // The same generator keeps running after the codes, so the probes are deterministic. A query
    // may probe the same list twice.
    for (int32_t& x : p) x = static_cast<int32_t>(gen() % kNlist);
    probes = t.upload(p);
    values = t.upload(std::vector<float>(size_t(kBatch) * kTopk));
    out_ids = t.upload(std::vector<int32_t>(size_t(kBatch) * kTopk));
    // The three descriptors built here match the shapes that search() later passes for probes,
    // values and indices.
    ovraGetPqSearchWorkspaceSize(handle, probe_desc(), value_desc(), index_desc(), &workspace_size, 2);
    vuskMalloc(&workspace, workspace_size);
  }
  ~Index() {
    vuskFree(workspace);
    ovraDestroy(handle);
    emu::reset();
  }
  // Each call adds a new descriptor to t, so these helpers should stay out of any loop.
  ovraTensorDescriptor_t probe_desc() { return t.tensor(OVRA_DTYPE_INT32, {kBatch, kNprobe}); }
  ovraTensorDescriptor_t value_desc() { return t.tensor(OVRA_DTYPE_FLOAT, {kBatch, kTopk}); }
  ovraTensorDescriptor_t index_desc() { return t.tensor(OVRA_DTYPE_INT32, {kBatch, kTopk}); }

  ovraStatus_t search(int ntotal) {
    // These statics are built on the first search and shared by every Index in the process. They
    // are released only when the program exits.
    static Tensors d;  // descriptors made once
    static ovraTensorDescriptor_t q = d.tensor(OVRA_DTYPE_FLOAT, {kBatch, kD}),
                                  r = d.tensor(OVRA_DTYPE_FLOAT, {kNprobe, kD}),
                                  c = d.tensor(OVRA_DTYPE_FLOAT, {kNlist, kD}),
                                  b = d.tensor(OVRA_DTYPE_FLOAT, {256, kM, kD / kM}),
                                  l = d.tensor(OVRA_DTYPE_INT32, {kNlist}),
                                  p = d.tensor(OVRA_DTYPE_INT32, {kBatch, kNprobe}),
                                  v = d.tensor(OVRA_DTYPE_FLOAT, {kBatch, kTopk}),
                                  i = d.tensor(OVRA_DTYPE_INT32, {kBatch, kTopk});
    // The single {kNlist} int32 descriptor l describes the list sizes and both pointer tables.
    // ntotal is the index's total vector count, kNlist * per_list.
    return ovraPqSearch_v2(handle, q, query, r, residual, c, coarse, b, book, l, sizes, l, codes, l, ids, p, probes,
                           workspace, workspace_size, v, values, i, out_ids, 2, ntotal);
  }
};

void BM_PqSearchHostDry(benchmark::State& state) {
  // A small index of 4 vectors per list is enough here, because nothing executes in dry mode.
  Index index(4, 32);
  // Dry mode is switched on only after construction, so the uploads in the constructor are real.
  // The log capacity is restored to 4096 when the loop ends.
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  for (auto _ : state) benchmark::DoNotOptimize(index.search(kNlist * 4));
  emu::setLaunchLogCapacity(4096);
}
BENCHMARK(BM_PqSearchHostDry);

// One-stage (job limit Union8) and two-stage (job limit Union4) plans.
void BM_PqSearchEmulated(benchmark::State& state) {
  // The argument is the job limit passed to emu::setJobLimit; the registration below runs it with
  // 32 and 16.
  const int job_limit = static_cast<int>(state.range(0));
  Index index(kPerList, job_limit);
  for (auto _ : state) {
    if (index.search(kNlist * kPerList) != OVRA_STATUS_SUCCESS || vuskQueueSync(index.queue) != vuskSuccess) {
      state.SkipWithError("search failed");
      break;
    }
  }
  // Counts queries, kBatch per call.
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PqSearchEmulated)->Arg(32)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds kAdd vectors (mode 2, spread over all lists) into fresh destinations.
struct AddBench {
  // 1024 vectors spread over 256 lists gives 4 per list, which is the value counts holds below.
  static constexpr int kAdd = 1024;
  Index index{4, 32};
  Tensors t;
  float *add = nullptr, *residual = nullptr;
  int *add_ids = nullptr, *picks = nullptr, *counts = nullptr;
  void **dst_codes = nullptr, **dst_ids = nullptr;
  std::vector<ovraTensorDescriptor_t> d;
  // Matches the 4 vectors per list of the index member built with {4, 32}.
  std::vector<int32_t> sizes_before = std::vector<int32_t>(kNlist, 4);

  // The added ids start at 100000, so they cannot collide with the index's own ids 0 to 1023.
  AddBench() {
    add = t.upload(randomFloats(size_t(kAdd) * kD, 9));
    residual = t.upload(std::vector<float>(size_t(kAdd) * kD));
    std::vector<int32_t> ids(kAdd), p(kNlist), n(kNlist, kAdd / kNlist);
    for (int i = 0; i < kAdd; ++i) ids[i] = 100000 + i;
    for (int j = 0; j < kNlist; ++j) p[j] = j;
    add_ids = t.upload(ids);
    picks = t.upload(p);
    counts = t.upload(n);
    std::vector<void*> c, i;
    for (int j = 0; j < kNlist; ++j) {
      // Each destination list has room for 4 + 1024 / 256 = 8 entries: the 4 existing ones plus
      // the 4 added.
      c.push_back(t.upload(std::vector<uint8_t>(size_t(4 + kAdd / kNlist) * kM)));
      i.push_back(t.upload(std::vector<int32_t>(size_t(4 + kAdd / kNlist))));
    }
    dst_codes = reinterpret_cast<void**>(t.upload(c));
    dst_ids = reinterpret_cast<void**>(t.upload(i));
    d = {t.tensor(OVRA_DTYPE_FLOAT, {kAdd, kD}), t.tensor(OVRA_DTYPE_INT32, {kAdd}),
         t.tensor(OVRA_DTYPE_FLOAT, {kNlist, kD}), t.tensor(OVRA_DTYPE_FLOAT, {256, kM, kD / kM}),
         t.tensor(OVRA_DTYPE_INT32, {kNlist})};
  }
  // Rewriting the sizes before every call means each iteration starts from the same state,
  // whatever the add does to them.
  ovraStatus_t run() {
    // The sizes the add starts from.
    vuskMemcpy(index.sizes, sizes_before.data(), sizes_before.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    // d[4], a {kNlist} int32 descriptor, stands for every per-list argument: the code and id
    // tables, picks, counts and sizes.
    return ovraPqAdd(index.handle, d[0], add, d[0], residual, d[1], add_ids, d[2], index.coarse, d[3], index.book,
                     d[4], reinterpret_cast<unsigned char**>(index.codes), d[4], reinterpret_cast<int**>(index.ids),
                     d[4], reinterpret_cast<unsigned char**>(dst_codes), d[4], reinterpret_cast<int**>(dst_ids), d[4],
                     picks, d[4], counts, d[4], index.sizes, 2);
  }
};

void BM_PqAddHostDry(benchmark::State& state) {
  AddBench b;
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  // run() includes the host-to-device copy of the sizes, so that copy is part of the time measured
  // here.
  for (auto _ : state) benchmark::DoNotOptimize(b.run());
  emu::setLaunchLogCapacity(4096);
}
BENCHMARK(BM_PqAddHostDry);

void BM_PqAddEmulated(benchmark::State& state) {
  AddBench b;
  for (auto _ : state) {
    if (b.run() != OVRA_STATUS_SUCCESS || vuskQueueSync(b.index.queue) != vuskSuccess) {
      state.SkipWithError("add failed");
      break;
    }
  }
  // Counts vectors added, kAdd per call.
  state.SetItemsProcessed(state.iterations() * AddBench::kAdd);
}
BENCHMARK(BM_PqAddEmulated)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PqRemoveHostDry(benchmark::State& state) {
  Index index(4, 32);
  Tensors t;
  // The shapes describe one 4-entry list. The call operates on list 3's code and id blocks.
  ovraTensorDescriptor_t codes = t.tensor(OVRA_DTYPE_UINT8, {kM, 4}), ids = t.tensor(OVRA_DTYPE_INT32, {4}),
                         sizes = t.tensor(OVRA_DTYPE_INT32, {kNlist});
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  // The same list is passed on every iteration. Since nothing executes in dry mode, each iteration
  // sees the same unchanged data.
  for (auto _ : state)
    benchmark::DoNotOptimize(ovraPqRemove(index.handle, codes, static_cast<unsigned char*>(index.code_ptrs[3]), ids,
                                          static_cast<int*>(index.id_ptrs[3]), sizes, index.sizes, 3, 1));
  emu::setLaunchLogCapacity(4096);
}
BENCHMARK(BM_PqRemoveHostDry);

}  // namespace

BENCHMARK_MAIN();
