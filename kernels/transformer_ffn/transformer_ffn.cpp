// ovraTransformerFFN: the entry and its checks, in the order the operator
// runs them, and the facts it derives for the record, the policy and the
// launch (transformer_ffn_record.cpp, _policy.cpp, _launch.cpp). Every other
// file of the operator sets OVRA_VLOG_SOURCE so that one verbose-log key,
// transformer_ffn, covers them all.
#include <climits>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_ffn/transformer_ffn_call.h"

namespace {

using ovra_extra::CheckedInt64;
using ovra_extra::ffn::FfnArgs;
using ovra_extra::ffn::FfnFacts;
using ovra_extra::ffn::FixedPoint;

// Reads the fixed-point position, scale and offset of one descriptor into a single FixedPoint.
// Step 2 uses it to gather these values for the input, the output and both weight tensors.
FixedPoint fixedPointOf(ovraTensorDescriptor_t desc) {
  FixedPoint q;
  ovraGetTensorDescriptorPositionScaleAndOffset(desc, &q.position, &q.scale, &q.offset);
  return q;
}

// Norm operands (step 13 of the checks): presence by norm type, then shapes.
ovraStatus_t checkNormOperands(const FfnArgs& a) {
  const ovraTransformerFFNStruct* desc = a.desc;
  const ovraTensorDescriptor_t layernorm_scale_desc = a.layernorm_scale_desc;
  const ovraTensorDescriptor_t layernorm_bias_desc = a.layernorm_bias_desc;
  const void* layernorm_scale = a.layernorm_scale;
  const void* layernorm_bias = a.layernorm_bias;
  // Presence rules by norm type: layernorm needs both scale and bias, each with descriptor and
  // data. Rmsnorm lets either of the pair be absent, as long as its descriptor and data are absent
  // together. Scalenorm needs only the scale, and any other norm type asks for nothing here.
  switch (desc->norm_type) {
    case OVRA_TRANSFORMER_LAYERNORM:
      OP_CHECK("ovraTransformerFFN:", layernorm_scale_desc != NULL);
      OP_CHECK("ovraTransformerFFN:", layernorm_bias_desc != NULL);
      OP_CHECK("ovraTransformerFFN", layernorm_scale != NULL);
      OP_CHECK("ovraTransformerFFN", layernorm_bias != NULL);
      break;
    case OVRA_TRANSFORMER_RMSNORM:
      OP_CHECK("ovraTransformerFFN:", (layernorm_scale_desc == NULL && layernorm_scale == NULL) ||
                                          (layernorm_scale_desc != NULL && layernorm_scale != NULL));
      OP_CHECK("ovraTransformerFFN:", (layernorm_bias_desc == NULL && layernorm_bias == NULL) ||
                                          (layernorm_bias_desc != NULL && layernorm_bias != NULL));
      break;
    case OVRA_TRANSFORMER_SCALENORM:
      OP_CHECK("ovraTransformerFFN:", layernorm_scale_desc != NULL);
      OP_CHECK("ovraTransformerFFN", layernorm_scale != NULL);
      break;
    default:
      break;
  }
  // A missing descriptor counts as rank 0.
  ovra_extra::TensorView scale, bias;
  // Only descriptors that were given are read. An absent one keeps the default view of rank 0,
  // which fails any rank-1 test below.
  if (layernorm_scale_desc != NULL) scale = ovra_extra::readTensor(layernorm_scale_desc);
  if (layernorm_bias_desc != NULL) bias = ovra_extra::readTensor(layernorm_bias_desc);
  const int layernorm_scale_desc_dim = scale.dim, layernorm_bias_desc_dim = bias.dim;
  const int* layernorm_scale_desc_dims = scale.dims;
  const int* layernorm_bias_desc_dims = bias.dims;
  // With the inner layernorm, both vectors hold hidden_size + filter_size entries (for example
  // 1024 + 4096 = 5120). The early return skips the per-norm-type shape rules below. Rank is
  // tested before the first extent is read.
  if (desc->enable_inner_layernormal) {
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dim == 1);
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dims[0] == desc->hidden_size + desc->filter_size);
    OP_CHECK("ovraTransformerFFN", layernorm_bias_desc_dim == 1);
    OP_CHECK("ovraTransformerFFN", layernorm_bias_desc_dims[0] == desc->hidden_size + desc->filter_size);
    return OVRA_STATUS_SUCCESS;
  }
  const bool layer = desc->norm_type == OVRA_TRANSFORMER_LAYERNORM;
  // Layernorm always checks the scale length against hidden_size. Rmsnorm checks it only when a
  // scale was supplied, because the presence rules above allow it to be absent.
  if (layer || (desc->norm_type == OVRA_TRANSFORMER_RMSNORM && layernorm_scale_desc != NULL)) {
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dim == 1);
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dims[0] == desc->hidden_size);
  }
  if (layer || (desc->norm_type == OVRA_TRANSFORMER_RMSNORM && layernorm_bias_desc != NULL)) {
    OP_CHECK("ovraTransformerFFN", layernorm_bias_desc_dim == 1);
    OP_CHECK("ovraTransformerFFN", layernorm_bias_desc_dims[0] == desc->hidden_size);
  }
  // The scalenorm scale is a single value: a rank-1 tensor of length 1.
  if (desc->norm_type == OVRA_TRANSFORMER_SCALENORM) {
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dim == 1);
    OP_CHECK("ovraTransformerFFN", layernorm_scale_desc_dims[0] == 1);
  }
  return OVRA_STATUS_SUCCESS;
}

