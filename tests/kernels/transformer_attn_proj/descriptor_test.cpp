// The operation descriptor, its two single-field setters, the workspace
// query and the quantize descriptor: defaults, what the setters store, the
// requantisation factors, and every refused argument with its exact line.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj_types.h"
#include "support/child_process.h"
#include "support/log_lines.h"

namespace {

using attn_proj_test::Descriptor;
using ovra_test::errorLine;
using ovra_test::warningLine;

constexpr ovraStatus_t kOk = OVRA_STATUS_SUCCESS, kBad = OVRA_STATUS_BAD_PARAM;

// Every field the 15-argument getter returns.
struct Fields {
  // Each field starts at a value that create never produces: a post-layernorm mode, a non-null
  // activation, INT32, all flags true, -5 and -1. A field the getter fails to write therefore
  // shows up as a mismatch.
  ovraTransformerLayernormResidualStructure_t mode = OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL;
  ovraActivationDescriptor_t activation = reinterpret_cast<ovraActivationDescriptor_t>(1);
  ovraDataType_t math_pre = OVRA_DTYPE_INT32;
  bool q = true, k = true, v = true, bias = true, pack = true, trans = true, store = true;
  int packed = -5;
  float alpha = -1.f, beta = -1.f, eps = -1.f;
};
// Lets each test pass one struct to the 15-pointer getter. The pointers follow the getter's
// parameter order, with the packed length placed between pack and trans.
ovraStatus_t get(ovraTransformerAttnProjDescriptor_t d, Fields* f) {
  return ovraGetTransformerAttnProjDescriptor(d, &f->mode, &f->activation, &f->math_pre, &f->q, &f->k, &f->v, &f->bias,
                                              &f->pack, &f->packed, &f->trans, &f->store, &f->alpha, &f->beta, &f->eps);
}

// Each test gets a freshly created descriptor and a captured log, so logText() holds only the
// lines from its own calls. The ASSERT in SetUp stops the test if creation fails.
class AttnProjDescriptor : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    ASSERT_EQ(ovraCreateTransformerAttnProjDescriptor(&desc), kOk);
  }
  void TearDown() override {
    ovraDestroyTransformerAttnProjDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  ovraTransformerAttnProjDescriptor_t desc = nullptr;
};

// Create fills every field: no layernorm or residual, no activation, an invalid math type, all
// seven flags off, packed length 0, alpha and beta 1, epsilon 1e-6. It logs nothing.
TEST_F(AttnProjDescriptor, CreateDefaults) {
  Fields f;
  ASSERT_EQ(get(desc, &f), kOk);
  EXPECT_EQ(f.mode, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL);
  EXPECT_EQ(f.activation, nullptr);
  EXPECT_EQ(f.math_pre, OVRA_DTYPE_INVALID);
  EXPECT_FALSE(f.q || f.k || f.v || f.bias || f.pack || f.trans || f.store);
  EXPECT_EQ(f.packed, 0);
  EXPECT_EQ(f.alpha, 1.0f);
  EXPECT_EQ(f.beta, 1.0f);
  EXPECT_EQ(f.eps, 1e-6f);
  EXPECT_EQ(logText(), "");
}

// The 15-argument setter accepts an out-of-range mode (9), an invalid math type and an epsilon of
// 1, and returns success. Each value is stored exactly as given.
TEST_F(AttnProjDescriptor, SetStoresValuesTheOperatorWouldRefuse) {
  ASSERT_EQ(ovraSetTransformerAttnProjDescriptor(desc, static_cast<ovraTransformerLayernormResidualStructure_t>(9),
                                                 nullptr, OVRA_DTYPE_INVALID, true, false, true, true, false, 77, true,
                                                 false, 0.5f, 2.0f, 1.0f),
            kOk);
  Fields f;
  ASSERT_EQ(get(desc, &f), kOk);
  // Compared as an int because 9 names no enumerator.
  EXPECT_EQ(static_cast<int>(f.mode), 9);
  EXPECT_EQ(f.activation, nullptr);
  EXPECT_EQ(f.math_pre, OVRA_DTYPE_INVALID);
  EXPECT_TRUE(f.q);
  EXPECT_FALSE(f.k);
  EXPECT_TRUE(f.v);
  EXPECT_TRUE(f.bias);
  EXPECT_FALSE(f.pack);
  EXPECT_EQ(f.packed, 77);
  EXPECT_TRUE(f.trans);
  EXPECT_FALSE(f.store);
  EXPECT_EQ(f.alpha, 0.5f);
  EXPECT_EQ(f.beta, 2.0f);
  EXPECT_EQ(f.eps, 1.0f);
}

