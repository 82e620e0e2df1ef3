// Device code of qdxTransformerBeamSearch: one step of a beam search with
// length penalty for every batch entry, the state updated in place.
// Semantics: docs/kernels.md ("Beam-search step").
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/transformer_beam_search/transformer_beam_search.h"

namespace {

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;
using ovra_extra::device::spanOk;

// The step's sizes and buffers.
struct Step {
  int batch, beam, seq_len, vocab, eos, k;
  bool beam_topk;
  // The int32 counter read from nframe; the token written this step lands at position frame + 1.
  int64_t frame;  // steps decoded before this one
  float penalty;  // P(frame + 1)
  float final_penalty;  // P(seq_len - 1)
  int* alive_seq;
  void* alive_lp;
  int* finished_seq;
  void* finished_scores;
  bool* finished_flags;
  const float* indices;
  const float* log_probs;
  signed char* best;
  int* latest;
  bool* cont;
  ovraDataType_t dtype;
};

// The length penalty ((5 + n) / 6)^alpha, rounded to float.
float lengthPenalty(int64_t n, float alpha) {
  // Computed in double and then rounded; e.g. n 1 gives 1 for any alpha, and n 4 with alpha 1
  // gives 1.5.
  return static_cast<float>(std::pow((5.0 + static_cast<double>(n)) / 6.0, static_cast<double>(alpha)));
}

// Reads element i of a state buffer as float; any dtype other than HALF is read as float, which is
// why the entry point refuses other types.
float stateAt(const void* p, ovraDataType_t t, int64_t i) {
  return t == OVRA_DTYPE_HALF ? loadAs(static_cast<const half*>(p), i) : static_cast<const float*>(p)[i];
}
void storeState(void* p, ovraDataType_t t, int64_t i, float v) {
  if (t == OVRA_DTYPE_HALF) {
    storeFrom(static_cast<half*>(p), i, v);
  } else {
    static_cast<float*>(p)[i] = v;
  }
}
// v as the state type would hold it.
float asState(ovraDataType_t t, float v) { return t == OVRA_DTYPE_HALF ? ovra_extra::device::roundToHalf(v) : v; }

// a ranks before b: larger first, NaN after every number, then the lower position.
bool ranksBefore(float a, int pa, float b, int pb) {
  // True only when a strictly ranks before b, so it is a strict ordering fit for std::stable_sort;
  // two NaNs fall through to the position test.
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a != b) return a > b;
  return pa < pb;
}

struct Candidate {
  int source;
  int token;
  float log_prob;  // cumulative, float
  float score;     // log_prob / penalty, float
};

// Source beam and token of every candidate of the launch; false on a value
// that is not an integer of its range.
bool decodeCandidates(const Step& s, std::vector<Candidate>& out) {
  // Each batch entry owns k * beam consecutive candidates in the top-k buffers.
  const int64_t per_batch = int64_t{s.k} * s.beam;
  const double limit = s.beam_topk ? s.vocab : static_cast<double>(s.vocab) * s.beam;
  for (int64_t i = 0; i < s.batch * per_batch; ++i) {
    const double idx = s.indices[i];
    // Rejects negatives, values at or past the limit, fractions and NaN, since every comparison
    // with NaN is false.
    if (!(idx >= 0.0 && idx < limit) || std::floor(idx) != idx) return false;
    const int64_t v = static_cast<int64_t>(idx);
    Candidate& c = out[i];
    // Beam top-k: the index is the token and the source is the candidate's place, e.g. k 2, beam
    // 4, i 13 gives source (13 % 8) / 2 = 2. Batch top-k: index 237 with vocab 100 gives source 2,
    // token 37.
    c.source = s.beam_topk ? static_cast<int>((i % per_batch) / s.k) : static_cast<int>(v / s.vocab);
    c.token = s.beam_topk ? static_cast<int>(v) : static_cast<int>(v % s.vocab);
  }
  return true;
}

