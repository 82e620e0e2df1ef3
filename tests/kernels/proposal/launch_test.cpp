// How the two proposal operators launch: kernel, task type and dims from
// the device facts, every argument, launches the runtime refuses (a status,
// never success with nothing launched), device facts of zero, and the
// load-time registration of the four region-proposal kernels.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kernels/proposal/proposal_call.h"

namespace {

using ovra_test::errorLine;
using proposal_test::FpnCall;
using proposal_test::FpnParams;
using proposal_test::ProposalCall;
using proposal_test::ProposalParams;
using proposal_test::Tensor;

// Exact kernel names, compared against launch records and the registration list.
const char* const kBlock = "_Z22QDXKernelProposalBlockPvS_S_S_S_iiiiiiffffffffi14ovraDataType_t";
const char* const kUnion = "_Z17QDXKernelProposalPvS_S_S_S_iiiiiiffffffffi14ovraDataType_t";
const char* const kFpn = "_Z17proposalKernelFpnPvS_S_S_S_S_S_S_S_S_S_S_S_S_jjjjjjjjjjiiiifffffiii14ovraDataType_t";
const char* const kSiam = "_Z20QDXKernelSiamRPNPostPvS_S_S_S_S_S_S_iiiiifff14ovraDataType_t";

class ProposalLaunch : public proposal_test::HostTest {};

// Expected task type and the x and y launch dims.
struct Dims {
  vuskFunctionType_t type;
  uint32_t x, y;
};

TEST_F(ProposalLaunch, SingleLevelKernelAndDims) {
  struct Row {
    const char* name;
    int job_limit, cluster_limit, batch;
    const char* kernel;
    Dims dims;
  };
  // Job limit 1 picks the block kernel with y = min(batch, cluster limit), e.g. batch 5 with limit
  // 2 gives 2. Higher job limits pick the union kernel with x 4 and the same y rule, even at job
  // limit 32.
  const Row rows[] = {
      {"job limit 1: block tasks, one row per element", 1, 8, 3, kBlock, {VUSK_FUNC_TYPE_BLOCK, 1, 3}},
      {"job limit 1: rows capped by the cluster limit", 1, 2, 5, kBlock, {VUSK_FUNC_TYPE_BLOCK, 1, 2}},
      {"job limit 4: union tasks", 4, 8, 16, kUnion, {VUSK_FUNC_TYPE_UNION1, 4, 8}},
      {"job limit 32: still Union1", 32, 8, 2, kUnion, {VUSK_FUNC_TYPE_UNION1, 4, 2}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    ProposalParams p;
    p.batch_size = row.batch;
    ProposalCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
    proposal_test::expectLaunch(proposal_test::onlyLaunch(), row.kernel, row.dims.type, row.dims.x, row.dims.y);
  }
}

// The 21 arguments: five pointers, the descriptor's fields in order, the data type.
TEST_F(ProposalLaunch, SingleLevelArguments) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    SCOPED_TRACE(dtype);
    ProposalParams p;
    p.dtype = dtype;
    p.top_thresh = 33, p.im_min_h = 1.5f, p.im_min_w = 2.5f, p.nms_scale = 0.25f, p.stride = 8;
    p.nms_thresh = 0.45f, p.im_h = 600.7f, p.im_w = 800.25f, p.scale = 1.75f, p.is_fix8 = 1;
    ProposalCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
    const emu::LaunchRecord r = proposal_test::onlyLaunch();
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    EXPECT_EQ(r.queue, queue);
    // The pointer order is new box, box deltas, scores, anchors, workspace.
    ASSERT_EQ(r.args.size(), 21u);
    const void* ptrs[5] = {c.new_box_ptr, c.bbox_ptr, c.scores_ptr, c.anchors_ptr, c.workspace_ptr};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << i;
    // The default shape is batch 2, height 4, width 5 and anchor 3 (4 * 5 * 3 = 60 positions),
    // followed by 8 and the top_thresh of 33 set above.
    const int ints[6] = {2, 4, 5, 3, 8, 33};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.args[5 + i].i, ints[i]) << 5 + i;
    // The floats arrive unrounded; im_h 600.7 keeps its fraction here, with no integer truncation.
    const float floats[8] = {1.5f, 2.5f, 0.25f, 8, 0.45f, 600.7f, 800.25f, 1.75f};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(static_cast<float>(r.args[11 + i].f), floats[i]) << 11 + i;
    // is_fix8 comes after the floats, and the data type comes last, for both dtypes.
    EXPECT_EQ(r.args[19].i, 1);
    EXPECT_EQ(r.args[20].i, dtype);
  }
}

