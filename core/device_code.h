#ifndef OVRA_EXTRA_CORE_DEVICE_CODE_H_
#define OVRA_EXTRA_CORE_DEVICE_CODE_H_
// What device source files (kernels/<operator>/<name>_device.cpp) use: the
// element types and their conversions, the typed argument unpacker, the
// per-file device image and its registration, and small index helpers.
// Includes no host-only library code: only the platform headers and the
// standard library.
//
// A device source file:
//
//   #include "core/device_code.h"
//   #include "kernels/foo/foo_kernels.h"      // stub declarations (or define them here)
//
//   namespace {
//   // The kernel computes its whole launch; parameters are the stub's.
//   void fooDevice(float* out, const float* bias, int n) { ... }
//   template <typename T> void barDevice(T* out, int n) { ... }
//   }
//
//   // Stubs defined here (OVRA_KERNEL_STUB, see core/launch_stub.h) or in foo_kernels.h.
//   OVRA_KERNEL_STUB(QDXFoo, (float* out, const float* bias, int n), out, bias, n)
//
//   // Every kernel of the file: mangled name, stub, device function, then the
//   // 0-based positions of pointer parameters that may be NULL.
//   #define FOO_KERNELS(K) \   (one macro, continued over lines)
//     K("_Z6QDXFooPfPKfi", QDXFoo, fooDevice, 1)
//     K("_Z6QDXBarIDhEvPT_i", (QDXBar<half>), (barDevice<half>))
//   OVRA_DEVICE_IMAGE(FOO_KERNELS)
//
// OVRA_DEVICE_IMAGE places the image in section .jx_fatbin and its 24-byte
// FatBinWrapper in .jxFatBinSegment, registers the image and each kernel when
// the library loads (__keshRegisterFunction(handle, stub, name, name, -1, 0,
// 0, 0)) and unregisters the image at unload. A stub and its device function
// must have the same parameter types (checked when compiling); the runtime
// checks that the stub's symbol is the registered name. Template arguments
// with commas go in parentheses. A file whose image holds no kernel:
// `#define NO_KERNELS(K)` then `OVRA_DEVICE_IMAGE(NO_KERNELS)`.
//
// Device functions return void, or int (non-zero: the kernel failed, which
// vuskQueueSync reports). They must not call the runtime's queue functions.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <exception>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "launch_stub.h"
#include "kesh_device_math.h"
#include "kesh_runtime.h"
#include "kesh_types.h"
#include "ovra.h"

