// The dropout stream and what the emulated forward kernels compute: the
// test's own Philox-4x32-10 against the published known answers, the device's
// masks against the stream built on it (docs/kernels.md), the outputs against
// a double-precision reference, and the stream's dependence on seed, offset
// and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"

namespace {

using dropout_test::DropArgs;
using dropout_test::DropCall;
using dropout_test::expectedMask;
using dropout_test::philox;

class DropoutNumeric : public training_test::TrainingTest {
 protected:
  // Runs the call on the device; returns the mask bytes.
  std::vector<uint8_t> maskOf(DropArgs& a) {
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(sync(), vuskSuccess);
    std::vector<uint8_t> m;
    for (double v : a.mask->download()) m.push_back(static_cast<uint8_t>(v));
    return m;
  }
};

// Known-answer vectors of Philox-4x32-10.
TEST(PhiloxReference, KnownAnswers) {
  struct Kat {
    std::vector<uint32_t> ctr, key, out;
  };
  const Kat kats[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5u, 0xe169c58du, 0xbc57ac4cu, 0x9b00dbd8u}},
      {{0xffffffffu, 0xffffffffu, 0xffffffffu, 0xffffffffu},
       {0xffffffffu, 0xffffffffu},
       {0x408f276du, 0x41c83b0eu, 0xa20bc7c6u, 0x6d5451fdu}},
      {{0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u},
       {0xa4093822u, 0x299f31d0u},
       {0xd16cfe09u, 0x94fdccebu, 0x5001e420u, 0x24126ea1u}},
  };
  for (const Kat& k : kats) EXPECT_EQ(philox(k.ctr, k.key), k.out);
}

// Seed 0 and offset 0 put counter 0 and key 0 under elements 0..3: their
// keep decisions at three probabilities pin the four known values
// (top 30 bits 0x1989fa35, 0x385a7163, 0x2f15eb13, 0x26c036f6).
TEST_F(DropoutNumeric, DeviceStreamAtCounterZero) {
  struct PRow {
    float p;
    std::vector<uint8_t> mask;
  };
  const PRow rows[] = {{0.5f, {1, 0, 0, 0}}, {0.25f, {1, 0, 1, 1}}, {0.3f, {1, 0, 0, 1}}};
  for (const PRow& row : rows) {
    DropCall c;
    c.dims = {1, 1, 4};
    c.seed = 0;
    c.offset = 0;
    c.p = row.p;
    DropArgs a(c);
    EXPECT_EQ(maskOf(a), row.mask) << "p " << row.p;
  }
}

// The device's masks equal the stream of docs/kernels.md for many elements,
// seeds (both key words), offsets (both counter words) and probabilities.
TEST_F(DropoutNumeric, DeviceStreamMatchesReference) {
  struct SRow {
    uint64_t seed, offset;
    float p;
  };
  const SRow rows[] = {
      {42, 0, 0.5f},
      {0x123456789abcdefull, 4 * 12345, 0.1f},
      {7, (uint64_t{3} << 34) + 4 * 99 + 3, 0.9f},
      {~uint64_t{0}, ~uint64_t{0}, 0.37f},
  };
  for (const SRow& row : rows) {
    DropCall c;
    c.dims = {5, 7, 61};  // 2135 elements: the last group is partial
    c.seed = row.seed;
    c.offset = row.offset;
    c.p = row.p;
    DropArgs a(c);
    const std::vector<uint8_t> got = maskOf(a);
    EXPECT_EQ(got, expectedMask(row.seed, row.offset, row.p, got.size())) << "seed " << row.seed;
  }
}

TEST_F(DropoutNumeric, OutputMatchesReference) {
  uint32_t rng = 1;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (float p : {0.0f, 0.3f, 1.0f}) {
      for (bool bias : {true, false}) {
        SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + " p " + std::to_string(p) + (bias ? " bias" : ""));
        DropCall c;
        c.dtype = dtype;
        c.dims = {4, 3, 33};
        c.p = p;
        c.has_bias = bias;
        c.seed = 1234;
        c.offset = 8;
        DropArgs a(c);
        const std::vector<double> x = a.input->fillUniform(rng++, -3.0, 3.0);
        const std::vector<double> res = a.residual->fillUniform(rng++, -3.0, 3.0);
        const std::vector<double> b = a.bias->fillUniform(rng++, -1.0, 1.0);
        const std::vector<uint8_t> mask = maskOf(a);
        const std::vector<uint8_t> want_mask = expectedMask(c.seed, c.offset, p, mask.size());
        EXPECT_EQ(mask, want_mask);
        std::vector<double> want(x.size());
        for (size_t e = 0; e < x.size(); ++e) {
          const double v = x[e] + (bias ? b[e % 33] : 0.0);
          want[e] = want_mask[e] ? res[e] + v / (1.0 - static_cast<double>(p)) : res[e];
        }
        const std::vector<double> got = a.output->download();
        EXPECT_LE(training_test::diff1(got, want), training_test::tolerance(dtype));
        EXPECT_LE(training_test::diff2(got, want), training_test::tolerance(dtype));
        if (p == 0.0f) {
          EXPECT_EQ(mask, std::vector<uint8_t>(mask.size(), 1));
        }
        if (p == 1.0f) {
          EXPECT_EQ(got, res);  // nothing kept: the residual as stored
        }
      }
    }
  }
}

