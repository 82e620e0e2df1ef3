// Device code of QDXBertPostProcessQuantify: BERT's pooler and classifier with
// INT8 or INT16 fixed-point weights, each element standing for
// q * 2^position / scale of its tensor (docs/kernels.md).
#include "core/device_code.h"
#include "kernels/bert_post/bert_head_device.h"
#include "kernels/bert_post/bert_post_kernels.h"

namespace {

// Both factors are worked out before dispatch: position -7 and scale 1 give 2^-7, so an int8 of 64
// reads as 0.5. A zero factor, from a zero or non-finite scale, makes pooledHead return
// kBadArgument, and so does an input type other than FLOAT or HALF.
template <typename W>
int quantifiedHead OVRA_BERT_POST_PARAMS {
  (void)weight_dtype, (void)input_position, (void)input_scale;  // the input is floating point
  const double inner_factor = bert_head::fixedPointFactor(inner_weight_position, inner_weight_scale);
  const double outer_factor = bert_head::fixedPointFactor(outer_weight_position, outer_weight_scale);
  const auto head = input_dtype == OVRA_DTYPE_FLOAT  ? &bert_head::pooledHead<float, W>
                    : input_dtype == OVRA_DTYPE_HALF ? &bert_head::pooledHead<half, W>
                                                     : nullptr;
  if (!head) return bert_head::kBadArgument;
  return head(output, input, inner_weight, inner_bias, outer_weight, outer_bias, workspace, inner_factor, outer_factor,
              batch_size, seq_len, hidden_size, inner_size, outer_size, is_softmax);
}

// The weight type picks the element width. HALF or any other type returns kBadArgument, since HALF
// weights go to QDXBertPostProcess.
int bertPostProcessQuantifyDevice OVRA_BERT_POST_PARAMS {
  if (weight_dtype == OVRA_DTYPE_INT8) return quantifiedHead<int8_t>(OVRA_BERT_POST_ARGS);
  if (weight_dtype == OVRA_DTYPE_INT16) return quantifiedHead<int16_t>(OVRA_BERT_POST_ARGS);
  return bert_head::kBadArgument;
}

}  // namespace

OVRA_KERNEL_STUB(QDXBertPostProcessQuantify, OVRA_BERT_POST_PARAMS, OVRA_BERT_POST_ARGS)

#define BERT_POST_QUANTIFY_UNION4_KERNELS(K)                                                                   \
  K("_Z26QDXBertPostProcessQuantifyPvS_S_S_S_S_S_14ovraDataType_tS0_ifififiiiiib", QDXBertPostProcessQuantify, \
    bertPostProcessQuantifyDevice)
OVRA_DEVICE_IMAGE(BERT_POST_QUANTIFY_UNION4_KERNELS)
