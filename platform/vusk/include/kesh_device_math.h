#ifndef KESH_DEVICE_MATH_H_
#define KESH_DEVICE_MATH_H_
// Device-side library of the emulated accelerator (implemented in
// libvusk.so): the device's matrix unit and its cores, for device code.
//
//   keshParallelFor      runs a function over a range on the device's cores
//                        (one persistent set of workers shared by all kernels)
//   keshGemm*            matrix products with float accumulation for float,
//                        half and bfloat16 inputs, exact int8 x int8 -> int32
//
// Matrices are row-major. op(X) is X or its transpose; lda, ldb, ldc are the
// element distances between consecutive rows of the matrices as stored.
// Kernels call these from inside a launch; a call from inside a worker of
// keshParallelFor runs on that worker alone.
#include <stddef.h>
#include <stdint.h>

// In C++ the enumerations are int-sized with every int a valid value, as in
// C: a caller may pass any int, and the library checks it.
#ifdef __cplusplus
#define KESH_INT_ENUM_ : int
#else
#define KESH_INT_ENUM_
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- cores ----------------------------------------------------------------------
// fn(ctx, begin, end) for contiguous chunks covering [0, n) exactly once:
// min(workers, n / grain) chunks of equal size (the last may be shorter), run
// concurrently on the device's workers and the calling thread; returns when
// every chunk has finished. Fewer than two chunks, or a call from inside a
// chunk, runs fn(ctx, 0, n) on the calling thread. fn should not throw (its
// caller's wrapper carries failures back); if it does, the exception stops
// here. Returns 0, or 1 when a chunk let an exception escape (the rest still
// ran).
typedef void (*keshRangeFn)(void* ctx, int64_t begin, int64_t end);
int keshParallelFor(int64_t n, int64_t grain, keshRangeFn fn, void* ctx);

// Threads that run chunks of one keshParallelFor (the calling thread
// included): the CPUs the process may run on, or VUSK_WORKERS.
int keshWorkerCount(void);

// ---- matrix unit ------------------------------------------------------------------
typedef enum KESH_INT_ENUM_ {
  KESH_MATH_FLOAT = 0,
  KESH_MATH_HALF = 1,
  KESH_MATH_BFLOAT16 = 2,
  KESH_MATH_INT8 = 3,
  KESH_MATH_INT32 = 4,
} keshMathType_t;

typedef enum KESH_INT_ENUM_ {
  KESH_MATH_OP_N = 0,  // the matrix as stored
  KESH_MATH_OP_T = 1,  // its transpose
} keshMathOp_t;

typedef enum KESH_INT_ENUM_ {
  KESH_MATH_SUCCESS = 0,
  KESH_MATH_BAD_PARAM = 1,       // negative size, short leading dimension, null matrix with work to do
  KESH_MATH_NOT_SUPPORTED = 2,   // type combination the unit has no instruction for
  KESH_MATH_ALLOC_FAILED = 3,    // scratch for the conversion panels
} keshMathStatus_t;

// C[m, n] = alpha * op(A)[m, k] * op(B)[k, n] + beta * C, row-major.
// Supported (A and B of one type):
//   float, half, bfloat16 -> float or the input type: products summed in
//     float, alpha and beta applied in float, one rounding to C's type at the
//     end. beta == 0 never reads C (NaN in C does not leak).
//   int8 -> int32: exact sums in int32 (two's complement wrap past its
//     range); alpha must be 1 and beta 0 (overwrite) or 1 (accumulate).
// k == 0 scales C by beta; m == 0 or n == 0 does nothing. The order of every
// sum follows the shape and types alone: on one host, the same bits at any
// worker count.
keshMathStatus_t keshGemm(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k, float alpha,
                          const void* a, keshMathType_t a_type, int64_t lda, const void* b,
                          keshMathType_t b_type, int64_t ldb, float beta, void* c, keshMathType_t c_type,
                          int64_t ldc);

// `batch` products; matrix i of A starts stride_a elements after matrix i - 1
// (likewise B and C). A stride of 0 shares one matrix across the batch (not
// for C).
keshMathStatus_t keshGemmStridedBatched(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k,
                                        float alpha, const void* a, keshMathType_t a_type, int64_t lda,
                                        int64_t stride_a, const void* b, keshMathType_t b_type, int64_t ldb,
                                        int64_t stride_b, float beta, void* c, keshMathType_t c_type,
                                        int64_t ldc, int64_t stride_c, int64_t batch);

// `batch` products with one pointer per matrix.
keshMathStatus_t keshGemmBatched(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k,
                                 float alpha, const void* const* a, keshMathType_t a_type, int64_t lda,
                                 const void* const* b, keshMathType_t b_type, int64_t ldb, float beta,
                                 void* const* c, keshMathType_t c_type, int64_t ldc, int64_t batch);

// keshGemm for one product that hands every finished tile of C, rows
// [r0, r0 + rows) and columns [c0, c0 + cols), to fn(ctx, r0, rows, c0, cols)
// on the worker that computed it, while the tile is still in its cache (the
// caller's epilogue). The tiles, and so the sums, are keshGemm's. A and B may
// also be floating types of two kinds (float, half, bfloat16): their values
// are multiplied as floats, C then being float. fn must not throw.
typedef void (*keshTileFn)(void* ctx, int64_t r0, int64_t rows, int64_t c0, int64_t cols);
keshMathStatus_t keshGemmTiles(keshMathOp_t op_a, keshMathOp_t op_b, int64_t m, int64_t n, int64_t k, float alpha,
                               const void* a, keshMathType_t a_type, int64_t lda, const void* b,
                               keshMathType_t b_type, int64_t ldb, float beta, void* c, keshMathType_t c_type,
                               int64_t ldc, keshTileFn fn, void* ctx);

#ifdef __cplusplus
}
#endif
#endif  // KESH_DEVICE_MATH_H_