TEST_F(ProposalLaunch, PyramidKernelAndDims) {
  struct Row {
    const char* name;
    int job_limit, cluster_limit, batch;
    Dims dims;
  };
  // Job limit 1 gives block tasks with y = min(cluster limit, batch), e.g. 6 capped to 4. Any
  // higher job limit gives Union1 with dims 4 x 1, whatever the batch.
  const Row rows[] = {
      {"job limit 1: block rows min(cluster limit, batch)", 1, 4, 2, {VUSK_FUNC_TYPE_BLOCK, 1, 2}},
      {"job limit 1: capped by the cluster limit", 1, 4, 6, {VUSK_FUNC_TYPE_BLOCK, 1, 4}},
      {"job limit 4", 4, 8, 6, {VUSK_FUNC_TYPE_UNION1, 4, 1}},
      {"job limit 16: one cluster all the same", 16, 8, 6, {VUSK_FUNC_TYPE_UNION1, 4, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    FpnParams p;
    p.batch = row.batch;
    FpnCall c(handle, p);
    expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
    proposal_test::expectLaunch(proposal_test::onlyLaunch(), kFpn, row.dims.type, row.dims.x, row.dims.y);
  }
}

// The 37 arguments. Slots from `level` on pass their pointers as given and
// zero heights and widths.
TEST_F(ProposalLaunch, PyramidArguments) {
  FpnParams p;
  p.dtype = OVRA_DTYPE_HALF;
  p.nms_num = 64, p.topk_num = 17, p.im_min_h = 3.5f, p.im_min_w = 0.5f, p.nms_thresh = 0.7f, p.to_remove = 1;
  p.im_h = 600, p.im_w = 1000;
  FpnCall c(handle, p);
  // Slot 3 lies beyond the three levels used, yet its pointer reaches the kernel unchanged; slot
  // 4, left null, stays null.
  Tensor spare(OVRA_DTYPE_HALF, {4});
  c.bbox_ptr[3] = spare.ptr;  // a level slot the call does not use
  expectCall([&] { return c.run(); }, OVRA_STATUS_SUCCESS, "");
  const emu::LaunchRecord r = proposal_test::onlyLaunch();
  ASSERT_EQ(r.args.size(), 37u);
  for (int l = 0; l < 5; ++l) {
    EXPECT_EQ(r.args[l].ptr, c.bbox_ptr[l]) << l;
    EXPECT_EQ(r.args[5 + l].ptr, c.scores_ptr[l]) << l;
  }
  EXPECT_EQ(r.args[3].ptr, spare.ptr);
  EXPECT_EQ(r.args[4].ptr, nullptr);
  EXPECT_EQ(r.args[10].ptr, c.anchors_ptr);
  EXPECT_EQ(r.args[11].ptr, c.new_box_ptr);
  EXPECT_EQ(r.args[12].ptr, c.new_score_ptr);
  EXPECT_EQ(r.args[13].ptr, c.workspace_ptr);
  // Heights 8, 4, 2 come first, then widths 10, 5, 3, with zeros in the two unused slots of each.
  const uint64_t hw[10] = {8, 4, 2, 0, 0, 10, 5, 3, 0, 0};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(r.args[14 + i].u, hw[i]) << 14 + i;
  const int ints[4] = {2, 3, 64, 17};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(r.args[24 + i].i, ints[i]) << 24 + i;
  // im_min_h 3.5, im_min_w 0.5 and nms_thresh 0.7 pass through as set.
  const float floats[5] = {3.5f, 0.5f, 1.0f, 0.7f, 1.0f};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(static_cast<float>(r.args[28 + i].f), floats[i]) << 28 + i;
  // Image height and width are passed as integers after the floats.
  EXPECT_EQ(r.args[33].i, 600);
  EXPECT_EQ(r.args[34].i, 1000);
  EXPECT_EQ(r.args[35].i, 3);
  EXPECT_EQ(r.args[36].i, OVRA_DTYPE_HALF);
}

// A configuration the runtime does not take, or a launch it refuses, ends
// the call with EXECUTION_FAILED and its line.
TEST_F(ProposalLaunch, RefusedLaunchesAreFailures) {
  // Both fault sites are tried under both job limits. The expected line names the kernel that job
  // limit selects for the single-level operator, while the pyramid always uses one kernel.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    for (int job_limit : {1, 8}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(site)) + " / job limit " + std::to_string(job_limit));
      ASSERT_TRUE(emu::setJobLimit(0, job_limit));
      {
        ProposalCall c(handle, ProposalParams());
        emu::injectFault(site, vuskErrorUnknown);
        expectCall([&] { return c.run(); }, OVRA_STATUS_EXECUTION_FAILED,
                   proposal_test::failedLaunchLine(site, job_limit == 1 ? "QDXKernelProposalBlock" : "QDXKernelProposal"));
      }
      {
        FpnCall c(handle, FpnParams());
        emu::injectFault(site, vuskErrorUnknown);
        expectCall([&] { return c.run(); }, OVRA_STATUS_EXECUTION_FAILED,
                   proposal_test::failedLaunchLine(site, "proposalKernelFpn"));
      }
      // Faults are cleared after both calls, so the next iteration starts without one.
      emu::clearFaults();
    }
  }
}