// Bias operands of the standard route (step 15).
ovraStatus_t checkBiases(const FfnArgs& a, ovraDataType_t input_desc_dtype) {
  const ovraTransformerFFNStruct* desc = a.desc;
  const ovraTensorDescriptor_t inner_bias_desc = a.inner_bias_desc, outer_bias_desc = a.outer_bias_desc;
  const void* inner_bias = a.inner_bias;
  const void* outer_bias = a.outer_bias;
  // On this route both biases are required, descriptor and data alike.
  OP_CHECK("ovraTransformerFFN", inner_bias_desc != NULL);
  OP_CHECK("ovraTransformerFFN", outer_bias_desc != NULL);
  OP_CHECK("ovraTransformerFFN", inner_bias != NULL);
  OP_CHECK("ovraTransformerFFN", outer_bias != NULL);
  const ovra_extra::TensorView inner = ovra_extra::readTensor(inner_bias_desc);
  const ovra_extra::TensorView outer = ovra_extra::readTensor(outer_bias_desc);
  const int inner_bias_desc_dim = inner.dim, outer_bias_desc_dim = outer.dim;
  const int* inner_bias_desc_dims = inner.dims;
  const int* outer_bias_desc_dims = outer.dims;
  const ovraDataType_t inner_bias_desc_dtype = inner.dtype, outer_bias_desc_dtype = outer.dtype;
  const ovraTensorLayout_t inner_bias_desc_layout = inner.layout, outer_bias_desc_layout = outer.layout;
  // The inner bias has one entry per filter unit and the outer bias one per hidden unit; for
  // example, lengths 4096 and 1024 for filter_size 4096 and hidden_size 1024.
  OP_CHECK("ovraTransformerFFN", inner_bias_desc_dim == 1);
  OP_CHECK("ovraTransformerFFN", inner_bias_desc_dims[0] == desc->filter_size);
  OP_CHECK("ovraTransformerFFN", outer_bias_desc_dim == 1);
  OP_CHECK("ovraTransformerFFN", outer_bias_desc_dims[0] == desc->hidden_size);
  // Together with the two equality checks after it, each bias must have exactly the input's type:
  // half input forces half biases and float input forces float biases.
  OP_CHECK("ovraTransformerFFN", (inner_bias_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT));
  OP_CHECK("ovraTransformerFFN", (outer_bias_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT));
  OP_CHECK("ovraTransformerFFN", input_desc_dtype == inner_bias_desc_dtype);
  OP_CHECK("ovraTransformerFFN", input_desc_dtype == outer_bias_desc_dtype);
  OP_CHECK("ovraTransformerFFN", inner_bias_desc_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK("ovraTransformerFFN", outer_bias_desc_layout == OVRA_LAYOUT_ARRAY);
  return OVRA_STATUS_SUCCESS;
}

// INT8 weights (step 18): the QAT interface's special and general cases,
// or without it the older route and the newer one.
ovraStatus_t int8Route(const ovraTransformerFFNStruct* desc, FfnFacts& f) {
  // These flags are shared by both QAT cases and both non-QAT routes. Each successful path sets
  // use_int8_kernels together with exactly one of is_int8_370 or is_new_qat.
  const bool float_or_half = f.input_dt == OVRA_DTYPE_HALF || f.input_dt == OVRA_DTYPE_FLOAT;
  const bool structure_4_or_5 = desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL ||
                                desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  const bool not_swish = desc->active_mode != OVRA_ACTIVATION_SWISH;
  const bool outside = desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  if (desc->is_qat_interface) {
    const bool compute_ok = desc->compute_dtype == OVRA_DTYPE_HALF || desc->compute_dtype == OVRA_DTYPE_FLOAT;
    const bool same_after_gemm = desc->use_fc1_aftergemm_quant_params == desc->use_fc2_aftergemm_quant_params;
    // The special QAT case needs every listed condition at once. Among them are special_scale 2,
    // the outside-residual pre-layernorm structure, per-tensor scale-only quantization, post_scale
    // exactly 1 and a cluster_limit other than 2. Missing any one falls through to the general QAT
    // check.
    if (float_or_half && f.special_scale == 2 && f.arch != 592 && outside && !desc->enable_online_quantify &&
        desc->use_quantify_scale && same_after_gemm && not_swish && desc->post_scale == 1.0f &&
        !desc->local_input_quant && desc->quant_per_tensor && compute_ok && !desc->use_quantify_offset &&
        f.cluster_limit != 2) {
      f.is_int8_370 = f.use_int8_kernels = true;
      return OVRA_STATUS_SUCCESS;
    }
    // The general QAT case tests only input type, matching after-gemm flags, activation, compute
    // type and the pre-layernorm structure. Failure ends the call with OVRA_STATUS_BAD_PARAM.
    OP_CHECK_MSG(float_or_half && same_after_gemm && not_swish && compute_ok && structure_4_or_5,
                 OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerFFN: When use the QAT interface, the following conditions must be met: \n"
                     << "(1) input data type must be float or half.\n"
                     << "(2) enable_online_quantify == false.\n"
                     << "(3) active_mode != OVRA_ACTIVATION_SWISH.\n"
                     << "(4) layernorm_structure must be \n"
                     << "OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL or"
                     << "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL"
                     << "(5) local_input_quant == false.\n"
                     << "(6) quant_per_tensor == true.\n"
                     << "(7) use_fc1_aftergemm_quant_params and use_fc2_aftergemm_quant_params \n"
                     << "must be both true or false\n"
                     << "(8) compute_dtype == OVRA_DTYPE_FLOAT or OVRA_DTYPE_HALF"
                     << "(9) use_quantify_scale == true && use_quantify_offset == false.\n");
    f.is_new_qat = f.use_int8_kernels = true;
    return OVRA_STATUS_SUCCESS;
  }
  // Without the QAT interface, half input with special_scale 2 or 3 can take the is_int8_370
  // kernels if the structure, activation, post_scale and cluster conditions also hold. Float input
  // never takes this path.
  if (f.input_dt == OVRA_DTYPE_HALF && (f.special_scale == 2 || f.special_scale == 3) && f.arch != 592 && outside &&
      !desc->enable_online_quantify && not_swish && desc->post_scale == 1.0f && f.cluster_limit != 2) {
    f.is_int8_370 = f.use_int8_kernels = true;
    return OVRA_STATUS_SUCCESS;
  }
  // Here the derived compute type from step 11 is tested, whereas the QAT branch above reads
  // desc->compute_dtype directly.
  const bool compute_ok = f.compute_dt == OVRA_DTYPE_HALF || f.compute_dt == OVRA_DTYPE_FLOAT;
  // Every other int8 call must meet these conditions to take the is_new_qat kernels; otherwise it
  // fails with OVRA_STATUS_BAD_PARAM.
  OP_CHECK_MSG(float_or_half && not_swish && compute_ok && structure_4_or_5, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerFFN: When weights data type is int8, "
                   << "input data type must be half of float, enable_online_quantify == false, "
                   << "layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL or "
                   << "OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL"
                   << "active_mode != OVRA_ACTIVATION_SWISH ");
  f.is_new_qat = f.use_int8_kernels = true;
  return OVRA_STATUS_SUCCESS;
}

// The preferred mode (1 throughput, 0 or 2 latency) and meet_special_cond.
void preferredMode(const ovraTransformerFFNStruct* desc, FfnFacts& f) {
  const ovraDataType_t w = f.weights_dt, in = f.input_dt;
  const int r = f.rows;
  // decided stays false except for int16 weights, which skip both the threshold rule and the
  // feed-forward override below.
  bool decided = false;
  // meet_special_cond can only become true when rows reach 721 for half/half or 275 for
  // float/float. Example: 800 half/half rows with hidden 1024, filter 8192, cluster_limit 6 and
  // the inside-residual pre-layernorm set it, and so reach mode 1 below even though 800 is under
  // 1440.
  if ((r >= 721 && w == OVRA_DTYPE_HALF && in == OVRA_DTYPE_HALF) ||
      (r >= 275 && w == OVRA_DTYPE_FLOAT && in == OVRA_DTYPE_FLOAT)) {
    f.meet_special_cond = f.hidden_size == 1024 && f.filter_size == 8192 && f.cluster_limit == 6 &&
                          desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL;
  } else {
    f.meet_special_cond = false;
    if (w == OVRA_DTYPE_INT16) {
      // The rule ends here: int16 weights never take the throughput kernels.
      f.preferred_mode = 2;
      decided = true;
    }
  }
  if (!decided) {
    // Mode 1 is chosen when rows reach 1440 for half input or exceed 767 for float input, on arch
    // 372 with cluster_limit 2, or when meet_special_cond holds. Otherwise the mode is 2 and
    // meet_special_cond is cleared.
    if ((r >= 1440 && in == OVRA_DTYPE_HALF) || (r > 767 && in == OVRA_DTYPE_FLOAT) ||
        (f.arch == 372 && f.cluster_limit == 2) || f.meet_special_cond) {
      f.preferred_mode = 1;
    } else {
      f.preferred_mode = 2;
      f.meet_special_cond = false;
    }
    // On the feed-forward route the threshold result is replaced by feedForwardMode, which decides
    // from rows, sizes, types, tf32, cluster limit and pram size. meet_special_cond keeps its
    // value from above.
    if (f.enable_feedforward) {
      f.preferred_mode = ovra_extra::ffn::feedForwardMode(r, f.hidden_size, f.filter_size, w, in, f.compute_dt,
                                                          desc->allow_tf32, f.cluster_limit, f.pram_total);
    }
  }
}

}  // namespace

