// ovraConcateCache and its workspace query: every check in order with its
// exact line and status, the launch policy's core-count condition, and the
// faults the checks keep from the kernels (strides whose byte products would
// wrap, lengths whose sum would wrap, dimensions beyond int).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "kernels/concate_cache/concate_cache_test_util.h"

namespace {

using cache_test::CacheCall;
using cache_test::CacheShape;

using ConcateCacheChecksTest = seq_test::DryDeviceTest;

// Expected log line for a failed check: the fixed prefix, the expression, then a period and a
// space. Rows whose text already starts with ovraConcateCache are instead passed to errorLine
// whole.
std::string checkLine(const std::string& expression) {
  return ovra_test::errorLine("ovraConcateCache check failed: " + expression + ". ");
}

// Default valid shape, minus the prompt and its counts.
CacheShape noPrompt() {
  CacheShape s;
  s.with_prompt = false;
  return s;
}
// Default shape changed by one lambda, so each row states only how it differs from the valid
// default.
CacheShape with(std::function<void(CacheShape&)> f) {
  CacheShape s;
  f(s);
  return s;
}

// One refused call: the shape it starts from, the change made to the built call, and the line the
// check logs. null_handle runs the call with a null handle instead.
struct Row {
  const char* name;
  CacheShape shape;
  std::function<void(CacheCall&)> mutate;
  std::string line;  // an expression, or a whole body starting with "ovraConcateCache"
  bool null_handle = false;
};

// Only the first failed check is logged, so each row expects the first check in order that its
// change breaks. The rows therefore follow the order of the checks.
TEST_F(ConcateCacheChecksTest, ChecksInOrder) {
  // 2^29 floats are 2^31 bytes, one past INT32_MAX. A stride of big therefore fails the
  // byte-stride checks while the stride itself still fits int.
  constexpr int64_t big = int64_t{1} << 29;
  const auto none = [](CacheCall&) {};
  // Moving a row ahead of an earlier check that its change also breaks would change its expected
  // line. The row with both last axes strided shows the prompt is checked before the context.
  const std::vector<Row> rows = {
      {"null handle", CacheShape(), none, "handle != nullptr", true},
      {"null context", CacheShape(), [](CacheCall& c) { c.context_desc = nullptr; }, "context_desc != nullptr"},
      {"null context counts", CacheShape(), [](CacheCall& c) { c.context_token_desc = nullptr; },
       "context_valid_token_desc != nullptr"},
      {"null cache", CacheShape(), [](CacheCall& c) { c.cache_desc = nullptr; }, "cache_desc != nullptr"},
      {"null cache counts", CacheShape(), [](CacheCall& c) { c.cache_token_desc = nullptr; },
       "cache_valid_token_desc != nullptr"},
      // Before any rank check: a rank-3 prompt without its counts.
      {"prompt without counts", CacheShape(),
       [](CacheCall& c) {
         // A rank-3 prompt would also fail prompt_desc_dim == 4, but the pairing of prompt and
         // counts is checked earlier.
         c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2});
         c.prompt_token_desc = nullptr;
       },
       "has_prompt == has_prompt_valid_token"},
      {"counts without prompt", noPrompt(),
       [](CacheCall& c) { c.prompt_token_desc = c.make(OVRA_DTYPE_INT32, {2}); },
       "has_prompt == has_prompt_valid_token"},
      {"context rank", CacheShape(), [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 3}); },
       "context_desc_dim == 5"},
      {"cache rank", CacheShape(), [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 2, 8}); },
       "cache_desc_dim == 6"},
      {"context counts rank", CacheShape(),
       [](CacheCall& c) { c.context_token_desc = c.make(OVRA_DTYPE_INT32, {2, 1}); },
       "context_valid_token_desc_dim == 1"},
      {"cache counts rank", CacheShape(), [](CacheCall& c) { c.cache_token_desc = c.make(OVRA_DTYPE_INT32, {2, 1}); },
       "cache_valid_token_desc_dim == 1"},
      {"prompt rank", CacheShape(), [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2}); },
       "prompt_desc_dim == 4"},
      {"prompt counts rank", CacheShape(),
       [](CacheCall& c) { c.prompt_token_desc = c.make(OVRA_DTYPE_INT32, {2, 1}); },
       "prompt_valid_token_desc_dim == 1"},
      {"cache type", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_INT32, c.cache_dims); },
       "cache_desc_dtype == OVRA_DTYPE_FLOAT || cache_desc_dtype == OVRA_DTYPE_HALF"},
      {"context counts type", CacheShape(),
       [](CacheCall& c) { c.context_token_desc = c.make(OVRA_DTYPE_INT16, {2}); },
       "context_valid_token_desc_dtype == OVRA_DTYPE_INT32"},
      {"cache counts type", CacheShape(), [](CacheCall& c) { c.cache_token_desc = c.make(OVRA_DTYPE_FLOAT, {2}); },
       "cache_valid_token_desc_dtype == OVRA_DTYPE_INT32"},
      {"context type", CacheShape(), [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_HALF, c.context_dims); },
       "context_desc_dtype == cache_desc_dtype"},
      // Prompt first when both have a strided last axis.
      {"prompt and context last stride", CacheShape(),
       [](CacheCall& c) {
         // Both last strides are 2 here, so only the order of the two continuity checks decides
         // which line appears.
         c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, c.prompt_dims, {128, 64, 32, 2});
         c.context_desc = c.make(OVRA_DTYPE_FLOAT, c.context_dims, {384, 192, 96, 32, 2});
       },
       "ovraConcateCache check failed: prompt_dimStride[3] == 1. \"the last dimension of prompt must be continuous\""},
      {"context last stride", CacheShape(),
       [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, c.context_dims, {384, 192, 96, 32, 2}); },
       "ovraConcateCache check failed: context_dimStride[4] == 1. \"the last dimension of context must be "
       "continuous\""},
      {"cache last stride", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, c.cache_dims, {4096, 2048, 1024, 512, 32, 2}); },
       "ovraConcateCache check failed: cache_dimStride[5] == 1. \"the last dimension of cache must be continuous\""},
      {"cache dimension beyond int", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 2, int64_t{1} << 32, 16}); },
       "cache_dims_fit_int"},
      {"context layers", CacheShape(), [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, {3, 2, 2, 3, 16}); },
       "context_desc_dims[0] == layer"},
      {"context batch", CacheShape(), [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 3, 2, 3, 16}); },
       "context_desc_dims[1] == batch"},
      {"context heads", CacheShape(), [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 3, 3, 16}); },
       "context_desc_dims[2] == head_num"},
      {"context head size", CacheShape(),
       [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 3, 32}); },
       "context_desc_dims[4] == head_size"},
      {"context counts length", CacheShape(),
       [](CacheCall& c) { c.context_token_desc = c.make(OVRA_DTYPE_INT32, {3}); },
       "context_valid_token_desc_dims[0] == batch"},
      {"cache counts length", CacheShape(), [](CacheCall& c) { c.cache_token_desc = c.make(OVRA_DTYPE_INT32, {1}); },
       "cache_valid_token_desc_dims[0] == batch"},
      {"prompt batch", CacheShape(), [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {3, 2, 2, 16}); },
       "prompt_desc_dims[0] == batch"},
      {"prompt heads", CacheShape(), [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {2, 1, 2, 16}); },
       "prompt_desc_dims[1] == head_num"},
      {"prompt head size", CacheShape(), [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 8}); },
       "prompt_desc_dims[3] == head_size"},
      {"prompt counts length", CacheShape(),
       [](CacheCall& c) { c.prompt_token_desc = c.make(OVRA_DTYPE_INT32, {3}); },
       "prompt_valid_token_desc_dims[0] == batch"},
      {"prompt type", CacheShape(), [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_HALF, c.prompt_dims); },
       "prompt_desc_dtype == cache_desc_dtype"},
      {"prompt counts type", CacheShape(), [](CacheCall& c) { c.prompt_token_desc = c.make(OVRA_DTYPE_INT16, {2}); },
       "prompt_valid_token_desc_dtype == OVRA_DTYPE_INT32"},
      {"no layer", with([](CacheShape& s) { s.layer = 0; }), none, "layer > 0"},
      {"no batch", with([](CacheShape& s) { s.batch = 0; }), none, "batch > 0"},
      {"no beam", with([](CacheShape& s) { s.beam = 0; }), none, "beam > 0"},
      {"no head", with([](CacheShape& s) { s.heads = 0; }), none, "head_num >= 1"},
      {"129 heads", with([](CacheShape& s) { s.heads = 129; }), none, "head_num <= 128"},
      {"head size 15", with([](CacheShape& s) { s.head_size = 15; }), none, "head_size >= 16"},
      {"head size 257", with([](CacheShape& s) { s.head_size = 257; }), none, "head_size <= 256"},
      {"no context step", with([](CacheShape& s) { s.context_len = 0; }), none, "context_seq_len > 0"},
      {"no cache step", with([](CacheShape& s) { s.cache_len = 0; }), none, "cache_seq_len > 0"},
      {"prompt span", CacheShape(),
       [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, c.prompt_dims, {int64_t{1} << 31, 32, 16, 1}); },
       "prompt_elems <= INT32_MAX"},
      {"no prompt step", with([](CacheShape& s) { s.prompt_len = 0; }), none, "prompt_seq_len > 0"},
      {"prompt head stride", CacheShape(),
       [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, c.prompt_dims, {2 * big, big, 16, 1}); },
       "tensor_strides.pmt_hd_stride * dtype_size <= INT32_MAX"},
      {"prompt step stride", CacheShape(),
       [](CacheCall& c) { c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, c.prompt_dims, {64, 32, big, 1}); },
       "tensor_strides.pmt_sq_stride * dtype_size <= INT32_MAX"},
      {"context span", CacheShape(),
       [](CacheCall& c) {
         // The layer stride 2^31 alone makes the context span more than INT32_MAX elements, while
         // its byte strides for head and step stay small.
         c.context_desc = c.make(OVRA_DTYPE_FLOAT, c.context_dims, {int64_t{1} << 31, 96, 48, 16, 1});
       },
       "context_elems <= INT32_MAX"},
      {"cache exactly full", with([](CacheShape& s) { s.cache_len = 5; }), none,
       "cache_seq_len > context_seq_len + prompt_seq_len"},
      // Two long inputs (step stride 0) whose lengths add up beyond int: the
      // sum must not wrap below the cache length.
      {"lengths beyond int", CacheShape(),
       [](CacheCall& c) {
         // 1,500,000,000 + 1,500,000,000 = 3,000,000,000, which in 32 bits wraps to
         // -1,294,967,296. That would pass the cache length check if the sum were taken in int.
         // Step stride 0 keeps both spans small, so no earlier span check fires.
         c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 1500000000, 16}, {64, 32, 16, 0, 1});
         c.prompt_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 1500000000, 16}, {32, 16, 0, 1});
       },
       "cache_seq_len > context_seq_len + prompt_seq_len"},
      {"context head stride", CacheShape(),
       [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, c.context_dims, {1024, 512, big, 16, 1}); },
       "tensor_strides.ctx_hd_stride * dtype_size <= INT32_MAX"},
      {"context step stride", CacheShape(),
       [](CacheCall& c) { c.context_desc = c.make(OVRA_DTYPE_FLOAT, c.context_dims, {1024, 512, 256, big, 1}); },
       "tensor_strides.ctx_sq_stride * dtype_size <= INT32_MAX"},
      {"cache beam stride", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, c.cache_dims, {8 * big, 2 * big, big, 128, 16, 1}); },
       "tensor_strides.che_bm_stride * dtype_size <= INT32_MAX"},
      {"cache head stride", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, c.cache_dims, {4096, 2048, 1024, big, 16, 1}); },
       "tensor_strides.che_hd_stride * dtype_size <= INT32_MAX"},
      {"cache step stride", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, c.cache_dims, {4096, 2048, 1024, 512, big, 1}); },
       "tensor_strides.che_sq_stride * dtype_size <= INT32_MAX"},
      // 2^62 * 4 wraps to 0 in 64 bits: still refused.
      {"cache step stride wrapping", CacheShape(),
       [](CacheCall& c) { c.cache_desc = c.make(OVRA_DTYPE_FLOAT, c.cache_dims, {4096, 2048, 1024, 512, int64_t{1} << 62, 1}); },
       "tensor_strides.che_sq_stride * dtype_size <= INT32_MAX"},
      {"null context data", CacheShape(), [](CacheCall& c) { c.context_ptr = nullptr; }, "context != nullptr"},
      {"null context count data", CacheShape(), [](CacheCall& c) { c.context_token_ptr = nullptr; },
       "context_valid_token != nullptr"},
      {"null cache data", CacheShape(), [](CacheCall& c) { c.cache_ptr = nullptr; }, "cache != nullptr"},
      {"null cache count data", CacheShape(), [](CacheCall& c) { c.cache_token_ptr = nullptr; },
       "cache_valid_token != nullptr"},
      {"null prompt data", CacheShape(), [](CacheCall& c) { c.prompt_ptr = nullptr; }, "prompt != nullptr"},
      {"null prompt count data", CacheShape(), [](CacheCall& c) { c.prompt_token_ptr = nullptr; },
       "prompt_valid_token != nullptr"},
      {"prompt data without prompt", noPrompt(), [](CacheCall& c) { c.prompt_ptr = c.cache_ptr; },
       "prompt == nullptr"},
      {"prompt counts without prompt", noPrompt(), [](CacheCall& c) { c.prompt_token_ptr = c.cache_token_ptr; },
       "prompt_valid_token == nullptr"},
      {"workspace", CacheShape(),
       [](CacheCall& c) {
         // A null workspace is refused only with a non-zero size; EdgesThatPass runs null with
         // size 0.
         c.workspace = nullptr;
         c.workspace_size = 1;
       },
       "workspace != nullptr"},
  };
  // Each row starts from a fresh CacheCall and drains the log before running. No refused call may
  // launch any kernel.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CacheCall call(row.shape);
    row.mutate(call);
    takeLog();
    emu::clearLaunchLog();
    // The null-handle row still builds a valid call, so the handle is the only thing wrong.
    EXPECT_EQ(row.null_handle ? call.run(nullptr) : call.run(handle), OVRA_STATUS_BAD_PARAM);
    const std::string want =
        row.line.rfind("ovraConcateCache", 0) == 0 ? ovra_test::errorLine(row.line) : checkLine(row.line);
    EXPECT_EQ(takeLog(), want);
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

