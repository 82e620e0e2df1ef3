// The two test-case records of ovraTransformerSelfAttn: the decoder's
// ("transformer_decoder_self_attn") and the encoder's ("transformer_self_attn").
// The entry point opens the recording scope before it routes by arch, so a
// call yields one case whatever route runs it. Part of the entry's module
// (its verbose key is transformer_self_attn).
#include "kernels/transformer_self_attn/transformer_self_attn.h"

#include <cstdint>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/tensor.h"
#include "vusk.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// Records a replayable test case of one self-attention call, for either the decoder or the encoder
// path. Each recorder returns at once when the scope is inactive. Otherwise it reads shapes from
// the tensor descriptors, then lists every input and output with a distribution name and two
// numbers. It adds the scalar parameters, the comparison thresholds and the handle, then
// serializes. Both recorders read the descriptor's stored fields, so its setters must have run
// before the call. The define makes this file's verbose lines share the entry file's source name.
#define OVRA_VLOG_SOURCE "transformer_self_attn.cpp"

namespace ovra_extra {
namespace self_attn {

void genCaseDecoder(gen_case::GenCaseScope& rec, ovraHandle_t handle, const ovraTransformerSelfAttnStruct* desc,
                    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                    const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                    ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
                    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
                    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight,
                    const void* woweight, ovraTensorDescriptor_t desc_wobias, const void* wobias,
                    ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx,
                    const void* curr_idx, ovraTensorDescriptor_t desc_key_cache, const void* key_cache,
                    ovraTensorDescriptor_t desc_value_cache, const void* value_cache,
                    ovraTensorDescriptor_t desc_best_beams_cache, const void* best_beams_cache,
                    ovraTensorDescriptor_t desc_output, const void* output) {
  // With an inactive scope nothing is read, including the device copy below.
  if (!rec) return;
  const TensorView kc = readTensor(desc_key_cache);
  const int batch_size = kc.dims[0], beam_size = kc.dims[1];
  // The sequence length comes from axis 3 of a five-dimensional key cache and from axis 2
  // otherwise. Example: a cache of [2, 4, 8, 64, 32] gives seq_len 64.
  const int seq_len = kc.dim == 5 ? kc.dims[3] : kc.dims[2];
  const ovraDataType_t weight_dtype = readTensor(desc_qweight).dtype;
  const int ngroup = readTensor(desc_best_beams_cache).dims[1];

  rec.handle(handle);
  rec.input("input0", input, desc_input, 0.5, -0.5, "UNIFORM");
  rec.input("wq", qweight, desc_qweight, 0, 0.35, "GAUSSIAN");
  rec.input("wk", kweight, desc_kweight, 0, 0.35, "GAUSSIAN");
  rec.input("wv", vweight, desc_vweight, 0, 0.35, "GAUSSIAN");
  rec.input("bq", qbias, desc_qbias, 0.5, -0.5, "UNIFORM");
  rec.input("bk", kbias, desc_kbias, 0.5, -0.5, "UNIFORM");
  rec.input("bv", vbias, desc_vbias, 0.5, -0.5, "UNIFORM");
  rec.input("wo", woweight, desc_woweight, 0, 0.35, "GAUSSIAN");
  rec.input("bo", wobias, desc_wobias, 0, 0.35, "GAUSSIAN");
  rec.input("norm_scale", norm_scale, desc_norm_scale, 0.5, -0.5, "UNIFORM");
  rec.input("norm_bias", norm_bias, desc_norm_bias, 0.5, -0.5, "UNIFORM");
  // The trailing true and the bound of seq_len - 1 keep a recorded frame index inside the cache's
  // sequence axis. The beam index below is bounded by beam_size - 1 in the same way.
  rec.input("nframe", curr_idx, desc_curr_idx, seq_len - 1, 0, "UNIFORM", true);
  rec.input("k", key_cache, desc_key_cache, 0.5, -0.5, "UNIFORM");
  rec.input("v", value_cache, desc_value_cache, 0.5, -0.5, "UNIFORM");
  rec.input("best_beam_cache", best_beams_cache, desc_best_beams_cache, beam_size - 1, 0, "UNIFORM", true);
  rec.data(false, "output0", output, desc_output, 0.5, -0.5, "UNIFORM", false);

  rec.param("batch_size", batch_size)
      .param("beam_size", beam_size)
      .param("head_num", desc->head_num)
      .param("head_size", desc->head_size_qk)
      .param("seq_len", seq_len)
      .param("ngroup", ngroup);
  int32_t nframe = 0;
  // Copies the first 32-bit value of curr_idx from device memory, so curr_idx must hold at least
  // one int32 on the device.
  vuskMemcpy(&nframe, curr_idx, sizeof nframe, VUSK_MEM_TRANS_DIR_DEV2HOST);
  rec.param("nframe", nframe).param("layernorm_mode", desc->layernorm_res_mode).param("use_bias", desc->use_bias);

  const bool int16_weights = weight_dtype == OVRA_DTYPE_INT16;
  // Int16 weights get thresholds ten times tighter: 0.003 and 0.006 instead of 0.03 and 0.06.
  rec.testParam(true, true, false, int16_weights ? 0.003f : 0.03f, int16_weights ? 0.006f : 0.06f, 0.f);
  rec.serialize();
}

namespace {

// DIFF1 and DIFF2 threshold of an encoder case.
float encoderThreshold(ovraDataType_t weight_dtype, ovraDataType_t input_dtype,
                       const ovraTransformerSelfAttnStruct& d) {
  // The weight type decides first, and only float-like weights reach the compute/input pairs.
  // Example: compute HALF with a FLOAT input gives 0.005. Full float with use_hp_active gives
  // 0.00001. Any other case gives 0.003.
  const ovraDataType_t c = d.compute_dtype;
  if (weight_dtype == OVRA_DTYPE_INT16) return 0.003f;
  if (weight_dtype == OVRA_DTYPE_INT8) return 0.05f;
  if (c == OVRA_DTYPE_HALF && input_dtype == OVRA_DTYPE_HALF) return 0.005f;
  if (c == OVRA_DTYPE_FLOAT && input_dtype == OVRA_DTYPE_HALF) return 0.003f;
  if (c == OVRA_DTYPE_HALF && input_dtype == OVRA_DTYPE_FLOAT) return 0.005f;
  if (c == OVRA_DTYPE_FLOAT && input_dtype == OVRA_DTYPE_FLOAT && d.use_hp_active) return 0.00001f;
  return 0.003f;
}

// Elements of a shape: negative extents count as 0, and so does a product
// past 64 bits (such a buffer is described, never copied).
template <typename D>
uint64_t elementCount(const D* dims, int rank) {
  // Rank 0 gives 1, the element count of a scalar.
  uint64_t n = 1;
  for (int i = 0; i < rank; ++i)
    if (__builtin_mul_overflow(n, static_cast<uint64_t>(dims[i] > 0 ? dims[i] : 0), &n)) return 0;
  return n;
}

}  // namespace

void genCaseEncoder(gen_case::GenCaseScope& rec, ovraHandle_t handle, const ovraTransformerSelfAttnStruct* desc,
                    ovraTensorDescriptor_t desc_input, const void* input, ovraTensorDescriptor_t desc_qweight,
                    const void* qweight, ovraTensorDescriptor_t desc_kweight, const void* kweight,
                    ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
                    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias,
                    ovraTensorDescriptor_t desc_vbias, const void* vbias, ovraTensorDescriptor_t desc_woweight,
                    const void* woweight, ovraTensorDescriptor_t desc_wobias, const void* wobias,
                    ovraTensorDescriptor_t desc_mask, const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
                    const void* valid_token, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
                    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_output,
                    const void* output, ovraTensorDescriptor_t desc_value_output, const void* value_output) {
  if (!rec) return;
  const ovraTransformerSelfAttnStruct& d = *desc;
  const TensorView in = readTensor(desc_input);
  const ovraDataType_t weight_dtype = readTensor(desc_qweight).dtype;
  // In pack mode the batch comes from the valid-token tensor and the token count from max_seq_len.
  // Otherwise both come from the first two input axes.
  const bool pack = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  const int batch = pack ? readTensor(desc_valid_token).dims[0] : in.dims[0];
  const int token = pack ? d.max_seq_len : in.dims[1];
  // A rank outside 0 to 8 is treated as 0, which records an empty shape.
  const int rank = in.dim >= 0 && in.dim <= 8 ? in.dim : 0;
  std::vector<int64_t> input_shape(in.dims, in.dims + rank);
  if (rank >= 1) input_shape[0] = batch;
  if (rank >= 2) input_shape[1] = token;
  // A packed input holds fewer tokens than [batch, max_seq_len]: its values
  // are then described, not copied past the caller's buffer.
  const void* input_data = elementCount(input_shape.data(), rank) <= elementCount(in.dims, rank) ? input : nullptr;
  // The valid-token values are recorded as [batch] int32: copied only when the
  // caller's descriptor says its buffer holds that many (outside pack mode the
  // tensor is optional and may be shorter), otherwise described.
  const int64_t valid_token_shape[1] = {batch};
  const TensorView vt = readTensor(desc_valid_token);
  size_t vt_element = 0;
  // Element size comes from the descriptor's dtype. A failed read, a rank outside 1 to 8 or an
  // unknown dtype leaves the size unknown, and the data is then only described.
  const bool vt_known = vt.status == OVRA_STATUS_SUCCESS && vt.dim >= 1 && vt.dim <= 8 &&
                        ovraGetSizeOfDataType(vt.dtype, &vt_element) == OVRA_STATUS_SUCCESS && vt_element > 0;
  const uint64_t vt_elements = vt_known ? elementCount(vt.dims, vt.dim) : 0;
  // The division guard keeps the byte product from wrapping. Example: batch 4 needs 16 bytes, so
  // an int32 tensor of [4] is copied, while [2] gives only 8 bytes and is not.
  const bool vt_holds_batch = vt_known && vt_elements <= UINT64_MAX / vt_element &&
                              vt_elements * vt_element >= static_cast<uint64_t>(batch > 0 ? batch : 0) * sizeof(int32_t);
  const void* valid_token_data = vt_holds_batch ? valid_token : nullptr;
  constexpr double kWeightSigma = 0.0441941738242;

  rec.data(true, "input_data", input_data, rank, input_shape.data(), in.dtype, OVRA_LAYOUT_ARRAY, 0.5, -0.5, "UNIFORM",
           false);
  rec.input("qweight", qweight, desc_qweight, 0, kWeightSigma, "GAUSSIAN");
  rec.input("kweight", kweight, desc_kweight, 0, kWeightSigma, "GAUSSIAN");
  rec.input("vweight", vweight, desc_vweight, 0, kWeightSigma, "GAUSSIAN");
  rec.input("qbias", qbias, desc_qbias, 1, -1, "UNIFORM");
  rec.input("kbias", kbias, desc_kbias, 1, -1, "UNIFORM");
  rec.input("vbias", vbias, desc_vbias, 1, -1, "UNIFORM");
  rec.input("oweight", woweight, desc_woweight, 0, kWeightSigma, "GAUSSIAN");
  rec.input("obias", wobias, desc_wobias, 1, -1, "UNIFORM");
  rec.input("mask", mask_vec, desc_mask, 5, -3, "UNIFORM");
  rec.input("norm_scale", norm_scale, desc_norm_scale, 0.1, -0.1, "UNIFORM");
  rec.input("norm_bias", norm_bias, desc_norm_bias, 0.1, -0.1, "UNIFORM");
  // The data is recorded as a one-axis [batch] int32 array whatever the caller's dtype and shape.
  rec.data(true, "valid_token", valid_token_data, 1, valid_token_shape, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY, 10, -10,
           "UNIFORM", true);
  rec.data(false, "out", output, desc_output, 0, 0.1, "GAUSSIAN", false);
  rec.data(false, "value_out", value_output, desc_value_output, 0, 0.1, "GAUSSIAN", false);

  // Only the query's after-GEMM flag and the first online-quant slot are recorded for these flags.
  rec.param("batch_size", batch)
      .param("token", token)
      .param("head_num", d.head_num)
      .param("head_size_qk", d.head_size_qk)
      .param("head_size_v", d.head_size_v)
      .param("hidden_size", d.hidden_size)
      .param("query_factor", d.query_factor)
      .param("layernorm_res_mode", d.layernorm_res_mode)
      .param("mask_mode", d.mask_mode)
      .param("online_quant", d.online_quant[0])
      .param("use_bias", d.use_bias)
      .param("use_value_output", d.use_value_output)
      .param("use_aftergemm_quant", d.use_query_aftergemm_quant)
      .param("compute_dtype", d.compute_dtype)
      .param("residual_input_quant", d.residual_input_quant)
      .param("after_qk_factor", d.after_qk_factor)
      .param("use_hp_active", d.use_hp_active);
  rec.handle(handle);
  // One threshold serves both diff limits, unlike the decoder's pair.
  const float t = encoderThreshold(weight_dtype, in.dtype, d);
  rec.testParam(true, true, false, t, t, 0.f);
  rec.serialize();
}

}  // namespace self_attn
}  // namespace ovra_extra
