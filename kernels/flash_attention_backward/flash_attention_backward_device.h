#ifndef OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_DEVICE_H_
#define OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_DEVICE_H_
// Device side of the flash-attention backward: the bodies of ComputeD, the
// main gradient kernels (SplitQ and SplitK share one) and Reduce, the
// workspace layout they agree on, and the four stub templates. Each device
// unit instantiates one kernel. What they compute: docs/kernels.md (Flash
// attention, Backward). Platform headers only.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device_code.h"
#include "kernels/flash_attention_backward/flash_attention_backward_kernel.h"
#include "kernels/flash_attention_forward/flash_attention_device_common.h"

namespace ovra_extra {
namespace flash_attention_device {

// Per-cluster scratch of the device kernels (4-byte elements), and the dq
// accumulators per core of up to 12 clusters: reserved, not used here.
constexpr int64_t kClusterScratch = 526336;
constexpr int64_t kDqAccumulators = 48;

// Float offsets in the workspace; `end` is the extent the kernels touch.
struct Layout {
  int64_t d = 0, lse = 0, dq = 0, dk = 0, dv = 0, end = -1;  // end < 0: sizes overflow
};
inline Layout workspaceLayout(int64_t total_q, int64_t heads_q, int64_t total_k, int64_t head_size, int64_t clusters,
                              int64_t max_seq_q, bool grouped) {
  Layout l;
  const int64_t rows = checkedProduct(total_q, heads_q);
  const int64_t scratch = checkedProduct(clusters, kClusterScratch);
  const int64_t dq = checkedProduct(checkedProduct(max_seq_q, head_size), kDqAccumulators);
  const int64_t dkv = checkedProduct(checkedProduct(total_k, heads_q), head_size);
  if (rows < 0 || scratch < 0 || dq < 0 || dkv < 0 || rows > (INT64_MAX / 8) || scratch > INT64_MAX / 8 ||
      dq > INT64_MAX / 8 || dkv > INT64_MAX / 8)
    return l;
  l.lse = rows;
  l.dq = 2 * rows + scratch;
  l.dk = l.dq + dq;
  l.dv = l.dk + dkv;
  l.end = grouped ? l.dv + dkv : l.dk;
  return l;
}

// A rank-3 record whose sizes are not negative.
inline bool rank3(const Tensor& t) { return t.dim == 3 && t.dims[0] >= 0 && t.dims[1] >= 0 && t.dims[2] >= 0; }
inline bool sameSizes(const Tensor& a, const Tensor& b) {
  return a.dims[0] == b.dims[0] && a.dims[1] == b.dims[1] && a.dims[2] == b.dims[2];
}
template <typename T>
bool recordReachable(const Tensor& t) {
  return spanReachable<T>(t.data, t.dims[0], t.dims[1], t.dims[2], t.strides[0], t.strides[1], t.strides[2]);
}
template <typename T>
Strided<T> strided(const Tensor& t) {
  return Strided<T>{static_cast<const T*>(t.data), t.strides[0], t.strides[1], t.strides[2]};
}

// The split record matches the launch and the problem: rank 3, positive
// counts whose product is the launch's clusters, batch slices dividing the
// batch, head slices no more than the heads.
inline bool splitFits(const Tensor& split, int64_t batch, int64_t heads) {
  const int64_t clusters = static_cast<int64_t>(device::currentLaunch().dim.y);
  return split.dim == 3 && split.aux[0] >= 1 && split.aux[1] >= 1 && split.aux[2] >= 1 &&
         int64_t{split.aux[0]} * split.aux[1] * split.aux[2] == clusters && batch % split.aux[0] == 0 &&
         split.aux[1] <= heads;
}

// Batch of an offsets record: its last dimension minus one (-1 when it has none).
inline int64_t offsetsBatch(const Tensor& t) { return t.dim >= 1 && t.dim <= 8 ? t.dims[t.dim - 1] - 1 : -1; }

// Writes 0 to rows [r0, r1) (all heads) of a strided record.
template <typename T>
void zeroRows(const Tensor& t, int64_t r0, int64_t r1) {
  T* p = static_cast<T*>(t.data);
  for (int64_t r = r0; r < r1; ++r)
    for (int64_t h = 0; h < t.dims[1]; ++h)
      for (int64_t d = 0; d < t.dims[2]; ++d)
        storeFrom(p, r * t.strides[0] + h * t.strides[1] + d * t.strides[2], 0.0f);
}

// ---- ComputeD ------------------------------------------------------------------------

// D = sum_d dO * O per query row and head, for every row, and a copy of lse,
// into the workspace's first 2 * heads * total_q floats.
template <typename T>
int computeD OVRA_FLASH_BWD_COMPUTE_D_PARAMS {
  (void)p_dropout;  // the forward output already carries the dropout
  // D depends on the row alone; the offsets only size the split.
  if (!rank3(diff_out) || !rank3(fwd_out) || !sameSizes(diff_out, fwd_out) || diff_out.dims[2] > kMaxHeadSize ||
      offsetsBatch(seq_offset_q) < 1 || !splitFits(split, offsetsBatch(seq_offset_q), diff_out.dims[1]))
    return kKernelRefused;
  const int64_t total_q = diff_out.dims[0], H = diff_out.dims[1], D = diff_out.dims[2];
  const Layout l = workspaceLayout(total_q, H, 0, D, device::currentLaunch().dim.y, 0, false);
  if (l.end < 0 || !spanOk(workspace, l.dq, sizeof(float)) ||
      !spanOk(softmax_lse, checkedProduct(total_q, H), sizeof(float)) || !recordReachable<T>(diff_out) ||
      !recordReachable<T>(fwd_out))
    return kKernelRefused;
  float* ws = static_cast<float*>(workspace);
  const Strided<T> dout = strided<T>(diff_out), out = strided<T>(fwd_out);
  const bool ok = device::tryParallelFor(total_q, 256, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t h = 0; h < H; ++h) {
        double sum = 0.0;
        for (int64_t d = 0; d < D; ++d)
          sum += static_cast<double>(loadAs(dout.p, dout.at(r, h, d))) * loadAs(out.p, out.at(r, h, d));
        ws[l.d + h * total_q + r] = static_cast<float>(sum);
        ws[l.lse + h * total_q + r] = softmax_lse[h * total_q + r];
      }
  });
  return ok ? kKernelOk : kKernelFailed;
}

