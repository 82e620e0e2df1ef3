// Transformer attention: host time per call in dry mode (checks, kernel
// choice with the flash tile search, recording off, launches validated and
// not run) with the heap allocations the library makes per call, the kernel
// choice alone, and the emulated kernels' throughput on a realistic encoder
// shape (batch 4, 16 heads, 512 tokens, head size 64, half) and decoding step
// (batch 8, 32 heads, cache of 2048, head size 128, half).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "allocation_counter.h"
#include "emu_control.h"
#include "kernels/transformer_attention/transformer_attention.h"
#include "ovra_extra.h"

namespace {

// The caller owns the returned descriptor and must destroy it; the Encoder and Decoder destructors
// do so.
ovraTensorDescriptor_t tensor(ovraDataType_t dtype, std::vector<int> dims) {
  ovraTensorDescriptor_t t = nullptr;
  ovraCreateTensorDescriptor(&t);
  ovraSetTensorDescriptor(t, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
  return t;
}

// Multiplies in size_t so large shapes do not overflow int; an empty list gives 1.
size_t elements(const std::vector<int>& dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d);
  return n;
}

// One encoder problem [batch, heads, seq, head_size] (NBTC) with its buffers.
struct Encoder {
  Encoder(ovraDataType_t dtype, int batch, int heads, int seq_q, int seq_kv, int head_size,
          ovraAttentionMaskMode_t mask_mode) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    ovraCreateTransformerAttentionDescriptor(&desc);
    // Compute type is FLOAT for FLOAT input and HALF for any other dtype.
    ovraSetTransformerAttentionDescriptor(desc, dtype == OVRA_DTYPE_FLOAT ? OVRA_DTYPE_FLOAT : OVRA_DTYPE_HALF,
                                          OVRA_ACTIVATION_HIGH_PRECISION, mask_mode, false, 0, 0.125f, false, false);
    // Query and keys are head-major [batch, heads, seq, head_size] while the output is [batch,
    // seq, heads, head_size].
    const std::vector<int> qd = {batch, heads, seq_q, head_size}, kd = {batch, heads, seq_kv, head_size},
                           od = {batch, seq_q, heads, head_size};
    const size_t es = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
    q_desc = tensor(dtype, qd);
    k_desc = tensor(dtype, kd);
    o_desc = tensor(dtype, od);
    vuskMalloc(&q, elements(qd) * es);
    vuskMalloc(&k, elements(kd) * es);
    // v shares k's shape and later k_desc; o is allocated but not filled because the call writes
    // it.
    vuskMalloc(&v, elements(kd) * es);
    vuskMalloc(&o, elements(od) * es);
    // Small values in every buffer (half bit patterns around 0.25).
    std::vector<uint16_t> fill(elements(kd) > elements(qd) ? elements(kd) * es / 2 : elements(qd) * es / 2);
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u) % 0x0800);
    vuskMemcpy(q, fill.data(), elements(qd) * es, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(k, fill.data(), elements(kd) * es, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(v, fill.data(), elements(kd) * es, VUSK_MEM_TRANS_DIR_HOST2DEV);
    // Counts both matrix products over the full seq_q x seq_kv score matrix at 2 FLOPs per
    // multiply-add, mask not subtracted: for 4, 16, 512, 512, 64 that is 4 * 4 * 16 * 512 * 512 *
    // 64 = 4,294,967,296 FLOPs per call.
    flops = 4.0 * batch * heads * seq_q * static_cast<double>(seq_kv) * head_size;
  }
  ~Encoder() {
    for (void* p : {q, k, v, o}) vuskFree(p);
    for (ovraTensorDescriptor_t t : {q_desc, k_desc, o_desc}) ovraDestroyTensorDescriptor(t);
    ovraDestroyTransformerAttentionDescriptor(desc);
    ovraDestroy(handle);
  }
  ovraStatus_t run() {
    // Only the query, key, value and output are supplied; every other slot gets nullptr or 0.
    return ovraTransformerAttention(handle, desc, nullptr, q_desc, q, k_desc, k, k_desc, v, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, o_desc, o);
  }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
  ovraTransformerAttentionDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t q_desc = nullptr, k_desc = nullptr, o_desc = nullptr;
  void *q = nullptr, *k = nullptr, *v = nullptr, *o = nullptr;
  double flops = 0;
};

