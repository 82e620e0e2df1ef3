// Device code of QdxBlockKernelRotaryEmbeddingBsFirst (half, float,
// bfloat16), its host launch stubs and the device image that registers them.
// What it computes: docs/kernels.md (Rotary embedding).
#include <cstdint>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "core/device/strided_span.h"
#include "kernels/rotary_embedding/rotary_embedding_kernel.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers

// Rotates each head vector of x1 and x2 element by element: out1 = x1*cos - x2*sin and out2 =
// x1*sin + x2*cos, using the table row of the token's position. Negative sizes, fewer table rows
// than positions, or an operand that reachable() rejects are refused before any write. A zero
// batch, sequence, head count or width succeeds with nothing written. x2, out1 and out2 are
// addressed with x1's strides.
template <typename T>
int bsFirstDevice OVRA_ROTARY_BS_FIRST_PARAMS {
  const int64_t B = asSigned(x1_bs_d), S = asSigned(x1_seq_d), H = asSigned(x1_headnum_d);
  const int64_t rows = asSigned(cos_seq_d), w = asSigned(cos_headsize_d);
  if (B < 0 || S < 0 || H < 0 || rows < 0 || w < 0) return kKernelRefused;
  if (B == 0 || S == 0 || H == 0 || w == 0) return kKernelOk;
  if (S > rows) return kKernelRefused;  // every position needs its table row
  const int64_t bs_s = asSigned(x1_bs_s), seq_s = asSigned(x1_seq_s), hn_s = asSigned(x1_headnum_s);
  const int64_t hs_s = asSigned(x1_headsize_s), row_s = asSigned(cos_seq_s);
  for (const void* p : {static_cast<const void*>(out1), static_cast<const void*>(out2), x1, x2})
    if (!reachable(p, {{B, bs_s}, {S, seq_s}, {H, hn_s}, {w, hs_s}}, sizeof(T))) return kKernelRefused;
  for (const void* p : {cos, sin})
    if (!reachable(p, {{S, row_s}, {w, 1}}, sizeof(T))) return kKernelRefused;

  const T* a = static_cast<const T*>(x1);
  const T* b = static_cast<const T*>(x2);
  const T* c = static_cast<const T*>(cos);
  const T* s = static_cast<const T*>(sin);
  T* o1 = static_cast<T*>(out1);
  T* o2 = static_cast<T*>(out2);
  const float sign = conj ? -1.0f : 1.0f;  // the conjugate rotates by -angle
  const int64_t heads = B * S * H;
  const int64_t grain = std::max<int64_t>(1, 8192 / w);
  ovra_extra::device::parallelFor(heads, grain, [&](int64_t begin, int64_t end) {
    // Each piece holds at least 8192 / w heads: with w = 128 that is 64 heads, about 8192
    // elements.
    for (int64_t i = begin; i < end; ++i) {
      // Head varies fastest, then position, then batch: H = 4, S = 3 and i = 17 give h = 1, pos =
      // 1, bi = 1.
      const int64_t h = i % H, pos = (i / H) % S, bi = i / (H * S);
      const int64_t base = bi * bs_s + pos * seq_s + h * hn_s;
      const int64_t row = pos * row_s;
      for (int64_t k = 0; k < w; ++k) {
        const int64_t at = base + k * hs_s;
        const float x = loadAs(a, at), y = loadAs(b, at);
        // sign is folded into sin, so conj only negates the angle: x = 1, y = 0, cs = 0 and sn = 1
        // give outputs 0 and 1, or 0 and -1 with conj.
        const float cs = loadAs(c, row + k), sn = sign * loadAs(s, row + k);
        // Both inputs are loaded before either store, so outputs that share storage with their
        // inputs still use the old values.
        storeFrom(o1, at, x * cs - y * sn);
        storeFrom(o2, at, x * sn + y * cs);
      }
    }
  });
  return kKernelOk;
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QdxBlockKernelRotaryEmbeddingBsFirst, (T), OVRA_ROTARY_BS_FIRST_PARAMS,
                          OVRA_ROTARY_BS_FIRST_ARGS)

#define ROTARY_BS_FIRST_KERNELS(K)                                                              \
  K("_Z36QdxBlockKernelRotaryEmbeddingBsFirstIDhEvPvS0_PKvS2_S2_S2_mmmmmmmmmmb",                \
    (QdxBlockKernelRotaryEmbeddingBsFirst<half>), (bsFirstDevice<half>))                        \
  K("_Z36QdxBlockKernelRotaryEmbeddingBsFirstIfEvPvS0_PKvS2_S2_S2_mmmmmmmmmmb",                 \
    (QdxBlockKernelRotaryEmbeddingBsFirst<float>), (bsFirstDevice<float>))                      \
  K("_Z36QdxBlockKernelRotaryEmbeddingBsFirstI15__kesh_bfloat16EvPvS1_PKvS3_S3_S3_mmmmmmmmmmb", \
    (QdxBlockKernelRotaryEmbeddingBsFirst<__kesh_bfloat16>), (bsFirstDevice<__kesh_bfloat16>))
OVRA_DEVICE_IMAGE(ROTARY_BS_FIRST_KERNELS)
