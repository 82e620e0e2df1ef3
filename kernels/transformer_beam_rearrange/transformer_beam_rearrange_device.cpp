// Device code of qdxBeamRearrange: every cache follows the chosen beams. Full
// groups of positions are reordered through the best-beams cache, the group
// still being written moves its rows. Semantics: docs/kernels.md ("Beam
// rearrangement").
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/transformer_beam_rearrange/transformer_beam_rearrange.h"

namespace {

using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelOk;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::spanOk;

struct Plan {
  int64_t batch, beam, heads, seq_len, width, ngroup, group;  // width: elements of one position of one head
  int64_t frame;                                              // positions decoded so far
  size_t element;                                             // bytes of one element
  int64_t moving;      // the group whose rows move (-1: none)
  int64_t move_begin;  // its first position; rows [move_begin, frame) move
};

// Bytes of one cache.
int64_t cacheBytes(const Plan& p) {
  return p.batch * p.beam * p.heads * p.seq_len * p.width * static_cast<int64_t>(p.element);
}

// Moves the rows of the moving group of batch entry b in one cache: beam slot
// j receives the rows of slot source[j]; `scratch` holds every slot's rows
// first, so a slot read by several (or by itself) is read before it changes.
void moveRows(const Plan& p, unsigned char* cache, int64_t b, const int* source, std::vector<unsigned char>& scratch) {
  const int64_t run = (p.frame - p.move_begin) * p.width * static_cast<int64_t>(p.element);
  if (run <= 0) return;
  const int64_t head_stride = p.seq_len * p.width * static_cast<int64_t>(p.element);
  const int64_t first = p.move_begin * p.width * static_cast<int64_t>(p.element);
  unsigned char* entry = cache + b * p.beam * p.heads * head_stride;
  scratch.resize(static_cast<size_t>(p.beam * p.heads * run));
  for (int64_t j = 0; j < p.beam; ++j)
    for (int64_t h = 0; h < p.heads; ++h)
      std::memcpy(&scratch[(j * p.heads + h) * run], entry + (j * p.heads + h) * head_stride + first,
                  static_cast<size_t>(run));
  for (int64_t j = 0; j < p.beam; ++j)
    for (int64_t h = 0; h < p.heads; ++h)
      std::memcpy(entry + (j * p.heads + h) * head_stride + first, &scratch[(source[j] * p.heads + h) * run],
                  static_cast<size_t>(run));
}

int beamRearrangeDevice(int batch_size, int beam_size, int head_num, int seq_len, int head_size, void* caches,
                        void* best_beam_cache, const void* best_beams, const void* nframe, int ngroup, int kv_num,
                        ovraDataType_t dtype, bool caches_are_continuos) {
  if (dtype != OVRA_DTYPE_HALF && dtype != OVRA_DTYPE_FLOAT) return kKernelRefused;
  if (batch_size < 1 || beam_size < 1 || head_num < 1 || seq_len < 1 || head_size < 1 || kv_num < 1)
    return kKernelRefused;
  if (ngroup < 1 || ngroup > seq_len) return kKernelRefused;
  const int64_t beams = int64_t{batch_size} * beam_size;
  if (!spanOk(nframe, 1, 4) || !spanOk(best_beams, beams, 1) || !spanOk(best_beam_cache, beams * ngroup, 1))
    return kKernelRefused;
  int32_t frame = 0;
  std::memcpy(&frame, nframe, sizeof frame);
  if (frame < 1 || frame > seq_len) return kKernelRefused;

  Plan p{batch_size, beam_size, head_num, seq_len, head_size, ngroup, (seq_len + ngroup - 1) / ngroup, frame,
         dtype == OVRA_DTYPE_HALF ? 2u : 4u, -1, 0};
  if (frame < seq_len) {
    p.moving = frame / p.group;
    p.move_begin = p.moving * p.group;
  }
  // The caches and every value the launch depends on, before anything is written.
  std::vector<unsigned char*> cache_ptrs(static_cast<size_t>(kv_num));
  const int64_t bytes = cacheBytes(p);
  if (caches_are_continuos) {
    if (!spanOk(caches, kv_num, static_cast<size_t>(bytes))) return kKernelRefused;
    for (int k = 0; k < kv_num; ++k) cache_ptrs[k] = static_cast<unsigned char*>(caches) + k * bytes;
  } else {
    if (!spanOk(caches, kv_num, sizeof(void*))) return kKernelRefused;
    for (int k = 0; k < kv_num; ++k) {
      cache_ptrs[k] = static_cast<unsigned char**>(caches)[k];
      if (!spanOk(cache_ptrs[k], bytes, 1)) return kKernelRefused;
    }
  }
  const signed char* parent = static_cast<const signed char*>(best_beams);
  signed char* map = static_cast<signed char*>(best_beam_cache);  // [batch, ngroup, beam]
  for (int64_t i = 0; i < beams; ++i)
    if (parent[i] < 0 || parent[i] >= beam_size) return kKernelRefused;
  for (int64_t i = 0; i < beams * ngroup; ++i)
    if (map[i] < 0 || map[i] >= beam_size) return kKernelRefused;

  // New maps (from the old ones) and the moving group's sources per batch entry.
  std::vector<signed char> new_map(static_cast<size_t>(beams * ngroup));
  std::vector<int> source(static_cast<size_t>(beams));
  for (int64_t b = 0; b < batch_size; ++b)
    for (int64_t g = 0; g < ngroup; ++g)
      for (int64_t j = 0; j < beam_size; ++j) {
        const int64_t at = (b * ngroup + g) * beam_size;
        const signed char old = map[at + parent[b * beam_size + j]];
        const bool full = std::min<int64_t>((g + 1) * p.group, seq_len) <= frame;
        new_map[at + j] = full ? old : static_cast<signed char>(j);
        if (g == p.moving) source[b * beam_size + j] = old;
      }
  if (p.moving >= 0) {
    // Threads only for megabytes of rows: small steps move a few rows per cache.
    const int64_t item_bytes = std::max<int64_t>(1, p.beam * p.heads * (p.frame - p.move_begin) * p.width *
                                                        static_cast<int64_t>(p.element));
    const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 20) / item_bytes);
    const bool ok =
        ovra_extra::device::tryParallelFor(int64_t{kv_num} * batch_size, grain, [&](int64_t t0, int64_t t1) {
          std::vector<unsigned char> scratch;
          for (int64_t t = t0; t < t1; ++t) {
            const int64_t b = t % batch_size;
            moveRows(p, cache_ptrs[t / batch_size], b, &source[b * beam_size], scratch);
          }
        });
    if (!ok) return kKernelFailed;
  }
  std::memcpy(map, new_map.data(), new_map.size());
  return kKernelOk;
}

}  // namespace

OVRA_KERNEL_STUB(qdxBeamRearrange,
                 (int batch_size, int beam_size, int head_num, int seq_len, int head_size, void* caches,
                  void* best_beam_cache, const void* best_beams, const void* nframe, int ngroup, int kv_num,
                  ovraDataType_t dtype, bool caches_are_continuos),
                 batch_size, beam_size, head_num, seq_len, head_size, caches, best_beam_cache, best_beams, nframe,
                 ngroup, kv_num, dtype, caches_are_continuos)

#define BEAM_REARRANGE_KERNELS(K) \
  K("_Z16qdxBeamRearrangeiiiiiPvS_PKvS1_ii14ovraDataType_tb", qdxBeamRearrange, beamRearrangeDevice)
OVRA_DEVICE_IMAGE(BEAM_REARRANGE_KERNELS)
