// ovraTransformerEmbedding: every check in order with its exact line, the
// limits at their edges, the launch policy and launch, refused launches, the
// values against a reference in all three modes, and the kernel's refusals.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "tests/kernels/transformer_embedding/embedding_test_util.h"

namespace {

using decoding_test::CheckRow;
using decoding_test::Descriptor;
using decoding_test::Tensor;
using embedding_test::Args;
using embedding_test::Embedding;

std::string check(const std::string& expression) { return "[ovraTransformerEmbedding] check failed: " + expression + ". "; }
const std::string kPolicyLine = check("OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType, batch)");
// Logged before the policy line when no kernel fits the cluster setup.
const std::string kNoKernel = "[ovraTransformerEmbedding]: failed to choose kernel to launch.";

// As the reference below reads them: unused adds no position, cached writes one token per sequence
// with the length as its position row, and uncached uses position row t for token t.
constexpr auto kUnused = OVRA_EMBEDDING_ENCODING_UNUSED;
constexpr auto kCached = OVRA_EMBEDDING_POSITION_CACHED;
constexpr auto kUncached = OVRA_EMBEDDING_POSITION_UNCACHED;

using EmbeddingChecksTest = decoding_test::DryDeviceTest;

// Three valid setups (unused float, cached float, uncached half) with vocabulary 50, width 64,
// batch 2, 3 tokens and 8 position rows. Each row breaks one thing and expects only its line, so
// the row order is the check order. Each row uses a mode whose checks reach the broken part.
TEST_F(EmbeddingChecksTest, ChecksInOrder) {
  const Embedding un(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUnused), ca(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kCached),
      uc(50, 64, 2, 3, 8, OVRA_DTYPE_HALF, kUncached);
  // Owns the descriptors; the rows capture only their raw handles, so these must outlive the rows.
  std::vector<std::shared_ptr<Descriptor>> keep;
  auto desc = [&](ovraDataType_t t, std::vector<int64_t> dims) {
    keep.push_back(std::make_shared<Descriptor>(t, dims));
    return keep.back()->desc;
  };
  // Builds fresh arguments per call, so changes never leak between rows. e is held by reference.
  auto with = [this](const Embedding& e, auto change) {
    return [this, &e, change] {
      Args a = e.args(handle);
      change(a);
      return a.run();
    };
  };
  auto line = [](const std::string& e) { return std::vector<std::string>{check(e)}; };
  const ovraStatus_t bad = OVRA_STATUS_BAD_PARAM;
  const auto F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I32 = OVRA_DTYPE_INT32;
  // Each descriptor breaks one rule. p_big holds 8192 x 1024 = 2^23 elements. w80 and h96 are
  // widths that are not multiples of 32 and 64. l_short gives one length for a batch of 2.
  const ovraTensorDescriptor_t w3 = desc(F, {50, 64, 1}), w_v0 = desc(F, {0, 64}), w_d0 = desc(F, {50, 0}),
                               i3 = desc(I32, {2, 3, 1}), i_b0 = desc(I32, {0, 3}), i_t0 = desc(I32, {2, 0}),
                               i_f = desc(F, {2, 3}), w_wide = desc(F, {50, 2049}), l2 = desc(I32, {2, 1}),
                               l0 = desc(I32, {0}), l_f = desc(F, {2}), l_short = desc(I32, {1}),
                               w80 = desc(F, {50, 80}), h96 = desc(H, {50, 96}), p1 = desc(F, {8}),
                               p_rows = desc(H, {2, 64}), p_cols = desc(F, {8, 32}), p_half = desc(H, {8, 64}),
                               p_big = desc(F, {8192, 1024}), w1024 = desc(F, {50, 1024}),
                               o_cached = desc(F, {2, 3, 64}), o_tokens = desc(F, {2, 1, 64}),
                               o_half = desc(H, {2, 3, 64}), o_rank = desc(F, {6, 64}), o_dim = desc(F, {2, 3, 32}),
                               o_batch = desc(F, {3, 3, 64});
  // Width rules depend on mode and type. Without positions the width may not pass
  // MAX_EMBEDDING_DIM, so 2049 fails. With positions a float width must be a multiple of 32 and a
  // half width a multiple of 64, so float 80 and half 96 fail.
  const std::vector<CheckRow> rows = {
      {"null handle", with(un, [](Args& a) { a.handle = nullptr; }), bad, line("(handle)")},
      {"null weight desc", with(un, [](Args& a) { a.weight_desc = nullptr, a.weight = nullptr; }), bad, line("(weight_desc)")},
      {"null weight", with(un, [](Args& a) { a.weight = nullptr; }), bad, line("(weight)")},
      {"null indices desc", with(un, [](Args& a) { a.indices_desc = nullptr; }), bad, line("(indices_desc)")},
      {"null indices", with(un, [](Args& a) { a.indices = nullptr; }), bad, line("(indices)")},
      {"null output desc", with(un, [](Args& a) { a.output_desc = nullptr; }), bad, line("(output_desc)")},
      {"null output", with(un, [](Args& a) { a.output = nullptr; }), bad, line("(output)")},
      {"int32 weight", with(un, [&](Args& a) { a.weight_desc = desc(I32, {50, 64}); }), bad,
       line("(weight_dtype == OVRA_DTYPE_FLOAT || weight_dtype == OVRA_DTYPE_HALF)")},
      {"weight rank 3", with(un, [&](Args& a) { a.weight_desc = w3; }), bad, line("(weight_dim == 2)")},
      {"no vocabulary", with(un, [&](Args& a) { a.weight_desc = w_v0; }), bad, line("(weight_dims[0] > 0)")},
      {"no width", with(un, [&](Args& a) { a.weight_desc = w_d0; }), bad, line("(weight_dims[1] > 0)")},
      {"indices rank 3", with(un, [&](Args& a) { a.indices_desc = i3; }), bad, line("(indices_dim == 2)")},
      {"no batch", with(un, [&](Args& a) { a.indices_desc = i_b0; }), bad, line("(indices_dims[0] > 0)")},
      {"no tokens", with(un, [&](Args& a) { a.indices_desc = i_t0; }), bad, line("(indices_dims[1] > 0)")},
      {"float indices", with(un, [&](Args& a) { a.indices_desc = i_f; }), bad, line("(indices_dtype) == (OVRA_DTYPE_INT32)")},
      {"token mode 1", with(un, [](Args& a) { a.token_mode = static_cast<ovraTransformerEmbeddingTokenMode_t>(1); }),
       bad, line("(use_token_type) == (0)")},
      {"encoding mode 3", with(un, [](Args& a) { a.mode = static_cast<ovraTransformerEmbeddingEncodingMode_t>(3); }), bad,
       line("(use_position_encoding == OVRA_EMBEDDING_ENCODING_UNUSED || use_position_encoding == "
            "OVRA_EMBEDDING_POSITION_CACHED || use_position_encoding == OVRA_EMBEDDING_POSITION_UNCACHED)")},
      {"encoding mode -1", with(un, [](Args& a) { a.mode = static_cast<ovraTransformerEmbeddingEncodingMode_t>(-1); }),
       bad,
       line("(use_position_encoding == OVRA_EMBEDDING_ENCODING_UNUSED || use_position_encoding == "
            "OVRA_EMBEDDING_POSITION_CACHED || use_position_encoding == OVRA_EMBEDDING_POSITION_UNCACHED)")},
      {"2049 wide without positions", with(un, [&](Args& a) { a.weight_desc = w_wide; }), bad,
       line("embedding_dim <= MAX_EMBEDDING_DIM")},
      {"cached, null length desc", with(ca, [](Args& a) { a.length_desc = nullptr; }), bad, line("(length_desc)")},
      {"cached, null length", with(ca, [](Args& a) { a.length = nullptr; }), bad, line("(length)")},
      {"length rank 2", with(ca, [&](Args& a) { a.length_desc = l2; }), bad, line("(length_dim == 1)")},
      {"no lengths", with(ca, [&](Args& a) { a.length_desc = l0; }), bad, line("(length_dims[0] > 0)")},
      {"float lengths", with(ca, [&](Args& a) { a.length_desc = l_f; }), bad, line("(length_dtype) == (OVRA_DTYPE_INT32)")},
      {"one length for two sequences", with(ca, [&](Args& a) { a.length_desc = l_short; }), bad,
       line("(length_dims[0]) >= (batch)")},
      {"float width 80", with(ca, [&](Args& a) { a.weight_desc = w80; }), bad, line("(embedding_dim % 32) == (0)")},
      {"half width 96", with(uc, [&](Args& a) { a.weight_desc = h96; }), bad, line("(embedding_dim % 64) == (0)")},
      {"null position desc", with(uc, [](Args& a) { a.position_desc = nullptr; }), bad, line("(position_desc)")},
      {"null position", with(ca, [](Args& a) { a.position = nullptr; }), bad, line("(position)")},
      {"position rank 1", with(ca, [&](Args& a) { a.position_desc = p1; }), bad, line("(position_dim == 2)")},
      {"uncached, fewer rows than tokens", with(uc, [&](Args& a) { a.position_desc = p_rows; }), bad,
       line("(position_dims[0] >= tokens)")},
      {"position width", with(ca, [&](Args& a) { a.position_desc = p_cols; }), bad,
       line("(position_dims[1]) == (weight_dims[1])")},
      {"position type", with(ca, [&](Args& a) { a.position_desc = p_half; }), bad, line("(weight_dtype) == (position_dtype)")},
      {"position of 2^23 elements", with(ca, [&](Args& a) { a.weight_desc = w1024, a.position_desc = p_big; }), bad,
       line("ovraGetTensorElementNum(position_desc) < MAX_POSITION_SIZE")},
      {"cached output of every token", with(ca, [&](Args& a) { a.output_desc = o_cached; }), bad,
       line("(output_dims[1]) == (1)")},
      {"uncached output of one token", with(un, [&](Args& a) { a.output_desc = o_tokens; }), bad,
       line("(output_dims[1]) == (tokens)")},
      {"output type", with(un, [&](Args& a) { a.output_desc = o_half; }), bad, line("(output_dtype) == (weight_dtype)")},
      {"output rank 2", with(un, [&](Args& a) { a.output_desc = o_rank; }), bad, line("(output_dims[1]) == (tokens)")},
      {"output width", with(un, [&](Args& a) { a.output_desc = o_dim; }), bad, line("(output_dims[2] == weight_dims[1])")},
      {"output batch", with(un, [&](Args& a) { a.output_desc = o_batch; }), bad, line("(output_dims[0]) == (batch)")},
  };
  // Position rows must cover the tokens only when uncached: 2 rows for 3 tokens fails. A cached
  // output has one token per sequence, and the others one per input token. The rank-2 {6, 64}
  // output fails on its second dim, 64 where 3 is expected.
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
}

// Limits at their edges, and the checks each mode skips.
TEST_F(EmbeddingChecksTest, LimitsAndSkippedChecks) {
  std::vector<std::shared_ptr<Descriptor>> keep;
  auto desc = [&](ovraDataType_t t, std::vector<int64_t> dims) {
    keep.push_back(std::make_shared<Descriptor>(t, dims));
    return keep.back()->desc;
  };
  const Embedding un(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUnused), ca(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kCached),
      uc(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUncached);
  struct Row {
    const char* name;
    const Embedding* e;
    std::function<void(Args&)> change;
    std::string line;  // empty: accepted
  };
  const auto F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I32 = OVRA_DTYPE_INT32;
  // 2048 is the widest accepted without positions, and width 100 shows no alignment rule then.
  // 4096 passes with positions, so that limit holds only without them. 8191 x 1024 is the largest
  // position table below 2^23 at that width. 65535 x 128 x 256 = 2147450880 passes, while 65536 x
  // 128 x 256 = 2^31 fails.
  const Row rows[] = {
      {"2048 wide without positions", &un,
       [&](Args& a) { a.weight_desc = desc(F, {50, 2048}), a.output_desc = desc(F, {2, 3, 2048}); }, ""},
      {"100 wide without positions", &un,
       [&](Args& a) { a.weight_desc = desc(F, {50, 100}), a.output_desc = desc(F, {2, 3, 100}); }, ""},
      {"float 96 with positions", &uc,
       [&](Args& a) {
         a.weight_desc = desc(F, {50, 96}), a.position_desc = desc(F, {8, 96}), a.output_desc = desc(F, {2, 3, 96});
       },
       ""},
      {"4096 wide with positions", &ca,
       [&](Args& a) {
         a.weight_desc = desc(F, {50, 4096}), a.position_desc = desc(F, {8, 4096}), a.output_desc = desc(F, {2, 1, 4096});
       },
       ""},
      {"position of 8191 x 1024", &ca,
       [&](Args& a) {
         a.weight_desc = desc(F, {50, 1024}), a.position_desc = desc(F, {8191, 1024}),
         a.output_desc = desc(F, {2, 1, 1024});
       },
       ""},
      {"cached: any number of position rows", &ca, [&](Args& a) { a.position_desc = desc(F, {1, 64}); }, ""},
      {"uncached: no lengths needed", &uc, [](Args& a) { a.length = nullptr, a.length_desc = nullptr; }, ""},
      {"unused: no positions or lengths looked at", &un,
       [&](Args& a) { a.position_desc = desc(H, {1}), a.length_desc = desc(F, {1, 1}); }, ""},
      {"output of 65535 x 128 x 256", &un,
       [&](Args& a) {
         a.weight_desc = desc(F, {50, 256}), a.indices_desc = desc(I32, {65535, 128}),
         a.output_desc = desc(F, {65535, 128, 256});
       },
       ""},
      {"output of 2^31 elements", &un,
       [&](Args& a) {
         a.weight_desc = desc(F, {50, 256}), a.indices_desc = desc(I32, {65536, 128}),
         a.output_desc = desc(F, {65536, 128, 256});
       },
       "[ovraTransformerEmbedding] check failed: ovraGetTensorElementNum(output_desc) < 2147483648"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Args a = row.e->args(handle);
    row.change(a);
    // Cleared so the count below is this row's alone: one launch when accepted, none when refused.
    emu::clearLaunchLog();
    EXPECT_EQ(a.run(), row.line.empty() ? OVRA_STATUS_SUCCESS : OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), row.line.empty() ? "" : ovra_test::errorLine(row.line));
    EXPECT_EQ(emu::launchCount(), row.line.empty() ? 1u : 0u);
  }
}

// The 7R device name fails the arch gate before the null weight descriptor is read, giving
// MISMATCH rather than BAD_PARAM.
TEST_F(EmbeddingChecksTest, ArchGate) {
  const Embedding e(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUnused);
  ASSERT_TRUE(emu::setDeviceName(0, "7R1000"));
  Args a = e.args(handle);
  a.weight_desc = nullptr;
  EXPECT_EQ(a.run(), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("[ovraTransformerEmbedding] arch check failed: Unsupport OVRA_7R series"));
}

// The policy's table, the launch's arguments, and refused launches.
TEST_F(EmbeddingChecksTest, LaunchPolicyAndArguments) {
  struct Row {
    int clusters, batch;
    vuskFunctionType_t type;
    uint32_t x, y;
  };
  // In this table, cluster counts between union sizes go to the smaller union (6 to Union4, 10 to
  // Union8). x is always 4 per union unit. 12 clusters with batch 3 uses Union4 with y 3 instead
  // of Union8.
  const Row rows[] = {{1, 3, VUSK_FUNC_TYPE_UNION1, 4, 1},   {2, 3, VUSK_FUNC_TYPE_UNION2, 8, 1},
                      {4, 3, VUSK_FUNC_TYPE_UNION4, 16, 1},  {6, 3, VUSK_FUNC_TYPE_UNION4, 16, 1},
                      {8, 3, VUSK_FUNC_TYPE_UNION8, 32, 1},  {10, 3, VUSK_FUNC_TYPE_UNION8, 32, 1},
                      {12, 1, VUSK_FUNC_TYPE_UNION8, 32, 1}, {12, 2, VUSK_FUNC_TYPE_UNION8, 32, 1},
                      {12, 3, VUSK_FUNC_TYPE_UNION4, 16, 3}, {16, 3, VUSK_FUNC_TYPE_UNION16, 64, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.clusters) + " clusters, batch " + std::to_string(row.batch));
    const Embedding e(50, 64, row.batch, 3, 8, OVRA_DTYPE_HALF, kCached);
    decoding_test::setClusterLimit(row.clusters);
    emu::clearLaunchLog();
    // Alpha 0.25 is passed so it can be found as argument 9.
    ASSERT_EQ(e.args(handle, 0.25f).run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, embedding_test::kKernel);
    seq_test::expectDims(r, row.type, row.x, row.y, 1);
    ASSERT_EQ(r.args.size(), 14u);
    // Arguments 0 to 5 are weight, position, indices, length and two null pointers. Then come
    // tokens, batch, width, alpha, type, 0, mode and output: 14 in all.
    const void* ptrs[] = {e.weight.ptr, e.position.ptr, e.indices.ptr, e.length.ptr, nullptr, nullptr};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
    EXPECT_EQ(r.args[6].i, 3);
    EXPECT_EQ(r.args[7].i, row.batch);
    EXPECT_EQ(r.args[8].i, 64);
    EXPECT_EQ(r.args[9].f, 0.25);
    EXPECT_EQ(r.args[10].i, OVRA_DTYPE_HALF);
    EXPECT_EQ(r.args[11].i, 0);
    EXPECT_EQ(r.args[12].i, kCached);
    EXPECT_EQ(r.args[13].ptr, e.output.ptr);
  }
  EXPECT_EQ(takeLog(), "");
  const Embedding e(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUnused);
  const std::vector<CheckRow> refused = {
      {"3 clusters", [&] { decoding_test::setClusterLimit(3); return e.args(handle).run(); }, OVRA_STATUS_BAD_PARAM,
       {kNoKernel, kPolicyLine}},
      {"8 cores per cluster", [&] {
         decoding_test::setClusterLimit(4);
         emu::setDeviceAttribute(0, 518, 8);
         return e.args(handle).run();
       },
       OVRA_STATUS_BAD_PARAM, {kNoKernel, kPolicyLine}},
  };
  decoding_test::runCheckRows(refused, [&] { return takeLog(); });
  // The last refused row left attribute 518 at 8. Restoring 4 lets the call pass the policy, so
  // only the runtime can refuse the launch.
  emu::setDeviceAttribute(0, 518, 4);
  decoding_test::expectRefusedLaunches([&] { return e.args(handle).run(); }, [&] { return takeLog(); },
                                       "qdxUnionxTransformerEmbedding");
  // The kernel must be registered with the same 14 arguments every launch passes.
  seq_test::expectRegistered({embedding_test::kKernel}, 14);
}

