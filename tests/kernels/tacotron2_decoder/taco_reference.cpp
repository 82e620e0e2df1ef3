// The Tacotron 2 decoder of docs/kernels.md in double precision, written from
// the text: prenet with the fused dropout kernels' stream (seed 0, offset
// 4 * step; the dropout tests' own Philox), LSTM cells, location sensitive
// attention, projections and the stop rule.
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"
#include "kernels/tacotron2_decoder/taco_call.h"

namespace taco_test {

namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// y = W x, W [rows, cols] row-major.
std::vector<double> matvec(const std::vector<double>& W, int rows, int cols, const std::vector<double>& x) {
  // No bounds are checked: W must hold rows * cols values and x at least cols values.
  std::vector<double> y(rows, 0.0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < cols; ++c) y[r] += W[static_cast<size_t>(r) * cols + c] * x[c];
  return y;
}

// This builds the 768-wide first LSTM input (prenet output then context) and the 1536-wide [h,
// ctx] inputs used by the second LSTM and the projections.
std::vector<double> concat(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> r = a;
  r.insert(r.end(), b.begin(), b.end());
  return r;
}

// The gate sums are stacked in four blocks of 1024: block 0 is the input gate, 1 the forget gate,
// 2 the candidate and 3 the output gate. gh is computed from the old h before the loop, so
// updating h[j] in place does not affect other units. c[j] must be updated before h[j], which
// reads it.
void lstmCell(const std::vector<double>& Wih, const std::vector<double>& Whh, const std::vector<double>& bias,
              const std::vector<double>& x, std::vector<double>& h, std::vector<double>& c) {
  const std::vector<double> gi = matvec(Wih, 4096, static_cast<int>(x.size()), x), gh = matvec(Whh, 4096, 1024, h);
  for (int j = 0; j < 1024; ++j) {
    auto g = [&](int k) { return gi[k * 1024 + j] + gh[k * 1024 + j] + bias[k * 1024 + j] + bias[4096 + k * 1024 + j]; };
    c[j] = sigmoid(g(1)) * c[j] + sigmoid(g(0)) * std::tanh(g(2));
    h[j] = sigmoid(g(3)) * std::tanh(c[j]);
  }
}

// at + n must not go past the end of v.
std::vector<double> slice(const std::vector<double>& v, int64_t at, int64_t n) {
  return std::vector<double>(v.begin() + at, v.begin() + at + n);
}

}  // namespace

