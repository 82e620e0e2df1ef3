// What the row-normalisation kernels compute, through both operators and the
// V2 launcher, against the double-precision reference of docs/kernels.md.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "emu_control.h"
#include "kernels/fuse_layernorm/fuse_norm_common.h"
#include "kernels/fuse_layernorm/norm_test_util.h"

namespace {

using norm_test::NormCall;
using norm_test::NormTensors;
using norm_test::RowNormRef;

struct Instance {
  ovraDataType_t dtype, math_pre;
  double tol;  // DIFF1 and DIFF2 bound of the output
};
// Thresholds of docs/kernels.md (float tighter: its errors stay near 1e-7).
const Instance kInstances[] = {
    {OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, 1e-6},       {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, 3e-3},
    {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, 3e-3},         {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_FLOAT, 3e-3},
    {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16, 1e-2},
};

std::string describe(const NormCall& c) {
  return std::string("data ") + getNameOfDataType(c.dtype) + " compute " + getNameOfDataType(c.math_pre) + " mode " +
         std::to_string(c.mode) + " batch " + std::to_string(c.batch) + " ci " + std::to_string(c.ci) + " norm_scale " +
         std::to_string(c.has_norm_scale) + " norm_bias " + std::to_string(c.has_norm_bias) + " bias " +
         std::to_string(c.has_bias) + " residual " + std::to_string(c.has_residual) + " store " +
         std::to_string(c.store);
}

class FuseNormNumeric : public norm_test::DeviceTest {
 protected:
  // Random inputs, one call, and the comparison of both outputs with the
  // reference; `input_lo`/`input_hi` bound the input values.
  void check(const NormCall& c, double tol, bool layer_norm_operator = false, double input_lo = -1.0,
             double input_hi = 3.0) {
    SCOPED_TRACE(describe(c) + (layer_norm_operator ? " (ovraFuseLayerNorm)" : ""));
    NormTensors t(c);
    const std::vector<double> x = t.input->fillUniform(1, input_lo, input_hi);
    const std::vector<double> gamma = t.norm_scale->fillUniform(2, 0.5, 1.5);
    const std::vector<double> beta = t.norm_bias->fillUniform(3, -0.5, 0.5);
    const std::vector<double> res = t.residual->fillUniform(4, -1.0, 1.0);
    const std::vector<double> bias = t.bias->fillUniform(5, -0.5, 0.5);
    const std::vector<double> sentinel(t.output_before_norm->elements(), 7.0);
    t.output_before_norm->upload(sentinel);

    RowNormRef ref;
    ref.mode = c.mode;
    ref.eps = c.eps;
    ref.scale = c.scale;
    ref.norm_scale = c.has_norm_scale ? &gamma : nullptr;
    ref.norm_bias = c.has_norm_bias ? &beta : nullptr;
    ref.bias = c.has_bias ? &bias : nullptr;
    ref.residual = c.has_residual ? &res : nullptr;
    std::vector<double> pre;
    const std::vector<double> want = norm_test::rowNormReference(ref, x, c.batch, c.ci, &pre);

    const ovraStatus_t st =
        layer_norm_operator ? norm_test::runFuseLayerNorm(handle, c, t) : norm_test::runFuseNorm(handle, c, t);
    ASSERT_EQ(st, OVRA_STATUS_SUCCESS);
    ASSERT_EQ(vuskDeviceSync(), vuskSuccess);
    const std::vector<double> got = t.output->download();
    EXPECT_LE(norm_test::diff1(got, want), tol);
    EXPECT_LE(norm_test::diff2(got, want), tol);
    const std::vector<double> got_pre = t.output_before_norm->download();
    if (c.store) {
      // Only the additions and one rounding to the storage type.
      EXPECT_LE(norm_test::diff2(got_pre, pre), tol);
    } else {
      EXPECT_EQ(got_pre, sentinel) << "output_before_norm written without the flag";
    }
  }
};

// Every instance, with and without bias and residual, stored sum on and off.
void forEachInstanceAndFlags(const NormCall& base, const std::function<void(const NormCall&, double)>& fn) {
  for (const Instance& in : kInstances) {
    for (int flags = 0; flags < 4; ++flags) {
      NormCall c = base;
      c.dtype = in.dtype;
      c.math_pre = in.math_pre;
      c.has_bias = flags & 1;
      c.has_residual = flags & 2;
      c.store = flags == 1 || flags == 3;
      fn(c, in.tol);
    }
  }
}

TEST_F(FuseNormNumeric, LayerNorm) {
  NormCall base;
  base.batch = 5;
  base.ci = 333;
  forEachInstanceAndFlags(base, [&](const NormCall& c, double tol) { check(c, tol); });
}

TEST_F(FuseNormNumeric, RmsNormWithAndWithoutAffineStep) {
  NormCall base;
  base.mode = OVRA_TRANSFORMER_RMSNORM;
  base.batch = 5;
  base.ci = 333;
  const bool kAffine[4][2] = {{true, true}, {true, false}, {false, true}, {false, false}};  // scale, bias
  int k = 0;
  forEachInstanceAndFlags(base, [&](NormCall c, double tol) {
    c.has_norm_scale = kAffine[k % 4][0];
    c.has_norm_bias = kAffine[k % 4][1];
    ++k;
    check(c, tol);
  });
}

TEST_F(FuseNormNumeric, ScaleNorm) {
  NormCall base;
  base.mode = OVRA_TRANSFORMER_SCALENORM;
  base.batch = 5;
  base.ci = 333;
  base.scale = 2.5f;
  base.has_norm_bias = false;
  base.has_norm_scale = false;
  forEachInstanceAndFlags(base, [&](const NormCall& c, double tol) { check(c, tol); });
}

TEST_F(FuseNormNumeric, FuseLayerNormInstances) {
  for (const Instance& in : kInstances) {
    if (in.dtype == OVRA_DTYPE_BFLOAT16) continue;  // the deprecated operator has no bfloat16
    for (bool extras : {false, true}) {
      NormCall c;
      c.dtype = in.dtype;
      c.math_pre = in.math_pre;
      c.batch = 6;
      c.ci = 200;
      c.has_bias = c.has_residual = c.store = extras;
      check(c, in.tol, /*layer_norm_operator=*/true);
    }
  }
}

// The longest rows either operator admits, for every instance and norm.
TEST_F(FuseNormNumeric, LongestRows) {
  for (const Instance& in : kInstances) {
    for (ovraTransformerNormType_t mode :
         {OVRA_TRANSFORMER_LAYERNORM, OVRA_TRANSFORMER_RMSNORM, OVRA_TRANSFORMER_SCALENORM}) {
      NormCall c;
      c.dtype = in.dtype;
      c.math_pre = in.math_pre;
      c.mode = mode;
      c.batch = 3;
      c.ci = 16384;
      c.has_norm_bias = mode != OVRA_TRANSFORMER_SCALENORM;
      check(c, in.tol);
    }
  }
}

// Half has a range of 65504: row sums of squares beyond it must not overflow
// in the half-compute instance (8192 values in [-5, 5] square-sum to about 68000).
TEST_F(FuseNormNumeric, HalfComputeRowsBeyondHalfRange) {
  for (ovraTransformerNormType_t mode :
       {OVRA_TRANSFORMER_LAYERNORM, OVRA_TRANSFORMER_RMSNORM, OVRA_TRANSFORMER_SCALENORM}) {
    NormCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.math_pre = OVRA_DTYPE_HALF;
    c.mode = mode;
    c.batch = 2;
    c.ci = 8192;
    c.has_bias = c.has_residual = false;
    c.has_norm_bias = mode != OVRA_TRANSFORMER_SCALENORM;
    check(c, 3e-3, false, -5.0, 5.0);
  }
}

// Equal values: layer norm gives 0 before the affine step, so the output is
// exactly the norm bias, in every instance.
TEST_F(FuseNormNumeric, ConstantRowGivesNormBias) {
  for (const Instance& in : kInstances) {
    NormCall c;
    c.dtype = in.dtype;
    c.math_pre = in.math_pre;
    c.batch = 3;
    c.ci = 333;
    c.has_bias = c.has_residual = c.store = false;
    SCOPED_TRACE(describe(c));
    NormTensors t(c);
    t.input->upload(std::vector<double>(t.input->elements(), 1.5));
    t.norm_scale->fillUniform(2, 0.5, 1.5);
    const std::vector<double> beta = t.norm_bias->fillUniform(3, -0.5, 0.5);
    ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
    const std::vector<double> got = t.output->download();
    for (int r = 0; r < c.batch; ++r)
      for (int j = 0; j < c.ci; ++j) ASSERT_EQ(got[static_cast<size_t>(r) * c.ci + j], beta[j]) << r << "," << j;
  }
}

// With every flag off only input is read and output written: every other
// pointer may be NULL.
TEST_F(FuseNormNumeric, NoOptionalTensorsAcceptsNullPointers) {
  NormCall c;
  c.mode = OVRA_TRANSFORMER_RMSNORM;
  c.has_norm_scale = c.has_norm_bias = c.has_bias = c.has_residual = c.store = false;
  NormTensors t(c);
  const std::vector<double> x = t.input->fillUniform(1, -2.0, 2.0);
  t.norm_scale_desc = t.norm_bias_desc = t.residual_desc = t.bias_desc = t.output_before_norm_desc = nullptr;
  t.norm_scale_ptr = t.norm_bias_ptr = t.residual_ptr = t.bias_ptr = nullptr;
  t.output_before_norm_ptr = nullptr;
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  RowNormRef ref;
  ref.mode = c.mode;
  EXPECT_LE(norm_test::diff2(t.output->download(), norm_test::rowNormReference(ref, x, c.batch, c.ci, nullptr)), 1e-6);
}

// Scale norm has only its scalar: a set norm-scale flag with no tensor is
// accepted and nothing is applied; a zero row stays zero (eps bounds the length).
TEST_F(FuseNormNumeric, ScaleNormIgnoresNormScaleAndKeepsZeroRows) {
  NormCall c;
  c.mode = OVRA_TRANSFORMER_SCALENORM;
  c.scale = 3.0f;
  c.eps = 1e-3f;
  c.has_norm_scale = true;
  c.has_norm_bias = c.has_bias = c.has_residual = c.store = false;
  NormTensors t(c);
  std::vector<double> x = t.input->fillUniform(1, -2.0, 2.0);
  for (int j = 0; j < c.ci; ++j) x[j] = 0.0;  // row 0 all zero
  t.input->upload(x);
  t.norm_scale_desc = nullptr;
  t.norm_scale_ptr = nullptr;
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  RowNormRef ref;
  ref.mode = c.mode;
  ref.scale = c.scale;
  ref.eps = c.eps;
  const std::vector<double> got = t.output->download();
  EXPECT_LE(norm_test::diff2(got, norm_test::rowNormReference(ref, x, c.batch, c.ci, nullptr)), 1e-6);
  for (int j = 0; j < c.ci; ++j) ASSERT_EQ(got[j], 0.0);
}

// In place: output is the input buffer.
TEST_F(FuseNormNumeric, OutputMayBeTheInput) {
  NormCall c;
  c.batch = 9;
  c.ci = 129;
  c.store = false;
  NormTensors t(c);
  const std::vector<double> x = t.input->fillUniform(1, -1.0, 3.0);
  const std::vector<double> gamma = t.norm_scale->fillUniform(2, 0.5, 1.5);
  const std::vector<double> beta = t.norm_bias->fillUniform(3, -0.5, 0.5);
  const std::vector<double> res = t.residual->fillUniform(4, -1.0, 1.0);
  const std::vector<double> bias = t.bias->fillUniform(5, -0.5, 0.5);
  t.output_ptr = t.input->ptr;
  ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
  RowNormRef ref;
  ref.norm_scale = &gamma;
  ref.norm_bias = &beta;
  ref.bias = &bias;
  ref.residual = &res;
  EXPECT_LE(norm_test::diff2(t.input->download(), norm_test::rowNormReference(ref, x, c.batch, c.ci, nullptr)), 1e-5);
}

// The kernel spreads rows over whatever Union1 grid it gets.
TEST_F(FuseNormNumeric, AnyGridGivesTheSameResult) {
  NormCall c;
  c.batch = 37;
  c.ci = 96;
  std::vector<double> first;
  for (int clusters : {8, 3, 1}) {
    ASSERT_TRUE(emu::setClusterLimit(0, clusters));
    NormTensors t(c);
    t.input->fillUniform(1, -1.0, 3.0);
    t.norm_scale->fillUniform(2, 0.5, 1.5);
    t.norm_bias->fillUniform(3, -0.5, 0.5);
    t.residual->fillUniform(4, -1.0, 1.0);
    t.bias->fillUniform(5, -0.5, 0.5);
    ASSERT_EQ(norm_test::runFuseNorm(handle, c, t), OVRA_STATUS_SUCCESS);
    const auto log = emu::launchLog();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().dim.y, static_cast<uint32_t>(clusters));
    const std::vector<double> got = t.output->download();
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << clusters << " clusters";
  }
}

