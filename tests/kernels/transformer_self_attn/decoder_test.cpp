// The arch-372 decoder: every check with its line and status (nothing
// launched), the launch policy by cluster limit, the kernel instance and its
// arguments.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "self_attn_test_util.h"
#include "support/child_process.h"

namespace {

using namespace sa_test;
using ovra_extra::self_attn::decoderAttention_370;
using ovra_test::Descriptor;

// The arch-372 decoder of a call, called directly (no capture, no retry).
ovraStatus_t runDecoder370(ovraHandle_t handle, DecoderCall& c) {
  // Passes every pointer and descriptor in the order the decoder takes them: query, key and value
  // weights, then their biases, the output weight and bias, norm scale and bias, current index,
  // both caches, best beams and output. A refusal therefore shows only the decoder's own status
  // and log lines.
  return decoderAttention_370(handle, c.desc, c.desc_input, c.input, c.desc_weight[0], c.weight[0], c.desc_weight[1],
                              c.weight[1], c.desc_weight[2], c.weight[2], c.desc_bias[0], c.bias[0], c.desc_bias[1],
                              c.bias[1], c.desc_bias[2], c.bias[2], c.desc_weight[3], c.weight[3], c.desc_bias[3],
                              c.bias[3], c.desc_norm_scale, c.norm_scale, c.desc_norm_bias, c.norm_bias,
                              c.desc_curr_idx, c.curr_idx, c.desc_key_cache, c.key_cache, c.desc_value_cache,
                              c.value_cache, c.desc_best_beams, c.best_beams, c.desc_output, c.output);
}

// Builds the exact line a failed decoder check logs: the fixed prefix, the expression as the
// decoder spells it, then a period and a space. For example, failed("beam_size > 0") expects
// "ovraTransformerSelfAttn check failed: beam_size > 0. ". Rows that expect two lines append
// another line to it.
std::string failed(const std::string& expression) {
  return ovra_test::errorLine("ovraTransformerSelfAttn check failed: " + expression + ". ");
}

// Adds a descriptor pool to the fixture. Check rows can then swap in tensors whose shape or type
// no DecoderLayer produces.
class SelfAttnDecoderChecks : public DrySelfAttnTest {
 protected:
  // Descriptors of odd shapes that live as long as the test.
  ovraTensorDescriptor_t desc(ovraDataType_t t, std::vector<int64_t> dims) {
    // The unique_ptr owns the Descriptor, so the raw handle returned below stays valid when pool_
    // reallocates: only the smart pointers move, not the descriptors.
    pool_.push_back(std::make_unique<Descriptor>(t, std::move(dims)));
    return pool_.back()->desc;
  }
  // Filled by desc() and emptied only when the fixture is destroyed, so every descriptor a row
  // makes outlives the call that reads it.
  std::vector<std::unique_ptr<Descriptor>> pool_;
};

// One refused call: a change to the layer before the call is built, an optional change to the
// built call, and the whole log the refusal must write.
struct CheckRow {
  // Rows are listed in rising order. Several rows may share a number when they reach one check
  // through different inputs.
  int number;  // as the decoder's checks count them
  // Always called, so every row supplies one; rows that only change the call pass none.
  std::function<void(DecoderLayer&)> on_layer;
  // May be nullptr when the layer change alone trips the check; the loop tests it before calling.
  std::function<void(DecoderCall&)> on_call;
  // The full expected log; one row joins several lines.
  std::string lines;
};

// Each row starts from a default layer that passes every check and changes one thing. It must then
// be refused with BAD_PARAM, exactly its lines and no launch. Because every other check still
// passes, a row pins where its check sits. Where a row breaks two conditions, only the one checked
// first is logged, since the first failure ends the call.
TEST_F(SelfAttnDecoderChecks, EveryCheckInItsOrder) {
  // Shorthand for the pooled maker; it captures this, so the descriptors belong to the fixture and
  // not to the lambda.
  auto d = [this](ovraDataType_t t, std::vector<int64_t> dims) { return desc(t, std::move(dims)); };
  // Structure 4 has a layer norm, unlike structure 1. The rows that break the norm tensors or
  // layernorm_mode run under it.
  auto pre = [](DecoderLayer& l) { l.mode = 4; };
  // Leaves the default layer unchanged.
  auto none = [](DecoderLayer&) {};
  // The order follows the decoder: null checks on descriptors, then on data, then the bias and
  // norm tensors, ranks, types, sizes and finally the ties between tensors.
  const std::vector<CheckRow> rows = {
      {2, none, [](DecoderCall& c) { c.desc = nullptr; }, failed("self_attn_desc != NULL")},
      {3, none, [](DecoderCall& c) { c.desc_input = nullptr; }, failed("desc_input != NULL")},
      {4, none, [](DecoderCall& c) { c.desc_weight[0] = nullptr; }, failed("desc_qweight != NULL")},
      {5, none, [](DecoderCall& c) { c.desc_weight[1] = nullptr; }, failed("desc_kweight != NULL")},
      {6, none, [](DecoderCall& c) { c.desc_weight[2] = nullptr; }, failed("desc_vweight != NULL")},
      {7, none, [](DecoderCall& c) { c.desc_weight[3] = nullptr; }, failed("desc_woweight != NULL")},
      {8, none, [](DecoderCall& c) { c.desc_output = nullptr; }, failed("desc_output != NULL")},
      {9, none, [](DecoderCall& c) { c.input = nullptr; }, failed("input != NULL")},
      {10, none, [](DecoderCall& c) { c.weight[0] = nullptr; }, failed("qweight != NULL")},
      {11, none, [](DecoderCall& c) { c.weight[1] = nullptr; }, failed("kweight != NULL")},
      {12, none, [](DecoderCall& c) { c.weight[2] = nullptr; }, failed("vweight != NULL")},
      {13, none, [](DecoderCall& c) { c.weight[3] = nullptr; }, failed("woweight != NULL")},
      {14, none, [](DecoderCall& c) { c.output = nullptr; }, failed("output != NULL")},
      {15, none, [](DecoderCall& c) { c.output = const_cast<void*>(c.input); }, failed("input != output")},
      {16, none, [](DecoderCall& c) { c.desc_curr_idx = nullptr; }, failed("desc_curr_idx != NULL")},
      {17, none, [](DecoderCall& c) { c.desc_key_cache = nullptr; }, failed("desc_key_cache != NULL")},
      {18, none, [](DecoderCall& c) { c.desc_value_cache = nullptr; }, failed("desc_value_cache != NULL")},
      {19, none, [](DecoderCall& c) { c.desc_best_beams = nullptr; }, failed("desc_best_beams_cache != NULL")},
      {20, none, [](DecoderCall& c) { c.curr_idx = nullptr; }, failed("curr_idx != NULL")},
      {21, none, [](DecoderCall& c) { c.key_cache = nullptr; }, failed("key_cache != NULL")},
      {22, none, [](DecoderCall& c) { c.value_cache = nullptr; }, failed("value_cache != NULL")},
      {23, none, [](DecoderCall& c) { c.best_beams = nullptr; }, failed("best_beams_cache != NULL")},
      // Bias descriptors before bias data.
      {24, none,
       [](DecoderCall& c) {
         // The data is nulled too, yet only the descriptor line is logged: the call stops at the
         // first failed check, so "qbias != NULL" never appears.
         c.desc_bias[0] = nullptr;
         c.bias[0] = nullptr;
       },
       failed("desc_qbias != NULL")},
      {25, none, [](DecoderCall& c) { c.desc_bias[1] = nullptr; }, failed("desc_kbias != NULL")},
      {26, none, [](DecoderCall& c) { c.desc_bias[2] = nullptr; }, failed("desc_vbias != NULL")},
      {27, none, [](DecoderCall& c) { c.desc_bias[3] = nullptr; }, failed("desc_wobias != NULL")},
      {28, none, [](DecoderCall& c) { c.bias[0] = nullptr; }, failed("qbias != NULL")},
      {29, none, [](DecoderCall& c) { c.bias[1] = nullptr; }, failed("kbias != NULL")},
      {30, none, [](DecoderCall& c) { c.bias[2] = nullptr; }, failed("vbias != NULL")},
      {31, none, [](DecoderCall& c) { c.bias[3] = nullptr; }, failed("wobias != NULL")},
      // Norm data before norm descriptors.
      {32, pre,
       [](DecoderCall& c) {
         // Both are nulled, but only the data line is logged. The descriptor check comes later and
         // is never reached.
         c.norm_scale = nullptr;
         c.desc_norm_scale = nullptr;
       },
       failed("norm_scale != NULL")},
      {33, pre, [](DecoderCall& c) { c.norm_bias = nullptr; }, failed("norm_bias != NULL")},
      {34, pre, [](DecoderCall& c) { c.desc_norm_scale = nullptr; }, failed("desc_norm_scale != NULL")},
      {35, pre, [](DecoderCall& c) { c.desc_norm_bias = nullptr; }, failed("desc_norm_bias != NULL")},
      {36, none,
       [&](DecoderCall& c) {
         // The default input has three dimensions, such as 2 x 2 x 512. A rank-2 shape fails
         // before any size is compared.
         c.desc_input = d(F, {4, 512});
       },
       failed("input_num_dim == 3")},
      {37, none,
       [&](DecoderCall& c) {
         c.desc_output = d(F, {4, 512});
       },
       failed("output_num_dim == 3")},
      {38, none,
       [&](DecoderCall& c) {
         // Same shape as the default output but half, beside a float input.
         c.desc_output = d(H, {2, 2, 512});
       },
       failed("output_dtype == input_dtype")},
      {39, none,
       [&](DecoderCall& c) {
         // Only two cache layouts are taken. The 4-D one is {batch, beam, max_decode_len,
         // hidden_size}, and the 5-D one splits hidden into 8 x 64, as the later rows show. A 3-D
         // cache matches neither.
         c.desc_key_cache = d(F, {2, 2, 3072});
       },
       failed("key_cache_num_dim == 4 || key_cache_num_dim == 5")},
      {40, [](DecoderLayer& l) { l.mode = 0; }, nullptr, failed("self_attn_desc->use_residual == true")},
      {41, none,
       [&](DecoderCall& c) {
         // Batch and beam are read from the key cache's first two dimensions. These rows change
         // only the key cache and still fail the batch and beam checks.
         c.desc_key_cache = d(F, {0, 2, 6, 512});
       },
       failed("batch_size > 0")},
      {42, none,
       [&](DecoderCall& c) {
         c.desc_key_cache = d(F, {2, 0, 6, 512});
       },
       failed("beam_size > 0")},
      {43, none,
       [&](DecoderCall& c) {
         // Batch 1 keeps the product small, so only the per-beam limit of 32 is crossed.
         c.desc_key_cache = d(F, {1, 33, 6, 512});
       },
       failed("beam_size <= 32")},
      {44, none,
       [&](DecoderCall& c) {
         // 1025 x 1 passes both single-dimension checks and fails only the product limit of 1024.
         c.desc_key_cache = d(F, {1025, 1, 6, 512});
       },
       failed("batch_size * beam_size <= 1024")},
      {44, none,
       [&](DecoderCall& c) {
         // 2^30 x 32 = 2^35. Taken modulo 2^32 that is 0, which is under 1024 and would pass if
         // the product wrapped in 32 bits. The expected refusal shows the product is formed
         // without wrapping.
         c.desc_key_cache = d(F, {1 << 30, 32, 6, 512});
       },
       failed("batch_size * beam_size <= 1024")},
      {45, none,
       [&](DecoderCall& c) {
         // A 5-D cache of 8 heads of 64 fixes hidden at 512. A 256-wide input fails the fixed
         // hidden_size of 512.
         c.desc_key_cache = d(F, {2, 2, 8, 6, 64});
         c.desc_input = d(F, {2, 2, 256});
       },
       failed("hidden_size == 512")},
      {46,
       [](DecoderLayer& l) {
         // The layer is built as 16 heads of 32, while the 5-D cache holds 64 per head, so the
         // head size check fires first.
         l.heads = 16;
         l.head_size = 32;
       },
       [&](DecoderCall& c) {
         c.desc_key_cache = d(F, {2, 2, 8, 6, 64});
       },
       failed("head_size_qk == 64")},
      {47, none,
       [&](DecoderCall& c) {
         c.desc_key_cache = d(F, {2, 2, 8, 6, 64});
         // Only head_size_v disagrees with the 5-D cache; head_size_qk still matches it.
         c.desc->head_size_v = 32;
       },
       failed("head_size_v == 64")},
      {48, none,
       [&](DecoderCall& c) {
         c.desc_key_cache = d(F, {2, 2, 8, 6, 64});
         // A descriptor of 4 heads against a cache that holds 8.
         c.desc->head_num = 4;
       },
       failed("head_num == 8")},
      {49, none, [](DecoderCall& c) { c.desc->head_size_v = 32; }, failed("head_size_qk == head_size_v")},
      {50,
       [](DecoderLayer& l) {
         // 4 x 128 still makes 512, but it is neither allowed pairing. The pairing check catches
         // it with the default 4-D caches.
         l.heads = 4;
         l.head_size = 128;
       },
       nullptr, failed("(head_num == 8 && head_size_qk == 64) || (head_num == 16 && head_size_qk == 32)")},
      {51, none,
       [&](DecoderCall& c) {
         c.desc_key_cache = d(F, {2, 2, 0, 512});
       },
       failed("max_decode_len > 0")},
      {52, none,
       [&](DecoderCall& c) {
         // 513 is the longest cache accepted, as ShapesThatPass confirms; 514 is one past it.
         c.desc_key_cache = d(F, {2, 2, 514, 512});
       },
       failed("max_decode_len <= 513")},
      {53, none,
       [&](DecoderCall& c) {
         // The best-beams cache's middle dimension is ngroup, and zero is refused.
         c.desc_best_beams = d(I8, {2, 0, 2});
       },
       failed("ngroup > 0")},
      {54,
       [](DecoderLayer& l) {
         // A cache of 4 with ngroup 5 breaks the bound against max_decode_len before the fixed
         // bound of 6 is reached.
         l.max_len = 4;
         l.step = 1;
       },
       [&](DecoderCall& c) {
         c.desc_best_beams = d(I8, {2, 5, 2});
       },
       failed("ngroup <= max_decode_len")},
      {55, [](DecoderLayer& l) { l.max_len = 8; },
       [&](DecoderCall& c) {
         // With a cache of 8, seven groups pass the cache bound and fail only the fixed bound of
         // 6.
         c.desc_best_beams = d(I8, {2, 7, 2});
       },
       failed("ngroup <= 6")},
      {56, none,
       [&](DecoderCall& c) {
         // An output of 4 x 2 rows against an input of 2 x 2.
         c.desc_output = d(F, {4, 2, 512});
       },
       failed("input_dim[0] == output_dim[0]")},
      {57, none,
       [&](DecoderCall& c) {
         c.desc_output = d(F, {2, 1, 512});
       },
       failed("input_dim[1] == output_dim[1]")},
      {58, none,
       [&](DecoderCall& c) {
         c.desc_output = d(F, {2, 2, 256});
       },
       failed("input_dim[2] == output_dim[2]")},
      {59, [](DecoderLayer& l) { l.w = I8; }, nullptr,
       failed("(weight_type != OVRA_DTYPE_INT16 && weight_type != OVRA_DTYPE_INT8)")},
      {59, [](DecoderLayer& l) { l.w = I16; }, nullptr,
       failed("(weight_type != OVRA_DTYPE_INT16 && weight_type != OVRA_DTYPE_INT8)")},
      {60, [](DecoderLayer& l) { l.in = I32; }, nullptr,
       failed("input_type == OVRA_DTYPE_FLOAT || input_type == OVRA_DTYPE_HALF")},
      {61, [](DecoderLayer& l) { l.kv = I8; }, nullptr,
       failed("kv_type == OVRA_DTYPE_FLOAT || kv_type == OVRA_DTYPE_HALF")},
      {62, [](DecoderLayer& l) { l.in = H; }, nullptr, failed("kv_type == OVRA_DTYPE_HALF")},
      {63, none,
       [&](DecoderCall& c) {
         // With 5-D caches and float weights, the expected line demands an integer weight type.
         // The 4-D default instead demands a non-integer weight type.
         c.desc_key_cache = d(F, {2, 2, 8, 6, 64});
         // Both caches share the 5-D descriptor, so the weight type is the only thing wrong.
         c.desc_value_cache = c.desc_key_cache;
       },
       failed("(weight_type == OVRA_DTYPE_INT16 || weight_type == OVRA_DTYPE_INT8)")},
      {64, [](DecoderLayer& l) { l.w = I32; }, nullptr,
       failed("(weight_type == OVRA_DTYPE_FLOAT || weight_type == OVRA_DTYPE_HALF || weight_type == "
              "OVRA_DTYPE_INT16 || weight_type == OVRA_DTYPE_INT8)")},
      {65, [](DecoderLayer& l) { l.mode = 7; }, nullptr,
       failed("(self_attn_desc->layernorm_res_mode == OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL || "
              "self_attn_desc->layernorm_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL)")},
      {66, none,
       [&](DecoderCall& c) {
         // A half value cache beside a float key cache.
         c.desc_value_cache = d(H, {2, 2, 6, 512});
       },
       failed("key_cache_dtype == value_cache_dtype")},
      {67, none,
       [&](DecoderCall& c) {
         // Input and output are replaced together so the input-output checks pass. Only the tie to
         // the cache fails: 3 is neither batch 2 nor batch x beam 4.
         c.desc_input = c.desc_output = d(F, {3, 2, 512});
       },
       failed("input_dim[0] == batch_size || input_dim[0] == batch_size * beam_size")},
      {68, none,
       [&](DecoderCall& c) {
         // A middle dimension of 3 is neither the beam of 2 nor 1.
         c.desc_input = c.desc_output = d(F, {2, 3, 512});
       },
       failed("input_dim[1] == beam_size || input_dim[1] == 1")},
      {69, none,
       [&](DecoderCall& c) {
         // 2 x 1 passes both single-dimension forms, but 2 rows are not batch x beam = 4.
         c.desc_input = c.desc_output = d(F, {2, 1, 512});
       },
       failed("input_dim[0] * input_dim[1] == batch_size * beam_size")},
      {70, none,
       [&](DecoderCall& c) {
         // Each of the four weights must be a 2-D hidden x hidden tensor. The query weight's rank
         // and both sizes are checked; the other three are also checked for type, each in turn.
         c.desc_weight[0] = d(F, {512, 512, 1});
       },
       failed("qweight_num_dim == 2")},
      {71, none,
       [&](DecoderCall& c) {
         c.desc_weight[0] = d(F, {256, 512});
       },
       failed("qweight_dim[0] == hidden_size")},
      {72, none,
       [&](DecoderCall& c) {
         c.desc_weight[0] = d(F, {512, 256});
       },
       failed("qweight_dim[1] == hidden_size")},
      {73, none,
       [&](DecoderCall& c) {
         // The key, value and output weights must match the weight type.
         c.desc_weight[1] = d(H, {512, 512});
       },
       failed("kweight_dtype == weight_type")},
      {74, none, [&](DecoderCall& c) { c.desc_weight[1] = d(F, {512}); }, failed("kweight_num_dim == 2")},
      {75, none,
       [&](DecoderCall& c) {
         c.desc_weight[1] = d(F, {256, 512});
       },
       failed("kweight_dim[0] == hidden_size")},
      {76, none,
       [&](DecoderCall& c) {
         c.desc_weight[1] = d(F, {512, 256});
       },
       failed("kweight_dim[1] == hidden_size")},
      {77, none,
       [&](DecoderCall& c) {
         c.desc_weight[2] = d(H, {512, 512});
       },
       failed("vweight_dtype == weight_type")},
      {78, none, [&](DecoderCall& c) { c.desc_weight[2] = d(F, {512}); }, failed("vweight_num_dim == 2")},
      {79, none,
       [&](DecoderCall& c) {
         c.desc_weight[2] = d(F, {256, 512});
       },
       failed("vweight_dim[0] == hidden_size")},
      {80, none,
       [&](DecoderCall& c) {
         c.desc_weight[2] = d(F, {512, 256});
       },
       failed("vweight_dim[1] == hidden_size")},
      {81, none,
       [&](DecoderCall& c) {
         c.desc_weight[3] = d(H, {512, 512});
       },
       failed("oweight_dtype == weight_type")},
      {82, none, [&](DecoderCall& c) { c.desc_weight[3] = d(F, {512}); }, failed("oweight_num_dim == 2")},
      {83, none,
       [&](DecoderCall& c) {
         c.desc_weight[3] = d(F, {256, 512});
       },
       failed("oweight_dim[0] == hidden_size")},
      {84, none,
       [&](DecoderCall& c) {
         c.desc_weight[3] = d(F, {512, 256});
       },
       failed("oweight_dim[1] == hidden_size")},
      {85, none, [&](DecoderCall& c) { c.desc_curr_idx = d(F, {1}); }, failed("curr_idx_dtype == OVRA_DTYPE_INT32")},
      {86, none,
       [&](DecoderCall& c) {
         // curr_idx must be a single int32. Its type, rank and length are separate checks, logged
         // in that order.
         c.desc_curr_idx = d(I32, {1, 1});
       },
       failed("curr_idx_num_dim == 1")},
      {87, none, [&](DecoderCall& c) { c.desc_curr_idx = d(I32, {2}); }, failed("curr_idx_dim[0] == 1")},
      {88, none, [&](DecoderCall& c) { c.desc_bias[0] = d(H, {512}); }, failed("qbias_dtype == input_type")},
      {89, none, [&](DecoderCall& c) { c.desc_bias[0] = d(F, {1, 512}); }, failed("qbias_num_dim == 1")},
      {90, none, [&](DecoderCall& c) { c.desc_bias[0] = d(F, {256}); }, failed("qbias_dim[0] == hidden_size")},
      {91, none, [&](DecoderCall& c) { c.desc_bias[1] = d(H, {512}); }, failed("kbias_dtype == input_type")},
      {92, none, [&](DecoderCall& c) { c.desc_bias[1] = d(F, {1, 512}); }, failed("kbias_num_dim == 1")},
      {93, none, [&](DecoderCall& c) { c.desc_bias[1] = d(F, {256}); }, failed("kbias_dim[0] == hidden_size")},
      {94, none, [&](DecoderCall& c) { c.desc_bias[2] = d(H, {512}); }, failed("vbias_dtype == input_type")},
      {95, none, [&](DecoderCall& c) { c.desc_bias[2] = d(F, {1, 512}); }, failed("vbias_num_dim == 1")},
      {96, none, [&](DecoderCall& c) { c.desc_bias[2] = d(F, {256}); }, failed("vbias_dim[0] == hidden_size")},
      {97, none, [&](DecoderCall& c) { c.desc_bias[3] = d(H, {512}); }, failed("obias_dtype == input_type")},
      {98, none, [&](DecoderCall& c) { c.desc_bias[3] = d(F, {1, 512}); }, failed("obias_num_dim == 1")},
      {99, none, [&](DecoderCall& c) { c.desc_bias[3] = d(F, {256}); }, failed("obias_dim[0] == hidden_size")},
      {100, pre, [&](DecoderCall& c) { c.desc_norm_scale = d(H, {512}); }, failed("norm_scale_dtype == input_type")},
      {101, pre, [&](DecoderCall& c) { c.desc_norm_scale = d(F, {1, 512}); }, failed("norm_scale_num_dim == 1")},
      {102, pre, [&](DecoderCall& c) { c.desc_norm_scale = d(F, {256}); }, failed("norm_scale_dim[0] == hidden_size")},
      {103, pre, [&](DecoderCall& c) { c.desc_norm_bias = d(H, {512}); }, failed("norm_bias_dtype == input_type")},
      {104, pre, [&](DecoderCall& c) { c.desc_norm_bias = d(F, {1, 512}); }, failed("norm_bias_num_dim == 1")},
      {105, pre, [&](DecoderCall& c) { c.desc_norm_bias = d(F, {256}); }, failed("norm_bias_dim[0] == hidden_size")},
      {106, none, [&](DecoderCall& c) { c.desc_best_beams = d(I32, {2, 2, 2}); },
       failed("best_beams_cache_dtype == OVRA_DTYPE_INT8")},
      {107, none, [&](DecoderCall& c) { c.desc_best_beams = d(I8, {2, 2}); }, failed("best_beams_cache_num_dim == 3")},
      {108, none, [&](DecoderCall& c) { c.desc_best_beams = d(I8, {1, 2, 2}); },
       failed("best_beams_cache_dim[0] >= batch_size")},
      {109, none, [&](DecoderCall& c) { c.desc_best_beams = d(I8, {2, 2, 3}); },
       failed("best_beams_cache_dim[2] == beam_size")},
      {111, none, [&](DecoderCall& c) { c.desc_value_cache = d(F, {2, 2, 6, 512, 1}); },
       failed("value_cache_num_dim == key_cache_num_dim")},
      {112, none, [&](DecoderCall& c) { c.desc_value_cache = d(F, {3, 2, 6, 512}); },
       failed("value_cache_dim[0] == key_cache_dim[0]")},
      {113, none, [&](DecoderCall& c) { c.desc_value_cache = d(F, {2, 3, 6, 512}); },
       failed("value_cache_dim[1] == key_cache_dim[1]")},
      {114, none, [&](DecoderCall& c) { c.desc_value_cache = d(F, {2, 2, 7, 512}); },
       failed("value_cache_dim[2] == key_cache_dim[2]")},
      {115, none, [&](DecoderCall& c) { c.desc_value_cache = d(F, {2, 2, 6, 256}); },
       failed("value_cache_dim[3] == key_cache_dim[3]")},
      {116, pre, [](DecoderCall& c) { c.desc->layernorm_mode = OVRA_TRANSFORMER_POST_LAYERNORM; },
       ovra_test::errorLine("ovraTransformerSelfAttn: when key/value cache have shape {batch, beam, max_decode_len, "
                            "hidden_size}, OVRA_TRANSFORMER_POST_LAYERNORM is currently not supported.")},
      {117, pre, [](DecoderCall& c) { c.desc->layernorm_mode = static_cast<ovraTransformerLayernormMode_t>(3); },
       errorLines({"ovraTransformerSelfAttn: Check failed: layernorm_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM,",
                   "OVRA_TRANSFORMER_PRE_LAYERNORM or", "OVRA_TRANSFORMER_POST_LAYERNORM"})},
      {118, none, [&](DecoderCall& c) { c.desc_key_cache = c.desc_value_cache = d(F, {2, 2, 6, 256}); },
       failed("value_cache_dim[3] == hidden_size")},
      // After check 118: every tensor 256 (or 1024) wide, but the kernels' rows are 8 x 64.
      {118, [](DecoderLayer& l) { l.heads = 4; }, [](DecoderCall& c) { c.desc->head_num = 8; },
       failed("hidden_size == head_num * head_size_qk")},
      {118, [](DecoderLayer& l) { l.heads = 16; }, [](DecoderCall& c) { c.desc->head_num = 8; },
       failed("hidden_size == head_num * head_size_qk")},
  };
  for (const CheckRow& r : rows) {
    SCOPED_TRACE("check " + std::to_string(r.number));
    // A fresh layer per row, so one row's change never reaches the next.
    DecoderLayer l;
    l.random = false;
    // A cache of 6 matches the shapes the rows build, such as {2, 2, 6, 512}. A replaced
    // descriptor therefore differs from the call only where the row means it to.
    l.max_len = 6;
    // The layer is changed before DecoderCall exists because the call builds its tensors from it.
    r.on_layer(l);
    DecoderCall c(l);
    // on_call is null for rows whose layer change alone triggers the check.
    if (r.on_call) r.on_call(c);
    // Discards the lines left from building the call, so only the decoder's lines are compared.
    takeLog();
    // Clears the launch record so the count below covers this call alone.
    emu::clearLaunchLog();
    EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), r.lines);
    // Every check finishes before anything is enqueued.
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// All tensors are valid, so a null handle alone yields BAD_PARAM and exactly one line, the handle
// check.
TEST_F(SelfAttnDecoderChecks, NullHandleDoesNotReadTheQueue) {
  DecoderLayer l;
  l.random = false;
  DecoderCall c(l);
  takeLog();
  EXPECT_EQ(runDecoder370(nullptr, c), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), failed("handle != NULL"));
}

