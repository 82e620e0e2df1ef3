// Device code of QDXBlockCtcGreedyDecoder_V2 (arch numbers above 300): the
// same decoding as version 1, docs/kernels.md.
#include "core/device_code.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_device.h"
#include "kernels/ctc_greedy_decoder/ctc_greedy_decoder_kernels.h"

OVRA_KERNEL_STUB(QDXBlockCtcGreedyDecoder_V2, OVRA_CTC_GREEDY_DECODER_PARAMS, OVRA_CTC_GREEDY_DECODER_ARGS)

#define CTC_GREEDY_DECODER_BLOCK_V2_KERNELS(K)                                               \
  K("_Z27QDXBlockCtcGreedyDecoder_V2PviiibS_", QDXBlockCtcGreedyDecoder_V2, \
    ::ovra_extra::ctc_device::ctcGreedyDecode)
OVRA_DEVICE_IMAGE(CTC_GREEDY_DECODER_BLOCK_V2_KERNELS)
