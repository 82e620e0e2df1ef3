// What the emulated backward kernels compute, against a double-precision
// reference: gradients of input, residual and bias for every data type,
// masks with bytes other than 0 and 1, more rows than tasks and fewer, the
// mask of the forward operator, and buffers the kernels refuse.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"
#include "kernels/bias_dropout_add_fused_train_backward/dropout_backward_test_util.h"

namespace {

using dropout_backward_test::BackArgs;
using dropout_backward_test::BackCall;
using training_test::diff1;
using training_test::diff2;
using training_test::tolerance;

class DropoutBackwardNumeric : public training_test::TrainingTest {
 protected:
  // Random mask bytes in [0, 2]: 1 and 2 both mean kept.
  static std::vector<double> randomMask(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<double> m(n);
    for (double& v : m) v = static_cast<double>(gen() % 3);
    return m;
  }
  void check(const BackCall& c, uint32_t seed) {
    BackArgs a(handle, c);
    const std::vector<double> dy = a.diff_y->fillUniform(seed, -4.0, 4.0);
    const std::vector<double> mask = randomMask(dy.size(), seed + 1);
    a.mask->upload(mask);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    const size_t hidden = static_cast<size_t>(c.dims[2]);
    const double scale = c.p == 1.0f ? 1.0 : 1.0 / (1.0 - static_cast<double>(c.p));
    std::vector<double> di(dy.size()), db(hidden, 0.0);
    for (size_t e = 0; e < dy.size(); ++e) {
      di[e] = mask[e] != 0 ? dy[e] * scale : 0.0;
      db[e % hidden] += di[e];
    }
    EXPECT_LE(diff1(a.diff_input->download(), di), tolerance(c.dtype));
    EXPECT_LE(diff2(a.diff_input->download(), di), tolerance(c.dtype));
    EXPECT_EQ(a.diff_residual->download(), dy);  // passed through as stored
    if (c.has_bias) {
      EXPECT_LE(diff1(a.diff_bias->download(), db), tolerance(c.dtype));
      EXPECT_LE(diff2(a.diff_bias->download(), db), tolerance(c.dtype));
    }
  }
};

TEST_F(DropoutBackwardNumeric, MatchesReference) {
  uint32_t seed = 100;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (float p : {0.0f, 0.25f, 1.0f}) {
      for (bool bias : {true, false}) {
        SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + " p " + std::to_string(p) + (bias ? " bias" : ""));
        BackCall c;
        c.dtype = dtype;
        c.p = p;
        c.has_bias = bias;
        c.dims = {5, 3, 37};  // 15 rows: fewer than the 32 tasks
        check(c, seed += 2);
      }
    }
  }
}

// Many more rows than tasks, and fewer tasks than the device has (the
// workspace is queried for the same cluster limit).
TEST_F(DropoutBackwardNumeric, RowsSharedByTasks) {
  for (int cluster_limit : {8, 3, 1}) {
    SCOPED_TRACE(cluster_limit);
    ASSERT_TRUE(emu::setClusterLimit(0, cluster_limit));
    BackCall c;
    c.dims = {97, 13, 65};
    c.p = 0.1f;
    check(c, 7);
  }
}

