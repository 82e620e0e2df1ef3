#ifndef OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_DEVICE_H_
#define OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_DEVICE_H_
// Device-side state the two KV-cache kernels share. The count update gets
// only the count arrays, so it cannot tell by itself whether the rows it
// counts were written: the concatenation leaves its verdict keyed by the
// cache-count array it was given, and the update that follows it on the
// queue refuses an array whose concatenation was refused, so a refused call
// changes neither the cache nor its counts.
#include <cstdint>
#include <mutex>
#include <set>
#include <utility>

namespace concate_cache_device {

class ConcatVerdicts {
 public:
  // The latest concatenation into `counts` on `device` was refused (or not).
  void note(int device, const void* counts, bool refused) {
    std::lock_guard<std::mutex> lock(mu_);
    if (refused)
      refused_.insert({device, counts});
    else
      refused_.erase({device, counts});
  }
  // True when the latest concatenation into `counts` was refused; the verdict
  // is used up, so a later call on the same array starts afresh.
  bool takeRefusal(int device, const void* counts) {
    std::lock_guard<std::mutex> lock(mu_);
    return refused_.erase({device, counts}) != 0;
  }

 private:
  std::mutex mu_;
  std::set<std::pair<int, const void*>> refused_;
};

// One table for the library (inline: both device units see the same object).
inline ConcatVerdicts& concatVerdicts() {
  static ConcatVerdicts verdicts;
  return verdicts;
}

}  // namespace concate_cache_device

#endif  // OVRA_EXTRA_KERNELS_CONCATE_CACHE_CONCATE_CACHE_DEVICE_H_
