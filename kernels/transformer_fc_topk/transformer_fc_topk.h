#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_H_
// The FC top-k operation descriptor. Callers hold it as an opaque pointer;
// the compute function reads the fields directly.
#include "ovra.h"
#include "ovra_extra.h"

struct ovraTransformerFcTopkStruct {
  bool layer_norm;                           // normalise the input with norm_scale and norm_bias first
  ovraDataType_t fc_type;                    // HALF or FLOAT: the logits, bias and accumulated logits
  ovraTransformerFcTopkMode_t fctopk_mode;   // beam top-k (0) or batch top-k (3)
  ovraTransformerSoftmaxMode_t softmax_mode;  // softmax (0) or log-softmax (1)
};

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FC_TOPK_TRANSFORMER_FC_TOPK_H_
