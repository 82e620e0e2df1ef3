// How ovraFlashAttentionBackward launches: the cluster split over batch and
// heads (at most 12 clusters), ComputeD then SplitK or SplitQ then Reduce on
// one Union1 configuration, the instances by head size and data type, every
// argument the launch log keeps (it holds the first 512 bytes of arguments:
// the by-value records after those are checked by the kernels themselves, see
// numeric_test.cpp), the workspace regions, refused launches, the fourteen
// kernels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernels/flash_attention_backward/flash_attention_backward_kernel.h"
#include "kernels/flash_attention_forward/flash_test_util.h"

namespace {

using flash_test::BackwardCall;
using flash_test::ForwardCall;
using flash_test::Problem;

// Device names of the fourteen instances: Dh for half, the bfloat16 class by name.
std::string computeD(int a, int b, bool bf16) {
  const std::string v = "ILi" + std::to_string(a) + "ELi" + std::to_string(b) + "E";
  return bf16 ? "_Z39QDXUnionXFlashAttentionBackwardComputeD" + v + "15__kesh_bfloat16EvPv6TensorS2_S2_S2_Pff"
              : "_Z39QDXUnionXFlashAttentionBackwardComputeD" + v + "DhEvPv6TensorS1_S1_S1_Pff";
}
std::string mainKernel(bool split_q, bool large, bool bf16) {
  const std::string name = split_q ? "SplitQ" : "SplitK";
  const std::string v =
      std::string(large ? "ILi128ELi128ELi256E" : "ILi256ELi128ELi128E") + (split_q ? "Li1ELi4E" : "Li4ELi1E");
  const std::string tail = split_q ? "jjjjjjiiffbi" : "jjjjjjffbi";
  return bf16 ? "_Z37QDXUnionXFlashAttentionBackward" + name + v +
                    "15__kesh_bfloat16Ev6TensorS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_PKvPvS4_S4_" + tail
              : "_Z37QDXUnionXFlashAttentionBackward" + name + v +
                    "DhEv6TensorS0_S0_S0_S0_S0_S0_S0_S0_S0_S0_S0_S0_S0_PKvPvS3_S3_" + tail;
}
std::string reduceKernel(bool bf16) {
  return bf16 ? "_Z37QDXUnionXFlashAttentionBackwardReduceILi64E15__kesh_bfloat16EvPvS1_S1_6TensorS2_S2_ii"
              : "_Z37QDXUnionXFlashAttentionBackwardReduceILi64EDhEvPvS0_S0_6TensorS1_S1_ii";
}

Tensor record(const emu::LaunchArg& a) {
  Tensor t;
  EXPECT_EQ(a.bytes.size(), sizeof(Tensor));
  if (a.bytes.size() == sizeof(Tensor)) std::memcpy(static_cast<void*>(&t), a.bytes.data(), sizeof t);
  return t;
}

// The record of a tensor argument: rank, sizes and strides of its
// descriptor, the empty record's values elsewhere, its device pointer.
void expectRecord(const emu::LaunchArg& a, const flash_test::DeviceTensor& t, const char* what) {
  const Tensor r = record(a);
  SCOPED_TRACE(what);
  EXPECT_EQ(r.dim, static_cast<int32_t>(t.dims.size()));
  int64_t stride = 1;
  for (int i = static_cast<int>(t.dims.size()) - 1; i >= 0; --i) {
    EXPECT_EQ(r.dims[i], t.dims[i]);
    EXPECT_EQ(r.strides[i], stride);
    stride *= t.dims[i];
  }
  for (size_t i = t.dims.size(); i < 8; ++i) EXPECT_EQ(r.dims[i], 0);
  EXPECT_EQ(r.aux[0], 1);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(r.aux[i], 0);
  EXPECT_EQ(r.reserved0, 2);
  EXPECT_EQ(r.reserved1, 0);
  EXPECT_EQ(r.data, t.ptr);
}

class FlashBackwardLaunch : public flash_test::DryFlashTest {
 protected:
  // The backward's launches for problem p under the current cluster limit.
  std::vector<emu::LaunchRecord> launch(const Problem& p) {
    ForwardCall f(p);
    BackwardCall b(f, handle);
    emu::clearLaunchLog();
    EXPECT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    return emu::launchLog();
  }
};

// Clusters first over batch slices (gcd of batch and the limit), then heads.
TEST_F(FlashBackwardLaunch, ClusterSplit) {
  struct Row {
    int batch, limit, heads;
    int batch_split, head_split, clusters;
  };
  const Row rows[] = {
      {4, 8, 16, 4, 2, 8}, {3, 8, 2, 1, 2, 2},  {6, 8, 16, 2, 4, 8},    {12, 8, 3, 4, 2, 8},
      {2, 8, 1, 2, 1, 2},  {5, 1, 32, 1, 1, 1}, {16, 16, 16, 4, 3, 12},  // never beyond the 12 clusters sized
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.batch) + " " + std::to_string(r.limit) + " " + std::to_string(r.heads));
    ASSERT_TRUE(emu::setClusterLimit(0, r.limit));
    Problem p;
    p.lens_q = p.lens_k = std::vector<int>(r.batch, 2);
    p.heads_q = p.heads_kv = r.heads;
    const std::vector<emu::LaunchRecord> log = launch(p);
    ASSERT_EQ(log.size(), 2u);  // no grouped heads: no Reduce
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    for (const emu::LaunchRecord& l : log) {
      EXPECT_EQ(l.type, VUSK_FUNC_TYPE_UNION1);
      EXPECT_EQ(l.dim.x, 4u);
      EXPECT_EQ(l.dim.y, static_cast<uint32_t>(r.clusters));
      EXPECT_EQ(l.dim.z, 1u);
      EXPECT_EQ(l.queue, queue);
    }
  }
}

