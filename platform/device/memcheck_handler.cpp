// The checking mode's SIGSEGV handler: it reports a fault on a device block's
// memory, naming the kernel and the block, and serves every other SIGSEGV
// under the host's own disposition, as the kernel would deliver it.
//
// It runs in a signal handler: no allocation, output through write(2) only.
// What it reads that other threads change (the host's dispositions, the map
// of device mappings) sits under one spin lock, the signal lock, which is held
// only with every signal blocked and only for a few stores and a sigaction
// call: never across anything that waits, or a host's handler. A thread that
// spins for it in the handler therefore waits for nothing that could wait for
// it. fork() takes it too, so that a child never starts with it held.
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

#include "device/emu.h"

namespace {

// ---- the signal lock -----------------------------------------------------------

std::atomic_flag g_signal_lock = ATOMIC_FLAG_INIT;

// Takes the signal lock; the calling thread has every signal blocked.
class SignalLock {
 public:
  SignalLock() {
    while (g_signal_lock.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~SignalLock() { g_signal_lock.clear(std::memory_order_release); }
  SignalLock(const SignalLock&) = delete;
  SignalLock& operator=(const SignalLock&) = delete;
};

// Blocks every signal on the calling thread while in scope: a holder of the
// signal lock is never interrupted by a handler that wants it.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &outer_);
  }
  ~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &outer_, nullptr); }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  const sigset_t& outer() const { return outer_; }

 private:
  sigset_t outer_;
};

// fork(): the lock is taken in the parent before, so the child's copy of what
// it guards is whole, and released on both sides after.
thread_local sigset_t t_fork_mask;
void lockBeforeFork() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &t_fork_mask);
  while (g_signal_lock.test_and_set(std::memory_order_acquire)) sched_yield();
}
void unlockAfterFork() {
  g_signal_lock.clear(std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &t_fork_mask, nullptr);
}

// ---- device mappings, by granule -------------------------------------------------
// Every checking-mode mapping starts and ends on a granule boundary (a granule
// is as wide as the inaccessible zone), so a granule of the address space
// belongs to one device mapping or to none. A two-level table says which: a
// fault's address is looked up with two loads and no lock, so a fault on the
// host's own memory never waits for the threads that allocate or free blocks.

constexpr int kGranuleBits = 20;
static_assert(vusk_emu::kMapGranule == size_t{1} << kGranuleBits, "one granule per inaccessible zone");
constexpr int kAddressBits = 48;  // user addresses, without a hint above them
constexpr int kLeafBits = 16;     // granules per leaf: 64 GiB of address space
constexpr size_t kLeafGranules = size_t{1} << kLeafBits;
constexpr size_t kLeaves = size_t{1} << (kAddressBits - kGranuleBits - kLeafBits);
constexpr uint32_t kFreedBit = 0x80000000u;

struct Granule {
  uint32_t back;  // 1 + granules back to its mapping's first; 0: no device mapping (read without the lock)
  uint32_t base;  // in a mapping's first granule: the block's start from the mapping's, kFreedBit when freed
  uint64_t size;  // in a mapping's first granule: the block's size
};

// Leaves are made as mappings need them and never unmapped: the handler reads
// them without the lock.
std::atomic<Granule*> g_leaves[kLeaves];

Granule* leaf(size_t g) { return g_leaves[g >> kLeafBits].load(std::memory_order_acquire); }

bool makeLeaf(size_t g) {
  std::atomic<Granule*>& slot = g_leaves[g >> kLeafBits];
  Granule* have = slot.load(std::memory_order_acquire);
  if (have) return true;
  const size_t bytes = kLeafGranules * sizeof(Granule);
  void* m = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) return false;
  if (!slot.compare_exchange_strong(have, static_cast<Granule*>(m), std::memory_order_acq_rel)) munmap(m, bytes);
  return true;
}

Granule& granule(size_t g) { return leaf(g)[g & (kLeafGranules - 1)]; }

