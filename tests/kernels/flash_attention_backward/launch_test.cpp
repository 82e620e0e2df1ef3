// How ovraFlashAttentionBackward launches: the cluster split over batch and
// heads (at most 12 clusters), ComputeD then SplitK or SplitQ then Reduce on
// one Union1 configuration, the instances by head size and data type, every
// argument in order (the by-value Tensor records, the stream words high
// before low, the window), the workspace regions, refused launches, and the
// fourteen kernels.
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
  // The two tile numbers are spliced into the device name between fixed pieces. For example,
  // computeD(128, 128, false) is the name registered for ComputeD<128, 128, half> in
  // FourteenKernelsRegistered.
  const std::string v = "ILi" + std::to_string(a) + "ELi" + std::to_string(b) + "E";
  // The bfloat16 and half variants differ in more than the type piece: the back-reference letters
  // after the type change too, so each variant is written out in full.
  return bf16 ? "_Z39QDXUnionXFlashAttentionBackwardComputeD" + v + "15__kesh_bfloat16EvPv6TensorS2_S2_S2_Pff"
              : "_Z39QDXUnionXFlashAttentionBackwardComputeD" + v + "DhEvPv6TensorS1_S1_S1_Pff";
}
// split_q picks SplitQ or SplitK, and with it the trailing pair (1, 4 or 4, 1) and a longer or
// shorter parameter tail. large swaps the first and third tile numbers, giving 128, 128, 256
// instead of 256, 128, 128.
std::string mainKernel(bool split_q, bool large, bool bf16) {
  const std::string name = split_q ? "SplitQ" : "SplitK";
  const std::string v =
      std::string(large ? "ILi128ELi128ELi256E" : "ILi256ELi128ELi128E") + (split_q ? "Li1ELi4E" : "Li4ELi1E");
  // The SplitQ tail has two more characters than the SplitK one, matching the 30 and 28 argument
  // counts checked by the tests below.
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

// Reinterprets a by-value launch argument as a Tensor. A size mismatch is reported as a test
// failure and the bytes are not copied.
Tensor record(const emu::LaunchArg& a) {
  Tensor t;
  EXPECT_EQ(a.bytes.size(), sizeof(Tensor));
  if (a.bytes.size() == sizeof(Tensor)) std::memcpy(static_cast<void*>(&t), a.bytes.data(), sizeof t);
  return t;
}

// The record of a tensor argument: rank, sizes and strides of its
// descriptor, the empty record's values elsewhere, its device pointer.
void expectRecord(const emu::LaunchArg& a, const flash_test::DeviceTensor& t, const char* what) {
  // Every expected record is dense: strides are rebuilt from the innermost dimension outward. For
  // dims {8, 2, 16} the loop yields strides 1, then 16, then 32.
  const Tensor r = record(a);
  SCOPED_TRACE(what);
  EXPECT_EQ(r.dim, static_cast<int32_t>(t.dims.size()));
  int64_t stride = 1;
  for (int i = static_cast<int>(t.dims.size()) - 1; i >= 0; --i) {
    EXPECT_EQ(r.dims[i], t.dims[i]);
    EXPECT_EQ(r.strides[i], stride);
    stride *= t.dims[i];
  }
  // Unused dimension slots past the rank must be zero. Only dims are checked here, not the strides
  // of those slots.
  for (size_t i = t.dims.size(); i < 8; ++i) EXPECT_EQ(r.dims[i], 0);
  // Every record, full or empty, carries aux[0] 1, the other aux words 0 and reserved0 2.
  // ClusterSplit shows the split record using aux differently.
  EXPECT_EQ(r.aux[0], 1);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(r.aux[i], 0);
  EXPECT_EQ(r.reserved0, 2);
  EXPECT_EQ(r.reserved1, 0);
  EXPECT_EQ(r.data, t.ptr);
}

// The empty record claims rank 8 but only slot 0 is 1; every other dims, strides and aux word is
// 0, and there is no data pointer.
void expectEmptyRecord(const emu::LaunchArg& a) {
  const Tensor r = record(a);
  EXPECT_EQ(r.dim, 8);
  EXPECT_EQ(r.dims[0], 1);
  EXPECT_EQ(r.strides[0], 1);
  EXPECT_EQ(r.aux[0], 1);
  // OR-ing the three words checks that all of them are zero in a single expectation.
  for (int i = 1; i < 8; ++i) EXPECT_EQ(r.dims[i] | r.strides[i] | r.aux[i], 0);
  EXPECT_EQ(r.reserved0, 2);
  EXPECT_EQ(r.reserved1, 0);
  EXPECT_EQ(r.data, nullptr);
}

// Runs on the dry handle, so launches are logged by the emulator and not computed.
class FlashBackwardLaunch : public flash_test::DryFlashTest {
 protected:
  // The backward's launches for problem p under the current cluster limit.
  std::vector<emu::LaunchRecord> launch(const Problem& p) {
    ForwardCall f(p);
    BackwardCall b(f, handle);
    // The log is cleared after both calls are built, so the result holds only the launches made by
    // b.run.
    emu::clearLaunchLog();
    EXPECT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
    return emu::launchLog();
  }
};

// Clusters first over batch slices (gcd of batch and the limit), then heads.
TEST_F(FlashBackwardLaunch, ClusterSplit) {
  // The input columns come first; batch_split, head_split and clusters are the expected results.
  struct Row {
    int batch, limit, heads;
    int batch_split, head_split, clusters;
  };
  // Traced with the last row: the limit of 16 is first held to 12 clusters; gcd(16, 12) gives 4
  // batch slices, and 12 / 4 gives 3 head slices. Row 3 8 2: gcd 1, so the 2 heads alone give 2
  // clusters.
  const Row rows[] = {
      {4, 8, 16, 4, 2, 8}, {3, 8, 2, 1, 2, 2},  {6, 8, 16, 2, 4, 8},    {12, 8, 3, 4, 2, 8},
      {2, 8, 1, 2, 1, 2},  {5, 1, 32, 1, 1, 1}, {16, 16, 16, 4, 3, 12},  // never beyond the 12 clusters sized
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.batch) + " " + std::to_string(r.limit) + " " + std::to_string(r.heads));
    ASSERT_TRUE(emu::setClusterLimit(0, r.limit));
    Problem p;
    // Every sequence has length 2, so the batch count is the row's batch.
    p.lens_q = p.lens_k = std::vector<int>(r.batch, 2);
    p.heads_q = p.heads_kv = r.heads;
    const std::vector<emu::LaunchRecord> log = launch(p);
    ASSERT_EQ(log.size(), 2u);  // no grouped heads: no Reduce
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    // ComputeD and the main kernel share one configuration: Union1, x 4, the cluster count in y,
    // on the handle's queue.
    for (const emu::LaunchRecord& l : log) {
      EXPECT_EQ(l.type, VUSK_FUNC_TYPE_UNION1);
      EXPECT_EQ(l.dim.x, 4u);
      EXPECT_EQ(l.dim.y, static_cast<uint32_t>(r.clusters));
      EXPECT_EQ(l.dim.z, 1u);
      EXPECT_EQ(l.queue, queue);
    }
    // ComputeD's fifth argument is the split record: rank 3, aux holding batch slices, head slices
    // and 1 sequence slice, with no data pointer.
    const Tensor split = record(log[0].args[4]);
    EXPECT_EQ(split.dim, 3);
    EXPECT_EQ(split.aux[0], r.batch_split);
    EXPECT_EQ(split.aux[1], r.head_split);
    EXPECT_EQ(split.aux[2], 1);
    for (int i = 3; i < 8; ++i) EXPECT_EQ(split.aux[i], 0);
    EXPECT_EQ(split.data, nullptr);
    EXPECT_EQ(split.reserved0, 2);
    EXPECT_EQ(split.reserved1, 0);
    // Only the first 180 bytes of the two by-value records are compared.
    EXPECT_EQ(std::memcmp(log[1].args[10].bytes.data(), log[0].args[4].bytes.data(), 180), 0);  // the same record
  }
}

