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
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "kernels/rel_pos_attention/rel_pos_attention_kernels.h"
#include "core/check_shape.h"

namespace {

namespace fn = ovra_extra::host;
namespace rt = ovra_extra::runtime;

// Both compute functions write their messages under this name.
constexpr const char* kOp = "ovraRelPositionMultiHeadAttention";

// The tensor arguments of both forms, in argument order; the output
// projection belongs to the token-major form only.
enum TensorIndex { kQuery, kKey, kValue, kKeyPos, kValuePos, kMask, kBiasU, kBiasV, kWeight, kBias, kOutput, kTensors };

// One tensor argument: its name in messages ("query": "query != NULL",
// "query_desc != NULL", "query_desc_dtype") and in the test case, pointer,
// descriptor and recorded bounds. `optional`: both NULL or both given,
// checked as a pair; `used`: an argument of the calling form.
struct TensorArg {
  const char* name;
  const char* recorded;
  const void* data;
  ovraTensorDescriptor_t desc;
  bool optional;
  bool used;
  // Only record reads these, and only for inputs. The output's 0.0 pair is never read, because the
  // output goes through rec.output without bounds.
  double upper, lower;
  // Tests only the descriptor. When this runs, checkPresence has already paired every given
  // descriptor with a non-null pointer, so later steps skip a tensor on this test alone. It is
  // false for a tensor of the other form and for an absent optional pair.
  bool given() const { return used && desc != nullptr; }
};

// One call of either form.
struct RelPosArgs {
  // True for the _v2 entry point. It selects the dimension orders in Sizes and checkSizes, the
  // extra parameters in record, and the kernel in launch.
  bool head_major;
  ovraHandle_t handle;
  const ovraRelPositionMultiHeadAttentionStruct* op_desc;
  const void* workspace;
  size_t workspace_size;
  // Indexed by TensorIndex, so the initializer in relPosArgs must list the arguments in exactly
  // that enum order.
  TensorArg t[kTensors];
};

RelPosArgs relPosArgs(bool head_major, ovraHandle_t handle, const ovraRelPositionMultiHeadAttentionStruct* op_desc,
                      const void* workspace, size_t workspace_size, ovraTensorDescriptor_t query_desc,
                      const void* query, ovraTensorDescriptor_t key_desc, const void* key,
                      ovraTensorDescriptor_t value_desc, const void* value, ovraTensorDescriptor_t krp_desc,
                      const void* krp, ovraTensorDescriptor_t vrp_desc, const void* vrp,
                      ovraTensorDescriptor_t mask_desc, const void* mask, ovraTensorDescriptor_t u_desc, const void* u,
                      ovraTensorDescriptor_t v_desc, const void* v, ovraTensorDescriptor_t weight_desc,
                      const void* weight, ovraTensorDescriptor_t bias_desc, const void* bias,
                      ovraTensorDescriptor_t output_desc, const void* output) {
  // Only the token-major form marks out_weight and out_bias as used. The head-major form therefore
  // skips them in the presence, dtype and shape checks and in the recording.
  const bool projection = !head_major;
  // Entries follow TensorIndex. Only value_relative_position is optional. The mask is recorded
  // with input bounds 1.0 and 0.0, and every other input with 0.5 and -0.5.
  return {head_major,
          handle,
          op_desc,
          workspace,
          workspace_size,
          {{"query", "q", query, query_desc, false, true, 0.5, -0.5},
           {"key", "k", key, key_desc, false, true, 0.5, -0.5},
           {"value", "v", value, value_desc, false, true, 0.5, -0.5},
           {"key_relative_position", "pk", krp, krp_desc, false, true, 0.5, -0.5},
           {"value_relative_position", "pv", vrp, vrp_desc, true, true, 0.5, -0.5},
           {"mask", "m", mask, mask_desc, false, true, 1.0, 0.0},
           {"position_bias_u", "bias_u", u, u_desc, false, true, 0.5, -0.5},
           {"position_bias_v", "bias_v", v, v_desc, false, true, 0.5, -0.5},
           {"out_weight", "weight", weight, weight_desc, false, projection, 0.5, -0.5},
           {"out_bias", "bias", bias, bias_desc, false, projection, 0.5, -0.5},
           {"output", "output", output, output_desc, false, true, 0.0, 0.0}}};
}

// One dimension of an expected shape: its name in the message and its value.
struct Dim {
  const char* name;
  int value;
};

// Checks 1 to 3 of both forms: handle, op_desc, the workspace rule.
ovraStatus_t checkCall(const RelPosArgs& a) {
  // The local copies give each checked expression the argument's name, in the same wording as the
  // hand-built messages of checkPresence.
  const void* handle = a.handle;
  const void* op_desc = a.op_desc;
  const void* workspace = a.workspace;
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, op_desc != NULL);
  // The workspace pointer must be NULL exactly when workspace_size is 0. Size 256 with NULL fails,
  // and so does size 0 with a non-null pointer.
  if (a.workspace_size != 0) {
    OP_CHECK(kOp, workspace != NULL);
  } else {
    OP_CHECK(kOp, workspace == NULL);
  }
  return OVRA_STATUS_SUCCESS;
}

