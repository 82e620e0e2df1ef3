// Device code of the fuse-GEMM projection kernels
// QDXTransformerFeedForwardFcProj (30 instances: five type triples, three FC
// methods, first or second projection), their host launch stubs and the
// device image. What they compute: docs/kernels.md, "Transformer
// feed-forward".
#pragma GCC optimize("tree-vectorize", "vect-cost-model=dynamic", "no-trapping-math")

#include "kernels/transformer_feed_forward/feed_forward_device.h"

namespace {

namespace ff = feed_forward_device;
namespace fg = fuse_gemm_device;

// Filter of slot s of the quantisation record (INT8 filters): the slot's
// true scale, or per channel its arrays (the record's layout says which).
template <typename W>
bool slotFilter(const QuantParams& q, int s, const void* data, fg::FilterSpec* out) {
  // per_channel decides both which arrays reach the filter description and whether the INT8 guard
  // on the next line applies. With any other layout, null position and scale pointers are passed,
  // so only the slot's single factor scales the filter. The bit_size test turns 4-bit packing on
  // only for a record whose bit size is exactly 4.
  const bool per_channel = q.filter_layout == OVRA_QUANTIZE_PER_CHANNEL;
  // A per-channel INT8 filter has no usable scale without its device scale array, so the slot is
  // refused and the caller returns kKernelRefused instead of launching. Half and bfloat16 filters
  // skip this test even when the layout says per-channel. Only the scale pointer gates the
  // refusal; a null position array is not tested here.
  if (ff::dtypeOf<W>() == OVRA_DTYPE_INT8 && per_channel && q.slot_dev_scale[s] == nullptr) return false;
  // A NaN or infinite true scale becomes a factor of 0.0 instead of being passed on. A finite
  // float is widened to double unchanged: a true scale of 0.0625f gives 0.0625, while +inf or NaN
  // gives 0.0.
  const double factor = std::isfinite(q.slot_true_scale[s]) ? static_cast<double>(q.slot_true_scale[s]) : 0.0;
  *out = ff::filterOf<W>(data, q.bit_size == 4, factor, per_channel ? q.slot_dev_position[s] : nullptr,
                         per_channel ? q.slot_dev_scale[s] : nullptr);
  // true means *out was written. On the false return *out is left as the caller had it, so callers
  // stop at once and never read w after a refusal.
  return true;
}

// B true: hidden rows of the (optionally normalised) input, the gate in slot
// 0 and fc1 in slot 1 when gated. B false: output_scale * product + bias +
// residual_scale * residual, with no activation (the block has none after
// the second projection; its activation arguments are carried, not applied).
// The FC method, tiles, residual flags and TensorFloat-32 permission shape
// the schedule, not the result.
template <typename T, typename W, typename Tc, loop_policy_t P, bool B>
int fcProjDevice OVRA_FF_FCPROJ_PARAMS {
  (void)tile_k, (void)tile_n, (void)outside_residual, (void)residual_from_input, (void)use_tf32;
  constexpr ovraDataType_t t = ff::dtypeOf<T>();
  ff::Projection p;
  p.t = t;
  p.input = input;
  p.output = const_cast<void*>(output);
  p.m = rows;
  p.k = k;
  p.n = n;
  fg::FilterSpec w{};
  fg::InputNorm norm{{norm_type, layernorm_scale, layernorm_bias, t, layernorm_eps},
                     const_cast<void*>(layernorm_store), t, 1.0};
  if (B) {
    // Only the first projection carries an activation. The mode and coefficient are copied as
    // given, and the third field is true exactly when the preference equals OVRA_ACTIVATION_FAST,
    // so every other preference value selects the precise form.
    p.act = {active_mode, active_coef, active_prefer == OVRA_ACTIVATION_FAST};
    // with_gate needs both the gated flag and a non-null gate filter pointer. A null gate_filters
    // with gated false is the ordinary ungated case and is not an error.
    const bool with_gate = gated && gate_filters != nullptr;
    // Gating requested without gate filters refuses the launch rather than running the projection
    // ungated, which would compute a different function from the one asked for.
    if (gated && !with_gate) return fg::kKernelRefused;
    // Slot choice follows the quantisation record's layout. Gated, the main filter reads slot 1
    // and the gate reads slot 0; ungated, the main filter reads slot 0. For example, gated true
    // with gate_filters set uses slot 1 here and slot 0 at the gate step below. A refusal here
    // returns before p is handed on, so no partial projection runs.
    if (!slotFilter<W>(quant, with_gate ? 1 : 0, filters, &w)) return fg::kKernelRefused;
    // w is reused for the gate filter below, so the main linear term is built from it here, before
    // the second slotFilter call rewrites w. Swapping these two steps would give both terms the
    // gate's filter.
    p.lin = ff::withBias(w, bias, t);
    // Gate and main linear terms take the same element type t for their biases. The gate term is
    // set only on this branch, so ungated launches leave p.gate_lin as Projection sets it by
    // default.
    if (with_gate) {
      // The gate slot is checked on its own. A per-channel INT8 gate without a device scale
      // refuses the whole launch even when the main filter passed.
      if (!slotFilter<W>(quant, 0, gate_filters, &w)) return fg::kKernelRefused;
      p.gate_lin = ff::withBias(w, gate_bias, t);
    }
    // norm is a local of this function and p.norm keeps its address. This holds only because
    // runProjection is called before the function returns. norm is built on every call, but it is
    // attached only when the caller asks for the fused layernorm, and the second projection never
    // attaches it.
    if (fused_layernorm) p.norm = &norm;
  } else {
    // The second projection always reads slot 0. It copies none of gate_filters, gate_bias, the
    // layernorm arguments or the activation arguments into p, so changing them has no effect on
    // this branch.
    if (!slotFilter<W>(quant, 0, filters, &w)) return fg::kKernelRefused;
    // The bias is added in the same element type t as input and output, as in the first
    // projection.
    p.lin = ff::withBias(w, bias, t);
    // alpha scales only the product. With output_scale 0.5, product 4, bias 1, residual_scale 1.0
    // and residual 3, the formula in the comment above gives 0.5 × 4 + 1 + 1.0 × 3 = 6.
    p.lin.alpha = output_scale;
    // residual is stored as given, with no null test on this path. residual_t records that it
    // shares the input element type T, so a residual held in another type would be read as T.
    p.lin.residual = residual;
    p.lin.residual_t = t;
    // beta scales only the residual term. With residual_scale 0 the residual contributes nothing,
    // whatever residual points to.
    p.lin.beta = residual_scale;
  }
  return ff::runProjection(p);
}

}  // namespace