namespace ovra_extra {
namespace device {

// ---- element types -------------------------------------------------------------
// float value of float, half, __kesh_bfloat16 and integer elements.
template <typename T>
inline float toFloat(T v) {
  return static_cast<float>(v);
}
// Element from float: half and bfloat16 round to nearest even.
template <typename T>
inline T fromFloat(float v) {
  return T(v);
}
inline half halfFromBits(uint16_t bits) { return half::fromBits(bits); }
// Data-type code of an element type: kernels compare the codes they are
// given with their own instance's types.
template <typename T>
constexpr ovraDataType_t dtypeOf() {
  if constexpr (std::is_same<T, float>::value) return OVRA_DTYPE_FLOAT;
  else if constexpr (std::is_same<T, half>::value) return OVRA_DTYPE_HALF;
  else if constexpr (std::is_same<T, __kesh_bfloat16>::value) return OVRA_DTYPE_BFLOAT16;
  else if constexpr (std::is_same<T, int16_t>::value) return OVRA_DTYPE_INT16;
  else if constexpr (std::is_same<T, int8_t>::value) return OVRA_DTYPE_INT8;
  else static_assert(sizeof(T) == 0, "no data-type code for this element type");
}
inline __kesh_bfloat16 bfloat16FromBits(uint16_t bits) { return __kesh_bfloat16::fromBits(bits); }

// ---- index helpers ---------------------------------------------------------------
template <typename T>
constexpr T ceilDiv(T a, T b) {
  return (a + b - 1) / b;
}
template <typename T>
constexpr T alignUp(T a, T b) {
  return ceilDiv(a, b) * b;
}
// Row-major offsets of an element in a 2-, 3- or 4-dimensional array.
constexpr int64_t offset2(int64_t i0, int64_t i1, int64_t d1) { return i0 * d1 + i1; }
constexpr int64_t offset3(int64_t i0, int64_t i1, int64_t i2, int64_t d1, int64_t d2) {
  return (i0 * d1 + i1) * d2 + i2;
}
constexpr int64_t offset4(int64_t i0, int64_t i1, int64_t i2, int64_t i3, int64_t d1, int64_t d2, int64_t d3) {
  return ((i0 * d1 + i1) * d2 + i2) * d3 + i3;
}

// True when [p, p + bytes) lies inside one live device block: kernels may
// refuse extents their host side got wrong instead of touching foreign memory.
inline bool deviceRange(const void* p, size_t bytes) { return __keshDeviceRangeValid(p, bytes) != 0; }

// What a kernel entry returns (non-zero is reported by vuskQueueSync):
// refused arguments or buffers, or host memory for the emulation exhausted.
enum KernelResult : int { kKernelOk = 0, kKernelRefused = 1, kKernelFailed = 2 };

// True when the kernel may touch `bytes` bytes at p: nothing to touch, or
// inside one live device block. elementsOk counts elements of T instead.
inline bool bytesOk(const void* p, uint64_t bytes) {
  return bytes == 0 || (p != nullptr && deviceRange(p, static_cast<size_t>(bytes)));
}
template <typename T>
bool elementsOk(const void* p, uint64_t elements) {
  return p != nullptr && elements <= SIZE_MAX / sizeof(T) && deviceRange(p, static_cast<size_t>(elements) * sizeof(T));
}

// The launch the calling kernel runs in (dims, task type, device facts).
const KeshLaunchInfo& currentLaunch();

// Runs fn(begin, end) over [0, n) in contiguous chunks on the device's
// workers (one persistent pool sized to the machine, shared by all kernels);
// one chunk on the calling thread when n < 2 * grain or when called from
// inside a chunk.
template <typename Fn>
void parallelFor(int64_t n, int64_t grain, Fn&& fn) {
  if (n <= 0) return;
  // A chunk's exception is carried back and rethrown here after every chunk
  // has finished, so the kernel fails instead of the process ending.
  struct Call {
    Fn& fn;
    std::mutex error_mutex;
    std::exception_ptr error;
  } call{fn, {}, {}};
  keshParallelFor(n, grain,
                  [](void* ctx, int64_t begin, int64_t end) {
                    Call& c = *static_cast<Call*>(ctx);
                    try {
                      c.fn(begin, end);
                    } catch (...) {
                      std::lock_guard<std::mutex> lock(c.error_mutex);
                      if (!c.error) c.error = std::current_exception();
                    }
                  },
                  &call);
  if (call.error) std::rethrow_exception(call.error);
}

// parallelFor whose chunks may fail (a failed allocation): false when any
// chunk threw.
template <typename Fn>
bool tryParallelFor(int64_t n, int64_t grain, Fn&& fn) {
  try {
    parallelFor(n, grain, std::forward<Fn>(fn));
    return true;
  } catch (...) {
    return false;
  }
}

// Runs fn(begin, end) over blocks of `grain` rows of [0, rows) on the
// device's workers. The blocks are claimed one at a time, so a worker that
// starts late (a busy machine) leaves its blocks to the others instead of
// holding up the call. false when fn threw in any block.
template <typename Fn>
bool forRowBlocks(int64_t rows, int64_t grain, Fn&& fn) {
  grain = std::max<int64_t>(1, grain);
  const int64_t blocks = (rows + grain - 1) / grain;
  if (blocks < 2) return tryParallelFor(rows, grain, fn);
  std::atomic<int64_t> next{0};
  return tryParallelFor(std::min<int64_t>(blocks, keshWorkerCount()), 1, [&](int64_t, int64_t) {
    for (int64_t b = next.fetch_add(1); b < blocks; b = next.fetch_add(1)) fn(b * grain, std::min(rows, (b + 1) * grain));
  });
}

// ---- argument signatures and the unpacker --------------------------------------------
template <typename F>
struct FnTraits;
template <typename R, typename... P>
struct FnTraits<R (*)(P...)> {
  using Return = R;
  using Params = std::tuple<P...>;
  static constexpr size_t kArity = sizeof...(P);
};

template <typename T>
constexpr KeshArgSpec argSpec() {
  constexpr uint16_t size = static_cast<uint16_t>(sizeof(T));
  if constexpr (std::is_pointer<T>::value) {
    return {KESH_ARG_POINTER, 0, size};
  } else if constexpr (std::is_same<T, bool>::value) {
    return {KESH_ARG_BOOL, 0, size};
  } else if constexpr (std::is_enum<T>::value) {
    return {KESH_ARG_ENUM, 0, size};
  } else if constexpr (std::is_floating_point<T>::value) {
    return {KESH_ARG_FLOAT, 0, size};
  } else if constexpr (std::is_integral<T>::value) {
    return {std::is_signed<T>::value ? KESH_ARG_INT : KESH_ARG_UINT, 0, size};
  } else if constexpr (std::is_same<T, half>::value) {
    return {KESH_ARG_HALF, 0, size};
  } else if constexpr (std::is_same<T, __kesh_bfloat16>::value) {
    return {KESH_ARG_BFLOAT16, 0, size};
  } else {
    static_assert(std::is_trivially_copyable<T>::value, "kernel parameters are passed by value as bytes");
    return {KESH_ARG_STRUCT, 0, size};
  }
}

// Bits of the nullable pointer positions (two words: parameters 0..127).
constexpr uint64_t nullableBits(std::initializer_list<int> positions, int word) {
  uint64_t bits = 0;
  for (int p : positions)
    if (p >= 64 * word && p < 64 * (word + 1)) bits |= uint64_t{1} << (p - 64 * word);
  return bits;
}

template <typename Params, size_t... I>
constexpr std::array<KeshArgSpec, sizeof...(I) + 1> makeSpecs(uint64_t nullable0, uint64_t nullable1,
                                                               std::index_sequence<I...>) {
  std::array<KeshArgSpec, sizeof...(I) + 1> arg_info{{argSpec<std::tuple_element_t<I, Params>>()...}};
  for (size_t i = 0; i < sizeof...(I); ++i) {
    const uint64_t word = i < 64 ? nullable0 : nullable1;
    if ((word >> (i % 64)) & 1u) arg_info[i].flags |= KESH_ARG_NULLABLE;
  }
  return arg_info;
}

template <typename Params, size_t N>
constexpr bool nullableArePointers(const std::array<KeshArgSpec, N>& arg_info, uint64_t nullable0, uint64_t nullable1) {
  for (size_t i = 0; i < 128; ++i) {
    const uint64_t word = i < 64 ? nullable0 : nullable1;
    if (((word >> (i % 64)) & 1u) && (i + 1 >= N || arg_info[i].kind != KESH_ARG_POINTER)) return false;
  }
  return true;
}

// The parameter arg_info of a device function, with the nullable positions marked.
template <auto Fn, uint64_t Nullable0, uint64_t Nullable1>
struct KernelSignature {
  using Traits = FnTraits<decltype(Fn)>;
  static constexpr std::array<KeshArgSpec, Traits::kArity + 1> arg_info =
      makeSpecs<typename Traits::Params>(Nullable0, Nullable1, std::make_index_sequence<Traits::kArity>{});
  static_assert(nullableArePointers<typename Traits::Params>(arg_info, Nullable0, Nullable1),
                "only pointer parameters of the kernel may be declared nullable");
};

void setCurrentLaunch(const KeshLaunchInfo* launch);

template <auto Fn, size_t... I>
int callUnpacked(void** args, std::index_sequence<I...>) {
  using Traits = FnTraits<decltype(Fn)>;
  if constexpr (std::is_void<typename Traits::Return>::value) {
    Fn(*static_cast<std::tuple_element_t<I, typename Traits::Params>*>(args[I])...);
    return 0;
  } else {
    return static_cast<int>(Fn(*static_cast<std::tuple_element_t<I, typename Traits::Params>*>(args[I])...));
  }
}

// The image's entry of a device function: unpacks void** into its parameters.
template <auto Fn>
int kernelEntry(void** args, const KeshLaunchInfo* launch) {
  setCurrentLaunch(launch);
  return callUnpacked<Fn>(args, std::make_index_sequence<FnTraits<decltype(Fn)>::kArity>{});
}

template <typename Stub, typename Dev>
constexpr bool sameParameters() {
  return std::is_same<typename FnTraits<Stub>::Params, typename FnTraits<Dev>::Params>::value;
}

inline void registerKernel(void** image, const void* stub, const char* name) {
  __keshRegisterFunction(image, static_cast<const char*>(stub), const_cast<char*>(name), name, -1, nullptr, nullptr,
                         nullptr);
}

}  // namespace device
}  // namespace ovra_extra

