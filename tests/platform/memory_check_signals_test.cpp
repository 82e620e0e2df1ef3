// SIGSEGV under the emulator's checking mode: every signal that is not a fault
// on a device block meets the host's own disposition exactly as it would
// without the mode (its flags, its mask, SIG_IGN, siglongjmp out of it, a
// handler that chains back to the one it replaced), while the mode's handler
// stays in front for kernels on other threads; every device fault is
// reported and stops the process unless the host's handler leaves it.
//
// Each case runs twice in a child process, without the mode and with it, and
// the two must look the same to the host: what its handler saw, in order, and
// how the child ended.
#include <gtest/gtest.h>

#include <sched.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "device/emu.h"
#include "emu_control.h"
#include "kesh_runtime.h"
#include "raw_kernels.h"
#include "support/child_process.h"
#include "support/sanitizers.h"
#include "vusk.h"

namespace {

// The address sanitizer installs a SIGSEGV handler of its own as the process
// starts: a process with no handler of its own, or one that ignores the
// signal, meets the sanitizer's instead.
using ovra_test::kAsan;

// Output from inside handlers: write(2) only, unbuffered, so a line written
// just before the process dies is not lost.
void say(const char* s) {
  ssize_t rc = write(STDOUT_FILENO, s, std::strlen(s));
  (void)rc;
}
void sayNumber(const char* before, long v, const char* after) {
  char buf[64];
  int n = 0;
  char d[24];
  int k = 0;
  bool neg = v < 0;
  unsigned long u = neg ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  do d[k++] = static_cast<char>('0' + u % 10); while ((u /= 10) != 0);
  if (neg) buf[n++] = '-';
  while (k > 0) buf[n++] = d[--k];
  buf[n] = '\0';
  say(before);
  say(buf);
  say(after);
}

// The ways a process starts with SIGSEGV: the default action, ignored before
// any library of it loads, a handler of its own, or a handler of its own
// installed after the library loaded with the mode on (VUSK_MEMCHECK=1 in the
// mode's run), which therefore replaced the mode's handler; the mode is then
// switched on again, which puts its handler in front. A host may also
// install its handler again after switching the mode on, then switch the mode
// on again, as a test fixture's set-up does for each test (Rearmed; with the
// mode on from the start, RearmedAfterLoad), or stack several handlers, each
// installed and followed by the mode's switch on, each chaining by a call to
// the one it replaced (Stacked).
enum class Start { Default, Ignored, Handler, AfterLoad, Rearmed, RearmedAfterLoad, Stacked };

// What the host's handler does.
enum class Body {
  Return,        // says so and returns
  Mend,          // makes the faulting page accessible and returns
  Reraise,       // raises the signal again inside, then falls back to _exit(1)
  Nest,          // raises the signal once more inside the outermost call; says its depth
  Mask,          // says which signals are blocked while it runs
  Jump,          // leaves by siglongjmp
  PutBack,       // puts back the disposition it replaced and returns
  PutBackRaise,  // puts it back, raises the signal and returns
  Chain,         // calls the handler it replaced, or puts back and raises a disposition that is none
  Report,        // a crash reporter, for device faults too: raises inside, then falls back to _exit(3)
  Where,         // says whether it runs on the thread's alternate signal stack, and returns
};

// The host's actions, one letter each:
//   r raise(SIGSEGV)          k kill(getpid(), SIGSEGV)
//   f write to a host page made inaccessible (a real fault)
//   w write to the first page of memory (a real fault)
//   n the same inside sigsetjmp (left by siglongjmp from the handler)
//   q send itself SIGSEGV with a kernel's code (SEGV_MAPERR) and a host address
//   a allocate and free a device block
//   d inside sigsetjmp, a kernel reads one byte past a 13-byte block: a
//     device fault in the mode, which the handler may leave by siglongjmp
//   h the same, read by host code
//   s give this thread an alternate signal stack
//   g a kernel on another thread, launched now, waits on a gate; it reads one
//     byte past a 13-byte block when the child opens the gate at its end
//   T the next action on this thread and on another at once; the handler
//     waits until both threads are in it
// After each action the child says so, so that a signal lost or taken at the
// wrong action shows in the output.
struct DispositionCase {
  const char* what;
  Start start;
  unsigned flags;  // SA_RESETHAND, SA_NODEFER, SA_SIGINFO
  Body body;
  const char* actions;
  const char* plain_out;    // what the host sees without the mode
  int plain_signal;         // the signal that ends it without the mode, 0: exits 0
  const char* checked_out;  // what it sees with the mode, where device faults make it differ; null: the same
  int handlers = 1;         // Stacked: how many (each says its number; plain_out null: from the newest to the first)
  bool in_front = false;    // the mode runs out of entry points and says so once: the host's handler stays in front
};

const DispositionCase kCases[] = {
    {"no handler", Start::Default, 0, Body::Return, "r", "", SIGSEGV, nullptr},
    {"no handler, a sent signal with a kernel's code", Start::Default, 0, Body::Return, "q", "", SIGSEGV, nullptr},
    {"ignored before load", Start::Ignored, 0, Body::Return, "rkr", "after r\nafter k\nafter r\nwent on\n", 0, nullptr},
    {"counting handler", Start::Handler, 0, Body::Return, "rak",
     "handler\nafter r\nafter a\nhandler\nafter k\nwent on\n", 0, nullptr},
    {"counting handler with siginfo", Start::Handler, SA_SIGINFO, Body::Return, "rkq",
     "handler code -6 from us\nafter r\nhandler code 0 from us\nafter k\nhandler code 1 at the host address\nafter q\n"
     "went on\n",
     0, nullptr},
    {"a handler that mends a real fault and returns", Start::Handler, 0, Body::Mend, "faf",
     "handler\nafter f\nafter a\nhandler\nafter f\nwent on\n", 0, nullptr},
    {"one-shot handler returning from a real fault", Start::Handler, SA_RESETHAND, Body::Return, "f", "handler\n",
     SIGSEGV, nullptr},
    {"one-shot crash reporter that raises inside", Start::Handler, SA_RESETHAND | SA_NODEFER, Body::Reraise, "f",
     "handler\n", SIGSEGV, nullptr},
    {"one-shot handler, two raises", Start::Handler, SA_RESETHAND, Body::Return, "rr", "handler\nafter r\n", SIGSEGV,
     nullptr},
    {"one-shot handler, two raises with an allocation between", Start::Handler, SA_RESETHAND, Body::Return, "rar",
     "handler\nafter r\nafter a\n", SIGSEGV, nullptr},
    {"SA_NODEFER handler raising inside", Start::Handler, SA_NODEFER, Body::Nest, "r",
     "handler depth 1\nhandler depth 2\nafter r\nwent on\n", 0, nullptr},
    {"handler whose mask holds SIGUSR1", Start::Handler, 0, Body::Mask, "r",
     "handler: SIGUSR1 blocked, SIGSEGV blocked\nafter r\nwent on\n", 0, nullptr},
    {"handler leaving by siglongjmp, twice", Start::Handler, 0, Body::Jump, "nan",
     "handler\nrecovered\nafter n\nafter a\nhandler\nrecovered\nafter n\nwent on\n", 0, nullptr},
    // A handler that replaced the mode's chains back to it: it meets what lay
    // behind the mode, once.
    {"chains back by putting back what it replaced, then returning", Start::AfterLoad, 0, Body::PutBack, "w",
     "handler\n", SIGSEGV, nullptr},
    {"chains back by putting back what it replaced, then raising", Start::AfterLoad, 0, Body::PutBackRaise, "w",
     "handler\n", SIGSEGV, nullptr},
    {"chains back by putting back and raising, from a raise", Start::AfterLoad, 0, Body::PutBackRaise, "r",
     "handler\n", SIGSEGV, nullptr},
    {"chains back by calling what it replaced", Start::AfterLoad, SA_SIGINFO, Body::Chain, "w", "handler\n", SIGSEGV,
     nullptr},
    {"chains back by calling what it replaced, from a raise", Start::AfterLoad, SA_SIGINFO, Body::Chain, "r",
     "handler\n", SIGSEGV, nullptr},
    {"a handler that replaced the mode's, nesting by SA_NODEFER", Start::AfterLoad, SA_NODEFER, Body::Nest, "rr",
     "handler depth 1\nhandler depth 2\nafter r\nhandler depth 1\nhandler depth 2\nafter r\nwent on\n", 0, nullptr},
    // A kernel runs on another thread while this one's signal meets the
    // host's disposition: its device fault after that is still reported.
    {"a kernel on another thread, this one recovering by siglongjmp", Start::Handler, 0, Body::Jump, "gn",
     "after g\nhandler\nrecovered\nafter n\nwent on\n", 0, nullptr},
    {"a kernel on another thread, this one raising under SIG_IGN", Start::Ignored, 0, Body::Return, "gr",
     "after g\nafter r\nwent on\n", 0, nullptr},
    {"a kernel on another thread, this one's counting handler returning", Start::Handler, 0, Body::Return, "gr",
     "after g\nhandler\nafter r\nwent on\n", 0, nullptr},
    // Two threads in the host's handler at once, each for its own signal.
    {"two threads in a counting handler at once", Start::Handler, 0, Body::Return, "Tr",
     "handler\nhandler\nafter r\nthe other thread is back\nafter T\nwent on\n", 0, nullptr},
    {"two threads leaving one handler by siglongjmp at once", Start::Handler, 0, Body::Jump, "Tn",
     "handler\nhandler\nrecovered\nafter n\nthe other thread is back\nafter T\nwent on\n", 0, nullptr},
    // Device faults: each is reported, and the host's handler meets it as any
    // delivery.
    {"a one-shot crash reporter that raises inside, for a device fault", Start::Handler, SA_RESETHAND | SA_NODEFER,
     Body::Report, "", "went on\n", 0, nullptr},
    {"two device faults, each recovered by siglongjmp", Start::Handler, 0, Body::Jump, "dd",
     "no fault\nafter d\nno fault\nafter d\nwent on\n", 0,
     "handler\nrecovered\nafter d\nhandler\nrecovered\nafter d\nwent on\n"},
    // Left by siglongjmp, a kernel's fault leaves the kernel: host code's
    // faults after it are reported, as host code's.
    {"a kernel's device fault, then two of host code, each recovered by siglongjmp", Start::Handler, 0, Body::Jump,
     "dhh", "no fault\nafter d\nno fault\nafter h\nno fault\nafter h\nwent on\n", 0,
     "handler\nrecovered\nafter d\nhandler\nrecovered\nafter h\nhandler\nrecovered\nafter h\nwent on\n"},
    // A handler installed again, after the mode's came in front of it: it
    // runs once, as without the mode, then its chain ends where it ended.
    {"a handler installed again, chaining by a call", Start::Rearmed, SA_SIGINFO, Body::Chain, "w", "handler\n",
     SIGSEGV, nullptr},
    {"a handler installed again, chaining by putting back and raising", Start::Rearmed, 0, Body::PutBackRaise, "w",
     "handler\n", SIGSEGV, nullptr},
    {"a handler installed again over the mode's from the start, chaining by a call", Start::RearmedAfterLoad,
     SA_SIGINFO, Body::Chain, "w", "handler\n", SIGSEGV, nullptr},
    {"a counting handler installed again", Start::Rearmed, 0, Body::Return, "rk",
     "handler\nafter r\nhandler\nafter k\nwent on\n", 0, nullptr},
    // Stacked handlers all run, the newest first; past the mode's entry
    // points the newest stay in front of it.
    {"nine stacked handlers", Start::Stacked, SA_SIGINFO, Body::Chain, "w", nullptr, SIGSEGV, nullptr, 9},
    {"more stacked handlers than the mode has entry points", Start::Stacked, SA_SIGINFO, Body::Chain, "w", nullptr,
     SIGSEGV, nullptr, 66, true},
    // The host's handler runs on the stack the kernel picks for it by its
    // SA_ONSTACK.
    {"a handler without SA_ONSTACK, on a thread with an alternate stack", Start::Handler, 0, Body::Where, "sr",
     "after s\nhandler on the thread's stack\nafter r\nwent on\n", 0, nullptr},
    {"a handler with SA_ONSTACK, on a thread with an alternate stack", Start::Handler, SA_ONSTACK, Body::Where, "sr",
     "after s\nhandler on the alternate stack\nafter r\nwent on\n", 0, nullptr},
    {"a handler without SA_ONSTACK that replaced the mode's", Start::AfterLoad, 0, Body::Where, "sr",
     "after s\nhandler on the thread's stack\nafter r\nwent on\n", 0, nullptr},
};

constexpr int kMaxStacked = 66;

// ---- the child ----------------------------------------------------------------

Body g_body = Body::Return;
volatile sig_atomic_t g_depth = 0;
volatile sig_atomic_t g_device_phase = 0;  // the device fault at the end: handlers only return
char* g_page = nullptr;                    // inaccessible until a handler mends it
thread_local sigjmp_buf t_jump;
thread_local bool t_quiet = false;  // the other thread of a T action: its actions say nothing
// What the host's handler replaced ([0]), and what stacked handler k did ([k]).
struct sigaction g_prev[kMaxStacked + 1];
char* g_alt_stack = nullptr;  // the s action's
constexpr size_t kAltStackBytes = size_t{1} << 16;
volatile char g_sink;
std::atomic<bool> g_meet{false};    // the handler waits for a second thread in it
std::atomic<int> g_inside{0};
// Opaque to the compiler, and not null (which the undefined-behaviour
// sanitizer would stop at first): the write is a real access that faults.
int* volatile g_wild = reinterpret_cast<int*>(16);
void* const kHostAddress = reinterpret_cast<void*>(0x1000);

// Waits (at most 5 s) until two threads are in the handler, when a T action asks.
void meet() {
  if (!g_meet) return;
  g_inside.fetch_add(1);
  timespec start, now;
  clock_gettime(CLOCK_MONOTONIC, &start);
  do {
    sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &now);
  } while (g_inside.load() < 2 && now.tv_sec - start.tv_sec < 5);
}

