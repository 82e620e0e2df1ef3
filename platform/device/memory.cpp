// Device memory of the emulated accelerator: host memory handed out in
// tracked blocks, so that every device-side range can be checked, with what a
// real device's memory unit adds to that:
// - guard zones: each block sits between a head and a tail guard filled with a
//   pattern; the guards of a launch's blocks are checked after its kernel (and
//   every block's at vuskFree), so an overrun becomes a reported fault instead
//   of silent corruption of whatever lies next to the block;
// - a quarantine: freed blocks are held back from the host allocator for a
//   while and remembered as freed, so a stale pointer is refused as use after
//   free instead of reaching a block that got the same address again;
// - ownership: a block belongs to the device it was allocated on, and a block
//   a running kernel uses is not freed under it.
// A pointer one past a block's end stays a valid launch argument, as operators
// pass one for an empty part of a workspace. It points into the block's own
// tail guard, never at a neighbouring block, so a kernel that writes through
// it is caught as an overrun of that block.
//
// One allocation, from the host allocator's block onwards:
//   [head guard, kHeadGuard bytes][block, size bytes][tail guard, tail bytes]
// kHeadGuard is the alignment, so blocks keep the alignment they always had.
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "device/emu.h"
#include "kelm/kelm_emu.h"

namespace {

constexpr size_t kAlignment = 128;
constexpr size_t kHeadGuard = kAlignment;
constexpr size_t kMinTailGuard = 128;
constexpr size_t kMaxTailGuard = kMinTailGuard + kAlignment - 1;
constexpr size_t kDefaultQuarantineBlocks = 1024;
constexpr size_t kDefaultQuarantineBytes = size_t{64} << 20;
constexpr size_t kQuarantineSlots = 4096;  // the ring always keeps one slot free for the next free

}  // namespace

namespace vusk_emu {

struct Block {
  uint8_t* raw = nullptr;  // what the host allocator gave
  size_t size = 0;
  size_t tail = 0;         // tail guard bytes
  int device = 0;
  std::atomic<int> users{0};  // running launches that hold the block
  uint8_t* base() const { return raw + kHeadGuard; }
};

}  // namespace vusk_emu

