// Device code of QdxBlockKernelRotaryEmbeddingSeqFirst (half, float,
// bfloat16), its host launch stubs and the device image that registers them.
// What it computes, and its half-split pairing: docs/kernels.md (Rotary
// embedding).
#include <cstdint>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "core/device/strided_span.h"
#include "kernels/rotary_embedding/rotary_embedding_kernel.h"

namespace {

using namespace ovra_extra::device;  // the shared device helpers

// Rotates each head of x1 by pairing element k with element m = k + w/2 of the same head: the
// first half gets x[k]*cos[k] - x[m]*sin[k], the second x[m]*cos[m] + x[k]*sin[m]. An odd width is
// refused because the two halves must be the same length. Elements of one head are contiguous. The
// cos and sin tables are float whatever T is, so they are checked with sizeof(float).
template <typename T>
int seqFirstDevice OVRA_ROTARY_SEQ_FIRST_PARAMS {
  const int64_t S = asSigned(x1_seq_d), B = asSigned(x1_bs_d), H = asSigned(x1_headnum_d);
  const int64_t w = asSigned(cos_headsize_d);
  if (S < 0 || B < 0 || H < 0 || w < 0 || w % 2 != 0) return kKernelRefused;
  if (S == 0 || B == 0 || H == 0 || w == 0) return kKernelOk;
  const int64_t seq_s = asSigned(x1_seq_s), hn_s = asSigned(x1_headnum_s), row_s = asSigned(cos_seq_s);
  // The batch index steps over the heads of one token.
  const int64_t bs_s = H * hn_s;
  for (const void* p : {static_cast<const void*>(out1), x1})
    if (!reachable(p, {{S, seq_s}, {B, bs_s}, {H, hn_s}, {w, 1}}, sizeof(T))) return kKernelRefused;
  for (const void* p : {cos, sin})
    if (!reachable(p, {{S, row_s}, {w, 1}}, sizeof(float))) return kKernelRefused;

  const T* in = static_cast<const T*>(x1);
  const float* c = static_cast<const float*>(cos);
  const float* s = static_cast<const float*>(sin);
  T* out = static_cast<T*>(out1);
  const int64_t half_w = w / 2;
  const int64_t heads = S * B * H;
  const int64_t grain = std::max<int64_t>(1, 8192 / w);
  ovra_extra::device::parallelFor(heads, grain, [&](int64_t begin, int64_t end) {
    // Head varies fastest, then batch, then position: H = 2, B = 3 and i = 7 give h = 1, bi = 0,
    // pos = 1.
    for (int64_t i = begin; i < end; ++i) {
      const int64_t h = i % H, bi = (i / H) % B, pos = i / (H * B);
      const int64_t base = pos * seq_s + bi * bs_s + h * hn_s;
      // The table row depends on position only and is shared by every batch entry and head of that
      // token.
      const float* cs = c + pos * row_s;
      const float* sn = s + pos * row_s;
      // Each pass writes one pair: with w = 4, k = 0 pairs elements 0 and 2, and k = 1 pairs
      // elements 1 and 3.
      for (int64_t k = 0; k < half_w; ++k) {
        const int64_t m = k + half_w;
        const float x = loadAs(in, base + k), y = loadAs(in, base + m);
        storeFrom(out, base + k, x * cs[k] - y * sn[k]);
        // The second half reads the tables at m, not k, so each half takes its own table entries.
        // Both elements are loaded before either store, so with out1 equal to x1 each pair still
        // uses its old values.
        storeFrom(out, base + m, y * cs[m] + x * sn[m]);
      }
    }
  });
  return kKernelOk;
}

}  // namespace

template <typename T>
OVRA_KERNEL_STUB_TEMPLATE(QdxBlockKernelRotaryEmbeddingSeqFirst, (T), OVRA_ROTARY_SEQ_FIRST_PARAMS,
                          OVRA_ROTARY_SEQ_FIRST_ARGS)

#define ROTARY_SEQ_FIRST_KERNELS(K)                                                                                    \
  K("_Z37QdxBlockKernelRotaryEmbeddingSeqFirstIDhEvPvPKvS2_S2_mmmmmmm", (QdxBlockKernelRotaryEmbeddingSeqFirst<half>), \
    (seqFirstDevice<half>))                                                                                            \
  K("_Z37QdxBlockKernelRotaryEmbeddingSeqFirstIfEvPvPKvS2_S2_mmmmmmm", (QdxBlockKernelRotaryEmbeddingSeqFirst<float>), \
    (seqFirstDevice<float>))                                                                                           \
  K("_Z37QdxBlockKernelRotaryEmbeddingSeqFirstI15__kesh_bfloat16EvPvPKvS3_S3_mmmmmmm",                                 \
    (QdxBlockKernelRotaryEmbeddingSeqFirst<__kesh_bfloat16>), (seqFirstDevice<__kesh_bfloat16>))
OVRA_DEVICE_IMAGE(ROTARY_SEQ_FIRST_KERNELS)
