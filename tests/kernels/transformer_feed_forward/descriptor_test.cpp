// The operation and quantize descriptors of transformer feed-forward, the
// method override, and the quantisation record of the fuse-GEMM kernels.
#include <gtest/gtest.h>

#include <cmath>

#include "api/api_impl.h"
#include "core/logging.h"
#include "core/fuse_gemm_policy.h"
#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_host_utils.h"
#include "support/child_process.h"

namespace ff_test {
namespace {

using ovra_test::errorLine;
using ovra_test::vlogLine;
using ovra_test::warningLine;

// Each test below checks both the returned status and the captured log: logText() is compared
// against exact concatenations of errorLine and warningLine, so a change to any message text or to
// the order in which lines are logged fails these tests.
class FfDescriptorTest : public ovra_test::CapturedLogTest {};

TEST_F(FfDescriptorTest, CreateGivesTheDefaults) {
  ovraTransformerFeedForwardDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardDescriptor(&d), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->post_scale, 1.0f);
  EXPECT_EQ(d->residual_scale, 1.0f);
  EXPECT_EQ(d->layernorm_eps, 1e-6f);
  EXPECT_EQ(d->compute_dtype, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(d->layernorm_structure, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL);
  EXPECT_EQ(d->allow_tf32, 0);
  EXPECT_EQ(d->norm_type, OVRA_TRANSFORMER_LAYERNORM);
  EXPECT_EQ(d->gate_filters_desc, nullptr);
  EXPECT_EQ(d->gate_filters, nullptr);
  EXPECT_EQ(d->gate_bias_desc, nullptr);
  EXPECT_EQ(d->gate_bias, nullptr);
  // The eight method entries start with this exact pattern, and method_override stays false until
  // ovraSetTransformerFeedForwardMethod is called.
  const int method[8] = {0, 0, 0, 0, 0, 4, 3, 3};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d->method[i], method[i]);
  EXPECT_FALSE(d->method_override);
  EXPECT_EQ(ovraDestroyTransformerFeedForwardDescriptor(d), OVRA_STATUS_SUCCESS);
  // A successful create and destroy pair writes nothing to the log.
  EXPECT_EQ(logText(), "");
}

TEST_F(FfDescriptorTest, SettersStoreTheirOwnFields) {
  ovraTransformerFeedForwardDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardDescriptor(&d), OVRA_STATUS_SUCCESS);
  // _v2 takes one float more than the first setter, and its third float lands in residual_scale;
  // that is the only field checked here, because the next call overwrites the others.
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptor_v2(d, 1e-5f, 0.5f, 2.0f, OVRA_DTYPE_HALF,
                                                       OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->residual_scale, 2.0f);
  // The first setter leaves residual_scale alone and stores anything unchecked.
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptor(d, 0.5f, -3.0f, OVRA_DTYPE_INT8,
                                                    static_cast<ovraTransformerLayernormResidualStructure_t>(42)),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->layernorm_eps, 0.5f);
  EXPECT_EQ(d->post_scale, -3.0f);
  EXPECT_EQ(d->compute_dtype, OVRA_DTYPE_INT8);
  // The out-of-range value 42 is read back through an int cast, which shows the setter stored the
  // raw enumeration unchanged.
  EXPECT_EQ(static_cast<int>(d->layernorm_structure), 42);
  EXPECT_EQ(d->residual_scale, 2.0f);

  int x = 0;
  // The same pointer is passed as both tensor descriptors and both data pointers; only
  // gate_filters is read back.
  const auto gate_desc = reinterpret_cast<ovraTensorDescriptor_t>(&x);
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptorGateFiltersBias(d, gate_desc, &x, gate_desc, &x),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->gate_filters, &x);
  // All-null gate arguments are accepted and clear the stored pointers, so null here means "no
  // gate" rather than a refused call.
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptorGateFiltersBias(d, nullptr, nullptr, nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(d->gate_filters_desc, nullptr);
  EXPECT_EQ(d->gate_bias, nullptr);

  // Out-of-range enumerations are refused and keep the stored value.
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptorAllowTF32(d, 1), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetTransformerFeedForwardDescriptorNormType(d, OVRA_TRANSFORMER_RMSNORM), OVRA_STATUS_SUCCESS);
  // The valid values log nothing, so the log checked below holds only the four refusals.
  EXPECT_EQ(logText(), "");
  const std::string tf32 = "[ovraSetTransformerFeedForwardDescriptorAllowTF32] check failed: allow_tf32 == 0 || "
                           "allow_tf32 == 1. ";
  const std::string norm = "[ovraSetTransformerFeedForwardDescriptorNormType] check failed: norm_type == "
                           "OVRA_TRANSFORMER_LAYERNORM || norm_type == OVRA_TRANSFORMER_RMSNORM || norm_type == "
                           "OVRA_TRANSFORMER_SCALENORM. ";
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorAllowTF32(d, 2), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorAllowTF32(d, -1), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorNormType(d, static_cast<ovraTransformerNormType_t>(3)),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorNormType(d, static_cast<ovraTransformerNormType_t>(-1)),
            OVRA_STATUS_BAD_PARAM);
  // Four refused calls give four error lines in call order. The TF32 message covers both 2 and -1,
  // and the norm message covers both 3 and -1.
  EXPECT_EQ(logText(), errorLine(tf32) + errorLine(tf32) + errorLine(norm) + errorLine(norm));
  // The refused calls left the earlier valid values, 1 and RMSNORM, in place.
  EXPECT_EQ(d->allow_tf32, 1);
  EXPECT_EQ(d->norm_type, OVRA_TRANSFORMER_RMSNORM);
  ovraDestroyTransformerFeedForwardDescriptor(d);
}

