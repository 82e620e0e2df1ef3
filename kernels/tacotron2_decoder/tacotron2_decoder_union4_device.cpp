// Device code of QDXTacotron2Decoder: the Tacotron 2 decoder's inference loop
// for a whole batch in one launch (prenet with dropout, attention LSTM,
// location-sensitive attention, decoder LSTM, mel and gate projections,
// automatic stop). What it computes and how it rounds: docs/kernels.md.
//
// Loops are plain loops meant to vectorise (see the row-normalisation
// kernels for why these options are needed).
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "core/device/philox.h"
#include "core/device/number_formats.h"
#include "kernels/tacotron2_decoder/tacotron2_decoder_kernels.h"

namespace {

using namespace ovra_extra::tacotron2;  // NOLINT: the model's sizes
using ovra_extra::device::deviceRange;
using ovra_extra::device::halfToFloat;
using ovra_extra::device::loadAs;
using ovra_extra::device::parallelFor;
using ovra_extra::device::storeFrom;

// Status codes that tacotron2DecoderDevice and decode return: kBadArgument for a rejected type or
// size, kBadBuffer when a tensor's extent fails the device check, and kNoMemory when the decoder
// throws.
enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2, kNoMemory = 3 };

// Forces inlining, so each helper is compiled into productRowsBody and into the code that
// OVRA_BUILT_FOR_EACH_CPU builds for each CPU.
#define DECODER_HELPER inline __attribute__((always_inline))

// ---- arithmetic ------------------------------------------------------------------

