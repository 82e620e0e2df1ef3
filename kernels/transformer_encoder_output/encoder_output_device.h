#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_DEVICE_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_DEVICE_H_
// Device side of the encoder-output kernels: for every decoder layer, the
// encoder output (layer-normalised first with the pre-layernorm flag)
// projected with the layer's K and V filters and biases, written head-first
// (docs/kernels.md, "Encoder output"). Built on the projection GEMM of
// attention projection, so that the older arches compute what the arch-592
// path computes. Device code only.
#include <cstdint>

#include "core/device_code.h"
#include "core/device/gemm.h"
#include "kernels/transformer_enc_dec_attn/enc_dec_common.h"
#include "kernels/transformer_encoder_output/transformer_encoder_output_kernels.h"

namespace encoder_output_device {

namespace fg = fuse_gemm_device;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

inline bool floatingType(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT || t == OVRA_DTYPE_HALF; }

// One launch of any of the three kernels. The input, biases, gamma and beta
// are of input_dtype, the caches of output_dtype, the filters [co, ci] of
// weight_dtype. Returns a KernelResult.
inline int encoderOutput(const void* input, const TensorPtrParam& param, const void* gamma, const void* beta,
                         int decoder_layer_num, int batch, int seq_len, int ci, int co, int head_num, int head_size,
                         ovraDataType_t output_dtype, ovraDataType_t input_dtype, ovraDataType_t weight_dtype,
                         bool pre_layernorm, bool use_bias) {
  if (!floatingType(input_dtype) || !floatingType(output_dtype) || !floatingType(weight_dtype)) return kKernelRefused;
  const int64_t L = decoder_layer_num;
  if (L < 0 || 2 * L > kTensorPtrBlock || batch < 0 || seq_len < 0 || ci < 1 || head_num < 1 || head_size < 1)
    return kKernelRefused;
  const int64_t m = static_cast<int64_t>(batch) * seq_len, k = ci, n = static_cast<int64_t>(head_num) * head_size;
  if (n != co) return kKernelRefused;
  if (L == 0 || m == 0) return kKernelOk;
  if (!fg::extentOk(input, input_dtype, m * k) || input == nullptr) return kKernelRefused;
  if (pre_layernorm && ((gamma && !fg::extentOk(gamma, input_dtype, k)) || (beta && !fg::extentOk(beta, input_dtype, k))))
    return kKernelRefused;
  // Every layer's buffers before the first write.
  for (int64_t i = 0; i < L; ++i) {
    for (int64_t slot : {i, L + i}) {
      const fg::FilterSpec w{param.ptr[kTensorPtrWeights + slot], weight_dtype, false, 1.0, nullptr, nullptr};
      if (w.data == nullptr || !fg::filterOk(w, n, k)) return kKernelRefused;
      void* out = param.ptr[kTensorPtrOutputs + slot];
      if (out == nullptr || !fg::extentOk(out, output_dtype, m * n)) return kKernelRefused;
      const void* bias = param.ptr[kTensorPtrBiases + slot];
      if (use_bias && (bias == nullptr || !fg::extentOk(bias, input_dtype, n))) return kKernelRefused;
    }
  }
  try {
    // The (normalised) input once for every layer, as the arch-592 path
    // caches it.
    const fg::InputNorm norm{
        {OVRA_TRANSFORMER_LAYERNORM, gamma, beta, input_dtype, ovra_extra::enc_dec::kLayernormEps}, nullptr,
        input_dtype, 1.0};
    fg::GemmInput x;
    int st = fg::prepareInput(x, input, input_dtype, m, k, false, 1.0, pre_layernorm ? &norm : nullptr);
    for (int64_t i = 0; i < L && st == kKernelOk; ++i) {
      for (int64_t slot : {i, L + i}) {
        if (st != kKernelOk) break;
        const fg::FilterSpec w{param.ptr[kTensorPtrWeights + slot], weight_dtype, false, 1.0, nullptr, nullptr};
        fg::Epilogue e;
        e.bias = use_bias ? param.ptr[kTensorPtrBiases + slot] : nullptr;
        e.bias_dtype = input_dtype;
        const fg::OutputSpec o{param.ptr[kTensorPtrOutputs + slot], output_dtype, 1.0, true, batch, seq_len,
                               head_num, head_size};
        st = fg::project(x, m, k, w, n, e, o);
      }
    }
    return st;
  } catch (...) {
    return kKernelFailed;
  }
}

}  // namespace encoder_output_device

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_DEVICE_H_
