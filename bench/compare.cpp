// Side by side, in one process: the emulated kernels (and the device's own
// math and workers) beside what a user without the accelerator would run on
// the same CPU, every side on all hardware threads. Prints, per row, both
// times and ratio = reference time / emulated time (above 1: the emulator is
// faster).
//
// References: OpenBLAS cblas_sgemm for the operators' matrix products, FAISS
// IndexFlatL2 / IndexFlatIP for flat search, a threaded memcpy of the bytes a
// row kernel must read and write, and attention written out over sgemm. They
// live here only, never in the library or the tests.
//
//   bench_compare [repetitions] [word ...]
//     repetitions: default 7; the best time of each side counts.
//     words: run only the rows whose name (device-gemm, parallel-for,
//     attention-projection, ffn, feed-forward, flat-search-ip, ...) contains one.
#include <cblas.h>
#include <faiss/IndexFlat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>
#include <vector>

#include "core/device_code.h"
#include "emu_control.h"
#include "kesh_device_math.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "vusk.h"

namespace {

// Number of timed runs per side after the warm-up. main may overwrite it from its first argument,
// always before any row runs, and never lets it drop below 1.
int g_reps = 7;
// hardware_concurrency may report 0 when the count is unknown, so the value is clamped to at least
// one thread. It sets the BLAS thread count and the thread-per-chunk split in smallParallelFor,
// and it is printed in the header.
const int kThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// Best wall time of fn over g_reps runs after one warm-up, in milliseconds.
double bestMs(const std::function<bool()>& fn) {
  // The first call is an untimed warm-up, so first-touch page faults and lazy set-up stay out of
  // the timings. If it fails, the row reports NAN instead of a time.
  if (!fn()) return NAN;
  // Starts at infinity so the first timed run always becomes the best. Only the minimum over
  // g_reps runs is kept, not a mean.
  double best = INFINITY;
  for (int r = 0; r < g_reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // A failure in any timed run abandons the whole measurement. printRow then shows nan for this
    // side and for the ratio.
    if (!fn()) return NAN;
    // Each run is timed on the steady clock in milliseconds as a double. With g_reps 7, eight
    // calls are made in all: one warm-up and seven timed runs.
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // Returns the smallest single-run time, which is at least as small as any other run's time.
  return best;
}

// Prints one fixed-width line: the emulated label and time, then the reference label and time,
// then ratio = reference / emulated. For example, 2 ms emulated against 5 ms reference prints
// ratio 2.50, meaning the emulator is faster. A NAN on either side prints nan as the ratio.
void printRow(const char* work, double emulated_ms, const char* reference, double reference_ms) {
  std::printf("%-58s %10.3f ms   %-34s %10.3f ms   ratio %6.2f\n", work, emulated_ms, reference, reference_ms,
              reference_ms / emulated_ms);
  // Flushes after every row so each result appears as soon as it is measured, even when stdout is
  // a pipe and a later row runs for a long time.
  std::fflush(stdout);
}

// The references' BLAS uses every thread; the device math sets it back to one
// for its own calls.
void blasAllThreads() { openblas_set_num_threads(kThreads); }

std::vector<float> pattern(size_t n, float scale, unsigned salt) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * (static_cast<float>((i * 2654435761u + salt) % 2001) / 1000.0f - 1.0f);
  return v;
}

// A device tensor with its descriptor, filled from float values.
struct Tensor {
  // Allocates and zeroes the device buffer, then optionally fills it from float values. HALF
  // tensors cycle through values, so a one-element list such as {1.0f} fills every element. FLOAT
  // tensors copy only the first min(bytes, 4 * values.size()) bytes, so a short list fills a
  // prefix and the rest stays zero. Other dtypes always stay zero.
  Tensor(ovraDataType_t dtype, std::vector<int> dims, const std::vector<float>& values = {}) {
    ovraCreateTensorDescriptor(&desc);
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data());
    size_t size = 0;
    ovraGetSizeOfDataType(dtype, &size);
    // The element count comes from the descriptor just set. For dims {4096, 1024} this is 4194304,
    // and with 4-byte FLOAT elements bytes is 16777216.
    count = ovraGetTensorElementNum(desc);
    bytes = count * size;
    // At least one byte is requested, so a zero-element tensor still gets a buffer to free.
    vuskMalloc(&ptr, std::max<size_t>(bytes, 1));
    // Zeroing first gives every tensor defined contents: outputs, biases and the parts not covered
    // by values all read as zero.
    vuskMemset(ptr, 0, bytes);
    if (values.empty()) return;
    if (dtype == OVRA_DTYPE_HALF) {
      std::vector<uint16_t> h(count);
      // floatToHalfBits converts each float to its HALF bit pattern on the host. The index wraps
      // through values with i % values.size(), so the host vector needs no more elements than the
      // list has.
      for (size_t i = 0; i < count; ++i) h[i] = kesh::floatToHalfBits(values[i % values.size()]);
      vuskMemcpy(ptr, h.data(), bytes, VUSK_MEM_TRANS_DIR_HOST2DEV);
    } else if (dtype == OVRA_DTYPE_FLOAT) {
      // The copy length is capped both by the tensor size and by the supplied data, so neither
      // buffer is overrun when the two lengths differ.
      vuskMemcpy(ptr, values.data(), std::min(bytes, values.size() * 4), VUSK_MEM_TRANS_DIR_HOST2DEV);
    }
  }
  // The destructor frees the buffer and the descriptor it created.
  ~Tensor() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  // Copying is deleted because two copies would free the same buffer and descriptor twice. Tensors
  // that must be held in arrays are kept through unique_ptr instead.
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  size_t count = 0, bytes = 0;
};

// A library handle and the queue it reports. Every emulated side of a row is timed through sync,
// so the measured time includes the work on this queue and not just the enqueue.
struct Session {
  Session() {
    ovraCreate(&handle);
    ovraGetQueue(handle, &queue);
  }
  ~Session() { ovraDestroy(handle); }
  // Returns true only when the operator returned success and the following queue wait also
  // succeeded. A failed launch therefore shows as NAN in bestMs rather than as a fast time.
  bool sync(ovraStatus_t s) const { return s == OVRA_STATUS_SUCCESS && vuskQueueSync(queue) == vuskSuccess; }
  ovraHandle_t handle = nullptr;
  vuskQueue_t queue = nullptr;
};

// Row-major sgemm C = A B (+ C) on all threads, into preallocated C.
void sgemm(int m, int n, int k, const float* a, bool ta, const float* b, bool tb, float* c, float beta = 0.0f) {
  // Row-major leading dimensions follow the stored shapes: A is m x k (lda k) or k x m when
  // transposed (lda m), B is k x n (ldb n) or n x k when transposed (ldb k), and C is m x n (ldc
  // n). For example, the attention reference passes w stored as [1024, 1024] with tb true, so ldb
  // is hidden. With the default beta 0, C is overwritten, not accumulated.
  cblas_sgemm(CblasRowMajor, ta ? CblasTrans : CblasNoTrans, tb ? CblasTrans : CblasNoTrans, m, n, k, 1.0f, a,
              ta ? m : k, b, tb ? k : n, beta, c, n);
}

