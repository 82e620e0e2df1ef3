// Status texts, ovraCheck and the check macros.
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "core/check.h"
#include "core/logging.h"
#include "core/util.h"
#include "platform/emu_control.h"
#include "support/log_lines.h"

using ovra_test::errorLine;
using CapturedLog = ovra_test::CapturedLogTest;

// ---------------------------------------------------------------------------
// Status texts.

using StatusText = CapturedLog;

// Names are indexed by status value, so they must stay in enum order 0 to 8. Values past the end,
// such as 9 and 1000, fall back to OVRA_STATUS_UNKNOWN and log nothing, unlike the negative value
// in the next test.
TEST_F(StatusText, EveryStatusHasItsName) {
  const char* names[] = {"OVRA_STATUS_SUCCESS",        "OVRA_STATUS_NOT_INITIALIZED",  "OVRA_STATUS_ALLOC_FAILED",
                         "OVRA_STATUS_BAD_PARAM",      "OVRA_STATUS_INTERNAL_ERROR",   "OVRA_STATUS_MISMATCH",
                         "OVRA_STATUS_EXECUTION_FAILED", "OVRA_STATUS_NOT_SUPPORTED", "OVRA_STATUS_NUMERICAL_OVERFLOW"};
  for (int s = 0; s <= 8; ++s) EXPECT_STREQ(ovra_extra::ovraGetErrorString(static_cast<ovraStatus_t>(s)), names[s]);
  EXPECT_STREQ(ovra_extra::ovraGetErrorString(static_cast<ovraStatus_t>(9)), "OVRA_STATUS_UNKNOWN");
  EXPECT_STREQ(ovra_extra::ovraGetErrorString(static_cast<ovraStatus_t>(1000)), "OVRA_STATUS_UNKNOWN");
  EXPECT_EQ(logText(), "");  // none of these logs
}

// A negative status also maps to OVRA_STATUS_UNKNOWN, but it first fails an internal status >= 0
// check, which writes exactly one Error line.
TEST_F(StatusText, NegativeStatusLogsOnce) {
  EXPECT_STREQ(ovra_extra::ovraGetErrorString(static_cast<ovraStatus_t>(-1)), "OVRA_STATUS_UNKNOWN");
  EXPECT_EQ(logText(), errorLine(" Check failed: status >= 0. "));
}

// ---------------------------------------------------------------------------
// ovraCheck.

using OvraCheck = CapturedLog;

TEST_F(OvraCheck, SuccessDoesNothing) {
  EXPECT_NO_THROW(ovra_extra::ovraCheck(OVRA_STATUS_SUCCESS, "call()", __FILE__, __LINE__));
  EXPECT_EQ(logText(), "");
}

// The message is the status name, " in ", and the call text, all inside double quotes. The same
// text is returned by what() and written as the single Error line, and status() gives back the
// code that was passed in.
TEST_F(OvraCheck, FailureLogsAndThrowsWithTheStatus) {
  const std::string expected = "\"OVRA_STATUS_MISMATCH in ovraGetSizeOfDataType(dtype, &dtype_size)\"";
  try {
    ovra_extra::ovraCheck(OVRA_STATUS_MISMATCH, "ovraGetSizeOfDataType(dtype, &dtype_size)", __FILE__, __LINE__);
    FAIL() << "no exception";
  } catch (const ovra_extra::StatusError& e) {
    EXPECT_EQ(e.what(), expected);
    EXPECT_EQ(e.status(), OVRA_STATUS_MISMATCH);
  }
  EXPECT_EQ(logText(), errorLine(expected));
}

// Catching std::runtime_error shows StatusError derives from it. The length is worked out as 21
// for OVRA_STATUS_BAD_PARAM, 4 for " in ", 41 for the call text and 2 for the quotes, which makes
// 68.
TEST_F(OvraCheck, ThrownTypeIsARuntimeErrorOfTheDocumentedLength) {
  try {
    ovra_extra::ovraCheck(OVRA_STATUS_BAD_PARAM, "ovraGetSizeOfDataType(dtype, &dtype_size)", __FILE__, __LINE__);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).size(), 68u);
  }
}

// A status with no name still throws StatusError, and its message uses the UNKNOWN name.
TEST_F(OvraCheck, UnknownStatusStillThrows) {
  EXPECT_THROW(ovra_extra::ovraCheck(static_cast<ovraStatus_t>(42), "x()", __FILE__, __LINE__),
               ovra_extra::StatusError);
  EXPECT_EQ(logText(), errorLine("\"OVRA_STATUS_UNKNOWN in x()\""));
}

