// Results of the softmax family on the emulated device against the
// double-precision references: every operation of masked softmax in every
// data-type pair and mask form, the pre-pass path of operation 2, in-place
// calls, fully masked rows, rows holding NaN or +infinity, and both backward
// passes in every data-type pair and kernel family.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/masked_softmax/softmax_test_util.h"
#include "kernels/masked_softmax/special_rows.h"

namespace {

using softmax_test::BackwardCall;
using softmax_test::MaskedSoftmaxCall;
using softmax_test::SoftmaxShape;

class SoftmaxNumericTest : public softmax_test::DeviceTest {
 protected:
  void sync() {
    vuskQueue_t queue = nullptr;
    ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(vuskQueueSync(queue), vuskSuccess);
  }
};

const char* name(ovraDataType_t d) { return getNameOfDataType(d); }

struct Pair {
  ovraDataType_t in, out;
};
const Pair kPairs[] = {{OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT},
                       {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT},
                       {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF},
                       {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16}};

// Shape, mask shape and mask mode of one forward case.
struct ForwardCase {
  ovraMaskedSoftmaxOp_t op;
  std::vector<int64_t> dims, mask_dims;  // mask_dims empty: no mask or the full one
  int mask_mode;
  float scale;
};

// Runs one forward case and compares with the reference; mask values are
// random in [-2, 0) for a value mask and true with probability 0.3 for a BOOL mask.
void checkForward(ovraHandle_t handle, const ForwardCase& fc, const Pair& pair, bool in_place, uint32_t seed) {
  if (fc.op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF && pair.in != pair.out) return;
  if (fc.op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF && pair.in == OVRA_DTYPE_FLOAT) return;
  SCOPED_TRACE("op " + std::to_string(fc.op) + " " + name(pair.in) + " -> " + name(pair.out) +
               (in_place ? " in place" : "") + " scale " + std::to_string(fc.scale));
  MaskedSoftmaxCall c;
  c.op = fc.op;
  c.in_dtype = pair.in;
  c.out_dtype = pair.out;
  c.dims = fc.dims;
  c.mask_dims = fc.mask_dims;
  c.scale = fc.scale;
  c.in_place = in_place;
  c.make(handle);
  const std::vector<double> x = c.x->fillUniform(seed, -3.0, 3.0);
  std::vector<double> mask;
  if (c.mask) {
    mask = fc.op == OVRA_MASKED_SOFTMAX_VALUE_MASK ? c.mask->fillUniform(seed + 1, -2.0, 0.0)
                                                   : c.mask->fillUniform(seed + 1, 0.0, 0.3);
  }
  const int n = static_cast<int>(fc.dims.size());
  int64_t outer = 1;
  for (int i = 0; i < n - 2; ++i) outer *= fc.dims[i];
  const SoftmaxShape s{outer, fc.dims[n - 3], fc.dims[n - 2], fc.dims[n - 1]};
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(vuskQueueSync(queue), vuskSuccess);
  const std::vector<double> want =
      softmax_test::maskedSoftmaxReference(fc.op, s, x, c.mask ? &mask : nullptr, fc.mask_mode, fc.scale);
  const std::vector<double> got = in_place ? c.x->download() : c.y->download();
  EXPECT_LT(softmax_test::diff1(got, want), softmax_test::tolerance(pair.out));
  EXPECT_LT(softmax_test::diff2(got, want), softmax_test::tolerance(pair.out));
}

TEST_F(SoftmaxNumericTest, MaskedSoftmaxEveryOperationAndPair) {
  const std::vector<ForwardCase> cases = {
      {OVRA_MASKED_SOFTMAX_NO_MASK, {2, 3, 5, 37}, {}, 0, 0.7f},
      {OVRA_MASKED_SOFTMAX_NO_MASK, {2, 1, 3, 4, 608}, {}, 0, 1.0f},
      {OVRA_MASKED_SOFTMAX_VALUE_MASK, {2, 3, 5, 37}, {37}, 0, 0.7f},
      {OVRA_MASKED_SOFTMAX_VALUE_MASK, {2, 3, 5, 37}, {1, 1, 1, 37}, 0, -1.3f},
      {OVRA_MASKED_SOFTMAX_VALUE_MASK, {2, 3, 5, 37}, {}, 1, 0.7f},
      {OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, {2, 3, 9, 7}, {}, 0, 0.7f},
      {OVRA_MASKED_SOFTMAX_MASKED_FILL, {2, 3, 5, 37}, {}, 1, 0.7f},
      {OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, {2, 3, 6, 11}, {}, 0, 0.7f},
      {OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF, {1, 2, 3, 1500}, {}, 0, 0.3f},
      {OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, {2, 3, 5, 37}, {}, 1, 0.7f},
      {OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, {2, 3, 5, 37}, {2, 1, 5, 37}, 2, 0.7f},
      {OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF, {3, 2, 4, 5, 700}, {3, 2, 1, 5, 700}, 2, 0.7f},
  };
  uint32_t seed = 1;
  for (const ForwardCase& fc : cases)
    for (const Pair& pair : kPairs) checkForward(handle, fc, pair, false, seed++);
}

// Zero and infinite scales of operation 2 run the cast and triangle-mask
// pre-pass; the result is still operation 2's.
TEST_F(SoftmaxNumericTest, TriangleMaskPrePass) {
  for (const Pair& pair : kPairs) {
    for (float scale : {0.0f, -0.0f}) checkForward(handle, {OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, {2, 2, 6, 9}, {}, 0, scale}, pair, false, 7);
  }
  // An infinite scale: unmasked columns become +-infinity (NaN for 0), the
  // masked ones -10000. A +infinity makes its row NaN; a row of -infinity
  // leaves the masked columns to share it; a row with nothing masked and
  // only -infinity is zeros.
  MaskedSoftmaxCall c;
  c.op = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK;
  c.dims = {1, 1, 4, 4};
  c.scale = std::numeric_limits<float>::infinity();
  c.make(handle);
  c.x->upload({-1, 9, 9, 9, -1, -2, 9, 9, 1, -3, -2, 9, -1, -1, -3, -1});
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  sync();
  const std::vector<double> got = c.y->download();
  const double third = static_cast<float>(1.0 / 3.0);
  const std::vector<double> want = {0, third, third, third, 0, 0, 0.5, 0.5, NAN, NAN, NAN, NAN, 0, 0, 0, 0};
  for (size_t i = 0; i < want.size(); ++i) {
    if (std::isnan(want[i])) {
      EXPECT_TRUE(std::isnan(got[i])) << i;
    } else {
      EXPECT_NEAR(got[i], want[i], 1e-7) << i;
    }
  }
}

TEST_F(SoftmaxNumericTest, MaskedSoftmaxInPlace) {
  const Pair same[] = {{OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT},
                       {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF},
                       {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16}};
  for (const Pair& pair : same) {
    checkForward(handle, {OVRA_MASKED_SOFTMAX_MASKED_FILL, {2, 2, 3, 33}, {}, 1, 1.1f}, pair, true, 11);
    checkForward(handle, {OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, {2, 2, 5, 5}, {}, 0, 0.0f}, pair, true, 12);
  }
}

// Every element of a row masked: the finite fill gives 1/T, the -infinity
// fill gives zeros.
TEST_F(SoftmaxNumericTest, FullyMaskedRows) {
  for (ovraMaskedSoftmaxOp_t op : {OVRA_MASKED_SOFTMAX_MASKED_FILL, OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF}) {
    MaskedSoftmaxCall c;
    c.op = op;
    c.dims = {1, 1, 2, 4};
    c.make(handle);
    c.x->upload({1, 2, 3, 4, 1, 2, 3, 4});
    c.mask->upload({1, 1, 1, 1, 0, 1, 0, 1});
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> got = c.y->download();
    const double e = std::exp(1.0);  // scale 0.5 over inputs 1 and 3
    const double first = op == OVRA_MASKED_SOFTMAX_MASKED_FILL ? 0.25 : 0.0;
    const std::vector<double> want = {first, first, first, first, 1 / (1 + e), 0, e / (1 + e), 0};
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << "op " << op << " element " << i;
  }
}

// Rows holding NaN or +infinity come out NaN throughout, masked (-infinity)
// columns included, wherever the value sits (first, middle or last column)
// and whatever masked runs lie before or after it; rows without them keep
// their softmax. Lengths below, at and past multiples of 16, where whole
// masked blocks take a shortcut. The mask of each operation makes the runs
// where it can (-infinity values, true bytes), the input elsewhere.
TEST_F(SoftmaxNumericTest, NanAndInfinityRows) {
  const double inf = std::numeric_limits<double>::infinity();
  const ovraMaskedSoftmaxOp_t ops[] = {OVRA_MASKED_SOFTMAX_NO_MASK,
                                       OVRA_MASKED_SOFTMAX_VALUE_MASK,
                                       OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK,
                                       OVRA_MASKED_SOFTMAX_MASKED_FILL,
                                       OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF,
                                       OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF};
  uint32_t seed = 300;
  for (int64_t T : {15, 17, 40, 48, 64, 80}) {
    const softmax_test::SpecialRows rows(T);
    const int64_t F = T;  // rows f = 15 and 31 of operation 4 mask from column 16 and 32
    for (int64_t at : {int64_t{0}, T / 2, T - 1}) {
      for (ovraMaskedSoftmaxOp_t op : ops) {
        for (const Pair& pair : kPairs) {
          if (op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF &&
              (pair.in != pair.out || pair.in == OVRA_DTYPE_FLOAT))
            continue;
          SCOPED_TRACE("op " + std::to_string(op) + " " + name(pair.in) + " -> " + name(pair.out) + " T " +
                       std::to_string(T) + " value at " + std::to_string(at));
          MaskedSoftmaxCall c;
          c.op = op;
          c.in_dtype = pair.in;
          c.out_dtype = pair.out;
          c.dims = {1, 1, F, T};
          c.make(handle);
          std::vector<double> x = c.x->fillUniform(seed++, -3.0, 3.0);
          std::vector<double> mask(c.mask ? c.mask->elements() : 0, 0.0);
          for (int64_t f = 0; f < F; ++f) {
            for (int64_t t = 0; t < T; ++t) {
              if (!rows.masked(f, t)) continue;
              if (op == OVRA_MASKED_SOFTMAX_VALUE_MASK)
                mask[f * T + t] = -inf;
              else if (op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF)
                mask[f * T + t] = 1;
              else
                x[f * T + t] = -inf;
            }
            if (rows.special(f)) x[f * T + at] = rows.value(f);
          }
          c.x->upload(x);
          if (c.mask) c.mask->upload(mask);
          ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
          sync();
          const std::vector<double> want = softmax_test::maskedSoftmaxReference(
              op, {1, 1, F, T}, x, c.mask ? &mask : nullptr, 1, c.scale);
          softmax_test::expectNanOrNear(c.y->download(), want, softmax_test::tolerance(pair.out), T);
        }
      }
    }
  }
}

struct BackwardPair {
  ovraDataType_t in, out;
};

void checkBackward(ovraHandle_t handle, BackwardCall& c, uint32_t seed) {
  SCOPED_TRACE(std::string(c.masked_scale ? "masked scale" : "scaled masked") + " " + name(c.in_dtype) + " -> " +
               name(c.out_dtype) + " dims[3] " + std::to_string(c.dims[3]) + (c.in_place ? " in place" : "") +
               " p " + std::to_string(c.p));
  c.make(handle);
  const std::vector<double> y = c.y->fillUniform(seed, 0.0, 0.2);
  const std::vector<double> dy = c.diff_y->fillUniform(seed + 1, -1.0, 1.0);
  std::vector<double> keep;
  if (c.mask) keep = c.mask->fillUniform(seed + 2, 0.0, 0.8);
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  vuskQueue_t queue = nullptr;
  ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(vuskQueueSync(queue), vuskSuccess);
  const float s = c.p == 1.f ? 0.f : c.scale / (1.f - c.p);
  const std::vector<double> want = c.masked_scale
                                       ? softmax_test::softmaxBackwardReference(y, dy, &keep, c.dims[3], s, 1.0)
                                       : softmax_test::softmaxBackwardReference(y, dy, nullptr, c.dims[3], 1.0, c.scale);
  const std::vector<double> got = c.in_place ? c.diff_y->download() : c.diff_x->download();
  if (c.masked_scale && c.p == 1.f) {
    for (double v : got) ASSERT_EQ(v, 0.0);
    return;
  }
  EXPECT_LT(softmax_test::diff1(got, want), softmax_test::tolerance(c.out_dtype));
  EXPECT_LT(softmax_test::diff2(got, want), softmax_test::tolerance(c.out_dtype));
}

TEST_F(SoftmaxNumericTest, MaskedScaleSoftmaxBackward) {
  const BackwardPair pairs[] = {{OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT},
                                {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF},
                                {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF},
                                {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT}};
  uint32_t seed = 100;
  for (const BackwardPair& pair : pairs) {
    for (float p : {0.0f, 0.25f, 1.0f}) {
      BackwardCall c;
      c.in_dtype = pair.in;
      c.out_dtype = pair.out;
      c.p = p;
      c.dims = {2, 3, 5, 77};
      checkBackward(handle, c, seed += 3);
    }
    if (pair.in == pair.out) {
      BackwardCall c;
      c.in_dtype = c.out_dtype = pair.in;
      c.in_place = true;
      checkBackward(handle, c, seed += 3);
    }
  }
}

// Every pair of the scaled masked softmax backward, through its general
// kernel (short rows) and, for 16-bit inputs, the small-target kernel (609).
TEST_F(SoftmaxNumericTest, ScaledMaskedSoftmaxBackward) {
  const BackwardPair pairs[] = {{OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT},
                                {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF},
                                {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF},
                                {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT},
                                {OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16}};
  uint32_t seed = 200;
  for (const BackwardPair& pair : pairs) {
    for (int64_t cols : {64, 609}) {
      BackwardCall c;
      c.masked_scale = false;
      c.in_dtype = pair.in;
      c.out_dtype = pair.out;
      c.dims = {2, 2, 3, cols};
      c.scale = 0.8f;
      emu::clearLaunchLog();
      checkBackward(handle, c, seed += 3);
      const std::vector<emu::LaunchRecord> log = emu::launchLog();
      ASSERT_EQ(log.size(), 1u);
      const bool small = pair.in != OVRA_DTYPE_FLOAT && cols == 609;
      EXPECT_EQ(log[0].kernel.find("SmallTarget") != std::string::npos, small) << log[0].kernel;
    }
    if (pair.in == pair.out) {
      BackwardCall c;
      c.masked_scale = false;
      c.in_dtype = c.out_dtype = pair.in;
      c.in_place = true;
      checkBackward(handle, c, seed += 3);
    }
  }
}

// y, diff_y and diff_x all one buffer: every input of a row is read first.
TEST_F(SoftmaxNumericTest, BackwardWithEveryBufferShared) {
  for (bool masked_scale : {true, false}) {
    BackwardCall c;
    c.masked_scale = masked_scale;
    c.dims = {1, 1, 2, 3};
    c.make(handle);
    c.y->upload({0.1, 0.2, 0.7, 0.5, 0.25, 0.25});
    if (c.mask) c.mask->upload({1, 1, 1, 1, 1, 1});
    c.y_ptr = c.diff_y_ptr = c.diff_x_ptr = c.y->ptr;
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<double> v = {0.1, 0.2, 0.7, 0.5, 0.25, 0.25};
    const double k = masked_scale ? c.scale / (1 - c.p) : 1.0, out = masked_scale ? 1.0 : c.scale;
    const std::vector<double> want = softmax_test::softmaxBackwardReference(v, v, nullptr, 3, k, out);
    const std::vector<double> got = c.y->download();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
  }
}

}  // namespace

