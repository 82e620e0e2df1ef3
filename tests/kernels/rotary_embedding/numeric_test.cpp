// What the emulated rotary kernels compute, against the double-precision
// reference of docs/kernels.md: both layouts and element types, plain and
// conjugate rotation, strided and interleaved heads, in place, the elements
// beyond the rotary width, and buffers the kernels refuse.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kernels/rotary_embedding/rotary_test_util.h"

namespace {

using rotary_test::RotArgs;
using rotary_test::RotCall;
using training_test::diff1;
using training_test::diff2;
using training_test::tolerance;

class RotaryNumeric : public training_test::TrainingTest {
 protected:
  // Tables of the usual rotary frequencies (each frequency once per pair).
  static void fillTables(RotArgs& a, const RotCall& c, std::vector<double>* cs, std::vector<double>* sn) {
    const int seq = c.seq_first ? c.dims[0] : c.dims[1];
    const ovraDataType_t t = c.seq_first ? OVRA_DTYPE_FLOAT : c.dtype;
    cs->assign(static_cast<size_t>(seq) * c.width, 0.0);
    sn->assign(cs->size(), 0.0);
    const int pairs = c.seq_first ? c.width / 2 : c.width;
    for (int s = 0; s < seq; ++s) {
      for (int k = 0; k < c.width; ++k) {
        const double freq = std::pow(10000.0, -2.0 * (k % pairs) / (2.0 * pairs));
        (*cs)[s * c.width + k] = training_test::roundTo(t, std::cos(s * freq));
        (*sn)[s * c.width + k] = training_test::roundTo(t, std::sin(s * freq));
      }
    }
    a.cos->upload(*cs);
    a.sin->upload(*sn);
  }
};

TEST_F(RotaryNumeric, BatchFirstMatchesReference) {
  uint32_t seed = 30;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (bool conj : {false, true}) {
      for (bool interleaved : {false, true}) {
        SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + (conj ? " conj" : "") +
                     (interleaved ? " interleaved" : ""));
        RotCall c;
        c.dtype = dtype;
        c.conj = conj;
        c.dims = {2, 7, 3, 16};
        c.width = 12;
        if (interleaved) c.strides = {672, 96, 32, 2};
        RotArgs a(c);
        const std::vector<double> x1 = a.x1->fillUniform(seed++, -2.0, 2.0);
        const std::vector<double> x2 = a.x2->fillUniform(seed++, -2.0, 2.0);
        std::vector<double> out1 = a.out1->fillUniform(seed++, -2.0, 2.0);
        std::vector<double> out2 = a.out2->fillUniform(seed++, -2.0, 2.0);
        std::vector<double> cs, sn;
        fillTables(a, c, &cs, &sn);
        ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(sync(), vuskSuccess);
        rotary_test::bsFirstReference(c, a.x1->strides(), x1, x2, cs, sn, &out1, &out2);
        for (const auto& pair : {std::make_pair(a.out1->download(), out1), std::make_pair(a.out2->download(), out2)}) {
          EXPECT_LE(diff1(pair.first, pair.second), tolerance(dtype));
          EXPECT_LE(diff2(pair.first, pair.second), tolerance(dtype));
        }
      }
    }
  }
}

