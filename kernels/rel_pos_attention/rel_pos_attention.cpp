// Relative-position multi-head attention: the operation descriptor, the
// launch policy, and the two compute functions (token-major with the output
// projection, head-major without), which share their checks, recording and
// launch. What the kernels compute: docs/kernels.md.
#include "kernels/rel_pos_attention/rel_pos_attention.h"

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <sstream>
#include <string>
#include <type_traits>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"
#include "kernels/rel_pos_attention/rel_pos_attention_kernels.h"
#include "kernels/window_attention/check_shape.h"

namespace {

namespace fn = ovra_extra::fuse_norm;
namespace rt = ovra_extra::runtime;

// Both compute functions write their messages under this name.
constexpr const char* kOp = "ovraRelPositionMultiHeadAttention";

// One tensor argument: its name in messages ("query": "query != NULL",
// "query_desc != NULL", "query_desc_dtype"), pointer and descriptor.
// `optional`: both NULL or both given, checked as a pair.
struct TensorArg {
  const char* name;
  const void* data;
  ovraTensorDescriptor_t desc;
  bool optional;
  bool given() const { return desc != nullptr; }
};

// One dimension of an expected shape: its name in the message and its value.
struct Dim {
  const char* name;
  int value;
};

// Pointers then descriptors, in argument order (each descriptor is read as
// the pair passes: the reads' results are taken where they are used).
ovraStatus_t checkPresence(std::initializer_list<TensorArg> args) {
  for (const TensorArg& a : args) {
    if (a.optional) {
      OP_CHECK_MSG((a.data == NULL && a.desc == NULL) || (a.data != NULL && a.desc != NULL), OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: (" << a.name << " == NULL && " << a.name << "_desc == NULL) || (" << a.name
                       << " != NULL && " << a.name << "_desc != NULL). ");
      continue;
    }
    OP_CHECK_MSG(a.data != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << a.name << " != NULL. ");
    OP_CHECK_MSG(a.desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << a.name << "_desc != NULL. ");
  }
  return OVRA_STATUS_SUCCESS;
}

// The first tensor (the query) HALF or FLOAT; every other given tensor of its type.
ovraStatus_t checkDtypes(std::initializer_list<TensorArg> args, ovraDataType_t* dtype) {
  const TensorArg& query = *args.begin();
  const ovraDataType_t query_desc_dtype = fn::readTensor(query.desc).dtype;
  OP_CHECK(kOp, query_desc_dtype == OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_FLOAT);
  for (const TensorArg& a : args) {
    if (&a == &query || !a.given()) continue;
    OP_CHECK_MSG(fn::readTensor(a.desc).dtype == query_desc_dtype, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: query_desc_dtype == " << a.name << "_desc_dtype. ");
  }
  *dtype = query_desc_dtype;
  return OVRA_STATUS_SUCCESS;
}

// CHECK_SHAPE of one given tensor (CHECK_SHAPE_OPTIONAL for the optional pair).
ovraStatus_t checkShape(const TensorArg& a, std::initializer_list<Dim> dims) {
  if (!a.given()) return OVRA_STATUS_SUCCESS;
  int want[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int n = 0;
  for (const Dim& d : dims) want[n++] = d.value;
  if (ovra_extra::attention_shape::shapeIs(a.desc, want, n)) return OVRA_STATUS_SUCCESS;
  std::ostringstream text;
  text << (a.optional ? "CHECK_SHAPE_OPTIONAL(" : "CHECK_SHAPE(") << a.name << "_desc, {";
  const char* sep = "";
  for (const Dim& d : dims) {
    text << sep << d.name;
    sep = ", ";
  }
  text << "})";
  LOG_ERROR << kOp << " check failed: " << text.str() << ". ";
  return OVRA_STATUS_BAD_PARAM;
}

// Checks 1 to 3 of both forms: handle, op_desc, the workspace rule.
ovraStatus_t checkCall(ovraHandle_t handle, const ovraRelPositionMultiHeadAttentionStruct* op_desc,
                       const void* workspace, size_t workspace_size) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, op_desc != NULL);
  if (workspace_size != 0) {
    OP_CHECK(kOp, workspace != NULL);
  } else {
    OP_CHECK(kOp, workspace == NULL);
  }
  return OVRA_STATUS_SUCCESS;
}

// A tensor of the recorded case: its name there and the bounds of its random data.
struct Recorded {
  const char* name;
  const void* data;
  ovraTensorDescriptor_t desc;
  double upper, lower;
};

// What both forms do after their checks: the test case (when recording),
// the launch policy, then launch(cfg). The recording level opened here is
// closed on every exit.
template <typename Launch>
ovraStatus_t recordAndLaunch(ovraHandle_t handle, vuskQueue_t queue, const ovraRelPositionMultiHeadAttentionStruct& d,
                             std::initializer_list<Recorded> tensors, bool use_v_position, bool head_major,
                             ovraDataType_t dtype, Launch&& launch) {
  ovra_extra::gen_case::GenCaseScope rec("rel_pos_attention", "REL_POS_ATTENTION");
  if (rec) {
    rec.handle(handle);
    for (const Recorded& t : tensors) {
      const bool is_output = &t == tensors.end() - 1;
      if (is_output) {
        rec.output(t.name, t.data, t.desc);
      } else {
        rec.input(t.name, t.data, t.desc, t.upper, t.lower);
      }
    }
    namespace gc = ovra_extra::gen_case;
    const std::string block = "rel_pos_attn_param";
    gc::genCaseOpParam(rec.node(), "use_v_position", use_v_position, block, OVRA_DTYPE_FLOAT);
    gc::genCaseOpParam(rec.node(), "maskfill_value", d.maskfill_value, block, OVRA_DTYPE_FLOAT);
    gc::genCaseOpParam(rec.node(), "mask_mode", d.mask_mode, block, OVRA_DTYPE_FLOAT);
    gc::genCaseOpParam(rec.node(), "mask_impl", d.mask_impl, block, OVRA_DTYPE_FLOAT);
    if (head_major) {
      gc::genCaseOpParam(rec.node(), "act_pref", d.act_pref, block, OVRA_DTYPE_FLOAT);
      gc::genCaseOpParam(rec.node(), "allow_tf32", d.allow_tf32, block, OVRA_DTYPE_FLOAT);
    }
    const float t = dtype == OVRA_DTYPE_HALF ? 0.003f : 0.00005f;
    rec.testParam(true, true, false, t, t, 0.f);
    rec.serialize();
  }
  vuskDim3_t k_dim = {0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OVRA_RETURN_IF_FAILED(relPosAttnPolicyFunc(handle, &k_dim, &k_type));
  return launch(ovra_extra::LaunchConfig{k_dim, k_type, queue});
}

// The score scale both forms pass: 1 / sqrt(head_size) in single precision.
float scoreScale(int head_size) { return 1.0f / std::sqrt(static_cast<float>(head_size)); }

// head_num * head_size, or -1 (a size no tensor has) when it leaves int.
int hiddenSize(int head_num, int head_size) {
  const int64_t h = int64_t{head_num} * head_size;
  return h >= INT32_MIN && h <= INT32_MAX ? static_cast<int>(h) : -1;
}

template <typename T>
T* elements(const void* p) {
  return static_cast<T*>(const_cast<void*>(p));
}

// The token-major instance of the element type T.
template <typename T>
ovraStatus_t launchTokenMajor(const ovra_extra::LaunchConfig& cfg, const ovraRelPositionMultiHeadAttentionStruct& d,
                              const void* query, const void* key, const void* value, const void* key_relative_position,
                              const void* mask, const void* position_bias_u, const void* position_bias_v,
                              const void* out_weight, const void* out_bias, void* output, int batch, int seq_len_q,
                              int seq_len_kv, int head_num, int head_size) {
  CHECK_KERNEL_LAUNCH(cfg, "QDXUnion4RelativePositionMultiHeadAttention", &QDXUnion4RelativePositionMultiHeadAttention<T>,
                      elements<T>(query), elements<T>(key), elements<T>(value), elements<T>(key_relative_position),
                      elements<T>(mask), elements<T>(position_bias_u), elements<T>(position_bias_v),
                      elements<T>(out_weight), elements<T>(out_bias), elements<T>(output), batch, seq_len_q,
                      seq_len_kv, head_num, head_size, scoreScale(head_size), d.maskfill_value, d.mask_mode,
                      d.mask_impl);
  return OVRA_STATUS_SUCCESS;
}

// The head-major instance of T: always the high-precision one.
template <typename T>
ovraStatus_t launchHeadMajor(const ovra_extra::LaunchConfig& cfg, const ovraRelPositionMultiHeadAttentionStruct& d,
                             const void* query, const void* key, const void* value, const void* key_relative_position,
                             const void* mask, const void* position_bias_u, const void* position_bias_v, void* output,
                             int batch, int seq_len_q, int seq_len_kv, int head_num, int head_size) {
  VLOG(5) << "[ovraRelPositionMultiHeadAttention]: (QDXRelativePositionAttention<"
          << (std::is_same<T, half>::value ? "half" : "float") << ", OVRA_ACTIVATION_HIGH_PRECISION>)<<<{"
          << cfg.dim.x << "," << cfg.dim.y << "," << cfg.dim.z << "}>>>";
  CHECK_KERNEL_LAUNCH(cfg, "QDXRelativePositionAttention",
                      &QDXRelativePositionAttention<T, OVRA_ACTIVATION_HIGH_PRECISION>, elements<T>(query),
                      elements<T>(key), elements<T>(value), elements<T>(key_relative_position), elements<T>(mask),
                      elements<T>(position_bias_u), elements<T>(position_bias_v), elements<T>(output), batch,
                      seq_len_q, seq_len_kv, head_num, head_size, scoreScale(head_size), d.maskfill_value,
                      d.mask_mode, d.mask_impl, d.allow_tf32);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// ---- descriptor and policy ------------------------------------------------------

ovraStatus_t trelk__ovraCreateRelPositionMultiHeadAttentionDescriptor(ovraRelPositionMultiHeadAttentionDescriptor_t* desc) {
  return fn::createDescriptor("ovraCreateRelPositionMultiHeadAttentionDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraSetRelPositionMultiHeadAttentionDescriptor(ovraRelPositionMultiHeadAttentionDescriptor_t desc,
                                                                   float maskfill_value,
                                                                   ovraAttentionMaskMode_t mask_mode,
                                                                   ovraRelPosAttnMaskImplType_t mask_impl) {
  constexpr const char* op = "ovraSetRelPositionMultiHeadAttentionDescriptor";
  OP_CHECK(op, desc != NULL);
  OP_CHECK(op, mask_mode == OVRA_ATTN_MASK_NTT);
  OP_CHECK(op, mask_impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO || mask_impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX);
  desc->maskfill_value = maskfill_value;
  desc->mask_mode = OVRA_ATTN_MASK_NTT;
  desc->mask_impl = mask_impl;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32(
    ovraRelPositionMultiHeadAttentionDescriptor_t desc, int allow_tf32) {
  constexpr const char* op = "ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32";
  OP_CHECK(op, desc != NULL);
  OP_CHECK(op, allow_tf32 == 0 || allow_tf32 == 1);
  desc->allow_tf32 = allow_tf32;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyRelPositionMultiHeadAttentionDescriptor(
    ovraRelPositionMultiHeadAttentionDescriptor_t desc) {
  return fn::destroyDescriptor("ovraDestroyRelPositionMultiHeadAttentionDescriptor", "desc", desc);
}

ovraStatus_t relPosAttnPolicyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, k_dim != NULL);
  OP_CHECK(kOp, k_type != NULL);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cores = rt::getCoreNumOfEachUnionCapability(device);
  const int arch = rt::getArch(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const uint32_t clusters = static_cast<uint32_t>(rt::getClusterLimitCapability(ctx));
  const uint32_t job_limit = static_cast<uint32_t>(rt::getJobLimitCapability(ctx));
  // A context without a cluster has no launch either (checked here, not by a refused launch).
  const bool usable = cores == 4 && ((arch == 372 && clusters >= 4 && job_limit >= 16) || (arch == 592 && clusters >= 1));
  OP_CHECK_MSG(usable, OVRA_STATUS_MISMATCH, "[ovraRelPositionMultiHeadAttention]: current device is not supported.");
  if (arch == 372) {
    *k_type = VUSK_FUNC_TYPE_UNION4;
    *k_dim = {16, clusters / 4, 1};
  } else if (clusters <= 1) {
    *k_type = VUSK_FUNC_TYPE_UNION1;
    *k_dim = {4, clusters, 1};
  } else {
    *k_type = VUSK_FUNC_TYPE_UNION2;
    *k_dim = {8, clusters / 2, 1};
  }
  return OVRA_STATUS_SUCCESS;
}

// ---- the two compute functions --------------------------------------------------

ovraStatus_t trelk__ovraRelPositionMultiHeadAttention(
    ovraHandle_t handle, const ovraRelPositionMultiHeadAttentionDescriptor_t op_desc, void* workspace,
    size_t workspace_size, const ovraTensorDescriptor_t query_desc, const void* query,
    const ovraTensorDescriptor_t key_desc, const void* key, const ovraTensorDescriptor_t value_desc, const void* value,
    const ovraTensorDescriptor_t key_relative_position_desc, const void* key_relative_position,
    const ovraTensorDescriptor_t value_relative_position_desc, const void* value_relative_position,
    const ovraTensorDescriptor_t mask_desc, const void* mask, const ovraTensorDescriptor_t position_bias_u_desc,
    const void* position_bias_u, const ovraTensorDescriptor_t position_bias_v_desc, const void* position_bias_v,
    const ovraTensorDescriptor_t out_weight_desc, const void* out_weight, const ovraTensorDescriptor_t out_bias_desc,
    const void* out_bias, const ovraTensorDescriptor_t output_desc, void* output) {
  OVRA_RETURN_IF_FAILED(checkCall(handle, op_desc, workspace, workspace_size));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const TensorArg q{"query", query, query_desc, false}, k{"key", key, key_desc, false},
      v{"value", value, value_desc, false},
      pk{"key_relative_position", key_relative_position, key_relative_position_desc, false},
      pv{"value_relative_position", value_relative_position, value_relative_position_desc, true},
      m{"mask", mask, mask_desc, false}, bu{"position_bias_u", position_bias_u, position_bias_u_desc, false},
      bv{"position_bias_v", position_bias_v, position_bias_v_desc, false},
      w{"out_weight", out_weight, out_weight_desc, false}, b{"out_bias", out_bias, out_bias_desc, false},
      o{"output", output, output_desc, false};
  OVRA_RETURN_IF_FAILED(checkPresence({q, k, v, pk, pv, m, bu, bv, w, b, o}));
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  OVRA_RETURN_IF_FAILED(checkDtypes({q, k, v, pk, pv, m, bu, bv, w, b, o}, &dtype));

  const fn::TensorShape query_shape = fn::readTensor(query_desc);
  const int batch = query_shape.dims[0], seq_len_q = query_shape.dims[1], head_num = query_shape.dims[2],
            head_size = query_shape.dims[3];
  const int seq_len_kv = fn::readTensor(value_desc).dims[1];
  const int hidden_size = hiddenSize(head_num, head_size);
  const Dim B{"batch", batch}, Sq{"seq_len_q", seq_len_q}, Skv{"seq_len_kv", seq_len_kv}, H{"head_num", head_num},
      D{"head_size", head_size}, HD{"hidden_size", hidden_size};
  OVRA_RETURN_IF_FAILED(checkShape(q, {B, Sq, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(k, {B, Skv, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(v, {B, Skv, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(pk, {Skv, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(pv, {Skv, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(m, {B, Sq, Skv}));
  OVRA_RETURN_IF_FAILED(checkShape(bu, {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(bv, {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(w, {HD, HD}));
  OVRA_RETURN_IF_FAILED(checkShape(b, {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(o, {B, Sq, H, D}));
  OP_CHECK(kOp, head_num == 4 || head_num == 8 || head_num == 12 || head_num == 16);
  OP_CHECK(kOp, batch > 0);
  OP_CHECK(kOp, head_size > 0);
  OP_CHECK(kOp, head_size <= 64);
  OP_CHECK(kOp, seq_len_q > 0);
  OP_CHECK(kOp, seq_len_q <= 512);
  OP_CHECK(kOp, seq_len_kv > 0);
  OP_CHECK(kOp, seq_len_kv <= 512);

  const ovraRelPositionMultiHeadAttentionStruct& d = *op_desc;
  return recordAndLaunch(
      handle, queue, d,
      {{"q", query, query_desc, 0.5, -0.5},
       {"k", key, key_desc, 0.5, -0.5},
       {"v", value, value_desc, 0.5, -0.5},
       {"pk", key_relative_position, key_relative_position_desc, 0.5, -0.5},
       {"pv", value_relative_position, value_relative_position_desc, 0.5, -0.5},
       {"m", mask, mask_desc, 1.0, 0.0},
       {"bias_u", position_bias_u, position_bias_u_desc, 0.5, -0.5},
       {"bias_v", position_bias_v, position_bias_v_desc, 0.5, -0.5},
       {"weight", out_weight, out_weight_desc, 0.5, -0.5},
       {"bias", out_bias, out_bias_desc, 0.5, -0.5},
       {"output", output, output_desc, 0.0, 0.0}},
      pv.given(), false, dtype, [&](const ovra_extra::LaunchConfig& cfg) {
        const auto launch = dtype == OVRA_DTYPE_FLOAT ? &launchTokenMajor<float> : &launchTokenMajor<half>;
        return launch(cfg, d, query, key, value, key_relative_position, mask, position_bias_u, position_bias_v,
                      out_weight, out_bias, output, batch, seq_len_q, seq_len_kv, head_num, head_size);
      });
}

ovraStatus_t trelk__ovraRelPositionMultiHeadAttention_v2(
    ovraHandle_t handle, const ovraRelPositionMultiHeadAttentionDescriptor_t op_desc, void* workspace,
    size_t workspace_size, const ovraTensorDescriptor_t query_desc, const void* query,
    const ovraTensorDescriptor_t key_desc, const void* key, const ovraTensorDescriptor_t value_desc, const void* value,
    const ovraTensorDescriptor_t key_relative_position_desc, const void* key_relative_position,
    const ovraTensorDescriptor_t value_relative_position_desc, const void* value_relative_position,
    const ovraTensorDescriptor_t mask_desc, const void* mask, const ovraTensorDescriptor_t position_bias_u_desc,
    const void* position_bias_u, const ovraTensorDescriptor_t position_bias_v_desc, const void* position_bias_v,
    const ovraTensorDescriptor_t output_desc, void* output) {
  OVRA_RETURN_IF_FAILED(checkCall(handle, op_desc, workspace, workspace_size));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const TensorArg q{"query", query, query_desc, false}, k{"key", key, key_desc, false},
      v{"value", value, value_desc, false},
      pk{"key_relative_position", key_relative_position, key_relative_position_desc, false},
      pv{"value_relative_position", value_relative_position, value_relative_position_desc, true},
      m{"mask", mask, mask_desc, false}, bu{"position_bias_u", position_bias_u, position_bias_u_desc, false},
      bv{"position_bias_v", position_bias_v, position_bias_v_desc, false}, o{"output", output, output_desc, false};
  OVRA_RETURN_IF_FAILED(checkPresence({q, k, v, pk, pv, m, bu, bv, o}));
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  OVRA_RETURN_IF_FAILED(checkDtypes({q, k, v, pk, pv, m, bu, bv, o}, &dtype));

  const fn::TensorShape query_shape = fn::readTensor(query_desc);
  const int batch = query_shape.dims[0], head_num = query_shape.dims[1], seq_len_q = query_shape.dims[2],
            head_size = query_shape.dims[3];
  const int seq_len_kv = fn::readTensor(value_desc).dims[2];
  const int hidden_size = hiddenSize(head_num, head_size);
  const Dim B{"batch", batch}, Sq{"seq_len_q", seq_len_q}, Skv{"seq_len_kv", seq_len_kv}, H{"head_num", head_num},
      D{"head_size", head_size}, HD{"hidden_size", hidden_size};
  OVRA_RETURN_IF_FAILED(checkShape(q, {B, H, Sq, D}));
  OVRA_RETURN_IF_FAILED(checkShape(k, {B, H, Skv, D}));
  OVRA_RETURN_IF_FAILED(checkShape(v, {B, H, Skv, D}));
  OVRA_RETURN_IF_FAILED(checkShape(pk, {H, Skv, D}));
  OVRA_RETURN_IF_FAILED(checkShape(pv, {H, Skv, D}));
  OVRA_RETURN_IF_FAILED(checkShape(m, {B, Sq, Skv}));
  OVRA_RETURN_IF_FAILED(checkShape(bu, {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(bv, {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(o, {B, Sq, H, D}));
  OP_CHECK(kOp, batch > 0);
  OP_CHECK(kOp, head_num > 0);
  OP_CHECK(kOp, head_num <= 16);
  OP_CHECK(kOp, head_size > 0);
  OP_CHECK(kOp, head_size <= 64);
  OP_CHECK(kOp, seq_len_q > 0);
  OP_CHECK(kOp, seq_len_q <= 512);
  OP_CHECK(kOp, seq_len_kv > 0);
  OP_CHECK(kOp, seq_len_kv <= 512);

  const ovraRelPositionMultiHeadAttentionStruct& d = *op_desc;
  return recordAndLaunch(
      handle, queue, d,
      {{"q", query, query_desc, 0.5, -0.5},
       {"k", key, key_desc, 0.5, -0.5},
       {"v", value, value_desc, 0.5, -0.5},
       {"pk", key_relative_position, key_relative_position_desc, 0.5, -0.5},
       {"pv", value_relative_position, value_relative_position_desc, 0.5, -0.5},
       {"m", mask, mask_desc, 1.0, 0.0},
       {"bias_u", position_bias_u, position_bias_u_desc, 0.5, -0.5},
       {"bias_v", position_bias_v, position_bias_v_desc, 0.5, -0.5},
       {"output", output, output_desc, 0.0, 0.0}},
      pv.given(), true, dtype, [&](const ovra_extra::LaunchConfig& cfg) {
        const auto launch = dtype == OVRA_DTYPE_FLOAT ? &launchHeadMajor<float> : &launchHeadMajor<half>;
        return launch(cfg, d, query, key, value, key_relative_position, mask, position_bias_u, position_bias_v, output,
                      batch, seq_len_q, seq_len_kv, head_num, head_size);
      });
}
