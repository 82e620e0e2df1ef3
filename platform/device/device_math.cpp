// The emulated device's matrix unit over the BLAS: float products go to
// sgemm directly; half, bfloat16 and int8 operands are widened to float and
// then multiplied by sgemm. Products are cut into tiles by their shape alone
// and the tiles dealt out to the device's workers (keshParallelFor), so the
// worker count never changes a result; the BLAS itself runs single-threaded
// so that the workers are the only pool. An operand that several tiles read is
// widened once per call (in parallel); one cut into disjoint slices (the
// filter of a product with few rows) is widened slice by slice by the tile
// that reads it, so no float copy of it goes through memory. keshGemmTiles
// hands each finished tile to its caller on the same worker (an epilogue on
// cache-hot sums) and lets a float operand meet a half or bfloat16 one.
//
// int8 stays exact: every product of two int8 values is at most 2^14 in
// magnitude, so any sum of up to 1024 of them is an integer below 2^24, which
// float holds exactly whatever the summation order. Longer sums go in slices
// of 1024 along k, added in int32.
#include <cblas.h>
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "kesh_device_math.h"
#include "kesh_types.h"

namespace {

constexpr int64_t kExactInt8Slice = 1024;
// Below this many multiply-adds a product runs on the calling thread, and a
// tile is not worth dealing out.
constexpr int64_t kParallelWork = int64_t{1} << 21;
// The epilogue tile of half, bfloat16 and int8 products: rows of C at a time.
constexpr int64_t kEpilogueRows = 64;

size_t elementBytes(keshMathType_t t) {
  switch (t) {
    case KESH_MATH_FLOAT:
    case KESH_MATH_INT32: return 4;
    case KESH_MATH_HALF:
    case KESH_MATH_BFLOAT16: return 2;
    case KESH_MATH_INT8: return 1;
  }
  return 0;
}

// One operand of a batch: a base and a stride, or one pointer per matrix.
struct Operand {
  const char* base = nullptr;
  int64_t stride_bytes = 0;
  const void* const* list = nullptr;
  const char* at(int64_t i) const {
    return list ? static_cast<const char*>(list[i]) : base + i * stride_bytes;
  }
};

struct Problem {
  bool trans_a, trans_b;
  int64_t m, n, k;
  float alpha, beta;
  // in_type: the operands' common type (int8, or float for floating operands
  // of two types); a_type, b_type: each one's own.
  keshMathType_t in_type, a_type, b_type, c_type;
  int64_t lda, ldb, ldc;
  Operand a, b, c;
  int64_t batch;
  keshTileFn tile_fn;  // NULL: none
  void* tile_ctx;
  // Stored shapes: A is rows_a x cols_a, B rows_b x cols_b.
  int64_t rowsA() const { return trans_a ? k : m; }
  int64_t colsA() const { return trans_a ? m : k; }
  int64_t rowsB() const { return trans_b ? n : k; }
  int64_t colsB() const { return trans_b ? k : n; }
};

template <typename T>
T* withOffset(T* p, int64_t elements, size_t bytes) {
  return reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(p) + static_cast<uintptr_t>(elements) * bytes);
}

#if defined(__x86_64__)
// Half to float with the processor's conversion instruction where it has one
// (exact, as the scalar conversion is): the widening runs once per tile.
const bool kHostHasF16c = [] {
  __builtin_cpu_init();
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
  return f16c && __builtin_cpu_supports("avx") != 0;  // avx: the OS keeps the 256-bit registers
}();

__attribute__((target("avx,f16c"))) void widenHalfF16c(const uint16_t* s, int64_t count, float* dst) {
  int64_t i = 0;
  for (; i + 8 <= count; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))));
  for (; i < count; ++i) dst[i] = kesh::halfBitsToFloat(s[i]);
}
#endif

void widenHalf(const uint16_t* s, int64_t count, float* dst) {
#if defined(__x86_64__)
  if (kHostHasF16c) return widenHalfF16c(s, count, dst);
#endif
  for (int64_t i = 0; i < count; ++i) dst[i] = kesh::halfBitsToFloat(s[i]);
}

