#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_DEVICE_COMMON_H_
// Device side of flash attention, shared by the forward and the backward
// kernels: packed sequence offsets, the visible keys of a query row (mask and
// window, bottom-right aligned), the dropout decisions (Philox stream of the
// fused dropout over the padded grid, or a stored byte mask), row loads and
// the float vector steps. What they compute: docs/kernels.md (Flash
// attention). Platform headers only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "core/device/philox.h"
#include "kernels/flash_attention_forward/flash_attention_grid.h"
#include "core/device/strided_span.h"

namespace ovra_extra {
namespace flash_attention_device {

using namespace ovra_extra::device;  // loadAs, storeFrom, storeSum, kernel results, spanOk
using flash_attention::Grid;

constexpr int64_t kMaxHeadSize = 256;

// ---- packed sequences ----------------------------------------------------------

// Offsets of a packed batch: batch + 1 values, the first at least 0, never
// decreasing, the last at most `total`. False when they are not (or cannot
// be read from a live block); may throw std::bad_alloc.
inline bool readOffsets(const void* p, int64_t batch, int64_t total, std::vector<int64_t>* out) {
  if (batch < 0 || !device::elementsOk<int32_t>(p, static_cast<uint64_t>(batch) + 1)) return false;
  const int32_t* v = static_cast<const int32_t*>(p);
  out->assign(static_cast<size_t>(batch) + 1, 0);
  for (int64_t b = 0; b <= batch; ++b) {
    (*out)[b] = v[b];
    if (v[b] < 0 || v[b] > total || (b > 0 && v[b] < v[b - 1])) return false;
  }
  return true;
}

// Longest sequence of the offsets.
inline int64_t longest(const std::vector<int64_t>& off) {
  int64_t m = 0;
  for (size_t b = 1; b < off.size(); ++b) m = std::max(m, off[b] - off[b - 1]);
  return m;
}

// ---- masks -----------------------------------------------------------------------

// Window sizes; a negative size leaves that side unbounded. No mask: both
// negative; causal: left negative, right 0.
struct Window {
  int64_t left;
  int64_t right;
};

// Keys [begin, end) that query row i of a sequence of lq queries over lk keys
// sees: aligned to the bottom-right corner (row i's diagonal is key
// i + lk - lq).
struct KeyRange {
  int64_t begin;
  int64_t end;
  bool empty() const { return begin >= end; }
};
inline KeyRange visibleKeys(const Window& w, int64_t i, int64_t lq, int64_t lk) {
  const int64_t diag = i + lk - lq;
  int64_t b = 0, e = lk;
  if (w.left >= 0) b = std::max(b, diag - w.left);
  if (w.right >= 0) e = std::min(e, diag + w.right + 1);
  return KeyRange{b, std::max(b, e)};
}

// ---- dropout ---------------------------------------------------------------------

// The dropout decisions of one call: element (b, h, i, j) of the padded grid
// from the Philox stream, or byte ((b * heads + h) * max_seq_q + i) *
// max_seq_kv + j of a stored mask (non-zero: kept).
class Dropout {
 public:
  Dropout(float p, uint32_t key_h, uint32_t key_l, uint32_t offset_h, uint32_t offset_l, int64_t heads,
          const Grid& grid)
      : p_(p), key0_(key_l), key1_(key_h), heads_(heads), grid_(grid) {
    const uint64_t offset = (static_cast<uint64_t>(offset_h) << 32) | offset_l;
    c0_ = static_cast<uint32_t>(offset >> 2);
    c1_ = static_cast<uint32_t>(offset >> 34);
    threshold_ = static_cast<uint32_t>(std::trunc((1.0 - static_cast<double>(p)) * 1073741824.0));
    keep_scale_ = p < 1.0f ? 1.0f / (1.0f - p) : 0.0f;
  }
  // Decisions read from a stored mask of [batch, heads, max_seq_q, max_seq_kv] bytes.
  void useMask(const uint8_t* mask, int64_t max_seq_q, int64_t max_seq_kv) {
    mask_ = mask;
    mask_rows_ = max_seq_q;
    mask_cols_ = max_seq_kv;
  }
  bool active() const { return p_ > 0.0f; }
  float keepScale() const { return keep_scale_; }

