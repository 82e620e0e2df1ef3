// Transformer attention: the kernel tables. kernels_array holds 398 slots
// {host launch stub, display name} indexed by launch_type * 128 + quant * 32 +
// (compute FLOAT) * 8 + data index + pack (see transformer_attention_kernels.h);
// 40 are filled.
#include "kernels/transformer_attention/transformer_attention_kernels.h"

namespace {

// Runs of empty slots.
#define SLOT_NONE {nullptr, nullptr}
// One empty slot is a null stub with a null name, and each SLOTS_n below doubles the run before
// it, so SLOTS_64 expands to 64 empty slots.
#define SLOTS_1 SLOT_NONE
#define SLOTS_2 SLOTS_1, SLOTS_1
#define SLOTS_4 SLOTS_2, SLOTS_2
#define SLOTS_8 SLOTS_4, SLOTS_4
#define SLOTS_16 SLOTS_8, SLOTS_8
#define SLOTS_32 SLOTS_16, SLOTS_16
#define SLOTS_64 SLOTS_32, SLOTS_32
// EMPTY(n) pastes n onto EMPTY_, so it only expands for counts that have an EMPTY_n defined below;
// any other count leaves an undefined identifier and the table fails to compile.
#define EMPTY(n) EMPTY_##n
// Fills the single gaps at 137 and 139, which lie between the encoder slots for half with float
// compute, float and bfloat16.
#define EMPTY_1 SLOTS_1
// 6 = 4 + 2 fills slots 2..7, or 34..39 and the like, so the next entry lands on an index with the
// compute FLOAT bit (8) set.
#define EMPTY_6 SLOTS_4, SLOTS_2
// 18 = 16 + 2 fills 14..31 (or 270..287), so the quantised block begins at the next multiple of
// 32.
#define EMPTY_18 SLOTS_16, SLOTS_2
// 84 = 64 + 16 + 4 fills 44..127 (or 300..383), which brings the next launch type to a multiple of
// 128.
#define EMPTY_84 SLOTS_64, SLOTS_16, SLOTS_4
// 7 = 4 + 2 + 1 fills 129..135, because the encoder family has no packed variant after slot 128.
#define EMPTY_7 SLOTS_4, SLOTS_2, SLOTS_1
// 115 = 64 + 32 + 16 + 2 + 1 fills 141..255, so launch type 2 starts at 2 * 128 = 256.
#define EMPTY_115 SLOTS_64, SLOTS_32, SLOTS_16, SLOTS_2, SLOTS_1

// No cast here, because every NO_QUANT stub already has the AttentionKernel type.
#define PLAIN(STUB, NAME) {STUB, NAME}
// Quantised stubs take AttentionQuantParam<PER_TENSOR>; attentionStub<PER_TENSOR> restores their type.
#define QUANT(STUB, NAME) {reinterpret_cast<AttentionKernel*>(reinterpret_cast<void (*)()>(STUB)), NAME}

}  // namespace