// The two single-field values are set first so the test can show that neither the refused calls
// nor a later successful set overwrite them.
TEST_F(AttnProjDescriptor, RefusedSetChangesNothing) {
  ASSERT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(desc, 1), kOk);
  ASSERT_EQ(ovraSetTransformerAttnProjDescriptorNormType(desc, OVRA_TRANSFORMER_RMSNORM), kOk);
  // A non-null activation alone is enough for refusal, logged as "activation_desc == NULL". None
  // of the 3.0 values or true flags in this call reach the descriptor.
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptor(desc, OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL,
                                                 reinterpret_cast<ovraActivationDescriptor_t>(8), OVRA_DTYPE_HALF, true,
                                                 true, true, true, true, 5, true, true, 3.f, 3.f, 3.f),
            kBad);
  // A null handle gives the second refusal. The log then holds exactly one line per refused call,
  // in call order.
  EXPECT_EQ(
      ovraSetTransformerAttnProjDescriptor(nullptr, OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL, nullptr,
                                           OVRA_DTYPE_HALF, true, true, true, true, true, 5, true, true, 3.f, 3.f, 3.f),
      kBad);
  // Reading back shows the create defaults untouched: mode, q and store off, alpha 1.
  Fields f;
  ASSERT_EQ(get(desc, &f), kOk);
  EXPECT_EQ(f.mode, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL);
  EXPECT_FALSE(f.q || f.store);
  EXPECT_EQ(f.alpha, 1.0f);
  EXPECT_EQ(logText(),
            errorLine("[ovraSetTransformerAttnProjDescriptor]:  check failed: activation_desc == NULL. ") +
                errorLine("[ovraSetTransformerAttnProjDescriptor]:  check failed: attn_proj_desc != NULL. "));
  // The two single-field settings survive; a later 15-argument set keeps them too.
  EXPECT_TRUE(desc->allow_tf32);
  EXPECT_EQ(desc->ln_type, OVRA_TRANSFORMER_RMSNORM);
  // This set succeeds with create-like values except a half math type and epsilon 1e-5. allow_tf32
  // and ln_type are not among its arguments, so both must come through unchanged.
  ASSERT_EQ(
      ovraSetTransformerAttnProjDescriptor(desc, OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, nullptr, OVRA_DTYPE_HALF,
                                           true, false, false, false, false, 0, false, false, 1.f, 1.f, 1e-5f),
      kOk);
  EXPECT_TRUE(desc->allow_tf32);
  EXPECT_EQ(desc->ln_type, OVRA_TRANSFORMER_RMSNORM);
}

// allow_tf32 accepts only 0 and 1, and the norm type only the three named kinds. Each refused call
// logs one line quoting the failed condition, and a null handle gets its own line.
TEST_F(AttnProjDescriptor, SingleFieldSetters) {
  const std::string tf32 = "ovraTransformerAttnProj check failed: allow_tf32 == 0 || allow_tf32 == 1. ";
  const std::string norm =
      "ovraTransformerAttnProj check failed: layernorm_type == OVRA_TRANSFORMER_LAYERNORM || layernorm_type == "
      "OVRA_TRANSFORMER_RMSNORM || layernorm_type == OVRA_TRANSFORMER_SCALENORM. ";
  const std::string null_desc = "ovraTransformerAttnProj check failed: desc != NULL. ";
  // 2 and -1 sit just outside the accepted range, one on each side.
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(desc, 2), kBad);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(desc, -1), kBad);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(nullptr, 1), kBad);
  // Both casts give values that are none of the three accepted norm kinds.
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorNormType(desc, static_cast<ovraTransformerNormType_t>(3)), kBad);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorNormType(desc, static_cast<ovraTransformerNormType_t>(-1)), kBad);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorNormType(nullptr, OVRA_TRANSFORMER_LAYERNORM), kBad);
  // Six refused calls give six lines in call order. Both setters share the same null-handle line
  // text.
  EXPECT_EQ(logText(), errorLine(tf32) + errorLine(tf32) + errorLine(null_desc) + errorLine(norm) + errorLine(norm) +
                           errorLine(null_desc));
  // After only refusals, both fields still hold their create values: tf32 off and plain layernorm.
  EXPECT_FALSE(desc->allow_tf32);
  EXPECT_EQ(desc->ln_type, OVRA_TRANSFORMER_LAYERNORM);
  // Valid values from both setters are stored and can be read straight from the struct.
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorAllowTF32(desc, 1), kOk);
  EXPECT_EQ(ovraSetTransformerAttnProjDescriptorNormType(desc, OVRA_TRANSFORMER_SCALENORM), kOk);
  EXPECT_TRUE(desc->allow_tf32);
  EXPECT_EQ(desc->ln_type, OVRA_TRANSFORMER_SCALENORM);
}

