// ovraFlashAttentionBackward under switches read once per process, each in a
// child process: the debug lines of the workspace query and of a whole call
// (window, sizes, split, stream words, launches), and the recorded cases.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"
#include "support/child_process.h"

namespace {

using flash_test::BackwardCall;
using flash_test::ForwardCall;
using flash_test::Problem;
namespace gc = ovra_extra::gen_case;

Problem causalProblem() {
  Problem p;
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  p.max_seq_kv = 512;
  return p;
}

CHILD_TEST(FlashBackwardEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  ForwardCall f(causalProblem());
  BackwardCall b(f, dry.handle);
  ASSERT_EQ(b.run(dry.handle), OVRA_STATUS_SUCCESS);
  emu::setClusterLimit(0, 0);
  ASSERT_EQ(b.run(dry.handle), OVRA_STATUS_MISMATCH);
}

TEST(FlashBackwardEnv, DebugLines) {
  std::vector<std::string> want = {
      // the backward setter, then the workspace query
      "left_size: -1", "right_size: -1", "seq_split_num: 1", "workspace_d size: 128", "dq_work_size inside: 3840",
      "workspace_d + workspace_dq size: 15488", "workspace_d + workspace_dq + workspace_dkv size: 17536",
      "workspace_d + workspace_dq + workspace_dkv + workspace_causal size: 25281664",
      "workspace_d + workspace_dq + workspace_dkv + workspace_causal + workspace_zero size: 25283712",
      // the call
      "dropout_mask_mode: -1", "left_size equal: 512", "right_size equal: 0", "is_causal: 1",
      "[ovraFlashAttentionBackward] seq_q_total: 8", "[ovraFlashAttentionBackward] head_num: 2",
      "[ovraFlashAttentionBackward] head_size: 16"};
  for (const char* t : {"query", "diff_q", "diff_out", "fwd_out"})
    for (int i = 0; i < 3; ++i)
      want.push_back(std::string("[ovraFlashAttentionBackward] ") + t + ".strides[" + std::to_string(i) + "]: " +
                     (i == 0   ? "32"
                      : i == 1 ? "16"
                               : "1"));
  for (const char* line : {"[ovraFlashAttentionBackward] seq_k_total: 8", "[ovraFlashAttentionBackward] head_num: 1",
                           "[ovraFlashAttentionBackward] head_size: 16"})
    want.push_back(line);
  for (const char* t : {"key", "value", "diff_k", "diff_v"})
    for (int i = 0; i < 3; ++i)
      want.push_back(std::string("[ovraFlashAttentionBackward] ") + t + ".strides[" + std::to_string(i) +
                     "]: " + (i == 2 ? "1" : "16"));
  const std::vector<std::string> sizes = {"batch_num: 2", "head_num: 2", "head_size: 16", "head_group: 2"};
  want.insert(want.end(), sizes.begin(), sizes.end());
  for (const char* line :
       {"avail_cluster_num: 8", "mask_mode: 6", "batch_split_num: 2", "head_split_num:  2", "seq_split_num:   1",
        "key:      81985529216486895", "offset:   40", "key_h:    19088743", "key_l:    2309737967", "offset_h: 0",
        "offset_l: 40", "OVRA_GEN_CASE_ON_NEW: 0", "dq_work_size outside: 3840",
        "Launch Kernel QDXBlockFlashAttentionBackward <<<Union1, 4, 4, 1>>>",
        "Launch QDXUnionXFlashAttentionBackwardComputeD<128, 128, half>.",
        "Launch QDXUnionXFlashAttentionBackwardSplitQ<256, 128, 128, 1, 4, half>.",
        "Launch QDXUnionXFlashAttentionBackwardReduce<64, half>."})
    want.push_back(line);
  // The second call, on a context without clusters: the same lines up to the
  // split, then the cluster count and the policy's Error line.
  const size_t first = want.size();
  for (size_t i = 9; i < first - 17; ++i) want.push_back(want[i]);
  want.push_back("avail_cluster_num: 0");
  for (size_t i = 0; i < want.size(); ++i) want[i] = "[Vlog]: " + want[i];
  want.insert(
      want.end() - 1,
      "[Error]: [ovraFlashAttentionBackward] failed to choose kernel to launch.At least one cluster is needed.");
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FlashBackwardEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "flash_attention_backward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ovra_test::logBodies(r.out), want) << r.out;
}

// With a dropout mask (descriptor and data) the mask is the last output and
// has_dropout_mask 1; the effective window is recorded. The empty problem and
// failed checks record nothing; a refused launch keeps its case.
CHILD_TEST(FlashBackwardEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  {
    Problem p = causalProblem();
    p.max_seq_kv = 5;
    p.p_dropout = 0.2f;
    p.return_softmax = true;
    p.dropout_mask_mode = 0;
    p.key = (uint64_t{3} << 32) + 4;
    p.offset = (uint64_t{5} << 32) + 8;
    ForwardCall f(p);
    BackwardCall b(f, dry.handle);
    ASSERT_EQ(b.run(dry.handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
    training_test::expectOneCase("flash_attention_backward", __FILE__, "flash_attention_backward_mask.prototxt");
  }
  {
    // A mask pointer without its descriptor is not recorded.
    Problem p;
    p.left_size = 2;
    ForwardCall f(p);
    BackwardCall b(f, dry.handle);
    flash_test::DeviceTensor mask(OVRA_DTYPE_UINT8, {64});
    b.dropout_mask = mask.ptr;
    ASSERT_EQ(b.run(dry.handle), OVRA_STATUS_SUCCESS);
    training_test::expectOneCase("flash_attention_backward", __FILE__, "flash_attention_backward_window.prototxt");
  }
  Problem empty;
  empty.head_size = 0;
  ForwardCall fe(empty);
  EXPECT_EQ(BackwardCall(fe, dry.handle).run(dry.handle), OVRA_STATUS_SUCCESS);
  ForwardCall f{Problem{}};
  BackwardCall b(f, dry.handle);
  b.workspace_size -= 1;
  EXPECT_EQ(b.run(dry.handle), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovra_test::listFiles("gen_case/flash_attention_backward").size(), 0u);
  b.workspace_size += 1;
  training_test::expectFailedLaunchRecorded([&] { return b.run(dry.handle); }, "flash_attention_backward");
}

TEST(FlashBackwardEnv, RecordedCases) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FlashBackwardEnvChild.RecordedCases",
                            {{"OVRA_GEN_CASE", "1"}, {"OVRA_CPP_VMODULE", "flash_attention_backward=5"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[Vlog]: OVRA_GEN_CASE_ON_NEW: 1"), std::string::npos);
}

}  // namespace