uint32_t backOf(const Granule& x) { return __atomic_load_n(&x.back, __ATOMIC_RELAXED); }
void setBack(Granule& x, uint32_t v) { __atomic_store_n(&x.back, v, __ATOMIC_RELAXED); }

// ---- the report ------------------------------------------------------------------

struct Line {
  char buf[512];
  size_t n = 0;
  Line& str(const char* s) {
    while (*s && n < sizeof buf) buf[n++] = *s++;
    return *this;
  }
  Line& dec(uint64_t v) {
    char d[24];
    int k = 0;
    do d[k++] = static_cast<char>('0' + v % 10); while ((v /= 10) != 0);
    while (k > 0 && n < sizeof buf) buf[n++] = d[--k];
    return *this;
  }
  Line& ptr(uintptr_t v) {  // as printf's %p prints it
    if (!v) return str("(nil)");
    char d[2 * sizeof v];
    int k = 0;
    for (; v; v >>= 4) d[k++] = "0123456789abcdef"[v & 15];
    str("0x");
    while (k > 0 && n < sizeof buf) buf[n++] = d[--k];
    return *this;
  }
};

// Describes an access at a if it lies in a device mapping (a block's pages,
// guards or inaccessible zones, a quarantined block's included); false when
// it is not ours. Called with every signal blocked.
bool describeSegv(Line& line, uintptr_t a) {
  if (a >> kAddressBits) return false;
  const size_t g = a >> kGranuleBits;
  if (!leaf(g) || backOf(granule(g)) == 0) return false;  // the host's memory: no lock
  uintptr_t base;
  uint64_t size;
  bool freed;
  {
    SignalLock lock;
    const uint32_t back = backOf(granule(g));
    if (back == 0) return false;  // unmapped meanwhile
    const size_t first = g - (back - 1);
    const Granule& head = granule(first);
    base = (first << kGranuleBits) + (head.base & ~kFreedBit);
    size = head.size;
    freed = (head.base & kFreedBit) != 0;
  }
  const char* kernel = vusk_emu::t_kernel;
  line.str("device memory fault: ");
  if (kernel) line.str("kernel ").str(kernel);
  else line.str("host code");
  line.str(" accessed the address ").ptr(a);
  const char* block = freed ? "the freed block" : "the block";
  if (a < base) line.str(", ").dec(base - a).str(" bytes before ").str(block);
  else if (a - base >= size) line.str(", ").dec(a - base - size + 1).str(" bytes past ").str(block);
  else line.str(" in ").str(block);
  line.str(" of size ").dec(size).str(" allocated at ").ptr(base).str("\n");
  return true;
}

// Writes a device fault's report: every fault's, but one for the threads of
// one running launch that fault together.
void report(const Line& line) {
  static std::atomic<uint64_t> last_launch{0};
  const uint64_t launch = vusk_emu::t_launch;
  if (launch != 0 && last_launch.exchange(launch) == launch) return;
  ssize_t rc = write(STDERR_FILENO, line.buf, line.n);
  (void)rc;
}

// ---- where a SIGSEGV goes while the mode's handler is installed ------------------
// The handler stays the process's disposition, so that a kernel running on
// any thread is covered at every moment. A signal that is not a device fault
// is served in place: the host's disposition, as the mode holds it, is
// applied as the kernel applies a disposition (its handler called with its
// flags and mask, SIG_IGN, or the default action). The mode's entry carries
// the held handler's SA_ONSTACK, SA_RESTART and mask, so the kernel picks the
// stack, restarts system calls and blocks signals as it would for it.
//
// Switching the mode on again after the host installed a handler of its own
// puts the mode's back in front and holds the host's as a new level above
// the one it replaced. Such a handler recorded the mode's as the one to chain
// to: it chains back by calling it, or by putting it back as the disposition.
// The handler has many entry points (one function at other addresses); each
// level remembers the entry its handler replaced, and the entry in force is
// never one a level remembers. So a call through a level's entry is that
// level's handler chaining back (a direct call, or a delivery after it put
// the entry back), and it meets what lay behind the mode when that handler
// was installed, as it would without the mode. A handler installed again
// over the mode's (re-armed) stays one level: it remembers the entry it
// replaced first and the one it replaced last, as a host keeps one or the
// other. Nothing is kept per thread: a handler left by siglongjmp, or run by
// two threads at once, leaves nothing behind. When no entry point is free,
// the host's handler stays in front of the mode's.

