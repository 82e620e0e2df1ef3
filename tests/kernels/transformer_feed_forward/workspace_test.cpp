// The two workspace queries, and the compute function's own check of the
// workspace its GEMM modes lay out.
#include <gtest/gtest.h>

#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "support/child_process.h"

namespace ff_test {
namespace {

using ovra_test::errorLine;
using ovra_test::warningLine;

// The deprecation warning body, logged without its [Warning] prefix.
const std::string kDeprecated =
    "[ovraGetTransformerFeedForwardWorkspaceSize] is deprecated and will be removed in the future release, please use "
    "[ovraGetTransformerFeedForwardWorkspaceSize_v2] instead.";

class FfWorkspaceTest : public DryFfTest {
 protected:
  // An input descriptor passed here replaces the case's own, letting a 2-D input reuse the same
  // arguments.
  size_t v2(const FfArgs& a, ovraTensorDescriptor_t input = nullptr) {
    size_t size = 0;
    EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, input ? input : a.input_desc, a.fc1_desc,
                                                            a.a_quant, a.act, &size),
              OVRA_STATUS_SUCCESS);
    return size;
  }
  size_t deprecated(const FfArgs& a) {
    size_t size = 0;
    EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize(handle, a.desc, a.input_desc, a.fc1_desc, &size),
              OVRA_STATUS_SUCCESS);
    return size;
  }
};

TEST_F(FfWorkspaceTest, LatencySizes) {
  FfCase c;
  c.random_data = false;
  c.query_workspace = false;
  c.batch = 8, c.seq = 16, c.hidden = 1024, c.filter_size = 4096, c.structure = 0;
  FfArgs a(c, handle);
  // 8 x 16 = 128 rows x 4096 filter x 2 bytes = 1048576. The outside-residual layernorm adds 128 x
  // 1024 x 2 = 262144, and gating doubles the first term.
  EXPECT_EQ(v2(a), 1048576u);
  a.desc->layernorm_structure = OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  EXPECT_EQ(v2(a), 1048576u + 262144u);
  c.gated = true;
  FfArgs g(c, handle);
  g.desc->layernorm_structure = OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL;
  EXPECT_EQ(v2(g), 2 * 1048576u + 262144u);
  EXPECT_EQ(deprecated(g), 2 * 1048576u + 262144u);
  // A 2-D input [M, H] is M rows.
  ovra_test::Descriptor two_d(H, {128, 1024});
  EXPECT_EQ(v2(g, two_d.desc), 2 * 1048576u + 262144u);
  // Float doubles every term.
  c.data = c.compute = F;
  c.gated = false;
  FfArgs f(c, handle);
  // Float's 4 bytes double every term: 128 x 4096 x 4 = 2 x 1048576.
  EXPECT_EQ(v2(f), 2 * 1048576u);
}

TEST_F(FfWorkspaceTest, ThroughputAndGemmModes) {
  // With two clusters the call takes the throughput path, whose answer here is 64 bytes. The limit
  // goes back to 8 before the GEMM shape.
  emu::setClusterLimit(0, 2);
  FfCase c;
  c.random_data = false;
  c.query_workspace = false;
  FfArgs t(c, handle);
  EXPECT_EQ(v2(t), 64u);
  EXPECT_EQ(deprecated(t), 64u);
  emu::setClusterLimit(0, 8);
  // GEMM modes: the fc1 result and the layernorm area in the input type, no gate buffer.
  c.hidden = 2048, c.filter_size = 512, c.gated = true, c.structure = 5;
  FfArgs g(c, handle);
  const uint64_t m = 16;
  // 16 rows: 16 x 512 x 2 = 16384 for the fc1 result plus 16 x 2048 x 2 = 65536 for the layernorm
  // area, 81920 in all.
  EXPECT_EQ(v2(g), m * 512 * 2 + m * 2048 * 2);
  EXPECT_EQ(deprecated(g), m * 512 * 2 + m * 2048 * 2 + m * 512 * 2);  // the latency formula
}

