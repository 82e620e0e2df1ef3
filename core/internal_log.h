#ifndef OVRA_EXTRA_CORE_INTERNAL_LOG_H_
#define OVRA_EXTRA_CORE_INTERNAL_LOG_H_
// Verbose-log gate, the stream-style log class that writes to standard error,
// and the text builders of failed comparison checks.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ovra_extra {
namespace internal {

// Stream-style message: "<local time>.<us>: <I|W|E|F> <file>:<line>] <text>"
// on standard error, when the severity reaches OVRA_MIN_LOG_LEVEL (an integer).
class LogMessage : public std::basic_ostringstream<char> {
 public:
  LogMessage(const char* fname, int line, int severity);
  ~LogMessage() override;

  // Whether a verbose statement of this verbosity in this source file is on.
  static bool VmoduleActivated(const char* fname, int level);
  // OVRA_MIN_VLOG_LEVEL, read once.
  static int64_t MinVLogLevel();

 protected:
  void GenerateLogMessage();

 private:
  const char* fname_;
  int32_t line_;
  int32_t severity_;
};

// Builds a LogMessage, inserts the text and lets it emit.
void LogString(const char* fname, int line, int severity, const std::string& message);

int64_t MinVLogLevelFromEnv();
int64_t MinLogLevelFromEnv();
// A decimal int read from text[0, len) as an input stream reads it: leading
// blanks skipped, stops at the first character that cannot continue the
// number; no number gives 0, out of range gives the nearest limit.
int parseEnvInt(const char* text, size_t len);

// Per-file verbosity map of OVRA_CPP_VMODULE ("key=value,key=value").
struct VmoduleKeyHash {
  size_t operator()(std::string_view key) const noexcept;
};
using VmoduleMap = std::unordered_map<std::string_view, int, VmoduleKeyHash>;
// Parses the variable's text. The keys point into *storage, which must
// outlive the map.
VmoduleMap parseVmodule(const std::string& storage);
// The key of a source path: the last component, cut before its first '.'.
std::string_view vmoduleKeyOfFile(const char* fname);

// Verbose call-site cache: -1 undecided, 0 off, 1 on.
bool initVlogSite(std::atomic<signed char>* site, const char* fname, int verbosity);
inline bool vlogSiteOn(std::atomic<signed char>& site, const char* fname, int verbosity) {
  const signed char state = site.load(std::memory_order_relaxed);
  if (__builtin_expect(state >= 0, 1)) return state != 0;
  return initVlogSite(&site, fname, verbosity);
}

// Lets the conditional of VLOG swallow the stream expression.
struct LogVoidify {
  void operator&(std::ostream&) {}
};

// Text of a failed comparison: "Check failed: <expr> (<v1> vs. <v2>)".
class CheckOpMessageBuilder {
 public:
  explicit CheckOpMessageBuilder(const char* exprtext);
  ~CheckOpMessageBuilder();
  CheckOpMessageBuilder(const CheckOpMessageBuilder&) = delete;
  CheckOpMessageBuilder& operator=(const CheckOpMessageBuilder&) = delete;

  std::ostream* ForVar1() { return stream_; }
  std::ostream* ForVar2();
  // The whole text as a new string owned by the caller.
  std::string* NewString();

 private:
  std::ostringstream* stream_;
};

template <typename T>
void MakeCheckOpValueString(std::ostream* os, const T& v) {
  (*os) << v;
}
template <>
void MakeCheckOpValueString(std::ostream* os, const char& v);
template <>
void MakeCheckOpValueString(std::ostream* os, const signed char& v);
template <>
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v);
template <>
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t& v);

}  // namespace internal
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_INTERNAL_LOG_H_
