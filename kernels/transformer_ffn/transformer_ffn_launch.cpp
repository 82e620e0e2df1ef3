// The rest of an ovraTransformerFFN call after its checks: the test-case
// record, the launch policy, the parameter dump, the kernel choice and the
// launch of the model-specific kernels (the feed-forward kernels of
// subsystem 7 are launched from transformer_ffn_feed_forward.cpp).
#include <cstdint>

#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "kernels/transformer_ffn/transformer_ffn_kernels.h"
#include "kernels/transformer_ffn/transformer_ffn_launch.h"
#include "kernels/transformer_ffn/transformer_ffn_record.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

namespace ovra_extra {
namespace ffn {

namespace {

using GenericKernel = void OVRA_FFN_GENERIC_PARAMS;
using QuantifyKernel = void OVRA_FFN_QUANTIFY_PARAMS;

// Returns `p` moved forward by `elements * element_size` bytes, with const removed because the
// kernel signatures take plain `void*`. For example, 1024 half elements of 2 bytes each move the
// pointer 2048 bytes. Both factors are int64_t, so the product is computed in 64 bits.
void* advanced(const void* p, int64_t elements, int64_t element_size) {
  return const_cast<char*>(static_cast<const char*>(p)) + elements * element_size;
}

// The launch line of the model-specific kernels.
void launchLine(const char* title, vuskDim3_t k_dim) {
  // The z extent is printed as a literal 1, not as `k_dim.z`.
  VLOG(5) << title << "<<<{" << k_dim.x << "," << k_dim.y << "," << 1 << "}>>>";
}

// The int-typed stubs receive the workspace size's low 32 bits.
int workspaceInt(size_t size) { return static_cast<int>(static_cast<uint32_t>(size)); }

// One call's launcher of the model-specific kernels.
class ModelKernels {
 public:
  // Holds references to `a` and `f`, so the object must not outlive them. The shared launch config
  // takes the policy's dimensions and function type and the call's queue. `desc_` is taken from
  // `a.desc`.
  ModelKernels(const FfnArgs& a, const FfnFacts& f, vuskDim3_t k_dim, vuskFunctionType_t k_type)
      : a_(a), f_(f), desc_(a.desc), k_dim_(k_dim), cfg_{k_dim, k_type, f.queue} {}

  // The pointers every model-specific signature starts with, the weights
  // advanced by `offset` elements.
  struct Operands {
    // The field order matches the first eight pointer parameters of the generic, quantify and QAT
    // stubs, which receive these values in this order.
    void *output, *input, *inner, *inner_bias, *outer, *outer_bias, *layernorm_scale, *layernorm_bias;
  };
  // Only the inner and outer weights are moved forward, by `offset` elements scaled by the
  // weights' element size. This is how a caller selects one weight copy: 0 is the first copy and
  // `plain()` is the second. All other pointers pass through unchanged, with const removed.
  Operands operands(int64_t offset) const {
    return {a_.output,
            const_cast<void*>(a_.input),
            advanced(a_.inner_weights, offset, f_.weights_dt_size),
            const_cast<void*>(a_.inner_bias),
            advanced(a_.outer_weights, offset, f_.weights_dt_size),
            const_cast<void*>(a_.outer_bias),
            const_cast<void*>(a_.layernorm_scale),
            const_cast<void*>(a_.layernorm_bias)};
  }

  // hf elements: one plain matrix.
  int64_t plain() const { return int64_t{f_.hidden_size} * f_.filter_size; }

  // Copies every argument into a local of the exact type the stub declares, so `launchKernel`
  // forwards matching types. The four `zero` arguments fill four trailing int parameters with 0.
  // `title` is only logged, and `name` is passed to the launch.
  ovraStatus_t generic(const char* title, const char* name, GenericKernel* stub, int64_t offset) const {
    Operands o = operands(offset);
    // References into `o`: the names match the kernel's parameter names without copying the
    // pointers again.
    void *&output = o.output, *&input = o.input, *&inner = o.inner, *&inner_bias = o.inner_bias, *&outer = o.outer,
         *&outer_bias = o.outer_bias, *&layernorm_scale = o.layernorm_scale, *&layernorm_bias = o.layernorm_bias;
    void* workspace = a_.workspace;
    // A size at or above 2^32 bytes wraps. For example, 2^32 + 16 becomes 16.
    int workspace_size = workspaceInt(a_.workspace_size);
    ovraDataType_t input_dt = f_.input_dt, output_dt = f_.output_dt, weights_dt = f_.weights_dt,
                   compute_dt = f_.compute_dt;
    bool use_hp_active = desc_->use_hp_active;
    int batch_num = f_.batch_num, seq_len = f_.seq_len, h = f_.hidden_size, fs = f_.filter_size;
    ovraActivationMode_t active_mode = desc_->active_mode;
    ovraTransformerLayernormResidualStructure_t layernorm_structure = desc_->layernorm_structure;
    int zero = 0;
    float post_scale = desc_->post_scale, active_coef = desc_->active_coef;
    launchLine(title, k_dim_);
    return launchKernel(cfg_, LaunchCheck::kChecked, name, stub, output, input, inner, inner_bias, outer, outer_bias,
                        layernorm_scale, layernorm_bias, workspace, workspace_size, input_dt, output_dt, weights_dt,
                        compute_dt, use_hp_active, batch_num, seq_len, h, fs, active_mode, layernorm_structure, zero,
                        zero, zero, zero, post_scale, active_coef);
  }

