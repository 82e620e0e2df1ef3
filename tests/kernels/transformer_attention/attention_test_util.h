#ifndef TESTS_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_TEST_UTIL_H_
// Shared pieces of the transformer-attention tests: one encoder call and one
// decoder call built from a plain description that tests mutate, and the
// double-precision references written from docs/kernels.md ("Transformer
// attention"), not from the device code.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/transformer_attention/transformer_attention.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace attn_test {

using ovra_test::Descriptor;
using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using Tensor = ovra_test::DeviceTensor;

constexpr ovraDataType_t F32 = OVRA_DTYPE_FLOAT, F16 = OVRA_DTYPE_HALF, BF16 = OVRA_DTYPE_BFLOAT16,
                         I8 = OVRA_DTYPE_INT8, I32 = OVRA_DTYPE_INT32;

// Owner of an attention descriptor and of a quantize descriptor.
struct AttnDesc {
  AttnDesc();
  ~AttnDesc();
  AttnDesc(const AttnDesc&) = delete;
  AttnDesc& operator=(const AttnDesc&) = delete;
  ovraTransformerAttentionDescriptor_t d = nullptr;
};
struct QuantDesc {
  QuantDesc();
  ~QuantDesc();
  QuantDesc(const QuantDesc&) = delete;
  QuantDesc& operator=(const QuantDesc&) = delete;
  ovraTransformerAttentionQuantizeDescriptor_t d = nullptr;
};

// Int8 parameters of a quantised call.
struct QuantSettings {
  int q_pos = -5, k_pos = -5, v_pos = -5, softmax_out_pos = -7, qkv_out_pos = -6;
  float q_scale = 1.0f, k_scale = 1.25f, v_scale = 0.75f, softmax_out_scale = 1.0f, qkv_out_scale = 1.5f;
};

// One encoder call: sizes, settings and the tensors made from them.
struct EncoderCall {
  // Description (tests change these before make()).
  ovraDataType_t dtype = F32;
  ovraDataType_t compute = OVRA_DTYPE_INVALID;
  ovraSeqDataLayout_t layout = OVRA_SEQDATA_NBTC;
  int batch = 2, heads_q = 4, heads_kv = 4, seq_q = 8, seq_kv = 8, head_size = 32;
  ovraAttentionMaskMode_t mask_mode = OVRA_ATTN_MASK_NONE;
  ovraDataType_t mask_dtype = OVRA_DTYPE_INVALID;  // INVALID: the mode's usual type
  bool pack = false;
  std::vector<int> lens;   // packed or N-mask lengths (empty: seq_q each)
  int packed_max = 0;      // 0: max(lens)
  bool pack_2d = true;     // packed query/key/value as 2-D {heads * tokens, hs} (else 3-D)
  int pe_type = 0;
  int rotary_dim = 0;      // types 1, 2 (0: head_size / 2)
  bool token_offset_2d = false;
  int pe_len = 0;          // 0: max(seq_q, seq_kv) + 3
  float factor = 0.125f;
  bool after_qk = false;
  ovraActivationPreference_t act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  int allow_tf32 = 0;
  int requested_mask = 0;
  QuantSettings quant;
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  size_t workspace_bytes = 0;  // a workspace of this size (0: none)
  uint32_t seed = 7;

  // Made by make(): tensors hold random values, their host copies below.
  AttnDesc desc;
  QuantDesc quant_desc;
  std::unique_ptr<Tensor> q, k, v, mask, out, bias, offsets, rot_q, rot_k, ws;
  std::vector<double> hq, hk, hv, hmask, hbias, hoffsets;
  ovraHandle_t handle = nullptr;
  // Arguments of the call (tests may replace them).
  ovraTensorDescriptor_t q_desc = nullptr, k_desc = nullptr, v_desc = nullptr, mask_desc = nullptr,
                         out_desc = nullptr;
  const void *q_ptr = nullptr, *k_ptr = nullptr, *v_ptr = nullptr, *mask_ptr = nullptr;
  void* out_ptr = nullptr;
  void* ws_ptr = nullptr;
  size_t ws_size = 0;
  const void* beams_ptr = nullptr;  // a best-beams pointer (encoder calls have none)
  bool pass_quant_desc = true;

