#ifndef OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_H_
#define OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_H_
// Relative-position multi-head attention: the operation descriptor behind
// the public opaque pointer, and the launch policy both compute functions
// share (exported).
#include "ovra.h"
#include "ovra_extra.h"

// Created zero-filled; the compute functions only read it.
struct ovraRelPositionMultiHeadAttentionStruct {
  int allow_tf32;                          // 0 or 1; passed to the head-major kernel only
  float maskfill_value;                    // score of a masked position
  ovraAttentionMaskMode_t mask_mode;       // the setter stores OVRA_ATTN_MASK_NTT
  ovraRelPosAttnMaskImplType_t mask_impl;  // FILLZERO or SOFTMAX
  ovraActivationPreference_t act_pref;     // no setter: stays OVRA_ACTIVATION_FAST
};

// Task type and grid of both forms: Union4 {16, clusters / 4, 1} on QDX370
// (at least 4 clusters and a job limit of Union4); on the 500 series Union1
// {4, 1, 1} for one cluster, else Union2 {8, clusters / 2, 1}. Devices
// without 4 cores per cluster, other generations and contexts without a
// cluster: "[ovraRelPositionMultiHeadAttention]: current device is not
// supported." and OVRA_STATUS_MISMATCH, writing nothing.
ovraStatus_t relPosAttnPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type);

#endif  // OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_H_
