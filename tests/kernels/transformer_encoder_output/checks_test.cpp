// ovraTransformerEncoderOutput_v2 host side (dry mode): the descriptor
// functions, the workspace query, the common front and the older arches'
// checks in order with their exact lines, the arch-592 path's own checks,
// the kernel choice, the pointer record and arguments of each launch,
// refused launches, and the registration of the three kernels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_encoder_output/transformer_encoder_output_kernels.h"
#include "support/launch_checks.h"
#include "tests/kernels/roialign/launch_spy.h"
#include "tests/kernels/transformer_encoder_output/encoder_output_test_util.h"

namespace {

using decoding_test::CheckRow;
using encout_test::Args;
using Row = encdec_test::SpoilRow<Args>;
using encout_test::Call;
using encout_test::Shape;
using ovra_test::errorLine;

// Prefixes an expression with the text this operator logs when one of its checks fails, so the
// rows can give just the expression.
std::string check(const std::string& expression) {
  return "ovraTransformerEncoderOutput check failed: " + expression + ". ";
}

// Field by field: the bytes between use_bias and the counts are padding.
bool sameFields(const ovraTransformerEncoderOutputStruct& a, const ovraTransformerEncoderOutputStruct& b) {
  // Descriptor compares a snapshot with this to show that a refused set leaves all five fields as
  // they were.
  return a.layernorm_mode == b.layernorm_mode && a.use_bias == b.use_bias &&
         a.decoder_layer_num == b.decoder_layer_num && a.head_num == b.head_num && a.head_size == b.head_size;
}
// Prefixes the bracketed messages that some older-arch checks log in place of a "check failed"
// line.
std::string full(const std::string& text) { return "[ovraTransformerEncoderOutput]: " + text; }

// NULL bias arrays with biases, refused in this order on every road.
std::vector<Row> biasArrayRows() {
  // These four rows are shared by OlderArchChecksInOrder and Arch592Checks. Biases are on, and one
  // array is nulled per row: the K and V descriptor arrays first, then the K and V pointer arrays.
  return {
      {"K bias descriptors", [](Args& a) { a.null_bk_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("bias_k_desc != NULL")}},
      {"V bias descriptors", [](Args& a) { a.null_bv_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("bias_v_desc != NULL")}},
      {"K biases", [](Args& a) { a.null_bk = true; }, OVRA_STATUS_BAD_PARAM, {check("bias_k != NULL")}},
      {"V biases", [](Args& a) { a.null_bv = true; }, OVRA_STATUS_BAD_PARAM, {check("bias_v != NULL")}},
  };
}

// The launch record's kernel name is compared against these symbols, and KernelsRegistered lists
// them with their argument counts.
const std::string kU8 = "_Z27QDXUnion8LatencyTransEncOutPKv14TensorPtrParamPvS2_iiiiii14ovraDataType_tS3_bb";
const std::string kU4 =
    "_Z27QDXUnion4DefaultTransEncOutPKv14TensorPtrParamPvS2_S2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb";
const std::string kU1 = "_Z27QDXUnion1DefaultTransEncOutPKv14TensorPtrParamPvS2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb";

class EncoderOutputChecksTest : public encdec_test::DryTest {
 protected:
  // An operation descriptor destroyed with the test.
  ovraTransformerEncoderOutputDescriptor_t opDesc(int mode, bool bias, int layers, int heads, int head_size) {
    ovraTransformerEncoderOutputDescriptor_t d = nullptr;
    EXPECT_EQ(ovraCreateTransformerEncoderOutputDescriptor(&d), OVRA_STATUS_SUCCESS);
    last_set_status_ = ovraSetTransformerEncoderOutputDescriptor_v2(
        d, static_cast<ovraTransformerLayernormMode_t>(mode), bias, layers, heads, head_size);
    // The deleter is the operator's destroy function, so every descriptor made here lives until
    // the fixture is torn down.
    ops_.emplace_back(d, &ovraDestroyTransformerEncoderOutputDescriptor);
    return d;
  }
  ovraStatus_t last_set_status_ = OVRA_STATUS_SUCCESS;

