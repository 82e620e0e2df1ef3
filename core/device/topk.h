#ifndef OVRA_EXTRA_CORE_DEVICE_TOPK_H_
#define OVRA_EXTRA_CORE_DEVICE_TOPK_H_
// Bounded top-k selection under one total order of results (semantics:
// docs/kernels.md). Device code only: the standard library.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace ovra_extra {
namespace device {

enum class Best { kSmallest, kLargest };

struct Candidate {
  float value;
  int32_t index;  // -1: padding
};

template <Best B>
constexpr float paddingValue() {
  return B == Best::kSmallest ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
}

// The total order of results: real entries before padding, numbers before
// NaN, then by value in the direction B, then the lower index.
template <Best B>
inline bool better(const Candidate& a, const Candidate& b) {
  if ((a.index < 0) != (b.index < 0)) return b.index < 0;
  const bool a_nan = std::isnan(a.value), b_nan = std::isnan(b.value);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.value != b.value) return B == Best::kSmallest ? a.value < b.value : a.value > b.value;
  return a.index < b.index;
}

// The first j in [j, n) that may enter a selection (enters(j), a test
// without side effects), or n. Sixteen are tested at once without branches:
// in a scan most groups hold none.
template <class Enters>
inline __attribute__((always_inline)) int64_t firstEntering(int64_t j, int64_t n, const Enters& enters) {
  constexpr int64_t kGroup = 16;
  for (; j < n; j += kGroup) {
    const int64_t e = std::min(n, j + kGroup);
    if (e - j == kGroup) {
      int any = 0;
      for (int64_t k = j; k < j + kGroup; ++k) any |= static_cast<int>(enters(k));
      if (!any) continue;
    }
    for (int64_t k = j; k < e; ++k)
      if (enters(k)) return k;
  }
  return n;
}

// Bounded selection of the k best candidates under better<B>.
template <Best B>
class TopK {
 public:
  void reset(int k) {
    k_ = k < 0 ? 0 : k;
    heap_.clear();
    heap_.reserve(static_cast<size_t>(k_));
  }
  bool full() const { return static_cast<int>(heap_.size()) >= k_; }
  // False when no value within [estimate - bound, estimate + bound] can enter.
  bool mayEnter(double estimate, double bound) const {
    if (!full()) return true;
    const double worst = heap_.front().value;
    return B == Best::kSmallest ? !(estimate - bound > worst) : !(estimate + bound < worst);
  }
  void push(const Candidate& c) {
    if (k_ == 0) return;
    if (!full()) {
      heap_.push_back(c);
      std::push_heap(heap_.begin(), heap_.end(), better<B>);
    } else if (better<B>(c, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), better<B>);
      heap_.back() = c;
      std::push_heap(heap_.begin(), heap_.end(), better<B>);
    }
  }
  // For candidates offered in ascending index order: true when one of value
  // v cannot enter (the selection is full and v is no better than its worst
  // value, a tie losing to the earlier index). Saves the push's comparisons.
  bool passesOver(float v) const {
    if (k_ == 0) return true;
    if (!full()) return false;
    const float worst = heap_.front().value;
    if (std::isnan(worst)) return std::isnan(v);
    return !(B == Best::kSmallest ? v < worst : v > worst);
  }
  // The k-th best value so far (the padding value while not full).
  float threshold() const { return full() && k_ > 0 ? heap_.front().value : paddingValue<B>(); }
  // Best first into k slots (values may be null), padded; empties the selection.
  void drain(float* values, int32_t* indices) {
    std::sort_heap(heap_.begin(), heap_.end(), better<B>);
    for (int j = 0; j < k_; ++j) {
      const bool real = j < static_cast<int>(heap_.size());
      if (values) values[j] = real ? heap_[j].value : paddingValue<B>();
      indices[j] = real ? heap_[j].index : -1;
    }
    heap_.clear();
  }

 private:
  int k_ = 0;
  std::vector<Candidate> heap_;  // worst at the front
};

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_TOPK_H_
