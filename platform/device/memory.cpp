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
// tail guard (in the checking mode, its inaccessible zone), never at a
// neighbouring block, so a kernel that writes through it is caught as an
// overrun of that block.
//
// One allocation, from the host allocator's block onwards:
//   [head guard, kHeadGuard bytes][block, size bytes][tail guard, tail bytes]
// kHeadGuard is the alignment, so blocks keep the alignment they always had.
//
// The checking mode (VUSK_MEMCHECK=1) gives each block a mapping of its own
// instead, with the block's last byte flush against an inaccessible zone:
//   [kRedZone inaccessible][head guard: rest of the first page][block][kRedZone inaccessible]
// so that any access past the end, or far before the start, faults at the
// access; the fault handler reports the kernel and the block and stops the
// process. The start then has the alignment the size allows. Its aligned
// variant (VUSK_MEMCHECK=aligned) keeps 128-byte starts instead, and with them
// a tail guard in the gap the alignment leaves (< kAlignment bytes), where an
// access is not stopped. A freed block's pages become inaccessible while it
// is quarantined. Only the block's pages are charged as memory, as in the
// default mode; the zones around them are address space.
//
// In the sanitizer build the guard zones (and quarantined blocks) are poisoned
// for AddressSanitizer, which then reports a stray access where it happens.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "device/emu.h"
#include "kelm/kelm_emu.h"

#if defined(__SANITIZE_ADDRESS__)
#define VUSK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VUSK_ASAN 1
#endif
#endif
#ifdef VUSK_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr size_t kAlignment = 128;
constexpr size_t kHeadGuard = kAlignment;
constexpr size_t kMinTailGuard = 128;
constexpr size_t kMaxTailGuard = kMinTailGuard + kAlignment - 1;
constexpr size_t kDefaultQuarantineBlocks = 1024;
constexpr size_t kDefaultQuarantineBytes = size_t{64} << 20;
constexpr size_t kQuarantineSlots = 4096;  // the ring always keeps one slot free for the next free
// Checking mode: inaccessible bytes on either side of a block's pages. Address
// space only (no memory behind it), so it can be wide: a stray access up to
// this far from the block faults however it skipped the nearer bytes.
constexpr size_t kRedZone = vusk_emu::kMapGranule;

inline void poison(const void* p, size_t n) {
#ifdef VUSK_ASAN
  ASAN_POISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}
inline void unpoison(const void* p, size_t n) {
#ifdef VUSK_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
  (void)p, (void)n;
#endif
}

}  // namespace

namespace vusk_emu {

std::atomic<emu::MemoryCheck> g_memcheck{emu::MemoryCheck::Off};

// Where a block's memory lies. Kept as small as it was before the checking
// mode: launches look blocks up in a tree of them.
struct Extent {
  uint8_t* raw = nullptr;  // first byte of the head guard
  size_t size = 0;
  uint32_t head = 0;       // head guard bytes (less than a page)
  uint32_t tail : 31;      // tail guard bytes
  uint32_t mapped : 1;     // checking mode: a mapping of its own, kRedZone on either side; else the host allocator's
  Extent() : tail(0), mapped(0) {}
  uint8_t* base() const { return raw + head; }
  uint8_t* end() const { return base() + size + tail; }  // past the tail guard
  // The memory that belongs to the block, guards and inaccessible zones included.
  uintptr_t first() const { return reinterpret_cast<uintptr_t>(raw) - (mapped ? kRedZone : 0); }
  uintptr_t last() const {
    return mapped ? first() + vusk_emu::mappingSpan(head + size + tail) : reinterpret_cast<uintptr_t>(end());
  }
};

struct Block : Extent {
  int device = 0;
  std::atomic<int> users{0};  // running launches that hold the block
};

}  // namespace vusk_emu