// The valid calls next to the refused edges.
TEST_F(ConcateCacheChecksTest, EdgesThatPass) {
  // Each shape sits one step inside a refused edge. Cache length 6 is one more than the default
  // context and prompt lengths together (5, since 5 is refused). Without a prompt, 4 is one more
  // than the context alone.
  const std::vector<CacheShape> shapes = {
      with([](CacheShape& s) { s.heads = 128; }),    with([](CacheShape& s) { s.head_size = 16; }),
      with([](CacheShape& s) { s.head_size = 256; }), with([](CacheShape& s) { s.cache_len = 6; }),
      with([](CacheShape& s) {
        s.with_prompt = false;
        s.cache_len = 4;
      }),
      with([](CacheShape& s) { s.exchanged_context = true; }), with([](CacheShape& s) { s.padded_cache = true; })};
  for (const CacheShape& s : shapes) {
    CacheCall call(s);
    EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    // workspace NULL is fine with size 0, and any workspace with any size.
    call.workspace = call.cache_ptr;
    call.workspace_size = 64;
    EXPECT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
  }
  // Neither valid call of any shape logs a line.
  EXPECT_EQ(takeLog(), "");
}

// Clusters of other than four cores: the policy's line, then the check's.
TEST_F(ConcateCacheChecksTest, PolicyNeedsFourCoresPerCluster) {
  // The same call is reused for every core count, so only the device attribute changes between
  // runs.
  CacheCall call{CacheShape()};
  for (int cores : {1, 2, 8, 0}) {
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, cores));
    emu::clearLaunchLog();
    takeLog();
    EXPECT_EQ(call.run(handle), OVRA_STATUS_BAD_PARAM);
    // Two lines per call: the policy's own message, then the check that wraps the status it
    // returned.
    EXPECT_EQ(takeLog(), ovra_test::errorLine("[ovraConcateCache]: failed to choose kernel to launch.") +
                             checkLine("OVRA_STATUS_SUCCESS == policyFunc(handle, &dim, &func_type)"));
    EXPECT_EQ(emu::launchCount(), 0u);
  }
}

