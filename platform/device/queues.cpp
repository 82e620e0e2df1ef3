// Queues of the emulated accelerator. Work runs when it is enqueued, under the
// queue's lock, so each queue keeps its order whatever the calling threads do;
// a kernel failure waits in the queue until vuskQueueSync reports it.
//
// Queue objects come from a fixed pool that is never freed, so that any
// pointer can be checked for being a live queue without touching foreign
// memory. Slots 0 .. kMaxDevices-1 are the devices' default queues.
#include <cstring>
#include <mutex>
#include <vector>

#include "device/emu.h"
#include "kelm/kelm_emu.h"

namespace {

constexpr size_t kMaxQueues = 4096;

struct Pool {
  JXqueue_st* slots = new JXqueue_st[kMaxQueues];
  std::mutex mu;  // guards free_list
  std::vector<size_t> free_list;

  Pool() {
    for (int i = 0; i < kelm_emu::kMaxDevices; ++i) {
      slots[i].device.store(i);
      slots[i].is_default = true;
      slots[i].alive.store(true);
    }
    for (size_t i = kMaxQueues; i-- > static_cast<size_t>(kelm_emu::kMaxDevices);) free_list.push_back(i);
  }
};

Pool& pool() {
  static Pool* p = new Pool();  // never destroyed
  return *p;
}

JXqueue_st* poolSlot(const void* queue) {
  Pool& p = pool();
  const uintptr_t a = reinterpret_cast<uintptr_t>(queue), base = reinterpret_cast<uintptr_t>(p.slots);
  if (a < base || a >= base + kMaxQueues * sizeof(JXqueue_st) || (a - base) % sizeof(JXqueue_st) != 0) return nullptr;
  return &p.slots[(a - base) / sizeof(JXqueue_st)];
}

// Waits for the queue's work and hands back its pending failure, if any.
vuskError_t syncQueue(JXqueue_st* q) {
  std::lock_guard<std::mutex> lock(q->mu);
  vuskError_t err = q->pending_error;
  if (err != vuskSuccess) {
    vusk_emu::setLastError(err, q->pending_detail);
    q->pending_error = vuskSuccess;
    q->pending_detail[0] = '\0';
  }
  return err;
}

}  // namespace

namespace vusk_emu {

JXqueue_st* resolveQueue(vuskQueue_t queue) {
  if (!queue) {
    int device = kelm_emu::currentDevice();
    return kelm_emu::validDevice(device) ? &pool().slots[device] : nullptr;
  }
  JXqueue_st* q = poolSlot(queue);
  if (!q || !q->alive.load(std::memory_order_acquire)) return nullptr;
  if (q->is_default && !kelm_emu::validDevice(q->device.load(std::memory_order_relaxed))) return nullptr;
  return q;
}

void forEachLiveQueue(int device, void (*fn)(JXqueue_st*, void*), void* ctx) {
  Pool& p = pool();
  for (size_t i = 0; i < kMaxQueues; ++i) {
    JXqueue_st* q = &p.slots[i];
    if (q->alive.load(std::memory_order_acquire) && q->device.load(std::memory_order_relaxed) == device) fn(q, ctx);
  }
}

}  // namespace vusk_emu

using vusk_emu::fail;

extern "C" {

vuskError_t vuskQueueCreate(vuskQueue_t* queue) {
  if (!queue) return fail(vuskErrorInvalidValue, "vuskQueueCreate: null result pointer");
  Pool& p = pool();
  size_t index;
  {
    std::lock_guard<std::mutex> lock(p.mu);
    if (p.free_list.empty()) return fail(vuskErrorMemoryAllocation, "vuskQueueCreate: too many live queues");
    index = p.free_list.back();
    p.free_list.pop_back();
  }
  JXqueue_st* q = &p.slots[index];
  {
    std::lock_guard<std::mutex> lock(q->mu);
    q->device.store(kelm_emu::currentDevice(), std::memory_order_relaxed);
    q->pending_error = vuskSuccess;
    q->pending_detail[0] = '\0';
  }
  q->alive.store(true, std::memory_order_release);
  *queue = q;
  return vuskSuccess;
}

vuskError_t vuskQueueDestroy(vuskQueue_t queue) {
  JXqueue_st* q = poolSlot(queue);
  if (!q || q->is_default || !q->alive.load(std::memory_order_acquire))
    return fail(vuskErrorInvalidQueue, "vuskQueueDestroy: %p is not a live queue", static_cast<void*>(queue));
  {
    std::lock_guard<std::mutex> lock(q->mu);  // lets running work finish first
    if (!q->alive.exchange(false)) return fail(vuskErrorInvalidQueue, "vuskQueueDestroy: queue destroyed twice");
  }
  Pool& p = pool();
  std::lock_guard<std::mutex> lock(p.mu);
  p.free_list.push_back(static_cast<size_t>(q - p.slots));
  return vuskSuccess;
}

vuskError_t vuskQueueSync(vuskQueue_t queue) {
  vuskError_t code;
  if (vusk_emu::faultHit(emu::FaultSite::QueueSync, &code)) return fail(code, "vuskQueueSync: injected fault");
  JXqueue_st* q = vusk_emu::resolveQueue(queue);
  if (!q) return fail(vuskErrorInvalidQueue, "vuskQueueSync: %p is not a live queue", static_cast<void*>(queue));
  return syncQueue(q);
}

vuskError_t vuskDeviceSync(void) {
  struct Ctx {
    vuskError_t first = vuskSuccess;
  } ctx;
  vusk_emu::forEachLiveQueue(
      kelm_emu::currentDevice(),
      [](JXqueue_st* q, void* c) {
        vuskError_t e = syncQueue(q);
        Ctx* cx = static_cast<Ctx*>(c);
        if (e != vuskSuccess && cx->first == vuskSuccess) cx->first = e;
      },
      &ctx);
  return ctx.first;
}

}  // extern "C"
