// The emulated device's cores: one set of persistent workers, started on the
// first parallel call and shared by every kernel and every queue, so that
// concurrent launches never start more threads than the process has CPUs.
// The count comes from the CPUs the process may run on (its affinity mask as
// the library is loaded, within a cgroup's CPU quota), or from VUSK_WORKERS;
// it is worked out once.
//
// A call publishes a job (on its own stack) in the pool's job list, wakes
// workers and claims chunks itself. Chunks are claimed with one atomic
// counter; a thread only touches a job while it holds an unfinished chunk of
// it (or the pool lock), so the caller may return as soon as every chunk has
// reported done. Workers spin briefly before sleeping: back-to-back small
// calls, the common case inside a kernel, then cost no wake-up.
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "device/emu.h"
#include "emu_control.h"
#include "kesh_device_math.h"

namespace {

// More workers than this is a typing error, not a machine.
constexpr int kMaxWorkers = 1024;

struct Job {
  keshRangeFn fn;
  void* ctx;
  int64_t n;
  int64_t step;
  int64_t chunks;
  std::atomic<int64_t> next{0};
  std::atomic<int64_t> done{0};
  std::atomic<int> escaped{0};
  Job* prev = nullptr;
  Job* following = nullptr;
  const char* kernel = vusk_emu::t_kernel;  // the caller's, for the workers' fault reports
};

thread_local bool t_in_chunk = false;

// How long a worker spins before it sleeps, and a caller before it blocks on
// its job's completion.
constexpr std::chrono::microseconds kWorkerSpin{200};
constexpr std::chrono::microseconds kCallerSpin{30};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The CPUs the process may run on: the mask of the thread that loads the
// library joined with the main thread's (the thread whose ID is the PID),
// read at load, before the host's threads narrow theirs. A pinned host thread
// that reaches the pool first then neither sizes it nor holds its workers.
// Never freed: workers read it while the process exits.
struct ProcessCpus {
  cpu_set_t* set = nullptr;  // null when the kernel does not say
  size_t bytes = 0;
  int count = 0;
};

ProcessCpus readProcessCpus() {
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const size_t bytes = CPU_ALLOC_SIZE(cpus);
    cpu_set_t* set = CPU_ALLOC(cpus);
    cpu_set_t* main_thread = CPU_ALLOC(cpus);
    if (!set || !main_thread) {
      CPU_FREE(set);
      CPU_FREE(main_thread);
      return {};
    }
    CPU_ZERO_S(bytes, set);
    const bool mine = sched_getaffinity(0, bytes, set) == 0;
    const bool too_small = !mine && errno == EINVAL;
    const bool main_read = !too_small && sched_getaffinity(getpid(), bytes, main_thread) == 0;
    if (main_read) CPU_OR_S(bytes, set, set, main_thread);
    CPU_FREE(main_thread);
    if (mine || main_read) return {set, bytes, CPU_COUNT_S(bytes, set)};
    CPU_FREE(set);
    if (!too_small) return {};
  }
  return {};
}

const ProcessCpus& processCpus() {
  static const ProcessCpus cpus = readProcessCpus();
  return cpus;
}

// Read as the library loads, not at the first parallel call.
[[maybe_unused]] const ProcessCpus& g_load_cpus = processCpus();

// CPUs' worth of time a cgroup v2 quota grants ("quota period" in cpu.max,
// rounded up); 0 without a quota.
int cgroupCpus() {
  std::FILE* f = std::fopen("/sys/fs/cgroup/cpu.max", "r");
  if (!f) return 0;
  char quota[32] = {0};
  long long period = 0;
  const int got = std::fscanf(f, "%31s %lld", quota, &period);
  std::fclose(f);
  if (got != 2 || period <= 0) return 0;
  char* end = nullptr;
  const long long q = std::strtoll(quota, &end, 10);
  if (end == quota || *end != '\0' || q <= 0) return 0;  // "max": no quota
  return static_cast<int>(std::min<long long>(kMaxWorkers, (q + period - 1) / period));
}

// The workers a process gets unless told otherwise: the CPUs it may run on.
int defaultWorkers() {
  int cpus = processCpus().count;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int quota = cgroupCpus();
  if (quota > 0 && (cpus <= 0 || quota < cpus)) cpus = quota;
  return std::min(kMaxWorkers, std::max(1, cpus));
}

