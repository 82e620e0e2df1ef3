#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_TRANSFORMER_BEAM_SEARCH_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_TRANSFORMER_BEAM_SEARCH_H_
// The beam-search descriptor and the host launch stub of the step kernel
// (defined with its device code in transformer_beam_search_device.cpp).
// What the kernel computes: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra.h"

// Seven 32-bit fields; all zero after creation, version 2 after a set.
struct ovraTransformerBeamSearchStruct {
  int k;             // candidates per beam of the preceding top-k: 2
  float alpha;       // length-penalty exponent
  int eos_index;     // token that ends a hypothesis
  int vocab_length;  // vocabulary size
  int topk_mode;     // 0 or 1: beam top-k; any other value: batch top-k
  int extra_param;   // stored, never read
  int version;
};

// One step for every batch entry; seq_len is max_decode_len + 1, dtype the
// type of the log-probability and score tensors (HALF or FLOAT).
void qdxTransformerBeamSearch(int batch, int beam, int seq_len, int vocab_length, int eos_index, float alpha,
                              bool beam_topk, void* nframe, int k, int* state_alive_seq, void* state_alive_log_probs,
                              int* state_finished_seq, void* state_finished_scores, bool* state_finished_flags,
                              float* topk_indices, float* topk_log_probs, signed char* output_topk_indicies_alive,
                              int* latest_token_alive, bool* continue_search, ovraDataType_t dtype);

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_TRANSFORMER_BEAM_SEARCH_H_