  // z[j] = 1 / (1 - p) for kept, 0 for dropped keys j in [jb, je) of row i of
  // (b, h); keep[j] (when not null) the byte 1 or 0.
  void row(int64_t b, int64_t h, int64_t i, int64_t jb, int64_t je, float* z, uint8_t* keep) const {
    if (mask_ != nullptr) {
      const uint8_t* m = mask_ + ((b * heads_ + h) * mask_rows_ + i) * mask_cols_;
      for (int64_t j = jb; j < je; ++j) put(m[j] != 0, j, z, keep);
      return;
    }
    const uint64_t base = static_cast<uint64_t>(((b * heads_ + h) * grid_.rq + i) * grid_.rk);  // a multiple of 4
    for (int64_t j0 = jb & ~int64_t{3}; j0 < je; j0 += 4) {
      const philox::Block r = philox::groupValues((base + static_cast<uint64_t>(j0)) >> 2, c0_, c1_, key0_, key1_);
      for (int lane = 0; lane < 4; ++lane) {
        const int64_t j = j0 + lane;
        if (j >= jb && j < je) put(philox::kept(r.v[lane], threshold_), j, z, keep);
      }
    }
  }

 private:
  void put(bool kept, int64_t j, float* z, uint8_t* keep) const {
    z[j] = kept ? keep_scale_ : 0.0f;
    if (keep != nullptr) keep[j] = kept ? 1 : 0;
  }

  float p_;
  uint32_t key0_, key1_, c0_ = 0, c1_ = 0, threshold_ = 0;
  float keep_scale_ = 1.0f;
  int64_t heads_;
  Grid grid_;
  const uint8_t* mask_ = nullptr;
  int64_t mask_rows_ = 0, mask_cols_ = 0;
};

// ---- rows and vector steps ----------------------------------------------------

// One strided [rows, heads, head_size] tensor with unit innermost stride
// allowed to differ (s2).
template <typename T>
struct Strided {
  const T* p;
  int64_t s0, s1, s2;
  int64_t at(int64_t row, int64_t h, int64_t d) const { return row * s0 + h * s1 + d * s2; }
};

// True when every element of the [rows, heads, head_size] span lies inside
// one live device block (nothing to check without rows).
template <typename T>
bool spanReachable(const void* p, int64_t rows, int64_t heads, int64_t head_size, int64_t s0, int64_t s1, int64_t s2) {
  if (rows == 0 || heads == 0 || head_size == 0) return true;
  return device::reachable(p, {{rows, s0}, {heads, s1}, {head_size, s2}}, sizeof(T));
}

// dst[r * d + k] = element (row0 + r, h, k) as float, r < rows.
template <typename T>
void loadRows(const Strided<T>& t, int64_t row0, int64_t rows, int64_t h, int64_t d, float* dst) {
  for (int64_t r = 0; r < rows; ++r) {
    float* out = dst + r * d;
    if (t.s2 == 1) {
      const T* src = t.p + t.at(row0 + r, h, 0);
      for (int64_t k = 0; k < d; ++k) out[k] = loadAs(src, k);
    } else {
      for (int64_t k = 0; k < d; ++k) out[k] = loadAs(t.p, t.at(row0 + r, h, k));
    }
  }
}

// Eight partial sums, so that the loop vectorises without reassociation.
inline float dot(const float* a, const float* b, int64_t n) {
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k) acc[k] += a[i + k] * b[i + k];
  float tail = 0;
  for (; i < n; ++i) tail += a[i] * b[i];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7])) + tail;
}

// y += a * x
inline void axpy(float* y, float a, const float* x, int64_t n) {
  for (int64_t i = 0; i < n; ++i) y[i] += a * x[i];
}

// ---- row loops (flash_attention_rows_device.cpp, built for AVX2 too) ---------------------

// out = sum over keys [jb, je) of softmax(scale * q . k_j) * z[j] * v_j (d
// floats, 0 without keys); returns the row's log-sum-exp (+inf without keys).
// score holds the keys' weights on return.
float attendRow(const float* q, const float* k, const float* v, int64_t d, int64_t jb, int64_t je, const float* z,
                float scale, float* score, float* out);