namespace {

using vusk_emu::Block;
using vusk_emu::fail;

// The guard pattern: bytes that vary with the position, so that a kernel
// writing one repeated value past its block still changes the guard.
struct Pattern {
  uint8_t bytes[kMaxTailGuard > kHeadGuard ? kMaxTailGuard : kHeadGuard] = {};
  constexpr Pattern() {
    uint32_t x = 0x2545f491u;
    for (uint8_t& b : bytes) {
      x = x * 1664525u + 1013904223u;
      b = static_cast<uint8_t>((x >> 24) | 0x01);  // never zero
    }
  }
};
constexpr Pattern kPattern;

struct Freed {
  uint8_t* raw;
  uintptr_t base;
  size_t size;
};

struct Blocks {
  std::shared_mutex mu;
  std::map<uintptr_t, Block> by_base;
  size_t live_bytes = 0;
  // Quarantine: a ring of freed blocks, oldest first (guarded by mu).
  Freed quarantine[kQuarantineSlots];
  size_t q_first = 0, q_count = 0, q_bytes = 0;
  size_t q_max_blocks = kDefaultQuarantineBlocks, q_max_bytes = kDefaultQuarantineBytes;
  // vuskFree waiting for a block that running launches hold.
  std::mutex release_mu;
  std::condition_variable released;
  std::atomic<int> waiters{0};
};

Blocks& blocks() {
  static Blocks* b = new Blocks();  // never destroyed: frees may come from late destructors
  return *b;
}

size_t tailGuardFor(size_t size) {
  const size_t end = (size + kMinTailGuard + kAlignment - 1) / kAlignment * kAlignment;
  return end - size;
}

uint8_t* headGuard(const Block& b) { return b.raw; }
uint8_t* tailGuard(const Block& b) { return b.base() + b.size; }

void fillGuards(const Block& b) {
  std::memcpy(headGuard(b), kPattern.bytes, kHeadGuard);
  std::memcpy(tailGuard(b), kPattern.bytes, b.tail);
}

// Damage to a block's guards, as the offset (from the block's start) of the
// damaged byte farthest from the block; restores the guards. False when intact.
bool guardsDamaged(const Block& b, int64_t* offset) {
  const uint8_t* tail = tailGuard(b);
  const uint8_t* head = headGuard(b);
  const bool tail_bad = std::memcmp(tail, kPattern.bytes, b.tail) != 0;
  const bool head_bad = std::memcmp(head, kPattern.bytes, kHeadGuard) != 0;
  if (!tail_bad && !head_bad) return false;
  if (tail_bad) {
    size_t n = b.tail;
    while (tail[n - 1] == kPattern.bytes[n - 1]) --n;
    *offset = static_cast<int64_t>(b.size + n - 1);
  } else {
    size_t i = 0;
    while (head[i] == kPattern.bytes[i]) ++i;
    *offset = -static_cast<int64_t>(kHeadGuard - i);
  }
  fillGuards(b);
  return true;
}

void describeFault(const Block& b, int64_t offset, char* out, size_t n) {
  if (offset >= 0)
    std::snprintf(out, n, "device memory overrun: %lld bytes past the block of size %zu allocated at %p",
                  static_cast<long long>(offset) - static_cast<long long>(b.size) + 1, b.size, b.base());
  else
    std::snprintf(out, n, "device memory underrun: %lld bytes before the block of size %zu allocated at %p",
                  -static_cast<long long>(offset), b.size, b.base());
}

// The live block holding address a (or ending at a), if any.
Block* blockAt(Blocks& bs, uintptr_t a) {
  auto it = bs.by_base.upper_bound(a);
  if (it == bs.by_base.begin()) return nullptr;
  --it;
  Block& b = it->second;
  return a - it->first <= b.size ? &b : nullptr;
}

bool inside(Blocks& bs, uintptr_t a, size_t bytes) {
  const Block* b = blockAt(bs, a);
  return b && bytes <= b->size - (a - reinterpret_cast<uintptr_t>(b->base()));
}

// The quarantined block holding address a (from its start to its end), if any.
const Freed* freedAt(const Blocks& bs, uintptr_t a) {
  for (size_t i = 0; i < bs.q_count; ++i) {
    const Freed& f = bs.quarantine[(bs.q_first + i) % kQuarantineSlots];
    if (a >= f.base && a - f.base <= f.size) return &f;
  }
  return nullptr;
}

// Why [a, a + bytes) is not device memory, for an error text.
void rangeProblem(const Blocks& bs, uintptr_t a, char* out, size_t n) {
  if (const Freed* f = freedAt(bs, a))
    std::snprintf(out, n, "lies in a freed device block (use after free: the block of size %zu at %p)", f->size,
                  reinterpret_cast<void*>(f->base));
  else
    std::snprintf(out, n, "is not inside a live device block");
}

// Hands the oldest quarantined blocks back to the host allocator until the
// quarantine is within its limits. Called with mu held.
void trimQuarantine(Blocks& bs) {
  while (bs.q_count > 0 && (bs.q_count > bs.q_max_blocks || bs.q_bytes > bs.q_max_bytes)) {
    Freed& f = bs.quarantine[bs.q_first];
    std::free(f.raw);
    bs.q_bytes -= f.size;
    bs.q_first = (bs.q_first + 1) % kQuarantineSlots;
    --bs.q_count;
  }
}

void release(Blocks& bs, Block* b) {
  if (b->users.fetch_sub(1) == 1 && bs.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(bs.release_mu);
    bs.released.notify_all();
  }
}

}  // namespace