// Under structure 1 with the bias flag off, the bias and norm tensors may all be null, descriptors
// and data alike. The call still succeeds and launches once.
TEST_F(SelfAttnDecoderChecks, OptionalTensorsAreNotLookedAt) {
  DecoderLayer l;
  l.random = false;
  l.bias = false;
  DecoderCall c(l);
  // Only the descriptors are cleared here; any bias data pointers the call holds stay as built.
  for (int p = 0; p < 4; ++p) c.desc_bias[p] = nullptr;
  c.desc_norm_scale = c.desc_norm_bias = nullptr;  // no layer norm on structure 1
  c.norm_scale = c.norm_bias = nullptr;
  takeLog();
  EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
  // Bias pointers the caller passed without the bias flag reach the kernel as NULL.
  const emu::LaunchRecord r = ovra_test::onlyLaunch();
  for (int i = 7; i <= 10; ++i) EXPECT_EQ(r.args[i].ptr, nullptr) << i;
  EXPECT_EQ(r.args[20].ptr, nullptr);
}

// Layers at the edges of the checks that must still launch. Each row sits at the limit its name
// gives, such as beam 32 x batch 32 reaching exactly the 1024 product limit.
TEST_F(SelfAttnDecoderChecks, ShapesThatPass) {
  struct Row {
    const char* name;
    std::function<void(DecoderLayer&)> on_layer;
  };
  const Row rows[] = {
      {"flat input", [](DecoderLayer& l) { l.flat_input = true; }},
      {"sixteen heads of 32",
       [](DecoderLayer& l) {
         l.heads = 16;
         l.head_size = 32;
       }},
      {"eight heads of 64, hidden 1024 unlinked", [](DecoderLayer&) {}},
      {"beam 32, product 1024",
       [](DecoderLayer& l) {
         // 32 x 32 = 1024, exactly the product limit.
         l.beam = 32;
         l.batch = 32;
         l.ngroup = 1;
       }},
      {"longest cache",
       [](DecoderLayer& l) {
         // The largest cache length and the largest ngroup together.
         l.max_len = 513;
         l.ngroup = 6;
       }},
      {"float input with half caches", [](DecoderLayer& l) { l.kv = H; }},
      {"half weights with float input", [](DecoderLayer& l) { l.w = H; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    DecoderLayer l;
    l.random = false;
    r.on_layer(l);
    DecoderCall c(l);
    EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
  }
  // More best-beam rows than the batch are fine; a wider 4-D hidden size is tied to the weights only.
  DecoderLayer l;
  l.random = false;
  DecoderCall c(l);
  // Five best-beam rows for a batch of 2. The check asks only dim[0] >= batch_size.
  c.desc_best_beams = desc(I8, {5, 2, 2});
  EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
}

// ---- arch gate and launch policy ------------------------------------------------------------------

class SelfAttnDecoderLaunch : public DrySelfAttnTest {};

// QDX270 passes the series check but fails the exact arch == OVRA_QDX370 test. QDX220 and QDX290
// fail the series check itself. Either way the policy failure line follows, and nothing launches.
TEST_F(SelfAttnDecoderLaunch, ArchGate) {
  struct Row {
    const char* model;
    std::string lines;
  };
  const std::string policy = failed("policy_func_ret == OVRA_STATUS_SUCCESS");
  const Row rows[] = {
      {"QDX270", failed("arch == OVRA_QDX370") + policy},
      {"QDX220",
       ovra_test::errorLine("ovraTransformerSelfAttn arch check failed: Only support OVRA_QDX270, OVRA_QDX370 series") +
           policy},
      {"QDX290",
       ovra_test::errorLine("ovraTransformerSelfAttn arch check failed: Only support OVRA_QDX270, OVRA_QDX370 series") +
           policy},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.model);
    useModel(r.model);
    DecoderLayer l;
    l.random = false;
    DecoderCall c(l);
    takeLog();
    EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), r.lines);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// The cluster limit picks the launch. At 4 or 6 clusters there is one Union4 launch, and at 8 or
// 16 one Union8 launch of 32 x 1. Every other tested limit (1, 2, 3, 5, 10, 12) is refused with no
// launch. Both head layouts behave the same.
TEST_F(SelfAttnDecoderLaunch, ClusterRule) {
  ASSERT_TRUE(emu::setDeviceAttribute(0, 517, 16));  // room for a limit of 16
  const std::string refused =
      ovra_test::errorLine("ovraTransformerSelfAttn: decoder self attention requires at least 4 clusters.") +
      failed("policy_func_ret == OVRA_STATUS_SUCCESS");
  // Limits below four, the accepted values, and values between and beyond them.
  for (int clusters : {1, 2, 3, 4, 5, 6, 8, 10, 12, 16}) {
    SCOPED_TRACE(clusters);
    ASSERT_TRUE(emu::setClusterLimit(0, clusters));
    for (int heads : {8, 16}) {
      DecoderLayer l;
      l.random = false;
      l.heads = heads;
      // hidden stays 512: 8 heads of 64 or 16 heads of 32, the two allowed pairings.
      l.head_size = 512 / heads;
      DecoderCall c(l);
      takeLog();
      emu::clearLaunchLog();
      const ovraStatus_t st = runDecoder370(handle, c);
      if (clusters == 4 || clusters == 6) {
        ASSERT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
        ovra_test::expectLaunch(
            ovra_test::onlyLaunch(),
            "_Z32qdx370Union4DecoderSelfAttentionIfffEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_"
            "S1_iiiiibPviS1_S2_i14ovraDataType_tS3_S3_",
            VUSK_FUNC_TYPE_UNION4, 16, 1);
      } else if (clusters == 8 || clusters == 16) {
        ASSERT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
        const emu::LaunchRecord r = ovra_test::onlyLaunch();
        // Both head layouts expect this one Union8 type and grid; the heads do not change the
        // grid.
        EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION8);
        EXPECT_EQ(r.dim.x, 32u);
        EXPECT_EQ(r.dim.y, 1u);
        // The emulator must also have accepted the recorded launch; the status alone does not show
        // that.
        EXPECT_EQ(r.error, vuskSuccess) << emu::lastErrorDetail();
      } else {
        EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
        // Two lines: the cluster refusal, then the policy failure.
        EXPECT_EQ(takeLog(), refused);
        EXPECT_EQ(emu::launchCount(), 0u);
      }
    }
  }
}

