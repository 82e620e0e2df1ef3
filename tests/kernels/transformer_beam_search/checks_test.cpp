// ovraTransformerBeamSearch host side: the descriptor functions, every check
// of a step in order with its exact line, the launch policy, the launch and
// its arguments, and refused launches.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/transformer_beam_search/transformer_beam_search.h"
#include "tests/kernels/transformer_beam_search/beam_search_test_util.h"

namespace {

using beam_test::Args;
using beam_test::Search;
using decoding_test::CheckRow;
using decoding_test::Descriptor;

// Every host check logs this prefix, then the checked expression, then ". ", so each expected line
// below is built from the expression alone.
std::string check(const std::string& expression) { return "TransformerBeamSearch check failed: " + expression + ". "; }
// The policy check's line, expected whenever the cluster setup has no kernel mapping.
const std::string kPolicyLine = check("OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, batch)");

using BeamSearchChecksTest = decoding_test::DryDeviceTest;

// A new descriptor starts with k and version at 0. Set accepts only k == 2 and checks vocab_length
// before eos_index: the "vocabulary before eos" row breaks both and reports the vocabulary. It
// accepts eos_index from 0 to vocab_length - 1, so eos 9 with a vocabulary of 10 passes and eos 10
// fails.
TEST_F(BeamSearchChecksTest, Descriptor) {
  ovraTransformerBeamSearchDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreateTransformerBeamSearchDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc->k, 0);
  EXPECT_EQ(desc->version, 0);
  const std::string set = "ovraSetTransformerBeamSearchDescriptor_v2 check failed: ";
  struct Row {
    const char* name;
    int k, eos, vocab;
    std::string line;  // empty: accepted
  };
  const Row rows[] = {
      {"k 1", 1, 0, 10, set + "k == 2. "},
      {"k 3", 3, 0, 10, set + "k == 2. "},
      {"vocabulary before eos", 2, -1, 0, set + "vocab_length > 0. "},
      {"negative eos", 2, -1, 10, set + "eos_index >= 0. "},
      {"eos equal to the vocabulary", 2, 10, 10, set + "eos_index < vocab_length. "},
      {"eos the last token", 2, 9, 10, ""},
  };
  // A known baseline that every refused row must leave untouched. An accepted row overwrites it,
  // so the loop restores it after each row.
  ASSERT_EQ(ovraSetTransformerBeamSearchDescriptor_v2(desc, 2, 0.25f, 3, 7, 3, 41), OVRA_STATUS_SUCCESS);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drains what earlier calls logged, so the takeLog below sees only this set call.
    takeLog();
    const ovraStatus_t st = ovraSetTransformerBeamSearchDescriptor_v2(desc, row.k, -1.5f, row.eos, row.vocab, 1, 5);
    EXPECT_EQ(takeLog(), row.line.empty() ? "" : ovra_test::errorLine(row.line));
    if (row.line.empty()) {
      EXPECT_EQ(st, OVRA_STATUS_SUCCESS);
      // Compared bytewise: the arguments in call order, then 2 as version, which a successful _v2
      // set writes over the 0 left by create.
      const ovraTransformerBeamSearchStruct want{2, -1.5f, row.eos, row.vocab, 1, 5, 2};
      EXPECT_EQ(std::memcmp(desc, &want, sizeof want), 0);
    } else {
      // A refused set leaves the earlier values.
      EXPECT_EQ(st, OVRA_STATUS_BAD_PARAM);
      const ovraTransformerBeamSearchStruct want{2, 0.25f, 3, 7, 3, 41, 2};
      EXPECT_EQ(std::memcmp(desc, &want, sizeof want), 0);
    }
    ASSERT_EQ(ovraSetTransformerBeamSearchDescriptor_v2(desc, 2, 0.25f, 3, 7, 3, 41), OVRA_STATUS_SUCCESS);
  }
  // Set rejects neither a NaN alpha nor a negative mode: -4, passed as the fifth argument, is read
  // back from topk_mode.
  ASSERT_EQ(ovraSetTransformerBeamSearchDescriptor_v2(desc, 2, NAN, 0, 1, -4, 0), OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(std::isnan(desc->alpha));
  EXPECT_EQ(desc->topk_mode, -4);
  // Each of set, create and destroy refuses a null descriptor with BAD_PARAM and its own "desc !=
  // NULL" line.
  const std::vector<CheckRow> nulls = {
      {"set", [] { return ovraSetTransformerBeamSearchDescriptor_v2(nullptr, 2, 0.f, 0, 1, 0, 0); },
       OVRA_STATUS_BAD_PARAM, {set + "desc != NULL. "}},
      {"create", [] { return ovraCreateTransformerBeamSearchDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
       {"ovraCreateTransformerBeamSearchDescriptor check failed: desc != NULL. "}},
      {"destroy", [] { return ovraDestroyTransformerBeamSearchDescriptor(nullptr); }, OVRA_STATUS_BAD_PARAM,
       {"ovraDestroyTransformerBeamSearchDescriptor check failed: desc != NULL. "}},
  };
  decoding_test::runCheckRows(nulls, [&] { return takeLog(); });
  EXPECT_EQ(ovraDestroyTransformerBeamSearchDescriptor(desc), OVRA_STATUS_SUCCESS);
}

// Each row breaks one thing on an otherwise valid call and expects only the line of that check, so
// the row order is the order of the checks. The valid call has batch 2, beam 4, sequences of 11,
// vocabulary 10 and eos 2. Null pointers come first, then sizes read from the alive-sequence
// descriptor, then the op descriptor's k, then each tensor's type and dims.
TEST_F(BeamSearchChecksTest, StepChecksInOrder) {
  const Search s(2, 4, 11, OVRA_DTYPE_FLOAT, 10, 2, 0.6f, 0);
  // Created but never set, so its k stays 0. The "descriptor never set" row therefore fails on k
  // == 2, and only after every size check has passed.
  ovraTransformerBeamSearchDescriptor_t unset = nullptr;
  ASSERT_EQ(ovraCreateTransformerBeamSearchDescriptor(&unset), OVRA_STATUS_SUCCESS);
  auto d = [](ovraDataType_t t, std::vector<int64_t> dims) { return std::make_shared<Descriptor>(t, dims); };
  const auto F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I32 = OVRA_DTYPE_INT32, I8 = OVRA_DTYPE_INT8,
             B = OVRA_DTYPE_BOOL;
  // Owns the replacement descriptors. The row lambdas capture only the raw handle, so these must
  // live until the rows have run.
  std::vector<std::shared_ptr<Descriptor>> keep;
  // A row that replaces one descriptor (by its member) with a descriptor of t and dims.
  auto swap = [&](ovraTensorDescriptor_t Args::*member, ovraDataType_t t, std::vector<int64_t> dims) {
    keep.push_back(d(t, dims));
    ovraTensorDescriptor_t desc = keep.back()->desc;
    // Each call builds fresh arguments from s, so one row's change never carries into the next. s
    // is captured by reference and must outlive the rows.
    return [this, &s, member, desc] {
      Args a = s.args(handle);
      a.*member = desc;
      return a.run();
    };
  };
  auto with = [this, &s](auto change) {
    return [this, &s, change] {
      Args a = s.args(handle);
      change(a);
      return a.run();
    };
  };
  auto line = [](const std::string& e) { return std::vector<std::string>{check(e)}; };
  const ovraStatus_t bad = OVRA_STATUS_BAD_PARAM;
  // Batch, beam and max_decode_len come from the alive-sequence dims {batch, beam, max_decode_len
  // + 1}. So {2, 4, 1} gives max_decode_len 0, and {2, 4, 1026} gives 1025, one past the limit.
  // The finished sequences need the same third dim, so 10 fails where 11 is expected. Candidates
  // are either rank 2 {batch, k x beam} = {2, 8} or rank 3 {batch, beam, k} = {2, 4, 2}.
  const std::vector<CheckRow> rows = {
      {"null handle", with([](Args& a) { a.handle = nullptr; }), bad, line("handle != nullptr")},
      {"null op_desc", with([](Args& a) { a.desc = nullptr; }), bad, line("op_desc != nullptr")},
      {"null indices desc", with([](Args& a) { a.indices_desc = nullptr; }), bad, line("topk_indices_desc != nullptr")},
      {"null log-probs desc", with([](Args& a) { a.log_probs_desc = nullptr; }), bad, line("topk_log_probs_desc != nullptr")},
      {"null nframe desc", with([](Args& a) { a.nframe_desc = nullptr; }), bad, line("nframe_desc != nullptr")},
      {"null alive seq desc", with([](Args& a) { a.alive_seq_desc = nullptr; }), bad, line("state_alive_seq_desc != nullptr")},
      {"null alive lp desc", with([](Args& a) { a.alive_lp_desc = nullptr; }), bad,
       line("state_alive_log_probs_desc != nullptr")},
      {"null finished seq desc", with([](Args& a) { a.finished_seq_desc = nullptr; }), bad,
       line("state_finished_seq_desc != nullptr")},
      {"null scores desc", with([](Args& a) { a.scores_desc = nullptr; }), bad, line("state_finished_scores_desc != nullptr")},
      {"null flags desc", with([](Args& a) { a.flags_desc = nullptr; }), bad, line("state_finished_flags_desc != nullptr")},
      {"null best desc", with([](Args& a) { a.best_desc = nullptr; }), bad,
       line("output_topk_indicies_alive_desc != nullptr")},
      {"no batch", swap(&Args::alive_seq_desc, I32, {0, 4, 11}), bad, line("batch >= 1")},
      {"no beam", swap(&Args::alive_seq_desc, I32, {2, 0, 11}), bad, line("beam >= 1")},
      {"sequences of 1", swap(&Args::alive_seq_desc, I32, {2, 4, 1}), bad, line("max_decode_len >= 1")},
      {"beam 17", swap(&Args::alive_seq_desc, I32, {2, 17, 11}), bad, line("beam <= 16")},
      {"sequences of 1026", swap(&Args::alive_seq_desc, I32, {2, 4, 1026}), bad, line("max_decode_len <= 1024")},
      {"descriptor never set", with([&](Args& a) { a.desc = unset; }), bad, line("k == 2")},
      {"half indices", swap(&Args::indices_desc, H, {2, 4, 2}), bad, line("topk_indices_desc_dtype == OVRA_DTYPE_FLOAT")},
      {"indices of rank 4", swap(&Args::indices_desc, F, {2, 4, 2, 1}), bad,
       line("topk_indices_desc_dim == 2 || topk_indices_desc_dim == 3")},
      {"rank 2, batch", swap(&Args::indices_desc, F, {3, 8}), bad, line("topk_indices_desc_dims[0] == batch")},
      {"rank 2, one per beam", swap(&Args::indices_desc, F, {2, 4}), bad, line("topk_indices_desc_dims[1] == k * beam")},
      {"rank 3, batch", swap(&Args::indices_desc, F, {3, 4, 2}), bad, line("topk_indices_desc_dims[0] == batch")},
      {"rank 3, beam", swap(&Args::indices_desc, F, {2, 3, 2}), bad, line("topk_indices_desc_dims[1] == beam")},
      {"rank 3, k", swap(&Args::indices_desc, F, {2, 4, 3}), bad, line("topk_indices_desc_dims[2] == k")},
      {"half log-probs", swap(&Args::log_probs_desc, H, {2, 4, 2}), bad,
       line("topk_log_probs_desc_dtype == OVRA_DTYPE_FLOAT")},
      {"log-probs differ", swap(&Args::log_probs_desc, F, {2, 4, 3}), bad,
       line("topk_indices_desc_dims[i] == topk_log_probs_desc_dims[i]")},
      {"int8 nframe", swap(&Args::nframe_desc, I8, {1}), bad, line("nframe_desc_dtype == OVRA_DTYPE_INT32")},
      {"two frames", swap(&Args::nframe_desc, I32, {2}), bad, line("nframe_desc_dims[0] == 1")},
      {"float alive seq", swap(&Args::alive_seq_desc, F, {2, 4, 11}), bad,
       line("state_alive_seq_desc_dtype == OVRA_DTYPE_INT32")},
      {"int32 alive lp", swap(&Args::alive_lp_desc, I32, {2, 4}), bad,
       line("state_alive_log_probs_desc_dtype == OVRA_DTYPE_FLOAT || state_alive_log_probs_desc_dtype == OVRA_DTYPE_HALF")},
      {"alive lp batch", swap(&Args::alive_lp_desc, F, {3, 4}), bad, line("state_alive_log_probs_desc_dims[0] == batch")},
      {"alive lp beam", swap(&Args::alive_lp_desc, F, {2}), bad, line("state_alive_log_probs_desc_dims[1] == beam")},
      {"float finished seq", swap(&Args::finished_seq_desc, F, {2, 4, 11}), bad,
       line("state_finished_seq_desc_dtype == OVRA_DTYPE_INT32")},
      {"finished seq batch", swap(&Args::finished_seq_desc, I32, {1, 4, 11}), bad,
       line("state_finished_seq_desc_dims[0] == batch")},
      {"finished seq beam", swap(&Args::finished_seq_desc, I32, {2, 5, 11}), bad,
       line("state_finished_seq_desc_dims[1] == beam")},
      {"finished seq length", swap(&Args::finished_seq_desc, I32, {2, 4, 10}), bad,
       line("state_finished_seq_desc_dims[2] == max_decode_len + 1")},
      {"half scores", swap(&Args::scores_desc, H, {2, 4}), bad,
       line("state_finished_scores_desc_dtype == state_alive_log_probs_desc_dtype")},
      {"scores batch", swap(&Args::scores_desc, F, {1, 4}), bad, line("state_finished_scores_desc_dims[0] == batch")},
      {"scores beam", swap(&Args::scores_desc, F, {2, 8}), bad, line("state_finished_scores_desc_dims[1] == beam")},
      {"int8 flags", swap(&Args::flags_desc, I8, {2, 4}), bad, line("state_finished_flags_desc_dtype == OVRA_DTYPE_BOOL")},
      {"flags batch", swap(&Args::flags_desc, B, {4, 4}), bad, line("state_finished_flags_desc_dims[0] == batch")},
      {"flags beam", swap(&Args::flags_desc, B, {2, 2}), bad, line("state_finished_flags_desc_dims[1] == beam")},
      {"int32 best", swap(&Args::best_desc, I32, {2, 4}), bad, line("output_topk_indicies_alive_desc_dtype == OVRA_DTYPE_INT8")},
      {"best batch", swap(&Args::best_desc, I8, {1, 4}), bad, line("output_topk_indicies_alive_desc_dims[0] == batch")},
      {"best beam", swap(&Args::best_desc, I8, {2, 3}), bad, line("output_topk_indicies_alive_desc_dims[1] == beam")},
      {"latest without desc", with([](Args& a) { a.latest_desc = nullptr; }), bad, line("latest_token_alive_desc != nullptr")},
      {"float latest", swap(&Args::latest_desc, F, {2, 4}), bad, line("latest_token_alive_desc_dtype == OVRA_DTYPE_INT32")},
      {"latest batch", swap(&Args::latest_desc, I32, {3, 4}), bad, line("latest_token_alive_desc_dims[0] == batch")},
      {"latest beam", swap(&Args::latest_desc, I32, {2, 5}), bad, line("latest_token_alive_desc_dims[1] == beam")},
      {"continue without desc", with([](Args& a) { a.cont_desc = nullptr; }), bad, line("continue_search_desc != nullptr")},
      {"int8 continue", swap(&Args::cont_desc, I8, {2}), bad, line("continue_search_desc_dtype == OVRA_DTYPE_BOOL")},
      {"continue batch", swap(&Args::cont_desc, B, {3}), bad, line("continue_search_desc_dims[0] == batch")},
  };
  // takeLog supplies the log text each refused row is matched against.
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
  // What passes: rank-2 candidates in either mode, log-probs of higher rank,
  // absent optional outputs with any descriptor.
  const auto rank2 = d(F, {2, 8});
  const std::vector<CheckRow> passing = {
      {"rank 2 candidates", with([&](Args& a) { a.indices_desc = a.log_probs_desc = rank2->desc; }),
       OVRA_STATUS_SUCCESS, {}},
      {"log-probs of rank 4", swap(&Args::log_probs_desc, F, {2, 4, 2, 5}), OVRA_STATUS_SUCCESS, {}},
      {"optional outputs absent", with([&](Args& a) {
         // keep[0] is the int32 {0, 4, 11} descriptor of the "no batch" row, which would fail both
         // the batch and type checks if read. It passes because the latest pointer is null. The
         // rank-4 log-probs row passes because only the indices' dims are compared.
         a.latest = nullptr, a.latest_desc = keep[0]->desc, a.cont = nullptr, a.cont_desc = nullptr;
       }),
       OVRA_STATUS_SUCCESS, {}},
  };
  // Passing rows are run directly: the status must match and nothing may be logged.
  for (const CheckRow& row : passing) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.status);
    EXPECT_EQ(takeLog(), "");
  }
  ovraDestroyTransformerBeamSearchDescriptor(unset);
}