// x1 and x2 are the even and odd elements of one buffer, rotated in place.
TEST_F(RotaryNumeric, BatchFirstInterleavedInPlace) {
  RotCall c;
  c.dims = {1, 4, 2, 8};
  c.width = 8;
  c.strides = {128, 32, 16, 2};
  RotArgs a(c);
  training_test::Tensor buf(OVRA_DTYPE_FLOAT, {1, 4, 2, 16});
  const std::vector<double> v = buf.fillUniform(3, -1.0, 1.0);
  a.x1_ptr = a.out1_ptr = buf.ptr;
  a.x2_ptr = a.out2_ptr = static_cast<float*>(buf.ptr) + 1;
  std::vector<double> cs, sn;
  fillTables(a, c, &cs, &sn);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  // Element k of head (s, h): x at 32 s + 16 h + 2 k, y right after it.
  std::vector<double> want = v;
  for (int s = 0; s < 4; ++s)
    for (int h = 0; h < 2; ++h)
      for (int k = 0; k < 8; ++k) {
        const size_t e = static_cast<size_t>(32 * s + 16 * h + 2 * k);
        const double x = v[e], y = v[e + 1], co = cs[s * 8 + k], si = sn[s * 8 + k];
        want[e] = x * co - y * si;
        want[e + 1] = x * si + y * co;
      }
  const std::vector<double> got = buf.download();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
}

TEST_F(RotaryNumeric, SequenceFirstHalfSplit) {
  uint32_t seed = 50;
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16}) {
    for (bool in_place : {false, true}) {
      SCOPED_TRACE(std::string(getNameOfDataType(dtype)) + (in_place ? " in place" : ""));
      RotCall c;
      c.dtype = dtype;
      c.seq_first = true;
      c.dims = {9, 3, 4, 20};
      c.width = 12;  // elements 12..19 of each head are not rotated
      RotArgs a(c);
      const std::vector<double> x1 = a.x1->fillUniform(seed++, -2.0, 2.0);
      std::vector<double> out1 = in_place ? x1 : a.out1->fillUniform(seed++, -2.0, 2.0);
      if (in_place) a.out1_ptr = a.x1->ptr;
      std::vector<double> cs, sn;
      fillTables(a, c, &cs, &sn);
      ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(sync(), vuskSuccess);
      rotary_test::seqFirstReference(c, a.x1->strides(), x1, cs, sn, &out1);
      const std::vector<double> got = in_place ? a.x1->download() : a.out1->download();
      EXPECT_LE(diff1(got, out1), tolerance(dtype));
      EXPECT_LE(diff2(got, out1), tolerance(dtype));
      // Beyond the width: untouched, bit for bit.
      for (size_t head = 0; head < got.size() / 20; ++head)
        for (size_t k = 12; k < 20; ++k) ASSERT_EQ(got[head * 20 + k], out1[head * 20 + k]) << head << " " << k;
    }
  }
}

// The pairing of the sequence-first layout: with the angle of every pair at
// 90 degrees, element k becomes -element(k + w/2) and element k + w/2
// becomes element k.
TEST_F(RotaryNumeric, SequenceFirstPairsTheHalves) {
  RotCall c;
  c.seq_first = true;
  c.dims = {1, 1, 1, 4};
  c.width = 4;
  RotArgs a(c);
  a.x1->upload({1.0, 2.0, 3.0, 4.0});
  a.cos->upload({0.0, 0.0, 0.0, 0.0});
  a.sin->upload({1.0, 1.0, 1.0, 1.0});
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  EXPECT_EQ(a.out1->download(), (std::vector<double>{-3.0, -4.0, 1.0, 2.0}));
}

// Tables with fewer rows than the buffers hold positions for, and an output
// buffer shorter than its descriptor: refused without writing.
TEST_F(RotaryNumeric, KernelsRefuseShortBuffers) {
  for (bool seq_first : {false, true}) {
    SCOPED_TRACE(seq_first);
    RotCall c;
    c.seq_first = seq_first;
    c.dims = seq_first ? std::vector<int>{3, 2, 2, 8} : std::vector<int>{2, 3, 2, 8};
    RotArgs a(c);
    a.x1->fillUniform(1, -1.0, 1.0);
    training_test::Tensor small(OVRA_DTYPE_FLOAT, {1, 8});
    small.upload(std::vector<double>(8, 2.0));
    a.out1_ptr = small.ptr;
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(sync(), vuskSuccess);
    EXPECT_EQ(small.download(), std::vector<double>(8, 2.0));
  }
}

}  // namespace
