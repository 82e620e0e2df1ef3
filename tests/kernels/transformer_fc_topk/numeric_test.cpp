// FC top-k on the emulated device against a double-precision reference of
// docs/kernels.md: layer norm, logits rounded to fc_type, softmax or
// log-softmax over the dictionary with the accumulated logits, top-k of a
// beam or of a batch entry (largest first, ties to the lower index).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "tests/kernels/transformer_fc_topk/fc_topk_test_util.h"

namespace {

using decoding_test::storeAs;
using fc_test::Options;
using fc_test::Problem;
using fc_test::Sizes;
using fc_test::Types;

// The stored inputs of a problem, as doubles.
struct Data {
  std::vector<double> input, weight, bias, logits, scale, norm_bias;
};

Data fill(Problem& p, uint32_t seed) {
  Data d;
  d.input = p.input.fillUniform(seed, -1.0, 1.0);
  d.weight = p.weight.fillUniform(seed + 1, -0.2, 0.2);
  if (p.bias) d.bias = p.bias->fillUniform(seed + 2, -0.5, 0.5);
  if (p.logits) d.logits = p.logits->fillUniform(seed + 3, -3.0, 0.0);
  if (p.scale) d.scale = p.scale->fillUniform(seed + 4, 0.5, 1.5);
  if (p.norm_bias) d.norm_bias = p.norm_bias->fillUniform(seed + 5, -0.2, 0.2);
  return d;
}

// The reported value of every (row, entry), in double (then held as float).
std::vector<double> reference(const Problem& p, const Data& d) {
  const Sizes& s = p.sizes;
  const int64_t rows = int64_t{s.batch} * s.beam;
  std::vector<double> out(static_cast<size_t>(rows * s.dict));
  for (int64_t r = 0; r < rows; ++r) {
    std::vector<double> x(d.input.begin() + r * s.hidden, d.input.begin() + (r + 1) * s.hidden);
    if (p.options.layer_norm) {
      double mean = 0, var = 0;
      for (double v : x) mean += v;
      mean /= s.hidden;
      for (double v : x) var += (v - mean) * (v - mean);
      var /= s.hidden;
      for (int j = 0; j < s.hidden; ++j)
        x[j] = storeAs(p.types.input, (x[j] - mean) / std::sqrt(var + 1e-5) * d.scale[j] + d.norm_bias[j]);
    }
    std::vector<double> l(static_cast<size_t>(s.dict));
    for (int v = 0; v < s.dict; ++v) {
      double acc = 0;
      for (int j = 0; j < s.hidden; ++j) acc += x[j] * d.weight[int64_t{v} * s.hidden + j];
      if (p.bias) acc += d.bias[v];
      l[v] = storeAs(p.types.fc, acc);
    }
    double m = -INFINITY;
    bool nan = false;
    for (double v : l) nan |= std::isnan(v), m = std::isnan(v) ? m : std::max(m, v);
    double sum = 0;
    for (double v : l) sum += std::exp(v - m);
    for (int v = 0; v < s.dict; ++v) {
      double sc = p.options.log_softmax ? l[v] - m - std::log(sum) : std::exp(l[v] - m) / sum;
      if (p.logits) sc = p.options.log_softmax ? d.logits[r] + sc : std::exp(d.logits[r]) * sc;
      out[r * s.dict + v] = nan ? NAN : static_cast<float>(sc);
    }
  }
  return out;
}

// Checks the outputs against the reference values. exact: the indices must
// be the reference order itself; otherwise (layer-normalised rows, whose
// float and double statistics may round a value across a half step) each
// reported index must carry its reported value and rank among the best.
void expectTopk(const Problem& p, const std::vector<double>& ref, bool exact) {
  const Sizes& s = p.sizes;
  const bool batch = p.options.mode == OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK;
  const int64_t groups = batch ? s.batch : int64_t{s.batch} * s.beam;
  const int64_t span = batch ? int64_t{s.beam} * s.dict : s.dict;
  const int keep = batch ? s.beam * s.k : s.k;
  const std::vector<double> values = p.value.download(), indices = p.index.download();
  for (int64_t g = 0; g < groups; ++g) {
    std::vector<int64_t> order(static_cast<size_t>(span));
    std::iota(order.begin(), order.end(), 0);
    const double* r = &ref[g * span];
    std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
      if (std::isnan(r[a]) != std::isnan(r[b])) return std::isnan(r[b]);
      return !std::isnan(r[a]) && r[a] > r[b];
    });
    for (int i = 0; i < keep; ++i) {
      SCOPED_TRACE("group " + std::to_string(g) + " slot " + std::to_string(i));
      const double got_v = values[g * keep + i], got_i = indices[g * keep + i];
      const double want_v = r[order[i]];
      if (std::isnan(want_v)) {
        EXPECT_TRUE(std::isnan(got_v));
      } else {
        EXPECT_NEAR(got_v, want_v, (exact ? 1e-6 : 2e-3) * std::max(1.0, std::fabs(want_v)));
      }
      if (exact) {
        EXPECT_EQ(got_i, static_cast<double>(order[i]));
      } else {
        ASSERT_GE(got_i, 0);
        ASSERT_LT(got_i, span);
        EXPECT_NEAR(r[static_cast<int64_t>(got_i)], got_v, 2e-3 * std::max(1.0, std::fabs(got_v)));
        if (i > 0) {
          EXPECT_LE(got_v, values[g * keep + i - 1]);
        }
      }
    }
  }
}