// Size limits at their edges: beam 16 and sequences of 1025 pass.
TEST_F(BeamSearchChecksTest, SizeLimitsPass) {
  // Pairs of beam and sequence length. Beam 16 is the largest accepted, length 1025 gives
  // max_decode_len 1024, and length 2 gives the smallest, max_decode_len 1. The state is half and
  // the mode is 3.
  for (const auto& bl : {std::make_pair(16, 11), std::make_pair(4, 1025), std::make_pair(1, 2)}) {
    SCOPED_TRACE(bl.first);
    const Search s(2, bl.first, bl.second, OVRA_DTYPE_HALF, 10, 2, 0.6f, 3);
    EXPECT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(takeLog(), "");
  }
}

// The arch gate precedes the descriptor checks; the handle check precedes it.
TEST_F(BeamSearchChecksTest, ArchGate) {
  const Search s(2, 4, 11, OVRA_DTYPE_FLOAT, 10, 2, 0.6f, 0);
  // Gives emulated device 0 a 7R-series name, which the arch gate refuses.
  ASSERT_TRUE(emu::setDeviceName(0, "7R1000"));
  Args a = s.args(handle);
  a.desc = nullptr;
  EXPECT_EQ(a.run(), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraTransformerBeamSearch arch check failed: Unsupport OVRA_7R series"));
  a.handle = nullptr;
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine(check("handle != nullptr")));
  // Neither refused call reaches a launch.
  EXPECT_EQ(emu::launchCount(), 0u);
}

