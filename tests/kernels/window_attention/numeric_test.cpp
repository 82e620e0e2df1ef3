// What the window-attention kernels compute, against the double-precision
// reference of docs/kernels.md: every data-type pair and kernel, masks and
// their patterns, the factor before or after the product, the score output,
// a shifted-window layer with its gathered bias table, inputs that share an
// output's buffer, score rows holding NaN or +infinity, and the kernels'
// refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "core/launch.h"
#include "kernels/masked_softmax/special_rows.h"
#include "kernels/window_attention/window_attention_kernels.h"
#include "kernels/window_attention/window_test_util.h"

namespace {

using attn_test::DeviceTensor;
using window_test::WindowCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF;

class WindowNumericTest : public attn_test::DeviceTest {
 protected:
  // Runs the call on random data and compares output (and the scores when
  // asked) with the reference.
  void expectMatchesReference(WindowCall& c, uint32_t seed) {
    c.make(handle);
    c.fill(seed);
    const std::vector<double> mask = c.m ? c.m->download() : std::vector<double>();
    const window_test::WindowResult want =
        window_test::windowReference(c, c.q->download(), c.k->download(), c.v->download(), c.p->download(), mask);
    runAndCompare(c, want);
  }
  void runAndCompare(WindowCall& c, const window_test::WindowResult& want) {
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(attn_test::syncQueue(handle), vuskSuccess);
    const ovraDataType_t compute = c.compute == OVRA_DTYPE_INVALID ? c.dtype : c.compute;
    const double tol = window_test::tolerance(c.dtype, compute);
    attn_test::expectClose(c.out->download(), want.out, tol);
    if (c.qk) attn_test::expectClose(c.qk->download(), want.probs, tol);
  }
};

struct NumericRow {
  const char* what;
  ovraDataType_t dtype, compute;
  int pats;
  bool after, score_output;
  ovraActivationPreference_t act_pref;
};

TEST_F(WindowNumericTest, TypesMasksAndFactor) {
  const NumericRow rows[] = {
      {"FLOAT", F, OVRA_DTYPE_INVALID, 0, false, false, OVRA_ACTIVATION_HIGH_PRECISION},
      {"FLOAT, 2 patterns, factor after QK, scores", F, F, 2, true, true, OVRA_ACTIVATION_HIGH_PRECISION},
      {"FLOAT, fast", F, F, 4, false, true, OVRA_ACTIVATION_FAST},
      {"HALF compute, 4 patterns, scores", H, OVRA_DTYPE_INVALID, 4, false, true, OVRA_ACTIVATION_HIGH_PRECISION},
      {"HALF compute, factor after QK", H, H, 1, true, false, OVRA_ACTIVATION_FAST},
      {"HALF data, FLOAT compute, 2 patterns, scores", H, F, 2, true, true, OVRA_ACTIVATION_HIGH_PRECISION},
  };
  uint32_t seed = 11;
  for (const NumericRow& row : rows) {
    SCOPED_TRACE(row.what);
    WindowCall c;
    c.dtype = row.dtype;
    c.compute = row.compute;
    c.pats = row.pats;
    c.after = row.after;
    c.score_output = row.score_output;
    c.act_pref = row.act_pref;
    c.batch = 8;
    c.heads = 3;
    c.seq_q = 9;
    c.seq_kv = 20;
    c.head_size = 24;
    c.factor = 0.2f;
    expectMatchesReference(c, seed += 10);
  }
}

// The three kernels compute the same values (choice forced through the
// descriptor's kernel-choice mask on a shape where all three are usable).
TEST_F(WindowNumericTest, EveryKernel) {
  useModel("QDX370");
  ASSERT_TRUE(emu::setClusterLimit(0, 2));
  struct Row {
    int choose_mask;
    const char* kernel;
  };
  for (const Row& row : {Row{8, "Throughput"}, Row{4, "Latency"}, Row{256, "Default"}}) {
    SCOPED_TRACE(row.kernel);
    WindowCall c;
    c.dtype = H;
    c.choose = row.choose_mask;
    c.batch = 2;
    c.heads = 1;
    c.seq_q = c.seq_kv = 256;
    c.head_size = 32;
    c.pats = 2;
    c.score_output = true;
    c.factor = 0.17677669f;
    emu::clearLaunchLog();
    expectMatchesReference(c, 5);
    EXPECT_EQ(emu::launchLog().at(0).kernel, window_test::kernelName(row.kernel, H, H));
  }
}

// A shifted-window layer: 7 x 7 windows of an image of 2 x 2 windows (4
// shift patterns), 3 heads of 32, the bias gathered from a table of 13 x 13
// offsets, the shift mask of -100 between regions of the rolled image.
TEST_F(WindowNumericTest, ShiftedWindowLayer) {
  constexpr int kWin = 7, kTokens = kWin * kWin, kHeads = 3, kTable = (2 * kWin - 1) * (2 * kWin - 1);
  for (ovraDataType_t dtype : {F, H}) {
    SCOPED_TRACE(getNameOfDataType(dtype));
    WindowCall c;
    c.dtype = dtype;
    c.batch = 8;  // 2 images of 4 windows
    c.heads = kHeads;
    c.seq_q = c.seq_kv = kTokens;
    c.head_size = 32;
    c.pats = 4;
    c.factor = 0.17677669f;  // 32^-1/2
    c.make(handle);
    c.fill(77);
    // pos[h][i][j] = table[index(i, j)][h], the usual relative-coordinate index.
    const std::vector<double> table = attn_test::uniform(size_t(kTable) * kHeads, 3, -0.5, 0.5);
    std::vector<double> pos(size_t(kHeads) * kTokens * kTokens);
    for (int h = 0; h < kHeads; ++h)
      for (int i = 0; i < kTokens; ++i)
        for (int j = 0; j < kTokens; ++j) {
          const int dy = i / kWin - j / kWin + kWin - 1, dx = i % kWin - j % kWin + kWin - 1;
          pos[(size_t(h) * kTokens + i) * kTokens + j] = table[size_t(dy * (2 * kWin - 1) + dx) * kHeads + h];
        }
    c.p->upload(pos);
    // Regions of a 14 x 14 image rolled by 3: slices [0, 7), [7, 11), [11, 14) in each direction.
    const auto region = [](int x) { return x < 7 ? 0 : x < 11 ? 1 : 2; };
    std::vector<double> mask(size_t(4) * kTokens * kTokens);
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < kTokens; ++i)
        for (int j = 0; j < kTokens; ++j) {
          const int yi = (w / 2) * kWin + i / kWin, xi = (w % 2) * kWin + i % kWin;
          const int yj = (w / 2) * kWin + j / kWin, xj = (w % 2) * kWin + j % kWin;
          const bool same = region(yi) == region(yj) && region(xi) == region(xj);
          mask[(size_t(w) * kTokens + i) * kTokens + j] = same ? 0.0 : -100.0;
        }
    c.m->upload(mask);
    const window_test::WindowResult want = window_test::windowReference(
        c, c.q->download(), c.k->download(), c.v->download(), c.p->download(), c.m->download());
    runAndCompare(c, want);
  }
}

