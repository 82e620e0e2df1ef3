#ifndef OVRA_EXTRA_API_WRAPPER_H_
#define OVRA_EXTRA_API_WRAPPER_H_
// How one row of the API table becomes an exported wrapper (internal; only
// api/wrappers.cpp expands it).
//
// Normal path: ask the gate, call trelk__<name> inside a try block (free when
// nothing is thrown) and return its result. Reported path (cold, out of
// line): copy the arguments, report enter, call, report exit.
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "api/api_impl.h"
#include "api/api_names.h"
#include "api/hook.h"

namespace ovra_extra {
namespace api {

// Exception barrier: turns the exception being handled into a status and
// logs one Error line naming the API.
ovraStatus_t statusOfCurrentException(const char* api) noexcept;

// What a wrapper returns when its implementation left by an exception.
template <class R>
R failedCall(const char* api) noexcept;
template <>
inline ovraStatus_t failedCall<ovraStatus_t>(const char* api) noexcept {
  return statusOfCurrentException(api);
}
template <>
inline bool failedCall<bool>(const char* api) noexcept {
  statusOfCurrentException(api);
  return false;
}
template <>
inline void failedCall<void>(const char* api) noexcept {
  statusOfCurrentException(api);
}

// The result variable of a reported call.
template <class R>
struct ResultSlot {
  R value{};
  void* address() noexcept { return &value; }
  template <class Impl>
  void run(Impl& impl, const char* api) noexcept {
    try {
      value = impl();
    } catch (...) {
      value = failedCall<R>(api);
    }
  }
  R take() noexcept { return value; }
};
template <>
struct ResultSlot<void> {
  void* address() noexcept { return nullptr; }
  template <class Impl>
  void run(Impl& impl, const char* api) noexcept {
    try {
      impl();
    } catch (...) {
      failedCall<void>(api);
    }
  }
  void take() noexcept {}
};

// The reported path of a wrapper. P is the API's argument-copy struct; copy
// fills it, impl calls the implementation with the caller's own arguments.
template <class R, class P, class Copy, class Impl>
inline R reportCall(int32_t id, const char* api, Copy& copy, Impl& impl) noexcept {
  static_assert(std::is_standard_layout<P>::value, "argument copy must be a plain struct");
  alignas(P) unsigned char params[sizeof(P)];
  std::memset(params, 0, sizeof(params));  // padding carries no data
  copy(params);
  ApiCallbackRecord record;
  std::memset(&record, 0, sizeof(record));
  record.phase = 0;
  record.api_name = apiNameOf(id);
  record.params = params;
  record.params_size = sizeof(P);
  dispatchApiCallback(kHookDomain, id, &record);
  ResultSlot<R> result;
  record.result = result.address();
  result.run(impl, api);
  record.phase = 1;
  dispatchApiCallback(kHookDomain, id, &record);
  return result.take();
}

constexpr bool isRetiredRow(int row) {
  for (int retired : kRetiredRows) {
    if (retired == row) return true;
  }
  return false;
}

}  // namespace api
}  // namespace ovra_extra

// One member of the argument copy: P is the copy's struct, p a (type, name) pair.
#define OVRA_API_COPY_PARAM(P, p) OVRA_API_COPY_PARAM_I(P, OVRA_PP_PARAM_NAME_ p)
#define OVRA_API_COPY_PARAM_I(P, n) std::memcpy(ovra_api_params_ + offsetof(P, n), &n, sizeof(n));

// The reported path lives in its own cold function, so that the normal path
// passes the arguments straight through in registers.
#define OVRA_API_DEFINE_WRAPPER(row, ret, name, ...)                                                           \
  static_assert(::ovra_extra::api::sameName(::ovra_extra::api::kApiNames[row], #name),                         \
                #name " is not the name of row " #row " of the API name table");                               \
  static_assert(!::ovra_extra::api::isRetiredRow(row), "row " #row " is retired");                             \
  namespace {                                                                                                  \
  [[gnu::noinline, gnu::cold]] OVRA_API_RET_##ret reported_##name(OVRA_API_PARAM_LIST(__VA_ARGS__)) noexcept { \
    auto ovra_api_copy_ = [&](unsigned char* ovra_api_params_) {                                               \
      OVRA_PP_FOREACH(OVRA_API_COPY_PARAM, name##_params, OVRA_PP_EMPTY, __VA_ARGS__)                          \
    };                                                                                                         \
    auto ovra_api_impl_ = [&]() { return trelk__##name(OVRA_API_ARG_NAMES(__VA_ARGS__)); };                    \
    return ::ovra_extra::api::reportCall<OVRA_API_RET_##ret, name##_params>(row, #name, ovra_api_copy_,        \
                                                                            ovra_api_impl_);                   \
  }                                                                                                            \
  }                                                                                                            \
  extern "C" OVRA_API_RET_##ret name(OVRA_API_PARAM_LIST(__VA_ARGS__)) noexcept {                              \
    if (OVRA_API_LIKELY(::ovra_extra::api::isApiHookActive() == 0)) {                                          \
      try {                                                                                                    \
        return trelk__##name(OVRA_API_ARG_NAMES(__VA_ARGS__));                                                 \
      } catch (...) {                                                                                          \
        return ::ovra_extra::api::failedCall<OVRA_API_RET_##ret>(#name);                                       \
      }                                                                                                        \
    }                                                                                                          \
    return reported_##name(OVRA_API_ARG_NAMES(__VA_ARGS__));                                                   \
  }

#endif  // OVRA_EXTRA_API_WRAPPER_H_
