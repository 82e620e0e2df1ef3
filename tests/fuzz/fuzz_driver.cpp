// The random driver: calls entries of the call table with arguments drawn
// from a seeded stream, for a number of calls or seconds, and prints what it
// saw. Call i draws from its own stream (seed, i), so one call replays alone:
//   fuzz_driver --seed S --start I --calls 1 --verbose
// Exit status: 0 when no call showed a fault, 1 otherwise, 2 for bad usage.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "emu_control.h"
#include "fuzz/fuzz.h"

// Present only when a sanitizer runtime is linked in.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

namespace {

// Kept at namespace scope so the crash handlers can print the seed in their replay line; --seed
// overwrites it.
uint64_t g_seed = 1;

// Async-signal-safe report of where the driver was.
void writeWhere(const char* what) {
  char buf[512];
  const char* entry = fuzz::g_current_entry;
  // snprintf reports the length the whole message would need, so a message longer than the buffer
  // yields n >= 512.
  const int n = snprintf(buf, sizeof buf, "\nfuzz: %s in call %llu (%s); replay: --seed %llu --start %llu --calls 1\n",
                         what, static_cast<unsigned long long>(fuzz::g_current_index), entry ? entry : "between calls",
                         static_cast<unsigned long long>(g_seed),
                         static_cast<unsigned long long>(fuzz::g_current_index));
  // The length is clamped to the bytes actually in the buffer: a 600-character message gives n =
  // 600 and writes 511 bytes.
  if (n > 0) (void)!write(2, buf, static_cast<size_t>(n < static_cast<int>(sizeof buf) ? n : sizeof buf - 1));
}

void onSignal(int sig) {
  // SIGBUS and SIGILL are reported under the generic word "signal".
  writeWhere(sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : sig == SIGFPE ? "SIGFPE" : "signal");
  // Restoring the default action before re-raising makes the process end by the original signal,
  // so the parent sees that signal rather than a normal exit.
  signal(sig, SIG_DFL);
  raise(sig);
}

void onTerminate() {
  writeWhere("an escaped exception (std::terminate)");
  // abort raises SIGABRT, which reaches onSignal, so a second line naming SIGABRT follows this one
  // before the process dies.
  abort();
}

// Only reports; the sanitizer runtime ends the process itself after the callback returns.
void onSanitizerDeath() { writeWhere("a sanitizer report"); }

void usage() {
  fprintf(stderr,
          "usage: fuzz_driver [--seed N] [--calls N | --seconds S] [--start I] [--shaped PERCENT]\n"
          "                   [--only SUBSTRING] [--wild-enums] [--live-small-buffers]\n"
          "                   [--limit-pairs | --wide-triples] [--hang-seconds S]\n"
          "                   [--verbose] [--log] [--list]\n");
}

bool parseU64(const char* s, uint64_t* out) {
  char* end = nullptr;
  *out = strtoull(s, &end, 0);
  // Base 0 accepts decimal, 0x hex and leading-0 octal; an empty string or any trailing character
  // makes the parse fail.
  return end != s && *end == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t calls = 0, seconds = 0, start = 0, shaped_share = 50, hang_seconds = 60;
  bool verbose = false, log = false, list = false;
  std::string only;
  fuzz::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Without a following argument, a value flag is a usage error rather than reading past argv.
    const bool has_value = i + 1 < argc;
    uint64_t* target = a == "--seed"           ? &g_seed
                       : a == "--calls"        ? &calls
                       : a == "--seconds"      ? &seconds
                       : a == "--start"        ? &start
                       : a == "--shaped"       ? &shaped_share
                       : a == "--hang-seconds" ? &hang_seconds
                                               : nullptr;
    if (target != nullptr) {
      // The ++i consumes the value, so the loop resumes at the next flag.
      if (!has_value || !parseU64(argv[++i], target)) return usage(), 2;
    } else if (a == "--only" && has_value) {
      only = argv[++i];
    } else if (a == "--wild-enums") {
      options.wild_enums = true;
    } else if (a == "--live-small-buffers") {
      options.live_small_buffers = true;
    } else if (a == "--limit-pairs") {
      options.limit_pairs = true;
    } else if (a == "--wide-triples") {
      options.wide_triples = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--log") {
      log = true;
    } else if (a == "--list") {
      list = true;
    } else {
      return usage(), 2;
    }
  }
  // The two size-mutation modes exclude each other; the summary line below names only one of them.
  if (options.limit_pairs && options.wide_triples) return usage(), 2;
  // With neither bound given the run is 1000 calls; with both, whichever limit is reached first
  // stops the loop.
  if (calls == 0 && seconds == 0) calls = 1000;
  // Every refused call logs an Error line, shown only with --log; the tap
  // still reads them for the lines of escaped exceptions.
  if (!log) setenv("OVRA_MIN_LOG_LEVEL", "ERROR", 1);
  fuzz::installLogTap(log);