void widenRow(const void* src, keshMathType_t type, int64_t count, float* dst) {
  switch (type) {
    case KESH_MATH_HALF:
      widenHalf(static_cast<const uint16_t*>(src), count, dst);
      break;
    case KESH_MATH_BFLOAT16: {
      const uint16_t* s = static_cast<const uint16_t*>(src);
      for (int64_t i = 0; i < count; ++i) dst[i] = kesh::bfloat16BitsToFloat(s[i]);
      break;
    }
    case KESH_MATH_INT8: {
      const int8_t* s = static_cast<const int8_t*>(src);
      for (int64_t i = 0; i < count; ++i) dst[i] = static_cast<float>(s[i]);
      break;
    }
    default: std::memcpy(dst, src, static_cast<size_t>(count) * sizeof(float));
  }
}

// The scratch a thread keeps between calls (grown, never shrunk).
float* scratch(std::vector<float>& v, int64_t count) {
  if (static_cast<int64_t>(v.size()) < count) v.resize(static_cast<size_t>(count));
  return v.data();
}
thread_local std::vector<float> t_shared;  // operands widened once per call
thread_local std::vector<float> t_a_panel;  // a tile's own slices
thread_local std::vector<float> t_b_panel;
thread_local std::vector<float> t_tile;

// A float view of a stored sub-block: rows [row0, row0 + rows) and columns
// [col0, col0 + cols) of a matrix stored with leading dimension ld. Float
// matrices are read in place; others are widened into `panel` (compact,
// leading dimension cols) by the tile that needs them, so a product never
// writes a float copy of a whole operand to memory.
struct View {
  const float* data;
  int64_t ld;
};

View widenBlock(const char* src, keshMathType_t type, int64_t ld, int64_t row0, int64_t rows, int64_t col0,
                int64_t cols, std::vector<float>& panel) {
  if (type == KESH_MATH_FLOAT) return {reinterpret_cast<const float*>(src) + row0 * ld + col0, ld};
  const size_t es = elementBytes(type);
  float* dst = scratch(panel, rows * cols);
  for (int64_t r = 0; r < rows; ++r) widenRow(withOffset(src, (row0 + r) * ld + col0, es), type, cols, dst + r * cols);
  return {dst, cols};
}

// Tiles of C per matrix: rows split tm ways, columns tn ways. The BLAS sums a
// tile in an order that depends on the tile's shape, so the plan depends on
// the product's shape alone, never on the workers that share it out: every
// worker count gives the same bits.
struct TilePlan {
  int64_t tm = 1, tn = 1, rows = 0, cols = 0;
};

// Tiles per call at most: a power of two, so that tiles share out evenly
// between 2, 4, ... 64 workers.
constexpr int64_t kMaxTiles = 64;
// Tile edges: rows up to kTileRows unless more tiles are wanted, no fewer
// than kMinTileRows rows (each row tile packs all of B again, and a half or
// bfloat16 B must then be widened whole first) nor kMinTileCols columns, and
// multiples of the BLAS's register blocks.
constexpr int64_t kTileRows = 256;
constexpr int64_t kMinTileRows = 128;
constexpr int64_t kMinTileCols = 64;
constexpr int64_t kTileEdge = 16;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// The largest power of two not above v (1 for v < 2).
int64_t floorPow2(int64_t v) {
  int64_t p = 1;
  while (p <= v / 2) p *= 2;
  return p;
}

// Multiply-adds of a call (in double: the sizes' product may pass 2^63).
double callWork(int64_t m, int64_t n, int64_t k, int64_t batch) {
  return static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(std::max<int64_t>(k, 1)) *
         static_cast<double>(batch);
}

