// What both relative-position attention kernels compute, against the
// double-precision reference of docs/kernels.md: each form and data type,
// both mask implementations, a descriptor never set, rows with every
// position masked, value position vectors (unused), and the kernels'
// refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "kernels/rel_pos_attention/rel_pos_test_util.h"

namespace {

using attn_test::DeviceTensor;
using rel_pos_test::RelPosCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

class RelPosNumericTest : public attn_test::DeviceTest {
 protected:
  void expectMatchesReference(RelPosCall& c) {
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(attn_test::syncQueue(handle), vuskSuccess);
    attn_test::expectClose(c.out->download(), c.reference(), rel_pos_test::tolerance(c.dtype));
  }
};

struct Row {
  const char* what;
  bool head_major;
  ovraDataType_t dtype;
  bool set_desc;
  ovraRelPosAttnMaskImplType_t impl;
  float fill;
  int batch, seq_q, seq_kv, heads, head_size;
};

TEST_F(RelPosNumericTest, FormsTypesAndMasks) {
  constexpr auto FILLZERO = OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO, SOFTMAX = OVRA_REL_POS_ATTN_MASK_SOFTMAX;
  const float ninf = -std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"token-major FLOAT, fill zero", false, F, true, FILLZERO, -10000.f, 2, 7, 11, 4, 16},
      {"token-major FLOAT, softmax only, small fill", false, F, true, SOFTMAX, -2.f, 3, 5, 9, 8, 8},
      {"token-major HALF", false, H, true, FILLZERO, ninf, 2, 6, 10, 4, 32},
      {"token-major, descriptor never set", false, F, false, FILLZERO, 0.f, 2, 6, 10, 12, 8},
      {"head-major FLOAT, 3 heads", true, F, true, FILLZERO, -10000.f, 2, 7, 11, 3, 16},
      {"head-major FLOAT, softmax only", true, F, true, SOFTMAX, -1.f, 2, 9, 4, 5, 24},
      {"head-major HALF, -inf fill", true, H, true, SOFTMAX, ninf, 3, 6, 10, 2, 64},
      {"head-major, descriptor never set", true, H, false, FILLZERO, 0.f, 1, 6, 10, 4, 16},
  };
  uint32_t seed = 5;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RelPosCall c;
    c.head_major = row.head_major;
    c.dtype = row.dtype;
    c.set_desc = row.set_desc;
    c.impl = row.impl;
    c.fill = row.fill;
    c.batch = row.batch, c.seq_q = row.seq_q, c.seq_kv = row.seq_kv, c.heads = row.heads, c.head_size = row.head_size;
    c.make(handle);
    c.fill_inputs(seed += 17);
    expectMatchesReference(c);
  }
}

// A query row whose every key is masked: zeros under FILLZERO, the softmax
// of the fill values under SOFTMAX (uniform for a finite fill, zeros for
// -infinity); so the token-major output is the projection's bias there.
TEST_F(RelPosNumericTest, EveryPositionMasked) {
  const float ninf = -std::numeric_limits<float>::infinity();
  struct Case {
    bool head_major;
    ovraRelPosAttnMaskImplType_t impl;
    float fill;
  };
  for (const Case& k : {Case{true, OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO, -5.f},
                        Case{true, OVRA_REL_POS_ATTN_MASK_SOFTMAX, -5.f}, Case{true, OVRA_REL_POS_ATTN_MASK_SOFTMAX, ninf},
                        Case{false, OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO, -5.f}}) {
    SCOPED_TRACE(std::to_string(k.head_major) + " " + std::to_string(k.impl) + " " + std::to_string(k.fill));
    RelPosCall c;
    c.head_major = k.head_major;
    c.impl = k.impl;
    c.fill = k.fill;
    c.make(handle);
    c.fill_inputs(9);
    std::vector<double> mask = c.m->download();
    for (int j = 0; j < c.seq_kv; ++j) mask[size_t(1 * c.seq_q + 2) * c.seq_kv + j] = 1.0;  // batch 1, query 2
    c.m->upload(mask);
    expectMatchesReference(c);
    const std::vector<double> got = c.out->download();
    const std::vector<double> bias = c.b ? c.b->download() : std::vector<double>(size_t(c.heads * c.head_size), 0.0);
    if (k.impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO || k.fill == ninf) {
      for (int e = 0; e < c.heads * c.head_size; ++e)
        EXPECT_NEAR(got[size_t(1 * c.seq_q + 2) * c.heads * c.head_size + e], bias[e], 1e-6) << e;
    }
  }
}

// Value position vectors are checked and recorded but never computed with.
TEST_F(RelPosNumericTest, ValuePositionVectorsUnused) {
  for (bool head_major : {false, true}) {
    RelPosCall c;
    c.head_major = head_major;
    c.with_pv = true;
    c.make(handle);
    c.fill_inputs(21);
    expectMatchesReference(c);
  }
}

// The kernels refuse, without writing, an output shorter than the sizes say.
TEST_F(RelPosNumericTest, KernelsRefuseShortBuffers) {
  for (bool head_major : {false, true}) {
    RelPosCall c;
    c.head_major = head_major;
    c.make(handle);
    c.fill_inputs(2);
    DeviceTensor short_out(F, {2, 6, 4, 15});
    short_out.upload(std::vector<double>(short_out.elements(), 7.0));
    c.output = short_out.ptr;
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_NE(attn_test::syncQueue(handle), vuskSuccess);
    EXPECT_EQ(short_out.download(), std::vector<double>(short_out.elements(), 7.0));
  }
}

}  // namespace