// The V2 instances through the launcher the attention-projection and
// feed-forward operators share, with and without the affine step.
TEST_F(FuseNormNumeric, V2LauncherInstances) {
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  for (const Instance& in : kInstances) {
    if (in.dtype == OVRA_DTYPE_BFLOAT16 && in.math_pre == OVRA_DTYPE_BFLOAT16) continue;  // no such V2 instance
    for (ovraTransformerNormType_t mode :
         {OVRA_TRANSFORMER_LAYERNORM, OVRA_TRANSFORMER_RMSNORM, OVRA_TRANSFORMER_SCALENORM}) {
      for (bool affine : {true, false}) {
        NormCall c;
        c.dtype = in.dtype;
        c.math_pre = in.math_pre;
        c.mode = mode;
        c.batch = 7;
        c.ci = 250;
        SCOPED_TRACE(describe(c) + " affine " + std::to_string(affine));
        NormTensors t(c);
        const std::vector<double> x = t.input->fillUniform(1, -1.0, 3.0);
        const std::vector<double> gamma = t.norm_scale->fillUniform(2, 0.5, 1.5);
        const std::vector<double> beta = t.norm_bias->fillUniform(3, -0.5, 0.5);
        ASSERT_EQ(ovra_extra::fuse_norm::launchRowNormV2(
                      queue, c.dtype, c.math_pre, t.output->ptr, t.input->ptr, affine ? t.norm_scale->ptr : nullptr,
                      affine ? t.norm_bias->ptr : nullptr, c.batch, c.ci, c.eps, mode),
                  OVRA_STATUS_SUCCESS);
        RowNormRef ref;
        ref.mode = mode;
        ref.eps = c.eps;
        ref.norm_scale = affine ? &gamma : nullptr;
        ref.norm_bias = affine ? &beta : nullptr;
        const std::vector<double> want = norm_test::rowNormReference(ref, x, c.batch, c.ci, nullptr);
        const std::vector<double> got = t.output->download();
        EXPECT_LE(norm_test::diff1(got, want), in.tol);
        EXPECT_LE(norm_test::diff2(got, want), in.tol);
      }
    }
  }
}

}  // namespace

