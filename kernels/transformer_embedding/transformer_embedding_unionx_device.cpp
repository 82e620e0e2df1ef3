// Device code of qdxUnionxTransformerEmbedding: token rows times alpha, plus
// a position row in the position modes. Semantics: docs/kernels.md
// ("Embedding").
#include <algorithm>
#include <cstdint>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/transformer_embedding/transformer_embedding.h"

namespace {

using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;
using ovra_extra::device::spanOk;

// Row `row` of a table of D-wide rows starting at p lies in p's live block.
bool rowOk(const void* p, int64_t row, int64_t d, size_t size) { return row >= 0 && spanOk(p, (row + 1) * d, size); }

// Fills output rows in parallel chunks of max(1, 16384 / d) rows. For example, d = 768 gives 21
// rows per chunk and d = 32768 gives 1. Output row r stands for sequence b and token t. In cached
// mode there is one row per sequence, built from its last token.
template <typename T>
void embed(const T* weight, const T* position, const int* indices, const int* length, int64_t tokens, int64_t batch,
           int64_t d, float alpha, ovraTransformerEmbeddingEncodingMode_t mode, T* out) {
  const bool cached = mode == OVRA_EMBEDDING_POSITION_CACHED;
  const int64_t out_tokens = cached ? 1 : tokens;
  const int64_t rows = batch * out_tokens;
  ovra_extra::device::parallelFor(rows, std::max<int64_t>(1, 16384 / d), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      // In cached mode out_tokens is 1, so b = r and t = tokens - 1. Otherwise r = b * tokens + t;
      // for example, tokens 4 and r 9 give b 2 and t 1.
      const int64_t b = r / out_tokens, t = cached ? tokens - 1 : r % out_tokens;
      const T* w = weight + int64_t{indices[b * tokens + t]} * d;
      const T* p = nullptr;
      if (mode == OVRA_EMBEDDING_POSITION_UNCACHED) p = position + t * d;
      // Cached mode selects the position row by the sequence's length value, not by the token
      // position.
      if (cached) p = position + int64_t{length[b]} * d;
      T* o = out + r * d;
      for (int64_t j = 0; j < d; ++j) {
        // Arithmetic is in float for both element types. Only the token value is scaled by alpha;
        // the position value is added unscaled, and storeFrom converts the sum back to T.
        float v = alpha * loadAs(w, j);
        if (p) v += loadAs(p, j);
        storeFrom(o, j, v);
      }
    }
  });
}

// Checks every argument and every row the launch will read, then dispatches embed by element type.
// It returns kKernelRefused before any output is written if a check fails, and kKernelOk
// otherwise.
int embeddingDevice(void* weight, void* position, int* indices, int* length, void* type_weight, int* type_indices,
                    int tokens, int batch, int embedding_dim, float alpha, ovraDataType_t dtype,
                    ovraTransformerEmbeddingTokenMode_t token_mode,
                    ovraTransformerEmbeddingEncodingMode_t encoding_mode, void* output) {
  (void)type_weight, (void)type_indices;  // the only token mode leaves them unused
  if (dtype != OVRA_DTYPE_FLOAT && dtype != OVRA_DTYPE_HALF) return kKernelRefused;
  if (token_mode != OVRA_EMBEDDING_TOKEN_UNUSED) return kKernelRefused;
  if (encoding_mode != OVRA_EMBEDDING_ENCODING_UNUSED && encoding_mode != OVRA_EMBEDDING_POSITION_CACHED &&
      encoding_mode != OVRA_EMBEDDING_POSITION_UNCACHED)
    return kKernelRefused;
  // Negative sizes are refused, while zero sizes are handled on the next line.
  if (tokens < 0 || batch < 0 || embedding_dim < 0) return kKernelRefused;
  // An empty shape succeeds without writing anything.
  if (tokens == 0 || batch == 0 || embedding_dim == 0) return kKernelOk;
  // Element size in bytes for the span checks: 2 for half, 4 for float.
  const size_t size = dtype == OVRA_DTYPE_HALF ? 2 : 4;
  const int64_t d = embedding_dim, cells = int64_t{batch} * tokens;
  const bool cached = encoding_mode == OVRA_EMBEDDING_POSITION_CACHED;
  // indices is checked over all batch x tokens cells in every mode. output is checked over one row
  // per sequence in cached mode and one row per token otherwise.
  if (!spanOk(indices, cells, 4) || !spanOk(output, int64_t{batch} * (cached ? 1 : tokens) * d, size))
    return kKernelRefused;
  // Checking the last uncached position row, tokens - 1, covers every lower row as well.
  if (encoding_mode == OVRA_EMBEDDING_POSITION_UNCACHED && !rowOk(position, tokens - 1, d, size)) return kKernelRefused;
  if (cached && !spanOk(length, batch, 4)) return kKernelRefused;
  // Every row the launch reads, before anything is written.
  for (int64_t b = 0; b < batch; ++b) {
    // Cached mode reads only the last token's index per sequence, so only that index is checked.
    for (int64_t t = cached ? tokens - 1 : 0; t < tokens; ++t)
      if (!rowOk(weight, indices[b * tokens + t], d, size)) return kKernelRefused;
    // A negative length fails rowOk's row >= 0 test, and a length past the table's block fails
    // spanOk.
    if (cached && !rowOk(position, length[b], d, size)) return kKernelRefused;
  }
  if (dtype == OVRA_DTYPE_FLOAT) {
    embed(static_cast<const float*>(weight), static_cast<const float*>(position), indices, length, tokens, batch, d,
          alpha, encoding_mode, static_cast<float*>(output));
  } else {
    embed(static_cast<const half*>(weight), static_cast<const half*>(position), indices, length, tokens, batch, d,
          alpha, encoding_mode, static_cast<half*>(output));
  }
  return kKernelOk;
}

}  // namespace

// Defines the host stub declared in the header with this argument list. The image entry below
// pairs the stub with embeddingDevice.
OVRA_KERNEL_STUB(qdxUnionxTransformerEmbedding,
                 (void* weight, void* position, int* indices, int* length, void* type_weight, int* type_indices,
                  int tokens, int batch, int embedding_dim, float alpha, ovraDataType_t dtype,
                  ovraTransformerEmbeddingTokenMode_t token_mode,
                  ovraTransformerEmbeddingEncodingMode_t encoding_mode, void* output),
                 weight, position, indices, length, type_weight, type_indices, tokens, batch, embedding_dim, alpha,
                 dtype, token_mode, encoding_mode, output)

// position, length and the token-type pointers may be NULL (modes that do not use them).
#define EMBEDDING_KERNELS(K)                                                                                  \
  K("_Z29qdxUnionxTransformerEmbeddingPvS_PiS0_S_S0_iiif14ovraDataType_t35ovraTransformerEmbeddingTokenMode_t" \
    "38ovraTransformerEmbeddingEncodingMode_tS_",                                                              \
    qdxUnionxTransformerEmbedding, embeddingDevice, 1, 3, 4, 5)
OVRA_DEVICE_IMAGE(EMBEDDING_KERNELS)
