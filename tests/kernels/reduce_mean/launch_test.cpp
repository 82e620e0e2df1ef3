// Reduce mean as the launch log shows it (dry): which kernel each case runs,
// its dimensions and arguments, the per-row and per-slice address steps past
// 4 GiB, the fixed-point record, and launches the runtime refuses.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "reduce_mean_test_util.h"

namespace {

using namespace reduce_mean_test;

// The fixture adds nothing to ReduceMeanTest; each test runs a call and reads back its launch
// records.
class ReduceMeanLaunch : public ReduceMeanTest {};

// The final error line of every call whose launch fails.
const char* const kFailedToRun = "[ovraReduceMean] failed to run.";

// Checks only the six position, scale and offset fields; the round mode is left unchecked.
void expectNeutral(const quantizeInfo& q) {
  EXPECT_EQ(q.a_position, 0);
  EXPECT_EQ(q.a_scale, 1.0f);
  EXPECT_EQ(q.a_offset, 0);
  EXPECT_EQ(q.c_position, 0);
  EXPECT_EQ(q.c_scale, 1.0f);
  EXPECT_EQ(q.c_offset, 0);
}

TEST_F(ReduceMeanLaunch, OneDimensional) {
  // {1,2,1} over axis 1 folds to left 1, mid 2, right 1, which is the 1-D case.
  const Outcome out = runCall(meanCall(OVRA_DTYPE_FLOAT, {1, 2, 1}, {1}));
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  ASSERT_EQ(out.launches.size(), 1u);
  const emu::LaunchRecord& r = out.launches[0];
  EXPECT_EQ(kernelOf(r), "QDXUnion1ReduceMean1DPipelineMeanValue<float, float>");
  EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
  EXPECT_EQ(r.dim.x, 8u);  // every core of both clusters takes a part of the run
  EXPECT_EQ(r.dim.y, 1u);
  EXPECT_EQ(r.dim.z, 1u);
  EXPECT_EQ(r.queue, out.queue);
  EXPECT_EQ(argPtr(r, 0), out.input);
  EXPECT_EQ(argPtr(r, 1), out.output);
  // Argument 2 is the index output, null because no indices are asked for.
  EXPECT_EQ(argPtr(r, 2), nullptr);
  EXPECT_EQ(r.args[3].ptr, out.workspace);
  // 32 is 4 for each of the 8 cores in dim.x.
  EXPECT_EQ(out.workspace_size, 32u);
  EXPECT_EQ(argU(r, 4), 2u);      // mid
  EXPECT_EQ(argU(r, 5), 8u);      // split_mid
  EXPECT_EQ(argU(r, 6), 61376u);  // block_mid: two blocks in 480 KiB - 512 bytes
  EXPECT_EQ(r.args[7].f, 0.0);    // pnorm
  EXPECT_EQ(r.args[8].f, 1.0);    // alpha
  EXPECT_EQ(r.args[9].f, 0.0);    // beta
  EXPECT_EQ(r.args[10].i, 0);     // tensor_indices
  expectNeutral(argQuant(r, 11));
}

// One launch per row, each at its own row and output element; 64-bit steps.
TEST_F(ReduceMeanLaunch, ShortLeftOneDimensionalRows) {
  struct Row {
    ovraDataType_t dtype;
    std::vector<int> dims;
  };
  // The float row has 4 rows of 2^29 elements, 2 GiB each, so rows 2 and 3 start 4 GiB and 6 GiB
  // into the input, past 32 bits.
  for (const Row& row : {Row{OVRA_DTYPE_HALF, {3, 20961}}, Row{OVRA_DTYPE_FLOAT, {4, 1 << 29}}}) {
    const Outcome out = runCall(meanCall(row.dtype, row.dims, {1}));
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    const size_t rows = static_cast<size_t>(row.dims[0]), mid = static_cast<size_t>(row.dims[1]);
    const size_t size = dtypeSize(row.dtype);
    // There is one launch per row of left.
    ASSERT_EQ(out.launches.size(), rows);
    for (size_t i = 0; i < rows; ++i) {
      const emu::LaunchRecord& r = out.launches[i];
      EXPECT_EQ(r.error, vuskSuccess);
      // Computed in size_t, so the expected offset 3 * 2^29 * 4 does not wrap.
      EXPECT_EQ(argPtr(r, 0), out.input + i * mid * size);
      // Each row writes a single output element, one element size after the previous one.
      EXPECT_EQ(argPtr(r, 1), out.output + i * size);
      EXPECT_EQ(r.args[3].ptr, out.workspace);
      EXPECT_EQ(argU(r, 4), mid);
      // split_mid stays 8 for both shapes.
      EXPECT_EQ(argU(r, 5), 8u);
    }
  }
}

TEST_F(ReduceMeanLaunch, TwoDimensionalForms) {
  struct Row {
    std::vector<int> dims, axes;
    bool trans_input;
    unsigned n, mid, clusters;
  };
  // Reducing the last axis gives the left form, with trans_input true and n = left. Reducing axis
  // 0 gives the right form, with n = right and mid the first dimension: {64,65} over axis 0 gives
  // n 65 and mid 64. {5,30000,1} over axes 1 and 2 folds to left 5, mid 30000.
  const Row rows[] = {
      {{5, 100}, {1}, true, 5, 100, 1},      {{2, 20960}, {1}, true, 2, 20960, 2},
      {{2, 2}, {0}, false, 2, 2, 1},         {{64, 65}, {0}, false, 65, 64, 2},
      {{65, 64}, {0}, false, 64, 65, 2},     {{259, 128}, {1}, true, 259, 128, 1},
      {{260, 128}, {1}, true, 260, 128, 2},  {{5, 30000, 1}, {1, 2}, true, 5, 30000, 2},
  };
  for (const Row& row : rows) {
    for (ovraDataType_t dtype : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8}) {
      const Outcome out = runCall(meanCall(dtype, row.dims, row.axes));
      ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
      ASSERT_EQ(out.launches.size(), 1u);
      const emu::LaunchRecord& r = out.launches[0];
      // The INT8 instance appears as signed char in the kernel name, and the second type is float
      // in every row.
      EXPECT_EQ(kernelOf(r), std::string("QDXUnion1ReduceMean2DPipelineMeanValue<") +
                                 (dtype == OVRA_DTYPE_HALF    ? "half"
                                  : dtype == OVRA_DTYPE_FLOAT ? "float"
                                                              : "signed char") +
                                 ", float>");
      EXPECT_EQ(r.dim.x, 4u);
      EXPECT_EQ(r.dim.y, row.clusters) << row.n << ", " << row.mid;
      EXPECT_EQ(r.dim.z, 1u);
      EXPECT_EQ(argPtr(r, 0), out.input);
      EXPECT_EQ(argPtr(r, 1), out.output);
      EXPECT_EQ(argPtr(r, 2), nullptr);
      EXPECT_EQ(argU(r, 4), row.n);
      EXPECT_EQ(argU(r, 5), row.mid);
      EXPECT_EQ(argU(r, 6), row.clusters);  // split_left or split_right
      EXPECT_EQ(argU(r, 7), 1u);            // split_mid
      EXPECT_EQ(argU(r, 8), row.mid);       // block_mid
      // trans_input is read back as text.
      EXPECT_EQ(r.args[9].text(), row.trans_input ? "true" : "false");
      EXPECT_EQ(r.args[13].i, 1);  // reduce_op
      EXPECT_EQ(r.args[14].i, 0);  // tensor_indices
    }
  }
}