// The getter stops at the first null pointer it checks, so each call logs exactly one line. The
// order of the lines shows which check runs first.
TEST_F(AttnProjDescriptor, GetChecksPointersLengthLast) {
  Fields f;
  const std::string prefix = "[ovraGetTransformerAttnProjDescriptor]:  check failed: ";
  EXPECT_EQ(ovraGetTransformerAttnProjDescriptor(desc, &f.mode, &f.activation, &f.math_pre, &f.q, &f.k, &f.v, &f.bias,
                                                 &f.pack, nullptr, &f.trans, &f.store, &f.alpha, &f.beta, &f.eps),
            kBad);
  // With both packed and trans null, the trans line is logged, so the packed-length pointer is
  // checked after trans_out.
  EXPECT_EQ(ovraGetTransformerAttnProjDescriptor(desc, &f.mode, &f.activation, &f.math_pre, &f.q, &f.k, &f.v, &f.bias,
                                                 &f.pack, nullptr, nullptr, &f.store, &f.alpha, &f.beta, &f.eps),
            kBad);
  // With everything null, the descriptor check comes before any output pointer.
  EXPECT_EQ(ovraGetTransformerAttnProjDescriptor(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            kBad);
  // Only epsilon is null here. This call also writes no output, which the mode check below relies
  // on.
  EXPECT_EQ(ovraGetTransformerAttnProjDescriptor(desc, &f.mode, &f.activation, &f.math_pre, &f.q, &f.k, &f.v, &f.bias,
                                                 &f.pack, &f.packed, &f.trans, &f.store, &f.alpha, &f.beta, nullptr),
            kBad);
  EXPECT_EQ(logText(), errorLine(prefix + "packed_max_seq_len != NULL. ") + errorLine(prefix + "trans_out != NULL. ") +
                           errorLine(prefix + "attn_proj_desc != NULL. ") +
                           errorLine(prefix + "layernorm_eps != NULL. "));
  // mode still holds the Fields sentinel, so none of the four refused calls wrote it.
  EXPECT_EQ(f.mode, OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL);  // untouched
}

// Both lifecycle calls refuse a null pointer with their own line and the bad-parameter status.
TEST_F(AttnProjDescriptor, CreateAndDestroyRefuseNull) {
  EXPECT_EQ(ovraCreateTransformerAttnProjDescriptor(nullptr), kBad);
  EXPECT_EQ(ovraDestroyTransformerAttnProjDescriptor(nullptr), kBad);
  EXPECT_EQ(logText(),
            errorLine("[ovraCreateTransformerAttnProjDescriptor]:  check failed: attn_proj_desc != NULL. ") +
                errorLine("[ovraDestroyTransformerAttnProjDescriptor]:  check failed: attn_proj_desc != NULL. "));
}

// Only modes 2, 4 and 5 get a nonzero size: element count times the size of math_pre. For
// {2,128,768}, 196608 elements give 393216 bytes in half and 786432 in float; every other mode,
// including -1, gives 0.
TEST_F(AttnProjDescriptor, WorkspaceSize) {
  Descriptor input(OVRA_DTYPE_HALF, {2, 128, 768});
  Descriptor empty(OVRA_DTYPE_HALF, {0, 128, 768});
  // A descriptor counts up to 2^63 elements: (2^31 - 1)^2 and 2 (2^31 - 1)^2
  // (just under 2^63) and 2^62.
  Descriptor square(OVRA_DTYPE_HALF, {INT32_MAX, INT32_MAX, 1});
  Descriptor twice_square(OVRA_DTYPE_HALF, {INT32_MAX, INT32_MAX, 2});
  // 2^30 · 2^30 · 4 = 2^62 elements. In float that is 2^64 bytes, so this tensor also appears in
  // the refused table below.
  Descriptor quarter(OVRA_DTYPE_FLOAT, {1 << 30, 1 << 30, 4});
  // Any non-NULL handle value: the query never reads it.
  const ovraHandle_t placeholder = reinterpret_cast<ovraHandle_t>(0x10);
  // One query case: the structure as an int cast to the enum, the compute type, the input tensor
  // and the expected byte count.
  struct Row {
    int mode;
    ovraDataType_t math_pre;
    ovraTensorDescriptor_t input;
    size_t bytes;
  };
  // The row {0, INVALID} gives 0, so the invalid math type is not refused in mode 0. An empty
  // input gives 0 even for mode 2.
  const std::vector<Row> rows = {
      {0, OVRA_DTYPE_HALF, input.desc, 0},       {1, OVRA_DTYPE_FLOAT, input.desc, 0},
      {3, OVRA_DTYPE_FLOAT, input.desc, 0},      {6, OVRA_DTYPE_FLOAT, input.desc, 0},
      {7, OVRA_DTYPE_FLOAT, input.desc, 0},      {8, OVRA_DTYPE_FLOAT, input.desc, 0},
      {-1, OVRA_DTYPE_FLOAT, input.desc, 0},     {2, OVRA_DTYPE_HALF, input.desc, 393216},
      {4, OVRA_DTYPE_FLOAT, input.desc, 786432}, {5, OVRA_DTYPE_HALF, input.desc, 393216},
      {2, OVRA_DTYPE_FLOAT, empty.desc, 0},      {0, OVRA_DTYPE_INVALID, input.desc, 0},
      // Just under 2^63 bytes: answered exactly; no normalised input: no room.
      {2, OVRA_DTYPE_HALF, square.desc, 9223372028264841218u},  // 2 (2^31 - 1)^2
      {0, OVRA_DTYPE_FLOAT, quarter.desc, 0},
      {7, OVRA_DTYPE_FLOAT, twice_square.desc, 0},
  };
  // Mode and math_pre are written straight into the descriptor fields, which the query reads; the
  // setter is not involved.
  for (const Row& row : rows) {
    desc->layernorm_residual_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(row.mode);
    desc->math_pre = row.math_pre;
    // 99 is a sentinel, so a written 0 can be told apart from an untouched size.
    size_t size = 99;
    EXPECT_EQ(
        ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, row.input, input.desc, input.desc, &size),
        kOk);
    // The mode is streamed on failure to identify the row.
    EXPECT_EQ(size, row.bytes) << row.mode;
  }
  // None of the accepted queries logs anything, the near-2^63 answer included.
  EXPECT_EQ(logText(), "");

  const std::string prefix = "[ovraGetTransformerAttnProjWorkspaceSize]:  check failed: ";
  // 7 is a sentinel that every refused call below must leave in place.
  size_t size = 7;
  // Each call nulls exactly one of handle, descriptor, input, weight, output and size, in that
  // order, and expects that argument's line. The third argument is null in every call, the
  // accepted ones included.
  EXPECT_EQ(ovraGetTransformerAttnProjWorkspaceSize(nullptr, desc, nullptr, input.desc, input.desc, input.desc, &size),
            kBad);
  EXPECT_EQ(
      ovraGetTransformerAttnProjWorkspaceSize(placeholder, nullptr, nullptr, input.desc, input.desc, input.desc, &size),
      kBad);
  EXPECT_EQ(ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, nullptr, input.desc, input.desc, &size),
            kBad);
  EXPECT_EQ(ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, input.desc, nullptr, input.desc, &size),
            kBad);
  EXPECT_EQ(ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, input.desc, input.desc, nullptr, &size),
            kBad);
  EXPECT_EQ(
      ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, input.desc, input.desc, input.desc, nullptr),
      kBad);
  // None of the six refused calls wrote the size.
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(logText(), errorLine(prefix + "handle != NULL. ") + errorLine(prefix + "attn_proj_desc != NULL. ") +
                           errorLine(prefix + "input_desc != NULL. ") + errorLine(prefix + "weight_desc != NULL. ") +
                           errorLine(prefix + "output_desc != NULL. ") + errorLine(prefix + "size != NULL. "));

  // The normalised input of a pre-layernorm structure past 64 bits (or past
  // INT64_MAX): refused with the query's line, the size left alone.
  const std::vector<Row> huge = {
      {2, OVRA_DTYPE_FLOAT, quarter.desc, 0},       // 2^64: wrapped to 0
      {4, OVRA_DTYPE_HALF, quarter.desc, 0},        // 2^63
      {5, OVRA_DTYPE_FLOAT, twice_square.desc, 0},  // 8 (2^31 - 1)^2: wrapped
      {2, OVRA_DTYPE_FLOAT, square.desc, 0},        // 4 (2^31 - 1)^2, under 2^64
  };
  // Each row is refused with a line quoting a check that the byte count fits and is not negative.
  // This covers both wrapped products and those between INT64_MAX and 2^64.
  for (const Row& row : huge) {
    SCOPED_TRACE(row.mode);
    desc->layernorm_residual_mode = static_cast<ovraTransformerLayernormResidualStructure_t>(row.mode);
    desc->math_pre = row.math_pre;
    // The log length is recorded first so only this row's new lines are compared.
    const size_t seen = logText().size();
    size = 7;
    EXPECT_EQ(
        ovraGetTransformerAttnProjWorkspaceSize(placeholder, desc, nullptr, row.input, input.desc, input.desc, &size),
        kBad);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(logText().substr(seen), errorLine(prefix + "bytes.fits() && bytes.value() >= 0. "));
  }
}

