// ovraTransformerSelfAttn: refuses arch 520, tells the decoder (a current
// index is given) from the encoder, records the call, and routes by arch:
// arch 592 runs the composition of attention projection and transformer
// attention; every other arch runs the library's own kernels with this
// thread's screen log captured; a failed own attempt on arch 372 is retried
// on the composition, and the captured log is shown as an error only when no
// attempt succeeded.
#include "kernels/transformer_self_attn/transformer_self_attn.h"

#include <atomic>
#include <cstring>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/runtime/device.h"

namespace {

namespace sa = ovra_extra::self_attn;
using sa::policyFuncEncoderAttn;  // named bare in its check line

// The own-kernel attempt with the screen log captured, then (arch 372) the
// retry on the composition. arch 592 runs the composition alone.
template <typename Attempt, typename Composition>
ovraStatus_t runRoutes(int arch, Attempt attempt, Composition composition) {
  // Arch 592 runs the composition alone and returns its status unchanged; nothing is captured, so
  // its log lines go straight out and no retry follows.
  if (arch == sa::OVRA_QDX500) {
    VLOG(5) << "Try launch QDX500 series version.";
    return composition();
  }
  VLOG(5) << "Try launch 270/370 version.";
  // From here until stop, this thread's log lines are held back; the outcome decides whether they
  // are replayed at VLOG level, replayed at error level, or dropped.
  quill_extra::ScopedLogCapture capture;
  ovraStatus_t status;
  // status is assigned only when attempt returns; an exception skips everything below, so there is
  // neither a retry nor a stop before the rethrow.
  try {
    status = attempt();
  } catch (...) {
    capture.replay(quill_extra::kLevelError);  // the attempt's lines are not lost with it
    throw;
  }
  // Capture ends before any replay and before the retry, so the composition's own lines at 225
  // reach the log directly instead of being buffered with the failed attempt's lines.
  capture.stop();
  if (status == OVRA_STATUS_SUCCESS) {
    // Warnings of a successful attempt still reach the log.
    capture.replay(quill_extra::kLevelVlog);
    return OVRA_STATUS_SUCCESS;
  }
  // One flag per process, shared by every calling thread; vlogSiteOn takes it with this file and
  // level 5. The failed attempt's buffer is replayed at VLOG level only when that check passes;
  // otherwise it is not shown at this level.
  static std::atomic<signed char> failure_site{-1};
  if (ovra_extra::internal::vlogSiteOn(failure_site, __FILE__, 5)) {
    VLOG(5) << "Try launch 270/370 version failed. Log:\n";
    capture.replay(quill_extra::kLevelVlog);
  }
  // Only arch 372 retries. Arch 270 or any other arch keeps the attempt's failing status and goes
  // straight to the error report below.
  if (arch == sa::OVRA_QDX370) {
    VLOG(5) << "Try launch QDX500 series version.";
    status = composition();
  }
  // On arch 372, status now holds the retry's result. A successful retry therefore drops the
  // failed attempt's lines from the error level. When both routes fail, the lines replayed are the
  // attempt's; the composition's lines were never captured.
  if (status != OVRA_STATUS_SUCCESS) {
    LOG_ERROR << "Following error occurred while launching 270/370 version kernel: ";
    capture.replay(quill_extra::kLevelError);
  }
  return status;
}

// The arch-270/370 encoder sequence; every failure ends it with BAD_PARAM.
ovraStatus_t encoderOwnKernels(
    ovraHandle_t handle, ovraTransformerSelfAttnStruct* self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t desc_mask, const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
    const void* valid_token, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t desc_value_output, void* value_output, ovraTensorDescriptor_t desc_output, void* output) {
  OP_CHECK("ovraTransformerSelfAttn", handle != NULL);
  vuskQueue_t queue = nullptr;
  // The queue comes from the handle and is used only by the launch at 265.
  ovraGetQueue(handle, &queue);
  selfAttnTensorParams tensor_params;
  // Zero-filled so that entries the check leaves unfilled, for tensors not in use, keep cleared
  // dimensions when the policy and the launch read them.
  std::memset(&tensor_params, 0, sizeof tensor_params);
  // The check writes these two values, and the launch takes them in place of the descriptor's raw
  // modes.
  int checked_mask_mode = 0, checked_layernorm_mode = 0;
  // This call must come first. It fills tensor_params and may write the descriptor (an INVALID
  // compute type takes the input's), and the quant fill, the policy and the launch all read the
  // results.
  ovraStatus_t check_status = sa::encoderAttnCheck_370(
      handle, &tensor_params, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight,
      desc_vweight, vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight, woweight,
      desc_wobias, wobias, desc_mask, mask_vec, desc_valid_token, valid_token, desc_norm_scale, norm_scale,
      desc_norm_bias, norm_bias, workspace, workspace_size, desc_value_output, value_output, desc_output, output,
      &checked_mask_mode, &checked_layernorm_mode);
  OP_CHECK("ovraTransformerSelfAttn", check_status == OVRA_STATUS_SUCCESS);
  // Built from the descriptor and the five tensors' positions and scales; it goes to the launch
  // for both integer and float weights.
  selfAttnQuantParam quant;
  sa::fillSelfAttnQuantParam(&quant, self_attn_desc, desc_input, desc_qweight, desc_kweight, desc_vweight,
                             desc_woweight);
  // These are placeholders. Once the policy check succeeds they hold its values, and the launch
  // takes the grid as three separate dimensions.
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_BLOCK;
  OP_CHECK("ovraTransformerSelfAttn",
           OVRA_STATUS_SUCCESS == policyFuncEncoderAttn(handle, tensor_params, self_attn_desc, &k_dim, &k_type));
  check_status = sa::encoderAttnLaunch_370(
      handle, &tensor_params, &quant, self_attn_desc, desc_input, input, qweight, kweight, vweight, qbias, kbias, vbias,
      woweight, wobias, mask_vec, valid_token, norm_scale, norm_bias, workspace, workspace_size, checked_mask_mode,
      checked_layernorm_mode, output, value_output, k_type, k_dim.x, k_dim.y, k_dim.z, queue);
  OP_CHECK("ovraTransformerSelfAttn", check_status == OVRA_STATUS_SUCCESS);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Two routes share this entry. A non-null curr_idx selects the decoder; otherwise the call runs as
// the encoder, and the value-cache pair becomes its value output.
ovraStatus_t trelk__ovraTransformerSelfAttn(
    ovraHandle_t handle, ovraTransformerSelfAttnDescriptor_t self_attn_desc, ovraTensorDescriptor_t desc_input,
    const void* input, ovraTensorDescriptor_t desc_qweight, const void* qweight, ovraTensorDescriptor_t desc_kweight,
    const void* kweight, ovraTensorDescriptor_t desc_vweight, const void* vweight, ovraTensorDescriptor_t desc_qbias,
    const void* qbias, ovraTensorDescriptor_t desc_kbias, const void* kbias, ovraTensorDescriptor_t desc_vbias,
    const void* vbias, ovraTensorDescriptor_t desc_woweight, const void* woweight, ovraTensorDescriptor_t desc_wobias,
    const void* wobias, ovraTensorDescriptor_t desc_mask, const void* mask_vec, ovraTensorDescriptor_t desc_valid_token,
    const void* valid_token, ovraTensorDescriptor_t desc_norm_scale, const void* norm_scale,
    ovraTensorDescriptor_t desc_norm_bias, const void* norm_bias, ovraTensorDescriptor_t desc_curr_idx, void* curr_idx,
    ovraTensorDescriptor_t desc_key_cache, void* key_cache, ovraTensorDescriptor_t desc_value_cache, void* value_cache,
    ovraTensorDescriptor_t desc_best_beams_cache, void* best_beams_cache, void* workspace, size_t workspace_size,
    ovraTensorDescriptor_t desc_output, void* output) {
  // Without a handle there is no device to route by.
  OP_CHECK("ovraTransformerSelfAttn", handle != NULL);
  // The device's arch drives everything after this: the refusal, and which routes runRoutes takes.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int arch = ovra_extra::runtime::getArch(device);
  // Arch 520 is refused with MISMATCH before the descriptor is read, so a NULL descriptor on that
  // arch still reports the arch.
  OP_CHECK_MSG(arch != sa::OVRA_7R, OVRA_STATUS_MISMATCH,
               "ovraTransformerSelfAttn arch check failed: Unsupport OVRA_7R series");
  // Every route and record reads the descriptor.
  OP_CHECK("ovraTransformerSelfAttn", self_attn_desc != NULL);

  // The decoder is chosen on curr_idx alone. desc_curr_idx is not consulted here.
  if (curr_idx != nullptr) {
    VLOG(5) << "Transformer DECODER self attention.";
    // The scope opens before routing, so a case is recorded whenever recording is enabled, even
    // when every route later fails.
    ovra_extra::gen_case::GenCaseScope rec("transformer_decoder_self_attn", "TRANSFORMER_DECODER_SELF_ATTN");
    if (rec) {
      VLOG(5) << "Transformer DECODER self attention gencase.";
      sa::genCaseDecoder(rec, handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight,
                         desc_vweight, vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight,
                         woweight, desc_wobias, wobias, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias,
                         desc_curr_idx, curr_idx, desc_key_cache, key_cache, desc_value_cache, value_cache,
                         desc_best_beams_cache, best_beams_cache, desc_output, output);
    }
    // The decoder's own kernel takes neither mask nor workspace. Both are passed only to the
    // composition, which serves arch 592 and the arch-372 retry.
    return runRoutes(
        arch,
        [&] {
          return sa::decoderAttention_370(
              handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight, desc_vweight,
              vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight, woweight, desc_wobias,
              wobias, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, desc_curr_idx, curr_idx, desc_key_cache,
              key_cache, desc_value_cache, value_cache, desc_best_beams_cache, best_beams_cache, desc_output, output);
        },
        [&] {
          return sa::decoderAttention_590(
              handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight, desc_vweight,
              vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight, woweight, desc_wobias,
              wobias, desc_mask, mask_vec, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, desc_curr_idx,
              curr_idx, desc_key_cache, key_cache, desc_value_cache, value_cache, desc_best_beams_cache,
              best_beams_cache, workspace, workspace_size, desc_output, output);
        });
  }

  // Encoder: the value-cache pair is the value output.
  ovraTensorDescriptor_t desc_value_output = desc_value_cache;
  // From here the encoder reads this pair only as its value output. The key cache, best beams and
  // curr_idx are not passed on.
  void* value_output = value_cache;
  VLOG(5) << "Transformer ENCODER self attention.";
  ovra_extra::gen_case::GenCaseScope rec("transformer_self_attn", "TRANSFORMER_SELF_ATTN");
  if (rec) {
    sa::genCaseEncoder(rec, handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight,
                       desc_vweight, vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight,
                       woweight, desc_wobias, wobias, desc_mask, mask_vec, desc_valid_token, valid_token,
                       desc_norm_scale, norm_scale, desc_norm_bias, norm_bias, desc_output, output, desc_value_output,
                       value_output);
  }
  // The same routing as the decoder: own kernels with a possible retry on arch 372, the
  // composition alone on 592.
  return runRoutes(
      arch,
      [&] {
        return encoderOwnKernels(handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight,
                                 kweight, desc_vweight, vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias,
                                 vbias, desc_woweight, woweight, desc_wobias, wobias, desc_mask, mask_vec,
                                 desc_valid_token, valid_token, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias,
                                 workspace, workspace_size, desc_value_output, value_output, desc_output, output);
      },
      [&] {
        // The composition takes the value output through a const pointer, unlike the own-kernel
        // route.
        return sa::encoderAttn_590(
            handle, self_attn_desc, desc_input, input, desc_qweight, qweight, desc_kweight, kweight, desc_vweight,
            vweight, desc_qbias, qbias, desc_kbias, kbias, desc_vbias, vbias, desc_woweight, woweight, desc_wobias,
            wobias, desc_mask, mask_vec, desc_valid_token, valid_token, desc_norm_scale, norm_scale, desc_norm_bias,
            norm_bias, workspace, workspace_size, desc_value_output, value_output, desc_output, output);
      });
}