// Checks which Union8 instance is chosen from the three data types and the flag, and where each
// value lands among the 36 arguments. Row fff sits on both limits, 4 x 32 = 128 rows with a cache
// of 129, and is unflagged. 129 x 1 rows, or a cache of 130, sets the flag.
TEST_F(SelfAttnDecoderLaunch, InstanceAndArguments) {
  struct Row {
    ovraDataType_t in, w, kv;
    int batch, beam, max_len;
    bool flag;  // the eight-cluster instance's F
    std::string code;
  };
  // F: more than 128 rows or a cache longer than 129.
  const Row table[] = {
      {F, F, F, 4, 32, 129, false, "fff"}, {F, H, F, 129, 1, 6, true, "fDhf"}, {F, F, H, 2, 2, 130, true, "ffDh"},
      {F, H, H, 2, 2, 6, false, "fDhDh"},  {H, F, H, 2, 2, 6, false, "DhfDh"}, {H, H, H, 2, 2, 6, false, "DhDhDh"},
  };
  for (const Row& t : table) {
    SCOPED_TRACE(t.code);
    DecoderLayer l;
    l.random = false;
    l.in = t.in;
    l.w = t.w;
    l.kv = t.kv;
    l.batch = t.batch;
    l.beam = t.beam;
    l.max_len = t.max_len;
    // Mode follows the flag, so each row also fixes the norm code checked below.
    l.mode = t.flag ? 4 : 1;
    DecoderCall c(l);
    // A distinct position and scale on the key weight, so both can be found among the arguments:
    // -3 and 2.5.
    ovraSetTensorDescriptorPositionAndScale(c.desc_weight[1], -3, 2.5f);
    emu::clearLaunchLog();
    ASSERT_EQ(runDecoder370(handle, c), OVRA_STATUS_SUCCESS) << takeLog();
    const emu::LaunchRecord r = ovra_test::onlyLaunch();
    // The part of the mangled name after the template arguments, shared by every row; only the
    // type code and the flag suffix vary.
    const std::string tail =
        "EvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_S2_i14ovraDataType_tS3_S3_";
    // Row fff takes the false suffix. It is the float, float, float, false instance named in the
    // launch-error test below.
    EXPECT_EQ(r.kernel, "_Z29qdxUnion8DecoderSelfAttentionI" + t.code + (t.flag ? "Lb1E" : "Lb0E") + tail);
    ASSERT_EQ(r.args.size(), 36u);
    EXPECT_EQ(r.args[0].ptr, c.input);
    EXPECT_EQ(r.args[11].ptr, c.output);
    EXPECT_EQ(r.args[13].i, -3);
    EXPECT_EQ(r.args[17].f, 2.5);
    EXPECT_EQ(r.args[22].i, l.batch);
    EXPECT_EQ(r.args[23].i, l.beam);
    // The layer keeps its default 8 heads of 64, so these two arguments are fixed for every row.
    EXPECT_EQ(r.args[24].i, 8);
    EXPECT_EQ(r.args[25].i, t.max_len);
    EXPECT_EQ(r.args[26].i, 64);
    EXPECT_EQ(r.args[27].i, 1);  // always true
    EXPECT_EQ(r.args[29].i, l.ngroup);
    EXPECT_EQ(r.args[31].ptr, nullptr);
    EXPECT_EQ(r.args[32].i, t.flag ? 0 : -1);  // norm code
    // The last three arguments carry the raw ovraDataType_t values of input, weight and caches.
    EXPECT_EQ(r.args[33].i, t.in);
    EXPECT_EQ(r.args[34].i, t.w);
    EXPECT_EQ(r.args[35].i, t.kv);
  }
}

