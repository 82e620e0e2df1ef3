// Recorder state: switches, global mode, per-thread nesting and nodes, the bracket.
#include "core/gen_case/gen_case.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <unordered_map>

#include "core/gen_case/gen_case_internal.h"

namespace ovra_extra {
namespace gen_case {

// Read in this order when the library is loaded.
std::atomic<int> gen_case_mode_{static_cast<int>(getUintEnvVar("OVRA_GEN_CASE", 0))};
std::string gen_case_dir_ = getStringEnvVar("OVRA_GEN_CASE_DIR", "");
bool dump_internal_ = getBoolEnvVar("OVRA_GEN_CASE_DUMP_INTERNAL", false);
std::string op_name_ = getStringEnvVar("OVRA_GEN_CASE_OP_NAME", "all");
int dump_data_ = static_cast<int>(getUintEnvVar("OVRA_GEN_CASE_DUMP_DATA", 0));
int dump_data_output_ = static_cast<int>(getUintEnvVar("OVRA_GEN_CASE_DUMP_DATA_OUTPUT", 0));
int dump_data_file_ = static_cast<int>(getUintEnvVar("OVRA_GEN_CASE_DUMP_DATA_FILE", 0));

std::mutex stacks_mutex_;

namespace {

// One thread's recorder state.
struct ThreadRecord {
  // [0] is the mode the next call on this thread sees; each further element is
  // one call in progress, outermost first.
  std::vector<int> modes;
  // Per call in progress: index of the node it opened, or -1. A level frees only
  // its own node, whatever the mode says by the time it ends.
  std::vector<int> level_nodes;
  // A deque keeps node addresses stable while nested calls add nodes.
  std::deque<PbNode> nodes;
  // Node taken by genCaseStart outside any level; reused by the next such start.
  int orphan = -1;
};

// Keyed by kernel thread id; entries live until the library is unloaded.
std::unordered_map<long, ThreadRecord> records_;

// Levels this thread has open. Lets a call that opened a level close it even
// after the global mode was switched off, without a lock on the mode-off path.
thread_local int tls_open_levels = 0;
// Levels open on all threads together: with recording off and this at 0, an
// end returns after two plain loads.
std::atomic<int> open_levels_total{0};

bool nothingOpen() { return open_levels_total.load(std::memory_order_relaxed) == 0 || tls_open_levels == 0; }

ThreadRecord* findRecord(long tid) {
  auto it = records_.find(tid);
  return it == records_.end() ? nullptr : &it->second;
}

const char* const kNotMatched = "[gen_case] GEN_CASE_END not matched, please check.";

// Pops the innermost level of the calling thread. Caller holds stacks_mutex_.
void popLevelLocked() {
  ThreadRecord* rec = findRecord(detail::currentTid());
  if (rec == nullptr || rec->modes.size() < 2) return;
  // The next call at this depth sees the mode of the call that just ended.
  rec->modes.front() = rec->modes.back();
  rec->modes.pop_back();
  if (!rec->level_nodes.empty()) rec->level_nodes.pop_back();
}

// Innermost level's node without popping. Caller holds stacks_mutex_.
PbNode* levelNodeLocked() {
  ThreadRecord* rec = findRecord(detail::currentTid());
  if (rec == nullptr || rec->level_nodes.empty()) return nullptr;
  int idx = rec->level_nodes.back();
  return (idx >= 0 && idx < static_cast<int>(rec->nodes.size())) ? &rec->nodes[idx] : nullptr;
}

// Ends the innermost level of a thread that has one open: output dump and reset
// of the level's own node (outside the mutex: only this thread touches it), then
// the pop.
void endLevel(bool with_dump) noexcept {
  PbNode* node = nullptr;
  detail::guarded([&] {
    std::lock_guard<std::mutex> lock(stacks_mutex_);
    node = levelNodeLocked();
  });
  if (node != nullptr) {
    if (with_dump && dump_data_output_ != 0) detail::guarded([&] { node->dumpOutputFile(); });
    node->reset();
  }
  detail::guarded([] {
    std::lock_guard<std::mutex> lock(stacks_mutex_);
    popLevelLocked();
  });
  if (tls_open_levels > 0) {
    --tls_open_levels;
    open_levels_total.fetch_sub(1, std::memory_order_relaxed);
  }
}

// Opens one level; false when recording is off (nothing pushed).
bool openLevel(int* mode) {
  *mode = 0;
  const int g = gen_case_mode_.load();
  if (g <= 0) return false;
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  const long tid = detail::currentTid();
  const int inner = dump_internal_ ? g : 0;
  ThreadRecord* rec = findRecord(tid);
  if (rec != nullptr && !rec->modes.empty()) {
    rec->modes.reserve(rec->modes.size() + 1);
    rec->level_nodes.reserve(rec->level_nodes.size() + 1);
    rec->modes.push_back(rec->modes.front());
    rec->modes.front() = inner;
    rec->level_nodes.push_back(-1);
    *mode = rec->modes.back();
  } else {
    ThreadRecord fresh;
    fresh.modes = {inner, g};
    fresh.level_nodes = {-1};
    if (rec != nullptr) {
      rec->modes = std::move(fresh.modes);
      rec->level_nodes = std::move(fresh.level_nodes);
    } else {
      records_.emplace(tid, std::move(fresh));
    }
    *mode = g;
  }
  ++tls_open_levels;
  open_levels_total.fetch_add(1, std::memory_order_relaxed);
  return true;
}

}  // namespace

namespace detail {

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

void reportFailure(const char* what) noexcept {
  try {
    logError(std::string("[gen_case] recording failed: ") + (what ? what : ""));
  } catch (...) {
  }
}

std::vector<int> threadModeStack() {
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  ThreadRecord* rec = findRecord(currentTid());
  return rec ? rec->modes : std::vector<int>();
}

size_t threadNodeCount(size_t* in_use) {
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  ThreadRecord* rec = findRecord(currentTid());
  if (in_use) *in_use = 0;
  if (rec == nullptr) return 0;
  if (in_use) {
    for (const PbNode& n : rec->nodes) *in_use += n.op_name.empty() ? 0 : 1;
  }
  return rec->nodes.size();
}

int threadOpenLevels() { return tls_open_levels; }

void forgetThreadForTest() {
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  records_.erase(currentTid());
  open_levels_total.fetch_sub(tls_open_levels, std::memory_order_relaxed);
  tls_open_levels = 0;
}

}  // namespace detail

int genCaseModeGet(bool push) {
  const int g = gen_case_mode_.load();
  if (g <= 0) return 0;
  if (!push) return g;
  int mode = 0;
  // A level that cannot be opened (no memory) leaves the call unrecorded.
  detail::guarded([&] { openLevel(&mode); });
  return mode;
}

PbNode* genCaseStart(std::string op_name, std::string op_type) {
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  const long tid = detail::currentTid();
  ThreadRecord& rec = records_[tid];
  const bool in_level = !rec.level_nodes.empty();
  int idx = in_level ? rec.level_nodes.back() : rec.orphan;
  if (idx >= 0 && idx < static_cast<int>(rec.nodes.size())) {
    // A second start within one call takes that call's node again.
    rec.nodes[idx].reset();
  } else {
    idx = -1;
    for (size_t i = 0; i < rec.nodes.size(); ++i) {
      if (rec.nodes[i].op_name.empty()) {
        idx = static_cast<int>(i);
        break;
      }
    }
    if (idx < 0) {
      rec.nodes.emplace_back();
      idx = static_cast<int>(rec.nodes.size()) - 1;
    }
  }
  if (in_level) {
    rec.level_nodes.back() = idx;
  } else {
    rec.orphan = idx;
  }
  PbNode& node = rec.nodes[idx];
  node.setOpNameAndType(op_name, op_type);
  return &node;
}

namespace {

// End of a level by the plain functions, which cannot know whether their call
// opened one: a thread with nothing open gets the mismatch warning.
void endOpenLevel(bool with_dump) {
  if (gen_case_mode_.load() <= 0 && nothingOpen()) return;
  if (nothingOpen()) {
    detail::guarded([] { detail::logWarning(kNotMatched); });
    return;
  }
  endLevel(with_dump);
}

}  // namespace

void genCaseEnd() { endOpenLevel(true); }

// A level closed this way frees its node, if any, without an output dump.
void genCaseModeRestore() { endOpenLevel(false); }

void genCaseModeSet(int mode) {
  std::lock_guard<std::mutex> lock(stacks_mutex_);
  // Every stack becomes what it would hold had the new mode been in force all
  // along: the outermost call in progress takes the mode, nested calls and the
  // next call inside them the inner mode. So a call nested in a running call
  // still counts as nested after the switch.
  const int inner = dump_internal_ ? mode : 0;
  for (auto& entry : records_) {
    std::vector<int>& modes = entry.second.modes;
    for (size_t i = 0; i < modes.size(); ++i) modes[i] = (i == 1 || modes.size() == 1) ? mode : inner;
  }
  gen_case_mode_.store(mode);
  detail::guarded([mode] { detail::logInfo("[gen_case] Set GEN_CASE mode to " + std::to_string(mode) + "."); });
}

bool isGenCaseOn() { return gen_case_mode_.load() > 0; }

// ---------------------------------------------------------------------------
// GenCaseScope
// ---------------------------------------------------------------------------
void GenCaseScope::open(const char* op_name, const char* op_type) noexcept {
  detail::guarded([&] {
    pushed_ = openLevel(&mode_);
    if (pushed_ && mode_ > 0) node_ = genCaseStart(op_name ? op_name : "", op_type ? op_type : "");
  });
}

void GenCaseScope::close() noexcept {
  if (!pushed_) return;
  pushed_ = false;
  node_ = nullptr;
  endLevel(true);
}

std::string GenCaseScope::paramBlock() const { return node_ ? node_->op_name + "_param" : std::string(); }

GenCaseScope& GenCaseScope::handle(ovraContext* handle) {
  if (node_) genCaseHandle(node_, handle);
  return *this;
}

GenCaseScope& GenCaseScope::data(bool is_input, const std::string& name, const void* ptr, ovraTensorStruct* desc,
                                 double a, double b, const std::string& distribution, bool dump) {
  if (node_) detail::guarded([&] { genCaseData(node_, is_input, name, ptr, desc, a, b, distribution, dump); });
  return *this;
}

GenCaseScope& GenCaseScope::data(bool is_input, const std::string& name, const void* ptr, int dim_num,
                                 const int64_t* dims, ovraDataType_t dtype, ovraTensorLayout_t layout, double a,
                                 double b, const std::string& distribution, bool dump) {
  if (node_) {
    detail::guarded(
        [&] { genCaseData(node_, is_input, name, ptr, dim_num, dims, dtype, layout, a, b, distribution, dump); });
  }
  return *this;
}

GenCaseScope& GenCaseScope::testParam(bool diff1, bool diff2, bool diff3, float threshold1, float threshold2,
                                      float threshold3, float imag1, float imag2, float imag3) {
  if (node_) genCaseTestParam(node_, diff1, diff2, diff3, threshold1, threshold2, threshold3, imag1, imag2, imag3);
  return *this;
}

GenCaseScope& GenCaseScope::serialize() {
  if (node_) node_->serialize();
  return *this;
}

}  // namespace gen_case
}  // namespace ovra_extra

extern "C" __attribute__((visibility("default"))) void trelk__ovraExtraSetGenCaseMode(int mode) {
  ovra_extra::gen_case::detail::guarded([mode] { ovra_extra::gen_case::genCaseModeSet(mode); });
}
