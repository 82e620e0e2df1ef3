// The argument checks of the arch-270/370 encoder and its mask rules: every
// check's lines and status in order, what they fill in the tensor record
// and hand back, and the compute type they store into the descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;
using ovra_test::Descriptor;
using ovra_test::errorLine;

// Builds the exact log text of one failed check: the expression is wrapped in the fixed prefix and
// the trailing ". ", then passed through errorLine, so it compares equal to what takeLog()
// returns.
std::string failed(const std::string& expression) {
  return errorLine("ovraTransformerSelfAttn check failed: " + expression + ". ");
}
// Rows for the mask rules append this line to the rule's own lines. The rule logs its failure, and
// then the check of its returned status fails as well, so those rows expect two failures in one
// log.
const std::string kStatusLine = failed("check_status == OVRA_STATUS_SUCCESS");

// Records what the checks left behind: the filled tensor record, the two modes they derived, and
// the status. These are copied out so the EncoderSteps instance can be dropped before the
// comparisons.
struct Outcome {
  selfAttnTensorParams params;
  // Zero-initialised so that a check which returns before setting a mode still gives a defined
  // value to compare.
  int mask_mode = 0, layernorm_mode = 0;
  ovraStatus_t status;
};

// Runs only the check stage, on a fresh EncoderSteps each time, so records and modes never carry
// over between rows. The descriptor held in c is still shared, and the checks may write into it.
Outcome runChecks(ovraHandle_t handle, EncoderCall& c) {
  EncoderSteps steps;
  Outcome o;
  o.status = steps.check(handle, c);
  o.params = steps.params;
  o.mask_mode = steps.mask_mode;
  o.layernorm_mode = steps.layernorm_mode;
  return o;
}

// desc() parks every test descriptor in pool_ until the fixture is torn down. An EncoderCall holds
// only the raw handle, and the checks read it after the lambda that created it has returned.
class SelfAttnEncoderChecks : public DrySelfAttnTest {
 protected:
  ovraTensorDescriptor_t desc(ovraDataType_t t, std::vector<int64_t> dims) {
    pool_.push_back(std::make_unique<Descriptor>(t, std::move(dims)));
    return pool_.back()->desc;
  }
  // unique_ptr keeps each Descriptor at a fixed address while the vector grows, so handles already
  // given out stay valid.
  std::vector<std::unique_ptr<Descriptor>> pool_;
};

// One refused check. step is its place in the check order. on_layer shapes the Layer before the
// call is built, and on_call then breaks one argument of the built call. lines and status are the
// exact log and return value expected.
struct Row {
  int step;
  std::function<void(Layer&)> on_layer;
  std::function<void(EncoderCall&)> on_call;
  std::string lines;
  ovraStatus_t status;
};