// Pointers then descriptors, in argument order.
ovraStatus_t checkPresence(const RelPosArgs& args) {
  // Walks all kTensors entries in enum order, so the first missing pointer or descriptor in
  // argument order is the one reported.
  for (const TensorArg& a : args.t) {
    if (!a.used) continue;
    if (a.optional) {
      // For the optional pair, data without a descriptor fails, and so does a descriptor without
      // data. Both absent passes.
      OP_CHECK_MSG((a.data == NULL && a.desc == NULL) || (a.data != NULL && a.desc != NULL), OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: (" << a.name << " == NULL && " << a.name << "_desc == NULL) || (" << a.name
                       << " != NULL && " << a.name << "_desc != NULL). ");
      continue;
    }
    // The pointer is checked before the descriptor, so an argument missing both reports only the
    // pointer.
    OP_CHECK_MSG(a.data != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << a.name << " != NULL. ");
    OP_CHECK_MSG(a.desc != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << a.name << "_desc != NULL. ");
  }
  return OVRA_STATUS_SUCCESS;
}

// The query HALF or FLOAT; every other given tensor of its type.
ovraStatus_t checkDtypes(const RelPosArgs& args, ovraDataType_t* dtype) {
  // Runs after checkPresence, which has made the query descriptor non-null. The query is the dtype
  // reference for every other tensor.
  const ovraDataType_t query_desc_dtype = ovra_extra::readTensor(args.t[kQuery].desc).dtype;
  OP_CHECK(kOp, query_desc_dtype == OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_FLOAT);
  // Starts at kKey so the query is not compared with itself. given() skips tensors of the other
  // form and an absent optional pair.
  for (int i = kKey; i < kTensors; ++i) {
    const TensorArg& a = args.t[i];
    if (!a.given()) continue;
    OP_CHECK_MSG(ovra_extra::readTensor(a.desc).dtype == query_desc_dtype, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: query_desc_dtype == " << a.name << "_desc_dtype. ");
  }
  *dtype = query_desc_dtype;
  return OVRA_STATUS_SUCCESS;
}

// CHECK_SHAPE of one given tensor (CHECK_SHAPE_OPTIONAL for the optional pair).
ovraStatus_t checkShape(const TensorArg& a, std::initializer_list<Dim> dims) {
  // An absent optional pair and the other form's tensors pass without any comparison.
  if (!a.given()) return OVRA_STATUS_SUCCESS;
  // Holds up to eight dimensions. Every call in checkSizes passes at most four.
  int want[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int n = 0;
  for (const Dim& d : dims) want[n++] = d.value;
  // The message is built only on failure and lists dimension names, not values, for example
  // "CHECK_SHAPE(mask_desc, {batch, seq_len_q, seq_len_kv})".
  if (ovra_extra::host::shapeIs(a.desc, want, n)) return OVRA_STATUS_SUCCESS;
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

// The problem sizes: the query's dimensions (in its form's order) and the
// value's sequence length.
struct Sizes {
  // The brace initializer in relPositionAttention fills these fields in declaration order, so
  // reordering them would silently swap sizes.
  int batch, seq_len_q, seq_len_kv, head_num, head_size;
};

// Shapes (checks in argument order) and ranges of both forms.
ovraStatus_t checkSizes(const RelPosArgs& a, const Sizes& s) {
  const int batch = s.batch, seq_len_q = s.seq_len_q, seq_len_kv = s.seq_len_kv, head_num = s.head_num,
            head_size = s.head_size;
  // head_num * head_size, or -1 (a size no tensor has) when it leaves int.
  const int64_t hidden = int64_t{head_num} * head_size;
  // The product is formed in 64 bits, so it stays exact: 8 heads times 64 gives 512. A product
  // outside int becomes -1, which makes the bias and weight shape checks fail instead of comparing
  // against a wrapped value.
  const int hidden_size = hidden >= INT32_MIN && hidden <= INT32_MAX ? static_cast<int>(hidden) : -1;
  const Dim B{"batch", batch}, Sq{"seq_len_q", seq_len_q}, Skv{"seq_len_kv", seq_len_kv}, H{"head_num", head_num},
      D{"head_size", head_size}, HD{"hidden_size", hidden_size};
  const bool hm = a.head_major;
  // In the head-major form, query, key and value are [batch, head_num, seq, head_size]. In the
  // token-major form, seq comes before head_num. The relative-position tensors drop the batch axis
  // but keep the same order.
  OVRA_RETURN_IF_FAILED(hm ? checkShape(a.t[kQuery], {B, H, Sq, D}) : checkShape(a.t[kQuery], {B, Sq, H, D}));
  OVRA_RETURN_IF_FAILED(hm ? checkShape(a.t[kKey], {B, H, Skv, D}) : checkShape(a.t[kKey], {B, Skv, H, D}));
  OVRA_RETURN_IF_FAILED(hm ? checkShape(a.t[kValue], {B, H, Skv, D}) : checkShape(a.t[kValue], {B, Skv, H, D}));
  OVRA_RETURN_IF_FAILED(hm ? checkShape(a.t[kKeyPos], {H, Skv, D}) : checkShape(a.t[kKeyPos], {Skv, H, D}));
  OVRA_RETURN_IF_FAILED(hm ? checkShape(a.t[kValuePos], {H, Skv, D}) : checkShape(a.t[kValuePos], {Skv, H, D}));
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kMask], {B, Sq, Skv}));
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kBiasU], {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kBiasV], {HD}));
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kWeight], {HD, HD}));
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kBias], {HD}));
  // The output is [batch, seq_len_q, head_num, head_size] in both forms, including the head-major
  // one.
  OVRA_RETURN_IF_FAILED(checkShape(a.t[kOutput], {B, Sq, H, D}));
  // Ranges are checked only after every shape passes, so a shape error is reported first. The
  // token-major form accepts exactly 4, 8, 12 or 16 heads. The head-major form accepts any count
  // from 1 to 16.
  if (!hm) OP_CHECK(kOp, head_num == 4 || head_num == 8 || head_num == 12 || head_num == 16);
  OP_CHECK(kOp, batch > 0);
  if (hm) {
    OP_CHECK(kOp, head_num > 0);
    OP_CHECK(kOp, head_num <= 16);
  }
  OP_CHECK(kOp, head_size > 0);
  // head_size may be at most 64, and both sequence lengths at most 512. A zero or negative size is
  // rejected even when all shapes agree with it.
  OP_CHECK(kOp, head_size <= 64);
  OP_CHECK(kOp, seq_len_q > 0);
  OP_CHECK(kOp, seq_len_q <= 512);
  OP_CHECK(kOp, seq_len_kv > 0);
  OP_CHECK(kOp, seq_len_kv <= 512);
  return OVRA_STATUS_SUCCESS;
}

