// Mode, nesting and the recording bracket: per-thread stacks, internal calls,
// run-time mode changes, early exits.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "gen_case/gen_case_test_util.h"

namespace gc = ovra_extra::gen_case;
using gc_test::RecorderSettings;

namespace {

using Stack = std::vector<int>;

// The total node count returned by threadNodeCount is ignored; only this thread's nodes in use are
// kept.
size_t nodesInUse() {
  size_t in_use = 0;
  gc::detail::threadNodeCount(&in_use);
  return in_use;
}

// With mode 0 none of these calls pushes a level or logs. That includes genCaseEnd and
// genCaseModeRestore, which warn when unmatched while recording is on.
TEST(GenCaseNesting, OffTouchesNothing) {
  RecorderSettings s;
  gc::gen_case_mode_ = 0;
  quill_extra::ScopedLogCapture log;
  EXPECT_EQ(gc::genCaseModeGet(true), 0);
  EXPECT_EQ(gc::genCaseModeGet(false), 0);
  EXPECT_TRUE(gc::detail::threadModeStack().empty());
  gc::genCaseEnd();
  gc::genCaseModeRestore();
  {
    gc::GenCaseScope rec("op", "OP");
    EXPECT_FALSE(rec);
    EXPECT_EQ(rec.node(), nullptr);
    // Chained calls on an inactive scope, with null arguments, must do nothing.
    rec.handle(nullptr).input("x", nullptr, nullptr).param("k", 1).serialize();
  }
  EXPECT_TRUE(gc::detail::threadModeStack().empty());
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  EXPECT_FALSE(gc::isGenCaseOn());
  EXPECT_EQ(log.text(), "");
}

struct Step {
  const char* what;  // "get" opens a level, "end" closes one
  int want_mode;     // mode returned by "get"
  Stack want_stack;
};

// Each step opens or closes one level and then compares this thread's whole mode stack.
void runSteps(const std::vector<Step>& steps) {
  for (const Step& st : steps) {
    if (std::string(st.what) == "get") {
      EXPECT_EQ(gc::genCaseModeGet(true), st.want_mode);
    } else {
      gc::genCaseEnd();
    }
    EXPECT_EQ(gc::detail::threadModeStack(), st.want_stack) << st.what;
  }
}

TEST(GenCaseNesting, StackThroughNestedCalls) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = false;
  // An outermost get leaves two entries: the call's mode 1 and a 0 slot for nested calls, since
  // internal calls are off. A nested get returns 0 and adds an entry, each end removes one, and
  // one entry holding 1 is left after the outermost end.
  runSteps({{"get", 1, {0, 1}},
            {"get", 0, {0, 1, 0}},
            {"end", 0, {0, 1}},
            {"end", 0, {1}},
            {"get", 1, {0, 1}},
            {"end", 0, {1}}});
  // Reads the mode without opening a level.
  EXPECT_EQ(gc::genCaseModeGet(false), 1);
}

TEST(GenCaseNesting, StackWithInternalCallsRecorded) {
  RecorderSettings s;
  gc::gen_case_mode_ = 2;
  gc::dump_internal_ = true;
  // With internal calls recorded, the nested-call slot takes the mode (2) instead of 0, so nested
  // gets also return 2.
  runSteps({{"get", 2, {2, 2}}, {"get", 2, {2, 2, 2}}, {"end", 0, {2, 2}}, {"end", 0, {2}}});
}

// Each open scope takes its own node, and closed nodes stay in the thread's pool for reuse.
TEST(GenCaseNesting, NodesAreTakenPerLevelAndReused) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = true;
  gc::op_name_ = "-outer;-inner";  // no files needed here
  gc::PbNode* outer_node = nullptr;
  {
    gc::GenCaseScope outer("outer", "OUTER");
    ASSERT_TRUE(outer);
    outer_node = outer.node();
    {
      gc::GenCaseScope inner("inner", "INNER");
      ASSERT_TRUE(inner);
      EXPECT_NE(inner.node(), outer.node());
      EXPECT_EQ(nodesInUse(), 2u);
      // Adding nodes never moves the outer call's node.
      EXPECT_EQ(outer.node()->op_name, "outer");
    }
    EXPECT_EQ(nodesInUse(), 1u);
    EXPECT_EQ(outer.node()->op_name, "outer");
  }
  // Starts at 9 so the expected 0 shows it was written. The return value counts the two pooled
  // nodes.
  size_t in_use = 9;
  EXPECT_EQ(gc::detail::threadNodeCount(&in_use), 2u);
  EXPECT_EQ(in_use, 0u);
  gc::GenCaseScope again("again", "AGAIN");
  // The reused node is the outer one, the first free node, at the same address as before.
  EXPECT_EQ(again.node(), outer_node);  // the first free node
}

