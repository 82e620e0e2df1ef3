// Encoder-decoder (cross) attention: the descriptor, the workspace query and
// the operator's front (checks, record, the choice between the cached kernels
// of the older arches and the arch-592 composition, with the cached path's
// log captured), and the cached path itself (launch policy, limits, one fused
// kernel).
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn.h"

#include <cmath>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "core/decoding_policy.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_host_590.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_kernels.h"

namespace {

using ovra_extra::readTensor;
using ovra_extra::TensorView;
using ovra_extra::gen_case::GenCaseScope;

// Prefix of this operator's check messages, passed to every OP_CHECK and OP_CHECK_MSG here.
constexpr const char* kOp = "transformer_enc_dec_attn";
// API name handed to refuseStructure when the composition has no projection structures for the
// mode.
constexpr const char* kApi = "ovraTransformerEncDecAttn";
// Bits per byte, as the 32-bit size checks spell it.
constexpr int BIT_NUM = 8;
using std::pow;

// Whether this file's level-5 verbose lines are on (the second replay site
// of the captured log).
bool verbose5() {
  // Evaluated once, on first call, and then reused for the rest of the process.
  static const bool on = ovra_extra::internal::LogMessage::VmoduleActivated(__FILE__, 5);
  return on;
}

// What the front hands to the cached path (read only).
struct CachedCall {
  // The caller's handle. The cached path passes it only to the launch policy, which reads the
  // device from it.
  ovraHandle_t handle;
  vuskQueue_t queue;
  // Arch number. The Union1 family requires it to be 372.
  int arch;
  ovraDataType_t data_type, weight_type;
  // hidden_size is head_num x head_size_qk. max_seq_len_pad is max_seq_len rounded up to a
  // multiple of 64 and is used only in a size check.
  int batch_size, dec_seq_len, head_num, head_size_qk, head_size_v, max_seq_len, max_seq_len_pad, hidden_size;
  float query_factor;
  ovraTransformerLayernormResidualStructure_t ln_res_mode;
  // When false, both bias pointers reach the kernel as null.
  bool use_bias;
  // Views already read from the descriptors, so the cached path checks the caches, mask and output
  // without reading those descriptors again.
  TensorView key, value, mask, out;
  // Fixed-point positions and scales read from the two filter descriptors and forwarded unchanged
  // to the kernel.
  int query_filter_position, attout_filter_position;
  float query_filter_scale, attout_filter_scale;
  // The layernorm descriptors are kept here only so the no-layernorm modes can require them to be
  // null.
  ovraTensorDescriptor_t layernorm_scale_desc, layernorm_bias_desc;
  const void *layernorm_scale, *layernorm_bias;
  const void *input_tensor, *attr_kernel_query, *attr_bias_query, *enc_output_key, *enc_output_value,
      *enc_output_mask, *attout_kernel, *attout_bias;
  void* enc_dec_attn_out;
};

// Launch policy of the cached kernels: four cores per cluster; the cluster
// limit of the calling thread's context picks Union1 {4, 1, 1} (1 to 3),
// Union4 {16, 1, 1} (4, 6) or Union4 {16, 2, 1} (8).
ovraStatus_t policyFuncCached(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                              ovraDataType_t /*data_type*/) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int core_num = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // The cluster limit comes from the calling thread's current context, not from the handle, so two
  // threads on the same handle can get different launch shapes.
  const int union_number = ovra_extra::runtime::getClusterLimitCapability(ctx);
  OP_CHECK_MSG(core_num == 4, OVRA_STATUS_MISMATCH, "[ovraTransformerEncDecAttn]: failed to choose kernel to launch.");
  VLOG(5) << "union_number: " << union_number << ", core_num_per_cluster: " << core_num;
  // Limits 5, 7 and anything outside 1 to 8 fall to the default branch and are refused.
  switch (union_number) {
    case 1:
    case 2:
    case 3:
      *k_type = VUSK_FUNC_TYPE_UNION1;
      *k_dim = {4, 1, 1};
      return OVRA_STATUS_SUCCESS;
    case 4:
    case 6:
      *k_type = VUSK_FUNC_TYPE_UNION4;
      *k_dim = {16, 1, 1};
      return OVRA_STATUS_SUCCESS;
    case 8:
      *k_type = VUSK_FUNC_TYPE_UNION4;
      *k_dim = {16, 2, 1};
      return OVRA_STATUS_SUCCESS;
    default:
      LOG_ERROR << "ovraTransformerEncDecAttn failed to choose kernel to launch.";
      return OVRA_STATUS_MISMATCH;
  }
}