constexpr int kEntryPoints = 64;

struct Level {
  struct sigaction held;
  int first = -1;  // the entry its handler replaced; -1: none (found at the first switch on)
  int last = -1;   // the entry it replaced when installed again over the mode's; -1: none
};

struct Dispositions {
  Level level[kEntryPoints];  // level[top].held: the host's disposition; below it, what each level replaced
  int top = -1;               // -1: the handler was never installed
  int in_force = 0;           // the entry point that is the disposition (or that the host's handler in front replaced)
};
Dispositions g_disp;  // under the signal lock

void onSegv(int entry, int sig, siginfo_t* info, void* context);

template <int N>
void segvEntry(int sig, siginfo_t* info, void* context) {
  onSegv(N, sig, info, context);
}
using SegvEntry = void (*)(int, siginfo_t*, void*);
template <int... N>
constexpr std::array<SegvEntry, sizeof...(N)> makeEntries(std::integer_sequence<int, N...>) {
  return {&segvEntry<N>...};
}
constexpr std::array<SegvEntry, kEntryPoints> kEntries = makeEntries(std::make_integer_sequence<int, kEntryPoints>());

// The entry point a disposition is, or -1 when it is not the mode's.
int entryIndex(const struct sigaction& sa) {
  if (!(sa.sa_flags & SA_SIGINFO)) return -1;
  for (int i = 0; i < kEntryPoints; ++i)
    if (sa.sa_sigaction == kEntries[static_cast<size_t>(i)]) return i;
  return -1;
}

struct sigaction defaultDisposition() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  return sa;
}

bool isHandler(const struct sigaction& sa) { return sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN; }

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
  return isHandler(a) && isHandler(b) && ((a.sa_flags ^ b.sa_flags) & SA_SIGINFO) == 0 && a.sa_handler == b.sa_handler;
}

bool remembered(int entry) {
  for (int l = 0; l <= g_disp.top; ++l)
    if (g_disp.level[l].first == entry || g_disp.level[l].last == entry) return true;
  return false;
}

int freeEntry() {
  for (int e = 0; e < kEntryPoints; ++e)
    if (!remembered(e)) return e;
  return -1;
}

// Makes `entry` the disposition, with the flags and mask the kernel should
// deliver under for the host's disposition. Called with the lock held.
void putInForce(int entry) {
  const struct sigaction& host = g_disp.level[g_disp.top].held;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = kEntries[static_cast<size_t>(entry)];
  sa.sa_flags = SA_SIGINFO;
  if (isHandler(host)) {
    sa.sa_flags |= host.sa_flags & (SA_ONSTACK | SA_RESTART);
    sa.sa_mask = host.sa_mask;
  } else {
    sa.sa_flags |= SA_ONSTACK | SA_RESTART;  // an ignored signal interrupts no system call
    sigemptyset(&sa.sa_mask);
  }
  if (sigaction(SIGSEGV, &sa, nullptr) == 0) g_disp.in_force = entry;
}

// Ends the process by the signal's default action, there and then, as the
// kernel does under SIG_DFL: the signal is sent again with its own siginfo
// and let through.
[[noreturn]] void dieByDefault(int sig, siginfo_t* info) {
  const struct sigaction dfl = defaultDisposition();
  sigaction(sig, &dfl, nullptr);
  if (!info || syscall(SYS_rt_tgsigqueueinfo, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), sig, info) != 0)
    raise(sig);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);  // not reached
}

