#ifndef OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_DEVICE_H_
#define OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_DEVICE_H_
// Device body of the three window-attention kernels (docs/kernels.md): they
// differ only in how the device tiles the work, so all of them compute
// through windowAttention. Device code only.
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/device_code.h"
#include "core/device/number_formats.h"
#include "core/device/softmax_rows.h"
#include "core/device/element_count.h"
#include "kernels/window_attention/window_attention_kernels.h"

namespace window_attention_device {

using ovra_extra::device::ComputeType;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;
using ovra_extra::device::elementsOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::elementCount;
using ovra_extra::device::overlaps;

// An input read by every window: used in place, or from a private copy when
// it shares bytes with an output the kernel writes.
template <typename T>
class SharedInput {
 public:
  SharedInput(const T* p, uint64_t elements, const void* out1, uint64_t bytes1, const void* out2, uint64_t bytes2)
      : data_(p) {
    const uint64_t bytes = elements * sizeof(T);
    if (overlaps(p, bytes, out1, bytes1) || overlaps(p, bytes, out2, bytes2)) {
      copy_.resize(static_cast<size_t>(elements));
      std::memcpy(copy_.data(), p, static_cast<size_t>(bytes));
      data_ = copy_.data();
    }
  }
  const T* data() const { return data_; }

 private:
  const T* data_;
  std::vector<T> copy_;
};

// out[b, i, h, :] = softmax(q k^T * factor + pos + mask) v for every window b
// and head h, with T storage and Tc arithmetic; output_qk (when not NULL)
// receives the probabilities.
template <typename T, typename Tc>
int windowAttention(const void* query, const void* key, const void* value, const void* pos, const void* mask,
                    void* output_qk, void* output, int batch, int seq_q, int seq_kv, int head_num, int head_size,
                    int pats, float factor, bool factor_after_qk) {
  using C = ComputeType<Tc>;
  if (mask != nullptr && (pats < 1 || batch % pats != 0)) return kKernelRefused;
  uint64_t q_elems = 0, kv_elems = 0, pos_elems = 0, mask_elems = 0, qk_elems = 0;
  if (!elementCount(q_elems, {batch, head_num, seq_q, head_size}) ||
      !elementCount(kv_elems, {batch, head_num, seq_kv, head_size}) ||
      !elementCount(pos_elems, {head_num, seq_q, seq_kv}) || !elementCount(mask_elems, {mask != nullptr ? pats : 0, seq_q, seq_kv}) ||
      !elementCount(qk_elems, {batch, head_num, seq_q, seq_kv}))
    return kKernelRefused;
  if (q_elems == 0 || qk_elems == 0) return kKernelOk;
  if (!elementsOk<T>(query, q_elems) || !elementsOk<T>(key, kv_elems) || !elementsOk<T>(value, kv_elems) ||
      !elementsOk<T>(pos, pos_elems) || !elementsOk<T>(output, q_elems))
    return kKernelRefused;
  if (mask != nullptr && !elementsOk<T>(mask, mask_elems)) return kKernelRefused;
  if (output_qk != nullptr && !elementsOk<T>(output_qk, qk_elems)) return kKernelRefused;
  const int64_t Sq = seq_q, Skv = seq_kv, H = head_num, D = head_size;

  const T* q = static_cast<const T*>(query);
  const T* k = static_cast<const T*>(key);
  const T* v = static_cast<const T*>(value);
  T* out = static_cast<T*>(output);
  T* qk = static_cast<T*>(output_qk);
  const uint64_t out_bytes = q_elems * sizeof(T), qk_bytes = qk != nullptr ? qk_elems * sizeof(T) : 0;
  try {
    const SharedInput<T> bias(static_cast<const T*>(pos), pos_elems, out, out_bytes, qk, qk_bytes);
    const SharedInput<T> masks(static_cast<const T*>(mask), mask != nullptr ? mask_elems : 0, out, out_bytes, qk,
                               qk_bytes);
    const T* p = bias.data();
    const T* m = mask != nullptr ? masks.data() : nullptr;
    // Per thread: the window's keys and values as float, one query row,
    // one score row and one output row.
    const int64_t need = 2 * Skv * D + Skv + 2 * D;
    return softmax_device::forRows<float>(batch * H, (need + 1) / 2, [&](int64_t begin, int64_t end, float* buf) {
      float* kf = buf;
      float* vf = kf + Skv * D;
      float* z = vf + Skv * D;
      float* qrow = z + Skv;
      float* acc = qrow + D;
      for (int64_t u = begin; u < end; ++u) {
        const int64_t b = u / H, h = u % H;
        const int64_t kv_base = u * Skv * D;
        for (int64_t e = 0; e < Skv * D; ++e) {
          kf[e] = loadAs(k, kv_base + e);
          vf[e] = loadAs(v, kv_base + e);
        }
        const T* mrow_base = m != nullptr ? m + (b % pats) * Sq * Skv : nullptr;
        for (int64_t i = 0; i < Sq; ++i) {
          const int64_t q_base = (u * Sq + i) * D;
          for (int64_t d = 0; d < D; ++d) {
            const float x = loadAs(q, q_base + d);
            qrow[d] = factor_after_qk ? x : C::round(x * factor);
          }
          const int64_t bias_row = (h * Sq + i) * Skv;
          for (int64_t j = 0; j < Skv; ++j) {
            const float* kr = kf + j * D;
            float a = 0.f;
            for (int64_t d = 0; d < D; ++d) a += qrow[d] * kr[d];
            float s = C::round(a);
            if (factor_after_qk) s = C::round(s * factor);
            s = C::round(s + loadAs(p, bias_row + j));
            if (mrow_base != nullptr) s = C::round(s + loadAs(mrow_base, i * Skv + j));
            z[j] = s;
          }
          softmax_device::softmaxInPlace(z, Skv);
          for (int64_t j = 0; j < Skv; ++j) z[j] = C::round(z[j]);
          if (qk != nullptr)
            for (int64_t j = 0; j < Skv; ++j) storeFrom(qk, (u * Sq + i) * Skv + j, z[j]);
          for (int64_t d = 0; d < D; ++d) acc[d] = 0.f;
          for (int64_t j = 0; j < Skv; ++j) {
            const float w = z[j];
            const float* vr = vf + j * D;
            for (int64_t d = 0; d < D; ++d) acc[d] += w * vr[d];
          }
          const int64_t out_base = ((b * Sq + i) * H + h) * D;
          for (int64_t d = 0; d < D; ++d) storeFrom(out, out_base + d, acc[d]);
        }
      }
    });
  } catch (...) {
    return kKernelFailed;  // the private copy of pos or mask could not be made
  }
}

// The device function of one kernel instance: only the unquantised
// instances have a contract; the quantised ones refuse without writing.
template <typename T, typename Tq, QuantMode M, typename Tc>
int windowAttentionKernel(const void* query, const void* key, const void* value, const void* pos, const void* mask,
                          void* output_qk, void* output, int batch, int seq_q, int seq_kv, int head_num,
                          int head_size, int pats, float query_factor, bool is_mul_factor_after_qk,
                          ovraActivationPreference_t /*act_pref*/, AttentionQuantParam<M> /*quant_param*/) {
  if constexpr (M != NO_QUANT || !std::is_void<Tq>::value) {
    return kKernelRefused;
  } else {
    return windowAttention<T, Tc>(query, key, value, pos, mask, output_qk, output, batch, seq_q, seq_kv, head_num,
                                  head_size, pats, query_factor, is_mul_factor_after_qk);
  }
}

}  // namespace window_attention_device