// ---- main gradient kernel ----------------------------------------------------------------

struct BackwardArgs {
  Tensor diff_q, diff_k, diff_v, diff_out, query, key, value, split, seq_offset_q, seq_offset_kv;
  void* workspace;
  const void* dropout_mask;
  uint32_t key_h, key_l, offset_h, offset_l;
  int64_t max_seq_kv, max_seq_q;
  Window window;
  float p_dropout, qk_scale;
  int dropout_mask_mode;
};

// dq, dk and dv of every (sequence, query head); with grouped heads dk and
// dv go to the workspace per query head, for Reduce.
template <typename T>
int backward(const BackwardArgs& a) {
  const Tensor* qgroup[] = {&a.diff_q, &a.diff_out, &a.query};
  const Tensor* kgroup[] = {&a.diff_k, &a.diff_v, &a.key, &a.value};
  for (const Tensor* t : qgroup)
    if (!rank3(*t) || !sameSizes(*t, a.query)) return kKernelRefused;
  for (const Tensor* t : kgroup)
    if (!rank3(*t) || !sameSizes(*t, a.key)) return kKernelRefused;
  const int64_t total_q = a.query.dims[0], H = a.query.dims[1], D = a.query.dims[2];
  const int64_t total_k = a.key.dims[0], Hk = a.key.dims[1];
  if (H < 1 || Hk < 1 || H % Hk != 0 || D < 1 || D > kMaxHeadSize || a.key.dims[2] != D ||
      !(a.p_dropout >= 0.0f && a.p_dropout <= 1.0f))
    return kKernelRefused;
  const int64_t batch = offsetsBatch(a.seq_offset_q);
  if (batch < 1 || offsetsBatch(a.seq_offset_kv) != batch || !splitFits(a.split, batch, H)) return kKernelRefused;
  const int64_t group = H / Hk;
  const bool grouped = group > 1;
  const Layout l = workspaceLayout(total_q, H, total_k, D, device::currentLaunch().dim.y, a.max_seq_q, grouped);
  if (l.end < 0 || !spanOk(a.workspace, l.end, sizeof(float))) return kKernelRefused;
  for (const Tensor* t : {&a.diff_q, &a.diff_out, &a.query, &a.diff_k, &a.diff_v, &a.key, &a.value})
    if (!recordReachable<T>(*t)) return kKernelRefused;
  try {
    std::vector<int64_t> off_q, off_k;
    if (!readOffsets(a.seq_offset_q.data, batch, total_q, &off_q) ||
        !readOffsets(a.seq_offset_kv.data, batch, total_k, &off_k))
      return kKernelRefused;
    Dropout dropout(a.p_dropout, a.key_h, a.key_l, a.offset_h, a.offset_l, H,
                    flash_attention::dropoutGrid(a.max_seq_q, a.max_seq_kv, D));
    if (dropout.active()) {
      if (longest(off_q) > a.max_seq_q || longest(off_k) > a.max_seq_kv) return kKernelRefused;
      if (a.dropout_mask_mode >= 0) {
        const int64_t bytes = checkedProduct(checkedProduct(batch, H), checkedProduct(a.max_seq_q, a.max_seq_kv));
        if (bytes < 0 || !spanOk(a.dropout_mask, bytes, 1)) return kKernelRefused;
        dropout.useMask(static_cast<const uint8_t*>(a.dropout_mask), a.max_seq_q, a.max_seq_kv);
      }
    }

    float* ws = static_cast<float*>(a.workspace);
    float* ws_dk = ws + l.dk;
    float* ws_dv = ws + l.dv;
    // Rows outside every sequence do not reach the loss: their gradients are 0.
    zeroRows<T>(a.diff_q, 0, off_q.front());
    zeroRows<T>(a.diff_q, off_q.back(), total_q);
    if (grouped) {
      const int64_t width = H * D;
      std::fill(ws_dk, ws_dk + off_k.front() * width, 0.0f);
      std::fill(ws_dv, ws_dv + off_k.front() * width, 0.0f);
      std::fill(ws_dk + off_k.back() * width, ws_dk + total_k * width, 0.0f);
      std::fill(ws_dv + off_k.back() * width, ws_dv + total_k * width, 0.0f);
    } else {
      for (const Tensor* t : {&a.diff_k, &a.diff_v}) {
        zeroRows<T>(*t, 0, off_k.front());
        zeroRows<T>(*t, off_k.back(), total_k);
      }
    }

    const Strided<T> q = strided<T>(a.query), k = strided<T>(a.key), v = strided<T>(a.value),
                     dout = strided<T>(a.diff_out);
    T* dq_out = static_cast<T*>(a.diff_q.data);
    T* dk_out = static_cast<T*>(a.diff_k.data);
    T* dv_out = static_cast<T*>(a.diff_v.data);
    const float scale = a.qk_scale;
    // With every weight dropped the forward's output is 0 whatever fwd_out
    // holds, and so is every gradient (D from fwd_out would not cancel).
    const bool all_dropped = a.p_dropout >= 1.0f;
    const bool ok = device::tryParallelFor(batch * H, 1, [&](int64_t u0, int64_t u1) {
      std::vector<float> qb, dob, kb, vb, dq, dk, dv, z;
      for (int64_t u = u0; u < u1; ++u) {
        const int64_t b = u / H, h = u % H, hk = h / group;
        const int64_t q0 = off_q[b], lq = off_q[b + 1] - q0, k0 = off_k[b], lk = off_k[b + 1] - k0;
        qb.resize(lq * D);
        dob.resize(lq * D);
        kb.resize(lk * D);
        vb.resize(lk * D);
        dq.assign(lq * D, 0.0f);
        dk.assign(lk * D, 0.0f);
        dv.assign(lk * D, 0.0f);
        z.assign(lk, 1.0f);
        loadRows(q, q0, lq, h, D, qb.data());
        loadRows(dout, q0, lq, h, D, dob.data());
        loadRows(k, k0, lk, hk, D, kb.data());
        loadRows(v, k0, lk, hk, D, vb.data());
        for (int64_t i = 0; i < lq; ++i) {
          const KeyRange r = visibleKeys(a.window, i, lq, lk);
          const float lse = ws[l.lse + h * total_q + q0 + i];
          const float di = ws[l.d + h * total_q + q0 + i];
          if (r.empty() || lse == INFINITY || all_dropped) continue;
          if (dropout.active()) dropout.row(b, h, i, r.begin, r.end, z.data(), nullptr);
          backwardRow(&qb[i * D], &dob[i * D], kb.data(), vb.data(), D, r.begin, r.end, z.data(), scale, lse, di,
                      &dq[i * D], dk.data(), dv.data());
        }
        for (int64_t i = 0; i < lq; ++i)
          for (int64_t d = 0; d < D; ++d)
            storeFrom(dq_out, (q0 + i) * a.diff_q.strides[0] + h * a.diff_q.strides[1] + d * a.diff_q.strides[2],
                      scale * dq[i * D + d]);
        for (int64_t j = 0; j < lk; ++j)
          for (int64_t d = 0; d < D; ++d) {
            if (grouped) {
              ws_dk[((k0 + j) * H + h) * D + d] = scale * dk[j * D + d];
              ws_dv[((k0 + j) * H + h) * D + d] = dv[j * D + d];
            } else {
              storeFrom(dk_out, (k0 + j) * a.diff_k.strides[0] + hk * a.diff_k.strides[1] + d * a.diff_k.strides[2],
                        scale * dk[j * D + d]);
              storeFrom(dv_out, (k0 + j) * a.diff_v.strides[0] + hk * a.diff_v.strides[1] + d * a.diff_v.strides[2],
                        dv[j * D + d]);
            }
          }
      }
    });
    return ok ? kKernelOk : kKernelFailed;
  } catch (...) {
    return kKernelFailed;
  }
}