// For each cluster limit in the shared mapping table, the single launch of a valid batch-3 call
// must carry the table's union type and x, y dims, with z 1.
TEST_F(BeamSearchChecksTest, LaunchPolicy) {
  const Search s(3, 4, 11, OVRA_DTYPE_FLOAT, 10, 2, 0.6f, 0);
  for (const decoding_test::MappingRow& row : decoding_test::unionMappingRows(false)) {
    SCOPED_TRACE(row.clusters);
    decoding_test::setClusterLimit(row.clusters);
    emu::clearLaunchLog();
    ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, beam_test::kKernel);
    seq_test::expectDims(r, row.type, row.x, row.y, 1);
  }
  EXPECT_EQ(takeLog(), "");
  // Limits 3 and 17 have no mapping and fail only in policyFunc. The "8 cores per cluster" row
  // also logs that no kernel could be chosen, before the policy line. Settings persist between
  // rows, so that row sets the cluster limit back to 4 before changing device attribute 518.
  const std::vector<CheckRow> refused = {
      {"3 clusters", [&] { decoding_test::setClusterLimit(3); return s.args(handle).run(); }, OVRA_STATUS_BAD_PARAM,
       {kPolicyLine}},
      {"17 clusters", [&] { decoding_test::setClusterLimit(17); return s.args(handle).run(); }, OVRA_STATUS_BAD_PARAM,
       {kPolicyLine}},
      {"8 cores per cluster", [&] {
         decoding_test::setClusterLimit(4);
         emu::setDeviceAttribute(0, 518, 8);
         return s.args(handle).run();
       },
       OVRA_STATUS_BAD_PARAM, {"[ovraTransformerBeamSearch]: failed to choose kernel to launch.", kPolicyLine}},
  };
  decoding_test::runCheckRows(refused, [&] { return takeLog(); });
}

