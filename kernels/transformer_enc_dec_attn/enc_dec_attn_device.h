#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_ATTN_DEVICE_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_ATTN_DEVICE_H_
// Device side of the cached encoder-decoder attention kernels: the whole
// cross-attention layer of one launch (docs/kernels.md, "Encoder-decoder
// attention"), built from the projection GEMM of attention projection and the
// score and softmax arithmetic of transformer attention, so that it computes
// what the arch-592 composition computes. Device code only.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "core/device/gemm.h"
#include "core/device/projection.h"
#include "core/device/attention.h"
#include "kernels/transformer_enc_dec_attn/enc_dec_common.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_kernels.h"

namespace enc_dec_attn_device {

namespace fg = fuse_gemm_device;
namespace ad = attention_device;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// The structures the cached kernels compute: no layernorm (0), the raw input
// added after the output projection (1), and the input normalised before the
// query projection with the raw input added after the output projection (4).
inline bool cachedStructure(ovraTransformerLayernormResidualStructure_t m) {
  return m == OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL || m == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL ||
         m == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL;
}

// One launch of any instance: data_type and weight_type must be the
// instance's types. Returns a KernelResult.
inline int cachedLayer(ovraDataType_t instance_data, ovraDataType_t instance_weight, void* out, const void* input,
                       const void* key, const void* value, const void* q_filter, const void* o_filter,
                       const void* q_bias, const void* o_bias, const void* mask, const void* ln_scale,
                       const void* ln_bias, int batch_size, int dec_seq_len, int head_num, int max_seq_len,
                       int head_size, int hidden_size, ovraDataType_t data_type, ovraDataType_t weight_type,
                       ovraDataType_t key_dtype, ovraTransformerLayernormResidualStructure_t ln_res_mode,
                       float query_factor) {
  if (data_type != instance_data || weight_type != instance_weight || key_dtype != data_type) return kKernelRefused;
  if (!cachedStructure(ln_res_mode)) return kKernelRefused;
  if (batch_size < 1 || dec_seq_len < 1 || head_num < 1 || max_seq_len < 1 || head_size < 1) return kKernelRefused;
  const int64_t B = batch_size, S = dec_seq_len, H = head_num, L = max_seq_len, hs = head_size;
  const int64_t n = hidden_size, m = B * S;
  if (H * hs != n) return kKernelRefused;
  const ovraDataType_t t = data_type;
  // Every buffer before the first write.
  const fg::FilterSpec wq{q_filter, weight_type, false, 1.0, nullptr, nullptr};
  const fg::FilterSpec wo{o_filter, weight_type, false, 1.0, nullptr, nullptr};
  const bool residual = ln_res_mode != OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
  const bool pre_norm = ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL;
  if (!fg::extentOk(input, t, m * n) || !fg::extentOk(out, t, m * n) || out == nullptr || input == nullptr)
    return kKernelRefused;
  if (!fg::filterOk(wq, n, n) || !fg::filterOk(wo, n, n)) return kKernelRefused;
  if (!fg::extentOk(key, t, B * H * L * hs) || !fg::extentOk(value, t, B * H * L * hs)) return kKernelRefused;
  if (!fg::extentOk(mask, t, B * L) || mask == nullptr) return kKernelRefused;
  if ((q_bias && !fg::extentOk(q_bias, t, n)) || (o_bias && !fg::extentOk(o_bias, t, n))) return kKernelRefused;
  if (pre_norm && ((ln_scale && !fg::extentOk(ln_scale, t, n)) || (ln_bias && !fg::extentOk(ln_bias, t, n))))
    return kKernelRefused;

  try {
    // Query projection, head-major [B, H, S, hs], held in float.
    const fg::InputNorm norm{{OVRA_TRANSFORMER_LAYERNORM, ln_scale, ln_bias, t, ovra_extra::enc_dec::kLayernormEps},
                             nullptr,
                             t,
                             1.0};
    fg::GemmInput x;
    int st = fg::prepareInput(x, input, t, m, n, false, 1.0, pre_norm ? &norm : nullptr);
    if (st != kKernelOk) return st;
    std::vector<float> query(static_cast<size_t>(m * n));
    fg::Epilogue eq;
    eq.bias = q_bias;
    eq.bias_dtype = t;
    st = fg::project(x, m, n, wq, n, eq, {query.data(), OVRA_DTYPE_FLOAT, 1.0, true, B, S, H, hs});
    if (st != kKernelOk) return st;

    // Attention of every (batch entry, head) over the cached keys and
    // values; the context is [B, S, H, hs], i.e. [m, n] rows.
    std::vector<float> context(static_cast<size_t>(m * n));
    std::atomic<bool> no_memory{false};
    ovra_extra::device::parallelFor(B * H, 1, [&](int64_t begin, int64_t end) {
      try {
        // Per task: keys and values [L, hs], the scaled queries [S, hs], the
        // scores and probabilities [S, L]; both products on the matrix unit.
        std::vector<float> kv(static_cast<size_t>(2 * L * hs + S * hs + 2 * S * L));
        float* kf = kv.data();
        float* vf = kf + L * hs;
        float* qs = vf + L * hs;
        float* sc = qs + S * hs;
        float* p = sc + S * L;
        for (int64_t task = begin; task < end; ++task) {
          const int64_t b = task / H, h = task % H;
          fg::loadRow(key, t, (b * H + h) * L * hs, L * hs, kf);
          fg::loadRow(value, t, (b * H + h) * L * hs, L * hs, vf);
          const float* q = query.data() + (b * H + h) * S * hs;
          for (int64_t i = 0; i < S * hs; ++i) qs[i] = q[i] * query_factor;
          ad::requireMath(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_T, S, L, hs, 1.0f, qs, KESH_MATH_FLOAT, hs, kf,
                                   KESH_MATH_FLOAT, hs, 0.0f, sc, KESH_MATH_FLOAT, L));
          for (int64_t i = 0; i < S; ++i) {
            float* row = sc + i * L;
            for (int64_t j = 0; j < L; ++j) row[j] += fg::loadValue(mask, t, b * L + j);
            ad::softmaxRow(row, p + i * L, L, [](float v) { return v; });
          }
          ad::requireMath(keshGemm(KESH_MATH_OP_N, KESH_MATH_OP_N, S, hs, L, 1.0f, p, KESH_MATH_FLOAT, L, vf,
                                   KESH_MATH_FLOAT, hs, 0.0f, context.data() + b * S * n + h * hs, KESH_MATH_FLOAT, n));
        }
      } catch (const std::bad_alloc&) {
        no_memory = true;
      }
    });
    if (no_memory) return kKernelFailed;

    // Output projection with the raw input as residual.
    fg::GemmInput c;
    st = fg::prepareInput(c, context.data(), OVRA_DTYPE_FLOAT, m, n, false, 1.0, nullptr);
    if (st != kKernelOk) return st;
    fg::Epilogue eo;
    eo.bias = o_bias;
    eo.bias_dtype = t;
    if (residual) {
      eo.residual = input;
      eo.residual_dtype = t;
    }
    return fg::project(c, m, n, wo, n, eo, {out, t, 1.0, false, B, S, H, hs});
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  } catch (...) {
    return kKernelFailed;
  }
}

}  // namespace enc_dec_attn_device