// ComputeD and the main kernel by head size; SplitK only without mask and
// window; Reduce for grouped heads; the element type from diff_out.
TEST_F(FlashBackwardLaunch, KernelChoice) {
  struct Row {
    ovraAttentionMaskMode_t mode;
    int left, right;
    bool split_q;
    // The window columns are only checked when split_q is set.
    int win_l, win_r;  // SplitQ's window; max_seq_kv is 5
  };
  // Traced: causal with (-1, -1) becomes left max_seq_kv 5 and right 0. A right of 0 alone is
  // enough to leave SplitK. Left 16 with right -1 gives (16, 5), so -1 stands for max_seq_kv.
  // Causal overrides a right of 9 with 0.
  const Row rows[] = {
      {OVRA_ATTN_MASK_NONE, -1, -1, false, 0, 0}, {OVRA_ATTN_MASK_CAUSAL, -1, -1, true, 5, 0},
      {OVRA_ATTN_MASK_NONE, -1, 0, true, 5, 0},   {OVRA_ATTN_MASK_NONE, 16, -1, true, 16, 5},
      {OVRA_ATTN_MASK_CAUSAL, 2, 9, true, 2, 0},
  };
  // 2 types times 2 head sizes times 2 kv head counts times 5 rows gives 40 backward calls.
  for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (int head_size : {128, 129}) {
      for (int heads_kv : {2, 1}) {
        for (const Row& r : rows) {
          // 129 already counts as large and selects the 256-wide instances.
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
          // With one kv head the query heads share it, and Reduce is appended as the third launch.
          ASSERT_EQ(log.size(), heads_kv == 1 ? 3u : 2u);
          EXPECT_EQ(log[0].kernel, large ? computeD(64, 256, bf16) : computeD(128, 128, bf16));
          EXPECT_EQ(log[1].kernel, mainKernel(r.split_q, large, bf16));
          if (r.split_q) {
            // SplitQ takes the two window ints at 24 and 25, which SplitK lacks.
            ASSERT_EQ(log[1].args.size(), 30u);
            EXPECT_EQ(log[1].args[24].i, r.win_l);
            EXPECT_EQ(log[1].args[25].i, r.win_r);
          } else {
            ASSERT_EQ(log[1].args.size(), 28u);
            EXPECT_EQ(log[1].args[26].i, 0);  // not causal
          }
          if (heads_kv == 1) {
            EXPECT_EQ(log[2].kernel, reduceKernel(bf16));
            ASSERT_EQ(log[2].args.size(), 8u);
            EXPECT_EQ(log[2].args[6].i, 2);  // head_group
            EXPECT_EQ(log[2].args[7].i, 1);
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
  // Distinct word halves let the test tell the high and low words of key and offset apart.
  p.key = 0x0123456789abcdefull;
  p.offset = 0xfedcba9876543210ull;
  ForwardCall f(p);
  BackwardCall b(f, handle);
  emu::clearLaunchLog();
  ASSERT_EQ(b.run(handle), OVRA_STATUS_SUCCESS);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  // Four query heads over two kv heads need Reduce.
  ASSERT_EQ(log.size(), 3u);

  const emu::LaunchRecord& cd = log[0];
  ASSERT_EQ(cd.args.size(), 7u);
  EXPECT_EQ(cd.args[0].ptr, b.workspace);
  expectRecord(cd.args[1], *b.dout, "diff_out");
  expectRecord(cd.args[2], *f.out, "fwd_out");
  expectRecord(cd.args[3], *f.seq_q, "seq_offset_q");
  EXPECT_EQ(record(cd.args[4]).dim, 3);
  EXPECT_EQ(cd.args[5].ptr, f.lse->ptr);
  // ComputeD's float argument carries p_dropout (0.5 here).
  EXPECT_FLOAT_EQ(cd.args[6].f, 0.5);

  const emu::LaunchRecord& m = log[1];
  ASSERT_EQ(m.args.size(), 30u);
  // The main kernel's first eight records come in this order: gradients dq, dk, dv, then dout, q,
  // k, v and the forward output.
  const flash_test::DeviceTensor* records[8] = {b.dq.get(), b.dk.get(), b.dv.get(), b.dout.get(),
                                                f.q.get(),  f.k.get(),  f.v.get(),  f.out.get()};
  for (int i = 0; i < 8; ++i) expectRecord(m.args[i], *records[i], ("record " + std::to_string(i)).c_str());
  expectEmptyRecord(m.args[8]);
  expectEmptyRecord(m.args[9]);
  EXPECT_EQ(record(m.args[10]).aux[0], 2);  // split: 2 batch slices
  expectEmptyRecord(m.args[11]);
  expectRecord(m.args[12], *f.seq_q, "seq_offset_q");
  expectRecord(m.args[13], *f.seq_k, "seq_offset_kv");
  EXPECT_EQ(m.args[14].ptr, f.lse->ptr);
  EXPECT_EQ(m.args[15].ptr, b.workspace);
  // The forward's returned dropout mask is passed by pointer; the next pointer slot is null in
  // this call.
  EXPECT_EQ(m.args[16].ptr, f.mask->ptr);
  EXPECT_EQ(m.args[17].ptr, nullptr);
  // Each 64-bit stream word is passed as two unsigned words, high before low: key, then offset.
  EXPECT_EQ(m.args[18].u, 0x01234567u);
  EXPECT_EQ(m.args[19].u, 0x89abcdefu);
  EXPECT_EQ(m.args[20].u, 0xfedcba98u);
  EXPECT_EQ(m.args[21].u, 0x76543210u);
  EXPECT_EQ(m.args[22].u, 7u);  // max_seq_kv before max_seq_q
  EXPECT_EQ(m.args[23].u, 4u);
  EXPECT_EQ(m.args[24].i, 7);  // causal: left max_seq_kv, right 0
  EXPECT_EQ(m.args[25].i, 0);
  // p_dropout comes before qk_scale.
  EXPECT_FLOAT_EQ(m.args[26].f, 0.5);
  EXPECT_FLOAT_EQ(m.args[27].f, 0.375);
  EXPECT_EQ(m.args[28].i, 1);
  EXPECT_EQ(m.args[29].i, 0);

  const emu::LaunchRecord& r = log[2];
  ASSERT_EQ(r.args.size(), 8u);
  // Reduce's first three arguments are workspace pointers (see WorkspaceRegions); the gradient
  // records follow.
  expectRecord(r.args[3], *b.dq, "diff_q");
  expectRecord(r.args[4], *b.dk, "diff_k");
  expectRecord(r.args[5], *b.dv, "diff_v");
  EXPECT_EQ(r.args[6].i, 2);
  EXPECT_EQ(r.args[7].i, 1);
}

// The regions Reduce receives: after the per-cluster scratch and D, the dq
// region, then the key and value halves.
TEST_F(FlashBackwardLaunch, WorkspaceRegions) {
  Problem p;
  // 1000 key rows in total, 16 query heads over 8 kv heads, and head size 64.
  p.lens_q = p.lens_k = {250, 250, 250, 250};
  p.heads_q = 16;
  p.heads_kv = 8;
  p.head_size = 64;
  p.max_seq_q = 512;
  const std::vector<emu::LaunchRecord> log = launch(p);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[2].dim.y, 8u);
  // Offsets are measured from the workspace pointer ComputeD received; the expected counts are
  // multiplied by 4 bytes per float.
  const char* base = static_cast<const char*>(log[0].args[0].ptr);
  EXPECT_EQ(static_cast<const char*>(log[2].args[0].ptr) - base, int64_t{4242688} * 4);
  EXPECT_EQ(static_cast<const char*>(log[2].args[1].ptr) - base, int64_t{5815552} * 4);
  // The value half begins 1000 * 16 * 64 floats after the key half, so it is sized by query heads
  // and not kv heads.
  EXPECT_EQ(static_cast<const char*>(log[2].args[2].ptr) - base, (int64_t{5815552} + 1000 * 16 * 64) * 4);
}

// A refused configuration or launch ends the call in EXECUTION_FAILED at that
// kernel; the later kernels are not launched.
TEST_F(FlashBackwardLaunch, RefusedLaunches) {
  // The default problem launches ComputeD, SplitK and Reduce, matching the three texts.
  ForwardCall f{Problem{}};
  BackwardCall b(f, handle);
  const char* texts[3] = {"QDXUnionXFlashAttentionBackwardComputeD<<<k_dim, f_type, queue>>>",
                          "QDXUnionXFlashAttentionBackwardSplitK<<<k_dim, f_type, queue>>>",
                          "QDXUnionXFlashAttentionBackwardReduce<<<k_dim, f_type, queue>>>"};
  for (int stage = 0; stage < 3; ++stage) {
    SCOPED_TRACE(stage);
    restartLog();
    emu::clearLaunchLog();
    // The fault hits the stage-th push of a configuration, so earlier kernels have already
    // launched.
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown, stage);
    EXPECT_EQ(b.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::failedLaunchLine(emu::FaultSite::PushConfiguration, texts[stage]));
    EXPECT_EQ(emu::launchCount(), static_cast<size_t>(stage));
    restartLog();
    emu::clearLaunchLog();
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown, stage);
    EXPECT_EQ(b.run(handle), OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(logText(), ovra_test::failedLaunchLine(emu::FaultSite::Launch, texts[stage]));
    // A refused launch is still counted, hence stage + 1.
    EXPECT_EQ(emu::launchCount(), static_cast<size_t>(stage + 1));
  }
  // No cluster: MISMATCH from the policy, nothing launched.
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  // The log is cleared again so the only expected line is the policy's Error.
  restartLog();
  emu::clearLaunchLog();
  EXPECT_EQ(b.run(handle), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(logText(), ovra_test::errorLine("[ovraFlashAttentionBackward] failed to choose kernel to launch.At least "
                                            "one cluster is needed."));
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(FlashBackwardLaunch, FourteenKernelsRegistered) {
  using ovra_test::stubOf;
  // Each entry pairs a device name and its argument count (7, 30, 28 or 8) with the host stub of
  // one instance.
  ovra_test::expectRegistered(
      {
          {computeD(128, 128, false), 7, stubOf(&QDXUnionXFlashAttentionBackwardComputeD<128, 128, half>)},
          {computeD(128, 128, true), 7, stubOf(&QDXUnionXFlashAttentionBackwardComputeD<128, 128, __kesh_bfloat16>)},
          {computeD(64, 256, false), 7, stubOf(&QDXUnionXFlashAttentionBackwardComputeD<64, 256, half>)},
          {computeD(64, 256, true), 7, stubOf(&QDXUnionXFlashAttentionBackwardComputeD<64, 256, __kesh_bfloat16>)},
          {mainKernel(true, false, false), 30,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitQ<256, 128, 128, 1, 4, half>)},
          {mainKernel(true, false, true), 30,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitQ<256, 128, 128, 1, 4, __kesh_bfloat16>)},
          {mainKernel(true, true, false), 30,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitQ<128, 128, 256, 1, 4, half>)},
          {mainKernel(true, true, true), 30,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitQ<128, 128, 256, 1, 4, __kesh_bfloat16>)},
          {mainKernel(false, false, false), 28,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitK<256, 128, 128, 4, 1, half>)},
          {mainKernel(false, false, true), 28,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitK<256, 128, 128, 4, 1, __kesh_bfloat16>)},
          {mainKernel(false, true, false), 28,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, half>)},
          {mainKernel(false, true, true), 28,
           stubOf(&QDXUnionXFlashAttentionBackwardSplitK<128, 128, 256, 4, 1, __kesh_bfloat16>)},
          {reduceKernel(false), 8, stubOf(&QDXUnionXFlashAttentionBackwardReduce<64, half>)},
          {reduceKernel(true), 8, stubOf(&QDXUnionXFlashAttentionBackwardReduce<64, __kesh_bfloat16>)},
      },
      "FlashAttention");
}

}  // namespace
