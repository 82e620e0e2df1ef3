#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_COMMON_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_COMMON_H_
// Device side of self-attention: one body for every encoder family and one
// for every decoder family (self_attn_body_device.cpp), so that all kernels
// of a kind compute the same values; each kernel entry only unpacks its own
// argument list into a job. What they compute: docs/kernels.md,
// "Self-attention". Device code only.
#include <cstdint>

#include "core/device_code.h"
#include "kernels/transformer_self_attn/transformer_self_attn_kernels.h"
#include "ovra.h"
#include "ovra_extra/transformer_types.h"

namespace self_attn_device {

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// Fixed-point grids of a quantised call (integer weights): every factor is
// 2^position / scale; values are rounded onto the grid of their record in the
// integer range of the weights.
struct Quant {
  bool on = false;
  int32_t input_pos = 0, weight_pos[4] = {0, 0, 0, 0}, query_pos = 0, key_pos = 0, value_pos = 0, attn_pos = 0;
  float input_scale = 1.f, weight_scale[4] = {1.f, 1.f, 1.f, 1.f}, query_scale = 1.f, key_scale = 1.f,
        value_scale = 1.f, attn_scale = 1.f;
};
// The grids of the record's members (weights q, k, v, o).
Quant quantOf(const selfAttnQuantParam& r, bool on);
// The same from the nine positions and scales some kernels take.
Quant quantOf(const int32_t pos[9], const float scale[9], bool on);

// One encoder call: the whole layer over every sequence.
struct EncoderJob {
  void* output = nullptr;
  void* value_output = nullptr;
  const void* input = nullptr;
  void* workspace = nullptr;
  const void *qweight = nullptr, *kweight = nullptr, *vweight = nullptr, *oweight = nullptr;
  const void *qbias = nullptr, *kbias = nullptr, *vbias = nullptr, *obias = nullptr;
  const void *norm_scale = nullptr, *norm_bias = nullptr;
  const void* mask = nullptr;
  const void* valid_token = nullptr;
  ovraDataType_t input_dtype = OVRA_DTYPE_INVALID, weight_dtype = OVRA_DTYPE_INVALID;
  ovraDataType_t compute_dtype = OVRA_DTYPE_FLOAT;  // of the attention step
  int layernorm_mode = 0;                           // 0 none, 1 pre, 2 post
  bool use_residual = false, outside_residual = false, use_bias = false, use_value_output = false;
  int mask_mode = 0;  // ovraTransformerSelfAttnMaskMode_t; 5 packs the tokens
  // Sequences (pack mode: the valid-token count), tokens per sequence (pack
  // mode: the packed tokens), input width, hidden size, heads and head sizes.
  int64_t batch = 0, seq_len = 0, width = 0, hidden = 0, head_num = 0, head_size_qk = 0, head_size_v = 0;
  float query_factor = 1.f;
  bool after_qk = false;
  float eps = 1e-6f;
  Quant quant;
};
int runEncoder(const EncoderJob& job);

// A job with the tensors of an encoder kernel (value_output and valid_token
// NULL where a family has none) and its shape; the hidden size is
// head_num x head_size_qk.
EncoderJob encoderJob(void* output, void* value_output, const void* input, void* workspace, const void* qbias,
                      const void* kbias, const void* vbias, const void* obias, const void* qweight, const void* kweight,
                      const void* vweight, const void* oweight, const void* norm_bias, const void* norm_scale,
                      const void* mask, const void* valid_token, int layernorm_mode, int batch, int seq_len, int width,
                      int head_size_qk, int head_size_v, int head_num);

// One decoding step: batch x beam rows against caches [batch, beam, L, hidden].
struct DecoderJob {
  const void* input = nullptr;
  void* key_cache = nullptr;
  void* value_cache = nullptr;
  const void *qweight = nullptr, *kweight = nullptr, *vweight = nullptr, *oweight = nullptr;
  const void *qbias = nullptr, *kbias = nullptr, *vbias = nullptr, *obias = nullptr;
  void* output = nullptr;
  const void *norm_scale = nullptr, *norm_bias = nullptr;
  const void* best_beams = nullptr;
  const void* curr_idx = nullptr;
  int64_t batch = 0, beam = 0, head_num = 0, max_decode_len = 0, head_size = 0, ngroup = 0;
  int norm_code = -1;  // -1 none, 0 pre-layernorm
  ovraDataType_t input_dtype = OVRA_DTYPE_INVALID, weight_dtype = OVRA_DTYPE_INVALID, cache_dtype = OVRA_DTYPE_INVALID;
  int weight_pos[4] = {0, 0, 0, 0};
  float weight_scale[4] = {1.f, 1.f, 1.f, 1.f};
};
int runDecoder(const DecoderJob& job);
// The decoding step from a typed decoder kernel's own argument list (the
// flag and the reserved pointer shape the schedule only).
int runDecoderArgs OVRA_SELF_ATTN_DECODER_PARAMS;

// Epsilon of the layer norm of the kernels that take none.
constexpr float kDefaultEps = 1e-6f;

inline bool integerWeights(ovraDataType_t t) { return t == OVRA_DTYPE_INT8 || t == OVRA_DTYPE_INT16; }

// The layer settings every encoder kernel passes (types, factor, mask,
// residual and bias).
inline void setLayer(EncoderJob& j, ovraDataType_t input_dtype, ovraDataType_t weight_dtype,
                     ovraDataType_t compute_dtype, float query_factor, bool after_qk, int mask_mode, bool use_residual,
                     bool outside_residual, bool use_bias) {
  j.input_dtype = input_dtype;
  j.weight_dtype = weight_dtype;
  j.compute_dtype = compute_dtype;
  j.query_factor = query_factor;
  j.after_qk = after_qk;
  j.mask_mode = mask_mode;
  j.use_residual = use_residual;
  j.outside_residual = outside_residual;
  j.use_bias = use_bias;
}

// The settings of the kernels that take positions and scales as plain
// arguments (integer-weight kernels, the eight- and sixteen-head float
// kernels); attention computed in float; the output in the input's type.
inline int runPlain(EncoderJob j, const int32_t pos[9], const float scale[9], float query_factor, int mask_mode,
                    bool use_residual, bool outside_residual, bool use_bias, ovraDataType_t input_dtype,
                    ovraDataType_t output_dtype, ovraDataType_t weight_dtype) {
  if (output_dtype != input_dtype) return kKernelRefused;
  setLayer(j, input_dtype, weight_dtype, OVRA_DTYPE_FLOAT, query_factor, false, mask_mode, use_residual,
           outside_residual, use_bias);
  j.quant = quantOf(pos, scale, integerWeights(weight_dtype));
  return runEncoder(j);
}

}  // namespace self_attn_device

