// ovraFlashAttentionForward under switches read once per process, each in a
// child process: its debug lines, and its recorded cases (the stream state
// through a temporary device copy, optional tensors, failed launches).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kernels/flash_attention_forward/flash_test_util.h"
#include "support/child_process.h"

namespace {

using flash_test::ForwardCall;
using flash_test::Problem;
namespace gc = ovra_extra::gen_case;

CHILD_TEST(FlashForwardEnvChild, DebugLines) {
  const training_test::DryHandle dry;
  Problem swa;
  swa.left_size = 16;
  ASSERT_EQ(ForwardCall(swa).run(dry.handle), OVRA_STATUS_SUCCESS);
  Problem causal;
  causal.dtype = OVRA_DTYPE_BFLOAT16;
  causal.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  ASSERT_EQ(ForwardCall(causal).run(dry.handle), OVRA_STATUS_SUCCESS);
  Problem empty;
  empty.lens_q = {0, 0};
  ASSERT_EQ(ForwardCall(empty).run(dry.handle), OVRA_STATUS_SUCCESS);
  ForwardCall c{Problem{}};
  size_t count = 0;
  c.a_desc->max_seq_q = 200;
  c.a_desc->max_seq_kv = 300;
  flash_test::DeviceTensor q(OVRA_DTYPE_HALF, {4, 8, 64}), offsets(OVRA_DTYPE_INT32, {3});
  ASSERT_EQ(
      ovraGetFlashAttentionGeneratedRandomNumbers(dry.handle, c.a_desc, q.desc, c.value_desc, offsets.desc, &count),
      OVRA_STATUS_SUCCESS);
}

TEST(FlashForwardEnv, DebugLines) {
  const std::vector<std::string> head = {"[Vlog]: ovraFlashAttentionForward.", "[Vlog]: pack mode."};
  std::vector<std::string> want = head;
  for (const char* line :
       {"  batch_size: 2", "     total_q: 8", "  head_num_q: 2", "  head_num_k: 1", "   head_size: 16",
        "   mask_mode: 0", "  win_size_l: 16", "  win_size_r: 5", "is_pack_mode: 1",
        "[ovraFlashAttentionForward]: Launch Kernel QDXUnion1KernelFlashAttentionSWAMaskWithHalf<<<Union1, 4, 8, 1>>>"})
    want.push_back(std::string("[Vlog]: ") + line);
  want.insert(want.end(), head.begin(), head.end());
  for (const char* line : {"  batch_size: 2", "     total_q: 8", "  head_num_q: 2", "  head_num_k: 1",
                           "   head_size: 16", "   mask_mode: 6", "is_pack_mode: 1",
                           "[ovraFlashAttentionForward]: Launch Kernel "
                           "QDXUnion1KernelFlashAttentionCausalMaskWithBfloat16<<<Union1, 4, 8, 1>>>"})
    want.push_back(std::string("[Vlog]: ") + line);
  want.insert(want.end(), head.begin(), head.end());
  want.push_back("[Vlog]: [ovraFlashAttentionForward] skip zero element tensor.");
  want.push_back("[Vlog]: The number of generated random data is: 2097152");
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FlashForwardEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "flash_attention_forward=5"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ovra_test::logBodies(r.out), want) << r.out;
  // Another module's switch leaves them off.
  const ovra_test::ChildResult off =
      ovra_test::runInChild("FlashForwardEnvChild.DebugLines", {{"OVRA_CPP_VMODULE", "flash_attention_backward=5"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

// Every optional part, written with data: the offsets and the stream state
// carry their values (dump flag), query, key and value their random bounds.
// The temporary copy of the stream state is gone after the call.
CHILD_TEST(FlashForwardEnvChild, RecordedFullCase) {
  const training_test::DryHandle dry;
  Problem p;
  p.p_dropout = 0.1f;
  p.return_softmax = true;
  p.left_size = 3;
  p.key = (uint64_t{7} << 32) + 9;
  p.offset = (uint64_t{1} << 32) + 12;
  ForwardCall c(p);
  const emu::MemoryStats before = emu::memoryStats();
  ASSERT_EQ(c.run(dry.handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(emu::memoryStats().live_blocks, before.live_blocks);
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  training_test::expectOneCase("flash_attention_forward", __FILE__, "flash_attention_forward_full.prototxt");
}

TEST(FlashForwardEnv, RecordedFullCase) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("FlashForwardEnvChild.RecordedFullCase", {{"OVRA_GEN_CASE", "2"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Without stream state, mask or log-sum-exp descriptor: five inputs and the
// output, and no device memory (an allocation fault would show). A mask
// pointer without return_softmax is not recorded. A refused launch keeps its
// case and closes the level; a failed temporary copy is logged and the
// record goes on without its data.
CHILD_TEST(FlashForwardEnvChild, RecordedCases) {
  const training_test::DryHandle dry;
  {
    ForwardCall c{Problem{}};
    flash_test::DeviceTensor mask(OVRA_DTYPE_UINT8, {2, 2, 5, 5});
    c.rng_state = nullptr;
    c.softmax_lse_desc = nullptr;
    c.dropout_mask = mask.ptr;
    quill_extra::ScopedLogCapture log;
    emu::injectFault(emu::FaultSite::Malloc, vuskErrorUnknown);
    ASSERT_EQ(c.run(dry.handle), OVRA_STATUS_SUCCESS);
    emu::clearFaults();
    EXPECT_EQ(log.text().find("[Error]"), std::string::npos) << log.text();
    training_test::expectOneCase("flash_attention_forward", __FILE__, "flash_attention_forward_minimal.prototxt");
  }
  ForwardCall c{Problem{}};
  c.query = nullptr;
  EXPECT_EQ(c.run(dry.handle), OVRA_STATUS_BAD_PARAM);  // records nothing
  c.query = c.q->ptr;
  training_test::expectFailedLaunchRecorded([&] { return c.run(dry.handle); }, "flash_attention_forward");
  for (const std::string& f : ovra_test::listFiles("gen_case/flash_attention_forward"))
    std::remove(("gen_case/flash_attention_forward/" + f).c_str());
  {
    quill_extra::ScopedLogCapture log;
    emu::injectFault(emu::FaultSite::Malloc, vuskErrorUnknown);
    EXPECT_EQ(c.run(dry.handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(log.text().find("vuskMalloc(&rng_state_dev, 16)"), std::string::npos) << log.text();
    EXPECT_EQ(ovra_test::listFiles("gen_case/flash_attention_forward").size(), 1u);
  }
}

TEST(FlashForwardEnv, RecordedCases) {
  training_test::expectRecordingChildPasses("FlashForwardEnvChild.RecordedCases");
}

}  // namespace
