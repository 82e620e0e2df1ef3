#ifndef PLATFORM_DEVICE_EMU_H_
#define PLATFORM_DEVICE_EMU_H_
// Inside libvusk.so only: the emulated accelerator's shared pieces (errors,
// memory blocks, queues, kernels, faults, launch log).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "emu_control.h"
#include "kesh_runtime.h"
#include "vusk.h"

struct JXqueue_st {
  std::mutex mu;                   // held while the queue runs work: work runs in enqueue order
  std::atomic<bool> alive{false};
  std::atomic<int> device{0};      // read without the lock: a slot may be re-created meanwhile
  bool is_default = false;
  vuskError_t pending_error = 0;   // first kernel failure since the last sync (guarded by mu)
  char pending_detail[384] = {0};
};

namespace vusk_emu {

// ---- errors ------------------------------------------------------------------
// Sets the calling thread's last error and its detail (printf-style), and
// returns the code. Allocation-free.
vuskError_t fail(vuskError_t code, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void setLastError(vuskError_t code, const char* detail);
bool verbose();

// ---- memory ------------------------------------------------------------------
bool rangeValid(const void* p, size_t bytes);  // [p, p + bytes) inside one live block
// Checking mode: blocks allocated now get a mapping of their own, flush with
// inaccessible pages, and a stray access stops the process with a report.
extern std::atomic<emu::MemoryCheck> g_memcheck;
// Checking mode: a block's mapping is its pages between inaccessible zones
// of kMapGranule bytes, and starts and ends on a kMapGranule boundary (the
// zone after the pages reaches the next one), so that no other mapping shares
// a granule with it.
constexpr size_t kMapGranule = size_t{1} << 20;
inline size_t mappingSpan(size_t pages) { return (pages + 3 * kMapGranule - 1) / kMapGranule * kMapGranule; }
// The checking mode's SIGSEGV handler (memcheck_handler.cpp): installed by
// the mode's switch on, it holds the disposition it finds as the host's.
void installSegvHandler();
// The mappings it reports faults on: noted when mapped (false: the address
// lies beyond what it can note), marked freed in quarantine, forgotten before
// they are unmapped.
bool noteMapping(uintptr_t first, size_t span, uintptr_t base, size_t size);
void noteMappingFreed(uintptr_t first);
void forgetMapping(uintptr_t first, size_t span);
// Tests: runs fn(arg) on the calling thread while it holds the lock the
// handler takes, as another thread may at any moment.
void withSignalLockHeld(void (*fn)(void*), void* arg);
// The registered name of the kernel the calling thread runs (pool workers
// included), null outside kernels and in a host's handler the mode calls:
// fault reports name it. With it, the launch it belongs to (0 outside
// kernels), so that the threads of one launch faulting together make one
// report.
extern thread_local const char* t_kernel;
extern thread_local uint64_t t_launch;
// A new launch's number, never 0.
uint64_t nextLaunch();
// Names the kernel the calling thread runs, and its launch, while in scope;
// nothing for a null name (the default mode leaves the thread-locals alone).
class NamedKernel {
 public:
  NamedKernel(const char* name, uint64_t launch) : set_(name != nullptr) {
    if (set_) {
      outer_ = t_kernel;
      outer_launch_ = t_launch;
      t_kernel = name;
      t_launch = launch;
    }
  }
  ~NamedKernel() {
    if (set_) {
      t_kernel = outer_;
      t_launch = outer_launch_;
    }
  }
  NamedKernel(const NamedKernel&) = delete;
  NamedKernel& operator=(const NamedKernel&) = delete;

 private:
  bool set_;
  const char* outer_ = nullptr;
  uint64_t outer_launch_ = 0;
};

struct KernelInfo;
struct Block;

// The blocks one launch's pointer arguments lie in, each once. While they are
// held, vuskFree of them waits; after the kernel their guard zones are checked.
struct LaunchBlocks {
  static constexpr uint32_t kMax = 64;
  Block* held[kMax];
  uint32_t count = 0;
};

// A guard zone found damaged: the block, and the offset from its start of the
// damaged byte farthest from it (negative: before the block).
struct MemoryFault {
  const void* block = nullptr;
  int64_t offset = 0;
};

// Checks every checked pointer argument of k: inside a live block of `device`
// (or one past its end). Holds the blocks in *blocks when
// it is not null. 0, or the refusal code with the last error set (nothing held).
vuskError_t checkPointerArgs(const KernelInfo& k, void** args, int device, LaunchBlocks* blocks);
// Releases the held blocks; when check, first checks and restores their guard
// zones. False when one was damaged: *fault and detail describe it.
bool releaseBlocks(LaunchBlocks* blocks, bool check, MemoryFault* fault, char* detail, size_t detail_size);
void resetQuarantineLimits();

// ---- queues ------------------------------------------------------------------
// The queue itself, or the current device's default queue for NULL; NULL when
// the pointer is not a live queue.
JXqueue_st* resolveQueue(vuskQueue_t queue);
void forEachLiveQueue(int device, void (*fn)(JXqueue_st*, void*), void* ctx);

// ---- kernels -----------------------------------------------------------------
struct KernelInfo {
  std::string name;
  KeshEntryFn entry;
  const KeshArgSpec* args;
  uint32_t nargs;
  bool has_pointers;
  const void* owner;  // the image record that registered it
};
const KernelInfo* findKernel(const void* key);

// ---- worker pool -------------------------------------------------------------
// CPUs' worth of time the process's cgroup CPU quotas grant (v2 cpu.max, v1
// cpu.cfs_quota_us per cpu.cfs_period_us; its cgroup and every parent, the
// smallest, rounded up); 0 without one. Every path read is root + the
// system's path: "" for the system's own files.
int cgroupCpuLimit(const char* root);

// ---- faults ------------------------------------------------------------------
extern std::atomic<int> g_faults_armed;
// True (and the code in *code) when this call of the site is to fail.
bool takeFault(emu::FaultSite site, vuskError_t* code);
inline bool faultHit(emu::FaultSite site, vuskError_t* code) {
  return g_faults_armed.load(std::memory_order_relaxed) != 0 && takeFault(site, code);
}

// ---- execution and launch log ----------------------------------------------------
extern std::atomic<bool> g_dry;
struct LaunchEvent {
  const KernelInfo* kernel;
  const void* key;
  vuskDim3_t dim;
  vuskFunctionType_t type;
  vuskQueue_t queue;
  int device;
  vuskError_t error;
  bool executed;
  vuskError_t kernel_error;
  void** args;
  MemoryFault fault;
};
void recordLaunch(const LaunchEvent& ev);

}  // namespace vusk_emu

#endif  // PLATFORM_DEVICE_EMU_H_
