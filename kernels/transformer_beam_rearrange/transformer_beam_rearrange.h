#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_REARRANGE_TRANSFORMER_BEAM_REARRANGE_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_REARRANGE_TRANSFORMER_BEAM_REARRANGE_H_
// Host launch stub of the beam-rearrangement kernel (defined with its device
// code in transformer_beam_rearrange_device.cpp), and the one shared
// implementation of both compute functions. What the kernel computes:
// docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"

// caches: one tensor of kv_num caches (caches_are_continuos true) or a device
// array of kv_num cache addresses; head_size is hidden_size and head_num 1
// for merged heads.
void qdxBeamRearrange(int batch_size, int beam_size, int head_num, int seq_len, int head_size, void* caches,
                      void* best_beam_cache, const void* best_beams, const void* nframe, int ngroup, int kv_num,
                      ovraDataType_t dtype, bool caches_are_continuos);

// The checks, record and launch of both forms: caches_qdx is the cache
// tensor (caches_num unused, kv_num from its first dimension) or the
// workspace holding caches_num addresses.
ovraStatus_t transformerBeamRearrange(ovraHandle_t handle, ovraTensorDescriptor_t best_beams_desc,
                                      const void* best_beams, ovraTensorDescriptor_t nframe_desc, const void* nframe,
                                      void* caches_qdx, int caches_num, ovraTensorDescriptor_t cache_desc,
                                      ovraTensorDescriptor_t best_beam_cache_desc, void* best_beam_cache,
                                      bool caches_are_continuos);

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_REARRANGE_TRANSFORMER_BEAM_REARRANGE_H_
