// Host layouts of the FFN weights and the reformat core (docs/kernels.md,
// "Transformer FFN", "Weight layouts"). Elements move bit for bit; counts are
// formed in 64 bits. Scratch comes from malloc through HostArray; a failed
// allocation makes the checked twins return false before anything is
// written through it.
#include "kernels/transformer_ffn/ffn_host_filter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/tensor.h"

namespace {

using ovra_extra::HostArray;

template <typename T>
void copyElements(T* dst, const T* src, int64_t n) {
  if (n > 0) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(T));
}

template <typename T>
void fillElements(T* dst, T value, int64_t n) {
  for (int64_t i = 0; i < n; ++i) dst[i] = value;
}

// The 16-core split of the general-matmul layout.
constexpr int kGeneralMatMulCores = 16;

// Rows of each matrix of a rows x cols batch moved by the row interleave
// (scratch: one matrix).
template <typename T>
void interleaveRows(T* m, T* scratch, int64_t rows, int64_t cols) {
  if (rows < 64 || cols < 1) return;
  const int64_t groups = rows / 64;
  copyElements(scratch, m, 64 * groups * cols);
  for (int64_t g = 0; g < groups; ++g)
    for (int64_t i = 0; i < 64; ++i) copyElements(m + (i * groups + g) * cols, scratch + (g * 64 + i) * cols, cols);
}

}  // namespace

int align_up(int a, int b) { return a % b > 0 ? (a / b + 1) * b : (a / b) * b; }
int align_down(int a, int b) { return a - a % b; }

void split_data(int total, int parts, int index, int& count, int& offset) {
  const int q = total / parts, r = total % parts;
  count = r > index ? q + 1 : q;
  offset = q * index + std::min(r, index);
}

int getGeneralMatMulRowPad(int K) { return align_up(K, 64); }

int getGeneralMatMulColPad(int N) {
  int64_t total = 0;
  for (int c = 0; c < kGeneralMatMulCores; ++c) {
    int share = 0, start = 0;
    split_data(N, kGeneralMatMulCores, c, share, start);
    total += align_up(share, 64);
  }
  return static_cast<int>(total);
}

