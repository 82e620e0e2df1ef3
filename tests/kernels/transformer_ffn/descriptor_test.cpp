// The FFN descriptor: defaults, what each setter stores, its refusals with
// their exact lines, and the layernorm code table of the scama kernels.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/transformer_ffn/transformer_ffn.h"
#include "ovra_extra.h"
#include "support/log_lines.h"

namespace {

using ovra_test::errorLine;

// Each test gets a descriptor created in SetUp and destroyed in TearDown; fresh() slices the
// captured log at mark_, so each check sees only the lines logged since the previous check.
class FfnDescriptor : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    ASSERT_EQ(ovraCreateTransformerFFNDescriptor(&desc), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroyTransformerFFNDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  // The lines logged since the last call.
  std::string fresh() {
    // The log only grows, so mark_ never passes its size, and a second call with nothing logged in
    // between returns "".
    const std::string all = logText();
    const std::string t = all.substr(mark_);
    mark_ = all.size();
    return t;
  }
  ovraTransformerFFNDescriptor_t desc = nullptr;

 private:
  size_t mark_ = 0;
};

TEST_F(FfnDescriptor, NewDescriptorHoldsTheDefaults) {
  // The descriptor handle points to an ovraTransformerFFNStruct, so the test reads its fields
  // directly instead of through getters.
  const ovraTransformerFFNStruct& d = *desc;
  EXPECT_EQ(d.compute_dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(d.post_scale, 1.f);
  EXPECT_EQ(d.active_coef, 1.f);
  EXPECT_EQ(d.layernorm_eps, 1e-7f);
  EXPECT_EQ(d.norm_type, OVRA_TRANSFORMER_LAYERNORM);
  EXPECT_EQ(d.layernorm_structure, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL);
  EXPECT_EQ(d.allow_tf32, 0);
  // A range-for over an initializer list checks all twelve flags at once, though a failure does
  // not say which flag it was.
  for (bool flag : {d.enable_inner_layernormal, d.enable_online_quantify, d.use_quantify_scale, d.use_quantify_offset,
                    d.use_hp_active, d.residual_input_quant, d.local_input_quant, d.use_fc1_aftergemm_quant_params,
                    d.use_fc2_aftergemm_quant_params, d.quant_per_tensor, d.is_qat_interface, d.call_set_precision})
    EXPECT_FALSE(flag);
  // Only the first and last of the six QAT device pointers are checked.
  EXPECT_EQ(d.qat_dev_ptr1, nullptr);
  EXPECT_EQ(d.qat_dev_ptr6, nullptr);
  // Although compute_dtype reads HALF, a new descriptor computes in FLOAT.
  EXPECT_EQ(ovra_extra::ffn::effectiveComputeType(d), OVRA_DTYPE_FLOAT);
  // Creating a descriptor must log nothing.
  EXPECT_EQ(fresh(), "");
}

TEST_F(FfnDescriptor, NullDescriptorsAreRefusedWithTheirLines) {
  struct Row {
    std::function<ovraStatus_t()> call;
    std::string line;
  };
  // Each row pairs a call that has a null descriptor with its exact log message; the messages
  // differ from function to function, trailing space included, so each is kept verbatim.
  const std::vector<Row> rows = {
      {[] { return ovraCreateTransformerFFNDescriptor(nullptr); },
       "ovraCreateTransformerFFNDescriptor check failed: desc != NULL. "},
      {[] { return ovraDestroyTransformerFFNDescriptor(nullptr); },
       "ovraDestroyTransformerFFNDescriptor: passing NULL ptr to this API."},
      {[] {
         return ovraSetTransformerFFNDescriptor_v2(nullptr, OVRA_ACTIVATION_GELU, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
                                                   false, false, false, 0, 0.f, 64, 256, 1.f, 1.f);
       },
       "ovraSetTransformerFFNDescriptor_v2: parameter descriptor is null..."},
      {[] { return ovraSetTransformerFFNDescriptorInnerLayernormalMode(nullptr, true); },
       "ovraSetTransformerFFNDescriptorInnerLayernormalMode: parameter descriptor is null..."},
      {[] { return ovraSetTransformerFFNPrecisionMode(nullptr, true, OVRA_DTYPE_FLOAT); },
       "ovraSetTransformerFFNPrecisionMode: parameter descriptor is null..."},
      {[] { return ovraSetTransformerFFNDescriptorAllowTF32(nullptr, 1); },
       "ovraTransformerFFN check failed: desc != NULL. "},
      {[] {
         return ovraSetTransformerFFNQATDescriptor(nullptr, OVRA_ACTIVATION_GELU, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,
                                                   false, false, true, false, false, false, false, false, false, true,
                                                   1e-5f, 0.f, 0.f, 768, 3072, OVRA_DTYPE_HALF);
       },
       "ovraSetTransformerFFNQATDescriptor: parameter descriptor is null..."},
      // The QuantifyParams setter's line names the QAT descriptor setter.
      {[] {
         return ovraSetTransformerFFNQATQuantifyParams(nullptr, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, 0, 1.f, 0, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr, nullptr);
       },
       "ovraSetTransformerFFNQATDescriptor: parameter descriptor is null..."},
      {[] { return ovraSetTransformerFFNDescriptorNormType(nullptr, OVRA_TRANSFORMER_RMSNORM); },
       "[ovraSetTransformerFFNDescriptorNormType] check failed: desc != NULL. "},
  };
  for (const Row& r : rows) {
    // Streaming r.line into the failure message tells which row failed.
    EXPECT_EQ(r.call(), OVRA_STATUS_BAD_PARAM) << r.line;
    // fresh() consumes the line as it compares, so the next row starts from an empty slice.
    EXPECT_EQ(fresh(), errorLine(r.line));
  }
}

TEST_F(FfnDescriptor, SetV2WritesBothIntermediatePairsAndQuantifyParamsOnlyTheFc1Output) {
  // The -3 and 0.5f are expected in both the intermediate pair and the FC1 output pair.
  ASSERT_EQ(ovraSetTransformerFFNDescriptor_v2(desc, OVRA_ACTIVATION_SILU, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL,
                                               true, true, true, -3, 0.5f, 768, 3072, 0.25f, 1.5f),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->active_mode, OVRA_ACTIVATION_SILU);
  EXPECT_EQ(desc->layernorm_structure, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL);
  EXPECT_TRUE(desc->enable_online_quantify);
  EXPECT_TRUE(desc->use_quantify_scale);
  EXPECT_EQ(desc->inter_pos, -3);
  EXPECT_EQ(desc->fc1_output_pos, -3);
  EXPECT_EQ(desc->inter_scale, 0.5f);
  EXPECT_EQ(desc->fc1_output_scale, 0.5f);
  EXPECT_EQ(desc->hidden_size, 768);
  EXPECT_EQ(desc->filter_size, 3072);
  EXPECT_EQ(desc->post_scale, 0.25f);
  EXPECT_EQ(desc->active_coef, 1.5f);
  EXPECT_EQ(desc->layernorm_eps, 1e-7f);  // only the QAT setter writes it

  // The six addresses are only compared, so an uninitialised array is enough to give distinct
  // pointers.
  int buffers[6];
  // After the FC1 output triple (7, 2.f, 1) come the qat_param2 triple, the FC1 after-GEMM triple
  // and the FC2 after-GEMM triple, then the six pointers.
  ASSERT_EQ(ovraSetTransformerFFNQATQuantifyParams(desc, 7, 2.f, 1, 2, 3.f, 4, 5, 6.f, 7, 8, 9.f, 10, &buffers[0],
                                                   &buffers[1], &buffers[2], &buffers[3], &buffers[4], &buffers[5]),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->fc1_output_pos, 7);
  EXPECT_EQ(desc->fc1_output_scale, 2.f);
  EXPECT_EQ(desc->fc1_output_offset, 1);
  // The intermediate pair still holds -3 and 0.5 from set_v2, so QuantifyParams changes only the
  // FC1 output pair.
  EXPECT_EQ(desc->inter_pos, -3);
  EXPECT_EQ(desc->inter_scale, 0.5f);
  EXPECT_EQ(desc->qat_param2_pos, 2);
  EXPECT_EQ(desc->qat_param2_scale, 3.f);
  EXPECT_EQ(desc->qat_param2_offset, 4);
  EXPECT_EQ(desc->fc1_after_gemm_position, 5);
  EXPECT_EQ(desc->fc1_after_gemm_scale, 6.f);
  EXPECT_EQ(desc->fc1_after_gemm_offset, 7);
  EXPECT_EQ(desc->fc2_after_gemm_position, 8);
  EXPECT_EQ(desc->fc2_after_gemm_scale, 9.f);
  EXPECT_EQ(desc->fc2_after_gemm_offset, 10);
  EXPECT_EQ(desc->qat_dev_ptr1, &buffers[0]);
  EXPECT_EQ(desc->qat_dev_ptr6, &buffers[5]);
  EXPECT_EQ(fresh(), "");
}

TEST_F(FfnDescriptor, RangeChecksLeaveTheFieldUnchanged) {
  // The TF32 message is prefixed "ovraTransformerFFN", not the setter's own name.
  const std::string tf32 = errorLine("ovraTransformerFFN check failed: allow_tf32 == 0 || allow_tf32 == 1. ");
  const std::string norm = errorLine(
      "[ovraSetTransformerFFNDescriptorNormType] check failed: norm_type == OVRA_TRANSFORMER_LAYERNORM || norm_type "
      "== OVRA_TRANSFORMER_RMSNORM || norm_type == OVRA_TRANSFORMER_SCALENORM. ");
  // Non-default values are stored first, so a refused call that left the default in place would be
  // caught below.
  ASSERT_EQ(ovraSetTransformerFFNDescriptorAllowTF32(desc, 1), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetTransformerFFNDescriptorNormType(desc, OVRA_TRANSFORMER_SCALENORM), OVRA_STATUS_SUCCESS);
  // One value above and one below the accepted range.
  for (int v : {2, -1}) {
    EXPECT_EQ(ovraSetTransformerFFNDescriptorAllowTF32(desc, v), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(fresh(), tf32);
    EXPECT_EQ(desc->allow_tf32, 1);
  }
  for (int v : {3, -1}) {
    // The cast turns plain ints into enum values that lie outside the three accepted norm types.
    EXPECT_EQ(ovraSetTransformerFFNDescriptorNormType(desc, static_cast<ovraTransformerNormType_t>(v)),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(fresh(), norm);
    EXPECT_EQ(desc->norm_type, OVRA_TRANSFORMER_SCALENORM);
  }
}

TEST_F(FfnDescriptor, PrecisionModeStoresAnyTypeAndMarksTheCall) {
  // INT8 is accepted as a compute type and stored unchanged.
  ASSERT_EQ(ovraSetTransformerFFNPrecisionMode(desc, true, OVRA_DTYPE_INT8), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(desc->call_set_precision);
  EXPECT_TRUE(desc->use_hp_active);
  EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_INT8);
  EXPECT_EQ(ovra_extra::ffn::effectiveComputeType(*desc), OVRA_DTYPE_INT8);
  ASSERT_EQ(ovraSetTransformerFFNPrecisionMode(desc, false, OVRA_DTYPE_HALF), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(desc->call_set_precision);  // never cleared
  // Once call_set_precision is set, the effective type follows compute_dtype; a new descriptor
  // reports FLOAT even though it stores HALF.
  EXPECT_EQ(ovra_extra::ffn::effectiveComputeType(*desc), OVRA_DTYPE_HALF);
}

// QAT descriptor: its two checks come before any store, so a refused call
// leaves the descriptor as it was; only a call that passes them stores the
// values and marks the descriptor as described through the QAT interface.
TEST_F(FfnDescriptor, QatDescriptorChecksBeforeItStores) {
  // Only quant_per_tensor, use_quantify_offset and hidden vary; filter is 4*hidden, so 512 gives
  // 2048.
  auto qat = [&](bool quant_per_tensor, bool use_quantify_offset, int hidden) {
    return ovraSetTransformerFFNQATDescriptor(desc, OVRA_ACTIVATION_GELU,
                                              OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL, false, true, true,
                                              use_quantify_offset, true, true, false, true, true, quant_per_tensor,
                                              2e-5f, 9.f, 9.f, hidden, 4 * hidden, OVRA_DTYPE_FLOAT);
  };
  EXPECT_EQ(qat(false, false, 768), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(fresh(),
            errorLine("ovraSetTransformerFFNQATDescriptor check failed: quant_per_tensor == true. "));
  // hidden_size and filter_size keep their creation value of 0.
  EXPECT_EQ(desc->hidden_size, 0);
  EXPECT_EQ(desc->filter_size, 0);
  EXPECT_EQ(desc->layernorm_eps, 1e-7f);
  EXPECT_EQ(desc->compute_dtype, OVRA_DTYPE_HALF);
  EXPECT_FALSE(desc->residual_input_quant);
  EXPECT_FALSE(desc->is_qat_interface);

  EXPECT_EQ(qat(false, true, 1024), OVRA_STATUS_BAD_PARAM);  // the first failing check only
  EXPECT_EQ(fresh(),
            errorLine("ovraSetTransformerFFNQATDescriptor check failed: quant_per_tensor == true. "));
  // This call passes the quant_per_tensor check and then fails the offset check.
  EXPECT_EQ(qat(true, true, 1024), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(fresh(),
            errorLine("ovraSetTransformerFFNQATDescriptor check failed: use_quantify_offset == false. "));
  // The call passed true for the offset, yet the field is still false, so nothing was stored.
  EXPECT_FALSE(desc->use_quantify_offset);
  EXPECT_EQ(desc->hidden_size, 0);
  EXPECT_FALSE(desc->is_qat_interface);

  EXPECT_EQ(qat(true, false, 512), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(desc->is_qat_interface);
  EXPECT_EQ(desc->hidden_size, 512);
  EXPECT_EQ(desc->filter_size, 2048);
  EXPECT_EQ(desc->layernorm_eps, 2e-5f);
  EXPECT_TRUE(desc->residual_input_quant);
  // The FLOAT passed as the last argument is what the effective type reports.
  EXPECT_EQ(ovra_extra::ffn::effectiveComputeType(*desc), OVRA_DTYPE_FLOAT);
  // post_scale, active_coef and the intermediate pair keep their values.
  EXPECT_EQ(desc->post_scale, 1.f);
  EXPECT_EQ(desc->active_coef, 1.f);
  EXPECT_EQ(desc->inter_scale, 0.f);
  EXPECT_EQ(fresh(), "");
}

// Structures 0 to 7 map to the codes below, and the true flag adds 256 to each.
TEST(FfnLayernormCode, TableOfStructures) {
  using ovra_extra::ffn::layernormCode;
  const int codes[8] = {0, 1, 16, 32, 17, 18, 33, 34};
  for (int s = 0; s < 8; ++s) {
    const auto structure = static_cast<ovraTransformerLayernormResidualStructure_t>(s);
    EXPECT_EQ(layernormCode(structure, false), codes[s]) << s;
    EXPECT_EQ(layernormCode(structure, true), codes[s] + 256) << s;
  }
  // 274 = 18 + 256, the entry at index 5 of the table.
  EXPECT_EQ(layernormCode(OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL, true), 274);
  // A value outside the table gives 0 (and adds no entry).
  EXPECT_EQ(layernormCode(static_cast<ovraTransformerLayernormResidualStructure_t>(9), false), 0);
  // An unlisted structure contributes 0, but the flag still adds 256.
  EXPECT_EQ(layernormCode(static_cast<ovraTransformerLayernormResidualStructure_t>(-1), true), 256);
  // Repeating the first lookup after the -1 one shows that earlier lookups do not change the
  // result.
  EXPECT_EQ(layernormCode(static_cast<ovraTransformerLayernormResidualStructure_t>(9), false), 0);
}

}  // namespace