// A refused size query of the pre-layernorm structures: the exported function
// returns the query's status with its line; the size is not written.
TEST_F(AttnProjDescriptor, WorkspaceSizeOfAnUnknownComputeType) {
  // A pre-layernorm structure makes the query need the byte size of math_pre.
  Descriptor input(OVRA_DTYPE_HALF, {2, 4, 16});
  desc->layernorm_residual_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL;
  // 99 is no known data type, so the size lookup fails and the query returns that failure.
  desc->math_pre = static_cast<ovraDataType_t>(99);
  size_t size = 7;
  const ovraStatus_t st = ovraGetTransformerAttnProjWorkspaceSize(reinterpret_cast<ovraHandle_t>(1), desc, nullptr,
                                                                  input.desc, input.desc, input.desc, &size);
  // Any non-success status passes; the test requires no particular code.
  EXPECT_NE(st, kOk);
  EXPECT_EQ(size, 7u);
  // The log quotes the failing call's text, so a substring search is used in place of whole-line
  // equality.
  EXPECT_NE(logText().find("in ovraGetSizeOfDataType(attn_proj_desc->math_pre, &input_dtype_size)"), std::string::npos);
}

// ---- quantize descriptor ----------------------------------------------------------------------

struct QuantOut {
  // Sentinels that create never yields: pointers 1, positions and scales 9, flags true. A field
  // the getter skips therefore stays visibly wrong.
  void *q_sc = reinterpret_cast<void*>(1), *k_sc = reinterpret_cast<void*>(1), *v_sc = reinterpret_cast<void*>(1);
  int16_t qo_pos = 9, ko_pos = 9, vo_pos = 9, qa_pos = 9, ka_pos = 9, va_pos = 9;
  float qo_scale = 9, ko_scale = 9, vo_scale = 9, qa_scale = 9, ka_scale = 9, va_scale = 9, query_factor = 9;
  bool after_query_factor = true, residual_input_quant = true, use_q = true, use_k = true, use_v = true,
       per_tensor = true, use_scale = true, use_offset = true;
};
// Wraps the 25-pointer quantize getter. The order is three per-channel pointers, then
// position-scale pairs for qo, ko, vo, then qa, ka, va, then the factor and eight flags.
ovraStatus_t get(ovraTransformerAttnProjQuantizeDescriptor_t d, QuantOut* o) {
  return ovraGetTransformerAttnProjQuantifyDescriptor(
      d, &o->q_sc, &o->k_sc, &o->v_sc, &o->qo_pos, &o->qo_scale, &o->ko_pos, &o->ko_scale, &o->vo_pos, &o->vo_scale,
      &o->qa_pos, &o->qa_scale, &o->ka_pos, &o->ka_scale, &o->va_pos, &o->va_scale, &o->query_factor,
      &o->after_query_factor, &o->residual_input_quant, &o->use_q, &o->use_k, &o->use_v, &o->per_tensor, &o->use_scale,
      &o->use_offset);
}