// Sum of a[j] * b[j] in float, eight independent partial sums.
DECODER_HELPER float dot(const float* a, const float* b, int n) {
  // Eight accumulators, one per lane of a block of eight. They are combined in a fixed order, so a
  // row's result does not depend on which thread computed it.
  float acc[8] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  int j = 0;
  for (; j + 8 <= n; j += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[j + k] * b[j + k];
  // Covers n not divisible by 8. For example, n = 31 runs three blocks of eight, and the tail adds
  // the last 7 products. kFilters = 32 and every product width here leave the tail empty.
  float tail = 0.f;
  for (; j < n; ++j) tail += a[j] * b[j];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// Widens n half values to float through their raw bits.
DECODER_HELPER void halfRow(const half* w, int n, float* out) {
  for (int j = 0; j < n; ++j) out[j] = halfToFloat(w[j].bits);
}

inline float sigmoid(float x) { return 1.f / (1.f + std::exp(-x)); }

// One matrix-vector product per active sequence b: y[b] = W x[b], plus
// W2 x2[b] when W2 is given. W is [rows, cols] HALF and x[b] = x + b * x_stride;
// W2 is [rows, cols2] on x2. Row r of y[b] lands at y + b * y_stride + r.
struct Product {
  const half* W;
  int cols;
  const float* x;
  int64_t x_stride;
  int rows;
  float* y;
  int64_t y_stride;
  // A null W2 makes the product single-matrix, and cols2, x2 and x2_stride are then ignored.
  const half* W2 = nullptr;
  int cols2 = 0;
  const float* x2 = nullptr;
  int64_t x2_stride = 0;
};

// Rows [r0, r1) of a product. Each weight row is converted once and serves
// every sequence; row holds cols + cols2 floats.
DECODER_HELPER void productRowsBody(const Product& p, int r0, int r1, const std::vector<char>& active, float* row) {
  // The length of active is the batch size. Inactive sequences are skipped, so their rows of y
  // keep whatever they held before.
  const int batch = static_cast<int>(active.size());
  for (int r = r0; r < r1; ++r) {
    halfRow(p.W + int64_t{r} * p.cols, p.cols, row);
    // The second matrix's row goes right after the first one's in row, so row needs cols + cols2
    // floats.
    if (p.W2 != nullptr) halfRow(p.W2 + int64_t{r} * p.cols2, p.cols2, row + p.cols);
    for (int b = 0; b < batch; ++b) {
      if (!active[b]) continue;
      float v = dot(row, p.x + b * p.x_stride, p.cols);
      if (p.W2 != nullptr) v += dot(row + p.cols, p.x2 + b * p.x2_stride, p.cols2);
      p.y[b * p.y_stride + r] = v;
    }
  }
}

// Wraps productRowsBody as productRows, which product reaches through OVRA_CPU_CALL.
OVRA_BUILT_FOR_EACH_CPU(void, productRows,
                        (const Product& p, int r0, int r1, const std::vector<char>& active, float* row),
                        productRowsBody, (p, r0, r1, active, row))

// A whole product, rows dealt out to host threads.
void product(const Product& p, const std::vector<char>& active) {
  // Per-row work counts every sequence, active or not. For the attention LSTM, cols + cols2 = 768
  // + 1024 = 1792, and with batch 4 the work is 7168.
  const int64_t work = int64_t{p.cols + p.cols2} * static_cast<int64_t>(active.size());
  // Grain is 2^15 / work rows per chunk, with at least 1. With work 7168 that is 4 rows per chunk.
  // A product wider than 2^15 gets one row per chunk.
  parallelFor(p.rows, std::max<int64_t>(1, (int64_t{1} << 15) / std::max<int64_t>(work, 1)),
              [&](int64_t r0, int64_t r1) {
                // Each chunk allocates its own conversion row. A bad_alloc here is caught in
                // decode.
                std::vector<float> row(static_cast<size_t>(p.cols + p.cols2));
                OVRA_CPU_CALL(productRows, (p, static_cast<int>(r0), static_cast<int>(r1), active, row.data()));
              });
}

// ---- dropout ---------------------------------------------------------------------------

// relu, then dropout, of prenet layer `layer` (256 values) of a sequence at a
// step: the dropout stream of the fused dropout kernels with seed 0 and
// offset 4 * step, element (sequence * 2 + layer) * 256 + j.
void reluDropout(float* v, float p, int layer, int step, int sequence) {
  // Dropout is off when p <= 0. Each value then only passes through relu, and no random numbers
  // are drawn.
  const bool drop = p > 0.f;
  const uint32_t p_shift =
      drop && p < 1.f ? static_cast<uint32_t>(std::trunc((1.0 - static_cast<double>(p)) * 1073741824.0)) : 0u;
  const float keep_prob = 1.f - p;
  // The index of the layer's first element in the dropout stream. Sequence 3, layer 1 starts at
  // (3·2 + 1)·256 = 1792.
  const uint64_t first = (static_cast<uint64_t>(sequence) * 2 + static_cast<uint64_t>(layer)) * kPrenet;
  // Steps by four because each philox block supplies four values. kPrenet = 256 is a multiple of
  // 4, so no remainder is left.
  for (int j = 0; j < kPrenet; j += 4) {
    const ovra_extra::philox::Block r = drop ? ovra_extra::philox::groupValues((first + j) / 4, static_cast<uint32_t>(step), 0u, 0u, 0u)
                                             : ovra_extra::philox::Block{};
    for (int k = 0; k < 4; ++k) {
      const float x = std::max(v[j + k], 0.f);
      // A kept value is scaled by 1 / (1 − p). With p = 0.5, a kept 0.3 becomes 0.6.
      v[j + k] = !drop ? x : ovra_extra::philox::kept(r.v[k], p_shift) ? x / keep_prob : 0.f;
    }
  }
}

// ---- the decoder -----------------------------------------------------------------------

template <typename T>
struct Tensors {
  // Fields are in the order typed fills them by aggregate initialisation. Changing one requires
  // changing both.
  const T* memory;
  const uint8_t* mask;
  T* attention;
  T* attention_cum;
  T* attention_context;
  T* decoder_input;
  T* lstm1_hidden;
  T* lstm1_cell;
  T* lstm2_hidden;
  T* lstm2_cell;
  const T* processed_memory;
  const half* prenet0;
  const half* prenet1;
  const half* lstm1_ih;
  const half* lstm1_hh;
  // Holds 2·kGates values: the input bias, then the hidden bias.
  const T* lstm1_bias;
  const half* lstm2_ih;
  const half* lstm2_hh;
  const T* lstm2_bias;
  const half* query;
  // Read as conv_[(f·kTaps + k)·kChannels + c], where channel 0 is the attention weights and
  // channel 1 their running sum.
  const half* conv;
  const half* full;
  const half* energy;
  const half* mel;
  const T* mel_bias;
  const half* gate;
  const T* gate_bias;
  T* output_mel;
  int32_t* output_lengths;
};

template <typename T>
class Decoder {
 public:
  Decoder(const Tensors<T>& t, int batch, int seq_len, int frames, float dropout, bool auto_stop)
      : t_(t), B_(batch), S_(seq_len), frames_(frames), dropout_(dropout), auto_stop_(auto_stop) {}

  void run() {
    // Zeros every buffer and marks all sequences active. It also widens the three small attention
    // weight tables to float once, so each step does not convert them again.
    allocate();
    load();
    std::vector<int32_t> length(static_cast<size_t>(B_), 0);
    for (int step = 0; step < frames_; ++step) {
      // Ends early once every sequence has stopped. Steps not run are zero-filled later by store.
      if (std::none_of(active_.begin(), active_.end(), [](char a) { return a != 0; })) break;
      prenet(step);
      // The attention LSTM's input holds the previous step's context, because prenet copied ctx_
      // before attend replaces it.
      lstm(t_.lstm1_ih, kLstm1Input, prenet_in_.data(), t_.lstm1_hh, t_.lstm1_bias, h1_, c1_);
      attend();
      for (int b = 0; b < B_; ++b) {
        if (!active_[b]) continue;
        // Builds [h1, new ctx] for the decoder LSTM. project later overwrites the h1 half with h2
        // and reuses the ctx half.
        std::copy_n(&h1_[b * kLstm], kLstm, &lstm2_in_[b * kLstm2Input]);
        std::copy_n(&ctx_[b * kContext], kContext, &lstm2_in_[b * kLstm2Input + kLstm]);
      }
      lstm(t_.lstm2_ih, kLstm2Input, lstm2_in_.data(), t_.lstm2_hh, t_.lstm2_bias, h2_, c2_);
      project(step, length);
    }
    store(length);
  }

 private:
  void allocate() {
    // assign also resets values, so nothing carries over into a fresh Decoder.
    auto make = [](std::vector<float>& v, int64_t n) { v.assign(static_cast<size_t>(n), 0.f); };
    make(x_, int64_t{B_} * kMelBins);
    make(h1_, int64_t{B_} * kLstm);
    make(c1_, int64_t{B_} * kLstm);
    make(h2_, int64_t{B_} * kLstm);
    make(c2_, int64_t{B_} * kLstm);
    make(att_, int64_t{B_} * S_);
    make(cum_, int64_t{B_} * S_);
    make(ctx_, int64_t{B_} * kContext);
    make(prenet_mid_, int64_t{B_} * kPrenet);
    make(prenet_in_, int64_t{B_} * kLstm1Input);
    make(lstm2_in_, int64_t{B_} * kLstm2Input);
    make(gates_, int64_t{B_} * kGates);
    make(query_, int64_t{B_} * kAttention);
    make(out_, int64_t{B_} * kMelBins);
    make(gate_, B_);
    make(conv_, kFilters * kTaps * kChannels);
    make(full_, kAttention * kFilters);
    make(energy_, kAttention);
    halfRow(t_.conv, kFilters * kTaps * kChannels, conv_.data());
    halfRow(t_.full, kAttention * kFilters, full_.data());
    halfRow(t_.energy, kAttention, energy_.data());
    // One flag per sequence: 1 means it still decodes, 0 means its gate stopped it.
    active_.assign(static_cast<size_t>(B_), 1);
  }

  template <typename S>
  static void loadInto(const S* src, int64_t n, float* dst) {
    // Widens the stored type T to float through loadAs, element by element.
    for (int64_t i = 0; i < n; ++i) dst[i] = loadAs(src, i);
  }
  template <typename S>
  static void storeFromFloats(const float* src, int64_t n, S* dst) {
    for (int64_t i = 0; i < n; ++i) storeFrom(dst, i, src[i]);
  }

  void load() {
    loadInto(t_.decoder_input, int64_t{B_} * kMelBins, x_.data());
    loadInto(t_.lstm1_hidden, int64_t{B_} * kLstm, h1_.data());
    loadInto(t_.lstm1_cell, int64_t{B_} * kLstm, c1_.data());
    loadInto(t_.lstm2_hidden, int64_t{B_} * kLstm, h2_.data());
    loadInto(t_.lstm2_cell, int64_t{B_} * kLstm, c2_.data());
    loadInto(t_.attention, int64_t{B_} * S_, att_.data());
    loadInto(t_.attention_cum, int64_t{B_} * S_, cum_.data());
    loadInto(t_.attention_context, int64_t{B_} * kContext, ctx_.data());
  }

  // prenet_in_[b] = [prenet(x[b]), ctx[b]].
  void prenet(int step) {
    // The first prenet layer reads the previous mel frame x_, which is the caller's decoder_input
    // on step 0.
    product({t_.prenet0, kMelBins, x_.data(), kMelBins, kPrenet, prenet_mid_.data(), kPrenet}, active_);
    for (int b = 0; b < B_; ++b)
      if (active_[b]) reluDropout(&prenet_mid_[b * kPrenet], dropout_, 0, step, b);
    // The second layer writes into the first 256 slots of each prenet_in_ row, whose stride is
    // kLstm1Input.
    product({t_.prenet1, kPrenet, prenet_mid_.data(), kPrenet, kPrenet, prenet_in_.data(), kLstm1Input}, active_);
    for (int b = 0; b < B_; ++b) {
      if (!active_[b]) continue;
      reluDropout(&prenet_in_[b * kLstm1Input], dropout_, 1, step, b);
      // Puts the context after the prenet output, giving the 768-wide LSTM input.
      std::copy_n(&ctx_[b * kContext], kContext, &prenet_in_[b * kLstm1Input + kPrenet]);
    }
  }

  // One LSTM cell step on every active sequence: gates in the order input,
  // forget, cell, output; bias = b_ih then b_hh.
  void lstm(const half* w_ih, int in_cols, const float* in, const half* w_hh, const T* bias, std::vector<float>& h,
            std::vector<float>& c) {
    // The product reads the old h before the loop below overwrites it, so every gate uses the
    // previous hidden state.
    product({w_ih, in_cols, in, in_cols, kGates, gates_.data(), kGates, w_hh, kLstm, h.data(), kLstm}, active_);
    for (int b = 0; b < B_; ++b) {
      if (!active_[b]) continue;
      const float* g = &gates_[int64_t{b} * kGates];
      for (int j = 0; j < kLstm; ++j) {
        // Gate k, unit j sits at g[k·kLstm + j]. Both biases add at the same offset within their
        // halves.
        auto gate = [&](int k) { return g[k * kLstm + j] + loadAs(bias, k * kLstm + j) + loadAs(bias, kGates + k * kLstm + j); };
        const float i = sigmoid(gate(0)), f = sigmoid(gate(1)), cell = std::tanh(gate(2)), o = sigmoid(gate(3));
        float& cj = c[int64_t{b} * kLstm + j];
        // The new cell state depends on the old one in place. c therefore carries each sequence's
        // state from step to step.
        cj = f * cj + i * cell;
        h[int64_t{b} * kLstm + j] = o * std::tanh(cj);
      }
    }
  }

  // Location-sensitive attention of every active sequence: new weights,
  // cumulative weights and context.
  void attend() {
    // Queries come from the attention LSTM's new hidden state h1, one 128-vector per sequence.
    product({t_.query, kLstm, h1_.data(), kLstm, kAttention, query_.data(), kAttention}, active_);
    // Sequences are dealt out one per chunk. Each chunk owns an energy scratch e of S_ floats.
    parallelFor(B_, 1, [&](int64_t b0, int64_t b1) {
      std::vector<float> e(static_cast<size_t>(S_));
      for (int64_t b = b0; b < b1; ++b)
        if (active_[b]) attendOne(static_cast<int>(b), e.data());
    });
  }

  void attendOne(int b, float* e) {
    // a0 and w point at the same att_ row. Every energy is computed from the old weights before
    // the second loop overwrites them.
    const float* a0 = &att_[int64_t{b} * S_];
    const float* a1 = &cum_[int64_t{b} * S_];
    const float* q = &query_[int64_t{b} * kAttention];
    const uint8_t* valid = t_.mask + int64_t{b} * S_;
    float loc[kFilters], proj[kAttention];
    bool any = false;
    float best = 0.f;
    // Masked positions get no energy, and e[s] is left unset for them. Later loops only read e[s]
    // where valid[s] is set.
    for (int s = 0; s < S_; ++s) {
      if (!valid[s]) continue;
      for (int f = 0; f < kFilters; ++f) {
        float v = 0.f;
        for (int k = 0; k < kTaps; ++k) {
          // Taps centred on s with zero padding. At s = 0, taps k = 0…14 fall before position 0
          // and are skipped.
          const int p = s + k - kTaps / 2;
          if (p < 0 || p >= S_) continue;
          const float* w = &conv_[(f * kTaps + k) * kChannels];
          v += w[0] * a0[p] + w[1] * a1[p];
        }
        loc[f] = v;
      }
      // Projects the 32 location features into the 128-wide attention space.
      for (int j = 0; j < kAttention; ++j) proj[j] = dot(&full_[j * kFilters], loc, kFilters);
      const int64_t pm = (int64_t{b} * S_ + s) * kAttention;
      float energy = 0.f;
      for (int j = 0; j < kAttention; ++j)
        energy += energy_[j] * std::tanh(q[j] + loadAs(t_.processed_memory, pm + j) + proj[j]);
      e[s] = energy;
      // best is the largest valid energy, with the first valid position seeding it.
      best = any ? std::max(best, energy) : energy;
      any = true;
    }
    float* w = &att_[int64_t{b} * S_];
    float* cum = &cum_[int64_t{b} * S_];
    float* ctx = &ctx_[int64_t{b} * kContext];
    double total = 0.0;
    for (int s = 0; s < S_; ++s) {
      // Subtracting best makes every exp at most 1, and the maximum gives exactly 1, so total is
      // at least 1 whenever any position is valid.
      w[s] = valid[s] ? std::exp(e[s] - best) : 0.f;
      total += w[s];
    }
    std::fill(ctx, ctx + kContext, 0.f);
    for (int s = 0; s < S_; ++s) {
      // If no position is valid, any is false and every weight becomes 0 without dividing by a
      // zero total. The context then stays all zeros.
      w[s] = any ? static_cast<float>(w[s] / total) : 0.f;
      // The running sum gains this step's weights and feeds the location convolution of the next
      // step.
      cum[s] += w[s];
      // Zero weights, including masked positions and exps that underflowed, skip reading their
      // memory row.
      if (w[s] == 0.f) continue;
      const int64_t m = (int64_t{b} * S_ + s) * kContext;
      for (int j = 0; j < kContext; ++j) ctx[j] += w[s] * loadAs(t_.memory, m + j);
    }
  }

  // Mel frame and gate of every active sequence; stores the frame, feeds it
  // back, and stops sequences whose gate is above 0.
  void project(int step, std::vector<int32_t>& length) {
    for (int b = 0; b < B_; ++b) {
      if (!active_[b]) continue;
      // Replaces the h1 half of lstm2_in_ with h2. The ctx half is still this step's context.
      std::copy_n(&h2_[b * kLstm], kLstm, &lstm2_in_[b * kLstm2Input]);  // [h2, ctx]
    }
    product({t_.mel, kLstm2Input, lstm2_in_.data(), kLstm2Input, kMelBins, out_.data(), kMelBins}, active_);
    // A one-row product, so gate_ holds one raw gate value per sequence.
    product({t_.gate, kLstm2Input, lstm2_in_.data(), kLstm2Input, 1, gate_.data(), 1}, active_);
    for (int b = 0; b < B_; ++b) {
      if (!active_[b]) continue;
      float* frame = &x_[int64_t{b} * kMelBins];
      // The biased frame goes into x_, so it is the next step's prenet input.
      for (int j = 0; j < kMelBins; ++j) frame[j] = out_[int64_t{b} * kMelBins + j] + loadAs(t_.mel_bias, j);
      // output_mel is time-major, [frames, batch, 80]. Frame t of sequence b starts at (t·batch +
      // b)·80.
      storeFromFloats(frame, kMelBins, t_.output_mel + (int64_t{step} * B_ + b) * kMelBins);
      // The length is set before the stop check, so the frame whose gate fires still counts.
      length[b] = step + 1;
      // With auto_stop off, sequences run for all frames, and every length ends at the number of
      // steps run.
      if (auto_stop_ && gate_[b] + loadAs(t_.gate_bias, 0) > 0.f) active_[b] = 0;
    }
  }

  void store(const std::vector<int32_t>& length) {
    for (int b = 0; b < B_; ++b) {
      t_.output_lengths[b] = length[b];
      // Zero-fills each sequence's unused frames. For example, frames = 5 with a stop at step 2
      // gives length 3 and zeroes frames 3 and 4.
      for (int step = length[b]; step < frames_; ++step) {
        T* frame = t_.output_mel + (int64_t{step} * B_ + b) * kMelBins;
        for (int j = 0; j < kMelBins; ++j) storeFrom(frame, j, 0.f);
      }
    }
    // Writes the state back, including the last frame as decoder_input, so the tensors hold where
    // decoding ended. Stopped sequences keep their state from their last active step.
    storeFromFloats(x_.data(), int64_t{B_} * kMelBins, t_.decoder_input);
    storeFromFloats(h1_.data(), int64_t{B_} * kLstm, t_.lstm1_hidden);
    storeFromFloats(c1_.data(), int64_t{B_} * kLstm, t_.lstm1_cell);
    storeFromFloats(h2_.data(), int64_t{B_} * kLstm, t_.lstm2_hidden);
    storeFromFloats(c2_.data(), int64_t{B_} * kLstm, t_.lstm2_cell);
    storeFromFloats(att_.data(), int64_t{B_} * S_, t_.attention);
    storeFromFloats(cum_.data(), int64_t{B_} * S_, t_.attention_cum);
    storeFromFloats(ctx_.data(), int64_t{B_} * kContext, t_.attention_context);
  }

  Tensors<T> t_;
  int B_, S_, frames_;
  float dropout_;
  bool auto_stop_;
  std::vector<char> active_;
  std::vector<float> x_, h1_, c1_, h2_, c2_, att_, cum_, ctx_;
  std::vector<float> prenet_mid_, prenet_in_, lstm2_in_, gates_, query_, out_, gate_;
  std::vector<float> conv_, full_, energy_;
};

// Every buffer the launch touches lies inside one live device block.
bool extentsValid(const void* const* p, const int64_t* elements, const size_t* element_bytes, int n) {
  // The byte size of tensor i is elements[i] · element_bytes[i]. deviceRange decides whether that
  // span is usable.
  for (int i = 0; i < n; ++i)
    if (!deviceRange(p[i], static_cast<size_t>(elements[i]) * element_bytes[i])) return false;
  return true;
}

template <typename T>
int decode(const Tensors<T>& t, int batch, int seq_len, int frames, float dropout, bool auto_stop) {
  const int64_t B = batch, S = seq_len;
  const size_t d = sizeof(T), w = sizeof(half);
  // The order must match elements and bytes entry for entry. The static_assert checks only the
  // counts.
  const void* const ptrs[] = {t.memory,   t.mask,     t.attention,  t.attention_cum,    t.attention_context,
                              t.decoder_input, t.lstm1_hidden, t.lstm1_cell, t.lstm2_hidden, t.lstm2_cell,
                              t.processed_memory, t.prenet0, t.prenet1, t.lstm1_ih, t.lstm1_hh,
                              t.lstm1_bias, t.lstm2_ih, t.lstm2_hh, t.lstm2_bias, t.query,
                              t.conv, t.full, t.energy, t.mel, t.mel_bias,
                              t.gate, t.gate_bias, t.output_mel, t.output_lengths};
  // The biases of each LSTM hold 2·kGates values. output_mel covers every frame, including those
  // store zero-fills.
  const int64_t elements[] = {B * S * kContext, B * S, B * S, B * S, B * kContext,
                              B * kMelBins, B * kLstm, B * kLstm, B * kLstm, B * kLstm,
                              B * S * kAttention, kPrenet * kMelBins, kPrenet * kPrenet, int64_t{kGates} * kLstm1Input,
                              int64_t{kGates} * kLstm, 2 * kGates, int64_t{kGates} * kLstm2Input,
                              int64_t{kGates} * kLstm, 2 * kGates, kAttention * kLstm,
                              kFilters * kTaps * kChannels, kAttention * kFilters, kAttention, kMelBins * kLstm2Input,
                              kMelBins, kLstm2Input, 1, int64_t{frames} * B * kMelBins, B};
  // mask uses 1 byte per element and output_lengths 4 bytes. Weights use the size of half, and
  // data tensors the size of T.
  const size_t bytes[] = {d, 1, d, d, d, d, d, d, d, d, d, w, w, w, w, d, w, w, d, w, w, w, w, w, d, w, d, d, 4};
  static_assert(sizeof(ptrs) / sizeof(ptrs[0]) == 29 && sizeof(elements) / sizeof(elements[0]) == 29 &&
                    sizeof(bytes) / sizeof(bytes[0]) == 29,
                "one extent per tensor");
  if (!extentsValid(ptrs, elements, bytes, 29)) return kBadBuffer;
  // The decoder's buffers and its workers' rows may fail to allocate: the
  // kernel then fails (frames written so far stay) instead of ending the process.
  try {
    Decoder<T>(t, batch, seq_len, frames, dropout, auto_stop).run();
  } catch (...) {
    return kNoMemory;
  }
  return kOk;
}

template <typename T>
Tensors<T> typed(const void* memory, const void* mask, void* attention, void* attention_cum, void* attention_context,
                 void* decoder_input, void* lstm1_hidden, void* lstm1_cell, void* lstm2_hidden, void* lstm2_cell,
                 void* processed_memory, void* prenet0_weight, void* prenet1_weight, void* lstm1_input_weights,
                 void* lstm1_hidden_weights, void* lstm1_bias, void* lstm2_input_weights,
                 void* lstm2_hidden_weights, void* lstm2_bias, void* attention_query_weight,
                 void* attention_conv_weight, void* attention_full_weight, void* attention_out_weight,
                 void* prj_mel_weight, void* prj_mel_bias, void* prj_gate_weight, void* prj_gate_bias,
                 void* output_mel, void* output_lengths) {
  // The order must match the field order of Tensors, because this is aggregate initialisation.
  return {static_cast<const T*>(memory),
          static_cast<const uint8_t*>(mask),
          static_cast<T*>(attention),
          static_cast<T*>(attention_cum),
          static_cast<T*>(attention_context),
          static_cast<T*>(decoder_input),
          static_cast<T*>(lstm1_hidden),
          static_cast<T*>(lstm1_cell),
          static_cast<T*>(lstm2_hidden),
          static_cast<T*>(lstm2_cell),
          static_cast<const T*>(processed_memory),
          static_cast<const half*>(prenet0_weight),
          static_cast<const half*>(prenet1_weight),
          static_cast<const half*>(lstm1_input_weights),
          static_cast<const half*>(lstm1_hidden_weights),
          static_cast<const T*>(lstm1_bias),
          static_cast<const half*>(lstm2_input_weights),
          static_cast<const half*>(lstm2_hidden_weights),
          static_cast<const T*>(lstm2_bias),
          static_cast<const half*>(attention_query_weight),
          static_cast<const half*>(attention_conv_weight),
          static_cast<const half*>(attention_full_weight),
          static_cast<const half*>(attention_out_weight),
          static_cast<const half*>(prj_mel_weight),
          static_cast<const T*>(prj_mel_bias),
          static_cast<const half*>(prj_gate_weight),
          static_cast<const T*>(prj_gate_bias),
          static_cast<T*>(output_mel),
          static_cast<int32_t*>(output_lengths)};
}

// Forwards the pointer parameters of OVRA_TACOTRON2_DECODER_PARAMS to typed in declaration order.
#define TACOTRON2_TENSOR_ARGS                                                                                     \
  memory, mask, attention, attention_cum, attention_context, decoder_input, lstm1_hidden, lstm1_cell,             \
      lstm2_hidden, lstm2_cell, processed_memory, prenet0_weight, prenet1_weight, lstm1_input_weights,            \
      lstm1_hidden_weights, lstm1_bias, lstm2_input_weights, lstm2_hidden_weights, lstm2_bias,                    \
      attention_query_weight, attention_conv_weight, attention_full_weight, attention_out_weight, prj_mel_weight, \
      prj_mel_bias, prj_gate_weight, prj_gate_bias, output_mel, output_lengths

// Weights must be HALF, and data must be FLOAT or HALF. Any other type, or a batch, sequence
// length or frame count below 1, returns kBadArgument before any buffer is checked.
int tacotron2DecoderDevice OVRA_TACOTRON2_DECODER_PARAMS {
  if (weight_type != OVRA_DTYPE_HALF || batch < 1 || seq_len < 1 || max_frame_len < 1) return kBadArgument;
  if (data_type == OVRA_DTYPE_FLOAT)
    return decode(typed<float>(TACOTRON2_TENSOR_ARGS), batch, seq_len, max_frame_len, dropout_rate, auto_stop != 0);
  if (data_type == OVRA_DTYPE_HALF)
    return decode(typed<half>(TACOTRON2_TENSOR_ARGS), batch, seq_len, max_frame_len, dropout_rate, auto_stop != 0);
  return kBadArgument;
}

}  // namespace

// Defines the host entry point QDXTacotron2Decoder with the header's parameter list, passing its
// arguments on through OVRA_TACOTRON2_DECODER_ARGS.
OVRA_KERNEL_STUB(QDXTacotron2Decoder, OVRA_TACOTRON2_DECODER_PARAMS, OVRA_TACOTRON2_DECODER_ARGS)

#define TACOTRON2_DECODER_KERNELS(K)                                                                              \
  K("_Z19QDXTacotron2DecoderPKvS0_PvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_" \
    "14ovraDataType_tS2_iiifi",                                                                                       \
    QDXTacotron2Decoder, tacotron2DecoderDevice)
OVRA_DEVICE_IMAGE(TACOTRON2_DECODER_KERNELS)