// ---- the device's own math and workers -------------------------------------------
void deviceGemm(int m, int n, int k, keshMathType_t type, const char* label) {
  // The same float patterns feed both sides; the HALF path converts them to half bits below. The
  // reference always multiplies in float whatever type the device math uses.
  const std::vector<float> a = pattern(size_t(m) * k, 1.0f, 1), b = pattern(size_t(k) * n, 1.0f, 2);
  std::vector<uint16_t> ah(a.size()), bh(b.size()), ch(size_t(m) * n);
  for (size_t i = 0; i < a.size(); ++i) ah[i] = kesh::floatToHalfBits(a[i]);
  for (size_t i = 0; i < b.size(); ++i) bh[i] = kesh::floatToHalfBits(b[i]);
  std::vector<float> c(size_t(m) * n);
  // f selects float or half buffers for all three operands, so A, B and C always share one math
  // type in the keshGemm call.
  const bool f = type == KESH_MATH_FLOAT;
  const double emu = bestMs([&] {
    return keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, m, n, k, 1.0f, f ? static_cast<const void*>(a.data()) : ah.data(),
                    type, k, f ? static_cast<const void*>(b.data()) : bh.data(), type, n, 0.0f,
                    f ? static_cast<void*>(c.data()) : ch.data(), type, n) == KESH_MATH_SUCCESS;
  });
  // Raises the BLAS thread count just before the reference. Going by the comment above
  // blasAllThreads, the device math sets it back to one, so this call must come after the emulated
  // measurement.
  blasAllThreads();
  const double ref = bestMs([&] {
    sgemm(m, n, k, a.data(), false, b.data(), false, c.data());
    return true;
  });
  // The float output c is shared: the reference overwrites whatever the emulated float GEMM left
  // there.
  printRow(label, emu, "cblas_sgemm, same shape, float", ref);
}

// A small parallelFor (64 short chunks of work) on the pool, against starting
// a thread per chunk as kernels did before there was a pool.
void smallParallelFor() {
  // 64 chunks of 256 floats each. The chunk range [b, e) passed to body is scaled by 256 into
  // element indices.
  std::vector<float> data(64 * 256, 1.0f);
  // Each pass maps x to 0.5x + 1. Repeated passes move every element toward 2, so the values stay
  // finite however many times the row repeats.
  auto body = [&data](int64_t b, int64_t e) {
    for (int64_t i = b * 256; i < e * 256; ++i) data[size_t(i)] = data[size_t(i)] * 0.5f + 1.0f;
  };
  // Wraps one parallel loop so a timed run performs it 100 times and returns true. A single
  // 64-chunk loop is too short to time reliably.
  const auto many = [](const std::function<void()>& f) {
    return [f] {
      for (int i = 0; i < 100; ++i) f();
      return true;
    };
  };
  // parallelFor with 64 chunks and a grain of 1 on the library's device worker pool.
  const double pool = bestMs(many([&] { ovra_extra::device::parallelFor(64, 1, body); }));
  const double spawn = bestMs(many([&] {
    // Splits the 64 chunks over at most kThreads threads, with a ceiling division for the step.
    // With 8 threads the step is 8: seven threads take chunks 8..63 and the calling thread takes
    // 0..7. With 3 threads the step is 22, giving ranges 22..44, 44..64 and 0..22.
    const int64_t chunks = std::min<int64_t>(kThreads, 64), step = (64 + chunks - 1) / chunks;
    std::vector<std::thread> threads;
    for (int64_t b = step; b < 64; b += step) threads.emplace_back(body, b, std::min<int64_t>(64, b + step));
    // The calling thread does the first range itself while the spawned threads run. The joins
    // below finish the run before it is timed as complete.
    body(0, step);
    for (auto& t : threads) t.join();
  }));
  printRow("parallelFor, n 64, x100 (device workers)", pool, "a std::thread per chunk, x100", spawn);
}

// ---- GEMM-bound operators ------------------------------------------------------------
void attentionProjection() {
  // One token matrix of 2048 x 1024 projected to three 1024-wide outputs with bias, in FLOAT so
  // the reference's sgemm does equal work.
  const int rows = 2048, hidden = 1024, n = 1024;
  Session s;
  ovraTransformerAttnProjDescriptor_t desc = nullptr;
  ovraCreateTransformerAttnProjDescriptor(&desc);
  ovraSetTransformerAttnProjDescriptor(desc, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, nullptr, OVRA_DTYPE_FLOAT,
                                       true, true, true, true, false, 0, false, false, 1.f, 1.f, 1e-5f);
  // The filter, bias and input values are shared by q, k and v. The reference reuses x and w, so
  // both sides multiply the same numbers.
  const std::vector<float> x = pattern(size_t(rows) * hidden, 0.5f, 3), w = pattern(size_t(n) * hidden, 0.05f, 4),
                           bias = pattern(n, 0.1f, 5);
  Tensor in(OVRA_DTYPE_FLOAT, {1, rows, hidden}, x);
  std::unique_ptr<Tensor> filter[3], b[3], out[3];
  for (int p = 0; p < 3; ++p) {
    filter[p] = std::make_unique<Tensor>(OVRA_DTYPE_FLOAT, std::vector<int>{n, hidden}, w);
    b[p] = std::make_unique<Tensor>(OVRA_DTYPE_FLOAT, std::vector<int>{n}, bias);
    out[p] = std::make_unique<Tensor>(OVRA_DTYPE_FLOAT, std::vector<int>{1, rows, n});
  }
  const double emu = bestMs([&] {
    return s.sync(ovraTransformerAttnProj(
        s.handle, desc, nullptr, in.desc, in.ptr, nullptr, nullptr, filter[0]->desc, filter[0]->ptr, filter[1]->desc,
        filter[1]->ptr, filter[2]->desc, filter[2]->ptr, b[0]->desc, b[0]->ptr, b[1]->desc, b[1]->ptr, b[2]->desc,
        b[2]->ptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, out[0]->desc, out[0]->ptr,
        out[1]->desc, out[1]->ptr, out[2]->desc, out[2]->ptr, nullptr, nullptr));
  });
  // The descriptor is released before the reference runs, because the reference does not use it.
  ovraDestroyTransformerAttnProjDescriptor(desc);
  std::vector<float> y(size_t(rows) * n);
  blasAllThreads();
  const double ref = bestMs([&] {
    // The three projections go into one y, because only the time matters. Bias is not added on the
    // reference side.
    for (int p = 0; p < 3; ++p) sgemm(rows, n, hidden, x.data(), false, w.data(), true, y.data());
    return true;
  });
  printRow("attention projection, 2048 x 1024, q/k/v 1024 + bias", emu, "3 x cblas_sgemm 2048x1024x1024", ref);
}