void putBackReplaced() { sigaction(SIGSEGV, &g_prev[0], nullptr); }

// Handler k chains to what it replaced: calls it, or puts back and raises a
// disposition that is none.
void chainFrom(int k, int sig, siginfo_t* info, void* context) {
  if (k) sayNumber("handler ", k, "\n");
  else say("handler\n");
  const struct sigaction& prev = g_prev[k];
  if (prev.sa_handler == SIG_DFL || prev.sa_handler == SIG_IGN) {
    sigaction(SIGSEGV, &prev, nullptr);
    raise(sig);
  } else if (prev.sa_flags & SA_SIGINFO) {
    prev.sa_sigaction(sig, info, context);
  } else {
    prev.sa_handler(sig);
  }
}

template <int K>
void stackedHandler(int sig, siginfo_t* info, void* context) {
  chainFrom(K + 1, sig, info, context);
}
using Handler = void (*)(int, siginfo_t*, void*);
template <int... K>
constexpr std::array<Handler, sizeof...(K)> stackedHandlers(std::integer_sequence<int, K...>) {
  return {&stackedHandler<K>...};
}
constexpr std::array<Handler, kMaxStacked> kStacked = stackedHandlers(std::make_integer_sequence<int, kMaxStacked>());

// Installs handler k, keeping the disposition it replaced, unless that is
// the handler itself (installed again).
void installAs(int k, const struct sigaction& sa) {
  struct sigaction old;
  sigaction(SIGSEGV, &sa, &old);
  if (old.sa_handler != sa.sa_handler) g_prev[k] = old;
}