  signal(SIGSEGV, onSignal);
  signal(SIGBUS, onSignal);
  signal(SIGFPE, onSignal);
  signal(SIGILL, onSignal);
  signal(SIGABRT, onSignal);
  std::set_terminate(onTerminate);
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(onSanitizerDeath);

  std::vector<const fuzz::Entry*> table, shaped;
  for (const fuzz::Entry& e : fuzz::tableEntries())
    if (e.name.find(only) != std::string::npos) table.push_back(&e);
  for (const fuzz::Entry& e : fuzz::shapedEntries())
    if (e.name.find(only) != std::string::npos) shaped.push_back(&e);
  if (list) {
    for (const auto* group : {&shaped, &table})
      for (const fuzz::Entry* e : *group) printf("%s\n", e->name.c_str());
    return 0;
  }
  if (table.empty() && shaped.empty()) {
    fprintf(stderr, "fuzz: no entry matches '%s'\n", only.c_str());
    return 2;
  }
  // Forcing the share to 100 or 0 keeps runOne from ever being handed an empty list.
  if (table.empty()) shaped_share = 100;
  if (shaped.empty()) shaped_share = 0;
  // What a replay of one call needs besides its seed and index.
  std::string replay_flags = " --shaped " + std::to_string(shaped_share);
  // Single quotes keep a filter with spaces intact when the replay line is pasted into a shell.
  if (!only.empty()) replay_flags += " --only '" + only + "'";
  if (options.wild_enums) replay_flags += " --wild-enums";
  if (options.live_small_buffers) replay_flags += " --live-small-buffers";
  if (options.limit_pairs) replay_flags += " --limit-pairs";
  if (options.wide_triples) replay_flags += " --wide-triples";

  fuzz::setUpEmulator();
  std::vector<std::string> models;
  for (const emu::DeviceModel& m : emu::deviceModels()) models.push_back(m.name);