namespace vusk_emu {

bool rangeValid(const void* p, size_t bytes) {
  if (!p) return false;
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  return inside(bs, reinterpret_cast<uintptr_t>(p), bytes);
}

vuskError_t checkPointerArgs(const KernelInfo& k, void** args, int device, LaunchBlocks* held) {
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  vuskError_t code = vuskSuccess;
  for (uint32_t i = 0; i < k.nargs && code == vuskSuccess; ++i) {
    const KeshArgSpec& a = k.args[i];
    if (a.kind != KESH_ARG_POINTER || (a.flags & KESH_ARG_UNCHECKED)) continue;
    const void* p;
    std::memcpy(&p, args[i], sizeof p);
    const char* name = k.name.c_str();
    if (!p) {
      if (a.flags & KESH_ARG_NULLABLE) continue;
      code = fail(vuskErrorNullKernelArgument, "launch of %s refused: pointer argument %u is NULL", name, i);
      break;
    }
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    Block* b = blockAt(bs, addr);
    if (!b) {
      char why[160];
      rangeProblem(bs, addr, why, sizeof why);
      code = fail(vuskErrorInvalidKernelArgument, "launch of %s refused: pointer argument %u (%p) %s", name, i, p, why);
    } else if (b->device != device) {
      code = fail(vuskErrorInvalidKernelArgument,
                  "launch of %s refused: pointer argument %u (%p) lies in a block of device %d, the launch runs on "
                  "device %d",
                  name, i, p, b->device, device);
    } else if (held) {
      uint32_t j = 0;
      while (j < held->count && held->held[j] != b) ++j;
      if (j == held->count && held->count < LaunchBlocks::kMax) {
        b->users.fetch_add(1);
        held->held[held->count++] = b;
      }
    }
  }
  lock.unlock();  // release() may take the waiters' lock, which is never taken inside this one
  if (code != vuskSuccess && held) {
    for (uint32_t j = 0; j < held->count; ++j) release(bs, held->held[j]);
    held->count = 0;
  }
  return code;
}

bool releaseBlocks(LaunchBlocks* held, bool check, MemoryFault* fault, char* detail, size_t detail_size) {
  Blocks& bs = blocks();
  bool intact = true;
  for (uint32_t j = 0; j < held->count; ++j) {
    Block* b = held->held[j];
    int64_t offset;
    // Held blocks cannot be freed, and their extent never changes: no lock needed.
    if (check && guardsDamaged(*b, &offset) && intact) {
      intact = false;
      fault->block = b->base();
      fault->offset = offset;
      describeFault(*b, offset, detail, detail_size);
    }
    release(bs, b);
  }
  held->count = 0;
  return intact;
}

}  // namespace vusk_emu

namespace emu {

MemoryStats memoryStats() {
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  MemoryStats s;
  s.live_blocks = bs.by_base.size();
  s.live_bytes = bs.live_bytes;
  s.quarantined_blocks = bs.q_count;
  s.quarantined_bytes = bs.q_bytes;
  return s;
}

bool isDeviceRange(const void* ptr, size_t bytes) { return vusk_emu::rangeValid(ptr, bytes); }

void setQuarantineLimits(size_t blocks_limit, size_t bytes_limit) {
  Blocks& bs = blocks();
  std::unique_lock<std::shared_mutex> lock(bs.mu);
  bs.q_max_blocks = blocks_limit < kQuarantineSlots ? blocks_limit : kQuarantineSlots - 1;
  bs.q_max_bytes = bytes_limit;
  trimQuarantine(bs);
}

}  // namespace emu

namespace vusk_emu {
void resetQuarantineLimits() { emu::setQuarantineLimits(kDefaultQuarantineBlocks, kDefaultQuarantineBytes); }
}  // namespace vusk_emu