// ---------------------------------------------------------------------------
// Check macros.

namespace {

// Counts calls of countedPrefix, so the tests can see whether OP_CHECK evaluates its prefix
// argument on a passing check.
int prefix_evaluations = 0;
const char* countedPrefix() {
  ++prefix_evaluations;
  return "[ovraCounted]";
}

// The OP_CHECK helpers use prefixes with brackets, without brackets, with a trailing colon and
// with a trailing space. The expected lines show the prefix is copied as given, then " check
// failed: ", the condition as written in the source, and ". ".
ovraStatus_t continuationIndicator(int time_step) {
  OP_CHECK("[ovraContinuationIndicator]", time_step >= 0);
  return OVRA_STATUS_SUCCESS;
}
ovraStatus_t bertPost(const void* p) {
  OP_CHECK("ovraBertPost", p != NULL);
  return OVRA_STATUS_SUCCESS;
}
ovraStatus_t feedForward(int dim) {
  OP_CHECK("[ovraTransformerFeedForward]:", dim == 3);
  return OVRA_STATUS_SUCCESS;
}
ovraStatus_t attnProjDesc(const void* attn_proj_desc) {
  OP_CHECK("[ovraSetTransformerAttnProjDescriptor]: ", attn_proj_desc != NULL);
  return OVRA_STATUS_SUCCESS;
}
// OP_CHECK_STATUS returns the status it is given instead of OVRA_STATUS_BAD_PARAM.
ovraStatus_t archGate(int arch) {
  OP_CHECK_STATUS("[ovraFoo]", arch == 592, OVRA_STATUS_MISMATCH);
  return OVRA_STATUS_SUCCESS;
}
// The note is streamed, so 4 becomes text, and it is appended in double quotes after the
// condition.
ovraStatus_t withNote(int n) {
  OP_CHECK_NOTE("ovraTransformerAttention", n < 4, "only " << 4 << " heads");
  return OVRA_STATUS_SUCCESS;
}
// OP_CHECK_MSG logs only its message, with no prefix or condition text, and returns the given
// status.
ovraStatus_t freeText(int arch) {
  OP_CHECK_MSG(arch == 372, OVRA_STATUS_NOT_SUPPORTED,
               "ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series");
  return OVRA_STATUS_SUCCESS;
}
// With no prefix, the line begins with a capitalised "Check failed:".
ovraStatus_t plain(const void* desc_input) {
  PLAIN_CHECK(desc_input != NULL);
  return OVRA_STATUS_SUCCESS;
}
ovraStatus_t lazy(bool ok) {
  OP_CHECK(countedPrefix(), ok);
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

using CheckMacros = CapturedLog;

// The helpers run while the cases array is initialised, in declaration order. The log therefore
// holds their lines in that order, and expected is built in the same order.
TEST_F(CheckMacros, EachFormLogsOneLineAndReturnsItsStatus) {
  struct Case {
    ovraStatus_t status;
    ovraStatus_t expected_status;
    std::string line;
  } cases[] = {
      {continuationIndicator(-1), OVRA_STATUS_BAD_PARAM, "[ovraContinuationIndicator] check failed: time_step >= 0. "},
      {bertPost(nullptr), OVRA_STATUS_BAD_PARAM, "ovraBertPost check failed: p != NULL. "},
      {feedForward(2), OVRA_STATUS_BAD_PARAM, "[ovraTransformerFeedForward]: check failed: dim == 3. "},
      {attnProjDesc(nullptr), OVRA_STATUS_BAD_PARAM,
       "[ovraSetTransformerAttnProjDescriptor]:  check failed: attn_proj_desc != NULL. "},
      {archGate(372), OVRA_STATUS_MISMATCH, "[ovraFoo] check failed: arch == 592. "},
      {withNote(4), OVRA_STATUS_BAD_PARAM, "ovraTransformerAttention check failed: n < 4. \"only 4 heads\""},
      {freeText(592), OVRA_STATUS_NOT_SUPPORTED, "ovraFlatSearch_v2 arch check failed: Only support OVRA_QDX370 series"},
      {plain(nullptr), OVRA_STATUS_BAD_PARAM, "Check failed: desc_input != NULL. "},
  };
  std::string expected;
  for (const Case& c : cases) {
    EXPECT_EQ(c.status, c.expected_status) << c.line;
    expected += errorLine(c.line);
  }
  EXPECT_EQ(logText(), expected);
}

// Every check before lazy(false) passes, so a counter still at 0 shows the prefix is not built on
// success. The single failing call evaluates it exactly once.
TEST_F(CheckMacros, PassingChecksLogNothingAndBuildNothing) {
  prefix_evaluations = 0;
  EXPECT_EQ(continuationIndicator(0), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(bertPost(this), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(archGate(592), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(withNote(3), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(freeText(372), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(plain(this), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(lazy(true), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(prefix_evaluations, 0);
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(lazy(false), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(prefix_evaluations, 1);
  EXPECT_EQ(logText(), errorLine("[ovraCounted] check failed: ok. "));
}

// The condition has a side effect: if the macro expanded it twice, calls would end at 2.
TEST_F(CheckMacros, ConditionIsEvaluatedOnce) {
  int calls = 0;
  auto check = [&]() -> ovraStatus_t {
    OP_CHECK("[x]", ++calls > 0);
    return OVRA_STATUS_SUCCESS;
  };
  EXPECT_EQ(check(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(calls, 1);
}

// __FILE__ is cut down to its path from the project root in the logged location. sourcePath
// returns a path outside the root, or one that is already relative, unchanged.
TEST_F(CheckMacros, RuntimeFailureLineNamesTheSourceFromTheProjectRoot) {
  ovra_extra::internal::logRuntimeCallFailure(__FILE__, 42, 7, "out of memory", "vuskMalloc(&p, n)");
  EXPECT_EQ(logText(), errorLine("[tests/core/check_test.cpp:42] VUSK error, code=7(out of memory) \"vuskMalloc(&p, n)\" "));
  EXPECT_STREQ(ovra_extra::internal::sourcePath("/elsewhere/x.cpp"), "/elsewhere/x.cpp");
  EXPECT_STREQ(ovra_extra::internal::sourcePath("kernels/a/a.cpp"), "kernels/a/a.cpp");
}

// ---------------------------------------------------------------------------
// Runtime-call check: a failed call is an Error line and a status, never an exit.

namespace {

// Returns its argument, so each test chooses the runtime result directly.
vuskError_t runtimeCall(vuskError_t result) { return result; }
int copy_check_line = 0;

ovraStatus_t copyStep(vuskError_t result) {
  // The capture and the macro must share one source line so copy_check_line equals the line number
  // the macro reports.
  copy_check_line = __LINE__; RUNTIME_CALL_CHECK(runtimeCall(result));  // one line: the line it reports
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t allocStep(void** p, size_t bytes) {
  // A failed call returns the given OVRA_STATUS_ALLOC_FAILED, where plain RUNTIME_CALL_CHECK
  // returns OVRA_STATUS_EXECUTION_FAILED.
  RUNTIME_CALL_CHECK_STATUS(vuskMalloc(p, bytes), OVRA_STATUS_ALLOC_FAILED);
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t freeStep(void* p) {
  // Passes an address one byte inside the block, where no allocation starts.
  RUNTIME_CALL_CHECK(vuskFree((char*)p + 1));
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

TEST_F(CheckMacros, RuntimeCallFailureReturnsItsStatus) {
  EXPECT_EQ(copyStep(vuskSuccess), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(logText(), "");

  const vuskError_t code = 3;
  // For code 3 the line shows the code, then vuskGetErrorStr's text for it in parentheses, then
  // the quoted call text.
  EXPECT_EQ(copyStep(code), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(logText(), errorLine("[tests/core/check_test.cpp:" + std::to_string(copy_check_line) + "] VUSK error, code=3(" +
                              vuskGetErrorStr(code) + ") \"runtimeCall(result)\" "));
}

TEST_F(CheckMacros, RuntimeCallsOfTheEmulatedRuntime) {
  void* p = nullptr;
  ASSERT_EQ(allocStep(&p, 64), OVRA_STATUS_SUCCESS);
  // Freeing a pointer that no block starts at is refused by the runtime.
  EXPECT_EQ(freeStep(p), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_NE(logText().find("VUSK error, code="), std::string::npos) << logText();
  // The reported line ends with the quoted call text, one space and the newline.
  EXPECT_NE(logText().find(") \"vuskFree((char*)p + 1)\" \n"), std::string::npos) << logText();
  // The refused free left the block allocated, so freeing its real start still succeeds.
  EXPECT_EQ(vuskFree(p), vuskSuccess);

  // Once a Malloc fault is injected, allocStep reports OVRA_STATUS_ALLOC_FAILED. clearFaults then
  // removes it so later tests see a normal runtime.
  emu::injectFault(emu::FaultSite::Malloc, 2);
  void* q = nullptr;
  EXPECT_EQ(allocStep(&q, 64), OVRA_STATUS_ALLOC_FAILED);
  emu::clearFaults();
}
