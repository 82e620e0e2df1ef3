#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_POSITION_ENCODING_TRANSFORMER_POSITION_ENCODING_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_POSITION_ENCODING_TRANSFORMER_POSITION_ENCODING_H_
// Host launch stub of the position-encoding kernel (defined with its device
// code in transformer_position_encoding_unionx_device.cpp). What it
// computes: docs/kernels.md.
#include "core/launch_stub.h"
#include "ovra.h"
#include "ovra_extra.h"

void qdxUnionxTransformerPositionEncoding(void* output, int length, int embedding_size, float min_time_scale,
                                          float max_time_scale,
                                          ovraTransformerPositionEncodingMode_t position_encoding_mode,
                                          ovraTransformerPositionEncodingConcateMode_t concate_mode,
                                          ovraDataType_t dtype);

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_POSITION_ENCODING_TRANSFORMER_POSITION_ENCODING_H_