void hostHandler(int sig, siginfo_t* info, void* context) {
  if (g_body == Body::Report) {
    say("reporter\n");
    raise(SIGSEGV);
    say("the raise inside the handler returned\n");
    _exit(3);
  }
  if (g_device_phase) return;
  switch (g_body) {
    case Body::Return:
      if (!info) {
        say("handler\n");
      } else if (info->si_code <= 0) {
        sayNumber("handler code ", info->si_code, info->si_pid == getpid() ? " from us\n" : " from elsewhere\n");
      } else {
        sayNumber("handler code ", info->si_code,
                  info->si_addr == kHostAddress ? " at the host address\n" : " at another address\n");
      }
      meet();
      return;
    case Body::Mend:
      say("handler\n");
      mprotect(g_page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_READ | PROT_WRITE);
      return;
    case Body::Reraise:
      say("handler\n");
      raise(SIGSEGV);
      say("the raise inside the handler returned\n");
      _exit(1);
    case Body::Nest:
      g_depth = g_depth + 1;
      sayNumber("handler depth ", g_depth, "\n");
      if (g_depth == 1) raise(SIGSEGV);
      g_depth = g_depth - 1;
      return;
    case Body::Mask: {
      sigset_t blocked;
      pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
      say(sigismember(&blocked, SIGUSR1) ? "handler: SIGUSR1 blocked" : "handler: SIGUSR1 not blocked");
      say(sigismember(&blocked, SIGSEGV) ? ", SIGSEGV blocked\n" : ", SIGSEGV not blocked\n");
      return;
    }
    case Body::Jump:
      say("handler\n");
      meet();
      siglongjmp(t_jump, 1);
    case Body::PutBack:
      say("handler\n");
      putBackReplaced();
      return;
    case Body::PutBackRaise:
      say("handler\n");
      putBackReplaced();
      raise(SIGSEGV);
      return;
    case Body::Chain: chainFrom(0, sig, info, context); return;
    case Body::Where: {
      const char* here = static_cast<const char*>(__builtin_frame_address(0));
      const bool alternate = g_alt_stack && here >= g_alt_stack && here < g_alt_stack + kAltStackBytes;
      say(alternate ? "handler on the alternate stack\n" : "handler on the thread's stack\n");
      return;
    }
    case Body::Report: return;
  }
}
void plainHostHandler(int sig) { hostHandler(sig, nullptr, nullptr); }

