/*
 * Supplies the flash-attention tests with ready-made calls and a double-precision reference to
 * check them against. A Problem fixes the packed sequence layout. ForwardCall turns it into random
 * device tensors, a configured descriptor and one field per API argument. BackwardCall borrows a
 * ForwardCall's tensors, so the forward call must outlive it. reference() on either call passes
 * the same host values and keepGrid decisions to forwardRef or backwardRef, and expectClose
 * compares the results within tolerance(dtype). ChecksTest runs CheckRow tables, where each row
 * spoils a fresh Problem or call and must yield one Error line, its status and no launch.
 */
#ifndef TESTS_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_TEST_UTIL_H_
#define TESTS_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_TEST_UTIL_H_
// Shared pieces of the flash-attention tests (forward and backward
// programs): a problem description, its forward and backward calls with
// their tensors on the emulated device, and a double-precision reference of
// docs/kernels.md (masks, the dropout stream with the test's own Philox,
// forward, analytic gradients and the loss for finite differences).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "emu_control.h"
#include "kernels/bias_dropout_add_fused_train/dropout_test_util.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/launch_checks.h"
#include "support/log_lines.h"

namespace flash_test {

using ovra_test::DeviceTensor;

// The emulated device with a handle, and this thread's log under the fixed clock.
class FlashTest : public ovra_test::DeviceTest {
 protected:
  // The base setup runs first so the handle exists, and the fixed clock is installed before the
  // capture starts, so every captured line is taken under it.
  void SetUp() override {
    ovra_test::DeviceTest::SetUp();
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    restartLog();
  }
  // Undoes SetUp in reverse order: the capture ends before the clock is cleared and before the
  // device is torn down.
  void TearDown() override {
    log_.reset();
    quill_extra::setClockForTesting(nullptr);
    ovra_test::DeviceTest::TearDown();
  }
  // The old capture is dropped before the new one begins, so logText() holds only lines logged
  // after this call; runRows relies on this to discard lines logged while a call is built.
  void restartLog() {
    log_.reset();
    log_ = std::make_unique<quill_extra::ScopedLogCapture>();
  }
  std::string logText() const { return log_->text(); }
  // Waits on the queue of the fixture's handle and returns the status of that wait.
  vuskError_t sync() const {
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle, &q);
    return vuskQueueSync(q);
  }

 private:
  std::unique_ptr<quill_extra::ScopedLogCapture> log_;
};

// The same in dry mode: launches are validated and logged, nothing runs.
class DryFlashTest : public FlashTest {
 protected:
  // Dry mode is switched on only after FlashTest::SetUp has made the handle and started the log.
  void SetUp() override {
    FlashTest::SetUp();
    emu::setDryMode(true);
  }
};

// A flash-attention descriptor, destroyed with its owner.
struct FlashDesc {
  // A failed create is reported as a non-fatal test failure, not thrown; copying is deleted so the
  // descriptor is destroyed once.
  FlashDesc() { EXPECT_EQ(ovraCreateFlashAttentionDescriptor(&d), OVRA_STATUS_SUCCESS); }
  ~FlashDesc() { ovraDestroyFlashAttentionDescriptor(d); }
  FlashDesc(const FlashDesc&) = delete;
  FlashDesc& operator=(const FlashDesc&) = delete;
  ovraFlashAttentionDescriptor_t d = nullptr;
};

// One attention problem: packed sequences, heads, mask, window, dropout.
struct Problem {
  ovraDataType_t dtype = OVRA_DTYPE_HALF;
  // batch() is the size of lens_q; keepGrid and the references read lens_k[b] for each b below it,
  // so lens_k needs at least as many entries.
  std::vector<int> lens_q = {5, 3};
  std::vector<int> lens_k = {5, 3};
  // heads_q must be a multiple of heads_kv: query head h reads key/value head h / (heads_q /
  // heads_kv), so with 2 and 1 both query heads share head 0.
  int heads_q = 2, heads_kv = 1, head_size = 16;
  int max_seq_q = -1, max_seq_kv = -1;  // -1: the longest sequence
  ovraAttentionMaskMode_t mask_mode = OVRA_ATTN_MASK_NONE;
  int left_size = -1, right_size = -1;  // as given to the sliding-window setter
  float p_dropout = 0.0f;
  float qk_scale = 0.25f;
  // key and offset become rng[0] and rng[1] of the forward call; kept() uses offset / 4 as the
  // Philox position, so 40 gives 10.
  uint64_t key = 0x0123456789abcdefull, offset = 40;
  bool return_softmax = false;
  int dropout_mask_mode = -1;
  // Padding rows are allocated in every tensor but belong to no sequence; the reference leaves
  // their output 0 and their lse +inf.
  int pad_q = 0, pad_k = 0;  // rows after the last sequence

