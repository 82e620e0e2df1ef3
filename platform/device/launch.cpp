// Kernel launch on the emulated accelerator: the per-thread launch
// configuration, validation of every launch before anything runs, execution
// on the queue, and the launch log.
//
// The launch path allocates nothing: the kernel table is read without a lock,
// pointer checks take one shared lock on the block map, and the log copies the
// argument bytes into a preallocated ring. An executed launch holds the blocks
// its pointer arguments lie in until its kernel has run and their guard zones
// are checked, so none of them is freed in between.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <algorithm>
#include <vector>

#include "device/emu.h"
#include "kelm/kelm_emu.h"
#include "kesh_types.h"

namespace vusk_emu {
// When set, vuskInvokeKernel validates and logs each launch but returns before running it, and
// validation then holds no blocks.
std::atomic<bool> g_dry{false};
thread_local const char* t_kernel = nullptr;
thread_local uint64_t t_launch = 0;
// fetch_add returns the count before the increment, so adding 1 makes the first launch 1, leaving
// 0 for "outside kernels"; relaxed order is enough because only distinct numbers matter.
uint64_t nextLaunch() {
  static std::atomic<uint64_t> launches{0};
  return launches.fetch_add(1, std::memory_order_relaxed) + 1;
}
}

namespace {

using vusk_emu::fail;
using vusk_emu::KernelInfo;

// One pending configuration per thread: __keshPushCallConfiguration fills it and sets `set`, and
// __keshPopCallConfiguration copies it out and clears `set`, so each push serves one pop.
struct PendingConfig {
  bool set;
  vuskDim3_t dim;
  vuskFunctionType_t type;
  JXqueue_st* queue;
};
thread_local PendingConfig t_config = {false, {0, 0, 0}, VUSK_FUNC_TYPE_BLOCK, nullptr};

// The rest of validate treats a union type's numeric value as its core count, so only these
// enumerators are accepted before that arithmetic runs.
bool isTaskType(int type) {
  switch (type) {
    case VUSK_FUNC_TYPE_BLOCK:
    case VUSK_FUNC_TYPE_UNION1:
    case VUSK_FUNC_TYPE_UNION2:
    case VUSK_FUNC_TYPE_UNION4:
    case VUSK_FUNC_TYPE_UNION8:
    case VUSK_FUNC_TYPE_UNION16: return true;
    default: return false;
  }
}

// Refusal messages can name a launch whose key matched no kernel.
const char* nameOf(const KernelInfo* k) { return k ? k->name.c_str() : "<unknown>"; }

// Everything a launch must satisfy before it may run; 0 or the refusal code.
// The blocks of the pointer arguments are held in *blocks when it is not null.
vuskError_t validate(const KernelInfo* k, const void* key, vuskDim3_t dim, vuskFunctionType_t type, void** args,
                     JXqueue_st* q, vuskQueue_t queue, vusk_emu::LaunchBlocks* blocks) {
  // The order of the checks decides which code a bad launch gets: an injected fault wins over
  // everything, and the missing-configuration test runs before the task-type test because an
  // unpushed configuration pops as type 0 with zero dims, which would otherwise be refused as a
  // bad task type.
  vuskError_t code;
  if (vusk_emu::faultHit(emu::FaultSite::Launch, &code)) return fail(code, "launch of %s: injected fault", nameOf(k));
  if (!k) return fail(vuskErrorInvalidKernel, "launch refused: key %p is not a registered kernel", key);
  if (!q) return fail(vuskErrorInvalidQueue, "launch of %s refused: %p is not a live queue", nameOf(k), static_cast<void*>(queue));
  if (static_cast<int>(type) == 0 && dim.x == 0 && dim.y == 0 && dim.z == 0)
    return fail(vuskErrorMissingConfiguration, "launch of %s refused: no launch configuration was pushed", nameOf(k));
  if (!isTaskType(type)) return fail(vuskErrorInvalidTaskType, "launch of %s refused: task type %d", nameOf(k), static_cast<int>(type));
  const int device = q->device.load(std::memory_order_relaxed);
  const int job_limit = kelm_emu::jobLimit(device);
  // The task type's numeric value is compared with the device's job limit.
  if (static_cast<int>(type) > job_limit)
    return fail(vuskErrorJobLimitExceeded, "launch of %s refused: task type %d exceeds the context's job limit %d",
                nameOf(k), static_cast<int>(type), job_limit);
  if (dim.x == 0 || dim.y == 0 || dim.z == 0)
    return fail(vuskErrorInvalidDims, "launch of %s refused: dimensions {%u, %u, %u} hold a zero", nameOf(k), dim.x, dim.y, dim.z);
  // For example, a union type of value 4 with x = 6 is refused (6 % 4 = 2), while x = 8 passes.
  if (type != VUSK_FUNC_TYPE_BLOCK && dim.x % static_cast<uint32_t>(type) != 0)
    return fail(vuskErrorInvalidDims, "launch of %s refused: x = %u is not a multiple of task type %d's %d cores",
                nameOf(k), dim.x, static_cast<int>(type), static_cast<int>(type));
  // Clusters a task spans: 1 for a block, value / 4 otherwise, e.g. 16 / 4 = 4.
  const int task_clusters = type == VUSK_FUNC_TYPE_BLOCK ? 1 : static_cast<int>(type) / 4;
  const int cluster_limit = kelm_emu::clusterLimit(device), clusters = kelm_emu::clusters(device);
  if (task_clusters > cluster_limit || task_clusters > clusters)
    return fail(vuskErrorClusterLimitExceeded,
                "launch of %s refused: a task of type %d needs %d clusters; cluster limit %d, device clusters %d",
                nameOf(k), static_cast<int>(type), task_clusters, cluster_limit, clusters);
  // A kernel without arguments never reads args, so a null array is accepted for it.
  if (k->nargs == 0) return vuskSuccess;
  if (!args) return fail(vuskErrorInvalidValue, "launch of %s refused: null argument array", nameOf(k));
  for (uint32_t i = 0; i < k->nargs; ++i)
    if (!args[i]) return fail(vuskErrorInvalidValue, "launch of %s refused: argument %u has no address", nameOf(k), i);
  // Only kernels with at least one checked pointer argument take the block-map lock and hold
  // blocks; otherwise blocks->count stays 0.
  if (!k->has_pointers) return vuskSuccess;
  return vusk_emu::checkPointerArgs(*k, args, device, blocks);
}

// ---- launch log -------------------------------------------------------------------
// Argument bytes of a launch are kept inline up to kInlineBytes (no
// allocation on the common path); larger by-value records go to `large`.
constexpr size_t kInlineBytes = 512;
// Caps the argument bytes kept for one launch; anything beyond is dropped and the slot is marked
// truncated.
constexpr size_t kMaxLoggedBytes = 64 * 1024;

// One ring entry; ev.args is cleared when stored because the caller's argument array does not
// outlive the launch.
struct LogSlot {
  uint64_t seq;
  vusk_emu::LaunchEvent ev;  // args not kept: the argument bytes are in data
  uint32_t nbytes;  // argument bytes kept (all of them unless truncated)
  bool truncated;
  bool in_large = false;
  uint8_t inline_data[kInlineBytes];
  std::vector<uint8_t> large;
  // Where the kept argument bytes live: the vector when they did not fit inline.
  uint8_t* data() { return in_large ? large.data() : inline_data; }
  const uint8_t* data() const { return in_large ? large.data() : inline_data; }
};

// Capacity 0 keeps no entries, but seq still counts launches.
struct Log {
  std::mutex mu;
  std::vector<LogSlot> ring;
  size_t capacity = 4096;
  size_t next = 0;     // index of the next write
  size_t filled = 0;   // entries held
  uint64_t seq = 0;    // launches since the last clear
};

// Allocated once and never deleted, so it stays usable from threads that launch during static
// destruction.
Log& launchLogState() {
  static Log* l = new Log();
  return *l;
}

}  // namespace