ovraStatus_t trelk__ovraTransformerFFN(ovraHandle_t handle, ovraTransformerFFNDescriptor_t desc,
                                       ovraTensorDescriptor_t input_desc, const void* input,
                                       ovraTensorDescriptor_t inner_weights_desc, const void* inner_weights,
                                       ovraTensorDescriptor_t inner_bias_desc, const void* inner_bias,
                                       ovraTensorDescriptor_t outer_weights_desc, const void* outer_weights,
                                       ovraTensorDescriptor_t outer_bias_desc, const void* outer_bias,
                                       ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
                                       ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias,
                                       void* workspace, size_t workspace_size, ovraTensorDescriptor_t output_desc,
                                       void* output) {
  using ovra_extra::ovraCheck;
  namespace rt = ovra_extra::runtime;
  // Facts are filled in step by step below. runCall reads them for the record, the kernel choice
  // and the launch.
  FfnFacts f;
  // 1. Pointers.
  OP_CHECK("ovraTransformerFFN", handle != NULL);
  // The queue is fetched first because the zero-filter path in step 10 issues its memset on it.
  ovraGetQueue(handle, &f.queue);
  OP_CHECK("ovraTransformerFFN", desc != NULL);
  OP_CHECK("ovraTransformerFFN", output_desc != NULL);
  OP_CHECK("ovraTransformerFFN", input_desc != NULL);
  OP_CHECK("ovraTransformerFFN", inner_weights_desc != NULL);
  OP_CHECK("ovraTransformerFFN", outer_weights_desc != NULL);
  OP_CHECK("ovraTransformerFFN", output != NULL);
  OP_CHECK("ovraTransformerFFN", input != NULL);
  OP_CHECK("ovraTransformerFFN", inner_weights != NULL);
  OP_CHECK("ovraTransformerFFN", outer_weights != NULL);
  // A null workspace is accepted only with a workspace size of 0.
  if (workspace_size != 0) OP_CHECK("ovraTransformerFFN", workspace != NULL);
  // Bundles the raw arguments unchanged for the helper checks and for runCall.
  const FfnArgs a{handle,         desc,           input_desc,          input,           inner_weights_desc,
                  inner_weights,  inner_bias_desc, inner_bias,         outer_weights_desc, outer_weights,
                  outer_bias_desc, outer_bias,     layernorm_scale_desc, layernorm_scale, layernorm_bias_desc,
                  layernorm_bias, workspace,      workspace_size,      output_desc,     output};

  // 2. What the checks read.
  ovraGetQuantizeRoundMode(handle, &f.round_mode);
  // Each descriptor is read once; the dims pointers taken from these views serve the shape checks
  // and steps 10 and 14.
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc);
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);
  const ovra_extra::TensorView inner = ovra_extra::readTensor(inner_weights_desc);
  const ovra_extra::TensorView outer = ovra_extra::readTensor(outer_weights_desc);
  f.input_q = fixedPointOf(input_desc);
  f.output_q = fixedPointOf(output_desc);
  f.inner_q = fixedPointOf(inner_weights_desc);
  f.outer_q = fixedPointOf(outer_weights_desc);
  const int input_desc_dim = in.dim, output_desc_dim = out.dim;
  const int* input_desc_dims = in.dims;
  const int* output_desc_dims = out.dims;
  const ovraDataType_t input_desc_dtype = in.dtype, output_desc_dtype = out.dtype;
  const ovraTensorLayout_t input_desc_layout = in.layout, output_desc_layout = out.layout;
  const int inner_weights_desc_dim = inner.dim, outer_weights_desc_dim = outer.dim;
  const ovraDataType_t inner_weights_desc_dtype = inner.dtype, outer_weights_desc_dtype = outer.dtype;
  const ovraTensorLayout_t inner_weights_desc_layout = inner.layout, outer_weights_desc_layout = outer.layout;

  // 3. Shapes.
  OP_CHECK("ovraTransformerFFN", output_desc_dim == input_desc_dim);
  // 3-D tensors are batch x sequence x hidden, and 2-D tensors are rows x hidden. In both, the
  // last extent must equal hidden_size and the leading extents must match between input and
  // output. Any other rank is refused.
  if (input_desc_dim == 3) {
    OP_CHECK("ovraTransformerFFN", output_desc_dims[0] >= 0);
    OP_CHECK("ovraTransformerFFN", output_desc_dims[1] >= 0);
    OP_CHECK("ovraTransformerFFN", output_desc_dims[2] == desc->hidden_size);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[0] >= 0);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[1] >= 0);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[2] == desc->hidden_size);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[0] == output_desc_dims[0]);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[1] == output_desc_dims[1]);
  } else if (input_desc_dim == 2) {
    OP_CHECK("ovraTransformerFFN", output_desc_dims[0] >= 0);
    OP_CHECK("ovraTransformerFFN", output_desc_dims[1] == desc->hidden_size);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[0] >= 0);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[1] == desc->hidden_size);
    OP_CHECK("ovraTransformerFFN", input_desc_dims[0] == output_desc_dims[0]);
  } else {
    OP_CHECK_MSG(false, OVRA_STATUS_BAD_PARAM, "ovraTransformerFFN: input and output descriptor dim error");
  }

  // 4. Types and layouts.
  OP_CHECK("ovraTransformerFFN", (input_desc_dtype == OVRA_DTYPE_HALF || input_desc_dtype == OVRA_DTYPE_FLOAT));
  OP_CHECK("ovraTransformerFFN", (output_desc_dtype == OVRA_DTYPE_HALF || output_desc_dtype == OVRA_DTYPE_FLOAT));
  OP_CHECK("ovraTransformerFFN", input_desc_dtype == output_desc_dtype);
  OP_CHECK("ovraTransformerFFN", input_desc_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK("ovraTransformerFFN", output_desc_layout == OVRA_LAYOUT_ARRAY);
  // Both weight tensors are flat rank-1 buffers. Their matrix shape comes from hidden_size and
  // filter_size, and their element count is checked at the end.
  OP_CHECK("ovraTransformerFFN", inner_weights_desc_dim == 1);
  OP_CHECK("ovraTransformerFFN", outer_weights_desc_dim == 1);

  // 5. Device.
  JXdevice dev = 0;
  OP_CHECK("ovraTransformerFFN", OVRA_STATUS_SUCCESS == ovraGetDevice(handle, &dev));
  f.device = dev;
  // f.arch is read again by int8Route, preferredMode and the hp_active choice.
  f.arch = rt::getArch(dev);

  // 6. Arch gate.
  if (f.arch == 220 || f.arch == 270 || f.arch == 290) {
    OP_CHECK("ovraTransformerFFN",
             (inner_weights_desc_dtype == OVRA_DTYPE_INT16 || inner_weights_desc_dtype == OVRA_DTYPE_INT8));
    OP_CHECK("ovraTransformerFFN",
             (outer_weights_desc_dtype == OVRA_DTYPE_INT16 || outer_weights_desc_dtype == OVRA_DTYPE_INT8));
    f.enable_feedforward = false;
  } else if (f.arch == 372) {
    OP_CHECK("ovraTransformerFFN",
             inner_weights_desc_dtype == OVRA_DTYPE_INT16 || inner_weights_desc_dtype == OVRA_DTYPE_INT8 ||
                 inner_weights_desc_dtype == OVRA_DTYPE_HALF || inner_weights_desc_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraTransformerFFN",
             outer_weights_desc_dtype == OVRA_DTYPE_INT16 || outer_weights_desc_dtype == OVRA_DTYPE_INT8 ||
                 outer_weights_desc_dtype == OVRA_DTYPE_HALF || outer_weights_desc_dtype == OVRA_DTYPE_FLOAT);
    f.enable_feedforward = desc->norm_type == OVRA_TRANSFORMER_RMSNORM ||
                           desc->norm_type == OVRA_TRANSFORMER_SCALENORM || desc->hidden_size > 2048 ||
                           desc->filter_size > 8192;
  } else if (f.arch == 592) {
    OP_CHECK("ovraTransformerFFN",
             (inner_weights_desc_dtype == OVRA_DTYPE_FLOAT || inner_weights_desc_dtype == OVRA_DTYPE_HALF ||
              inner_weights_desc_dtype == OVRA_DTYPE_INT8));
    OP_CHECK("ovraTransformerFFN",
             (outer_weights_desc_dtype == OVRA_DTYPE_FLOAT || outer_weights_desc_dtype == OVRA_DTYPE_HALF ||
              outer_weights_desc_dtype == OVRA_DTYPE_INT8));
    // Arch 592 also bounds eps to [0, 1e-4], needs both sizes to be at least 16, and refuses inner
    // layernorm and online quantify.
    OP_CHECK("ovraTransformerFFN:", desc->layernorm_eps >= 0);
    OP_CHECK("ovraTransformerFFN:", desc->layernorm_eps <= 1e-4);
    OP_CHECK("ovraTransformerFFN:", desc->hidden_size >= 16);
    OP_CHECK("ovraTransformerFFN:", desc->filter_size >= 16);
    OP_CHECK("ovraTransformerFFN", desc->enable_inner_layernormal == false);
    OP_CHECK("ovraTransformerFFN", desc->enable_online_quantify == false);
    f.enable_feedforward = true;
  } else {
    OP_CHECK_MSG(false, OVRA_STATUS_MISMATCH, "ovraTransformerFFN: Unsupported device type.");
  }

  // 7. Size limits.
  OP_CHECK("ovraTransformerFFN:", desc->hidden_size <= 14336);
  // Above 2048 hidden or 8192 filter, hidden_size must be a multiple of 512; for example, 4096
  // passes and 3000 is refused.
  if (desc->hidden_size > 2048 || desc->filter_size > 8192) {
    OP_CHECK("ovraTransformerFFN:", desc->hidden_size % 512 == 0);
  }
  size_t inner_weights_dsize = 0;
  ovraCheck(ovraGetSizeOfDataType(inner_weights_desc_dtype, &inner_weights_dsize),
            "ovraGetSizeOfDataType(inner_weights_desc_dtype, &inner_weights_dsize)", __FILE__, __LINE__);
  // Caps one weight matrix at 2^31 bytes. Half weights (2 bytes) allow 2^30 elements, so hidden
  // 4096 admits filter_size up to 1073741824 / 4096 = 262144. Dividing the limit rather than
  // multiplying the sizes keeps the test in int range.
  const int64_t large_tensor_limit = (int64_t{1} << 31) / static_cast<int64_t>(inner_weights_dsize);
  // hidden_size 0 passes (the call then ends as a zero-element call).
  OP_CHECK_MSG(desc->hidden_size == 0 || desc->filter_size <= large_tensor_limit / desc->hidden_size,
               OVRA_STATUS_BAD_PARAM,
               "ovraTransformerFFN: check failed: desc->filter_size <= large_tensor_limit / desc->hidden_size. ");
  // A negative inner width would reach the padded sizes of the kernel choice.
  OP_CHECK("ovraTransformerFFN:", desc->filter_size >= 0);
  OP_CHECK("ovraTransformerFFN:", desc->layernorm_structure != OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL);

  // 8. TF32 notices.
  VLOG(5) << "desc-> allow_tf32: " << desc->allow_tf32;
  // These are warnings only; the call continues with the requested tf32 setting.
  if (desc->allow_tf32 == 1) {
    if (f.arch != 592) LOG_WARNING << "ovraTransformerFFN: Allow_tf32 only supports QDX500 series. ";
    if (desc->compute_dtype != OVRA_DTYPE_FLOAT || inner_weights_desc_dtype != OVRA_DTYPE_FLOAT)
      LOG_WARNING << "ovraTransformerFFN: Allow_tf32 only support compute_dtype and filter_dtype is OVRA_DTYPE_FLOAT ";
  }

  // 9. Weights.
  OP_CHECK("ovraTransformerFFN", inner_weights_desc_dtype == outer_weights_desc_dtype);
  OP_CHECK("ovraTransformerFFN", inner_weights_desc_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK("ovraTransformerFFN", outer_weights_desc_layout == OVRA_LAYOUT_ARRAY);
  // On arch 372, half or float weights must have the input's type; integer weights need not.
  if (f.arch == 372 && (inner_weights_desc_dtype == OVRA_DTYPE_HALF || inner_weights_desc_dtype == OVRA_DTYPE_FLOAT)) {
    OP_CHECK("ovraTransformerFFN", inner_weights_desc_dtype == input_desc_dtype);
  }

  // 10. Zero elements.
  f.total_seq_len = input_desc_dim == 3 ? int64_t{output_desc_dims[0]} * output_desc_dims[1] : output_desc_dims[0];
  // Zero tokens or zero hidden size means an empty output: the call succeeds without issuing any
  // work.
  if (f.total_seq_len == 0 || desc->hidden_size == 0) {
    VLOG(5) << "ovraTransformerFFN skip zero element output";
    return OVRA_STATUS_SUCCESS;
  }
  // With an empty inner width, the output is zero-filled asynchronously on the handle's queue.
  // Each element counts 2 bytes for half and 4 otherwise, and step 4 leaves only float as the
  // other type.
  if (desc->filter_size == 0) {
    VLOG(5) << "ovraTransformerFFN skip zero element filter_size";
    // The output's bytes in checked 64 bits (a descriptor counts up to 2^63
    // elements): a size past 64 bits is refused, nothing zeroed.
    const CheckedInt64 bytes = CheckedInt64::fromUnsigned(ovraGetTensorElementNum(output_desc)) *
                               (output_desc_dtype == OVRA_DTYPE_HALF ? 2 : 4);
    // The call is refused when the product left 64 bits or came out negative. A zero size issues
    // no memset.
    OP_CHECK("ovraTransformerFFN", bytes.fits() && bytes.value() >= 0);
    if (bytes.value() != 0)
      RUNTIME_CALL_CHECK(vuskMemsetAsync(output, 0, static_cast<size_t>(bytes.value()), f.queue));
    return OVRA_STATUS_SUCCESS;
  }

  // 11. Compute type.
  const ovraDataType_t weights_dt = inner_weights_desc_dtype;
  size_t tmp_weight_dt_size = 0;
  ovraCheck(ovraGetSizeOfDataType(weights_dt, &tmp_weight_dt_size),
            "ovraGetSizeOfDataType(weights_dt, &tmp_weight_dt_size)", __FILE__, __LINE__);
  f.weights_dt = weights_dt;
  // Byte size of one weight element, used by the padded-size check in step 15.
  f.weights_dt_size = static_cast<int>(tmp_weight_dt_size);
  f.input_dt = input_desc_dtype;
  f.output_dt = output_desc_dtype;
  f.compute_dt = ovra_extra::ffn::effectiveComputeType(*desc);
  // Float weights with a half compute type are refused; half weights may pair with either compute
  // type.
  OP_CHECK_MSG(!(weights_dt == OVRA_DTYPE_FLOAT && f.compute_dt == OVRA_DTYPE_HALF), OVRA_STATUS_BAD_PARAM,
               "ovraTransformerFFN: compute data type must be float when "
                   << "the data type of filters is float.");

  // 12. Device facts.
  JXcontext ctx = nullptr;
  // cluster_limit comes from the current context. The core count and pram size come from the
  // device read again from the handle.
  jxCtxGetCurrent(&ctx);
  f.cluster_limit = rt::getClusterLimitCapability(ctx);
  ovraGetDevice(handle, &dev);
  f.cores_per_cluster = rt::getCoreNumOfEachUnionCapability(dev);
  f.pram_total = static_cast<uint32_t>(rt::getPramSizeInBytes(dev));
  // The launch dimensions and the throughput tile are multiples of it.
  OP_CHECK_STATUS("ovraTransformerFFN", f.cores_per_cluster > 0, OVRA_STATUS_MISMATCH);
  // On arch 372 with cluster_limit 2, inner layernorm and int16 weights are refused.
  if (f.arch == 372 && f.cluster_limit == 2) {
    OP_CHECK("ovraTransformerFFN", desc->enable_inner_layernormal == false);
    OP_CHECK("ovraTransformerFFN", weights_dt != OVRA_DTYPE_INT16);
  }

  // 13. Norm operands.
  const bool no_norm = desc->layernorm_structure == OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL ||
                       desc->layernorm_structure == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL;
  // Norm operands are checked unless the structure has no layernorm and the inner layernorm is
  // also off.
  if (!no_norm || desc->enable_inner_layernormal) OVRA_RETURN_IF_FAILED(checkNormOperands(a));

  // 14. Sizes and scale.
  const int batch_num = input_desc_dim == 3 ? input_desc_dims[0] : 1;
  const int seq_len = input_desc_dim == 3 ? input_desc_dims[1] : input_desc_dims[0];
  const float post_scale = desc->post_scale;
  OP_CHECK("ovraTransformerFFN", batch_num >= 0);
  OP_CHECK("ovraTransformerFFN", seq_len >= 0);
  // post_scale must be non-zero.
  OP_CHECK("ovraTransformerFFN", post_scale != 0);
  // The kernels take the token count as an int.
  OP_CHECK("ovraTransformerFFN", (int64_t)batch_num * seq_len <= INT_MAX);
  f.batch_num = batch_num;
  f.seq_len = seq_len;
  f.rows = seq_len * batch_num;
  f.hidden_size = desc->hidden_size;
  f.filter_size = desc->filter_size;
  f.input_dim = input_desc_dim;
  // Eight extents are copied whatever input_dim is; only the first input_dim entries describe the
  // shape.
  for (int i = 0; i < 8; ++i) f.input_dims[i] = input_desc_dims[i];
  // Marks short inputs of at most 128 rows.
  f.cond_sequence = f.rows < 129;

  // 15. Route.
  if (desc->enable_inner_layernormal) {
    const ovraDataType_t input_dt = f.input_dt, output_dt = f.output_dt;
    OP_CHECK("ovraTransformerFFN", input_dt == OVRA_DTYPE_HALF || input_dt == OVRA_DTYPE_FLOAT);
    OP_CHECK("ovraTransformerFFN", weights_dt == input_dt && output_dt == input_dt);
    // Compared in 64 bits: the 32-bit product wraps for the largest layers.
    const uint64_t padded = static_cast<uint64_t>(ovra_extra::ffn::alignUp64(f.hidden_size, 256)) *
                            static_cast<uint64_t>(ovra_extra::ffn::alignUp64(f.filter_size, 256)) *
                            static_cast<uint64_t>(f.weights_dt_size);
    OP_CHECK_MSG(padded <= 4 * uint64_t{f.pram_total}, OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerFFN check failed: PAD_UP(hidden_size, 256) * PAD_UP(filter_size, 256) * "
                 "weights_dt_size <= 4 * pram_total. ");
    f.special_scale = 4;
    f.is_nf_latency_cond = true;
  } else {
    f.special_scale = ovra_extra::ffn::specialScale(f.hidden_size, f.filter_size);
    switch (f.special_scale) {
      // The latency flag by special_scale: values 1 to 3 set it for any weights except int8. Value
      // 5 sets it only for half or float weights. Value 6 also requires fewer than 257 rows. Any
      // other value clears it.
      case 1:
      case 2:
      case 3:
        f.is_nf_latency_cond = weights_dt != OVRA_DTYPE_INT8;
        break;
      case 5:
        f.is_nf_latency_cond = weights_dt == OVRA_DTYPE_HALF || weights_dt == OVRA_DTYPE_FLOAT;
        break;
      case 6:
        f.is_nf_latency_cond = (weights_dt == OVRA_DTYPE_HALF || weights_dt == OVRA_DTYPE_FLOAT) && f.rows < 257;
        break;
      default:
        f.is_nf_latency_cond = false;
        break;
    }
    OVRA_RETURN_IF_FAILED(checkBiases(a, input_desc_dtype));
  }

  // 16. QAT weights.
  OP_CHECK_MSG(!desc->is_qat_interface || weights_dt == OVRA_DTYPE_INT8, OVRA_STATUS_BAD_PARAM,
               "ovraTransformerFFN: When use QAT interface, "
                   << "the weights datatype must be OVRA_DTYPE_INT8.");

  // 17. Preferred mode; int8 weights on the feed-forward route.
  preferredMode(desc, f);
  // On the feed-forward route, int8 weights additionally need layernorm, hidden at most 2048 and
  // filter at most 8192.
  if (f.enable_feedforward && weights_dt == OVRA_DTYPE_INT8) {
    const int hidden_size = f.hidden_size, filter_size = f.filter_size;
    OP_CHECK("ovraTransformerFFN", desc->norm_type == OVRA_TRANSFORMER_LAYERNORM);
    OP_CHECK("ovraTransformerFFN", hidden_size <= 2048);
    OP_CHECK("ovraTransformerFFN", filter_size <= 8192);
  }

  // 18. INT8 rules.
  if (weights_dt == OVRA_DTYPE_INT8) OVRA_RETURN_IF_FAILED(int8Route(desc, f));

  // 19. Precision.
  if (desc->call_set_precision) {
    // After the precision-mode interface, weights must be half or float. Post-layernorm without
    // residual or outside residual is refused when compute and input types are both half.
    OP_CHECK_MSG(weights_dt == OVRA_DTYPE_HALF || weights_dt == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerFFN: The data type of filters must be half or float when "
                     << "call ovraSetTransformerFFNPrecisionMode interface.");
    OP_CHECK_MSG(!(f.compute_dt == OVRA_DTYPE_HALF && f.input_dt == OVRA_DTYPE_HALF &&
                   (desc->layernorm_structure == OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL ||
                    desc->layernorm_structure == OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL)),
                 OVRA_STATUS_BAD_PARAM,
                 "ovraTransformerFFN: not allow to use post layernorm when input data "
                     << "type and compute data type is both half.");
  }
  // On arch 372, use_hp_active gives mode 1, and 2 otherwise. On other arches it gives 0, and 2
  // otherwise.
  f.hp_active_mode = f.arch == 372 ? (desc->use_hp_active ? 1 : 2) : (desc->use_hp_active ? 0 : 2);

  // The reformatted weights end with the plain matrix the kernels and the
  // record read: a shorter tensor would put them before the buffer.
  const int64_t inner_weights_elements = static_cast<int64_t>(ovraGetTensorElementNum(inner_weights_desc));
  const int64_t outer_weights_elements = static_cast<int64_t>(ovraGetTensorElementNum(outer_weights_desc));
  OP_CHECK("ovraTransformerFFN", inner_weights_elements >= (int64_t)desc->hidden_size * desc->filter_size);
  OP_CHECK("ovraTransformerFFN", outer_weights_elements >= (int64_t)desc->hidden_size * desc->filter_size);

  // Record, kernel choice and launch (transformer_ffn_launch.cpp).
  return ovra_extra::ffn::runCall(a, f);
}