// One batch entry; rows is scratch for beam x seq_len ints.
void stepEntry(const Step& s, int64_t b, Candidate* cand, std::vector<int>& rows) {
  const int B = s.beam, L = s.seq_len;
  const int64_t C = int64_t{s.k} * B;
  const int64_t pos = s.frame + 1;
  const float neg_inf = -std::numeric_limits<float>::infinity();
  int* alive = s.alive_seq + b * B * L;
  int* finished = s.finished_seq + b * B * L;
  // Alive rows are rewritten in place below while other slots still read their source rows, so the
  // old rows are copied first.
  std::memcpy(rows.data(), alive, sizeof(int) * static_cast<size_t>(B) * L);  // old alive rows

  // Every candidate's log probability is computed from the old alive_lp before the alive loop
  // below stores any slot; score is log_prob / penalty.
  for (int64_t c = 0; c < C; ++c) {
    Candidate& x = cand[c];
    x.log_prob = stateAt(s.alive_lp, s.dtype, b * B + x.source) + s.log_probs[b * C + c];
    x.score = x.log_prob / s.penalty;
  }
  // Alive: unfinished before finished, then by score, then by candidate number.
  std::vector<int> order(static_cast<size_t>(C));
  for (int64_t c = 0; c < C; ++c) order[c] = static_cast<int>(c);
  // EOS candidates sort after every other candidate, so they enter the alive set only when fewer
  // than beam candidates lack EOS.
  std::stable_sort(order.begin(), order.end(), [&](int a, int c) {
    const bool fa = cand[a].token == s.eos, fc = cand[c].token == s.eos;
    if (fa != fc) return !fa;
    return ranksBefore(cand[a].score, a, cand[c].score, c);
  });
  for (int j = 0; j < B; ++j) {
    const Candidate& x = cand[order[j]];
    s.best[b * B + j] = static_cast<signed char>(x.source);
    std::memcpy(alive + int64_t{j} * L, &rows[static_cast<size_t>(x.source) * L], sizeof(int) * L);
    alive[int64_t{j} * L + pos] = x.token;
    // An alive slot holding EOS gets log probability -inf, so any later extension of it also
    // scores -inf.
    storeState(s.alive_lp, s.dtype, b * B + j, x.token == s.eos ? neg_inf : x.log_prob);
    if (s.latest) s.latest[b * B + j] = x.token;
  }

  // Finished: used slots first (slot order), then finished candidates (candidate order).
  struct Entry {
    float score;
    int slot;       // >= 0: an old finished slot
    int candidate;  // otherwise the candidate
  };
  // Old finished slots enter the pool first, so on equal scores ranksBefore keeps them ahead of
  // new candidates.
  std::vector<Entry> pool;
  for (int j = 0; j < B; ++j)
    if (s.finished_flags[b * B + j]) pool.push_back({stateAt(s.finished_scores, s.dtype, b * B + j), j, -1});
  for (int64_t c = 0; c < C; ++c)
    if (cand[c].token == s.eos) pool.push_back({asState(s.dtype, cand[c].score), -1, static_cast<int>(c)});
  std::vector<int> pick(pool.size());
  for (size_t i = 0; i < pool.size(); ++i) pick[i] = static_cast<int>(i);
  std::stable_sort(pick.begin(), pick.end(),
                   [&](int a, int c) { return ranksBefore(pool[a].score, a, pool[c].score, c); });
  // At most beam entries survive; e.g. 3 old slots plus 2 EOS candidates with beam 4 keep the best
  // 4.
  const int used = static_cast<int>(std::min<size_t>(pool.size(), static_cast<size_t>(B)));
  // Built apart from finished because a kept old slot is read from the same buffer being
  // rewritten.
  std::vector<int> new_rows(static_cast<size_t>(used) * L);
  for (int j = 0; j < used; ++j) {
    const Entry& e = pool[pick[j]];
    int* dst = &new_rows[static_cast<size_t>(j) * L];
    if (e.slot >= 0) {
      std::memcpy(dst, finished + int64_t{e.slot} * L, sizeof(int) * L);
    } else {
      std::memcpy(dst, &rows[static_cast<size_t>(cand[e.candidate].source) * L], sizeof(int) * L);
      dst[pos] = s.eos;
    }
  }
  std::vector<float> new_scores(static_cast<size_t>(used));
  for (int j = 0; j < used; ++j) new_scores[j] = pool[pick[j]].score;
  // Only the first used rows are rewritten; the flags and -inf scores below mark the remaining
  // slots empty.
  if (!new_rows.empty()) std::memcpy(finished, new_rows.data(), sizeof(int) * new_rows.size());
  for (int j = 0; j < B; ++j) {
    s.finished_flags[b * B + j] = j < used;
    storeState(s.finished_scores, s.dtype, b * B + j, j < used ? new_scores[j] : neg_inf);
  }

  if (s.cont) {
    // The search may stop early only when all beam finished slots are filled.
    bool bound_met = used == B;
    if (bound_met) {
      float lowest = new_scores[0];
      for (int j = 1; j < used; ++j) lowest = std::min(lowest, new_scores[j]);
      // Slot 0 holds the top-ranked alive candidate just stored; divided by the penalty at seq_len
      // - 1 it is compared with the weakest finished score.
      const float best_alive = stateAt(s.alive_lp, s.dtype, b * B) / s.final_penalty;
      bound_met = lowest > best_alive;
    }
    // Also stops once the written position is the row's last, e.g. seq_len 5 and frame 3 give pos
    // 4 and false.
    s.cont[b] = pos < L - 1 && !bound_met;
  }
}