// A cache [n > 0, head_num, max_seq_len, head size] of the data type: its
// six lines ("<stem>_dtype == data_type" ... "<stem>_dims[3] == <head size name>").
ovraStatus_t checkCache(const char* stem, const TensorView& t, ovraDataType_t data_type, int head_num,
                        int max_seq_len, int head_size, const char* head_size_name) {
  // The six checks run in a fixed order, so the first failing one decides the message. A cache
  // with a wrong type is reported as such even when its shape is also wrong.
  OP_CHECK_MSG(t.dtype == data_type, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_dtype == data_type. ");
  OP_CHECK_MSG(t.dim == 4, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_dim == 4. ");
  OP_CHECK_MSG(t.dims[0] > 0, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_dims[0] > 0. ");
  OP_CHECK_MSG(t.dims[1] == head_num, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << stem << "_dims[1] == head_num. ");
  OP_CHECK_MSG(t.dims[2] == max_seq_len, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << stem << "_dims[2] == max_seq_len. ");
  OP_CHECK_MSG(t.dims[3] == head_size, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << stem << "_dims[3] == " << head_size_name << ". ");
  return OVRA_STATUS_SUCCESS;
}

// The cached path: policy, the limits of the chosen family, the shapes of
// the caches and the mask, one kernel. On success it ends the call's record.
ovraStatus_t encDecAttnCached(const CachedCall& c, GenCaseScope& rec) {
  const ovraHandle_t handle = c.handle;
  const int batch_size = c.batch_size, dec_seq_len = c.dec_seq_len, head_num = c.head_num;
  const int head_size_qk = c.head_size_qk, head_size_v = c.head_size_v, max_seq_len = c.max_seq_len;
  const int max_seq_len_pad = c.max_seq_len_pad, hidden_size = c.hidden_size;
  const ovraDataType_t data_type = c.data_type, weight_type = c.weight_type;
  const ovraTransformerLayernormResidualStructure_t ln_res_mode = c.ln_res_mode;
  const float query_factor = c.query_factor;
  const ovraTensorDescriptor_t layernorm_scale_desc = c.layernorm_scale_desc;
  const ovraTensorDescriptor_t layernorm_bias_desc = c.layernorm_bias_desc;
  const void* const layernorm_scale = c.layernorm_scale;
  const void* const layernorm_bias = c.layernorm_bias;

  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncCached(handle, &k_dim, &k_type, data_type));

  // The Union1 family accepts only the arch-372 half-precision configuration: 4 heads, up to 512
  // cached positions, up to 12 decoder steps, hidden size 256, 512 or 768, and the pre-layernorm
  // inside-residual mode.
  if (k_type == VUSK_FUNC_TYPE_UNION1) {
    OP_CHECK_MSG(c.arch == 372, OVRA_STATUS_MISMATCH,
                 "ovraTransformerEncDecAttn only support QDX370 if cluster capacity "
                     << "is less than 4.");
    OP_CHECK(kOp, weight_type == OVRA_DTYPE_HALF);
    OP_CHECK(kOp, data_type == OVRA_DTYPE_HALF);
    OP_CHECK(kOp, head_num == 4);
    OP_CHECK(kOp, max_seq_len <= 512);
    OP_CHECK(kOp, dec_seq_len <= 12);
    OP_CHECK(kOp, (hidden_size == 256 || hidden_size == 512 || hidden_size == 768));
    OP_CHECK(kOp, ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL);
  } else {
    // The union-4 families accept up to 128 sequences, up to 32 decoder steps and 4, 8, 12 or 16
    // heads.
    OP_CHECK(kOp, batch_size <= 128);
    OP_CHECK(kOp, dec_seq_len <= 32);
    OP_CHECK(kOp, (head_num == 4 || head_num == 8 || head_num == 12 || head_num == 16));
    // Head sizes up to 64 allow 512 cached positions. Larger head sizes, up to 128, require 4
    // heads and at most 128 positions.
    if (head_size_qk <= 64) {
      OP_CHECK(kOp, max_seq_len <= 512);
    } else {
      OP_CHECK(kOp, head_size_qk <= 128);
      OP_CHECK(kOp, head_num == 4);
      OP_CHECK(kOp, max_seq_len <= 128);
    }
    OP_CHECK(kOp, data_type == weight_type);
    OP_CHECK(kOp, (ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL ||
                   ln_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL ||
                   ln_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL));
    // Modes without layernorm must not pass layernorm tensors. Both descriptors and both pointers
    // have to be null.
    if (ln_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL ||
        ln_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL) {
      OP_CHECK(kOp, layernorm_scale_desc == NULL);
      OP_CHECK(kOp, layernorm_scale == NULL);
      OP_CHECK(kOp, layernorm_bias_desc == NULL);
      OP_CHECK(kOp, layernorm_bias == NULL);
    }
  }

  const ovraDataType_t enc_output_key_dtype = c.key.dtype;
  const int* enc_output_key_dims = c.key.dims;
  const int* enc_output_value_dims = c.value.dims;
  const ovraDataType_t enc_output_mask_dtype = c.mask.dtype;
  const int enc_output_mask_dim = c.mask.dim;
  const int mask_dim = enc_output_mask_dim;
  const int* enc_output_mask_dims = c.mask.dims;
  OP_CHECK(kOp, head_size_qk > 0);
  OP_CHECK(kOp, head_size_v > 0);
  OP_CHECK(kOp, max_seq_len > 0);
  // The byte size of a float copy of the input must stay below 2^31 - 1, computed in size_t. For
  // example, 128 x 32 x 2048 x 4 = 33,554,432 passes.
  OP_CHECK(kOp, sizeof(float) * batch_size * dec_seq_len * hidden_size < pow(2, sizeof(int) * BIT_NUM - 1) - 1);
  // The same cap applied to the padded cache length. For example, max_seq_len 500 pads to 512, so
  // the check uses batch_size x 512 x hidden_size floats.
  OP_CHECK(kOp, sizeof(float) * batch_size * max_seq_len_pad * hidden_size < pow(2, 31) - 1);
  // The query scale must be positive; zero and negative factors are refused.
  OP_CHECK(kOp, query_factor > 0);
  OVRA_RETURN_IF_FAILED(checkCache("enc_output_key", c.key, data_type, head_num, max_seq_len, head_size_qk,
                                   "head_size_qk"));
  OVRA_RETURN_IF_FAILED(checkCache("enc_output_value", c.value, data_type, head_num, max_seq_len, head_size_v,
                                   "head_size_v"));
  OP_CHECK(kOp, enc_output_mask_dtype == data_type);
  // The mask must have rank at least 2: first dimension batch_size, last max_seq_len, and every
  // middle dimension 1. For example, [B, 1, 1, L] passes and [B, 2, L] fails.
  OP_CHECK(kOp, enc_output_mask_dim >= 2);
  OP_CHECK(kOp, enc_output_mask_dims[0] == batch_size);
  OP_CHECK(kOp, enc_output_mask_dims[mask_dim - 1] == max_seq_len);
  for (int idx = 1; idx < mask_dim - 1; ++idx) OP_CHECK(kOp, enc_output_mask_dims[idx] == 1);
  // The kernels read every value head with the query's head size, and
  // batch_size entries of both caches; they write batch_size x dec_seq_len
  // output rows.
  OP_CHECK(kOp, head_size_v == head_size_qk);
  OP_CHECK(kOp, enc_output_key_dims[0] >= batch_size);
  OP_CHECK(kOp, enc_output_value_dims[0] >= batch_size);
  // Formed in 64 bits from the output's first two dimensions. It must cover batch_size x
  // dec_seq_len rows, so extra rows are allowed and left unwritten.
  const int64_t enc_dec_attn_out_rows = static_cast<int64_t>(c.out.dims[0]) * c.out.dims[1];
  OP_CHECK(kOp, enc_dec_attn_out_rows >= batch_size * dec_seq_len);

  // The kernels learn of a missing bias only through its pointer.
  void* const q_bias = c.use_bias ? const_cast<void*>(c.attr_bias_query) : nullptr;
  // q_bias and o_bias are both taken from use_bias, so the two biases are either both passed or
  // both null.
  void* const o_bias = c.use_bias ? const_cast<void*>(c.attout_bias) : nullptr;
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, c.queue};
  // Every family takes the same argument list, so one lambda serves all five stubs. The reserved
  // pointer is always null.
  auto launch = [&](const char* text, auto stub) {
    return ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, text, stub, c.enc_dec_attn_out, const_cast<void*>(c.input_tensor),
        const_cast<void*>(c.enc_output_key), const_cast<void*>(c.enc_output_value),
        const_cast<void*>(c.attr_kernel_query), const_cast<void*>(c.attout_kernel), q_bias, o_bias,
        c.query_filter_position, c.attout_filter_position, c.query_filter_scale, c.attout_filter_scale,
        const_cast<void*>(c.enc_output_mask), const_cast<void*>(layernorm_scale), const_cast<void*>(layernorm_bias),
        static_cast<void*>(nullptr), batch_size, dec_seq_len, head_num, max_seq_len, head_size_qk, hidden_size,
        data_type, weight_type, enc_output_key_dtype, ln_res_mode, query_factor);
  };
  ovraStatus_t status;
  if (k_type == VUSK_FUNC_TYPE_UNION1) {
    VLOG(5) << "Launch Kernel qdxTransformerEncDecAttnCachedU1 <<<Union" << 1 << ", " << k_dim.x << ", " << k_dim.y
            << ", " << k_dim.z << ">>>";
    status = launch("qdxTransformerEncDecAttnCachedU1<<<k_dim, k_type, queue>>>", &qdxTransformerEncDecAttnCachedU1);
  } else {
    VLOG(5) << "Launch Kernel qdxTransformerEncDecAttnCachedU8 <<<Union" << 4 << ", " << k_dim.x << ", " << k_dim.y
            << ", " << k_dim.z << ">>>";
    // The U8 family runs only for head size 64. Every other accepted head size, below 64 or from
    // 65 to 128, takes the H4 family.
    const bool u8 = head_size_qk == 64;
    if (data_type == OVRA_DTYPE_HALF) {
      status = u8 ? launch("qdxTransformerEncDecAttnCachedU8<half, half, float><<<k_dim, k_type, queue>>>",
                           &qdxTransformerEncDecAttnCachedU8<half, half, float>)
                  : launch("qdxTransformerEncDecAttnCachedH4<half, half, float><<<k_dim, k_type, queue>>>",
                           &qdxTransformerEncDecAttnCachedH4<half, half, float>);
    } else {
      status = u8 ? launch("qdxTransformerEncDecAttnCachedU8<float, float, float><<<k_dim, k_type, queue>>>",
                           &qdxTransformerEncDecAttnCachedU8<float, float, float>)
                  : launch("qdxTransformerEncDecAttnCachedH4<float, float, float><<<k_dim, k_type, queue>>>",
                           &qdxTransformerEncDecAttnCachedH4<float, float, float>);
    }
  }
  // A failed launch returns with the record still open; the caller's later returns close it.
  if (status != OVRA_STATUS_SUCCESS) return status;
  // Success is the only exit that closes the record here.
  rec.close();
  return OVRA_STATUS_SUCCESS;
}

