/*
 * Bundles the inputs of one ovraTransformerEmbedding call for tests: Embedding owns the tensors,
 * sized from vocabulary, width, batch, token and row counts, and args turns them into an Args
 * whose run forwards each field, in order, to the library. The encoding mode picks which optional
 * tensors reach the call and sets the output's middle dimension.
 */
#ifndef TESTS_KERNELS_TRANSFORMER_EMBEDDING_EMBEDDING_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_EMBEDDING_EMBEDDING_TEST_UTIL_H_
// Embedding tests: the tensors of one call and its 18 arguments.
#include <memory>
#include <vector>

#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace embedding_test {

using decoding_test::Tensor;

struct Args {
  ovraHandle_t handle;
  ovraTensorDescriptor_t weight_desc;
  const void* weight;
  ovraTensorDescriptor_t indices_desc;
  const void* indices;
  ovraTensorDescriptor_t position_desc;
  const void* position;
  ovraTensorDescriptor_t length_desc;
  const void* length;
  ovraTensorDescriptor_t type_weight_desc;
  const void* type_weight;
  ovraTensorDescriptor_t type_indices_desc;
  const void* type_indices;
  float alpha;
  ovraTransformerEmbeddingTokenMode_t token_mode;
  ovraTransformerEmbeddingEncodingMode_t mode;
  ovraTensorDescriptor_t output_desc;
  void* output;

  ovraStatus_t run() const {
    return ovraTransformerEmbedding(handle, weight_desc, weight, indices_desc, indices, position_desc, position,
                                    length_desc, length, type_weight_desc, type_weight, type_indices_desc,
                                    type_indices, alpha, token_mode, mode, output_desc, output);
  }
};

// weight [vocab, dim], indices [batch, tokens], position [rows, dim],
// length [batch], output [batch, tokens or 1, dim].
struct Embedding {
  // Indices and length are int32 whatever dtype is. Under OVRA_EMBEDDING_POSITION_CACHED the
  // output keeps one row per batch entry: batch 2, tokens 5, dim 8 gives [2, 1, 8].
  Embedding(int vocab, int dim, int batch, int tokens, int rows, ovraDataType_t dtype,
            ovraTransformerEmbeddingEncodingMode_t mode_)
      : mode(mode_),
        weight(dtype, {vocab, dim}),
        indices(OVRA_DTYPE_INT32, {batch, tokens}),
        position(dtype, {rows, dim}),
        length(OVRA_DTYPE_INT32, {batch}),
        output(dtype, {batch, mode_ == OVRA_EMBEDDING_POSITION_CACHED ? 1 : tokens, dim}) {}

  // Type weight and type indices are always null, and the token mode is always
  // OVRA_EMBEDDING_TOKEN_UNUSED.
  Args args(ovraHandle_t handle, float alpha = 1.5f) const {
    // Position goes in for every mode but OVRA_EMBEDDING_ENCODING_UNUSED, and length only for
    // OVRA_EMBEDDING_POSITION_CACHED. Otherwise the descriptor and the pointer are both null.
    const bool pos = mode != OVRA_EMBEDDING_ENCODING_UNUSED, len = mode == OVRA_EMBEDDING_POSITION_CACHED;
    return {handle,
            weight.desc,
            weight.ptr,
            indices.desc,
            indices.ptr,
            pos ? position.desc : nullptr,
            pos ? position.ptr : nullptr,
            len ? length.desc : nullptr,
            len ? length.ptr : nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            alpha,
            OVRA_EMBEDDING_TOKEN_UNUSED,
            mode,
            output.desc,
            output.ptr};
  }

  // Fixed by the constructor, where it also shaped output.
  ovraTransformerEmbeddingEncodingMode_t mode;
  Tensor weight, indices, position, length, output;
};

constexpr const char* kKernel =
    "_Z29qdxUnionxTransformerEmbeddingPvS_PiS0_S_S0_iiif14ovraDataType_t35ovraTransformerEmbeddingTokenMode_t"
    "38ovraTransformerEmbeddingEncodingMode_tS_";

}  // namespace embedding_test

#endif  // TESTS_KERNELS_TRANSFORMER_EMBEDDING_EMBEDDING_TEST_UTIL_H_
