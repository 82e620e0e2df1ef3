/*
 * Implements the library's stderr logging: the minimum log and verbose levels read once from the
 * environment, per-file verbose levels parsed from OVRA_CPP_VMODULE, the format of a message line,
 * the text of check-failure messages, and the default real-time clock. A LogMessage collects text
 * and, when destroyed, prints it if its severity reaches the minimum level. Verbose call sites ask
 * VmoduleActivated and store the answer through initVlogSite. The vmodule table and the clock are
 * built on first use and never freed, so logging during exit still works.
 */
#include "core/internal_log.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/env_time.h"

namespace ovra_extra {
namespace internal {

int parseEnvInt(const char* text, size_t len) {
  std::istringstream in(std::string(text, len));
  int value = 0;
  in >> value;  // no number: 0; out of range: the nearest limit
  return value;
}

namespace {

int64_t envIntOrZero(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable reads as 0.
  if (value == nullptr) return 0;
  return parseEnvInt(value, std::strlen(value));
}

int64_t minLogLevel() {
  // The level is read once on first use; later changes to the environment are ignored.
  static const int64_t level = MinLogLevelFromEnv();
  return level;
}

// Built once and never destroyed, so that a site logging at exit still finds
// it; the text the map points into is kept with it (and stays reachable).
struct EnvVmodule {
  std::string text;
  VmoduleMap map;
};

const VmoduleMap* vmoduleMapFromEnv() {
  const char* value = std::getenv("OVRA_CPP_VMODULE");
  if (value == nullptr) return nullptr;
  EnvVmodule* table = new EnvVmodule{value, {}};
  table->map = parseVmodule(table->text);
  return &table->map;
}

}  // namespace

int64_t MinVLogLevelFromEnv() { return envIntOrZero("OVRA_MIN_VLOG_LEVEL"); }
int64_t MinLogLevelFromEnv() { return envIntOrZero("OVRA_MIN_LOG_LEVEL"); }

size_t VmoduleKeyHash::operator()(std::string_view key) const noexcept {
  size_t hash = 5381;
  // Each char is sign-extended before it is added, so bytes above 0x7f count as negative. For
  // example, "a" hashes to 5381*33+97 = 177670.
  for (char c : key) hash = hash * 33 + static_cast<size_t>(static_cast<signed char>(c));
  return hash;
}

VmoduleMap parseVmodule(const std::string& storage) {
  VmoduleMap map;
  const std::string_view text(storage);
  size_t start = 0;
  while (true) {
    // For example, "foo=2,bar=1" maps foo to 2 and bar to 1. A repeated key keeps its last value,
    // and once no '=' remains, parsing ends.
    const size_t eq = text.find('=', start);
    if (eq == std::string_view::npos) break;
    const std::string_view key = text.substr(start, eq - start);
    const size_t comma = text.find(',', eq + 1);
    const size_t value_end = comma == std::string_view::npos ? text.size() : comma;
    // The value text runs from after '=' to the next comma or the end; text that is not a number
    // gives 0.
    map[key] = parseEnvInt(text.data() + eq + 1, value_end - eq - 1);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return map;
}

std::string_view vmoduleKeyOfFile(const char* fname) {
  const char* slash = std::strrchr(fname, '/');
  const char* base = slash != nullptr ? slash + 1 : fname;
  const char* dot = std::strchr(base, '.');
  // For example, "core/foo.test.cc" gives "foo": the part of the last path component before its
  // first dot.
  return dot != nullptr ? std::string_view(base, static_cast<size_t>(dot - base)) : std::string_view(base);
}

int64_t LogMessage::MinVLogLevel() {
  static const int64_t level = MinVLogLevelFromEnv();
  return level;
}

bool LogMessage::VmoduleActivated(const char* fname, int level) {
  // The global verbose level admits every file; the per-file table is consulted only below that
  // level.
  if (MinVLogLevel() >= level) return true;
  static const VmoduleMap* const map = vmoduleMapFromEnv();
  if (map == nullptr) return false;
  const auto it = map->find(vmoduleKeyOfFile(fname));
  return it != map->end() && it->second >= level;
}

bool initVlogSite(std::atomic<signed char>* site, const char* fname, int verbosity) {
  const bool on = LogMessage::VmoduleActivated(fname, verbosity);
  site->store(on ? 1 : 0, std::memory_order_relaxed);
  return on;
}

LogMessage::LogMessage(const char* fname, int line, int severity)
    : fname_(fname), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  // Printing happens in the destructor, so the text streamed into the message during its lifetime
  // goes out as one line.
  if (severity_ >= minLogLevel()) GenerateLogMessage();
}

void LogMessage::GenerateLogMessage() {
  static platform::EnvTime* const clock = platform::EnvTime::Default();
  const uint64_t now_micros = clock->NowMicros();
  const time_t now_seconds = static_cast<time_t>(now_micros / 1000000);
  const int32_t micros_remainder = static_cast<int32_t>(now_micros % 1000000);
  char time_buffer[30] = {0};
  struct tm local {};
  if (localtime_r(&now_seconds, &local) != nullptr) {
    strftime(time_buffer, sizeof(time_buffer), "%Y-%m-%d %H:%M:%S", &local);
  }
  // Severities 0 to 3 map to I, W, E and F; any other severity prints as I.
  const int index = severity_ >= 0 && severity_ < 4 ? severity_ : 0;
  std::fprintf(stderr, "%s.%06d: %c %s:%d] %s\n", time_buffer, micros_remainder, "IWEF"[index], fname_, line_,
               str().c_str());
}

void LogString(const char* fname, int line, int severity, const std::string& message) {
  LogMessage(fname, line, severity) << message;
}

CheckOpMessageBuilder::CheckOpMessageBuilder(const char* exprtext) : stream_(new std::ostringstream) {
  *stream_ << "Check failed: " << exprtext << " (";
}

CheckOpMessageBuilder::~CheckOpMessageBuilder() { delete stream_; }

std::ostream* CheckOpMessageBuilder::ForVar2() {
  *stream_ << " vs. ";
  return stream_;
}

std::string* CheckOpMessageBuilder::NewString() {
  *stream_ << ")";
  // The caller owns the returned string, whose text reads "Check failed: expr (a vs. b)".
  return new std::string(stream_->str());
}

namespace {
bool printable(unsigned char c) { return c >= 0x20 && c <= 0x7e; }
}  // namespace

template <>
void MakeCheckOpValueString(std::ostream* os, const char& v) {
  // Printable ASCII is quoted; any other char prints as its signed value, so byte 0xff shows as
  // char value -1.
  if (printable(static_cast<unsigned char>(v))) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "char value " << static_cast<int16_t>(static_cast<signed char>(v));
  }
}

template <>
void MakeCheckOpValueString(std::ostream* os, const signed char& v) {
  if (printable(static_cast<unsigned char>(v))) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "signed char value " << static_cast<int16_t>(v);
  }
}

template <>
void MakeCheckOpValueString(std::ostream* os, const unsigned char& v) {
  if (printable(v)) {
    (*os) << "'" << v << "'";
  } else {
    (*os) << "unsigned char value " << static_cast<uint16_t>(v);
  }
}

template <>
void MakeCheckOpValueString(std::ostream* os, const std::nullptr_t&) {
  (*os) << "nullptr";
}

}  // namespace internal

namespace platform {

uint64_t PosixEnvTime::NowNanos() const {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  // This reads wall-clock time rather than a monotonic clock, so it can step backwards.
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

EnvTime* EnvTime::Default() {
  static EnvTime* const clock = new PosixEnvTime;
  return clock;
}

}  // namespace platform
}  // namespace ovra_extra
