// ovraTransformerEncDecAttn host side: the descriptor functions and the
// workspace query, every check of the front in order with its exact line,
// the arch gate, the cached path's policy, limits and shape checks, the
// choice of road with the captured log, and the launches' arguments.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn_kernels.h"
#include "support/launch_checks.h"
#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"

namespace {

using decoding_test::CheckRow;
using encdec_test::Args;
using Row = encdec_test::SpoilRow<Args>;
using encdec_test::Call;
using encdec_test::Layer;

// Builds the front's failure line for one expression. For example, check("handle != NULL") gives
// "transformer_enc_dec_attn check failed: handle != NULL. ", including the trailing space the
// expected log lines carry.
std::string check(const std::string& expression) {
  return "transformer_enc_dec_attn check failed: " + expression + ". ";
}
// Heading the cached path logs before its own check line, so each cached row expects this line
// first.
const std::string kFollowing = "Following error occurred while launching 270/370 version kernel: ";
const std::string kPolicyLine = check("OVRA_STATUS_SUCCESS == policyFuncCached(handle, &k_dim, &k_type, data_type)");

// Adds to encdec_test::DryTest only operation descriptors that live as long as the test, so rows
// can swap in new descriptors freely.
class EncDecAttnChecksTest : public encdec_test::DryTest {
 protected:
  // An operation descriptor destroyed with the test.
  ovraTransformerEncDecAttnDescriptor_t layerDesc(int heads, int head_size, int head_size_v, int max_seq_len,
                                                  float factor, int mode, bool use_bias = true) {
    // Uses EXPECT rather than ASSERT because gtest's fatal assertions need a void function, and
    // this one returns the descriptor. A failed create leaves d null.
    ovraTransformerEncDecAttnDescriptor_t d = nullptr;
    EXPECT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&d), OVRA_STATUS_SUCCESS);
    // The structure is taken as an int so callers can pass values outside the enum, and use_bias
    // defaults to true.
    EXPECT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(
                  d, heads, head_size, head_size_v, max_seq_len, factor,
                  static_cast<ovraTransformerLayernormResidualStructure_t>(mode), use_bias),
              OVRA_STATUS_SUCCESS);
    // The destroy function is registered as the deleter, so every descriptor handed out here is
    // freed when the fixture goes away.
    layer_descs_.emplace_back(d, &ovraDestroyTransformerEncDecAttnDescriptor);
    // The vector keeps ownership, and the caller gets a raw handle that stays valid until the test
    // ends.
    return d;
  }
 private:
  // The deleter is a function pointer with the destroy call's own signature; the status it returns
  // is dropped on destruction.
  std::vector<std::unique_ptr<ovraTransformerEncDecAttnStruct, ovraStatus_t (*)(ovraTransformerEncDecAttnStruct*)>>
      layer_descs_;
};