// Each slice of [mid, right] as a right-form launch on every cluster.
TEST_F(ReduceMeanLaunch, ShortLeftThreeDimensionalSlices) {
  struct Row {
    ovraDataType_t dtype;
    std::vector<int> dims;
  };
  // For {4,4194304,128} floats, each slice is 2^22*2^7*4 = 2 GiB, so slices 2 and 3 start past 4
  // GiB.
  const Row rows[] = {{OVRA_DTYPE_FLOAT, {3, 1960, 320}},
                      {OVRA_DTYPE_INT8, {2, 319, 16377}},
                      {OVRA_DTYPE_FLOAT, {4, 4194304, 128}}};
  for (const Row& row : rows) {
    const Outcome out = runCall(meanCall(row.dtype, row.dims, {1}));
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    const size_t slices = static_cast<size_t>(row.dims[0]), mid = static_cast<size_t>(row.dims[1]);
    const size_t right = static_cast<size_t>(row.dims[2]), size = dtypeSize(row.dtype);
    ASSERT_EQ(out.launches.size(), slices);
    for (size_t s = 0; s < slices; ++s) {
      const emu::LaunchRecord& r = out.launches[s];
      // Slices reuse the 2-D kernel whatever the element type, so only the name prefix is checked.
      EXPECT_EQ(kernelOf(r).rfind("QDXUnion1ReduceMean2DPipelineMeanValue<", 0), 0u);
      EXPECT_EQ(r.dim.y, 2u);
      EXPECT_EQ(argPtr(r, 0), out.input + s * mid * right * size);
      EXPECT_EQ(argPtr(r, 1), out.output + s * right * size);
      EXPECT_EQ(r.args[3].ptr, out.workspace);
      // right goes in the slot that holds left in the left form, and trans_input is false.
      EXPECT_EQ(argU(r, 4), right);
      EXPECT_EQ(argU(r, 5), mid);
      EXPECT_EQ(r.args[9].text(), "false");
    }
  }
}

