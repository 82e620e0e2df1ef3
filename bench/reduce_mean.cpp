// Reduce mean on the emulated 7R2100: throughput of the emulated kernels on
// model-sized tensors (bytes/s is input bytes read), and the host cost of one
// call in dry mode (launches validated and logged, nothing runs).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "emu_control.h"
#include "ovra_extra.h"

namespace {

struct Mean {
  ovraHandle_t handle = nullptr;
  ovraReduceMeanDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t in_desc = nullptr, out_desc = nullptr;
  void *input = nullptr, *output = nullptr, *workspace = nullptr;
  size_t workspace_size = 0, input_bytes = 0;
  vuskQueue_t queue = nullptr;
  bool ok = true;

  Mean(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> axes) {
    emu::setDevices({"7R2100"});
    std::vector<int> out_dims = dims;
    for (int a : axes) out_dims[static_cast<size_t>(a)] = 1;
    ok = ovraCreate(&handle) == OVRA_STATUS_SUCCESS && ovraCreateReduceMeanDescriptor(&desc) == OVRA_STATUS_SUCCESS &&
         ovraSetReduceMeanDescriptor(desc, axes.data(), static_cast<int>(axes.size()), OVRA_DTYPE_FLOAT,
                                     OVRA_NOT_PROPAGATE_NAN, OVRA_REDUCE_MEAN_BYPASS_QUANTIZE) == OVRA_STATUS_SUCCESS;
    ovraGetQueue(handle, &queue);
    in_desc = tensor(dtype, dims);
    out_desc = tensor(dtype, out_dims);
    size_t dsize = 0;
    ovraGetSizeOfDataType(dtype, &dsize);
    size_t in_count = 1, out_count = 1;
    for (int d : dims) in_count *= static_cast<size_t>(d);
    for (int d : out_dims) out_count *= static_cast<size_t>(d);
    input_bytes = in_count * dsize;
    std::vector<unsigned char> host(input_bytes);
    std::mt19937 gen(7);
    for (unsigned char& b : host) b = static_cast<unsigned char>(gen() & 0x3b);  // finite values of every type
    ok = ok && vuskMalloc(&input, input_bytes) == vuskSuccess &&
         vuskMemcpy(input, host.data(), input_bytes, VUSK_MEM_TRANS_DIR_HOST2DEV) == vuskSuccess &&
         vuskMalloc(&output, out_count * dsize) == vuskSuccess &&
         ovraGetReduceMeanOpWorkspaceSize(handle, in_desc, out_desc, desc, &workspace_size) == OVRA_STATUS_SUCCESS &&
         vuskMalloc(&workspace, workspace_size) == vuskSuccess;
  }
  ~Mean() {
    for (void* p : {input, output, workspace})
      if (p) vuskFree(p);
    ovraDestroyTensorDescriptor(in_desc);
    ovraDestroyTensorDescriptor(out_desc);
    ovraDestroyReduceMeanDescriptor(desc);
    ovraDestroy(handle);
    emu::reset();
  }
  ovraTensorDescriptor_t tensor(ovraDataType_t dtype, const std::vector<int>& dims) {
    ovraTensorDescriptor_t t = nullptr;
    ok = ok && ovraCreateTensorDescriptor(&t) == OVRA_STATUS_SUCCESS &&
         ovraSetTensorDescriptor(t, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()) ==
             OVRA_STATUS_SUCCESS;
    return t;
  }
  bool run() {
    return ovraReduceMean(handle, desc, workspace, workspace_size, nullptr, in_desc, input, nullptr, out_desc,
                          output) == OVRA_STATUS_SUCCESS &&
           vuskQueueSync(queue) == vuskSuccess;
  }
};

bool meanLoop(benchmark::State& state, Mean& m) {
  if (!m.ok) {
    state.SkipWithError("set-up failed");
    return false;
  }
  for (auto _ : state) {
    if (!m.run()) {
      state.SkipWithError("reduce mean failed");
      return false;
    }
  }
  return true;
}

// The shapes: 0 sequence pooling, FLOAT [32, 512, 768] over the sequence
// (3-D kernel); 1 row means, HALF [8192, 1024] over the rows' last axis (2-D,
// left form); 2 a global mean, FLOAT [16, 1048576] over everything (1-D);
// 3 image pooling, INT8 [64, 3136, 256] over the positions (3-D).
Mean makeShape(int which) {
  switch (which) {
    case 0: return Mean(OVRA_DTYPE_FLOAT, {32, 512, 768}, {1});
    case 1: return Mean(OVRA_DTYPE_HALF, {8192, 1024}, {1});
    case 2: return Mean(OVRA_DTYPE_FLOAT, {16, 1048576}, {0, 1});
    default: return Mean(OVRA_DTYPE_INT8, {64, 3136, 256}, {1});
  }
}

void BM_ReduceMean(benchmark::State& state) {
  Mean m = makeShape(static_cast<int>(state.range(0)));
  if (meanLoop(state, m)) state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * m.input_bytes));
}
BENCHMARK(BM_ReduceMean)->ArgName("shape")->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Host cost of one call: checks, fold, case choice, policy and launch, dry.
void BM_ReduceMeanHostDry(benchmark::State& state) {
  Mean m = makeShape(static_cast<int>(state.range(0)));
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  meanLoop(state, m);
}
BENCHMARK(BM_ReduceMeanHostDry)->ArgName("shape")->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