// A fresh descriptor starts all zero, and set stores its arguments without validating them. The
// null rows then check each entry point's status and log line.
TEST_F(EncDecAttnChecksTest, DescriptorStoresAnyValue) {
  ovraTransformerEncDecAttnDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&d), OVRA_STATUS_SUCCESS);
  // Field by field: the bytes after use_bias are padding.
  EXPECT_EQ(d->head_num, 0);
  EXPECT_EQ(d->head_size_qk, 0);
  EXPECT_EQ(d->head_size_v, 0);
  EXPECT_EQ(d->max_seq_len, 0);
  EXPECT_EQ(d->query_factor, 0.f);
  EXPECT_EQ(static_cast<int>(d->ln_res_mode), 0);
  EXPECT_FALSE(d->use_bias);
  // Sets ordinary values first, so the second set below has to overwrite each field rather than
  // just fill zeros.
  ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(d, 4, 64, 32, 100, 0.125f,
                                                      OVRA_TRANSFORMER_POST_LAYERNORM_INSIDE_RESIDUAL, true),
            OVRA_STATUS_SUCCESS);
  // Negative sizes, a non-positive factor and a structure above 7 are stored
  // as they are; the second set replaces every field.
  ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(d, -1, 0, -5, -7, -0.5f,
                                                      static_cast<ovraTransformerLayernormResidualStructure_t>(9),
                                                      false),
            OVRA_STATUS_SUCCESS);
  // Each field now holds the second set's value, including head_size_qk 0 and use_bias false,
  // which both differ from the first set.
  EXPECT_EQ(d->head_num, -1);
  EXPECT_EQ(d->head_size_qk, 0);
  EXPECT_EQ(d->head_size_v, -5);
  EXPECT_EQ(d->max_seq_len, -7);
  EXPECT_EQ(d->query_factor, -0.5f);
  EXPECT_EQ(d->ln_res_mode, 9);
  EXPECT_FALSE(d->use_bias);
  // Storing out-of-range values logs nothing.
  EXPECT_EQ(takeLog(), "");
  // Each row passes null as the first argument of one entry point. Create reports a failed check,
  // while set and destroy report the Pass NULL line.
  const std::vector<CheckRow> nulls = {
      {"create", [] { return ovraCreateTransformerEncDecAttnDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
       {"ovraCreateTransformerEncDecAttnDescriptor check failed: transformer_enc_dec_attn_desc != NULL. "}},
      {"set",
       [] {
         return ovraSetTransformerEncDecAttnDescriptor_v2(nullptr, 1, 1, 1, 1, 1.f,
                                                          OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, true);
       },
       OVRA_STATUS_BAD_PARAM,
       {"ovraSetTransformerEncDecAttnDescriptor fail. Pass NULL to this API."}},
      {"destroy", [] { return ovraDestroyTransformerEncDecAttnDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
       {"ovraDestroyTransformerEncDecAttnDescriptor fail. Pass NULL to this API."}},
  };
  // Runs the rows and reads each row's log through takeLog.
  decoding_test::runCheckRows(nulls, [&] { return takeLog(); });
  // This descriptor was made directly rather than through layerDesc, so it is destroyed by hand.
  EXPECT_EQ(ovraDestroyTransformerEncDecAttnDescriptor(d), OVRA_STATUS_SUCCESS);
}

// Head count times head size past int: the query answers without int
// overflow (found by the fuzz driver under the sanitizers).
TEST_F(EncDecAttnChecksTest, WorkspaceQueryOfHugeHiddenSize) {
  // The structures 0, 2 and 4 cover one without projection scratch and two with it, per the table
  // in the next test.
  struct Row {
    int heads, head_size, mode;
  };
  // In each row, heads times head_size overflows int: 4 * INT32_MAX, INT32_MAX * 2, and 65536 *
  // 65536 = 2^32.
  const Row rows[] = {{4, INT32_MAX, 0}, {INT32_MAX, 2, 2}, {65536, 65536, 4}};
  ovraTransformerEncDecAttnDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&d), OVRA_STATUS_SUCCESS);
  // reserved must be non-null, but its value is not checked here.
  int reserved = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.heads) + " x " + std::to_string(row.head_size));
    ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(
                  d, row.heads, row.head_size, 16, 30, 1.f,
                  static_cast<ovraTransformerLayernormResidualStructure_t>(row.mode), true),
              OVRA_STATUS_SUCCESS);
    size_t size = 0;
    // The input [2, 5, 64] is 640 elements. Its width does not match the huge hidden size, and the
    // query still answers.
    EXPECT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(d, desc(OVRA_DTYPE_FLOAT, {2, 5, 64}), &reserved, &size),
              OVRA_STATUS_SUCCESS);
    // Only a lower bound: 12 bytes per element for the regions is 12 * 640 = 7680, and the
    // projection scratch may add more.
    EXPECT_GE(size, 12u * 640);
  }
  EXPECT_EQ(ovraDestroyTransformerEncDecAttnDescriptor(d), OVRA_STATUS_SUCCESS);
}

