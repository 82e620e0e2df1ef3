#ifndef OVRA_EXTRA_CORE_CHECK_SHAPE_H_
#define OVRA_EXTRA_CORE_CHECK_SHAPE_H_
// Shape tests written inside check conditions, so that the failed check
// quotes them as written:
//
//   OP_CHECK("ovraFoo", CHECK_SHAPE(key_desc, {batch, seq_kv, head_size}));
//       "ovraFoo check failed: CHECK_SHAPE(key_desc, {batch, seq_kv, head_size}). "
//   OP_CHECK("ovraFoo", CHECK_SHAPE_OPTIONAL(bias_desc, {hidden}));   // NULL passes
//
// CHECK_SHAPE holds when the descriptor's rank is the number of listed
// values and each dimension equals its value (32-bit ints; dimensions are
// read into a zero-filled array of 8). Used by window and relative-position
// attention.
#include <initializer_list>

#include "core/tensor.h"
#include "ovra.h"

namespace ovra_extra {
namespace host {

// want: n expected dimensions (n <= 8).
inline bool shapeIs(ovraTensorDescriptor_t desc, const int* want, int n) {
  const TensorView t = readTensor(desc);
  if (t.dim != n) return false;
  for (int i = 0; i < n; ++i)
    if (t.dims[i] != want[i]) return false;
  return true;
}
inline bool shapeIs(ovraTensorDescriptor_t desc, std::initializer_list<int> want) {
  return shapeIs(desc, want.begin(), static_cast<int>(want.size()));
}

}  // namespace host
}  // namespace ovra_extra

#define CHECK_SHAPE(desc, ...) ::ovra_extra::host::shapeIs((desc), __VA_ARGS__)
#define CHECK_SHAPE_OPTIONAL(desc, ...) ((desc) == NULL || CHECK_SHAPE(desc, __VA_ARGS__))

#endif  // OVRA_EXTRA_CORE_CHECK_SHAPE_H_
