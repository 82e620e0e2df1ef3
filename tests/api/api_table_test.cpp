// The API name table, and the argument-copy layout of every wrapped API.
//
// kExpectedLayouts lists each wrapped API's parameter kinds in order:
// P 8-byte (handles, descriptors, addresses, 64-bit sizes), I int32 or enum,
// F float, S int16, B bool. Every row wired into the API table must produce
// an ovraXxx_params struct whose size and member offsets follow the x86-64
// System V rule for those kinds; the rows not wired yet are held to the same
// rule the moment they are added.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ovra_extra.h"

namespace {

// One row of the expected table: the index the row must have in the API name table, the name
// expected there, and one letter per parameter in declaration order using the P/I/F/S/B code
// described above.
struct ExpectedLayout {
  int row;
  const char* name;
  const char* kinds;
};

// Row numbers missing from this list are the retired rows in kRetired; the ApiNameTable tests
// check that the two sets together cover every index of the name table. The kinds string is the
// only input layoutOfKinds needs, so editing a letter here changes the size and offsets every
// wired row is held to.
const ExpectedLayout kExpectedLayouts[] = {
    {0, "ovraCreateDetectionOutputDescriptor", "P"},
    {1, "ovraDestroyDetectionOutputDescriptor", "P"},
    {2, "ovraSetYolov2DetectionOutputDescriptor", "PIIIIIFF"},
    {4, "ovraSetYolov4DetectionOutputDescriptor", "PIIIIIIIIIFFPFI"},
    {5, "ovraSetYolov5DetectionOutputDescriptor", "PIIIIIIIIIFF"},
    {6, "ovraSetFasterRCNNDetectionOutputDescriptor", "PIIIIIIIFFF"},
    {8, "ovraGetDetectionOutputWorkspaceSize", "PPPIP"},
    {10, "ovraCreateProposalDescriptor", "P"},
    {11, "ovraDestroyProposalDescriptor", "P"},
    {12, "ovraSetProposalDescriptor", "PIIIIIIFFFFFFFFI"},
    {14, "ovraGetProposalWorkspaceSize", "PP"},
    {15, "ovraCreateRoipoolDescriptor", "P"},
    {16, "ovraDestroyRoipoolDescriptor", "P"},
    {17, "ovraSetRoipoolDescriptor", "PIFI"},
    {18, "ovraSetPsRoipoolDescriptor", "PIIIFI"},
    {19, "ovraGetRoipoolWorkspaceSize", "PPPIP"},
    {20, "ovraRoipool", "PPPPPPPPPP"},
    {22, "ovraCreateTransformerEncDecAttnDescriptor", "P"},
    {23, "ovraDestroyTransformerEncDecAttnDescriptor", "P"},
    {26, "ovraGetTransformerEncDecAttnWorkspaceSize", "PPPP"},
    {28, "ovraTransformerEncDecAttn", "PPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {29, "ovraCreateTransformerFFNDescriptor", "P"},
    {30, "ovraDestroyTransformerFFNDescriptor", "P"},
    {32, "ovraGetTransformerFFNWorkspaceSize", "PPPPPPP"},
    {33, "ovraReformatTransformerFFNFilter", "IPIPPIPPP"},
    {34, "ovraGetTransformerFFNFilterDescriptor", "IPIPIPP"},
    {35, "ovraTransformerFFN", "PPPPPPPPPPPPPPPPPPPP"},
    {36, "ovraGetTransformerSelfAttnWorkspaceSize", "PPP"},
    {37, "ovraCreateTransformerSelfAttnDescriptor", "P"},
    {38, "ovraDestroyTransformerSelfAttnDescriptor", "P"},
    {40, "ovraTransformerSelfAttn", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {41, "ovraGetBertPostWorkspaceSize", "PP"},
    {42, "ovraBertPost", "PPPPPPPPPPPBPPPP"},
    {43, "ovraBertBaseCasedPost", "PPPPPPPIPPPPPPPP"},
    {44, "ovraCreateTransformerEncoderOutputDescriptor", "P"},
    {45, "ovraDestroyTransformerEncoderOutputDescriptor", "P"},
    {49, "ovraCreateRoialignDescriptor", "P"},
    {50, "ovraDestroyRoialignDescriptor", "P"},
    {51, "ovraSetRoialignDescriptor", "PIIIIIIIIII"},
    {52, "ovraGetRoialignWorkspaceSize", "PPPP"},
    {53, "ovraRoialign", "PPPPPPPPPP"},
    {54, "ovraGetTransformerFcTopkWorkspaceSize", "PPPP"},
    {55, "ovraCreateTransformerFcTopkDescriptor", "P"},
    {56, "ovraDestroyTransformerFcTopkDescriptor", "P"},
    {58, "ovraTransformerFcTopk", "PPPPPPPPPPPPPPPPPPPP"},
    {59, "ovraCreateTransformerBeamSearchDescriptor", "P"},
    {60, "ovraDestroyTransformerBeamSearchDescriptor", "P"},
    {62, "ovraTransformerBeamSearch", "PPPPPPPPPPPPPPPPPPPPPPPP"},
    {63, "ovraTransformerEmbedding", "PPPPPPPPPPPPPFIIPP"},
    {64, "ovraTransformerPositionEncoding", "PIIFFIIPP"},
    {65, "ovraTransformerBeamRearrange", "PPPPPPPPP"},
    {66, "ovraContinuationIndicator", "PPP"},
    {67, "ovraGetTransformerBeamRearrangeWorkspaceSize", "PIP"},
    {68, "ovraTransformerBeamRearrangeWithSplitedCache", "PPPPPPPPIPP"},
    {93, "ovraSetTransformerSelfAttnEncoderKeyValueOutputMode", "PBB"},
    {94, "ovraSetTransformerFFNDescriptorInnerLayernormalMode", "PB"},
    {95, "ovraCreateFSMNDescriptor", "P"},
    {96, "ovraDestroyFSMNDescriptor", "P"},
    {97, "ovraSetFSMNDescriptor", "PIIBBP"},
    {98, "ovraFSMN", "PPPPPPPPPP"},
    {99, "ovraGetSiamRPNPostWorkspaceSize", "PPPPPPPPPP"},
    {100, "ovraCreateSiamRPNPostDescriptor", "P"},
    {101, "ovraDestroySiamRPNPostDescriptor", "P"},
    {102, "ovraSetSiamRPNPostDescriptor", "PIFFF"},
    {103, "ovraSiamRPNPost", "PPPPPPPPPPPPPPPPPPPP"},
    {104, "ovraSetCtcGreedyDecoderDescriptor", "PB"},
    {105, "ovraCreateCtcGreedyDecoderDescriptor", "P"},
    {106, "ovraDestroyCtcGreedyDecoderDescriptor", "P"},
    {107, "ovraCtcGreedyDecoder", "PPPPPP"},
    {109, "ovraSetRoialignDescriptorV2", "PIFII"},
    {110, "ovraSetTransformerFFNDescriptor_v2", "PIIBBBSFIIFF"},
    {111, "ovraSetTransformerSelfAttnSoftmaxOutPosAndScale", "PIF"},
    {112, "ovraRelPositionMultiHeadAttention", "PPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {113, "ovraCreateRelPositionMultiHeadAttentionDescriptor", "P"},
    {114, "ovraSetRelPositionMultiHeadAttentionDescriptor", "PFII"},
    {115, "ovraDestroyRelPositionMultiHeadAttentionDescriptor", "P"},
    {116, "ovraCreateBertPreDescriptor", "P"},
    {117, "ovraDestroyBertPreDescriptor", "P"},
    {118, "ovraSetBertPreDescriptor", "PIIF"},
    {119, "ovraBertPre_v2", "PPPPPPPPPPPPPPPPPPPP"},
    {120, "ovraSetTransformerSelfAttnPackModeMaxToken", "PI"},
    {121, "ovraCreatePadPackedSequenceDescriptor", "P"},
    {122, "ovraDestroyPadPackedSequenceDescriptor", "P"},
    {123, "ovraGetPadPackedSequenceWorkspaceSize", "PPP"},
    {124, "ovraPadPackedSequence", "PPPPPPPPPPPPPPPP"},
    {127, "ovraSetSsdDetectionOutputDescriptor_v2", "PIIIIIIIIIIIIFFFF"},
    {128, "ovraSetRefinedetDetectionOutputDescriptor_v2", "PIIIIIIIIIIIIFFFFF"},
    {129, "ovraGetTacotron2DecoderWorkspaceSize", "PP"},
    {130, "ovraCreateTacotron2DecoderDescriptor", "P"},
    {131, "ovraDestroyTacotron2DecoderDescriptor", "P"},
    {132, "ovraSetTacotron2DecoderDescriptor", "PIF"},  // the operator fixes (desc, auto_stop, dropout_rate)
    {133, "ovraTacotron2Decoder", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {134, "ovraCreatePackPaddedSequenceDescriptor", "P"},
    {135, "ovraDestroyPackPaddedSequenceDescriptor", "P"},
    {136, "ovraGetPackPaddedSequenceWorkspaceSize", "PPP"},
    {137, "ovraPackPaddedSequence", "PPPPPPPPPPPPPPPP"},
    {138, "ovraGetProposalFpnWorkspaceSize", "PP"},
    {139, "ovraCreateProposalFpnDescriptor", "P"},
    {140, "ovraDestroyProposalFpnDescriptor", "P"},
    {141, "ovraSetProposalFpnDescriptor", "PIIFFFFFIIIB"},
    {142, "ovraProposalFpn", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {143, "ovraSetTransformerSelfAttnFactorPosition", "PB"},
    {144, "ovraSetTransformerSelfAttnQATParameters", "PIIIIFFBBBBBBBBBBBBBBIII"},
    {145, "ovraSetTransformerSelfAttnQATQuantifyParams", "PPPPPPPPPPPPPSFSSFSSFSSFSSFSSFSSFSSFSSFSSFSSFSSFS"},
    {146, "ovraSetRetinaDetectionOutputDescriptor", "PIIIIIFFI"},
    {147, "ovraSetYolov3DetectionOutputDescriptor_v2", "PIIIIIIIIIIFFFFF"},
    {148, "ovraSetTransformerFFNQATDescriptor", "PIIBBBBBBBBBBFFFIII"},
    {149, "ovraSetTransformerFFNQATQuantifyParams", "PIFIIFIIFIIFIPPPPPP"},
    {150, "ovraPqAdd", "PPPPPPPPPPPPPPPPPPPPPPPPPI"},
    {151, "ovraPqRemove", "PPPPPPPII"},
    {152, "ovraDetectionOutput_v2", "PPPPPPPPPPPP"},
    {153, "ovraSetTransformerFFNPrecisionMode", "PBI"},
    {154, "ovraCreateDlrmInteractDescriptor", "P"},
    {155, "ovraDestroyDlrmInteractDescriptor", "P"},
    {156, "ovraSetDlrmInteractDescriptor", "PIB"},
    {157, "ovraGetDlrmInteractWorkspaceSize", "PPPIP"},
    {158, "ovraDlrmInteract", "PPPPPPIPPPP"},
    {159, "ovraSetTransformerSelfAttnComputeType", "PBI"},
    {160, "ovraCreateTransformerAttnProjDescriptor", "P"},
    {161, "ovraDestroyTransformerAttnProjDescriptor", "P"},
    {162, "ovraSetTransformerAttnProjDescriptor", "PIPIBBBBBIBBFFF"},
    {163, "ovraGetTransformerAttnProjDescriptor", "PPPPPPPPPPPPPPP"},
    {164, "ovraGetTransformerAttnProjWorkspaceSize", "PPPPPPP"},
    {165, "ovraTransformerAttnProj", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {166, "ovraSetMultiLevelRoialignDescriptor", "PIIIFBIIIP"},
    {167, "ovraGetTransformerAttentionWorkspaceSize", "PPPPPPP"},
    {168, "ovraCreateTransformerAttentionDescriptor", "P"},
    {169, "ovraDestroyTransformerAttentionDescriptor", "P"},
    {170, "ovraSetTransformerAttentionDescriptor", "PIIIBIFBB"},
    {171, "ovraTransformerAttention", "PPPPPPPPPPPPPPPPPPPPPPPPP"},
    {172, "ovraTransformerFeedForward", "PPPPPPPPPPPPPPPPPPPPPP"},
    {173, "ovraSetTransformerFeedForwardDescriptor", "PFFII"},
    {174, "ovraCreateTransformerFeedForwardDescriptor", "P"},
    {175, "ovraDestroyTransformerFeedForwardDescriptor", "P"},
    {176, "ovraGetTransformerFeedForwardWorkspaceSize", "PPPPP"},
    {177, "ovraDestroyFlatSearchDescriptor", "P"},
    {178, "ovraCreateFlatSearchDescriptor", "P"},
    {179, "ovraPqSearch_v2", "PPPPPPPPPPPPPPPPPPPPPPPII"},
    {180, "ovraGetFlatSearchWorkspaceSize_v2", "PPPPPP"},
    {181, "ovraSetFlatSearchDescriptor", "PI"},
    {182, "ovraGetPqSearchWorkspaceSize", "PPPPPI"},
    {183, "ovraextraGetSupportDevice", "IPI"},
    {184, "ovraFlatSearch_v2", "PPPPPPPPPPPP"},
    {185, "ovraMaskedSoftmax", "PIIFPPPPPP"},
    {186, "ovraMaskedScaleSoftmaxBackward", "PIFPPPPPPFPP"},
    {187, "ovraSetRelPositionMultiHeadAttentionDescriptorAllowTF32", "PI"},
    {188, "ovraSetSortedPackPaddedSequenceDescriptor", "PB"},
    {189, "ovraGetTransformerAttentionCacheStrategy", "PIIIIIPP"},
    {190, "ovraRelPositionMultiHeadAttention_v2", "PPPPPPPPPPPPPPPPPPPPPP"},
    {191, "ovraSetTransformerAttnProjQuantifyDescriptor", "PPPPPPPPPPSFSSFSSFSSFSSFSSFSSFSSFSSFSSFSSFSFBBBBBBBB"},
    {192, "ovraGetTransformerAttnProjQuantifyDescriptor", "PPPPPPPPPPPPPPPPPPPPPPPPP"},
    {193, "ovraExtraSetGenCaseMode", "I"},
    {194, "ovraSetTransformerFFNDescriptorAllowTF32", "PI"},
    {195, "ovraCreateTransformerAttnProjQuantifyDescriptor", "P"},
    {196, "ovraDestroyTransformerAttentionQuantizeDescriptor", "P"},
    {197, "ovraSetTransformerAttentionDescriptorAllowTF32", "PI"},
    {198, "ovraCreateTransformerFeedForwardQuantizeDescriptor", "P"},
    {199, "ovraSetTransformerAttentionQuantizeDescriptor", "PIFIFIFIFIFBIFBIFI"},
    {200, "ovraDestroyTransformerAttnProjQuantifyDescriptor", "P"},
    {201, "ovraSetTransformerFeedForwardDescriptorAllowTF32", "PI"},
    {202, "ovraScaledMaskedSoftmaxBackward", "PIFPPPPPP"},
    {203, "ovraSetPpyoloDetectionOutputDescriptor", "PIIIIIIIIIIFFFFF"},
    {204, "ovraGetTransformerEncoderOutputWorkspaceSize_v2", "PPPP"},
    {205, "ovraCreateTransformerAttentionQuantizeDescriptor", "P"},
    {206, "ovraSetTransformerFeedForwardQuantizeDescriptor", "PBBBBBBIIIFIIFIIFIIFIIFPPPPPP"},
    {207, "ovraSetSortedPadPackedSequenceDescriptor", "PB"},
    {208, "ovraDestroyTransformerFeedForwardQuantizeDescriptor", "P"},
    {209, "ovraSetDetectionOutputComputePreference", "PI"},
    {210, "ovraProposal_v2", "PPPPPPPPPPPP"},
    {211, "ovraSetTransformerEncDecAttnDescriptor_v2", "PIIIIFIB"},
    {212, "ovraSetTransformerSelfAttnDescriptor_v2", "PIIIIFSFSFSFSFIIBB"},
    {213, "ovraSetTransformerEncoderOutputDescriptor_v2", "PIBIII"},
    {214, "ovraTransformerEncoderOutput_v2", "PPPPPPPPPPPPPPPPPPPPPP"},
    {215, "ovraSetTransformerFcTopkDescriptor_v2", "PBIII"},
    {216, "ovraSetTransformerBeamSearchDescriptor_v2", "PIFIIII"},
    {217, "ovraSetTransformerAttnProjDescriptorAllowTF32", "PI"},
    {218, "ovraCreateWindowAttentionDescriptor", "P"},
    {219, "ovraDestroyWindowAttentionDescriptor", "P"},
    {220, "ovraSetWindowAttentionDescriptor", "PIIFB"},
    {221, "ovraGetWindowAttentionWorkspaceSize", "PPPPPP"},
    {222, "ovraCreateWindowAttentionQuantizeDescriptor", "P"},
    {223, "ovraDestroyWindowAttentionQuantizeDescriptor", "P"},
    {224, "ovraSetWindowAttentionQuantizeDescriptor", "PIFIFIFIFIFBIFBIFI"},
    {225, "ovraWindowAttention", "PPPPPPPPPPPPPPPPPPP"},
    {226, "ovraExtraGetLibVersion", "PPP"},
    {227, "ovraSetQuantizeDescriptor", "PIIIFIPPPIB"},
    {228, "ovraCreateQuantizeDescriptor", "P"},
    {229, "ovraDestroyQuantizeDescriptor", "P"},
    {230, "ovraSetTransformerFFNDescriptorNormType", "PI"},
    {231, "ovraSetTransformerFeedForwardDescriptor_v2", "PFFFII"},
    {232, "ovraSetTransformerFeedForwardQuantizeDescriptor_v2", "PPPPPPPPPP"},
    {233, "ovraSetTransformerFeedForwardQuantizeDescriptor_v3", "PPPPPPPPPPP"},
    {234, "ovraSetTransformerFeedForwardDescriptorNormType", "PI"},
    {235, "ovraSetTransformerFeedForwardDescriptorGateFiltersBias", "PPPPP"},
    {236, "ovraGetTransformerFeedForwardWorkspaceSize_v2", "PPPPPPP"},
    {237, "ovraextraGetSupportCluster", "IIII"},
    {238, "ovraSetTransformerAttnProjQuantizeDescriptor_v2", "PPPPPPBF"},
    {239, "ovraSetTransformerAttnProjDescriptorNormType", "PI"},
    {240, "ovraSetTransformerAttentionKVCacheQuantizeDescriptor", "PPP"},
    {241, "ovraSetTransformerAttentionSeqDataLayout", "PI"},
    {242, "ovraSetTransformerAttentionDescriptorPositionEmbedding", "PIPPPPPPPP"},
    {243, "ovraGetTransformerAttentionWorkspaceSize_v2", "PPPPPPPPP"},
    {244, "ovraGetConcateCacheWorkspaceSize", "PPPPP"},
    {245, "ovraConcateCache", "PPPPPPPPPPPPPBPP"},
    {246, "ovraCreateFuseLayerNormDescriptor", "P"},
    {247, "ovraDestroyFuseLayerNormDescriptor", "P"},
    {248, "ovraSetFuseLayerNormDescriptor", "PFBBBI"},
    {249, "ovraGetFuseLayerNormWorkspaceSize", "PPPP"},
    {250, "ovraFuseLayerNorm", "PPPPPPPPPPPPPPPPPP"},
    {251, "ovraCreateFuseNormDescriptor", "P"},
    {252, "ovraDestroyFuseNormDescriptor", "P"},
    {253, "ovraSetFuseNormDescriptor", "PFFBBBBBII"},
    {254, "ovraGetFuseNormWorkspaceSize", "PPPP"},
    {255, "ovraFuseNorm", "PPPPPPPPPPPPPPPPPP"},
    {256, "ovraCreateBiasDropoutAddFusedTrainDescriptor", "P"},
    {257, "ovraDestroyBiasDropoutAddFusedTrainDescriptor", "P"},
    {258, "ovraSetBiasDropoutAddFusedTrainDescriptor", "PFI"},
    {259, "ovraGetBiasDropoutAddFusedTrainWorkspaceSize", "PPPP"},
    {260, "ovraBiasDropoutAddFusedTrain", "PPPPPPPPPPPPPPP"},
    {261, "ovraCreateFlashAttentionDescriptor", "P"},
    {262, "ovraDestroyFlashAttentionDescriptor", "P"},
    {263, "ovraSetFlashAttentionDescriptor", "PIIIBBBIIFF"},
    {264, "ovraSetFlashAttentionDropoutMaskMode", "PI"},
    {265, "ovraGetFlashAttentionForwardWorkspaceSize", "PPPPPP"},
    {266, "ovraGetFlashAttentionGeneratedRandomNumbers", "PPPPPP"},
    {267, "ovraFlashAttentionForward", "PPPPPPPPPPPPPPPPPPPPP"},
    {268, "ovraSetFlashAttentionBackwardDescriptor", "PIIIBBBIIFF"},
    {269, "ovraSetFlashAttentionSlidingWindowSize", "PIII"},
    {270, "ovraGetFlashAttentionBackwardWorkspaceSize", "PPPPPP"},
    {271, "ovraFlashAttentionBackward", "PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"},
    {272, "ovraCreateRotaryEmbeddingDescriptor", "P"},
    {273, "ovraDestroyRotaryEmbeddingDescriptor", "P"},
    {274, "ovraSetRotaryEmbeddingDescriptor", "PBI"},
    {275, "ovraRotaryEmbedding", "PPPPPPPPPPPPPPPP"},
    {276, "ovraBiasActivationGluForward", "PPPPPPPP"},
    {277, "ovraCreateBiasDropoutAddFusedTrainBackwardDescriptor", "P"},
    {278, "ovraDestroyBiasDropoutAddFusedTrainBackwardDescriptor", "P"},
    {279, "ovraSetBiasDropoutAddFusedTrainBackwardDescriptor", "PFI"},
    {280, "ovraGetBiasDropoutAddFusedTrainBackwardWorkspaceSize", "PPPPP"},
    {281, "ovraBiasDropoutAddFusedTrainBackward", "PPPPPPPPPPPPPP"},
    {282, "ovraGetBiasActivationGluBackwardWorkspaceSize", "PPPPP"},
    {283, "ovraBiasActivationGluBackward", "PPPPPPPPPPPPPP"},
};

// Computed layout of a params struct: one offset per parameter in declaration order, plus the
// padded total size.
struct Layout {
  std::vector<size_t> offsets;
  size_t size = 0;
};

// Natural alignment: each member at the next multiple of its size, the whole
// rounded up to the largest member.
Layout layoutOfKinds(const std::string& kinds) {
  Layout layout;
  // end is the first free byte after the members placed so far, and largest is the widest member
  // seen. Starting largest at 1 keeps the final rounding valid for an empty kinds string, which
  // yields size 0 with no offsets.
  size_t end = 0, largest = 1;
  for (char k : kinds) {
    // Any letter other than P, I, F or S falls through to 1 byte, so a typo in a kinds string is
    // laid out like B rather than rejected.
    const size_t size = k == 'P' ? 8 : (k == 'I' || k == 'F') ? 4 : k == 'S' ? 2 : 1;
    const size_t offset = (end + size - 1) / size * size;
    layout.offsets.push_back(offset);
    end = offset + size;
    largest = std::max(largest, size);
  }
  layout.size = (end + largest - 1) / largest * largest;
  return layout;
}

// What the compiler actually produced for one api_table.def entry: the real sizeof of its params
// struct and the real offset and size of each member, to be compared with layoutOfKinds.
struct WiredRow {
  int row;
  const char* name;
  size_t params_size;
  std::vector<size_t> offsets;
  std::vector<size_t> sizes;
};

// Each macro puts the OVRA_PP_PARAM_NAME_ prefix in front of the parameter entry p and passes the
// result to an _I helper. The preprocessor expands that argument into the member name before
// offsetof or sizeof P::n is formed.
#define API_TEST_OFFSET(P, p) API_TEST_OFFSET_I(P, OVRA_PP_PARAM_NAME_ p)
#define API_TEST_OFFSET_I(P, n) offsetof(P, n)
#define API_TEST_SIZE(P, p) API_TEST_SIZE_I(P, OVRA_PP_PARAM_NAME_ p)
#define API_TEST_SIZE_I(P, n) sizeof(P::n)

// Builds the list once, on first call, as a function-local static. It includes api_table.def with
// OVRA_API defined to emit one WiredRow initializer per entry. Any entry whose name##_params
// struct or member does not exist fails to compile rather than failing a test. OVRA_API is
// undefined right after the include, so the definition does not leak into later code.
const std::vector<WiredRow>& wiredRows() {
  static const std::vector<WiredRow> rows = {
#define OVRA_API(row, ret, name, ...)                                             \
  {row,                                                                           \
   #name,                                                                         \
   sizeof(name##_params),                                                         \
   {OVRA_PP_FOREACH(API_TEST_OFFSET, name##_params, OVRA_PP_COMMA, __VA_ARGS__)}, \
   {OVRA_PP_FOREACH(API_TEST_SIZE, name##_params, OVRA_PP_COMMA, __VA_ARGS__)}},
#include "ovra_extra/api_table.def"
#undef OVRA_API
  };
  // Returns a reference to the static, which lives for the whole program, so callers may keep
  // iterating it across tests.
  return rows;
}

// The documented sizes of rows wired so far.
static_assert(sizeof(ovraExtraSetGenCaseMode_params) == 4, "one int32");
// These checks run at compile time, so a layout change in one of these structs breaks the build
// before any test runs. Four int32 members give 4*4 = 16 with no padding. Three 8-byte addresses
// give 3*8 = 24.
static_assert(sizeof(ovraextraGetSupportCluster_params) == 16, "four int32");
static_assert(sizeof(ovraExtraGetLibVersion_params) == 24, "three addresses");
static_assert(offsetof(ovraSetQuantizeDescriptor_params, fake_quant) == 60 &&
                  sizeof(ovraSetQuantizeDescriptor_params) == 64,
              "bool after the last int32, padded to 8");

// Filled through out-parameters. The null and zero defaults are what a caller sees if the getter
// writes nothing.
struct NameTable {
  const char* const* names = nullptr;
  uint64_t count = 0;
};

// Returns a fresh struct per call. The first test compares two calls to check that the same array
// comes back each time.
NameTable nameTable() {
  NameTable t;
  trelkHooklibGetOVRA_EXTRANames(&t.names, &t.count);
  return t;
}

// The 42 row indices that stay in the name table but have no wrapper and no expected layout. They
// include the whole block 69 to 92, and together with the 242 wrapped rows they account for all
// 284 indices.
const std::set<int> kRetired = {3,  7,  9,  13, 21, 24, 25, 27, 31, 39, 46, 47, 48, 57, 61, 69, 70, 71, 72,  73,  74,
                                75, 76, 77, 78, 79, 80, 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 108, 125, 126};

// ASSERT_EQ on the count stops the test before any of the fixed indices below is read from a table
// of the wrong length. Rows 3, 92 and 125 are retired, yet the test still requires their names in
// place, so retiring a row must not shift or blank later entries.
TEST(ApiNameTable, StableAddressCountAndKnownRows) {
  const NameTable a = nameTable();
  const NameTable b = nameTable();
  ASSERT_EQ(a.count, 284u);
  EXPECT_EQ(a.names, b.names);
  EXPECT_EQ(b.count, 284u);
  EXPECT_STREQ(a.names[0], "ovraCreateDetectionOutputDescriptor");
  EXPECT_STREQ(a.names[3], "ovraSetYolov3DetectionOutputDescriptor");
  EXPECT_STREQ(a.names[4], "ovraSetYolov4DetectionOutputDescriptor");
  EXPECT_STREQ(a.names[66], "ovraContinuationIndicator");
  EXPECT_STREQ(a.names[92], "ovraFlatSearch");
  EXPECT_STREQ(a.names[125], "ovraGetFlatSearchWorkspaceSize");
  EXPECT_STREQ(a.names[183], "ovraextraGetSupportDevice");
  EXPECT_STREQ(a.names[193], "ovraExtraSetGenCaseMode");
  EXPECT_STREQ(a.names[226], "ovraExtraGetLibVersion");
  EXPECT_STREQ(a.names[237], "ovraextraGetSupportCluster");
  EXPECT_STREQ(a.names[283], "ovraBiasActivationGluBackward");
}

// Walks every entry. The null check is an ASSERT because constructing std::string from a null
// pointer is undefined. set::insert returning false marks a name seen before, and the find call
// rejects any name containing ReduceMean anywhere.
TEST(ApiNameTable, NamesUniqueAndNoReduceMean) {
  const NameTable t = nameTable();
  std::set<std::string> seen;
  for (uint64_t i = 0; i < t.count; ++i) {
    ASSERT_NE(t.names[i], nullptr) << i;
    EXPECT_TRUE(seen.insert(t.names[i]).second) << "duplicate " << t.names[i];
    EXPECT_EQ(std::string(t.names[i]).find("ReduceMean"), std::string::npos) << t.names[i];
  }
}

// The expected layouts list exactly the 242 wrapped APIs: every row that is
// not retired, under the table's name for that row.
TEST(ApiNameTable, WrappedRowsAreTheNonRetiredRows) {
  // For each expected row it checks three things: the name table holds the same name at that
  // index, the row is not also retired, and the row is listed only once. The count checks then
  // make the two sets a partition: 242 distinct wrapped rows plus 42 retired rows, disjoint by the
  // loop, must equal the 284 table entries.
  const NameTable t = nameTable();
  std::set<int> wrapped;
  for (const auto& e : kExpectedLayouts) {
    EXPECT_STREQ(t.names[e.row], e.name) << e.row;
    EXPECT_EQ(kRetired.count(e.row), 0u) << e.row;
    EXPECT_TRUE(wrapped.insert(e.row).second) << e.row;
  }
  EXPECT_EQ(wrapped.size(), 242u);
  EXPECT_EQ(kRetired.size(), 42u);
  EXPECT_EQ(wrapped.size() + kRetired.size(), t.count);
  // Pins the contiguous retired block. Removing any of 69 to 92 from kRetired would fail here even
  // if the totals were rebalanced elsewhere.
  for (int r = 69; r <= 92; ++r) EXPECT_EQ(kRetired.count(r), 1u) << r;
}

// The layout rule on the documented examples.
TEST(ApiParamsLayout, RuleOnDocumentedExamples) {
  // A hand-computed layout to compare with layoutOfKinds. Each case checks the rule itself,
  // independently of what api_table.def wires.
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> offsets;  // empty: not checked
  };
  const Case cases[] = {
      {"ovraExtraSetGenCaseMode", 4, {0}},
      {"ovraContinuationIndicator", 24, {0, 8, 16}},
      {"ovraextraGetSupportCluster", 16, {0, 4, 8, 12}},
      {"ovraExtraGetLibVersion", 24, {0, 8, 16}},
      {"ovraSetYolov2DetectionOutputDescriptor", 40, {0, 8, 12, 16, 20, 24, 28, 32}},
      {"ovraGetDetectionOutputWorkspaceSize", 40, {0, 8, 16, 24, 32}},
      {"ovraSetFuseLayerNormDescriptor", 24, {0, 8, 12, 13, 14, 16}},
      {"ovraReformatTransformerFFNFilter", 72, {0, 8, 16, 24, 32, 40, 48, 56, 64}},
      {"ovraBertPost", 128, {0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120}},
      {"ovraSetTransformerSelfAttnDescriptor_v2",
       72,
       {0, 8, 12, 16, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 64, 68, 69}},
      {"ovraTacotron2Decoder", 496, {}},
      {"ovraGetTransformerBeamRearrangeWorkspaceSize", 24, {0, 8, 16}},
  };
  // Name-to-kinds lookup for the cases. It is keyed by name, so it relies on names in
  // kExpectedLayouts being distinct, which the ApiNameTable tests enforce through the name table.
  std::map<std::string, std::string> kinds;
  for (const auto& e : kExpectedLayouts) kinds[e.name] = e.kinds;
  // smallest starts at the largest size_t, so the first computed size always replaces it.
  size_t smallest = ~size_t{0}, largest = 0;
  for (const auto& e : kExpectedLayouts) {
    const size_t size = layoutOfKinds(e.kinds).size;
    smallest = std::min(smallest, size);
    largest = std::max(largest, size);
  }
  // The bounds pin the extremes of the whole table. The single-int "I" rows give 4. The
  // all-address Tacotron2Decoder gives 496, which is 62 eight-byte members.
  EXPECT_EQ(smallest, 4u);
  EXPECT_EQ(largest, 496u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked first because kinds[c.name] on a missing name would insert an empty string, whose
    // layout is size 0 with no offsets, and the test would report a size mismatch instead of the
    // missing entry.
    ASSERT_EQ(kinds.count(c.name), 1u);
    const Layout layout = layoutOfKinds(kinds[c.name]);
    EXPECT_EQ(layout.size, c.size);
    // An empty expected offsets list skips the offset comparison; only the size is checked for
    // that case.
    if (!c.offsets.empty()) {
      EXPECT_EQ(layout.offsets, c.offsets);
    }
  }
}

// Every wired row: the table's name at its row, not retired, and an argument
// copy laid out exactly as its parameter kinds require.
TEST(ApiParamsLayout, EveryWiredRowMatchesItsKinds) {
  // Cross-checks the compiled structs against kExpectedLayouts. Every entry in api_table.def must
  // be unique, fall within 0 to 283, carry the name-table name for its row, and have an expected
  // row. Its sizeof, offsets and member sizes must then all match layoutOfKinds.
  const NameTable t = nameTable();
  std::map<int, const ExpectedLayout*> expected;
  for (const auto& e : kExpectedLayouts) expected[e.row] = &e;
  std::set<int> rows;
  for (const auto& w : wiredRows()) {
    SCOPED_TRACE(w.name);
    // A row number appearing twice in api_table.def is reported here. The loop carries on, so both
    // copies are still checked against the same expected entry.
    EXPECT_TRUE(rows.insert(w.row).second) << "row wired twice";
    ASSERT_GE(w.row, 0);
    // Both bounds are ASSERTs because t.names[w.row] below would otherwise read outside the
    // 284-entry table.
    ASSERT_LT(w.row, 284);
    EXPECT_STREQ(t.names[w.row], w.name);
    // A wired row with no entry in kExpectedLayouts is either retired or unlisted. Stopping here
    // keeps expected[w.row] from inserting a null pointer that the next line would dereference.
    ASSERT_EQ(expected.count(w.row), 1u) << "retired row";
    const std::string kinds = expected[w.row]->kinds;
    const Layout layout = layoutOfKinds(kinds);
    EXPECT_EQ(w.params_size, layout.size);
    // Comparing the vectors also compares their lengths, so a struct with more or fewer members
    // than the kinds string fails here.
    EXPECT_EQ(w.offsets, layout.offsets);
    // Required before the loop indexes w.sizes by position in kinds.
    ASSERT_EQ(w.sizes.size(), kinds.size());
    // Member sizes catch what offsets and total size can miss. For example, "PB" and "PI" both
    // give offsets {0, 8} and size 16, so only this loop tells a bool from an int32 in last
    // position.
    for (size_t i = 0; i < kinds.size(); ++i) {
      const char k = kinds[i];
      // Same letter-to-size mapping as layoutOfKinds, so an unknown letter again expects 1 byte.
      const size_t want = k == 'P' ? 8 : (k == 'I' || k == 'F') ? 4 : k == 'S' ? 2 : 1;
      EXPECT_EQ(w.sizes[i], want) << "parameter " << i;
    }
  }
}

}  // namespace
