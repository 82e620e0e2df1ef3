// Device code of QDXBertPostProcess: BERT's pooler and classifier with HALF
// weights (docs/kernels.md).
#include "core/device_code.h"
#include "kernels/bert_post/bert_head_device.h"
#include "kernels/bert_post/bert_post_kernels.h"

namespace {

// Any weight type but HALF is refused. The input type then picks the pooledHead instance: FLOAT
// and HALF are accepted, and any other type yields nullptr and kBadArgument. The position and
// scale parameters are not read. Both of pooledHead's double arguments are fixed at 1.0, and every
// buffer and size is forwarded in the order given.
int bertPostProcessDevice OVRA_BERT_POST_PARAMS {
  (void)input_position, (void)input_scale, (void)inner_weight_position, (void)inner_weight_scale,
      (void)outer_weight_position, (void)outer_weight_scale;
  if (weight_dtype != OVRA_DTYPE_HALF) return bert_head::kBadArgument;
  const auto head = input_dtype == OVRA_DTYPE_FLOAT  ? &bert_head::pooledHead<float, half>
                    : input_dtype == OVRA_DTYPE_HALF ? &bert_head::pooledHead<half, half>
                                                     : nullptr;
  if (!head) return bert_head::kBadArgument;
  return head(output, input, inner_weight, inner_bias, outer_weight, outer_bias, workspace, 1.0, 1.0, batch_size,
              seq_len, hidden_size, inner_size, outer_size, is_softmax);
}

}  // namespace

// Defines the host launch stub QDXBertPostProcess over the same parameter list, forwarding the
// arguments as OVRA_BERT_POST_ARGS.
OVRA_KERNEL_STUB(QDXBertPostProcess, OVRA_BERT_POST_PARAMS, OVRA_BERT_POST_ARGS)

#define BERT_POST_UNION4_KERNELS(K) \
  K("_Z18QDXBertPostProcessPvS_S_S_S_S_S_14ovraDataType_tS0_ifififiiiiib", QDXBertPostProcess, bertPostProcessDevice)
OVRA_DEVICE_IMAGE(BERT_POST_UNION4_KERNELS)
