#ifndef TESTS_KERNELS_BERT_PRE_BERT_PRE_CALL_H_
#define TESTS_KERNELS_BERT_PRE_BERT_PRE_CALL_H_
// One ovraBertPre_v2 call built from a plain description, with its device
// tensors, the arguments as passed (tests mutate them), and the
// double-precision reference written from docs/kernels.md.
#include <array>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "kernels/bert_pre/bert_test_util.h"

namespace bert_pre_test {

using bert_test::IntTensor;
using bert_test::roundTo;
using bert_test::Tensor;

struct PreCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 2, seq_len = 4, hidden = 64;
  int tables = 3;                                      // tables given: 1, 2 or 3
  std::array<int, 3> rows = {10, 6, 5};                // rows of each table
  std::array<bool, 3> by_index = {true, false, true};  // gathered (else read by position)
  bool layernorm = true;
  ovraDataType_t addition_dt = OVRA_DTYPE_FLOAT, layernorm_dt = OVRA_DTYPE_FLOAT;
  float eps = 1e-5f;
  uint32_t seed = 7;
};

class PreArgs {
 public:
  explicit PreArgs(const PreCall& c) {
    std::mt19937 gen(c.seed);
    for (int k = 0; k < c.tables; ++k) {
      table[k] = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.rows[k], c.hidden});
      table_values[k] = table[k]->fillUniform(c.seed + 10 + k, -1.0, 1.0);
      table_desc[k] = table[k]->desc;
      table_ptr[k] = table[k]->ptr;
      if (c.by_index[k]) {
        index[k] = std::make_unique<IntTensor<int32_t>>(OVRA_DTYPE_INT32, std::vector<int>{c.batch, c.seq_len});
        std::uniform_int_distribution<int32_t> row(0, c.rows[k] - 1);
        index_values[k].resize(static_cast<size_t>(c.batch) * c.seq_len);
        for (int32_t& v : index_values[k]) v = row(gen);
        index[k]->upload(index_values[k]);
        index_desc[k] = index[k]->desc();
        index_ptr[k] = index[k]->ptr;
      }
    }
    if (c.layernorm) {
      scale = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.hidden});
      bias = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.hidden});
      scale_values = scale->fillUniform(c.seed + 20, 0.5, 1.5);
      bias_values = bias->fillUniform(c.seed + 21, -0.5, 0.5);
      scale_desc = scale->desc;
      scale_ptr = scale->ptr;
      bias_desc = bias->desc;
      bias_ptr = bias->ptr;
    }
    output = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.batch, c.seq_len, c.hidden});
    output_desc = output->desc;
    output_ptr = output->ptr;
  }

  // Sets a descriptor from c and calls the operator with the arguments as they stand.
  ovraStatus_t run(ovraHandle_t handle, const PreCall& c) {
    ovraBertPreDescriptor_t desc = nullptr;
    EXPECT_EQ(ovraCreateBertPreDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetBertPreDescriptor(desc, c.addition_dt, c.layernorm_dt, c.eps), OVRA_STATUS_SUCCESS);
    const ovraStatus_t st = ovraBertPre_v2(handle, null_op_desc ? nullptr : desc, index_desc[0], index_ptr[0],
                                           table_desc[0], table_ptr[0], index_desc[1], index_ptr[1], table_desc[1],
                                           table_ptr[1], index_desc[2], index_ptr[2], table_desc[2], table_ptr[2],
                                           scale_desc, scale_ptr, bias_desc, bias_ptr, output_desc, output_ptr);
    ovraDestroyBertPreDescriptor(desc);
    return st;
  }

  std::unique_ptr<Tensor> table[3], scale, bias, output;
  std::unique_ptr<IntTensor<int32_t>> index[3];
  std::vector<double> table_values[3], scale_values, bias_values;
  std::vector<int32_t> index_values[3];

  ovraTensorDescriptor_t index_desc[3] = {}, table_desc[3] = {}, scale_desc = nullptr, bias_desc = nullptr,
                         output_desc = nullptr;
  void *index_ptr[3] = {}, *table_ptr[3] = {}, *scale_ptr = nullptr, *bias_ptr = nullptr, *output_ptr = nullptr;
  bool null_op_desc = false;
};

// Reference of the call (docs/kernels.md): the rows summed in double (each
// addition rounded to half under a HALF addition type), then the layer norm
// in double (row, normalised value, product and sum rounded to half under a
// HALF norm type), then the output's rounding.
inline std::vector<double> reference(const PreCall& c, const PreArgs& a) {
  const auto half = [](double v) { return roundTo(OVRA_DTYPE_HALF, v); };
  const bool half_add = c.addition_dt == OVRA_DTYPE_HALF, half_norm = c.layernorm_dt == OVRA_DTYPE_HALF;
  const int tokens = c.batch * c.seq_len, h = c.hidden;
  std::vector<double> out(static_cast<size_t>(tokens) * h), x(h);
  for (int t = 0; t < tokens; ++t) {
    for (int k = 0; k < c.tables; ++k) {
      const int r = c.by_index[k] ? a.index_values[k][t] : t % c.seq_len;
      for (int j = 0; j < h; ++j) {
        const double v = a.table_values[k][static_cast<size_t>(r) * h + j];
        x[j] = k == 0 ? v : half_add ? half(x[j] + v) : x[j] + v;
      }
    }
    if (c.layernorm) {
      if (half_norm)
        for (double& v : x) v = half(v);
      double mean = 0, var = 0;
      for (double v : x) mean += v;
      mean /= h;
      for (double v : x) var += (v - mean) * (v - mean);
      const double rstd = 1.0 / std::sqrt(var / h + c.eps);
      for (int j = 0; j < h; ++j) {
        if (half_norm) {
          x[j] = half(half(half((x[j] - mean) * rstd) * a.scale_values[j]) + a.bias_values[j]);
        } else {
          x[j] = (x[j] - mean) * rstd * a.scale_values[j] + a.bias_values[j];
        }
      }
    }
    for (int j = 0; j < h; ++j) out[static_cast<size_t>(t) * h + j] = roundTo(c.dtype, x[j]);
  }
  return out;
}

}  // namespace bert_pre_test

#endif  // TESTS_KERNELS_BERT_PRE_BERT_PRE_CALL_H_
