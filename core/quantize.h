#ifndef OVRA_EXTRA_CORE_QUANTIZE_H_
#define OVRA_EXTRA_CORE_QUANTIZE_H_
// Quantize descriptor: implementations behind the exported
// ovraCreateQuantizeDescriptor, ovraSetQuantizeDescriptor and
// ovraDestroyQuantizeDescriptor.
#include "ovra.h"
#include "ovra_extra/core_types.h"

extern "C" {

// Allocates a record with the defaults (mode 1, scale 1.0, bit width 8, the
// rest zero). ALLOC_FAILED when memory runs out.
ovraStatus_t trelk__ovraCreateQuantizeDescriptor(ovraQuantizeDescriptor_t* quant_desc);
// Stores every argument as given (the mode comes before the layout here).
ovraStatus_t trelk__ovraSetQuantizeDescriptor(ovraQuantizeDescriptor_t quant_desc, ovraQuantizeMode_t mode,
                                              ovraQuantizeLayout_t layout, int position, float scale, int offset,
                                              void* dev_position, void* dev_scale, void* dev_offset,
                                              int quant_bit_size, bool fake_quant);
ovraStatus_t trelk__ovraDestroyQuantizeDescriptor(ovraQuantizeDescriptor_t quant_desc);

}  // extern "C"

#endif  // OVRA_EXTRA_CORE_QUANTIZE_H_
