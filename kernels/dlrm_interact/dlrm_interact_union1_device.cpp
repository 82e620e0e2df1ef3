// Device code of qdxDlrmInteractUnion1: the DLRM feature interaction (dot
// products of the lower triangle, or concatenation) of every batch row.
// What it computes and how it rounds: docs/kernels.md.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/device_code.h"
#include "kernels/dlrm_interact/dlrm_interact_kernels.h"
#include "core/device/number_formats.h"

namespace {

using ovra_extra::device::deviceRange;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

// Status codes dlrmInteractDevice returns. The stub is expected to report a nonzero one as the
// launch's failure.
enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2, kNoMemory = 3 };

// Sum of a[j] * b[j] over n floats, accumulated in double (four partial sums).
double dotDouble(const float* a, const float* b, int n) {
  // Element j + k goes to acc[k], leftovers go to acc[0], and the four are joined pairwise. For n
  // = 6, elements 0 to 3 fill acc[0..3] and elements 4 and 5 both go to acc[0].
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  int j = 0;
  for (; j + 4 <= n; j += 4)
    for (int k = 0; k < 4; ++k) acc[k] += static_cast<double>(a[j + k]) * b[j + k];
  for (; j < n; ++j) acc[0] += static_cast<double>(a[j]) * b[j];
  return (acc[0] + acc[2]) + (acc[1] + acc[3]);
}

// Rows [r0, r1): the ly_num + 1 vectors of a row go to f (floats) first.
template <typename T>
void interactRows(int64_t r0, int64_t r1, const T* x, const T* const* lys, int ly_num, int E, bool dot_mode,
                  bool self_interact, int cz, T* out, float* f) {
  // n counts the dense vector x plus the ly_num embedding vectors. Vector k of the row sits at f[k
  // * E].
  const int n = ly_num + 1;
  for (int64_t r = r0; r < r1; ++r) {
    for (int k = 0; k < n; ++k) {
      // Every input holds batch rows of E elements, so row r starts at r * E. Vector 0 is x and
      // vector k is lys[k - 1].
      const T* src = (k == 0 ? x : lys[k - 1]) + r * E;
      for (int j = 0; j < E; ++j) f[k * E + j] = loadAs(src, j);
    }
    T* row = out + r * cz;
    if (!dot_mode) {
      for (int j = 0; j < n * E; ++j) storeFrom(row, j, f[j]);
      continue;
    }
    // Dot mode writes the dense vector first, then one product per pair (i, j) with j < i, or j <=
    // i when self_interact is set. With ly_num = 2, E = 4 and no self-interaction, the row is 4
    // copies plus pairs (1,0), (2,0) and (2,1): 7 values, as dlrmInteractWidth gives.
    for (int j = 0; j < E; ++j) storeFrom(row, j, f[j]);
    int at = E;
    for (int i = self_interact ? 0 : 1; i < n; ++i)
      for (int j = 0; j <= (self_interact ? i : i - 1); ++j)
        storeFrom(row, at++, static_cast<float>(dotDouble(f + i * E, f + j * E, E)));
  }
}

template <typename T>
int interact(void* output, void* x, int batch, int ly_num, int E, const dlrmInteractParams_t& params) {
  const bool dot_mode = params.interact_mode == 0;
  // cz is the row stride of output and must equal the count of values interactRows writes per row.
  const int cz = dlrmInteractWidth(params.interact_mode, params.self_interact, ly_num, E);
  // x and each of the ly_num embedding buffers hold batch * E elements of T. Any buffer whose span
  // deviceRange rejects ends the call with kBadBuffer before any row is written.
  const size_t rows_bytes = static_cast<size_t>(batch) * static_cast<size_t>(E) * sizeof(T);
  if (!deviceRange(x, rows_bytes) || !deviceRange(output, static_cast<size_t>(batch) * cz * sizeof(T)))
    return kBadBuffer;
  const T* lys[MAX_LY_NUM];
  for (int k = 0; k < ly_num; ++k) {
    if (!deviceRange(params.lys[k], rows_bytes)) return kBadBuffer;
    lys[k] = static_cast<const T*>(params.lys[k]);
  }
  // Rough work per row: the loaded elements, scaled by about ly_num / 2 dot products per vector in
  // dot mode. Rows per chunk are 2^16 / row_cost, at least 1. For ly_num = 26 and E = 128 in dot
  // mode, row_cost is 27 * 128 * 14 = 48384, so each chunk gets 1 row.
  const int64_t row_cost = int64_t{ly_num + 1} * E * (dot_mode ? ly_num / 2 + 1 : 1);
  const bool done = ovra_extra::device::tryParallelFor(
      batch, std::max<int64_t>(1, (int64_t{1} << 16) / row_cost), [&](int64_t r0, int64_t r1) {
        // Each chunk allocates its own float scratch of (ly_num + 1) * E, so chunks that run at
        // once never share f.
        std::vector<float> f(static_cast<size_t>(ly_num + 1) * E);
        interactRows(r0, r1, static_cast<const T*>(x), lys, ly_num, E, dot_mode, params.self_interact, cz,
                     static_cast<T*>(output), f.data());
      });
  // A false result from tryParallelFor is reported as kNoMemory.
  return done ? kOk : kNoMemory;
}

// ly_num is capped at MAX_LY_NUM so params.lys and the local lys array are never read past their
// end. Only float and half data types are accepted; any other type gives kBadArgument.
int dlrmInteractDevice OVRA_DLRM_INTERACT_PARAMS {
  (void)workspace;  // never touched
  if (batch_size < 1 || ly_num < 1 || ly_num > MAX_LY_NUM || embedding_size < 1 || embedding_size > 512)
    return kBadArgument;
  if (dtype == OVRA_DTYPE_FLOAT) return interact<float>(output, x, batch_size, ly_num, embedding_size, params);
  if (dtype == OVRA_DTYPE_HALF) return interact<half>(output, x, batch_size, ly_num, embedding_size, params);
  return kBadArgument;
}

}  // namespace

OVRA_KERNEL_STUB(qdxDlrmInteractUnion1, OVRA_DLRM_INTERACT_PARAMS, OVRA_DLRM_INTERACT_ARGS)

// The workspace may be NULL.
#define DLRM_INTERACT_KERNELS(K)                                                                           \
  K("_Z21qdxDlrmInteractUnion1PvS_S_iii14ovraDataType_t20dlrmInteractParams_t", qdxDlrmInteractUnion1, \
    dlrmInteractDevice, 0)
OVRA_DEVICE_IMAGE(DLRM_INTERACT_KERNELS)