// An error injected when the configuration is pushed, or at the launch itself, turns the call into
// EXECUTION_FAILED. The log line names the kernel launch expression that failed.
TEST_F(SelfAttnDecoderLaunch, RefusedLaunchIsAFailure) {
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    DecoderLayer l;
    l.random = false;
    DecoderCall c(l);
    takeLog();
    emu::injectFault(site, vuskErrorUnknown);
    EXPECT_EQ(runDecoder370(handle, c), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(takeLog(),
              ovra_test::failedLaunchLine(site,
                                          "(qdxUnion8DecoderSelfAttention<float, float, float, false><<<k_dim, k_type, "
                                          "queue>>>(...))"));
    // Removes the injected error so the next site starts without it.
    emu::clearFaults();
  }
}

// ---- verbose lines --------------------------------------------------------------------------------

CHILD_TEST(SelfAttnDecoderVlogChild, LaunchLines) {
  // Runs in a child process, so the verbose key from the parent's environment applies there. It
  // sets up its own emulator: dry mode and a single QDX370.
  emu::reset();
  emu::setDryMode(true);
  emu::setDevices({"QDX370"});
  ovraHandle_t handle = nullptr;
  ovraCreate(&handle);
  // One call at 4 clusters, then one at 8, so both launch lines are logged in that order.
  for (int clusters : {4, 8}) {
    emu::setClusterLimit(0, clusters);
    DecoderLayer l;
    l.random = false;
    DecoderCall c(l);
    // The status is not checked; the parent judges only the printed lines.
    runDecoder370(handle, c);
  }
  ovraDestroy(handle);
}

// At level 5, the decoder file's own key prints both launch lines. The general
// transformer_self_attn key belongs to another file and leaves the child's output empty.
TEST(SelfAttnDecoderVlog, LaunchLinesUnderTheDecoderKey) {
  for (const char* key : {"transformer_self_attn_host_decoder_370=5", "transformer_self_attn=5"}) {
    const ovra_test::ChildResult r =
        ovra_test::runInChild("SelfAttnDecoderVlogChild.LaunchLines", {{"OVRA_CPP_VMODULE", key}});
    // A non-zero exit means the child failed; its stderr is shown.
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<std::string> want = {"[Vlog]: Launching decoder self attention 370 U4",
                                           "[Vlog]: Launching decoder self attention 370 U8"};
    if (std::string(key).find("decoder") != std::string::npos) {
      EXPECT_EQ(ovra_test::logBodies(r.out), want);
    } else {
      EXPECT_EQ(r.out, "");  // another file's key
    }
  }
}

}  // namespace
