#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_DECODING_POLICY_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_DECODING_POLICY_H_
// The launch mapping the decoding operators share (beam search, beam
// rearrangement, embedding, position encoding): a device with four cores per
// cluster, and the context's cluster limit mapped to one union task.
#include "kelm.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace decoding {

// What a twelve-cluster context runs: three Union4 tasks {16, 3, 1}, or one
// Union8 task {32, 1, 1}.
enum class Twelve { kThreeUnion4, kOneUnion8 };

// 1: Union1 {4, 1, 1}; 2: Union2 {8, 1, 1}; 4, 6: Union4 {16, 1, 1}; 8, 10:
// Union8 {32, 1, 1}; 12: as `twelve` says; 16: Union16 {64, 1, 1}. False,
// with nothing written, for any other limit.
bool unionMapping(int cluster_limit, Twelve twelve, vuskDim3_t* dim, vuskFunctionType_t* type);

// The facts the policies read afresh on every call: the cores per cluster of
// the handle's device and the cluster limit of the calling thread's context.
struct PolicyFacts {
  int cores;
  int cluster_limit;
};
PolicyFacts policyFacts(ovraHandle_t handle);

}  // namespace decoding
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_BEAM_SEARCH_DECODING_POLICY_H_