// The forward operator's mask drives the backward pass: kept elements get the
// scaled gradient, dropped ones none.
TEST_F(DropoutBackwardNumeric, ForwardMaskRoundTrip) {
  ovraRandGenerator_t gen = nullptr;
  ASSERT_EQ(ovraRandCreateGenerator(&gen, OVRA_RAND_RNG_PHILOX), OVRA_STATUS_SUCCESS);
  ovraRandSetSeed(gen, 99);
  ovraBiasDropoutAddFusedTrainDescriptor_t fwd = nullptr;
  ASSERT_EQ(ovraCreateBiasDropoutAddFusedTrainDescriptor(&fwd), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetBiasDropoutAddFusedTrainDescriptor(fwd, 0.4f, OVRA_DTYPE_FLOAT), OVRA_STATUS_SUCCESS);
  BackCall c;
  c.p = 0.4f;
  c.dims = {4, 2, 16};
  BackArgs a(handle, c);
  training_test::Tensor in(OVRA_DTYPE_FLOAT, c.dims), res(OVRA_DTYPE_FLOAT, c.dims), out(OVRA_DTYPE_FLOAT, c.dims);
  ASSERT_EQ(ovraBiasDropoutAddFusedTrain(handle, fwd, gen, in.desc, in.ptr, nullptr, nullptr, res.desc, res.ptr,
                                         nullptr, 0, a.mask->desc, a.mask->ptr, out.desc, out.ptr),
            OVRA_STATUS_SUCCESS);
  a.diff_y->upload(std::vector<double>(128, 3.0));
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> mask = a.mask->download(), di = a.diff_input->download();
  size_t kept = 0;
  for (size_t e = 0; e < di.size(); ++e) {
    EXPECT_FLOAT_EQ(di[e], mask[e] ? 3.0f / 0.6f : 0.0f) << e;
    kept += mask[e] != 0;
  }
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, di.size());
  ovraDestroyBiasDropoutAddFusedTrainDescriptor(fwd);
  ovraRandDestroyGenerator(gen);
}

// Special stored values (NaNs with payloads, infinities, -0, subnormals)
// over rows that end inside a vector, p = 0 so that kept values are g * 1:
// diff_residual is diff_y passed through float, diff_input the same where
// kept (a float NaN quieted by the product) and +0 where dropped.
TEST_F(DropoutBackwardNumeric, SpecialValuesKeepTheirStoredBits) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    SCOPED_TRACE(getNameOfDataType(dtype));
    BackCall c;
    c.dtype = dtype;
    c.dims = {3, 1, 37};
    c.p = 0.0f;
    BackArgs a(handle, c);
    const std::vector<uint32_t> special = dropout_test::specialBits(dtype);
    std::vector<uint32_t> dy(a.diff_y->span());
    std::vector<double> mask(dy.size());
    for (size_t i = 0; i < dy.size(); ++i) {
      dy[i] = special[i % special.size()];
      mask[i] = i % 3 == 0 ? 0.0 : static_cast<double>(1 + i % 2);
    }
    dropout_test::uploadBits(*a.diff_y, dy);
    a.mask->upload(mask);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    std::vector<uint32_t> di(dy.size()), dr(dy.size());
    for (size_t i = 0; i < dy.size(); ++i) {
      dr[i] = dropout_test::throughFloat(dtype, dy[i], false);
      di[i] = mask[i] != 0.0 ? dropout_test::throughFloat(dtype, dy[i], true) : 0u;
    }
    EXPECT_EQ(dropout_test::downloadBits(*a.diff_residual), dr);
    EXPECT_EQ(dropout_test::downloadBits(*a.diff_input), di);
  }
}

// Buffers the kernels would overrun and the host cannot see: a short
// diff_input, and a workspace block shorter than the size passed with it.
TEST_F(DropoutBackwardNumeric, KernelsRefuseShortBuffers) {
  {
    BackCall c;
    c.has_bias = false;
    BackArgs a(handle, c);
    training_test::Tensor small(OVRA_DTYPE_FLOAT, {1, 3, 8});
    small.upload(std::vector<double>(24, 6.0));
    a.diff_input_ptr = small.ptr;
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(small.download(), std::vector<double>(24, 6.0));
  }
  {
    BackArgs a(handle, BackCall{});
    void* short_ws = nullptr;
    ASSERT_EQ(vuskMalloc(&short_ws, 64), vuskSuccess);
    a.workspace = short_ws;  // the size passed still claims the queried bytes
    a.diff_bias->upload(std::vector<double>(8, 6.0));
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(a.diff_bias->download(), std::vector<double>(8, 6.0));
    vuskFree(short_ws);
  }
}

}  // namespace