using EmbeddingNumericTest = decoding_test::DeviceTest;

TEST_F(EmbeddingNumericTest, ValuesMatchTheReference) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (auto mode : {kUnused, kUncached, kCached}) {
      SCOPED_TRACE(std::to_string(dtype) + " mode " + std::to_string(mode));
      // Indices and lengths are drawn inside the 37-row vocabulary and 9-row position tables, so
      // every read stays in range.
      const int vocab = 37, dim = 128, batch = 3, tokens = 5, rows = 9;
      Embedding e(vocab, dim, batch, tokens, rows, dtype, mode);
      const std::vector<double> w = e.weight.fillUniform(1, -1.0, 1.0), p = e.position.fillUniform(2, -1.0, 1.0);
      const std::vector<double> idx = e.indices.fillUniform(3, 0, vocab - 1), len = e.length.fillUniform(4, 0, rows - 1);
      const float alpha = 2.75f;
      ASSERT_EQ(e.args(handle, alpha).run(), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess) << emu::lastErrorDetail();
      const std::vector<double> got = e.output.download();
      // Cached mode reads only the last input token, tokens - 1, with position row length[b]. The
      // other modes write every token t with position row t.
      const int out_tokens = mode == kCached ? 1 : tokens;
      ASSERT_EQ(got.size(), static_cast<size_t>(batch * out_tokens * dim));
      size_t wrong = 0;
      for (int b = 0; b < batch; ++b)
        for (int t = 0; t < out_tokens; ++t) {
          const int token = mode == kCached ? tokens - 1 : t;
          const int64_t row = static_cast<int64_t>(idx[b * tokens + token]);
          const int prow = mode == kCached ? static_cast<int>(len[b]) : t;
          for (int j = 0; j < dim; ++j) {
            // alpha * w as a float product, plus p as a float addition, then the store.
            const float product = static_cast<float>(alpha * w[row * dim + j]);
            const double f = mode == kUnused ? product : product + static_cast<float>(p[prow * dim + j]);
            // Mismatches are counted rather than reported one by one, so a single expectation
            // covers the whole case.
            wrong += got[(b * out_tokens + t) * dim + j] != decoding_test::storeAs(dtype, f);
          }
        }
      EXPECT_EQ(wrong, 0u);
    }
  }
}