// Removes one pair of parentheses if present: OVRA_DEPAREN((a<b, c>)) and OVRA_DEPAREN(a) give a<b, c> and a.
#define OVRA_DEPAREN(X) OVRA_DEPAREN_ESC_(OVRA_DEPAREN_ISH_ X)
#define OVRA_DEPAREN_ISH_(...) OVRA_DEPAREN_ISH_ __VA_ARGS__
#define OVRA_DEPAREN_ESC_(...) OVRA_DEPAREN_ESC2_(__VA_ARGS__)
#define OVRA_DEPAREN_ESC2_(...) OVRA_DEPAREN_VAN_##__VA_ARGS__
#define OVRA_DEPAREN_VAN_OVRA_DEPAREN_ISH_

#define OVRA_IMAGE_ENTRY_(NAME, STUB, DEVFN, ...)                                                            \
  {NAME, &::ovra_extra::device::kernelEntry<OVRA_DEPAREN(DEVFN)>,                                              \
   ::ovra_extra::device::KernelSignature<OVRA_DEPAREN(DEVFN), ::ovra_extra::device::nullableBits({__VA_ARGS__}, 0), \
                                         ::ovra_extra::device::nullableBits({__VA_ARGS__}, 1)>::arg_info.data(),   \
   static_cast<uint32_t>(::ovra_extra::device::FnTraits<decltype(&OVRA_DEPAREN(DEVFN))>::kArity), 0},

