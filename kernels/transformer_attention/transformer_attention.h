#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_H_
// Transformer attention inside the library: the operation descriptor, the
// problem record of the kernel choice, the kernel choice itself (family,
// throughput feasibility, flash tile) and the workspace formula of the split
// latency kernel. The public surface is include/ovra_extra/transformer_attention.h
// and the API table; the kernels and their tables are in
// transformer_attention_kernels.h.
#include <cstddef>
#include <cstdint>

#include "core/tensor.h"
#include "kernels/transformer_attention/transformer_attention_kernels.h"
#include "ovra.h"
#include "ovra_extra/transformer_attention.h"

// The operation descriptor (fields in this order; see docs/internals.md for
// how other operators use it).
struct ovraTransformerAttentionStruct {
  ovraDataType_t compute_dtype;
  ovraActivationPreference_t act_pref;
  ovraAttentionMaskMode_t mask_mode;
  ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type;
  ovraTensorDescriptor_t position_embedding_bias_desc;  // owned
  ovraTensorDescriptor_t token_offset_desc;             // owned
  ovraTensorDescriptor_t rotary_query_desc;             // owned
  ovraTensorDescriptor_t rotary_key_desc;               // owned
  ovraSeqDataLayout_t tensor_layout;
  bool is_pack_mode;
  int32_t packed_max_seq_len;
  float query_factor;
  bool is_mul_factor_after_qk;
  bool output_qk;
  int32_t allow_tf32;
  void* position_embedding_bias;
  void* token_offset;
  void* rotary_query;
  void* rotary_key;
  int32_t usable_kernel_mask;     // written by every kernel choice
  int32_t requested_kernel_mask;  // read only (0: no narrowing)
  const char* kernel_name;        // constant text of the kernel chosen last
};

// The problem record of the kernel choice.
struct AttentionParameterStruct {
  int32_t batch;
  int32_t head_num_q;
  int32_t head_num_kv;
  int32_t seq_q;
  int32_t seq_kv;
  int32_t head_size;
  ovraAttentionMaskMode_t mask_mode;
  ovraTransformerAttentionPositionEmbeddingType_t pe_type;
  float neg_limit;
  float query_factor;
  bool is_mul_factor_after_qk;
  int32_t pack_total_seq;
  int32_t pack_max_seq;
  bool is_quant;
  bool is_pack_mode;
  ovraDataType_t qkv_dtype;
  ovraDataType_t mask_dtype;
  ovraDataType_t pe_bias_dtype;
  ovraDataType_t compute_dtype;
  ovraActivationPreference_t act_pref;
  bool use_tf32;
};

// Launch types (kernel families) of the encoder road.
enum AttentionLaunchType : int {
  kAttnThroughput = 0,
  kAttnLatency = 1,
  kAttnDefault = 2,
  kAttnFlash = 3,
};
// Bits of the usable and requested kernel masks.
constexpr int kAttnMaskAlways = 1, kAttnMaskLatency = 4, kAttnMaskThroughput = 8;

// The encoder family for a problem (0 throughput, 1 latency, 2 default, 3
// flash); writes the usable-kernel mask and whether the latency family works
// in one pass. The position-embedding argument is not read (the record's is).
int findBestKernel(ovraHandle_t handle, const AttentionParameterStruct& param,
                   ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type, int* usable_kernel_mask,
                   int requested_kernel_mask, bool& one_pass);

// Whether the plain throughput kernel fits: rows per core in LRAM, SRAM and
// PRAM (all three written). Parameters 15 and 17 are not read.
bool throughputDivideTask(int& lram_rows, int& sram_rows, int& pram_rows, int data_size, int bias_size,
                          int mask_size, int work_size, int lram_size, int sram_size, int pram_size, int reserve,
                          int seq_q, int seq_kv, int head_size, int unused_int, int cores, bool unused_flag,
                          bool bias_rows, bool mask_rows, bool fast_act_rows, bool causal, bool reserve_flag);

// The flash tile of a problem on the handle's device; `tile` is left as it
// was when no tile_k from 1024 down to 64 fits.
void searchTile(ovraHandle_t handle, AttnTileInfo& tile, int head_size, ovraAttentionMaskMode_t mask_mode,
                ovraActivationPreference_t act_pref, ovraDataType_t dtype,
                ovraTransformerAttentionPositionEmbeddingType_t pe_type);

namespace mha_throughput {
// On-chip memory check of the throughput kernels for packed or quantised
// problems (ds, cs: data and compute element sizes; N, S, W: LRAM, SRAM, PRAM).
bool checkRamUsage(const AttentionParameterStruct& param, int ds, int cs, int lram_size, int sram_size,
                   int pram_size);
}  // namespace mha_throughput


// What the test-case record of one compute call holds (the call's tensors,
// and the values the compute call resolved).
struct AttentionCaseRecord {
  ovraHandle_t handle;
  ovraTransformerAttentionStruct* desc;
  ovraTransformerAttentionQuantizeStruct* quant_desc;  // read only when is_quant
  ovraTensorDescriptor_t token_offset_desc_gencase;    // created by the compute call
  ovraTensorDescriptor_t cache_scale_desc;             // created by the compute call
  ovraTensorDescriptor_t query_desc, key_desc, value_desc, mask_desc, curr_idx_desc, key_cache_desc,
      value_cache_desc, best_beams_cache_desc, output_qk_desc, output_desc;
  const void *query, *key, *value, *mask, *curr_idx, *key_cache, *value_cache, *best_beams_cache;
  void *output_qk, *output;
  const void *k_cache_scale, *v_cache_scale;
  int batch;
  int max_decode_len;
  ovraDataType_t query_desc_dtype;
  ovraDataType_t compute_dtype;
  bool use_tf32;
  ovraActivationPreference_t act_pref;
  bool is_quant;
  bool is_kvcache_quant;
  bool is_decoder_mode;
  int head_num_q;
  int head_num_kv;
};

namespace ovra_extra {
namespace gen_case {
class GenCaseScope;
}
}  // namespace ovra_extra

// Records the call into the open scope (op "transformer_attention"); the
// caller opened the scope and closes it.
void transformerAttentionGenCase(ovra_extra::gen_case::GenCaseScope& rec, const AttentionCaseRecord& r);

namespace ovra_extra {
namespace attention {

// Bytes of an element of dtype, 0 when the base library does not know it.
int elementSize(ovraDataType_t dtype);

// Key rows of one block of the split latency kernel: down64((W / 2) / up64(hs) / ds).
int splitKeyBlock(int pram_size, int head_size, int data_size);

// Workspace of the split latency kernel (the reduction pass's partial
// results): 4 * seq_q * clusters * (head_size + 2) * head_num_q * batch *
// ceil(ceil(seq_kv / clusters) / key_block). False when it does not fit in
// 64 bits; 0 bytes for a key block or cluster count below 1.
bool splitWorkspaceBytes(int64_t batch, int64_t head_num_q, int64_t seq_q, int64_t seq_kv, int64_t head_size,
                         int64_t clusters, int64_t key_block, uint64_t* bytes);

// A descriptor's layout, data type, rank, dimensions and strides
// (ovraGetTensorDescriptorEx); a null descriptor reads rank 0 and zeros.
struct StridedTensor {
  TensorView view;
  int strides[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};
StridedTensor readStrided(ovraTensorDescriptor_t desc);

}  // namespace attention
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ATTENTION_TRANSFORMER_ATTENTION_H_