void feedForwardNetwork() {
  const int batch = 2, seq = 64, hidden = 768, filter = 3072, tokens = batch * seq;
  Session s;
  const ovraDataType_t t = OVRA_DTYPE_HALF;
  ovraTransformerFFNDescriptor_t desc = nullptr;
  ovraCreateTransformerFFNDescriptor(&desc);
  // GELU FFN on HALF data; the structure value is passed as a raw enum number. hidden 768 and
  // filter 3072 match the tensor shapes below, and the weights are reformatted to the filter
  // descriptors that the library derives.
  ovraSetTransformerFFNDescriptor_v2(desc, OVRA_ACTIVATION_GELU, static_cast<ovraTransformerLayernormResidualStructure_t>(1),
                                     false, false, false, 0, 0.f, hidden, filter, 1.f, 1.f);
  Tensor io(t, {batch, seq, hidden}, pattern(size_t(tokens) * hidden, 0.5f, 6)), out(t, {batch, seq, hidden});
  Tensor raw1(t, {filter, hidden}), raw2(t, {hidden, filter}), b1(t, {filter}), b2(t, {hidden});
  ovraTensorDescriptor_t inner_desc = nullptr, outer_desc = nullptr;
  ovraCreateTensorDescriptor(&inner_desc);
  ovraCreateTensorDescriptor(&outer_desc);
  // Asks the library for the inner and outer filter descriptors that match the raw [3072, 768] and
  // [768, 3072] weights. Their element counts size the reformatted host and device buffers below.
  ovraGetTransformerFFNFilterDescriptor(5, raw1.desc, 1, raw2.desc, 1, inner_desc, outer_desc);
  const size_t n1 = ovraGetTensorElementNum(inner_desc), n2 = ovraGetTensorElementNum(outer_desc);
  std::vector<uint16_t> src(size_t(hidden) * filter), w1(n1), w2(n2);
  // One host buffer of hidden * filter halves serves as the raw data of both filters. Its values
  // cycle through 0.02 * (-3..3), i.e. -0.06 to 0.06.
  for (size_t i = 0; i < src.size(); ++i) src[i] = kesh::floatToHalfBits(0.02f * float(int(i % 7) - 3));
  // The reformat runs on the host into w1 and w2, which are then uploaded. Only the reformatted
  // layout is given to the operator.
  ovraReformatTransformerFFNFilter(5, raw1.desc, 1, src.data(), raw2.desc, 1, src.data(), w1.data(), w2.data());
  void *inner = nullptr, *outer = nullptr, *ws = nullptr;
  size_t ws_size = 0;
  vuskMalloc(&inner, n1 * 2);
  vuskMalloc(&outer, n2 * 2);
  vuskMemcpy(inner, w1.data(), n1 * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
  vuskMemcpy(outer, w2.data(), n2 * 2, VUSK_MEM_TRANS_DIR_HOST2DEV);
  // The workspace size is queried for these exact descriptors. At least one byte is allocated so
  // the pointer is never null.
  ovraGetTransformerFFNWorkspaceSize(s.handle, desc, io.desc, io.desc, inner_desc, outer_desc, &ws_size);
  vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
  const double emu = bestMs([&] {
    return s.sync(ovraTransformerFFN(s.handle, desc, io.desc, io.ptr, inner_desc, inner, b1.desc, b1.ptr, outer_desc,
                                     outer, b2.desc, b2.ptr, nullptr, nullptr, nullptr, nullptr, ws, ws_size, io.desc,
                                     out.ptr));
  });
  // The device weights and workspace are released before the reference runs. The library objects
  // are not used after the emulated timing.
  for (void* p : {inner, outer, ws}) vuskFree(p);
  ovraDestroyTensorDescriptor(inner_desc);
  ovraDestroyTensorDescriptor(outer_desc);
  ovraDestroyTransformerFFNDescriptor(desc);
  // The reference uses float copies of the same shapes: x is 128 x 768 and wa holds 768 * 3072
  // floats. It is read as [3072, 768] transposed in the first product and as [3072, 768]
  // untransposed in the second, so both products see a matrix of the right size.
  const std::vector<float> x = pattern(size_t(tokens) * hidden, 0.5f, 6), wa = pattern(size_t(hidden) * filter, 0.02f, 7);
  std::vector<float> mid(size_t(tokens) * filter), y(size_t(tokens) * hidden);
  blasAllThreads();
  const double ref = bestMs([&] {
    sgemm(tokens, filter, hidden, x.data(), false, wa.data(), true, mid.data());
    sgemm(tokens, hidden, filter, mid.data(), false, wa.data(), false, y.data());
    return true;
  });
  printRow("FFN half, 128 tokens, 768 -> 3072 -> 768", emu, "2 x cblas_sgemm, same shapes", ref);
}

// The feed-forward block (pre-norm, GELU, residual), half, on the FFN's shape.
void feedForward() {
  const int batch = 2, seq = 64, hidden = 768, filter = 3072, tokens = batch * seq;
  const ovraDataType_t t = OVRA_DTYPE_HALF;
  Session s;
  ovraTransformerFeedForwardDescriptor_t desc = nullptr;
  ovraCreateTransformerFeedForwardDescriptor(&desc);
  // Layer norm epsilon 1e-5 with the two scale factors at 1, HALF data, and pre-norm applied
  // outside the residual.
  ovraSetTransformerFeedForwardDescriptor_v2(desc, 1e-5f, 1.f, 1.f, t, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL);
  ovraActivationDescriptor_t act = nullptr;
  ovraCreateActivationDescriptor(&act);
  // A GELU activation at high precision; the NaN-propagation mode is passed as raw value 0.
  ovraSetActivationDescriptor(act, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_HIGH_PRECISION,
                              static_cast<ovraNanPropagation_t>(0), 1.f, 0, 0.f, 1.f, false, false);
  const std::vector<float> x = pattern(size_t(tokens) * hidden, 0.5f, 13), w = pattern(size_t(hidden) * filter, 0.02f, 14);
  Tensor io(t, {batch, seq, hidden}, x), out(t, {batch, seq, hidden});
  // Both fully connected weights take the same pattern w. fc2 is [768, 3072], so it is filled with
  // the same number of elements in a different shape.
  Tensor fc1(t, {filter, hidden}, w), fc2(t, {hidden, filter}, w), b1(t, {filter}), b2(t, {hidden});
  // The HALF gamma list {1.0f} cycles over all 768 elements, so the norm's scale is one everywhere
  // and beta is zero.
  Tensor gamma(t, {hidden}, {1.0f}), beta(t, {hidden});
  size_t ws_size = 0;
  void* ws = nullptr;
  // The workspace size depends on the input, the first filter and the activation.
  ovraGetTransformerFeedForwardWorkspaceSize_v2(s.handle, desc, io.desc, fc1.desc, nullptr, act, &ws_size);
  vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
  const double emu = bestMs([&] {
    return s.sync(ovraTransformerFeedForward(s.handle, desc, act, nullptr, io.desc, io.ptr, fc1.desc, fc1.ptr, b1.desc,
                                             b1.ptr, fc2.desc, fc2.ptr, b2.desc, b2.ptr, gamma.desc, gamma.ptr,
                                             beta.desc, beta.ptr, ws, ws_size, out.desc, out.ptr));
  });
  vuskFree(ws);
  ovraDestroyActivationDescriptor(act);
  ovraDestroyTransformerFeedForwardDescriptor(desc);
  std::vector<float> mid(size_t(tokens) * filter), y(size_t(tokens) * hidden);
  blasAllThreads();
  const double ref = bestMs([&] {
    // The reference runs the two products only: the norm, GELU and residual that the emulated
    // block also performs are not written out.
    sgemm(tokens, filter, hidden, x.data(), false, w.data(), true, mid.data());
    sgemm(tokens, hidden, filter, mid.data(), false, w.data(), true, y.data());
    return true;
  });
  printRow("feed-forward half, 128 tokens, 768 -> 3072 -> 768", emu, "2 x cblas_sgemm, same shapes", ref);
}

// ---- flat search ---------------------------------------------------------------------
void flatSearch(ovraDistanceMode_t mode, int d, const char* label, const char* ref_label) {
  // A library of 100000 vectors, 64 queries and the 10 nearest results per query.
  const int nlib = 100000, nq = 64, nk = 10;
  // Device selection is set before the Session is created. The inner scope destroys the Session
  // and every Tensor before emu::reset, so none of them outlive the emulated device set-up.
  emu::setDevices({"QDX370"});
  {
    Session s;
    ovraFlatSearchDescriptor_t desc = nullptr;
    ovraCreateFlatSearchDescriptor(&desc);
    ovraSetFlatSearchDescriptor(desc, mode);
    const std::vector<float> lib = pattern(size_t(nlib) * d, 1.0f, 8), query = pattern(size_t(nq) * d, 1.0f, 9);
    Tensor lib_t(OVRA_DTYPE_FLOAT, {nlib, d}, lib), query_t(OVRA_DTYPE_FLOAT, {nq, d}, query);
    Tensor dist(OVRA_DTYPE_FLOAT, {nq, nk}), index(OVRA_DTYPE_INT32, {nq, nk});
    size_t ws_size = 0;
    void* ws = nullptr;
    // The workspace size depends on the library, distance and index descriptors, and at least one
    // byte is allocated.
    ovraGetFlatSearchWorkspaceSize_v2(s.handle, desc, lib_t.desc, dist.desc, index.desc, &ws_size);
    vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
    const double emu = bestMs([&] {
      return s.sync(ovraFlatSearch_v2(s.handle, desc, lib_t.desc, lib_t.ptr, query_t.desc, query_t.ptr, dist.desc,
                                      dist.ptr, index.desc, index.ptr, ws, ws_size));
    });
    vuskFree(ws);
    ovraDestroyFlatSearchDescriptor(desc);
    std::unique_ptr<faiss::IndexFlat> ref_index;
    // The FAISS index type follows the distance mode: L2 for OVRA_DISTANCE_L2, inner product for
    // every other mode.
    if (mode == OVRA_DISTANCE_L2) ref_index = std::make_unique<faiss::IndexFlatL2>(d);
    else ref_index = std::make_unique<faiss::IndexFlatIP>(d);
    // Building the reference index (copying the 100000 vectors into it) happens outside the
    // timing, just as the upload of lib_t does on the emulated side. Only the searches are
    // compared.
    ref_index->add(nlib, lib.data());
    std::vector<float> ref_dist(size_t(nq) * nk);
    std::vector<faiss::Index::idx_t> ref_labels(size_t(nq) * nk);
    blasAllThreads();
    const double ref = bestMs([&] {
      ref_index->search(nq, query.data(), nk, ref_dist.data(), ref_labels.data());
      return true;
    });
    printRow(label, emu, ref_label, ref);
  }
  emu::reset();
}

// ---- PQ search ---------------------------------------------------------------------------
// IVF-PQ search, mode 2: 64 lists of 4000 entries, codes of 32 bytes for 256
// floats, 64 queries probing 16 lists each, 10 results. No reference beside
// it: the library sums the lookup tables in double and rounds once, which no
// float PQ index here does, so only the emulated time is printed.
void pqSearch() {
  // The total library size passed to the search is nlist * per_list = 256000 entries. The codebook
  // holds 256 centroids for each of the m = 32 sub-vectors of D / m = 8 floats.
  const int nlist = 64, per_list = 4000, D = 256, m = 32, batch = 64, nprobe = 16, topk = 10, mode = 2;
  // Set before the Session, and reset only after the scope below has released everything built on
  // it.
  emu::setDevices({"QDX370"});
  {
    Session s;
    Tensor query(OVRA_DTYPE_FLOAT, {batch, D}, pattern(size_t(batch) * D, 1.0f, 21));
    // The residual tensor stays all zero; it is sized for the nprobe lists of one query.
    Tensor residual(OVRA_DTYPE_FLOAT, {nprobe, D});
    Tensor coarse(OVRA_DTYPE_FLOAT, {nlist, D}, pattern(size_t(nlist) * D, 1.0f, 22));
    // 256 x 32 x 8 = 65536 = 256 * D floats, so the pattern covers the codebook exactly.
    Tensor book(OVRA_DTYPE_FLOAT, {256, m, D / m}, pattern(size_t(256) * D, 1.0f, 23));
    // sizes and probes receive real data below. codes and ids supply only their descriptors, while
    // the pointer arrays are passed separately.
    Tensor sizes(OVRA_DTYPE_INT32, {nlist}), codes(OVRA_DTYPE_INT32, {nlist}), ids(OVRA_DTYPE_INT32, {nlist});
    Tensor probes(OVRA_DTYPE_INT32, {batch, nprobe});
    Tensor values(OVRA_DTYPE_FLOAT, {batch, topk}), index(OVRA_DTYPE_INT32, {batch, topk});
    // The lists: device blocks of codes and ids, and the device arrays of their pointers.
    // (The descriptors say INT32 [nlist]; the pointer arrays need blocks of their own size.)
    std::vector<void*> code_ptrs(nlist), id_ptrs(nlist);
    void *code_array = nullptr, *id_array = nullptr;
    // Device arrays of nlist pointers. The code and id blocks themselves are allocated one per
    // list in the loop below.
    vuskMalloc(&code_array, nlist * sizeof(void*));
    vuskMalloc(&id_array, nlist * sizeof(void*));
    std::vector<int32_t> list_sizes(nlist, per_list), probe_lists(size_t(batch) * nprobe);
    for (int j = 0; j < nlist; ++j) {
      std::vector<uint8_t> c(size_t(per_list) * m);
      std::vector<int32_t> id(per_list);
      // Each list's 4000 x 32 code bytes come from an index-based expression truncated to uint8,
      // salted by the list number j, so each list has its own codes.
      for (size_t e = 0; e < c.size(); ++e) c[e] = static_cast<uint8_t>((e * 2654435761u + j) >> 7);
      // Ids number the entries globally: list j owns j * 4000 up to j * 4000 + 3999, so a returned
      // id identifies its list and position.
      for (int e = 0; e < per_list; ++e) id[e] = j * per_list + e;
      vuskMalloc(&code_ptrs[j], c.size());
      vuskMalloc(&id_ptrs[j], id.size() * 4);
      vuskMemcpy(code_ptrs[j], c.data(), c.size(), VUSK_MEM_TRANS_DIR_HOST2DEV);
      vuskMemcpy(id_ptrs[j], id.data(), id.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    }
    for (int b = 0; b < batch; ++b)
      for (int p = 0; p < nprobe; ++p) probe_lists[size_t(b) * nprobe + p] = (b * 7 + p * 3) % nlist;
    // The host vectors of device pointers are uploaded so the operator can reach each list through
    // one device array.
    vuskMemcpy(code_array, code_ptrs.data(), nlist * sizeof(void*), VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(id_array, id_ptrs.data(), nlist * sizeof(void*), VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(sizes.ptr, list_sizes.data(), nlist * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    vuskMemcpy(probes.ptr, probe_lists.data(), probe_lists.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
    size_t ws_size = 0;
    void* ws = nullptr;
    // The workspace size depends on the probes, the result descriptors and the search mode.
    ovraGetPqSearchWorkspaceSize(s.handle, probes.desc, values.desc, index.desc, &ws_size, mode);
    vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
    const double emu = bestMs([&] {
      return s.sync(ovraPqSearch_v2(s.handle, query.desc, query.ptr, residual.desc, residual.ptr, coarse.desc,
                                    coarse.ptr, book.desc, book.ptr, sizes.desc, sizes.ptr, codes.desc,
                                    static_cast<void**>(code_array), ids.desc, static_cast<void**>(id_array),
                                    probes.desc, probes.ptr, ws, ws_size, values.desc, values.ptr, index.desc,
                                    index.ptr, mode, nlist * per_list));
    });
    vuskFree(ws);
    vuskFree(code_array);
    vuskFree(id_array);
    for (int j = 0; j < nlist; ++j) {
      vuskFree(code_ptrs[j]);
      vuskFree(id_ptrs[j]);
    }
    // NAN for the reference prints nan for its time and for the ratio, marking that no comparison
    // exists.
    printRow("PQ search, 64 x 4000 x 32 B, nq 64, 16 probes, k 10", emu, "none (double tables)", NAN);
  }
  emu::reset();
}

// ---- memory-bound row kernels ------------------------------------------------------------
// A memcpy of `bytes` / 2 split over every thread (OpenMP's, started once)
// reads and writes `bytes`.
double memcpyMs(size_t bytes) {
  // Copies half of `bytes` from src to dst in 1 MiB pieces, so reads plus writes total `bytes`.
  // With layerNorm's 32 MiB, half is 16 MiB, giving 16 pieces of exactly 1 MiB; the last piece is
  // shorter whenever half is not a multiple of 1 MiB.
  const int64_t half = static_cast<int64_t>(bytes / 2), step = int64_t{1} << 20;
  // Both buffers are allocated and filled outside bestMs, and the untimed warm-up copy touches
  // every page before timing starts.
  std::vector<char> src(size_t(half), 1), dst(size_t(half), 0);
  return bestMs([&] {
#pragma omp parallel for schedule(static)
    for (int64_t b = 0; b < half; b += step)
      std::memcpy(dst.data() + b, src.data() + b, size_t(std::min(step, half - b)));
    return true;
  });
}

void layerNorm() {
  // 4096 rows of 1024 floats: a 16 MiB input and a 16 MiB output.
  const int rows = 4096, cols = 1024;
  Session s;
  ovraFuseLayerNormDescriptor_t desc = nullptr;
  ovraCreateFuseLayerNormDescriptor(&desc);
  // Epsilon 1e-5 and FLOAT data, with the three flags off. The unused residual, bias and extra
  // outputs are passed as null in the call below.
  ovraSetFuseLayerNormDescriptor(desc, 1e-5f, false, false, false, OVRA_DTYPE_FLOAT);
  Tensor in(OVRA_DTYPE_FLOAT, {rows, cols}, pattern(size_t(rows) * cols, 1.0f, 10)), out(OVRA_DTYPE_FLOAT, {rows, cols});
  Tensor gamma(OVRA_DTYPE_FLOAT, {cols}, {1.0f}), beta(OVRA_DTYPE_FLOAT, {cols});
  const double emu = bestMs([&] {
    return s.sync(ovraFuseLayerNorm(s.handle, desc, in.desc, in.ptr, gamma.desc, gamma.ptr, beta.desc, beta.ptr,
                                    nullptr, nullptr, nullptr, nullptr, out.desc, out.ptr, nullptr, nullptr, nullptr,
                                    0));
  });
  ovraDestroyFuseLayerNormDescriptor(desc);
  // The probe moves 2 x in.bytes: the input read and the equal-sized output written.
  printRow("fused layer norm [4096, 1024] float", emu, "threaded memcpy, bytes read+written", memcpyMs(in.bytes * 2));
}

// torch masked_fill + softmax on [4, 16, 512, 512] float, 8 cores, all threads.
constexpr double kTorchMaskedSoftmaxMs = 10.5;

void maskedSoftmax() {
  const int b = 4, h = 16, f = 512, t = 512;
  Session s;
  // pattern(f * t) fills only the first [512, 512] slice of x through the FLOAT prefix copy. The
  // rest of the 4 x 16 slices stay zero, so they cost the same memory traffic with constant data.
  Tensor x(OVRA_DTYPE_FLOAT, {b, h, f, t}, pattern(size_t(f) * t, 2.0f, 11)), y(OVRA_DTYPE_FLOAT, {b, h, f, t});
  // The mask's head dimension is 1, so one [512, 512] mask per batch is shared by all 16 heads.
  Tensor mask(OVRA_DTYPE_BOOL, {b, 1, f, t});
  std::vector<uint8_t> flags(mask.count);
  // The flag is set where the column is past the row within each [f, t] slice: i = 3t + 5 gives
  // column 5 > row 3 and is flagged, while the diagonal and everything below it stay 0. The flag
  // count equals the mask's element count, and the upload copies one byte per flag.
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = (i % t) > ((i / t) % f) ? 1 : 0;
  vuskMemcpy(mask.ptr, flags.data(), flags.size(), VUSK_MEM_TRANS_DIR_HOST2DEV);
  const double emu = bestMs([&] {
    // Masked fill with negative infinity along the last axis, with scale 0.125.
    return s.sync(ovraMaskedSoftmax(s.handle, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, -1, 0.125f, x.desc, x.ptr,
                                    mask.desc, mask.ptr, y.desc, y.ptr));
  });
  const double scaled_bwd = bestMs([&] {
    // The backward reuses the forward output y and the input buffer x as both gradient in and
    // gradient out, which is enough for timing.
    return s.sync(ovraScaledMaskedSoftmaxBackward(s.handle, -1, 0.125f, y.desc, y.ptr, x.desc, x.ptr, x.desc, x.ptr));
  });
  // keep plays the dropout mask of the next backward. It stays all zero and diff_x receives the
  // result.
  Tensor keep(OVRA_DTYPE_UINT8, {b, h, f, t}), diff_x(OVRA_DTYPE_FLOAT, {b, h, f, t});
  const double masked_bwd = bestMs([&] {
    return s.sync(ovraMaskedScaleSoftmaxBackward(s.handle, -1, 0.125f, y.desc, y.ptr, x.desc, x.ptr, keep.desc,
                                                 keep.ptr, 0.1f, diff_x.desc, diff_x.ptr));
  });
  // The forward softmax reads x and the mask and writes y, so the probe moves 2 x x.bytes plus
  // mask.bytes.
  printRow("masked softmax [4, 16, 512, 512] float", emu, "threaded memcpy, bytes read+written",
           memcpyMs(x.bytes * 2 + mask.bytes));
  // PyTorch is not at hand here: its masked_fill + softmax on the 8-core
  // reference machine, all threads, as a fixed figure.
  printRow("masked softmax, same shape", emu, "torch masked_fill+softmax (fixed)", kTorchMaskedSoftmaxMs);
  // Backward streams: y and the incoming gradient are read and one gradient is written, three
  // tensors of x's size.
  printRow("scaled masked softmax backward, same shape", scaled_bwd, "threaded memcpy, bytes read+written",
           memcpyMs(x.bytes * 3));
  // The same three streams plus the one-byte-per-element keep mask.
  printRow("masked scale softmax backward (dropout mask), same shape", masked_bwd,
           "threaded memcpy, bytes read+written", memcpyMs(x.bytes * 3 + keep.bytes));
}

// RMS and scale norm of [4096, 1024] float with bias, residual and the
// pre-norm output stored: five row-sized streams.
void otherNorms() {
  const int rows = 4096, cols = 1024;
  Session s;
  // Four full [4096, 1024] FLOAT tensors take part: input, residual, output and the stored
  // pre-norm result.
  Tensor in(OVRA_DTYPE_FLOAT, {rows, cols}, pattern(size_t(rows) * cols, 1.0f, 13)), out(OVRA_DTYPE_FLOAT, {rows, cols});
  Tensor res(OVRA_DTYPE_FLOAT, {rows, cols}, pattern(size_t(rows) * cols, 0.5f, 14)), pre(OVRA_DTYPE_FLOAT, {rows, cols});
  Tensor gamma(OVRA_DTYPE_FLOAT, {cols}, {1.0f}), beta(OVRA_DTYPE_FLOAT, {cols}), bias(OVRA_DTYPE_FLOAT, {cols});
  const struct {
    ovraTransformerNormType_t mode;
    const char* label;
  } cases[] = {{OVRA_TRANSFORMER_RMSNORM, "RMS norm [4096, 1024] float, bias + residual + pre"},
               {OVRA_TRANSFORMER_SCALENORM, "scale norm [4096, 1024] float, bias + residual + pre"}};
  for (const auto& c : cases) {
    ovraFuseNormDescriptor_t desc = nullptr;
    ovraCreateFuseNormDescriptor(&desc);
    // Scale norm is set up without gamma and beta, while RMS norm uses both. The same tensors are
    // still passed for both cases.
    const bool affine = c.mode != OVRA_TRANSFORMER_SCALENORM;  // scale norm has one scalar, no vectors
    // Epsilon 1e-5 and scale 1.0; the three trailing true flags are given for both cases alongside
    // the FLOAT data type and the mode.
    ovraSetFuseNormDescriptor(desc, 1e-5f, 1.0f, affine, affine, true, true, true, OVRA_DTYPE_FLOAT, c.mode);
    size_t ws_size = 0;
    // The workspace is sized and allocated per case, because the descriptor changes with the mode.
    ovraGetFuseNormWorkspaceSize(s.handle, desc, in.desc, &ws_size);
    void* ws = nullptr;
    vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
    const double emu = bestMs([&] {
      return s.sync(ovraFuseNorm(s.handle, desc, in.desc, in.ptr, gamma.desc, gamma.ptr, beta.desc, beta.ptr, res.desc,
                                 res.ptr, bias.desc, bias.ptr, ws, ws_size, out.desc, out.ptr, pre.desc, pre.ptr));
    });
    vuskFree(ws);
    ovraDestroyFuseNormDescriptor(desc);
    // The memcpy probe is sized at four times the input's bytes for both cases.
    printRow(c.label, emu, "threaded memcpy, bytes read+written", memcpyMs(in.bytes * 4));
  }
}

// Means over the last axis of [8192, 2048] and over the middle axis of
// [64, 256, 1024], float.
void reduceMean() {
  const struct {
    std::vector<int> dims;
    int axis;
    const char* label;
  } cases[] = {{{8192, 2048}, 1, "reduce mean [8192, 2048] float, last axis"},
               {{64, 256, 1024}, 1, "reduce mean [64, 256, 1024] float, middle axis"}};
  // The device series is selected before any Session is made, and it is reset once after both
  // cases.
  emu::setDevices({"7R2100"});  // the operator serves that series only
  for (const auto& c : cases) {
    // A fresh Session per case; it is destroyed at the end of each iteration, before the next
    // shape is set up.
    Session s;
    std::vector<int> out_dims = c.dims;
    // The reduced axis keeps size 1 in the output: [8192, 2048] becomes [8192, 1] and [64, 256,
    // 1024] becomes [64, 1, 1024].
    out_dims[size_t(c.axis)] = 1;
    // Only the first 4096 floats of the input carry the pattern; the rest stay zero from the
    // Tensor's memset.
    Tensor in(OVRA_DTYPE_FLOAT, c.dims, pattern(4096, 1.0f, 15)), out(OVRA_DTYPE_FLOAT, out_dims);
    ovraReduceMeanDescriptor_t desc = nullptr;
    ovraCreateReduceMeanDescriptor(&desc);
    // Reduces over one axis, given by pointer and count 1, without NaN propagation and with the
    // quantize step bypassed.
    ovraSetReduceMeanDescriptor(desc, &c.axis, 1, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                OVRA_REDUCE_MEAN_BYPASS_QUANTIZE);
    size_t ws_size = 0;
    ovraGetReduceMeanOpWorkspaceSize(s.handle, in.desc, out.desc, desc, &ws_size);
    void* ws = nullptr;
    vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
    const double emu = bestMs([&] {
      return s.sync(ovraReduceMean(s.handle, desc, ws, ws_size, nullptr, in.desc, in.ptr, nullptr, out.desc, out.ptr));
    });
    vuskFree(ws);
    ovraDestroyReduceMeanDescriptor(desc);
    // A mean reads its input once and writes its much smaller output once, so the probe moves
    // in.bytes + out.bytes.
    printRow(c.label, emu, "threaded memcpy, bytes read+written", memcpyMs(in.bytes + out.bytes));
  }
  emu::reset();
}

// Bias-dropout-add forward and backward, [512, 8, 2048] half.
void dropout() {
  const int seq = 512, batch = 8, hidden = 2048;
  Session s;
  const ovraDataType_t t = OVRA_DTYPE_HALF;
  // res and out start at zero and bias is zero. Only the first 4096 HALF values of the input come
  // from the pattern, since the HALF fill cycles over them.
  Tensor in(t, {seq, batch, hidden}, pattern(4096, 1.0f, 16)), res(t, {seq, batch, hidden}), out(t, {seq, batch, hidden});
  Tensor bias(t, {hidden}), mask(OVRA_DTYPE_UINT8, {seq, batch, hidden});
  ovraBiasDropoutAddFusedTrainDescriptor_t fwd = nullptr;
  ovraCreateBiasDropoutAddFusedTrainDescriptor(&fwd);
  // Dropout probability 0.1, with FLOAT given as the descriptor's data type.
  ovraSetBiasDropoutAddFusedTrainDescriptor(fwd, 0.1f, OVRA_DTYPE_FLOAT);
  ovraRandGenerator_t gen = nullptr;
  // A Philox generator with a fixed seed, passed to every forward call.
  ovraRandCreateGenerator(&gen, OVRA_RAND_RNG_PHILOX);
  ovraRandSetSeed(gen, 1234);
  const double emu_fwd = bestMs([&] {
    return s.sync(ovraBiasDropoutAddFusedTrain(s.handle, fwd, gen, in.desc, in.ptr, bias.desc, bias.ptr, res.desc,
                                               res.ptr, nullptr, 0, mask.desc, mask.ptr, out.desc, out.ptr));
  });
  // The forward descriptor and generator are released before the backward is set up; the mask
  // written by the forward stays on the device for the backward.
  ovraDestroyBiasDropoutAddFusedTrainDescriptor(fwd);
  ovraRandDestroyGenerator(gen);
  // Both passes read and write the same bytes: two operands and one result
  // of the shape's type and the mask (forward: input, residual, output,
  // mask; backward: diff_y, mask, diff_input, diff_residual); one probe
  // serves both rows.
  const double copy_ms = memcpyMs(in.bytes * 3 + mask.bytes);
  printRow("bias dropout add fwd [512, 8, 2048] half", emu_fwd, "threaded memcpy, bytes read+written", copy_ms);
  ovraBiasDropoutAddFusedTrainBackwardDescriptor_t bwd = nullptr;
  ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor(&bwd);
  ovraSetBiasDropoutAddFusedTrainBackwardDescriptor(bwd, 0.1f, OVRA_DTYPE_FLOAT);
  size_t ws_size = 0;
  // The backward workspace is sized from the input and bias descriptors. At least one byte is
  // allocated.
  ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize(s.handle, bwd, in.desc, bias.desc, &ws_size);
  void* ws = nullptr;
  vuskMalloc(&ws, std::max<size_t>(ws_size, 1));
  Tensor diff_bias(t, {hidden});
  const double emu_bwd = bestMs([&] {
    // Reads in (used as diff_y) and the forward's mask, then writes the input and residual
    // gradients into out and res and the bias gradient into diff_bias.
    return s.sync(ovraBiasDropoutAddFusedTrainBackward(s.handle, bwd, in.desc, in.ptr, mask.desc, mask.ptr, ws, ws_size,
                                                       out.desc, out.ptr, res.desc, res.ptr, diff_bias.desc,
                                                       diff_bias.ptr));
  });
  vuskFree(ws);
  ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor(bwd);
  printRow("bias dropout add bwd + bias grad, same shape", emu_bwd, "threaded memcpy, bytes read+written", copy_ms);
}

// Padded to packed and back: 32 sequences of 512 - 16 b steps of 1024 half.
void packing() {
  // 32 sequences padded to 512 steps of 1024 HALF values.
  const int batch = 32, steps = 512, ci = 1024;
  std::vector<int> len(batch);
  int valid = 0;
  // Lengths fall by 16 per sequence: 512, 496, down to 16 for b = 31. Their sum is 32 * 512 - 16 *
  // 496 = 8448 valid steps, a mean of 264, which is the figure in the row label.
  for (int b = 0; b < batch; ++b) valid += len[size_t(b)] = steps - 16 * b;
  Session s;
  // Builds v2 descriptors with 64-bit dims and an explicit layout, since the operators take NTC
  // tensors rather than the plain ARRAY descriptors that Tensor creates.
  const auto tensor = [](ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout) {
    ovraTensorDescriptor_t d = nullptr;
    ovraCreateTensorDescriptor(&d);
    ovraSetTensorDescriptor_v2(d, layout, dtype, static_cast<int>(dims.size()), dims.data());
    return d;
  };
  // The padded buffer is 32 x 512 x 1024 halves, and the packed buffer holds only the 8448 valid
  // steps.
  Tensor padded(OVRA_DTYPE_HALF, {batch, steps, ci}, pattern(4096, 1.0f, 17)), packed(OVRA_DTYPE_HALF, {valid, ci});
  Tensor lengths(OVRA_DTYPE_INT32, {batch}), pad(OVRA_DTYPE_HALF, {1});
  vuskMemcpy(lengths.ptr, len.data(), len.size() * 4, VUSK_MEM_TRANS_DIR_HOST2DEV);
  ovraTensorDescriptor_t padded_desc = tensor(OVRA_DTYPE_HALF, {batch, steps, ci}, OVRA_LAYOUT_NTC);
  // The packed data is described as one sequence of all valid steps in NTC order.
  ovraTensorDescriptor_t packed_desc = tensor(OVRA_DTYPE_HALF, {1, valid, ci}, OVRA_LAYOUT_NTC);
  ovraPackPaddedSequenceDescriptor_t pack_desc = nullptr;
  ovraPadPackedSequenceDescriptor_t pad_desc = nullptr;
  ovraCreatePackPaddedSequenceDescriptor(&pack_desc);
  ovraCreatePadPackedSequenceDescriptor(&pad_desc);
  // Pad to pack reads the valid steps of each sequence and writes them contiguously.
  const double emu_pack = bestMs([&] {
    return s.sync(ovraPackPaddedSequence(s.handle, pack_desc, padded_desc, padded.ptr, lengths.desc, lengths.ptr,
                                         packed_desc, packed.ptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0));
  });
  // Pack to pad writes back into the same padded buffer; pad holds the zero fill value.
  const double emu_unpack = bestMs([&] {
    return s.sync(ovraPadPackedSequence(s.handle, pad_desc, packed_desc, packed.ptr, pad.desc, pad.ptr, lengths.desc,
                                        lengths.ptr, nullptr, nullptr, nullptr, nullptr, padded_desc, padded.ptr,
                                        nullptr, 0));
  });
  ovraDestroyPackPaddedSequenceDescriptor(pack_desc);
  ovraDestroyPadPackedSequenceDescriptor(pad_desc);
  ovraDestroyTensorDescriptor(padded_desc);
  ovraDestroyTensorDescriptor(packed_desc);
  // Packing moves the valid bytes once each way, so the probe uses 2 x packed.bytes.
  printRow("pad to pack, 32 x 512 x 1024 half (mean 264 steps)", emu_pack, "threaded memcpy, bytes read+written",
           memcpyMs(packed.bytes * 2));
  // Unpacking reads the packed bytes and writes the whole padded tensor, padding included.
  printRow("pack to pad, same shape", emu_unpack, "threaded memcpy, bytes read+written",
           memcpyMs(packed.bytes + padded.bytes));
}

// ---- attention ------------------------------------------------------------------------
void flashAttention() {
  // 2048 token rows in 4 sequences of 512, with 16 heads of 64 dims. The scale 0.125 is 1 /
  // sqrt(64).
  const int batch = 4, seq = 512, heads = 16, dh = 64, rows = batch * seq;
  Session s;
  const std::vector<float> qkv = pattern(size_t(rows) * heads * dh, 1.0f, 12);
  // Q, K and V hold identical data. The reference uses this by taking one per-head copy as all
  // three operands.
  Tensor q(OVRA_DTYPE_HALF, {rows, heads, dh}, qkv), k(OVRA_DTYPE_HALF, {rows, heads, dh}, qkv),
      v(OVRA_DTYPE_HALF, {rows, heads, dh}, qkv), out(OVRA_DTYPE_HALF, {rows, heads, dh}),
      lse(OVRA_DTYPE_FLOAT, {heads, rows}), offsets(OVRA_DTYPE_INT32, {batch + 1});
  std::vector<int> off(batch + 1);
  // Cumulative sequence starts: {0, 512, 1024, 1536, 2048}. The same offsets tensor serves as both
  // the query and the key offsets.
  for (int i = 0; i <= batch; ++i) off[size_t(i)] = i * seq;
  vuskMemcpy(offsets.ptr, off.data(), off.size() * sizeof(int), VUSK_MEM_TRANS_DIR_HOST2DEV);
  ovraFlashAttentionDescriptor_t desc = nullptr;
  ovraCreateFlashAttentionDescriptor(&desc);
  // Causal mask with maximum lengths of 512 for both queries and keys, dropout 0.0 and scale
  // 0.125.
  ovraSetFlashAttentionDescriptor(desc, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, OVRA_ATTN_MASK_CAUSAL, true,
                                  false, false, seq, seq, 0.0f, 0.125f);
  // The two 64-bit values passed as rng state for the call; with dropout 0.0 the output does not
  // depend on them.
  uint64_t rng[2] = {1, 0};
  const double emu = bestMs([&] {
    return s.sync(ovraFlashAttentionForward(s.handle, desc, q.desc, q.ptr, k.desc, k.ptr, v.desc, v.ptr, offsets.desc,
                                            offsets.ptr, offsets.desc, offsets.ptr, rng, nullptr, 0, nullptr, nullptr,
                                            lse.desc, lse.ptr, out.desc, out.ptr));
  });
  ovraDestroyFlashAttentionDescriptor(desc);
  // Written out in float: per sequence and head S = Q K^T / 8, causal mask,
  // softmax, O = P V, with per-head copies in [heads, seq, dh].
  std::vector<float> qh(size_t(rows) * heads * dh), scores(size_t(seq) * seq), o(size_t(seq) * dh);
  // Transposes [rows, heads, dh] into [heads, rows, dh], so each head's sequence is a contiguous
  // seq x dh block for sgemm. The copy happens before timing.
  for (int r = 0; r < rows; ++r)
    for (int hh = 0; hh < heads; ++hh)
      std::memcpy(&qh[(size_t(hh) * rows + r) * dh], &qkv[(size_t(r) * heads + hh) * dh], dh * sizeof(float));
  blasAllThreads();
  const double ref = bestMs([&] {
    for (int bb = 0; bb < batch; ++bb)
      for (int hh = 0; hh < heads; ++hh) {
        // Start of head hh's block for sequence bb, used as Q, K and V alike.
        const float* base = &qh[(size_t(hh) * rows + size_t(bb) * seq) * dh];
        // scores = 0.125 * Q K^T, a 512 x 512 matrix with beta 0, so each head starts from fresh
        // scores.
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, seq, seq, dh, 0.125f, base, dh, base, dh, 0.0f,
                    scores.data(), seq);
        for (int i = 0; i < seq; ++i) {
          float* row = &scores[size_t(i) * seq];
          float mx = -INFINITY, sum = 0;
          // Under the causal mask row i sees keys 0..i only, so the maximum is taken over those.
          // Row 0 therefore has a single entry, which gets weight 1.
          for (int j = 0; j <= i; ++j) mx = std::max(mx, row[j]);
          for (int j = 0; j < seq; ++j) {
            // Masked positions are set to zero rather than left as scores, so the following
            // full-width P V product ignores them.
            row[j] = j <= i ? std::exp(row[j] - mx) : 0.0f;
            sum += row[j];
          }
          for (int j = 0; j <= i; ++j) row[j] /= sum;
        }
        // O = P V for one head; o is overwritten per head, because only the time matters.
        sgemm(seq, dh, seq, scores.data(), false, base, false, o.data());
      }
    return true;
  });
  printRow("causal flash attention fwd, half, 4 x 512, 16 x 64", emu, "attention written out, sgemm, float", ref);
}

}  // namespace

// Runs each selected comparison row in the fixed order of the table below and prints one header
// line first.
int main(int argc, char** argv) {
  // OpenMP's threads (FAISS, the memcpy probe) must not spin against the
  // BLAS's and the device's own: the runtime reads this only at start, so
  // start again with it set.
  if (std::getenv("OMP_WAIT_POLICY") == nullptr) {
    // Sets the variable and replaces the process with a fresh copy of itself, so the OpenMP
    // runtime reads the setting at start. On the second run the variable exists, so this branch is
    // skipped. If execv fails, it returns and this process goes on without the setting.
    setenv("OMP_WAIT_POLICY", "PASSIVE", 1);
    execv("/proc/self/exe", argv);
  }
  // Arguments: an optional repetition count, then optional words; with words
  // only the rows whose name contains one of them run.
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    char* end = nullptr;
    const long reps = std::strtol(argv[i], &end, 10);
    // Only the first argument can be a repetition count, and only when all of it parses as a
    // number. For example, "bench_compare 3 norm" sets 3 repetitions and runs layer-norm and
    // other-norms. "bench_compare 3x" treats "3x" as a word.
    if (i == 1 && end != argv[i] && *end == '\0') {
      // A count of 0 or below becomes 1, so bestMs always times at least one run.
      g_reps = std::max(1, static_cast<int>(reps));
    } else {
      words.emplace_back(argv[i]);
    }
  }
  // Each row pairs a selectable name with the code that measures and prints it. Several rows print
  // more than one line.
  const std::pair<const char*, std::function<void()>> rows[] = {
      {"device-gemm", [] {
         deviceGemm(2048, 3072, 1024, KESH_MATH_FLOAT, "device math GEMM float 2048x3072x1024");
         deviceGemm(2048, 3072, 1024, KESH_MATH_HALF, "device math GEMM half 2048x3072x1024");
         deviceGemm(128, 3072, 768, KESH_MATH_FLOAT, "device math GEMM float 128x3072x768");
       }},
      {"parallel-for", smallParallelFor},
      {"attention-projection", attentionProjection},
      {"ffn", feedForwardNetwork},
      {"feed-forward", feedForward},
      {"flat-search-ip", [] {
         flatSearch(OVRA_DISTANCE_IP, 256, "flat search IP, 100000 x 256, nq 64, k 10 (QDX370)", "faiss IndexFlatIP");
       }},
      {"flat-search-l2", [] {
         flatSearch(OVRA_DISTANCE_L2, 128, "flat search L2, 100000 x 128, nq 64, k 10 (QDX370)", "faiss IndexFlatL2");
       }},
      {"pq-search", pqSearch},
      {"layer-norm", layerNorm},
      {"masked-softmax", maskedSoftmax},
      {"other-norms", otherNorms},
      {"reduce-mean", reduceMean},
      {"dropout", dropout},
      {"packing", packing},
      {"flash-attention", flashAttention},
  };
  // The header reports the thread count and the repetition count actually in effect, after
  // argument parsing.
  std::printf("threads %d, best of %d; ratio = reference time / emulated time\n", kThreads, g_reps);
  for (const auto& row : rows) {
    const std::string name = row.first;
    // A row runs when no words were given or when its name contains any word as a substring. For
    // example, "search" selects flat-search-ip, flat-search-l2 and pq-search.
    if (words.empty() ||
        std::any_of(words.begin(), words.end(), [&](const std::string& w) { return name.find(w) != std::string::npos; }))
      row.second();
  }
  return 0;
}
