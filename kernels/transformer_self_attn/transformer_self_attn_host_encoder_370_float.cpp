// The float launcher of the arch-270/370 encoder (float and half weights,
// and INT8 weights in the pack configuration): the family by task type and
// shape, the instance by data types, one launch. Part of the encoder's
// module (verbose key transformer_self_attn_host_encoder_370).
#include <cstdint>

#include "core/check.h"
#include "core/launch.h"
#include "core/logging.h"
#include "kernels/transformer_self_attn/transformer_self_attn.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// The verbose key is the encoder module's name rather than this file's own name. That puts this
// launcher's VLOG lines under the same OVRA_CPP_VMODULE entry as the rest of the encoder.
#define OVRA_VLOG_SOURCE "transformer_self_attn_host_encoder_370.cpp"

namespace ovra_extra {
namespace self_attn {

namespace {

// This error text is shared by three paths: every failed table lookup, the non-INT8 weight path of
// launchFpxInt8Pack, and an unrecognised function type in the entry switch.
constexpr const char* kNoKernel = "ovraTransformerSelfAttn: failed to choose kernel to launch";
constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8;

// Everything the launches of one call share.
struct Call {
  // The caller's quant parameters are held by pointer and dereferenced by the Union4x,
  // FpxInt8Pack, H12, H16 and encAttn H8 launches, so it must stay valid for the whole call.
  const selfAttnQuantParam* quant;
  // The descriptor is dereferenced by every launcher and by union8Branch. Its mask_mode is the raw
  // one, while mask_mode below holds the caller's checked value.
  const ovraTransformerSelfAttnStruct* d;
  const void *input, *qweight, *kweight, *vweight, *qbias, *kbias, *vbias, *woweight, *wobias, *mask, *valid_token,
      *norm_scale, *norm_bias;
  void* workspace;
  size_t workspace_size;
  // These are the checked modes handed in by the caller. Most kernel arguments and union8Branch's
  // pack test use them, but the pack tests in the entry and in launchUnion4x read d.mask_mode
  // instead.
  int mask_mode, layernorm_mode;
  bool use_value_output;
  void *output, *value_output;
  // In pack mode, batch comes from dimension 0 of the valid-token tensor; otherwise it comes from
  // dimension 0 of the input tensor.
  int batch, seq_len, width;
  ovraDataType_t input_type, weight_type, compute_type;
  // Holds the launch dims, function type and queue. The UNION4 and UNION8 cases overwrite the type
  // field before choosing a kernel.
  LaunchConfig cfg;
  // Only feeds the verbose launch line. It is 0 until the entry's switch sets it, so it must be
  // set before any launcher runs.
  unsigned task_count;  // of the launch line
};

// "Launch Kernel <name> <<<Union<count>, x, y, z>>>".
void launchLine(const char* name, const Call& c) {
  // The line is written before the instance lookup. A missing instance therefore shows this line
  // followed by the kNoKernel error.
  VLOG(5) << "Launch Kernel " << name << " <<<Union" << c.task_count << ", " << c.cfg.dim.x << ", " << c.cfg.dim.y
          << ", " << c.cfg.dim.z << ">>>";
}

// A kernel instance of a family by its data types; a combination without an
// instance launches nothing and says so.
template <typename Fn>
struct Instance {
  // The keys are the input, weight and compute data types. Tables keyed by only two types leave
  // the third as OVRA_DTYPE_INVALID.
  ovraDataType_t a, b, c;
  KernelTableEntry<Fn> entry;
};
template <typename Fn, size_t N>
const KernelTableEntry<Fn>* find(const Instance<Fn> (&table)[N], ovraDataType_t a, ovraDataType_t b,
                                 ovraDataType_t c = OVRA_DTYPE_INVALID) {
  // The scan is linear and the first matching row wins. If the caller passes no third type, the
  // third key is ignored; a real third type never matches a row whose third key is INVALID. For
  // example, find(kUnion4x, H, H, F) returns the "half, half, float, false" row.
  for (const Instance<Fn>& i : table)
    if (i.a == a && i.b == b && (i.c == c || c == OVRA_DTYPE_INVALID)) return &i.entry;
  // Logs the error and returns null; every caller turns null into OVRA_STATUS_MISMATCH without
  // launching.
  LOG_ERROR << kNoKernel;
  return nullptr;
}

using Union1xFn = decltype(qdxUnion1xKernelselfAttn<float, float>);
// The rows are keyed by input and weight type only. Half input with float weights has no row, so
// it fails the lookup.
const Instance<Union1xFn> kUnion1x[] = {
    {H, H, OVRA_DTYPE_INVALID, {&qdxUnion1xKernelselfAttn<half, half>, "qdxUnion1xKernelselfAttn<half, half>"}},
    {F, F, OVRA_DTYPE_INVALID, {&qdxUnion1xKernelselfAttn<float, float>, "qdxUnion1xKernelselfAttn<float, float>"}},
    {F, H, OVRA_DTYPE_INVALID, {&qdxUnion1xKernelselfAttn<float, half>, "qdxUnion1xKernelselfAttn<float, half>"}},
};

ovraStatus_t launchUnion1x(const Call& c) {
  launchLine("qdxUnion1xKernelselfAttn", c);
  // The compute type is not consulted here, so the float-compute and half-compute Union1x paths
  // reach the same instance.
  const auto* k = find(kUnion1x, c.input_type, c.weight_type);
  if (k == nullptr) return OVRA_STATUS_MISMATCH;
  const ovraTransformerSelfAttnStruct& d = *c.d;
  // The weight type is passed as the last type argument, after the input type twice.
  const ovraDataType_t out_w = c.weight_type;  // input, output, weights
  // This launch passes no value output and no quant parameters, and it fills the flag slots after
  // use_bias with fixed false values.
  return launchKernel(c.cfg, LaunchCheck::kChecked, k->name, k->stub, c.output, c.input, c.workspace, c.qbias, c.kbias,
                      c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight, c.norm_bias, c.norm_scale, c.mask,
                      c.valid_token, c.layernorm_mode, c.batch, c.seq_len, c.width, d.head_size_qk, d.head_size_v,
                      d.head_num, d.query_factor, c.mask_mode, d.use_residual, d.pre_layernorm_outside_residual,
                      d.use_bias, false, false, false, false, d.use_hp_active, d.after_qk_factor, c.input_type,
                      c.input_type, out_w);
}

using Union4xFn = decltype(qdxUnion4xKernelselfAttn<float, float, float, false>);
// The macro builds one row. Adjacent string-literal concatenation turns NAME into the logged
// kernel name.
#define OVRA_UNION4X(TI, TW, TC, P, DI, DW, DC, NAME)                                              \
  {                                                                                                \
    DI, DW, DC, { &qdxUnion4xKernelselfAttn<TI, TW, TC, P>, "qdxUnion4xKernelselfAttn<" NAME ">" } \
  }
// Instances with the last template flag false, used when the descriptor is not in pack mode.
const Instance<Union4xFn> kUnion4x[] = {
    OVRA_UNION4X(half, half, half, false, H, H, H, "half, half, half, false"),
    OVRA_UNION4X(half, half, float, false, H, H, F, "half, half, float, false"),
    OVRA_UNION4X(float, float, float, false, F, F, F, "float, float, float, false"),
};
// The same three type combinations with the template flag true, chosen only for pack-mode
// descriptors.
const Instance<Union4xFn> kUnion4xPacked[] = {
    OVRA_UNION4X(half, half, half, true, H, H, H, "half, half, half, true"),
    OVRA_UNION4X(half, half, float, true, H, H, F, "half, half, float, true"),
    OVRA_UNION4X(float, float, float, true, F, F, F, "float, float, float, true"),
};
#undef OVRA_UNION4X

// head_num and mask_mode as passed (the pack rows pass 12 and 5).
ovraStatus_t launchUnion4x(const Call& c, int head_num, int mask_mode) {
  launchLine("qdxUnion4xKernelselfAttn", c);
  const ovraTransformerSelfAttnStruct& d = *c.d;
  // The table is chosen from the descriptor's own mask_mode, not the checked mask_mode that is
  // passed to the kernel.
  const bool pack = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  // All three types must match a row. A float input with half weights, for example, finds nothing
  // in either table.
  const auto* k = pack ? find(kUnion4xPacked, c.input_type, c.weight_type, c.compute_type)
                       : find(kUnion4x, c.input_type, c.weight_type, c.compute_type);
  if (k == nullptr) return OVRA_STATUS_MISMATCH;
  // head_num and mask_mode come from the arguments instead of the descriptor, so the pack path in
  // union8Branch can force 12 heads and mode 5.
  return launchKernel(c.cfg, LaunchCheck::kChecked, k->name, k->stub, c.output, c.value_output, c.input, c.workspace,
                      c.qbias, c.kbias, c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight, c.norm_bias,
                      c.norm_scale, c.mask, c.valid_token, c.layernorm_mode, c.batch, c.seq_len, c.width,
                      d.head_size_qk, d.head_size_v, head_num, *c.quant, d.query_factor, mask_mode, d.use_residual,
                      d.pre_layernorm_outside_residual, d.use_bias, c.use_value_output, true, d.online_quant[0],
                      d.online_quant[1], d.online_quant[2], d.use_hp_active, d.after_qk_factor, c.input_type,
                      c.input_type, c.weight_type, c.compute_type);
}

using H4Hs128Fn = decltype(qdxUnion4xKernelselfAttnH4Hs128<float, float>);
// There are only two instances, matched on input and weight type with half/half or float/float.
const Instance<H4Hs128Fn> kH4Hs128[] = {
    {H,
     H,
     OVRA_DTYPE_INVALID,
     {&qdxUnion4xKernelselfAttnH4Hs128<half, half>, "qdxUnion4xKernelselfAttnH4Hs128<half, half>"}},
    {F,
     F,
     OVRA_DTYPE_INVALID,
     {&qdxUnion4xKernelselfAttnH4Hs128<float, float>, "qdxUnion4xKernelselfAttnH4Hs128<float, float>"}},
};

ovraStatus_t launchH4Hs128(const Call& c) {
  launchLine("qdxUnion4xKernelselfAttnH4Hs128", c);
  const auto* k = find(kH4Hs128, c.input_type, c.weight_type);
  if (k == nullptr) return OVRA_STATUS_MISMATCH;
  const ovraTransformerSelfAttnStruct& d = *c.d;
  // The kernel receives d.hidden_size, the literal 80 and the literal 4 in its size and head
  // slots, and the input type in all three type slots.
  return launchKernel(c.cfg, LaunchCheck::kChecked, k->name, k->stub, c.output, c.value_output, c.input, c.workspace,
                      c.qbias, c.kbias, c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight, c.norm_bias,
                      c.norm_scale, c.mask, c.valid_token, c.layernorm_mode, c.batch, c.seq_len, c.width, d.hidden_size,
                      80, d.head_size_v, 4, d.query_factor, c.mask_mode, d.use_residual,
                      d.pre_layernorm_outside_residual, d.use_bias, c.use_value_output, c.input_type, c.input_type,
                      c.input_type);
}

using FpxInt8PackFn = decltype(qdxUnion4xFpxInt8PackKernelselfAttn<float, signed char, float>);
// The weight template type is always signed char, so rows are keyed by input and compute type. The
// weight check is done separately in launchFpxInt8Pack.
const Instance<FpxInt8PackFn> kFpxInt8Pack[] = {
    {H,
     H,
     OVRA_DTYPE_INVALID,
     {&qdxUnion4xFpxInt8PackKernelselfAttn<half, signed char, half>,
      "qdxUnion4xFpxInt8PackKernelselfAttn<half, signed char, half>"}},
    {F,
     F,
     OVRA_DTYPE_INVALID,
     {&qdxUnion4xFpxInt8PackKernelselfAttn<float, signed char, float>,
      "qdxUnion4xFpxInt8PackKernelselfAttn<float, signed char, float>"}},
    {H,
     F,
     OVRA_DTYPE_INVALID,
     {&qdxUnion4xFpxInt8PackKernelselfAttn<half, signed char, float>,
      "qdxUnion4xFpxInt8PackKernelselfAttn<half, signed char, float>"}},
};

// The layernorm mode, head count, structure flag and mask mode as passed.
ovraStatus_t launchFpxInt8Pack(const Call& c, int layernorm_mode, int head_num, bool outside, int mask_mode) {
  launchLine("qdxUnion4xFpxInt8PackKernelselfAttn", c);
  // Any non-INT8 weight type skips the lookup. For INT8 weights, the compute type is used as the
  // table's second key.
  const auto* k = c.weight_type == I8 ? find(kFpxInt8Pack, c.input_type, c.compute_type) : nullptr;
  // Logs the same error find would have logged, so both failure paths leave one error line before
  // the MISMATCH return.
  if (c.weight_type != I8) LOG_ERROR << kNoKernel;
  if (k == nullptr) return OVRA_STATUS_MISMATCH;
  const ovraTransformerSelfAttnStruct& d = *c.d;
  // The layernorm mode and the outside-residual flag come from the arguments, which lets the
  // UNION4 case force mode 1 and true. The final type argument is always INT8.
  return launchKernel(c.cfg, LaunchCheck::kChecked, k->name, k->stub, c.output, c.value_output, c.input, c.workspace,
                      c.qbias, c.kbias, c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight, c.norm_bias,
                      c.norm_scale, c.mask, c.valid_token, layernorm_mode, c.batch, c.seq_len, c.width, d.head_size_qk,
                      d.head_size_v, head_num, *c.quant, d.query_factor, d.after_qk_factor, mask_mode, d.use_residual,
                      outside, d.use_bias, c.use_value_output, true, d.online_quant[0], d.online_quant[1],
                      d.online_quant[2], d.layernorm_eps, d.use_hp_active, d.residual_input_quant, d.use_quantify_scale,
                      d.use_quantify_offset, c.input_type, c.input_type, I8);
}

// There is no type table: one stub serves every type combination, so this launch is never rejected
// for a type mismatch.
ovraStatus_t launchEncAttnH8(const Call& c) {
  launchLine("qdxUnion4KernelencAttnh8", c);
  const ovraTransformerSelfAttnStruct& d = *c.d;
  const selfAttnQuantParam& q = *c.quant;
  // workspace_size is narrowed to 32 bits and then to int before it is passed. The quant fields
  // are unpacked one by one rather than passed as a struct.
  return launchKernel(c.cfg, LaunchCheck::kChecked, "qdxUnion4KernelencAttnh8", &qdxUnion4KernelencAttnh8, c.output,
                      c.input, c.workspace, c.qbias, c.kbias, c.vbias, c.wobias, c.qweight, c.kweight, c.vweight,
                      c.woweight, c.norm_bias, c.norm_scale, c.mask, c.layernorm_mode, c.batch, c.seq_len, c.width,
                      d.head_size_qk, 64, 8, static_cast<int>(static_cast<uint32_t>(c.workspace_size)), q.input_pos,
                      q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos, q.query_out_pos, q.key_out_pos,
                      q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale, q.kweight_scale, q.vweight_scale,
                      q.oweight_scale, q.query_out_scale, q.key_out_scale, q.value_out_scale, q.qkv_out_scale,
                      d.query_factor, c.mask_mode, d.use_residual, d.use_bias, true, d.online_quant[0],
                      d.online_quant[1], d.online_quant[2], c.input_type, c.input_type, c.weight_type);
}

using U8H12Fn = decltype(qdxUnion8KernelencAttnH12B16<half, half, half>);
// #FAMILY stringifies the template name, and string-literal concatenation appends the argument
// list to form the logged name.
#define OVRA_U8H12(FAMILY, TI, TW, TC, DI, DW, DC, NAME)      \
  {                                                           \
    DI, DW, DC, { &FAMILY<TI, TW, TC>, #FAMILY "<" NAME ">" } \
  }
// Both H12 families get the same four type combinations, one all-half and three with INT8 weights.
#define OVRA_U8H12_FAMILY(FAMILY)                                                             \
  {                                                                                           \
    OVRA_U8H12(FAMILY, half, half, half, H, H, H, "half, half, half"),                        \
        OVRA_U8H12(FAMILY, half, signed char, half, H, I8, H, "half, signed char, half"),     \
        OVRA_U8H12(FAMILY, float, signed char, float, F, I8, F, "float, signed char, float"), \
        OVRA_U8H12(FAMILY, half, signed char, float, H, I8, F, "half, signed char, float")    \
  }
const Instance<U8H12Fn> kH12B16[] = OVRA_U8H12_FAMILY(qdxUnion8KernelencAttnH12B16);
const Instance<U8H12Fn> kH12B1[] = OVRA_U8H12_FAMILY(qdxUnion8KernelencAttnH12B1);
#undef OVRA_U8H12_FAMILY
#undef OVRA_U8H12

// small: the B1 variant; head_size_v and mask_mode as passed (8c: 64 and the
// mask; pack rows: head_size_v and 5).
ovraStatus_t launchH12(const Call& c, bool small, int head_size_v, int mask_mode) {
  // small selects the B1 family and its name. Otherwise the B16 family is used.
  launchLine(small ? "qdxUnion8KernelencAttnH12B1" : "qdxUnion8KernelencAttnH12B16", c);
  const auto* k = small ? find(kH12B1, c.input_type, c.weight_type, c.compute_type)
                        : find(kH12B16, c.input_type, c.weight_type, c.compute_type);
  if (k == nullptr) return OVRA_STATUS_MISMATCH;
  const ovraTransformerSelfAttnStruct& d = *c.d;
  // The head count is fixed at 12. The flag after use_bias is true exactly when the weights are
  // INT8.
  return launchKernel(c.cfg, LaunchCheck::kChecked, k->name, k->stub, c.output, c.input, c.workspace, c.qbias, c.kbias,
                      c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight, c.norm_bias, c.norm_scale, c.mask,
                      c.valid_token, c.layernorm_mode, c.batch, c.seq_len, c.width, d.head_size_qk, head_size_v, 12,
                      *c.quant, d.query_factor, mask_mode, d.use_residual, d.pre_layernorm_outside_residual, d.use_bias,
                      c.weight_type == I8, false, false, false, d.use_hp_active, d.after_qk_factor, c.input_type,
                      c.input_type, c.weight_type);
}

// Like the encAttn H8 launch, this has no type table and always launches one of two fixed stubs.
ovraStatus_t launchH16(const Call& c, bool small) {
  launchLine(small ? "qdxUnion8KernelencAttnH16B1" : "qdxUnion8KernelencAttnH16B16", c);
  const ovraTransformerSelfAttnStruct& d = *c.d;
  const selfAttnQuantParam& q = *c.quant;
  // Both functions must share one type for the conditional to yield a single pointer type.
  auto* stub = small ? &qdxUnion8KernelencAttnH16B1 : &qdxUnion8KernelencAttnH16B16;
  // The kernel receives the fixed values 64 and 16 and the individual quant fields.
  return launchKernel(
      c.cfg, LaunchCheck::kChecked, small ? "qdxUnion8KernelencAttnH16B1" : "qdxUnion8KernelencAttnH16B16", stub,
      c.output, c.input, c.workspace, c.qbias, c.kbias, c.vbias, c.wobias, c.qweight, c.kweight, c.vweight, c.woweight,
      c.norm_bias, c.norm_scale, c.mask, c.valid_token, c.layernorm_mode, c.batch, c.seq_len, c.width, d.head_size_qk,
      64, 16, q.input_pos, q.qweight_pos, q.kweight_pos, q.vweight_pos, q.oweight_pos, q.query_out_pos, q.key_out_pos,
      q.value_out_pos, q.qkv_out_pos, q.input_scale, q.qweight_scale, q.kweight_scale, q.vweight_scale, q.oweight_scale,
      q.query_out_scale, q.key_out_scale, q.value_out_scale, q.qkv_out_scale, d.query_factor, c.mask_mode,
      d.use_residual, d.pre_layernorm_outside_residual, d.use_bias, true, d.online_quant[0], d.online_quant[1],
      d.online_quant[2], c.input_type, c.input_type, c.weight_type);
}

// The eight-cluster branch.
ovraStatus_t union8Branch(const Call& c) {
  // The tests run in order and the first match launches. Each later test therefore applies only to
  // shapes the earlier ones rejected.
  const ovraTransformerSelfAttnStruct& d = *c.d;
  const int seq = c.seq_len, batch = c.batch, max_seq = d.max_seq_len;
  const bool compute_half = c.compute_type == H, compute_float = c.compute_type == F;
  const bool int8 = c.weight_type == I8;
  // This path needs sequence length ≤ 128, 16 heads, head_size_v 64 and any compute type but
  // float. A batch of 2 picks the B1 stub and a batch of 3 picks B16.
  if (seq <= 128 && d.head_num == 16 && d.head_size_v == 64 && !compute_float) return launchH16(c, batch <= 2);
  // Pack mode here is read from the checked mask_mode. It applies to 12 heads when compute is half
  // or the weights are INT8.
  if (c.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE && d.head_num == 12 && (compute_half || int8)) {
    // For example, seq 300 with batch 1, or seq 200 with batch 8, takes the B1 instance.
    if ((seq <= 320 && batch == 1) || (max_seq <= 128 && batch == 2) || (seq <= 256 && batch <= 8))
      return launchH12(c, true, d.head_size_v, 5);
    // For example, seq 100, batch 9 and max_seq_len 128 fail every B1 test and land on B16.
    if (max_seq <= 128) return launchH12(c, false, d.head_size_v, 5);
    // Remaining pack shapes with INT8 weights go to the INT8 pack kernel with 12 heads and mode 5.
    if (int8) return launchFpxInt8Pack(c, c.layernorm_mode, 12, d.pre_layernorm_outside_residual, 5);
    return launchUnion4x(c, 12, 5);
  }
  // This is the non-pack 12-head case with head_size_v 64. It accepts half compute, or float
  // compute with INT8 weights, and batch ≤ 2 selects B1.
  if (seq <= 128 && d.head_num == 12 && d.head_size_v == 64 && (compute_half || (compute_float && int8)))
    return launchH12(c, batch <= 2, 64, c.mask_mode);
  // Fallbacks: INT8 weights take the INT8 pack kernel and everything else takes Union4x, both with
  // the descriptor's head count and the checked mask mode.
  if (int8) return launchFpxInt8Pack(c, c.layernorm_mode, d.head_num, d.pre_layernorm_outside_residual, c.mask_mode);
  return launchUnion4x(c, d.head_num, c.mask_mode);
}

}  // namespace

ovraStatus_t encoderAttnLaunchFloat_370(const selfAttnTensorParams& tensor_params, const selfAttnQuantParam& quant,
                                        const ovraTransformerSelfAttnStruct* self_attn_desc, const void* input,
                                        const void* qweight, const void* kweight, const void* vweight,
                                        const void* qbias, const void* kbias, const void* vbias, const void* woweight,
                                        const void* wobias, const void* mask_vec, const void* valid_token,
                                        const void* norm_scale, const void* norm_bias, void* workspace,
                                        size_t workspace_size, int checked_mask_mode, int checked_layernorm_mode,
                                        bool use_value_output, void* output, void* value_output,
                                        vuskFunctionType_t k_type, uint32_t k_dim_x, uint32_t k_dim_y, uint32_t k_dim_z,
                                        vuskQueue_t queue) {
  const ovraTransformerSelfAttnStruct& d = *self_attn_desc;
  // This is the descriptor's own mask mode, and it decides where batch is read from.
  const bool pack = d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  // Positional aggregate initialisation: the values must follow Call's field order exactly. The
  // weight type is taken from the qweight tensor and task_count starts at 0.
  Call c{&quant,
         self_attn_desc,
         input,
         qweight,
         kweight,
         vweight,
         qbias,
         kbias,
         vbias,
         woweight,
         wobias,
         mask_vec,
         valid_token,
         norm_scale,
         norm_bias,
         workspace,
         workspace_size,
         checked_mask_mode,
         checked_layernorm_mode,
         use_value_output,
         output,
         value_output,
         pack ? tensor_params.valid_token_tensor.tensor_dim[0] : tensor_params.input_tensor.tensor_dim[0],
         tensor_params.input_tensor.tensor_dim[1],
         tensor_params.input_tensor.tensor_dim[2],
         static_cast<ovraDataType_t>(tensor_params.input_tensor.tensor_type),
         static_cast<ovraDataType_t>(tensor_params.qweight_tensor.tensor_type),
         d.compute_dtype,
         {{k_dim_x, k_dim_y, k_dim_z}, k_type, queue},
         0};
  // The function type first picks the kernel family; shape and data types then pick the kernel
  // within each case.
  switch (k_type) {
    case VUSK_FUNC_TYPE_BLOCK:
    case VUSK_FUNC_TYPE_UNION1: {
      // The count is the enum's value divided by 4, and cfg.type keeps the caller's type.
      c.task_count = static_cast<unsigned>(k_type) / 4;
      // For example, head_size_qk 64, 4 heads, half compute and no use_hp_active give Union4x even
      // for a block launch. The descriptor's mix-mask mode with head_size_qk ≤ 64 also selects it.
      const bool union4x_shape = d.head_size_qk <= 64 && (d.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK ||
                                                          (d.head_num == 4 && c.compute_type == H && !d.use_hp_active));
      return union4x_shape ? launchUnion4x(c, d.head_num, c.mask_mode) : launchUnion1x(c);
    }
    case VUSK_FUNC_TYPE_UNION4: {
      c.task_count = 4;
      c.cfg.type = VUSK_FUNC_TYPE_UNION4;
      // The product is formed in 64 bits so that a large batch times seq_len cannot overflow int
      // before the comparison.
      const int64_t tokens = static_cast<int64_t>(c.batch) * c.seq_len;
      // The token limit is 1024 when layernorm_mode is 1 and 1792 otherwise. For example, batch 16
      // × seq 64 = 1024 fails the first limit but passes the second.
      if (d.head_num == 8 && d.head_size_v == 64 && c.seq_len <= 96 && tokens < (c.layernorm_mode == 1 ? 1024 : 1792) &&
          c.mask_mode != OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK && !d.pre_layernorm_outside_residual &&
          c.compute_type != F)
        return launchEncAttnH8(c);
      // 12 heads, layernorm mode 1, the outside-residual flag, INT8 weights, and encoder mask with
      // seq ≤ 384 or pack mode with max_seq_len ≤ 384. Such calls launch the INT8 pack kernel with
      // mode 1, 12 heads and true.
      if (d.head_num == 12 && c.layernorm_mode == 1 &&
          ((c.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK && c.seq_len <= 384) ||
           (c.mask_mode == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE && d.max_seq_len <= 384)) &&
          d.pre_layernorm_outside_residual && c.weight_type == I8)
        return launchFpxInt8Pack(c, 1, 12, true, c.mask_mode);
      // Only shapes with 4 heads and head_size_qk 80 reach the H4Hs128 instances.
      if (d.head_num == 4 && d.head_size_qk == 80) return launchH4Hs128(c);
      return launchUnion4x(c, d.head_num, c.mask_mode);
    }
    case VUSK_FUNC_TYPE_UNION8:
      c.task_count = 8;
      c.cfg.type = VUSK_FUNC_TYPE_UNION8;
      return union8Branch(c);
    // Any other function type launches nothing and reports a mismatch.
    default:
      LOG_ERROR << kNoKernel;
      return OVRA_STATUS_MISMATCH;
  }
}

}  // namespace self_attn
}  // namespace ovra_extra
