#ifndef TESTS_KERNELS_ROIALIGN_LAUNCH_SPY_H_
#define TESTS_KERNELS_ROIALIGN_LAUNCH_SPY_H_
// The argument values of chosen kernels' launches, whole. The emulator's
// launch log keeps a few hundred bytes of arguments per launch, less than the
// RoI kernels' by-value records; the test program therefore defines
// vuskInvokeKernel itself (launch_spy.cpp), copies the arguments of the
// spied kernels and hands every launch on to the runtime's own function.
//
//   roi_test::spyOn(&QDXKernelRoialign);        // parameter sizes from the stub's type
//   ... run the operator ...
//   auto launches = roi_test::spiedLaunches();  // oldest first
//   RoialignInputPtrs rec = roi_test::spiedArg<RoialignInputPtrs>(launches[0], 0);
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace roi_test {

struct SpiedLaunch {
  const void* key;
  std::vector<std::vector<uint8_t>> args;  // each argument's bytes, in parameter order
};

void spyOnKey(const void* key, std::vector<size_t> sizes);
// Records the launches of stub's kernel from now on (until clearSpies()).
template <typename... P>
void spyOn(void (*stub)(P...)) {
  spyOnKey(reinterpret_cast<const void*>(stub), {sizeof(P)...});
}
std::vector<SpiedLaunch> spiedLaunches();
void clearSpies();  // forgets the spied kernels and their launches

template <typename T>
T spiedArg(const SpiedLaunch& l, size_t i) {
  T v{};
  EXPECT_LT(i, l.args.size());
  if (i < l.args.size() && l.args[i].size() == sizeof(T)) std::memcpy(&v, l.args[i].data(), sizeof(T));
  return v;
}

}  // namespace roi_test

#endif  // TESTS_KERNELS_ROIALIGN_LAUNCH_SPY_H_
