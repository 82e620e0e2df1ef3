#ifndef OVRA_EXTRA_CORE_DEVICE_STRIDED_SPAN_H_
#define OVRA_EXTRA_CORE_DEVICE_STRIDED_SPAN_H_
// Device side of kernels over strided tensors (rotary embedding, flash
// attention): the element span that strided axes reach, checked against the
// live device blocks before anything is written.
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "core/device_code.h"

namespace ovra_extra {
namespace device {

// One axis: extent (elements) and stride (elements, may be negative).
struct Axis {
  int64_t extent;
  int64_t stride;
};

// True when every element the axes reach from p, in elements of `size`
// bytes, lies inside one live device block. Axes must have extents >= 1.
inline bool reachable(const void* p, std::initializer_list<Axis> axes, size_t size) {
  __int128 lo = 0, hi = 0;
  for (const Axis& a : axes) {
    const __int128 span = static_cast<__int128>(a.extent - 1) * a.stride;
    (span < 0 ? lo : hi) += span;
  }
  const __int128 bytes = (hi - lo + 1) * static_cast<__int128>(size);
  const __int128 first = lo * static_cast<__int128>(size);
  if (p == nullptr || bytes > INT64_MAX || first < INT64_MIN) return false;
  const char* start = static_cast<const char*>(p) + static_cast<int64_t>(first);
  return deviceRange(start, static_cast<size_t>(bytes));
}

// The kernels receive 32-bit descriptor values sign-extended to 64 bits.
inline int64_t asSigned(unsigned long v) { return static_cast<int64_t>(v); }

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_DEVICE_STRIDED_SPAN_H_