// BackwardArgs of a main-kernel entry, from its own parameter names and its window.
#define OVRA_FLASH_BWD_ARGS_WITH_WINDOW(WINDOW)                                                                       \
  ::ovra_extra::flash_attention_device::BackwardArgs {                                                                \
    diff_q, diff_k, diff_v, diff_out, query, key, value, split, seq_offset_q, seq_offset_kv, workspace, dropout_mask, \
        key_h, key_l, offset_h, offset_l, max_seq_kv, max_seq_q, WINDOW, p_dropout, qk_scale, dropout_mask_mode       \
  }

// Causal mask and sliding windows: the effective window.
template <typename T>
int splitQ OVRA_FLASH_BWD_SPLIT_Q_PARAMS {
  (void)fwd_out, (void)empty0, (void)empty1, (void)empty2, (void)softmax_lse, (void)reserved, (void)packed;
  return backward<T>(OVRA_FLASH_BWD_ARGS_WITH_WINDOW((Window{win_size_l, win_size_r})));
}

// No window: every key, or the causal mask when is_causal is set.
template <typename T>
int splitK OVRA_FLASH_BWD_SPLIT_K_PARAMS {
  (void)fwd_out, (void)empty0, (void)empty1, (void)empty2, (void)softmax_lse, (void)reserved;
  return backward<T>(OVRA_FLASH_BWD_ARGS_WITH_WINDOW((Window{-1, is_causal ? 0 : -1})));
}