  int batch() const { return static_cast<int>(lens_q.size()); }
  // With max_seq_q at -1, lens_q must be non-empty; the default {5, 3} gives 5.
  int maxQ() const { return max_seq_q >= 0 ? max_seq_q : *std::max_element(lens_q.begin(), lens_q.end()); }
  int maxK() const { return max_seq_kv >= 0 ? max_seq_kv : *std::max_element(lens_k.begin(), lens_k.end()); }
  // Prefix sums starting at 0, batch + 1 values: {5, 3} gives {0, 5, 8}, the length of the
  // uploaded offset tensors.
  std::vector<int> offsets(const std::vector<int>& lens) const {
    std::vector<int> off(1, 0);
    for (int l : lens) off.push_back(off.back() + l);
    return off;
  }
  int totalQ() const { return offsets(lens_q).back() + pad_q; }
  int totalK() const { return offsets(lens_k).back() + pad_k; }
};

// ---- reference ----------------------------------------------------------------------

// The effective window of the descriptor rule: a negative side is unbounded.
struct RefWindow {
  int left, right;
};
// Causal forces the right side to 0. An unset side takes maxK when the other side is bounded,
// otherwise it stays negative. Defaults (-1, -1, no mask) stay unbounded; causal gives (maxK, 0) =
// (5, 0); left 16 with right -1 gives (16, maxK) = (16, 5).
inline RefWindow refWindow(const Problem& p) {
  const int r = p.mask_mode == OVRA_ATTN_MASK_CAUSAL ? 0 : p.right_size;
  const int left = p.left_size >= 0 ? p.left_size : (r >= 0 ? p.maxK() : p.left_size);
  const int right = r >= 0 ? r : (left >= 0 ? p.maxK() : r);
  return {left, right};
}

// Key j is visible to query i: bottom-right aligned (query i's diagonal is
// key i + lk - lq), within the window.
inline bool visible(const RefWindow& w, int i, int j, int lq, int lk) {
  // pos is the key's distance from query i's diagonal. For lq = 3, lk = 5, i = 0 the diagonal is
  // key 2, so key 4 has pos 2 and is hidden when right is 0.
  const int pos = j - (i + lk - lq);
  return (w.left < 0 || pos >= -w.left) && (w.right < 0 || pos <= w.right);
}

// Ceiling to a multiple of m: roundUp(5, 128) = 128.
inline int64_t roundUp(int64_t v, int64_t m) { return (v + m - 1) / m * m; }

// Keep decision of (b, h, i, j): the test's Philox over the padded grid.
inline bool kept(const Problem& p, int b, int h, int i, int j) {
  // Without dropout every cell is kept and no Philox call is made.
  if (p.p_dropout <= 0.0f) return true;
  // The index runs over a padded grid of rq rows and rk columns (rk 256 for head_size up to 128,
  // else 128). Defaults give e = ((1 * 2 + 0) * 128 + 2) * 256 + 3 = 66051 for b 1, h 0, i 2, j 3.
  const int64_t rq = roundUp(p.maxQ(), 128), rk = roundUp(p.maxK(), p.head_size <= 128 ? 256 : 128);
  const uint64_t e = static_cast<uint64_t>(((int64_t{b} * p.heads_q + h) * rq + i) * rk + j);
  // Four consecutive elements share one Philox call: e = 66051 uses group 16512 and output word 3.
  const uint64_t g = e / 4, position = p.offset / 4;
  const std::vector<uint32_t> r =
      dropout_test::philox({static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32),
                            static_cast<uint32_t>(g), static_cast<uint32_t>(g >> 32)},
                           {static_cast<uint32_t>(p.key), static_cast<uint32_t>(p.key >> 32)});
  // The 30-bit value r >> 2 is kept below (1 - p) * 2^30; p = 0.1f gives the threshold 966367640.
  const uint32_t threshold = static_cast<uint32_t>(std::trunc((1.0 - static_cast<double>(p.p_dropout)) * 1073741824.0));
  return (r[e % 4] >> 2) < threshold;
}