// The disposition a delivery through `entry` meets, and whether it is a
// handler chaining back (the same signal again). Called with the lock held.
struct sigaction disposition(int entry, int sig, bool* chained) {
  int level = g_disp.top;
  *chained = false;
  for (int l = 0; l <= g_disp.top; ++l) {
    if (g_disp.level[l].first != entry && g_disp.level[l].last != entry) continue;
    // Level l's handler chains back: it meets what it replaced.
    level = l - 1;
    struct sigaction now;
    if (sigaction(sig, nullptr, &now) == 0 && entryIndex(now) == entry) {
      // Put back: what it replaced is the host's disposition again, and
      // this is one more delivery of it. Below the first level lies what the
      // mode cannot know, taken as the default action.
      if (level < 0) {
        level = 0;
        g_disp.level[0] = Level{defaultDisposition(), -1, -1};
      }
      g_disp.top = level;
      putInForce(entry);
    } else {
      *chained = true;
    }
    break;
  }
  if (level < 0) return defaultDisposition();
  struct sigaction d = g_disp.level[level].held;
  // A delivery resets a one-shot handler; a call from the handler above is none.
  if (!*chained && isHandler(d) && (d.sa_flags & SA_RESETHAND)) g_disp.level[level].held = defaultDisposition();
  return d;
}

// Applies a disposition to the signal as the kernel applies it: a handler runs
// with the interrupted context's mask, its own sa_mask and (unless
// SA_NODEFER) the signal blocked; SIG_IGN drops a sent signal; the default
// action, or a real fault under SIG_IGN, ends the process. The handler may
// leave by siglongjmp: nothing here needs undoing.
void serve(const struct sigaction& d, int sig, siginfo_t* info, void* context, const sigset_t& entry_mask) {
  const bool fault = info && info->si_code > 0;
  if (d.sa_handler == SIG_IGN && !fault) return;
  if (!isHandler(d)) dieByDefault(sig, info);
  sigset_t mask = context ? static_cast<const ucontext_t*>(context)->uc_sigmask : entry_mask;
  sigorset(&mask, &mask, &d.sa_mask);
  if (!(d.sa_flags & SA_NODEFER)) sigaddset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (d.sa_flags & SA_SIGINFO) d.sa_sigaction(sig, info, context);
  else d.sa_handler(sig);
}

// Serves one SIGSEGV through `entry`, with every signal blocked but while
// the host's handler runs.
void deliver(int entry, int sig, siginfo_t* info, void* context) {
  // Blocked while the lock may be taken: a host's handler may call this one
  // directly with the signal let through (SA_NODEFER).
  const SignalsBlocked blocked;
  bool chained;
  struct sigaction d;
  {
    SignalLock lock;
    d = disposition(entry, sig, &chained);
  }
  // Only the kernel's report of an access (si_code > 0) carries an address.
  // A chained call is the same signal again, reported already.
  Line line;
  if (!chained && info && info->si_code > 0 && describeSegv(line, reinterpret_cast<uintptr_t>(info->si_addr))) {
    // A device fault stops the process at the access: reported, the host's
    // disposition served like any delivery (a sanitizer's handler prints the
    // stack; a handler may still leave by siglongjmp, and with it the
    // kernel), then the default action.
    report(line);
    vusk_emu::t_kernel = nullptr;
    vusk_emu::t_launch = 0;
    serve(d, sig, info, context, blocked.outer());
    dieByDefault(sig, info);
  }
  // The host's handler is host code; one that leaves by siglongjmp leaves
  // the kernel it interrupted behind.
  const char* kernel = vusk_emu::t_kernel;
  const uint64_t launch = vusk_emu::t_launch;
  vusk_emu::t_kernel = nullptr;
  vusk_emu::t_launch = 0;
  serve(d, sig, info, context, blocked.outer());
  vusk_emu::t_kernel = kernel;
  vusk_emu::t_launch = launch;
}