  // Like `generic`, but the weights dtype comes from the caller, not from `f_.weights_dt`.
  // Quantisation positions and scales replace the compute dtype and the hp flag.
  ovraStatus_t quantify(const char* title, const char* name, QuantifyKernel* stub, ovraDataType_t weights_type,
                        int64_t offset) const {
    Operands o = operands(offset);
    void *&output = o.output, *&input = o.input, *&inner = o.inner, *&inner_bias = o.inner_bias, *&outer = o.outer,
         *&outer_bias = o.outer_bias, *&layernorm_scale = o.layernorm_scale, *&layernorm_bias = o.layernorm_bias;
    void* workspace = a_.workspace;
    int workspace_size = workspaceInt(a_.workspace_size);
    ovraDataType_t input_dt = f_.input_dt, output_dt = f_.output_dt;
    bool online = desc_->enable_online_quantify, use_scale = desc_->use_quantify_scale;
    // Positions are narrowed to short. A stored position of 70000 arrives as 4464 (70000 − 65536).
    // `inter_pos` is read from the descriptor without a cast.
    short inner_pos = static_cast<short>(f_.inner_q.position), outer_pos = static_cast<short>(f_.outer_q.position),
          input_pos = static_cast<short>(f_.input_q.position), inter_pos = desc_->inter_pos,
          output_pos = static_cast<short>(f_.output_q.position);
    float inner_scale = f_.inner_q.scale, outer_scale = f_.outer_q.scale, input_scale = f_.input_q.scale,
          inter_scale = desc_->inter_scale, output_scale = f_.output_q.scale;
    int batch_num = f_.batch_num, seq_len = f_.seq_len, h = f_.hidden_size, fs = f_.filter_size;
    ovraActivationMode_t active_mode = desc_->active_mode;
    ovraTransformerLayernormResidualStructure_t layernorm_structure = desc_->layernorm_structure;
    int zero = 0;
    float post_scale = desc_->post_scale, active_coef = desc_->active_coef;
    launchLine(title, k_dim_);
    return launchKernel(cfg_, LaunchCheck::kChecked, name, stub, output, input, inner, inner_bias, outer, outer_bias,
                        layernorm_scale, layernorm_bias, workspace, workspace_size, input_dt, output_dt, weights_type,
                        online, use_scale, inner_pos, inner_scale, outer_pos, outer_scale, input_pos, input_scale,
                        inter_pos, inter_scale, output_pos, output_scale, batch_num, seq_len, h, fs, active_mode,
                        layernorm_structure, zero, zero, zero, zero, post_scale, active_coef);
  }

