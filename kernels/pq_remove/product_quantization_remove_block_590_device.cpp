// Device code of the PQ remove kernel launched on arch 592 (no nlist
// argument: only element nlist_idx of the size array is checked).
#include "core/device_code.h"
#include "kernels/pq_add/pq_device_common.h"
#include "kernels/pq_remove/pq_remove_kernels.h"

namespace {

int pqRemove590Device(int nlist_idx, int offset, unsigned char* codes, int* code_ids, int* every_list_size, int m) {
  return pq_device::productQuantizationRemove(nlist_idx, offset, codes, code_ids, every_list_size, -1, m);
}

}  // namespace

OVRA_KERNEL_STUB(QDX590ProductQuantizationRemoveBlock,
                 (int nlist_idx, int offset, unsigned char* codes, int* code_ids, int* every_list_size, int m),
                 nlist_idx, offset, codes, code_ids, every_list_size, m)

#define PQ_REMOVE_590_KERNELS(K) \
  K("_Z36QDX590ProductQuantizationRemoveBlockiiPhPiS0_i", \
    QDX590ProductQuantizationRemoveBlock, pqRemove590Device)
OVRA_DEVICE_IMAGE(PQ_REMOVE_590_KERNELS)
