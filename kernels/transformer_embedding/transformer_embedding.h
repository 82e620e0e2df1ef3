#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_EMBEDDING_TRANSFORMER_EMBEDDING_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_EMBEDDING_TRANSFORMER_EMBEDDING_H_
// Host launch stub of the embedding kernel (defined with its device code in
// transformer_embedding_unionx_device.cpp). What it computes: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra.h"

void qdxUnionxTransformerEmbedding(void* weight, void* position, int* indices, int* length, void* type_weight,
                                   int* type_indices, int tokens, int batch, int embedding_dim, float alpha,
                                   ovraDataType_t dtype, ovraTransformerEmbeddingTokenMode_t token_mode,
                                   ovraTransformerEmbeddingEncodingMode_t encoding_mode, void* output);

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_EMBEDDING_TRANSFORMER_EMBEDDING_H_
