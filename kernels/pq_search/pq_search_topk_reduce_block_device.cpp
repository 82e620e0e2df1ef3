// Device code of stage 2 of the two-stage PQ search: the partial lists of
// every query merged into its topk_k nearest entries.
#include <cmath>
#include <limits>

#include "core/device_code.h"
#include "kernels/pq_search/pq_search_device_common.h"
#include "kernels/pq_search/pq_search_kernels.h"

namespace {

using namespace pq_search_device;

// Merges the stage-1 partial lists in the workspace into topk_k rows per query. In the
// PartialLists layout, all values come first and then all ids, and each list is padded to topk_k
// rounded up to 32 slots. Returns 0, kKernelFailed, or kKernelRefused before anything is written.
int pqTopkReduceDevice(void* workspace, void* topk_output_value, void* topk_output_index, unsigned int batch,
                       unsigned int partial_num, unsigned int topk_k) {
  const uint64_t out_bytes = uint64_t(batch) * topk_k * 4;
  // Positions part * k + j are pushed as int32, so partial_num * topk_k must fit in int32. The
  // workspace and both outputs are checked before any write.
  if (uint64_t(partial_num) * topk_k > uint64_t(std::numeric_limits<int32_t>::max()) ||
      !extentOk(workspace, PartialLists::bytes(batch, partial_num, topk_k)) ||
      !extentOk(topk_output_value, out_bytes) || !extentOk(topk_output_index, out_bytes))
    return kKernelRefused;
  const PartialLists in(workspace, batch, partial_num, topk_k);
  float* values = static_cast<float*>(topk_output_value);
  int32_t* ids = static_cast<int32_t*>(topk_output_index);
  const int k = static_cast<int>(topk_k);
  // Each worker has its own selection and slot buffer, and only it writes output rows b0 to b1.
  const bool ok = tryParallelFor(batch, 16, [&](int64_t b0, int64_t b1) {
    TopK<Best::kSmallest> sel;
    std::vector<int32_t> slots(static_cast<size_t>(k));
    for (int64_t b = b0; b < b1; ++b) {
      sel.reset(k);
      // Ranked by (distance, part, slot), which is (distance, position).
      for (int64_t part = 0; part < partial_num; ++part) {
        const int64_t at = in.at(b, part);
        for (int j = 0; j < k; ++j) {
          const float v = in.values[at + j];
          // Padding is id -1 with +infinity. An entry with a real id at +infinity still enters,
          // and so does an entry with id -1 at a finite distance.
          if (in.ids[at + j] == -1 && v == std::numeric_limits<float>::infinity()) continue;  // empty slot
          // With k = 10, part 3 slot 4 becomes position 34. Parts and slots are visited in order,
          // so ties go to the earlier part and slot.
          sel.push({v, static_cast<int32_t>(part * k + j)});
        }
      }
      sel.drain(values + b * k, slots.data());
      // Position 34 decodes to part 34 / 10 = 3 and slot 4, read at in.at(b, 3) + 4 with the
      // 32-rounded stride. A negative slot means there were too few entries and gets id -1.
      for (int j = 0; j < k; ++j)
        ids[b * k + j] = slots[j] < 0 ? -1 : in.ids[in.at(b, slots[j] / k) + slots[j] % k];
    }
  });
  return ok ? 0 : kKernelFailed;
}

}  // namespace

OVRA_KERNEL_STUB(QDXBlockTopkReduce,
                 (void* workspace, void* topk_output_value, void* topk_output_index, unsigned int batch,
                  unsigned int partial_num, unsigned int topk_k),
                 workspace, topk_output_value, topk_output_index, batch, partial_num, topk_k)

#define PQ_SEARCH_TOPK_REDUCE_KERNELS(K) \
  K("_Z18QDXBlockTopkReducePvS_S_jjj", \
    QDXBlockTopkReduce, pqTopkReduceDevice)
OVRA_DEVICE_IMAGE(PQ_SEARCH_TOPK_REDUCE_KERNELS)
