#ifndef TESTS_KERNELS_ROTARY_EMBEDDING_ROTARY_TEST_UTIL_H_
#define TESTS_KERNELS_ROTARY_EMBEDDING_ROTARY_TEST_UTIL_H_
// One ovraRotaryEmbedding call from a plain description (layout, shapes,
// rotary width, strides), with its tensors on the device, and the
// double-precision reference of docs/kernels.md.
#include <memory>
#include <vector>

#include "kernels/bias_activation_glu_forward/training_test_util.h"

namespace rotary_test {

using training_test::Tensor;

// A valid call. Batch-first: x1, x2, out1, out2 [batch 2, seq 3, heads 2,
// head_size 8], tables [seq, 1, width 6] of the element type. Sequence-first
// (seq_first): x1, out1 [seq 3, batch 2, heads 2, head_size 8], tables
// [seq, width] FLOAT.
struct RotCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  bool seq_first = false;
  bool conj = false;
  std::vector<int> dims = {2, 3, 2, 8};  // x1 as its layout orders it
  std::vector<int> strides;              // empty: dense
  int width = 6;
};

struct RotArgs {
  explicit RotArgs(const RotCall& c) {
    EXPECT_EQ(ovraCreateRotaryEmbeddingDescriptor(&op), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetRotaryEmbeddingDescriptor(op, c.conj, c.seq_first ? OVRA_SEQDATA_TNBC : OVRA_SEQDATA_NTBC),
              OVRA_STATUS_SUCCESS);
    const int seq = c.seq_first ? c.dims[0] : c.dims[1];
    x1 = std::make_unique<Tensor>(c.dtype, c.dims, c.strides);
    out1 = std::make_unique<Tensor>(c.dtype, c.dims, c.strides);
    x2 = std::make_unique<Tensor>(c.dtype, c.dims, c.strides);
    out2 = std::make_unique<Tensor>(c.dtype, c.dims, c.strides);
    const ovraDataType_t table = c.seq_first ? OVRA_DTYPE_FLOAT : c.dtype;
    const std::vector<int> table_dims =
        c.seq_first ? std::vector<int>{seq, c.width} : std::vector<int>{seq, 1, c.width};
    cos = std::make_unique<Tensor>(table, table_dims);
    sin = std::make_unique<Tensor>(table, table_dims);
    op_desc = op;
    x1_desc = x1->desc;
    out1_desc = out1->desc;
    cos_desc = cos->desc;
    sin_desc = sin->desc;
    x1_ptr = x1->ptr;
    out1_ptr = out1->ptr;
    cos_ptr = cos->ptr;
    sin_ptr = sin->ptr;
    if (!c.seq_first) {
      x2_desc = x2->desc;
      out2_desc = out2->desc;
      x2_ptr = x2->ptr;
      out2_ptr = out2->ptr;
    }
  }
  ~RotArgs() { ovraDestroyRotaryEmbeddingDescriptor(op); }
  RotArgs(const RotArgs&) = delete;
  RotArgs& operator=(const RotArgs&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraRotaryEmbedding(handle, op_desc, x1_desc, x1_ptr, x2_desc, x2_ptr, cos_desc, cos_ptr, sin_desc, sin_ptr,
                               workspace, workspace_size, out1_desc, out1_ptr, out2_desc, out2_ptr);
  }

  ovraRotaryEmbeddingDescriptor_t op = nullptr, op_desc = nullptr;
  std::unique_ptr<Tensor> x1, out1, x2, out2, cos, sin;
  ovraTensorDescriptor_t x1_desc = nullptr, x2_desc = nullptr, cos_desc = nullptr, sin_desc = nullptr,
                         out1_desc = nullptr, out2_desc = nullptr;
  const void *x1_ptr = nullptr, *x2_ptr = nullptr, *cos_ptr = nullptr, *sin_ptr = nullptr;
  void *out1_ptr = nullptr, *out2_ptr = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;
};

// Element offset of (i0, i1, i2, i3) under the strides.
inline size_t at(const std::vector<int>& s, int i0, int i1, int i2, int i3) {
  return static_cast<size_t>(i0) * s[0] + static_cast<size_t>(i1) * s[1] + static_cast<size_t>(i2) * s[2] +
         static_cast<size_t>(i3) * s[3];
}

// Batch-first: pair (x1[k], x2[k]) rotated by row s of the tables; out1/out2
// start as copies of the given buffers (elements beyond the width unchanged).
inline void bsFirstReference(const RotCall& c, const std::vector<int>& st, const std::vector<double>& x1,
                             const std::vector<double>& x2, const std::vector<double>& cs,
                             const std::vector<double>& sn, std::vector<double>* out1, std::vector<double>* out2) {
  for (int b = 0; b < c.dims[0]; ++b)
    for (int s = 0; s < c.dims[1]; ++s)
      for (int h = 0; h < c.dims[2]; ++h)
        for (int k = 0; k < c.width; ++k) {
          const size_t e = at(st, b, s, h, k);
          const double x = x1[e], y = x2[e], co = cs[s * c.width + k], si = sn[s * c.width + k];
          (*out1)[e] = c.conj ? x * co + y * si : x * co - y * si;
          (*out2)[e] = c.conj ? y * co - x * si : x * si + y * co;
        }
}

// Sequence-first, half-split pairs (k, k + width / 2) of each head.
inline void seqFirstReference(const RotCall& c, const std::vector<int>& st, const std::vector<double>& x1,
                              const std::vector<double>& cs, const std::vector<double>& sn, std::vector<double>* out1) {
  const int half = c.width / 2;
  for (int s = 0; s < c.dims[0]; ++s)
    for (int b = 0; b < c.dims[1]; ++b)
      for (int h = 0; h < c.dims[2]; ++h)
        for (int k = 0; k < half; ++k) {
          const int m = k + half;
          const double x = x1[at(st, s, b, h, k)], y = x1[at(st, s, b, h, m)];
          (*out1)[at(st, s, b, h, k)] = x * cs[s * c.width + k] - y * sn[s * c.width + k];
          (*out1)[at(st, s, b, h, m)] = y * cs[s * c.width + m] + x * sn[s * c.width + m];
        }
}

}  // namespace rotary_test

#endif  // TESTS_KERNELS_ROTARY_EMBEDDING_ROTARY_TEST_UTIL_H_