// One query row's share of the gradients over keys [jb, je): with
// P = exp(scale * q . k_j - lse), dS = P * (z[j] * dout . v_j - di):
// dv_j += P * z[j] * dout, dq += dS * k_j, dk_j += dS * q (dq and dk
// without the scale).
void backwardRow(const float* q, const float* dout, const float* k, const float* v, int64_t d, int64_t jb, int64_t je,
                 const float* z, float scale, float lse, float di, float* dq, float* dk, float* dv);

// ---- forward -----------------------------------------------------------------------

struct ForwardArgs {
  const void* query;
  const void* key;
  const void* value;
  const void* seqlens_q;
  const void* seqlens_k;
  int64_t q_s0, q_s1, k_s0, k_s1, v_s0, v_s1;
  uint32_t key_h, key_l, offset_h, offset_l;
  int64_t total_q, total_k, batch, heads_q, heads_kv, head_size, max_seq_q, max_seq_kv;
  Window window;
  bool return_softmax;
  float p_dropout;
  float qk_scale;
  void* dropout_mask;
  void* softmax_lse;
  void* output;
};

// ForwardArgs of a kernel entry, from its own parameter names (see
// flash_attention_forward_kernel.h) and its window.
#define OVRA_FLASH_FWD_ARGS_WITH_WINDOW(WINDOW)                                                                      \
  ::ovra_extra::flash_attention_device::ForwardArgs {                                                                \
    query, key, value, seqlens_q, seqlens_k, query_stride0, query_stride1, key_stride0, key_stride1, value_stride0,  \
        value_stride1, key_h, key_l, offset_h, offset_l, total_q, total_k, batch, head_num_q, head_num_k, head_size, \
        max_seq_q, max_seq_kv, WINDOW, return_softmax, p_dropout, qk_scale, dropout_mask, softmax_lse, output        \
  }

// Query rows of one work unit: rows [i0, i1) of sequence b, head h.
struct Unit {
  int64_t b, h, i0, i1;
};
constexpr int64_t kRowsPerUnit = 64;

// Units of every (sequence, head) with at least one query row.
inline std::vector<Unit> rowUnits(const std::vector<int64_t>& off_q, int64_t heads) {
  std::vector<Unit> units;
  for (size_t b = 0; b + 1 < off_q.size(); ++b) {
    const int64_t lq = off_q[b + 1] - off_q[b];
    for (int64_t h = 0; h < heads; ++h)
      for (int64_t i = 0; i < lq; i += kRowsPerUnit)
        units.push_back(Unit{static_cast<int64_t>(b), h, i, std::min(lq, i + kRowsPerUnit)});
  }
  return units;
}