  // The QAT launch. The weights dtype is fixed at INT8. Six descriptor-owned device pointers
  // follow the layer-norm bias. Fixed `off`/`on` flags occupy set slots in the stub's signature,
  // so the argument order here must follow the kernel declaration exactly.
  ovraStatus_t qat(int64_t offset) const {
    Operands o = operands(offset);
    void *&output = o.output, *&input = o.input, *&inner = o.inner, *&inner_bias = o.inner_bias, *&outer = o.outer,
         *&outer_bias = o.outer_bias, *&layernorm_scale = o.layernorm_scale, *&layernorm_bias = o.layernorm_bias;
    void *p1 = desc_->qat_dev_ptr1, *p2 = desc_->qat_dev_ptr2, *p3 = desc_->qat_dev_ptr3, *p4 = desc_->qat_dev_ptr4,
         *p5 = desc_->qat_dev_ptr5, *p6 = desc_->qat_dev_ptr6;
    void* workspace = a_.workspace;
    int workspace_size = workspaceInt(a_.workspace_size);
    ovraDataType_t input_dt = f_.input_dt, output_dt = f_.output_dt, weights_dt = OVRA_DTYPE_INT8,
                   compute_dt = f_.compute_dt;
    bool off = false, on = true, use_scale = desc_->use_quantify_scale, hp = desc_->use_hp_active,
         residual_quant = desc_->residual_input_quant, local_quant = desc_->local_input_quant,
         fc1_after = desc_->use_fc1_aftergemm_quant_params, fc2_after = desc_->use_fc2_aftergemm_quant_params;
    // The cast to int16_t and back to int keeps the sign of the low 16 bits. A stored 65535
    // becomes −1 here, the same value the quantify launch receives through short.
    int inner_pos = static_cast<int16_t>(f_.inner_q.position), outer_pos = static_cast<int16_t>(f_.outer_q.position),
        input_pos = static_cast<int16_t>(f_.input_q.position), output_pos = static_cast<int16_t>(f_.output_q.position);
    float inner_scale = f_.inner_q.scale, outer_scale = f_.outer_q.scale, input_scale = f_.input_q.scale,
          output_scale = f_.output_q.scale;
    int inner_offset = f_.inner_q.offset, outer_offset = f_.outer_q.offset, input_offset = f_.input_q.offset,
        output_offset = f_.output_q.offset;
    int fc1_output_pos = desc_->fc1_output_pos, fc1_output_offset = desc_->fc1_output_offset,
        param2_pos = desc_->qat_param2_pos, param2_offset = desc_->qat_param2_offset,
        fc1_ag_pos = desc_->fc1_after_gemm_position, fc1_ag_offset = desc_->fc1_after_gemm_offset,
        fc2_ag_pos = desc_->fc2_after_gemm_position, fc2_ag_offset = desc_->fc2_after_gemm_offset;
    float fc1_output_scale = desc_->fc1_output_scale, param2_scale = desc_->qat_param2_scale,
          fc1_ag_scale = desc_->fc1_after_gemm_scale, fc2_ag_scale = desc_->fc2_after_gemm_scale;
    int batch_num = f_.batch_num, seq_len = f_.seq_len, h = f_.hidden_size, fs = f_.filter_size;
    float eps = desc_->layernorm_eps;
    ovraActivationMode_t active_mode = desc_->active_mode;
    ovraTransformerLayernormResidualStructure_t layernorm_structure = desc_->layernorm_structure;
    ovraQuantizeRoundMode_t round_mode = f_.round_mode;
    int zero = 0;
    // The title and kernel name are fixed, so callers pass only the weight offset.
    launchLine("[ovraTransformerFFN]: QDXTransformerFFN_QAT", k_dim_);
    return launchKernel(cfg_, LaunchCheck::kChecked, "QDXTransformerFFN_QAT", &QDXTransformerFFN_QAT, output, input,
                        inner, inner_bias, outer, outer_bias, layernorm_scale, layernorm_bias, p1, p2, p3, p4, p5, p6,
                        workspace, workspace_size, input_dt, output_dt, weights_dt, compute_dt, off, use_scale, off,
                        hp, residual_quant, local_quant, fc1_after, fc2_after, on, inner_pos, inner_scale,
                        inner_offset, outer_pos, outer_scale, outer_offset, input_pos, input_scale, input_offset,
                        fc1_output_pos, fc1_output_scale, fc1_output_offset, param2_pos, param2_scale, param2_offset,
                        output_pos, output_scale, output_offset, fc1_ag_pos, fc1_ag_scale, fc1_ag_offset, fc2_ag_pos,
                        fc2_ag_scale, fc2_ag_offset, batch_num, seq_len, h, fs, eps, active_mode, layernorm_structure,
                        round_mode, zero, zero, zero, zero);
  }

  // The NF latency kernel. Every pointer is typed as T, and both weight pointers always start one
  // plain matrix in, at the second copy. It takes the flattened `rows` in place of batch and
  // sequence length. `title` also serves as the launch name.
  template <typename T>
  ovraStatus_t nf(const char* title) const {
    T* input = static_cast<T*>(const_cast<void*>(a_.input));
    T* inner = static_cast<T*>(advanced(a_.inner_weights, plain(), f_.weights_dt_size));
    T* outer = static_cast<T*>(advanced(a_.outer_weights, plain(), f_.weights_dt_size));
    T* inner_bias = static_cast<T*>(const_cast<void*>(a_.inner_bias));
    T* outer_bias = static_cast<T*>(const_cast<void*>(a_.outer_bias));
    T* layernorm_scale = static_cast<T*>(const_cast<void*>(a_.layernorm_scale));
    T* layernorm_bias = static_cast<T*>(const_cast<void*>(a_.layernorm_bias));
    T* output = static_cast<T*>(a_.output);
    void* workspace = a_.workspace;
    int rows = f_.rows, h = f_.hidden_size, fs = f_.filter_size;
    ovraActivationMode_t active_mode = desc_->active_mode;
    bool hp = desc_->use_hp_active;
    // The coefficient is converted to T, so a half kernel receives it rounded to half precision.
    T active_coef = T(desc_->active_coef);
    ovraTransformerLayernormResidualStructure_t layernorm_structure = desc_->layernorm_structure;
    launchLine(title, k_dim_);
    return launchKernel(cfg_, LaunchCheck::kChecked, title, &QDXTransformerFFNNFWexaLatency<T, T, T>, input, inner,
                        outer, inner_bias, outer_bias, layernorm_scale, layernorm_bias, output, workspace, rows, h, fs,
                        active_mode, hp, active_coef, layernorm_structure);
  }

