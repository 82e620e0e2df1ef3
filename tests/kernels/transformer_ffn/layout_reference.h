#ifndef TESTS_KERNELS_TRANSFORMER_FFN_LAYOUT_REFERENCE_H_
#define TESTS_KERNELS_TRANSFORMER_FFN_LAYOUT_REFERENCE_H_
// An independent reference of the FFN weight layouts, written from
// docs/kernels.md ("Weight layouts"): where each element of the working
// matrix lands, as closed formulas, and the whole reformatted buffer of a
// (device type, element type, shape) built from them.
#include <cstdint>
#include <cstring>
#include <vector>

namespace ffn_layout {

inline int64_t up(int64_t v, int64_t a) { return (v + a - 1) / a * a; }

// Destination of working-matrix element (n, k) in a tiled part with tiling
// {1, kp, np, d3, d4, d5}.
inline int64_t tiledPosition(int64_t n, int64_t k, int64_t kp, int64_t np, int64_t d3, int64_t d4, int64_t d5,
                             bool interleave, int mode) {
  const int64_t b1 = kp / d3, b2 = np / d4, e = b1 * b2;
  const int64_t p = n / b2, r = n % b2, q = k / b1, c = k % b1;
  const int64_t base = (p * d3 + q) * e;
  if (!interleave) return base + r * b1 + c;
  int64_t row = r;
  if (b2 >= 64) {
    const int64_t g = b2 / 64;
    if (r < 64 * g) row = (r % 64) * g + r / 64;
  }
  int64_t t = row * b1 + c;
  const int64_t w = (e / 64) / d5;
  if (w > 0 && t < 64 * d5 * w) {
    const int64_t a = t / (d5 * w), s = (t % (d5 * w)) / w, y = t % w;
    t = (s * 64 + a) * w + y;
  }
  int64_t pos = base + t;
  if (mode == 0 && kp * np >= 16) {
    const int64_t hs = kp * np / 16;
    if (pos < 16 * hs) {
      const int64_t seg = pos / hs, x = pos % hs;
      pos = (4 * (seg % 4) + seg / 4) * hs + x;
    }
  }
  return pos;
}

// Share and first row of core c of the 16-core split.
inline void coreRows(int64_t n, int64_t c, int64_t* share, int64_t* start) {
  const int64_t q = n / 16, r = n % 16;
  *share = q + (c < r ? 1 : 0);
  *start = c * q + (c < r ? c : r);
}

inline int64_t colPad(int64_t n) {
  int64_t total = 0;
  for (int64_t c = 0; c < 16; ++c) {
    int64_t share, start;
    coreRows(n, c, &share, &start);
    total += up(share, 64);
  }
  return total;
}

// Destination of element (n, k) of an N x K matrix in the general-matmul layout.
inline int64_t generalPosition(int64_t n, int64_t k, int64_t big_k, int64_t big_n, int64_t element_size) {
  const int64_t l = 16384 / element_size;
  const int64_t rows = ((1048576 / element_size) / (big_k < l ? big_k : l)) / 64 * 64;
  int64_t base = 0, c = 0, share = 0, start = 0;
  for (; c < 16; ++c) {
    coreRows(big_n, c, &share, &start);
    if (n < start + share) break;
    base += up(share, 64) * up(big_k, 64);
  }
  const int64_t local = n - start, b = local / rows, r = local % rows;
  const int64_t rb = (b + 1) * rows <= share ? rows : share - b * rows;
  const int64_t rp = up(rb, 64), g = rp / 64;
  const int64_t kc = k / l, x = k % l;
  const int64_t ck = (kc + 1) * l <= big_k ? l : big_k - kc * l;
  const int64_t cp = up(ck, 64);
  return base + b * rows * up(big_k, 64) + kc * l * rp + ((r % 64) * g + r / 64) * cp + x;
}

// The reformatted buffer of one matrix: W is [n, k] (N rows of K) as raw
// elements of size s, parts in order (with their padded K', N'), then the plain copy.
struct Placed {
  bool general;
  bool interleave;
  int mode;
  int64_t kp, np, d3, d4, d5;
};

inline void place(std::vector<unsigned char>& out, int64_t at, const unsigned char* w, int64_t n, int64_t k,
                  int64_t s, const Placed& p) {
  for (int64_t row = 0; row < n; ++row)
    for (int64_t col = 0; col < k; ++col) {
      const int64_t pos = p.general ? generalPosition(row, col, k, n, s)
                                    : tiledPosition(row, col, p.kp, p.np, p.d3, p.d4, p.d5, p.interleave, p.mode);
      std::memcpy(out.data() + (at + pos) * s, w + (row * k + col) * s, static_cast<size_t>(s));
    }
}

inline int64_t placedSize(const Placed& p, int64_t n, int64_t k) {
  return p.general ? colPad(n) * up(k, 64) : p.kp * p.np;
}

}  // namespace ffn_layout

#endif  // TESTS_KERNELS_TRANSFORMER_FFN_LAYOUT_REFERENCE_H_
