// Device code of QDXBertPostLayerNorm, the base-cased BERT head: the layer
// norm of every token, then the projection of each item's normalised first
// token (docs/kernels.md).
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "kernels/bert_post/bert_head_device.h"
#include "kernels/bert_post/bert_post_kernels.h"
#include "core/device/row_norm.h"

namespace {

using ovra_extra::device::deviceRange;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

// BERT's layer-norm epsilon; the kernel takes none.
constexpr float kEps = 1e-12f;

// Works in two passes: a parallel layer norm over all batch * seq tokens, then a serial projection
// of the kept first tokens. Returns a bert_head::KernelFailure code.
template <typename T>
int baseCasedHead(void* output, void* layernorm_output, void* input, void* weight, void* bias, void* layernorm_scale,
                  void* layernorm_bias, int batch_size, int seq_len, int hidden_size, int outer_size) {
  if (batch_size < 0 || seq_len <= 0 || hidden_size <= 0 || outer_size < 0) return bert_head::kBadArgument;
  // A zero batch succeeds without touching any buffer. An outer_size of 0 with a positive batch
  // still writes layernorm_output but no output.
  if (batch_size == 0) return bert_head::kOk;
  const int64_t batch = batch_size, seq = seq_len, hidden = hidden_size, outer = outer_size;
  const size_t sequence_bytes = static_cast<size_t>(batch * seq * hidden) * sizeof(T);
  const size_t vector_bytes = static_cast<size_t>(hidden) * sizeof(T);
  // Every buffer is range-checked before any read. bias is checked only when given, and the weight
  // is sized in half elements.
  if (!deviceRange(input, sequence_bytes) || !deviceRange(layernorm_output, sequence_bytes) ||
      !deviceRange(layernorm_scale, vector_bytes) || !deviceRange(layernorm_bias, vector_bytes) ||
      !deviceRange(weight, static_cast<size_t>(outer * hidden) * sizeof(half)) ||
      (bias && !deviceRange(bias, static_cast<size_t>(outer) * sizeof(T))) ||
      !deviceRange(output, static_cast<size_t>(batch * outer) * sizeof(T)))
    return bert_head::kBadBuffer;
  const T* in = static_cast<const T*>(input);
  const T* gamma = static_cast<const T*>(layernorm_scale);
  const T* beta = static_cast<const T*>(layernorm_bias);
  T* normalised = static_cast<T*>(layernorm_output);
  try {
    // The float normalised first token of every item, for the projection.
    std::vector<float> first(static_cast<size_t>(batch * hidden));
    // Blocks of 32768 / hidden tokens, at least 1: hidden 768 gives 42 per block and 1024 gives
    // 32. Each token is written by one block only.
    ovra_extra::device::parallelFor(batch * seq, std::max<int64_t>(1, 32768 / hidden), [&](int64_t t0, int64_t t1) {
      std::vector<float> x(static_cast<size_t>(hidden));
      for (int64_t t = t0; t < t1; ++t) {
        for (int64_t j = 0; j < hidden; ++j) x[j] = loadAs(in + t * hidden, j);
        ovra_extra::device::layerNormRow<ovra_extra::device::ComputeType<float>>(x.data(), hidden, gamma, beta, kEps);
        for (int64_t j = 0; j < hidden; ++j) storeFrom(normalised + t * hidden, j, x[j]);
        // Token t belongs to item t / seq. With seq 128, t = 256 is the first token of item 2 and
        // is kept at first[2 * hidden]. Each item's first token has a single writer, so blocks
        // never overlap in first.
        if (t % seq == 0) std::copy(x.begin(), x.end(), first.begin() + (t / seq) * hidden);
      }
    });
    // Factor 1.0, because HALF weights stand for their stored values.
    const bert_head::Weights<half> w{static_cast<const half*>(weight), hidden, 1.0};
    const T* b = static_cast<const T*>(bias);
    T* out = static_cast<T*>(output);
    // Runs after parallelFor has returned, since it needs every item's first token. A missing bias
    // adds 0.
    for (int64_t i = 0; i < batch; ++i)
      for (int64_t o = 0; o < outer; ++o)
        storeFrom(out, i * outer + o,
                  static_cast<float>(w.dot(o, first.data() + i * hidden) + (b ? loadAs(b, o) : 0.0)));
  } catch (const std::bad_alloc&) {
    return bert_head::kNoMemory;
  }
  return bert_head::kOk;
}

// The weight must be HALF and the input FLOAT or HALF. Anything else returns kBadArgument before
// any buffer is checked.
int bertPostLayerNormDevice OVRA_BERT_POST_LAYERNORM_PARAMS {
  if (weight_dtype != OVRA_DTYPE_HALF) return bert_head::kBadArgument;
  const auto head = input_dtype == OVRA_DTYPE_FLOAT  ? &baseCasedHead<float>
                    : input_dtype == OVRA_DTYPE_HALF ? &baseCasedHead<half>
                                                     : nullptr;
  if (!head) return bert_head::kBadArgument;
  return head(output, layernorm_output, input, weight, bias, layernorm_scale, layernorm_bias, batch_size, seq_len,
              hidden_size, outer_size);
}

}  // namespace

OVRA_KERNEL_STUB(QDXBertPostLayerNorm, OVRA_BERT_POST_LAYERNORM_PARAMS, OVRA_BERT_POST_LAYERNORM_ARGS)

// bias (position 4) may be NULL.
#define BERT_POST_LAYERNORM_KERNELS(K) \
  K("_Z20QDXBertPostLayerNormPvS_S_S_S_S_S_14ovraDataType_tS0_iiii", QDXBertPostLayerNorm, bertPostLayerNormDevice, 4)
OVRA_DEVICE_IMAGE(BERT_POST_LAYERNORM_KERNELS)
