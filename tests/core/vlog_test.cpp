// Verbose-log gate, the stream-style log class and the check-text builders.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <ctime>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "core/env_time.h"
#include "core/internal_log.h"
#include "core/logging.h"
#include "support/child_process.h"
#include "support/log_lines.h"

using ovra_extra::internal::parseEnvInt;
using ovra_extra::internal::parseVmodule;
using ovra_extra::internal::vmoduleKeyOfFile;
using ovra_test::ChildResult;
using ovra_test::runInChild;

using ovra_test::fixedClock;
using ovra_test::vlogLine;

TEST(VlogParse, EnvIntReadsLikeAnInputStream) {
  struct Case {
    const char* text;
    int value;
  } cases[] = {
      {"5", 5},   {"  7", 7},  {"-3", -3},          {"12abc", 12},         {"x", 0},
      {"", 0},    {"+4", 4},   {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
  };
  // Reads like stream extraction into an int: leading blanks are skipped, a sign is accepted,
  // reading stops at the first non-digit, no digits give 0, and out-of-range input clamps to
  // INT_MAX or INT_MIN. For example, "12abc" gives 12.
  for (const Case& c : cases) EXPECT_EQ(parseEnvInt(c.text, std::strlen(c.text)), c.value) << '"' << c.text << '"';
  // Only the given length is read.
  EXPECT_EQ(parseEnvInt("12,34", 2), 12);
}

TEST(VlogParse, VmoduleTable) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, int>> entries;
  } cases[] = {
      {"fuse_norm=5,bert_post=6", {{"fuse_norm", 5}, {"bert_post", 6}}},
      {"fuse_norm=5, bert_post=5", {{"fuse_norm", 5}, {" bert_post", 5}}},  // the blank stays in the key
      {"a,b=2", {{"a,b", 2}}},                                               // no '=' joins the next key
      {"a=1,b", {{"a", 1}}},                                                 // trailing entry without '=' ignored
      {"fuse_norm=x", {{"fuse_norm", 0}}},
      {"a=1,a=3", {{"a", 3}}},                                               // later value wins
      {"=4", {{"", 4}}},                                                     // empty key kept
      {"a=", {{"a", 0}}},
      {"a=1,,b=2", {{"a", 1}, {",b", 2}}},
      {"a=7 ,b=2", {{"a", 7}, {"b", 2}}},
      {"", {}},
      {"plain", {}},
  };
  // A key runs from the entry start to the next '=', commas included, so "a,b=2" gives key "a,b".
  // The value is read like parseEnvInt, then scanning resumes after the next ','. In "a=1,,b=2"
  // the second comma starts key ",b", and in "a=7 ,b=2" the blank ends the value 7. A trailing
  // entry with no '=' is ignored, and a repeated key keeps its last value.
  for (const Case& c : cases) {
    const std::string storage = c.text;
    const auto map = parseVmodule(storage);
    // The size check rules out extra entries the loop below would not look for.
    EXPECT_EQ(map.size(), c.entries.size()) << c.text;
    for (const auto& [key, value] : c.entries) {
      const auto it = map.find(key);
      ASSERT_NE(it, map.end()) << c.text << " key \"" << key << '"';
      EXPECT_EQ(it->second, value) << c.text << " key \"" << key << '"';
    }
  }
}

TEST(VlogParse, KeyOfASourceFile) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"kernels/fuse_norm/fuse_norm.cpp", "fuse_norm"},
      {"/abs/path/a.b.c", "a"},
      {"noslash.cc", "noslash"},
      {"dir/nodot", "nodot"},
      {"dir.d/file", "file"},
      {"trailing/", ""},
  };
  // The key is the file name after the last '/', cut at its first '.': dots in folders are
  // ignored, a name with no slash is taken whole, and a trailing slash gives "".
  for (const Case& c : cases) EXPECT_EQ(vmoduleKeyOfFile(c.path), c.key) << c.path;
}

TEST(VlogParse, KeyHashIsDjb2OverSignedBytes) {
  ovra_extra::internal::VmoduleKeyHash hash;
  EXPECT_EQ(hash(""), 5381u);
  EXPECT_EQ(hash("a"), 5381u * 33 + 'a');
  // djb2: start at 5381, then h = h * 33 + c with bytes read as signed, so 0xff adds -1 and the
  // sum wraps as unsigned.
  EXPECT_EQ(hash("\xff"), 5381u * 33 - 1);
}