// A device function of one instance (the stub's parameters).
#define OVRA_ENC_DEC_ATTN_DEVICE_FN(NAME, DATA, WEIGHT)                                                           \
  int NAME OVRA_ENC_DEC_ATTN_CACHED_PARAMS {                                                                      \
    (void)query_filter_position;                                                                                  \
    (void)attout_filter_position;                                                                                 \
    (void)query_filter_scale;                                                                                     \
    (void)attout_filter_scale;                                                                                    \
    (void)reserved;                                                                                               \
    return ::enc_dec_attn_device::cachedLayer(                                                                    \
        DATA, WEIGHT, enc_dec_attn_out, input_tensor, enc_output_key, enc_output_value, attr_kernel_query,        \
        attout_kernel, attr_bias_query, attout_bias, enc_output_mask, layernorm_scale, layernorm_bias, batch_size, \
        dec_seq_len, head_num, max_seq_len, head_size_qk, hidden_size, data_type, weight_type,                    \
        enc_output_key_dtype, ln_res_mode, query_factor);                                                         \
  }

// The device functions and host launch stubs of one four-cluster family
// (U8 or H4): template arguments data, filter, compute type.
#define OVRA_ENC_DEC_ATTN_UNION4_FAMILY(FAMILY)                                                                      \
  namespace {                                                                                                        \
  template <typename T, typename Tw, typename Tc>                                                                    \
  OVRA_ENC_DEC_ATTN_DEVICE_FN(cached##FAMILY##Device, projection_device::dtypeOf<T>(), projection_device::dtypeOf<Tw>()) \
  }                                                                                                                  \
  template <typename T, typename Tw, typename Tc>                                                                    \
  OVRA_KERNEL_STUB_TEMPLATE(qdxTransformerEncDecAttnCached##FAMILY, (T, Tw, Tc), OVRA_ENC_DEC_ATTN_CACHED_PARAMS,    \
                            OVRA_ENC_DEC_ATTN_CACHED_ARGS)

// The image entries of a four-cluster family: <half, half, float> and
// <float, float, float>. Nullable (0-based): both biases, the layernorm scale
// and bias, the reserved pointer.
#define OVRA_ENC_DEC_ATTN_UNION4_INSTANCE_(K, FAMILY, CODE, ...)                                       \
  K("_Z32qdxTransformerEncDecAttnCached" #FAMILY "I" CODE                                               \
    "EvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_"                             \
    "43ovraTransformerLayernormResidualStructure_tf",                                                   \
    (qdxTransformerEncDecAttnCached##FAMILY<__VA_ARGS__>), (cached##FAMILY##Device<__VA_ARGS__>), 6, 7, 13, 14, 15)
#define OVRA_ENC_DEC_ATTN_UNION4_KERNELS(K, FAMILY)                      \
  OVRA_ENC_DEC_ATTN_UNION4_INSTANCE_(K, FAMILY, "DhDhf", half, half, float) \
  OVRA_ENC_DEC_ATTN_UNION4_INSTANCE_(K, FAMILY, "fff", float, float, float)

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_ATTN_DEVICE_H_