// The whole forward launch: out, lse and (return_softmax) the byte mask.
template <typename T>
int forward(const ForwardArgs& a) {
  const int64_t H = a.heads_q, Hk = a.heads_kv, D = a.head_size;
  if (a.batch < 0 || a.total_q < 0 || a.total_k < 0 || H < 1 || Hk < 1 || H % Hk != 0 || D < 1 || D > kMaxHeadSize ||
      !(a.p_dropout >= 0.0f && a.p_dropout < 1.0f))
    return kKernelRefused;
  if (a.batch == 0) return kKernelOk;
  try {
    std::vector<int64_t> off_q, off_k;
    if (!readOffsets(a.seqlens_q, a.batch, a.total_q, &off_q) || !readOffsets(a.seqlens_k, a.batch, a.total_k, &off_k))
      return kKernelRefused;
    if (!spanReachable<T>(a.query, a.total_q, H, D, a.q_s0, a.q_s1, 1) ||
        !spanReachable<T>(a.key, a.total_k, Hk, D, a.k_s0, a.k_s1, 1) ||
        !spanReachable<T>(a.value, a.total_k, Hk, D, a.v_s0, a.v_s1, 1) ||
        !spanOk(a.output, checkedProduct(a.total_q, H * D), sizeof(T)) ||
        (a.softmax_lse != nullptr && !spanOk(a.softmax_lse, checkedProduct(a.total_q, H), sizeof(float))))
      return kKernelRefused;
    // The grid of decisions holds every sequence only up to the maximal lengths.
    const bool grid_used = a.p_dropout > 0.0f || a.return_softmax;
    if (grid_used &&
        (a.max_seq_q < 0 || a.max_seq_kv < 0 || longest(off_q) > a.max_seq_q || longest(off_k) > a.max_seq_kv))
      return kKernelRefused;
    const int64_t mask_bytes =
        a.return_softmax ? checkedProduct(checkedProduct(a.batch, H), checkedProduct(a.max_seq_q, a.max_seq_kv)) : 0;
    if (mask_bytes < 0 || !spanOk(a.dropout_mask, mask_bytes, 1)) return kKernelRefused;

    uint8_t* mask = a.return_softmax ? static_cast<uint8_t*>(a.dropout_mask) : nullptr;
    if (mask != nullptr && mask_bytes > 0) {
      device::parallelFor(mask_bytes, int64_t{1} << 20,
                          [&](int64_t b, int64_t e) { std::memset(mask + b, 0, static_cast<size_t>(e - b)); });
    }
    const Dropout dropout(a.p_dropout, a.key_h, a.key_l, a.offset_h, a.offset_l, H,
                          flash_attention::dropoutGrid(a.max_seq_q, a.max_seq_kv, D));
    const Strided<T> q{static_cast<const T*>(a.query), a.q_s0, a.q_s1, 1};
    const Strided<T> k{static_cast<const T*>(a.key), a.k_s0, a.k_s1, 1};
    const Strided<T> v{static_cast<const T*>(a.value), a.v_s0, a.v_s1, 1};
    T* out = static_cast<T*>(a.output);
    float* lse = static_cast<float*>(a.softmax_lse);
    const int64_t group = H / Hk;
    const std::vector<Unit> units = rowUnits(off_q, H);

    const bool ok = device::tryParallelFor(static_cast<int64_t>(units.size()), 1, [&](int64_t u0, int64_t u1) {
      std::vector<float> kbuf, vbuf, score, z, qrow(D), orow(D);
      std::vector<uint8_t> keep;
      for (int64_t u = u0; u < u1; ++u) {
        const Unit& unit = units[u];
        const int64_t b = unit.b, h = unit.h;
        const int64_t q0 = off_q[b], lq = off_q[b + 1] - q0, k0 = off_k[b], lk = off_k[b + 1] - k0;
        kbuf.resize(lk * D);
        vbuf.resize(lk * D);
        score.resize(lk);
        z.assign(lk, 1.0f);
        if (mask) keep.resize(lk);
        loadRows(k, k0, lk, h / group, D, kbuf.data());
        loadRows(v, k0, lk, h / group, D, vbuf.data());
        for (int64_t i = unit.i0; i < unit.i1; ++i) {
          const KeyRange r = visibleKeys(a.window, i, lq, lk);
          if (mask) {
            dropout.row(b, h, i, 0, lk, z.data(), keep.data());
            std::memcpy(mask + ((b * H + h) * a.max_seq_q + i) * a.max_seq_kv, keep.data(), static_cast<size_t>(lk));
          } else if (dropout.active()) {
            dropout.row(b, h, i, r.begin, r.end, z.data(), nullptr);
          }
          const int64_t row = q0 + i;
          if (!r.empty()) loadRows(q, row, 1, h, D, qrow.data());
          const float row_lse = attendRow(qrow.data(), kbuf.data(), vbuf.data(), D, r.begin, r.end, z.data(),
                                          a.qk_scale, score.data(), orow.data());
          for (int64_t d = 0; d < D; ++d) storeFrom(out, (row * H + h) * D + d, orow[d]);
          if (lse) lse[h * a.total_q + row] = row_lse;
        }
      }
    });
    return ok ? kKernelOk : kKernelFailed;
  } catch (...) {
    return kKernelFailed;
  }
}

}  // namespace flash_attention_device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_ATTENTION_DEVICE_COMMON_H_