// pos and mask may share the buffers of the outputs: they are read as they
// were before the kernel wrote.
TEST_F(WindowNumericTest, InputsInAnOutputsBuffer) {
  WindowCall c;
  c.pats = 2;
  c.score_output = true;
  c.make(handle);
  c.fill(3);
  const std::vector<double> pos = attn_test::uniform(c.p->elements(), 8, -1.0, 1.0);
  const std::vector<double> mask(c.m->elements(), -1.5);
  std::vector<double> out_init(c.out->elements(), 0.0), qk_init(c.qk->elements(), 0.0);
  std::copy(pos.begin(), pos.end(), out_init.begin());
  std::copy(mask.begin(), mask.end(), qk_init.begin());
  c.out->upload(out_init);
  c.qk->upload(qk_init);
  c.pos = c.output;
  c.mask = c.output_qk;
  const window_test::WindowResult want =
      window_test::windowReference(c, c.q->download(), c.k->download(), c.v->download(), pos, mask);
  runAndCompare(c, want);
}

// Score rows holding NaN or +infinity (from the bias, first, middle or last
// key) give NaN probabilities throughout, masked (-infinity) keys included,
// and NaN outputs; other rows keep their softmax. Key counts below, at and
// past multiples of 16; the mask makes the masked runs.
TEST_F(WindowNumericTest, NanAndInfinityRows) {
  struct Types {
    ovraDataType_t dtype, compute;
  };
  uint32_t seed = 400;
  for (const Types& types : {Types{F, F}, Types{H, H}, Types{H, F}}) {
    for (int skv : {15, 17, 40, 48, 64, 80}) {
      const softmax_test::SpecialRows rows(skv);
      for (int at : {0, skv / 2, skv - 1}) {
        SCOPED_TRACE(std::string(getNameOfDataType(types.dtype)) + " compute " + getNameOfDataType(types.compute) +
                     " skv " + std::to_string(skv) + " value at " + std::to_string(at));
        WindowCall c;
        c.dtype = types.dtype;
        c.compute = types.compute;
        c.batch = 2;
        c.heads = 2;
        c.seq_q = static_cast<int>(softmax_test::SpecialRows::kRows);
        c.seq_kv = skv;
        c.head_size = 16;
        c.pats = 1;
        c.score_output = true;
        c.make(handle);
        c.fill(seed++);
        std::vector<double> pos = c.p->download(), mask(c.m->elements(), 0.0);
        for (int i = 0; i < c.seq_q; ++i) {
          for (int j = 0; j < skv; ++j)
            if (rows.masked(i, j)) mask[size_t(i) * skv + j] = -std::numeric_limits<double>::infinity();
          if (rows.special(i))
            for (int h = 0; h < c.heads; ++h) pos[(size_t(h) * c.seq_q + i) * skv + at] = rows.value(i);
        }
        c.p->upload(pos);
        c.m->upload(mask);
        const window_test::WindowResult want =
            window_test::windowReference(c, c.q->download(), c.k->download(), c.v->download(), pos, mask);
        ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
        ASSERT_EQ(attn_test::syncQueue(handle), vuskSuccess);
        const double tol = window_test::tolerance(types.dtype, types.compute);
        softmax_test::expectNanOrNear(c.qk->download(), want.probs, tol, skv);
        softmax_test::expectNanOrNear(c.out->download(), want.out, tol, c.head_size);
      }
    }
  }
}