namespace vusk_emu {

void recordLaunch(const LaunchEvent& ev) {
  Log& log = launchLogState();
  std::lock_guard<std::mutex> lock(log.mu);
  // seq advances before the capacity check, so launchCount counts every launch even when nothing
  // is stored.
  const uint64_t seq = log.seq++;
  if (log.capacity == 0) return;
  // The ring is sized lazily on the first record after setLaunchLogCapacity emptied it; later
  // records reuse the slots without allocating.
  if (log.ring.size() != log.capacity) log.ring.resize(log.capacity);
  LogSlot& s = log.ring[log.next];
  log.next = (log.next + 1) % log.capacity;
  if (log.filled < log.capacity) ++log.filled;
  s.seq = seq;
  s.ev = ev;
  s.ev.args = nullptr;
  s.nbytes = 0;
  s.truncated = false;
  s.in_large = false;
  // With an unknown kernel or a null argument array only the event is kept, with nbytes 0.
  if (!ev.kernel || !ev.args) return;
  size_t total = 0;
  for (uint32_t i = 0; i < ev.kernel->nargs; ++i) total += ev.kernel->args[i].size;
  total = std::min(total, kMaxLoggedBytes);
  if (total > kInlineBytes) {
    // Reusing a slot whose vector already grew normally needs no new allocation; if growing
    // throws, copying falls back to the inline buffer and stops at the first argument that no
    // longer fits.
    try {
      s.large.resize(total);
      s.in_large = true;
    } catch (...) {
      total = kInlineBytes;  // keep what fits inline
    }
  }
  for (uint32_t i = 0; i < ev.kernel->nargs; ++i) {
    const uint16_t size = ev.kernel->args[i].size;
    // Copying stops at the first argument with no address or that would pass total; the arguments
    // before it stay decodable. Example: sizes 8 and 600 with the inline fallback keep 8 bytes and
    // mark truncated.
    if (!ev.args[i] || s.nbytes + size > total) {
      s.truncated = true;
      break;
    }
    std::memcpy(s.data() + s.nbytes, ev.args[i], size);
    s.nbytes += size;
  }
}

}  // namespace vusk_emu