namespace {

// A kernel whose buffers are shorter than its sizes say fails (reported by
// the queue's synchronisation) without writing anything.
class SoftmaxKernelRefusalTest : public softmax_test::DeviceTest {
 protected:
  // Runs the call, expects the queue to report the kernel, and the output untouched.
  template <typename Call>
  void expectRefused(Call& c, const softmax_test::Tensor& out) {
    const std::vector<double> sentinel(out.elements(), 7.0);
    const_cast<softmax_test::Tensor&>(out).upload(sentinel);
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);  // the host cannot tell
    vuskQueue_t queue = nullptr;
    ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
    EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
    vuskGetLastError();
    EXPECT_EQ(out.download(), sentinel);
  }
};

TEST_F(SoftmaxKernelRefusalTest, ShortBuffers) {
  // Masked softmax writing into a y of half the size.
  for (ovraMaskedSoftmaxOp_t op : {OVRA_MASKED_SOFTMAX_NO_MASK, OVRA_MASKED_SOFTMAX_MASKED_FILL}) {
    MaskedSoftmaxCall c;
    c.op = op;
    c.make(handle);
    softmax_test::Tensor short_y(OVRA_DTYPE_FLOAT, {2, 4, 8, 8});
    c.y_ptr = short_y.ptr;
    expectRefused(c, short_y);
  }
  // A head-less mask shorter than the rows need.
  {
    MaskedSoftmaxCall c;
    c.op = OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
    c.mask_dims = {2, 1, 8, 16};
    c.make(handle);
    softmax_test::Tensor short_mask(OVRA_DTYPE_BOOL, {1, 1, 8, 16});
    c.mask_ptr = short_mask.ptr;
    expectRefused(c, *c.y);
  }
  // The triangle-mask pre-pass into a short y: nothing written, and the
  // softmax after it refuses the same buffer.
  {
    MaskedSoftmaxCall c;
    c.op = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK;
    c.scale = 0.0f;
    c.make(handle);
    softmax_test::Tensor short_y(OVRA_DTYPE_FLOAT, {2, 4, 8, 15});
    c.y_ptr = short_y.ptr;
    expectRefused(c, short_y);
  }
  // Both backward passes with a short diff_x.
  for (bool masked_scale : {true, false}) {
    BackwardCall c;
    c.masked_scale = masked_scale;
    c.make(handle);
    softmax_test::Tensor short_dx(OVRA_DTYPE_FLOAT, {2, 3, 4, 7});
    c.diff_x_ptr = short_dx.ptr;
    expectRefused(c, short_dx);
  }
}

}  // namespace