  // A problem whose keys are too many for one pass: the split latency
  // kernel (with a workspace) or the flash kernel (without).
  EncoderCall& splitShape();
  EncoderCall& make(ovraHandle_t h);
  ovraStatus_t run();
  // The double-precision result as the output stores it (rounded to its type).
  std::vector<double> reference() const;
  // Tokens of the packed axis.
  int totalTokens() const;
  std::vector<int> lengths() const;
  bool isQuant() const { return dtype == I8; }
  ovraDataType_t floatType() const;  // the floating type of mask and bias
};

// One decoder step.
struct DecoderCall {
  ovraDataType_t dtype = F32;       // query and output
  ovraDataType_t cache_dtype = F32;  // new key/value and caches (dtype or INT8)
  ovraSeqDataLayout_t layout = OVRA_SEQDATA_NBTC;
  int batch = 2, heads_q = 4, heads_kv = 4, head_size = 32, max_len = 16;
  std::vector<int> steps = {5};  // one (shared) or one per batch entry
  int beam = 0, ngroup = 0;      // 0: no best-beams table
  int pe_type = 0;
  int rotary_dim = 0;
  int pe_len = 64;
  bool offsets_per_batch = true;
  float factor = 0.125f;
  bool after_qk = false;
  ovraActivationPreference_t act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  bool five_d_cache = false;
  uint32_t seed = 11;

  AttnDesc desc;
  QuantDesc quant_desc;
  ovraQuantizeStruct k_quant{}, v_quant{};
  std::unique_ptr<Tensor> q, k, v, kc, vc, idx, beams, out, bias, offsets, k_scale, v_scale, k_posn, v_posn;
  std::vector<double> hq, hk, hv, hkc, hvc, hbeams, hbias, hoffsets, hk_scale, hv_scale, hk_posn, hv_posn;
  ovraHandle_t handle = nullptr;
  // Arguments of the call (tests may replace them).
  ovraTensorDescriptor_t q_desc = nullptr, k_desc = nullptr, v_desc = nullptr, out_desc = nullptr;
  ovraTensorDescriptor_t idx_desc = nullptr, kc_desc = nullptr, vc_desc = nullptr, beams_desc = nullptr;
  const void *q_ptr = nullptr, *k_ptr = nullptr, *v_ptr = nullptr, *idx_ptr = nullptr, *beams_ptr = nullptr;
  void *kc_ptr = nullptr, *vc_ptr = nullptr, *out_ptr = nullptr;
  bool pass_quant_desc = true;
  std::unique_ptr<Descriptor> kc5, vc5;

  DecoderCall& make(ovraHandle_t h);
  ovraStatus_t run();
  // Expected output, and the caches after the step.
  std::vector<double> reference(std::vector<double>* key_cache = nullptr,
                                std::vector<double>* value_cache = nullptr) const;
  bool quantCache() const { return cache_dtype == I8; }
};

// The handle's queue.
vuskQueue_t queueOf(ovraHandle_t handle);

// A tolerance of DIFF1/DIFF2 for an output type and compute type.
double tolerance(ovraDataType_t dtype, ovraDataType_t compute, bool tf32);

// Launch records of kernels whose name contains `part`.
std::vector<emu::LaunchRecord> launchesOf(const std::string& part);

// The attention device's facts: default QDX590.
class AttentionTest : public DeviceTest {};

// Check and launch tests: dry mode (launches validated and logged, nothing
// runs) and the fixed clock of exact log lines.
class DryTest : public DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // The lines fn logs on this thread.
  template <typename Fn>
  std::string logOf(Fn&& fn) {
    quill_extra::ScopedLogCapture capture;
    fn();
    return capture.text();
  }
};

}  // namespace attn_test

#endif  // TESTS_KERNELS_TRANSFORMER_ATTENTION_ATTENTION_TEST_UTIL_H_
