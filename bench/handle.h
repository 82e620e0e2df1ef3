#ifndef OVRA_BENCH_HANDLE_H_
#define OVRA_BENCH_HANDLE_H_
// A handle for one benchmark, destroyed with it; sync() waits for its queue.
#include "ovra.h"
#include "vusk.h"

struct Handle {
  Handle() { ovraCreate(&h); }
  ~Handle() { ovraDestroy(h); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ovraStatus_t sync() const {
    vuskQueue_t q = nullptr;
    ovraGetQueue(h, &q);
    return vuskQueueSync(q) == vuskSuccess ? OVRA_STATUS_SUCCESS : OVRA_STATUS_EXECUTION_FAILED;
  }
  ovraHandle_t h = nullptr;
};

#endif  // OVRA_BENCH_HANDLE_H_
