/*
 * Turns SiamParams into one complete ovraSiamRPNPost call and a host reference for its output. The
 * constructor allocates the eight tensors, copies their descriptors and device pointers into descs
 * and ptrs in argument order, and creates and sets a post-processing descriptor it owns. run
 * passes exactly those slots, so a test changes a slot, siam_desc or the workspace fields and
 * calls run again. fill uploads inputs, and reference reads every input back from the device, so
 * it reflects whatever fill or a test uploaded last.
 */
#ifndef TESTS_KERNELS_SIAMRPN_POST_SIAMRPN_CALL_H_
#define TESTS_KERNELS_SIAMRPN_POST_SIAMRPN_CALL_H_
// One ovraSiamRPNPost call built from plain parameters: device tensors (NCHW
// scores and deltas, ARRAY for the rest), the arguments as passed (tests
// replace them), tracker-like data and the double-precision reference
// written from docs/kernels.md.
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "kernels/proposal/proposal_test_util.h"

namespace siamrpn_test {

using proposal_test::roundTo;
using proposal_test::Tensor;

struct SiamParams {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 2, num_anchor = 5, height = 5, width = 5;
  int score_channels = -1;  // -1: 2 * num_anchor
  int stride = 8;
  float penalty_k = 0.04f, window_influence = 0.44f, lr_attr = 0.4f;
  // With num_anchor 5 the scores get 10 channels, background then foreground per anchor; a
  // non-negative score_channels overrides this so the scores tensor can disagree with the anchors.
  int channels() const { return score_channels < 0 ? 2 * num_anchor : score_channels; }
};

class SiamCall {
 public:
  SiamCall(ovraHandle_t h, const SiamParams& params) : handle(h), p(params) {
    const int64_t B = p.batch, A = p.num_anchor, H = p.height, W = p.width;
    scores = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, p.channels(), H, W});
    delta = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, 4 * A, H, W});
    for (Tensor* t : {scores.get(), delta.get()})
      EXPECT_EQ(ovraSetTensorDescriptor_v2(t->desc, OVRA_LAYOUT_NCHW, p.dtype, 4, t->dims.data()), OVRA_STATUS_SUCCESS);
    target = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, 2});
    // Anchor rows are x offsets, y offsets, widths and heights, each of length A, as reference
    // indexes them.
    anchor = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{4, A});
    h_const = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{H, W});
    w_const = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{H, W});
    window = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{H, W});
    output = std::make_unique<Tensor>(p.dtype, std::vector<int64_t>{B, 6});
    Tensor* all[8] = {scores.get(), delta.get(), target.get(), anchor.get(),
                      h_const.get(), w_const.get(), window.get(), output.get()};
    // Tests overwrite descs and ptrs, never the tensors, so the buffers stay owned by the
    // unique_ptrs and are freed whatever a test put in the slots.
    for (int i = 0; i < 8; ++i) descs[i] = all[i]->desc, ptrs[i] = all[i]->ptr;
    EXPECT_EQ(ovraCreateSiamRPNPostDescriptor(&owned_desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetSiamRPNPostDescriptor(owned_desc, p.stride, p.penalty_k, p.window_influence, p.lr_attr),
              OVRA_STATUS_SUCCESS);
    // run uses siam_desc, which a test may replace; the destructor frees only owned_desc, so a
    // replacement stays the test's to destroy.
    siam_desc = owned_desc;
  }
  ~SiamCall() { ovraDestroySiamRPNPostDescriptor(owned_desc); }
  // Copies are deleted because each copy would destroy the same owned descriptor.
  SiamCall(const SiamCall&) = delete;
  SiamCall& operator=(const SiamCall&) = delete;

  ovraStatus_t run() const {
    return ovraSiamRPNPost(handle, siam_desc, descs[0], ptrs[0], descs[1], ptrs[1], descs[2], ptrs[2], descs[3],
                           ptrs[3], descs[4], ptrs[4], descs[5], ptrs[5], descs[6], ptrs[6], workspace, workspace_size,
                           descs[7], ptrs[7]);
  }

  // Anchors centred on their position with five aspect ratios, the grids of
  // position offsets, a Hanning window, logits in [-2, 2), deltas in [-0.3, 0.3).
  void fill(uint32_t seed) {
    const int A = p.num_anchor, H = p.height, W = p.width;
    std::vector<double> an(static_cast<size_t>(4 * A));
    const double ratios[5] = {0.33, 0.5, 1, 2, 3};
    for (int a = 0; a < A; ++a) {
      // Ratios repeat every five anchors while the base size grows by 64: anchor 7 has ratio 0.5
      // and size 128, so width round(128 / 0.707) = 181 and height round(128 * 0.707) = 91.
      const double r = ratios[a % 5], s = 64.0 * (1 + a / 5);
      an[static_cast<size_t>(a)] = 0, an[static_cast<size_t>(A + a)] = 0;
      an[static_cast<size_t>(2 * A + a)] = std::round(s / std::sqrt(r));
      an[static_cast<size_t>(3 * A + a)] = std::round(s * std::sqrt(r));
    }
    anchor->upload(an);
    std::vector<double> hc, wc, win;
    const double pi = std::acos(-1.0);
    for (int h = 0; h < H; ++h)
      for (int w = 0; w < W; ++w) {
        // Integer halving centres the offsets: H = 5 gives -2 to 2, H = 4 gives -2 to 1.
        hc.push_back(h - H / 2);
        wc.push_back(w - W / 2);
        // A one-row or one-column map gets weight 1 there instead of dividing by zero; for H = 5
        // the factors run 0, 0.5, 1, 0.5, 0.
        const double hh = H > 1 ? 0.5 - 0.5 * std::cos(2 * pi * h / (H - 1)) : 1;
        const double ww = W > 1 ? 0.5 - 0.5 * std::cos(2 * pi * w / (W - 1)) : 1;
        win.push_back(hh * ww);
      }
    h_const->upload(hc);
    w_const->upload(wc);
    window->upload(win);
    std::vector<double> t;
    // Item b gets a target size of 80 + 10b and a target ratio of 0.75 + 0.25b, which reference
    // compares with the box's padded size and its width over height.
    for (int b = 0; b < p.batch; ++b) t.push_back(80 + 10 * b), t.push_back(0.75 + 0.25 * b);
    target->upload(t);
    scores->fillUniform(seed, -2, 2);
    delta->fillUniform(seed + 1, -0.3, 0.3);
  }

  // output [B, 6] as docs/kernels.md defines it, rounded to the data type.
  std::vector<double> reference() const {
    const std::vector<double> sc = scores->download(), de = delta->download(), tsr = target->download(),
                              an = anchor->download(), hc = h_const->download(), wc = w_const->download(),
                              win = window->download();
    const int64_t A = p.num_anchor, P = int64_t{p.height} * p.width;
    const auto at = [](const std::vector<double>& v, int64_t i) { return v[static_cast<size_t>(i)]; };
    // change maps a ratio to at least 1 either way: 0.5 and 2 both give 2.
    const auto change = [](double r) { return std::max(r, 1 / r); };
    // Padded size of a box: w 40 and h 20 give pad 30 and sqrt(70 * 50), about 59.2.
    const auto sz = [](double w, double h) {
      const double pad = (w + h) / 2;
      return std::sqrt((w + pad) * (h + pad));
    };
    std::vector<double> out;
    for (int64_t b = 0; b < p.batch; ++b) {
      double best_p = -std::numeric_limits<double>::infinity();
      std::vector<double> best(6, 0.0);
      bool found = false;
      for (int64_t a = 0; a < A; ++a)
        for (int64_t q = 0; q < P; ++q) {
          // NCHW index: background of anchor a in channel a, foreground in channel A + a, so the
          // score is the sigmoid of fg - bg.
          const double bg = at(sc, (b * 2 * A + a) * P + q), fg = at(sc, (b * 2 * A + A + a) * P + q);
          const double score = 1 / (1 + std::exp(bg - fg));
          const double aw = at(an, 2 * A + a), ah = at(an, 3 * A + a);
          const double acx = p.stride * at(wc, q) + at(an, a), acy = p.stride * at(hc, q) + at(an, A + a);
          const auto d = [&](int k) { return at(de, (b * 4 * A + k * A + a) * P + q); };
          const double cx = d(0) * aw + acx, cy = d(1) * ah + acy, w = std::exp(d(2)) * aw, h = std::exp(d(3)) * ah;
          const double s_c = change(sz(w, h) / at(tsr, 2 * b)), r_c = change(at(tsr, 2 * b + 1) / (w / h));
          // When size and ratio both match the target, r_c * s_c = 1 and the penalty is 1.
          const double penalty = std::exp(-(r_c * s_c - 1) * p.penalty_k);
          const double ps = penalty * score * (1 - p.window_influence) + at(win, q) * p.window_influence;
          // The first candidate is always taken and later ones only on a strictly greater value,
          // so equal values keep the earlier candidate.
          if (!found || ps > best_p) {
            found = true;
            best_p = ps;
            best = {cx, cy, w, h, score, penalty * score * p.lr_attr};
          }
        }
      // Each value is rounded to the data type, in which the device output is stored.
      for (double v : best) out.push_back(roundTo(p.dtype, v));
    }
    return out;
  }

  ovraHandle_t handle;
  SiamParams p;
  std::unique_ptr<Tensor> scores, delta, target, anchor, h_const, w_const, window, output;
  // In argument order: scores, delta, target_scale_ratio, anchor, h_const, w_const, cos_window, output.
  ovraTensorDescriptor_t descs[8] = {};
  void* ptrs[8] = {};
  ovraSiamRPNPostStruct* siam_desc = nullptr;
  // Passed as a null workspace of 0 bytes unless a test sets them.
  void* workspace = nullptr;
  size_t workspace_size = 0;

 private:
  ovraSiamRPNPostStruct* owned_desc = nullptr;
};

}  // namespace siamrpn_test

#endif  // TESTS_KERNELS_SIAMRPN_POST_SIAMRPN_CALL_H_