namespace {

const char* dirName(int dir) {
  switch (dir) {
    case VUSK_MEM_TRANS_DIR_HOST2DEV: return "host to device";
    case VUSK_MEM_TRANS_DIR_DEV2DEV: return "device to device";
    case VUSK_MEM_TRANS_DIR_DEV2HOST: return "device to host";
    case VUSK_MEM_TRANS_DIR_HOST2HOST: return "host to host";
    default: return "unknown direction";
  }
}

// 0 when [p, p + bytes) lies inside one live block; else fails with a text
// naming the call, the direction (if any), the role and the reason.
vuskError_t checkRange(const void* p, size_t bytes, const char* call, const char* dir, const char* role) {
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (p && inside(bs, a, bytes)) return vuskSuccess;
  char why[160];
  rangeProblem(bs, a, why, sizeof why);
  return fail(vuskErrorInvalidDevicePointer, "%s%s%s%s: %s[%p, +%zu) %s", call, dir ? " (" : "", dir ? dir : "",
              dir ? ")" : "", role, p, bytes, why);
}

// Checks a copy; 0 when it may go ahead.
vuskError_t checkCopy(const char* call, void* dst, const void* src, size_t bytes, int dir) {
  if (dir < VUSK_MEM_TRANS_DIR_HOST2DEV || dir > VUSK_MEM_TRANS_DIR_HOST2HOST)
    return fail(vuskErrorInvalidValue, "%s: invalid copy direction %d", call, dir);
  if (bytes == 0) return vuskSuccess;
  if (!dst || !src) return fail(vuskErrorInvalidValue, "%s: null %s pointer", call, dst ? "source" : "destination");
  const bool dst_dev = dir == VUSK_MEM_TRANS_DIR_HOST2DEV || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  const bool src_dev = dir == VUSK_MEM_TRANS_DIR_DEV2HOST || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  vuskError_t code = vuskSuccess;
  if (dst_dev) code = checkRange(dst, bytes, call, dirName(dir), "destination ");
  if (code == vuskSuccess && src_dev) code = checkRange(src, bytes, call, dirName(dir), "source ");
  return code;
}

vuskError_t checkSet(const char* call, void* dst, size_t bytes) {
  if (bytes == 0) return vuskSuccess;
  return checkRange(dst, bytes, call, nullptr, "");
}

}  // namespace

