// ovraConcateCache launches and results: the two kernels with their dims,
// task types, order and arguments; the cache and counts against the
// reference for both data types, with and without prompt, strided views;
// kernel refusals of counts that do not fit; refused launches; and, in fresh
// processes, the parameter dump, the launch lines and the recorded cases.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/concate_cache/concate_cache.h"
#include "kernels/concate_cache/concate_cache_test_util.h"
#include "support/child_process.h"

namespace {

using cache_test::CacheCall;
using cache_test::CacheShape;

constexpr const char* kConcat =
    "_Z15qdxConcateCacheiiiiiiiiPKvS0_S0_S0_PvS1_14ovraDataType_tbb29ovraConcateCacheStridesStruct";
constexpr const char* kUpdate = "_Z14qdxUpdateTokeniPiS_S_";

// Each test runs on the fixture's handle; sync and syncStatus wait for the device queue.
class ConcateCacheLaunchTest : public seq_test::DeviceTest {
 protected:
  // Runs the call and compares cache and counts with the reference.
  void expectReferenceResult(const CacheCall& call) {
    // The reference is taken before run, because run overwrites the cache and counts it reads.
    std::vector<double> want_cache;
    std::vector<int> want_counts;
    call.reference(&want_cache, &want_counts);
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    EXPECT_EQ(call.cache->download(), want_cache);
    EXPECT_EQ(call.cache_token->downloadInts(), want_counts);
  }
};

TEST_F(ConcateCacheLaunchTest, KernelsDimsAndOrder) {
  emu::setDryMode(true);
  // The concatenation grid's second dim follows the cluster limit, while the first stays 4.
  for (int limit : {1, 4, 8}) {
    for (bool update : {true, false}) {
      SCOPED_TRACE(std::to_string(limit) + (update ? " with update" : " without update"));
      ASSERT_TRUE(emu::setClusterLimit(0, limit));
      CacheCall call{CacheShape()};
      call.update_token = update;
      emu::clearLaunchLog();
      ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
      const std::vector<emu::LaunchRecord> log = emu::launchLog();
      // Only update_token adds the second, count-update launch.
      ASSERT_EQ(log.size(), update ? 2u : 1u);
      EXPECT_EQ(log[0].kernel, kConcat);
      seq_test::expectDims(log[0], VUSK_FUNC_TYPE_UNION1, 4, limit, 1);
      if (update) {
        EXPECT_EQ(log[1].kernel, kUpdate);
        seq_test::expectDims(log[1], VUSK_FUNC_TYPE_BLOCK, 1, 1, 1);
        // The update shares the queue and comes after the concatenation, so it sees the counts the
        // concatenation used.
        EXPECT_EQ(log[1].queue, log[0].queue);
        EXPECT_LT(log[0].seq, log[1].seq);
      }
    }
  }
  // The concatenation kernel is registered with 18 arguments and the update with 4.
  seq_test::expectRegistered({kConcat}, 18);
  seq_test::expectRegistered({kUpdate}, 4);
}

// The eighteen arguments, the stride record by value, and the update's four.
TEST_F(ConcateCacheLaunchTest, Arguments) {
  emu::setDryMode(true);
  for (bool with_prompt : {true, false}) {
    CacheShape s;
    s.with_prompt = with_prompt;
    s.dtype = OVRA_DTYPE_HALF;
    s.exchanged_context = true;
    s.padded_cache = true;
    CacheCall call(s);
    emu::clearLaunchLog();
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 2u);
    const std::vector<emu::LaunchArg>& a = log[0].args;
    ASSERT_EQ(a.size(), 18u);
    // The order is layer, batch, beam, heads, head_size, prompt length (0 without a prompt),
    // context length, cache length.
    const int ints[] = {2, 2, 2, 2, 16, with_prompt ? 2 : 0, 3, 8};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(a[i].i, ints[i]) << "argument " << i;
    EXPECT_EQ(a[8].ptr, call.prompt_ptr);
    EXPECT_EQ(a[9].ptr, call.prompt_token_ptr);
    EXPECT_EQ(a[10].ptr, call.context_ptr);
    EXPECT_EQ(a[11].ptr, call.context_token_ptr);
    EXPECT_EQ(a[12].ptr, call.cache_ptr);
    EXPECT_EQ(a[13].ptr, call.cache_token_ptr);
    EXPECT_EQ(a[14].i, OVRA_DTYPE_HALF);
    // The has-prompt flag.
    EXPECT_EQ(a[15].i, with_prompt ? 1 : 0);
    EXPECT_EQ(a[16].i, 0);  // the context is an exchanged view
    ovraConcateCacheStridesStruct want = {};
    if (with_prompt) {
      // Packed prompt dims {2, 2, 2, 16} give strides 64, 32, 16, 1. Without a prompt these fields
      // stay zero.
      want.pmt_bt_stride = 64, want.pmt_hd_stride = 32, want.pmt_sq_stride = 16, want.pmt_hs_stride = 1;
    }
    const std::vector<int64_t>& cs = call.context_strides;
    const std::vector<int64_t>& ks = call.cache_strides;
    // The exchanged context gives head stride 16 and step stride 32, as built in CacheCall.
    want.ctx_ly_stride = cs[0], want.ctx_bt_stride = cs[1], want.ctx_hd_stride = cs[2], want.ctx_sq_stride = cs[3];
    want.ctx_hs_stride = 1;
    // The padded cache gives 1312, 656, 328, 160 and 20.
    want.che_ly_stride = ks[0], want.che_bt_stride = ks[1], want.che_bm_stride = ks[2], want.che_hd_stride = ks[3];
    want.che_sq_stride = ks[4], want.che_hs_stride = 1;
    ASSERT_EQ(a[17].bytes.size(), sizeof(want));
    EXPECT_EQ(std::memcmp(a[17].bytes.data(), &want, sizeof(want)), 0);
    const std::vector<emu::LaunchArg>& u = log[1].args;
    ASSERT_EQ(u.size(), 4u);
    // The update takes the batch size, then the prompt, context and cache count pointers.
    EXPECT_EQ(u[0].i, 2);
    EXPECT_EQ(u[1].ptr, call.prompt_token_ptr);
    EXPECT_EQ(u[2].ptr, call.context_token_ptr);
    EXPECT_EQ(u[3].ptr, call.cache_token_ptr);
  }
  // A packed context says so.
  CacheCall packed{CacheShape()};
  emu::clearLaunchLog();
  ASSERT_EQ(packed.run(handle), OVRA_STATUS_SUCCESS);
  // Argument 16 is 1 for a packed context.
  EXPECT_EQ(emu::launchLog().at(0).args.at(16).i, 1);
}