// Both threads are held inside their scopes at once, so any state shared between threads would
// show as a wrong stack or node count; failures are counted atomically because both threads write
// them.
TEST(GenCaseNesting, ThreadsKeepTheirOwnState) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = false;
  gc::op_name_ = "-t";
  // Both threads hold an outer and a nested level at the same time.
  std::mutex m;
  std::condition_variable cv;
  int arrived = 0;
  std::atomic<int> failures{0};
  auto body = [&] {
    gc::GenCaseScope outer("t", "T");
    gc::GenCaseScope nested("t", "T");
    // The outer scope records, while the nested scope stays off because internal calls are off.
    if (!outer || nested) ++failures;
    if (gc::detail::threadModeStack() != Stack{0, 1, 0}) ++failures;
    if (nodesInUse() != 1) ++failures;
    std::unique_lock<std::mutex> lock(m);
    ++arrived;
    cv.notify_all();
    // The lock is released before `nested` and `outer` are destroyed, since locals are destroyed
    // in reverse order.
    cv.wait(lock, [&] { return arrived == 2; });
  };
  std::thread a(body), b(body);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(gc::detail::threadModeStack().empty());  // the main thread never recorded
}

TEST(GenCaseModeSet, LogsAndOverwritesEveryLevel) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  EXPECT_EQ(gc::genCaseModeGet(true), 1);
  quill_extra::ScopedLogCapture log;
  // The call logs an Info line and rewrites this thread's stack: the call in progress now reads 2.
  trelk__ovraExtraSetGenCaseMode(2);
  EXPECT_NE(log.text().find("[Info]: [gen_case] Set GEN_CASE mode to 2.\n"), std::string::npos) << log.text();
  // The call in progress takes the new mode; the slot for calls nested in it
  // stays "nested".
  EXPECT_EQ(gc::detail::threadModeStack(), (Stack{0, 2}));
  gc::genCaseEnd();
  EXPECT_EQ(gc::detail::threadModeStack(), Stack{2});
  EXPECT_EQ(gc::genCaseModeGet(false), 2);
  EXPECT_TRUE(gc::isGenCaseOn());

  gc::genCaseModeSet(0);
  EXPECT_EQ(gc::genCaseModeGet(true), 0);
  EXPECT_EQ(gc::detail::threadModeStack(), Stack{0});  // untouched, no level pushed
  // The mode is stored as given. isGenCaseOn is false for −5, so "on" is not simply any nonzero
  // value.
  gc::genCaseModeSet(-5);  // any int is taken
  EXPECT_EQ(gc::gen_case_mode_.load(), -5);
  EXPECT_FALSE(gc::isGenCaseOn());
}

TEST(GenCaseModeSet, ChangeDuringNestedCallKeepsTheOuterNode) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = false;
  // The output is recorded with a null data pointer, from its descriptor only.
  gc::dump_data_output_ = 1;
  gc_test::FixtureCall call;
  {
    gc::GenCaseScope outer("outer_op", "OUTER_OP");
    ASSERT_TRUE(outer);
    outer.handle(call.handle).output("y", nullptr, call.y_desc).serialize();
    {
      gc::GenCaseScope nested("inner_op", "INNER_OP");
      EXPECT_FALSE(nested);
      // The mode changes while the nested, unrecorded scope is open; closing that scope must leave
      // the outer call's node in place.
      gc::genCaseModeSet(2);  // every level of this thread now reads 2
    }
    // The nested call opened no node, so it must not have closed the outer one.
    ASSERT_NE(outer.node(), nullptr);
    EXPECT_EQ(outer.node()->op_name, "outer_op");
    EXPECT_FALSE(outer.node()->file_name.empty());
    EXPECT_EQ(nodesInUse(), 1u);
    // A later call nested in the same outer call is still a nested call.
    gc::GenCaseScope sibling("inner_op", "INNER_OP");
    EXPECT_FALSE(sibling);
  }
  EXPECT_EQ(nodesInUse(), 0u);
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
}

TEST(GenCaseModeSet, SwitchingOffMidCallStillClosesTheLevel) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::op_name_ = "-op";
  {
    gc::GenCaseScope rec("op", "OP");
    ASSERT_TRUE(rec);
    // The destructor still closes the level even though recording was switched off inside it.
    gc::genCaseModeSet(0);
  }
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  EXPECT_EQ(nodesInUse(), 0u);
  // Back on: the next call is an outermost call again and records.
  gc::genCaseModeSet(1);
  gc::GenCaseScope next("op", "OP");
  EXPECT_TRUE(next);
  EXPECT_EQ(gc::detail::threadModeStack(), (Stack{0, 1}));
}

TEST(GenCaseModeSet, SwitchingOnMidCallEndsQuietly) {
  RecorderSettings s;
  gc::gen_case_mode_ = 0;
  quill_extra::ScopedLogCapture log;
  {
    // No level is pushed while off, so closing after recording turns on must neither pop nor print
    // the "not matched" warning.
    gc::GenCaseScope rec("op", "OP");  // started while off: no level
    gc::gen_case_mode_ = 1;
  }
  EXPECT_TRUE(gc::detail::threadModeStack().empty());
  EXPECT_EQ(log.text().find("not matched"), std::string::npos);
}

