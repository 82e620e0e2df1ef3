// Device code of the PQ add kernel launched on arch 592: encodes the new
// vectors and writes every list of the index to its destination.
#include "core/device_code.h"
#include "kernels/pq_add/pq_add_kernels.h"
#include "kernels/pq_add/pq_device_common.h"

OVRA_KERNEL_STUB(QDXProductQuantizationAddUnion2, PQ_ADD_KERNEL_PARAMS, PQ_ADD_KERNEL_ARGS)

// residual_add (2) and coarse_center (4) may be NULL in mode 1.
#define PQ_ADD_KERNELS(K) \
  K("_Z31QDXProductQuantizationAddUnion2iPfS_PiS_S_PPhPS0_S2_S3_S0_iS0_S0_iiiii", \
    QDXProductQuantizationAddUnion2, pq_device::productQuantizationAddKernel, 2, 4)
OVRA_DEVICE_IMAGE(PQ_ADD_KERNELS)
