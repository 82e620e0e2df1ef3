// Launches of the feed-forward kernels from ovraTransformerFFN.
#include "core/check.h"
#include "core/logging.h"
#include "kernels/transformer_ffn/transformer_ffn_launch.h"

namespace ovra_extra {
namespace ffn {

// Refuses every call: the arguments go unread, one error line is logged and NOT_SUPPORTED is
// returned, so a throughput launch routed here reaches no kernel.
ovraStatus_t launchThroughput(const FfnArgs&, FfnFacts&, const QuantValues&, vuskDim3_t, vuskFunctionType_t) {
  LOG_ERROR << "ovraTransformerFFN: no kernel for this combination of data types.";
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Refuses the latency feed-forward launch in the same way.
ovraStatus_t launchFeedForward(const FfnArgs&, FfnFacts&, const QuantValues&, vuskDim3_t, vuskFunctionType_t) {
  LOG_ERROR << "ovraTransformerFFN: no kernel for this combination of data types.";
  return OVRA_STATUS_NOT_SUPPORTED;
}

}  // namespace ffn
}  // namespace ovra_extra
