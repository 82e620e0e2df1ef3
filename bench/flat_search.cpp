// Flat search on the emulated QDX370: queries per second of the emulated
// kernels on retrieval-sized libraries (items/s is queries/s), and the host
// cost of one call in dry mode (launches validated and logged, nothing runs).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <vector>

#include "emu_control.h"
#include "ovra_extra.h"

namespace {

struct Search {
  ovraHandle_t handle = nullptr;
  ovraFlatSearchDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t lib_desc = nullptr, query_desc = nullptr, distance_desc = nullptr, index_desc = nullptr;
  void *lib = nullptr, *query = nullptr, *distance = nullptr, *index = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;
  vuskQueue_t queue = nullptr;
  bool ok = true;

  Search(ovraDistanceMode_t mode, int cluster_limit, int nlib, int d, int nq, int nk) {
    emu::setDevices({"QDX370"});
    emu::setClusterLimit(0, cluster_limit);
    ok = ovraCreate(&handle) == OVRA_STATUS_SUCCESS && ovraCreateFlatSearchDescriptor(&desc) == OVRA_STATUS_SUCCESS &&
         ovraSetFlatSearchDescriptor(desc, mode) == OVRA_STATUS_SUCCESS;
    ovraGetQueue(handle, &queue);
    lib_desc = tensor(OVRA_DTYPE_FLOAT, nlib, d);
    query_desc = tensor(OVRA_DTYPE_FLOAT, nq, d);
    distance_desc = tensor(OVRA_DTYPE_FLOAT, nq, nk);
    index_desc = tensor(OVRA_DTYPE_INT32, nq, nk);
    lib = upload(size_t(nlib) * d, 1);
    query = upload(size_t(nq) * d, 2);
    ok = ok && vuskMalloc(&distance, size_t(nq) * nk * 4) == vuskSuccess &&
         vuskMalloc(&index, size_t(nq) * nk * 4) == vuskSuccess &&
         ovraGetFlatSearchWorkspaceSize_v2(handle, desc, lib_desc, distance_desc, index_desc, &workspace_size) ==
             OVRA_STATUS_SUCCESS &&
         vuskMalloc(&workspace, workspace_size) == vuskSuccess;
  }
  ~Search() {
    for (void* p : {lib, query, distance, index, workspace})
      if (p) vuskFree(p);
    for (ovraTensorDescriptor_t t : {lib_desc, query_desc, distance_desc, index_desc}) ovraDestroyTensorDescriptor(t);
    ovraDestroyFlatSearchDescriptor(desc);
    ovraDestroy(handle);
    emu::reset();
  }
  ovraTensorDescriptor_t tensor(ovraDataType_t dtype, int rows, int cols) {
    ovraTensorDescriptor_t t = nullptr;
    const int dims[2] = {rows, cols};
    ok = ok && ovraCreateTensorDescriptor(&t) == OVRA_STATUS_SUCCESS &&
         ovraSetTensorDescriptor(t, OVRA_LAYOUT_ARRAY, dtype, 2, dims) == OVRA_STATUS_SUCCESS;
    return t;
  }
  void* upload(size_t n, unsigned seed) {
    std::vector<float> host(n);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-1.f, 1.f);
    for (float& x : host) x = dist(gen);
    void* dev = nullptr;
    ok = ok && vuskMalloc(&dev, n * 4) == vuskSuccess &&
         vuskMemcpy(dev, host.data(), n * 4, VUSK_MEM_TRANS_DIR_HOST2DEV) == vuskSuccess;
    return dev;
  }
  bool run() {
    return ovraFlatSearch_v2(handle, desc, lib_desc, lib, query_desc, query, distance_desc, distance, index_desc, index,
                             workspace, workspace_size) == OVRA_STATUS_SUCCESS &&
           vuskQueueSync(queue) == vuskSuccess;
  }
};

// Runs the search once per iteration; false (and the state marked) on a failure.
bool searchLoop(benchmark::State& state, Search& s) {
  if (!s.ok) {
    state.SkipWithError("set-up failed");
    return false;
  }
  for (auto _ : state) {
    if (!s.run()) {
      state.SkipWithError("search failed");
      return false;
    }
  }
  return true;
}

// Emulated kernels end to end; args: distance mode, cluster limit, nlib, d, nq, nk.
void BM_FlatSearch(benchmark::State& state) {
  const int nq = static_cast<int>(state.range(4));
  Search s(static_cast<ovraDistanceMode_t>(state.range(0)), static_cast<int>(state.range(1)),
           static_cast<int>(state.range(2)), static_cast<int>(state.range(3)), nq, static_cast<int>(state.range(5)));
  if (searchLoop(state, s)) state.SetItemsProcessed(state.iterations() * nq);
}
BENCHMARK(BM_FlatSearch)
    ->ArgNames({"mode", "clusters", "nlib", "d", "nq", "nk"})
    ->Args({0, 8, 100000, 128, 64, 10})  // L2, single kernel (per-core candidates)
    ->Args({0, 6, 100000, 128, 64, 10})  // L2, two-stage
    ->Args({1, 8, 100000, 256, 64, 10})  // inner product
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Host cost of one call: checks, policy, chunking and the launches, dry.
void BM_FlatSearchHostDry(benchmark::State& state) {
  Search s(static_cast<ovraDistanceMode_t>(state.range(0)), static_cast<int>(state.range(1)), 100000,
           state.range(0) ? 256 : 128, 64, 10);
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  searchLoop(state, s);
}
BENCHMARK(BM_FlatSearchHostDry)->ArgNames({"mode", "clusters"})->Args({0, 8})->Args({0, 6})->Args({1, 8});

}  // namespace

BENCHMARK_MAIN();