TEST_F(FfWorkspaceTest, ChecksAndForwarding) {
  FfCase c;
  c.random_data = false;
  c.query_workspace = false;
  FfArgs a(c, handle);
  size_t size = 7;
  const std::string P = "[ovraGetTransformerFeedForwardWorkspaceSize] check failed: ";
  deprecated(a);  // its warning, if this process has not had it yet
  // size is reset to the sentinel 7 after deprecated() wrote it. takeLog then drains the warning
  // so that only the errors below are compared.
  size = 7;
  takeLog();
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize(nullptr, a.desc, a.input_desc, a.fc1_desc, &size),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize(handle, a.desc, a.input_desc, a.fc1_desc, nullptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), errorLine(P + "handle != NULL. ") + errorLine(P + "size != NULL. "));
  ovraTransformerFeedForwardQuantizeDescriptor_t q = nullptr;
  ASSERT_EQ(ovraCreateTransformerFeedForwardQuantizeDescriptor(&q), OVRA_STATUS_SUCCESS);
  // A quantise descriptor with a null activation descriptor is refused.
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, a.input_desc, a.fc1_desc, q, nullptr, &size),
            OVRA_STATUS_BAD_PARAM);
  ovraDestroyTransformerFeedForwardQuantizeDescriptor(q);
  ovra_test::Descriptor rank4(H, {1, 2, 8, 64});
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, rank4.desc, a.fc1_desc, nullptr, a.act,
                                                          &size),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, a.input_desc, nullptr, nullptr, a.act,
                                                          &size),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), errorLine(P + "active_desc != NULL. ") +
                           errorLine("[ovraGetTransformerFeedForwardWorkspaceSize] bad input dim 4") +
                           errorLine(P + "fc1_filters_desc != NULL. "));
  // The sentinel 7 shows that none of the refused queries wrote size.
  EXPECT_EQ(size, 7u);  // never written by a refused query
  // Both optional descriptors NULL: the deprecated query's answer.
  size_t forwarded = 0;
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, a.input_desc, a.fc1_desc, nullptr, nullptr,
                                                          &forwarded),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(forwarded, deprecated(a));
  // A failed forwarded query comes back as its status.
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(nullptr, a.desc, a.input_desc, a.fc1_desc, nullptr, nullptr,
                                                          &forwarded),
            OVRA_STATUS_BAD_PARAM);
  // Zero hidden size: an answer, no failure.
  ovra_test::Descriptor empty(H, {2, 8, 0});
  EXPECT_EQ(ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, empty.desc, a.fc1_desc, nullptr, a.act,
                                                          &size),
            OVRA_STATUS_SUCCESS);
}

// Sizes formed from a batch x sequence length of up to 2^62 rows: a size
// past 64 bits (or past INT64_MAX) is refused with the query's line, the
// size left alone; one just under the limit is answered exactly. The GEMM
// modes (the _v2 query here, cluster limit 8, hidden 2048, filter 512, gated)
// size no gate buffer, the latency mode does.
TEST_F(FfWorkspaceTest, SizesPast64BitsAreRefused) {
  emu::setClusterLimit(0, 8);
  // With M = 2^31 - 1, M^2 = 2^62 - 2^32 + 1 rows. At 2 half bytes per row that is 2^63 - 2^33 + 2
  // = 9223372028264841218. Float with filter 2, or a gated float, needs 8 M^2, past 2^64. Gated
  // half needs 4 M^2, below 2^64 but past INT64_MAX.
  const int64_t M = INT32_MAX;
  struct Row {
    const char* what;
    bool deprecated;
    ovraDataType_t t;
    std::vector<int64_t> input;
    int64_t filter_size;
    bool gated;
    int structure;
    uint64_t bytes;  // 0: refused
  };
  // GEMM rows take 512 x 2 + 2048 x 2 = 5120 bytes each. 1677721 x 2^30 rows give 8388605 x 2^40,
  // which is 3 x 2^40 under 2^63. 1677725 rows give 8388625 x 2^40, past it. 3355445 rows give
  // 16777225 x 2^40, past 2^64. The deprecated formula adds 1024 bytes per row for 6144 in all, so
  // the first shape is past INT64_MAX.
  const std::vector<Row> rows = {
      // Latency: (2^31 - 1)^2 rows of one element.
      {"latency, just under", false, H, {M, M, 1}, 1, false, 0, 9223372028264841218u},  // 2 M^2
      {"latency, just under (deprecated)", true, H, {M, M, 1}, 1, false, 0, 9223372028264841218u},
      {"latency, fc1 result wraps", false, F, {M, M, 1}, 2, false, 0, 0},
      {"latency, fc1 result wraps (deprecated)", true, F, {M, M, 1}, 2, false, 0, 0},
      {"latency, gate product wraps", false, F, {M, M, 1}, 1, true, 0, 0},
      {"latency, gate product wraps (deprecated)", true, F, {M, M, 1}, 1, true, 0, 0},
      {"latency, past INT64_MAX", false, H, {M, M, 1}, 1, true, 0, 0},
      // GEMM modes: 5120 bytes per row.
      {"GEMM, just under", false, H, {1677721, 1 << 30, 2048}, 512, true, 5, 9223368738319892480u},  // 2^63 - 3 * 2^40
      {"GEMM, past INT64_MAX", false, H, {1677725, 1 << 30, 2048}, 512, true, 5, 0},
      {"GEMM, wraps", false, H, {3355445, 1 << 30, 2048}, 512, true, 5, 0},  // was 9 * 2^40
      {"the latency formula of the same rows (deprecated)", true, H, {1677721, 1 << 30, 2048}, 512, true, 5, 0},
  };
  // Drains the process's one deprecation warning so that the empty-log checks in the loop hold.
  deprecated(FfArgs(FfCase{}, handle));  // its warning, if this process has not had it yet
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    FfCase c;
    c.random_data = false;
    c.query_workspace = false;
    c.data = c.compute = row.t;
    c.gated = row.gated;
    c.structure = row.structure;
    FfArgs a(c, handle);
    Descriptor input(row.t, row.input);
    // The fc1 filter is [filter_size, hidden], with hidden taken from the input's last dimension.
    Descriptor fc1(row.t, {row.filter_size, row.input.back()});
    size_t size = 7;
    takeLog();
    emu::clearLaunchLog();
    const ovraStatus_t st =
        row.deprecated
            ? ovraGetTransformerFeedForwardWorkspaceSize(handle, a.desc, input.desc, fc1.desc, &size)
            : ovraGetTransformerFeedForwardWorkspaceSize_v2(handle, a.desc, input.desc, fc1.desc, a.a_quant, a.act,
                                                            &size);
    if (row.bytes != 0) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS);
      EXPECT_EQ(size, row.bytes);
      EXPECT_EQ(takeLog(), "");
    } else {
      EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
      EXPECT_EQ(size, 7u);  // left alone
      EXPECT_EQ(takeLog(), errorLine("[ovraGetTransformerFeedForwardWorkspaceSize] check failed: bytes.fits() && "
                                     "bytes.value() >= 0. "));
    }
    // A query never launches a kernel, whether it answers or refuses.
    EXPECT_TRUE(emu::launchLog().empty());
  }
}