void onSegv(int entry, int sig, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  deliver(entry, sig, info, context);
  errno = saved_errno;
}

}  // namespace

namespace vusk_emu {

// Installs the handler unless one of its entries is the disposition. The
// disposition it finds is held as the host's: the first time as it stands,
// afterwards as a new level above what the mode held, whose handler replaced
// the entry then in force, or as the top level again when it is the top's
// handler installed once more. The entry put in force is one no level
// remembers; when none is left, the host's handler stays in front.
void installSegvHandler() {
  static std::mutex mu;
  std::lock_guard<std::mutex> guard(mu);
  static const int fork_safe = pthread_atfork(&lockBeforeFork, &unlockAfterFork, &unlockAfterFork);
  (void)fork_safe;
  bool in_front = false;
  {
    const SignalsBlocked blocked;
    SignalLock lock;
    struct sigaction current;
    if (sigaction(SIGSEGV, nullptr, &current) != 0 || entryIndex(current) >= 0) return;
    Dispositions& ds = g_disp;
    if (ds.top < 0) {
      ds.top = 0;
      ds.level[0] = Level{current, -1, -1};
      putInForce(0);
    } else if (sameHandler(current, ds.level[ds.top].held)) {
      Level& top = ds.level[ds.top];
      const int last = top.last;
      top.last = ds.in_force;
      const int e = freeEntry();
      if (e < 0) {
        top.last = last;
        in_front = true;
      } else {
        top.held = current;
        putInForce(e);
      }
    } else if (ds.top + 1 < kEntryPoints) {
      ds.level[++ds.top] = Level{current, ds.in_force, -1};
      const int e = freeEntry();
      if (e < 0) {
        --ds.top;
        in_front = true;
      } else {
        putInForce(e);
      }
    } else {
      in_front = true;
    }
  }
  static std::atomic<bool> said{false};
  if (in_front && !said.exchange(true)) {
    static const char kText[] =
        "vusk: the checking mode has no entry point left for one more SIGSEGV handler of the host's: that handler "
        "stays in front of the mode's, which meets a signal (a device fault included) only when the handler passes "
        "it on\n";
    ssize_t rc = write(STDERR_FILENO, kText, sizeof kText - 1);
    (void)rc;
  }
}

bool noteMapping(uintptr_t first, size_t span, uintptr_t base, size_t size) {
  const size_t g0 = first >> kGranuleBits;
  const size_t n = span >> kGranuleBits;
  if (first % kMapGranule || span % kMapGranule || n == 0 || (first + span) >> kAddressBits) return false;
  for (size_t g = g0; g < g0 + n; g += kLeafGranules - (g & (kLeafGranules - 1)))
    if (!makeLeaf(g)) return false;
  const SignalsBlocked blocked;
  SignalLock lock;
  Granule& head = granule(g0);
  head.base = static_cast<uint32_t>(base - first);
  head.size = size;
  for (size_t i = 0; i < n; ++i) setBack(granule(g0 + i), static_cast<uint32_t>(i + 1));
  return true;
}

void noteMappingFreed(uintptr_t first) {
  const SignalsBlocked blocked;
  SignalLock lock;
  granule(first >> kGranuleBits).base |= kFreedBit;
}

void forgetMapping(uintptr_t first, size_t span) {
  const size_t g0 = first >> kGranuleBits;
  const SignalsBlocked blocked;
  SignalLock lock;
  for (size_t i = 0; i < span >> kGranuleBits; ++i) setBack(granule(g0 + i), 0);
  granule(g0).base = 0;
  granule(g0).size = 0;
}

void withSignalLockHeld(void (*fn)(void*), void* arg) {
  const SignalsBlocked blocked;
  SignalLock lock;
  fn(arg);
}

}  // namespace vusk_emu