// Decisions of every (b, h, i, j) of the sequences, [batch][heads][maxQ][maxK] (0 outside).
inline std::vector<uint8_t> keepGrid(const Problem& p) {
  const int mq = p.maxQ(), mk = p.maxK();
  std::vector<uint8_t> g(static_cast<size_t>(p.batch()) * p.heads_q * mq * mk, 0);
  for (int b = 0; b < p.batch(); ++b)
    for (int h = 0; h < p.heads_q; ++h)
      for (int i = 0; i < p.lens_q[b]; ++i)
        for (int j = 0; j < p.lens_k[b]; ++j)
          g[((static_cast<size_t>(b) * p.heads_q + h) * mq + i) * mk + j] = kept(p, b, h, i, j) ? 1 : 0;
  return g;
}

struct RefForward {
  std::vector<double> out;  // [total_q, heads_q, head_size], rows outside the sequences 0
  std::vector<double> lse;  // [heads_q, total_q]; +inf for rows that see no key
};

// Attention of every sequence in double; keep: keepGrid(p).
inline RefForward forwardRef(const Problem& p, const std::vector<double>& q, const std::vector<double>& k,
                             const std::vector<double>& v, const std::vector<uint8_t>& keep) {
  const int H = p.heads_q, Hk = p.heads_kv, D = p.head_size, G = H / Hk, mq = p.maxQ(), mk = p.maxK();
  const std::vector<int> oq = p.offsets(p.lens_q), ok = p.offsets(p.lens_k);
  const RefWindow w = refWindow(p);
  // Kept weights are scaled by 1 / (1 - p), so p = 0.1 gives about 1.111; dropped ones become 0.
  const double zscale = 1.0 / (1.0 - static_cast<double>(p.p_dropout));
  RefForward r;
  r.out.assign(static_cast<size_t>(p.totalQ()) * H * D, 0.0);
  r.lse.assign(static_cast<size_t>(H) * p.totalQ(), INFINITY);
  for (int b = 0; b < p.batch(); ++b)
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < p.lens_q[b]; ++i) {
        const int qi = oq[b] + i;
        std::vector<double> s(p.lens_k[b], -INFINITY);
        double m = -INFINITY;
        for (int j = 0; j < p.lens_k[b]; ++j) {
          if (!visible(w, i, j, p.lens_q[b], p.lens_k[b])) continue;
          double dot = 0;
          for (int d = 0; d < D; ++d) dot += q[(qi * H + h) * D + d] * k[((ok[b] + j) * Hk + h / G) * D + d];
          s[j] = p.qk_scale * dot;
          m = std::max(m, s[j]);
        }
        // A row with no visible key keeps output 0 and lse +inf.
        if (m == -INFINITY) continue;
        double sum = 0;
        for (double x : s) sum += std::exp(x - m);
        const double lse = m + std::log(sum);
        // lse is stored before dropout is applied, so it does not depend on the keep decisions.
        r.lse[static_cast<size_t>(h) * p.totalQ() + qi] = lse;
        for (int j = 0; j < p.lens_k[b]; ++j) {
          const bool keep_j = keep[((static_cast<size_t>(b) * H + h) * mq + i) * mk + j] != 0;
          const double wgt = std::exp(s[j] - lse) * (keep_j ? zscale : 0.0);
          for (int d = 0; d < D; ++d) r.out[(qi * H + h) * D + d] += wgt * v[((ok[b] + j) * Hk + h / G) * D + d];
        }
      }
  return r;
}

struct RefGrads {
  std::vector<double> dq, dk, dv;
};