extern "C" {

vuskError_t vuskMalloc(void** ptr, size_t bytes) {
  if (!ptr) return fail(vuskErrorInvalidValue, "vuskMalloc: null result pointer");
  vuskError_t code;
  if (vusk_emu::faultHit(emu::FaultSite::Malloc, &code)) {
    *ptr = nullptr;
    return fail(code, "vuskMalloc: injected fault");
  }
  void* raw = nullptr;
  const size_t tail = tailGuardFor(bytes);
  if (bytes > (SIZE_MAX >> 1) || posix_memalign(&raw, kAlignment, kHeadGuard + bytes + tail) != 0 || !raw) {
    *ptr = nullptr;
    return fail(vuskErrorMemoryAllocation, "vuskMalloc: cannot allocate %zu bytes", bytes);
  }
  uint8_t* base = static_cast<uint8_t*>(raw) + kHeadGuard;
  Blocks& bs = blocks();
  {
    std::unique_lock<std::shared_mutex> lock(bs.mu);
    Block& b = bs.by_base[reinterpret_cast<uintptr_t>(base)];
    b.raw = static_cast<uint8_t*>(raw);  // a fresh block: no launch can hold it yet
    b.size = bytes;
    b.tail = tail;
    b.device = kelm_emu::currentDevice();
    fillGuards(b);
    bs.live_bytes += bytes;
  }
  *ptr = base;
  return vuskSuccess;
}

vuskError_t vuskFree(void* ptr) {
  if (!ptr) return vuskSuccess;
  const uintptr_t a = reinterpret_cast<uintptr_t>(ptr);
  Blocks& bs = blocks();
  std::unique_lock<std::shared_mutex> lock(bs.mu);
  auto it = bs.by_base.find(a);
  // A kernel running now still uses the block: wait for it, then look again.
  while (it != bs.by_base.end() && it->second.users.load() > 0) {
    bs.waiters.fetch_add(1);
    lock.unlock();
    {
      std::unique_lock<std::mutex> wait_lock(bs.release_mu);
      bs.released.wait(wait_lock, [&] {
        std::shared_lock<std::shared_mutex> look(bs.mu);
        auto again = bs.by_base.find(a);
        return again == bs.by_base.end() || again->second.users.load() == 0;
      });
    }
    bs.waiters.fetch_sub(1);
    lock.lock();
    it = bs.by_base.find(a);
  }
  if (it == bs.by_base.end()) {
    if (const Freed* f = freedAt(bs, a); f && f->base == a)
      return fail(vuskErrorInvalidDevicePointer, "vuskFree: the block at %p was freed already", ptr);
    return fail(vuskErrorInvalidDevicePointer, "vuskFree: %p is not the start of a live device block", ptr);
  }
  const Block& b = it->second;
  int64_t offset;
  char fault[160];
  const bool damaged = guardsDamaged(b, &offset);
  if (damaged) describeFault(b, offset, fault, sizeof fault);
  bs.live_bytes -= b.size;
  bs.quarantine[(bs.q_first + bs.q_count) % kQuarantineSlots] = Freed{b.raw, a, b.size};
  ++bs.q_count;
  bs.q_bytes += b.size;
  bs.by_base.erase(it);
  trimQuarantine(bs);
  lock.unlock();
  if (damaged) return fail(vuskErrorMemoryFault, "vuskFree: %s", fault);
  return vuskSuccess;
}

vuskError_t vuskMemcpy(void* dst, const void* src, size_t bytes, vuskMemTransDir_t dir) {
  vuskError_t code;
  if (vusk_emu::faultHit(emu::FaultSite::Memcpy, &code)) return fail(code, "vuskMemcpy: injected fault");
  if ((code = checkCopy("vuskMemcpy", dst, src, bytes, dir)) != vuskSuccess) return code;
  // Work on queues runs when it is enqueued, so nothing is pending here.
  if (bytes) std::memmove(dst, src, bytes);
  return vuskSuccess;
}

vuskError_t vuskMemcpyAsync(void* dst, const void* src, size_t bytes, vuskQueue_t queue, vuskMemTransDir_t dir) {
  vuskError_t code;
  if (vusk_emu::faultHit(emu::FaultSite::MemcpyAsync, &code)) return fail(code, "vuskMemcpyAsync: injected fault");
  JXqueue_st* q = vusk_emu::resolveQueue(queue);
  if (!q) return fail(vuskErrorInvalidQueue, "vuskMemcpyAsync: %p is not a live queue", static_cast<void*>(queue));
  if ((code = checkCopy("vuskMemcpyAsync", dst, src, bytes, dir)) != vuskSuccess) return code;
  std::lock_guard<std::mutex> lock(q->mu);
  if (bytes) std::memmove(dst, src, bytes);
  return vuskSuccess;
}

vuskError_t vuskMemsetAsync(void* dst, int value, size_t bytes, vuskQueue_t queue) {
  JXqueue_st* q = vusk_emu::resolveQueue(queue);
  if (!q) return fail(vuskErrorInvalidQueue, "vuskMemsetAsync: %p is not a live queue", static_cast<void*>(queue));
  vuskError_t code = checkSet("vuskMemsetAsync", dst, bytes);
  if (code != vuskSuccess) return code;
  std::lock_guard<std::mutex> lock(q->mu);
  if (bytes) std::memset(dst, value, bytes);
  return vuskSuccess;
}

vuskError_t vuskMemset(void* dst, int value, size_t bytes) {
  vuskError_t code = checkSet("vuskMemset", dst, bytes);
  if (code != vuskSuccess) return code;
  if (bytes) std::memset(dst, value, bytes);
  return vuskSuccess;
}

int __keshDeviceRangeValid(const void* ptr, size_t bytes) { return vusk_emu::rangeValid(ptr, bytes) ? 1 : 0; }

}  // extern "C"
