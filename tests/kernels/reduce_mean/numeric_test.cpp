// Reduce mean on the emulated device against the double-precision reference:
// every case and data type, alpha and beta, fixed-point rounding and
// saturation, NaN and infinity, and kernels that refuse buffers outside live
// device blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reduce_mean_test_util.h"

namespace {

using namespace reduce_mean_test;

class ReduceMeanNumeric : public ReduceMeanTest {};

size_t elements(const std::vector<int>& dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d);
  return n;
}

// FLOAT: uniform in [-1, 1); HALF: multiples of 2^-10 in [-2, 2] (exact in
// half); INT8: any integer.
std::vector<double> randomValues(ovraDataType_t dtype, size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<double> v(n);
  if (dtype == OVRA_DTYPE_FLOAT) {
    std::uniform_real_distribution<float> d(-1.f, 1.f);
    for (double& x : v) x = d(gen);
  } else if (dtype == OVRA_DTYPE_HALF) {
    std::uniform_int_distribution<int> d(-2048, 2048);
    for (double& x : v) x = d(gen) / 1024.0;
  } else {
    std::uniform_int_distribution<int> d(-128, 127);
    for (double& x : v) x = d(gen);
  }
  return v;
}

// Powers of two keep the fixed-point arithmetic exact but for the division by mid.
const Fixed kIn{-1, 2.0f, 3}, kOut{-2, 0.5f, -5};

std::vector<double> realValues(ovraDataType_t dtype, const std::vector<double>& stored, const Fixed& f) {
  if (dtype != OVRA_DTYPE_INT8) return stored;
  std::vector<double> real(stored.size());
  for (size_t i = 0; i < stored.size(); ++i) real[i] = dequantize(static_cast<int>(stored[i]), f);
  return real;
}

// An executed call on random data; INT8 with its fixed-point parameters.
Call numericCall(const std::vector<int>& dims, const std::vector<int>& axes, ovraDataType_t dtype, uint32_t seed) {
  Call c = meanCall(dtype, dims, axes);
  c.dry = false;
  c.input = randomValues(dtype, elements(dims), seed);
  if (dtype == OVRA_DTYPE_INT8) {
    c.in_fixed = kIn;
    c.out_fixed = kOut;
  }
  return c;
}

// Checks a call's output against the reference; `one_d` allows the float
// rounding of the per-core partial sums of the 1-D kernels.
void expectMatches(const Call& c, const Outcome& out, bool one_d) {
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  ASSERT_EQ(out.sync, vuskSuccess);
  const double alpha = c.alpha ? *c.alpha : 1.0, beta = c.beta ? *c.beta : 0.0;
  const std::vector<double> x = realValues(c.dtype, c.input, c.in_fixed);
  const std::vector<double> prev = realValues(c.dtype, c.previous, c.out_fixed);
  const std::vector<long double> want = referenceMean(x, c.in_dims, c.axes, alpha, beta, prev);
  std::vector<double> magnitude(x.size());
  for (size_t i = 0; i < x.size(); ++i) magnitude[i] = std::fabs(x[i]);
  const std::vector<long double> scale = referenceMean(magnitude, c.in_dims, c.axes, 1.0, 0.0, {});
  ASSERT_EQ(out.output_values.size(), want.size());
  for (size_t o = 0; o < want.size(); ++o) {
    const double got = out.output_values[o];
    if (c.dtype == OVRA_DTYPE_INT8) {
      EXPECT_EQ(got, quantize(want[o], c.out_fixed, c.round_mode)) << "output " << o;
    } else if (c.dtype == OVRA_DTYPE_HALF) {
      const double exact = nearestHalf(want[o]);
      if (one_d) {
        EXPECT_NEAR(got, exact, std::ldexp(std::fabs(exact), -10) + 1e-7) << "output " << o;
      } else {
        EXPECT_EQ(got, exact) << "output " << o;
      }
    } else {
      const double tolerance = (one_d ? 1e-6 : 2e-7) * static_cast<double>(std::fabs(want[o]) + scale[o] * alpha);
      EXPECT_NEAR(got, static_cast<double>(want[o]), tolerance) << "output " << o;
    }
  }
}

struct Shape {
  const char* name;
  std::vector<int> dims, axes;
  bool one_d;
};