// The bias follows its column wherever the element loop starts over: rows
// shorter than a batch of groups (the column wraps several times in one
// batch), rows that do not hold whole groups, and a launch large enough for
// several workers whose shares begin inside a row.
TEST_F(DropoutNumeric, BiasFollowsItsColumn) {
  const std::vector<int> shapes[] = {{3, 2, 1}, {5, 3, 5}, {9, 4, 7}, {64, 16, 999}};
  uint32_t rng = 100;
  for (const std::vector<int>& dims : shapes) {
    SCOPED_TRACE("hidden " + std::to_string(dims[2]));
    DropCall c;
    c.dims = dims;
    c.p = 0.3f;
    c.seed = 99;
    c.offset = 4;
    DropArgs a(c);
    const std::vector<double> x = a.input->fillUniform(rng++, -3.0, 3.0);
    const std::vector<double> res = a.residual->fillUniform(rng++, -3.0, 3.0);
    const std::vector<double> b = a.bias->fillUniform(rng++, -1.0, 1.0);
    const std::vector<uint8_t> mask = maskOf(a);
    EXPECT_EQ(mask, expectedMask(c.seed, c.offset, c.p, mask.size()));
    std::vector<double> want(x.size());
    for (size_t e = 0; e < x.size(); ++e)
      want[e] = mask[e] ? res[e] + (x[e] + b[e % b.size()]) / (1.0 - static_cast<double>(c.p)) : res[e];
    const std::vector<double> got = a.output->download();
    EXPECT_LE(training_test::diff1(got, want), training_test::tolerance(c.dtype));
    EXPECT_LE(training_test::diff2(got, want), training_test::tolerance(c.dtype));
  }
}

// Same generator state, same decisions (whatever the cluster limit); offsets
// within one counter step agree; the next step and another seed do not; the
// kept share follows 1 - p.
TEST_F(DropoutNumeric, StreamDependsOnSeedAndOffsetOnly) {
  const auto maskFor = [&](uint64_t seed, uint64_t offset) {
    DropCall c;
    c.dims = {16, 8, 128};
    c.p = 0.2f;
    c.seed = seed;
    c.offset = offset;
    DropArgs a(c);
    return maskOf(a);
  };
  const std::vector<uint8_t> base = maskFor(5, 40);
  ASSERT_TRUE(emu::setClusterLimit(0, 3));
  EXPECT_EQ(maskFor(5, 40), base);
  EXPECT_EQ(maskFor(5, 43), base);
  EXPECT_NE(maskFor(5, 44), base);
  EXPECT_NE(maskFor(6, 40), base);
  size_t kept = 0;
  for (uint8_t m : base) kept += m;
  EXPECT_NEAR(static_cast<double>(kept) / base.size(), 0.8, 0.02);
}

// Large enough for the host threads: the stream still matches element by element.
TEST_F(DropoutNumeric, LargeLaunch) {
  DropCall c;
  c.dims = {64, 16, 1024};
  c.p = 0.1f;
  c.has_bias = false;
  DropArgs a(c);
  const std::vector<uint8_t> got = maskOf(a);
  EXPECT_EQ(got, expectedMask(c.seed, c.offset, c.p, got.size()));
}

// A mask buffer shorter than the tensor: the kernel refuses without writing.
// Special stored values (NaNs with payloads, infinities, -0, subnormals)
// over rows that end inside a vector: with none kept the output is the
// residual passed through float; with all kept it is +0 / 1 + residual,
// whose -0 becomes +0 and whose float NaN is quieted.
TEST_F(DropoutNumeric, SpecialValuesKeepTheirStoredBits) {
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (float p : {0.0f, 1.0f}) {
      SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + " p " + std::to_string(p));
      DropCall c;
      c.dtype = dtype;
      c.dims = {3, 1, 37};
      c.has_bias = false;
      c.p = p;
      DropArgs a(c);
      const std::vector<uint32_t> special = dropout_test::specialBits(dtype);
      std::vector<uint32_t> res(a.residual->span());
      for (size_t i = 0; i < res.size(); ++i) res[i] = special[i % special.size()];
      dropout_test::uploadBits(*a.residual, res);
      ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(sync(), vuskSuccess);
      const uint32_t negative_zero = dtype == OVRA_DTYPE_FLOAT ? 0x80000000u : 0x8000u;
      std::vector<uint32_t> expected(res.size());
      for (size_t i = 0; i < res.size(); ++i)
        expected[i] = p == 0.0f && res[i] == negative_zero ? 0u : dropout_test::throughFloat(dtype, res[i], p == 0.0f);
      EXPECT_EQ(dropout_test::downloadBits(*a.output), expected);
    }
  }
}

TEST_F(DropoutNumeric, KernelRefusesShortBuffer) {
  DropArgs a(DropCall{});
  training_test::Tensor small(OVRA_DTYPE_UINT8, {1, 3, 8});
  small.upload(std::vector<double>(24, 7));
  a.mask_ptr = small.ptr;
  a.output->upload(std::vector<double>(48, 9.0));
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);
  EXPECT_EQ(small.download(), std::vector<double>(24, 7));
  EXPECT_EQ(a.output->download(), std::vector<double>(48, 9.0));
}

}  // namespace