// Analytic gradients of sum(dout * out) with the same decisions.
inline RefGrads backwardRef(const Problem& p, const std::vector<double>& q, const std::vector<double>& k,
                            const std::vector<double>& v, const std::vector<double>& dout,
                            const std::vector<uint8_t>& keep) {
  const int H = p.heads_q, Hk = p.heads_kv, D = p.head_size, G = H / Hk, mq = p.maxQ(), mk = p.maxK();
  const std::vector<int> oq = p.offsets(p.lens_q), ok = p.offsets(p.lens_k);
  const RefForward f = forwardRef(p, q, k, v, keep);
  // For p of 1 or more the factor is 0 rather than a division by zero.
  const double zscale = p.p_dropout < 1.0f ? 1.0 / (1.0 - static_cast<double>(p.p_dropout)) : 0.0;
  const RefWindow w = refWindow(p);
  RefGrads g;
  g.dq.assign(q.size(), 0.0);
  g.dk.assign(k.size(), 0.0);
  g.dv.assign(v.size(), 0.0);
  for (int b = 0; b < p.batch(); ++b)
    for (int h = 0; h < H; ++h)
      for (int i = 0; i < p.lens_q[b]; ++i) {
        const int qi = oq[b] + i;
        const double lse = f.lse[static_cast<size_t>(h) * p.totalQ() + qi];
        // Rows that see no key get no gradient.
        if (lse == INFINITY) continue;
        double di = 0;
        for (int d = 0; d < D; ++d) di += dout[(qi * H + h) * D + d] * f.out[(qi * H + h) * D + d];
        for (int j = 0; j < p.lens_k[b]; ++j) {
          if (!visible(w, i, j, p.lens_q[b], p.lens_k[b])) continue;
          const int kj = ok[b] + j, hk = h / G;
          double s = 0, dpv = 0;
          for (int d = 0; d < D; ++d) {
            s += q[(qi * H + h) * D + d] * k[(kj * Hk + hk) * D + d];
            dpv += dout[(qi * H + h) * D + d] * v[(kj * Hk + hk) * D + d];
          }
          const double pij = std::exp(p.qk_scale * s - lse);
          const double z = keep[((static_cast<size_t>(b) * H + h) * mq + i) * mk + j] ? zscale : 0.0;
          const double ds = pij * (z * dpv - di);
          for (int d = 0; d < D; ++d) {
            g.dq[(qi * H + h) * D + d] += p.qk_scale * ds * k[(kj * Hk + hk) * D + d];
            g.dk[(kj * Hk + hk) * D + d] += p.qk_scale * ds * q[(qi * H + h) * D + d];
            g.dv[(kj * Hk + hk) * D + d] += pij * z * dout[(qi * H + h) * D + d];
          }
        }
      }
  return g;
}

// sum(dout * out) for finite differences of the reference.
inline double lossRef(const Problem& p, const std::vector<double>& q, const std::vector<double>& k,
                      const std::vector<double>& v, const std::vector<double>& dout, const std::vector<uint8_t>& keep) {
  const RefForward f = forwardRef(p, q, k, v, keep);
  double l = 0;
  for (size_t i = 0; i < f.out.size(); ++i) l += dout[i] * f.out[i];
  return l;
}

// Storage values of a double vector in dtype.
inline std::vector<double> rounded(ovraDataType_t dtype, std::vector<double> v) {
  for (double& x : v) x = ovra_test::roundTo(dtype, x);
  return v;
}

// Error measures that skip non-finite reference values (they must match exactly).
inline void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol,
                        const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  std::vector<double> g, w;
  for (size_t i = 0; i < got.size(); ++i) {
    if (!std::isfinite(want[i])) {
      EXPECT_EQ(got[i], want[i]) << what << " at " << i;
    } else {
      g.push_back(got[i]);
      w.push_back(want[i]);
    }
  }
  EXPECT_LE(ovra_test::diff1(g, w), tol) << what;
  EXPECT_LE(ovra_test::diff2(g, w), tol) << what;
}

// Half gets 3e-3; every other dtype gets 1e-2.
inline double tolerance(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_HALF ? 3e-3 : 1e-2; }

// ---- calls ------------------------------------------------------------------------------

inline std::vector<double> asDoubles(const std::vector<int>& v) { return std::vector<double>(v.begin(), v.end()); }

