#ifndef OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_KERNELS_H_
#define OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_KERNELS_H_
// Host launch stubs of the three window-attention kernels (defined with their
// device code in window_attention_{throughput,latency,default}_device.cpp)
// and the quantisation record they take by value. What they compute:
// docs/kernels.md.
#include "core/launch_stub.h"
#include "core/attention_quant_param.h"
#include "ovra.h"

// QuantMode and AttentionQuantParam: one definition for every attention
// kernel family, transformer attention's.

// The three kernels share one parameter list. T: the tensors' element type;
// Tq: the quantised storage type (void without quantisation); Tc: the
// compute type. mask and output_qk may be NULL.
#define OVRA_WINDOW_ATTN_PARAMS(M)                                                                               \
  (const void* query, const void* key, const void* value, const void* pos, const void* mask, void* output_qk,    \
   void* output, int batch, int seq_q, int seq_kv, int head_num, int head_size, int pats, float query_factor,    \
   bool is_mul_factor_after_qk, ovraActivationPreference_t act_pref, AttentionQuantParam<M> quant_param)
#define OVRA_WINDOW_ATTN_ARGS                                                                                   \
  query, key, value, pos, mask, output_qk, output, batch, seq_q, seq_kv, head_num, head_size, pats, query_factor, \
      is_mul_factor_after_qk, act_pref, quant_param

template <typename T, typename Tq, QuantMode M, typename Tc>
void QDXUnionxWindowAttnThroughput OVRA_WINDOW_ATTN_PARAMS(M);
template <typename T, typename Tq, QuantMode M, typename Tc>
void QDXUnionxWindowAttnLatency OVRA_WINDOW_ATTN_PARAMS(M);
template <typename T, typename Tq, QuantMode M, typename Tc>
void QDXUnionxWindowAttnDefault OVRA_WINDOW_ATTN_PARAMS(M);

// The stub type of a mode's instances.
template <QuantMode M>
using WindowAttnKernel = void OVRA_WINDOW_ATTN_PARAMS(M);

#endif  // OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_KERNELS_H_
