// What QDXBertPreV2 computes, against the double-precision reference of
// docs/kernels.md: every data type and table arrangement, with and without
// the layer norm, the half addition and half norm types, and the kernel's
// refusals (out-of-range rows, the earlier kernel).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/launch.h"
#include "emu_control.h"
#include "kernels/bert_pre/bert_pre_call.h"
#include "kernels/bert_pre/bert_pre_kernels.h"

namespace {

using bert_pre_test::PreArgs;
using bert_pre_test::PreCall;

class BertPreNumeric : public norm_test::DeviceTest {
 protected:
  // Runs the call, waits for the queue and returns its status.
  vuskError_t runAndSync(PreArgs& a, const PreCall& c) {
    EXPECT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    return vuskQueueSync(queue);
  }
  void expectClose(const PreCall& c, double tolerance) {
    PreArgs a(c);
    ASSERT_EQ(runAndSync(a, c), vuskSuccess);
    const std::vector<double> got = a.output->download(), want = bert_pre_test::reference(c, a);
    EXPECT_LE(bert_test::diff1(got, want), tolerance);
    EXPECT_LE(bert_test::diff2(got, want), tolerance);
  }
};

struct Arrangement {
  const char* name;
  int tables;
  bool by_index[3];
  bool layernorm;
};

const Arrangement kArrangements[] = {
    {"word only, gathered", 1, {true, false, false}, false},
    {"position table only", 1, {false, false, false}, true},
    {"word and position", 2, {true, false, false}, true},
    {"word, position, token type", 3, {true, false, true}, true},
    {"three gathered tables, no norm", 3, {true, true, true}, false},
};

TEST_F(BertPreNumeric, FloatData) {
  for (const Arrangement& arr : kArrangements) {
    SCOPED_TRACE(arr.name);
    PreCall c;
    c.batch = 3;
    c.seq_len = 17;
    c.hidden = 128;
    c.rows = {50, 20, 2};
    c.tables = arr.tables;
    c.by_index = {arr.by_index[0], arr.by_index[1], arr.by_index[2]};
    c.layernorm = arr.layernorm;
    expectClose(c, 1e-6);
  }
}

TEST_F(BertPreNumeric, HalfDataWithEveryComputeType) {
  for (const Arrangement& arr : kArrangements) {
    for (ovraDataType_t add : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
      for (ovraDataType_t norm : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_INVALID}) {
        SCOPED_TRACE(std::string(arr.name) + ", addition " + std::to_string(add) + ", norm " + std::to_string(norm));
        PreCall c;
        c.dtype = OVRA_DTYPE_HALF;
        c.addition_dt = add;
        c.layernorm_dt = norm;
        c.batch = 2;
        c.seq_len = 9;
        c.hidden = 192;
        c.rows = {30, 12, 3};
        c.tables = arr.tables;
        c.by_index = {arr.by_index[0], arr.by_index[1], arr.by_index[2]};
        c.layernorm = arr.layernorm;
        expectClose(c, 3e-3);
      }
    }
  }
}

// A realistic shape large enough to spread over threads.
TEST_F(BertPreNumeric, BertBaseShape) {
  PreCall c;
  c.batch = 4;
  c.seq_len = 128;
  c.hidden = 768;
  c.rows = {3000, 512, 2};
  c.by_index = {true, false, true};
  c.eps = 1e-12f;
  expectClose(c, 1e-6);
}

// The addition type is visible: 2048 + 1 + 1 is 2048 when every addition is
// rounded to half (ties to even) and 2050 when the sum is formed in float.
TEST_F(BertPreNumeric, HalfAdditionRoundsEveryStep) {
  for (ovraDataType_t add : {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT}) {
    PreCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.addition_dt = add;
    c.layernorm = false;
    c.batch = 1;
    c.seq_len = 1;
    c.rows = {1, 1, 1};
    PreArgs a(c);
    a.table[0]->upload(std::vector<double>(64, 2048.0));
    a.table[1]->upload(std::vector<double>(64, 1.0));
    a.table[2]->upload(std::vector<double>(64, 1.0));
    ASSERT_EQ(runAndSync(a, c), vuskSuccess);
    EXPECT_EQ(a.output->download(), std::vector<double>(64, add == OVRA_DTYPE_HALF ? 2048.0 : 2050.0)) << add;
  }
}

// A constant row normalises to the norm bias (no 0/0) under both norm types.
TEST_F(BertPreNumeric, ConstantRowGivesTheBias) {
  for (ovraDataType_t norm : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    PreCall c;
    c.dtype = OVRA_DTYPE_HALF;
    c.layernorm_dt = norm;
    c.tables = 1;
    c.eps = 1e-12f;
    PreArgs a(c);
    a.table[0]->upload(std::vector<double>(static_cast<size_t>(c.rows[0]) * c.hidden, 0.5));
    ASSERT_EQ(runAndSync(a, c), vuskSuccess);
    const std::vector<double> got = a.output->download();
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], a.bias_values[i % c.hidden]) << i;
  }
}

// A row number outside its table fails the kernel, reported by the queue's
// synchronisation, and nothing is written.
TEST_F(BertPreNumeric, OutOfRangeRowsFailWithoutWriting) {
  for (int32_t bad : {-1, 10}) {
    for (int k : {0, 2}) {
      SCOPED_TRACE("index" + std::to_string(k + 1) + " = " + std::to_string(bad));
      PreCall c;
      PreArgs a(c);
      std::vector<int32_t> values = a.index_values[k];
      values[5] = k == 2 && bad == 10 ? c.rows[2] : bad;
      a.index[k]->upload(values);
      const std::vector<double> sentinel(a.output->elements(), 7.0);
      a.output->upload(sentinel);
      EXPECT_NE(runAndSync(a, c), vuskSuccess);
      EXPECT_EQ(a.output->download(), sentinel);
    }
  }
}

// Output shorter than the launch says: the kernel refuses instead of writing
// past the caller's block.
TEST_F(BertPreNumeric, ShortOutputBlockIsRefused) {
  PreCall c;
  PreArgs a(c);
  bert_test::Tensor small(OVRA_DTYPE_FLOAT, {2, 4, 32});
  a.output_ptr = small.ptr;
  EXPECT_NE(runAndSync(a, c), vuskSuccess);
}

// The earlier kernel has no contract: launched directly it fails.
TEST_F(BertPreNumeric, EarlierKernelFailsWhenLaunched) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const ovra_extra::LaunchConfig cfg{{4, 1, 1}, VUSK_FUNC_TYPE_UNION1, queue};
  EXPECT_EQ(ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "QDXBertPre", QDXBertPre, nullptr, nullptr,
                                     nullptr, nullptr, nullptr, nullptr, nullptr, OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, 0,
                                     0, 0, 0, 0, 0, false, false, false, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
}

}  // namespace