// About one tile per kParallelWork multiply-adds, a power of two of them up
// to kMaxTiles: row tiles of at most kTileRows rows first, then column tiles,
// then shorter row tiles when the columns run out.
TilePlan planTiles(int64_t m, int64_t n, int64_t k, int64_t batch) {
  const double work = callWork(m, n, k, batch);
  const int64_t tiles = static_cast<int64_t>(std::min<double>(kMaxTiles, work / static_cast<double>(kParallelWork)));
  const int64_t target = floorPow2(tiles / std::max<int64_t>(batch, 1));  // per matrix
  if (target < 2) return {1, 1, m, n};
  const int64_t tm_max = floorPow2(m / kMinTileRows), tn_max = floorPow2(n / kMinTileCols);
  int64_t tm = 1;
  while (tm < tm_max && tm < target && ceilDiv(m, tm) > kTileRows) tm *= 2;
  const int64_t tn = std::min(target / tm, tn_max);
  while (tm < tm_max && tm * tn < target) tm *= 2;  // too few columns to cut: shorter row tiles
  const int64_t rows = std::min(m, ceilDiv(ceilDiv(m, tm), kTileEdge) * kTileEdge);
  const int64_t cols = std::min(n, ceilDiv(ceilDiv(n, tn), kTileEdge) * kTileEdge);
  return {ceilDiv(m, rows), ceilDiv(n, cols), rows, cols};
}

// Where a tile reads its operands: the caller's float matrices, panels
// widened once for the whole call (an operand that several tiles share), or
// its own widened slice (an operand split into disjoint slices between the
// tiles, which then never exists as a whole float copy in memory).
struct Operands {
  const char* a_base = nullptr;  // widened once: matrix i at a_base + i * a_stride floats
  int64_t a_stride = 0;
  const char* b_base = nullptr;
  int64_t b_stride = 0;
};

struct TileJob {
  const Problem* p;
  Operands wide;
  TilePlan plan;
  int64_t tasks = 0;
  std::atomic<int64_t> next{0};
  std::atomic<int> escaped_alloc{0};
};

// Rows [r0, r0 + rows) of op(A) for matrix i, as floats.
View viewA(const TileJob& t, int64_t i, int64_t r0, int64_t rows) {
  const Problem& p = *t.p;
  if (t.wide.a_base) {
    const float* a = reinterpret_cast<const float*>(t.wide.a_base) + i * t.wide.a_stride;
    return p.trans_a ? View{a + r0, p.m} : View{a + r0 * p.k, p.k};
  }
  return p.trans_a ? widenBlock(p.a.at(i), p.a_type, p.lda, 0, p.k, r0, rows, t_a_panel)
                   : widenBlock(p.a.at(i), p.a_type, p.lda, r0, rows, 0, p.k, t_a_panel);
}

// Columns [c0, c0 + cols) of op(B) for matrix i, as floats.
View viewB(const TileJob& t, int64_t i, int64_t c0, int64_t cols) {
  const Problem& p = *t.p;
  if (t.wide.b_base) {
    const float* b = reinterpret_cast<const float*>(t.wide.b_base) + i * t.wide.b_stride;
    return p.trans_b ? View{b + c0 * p.k, p.k} : View{b + c0, p.n};
  }
  return p.trans_b ? widenBlock(p.b.at(i), p.b_type, p.ldb, c0, cols, 0, p.k, t_b_panel)
                   : widenBlock(p.b.at(i), p.b_type, p.ldb, 0, p.k, c0, cols, t_b_panel);
}

CBLAS_TRANSPOSE blasOp(bool trans) { return trans ? CblasTrans : CblasNoTrans; }

// One row of a 2-byte C: alpha * acc + beta * C in float, rounded once.
template <uint16_t (*ToBits)(float), float (*FromBits)(uint16_t)>
void roundedRow(char* c, int64_t offset, int64_t cols, const float* acc, float alpha, float beta) {
  uint16_t* cr = withOffset(reinterpret_cast<uint16_t*>(c), offset, 2);
  for (int64_t j = 0; j < cols; ++j) {
    const float prod = acc ? alpha * acc[j] : 0.0f;
    cr[j] = ToBits(beta == 0.0f ? prod : prod + beta * FromBits(cr[j]));
  }
}

