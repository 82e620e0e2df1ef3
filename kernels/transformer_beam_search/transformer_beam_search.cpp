// Beam search: the descriptor and one step of the search (checks, mode,
// launch policy, record, one kernel that updates the caller's state in place).
#include "kernels/transformer_beam_search/transformer_beam_search.h"

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "core/decoding_policy.h"

namespace {

// Operator name for every OP_CHECK of the step function; the descriptor and set functions pass
// their own API names instead.
constexpr const char* kOp = "TransformerBeamSearch";

// Four cores per cluster, then the union mapping (twelve clusters as three
// Union4 tasks); an unmapped limit has no line of its own.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type, int /*batch*/) {
  return ovra_extra::decoding::unionPolicy(handle, ovra_extra::decoding::Twelve::kThreeUnion4,
                                           "[ovraTransformerBeamSearch]: failed to choose kernel to launch.", nullptr,
                                           k_dim, k_type);
}

}  // namespace

// Delegates to the shared host helper, which gets the API and argument names for its messages; per
// the header a new descriptor is all zero, so k stays 0 until a set call.
ovraStatus_t trelk__ovraCreateTransformerBeamSearchDescriptor(ovraTransformerBeamSearchDescriptor_t* desc) {
  return ovra_extra::host::createDescriptor("ovraCreateTransformerBeamSearchDescriptor", "desc", desc);
}

// Same shared path as creation; the two names are used only in messages.
ovraStatus_t trelk__ovraDestroyTransformerBeamSearchDescriptor(ovraTransformerBeamSearchDescriptor_t desc) {
  return ovra_extra::host::destroyDescriptor("ovraDestroyTransformerBeamSearchDescriptor", "desc", desc);
}

// Every check runs before the write, so a refused call leaves the descriptor as it was; alpha,
// topk_mode and extra_param are stored unchecked, and version becomes 2, which later makes the
// recorder add use_v2.
ovraStatus_t trelk__ovraSetTransformerBeamSearchDescriptor_v2(ovraTransformerBeamSearchDescriptor_t desc, int k,
                                                              float alpha, int eos_index, int vocab_length,
                                                              int topk_mode, int extra_param) {
  constexpr const char* kSet = "ovraSetTransformerBeamSearchDescriptor_v2";
  OP_CHECK(kSet, desc != NULL);
  // Only k equal to 2 is accepted, and the stored k is the literal 2.
  OP_CHECK(kSet, k == 2);
  OP_CHECK(kSet, vocab_length > 0);
  // eos_index must name a vocabulary entry, e.g. vocab_length 100 allows 0 to 99.
  OP_CHECK(kSet, eos_index >= 0);
  OP_CHECK(kSet, eos_index < vocab_length);
  *desc = ovraTransformerBeamSearchStruct{2, alpha, eos_index, vocab_length, topk_mode, extra_param, 2};
  return OVRA_STATUS_SUCCESS;
}