namespace ovra_extra {
namespace ffn {

template <typename T>
bool reshapeBlocksChecked(T* dst, const T* src, int n, int rows, int cols) {
  if (n <= 0 || rows <= 0 || cols <= 0) {
    // Nothing moves, but every matrix still lands at its place.
    return true;
  }
  const int64_t size = int64_t{rows} * cols;
  HostArray<T> scratch(static_cast<size_t>(size)), copy(static_cast<size_t>(size));
  if (!scratch.ptr || !copy.ptr) return false;
  for (int64_t m = 0; m < n; ++m) {
    copyElements(scratch.ptr, src + m * size, size);
    interleaveRows(scratch.ptr, copy.ptr, rows, cols);
    copyElements(dst + m * size, scratch.ptr, size);
  }
  return true;
}

template <typename T>
bool setHostFilterChecked(T* dst, const T* src, const int* dims, bool transpose, filterMode_t mode, bool interleave) {
  const int64_t d0 = dims[0], d1 = dims[1], d2 = dims[2], d3 = dims[3], d4 = dims[4], d5 = dims[5];
  // Outside the layouts' domain nothing is written (and nothing is divided by zero).
  if (d0 < 1 || d1 < 1 || d2 < 1 || d3 < 1 || d4 < 1 || d5 < 1 || d3 > d1 || d4 > d2) return true;
  const int64_t m_size = d1 * d2, total = d0 * m_size;
  const int64_t b1 = d1 / d3, b2 = d2 / d4, nb1 = d1 / b1, nb2 = d2 / b2;
  const int64_t tiles = d0 * d3 * d4, e = b2 * b1;

  // 1. The working matrices (N rows of K) in A.
  HostArray<T> a(static_cast<size_t>(total));
  if (!a.ptr) return false;
  if (transpose) {
    for (int64_t m = 0; m < d0; ++m)
      for (int64_t i = 0; i < d1; ++i)
        for (int64_t j = 0; j < d2; ++j) a.ptr[m * m_size + j * d1 + i] = src[m * m_size + i * d2 + j];
  } else {
    copyElements(a.ptr, src, total);
  }
  // 2. B, the source of the tiling.
  HostArray<T> b(static_cast<size_t>(total));
  if (!b.ptr) return false;
  copyElements(b.ptr, a.ptr, total);
  // 3. Tiles (p, q): the b2 x b1 block at rows p * b2, columns q * b1, row-major.
  T* target = interleave ? a.ptr : dst;
  for (int64_t m = 0; m < d0; ++m)
    for (int64_t p = 0; p < nb2; ++p)
      for (int64_t q = 0; q < nb1; ++q)
        for (int64_t r = 0; r < b2; ++r)
          copyElements(target + m * m_size + (p * nb1 + q) * e + r * b1, b.ptr + m * m_size + (p * b2 + r) * d1 + q * b1,
                       b1);
  if (!interleave) return true;
  // 4. Row interleave of every tile, in place (B is no longer needed: it is the scratch).
  if (b2 >= 64) {
    for (int64_t t = 0; t < tiles; ++t) interleaveRows(a.ptr + t * e, b.ptr, b2, b1);
  }
  // 5. Split: 64 x d5 pieces of w elements become d5 x 64.
  const int64_t w = (e / 64) / d5;
  for (int64_t t = 0; t < tiles; ++t) {
    const T* from = a.ptr + t * e;
    T* to = dst + t * e;
    if (w == 0) {
      copyElements(to, from, e);
      continue;
    }
    for (int64_t aa = 0; aa < 64; ++aa)
      for (int64_t s = 0; s < d5; ++s) copyElements(to + (s * 64 + aa) * w, from + (aa * d5 + s) * w, w);
    copyElements(to + 64 * d5 * w, from + 64 * d5 * w, e - 64 * d5 * w);
  }
  // 6. Mode 0: the first 16 segments of each matrix transposed as a 4 x 4 grid.
  if (mode == FILTER_MODE_0 && m_size >= 16) {
    const int64_t h = m_size / 16;
    HostArray<T> s3(static_cast<size_t>(d0 * 16 * h));
    if (!s3.ptr) return false;
    copyElements(s3.ptr, dst, d0 * 16 * h);
    for (int64_t m = 0; m < d0; ++m)
      for (int64_t aa = 0; aa < 4; ++aa)
        for (int64_t bb = 0; bb < 4; ++bb)
          copyElements(dst + m * 16 * h + (4 * bb + aa) * h, s3.ptr + m * 16 * h + (4 * aa + bb) * h, h);
  }
  return true;
}

template <typename T>
bool setGeneralMatMulHostFilterChecked(T* dst, const T* src, int K, int N, T pad, bool transpose) {
  if (K < 1 || N < 1) return true;  // nothing to write (N = 0), or outside the domain (K < 1)
  const int64_t k = K, n = N;
  // 1. W: N rows of K.
  HostArray<T> wm(static_cast<size_t>(n * k));
  if (!wm.ptr) return false;
  if (transpose) {
    for (int64_t kk = 0; kk < k; ++kk)
      for (int64_t nn = 0; nn < n; ++nn) wm.ptr[nn * k + kk] = src[kk * n + nn];
  } else {
    copyElements(wm.ptr, src, n * k);
  }
  // 2. Chunk width L (16 KiB of a row), rows per block R (a 1 MiB tile).
  const int64_t l = 16384 / static_cast<int64_t>(sizeof(T));
  const int64_t tb = 1048576 / static_cast<int64_t>(sizeof(T));
  const int64_t rows_per_block = align_down(static_cast<int>(tb / std::min(k, l)), 64);
  const int64_t k_pad = align_up(K, 64), chunks = (k + l - 1) / l;
  HostArray<T> tile(static_cast<size_t>(std::min<int64_t>(rows_per_block, align_up(N, 64)) * std::min(l, k_pad)));
  HostArray<T> scratch(static_cast<size_t>(std::min<int64_t>(rows_per_block, align_up(N, 64)) * std::min(l, k_pad)));
  if (!tile.ptr || !scratch.ptr) return false;
  // 3. Cores in order; per core its row blocks, per block its chunks.
  int64_t base = 0;
  for (int c = 0; c < kGeneralMatMulCores; ++c) {
    int share = 0, start = 0;
    split_data(N, kGeneralMatMulCores, c, share, start);
    int64_t pos = base;
    for (int64_t b0 = 0; b0 < share; b0 += rows_per_block) {
      const int64_t rb = std::min<int64_t>(rows_per_block, share - b0);
      const int64_t rp = align_up(static_cast<int>(rb), 64);
      for (int64_t kc = 0; kc < chunks; ++kc) {
        const int64_t ck = std::min(l, k - kc * l);
        const int64_t cp = align_up(static_cast<int>(ck), 64);
        fillElements(tile.ptr, pad, rp * cp);
        for (int64_t r = 0; r < rb; ++r) copyElements(tile.ptr + r * cp, wm.ptr + (start + b0 + r) * k + kc * l, ck);
        interleaveRows(tile.ptr, scratch.ptr, rp, cp);
        copyElements(dst + pos, tile.ptr, rp * cp);
        pos += rp * cp;
      }
    }
    base += int64_t{align_up(share, 64)} * k_pad;
  }
  return true;
}

namespace {

// Zero of each element type: the quantised 0.0 of the integer types is 0 for
// every position and scale, the half zero is the bit pattern 0x0000.
template <typename T>
T paddingZero() {
  T z;
  std::memset(&z, 0, sizeof z);
  return z;
}

// One matrix of one part: K = k_size, N = n_size; `trans`: the source is K
// rows of N (input-major).
template <typename T>
bool reformatMatrix(const void* input, void* output, const int* dims, bool trans, bool use_host_filter, bool interleave,
                    int k_size, int k_padded, int n_size, int n_padded, filterMode_t mode) {
  const T* src = static_cast<const T*>(input);
  T* dst = static_cast<T*>(output);
  const T zero = paddingZero<T>();
  if (!use_host_filter) return setGeneralMatMulHostFilterChecked<T>(dst, src, k_size, n_size, zero, trans);
  const int64_t padded = int64_t{k_padded} * n_padded;
  HostArray<T> w(static_cast<size_t>(std::max<int64_t>(padded, 0)));
  if (!w.ptr) return false;
  fillElements(w.ptr, zero, padded);
  // Source rows at the start of padded rows, in the source's orientation.
  const int64_t rows = trans ? k_size : n_size, cols = trans ? n_size : k_size, stride = trans ? n_padded : k_padded;
  for (int64_t r = 0; r < rows; ++r) copyElements(w.ptr + r * stride, src + r * cols, cols);
  return setHostFilterChecked<T>(dst, w.ptr, dims, trans, mode, interleave);
}

bool reformatOne(const void* input, void* output, ovraTensorDescriptor_t desc, const int* dims, bool trans,
                 bool use_host_filter, bool interleave, int k_size, int k_padded, int n_size, int n_padded,
                 filterMode_t mode) {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0, dim_size[8] = {};
  ovraGetTensorDescriptor(desc, &layout, &dtype, &dim, dim_size);
  switch (dtype) {
    case OVRA_DTYPE_HALF:
      return reformatMatrix<half>(input, output, dims, trans, use_host_filter, interleave, k_size, k_padded, n_size,
                                  n_padded, mode);
    case OVRA_DTYPE_FLOAT:
      return reformatMatrix<float>(input, output, dims, trans, use_host_filter, interleave, k_size, k_padded, n_size,
                                   n_padded, mode);
    case OVRA_DTYPE_INT8:
      return reformatMatrix<signed char>(input, output, dims, trans, use_host_filter, interleave, k_size, k_padded,
                                         n_size, n_padded, mode);
    case OVRA_DTYPE_INT16:
      return reformatMatrix<short>(input, output, dims, trans, use_host_filter, interleave, k_size, k_padded, n_size,
                                   n_padded, mode);
    default:
      return true;  // no layout for this type: its destination stays untouched
  }
}

}  // namespace

bool reformatFilterChecked(const void* inner_input, void* inner_output, const void* outer_input, void* outer_output,
                           ovraTensorDescriptor_t inner_desc, ovraTensorDescriptor_t outer_desc, const int* inner_dims,
                           const int* outer_dims, bool inner_trans, bool outer_trans, bool use_host_filter,
                           bool interleave, int hidden_size, int hidden_padded, int filter_size, int filter_padded,
                           filterMode_t mode) {
  // Inner: K = hidden, N = filter; outer: the other way round. The inner
  // working copy is freed before the outer one is made.
  if (!reformatOne(inner_input, inner_output, inner_desc, inner_dims, inner_trans, use_host_filter, interleave,
                   hidden_size, hidden_padded, filter_size, filter_padded, mode))
    return false;
  return reformatOne(outer_input, outer_output, outer_desc, outer_dims, outer_trans, use_host_filter, interleave,
                     filter_size, filter_padded, hidden_size, hidden_padded, mode);
}

#define FFN_HOST_FILTER_INSTANCES(T)                                                                           \
  template bool setHostFilterChecked<T>(T*, const T*, const int*, bool, filterMode_t, bool);                   \
  template bool reshapeBlocksChecked<T>(T*, const T*, int, int, int);                                          \
  template bool setGeneralMatMulHostFilterChecked<T>(T*, const T*, int, int, T, bool);
FFN_HOST_FILTER_INSTANCES(half)
FFN_HOST_FILTER_INSTANCES(float)
FFN_HOST_FILTER_INSTANCES(short)
FFN_HOST_FILTER_INSTANCES(signed char)
#undef FFN_HOST_FILTER_INSTANCES

}  // namespace ffn
}  // namespace ovra_extra