// Arguments of the deprecated setter, with the worked example's numbers:
// input position 0 scale 2, filters -7 and 1, after-GEMM -4 and 1.
struct Deprecated {
  // All nine per-channel pointers are null. The order test shows that any non-null one is refused,
  // except index 3.
  void* pc[9] = {};
  // This factor only reaches the descriptor when after_query_factor is true; otherwise the getter
  // reports 1.
  float query_factor = 0.5f;
  bool after_query_factor = false, residual_input_quant = false, use_q = false, use_k = false, use_v = false,
       per_tensor = true, use_scale = false, use_offset = false;
  // Passed as the scale of all three output records; it survives only when use_scale is true.
  float out_scale = 4.f;
  // After the nine pointers come eleven position, scale, offset triples in the v2 setter's record
  // order. They are input (0, 2), a (0, 1) record, three filters at -7, three outputs at 3, 4 and
  // 5, and three after-GEMM records at -4.
  ovraStatus_t set(ovraTransformerAttnProjQuantizeDescriptor_t d) const {
    return ovraSetTransformerAttnProjQuantifyDescriptor(
        d, pc[0], pc[1], pc[2], pc[3], pc[4], pc[5], pc[6], pc[7], pc[8], 0, 2.f, 0, 0, 1.f, 0, -7, 1.f, 0, -7, 1.f, 0,
        -7, 1.f, 0, 3, out_scale, 0, 4, out_scale, 0, 5, out_scale, 0, -4, 1.f, 0, -4, 1.f, 0, -4, 1.f, 0, query_factor,
        after_query_factor, residual_input_quant, use_q, use_k, use_v, per_tensor, use_scale, use_offset);
  }
};

// Same pattern as the operation fixture: a fresh quantize descriptor and a captured log per test.
class AttnProjQuantDescriptor : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    ASSERT_EQ(ovraCreateTransformerAttnProjQuantifyDescriptor(&desc), kOk);
  }
  void TearDown() override {
    ovraDestroyTransformerAttnProjQuantifyDescriptor(desc);
    CapturedLogTest::TearDown();
  }
  ovraTransformerAttnProjQuantizeDescriptor_t desc = nullptr;
};

TEST_F(AttnProjQuantDescriptor, CreateDefaults) {
  QuantOut o;
  ASSERT_EQ(get(desc, &o), kOk);
  EXPECT_EQ(o.q_sc, nullptr);
  EXPECT_EQ(o.k_sc, nullptr);
  EXPECT_EQ(o.v_sc, nullptr);
  for (int16_t p : {o.qo_pos, o.ko_pos, o.vo_pos, o.qa_pos, o.ka_pos, o.va_pos}) EXPECT_EQ(p, 0);
  for (float s : {o.qo_scale, o.ko_scale, o.vo_scale, o.qa_scale, o.ka_scale, o.va_scale}) EXPECT_EQ(s, 1.f);
  EXPECT_EQ(o.query_factor, 0.f);
  for (bool b : {o.after_query_factor, o.residual_input_quant, o.use_q, o.use_k, o.use_v, o.per_tensor, o.use_scale,
                 o.use_offset})
    EXPECT_FALSE(b);
  // These fields are outside the getter, so they are read from the struct directly. They include
  // the 8-bit widths, the input record's mode and the all-zero reserved bytes.
  EXPECT_TRUE(desc->follow_filter_dtype);
  EXPECT_EQ(desc->quant_bit_size, 8);
  EXPECT_EQ(desc->input_quant_param.mode_, OVRA_QUANTIZE_POSITION_SCALE);
  EXPECT_EQ(desc->residual_input_quant_param.quant_bit_size_, 8);
  for (uint8_t b : desc->reserved_area) EXPECT_EQ(b, 0);
}

