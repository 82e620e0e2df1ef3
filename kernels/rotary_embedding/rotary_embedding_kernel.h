#ifndef OVRA_EXTRA_KERNELS_ROTARY_EMBEDDING_ROTARY_EMBEDDING_KERNEL_H_
#define OVRA_EXTRA_KERNELS_ROTARY_EMBEDDING_ROTARY_EMBEDDING_KERNEL_H_
// The rotary-embedding kernels (what they compute, and the pairing of the
// sequence-first layout: docs/kernels.md). Host launch stubs are defined with
// the device code: rotary_embedding_block_bs_first_device.cpp and
// rotary_embedding_block_seq_first_device.cpp.
#include "core/launch_stub.h"

#define OVRA_ROTARY_BS_FIRST_PARAMS                                                                                 \
  (void* out1, void* out2, const void* x1, const void* x2, const void* cos, const void* sin, unsigned long x1_bs_d, \
   unsigned long x1_seq_d, unsigned long x1_headnum_d, unsigned long x1_bs_s, unsigned long x1_seq_s,               \
   unsigned long x1_headnum_s, unsigned long x1_headsize_s, unsigned long cos_seq_d, unsigned long cos_headsize_d,  \
   unsigned long cos_seq_s, bool conj)
#define OVRA_ROTARY_BS_FIRST_ARGS                                                                                \
  out1, out2, x1, x2, cos, sin, x1_bs_d, x1_seq_d, x1_headnum_d, x1_bs_s, x1_seq_s, x1_headnum_s, x1_headsize_s, \
      cos_seq_d, cos_headsize_d, cos_seq_s, conj

#define OVRA_ROTARY_SEQ_FIRST_PARAMS                                                                             \
  (void* out1, const void* x1, const void* cos, const void* sin, unsigned long x1_seq_d, unsigned long x1_bs_d,  \
   unsigned long x1_headnum_d, unsigned long x1_seq_s, unsigned long x1_headnum_s, unsigned long cos_headsize_d, \
   unsigned long cos_seq_s)
#define OVRA_ROTARY_SEQ_FIRST_ARGS \
  out1, x1, cos, sin, x1_seq_d, x1_bs_d, x1_headnum_d, x1_seq_s, x1_headnum_s, cos_headsize_d, cos_seq_s

// T: element type of x1 and out1 (half, float, __kesh_bfloat16); the
// batch-first tables are T too, the sequence-first tables float.
template <typename T>
void QdxBlockKernelRotaryEmbeddingBsFirst OVRA_ROTARY_BS_FIRST_PARAMS;
template <typename T>
void QdxBlockKernelRotaryEmbeddingSeqFirst OVRA_ROTARY_SEQ_FIRST_PARAMS;

namespace ovra_extra {
namespace rotary {
using BsFirstKernel = void OVRA_ROTARY_BS_FIRST_PARAMS;
using SeqFirstKernel = void OVRA_ROTARY_SEQ_FIRST_PARAMS;
}  // namespace rotary
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_ROTARY_EMBEDDING_ROTARY_EMBEDDING_KERNEL_H_