TEST_F(ReduceMeanLaunch, ThreeDimensional) {
  struct Row {
    std::vector<int> dims, axes;
    std::string family;
    unsigned left, mid, right, left_block, mid_block, right_block;
  };
  // 7R2100: 2 clusters of 4 cores, 480 KiB of LRAM space (40 * 1024 floats a block).
  const Row rows[] = {
      {{2, 3, 4}, {1}, "LargeLeft", 2, 3, 4, 1280, 8, 4},
      {{20, 1, 1}, {1}, "LargeLeft", 20, 1, 1, 1, 128, 128},
      {{2, 1, 5}, {1}, "LargeLeft", 10, 1, 1, 1, 128, 128},
      {{8, 1000, 100}, {1}, "LargeLeft", 8, 1000, 100, 1, 408, 100},
      // Kernel mode 3 (many kept elements per core, a short reduced axis).
      {{8, 3, 5000}, {1}, "General", 8, 3, 5000, 1, 16, 2560},
      {{5, 2000, 300}, {1}, "LargeLeft", 5, 2000, 300, 1, 136, 300},
  };
  // {2,1,5} over axis 1 folds to left 10, mid 1, right 1 and, like {20,1,1}, gets blocks 1, 128,
  // 128. {8,1000,100} gets the blocks Blocks3D expects for that shape.
  for (const Row& row : rows) {
    const Outcome out = runCall(meanCall(OVRA_DTYPE_FLOAT, row.dims, row.axes));
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    // 3-D launches get no workspace.
    EXPECT_EQ(out.workspace_size, 0u);
    ASSERT_EQ(out.launches.size(), 1u);
    const emu::LaunchRecord& r = out.launches[0];
    EXPECT_EQ(kernelOf(r), "QDXUnion1ReduceMean3DPipeline" + row.family + "MeanValue<float, float>");
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, 2u);
    EXPECT_EQ(argPtr(r, 0), out.input);
    EXPECT_EQ(argPtr(r, 1), out.output);
    EXPECT_EQ(argPtr(r, 2), nullptr);
    EXPECT_EQ(argU(r, 3), row.left);
    EXPECT_EQ(argU(r, 4), row.mid);
    EXPECT_EQ(argU(r, 5), row.right);
    EXPECT_EQ(argU(r, 6), row.left_block);
    EXPECT_EQ(argU(r, 7), row.mid_block);
    EXPECT_EQ(argU(r, 8), row.right_block);
    // Arguments 12 and 13 are reduce_op and tensor_indices in the 3-D argument order shown in
    // RefusedLaunches.
    EXPECT_EQ(r.args[12].i, 1);
    EXPECT_EQ(r.args[13].i, 0);
  }
}

