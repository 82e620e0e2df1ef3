// Device code of QDXBlockCtcGreedyDecoder (version 1, arch numbers 300 and
// below): CTC greedy decoding, docs/kernels.md.
#include "core/device_code.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_device.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_kernels.h"

OVRA_KERNEL_STUB(QDXBlockCtcGreedyDecoder, OVRA_CTC_GREEDY_DECODER_PARAMS, OVRA_CTC_GREEDY_DECODER_ARGS)

#define CTC_GREEDY_DECODER_BLOCK_KERNELS(K)                                            \
  K("_Z24QDXBlockCtcGreedyDecoderPviiibS_", QDXBlockCtcGreedyDecoder, \
    ::ovra_extra::ctc_device::ctcGreedyDecode)
OVRA_DEVICE_IMAGE(CTC_GREEDY_DECODER_BLOCK_KERNELS)