TEST_F(AttnProjQuantDescriptor, DeprecatedSetter) {
  Deprecated d;
  // First pass with every flag off except per_tensor, which the setter requires.
  ASSERT_EQ(d.set(desc), kOk);
  QuantOut o;
  ASSERT_EQ(get(desc, &o), kOk);
  // after_query_factor false: the factor is 1; use_quantify_scale false: output scales 1.
  EXPECT_EQ(o.query_factor, 1.f);
  EXPECT_EQ(o.qo_scale, 1.f);
  EXPECT_EQ(o.ko_scale, 1.f);
  EXPECT_EQ(o.qo_pos, 3);
  EXPECT_EQ(o.vo_pos, 5);
  // The after-GEMM flags are off: the factors keep their create value.
  EXPECT_EQ(desc->query_requant_factor, 0.f);
  // Every record is per tensor, mode 1, bit width 8, no device arrays.
  EXPECT_EQ(desc->k_filter_quant_param.layout_, OVRA_QUANTIZE_PER_TENSOR);
  EXPECT_EQ(desc->k_filter_quant_param.mode_, OVRA_QUANTIZE_POSITION_SCALE);
  EXPECT_EQ(desc->k_filter_quant_param.quant_bit_size_, 8);
  EXPECT_EQ(desc->k_filter_quant_param.dev_scale_, nullptr);
  // The input record keeps the scale 2 from the first triple.
  EXPECT_EQ(desc->input_quant_param.scale_, 2.f);

  // Turns on the query factor, the output scales and all three after-GEMM flags; the three must
  // agree.
  d.after_query_factor = d.use_scale = d.use_q = d.use_k = d.use_v = true;
  ASSERT_EQ(d.set(desc), kOk);
  ASSERT_EQ(get(desc, &o), kOk);
  EXPECT_EQ(o.query_factor, 0.5f);
  // The output scale now keeps out_scale 4.
  EXPECT_EQ(o.qo_scale, 4.f);
  EXPECT_TRUE(o.use_q && o.use_k && o.use_v);
  // 0.0625 equals 2^(0 - 7 + 4) = 0.125 divided by the input scale 2, with filter and after-GEMM
  // scales 1.
  EXPECT_FLOAT_EQ(desc->query_requant_factor, 0.0625f);
  EXPECT_FLOAT_EQ(desc->value_requant_factor, 0.0625f);
}

// Positions anywhere in int32: the factor's power of two is taken without
// wrapping (input + filter - after-GEMM past the int range).
TEST_F(AttnProjQuantDescriptor, RequantFactorOfExtremePositions) {
  struct Case {
    int input, filter, aftergemm;
    float factor;
  };
  // The exponent is input + filter - aftergemm. When it leaves int range, the factor saturates to
  // infinity or 0 instead of wrapping to the opposite extreme.
  const Case cases[] = {
      {INT32_MAX, 1, 0, INFINITY},           // 2^31: wrapped, it was 2^-2^31 = 0
      {INT32_MIN, -1, 0, 0.f},               // -2^31 - 1
      {0, 0, INT32_MIN, INFINITY},           // minus INT32_MIN
      {INT32_MAX, INT32_MAX, INT32_MAX, INFINITY},
      {1000, -1000, 3, 0.125f},              // in range: 2^-3
  };
  // Eleven records in the v2 setter's order: r[0] input, r[1..3] filters, r[4..6] outputs, r[7..9]
  // after-GEMM, r[10] residual.
  std::vector<ovraQuantizeDescriptor_t> r(11);
  for (auto& q : r) ASSERT_EQ(ovraCreateQuantizeDescriptor(&q), kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.input << " + " << c.filter << " - " << c.aftergemm);
    for (int i = 0; i < 11; ++i) {
      // Only input, query filter and query after-GEMM get the case's positions; every other record
      // stays at 0.
      const int position = i == 0 ? c.input : i == 1 ? c.filter : i == 7 ? c.aftergemm : 0;
      ASSERT_EQ(ovraSetQuantizeDescriptor(r[i], OVRA_QUANTIZE_POSITION_SCALE, OVRA_QUANTIZE_PER_TENSOR, position,
                                          1.f, 0, nullptr, nullptr, nullptr, 8, i == 1),
                kOk);
    }
    // The query-factor flag is false here, yet the factor below is still written, so it does not
    // depend on that flag.
    ASSERT_EQ(ovraSetTransformerAttnProjQuantizeDescriptor_v2(desc, r[0], &r[1], &r[4], &r[7], r[10], false, 1.f),
              kOk);
    EXPECT_EQ(desc->query_requant_factor, c.factor);
  }
  // Each record created above is destroyed after the loop.
  for (auto& q : r) ovraDestroyQuantizeDescriptor(q);
}

// The notice comes once per process, even when its first call fails: a process of its own.
CHILD_TEST(AttnProjQuantDescriptorChild, DeprecationNoticeOnce) {
  // Pins the log clock so the child's output compares equal to warningLine and errorLine.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  Deprecated d;
  // This call fails on the null descriptor, but the one-time notice is printed before the refusal.
  EXPECT_EQ(d.set(nullptr), kBad);
  ovraTransformerAttnProjQuantizeDescriptor_t q = nullptr;
  ovraCreateTransformerAttnProjQuantifyDescriptor(&q);
  // The second call succeeds and must not print the notice again.
  EXPECT_EQ(d.set(q), kOk);
  ovraDestroyTransformerAttnProjQuantifyDescriptor(q);
}

// Runs the deprecation check in a separate process because the notice is once per process. Any
// earlier deprecated call in this process would already have used it up.
TEST(AttnProjQuantDescriptorOnce, DeprecationNotice) {
  const ovra_test::ChildResult r = ovra_test::runInChild("AttnProjQuantDescriptorChild.DeprecationNoticeOnce");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Exactly two lines are expected, warning then error; the successful call added nothing.
  EXPECT_EQ(r.out, warningLine("[ovraSetTransformerAttnProjQuantifyDescriptor] is deprecated and will be removed in "
                               "the future release. Please use [ovraSetTransformerAttnProjQuantizeDescriptor_v2] "
                               "instead.") +
                       errorLine("ovraSetTransformerAttnProjQuantifyDescriptor: parameter descriptor is null."));
}

