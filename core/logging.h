#ifndef OVRA_EXTRA_CORE_LOGGING_H_
#define OVRA_EXTRA_CORE_LOGGING_H_
// The library's one log facility.
//
//   LOG_INFO << "text";            one line, level Info, screen and log file
//   LOG_WARNING / LOG_ERROR / LOG_FATAL (Fatal only selects the tag)
//   VLOG(5) << "detail";           verbose line, decided once per call site
//
// A line is "[Y-M-D h:m:s] [OVRA] [Tag]: text\n" (UTC+8 wall clock, no leading
// zeros); line feeds inside the text become blanks. See docs/internals.md.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <ostream>
#include <sstream>
#include <streambuf>
#include <string>

#include "internal_log.h"

namespace quill_extra {

// Levels select the tag and take part in the minimum-level filter.
enum LogLevel : int {
  kLevelInfo = 0,
  kLevelWarning = 1,
  kLevelError = 2,
  kLevelFatal = 3,
  kLevelVlog = 4,
  kLevelTrelk = 5,
};

// Output modes.
enum LogMode : int {
  kModeFile = 2,
  kModeScreen = 3,
  kModeBoth = 4,
};

// One log statement: built by the statement, filled through stream(), emitted
// by the destructor at the end of the statement.
class LogMessage {
 public:
  // line, tail and fourth belong to the statement's fixed form; nothing reads them.
  LogMessage(std::string file, int line, int mode, int level, std::string module, bool head, bool tail,
             bool newline, bool fourth);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostringstream& stream() { return body_; }

  // The time head "[Y-M-D h:m:s] " of the current time (empty when the time
  // cannot be broken down).
  static std::string getTime();
  void printHead(bool colour);

 private:
  std::string file_;
  int32_t mode_;
  int32_t level_;
  std::string module_;
  bool head_;
  bool newline_;
  std::ostringstream body_;
  std::string screen_text_;
  std::string file_text_;
};

// The process-wide logger, created on first use and destroyed at exit.
class quillSingleton {
 public:
  static quillSingleton& get();
  // True when the logger is set up and the module is enabled; never creates
  // the logger.
  static bool isModuleEnabled(const std::string& module);

  static std::atomic<int32_t> quillSingletonInitFlag_;
  // True once the logger has been destroyed at process exit.
  static bool destroyed() { return destroyed_.load(std::memory_order_acquire); }

  int32_t minLevel() const { return min_level_; }
  bool colour() const { return colour_; }
  bool onlyShow() const { return only_show_; }

  // Writes one message's texts under the logger mutex.
  void write(int mode, bool newline, const std::string& file_text, const std::string& screen_text);
  // Replaces the calling thread's screen destination; see redirectPrintStream.
  std::streambuf* redirect(std::streambuf* buf);

  quillSingleton(const quillSingleton&) = delete;
  quillSingleton& operator=(const quillSingleton&) = delete;

 private:
  quillSingleton();
  ~quillSingleton();

  std::ostream screen_;
  bool file_ready_ = false;
  std::ofstream log_file_;
  int32_t min_level_ = 0;
  bool only_show_ = true;
  bool colour_ = true;
  std::map<std::string, bool> modules_;
  std::mutex mutex_;

  static std::atomic<quillSingleton*> instance_;
  static std::atomic<bool> destroyed_;
};

// Diverts the screen lines of the calling thread into buf and returns the
// destination it replaced; passing that back restores it. Lines of other
// threads are not affected. Prefer ScopedLogCapture.
std::streambuf* redirectPrintStream(std::streambuf* buf);

// Replaces every line feed in *text by a blank.
void clearEnter(std::string* text);

// Unset: default_value; set: true exactly for "1", "ON", "YES", "TRUE" (any case).
bool getBoolEnvVar(const std::string& name, bool default_value);

// The time head of a calendar time t (seconds since the epoch): t + 8 h broken
// down as UTC. Empty when the breakdown fails.
std::string formatTimeHead(std::time_t t);

// Test hook: the clock the time head reads (nullptr: the system clock).
using ClockFn = std::time_t (*)();
void setClockForTesting(ClockFn clock);

// Captures the screen lines of the calling thread for its lifetime (used
// around trial launches whose log is shown only when the trial fails). The
// log file, when enabled, still receives every line as it is emitted, so
// replay() writes the captured text to the screen only.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  // The text captured so far.
  std::string text() const { return buffer_.str(); }
  // Ends the capture (the destructor does it too).
  void stop();
  // Ends the capture and writes the captured text unchanged to the screen.
  void replay(int level = kLevelError);
  // Ends the capture and drops the captured text.
  void discard();

 private:
  std::ostringstream buffer_;
  std::streambuf* previous_ = nullptr;
  bool active_ = false;
};

}  // namespace quill_extra

// Statement forms used throughout the library.
#define OVRA_LOG_AT_LEVEL_(level) \
  ::quill_extra::LogMessage(__FILE__, __LINE__, 4, (level), "OVRA", true, true, true, true).stream()
#define LOG_INFO OVRA_LOG_AT_LEVEL_(::quill_extra::kLevelInfo)
#define LOG_WARNING OVRA_LOG_AT_LEVEL_(::quill_extra::kLevelWarning)
#define LOG_ERROR OVRA_LOG_AT_LEVEL_(::quill_extra::kLevelError)
#define LOG_FATAL OVRA_LOG_AT_LEVEL_(::quill_extra::kLevelFatal)

// The source whose OVRA_CPP_VMODULE key (base name up to its first '.') a
// VLOG site answers to: its own file, unless the file names another before
// its first VLOG. The files of one operator split by stage keep the
// operator's one key that way:
//   #undef OVRA_VLOG_SOURCE
//   #define OVRA_VLOG_SOURCE "transformer_ffn.cpp"
#define OVRA_VLOG_SOURCE __FILE__

// Verbose statement. Each call site keeps its gate answer in its own static
// (vmodule_activated): after the first execution a disabled site costs one
// load and test, and builds nothing.
#define VLOG(verbosity)                                                                      \
  !::ovra_extra::internal::vlogSiteOn(                                                       \
      []() -> ::std::atomic<signed char>& {                                                  \
        static ::std::atomic<signed char> vmodule_activated{-1};                             \
        return vmodule_activated;                                                            \
      }(),                                                                                   \
      OVRA_VLOG_SOURCE, (verbosity))                                                         \
      ? (void)0                                                                              \
      : ::ovra_extra::internal::LogVoidify() &                                               \
            ::quill_extra::LogMessage(__FILE__, __LINE__, 4, ::quill_extra::kLevelVlog, "OVRA", true, \
                                      true, true, true)                                      \
                .stream()

#endif  // OVRA_EXTRA_CORE_LOGGING_H_
