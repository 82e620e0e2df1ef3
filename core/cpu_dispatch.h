#ifndef OVRA_EXTRA_CORE_CPU_DISPATCH_H_
#define OVRA_EXTRA_CORE_CPU_DISPATCH_H_
// Hot device loops built twice, for 256-bit vectors and for the baseline
// instruction set, with one of the two chosen by a flag read once at load.
// A plain `target` attribute and a branch work with every compiler and under
// every sanitizer, which compiler-made clones resolved during relocation do
// not (they cannot be templates under some compilers and run before the
// sanitizer runtimes are ready under others).
//
//   ROW_HELPER float bodyOf(const float* x, int64_t n) { ... }   // always inline
//   OVRA_BUILT_FOR_EACH_CPU(float, sumRow, (const float* x, int64_t n), bodyOf, (x, n))
//   float s = OVRA_CPU_CALL(sumRow, (x, n));
//
// params may carry a trailing `const` for member functions. The body must be
// inlined into both builds (always_inline) so that it is compiled for each.

#define OVRA_AVX2_TARGET __attribute__((target("avx2")))

#define OVRA_BUILT_FOR_EACH_CPU(ret, name, params, body, args) \
  OVRA_AVX2_TARGET inline ret name##Avx2 params { return body args; } \
  inline ret name##Baseline params { return body args; }

#define OVRA_CPU_CALL(name, args) \
  (::ovra_extra::device::kHostHasAvx2 ? name##Avx2 args : name##Baseline args)

// Around code on 512-bit intrinsics: some compilers' headers warn about their
// own placeholder operands there ("maybe uninitialized" is GCC's alone).
#if defined(__clang__)
#define OVRA_INTRINSICS_BEGIN _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#else
#define OVRA_INTRINSICS_BEGIN                                                   \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wuninitialized\"") \
      _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"")
#endif
#define OVRA_INTRINSICS_END _Pragma("GCC diagnostic pop")

namespace ovra_extra {
namespace device {

// Whether this host runs AVX2 code; read once when the library loads.
inline const bool kHostHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace device
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_CPU_DISPATCH_H_