// Indices, and lengths in the cached mode, that reach past the device block
// of their table: the kernel refuses and writes nothing.
TEST_F(EmbeddingNumericTest, KernelRefusesRowsOutsideTheTable) {
  struct Row {
    const char* name;
    ovraTransformerEmbeddingEncodingMode_t mode;
    double index, length;
  };
  const Row rows[] = {{"index past the table", kUnused, 10, 0},
                      {"negative index", kUncached, -1, 0},
                      {"length past the position table", kCached, 1, 4},
                      {"negative length", kCached, 1, -2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Vocabulary 10, 3 tokens, 4 position rows. idx[5] is the last token of sequence 1, the one
    // cached mode reads, and lengths 4 and -2 fall outside rows 0 to 3. The output is preset to -9
    // and must come back unchanged, though the host accepted the call.
    Embedding e(10, 64, 2, 3, 4, OVRA_DTYPE_FLOAT, row.mode);
    e.weight.fillUniform(1, -1.0, 1.0);
    e.position.fillUniform(2, -1.0, 1.0);
    std::vector<double> idx(6, 1.0);
    idx[5] = row.index;
    e.indices.upload(idx);
    e.length.upload({0.0, row.length});
    const std::vector<double> before(e.output.elements(), -9.0);
    e.output.upload(before);
    ASSERT_EQ(e.args(handle).run(), OVRA_STATUS_SUCCESS);
    EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
    EXPECT_EQ(e.output.download(), before);
  }
}

// ---- environment cases ------------------------------------------------------------

CHILD_TEST(EmbeddingChild, RecordedCases) {
  decoding_test::ChildHandle child;
  // Each mode must record exactly one case matching its golden file. The refused call after the
  // loop, with a null output, must record none.
  for (auto mode : {kUnused, kCached, kUncached}) {
    const Embedding e(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, mode);
    ASSERT_EQ(e.args(child.handle, 0.5f).run(), OVRA_STATUS_SUCCESS);
    decoding_test::expectOneCase("transformer_embedding", __FILE__,
                            "transformer_embedding_mode" + std::to_string(mode) + ".prototxt");
  }
  const Embedding e(50, 64, 2, 3, 8, OVRA_DTYPE_FLOAT, kUnused);
  Args a = e.args(child.handle);
  a.output = nullptr;
  ASSERT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(seq_test::caseFiles("transformer_embedding").empty());
}

TEST(EmbeddingEnv, RecordedCasesMatchGoldenFiles) {
  // The child runs in a fresh process with OVRA_GEN_CASE set to 1; its exit code carries the child
  // test's result.
  const ovra_test::ChildResult r = ovra_test::runInChild("EmbeddingChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

CHILD_TEST(EmbeddingChild, LaunchOnTwelveClusters) {
  decoding_test::ChildHandle child;
  // 12 clusters with batch 3 maps to Union4 with x 16 and y 3, the launch line expected below.
  decoding_test::setClusterLimit(12);
  const Embedding e(50, 64, 3, 2, 8, OVRA_DTYPE_FLOAT, kUnused);
  ASSERT_EQ(e.args(child.handle).run(), OVRA_STATUS_SUCCESS);
}

TEST(EmbeddingEnv, VerboseLaunchLine) {
  const ovra_test::ChildResult r = ovra_test::runInChild("EmbeddingChild.LaunchOnTwelveClusters",
                                                         {{"OVRA_CPP_VMODULE", "transformer_embedding=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // With the module's verbose level at 5, the launch logs exactly one line naming the kernel and
  // its dims.
  EXPECT_EQ(ovra_test::logBodies(r.out),
            std::vector<std::string>{"[Vlog]: Launch Kernel qdxUnionxTransformerEmbedding <<<Union4, 16, 3, 1>>>"});
}

}  // namespace