// The entries must add up to exactly kAttentionKernelSlots. Too many is a compile error, while too
// few leaves the trailing slots zero-initialised, so the index comments would no longer match. As
// a worked index, slot 298 is 2 * 128 + 1 * 32 + 8 + 2 + 0 (launch type 2, quantised, float
// compute, float data, not packed), and slot 397 is 3 * 128 + 8 + 4 + 1 (flash, bfloat16, packed).
// The array ends at 397, so every computed index must stay below 398.
const AttentionKernelTableEntry kernels_array[kAttentionKernelSlots] = {
    PLAIN((QDXUnionxAttentionThroughput<half, void, NO_QUANT, half>), "QDXUnionxAttentionThroughput<half, void, NO_QUANT, half>"),  // 0
    PLAIN((QDXUnionxAttentionPacked<half, void, NO_QUANT, half>), "QDXUnionxAttentionPacked<half, void, NO_QUANT, half>"),  // 1
    EMPTY(6),  // 2..7
    PLAIN((QDXUnionxAttentionThroughput<half, void, NO_QUANT, float>), "QDXUnionxAttentionThroughput<half, void, NO_QUANT, float>"),  // 8
    PLAIN((QDXUnionxAttentionPacked<half, void, NO_QUANT, float>), "QDXUnionxAttentionPacked<half, void, NO_QUANT, float>"),  // 9
    PLAIN((QDXUnionxAttentionThroughput<float, void, NO_QUANT, float>), "QDXUnionxAttentionThroughput<float, void, NO_QUANT, float>"),  // 10
    PLAIN((QDXUnionxAttentionPacked<float, void, NO_QUANT, float>), "QDXUnionxAttentionPacked<float, void, NO_QUANT, float>"),  // 11
    PLAIN((QDXUnionxAttentionThroughput<__kesh_bfloat16, void, NO_QUANT, float>), "QDXUnionxAttentionThroughput<bfloat16_t, void, NO_QUANT, float>"),  // 12
    PLAIN((QDXUnionxAttentionPacked<__kesh_bfloat16, void, NO_QUANT, float>), "QDXUnionxAttentionPacked<bfloat16_t, void, NO_QUANT, float>"),  // 13
    EMPTY(18),  // 14..31
    QUANT((QDXUnionxAttentionThroughput<half, signed char, PER_TENSOR, half>), "QDXUnionxAttentionThroughput<half, int8_t, PER_TENSOR, half>"),  // 32
    QUANT((QDXUnionxAttentionPacked<half, signed char, PER_TENSOR, half>), "QDXUnionxAttentionPacked<half, int8_t, PER_TENSOR, half>"),  // 33
    EMPTY(6),  // 34..39
    QUANT((QDXUnionxAttentionThroughput<half, signed char, PER_TENSOR, float>), "QDXUnionxAttentionThroughput<half, int8_t, PER_TENSOR, float>"),  // 40
    QUANT((QDXUnionxAttentionPacked<half, signed char, PER_TENSOR, float>), "QDXUnionxAttentionPacked<half, int8_t, PER_TENSOR, float>"),  // 41
    QUANT((QDXUnionxAttentionThroughput<float, signed char, PER_TENSOR, float>), "QDXUnionxAttentionThroughput<float, int8_t, PER_TENSOR, float>"),  // 42
    QUANT((QDXUnionxAttentionPacked<float, signed char, PER_TENSOR, float>), "QDXUnionxAttentionPacked<float, int8_t, PER_TENSOR, float>"),  // 43
    EMPTY(84),  // 44..127
    PLAIN((QDXUnionxEncoderAttention<half, void, NO_QUANT, half>), "QDXUnionxEncoderAttention<half, void, NO_QUANT, half>"),  // 128
    EMPTY(7),  // 129..135
    PLAIN((QDXUnionxEncoderAttention<half, void, NO_QUANT, float>), "QDXUnionxEncoderAttention<half, void, NO_QUANT, float>"),  // 136
    EMPTY(1),  // 137
    PLAIN((QDXUnionxEncoderAttention<float, void, NO_QUANT, float>), "QDXUnionxEncoderAttention<float, void, NO_QUANT, float>"),  // 138
    EMPTY(1),  // 139
    PLAIN((QDXUnionxEncoderAttention<__kesh_bfloat16, void, NO_QUANT, float>), "QDXUnionxEncoderAttention<bfloat16_t, void, NO_QUANT, float>"),  // 140
    EMPTY(115),  // 141..255
    PLAIN((QDXUnionxAttentionDefault<half, void, NO_QUANT, half>), "QDXUnionxAttentionDefault<half, void, NO_QUANT, half>"),  // 256
    PLAIN((QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, half>), "QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, half>"),  // 257
    EMPTY(6),  // 258..263
    PLAIN((QDXUnionxAttentionDefault<half, void, NO_QUANT, float>), "QDXUnionxAttentionDefault<half, void, NO_QUANT, float>"),  // 264
    PLAIN((QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, float>), "QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, float>"),  // 265
    PLAIN((QDXUnionxAttentionDefault<float, void, NO_QUANT, float>), "QDXUnionxAttentionDefault<float, void, NO_QUANT, float>"),  // 266
    PLAIN((QDXUnionxAttentionDefaultPacked<float, void, NO_QUANT, float>), "QDXUnionxAttentionDefaultPacked<float, void, NO_QUANT, float>"),  // 267
    PLAIN((QDXUnionxAttentionDefault<__kesh_bfloat16, void, NO_QUANT, float>), "QDXUnionxAttentionDefault<bfloat16_t, void, NO_QUANT, float>"),  // 268
    PLAIN((QDXUnionxAttentionDefaultPacked<__kesh_bfloat16, void, NO_QUANT, float>), "QDXUnionxAttentionDefaultPacked<bfloat16_t, void, NO_QUANT, float>"),  // 269
    EMPTY(18),  // 270..287
    QUANT((QDXUnionxAttentionDefault<half, signed char, PER_TENSOR, half>), "QDXUnionxAttentionDefault<half, int8_t, PER_TENSOR, half>"),  // 288
    QUANT((QDXUnionxAttentionDefaultPacked<half, signed char, PER_TENSOR, half>), "QDXUnionxAttentionDefaultPacked<half, int8_t, PER_TENSOR, half>"),  // 289
    EMPTY(6),  // 290..295
    QUANT((QDXUnionxAttentionDefault<half, signed char, PER_TENSOR, float>), "QDXUnionxAttentionDefault<half, int8_t, PER_TENSOR, float>"),  // 296
    QUANT((QDXUnionxAttentionDefaultPacked<half, signed char, PER_TENSOR, float>), "QDXUnionxAttentionDefaultPacked<half, int8_t, PER_TENSOR, float>"),  // 297
    QUANT((QDXUnionxAttentionDefault<float, signed char, PER_TENSOR, float>), "QDXUnionxAttentionDefault<float, int8_t, PER_TENSOR, float>"),  // 298
    QUANT((QDXUnionxAttentionDefaultPacked<float, signed char, PER_TENSOR, float>), "QDXUnionxAttentionDefaultPacked<float, int8_t, PER_TENSOR, float>"),  // 299
    EMPTY(84),  // 300..383
    PLAIN((QDXUnionxFlashAttention<half, void, NO_QUANT, half, false>), "QDXUnionxFlashAttention<half, void, NO_QUANT, half, false>"),  // 384
    PLAIN((QDXUnionxFlashAttention<half, void, NO_QUANT, half, true>), "QDXUnionxFlashAttention<half, void, NO_QUANT, half, true>"),  // 385
    EMPTY(6),  // 386..391
    PLAIN((QDXUnionxFlashAttention<half, void, NO_QUANT, float, false>), "QDXUnionxFlashAttention<half, void, NO_QUANT, float, false>"),  // 392
    PLAIN((QDXUnionxFlashAttention<half, void, NO_QUANT, float, true>), "QDXUnionxFlashAttention<half, void, NO_QUANT, float, true>"),  // 393
    PLAIN((QDXUnionxFlashAttention<float, void, NO_QUANT, float, false>), "QDXUnionxFlashAttention<float, void, NO_QUANT, float, false>"),  // 394
    PLAIN((QDXUnionxFlashAttention<float, void, NO_QUANT, float, true>), "QDXUnionxFlashAttention<float, void, NO_QUANT, float, true>"),  // 395
    PLAIN((QDXUnionxFlashAttention<__kesh_bfloat16, void, NO_QUANT, float, false>), "QDXUnionxFlashAttention<bfloat16_t, void, NO_QUANT, float, false>"),  // 396
    PLAIN((QDXUnionxFlashAttention<__kesh_bfloat16, void, NO_QUANT, float, true>), "QDXUnionxFlashAttention<bfloat16_t, void, NO_QUANT, float, true>"),  // 397
};

namespace ovra_extra {
namespace attention {

// The order must follow the header's list: (float, float), (half, float), (half, half), (bfloat16,
// float). Index 2 is therefore the only half-compute entry. Taking each address refers to an
// instantiation whose definition lives with the device code.
PositionEmbeddingKernel* const kEncoderPositionEmbeddingKernels[4] = {
    &QDXUnionxEncoderPositionEmbedding<float, float>, &QDXUnionxEncoderPositionEmbedding<half, float>,
    &QDXUnionxEncoderPositionEmbedding<half, half>, &QDXUnionxEncoderPositionEmbedding<__kesh_bfloat16, float>};

// Uses the same order as kEncoderPositionEmbeddingKernels, so one index picks the matching
// pre-pass and reduction pass for a type pair.
PostReduceKernel* const kAttentionPostReduceKernels[4] = {
    &QDXUnionxAttentionPostReduce<float, float>, &QDXUnionxAttentionPostReduce<half, float>,
    &QDXUnionxAttentionPostReduce<half, half>, &QDXUnionxAttentionPostReduce<__kesh_bfloat16, float>};

}  // namespace attention
}  // namespace ovra_extra