// Host launch stub of one window-attention kernel family (in its device unit).
#define WINDOW_ATTN_STUBS(KERNEL)                                                                       \
  template <typename T, typename Tq, QuantMode M, typename Tc>                                         \
  OVRA_KERNEL_STUB_TEMPLATE(KERNEL, (T, Tq, M, Tc), OVRA_WINDOW_ATTN_PARAMS(M), OVRA_WINDOW_ATTN_ARGS)

// One instance of a family for its device image: mangled name (LEN: length
// of the kernel's name; half spelt Dh), stub, device function; mask and
// output_qk may be NULL.
#define WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, T, TCODE, TQ, TQCODE, M, MV, TC, TCCODE)                              \
  K("_Z" #LEN #KERNEL "I" TCODE TQCODE "L9QuantMode" #MV "E" TCCODE                                                \
    "EvPKvS2_S2_S2_S2_PvS3_iiiiiifb26ovraActivationPreference_t19AttentionQuantParamIXT1_EE",                       \
    (KERNEL<T, TQ, M, TC>), (window_attention_device::windowAttentionKernel<T, TQ, M, TC>), 4, 5)

// The six instances every family has: (input, compute) of (half, half),
// (half, float) and (float, float), unquantised and int8 per tensor.
#define WINDOW_ATTN_INSTANCES(K, KERNEL, LEN)                                                             \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, half, "Dh", void, "v", NO_QUANT, 0, half, "Dh")                    \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, half, "Dh", void, "v", NO_QUANT, 0, float, "f")                    \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, float, "f", void, "v", NO_QUANT, 0, float, "f")                    \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, half, "Dh", int8_t, "a", PER_TENSOR, 1, half, "Dh")                \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, half, "Dh", int8_t, "a", PER_TENSOR, 1, float, "f")                \
  WINDOW_ATTN_INSTANCE(K, KERNEL, LEN, float, "f", int8_t, "a", PER_TENSOR, 1, float, "f")

#endif  // OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_WINDOW_ATTENTION_DEVICE_H_
