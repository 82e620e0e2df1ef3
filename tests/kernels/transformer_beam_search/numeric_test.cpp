// The beam-search step on the emulated device, several steps in a row,
// against a reference written from docs/kernels.md: alive and finished
// hypotheses, scores with the length penalty, best beams, latest tokens,
// continue flags and the step counter; and the kernel's refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/kernels/transformer_beam_search/beam_search_test_util.h"

namespace {

using beam_test::Search;
using decoding_test::storeAs;

// Empty alive and finished slots hold minus this value, so anything drawn from them sorts last.
const double kInf = std::numeric_limits<double>::infinity();

// The search state as the reference keeps it.
struct State {
  // Mirrors the device buffers, flattened row-major: sequences are batch x beam x len, while
  // log-probs, scores and flags are batch x beam. frame tracks nframe, the last position written.
  int batch, beam, len;
  std::vector<double> alive_seq, finished_seq, alive_lp, scores, flags;
  int frame = 0;
};

struct StepOut {
  std::vector<double> best, latest, cont;
};

// Computed in double, then rounded to float. For example, n 7 with alpha 1 gives 12 / 6 = 2, and n
// 1 gives 1 for any alpha.
float penalty(int n, float alpha) { return static_cast<float>(std::pow((5.0 + n) / 6.0, alpha)); }

// Larger first, NaN last, then the lower position.
bool before(double a, int pa, double b, int pb) {
  if (std::isnan(a) != std::isnan(b)) return std::isnan(b);
  if (!std::isnan(a) && a != b) return a > b;
  // Equal scores, or two NaNs, keep the lower position first, which makes both sorts below
  // deterministic.
  return pa < pb;
}

// Advances st by one step for every batch entry and returns the best beams, latest tokens and
// continue flags. It rewrites st in place, so it runs once per device step.
StepOut referenceStep(State& st, const std::vector<double>& idx, const std::vector<double>& lp, int vocab, int eos,
                      float alpha, bool beam_topk, ovraDataType_t dtype) {
  // C is k x beam candidates, with k fixed at 2. pos = frame + 1 is the position this step writes,
  // and final_pen is the penalty at the last position, L - 1.
  const int B = st.beam, L = st.len, C = 2 * B, pos = st.frame + 1;
  StepOut out{std::vector<double>(st.batch * B), std::vector<double>(st.batch * B), std::vector<double>(st.batch)};
  const float pen = penalty(pos, alpha), final_pen = penalty(L - 1, alpha);
  for (int b = 0; b < st.batch; ++b) {
    struct Cand {
      int source, token;
      float lp, score;
    };
    std::vector<Cand> cand(C);
    for (int c = 0; c < C; ++c) {
      const int64_t v = static_cast<int64_t>(idx[b * C + c]);
      // In beam top-k, candidates come in pairs per beam (c / 2) and the index is the token. In
      // batch top-k, the index is source x vocab + token, so with a vocabulary of 10, index 23 is
      // beam 2, token 3.
      cand[c].source = beam_topk ? c / 2 : static_cast<int>(v / vocab);
      cand[c].token = beam_topk ? static_cast<int>(v) : static_cast<int>(v % vocab);
      // Log-probs add in float, and each score divides by the penalty at pos.
      cand[c].lp = static_cast<float>(st.alive_lp[b * B + cand[c].source]) + static_cast<float>(lp[b * C + c]);
      cand[c].score = cand[c].lp / pen;
    }
    // Alive rows are overwritten in place while later slots may still copy from any source beam,
    // so the entry's rows are snapshotted first.
    const std::vector<double> old_alive(st.alive_seq.begin() + b * B * L, st.alive_seq.begin() + (b + 1) * B * L);
    std::vector<int> order(C);
    for (int c = 0; c < C; ++c) order[c] = c;
    // Non-eos candidates sort first, each group by score. An eos candidate therefore joins the
    // alive set only when fewer than beam candidates are non-eos, and its alive log-prob is then
    // -inf.
    std::sort(order.begin(), order.end(), [&](int x, int y) {
      const bool fx = cand[x].token == eos, fy = cand[y].token == eos;
      if (fx != fy) return !fx;
      return before(cand[x].score, x, cand[y].score, y);
    });
    for (int j = 0; j < B; ++j) {
      const Cand& c = cand[order[j]];
      out.best[b * B + j] = c.source;
      out.latest[b * B + j] = c.token;
      for (int t = 0; t < L; ++t) st.alive_seq[(b * B + j) * L + t] = old_alive[c.source * L + t];
      st.alive_seq[(b * B + j) * L + pos] = c.token;
      st.alive_lp[b * B + j] = c.token == eos ? -kInf : storeAs(dtype, c.lp);
    }
    struct Entry {
      double score;
      std::vector<double> row;
    };
    // The pool holds the current finished hypotheses, then this step's eos candidates, with scores
    // rounded to the state type. On equal scores an older finished slot stays ahead, being earlier
    // in the pool.
    std::vector<Entry> pool;
    for (int j = 0; j < B; ++j)
      if (st.flags[b * B + j] != 0)
        pool.push_back({st.scores[b * B + j], std::vector<double>(st.finished_seq.begin() + (b * B + j) * L,
                                                                 st.finished_seq.begin() + (b * B + j + 1) * L)});
    for (int c = 0; c < C; ++c)
      if (cand[c].token == eos) {
        std::vector<double> row(old_alive.begin() + cand[c].source * L, old_alive.begin() + (cand[c].source + 1) * L);
        row[pos] = eos;
        pool.push_back({storeAs(dtype, cand[c].score), row});
      }
    std::vector<int> pick(pool.size());
    for (size_t i = 0; i < pool.size(); ++i) pick[i] = static_cast<int>(i);
    std::sort(pick.begin(), pick.end(), [&](int x, int y) { return before(pool[x].score, x, pool[y].score, y); });
    // The best entries fill the slots in score order. Unused slots get flag 0 and score -inf but
    // keep their old sequences.
    const int used = std::min<int>(B, static_cast<int>(pool.size()));
    double lowest = kInf;
    for (int j = 0; j < B; ++j) {
      st.flags[b * B + j] = j < used;
      st.scores[b * B + j] = j < used ? pool[pick[j]].score : -kInf;
      if (j < used) {
        lowest = std::min(lowest, pool[pick[j]].score);
        std::copy(pool[pick[j]].row.begin(), pool[pick[j]].row.end(), st.finished_seq.begin() + (b * B + j) * L);
      }
    }
    // An entry stops once every slot is full and the lowest finished score exceeds the best alive
    // log-prob (beam 0 after the sort) divided by the last position's penalty. It also stops when
    // pos reaches L - 1.
    const bool bound_met = used == B && lowest > static_cast<float>(st.alive_lp[b * B]) / final_pen;
    out.cont[b] = pos < L - 1 && !bound_met;
  }
  st.frame = pos;
  return out;
}

class BeamSearchNumericTest : public decoding_test::DeviceTest {};

// Several steps of both modes, float and half state, against the reference.
TEST_F(BeamSearchNumericTest, StepsMatchTheReference) {
  struct Row {
    const char* name;
    int batch, beam, len, vocab, eos;
    float alpha;
    int topk_mode;
    bool rank3;
    ovraDataType_t dtype;
  };
  // Modes 0 and 1 are beam top-k; modes 3 and -1 are batch top-k. rank3 picks the candidate
  // layout, and "one beam" has only 2 candidates per entry.
  const Row rows[] = {
      {"beam top-k, float", 3, 4, 9, 7, 2, 0.6f, 0, true, OVRA_DTYPE_FLOAT},
      {"beam top-k, half, rank 2", 2, 5, 7, 5, 0, 1.0f, 1, false, OVRA_DTYPE_HALF},
      {"batch top-k, float", 2, 4, 8, 6, 3, 0.0f, 3, false, OVRA_DTYPE_FLOAT},
      {"batch top-k, half, rank 3", 4, 3, 6, 4, 1, 0.6f, -1, true, OVRA_DTYPE_HALF},
      {"one beam", 2, 1, 5, 3, 2, 0.6f, 0, true, OVRA_DTYPE_FLOAT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Search s(row.batch, row.beam, row.len, row.dtype, row.vocab, row.eos, row.alpha, row.topk_mode, row.rank3);
    const bool beam_topk = row.topk_mode == 0 || row.topk_mode == 1;
    std::mt19937 rng(77);
    State st{row.batch, row.beam, row.len, {}, {}, {}, {}, {}};
    // Start: token 1 at position 0, junk after it (rows move whole), only beam 0 alive.
    st.alive_seq = s.alive_seq.fillUniform(1, 10, 20);
    // Only position 0 is fixed; the random rest shows any row copied from the wrong source beam.
    for (int r = 0; r < row.batch * row.beam; ++r) st.alive_seq[r * row.len] = 1;
    s.alive_seq.upload(st.alive_seq);
    st.finished_seq = s.finished_seq.fillUniform(2, 30, 40);
    // Beam 0 starts at log-prob 0 and the others at -inf, so their candidates sort behind beam
    // 0's.
    st.alive_lp.assign(row.batch * row.beam, -kInf);
    for (int b = 0; b < row.batch; ++b) st.alive_lp[b * row.beam] = 0.0;
    s.alive_lp.upload(st.alive_lp);
    st.scores.assign(row.batch * row.beam, 0.0);
    s.scores.upload(st.scores);
    st.flags.assign(row.batch * row.beam, 0.0);
    s.flags.upload(st.flags);
    s.nframe.upload({0.0});
    // Runs len - 1 steps, so the last one writes position len - 1 and must clear every continue
    // flag.
    for (int step = 0; step + 1 < row.len; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const int C = 2 * row.beam;
      std::vector<double> idx(row.batch * C), lp(row.batch * C);
      // Beam top-k draws tokens 0 to vocab - 1; batch top-k draws flat indices 0 to vocab x beam -
      // 1.
      std::uniform_int_distribution<int> token(0, beam_topk ? row.vocab - 1 : row.vocab * row.beam - 1);
      std::uniform_real_distribution<float> logp(-4.0f, -0.01f);
      for (size_t i = 0; i < idx.size(); ++i) idx[i] = token(rng), lp[i] = logp(rng);
      s.indices.upload(idx);
      s.log_probs.upload(lp);
      // Computed before the run because it mutates st, which then holds the expected device state.
      const StepOut want = referenceStep(st, idx, lp, row.vocab, row.eos, row.alpha, beam_topk, row.dtype);
      ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess) << emu::lastErrorDetail();
      EXPECT_EQ(s.nframe.download(), std::vector<double>{static_cast<double>(st.frame)});
      EXPECT_EQ(s.best.download(), want.best);
      EXPECT_EQ(s.latest.download(), want.latest);
      EXPECT_EQ(s.cont.download(), want.cont);
      EXPECT_EQ(s.alive_seq.download(), st.alive_seq);
      EXPECT_EQ(s.alive_lp.download(), st.alive_lp);
      EXPECT_EQ(s.flags.download(), st.flags);
      EXPECT_EQ(s.scores.download(), st.scores);
      EXPECT_EQ(s.finished_seq.download(), st.finished_seq);
    }
  }
}

// Early stop: once every finished slot holds a hypothesis scoring above the
// best an alive one can still reach, the entry stops; the last step stops all.
TEST_F(BeamSearchNumericTest, ContinueFlag) {
  // Batch 2, beam 2, sequences of 6, vocabulary 5, eos 4 and alpha 0, so every penalty is 1 and
  // token 0 never finishes.
  Search s(2, 2, 6, OVRA_DTYPE_FLOAT, 5, 4, 0.0f, 0);
  s.alive_seq.upload(std::vector<double>(s.alive_seq.elements(), 1.0));
  s.alive_lp.upload({-1.0, -2.0, -1.0, -2.0});
  s.flags.upload({1, 1, 1, 0});       // entry 0 full, entry 1 one slot free
  s.scores.upload({-0.5, -0.6, -0.5, 0.0});
  // At frame 1 the step writes position 2. Entry 0's candidates reach -2, -2, -3 and -3, so its
  // best alive is -2, while entry 1 still has an empty finished slot.
  s.nframe.upload({1.0});
  // Every candidate continues with token 0 at a cost of 1.
  s.indices.upload(std::vector<double>(8, 0.0));
  s.log_probs.upload(std::vector<double>(8, -1.0));
  ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(s.cont.download(), (std::vector<double>{0.0, 1.0}));  // -0.6 > -2: entry 0 is done
  // pos becomes 5 = len - 1, so both entries stop whatever their scores.
  s.nframe.upload({4.0});  // the step that writes the last position
  ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(s.cont.download(), (std::vector<double>{0.0, 0.0}));
}

// Refusals leave every state tensor as it was.
TEST_F(BeamSearchNumericTest, KernelRefusesBadCandidatesAndSteps) {
  struct Row {
    const char* name;
    int topk_mode;
    double index;  // candidate 0 of batch entry 1
    double frame;
  };
  // With a vocabulary of 7, token 7 is the first out of range. 28 = 4 x 7 is one past the last
  // batch index, 27. Frame 5 would write position 6 in sequences of 6.
  const Row rows[] = {{"token beyond the vocabulary", 0, 7.0, 0.0},
                      {"fractional token", 0, 1.5, 0.0},
                      {"negative token", 0, -1.0, 0.0},
                      {"NaN token", 0, NAN, 0.0},
                      {"batch index beyond beam x vocabulary", 3, 28.0, 0.0},
                      {"no room for the step", 0, 1.0, 5.0},
                      {"negative step", 0, 1.0, -1.0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Batch 2, beam 4, sequences of 6, vocabulary 7, eos 2: 16 candidates, so idx[8] is candidate
    // 0 of entry 1.
    Search s(2, 4, 6, OVRA_DTYPE_FLOAT, 7, 2, 0.6f, row.topk_mode);
    const std::vector<double> alive = s.alive_seq.fillUniform(3, 0, 7);
    const std::vector<double> lp = s.alive_lp.fillUniform(4, -2.0, 0.0);
    std::vector<double> idx(16, 1.0);
    idx[8] = row.index;
    s.indices.upload(idx);
    s.log_probs.upload(std::vector<double>(16, -1.0));
    s.nframe.upload({row.frame});
    s.best.upload(std::vector<double>(8, 9.0));
    // The host accepts every row; the failure shows only at sync. The state, the best beams preset
    // to 9 and the counter must come back unchanged.
    ASSERT_EQ(s.args(handle).run(), OVRA_STATUS_SUCCESS);
    EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
    EXPECT_EQ(s.alive_seq.download(), alive);
    EXPECT_EQ(s.alive_lp.download(), lp);
    EXPECT_EQ(s.best.download(), std::vector<double>(8, 9.0));
    EXPECT_EQ(s.nframe.download(), std::vector<double>{row.frame});
  }
}

}  // namespace