TEST_F(FfDescriptorTest, NullDescriptorsAreRefused) {
  EXPECT_EQ(ovraCreateTransformerFeedForwardDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyTransformerFeedForwardDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptor(nullptr, 0.f, 1.f, OVRA_DTYPE_FLOAT,
                                                    OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptor_v2(nullptr, 0.f, 1.f, 1.f, OVRA_DTYPE_FLOAT,
                                                       OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorAllowTF32(nullptr, 0), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorNormType(nullptr, OVRA_TRANSFORMER_LAYERNORM),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraSetTransformerFeedForwardDescriptorGateFiltersBias(nullptr, nullptr, nullptr, nullptr, nullptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyTransformerFeedForwardQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  // Both the first setter and _v2 report under the name ovraSetTransformerFeedForwardDescriptor.
  // The two destroy functions use wordings that differ from the "check failed" lines and from each
  // other. The expected text must match byte for byte, including the trailing ". " on check lines.
  EXPECT_EQ(logText(),
            errorLine("[ovraCreateTransformerFeedForwardDescriptor] check failed: desc != NULL. ") +
                errorLine("[ovraDestroyTransformerFeedForwardDescriptor]: passing NULL ptr to this API.") +
                errorLine("[ovraSetTransformerFeedForwardDescriptor] check failed: desc != NULL. ") +
                errorLine("[ovraSetTransformerFeedForwardDescriptor] check failed: desc != NULL. ") +
                errorLine("[ovraSetTransformerFeedForwardDescriptorAllowTF32] check failed: desc != NULL. ") +
                errorLine("[ovraSetTransformerFeedForwardDescriptorNormType] check failed: desc != NULL. ") +
                errorLine("[ovraSetTransformerFeedForwardDescriptorGateFiltersBias] check failed: desc != NULL. ") +
                errorLine("[ovraCreateTransformerFeedForwardQuantizeDescriptor] check failed: desc != NULL. ") +
                errorLine("[ovraDestroyTransformerFeedForwardQuantizeDescriptor]: passing NULL ptr."));
}

TEST_F(FfDescriptorTest, MethodOverrideStoresEightValues) {
  ovraTransformerFeedForwardDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardDescriptor(&d), OVRA_STATUS_SUCCESS);
  // The eight values are stored as given; a negative entry is not refused.
  EXPECT_EQ(ovraSetTransformerFeedForwardMethod(d, 1, 2, 3, 4, 5, 6, 7, -8), OVRA_STATUS_SUCCESS);
  const int want[8] = {1, 2, 3, 4, 5, 6, 7, -8};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(d->method[i], want[i]);
  EXPECT_TRUE(d->method_override);
  // Unlike every other setter in this file, the method setter returns success for a null
  // descriptor. What it logs in that case is checked in a child process below.
  EXPECT_EQ(ovraSetTransformerFeedForwardMethod(nullptr, 0, 0, 0, 0, 0, 0, 0, 0), OVRA_STATUS_SUCCESS);
  ovraDestroyTransformerFeedForwardDescriptor(d);
}

// This runs only when LinesUnderTheOperatorsKey launches it by name in a child process, so each
// run gets its own OVRA_CPP_VMODULE setting.
CHILD_TEST(FfMethodChild, NullDescriptor) {
  EXPECT_EQ(ovraSetTransformerFeedForwardMethod(nullptr, 0, 0, 0, 0, 0, 0, 0, 0), OVRA_STATUS_SUCCESS);
}

// The method setter's verbose lines are keyed by the module name transformer_feed_forward. At
// level 5 the OVERRIDE line comes before the NULL line, so the override is logged before the null
// test. At level 4 nothing is printed.
TEST(FfMethodVerbose, LinesUnderTheOperatorsKey) {
  const ovra_test::ChildResult on =
      ovra_test::runInChild("FfMethodChild.NullDescriptor", {{"OVRA_CPP_VMODULE", "transformer_feed_forward=5"}});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  // logBodies extracts the body of each log line from the child's stdout, so the comparison is
  // against the message text alone.
  const std::vector<std::string> lines = ovra_test::logBodies(on.out);
  EXPECT_EQ(lines, (std::vector<std::string>{"[Vlog]: [ovraSetTransformerFeedForwardMethod] OVERRIDE !",
                                              "[Vlog]: [ovraSetTransformerFeedForwardMethod] NULL !"}));
  const ovra_test::ChildResult off =
      ovra_test::runInChild("FfMethodChild.NullDescriptor", {{"OVRA_CPP_VMODULE", "transformer_feed_forward=4"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

// ---- quantize descriptor ------------------------------------------------------------------

void expectFreshRecord(const ovraQuantizeStruct& r) {
  // These are the values every record of a newly created feed-forward quantize descriptor holds.
  // Later tests reuse this check to show that a call left a record untouched.
  EXPECT_EQ(r.layout_, OVRA_QUANTIZE_NONE);
  EXPECT_EQ(r.mode_, OVRA_QUANTIZE_POSITION_SCALE);
  EXPECT_EQ(r.position_, 0);
  EXPECT_EQ(r.scale_, 1.0f);
  EXPECT_EQ(r.offset_, 0);
  EXPECT_EQ(r.dev_position_, nullptr);
  EXPECT_EQ(r.dev_scale_, nullptr);
  EXPECT_EQ(r.dev_offset_, nullptr);
  EXPECT_EQ(r.quant_bit_size_, 8);
  EXPECT_FALSE(r.fake_quant_);
}

// Owns up to four generic quantize descriptors by slot. The destructor destroys every slot that is
// set, so records are freed even when an ASSERT ends a test early.
struct Records {
  ovraQuantizeDescriptor_t r[4] = {};
  ~Records() {
    for (auto* x : r)
      if (x) ovraDestroyQuantizeDescriptor(x);
  }
  // Builds a record in slot i, which must be 0 to 3, with mode POSITION_SCALE, offset 0 and no
  // offset array, and returns it. The status codes of create and set are not checked.
  ovraQuantizeDescriptor_t make(int i, ovraQuantizeLayout_t layout, int position, float scale, bool fake = false,
                                void* dev_position = nullptr, void* dev_scale = nullptr, int bits = 8) {
    if (r[i]) ovraDestroyQuantizeDescriptor(r[i]);  // a slot made again replaces its record
    ovraCreateQuantizeDescriptor(&r[i]);
    ovraSetQuantizeDescriptor(r[i], OVRA_QUANTIZE_POSITION_SCALE, layout, position, scale, 0, dev_position, dev_scale,
                              nullptr, bits, fake);
    return r[i];
  }
};

TEST_F(FfDescriptorTest, QuantizeDescriptorCreateAndDeprecatedSetter) {
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  // A fresh descriptor holds kFeedForwardQuantRecords records, reached through record(i), and
  // every one starts at the fresh values.
  for (int i = 0; i < kFeedForwardQuantRecords; ++i) expectFreshRecord(q->record(i));
  // All seven flags start false.
  EXPECT_FALSE(q->use_quantize_desc || q->is_qat_interface || q->quant_per_tensor || q->residual_input_quant ||
               q->local_input_quant || q->use_fc1_after_gemm_quant_params || q->use_fc2_after_gemm_quant_params);

  q->gate_filters_quant_param.position_ = 9;  // untouched by the deprecated setter
  // is_qat_interface false: the four input flags are stored false.
  ASSERT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor(q, true, true, true, true, true, false,
                                                            OVRA_QUANTIZE_POSITION_SCALE, 1, 2, 3.f, 4, 5, 6.f, 7, 8,
                                                            9.f, 10, 11, 12.f, 13, 14, 15.f, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  // Because the QAT flag is false, the residual, local, fc1-after-GEMM and fc2-after-GEMM flags
  // are stored false even though true was passed for them. Only quant_per_tensor keeps its true
  // value.
  EXPECT_FALSE(q->residual_input_quant || q->local_input_quant || q->use_fc1_after_gemm_quant_params ||
               q->use_fc2_after_gemm_quant_params);
  EXPECT_TRUE(q->quant_per_tensor);
  EXPECT_FALSE(q->use_quantize_desc);
  // The fifteen numbers are five triples of position, offset and scale: 1/2/3 go to fc1_input,
  // 4/5/6 to local_input, 7/8/9 to fc1_after_gemm, 10/11/12 to fc1_output, and 13/14/15 to
  // fc2_after_gemm.
  EXPECT_EQ(q->fc1_input_quant_param.position_, 1);
  EXPECT_EQ(q->fc1_input_quant_param.offset_, 2);
  EXPECT_EQ(q->fc1_input_quant_param.scale_, 3.f);
  EXPECT_EQ(q->local_input_quant_param.position_, 4);
  EXPECT_EQ(q->fc1_after_gemm_quant_param.position_, 7);
  EXPECT_EQ(q->fc1_output_quant_param.scale_, 12.f);
  EXPECT_EQ(q->fc2_after_gemm_quant_param.offset_, 14);
  // This setter does not write filter records or layouts, so these keep their fresh values.
  EXPECT_EQ(q->fc1_filters_quant_param.position_, 0);
  EXPECT_EQ(q->fc2_filters_quant_param.scale_, 1.f);
  EXPECT_EQ(q->fc1_input_quant_param.layout_, OVRA_QUANTIZE_NONE);
  EXPECT_EQ(q->gate_filters_quant_param.position_, 9);
  ASSERT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor(q, true, false, true, false, false, true,
                                                            OVRA_QUANTIZE_POSITION_SCALE, 0, 0, 1.f, 0, 0, 1.f, 0, 0,
                                                            1.f, 0, 0, 1.f, 0, 0, 1.f, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  // With the QAT flag true, the flags passed as true are stored and those passed as false stay
  // false.
  EXPECT_TRUE(q->residual_input_quant && q->use_fc1_after_gemm_quant_params && q->is_qat_interface);
  EXPECT_FALSE(q->local_input_quant || q->use_fc2_after_gemm_quant_params);
  // The deprecation warning: once per process, before the null check.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor(nullptr, false, false, false, false, false, false,
                                                            OVRA_QUANTIZE_POSITION_SCALE, 0, 0, 1.f, 0, 0, 1.f, 0, 0,
                                                            1.f, 0, 0, 1.f, 0, 0, 1.f, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // Only one warning appears across the three calls in this test, and it comes before the error of
  // the null call.
  EXPECT_EQ(logText(), warningLine("[ovraSetTransformerFeedForwardQuantizeDescriptor] is deprecated and will be "
                                   "removed in the future release. Please use "
                                   "[ovraSetTransformerFeedForwardQuantizeDescriptor_v2] instead.") +
                           errorLine("[ovraSetTransformerFeedForwardQuantizeDescriptor] check failed: desc != NULL. "));
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
}

TEST_F(FfDescriptorTest, GenericRecordSetters) {
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  Records rs;
  auto* in = rs.make(0, OVRA_QUANTIZE_PER_TENSOR, -3, 2.f);
  auto* f1 = rs.make(1, OVRA_QUANTIZE_PER_TENSOR, -5, 0.5f);
  auto* f2 = rs.make(2, OVRA_QUANTIZE_PER_TENSOR, -6, 0.25f);
  auto* gate = rs.make(3, OVRA_QUANTIZE_PER_TENSOR, -7, 1.f, /*fake=*/true);
  // In _v2 the arguments after q are ordered as follows: the second is the fc1 filter record, the
  // third the fc1 input, the sixth the gate filters and the eighth the fc2 filters. The other
  // arguments are null here.
  ASSERT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, f1, in, nullptr, nullptr, gate, nullptr,
                                                               f2, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(q->use_quantize_desc);
  EXPECT_TRUE(q->is_qat_interface);  // only the gate record is fake-quantised
  EXPECT_EQ(q->fc1_input_quant_param.position_, -3);
  EXPECT_EQ(q->fc1_filters_quant_param.scale_, 0.5f);
  EXPECT_EQ(q->gate_filters_quant_param.position_, -7);
  EXPECT_EQ(q->fc2_filters_quant_param.position_, -6);
  // A null optional argument leaves its record at the fresh values.
  expectFreshRecord(q->fc1_after_gemm_quant_param);
  // This is the same call without the gate record. is_qat_interface falls back to false, so the
  // flag is set again from the records given on each call.
  ASSERT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, f1, in, nullptr, nullptr, nullptr, nullptr,
                                                               f2, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_FALSE(q->is_qat_interface);

  // _v3: a given record switches its flag, an absent one keeps it.
  auto* none = rs.make(3, OVRA_QUANTIZE_NONE, 0, 1.f);
  q->residual_input_quant = true;
  q->local_input_quant = true;
  // In _v3 the second argument is the residual input record. Passing the NONE record stores it and
  // turns residual_input_quant false. The local input argument is null, so the flag set true by
  // hand above survives.
  ASSERT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v3(q, nullptr, none, f1, in, in, nullptr, nullptr, nullptr,
                                                               f2, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_FALSE(q->residual_input_quant);
  EXPECT_TRUE(q->local_input_quant);
  EXPECT_TRUE(q->use_fc1_after_gemm_quant_params);
  EXPECT_EQ(q->residual_input_quant_param.layout_, OVRA_QUANTIZE_NONE);
  EXPECT_EQ(logText(), "");
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
}

TEST_F(FfDescriptorTest, GenericRecordSetterChecksInOrder) {
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  Records rs;
  auto* in = rs.make(0, OVRA_QUANTIZE_PER_TENSOR, 0, 1.f);
  int arr = 0;
  // A per-channel record with a position array but no scale array, which the per-channel check
  // refuses.
  auto* channel_no_scale = rs.make(1, OVRA_QUANTIZE_PER_CHANNEL, 0, 1.f, false, &arr, nullptr);
  auto* f = rs.make(2, OVRA_QUANTIZE_PER_TENSOR, 0, 1.f);
  const std::string v2 = "[ovraSetTransformerFeedForwardQuantizeDescriptor_v2] check failed: ";
  const std::string v3 = "[ovraSetTransformerFeedForwardQuantizeDescriptor_v3] check failed: ";
  // The descriptor itself is checked before any record argument.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(nullptr, nullptr, f, in, nullptr, nullptr, nullptr,
                                                               nullptr, f, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // The fc1 input is tested before the fc1 filters, the later argument.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, f, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // With the fc1 input now given, the next failure is the missing fc1 filter record.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, nullptr, in, nullptr, nullptr, nullptr,
                                                               nullptr, f, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // The fc1 records pass, so the missing fc2 filter record is reported.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, f, in, nullptr, nullptr, nullptr, nullptr,
                                                               nullptr, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // The per-channel check fires on the fc1 filter argument, which lacks a scale array.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, channel_no_scale, in, nullptr, nullptr,
                                                               nullptr, nullptr, f, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // In _v3 the ninth argument is the fc2 filter record, and it gets the same array check.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v3(q, nullptr, nullptr, f, in, nullptr, nullptr, nullptr,
                                                               nullptr, channel_no_scale, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // In _v3 the seventh argument is the gate filter record, and it gets the array check too.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v3(q, nullptr, nullptr, f, in, nullptr, nullptr,
                                                               channel_no_scale, nullptr, f, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // Each refused call logs exactly one line, naming its first failed check. The call at the
  // earliest stage had several null records but reports only fc1_input.
  EXPECT_EQ(logText(),
            errorLine(v2 + "desc != NULL. ") + errorLine(v2 + "fc1_input_quant_desc != NULL. ") +
                errorLine(v2 + "fc1_filter_quant_desc != NULL. ") + errorLine(v2 + "fc2_filter_quant_desc != NULL. ") +
                errorLine(v2 + "fc1_filter_quant_desc->dev_position_ != NULL && "
                               "fc1_filter_quant_desc->dev_scale_ != NULL. ") +
                errorLine(v3 + "fc2_filter_quant_desc->dev_position_ != NULL && "
                               "fc2_filter_quant_desc->dev_scale_ != NULL. ") +
                errorLine(v3 + "gate_filter_quant_desc->dev_position_ != NULL && "
                               "gate_filter_quant_desc->dev_scale_ != NULL. "));
  expectFreshRecord(q->fc1_filters_quant_param);  // nothing stored by a refused call
  // Per tensor, or another mode, needs no arrays.
  channel_no_scale->layout_ = OVRA_QUANTIZE_PER_TENSOR;
  // The record is changed in place through its handle, and the setter reads its layout at call
  // time, so the same record now passes without a scale array.
  EXPECT_EQ(ovraSetTransformerFeedForwardQuantizeDescriptor_v2(q, nullptr, channel_no_scale, in, nullptr, nullptr,
                                                               nullptr, nullptr, f, nullptr),
            OVRA_STATUS_SUCCESS);
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
}

TEST_F(FfDescriptorTest, QuantInputAndFilterRule) {
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  // A fresh descriptor gives false. True means the records ask for something the quant input and
  // filter mode rejects, with an error line logged for each kind of problem.
  EXPECT_FALSE(checkQuantInputAndFilterFunc(q));
  // Record 9 (the residual input) is not examined; a NONE record is skipped.
  q->residual_input_quant_param.layout_ = OVRA_QUANTIZE_PER_CHANNEL;
  // fc1_output keeps layout NONE, so its 4-bit size is skipped as well, and nothing is logged.
  q->fc1_output_quant_param.quant_bit_size_ = 4;
  EXPECT_FALSE(checkQuantInputAndFilterFunc(q));
  EXPECT_EQ(logText(), "");
  q->fc1_filters_quant_param.layout_ = OVRA_QUANTIZE_PER_CHANNEL;
  q->fc1_filters_quant_param.quant_bit_size_ = 4;
  q->fc2_filters_quant_param.layout_ = OVRA_QUANTIZE_PER_CHANNEL;
  // Two per-channel filter records and one 4-bit record still give only one line for each kind:
  // the per-channel line first, then the 4-bit line.
  EXPECT_TRUE(checkQuantInputAndFilterFunc(q));
  EXPECT_EQ(logText(),
            errorLine("[ovraTransformerFeedForward]: In quant input and filter mode, quant per channel / axis is not "
                      "supported yet.") +
                errorLine("[ovraTransformerFeedForward]: In quant input and filter mode, 4 bit quant is not "
                          "supported yet."));
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
}

TEST(FfQuantParams, SlotsHoldTheTrueScale) {
  ovraQuantizeStruct r{};
  int pos_array = 0;
  float scale_array = 0.f;
  QuantParams p = ovra_extra::fuse_gemm::freshQuantParams();
  // A non-zero input_layout is set first, to show that setQuantParam resets it to 0.
  p.input_layout = 3;
  const struct {
    int position;
    float scale;
    float want;
  } cases[] = {{3, 2.0f, 4.0f}, {-2, 0.5f, 0.5f}, {0, 1.0f, 1.0f}};
  for (int i = 0; i < 3; ++i) {
    r.position_ = cases[i].position;
    r.scale_ = cases[i].scale;
    // Case 1 uses per-channel layout and 4 bits, which setQuantParam copies without refusing.
    r.layout_ = i == 1 ? OVRA_QUANTIZE_PER_CHANNEL : OVRA_QUANTIZE_PER_TENSOR;
    r.quant_bit_size_ = i == 1 ? 4 : 8;
    r.dev_position_ = &pos_array;
    r.dev_scale_ = &scale_array;
    setQuantParam(p, r, i);
    EXPECT_EQ(p.slot_true_scale[i], cases[i].want);
    // The slot position is 0 even for position 3 or -2, because the position has already been
    // folded into the true scale.
    EXPECT_EQ(p.slot_position[i], 0);
    // The device array pointers are copied into slot i as given.
    EXPECT_EQ(p.slot_dev_position[i], &pos_array);
    EXPECT_EQ(p.slot_dev_scale[i], &scale_array);
    EXPECT_EQ(p.input_layout, 0);
    // The record-wide words follow the record stored last.
    EXPECT_EQ(p.filter_layout, r.layout_);
    EXPECT_EQ(p.bit_size, r.quant_bit_size_);
  }
  r.scale_ = 0.f;  // no guard: an infinite true scale
  setQuantParam(p, r, 0);
  // With scale 0, 2^0 divided by zero gives infinity, which is stored in slot 0.
  EXPECT_TRUE(std::isinf(p.slot_true_scale[0]));
}

// Runs only in the child process started by TrueScaleLineUnderTheUtilsKey. Position 3 and scale 2
// give a true scale of 4.
CHILD_TEST(FfQuantParamsChild, TrueScaleLine) {
  ovraQuantizeStruct r{};
  r.position_ = 3;
  r.scale_ = 2.f;
  QuantParams p = ovra_extra::fuse_gemm::freshQuantParams();
  setQuantParam(p, r, 0);
}

// The true-scale line is keyed by transformer_feed_forward_host_utils, not by the operator's own
// module name. At level 5 one call prints exactly one line, with 2^3/2 printed as 4.
TEST(FfQuantParamsVerbose, TrueScaleLineUnderTheUtilsKey) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "FfQuantParamsChild.TrueScaleLine", {{"OVRA_CPP_VMODULE", "transformer_feed_forward_host_utils=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ovra_test::logBodies(r.out),
            (std::vector<std::string>{"[Vlog]: [ovraTransformerFeedForward] true_scale: 4"}));
}

}  // namespace
}  // namespace ff_test
