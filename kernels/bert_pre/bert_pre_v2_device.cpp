// Device code of QDXBertPreV2: the BERT embedding sum of up to three tables,
// gathered by index or read by position, with an optional layer norm. What it
// computes and how it rounds: docs/kernels.md.
#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "core/device_code.h"
#include "kernels/bert_pre/bert_pre_kernels.h"
#include "core/device/row_norm.h"
#include "core/device/number_formats.h"

namespace {

using ovra_extra::device::ComputeType;
using ovra_extra::device::deviceRange;
using ovra_extra::device::loadAs;
using ovra_extra::device::storeFrom;

// Return codes of bertPreV2Device. Every code except kNoMemory is returned before any output row
// is written.
enum KernelFailure { kOk = 0, kBadArgument = 1, kBadBuffer = 2, kBadIndex = 3, kNoMemory = 4 };

// One table of the sum: the row of token t is index[t] or, by position, t % seq_len.
template <typename T>
struct Table {
  // Holds size rows of hidden elements each.
  const T* rows;
  // When set, holds one int32 row number per token, batch times seq_len entries.
  const int32_t* index;  // null: read by position
  // The row count; rowsInside checks every row read against it.
  int64_t size;
};

// Holds the launch's tables and buffers. tokens() writes each output row on its own, so disjoint
// token ranges can run in parallel.
template <typename T>
class Embedding {
 public:
  // tables must hold at least acc_num entries. A null gamma turns the layer norm off.
  Embedding(const Table<T>* tables, int acc_num, int64_t seq_len, int64_t hidden, const T* gamma, const T* beta,
            float eps, T* out)
      : tables_(tables),
        acc_num_(acc_num),
        seq_len_(seq_len),
        hidden_(hidden),
        gamma_(gamma),
        beta_(beta),
        eps_(eps),
        out_(out) {}

  // Tokens [begin, end) with the addition type Add and the norm type Norm;
  // x holds one row.
  template <typename Add, typename Norm>
  void tokens(int64_t begin, int64_t end, float* x) const {
    for (int64_t t = begin; t < end; ++t) {
      const T* first = tables_[0].rows + rowOf(tables_[0], t) * hidden_;
      // The first row is loaded without rounding. Add::round applies after each addition: with
      // three tables, x = r1, then round(x + r2), then round(x + r3).
      for (int64_t j = 0; j < hidden_; ++j) x[j] = loadAs(first, j);
      for (int k = 1; k < acc_num_; ++k) {
        const T* row = tables_[k].rows + rowOf(tables_[k], t) * hidden_;
        for (int64_t j = 0; j < hidden_; ++j) x[j] = Add::round(x[j] + loadAs(row, j));
      }
      // beta_ is used only together with gamma_.
      if (gamma_) ovra_extra::device::layerNormRow<Norm>(x, hidden_, gamma_, beta_, eps_);
      // Output rows follow token order, so token t goes to offset t * hidden.
      T* out = out_ + t * hidden_;
      for (int64_t j = 0; j < hidden_; ++j) storeFrom(out, j, x[j]);
    }
  }

 private:
  // By position, t % seq_len is the token's place in its sequence. For example, with seq_len 128,
  // token 300 reads row 44.
  int64_t rowOf(const Table<T>& table, int64_t t) const { return table.index ? table.index[t] : t % seq_len_; }