// C tile = alpha * acc + beta * C in float, one rounding to C's type;
// acc == nullptr is a product of nothing (k == 0 or alpha == 0).
void epilogue(const Problem& p, char* c, int64_t ldc, int64_t rows, int64_t cols, const float* acc,
              int64_t ld_acc, float alpha) {
  const float beta = p.beta;
  for (int64_t r = 0; r < rows; ++r) {
    const float* ar = acc ? acc + r * ld_acc : nullptr;
    switch (p.c_type) {
      case KESH_MATH_FLOAT: {
        float* cr = withOffset(reinterpret_cast<float*>(c), r * ldc, 4);
        for (int64_t j = 0; j < cols; ++j) {
          const float prod = ar ? alpha * ar[j] : 0.0f;
          cr[j] = beta == 0.0f ? prod : prod + beta * cr[j];
        }
        break;
      }
      case KESH_MATH_HALF:
        roundedRow<kesh::floatToHalfBits, kesh::halfBitsToFloat>(c, r * ldc, cols, ar, alpha, beta);
        break;
      case KESH_MATH_BFLOAT16:
        roundedRow<kesh::floatToBfloat16Bits, kesh::bfloat16BitsToFloat>(c, r * ldc, cols, ar, alpha, beta);
        break;
      default: {  // int32 from int8: exact integers in float; accumulate wraps
        int32_t* cr = withOffset(reinterpret_cast<int32_t*>(c), r * ldc, 4);
        for (int64_t j = 0; j < cols; ++j) {
          const uint32_t prod = ar ? static_cast<uint32_t>(static_cast<int32_t>(ar[j])) : 0u;
          const uint32_t old = beta == 0.0f ? 0u : static_cast<uint32_t>(cr[j]);
          cr[j] = static_cast<int32_t>(old + prod);
        }
      }
    }
  }
}

void runTile(const TileJob& t, int64_t i, int64_t r0, int64_t rows, int64_t c0, int64_t cols) {
  const Problem& p = *t.p;
  const size_t ces = elementBytes(p.c_type);
  char* c = const_cast<char*>(p.c.at(i)) + static_cast<size_t>(r0 * p.ldc + c0) * ces;
  if (p.k == 0 || p.alpha == 0.0f) {
    epilogue(p, c, p.ldc, rows, cols, nullptr, 0, 0.0f);
    if (p.tile_fn) p.tile_fn(p.tile_ctx, r0, rows, c0, cols);
    return;
  }
  const View b = viewB(t, i, c0, cols);
  const bool to_float = p.c_type == KESH_MATH_FLOAT;
  // Rows of A at a time: the whole tile in one product for a float C (the
  // BLAS's sums depend on the shape it is given, so the tile stays whole),
  // the epilogue's rows otherwise.
  const int64_t step = to_float ? rows : kEpilogueRows;
  // int8 products in exact slices of k.
  const bool exact = p.in_type == KESH_MATH_INT8;
  const int64_t slice = exact ? kExactInt8Slice : p.k;
  for (int64_t r = 0; r < rows; r += step) {
    const int64_t rr = std::min(step, rows - r);
    const View a = viewA(t, i, r0 + r, rr);
    char* cr = c + static_cast<size_t>(r * p.ldc) * ces;
    if (to_float) {
      cblas_sgemm(CblasRowMajor, blasOp(p.trans_a), blasOp(p.trans_b), static_cast<int>(rr), static_cast<int>(cols),
                  static_cast<int>(p.k), p.alpha, a.data, static_cast<int>(a.ld), b.data, static_cast<int>(b.ld),
                  p.beta, reinterpret_cast<float*>(cr), static_cast<int>(p.ldc));
      continue;
    }
    // Rounded or integer output: products into a float tile, then the epilogue.
    float* acc = scratch(t_tile, rr * cols);
    for (int64_t k0 = 0; k0 < p.k; k0 += slice) {
      const int64_t kk = std::min(slice, p.k - k0);
      const float* as = a.data + (p.trans_a ? k0 * a.ld : k0);
      const float* bs = b.data + (p.trans_b ? k0 : k0 * b.ld);
      cblas_sgemm(CblasRowMajor, blasOp(p.trans_a), blasOp(p.trans_b), static_cast<int>(rr), static_cast<int>(cols),
                  static_cast<int>(kk), 1.0f, as, static_cast<int>(a.ld), bs, static_cast<int>(b.ld), 0.0f, acc,
                  static_cast<int>(cols));
      // Later slices add to what the first one wrote.
      Problem sliced = p;
      if (k0 > 0) sliced.beta = 1.0f;
      epilogue(sliced, cr, p.ldc, rr, cols, acc, cols, exact ? 1.0f : p.alpha);
    }
  }
  if (p.tile_fn) p.tile_fn(p.tile_ctx, r0, rows, c0, cols);
}