namespace {

using vusk_emu::Block;
using vusk_emu::Extent;
using vusk_emu::fail;

// The guard pattern: bytes that vary with the position, so that a kernel
// writing one repeated value past its block still changes the guard. Guards
// longer than the pattern repeat it.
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
constexpr size_t kPatternBytes = sizeof kPattern.bytes;

void fillPattern(uint8_t* p, size_t n) {
  for (size_t off = 0; off < n; off += kPatternBytes) std::memcpy(p + off, kPattern.bytes, std::min(kPatternBytes, n - off));
}

bool patternIntact(const uint8_t* p, size_t n) {
  if (n <= kPatternBytes) return std::memcmp(p, kPattern.bytes, n) == 0;  // every guard of the default layout
  for (size_t off = 0; off < n; off += kPatternBytes)
    if (std::memcmp(p + off, kPattern.bytes, std::min(kPatternBytes, n - off)) != 0) return false;
  return true;
}

inline bool patternAt(const uint8_t* p, size_t i) { return p[i] == kPattern.bytes[i % kPatternBytes]; }

struct Freed : Extent {};

struct Blocks {
  std::shared_mutex mu;
  std::map<uintptr_t, Block> by_base;
  size_t live_bytes = 0;
  // Quarantine: a ring of freed blocks, oldest first (guarded by mu).
  Freed quarantine[kQuarantineSlots];
  size_t q_first = 0, q_count = 0, q_bytes = 0;
  size_t q_max_blocks = kDefaultQuarantineBlocks, q_max_bytes = kDefaultQuarantineBytes;
  // Checking mode: blocks (live or quarantined) with a mapping of their own.
  size_t mapped_blocks = 0;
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

size_t pageSize() {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return page;
}

// Default mode: from the host allocator, the guards around the block.
bool allocHost(size_t bytes, Extent* e) {
  void* raw = nullptr;
  const size_t tail = tailGuardFor(bytes);
  if (posix_memalign(&raw, kAlignment, kHeadGuard + bytes + tail) != 0 || !raw) return false;
  e->raw = static_cast<uint8_t*>(raw);
  e->head = static_cast<uint32_t>(kHeadGuard);
  e->size = bytes;
  e->tail = static_cast<uint32_t>(tail) & 0x7fffffffu;
  e->mapped = 0;
  return true;
}

// Checking mode: the address of a new inaccessible mapping of `span` bytes
// (a multiple of the granule) on a granule boundary; 0 when there is none.
// It goes right below the last one where that is free, so that their
// inaccessible zones merge into one mapping, as the kernel's own top-down
// placement would have them; elsewhere, from a larger mapping, the rest
// handed back.
uintptr_t placeMapping(size_t span) {
  static std::atomic<uintptr_t> below{0};  // the start of the last mapping placed
  const uintptr_t last = below.load(std::memory_order_relaxed);
  if (last > span) {
    void* want = reinterpret_cast<void*>(last - span);
    void* m = mmap(want, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (m == want) {
      below.store(last - span, std::memory_order_relaxed);
      return last - span;
    }
    if (m != MAP_FAILED) munmap(m, span);  // a kernel that takes the address as a hint only
  }
  const size_t room = span + kRedZone - pageSize();
  void* m = mmap(nullptr, room, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return 0;
  const uintptr_t at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t first = (at + kRedZone - 1) & ~(kRedZone - 1);
  if (first > at) munmap(m, first - at);
  if (at + room > first + span) munmap(reinterpret_cast<void*>(first + span), at + room - (first + span));
  below.store(first, std::memory_order_relaxed);
  return first;
}

// Checking mode: a mapping of its own, inaccessible but for the pages that
// hold the block, whose end lies flush with the inaccessible zone after them
// (aligned: but for the gap a 128-byte start leaves). The mapping starts and
// ends on a granule boundary, so that the fault handler tells a device
// mapping's address from the host's by its granule alone. The mapping is made
// inaccessible, which charges nothing; making the block's pages accessible
// charges them, so the sizes the default mode refuses are refused here too.
bool allocMapped(size_t bytes, bool aligned, Extent* e) {
  const size_t page = pageSize();
  const size_t data = (bytes + page - 1) / page * page;
  const size_t span = vusk_emu::mappingSpan(data);
  if (span < data) return false;
  const uintptr_t first = placeMapping(span);
  if (!first) return false;
  uint8_t* pages = reinterpret_cast<uint8_t*>(first) + kRedZone;
  uint8_t* base = pages + data - bytes;
  if (aligned) base = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(base) & ~(kAlignment - 1));
  if ((data && mprotect(pages, data, PROT_READ | PROT_WRITE) != 0) ||
      !vusk_emu::noteMapping(first, span, reinterpret_cast<uintptr_t>(base), bytes)) {
    munmap(reinterpret_cast<void*>(first), span);
    return false;
  }
  e->raw = pages;
  e->head = static_cast<uint32_t>(base - pages);
  e->size = bytes;
  e->tail = static_cast<uint32_t>(data - e->head - bytes) & 0x7fffffffu;
  e->mapped = 1;
  return true;
}

// Checking mode: the mappings a block may cost the process (the zone before,
// the block's pages, the zone after; fewer where neighbours' zones merge).
constexpr size_t kMapsPerBlock = 3;

// The process's limit of mappings (vm.max_map_count), read once.
size_t systemMapLimit() {
  static const size_t limit = [] {
    unsigned long long n = 0;
    if (std::FILE* f = std::fopen("/proc/sys/vm/max_map_count", "r")) {
      if (std::fscanf(f, "%llu", &n) != 1) n = 0;
      std::fclose(f);
    }
    return n > 0 ? static_cast<size_t>(n) : size_t{65530};  // the kernel's default
  }();
  return limit;
}

std::atomic<size_t> g_map_limit{0};  // emu::setMapCountLimit; 0: the system's

size_t mapLimit() {
  const size_t set = g_map_limit.load(std::memory_order_relaxed);
  return set ? set : systemMapLimit();
}

// Mappings the checking mode leaves to the host: its threads' stacks, its
// libraries and its own allocations must still find room when the mode's
// blocks have taken their share.
size_t mapReserve(size_t limit) { return std::max(limit / 8, std::min<size_t>(limit / 2, 4096)); }

// Hands a block's memory back (it left the quarantine).
void releaseMemory(const Extent& e) {
  if (e.mapped) {
    // Forgotten first: the addresses may come back as the host's.
    vusk_emu::forgetMapping(e.first(), e.last() - e.first());
    munmap(reinterpret_cast<void*>(e.first()), e.last() - e.first());
  } else {
    unpoison(e.raw, e.head + e.size + e.tail);
    std::free(e.raw);
  }
}

// A freed block in quarantine: none of it may be touched.
void retire(const Extent& e) {
  const size_t n = e.head + e.size + e.tail;
  if (e.mapped) {
    vusk_emu::noteMappingFreed(e.first());
    if (n) {
      madvise(e.raw, n, MADV_DONTNEED);  // its memory is not needed any more, its addresses are
      mprotect(e.raw, n, PROT_NONE);
    }
  } else {
    poison(e.raw, n);
  }
}

uint8_t* headGuard(const Extent& b) { return b.raw; }
uint8_t* tailGuard(const Extent& b) { return b.base() + b.size; }

void fillGuards(const Extent& b) {
  unpoison(headGuard(b), b.head);
  unpoison(tailGuard(b), b.tail);
  fillPattern(headGuard(b), b.head);
  fillPattern(tailGuard(b), b.tail);
  poison(headGuard(b), b.head);
  poison(tailGuard(b), b.tail);
}

// Damage to a block's guards, as the offset (from the block's start) of the
// damaged byte farthest from the block; restores the guards. False when intact.
bool guardsDamaged(const Extent& b, int64_t* offset) {
  const uint8_t* tail = tailGuard(b);
  const uint8_t* head = headGuard(b);
  unpoison(head, b.head);
  unpoison(tail, b.tail);
  const bool tail_bad = !patternIntact(tail, b.tail);
  const bool head_bad = !patternIntact(head, b.head);
  if (!tail_bad && !head_bad) {
    poison(head, b.head);
    poison(tail, b.tail);
    return false;
  }
  if (tail_bad) {
    size_t n = b.tail;
    while (patternAt(tail, n - 1)) --n;
    *offset = static_cast<int64_t>(b.size + n - 1);
  } else {
    size_t i = 0;
    while (patternAt(head, i)) ++i;
    *offset = -static_cast<int64_t>(b.head - i);
  }
  fillGuards(b);
  return true;
}

void describeFault(const Extent& b, int64_t offset, char* out, size_t n) {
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

// The live block whose memory (guards included) holds address a, if any.
const Block* ownerOf(Blocks& bs, uintptr_t a) {
  auto it = bs.by_base.upper_bound(a);
  if (it != bs.by_base.end() && it->second.first() <= a) return &it->second;  // before the block's start
  if (it == bs.by_base.begin()) return nullptr;
  --it;
  return a < it->second.last() ? &it->second : nullptr;
}

// For a range that is not meant to be device memory: the live block whose
// memory [a, a + bytes) reaches into without lying inside the block, if any.
const Block* crossedBlock(Blocks& bs, uintptr_t a, size_t bytes) {
  if (const Block* b = ownerOf(bs, a)) {
    const uintptr_t base = reinterpret_cast<uintptr_t>(b->base());
    return a >= base && a - base <= b->size && bytes <= b->size - (a - base) ? nullptr : b;
  }
  auto next = bs.by_base.upper_bound(a);
  return next != bs.by_base.end() && next->second.first() - a < bytes ? &next->second : nullptr;
}

// The quarantined block holding address a (from its start to its end), if any.
const Freed* freedAt(const Blocks& bs, uintptr_t a) {
  for (size_t i = 0; i < bs.q_count; ++i) {
    const Freed& f = bs.quarantine[(bs.q_first + i) % kQuarantineSlots];
    const uintptr_t base = reinterpret_cast<uintptr_t>(f.base());
    if (a >= base && a - base <= f.size) return &f;
  }
  return nullptr;
}

// Why [a, a + bytes) is not device memory, for an error text.
void rangeProblem(const Blocks& bs, uintptr_t a, char* out, size_t n) {
  if (const Freed* f = freedAt(bs, a))
    std::snprintf(out, n, "lies in a freed device block (use after free: the block of size %zu at %p)", f->size,
                  static_cast<void*>(f->base()));
  else
    std::snprintf(out, n, "is not inside a live device block");
}

// Hands the oldest quarantined block back to the host allocator. Called with
// mu held and a block in quarantine.
void releaseOldest(Blocks& bs) {
  Freed& f = bs.quarantine[bs.q_first];
  releaseMemory(f);
  if (f.mapped) --bs.mapped_blocks;
  bs.q_bytes -= f.size;
  bs.q_first = (bs.q_first + 1) % kQuarantineSlots;
  --bs.q_count;
}

// Hands the oldest quarantined blocks back until the quarantine is within its
// limits. Called with mu held.
void trimQuarantine(Blocks& bs) {
  while (bs.q_count > 0 && (bs.q_count > bs.q_max_blocks || bs.q_bytes > bs.q_max_bytes)) releaseOldest(bs);
}

// Checking mode: counts one more mapped block when the process's mapping
// limit leaves room for it (after the host's reserve), first handing back
// quarantined blocks to make room; else fails with a text that names the
// limit. Called with mu held.
vuskError_t takeMappedBlock(Blocks& bs, size_t bytes) {
  const size_t limit = mapLimit();
  const size_t reserve = mapReserve(limit);
  const size_t cap = (limit - reserve) / kMapsPerBlock;
  while (bs.mapped_blocks >= cap && bs.q_count > 0) releaseOldest(bs);
  if (bs.mapped_blocks >= cap)
    return fail(vuskErrorMemoryAllocation,
                "vuskMalloc: cannot allocate %zu bytes: the checking mode maps each block apart (up to %zu mappings a "
                "block), and %zu blocks reach its share of the process's limit of %zu mappings (vm.max_map_count), "
                "%zu of which it leaves to the host; raise the limit (sysctl -w vm.max_map_count=N) or free blocks",
                bytes, kMapsPerBlock, bs.mapped_blocks, limit, reserve);
  ++bs.mapped_blocks;
  return vuskSuccess;
}

// A new block's memory, laid out as the current mode lays it out; 0, or the
// refusal with the last error set.
vuskError_t allocBlock(Blocks& bs, size_t bytes, Extent* e) {
  const emu::MemoryCheck check = vusk_emu::g_memcheck.load(std::memory_order_relaxed);
  if (bytes <= (SIZE_MAX >> 1)) {
    if (check == emu::MemoryCheck::Off) {
      if (allocHost(bytes, e)) return vuskSuccess;
    } else {
      {
        std::unique_lock<std::shared_mutex> lock(bs.mu);
        const vuskError_t code = takeMappedBlock(bs, bytes);
        if (code != vuskSuccess) return code;
      }
      if (allocMapped(bytes, check == emu::MemoryCheck::Aligned, e)) return vuskSuccess;
      std::unique_lock<std::shared_mutex> lock(bs.mu);
      --bs.mapped_blocks;
    }
  }
  return fail(vuskErrorMemoryAllocation, "vuskMalloc: cannot allocate %zu bytes", bytes);
}

void release(Blocks& bs, Block* b) {
  if (b->users.fetch_sub(1) == 1 && bs.waiters.load() > 0) {
    std::lock_guard<std::mutex> lock(bs.release_mu);
    bs.released.notify_all();
  }
}

}  // namespace

namespace emu {

void setMemoryCheckMode(MemoryCheck mode) {
  if (mode != MemoryCheck::Off) vusk_emu::installSegvHandler();
  vusk_emu::g_memcheck.store(mode, std::memory_order_relaxed);
}
void setMemoryCheck(bool on) { setMemoryCheckMode(on ? MemoryCheck::Flush : MemoryCheck::Off); }
MemoryCheck memoryCheckMode() { return vusk_emu::g_memcheck.load(std::memory_order_relaxed); }
bool memoryCheck() { return memoryCheckMode() != MemoryCheck::Off; }

void setMapCountLimit(size_t limit) { g_map_limit.store(limit, std::memory_order_relaxed); }

}  // namespace emu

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
// naming the call, the direction (if any), the role and the reason. The
// caller holds the blocks' lock.
vuskError_t checkRange(Blocks& bs, const void* p, size_t bytes, const char* call, const char* dir, const char* role) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (p && inside(bs, a, bytes)) return vuskSuccess;
  char why[160];
  rangeProblem(bs, a, why, sizeof why);
  return fail(vuskErrorInvalidDevicePointer, "%s%s%s%s: %s[%p, +%zu) %s", call, dir ? " (" : "", dir ? dir : "",
              dir ? ")" : "", role, p, bytes, why);
}

// 0 unless [p, p + bytes), which the copy's direction calls host memory,
// starts inside a device block and runs past it, or reaches into one from
// outside: whatever the direction says, a block's neighbours are not the
// copy's to touch. The caller holds the blocks' lock.
vuskError_t checkHostRange(Blocks& bs, const void* p, size_t bytes, const char* call, const char* dir,
                           const char* role) {
  const Block* b = crossedBlock(bs, reinterpret_cast<uintptr_t>(p), bytes);
  if (!b) return vuskSuccess;
  return fail(vuskErrorInvalidDevicePointer, "%s (%s): %s[%p, +%zu) crosses the bounds of the device block of size %zu at %p",
              call, dir, role, p, bytes, b->size, static_cast<void*>(b->base()));
}

// Checks a copy; 0 when it may go ahead.
vuskError_t checkCopy(const char* call, void* dst, const void* src, size_t bytes, int dir) {
  if (dir < VUSK_MEM_TRANS_DIR_HOST2DEV || dir > VUSK_MEM_TRANS_DIR_HOST2HOST)
    return fail(vuskErrorInvalidValue, "%s: invalid copy direction %d", call, dir);
  if (bytes == 0) return vuskSuccess;
  if (!dst || !src) return fail(vuskErrorInvalidValue, "%s: null %s pointer", call, dst ? "source" : "destination");
  const bool dst_dev = dir == VUSK_MEM_TRANS_DIR_HOST2DEV || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  const bool src_dev = dir == VUSK_MEM_TRANS_DIR_DEV2HOST || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  const vuskError_t code = (dst_dev ? checkRange : checkHostRange)(bs, dst, bytes, call, dirName(dir), "destination ");
  if (code != vuskSuccess) return code;
  return (src_dev ? checkRange : checkHostRange)(bs, src, bytes, call, dirName(dir), "source ");
}

vuskError_t checkSet(const char* call, void* dst, size_t bytes) {
  if (bytes == 0) return vuskSuccess;
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  return checkRange(bs, dst, bytes, call, nullptr, "");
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
  Extent e;
  Blocks& bs = blocks();
  if ((code = allocBlock(bs, bytes, &e)) != vuskSuccess) {
    *ptr = nullptr;
    return code;
  }
  uint8_t* base = e.base();
  {
    std::unique_lock<std::shared_mutex> lock(bs.mu);
    Block& b = bs.by_base[reinterpret_cast<uintptr_t>(base)];
    static_cast<Extent&>(b) = e;  // a fresh block: no launch can hold it yet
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
    if (const Freed* f = freedAt(bs, a); f && f->base() == ptr)
      return fail(vuskErrorInvalidDevicePointer, "vuskFree: the block at %p was freed already", ptr);
    return fail(vuskErrorInvalidDevicePointer, "vuskFree: %p is not the start of a live device block", ptr);
  }
  const Block& b = it->second;
  int64_t offset;
  char fault[160];
  const bool damaged = guardsDamaged(b, &offset);
  if (damaged) describeFault(b, offset, fault, sizeof fault);
  bs.live_bytes -= b.size;
  retire(b);
  static_cast<Extent&>(bs.quarantine[(bs.q_first + bs.q_count) % kQuarantineSlots]) = b;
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