// One shape per case and kernel: 1-D (short and threaded), short-left 1-D,
// 2-D left and right forms, short-left 3-D, 3-D modes 1 and 3 (LargeLeft,
// General), a reduced axis of extent 1, columns past one block of 512.
const Shape kShapes[] = {
    {"OneD", {1000}, {0}, true},
    {"OneDThreaded", {1, 100003, 1}, {1}, true},
    {"ShortLeftOneD", {3, 20961}, {1}, true},
    {"TwoDLeft", {50, 130}, {1}, false},
    {"TwoDRight", {130, 50}, {0}, false},
    {"TwoDManyRows", {4000, 70}, {1}, false},
    {"ShortLeftThreeD", {2, 1960, 20}, {1}, false},
    {"ThreeD", {3, 5, 7, 11}, {2, 1}, false},
    {"ThreeDGeneral", {8, 3, 5000}, {1}, false},
    {"ExtentOne", {4, 1, 6}, {1}, false},
    {"WideColumns", {3, 7, 1100}, {1}, false},
    {"EveryAxis", {3, 4, 5}, {0, 1, 2}, true},
};

TEST_F(ReduceMeanNumeric, EveryCaseAndType) {
  uint32_t seed = 1;
  for (const Shape& s : kShapes) {
    for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_INT8}) {
      SCOPED_TRACE(std::string(s.name) + " " + getNameOfDataType(dtype));
      Call c = numericCall(s.dims, s.axes, dtype, seed++);
      if (dtype == OVRA_DTYPE_INT8) c.cast_mode = OVRA_REDUCE_MEAN_OFFLINE_ASYMMETRIC_QUANTIZE;
      const Outcome out = runCall(c);
      expectMatches(c, out, s.one_d);
    }
  }
}

// Runs whose sums pass the float range while their means do not, through
// every fold: each gives the finite mean (the 1-D folds keep per-core
// partial sums, which must not overflow on the way).
TEST_F(ReduceMeanNumeric, SumsPastTheFloatRange) {
  const double big = static_cast<float>(3e38), large = static_cast<float>(2e38);
  struct Run {
    const char* name;
    double low, high;  // the value of the first mid / 2 elements of each run, and of the rest
  };
  const Run runs[] = {{"3e38", big, big}, {"2e38", large, large}, {"+3e38 then -3e38", big, -big}};
  struct Fold {
    Shape shape;
    const char* kernel;
  };
  const Fold folds[] = {
      {{"OneD", {4099}, {0}, true}, "1D"},
      {{"OneDSixteen", {16}, {0}, true}, "1D"},
      {{"ShortLeftOneD", {3, 30000}, {1}, true}, "1D"},
      {{"TwoDLeft", {5, 4099}, {1}, false}, "2D"},
      {{"TwoDRight", {4099, 3}, {0}, false}, "2D"},
      {{"ShortLeftThreeD", {2, 4099, 20}, {1}, false}, "2D"},
      {{"ThreeD", {5, 16, 3}, {1}, false}, "3D"},
  };
  for (const Fold& f : folds) {
    const Shape& s = f.shape;
    const int axis = s.axes[0], mid = s.dims[axis];
    size_t inner = 1;
    for (size_t d = axis + 1; d < s.dims.size(); ++d) inner *= static_cast<size_t>(s.dims[d]);
    for (const Run& run : runs) {
      SCOPED_TRACE(std::string(s.name) + " " + run.name);
      Call c = meanCall(OVRA_DTYPE_FLOAT, s.dims, s.axes);
      c.dry = false;
      c.input.resize(elements(s.dims));
      for (size_t i = 0; i < c.input.size(); ++i)
        c.input[i] = static_cast<int>(i / inner % mid) < mid / 2 ? run.low : run.high;
      const Outcome out = runCall(c);
      ASSERT_FALSE(out.launches.empty());
      EXPECT_NE(kernelOf(out.launches[0]).find(f.kernel), std::string::npos) << kernelOf(out.launches[0]);
      expectMatches(c, out, s.one_d);
    }
  }
}