// One case for the numeric test: the shape, the starting counts per batch entry, and whether
// counts are advanced.
struct NumericRow {
  const char* name;
  CacheShape shape;
  std::vector<int> cache_n, prompt_n, context_n;
  bool update;
};

TEST_F(ConcateCacheLaunchTest, ResultsMatchTheReference) {
  std::vector<NumericRow> rows;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    CacheShape s;
    s.dtype = dtype;
    // Batch 0: 0 + 2 + 3 fills steps 0 to 4. Batch 1: 3 + 1 + 2 fills steps 3 to 5, and the count
    // becomes 6.
    rows.push_back({"prompt and context", s, {0, 3}, {2, 1}, {3, 2}, true});
    // Batch 0 has 3 + 2 + 3 = 8, which fills cache_len 8 exactly.
    rows.push_back({"full cache line", s, {3, 0}, {2, 2}, {3, 3}, true});
    // Nothing is written and the counts are unchanged, even with update.
    rows.push_back({"no valid rows", s, {1, 2}, {0, 0}, {0, 0}, true});
    rows.push_back({"without update", s, {1, 0}, {1, 2}, {2, 3}, false});
    CacheShape strided = s;
    strided.exchanged_context = true;
    strided.padded_cache = true;
    rows.push_back({"strided views", strided, {2, 1}, {2, 0}, {1, 3}, true});
    CacheShape no_prompt = s;
    no_prompt.with_prompt = false;
    no_prompt.layer = 3;
    no_prompt.beam = 4;
    no_prompt.heads = 5;
    no_prompt.head_size = 64;
    no_prompt.batch = 3;
    no_prompt.context_len = 4;
    no_prompt.cache_len = 9;
    // Batch 1 has 5 + 3 = 8, within cache_len 9. prompt_n is empty because there is no prompt
    // tensor.
    rows.push_back({"without prompt", no_prompt, {0, 5, 2}, {}, {4, 3, 1}, true});
  }
  for (const NumericRow& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (row.shape.dtype == OVRA_DTYPE_HALF ? " half" : " float"));
    CacheCall call(row.shape);
    call.update_token = row.update;
    call.fill(7, row.cache_n, row.prompt_n, row.context_n);
    expectReferenceResult(call);
  }
}