// Each chunk claims tiles until none is left: a worker that starts late (the
// machine is busy) leaves its share to the others instead of holding up the
// call.
void runTiles(void* ctx, int64_t, int64_t) {
  TileJob& t = *static_cast<TileJob*>(ctx);
  const Problem& p = *t.p;
  const int64_t per_matrix = t.plan.tm * t.plan.tn;
  try {
    for (int64_t task = t.next.fetch_add(1); task < t.tasks; task = t.next.fetch_add(1)) {
      const int64_t i = task / per_matrix, tile = task % per_matrix;
      const int64_t r0 = (tile / t.plan.tn) * t.plan.rows, c0 = (tile % t.plan.tn) * t.plan.cols;
      runTile(t, i, r0, std::min(t.plan.rows, p.m - r0), c0, std::min(t.plan.cols, p.n - c0));
    }
  } catch (...) {  // the tile's scratch
    t.escaped_alloc.store(1, std::memory_order_relaxed);
  }
}

// Widening of the operands that tiles share, once per call.
struct WidenJob {
  const Problem* p;
  float* a_out;  // NULL: A is not widened here
  float* b_out;
  int64_t a_count;  // matrices of A to widen
  int64_t b_count;
};

void widenRows(void* ctx, int64_t begin, int64_t end) {
  const WidenJob& w = *static_cast<const WidenJob*>(ctx);
  const Problem& p = *w.p;
  const int64_t a_rows = w.a_count * p.rowsA();
  for (int64_t r = begin; r < end; ++r) {
    if (r < a_rows) {
      const int64_t i = r / p.rowsA(), row = r % p.rowsA();
      widenRow(withOffset(p.a.at(i), row * p.lda, elementBytes(p.a_type)), p.a_type, p.colsA(),
               w.a_out + r * p.colsA());
    } else {
      const int64_t rb = r - a_rows;
      const int64_t i = rb / p.rowsB(), row = rb % p.rowsB();
      widenRow(withOffset(p.b.at(i), row * p.ldb, elementBytes(p.b_type)), p.b_type, p.colsB(),
               w.b_out + rb * p.colsB());
    }
  }
}

bool fitsInt(int64_t v) { return v <= INT_MAX; }

keshMathStatus_t check(const Problem& p) {
  if (p.m < 0 || p.n < 0 || p.k < 0 || p.batch < 0) return KESH_MATH_BAD_PARAM;
  if (p.lda < std::max<int64_t>(1, p.colsA()) || p.ldb < std::max<int64_t>(1, p.colsB()) ||
      p.ldc < std::max<int64_t>(1, p.n))
    return KESH_MATH_BAD_PARAM;
  const bool is_float = p.in_type == KESH_MATH_FLOAT || p.in_type == KESH_MATH_HALF ||
                        p.in_type == KESH_MATH_BFLOAT16;
  if (is_float) {
    if (p.c_type != KESH_MATH_FLOAT && (p.c_type != p.a_type || p.c_type != p.b_type)) return KESH_MATH_NOT_SUPPORTED;
  } else if (p.in_type == KESH_MATH_INT8) {
    if (p.c_type != KESH_MATH_INT32) return KESH_MATH_NOT_SUPPORTED;
    if (p.alpha != 1.0f || (p.beta != 0.0f && p.beta != 1.0f)) return KESH_MATH_NOT_SUPPORTED;
  } else {
    return KESH_MATH_NOT_SUPPORTED;
  }
  if (!fitsInt(p.m) || !fitsInt(p.n) || !fitsInt(p.k) || !fitsInt(p.lda) || !fitsInt(p.ldb) || !fitsInt(p.ldc))
    return KESH_MATH_NOT_SUPPORTED;
  return KESH_MATH_SUCCESS;
}

