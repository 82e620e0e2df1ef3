// Device code of QDXKernelSiamRPNPost: the SiamRPN tracker's choice of the
// best box per target (foreground softmax, scale and ratio penalty, cosine
// window) and its update rate. What it computes: docs/kernels.md, "SiamRPN
// post-processing".
#include <cmath>
#include <cstdint>
#include <new>

#include "core/device/extent_product.h"
#include "kernels/siamrpn_post/siamrpn_post_kernels.h"

namespace {

namespace dev = ovra_extra::device;
using dev::extentOk;
using dev::kKernelFailed;
using dev::kKernelOk;
using dev::kKernelRefused;

// Returns the larger of r and 1/r, so r and its reciprocal give the same value, at least 1 for
// positive r. For example, 0.5 and 2 both give 2.
inline float change(float r) { return std::max(r, 1.0f / r); }
// Side of the square padded around a w by h box, with padding of half of w + h. For example, w = 4
// and h = 2 give pad 3 and sqrt(7 * 5), about 5.92.
inline float sz(float w, float h) {
  const float pad = 0.5f * (w + h);
  return std::sqrt((w + pad) * (h + pad));
}

// Holds the typed views of every buffer of one call. item(b) reads only target b's slices and
// writes only its 6 outputs, so parallel ranges of b never overlap.
template <typename T>
struct SiamJob {
  // Layouts: scores is [B][2][A][H*W] with background before foreground. delta is [B][4][A][H*W]
  // as dx, dy, dw, dh. anchor is [4][A] as x, y, w, h. target_scale_ratio is [B][2] as scale,
  // ratio.
  const T *scores, *delta, *target_scale_ratio, *anchor, *h_const, *w_const, *cos_window;
  T* output;
  // A is the number of anchors and H, W the score map size. They are widened to 64 bits so
  // products such as b * 4 * A * P are formed without int overflow.
  int64_t A, H, W;
  float stride, penalty_k, window_influence, lr_attr;

