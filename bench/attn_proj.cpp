// Attention projection on the emulated QDX590: the host cost of the tile
// searches and of one operator call in dry mode (launches validated and
// logged, nothing runs) on each path, and the throughput of the emulated
// kernels on a BERT-large layer's QKV projection (flops = 2 M K N per
// projection).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "emu_control.h"
#include "core/fuse_gemm_policy.h"
#include "kesh_types.h"
#include "ovra_extra.h"

namespace {

// One device tensor of random values in [-0.5, 0.5) (as stored).
struct Buffer {
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  Buffer(ovraDataType_t dtype, std::vector<int> dims, uint32_t seed) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t count = 1, size = 0;
    for (int d : dims) count *= static_cast<size_t>(d);
    ovraGetSizeOfDataType(dtype, &size);
    std::vector<half> host(count);
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
    for (half& h : host) h = half(dist(gen));
    vuskMalloc(&ptr, count * size);
    if (size == 2) vuskMemcpy(ptr, host.data(), count * size, VUSK_MEM_TRANS_DIR_HOST2DEV);
  }
  ~Buffer() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
};

// HALF q, k and v projections with bias of [batch, seq, k] to n.
struct Projection {
  ovraHandle_t handle = nullptr;
  ovraTransformerAttnProjDescriptor_t desc = nullptr;
  std::unique_ptr<Buffer> input, filter[3], bias[3], out[3];
  vuskQueue_t queue = nullptr;
  bool ok = true;

  Projection(int batch, int seq, int k, int n) {
    ok = ovraCreate(&handle) == OVRA_STATUS_SUCCESS &&
         ovraCreateTransformerAttnProjDescriptor(&desc) == OVRA_STATUS_SUCCESS &&
         ovraSetTransformerAttnProjDescriptor(desc, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, nullptr, OVRA_DTYPE_HALF,
                                              true, true, true, true, false, 0, false, false, 1.f, 1.f,
                                              1e-5f) == OVRA_STATUS_SUCCESS;
    ovraGetQueue(handle, &queue);
    input = std::make_unique<Buffer>(OVRA_DTYPE_HALF, std::vector<int>{batch, seq, k}, 1);
    for (int p = 0; p < 3; ++p) {
      filter[p] = std::make_unique<Buffer>(OVRA_DTYPE_HALF, std::vector<int>{n, k}, 10 + p);
      bias[p] = std::make_unique<Buffer>(OVRA_DTYPE_HALF, std::vector<int>{n}, 20 + p);
      out[p] = std::make_unique<Buffer>(OVRA_DTYPE_HALF, std::vector<int>{batch, seq, n}, 30 + p);
    }
  }
  ~Projection() {
    input.reset();
    for (int p = 0; p < 3; ++p) filter[p].reset(), bias[p].reset(), out[p].reset();
    ovraDestroyTransformerAttnProjDescriptor(desc);
    ovraDestroy(handle);
  }
  bool run() {
    return ovraTransformerAttnProj(handle, desc, nullptr, input->desc, input->ptr, nullptr, nullptr, filter[0]->desc,
                                   filter[0]->ptr, filter[1]->desc, filter[1]->ptr, filter[2]->desc, filter[2]->ptr,
                                   bias[0]->desc, bias[0]->ptr, bias[1]->desc, bias[1]->ptr, bias[2]->desc,
                                   bias[2]->ptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                   out[0]->desc, out[0]->ptr, out[1]->desc, out[1]->ptr, out[2]->desc, out[2]->ptr,
                                   nullptr, nullptr) == OVRA_STATUS_SUCCESS;
  }
};

// Host cost of one call in dry mode: args are batch, seq, input size, hidden size.
void BM_AttnProjHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(16);
  {
    Projection p(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), static_cast<int>(state.range(2)),
                 static_cast<int>(state.range(3)));
    if (!p.ok || !p.run()) state.SkipWithError("set-up failed");
    for (auto _ : state)
      if (!p.run()) state.SkipWithError("call failed");
  }
  emu::reset();
}
// Main kernel (FastLt on 8 clusters), fused-GEMM latency, fused-GEMM throughput (three tile searches).
BENCHMARK(BM_AttnProjHostDry)->Args({1, 128, 1024, 1024})->Args({1, 16, 2048, 320})->Args({1, 128, 4096, 1024});

// The throughput tile search alone (launch policy and Tiler).
void BM_GemmLgPolicy(benchmark::State& state) {
  emu::reset();
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  TileInfo tile{};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_UNION1;
  vuskDim3_t dim{0, 0, 0};
  for (auto _ : state) {
    benchmark::DoNotOptimize(GemmLgKernelPolicy::setGemmLgPolicy(
        handle, tile, type, dim, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
        static_cast<int>(state.range(2)), OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, 0, 0, false, 512));
  }
  ovraDestroy(handle);
}
BENCHMARK(BM_GemmLgPolicy)->Args({128, 4096, 1024})->Args({4096, 1024, 4096});

void BM_GemmLtPolicy(benchmark::State& state) {
  TileInfoLt tile{};
  GemmFuseOp op{1, 0, 0};
  for (auto _ : state) {
    GemmLtPolicy::searchTileLt(64, 8192, static_cast<int>(state.range(0)), 3, 8, 592, 786432, 1048576, 4194304, 8, 4,
                               409.6, 1.5, false, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, tile, op);
    benchmark::DoNotOptimize(tile);
  }
}
BENCHMARK(BM_GemmLtPolicy)->Arg(4096);

// Emulated kernels: the QKV projection of BERT-large (hidden 1024) for 128 tokens.
void BM_AttnProjEmulated(benchmark::State& state) {
  emu::reset();
  {
    const int batch = 1, seq = static_cast<int>(state.range(0)), k = static_cast<int>(state.range(1)),
              n = static_cast<int>(state.range(2));
    Projection p(batch, seq, k, n);
    if (!p.ok) state.SkipWithError("set-up failed");
    for (auto _ : state) {
      if (!p.run() || vuskQueueSync(p.queue) != vuskSuccess) state.SkipWithError("call failed");
    }
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * 3 * batch * seq * double(k) * n * 1e-9, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}
// Main kernel; fused-GEMM latency kernel.
BENCHMARK(BM_AttnProjEmulated)
    ->Args({128, 1024, 1024})
    ->Args({16, 2048, 320})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