// 12 bytes per input element for the three regions, plus the query
// projection's scratch (the input in its own type) for the structures that
// normalise before it; the same on every arch.
TEST_F(EncDecAttnChecksTest, WorkspaceQuery) {
  // per_element is bytes per input element: 12 for the regions, plus 2 for half or 4 for float
  // under structures 2, 4 and 5.
  struct Row {
    ovraDataType_t t;
    int mode;
    size_t per_element;
  };
  // Structures 0, 1, 3, 6 and 7 stay at 12 in either type, while 2, 4 and 5 add the scratch.
  const Row rows[] = {{OVRA_DTYPE_FLOAT, 0, 12}, {OVRA_DTYPE_HALF, 0, 12}, {OVRA_DTYPE_HALF, 2, 14},
                      {OVRA_DTYPE_FLOAT, 2, 16}, {OVRA_DTYPE_FLOAT, 4, 16}, {OVRA_DTYPE_HALF, 5, 14},
                      {OVRA_DTYPE_FLOAT, 1, 12}, {OVRA_DTYPE_FLOAT, 3, 12}, {OVRA_DTYPE_HALF, 6, 12},
                      {OVRA_DTYPE_FLOAT, 7, 12}};
  ovraTransformerEncDecAttnDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&d), OVRA_STATUS_SUCCESS);
  // A fixed float input, used by the null rows and the structure 8 check below.
  const ovraTensorDescriptor_t input = desc(OVRA_DTYPE_FLOAT, {2, 5, 64});
  int reserved = 0;
  // The same table is checked on three models, because the size must not depend on the arch.
  for (const std::string model : {"QDX590", "QDX370", "QDX220"}) {
    useModel(model);
    for (const Row& row : rows) {
      SCOPED_TRACE(model + " structure " + std::to_string(row.mode));
      // The one descriptor is reused, and each set replaces the structure before the query.
      ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(
                    d, 4, 16, 16, 30, 1.f, static_cast<ovraTransformerLayernormResidualStructure_t>(row.mode), true),
                OVRA_STATUS_SUCCESS);
      size_t size = 0;
      EXPECT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(d, desc(row.t, {2, 5, 64}), &reserved, &size),
                OVRA_STATUS_SUCCESS);
      // For example, half under structure 2 expects 14 * 640 = 8960 bytes.
      EXPECT_EQ(size, row.per_element * 640);
    }
  }
  // One shared line for any null argument, so the rows differ only in which argument is null.
  const std::string null_line = "ovraGetTransformerEncDecAttnWorkspaceSize fail. Pass NULL to this API.";
  // Sentinel value: each failing query below is checked to leave it at 77, meaning no size was
  // written.
  size_t untouched = 77;
  const std::vector<CheckRow> rows_null = {
      {"desc", [&] { return ovraGetTransformerEncDecAttnWorkspaceSize(nullptr, input, &reserved, &untouched); },
       OVRA_STATUS_BAD_PARAM, {null_line}},
      {"input", [&] { return ovraGetTransformerEncDecAttnWorkspaceSize(d, nullptr, &reserved, &untouched); },
       OVRA_STATUS_BAD_PARAM, {null_line}},
      {"reserved", [&] { return ovraGetTransformerEncDecAttnWorkspaceSize(d, input, nullptr, &untouched); },
       OVRA_STATUS_BAD_PARAM, {null_line}},
      {"size", [&] { return ovraGetTransformerEncDecAttnWorkspaceSize(d, input, &reserved, nullptr); },
       OVRA_STATUS_BAD_PARAM, {null_line}},
  };
  decoding_test::runCheckRows(rows_null, [&] { return takeLog(); });
  // Inputs whose three regions pass 64 bits (a descriptor counts up to 2^63
  // elements) get no size, not a wrapped one.
  const std::vector<std::vector<int64_t>> huge = {{1 << 30, 1 << 30, 4}, {INT32_MAX, INT32_MAX, 2}};
  // {2^30, 2^30, 4} is 2^62 elements and {INT32_MAX, INT32_MAX, 2} is just under 2^63. Either one
  // times 12 goes past 64 bits.
  for (const auto& dims : huge) {
    SCOPED_TRACE(std::to_string(dims[0]) + " x " + std::to_string(dims[1]) + " x " + std::to_string(dims[2]));
    EXPECT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(d, desc(OVRA_DTYPE_FLOAT, dims), &reserved, &untouched),
              OVRA_STATUS_BAD_PARAM);
    // Both sizes give the same check line, and neither writes a size.
    EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraGetTransformerEncDecAttnWorkspaceSize check failed: 12 * "
                                              "ovraGetTensorElementNum(input_desc) + projection workspace < "
                                              "SIZE_MAX. "));
    EXPECT_EQ(untouched, 77u);
  }
  // A structure outside 0 to 7 has no projections to size.
  ASSERT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(
                d, 4, 16, 16, 30, 1.f, static_cast<ovraTransformerLayernormResidualStructure_t>(8), true),
            OVRA_STATUS_SUCCESS);
  // Structure 8 is refused with BAD_PARAM and its own line naming the allowed range, again leaving
  // the size output alone.
  EXPECT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(d, input, &reserved, &untouched), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("[ovraGetTransformerEncDecAttnWorkspaceSize]: ln_res_mode 8 is no "
                                            "layernorm and residual structure (0 to 7)."));
  EXPECT_EQ(untouched, 77u);
  ovraDestroyTransformerEncDecAttnDescriptor(d);
}

