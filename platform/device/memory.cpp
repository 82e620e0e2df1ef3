// Device memory of the emulated accelerator: host memory handed out in
// tracked blocks, so that every device-side range can be checked.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <shared_mutex>

#include "device/emu.h"
#include "kelm/kelm_emu.h"

namespace {

constexpr size_t kAlignment = 128;

struct Block {
  size_t size;
  int device;
};

struct Blocks {
  std::shared_mutex mu;
  std::map<uintptr_t, Block> by_base;
  size_t live_bytes = 0;
};

Blocks& blocks() {
  static Blocks* b = new Blocks();  // never destroyed: frees may come from late destructors
  return *b;
}

// The block that holds address a (or ends at a when allow_end), if any.
const std::pair<const uintptr_t, Block>* blockAt(const Blocks& bs, uintptr_t a) {
  auto it = bs.by_base.upper_bound(a);
  if (it == bs.by_base.begin()) return nullptr;
  --it;
  return &*it;
}

bool inside(const Blocks& bs, uintptr_t a, size_t bytes) {
  const auto* b = blockAt(bs, a);
  if (!b) return false;
  const size_t off = a - b->first;
  return off <= b->second.size && bytes <= b->second.size - off;
}

}  // namespace

namespace vusk_emu {

bool rangeValid(const void* p, size_t bytes) {
  if (!p) return false;
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  return inside(bs, reinterpret_cast<uintptr_t>(p), bytes);
}

bool pointerValid(const void* p) { return rangeValid(p, 0); }

}  // namespace vusk_emu

namespace emu {

MemoryStats memoryStats() {
  Blocks& bs = blocks();
  std::shared_lock<std::shared_mutex> lock(bs.mu);
  MemoryStats s;
  s.live_blocks = bs.by_base.size();
  s.live_bytes = bs.live_bytes;
  return s;
}

bool isDeviceRange(const void* ptr, size_t bytes) { return vusk_emu::rangeValid(ptr, bytes); }

}  // namespace emu

using vusk_emu::fail;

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

// Checks a copy; 0 when it may go ahead.
vuskError_t checkCopy(const char* call, void* dst, const void* src, size_t bytes, int dir) {
  if (dir < VUSK_MEM_TRANS_DIR_HOST2DEV || dir > VUSK_MEM_TRANS_DIR_HOST2HOST)
    return fail(vuskErrorInvalidValue, "%s: invalid copy direction %d", call, dir);
  if (bytes == 0) return vuskSuccess;
  if (!dst || !src) return fail(vuskErrorInvalidValue, "%s: null %s pointer", call, dst ? "source" : "destination");
  const bool dst_dev = dir == VUSK_MEM_TRANS_DIR_HOST2DEV || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  const bool src_dev = dir == VUSK_MEM_TRANS_DIR_DEV2HOST || dir == VUSK_MEM_TRANS_DIR_DEV2DEV;
  if (dst_dev && !vusk_emu::rangeValid(dst, bytes))
    return fail(vuskErrorInvalidDevicePointer, "%s (%s): destination [%p, +%zu) is not inside a live device block",
                call, dirName(dir), dst, bytes);
  if (src_dev && !vusk_emu::rangeValid(src, bytes))
    return fail(vuskErrorInvalidDevicePointer, "%s (%s): source [%p, +%zu) is not inside a live device block", call,
                dirName(dir), src, bytes);
  return vuskSuccess;
}

vuskError_t checkSet(const char* call, void* dst, size_t bytes) {
  if (bytes == 0) return vuskSuccess;
  if (!vusk_emu::rangeValid(dst, bytes))
    return fail(vuskErrorInvalidDevicePointer, "%s: [%p, +%zu) is not inside a live device block", call, dst, bytes);
  return vuskSuccess;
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
  void* p = nullptr;
  // A zero-byte block still gets a distinct address, so that it can be freed.
  const size_t rounded = bytes == 0 ? kAlignment : bytes;
  if (rounded > (SIZE_MAX >> 1) || posix_memalign(&p, kAlignment, rounded) != 0 || !p) {
    *ptr = nullptr;
    return fail(vuskErrorMemoryAllocation, "vuskMalloc: cannot allocate %zu bytes", bytes);
  }
  Blocks& bs = blocks();
  {
    std::unique_lock<std::shared_mutex> lock(bs.mu);
    bs.by_base[reinterpret_cast<uintptr_t>(p)] = Block{bytes, kelm_emu::currentDevice()};
    bs.live_bytes += bytes;
  }
  *ptr = p;
  return vuskSuccess;
}

vuskError_t vuskFree(void* ptr) {
  if (!ptr) return vuskSuccess;
  Blocks& bs = blocks();
  {
    std::unique_lock<std::shared_mutex> lock(bs.mu);
    auto it = bs.by_base.find(reinterpret_cast<uintptr_t>(ptr));
    if (it != bs.by_base.end()) {
      bs.live_bytes -= it->second.size;
      bs.by_base.erase(it);
      lock.unlock();
      std::free(ptr);
      return vuskSuccess;
    }
  }
  return fail(vuskErrorInvalidDevicePointer, "vuskFree: %p is not the start of a live device block", ptr);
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