// Every row starts from a valid call and breaks exactly one argument, so the expected line pins
// which check fires first. If the order changed, an earlier check would print a different
// expression and the row would fail.
TEST_F(SelfAttnEncoderChecks, EveryCheckInItsOrder) {
  // Routes through the fixture pool, so each row's replacement descriptor outlives the row's
  // lambda.
  auto d = [this](ovraDataType_t t, std::vector<int64_t> dims) { return desc(t, std::move(dims)); };
  auto none = [](Layer&) {};
  // Under layer mode 2 the norm tensors are checked. Without it the norm rows would pass, as the
  // success test below shows with NULL norm tensors.
  auto ln = [](Layer& l) { l.mode = 2; };
  // Returns an on_layer callback that sets only the mask mode, so each mask row states its mode in
  // one call.
  auto mask = [](int m) { return [m](Layer& l) { l.mask = m; }; };
  // Short names for the two failure statuses: BAD_PARAM for argument checks, MISMATCH for
  // unsupported type pairs.
  const ovraStatus_t B = OVRA_STATUS_BAD_PARAM, M = OVRA_STATUS_MISMATCH;
  const std::vector<Row> rows = {
      {2, none, [](EncoderCall& c) { c.desc = nullptr; }, failed("self_attn_desc != NULL"), B},
      {3, none, [](EncoderCall& c) { c.desc_input = nullptr; }, failed("desc_input != NULL"), B},
      {4, none, [](EncoderCall& c) { c.desc_weight[0] = nullptr; }, failed("desc_qweight != NULL"), B},
      {5, none, [](EncoderCall& c) { c.desc_weight[1] = nullptr; }, failed("desc_kweight != NULL"), B},
      {6, none, [](EncoderCall& c) { c.desc_weight[2] = nullptr; }, failed("desc_vweight != NULL"), B},
      {7, none, [](EncoderCall& c) { c.desc_weight[3] = nullptr; }, failed("desc_woweight != NULL"), B},
      {8, none, [](EncoderCall& c) { c.desc_output = nullptr; }, failed("desc_output != NULL"), B},
      {9, none, [](EncoderCall& c) { c.input = nullptr; }, failed("input != NULL"), B},
      {10, none, [](EncoderCall& c) { c.weight[0] = nullptr; }, failed("qweight != NULL"), B},
      {11, none, [](EncoderCall& c) { c.weight[1] = nullptr; }, failed("kweight != NULL"), B},
      {12, none, [](EncoderCall& c) { c.weight[2] = nullptr; }, failed("vweight != NULL"), B},
      {13, none, [](EncoderCall& c) { c.weight[3] = nullptr; }, failed("woweight != NULL"), B},
      {14, none, [](EncoderCall& c) { c.workspace = nullptr; }, failed("workspace != NULL"), B},
      {15, none, [](EncoderCall& c) { c.workspace_size = 0; }, failed("workspace_size > 0"), B},
      {16, none, [](EncoderCall& c) { c.output = nullptr; }, failed("output != NULL"), B},
      {17, none, [](EncoderCall& c) { c.output = const_cast<void*>(c.input); }, failed("input != output"), B},
      {18, none,
       [&](EncoderCall& c) {
         // A rank-2 input breaks the rank-3 rule. All weights keep their valid descriptors, so
         // nothing earlier fails.
         c.desc_input = d(F, {16, 32});
       },
       failed("tensor_params.input_tensor.tensor_dims == 3"), B},
      {19, none,
       [&](EncoderCall& c) {
         // A rank-3 query weight breaks the rank-2 weight rule.
         c.desc_weight[0] = d(F, {32, 32, 1});
       },
       failed("tensor_params.qweight_tensor.tensor_dims == 2"), B},
      {20, none, [&](EncoderCall& c) { c.desc_weight[1] = d(F, {32}); },
       failed("tensor_params.kweight_tensor.tensor_dims == 2"), B},
      {21, none, [&](EncoderCall& c) { c.desc_weight[2] = d(F, {32}); },
       failed("tensor_params.vweight_tensor.tensor_dims == 2"), B},
      {22, none, [&](EncoderCall& c) { c.desc_weight[3] = d(F, {32}); },
       failed("tensor_params.oweight_tensor.tensor_dims == 2"), B},
      {23, none,
       [&](EncoderCall& c) {
         // A rank-2 output. Every input and weight check before it still passes.
         c.desc_output = d(F, {16, 32});
       },
       failed("tensor_params.output_tensor.tensor_dims == 3"), B},
      {24, none,
       [&](EncoderCall& c) {
         // The default input is {2, 8, 32}. Batch 3 in the output is the first difference, so the
         // batch comparison fires before the sequence one.
         c.desc_output = d(F, {3, 8, 32});
       },
       failed("tensor_params.input_tensor.tensor_dim[0] == tensor_params.output_tensor.tensor_dim[0]"), B},
      {25, none,
       [&](EncoderCall& c) {
         // The batch matches and the sequence is 9 against 8.
         c.desc_output = d(F, {2, 9, 32});
       },
       failed("tensor_params.input_tensor.tensor_dim[1] == tensor_params.output_tensor.tensor_dim[1]"), B},
      {26, none,
       [&](EncoderCall& c) {
         // Query weight {32, 16}: its second dimension, 16, no longer equals the input width, 32.
         c.desc_weight[0] = d(F, {32, 16});
       },
       failed("tensor_params.input_tensor.tensor_dim[2] == tensor_params.qweight_tensor.tensor_dim[1]"), B},
      {27, none,
       [&](EncoderCall& c) {
         // The same mismatch on the key weight, with the query weight left valid.
         c.desc_weight[1] = d(F, {32, 16});
       },
       failed("tensor_params.input_tensor.tensor_dim[2] == tensor_params.kweight_tensor.tensor_dim[1]"), B},
      {28, none,
       [&](EncoderCall& c) {
         c.desc_weight[2] = d(F, {32, 16});
       },
       failed("tensor_params.input_tensor.tensor_dim[2] == tensor_params.vweight_tensor.tensor_dim[1]"), B},
      {29, none,
       [&](EncoderCall& c) {
         // Output weight {16, 32}: its first dimension, 16, is compared with the output width, 32.
         c.desc_weight[3] = d(F, {16, 32});
       },
       failed("tensor_params.output_tensor.tensor_dim[2] == tensor_params.oweight_tensor.tensor_dim[0]"), B},
      {30, none,
       [&](EncoderCall& c) {
         // Only the output's type changes, so every shape check passes and the input/output type
         // comparison is the first to fail.
         c.desc_output = d(H, {2, 8, 32});
       },
       failed("tensor_params.input_tensor.tensor_type == tensor_params.output_tensor.tensor_type"), B},
      {31, none,
       [&](EncoderCall& c) {
         // The value weight is half while query and key stay float, which breaks the chain of
         // equal query, key and value types.
         c.desc_weight[2] = d(H, {32, 32});
       },
       failed("tensor_params.qweight_tensor.tensor_type == tensor_params.kweight_tensor.tensor_type && "
              "tensor_params.kweight_tensor.tensor_type == tensor_params.vweight_tensor.tensor_type"),
       B},
      {33, [](Layer& l) { l.compute = H; }, nullptr,
       errorLine("ovraTransformerSelfAttn: Don't support input_type == OVRA_DTYPE_FLOAT && compute_type == "
                 "OVRA_DTYPE_HALF"),
       M},
      {34, [](Layer& l) { l.in = H; },
       [&](EncoderCall& c) {
         // Query, key and value weights are all float, so the equal-type rule passes. The
         // input/weight pair rule is what refuses, with MISMATCH rather than BAD_PARAM.
         c.desc_weight[0] = c.desc_weight[1] = c.desc_weight[2] = d(F, {32, 32});
       },
       errorLine("ovraTransformerSelfAttn: Don't support input_type == OVRA_DTYPE_HALF && weight_type == "
                 "OVRA_DTYPE_FLOAT"),
       M},
      {35, none,
       [](EncoderCall& c) {
         // The data pointer is cleared as well. The expected line names the descriptor, which
         // shows that each bias descriptor is checked before its pointer.
         c.desc_bias[0] = nullptr;
         c.bias[0] = nullptr;
       },
       failed("desc_qbias != NULL"), B},
      {36, none, [](EncoderCall& c) { c.desc_bias[1] = nullptr; }, failed("desc_kbias != NULL"), B},
      {37, none, [](EncoderCall& c) { c.desc_bias[2] = nullptr; }, failed("desc_vbias != NULL"), B},
      {38, none, [](EncoderCall& c) { c.desc_bias[3] = nullptr; }, failed("desc_wobias != NULL"), B},
      {39, none, [](EncoderCall& c) { c.bias[0] = nullptr; }, failed("qbias != NULL"), B},
      {40, none, [](EncoderCall& c) { c.bias[1] = nullptr; }, failed("kbias != NULL"), B},
      {41, none, [](EncoderCall& c) { c.bias[2] = nullptr; }, failed("vbias != NULL"), B},
      {42, none, [](EncoderCall& c) { c.bias[3] = nullptr; }, failed("wobias != NULL"), B},
      {43, none,
       [&](EncoderCall& c) {
         // A rank-2 bias breaks the rank-1 bias rule.
         c.desc_bias[0] = d(F, {1, 32});
       },
       failed("tensor_params.qbias_tensor.tensor_dims == 1"), B},
      {44, none,
       [&](EncoderCall& c) {
         c.desc_bias[1] = d(F, {1, 32});
       },
       failed("tensor_params.kbias_tensor.tensor_dims == 1"), B},
      {45, none,
       [&](EncoderCall& c) {
         c.desc_bias[2] = d(F, {1, 32});
       },
       failed("tensor_params.vbias_tensor.tensor_dims == 1"), B},
      {46, none,
       [&](EncoderCall& c) {
         c.desc_bias[3] = d(F, {1, 32});
       },
       failed("tensor_params.obias_tensor.tensor_dims == 1"), B},
      {47, none,
       [&](EncoderCall& c) {
         // The four sizes agree with each other but not with hidden size 32, so only the last link
         // of the chain fails.
         for (int p = 0; p < 4; ++p) c.desc_bias[p] = d(F, {16});  // all agree, none is the hidden size
       },
       failed("tensor_params.qbias_tensor.tensor_dim[0] == tensor_params.kbias_tensor.tensor_dim[0] && "
              "tensor_params.kbias_tensor.tensor_dim[0] == tensor_params.vbias_tensor.tensor_dim[0] && "
              "tensor_params.vbias_tensor.tensor_dim[0] == tensor_params.obias_tensor.tensor_dim[0] && "
              "tensor_params.obias_tensor.tensor_dim[0] == self_attn_desc->hidden_size"),
       B},
      {48, none, [&](EncoderCall& c) { c.desc_bias[3] = d(H, {32}); },
       failed("tensor_params.qbias_tensor.tensor_type == tensor_params.kbias_tensor.tensor_type && "
              "tensor_params.kbias_tensor.tensor_type == tensor_params.vbias_tensor.tensor_type && "
              "tensor_params.vbias_tensor.tensor_type == tensor_params.obias_tensor.tensor_type && "
              "tensor_params.vbias_tensor.tensor_type == tensor_params.input_tensor.tensor_type"),
       B},
      {49, ln,
       [](EncoderCall& c) {
         // Both scale arguments are NULL, and the descriptor is named first, as with the biases.
         c.desc_norm_scale = nullptr;
         c.norm_scale = nullptr;
       },
       failed("desc_norm_scale != NULL"), B},
      {50, ln, [](EncoderCall& c) { c.desc_norm_bias = nullptr; }, failed("desc_norm_bias != NULL"), B},
      {51, ln, [](EncoderCall& c) { c.norm_scale = nullptr; }, failed("norm_scale != NULL"), B},
      {52, ln, [](EncoderCall& c) { c.norm_bias = nullptr; }, failed("norm_bias != NULL"), B},
      {53, ln,
       [&](EncoderCall& c) {
         // Both norm descriptors are rank 2, and the expected failure names the bias. This shows
         // the bias rank is checked before the scale rank.
         c.desc_norm_bias = d(F, {1, 32});
         c.desc_norm_scale = d(F, {1, 32});
       },
       failed("tensor_params.lnbias_tensor.tensor_dims == 1"), B},
      {54, ln,
       [&](EncoderCall& c) {
         // Now only the scale is rank 2.
         c.desc_norm_scale = d(F, {1, 32});
       },
       failed("tensor_params.lnscale_tensor.tensor_dims == 1"), B},
      {55, ln, [&](EncoderCall& c) { c.desc_norm_scale = d(F, {16}); },
       failed("tensor_params.lnscale_tensor.tensor_dim[0] == tensor_params.lnbias_tensor.tensor_dim[0] && "
              "tensor_params.lnscale_tensor.tensor_dim[0] == tensor_params.input_tensor.tensor_dim[2]"),
       B},
      {56, ln, [&](EncoderCall& c) { c.desc_norm_scale = d(H, {32}); },
       failed("tensor_params.lnscale_tensor.tensor_type == tensor_params.lnbias_tensor.tensor_type && "
              "tensor_params.lnscale_tensor.tensor_type == tensor_params.input_tensor.tensor_type"),
       B},
      {57, ln, [](EncoderCall& c) { c.desc->layernorm_mode = static_cast<ovraTransformerLayernormMode_t>(3); },
       errorLines({"Check failed: layernorm_mode must be", "OVRA_TRANSFORMER_NO_LAYERNORM,",
                   "OVRA_TRANSFORMER_PRE_LAYERNORM or", "OVRA_TRANSFORMER_POST_LAYERNORM"}),
       B},
      {59, [](Layer& l) { l.value_output = true; }, [](EncoderCall& c) { c.desc_value_output = nullptr; },
       failed("desc_value_output != NULL"), B},
      {60, [](Layer& l) { l.value_output = true; }, [](EncoderCall& c) { c.value_output = nullptr; },
       failed("value_output != NULL"), B},
      {61, [](Layer& l) { l.value_output = true; },
       [&](EncoderCall& c) {
         // A rank-2 value output. value_output on the layer is what makes these tensors checked.
         c.desc_value_output = d(F, {16, 32});
       },
       failed("tensor_params.value_output_tensor.tensor_dims == 3"), B},
      {62, [](Layer& l) { l.value_output = true; },
       [&](EncoderCall& c) {
         // Batch and sequence match, but width 16 is against the output's 32, so the
         // all-three-dimensions comparison fails.
         c.desc_value_output = d(F, {2, 8, 16});
       },
       failed("tensor_params.value_output_tensor.tensor_dim[0] == tensor_params.output_tensor.tensor_dim[0] && "
              "tensor_params.value_output_tensor.tensor_dim[1] == tensor_params.output_tensor.tensor_dim[1] && "
              "tensor_params.value_output_tensor.tensor_dim[2] == tensor_params.output_tensor.tensor_dim[2]"),
       B},
      // Mask rules: the rule's lines, then the check line of the checks.
      {63, mask(4), [](EncoderCall& c) { c.desc_valid_token = nullptr; },
       failed("desc_valid_token != NULL") + kStatusLine, B},
      {63, mask(5), [](EncoderCall& c) { c.valid_token = nullptr; }, failed("valid_token != NULL") + kStatusLine, B},
      {63, mask(4), [&](EncoderCall& c) { c.desc_valid_token = d(F, {2}); },
       failed("OVRA_DTYPE_INT32 == tensor_params.valid_token_tensor.tensor_type") + kStatusLine, B},
      {63, mask(4), [&](EncoderCall& c) { c.desc_valid_token = d(I32, {3}); },
       errorLines({"When use OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK,",
                   "valid_token tensor shape must be [batch_size]."}) +
           kStatusLine,
       B},
      {63, mask(5), [&](EncoderCall& c) { c.desc_valid_token = d(I32, {0}); },
       errorLines(
           {"When use OVRA_TRANSFORMER_SELF_ATTN_SELF_PACK_MODE,", "valid_token tensor shape must be [batch_size]."}) +
           kStatusLine,
       B},
      {63, mask(2), [](EncoderCall& c) { c.desc_mask = nullptr; }, failed("desc_mask != NULL") + kStatusLine, B},
      {63, mask(2), [](EncoderCall& c) { c.mask = nullptr; }, failed("mask_vec != NULL") + kStatusLine, B},
      {63, mask(2),
       [&](EncoderCall& c) {
         // A half mask against a float input. Its shape is valid for the encoder mask, so only the
         // type rule fails.
         c.desc_mask = d(H, {2, 8});
       },
       failed("tensor_params.input_tensor.tensor_type == tensor_params.mask_tensor.tensor_type") + kStatusLine, B},
      {63, mask(1),
       [&](EncoderCall& c) {
         // The decoder mask must be square in its first two dimensions, and {8, 7} is not.
         c.desc_mask = d(F, {8, 7});
       },
       errorLines(
           {"When use OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK,", "mask tensor shape must be [seq_len, seq_len]."}) +
           kStatusLine,
       B},
      {63, mask(2),
       [&](EncoderCall& c) {
         // An encoder mask with batch 1 against the input's batch 2.
         c.desc_mask = d(F, {1, 8});
       },
       errorLines(
           {"When use OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK,", "mask tensor shape must be [batch_size, seq_len]."}) +
           kStatusLine,
       B},
      {63, mask(3),
       [&](EncoderCall& c) {
         // The mix mask needs rank 3, so a rank-2 tensor that would suit the encoder mask is
         // refused.
         c.desc_mask = d(F, {2, 8});
       },
       errorLines({"When use OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK,",
                   "mask tensor shape must be [batch_size, seq_len, seq_len]."}) +
           kStatusLine,
       B},
      {63, mask(6),
       [&](EncoderCall& c) {
         // Both the mask descriptor and the pointer hold valid values, so the unlisted mode 6 is
         // the only thing that can fail.
         c.desc_mask = d(F, {2, 8});
         c.mask = c.t_mask->ptr;
       },
       errorLines({"Check failed: mask_mode must be", "OVRA_TRANSFORMER_SELF_ATTN_NO_MASK",
                   "OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK", "OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK",
                   "OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK", "OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK"}) +
           kStatusLine,
       B},
      {63, mask(-1), nullptr, failed("desc_mask != NULL") + kStatusLine, B},
  };
  // Each row builds its own Layer and EncoderCall. Only the fixture's pool and handle are shared
  // across rows.
  for (const Row& r : rows) {
    SCOPED_TRACE("step " + std::to_string(r.step));
    Layer l;
    l.random = false;
    // The encoder mask is the default, so mask tensors are built and checked unless a row changes
    // the mode.
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
    r.on_layer(l);
    EncoderCall c(l);
    // Rows whose whole change is in the Layer carry a null on_call.
    if (r.on_call) r.on_call(c);
    // Drains anything logged while building the call, so the comparison below sees only the
    // checks' lines.
    takeLog();
    const Outcome o = runChecks(handle, c);
    EXPECT_EQ(o.status, r.status);
    // An exact string comparison: an extra line, a missing line or a different order all fail the
    // row.
    EXPECT_EQ(takeLog(), r.lines);
  }
  // Step 1.
  Layer l;
  // The null-handle check comes first in the order. It takes a different handle rather than a
  // broken call, so it runs outside the table.
  l.random = false;
  EncoderCall c(l);
  takeLog();
  EXPECT_EQ(runChecks(nullptr, c).status, OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), failed("handle != NULL"));
}

