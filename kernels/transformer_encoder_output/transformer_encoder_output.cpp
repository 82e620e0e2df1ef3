// Encoder output: the descriptor, the workspace query, the compute
// function's common front, the arch-592 path (one attention projection per
// decoder layer on private descriptors) and the older arches' checks, record
// and single kernel launch.
#include "kernels/transformer_encoder_output/transformer_encoder_output.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/smart_descriptor.h"
#include "core/tensor.h"
#include "core/util.h"
#include "core/operator_helpers.h"
#include "core/decoding_policy.h"
#include "core/transformer_descriptor_traits.h"
#include "core/attn_proj_workspace.h"
#include "core/checked_product.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_host_590.h"
#include "kernels/transformer_encoder_output/transformer_encoder_output_kernels.h"

namespace {

using ovra_extra::CheckedInt64;
using ovra_extra::readTensor;
using ovra_extra::SmartDescriptor;
using ovra_extra::TensorView;

// Names that the checks of the compute function, the descriptor setter and the workspace query
// report, one per entry point.
constexpr const char* kOp = "ovraTransformerEncoderOutput";
constexpr const char* kSet = "ovraSetTransformerEncoderOutputDescriptor";
constexpr const char* kWorkspace = "ovraGetTransformerEncoderOutputWorkspaceSize_v2";

// The older arches' share of the workspace: 40 bytes per layer and 256.
CheckedInt64 olderArchWorkspace(int decoder_layer_num) { return CheckedInt64(decoder_layer_num) * 40 + 256; }

// The structure of the layer-0 projection: a pre-layernorm or none.
ovraTransformerLayernormResidualStructure_t firstStructure(ovraTransformerLayernormMode_t mode) {
  // The setter admits only these two modes, so every other value falls to the no-layernorm branch
  // without being checked again here.
  return mode == OVRA_TRANSFORMER_PRE_LAYERNORM ? OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL
                                                : OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
}

// The arch-592 road's share of the workspace, in checked 64 bits (an input
// descriptor counts up to 2^63 elements): the layer-normalised input cached in
// the input's type, then the layer-0 projection's scratch (a pre-layernorm in
// float), as the projection's workspace query sizes it. Past 64 bits it does
// not fit; the query and the road refuse it alike.
struct Arch592Bytes {
  // The bytes of the cached layer-normalised input: the input's element count times its element
  // size.
  CheckedInt64 cache = 0;
  // The cache plus the layer-0 projection's scratch, which is what the workspace query reports for
  // this road.
  CheckedInt64 total = 0;
};
Arch592Bytes arch592Bytes(ovraTransformerLayernormMode_t mode, ovraTensorDescriptor_t input_desc) {
  // The same element count sizes both the cache and the projection scratch, so the two regions
  // grow together with the input.
  const uint64_t elements = ovraGetTensorElementNum(input_desc);
  size_t element_size = 0;
  ovraGetSizeOfDataType(readTensor(input_desc).dtype, &element_size);
  Arch592Bytes b;
  // For example, a half input of [2, 10, 512] has 10240 elements, giving 10240 * 2 = 20480 cache
  // bytes. The cache is counted even when the mode has no layernorm.
  b.cache = CheckedInt64::fromUnsigned(elements) * CheckedInt64::fromUnsigned(element_size);
  // The scratch is sized for the layer-0 structure with float math, matching the descriptor that
  // encoderOutput590 sets. The projection workspace starts after the cache in every mode.
  b.total = b.cache + ovra_extra::attnProjWorkspaceBytes(firstStructure(mode), OVRA_DTYPE_FLOAT, elements);
  return b;
}

// Every tensor of a layer holds what the kernels read or write of it.
ovraStatus_t checkElements(const char* name, int i, ovraTensorDescriptor_t desc, uint64_t needed) {
  // The element count is compared, not the shape, so any descriptor that holds at least the needed
  // count passes.
  const uint64_t held = ovraGetTensorElementNum(desc);
  // The message names the tensor and its layer, for example "weight_k[3] holds 100 elements,
  // 262144 needed".
  OP_CHECK_MSG(held >= needed, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: " << name << "[" << i << "] holds " << held << " elements, "
                                                  << needed << " needed");
  return OVRA_STATUS_SUCCESS;
}

// The per-layer bias arrays, which every road reads when biases are used.
ovraStatus_t checkBiasArrays(ovraTensorDescriptor_t* bias_k_desc, ovraTensorDescriptor_t* bias_v_desc, void** bias_k,
                             void** bias_v) {
  // Only the array pointers are checked here. The older path checks each per-layer entry on its
  // own, and the arch-592 path hands the entries to the projection.
  OP_CHECK(kOp, bias_k_desc != NULL);
  OP_CHECK(kOp, bias_v_desc != NULL);
  OP_CHECK(kOp, bias_k != NULL);
  OP_CHECK(kOp, bias_v != NULL);
  return OVRA_STATUS_SUCCESS;
}

// The arch-592 path: one attention projection per layer, the layer-normalised
// input cached at the start of the workspace when it fits.
ovraStatus_t encoderOutput590(ovraHandle_t handle, const ovraTransformerEncoderOutputStruct& desc,
                              ovraTensorDescriptor_t input_desc, const void* input,
                              ovraTensorDescriptor_t* weight_k_desc, void** weight_k,
                              ovraTensorDescriptor_t* weight_v_desc, void** weight_v,
                              ovraTensorDescriptor_t* bias_k_desc, void** bias_k, ovraTensorDescriptor_t* bias_v_desc,
                              void** bias_v, ovraTensorDescriptor_t gamma_desc, const void* gamma,
                              ovraTensorDescriptor_t beta_desc, const void* beta, ovraTensorDescriptor_t* output_k_desc,
                              void** output_k, ovraTensorDescriptor_t* output_v_desc, void** output_v, void* workspace,
                              size_t workspace_size) {
  VLOG(5) << "ovraTransformerEncoderOutput: QDX500 series.";
  const int decoder_layer_num = desc.decoder_layer_num;
  // The older path has no such check; there, zero layers are refused later because the weight type
  // stays invalid.
  OP_CHECK(kOp, decoder_layer_num > 0);
  const bool use_bias = desc.use_bias;
  if (use_bias) OVRA_RETURN_IF_FAILED(checkBiasArrays(bias_k_desc, bias_v_desc, bias_k, bias_v));
  // The cache and the projections' scratch are carved from the workspace.
  OP_CHECK(kOp, (workspace_size > 0 && workspace != NULL) || workspace_size == 0);
  // The query's answer for this road, refused alike when it does not fit.
  const Arch592Bytes road = arch592Bytes(desc.layernorm_mode, input_desc);
  const CheckedInt64 bytes = road.total;
  // The same test the workspace query applies at its own bytes check, so a size the query refuses
  // is also refused here.
  OP_CHECK(kOp, bytes.fits() && bytes.value() >= 0);
  const int64_t cache = road.cache.value();
  const bool pre = desc.layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM;
  // Only the cache part must fit. If it fits, the cache occupies workspace bytes [0, cache).
  const bool fits = static_cast<uint64_t>(cache) <= workspace_size;
  // Without store, each layer normalises the input itself from gamma and beta; with store, layer 0
  // normalises once and writes the result to the cache.
  const bool store = pre && fits;
  VLOG(5) << "workspace size: " << workspace_size;
  VLOG(5) << "layernormal cache size: " << cache;

  // The layer-0 projection: query absent, key and value present, transposed output. Its last flag
  // asks it to write its layer-normalised input when store is set.
  SmartDescriptor<ovraTransformerAttnProjStruct*> first;
  OVRA_RETURN_IF_FAILED(ovra_extra::enc_dec::setPrivateProjection(first, firstStructure(desc.layernorm_mode),
                                                                  OVRA_DTYPE_FLOAT, false, true, use_bias, true, store));
  SmartDescriptor<ovraTransformerAttnProjStruct*> rest;
  // When store is set, the later layers read the already-normalised cache and so take no
  // layernorm. Otherwise they repeat layer 0's structure and normalise again.
  OVRA_RETURN_IF_FAILED(ovra_extra::enc_dec::setPrivateProjection(
      rest, store ? OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL : firstStructure(desc.layernorm_mode), OVRA_DTYPE_FLOAT,
      false, true, use_bias, true, false));

  // This value can be negative when the cache exceeds the workspace. A negative value is below any
  // need, so both projections then run without a workspace.
  const int64_t left = static_cast<int64_t>(workspace_size) - cache;
  VLOG(5) << "workspace left for AttnProj: " << left;
  // The projections' region starts right after the cache, whether or not the cache is used.
  void* const projection_workspace = ovra_extra::workspaceSlice(workspace, static_cast<uint64_t>(cache));
  // A projection whose need exceeds what is left is called without a
  // workspace; its own checks decide.
  auto workspaceFor = [&](ovraTransformerAttnProjDescriptor_t projection, size_t* need) {
    *need = 0;
    // The need is asked with layer 0's filter and output descriptors and then stands for every
    // layer of the same kind.
    trelk__ovraGetTransformerAttnProjWorkspaceSize(handle, projection, nullptr, input_desc, weight_k_desc[0],
                                                   output_k_desc[0], need);
    // For example, with workspace_size 1000 and a cache of 600, left is 400: a need of 300 gets
    // the slice with 400 bytes, while a need of 500 gets (nullptr, 0).
    return left < static_cast<int64_t>(*need) ? std::make_pair(static_cast<void*>(nullptr), size_t{0})
                                              : std::make_pair(projection_workspace, static_cast<size_t>(left));
  };
  size_t need1 = 0, need2 = 0;
  // Both needs are asked once, before any projection runs.
  const auto ws1 = workspaceFor(first, &need1);
  VLOG(5) << "AttnProj 1 needs: " << need1;
  const auto ws2 = workspaceFor(rest, &need2);
  VLOG(5) << "AttnProj 2 needs: " << need2;

  // The first failing projection's status is returned; calls already made for earlier layers are
  // not undone.
  for (int i = 0; i < decoder_layer_num; ++i) {
    const bool layer0 = i == 0;
    const auto& ws = layer0 ? ws1 : ws2;
    OVRA_RETURN_IF_FAILED(trelk__ovraTransformerAttnProj(
        handle, layer0 ? first.get() : rest.get(), nullptr, input_desc, (!layer0 && store) ? workspace : input,
        nullptr, nullptr, nullptr, nullptr, weight_k_desc[i], weight_k[i], weight_v_desc[i], weight_v[i], nullptr,
        nullptr, use_bias ? bias_k_desc[i] : nullptr, use_bias ? bias_k[i] : nullptr,
        use_bias ? bias_v_desc[i] : nullptr, use_bias ? bias_v[i] : nullptr, nullptr, nullptr, gamma_desc, gamma,
        beta_desc, beta, ws.first, ws.second, nullptr, nullptr, output_k_desc[i], output_k[i], output_v_desc[i],
        output_v[i], (layer0 && store) ? input_desc : nullptr, (layer0 && store) ? workspace : nullptr));
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// The name and parameter label are handed on so that the helper's checks report this API.
ovraStatus_t trelk__ovraCreateTransformerEncoderOutputDescriptor(ovraTransformerEncoderOutputDescriptor_t* desc) {
  return ovra_extra::host::createDescriptor("ovraCreateTransformerEncoderOutputDescriptor", "desc", desc);
}

// decoder_layer_num is stored unchecked here. The compute function checks it on each road: greater
// than 0 on arch 592, below 129 elsewhere.
ovraStatus_t trelk__ovraSetTransformerEncoderOutputDescriptor_v2(ovraTransformerEncoderOutputDescriptor_t desc,
                                                                 ovraTransformerLayernormMode_t layernorm_mode,
                                                                 bool use_bias, int decoder_layer_num, int head_num,
                                                                 int head_size) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraSetTransformerEncoderOutputDescriptor]: parameter descriptor is null.");
  // head_num must lie in 1 to 128; the older arches later narrow it to 4, 8, 12 or 16.
  OP_CHECK(kSet, head_num >= 1 && head_num <= 128);
  // The text keeps its historical spelling; the upper bound on head_num is
  // the check above.
  OP_CHECK_MSG(head_size >= 16, OVRA_STATUS_BAD_PARAM,
               kSet << " check failed: head_size >= 16 && head_num <= 128. ");
  // Only these two modes are stored, which is what firstStructure relies on.
  OP_CHECK(kSet, layernorm_mode == OVRA_TRANSFORMER_NO_LAYERNORM || layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM);
  *desc = ovraTransformerEncoderOutputStruct{layernorm_mode, use_bias, decoder_layer_num, head_num, head_size};
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTransformerEncoderOutputDescriptor(ovraTransformerEncoderOutputDescriptor_t desc) {
  // A null descriptor is the only case refused; anything else is deleted.
  if (desc == NULL) return OVRA_STATUS_BAD_PARAM;
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetTransformerEncoderOutputWorkspaceSize_v2(ovraHandle_t handle,
                                                                    ovraTransformerEncoderOutputDescriptor_t desc,
                                                                    ovraTensorDescriptor_t input_desc,
                                                                    size_t* size_workspace) {
  // All four pointers are checked before the descriptor is read.
  OP_CHECK(kWorkspace, handle != NULL);
  OP_CHECK(kWorkspace, desc != NULL);
  OP_CHECK(kWorkspace, input_desc != NULL);
  OP_CHECK(kWorkspace, size_workspace != NULL);
  // The older arches' share and the arch-592 road's, in checked 64 bits: a
  // share that comes out negative (a negative layer count) or passes 64 bits
  // is refused, the size left as it was.
  const CheckedInt64 older_arch_bytes = olderArchWorkspace(desc->decoder_layer_num);
  // The query covers both roads whatever the device's arch, so a descriptor that is bad for either
  // road is refused.
  OP_CHECK(kWorkspace, older_arch_bytes.fits() && older_arch_bytes.value() >= 0);
  const CheckedInt64 bytes = arch592Bytes(desc->layernorm_mode, input_desc).total;
  OP_CHECK(kWorkspace, bytes.fits() && bytes.value() >= 0);
  *size_workspace = static_cast<size_t>(std::max(older_arch_bytes.value(), bytes.value()));
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraTransformerEncoderOutput_v2(
    ovraHandle_t handle, ovraTransformerEncoderOutputDescriptor_t encoder_output_desc,
    ovraTensorDescriptor_t input_desc, const void* input, ovraTensorDescriptor_t* weight_k_desc, void** weight_k,
    ovraTensorDescriptor_t* weight_v_desc, void** weight_v, ovraTensorDescriptor_t* bias_k_desc, void** bias_k,
    ovraTensorDescriptor_t* bias_v_desc, void** bias_v, ovraTensorDescriptor_t gamma_desc, const void* gamma,
    ovraTensorDescriptor_t beta_desc, const void* beta, ovraTensorDescriptor_t* output_k_desc, void** output_k,
    ovraTensorDescriptor_t* output_v_desc, void** output_v, void* workspace, size_t workspace_size) {
  // Common front.
  OP_CHECK(kOp, handle != NULL);
  // The queue and device come from the handle, and the arch decides the road.
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  const vuskQueue_t queue = facts.queue;
  const JXdevice device = facts.device;
  const int arch = ovra_extra::runtime::getArch(device);
  // Whatever refuse7R reports for this arch is returned before any descriptor or pointer is
  // checked.
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, arch));
  OP_CHECK(kOp, encoder_output_desc != NULL);
  OP_CHECK(kOp, input_desc != NULL);
  OP_CHECK(kOp, weight_k_desc != NULL);
  OP_CHECK(kOp, weight_v_desc != NULL);
  OP_CHECK(kOp, output_k_desc != NULL);
  OP_CHECK(kOp, input != NULL);
  OP_CHECK(kOp, weight_k != NULL);
  OP_CHECK(kOp, weight_v != NULL);
  OP_CHECK(kOp, output_k != NULL);
  OP_CHECK(kOp, output_v != NULL);
  // Every road reads its entries.
  OP_CHECK(kOp, output_v_desc != NULL);

  const ovraTransformerEncoderOutputStruct& desc = *encoder_output_desc;
  // Arch 592 returns here. All the checks below, the record and the kernel launch serve every
  // other arch.
  if (arch == 592)
    return encoderOutput590(handle, desc, input_desc, input, weight_k_desc, weight_k, weight_v_desc, weight_v,
                            bias_k_desc, bias_k, bias_v_desc, bias_v, gamma_desc, gamma, beta_desc, beta,
                            output_k_desc, output_k, output_v_desc, output_v, workspace, workspace_size);

  // Checks of the older arches.
  const int decoder_layer_num = desc.decoder_layer_num;
  const int head = desc.head_num, sco = desc.head_size;
  const bool use_bias = desc.use_bias;
  const bool pre_layernorm = desc.layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM;
  // Each layer takes two slots, K and V, in each block of the pointer record. The device side
  // refuses a layer count whose 2 * L passes the block.
  OP_CHECK(kOp, decoder_layer_num < 129);
  const TensorView in = readTensor(input_desc);
  const int input_dim = in.dim;
  const ovraDataType_t input_dtype = in.dtype;
  // The input is [batch, seq_len, ci].
  OP_CHECK(kOp, input_dim == 3);
  OP_CHECK(kOp, (input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT));
  const int batch = in.dims[0], seq_len = in.dims[1], ci = in.dims[2];
  int co = 0;
  ovraDataType_t weight_dtype = OVRA_DTYPE_INVALID, output_dtype = OVRA_DTYPE_INVALID;
  for (int i = 0; i < decoder_layer_num; ++i) {
    OP_CHECK(kOp, weight_k_desc[i] != NULL);
    OP_CHECK(kOp, weight_v_desc[i] != NULL);
    OP_CHECK(kOp, output_k_desc[i] != NULL);
    OP_CHECK(kOp, output_v_desc[i] != NULL);
    OP_CHECK(kOp, weight_k[i] != NULL);
    OP_CHECK(kOp, weight_v[i] != NULL);
    OP_CHECK(kOp, output_k[i] != NULL);
    OP_CHECK(kOp, output_v[i] != NULL);
    const TensorView wk = readTensor(weight_k_desc[i]);
    const TensorView wv = readTensor(weight_v_desc[i]);
    const TensorView ok = readTensor(output_k_desc[i]);
    const TensorView ov = readTensor(output_v_desc[i]);
    const ovraDataType_t weight_k_dtype = wk.dtype, weight_v_dtype = wv.dtype;
    const ovraDataType_t output_k_dtype = ok.dtype, output_v_dtype = ov.dtype;
    // Layer 0 fixes the weight and output types and is the only layer whose shapes are checked.
    // Later layers must match those types, and their element counts are checked further down.
    if (i == 0) {
      weight_dtype = weight_k_dtype;
      output_dtype = output_k_dtype;
      const int weight_k_dim = wk.dim, weight_v_dim = wv.dim, output_k_dim = ok.dim, output_v_dim = ov.dim;
      const int* weight_k_dims = wk.dims;
      const int* weight_v_dims = wv.dims;
      // For example, head 8 and head size 64 require co of 512.
      co = weight_k_dims[1];
      OP_CHECK(kOp, weight_k_dim == 2);
      OP_CHECK(kOp, weight_v_dim == 2);
      OP_CHECK(kOp, output_k_dim == 4);
      OP_CHECK(kOp, output_v_dim == 4);
      // Compared in 64 bits: a head size far beyond any filter width must
      // not wrap into agreement with it.
      OP_CHECK_MSG(static_cast<int64_t>(co) == static_cast<int64_t>(head) * sco, OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: co == head * sco. ");
      OP_CHECK(kOp, ci == weight_k_dims[1]);
      OP_CHECK(kOp, ci == weight_v_dims[1]);
    }
    OP_CHECK(kOp, weight_k_dtype == weight_dtype);
    OP_CHECK(kOp, weight_v_dtype == weight_dtype);
    OP_CHECK(kOp, output_k_dtype == output_dtype);
    OP_CHECK(kOp, output_v_dtype == output_dtype);
  }
  // With zero layers the loop never runs, weight_dtype stays invalid and the call is refused here.
  OP_CHECK(kOp, (weight_dtype == OVRA_DTYPE_HALF || weight_dtype == OVRA_DTYPE_FLOAT));
  ovraDataType_t bias_dtype = OVRA_DTYPE_INVALID;
  if (use_bias) {
    // Each layer's bias descriptors and pointers must be present, and all must share layer 0's
    // bias type.
    OVRA_RETURN_IF_FAILED(checkBiasArrays(bias_k_desc, bias_v_desc, bias_k, bias_v));
    for (int i = 0; i < decoder_layer_num; ++i) {
      OP_CHECK(kOp, bias_k_desc[i] != NULL);
      OP_CHECK(kOp, bias_v_desc[i] != NULL);
      OP_CHECK(kOp, bias_k[i] != NULL);
      OP_CHECK(kOp, bias_v[i] != NULL);
      const ovraDataType_t bias_k_dtype = readTensor(bias_k_desc[i]).dtype;
      const ovraDataType_t bias_v_dtype = readTensor(bias_v_desc[i]).dtype;
      if (i == 0) {
        bias_dtype = bias_k_dtype;
        OP_CHECK(kOp, (bias_dtype == OVRA_DTYPE_HALF || bias_dtype == OVRA_DTYPE_FLOAT));
      }
      OP_CHECK(kOp, bias_k_dtype == bias_dtype);
      OP_CHECK(kOp, bias_v_dtype == bias_dtype);
    }
  }
  // Output type and weight type are each half or float, so the two checks on weight type below
  // together force them to be equal.
  OP_CHECK_MSG(output_dtype == OVRA_DTYPE_HALF || output_dtype == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: output_dtype must be half or float");
  ovraDataType_t gamma_dtype = OVRA_DTYPE_INVALID;
  if (pre_layernorm) {
    // The kernels read both; a missing one is refused before its descriptor is read.
    OP_CHECK(kOp, gamma_desc != NULL);
    OP_CHECK(kOp, gamma != NULL);
    OP_CHECK(kOp, beta_desc != NULL);
    OP_CHECK(kOp, beta != NULL);
    const TensorView g = readTensor(gamma_desc);
    const TensorView b = readTensor(beta_desc);
    const int* gamma_dims = g.dims;
    const int* beta_dims = b.dims;
    gamma_dtype = g.dtype;
    const ovraDataType_t beta_dtype = b.dtype;
    // gamma and beta are one-dimensional and their first dimension must equal ci.
    OP_CHECK(kOp, ci == gamma_dims[0]);
    OP_CHECK(kOp, ci == beta_dims[0]);
    OP_CHECK(kOp, gamma_dtype == beta_dtype);
  }
  OP_CHECK(kOp, (workspace_size > 0 && workspace != NULL) || workspace_size == 0);
  // Position and scale are read from the input and from layer 0's filters only; the kernels shown
  // discard them for floating data.
  int input_position = 0, weight_k_position = 0, weight_v_position = 0;
  float input_scale = 1.f, weight_k_scale = 1.f, weight_v_scale = 1.f;
  ovraGetTensorDescriptorPositionAndScale(input_desc, &input_position, &input_scale);
  ovraGetTensorDescriptorPositionAndScale(weight_k_desc[0], &weight_k_position, &weight_k_scale);
  ovraGetTensorDescriptorPositionAndScale(weight_v_desc[0], &weight_v_position, &weight_v_scale);
  // With bias, this check and the next one make bias, input and output all share one type.
  OP_CHECK_MSG(!use_bias || bias_dtype == output_dtype, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: when bias is used, output and bias must have the same datatype");
  OP_CHECK_MSG(!use_bias || bias_dtype == input_dtype, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: when bias is used, input and bias must have the same datatype");
  OP_CHECK(kOp, head == 8 || head == 16 || head == 4 || head == 12);
  // Together with the weight checks below, input, output and weights end up with a single type,
  // half or float.
  OP_CHECK_MSG(input_dtype == output_dtype, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: when input and output are both fixed or not-fixed, input and output "
               "dtype must be the same");
  OP_CHECK_MSG(weight_dtype != OVRA_DTYPE_HALF || output_dtype == OVRA_DTYPE_HALF, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: when weight_type is half, input and output dtype must be half too");
  OP_CHECK_MSG(weight_dtype != OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: when weight_type is float, input and output dtype must be float too");
  OP_CHECK_MSG(!pre_layernorm || gamma_dtype == output_dtype, OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: pre_layernorm, but input_type != gamma_type");
  // Dimension 2 of layer 0's caches must be seq_len, matching the head-first [batch, head,
  // seq_len, head_size] layout the kernels write.
  OP_CHECK_MSG(readTensor(output_k_desc[0]).dims[2] == seq_len && readTensor(output_v_desc[0]).dims[2] == seq_len,
               OVRA_STATUS_BAD_PARAM,
               "[ovraTransformerEncoderOutput]: output not data_format, layout of out_k and out_v error, "
               "must be[n,h,t,64]");
  // The kernels read [co, ci] filters and [co] biases and write
  // [batch, head, seq_len, head_size] caches of every layer.
  const uint64_t filter_elements = static_cast<uint64_t>(co) * static_cast<uint64_t>(ci);
  // For example, batch 2, seq_len 10 and co 512 need 10240 elements in each cache.
  const uint64_t cache_elements =
      static_cast<uint64_t>(batch) * static_cast<uint64_t>(seq_len) * static_cast<uint64_t>(co);
  for (int i = 0; i < decoder_layer_num; ++i) {
    // These checks run before the record and the launch, so a short tensor in any layer stops the
    // call with nothing enqueued.
    OVRA_RETURN_IF_FAILED(checkElements("weight_k", i, weight_k_desc[i], filter_elements));
    OVRA_RETURN_IF_FAILED(checkElements("weight_v", i, weight_v_desc[i], filter_elements));
    OVRA_RETURN_IF_FAILED(checkElements("output_k", i, output_k_desc[i], cache_elements));
    OVRA_RETURN_IF_FAILED(checkElements("output_v", i, output_v_desc[i], cache_elements));
    if (use_bias) {
      OVRA_RETURN_IF_FAILED(checkElements("bias_k", i, bias_k_desc[i], static_cast<uint64_t>(co)));
      OVRA_RETURN_IF_FAILED(checkElements("bias_v", i, bias_v_desc[i], static_cast<uint64_t>(co)));
    }
  }

  // The pointer record, cleared and filled afresh.
  TensorPtrParam param;
  // Cleared so that slots beyond 2 * decoder_layer_num, and the bias block when biases are unused,
  // are null.
  std::memset(&param, 0, sizeof(param));
  for (int i = 0; i < decoder_layer_num; ++i) {
    // Layer i's K goes to slot i and its V to slot decoder_layer_num + i in each block, the
    // pairing the device loop walks as {i, L + i}.
    param.ptr[kTensorPtrWeights + i] = weight_k[i];
    param.ptr[kTensorPtrWeights + decoder_layer_num + i] = weight_v[i];
    param.ptr[kTensorPtrOutputs + i] = output_k[i];
    param.ptr[kTensorPtrOutputs + decoder_layer_num + i] = output_v[i];
    if (use_bias) {
      param.ptr[kTensorPtrBiases + i] = bias_k[i];
      param.ptr[kTensorPtrBiases + decoder_layer_num + i] = bias_v[i];
    }
  }
  // The input width goes to the Union4 kernel and the output width to the Union1 kernel. A failing
  // size query is passed to ovraCheck.
  size_t input_data_width = 0, output_data_width = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input_dtype, &input_data_width),
                        "ovraGetSizeOfDataType(input_dtype, &input_data_width)", __FILE__, __LINE__);
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(output_dtype, &output_data_width),
                        "ovraGetSizeOfDataType(output_dtype, &output_data_width)", __FILE__, __LINE__);
  // The cluster limit shapes every grid and picks the Union8 kernel; the core count is the Union1
  // grid's x.
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(facts.ctx);
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);

  // Recording only takes place when the scope is active and does not affect the launch.
  ovra_extra::gen_case::GenCaseScope rec("transformer_encoder_output", "TRANSFORMER_ENCOUT");
  if (rec) {
    rec.handle(handle);
    rec.input("input", input, input_desc, 1.0, 0.0);
    // Per-layer tensors are recorded under the stem followed by the layer index, for example
    // "weight_k0" or "output_v5".
    auto layers = [&](bool is_input, const char* stem, ovraTensorDescriptor_t* descs, void** ptrs, double upper) {
      for (int i = 0; i < decoder_layer_num; ++i)
        rec.data(is_input, stem + std::to_string(i), ptrs[i], descs[i], upper, 0.0);
    };
    layers(true, "weight_k", weight_k_desc, weight_k, 0.01);
    layers(true, "weight_v", weight_v_desc, weight_v, 0.01);
    if (use_bias) {
      layers(true, "bias_k", bias_k_desc, bias_k, 0.01);
      layers(true, "bias_v", bias_v_desc, bias_v, 0.01);
    }
    if (pre_layernorm) {
      rec.input("gamma", gamma, gamma_desc, 1.0, 0.0);
      rec.input("beta", beta, beta_desc, 1.0, 0.0);
    }
    layers(false, "output_k", output_k_desc, output_k, 0.01);
    layers(false, "output_v", output_v_desc, output_v, 0.01);
    // The descriptor and shape values are written as the case's op parameters, each under the
    // "enc_out_param" block.
    ovra_extra::gen_case::detail::guarded([&] {
      const std::string block = std::string("enc_out") + "_param";
      using ovra_extra::gen_case::genCaseOpParam;
      genCaseOpParam(rec.node(), "batch_num", batch, block, OVRA_DTYPE_FLOAT);
      genCaseOpParam(rec.node(), "seq_len", seq_len, block, OVRA_DTYPE_FLOAT);
      genCaseOpParam(rec.node(), "head_num", head, block, OVRA_DTYPE_FLOAT);
      genCaseOpParam(rec.node(), "head_size", sco, block, OVRA_DTYPE_FLOAT);
      genCaseOpParam(rec.node(), "decoder_layer_num", decoder_layer_num, block, OVRA_DTYPE_FLOAT);
      genCaseOpParam<ovraTransformerLayernormMode_t>(rec.node(), "layernorm_mode", desc.layernorm_mode, block,
                                                     OVRA_DTYPE_FLOAT);
      genCaseOpParam<bool>(rec.node(), "use_bias", use_bias, block, OVRA_DTYPE_FLOAT);
    });
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // gamma and beta reach the kernels with the pre-layernorm flag only: a
  // stale pointer the call does not use must not fail the launch.
  void* const gamma_arg = pre_layernorm ? const_cast<void*>(gamma) : nullptr;
  void* const beta_arg = pre_layernorm ? const_cast<void*>(beta) : nullptr;
  // One kernel: the latency family for small half problems with 64-wide heads
  // on arch 372, the Union1 default kernel otherwise.
  const bool latency = sco == 64 && weight_dtype == OVRA_DTYPE_HALF && arch == 372 && decoder_layer_num <= 6 &&
                       (head == 8 || head == 16) && seq_len <= 512 && cluster_limit >= 4;
  // Computed in 64 bits for the comparison with 131072.
  const int64_t input_elements = static_cast<int64_t>(batch) * seq_len * ci;
  // Union8 also needs layers * head to be a multiple of 16, at most 131072 input elements and
  // exactly 8 clusters. For example, 6 layers of 8 heads (48) over a [2, 128, 512] input
  // qualifies; 5 layers (40) falls to Union4.
  if (latency && (decoder_layer_num * head) % 16 == 0 && input_elements <= 131072 && cluster_limit == 8) {
    // The literal head size 64 and half weight type equal sco and weight_dtype, since latency
    // requires both.
    const vuskDim3_t k_dim{32, 1, 1};
    VLOG(5) << "Launch Kernel QDXUnion8LatencyTransEncOut <<<Union" << 8 << ", " << 32 << ", " << 1 << ", " << 1
            << ">>>";
    CHECK_KERNEL_LAUNCH((ovra_extra::LaunchConfig{k_dim, VUSK_FUNC_TYPE_UNION8, queue}),
                        "QDXUnion8LatencyTransEncOut<<<k_dim, k_type, queue>>>", QDXUnion8LatencyTransEncOut, input,
                        param, gamma_arg, beta_arg, decoder_layer_num, batch, seq_len,
                        ci, head, 64, input_dtype, OVRA_DTYPE_HALF, pre_layernorm, use_bias);
  } else if (latency) {
    // latency guarantees at least 4 clusters: a limit of 8 gives y = 2, a limit of 4 gives y = 1.
    const vuskDim3_t k_dim{16, static_cast<uint32_t>(cluster_limit / 4), 1};
    VLOG(5) << "Launch Kernel QDXUnion4DefaultTransEncOut <<<Union" << 4 << ", " << 16 << ", " << k_dim.y << ", "
            << 1 << ">>>";
    CHECK_KERNEL_LAUNCH((ovra_extra::LaunchConfig{k_dim, VUSK_FUNC_TYPE_UNION4, queue}),
                        "QDXUnion4DefaultTransEncOut<<<k_dim, k_type, queue>>>", QDXUnion4DefaultTransEncOut, input,
                        param, gamma_arg, beta_arg, workspace, decoder_layer_num, batch,
                        seq_len, ci, co, head, 64, input_position, weight_k_position, weight_v_position, input_scale,
                        weight_k_scale, weight_v_scale, output_dtype, input_dtype, OVRA_DTYPE_HALF,
                        static_cast<int>(input_data_width), pre_layernorm, use_bias);
  } else {
    // This grid runs one task per core of each union on every cluster the context allows.
    const vuskDim3_t k_dim{static_cast<uint32_t>(cores), static_cast<uint32_t>(cluster_limit), 1};
    VLOG(5) << "Launch Kernel QDXUnion1DefaultTransEncOut <<<Union" << 1 << ", " << cores << ", " << cluster_limit
            << ", " << 1 << ">>>";
    CHECK_KERNEL_LAUNCH((ovra_extra::LaunchConfig{k_dim, VUSK_FUNC_TYPE_UNION1, queue}),
                        "QDXUnion1DefaultTransEncOut<<<k_dim, k_type, queue>>>", QDXUnion1DefaultTransEncOut, input,
                        param, gamma_arg, beta_arg, decoder_layer_num, batch, seq_len,
                        ci, co, head, sco, input_position, weight_k_position, weight_v_position, input_scale,
                        weight_k_scale, weight_v_scale, output_dtype, input_dtype, weight_dtype,
                        static_cast<int>(output_data_width), pre_layernorm, use_bias);
  }
  // Success here means the launch call returned; the kernel's own refusal is not seen by this
  // function.
  return OVRA_STATUS_SUCCESS;
}