// What reaches the kernels: alpha and beta, and the fixed-point record by
// data type and cast mode, with the handle's round mode.
TEST_F(ReduceMeanLaunch, ScalarsAndFixedPointRecord) {
  const float alpha = 1.5f, beta = 0.25f;
  Call c;
  c.alpha = &alpha;
  c.beta = &beta;
  c.in_fixed = {3, 0.5f, 2};
  c.out_fixed = {4, 2.0f, 1};
  Outcome out = runCall(c);
  ASSERT_EQ(out.launches.size(), 1u);
  // Positions 10, 11 and 14 are alpha, beta and the record in the 3-D argument list shown in
  // RefusedLaunches.
  EXPECT_EQ(out.launches[0].args[10].f, 1.5);
  EXPECT_EQ(out.launches[0].args[11].f, 0.25);
  expectNeutral(argQuant(out.launches[0], 14));  // FLOAT under BYPASS

  struct Row {
    ovraReduceMeanCastMode_t mode;
    quantizeInfo expected;
  };
  // The symmetric mode zeroes both offsets; the asymmetric and bypass modes keep them.
  // HALF_OFF_ZERO reaches the record as 2.
  const Row rows[] = {
      {OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE, {-2, 1.5f, 0, 5, 0.25f, 0, 2}},
      {OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE, {-2, 1.5f, 7, 5, 0.25f, -3, 2}},
      {OVRA_REDUCE_MEAN_BYPASS_QUANTIZE, {-2, 1.5f, 7, 5, 0.25f, -3, 2}},
  };
  for (const Row& row : rows) {
    Call q;
    q.dtype = OVRA_DTYPE_INT8;
    q.cast_mode = row.mode;
    q.in_fixed = {-2, 1.5f, 7};
    q.out_fixed = {5, 0.25f, -3};
    q.round_mode = OVRA_ROUND_HALF_OFF_ZERO;
    out = runCall(q);
    ASSERT_EQ(out.launches.size(), 1u);
    const quantizeInfo a = argQuant(out.launches[0], 14);
    EXPECT_EQ(a.a_position, row.expected.a_position);
    EXPECT_EQ(a.a_scale, row.expected.a_scale);
    EXPECT_EQ(a.a_offset, row.expected.a_offset);
    EXPECT_EQ(a.c_position, row.expected.c_position);
    EXPECT_EQ(a.c_scale, row.expected.c_scale);
    EXPECT_EQ(a.c_offset, row.expected.c_offset);
    EXPECT_EQ(a.round_mode, row.expected.round_mode);
  }
  // A HALF call under NO_QUANTIZE ignores its input record and sends the neutral one.
  Call h;
  h.dtype = OVRA_DTYPE_HALF;
  h.cast_mode = OVRA_REDUCE_MEAN_NO_QUANTIZE;
  h.in_fixed = {3, 0.5f, 2};
  out = runCall(h);
  ASSERT_EQ(out.launches.size(), 1u);
  expectNeutral(argQuant(out.launches[0], 14));
}

