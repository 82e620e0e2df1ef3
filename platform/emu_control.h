#ifndef PLATFORM_EMU_CONTROL_H_
#define PLATFORM_EMU_CONTROL_H_
// Control of the emulated accelerator, for tests, examples and benchmarks.
// Never used by libovra_extra itself, which sees only the platform's public
// headers. Device and context settings live in libkelm.so, everything else in
// libvusk.so.
//
// Environment read once at first use:
//   VUSK_DEVICES  comma list of model names, one per device ordinal (default "QDX590")
//   VUSK_WORKERS  workers of the device's pool, 1 to 1024 (default: the CPUs the process may run on as the
//                 library loads, within its cgroups' CPU quotas)
//   VUSK_EXECUTE  "0" starts in dry mode: launches are validated and logged, no device code runs
//   VUSK_VERBOSE  "1" prints every refused launch and failed runtime call to stderr
//   VUSK_MEMCHECK "1" starts in the checking mode, "aligned" in its aligned variant (see setMemoryCheckMode),
//                 "0" in neither; any other value is named on stderr and starts the checking mode
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelm.h"
#include "vusk.h"

namespace emu {

// ---- Devices and contexts (libkelm.so) -------------------------------------
struct DeviceModel {
  const char* name;  // as the driver reports it
  int arch;          // generation the name stands for (informational)
  int clusters;
  int cores_per_cluster;
  int lram_bytes;
  int pram_bytes;
  int sram_bytes;
  int clock_khz;         // attribute 1026
  int memory_clock_khz;  // attribute 1027
  int memory_bus_bits;   // attribute 1028
};
const std::vector<DeviceModel>& deviceModels();  // every model the emulator knows
const DeviceModel* findDeviceModel(const std::string& name);

// Replaces the device list (ordinal i gets models[i]); false for an unknown
// model or an empty or too long list (at most 16). Contexts return to defaults.
bool setDevices(const std::vector<std::string>& models);
int deviceCount();
// Sets one device's model (name, attributes, context limits back to the model's defaults).
bool setDeviceModel(int ordinal, const std::string& model);
// The name the driver reports, e.g. a board name such as "QDX370-X8" (at most 63 characters).
bool setDeviceName(int ordinal, const std::string& name);
// Any attribute, known to the model or not.
bool setDeviceAttribute(int ordinal, int attribute, int value);
int deviceAttribute(int ordinal, int attribute);  // 0 when unset
JXdevice deviceHandle(int ordinal);
// Limits of the device's context. Defaults: the device's cluster count, and
// the largest task type whose clusters fit the device.
bool setClusterLimit(int ordinal, int limit);
bool setJobLimit(int ordinal, int limit);
int clusterLimit(int ordinal);
int jobLimit(int ordinal);
void resetDevices();  // back to VUSK_DEVICES (or one QDX590) with default limits

// ---- Runtime (libvusk.so) --------------------------------------------------
void setDryMode(bool dry);  // true: validate and log launches, run no device code
bool dryMode();

// Workers that share later launches' device code: at most `workers` chunks
// per parallel call (keshWorkerCount), started as needed; 0 restores
// VUSK_WORKERS or the CPUs the process may run on. False (and no change)
// outside 0 to 1024. Results never depend on the count.
bool setWorkerCount(int workers);

// Checking mode, like a device's memory checker: blocks allocated from now on
// each get pages of their own between inaccessible zones of 1 MiB, and an
// access that lands in a zone stops the process at the access with a report
// on stderr naming the kernel and the block: "device memory fault: kernel K
// accessed the address P, N bytes past the block of size S allocated at B"
// ("before" for an access in front of it, "host code" outside kernels, "in
// the freed block" for a block in quarantine). Blocks allocated before a
// switch keep the layout they got.
//   Flush (VUSK_MEMCHECK=1, setMemoryCheck(true)): the block's last byte is
//     flush with the zone after it, so every access past the end, read or
//     write, one byte or up to 1 MiB, stops at the access. The start has the
//     alignment the size allows, at most the page size: the largest power of
//     two dividing the size, but no more than a page (a block of 100 floats
//     starts 16-byte aligned, one of 64 KiB page-aligned; a start may happen
//     to be aligned further, never by design). An access before the
//     start stops at the access when it reaches the zone before the block's
//     first page; nearer, in the rest of that page (the head guard), a write
//     is reported by the next vuskQueueSync (or vuskFree) and a read is not
//     caught. Sizes that are multiples of the page size leave no such room.
//   Aligned (VUSK_MEMCHECK=aligned): blocks start 128-byte aligned, as in the
//     default mode; the gap that leaves after a block whose size is not a
//     multiple of 128 (up to 127 bytes) is a tail guard: a write there is
//     reported by the next sync, a read is not caught. The start moves down
//     by that gap, so the head guard is shorter than in Flush (none when the
//     size lies less than 128 bytes below a multiple of the page): an access
//     just before the start can be stopped here that Flush misses (one byte
//     before a block of 4095 bytes). Everything else as Flush.
//   Any mode: an access to a freed block in quarantine stops at the access;
//     one more than 1 MiB from every block may land in other memory and is not
//     caught. The sanitizer build adds AddressSanitizer's report, with the
//     stack, at an access to a guard (default mode: every stray access within
//     the guards, read or write) or to a freed block in quarantine.
// The report comes from a SIGSEGV handler, installed by the first switch on
// (at load with VUSK_MEMCHECK set) in front of the disposition it finds,
// which it holds as the host's. The handler stays the process's disposition,
// so a kernel on any thread is covered at every moment. A SIGSEGV with a
// fault's code (si_code > 0) whose address lies in a device block's memory
// is a device fault, whoever sent it: it is reported (every fault, named
// after the kernel the thread runs, or "host code"; the threads of one
// running launch faulting together once), the host's disposition is served
// as below (a sanitizer's handler prints the stack; a handler may leave by
// siglongjmp and go on, leaving the kernel behind), and then the default
// action ends the process at the access. Every other SIGSEGV is served in
// place under the host's disposition as the kernel would deliver it: its
// handler is called with the same siginfo and context, on the stack its
// SA_ONSTACK picks, under the interrupted context's mask plus its sa_mask
// plus (unless SA_NODEFER) SIGSEGV, SA_RESETHAND leaving SIG_DFL as the
// host's; SIG_IGN drops a sent signal; SIG_DFL, or SIG_IGN for a real fault,
// ends the process by the signal. A fault on the host's own memory takes no
// lock that allocations or frees of device blocks hold. A handler the host
// installs later replaces the mode's until the mode is switched on again,
// which puts it back in front and holds the host's as the disposition; a
// handler installed again over the mode's (re-armed, as a test fixture's
// set-up may) is held once. If that handler replaced the mode's, it chains
// back to it (by calling it, or by putting it back and returning or
// raising): the chain meets what lay behind the mode when it was installed
// (the default action if nothing did, or if the handler was the one the
// mode found at its first switch on), once, and a
// put-back makes that the host's disposition. Each handler held above the
// first takes one of 64 entry points (a re-armed one at most two); when none
// is left, the newest handler stays in front of the mode's, its chain exactly
// as without the mode, and a device fault reaches the mode only through it
// (said once on stderr). Only the block's pages are
// charged as memory, so the mode refuses the sizes the default mode refuses.
// A block costs 2 of the process's mappings (its pages, and the inaccessible
// zone it shares with its neighbour; none for a zero-size block), and the
// mode plans with up to 3: it keeps short of the process's limit of mappings
// (vm.max_map_count), leaving an eighth of it (at least 4096, or half a small
// limit) to the host, and refuses a block past that with a text naming the
// limit.
enum class MemoryCheck { Off, Flush, Aligned };
void setMemoryCheckMode(MemoryCheck mode);
MemoryCheck memoryCheckMode();
void setMemoryCheck(bool on);  // Flush or Off
bool memoryCheck();            // not Off
// The mapping limit the checking mode plans with; 0 (the default, restored by
// reset()) reads vm.max_map_count.
void setMapCountLimit(size_t limit);

struct LaunchArg {
  int kind = 0;          // KeshArgKind, 0 when the kernel is unknown
  int flags = 0;
  int size = 0;
  int64_t i = 0;         // INT, ENUM, BOOL (sign-extended)
  uint64_t u = 0;        // UINT, and the raw bits of every scalar
  double f = 0.0;        // FLOAT, HALF, BFLOAT16 (converted)
  const void* ptr = nullptr;   // POINTER
  std::vector<uint8_t> bytes;  // STRUCT, and the raw value of every argument
  std::string text() const;    // printable value: "12", "0.5", "true", "0x7f.."
};

struct LaunchRecord {
  uint64_t seq = 0;                 // position in the process-wide launch order
  std::string kernel;               // registered (mangled) name, "<unknown>" for an unknown key
  const void* key = nullptr;        // the host stub address
  vuskDim3_t dim{0, 0, 0};
  vuskFunctionType_t type = VUSK_FUNC_TYPE_BLOCK;
  vuskQueue_t queue = nullptr;      // as passed (NULL: default queue)
  int device = -1;
  vuskError_t error = vuskSuccess;  // non-zero: refused, nothing ran
  bool executed = false;            // device code ran (false when refused or dry)
  vuskError_t kernel_error = vuskSuccess;  // failure of the device code itself
  // A memory fault of the kernel (kernel_error vuskErrorMemoryFault): the block
  // whose guard zone it damaged, and the offset from the block's start of the
  // damaged byte farthest from it (negative: before the block).
  const void* fault_block = nullptr;
  int64_t fault_offset = 0;
  std::vector<LaunchArg> args;      // decoded, in parameter order (empty for an unknown kernel)
};

// Every launch, refused ones included, oldest first; at most the capacity
// newest are kept (default 4096).
std::vector<LaunchRecord> launchLog();
void clearLaunchLog();
void setLaunchLogCapacity(size_t capacity);  // 0 disables the log
size_t launchCount();  // launches since start or last clearLaunchLog, refused included

// Fault injection: the site's next calls fail with `code`, after `skip`
// successful calls, `count` times. Launch: vuskInvokeKernel refuses (last error
// set). KernelExecution: the kernel runs as failed (reported by vuskQueueSync).
// PushConfiguration: __keshPushCallConfiguration returns non-zero.
enum class FaultSite { Malloc, Memcpy, MemcpyAsync, QueueSync, GetDevice, Launch, KernelExecution, PushConfiguration };
void injectFault(FaultSite site, vuskError_t code, int skip = 0, int count = 1);
void clearFaults();

// Longer explanation of this thread's last failure (launch refusals name the
// kernel, the argument and the reason).
std::string lastErrorDetail();

struct MemoryStats {
  size_t live_blocks = 0;
  size_t live_bytes = 0;
  size_t quarantined_blocks = 0;  // freed, not yet handed back to the host allocator
  size_t quarantined_bytes = 0;
};
MemoryStats memoryStats();
// True when [ptr, ptr + bytes) lies inside one live device block.
bool isDeviceRange(const void* ptr, size_t bytes);
// Freed blocks stay in quarantine (their memory held, their addresses known as
// freed) until more than `blocks` blocks or `bytes` bytes are quarantined; then
// the oldest go back to the host allocator. Defaults: 1024 blocks, 64 MiB
// (restored by reset()); at most 4095 blocks.
void setQuarantineLimits(size_t blocks, size_t bytes);

struct RegisteredKernel {
  std::string name;
  const void* stub;
  int nargs;
};
std::vector<RegisteredKernel> registeredKernels();
// Faults seen while images and kernels registered (bad records, names
// missing from their image, names that differ from the stub's symbol).
std::vector<std::string> registrationProblems();

// Versions the runtime (libvusk.so, default 5.10.4) and the base library
// (libovra.so, default 1.2.0) report.
void setRuntimeVersion(int major, int minor, int patch);
void setBaseLibraryVersion(int major, int minor, int patch);

// Restores the defaults: devices and limits, execution mode, worker count,
// checking mode and its mapping limit, log, faults and
// this thread's last error, the runtime's version, the quarantine's limits.
// Device memory and queues stay as they are. (The base library's version is
// reset by setBaseLibraryVersion.)
void reset();

}  // namespace emu

#endif  // PLATFORM_EMU_CONTROL_H_