// Body of a kernel whose parameter list takes positions and scales as plain
// arguments (the lists name them alike, OVRA_SELF_ATTN_POS/SCALE_PARAMS):
// builds its job from the named parameters and runs runPlain. VALID_TOKEN is
// NULL where the family has none.
#define OVRA_SELF_ATTN_RUN_PLAIN(VALID_TOKEN, MASK_MODE, OUTSIDE_RESIDUAL)                                       \
  do {                                                                                                           \
    const self_attn_device::EncoderJob plain_job = self_attn_device::encoderJob(                                 \
        output, nullptr, input, workspace, qbias, kbias, vbias, wobias, qweight, kweight, vweight, woweight,     \
        norm_bias, norm_scale, mask, VALID_TOKEN, OVRA_SELF_ATTN_SHAPE_ARGS);                                    \
    const int32_t plain_pos[9] = {OVRA_SELF_ATTN_POS_ARGS};                                                      \
    const float plain_scale[9] = {input_scale,     qweight_scale, kweight_scale,   vweight_scale, oweight_scale, \
                                  query_out_scale, key_out_scale, value_out_scale, qkv_out_scale};               \
    return self_attn_device::runPlain(plain_job, plain_pos, plain_scale, query_factor, MASK_MODE, use_residual,  \
                                      OUTSIDE_RESIDUAL, use_bias, input_dtype, output_dtype, weight_dtype);      \
  } while (0)

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_SELF_ATTN_SELF_ATTN_DEVICE_COMMON_H_