// One forward call: descriptor, tensors (random q, k, v in [-1, 1)), stream
// state and the 21 arguments, which a test may spoil before run().
struct ForwardCall {
  // q, k and v get seeds seed, seed + 1 and seed + 2, so they differ. Tensors with no elements are
  // not filled, which leaves qv, kv or vv empty (lens_q {0, 0} gives tq = 0). The descriptor is
  // set from p before the argument fields are copied from the tensors.
  explicit ForwardCall(const Problem& problem, uint32_t seed = 1) : p(problem) {
    const int tq = p.totalQ(), tk = p.totalK(), H = p.heads_q, Hk = p.heads_kv, D = p.head_size;
    q = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tq, H, D});
    k = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tk, Hk, D});
    v = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tk, Hk, D});
    seq_q = std::make_unique<DeviceTensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{p.batch() + 1});
    seq_k = std::make_unique<DeviceTensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{p.batch() + 1});
    out = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tq, H, D});
    lse = std::make_unique<DeviceTensor>(OVRA_DTYPE_FLOAT, std::vector<int64_t>{H, tq});
    if (tq * H * D > 0) qv = q->fillUniform(seed, -1.0, 1.0);
    if (tk * Hk * D > 0) {
      kv = k->fillUniform(seed + 1, -1.0, 1.0);
      vv = v->fillUniform(seed + 2, -1.0, 1.0);
    }
    seq_q->upload(asDoubles(p.offsets(p.lens_q)));
    seq_k->upload(asDoubles(p.offsets(p.lens_k)));
    // Only with return_softmax is there a mask, shaped [batch, heads_q, maxQ, maxK] like keepGrid.
    if (p.return_softmax)
      mask = std::make_unique<DeviceTensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{p.batch(), H, p.maxQ(), p.maxK()});
    EXPECT_EQ(
        ovraSetFlashAttentionDescriptor(desc.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, p.mask_mode, true,
                                        false, p.return_softmax, p.maxQ(), p.maxK(), p.p_dropout, p.qk_scale),
        OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(desc.d, p.left_size, p.right_size, 1), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetFlashAttentionDropoutMaskMode(desc.d, p.dropout_mask_mode), OVRA_STATUS_SUCCESS);
    // rng_state points into this object's rng; FlashDesc forbids copying ForwardCall, so this
    // pointer and the tensor pointers stay tied to one object.
    rng[0] = p.key;
    rng[1] = p.offset;
    a_desc = desc.d;
    query_desc = q->desc, query = q->ptr;
    key_desc = k->desc, key = k->ptr;
    value_desc = v->desc, value = v->ptr;
    seqlens_q_desc = seq_q->desc, seqlens_q = seq_q->ptr;
    seqlens_k_desc = seq_k->desc, seqlens_k = seq_k->ptr;
    rng_state = rng;
    // Without a mask, its descriptor and pointer stay null.
    if (mask) dropout_mask_desc = mask->desc, dropout_mask = mask->ptr;
    softmax_lse_desc = lse->desc, softmax_lse = lse->ptr;
    output_desc = out->desc, output = out->ptr;
  }
  // Passes the fields as they stand, so any spoiled by a test reach the API; workspace stays null
  // and 0 unless changed.
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraFlashAttentionForward(handle, a_desc, query_desc, query, key_desc, key, value_desc, value,
                                     seqlens_q_desc, seqlens_q, seqlens_k_desc, seqlens_k, rng_state, workspace,
                                     workspace_size, dropout_mask_desc, dropout_mask, softmax_lse_desc, softmax_lse,
                                     output_desc, output);
  }
  // The double reference of this call.
  RefForward reference() const { return forwardRef(p, qv, kv, vv, keepGrid(p)); }

  Problem p;
  FlashDesc desc;
  // These own the device memory; the raw descriptor and pointer fields below only copy from them.
  std::unique_ptr<DeviceTensor> q, k, v, seq_q, seq_k, out, lse, mask;
  std::vector<double> qv, kv, vv;
  uint64_t rng[2] = {0, 0};

  ovraFlashAttentionDescriptor_t a_desc = nullptr;
  ovraTensorDescriptor_t query_desc = nullptr, key_desc = nullptr, value_desc = nullptr, seqlens_q_desc = nullptr,
                         seqlens_k_desc = nullptr, dropout_mask_desc = nullptr, softmax_lse_desc = nullptr,
                         output_desc = nullptr;
  const void *query = nullptr, *key = nullptr, *value = nullptr, *seqlens_q = nullptr, *seqlens_k = nullptr;
  const uint64_t* rng_state = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  void *dropout_mask = nullptr, *softmax_lse = nullptr, *output = nullptr;
};