// The recorded names of the layernorm and residual structures.
const char* structureName(int ln_res_mode) {
  static const char* const kNames[8] = {
      "TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL",       "TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL",
      "TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL",      "TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL",
      "TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL",  "TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL",
      "TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL", "TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL"};
  return ln_res_mode >= 0 && ln_res_mode < 8 ? kNames[ln_res_mode] : nullptr;
}

// A [hidden_size] tensor of the input's type, checked in the operator's
// order: "<stem> != NULL" and "<stem>_desc != NULL" (the pointer first, or
// the descriptor first), then its type, rank and width.
ovraStatus_t checkVector(const char* stem, bool pointer_first, const void* ptr, ovraTensorDescriptor_t desc,
                         ovraDataType_t data_type, int hidden_size) {
  // Two passes run the pointer and descriptor null checks in the requested order. With
  // pointer_first set, pass 0 checks the pointer and pass 1 the descriptor; otherwise the
  // descriptor comes first. The biases use pointer first and the layernorm tensors descriptor
  // first.
  for (int pass = 0; pass < 2; ++pass) {
    if ((pass == 0) == pointer_first) {
      OP_CHECK_MSG(ptr != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << " != NULL. ");
    } else {
      OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_desc != NULL. ");
    }
  }
  // Read only after both null checks have passed, so a null descriptor never reaches readTensor.
  const TensorView t = readTensor(desc);
  OP_CHECK_MSG(t.dtype == data_type, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_dtype == data_type. ");
  OP_CHECK_MSG(t.dim == 1, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << stem << "_dim == 1. ");
  OP_CHECK_MSG(t.dims[0] == hidden_size, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: " << stem << "_dims[0] == hidden_size. ");
  return OVRA_STATUS_SUCCESS;
}

// Only these four structures require a layernorm scale and bias. PRE_LAYERNORM_OUTSIDE_RESIDUAL
// and POST_LAYERNORM_INSIDE_RESIDUAL are not in the list, so their layernorm tensors go unchecked.
bool layernormChecked(int ln_res_mode) {
  return ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL ||
         ln_res_mode == OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL ||
         ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL ||
         ln_res_mode == OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL;
}

}  // namespace

// Creation is delegated to createDescriptor, which receives the API name and parameter name.
ovraStatus_t trelk__ovraCreateTransformerEncDecAttnDescriptor(
    ovraTransformerEncDecAttnDescriptor_t* transformer_enc_dec_attn_desc) {
  return ovra_extra::host::createDescriptor("ovraCreateTransformerEncDecAttnDescriptor",
                                            "transformer_enc_dec_attn_desc", transformer_enc_dec_attn_desc);
}

// Overwrites every field of the descriptor at once and checks none of the values; the operator
// call checks them later.
ovraStatus_t trelk__ovraSetTransformerEncDecAttnDescriptor_v2(ovraTransformerEncDecAttnDescriptor_t desc, int head_num,
                                                              int head_size_qk, int head_size_v, int max_seq_len,
                                                              float query_factor,
                                                              ovraTransformerLayernormResidualStructure_t ln_res_mode,
                                                              bool use_bias) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetTransformerEncDecAttnDescriptor fail. Pass NULL to this API.");
  *desc = ovraTransformerEncDecAttnStruct{head_num, head_size_qk, head_size_v, max_seq_len, query_factor, ln_res_mode,
                                          use_bias};
  return OVRA_STATUS_SUCCESS;
}