keshMathStatus_t run(const Problem& p) {
  const keshMathStatus_t status = check(p);
  if (status != KESH_MATH_SUCCESS) return status;
  if (p.m == 0 || p.n == 0 || p.batch == 0) return KESH_MATH_SUCCESS;
  const bool products = p.k > 0 && p.alpha != 0.0f;
  for (int64_t i = 0; i < p.batch; ++i) {
    if (!p.c.at(i) || (products && (!p.a.at(i) || !p.b.at(i)))) return KESH_MATH_BAD_PARAM;
  }
  // The BLAS may have been given more threads by someone else in the process.
  if (openblas_get_num_threads() != 1) openblas_set_num_threads(1);

  TileJob t;
  t.p = &p;
  t.plan = planTiles(p.m, p.n, p.k, p.batch);
  t.tasks = p.batch * t.plan.tm * t.plan.tn;

  if (products && (p.a_type != KESH_MATH_FLOAT || p.b_type != KESH_MATH_FLOAT)) {
    // A matrix shared by the batch (stride 0), or split into overlapping
    // parts by the tiles (a row of A meets every column tile), is widened
    // once; one cut into disjoint slices is widened by its tiles. Float
    // operands are read in place.
    const bool a_shared = !p.a.list && p.a.stride_bytes == 0 && p.batch > 1;
    const bool b_shared = !p.b.list && p.b.stride_bytes == 0 && p.batch > 1;
    const bool a_once = p.a_type != KESH_MATH_FLOAT && (a_shared || t.plan.tn > 1);
    const bool b_once = p.b_type != KESH_MATH_FLOAT && (b_shared || t.plan.tm > 1);
    const int64_t a_count = !a_once ? 0 : a_shared ? 1 : p.batch;
    const int64_t b_count = !b_once ? 0 : b_shared ? 1 : p.batch;
    if (a_count + b_count > 0) {
      try {
        const int64_t a_elems = p.rowsA() * p.colsA(), b_elems = p.rowsB() * p.colsB();
        float* panels = scratch(t_shared, a_count * a_elems + b_count * b_elems);
        WidenJob w{&p, panels, panels + a_count * a_elems, a_count, b_count};
        const int64_t rows = a_count * p.rowsA() + b_count * p.rowsB();
        keshParallelFor(rows, std::max<int64_t>(1, 16384 / std::max<int64_t>(1, std::max(p.colsA(), p.colsB()))),
                        widenRows, &w);
        // The widened copies are compact: leading dimension = stored columns.
        if (a_count) {
          t.wide.a_base = reinterpret_cast<const char*>(w.a_out);
          t.wide.a_stride = a_shared ? 0 : a_elems;
        }
        if (b_count) {
          t.wide.b_base = reinterpret_cast<const char*>(w.b_out);
          t.wide.b_stride = b_shared ? 0 : b_elems;
        }
      } catch (...) {  // scratch beyond what the host can give
        return KESH_MATH_ALLOC_FAILED;
      }
    }
  }

  // Who runs a tile never changes its sums: small products stay on the
  // calling thread, the others are dealt out to whichever worker is free.
  if (t.tasks == 1 || callWork(p.m, p.n, p.k, p.batch) < static_cast<double>(kParallelWork)) {
    runTiles(&t, 0, 1);
  } else {
    keshParallelFor(std::min<int64_t>(t.tasks, keshWorkerCount()), 1, runTiles, &t);
  }
  return t.escaped_alloc.load() ? KESH_MATH_ALLOC_FAILED : KESH_MATH_SUCCESS;
}

Problem makeProblem(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k, float alpha,
                    keshMathType_t a_type, int64_t lda, keshMathType_t b_type, int64_t ldb, float beta,
                    keshMathType_t c_type, int64_t ldc, int64_t batch) {
  Problem p{};
  p.trans_a = op_a == KESH_MATH_OP_T;
  p.trans_b = op_b == KESH_MATH_OP_T;
  p.m = m;
  p.n = n;
  p.k = k;
  p.alpha = alpha;
  p.beta = beta;
  // Operands of two types have no instruction: caught as an unknown input type.
  p.in_type = a_type == b_type ? a_type : static_cast<keshMathType_t>(-1);
  p.a_type = a_type;
  p.b_type = b_type;
  p.c_type = c_type;
  p.lda = lda;
  p.ldb = ldb;
  p.ldc = ldc;
  p.batch = batch;
  return p;
}

