// Logger: line bytes, level filter, switches, log file, colour, capture.
#include <sys/stat.h>

#include <ctime>
#include <limits>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "support/child_process.h"
#include "support/log_lines.h"

using ovra_test::ChildOptions;
using ovra_test::ChildResult;
using ovra_test::runInChild;

namespace {

using ovra_test::fixedClock;
// Head that every expected line starts with; the children call setClockForTesting(fixedClock)
// before logging, which is what lets their heads equal it byte for byte.
const std::string kHead = ovra_test::fixedHead();
// Escape byte that opens each terminal sequence in the coloured lines built below.
const std::string kEsc = "\x1b";

// Expected uncoloured line for a tag and body, built by the support helper; an empty tag gives the
// untagged line used for "no tag 7".
std::string plainLine(const std::string& tag, const std::string& body) { return ovra_test::logLine(tag, body); }

// Expected terminal line: head, bold and colour sequences around "[OVRA] ", bold plus the level's
// colour before the tag, a reset, then body and line feed. Unlike plainLine, the tag is passed
// without its trailing blank, so the body follows the reset directly.
std::string colourLine(const std::string& colour, const std::string& tag, const std::string& body) {
  return kHead + kEsc + "[1m" + kEsc + "[33m[OVRA] " + kEsc + "[1m" + kEsc + colour + tag + kEsc + "[0m" + body +
         "\n";
}

// One line of every level the logger knows, and one on each side.
void logEveryLevel() {
  // Installed before the first statement so every head in this child equals kHead.
  quill_extra::setClockForTesting(fixedClock);
  // Each body ends in its ordinal, so line n lands at index n - 1 of kPlainLines and a dropped
  // line shows as a gap.
  LOG_INFO << "info " << 1;
  LOG_WARNING << "warning " << 2;
  LOG_ERROR << "error " << 3;
  LOG_FATAL << "fatal " << 4;
  // Only the second integer differs between these four calls: per kPlainLines, 4 gives a [Vlog]
  // line, 5 a [Trelk] line, 6 a line with no tag, and -1 no line at all, so eight statements yield
  // seven expected lines.
  quill_extra::LogMessage(__FILE__, __LINE__, 4, 4, "OVRA", true, true, true, true).stream() << "vlog 5";
  quill_extra::LogMessage(__FILE__, __LINE__, 4, 5, "OVRA", true, true, true, true).stream() << "trelk 6";
  quill_extra::LogMessage(__FILE__, __LINE__, 4, 6, "OVRA", true, true, true, true).stream() << "no tag 7";
  quill_extra::LogMessage(__FILE__, __LINE__, 4, -1, "OVRA", true, true, true, true).stream() << "dropped 8";
}

// Lines of logEveryLevel on a pipe, in emission order; the level filter removes a prefix of this
// list and never a line in the middle.
const std::vector<std::string> kPlainLines = {
    plainLine("[Info]: ", "info 1"),   plainLine("[Warning]: ", "warning 2"), plainLine("[Error]: ", "error 3"),
    plainLine("[Fatal]: ", "fatal 4"), plainLine("[Vlog]: ", "vlog 5"),       plainLine("[Trelk]: ", "trelk 6"),
    plainLine("", "no tag 7"),
};

// Concatenates lines from index from to the end; from at or past the size gives "". For example,
// from = 2 keeps the error, fatal, vlog, trelk and untagged lines.
std::string join(const std::vector<std::string>& lines, size_t from = 0) {
  std::string all;
  for (size_t i = from; i < lines.size(); ++i) all += lines[i];
  return all;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pure formatting.

TEST(LoggerTimeHead, UtcPlusEightWithoutLeadingZeros) {
  // One time value with the exact head it must produce.
  struct Case {
    std::time_t t;
    const char* head;
  } cases[] = {
      {1709773503, "[2024-3-7 9:5:3] "},      // 01:05:03 UTC
      {1704038399, "[2023-12-31 23:59:59] "},  // 15:59:59 UTC: still the same day
      {1704038400, "[2024-1-1 0:0:0] "},       // 16:00:00 UTC: next day, next year
      {1709136000, "[2024-2-29 0:0:0] "},      // into a leap day
      {0, "[1970-1-1 8:0:0] "},
  };
  // Heads are UTC plus eight hours with no zero padding in any field: 01:05:03 UTC on 2024-3-7
  // plus eight hours prints as 9:5:3, and time 0 prints as 8:0:0 on 1970-1-1.
  for (const Case& c : cases) EXPECT_EQ(quill_extra::formatTimeHead(c.t), c.head) << c.t;
}

TEST(LoggerTimeHead, UnrepresentableTimeGivesEmptyHead) {
  // With a 64-bit time_t, both values lie past any year a struct tm can hold, so conversion fails
  // and the head is the empty string.
  EXPECT_EQ(quill_extra::formatTimeHead(std::numeric_limits<std::time_t>::max()), "");
  EXPECT_EQ(quill_extra::formatTimeHead(std::numeric_limits<std::time_t>::max() / 2), "");
}

TEST(LoggerTimeHead, SystemClockHeadHasTheFormat) {
  // A null clock puts the system clock back in place; the regex checks only the shape: a
  // four-digit year, month and day of one or two digits without a leading zero, three time fields
  // of one or two digits, and the trailing blank.
  quill_extra::setClockForTesting(nullptr);
  const std::string head = quill_extra::LogMessage::getTime();
  EXPECT_TRUE(std::regex_match(head, std::regex(R"(\[[0-9]{4}-[1-9][0-9]?-[1-9][0-9]? [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}\] )")))
      << head;
}

TEST(LoggerText, ClearEnterTurnsEveryLineFeedIntoABlank) {
  std::string text = "\na\nb\n\n";
  // Edits the string in place, one blank for each line feed, so the length stays 6 and two feeds
  // in a row become two blanks.
  quill_extra::clearEnter(&text);
  EXPECT_EQ(text, " a b  ");
}

// ---------------------------------------------------------------------------
// Lines as they reach the screen and the file, one process per environment.

CHILD_TEST(LoggerChild, EveryLevel) { logEveryLevel(); }

TEST(LoggerLines, PipedScreenLinesArePlainAndByteExact) {
  // Runs the named CHILD_TEST in its own process and collects its standard output, standard error,
  // exit status and files; the environment list, when given, is applied to that process only.
  ChildResult r = runInChild("LoggerChild.EveryLevel");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // On a pipe there is no colour: the output is exactly kPlainLines, and the -1 statement left
  // nothing.
  EXPECT_EQ(r.out, join(kPlainLines));
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(r.hasFile("ovra_auto_log"));  // only-show defaults to true
}

TEST(LoggerLines, MinimumLevelFiltersBelowIt) {
  struct Case {
    const char* value;
    size_t first_line;  // index into kPlainLines of the first line kept
  } cases[] = {
      {"0", 0},     {"info", 0},    {"1", 1},  {"warning", 1}, {"WaRnInG", 1}, {"2", 2}, {"error", 2},
      {"3", 3},     {"FATAL", 3},   {"5", 0},  {" 2", 0},      {"bogus", 0},   {"", 0},
  };
  // The cases show the accepted values: 0 to 3, and the level names in any letter case. Any other
  // value, including "5", " 2", "bogus" and "", keeps every line. With "2" or "error", the info
  // and warning lines go, while fatal, vlog, trelk and untagged lines still print, so only the
  // named levels are filtered.
  for (const Case& c : cases) {
    ChildResult r = runInChild("LoggerChild.EveryLevel", {{"OVRA_MIN_LOG_LEVEL", c.value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, join(kPlainLines, c.first_line)) << "OVRA_MIN_LOG_LEVEL=\"" << c.value << "\"";
  }
}

TEST(LoggerLines, PrintSwitchSilencesEverything) {
  // Each of these values turns printing off, and with only-show off the file read back is empty
  // too, so the switch also governs the file, not just the screen.
  for (const char* value : {"0", "no", "2", "", "off"}) {
    ChildResult r = runInChild("LoggerChild.EveryLevel", {{"OVRA_LOG_PRINT", value}, {"OVRA_LOG_ONLY_SHOW", "0"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "OVRA_LOG_PRINT=\"" << value << "\"";
    EXPECT_EQ(r.readFile("ovra_auto_log"), "") << value;
  }
  // Accepted true words, in any letter case, give the normal output.
  for (const char* value : {"1", "on", "Yes", "TRUE"}) {
    ChildResult r = runInChild("LoggerChild.EveryLevel", {{"OVRA_LOG_PRINT", value}});
    EXPECT_EQ(r.out, join(kPlainLines)) << "OVRA_LOG_PRINT=\"" << value << "\"";
  }
}

TEST(LoggerLines, LogFileGetsPlainLinesWhenOnlyShowIsOff) {
  // A false only-show value makes the child also write ovra_auto_log, holding the same plain bytes
  // as the screen; "yes" keeps the screen as the only output.
  for (const char* value : {"0", "false", "NO"}) {
    ChildResult r = runInChild("LoggerChild.EveryLevel", {{"OVRA_LOG_ONLY_SHOW", value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.hasFile("ovra_auto_log")) << value;
    EXPECT_EQ(r.readFile("ovra_auto_log"), join(kPlainLines)) << value;
    EXPECT_EQ(r.out, join(kPlainLines)) << value;
  }
  ChildResult r = runInChild("LoggerChild.EveryLevel", {{"OVRA_LOG_ONLY_SHOW", "yes"}});
  EXPECT_FALSE(r.hasFile("ovra_auto_log"));
}

CHILD_TEST(LoggerChild, StaleLogFileIsTruncated) {
  {
    // The inner scope closes the stream, so the stale text is on disk before the logger opens the
    // file.
    std::ofstream stale("ovra_auto_log");
    stale << "stale text that must go\n";
  }
  quill_extra::setClockForTesting(fixedClock);
  // For the expected file to hold only this line, the logger's set-up, and with it the truncation,
  // must come after the stale write above.
  LOG_INFO << "fresh";
}

TEST(LoggerLines, LogFileIsTruncatedAtSetUp) {
  ChildResult r = runInChild("LoggerChild.StaleLogFileIsTruncated", {{"OVRA_LOG_ONLY_SHOW", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Only the fresh line remains, so the file is opened truncating, not appending.
  EXPECT_EQ(r.readFile("ovra_auto_log"), plainLine("[Info]: ", "fresh"));
}

CHILD_TEST(LoggerChild, LogFileCannotBeOpened) {
  // A folder of the same name makes opening the log file fail; if mkdir itself fails, the child's
  // exit code fails the parent's first assertion.
  ASSERT_EQ(mkdir("ovra_auto_log", 0755), 0);  // a folder in the file's place
  quill_extra::setClockForTesting(fixedClock);
  LOG_ERROR << "still shown";
  LOG_INFO << "twice";
}

TEST(LoggerLines, UnopenableLogFileIsReportedOnceAndTheScreenGoesOn) {
  ChildResult r = runInChild("LoggerChild.LogFileCannotBeOpened", {{"OVRA_LOG_ONLY_SHOW", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Two statements ran, but the open failure is reported once on standard error, and both lines
  // still reach the screen with exit code 0.
  EXPECT_EQ(r.err, "can't init Log, open file failed!\n");
  EXPECT_EQ(r.out, plainLine("[Error]: ", "still shown") + plainLine("[Info]: ", "twice"));
}

CHILD_TEST(LoggerChild, LineFeedsAndEmptyBody) {
  quill_extra::setClockForTesting(fixedClock);
  // Edge bodies: embedded and trailing line feeds, an empty body, and a body that is only a line
  // feed.
  LOG_INFO << "a\nb\n";
  LOG_WARNING << "";
  LOG_ERROR << "\n";
}

TEST(LoggerLines, LineFeedsFoldIntoBlanksAndAnEmptyBodyKeepsItsHead) {
  const std::string expected =
      plainLine("[Info]: ", "a b ") + plainLine("[Warning]: ", "") + plainLine("[Error]: ", " ");
  ChildResult r = runInChild("LoggerChild.LineFeedsAndEmptyBody", {{"OVRA_LOG_ONLY_SHOW", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.readFile("ovra_auto_log"), expected);
}

TEST(LoggerLines, TerminalScreenLinesAreColouredAndTheFileStaysPlain) {
  // onPty runs the child on a pseudo-terminal, so the logger sees a terminal and colours the
  // screen lines.
  ChildResult r = runInChild("LoggerChild.EveryLevel", ChildOptions::onPty({{"OVRA_LOG_ONLY_SHOW", "0"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Per level: info, warning, error and fatal, and vlog and trelk, each get the colour sequence
  // listed; error and fatal share one, vlog and trelk share another. The untagged line carries
  // only the "[OVRA] " sequences and no reset, and the file still gets kPlainLines.
  const std::string expected = colourLine("[32m", "[Info]:", "info 1") + colourLine("[35m", "[Warning]:", "warning 2") +
                               colourLine("[31m", "[Error]:", "error 3") + colourLine("[31m", "[Fatal]:", "fatal 4") +
                               colourLine("[34m", "[Vlog]:", "vlog 5") + colourLine("[34m", "[Trelk]:", "trelk 6") +
                               kHead + kEsc + "[1m" + kEsc + "[33m[OVRA] no tag 7\n";
  EXPECT_EQ(r.out, expected);
  EXPECT_EQ(r.readFile("ovra_auto_log"), join(kPlainLines));
}

TEST(LoggerLines, ColourSwitchOffKeepsATerminalPlain) {
  // A colour switch of "0" removes every escape even on a terminal, giving the same bytes as a
  // pipe.
  ChildResult r = runInChild("LoggerChild.EveryLevel", ChildOptions::onPty({{"OVRA_LOG_COLOR_PRINT", "0"}}));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, join(kPlainLines));
}

// ---------------------------------------------------------------------------
// Capture of a thread's log.

CHILD_TEST(LoggerChild, CaptureOnlyTheCapturingThread) {
  quill_extra::setClockForTesting(fixedClock);
  std::string captured;
  {
    // Per the parent's check, the capture collects screen output of the thread that built it,
    // until it is destroyed.
    quill_extra::ScopedLogCapture capture;
    LOG_INFO << "mine 1";
    // Joined before "mine 2" is logged, so the other thread's line is printed before any later
    // line; this fixes the order the parent expects.
    std::thread other([] { LOG_WARNING << "other thread"; });
    other.join();
    LOG_ERROR << "mine 2";
    // Read before replay; replay then sends the captured text on to the screen.
    captured = capture.text();
    capture.replay();
  }
  // The capture is gone here, so this line prints straight away.
  LOG_INFO << "after";
  // The captured text is the two lines, exactly as the screen would get them.
  EXPECT_EQ(captured, plainLine("[Info]: ", "mine 1") + plainLine("[Error]: ", "mine 2"));
}

TEST(LoggerCapture, OtherThreadsAreNotSwallowedAndReplayGoesToTheScreenOnly) {
  ChildResult r = runInChild("LoggerChild.CaptureOnlyTheCapturingThread", {{"OVRA_LOG_ONLY_SHOW", "0"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string other = plainLine("[Warning]: ", "other thread");
  const std::string mine = plainLine("[Info]: ", "mine 1") + plainLine("[Error]: ", "mine 2");
  const std::string after = plainLine("[Info]: ", "after");
  // The other thread's line appears first because it was never held back; the captured lines
  // appear only at replay, in the scope's last step.
  EXPECT_EQ(r.out, other + mine + after);
  // The file got every line once, when it was emitted.
  EXPECT_EQ(r.readFile("ovra_auto_log"), plainLine("[Info]: ", "mine 1") + other + plainLine("[Error]: ", "mine 2") + after);
}

CHILD_TEST(LoggerChild, CaptureDiscardedAndNested) {
  quill_extra::setClockForTesting(fixedClock);
  {
    // Outer capture collects "outer" and, through the inner replay, "inner" too.
    quill_extra::ScopedLogCapture outer;
    LOG_INFO << "outer";
    {
      quill_extra::ScopedLogCapture inner;
      LOG_INFO << "inner";
      inner.replay();  // lands in the outer capture
    }
    EXPECT_EQ(outer.text(), plainLine("[Info]: ", "outer") + plainLine("[Info]: ", "inner"));
    // Discard drops everything held, so neither line ever reaches the screen.
    outer.discard();
  }
  // Reaching the screen shows both captures restored the destination they found.
  LOG_INFO << "shown";
}

TEST(LoggerCapture, NestedCapturesRestoreTheirPredecessor) {
  ChildResult r = runInChild("LoggerChild.CaptureDiscardedAndNested");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, plainLine("[Info]: ", "shown"));
}

CHILD_TEST(LoggerChild, RedirectAndRestore) {
  quill_extra::setClockForTesting(fixedClock);
  std::ostringstream sink;
  // Swaps the screen destination to the sink and returns the one it replaced.
  std::streambuf* previous = quill_extra::redirectPrintStream(sink.rdbuf());
  // Written to the sink, yet with colour on a terminal: the expected output in the parent shows
  // the escapes kept, so colour follows the real terminal, not the sink.
  LOG_INFO << "captured";
  // Restoring hands back the sink's buffer, so the two calls round-trip.
  EXPECT_EQ(quill_extra::redirectPrintStream(previous), sink.rdbuf());
  // Back on the real screen, so this line prints before the dumped sink contents.
  LOG_INFO << "restored";
  // The raw dump writes the captured text unchanged: no head, no added line feed.
  quill_extra::LogMessage("", 0, 4, 2, "OVRA", false, false, false, true).stream() << sink.str();
}

TEST(LoggerCapture, RedirectReturnsThePreviousDestinationAndRawDumpIsVerbatim) {
  // On a terminal: the captured text keeps its colour.
  ChildResult r = runInChild("LoggerChild.RedirectAndRestore", ChildOptions::onPty());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Order is restored first, then the captured text, byte for byte with its colour.
  EXPECT_EQ(r.out, colourLine("[32m", "[Info]:", "restored") + colourLine("[32m", "[Info]:", "captured"));
}

// A message whose module is disabled, or emitted before set-up, is dropped.
TEST(LoggerModule, UnknownModuleIsDropped) {
  // Runs in this process; anything the two statements emitted would appear in text().
  quill_extra::ScopedLogCapture capture;
  // Module "OTHER" is dropped; the next statement differs only in its first integer, 1 instead of
  // 4, and is dropped as well.
  quill_extra::LogMessage(__FILE__, __LINE__, 4, 2, "OTHER", true, true, true, true).stream() << "x";
  quill_extra::LogMessage(__FILE__, __LINE__, 1, 2, "OVRA", true, true, true, true).stream() << "mode 1";
  EXPECT_EQ(capture.text(), "");
  // The module query reports "OTHER" as disabled, matching the dropped first line.
  EXPECT_FALSE(quill_extra::quillSingleton::isModuleEnabled("OTHER"));
}

// A statement that runs after the logger was destroyed at exit is dropped.
CHILD_TEST(LoggerChild, LogAfterExitTeardown) {
  struct LogsAtExit {
    ~LogsAtExit() { LOG_ERROR << "too late"; }
  };
  // Constructed before this body's first logger call, so reverse-order static destruction runs its
  // destructor once the logger has gone.
  static LogsAtExit before_logger;  // destroyed after the logger
  quill_extra::setClockForTesting(fixedClock);
  LOG_INFO << "alive";
}

TEST(LoggerModule, LinesAfterTeardownAreDropped) {
  ChildResult r = runInChild("LoggerChild.LogAfterExitTeardown");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // No signal and exit code 0: the late statement neither crashes the exit path nor prints, so the
  // output is "alive" alone.
  EXPECT_EQ(r.term_signal, 0);
  EXPECT_EQ(r.out, plainLine("[Info]: ", "alive"));
}
