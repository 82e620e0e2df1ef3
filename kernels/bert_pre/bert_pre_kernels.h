#ifndef OVRA_EXTRA_KERNELS_BERT_PRE_BERT_PRE_KERNELS_H_
#define OVRA_EXTRA_KERNELS_BERT_PRE_BERT_PRE_KERNELS_H_
// Host launch stubs of the BERT embedding kernels (defined with their device
// code in the *_device.cpp files of this folder; what they compute:
// docs/kernels.md), and the launch policy of ovraBertPre_v2.
#include "core/launch_stub.h"
#include "ovra.h"

// Embedding sum of up to three tables with an optional layer norm (device
// unit bert_pre_v2).
#define OVRA_BERT_PRE_V2_PARAMS                                                                               \
  (void* index1, void* table1, void* index2, void* table2, void* index3, void* table3, void* layernorm_scale, \
   void* layernorm_bias, int table1_size, int table2_size, int table3_size, bool use_index1, bool use_index2, \
   bool use_index3, int batch, int seq_len, int hidden_size, int acc_num, bool use_layernorm, float epsilon,  \
   ovraDataType_t index_dtype, ovraDataType_t dtype, ovraDataType_t addition_compute_dt,                      \
   ovraDataType_t layernorm_compute_dt, void* output)
#define OVRA_BERT_PRE_V2_ARGS                                                                                        \
  index1, table1, index2, table2, index3, table3, layernorm_scale, layernorm_bias, table1_size, table2_size,         \
      table3_size, use_index1, use_index2, use_index3, batch, seq_len, hidden_size, acc_num, use_layernorm, epsilon, \
      index_dtype, dtype, addition_compute_dt, layernorm_compute_dt, output
void QDXBertPreV2 OVRA_BERT_PRE_V2_PARAMS;

// The earlier embedding kernel (device unit bert_pre): registered for callers
// that launch it themselves; no operator does.
#define OVRA_BERT_PRE_PARAMS                                                                                           \
  (void* p0, void* p1, void* p2, void* p3, void* p4, void* p5, void* p6, ovraDataType_t t0, ovraDataType_t t1, int i0, \
   int i1, int i2, int i3, int i4, int i5, bool b0, bool b1, bool b2, void* p7)
#define OVRA_BERT_PRE_ARGS p0, p1, p2, p3, p4, p5, p6, t0, t1, i0, i1, i2, i3, i4, i5, b0, b1, b2, p7
void QDXBertPre OVRA_BERT_PRE_PARAMS;

namespace ovra_extra {
namespace bert_pre {

// Launch policy of ovraBertPre_v2: Union1 tasks {cores per cluster of the
// handle's device, cluster limit of the calling thread's context, 1} for a
// cluster limit of 1, 2, 4, 6, 8, 10, 12 or 16; otherwise (or on a device
// without cores) an Error line and OVRA_STATUS_BAD_PARAM.
ovraStatus_t policyFuncV2(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

}  // namespace bert_pre
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_BERT_PRE_BERT_PRE_KERNELS_H_
