/*
 * Runs one test of this same program in a forked, re-executed copy and collects what it wrote.
 * runInChild makes a temporary working directory and builds the argument and environment arrays
 * before fork. It connects standard output to a pipe or pseudo-terminal and standard error to a
 * pipe, polls both until they close or the deadline passes, then reaps the child. The returned
 * ChildResult owns the working directory and removes it when destroyed or overwritten by a move.
 * Inside the child, a static object replaces the framework's result printer with one that reports
 * only failures.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace ovra_test {

// Only presence matters; the marker's value is never read.
bool isChildProcess() { return std::getenv(kChildMarker) != nullptr; }

namespace {

// In a child the framework's report would mix with the body's output; keep
// only failures, on standard error.
class FailurePrinter : public testing::EmptyTestEventListener {
  void OnTestPartResult(const testing::TestPartResult& result) override {
    // Passing parts are dropped; file_name can be null, so "?" is printed in its place.
    if (!result.failed()) return;
    std::fprintf(stderr, "%s:%d: child failure\n%s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.summary());
  }
};

struct QuietChildReport {
  // Runs at static initialization, before the tests start, so the default printer never writes
  // into the child's output.
  QuietChildReport() {
    if (!isChildProcess()) return;
    testing::TestEventListeners& listeners = testing::UnitTest::GetInstance()->listeners();
    // Release hands back ownership of the default printer, so it is deleted here; Append takes
    // ownership of the new printer.
    delete listeners.Release(listeners.default_result_printer());
    listeners.Append(new FailurePrinter);
  }
};
const QuietChildReport quiet_child_report;

// Compares only strlen(prefix) characters: "OVRA_X=1" against "OVRA_" compares 5 and matches.
bool startsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

std::string makeWorkdir() {
  // mkdtemp rewrites the trailing XXXXXX in place, which is why the string's own buffer is passed;
  // an empty result signals failure to the caller.
  std::string pattern = (std::filesystem::temp_directory_path() / "ovra_child_XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return std::string();
  return pattern;
}

// Resets to -1 so a second call on the same descriptor does nothing; the cleanup paths below rely
// on this.
void closeFd(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// Everything the child needs is prepared before fork: after it, only
// async-signal-safe calls run.
struct Spawn {
  std::vector<std::string> args;
  std::vector<std::string> envs;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

}  // namespace

// workdir starts empty, so the assignment removes no directory before taking other's.
ChildResult::ChildResult(ChildResult&& other) noexcept { *this = std::move(other); }

// The directory this object owns is removed before it takes other's, and other's path is cleared
// so exactly one object deletes each directory; removal errors are swallowed through the
// error_code.
ChildResult& ChildResult::operator=(ChildResult&& other) noexcept {
  if (this == &other) return *this;
  if (!workdir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workdir, ec);
  }
  exit_code = other.exit_code;
  term_signal = other.term_signal;
  timed_out = other.timed_out;
  out = std::move(other.out);
  err = std::move(other.err);
  workdir = std::move(other.workdir);
  other.workdir.clear();
  return *this;
}

ChildResult::~ChildResult() {
  if (workdir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(workdir, ec);
}

std::string ChildResult::readFile(const std::string& name) const {
  // A missing file leaves the stream unopened, the copy below yields nothing, and the result is
  // "".
  std::ifstream in(workdir + "/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildResult::hasFile(const std::string& name) const {
  return std::filesystem::exists(workdir + "/" + name);
}

ChildResult runInChild(const std::string& test_name, std::vector<std::pair<std::string, std::string>> env) {
  ChildOptions options;
  options.env = std::move(env);
  return runInChild(test_name, options);
}

ChildResult runInChild(const std::string& test_name, const ChildOptions& options) {
  ChildResult result;
  result.workdir = makeWorkdir();
  if (result.workdir.empty()) {
    result.err = "cannot create a working directory";
    return result;
  }

  Spawn spawn;
  // The exact test name as filter runs that single case; color off keeps escape codes out of the
  // captured text.
  spawn.args = {"/proc/self/exe", "--gtest_filter=" + test_name, "--gtest_color=no"};
  // Copies the parent's environment without OVRA_ and VUSK_ variables, so the child sees only what
  // options.env sets; an OVRA_MIN_LOG_LEVEL in the parent is dropped.
  for (char** e = environ; *e != nullptr; ++e) {
    if (startsWith(*e, "OVRA_") || startsWith(*e, "VUSK_")) continue;
    // The child runs its one case whatever shard the parent program is.
    if (startsWith(*e, "GTEST_TOTAL_SHARDS=") || startsWith(*e, "GTEST_SHARD_INDEX=") ||
        startsWith(*e, "GTEST_SHARD_STATUS_FILE="))
      continue;
    spawn.envs.emplace_back(*e);
  }
  spawn.envs.push_back(std::string(kChildMarker) + "=1");
  for (const auto& kv : options.env) spawn.envs.push_back(kv.first + "=" + kv.second);
  // argv and envp point into the strings held by args and envs, which are not changed after this
  // and live until the function returns.
  for (auto& a : spawn.args) spawn.argv.push_back(a.data());
  spawn.argv.push_back(nullptr);
  for (auto& e : spawn.envs) spawn.envp.push_back(e.data());
  spawn.envp.push_back(nullptr);

  int out_read = -1, out_write = -1, err_pipe[2] = {-1, -1};
  std::string pty_slave;
  if (options.stdout_on_pty) {
    // O_NOCTTY keeps the parent from taking the terminal as its controlling one; grantpt and
    // unlockpt must succeed before the slave side can be opened in the child.
    out_read = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[256] = {0};
    if (out_read < 0 || grantpt(out_read) != 0 || unlockpt(out_read) != 0 ||
        ptsname_r(out_read, name, sizeof(name)) != 0) {
      closeFd(&out_read);
      result.err = "cannot open a pseudo-terminal";
      return result;
    }
    pty_slave = name;
  } else {
    int p[2];
    // O_CLOEXEC keeps stray pipe ends out of the executed program; dup2 onto descriptors 1 and 2
    // gives copies without that flag.
    if (pipe2(p, O_CLOEXEC) != 0) {
      result.err = "cannot create a pipe";
      return result;
    }
    out_read = p[0];
    out_write = p[1];
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    closeFd(&out_read);
    closeFd(&out_write);
    result.err = "cannot create a pipe";
    return result;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    closeFd(&out_read);
    closeFd(&out_write);
    closeFd(&err_pipe[0]);
    closeFd(&err_pipe[1]);
    result.err = "fork failed";
    return result;
  }
  if (pid == 0) {
    // Exit codes 126 (chdir) and 125 (slave open) mark setup failures before exec, 127 a failed
    // execve; the parent sees them as exit_code.
    if (chdir(result.workdir.c_str()) != 0) _exit(126);
    if (options.stdout_on_pty) {
      const int slave = open(pty_slave.c_str(), O_RDWR | O_NOCTTY);
      if (slave < 0) _exit(125);
      struct termios tio;
      if (tcgetattr(slave, &tio) == 0) {
        tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);  // bytes as written, no "\r\n"
        tcsetattr(slave, TCSANOW, &tio);
      }
      dup2(slave, STDOUT_FILENO);
      if (slave != STDOUT_FILENO) close(slave);
    } else {
      dup2(out_write, STDOUT_FILENO);
    }
    dup2(err_pipe[1], STDERR_FILENO);
    // SIG_IGN survives execve, so the new program starts with these signals ignored.
    for (int sig : options.ignored_signals) signal(sig, SIG_IGN);
    execve("/proc/self/exe", spawn.argv.data(), spawn.envp.data());
    _exit(127);
  }

  // The parent must close its write ends, or the reads would never see end of file after the child
  // exits.
  closeFd(&out_write);
  closeFd(&err_pipe[1]);
  int err_read = err_pipe[0];

  // With the default 60 seconds, each pass polls for at most the milliseconds still left.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  char buf[4096];
  while (out_read >= 0 || err_read >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // After SIGKILL the loop ends and waitpid below reaps the child, so term_signal becomes
    // SIGKILL and exit_code stays -1.
    if (left <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    struct pollfd fds[2];
    int n = 0;
    int out_index = -1, err_index = -1;
    if (out_read >= 0) {
      fds[n] = {out_read, POLLIN, 0};
      out_index = n++;
    }
    if (err_read >= 0) {
      fds[n] = {err_read, POLLIN, 0};
      err_index = n++;
    }
    const int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(left));
    if (ready < 0) {
      // An interrupted poll retries with a recomputed remaining time.
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int* fd = i == out_index ? &out_read : &err_read;
      std::string* sink = i == out_index ? &result.out : &result.err;
      // One read of up to 4096 bytes per ready descriptor per pass; longer output arrives over
      // several passes.
      const ssize_t got = read(*fd, buf, sizeof(buf));
      if (got > 0) {
        sink->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);  // end of output (a pseudo-terminal reports EIO)
      }
    }
    (void)err_index;
  }
  closeFd(&out_read);
  closeFd(&err_read);

  int status = 0;
  // Retries only on EINTR; any other waitpid failure leaves status 0.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.term_signal = WTERMSIG(status);

  // The framework's main announces itself before any test runs.
  static const char kBanner[] = "Running main() from ";
  // When out starts with the banner, everything through the first newline is dropped, or all of
  // out if there is no newline.
  if (result.out.compare(0, sizeof(kBanner) - 1, kBanner) == 0) {
    const size_t eol = result.out.find('\n');
    result.out.erase(0, eol == std::string::npos ? result.out.size() : eol + 1);
  }
  return result;
}

}  // namespace ovra_test