// ---- Reduce ------------------------------------------------------------------------------

// diff_k / diff_v of key/value head hk: the sum over its head_group query
// heads of the workspace halves, in double, rounded once.
template <typename T>
int reduce OVRA_FLASH_BWD_REDUCE_PARAMS {
  (void)workspace_dq, (void)reserved;
  if (!rank3(diff_k) || !rank3(diff_v) || !rank3(diff_q) || !sameSizes(diff_k, diff_v) || head_group < 1 ||
      diff_q.dims[1] != int64_t{head_group} * diff_k.dims[1] || diff_q.dims[2] != diff_k.dims[2])
    return kKernelRefused;
  const int64_t total_k = diff_k.dims[0], Hk = diff_k.dims[1], D = diff_k.dims[2], G = head_group;
  const int64_t H = Hk * G;
  const int64_t n = checkedProduct(checkedProduct(total_k, H), D);
  if (n < 0 || !spanOk(workspace_dk, n, sizeof(float)) || !spanOk(workspace_dv, n, sizeof(float)) ||
      !recordReachable<T>(diff_k) || !recordReachable<T>(diff_v))
    return kKernelRefused;
  const float* wk = static_cast<const float*>(workspace_dk);
  const float* wv = static_cast<const float*>(workspace_dv);
  T* pk = static_cast<T*>(diff_k.data);
  T* pv = static_cast<T*>(diff_v.data);
  const bool ok = device::tryParallelFor(total_k, 64, [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r)
      for (int64_t hk = 0; hk < Hk; ++hk)
        for (int64_t d = 0; d < D; ++d) {
          double sk = 0.0, sv = 0.0;
          for (int64_t g = 0; g < G; ++g) {
            const int64_t at = (r * H + hk * G + g) * D + d;
            sk += wk[at];
            sv += wv[at];
          }
          storeSum(pk, r * diff_k.strides[0] + hk * diff_k.strides[1] + d * diff_k.strides[2], sk);
          storeSum(pv, r * diff_v.strides[0] + hk * diff_v.strides[1] + d * diff_v.strides[2], sv);
        }
  });
  return ok ? kKernelOk : kKernelFailed;
}

}  // namespace flash_attention_device
}  // namespace ovra_extra