namespace emu {

namespace {

// Decodes one argument from its kept bytes by its spec; p holds at least arg.size bytes, as
// launchLog checks before calling.
LaunchArg decodeArg(const KeshArgSpec& arg, const uint8_t* p) {
  LaunchArg a;
  a.kind = arg.kind;
  a.flags = arg.flags;
  a.size = arg.size;
  a.bytes.assign(p, p + arg.size);
  uint64_t raw = 0;
  // Arguments wider than 8 bytes keep only their first 8 in u; all their bytes stay in a.bytes.
  std::memcpy(&raw, p, arg.size < 8 ? arg.size : 8);
  a.u = raw;
  switch (arg.kind) {
    case KESH_ARG_INT:
    case KESH_ARG_ENUM:
    case KESH_ARG_BOOL:
      if (arg.size >= 1 && arg.size < 8) {
        // Sign-extends a narrow integer: a 1-byte argument holding 0xFF shifts left by 56 and
        // arithmetically back by 56, giving -1.
        const int shift = 64 - 8 * arg.size;
        a.i = static_cast<int64_t>(raw << shift) >> shift;
      } else {
        a.i = static_cast<int64_t>(raw);
      }
      // Any nonzero byte pattern counts as true.
      if (arg.kind == KESH_ARG_BOOL) a.i = raw != 0;
      a.f = static_cast<double>(a.i);
      break;
    case KESH_ARG_UINT:
      a.i = static_cast<int64_t>(raw);
      a.f = static_cast<double>(raw);
      break;
    case KESH_ARG_FLOAT:
      // Float sizes other than 4 and 8 leave f at its default value.
      if (arg.size == 4) {
        float f;
        std::memcpy(&f, p, 4);
        a.f = f;
      } else if (arg.size == 8) {
        std::memcpy(&a.f, p, 8);
      }
      break;
    case KESH_ARG_HALF: a.f = kesh::halfBitsToFloat(static_cast<uint16_t>(raw)); break;
    case KESH_ARG_BFLOAT16: a.f = kesh::bfloat16BitsToFloat(static_cast<uint16_t>(raw)); break;
    case KESH_ARG_POINTER: std::memcpy(&a.ptr, p, sizeof a.ptr); break;
    default: break;
  }
  return a;
}

}  // namespace

// Renders the decoded value by kind; kinds without a case print their raw bytes in hex, e.g. "{01
// ff}".
std::string LaunchArg::text() const {
  char buf[64];
  switch (kind) {
    case KESH_ARG_INT:
    case KESH_ARG_ENUM: std::snprintf(buf, sizeof buf, "%" PRId64, i); return buf;
    case KESH_ARG_UINT: std::snprintf(buf, sizeof buf, "%" PRIu64, u); return buf;
    case KESH_ARG_BOOL: return i ? "true" : "false";
    case KESH_ARG_FLOAT:
    case KESH_ARG_HALF:
    case KESH_ARG_BFLOAT16: std::snprintf(buf, sizeof buf, "%g", f); return buf;
    case KESH_ARG_POINTER:
      if (!ptr) return "NULL";
      std::snprintf(buf, sizeof buf, "%p", ptr);
      return buf;
    default: {
      std::string s = "{";
      for (size_t b = 0; b < bytes.size(); ++b) {
        std::snprintf(buf, sizeof buf, b ? " %02x" : "%02x", bytes[b]);
        s += buf;
      }
      return s + "}";
    }
  }
}

std::vector<LaunchRecord> launchLog() {
  Log& log = launchLogState();
  std::lock_guard<std::mutex> lock(log.mu);
  std::vector<LaunchRecord> out;
  out.reserve(log.filled);
  // Index of the oldest entry: with capacity 4, filled 4 and next 1, start is (1 + 4 - 4) % 4 = 1.
  // Capacity 0 means filled is 0, and the guard avoids a modulo by zero.
  const size_t start = log.capacity ? (log.next + log.capacity - log.filled) % log.capacity : 0;
  for (size_t n = 0; n < log.filled; ++n) {
    const LogSlot& s = log.ring[(start + n) % log.capacity];
    LaunchRecord r;
    const vusk_emu::LaunchEvent& ev = s.ev;
    r.seq = s.seq;
    r.kernel = ev.kernel ? ev.kernel->name : "<unknown>";
    r.key = ev.key;
    r.dim = ev.dim;
    r.type = ev.type;
    r.queue = ev.queue;
    r.device = ev.device;
    r.error = ev.error;
    r.executed = ev.executed;
    r.kernel_error = ev.kernel_error;
    r.fault_block = ev.fault.block;
    r.fault_offset = ev.fault.offset;
    if (ev.kernel) {
      uint32_t off = 0;
      for (uint32_t i = 0; i < ev.kernel->nargs; ++i) {
        const KeshArgSpec& arg = ev.kernel->args[i];
        // A truncated slot decodes only the arguments whose bytes were all kept.
        if (off + arg.size > s.nbytes) break;
        r.args.push_back(decodeArg(arg, s.data() + off));
        off += arg.size;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// The ring and its capacity are kept; old slots are simply no longer reached because filled is 0.
void clearLaunchLog() {
  Log& log = launchLogState();
  std::lock_guard<std::mutex> lock(log.mu);
  log.next = log.filled = 0;
  log.seq = 0;
}

// Unlike clearLaunchLog this leaves seq alone, so launchCount keeps counting across a capacity
// change.
void setLaunchLogCapacity(size_t capacity) {
  Log& log = launchLogState();
  std::lock_guard<std::mutex> lock(log.mu);
  log.capacity = capacity;
  log.ring.clear();
  log.ring.shrink_to_fit();
  log.next = log.filled = 0;
}

size_t launchCount() {
  Log& log = launchLogState();
  std::lock_guard<std::mutex> lock(log.mu);
  return static_cast<size_t>(log.seq);
}

void setDryMode(bool dry) { vusk_emu::g_dry.store(dry, std::memory_order_relaxed); }
bool dryMode() { return vusk_emu::g_dry.load(std::memory_order_relaxed); }

}  // namespace emu

extern "C" {

int __keshPushCallConfiguration(vuskDim3_t dim, vuskFunctionType_t type, JXqueue_st* queue) {
  vuskError_t code;
  // An injected failure drops any earlier push, so the following pop reports no configuration; a
  // zero injected code still returns 1.
  if (vusk_emu::faultHit(emu::FaultSite::PushConfiguration, &code)) {
    t_config.set = false;
    return code ? code : 1;
  }
  // A second push before a pop replaces the first.
  t_config = {true, dim, type, queue};
  return 0;
}

int __keshPopCallConfiguration(vuskDim3_t* dim, vuskFunctionType_t* type, JXqueue_st** queue) {
  // Copied before clearing: the configuration is consumed whether or not the pop succeeds.
  const PendingConfig c = t_config;
  t_config.set = false;
  if (!c.set) {
    // Zeroed outputs are exactly what validate recognises as a missing configuration.
    if (dim) *dim = vuskDim3_t{0, 0, 0};
    if (type) *type = static_cast<vuskFunctionType_t>(0);
    if (queue) *queue = nullptr;
    return 1;
  }
  // A null output pointer fails the pop, and the configuration is gone anyway.
  if (!dim || !type || !queue) return 1;
  *dim = c.dim;
  *type = c.type;
  *queue = c.queue;
  return 0;
}

vuskError_t vuskInvokeKernel(const void* kernel, vuskDim3_t dim, vuskFunctionType_t type, void** args,
                             size_t /*reserved*/, vuskQueue_t queue) {
  // A launch returns only its validation result; a kernel that fails later still returns
  // vuskSuccess here, and its failure waits in the queue's pending_error for the next sync.
  const KernelInfo* k = vusk_emu::findKernel(kernel);
  JXqueue_st* q = vusk_emu::resolveQueue(queue);
  // -1 stands in the log for a launch whose queue did not resolve.
  const int device = q ? q->device.load(std::memory_order_relaxed) : -1;
  vusk_emu::LaunchEvent ev{k, kernel, dim, type, queue, device, vuskSuccess, false, vuskSuccess, args, {}};
  const bool dry = vusk_emu::g_dry.load(std::memory_order_relaxed);
  vusk_emu::LaunchBlocks blocks;
  ev.error = validate(k, kernel, dim, type, args, q, queue, dry ? nullptr : &blocks);
  if (ev.error != vuskSuccess || dry) {
    vusk_emu::recordLaunch(ev);
    return ev.error;
  }
  const KeshLaunchInfo info{dim, type, device, kelm_emu::clusters(device), kelm_emu::coresPerCluster(device)};
  // Held across the run, the guard check, the pending error and the log write, so launches on one
  // queue run and are logged one at a time in order.
  std::lock_guard<std::mutex> lock(q->mu);
  vuskError_t injected;
  char detail[192] = {0};
  // An injected execution fault skips the kernel; executed stays false, so releaseBlocks lets the
  // blocks go without checking their guard zones.
  if (vusk_emu::faultHit(emu::FaultSite::KernelExecution, &injected)) {
    ev.kernel_error = injected ? injected : vuskErrorLaunchFailure;
    std::snprintf(detail, sizeof detail, "injected failure");
  } else {
    ev.executed = true;
    // Only the checking mode's fault reports need the name.
    const bool checking = vusk_emu::g_memcheck.load(std::memory_order_relaxed) != emu::MemoryCheck::Off;
    const vusk_emu::NamedKernel named(checking ? k->name.c_str() : nullptr, checking ? vusk_emu::nextLaunch() : 0);
    try {
      const int rc = k->entry(args, &info);
      if (rc != 0) {
        ev.kernel_error = vuskErrorLaunchFailure;
        std::snprintf(detail, sizeof detail, "returned %d", rc);
      }
    } catch (const std::exception& e) {
      ev.kernel_error = vuskErrorLaunchFailure;
      std::snprintf(detail, sizeof detail, "threw: %s", e.what());
    } catch (...) {
      ev.kernel_error = vuskErrorLaunchFailure;
      std::snprintf(detail, sizeof detail, "threw an exception");
    }
  }
  // A damaged guard zone outweighs the kernel's own verdict: memory next to
  // its block was written, whatever the kernel returned.
  if (!vusk_emu::releaseBlocks(&blocks, ev.executed, &ev.fault, detail, sizeof detail))
    ev.kernel_error = vuskErrorMemoryFault;
  // Only the first failure since the last sync is kept; later ones are logged but do not overwrite
  // it.
  if (ev.kernel_error != vuskSuccess && q->pending_error == vuskSuccess) {
    q->pending_error = ev.kernel_error;
    std::snprintf(q->pending_detail, sizeof q->pending_detail, "kernel %s failed: %s", k->name.c_str(), detail);
    if (vusk_emu::verbose()) std::fprintf(stderr, "vusk: %s\n", q->pending_detail);
  }
  vusk_emu::recordLaunch(ev);  // under the queue lock: the log keeps each queue's order
  return vuskSuccess;
}

}  // extern "C"
