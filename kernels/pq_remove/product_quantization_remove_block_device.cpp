// Device code of the PQ remove kernel launched on arch 372.
#include "core/device_code.h"
#include "kernels/pq_add/pq_device_common.h"
#include "kernels/pq_remove/pq_remove_kernels.h"

namespace {

// Forwards to the shared remove routine with the list count, which the arch-592 variant passes as
// -1 instead.
int pqRemoveDevice(int nlist_idx, int offset, unsigned char* codes, int* code_ids, int* every_list_size, int nlist,
                   int m) {
  // A non-positive list count returns kKernelRefused before any array is touched, so zero or
  // negative nlist never reaches the shared routine.
  if (nlist <= 0) return pq_device::kKernelRefused;
  return pq_device::productQuantizationRemove(nlist_idx, offset, codes, code_ids, every_list_size, nlist, m);
}

}  // namespace

OVRA_KERNEL_STUB(QDXProductQuantizationRemoveBlock,
                 (int nlist_idx, int offset, unsigned char* codes, int* code_ids, int* every_list_size, int nlist,
                  int m),
                 nlist_idx, offset, codes, code_ids, every_list_size, nlist, m)

#define PQ_REMOVE_KERNELS(K) \
  K("_Z33QDXProductQuantizationRemoveBlockiiPhPiS0_ii", \
    QDXProductQuantizationRemoveBlock, pqRemoveDevice)
OVRA_DEVICE_IMAGE(PQ_REMOVE_KERNELS)