class FcTopkNumericTest : public decoding_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
  }
  void runCase(Problem& p, int clusters, const std::string& kernel, bool exact, uint32_t seed) {
    decoding_test::setClusterLimit(clusters);
    const Data d = fill(p, seed);
    emu::clearLaunchLog();
    ASSERT_EQ(p.args(handle).run(), OVRA_STATUS_SUCCESS) << takeLog();
    ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess) << emu::lastErrorDetail();
    EXPECT_EQ(decoding_test::onlyLaunch().kernel, kernel);
    expectTopk(p, reference(p, d), exact);
  }
};

TEST_F(FcTopkNumericTest, FamiliesMatchTheReference) {
  const Types f32{}, f16{OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_HALF};
  const Types f16_f32fc{OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT};
  const ovraTransformerFcTopkMode_t kBatch = OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK;
  struct Row {
    const char* name;
    Sizes sizes;
    Types types;
    Options options;
    int clusters;
    std::string kernel;
    bool exact;
  };
  const Row rows[] = {
      {"union-1 float softmax", {2, 4, 128, 300, 8}, f32, {}, 8, fc_test::kUnion1, true},
      {"union-1 float log-softmax, bias, logits", {3, 2, 96, 200, 12}, f32, {false, true, true, true}, 8,
       fc_test::kUnion1, true},
      {"union-1 half", {1, 5, 64, 500, 4}, f16, {false, true, false, true}, 2, fc_test::kUnion1, true},
      {"union-1 float layer norm", {2, 3, 128, 256, 6}, f32, {true, true, false, false}, 8, fc_test::kUnion1, false},
      {"union-8 half layer norm, logits", {3, 4, 512, 256, 5}, f16, {true, false, true, false}, 4,
       fc_test::union8Name(1, 0), false},
      {"union-8 half log-softmax, bias", {2, 2, 768, 300, 8}, f16, {false, true, false, true}, 8,
       fc_test::union8Name(0, 0), true},
      {"union-X float batch top-k", {3, 4, 128, 300, 5}, f32, {false, true, true, true, kBatch}, 8, fc_test::kUnionx,
       true},
      {"union-X half input, float fc, layer norm", {2, 3, 128, 256, 4}, f16_f32fc, {true, false, false, false, kBatch},
       4, fc_test::kUnionx, false},
      {"union-X half softmax", {2, 2, 192, 260, 3}, f16, {false, true, false, false, kBatch}, 16, fc_test::kUnionx,
       true},
  };
  uint32_t seed = 11;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Problem p(row.sizes, row.types, row.options);
    runCase(p, row.clusters, row.kernel, row.exact, seed += 10);
  }
}

// Equal scores go to the lower index, over a beam or over a whole batch entry.
TEST_F(FcTopkNumericTest, TiesGoToTheLowerIndex) {
  for (ovraTransformerFcTopkMode_t mode : {OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX, OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK}) {
    SCOPED_TRACE(mode);
    Options o;
    o.mode = mode;
    Problem p({2, 3, 128, 256, 4}, {}, o);
    decoding_test::setClusterLimit(8);
    p.input.fillUniform(1, -1.0, 1.0);
    p.weight.upload(std::vector<double>(p.weight.elements(), 0.0));  // every logit 0
    ASSERT_EQ(p.args(handle).run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
    const std::vector<double> values = p.value.download(), indices = p.index.download();
    const int keep = mode == OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX ? 4 : 12;
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_FLOAT_EQ(values[i], 1.0f / 256);
      EXPECT_EQ(indices[i], static_cast<double>(i % keep));
    }
  }
}

// A NaN input makes its row's scores NaN: NaN ranks after every number, so
// such a row lists NaN at the first k entries.
TEST_F(FcTopkNumericTest, NanRowIsNan) {
  Problem p({1, 2, 64, 128, 3}, {}, {});
  decoding_test::setClusterLimit(8);
  std::vector<double> in = p.input.fillUniform(3, -1.0, 1.0);
  in[5] = NAN;  // row 0
  p.input.upload(in);
  p.weight.fillUniform(4, -0.2, 0.2);
  ASSERT_EQ(p.args(handle).run(), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  const std::vector<double> values = p.value.download(), indices = p.index.download();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::isnan(values[i]));
    EXPECT_EQ(indices[i], i);
    EXPECT_FALSE(std::isnan(values[3 + i]));
  }
}

// A workspace buffer shorter than the size the caller declared: the kernel
// refuses it and writes no output.
TEST_F(FcTopkNumericTest, KernelRefusesShortWorkspace) {
  Problem p({}, {}, {});
  decoding_test::setClusterLimit(8);
  fill(p, 5);
  p.value.upload(std::vector<double>(p.value.elements(), -7.0));
  decoding_test::Tensor small(OVRA_DTYPE_INT8, {64});
  fc_test::Args a = p.args(handle);
  a.workspace = small.ptr;
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(p.value.download(), std::vector<double>(p.value.elements(), -7.0));
}

}  // namespace
