#ifndef OVRA_EXTRA_CORE_LAUNCH_STUB_H_
#define OVRA_EXTRA_CORE_LAUNCH_STUB_H_
// Host launch stubs and kernel tables. A host launch stub is a real function
// (or function-template instance) with the kernel's name and parameter list,
// so its symbol carries the kernel's mangled name, and its address is the
// kernel's key towards the runtime. Needs only the platform headers: device
// source files and host operator files both include it.
//
//   // plain kernel
//   OVRA_KERNEL_STUB(QDXKernelContinuationIndicator,
//                    (void* output, int time_step, int batch, ovraDataType_t dtype),
//                    output, time_step, batch, dtype)
//
//   // template kernel: every instance is a stub of its own
//   template <typename T, typename Tc>
//   OVRA_KERNEL_STUB_TEMPLATE(QDXaddBiasResidualLayerNorm, (T, Tc),
//                             (void* out, ..., ovraTransformerNormType_t norm_type),
//                             out, ..., norm_type)
//
// The trailing names repeat the parameters in declaration order; a wrong
// count or order of types does not compile. The body stores nothing itself:
// each parameter already lives in a slot of its own, and the stub hands the
// runtime their addresses, pops the pushed configuration and calls
// vuskInvokeKernel with its own address. Launch through ovra_extra::launchKernel
// (core/launch.h), never by calling a stub directly.
#include <type_traits>

#include "kesh_runtime.h"
#include "kesh_types.h"

namespace ovra_extra {

// One row of a kernel table: a stub of the table's common signature and the
// kernel's printable name. A null stub means no kernel for that combination.
template <typename Fn>
struct KernelTableEntry {
  Fn* stub;
  const char* name;
};

namespace internal {

// The body every stub shares: self is the stub itself (its key).
template <typename Fn>
struct HostStub;

template <typename... P>
struct HostStub<void (*)(P...)> {
  void (*self)(P...);

  template <typename... A>
  void operator()(A&... params) const {
    static_assert(sizeof...(A) == sizeof...(P), "a host stub passes every parameter of the kernel");
    static_assert((std::is_same<P, std::remove_const_t<A>>::value && ...),
                  "a host stub passes its parameters in declaration order");
    void* slots[sizeof...(A) == 0 ? 1 : sizeof...(A)] = {const_cast<void*>(static_cast<const void*>(&params))...};
    vuskDim3_t dim;
    vuskFunctionType_t type;
    JXqueue_st* queue;
    __keshPopCallConfiguration(&dim, &type, &queue);
    vuskInvokeKernel(reinterpret_cast<const void*>(self), dim, type, slots, 0, queue);
  }
};

}  // namespace internal
}  // namespace ovra_extra

#define OVRA_UNPAREN_(...) __VA_ARGS__

#define OVRA_KERNEL_STUB(NAME, PARAMS, ...) \
  void NAME PARAMS { ::ovra_extra::internal::HostStub<decltype(&NAME)>{&NAME}(__VA_ARGS__); }

#define OVRA_KERNEL_STUB_TEMPLATE(NAME, TARGS, PARAMS, ...)                                  \
  void NAME PARAMS {                                                                        \
    ::ovra_extra::internal::HostStub<decltype(&NAME<OVRA_UNPAREN_ TARGS>)>{&NAME<OVRA_UNPAREN_ TARGS>}( \
        __VA_ARGS__);                                                                       \
  }

#endif  // OVRA_EXTRA_CORE_LAUNCH_STUB_H_
