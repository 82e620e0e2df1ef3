// Tacotron 2 decoder: descriptor functions, workspace query and
// ovraTacotron2Decoder, which checks 29 tensors against the model's fixed
// sizes and runs the whole decoding loop as one Union4 launch on arch 372.
#include <algorithm>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "kernels/tacotron2_decoder/tacotron2_decoder_kernels.h"

// State set by the Set function and read once per ovraTacotron2Decoder call, which passes both
// fields to the kernel.
struct ovraTacotron2DecoderStruct {
  // Passed to the kernel as is; no range is checked on the host.
  float dropout_rate = 0.5f;
  // Passed to the kernel as an int flag; any value is accepted.
  int auto_stop = 0;
};

namespace {

namespace fn = ovra_extra::host;
using namespace ovra_extra::tacotron2;  // NOLINT: the model's sizes

// Prefix of every table-driven check message.
constexpr const char* kOp = "ovraTacotron2Decoder";
// Sizes kRules and the descs and data arrays in ovraTacotron2Decoder. All three must list the
// tensors in the same order, since row i of the table checks descs[i] and data[i].
constexpr int kTensors = 29;

// What a dimension is compared with: a size of the model, a problem size, or
// nothing (the dimension defines a problem size).
constexpr int kBatchDim = -1, kSeqLenDim = -2, kFreeDim = -3;

// How a tensor's data type is tested.
enum class TypeRule { kDefinesData, kData, kDefinesWeight, kWeight, kMask, kInt32 };

// One tensor of the call, in parameter order: its name, rank, expected
// dimensions (with the text the check line writes) and type rule.
struct TensorRule {
  // Used in check messages and as the recorded input name.
  const char* name;
  // Only the first rank entries of dims and texts are read.
  int rank;
  // A positive entry is a fixed model size. kBatchDim and kSeqLenDim are compared with the problem
  // size found so far; kFreeDim is not compared.
  int dims[3];
  // nullptr appears only with kFreeDim, whose check always passes.
  const char* texts[3];
  TypeRule type;
};

// clang-format off
const TensorRule kRules[kTensors] = {
    {"decoder_input", 2, {kFreeDim, kMelBins}, {nullptr, "80"}, TypeRule::kDefinesData},
    {"lstm1_hidden", 2, {kBatchDim, kLstm}, {"batch", "1024"}, TypeRule::kData},
    {"lstm1_cell", 2, {kBatchDim, kLstm}, {"batch", "1024"}, TypeRule::kData},
    {"lstm2_hidden", 2, {kBatchDim, kLstm}, {"batch", "1024"}, TypeRule::kData},
    {"lstm2_cell", 2, {kBatchDim, kLstm}, {"batch", "1024"}, TypeRule::kData},
    {"attention", 2, {kBatchDim, kFreeDim}, {"batch", nullptr}, TypeRule::kData},
    {"attention_cum", 2, {kBatchDim, kSeqLenDim}, {"batch", "seq_len"}, TypeRule::kData},
    {"attention_context", 2, {kBatchDim, kContext}, {"batch", "512"}, TypeRule::kData},
    {"memory", 3, {kBatchDim, kSeqLenDim, kContext}, {"batch", "seq_len", "512"}, TypeRule::kData},
    {"processed_memory", 3, {kBatchDim, kSeqLenDim, kAttention}, {"batch", "seq_len", "128"}, TypeRule::kData},
    {"mask", 2, {kBatchDim, kSeqLenDim}, {"batch", "seq_len"}, TypeRule::kMask},
    {"prenet0_weight", 2, {kPrenet, kMelBins}, {"256", "80"}, TypeRule::kDefinesWeight},
    {"prenet1_weight", 2, {kPrenet, kPrenet}, {"256", "256"}, TypeRule::kWeight},
    {"lstm1_input_weights", 2, {kGates, kLstm1Input}, {"1024 * 4", "(256 + 512)"}, TypeRule::kWeight},
    {"lstm1_hidden_weights", 2, {kGates, kLstm}, {"1024 * 4", "1024"}, TypeRule::kWeight},
    {"lstm1_bias", 1, {2 * kGates}, {"1024 * 8"}, TypeRule::kData},
    {"lstm2_input_weights", 2, {kGates, kLstm2Input}, {"1024 * 4", "(1024 + 512)"}, TypeRule::kWeight},
    {"lstm2_hidden_weights", 2, {kGates, kLstm}, {"1024 * 4", "1024"}, TypeRule::kWeight},
    {"lstm2_bias", 1, {2 * kGates}, {"1024 * 8"}, TypeRule::kData},
    {"attention_query_weight", 2, {kAttention, kLstm}, {"128", "1024"}, TypeRule::kWeight},
    {"attention_conv_weight", 3, {kFilters, kTaps, kChannels}, {"32", "31", "2"}, TypeRule::kWeight},
    {"attention_full_weight", 2, {kAttention, kFilters}, {"128", "32"}, TypeRule::kWeight},
    {"attention_out_weight", 2, {1, kAttention}, {"1", "128"}, TypeRule::kWeight},
    {"prj_mel_weight", 2, {kMelBins, kLstm2Input}, {"80", "(1024 + 512)"}, TypeRule::kWeight},
    {"prj_mel_bias", 1, {kMelBins}, {"80"}, TypeRule::kData},
    {"prj_gate_weight", 2, {1, kLstm2Input}, {"1", "(1024 + 512)"}, TypeRule::kWeight},
    {"prj_gate_bias", 1, {1}, {"1"}, TypeRule::kData},
    {"output_mel", 3, {kFreeDim, kBatchDim, kMelBins}, {nullptr, "batch", "80"}, TypeRule::kData},
    {"output_lengths", 2, {kBatchDim, 1}, {"batch", "1"}, TypeRule::kInt32},
};
// clang-format on

// Table rows that define the problem sizes.
constexpr int kDecoderInputRow = 0, kAttentionRow = 5, kMaskRow = 10, kPrenet0Row = 11, kOutputMelRow = 27;

// Filled by checkTensor as the defining rows are reached. Before that the sizes are 0 and the
// types are invalid, so the defining rows must stay ahead of the rows that use them.
struct ProblemSizes {
  int batch = 0;
  int seq_len = 0;
  int max_frame_len = 0;
  ovraDataType_t data_type = OVRA_DTYPE_INVALID;
  ovraDataType_t weight_type = OVRA_DTYPE_INVALID;
};

// Rank, tested dimensions and data type of tensor i; rows that define a
// problem size set it first, so that later rows are compared with it.
ovraStatus_t checkTensor(int i, ovraTensorDescriptor_t desc, ProblemSizes* p) {
  const TensorRule& r = kRules[i];
  // t.dims[0] and t.dims[1] are read below even for rank 1 rows, which the clearing keeps defined.
  const ovra_extra::TensorView t = ovra_extra::readTensor(desc);  // rank and dims cleared first; status not needed
  // Row 0 defines both batch and data_type; every later kBatchDim and kData comparison uses them.
  if (i == kDecoderInputRow) p->batch = t.dims[0], p->data_type = t.dtype;
  // attention's second dimension becomes seq_len. attention_cum, memory, processed_memory and mask
  // are then compared with it.
  if (i == kAttentionRow) p->seq_len = t.dims[1];
  // The weight type is defined, not tested, here. The caller later requires it to be half.
  if (i == kPrenet0Row) p->weight_type = t.dtype;
  // Only checked for being positive; no row compares with it.
  if (i == kOutputMelRow) p->max_frame_len = t.dims[0];
  OP_CHECK_MSG(t.dim == r.rank, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: dim_" << r.name << "_desc == " << r.rank << ". ");
  for (int d = 0; d < r.rank; ++d) {
    // For example, lstm1_hidden has dims {kBatchDim, kLstm}: d = 0 compares with p->batch and d =
    // 1 with the constant kLstm.
    const int want = r.dims[d] == kBatchDim ? p->batch : r.dims[d] == kSeqLenDim ? p->seq_len : r.dims[d];
    OP_CHECK_MSG(r.dims[d] == kFreeDim || t.dims[d] == want, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: dims_" << r.name << "_desc[" << d << "] == " << r.texts[d] << ". ");
  }
  switch (r.type) {
    // The bias rows use kData, so they follow the data type rather than the weight type.
    case TypeRule::kData:
      OP_CHECK_MSG(t.dtype == p->data_type, OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: dtype_" << r.name << "_desc == data_type. ");
      break;
    case TypeRule::kWeight:
      OP_CHECK_MSG(t.dtype == p->weight_type, OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: dtype_" << r.name << "_desc == weight_type. ");
      break;
    case TypeRule::kMask: {
      const ovraDataType_t dtype_mask_desc = t.dtype;
      // The mask may be bool or int8 whatever the data type.
      PLAIN_CHECK(dtype_mask_desc == OVRA_DTYPE_BOOL || dtype_mask_desc == OVRA_DTYPE_INT8);
      break;
    }
    case TypeRule::kInt32: {
      const ovraDataType_t dtype_output_lengths_desc = t.dtype;
      OP_CHECK(kOp, dtype_output_lengths_desc == OVRA_DTYPE_INT32);
      break;
    }
    // The defining rows only set a type; the caller checks it.
    case TypeRule::kDefinesData:
    case TypeRule::kDefinesWeight:
      break;
  }
  return OVRA_STATUS_SUCCESS;
}

// Union4 tasks of 4 x cores: one union for up to 16 sequences, otherwise
// every four-cluster union the cluster limit allows.
ovraStatus_t policyFunc(ovraHandle_t handle, int batch, int seq_len, ovraDataType_t data_type, vuskDim3_t* k_dim,
                        vuskFunctionType_t* f_type) {
  (void)seq_len;
  (void)data_type;
  // The device comes from the handle for the per-union core count. The cluster limit comes from
  // the current context. Both call statuses are ignored.
  JXdevice dev = 0;
  ovraGetDevice(handle, &dev);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(ctx);
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(dev);
  // For example, 8 clusters and 4 cores give 2 unions. With batch 32 the launch is then {16, 2,
  // 1}; with batch 16 or less it is {16, 1, 1}.
  const int u4_max = cluster_limit / 4;
  VLOG(5) << "ovraTacotron2Decoder core each cluster " << cores << ", cluster max " << cluster_limit << ", U4 max "
          << u4_max;
  // Fewer than four clusters cannot form one Union4 task.
  if (static_cast<unsigned>(cluster_limit) < 4u) {
    LOG_ERROR << "ovraTacotron2Decoder: Cluster num error " << cluster_limit;
    return OVRA_STATUS_MISMATCH;
  }
  if (static_cast<unsigned>(cores) < 4u) {
    LOG_ERROR << "ovraTacotron2Decoder: Core num error " << cores;
    return OVRA_STATUS_MISMATCH;
  }
  *k_dim = {4u * static_cast<uint32_t>(cores), batch > 16 ? static_cast<uint32_t>(u4_max) : 1u, 1u};
  *f_type = VUSK_FUNC_TYPE_UNION4;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// The object made here is released by the Destroy function, which uses delete.
ovraStatus_t trelk__ovraCreateTacotron2DecoderDescriptor(ovraTacotron2DecoderDescriptor_t* desc) {
  return fn::createDescriptor("ovraCreateTacotron2DecoderDescriptor", "desc", desc);
}

// Stores the values unchecked; they take effect at the next decoder call that uses this
// descriptor.
ovraStatus_t trelk__ovraSetTacotron2DecoderDescriptor(ovraTacotron2DecoderDescriptor_t desc, int auto_stop,
                                                      float dropout_rate) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetTacotron2DecoderDescriptor: parameter descriptor is null...");
  desc->auto_stop = auto_stop;
  desc->dropout_rate = dropout_rate;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyTacotron2DecoderDescriptor(ovraTacotron2DecoderDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraDestroyTacotron2DecoderDescriptor: passing NULL ptr to this API.");
  // The descriptor must not be used after this call.
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

// The decoder needs no scratch memory, so the size is always 0.
ovraStatus_t trelk__ovraGetTacotron2DecoderWorkspaceSize(ovraHandle_t handle, size_t* size) {
  OP_CHECK_MSG(handle != NULL && size != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraGetTacotron2DecoderWorkspaceSize: parameter is null.");
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

// Checks run in a fixed order: handle and descriptor, the 29 tensor descriptors, the tables, sizes
// and types, the device, then the data pointers. Any failure returns before recording or launch.
ovraStatus_t trelk__ovraTacotron2Decoder(
    ovraHandle_t handle, ovraTacotron2DecoderDescriptor_t desc, ovraTensorDescriptor_t decoder_input_desc,
    void* decoder_input, ovraTensorDescriptor_t lstm1_hidden_desc, void* lstm1_hidden,
    ovraTensorDescriptor_t lstm1_cell_desc, void* lstm1_cell, ovraTensorDescriptor_t lstm2_hidden_desc,
    void* lstm2_hidden, ovraTensorDescriptor_t lstm2_cell_desc, void* lstm2_cell, ovraTensorDescriptor_t attention_desc,
    void* attention, ovraTensorDescriptor_t attention_cum_desc, void* attention_cum,
    ovraTensorDescriptor_t attention_context_desc, void* attention_context, ovraTensorDescriptor_t memory_desc,
    const void* memory, ovraTensorDescriptor_t processed_memory_desc, void* processed_memory,
    ovraTensorDescriptor_t mask_desc, const void* mask, ovraTensorDescriptor_t prenet0_weight_desc,
    void* prenet0_weight, ovraTensorDescriptor_t prenet1_weight_desc, void* prenet1_weight,
    ovraTensorDescriptor_t lstm1_input_weights_desc, void* lstm1_input_weights,
    ovraTensorDescriptor_t lstm1_hidden_weights_desc, void* lstm1_hidden_weights,
    ovraTensorDescriptor_t lstm1_bias_desc, void* lstm1_bias, ovraTensorDescriptor_t lstm2_input_weights_desc,
    void* lstm2_input_weights, ovraTensorDescriptor_t lstm2_hidden_weights_desc, void* lstm2_hidden_weights,
    ovraTensorDescriptor_t lstm2_bias_desc, void* lstm2_bias, ovraTensorDescriptor_t attention_query_weight_desc,
    void* attention_query_weight, ovraTensorDescriptor_t attention_conv_weight_desc, void* attention_conv_weight,
    ovraTensorDescriptor_t attention_full_weight_desc, void* attention_full_weight,
    ovraTensorDescriptor_t attention_out_weight_desc, void* attention_out_weight,
    ovraTensorDescriptor_t prj_mel_weight_desc, void* prj_mel_weight, ovraTensorDescriptor_t prj_mel_bias_desc,
    void* prj_mel_bias, ovraTensorDescriptor_t prj_gate_weight_desc, void* prj_gate_weight,
    ovraTensorDescriptor_t prj_gate_bias_desc, void* prj_gate_bias, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t output_mel_desc, void* output_mel, ovraTensorDescriptor_t output_lengths_desc,
    void* output_lengths) {
  // The 29 tensors in parameter (table) order.
  ovraTensorDescriptor_t const descs[kTensors] = {
      decoder_input_desc,         lstm1_hidden_desc,          lstm1_cell_desc,          lstm2_hidden_desc,
      lstm2_cell_desc,            attention_desc,             attention_cum_desc,       attention_context_desc,
      memory_desc,                processed_memory_desc,      mask_desc,                prenet0_weight_desc,
      prenet1_weight_desc,        lstm1_input_weights_desc,   lstm1_hidden_weights_desc, lstm1_bias_desc,
      lstm2_input_weights_desc,   lstm2_hidden_weights_desc,  lstm2_bias_desc,          attention_query_weight_desc,
      attention_conv_weight_desc, attention_full_weight_desc, attention_out_weight_desc, prj_mel_weight_desc,
      prj_mel_bias_desc,          prj_gate_weight_desc,       prj_gate_bias_desc,       output_mel_desc,
      output_lengths_desc};
  // Same order as descs and kRules. It serves the null checks and the recording; the launch passes
  // the parameters in its own order.
  const void* const data[kTensors] = {
      decoder_input,         lstm1_hidden,          lstm1_cell,           lstm2_hidden,         lstm2_cell,
      attention,             attention_cum,         attention_context,    memory,               processed_memory,
      mask,                  prenet0_weight,        prenet1_weight,       lstm1_input_weights,  lstm1_hidden_weights,
      lstm1_bias,            lstm2_input_weights,   lstm2_hidden_weights, lstm2_bias,           attention_query_weight,
      attention_conv_weight, attention_full_weight, attention_out_weight, prj_mel_weight,       prj_mel_bias,
      prj_gate_weight,       prj_gate_bias,         output_mel,           output_lengths};

  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, desc != NULL);
  // Every descriptor must be non-null before any is read, so checkTensor never receives null.
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(descs[i] != NULL, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << kRules[i].name << "_desc != NULL. ");
  ProblemSizes p;
  // Stops at the first failing tensor in table order.
  for (int i = 0; i < kTensors; ++i) OVRA_RETURN_IF_FAILED(checkTensor(i, descs[i], &p));
  const int batch = p.batch, seq_len = p.seq_len, max_frame_len = p.max_frame_len;
  const ovraDataType_t data_type = p.data_type;
  OP_CHECK_MSG(data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT, OVRA_STATUS_BAD_PARAM,
               "ovraTacotron2Decoder: The data dtype of input should be half or float.");
  // This matches the half weight type passed to the kernel at launch.
  OP_CHECK_MSG(p.weight_type == OVRA_DTYPE_HALF, OVRA_STATUS_BAD_PARAM,
               "ovraTacotron2Decoder: The weight dtype should be half.");
  // Zero is refused too; a zero batch, frame count or sequence length would leave the kernel
  // nothing to do.
  OP_CHECK_MSG(batch > 0, OVRA_STATUS_BAD_PARAM, "ovraTacotron2Decoder: batch should be greater than 0.");
  OP_CHECK_MSG(max_frame_len > 0, OVRA_STATUS_BAD_PARAM,
               "ovraTacotron2Decoder: max frame length should be greater than 0.");
  OP_CHECK_MSG(seq_len > 0, OVRA_STATUS_BAD_PARAM, "ovraTacotron2Decoder: sequence length should be greater than 0.");
  // The kernel takes int sizes: the largest tensors (the states, the encoder
  // outputs and the mel output) must have fewer than 2^31 elements. A
  // dimension beyond int, which the descriptor read saturates, fails here too.
  const int64_t tensor_elements_max = std::max({int64_t{batch} * kLstm, int64_t{batch} * seq_len * kContext,
                                                int64_t{max_frame_len} * batch * kMelBins});
  // For example, batch 16, seq_len 200 and 2000 frames, with the sizes in the check texts (1024,
  // 512, 80), give max(16384, 1638400, 2560000) = 2560000, well within the limit.
  OP_CHECK(kOp, tensor_elements_max <= INT32_MAX);
  JXdevice dev = 0;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == ovraGetDevice(handle, &dev));
  // Only one architecture value is accepted; any other device fails with MISMATCH.
  OP_CHECK_MSG(ovra_extra::runtime::getArch(dev) == 372, OVRA_STATUS_MISMATCH,
               "ovraTacotron2Decoder: Unsupported device type.");
  // A null workspace is allowed only when its size is 0.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);
  // Data pointers are checked after all shapes, so a shape error is reported first.
  for (int i = 0; i < kTensors; ++i)
    OP_CHECK_MSG(data[i] != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << kRules[i].name << " != NULL. ");
  const float dropout_rate = desc->dropout_rate;
  const int auto_stop = desc->auto_stop;

  // When the scope is active, the call's inputs, outputs and parameters are recorded before the
  // launch.
  ovra_extra::gen_case::GenCaseScope rec("tacotron2_decoder", "TACOTRON2DECODER");
  if (rec) {
    rec.handle(handle);
    // Rows before output_mel are the inputs; the two outputs are recorded separately.
    for (int i = 0; i < kOutputMelRow; ++i) {
      const bool is_mask = i == kMaskRow;
      // The mask row gets values different from the other inputs, and its second value depends on
      // the data type: 1.0 for half, 0.0 otherwise.
      rec.input(kRules[i].name, data[i], descs[i], is_mask ? 100.0 : 0.1,
                is_mask ? (data_type == OVRA_DTYPE_HALF ? 1.0 : 0.0) : -0.1);
    }
    rec.output("output_mel", output_mel, output_mel_desc);
    rec.output("output_lengths", output_lengths, output_lengths_desc);
    rec.param("dropout_rate", dropout_rate).param("auto_stop", auto_stop);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    // Written once every input, output and parameter has been added.
    rec.serialize();
  }

  // Defaults only; policyFunc overwrites both on success.
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t f_type = VUSK_FUNC_TYPE_UNION4;
  // Too few clusters or cores stop the call here, after any recording.
  PLAIN_CHECK(OVRA_STATUS_SUCCESS == policyFunc(handle, batch, seq_len, data_type, &k_dim, &f_type));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  VLOG(5) << "Launch Kernel QDXTacotron2Decoder <<<Union" << 4 << ", " << k_dim.x << ", " << k_dim.y << ", " << 1
          << ">>>";
  const ovra_extra::LaunchConfig cfg{k_dim, f_type, queue};
  const ovraDataType_t weight_type = OVRA_DTYPE_HALF;
  // The kernel's argument order differs from the API order: memory, mask and the attention tensors
  // come first, and sizes and flags come last.
  CHECK_KERNEL_LAUNCH(cfg, "QDXTacotron2Decoder", QDXTacotron2Decoder, memory, mask, attention, attention_cum,
                      attention_context, decoder_input, lstm1_hidden, lstm1_cell, lstm2_hidden, lstm2_cell,
                      processed_memory, prenet0_weight, prenet1_weight, lstm1_input_weights, lstm1_hidden_weights,
                      lstm1_bias, lstm2_input_weights, lstm2_hidden_weights, lstm2_bias, attention_query_weight,
                      attention_conv_weight, attention_full_weight, attention_out_weight, prj_mel_weight,
                      prj_mel_bias, prj_gate_weight, prj_gate_bias, output_mel, output_lengths, data_type,
                      weight_type, batch, seq_len, max_frame_len, dropout_rate, auto_stop);
  return OVRA_STATUS_SUCCESS;
}