bool floating(keshMathType_t t) {
  return t == KESH_MATH_FLOAT || t == KESH_MATH_HALF || t == KESH_MATH_BFLOAT16;
}

bool validOps(keshMathOp_t op_a, keshMathOp_t op_b) {
  return (op_a == KESH_MATH_OP_N || op_a == KESH_MATH_OP_T) && (op_b == KESH_MATH_OP_N || op_b == KESH_MATH_OP_T);
}

}  // namespace

extern "C" {

keshMathStatus_t keshGemmStridedBatched(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k,
                                        float alpha, const void* a, keshMathType_t a_type, int64_t lda,
                                        int64_t stride_a, const void* b, keshMathType_t b_type, int64_t ldb,
                                        int64_t stride_b, float beta, void* c, keshMathType_t c_type,
                                        int64_t ldc, int64_t stride_c, int64_t batch) {
  if (!validOps(op_a, op_b)) return KESH_MATH_BAD_PARAM;
  if (stride_a < 0 || stride_b < 0 || stride_c < 0 || (stride_c == 0 && batch > 1)) return KESH_MATH_BAD_PARAM;
  Problem p = makeProblem(op_a, op_b, m, n, k, alpha, a_type, lda, b_type, ldb, beta, c_type, ldc, batch);
  p.a.base = static_cast<const char*>(a);
  p.a.stride_bytes = stride_a * static_cast<int64_t>(elementBytes(a_type));
  p.b.base = static_cast<const char*>(b);
  p.b.stride_bytes = stride_b * static_cast<int64_t>(elementBytes(b_type));
  p.c.base = static_cast<const char*>(c);
  p.c.stride_bytes = stride_c * static_cast<int64_t>(elementBytes(c_type));
  return run(p);
}

keshMathStatus_t keshGemm(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k, float alpha,
                          const void* a, keshMathType_t a_type, int64_t lda, const void* b,
                          keshMathType_t b_type, int64_t ldb, float beta, void* c, keshMathType_t c_type,
                          int64_t ldc) {
  return keshGemmStridedBatched(op_a, op_b, m, n, k, alpha, a, a_type, lda, 0, b, b_type, ldb, 0, beta, c, c_type,
                                ldc, 0, 1);
}

keshMathStatus_t keshGemmTiles(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k, float alpha,
                               const void* a, keshMathType_t a_type, int64_t lda, const void* b,
                               keshMathType_t b_type, int64_t ldb, float beta, void* c, keshMathType_t c_type,
                               int64_t ldc, keshTileFn fn, void* ctx) {
  if (!validOps(op_a, op_b)) return KESH_MATH_BAD_PARAM;
  Problem p = makeProblem(op_a, op_b, m, n, k, alpha, a_type, lda, b_type, ldb, beta, c_type, ldc, 1);
  // Floating operands of two types are multiplied as floats.
  if (a_type != b_type && floating(a_type) && floating(b_type)) p.in_type = KESH_MATH_FLOAT;
  p.a.base = static_cast<const char*>(a);
  p.b.base = static_cast<const char*>(b);
  p.c.base = static_cast<const char*>(c);
  p.tile_fn = fn;
  p.tile_ctx = ctx;
  return run(p);
}

keshMathStatus_t keshGemmBatched(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k,
                                 float alpha, const void* const* a, keshMathType_t a_type, int64_t lda,
                                 const void* const* b, keshMathType_t b_type, int64_t ldb, float beta,
                                 void* const* c, keshMathType_t c_type, int64_t ldc, int64_t batch) {
  if (!validOps(op_a, op_b)) return KESH_MATH_BAD_PARAM;
  if (batch > 0 && (!a || !b || !c)) return KESH_MATH_BAD_PARAM;
  Problem p = makeProblem(op_a, op_b, m, n, k, alpha, a_type, lda, b_type, ldb, beta, c_type, ldc, batch);
  p.a.list = a;
  p.b.list = b;
  p.c.list = const_cast<const void* const*>(reinterpret_cast<void* const*>(c));
  return run(p);
}

}  // extern "C"
