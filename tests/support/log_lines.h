#ifndef OVRA_TESTS_SUPPORT_LOG_LINES_H_
#define OVRA_TESTS_SUPPORT_LOG_LINES_H_
// Exact log lines in tests: a fixed clock for the time head, the expected
// bytes of a plain line, and a fixture that captures this thread's lines.
//
//   class MyTest : public ovra_test::CapturedLogTest {};
//   TEST_F(MyTest, X) { ...; EXPECT_EQ(logText(), ovra_test::errorLine("[ovraFoo] check failed: x > 0. ")); }
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"

namespace ovra_test {

// 2024-06-01 12:00:00 UTC: the head reads [2024-6-1 20:0:0].
inline std::time_t fixedClock() { return 1717243200; }
inline const std::string& fixedHead() {
  static const std::string head = "[2024-6-1 20:0:0] ";
  return head;
}

// A plain (uncoloured) line as the file and a piped screen get it.
inline std::string logLine(const std::string& tag, const std::string& body) {
  return fixedHead() + "[OVRA] " + tag + body + "\n";
}
inline std::string infoLine(const std::string& body) { return logLine("[Info]: ", body); }
inline std::string warningLine(const std::string& body) { return logLine("[Warning]: ", body); }
inline std::string errorLine(const std::string& body) { return logLine("[Error]: ", body); }
inline std::string vlogLine(const std::string& body) { return logLine("[Vlog]: ", body); }

// Every line of a log text with its time head and module removed
// ("[Error]: ..."), for tests that do not fix the clock.
inline std::vector<std::string> logBodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] [OVRA] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 9));
  }
  return out;
}

// Captures the lines this thread logs during a test, with the fixed clock.
class CapturedLogTest : public ::testing::Test {
 protected:
  void SetUp() override { quill_extra::setClockForTesting(fixedClock); }
  void TearDown() override { quill_extra::setClockForTesting(nullptr); }
  std::string logText() const { return log_.text(); }
  quill_extra::ScopedLogCapture log_;
};

}  // namespace ovra_test

#endif  // OVRA_TESTS_SUPPORT_LOG_LINES_H_
