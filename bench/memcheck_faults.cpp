// What a host's own SIGSEGV costs under the emulator's checking mode, beside
// what it costs without it: 4 threads each take 5,000 faults on a page of
// their own (inaccessible; the host's handler leaves by siglongjmp), with or
// without one more thread allocating and freeing device blocks meanwhile.
// "fault" is the wall time per fault on each thread.
//
// The runs without the mode come first: once switched on, the mode's handler
// stays installed for the rest of the process.
#include <benchmark/benchmark.h>

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "vusk.h"

namespace {

constexpr int kThreads = 4;
constexpr int kFaults = 5000;
constexpr size_t kBlockBytes = size_t{1} << 16;

thread_local sigjmp_buf t_back;
void leave(int) { siglongjmp(t_back, 1); }

void takeFaults(char* page) {
  for (int i = 0; i < kFaults; ++i)
    if (sigsetjmp(t_back, 1) == 0) *static_cast<volatile char*>(page) = 1;
}

void BM_HostFaults(benchmark::State& state) {
  const bool mode = state.range(0) != 0;
  const bool churn = state.range(1) != 0;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &leave;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  if (mode) emu::setMemoryCheck(true);
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<char*> pages;
  for (int t = 0; t < kThreads; ++t)
    pages.push_back(static_cast<char*>(mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)));
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::thread allocating;
    if (churn) {
      allocating = std::thread([&stop] {
        while (!stop.load(std::memory_order_relaxed)) {
          void* p = nullptr;
          if (vuskMalloc(&p, kBlockBytes) == vuskSuccess) vuskFree(p);
        }
      });
    }
    std::vector<std::thread> faulting;
    for (char* p : pages) faulting.emplace_back(&takeFaults, p);
    for (std::thread& t : faulting) t.join();
    stop = true;
    if (allocating.joinable()) allocating.join();
  }
  state.counters["fault"] =
      benchmark::Counter(kFaults, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  for (char* p : pages) munmap(p, page);
  emu::setMemoryCheck(false);
}
BENCHMARK(BM_HostFaults)
    ->ArgNames({"mode", "allocating"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