// A launch the runtime refuses ends the call at once: earlier launches stay,
// later rows or slices are not launched.
TEST_F(ReduceMeanLaunch, RefusedLaunches) {
  // Every refused launch logs this prefix, then the failing launch expression as written in the
  // kernel call.
  const std::string found = std::string("Check failed: Found ") + vuskGetErrorStr(vuskErrorUnknown) +
                            " after invoke kernel ";
  // skip: launches that pass before the refused one.
  struct Row {
    std::vector<int> dims;
    int skip;
    std::string text;
  };
  // The two short-left rows fail at their second launch (skip 1), and the others fail at their
  // only launch. The expression text passes left or right according to the 2-D form.
  const Row rows[] = {
      {{3, 20961, 1}, 1,
       "(QDXUnion1ReduceMean1DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
       "(void *)new_output, (void *)new_index, (void *)new_workspace, mid, split_mid, block_mid, pnorm, alpha, beta, "
       "reduce_mean_desc->tensor_indices, quantize_info))"},
      {{3, 1960, 320}, 1,
       "(QDXUnion1ReduceMean2DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
       "(void *)new_output, (void *)new_index, (void *)new_workspace, right, mid, split_right, split_mid, "
       "block_mid, trans_input, pnorm, alpha, beta, reduce_mean_desc->reduce_op, "
       "reduce_mean_desc->tensor_indices, quantize_info))"},
      {{5, 100}, 0,
       "(QDXUnion1ReduceMean2DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
       "(void *)new_output, (void *)new_index, (void *)new_workspace, left, mid, split_left, split_mid, block_mid, "
       "trans_input, pnorm, alpha, beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, "
       "quantize_info))"},
      {{2, 3, 4}, 0,
       "(QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (char *)new_input, "
       "(char *)new_output, (char *)new_index, left, mid, right, left_block, mid_block, right_block, pnorm, alpha, "
       "beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, quantize_info))"},
      {{8, 3, 5000}, 0,
       "(QDXUnion1ReduceMean3DPipelineGeneralMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (char *)new_input, "
       "(char *)new_output, (char *)new_index, left, mid, right, left_block, mid_block, right_block, pnorm, alpha, "
       "beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, quantize_info))"},
  };
  for (const Row& row : rows) {
    // Makes the launch after skip successful launches fail with vuskErrorUnknown.
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown, row.skip);
    const Outcome out = runCall(meanCall(OVRA_DTYPE_HALF, row.dims, {1}));
    EXPECT_EQ(out.status, OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(out.log, errorLines({found + row.text, kFailedToRun}));
    // The refused launch is recorded too, as the last entry.
    ASSERT_EQ(out.launches.size(), static_cast<size_t>(row.skip + 1));
    for (int i = 0; i < row.skip; ++i) EXPECT_EQ(out.launches[i].error, vuskSuccess);
    EXPECT_NE(out.launches.back().error, vuskSuccess);
    // Cleared so that the next row starts with no injected fault.
    emu::clearFaults();
  }
  // A configuration the runtime refuses is not a success with nothing launched.
  emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
  // A default Call, which launches once when nothing fails, as ScalarsAndFixedPointRecord shows.
  const Outcome out = runCall(Call());
  EXPECT_EQ(out.status, OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_TRUE(out.launches.empty());
}

TEST(ReduceMeanRegistration, EveryKernelRegistered) {
  std::set<std::string> names;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) {
    if (k.name.find("ReduceMean") != std::string::npos) names.insert(k.name);
  }
  // 18 is 6 families times 3 names each.
  EXPECT_EQ(names.size(), 18u);
  for (const char* family : {"1DPipelineMeanValue", "2DPipelineMeanValue", "2DPipelineLargeMidMeanValue",
                             "3DPipelineLargeLeftMeanValue", "3DPipelineGeneralMeanValue", "InterClusterMeanValue"}) {
    int count = 0;
    // Counts names containing the full prefix, the family and a following I; each family must
    // match three names.
    for (const std::string& n : names) count += n.find(std::string("QDXUnion1ReduceMean") + family + "I") != std::string::npos;
    EXPECT_EQ(count, 3) << family;
  }
  // No registration problem may mention ReduceMean.
  for (const std::string& p : emu::registrationProblems()) EXPECT_EQ(p.find("ReduceMean"), std::string::npos) << p;
}

}  // namespace