// One decoding step: [batch, heads, 1, head_size] against caches of max_len.
struct Decoder {
  Decoder(int batch, int heads, int max_len, int head_size, int step) {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
    ovraCreateTransformerAttentionDescriptor(&desc);
    ovraSetTransformerAttentionDescriptor(desc, OVRA_DTYPE_HALF, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ATTN_MASK_NONE,
                                          false, 0, 0.125f, false, false);
    const std::vector<int> qd = {batch, heads, 1, head_size}, cd = {batch, heads, max_len, head_size},
                           od = {batch, 1, heads, head_size};
    q_desc = tensor(OVRA_DTYPE_HALF, qd);
    c_desc = tensor(OVRA_DTYPE_HALF, cd);
    o_desc = tensor(OVRA_DTYPE_HALF, od);
    // A one-element INT32 tensor carries the decoding position.
    idx_desc = tensor(OVRA_DTYPE_INT32, {1});
    vuskMalloc(&q, elements(qd) * 2);
    vuskMalloc(&kc, elements(cd) * 2);
    vuskMalloc(&vc, elements(cd) * 2);
    vuskMalloc(&o, elements(od) * 2);
    vuskMalloc(&idx, 4);
    // One fill sized to the cache also covers the smaller query.
    std::vector<uint16_t> fill(elements(cd));
    for (size_t i = 0; i < fill.size(); ++i) fill[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u) % 0x0800);
    vuskMemcpy(q, fill.data(), elements(qd) * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(kc, fill.data(), elements(cd) * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(vc, fill.data(), elements(cd) * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
    // Copies step, 1000 in these benchmarks, as four bytes into the index tensor.
    vuskMemcpy(idx, &step, 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    // K and V caches, step + 1 positions each, 2 bytes per HALF value: 2 * 8 * 32 * 1001 * 128 * 2
    // = 131,203,072 bytes per call.
    cache_bytes = 2.0 * batch * heads * (step + 1.0) * head_size * 2;
  }
  ~Decoder() {
    for (void* p : {q, kc, vc, o, idx}) vuskFree(p);
    for (ovraTensorDescriptor_t t : {q_desc, c_desc, o_desc, idx_desc}) ovraDestroyTensorDescriptor(t);
    ovraDestroyTransformerAttentionDescriptor(desc);
    ovraDestroy(handle);
  }
  // The query doubles as the new key and value (one token each).
  ovraStatus_t run() {
    // q_desc describes query, key and value alike; the index and the two caches follow in that
    // order.
    return ovraTransformerAttention(handle, desc, nullptr, q_desc, q, q_desc, q, q_desc, q, nullptr, nullptr,
                                    idx_desc, idx, c_desc, kc, c_desc, vc, nullptr, nullptr, nullptr, 0, nullptr,
                                    nullptr, o_desc, o);
  }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
  ovraTransformerAttentionDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t q_desc = nullptr, c_desc = nullptr, o_desc = nullptr, idx_desc = nullptr;
  void *q = nullptr, *kc = nullptr, *vc = nullptr, *o = nullptr, *idx = nullptr;
  double cache_bytes = 0;
};

// Host path per call: 0 throughput family (half, 128 tokens), 1 flash family
// with its tile search (float, 1024 tokens, causal), 2 decoder step.
void BM_AttentionHostDry(benchmark::State& state) {
  emu::reset();
  emu::setDryMode(true);
  emu::setLaunchLogCapacity(0);
  {
    const int which = static_cast<int>(state.range(0));
    // All three problems are built whatever which selects, so setup is the same for every
    // argument.
    Encoder throughput(OVRA_DTYPE_HALF, 4, 16, 128, 128, 64, OVRA_ATTN_MASK_NONE);
    Encoder flash(OVRA_DTYPE_FLOAT, 1, 16, 1024, 1024, 64, OVRA_ATTN_MASK_CAUSAL);
    Decoder decoder(8, 32, 2048, 128, 1000);
    auto call = [&] { return which == 0 ? throughput.run() : which == 1 ? flash.run() : decoder.run(); };
    state.SetLabel(which == 0 ? "throughput" : which == 1 ? "flash+tile" : "decoder");
    // The first call runs before the allocation count is read, so allocations that call alone
    // makes stay out of allocs/call.
    if (call() != OVRA_STATUS_SUCCESS) state.SkipWithError("call failed");
    const long before = g_allocations.load();
    for (auto _ : state) benchmark::DoNotOptimize(call());
    // max with 1 keeps the division defined when no iteration ran.
    state.counters["allocs/call"] = static_cast<double>(g_allocations.load() - before) /
                                    static_cast<double>(std::max<int64_t>(1, state.iterations()));
  }
  emu::reset();
}
BENCHMARK(BM_AttentionHostDry)->DenseRange(0, 2)->ArgName("call");

// The kernel choice alone: findBestKernel and searchTile on the handle's device.
void BM_AttentionKernelChoice(benchmark::State& state) {
  emu::reset();
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  // Value-initialized, so every field not set below, pe_type included, starts at zero.
  AttentionParameterStruct p{};
  p.batch = 1;
  p.head_num_q = p.head_num_kv = 16;
  p.seq_q = p.seq_kv = 1024;
  p.head_size = 64;
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  p.pack_total_seq = -1;
  p.qkv_dtype = p.compute_dtype = OVRA_DTYPE_FLOAT;
  p.mask_dtype = OVRA_DTYPE_HALF;
  p.act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  int mask = 0;
  bool one_pass = false;
  const long before = g_allocations.load();
  for (auto _ : state) {
    // Reset each iteration so searchTile always starts from the same tile.
    AttnTileInfo tile{0, 0};
    benchmark::DoNotOptimize(findBestKernel(handle, p, p.pe_type, &mask, 0, one_pass));
    searchTile(handle, tile, p.head_size, p.mask_mode, p.act_pref, p.qkv_dtype, p.pe_type);
    benchmark::DoNotOptimize(tile);
  }
  state.counters["allocs/call"] = static_cast<double>(g_allocations.load() - before) /
                                  static_cast<double>(std::max<int64_t>(1, state.iterations()));
  ovraDestroy(handle);
  emu::reset();
}
BENCHMARK(BM_AttentionKernelChoice);

// The emulated kernels, one call and a queue wait per iteration.
void BM_AttentionEncoderKernel(benchmark::State& state) {
  emu::reset();
  {
    Encoder e(OVRA_DTYPE_HALF, 4, 16, 512, 512, 64, OVRA_ATTN_MASK_CAUSAL);
    for (auto _ : state) {
      if (e.run() != OVRA_STATUS_SUCCESS || vuskQueueSync(e.queue) != vuskSuccess) state.SkipWithError("call failed");
    }
    // e.flops per iteration over wall time: about 4.29 GFLOP per call, so 10 iterations per second
    // reports about 42.9 GFLOP/s.
    state.counters["FLOP/s"] = benchmark::Counter(e.flops, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}
BENCHMARK(BM_AttentionEncoderKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AttentionDecoderKernel(benchmark::State& state) {
  emu::reset();
  {
    Decoder d(8, 32, 2048, 128, 1000);
    for (auto _ : state) {
      if (d.run() != OVRA_STATUS_SUCCESS || vuskQueueSync(d.queue) != vuskSuccess) state.SkipWithError("call failed");
    }
    // 131,203,072 bytes per call, so the rate is cache bytes covered per wall-clock second.
    state.counters["cache_bytes/s"] = benchmark::Counter(d.cache_bytes, benchmark::Counter::kIsIterationInvariantRate);
  }
  emu::reset();
}
BENCHMARK(BM_AttentionDecoderKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