#define OVRA_REGISTER_ENTRY_(NAME, STUB, DEVFN, ...)                                                     \
  static_assert(::ovra_extra::device::sameParameters<decltype(&OVRA_DEPAREN(STUB)), decltype(&OVRA_DEPAREN(DEVFN))>(), \
                "the stub of " NAME " and its device function take different parameters");               \
  ::ovra_extra::device::registerKernel(image, reinterpret_cast<const void*>(&OVRA_DEPAREN(STUB)), NAME);

#define OVRA_DEVICE_IMAGE(LIST)                                                                            \
  namespace {                                                                                             \
  __attribute__((section(".jx_fatbin"), used)) KeshKernelEntry ovra_device_image_[] = {                   \
      {KESH_IMAGE_MAGIC, nullptr, nullptr, 0, 0}, LIST(OVRA_IMAGE_ENTRY_){nullptr, nullptr, nullptr, 0, 0}}; \
  __attribute__((section(".jxFatBinSegment"), used)) FatBinWrapper ovra_fatbin_wrapper_ = {                \
      KESH_FATBIN_MAGIC, KESH_FATBIN_VERSION, ovra_device_image_, nullptr};                               \
  void registerOvraKernels_(void** image) {                                                               \
    (void)image;                                                                                          \
    LIST(OVRA_REGISTER_ENTRY_)                                                                            \
  }                                                                                                       \
  struct OvraDeviceImageRegistration_ {                                                                   \
    void** handle;                                                                                        \
    OvraDeviceImageRegistration_() : handle(__keshRegisterFatBinary(&ovra_fatbin_wrapper_)) {             \
      registerOvraKernels_(handle);                                                                       \
    }                                                                                                     \
    ~OvraDeviceImageRegistration_() { __keshUnregisterFatBinary(handle); }                                \
  } ovra_device_image_registration_;                                                                      \
  }

#endif  // OVRA_EXTRA_CORE_DEVICE_CODE_H_