// A kernel refuses, without writing, buffers that do not hold what the sizes
// say, and the quantised instances, which have no contract.
TEST_F(WindowNumericTest, KernelsRefuse) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  {
    WindowCall c;
    c.make(handle);
    c.fill(1);
    DeviceTensor short_out(F, {4, 8, 2, 15});
    short_out.upload(std::vector<double>(short_out.elements(), 7.0));
    c.output = short_out.ptr;
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_NE(attn_test::syncQueue(handle), vuskSuccess);
    EXPECT_EQ(short_out.download(), std::vector<double>(short_out.elements(), 7.0));
  }
  WindowCall c;
  c.dtype = H;
  c.make(handle);
  c.fill(2);
  const ovra_extra::LaunchConfig cfg{{8, 1, 1}, VUSK_FUNC_TYPE_UNION2, queue};
  ASSERT_EQ(ovra_extra::launchKernel(cfg, ovra_extra::LaunchCheck::kChecked, "quantised",
                                     &QDXUnionxWindowAttnDefault<half, int8_t, PER_TENSOR, half>, c.query, c.key,
                                     c.value, c.pos, nullptr, nullptr, c.output, 4, 8, 12, 2, 16, 1, 0.25f, false,
                                     OVRA_ACTIVATION_HIGH_PRECISION, AttentionQuantParam<PER_TENSOR>{}),
            OVRA_STATUS_SUCCESS);
  EXPECT_NE(attn_test::syncQueue(handle), vuskSuccess);
  EXPECT_EQ(c.out->download(), std::vector<double>(c.out->elements(), 7.0));
}

}  // namespace