// Each sequence is decoded on its own slice of the state. out.mel is laid out [frame, batch, 80]
// and zeroed first, so frames after a stop stay 0.
Decoded reference(const Shape& s, const std::array<std::vector<double>, kTensors>& v, double dropout, bool auto_stop) {
  const int B = static_cast<int>(s.batch), S = static_cast<int>(s.seq_len), T = static_cast<int>(s.frames);
  Decoded out;
  out.mel.assign(static_cast<size_t>(T) * B * 80, 0.0);
  out.lengths.assign(B, 0.0);
  for (int row = 0; row <= kAttentionContext; ++row) out.state[row] = v[row];
  for (int b = 0; b < B; ++b) {
    std::vector<double> x = slice(v[kDecoderInput], b * 80, 80);
    std::vector<double> h1 = slice(v[kLstm1Hidden], b * 1024, 1024), c1 = slice(v[kLstm1Cell], b * 1024, 1024);
    std::vector<double> h2 = slice(v[kLstm2Hidden], b * 1024, 1024), c2 = slice(v[kLstm2Cell], b * 1024, 1024);
    std::vector<double> att = slice(v[kAttention], b * S, S), cum = slice(v[kAttentionCum], b * S, S);
    std::vector<double> ctx = slice(v[kAttentionContext], b * 512, 512);
    for (int t = 0; t < T; ++t) {
      // Prenet: element (b * 2 + layer) * 256 + j of the dropout stream.
      const std::vector<uint8_t> keep =
          dropout_test::expectedMask(0, 4 * static_cast<uint64_t>(t), static_cast<float>(dropout), (b + 1) * 512);
      std::vector<double> p = x;
      const std::vector<double>* W[2] = {&v[kPrenet0], &v[kPrenet1]};
      for (int layer = 0; layer < 2; ++layer) {
        p = matvec(*W[layer], 256, layer == 0 ? 80 : 256, p);
        for (int j = 0; j < 256; ++j) {
          p[j] = std::max(p[j], 0.0);
          // Dropout 0 leaves the value unchanged. Dropout 1 or more zeroes it, which avoids
          // dividing by zero. Kept values are scaled, so 0.5 doubles them.
          if (dropout > 0) p[j] = dropout < 1 && keep[(b * 2 + layer) * 256 + j] ? p[j] / (1 - dropout) : 0.0;
        }
      }
      lstmCell(v[kLstm1Ih], v[kLstm1Hh], v[kLstm1Bias], concat(p, ctx), h1, c1);
      // Attention.
      const std::vector<double> q = matvec(v[kQuery], 128, 1024, h1);
      std::vector<double> e(S, 0.0);
      double best = -INFINITY;
      bool any = false;
      for (int i = 0; i < S; ++i) {
        // Masked positions keep energy 0 and are left out of both best and total.
        if (v[kMask][b * S + i] == 0) continue;
        std::vector<double> loc(32, 0.0);
        for (int f = 0; f < 32; ++f)
          for (int k = 0; k < 31; ++k) {
            // A 31-tap filter centred on i (offset k - 15), treating positions outside [0, S) as
            // zero; at i = 0, taps start at k = 15.
            const int pos = i + k - 15;
            if (pos < 0 || pos >= S) continue;
            loc[f] += v[kConv][(f * 31 + k) * 2] * att[pos] + v[kConv][(f * 31 + k) * 2 + 1] * cum[pos];
          }
        const std::vector<double> proj = matvec(v[kFull], 128, 32, loc);
        for (int j = 0; j < 128; ++j)
          e[i] += v[kEnergy][j] * std::tanh(q[j] + v[kProcessedMemory][(static_cast<size_t>(b) * S + i) * 128 + j] + proj[j]);
        // Subtracting the largest valid energy before exp keeps the softmax from overflowing.
        best = std::max(best, e[i]);
        any = true;
      }
      double total = 0;
      for (int i = 0; i < S; ++i) total += v[kMask][b * S + i] != 0 ? std::exp(e[i] - best) : 0.0;
      std::fill(ctx.begin(), ctx.end(), 0.0);
      for (int i = 0; i < S; ++i) {
        // With no valid position, total is 0, so any forces attention and context to 0 rather than
        // dividing by zero.
        att[i] = any && v[kMask][b * S + i] != 0 ? std::exp(e[i] - best) / total : 0.0;
        cum[i] += att[i];
        for (int j = 0; j < 512; ++j) ctx[j] += att[i] * v[kMemory][(static_cast<size_t>(b) * S + i) * 512 + j];
      }
      lstmCell(v[kLstm2Ih], v[kLstm2Hh], v[kLstm2Bias], concat(h1, ctx), h2, c2);
      const std::vector<double> hc = concat(h2, ctx);
      const std::vector<double> mel = matvec(v[kMel], 80, 1536, hc);
      // The gate reads the same [h2, ctx] as the frame, and the stop test comes after the frame is
      // written.
      const double gate = matvec(v[kGate], 1, 1536, hc)[0] + v[kGateBias][0];
      for (int j = 0; j < 80; ++j) {
        // The frame becomes the next step's prenet input and, at the end, the stored
        // decoder_input.
        x[j] = mel[j] + v[kMelBias][j];
        out.mel[(static_cast<size_t>(t) * B + b) * 80 + j] = x[j];
      }
      // Counts frames written, so a stop at t = 0 gives length 1.
      out.lengths[b] = t + 1;
      if (auto_stop && gate > 0) break;
    }
    // Copies this sequence's final value into its slice of width n.
    auto put = [&](int row, const std::vector<double>& value, int n) {
      std::copy(value.begin(), value.end(), out.state[row].begin() + static_cast<int64_t>(b) * n);
    };
    put(kDecoderInput, x, 80);
    put(kLstm1Hidden, h1, 1024);
    put(kLstm1Cell, c1, 1024);
    put(kLstm2Hidden, h2, 1024);
    put(kLstm2Cell, c2, 1024);
    put(kAttention, att, S);
    put(kAttentionCum, cum, S);
    put(kAttentionContext, ctx, 512);
  }
  return out;
}

}  // namespace taco_test