  // Scama kernels: the plain copies, at P and Q elements (the weights
  // descriptors' element counts less one matrix).
  template <typename T>
  ovraStatus_t scama(const char* title, decltype(&QDXTransformerFFNScamaUnion4<T, T>) stub,
                     vuskFunctionType_t type) const {
    // Each copy starts one plain matrix before the end of its descriptor's elements. For example,
    // with hidden 1024 and filter 4096, hf = 4,194,304. A descriptor of 3·hf elements puts the
    // copy at 2·hf. Inner and outer offsets are computed separately because their descriptors may
    // differ.
    const int64_t p = static_cast<int64_t>(ovraGetTensorElementNum(a_.inner_weights_desc)) - plain();
    const int64_t q = static_cast<int64_t>(ovraGetTensorElementNum(a_.outer_weights_desc)) - plain();
    // Only the inner offset is logged.
    VLOG(5) << "part3 offset: " << p;
    T* input = static_cast<T*>(const_cast<void*>(a_.input));
    T* inner = static_cast<T*>(advanced(a_.inner_weights, p, f_.weights_dt_size));
    T* outer = static_cast<T*>(advanced(a_.outer_weights, q, f_.weights_dt_size));
    T* inner_bias = static_cast<T*>(const_cast<void*>(a_.inner_bias));
    T* outer_bias = static_cast<T*>(const_cast<void*>(a_.outer_bias));
    T* layernorm_scale = static_cast<T*>(const_cast<void*>(a_.layernorm_scale));
    T* layernorm_bias = static_cast<T*>(const_cast<void*>(a_.layernorm_bias));
    T* output = static_cast<T*>(a_.output);
    void* workspace = a_.workspace;
    // Weight positions are 16-bit values, as in every other launch.
    int inner_pos = static_cast<int16_t>(f_.inner_q.position), outer_pos = static_cast<int16_t>(f_.outer_q.position);
    float inner_scale = f_.inner_q.scale, outer_scale = f_.outer_q.scale;
    // The tile shape of 8 rows by 64 columns is fixed for both scama instantiations.
    int rows = f_.rows, h = f_.hidden_size, tile_rows = 8, tile_cols = 64, fs = f_.filter_size;
    // The layer-norm structure and the inner-layernorm flag are folded into one int code that the
    // scama kernels take.
    int code = layernormCode(desc_->layernorm_structure, desc_->enable_inner_layernormal);
    ovraActivationMode_t active_mode = desc_->active_mode;
    float post_scale = desc_->post_scale, active_coef = desc_->active_coef;
    VLOG(5) << (f_.input_dt == OVRA_DTYPE_HALF ? "ovraTransformerFFN invoke scama decoder half kernel"
                                                : "ovraTransformerFFN invoke scama decoder float kernel");
    launchLine(title, k_dim_);
    // A local config carries the function type passed in, not `cfg_.type`. This lets the half
    // branch launch Union1 and Union4 stubs from the same object.
    const LaunchConfig cfg{k_dim_, type, f_.queue};
    return launchKernel(cfg, LaunchCheck::kChecked, title, stub, input, inner, outer, inner_bias, outer_bias,
                        layernorm_scale, layernorm_bias, output, workspace, inner_pos, inner_scale, outer_pos,
                        outer_scale, rows, h, tile_rows, tile_cols, fs, code, active_mode, post_scale, active_coef);
  }

  vuskFunctionType_t type() const { return cfg_.type; }