// ComputeD and the main kernel by head size; SplitK only without mask and
// window; Reduce for grouped heads; the element type from diff_out.
TEST_F(FlashBackwardLaunch, KernelChoice) {
  struct Row {
    ovraAttentionMaskMode_t mode;
    int left, right;
    bool split_q;
  };
  const Row rows[] = {
      {OVRA_ATTN_MASK_NONE, -1, -1, false}, {OVRA_ATTN_MASK_CAUSAL, -1, -1, true}, {OVRA_ATTN_MASK_NONE, -1, 0, true},
      {OVRA_ATTN_MASK_NONE, 16, -1, true},  {OVRA_ATTN_MASK_CAUSAL, 2, 9, true},
  };
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (int head_size : {128, 129}) {
      for (int heads_kv : {2, 1}) {
        for (const Row& r : rows) {
          const bool bf16 = dtype == OVRA_DTYPE_BFLOAT16, large = head_size > 128;
          SCOPED_TRACE(std::to_string(head_size) + " " + std::to_string(heads_kv) + " " + std::to_string(r.left) + " " +
                       std::to_string(r.right) + (bf16 ? " bf16" : " half"));
          Problem p;
          p.dtype = dtype;
          p.head_size = head_size;
          p.heads_kv = heads_kv;
          p.mask_mode = r.mode;
          p.left_size = r.left;
          p.right_size = r.right;
          const std::vector<emu::LaunchRecord> log = launch(p);
          ASSERT_EQ(log.size(), heads_kv == 1 ? 3u : 2u);
          EXPECT_EQ(log[0].kernel, large ? computeD(64, 256, bf16) : computeD(128, 128, bf16));
          EXPECT_EQ(log[1].kernel, mainKernel(r.split_q, large, bf16));
          if (heads_kv == 1) {
            EXPECT_EQ(log[2].kernel, reduceKernel(bf16));
          }
        }
      }
    }
  }
}