// No cores per cluster or a cluster limit of 0 leave dims the runtime
// refuses: a status and an Error line, never success.
TEST_F(ProposalLaunch, DeviceFactsOfZero) {
  struct Row {
    const char* name;
    int attribute_518, cluster_limit, job_limit;
  };
  const Row rows[] = {{"no cores, union tasks", 0, 8, 8}, {"cluster limit 0, union", 4, 0, 8}, {"cluster limit 0, block", 4, 0, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row resets the emulator and then reapplies dry mode and all three settings, so no row
    // inherits the previous row's zero.
    emu::reset();
    emu::setDryMode(true);
    ASSERT_TRUE(emu::setDeviceAttribute(0, 518, row.attribute_518));
    ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    ASSERT_TRUE(emu::setJobLimit(0, row.job_limit));
    ProposalCall c(handle, ProposalParams());
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
    const std::vector<std::string> lines = ovra_test::logBodies(log.text());
    ASSERT_EQ(lines.size(), 1u);
    // The refusal must log exactly one line, starting with the runtime-check prefix.
    EXPECT_EQ(lines[0].rfind("[Error]: Check failed: Found ", 0), 0u) << lines[0];
  }
}

// An empty batch of the pyramid: Union1 runs and writes nothing; block
// tasks {1, 0, 1} are refused by the runtime.
TEST_F(ProposalLaunch, PyramidEmptyBatch) {
  // With batch 0, Union1 gets y = 1 and succeeds, while block tasks get y = min(cluster limit, 0)
  // = 0 and are refused.
  for (int job_limit : {8, 1}) {
    SCOPED_TRACE(job_limit);
    ASSERT_TRUE(emu::setJobLimit(0, job_limit));
    FpnParams p;
    p.batch = 0;
    FpnCall c(handle, p);
    // The log is cleared first, so onlyLaunch sees this call's launch even when the runtime
    // refused it.
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture log;
    EXPECT_EQ(c.run(), job_limit == 1 ? OVRA_STATUS_EXECUTION_FAILED : OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = proposal_test::onlyLaunch();
    // The expected error text embeds the runtime's string for the error recorded on that launch.
    EXPECT_EQ(log.text(), job_limit == 1 ? errorLine("Check failed: Found " + std::string(vuskGetErrorStr(r.error)) +
                                                     " after invoke kernel proposalKernelFpn")
                                         : "");
    EXPECT_EQ(r.dim.y, job_limit == 1 ? 0u : 1u);
  }
}

// All four kernels must be registered with their argument counts: 37 for the pyramid, 17 for the
// fourth, and 21 for both single-level kernels.
TEST(ProposalRegistration, ImagesKnowTheirKernels) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  for (const char* name : {kBlock, kUnion, kFpn, kSiam}) {
    SCOPED_TRACE(name);
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == name; });
    ASSERT_NE(it, kernels.end());
    EXPECT_EQ(it->nargs, std::string(name) == kFpn ? 37 : std::string(name) == kSiam ? 17 : 21);
  }
  // No registration problem may mention these kernels, under any of the three spellings checked.
  for (const std::string& problem : emu::registrationProblems()) {
    EXPECT_EQ(problem.find("Proposal"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("proposal"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("SiamRPN"), std::string::npos) << problem;
  }
}

}  // namespace