// Each row breaks one check of an otherwise valid set and expects that check's line alone. The
// refused call must leave query_factor as the valid baseline left it.
TEST_F(AttnProjQuantDescriptor, DeprecatedSetterChecksInOrder) {
  Deprecated ok;
  ASSERT_EQ(ok.set(desc), kOk);
  // before is 1, because the baseline has after_query_factor false.
  const float before = desc->query_factor;
  const std::string prefix = "[ovraSetTransformerAttnProjQuantifyDescriptor]:  check failed: ";
  struct Row {
    std::function<void(Deprecated&)> change;
    std::string line;
  };
  const char* const names[9] = {"q_filter_pos_pc", "q_filter_scale_pc", "q_filter_offset_pc",
                                "k_filter_pos_pc", "k_filter_scale_pc", "k_filter_offset_pc",
                                "v_filter_pos_pc", "v_filter_scale_pc", "v_filter_offset_pc"};
  std::vector<Row> rows;
  // Its address gives any non-null pointer for the rows.
  static int marker = 0;
  for (int i = 0; i < 9; ++i) {
    if (i == 3) continue;  // k_filter_pos_pc is neither checked nor stored
    rows.push_back({[i](Deprecated& d) { d.pc[i] = &marker; }, prefix + names[i] + " == NULL. "});
  }
  rows.push_back({[](Deprecated& d) { d.per_tensor = false; }, prefix + "quant_per_tensor == true. "});
  rows.push_back({[](Deprecated& d) { d.use_offset = true; }, prefix + "use_quantify_offset == false. "});
  // use_q alone breaks q == k. The next row sets q and k with v off, which breaks k == v, so all
  // three flags must agree.
  rows.push_back(
      {[](Deprecated& d) { d.use_q = true; }, prefix + "use_query_aftergemm_quant == use_key_aftergemm_quant. "});
  rows.push_back({[](Deprecated& d) { d.use_q = d.use_k = true; },
                  prefix + "use_key_aftergemm_quant == use_value_aftergemm_quant. "});
  for (const Row& row : rows) {
    // Factor 3 with the flag on would change query_factor if a refused call wrote anything before
    // failing.
    Deprecated d;
    d.query_factor = 3.f;
    d.after_query_factor = true;
    row.change(d);
    // Captures only this call's lines, separate from the fixture's log.
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(d.set(desc), kBad);
    EXPECT_EQ(log.text(), errorLine(row.line));
    EXPECT_EQ(desc->query_factor, before);
  }
  // A non-null pointer at index 3 is accepted.
  Deprecated k_pos;
  k_pos.pc[3] = &marker;
  EXPECT_EQ(k_pos.set(desc), kOk);
}

