#ifndef OVRA_EXTRA_TESTS_SUPPORT_MALLOC_NEW_H_
#define OVRA_EXTRA_TESTS_SUPPORT_MALLOC_NEW_H_
// Replaces the program's global operator new and delete, single and array,
// plain, sized and nothrow, with malloc and free, and asks the test before
// each allocation. Every form is replaced together: an allocator's own
// operator delete (a sanitizer's, say) must never be handed a block that
// malloc gave, nor free() one that it gave.
//
// Include in exactly one source file of a test program, and define there:
//
//   bool ovra_test::allocationAllowed(bool nothrow) { ... }  // false: this allocation fails
//
// A refused plain allocation throws std::bad_alloc; a refused nothrow one
// returns null. The over-aligned forms are left to the runtime: they pair
// only with each other.
#include <cstdlib>
#include <new>

namespace ovra_test {
bool allocationAllowed(bool nothrow);
}  // namespace ovra_test

namespace ovra_test_malloc_new {
inline void* allocate(std::size_t size, bool nothrow) {
  if (!ovra_test::allocationAllowed(nothrow)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}
inline void* allocateOrThrow(std::size_t size) {
  if (void* p = allocate(size, false)) return p;
  throw std::bad_alloc();
}
}  // namespace ovra_test_malloc_new

void* operator new(std::size_t size) { return ovra_test_malloc_new::allocateOrThrow(size); }
void* operator new[](std::size_t size) { return ovra_test_malloc_new::allocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return ovra_test_malloc_new::allocate(size, true);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ovra_test_malloc_new::allocate(size, true);
}
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

#endif  // OVRA_EXTRA_TESTS_SUPPORT_MALLOC_NEW_H_