// One backward call on the tensors of a forward call (query, key, value, its
// output, log-sum-exp and mask), with its own descriptor (backward setter),
// random output gradient in [-1, 1), gradients and a workspace of the
// queried size. The 31 arguments may be spoiled before run().
struct BackwardCall {
  // Keeps a pointer to f and to f.rng, so f must outlive this call.
  BackwardCall(ForwardCall& f, ovraHandle_t handle, uint32_t seed = 7) { init(f, handle, seed); }
  // On a forward call of its own (made, not run).
  BackwardCall(const Problem& problem, ovraHandle_t handle) : own_fwd(std::make_unique<ForwardCall>(problem)) {
    init(*own_fwd, handle, 7);
  }
  void init(ForwardCall& f, ovraHandle_t handle, uint32_t seed) {
    // Takes f's problem; the backward descriptor is set with the same mask, window, scale and
    // dropout, but with the softmax return flag off.
    p = f.p;
    const int tq = p.totalQ(), tk = p.totalK(), H = p.heads_q, Hk = p.heads_kv, D = p.head_size;
    dout = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tq, H, D});
    dq = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tq, H, D});
    dk = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tk, Hk, D});
    dv = std::make_unique<DeviceTensor>(p.dtype, std::vector<int64_t>{tk, Hk, D});
    if (tq * H * D > 0) doutv = dout->fillUniform(seed, -1.0, 1.0);
    EXPECT_EQ(
        ovraSetFlashAttentionBackwardDescriptor(desc.d, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION, p.mask_mode,
                                                true, false, false, p.maxQ(), p.maxK(), p.p_dropout, p.qk_scale),
        OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetFlashAttentionSlidingWindowSize(desc.d, p.left_size, p.right_size, 1), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetFlashAttentionDropoutMaskMode(desc.d, p.dropout_mask_mode), OVRA_STATUS_SUCCESS);
    // Shapes the query refuses (check tables) get a workspace of one byte.
    size_t bytes = 1;
    // The query may write bytes even on failure, so a refusal resets it to 1.
    if (ovraGetFlashAttentionBackwardWorkspaceSize(handle, desc.d, f.q->desc, f.k->desc, f.v->desc, &bytes) !=
        OVRA_STATUS_SUCCESS)
      bytes = 1;
    ws = std::make_unique<DeviceTensor>(OVRA_DTYPE_UINT8, std::vector<int64_t>{static_cast<int64_t>(bytes)});
    fwd = &f;
    a_desc = desc.d;
    diff_out_desc = dout->desc, diff_out = dout->ptr;
    query_desc = f.q->desc, query = f.q->ptr;
    key_desc = f.k->desc, key = f.k->ptr;
    value_desc = f.v->desc, value = f.v->ptr;
    fwd_out_desc = f.out->desc, fwd_out = f.out->ptr;
    softmax_lse_desc = f.lse->desc, softmax_lse = f.lse->ptr;
    seq_offset_q_desc = f.seq_q->desc, seq_offset_q = f.seq_q->ptr;
    seq_offset_kv_desc = f.seq_k->desc, seq_offset_kv = f.seq_k->ptr;
    rng_state = f.rng;
    workspace = ws->ptr, workspace_size = bytes;
    diff_q_desc = dq->desc, diff_q = dq->ptr;
    diff_k_desc = dk->desc, diff_k = dk->ptr;
    diff_v_desc = dv->desc, diff_v = dv->ptr;
    // The dropout mask comes from the forward call only when it has one.
    if (f.mask) dropout_mask_desc = f.mask->desc, dropout_mask = f.mask->ptr;
  }
  // The two trailing arguments are always null.
  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraFlashAttentionBackward(handle, a_desc, diff_out_desc, diff_out, query_desc, query, key_desc, key,
                                      value_desc, value, fwd_out_desc, fwd_out, softmax_lse_desc, softmax_lse,
                                      seq_offset_q_desc, seq_offset_q, seq_offset_kv_desc, seq_offset_kv, rng_state,
                                      workspace, workspace_size, diff_q_desc, diff_q, diff_k_desc, diff_k, diff_v_desc,
                                      diff_v, dropout_mask_desc, dropout_mask, nullptr, nullptr);
  }
  // Reads the forward call's host values, which are empty for tensors with no elements.
  RefGrads reference() const { return backwardRef(p, fwd->qv, fwd->kv, fwd->vv, doutv, keepGrid(p)); }

  std::unique_ptr<ForwardCall> own_fwd;
  Problem p;
  FlashDesc desc;
  ForwardCall* fwd = nullptr;
  std::unique_ptr<DeviceTensor> dout, dq, dk, dv, ws;
  std::vector<double> doutv;

  ovraFlashAttentionDescriptor_t a_desc = nullptr;
  ovraTensorDescriptor_t diff_out_desc = nullptr, query_desc = nullptr, key_desc = nullptr, value_desc = nullptr,
                         fwd_out_desc = nullptr, softmax_lse_desc = nullptr, seq_offset_q_desc = nullptr,
                         seq_offset_kv_desc = nullptr, diff_q_desc = nullptr, diff_k_desc = nullptr,
                         diff_v_desc = nullptr, dropout_mask_desc = nullptr;
  const void *diff_out = nullptr, *query = nullptr, *key = nullptr, *value = nullptr, *fwd_out = nullptr,
             *softmax_lse = nullptr, *seq_offset_q = nullptr, *seq_offset_kv = nullptr;
  const uint64_t* rng_state = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  void *diff_q = nullptr, *diff_k = nullptr, *diff_v = nullptr, *dropout_mask = nullptr;
};