CHILD_TEST(FfWorkspaceChild, DeprecationOnce) {
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  FfCase c;
  c.random_data = false;
  c.query_workspace = false;
  FfArgs a(c, handle);
  size_t size = 0;
  // Three deprecated queries in one process. The parent expects the log to hold only one warning
  // line.
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(ovraGetTransformerFeedForwardWorkspaceSize(handle, a.desc, a.input_desc, a.fc1_desc, &size),
              OVRA_STATUS_SUCCESS);
  ovraDestroy(handle);
}

TEST(FfWorkspaceDeprecation, WarnsOncePerProcess) {
  const ovra_test::ChildResult r = ovra_test::runInChild("FfWorkspaceChild.DeprecationOnce");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ovra_test::logBodies(r.out), (std::vector<std::string>{"[Warning]: " + kDeprecated}));
}

// What the _v2 query answers is enough for the call, whatever mode the call
// then takes; a smaller workspace in a GEMM mode is refused.
TEST_F(FfWorkspaceTest, QueryAnswerServesTheCall) {
  // These cases keep query_workspace at its default. Each case covers another mode, and each call
  // must succeed.
  const std::vector<std::function<void(FfCase&)>> shapes = {
      [](FfCase&) {},
      [](FfCase& c) { c.gated = true, c.batch = 16; },
      [](FfCase& c) { c.hidden = 2048, c.filter_size = 2048, c.batch = 4; },
      [](FfCase& c) { c.hidden = 2048, c.filter_size = 2048, c.batch = 4, c.seq = 9; },
      [](FfCase& c) { c.hidden = 4096, c.filter_size = 512, c.gated = true; },
      [](FfCase& c) { c.data = c.compute = F, c.hidden = 2048, c.allow_tf32 = 1, c.batch = 16; },
      [](FfCase& c) { c.data = c.compute = F, c.hidden = 2048, c.allow_tf32 = 1, c.gated = true; },
      [](FfCase& c) { c.filter = I8, c.use_quant = true, c.quant.ptq = true, c.hidden = 2048, c.structure = 7; },
      [](FfCase& c) { c.filter = I8, c.use_quant = true; },
  };
  for (size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(i);
    FfCase c;
    c.random_data = false;
    shapes[i](c);
    FfArgs a(c, handle);
    takeLog();
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
  }
}

TEST_F(FfWorkspaceTest, GemmModesRefuseASmallWorkspace) {
  FfCase c;
  c.random_data = false;
  c.hidden = 2048, c.filter_size = 512;
  FfArgs a(c, handle);
  // The queried need for 16 rows is 81920 bytes.
  const size_t need = a.workspace_size;
  ASSERT_EQ(need, 16u * 512 * 2 + 16u * 2048 * 2);
  // One byte short is refused with the sizes in the message, before any launch.
  a.workspace_size = need - 1;
  emu::clearLaunchLog();
  takeLog();
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), errorLine("[ovraTransformerFeedForward]: The workspace of " + std::to_string(need - 1) +
                                 " bytes is smaller than the " + std::to_string(need) +
                                 " bytes this call needs; size it with ovraGetTransformerFeedForwardWorkspaceSize_v2."));
  EXPECT_TRUE(emu::launchLog().empty());
  // A null workspace of size 0 is refused in this GEMM mode as well.
  a.workspace = nullptr;
  a.workspace_size = 0;
  EXPECT_EQ(a.run(handle), OVRA_STATUS_BAD_PARAM);
}

}  // namespace
}  // namespace ff_test