int beamSearchDevice(int batch, int beam, int seq_len, int vocab_length, int eos_index, float alpha, bool beam_topk,
                     void* nframe, int k, int* state_alive_seq, void* state_alive_log_probs, int* state_finished_seq,
                     void* state_finished_scores, bool* state_finished_flags, float* topk_indices,
                     float* topk_log_probs, signed char* output_topk_indicies_alive, int* latest_token_alive,
                     bool* continue_search, ovraDataType_t dtype) {
  // Beam above 127 is refused since best beams are signed chars; seq_len 2 is the minimum that
  // leaves room for position frame + 1.
  if (batch < 1 || beam < 1 || beam > 127 || seq_len < 2 || vocab_length < 1 || k < 1) return kKernelRefused;
  if (eos_index < 0 || eos_index >= vocab_length) return kKernelRefused;
  if (dtype != OVRA_DTYPE_HALF && dtype != OVRA_DTYPE_FLOAT) return kKernelRefused;
  // Element counts: rows per state vector, cells per sequence buffer, candidates per top-k buffer.
  const int64_t rows = int64_t{batch} * beam, cells = rows * seq_len, candidates = rows * k;
  const size_t state = dtype == OVRA_DTYPE_HALF ? 2 : 4;
  if (!spanOk(nframe, 1, 4) || !spanOk(state_alive_seq, cells, 4) || !spanOk(state_finished_seq, cells, 4) ||
      !spanOk(state_alive_log_probs, rows, state) || !spanOk(state_finished_scores, rows, state) ||
      !spanOk(state_finished_flags, rows, 1) || !spanOk(topk_indices, candidates, 4) ||
      !spanOk(topk_log_probs, candidates, 4) || !spanOk(output_topk_indicies_alive, rows, 1) ||
      (latest_token_alive && !spanOk(latest_token_alive, rows, 4)) ||
      (continue_search && !spanOk(continue_search, batch, 1)))
    return kKernelRefused;
  int32_t frame = 0;
  std::memcpy(&frame, nframe, sizeof frame);
  // frame up to seq_len - 2 keeps pos = frame + 1 inside each row; every refusal happens before
  // any buffer is written.
  if (frame < 0 || frame > seq_len - 2) return kKernelRefused;

  const Step s{batch, beam, seq_len, vocab_length, eos_index, k, beam_topk, frame,
               lengthPenalty(int64_t{frame} + 1, alpha), lengthPenalty(seq_len - 1, alpha), state_alive_seq,
               state_alive_log_probs, state_finished_seq, state_finished_scores, state_finished_flags, topk_indices,
               topk_log_probs, output_topk_indicies_alive, latest_token_alive, continue_search, dtype};
  // An allocation failure is reported as a failed kernel, not a refusal.
  std::vector<Candidate> cand;
  try {
    cand.resize(static_cast<size_t>(candidates));
  } catch (const std::bad_alloc&) {
    return kKernelFailed;
  }
  // Decoding finishes for the whole launch before the parallel loop, so a bad index refuses
  // without touching any state.
  if (!decodeCandidates(s, cand)) return kKernelRefused;
  // Aims at about 65536 row cells per task; beam 4 and seq_len 128 give a grain of 128 batch
  // entries, each task with its own scratch.
  const int64_t grain = std::max<int64_t>(1, 65536 / (int64_t{beam} * seq_len));
  const bool ok = ovra_extra::device::tryParallelFor(batch, grain, [&](int64_t b0, int64_t b1) {
    std::vector<int> scratch(static_cast<size_t>(beam) * seq_len);
    for (int64_t b = b0; b < b1; ++b) stepEntry(s, b, &cand[static_cast<size_t>(b * beam * k)], scratch);
  });
  if (!ok) return kKernelFailed;
  // nframe is advanced only after every batch entry has been stepped.
  const int32_t next = frame + 1;
  std::memcpy(nframe, &next, sizeof next);
  return kKernelOk;
}

}  // namespace

// The parameter list and forwarded names follow the header declaration of qdxTransformerBeamSearch
// in the same order.
OVRA_KERNEL_STUB(qdxTransformerBeamSearch,
                 (int batch, int beam, int seq_len, int vocab_length, int eos_index, float alpha, bool beam_topk,
                  void* nframe, int k, int* state_alive_seq, void* state_alive_log_probs, int* state_finished_seq,
                  void* state_finished_scores, bool* state_finished_flags, float* topk_indices, float* topk_log_probs,
                  signed char* output_topk_indicies_alive, int* latest_token_alive, bool* continue_search,
                  ovraDataType_t dtype),
                 batch, beam, seq_len, vocab_length, eos_index, alpha, beam_topk, nframe, k, state_alive_seq,
                 state_alive_log_probs, state_finished_seq, state_finished_scores, state_finished_flags, topk_indices,
                 topk_log_probs, output_topk_indicies_alive, latest_token_alive, continue_search, dtype)

// latest_token_alive and continue_search may be NULL.
#define BEAM_SEARCH_KERNELS(K)                                                                                   \
  K("_Z24qdxTransformerBeamSearchiiiiifbPviPiS_S0_S_PbPfS2_PaS0_S1_14ovraDataType_t", qdxTransformerBeamSearch, \
    beamSearchDevice, 17, 18)
OVRA_DEVICE_IMAGE(BEAM_SEARCH_KERNELS)
