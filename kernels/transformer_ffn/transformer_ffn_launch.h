#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_LAUNCH_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_LAUNCH_H_
// Launch stage of ovraTransformerFFN: the quantisation values derived before
// any launch, and the launchers of the feed-forward kernels it shares with
// transformer feed-forward (transformer_ffn_feed_forward.cpp).
#include <cstdint>

#include "kernels/transformer_ffn/transformer_ffn_call.h"

namespace ovra_extra {
namespace ffn {

// Positions narrowed to 16 bits, and the FC1 / FC2 requantisation values.
struct QuantValues {
  int16_t input_pos = 0, inner_weights_pos = 0, outer_weights_pos = 0, fc1_output_pos = 0;
  int fc1_alpha_pos = 0, fc2_alpha_pos = 0;
  float fc1_alpha_scale = 0.f, fc2_alpha_scale = 0.f;
};
QuantValues quantValues(const ovraTransformerFFNStruct* desc, const FfnFacts& f);

// The throughput kernel (QDXTransformerFFNThroughputUnion2) and the
// feed-forward latency kernels (QDXTransformerFeedForward, ...QAT) on the
// plain weight copies.
ovraStatus_t launchThroughput(const FfnArgs& a, FfnFacts& f, const QuantValues& q, vuskDim3_t k_dim,
                              vuskFunctionType_t k_type);
// No kernel for the call's types: its Error line and OVRA_STATUS_NOT_SUPPORTED.
ovraStatus_t noKernel();

ovraStatus_t launchFeedForward(const FfnArgs& a, FfnFacts& f, const QuantValues& q, vuskDim3_t k_dim,
                               vuskFunctionType_t k_type);

}  // namespace ffn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_TRANSFORMER_FFN_LAUNCH_H_
