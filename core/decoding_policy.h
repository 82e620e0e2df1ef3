#ifndef OVRA_EXTRA_CORE_DECODING_POLICY_H_
#define OVRA_EXTRA_CORE_DECODING_POLICY_H_
// Host pieces the decoding operators share (beam search, beam
// rearrangement, embedding, position encoding): the refusal of the 7R
// series and the launch mapping of a device with four cores per cluster,
// whose context's cluster limit maps to one union task.
#include "kelm.h"
#include "ovra.h"
#include "vusk.h"

namespace ovra_extra {
namespace decoding {

// "<api> arch check failed: Unsupport OVRA_7R series" and MISMATCH for the
// 7R series (arch 520); SUCCESS for every other arch (0 for an unknown name too).
ovraStatus_t refuse7R(const char* api, int arch);

// What a twelve-cluster context runs: three Union4 tasks {16, 3, 1}, or one
// Union8 task {32, 1, 1}.
enum class Twelve { kThreeUnion4, kOneUnion8 };

// 1: Union1 {4, 1, 1}; 2: Union2 {8, 1, 1}; 4, 6: Union4 {16, 1, 1}; 8, 10:
// Union8 {32, 1, 1}; 12: as `twelve` says; 16: Union16 {64, 1, 1}. False,
// with nothing written, for any other limit.
bool unionMapping(int cluster_limit, Twelve twelve, vuskDim3_t* dim, vuskFunctionType_t* type);

// The policy of the decoding operators: the cores per cluster of the
// handle's device and the cluster limit of the calling thread's context,
// read afresh; cores other than 4 log `no_kernel_line` and a limit without an
// entry logs `unmapped_line` (nothing when NULL), each failing with
// NOT_SUPPORTED and writing nothing. The operators wrap it in a check of
// their own, which turns the failure into BAD_PARAM with its line.
ovraStatus_t unionPolicy(ovraHandle_t handle, Twelve twelve, const char* no_kernel_line, const char* unmapped_line,
                         vuskDim3_t* dim, vuskFunctionType_t* type);

}  // namespace decoding
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DECODING_POLICY_H_