// ---------------------------------------------------------------------------
// The gate from the environment; this source file's key is "vlog_test".

CHILD_TEST(VlogChild, Sites) {
  quill_extra::setClockForTesting(fixedClock);
  VLOG(3) << "v3";
  VLOG(5) << "v5";
  VLOG(6) << "v6";
  VLOG(7) << "v7";
  // Sites at verbose levels 3, 5, 6, 7 and 8; a gate of n lets through each site whose level is at
  // most n.
  VLOG(8) << "v8";
}

TEST(VlogGate, EnvironmentCases) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string out;
  } cases[] = {
      {{}, ""},
      {{{"OVRA_MIN_VLOG_LEVEL", "5"}}, vlogLine("v3") + vlogLine("v5")},
      {{{"OVRA_MIN_VLOG_LEVEL", "7"}}, vlogLine("v3") + vlogLine("v5") + vlogLine("v6") + vlogLine("v7")},
      {{{"OVRA_MIN_VLOG_LEVEL", "junk"}}, ""},
      {{{"OVRA_CPP_VMODULE", "vlog_test=5"}}, vlogLine("v3") + vlogLine("v5")},
      {{{"OVRA_CPP_VMODULE", "other=9,vlog_test=6"}}, vlogLine("v3") + vlogLine("v5") + vlogLine("v6")},
      {{{"OVRA_CPP_VMODULE", "other=5, vlog_test=5"}}, ""},  // the key carries the blank
      {{{"OVRA_CPP_VMODULE", "vlog_test=x"}}, ""},
      {{{"OVRA_CPP_VMODULE", "fuse_norm=8"}}, ""},
      {{{"OVRA_CPP_VMODULE", "vlog_test=3"}, {"OVRA_MIN_VLOG_LEVEL", "6"}},
       vlogLine("v3") + vlogLine("v5") + vlogLine("v6")},
      // Vlog lines pass every minimum log level.
      {{{"OVRA_MIN_VLOG_LEVEL", "5"}, {"OVRA_MIN_LOG_LEVEL", "3"}}, vlogLine("v3") + vlogLine("v5")},
      {{{"OVRA_MIN_VLOG_LEVEL", "9"}, {"OVRA_LOG_PRINT", "0"}}, ""},
  };
  // With neither variable set, nothing prints. "junk" and "vlog_test=x" read as 0. An entry keyed
  // " vlog_test" misses this file. With both set as in the combined case, output follows the
  // higher gate, 6. Printing off silences vlogs too.
  for (const Case& c : cases) {
    ChildResult r = runInChild("VlogChild.Sites", c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string label;
    for (const auto& kv : c.env) label += kv.first + "=\"" + kv.second + "\" ";
    EXPECT_EQ(r.out, c.out) << label;
  }
}

namespace {
int countedSite(int n) {
  int evaluated = 0;
  // The comma expression increments only if the stream expression is evaluated, so the return
  // value says whether the site ran its stream.
  VLOG(5) << "site " << n << (++evaluated, "");
  return evaluated;
}
}  // namespace

CHILD_TEST(VlogChild, SiteDecidesOnce) {
  quill_extra::setClockForTesting(fixedClock);
  // Off at its first run: the stream expression is never evaluated...
  EXPECT_EQ(countedSite(1), 0);
  // ...and a later change of the environment does not reopen the site.
  setenv("OVRA_MIN_VLOG_LEVEL", "9", 1);
  // Both variables are changed after the first run, yet the second run stays off.
  setenv("OVRA_CPP_VMODULE", "vlog_test=9", 1);
  EXPECT_EQ(countedSite(2), 0);
  // Asking the vmodule check directly is also false, so the table read at first use is not read
  // again.
  EXPECT_FALSE(ovra_extra::internal::LogMessage::VmoduleActivated(__FILE__, 5));
}

TEST(VlogGate, SiteDecisionIsCachedForTheProcess) {
  ChildResult r = runInChild("VlogChild.SiteDecidesOnce");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
}

// ---------------------------------------------------------------------------
// Stream-style class on standard error.

CHILD_TEST(VlogChild, StreamStyle) {
  ovra_extra::internal::LogString("some/dir/file.cc", 12, 2, "error text");
  // Severity 2 prints as "E" and 1 as "W", each with file and line.
  ovra_extra::internal::LogMessage("w.cc", 3, 1) << "warn " << 7;
}