// The stub templates; each device unit instantiates its own kernel.
template <int kBlockQ, int kBlockD, typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXFlashAttentionBackwardComputeD, (kBlockQ, kBlockD, T),
                          OVRA_FLASH_BWD_COMPUTE_D_PARAMS, OVRA_FLASH_BWD_COMPUTE_D_ARGS)
template <int kBlockK, int kBlockQ, int kBlockD, int kSplitK, int kSplitQ, typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXFlashAttentionBackwardSplitQ, (kBlockK, kBlockQ, kBlockD, kSplitK, kSplitQ, T),
                          OVRA_FLASH_BWD_SPLIT_Q_PARAMS, OVRA_FLASH_BWD_SPLIT_Q_ARGS)
template <int kBlockK, int kBlockQ, int kBlockD, int kSplitK, int kSplitQ, typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXFlashAttentionBackwardSplitK, (kBlockK, kBlockQ, kBlockD, kSplitK, kSplitQ, T),
                          OVRA_FLASH_BWD_SPLIT_K_PARAMS, OVRA_FLASH_BWD_SPLIT_K_ARGS)
template <int kBlock, typename T>
OVRA_KERNEL_STUB_TEMPLATE(QDXUnionXFlashAttentionBackwardReduce, (kBlock, T), OVRA_FLASH_BWD_REDUCE_PARAMS,
                          OVRA_FLASH_BWD_REDUCE_ARGS)

#endif  // OVRA_EXTRA_KERNELS_FLASH_ATTENTION_BACKWARD_FLASH_ATTENTION_BACKWARD_DEVICE_H_
