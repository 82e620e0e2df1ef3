// The float row loops of the flash-attention kernels (forward and backward),
// built for AVX2 and for the baseline so that the emulated kernels vectorise
// on the host they run on. Device code; no kernels of its own.
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")
#include <algorithm>
#include <cmath>

#include "core/cpu_dispatch.h"
#include "core/device_code.h"
#include "kernels/flash_attention_forward/flash_attention_device_common.h"

// The image of this unit registers no kernels; it carries only the row helpers that the
// flash-attention kernels call.
#define NO_KERNELS(K)
OVRA_DEVICE_IMAGE(NO_KERNELS)

namespace ovra_extra {
namespace flash_attention_device {

// Forces each body to be inlined into every per-CPU wrapper, so each copy is compiled with that
// wrapper's target and vectorised for it.
#define FLASH_ROWS_BODY inline __attribute__((always_inline))

namespace {

// Softmax-weighted sum over columns jb to je-1 of one query row: scaled dot products go into
// score, the row maximum is subtracted before exp so no term overflows, each value row is added
// with its weight times z[j], and the log-sum-exp is returned. Example: two columns scoring 1 and
// 1 give m = 1, sum = 2, weights 0.5 each, and a result of 1 + ln 2.
FLASH_ROWS_BODY float attendRowBody(const float* q, const float* k, const float* v, int64_t d, int64_t jb, int64_t je,
                                     const float* z, float scale, float* score, float* out) {
  std::fill(out, out + d, 0.0f);
  // An empty column range leaves out all zero and reports INFINITY as its log-sum-exp.
  if (jb >= je) return INFINITY;
  float m = -INFINITY;
  for (int64_t j = jb; j < je; ++j) {
    score[j] = scale * dot(q, k + j * d, d);
    m = std::max(m, score[j]);
  }
  float sum = 0.0f;
  for (int64_t j = jb; j < je; ++j) {
    score[j] = std::exp(score[j] - m);
    sum += score[j];
  }
  const float inv = 1.0f / sum;
  for (int64_t j = jb; j < je; ++j) axpy(out, score[j] * inv * z[j], v + j * d, d);
  return m + std::log(sum);
}

// Gradient of one query row. Probabilities are recomputed from the forward's lse, not stored: p =
// exp(score - lse). ds = p * (z[j] * dout·v_j - di). Results are added into dq and into row j of
// dk and dv through axpy, so those buffers must hold their starting values before the call.
FLASH_ROWS_BODY void backwardRowBody(const float* q, const float* dout, const float* k, const float* v, int64_t d,
                                     int64_t jb, int64_t je, const float* z, float scale, float lse, float di, float* dq,
                                     float* dk, float* dv) {
  for (int64_t j = jb; j < je; ++j) {
    const float p = std::exp(scale * dot(q, k + j * d, d) - lse);
    const float ds = p * (z[j] * dot(dout, v + j * d, d) - di);
    axpy(dv + j * d, p * z[j], dout, d);
    axpy(dq, ds, k + j * d, d);
    axpy(dk + j * d, ds, q, d);
  }
}

// One parameter list is shared by the per-CPU variants and the exported function, so their
// signatures cannot drift apart.
#define ATTEND_ROW_PARAMS                                                                                       \
  (const float* q, const float* k, const float* v, int64_t d, int64_t jb, int64_t je, const float* z, float scale, \
   float* score, float* out)
#define BACKWARD_ROW_PARAMS                                                                                       \
  (const float* q, const float* dout, const float* k, const float* v, int64_t d, int64_t jb, int64_t je,           \
   const float* z, float scale, float lse, float di, float* dq, float* dk, float* dv)
// Builds one attendRowFor variant per supported CPU target around the same inlined body.
OVRA_BUILT_FOR_EACH_CPU(float, attendRowFor, ATTEND_ROW_PARAMS, attendRowBody, (q, k, v, d, jb, je, z, scale, score, out))
OVRA_BUILT_FOR_EACH_CPU(void, backwardRowFor, BACKWARD_ROW_PARAMS, backwardRowBody,
                        (q, dout, k, v, d, jb, je, z, scale, lse, di, dq, dk, dv))

}  // namespace

// OVRA_CPU_CALL chooses at run time the variant built for the running CPU.
float attendRow ATTEND_ROW_PARAMS { return OVRA_CPU_CALL(attendRowFor, (q, k, v, d, jb, je, z, scale, score, out)); }

void backwardRow BACKWARD_ROW_PARAMS {
  OVRA_CPU_CALL(backwardRowFor, (q, dout, k, v, d, jb, je, z, scale, lse, di, dq, dk, dv));
}

}  // namespace flash_attention_device
}  // namespace ovra_extra