// VUSK_WORKERS when it is a count from 1 to kMaxWorkers (spaces around it
// allowed); otherwise, with a line on stderr unless it is empty, the CPUs the
// process may run on.
int configuredWorkers() {
  const int fallback = defaultWorkers();
  const char* env = std::getenv("VUSK_WORKERS");
  if (!env || !*env) return fallback;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(env, &end, 10);
  while (*end == ' ' || *end == '\t') ++end;  // spaces around it, as VUSK_DEVICES allows
  if (errno == 0 && end != env && *end == '\0' && n >= 1 && n <= kMaxWorkers) return static_cast<int>(n);
  std::fprintf(stderr, "vusk: VUSK_WORKERS is not a worker count from 1 to %d: \"%s\"; using %d\n", kMaxWorkers, env,
               fallback);
  return fallback;
}

class Pool {
 public:
  Pool() : configured_(configuredWorkers()), threads_(configured_) {}

  int threads() const { return threads_.load(std::memory_order_relaxed); }

  // Later calls split into n chunks at most (0: back to the configured
  // count); workers are started as they are needed, and ones no longer
  // needed sleep.
  bool resize(int n) {
    if (n < 0 || n > kMaxWorkers) return false;
    threads_.store(n == 0 ? configured_ : n, std::memory_order_relaxed);
    return true;
  }

  // Starts the workers the count asks for; false when none could be started
  // (or after a fork, whose child has none), and the calling thread runs
  // everything.
  bool ready() {
    if (forked_.load(std::memory_order_relaxed)) return false;
    const int wanted = threads() - 1;
    if (wanted > tried_.load(std::memory_order_acquire)) start(wanted);
    return started_.load(std::memory_order_acquire) > 0;
  }

  static void afterFork() { instance().forked_.store(true); }

  static Pool& instance() {
    // Never destroyed: workers may still wait on it while the process exits.
    static Pool* pool = new Pool;
    return *pool;
  }