// output = alpha * mean + beta * output; with beta 0 the output is not read.
TEST_F(ReduceMeanNumeric, AlphaAndBeta) {
  const float alpha = 2.0f, beta = 0.5f, zero = 0.0f;
  for (const Shape& s : {kShapes[0], kShapes[3], kShapes[4], kShapes[7]}) {
    for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_INT8}) {
      SCOPED_TRACE(std::string(s.name) + " " + getNameOfDataType(dtype));
      Call c = numericCall(s.dims, s.axes, dtype, 11);
      c.previous = randomValues(dtype, elements(keptDims(s.dims, s.axes)), 12);
      c.alpha = &alpha;
      c.beta = &beta;
      expectMatches(c, runCall(c), s.one_d);
      // A previous output of NaN is not read with beta 0.
      if (dtype != OVRA_DTYPE_INT8) {
        c.previous.assign(c.previous.size(), std::numeric_limits<double>::quiet_NaN());
        c.beta = &zero;
        const Outcome out = runCall(c);
        c.previous.clear();
        expectMatches(c, out, s.one_d);
      }
    }
  }
}

// Means that fall exactly between two integers, in the three round modes,
// and results past the int8 range.
TEST_F(ReduceMeanNumeric, FixedPointRoundingAndSaturation) {
  struct Row {
    ovraQuantizeRoundMode_t mode;
    std::vector<double> expected;
  };
  // Pairs with the means 2.5, -2.5, 3.5, -3.5, 0.5, then far outside the range.
  const std::vector<double> input = {2, 3, -2, -3, 3, 4, -3, -4, 0, 1, 127, 127, -128, -128};
  const Row rows[] = {
      {OVRA_ROUND_HALF_TO_EVEN, {2, -2, 4, -4, 0, 127, -128}},
      {OVRA_ROUND_HALF_UP, {3, -2, 4, -3, 1, 127, -128}},
      {OVRA_ROUND_HALF_OFF_ZERO, {3, -3, 4, -4, 1, 127, -128}},
  };
  for (const Row& r : rows) {
    Call c;
    c.dry = false;
    c.dtype = OVRA_DTYPE_INT8;
    c.in_dims = {7, 2};
    c.axes = {1};
    c.input = input;
    c.round_mode = r.mode;
    c.out_fixed = {0, 1.0f, 0};
    const float alpha = 1.0f;
    c.alpha = &alpha;
    const Outcome out = runCall(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    EXPECT_EQ(out.output_values, r.expected) << "round mode " << r.mode;
    // Stored as 4 * real: the last two rows leave the range.
    c.out_fixed = {-2, 1.0f, 0};
    const Outcome scaled = runCall(c);
    EXPECT_EQ(scaled.output_values[5], 127);
    EXPECT_EQ(scaled.output_values[6], -128);
  }
}

// A scale that is not a power of two enters as 2^position / scale.
TEST_F(ReduceMeanNumeric, FixedPointScales) {
  Call c;
  c.dry = false;
  c.dtype = OVRA_DTYPE_INT8;
  c.in_dims = {6, 4};
  c.axes = {1};
  c.input = {10, 20, 30, 40, -7, -7, -7, -7, 0, 0, 0, 0, 100, 100, 100, 100, 1, 2, 3, 4, -50, 50, -50, 50};
  c.in_fixed = {1, 1.5f, 4};   // q stands for (q - 4) * 2 / 1.5
  c.out_fixed = {-1, 3.0f, 2};  // stored as real * 3 * 2 + 2
  const Outcome out = runCall(c);
  ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
  // Row means 21, -11, -4, 96, -1.5, -4 of q - 4, times 4/3, times 6, plus 2.
  EXPECT_EQ(out.output_values, (std::vector<double>{127, -86, -30, 127, -10, -30}));
}

TEST_F(ReduceMeanNumeric, NanAndInfinity) {
  const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    Call c;
    c.dry = false;
    c.dtype = dtype;
    c.in_dims = {4, 3};
    c.axes = {1};
    c.input = {1, nan, 2, inf, 1, 2, inf, -inf, 0, 3, 4, 5};
    const Outcome out = runCall(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    EXPECT_TRUE(std::isnan(out.output_values[0]));
    EXPECT_EQ(out.output_values[1], inf);
    EXPECT_TRUE(std::isnan(out.output_values[2]));
    EXPECT_EQ(out.output_values[3], 4.0);
  }
  // Half overflows to infinity only when the rounded mean is past its range.
  Call h;
  h.dry = false;
  h.dtype = OVRA_DTYPE_HALF;
  h.in_dims = {2, 2};
  h.axes = {1};
  h.input = {65504, 65504, 65504, 65504};
  const float alpha = 1.0002f;
  h.alpha = &alpha;
  const Outcome out = runCall(h);
  EXPECT_EQ(out.output_values[0], 65504.0);  // about 65517, below the midpoint 65520
  const float big = 1.001f;
  h.alpha = &big;
  EXPECT_EQ(runCall(h).output_values[0], inf);
}

// Half results are rounded once from the exact value: 1 + 2^-11 + 2^-34 lies
// just above the midpoint of two halves, which a detour through float would
// turn into a tie (and round down to even).
TEST_F(ReduceMeanNumeric, HalfRoundsOnce) {
  const float beta = std::ldexp(1.0f, -10);
  for (double sign : {1.0, -1.0}) {
    Call c;
    c.dry = false;
    c.dtype = OVRA_DTYPE_HALF;
    c.in_dims = {1, 2};
    c.axes = {1};
    c.out_dims = {1};
    c.input = {sign, sign * (1 + std::ldexp(1.0, -10))};
    c.previous = {sign * std::ldexp(1.0, -24)};
    c.beta = &beta;
    const Outcome out = runCall(c);
    ASSERT_EQ(out.status, OVRA_STATUS_SUCCESS) << out.log;
    EXPECT_EQ(out.output_values, std::vector<double>{sign * (1 + std::ldexp(1.0, -10))});
  }
}

// A buffer smaller than its descriptor says: the kernel fails (reported by
// the queue) and writes nothing.
TEST_F(ReduceMeanNumeric, KernelsRefuseBuffersOutsideLiveBlocks) {
  ASSERT_TRUE(emu::setDevices({"7R2100"}));
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  ovraReduceMeanDescriptor_t desc = nullptr;
  ASSERT_EQ(ovraCreateReduceMeanDescriptor(&desc), OVRA_STATUS_SUCCESS);
  const int axis[] = {1};
  ASSERT_EQ(ovraSetReduceMeanDescriptor(desc, axis, 1, OVRA_DTYPE_FLOAT, OVRA_NOT_PROPAGATE_NAN,
                                        OVRA_REDUCE_MEAN_BYPASS_QUANTIZE),
            OVRA_STATUS_SUCCESS);
  struct Row {
    std::vector<int> in_dims, out_dims;
    size_t input_bytes, output_bytes, workspace_bytes, workspace_size;
  };
  const Row rows[] = {
      {{4, 8}, {4, 1}, 128, 8, 64, 64},          // output short (2-D)
      {{4, 8, 3}, {4, 1, 3}, 100, 48, 64, 64},   // input short (3-D)
      {{1, 24}, {1, 1}, 96, 4, 16, 32},          // workspace short (1-D)
  };
  for (const Row& r : rows) {
    ovraTensorDescriptor_t in = nullptr, out = nullptr;
    ovraCreateTensorDescriptor(&in);
    ovraCreateTensorDescriptor(&out);
    ovraSetTensorDescriptor(in, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, static_cast<int>(r.in_dims.size()),
                            r.in_dims.data());
    ovraSetTensorDescriptor(out, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, static_cast<int>(r.out_dims.size()),
                            r.out_dims.data());
    void *x = nullptr, *y = nullptr, *w = nullptr;
    ASSERT_EQ(vuskMalloc(&x, r.input_bytes), vuskSuccess);
    ASSERT_EQ(vuskMalloc(&y, r.output_bytes), vuskSuccess);
    ASSERT_EQ(vuskMalloc(&w, r.workspace_bytes), vuskSuccess);
    const std::vector<uint8_t> marks(r.output_bytes, 0xA5);
    ASSERT_EQ(vuskMemcpy(y, marks.data(), marks.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
    EXPECT_EQ(ovraReduceMean(handle, desc, w, r.workspace_size, nullptr, in, x, nullptr, out, y), OVRA_STATUS_SUCCESS);
    EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
    std::vector<uint8_t> after(r.output_bytes);
    ASSERT_EQ(vuskMemcpy(after.data(), y, after.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
    EXPECT_EQ(after, marks);
    vuskFree(x);
    vuskFree(y);
    vuskFree(w);
    ovraDestroyTensorDescriptor(in);
    ovraDestroyTensorDescriptor(out);
  }
  ovraDestroyReduceMeanDescriptor(desc);
  ovraDestroy(handle);
}

}  // namespace