TEST_F(FlashBackwardLaunch, ArgumentsInOrder) {
  Problem p;
  p.lens_q = {3, 4};
  p.lens_k = {6, 2};
  p.max_seq_q = 4;
  p.max_seq_kv = 7;
  p.heads_q = 4;
  p.heads_kv = 2;
  p.p_dropout = 0.5f;
  p.qk_scale = 0.375f;
  p.return_softmax = true;
  p.dropout_mask_mode = 0;
  p.mask_mode = OVRA_ATTN_MASK_CAUSAL;
  p.key = 0x0123456789abcdefull;
  p.offset = 0xfedcba9876543210ull;
  ForwardCall f(p);
  BackwardCall b(f, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 3u);

  // What the log keeps of each: ComputeD's workspace and first two records,
  // the main kernel's first two records, Reduce's pointers and two records.
  const emu::LaunchRecord& cd = log[0];
  ASSERT_EQ(cd.args.size(), 3u);
  EXPECT_EQ(cd.args[0].ptr, b.workspace);
  expectRecord(cd.args[1], *b.dout, "diff_out");
  expectRecord(cd.args[2], *f.out, "fwd_out");
  const emu::LaunchRecord& m = log[1];
  ASSERT_EQ(m.args.size(), 2u);
  expectRecord(m.args[0], *b.dq, "diff_q");
  expectRecord(m.args[1], *b.dk, "diff_k");
  const emu::LaunchRecord& r = log[2];
  ASSERT_EQ(r.args.size(), 5u);
  expectRecord(r.args[3], *b.dq, "diff_q");
  expectRecord(r.args[4], *b.dk, "diff_k");
}

// The regions Reduce receives: after the per-cluster scratch and D, the dq
// region, then the key and value halves.
TEST_F(FlashBackwardLaunch, WorkspaceRegions) {
  Problem p;
  p.lens_q = p.lens_k = {250, 250, 250, 250};
  p.heads_q = 16;
  p.heads_kv = 8;
  p.head_size = 64;
  p.max_seq_q = 512;
  const std::vector<emu::LaunchRecord> log = launch(p);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].dim.y, 8u);
  const char* base = static_cast<const char*>(log[0].args[0].ptr);
  EXPECT_EQ(static_cast<const char*>(log[2].args[0].ptr) - base, int64_t{4242688} * 4);
  EXPECT_EQ(static_cast<const char*>(log[2].args[1].ptr) - base, int64_t{5815552} * 4);
  EXPECT_EQ(static_cast<const char*>(log[2].args[2].ptr) - base, (int64_t{5815552} + 1000 * 16 * 64) * 4);
}

// A refused configuration or launch ends the call in EXECUTION_FAILED at that
// kernel; the later kernels are not launched.
TEST_F(FlashBackwardLaunch, RefusedLaunches) {
  ForwardCall f{Problem{}};
  BackwardCall b(f, handle);
  const std::string refused = "Check failed: launch configuration refused (code " +
                              std::to_string(static_cast<int>(vuskErrorUnknown)) + ") before invoke kernel ";
  const char* texts[3] = {"QDXUnionXFlashAttentionBackwardComputeD<<<k_dim, f_type, queue>>>",
                          "QDXUnionXFlashAttentionBackwardSplitK<<<k_dim, f_type, queue>>>",
                          "QDXUnionXFlashAttentionBackwardReduce<<<k_dim, f_type, queue>>>"};
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    restartLog();
    emu::clearLaunchLog();
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown, stage);
    EXPECT_EQ(b.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::errorLine(refused + texts[stage]));
    EXPECT_EQ(emu::launchCount(), static_cast<size_t>(stage));
    restartLog();
    emu::clearLaunchLog();
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown, stage);
    EXPECT_EQ(b.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::errorLine(std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown) +
                                              " after invoke kernel " + texts[stage]));
    EXPECT_EQ(emu::launchCount(), static_cast<size_t>(stage + 1));
  }
  // No cluster: MISMATCH from the policy, nothing launched.
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  restartLog();
  emu::clearLaunchLog();
  EXPECT_EQ(b.run(handle), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraFlashAttentionBackward] failed to choose kernel to launch.At least "
                                            "one cluster is needed."));
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(FlashBackwardLaunch, FourteenKernelsRegistered) {
  for (bool bf16 : {false, true}) {
    training_test::expectRegistered(computeD(128, 128, bf16), 7);
    training_test::expectRegistered(computeD(64, 256, bf16), 7);
    for (bool large : {false, true}) {
      training_test::expectRegistered(mainKernel(true, large, bf16), 30);
      training_test::expectRegistered(mainKernel(false, large, bf16), 28);
    }
    training_test::expectRegistered(reduceKernel(bf16), 8);
  }
  training_test::expectNoRegistrationProblem("FlashAttention");
}

}  // namespace
