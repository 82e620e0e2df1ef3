#ifndef OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_DEVICE_H_
#define OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_DEVICE_H_
// Device body of both relative-position attention kernels
// (docs/kernels.md): the attention of one (batch, head) pair over strided
// query, key, value and position rows, and the output projection of the
// token-major form. Device code only.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "core/device/softmax_rows.h"
#include "kernels/rel_pos_attention/rel_pos_attention_kernels.h"
#include "core/device/element_count.h"

namespace rel_pos_device {

using ovra_extra::device::elementCount;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;
using ovra_extra::device::elementsOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;

// Sizes and options of one launch.
struct Problem {
  int64_t B, Sq, Skv, H, D;
  float scale, fill;
  bool masked;    // mask_mode NTT: the mask applies
  bool fillzero;  // masked probabilities become 0 after the softmax
};

// Where the rows of (batch b, head h) start, and the step between rows, in
// elements: query row i at q + i * q_row, key and value row j at
// kv + j * kv_row, position vector j at p + j * p_row.
struct Rows {
  int64_t q, q_row, kv, kv_row, p, p_row;
};
inline Rows tokenMajor(const Problem& s, int64_t b, int64_t h) {
  return {(b * s.Sq * s.H + h) * s.D, s.H * s.D, (b * s.Skv * s.H + h) * s.D, s.H * s.D, h * s.D, s.H * s.D};
}
inline Rows headMajor(const Problem& s, int64_t b, int64_t h) {
  return {(b * s.H + h) * s.Sq * s.D, s.D, (b * s.H + h) * s.Skv * s.D, s.D, h * s.Skv * s.D, s.D};
}

// The tensors of one launch (bias u and v: hidden_size values each).
template <typename T>
struct Inputs {
  const T *query, *key, *value, *pos, *mask, *bias_u, *bias_v;
};

// Checks the launch's arguments and extents common to both forms; sets
// `empty` when a size is 0 (nothing to read or write).
template <typename T>
int checkLaunch(const Inputs<T>& in, const void* output, int batch, int seq_q, int seq_kv, int head_num,
                int head_size, ovraAttentionMaskMode_t mask_mode, ovraRelPosAttnMaskImplType_t mask_impl,
                bool* empty) {
  if (mask_mode != OVRA_ATTN_MASK_NONE && mask_mode != OVRA_ATTN_MASK_NTT) return kKernelRefused;
  if (mask_impl != OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO && mask_impl != OVRA_REL_POS_ATTN_MASK_SOFTMAX)
    return kKernelRefused;
  uint64_t q_elems = 0, kv_elems = 0, p_elems = 0, mask_elems = 0, hidden = 0;
  if (!elementCount(q_elems, {batch, seq_q, head_num, head_size}) ||
      !elementCount(kv_elems, {batch, seq_kv, head_num, head_size}) ||
      !elementCount(p_elems, {seq_kv, head_num, head_size}) || !elementCount(mask_elems, {batch, seq_q, seq_kv}) ||
      !elementCount(hidden, {head_num, head_size}))
    return kKernelRefused;
  *empty = q_elems == 0 || kv_elems == 0;
  if (*empty) return kKernelOk;
  const bool ok = elementsOk<T>(in.query, q_elems) && elementsOk<T>(in.key, kv_elems) && elementsOk<T>(in.value, kv_elems) &&
                  elementsOk<T>(in.pos, p_elems) && elementsOk<T>(in.mask, mask_elems) &&
                  elementsOk<T>(in.bias_u, hidden) && elementsOk<T>(in.bias_v, hidden) && elementsOk<T>(output, q_elems);
  return ok ? kKernelOk : kKernelRefused;
}

// ctx[b, i, h, :] for every pair u = b * H + h in [0, pairs) of the launch,
// stored as Out at ((u_b * Sq + i) * H + h) * D with u_b = b - first_batch.
template <typename T, typename Out, typename RowsOf>
int attendHeads(const Inputs<T>& in, const Problem& s, int64_t first_batch, int64_t batches, RowsOf rows_of, Out* ctx) {
  const int64_t Skv = s.Skv, D = s.D;
  const int64_t need = 3 * Skv * D + Skv + 4 * D;
  return softmax_device::forRows<float>(batches * s.H, (need + 1) / 2, [&](int64_t begin, int64_t end, float* buf) {
    float* kf = buf;
    float* vf = kf + Skv * D;
    float* pf = vf + Skv * D;
    float* z = pf + Skv * D;
    float* qu = z + Skv;
    float* qv = qu + D;
    float* acc = qv + D;
    float* hv = acc + D;  // bias v of the head (bias u is added in place)
    for (int64_t u = begin; u < end; ++u) {
      const int64_t b = first_batch + u / s.H, h = u % s.H;
      const Rows r = rows_of(s, b, h);
      for (int64_t j = 0; j < Skv; ++j) {
        for (int64_t d = 0; d < D; ++d) {
          kf[j * D + d] = loadAs(in.key, r.kv + j * r.kv_row + d);
          vf[j * D + d] = loadAs(in.value, r.kv + j * r.kv_row + d);
          pf[j * D + d] = loadAs(in.pos, r.p + j * r.p_row + d);
        }
      }
      for (int64_t d = 0; d < D; ++d) hv[d] = loadAs(in.bias_v, h * D + d);
      for (int64_t i = 0; i < s.Sq; ++i) {
        for (int64_t d = 0; d < D; ++d) {
          const float x = loadAs(in.query, r.q + i * r.q_row + d);
          qu[d] = x + loadAs(in.bias_u, h * D + d);
          qv[d] = x + hv[d];
        }
        const int64_t mask_row = (b * s.Sq + i) * Skv;
        for (int64_t j = 0; j < Skv; ++j) {
          float ac = 0.f, bd = 0.f;
          for (int64_t d = 0; d < D; ++d) {
            ac += qu[d] * kf[j * D + d];
            bd += qv[d] * pf[j * D + d];
          }
          z[j] = (ac + bd) * s.scale;
          if (s.masked && loadAs(in.mask, mask_row + j) != 0.f) z[j] = s.fill;
        }
        softmax_device::softmaxInPlace(z, Skv);
        if (s.masked && s.fillzero)
          for (int64_t j = 0; j < Skv; ++j)
            if (loadAs(in.mask, mask_row + j) != 0.f) z[j] = 0.f;
        std::fill(acc, acc + D, 0.f);
        for (int64_t j = 0; j < Skv; ++j) {
          const float w = z[j];
          for (int64_t d = 0; d < D; ++d) acc[d] += w * vf[j * D + d];
        }
        const int64_t out_base = (((b - first_batch) * s.Sq + i) * s.H + h) * D;
        for (int64_t d = 0; d < D; ++d) storeFrom(ctx, out_base + d, acc[d]);
      }
    }
  });
}

inline Problem problemOf(int batch, int seq_q, int seq_kv, int head_num, int head_size, float scale, float fill,
                         ovraAttentionMaskMode_t mask_mode, ovraRelPosAttnMaskImplType_t mask_impl) {
  const bool masked = mask_mode == OVRA_ATTN_MASK_NTT;
  return {batch, seq_q, seq_kv, head_num, head_size, scale, fill, masked,
          masked && mask_impl == OVRA_REL_POS_ATTN_MASK_SOFTMAX_FILLZERO};
}

// The head-major form: the attention straight into output.
template <typename T, ovraActivationPreference_t P>
int relPosAttention OVRA_REL_POS_ATTN_PARAMS(T) {
  (void)allow_tf32;  // a permission only: float data are computed in float either way
  const Inputs<T> in{query, key, value, key_relative_position, mask, position_bias_u, position_bias_v};
  bool empty = false;
  const int st = checkLaunch(in, output, batch, seq_len_q, seq_len_kv, head_num, head_size, mask_mode, mask_impl, &empty);
  if (st != kKernelOk || empty) return st;
  const Problem s =
      problemOf(batch, seq_len_q, seq_len_kv, head_num, head_size, scale, maskfill_value, mask_mode, mask_impl);
  return attendHeads(in, s, 0, s.B, headMajor, output);
}

// The token-major form: the attention of a block of batch entries into a
// float context, then the output projection of its rows; blocks keep the
// context buffer near 16 MiB.
template <typename T>
int relPosMultiHeadAttention OVRA_REL_POS_MHA_PARAMS(T) {
  const Inputs<T> in{query, key, value, key_relative_position, mask, position_bias_u, position_bias_v};
  bool empty = false;
  const int st = checkLaunch(in, output, batch, seq_len_q, seq_len_kv, head_num, head_size, mask_mode, mask_impl, &empty);
  if (st != kKernelOk || empty) return st;
  const int64_t hidden = int64_t{head_num} * head_size;
  if (!elementsOk<T>(out_weight, static_cast<uint64_t>(hidden * hidden)) ||
      !elementsOk<T>(out_bias, static_cast<uint64_t>(hidden)))
    return kKernelRefused;
  const Problem s =
      problemOf(batch, seq_len_q, seq_len_kv, head_num, head_size, scale, maskfill_value, mask_mode, mask_impl);
  const int64_t row_floats = s.Sq * hidden;
  const int64_t block = std::max<int64_t>(1, (int64_t{1} << 22) / row_floats);
  try {
    std::vector<float> weight(static_cast<size_t>(hidden * hidden)), bias(static_cast<size_t>(hidden));
    for (int64_t e = 0; e < hidden * hidden; ++e) weight[static_cast<size_t>(e)] = loadAs(out_weight, e);
    for (int64_t o = 0; o < hidden; ++o) bias[static_cast<size_t>(o)] = loadAs(out_bias, o);
    std::vector<float> ctx(static_cast<size_t>(std::min<int64_t>(block, s.B) * row_floats));
    for (int64_t first = 0; first < s.B; first += block) {
      const int64_t batches = std::min(block, s.B - first);
      int rc = attendHeads(in, s, first, batches, tokenMajor, ctx.data());
      if (rc != kKernelOk) return rc;
      rc = softmax_device::forRows<float>(batches * s.Sq, hidden, [&](int64_t begin, int64_t end, float*) {
        for (int64_t r = begin; r < end; ++r) {
          const float* c = ctx.data() + r * hidden;
          const int64_t out_base = (first * s.Sq + r) * hidden;
          for (int64_t o = 0; o < hidden; ++o) {
            const float* w = weight.data() + o * hidden;
            float y = 0.f;
            for (int64_t k = 0; k < hidden; ++k) y += w[k] * c[k];
            storeFrom(output, out_base + o, y + bias[static_cast<size_t>(o)]);
          }
        }
      });
      if (rc != kKernelOk) return rc;
    }
  } catch (...) {
    return kKernelFailed;  // the weight or context buffer could not be allocated
  }
  return kKernelOk;
}

}  // namespace rel_pos_device

#endif  // OVRA_EXTRA_KERNELS_REL_POS_ATTENTION_REL_POS_ATTENTION_DEVICE_H_
