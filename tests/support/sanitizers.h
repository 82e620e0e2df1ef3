#ifndef OVRA_TESTS_SUPPORT_SANITIZERS_H_
#define OVRA_TESTS_SUPPORT_SANITIZERS_H_
// The sanitizer a test program is built with: cases about the process's
// SIGSEGV handling, stray accesses and the limits of memory and mappings meet
// the sanitizer's own handler, poisoned memory, allocator and shadow there.
//   TEST_ASAN  AddressSanitizer (installs a SIGSEGV handler as the process starts)
//   TEST_TSAN  ThreadSanitizer (takes SIGSEGV itself, defers or reports it)
#if defined(__SANITIZE_ADDRESS__)
#define TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TEST_TSAN 1
#endif
#endif

namespace ovra_test {
#ifdef TEST_ASAN
constexpr bool kAsan = true;
#else
constexpr bool kAsan = false;
#endif
}  // namespace ovra_test

#endif  // OVRA_TESTS_SUPPORT_SANITIZERS_H_