// Configurations the checks must accept, together with the modes they derive and the record they
// fill.
TEST_F(SelfAttnEncoderChecks, WhatPassesAndWhatComesBack) {
  struct Case {
    const char* name;
    std::function<void(Layer&)> on_layer;
    std::function<void(EncoderCall&)> on_call;
    // Expected values of the derived mask_mode and layernorm_mode.
    int mask_mode, layernorm_mode;
  };
  auto d = [this](ovraDataType_t t, std::vector<int64_t> dims) { return desc(t, std::move(dims)); };
  const Case cases[] = {
      {"no bias, NULL biases", [](Layer& l) { l.bias = false; },
       [](EncoderCall& c) {
         // With bias off in the layer, all four bias descriptors and pointers may be NULL.
         for (int p = 0; p < 4; ++p) c.desc_bias[p] = nullptr, c.bias[p] = nullptr;
       },
       2, 0},
      {"no layer norm, NULL norm tensors", [](Layer&) {},
       [](EncoderCall& c) {
         // The default layer has no layer norm, so NULL norm tensors are never read.
         c.desc_norm_scale = c.desc_norm_bias = nullptr;
         c.norm_scale = c.norm_bias = nullptr;
       },
       2, 0},
      {"post layer norm", [](Layer& l) { l.mode = 7; }, nullptr, 2, 2},
      {"decoder mask of rank 3", [](Layer& l) { l.mask = 1; },
       [&](EncoderCall& c) {
         // Accepted although rank 3: the first two dimensions equal seq_len 8, and the third is
         // not held to any size here.
         c.desc_mask = d(F, {8, 8, 5});
       },
       1, 0},
      {"encoder mask [batch, seq, seq]", [](Layer&) {},
       [&](EncoderCall& c) {
         // The encoder mask may also be rank 3, [batch, seq, seq], beside the [batch, seq] form.
         c.desc_mask = d(F, {2, 8, 8});
       },
       2, 0},
      {"packed: any first dimension", [](Layer& l) { l.mask = 5; },
       [&](EncoderCall& c) { c.desc_valid_token = d(I32, {9}); }, 5, 0},
      {"no mask: mask arguments unread", [](Layer& l) { l.mask = 0; },
       [](EncoderCall& c) {
         // With no mask, both the mask and the valid-token arguments may be NULL.
         c.desc_mask = nullptr;
         c.mask = nullptr;
         c.desc_valid_token = nullptr;
       },
       0, 0},
      {"float input, half weights", [](Layer& l) { l.w = H; }, nullptr, 2, 0},
      {"int8 weights with half input",
       [](Layer& l) {
         // Half input with int8 weights passes the checks. The pair rule refuses only half input
         // with float weights.
         l.in = H;
         l.w = I8;
       },
       nullptr, 2, 0},
      {"output weight of another type", [](Layer&) {},
       [&](EncoderCall& c) {
         // The output weight is half while the others stay float. The equal-type rule covers only
         // query, key and value.
         c.desc_weight[3] = d(H, {32, 32});
       },
       2, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Layer l;
    l.random = false;
    l.mask = OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK;
    k.on_layer(l);
    EncoderCall c(l);
    if (k.on_call) k.on_call(c);
    const Outcome o = runChecks(handle, c);
    // On failure, the drained log is printed as the message.
    EXPECT_EQ(o.status, OVRA_STATUS_SUCCESS) << takeLog();
    EXPECT_EQ(o.mask_mode, k.mask_mode);
    EXPECT_EQ(o.layernorm_mode, k.layernorm_mode);
    // In every case the record is filled from the input descriptor {2, 8, 32}.
    EXPECT_EQ(o.params.input_tensor.tensor_dims, 3);
    EXPECT_EQ(o.params.input_tensor.tensor_dim[2], 32);
    if (!l.bias) {
      // With bias off, the checks skip the bias record, so every dimension slot keeps 0.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(o.params.qbias_tensor.tensor_dim[i], 0);  // not filled
    }
  }
}

// The checks store the compute type into the shared descriptor when it is INVALID, and the stored
// value then governs later calls on that descriptor.
TEST_F(SelfAttnEncoderChecks, InvalidComputeTypeTakesTheInputsForGood) {
  Layer l;
  l.random = false;
  l.in = l.w = H;
  EncoderCall half(l);
  // Precondition: a fresh descriptor starts with an invalid compute type.
  ASSERT_EQ(half.desc->compute_dtype, OVRA_DTYPE_INVALID);
  EXPECT_EQ(runChecks(handle, half).status, OVRA_STATUS_SUCCESS);
  // Half input and weights resolve the compute type to HALF.
  EXPECT_EQ(half.desc->compute_dtype, OVRA_DTYPE_HALF);
  // The same descriptor with a float input is then refused.
  Layer f;
  f.random = false;
  EncoderCall flt(f);
  ovraTransformerSelfAttnDescriptor_t kept = flt.desc;
  // Swaps in the descriptor that now holds HALF. A float input with half compute is the MISMATCH
  // pair, so the call is refused.
  flt.desc = half.desc;
  takeLog();
  EXPECT_EQ(runChecks(handle, flt).status, OVRA_STATUS_MISMATCH);
  // Puts back the descriptor flt was built with.
  flt.desc = kept;
  // A refused call still leaves its write.
  Layer bad;
  bad.random = false;
  EncoderCall refused(bad);
  // The key weight is half while the query stays float, so the equal-type rule refuses.
  refused.desc_weight[1] = desc(H, {32, 32});
  EXPECT_EQ(runChecks(handle, refused).status, OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(refused.desc->compute_dtype, OVRA_DTYPE_INVALID);  // step 31 comes before the write
  // Restores the call's own key weight descriptor, then breaks the bias size, a check that runs
  // after the compute type is stored.
  refused.desc_weight[1] = refused.t_weight[1]->desc;
  refused.desc_bias[0] = desc(F, {16});
  EXPECT_EQ(runChecks(handle, refused).status, OVRA_STATUS_BAD_PARAM);
  // The call is refused, yet FLOAT was already written.
  EXPECT_EQ(refused.desc->compute_dtype, OVRA_DTYPE_FLOAT);
}

}  // namespace
