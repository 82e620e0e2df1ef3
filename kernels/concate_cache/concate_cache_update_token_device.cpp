// Device code of the cache-count update: every cache count grows by the rows
// the concatenation added (context, and prompt when there is one); after a
// refused concatenation nothing was added, and the update is refused too.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/device_code.h"
#include "kernels/concate_cache/concate_cache.h"
#include "kernels/concate_cache/concate_cache_device.h"

namespace {

using ovra_extra::device::bytesOk;
using ovra_extra::device::kKernelRefused;

int updateTokenDevice(int batch, int* prompt_valid_token, int* context_valid_token, int* cache_valid_token) {
  if (concate_cache_device::concatVerdicts().takeRefusal(ovra_extra::device::currentLaunch().device,
                                                         cache_valid_token))
    return kKernelRefused;
  if (batch < 0) return kKernelRefused;
  const uint64_t bytes = uint64_t{static_cast<uint32_t>(batch)} * 4;
  if (!bytesOk(context_valid_token, bytes) || !bytesOk(cache_valid_token, bytes)) return kKernelRefused;
  if (prompt_valid_token != nullptr && !bytesOk(prompt_valid_token, bytes)) return kKernelRefused;
  std::vector<int32_t> updated(static_cast<size_t>(batch));
  for (int b = 0; b < batch; ++b) {
    const int64_t p = prompt_valid_token != nullptr ? prompt_valid_token[b] : 0;
    const int64_t n = context_valid_token[b], c0 = cache_valid_token[b];
    if (p < 0 || n < 0 || c0 < 0 || c0 + p + n > INT32_MAX) return kKernelRefused;
    updated[b] = static_cast<int32_t>(c0 + p + n);
  }
  std::memcpy(cache_valid_token, updated.data(), updated.size() * sizeof(int32_t));
  return 0;
}

}  // namespace

OVRA_KERNEL_STUB(qdxUpdateToken, (int batch, int* prompt_valid_token, int* context_valid_token, int* cache_valid_token),
                 batch, prompt_valid_token, context_valid_token, cache_valid_token)

// prompt_valid_token (position 1) is NULL without a prompt.
#define UPDATE_TOKEN_KERNELS(K) K("_Z14qdxUpdateTokeniPiS_S_", qdxUpdateToken, updateTokenDevice, 1)
OVRA_DEVICE_IMAGE(UPDATE_TOKEN_KERNELS)
