#ifndef OVRA_TESTS_SUPPORT_CHILD_PROCESS_H_
#define OVRA_TESTS_SUPPORT_CHILD_PROCESS_H_
// Runs a test body in a fresh process with chosen environment variables.
//
// Library state that reads the environment does so once per process (some of
// it when the library is loaded), so environment cases re-execute the test
// program itself (/proc/self/exe) with --gtest_filter naming one child-only
// test and the variables set. The parent then asserts on what the child wrote.
//
//   CHILD_TEST(LoggerChild, InfoLine) { LOG_INFO << "hello"; }
//
//   TEST(Logger, InfoLine) {
//     ovra_test::ChildResult r = ovra_test::runInChild("LoggerChild.InfoLine", {{"OVRA_MIN_LOG_LEVEL", "1"}});
//     EXPECT_EQ(r.exit_code, 0) << r.err;
//     EXPECT_EQ(r.out, "");
//   }
//
// A child-only test skips itself unless the marker variable is set; its suite
// name ends in "Child", which CTest does not register. The child starts with every OVRA_* and
// VUSK_* variable removed, runs in a fresh empty working directory, and its
// standard output holds only what the body wrote (the test framework's own
// report is silenced in the child; failures go to standard error).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace ovra_test {

// Set in the child's environment.
constexpr const char* kChildMarker = "OVRA_TEST_CHILD_PROCESS";

bool isChildProcess();

struct ChildOptions {
  explicit ChildOptions() = default;  // not an aggregate: {{"VAR", "value"}} means the env overload
  // Variables set in the child (after OVRA_* and VUSK_* are removed).
  std::vector<std::pair<std::string, std::string>> env;
  // Standard output on a pseudo-terminal (output post-processing off, so the
  // bytes arrive as written) instead of a pipe.
  bool stdout_on_pty = false;
  int timeout_seconds = 60;
  // Signals the child starts with ignored (SIG_IGN outlives exec): as a
  // process set up by a shell's trap, before any library of it loads.
  std::vector<int> ignored_signals;

  // Standard output on a pseudo-terminal, with these variables.
  static ChildOptions onPty(std::vector<std::pair<std::string, std::string>> env = {}) {
    ChildOptions options;
    options.stdout_on_pty = true;
    options.env = std::move(env);
    return options;
  }
};

struct ChildResult {
  ChildResult() = default;
  ChildResult(ChildResult&& other) noexcept;
  ChildResult& operator=(ChildResult&& other) noexcept;
  ChildResult(const ChildResult&) = delete;
  ChildResult& operator=(const ChildResult&) = delete;
  ~ChildResult();  // removes the working directory

  int exit_code = -1;  // the exit status; -1 when the child did not exit normally
  int term_signal = 0;  // the signal that ended the child, if any
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
  std::string workdir;

  // A file the child left in its working directory; "" when missing.
  std::string readFile(const std::string& name) const;
  bool hasFile(const std::string& name) const;
};

// Runs the child-only test named "Suite.Name" of this program in a child.
ChildResult runInChild(const std::string& test_name, const ChildOptions& options = ChildOptions());
ChildResult runInChild(const std::string& test_name, std::vector<std::pair<std::string, std::string>> env);

}  // namespace ovra_test

namespace ovra_test {
constexpr bool isChildSuiteName(const char* s) {
  size_t n = 0;
  while (s[n] != '\0') ++n;
  return n >= 5 && s[n - 5] == 'C' && s[n - 4] == 'h' && s[n - 3] == 'i' && s[n - 2] == 'l' && s[n - 1] == 'd';
}
}  // namespace ovra_test

// Defines a child-only test Suite.Name whose body follows the macro. The
// suite name ends in "Child": CTest leaves such suites out.
#define CHILD_TEST(suite, name)                                                      \
  static_assert(::ovra_test::isChildSuiteName(#suite), "child-only suites end in Child"); \
  static void ovraChildBody_##suite##_##name();                                       \
  TEST(suite, name) {                                                                \
    if (!::ovra_test::isChildProcess()) GTEST_SKIP() << "runs only in a child process"; \
    ovraChildBody_##suite##_##name();                                                 \
  }                                                                                  \
  static void ovraChildBody_##suite##_##name()

namespace ovra_test {
// A fixture whose tests run only inside a child process: elsewhere they skip.
template <typename Fixture>
class ChildOnly : public Fixture {
 protected:
  void SetUp() override {
    if (!isChildProcess()) GTEST_SKIP() << "runs only in a child process";
    Fixture::SetUp();
  }
};
}  // namespace ovra_test

// Defines Fixture.Name, whose body (following the macro) runs in a fresh
// child process as FixtureChild.Name: for a test that needs the library's
// once-per-process state as a new process has it (hooks attached or tables
// built at the first call), so that the whole program also passes when run
// as one process. The file declares the child fixture once:
//
//   using ApiBarrierChild = ovra_test::ChildOnly<ApiBarrier>;
//   FRESH_PROCESS_TEST_F(ApiBarrier, BoolApiAnswersFalse) { ... }
//
// The child's failures fail Fixture.Name and are shown with it.
#define FRESH_PROCESS_TEST_F(fixture, name)                                                    \
  TEST_F(fixture, name) {                                                                      \
    const ::ovra_test::ChildResult child = ::ovra_test::runInChild(#fixture "Child." #name);   \
    EXPECT_EQ(child.exit_code, 0) << child.err;                                                \
  }                                                                                            \
  TEST_F(fixture##Child, name)

#endif  // OVRA_TESTS_SUPPORT_CHILD_PROCESS_H_