  void run(Job& job) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      job.following = head_;
      if (head_) head_->prev = &job;
      head_ = &job;
      pending_.fetch_add(1, std::memory_order_release);
      generation_.fetch_add(1, std::memory_order_release);
    }
    const int started = started_.load(std::memory_order_acquire);
    const int64_t helpers = std::min<int64_t>(job.chunks - 1, started);
    if (sleeping_.load(std::memory_order_acquire) > 0) {
      if (helpers >= started) {
        wake_.notify_all();
      } else {
        for (int64_t i = 0; i < helpers; ++i) wake_.notify_one();
      }
    }
    // The caller works on its own job; once every chunk is claimed the job
    // leaves the list, so workers stop looking at it.
    for (int64_t c = job.next.fetch_add(1); c < job.chunks; c = job.next.fetch_add(1)) {
      runChunk(job, c);
      job.done.fetch_add(1, std::memory_order_acq_rel);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (job.prev) job.prev->following = job.following;
      else head_ = job.following;
      if (job.following) job.following->prev = job.prev;
      pending_.fetch_sub(1, std::memory_order_release);
    }
    const auto spin_until = std::chrono::steady_clock::now() + kCallerSpin;
    for (int i = 0;; ++i) {
      if (job.done.load(std::memory_order_acquire) >= job.chunks) return;
      if ((i & 63) == 63 && std::chrono::steady_clock::now() > spin_until) break;
      cpuRelax();
    }
    std::unique_lock<std::mutex> lock(mu_);
    finished_.wait(lock, [&job] { return job.done.load(std::memory_order_acquire) >= job.chunks; });
  }

 private:
  static void runChunk(Job& job, int64_t c) {
    const int64_t begin = c * job.step;
    const int64_t end = std::min(job.n, begin + job.step);
    t_in_chunk = true;
    const vusk_emu::NamedKernel named(job.kernel);
    try {
      job.fn(job.ctx, begin, end);
    } catch (...) {
      job.escaped.store(1, std::memory_order_relaxed);
    }
    t_in_chunk = false;
  }

  // Workers up to `wanted`; when one fails to start, the callers take its
  // share.
  void start(int wanted) {
    std::lock_guard<std::mutex> lock(start_mu_);
    for (int i = tried_.load(std::memory_order_relaxed); i < wanted; ++i) {
      tried_.store(i + 1, std::memory_order_release);
      try {
        std::thread(&Pool::workerLoop, this).detach();
        started_.fetch_add(1, std::memory_order_release);
      } catch (...) {
        tried_.store(wanted, std::memory_order_release);  // not again until more are asked for
        break;
      }
    }
  }

  // Under mu_: claims a chunk of the first listed job that has one left.
  bool claim(Job** job, int64_t* chunk) {
    for (Job* j = head_; j; j = j->following) {
      const int64_t c = j->next.fetch_add(1);
      if (c < j->chunks) {
        *job = j;
        *chunk = c;
        return true;
      }
    }
    return false;
  }

  void workerLoop() {
    // Where the process may run, not only where the caller that started this
    // worker may.
    const ProcessCpus& cpus = processCpus();
    if (cpus.set) pthread_setaffinity_np(pthread_self(), cpus.bytes, cpus.set);
    for (;;) {
      Job* job = nullptr;
      int64_t c = 0;
      // seen: the job-list generation whose jobs had nothing left to claim.
      uint64_t seen = ~uint64_t{0};
      auto spin_until = std::chrono::steady_clock::now() + kWorkerSpin;
      for (int i = 0;; ++i) {
        const uint64_t g = generation_.load(std::memory_order_acquire);
        if (g != seen && pending_.load(std::memory_order_acquire) > 0) {
          std::lock_guard<std::mutex> lock(mu_);
          if (claim(&job, &c)) break;
          seen = g;
        }
        if ((i & 63) != 63 || std::chrono::steady_clock::now() < spin_until) {
          cpuRelax();
          continue;
        }
        std::unique_lock<std::mutex> lock(mu_);
        if (claim(&job, &c)) break;
        seen = generation_.load(std::memory_order_acquire);  // pushes hold mu_: none missed
        sleeping_.fetch_add(1, std::memory_order_acq_rel);
        wake_.wait(lock, [this, seen] { return generation_.load(std::memory_order_acquire) != seen; });
        sleeping_.fetch_sub(1, std::memory_order_acq_rel);
        if (claim(&job, &c)) break;
        seen = generation_.load(std::memory_order_acquire);
        spin_until = std::chrono::steady_clock::now() + kWorkerSpin;
      }
      // Holding chunk c keeps the job alive: claim the next one before
      // reporting c done, and touch the job no more after the last report.
      for (;;) {
        runChunk(*job, c);
        const int64_t following = job->next.fetch_add(1);
        const int64_t chunks = job->chunks;
        if (job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
          std::lock_guard<std::mutex> lock(mu_);  // the caller checks under mu_ before it sleeps
          finished_.notify_all();
        }
        if (following >= chunks) break;
        c = following;
      }
    }
  }

  const int configured_;       // VUSK_WORKERS, or the CPUs the process may run on
  std::atomic<int> threads_;   // chunks a call is split into at most
  std::atomic<int> started_{0};
  std::atomic<int> tried_{0};  // workers whose start was attempted
  std::mutex start_mu_;
  std::atomic<bool> forked_{false};
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  Job* head_ = nullptr;
  std::atomic<int> pending_{0};              // jobs in the list
  std::atomic<uint64_t> generation_{0};      // jobs ever listed
  std::atomic<int> sleeping_{0};
};

// A forked child has no workers (and maybe a lock held by one): run inline.
[[maybe_unused]] const int g_atfork = pthread_atfork(nullptr, nullptr, &Pool::afterFork);

}  // namespace

extern "C" {

int keshWorkerCount(void) { return Pool::instance().threads(); }

int keshParallelFor(int64_t n, int64_t grain, keshRangeFn fn, void* ctx) {
  if (n <= 0 || fn == nullptr) return 0;
  Pool& pool = Pool::instance();
  const int64_t chunks = std::min<int64_t>(pool.threads(), n / std::max<int64_t>(grain, 1));
  if (chunks < 2 || t_in_chunk || !pool.ready()) {
    try {
      fn(ctx, 0, n);
      return 0;
    } catch (...) {
      return 1;
    }
  }
  Job job;
  job.fn = fn;
  job.ctx = ctx;
  job.n = n;
  job.step = (n + chunks - 1) / chunks;
  job.chunks = (n + job.step - 1) / job.step;
  pool.run(job);
  return job.escaped.load(std::memory_order_relaxed);
}

}  // extern "C"

namespace emu {

bool setWorkerCount(int workers) { return Pool::instance().resize(workers); }

}  // namespace emu
