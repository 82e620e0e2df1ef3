// The emulated device's cores: one set of persistent workers, started on the
// first parallel call and shared by every kernel and every queue, so that
// concurrent launches never start more threads than the process has CPUs.
// The count comes from the CPUs the process may run on (its affinity mask as
// the library is loaded, within its cgroups' CPU quotas), or from
// VUSK_WORKERS; it is worked out once.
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
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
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
  uint64_t launch = vusk_emu::t_launch;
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

// ---- cgroup CPU quotas -------------------------------------------------------

// The whitespace-separated words of a small file; empty when it is missing.
std::vector<std::string> fileWords(const std::string& path) {
  std::vector<std::string> words;
  std::ifstream in(path);
  for (std::string w; words.size() < 3 && in >> w;) words.push_back(w);
  return words;
}

bool parseCount(const std::string& text, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text.c_str(), &end, 10);
  return errno == 0 && end != text.c_str() && *end == '\0';
}

// CPUs' worth of time `quota` per `period` grants, rounded up: 150000 per
// 100000 is 2. 0 for no quota ("max", -1) or what is no quota and period.
int quotaCpus(const std::string& quota, const std::string& period) {
  long long q = 0, p = 0;
  if (!parseCount(quota, &q) || !parseCount(period, &p) || q <= 0 || p <= 0) return 0;
  return static_cast<int>(std::min<long long>(kMaxWorkers, q / p + (q % p != 0)));
}

// cgroup v2: "quota period" in cpu.max.
int v2Limit(const std::string& dir) {
  const std::vector<std::string> w = fileWords(dir + "/cpu.max");
  return w.size() == 2 ? quotaCpus(w[0], w[1]) : 0;
}

// cgroup v1: cpu.cfs_quota_us (-1: none) per cpu.cfs_period_us.
int v1Limit(const std::string& dir) {
  const std::vector<std::string> q = fileWords(dir + "/cpu.cfs_quota_us");
  const std::vector<std::string> p = fileWords(dir + "/cpu.cfs_period_us");
  return q.size() == 1 && p.size() == 1 ? quotaCpus(q[0], p[0]) : 0;
}

// Where a hierarchy is mounted (dir) and which of its cgroups is the mount's
// top (top: "/" unless a container sees only its own part).
struct Mount {
  std::string dir;
  std::string top;
};

// mountinfo writes a space, tab, newline or backslash in a path as \ooo.
std::string unescapeMountPath(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool octal = s[i] == '\\' && i + 3 < s.size() && s.find_first_not_of("01234567", i + 1) >= i + 4;
    out += octal ? static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8)) : s[i];
    if (octal) i += 3;
  }
  return out;
}

bool hasWord(const std::string& list, const std::string& word) {
  std::stringstream in(list);
  for (std::string item; std::getline(in, item, ',');)
    if (item == word) return true;
  return false;
}

// The cgroup v2 mounts and the v1 mounts that carry the cpu controller, from
// mountinfo; where they usually are when it does not say.
void findMounts(const std::string& root, std::vector<Mount>* v2, std::vector<Mount>* v1) {
  std::ifstream in(root + "/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // "id parent dev top dir options [tags...] - type source super-options"
    std::stringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (f.size() < 6 || f.end() - dash < 4) continue;
    const Mount m{unescapeMountPath(f[4]), unescapeMountPath(f[3])};
    if (dash[1] == "cgroup2") v2->push_back(m);
    else if (dash[1] == "cgroup" && hasWord(dash[3], "cpu")) v1->push_back(m);
  }
  if (v2->empty()) v2->push_back({"/sys/fs/cgroup", "/"});
  if (v1->empty()) *v1 = {{"/sys/fs/cgroup/cpu,cpuacct", "/"}, {"/sys/fs/cgroup/cpu", "/"}};
}

// Keeps in *smallest the smaller of the limits (0: none).
void keepSmaller(int* smallest, int cpus) {
  if (cpus > 0 && (*smallest == 0 || cpus < *smallest)) *smallest = cpus;
}

// The smallest limit on the way from the cgroup `path` up to the mount's top
// (0: none); none from a mount of another part of the hierarchy. The mount's
// own folder always counts: a container's mount may show its own cgroup there
// while mountinfo and the path still say the root.
int smallestUpTo(const std::string& root, const Mount& m, std::string path, int (*limit)(const std::string&)) {
  const std::string& top = m.top;
  if (top != "/") {
    if (path.compare(0, top.size(), top) != 0 || (path.size() > top.size() && path[top.size()] != '/')) return 0;
    path.erase(0, top.size());
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  int smallest = 0;
  for (;;) {
    keepSmaller(&smallest, limit(root + m.dir + path));
    if (path.empty()) return smallest;
    path.erase(path.rfind('/'));
  }
}

// The workers a process gets unless told otherwise: the CPUs it may run on.
int defaultWorkers() {
  int cpus = processCpus().count;
  if (cpus <= 0) cpus = static_cast<int>(std::thread::hardware_concurrency());
  const int quota = vusk_emu::cgroupCpuLimit("");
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
    const vusk_emu::NamedKernel named(job.kernel, job.launch);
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

namespace vusk_emu {

int cgroupCpuLimit(const char* root_dir) {
  const std::string root = root_dir ? root_dir : "";
  std::vector<Mount> v2, v1;
  findMounts(root, &v2, &v1);
  // The process's cgroup in each hierarchy; without a line the mounts' tops
  // still count.
  std::string v2_path = "/", v1_path = "/";
  std::ifstream in(root + "/proc/self/cgroup");
  for (std::string line; std::getline(in, line);) {
    // "hierarchy:controllers:path", v2's "0::path".
    const size_t a = line.find(':');
    const size_t b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos || line[b + 1] != '/') continue;
    const std::string controllers = line.substr(a + 1, b - a - 1);
    if (line.compare(0, a, "0") == 0 && controllers.empty()) v2_path = line.substr(b + 1);
    else if (hasWord(controllers, "cpu")) v1_path = line.substr(b + 1);
  }
  int smallest = 0;
  for (const Mount& m : v2) keepSmaller(&smallest, smallestUpTo(root, m, v2_path, v2Limit));
  for (const Mount& m : v1) keepSmaller(&smallest, smallestUpTo(root, m, v1_path, v1Limit));
  return smallest;
}

}  // namespace vusk_emu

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
