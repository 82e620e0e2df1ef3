#ifndef OVRA_EXTRA_KERNELS_DLRM_INTERACT_DLRM_INTERACT_KERNELS_H_
#define OVRA_EXTRA_KERNELS_DLRM_INTERACT_DLRM_INTERACT_KERNELS_H_
// Host launch stub of the DLRM interaction kernel (defined with its device
// code in dlrm_interact_union1_device.cpp; what it computes:
// docs/kernels.md) and its by-value record.
#include <cstdint>

#include "core/launch_stub.h"
#include "ovra.h"

// The largest number of embedding tensors of one call.
constexpr int MAX_LY_NUM = 128;

// Travels to the kernel by value: the embedding tensors' device addresses
// (slots 0 to ly_num - 1; the host zeroes the rest) and the descriptor's
// settings.
struct dlrmInteractParams_t {
  void* lys[MAX_LY_NUM];
  int32_t interact_mode;
  bool self_interact;
};

// Output width of one row: the dense vector and the pair products (mode 0),
// or all ly_num + 1 vectors (any other mode).
inline int dlrmInteractWidth(int interact_mode, bool self_interact, int ly_num, int embedding_size) {
  const int s = self_interact ? 1 : 0;
  return interact_mode == 0 ? ((ly_num + 2 * s) * (ly_num + 1)) / 2 + embedding_size
                            : (ly_num + 1) * embedding_size;
}

#define OVRA_DLRM_INTERACT_PARAMS                                                                          \
  (void* workspace, void* output, void* x, int batch_size, int ly_num, int embedding_size, ovraDataType_t dtype, \
   dlrmInteractParams_t params)
#define OVRA_DLRM_INTERACT_ARGS workspace, output, x, batch_size, ly_num, embedding_size, dtype, params
void qdxDlrmInteractUnion1 OVRA_DLRM_INTERACT_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_DLRM_INTERACT_DLRM_INTERACT_KERNELS_H_