void installHostHandler(const DispositionCase& c) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_flags = static_cast<int>(c.flags);
  if (c.flags & SA_SIGINFO) sa.sa_sigaction = &hostHandler;
  else sa.sa_handler = &plainHostHandler;
  sigemptyset(&sa.sa_mask);
  if (c.body == Body::Mask) sigaddset(&sa.sa_mask, SIGUSR1);
  installAs(0, sa);
}

// Stacked handlers 1..n, each installed and (in the mode's run) followed by
// the mode's switch on.
void installStacked(const DispositionCase& c, bool mode) {
  for (int k = 1; k <= c.handlers; ++k) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_flags = static_cast<int>(c.flags) | SA_SIGINFO;
    sa.sa_sigaction = kStacked[static_cast<size_t>(k - 1)];
    sigemptyset(&sa.sa_mask);
    installAs(k, sa);
    if (mode) emu::setMemoryCheck(true);
  }
}

// Where kernels read in a 13-byte block: one byte past it in the mode's run,
// its last byte without the mode (the sanitizer build poisons the guards).
long g_offset = 13;

// A kernel reads a 13-byte block at g_offset on a queue of its own: the
// launch may be left by siglongjmp, which keeps its queue and blocks.
void readPastBlock(void (*launch)(const char*, char*)) {
  vuskQueue_t queue = nullptr;
  void* dev = nullptr;
  void* out = nullptr;
  if (vuskQueueCreate(&queue) != vuskSuccess || vuskMalloc(&dev, 13) != vuskSuccess ||
      vuskMalloc(&out, 8) != vuskSuccess || __keshPushCallConfiguration({1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue) != 0) {
    say("set-up failed\n");
    return;
  }
  launch(static_cast<char*>(dev), static_cast<char*>(out));
  vuskQueueSync(queue);
}
void peekPast(const char* dev, char* out) { rawk::peek(dev, g_offset, 1, out); }
void peekPastWhenOpen(const char* dev, char* out) { rawk::peekWhenOpen(dev, g_offset, out); }

std::thread g_gated;  // the g action's kernel

void act(const char* a);

// Runs the action on this thread and another at once.
void actTwice(const char* a) {
  g_meet = true;
  std::thread other([a] {
    t_quiet = true;
    act(a);
  });
  act(a);
  other.join();
  g_meet = false;
  say("the other thread is back\n");
}

void act(const char* a) {
  const auto tell = [](const char* s) {
    if (!t_quiet) say(s);
  };
  switch (*a) {
    case 'r': raise(SIGSEGV); break;
    case 'k': kill(getpid(), SIGSEGV); break;
    case 'f':
      mprotect(g_page, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE);
      *static_cast<volatile char*>(g_page) = 1;
      break;
    case 'w': *g_wild = 1; break;
    case 'n':
      if (sigsetjmp(t_jump, 1) == 0) {
        *g_wild = 1;
        tell("not recovered\n");
      } else {
        tell("recovered\n");
      }
      break;
    case 'q': {
      siginfo_t info;
      std::memset(&info, 0, sizeof info);
      info.si_signo = SIGSEGV;
      info.si_code = SEGV_MAPERR;
      info.si_addr = kHostAddress;
      syscall(SYS_rt_sigqueueinfo, getpid(), SIGSEGV, &info);
      break;
    }
    case 'a': {
      void* block = nullptr;
      if (vuskMalloc(&block, 64) != vuskSuccess || vuskFree(block) != vuskSuccess) tell("allocation failed\n");
      break;
    }
    case 'd':
      if (sigsetjmp(t_jump, 1) == 0) {
        readPastBlock(&peekPast);
        tell("no fault\n");
      } else {
        tell("recovered\n");
      }
      break;
    case 'h': {
      void* dev = nullptr;
      if (vuskMalloc(&dev, 13) != vuskSuccess) {
        tell("set-up failed\n");
        break;
      }
      if (sigsetjmp(t_jump, 1) == 0) {
        g_sink = static_cast<volatile const char*>(dev)[g_offset];
        tell("no fault\n");
      } else {
        tell("recovered\n");
      }
      break;
    }
    case 's': {
      g_alt_stack = static_cast<char*>(std::malloc(kAltStackBytes));
      stack_t st;
      std::memset(&st, 0, sizeof st);
      st.ss_sp = g_alt_stack;
      st.ss_size = kAltStackBytes;
      if (sigaltstack(&st, nullptr) != 0) tell("sigaltstack failed\n");
      break;
    }
    case 'g': {
      g_gated = std::thread([] { readPastBlock(&peekPastWhenOpen); });
      for (int i = 0; i < 10000 && !rawk::g_gate_waiting; ++i) usleep(1000);
      break;
    }
    case 'T': actTwice(a + 1); break;
  }
  const char line[] = {'a', 'f', 't', 'e', 'r', ' ', *a, '\n', '\0'};
  tell(line);
}

// Reads past a 13-byte block from a kernel (the g action's, when there is
// one): in the checking mode it must stop the process at the access with the
// report.
void deviceFault() {
  g_device_phase = 1;
  if (g_gated.joinable()) {
    rawk::g_gate_open = true;
    g_gated.join();
  } else if (g_offset == 13) {
    readPastBlock(&peekPast);
  }
}

CHILD_TEST(MemoryCheckSignalsChild, HostDisposition) {
  std::fflush(stdout);  // the framework's banner first: the lines below bypass stdio
  const DispositionCase& c = kCases[std::atoi(std::getenv("DISPOSITION_CASE"))];
  const bool mode = std::getenv("CHECK") != nullptr;
  g_offset = mode ? 13 : 12;
  g_body = c.body;
  g_page = static_cast<char*>(
      mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(g_page, MAP_FAILED);
  switch (c.start) {
    case Start::Stacked: installStacked(c, mode); break;
    case Start::Rearmed:
    case Start::RearmedAfterLoad:
      installHostHandler(c);
      if (mode) emu::setMemoryCheck(true);
      [[fallthrough]];
    case Start::Handler:
    case Start::AfterLoad: installHostHandler(c); [[fallthrough]];
    default:
      if (mode) emu::setMemoryCheck(true);  // after the host's handler: the mode's comes in front of it
  }
  for (const char* a = c.actions; *a; ++a) {
    act(a);
    if (*a == 'T' && a[1]) ++a;
  }
  say("went on\n");
  deviceFault();
  if (mode) say("not stopped\n");
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What stacked handlers say without the mode: the newest first.
std::string stackedOutput(int handlers) {
  std::string out;
  for (int k = handlers; k >= 1; --k) out += "handler " + std::to_string(k) + "\n";
  return out;
}

TEST(MemoryCheckSignals, HostDispositionMeetsItsSignalsAsWithoutTheMode) {
#ifdef TEST_TSAN
  GTEST_SKIP() << "the thread sanitizer handles the fault signal itself";
#endif
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const DispositionCase& c = kCases[i];
    SCOPED_TRACE(c.what);
    ovra_test::ChildOptions options;
    options.env = {{"DISPOSITION_CASE", std::to_string(i)}};
    if (c.start == Start::Ignored) options.ignored_signals = {SIGSEGV};
    options.timeout_seconds = 10;
    const ovra_test::ChildResult plain = ovra_test::runInChild("MemoryCheckSignalsChild.HostDisposition", options);
    options.env.emplace_back("CHECK", "1");
    if (c.start == Start::AfterLoad || c.start == Start::RearmedAfterLoad)
      options.env.emplace_back("VUSK_MEMCHECK", "1");
    const ovra_test::ChildResult checked = ovra_test::runInChild("MemoryCheckSignalsChild.HostDisposition", options);
    EXPECT_FALSE(plain.timed_out) << plain.out << plain.err;
    if (checked.timed_out) {
      ADD_FAILURE() << "the host's handler ran without end:\n" << checked.out.substr(0, 400);
      continue;
    }
    // Without a handler of the host's, or where the host's chains to what it
    // replaced, the sanitizer's meets the signal.
    const bool own = c.start == Start::Handler || !kAsan;
    const std::string plain_out = c.plain_out ? c.plain_out : stackedOutput(c.handlers);
    if (own) {
      EXPECT_EQ(plain.out, plain_out) << plain.err;
      EXPECT_EQ(plain.term_signal, c.plain_signal) << plain.err;
      if (!c.plain_signal) {
        EXPECT_EQ(plain.exit_code, 0) << plain.err;
      }
    }
    // The mode's run: the same lines, then (when the host went on) the device
    // fault's report, which stops it. Each device fault is reported.
    const size_t went_on = checked.out.find("went on\n");
    const std::string host_part =
        went_on == std::string::npos ? checked.out : checked.out.substr(0, went_on + std::strlen("went on\n"));
    // (Clipped: a handler that runs without end says so many times.)
    EXPECT_EQ(host_part.substr(0, 4096), c.checked_out ? std::string(c.checked_out) : plain.out) << checked.err;
    const size_t faults =
        occurrences(c.actions, "d") + occurrences(c.actions, "h") + (went_on != std::string::npos ? 1 : 0);
    EXPECT_EQ(occurrences(checked.err, "device memory fault"), faults) << checked.err;
    EXPECT_EQ(occurrences(checked.err, "device memory fault: host code"), occurrences(c.actions, "h")) << checked.err;
    EXPECT_EQ(occurrences(checked.err, "stays in front of the mode's"), c.in_front ? 1u : 0u) << checked.err;
    // What lay behind a handler installed before the mode is beyond the
    // mode's knowing: a chain back to it ends in the default action, not in
    // the sanitizer's handler.
    const bool behind_known = !(kAsan && c.start == Start::Rearmed);
    if (went_on == std::string::npos) {
      if (behind_known) {
        EXPECT_EQ(checked.exit_code, plain.exit_code) << checked.err;
        EXPECT_EQ(checked.term_signal, plain.term_signal) << checked.err;
      }
      continue;
    }
    EXPECT_NE(checked.err.find("device memory fault: kernel raw_peek"), std::string::npos) << checked.err;
    EXPECT_EQ(checked.out.find("not stopped"), std::string::npos);
    EXPECT_EQ(checked.out.find("returned"), std::string::npos) << checked.out;
    if (own) {
      EXPECT_EQ(checked.term_signal, SIGSEGV) << checked.out << checked.err;
    }
  }
}

// The mode's handler installed at load (VUSK_MEMCHECK=1), or switched on after
// the host's handler. The child sends itself the signal twice (raise, kill)
// with or without a host handler that counts and returns (installed before the
// mode is switched on, or after the library installed its handler at load,
// then the mode is switched on again) or with the signal ignored from the
// start, then reads past a block. The child says so after each signal, so a
// signal taken at the wrong one shows.
enum class HostHandler { None, Before, After, Ignored };
int g_host_signals = 0;
void countSignal(int) { ++g_host_signals; }
void installCounter() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &countSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

CHILD_TEST(MemoryCheckChild, SentSignals) {
  std::fflush(stdout);  // the framework's banner first: the lines below bypass stdio
  const auto host = static_cast<HostHandler>(std::atoi(std::getenv("HOST_HANDLER")));
  const bool mode = std::getenv("CHECK") != nullptr;
  if (host == HostHandler::Before || host == HostHandler::After) {
    installCounter();
    if (mode) emu::setMemoryCheck(true);
  }
  raise(SIGSEGV);
  sayNumber("after raise: ", g_host_signals, " signals\n");
  kill(getpid(), SIGSEGV);
  sayNumber("went on after ", g_host_signals, " signals\n");
  if (mode) deviceFault();
}

TEST(MemoryCheck, SignalsThatAreNotDeviceFaultsGoOnAsWithoutTheMode) {
#ifdef TEST_TSAN
  GTEST_SKIP() << "the thread sanitizer handles the fault signal itself";
#endif
  for (HostHandler host : {HostHandler::None, HostHandler::Before, HostHandler::After, HostHandler::Ignored}) {
    SCOPED_TRACE("host handler " + std::to_string(static_cast<int>(host)));
    ovra_test::ChildOptions options;
    options.env = {{"HOST_HANDLER", std::to_string(static_cast<int>(host))}};
    if (host == HostHandler::Ignored) options.ignored_signals = {SIGSEGV};
    const ovra_test::ChildResult plain = ovra_test::runInChild("MemoryCheckChild.SentSignals", options);
    // Before: the mode switched on after the host's handler; else from the
    // environment, the handler installed at load.
    options.env.emplace_back("CHECK", "1");
    if (host != HostHandler::Before) options.env.emplace_back("VUSK_MEMCHECK", "1");
    const ovra_test::ChildResult checked = ovra_test::runInChild("MemoryCheckChild.SentSignals", options);
    const bool handled = host == HostHandler::Before || host == HostHandler::After;
    if (!handled && kAsan) {
      // The sanitizer's handler meets the signal in both.
      EXPECT_EQ(checked.out, plain.out);
      EXPECT_EQ(checked.exit_code, plain.exit_code) << checked.err;
      EXPECT_EQ(checked.term_signal, plain.term_signal) << checked.err;
      continue;
    }
    if (host == HostHandler::None) {
      // The first signal ends both processes alike, and is no device fault.
      EXPECT_EQ(plain.term_signal, SIGSEGV) << plain.out << plain.err;
      EXPECT_EQ(plain.out, "");
      EXPECT_EQ(checked.term_signal, SIGSEGV) << checked.out << checked.err;
      EXPECT_EQ(checked.out, "");
      EXPECT_EQ(checked.err.find("device memory fault"), std::string::npos) << checked.err;
      continue;
    }
    const std::string expected = handled ? "after raise: 1 signals\nwent on after 2 signals\n"
                                         : "after raise: 0 signals\nwent on after 0 signals\n";
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out, expected);
    ASSERT_EQ(checked.out.rfind(expected, 0), 0u) << checked.out << checked.err;
    // The handler is still there for the device fault that follows.
    EXPECT_NE(checked.err.find("device memory fault: kernel raw_peek accessed the address "), std::string::npos)
        << checked.err;
    EXPECT_EQ(checked.out.find("not stopped"), std::string::npos);
    EXPECT_EQ(checked.term_signal, SIGSEGV);
  }
}

// A fork while another thread holds the lock the mode's handler takes (as a
// thread taking a SIGSEGV of its own may at any moment): the child's first
// SIGSEGV meets the host's handler, and the child goes on.
void holdAWhile(void* held) {
  static_cast<std::atomic<bool>*>(held)->store(true);
  usleep(300 * 1000);
}

CHILD_TEST(MemoryCheckChild, ForkWhileTheHandlerLockIsHeld) {
  installCounter();
  emu::setMemoryCheck(true);
  std::atomic<bool> held{false};
  std::thread holder([&held] { vusk_emu::withSignalLockHeld(&holdAWhile, &held); });
  while (!held.load()) sched_yield();
  const pid_t pid = fork();
  if (pid == 0) {
    raise(SIGSEGV);
    _exit(g_host_signals == 1 ? 0 : 2);
  }
  holder.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1000 && (done = waitpid(pid, &status, WNOHANG)) == 0; ++i) usleep(10 * 1000);
  if (done == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the child hung at its first SIGSEGV";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST(MemoryCheck, AForkChildNeverStartsWithTheHandlersLockHeld) {
#ifdef TEST_TSAN
  GTEST_SKIP() << "the thread sanitizer handles the fault signal itself";
#endif
  const ovra_test::ChildResult child = ovra_test::runInChild("MemoryCheckChild.ForkWhileTheHandlerLockIsHeld");
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.out << child.err;
}

}  // namespace
