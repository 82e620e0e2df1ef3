/*
 * Intercepts every kernel launch and keeps a full byte copy of the arguments of kernels registered
 * as spied, then forwards the launch to the runtime. The registry, the sizes and the recorded
 * launches sit behind one mutex, so registration, recording and reading may happen from different
 * threads.
 */
#include "kernels/roialign/launch_spy.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "vusk.h"

namespace roi_test {
namespace {

std::mutex g_mutex;
std::map<const void*, std::vector<size_t>> g_spied;
std::vector<SpiedLaunch> g_launches;

// Copies each argument by the size registered for its position; args[i] must point to at least
// that many bytes. Launches of kernels that are not spied, or with no argument array, are ignored.
void record(const void* key, void** args) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_spied.find(key);
  if (it == g_spied.end() || args == nullptr) return;
  SpiedLaunch l{key, {}};
  for (size_t i = 0; i < it->second.size(); ++i) {
    const auto* p = static_cast<const uint8_t*>(args[i]);
    l.args.emplace_back(p, p + it->second[i]);
  }
  g_launches.push_back(std::move(l));
}

}  // namespace

void spyOnKey(const void* key, std::vector<size_t> sizes) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_spied[key] = std::move(sizes);
}

std::vector<SpiedLaunch> spiedLaunches() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_launches;
}

void clearSpies() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_spied.clear();
  g_launches.clear();
}

}  // namespace roi_test

// Takes the place of the runtime's vuskInvokeKernel for the library's host
// launch stubs; the arguments live until it returns.
extern "C" vuskError_t vuskInvokeKernel(const void* kernel, vuskDim3_t dim, vuskFunctionType_t type, void** args,
                                        size_t reserved, vuskQueue_t queue) {
  using Invoke = vuskError_t (*)(const void*, vuskDim3_t, vuskFunctionType_t, void**, size_t, vuskQueue_t);
  // RTLD_NEXT finds the next vuskInvokeKernel in symbol lookup order after this one. The static
  // resolves it only once.
  static const Invoke next = reinterpret_cast<Invoke>(dlsym(RTLD_NEXT, "vuskInvokeKernel"));
  // The copy is taken before forwarding, because the argument storage exists only until this call
  // returns.
  roi_test::record(kernel, args);
  return next(kernel, dim, type, args, reserved, queue);
}