// Frees the descriptor with delete, so it must come from the matching create call and must not be
// used afterwards.
ovraStatus_t trelk__ovraDestroyTransformerEncDecAttnDescriptor(ovraTransformerEncDecAttnDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroyTransformerEncDecAttnDescriptor fail. Pass NULL to this API.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// All four arguments must be non-null, including reserved. A mode with no projection structures is
// refused before any size is computed.
ovraStatus_t trelk__ovraGetTransformerEncDecAttnWorkspaceSize(ovraTransformerEncDecAttnDescriptor_t desc,
                                                              ovraTensorDescriptor_t input_desc, const void* reserved,
                                                              size_t* size) {
  OP_CHECK_MSG(desc != NULL && input_desc != NULL && reserved != NULL && size != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraGetTransformerEncDecAttnWorkspaceSize fail. Pass NULL to this API.");
  ovraTransformerLayernormResidualStructure_t query_structure, output_structure;
  if (!ovra_extra::enc_dec::projectionStructures(desc->ln_res_mode, &query_structure, &output_structure))
    return ovra_extra::enc_dec::refuseStructure("ovraGetTransformerEncDecAttnWorkspaceSize", desc->ln_res_mode);
  const size_t bytes = ovra_extra::enc_dec::workspaceBytes(desc, input_desc);
  // workspaceBytes reports a size that does not fit as SIZE_MAX, which is refused rather than
  // returned to the caller.
  OP_CHECK_MSG(bytes != SIZE_MAX, OVRA_STATUS_BAD_PARAM,
               "ovraGetTransformerEncDecAttnWorkspaceSize check failed: 12 * ovraGetTensorElementNum(input_desc) + "
               "projection workspace < SIZE_MAX. ");
  *size = bytes;
  return OVRA_STATUS_SUCCESS;
}

// Checks the handle, arch, workspace and every required pointer, shape and type, and records the
// call. It then either takes the arch-592 composition directly or tries the cached kernels first.
// Only on arch 372 can the composition run after a failed cached attempt.
ovraStatus_t trelk__ovraTransformerEncDecAttn(
    ovraHandle_t handle, ovraTransformerEncDecAttnDescriptor_t transformer_enc_dec_attn_desc,
    ovraTensorDescriptor_t input_tensor_desc, const void* input_tensor, ovraTensorDescriptor_t attr_kernel_query_desc,
    const void* attr_kernel_query, ovraTensorDescriptor_t attr_bias_query_desc, const void* attr_bias_query,
    ovraTensorDescriptor_t enc_output_key_desc, const void* enc_output_key,
    ovraTensorDescriptor_t enc_output_value_desc, const void* enc_output_value,
    ovraTensorDescriptor_t enc_output_mask_desc, const void* enc_output_mask,
    ovraTensorDescriptor_t attout_kernel_desc, const void* attout_kernel, ovraTensorDescriptor_t attout_bias_desc,
    const void* attout_bias, ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
    ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t enc_dec_attn_out_desc, void* enc_dec_attn_out) {
  // Step 1: handle, arch, workspace, pointers.
  OP_CHECK(kOp, handle != NULL);
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  const vuskQueue_t queue = facts.queue;
  const int arch = ovra_extra::runtime::getArch(facts.device);
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, arch));
  // workspace_size and workspace must agree: a nonzero size needs a buffer, and size 0 requires a
  // null buffer.
  if (workspace_size != 0) {
    OP_CHECK(kOp, workspace != NULL);
  } else {
    OP_CHECK(kOp, workspace == NULL);
  }
  OP_CHECK(kOp, transformer_enc_dec_attn_desc != NULL);
  OP_CHECK(kOp, enc_dec_attn_out_desc != NULL);
  OP_CHECK(kOp, enc_dec_attn_out != NULL);
  OP_CHECK(kOp, input_tensor_desc != NULL);
  OP_CHECK(kOp, input_tensor != NULL);
  OP_CHECK(kOp, attr_kernel_query_desc != NULL);
  OP_CHECK(kOp, attr_kernel_query != NULL);
  OP_CHECK(kOp, enc_output_key_desc != NULL);
  OP_CHECK(kOp, enc_output_key != NULL);
  OP_CHECK(kOp, enc_output_value_desc != NULL);
  OP_CHECK(kOp, enc_output_value != NULL);
  OP_CHECK(kOp, enc_output_mask_desc != NULL);
  OP_CHECK(kOp, enc_output_mask != NULL);
  OP_CHECK(kOp, attout_kernel_desc != NULL);
  OP_CHECK(kOp, attout_kernel != NULL);

  const ovraTransformerEncDecAttnStruct& desc = *transformer_enc_dec_attn_desc;
  const int head_num = desc.head_num, head_size_qk = desc.head_size_qk, head_size_v = desc.head_size_v;
  const int max_seq_len = desc.max_seq_len;
  const float query_factor = desc.query_factor;
  const ovraTransformerLayernormResidualStructure_t ln_res_mode = desc.ln_res_mode;
  const bool use_bias = desc.use_bias;
  // Both in 32-bit arithmetic (wrapping, as the kernels' int sizes would).
  const int hidden_size = static_cast<int>(static_cast<int64_t>(head_num) * head_size_qk);
  // Rounds up to a multiple of 64. For example, 100 becomes 128, 128 stays 128 and 129 becomes
  // 192.
  const int max_seq_len_pad = static_cast<int>((static_cast<int64_t>(max_seq_len) + 63) / 64 * 64);
  int query_filter_position = 0, attout_filter_position = 0;
  float query_filter_scale = 1.f, attout_filter_scale = 1.f;
  // The filter positions and scales are read before any shape check and are forwarded to the
  // cached kernels only.
  ovraGetTensorDescriptorPositionAndScale(attr_kernel_query_desc, &query_filter_position, &query_filter_scale);
  ovraGetTensorDescriptorPositionAndScale(attout_kernel_desc, &attout_filter_position, &attout_filter_scale);

  // Step 2: shapes and data types.
  PLAIN_CHECK(input_tensor != NULL);
  const TensorView input = readTensor(input_tensor_desc);
  const int input_tensor_dim = input.dim;
  const int* input_tensor_dims = input.dims;
  const ovraDataType_t data_type = input.dtype;
  OP_CHECK(kOp, input_tensor_dim == 3);
  OP_CHECK(kOp, input_tensor_dims[0] > 0);
  OP_CHECK(kOp, input_tensor_dims[1] > 0);
  // The input's last dimension must equal head_num x head_size_qk.
  OP_CHECK(kOp, input_tensor_dims[2] == hidden_size);
  OP_CHECK(kOp, (data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT));
  const int batch_size = input_tensor_dims[0], dec_seq_len = input_tensor_dims[1];

  PLAIN_CHECK(attr_kernel_query != NULL);
  const TensorView query_filter = readTensor(attr_kernel_query_desc);
  const int attr_kernel_query_dim = query_filter.dim;
  const int* attr_kernel_query_dims = query_filter.dims;
  const ovraDataType_t weight_type = query_filter.dtype;
  OP_CHECK(kOp, attr_kernel_query_dim == 2);
  OP_CHECK(kOp, attr_kernel_query_dims[0] == hidden_size);
  OP_CHECK(kOp, attr_kernel_query_dims[1] == hidden_size);
  OP_CHECK(kOp, (weight_type == OVRA_DTYPE_HALF || weight_type == OVRA_DTYPE_FLOAT));

  // Bias tensors are checked only when the descriptor enables them; otherwise their arguments are
  // not inspected.
  if (use_bias) {
    OVRA_RETURN_IF_FAILED(checkVector("attr_bias_query", true, attr_bias_query, attr_bias_query_desc, data_type,
                                      hidden_size));
    OVRA_RETURN_IF_FAILED(checkVector("attout_bias", true, attout_bias, attout_bias_desc, data_type, hidden_size));
  }

  PLAIN_CHECK(enc_output_key != NULL);
  const TensorView key = readTensor(enc_output_key_desc);
  PLAIN_CHECK(enc_output_value != NULL);
  const TensorView value = readTensor(enc_output_value_desc);
  PLAIN_CHECK(enc_output_mask != NULL);
  const TensorView mask = readTensor(enc_output_mask_desc);

  PLAIN_CHECK(attout_kernel != NULL);
  const TensorView output_filter = readTensor(attout_kernel_desc);
  const ovraDataType_t attout_kernel_dtype = output_filter.dtype;
  const int attout_kernel_dim = output_filter.dim;
  const int* attout_kernel_dims = output_filter.dims;
  OP_CHECK(kOp, attout_kernel_dtype == weight_type);
  OP_CHECK(kOp, attout_kernel_dim == 2);
  OP_CHECK(kOp, attout_kernel_dims[0] == hidden_size);
  OP_CHECK(kOp, attout_kernel_dims[1] == hidden_size);

  // Scale and bias are checked only for the four structures listed in layernormChecked.
  if (layernormChecked(ln_res_mode)) {
    OVRA_RETURN_IF_FAILED(checkVector("layernorm_scale", false, layernorm_scale, layernorm_scale_desc, data_type,
                                      hidden_size));
    OVRA_RETURN_IF_FAILED(
        checkVector("layernorm_bias", false, layernorm_bias, layernorm_bias_desc, data_type, hidden_size));
  }

  PLAIN_CHECK(enc_dec_attn_out != NULL);
  const TensorView out = readTensor(enc_dec_attn_out_desc);
  const ovraDataType_t enc_dec_attn_out_dtype = out.dtype;
  const int enc_dec_attn_out_dim = out.dim;
  const int* enc_dec_attn_out_dims = out.dims;
  // The output must have the input's type, rank 3 and hidden_size as its last dimension. Its first
  // two dimensions only need to be positive here; the cached path checks its row count.
  OP_CHECK(kOp, enc_dec_attn_out_dtype == data_type);
  OP_CHECK(kOp, enc_dec_attn_out_dim == 3);
  OP_CHECK(kOp, enc_dec_attn_out_dims[0] > 0);
  OP_CHECK(kOp, enc_dec_attn_out_dims[1] > 0);
  OP_CHECK(kOp, enc_dec_attn_out_dims[2] == hidden_size);

  // Step 3: the record, before any path runs; every later return closes it.
  GenCaseScope rec("transformer_enc_dec_attn", "TRANSFORMER_ENC_DEC_ATTN");
  if (rec) {
    const int64_t hidden_dims[1] = {hidden_size};
    rec.handle(handle);
    rec.input("input0", input_tensor, input_tensor_desc, 0.1, -0.1);
    rec.input("attr_kernel_query", attr_kernel_query, attr_kernel_query_desc, 0.1, -0.1);
    // A tensor the call uses is recorded from its own descriptor. An unused one is recorded as a
    // [hidden_size] array of the input's type, built from hidden_dims.
    auto vector = [&](const char* name, const void* ptr, ovraTensorDescriptor_t d, bool given) {
      if (given) {
        rec.input(name, ptr, d, 0.1, -0.1);
      } else {
        rec.data(true, name, ptr, 1, hidden_dims, data_type, OVRA_LAYOUT_ARRAY, 0.1, -0.1);
      }
    };
    vector("attr_bias_query", attr_bias_query, attr_bias_query_desc, use_bias);
    rec.input("enc_output_key", enc_output_key, enc_output_key_desc, 0.1, -0.1);
    rec.input("enc_output_value", enc_output_value, enc_output_value_desc, 0.1, -0.1);
    rec.input("enc_output_mask", enc_output_mask, enc_output_mask_desc, 0.1, -0.1);
    rec.input("attout_kernel", attout_kernel, attout_kernel_desc, 0.8, -0.8);
    vector("attout_bias", attout_bias, attout_bias_desc, use_bias);
    vector("layernorm_scale", layernorm_scale, layernorm_scale_desc, layernormChecked(ln_res_mode));
    vector("layernorm_bias", layernorm_bias, layernorm_bias_desc, layernormChecked(ln_res_mode));
    rec.output("enc_dec_attn_out", enc_dec_attn_out, enc_dec_attn_out_desc);
    rec.param("head_num", head_num)
        .param("head_size_qk", head_size_qk)
        .param("head_size_v", head_size_v)
        .param("max_seq_len", max_seq_len)
        .param("query_factor", query_factor);
    // An out-of-range mode records no ln_res_mode parameter.
    if (const char* name = structureName(ln_res_mode)) rec.param("ln_res_mode", name);
    rec.param("use_bias", use_bias ? "true" : "false").param("encout_mode", "TRANSFORMER_ENCOUT_NOT_DATAFORMAT");
    rec.testParam(true, true, false, 0.01f, 0.01f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // Step 4: the arch-592 road, taken directly or after the cached path.
  // `refused` tells a refusal of the road itself (no workspace, too small a
  // workspace, no structures for ln_res_mode) from a failed sub-operator.
  bool refused = false;
  // refused is set to true before the checks, so any early return from them leaves it true. It is
  // cleared just before the composition runs, so a failure inside the composition counts as a
  // sub-operator failure.
  auto road592 = [&]() -> ovraStatus_t {
    VLOG(5) << "Try launch QDX500 series kernel.";
    refused = true;
    OP_CHECK(kOp, workspace != NULL);
    ovraTransformerLayernormResidualStructure_t query_structure, output_structure;
    if (!ovra_extra::enc_dec::projectionStructures(ln_res_mode, &query_structure, &output_structure))
      return ovra_extra::enc_dec::refuseStructure(kApi, ln_res_mode);
    const size_t required_workspace_size =
        ovra_extra::enc_dec::workspaceBytes(transformer_enc_dec_attn_desc, input_tensor_desc);
    // The query's refusal (a size past 64 bits) is refused here too, even
    // against a workspace_size of SIZE_MAX.
    OP_CHECK(kOp, required_workspace_size < SIZE_MAX);
    OP_CHECK(kOp, workspace_size >= required_workspace_size);
    refused = false;
    return ovra_extra::enc_dec::encDecAttn_590(
        handle, transformer_enc_dec_attn_desc, input_tensor_desc, input_tensor, attr_kernel_query_desc,
        attr_kernel_query, attr_bias_query_desc, attr_bias_query, enc_output_key_desc, enc_output_key,
        enc_output_value_desc, enc_output_value, enc_output_mask_desc, enc_output_mask, attout_kernel_desc,
        attout_kernel, attout_bias_desc, attout_bias, layernorm_scale_desc, layernorm_scale, layernorm_bias_desc,
        layernorm_bias, enc_dec_attn_out_desc, enc_dec_attn_out, workspace, workspace_size);
  };
  // Arch 592 never tries the cached kernels.
  if (arch == 592) return road592();

  VLOG(5) << "ovraTransformerEncDecAttn: Try launch 270/370 kernel.";
  const CachedCall call{handle,
                        queue,
                        arch,
                        data_type,
                        weight_type,
                        batch_size,
                        dec_seq_len,
                        head_num,
                        head_size_qk,
                        head_size_v,
                        max_seq_len,
                        max_seq_len_pad,
                        hidden_size,
                        query_factor,
                        ln_res_mode,
                        use_bias,
                        key,
                        value,
                        mask,
                        out,
                        query_filter_position,
                        attout_filter_position,
                        query_filter_scale,
                        attout_filter_scale,
                        layernorm_scale_desc,
                        layernorm_bias_desc,
                        layernorm_scale,
                        layernorm_bias,
                        input_tensor,
                        attr_kernel_query,
                        attr_bias_query,
                        enc_output_key,
                        enc_output_value,
                        enc_output_mask,
                        attout_kernel,
                        attout_bias,
                        enc_dec_attn_out};
  // Only this thread's screen lines are captured; the log file gets every
  // line when it is logged.
  quill_extra::ScopedLogCapture capture;
  ovraStatus_t status = encDecAttnCached(call, rec);
  // Stopped before any replay, so the replayed lines and the fallback's own log are not captured
  // again.
  capture.stop();
  if (status == OVRA_STATUS_SUCCESS) {
    // On success the captured lines are replayed at the verbose level.
    capture.replay(quill_extra::kLevelVlog);
    return OVRA_STATUS_SUCCESS;
  }
  VLOG(5) << "Try launch 270/370 kernel failed. Log:\n";
  // A failed cached attempt shows its log here only when this file's level-5 verbose output is on.
  if (verbose5()) capture.replay(quill_extra::kLevelVlog);
  // Only arch 372 falls back to the composition. If the road refuses the call, its refusal status
  // is returned directly. If the composition itself fails, that failure status replaces the cached
  // status and the code goes on to report the cached log.
  if (arch == 372) {
    status = road592();
    if (status == OVRA_STATUS_SUCCESS || refused) return status;
  }
  LOG_ERROR << "Following error occurred while launching 270/370 version kernel: ";
  // The cached path's captured log is replayed at error level. The returned status is the cached
  // failure, or the composition's failure on arch 372.
  capture.replay(quill_extra::kLevelError);
  return status;
}