// Each row changes one argument of the call's Args and names the status and the single log line
// expected. The rows are listed in the order the front checks them.
TEST_F(EncDecAttnChecksTest, FrontChecksInOrder) {
  Layer l;
  // A structure whose layernorm tensors the front checks, unlike 0, 1, 5 and 6 in the test below,
  // so the layernorm rows can fail.
  l.ln_res_mode = OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL;
  const Call call(l);
  const ovraDataType_t F = OVRA_DTYPE_FLOAT;
  // The width every shape row is built from, offset or scaled so that exactly one dimension is
  // wrong.
  const int64_t h = l.hidden();
  // A non-null workspace with size 0 fails as workspace == NULL, and a null workspace with a
  // nonzero size fails as workspace != NULL. For the two biases, the pointer is checked before its
  // descriptor and the type before the rank, unlike the inputs above.
  std::vector<Row> rows = {
      {"handle", [](Args& a) { a.handle = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("handle != NULL")}},
      {"workspace without size", [](Args& a) { a.workspace_size = 0; }, OVRA_STATUS_BAD_PARAM,
       {check("workspace == NULL")}},
      {"size without workspace", [](Args& a) { a.workspace = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("workspace != NULL")}},
      {"descriptor", [](Args& a) { a.desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("transformer_enc_dec_attn_desc != NULL")}},
      {"output descriptor", [](Args& a) { a.out_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_desc != NULL")}},
      {"output", [](Args& a) { a.out = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("enc_dec_attn_out != NULL")}},
      {"input descriptor", [](Args& a) { a.input_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("input_tensor_desc != NULL")}},
      {"input", [](Args& a) { a.input = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("input_tensor != NULL")}},
      {"query filter descriptor", [](Args& a) { a.q_filter_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attr_kernel_query_desc != NULL")}},
      {"query filter", [](Args& a) { a.q_filter = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attr_kernel_query != NULL")}},
      {"key descriptor", [](Args& a) { a.key_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("enc_output_key_desc != NULL")}},
      {"key", [](Args& a) { a.key = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("enc_output_key != NULL")}},
      {"value descriptor", [](Args& a) { a.value_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("enc_output_value_desc != NULL")}},
      {"value", [](Args& a) { a.value = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("enc_output_value != NULL")}},
      {"mask descriptor", [](Args& a) { a.mask_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("enc_output_mask_desc != NULL")}},
      {"mask", [](Args& a) { a.mask = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("enc_output_mask != NULL")}},
      {"output filter descriptor", [](Args& a) { a.o_filter_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attout_kernel_desc != NULL")}},
      {"output filter", [](Args& a) { a.o_filter = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attout_kernel != NULL")}},
      {"input rank", [&](Args& a) { a.input_desc = desc(F, {6, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("input_tensor_dim == 3")}},
      {"empty batch", [&](Args& a) { a.input_desc = desc(F, {0, 3, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("input_tensor_dims[0] > 0")}},
      {"empty sequence", [&](Args& a) { a.input_desc = desc(F, {2, 0, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("input_tensor_dims[1] > 0")}},
      {"input width", [&](Args& a) { a.input_desc = desc(F, {2, 3, h + 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("input_tensor_dims[2] == hidden_size")}},
      {"input type", [&](Args& a) { a.input_desc = desc(OVRA_DTYPE_INT8, {2, 3, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("(data_type == OVRA_DTYPE_HALF || data_type == OVRA_DTYPE_FLOAT)")}},
      {"query filter rank", [&](Args& a) { a.q_filter_desc = desc(F, {h * h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_kernel_query_dim == 2")}},
      {"query filter rows", [&](Args& a) { a.q_filter_desc = desc(F, {h + 1, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_kernel_query_dims[0] == hidden_size")}},
      {"query filter columns", [&](Args& a) { a.q_filter_desc = desc(F, {h, h - 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_kernel_query_dims[1] == hidden_size")}},
      {"query filter type", [&](Args& a) { a.q_filter_desc = desc(OVRA_DTYPE_INT8, {h, h}); },
       OVRA_STATUS_BAD_PARAM, {check("(weight_type == OVRA_DTYPE_HALF || weight_type == OVRA_DTYPE_FLOAT)")}},
      {"query bias", [](Args& a) { a.q_bias = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("attr_bias_query != NULL")}},
      {"query bias descriptor", [](Args& a) { a.q_bias_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attr_bias_query_desc != NULL")}},
      {"query bias type", [&](Args& a) { a.q_bias_desc = desc(OVRA_DTYPE_HALF, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_bias_query_dtype == data_type")}},
      {"query bias rank", [&](Args& a) { a.q_bias_desc = desc(F, {1, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_bias_query_dim == 1")}},
      {"query bias width", [&](Args& a) { a.q_bias_desc = desc(F, {h / 2}); }, OVRA_STATUS_BAD_PARAM,
       {check("attr_bias_query_dims[0] == hidden_size")}},
      {"output bias", [](Args& a) { a.o_bias = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("attout_bias != NULL")}},
      {"output bias descriptor", [](Args& a) { a.o_bias_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("attout_bias_desc != NULL")}},
      {"output bias type", [&](Args& a) { a.o_bias_desc = desc(OVRA_DTYPE_HALF, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_bias_dtype == data_type")}},
      {"output bias rank", [&](Args& a) { a.o_bias_desc = desc(F, {h, 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_bias_dim == 1")}},
      {"output bias width", [&](Args& a) { a.o_bias_desc = desc(F, {h + 16}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_bias_dims[0] == hidden_size")}},
      {"output filter type", [&](Args& a) { a.o_filter_desc = desc(OVRA_DTYPE_HALF, {h, h}); },
       OVRA_STATUS_BAD_PARAM, {check("attout_kernel_dtype == weight_type")}},
      {"output filter rank", [&](Args& a) { a.o_filter_desc = desc(F, {1, h, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_kernel_dim == 2")}},
      {"output filter rows", [&](Args& a) { a.o_filter_desc = desc(F, {2 * h, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_kernel_dims[0] == hidden_size")}},
      {"output filter columns", [&](Args& a) { a.o_filter_desc = desc(F, {h, 2 * h}); }, OVRA_STATUS_BAD_PARAM,
       {check("attout_kernel_dims[1] == hidden_size")}},
      {"layernorm scale descriptor", [](Args& a) { a.ln_scale_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_scale_desc != NULL")}},
      {"layernorm scale", [](Args& a) { a.ln_scale = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_scale != NULL")}},
      {"layernorm scale type", [&](Args& a) { a.ln_scale_desc = desc(OVRA_DTYPE_HALF, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_scale_dtype == data_type")}},
      {"layernorm scale rank", [&](Args& a) { a.ln_scale_desc = desc(F, {1, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_scale_dim == 1")}},
      {"layernorm scale width", [&](Args& a) { a.ln_scale_desc = desc(F, {h - 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_scale_dims[0] == hidden_size")}},
      {"layernorm bias descriptor", [](Args& a) { a.ln_bias_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_bias_desc != NULL")}},
      {"layernorm bias", [](Args& a) { a.ln_bias = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_bias != NULL")}},
      {"layernorm bias type", [&](Args& a) { a.ln_bias_desc = desc(OVRA_DTYPE_HALF, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_bias_dtype == data_type")}},
      {"layernorm bias rank", [&](Args& a) { a.ln_bias_desc = desc(F, {h, 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_bias_dim == 1")}},
      {"layernorm bias width", [&](Args& a) { a.ln_bias_desc = desc(F, {h + 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("layernorm_bias_dims[0] == hidden_size")}},
      {"output type", [&](Args& a) { a.out_desc = desc(OVRA_DTYPE_HALF, {2, 3, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_dtype == data_type")}},
      {"output rank", [&](Args& a) { a.out_desc = desc(F, {6, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_dim == 3")}},
      {"output batch", [&](Args& a) { a.out_desc = desc(F, {0, 3, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_dims[0] > 0")}},
      {"output sequence", [&](Args& a) { a.out_desc = desc(F, {2, 0, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_dims[1] > 0")}},
      {"output width", [&](Args& a) { a.out_desc = desc(F, {2, 3, h * 2}); }, OVRA_STATUS_BAD_PARAM,
       {check("enc_dec_attn_out_dims[2] == hidden_size")}},
  };
  runRows(call, rows);
}

// The 7R series is refused right after the handle, whatever else is wrong.
TEST_F(EncDecAttnChecksTest, ArchGate) {
  // Default layer; only the model changes.
  const Call call(Layer{});
  // With a 7R model, the handle check still comes first. Any later fault, here a null descriptor,
  // reports the arch line with OVRA_STATUS_MISMATCH instead of its own check.
  useModel("7R2100");
  runRows(call, std::vector<Row>{{"handle first", [](Args& a) { a.handle = nullptr; }, OVRA_STATUS_BAD_PARAM,
                  {check("handle != NULL")}},
                 {"7R", [](Args& a) { a.desc = nullptr; }, OVRA_STATUS_MISMATCH,
                  {"transformer_enc_dec_attn arch check failed: Unsupport OVRA_7R series"}}});
}

// What the front leaves alone: absent biases without use_bias, layernorm
// tensors of the structures that do not need them on the front, other first
// dimensions of the output.
TEST_F(EncDecAttnChecksTest, FrontLeavesUnusedArgumentsAlone) {
  // Structures 0, 1, 5 and 6 with use_bias off; every bias and layernorm argument is nulled
  // together.
  for (int mode : {0, 1, 5, 6}) {
    SCOPED_TRACE(mode);
    Layer l;
    l.ln_res_mode = mode;
    l.use_bias = false;
    const Call call(l);
    // Gives the call's valid arguments bound to this fixture's handle, ready to edit before run.
    Args a = call.with(handle);
    a.q_bias = a.o_bias = nullptr;
    a.q_bias_desc = a.o_bias_desc = nullptr;
    a.ln_scale = a.ln_bias = nullptr;
    a.ln_scale_desc = a.ln_bias_desc = nullptr;
    // Drops any earlier log so the search below sees only this run's lines.
    takeLog();
    const ovraStatus_t st = a.run();
    const std::string log = takeLog();
    // Whatever the road decides, it is not a front check.
    EXPECT_EQ(log.find("transformer_enc_dec_attn check failed"), std::string::npos) << log;
    // Structures 0 and 1 must also go all the way through to success.
    if (mode <= 1) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS) << log;
    }
  }
  // The cached road writes a dense [batch, dec_seq, hidden] output: another
  // split of as many rows passes.
  encdec_test::useDevice("QDX270", 4);
  Layer l;
  const Call call(l);
  Args a = call.with(handle);
  // 3 x 2 is 6 rows, as many as the call's 2 x 3. That meets the cached path's check of rows
  // against batch 2 times decoder length 3.
  a.out_desc = desc(OVRA_DTYPE_FLOAT, {3, 2, l.hidden()});
  // A null workspace with size 0 satisfies both workspace pairing checks, and the cached road
  // still succeeds without one.
  a.workspace = nullptr;
  a.workspace_size = 0;
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
}

// The cached path on an arch without fallback: its own lines, reported
// under the heading at Error level.
TEST_F(EncDecAttnChecksTest, CachedPathChecksInOrder) {
  encdec_test::useDevice("QDX270", 4);
  // 8 heads of 32 with encoder length 40 sit inside every cached limit, so each row below breaks
  // exactly one.
  Layer l;
  l.heads = 8;
  l.head_size = 32;
  l.enc_len = 40;
  const Call call(l);
  const int64_t h = l.hidden();
  const ovraDataType_t F = OVRA_DTYPE_FLOAT;
  // Every cached failure logs two lines: the heading, then the check.
  auto cached = [](const std::string& expression) {
    return std::vector<std::string>{kFollowing, check(expression)};
  };
  // Descriptors come from layerDesc, so rows may create as many as they need without cleanup.
  auto descriptor = [&](int heads, int head_size, int head_size_v, int max_seq_len, float factor, int mode) {
    return layerDesc(heads, head_size, head_size_v, max_seq_len, factor, mode);
  };
  // A layer of other heads: its own input, filters and biases.
  auto heads = [&](Args& a, int n, int hs, int max_seq_len) {
    // Computed in int64 so the width cannot overflow int; for example, 4 heads of 160 give hidden
    // 640 and filters [640, 640]. Every hidden-sized tensor is rebuilt so the front passes and
    // only the cached limit under test fails.
    const int64_t hidden = static_cast<int64_t>(n) * hs;
    a.desc = descriptor(n, hs, hs, max_seq_len, 1.f, 0);
    a.input_desc = desc(F, {2, 3, hidden});
    a.q_filter_desc = a.o_filter_desc = desc(F, {hidden, hidden});
    a.q_bias_desc = a.o_bias_desc = desc(F, {hidden});
    a.out_desc = desc(F, {2, 3, hidden});
  };
  // Batch above 128 and decoder length above 32 fail first. With head size 96, only 4 heads and an
  // encoder length up to 128 pass, while head size 32 allows up to 512. The batch and decoder rows
  // resize input and output together so the front stays satisfied.
  std::vector<Row> rows = {
      {"batch", [&](Args& a) { a.input_desc = a.out_desc = desc(F, {129, 3, h}); }, OVRA_STATUS_BAD_PARAM,
       cached("batch_size <= 128")},
      {"decoder length", [&](Args& a) { a.input_desc = a.out_desc = desc(F, {2, 33, h}); }, OVRA_STATUS_BAD_PARAM,
       cached("dec_seq_len <= 32")},
      {"heads", [&](Args& a) { heads(a, 2, 32, 40); }, OVRA_STATUS_BAD_PARAM,
       cached("(head_num == 4 || head_num == 8 || head_num == 12 || head_num == 16)")},
      {"encoder length, small heads", [&](Args& a) { heads(a, 8, 32, 513); }, OVRA_STATUS_BAD_PARAM,
       cached("max_seq_len <= 512")},
      {"head size 160", [&](Args& a) { heads(a, 4, 160, 40); }, OVRA_STATUS_BAD_PARAM,
       cached("head_size_qk <= 128")},
      {"head size 96 with 8 heads", [&](Args& a) { heads(a, 8, 96, 40); }, OVRA_STATUS_BAD_PARAM,
       cached("head_num == 4")},
      {"head size 96, encoder length 129", [&](Args& a) { heads(a, 4, 96, 129); }, OVRA_STATUS_BAD_PARAM,
       cached("max_seq_len <= 128")},
      {"filter type", [&](Args& a) { a.q_filter_desc = a.o_filter_desc = desc(OVRA_DTYPE_HALF, {h, h}); },
       OVRA_STATUS_BAD_PARAM, cached("data_type == weight_type")},
      {"outside residual",
       [&](Args& a) {
         // Pre-layernorm outside residual is refused. The rows after it show that, for the
         // accepted structures, the cached path requires every layernorm pointer and descriptor to
         // be absent, each one checked alone.
         a.desc = descriptor(8, 32, 32, 40, 1.f, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL);
       },
       OVRA_STATUS_BAD_PARAM,
       cached("(ln_res_mode == OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL || ln_res_mode == "
              "OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL || ln_res_mode == "
              "OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL)")},
      {"layernorm scale descriptor", [&](Args& a) { a.ln_scale_desc = desc(F, {h}); }, OVRA_STATUS_BAD_PARAM,
       cached("layernorm_scale_desc == NULL")},
      {"layernorm scale", [&](Args& a) { a.ln_scale = call.gamma.ptr; }, OVRA_STATUS_BAD_PARAM,
       cached("layernorm_scale == NULL")},
      {"layernorm bias descriptor", [&](Args& a) { a.ln_bias_desc = desc(F, {h}); }, OVRA_STATUS_BAD_PARAM,
       cached("layernorm_bias_desc == NULL")},
      {"layernorm bias only", [&](Args& a) { a.ln_bias = call.beta.ptr; }, OVRA_STATUS_BAD_PARAM,
       cached("layernorm_bias == NULL")},
      {"value head size", [&](Args& a) { a.desc = descriptor(8, 32, 0, 40, 1.f, 0); }, OVRA_STATUS_BAD_PARAM,
       cached("head_size_v > 0")},
      {"factor 0", [&](Args& a) { a.desc = descriptor(8, 32, 32, 40, 0.f, 0); }, OVRA_STATUS_BAD_PARAM,
       cached("query_factor > 0")},
      {"factor NaN", [&](Args& a) { a.desc = descriptor(8, 32, 32, 40, NAN, 0); }, OVRA_STATUS_BAD_PARAM,
       cached("query_factor > 0")},
      {"key type", [&](Args& a) { a.key_desc = desc(OVRA_DTYPE_HALF, {2, 8, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dtype == data_type")},
      {"key rank", [&](Args& a) { a.key_desc = desc(F, {16, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dim == 4")},
      {"key entries", [&](Args& a) { a.key_desc = desc(F, {0, 8, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dims[0] > 0")},
      {"key heads", [&](Args& a) { a.key_desc = desc(F, {2, 4, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dims[1] == head_num")},
      {"key length", [&](Args& a) { a.key_desc = desc(F, {2, 8, 39, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dims[2] == max_seq_len")},
      {"key head size", [&](Args& a) { a.key_desc = desc(F, {2, 8, 40, 16}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dims[3] == head_size_qk")},
      {"value type", [&](Args& a) { a.value_desc = desc(OVRA_DTYPE_HALF, {2, 8, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dtype == data_type")},
      {"value rank", [&](Args& a) { a.value_desc = desc(F, {2, 8, 40, 32, 1}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dim == 4")},
      {"value entries", [&](Args& a) { a.value_desc = desc(F, {0, 8, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dims[0] > 0")},
      {"value heads", [&](Args& a) { a.value_desc = desc(F, {2, 16, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dims[1] == head_num")},
      {"value length", [&](Args& a) { a.value_desc = desc(F, {2, 8, 41, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dims[2] == max_seq_len")},
      {"value head size", [&](Args& a) { a.value_desc = desc(F, {2, 8, 40, 64}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_value_dims[3] == head_size_v")},
      {"mask type", [&](Args& a) { a.mask_desc = desc(OVRA_DTYPE_HALF, {2, 40}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_mask_dtype == data_type")},
      {"mask rank 1", [&](Args& a) { a.mask_desc = desc(F, {80}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_mask_dim >= 2")},
      {"mask batch", [&](Args& a) { a.mask_desc = desc(F, {1, 40}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_mask_dims[0] == batch_size")},
      {"mask length", [&](Args& a) { a.mask_desc = desc(F, {2, 1, 20}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_mask_dims[mask_dim - 1] == max_seq_len")},
      {"mask middle", [&](Args& a) { a.mask_desc = desc(F, {2, 2, 40}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_mask_dims[idx] == 1")},
      // What the kernels rely on beyond the shape checks.
      {"value head size other than the query's",
       [&](Args& a) {
         // Value head size 16 against a query head size of 32, with the value cache reshaped to
         // match, so only this later check fails.
         a.desc = descriptor(8, 32, 16, 40, 1.f, 0);
         a.value_desc = desc(F, {2, 8, 40, 16});
       },
       OVRA_STATUS_BAD_PARAM, cached("head_size_v == head_size_qk")},
      {"key entries below the batch", [&](Args& a) { a.key_desc = desc(F, {1, 8, 40, 32}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_output_key_dims[0] >= batch_size")},
      {"value entries below the batch", [&](Args& a) { a.value_desc = desc(F, {1, 8, 40, 32}); },
       OVRA_STATUS_BAD_PARAM, cached("enc_output_value_dims[0] >= batch_size")},
      {"output rows", [&](Args& a) { a.out_desc = desc(F, {1, 5, h}); }, OVRA_STATUS_BAD_PARAM,
       cached("enc_dec_attn_out_rows >= batch_size * dec_seq_len")},
  };
  runRows(call, rows);
  // Mask [batch, 1, 1, length] and caches with more entries than the batch pass.
  Args a = call.with(handle);
  // A rank-4 mask passes when every middle dimension is 1 and the last equals the encoder length
  // 40.
  a.mask_desc = desc(F, {2, 1, 1, 40});
  // Three cache entries for a batch of 2 pass the checks that entries are at least the batch.
  a.key_desc = a.value_desc = desc(F, {3, 8, 40, 32});
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
}

}  // namespace
