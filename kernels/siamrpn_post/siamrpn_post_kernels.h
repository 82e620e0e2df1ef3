#ifndef OVRA_EXTRA_KERNELS_SIAMRPN_POST_SIAMRPN_POST_KERNELS_H_
#define OVRA_EXTRA_KERNELS_SIAMRPN_POST_SIAMRPN_POST_KERNELS_H_
// Host launch stub of the SiamRPN post-processing kernel (defined with its
// device code in siamrpn_post_unionx_device.cpp; what it computes:
// docs/kernels.md). Platform headers only.
#include "core/launch_stub.h"
#include "ovra.h"

#define OVRA_SIAMRPN_POST_PARAMS                                                                                     \
  (void* output, void* scores, void* delta, void* target_scale_ratio, void* anchor, void* h_const, void* w_const,   \
   void* cos_window, int batch_size, int num_anchor, int height, int width, int stride, float penalty_k,            \
   float window_influence, float lr_attr, ovraDataType_t dtype)
#define OVRA_SIAMRPN_POST_ARGS                                                                                      \
  output, scores, delta, target_scale_ratio, anchor, h_const, w_const, cos_window, batch_size, num_anchor, height, \
      width, stride, penalty_k, window_influence, lr_attr, dtype
void QDXKernelSiamRPNPost OVRA_SIAMRPN_POST_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_SIAMRPN_POST_SIAMRPN_POST_KERNELS_H_