  void item(int64_t b) const {
    const int64_t P = H * W;
    // Target b's current size s_t and aspect ratio r_t, against which each candidate's change is
    // measured.
    const float s_t = dev::toFloat(target_scale_ratio[2 * b]), r_t = dev::toFloat(target_scale_ratio[2 * b + 1]);
    // The best candidate so far: pscore, then (cx, cy, w, h, score, penalty).
    bool found = false;
    // If A or H*W is zero, no candidate is seen and the target's six outputs stay zero.
    float best_p = 0.0f, best[6] = {0, 0, 0, 0, 0, 0};
    // Candidates are visited anchor by anchor, then position by position. With ties keeping the
    // earlier one, the lowest anchor and then the lowest position win a tie.
    for (int64_t a = 0; a < A; ++a) {
      const float ax = dev::toFloat(anchor[a]), ay = dev::toFloat(anchor[A + a]);
      const float aw = dev::toFloat(anchor[2 * A + a]), ah = dev::toFloat(anchor[3 * A + a]);
      // Background map of anchor a; the foreground map lies A maps further on.
      const T* bg = scores + (b * 2 * A + a) * P;
      const T* fg = scores + (b * 2 * A + A + a) * P;
      // Component k of this anchor's deltas starts k * A * P elements after d.
      const T* d = delta + (b * 4 * A + a) * P;
      for (int64_t p = 0; p < P; ++p) {
        // Two-class softmax probability of the foreground; equal logits give 0.5.
        const float score = 1.0f / (1.0f + std::exp(dev::toFloat(bg[p]) - dev::toFloat(fg[p])));
        // Anchor centre at this position. For example, stride 8, w_const[p] = 3 and ax = -4 give
        // acx = 20.
        const float acx = stride * dev::toFloat(w_const[p]) + ax, acy = stride * dev::toFloat(h_const[p]) + ay;
        const float cx = dev::toFloat(d[p]) * aw + acx, cy = dev::toFloat(d[A * P + p]) * ah + acy;
        // Width and height scale the anchor by exp(delta), so a zero delta keeps the anchor size.
        const float w = std::exp(dev::toFloat(d[2 * A * P + p])) * aw, h = std::exp(dev::toFloat(d[3 * A * P + p])) * ah;
        // Both ratios are at least 1 and equal 1 only when size and aspect match the target's.
        const float s_c = change(sz(w, h) / s_t), r_c = change(r_t / (w / h));
        // With s_c = r_c = 1 the penalty is exp(0) = 1; any mismatch lowers it when penalty_k is
        // positive.
        const float penalty = std::exp(-(r_c * s_c - 1.0f) * penalty_k);
        // window_influence 0 ranks by penalized score alone; 1 ranks by the cosine window alone.
        const float pscore =
            penalty * score * (1.0f - window_influence) + dev::toFloat(cos_window[p]) * window_influence;
        // Larger first, NaN below every number, ties to the earlier candidate.
        const bool better = !found || (!std::isnan(pscore) && (std::isnan(best_p) || pscore > best_p));
        // The first candidate is taken even if its pscore is NaN, and any later number then
        // replaces a NaN best.
        if (better) {
          found = true;
          best_p = pscore;
          best[0] = cx, best[1] = cy, best[2] = w, best[3] = h, best[4] = score, best[5] = penalty;
        }
      }
    }
    T* out = output + 6 * b;
    // Writes cx, cy, w, h and the foreground score unchanged.
    for (int k = 0; k < 5; ++k) out[k] = dev::fromFloat<T>(best[k]);
    // The sixth output is the update rate: penalty times score times lr_attr.
    out[5] = dev::fromFloat<T>(best[5] * best[4] * lr_attr);
  }
};

// Typed body for float or half. It checks every buffer extent, then runs one SiamJob::item per
// batch entry in parallel.
template <typename T>
int siamTyped(void* output, void* scores, void* delta, void* target_scale_ratio, void* anchor, void* h_const,
              void* w_const, void* cos_window, int batch_size, int num_anchor, int height, int width, int stride,
              float penalty_k, float window_influence, float lr_attr) {
  // es is the element size in bytes; every extent list ends with it.
  const uint64_t es = sizeof(T), B = static_cast<uint64_t>(batch_size), A = static_cast<uint64_t>(num_anchor);
  const uint64_t P = uint64_t(height) * uint64_t(width);
  // Each buffer's extent is checked from its dimension product; any failure refuses the call
  // before anything is written.
  if (!extentOk(output, {B, 6, es}) || !extentOk(scores, {B, 2, A, P, es}) || !extentOk(delta, {B, 4, A, P, es}) ||
      !extentOk(target_scale_ratio, {B, 2, es}) || !extentOk(anchor, {4, A, es}) || !extentOk(h_const, {P, es}) ||
      !extentOk(w_const, {P, es}) || !extentOk(cos_window, {P, es}))
    return kKernelRefused;
  // The sizes, already known to be non-negative, fill SiamJob's 64-bit fields; stride becomes
  // float for the centre arithmetic.
  const SiamJob<T> job{static_cast<const T*>(scores),
                       static_cast<const T*>(delta),
                       static_cast<const T*>(target_scale_ratio),
                       static_cast<const T*>(anchor),
                       static_cast<const T*>(h_const),
                       static_cast<const T*>(w_const),
                       static_cast<const T*>(cos_window),
                       static_cast<T*>(output),
                       num_anchor,
                       height,
                       width,
                       static_cast<float>(stride),
                       penalty_k,
                       window_influence,
                       lr_attr};
  try {
    // Ranges [b0, b1) of targets with a grain of 1, each processed in order within its range.
    dev::parallelFor(batch_size, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t b = b0; b < b1; ++b) job.item(b);
    });
  } catch (const std::bad_alloc&) {
    // Only a bad_alloc from the parallel run maps to kKernelFailed; the outputs may then be partly
    // written.
    return kKernelFailed;
  }
  return kKernelOk;
}

// Negative sizes are refused before siamTyped casts them to uint64_t, where they would wrap to
// huge extents. Only float and half are handled; any other dtype is refused.
int siamRpnPostDevice OVRA_SIAMRPN_POST_PARAMS {
  if (batch_size < 0 || num_anchor < 0 || height < 0 || width < 0) return kKernelRefused;
  if (dtype == OVRA_DTYPE_FLOAT)
    return siamTyped<float>(output, scores, delta, target_scale_ratio, anchor, h_const, w_const, cos_window, batch_size,
                            num_anchor, height, width, stride, penalty_k, window_influence, lr_attr);
  if (dtype == OVRA_DTYPE_HALF)
    return siamTyped<half>(output, scores, delta, target_scale_ratio, anchor, h_const, w_const, cos_window, batch_size,
                           num_anchor, height, width, stride, penalty_k, window_influence, lr_attr);
  return kKernelRefused;
}

}  // namespace

// Defines the QDXKernelSiamRPNPost declared in the header, using the header's parameter list and
// argument forwarding macros.
OVRA_KERNEL_STUB(QDXKernelSiamRPNPost, OVRA_SIAMRPN_POST_PARAMS, OVRA_SIAMRPN_POST_ARGS)

#define SIAMRPN_POST_KERNELS(K) \
  K("_Z20QDXKernelSiamRPNPostPvS_S_S_S_S_S_S_iiiiifff14ovraDataType_t", QDXKernelSiamRPNPost, siamRpnPostDevice)
OVRA_DEVICE_IMAGE(SIAMRPN_POST_KERNELS)