TEST_F(ConcateCacheChecksTest, WorkspaceQuery) {
  CacheCall call{CacheShape()};
  // size starts at 99 so the test sees that the query writes 0 and does not leave the value
  // unchanged. This holds with and without a prompt descriptor.
  size_t size = 99;
  EXPECT_EQ(ovraGetConcateCacheWorkspaceSize(handle, nullptr, call.context_desc, call.cache_desc, &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  size = 99;
  EXPECT_EQ(ovraGetConcateCacheWorkspaceSize(handle, call.prompt_desc, call.context_desc, call.cache_desc, &size),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(takeLog(), "");
  struct Null {
    bool handle, context, cache, size;
    const char* expression;
  };
  // Each row nulls the argument its expression names and at most later ones. The logged expression
  // therefore shows the checks run as handle, context, cache, size. prompt_desc is passed
  // unchanged and is not among the checked arguments.
  for (const Null& n : {Null{true, true, true, true, "handle != NULL"}, Null{false, true, false, false, "context_desc != NULL"},
                        Null{false, false, true, true, "cache_desc != NULL"}, Null{false, false, false, true, "size != NULL"}}) {
    EXPECT_EQ(ovraGetConcateCacheWorkspaceSize(n.handle ? nullptr : handle, call.prompt_desc,
                                               n.context ? nullptr : call.context_desc,
                                               n.cache ? nullptr : call.cache_desc, n.size ? nullptr : &size),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(takeLog(), ovra_test::errorLine(std::string("ovraGetConcateCacheWorkspaceSize check failed: ") +
                                              n.expression + ". "));
  }
}

// The exported helper: packed row-major strides, tested from the last axis.
TEST(ConcateCacheContinuity, CheckContextContinous) {
  // want is whether strides are packed row-major for dims. For example, {192, 96, 48, 16, 1} over
  // {2, 2, 2, 3, 16} holds because 16 = 16 * 1, 48 = 3 * 16, 96 = 2 * 48 and 192 = 2 * 96.
  struct Row {
    std::vector<int64_t> dims, strides;
    bool want;
  };
  const Row rows[] = {
      {{2, 2, 2, 3, 16}, {192, 96, 48, 16, 1}, true},
      {{2, 2, 2, 3, 16}, {192, 96, 16, 32, 1}, false},  // head and step exchanged
      {{2, 2, 2, 3, 16}, {200, 96, 48, 16, 1}, false},  // a gap between layers
      {{4}, {1}, true},
      {{4}, {2}, false},
      {{}, {}, true},
  };
  for (const Row& row : rows) {
    // got starts opposite to the expected answer, so a call that never writes it fails the row.
    bool got = !row.want;
    checkContextContinous(row.strides.data(), row.dims.data(), static_cast<int>(row.dims.size()), &got);
    EXPECT_EQ(got, row.want);
  }
  bool got = false;
  // A negative rank with null arrays gives true, like the empty shape.
  checkContextContinous(nullptr, nullptr, -1, &got);
  EXPECT_TRUE(got);
}

}  // namespace