TEST(StreamStyleLog, LineFormatAndMinimumSeverity) {
  const std::string stamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}: )";
  const std::regex both(stamp + R"(E some/dir/file\.cc:12\] error text\n)" + stamp + R"(W w\.cc:3\] warn 7\n)");
  const std::regex error_only(stamp + R"(E some/dir/file\.cc:12\] error text\n)");
  struct Case {
    const char* min_level;  // nullptr: unset
    const std::regex* expected;
  } cases[] = {
      {nullptr, &both}, {"1", &both}, {"ERROR", &both},  // a word is no number: minimum 0
      {"2", &error_only}, {"3", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> env;
    if (c.min_level != nullptr) env.emplace_back("OVRA_MIN_LOG_LEVEL", c.min_level);
    ChildResult r = runInChild("VlogChild.StreamStyle", env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    if (c.expected == nullptr) {
      EXPECT_EQ(r.err, "") << c.min_level;
    } else {
      // Lines go to standard error with a microsecond stamp. A minimum of 2 drops the W line, and
      // 3 drops both.
      EXPECT_TRUE(std::regex_match(r.err, *c.expected)) << (c.min_level ? c.min_level : "unset") << ": " << r.err;
    }
  }
}

TEST(StreamStyleLog, CheckOpMessage) {
  ovra_extra::internal::CheckOpMessageBuilder builder("a == b");
  *builder.ForVar1() << 1;
  *builder.ForVar2() << 2;
  std::unique_ptr<std::string> text(builder.NewString());
  // The text is the prefix, the expression, then both streamed values as "(v1 vs. v2)".
  EXPECT_EQ(*text, "Check failed: a == b (1 vs. 2)");

  ovra_extra::internal::CheckOpMessageBuilder null_expr(nullptr);
  *null_expr.ForVar1() << 1;
  *null_expr.ForVar2() << 2;
  std::unique_ptr<std::string> cut(null_expr.NewString());
  // With a null expression the text stops after the prefix, and the streamed values are dropped.
  EXPECT_EQ(*cut, "Check failed: ");
}

TEST(StreamStyleLog, CheckOpValueTexts) {
  auto text = [](auto v) {
    std::ostringstream os;
    ovra_extra::internal::MakeCheckOpValueString(&os, v);
    return os.str();
  };
  EXPECT_EQ(text('A'), "'A'");
  EXPECT_EQ(text('\n'), "char value 10");
  EXPECT_EQ(text(static_cast<char>(0x7f)), "char value 127");
  EXPECT_EQ(text(static_cast<char>(0x80)), "char value -128");
  EXPECT_EQ(text(' '), "' '");
  EXPECT_EQ(text('~'), "'~'");
  EXPECT_EQ(text(static_cast<signed char>('z')), "'z'");
  EXPECT_EQ(text(static_cast<signed char>(-1)), "signed char value -1");
  EXPECT_EQ(text(static_cast<unsigned char>('q')), "'q'");
  EXPECT_EQ(text(static_cast<unsigned char>(200)), "unsigned char value 200");
  EXPECT_EQ(text(nullptr), "nullptr");
  // Chars from ' ' to '~' are quoted; other chars print as "char value" plus their signed number.
  // signed and unsigned char add their type name, nullptr prints as "nullptr", and an int prints
  // as plain digits.
  EXPECT_EQ(text(42), "42");
}

TEST(EnvTimeClock, DefaultIsOneRealTimeClock) {
  ovra_extra::platform::EnvTime* clock = ovra_extra::platform::EnvTime::Default();
  // Default hands back the same instance on each call.
  EXPECT_EQ(clock, ovra_extra::platform::EnvTime::Default());
  const uint64_t seconds = clock->NowSeconds();
  const uint64_t micros = clock->NowMicros();
  const uint64_t nanos = clock->NowNanos();
  // Read in order, so each finer reading, converted down, is at least the coarser one.
  EXPECT_LE(seconds, micros / 1000000);
  EXPECT_LE(micros, nanos / 1000);
  const uint64_t wall = static_cast<uint64_t>(std::time(nullptr));
  // time() reads the coarse clock, which may still show the second before
  // the one a precise read just crossed into.
  EXPECT_LE(seconds, wall + 1);
  // Allows the real clock and time() to differ by the one or two seconds at a boundary.
  EXPECT_GE(seconds + 2, wall);
}
