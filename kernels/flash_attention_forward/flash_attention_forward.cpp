// Flash attention forward: the operation descriptor both directions share
// (create, destroy, forward setter, dropout-mask mode), the forward's two
// queries (workspace, generated random numbers), its test-case record and
// the forward itself: checks, effective window, launch policy, record and one
// Union1 launch of the kernel of its mask family and data type.
#include <cstdint>
#include <limits>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/launch_facts.h"
#include "kernels/flash_attention_forward/flash_attention_common.h"
#include "kernels/flash_attention_forward/flash_attention_forward_kernel.h"
#include "kernels/flash_attention_forward/flash_attention_grid.h"
#include "core/operator_helpers.h"

// This unit's own device image holds no kernel; the kernels come from the
// three flash_attention_*_kernel device units.
#define NO_KERNELS(K)
OVRA_DEVICE_IMAGE(NO_KERNELS)

namespace {

namespace fa = ovra_extra::flash_attention;
namespace gc = ovra_extra::gen_case;
namespace tr = ovra_extra::host;
using MaskEntry = ovra_extra::KernelTableEntry<FlashAttentionMaskKernel>;

// Every check of the forward and of its launch-policy failure is reported under this prefix.
constexpr const char* kFwd = "[ovraFlashAttentionForward]";
// Both descriptor setters share this prefix, so a failed dropout-mask-mode call is reported under
// the setter's name.
constexpr const char* kSet = "[ovraSetFlashAttentionDescriptor]";

// No mask and causal, half and bfloat16; the sliding-window stubs are called directly.
const MaskEntry kMaskKernels[4] = {
    {&QDXUnion1KernelFlashAttentionNoMask<half>, "QDXUnion1KernelFlashAttentionNoMask<half>"},
    {&QDXUnion1KernelFlashAttentionNoMask<__kesh_bfloat16>, "QDXUnion1KernelFlashAttentionNoMask<__kesh_bfloat16>"},
    {&QDXUnion1KernelFlashAttentionCausalMask<half>, "QDXUnion1KernelFlashAttentionCausalMask<half>"},
    {&QDXUnion1KernelFlashAttentionCausalMask<__kesh_bfloat16>,
     "QDXUnion1KernelFlashAttentionCausalMask<__kesh_bfloat16>"},
};

// Display names of the launch line, by kernel index 0 to 5.
const char* const kKernelNames[6] = {
    "QDXUnion1KernelFlashAttentionNoMaskWithHalf",     "QDXUnion1KernelFlashAttentionNoMaskWithBfloat16",
    "QDXUnion1KernelFlashAttentionCausalMaskWithHalf", "QDXUnion1KernelFlashAttentionCausalMaskWithBfloat16",
    "QDXUnion1KernelFlashAttentionSWAMaskWithHalf",    "QDXUnion1KernelFlashAttentionSWAMaskWithBfloat16",
};

// One Union1 task per cluster the calling thread's context may use, on a
// QDX370 or 500-series device with 4 cores per cluster.
ovraStatus_t forwardPolicy(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int* cluster_limit) {
  // Launch facts come from the handle's device, so the policy follows whichever context the
  // calling thread uses.
  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  const int arch = ovra_extra::runtime::getArch(facts.device);
  // Refuses any architecture other than the two accepted ones, any core count other than 4, and a
  // cluster limit of 0 or below. Nothing is written to the outputs then. The forward turns any
  // non-success into MISMATCH with its own message.
  if ((arch != fa::kQdx500 && arch != fa::kQdx370) || facts.cores != 4 || facts.cluster_limit <= 0) {
    return OVRA_STATUS_MISMATCH;
  }
  *k_dim = vuskDim3_t{4, static_cast<uint32_t>(facts.cluster_limit), 1};
  *k_type = VUSK_FUNC_TYPE_UNION1;
  *cluster_limit = facts.cluster_limit;
  return OVRA_STATUS_SUCCESS;
}

// The temporary device copy of the stream state a record reads (16 bytes:
// key, offset), and its one-dimensional INT32 descriptor of 4 elements.
// Failed runtime calls are logged and leave the copy out (null data).
void copyStreamState(const uint64_t* rng_state, ovra_extra::DeviceMemory* copy, ovra_extra::OwnedDescriptor* desc) {
  // Sixteen bytes hold the two 64-bit values, key then offset, exactly as the host array passes
  // them.
  const vuskError_t alloc = vuskMalloc(&copy->ptr, 2 * sizeof(uint64_t));
  if (alloc != vuskSuccess) {
    // The pointer is nulled explicitly, so the record sees null data rather than whatever the
    // failed call left behind.
    copy->ptr = nullptr;
    ovra_extra::internal::logRuntimeCallFailure(__FILE__, __LINE__, alloc, vuskGetErrorStr(alloc),
                                                "vuskMalloc(&rng_state_dev, 16)");
  } else {
    // On a failed copy the block is freed and nulled, so the record never reads a half-filled
    // copy.
    const vuskError_t copied = vuskMemcpy(copy->ptr, rng_state, 2 * sizeof(uint64_t), VUSK_MEM_TRANS_DIR_HOST2DEV);
    if (copied != vuskSuccess) {
      ovra_extra::internal::logRuntimeCallFailure(__FILE__, __LINE__, copied, vuskGetErrorStr(copied),
                                                  "vuskMemcpy(rng_state_dev, rng_state, 16, vuskMemcpyHostToDev)");
      vuskFree(copy->ptr);
      copy->ptr = nullptr;
    }
  }
  // The descriptor is created whether or not the copy exists. Four INT32 elements span the same 16
  // bytes as the two 64-bit values.
  ovraCreateTensorDescriptor(&desc->desc);
  const int dims[1] = {4};
  ovraSetTensorDescriptor(desc->desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT32, 1, dims);
}

// The forward's test case: every tensor of the call, the stream state through
// a temporary device copy, the twelve descriptor parameters and the criteria.
// The temporaries belong to the caller, declared before the scope so that
// they outlive the recording.
void flashAttentionForwardGenCase(gc::GenCaseScope& rec, ovraHandle_t handle,
                                  const ovraFlashAttentionStruct* flash_atten_desc, ovraTensorDescriptor_t query_desc,
                                  const void* query, ovraTensorDescriptor_t key_desc, const void* key,
                                  ovraTensorDescriptor_t value_desc, const void* value,
                                  ovraTensorDescriptor_t seqlens_q_desc, const void* seqlens_q,
                                  ovraTensorDescriptor_t seqlens_k_desc, const void* seqlens_k,
                                  const uint64_t* rng_state, ovraTensorDescriptor_t dropout_mask_desc,
                                  void* dropout_mask, ovraTensorDescriptor_t softmax_lse_desc, void* softmax_lse,
                                  ovraTensorDescriptor_t output_desc, void* output, ovra_extra::DeviceMemory* rng_copy,
                                  ovra_extra::OwnedDescriptor* rng_desc) {
  // The handle is recorded before any tensor, then inputs (flag true), then outputs (flag false),
  // then parameters, then criteria, and finally serialize.
  rec.handle(handle);
  rec.data(true, "query", query, query_desc, 1.0, 0.0, "UNIFORM", false);
  rec.data(true, "key", key, key_desc, 1.0, 0.0, "UNIFORM", false);
  rec.data(true, "value", value, value_desc, 1.0, 0.0, "UNIFORM", false);
  rec.data(true, "seqlens_q", seqlens_q, seqlens_q_desc, 10.0, -10.0, "UNIFORM", true);
  rec.data(true, "seqlens_k", seqlens_k, seqlens_k_desc, 10.0, -10.0, "UNIFORM", true);
  // Only with a stream state is the device copy made. Without one, rng_copy and rng_desc stay as
  // the caller built them.
  if (rng_state != nullptr) {
    copyStreamState(rng_state, rng_copy, rng_desc);
    rec.data(true, "rng_state", rng_copy->ptr, rng_desc->desc, 10.0, -10.0, "UNIFORM", true);
  }
  // Keyed on return_softmax, not on the descriptor. The forward's shape checks have already
  // required a rank-4 mask descriptor whenever return_softmax is set.
  if (flash_atten_desc->return_softmax) {
    rec.data(false, "dropout_mask", dropout_mask, dropout_mask_desc, 1.0, 0.0, "UNIFORM", false);
  }
  // Keyed on the descriptor. The forward has already refused a null softmax_lse pointer whenever
  // this descriptor is given.
  if (softmax_lse_desc != nullptr) {
    rec.data(false, "softmax_lse", softmax_lse, softmax_lse_desc, 1.0, 0.0, "UNIFORM", false);
  }
  rec.data(false, "output", output, output_desc, 1.0, 0.0, "UNIFORM", false);
  // Parameters are read from the caller's live descriptor, not from the forward's by-value copy d.
  // Between the copy and this read nothing changes them.
  rec.param("data_type", flash_atten_desc->compute_dtype)
      .param("act_pref", flash_atten_desc->act_pref)
      .param("mask_mode", flash_atten_desc->mask_mode)
      .param("is_pack_mode", flash_atten_desc->is_pack_mode)
      .param("is_out_zero", flash_atten_desc->is_out_zero)
      .param("return_softmax", flash_atten_desc->return_softmax)
      .param("max_seq_q", static_cast<int>(flash_atten_desc->max_seq_q))
      .param("max_seq_kv", static_cast<int>(flash_atten_desc->max_seq_kv))
      .param("left_size", static_cast<int>(flash_atten_desc->left_size))
      .param("right_size", static_cast<int>(flash_atten_desc->right_size))
      .param("p_dropout", flash_atten_desc->p_dropout)
      .param("qk_scale", flash_atten_desc->qk_scale);
  rec.testParam(true, true, false, 0.003f, 0.003f, 0.0f, -1.0f, -1.0f, -1.0f);
  // Serializing last means every data entry and parameter above is part of the one case written.
  rec.serialize();
}

// The dropout stream's element count over its padded grid, head_num_q x batch
// x rq x rk, in *count. The kernels index the stream by its 64-bit position,
// so a grid past 64 bits has no stream: BAD_PARAM under `op`.
ovraStatus_t dropoutStreamCount(const char* op, int64_t head_num_q, int64_t batch, int64_t max_seq_q,
                                int64_t max_seq_kv, int64_t head_size, int64_t* count) {
  // The padded grid, not the raw maximal lengths, sets the count. The device Dropout indexes the
  // stream over the same dropoutGrid, so the two agree on size.
  const fa::Grid grid = fa::dropoutGrid(max_seq_q, max_seq_kv, head_size);
  // checkedProduct fails instead of wrapping. For example, 8 query heads, batch 2, grid.rq 128 and
  // grid.rk 256 give 8 × 2 × 128 × 256 = 524288 in *count.
  OP_CHECK_MSG(ovra_extra::checkedProduct(count, head_num_q, batch, grid.rq, grid.rk), OVRA_STATUS_BAD_PARAM,
               op << " fail. The number of generated random data overflows 64 bits: " << head_num_q << " x " << batch
                  << " x " << grid.rq << " x " << grid.rk << ".");
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// ---- descriptor ----------------------------------------------------------------------

ovraStatus_t trelk__ovraCreateFlashAttentionDescriptor(ovraFlashAttentionDescriptor_t* desc) {
  // A failed allocation returns before the defaults. Left and right sizes of -1 leave both sides
  // unbounded, so effectiveWindow reports no window and the mask mode alone decides the family.
  // The setter below never touches these three fields.
  OVRA_RETURN_IF_FAILED(ovra_extra::host::createDescriptor("[ovraCreateFlashAttentionDescriptor]", "desc", desc));
  (*desc)->left_size = -1;
  (*desc)->right_size = -1;
  (*desc)->dropout_mask_mode = -1;
  return OVRA_STATUS_SUCCESS;
}

// Mirrors the create call, with the same helper family and the same argument-name reporting.
ovraStatus_t trelk__ovraDestroyFlashAttentionDescriptor(ovraFlashAttentionDescriptor_t desc) {
  return ovra_extra::host::destroyDescriptor("[ovraDestroyFlashAttentionDescriptor]", "desc", desc);
}

// Checks run in order and return at the first failure, leaving the descriptor unchanged. Only the
// float compute type, high-precision preference, no or causal mask, packed layout and is_out_zero
// false are accepted.
ovraStatus_t trelk__ovraSetFlashAttentionDescriptor(ovraFlashAttentionDescriptor_t desc, ovraDataType_t compute_dtype,
                                                    ovraActivationPreference_t act_pref,
                                                    ovraAttentionMaskMode_t mask_mode, bool is_pack_mode,
                                                    bool is_out_zero, bool return_softmax, int max_seq_q,
                                                    int max_seq_kv, float p_dropout, float qk_scale) {
  OP_CHECK(kSet, desc != NULL);
  OP_CHECK(kSet, compute_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kSet, act_pref == OVRA_ACTIVATION_HIGH_PRECISION);
  OP_CHECK(kSet, mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL);
  OP_CHECK(kSet, is_pack_mode == true);
  OP_CHECK(kSet, is_out_zero == false);
  // The dropout probability must lie in [0, 1), so the kernels' keep scale 1 / (1 - p) stays
  // finite.
  OP_CHECK(kSet, p_dropout >= 0 && p_dropout < 1);
  OP_CHECK(kSet, qk_scale > 0 && qk_scale <= 1);
  // Returning the byte mask needs dropout. With p_dropout 0, return_softmax must be false.
  if (p_dropout == 0) OP_CHECK(kSet, return_softmax == false);
  // compute_dtype, act_pref and is_out_zero are written as the single values the checks allow.
  // left_size, right_size and dropout_mask_mode keep what create or the mask-mode setter stored.
  desc->compute_dtype = OVRA_DTYPE_FLOAT;
  desc->act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  desc->mask_mode = mask_mode;
  desc->is_pack_mode = is_pack_mode;
  desc->is_out_zero = false;
  desc->return_softmax = return_softmax;
  desc->max_seq_q = max_seq_q;
  desc->max_seq_kv = max_seq_kv;
  desc->p_dropout = p_dropout;
  desc->qk_scale = qk_scale;
  return OVRA_STATUS_SUCCESS;
}

// The value is stored without a range check. Of the three launch paths in the forward, only the
// sliding-window kernel receives it.
ovraStatus_t trelk__ovraSetFlashAttentionDropoutMaskMode(ovraFlashAttentionDescriptor_t desc, int dropout_mask_mode) {
  OP_CHECK(kSet, desc != NULL);
  desc->dropout_mask_mode = dropout_mask_mode;
  return OVRA_STATUS_SUCCESS;
}

// ---- queries -------------------------------------------------------------------------

ovraStatus_t trelk__ovraGetFlashAttentionForwardWorkspaceSize(ovraHandle_t handle, ovraFlashAttentionDescriptor_t desc,
                                                              ovraTensorDescriptor_t query_desc,
                                                              ovraTensorDescriptor_t key_desc,
                                                              ovraTensorDescriptor_t value_desc, size_t* size) {
  // Beyond the null checks, no descriptor is read.
  constexpr const char* kOp = "[ovraGetFlashAttentionForwardWorkspaceSize]";
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, desc != NULL);
  OP_CHECK(kOp, query_desc != NULL);
  OP_CHECK(kOp, key_desc != NULL);
  OP_CHECK(kOp, value_desc != NULL);
  OP_CHECK(kOp, size != NULL);
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraGetFlashAttentionGeneratedRandomNumbers(
    ovraHandle_t handle, ovraFlashAttentionDescriptor_t desc, ovraTensorDescriptor_t query_desc,
    ovraTensorDescriptor_t value_desc, ovraTensorDescriptor_t seqlens_q_desc, size_t* random_numbers) {
  constexpr const char* kOp = "[ovraGetFlashAttentionGeneratedRandomNumbers]";
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, desc != NULL);
  OP_CHECK(kOp, query_desc != NULL);
  OP_CHECK(kOp, value_desc != NULL);
  OP_CHECK(kOp, seqlens_q_desc != NULL);
  OP_CHECK(kOp, random_numbers != NULL);
  // Query dims 1 and 2 give heads and head size, and the offsets' length minus one gives the
  // batch. For example, 5 offsets mean batch 4.
  const ovra_extra::TensorViewEx q = ovra_extra::readTensorEx(query_desc);
  const ovra_extra::TensorViewEx seqlens_q = ovra_extra::readTensorEx(seqlens_q_desc);
  const int64_t head_num_q = q.dims[1], head_size = q.dims[2];
  const int64_t batch = static_cast<int64_t>(seqlens_q.dims[0]) - 1;
  const int64_t max_seq_q = desc->max_seq_q, max_seq_kv = desc->max_seq_kv;
  // Negative factors would reach the caller as a huge unsigned count.
  OP_CHECK(kOp, max_seq_q >= 0 && max_seq_kv >= 0);
  // An offsets tensor with no entries gives batch -1 and is refused here.
  OP_CHECK(kOp, batch >= 0);
  int64_t count = 0;
  // The same overflow check the forward applies when dropout is on, so a count reported here can
  // be reproduced by a launch with the same shapes.
  OVRA_RETURN_IF_FAILED(dropoutStreamCount(kOp, head_num_q, batch, max_seq_q, max_seq_kv, head_size, &count));
  *random_numbers = static_cast<size_t>(count);
  VLOG(5) << "The number of generated random data is: " << static_cast<uint64_t>(*random_numbers);
  return OVRA_STATUS_SUCCESS;
}

// ---- forward -------------------------------------------------------------------------

ovraStatus_t trelk__ovraFlashAttentionForward(
    ovraHandle_t handle, ovraFlashAttentionDescriptor_t flash_atten_desc, ovraTensorDescriptor_t query_desc,
    const void* query, ovraTensorDescriptor_t key_desc, const void* key, ovraTensorDescriptor_t value_desc,
    const void* value, ovraTensorDescriptor_t seqlens_q_desc, const void* seqlens_q,
    ovraTensorDescriptor_t seqlens_k_desc, const void* seqlens_k, const uint64_t* rng_state, void* workspace,
    size_t workspace_size, ovraTensorDescriptor_t dropout_mask_desc, void* dropout_mask,
    ovraTensorDescriptor_t softmax_lse_desc, void* softmax_lse, ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kFwd, handle != nullptr);
  // The architecture check comes before the descriptor checks. An unsupported device fails with
  // MISMATCH even for otherwise valid arguments.
  const int arch = tr::handleArch(handle);
  OP_CHECK_MSG(arch == fa::kQdx370 || arch == fa::kQdx500, OVRA_STATUS_MISMATCH,
               kFwd << " arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  OP_CHECK(kFwd, flash_atten_desc != nullptr);

  OP_CHECK(kFwd, query_desc != NULL);
  // Each tensor descriptor is read right after its own null check, so a null descriptor is never
  // dereferenced.
  const ovra_extra::TensorViewEx q = ovra_extra::readTensorEx(query_desc);
  OP_CHECK(kFwd, key_desc != NULL);
  const ovra_extra::TensorViewEx k = ovra_extra::readTensorEx(key_desc);
  OP_CHECK(kFwd, value_desc != NULL);
  const ovra_extra::TensorViewEx v = ovra_extra::readTensorEx(value_desc);
  OP_CHECK(kFwd, seqlens_q_desc != NULL);
  const ovra_extra::TensorViewEx sq = ovra_extra::readTensorEx(seqlens_q_desc);
  OP_CHECK(kFwd, seqlens_k_desc != NULL);
  const ovra_extra::TensorViewEx sk = ovra_extra::readTensorEx(seqlens_k_desc);
  OP_CHECK(kFwd, output_desc != NULL);
  const ovra_extra::TensorViewEx o = ovra_extra::readTensorEx(output_desc);
  ovra_extra::TensorView dm;  // rank 0 when absent
  if (dropout_mask_desc != nullptr) dm = ovra_extra::readTensor(dropout_mask_desc);
  ovra_extra::TensorView lse;
  if (softmax_lse_desc != nullptr) lse = ovra_extra::readTensor(softmax_lse_desc);
  // The queue obtained here is placed in the launch configuration below.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // From here on the launch uses this by-value copy. The record still receives the caller's
  // descriptor pointer.
  const ovraFlashAttentionStruct d = *flash_atten_desc;
  const ovraDataType_t compute_dtype = d.compute_dtype;
  const ovraActivationPreference_t act_pref = d.act_pref;
  const ovraAttentionMaskMode_t mask_mode = d.mask_mode;
  const bool is_pack_mode = d.is_pack_mode, is_out_zero = d.is_out_zero, return_softmax = d.return_softmax;
  const int max_seq_q = d.max_seq_q, max_seq_kv = d.max_seq_kv;
  const float p_dropout = d.p_dropout, qk_scale = d.qk_scale;

  VLOG(5) << "ovraFlashAttentionForward.";
  // These are the setter's rules, applied again to the copy, for a descriptor whose fields were
  // filled without the setter.
  OP_CHECK(kFwd, compute_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kFwd, act_pref == OVRA_ACTIVATION_HIGH_PRECISION);
  OP_CHECK(kFwd, mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL);
  OP_CHECK(kFwd, is_pack_mode == true);
  OP_CHECK(kFwd, is_out_zero == false);
  OP_CHECK(kFwd, p_dropout >= 0 && p_dropout < 1);
  if (p_dropout == 0) OP_CHECK(kFwd, return_softmax == false);

  // With the defaults of -1 and no mask, the window is none, giving family 0. A causal mask forces
  // right to 0, and left becomes max_seq_kv, giving family 1. Left 64 with right -1 and no mask
  // gives left 64, right max_seq_kv, neither none nor causal, giving family 2.
  const fa::Window window = fa::effectiveWindow(d);
  const int win_size_l = window.left, win_size_r = window.right;
  const int family = window.none ? 0 : window.causal ? 1 : 2;  // no mask, causal, sliding window

  const ovraDataType_t query_dtype = q.dtype, key_dtype = k.dtype, value_dtype = v.dtype, output_dtype = o.dtype;
  const ovraDataType_t seqlens_q_dtype = sq.dtype, seqlens_k_dtype = sk.dtype;
  // Query, key, value and output must share one type, half or bfloat16. That type later picks the
  // kernel instance.
  OP_CHECK(kFwd, query_dtype == OVRA_DTYPE_BFLOAT16 || query_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kFwd, query_dtype == key_dtype);
  OP_CHECK(kFwd, query_dtype == value_dtype);
  OP_CHECK(kFwd, query_dtype == output_dtype);
  OP_CHECK(kFwd, seqlens_q_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kFwd, seqlens_k_dtype == OVRA_DTYPE_INT32);
  VLOG(5) << "pack mode.";

  const int query_dim = q.dim, key_dim = k.dim, value_dim = v.dim, output_dim = o.dim;
  const int seqlens_q_dim = sq.dim, seqlens_k_dim = sk.dim;
  const ovraTensorLayout_t query_layout = q.layout, key_layout = k.layout, value_layout = v.layout,
                           output_layout = o.layout, seqlens_q_layout = sq.layout, seqlens_k_layout = sk.layout;
  // Every data tensor is rank 3, [tokens, heads, head_size], and both offset tensors are rank 1.
  OP_CHECK(kFwd, query_dim == 3 && query_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kFwd, key_dim == query_dim && key_layout == query_layout);
  OP_CHECK(kFwd, value_dim == query_dim && value_layout == query_layout);
  OP_CHECK(kFwd, output_dim == query_dim && output_layout == query_layout);
  OP_CHECK(kFwd, seqlens_q_dim == 1 && seqlens_q_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kFwd, seqlens_k_dim == 1 && seqlens_k_layout == OVRA_LAYOUT_ARRAY);

  const int* query_dims = q.dims;
  const int* key_dims = k.dims;
  const int* value_dims = v.dims;
  const int* output_dims = o.dims;
  const int* seqlens_q_dims = sq.dims;
  const int* seqlens_k_dims = sk.dims;
  const int* query_stride = q.strides;
  const int* key_stride = k.strides;
  const int* value_stride = v.strides;
  const int total_q = query_dims[0], head_num_q = query_dims[1], head_size = query_dims[2];
  const int total_k = key_dims[0], head_num_k = key_dims[1];
  // All four tensors share the head size in their last dim.
  OP_CHECK(kFwd, query_dims[query_dim - 1] == key_dims[key_dim - 1] &&
                     query_dims[query_dim - 1] == value_dims[value_dim - 1] &&
                     query_dims[query_dim - 1] == output_dims[output_dim - 1]);
  // Query and output have the same head count, as do key and value. After the rank checks,
  // query_dim - 2 is key_dim - 2.
  OP_CHECK(kFwd, query_dims[query_dim - 2] == output_dims[output_dim - 2]);
  OP_CHECK(kFwd, key_dims[query_dim - 2] == value_dims[value_dim - 2]);
  // Key heads of 0 fail this line too, without dividing by them.
  OP_CHECK_MSG(head_num_k != 0 && head_num_q % head_num_k == 0, OVRA_STATUS_BAD_PARAM,
               kFwd << " check failed: head_num_q % head_num_k == 0. ");
  // Both offset arrays must have batch + 1 entries, since the kernels read both with one batch
  // count.
  OP_CHECK(kFwd, seqlens_q_dims[0] == seqlens_k_dims[0]);
  // Only strides 0 and 1 reach the kernels. The device Strided views assume an innermost stride of
  // 1.
  OP_CHECK(kFwd, query_stride[2] == 1 && key_stride[2] == 1 && value_stride[2] == 1);
  OP_CHECK(kFwd, query_dims[0] == output_dims[0]);
  OP_CHECK(kFwd, key_dims[0] == value_dims[0]);
  // A null rng_state is allowed only without dropout. streamWords then passes four zero words.
  if (p_dropout > 0) OP_CHECK(kFwd, rng_state != nullptr);

  const int batch = seqlens_q_dims[0] - 1;
  // The count is computed only to refuse a stream past 64 bits and is then discarded.
  if (p_dropout > 0) {
    int64_t count = 0;
    OVRA_RETURN_IF_FAILED(dropoutStreamCount(kFwd, head_num_q, batch, max_seq_q, max_seq_kv, head_size, &count));
  }
  // The mask shape [batch, heads_q, max_seq_q, max_seq_kv] matches the device byte index ((b *
  // heads + h) * max_seq_q + i) * max_seq_kv + j.
  if (return_softmax) {
    const int dropout_mask_dim = dm.dim;
    const ovraTensorLayout_t dropout_mask_layout = dm.layout;
    const int* dropout_mask_dims = dm.dims;
    OP_CHECK(kFwd, dropout_mask_dim == 4 && dropout_mask_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK(kFwd, dropout_mask_dims[0] == batch && dropout_mask_dims[1] == head_num_q &&
                       dropout_mask_dims[2] == max_seq_q && dropout_mask_dims[3] == max_seq_kv);
  }
  // The lse shape [heads_q, total_q] matches the device store at h * total_q + row.
  if (softmax_lse_desc != nullptr) {
    const ovraDataType_t softmax_lse_dtype = lse.dtype;
    const int softmax_lse_dim = lse.dim;
    const ovraTensorLayout_t softmax_lse_layout = lse.layout;
    const int* softmax_lse_dims = lse.dims;
    OP_CHECK(kFwd, softmax_lse_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK(kFwd, softmax_lse_dim == 2 && softmax_lse_layout == OVRA_LAYOUT_ARRAY);
    OP_CHECK(kFwd, softmax_lse_dims[0] == query_dims[1]);
    OP_CHECK(kFwd, softmax_lse_dims[1] == query_dims[0]);
  }
  // The upper bound equals the device's kMaxHeadSize, which the kernels would refuse anyway.
  OP_CHECK(kFwd, head_size > 0 && head_size <= 256);
  // Only below the 500 series, which is the 370 here, are element counts capped at INT32_MAX.
  if (tr::handleArch(handle) < fa::kQdx500) {
    OP_CHECK(kFwd, ovraGetTensorElementNum(query_desc) <= INT32_MAX);
    OP_CHECK(kFwd, ovraGetTensorElementNum(key_desc) <= INT32_MAX);
    OP_CHECK(kFwd, ovraGetTensorElementNum(value_desc) <= INT32_MAX);
    OP_CHECK(kFwd, ovraGetTensorElementNum(output_desc) <= INT32_MAX);
  }
  // Workspace pointer and size must be absent together or present together.
  OP_CHECK(kFwd, (workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr));
  // Empty query or key returns success with nothing recorded or launched, and the output
  // untouched. Data pointers are checked only after this, so empty calls may pass nulls.
  if (ovraGetTensorElementNum(query_desc) == 0 || ovraGetTensorElementNum(key_desc) == 0) {
    VLOG(5) << "[ovraFlashAttentionForward] skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK(kFwd, query != nullptr);
  OP_CHECK(kFwd, key != nullptr);
  OP_CHECK(kFwd, value != nullptr);
  OP_CHECK(kFwd, seqlens_q != nullptr);
  OP_CHECK(kFwd, seqlens_k != nullptr);
  OP_CHECK(kFwd, output != nullptr);
  // A mask pointer is required whenever its descriptor is given, even without return_softmax.
  if (dropout_mask_desc != nullptr) OP_CHECK(kFwd, dropout_mask != nullptr);
  if (softmax_lse_desc != nullptr) OP_CHECK(kFwd, softmax_lse != nullptr);
  // Offsets without entries leave no batch for the kernels to walk (with
  // return_softmax the mask's shape line has refused them already).
  OP_CHECK(kFwd, batch >= 0);

  VLOG(5) << "  batch_size: " << batch;
  VLOG(5) << "     total_q: " << total_q;
  VLOG(5) << "  head_num_q: " << head_num_q;
  VLOG(5) << "  head_num_k: " << head_num_k;
  VLOG(5) << "   head_size: " << head_size;
  VLOG(5) << "   mask_mode: " << static_cast<int>(mask_mode);
  // Window sizes are logged only for the sliding-window family, the only one that passes them to
  // its kernel.
  if (family == 2) {
    VLOG(5) << "  win_size_l: " << win_size_l;
    VLOG(5) << "  win_size_r: " << win_size_r;
  }
  VLOG(5) << "is_pack_mode: " << is_pack_mode;

  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  int cluster_limit = 0;
  // On success, k_dim is {4, cluster_limit, 1}, one Union1 task per usable cluster.
  OP_CHECK_MSG(forwardPolicy(handle, &k_dim, &k_type, &cluster_limit) == OVRA_STATUS_SUCCESS, OVRA_STATUS_MISMATCH,
               kFwd << ": failed to choose kernel to launch.");

  // Temporaries of the record, released after the recording closes.
  ovra_extra::DeviceMemory rng_copy;
  ovra_extra::OwnedDescriptor rng_desc;
  gc::GenCaseScope rec("flash_attention_forward", "FLASH_ATTENTION_FORWARD");
  // The record is written only when rec tests true. Its temporaries, declared just above, outlive
  // it.
  if (rec) {
    flashAttentionForwardGenCase(rec, handle, flash_atten_desc, query_desc, query, key_desc, key, value_desc, value,
                                 seqlens_q_desc, seqlens_q, seqlens_k_desc, seqlens_k, rng_state, dropout_mask_desc,
                                 dropout_mask, softmax_lse_desc, softmax_lse, output_desc, output, &rng_copy,
                                 &rng_desc);
  }

  // Two names per family, bfloat16 second. Causal bfloat16 gives 2 × 1 + 1 = 3, which is also
  // kMaskKernels[3]. Indices 4 and 5 only name the sliding-window launch.
  const int kernel_index = 2 * family + (query_dtype == OVRA_DTYPE_BFLOAT16 ? 1 : 0);
  // Each 64-bit value becomes its high word then its low word, all 0 without a stream state.
  const fa::StreamWords words = fa::streamWords(rng_state);
  VLOG(5) << "[ovraFlashAttentionForward]: Launch Kernel " << kKernelNames[kernel_index] << "<<<Union" << 1 << ", " << 4
          << ", " << cluster_limit << ", " << 1 << ">>>";
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // Always true, since is_pack_mode was checked to be true above.
  const bool pack = true;
  // The no-mask and causal kernels take no window sizes and no dropout-mask mode, and their window
  // is fixed by the kernel itself.
  if (family < 2) {
    return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, kKernelNames[kernel_index],
                                    kMaskKernels[kernel_index].stub, query, key, value, seqlens_q, seqlens_k,
                                    query_stride[0], query_stride[1], key_stride[0], key_stride[1], value_stride[0],
                                    value_stride[1], words.key_h, words.key_l, words.offset_h, words.offset_l, total_q,
                                    total_k, batch, head_num_q, head_num_k, head_size, max_seq_q, max_seq_kv, pack,
                                    return_softmax, p_dropout, qk_scale, dropout_mask, softmax_lse, output);
  }
  // The sliding-window stubs are not in the table, so the instance is chosen here by data type. It
  // receives win_size_l, win_size_r and the descriptor's dropout_mask_mode in addition.
  auto* swa = query_dtype == OVRA_DTYPE_BFLOAT16 ? &QDXUnion1KernelFlashAttentionSWAMask<__kesh_bfloat16>
                                                 : &QDXUnion1KernelFlashAttentionSWAMask<half>;
  return ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, kKernelNames[kernel_index], swa, query, key,
                                  value, seqlens_q, seqlens_k, query_stride[0], query_stride[1], key_stride[0],
                                  key_stride[1], value_stride[0], value_stride[1], words.key_h, words.key_l,
                                  words.offset_h, words.offset_l, total_q, total_k, batch, head_num_q, head_num_k,
                                  head_size, max_seq_q, max_seq_kv, win_size_l, win_size_r, pack, return_softmax,
                                  p_dropout, qk_scale, d.dropout_mask_mode, dropout_mask, softmax_lse, output);
}