TEST_F(AttnProjQuantDescriptor, V2SetterDerivesTheTail) {
  std::vector<ovraQuantizeDescriptor_t> r(11);
  for (auto& q : r) ASSERT_EQ(ovraCreateQuantizeDescriptor(&q), kOk);
  // Mode is passed as an int and cast, so the test can set mode 0, 1 or 2 on any record.
  const auto set = [&](int i, ovraQuantizeLayout_t layout, int mode, int position, float scale, void* dev_scale,
                       int bits, bool fake) {
    ASSERT_EQ(ovraSetQuantizeDescriptor(r[i], static_cast<ovraQuantizeMode_t>(mode), layout, position, scale, 0,
                                        nullptr, dev_scale, nullptr, bits, fake),
              kOk);
  };
  const auto apply = [&](bool after, float factor) {
    return ovraSetTransformerAttnProjQuantizeDescriptor_v2(desc, r[0], &r[1], &r[4], &r[7], r[10], after, factor);
  };
  // Static storage gives three distinct device-scale addresses, which the getter must hand back
  // unchanged.
  static int scales[3];
  set(0, OVRA_QUANTIZE_PER_TENSOR, 1, 0, 2.f, nullptr, 8, false);      // input
  set(1, OVRA_QUANTIZE_PER_CHANNEL, 2, -7, 1.f, &scales[0], 4, true);  // query filter
  set(2, OVRA_QUANTIZE_PER_TENSOR, 1, -7, 1.f, &scales[1], 8, false);  // key filter
  set(3, OVRA_QUANTIZE_PER_TENSOR, 1, -7, 1.f, &scales[2], 8, false);  // value filter
  // Position 70000 does not fit the int16 output positions.
  for (int i = 4; i < 7; ++i) set(i, OVRA_QUANTIZE_PER_TENSOR, 1, 70000, 3.f, nullptr, 8, false);
  for (int i = 7; i < 10; ++i) set(i, OVRA_QUANTIZE_PER_TENSOR, 1, -4, 1.f, nullptr, 8, false);
  set(10, OVRA_QUANTIZE_NONE, 1, 0, 1.f, nullptr, 8, false);
  // With the flag false, the 7 is dropped and the factor is stored as 1.
  ASSERT_EQ(apply(false, 7.f), kOk);
  // The query filter's per-channel layout clears quant_per_tensor.
  EXPECT_FALSE(desc->quant_per_tensor);
  EXPECT_TRUE(desc->use_quantify_scale);
  EXPECT_TRUE(desc->use_quantify_offset);
  EXPECT_TRUE(desc->follow_filter_dtype);  // both quantised (1 and 2)
  EXPECT_FALSE(desc->residual_input_quant);
  // The 4-bit width comes from the query filter record.
  EXPECT_EQ(desc->quant_bit_size, 4);
  EXPECT_EQ(desc->query_factor, 1.f);
  // 0.0625 is 2^(0 - 7 + 4) / 2 again, from input scale 2 and filter position -7.
  EXPECT_FLOAT_EQ(desc->query_requant_factor, 0.0625f);
  QuantOut o;
  ASSERT_EQ(get(desc, &o), kOk);
  EXPECT_EQ(o.q_sc, &scales[0]);
  EXPECT_EQ(o.k_sc, &scales[1]);
  EXPECT_EQ(o.v_sc, &scales[2]);
  EXPECT_TRUE(o.use_q);
  EXPECT_FALSE(o.use_k);
  EXPECT_EQ(o.qo_pos, 4464);  // the low 16 bits of 70000

  // Query filter of mode 0: the query output scale is 1, the others keep theirs.
  set(0, OVRA_QUANTIZE_NONE, 1, 0, 2.f, nullptr, 8, false);
  set(1, OVRA_QUANTIZE_PER_TENSOR, 0, -7, 1.f, nullptr, 8, false);
  set(10, OVRA_QUANTIZE_PER_TENSOR, 1, 0, 1.f, nullptr, 8, false);
  // Second pass: input layout NONE, query filter mode 0 and per tensor, residual per tensor, with
  // the query-factor flag on.
  ASSERT_EQ(apply(true, 7.f), kOk);
  // The query filter is per tensor now.
  EXPECT_TRUE(desc->quant_per_tensor);
  EXPECT_FALSE(desc->use_quantify_scale);
  EXPECT_FALSE(desc->follow_filter_dtype);  // input 0, filter 1
  // r[10]'s layout changed from NONE to per tensor, and residual_input_quant follows it.
  EXPECT_TRUE(desc->residual_input_quant);
  // With the flag on, the 7 is stored.
  EXPECT_EQ(desc->query_factor, 7.f);
  EXPECT_EQ(desc->query_out_quant_param.scale_, 1.f);
  EXPECT_EQ(desc->key_out_quant_param.scale_, 3.f);
  EXPECT_FLOAT_EQ(desc->query_requant_factor, 0.0625f);  // not rewritten without the after-GEMM flag

  // A missing quantize descriptor is refused before anything is written.
  ovraQuantizeDescriptor_t filters[3] = {r[1], nullptr, r[3]};
  // A null middle filter is refused and logged as filter_quant_descs[1].
  EXPECT_EQ(ovraSetTransformerAttnProjQuantizeDescriptor_v2(desc, r[0], filters, &r[4], &r[7], r[10], false, 2.f),
            kBad);
  EXPECT_EQ(ovraSetTransformerAttnProjQuantizeDescriptor_v2(nullptr, r[0], &r[1], &r[4], &r[7], r[10], false, 2.f),
            kBad);
  // Both refusals left the 7 from the previous pass.
  EXPECT_EQ(desc->query_factor, 7.f);
  EXPECT_EQ(logText(), errorLine("ovraSetTransformerAttnProjQuantizeDescriptor_v2: parameter filter_quant_descs[1] "
                                 "is null.") +
                           errorLine("ovraSetTransformerAttnProjQuantizeDescriptor_v2: parameter descriptor is null."));
  // All eleven records are destroyed once the descriptor no longer needs them.
  for (auto& q : r) ovraDestroyQuantizeDescriptor(q);
}

TEST_F(AttnProjQuantDescriptor, GetterAndLifecycleRefuseNull) {
  QuantOut o;
  const std::string prefix = "[ovraGetTransformerAttnProjQuantifyDescriptor]:  check failed: ";
  EXPECT_EQ(ovraGetTransformerAttnProjQuantifyDescriptor(
                desc, &o.q_sc, &o.k_sc, &o.v_sc, &o.qo_pos, &o.qo_scale, &o.ko_pos, &o.ko_scale, &o.vo_pos, &o.vo_scale,
                &o.qa_pos, &o.qa_scale, &o.ka_pos, &o.ka_scale, &o.va_pos, &o.va_scale, &o.query_factor,
                &o.after_query_factor, &o.residual_input_quant, &o.use_q, &o.use_k, &o.use_v, &o.per_tensor, nullptr,
                &o.use_offset),
            kBad);
  // The refused getter wrote no output; the sentinel 9 remains.
  EXPECT_EQ(o.query_factor, 9.f);
  // With everything null, the descriptor check is the one reported.
  EXPECT_EQ(ovraGetTransformerAttnProjQuantifyDescriptor(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                         nullptr, nullptr, nullptr, nullptr),
            kBad);
  EXPECT_EQ(ovraCreateTransformerAttnProjQuantifyDescriptor(nullptr), kBad);
  EXPECT_EQ(ovraDestroyTransformerAttnProjQuantifyDescriptor(nullptr), kBad);
  // Four lines, one per refused call, in call order.
  EXPECT_EQ(logText(),
            errorLine(prefix + "use_quantify_scale != NULL. ") + errorLine(prefix + "quant_desc != NULL. ") +
                errorLine("[ovraCreateTransformerAttnProjQuantifyDescriptor]:  check failed: attn_proj_quant_desc != "
                          "NULL. ") +
                errorLine("[ovraDestroyTransformerAttnProjQuantifyDescriptor]:  check failed: attn_proj_quant_desc != "
                          "NULL. "));
}

}  // namespace