  // A call that does not return is a fault too.
  std::atomic<uint64_t> progress{0};
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    // Starting from the largest value makes the first sample always count as progress, so the hang
    // timer begins at the first check.
    uint64_t last = ~uint64_t{0};
    auto since = std::chrono::steady_clock::now();
    while (!done.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const uint64_t now = progress.load();
      if (now != last) {
        last = now;
        since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - since > std::chrono::seconds(hang_seconds)) {
        writeWhere("a hang");
        // _exit ends the process at once, without unwinding the stuck main thread; status 3 keeps
        // hangs apart from faults (1) and usage errors (2).
        _exit(3);
      }
    }
  });

  fuzz::Stats stats;
  const auto t0 = std::chrono::steady_clock::now();
  const auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
  for (uint64_t i = start;; ++i) {
    // Calls are counted from start, so --start 40 --calls 1 runs call 40 only.
    if (calls != 0 && i - start >= calls) break;
    if (seconds != 0 && elapsed() >= static_cast<double>(seconds)) break;
    fuzz::g_current_index = i;
    // The stream depends only on the seed and the index, never on earlier calls, which is what
    // lets a single call replay alone.
    fuzz::Rng rng(g_seed * 0x100000001b3ull ^ (i * 0x9e3779b97f4a7c15ull));
    // This is the first draw from the call's stream; a share of 50 sends about half the calls to
    // the shaped list.
    const bool use_shaped = rng.below(100) < shaped_share;
    // Sanitizer reports of undefined behaviour end the process without a
    // callback: the last line names the call.
    if (verbose) fprintf(stderr, "fuzz: call %llu\n", static_cast<unsigned long long>(i));
    // runOne appends any faults it finds, so the entries from this index onward belong to this
    // call.
    const size_t faults_before = stats.faults.size();
    const bool ok = fuzz::runOne(rng, options, stats, use_shaped ? shaped : table, models);
    if (!ok) {
      for (size_t f = faults_before; f < stats.faults.size(); ++f) {
        // Prefixing the index lets the summary list at the end be matched to replay lines.
        stats.faults[f] = "call " + std::to_string(i) + ": " + stats.faults[f];
        fprintf(stderr, "fuzz: fault: %s\nfuzz: replay: --seed %llu --start %llu --calls 1%s\n",
                stats.faults[f].c_str(), static_cast<unsigned long long>(g_seed), static_cast<unsigned long long>(i),
                replay_flags.c_str());
      }
    }
    // Counted after each call, including failed ones, so the watchdog sees progress whenever a
    // call returns.
    progress.fetch_add(1);
  }
  // The watchdog notices the flag within one 200 ms sleep, so the join returns soon.
  done.store(true);
  watchdog.join();

  const double secs = elapsed();
  printf("fuzz: seed %llu, %llu calls in %.1f s (%.0f calls/s)\n", static_cast<unsigned long long>(g_seed),
         static_cast<unsigned long long>(stats.calls), secs, secs > 0 ? static_cast<double>(stats.calls) / secs : 0.0);
  printf("fuzz: %llu built from valid shapes (%llu with %s changed), %llu host path only, "
         "%llu successes checked on the queue\n",
         static_cast<unsigned long long>(stats.shaped), static_cast<unsigned long long>(stats.mutated),
         options.limit_pairs ? "a pair of sizes" : options.wide_triples ? "three sizes" : "one field",
         static_cast<unsigned long long>(stats.dry), static_cast<unsigned long long>(stats.synced));
  if (options.wide_triples)
    printf("fuzz: %llu copies of workspace queries asked\n", static_cast<unsigned long long>(stats.copies));
  static const char* kNames[] = {"SUCCESS",        "NOT_INITIALIZED",  "ALLOC_FAILED",
                                 "BAD_PARAM",      "INTERNAL_ERROR",   "MISMATCH",
                                 "EXECUTION_FAILED", "NOT_SUPPORTED", "NUMERICAL_OVERFLOW"};
  for (const auto& s : stats.statuses) {
    // Statuses index the name table directly: -1 means the entry returns bool or void, 3 prints
    // BAD_PARAM, and anything above 8 is unknown.
    const char* name = s.first < 0 ? "(no status: bool or void)" : s.first <= 8 ? kNames[s.first] : "(unknown)";
    printf("fuzz:   %-26s %llu\n", name, static_cast<unsigned long long>(s.second));
  }
  uint64_t entries_ok = 0;
  // Counts entries with at least one success; the denominator is every entry that passed the
  // filter, whether or not it was called.
  for (const auto& s : stats.success) entries_ok += s.second > 0 ? 1 : 0;
  printf("fuzz: %llu of %zu entry points returned SUCCESS at least once\n",
         static_cast<unsigned long long>(entries_ok), table.size() + shaped.size());
  // Shaped entries are listed even with zero successes, showing which families never reached
  // device code.
  for (const fuzz::Entry* e : shaped) {
    const auto it = stats.success.find(e->name);
    printf("fuzz:   %-44s %llu successes\n", e->name.c_str(),
           static_cast<unsigned long long>(it == stats.success.end() ? 0 : it->second));
  }
  printf("fuzz: %zu faults\n", stats.faults.size());
  for (const std::string& f : stats.faults) printf("fuzz:   %s\n", f.c_str());
  // Hangs and crashes never reach this line; their status comes from _exit or the signal.
  return stats.faults.empty() ? 0 : 1;
}