 private:
  // References to the caller's arguments and facts, which are read at each launch and never
  // copied.
  const FfnArgs& a_;
  const FfnFacts& f_;
  const ovraTransformerFFNStruct* desc_;
  vuskDim3_t k_dim_;
  // Used by `generic`, `quantify`, `qat` and `nf`. Only `scama` builds its own config.
  LaunchConfig cfg_;
};

// Parameter dump after the policy (verbose level 5).
void dumpParameters(const ovraTransformerFFNStruct* desc, const FfnFacts& f, const QuantValues& q) {
  // Every line is at verbose level 5. The quantisation lines mix the narrowed positions in `q`
  // with the unnarrowed scales in `f` and `desc`, so the logged positions are the ones the kernels
  // receive.
  VLOG(5) << "[ovraTransformerFFN] total_seq_len: " << f.total_seq_len << " hidden_size: " << f.hidden_size
          << " filter_size: " << f.filter_size;
  VLOG(5) << "[ovraTransformerFFN] input_dt: " << f.input_dt;
  VLOG(5) << "[ovraTransformerFFN] weights_dt: " << f.weights_dt;
  VLOG(5) << "[ovraTransformerFFN] call_set_precision: " << desc->call_set_precision
          << " compute_dtype: " << f.compute_dt;
  VLOG(5) << "[ovraTransformerFFN] active_mode: " << desc->active_mode << " use_hp_active: " << desc->use_hp_active
          << " hp_active_mode: " << f.hp_active_mode << " active_coef: " << desc->active_coef;
  VLOG(5) << "[ovraTransformerFFN] layernorm_structure: " << desc->layernorm_structure
          << " norm_type: " << desc->norm_type << " layernorm_eps: " << desc->layernorm_eps;
  VLOG(5) << "[ovraTransformerFFN] post_scale: " << desc->post_scale;
  VLOG(5) << "[ovraTransformerFFN] allow_tf32: " << desc->allow_tf32;
  // Float and half calls stop before the quantisation lines.
  if (!f.use_int8_kernels) return;
  VLOG(5) << "[ovraTransformerFFN] is_qat_interface: " << desc->is_qat_interface
          << " enable_online_quantify: " << desc->enable_online_quantify
          << " use_quantify_scale: " << desc->use_quantify_scale
          << " use_quantify_offset: " << desc->use_quantify_offset;
  VLOG(5) << "[ovraTransformerFFN] inner_weights_pos: " << q.inner_weights_pos
          << " inner_weights_scale: " << f.inner_q.scale << " outer_weights_pos: " << q.outer_weights_pos
          << " outer_weights_scale: " << f.outer_q.scale;
  VLOG(5) << "[ovraTransformerFFN] input_pos: " << q.input_pos << " input_scale: " << f.input_q.scale
          << " inter_pos: " << desc->inter_pos << " inter_scale: " << desc->inter_scale;
  VLOG(5) << "[ovraTransformerFFN] fc1_output_pos: " << q.fc1_output_pos
          << " fc1_output_scale: " << desc->fc1_output_scale << " output_pos: " << f.output_q.position
          << " output_scale: " << f.output_q.scale;
  VLOG(5) << "[ovraTransformerFFN] fc1_aftergemm_position: " << desc->fc1_after_gemm_position
          << " fc1_aftergemm_scale: " << desc->fc1_after_gemm_scale
          << " fc2_aftergemm_position: " << desc->fc2_after_gemm_position
          << " fc2_aftergemm_scale: " << desc->fc2_after_gemm_scale;
  VLOG(5) << "[ovraTransformerFFN] fc1_alpha_pos: " << q.fc1_alpha_pos << " fc1_alpha_scale: " << q.fc1_alpha_scale
          << " fc2_alpha_pos: " << q.fc2_alpha_pos << " fc2_alpha_scale: " << q.fc2_alpha_scale;
}

// The 1280 x 320 choice: the generic kernel above a row limit, the special
// one below; the two cluster branches read opposite parts of the weights.
ovraStatus_t choice1280(const ModelKernels& k, const FfnFacts& f, bool eight_clusters) {
  // The row limit is (cluster_limit / 4) times 976 for float weights or 1488 otherwise, using
  // integer division. For example, 8 clusters with float gives 2·976 = 1952, and 6 clusters gives
  // 1·1488 = 1488 for half.
  const int64_t limit = int64_t{f.cluster_limit / 4} * (f.weights_dt == OVRA_DTYPE_FLOAT ? 976 : 1488);
  // Rows are compared as unsigned, so a negative row count wraps to a large value and selects the
  // generic kernel.
  const bool generic = static_cast<uint32_t>(f.rows) > static_cast<uint64_t>(limit);
  // The two kernels take opposite copies. With eight clusters the generic kernel reads offset 0
  // and the special kernel reads hf; with fewer clusters the offsets swap.
  if (generic)
    return k.generic("[ovraTransformerFFN]: QDXTransformerFFN", "QDXTransformerFFN", &QDXTransformerFFN,
                     eight_clusters ? 0 : k.plain());
  return k.generic("[ovraTransformerFFN]: QDXTransformerFFNScamaSpecialUnion4", "QDXTransformerFFNScamaSpecialUnion4",
                   &QDXTransformerFFNScamaSpecialUnion4, eight_clusters ? k.plain() : 0);
}

// Cluster limit 8, and the int8 continuation of 4, 6 and 16.
ovraStatus_t eightClusterChoice(const ModelKernels& k, const ovraTransformerFFNStruct* desc, const FfnFacts& f) {
  // The checks run in order: int16 weights first, then the int8 kernels, then half or float. The
  // first match launches.
  const int64_t hf = k.plain();
  if (f.weights_dt == OVRA_DTYPE_INT16) {
    // Sequence calls read the first weight copy and others read the second. The plain quantify
    // fallback always reads offset 0, whatever `cond_sequence` is.
    const int64_t offset = f.cond_sequence ? 0 : hf;
    if (f.special_scale == 1)
      return k.quantify("[ovraTransformerFFN]: QDXTransformerFFNQuantify_TRANSBASE",
                        "QDXTransformerFFNQuantify_TRANSBASE", &QDXTransformerFFNQuantify_TRANSBASE,
                        OVRA_DTYPE_INT16, offset);
    if (f.special_scale == 2 || f.special_scale == 3)
      return k.quantify("[ovraTransformerFFN]: QDXTransformerFFNQuantify_BERT", "QDXTransformerFFNQuantify_BERT",
                        &QDXTransformerFFNQuantify_BERT, OVRA_DTYPE_INT16, offset);
    return k.quantify("[ovraTransformerFFN]: QDXTransformerFFNQuantify", "QDXTransformerFFNQuantify",
                      &QDXTransformerFFNQuantify, OVRA_DTYPE_INT16, 0);
  }
  if (f.use_int8_kernels) {
    // Offset 0 applies only to sequence calls at exactly 8 clusters. Calls arriving from the 4, 6
    // or 16 branch always read the second copy.
    const int64_t offset = (f.cond_sequence && f.cluster_limit == 8) ? 0 : hf;
    // The QAT kernel requires per-tensor quantisation and no quantisation offset. With float
    // input, the compute type must also be float.
    if (desc->is_qat_interface && f.is_int8_370) {
      const bool quant_per_tensor = desc->quant_per_tensor, use_quantify_offset = desc->use_quantify_offset;
      OP_CHECK("ovraTransformerFFN", quant_per_tensor == true);
      OP_CHECK("ovraTransformerFFN", use_quantify_offset == false);
      const ovraDataType_t compute_dtype = f.compute_dt;
      OP_CHECK_MSG(!(f.input_dt == OVRA_DTYPE_FLOAT && compute_dtype != OVRA_DTYPE_FLOAT), OVRA_STATUS_BAD_PARAM,
                   "ovraTransformerFFN check failed: compute_dtype == OVRA_DTYPE_FLOAT. ");
      return k.qat(offset);
    }
    // Non-QAT calls with the int8 flag go to the KORVA quantify kernel with INT8 weights. Any
    // other int8 call has no kernel.
    if (!desc->is_qat_interface && f.is_int8_370)
      return k.quantify("[ovraTransformerFFN]: QDXTransformerFFN_QAT_KORVA", "QDXTransformerFFN_QAT_KORVA",
                        &QDXTransformerFFN_QAT_KORVA, OVRA_DTYPE_INT8, offset);
    return noKernel();
  }
  // Any type other than half or float reaching this point has no kernel.
  if (f.weights_dt != OVRA_DTYPE_HALF && f.weights_dt != OVRA_DTYPE_FLOAT) return noKernel();
  // Special scale 1: sequence calls use the latency kernel on copy 0. Calls with more than 1024
  // rows use the generic kernel on copy 2·hf. The rest use the throughput kernel on copy hf.
  if (f.special_scale == 1) {
    if (f.cond_sequence)
      return k.generic("[ovraTransformerFFN]: QDXTransformerFFN_TRANSBASE_LATENCY",
                       "QDXTransformerFFN_TRANSBASE_LATENCY", &QDXTransformerFFN_TRANSBASE_LATENCY, 0);
    if (f.rows > 1024)
      return k.generic("[ovraTransformerFFN]: QDXTransformerFFN", "QDXTransformerFFN", &QDXTransformerFFN, 2 * hf);
    return k.generic("[ovraTransformerFFN]: QDXTransformerFFN_TRANSBASE_THROUGHPUT",
                     "QDXTransformerFFN_TRANSBASE_THROUGHPUT", &QDXTransformerFFN_TRANSBASE_THROUGHPUT, hf);
  }
  if (f.special_scale == 2 || f.special_scale == 3) {
    if (f.cond_sequence)
      return k.generic("[ovraTransformerFFN]: QDXTransformerFFN_BERT_LATENCY", "QDXTransformerFFN_BERT_LATENCY",
                       &QDXTransformerFFN_BERT_LATENCY, 0);
    return k.generic("[ovraTransformerFFN]: QDXTransformerFFN_BERT_THROUGHPUT", "QDXTransformerFFN_BERT_THROUGHPUT",
                     &QDXTransformerFFN_BERT_THROUGHPUT, hf);
  }
  // Special scale 5 under the NF latency condition takes the 1280 choice with eight-cluster
  // offsets. Everything else runs the generic kernel on copy 0.
  if (f.special_scale == 5 && f.is_nf_latency_cond) return choice1280(k, f, true);
  return k.generic("[ovraTransformerFFN]: QDXTransformerFFN", "QDXTransformerFFN", &QDXTransformerFFN, 0);
}

}  // namespace

// Computed once before any launch and shared by the dump and every launcher.
QuantValues quantValues(const ovraTransformerFFNStruct* desc, const FfnFacts& f) {
  QuantValues q;
  q.input_pos = static_cast<int16_t>(f.input_q.position);
  q.inner_weights_pos = static_cast<int16_t>(f.inner_q.position);
  q.outer_weights_pos = static_cast<int16_t>(f.outer_q.position);
  q.fc1_output_pos = static_cast<int16_t>(desc->fc1_output_pos);
  // The alpha positions use int arithmetic on the narrowed positions. For example, input −6 plus
  // inner −7, minus an after-GEMM position of −10, gives −3.
  q.fc1_alpha_pos = q.input_pos + q.inner_weights_pos - desc->fc1_after_gemm_position;
  q.fc2_alpha_pos = q.fc1_output_pos + q.outer_weights_pos - desc->fc2_after_gemm_position;
  // The FC1 alpha scale is the after-GEMM scale divided by the input and inner-weight scales. The
  // FC2 alpha scale divides by the FC1 output and outer-weight scales.
  q.fc1_alpha_scale = desc->fc1_after_gemm_scale / f.input_q.scale / f.inner_q.scale;
  q.fc2_alpha_scale = desc->fc2_after_gemm_scale / desc->fc1_output_scale / f.outer_q.scale;
  return q;
}

ovraStatus_t runCall(const FfnArgs& a, FfnFacts& f) {
  // The record's copies outlive the recording bracket, which closes first.
  RecordCopies copies;
  gen_case::GenCaseScope rec("transformer_ffn", "TRANSFORMER_FFN");
  // The call is recorded only while the recording scope is active, and the record copies go into
  // `copies`.
  if (rec) recordCall(rec, a, f, copies);

  const ovraHandle_t handle = a.handle;
  const ovraTransformerFFNStruct* desc = a.desc;
  const ovraTensorDescriptor_t inner_weights_desc = a.inner_weights_desc, input_desc = a.input_desc;
  // Local copies of the facts that the policy takes as separate arguments.
  const int special_scale = f.special_scale;
  const bool meet_special_cond = f.meet_special_cond, cond_sequence = f.cond_sequence, is_int8_370 = f.is_int8_370,
             is_new_qat = f.is_new_qat, is_nf_latency_cond = f.is_nf_latency_cond,
             enable_feedforward = f.enable_feedforward;
  // Defaults before the policy writes the launch dimensions and function type. Every branch below
  // depends on these outputs.
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // The policy must return success. Otherwise the check fails before any dump or launch.
  OP_CHECK("ovraTransformerFFN",
           OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, desc, inner_weights_desc, input_desc,
                                             special_scale, meet_special_cond, cond_sequence, is_int8_370, is_new_qat,
                                             is_nf_latency_cond, enable_feedforward));
  const QuantValues q = quantValues(desc, f);
  dumpParameters(desc, f, q);