// Counts the cache cannot hold, or outside their tensors: the concatenation
// kernel fails and writes nothing (the cache keeps every value), and the
// count update after it is refused too, so the counts stay as they were. A
// valid call on the same arrays afterwards writes and counts as usual.
TEST_F(ConcateCacheLaunchTest, KernelRefusesCountsThatDoNotFit) {
  struct Row {
    const char* name;
    std::vector<int> cache_n, prompt_n, context_n;
  };
  // The context count 4 exceeds context_len 3, and the prompt count 3 exceeds prompt_len 2.
  const Row rows[] = {
      {"beyond the line", {4, 0}, {2, 0}, {3, 0}},   // 4 + 2 + 3 > 8
      {"context count too long", {0, 0}, {0, 0}, {4, 0}},
      {"prompt count too long", {0, 0}, {3, 0}, {0, 0}},
      {"negative cache count", {0, -1}, {0, 0}, {0, 0}},
      {"negative context count", {0, 0}, {0, 0}, {0, -2}},
  };
  for (bool update : {false, true}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (update ? ", with update" : ", without update"));
      CacheCall call{CacheShape()};
      call.update_token = update;
      call.fill(3, row.cache_n, row.prompt_n, row.context_n);
      // A raw byte snapshot, so the padding gaps are compared too.
      const std::vector<unsigned char> before = call.cache->downloadBytes();
      // The call itself succeeds; the kernel's refusal only shows when the queue is synchronized.
      ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS);
      EXPECT_NE(syncStatus(), vuskSuccess);
      EXPECT_EQ(call.cache->downloadBytes(), before);
      // Counts stay as filled, even when an update was requested.
      EXPECT_EQ(call.cache_token->downloadInts(), row.cache_n);

      // Expected counts for the valid call: 1 + 2 + 3 = 6 and 0 + 1 + 2 = 3.
      call.fill(5, {1, 0}, {2, 1}, {3, 2});
      expectReferenceResult(call);
    }
  }
}

// A refused concatenation ends the call before the counts are advanced.
TEST_F(ConcateCacheLaunchTest, RefusedLaunchSkipsTheUpdate) {
  emu::setDryMode(true);
  // Both fault sites make the concatenation launch fail before the update.
  for (emu::FaultSite site : {emu::FaultSite::Launch, emu::FaultSite::PushConfiguration}) {
    CacheCall call{CacheShape()};
    emu::clearLaunchLog();
    emu::injectFault(site, vuskErrorUnknown);
    // Drains earlier log text, so only this call's lines are checked.
    takeLog();
    EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    const std::string text = takeLog();
    EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: Check failed: ", 0), 0u) << text;
    EXPECT_NE(text.find("qdxConcateCache"), std::string::npos) << text;
    // The update kernel is never launched after a refused concatenation.
    for (const emu::LaunchRecord& r : emu::launchLog()) EXPECT_NE(r.kernel, kUpdate);
    // The recording bracket is closed even on the failure path.
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    // Faults are cleared so the next site starts with none pending.
    emu::clearFaults();
  }
  // A cluster limit of 0 is passed on as it comes; the runtime refuses it.
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  CacheCall call{CacheShape()};
  EXPECT_EQ(call.run(handle), OVRA_STATUS_EXECUTION_FAILED);
}

// ---- environment cases (fresh process) --------------------------------------------

