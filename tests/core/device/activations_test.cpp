// GELU's fast evaluations give exactly the bits of the defined ones (the erf
// form's double evaluation, the tanh form's float one), rounded to float,
// half or bfloat16, over the ranges where they are easiest to get wrong (zero
// and subnormals, the tails, the ends of the fast ranges, dense runs of
// neighbouring floats that cross rounding boundaries of every stored type,
// NaN and infinities).
#include "core/device/activations.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "core/device/number_formats.h"

namespace {

using ovra_extra::device::bitsOf;
using ovra_extra::device::floatOf;

namespace act = ovra_extra::device::activations;
using ovra_extra::device::roundToBfloat16;
using ovra_extra::device::roundToHalf;

// The definition, written out: x * 0.5 * erfc(-x / sqrt 2) in double, rounded
// to float.
float geluReference(float x) {
  const double v = x;
  return static_cast<float>(v * (0.5 * std::erfc(-v / std::sqrt(2.0))));
}

float asFloat(float v) { return v; }

struct StoredType {
  const char* name;
  float (*round)(float);
  void (*row)(float*, int64_t);  // the row form with this rounding
};
const StoredType kTypes[] = {
    {"float", asFloat, [](float* v, int64_t n) { act::geluErfRoundedRow(v, n, act::KeepFloat{}); }},
    {"half", roundToHalf, [](float* v, int64_t n) { act::geluErfRoundedRow(v, n, act::RoundHalf{}); }},
    {"bfloat16", roundToBfloat16, [](float* v, int64_t n) { act::geluErfRoundedRow(v, n, act::RoundBfloat16{}); }}};

// A run of inputs: `count` floats from `first`, each `step` bit patterns
// after the previous one (step 1: neighbouring floats).
struct InputRun {
  const char* what;
  float first;
  int64_t count;
  int64_t step;
};

std::vector<float> inputsOf(const InputRun& r) {
  std::vector<float> v;
  uint32_t b = bitsOf(r.first);
  for (int64_t i = 0; i < r.count; ++i, b += static_cast<uint32_t>(r.step)) v.push_back(floatOf(b));
  return v;
}

// The bits of a result, any NaN as one: a NaN's sign and payload follow the
// compiler's operand order, which the definition does not fix.
uint32_t resultBits(float f) { return std::isnan(f) ? 0x7fc00000u : bitsOf(f); }

TEST(GeluErf, FastEvaluationIsTheDefinedOneForEveryStoredType) {
  const float inf = std::numeric_limits<float>::infinity();
  const InputRun runs[] = {
      {"positive zero and subnormals", 0.0f, 4096, 1},
      {"negative zero and subnormals", -0.0f, 4096, 1},
      {"smallest normals upwards", 1.1754944e-38f, 4096, 1 << 12},
      {"around 1", 0.99f, 1 << 17, 1},
      {"around -0.5", -0.5f, 1 << 17, 1},
      {"around 2.3", 2.3f, 1 << 16, 1},
      {"around -2.3", -2.3f, 1 << 16, 1},
      {"positive saturation (x Phi = x in float)", 5.2f, 1 << 16, 3},
      {"negative tail, half output subnormal", -5.0f, 1 << 17, 1},
      {"negative tail, half output zero", -5.6f, 1 << 16, 7},
      {"deep negative tail, float output subnormal", -7.9f, 1 << 14, 1},
      {"table edge at 8", 7.99995f, 64, 1},
      {"table edge at -8", -7.99995f, 64, 1},
      {"beyond the table", 8.0f, 4096, 1 << 10},
      {"beyond the table, negative", -8.0f, 4096, 1 << 10},
      {"every bit pattern, sparsely", 0.0f, (int64_t{1} << 32) / 4099, 4099},
  };
  int64_t decided[3] = {}, undecided[3] = {};
  const act::GeluErfTable& table = act::GeluErfTable::get();
  for (const InputRun& run : runs) {
    const std::vector<float> inputs = inputsOf(run);
    for (int t = 0; t < 3; ++t) {
      const StoredType& type = kTypes[t];
      std::vector<float> row = inputs;
      type.row(row.data(), static_cast<int64_t>(row.size()));
      for (size_t i = 0; i < inputs.size(); ++i) {
        const float x = inputs[i];
        const uint32_t want = resultBits(type.round(geluReference(x)));
        float fast = 0.0f;
        if (act::geluErfDecided(table, x, type.round, &fast)) {
          ++decided[t];
          ASSERT_EQ(resultBits(fast), want) << run.what << ", " << type.name << ": decided for x = " << x;
        } else {
          ++undecided[t];
        }
        ASSERT_EQ(resultBits(act::geluErfRounded(x, type.round)), want) << run.what << ", " << type.name << ", x = " << x;
        ASSERT_EQ(resultBits(row[i]), want) << run.what << ", " << type.name << ", row form, x = " << x;
      }
    }
    for (float x : inputs) ASSERT_EQ(resultBits(act::geluErf(x)), resultBits(geluReference(x))) << run.what << ", x = " << x;
  }
  // Both paths ran for every type: the sweeps cross rounding boundaries.
  for (int t = 0; t < 3; ++t) {
    EXPECT_GT(decided[t], 0) << kTypes[t].name;
    EXPECT_GT(undecided[t], 0) << kTypes[t].name;
  }

  // Values the fast path must leave to the definition, and the rows form.
  std::vector<float> special = {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(), floatOf(0x7fa00001u), 1e30f, -1e30f,
                                8.0f, -8.0f, 1.0f, -1.0f};
  for (const StoredType& type : kTypes) {
    std::vector<float> row = special;
    type.row(row.data(), static_cast<int64_t>(row.size()));
    for (size_t i = 0; i < special.size(); ++i) {
      const float want = type.round(geluReference(special[i]));
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(row[i])) << type.name << ", x = " << special[i];
        EXPECT_EQ(resultBits(row[i]), resultBits(type.round(act::geluErfDefined(special[i])))) << type.name;
      } else {
        EXPECT_EQ(resultBits(row[i]), resultBits(want)) << type.name << ", x = " << special[i];
      }
    }
  }
}