 private:
  std::vector<std::unique_ptr<ovraTransformerEncoderOutputStruct,
                              ovraStatus_t (*)(ovraTransformerEncoderOutputStruct*)>>
      ops_;
};

TEST_F(EncoderOutputChecksTest, Descriptor) {
  ovraTransformerEncoderOutputDescriptor_t d = nullptr;
  ASSERT_EQ(ovraCreateTransformerEncoderOutputDescriptor(&d), OVRA_STATUS_SUCCESS);
  // A freshly created descriptor reads as all-zero in the five compared fields.
  const ovraTransformerEncoderOutputStruct zero{};
  EXPECT_TRUE(sameFields(*d, zero));
  const std::string set = "ovraSetTransformerEncoderOutputDescriptor check failed: ";
  struct Row {
    const char* name;
    ovraTransformerEncoderOutputDescriptor_t d;
    int mode, layers, heads, head_size;
    std::string line;  // empty: accepted
  };
  const std::string heads_line = set + "head_num >= 1 && head_num <= 128. ";
  const std::string size_line = set + "head_size >= 16 && head_num <= 128. ";
  const std::string mode_line =
      set + "layernorm_mode == OVRA_TRANSFORMER_NO_LAYERNORM || layernorm_mode == OVRA_TRANSFORMER_PRE_LAYERNORM. ";
  // Heads must be 1 to 128, the head size at least 16, and the mode 0 or 1. The layer count is not
  // bounded here (0, −3 and 500 are accepted), nor is the head size from above (1000). A null
  // descriptor is reported before the zero head count.
  const Row rows[] = {
      {"NULL before the heads", nullptr, 0, 1, 0, 16,
       "[ovraSetTransformerEncoderOutputDescriptor]: parameter descriptor is null."},
      {"no heads", d, 0, 1, 0, 16, heads_line},
      {"129 heads", d, 0, 1, 129, 16, heads_line},
      {"head size 15", d, 0, 1, 4, 15, size_line},
      {"post layernorm", d, 2, 1, 4, 16, mode_line},
      {"negative mode", d, -1, 1, 4, 16, mode_line},
      {"one head", d, 1, 0, 1, 16, ""},
      {"128 heads, head size 1000", d, 0, -3, 128, 1000, ""},
      {"500 layers", d, 1, 500, 8, 64, ""},
  };
  // A known non-zero state comes first, so a refused set that leaves the fields alone can be told
  // apart from a fresh descriptor.
  ASSERT_EQ(ovraSetTransformerEncoderOutputDescriptor_v2(d, OVRA_TRANSFORMER_PRE_LAYERNORM, true, 6, 8, 64),
            OVRA_STATUS_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The snapshot is taken per row, because accepted rows change d and later rows start from
    // that.
    const ovraTransformerEncoderOutputStruct before = *d;
    takeLog();
    const ovraStatus_t st = ovraSetTransformerEncoderOutputDescriptor_v2(
        row.d, static_cast<ovraTransformerLayernormMode_t>(row.mode), false, row.layers, row.heads, row.head_size);
    EXPECT_EQ(takeLog(), row.line.empty() ? "" : errorLine(row.line));
    if (row.line.empty()) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS);
      EXPECT_EQ(d->layernorm_mode, row.mode);
      EXPECT_FALSE(d->use_bias);
      EXPECT_EQ(d->decoder_layer_num, row.layers);
      EXPECT_EQ(d->head_num, row.heads);
      EXPECT_EQ(d->head_size, row.head_size);
    } else {
      EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
      EXPECT_TRUE(sameFields(*d, before));
    }
  }
  // Creating into NULL logs a check line, while destroying NULL returns BAD_PARAM without logging.
  const std::vector<CheckRow> nulls = {
      {"create", [] { return ovraCreateTransformerEncoderOutputDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
       {"ovraCreateTransformerEncoderOutputDescriptor check failed: desc != NULL. "}},
      {"destroy", [] { return ovraDestroyTransformerEncoderOutputDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM, {}},
  };
  decoding_test::runCheckRows(nulls, [&] { return takeLog(); });
  EXPECT_EQ(ovraDestroyTransformerEncoderOutputDescriptor(d), OVRA_STATUS_SUCCESS);
}

// max(40 L + 256, the normalised input plus the projection's scratch), the
// same on every arch.
TEST_F(EncoderOutputChecksTest, WorkspaceQuery) {
  struct Row {
    const char* name;
    int mode, layers;
    ovraDataType_t t;
    std::vector<int64_t> dims;
    size_t bytes;
  };
  // Traced: 2 layers without layernorm give 40×2 + 256 = 336. Pre-layernorm half gives 128×2 +
  // 128×4 = 768, and float gives 128×4 + 128×4 = 1024. Six layers over an empty input give 40×6 +
  // 256 = 496, and −3 layers give 256 − 120 = 136.
  const Row rows[] = {
      {"2 layers, no layernorm", 0, 2, OVRA_DTYPE_HALF, {1, 4, 32}, 336},
      {"2 layers, pre-layernorm", 1, 2, OVRA_DTYPE_HALF, {1, 4, 32}, 768},
      {"float, pre-layernorm", 1, 2, OVRA_DTYPE_FLOAT, {1, 4, 32}, 1024},
      {"empty input, 6 layers", 0, 6, OVRA_DTYPE_FLOAT, {0, 4, 32}, 496},
      {"negative layer count", 0, -3, OVRA_DTYPE_FLOAT, {1, 1, 32}, 136},
      // Just under the limit: 6 x 2^60 bytes (normalised input and float scratch).
      {"2^60 elements, pre-layernorm", 1, 2, OVRA_DTYPE_HALF, {1 << 30, 1 << 30, 1}, 6917529027641081856u},
      {"(2^31 - 1)^2 elements, no layernorm", 0, 2, OVRA_DTYPE_HALF, {INT32_MAX, INT32_MAX, 1},
       9223372028264841218u},  // 2 (2^31 - 1)^2
  };
  // The query answers the same on all three models for these rows.
  for (const char* model : {"QDX590", "QDX370", "QDX270"}) {
    useModel(model);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(model) + " " + row.name);
      size_t size = 0;
      // Bias, heads and head size are the same in every row, so only the mode, the layer count and
      // the input change the answer.
      EXPECT_EQ(ovraGetTransformerEncoderOutputWorkspaceSize_v2(handle, opDesc(row.mode, true, row.layers, 2, 16),
                                                                desc(row.t, row.dims), &size),
                OVRA_STATUS_SUCCESS);
      EXPECT_EQ(size, row.bytes);
    }
  }
  // Successful queries log nothing.
  EXPECT_EQ(takeLog(), "");
  const auto d = opDesc(0, false, 2, 2, 16);
  const ovraTensorDescriptor_t in = desc(OVRA_DTYPE_HALF, {1, 4, 32});
  size_t size = 0;
  const std::string q = "ovraGetTransformerEncoderOutputWorkspaceSize_v2 check failed: ";
  const std::vector<CheckRow> rows_null = {
      {"handle", [&] { return ovraGetTransformerEncoderOutputWorkspaceSize_v2(nullptr, d, in, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "handle != NULL. "}},
      {"desc", [&] { return ovraGetTransformerEncoderOutputWorkspaceSize_v2(handle, nullptr, in, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "desc != NULL. "}},
      {"input", [&] { return ovraGetTransformerEncoderOutputWorkspaceSize_v2(handle, d, nullptr, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "input_desc != NULL. "}},
      {"size", [&] { return ovraGetTransformerEncoderOutputWorkspaceSize_v2(handle, d, in, nullptr); },
       OVRA_STATUS_BAD_PARAM, {q + "size_workspace != NULL. "}},
  };
  decoding_test::runCheckRows(rows_null, [&] { return takeLog(); });

  // Sizes past 64 bits (a descriptor counts up to 2^63 elements), or past
  // INT64_MAX, and an older arches' share below 0 (a negative layer count)
  // are refused, the size left alone.
  struct Huge {
    const char* name;
    int mode, layers;
    ovraDataType_t t;
    std::vector<int64_t> dims;
    std::string failed;
  };
  const std::string bytes_fit = "bytes.fits() && bytes.value() >= 0";
  // Traced: a float input of 2^30·2^30·4 = 2^62 elements takes 8×2^62 = 2^65 bytes with
  // pre-layernorm, which wraps to 0 in 64 bits. With 2^61 half elements it is 6×2^61, past
  // INT64_MAX. With −7 layers the older arches' share is 40×(−7) + 256 = −24.
  const Huge huge[] = {
      {"pre-layernorm, 8 x 2^62 bytes: wrapped to 0", 1, 2, OVRA_DTYPE_FLOAT, {1 << 30, 1 << 30, 4}, bytes_fit},
      {"pre-layernorm, 6 x 2^61 bytes", 1, 2, OVRA_DTYPE_HALF, {1 << 30, 1 << 30, 2}, bytes_fit},
      {"pre-layernorm, 8 (2^31 - 1)^2 bytes: wrapped", 1, 2, OVRA_DTYPE_FLOAT, {INT32_MAX, INT32_MAX, 1}, bytes_fit},
      {"no layernorm, 4 x 2^62 bytes: wrapped to 0", 0, 2, OVRA_DTYPE_FLOAT, {1 << 30, 1 << 30, 4}, bytes_fit},
      {"7 layers below 0", 0, -7, OVRA_DTYPE_FLOAT, {1, 1, 32},
       "older_arch_bytes.fits() && older_arch_bytes.value() >= 0"},
  };
  for (const char* model : {"QDX590", "QDX370"}) {
    useModel(model);
    for (const Huge& row : huge) {
      SCOPED_TRACE(std::string(model) + " " + row.name);
      // The sentinel shows that a refused query writes nothing to the size.
      size_t untouched = 77;
      takeLog();
      EXPECT_EQ(ovraGetTransformerEncoderOutputWorkspaceSize_v2(handle, opDesc(row.mode, true, row.layers, 2, 16),
                                                                desc(row.t, row.dims), &untouched),
                OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(takeLog(), errorLine(q + row.failed + ". "));
      EXPECT_EQ(untouched, 77u);
    }
  }
}

// The common front (every arch) and the 7R refusal.
TEST_F(EncoderOutputChecksTest, CommonFront) {
  Shape s;
  s.use_bias = false;
  const Call call(s);
  // The same lines come on QDX590 and QDX370. use_bias is off, so no bias array is checked.
  const std::vector<Row> rows = {
      {"handle", [](Args& a) { a.handle = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("handle != NULL")}},
      {"descriptor", [](Args& a) { a.desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("encoder_output_desc != NULL")}},
      {"input descriptor", [](Args& a) { a.input_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("input_desc != NULL")}},
      {"K filter descriptors", [](Args& a) { a.null_wk_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("weight_k_desc != NULL")}},
      {"V filter descriptors", [](Args& a) { a.null_wv_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("weight_v_desc != NULL")}},
      {"K cache descriptors", [](Args& a) { a.null_ok_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("output_k_desc != NULL")}},
      {"input", [](Args& a) { a.input = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("input != NULL")}},
      {"K filters", [](Args& a) { a.null_wk = true; }, OVRA_STATUS_BAD_PARAM, {check("weight_k != NULL")}},
      {"V filters", [](Args& a) { a.null_wv = true; }, OVRA_STATUS_BAD_PARAM, {check("weight_v != NULL")}},
      {"K caches", [](Args& a) { a.null_ok = true; }, OVRA_STATUS_BAD_PARAM, {check("output_k != NULL")}},
      {"V caches", [](Args& a) { a.null_ov = true; }, OVRA_STATUS_BAD_PARAM, {check("output_v != NULL")}},
      // Every road reads the V cache descriptors.
      {"V cache descriptors", [](Args& a) { a.null_ov_desc = true; }, OVRA_STATUS_BAD_PARAM,
       {check("output_v_desc != NULL")}},
  };
  for (const char* model : {"QDX590", "QDX370"}) {
    SCOPED_TRACE(model);
    useModel(model);
    runRows(call, rows);
  }
  useModel("7R2100");
  // The handle is checked before the arch. Nulling the input then shows that the 7R refusal, a
  // MISMATCH with its own text, comes before the input check.
  runRows(call, std::vector<Row>{{"handle first", [](Args& a) { a.handle = nullptr; }, OVRA_STATUS_BAD_PARAM,
                  {check("handle != NULL")}},
                 {"7R", [](Args& a) { a.input = nullptr; }, OVRA_STATUS_MISMATCH,
                  {"ovraTransformerEncoderOutput arch check failed: Unsupport OVRA_7R series"}}});
}

TEST_F(EncoderOutputChecksTest, OlderArchChecksInOrder) {
  useModel("QDX370");
  Shape s;
  s.pre_layernorm = true;
  const Call call(s);
  // The default shape is 4 heads of 16, so h is 64, a filter needs 64×64 = 4096 elements, and a
  // cache of 2×4×5×16 needs 640.
  const ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;
  const int64_t h = s.hidden();
  // This builds a pre-layernorm descriptor with biases and the shape's heads, with only the layer
  // count changed.
  auto layers = [&](int n) { return opDesc(1, true, n, s.heads, s.head_size); };
  std::vector<Row> rows = {
      {"129 layers", [&](Args& a) { a.desc = layers(129); }, OVRA_STATUS_BAD_PARAM,
       {check("decoder_layer_num < 129")}},
      {"input rank", [&](Args& a) { a.input_desc = desc(F, {10, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("input_dim == 3")}},
      {"input type", [&](Args& a) { a.input_desc = desc(OVRA_DTYPE_INT8, {2, 5, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("(input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT)")}},
      {"K filter descriptor of layer 1", [](Args& a) { a.wk_desc[1] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("weight_k_desc[i] != NULL")}},
      {"V filter descriptor", [](Args& a) { a.wv_desc[0] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("weight_v_desc[i] != NULL")}},
      {"K cache descriptor", [](Args& a) { a.ok_desc[1] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("output_k_desc[i] != NULL")}},
      {"V cache descriptor", [](Args& a) { a.ov_desc[0] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("output_v_desc[i] != NULL")}},
      {"K filter", [](Args& a) { a.wk[1] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("weight_k[i] != NULL")}},
      {"V filter", [](Args& a) { a.wv[1] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("weight_v[i] != NULL")}},
      {"K cache", [](Args& a) { a.ok[0] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("output_k[i] != NULL")}},
      {"V cache", [](Args& a) { a.ov[1] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("output_v[i] != NULL")}},
      {"K filter rank", [&](Args& a) { a.wk_desc[0] = desc(F, {h * h}); }, OVRA_STATUS_BAD_PARAM,
       {check("weight_k_dim == 2")}},
      {"V filter rank", [&](Args& a) { a.wv_desc[0] = desc(F, {1, h, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("weight_v_dim == 2")}},
      {"K cache rank", [&](Args& a) { a.ok_desc[0] = desc(F, {2, 4, 80}); }, OVRA_STATUS_BAD_PARAM,
       {check("output_k_dim == 4")}},
      {"V cache rank", [&](Args& a) { a.ov_desc[0] = desc(F, {2, 4, 5, 16, 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("output_v_dim == 4")}},
      {"filter width against the heads", [&](Args& a) { a.wk_desc[0] = desc(F, {h, h + 1}); },
       OVRA_STATUS_BAD_PARAM, {check("co == head * sco")}},
      {"heads against the filter width", [&](Args& a) { a.desc = opDesc(1, true, 2, 2, 16); },
       OVRA_STATUS_BAD_PARAM, {check("co == head * sco")}},
      // 16 heads of 2^28 are 2^32 columns, not the empty filter's 0.
      {"heads times head size beyond 32 bits",
       [&](Args& a) {
         // The input and filters are made empty, so their widths are 0 and only the head product
         // can disagree.
         a.desc = opDesc(1, true, 2, 16, 1 << 28);
         a.input_desc = desc(F, {2, 5, 0});
         a.wk_desc[0] = a.wv_desc[0] = desc(F, {0, 0});
       },
       OVRA_STATUS_BAD_PARAM, {check("co == head * sco")}},
      {"input width", [&](Args& a) { a.input_desc = desc(F, {2, 5, 2 * h}); }, OVRA_STATUS_BAD_PARAM,
       {check("ci == weight_k_dims[1]")}},
      {"V filter width", [&](Args& a) { a.wv_desc[0] = desc(F, {h, 2 * h}); }, OVRA_STATUS_BAD_PARAM,
       {check("ci == weight_v_dims[1]")}},
      {"K filter type of layer 1", [&](Args& a) { a.wk_desc[1] = desc(H, {h, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("weight_k_dtype == weight_dtype")}},
      {"V filter type", [&](Args& a) { a.wv_desc[0] = desc(H, {h, h}); }, OVRA_STATUS_BAD_PARAM,
       {check("weight_v_dtype == weight_dtype")}},
      {"K cache type of layer 1", [&](Args& a) { a.ok_desc[1] = desc(H, {2, 4, 5, 16}); }, OVRA_STATUS_BAD_PARAM,
       {check("output_k_dtype == output_dtype")}},
      {"V cache type", [&](Args& a) { a.ov_desc[1] = desc(H, {2, 4, 5, 16}); }, OVRA_STATUS_BAD_PARAM,
       {check("output_v_dtype == output_dtype")}},
      {"no layers", [&](Args& a) { a.desc = layers(0); }, OVRA_STATUS_BAD_PARAM,
       {check("(weight_dtype == OVRA_DTYPE_HALF || weight_dtype == OVRA_DTYPE_FLOAT)")}},
      {"filter type", [&](Args& a) { a.wk_desc[0] = a.wv_desc[0] = a.wk_desc[1] = a.wv_desc[1] =
                                         desc(OVRA_DTYPE_INT8, {h, h}); },
       OVRA_STATUS_BAD_PARAM, {check("(weight_dtype == OVRA_DTYPE_HALF || weight_dtype == OVRA_DTYPE_FLOAT)")}},
  };
  // The shared bias-array rows go in after the filter-type row and before the per-layer bias rows.
  for (const Row& row : biasArrayRows()) rows.push_back(row);
  rows.insert(rows.end(), {
      {"K bias descriptor", [](Args& a) { a.bk_desc[1] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("bias_k_desc[i] != NULL")}},
      {"V bias descriptor", [](Args& a) { a.bv_desc[0] = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("bias_v_desc[i] != NULL")}},
      {"K bias", [](Args& a) { a.bk[0] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("bias_k[i] != NULL")}},
      {"V bias", [](Args& a) { a.bv[1] = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("bias_v[i] != NULL")}},
      {"bias type", [&](Args& a) { a.bk_desc[0] = desc(OVRA_DTYPE_INT32, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("(bias_dtype == OVRA_DTYPE_HALF || bias_dtype == OVRA_DTYPE_FLOAT)")}},
      {"K bias type of layer 1", [&](Args& a) { a.bk_desc[1] = desc(H, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("bias_k_dtype == bias_dtype")}},
      {"V bias type", [&](Args& a) { a.bv_desc[0] = desc(H, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("bias_v_dtype == bias_dtype")}},
      {"cache type", [&](Args& a) { a.ok_desc[0] = a.ov_desc[0] = a.ok_desc[1] = a.ov_desc[1] =
                                        desc(OVRA_DTYPE_INT8, {2, 4, 5, 16}); },
       OVRA_STATUS_BAD_PARAM, {full("output_dtype must be half or float")}},
      {"gamma descriptor", [](Args& a) { a.gamma_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("gamma_desc != NULL")}},
      {"gamma", [](Args& a) { a.gamma = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("gamma != NULL")}},
      {"beta descriptor", [](Args& a) { a.beta_desc = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("beta_desc != NULL")}},
      {"beta", [](Args& a) { a.beta = nullptr; }, OVRA_STATUS_BAD_PARAM, {check("beta != NULL")}},
      {"gamma width", [&](Args& a) { a.gamma_desc = desc(F, {h - 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("ci == gamma_dims[0]")}},
      {"beta width", [&](Args& a) { a.beta_desc = desc(F, {h + 1}); }, OVRA_STATUS_BAD_PARAM,
       {check("ci == beta_dims[0]")}},
      {"beta type", [&](Args& a) { a.beta_desc = desc(H, {h}); }, OVRA_STATUS_BAD_PARAM,
       {check("gamma_dtype == beta_dtype")}},
      {"size without workspace", [](Args& a) { a.workspace = nullptr; }, OVRA_STATUS_BAD_PARAM,
       {check("(workspace_size > 0 && workspace != NULL) || workspace_size == 0")}},
      {"bias type other than the caches'",
       [&](Args& a) { a.bk_desc[0] = a.bv_desc[0] = a.bk_desc[1] = a.bv_desc[1] = desc(H, {h}); },
       OVRA_STATUS_BAD_PARAM, {full("when bias is used, output and bias must have the same datatype")}},
      {"bias type other than the input's",
       [&](Args& a) {
         a.bk_desc[0] = a.bv_desc[0] = a.bk_desc[1] = a.bv_desc[1] = desc(H, {h});
         a.ok_desc[0] = a.ov_desc[0] = a.ok_desc[1] = a.ov_desc[1] = desc(H, {2, 4, 5, 16});
       },
       OVRA_STATUS_BAD_PARAM, {full("when bias is used, input and bias must have the same datatype")}},
      {"two heads of 32", [&](Args& a) { a.desc = opDesc(1, true, 2, 2, 32); }, OVRA_STATUS_BAD_PARAM,
       {check("head == 8 || head == 16 || head == 4 || head == 12")}},
      {"input type other than the caches'",
       [&](Args& a) {
         a.desc = opDesc(1, false, 2, 4, 16);
         a.input_desc = desc(H, {2, 5, h});
       },
       OVRA_STATUS_BAD_PARAM,
       {full("when input and output are both fixed or not-fixed, input and output dtype must be the same")}},
      {"half filters, float data", [&](Args& a) {
         a.wk_desc[0] = a.wv_desc[0] = a.wk_desc[1] = a.wv_desc[1] = desc(H, {h, h});
       },
       OVRA_STATUS_BAD_PARAM, {full("when weight_type is half, input and output dtype must be half too")}},
      {"gamma type", [&](Args& a) { a.gamma_desc = a.beta_desc = desc(H, {h}); }, OVRA_STATUS_BAD_PARAM,
       {full("pre_layernorm, but input_type != gamma_type")}},
      {"K cache length", [&](Args& a) { a.ok_desc[0] = desc(F, {2, 4, 6, 16}); }, OVRA_STATUS_BAD_PARAM,
       {full("output not data_format, layout of out_k and out_v error, must be[n,h,t,64]")}},
      {"V cache length", [&](Args& a) { a.ov_desc[0] = desc(F, {2, 4, 4, 16}); }, OVRA_STATUS_BAD_PARAM,
       {full("output not data_format, layout of out_k and out_v error, must be[n,h,t,64]")}},
      // What the kernels read and write of every layer.
      {"K filter of layer 1 too small", [&](Args& a) { a.wk_desc[1] = desc(F, {h - 1, h}); }, OVRA_STATUS_BAD_PARAM,
       {full("weight_k[1] holds 4032 elements, 4096 needed")}},
      {"V filter too small", [&](Args& a) { a.wv_desc[0] = desc(F, {1, h}); }, OVRA_STATUS_BAD_PARAM,
       {full("weight_v[0] holds 64 elements, 4096 needed")}},
      {"K cache of layer 1 too small", [&](Args& a) { a.ok_desc[1] = desc(F, {1, 4, 5, 16}); },
       OVRA_STATUS_BAD_PARAM, {full("output_k[1] holds 320 elements, 640 needed")}},
      {"V cache too small", [&](Args& a) { a.ov_desc[0] = desc(F, {2, 4, 5, 8}); }, OVRA_STATUS_BAD_PARAM,
       {full("output_v[0] holds 320 elements, 640 needed")}},
      {"K bias too small", [&](Args& a) { a.bk_desc[1] = desc(F, {32}); }, OVRA_STATUS_BAD_PARAM,
       {full("bias_k[1] holds 32 elements, 64 needed")}},
      {"V bias too small", [&](Args& a) { a.bv_desc[1] = desc(F, {1}); }, OVRA_STATUS_BAD_PARAM,
       {full("bias_v[1] holds 1 elements, 64 needed")}},
  });
  runRows(call, rows);
  // Float filters with half data are refused by the rule for float filters.
  Shape half = s;
  half.dtype = OVRA_DTYPE_HALF;
  const Call halves(half);
  runRows(halves, std::vector<Row>{{"float filters, half data",
                    [&](Args& a) { a.wk_desc[0] = a.wv_desc[0] = a.wk_desc[1] = a.wv_desc[1] = desc(F, {h, h}); },
                    OVRA_STATUS_BAD_PARAM,
                    {full("when weight_type is float, input and output dtype must be float too")}}});
  // What these checks leave alone: layer 1 of another shape, a head size
  // other than 64 with the right cache length, the layernorm tensors and the
  // biases when they are not used, no workspace at all.
  Args a = call.with(handle);
  // Layer 1's filter of 128 by 64 is larger than needed, and the call still succeeds with no
  // workspace and a size of 0.
  a.wk_desc[1] = desc(F, {2 * h, h});
  a.workspace = nullptr;
  a.workspace_size = 0;
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
  a = call.with(handle);
  a.desc = opDesc(0, false, 2, s.heads, s.head_size);
  a.gamma_desc = a.beta_desc = nullptr;
  a.gamma = a.beta = nullptr;
  // Without layernorm and bias, NULL gamma, beta and bias arrays are accepted.
  a.null_bk_desc = a.null_bv_desc = a.null_bk = a.null_bv = true;
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
}

// The arch-592 path's own checks: at least one layer, the bias arrays it
// reads; no upper bound on the layers.
TEST_F(EncoderOutputChecksTest, Arch592Checks) {
  Shape s;
  const Call call(s);
  std::vector<Row> rows = {
      {"no layers", [&](Args& a) { a.desc = opDesc(0, true, 0, 4, 16); }, OVRA_STATUS_BAD_PARAM,
       {check("decoder_layer_num > 0")}},
      {"negative layers", [&](Args& a) { a.desc = opDesc(0, true, -2, 4, 16); }, OVRA_STATUS_BAD_PARAM,
       {check("decoder_layer_num > 0")}},
  };
  for (const Row& row : biasArrayRows()) rows.push_back(row);
  // A size without a workspace would place the projections' scratch at an
  // offset from NULL.
  rows.push_back({"size without workspace", [](Args& a) { a.workspace = nullptr; }, OVRA_STATUS_BAD_PARAM,
                  {check("(workspace_size > 0 && workspace != NULL) || workspace_size == 0")}});
  // The workspace query's answer for this road, refused alike past 64 bits
  // (it wrapped, and the cached input was placed at the wrapped offset).
  rows.push_back({"input past 64 bits", [&](Args& a) { a.input_desc = desc(OVRA_DTYPE_FLOAT, {1 << 30, 1 << 30, 4}); },
                  OVRA_STATUS_BAD_PARAM, {check("bytes.fits() && bytes.value() >= 0")}});
  rows.push_back({"pre-layernorm input past INT64_MAX",
                  [&](Args& a) {
                    a.desc = opDesc(1, true, s.layers, s.heads, s.head_size);
                    // 2^61 half elements with pre-layernorm need 6×2^61 bytes, past INT64_MAX.
                    a.input_desc = desc(OVRA_DTYPE_HALF, {1 << 30, 1 << 30, 2});
                  },
                  OVRA_STATUS_BAD_PARAM, {check("bytes.fits() && bytes.value() >= 0")}});
  runRows(call, rows);
  // 200 layers of the same tensors: one projection per layer.
  Args a = call.with(handle);
  // 200 layers is past the older arches' refused count of 129 and is accepted here.
  a.desc = opDesc(0, true, 200, s.heads, s.head_size);
  // Each list is padded with its element 0, so all 200 layers share the first layer's tensors and
  // descriptors.
  for (auto* v : {&a.wk_desc, &a.wv_desc, &a.bk_desc, &a.bv_desc, &a.ok_desc, &a.ov_desc}) v->resize(200, (*v)[0]);
  for (auto* v : {&a.wk, &a.wv, &a.bk, &a.bv, &a.ok, &a.ov}) v->resize(200, (*v)[0]);
  emu::clearLaunchLog();
  EXPECT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
  // The count is at least 200, one projection per layer, as the comment above the loop puts it.
  EXPECT_GE(emu::launchCount(), 200u);
}

// Which kernel runs, with which dims (the record and the whole argument
// list through the launch spy).
TEST_F(EncoderOutputChecksTest, KernelChoice) {
  struct Row {
    const char* name;
    const char* model;
    int clusters;
    int layers, heads, head_size, seq;
    ovraDataType_t wtype;
    const std::string* kernel;
    vuskFunctionType_t type;
    uint32_t x, y;
  };
  const ovraDataType_t H = OVRA_DTYPE_HALF, F = OVRA_DTYPE_FLOAT;
  // Traced: one batch of 256 positions at hidden 512 is 131072 input elements, and U8 is chosen.
  // At 512 positions it is 262144, and U4 is chosen. U1 rows launch Union1 with x = 4 and y equal
  // to the cluster count.
  const Row rows[] = {
      {"latency", "QDX370", 8, 6, 8, 64, 256, H, &kU8, VUSK_FUNC_TYPE_UNION8, 32, 1},
      {"input above 131072 elements", "QDX370", 8, 6, 8, 64, 512, H, &kU4, VUSK_FUNC_TYPE_UNION4, 16, 2},
      {"40 heads over the layers", "QDX370", 8, 5, 8, 64, 256, H, &kU4, VUSK_FUNC_TYPE_UNION4, 16, 2},
      {"6 clusters", "QDX370", 6, 2, 8, 64, 16, H, &kU4, VUSK_FUNC_TYPE_UNION4, 16, 1},
      {"7 layers", "QDX370", 8, 7, 8, 64, 16, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {"twelve heads", "QDX370", 8, 4, 12, 64, 16, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {"float filters", "QDX370", 8, 2, 8, 64, 16, F, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {"head size 128", "QDX370", 8, 2, 8, 128, 16, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {"encoder length 513", "QDX370", 8, 2, 8, 64, 513, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 8},
      {"arch 270", "QDX270", 4, 2, 8, 64, 16, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 4},
      {"2 clusters", "QDX370", 2, 2, 8, 64, 16, H, &kU1, VUSK_FUNC_TYPE_UNION1, 4, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    encdec_test::useDevice(row.model, row.clusters);
    Shape s;
    s.dtype = row.wtype;
    s.wtype = row.wtype;
    s.layers = row.layers;
    s.heads = row.heads;
    s.head_size = row.head_size;
    s.batch = 1;
    s.seq = row.seq;
    s.pre_layernorm = true;
    const Call call(s);
    emu::clearLaunchLog();
    roi_test::clearSpies();
    // Spies are set on all three kernels, so the size check below also proves no other kernel was
    // called.
    roi_test::spyOn(&QDXUnion8LatencyTransEncOut);
    roi_test::spyOn(&QDXUnion4DefaultTransEncOut);
    roi_test::spyOn(&QDXUnion1DefaultTransEncOut);
    Args a = call.with(handle);
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
    ovra_test::expectLaunch(decoding_test::onlyLaunch(), *row.kernel, row.type, row.x, row.y);
    const std::vector<roi_test::SpiedLaunch> spied = roi_test::spiedLaunches();
    ASSERT_EQ(spied.size(), 1u);
    const roi_test::SpiedLaunch& l = spied[0];
    // The record: K filters, then V filters, from slot 0; caches from 256;
    // biases from 512; nothing else.
    const TensorPtrParam rec = roi_test::spiedArg<TensorPtrParam>(l, 1);
    const int L = row.layers;
    // The record has 1280 slots in blocks of 256. In the first three blocks, K entries fill slots
    // 0 to L−1 and V entries fill L to 2L−1; every other slot is null. For L = 6, slot 265 is
    // block 1, place 9, which is V cache 3.
    for (int slot = 0; slot < 1280; ++slot) {
      const int block = slot / 256, at = slot % 256;
      const void* want = nullptr;
      if (block < 3 && at < 2 * L) {
        const int i = at % L, kv = at / L;
        const std::vector<void*>* lists[3][2] = {{&a.wk, &a.wv}, {&a.ok, &a.ov}, {&a.bk, &a.bv}};
        want = (*lists[block][kv])[i];
      }
      ASSERT_EQ(rec.ptr[slot], want) << slot;
    }
    EXPECT_EQ(roi_test::spiedArg<const void*>(l, 0), call.input.ptr);
    EXPECT_EQ(roi_test::spiedArg<void*>(l, 2), call.gamma.ptr);
    EXPECT_EQ(roi_test::spiedArg<void*>(l, 3), call.beta.ptr);
    const int hidden = s.hidden();
    if (*row.kernel == kU8) {
      // U8 gets the layer count, batch 1, sequence, hidden size, heads and a fixed 64. Then come
      // the weight type, a half type and two true flags.
      const int ints[] = {L, 1, row.seq, hidden, row.heads, 64};
      for (int i = 0; i < 6; ++i) EXPECT_EQ(roi_test::spiedArg<int>(l, 4 + i), ints[i]) << i;
      EXPECT_EQ(roi_test::spiedArg<ovraDataType_t>(l, 10), row.wtype);
      EXPECT_EQ(roi_test::spiedArg<ovraDataType_t>(l, 11), OVRA_DTYPE_HALF);
      EXPECT_TRUE(roi_test::spiedArg<bool>(l, 12));
      EXPECT_TRUE(roi_test::spiedArg<bool>(l, 13));
      continue;
    }
    // The default kernels; Union4 has the workspace fifth and passes the
    // head size 64, the half weight type and the input's width.
    const bool u4 = *row.kernel == kU4;
    const int first = u4 ? 5 : 4;
    if (u4) {
      EXPECT_EQ(roi_test::spiedArg<void*>(l, 4), call.workspace->ptr);
    }
    // U1 gets the same order with the hidden size twice and three zeros at the end. U4 differs in
    // the head size slot, where it gets 64.
    const int ints[] = {L, 1, row.seq, hidden, hidden, row.heads, u4 ? 64 : row.head_size, 0, 0, 0};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(roi_test::spiedArg<int>(l, first + i), ints[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(roi_test::spiedArg<float>(l, first + 10 + i), 1.f) << i;
    EXPECT_EQ(roi_test::spiedArg<ovraDataType_t>(l, first + 13), row.wtype);
    EXPECT_EQ(roi_test::spiedArg<ovraDataType_t>(l, first + 14), row.wtype);
    EXPECT_EQ(roi_test::spiedArg<ovraDataType_t>(l, first + 15), u4 ? OVRA_DTYPE_HALF : row.wtype);
    // This int is 2 for half weights and 4 for float weights.
    EXPECT_EQ(roi_test::spiedArg<int>(l, first + 16), row.wtype == OVRA_DTYPE_HALF ? 2 : 4);
    EXPECT_TRUE(roi_test::spiedArg<bool>(l, first + 17));
    EXPECT_TRUE(roi_test::spiedArg<bool>(l, first + 18));
  }
  // The spies are cleared so they do not reach the next test.
  roi_test::clearSpies();
}

// Without the pre-layernorm mode the kernels get neither gamma nor beta,
// whatever the caller passed; without biases the bias block stays empty.
TEST_F(EncoderOutputChecksTest, UnusedPointersStayOff) {
  encdec_test::useDevice("QDX270", 4);
  Shape s;
  s.use_bias = false;
  const Call call(s);
  Args a = call.with(handle);
  a.gamma = call.gamma.ptr;
  // The pointer is never dereferenced in dry mode; it only has to reach the kernel as null.
  a.beta = reinterpret_cast<const void*>(0x1234);  // never read
  roi_test::clearSpies();
  roi_test::spyOn(&QDXUnion1DefaultTransEncOut);
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
  const std::vector<roi_test::SpiedLaunch> spied = roi_test::spiedLaunches();
  ASSERT_EQ(spied.size(), 1u);
  EXPECT_EQ(roi_test::spiedArg<void*>(spied[0], 2), nullptr);
  EXPECT_EQ(roi_test::spiedArg<void*>(spied[0], 3), nullptr);
  const TensorPtrParam rec = roi_test::spiedArg<TensorPtrParam>(spied[0], 1);
  // Slots 512 to 1279 cover the bias block and the unused tail, and all must be null without
  // biases.
  for (int slot = 512; slot < 1280; ++slot) ASSERT_EQ(rec.ptr[slot], nullptr) << slot;
  // The last flag argument, true for both flags in KernelChoice, is false here.
  EXPECT_FALSE(roi_test::spiedArg<bool>(spied[0], 22));
  roi_test::clearSpies();
}

TEST_F(EncoderOutputChecksTest, RefusedLaunches) {
  encdec_test::useDevice("QDX270", 4);
  const Call call(Shape{});
  // The shared helper runs the refused-launch cases against U1, the kernel QDX270 with 4 clusters
  // chooses.
  decoding_test::expectRefusedLaunches([&] { return call.with(handle).run(); }, [&] { return takeLog(); },
                                       "QDXUnion1DefaultTransEncOut");
}

TEST_F(EncoderOutputChecksTest, KernelsRegistered) {
  // Argument counts 14, 24 and 23 match the spied argument lists: U4 has one more than U1, its
  // workspace.
  ovra_test::expectRegistered({{kU8, 14, ovra_test::stubOf(&QDXUnion8LatencyTransEncOut)},
                               {kU4, 24, ovra_test::stubOf(&QDXUnion4DefaultTransEncOut)},
                               {kU1, 23, ovra_test::stubOf(&QDXUnion1DefaultTransEncOut)}},
                              "TransEncOut");
}

}  // namespace
