// Device code of the KV-cache concatenation: the valid prompt rows, then the
// valid context rows, of every batch item go right after the rows its cache
// lines already hold, in every layer, beam and head.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device_code.h"
#include "kernels/concate_cache/concate_cache.h"
#include "kernels/concate_cache/concate_cache_device.h"
#include "core/device/parallel.h"

namespace {

using ovra_extra::device::bytesOk;
using ovra_extra::device::kKernelFailed;
using ovra_extra::device::kKernelRefused;
using ovra_extra::device::tryParallelFor;

// The byte range a strided tensor addresses; false when it does not lie in one
// live device block (or its offsets leave 64 bits).
bool stridedExtentOk(const void* base, std::initializer_list<std::pair<int64_t, int64_t>> dims_strides,
                     int64_t esize) {
  // Each dimension's reach, (count-1)*stride, is summed in 128 bits, with negative reaches going
  // into lo and positive ones into hi. For example, dims {2, stride 10} and {3, stride 1} give hi
  // 12 and lo 0, so 13 elements starting at base are checked.
  __int128 lo = 0, hi = 0;
  for (const auto& ds : dims_strides) {
    if (ds.first <= 0) return true;  // nothing addressed
    const __int128 reach = static_cast<__int128>(ds.first - 1) * ds.second;
    (reach < 0 ? lo : hi) += reach;
  }
  // first is the byte offset of the lowest element (zero or negative), and bytes is the span from
  // it to the highest element inclusive.
  const __int128 first = lo * esize, bytes = (hi - lo + 1) * esize;
  // The 128-bit values must fit the 64-bit pointer offset and length that are passed to bytesOk.
  if (first < INT64_MIN || bytes > INT64_MAX || base == nullptr) return false;
  return bytesOk(static_cast<const char*>(base) + static_cast<int64_t>(first), static_cast<uint64_t>(bytes));
}

// Copies batch 32-bit counts out of device memory into a host vector; the caller first checks with
// bytesOk that batch*4 bytes are live.
std::vector<int32_t> readCounts(const void* p, int batch) {
  std::vector<int32_t> v(static_cast<size_t>(batch));
  std::memcpy(v.data(), p, v.size() * sizeof(int32_t));
  return v;
}

// Everything is checked before the first write. Returns kKernelRefused on any bad argument,
// kKernelFailed when the parallel copy does not run, and 0 otherwise. Prompt rows carry no layer
// or beam index and context rows no beam index, so the same rows go into each of those lines.
int concatenate(int layer, int batch, int beam, int head_num, int head_size, int prompt_seq_len, int context_seq_len,
                int cache_seq_len, const void* prompt, const void* prompt_valid_token, const void* context,
                const void* context_valid_token, void* cache, const void* cache_valid_token, ovraDataType_t dtype,
                bool has_prompt, const ovraConcateCacheStridesStruct& s) {
  if (dtype != OVRA_DTYPE_HALF && dtype != OVRA_DTYPE_FLOAT) return kKernelRefused;
  // prompt_seq_len is checked only when a prompt is given, since without one no prompt row is
  // read.
  if (layer < 0 || batch < 0 || beam < 0 || head_num < 0 || head_size < 0 || context_seq_len < 0 ||
      cache_seq_len < 0 || (has_prompt && prompt_seq_len < 0))
    return kKernelRefused;
  const int64_t esize = dtype == OVRA_DTYPE_FLOAT ? 4 : 2;
  // batch is non-negative here, so the 32-bit cast keeps its value and the byte count of one int32
  // per batch item cannot overflow.
  const uint64_t count_bytes = uint64_t{static_cast<uint32_t>(batch)} * 4;
  if (!bytesOk(context_valid_token, count_bytes) || !bytesOk(cache_valid_token, count_bytes)) return kKernelRefused;
  if (has_prompt && !bytesOk(prompt_valid_token, count_bytes)) return kKernelRefused;
  // Both extents use the full declared sizes, so every row the copy can reach below
  // context_seq_len or cache_seq_len lies in a live block.
  if (!stridedExtentOk(context, {{layer, s.ctx_ly_stride}, {batch, s.ctx_bt_stride}, {head_num, s.ctx_hd_stride},
                                 {context_seq_len, s.ctx_sq_stride}, {head_size, 1}},
                       esize) ||
      !stridedExtentOk(cache, {{layer, s.che_ly_stride}, {batch, s.che_bt_stride}, {beam, s.che_bm_stride},
                               {head_num, s.che_hd_stride}, {cache_seq_len, s.che_sq_stride}, {head_size, 1}},
                       esize))
    return kKernelRefused;
  if (has_prompt && !stridedExtentOk(prompt, {{batch, s.pmt_bt_stride}, {head_num, s.pmt_hd_stride},
                                              {prompt_seq_len, s.pmt_sq_stride}, {head_size, 1}},
                                     esize))
    return kKernelRefused;

  // Every count is checked before anything is written.
  const std::vector<int32_t> ctx_n = readCounts(context_valid_token, batch);
  const std::vector<int32_t> cache_n = readCounts(cache_valid_token, batch);
  // Without a prompt the prompt counts are zeros, so the prompt loop below copies nothing and the
  // same arithmetic serves both cases.
  const std::vector<int32_t> pmt_n = has_prompt ? readCounts(prompt_valid_token, batch) : std::vector<int32_t>(batch);
  for (int b = 0; b < batch; ++b) {
    const int64_t p = pmt_n[b], n = ctx_n[b], c0 = cache_n[b];
    // The sums are in 64 bits and cannot wrap. For example, cache_seq_len 10 with 6 rows held, 2
    // prompt rows and 3 context rows gives 11, which refuses the whole call.
    if (p < 0 || (has_prompt && p > prompt_seq_len) || n < 0 || n > context_seq_len || c0 < 0 ||
        c0 + p + n > cache_seq_len)
      return kKernelRefused;
  }

  const char* pmt = static_cast<const char*>(prompt);
  const char* ctx = static_cast<const char*>(context);
  char* che = static_cast<char*>(cache);
  const size_t row_bytes = static_cast<size_t>(head_size) * esize;
  // There is one work item per (layer, batch item, beam, head) cache line, handed to
  // tryParallelFor with a grain of 16.
  const int64_t lines = int64_t{layer} * batch * beam * head_num;
  const bool ok = tryParallelFor(lines, 16, [&](int64_t i0, int64_t i1) {
    for (int64_t i = i0; i < i1; ++i) {
      // Head varies fastest, then beam, batch and layer. With head_num 4, beam 2 and batch 3, i =
      // 13 gives h 1, m 1, b 1, l 0.
      const int64_t h = i % head_num, m = (i / head_num) % beam, b = (i / head_num / beam) % batch;
      const int64_t l = i / head_num / beam / batch;
      char* line = che + (l * s.che_ly_stride + b * s.che_bt_stride + m * s.che_bm_stride + h * s.che_hd_stride) * esize;
      // New rows start right after the cache_n[b] rows the line already holds; row keeps counting
      // through both loops, so context rows follow the prompt rows.
      int64_t row = cache_n[b];
      for (int64_t r = 0; r < pmt_n[b]; ++r, ++row)
        std::memcpy(line + row * s.che_sq_stride * esize,
                    pmt + (b * s.pmt_bt_stride + h * s.pmt_hd_stride + r * s.pmt_sq_stride) * esize, row_bytes);
      for (int64_t r = 0; r < ctx_n[b]; ++r, ++row)
        std::memcpy(line + row * s.che_sq_stride * esize,
                    ctx + (l * s.ctx_ly_stride + b * s.ctx_bt_stride + h * s.ctx_hd_stride + r * s.ctx_sq_stride) *
                              esize,
                    row_bytes);
    }
  });
  // concateCacheDevice notes any nonzero status as a refusal, this one included.
  return ok ? 0 : kKernelFailed;
}

int concateCacheDevice(int layer, int batch, int beam, int head_num, int head_size, int prompt_seq_len,
                       int context_seq_len, int cache_seq_len, const void* prompt, const void* prompt_valid_token,
                       const void* context, const void* context_valid_token, void* cache, void* cache_valid_token,
                       ovraDataType_t dtype, bool has_prompt, bool /*is_continuous*/,
                       ovraConcateCacheStridesStruct s) {
  const int st = concatenate(layer, batch, beam, head_num, head_size, prompt_seq_len, context_seq_len, cache_seq_len,
                             prompt, prompt_valid_token, context, context_valid_token, cache, cache_valid_token, dtype,
                             has_prompt, s);
  // The verdict is keyed by the launch's device and the cache-count pointer, and the following
  // count update consumes it. A success clears an older refusal for the same array.
  concate_cache_device::concatVerdicts().note(ovra_extra::device::currentLaunch().device, cache_valid_token, st != 0);
  return st;
}

}  // namespace

OVRA_KERNEL_STUB(qdxConcateCache,
                 (int layer, int batch, int beam, int head_num, int head_size, int prompt_seq_len,
                  int context_seq_len, int cache_seq_len, const void* prompt, const void* prompt_valid_token,
                  const void* context, const void* context_valid_token, void* cache, void* cache_valid_token,
                  ovraDataType_t dtype, bool has_prompt, bool is_continuous,
                  ovraConcateCacheStridesStruct tensor_strides),
                 layer, batch, beam, head_num, head_size, prompt_seq_len, context_seq_len, cache_seq_len, prompt,
                 prompt_valid_token, context, context_valid_token, cache, cache_valid_token, dtype, has_prompt,
                 is_continuous, tensor_strides)

// prompt and prompt_valid_token (positions 8 and 9) are NULL without a prompt.
#define CONCATE_CACHE_KERNELS(K)                                                                           \
  K("_Z15qdxConcateCacheiiiiiiiiPKvS0_S0_S0_PvS1_14ovraDataType_tbb29ovraConcateCacheStridesStruct", \
    qdxConcateCache, concateCacheDevice, 8, 9)
OVRA_DEVICE_IMAGE(CONCATE_CACHE_KERNELS)
