// ovraGetTransformerFFNWorkspaceSize: its checks in order, the feed-forward
// branch, the cluster-limit rules and the worked sizes.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ffn_test_util.h"
#include "kernels/transformer_ffn/transformer_ffn.h"

namespace ffn_test {
namespace {

using ovra_test::errorLine;

class FfnWorkspace : public DryFfnTest {
 protected:
  // The size for a call, or the status.
  ovraStatus_t query(const FfnCall& c, size_t* size) {
    return ovraGetTransformerFFNWorkspaceSize(handle, c.desc, c.input_desc, c.output_desc, c.inner_desc, c.outer_desc,
                                              size);
  }
  size_t sizeOf(const FfnSpec& s) {
    FfnCall c(s);
    size_t size = 12345;
    EXPECT_EQ(query(c, &size), OVRA_STATUS_SUCCESS) << take();
    return size;
  }
};

FfnSpec shape(int h, int f, ovraDataType_t t, int batch, int seq) {
  FfnSpec s;
  s.data = false;
  s.alloc_weights = false;
  s.hidden = h, s.filter = f, s.in = s.w = t, s.batch = batch, s.seq = seq;
  return s;
}

TEST_F(FfnWorkspace, ChecksInOrderLeaveTheSizeAlone) {
  deviceWithLimit("QDX370", 8);
  FfnCall c(shape(64, 256, H, 2, 8));
  ovra_test::Descriptor other(F, {64 * 256});
  size_t size = 777;
  const std::string p = "ovraGetTransformerFFNWorkspaceSize check failed: ";
  struct Row {
    ovraHandle_t h;
    ovraTransformerFFNDescriptor_t d;
    ovraTensorDescriptor_t in, out, inner, outer;
    size_t* size;
    std::string line;
    ovraStatus_t status;
  } rows[] = {
      {nullptr, nullptr, c.input_desc, c.output_desc, c.inner_desc, c.outer_desc, &size,
       "ovraTransformerFFN: parameter descriptor is null...", OVRA_STATUS_BAD_PARAM},
      {nullptr, c.desc, c.input_desc, c.output_desc, c.inner_desc, c.outer_desc, &size, p + "handle != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, nullptr, c.output_desc, c.inner_desc, c.outer_desc, &size, p + "input_desc != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, c.input_desc, nullptr, c.inner_desc, c.outer_desc, &size, p + "output_desc != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, c.input_desc, c.output_desc, nullptr, c.outer_desc, &size, p + "inner_weights_desc != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, c.input_desc, c.output_desc, c.inner_desc, nullptr, &size, p + "outer_weights_desc != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, c.input_desc, c.output_desc, c.inner_desc, c.outer_desc, nullptr, p + "size != NULL. ",
       OVRA_STATUS_BAD_PARAM},
      {handle, c.desc, c.input_desc, c.output_desc, c.inner_desc, other.desc, &size,
       "ovraTransformerFFN check failed: inner_weights_dt == outer_weights_dt. ", OVRA_STATUS_BAD_PARAM},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.line);
    take();
    EXPECT_EQ(ovraGetTransformerFFNWorkspaceSize(r.h, r.d, r.in, r.out, r.inner, r.outer, r.size), r.status);
    EXPECT_EQ(take(), errorLine(r.line));
    EXPECT_EQ(size, 777u);
  }
  // No size rule for the cluster limit.
  for (int cl : {3, 5, 7, 9, 11, 13, 14, 15}) {
    deviceWithLimit("QDX370", cl);
    take();
    EXPECT_EQ(query(c, &size), OVRA_STATUS_MISMATCH) << cl;
    EXPECT_EQ(take(), errorLine("ovraTransformerFFN: failed to get workspace size."));
    EXPECT_EQ(size, 777u);
  }
}

TEST_F(FfnWorkspace, ModelShapeRules) {
  deviceWithLimit("QDX370", 8);
  // BERT base, HALF, no precision call: 4 x H x M up to 128 rows, then 256.
  EXPECT_EQ(sizeOf(shape(768, 3072, H, 2, 64)), 4u * 768 * 128);
  EXPECT_EQ(sizeOf(shape(768, 3072, H, 4, 64)), 256u);
  // A 2-D input of the same rows gives the same size.
  FfnSpec two_d = shape(768, 3072, H, 2, 64);
  two_d.rank2 = true;
  EXPECT_EQ(sizeOf(two_d), 4u * 768 * 128);
  // BERT large FLOAT, 129 rows: the aligned two-term size; BERT base: 256.
  EXPECT_EQ(sizeOf(shape(1024, 4096, F, 1, 129)), 4u * 1024 * 129 + 2u * 4096 * 129);
  EXPECT_EQ(sizeOf(shape(768, 3072, F, 1, 129)), 256u);
  // Transformer base.
  EXPECT_EQ(sizeOf(shape(512, 2048, H, 1, 128)), 4u * 512 * 128 + 2u * 2048 * 128);
  EXPECT_EQ(sizeOf(shape(512, 2048, H, 1, 129)), 256u);
  // INT8 BERT weights: 8 x H x M only with 8 clusters.
  EXPECT_EQ(sizeOf(shape(768, 3072, I8, 1, 100)), 8u * 768 * 100);
  deviceWithLimit("QDX370", 10);
  FfnSpec i8 = shape(768, 3072, I8, 1, 100);
  i8.in = H;
  EXPECT_EQ(sizeOf(i8), 256u);
  // Cluster limits 1 and 2: one byte.
  for (int cl : {1, 2}) {
    deviceWithLimit("QDX370", cl);
    EXPECT_EQ(sizeOf(shape(64, 256, H, 2, 8)), 1u);
  }
}

TEST_F(FfnWorkspace, SmallShapeAndPramRules) {
  // 320 x 1280 on 4 clusters: 4 x H x M up to 1488 HALF rows (976 FLOAT), then 256.
  deviceWithLimit("QDX370", 4);
  EXPECT_EQ(sizeOf(shape(320, 1280, H, 1, 1488)), 4u * 320 * 1488);
  EXPECT_EQ(sizeOf(shape(320, 1280, H, 1, 1489)), 256u);
  EXPECT_EQ(sizeOf(shape(320, 1280, F, 1, 976)), 4u * 320 * 976);
  EXPECT_EQ(sizeOf(shape(320, 1280, F, 1, 977)), 256u);
  // PRAM rule (PRAM 1 MiB): small weights 256; weights past 32 PRAMs the two-term size.
  EXPECT_EQ(sizeOf(shape(64, 256, H, 2, 8)), 256u);
  EXPECT_EQ(sizeOf(shape(2048, 8192, H, 1, 4)), 8u * 2048 * 4 + 4u * 8192 * 4);
  // Between 16 and 32 PRAMs: 4 x align(H, 256) x M + 2 x align(F, 1024) x M.
  EXPECT_EQ(sizeOf(shape(2048, 4096, H, 1, 4)), 4u * 2048 * 4 + 2u * 4096 * 4);
}

TEST_F(FfnWorkspace, FeedForwardBranch) {
  // Arch 592, FLOAT with TF32 and 100 rows: latency; the norm term in FLOAT.
  deviceWithLimit("QDX590", 8);
  FfnSpec s = shape(1024, 4096, F, 1, 100);
  s.allow_tf32 = 1;
  s.structure = 4;
  EXPECT_EQ(sizeOf(s), 4096u * 100 * 4 + 100u * 1024 * 4);
  s.structure = 1;
  EXPECT_EQ(sizeOf(s), 4096u * 100 * 4);
  // HALF with a half compute type and a pre norm: the norm term in HALF; a post norm always FLOAT.
  FfnSpec hs = shape(64, 256, H, 1, 16);
  hs.precision = true, hs.compute = H, hs.structure = 2;
  EXPECT_EQ(sizeOf(hs), 256u * 16 * 2 + 16u * 64 * 2);
  hs.structure = 3;
  EXPECT_EQ(sizeOf(hs), 256u * 16 * 2 + 16u * 64 * 4);
  // Wide layers: latency up to 120 rows for any cluster limit, then the cluster rules.
  for (int cl : {3, 20}) {
    deviceWithLimit("QDX590", cl);
    FfnCall c(shape(2560, 64, H, 1, 120));
    size_t size = 0;
    EXPECT_EQ(query(c, &size), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(size, 64u * 120 * 2);
    FfnCall more(shape(2560, 64, H, 1, 121));
    EXPECT_EQ(query(more, &size), OVRA_STATUS_MISMATCH);
  }
  // Arch 372: RMS norm takes the feed-forward branch, layer norm does not.
  deviceWithLimit("QDX370", 8);
  FfnSpec r = shape(64, 256, F, 1, 16);
  r.norm = OVRA_TRANSFORMER_RMSNORM;
  EXPECT_EQ(sizeOf(r), 256u * 16 * 4);
  r.norm = OVRA_TRANSFORMER_LAYERNORM;
  EXPECT_EQ(sizeOf(r), 256u);
}

// The setter stores any hidden size, and the query reads it before any
// check: a size whose fourfold passes int still gets the feed-forward rule's
// answer (filter 0: no FC1 result to keep).
TEST_F(FfnWorkspace, HiddenSizesWhoseFourfoldPassesInt) {
  deviceWithLimit("QDX590", 8);
  for (int hidden : {INT32_MIN, -(1 << 30), INT32_MIN / 4 - 1}) {
    SCOPED_TRACE(hidden);
    FfnCall c(shape(64, 256, H, 1, 16));
    c.desc->hidden_size = hidden;
    c.desc->filter_size = 0;
    size_t size = 12345;
    EXPECT_EQ(query(c, &size), OVRA_STATUS_SUCCESS) << take();
    EXPECT_EQ(size, 0u);
  }
}

// Sizes whose workspace passes 64 bits or comes out negative: the setter
// and the descriptor store them as given, and the query refuses them with its
// own check line, the size left alone. Wrapped, they answered SUCCESS: 256
// for hidden and filter sizes of INT32_MAX or 2^30, 18446743523953737728
// (2^64 - 2^39) for INT32_MIN, sizes near 2^64 for a negative FC1 result,
// and a wrapped product for rows near 2^62.
TEST_F(FfnWorkspace, SizesPast64BitsOrNegativeAreRefused) {
  const int64_t kMax = INT32_MAX;
  struct Row {
    const char* model;
    int limit;
    int hidden, filter;
    ovraDataType_t w;
    std::vector<int64_t> input;  // empty: [1, 128, 64]
  } rows[] = {
      // Arch 592, more than 120 rows: the feed-forward rule gives way to the PRAM rule.
      {"QDX590", 8, INT32_MAX, INT32_MAX, H, {}},
      {"QDX590", 8, 1 << 30, 1 << 30, F, {}},
      {"QDX590", 8, INT32_MIN, INT32_MIN, H, {}},
      {"QDX590", 8, INT32_MAX, INT32_MIN, F, {}},
      // The PRAM rule of 4 clusters on arch 372 (wide layers past 120 rows).
      {"QDX370", 4, INT32_MAX, 1 << 30, I16, {}},
      // Feed-forward mode 0 (16 rows): a negative FC1 result.
      {"QDX590", 8, 64, -1, H, {1, 16, 64}},
      {"QDX590", 8, 64, INT32_MIN, F, {1, 16, 64}},
      // Rows near 2^62: BERT large FLOAT past 128 rows, and the PRAM rule's two terms.
      {"QDX370", 8, 1024, 4096, F, {kMax, kMax, 1}},
      {"QDX370", 4, 2048, 8192, H, {kMax, kMax, 1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.model) + " hidden " + std::to_string(r.hidden) + " filter " +
                 std::to_string(r.filter) + " input rank " + std::to_string(r.input.size()));
    deviceWithLimit(r.model, r.limit);
    FfnCall c(shape(64, 256, r.w, 1, 128));
    c.desc->hidden_size = r.hidden;
    c.desc->filter_size = r.filter;
    const ovra_test::Descriptor input(r.w == I16 ? H : r.w, r.input.empty() ? std::vector<int64_t>{1, 128, 64} : r.input);
    size_t size = 777;
    take();
    EXPECT_EQ(ovraGetTransformerFFNWorkspaceSize(handle, c.desc, input.desc, c.output_desc, c.inner_desc, c.outer_desc,
                                                 &size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(take(), errorLine("ovraGetTransformerFFNWorkspaceSize check failed: bytes.fits() && bytes.value() >= 0. "));
    EXPECT_EQ(size, 777u);
  }
  // Beside them, sizes that form a workspace keep their answers: negative
  // sizes whose padded weights fit the PRAM rule, and a negative FC1 result
  // outweighed by the norm term.
  deviceWithLimit("QDX370", 8);
  FfnCall small(shape(64, 256, H, 1, 128));
  small.desc->hidden_size = -1;
  small.desc->filter_size = -1;
  size_t size = 0;
  EXPECT_EQ(query(small, &size), OVRA_STATUS_SUCCESS) << take();
  EXPECT_EQ(size, 256u);
  deviceWithLimit("QDX590", 8);
  FfnSpec s = shape(64, 256, H, 1, 16);
  s.precision = true, s.compute = H, s.structure = 2;
  FfnCall normed(s);
  normed.desc->filter_size = -1;
  EXPECT_EQ(query(normed, &size), OVRA_STATUS_SUCCESS) << take();
  EXPECT_EQ(size, 16u * 64 * 2 - 16 * 2);
}

TEST_F(FfnWorkspace, TenClustersUseFactorThree) {
  // Arch 592, HALF 1024 x 4096 with a half compute type: base 190; 10 clusters
  // give 570 rows, not 190 x 2.
  deviceWithLimit("QDX590", 10);
  FfnSpec s = shape(1024, 4096, H, 1, 569);
  s.precision = true, s.compute = H;
  EXPECT_EQ(sizeOf(s), 4096u * 569 * 2);
  s.seq = 570;  // throughput: BERT large HALF, M > 128 on 10 clusters
  EXPECT_EQ(sizeOf(s), 256u);
}

}  // namespace
}  // namespace ffn_test