template <typename T>
void setHostFilter(T* dst, T* src, int* dims, bool transpose, filterMode_t mode, bool interleave) {
  ovra_extra::ffn::setHostFilterChecked<T>(dst, src, dims, transpose, mode, interleave);
}

template <typename T>
void reshape_blocks_3_12(T* dst, T* src, int n, int rows, int cols) {
  ovra_extra::ffn::reshapeBlocksChecked<T>(dst, src, n, rows, cols);
}

template <typename T>
void setGeneralMatMulHostFilter(T* dst, T* src, int K, int N, T pad, bool transpose) {
  ovra_extra::ffn::setGeneralMatMulHostFilterChecked<T>(dst, src, K, N, pad, transpose);
}

void reformatFilter(const void* inner_input, void* inner_output, const void* outer_input, void* outer_output,
                    ovraTensorDescriptor_t inner_desc, ovraTensorDescriptor_t outer_desc, int* inner_dims,
                    int* outer_dims, bool inner_trans, bool outer_trans, bool use_host_filter, bool interleave,
                    int hidden_size, int hidden_padded, int filter_size, int filter_padded, filterMode_t mode) {
  ovra_extra::ffn::reformatFilterChecked(inner_input, inner_output, outer_input, outer_output, inner_desc, outer_desc,
                                         inner_dims, outer_dims, inner_trans, outer_trans, use_host_filter, interleave,
                                         hidden_size, hidden_padded, filter_size, filter_padded, mode);
}

#define FFN_HOST_FILTER_EXPORTS(T)                                                     \
  template void setHostFilter<T>(T*, T*, int*, bool, filterMode_t, bool);              \
  template void reshape_blocks_3_12<T>(T*, T*, int, int, int);                         \
  template void setGeneralMatMulHostFilter<T>(T*, T*, int, int, T, bool);
FFN_HOST_FILTER_EXPORTS(half)
FFN_HOST_FILTER_EXPORTS(float)
FFN_HOST_FILTER_EXPORTS(short)
FFN_HOST_FILTER_EXPORTS(signed char)
#undef FFN_HOST_FILTER_EXPORTS