// The K list below instantiates this stub and fcProjDevice once for each combination of five (T,
// W, Tc) triples, loop policy 0, 1 or 2, and B true or false: 5 × 3 × 2 = 30 entries. Each entry
// pairs a symbol string with the stub and the device function. The trailing 1, 3, 4, 5, 6, 7, 8
// are the 0-based pointer positions that may be null. A new type triple needs six entries, one for
// each policy and B value.
template <typename T, typename W, typename Tc, loop_policy_t P, bool B>
OVRA_KERNEL_STUB_TEMPLATE(QDXTransformerFeedForwardFcProj, (T, W, Tc, P, B), OVRA_FF_FCPROJ_PARAMS,
                          OVRA_FF_FCPROJ_ARGS)

// Nullable pointers (0-based) after each stub.
#define FEED_FORWARD_FCPROJ_KERNELS(K) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t0ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(0), true>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(0), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t0ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(0), true>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(0), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t0ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(0), true>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(0), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t0ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(0), true>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(0), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t0ELb1EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(0), true>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(0), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t0ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(0), false>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(0), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t0ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(0), false>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(0), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t0ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(0), false>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(0), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t0ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(0), false>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(0), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t0ELb0EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(0), false>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(0), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t1ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(1), true>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(1), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t1ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(1), true>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(1), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t1ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(1), true>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(1), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t1ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(1), true>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(1), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t1ELb1EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(1), true>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(1), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t1ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(1), false>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(1), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t1ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(1), false>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(1), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t1ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(1), false>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(1), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t1ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(1), false>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(1), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t1ELb0EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(1), false>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(1), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t2ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(2), true>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(2), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t2ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(2), true>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(2), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t2ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(2), true>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(2), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t2ELb1EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(2), true>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(2), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t2ELb1EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(2), true>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(2), true>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhDhL13loop_policy_t2ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_" "iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Qua" "ntParams", \
    (QDXTransformerFeedForwardFcProj<half, half, half, static_cast<loop_policy_t>(2), false>), \
    (fcProjDevice<half, half, half, static_cast<loop_policy_t>(2), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhaDhL13loop_policy_t2ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, signed char, half, static_cast<loop_policy_t>(2), false>), \
    (fcProjDevice<half, signed char, half, static_cast<loop_policy_t>(2), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhDhfL13loop_policy_t2ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_i" "iiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quan" "tParams", \
    (QDXTransformerFeedForwardFcProj<half, half, float, static_cast<loop_policy_t>(2), false>), \
    (fcProjDevice<half, half, float, static_cast<loop_policy_t>(2), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjIDhafL13loop_policy_t2ELb0EEvPKvS2_S2_S2_S2_S2_S2_S2_S2_S2_ii" "iii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormType_tfbbbbb11Quant" "Params", \
    (QDXTransformerFeedForwardFcProj<half, signed char, float, static_cast<loop_policy_t>(2), false>), \
    (fcProjDevice<half, signed char, float, static_cast<loop_policy_t>(2), false>), 1, 3, 4, 5, 6, 7, 8) \
  K("_Z31QDXTransformerFeedForwardFcProjI15__kesh_bfloat16S0_fL13loop_policy_t2ELb0EEvPKvS3_S3_S3_S3_" "S3_S3_S3_S3_S3_iiiii20ovraActivationMode_t26ovraActivationPreference_tfff25ovraTransformerNormTy" "pe_tfbbbbb11QuantParams", \
    (QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(2), false>), \
    (fcProjDevice<__kesh_bfloat16, __kesh_bfloat16, float, static_cast<loop_policy_t>(2), false>), 1, 3, 4, 5, 6, 7, 8)
OVRA_DEVICE_IMAGE(FEED_FORWARD_FCPROJ_KERNELS)