// ---- check tables --------------------------------------------------------------------

// One row of a check table: how to spoil a valid call (its problem before the
// tensors are made, the call after), and the Error line and status that follow.
template <typename Call>
struct CheckRow {
  // Shown through SCOPED_TRACE when a row fails; either spoiling function may be empty.
  const char* fault;
  std::function<void(Problem&)> on_problem;
  std::function<void(Call&)> on_call;
  std::string line;
  ovraStatus_t status;
};

// Dry device, descriptors without data owned by the test, and the rows run
// against fresh valid calls (ForwardCall or BackwardCall).
class ChecksTest : public DryFlashTest {
 protected:
  // The fixture's descriptors are released before the dry device is torn down.
  void TearDown() override {
    descs_.clear();
    strided_.clear();
    DryFlashTest::TearDown();
  }
  // Owned by the fixture until TearDown, so a row may point a call's descriptor field at it.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<ovra_test::Descriptor>(dtype, dims, layout));
    return descs_.back()->desc;
  }
  ovraTensorDescriptor_t strided(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> strides) {
    strided_.push_back(std::make_unique<training_test::Desc>(dtype, dims, strides));
    return strided_.back()->desc;
  }
  // Each row: its one line, its status, no launch.
  template <typename Call>
  void runRows(const std::vector<CheckRow<Call>>& rows) {
    // Each row starts from a default Problem and a freshly built call. The log and launch log are
    // restarted after the call is built and spoiled, so only the run's output is compared: exactly
    // one Error line and no launch.
    for (const CheckRow<Call>& row : rows) {
      SCOPED_TRACE(row.fault);
      Problem p;
      if (row.on_problem) row.on_problem(p);
      std::unique_ptr<Call> c = makeCall<Call>(p);
      if (row.on_call) row.on_call(*c);
      restartLog();
      emu::clearLaunchLog();
      EXPECT_EQ(c->run(null_handle_ ? nullptr : handle), row.status);
      EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
      EXPECT_EQ(emu::launchCount(), 0u);
      // Reset after every row, so a null handle applies only to the row that asked for it.
      null_handle_ = false;
    }
  }
  bool null_handle_ = false;  // a row sets it to call with a null handle

 private:
  template <typename Call>
  std::unique_ptr<Call> makeCall(const Problem& p) {
    if constexpr (std::is_same<Call, ForwardCall>::value) {
      return std::make_unique<ForwardCall>(p);
    } else {
      return std::make_unique<BackwardCall>(p, handle);
    }
  }
  std::vector<std::unique_ptr<ovra_test::Descriptor>> descs_;
  std::vector<std::unique_ptr<training_test::Desc>> strided_;
};

}  // namespace flash_test

#endif  // TESTS_KERNELS_FLASH_ATTENTION_FORWARD_FLASH_TEST_UTIL_H_
