#ifndef OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_KERNELS_H_
#define OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_KERNELS_H_
// Host launch stubs of the two CTC greedy decoding kernels (defined with
// their device code: ctc_greedy_decoder_block_device.cpp holds version 1,
// ctc_greedy_decoder_block_v2_device.cpp version 2). Both take the same
// arguments and compute the same result (docs/kernels.md). Note that
// num_classes comes before seq_len.
#include "core/launch_stub.h"
#include "ovra.h"

#define OVRA_CTC_GREEDY_DECODER_PARAMS \
  (void* input, int num_batch, int num_classes, int seq_len, bool merge_repeated, void* output)
#define OVRA_CTC_GREEDY_DECODER_ARGS input, num_batch, num_classes, seq_len, merge_repeated, output

// Arch numbers 300 and below.
void QDXBlockCtcGreedyDecoder OVRA_CTC_GREEDY_DECODER_PARAMS;
// Arch numbers above 300.
void QDXBlockCtcGreedyDecoder_V2 OVRA_CTC_GREEDY_DECODER_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_CTC_GREEDY_DECODER_CTC_GREEDY_DECODER_KERNELS_H_
