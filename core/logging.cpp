/*
 * Implements the logging facility declared in logging.h. A LogMessage builds its head when
 * constructed, collects its body through stream(), and on destruction hands the finished file and
 * screen texts to the process-wide quillSingleton. The singleton filters each line by module and
 * minimum level, then writes it under one mutex. It reads its settings from environment variables
 * once, on first use, and publishes itself through atomics so isModuleEnabled can answer without
 * creating it. Screen lines go to standard output unless the calling thread has diverted them with
 * redirectPrintStream, which ScopedLogCapture wraps to hold a thread's lines and later replay or
 * discard them.
 */
#include "core/logging.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>

namespace quill_extra {

namespace {

constexpr const char* kEsc = "\x1b";

// Gives the tag of the uncoloured head, with its trailing blank; a level outside Info..Trelk gets
// no tag.
const char* plainTag(int level) {
  switch (level) {
    case kLevelInfo: return "[Info]: ";
    case kLevelWarning: return "[Warning]: ";
    case kLevelError: return "[Error]: ";
    case kLevelFatal: return "[Fatal]: ";
    case kLevelVlog: return "[Vlog]: ";
    case kLevelTrelk: return "[Trelk]: ";
    default: return "";
  }
}

const char* colourTag(int level) {
  switch (level) {
    case kLevelInfo: return "[Info]:";
    case kLevelWarning: return "[Warning]:";
    case kLevelError: return "[Error]:";
    case kLevelFatal: return "[Fatal]:";
    case kLevelVlog: return "[Vlog]:";
    case kLevelTrelk: return "[Trelk]:";
    default: return "";
  }
}

// Error and Fatal share one escape sequence; Vlog, Trelk and any unknown level take the default.
const char* colourOf(int level) {
  switch (level) {
    case kLevelInfo: return "\x1b[32m";
    case kLevelWarning: return "\x1b[35m";
    case kLevelError:
    case kLevelFatal: return "\x1b[31m";
    default: return "\x1b[34m";
  }
}

std::string upper(const char* text) {
  std::string s(text);
  // Each byte goes through unsigned char, because toupper of a negative char value other than EOF
  // is undefined.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An unset or unrecognised value gives 0 (Info), and names match in any case, so "warning" gives
// 1. Vlog (4) and Trelk (5) lie above every value this returns, so they always pass the level
// filter.
int32_t minLogLevelFromEnv() {
  const char* value = std::getenv("OVRA_MIN_LOG_LEVEL");
  if (value == nullptr) return 0;
  const std::string s = upper(value);
  if (s == "0" || s == "INFO") return 0;
  if (s == "1" || s == "WARNING") return 1;
  if (s == "2" || s == "ERROR") return 2;
  if (s == "3" || s == "FATAL") return 3;
  return 0;
}

bool writesFile(int mode) { return mode == kModeFile || mode == kModeBoth; }
bool writesScreen(int mode) { return mode == kModeScreen || mode == kModeBoth; }

// The calling thread's screen destination while it captures its own lines.
struct ThreadCapture {
  bool active = false;
  std::streambuf* buf = nullptr;
};
// This is thread-local, so write() sees only the capture of the thread that emits the line; other
// threads keep the shared screen stream.
thread_local ThreadCapture tls_capture;

// It is atomic so a test can swap the clock while other threads log; nullptr means std::time.
std::atomic<ClockFn> g_clock{nullptr};

}  // namespace

std::atomic<int32_t> quillSingleton::quillSingletonInitFlag_{0};
std::atomic<quillSingleton*> quillSingleton::instance_{nullptr};
std::atomic<bool> quillSingleton::destroyed_{false};

void clearEnter(std::string* text) {
  for (char& c : *text) {
    if (c == '\n') c = ' ';
  }
}

// A set value outside the four words, including "0" or an empty string, gives false rather than
// default_value.
bool getBoolEnvVar(const std::string& name, bool default_value) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return default_value;
  const std::string s = upper(value);
  return s == "1" || s == "ON" || s == "YES" || s == "TRUE";
}

std::string formatTimeHead(std::time_t t) {
  constexpr std::time_t kEightHours = 28800;
  // Overflow guard: a t within eight hours of the time_t maximum yields an empty head instead of a
  // wrapped sum.
  if (t > std::numeric_limits<std::time_t>::max() - kEightHours) return std::string();
  const std::time_t shifted = t + kEightHours;
  std::tm tm{};
  if (gmtime_r(&shifted, &tm) == nullptr) return std::string();
  char buf[96];
  // %d prints no leading zeros, so a UTC time of 23:05:03 shows as "7:5:3" on the following day.
  std::snprintf(buf, sizeof(buf), "[%d-%d-%d %d:%d:%d] ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return buf;
}

void setClockForTesting(ClockFn clock) { g_clock.store(clock, std::memory_order_relaxed); }

// ---------------------------------------------------------------------------
// LogMessage

LogMessage::LogMessage(std::string file, int /*line*/, int mode, int level, std::string module, bool head,
                       bool /*tail*/, bool newline, bool /*fourth*/)
    : file_(std::move(file)), mode_(mode), level_(level), module_(std::move(module)), head_(head), newline_(newline) {
  // Without a head, as in replay(), both texts start empty and only the body is written.
  if (!head_) return;
  bool colour = false;
  // A statement in an exit-time destructor must not revive the logger; its
  // message is dropped anyway.
  if (writesScreen(mode_) && !quillSingleton::destroyed()) colour = quillSingleton::get().colour();
  printHead(colour);
}

std::string LogMessage::getTime() {
  const ClockFn clock = g_clock.load(std::memory_order_relaxed);
  return formatTimeHead(clock != nullptr ? clock() : std::time(nullptr));
}

void LogMessage::printHead(bool colour) {
  // The file text never has colour; without colour the screen gets the same text, e.g. the time
  // head followed by "[OVRA] [Info]: ".
  file_text_ = getTime();
  file_text_ += '[';
  file_text_ += module_;
  file_text_ += "] ";
  file_text_ += plainTag(level_);
  if (!colour) {
    screen_text_ = file_text_;
    return;
  }
  screen_text_ = getTime();
  screen_text_ += kEsc;
  screen_text_ += "[1m";
  screen_text_ += kEsc;
  screen_text_ += "[33m[";
  screen_text_ += module_;
  screen_text_ += "] ";
  // Only known levels get a coloured tag, closed by a reset sequence so that the body prints
  // uncoloured.
  if (level_ >= kLevelInfo && level_ <= kLevelTrelk) {
    screen_text_ += kEsc;
    screen_text_ += "[1m";
    screen_text_ += colourOf(level_);
    screen_text_ += colourTag(level_);
    screen_text_ += kEsc;
    screen_text_ += "[0m";
  }
}

LogMessage::~LogMessage() {
  // This check never creates the logger, so a line is dropped before set-up, after destruction, or
  // for any module other than an enabled "OVRA".
  if (!quillSingleton::isModuleEnabled(module_)) return;
  quillSingleton& logger = quillSingleton::get();
  // Filtering before any text is assembled changes nothing visible and saves
  // the work for dropped lines.
  if (level_ < logger.minLevel()) return;
  const std::string body = body_.str();
  file_text_ += body;
  screen_text_ += body;
  // Inner line feeds become blanks, so one message stays one line; write() then adds the single
  // terminating line feed.
  if (newline_) {
    clearEnter(&file_text_);
    clearEnter(&screen_text_);
  }
  logger.write(mode_, newline_, file_text_, screen_text_);
}

// ---------------------------------------------------------------------------
// quillSingleton

quillSingleton& quillSingleton::get() {
  static quillSingleton logger;
  return logger;
}

bool quillSingleton::isModuleEnabled(const std::string& module) {
  // The flag is stored with release only after instance_, so reading 1 here means the pointer
  // loaded next is a fully built logger.
  if (quillSingletonInitFlag_.load(std::memory_order_acquire) != 1) return false;
  const quillSingleton* logger = instance_.load(std::memory_order_acquire);
  if (logger == nullptr) return false;
  const auto it = logger->modules_.find(module);
  return it != logger->modules_.end() && it->second;
}

quillSingleton::quillSingleton() : screen_(std::cout.rdbuf()) {
  min_level_ = minLogLevelFromEnv();
  only_show_ = getBoolEnvVar("OVRA_LOG_ONLY_SHOW", true);
  colour_ = getBoolEnvVar("OVRA_LOG_COLOR_PRINT", true);
  // Only "OVRA" is registered, so OVRA_LOG_PRINT=0 silences every statement.
  modules_["OVRA"] = getBoolEnvVar("OVRA_LOG_PRINT", true);

  if (colour_) {
    std::streambuf* buf = screen_.rdbuf();
    // Colour stays on only when the screen buffer belongs to std::cout or std::cerr and that
    // descriptor is a terminal, so piped output carries no escape sequences.
    colour_ = (buf == std::cout.rdbuf() && isatty(STDOUT_FILENO)) ||
              (buf == std::cerr.rdbuf() && isatty(STDERR_FILENO));
  }

  // OVRA_LOG_ONLY_SHOW defaults to on; then no log file is opened and write() skips the file part.
  if (only_show_) {
    file_ready_ = true;
  } else if (!file_ready_) {
    log_file_.open("ovra_auto_log", std::ios::out | std::ios::trunc);
    if (log_file_.is_open()) {
      file_ready_ = true;
    } else {
      std::cerr << "can't init Log, open file failed!" << std::endl;
    }
  }

  instance_.store(this, std::memory_order_release);
  quillSingletonInitFlag_.store(1, std::memory_order_release);
}

quillSingleton::~quillSingleton() {
  // Clearing the flag first makes new statements drop their lines before the members go away.
  quillSingletonInitFlag_.store(0, std::memory_order_release);
  destroyed_.store(true, std::memory_order_release);
  instance_.store(nullptr, std::memory_order_release);
  // Wait for a writer that passed the module check just before.
  std::lock_guard<std::mutex> lock(mutex_);
}

void quillSingleton::write(int mode, bool newline, const std::string& file_text, const std::string& screen_text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (writesFile(mode) && !only_show_) {
    log_file_.write(file_text.data(), static_cast<std::streamsize>(file_text.size()));
    if (newline) {
      log_file_.put('\n');
      log_file_.flush();
    }
  }
  if (!writesScreen(mode)) return;
  const ThreadCapture& capture = tls_capture;
  // A capture with a null buffer swallows this thread's screen lines.
  if (capture.active) {
    if (capture.buf == nullptr) return;
    capture.buf->sputn(screen_text.data(), static_cast<std::streamsize>(screen_text.size()));
    if (newline) {
      capture.buf->sputc('\n');
      capture.buf->pubsync();
    }
    return;
  }
  screen_.write(screen_text.data(), static_cast<std::streamsize>(screen_text.size()));
  if (newline) {
    screen_.put('\n');
    screen_.flush();
  }
}

std::streambuf* quillSingleton::redirect(std::streambuf* buf) {
  std::lock_guard<std::mutex> lock(mutex_);
  ThreadCapture& capture = tls_capture;
  // Returns what this thread was writing to: its capture buffer, or else the shared screen buffer.
  std::streambuf* previous = capture.active ? capture.buf : screen_.rdbuf();
  // Passing the shared screen buffer back ends the capture; any other buffer, null included,
  // starts or replaces it. A nested capture therefore restores its outer capture's buffer on stop.
  if (buf == screen_.rdbuf()) {
    capture = ThreadCapture{};
  } else {
    capture.active = true;
    capture.buf = buf;
  }
  screen_.clear();
  return previous;
}

std::streambuf* redirectPrintStream(std::streambuf* buf) { return quillSingleton::get().redirect(buf); }

// ---------------------------------------------------------------------------
// ScopedLogCapture

ScopedLogCapture::ScopedLogCapture() {
  // previous_ may be an outer capture's buffer, which stop() restores.
  previous_ = redirectPrintStream(buffer_.rdbuf());
  active_ = true;
}

ScopedLogCapture::~ScopedLogCapture() { stop(); }

void ScopedLogCapture::stop() {
  // active_ makes stop idempotent, so after replay() or discard() the destructor does nothing.
  if (!active_) return;
  redirectPrintStream(previous_);
  active_ = false;
}

void ScopedLogCapture::replay(int level) {
  // Stopping first keeps the replayed line out of buffer_ and sends it to the real screen
  // destination.
  stop();
  const std::string captured = buffer_.str();
  if (captured.empty()) return;
  // Screen only: the log file already holds these lines.
  LogMessage("", 0, kModeScreen, level, "OVRA", false, false, false, true).stream() << captured;
}

void ScopedLogCapture::discard() {
  stop();
  buffer_.str(std::string());
}

}  // namespace quill_extra