// The 20 arguments in order: sizes, eos, alpha, the mode flag, the buffers,
// k and the state type.
TEST_F(BeamSearchChecksTest, LaunchArguments) {
  // Each pair is a topk_mode and the flag expected in argument 6: mode 1 gives 1, while -1 and 2
  // give 0. Every case uses batch 3, beam 5, sequences of 9, vocabulary 11, eos 4 and alpha 0.75.
  for (const auto& mt : {std::make_pair(1, true), std::make_pair(-1, false), std::make_pair(2, false)}) {
    SCOPED_TRACE(mt.first);
    const Search s(3, 5, 9, OVRA_DTYPE_HALF, 11, 4, 0.75f, mt.first, false);
    emu::clearLaunchLog();
    Args a = s.args(handle);
    // Without the continue buffer, the last of the ten buffer arguments is null.
    a.cont = nullptr;
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    ASSERT_EQ(r.args.size(), 20u);
    // Arguments 0 to 4 are batch, beam, sequence length, vocabulary and eos, in the order Search
    // takes them.
    const int64_t ints[] = {3, 5, 9, 11, 4};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i].i, ints[i]) << i;
    EXPECT_EQ(r.args[5].f, 0.75);
    EXPECT_EQ(r.args[6].i, mt.second ? 1 : 0);
    EXPECT_EQ(r.args[7].ptr, s.nframe.ptr);
    // Argument 8 is 2, the only k the descriptor accepts.
    EXPECT_EQ(r.args[8].i, 2);
    // Arguments 9 to 18, in order: alive sequences, alive log-probs, finished sequences, scores,
    // flags, candidate indices, candidate log-probs, best beams, latest tokens and continue flags.
    const void* ptrs[] = {s.alive_seq.ptr, s.alive_lp.ptr, s.finished_seq.ptr, s.scores.ptr, s.flags.ptr,
                          s.indices.ptr,   s.log_probs.ptr, s.best.ptr,        s.latest.ptr, nullptr};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(r.args[9 + i].ptr, ptrs[i]) << i;
    EXPECT_EQ(r.args[19].i, OVRA_DTYPE_HALF);
  }
  // The kernel must be registered with 20 arguments, the count every launch passes.
  seq_test::expectRegistered({beam_test::kKernel}, 20);
}

// A launch the runtime refuses is reported; the record level stays balanced.
TEST_F(BeamSearchChecksTest, RefusedLaunchIsReported) {
  // The same valid call as in the other tests, so only the runtime's refusal can make it fail.
  const Search s(2, 4, 11, OVRA_DTYPE_FLOAT, 10, 2, 0.6f, 0);
  decoding_test::expectRefusedLaunches([&] { return s.args(handle).run(); }, [&] { return takeLog(); },
                                       "qdxTransformerBeamSearch");
}

}  // namespace
