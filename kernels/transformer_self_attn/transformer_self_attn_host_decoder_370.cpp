// One decoding step of self-attention on arch 372: the argument checks (each
// failure one Error line and OVRA_STATUS_BAD_PARAM, nothing launched), the
// launch policy (arch gate, then four-cluster or eight-cluster tasks), the
// kernel instance by the input, weight and cache types, and one launch.
#include <cstdint>

#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

namespace ovra_extra {
namespace self_attn {

namespace {

// The decoder's launch policy: the arch gate, then the cluster rule.
ovraStatus_t decoderPolicy(int arch, uint32_t cluster_limit, bool union8_ok, vuskDim3_t* k_dim,
                           vuskFunctionType_t* k_type) {
  // Accepts only OVRA_QDX270 or OVRA_QDX370; any other arch returns OVRA_STATUS_BAD_PARAM with
  // this message before the cluster rule runs.
  OP_CHECK_MSG(arch == OVRA_QDX270 || arch == OVRA_QDX370, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerSelfAttn arch check failed: Only support OVRA_QDX270, OVRA_QDX370 series");
  // OVRA_QDX270 passes the first gate but stops here, so only OVRA_QDX370 reaches the cluster
  // rule.
  OP_CHECK("ovraTransformerSelfAttn", arch == OVRA_QDX370);
  // Four or six clusters give UNION4 tasks of 16 with a y extent of cluster_limit / 4 in integer
  // division, so both 4 and 6 yield {16, 1, 1}.
  if (cluster_limit == 4 || cluster_limit == 6) {
    *k_type = VUSK_FUNC_TYPE_UNION4;
    *k_dim = {16, cluster_limit / 4, 1};
    return OVRA_STATUS_SUCCESS;
  }
  // Only the cluster counts 4, 6, 8 and 16 are accepted; any other count, such as 2 or 12, falls
  // through to the error below.
  if (cluster_limit == 8 || cluster_limit == 16) {
    // With union8_ok one {32, 1, 1} UNION8 launch is chosen; otherwise UNION4 spreads over
    // cluster_limit / 4 rows, e.g. 16 clusters give {16, 4, 1}.
    if (union8_ok) {
      *k_type = VUSK_FUNC_TYPE_UNION8;
      *k_dim = {32, 1, 1};
    } else {
      *k_type = VUSK_FUNC_TYPE_UNION4;
      *k_dim = {16, cluster_limit / 4, 1};
    }
    return OVRA_STATUS_SUCCESS;
  }
  // The message covers every count not matched above, including counts of four or more that are
  // not 4, 6, 8 or 16.
  LOG_ERROR << "ovraTransformerSelfAttn: decoder self attention requires at least 4 clusters.";
  return OVRA_STATUS_BAD_PARAM;
}

using DecoderKernel = decltype(qdx370Union4DecoderSelfAttention<float, float, float>);
using DecoderEntry = KernelTableEntry<DecoderKernel>;

// The instances the checks leave: (input, weights, caches).
struct DecoderInstance {
  // Table key: the input, weight and key/value cache data types that must all match the call's
  // types for this row to be picked.
  ovraDataType_t input, weight, cache;
  // union8_long and union8_short are the UNION8 kernels instantiated with true and false, chosen
  // at launch by the long_flag size test.
  DecoderEntry union4, union8_long, union8_short;
};

// Builds one table row from a type triple: the C++ types instantiate the three kernels, the
// ovraDataType_t values form the lookup key, and NAME is spliced by literal concatenation into the
// name string passed to launchKernel. Every stub is stored as a DecoderKernel pointer, so each
// instance must share the signature of the float, float, float UNION4 kernel.
#define OVRA_DECODER_INSTANCE(TI, TW, TKV, DI, DW, DKV, NAME)                               \
  {                                                                                         \
    DI, DW, DKV,                                                                            \
        {&qdx370Union4DecoderSelfAttention<TI, TW, TKV>,                                    \
         "(qdx370Union4DecoderSelfAttention<" NAME "><<<k_dim, k_type, queue>>>(...))"},    \
        {&qdxUnion8DecoderSelfAttention<TI, TW, TKV, true>,                                 \
         "(qdxUnion8DecoderSelfAttention<" NAME ", true><<<k_dim, k_type, queue>>>(...))"}, \
    {                                                                                       \
      &qdxUnion8DecoderSelfAttention<TI, TW, TKV, false>,                                   \
          "(qdxUnion8DecoderSelfAttention<" NAME ", false><<<k_dim, k_type, queue>>>(...))" \
    }                                                                                       \
  }

// Short aliases so the table rows below stay on one line.
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;
// The six rows are every input, weight and cache mix Step 8 lets through: weights float or half,
// input float or half, and half input only with a half cache.
const DecoderInstance kDecoderInstances[] = {
    OVRA_DECODER_INSTANCE(float, float, float, F, F, F, "float, float, float"),
    OVRA_DECODER_INSTANCE(float, half, float, F, H, F, "float, half, float"),
    OVRA_DECODER_INSTANCE(float, float, half, F, F, H, "float, float, half"),
    OVRA_DECODER_INSTANCE(float, half, half, F, H, H, "float, half, half"),
    OVRA_DECODER_INSTANCE(half, float, half, H, F, H, "half, float, half"),
    OVRA_DECODER_INSTANCE(half, half, half, H, H, H, "half, half, half"),
};
#undef OVRA_DECODER_INSTANCE

}  // namespace

ovraStatus_t decoderAttention_370(
    ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx,
    const void* curr_idx, ovraTensorDescriptor_t desc_key_cache, void* key_cache,
    ovraTensorDescriptor_t desc_value_cache, void* value_cache, ovraTensorDescriptor_t desc_best_beams_cache,
    void* best_beams_cache, ovraTensorDescriptor_t desc_output, void* output) {
  // Operator name passed to every OP_CHECK in this function.
  constexpr const char* kOp = "ovraTransformerSelfAttn";
  // Step 1: pointers.
  OP_CHECK(kOp, handle != NULL);
  // The queue is read from the handle right after the handle check and is used only in the launch
  // config.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kOp, self_attn_desc != NULL);
  OP_CHECK(kOp, desc_input != NULL);
  OP_CHECK(kOp, desc_qweight != NULL);
  OP_CHECK(kOp, desc_kweight != NULL);
  OP_CHECK(kOp, desc_vweight != NULL);
  OP_CHECK(kOp, desc_woweight != NULL);
  OP_CHECK(kOp, desc_output != NULL);
  OP_CHECK(kOp, input != NULL);
  OP_CHECK(kOp, qweight != NULL);
  OP_CHECK(kOp, kweight != NULL);
  OP_CHECK(kOp, vweight != NULL);
  OP_CHECK(kOp, woweight != NULL);
  OP_CHECK(kOp, output != NULL);
  // The kernel reads input while writing output, so the two must not share a start address.
  OP_CHECK(kOp, input != output);
  OP_CHECK(kOp, desc_curr_idx != NULL);
  OP_CHECK(kOp, desc_key_cache != NULL);
  OP_CHECK(kOp, desc_value_cache != NULL);
  OP_CHECK(kOp, desc_best_beams_cache != NULL);
  OP_CHECK(kOp, curr_idx != NULL);
  OP_CHECK(kOp, key_cache != NULL);
  OP_CHECK(kOp, value_cache != NULL);
  OP_CHECK(kOp, best_beams_cache != NULL);
  // d and self_attn_desc name the same struct; later checks use both.
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  // Step 2: bias pointers (all descriptors, then all data).
  if (d.use_bias) {
    // Bias pointers matter only when use_bias is set; without it the launch passes nullptr for all
    // four, whatever the caller gave.
    OP_CHECK(kOp, desc_qbias != NULL);
    OP_CHECK(kOp, desc_kbias != NULL);
    OP_CHECK(kOp, desc_vbias != NULL);
    OP_CHECK(kOp, desc_wobias != NULL);
    OP_CHECK(kOp, qbias != NULL);
    OP_CHECK(kOp, kbias != NULL);
    OP_CHECK(kOp, vbias != NULL);
    OP_CHECK(kOp, wobias != NULL);
  }
  // Step 3: norm pointers (data before descriptors).
  const bool has_norm = d.layernorm_mode != OVRA_TRANSFORMER_NO_LAYERNORM;
  // Any layernorm_mode other than NO_LAYERNORM requires the norm pointers, including POST, which
  // Step 14 rejects later.
  if (has_norm) {
    OP_CHECK(kOp, norm_scale != NULL);
    OP_CHECK(kOp, norm_bias != NULL);
    OP_CHECK(kOp, desc_norm_scale != NULL);
    OP_CHECK(kOp, desc_norm_bias != NULL);
  }

  // Step 4: input and output, then the caches, weights and current index.
  const TensorView in = readTensor(desc_input), out = readTensor(desc_output);
  const int input_num_dim = in.dim, output_num_dim = out.dim;
  const ovraDataType_t input_dtype = in.dtype, output_dtype = out.dtype;
  // 64-bit, so that the products of the shape checks cannot wrap.
  const int64_t input_dim[3] = {in.dims[0], in.dims[1], in.dims[2]};
  const int* output_dim = out.dims;
  OP_CHECK(kOp, input_num_dim == 3);
  OP_CHECK(kOp, output_num_dim == 3);
  OP_CHECK(kOp, output_dtype == input_dtype);
  const TensorView kc = readTensor(desc_key_cache), vc = readTensor(desc_value_cache);
  const TensorView bb = readTensor(desc_best_beams_cache);
  const TensorView qw = readTensor(desc_qweight), kw = readTensor(desc_kweight), vw = readTensor(desc_vweight),
                   ow = readTensor(desc_woweight);
  const TensorView ci = readTensor(desc_curr_idx);
  const int key_cache_num_dim = kc.dim, value_cache_num_dim = vc.dim;
  const int* key_cache_dim = kc.dims;
  const int* value_cache_dim = vc.dims;
  const ovraDataType_t value_cache_dtype = vc.dtype, key_cache_dtype = kc.dtype;

  // Step 5: cache rank, residual, batch and beam (products in 64 bits).
  const int64_t batch_size = key_cache_dim[0], beam_size = key_cache_dim[1];
  // The hidden width is taken from the input's last dimension; every weight, bias and norm vector
  // is checked against it.
  const int hidden_size = in.dims[2];
  // ngroup is dim 1 of the best-beams cache, read before that tensor's rank is checked in Step 13.
  const int ngroup = bb.dims[1];
  const int head_num = d.head_num, head_size_qk = d.head_size_qk, head_size_v = d.head_size_v;
  const ovraDataType_t input_type = input_dtype, weight_type = qw.dtype, kv_type = kc.dtype;
  OP_CHECK(kOp, key_cache_num_dim == 4 || key_cache_num_dim == 5);
  // In the 5-dim cache layout the decode length is dim 3; in the 4-dim layout {batch, beam,
  // max_decode_len, hidden_size} it is dim 2.
  const int max_decode_len = key_cache_num_dim == 5 ? key_cache_dim[3] : key_cache_dim[2];
  OP_CHECK(kOp, self_attn_desc->use_residual == true);
  OP_CHECK(kOp, batch_size > 0);
  OP_CHECK(kOp, beam_size > 0);
  OP_CHECK(kOp, beam_size <= 32);
  // Up to 1024 batch-beam rows: batch 32 with beam 32 gives exactly 1024 and passes, batch 33 with
  // beam 32 gives 1056 and fails.
  OP_CHECK(kOp, batch_size * beam_size <= 1024);

  // Step 6: heads.
  if (key_cache_num_dim == 5) {
    // The 5-dim layout fixes the shape to 8 heads of 64, a hidden width of 512.
    OP_CHECK(kOp, hidden_size == 512);
    OP_CHECK(kOp, head_size_qk == 64);
    OP_CHECK(kOp, head_size_v == 64);
    OP_CHECK(kOp, head_num == 8);
  } else {
    OP_CHECK(kOp, head_size_qk == head_size_v);
    // Both allowed head layouts, 8 x 64 and 16 x 32, give rows of 512 values.
    OP_CHECK(kOp, (head_num == 8 && head_size_qk == 64) || (head_num == 16 && head_size_qk == 32));
  }

  // Step 7: lengths, input against output.
  OP_CHECK(kOp, max_decode_len > 0);
  // The decode length is bounded to 1..513 positions.
  OP_CHECK(kOp, max_decode_len <= 513);
  OP_CHECK(kOp, ngroup > 0);
  OP_CHECK(kOp, ngroup <= max_decode_len);
  // ngroup is bounded by both the decode length and 6.
  OP_CHECK(kOp, ngroup <= 6);
  OP_CHECK(kOp, input_dim[0] == output_dim[0]);
  OP_CHECK(kOp, input_dim[1] == output_dim[1]);
  OP_CHECK(kOp, input_dim[2] == output_dim[2]);

  // Step 8: data types and modes.
  OP_CHECK(kOp, (weight_type != OVRA_DTYPE_INT16 && weight_type != OVRA_DTYPE_INT8));
  OP_CHECK(kOp, input_type == OVRA_DTYPE_FLOAT || input_type == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, kv_type == OVRA_DTYPE_FLOAT || kv_type == OVRA_DTYPE_HALF);
  // Half input is accepted only with a half cache; float input may use either cache type.
  if (input_type == OVRA_DTYPE_HALF) OP_CHECK(kOp, kv_type == OVRA_DTYPE_HALF);
  if (key_cache_num_dim == 5) {
    OP_CHECK(kOp, (weight_type == OVRA_DTYPE_INT16 || weight_type == OVRA_DTYPE_INT8));
  } else {
    OP_CHECK(kOp, (weight_type == OVRA_DTYPE_FLOAT || weight_type == OVRA_DTYPE_HALF ||
                   weight_type == OVRA_DTYPE_INT16 || weight_type == OVRA_DTYPE_INT8));
  }
  // layernorm_res_mode is a separate field from layernorm_mode; only these two residual modes are
  // accepted.
  OP_CHECK(kOp, (self_attn_desc->layernorm_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL ||
                 self_attn_desc->layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL));
  OP_CHECK(kOp, key_cache_dtype == value_cache_dtype);

  // Step 9: input shape against the cache.
  OP_CHECK(kOp, input_dim[0] == batch_size || input_dim[0] == batch_size * beam_size);
  OP_CHECK(kOp, input_dim[1] == beam_size || input_dim[1] == 1);
  // The product rules out mixed shapes: with batch 2 and beam 4, {8, 4} passes both tests above
  // but gives 32, not 8, and {2, 1} gives 2, so both fail.
  OP_CHECK(kOp, input_dim[0] * input_dim[1] == batch_size * beam_size);

  // Step 10: weights and current index.
  const int qweight_num_dim = qw.dim, kweight_num_dim = kw.dim, vweight_num_dim = vw.dim, oweight_num_dim = ow.dim;
  const int *qweight_dim = qw.dims, *kweight_dim = kw.dims, *vweight_dim = vw.dims, *oweight_dim = ow.dims;
  const ovraDataType_t kweight_dtype = kw.dtype, vweight_dtype = vw.dtype, oweight_dtype = ow.dtype;
  // All four projection weights must be hidden_size x hidden_size and share qweight's data type.
  OP_CHECK(kOp, qweight_num_dim == 2);
  OP_CHECK(kOp, qweight_dim[0] == hidden_size);
  OP_CHECK(kOp, qweight_dim[1] == hidden_size);
  OP_CHECK(kOp, kweight_dtype == weight_type);
  OP_CHECK(kOp, kweight_num_dim == 2);
  OP_CHECK(kOp, kweight_dim[0] == hidden_size);
  OP_CHECK(kOp, kweight_dim[1] == hidden_size);
  OP_CHECK(kOp, vweight_dtype == weight_type);
  OP_CHECK(kOp, vweight_num_dim == 2);
  OP_CHECK(kOp, vweight_dim[0] == hidden_size);
  OP_CHECK(kOp, vweight_dim[1] == hidden_size);
  OP_CHECK(kOp, oweight_dtype == weight_type);
  OP_CHECK(kOp, oweight_num_dim == 2);
  OP_CHECK(kOp, oweight_dim[0] == hidden_size);
  OP_CHECK(kOp, oweight_dim[1] == hidden_size);
  const ovraDataType_t curr_idx_dtype = ci.dtype;
  const int curr_idx_num_dim = ci.dim;
  const int* curr_idx_dim = ci.dims;
  // curr_idx must be a single int32 value.
  OP_CHECK(kOp, curr_idx_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, curr_idx_num_dim == 1);
  OP_CHECK(kOp, curr_idx_dim[0] == 1);

  // Step 11: biases.
  if (d.use_bias) {
    const TensorView qb = readTensor(desc_qbias), kb = readTensor(desc_kbias), vb = readTensor(desc_vbias),
                     ob = readTensor(desc_wobias);
    const ovraDataType_t qbias_dtype = qb.dtype, kbias_dtype = kb.dtype, vbias_dtype = vb.dtype, obias_dtype = ob.dtype;
    const int qbias_num_dim = qb.dim, kbias_num_dim = kb.dim, vbias_num_dim = vb.dim, obias_num_dim = ob.dim;
    const int *qbias_dim = qb.dims, *kbias_dim = kb.dims, *vbias_dim = vb.dims, *obias_dim = ob.dims;
    // Each bias is a vector of hidden_size values in the input's data type.
    OP_CHECK(kOp, qbias_dtype == input_type);
    OP_CHECK(kOp, qbias_num_dim == 1);
    OP_CHECK(kOp, qbias_dim[0] == hidden_size);
    OP_CHECK(kOp, kbias_dtype == input_type);
    OP_CHECK(kOp, kbias_num_dim == 1);
    OP_CHECK(kOp, kbias_dim[0] == hidden_size);
    OP_CHECK(kOp, vbias_dtype == input_type);
    OP_CHECK(kOp, vbias_num_dim == 1);
    OP_CHECK(kOp, vbias_dim[0] == hidden_size);
    OP_CHECK(kOp, obias_dtype == input_type);
    OP_CHECK(kOp, obias_num_dim == 1);
    OP_CHECK(kOp, obias_dim[0] == hidden_size);
  }

  // Step 12: norm vectors.
  if (has_norm) {
    const TensorView ns = readTensor(desc_norm_scale), nb = readTensor(desc_norm_bias);
    const ovraDataType_t norm_scale_dtype = ns.dtype, norm_bias_dtype = nb.dtype;
    const int norm_scale_num_dim = ns.dim, norm_bias_num_dim = nb.dim;
    const int *norm_scale_dim = ns.dims, *norm_bias_dim = nb.dims;
    // Norm scale and bias are hidden_size vectors in the input's data type.
    OP_CHECK(kOp, norm_scale_dtype == input_type);
    OP_CHECK(kOp, norm_scale_num_dim == 1);
    OP_CHECK(kOp, norm_scale_dim[0] == hidden_size);
    OP_CHECK(kOp, norm_bias_dtype == input_type);
    OP_CHECK(kOp, norm_bias_num_dim == 1);
    OP_CHECK(kOp, norm_bias_dim[0] == hidden_size);
  }

  // Step 13: best beams and value cache.
  const ovraDataType_t best_beams_cache_dtype = bb.dtype;
  const int best_beams_cache_num_dim = bb.dim;
  const int* best_beams_cache_dim = bb.dims;
  // The best-beams cache is int8 {at least batch, ngroup, beam}; its dim 0 may exceed the batch.
  OP_CHECK(kOp, best_beams_cache_dtype == OVRA_DTYPE_INT8);
  OP_CHECK(kOp, best_beams_cache_num_dim == 3);
  OP_CHECK(kOp, best_beams_cache_dim[0] >= batch_size);
  OP_CHECK(kOp, best_beams_cache_dim[2] == beam_size);
  OP_CHECK(kOp, value_cache_dtype == kv_type);
  // The value cache must match the key cache in rank and in its first four dimensions.
  OP_CHECK(kOp, value_cache_num_dim == key_cache_num_dim);
  OP_CHECK(kOp, value_cache_dim[0] == key_cache_dim[0]);
  OP_CHECK(kOp, value_cache_dim[1] == key_cache_dim[1]);
  OP_CHECK(kOp, value_cache_dim[2] == key_cache_dim[2]);
  OP_CHECK(kOp, value_cache_dim[3] == key_cache_dim[3]);

  // Step 14: norm code of the kernel.
  int norm_code = -1;
  // Maps layernorm_mode to the kernel's norm argument: -1 for none, 0 for pre-norm; POST and any
  // unknown mode return OVRA_STATUS_BAD_PARAM without launching.
  switch (d.layernorm_mode) {
    case OVRA_TRANSFORMER_NO_LAYERNORM:
      norm_code = -1;
      break;
    case OVRA_TRANSFORMER_PRE_LAYERNORM:
      norm_code = 0;
      break;
    case OVRA_TRANSFORMER_POST_LAYERNORM:
      LOG_ERROR << "ovraTransformerSelfAttn: when key/value cache have shape {batch, beam, max_decode_len, "
                   "hidden_size}, OVRA_TRANSFORMER_POST_LAYERNORM is currently not supported.";
      return OVRA_STATUS_BAD_PARAM;
    default:
      LOG_ERROR << "ovraTransformerSelfAttn: Check failed: layernorm_mode must be";
      LOG_ERROR << "OVRA_TRANSFORMER_NO_LAYERNORM,";
      LOG_ERROR << "OVRA_TRANSFORMER_PRE_LAYERNORM or";
      LOG_ERROR << "OVRA_TRANSFORMER_POST_LAYERNORM";
      return OVRA_STATUS_BAD_PARAM;
  }

  // Step 15.
  OP_CHECK(kOp, value_cache_dim[3] == hidden_size);
  // The kernels take rows of head_num x head_size_qk values (512 after the
  // head rules) from the input, weights, caches and output and receive no
  // hidden size: any other width would make them misread rows (wider) or
  // read and write past the caller's tensors (narrower).
  OP_CHECK(kOp, hidden_size == head_num * head_size_qk);

  // Step 16: device facts.
  JXcontext ctx = nullptr;
  // The current context gives the cluster capability; the device from the handle gives the arch
  // for the policy gate.
  jxCtxGetCurrent(&ctx);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // This count selects the task shape in decoderPolicy; only 4, 6, 8 or 16 lead to a launch.
  const uint32_t cluster_limit = static_cast<uint32_t>(runtime::getClusterLimitCapability(ctx));
  // By the Step 6 and Step 15 rules this is true whenever reached, so 8- and 16-cluster devices
  // get the UNION8 path.
  const bool union8_ok = head_num * head_size_qk == 512 && (head_num == 8 || head_num == 16);

  // Step 17: launch policy.
  vuskDim3_t k_dim{0, 0, 0};
  // Starts at BLOCK so that a k_type decoderPolicy did not set is caught below.
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  const ovraStatus_t policy_func_ret =
      decoderPolicy(runtime::getArch(device), cluster_limit, union8_ok, &k_dim, &k_type);
  // A policy failure already logged its reason inside decoderPolicy.
  OP_CHECK(kOp, policy_func_ret == OVRA_STATUS_SUCCESS);

  // Launch.
  int pos[4] = {0, 0, 0, 0};
  // pos and scale start at 0 and 1.0 and are filled per weight in q, k, v, o order, the order the
  // kernel takes pos[0..3] and scale[0..3].
  float scale[4] = {1.f, 1.f, 1.f, 1.f};
  const ovraTensorDescriptor_t weights[4] = {desc_qweight, desc_kweight, desc_vweight, desc_woweight};
  for (int i = 0; i < 4; ++i) ovraGetTensorDescriptorPositionAndScale(weights[i], &pos[i], &scale[i]);
  // Any k_type other than the two union types returns OVRA_STATUS_MISMATCH rather than BAD_PARAM.
  if (k_type == VUSK_FUNC_TYPE_UNION4) {
    VLOG(5) << "Launching decoder self attention 370 U4";
  } else if (k_type == VUSK_FUNC_TYPE_UNION8) {
    VLOG(5) << "Launching decoder self attention 370 U8";
  } else {
    LOG_ERROR << "ovraTransformerSelfAttn: failed to choose kernel to launch";
    return OVRA_STATUS_MISMATCH;
  }
  const DecoderInstance* instance = nullptr;
  // The loop keeps the last match; the type triples in the table are distinct, so at most one row
  // matches.
  for (const DecoderInstance& i : kDecoderInstances)
    if (i.input == input_type && i.weight == weight_type && i.cache == kv_type) instance = &i;
  OP_CHECK_MSG(instance != nullptr, OVRA_STATUS_MISMATCH, "ovraTransformerSelfAttn: failed to choose kernel to launch");
  // Large cases take the long UNION8 kernel: batch 16 by beam 16 gives 256 > 128, while batch 8 by
  // beam 16 with max_decode_len 129 stays short, since neither bound is exceeded.
  const bool long_flag = batch_size * beam_size > 128 || max_decode_len > 129;
  const DecoderEntry& kernel = k_type == VUSK_FUNC_TYPE_UNION4 ? instance->union4
                               : long_flag                     ? instance->union8_long
                                                               : instance->union8_short;
  const LaunchConfig cfg{k_dim, k_type, queue};
  // The status of the checked launch is the function's result; batch_size and beam_size narrow
  // back to int, which the bound of 1024 rows allows.
  return launchKernel(cfg, LaunchCheck::kChecked, kernel.name, kernel.stub, input, key_cache, value_cache, qweight,
                      kweight, vweight, woweight, d.use_bias ? qbias : nullptr, d.use_bias ? kbias : nullptr,
                      d.use_bias ? vbias : nullptr, d.use_bias ? wobias : nullptr, output, pos[0], pos[1], pos[2],
                      pos[3], scale[0], scale[1], scale[2], scale[3], norm_scale, norm_bias,
                      static_cast<int>(batch_size), static_cast<int>(beam_size), head_num, max_decode_len, head_size_qk,
                      true, best_beams_cache, ngroup, curr_idx, nullptr, norm_code, instance->input, instance->weight,
                      instance->cache);
}

}  // namespace self_attn
}  // namespace ovra_extra
