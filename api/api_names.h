/*
 * Defines the library's fixed, ordered list of exported API names at compile time, the indices of
 * rows marked retired, and a compile-time string comparison. apiNameOf and
 * trelkHooklibGetOVRA_EXTRANames hand out kApiNames itself, and attachSharedBlock writes that
 * pointer and kApiNameCount into the driver's profiling entry for this domain. On the subscriber
 * road the dispatcher looks up each row's string in the profiler's own name list to build a
 * row-to-profiler-index map, so a row reaches subscribers only when its exact spelling appears
 * there. A static_assert in api_names.cpp ties kApiNameCount to OVRA_EXTRA_API_NAME_COUNT, which
 * also bounds the ids that dispatchSubscribers accepts.
 */
#ifndef OVRA_EXTRA_API_API_NAMES_H_
#define OVRA_EXTRA_API_API_NAMES_H_
// The API name table the library registers with a profiler. A row number is
// the callback id of that API in every report. Retired rows name APIs that
// are no longer wrapped; they keep their place so that later ids never move.
#include <cstddef>
#include <cstdint>

namespace ovra_extra {
namespace api {

// Length of kApiNames and the count published to the profiler. Supplying more strings than this
// fails to compile, and changing it without changing OVRA_EXTRA_API_NAME_COUNT trips the
// static_assert in api_names.cpp. A new API goes at the end with this count raised by one, so
// every existing row keeps its id; inserting in the middle would shift the ids of every row after
// it.
constexpr int kApiNameCount = 284;

// One array object for the whole library (inline variable), so that the name
// a wrapper puts into its call record is the table's string at the same address.
inline constexpr const char* const kApiNames[kApiNameCount] = {
    "ovraCreateDetectionOutputDescriptor",
    "ovraDestroyDetectionOutputDescriptor",
    "ovraSetYolov2DetectionOutputDescriptor",
    "ovraSetYolov3DetectionOutputDescriptor",  // retired
    "ovraSetYolov4DetectionOutputDescriptor",
    "ovraSetYolov5DetectionOutputDescriptor",
    "ovraSetFasterRCNNDetectionOutputDescriptor",
    "ovraSetSsdDetectionOutputDescriptor",  // retired
    "ovraGetDetectionOutputWorkspaceSize",
    "ovraDetectionOutput",  // retired
    "ovraCreateProposalDescriptor",
    "ovraDestroyProposalDescriptor",
    "ovraSetProposalDescriptor",
    "ovraProposal",  // retired
    "ovraGetProposalWorkspaceSize",
    "ovraCreateRoipoolDescriptor",
    "ovraDestroyRoipoolDescriptor",
    "ovraSetRoipoolDescriptor",
    "ovraSetPsRoipoolDescriptor",
    "ovraGetRoipoolWorkspaceSize",
    "ovraRoipool",
    "ovraBertPre",  // retired
    "ovraCreateTransformerEncDecAttnDescriptor",
    "ovraDestroyTransformerEncDecAttnDescriptor",
    "ovraSetTransformerEncDecAttnDescriptor",  // retired
    "ovraSetNoQuantifyTransformerEncDecAttnDescriptor",  // retired
    "ovraGetTransformerEncDecAttnWorkspaceSize",
    "ovraReformatTransformerEncDecAttnFilter",  // retired
    "ovraTransformerEncDecAttn",
    "ovraCreateTransformerFFNDescriptor",
    "ovraDestroyTransformerFFNDescriptor",
    "ovraSetTransformerFFNDescriptor",  // retired
    "ovraGetTransformerFFNWorkspaceSize",
    "ovraReformatTransformerFFNFilter",
    "ovraGetTransformerFFNFilterDescriptor",
    "ovraTransformerFFN",
    "ovraGetTransformerSelfAttnWorkspaceSize",
    "ovraCreateTransformerSelfAttnDescriptor",
    "ovraDestroyTransformerSelfAttnDescriptor",
    "ovraSetTransformerSelfAttnDescriptor",  // retired
    "ovraTransformerSelfAttn",
    "ovraGetBertPostWorkspaceSize",
    "ovraBertPost",
    "ovraBertBaseCasedPost",
    "ovraCreateTransformerEncoderOutputDescriptor",
    "ovraDestroyTransformerEncoderOutputDescriptor",
    "ovraSetTransformerEncoderOutputDescriptor",  // retired
    "ovraGetTransformerEncoderOutputWorkspaceSize",  // retired
    "ovraTransformerEncoderOutput",  // retired
    "ovraCreateRoialignDescriptor",
    "ovraDestroyRoialignDescriptor",
    "ovraSetRoialignDescriptor",
    "ovraGetRoialignWorkspaceSize",
    "ovraRoialign",
    "ovraGetTransformerFcTopkWorkspaceSize",
    "ovraCreateTransformerFcTopkDescriptor",
    "ovraDestroyTransformerFcTopkDescriptor",
    "ovraSetTransformerFcTopkDescriptor",  // retired
    "ovraTransformerFcTopk",
    "ovraCreateTransformerBeamSearchDescriptor",
    "ovraDestroyTransformerBeamSearchDescriptor",
    "ovraSetTransformerBeamSearchDescriptor",  // retired
    "ovraTransformerBeamSearch",
    "ovraTransformerEmbedding",
    "ovraTransformerPositionEncoding",
    "ovraTransformerBeamRearrange",
    "ovraContinuationIndicator",
    "ovraGetTransformerBeamRearrangeWorkspaceSize",
    "ovraTransformerBeamRearrangeWithSplitedCache",
    "ovraCreateSRDeconvDescriptor",  // retired
    "ovraDestroySRDeconvDescriptor",  // retired
    "ovraSetSRDeconvDescriptor",  // retired
    "ovraGetSRDeconvWorkspaceSize",  // retired
    "ovraSRDeconvReformatHostDeconvFilter",  // retired
    "ovraSRDeconv",  // retired
    "ovraCreatePrenetDescriptor",  // retired
    "ovraDestroyPrenetDescriptor",  // retired
    "ovraSetPrenetDescriptor",  // retired
    "ovraGetPrenetWorkspaceSize",  // retired
    "ovraPrenet",  // retired
    "ovraTdnn",  // retired
    "ovraMwConvBlock",  // retired
    "ovraCreateResidualInResidualDescriptor",  // retired
    "ovraDestroyResidualInResidualDescriptor",  // retired
    "ovraSetResidualInResidualDescriptor",  // retired
    "ovraResidualInResidual",  // retired
    "ovraGetLpcnetWorkspaceSize",  // retired
    "ovraLpcnet",  // retired
    "ovraIvfProductQuantization",  // retired
    "ovraGetWavernnWorkspaceSize",  // retired
    "ovraWavernn",  // retired
    "ovraSetTransformerBeamSearchDescriptorV2",  // retired
    "ovraFlatSearch",  // retired
    "ovraSetTransformerSelfAttnEncoderKeyValueOutputMode",
    "ovraSetTransformerFFNDescriptorInnerLayernormalMode",
    "ovraCreateFSMNDescriptor",
    "ovraDestroyFSMNDescriptor",
    "ovraSetFSMNDescriptor",
    "ovraFSMN",
    "ovraGetSiamRPNPostWorkspaceSize",
    "ovraCreateSiamRPNPostDescriptor",
    "ovraDestroySiamRPNPostDescriptor",
    "ovraSetSiamRPNPostDescriptor",
    "ovraSiamRPNPost",
    "ovraSetCtcGreedyDecoderDescriptor",
    "ovraCreateCtcGreedyDecoderDescriptor",
    "ovraDestroyCtcGreedyDecoderDescriptor",
    "ovraCtcGreedyDecoder",
    "ovraSetRefinedetDetectionOutputDescriptor",  // retired
    "ovraSetRoialignDescriptorV2",
    "ovraSetTransformerFFNDescriptor_v2",
    "ovraSetTransformerSelfAttnSoftmaxOutPosAndScale",
    "ovraRelPositionMultiHeadAttention",
    "ovraCreateRelPositionMultiHeadAttentionDescriptor",
    "ovraSetRelPositionMultiHeadAttentionDescriptor",
    "ovraDestroyRelPositionMultiHeadAttentionDescriptor",
    "ovraCreateBertPreDescriptor",
    "ovraDestroyBertPreDescriptor",
    "ovraSetBertPreDescriptor",
    "ovraBertPre_v2",
    "ovraSetTransformerSelfAttnPackModeMaxToken",
    "ovraCreatePadPackedSequenceDescriptor",
    "ovraDestroyPadPackedSequenceDescriptor",
    "ovraGetPadPackedSequenceWorkspaceSize",
    "ovraPadPackedSequence",
    "ovraGetFlatSearchWorkspaceSize",  // retired
    "ovraPqSearch",  // retired
    "ovraSetSsdDetectionOutputDescriptor_v2",
    "ovraSetRefinedetDetectionOutputDescriptor_v2",
    "ovraGetTacotron2DecoderWorkspaceSize",
    "ovraCreateTacotron2DecoderDescriptor",
    "ovraDestroyTacotron2DecoderDescriptor",
    "ovraSetTacotron2DecoderDescriptor",
    "ovraTacotron2Decoder",
    "ovraCreatePackPaddedSequenceDescriptor",
    "ovraDestroyPackPaddedSequenceDescriptor",
    "ovraGetPackPaddedSequenceWorkspaceSize",
    "ovraPackPaddedSequence",
    "ovraGetProposalFpnWorkspaceSize",
    "ovraCreateProposalFpnDescriptor",
    "ovraDestroyProposalFpnDescriptor",
    "ovraSetProposalFpnDescriptor",
    "ovraProposalFpn",
    "ovraSetTransformerSelfAttnFactorPosition",
    "ovraSetTransformerSelfAttnQATParameters",
    "ovraSetTransformerSelfAttnQATQuantifyParams",
    "ovraSetRetinaDetectionOutputDescriptor",
    "ovraSetYolov3DetectionOutputDescriptor_v2",
    "ovraSetTransformerFFNQATDescriptor",
    "ovraSetTransformerFFNQATQuantifyParams",
    "ovraPqAdd",
    "ovraPqRemove",
    "ovraDetectionOutput_v2",
    "ovraSetTransformerFFNPrecisionMode",
    "ovraCreateDlrmInteractDescriptor",
    "ovraDestroyDlrmInteractDescriptor",
    "ovraSetDlrmInteractDescriptor",
    "ovraGetDlrmInteractWorkspaceSize",
    "ovraDlrmInteract",
    "ovraSetTransformerSelfAttnComputeType",
    "ovraCreateTransformerAttnProjDescriptor",
    "ovraDestroyTransformerAttnProjDescriptor",
    "ovraSetTransformerAttnProjDescriptor",
    "ovraGetTransformerAttnProjDescriptor",
    "ovraGetTransformerAttnProjWorkspaceSize",
    "ovraTransformerAttnProj",
    "ovraSetMultiLevelRoialignDescriptor",
    "ovraGetTransformerAttentionWorkspaceSize",
    "ovraCreateTransformerAttentionDescriptor",
    "ovraDestroyTransformerAttentionDescriptor",
    "ovraSetTransformerAttentionDescriptor",
    "ovraTransformerAttention",
    "ovraTransformerFeedForward",
    "ovraSetTransformerFeedForwardDescriptor",
    "ovraCreateTransformerFeedForwardDescriptor",
    "ovraDestroyTransformerFeedForwardDescriptor",
    "ovraGetTransformerFeedForwardWorkspaceSize",
    "ovraDestroyFlatSearchDescriptor",
    "ovraCreateFlatSearchDescriptor",
    "ovraPqSearch_v2",
    "ovraGetFlatSearchWorkspaceSize_v2",
    "ovraSetFlatSearchDescriptor",
    "ovraGetPqSearchWorkspaceSize",
    "ovraextraGetSupportDevice",
    "ovraFlatSearch_v2",
    "ovraMaskedSoftmax",
    "ovraMaskedScaleSoftmaxBackward",
    "ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32",
    "ovraSetSortedPackPaddedSequenceDescriptor",
    "ovraGetTransformerAttentionCacheStrategy",
    "ovraRelPositionMultiHeadAttention_v2",
    "ovraSetTransformerAttnProjQuantifyDescriptor",
    "ovraGetTransformerAttnProjQuantifyDescriptor",
    "ovraExtraSetGenCaseMode",
    "ovraSetTransformerFFNDescriptorAllowTF32",
    "ovraCreateTransformerAttnProjQuantifyDescriptor",
    "ovraDestroyTransformerAttentionQuantizeDescriptor",
    "ovraSetTransformerAttentionDescriptorAllowTF32",
    "ovraCreateTransformerFeedForwardQuantizeDescriptor",
    "ovraSetTransformerAttentionQuantizeDescriptor",
    "ovraDestroyTransformerAttnProjQuantifyDescriptor",
    "ovraSetTransformerFeedForwardDescriptorAllowTF32",
    "ovraScaledMaskedSoftmaxBackward",
    "ovraSetPpyoloDetectionOutputDescriptor",
    "ovraGetTransformerEncoderOutputWorkspaceSize_v2",
    "ovraCreateTransformerAttentionQuantizeDescriptor",
    "ovraSetTransformerFeedForwardQuantizeDescriptor",
    "ovraSetSortedPadPackedSequenceDescriptor",
    "ovraDestroyTransformerFeedForwardQuantizeDescriptor",
    "ovraSetDetectionOutputComputePreference",
    "ovraProposal_v2",
    "ovraSetTransformerEncDecAttnDescriptor_v2",
    "ovraSetTransformerSelfAttnDescriptor_v2",
    "ovraSetTransformerEncoderOutputDescriptor_v2",
    "ovraTransformerEncoderOutput_v2",
    "ovraSetTransformerFcTopkDescriptor_v2",
    "ovraSetTransformerBeamSearchDescriptor_v2",
    "ovraSetTransformerAttnProjDescriptorAllowTF32",
    "ovraCreateWindowAttentionDescriptor",
    "ovraDestroyWindowAttentionDescriptor",
    "ovraSetWindowAttentionDescriptor",
    "ovraGetWindowAttentionWorkspaceSize",
    "ovraCreateWindowAttentionQuantizeDescriptor",
    "ovraDestroyWindowAttentionQuantizeDescriptor",
    "ovraSetWindowAttentionQuantizeDescriptor",
    "ovraWindowAttention",
    "ovraExtraGetLibVersion",
    "ovraSetQuantizeDescriptor",
    "ovraCreateQuantizeDescriptor",
    "ovraDestroyQuantizeDescriptor",
    "ovraSetTransformerFFNDescriptorNormType",
    "ovraSetTransformerFeedForwardDescriptor_v2",
    "ovraSetTransformerFeedForwardQuantizeDescriptor_v2",
    "ovraSetTransformerFeedForwardQuantizeDescriptor_v3",
    "ovraSetTransformerFeedForwardDescriptorNormType",
    "ovraSetTransformerFeedForwardDescriptorGateFiltersBias",
    "ovraGetTransformerFeedForwardWorkspaceSize_v2",
    "ovraextraGetSupportCluster",
    "ovraSetTransformerAttnProjQuantizeDescriptor_v2",
    "ovraSetTransformerAttnProjDescriptorNormType",
    "ovraSetTransformerAttentionKVCacheQuantizeDescriptor",
    "ovraSetTransformerAttentionSeqDataLayout",
    "ovraSetTransformerAttentionDescriptorPositionEmbedding",
    "ovraGetTransformerAttentionWorkspaceSize_v2",
    "ovraGetConcateCacheWorkspaceSize",
    "ovraConcateCache",
    "ovraCreateFuseLayerNormDescriptor",
    "ovraDestroyFuseLayerNormDescriptor",
    "ovraSetFuseLayerNormDescriptor",
    "ovraGetFuseLayerNormWorkspaceSize",
    "ovraFuseLayerNorm",
    "ovraCreateFuseNormDescriptor",
    "ovraDestroyFuseNormDescriptor",
    "ovraSetFuseNormDescriptor",
    "ovraGetFuseNormWorkspaceSize",
    "ovraFuseNorm",
    "ovraCreateBiasDropoutAddFusedTrainDescriptor",
    "ovraDestroyBiasDropoutAddFusedTrainDescriptor",
    "ovraSetBiasDropoutAddFusedTrainDescriptor",
    "ovraGetBiasDropoutAddFusedTrainWorkspaceSize",
    "ovraBiasDropoutAddFusedTrain",
    "ovraCreateFlashAttentionDescriptor",
    "ovraDestroyFlashAttentionDescriptor",
    "ovraSetFlashAttentionDescriptor",
    "ovraSetFlashAttentionDropoutMaskMode",
    "ovraGetFlashAttentionForwardWorkspaceSize",
    "ovraGetFlashAttentionGeneratedRandomNumbers",
    "ovraFlashAttentionForward",
    "ovraSetFlashAttentionBackwardDescriptor",
    "ovraSetFlashAttentionSlidingWindowSize",
    "ovraGetFlashAttentionBackwardWorkspaceSize",
    "ovraFlashAttentionBackward",
    "ovraCreateRotaryEmbeddingDescriptor",
    "ovraDestroyRotaryEmbeddingDescriptor",
    "ovraSetRotaryEmbeddingDescriptor",
    "ovraRotaryEmbedding",
    "ovraBiasActivationGluForward",
    "ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor",
    "ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor",
    "ovraSetBiasDropoutAddFusedTrainBackwardDescriptor",
    "ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize",
    "ovraBiasDropoutAddFusedTrainBackward",
    "ovraGetBiasActivationGluBackwardWorkspaceSize",
    "ovraBiasActivationGluBackward",
};

// Ascending indices of the rows marked retired in kApiNames. For example, 3 is
// "ovraSetYolov3DetectionOutputDescriptor", 7 is "ovraSetSsdDetectionOutputDescriptor" and 69 to
// 92 are the consecutive retired block from "ovraCreateSRDeconvDescriptor" to "ovraFlatSearch".
// Retiring another API means marking its row in the table, leaving the string in place, and adding
// the row's index here in order.
inline constexpr int kRetiredRows[] = {
    3, 7, 9, 13, 21, 24, 25, 27, 31, 39, 46, 47, 48, 57, 61, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78, 79, 80,
    81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 108, 125, 126,
};

// Compile-time string equality, used to tie each wrapper to its row.
constexpr bool sameName(const char* a, const char* b) {
  // Walks both strings together while a has not ended and the current characters agree. It stops
  // at the first mismatch or at a's terminator, whichever comes first.
  while (*a != 0 && *a == *b) {
    ++a;
    ++b;
  }
  // Equal only when both pointers rest on a terminator. For "ab" against "abc" the loop stops with
  // a at its terminator and b at 'c', so the result is false. For "abc" against "ab" the loop
  // stops at 'c' against the terminator, which also gives false.
  return *a == *b;
}

}  // namespace api
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_API_API_NAMES_H_
