// Device code of QDXBertPre, the earlier embedding kernel. Its arguments have
// no contract in this library and no operator launches it: a direct launch
// fails (reported by the queue's synchronisation) without writing anything.
#include "core/device_code.h"
#include "kernels/bert_pre/bert_pre_kernels.h"

namespace {

enum KernelFailure { kNoContract = 1 };

int bertPreDevice OVRA_BERT_PRE_PARAMS {
  (void)p0, (void)p1, (void)p2, (void)p3, (void)p4, (void)p5, (void)p6, (void)p7;
  (void)t0, (void)t1, (void)i0, (void)i1, (void)i2, (void)i3, (void)i4, (void)i5, (void)b0, (void)b1, (void)b2;
  return kNoContract;
}

}  // namespace

OVRA_KERNEL_STUB(QDXBertPre, OVRA_BERT_PRE_PARAMS, OVRA_BERT_PRE_ARGS)

#define BERT_PRE_KERNELS(K) \
  K("_Z10QDXBertPrePvS_S_S_S_S_S_14ovraDataType_tS0_iiiiiibbbS_", QDXBertPre, bertPreDevice, 0, 1, 2, 3, 4, 5, 6, 18)
OVRA_DEVICE_IMAGE(BERT_PRE_KERNELS)