// The test case of either form: the tensors, the descriptor's parameters
// (the head-major form adds act_pref and allow_tf32) and the criteria.
void record(ovra_extra::gen_case::GenCaseScope& rec, const RelPosArgs& a, ovraDataType_t dtype) {
  rec.handle(a.handle);
  for (const TensorArg& t : a.t) {
    if (!t.used) continue;
    // The output is recorded without bounds, and every other used tensor is recorded as an input
    // with its upper and lower values.
    if (&t == &a.t[kOutput]) {
      rec.output(t.recorded, t.data, t.desc);
    } else {
      rec.input(t.recorded, t.data, t.desc, t.upper, t.lower);
    }
  }
  namespace gc = ovra_extra::gen_case;
  const ovraRelPositionMultiHeadAttentionStruct& d = *a.op_desc;
  const std::string block = "rel_pos_attn_param";
  // Records whether the value_relative_position pair was given, derived from the pair rather than
  // stored in the descriptor.
  gc::genCaseOpParam(rec.node(), "use_v_position", a.t[kValuePos].given(), block, OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(rec.node(), "maskfill_value", d.maskfill_value, block, OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(rec.node(), "mask_mode", d.mask_mode, block, OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(rec.node(), "mask_impl", d.mask_impl, block, OVRA_DTYPE_FLOAT);
  // act_pref and allow_tf32 enter the test case only for the head-major form.
  if (a.head_major) {
    gc::genCaseOpParam(rec.node(), "act_pref", d.act_pref, block, OVRA_DTYPE_FLOAT);
    gc::genCaseOpParam(rec.node(), "allow_tf32", d.allow_tf32, block, OVRA_DTYPE_FLOAT);
  }
  // Half precision gets a looser tolerance (0.003) than float (0.00005). The same value goes to
  // both threshold slots of testParam.
  const float threshold = dtype == OVRA_DTYPE_HALF ? 0.003f : 0.00005f;
  rec.testParam(true, true, false, threshold, threshold, 0.f);
  rec.serialize();
}

template <typename T>
T* elements(const TensorArg& t) {
  // Strips const so that inputs and the output alike reach the kernel as T*.
  return static_cast<T*>(const_cast<void*>(t.data));
}

// The form's instance of the element type T; the head-major form always
// takes the high-precision instance. Scale: 1 / sqrt(head_size) in single
// precision.
template <typename T>
ovraStatus_t launch(const ovra_extra::LaunchConfig& cfg, const RelPosArgs& a, const Sizes& s) {
  const ovraRelPositionMultiHeadAttentionStruct& d = *a.op_desc;
  // For head_size 64 this gives 0.125. It is computed in float whether T is half or float.
  const float scale = 1.0f / std::sqrt(static_cast<float>(s.head_size));
  // The token-major kernel also receives the output projection weight and bias. The head-major
  // kernel receives neither, but gets allow_tf32 instead.
  if (!a.head_major) {
    CHECK_KERNEL_LAUNCH(cfg, "QDXUnion4RelativePositionMultiHeadAttention",
                        &QDXUnion4RelativePositionMultiHeadAttention<T>, elements<T>(a.t[kQuery]),
                        elements<T>(a.t[kKey]), elements<T>(a.t[kValue]), elements<T>(a.t[kKeyPos]),
                        elements<T>(a.t[kMask]), elements<T>(a.t[kBiasU]), elements<T>(a.t[kBiasV]),
                        elements<T>(a.t[kWeight]), elements<T>(a.t[kBias]), elements<T>(a.t[kOutput]), s.batch,
                        s.seq_len_q, s.seq_len_kv, s.head_num, s.head_size, scale, d.maskfill_value, d.mask_mode,
                        d.mask_impl);
    return OVRA_STATUS_SUCCESS;
  }
  // This trace of the chosen instance and grid is emitted only at verbose level 5 and only for the
  // head-major form.
  VLOG(5) << "[ovraRelPositionMultiHeadAttention]: (QDXRelativePositionAttention<"
          << (std::is_same<T, half>::value ? "half" : "float") << ", OVRA_ACTIVATION_HIGH_PRECISION>)<<<{"
          << cfg.dim.x << "," << cfg.dim.y << "," << cfg.dim.z << "}>>>";
  CHECK_KERNEL_LAUNCH(cfg, "QDXRelativePositionAttention",
                      &QDXRelativePositionAttention<T, OVRA_ACTIVATION_HIGH_PRECISION>, elements<T>(a.t[kQuery]),
                      elements<T>(a.t[kKey]), elements<T>(a.t[kValue]), elements<T>(a.t[kKeyPos]),
                      elements<T>(a.t[kMask]), elements<T>(a.t[kBiasU]), elements<T>(a.t[kBiasV]),
                      elements<T>(a.t[kOutput]), s.batch, s.seq_len_q, s.seq_len_kv, s.head_num, s.head_size, scale,
                      d.maskfill_value, d.mask_mode, d.mask_impl, d.allow_tf32);
  return OVRA_STATUS_SUCCESS;
}

// Both forms: checks, the test case (when recording), the launch policy and
// the launch. The recording level is closed on every exit after it opens.
ovraStatus_t relPositionAttention(const RelPosArgs& a) {
  // Runs first because ovraGetQueue below uses the handle, and checkCall has rejected a NULL one.
  OVRA_RETURN_IF_FAILED(checkCall(a));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(a.handle, &queue);
  // Presence comes before dtypes and sizes because both read descriptors through readTensor.
  OVRA_RETURN_IF_FAILED(checkPresence(a));
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  OVRA_RETURN_IF_FAILED(checkDtypes(a, &dtype));
  const ovra_extra::TensorView query = ovra_extra::readTensor(a.t[kQuery].desc);
  // This is the sequence axis of the value tensor, which supplies seq_len_kv.
  const int kv_axis = a.head_major ? 2 : 1;
  // The sizes are read from the query before any shape check. As a result, the query's own shape
  // check compares it with dimensions taken from itself, and the other tensors are checked against
  // the query.
  const Sizes s{query.dims[0], query.dims[a.head_major ? 2 : 1], ovra_extra::readTensor(a.t[kValue].desc).dims[kv_axis],
                query.dims[a.head_major ? 1 : 2], query.dims[3]};
  OVRA_RETURN_IF_FAILED(checkSizes(a, s));

  // Constructed only after every argument check, so a rejected call records nothing.
  ovra_extra::gen_case::GenCaseScope rec("rel_pos_attention", "REL_POS_ATTENTION");
  if (rec) record(rec, a, dtype);
  vuskDim3_t k_dim = {0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  // The policy runs after recording, so a call on an unsupported device still leaves a recorded
  // case before it fails with a mismatch.
  OVRA_RETURN_IF_FAILED(relPosAttnPolicyFunc(a.handle, &k_dim, &k_type));
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // checkDtypes lets only HALF and FLOAT through, so every non-FLOAT call launches the half
  // instance.
  return dtype == OVRA_DTYPE_FLOAT ? launch<float>(cfg, a, s) : launch<half>(cfg, a, s);
}

}  // namespace

// ---- descriptor and policy ------------------------------------------------------

ovraStatus_t trelk__ovraCreateRelPositionMultiHeadAttentionDescriptor(ovraRelPositionMultiHeadAttentionDescriptor_t* desc) {
  // The operation name and argument name are passed along for fn::createDescriptor's messages.
  return fn::createDescriptor("ovraCreateRelPositionMultiHeadAttentionDescriptor", "desc", desc);
}

ovraStatus_t trelk__ovraSetRelPositionMultiHeadAttentionDescriptor(ovraRelPositionMultiHeadAttentionDescriptor_t desc,
                                                                   float maskfill_value,
                                                                   ovraAttentionMaskMode_t mask_mode,
                                                                   ovraRelPosAttnMaskImplType_t mask_impl) {
  constexpr const char* op = "ovraSetRelPositionMultiHeadAttentionDescriptor";
  OP_CHECK(op, desc != NULL);
  // NTT is the only accepted mask mode, and the constant is stored rather than the argument.
  OP_CHECK(op, mask_mode == OVRA_ATTN_MASK_NTT);
  // Two mask implementations are accepted: SOFTMAX_FILLZERO and SOFTMAX. Any other value returns
  // before the descriptor is changed, so a failed call leaves all three fields as they were.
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
  // Only 0 or 1 is accepted. Only the head-major kernel receives this value, and record logs it
  // only for that form.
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
  // The device must report exactly 4 cores per union. The first grid dimension below is always 4
  // times the union width.
  const int cores = rt::getCoreNumOfEachUnionCapability(device);
  const int arch = rt::getArch(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // Both limits are read from the current context, not from the handle's device.
  const uint32_t clusters = static_cast<uint32_t>(rt::getClusterLimitCapability(ctx));
  const uint32_t job_limit = static_cast<uint32_t>(rt::getJobLimitCapability(ctx));
  // A context without a cluster has no launch either (checked here, not by a refused launch).
  const bool usable = cores == 4 && ((arch == 372 && clusters >= 4 && job_limit >= 16) || (arch == 592 && clusters >= 1));
  OP_CHECK_MSG(usable, OVRA_STATUS_MISMATCH, "[ovraRelPositionMultiHeadAttention]: current device is not supported.");
  // Worked cases: arch 372 with 8 clusters gives UNION4 and {16, 2, 1}. Arch 592 with 1 cluster
  // gives UNION1 and {4, 1, 1}. Arch 592 with 6 clusters gives UNION2 and {8, 3, 1}.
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
  // The token-major form, with the output projection. The output projection tensors are checked,
  // recorded and passed to the kernel.
  return relPositionAttention(relPosArgs(
      false, handle, op_desc, workspace, workspace_size, query_desc, query, key_desc, key, value_desc, value,
      key_relative_position_desc, key_relative_position, value_relative_position_desc, value_relative_position,
      mask_desc, mask, position_bias_u_desc, position_bias_u, position_bias_v_desc, position_bias_v, out_weight_desc,
      out_weight, out_bias_desc, out_bias, output_desc, output));
}

// The head-major form takes no output projection and shares all checking, recording and launch
// with the token-major form.
ovraStatus_t trelk__ovraRelPositionMultiHeadAttention_v2(
    ovraHandle_t handle, const ovraRelPositionMultiHeadAttentionDescriptor_t op_desc, void* workspace,
    size_t workspace_size, const ovraTensorDescriptor_t query_desc, const void* query,
    const ovraTensorDescriptor_t key_desc, const void* key, const ovraTensorDescriptor_t value_desc, const void* value,
    const ovraTensorDescriptor_t key_relative_position_desc, const void* key_relative_position,
    const ovraTensorDescriptor_t value_relative_position_desc, const void* value_relative_position,
    const ovraTensorDescriptor_t mask_desc, const void* mask, const ovraTensorDescriptor_t position_bias_u_desc,
    const void* position_bias_u, const ovraTensorDescriptor_t position_bias_v_desc, const void* position_bias_v,
    const ovraTensorDescriptor_t output_desc, void* output) {
  // The nullptrs fill the out_weight and out_bias entries. relPosArgs marks those entries unused,
  // so no check, recording or launch reads them.
  return relPositionAttention(relPosArgs(
      true, handle, op_desc, workspace, workspace_size, query_desc, query, key_desc, key, value_desc, value,
      key_relative_position_desc, key_relative_position, value_relative_position_desc, value_relative_position,
      mask_desc, mask, position_bias_u_desc, position_bias_u, position_bias_v_desc, position_bias_v, nullptr, nullptr,
      nullptr, nullptr, output_desc, output));
}