  // Kernel choice, first match.
  if (f.preferred_mode == 1 && k_type == VUSK_FUNC_TYPE_UNION2) return launchThroughput(a, f, q, k_dim, k_type);
  // The feed-forward kernels have no normalisation of the intermediate: the
  // inner-layernorm route stays on the scama kernels.
  if (f.enable_feedforward && !desc->enable_inner_layernormal) return launchFeedForward(a, f, q, k_dim, k_type);

  // The model-specific kernels normalise with layer norm only.
  const bool norm = (desc->layernorm_structure != OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL &&
                     desc->layernorm_structure != OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL) ||
                    desc->enable_inner_layernormal;
  // This check applies only when normalisation is requested, whether by a layer-norm structure or
  // by the inner layernorm flag.
  OP_CHECK_MSG(!norm || desc->norm_type == OVRA_TRANSFORMER_LAYERNORM, OVRA_STATUS_NOT_SUPPORTED,
               "ovraTransformerFFN: the model-specific kernels support OVRA_TRANSFORMER_LAYERNORM only.");
  const ModelKernels k(a, f, k_dim, k_type);
  // A Union4 policy joins the scama route only for special scale 4 under the NF latency condition.
  // Other Union4 calls fall through to the cluster switch.
  const bool union4_inner = k_type == VUSK_FUNC_TYPE_UNION4 && f.special_scale == 4 && f.is_nf_latency_cond;
  if (k_type == VUSK_FUNC_TYPE_UNION1 || union4_inner) {
    // Half inputs pick the Union1 or Union4 stub according to the policy's type. Float always uses
    // the Union4 instantiation but launches with `k_type`, which may be Union1. Mixed input and
    // weight types have no kernel.
    if (f.input_dt == OVRA_DTYPE_HALF && f.weights_dt == OVRA_DTYPE_HALF) {
      if (k_type == VUSK_FUNC_TYPE_UNION1)
        return k.scama<half>("[ovraTransformerFFN]: (QDXTransformerFFNScamaUnion1<t1, t2>)",
                             &QDXTransformerFFNScamaUnion1<half, half>, VUSK_FUNC_TYPE_UNION1);
      return k.scama<half>("[ovraTransformerFFN]: (QDXTransformerFFNScamaUnion4<t1, t2>)",
                           &QDXTransformerFFNScamaUnion4<half, half>, VUSK_FUNC_TYPE_UNION4);
    }
    if (f.input_dt == OVRA_DTYPE_FLOAT && f.weights_dt == OVRA_DTYPE_FLOAT)
      return k.scama<float>("[ovraTransformerFFN]: (QDXTransformerFFNScamaUnion4<t1, t2>)",
                            &QDXTransformerFFNScamaUnion4<float, float>, k_type);
    return noKernel();
  }
  const bool half_or_float = f.weights_dt == OVRA_DTYPE_HALF || f.weights_dt == OVRA_DTYPE_FLOAT;
  // Six clusters with special scale 6 are handled here before the switch. The NF kernel runs only
  // for at most 256 rows, a pre-layernorm-inside-residual structure and a post scale of exactly 1.
  if (half_or_float && f.cluster_limit == 6 && f.special_scale == 6) {
    // The NF kernel takes no output scale: a call with another scale than 1
    // runs the generic kernel, which applies it.
    if (f.rows <= 256 && desc->layernorm_structure == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL &&
        desc->post_scale == 1.0f) {
      if (f.input_dt == OVRA_DTYPE_HALF && f.weights_dt == OVRA_DTYPE_HALF)
        return k.nf<half>("[ovraTransformerFFN]: (QDXTransformerFFNNFWexaLatency<ti, tf, tc>)");
      if (f.input_dt == OVRA_DTYPE_FLOAT && f.weights_dt == OVRA_DTYPE_FLOAT)
        return k.nf<float>("[ovraTransformerFFN]: (QDXTransformerFFNNFWexaLatency<ti, tf, tc>)");
      return noKernel();
    }
    return k.generic("[ovraTransformerFFN]: QDXTransformerFFN", "QDXTransformerFFN", &QDXTransformerFFN, 0);
  }
  // Cluster limits 4, 6 and 16 send int8 or int16 weights to plain quantify on copy 0. The
  // exception is the is_int8_370 case, which continues into the eight-cluster choice because those
  // weights are not half or float.
  switch (f.cluster_limit) {
    case 4:
    case 6:
    case 16:
      if ((f.weights_dt == OVRA_DTYPE_INT8 || f.weights_dt == OVRA_DTYPE_INT16) && !f.is_int8_370)
        return k.quantify("[ovraTransformerFFN]: QDXTransformerFFNQuantify", "QDXTransformerFFNQuantify",
                          &QDXTransformerFFNQuantify, f.weights_dt, 0);
      if (!half_or_float) return eightClusterChoice(k, desc, f);
      if (f.special_scale == 5 && f.is_nf_latency_cond) return choice1280(k, f, false);
      return k.generic("[ovraTransformerFFN]: QDXTransformerFFN", "QDXTransformerFFN", &QDXTransformerFFN, 0);
    case 8:
      return eightClusterChoice(k, desc, f);
    // Any cluster limit other than 4, 6, 8 or 16 is logged and returns a mismatch status.
    default:
      LOG_ERROR << "ovraTransformerFFN: failed to choose kernel to launch";
      return OVRA_STATUS_MISMATCH;
  }
}

}  // namespace ffn
}  // namespace ovra_extra