std::vector<std::string> dumpLines(bool with_prompt, bool update, int dtype, bool continuous) {
  // These are the parameter lines in dump order. prompt_seq_len appears only with a prompt.
  std::vector<std::string> l = {"[Vlog]: layer:            2", "[Vlog]: batch:            2",
                                "[Vlog]: beam:             2", "[Vlog]: head_num:         2",
                                "[Vlog]: head_size:        16"};
  if (with_prompt) l.push_back("[Vlog]: prompt_seq_len:   2");
  l.push_back("[Vlog]: context_seq_len:  3");
  l.push_back("[Vlog]: cache_seq_len:    8");
  l.push_back(std::string("[Vlog]: has_prompt:       ") + (with_prompt ? "1" : "0"));
  l.push_back(std::string("[Vlog]: update_token:     ") + (update ? "1" : "0"));
  l.push_back("[Vlog]: dtype:            " + std::to_string(dtype));
  l.push_back(std::string("[Vlog]: is_continuous:    ") + (continuous ? "1" : "0"));
  return l;
}

CHILD_TEST(ConcateCacheChild, VerboseLines) {
  // Inside the child process, the calls below run under the environment the parent passes in.
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    CacheCall a{CacheShape()};
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    CacheShape s;
    s.with_prompt = false;
    s.dtype = OVRA_DTYPE_HALF;
    s.exchanged_context = true;
    CacheCall b(s);
    b.update_token = false;
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    // The dump comes before the shape checks: a later failure has written it.
    CacheCall c{CacheShape()};
    // A head size of 32 against the shape's 16 fails a shape check after the dump has been
    // written.
    c.context_desc = c.make(OVRA_DTYPE_FLOAT, {2, 2, 2, 3, 32});
    ASSERT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
  }
}

TEST(ConcateCacheEnv, VerboseLines) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("ConcateCacheChild.VerboseLines", {{"OVRA_CPP_VMODULE", "concate_cache=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> want = dumpLines(true, true, OVRA_DTYPE_FLOAT, true);
  // In the fresh process the grid's second dim is 8.
  want.push_back("[Vlog]: [ovraConcateCache]: qdxConcateCache<<<{4,8,1}>>>");
  want.push_back("[Vlog]: [ovraConcateCache]: qdxUpdateToken<<<{1,1,1}>>>");
  // Call b has no prompt, no update, half precision and an exchanged context. It gives
  // is_continuous 0 and a single launch line.
  for (const std::string& l : dumpLines(false, false, OVRA_DTYPE_HALF, false)) want.push_back(l);
  want.push_back("[Vlog]: [ovraConcateCache]: qdxConcateCache<<<{4,8,1}>>>");
  for (const std::string& l : dumpLines(true, true, OVRA_DTYPE_FLOAT, true)) want.push_back(l);
  // The failing call c dumps the default parameters, then logs this check line.
  want.push_back("[Error]: ovraConcateCache check failed: context_desc_dims[4] == head_size. ");
  EXPECT_EQ(ovra_test::logBodies(r.out), want) << r.out;
}

CHILD_TEST(ConcateCacheChild, RecordedCases) {
  seq_test::ChildHandle child;
  ovraHandle_t handle = child.handle;
  {
    // Packed context with a prompt: the descriptors as they stand.
    CacheCall a{CacheShape()};
    // These counts fit, so the call succeeds and records one case.
    a.fill(1, {0, 1}, {2, 1}, {3, 2});
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    seq_test::expectOneCase("concate_cache", __FILE__, "concate_cache_prompt.prototxt");
    // Exchanged half context without a prompt: head and step exchanged back
    // in the record, head_first 0, the prompt rows as placeholders.
    CacheShape s;
    s.with_prompt = false;
    s.dtype = OVRA_DTYPE_HALF;
    s.exchanged_context = true;
    CacheCall b(s);
    b.update_token = false;
    b.fill(2, {1, 0}, {}, {2, 3});
    ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    seq_test::expectOneCase("concate_cache", __FILE__, "concate_cache_exchanged.prototxt");
    // A failing check records nothing.
    b.cache_ptr = nullptr;
    ASSERT_EQ(b.run(handle), OVRA_STATUS_BAD_PARAM);
    // The failing call leaves no case file.
    EXPECT_TRUE(seq_test::caseFiles("concate_cache").empty());
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
}

TEST(ConcateCacheEnv, RecordedCasesMatchGoldenFiles) {
  // OVRA_GEN_CASE=1 turns on case recording in the child.
  const ovra_test::ChildResult r = ovra_test::runInChild("ConcateCacheChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