namespace {

// What the host cannot see, the kernel refuses without writing: a buffer
// shorter than batch * ci, or an unknown norm type; the queue's
// synchronisation reports the failure.
TEST_F(FuseNormNumeric, KernelRefusesWhatItCannotComputeSafely) {
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  NormCall small;  // [4, 64]
  NormTensors t(small);
  norm_test::Tensor out(OVRA_DTYPE_FLOAT, {8, 64});
  const std::vector<double> sentinel(out.elements(), 7.0);
  out.upload(sentinel);
  struct Row {
    const char* fault;
    int batch;
    int norm_type;
  };
  const Row rows[] = {{"input of 4 rows, batch 8", 8, OVRA_TRANSFORMER_LAYERNORM}, {"norm type 7", 4, 7}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    ASSERT_EQ(ovra_extra::fuse_norm::launchRowNormV2(queue, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, out.ptr, t.input->ptr,
                                                     nullptr, nullptr, row.batch, 64, 1e-5f,
                                                     static_cast<ovraTransformerNormType_t>(row.norm_type)),
              OVRA_STATUS_SUCCESS);
    EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
    EXPECT_EQ(vuskQueueSync(queue), vuskSuccess);  // reported once
    EXPECT_EQ(out.download(), sentinel);
  }
}

}  // namespace