// One search step, in this order: handle, architecture refusal, descriptor presence, shape and
// type checks, launch policy, optional case recording, then one kernel launch on the handle's
// queue that updates every state tensor and nframe in place.
ovraStatus_t trelk__ovraTransformerBeamSearch(
    ovraHandle_t handle, ovraTransformerBeamSearchDescriptor_t op_desc, ovraTensorDescriptor_t topk_indices_desc,
    const void* topk_indices, ovraTensorDescriptor_t topk_log_probs_desc, const void* topk_log_probs,
    ovraTensorDescriptor_t nframe_desc, void* nframe, ovraTensorDescriptor_t state_alive_seq_desc,
    void* state_alive_seq, ovraTensorDescriptor_t state_alive_log_probs_desc, void* state_alive_log_probs,
    ovraTensorDescriptor_t state_finished_seq_desc, void* state_finished_seq,
    ovraTensorDescriptor_t state_finished_scores_desc, void* state_finished_scores,
    ovraTensorDescriptor_t state_finished_flags_desc, void* state_finished_flags,
    ovraTensorDescriptor_t output_topk_indicies_alive_desc, void* output_topk_indicies_alive,
    ovraTensorDescriptor_t latest_token_alive_desc, void* latest_token_alive,
    ovraTensorDescriptor_t continue_search_desc, void* continue_search) {
  OP_CHECK(kOp, handle != nullptr);
  // Device and queue of the handle: the device feeds the architecture check, the queue the launch.
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  // refuse7R receives the device's architecture; any non-success status is returned before the
  // descriptors are looked at.
  OVRA_RETURN_IF_FAILED(
      ovra_extra::decoding::refuse7R("ovraTransformerBeamSearch", ovra_extra::runtime::getArch(facts.device)));
  OP_CHECK(kOp, op_desc != nullptr);
  OP_CHECK(kOp, topk_indices_desc != nullptr);
  OP_CHECK(kOp, topk_log_probs_desc != nullptr);
  OP_CHECK(kOp, nframe_desc != nullptr);
  OP_CHECK(kOp, state_alive_seq_desc != nullptr);
  OP_CHECK(kOp, state_alive_log_probs_desc != nullptr);
  OP_CHECK(kOp, state_finished_seq_desc != nullptr);
  OP_CHECK(kOp, state_finished_scores_desc != nullptr);
  OP_CHECK(kOp, state_finished_flags_desc != nullptr);
  // latest_token_alive_desc and continue_search_desc are not required here; they are checked only
  // when their buffers are given.
  OP_CHECK(kOp, output_topk_indicies_alive_desc != nullptr);

  using ovra_extra::readTensor;
  using ovra_extra::TensorView;
  const TensorView indices = readTensor(topk_indices_desc);
  const TensorView log_probs = readTensor(topk_log_probs_desc);
  const TensorView frame = readTensor(nframe_desc);
  const TensorView alive_seq = readTensor(state_alive_seq_desc);
  const TensorView alive_lp = readTensor(state_alive_log_probs_desc);
  const TensorView finished_seq = readTensor(state_finished_seq_desc);
  const TensorView finished_scores = readTensor(state_finished_scores_desc);
  const TensorView finished_flags = readTensor(state_finished_flags_desc);
  const TensorView best = readTensor(output_topk_indicies_alive_desc);

  // All sizes come from state_alive_seq, shaped [batch, beam, max_decode_len + 1]; e.g. dims {2,
  // 4, 33} give batch 2, beam 4 and max_decode_len 32, and every other tensor is compared against
  // these.
  const int batch = alive_seq.dims[0], beam = alive_seq.dims[1];
  const int max_decode_len = alive_seq.dims[2] - 1;
  const int k = op_desc->k;
  OP_CHECK(kOp, batch >= 1);
  OP_CHECK(kOp, beam >= 1);
  OP_CHECK(kOp, max_decode_len >= 1);
  // The host caps beam at 16 and max_decode_len at 1024, tighter than the device code, which
  // refuses only beams above 127.
  OP_CHECK(kOp, beam <= 16);
  OP_CHECK(kOp, max_decode_len <= 1024);
  // Rechecks k from the descriptor: one that was created but never set still holds k 0 and is
  // refused here.
  OP_CHECK(kOp, k == 2);

  // 0 and 1 (compared unsigned: negative values are batch top-k) are beam top-k.
  const bool beam_topk = static_cast<unsigned int>(op_desc->topk_mode) <= 1u;
  if (beam_topk) {
    VLOG(5) << "ovraTransformerBeamSearch: Using beam-topk mode.";
  } else {
    VLOG(5) << "ovraTransformerBeamSearch: Using batch-topk mode.";
  }

  const ovraDataType_t topk_indices_desc_dtype = indices.dtype;
  const int topk_indices_desc_dim = indices.dim;
  const int* topk_indices_desc_dims = indices.dims;
  OP_CHECK(kOp, topk_indices_desc_dtype == OVRA_DTYPE_FLOAT);
  // Candidates come flat as [batch, k * beam] or per beam as [batch, beam, k]; with beam 4 and k 2
  // that is [batch, 8] or [batch, 4, 2], the same element count either way.
  OP_CHECK(kOp, topk_indices_desc_dim == 2 || topk_indices_desc_dim == 3);
  if (topk_indices_desc_dim == 2) {
    OP_CHECK(kOp, topk_indices_desc_dims[0] == batch);
    OP_CHECK(kOp, topk_indices_desc_dims[1] == k * beam);
  } else {
    OP_CHECK(kOp, topk_indices_desc_dims[0] == batch);
    OP_CHECK(kOp, topk_indices_desc_dims[1] == beam);
    OP_CHECK(kOp, topk_indices_desc_dims[2] == k);
  }
  const ovraDataType_t topk_log_probs_desc_dtype = log_probs.dtype;
  const int* topk_log_probs_desc_dims = log_probs.dims;
  OP_CHECK(kOp, topk_log_probs_desc_dtype == OVRA_DTYPE_FLOAT);
  // topk_log_probs must agree with topk_indices over each of the indices' dimensions, so each log
  // probability pairs with one index.
  for (int i = 0; i < topk_indices_desc_dim; ++i)
    OP_CHECK(kOp, topk_indices_desc_dims[i] == topk_log_probs_desc_dims[i]);

  const ovraDataType_t nframe_desc_dtype = frame.dtype;
  const int* nframe_desc_dims = frame.dims;
  OP_CHECK(kOp, nframe_desc_dtype == OVRA_DTYPE_INT32);
  // nframe holds the single int32 step counter that the kernel reads and then advances by one.
  OP_CHECK(kOp, nframe_desc_dims[0] == 1);
  const ovraDataType_t state_alive_seq_desc_dtype = alive_seq.dtype;
  OP_CHECK(kOp, state_alive_seq_desc_dtype == OVRA_DTYPE_INT32);
  const ovraDataType_t state_alive_log_probs_desc_dtype = alive_lp.dtype;
  const int* state_alive_log_probs_desc_dims = alive_lp.dims;
  // Log probabilities may be HALF or FLOAT; the finished scores must share the type because one
  // dtype is passed to the kernel for both.
  OP_CHECK(kOp, state_alive_log_probs_desc_dtype == OVRA_DTYPE_FLOAT ||
                    state_alive_log_probs_desc_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, state_alive_log_probs_desc_dims[0] == batch);
  OP_CHECK(kOp, state_alive_log_probs_desc_dims[1] == beam);
  const ovraDataType_t state_finished_seq_desc_dtype = finished_seq.dtype;
  const int* state_finished_seq_desc_dims = finished_seq.dims;
  OP_CHECK(kOp, state_finished_seq_desc_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, state_finished_seq_desc_dims[0] == batch);
  OP_CHECK(kOp, state_finished_seq_desc_dims[1] == beam);
  // Finished rows are as long as alive rows, since the kernel copies whole rows between the two.
  OP_CHECK(kOp, state_finished_seq_desc_dims[2] == max_decode_len + 1);
  const ovraDataType_t state_finished_scores_desc_dtype = finished_scores.dtype;
  const int* state_finished_scores_desc_dims = finished_scores.dims;
  OP_CHECK(kOp, state_finished_scores_desc_dtype == state_alive_log_probs_desc_dtype);
  OP_CHECK(kOp, state_finished_scores_desc_dims[0] == batch);
  OP_CHECK(kOp, state_finished_scores_desc_dims[1] == beam);
  const ovraDataType_t state_finished_flags_desc_dtype = finished_flags.dtype;
  const int* state_finished_flags_desc_dims = finished_flags.dims;
  OP_CHECK(kOp, state_finished_flags_desc_dtype == OVRA_DTYPE_BOOL);
  OP_CHECK(kOp, state_finished_flags_desc_dims[0] == batch);
  OP_CHECK(kOp, state_finished_flags_desc_dims[1] == beam);
  const ovraDataType_t output_topk_indicies_alive_desc_dtype = best.dtype;
  const int* output_topk_indicies_alive_desc_dims = best.dims;
  // Best beams are INT8 because the kernel writes each chosen source beam as a signed char.
  OP_CHECK(kOp, output_topk_indicies_alive_desc_dtype == OVRA_DTYPE_INT8);
  OP_CHECK(kOp, output_topk_indicies_alive_desc_dims[0] == batch);
  OP_CHECK(kOp, output_topk_indicies_alive_desc_dims[1] == beam);
  // The two optional outputs are validated only when their buffers are non-null, and then their
  // descriptors are required.
  if (latest_token_alive != nullptr) {
    OP_CHECK(kOp, latest_token_alive_desc != nullptr);
    const TensorView latest = readTensor(latest_token_alive_desc);
    const ovraDataType_t latest_token_alive_desc_dtype = latest.dtype;
    const int* latest_token_alive_desc_dims = latest.dims;
    OP_CHECK(kOp, latest_token_alive_desc_dtype == OVRA_DTYPE_INT32);
    OP_CHECK(kOp, latest_token_alive_desc_dims[0] == batch);
    OP_CHECK(kOp, latest_token_alive_desc_dims[1] == beam);
  }
  if (continue_search != nullptr) {
    OP_CHECK(kOp, continue_search_desc != nullptr);
    const TensorView cont = readTensor(continue_search_desc);
    const ovraDataType_t continue_search_desc_dtype = cont.dtype;
    const int* continue_search_desc_dims = cont.dims;
    OP_CHECK(kOp, continue_search_desc_dtype == OVRA_DTYPE_BOOL);
    OP_CHECK(kOp, continue_search_desc_dims[0] == batch);
  }
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // The defaults above are overwritten by the policy; a failed policy ends the call through
  // OP_CHECK before anything is recorded or launched.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, batch));

  const int vocab_length = op_desc->vocab_length, eos_index = op_desc->eos_index;
  const float alpha = op_desc->alpha;
  // Recording is done only when the scope is active, and it is serialized before the kernel is
  // launched.
  ovra_extra::gen_case::GenCaseScope rec("transformer_beam_search", "TRANSFORMER_BEAM_SEARCH");
  if (rec) {
    rec.handle(handle);
    // Upper bound for recorded indices: tokens in beam top-k, beam-times-vocabulary positions in
    // batch top-k; vocab 100 and beam 4 give 99 or 399.
    const double index_bound = beam_topk ? vocab_length - 1.0 : static_cast<double>(vocab_length) * beam - 1.0;
    rec.input("topk_indices", topk_indices, topk_indices_desc, index_bound, 0.0);
    rec.input("topk_log_probs", topk_log_probs, topk_log_probs_desc, 1.0, 0.0);
    // nframe, the states and best_beams are recorded as both inputs and outputs because the kernel
    // updates them in place.
    rec.input("nframe", nframe, nframe_desc, max_decode_len, 0.0);
    rec.input("state_alive_seq", state_alive_seq, state_alive_seq_desc, vocab_length - 1.0, 0.0);
    rec.input("state_alive_log_probs", state_alive_log_probs, state_alive_log_probs_desc, 1.0, 0.0);
    rec.input("state_finished_seq", state_finished_seq, state_finished_seq_desc, vocab_length - 1.0, 0.0);
    rec.input("state_finished_scores", state_finished_scores, state_finished_scores_desc, 1.0, 0.0);
    rec.input("state_finished_flags", state_finished_flags, state_finished_flags_desc, 1.0, 0.0);
    rec.input("best_beams", output_topk_indicies_alive, output_topk_indicies_alive_desc, 1.0, 0.0);
    rec.output("nframe", nframe, nframe_desc);
    rec.output("state_alive_seq", state_alive_seq, state_alive_seq_desc);
    rec.output("state_alive_log_probs", state_alive_log_probs, state_alive_log_probs_desc);
    rec.output("state_finished_seq", state_finished_seq, state_finished_seq_desc);
    rec.output("state_finished_scores", state_finished_scores, state_finished_scores_desc);
    rec.output("state_finished_flags", state_finished_flags, state_finished_flags_desc);
    rec.output("best_beams", output_topk_indicies_alive, output_topk_indicies_alive_desc);
    if (latest_token_alive != nullptr) {
      rec.input("embedding_token", latest_token_alive, latest_token_alive_desc, 1.0, 0.0);
      rec.output("embedding_token", latest_token_alive, latest_token_alive_desc);
    }
    if (continue_search != nullptr) {
      rec.input("continue_search", continue_search, continue_search_desc, 0.0, 0.0);
      rec.output("continue_search", continue_search, continue_search_desc);
    }
    rec.param("k", k).param("alpha", alpha).param("eos_index", eos_index).param("vocab_length", vocab_length);
    // Version 2 is what the v2 set function writes, so any set descriptor records use_v2.
    if (op_desc->version >= 2) rec.param("use_v2", "true");
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // The launch passes max_decode_len + 1 as the kernel's seq_len and the log-probability type as
  // its dtype; the const_casts only match the kernel's parameter types, and the device code reads
  // the top-k buffers without writing them.
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, facts.queue};
  CHECK_KERNEL_LAUNCH(cfg, "qdxTransformerBeamSearch<<<k_dim, k_type, queue>>>", qdxTransformerBeamSearch, batch,
                      beam, max_decode_len + 1, vocab_length, eos_index, alpha, beam_topk, nframe, k,
                      static_cast<int*>(state_alive_seq), state_alive_log_probs,
                      static_cast<int*>(state_finished_seq), state_finished_scores,
                      static_cast<bool*>(state_finished_flags),
                      static_cast<float*>(const_cast<void*>(topk_indices)),
                      static_cast<float*>(const_cast<void*>(topk_log_probs)),
                      static_cast<signed char*>(output_topk_indicies_alive), static_cast<int*>(latest_token_alive),
                      static_cast<bool*>(continue_search), state_finished_scores_desc_dtype);
  return OVRA_STATUS_SUCCESS;
}