TEST(GenCaseNesting, UnmatchedEndWarnsOnce) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  quill_extra::ScopedLogCapture log;
  // An unmatched restore while on warns once and leaves the stack empty.
  gc::genCaseModeRestore();
  const std::string warning = "[Warning]: [gen_case] GEN_CASE_END not matched, please check.\n";
  EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();
  EXPECT_EQ(log.text().find(warning), log.text().rfind(warning));
  EXPECT_TRUE(gc::detail::threadModeStack().empty());
  gc::genCaseEnd();
  // A second unmatched close warns again, so the warning now appears twice.
  EXPECT_NE(log.text().rfind(warning), log.text().find(warning));
}

TEST(GenCaseNesting, RestoreBeforeStartClosesTheLevel) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  EXPECT_EQ(gc::genCaseModeGet(true), 1);
  // Closing before the start behaves like an end: one entry holding 1 is left and no level stays
  // open.
  gc::genCaseModeRestore();  // an early return before genCaseStart
  EXPECT_EQ(gc::detail::threadModeStack(), Stack{1});
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
}

// An operator whose recording block is cut short by a failure.
int failingOperator(bool throw_it) {
  // The scope's destructor closes the level both on the normal return and while the exception
  // unwinds.
  gc::GenCaseScope rec("failing_op", "FAILING_OP");
  if (rec) rec.param("k", 1);
  if (throw_it) throw std::runtime_error("launch failed");
  return 3;  // early failure return
}

TEST(GenCaseScope, EveryExitLeavesTheNestingBalanced) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::op_name_ = "-failing_op";
  EXPECT_EQ(failingOperator(false), 3);
  EXPECT_THROW(failingOperator(true), std::runtime_error);
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  EXPECT_EQ(gc::detail::threadModeStack(), Stack{1});
  EXPECT_EQ(nodesInUse(), 0u);

  // close() ends the level early, once.
  gc::GenCaseScope rec("failing_op", "FAILING_OP");
  rec.close();
  // Only the first close ends the level; the second does nothing.
  rec.close();
  EXPECT_FALSE(rec);
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
}

// A composite operator records itself, then runs another operator's implementation.
void innerOperator(ovraHandle_t handle, ovraTensorDescriptor_t desc) {
  gc::GenCaseScope rec("inner_op", "INNER_OP");
  if (rec) {
    rec.handle(handle).input("a", nullptr, desc).param("depth", 2).testParam(true, false, false, 0.f, 0.f, 0.f);
    rec.serialize();
  }
}

void compositeOperator(ovraHandle_t handle, ovraTensorDescriptor_t desc) {
  // The outer call serializes before the inner calls run, but its scope is still open, so they
  // count as nested calls.
  gc::GenCaseScope rec("outer_op", "OUTER_OP");
  if (rec) {
    rec.handle(handle).input("a", nullptr, desc).param("depth", 1).testParam(true, false, false, 0.f, 0.f, 0.f);
    rec.serialize();
  }
  // Two inner calls give two inner files when internal calls are recorded, and none otherwise.
  innerOperator(handle, desc);
  innerOperator(handle, desc);
}

// Parameterized by whether internal calls are recorded.
class GenCaseInternal : public ::testing::TestWithParam<bool> {};

TEST_P(GenCaseInternal, CompositeCallsRecordInnerCallsOnlyWhenAsked) {
  const bool internal = GetParam();
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = internal;
  gc_test::FixtureCall call;
  compositeOperator(call.handle, call.x_desc);
  // The outer operator writes exactly one case file whichever way internal calls are set.
  const std::string outer = gc_test::readFile(s.dir() + "/gen_case/outer_op/" + gc_test::onlyCaseFile(s.dir(), "outer_op"));
  EXPECT_NE(outer.find("op_name: \"outer_op\"\nop_type: OUTER_OP\n"), std::string::npos);
  EXPECT_NE(outer.find("outer_op_param {\n  depth: 1\n}\n"), std::string::npos);
  const std::vector<std::string> inner = gc_test::listFiles(s.dir() + "/gen_case/inner_op");
  ASSERT_EQ(inner.size(), internal ? 2u : 0u);
  for (const std::string& f : inner) {
    const std::string text = gc_test::readFile(s.dir() + "/gen_case/inner_op/" + f);
    EXPECT_NE(text.find("op_name: \"inner_op\"\n"), std::string::npos);
    EXPECT_NE(text.find("inner_op_param {\n  depth: 2\n}\n"), std::string::npos);
  }
  EXPECT_EQ(gc::detail::threadModeStack(), (Stack{1}));
  EXPECT_EQ(nodesInUse(), 0u);
}

INSTANTIATE_TEST_SUITE_P(DumpInternal, GenCaseInternal, ::testing::Bool());

TEST(GenCaseScope, FilterDecidesPerOperator) {
  RecorderSettings s;
  gc::gen_case_mode_ = 1;
  gc::dump_internal_ = true;
  // With only inner_op named, the outer call writes no file while both nested inner calls,
  // recorded because internal calls are on, still do.
  gc::op_name_ = "inner_op";
  gc_test::FixtureCall call;
  compositeOperator(call.handle, call.x_desc);
  EXPECT_TRUE(gc_test::listFiles(s.dir() + "/gen_case/outer_op").empty());
  EXPECT_EQ(gc_test::listFiles(s.dir() + "/gen_case/inner_op").size(), 2u);
}

}  // namespace