  const Table<T>* tables_;
  int acc_num_;
  int64_t seq_len_, hidden_;
  const T* gamma_;
  const T* beta_;
  float eps_;
  T* out_;
};

// Every row a table will serve lies inside it.
template <typename T>
bool rowsInside(const Table<T>& table, int64_t tokens, int64_t seq_len) {
  // By position, rows reach up to seq_len - 1. By index, every token's entry is scanned, and
  // negative entries fail as well.
  if (!table.index) return seq_len <= table.size;
  for (int64_t t = 0; t < tokens; ++t)
    if (table.index[t] < 0 || table.index[t] >= table.size) return false;
  return true;
}

template <typename T, typename Add, typename Norm>
int runTokens(const Embedding<T>& emb, int64_t tokens, int64_t hidden) {
  // About 32768 / hidden tokens per chunk, and at least 1. For example, hidden 768 gives 42
  // tokens, while hidden 65536 gives 1.
  const int64_t grain = std::max<int64_t>(1, (int64_t{1} << 15) / hidden);
  try {
    ovra_extra::device::parallelFor(tokens, grain, [&](int64_t begin, int64_t end) {
      // One scratch row per chunk, so chunks share no mutable state. A failed allocation throws
      // bad_alloc, which is turned into kNoMemory.
      std::vector<float> x(static_cast<size_t>(hidden));
      emb.template tokens<Add, Norm>(begin, end, x.data());
    });
  } catch (const std::bad_alloc&) {
    return kNoMemory;
  }
  return kOk;
}

template <typename T>
int embed(void* index1, void* table1, void* index2, void* table2, void* index3, void* table3, void* layernorm_scale,
          void* layernorm_bias, int table1_size, int table2_size, int table3_size, bool use_index1, bool use_index2,
          bool use_index3, int batch, int seq_len, int hidden_size, int acc_num, bool use_layernorm, float epsilon,
          ovraDataType_t addition_compute_dt, ovraDataType_t layernorm_compute_dt, void* output) {
  const int64_t tokens = int64_t{batch} * seq_len, hidden = hidden_size;
  // Empty work succeeds before any buffer is checked.
  if (tokens == 0 || hidden == 0) return kOk;
  const size_t row_bytes = static_cast<size_t>(hidden) * sizeof(T);
  // The output must span tokens × hidden elements of T in device memory.
  if (!deviceRange(output, static_cast<size_t>(tokens) * row_bytes)) return kBadBuffer;

  void* const table_ptrs[3] = {table1, table2, table3};
  void* const index_ptrs[3] = {index1, index2, index3};
  const int sizes[3] = {table1_size, table2_size, table3_size};
  const bool by_index[3] = {use_index1, use_index2, use_index3};
  Table<T> tables[3] = {};
  for (int k = 0; k < acc_num; ++k) {
    // Every counted table needs a positive size, so a size of 0 below acc_num is refused.
    if (sizes[k] <= 0) return kBadArgument;
    if (!deviceRange(table_ptrs[k], static_cast<size_t>(sizes[k]) * row_bytes)) return kBadBuffer;
    // An index buffer is checked only for a table read by index.
    if (by_index[k] && !deviceRange(index_ptrs[k], static_cast<size_t>(tokens) * sizeof(int32_t))) return kBadBuffer;
    tables[k] = {static_cast<const T*>(table_ptrs[k]),
                 by_index[k] ? static_cast<const int32_t*>(index_ptrs[k]) : nullptr, sizes[k]};
  }
  // The scale and bias ranges are checked only when the norm is used.
  if (use_layernorm && (!deviceRange(layernorm_scale, row_bytes) || !deviceRange(layernorm_bias, row_bytes)))
    return kBadBuffer;
  // Nothing is written unless every row the tokens name exists.
  for (int k = 0; k < acc_num; ++k)
    if (!rowsInside(tables[k], tokens, seq_len)) return kBadIndex;

  // A null gamma turns the norm off. beta is passed either way but read only when gamma is set.
  const Embedding<T> emb(tables, acc_num, seq_len, hidden,
                         use_layernorm ? static_cast<const T*>(layernorm_scale) : nullptr,
                         static_cast<const T*>(layernorm_bias), epsilon, static_cast<T*>(output));
  using F = ComputeType<float>;
  using H = ComputeType<half>;
  // Any value other than HALF, such as FLOAT or INVALID, selects float arithmetic.
  const bool half_add = addition_compute_dt == OVRA_DTYPE_HALF, half_norm = layernorm_compute_dt == OVRA_DTYPE_HALF;
  if (half_add) return half_norm ? runTokens<T, H, H>(emb, tokens, hidden) : runTokens<T, H, F>(emb, tokens, hidden);
  return half_norm ? runTokens<T, F, H>(emb, tokens, hidden) : runTokens<T, F, F>(emb, tokens, hidden);
}

// The counts and the index type are checked before dispatch. Only FLOAT and HALF are accepted as
// element types.
int bertPreV2Device OVRA_BERT_PRE_V2_PARAMS {
  if (batch < 0 || seq_len < 0 || hidden_size < 0 || acc_num < 1 || acc_num > 3 || index_dtype != OVRA_DTYPE_INT32)
    return kBadArgument;
  if (dtype == OVRA_DTYPE_FLOAT)
    return embed<float>(index1, table1, index2, table2, index3, table3, layernorm_scale, layernorm_bias, table1_size,
                        table2_size, table3_size, use_index1, use_index2, use_index3, batch, seq_len, hidden_size,
                        acc_num, use_layernorm, epsilon, addition_compute_dt, layernorm_compute_dt, output);
  if (dtype == OVRA_DTYPE_HALF)
    return embed<half>(index1, table1, index2, table2, index3, table3, layernorm_scale, layernorm_bias, table1_size,
                       table2_size, table3_size, use_index1, use_index2, use_index3, batch, seq_len, hidden_size,
                       acc_num, use_layernorm, epsilon, addition_compute_dt, layernorm_compute_dt, output);
  return kBadArgument;
}

}  // namespace

// Defines the host launch stub QDXBertPreV2 over OVRA_BERT_PRE_V2_PARAMS.
OVRA_KERNEL_STUB(QDXBertPreV2, OVRA_BERT_PRE_V2_PARAMS, OVRA_BERT_PRE_V2_ARGS)

// Every pointer but table1 and output may be NULL (absent or not read).
#define BERT_PRE_V2_KERNELS(K)                                                                                         \
  K("_Z12QDXBertPreV2PvS_S_S_S_S_S_S_iiibbbiiiibf14ovraDataType_tS0_S0_S0_S_", QDXBertPreV2, bertPreV2Device, 0, 2, 3, \
    4, 5, 6, 7)
OVRA_DEVICE_IMAGE(BERT_PRE_V2_KERNELS)