// The tanh form as defined: float arithmetic around the C library's tanh.
float geluTanhReference(float x) {
  return 0.5f * x * (1.0f + std::tanh(0.79788456080286535588f * (x + 0.044715f * x * x * x)));
}

TEST(GeluTanh, FastRowsAreTheDefinedOneForEveryStoredType) {
  const InputRun runs[] = {
      {"positive zero and subnormals", 0.0f, 2048, 1},
      {"negative zero and subnormals", -0.0f, 2048, 1},
      {"around 2^-60, the smallest decided", 8.6736174e-19f, 4096, 1 << 10},
      {"around |u| = 2^-10, where the series ends", 1.2237e-3f, 1 << 16, 1},
      {"around -1.5", -1.5f, 1 << 17, 1},
      {"around 0.7", 0.7f, 1 << 17, 1},
      {"negative tail", -4.0f, 1 << 16, 11},
      {"saturation", 3.0f, 1 << 16, 13},
      {"edge at 10", 9.9999f, 256, 1},
      {"beyond 10", 10.0f, 4096, 1 << 10},
      {"beyond -10", -10.0f, 4096, 1 << 10},
      {"every bit pattern, sparsely", 0.0f, (int64_t{1} << 32) / 4099, 4099},
  };
  struct RowForm {
    const char* name;
    float (*round)(float);
    void (*row)(float*, int64_t);
  };
  const RowForm forms[] = {
      {"float", asFloat, [](float* v, int64_t n) { act::geluTanhRoundedRow(v, n, act::KeepFloat{}); }},
      {"half", roundToHalf, [](float* v, int64_t n) { act::geluTanhRoundedRow(v, n, act::RoundHalf{}); }},
      {"bfloat16", roundToBfloat16, [](float* v, int64_t n) { act::geluTanhRoundedRow(v, n, act::RoundBfloat16{}); }}};
  int64_t decided[3] = {}, undecided[3] = {};
  for (const InputRun& run : runs) {
    const std::vector<float> inputs = inputsOf(run);
    for (int t = 0; t < 3; ++t) {
      const RowForm& form = forms[t];
      std::vector<float> row = inputs;
      form.row(row.data(), static_cast<int64_t>(row.size()));
      for (size_t i = 0; i < inputs.size(); ++i) {
        const float x = inputs[i];
        const uint32_t want = resultBits(form.round(geluTanhReference(x)));
        ASSERT_EQ(resultBits(row[i]), want) << run.what << ", " << form.name << ", x = " << x;
        if (t == 0) continue;  // float rows do not take the fast path
        float lo, hi, fast;
        const bool inside = act::geluTanhBracket(x, &lo, &hi);
        if (act::bracketDecides(inside, lo, hi, form.round, &fast)) {
          ++decided[t];
          ASSERT_EQ(resultBits(fast), want) << run.what << ", " << form.name << ": decided for x = " << x;
        } else {
          ++undecided[t];
        }
      }
    }
  }
  for (int t = 1; t < 3; ++t) {
    EXPECT_GT(decided[t], 0) << forms[t].name;
    EXPECT_GT(undecided[t], 0) << forms[t].name;
  }
}

}  // namespace
