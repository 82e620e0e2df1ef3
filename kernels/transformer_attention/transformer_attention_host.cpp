// Transformer attention: kernel-family choice, workspace queries and the
// compute function (validation, launch gate, encoder and decoder roads,
// parameter log). What the kernels compute: docs/kernels.md, "Transformer
// attention"; how other operators call it: docs/internals.md.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_attention/transformer_attention.h"

namespace ovra_extra {
namespace attention {

// Byte size of one element, or 0 when the library rejects the type. Callers treat a size of 0 or
// less as a reason to refuse or skip.
int elementSize(ovraDataType_t dtype) {
  size_t size = 0;
  return ovraGetSizeOfDataType(dtype, &size) == OVRA_STATUS_SUCCESS ? static_cast<int>(size) : 0;
}

namespace {
// Rounding helpers for 64-element blocks: up64(100) = 128, down64(100) = 64, and ceilDiv(7, 2) =
// 4.
constexpr int64_t up64(int64_t x) { return (x + 63) / 64 * 64; }
constexpr int64_t down64(int64_t x) { return x / 64 * 64; }
constexpr int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }
}  // namespace

// Largest multiple of 64 key rows whose block (head size rounded up to 64, times data_size bytes)
// fits in half the PRAM. For example, PRAM 524288, head 128 and 2 bytes give 262144 / 128 / 2 =
// 1024 rows. Returns 0 when the rounded head size or the element size is not positive.
int splitKeyBlock(int pram_size, int head_size, int data_size) {
  const int64_t hs64 = up64(head_size);
  if (hs64 <= 0 || data_size <= 0) return 0;
  return static_cast<int>(down64((pram_size / 2) / hs64 / data_size));
}

// Workspace of the split latency form: 4 bytes × seq_q × clusters × (head_size + 2) × head_num_q ×
// batch × key blocks per cluster. It returns false only for a negative factor or a uint64
// overflow, and bytes then stays 0. A key block or cluster count below 1 yields 0 bytes and true.
bool splitWorkspaceBytes(int64_t batch, int64_t head_num_q, int64_t seq_q, int64_t seq_kv, int64_t head_size,
                         int64_t clusters, int64_t key_block, uint64_t* bytes) {
  *bytes = 0;
  if (key_block < 1 || clusters < 1) return true;
  // For example, seq_kv 5000 over 48 clusters gives 105 rows each, and with key_block 1024 that is
  // 1 block.
  const int64_t blocks = ceilDiv(ceilDiv(seq_kv, clusters), key_block);
  uint64_t size = 4;
  for (int64_t f : {seq_q, clusters, head_size + 2, head_num_q, batch, blocks}) {
    if (f < 0 || __builtin_mul_overflow(size, static_cast<uint64_t>(f), &size)) return false;
  }
  *bytes = size;
  return true;
}

// Fills layout, type, rank, dims and strides from the descriptor. A null descriptor returns the
// default-constructed view unread, so callers may pass optional descriptors without checking them
// first.
StridedTensor readStrided(ovraTensorDescriptor_t desc) {
  StridedTensor t;
  if (desc != nullptr)
    t.view.status = ovraGetTensorDescriptorEx(desc, &t.view.layout, &t.view.dtype, &t.view.dim, t.view.dims, t.strides);
  return t;
}

}  // namespace attention
}  // namespace ovra_extra

namespace at = ovra_extra::attention;
namespace rt = ovra_extra::runtime;

// ---- kernel-family choice -----------------------------------------------------------------------

bool throughputDivideTask(int& lram_rows, int& sram_rows, int& pram_rows, int data_size, int bias_size,
                          int mask_size, int work_size, int lram_size, int sram_size, int pram_size, int reserve,
                          int seq_q, int seq_kv, int head_size, int unused_int, int cores, bool unused_flag,
                          bool bias_rows, bool mask_rows, bool fast_act_rows, bool causal, bool reserve_flag) {
  (void)unused_int;
  (void)unused_flag;
  // Sizes in 64 bits; a divisor of 0 answers "does not fit".
  const int64_t d = data_size, e = work_size, sk64 = (int64_t{seq_kv} + 63) / 64 * 64, hs64 = (int64_t{head_size} + 63) / 64 * 64;
  const int64_t hs = head_size, sq = seq_q, sk = seq_kv;
  // Clamps a 64-bit result into int range, so a large memory or a negative remainder cannot wrap
  // when stored in the int outputs.
  auto narrow = [](int64_t v) {
    return static_cast<int>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
  };
  // The outputs are zeroed first, so every early false leaves all three at 0.
  lram_rows = sram_rows = pram_rows = 0;
  // These values are divisors below; any non-positive one means "does not fit" instead of dividing
  // by zero.
  if (d <= 0 || e <= 0 || sq <= 0 || std::max(hs64, sk64) <= 0) return false;
  // PRAM rows: 64-row groups of the wider of the padded head and padded key extents that fit in
  // half the PRAM.
  pram_rows = narrow(((pram_size / 2) / std::max(hs64, sk64) / d) / 64 * 64);
  // m: bytes of one key block in the larger of its two arrangements (seq_kv rows of padded head
  // size, or head_size rows of padded seq_kv). It is charged twice in both LRAM and SRAM.
  const int64_t m = std::max(d * sk * hs64, hs * d * sk64);
  const int64_t t = sk64 * e;
  // Bytes per query row in LRAM: the wider of a score row and a head row, two work elements, and
  // one more score row each for a bias or a mask. Fast activation forces both of those extra rows.
  const int64_t row = std::max(t, hs * e) + 2 * e + ((bias_rows || fast_act_rows) ? t : 0) +
                      ((mask_rows || fast_act_rows) ? t : 0);
  // Only with reserve_flag set does the reserve cost 4·reserve bytes; findBestKernel passes 8192
  // and true, i.e. 32768 bytes.
  const int64_t reserved = reserve_flag ? 4 * static_cast<int64_t>(reserve) : 0;
  lram_rows = narrow((lram_size - reserved - 2 * m) / row);
  const int64_t sram_cost = d * sq * (hs64 + hs) + 2 * m + (bias_rows ? bias_size * sk * sq : 0) +
                            (mask_rows && !causal ? mask_size * sk * sq + mask_size : 0);
  // A zero or negative cost per row cannot divide SRAM, so the split is refused.
  if (sram_cost <= 0) return false;
  // In causal mode, a seq_kv×seq_q score block and two work rows of SRAM are taken before the rows
  // are counted.
  sram_rows = narrow((sram_size - (causal ? sk * sq * e + 2 * e * sk : 0) - reserved) / sram_cost);
  // The split fits when the LRAM/PRAM rows across all cores cover the query rows and SRAM holds at
  // least one row. For example, min(lram, pram) 200 with 4 cores and seq_q 500 gives 800/500 = 1,
  // which fits; with seq_q 801 the result is 0, so false.
  return std::min(std::min<int64_t>(lram_rows, pram_rows) * cores / sq, static_cast<int64_t>(sram_rows)) > 0;
}

// Chooses the kernel family (latency, throughput, flash or default) and writes every family the
// memory checks allow into usable_kernel_mask. A nonzero requested_kernel_mask then narrows the
// throughput and latency choices. one_pass tells the caller whether a latency launch runs in one
// pass or needs the split form with a workspace.
int findBestKernel(ovraHandle_t handle, const AttentionParameterStruct& param,
                   ovraTransformerAttentionPositionEmbeddingType_t position_embedding_type, int* usable_kernel_mask,
                   int requested_kernel_mask, bool& one_pass) {
  (void)position_embedding_type;
  const int pe_type = static_cast<int>(param.pe_type);
  const bool bias_type = pe_type == 3 || pe_type == 4;
  const int ds = at::elementSize(param.qkv_dtype), cs = at::elementSize(param.compute_dtype);
  // The mask element size counts only for unpacked calls with a mask mode, and the bias element
  // size only for pe types 3 and 4.
  const int ms = (!param.is_pack_mode && param.mask_mode != OVRA_ATTN_MASK_NONE) ? at::elementSize(param.mask_dtype) : 0;
  const int ps = bias_type ? at::elementSize(param.pe_bias_dtype) : 0;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int64_t N = rt::getLramSizeInBytes(device), W = rt::getPramSizeInBytes(device);
  const int64_t S = rt::getSramSizeInBytes(device);
  const int cores = rt::getCoreNumOfEachUnionCapability(device), arch = rt::getArch(device);
  const int64_t hs = param.head_size, sq = param.seq_q, sk = param.seq_kv;
  const int64_t hs64 = (hs + 63) / 64 * 64, sk64 = (sk + 63) / 64 * 64, sq32 = (sq + 31) / 32 * 32;
  // plain calls are neither packed nor int8. Only they can take the latency family or the direct
  // throughput row split.
  const bool plain = !param.is_pack_mode && !param.is_quant;

  // Latency family: shape, then on-chip memory (products in 64 bits).
  const int64_t heads = static_cast<int64_t>(param.batch) * param.head_num_q;
  // Shape gate of the latency family: seq_q below 64; exactly 64 with more than 16 batch·heads; or
  // 121 to 160 with more than 1023.
  const bool shape = sq < 64 || (sq == 64 && heads > 16) || (sq >= 121 && sq <= 160 && heads > 1023);
  // Budget for the latency buffers from the LRAM size. For example, N = 524288 gives (1572864 /
  // 32) · 4 = 196608 bytes.
  const int64_t A = (3 * N / 32) * 4;
  // Extra buffer charged only for bfloat16 on arch 372: 4·sq32·hs64 bytes.
  const int64_t bf = (param.qkv_dtype == OVRA_DTYPE_BFLOAT16 && arch == 372) ? 4 * sq32 * hs64 : 0;
  // Latency needs the extra buffer, the score block (sk64·sq32·4 bytes) and the query block each
  // within the budget, and the key block under half the PRAM.
  bool lat = bf <= A && sk64 * hs64 * ds < W / 2 && sk64 * sq32 * 4 <= A && sq32 * hs64 * ds <= A && plain && shape;
  // Taken before the requested mask narrows lat, so it reflects the memory checks alone.
  one_pass = lat;

  // Split form: key blocks of at least 64 rows must fit in half the PRAM.
  const int64_t tk = at::splitKeyBlock(static_cast<int>(W), param.head_size, ds);
  const int64_t Q = 3 * N / 4;
  // The split form needs key blocks of at least 64 rows. Three quarters of LRAM, divided by the
  // per-row bytes listed, must also give at least seq_q query rows.
  const bool fits = tk >= 64 && Q / (hs64 * ds + 4 * hs + 4 * tk + 8 * std::max(tk, hs) + 8) >= sq;

  bool thr = false;
  if (plain) {
    int lram_rows = 0, sram_rows = 0, pram_rows = 0;
    // Plain throughput requires at most 511 query rows, no causal mask, and a row split that fits.
    // The core count also fills the ignored int argument.
    thr = sq <= 511 && param.mask_mode != OVRA_ATTN_MASK_CAUSAL &&
          throughputDivideTask(lram_rows, sram_rows, pram_rows, ds, ps, ms, 4, static_cast<int>(N),
                               static_cast<int>(S), static_cast<int>(W), 8192, param.seq_q, param.seq_kv,
                               param.head_size, cores, cores, false, bias_type,
                               !param.is_pack_mode && param.mask_mode != OVRA_ATTN_MASK_NONE,
                               param.act_pref == OVRA_ACTIVATION_FAST, param.mask_mode == OVRA_ATTN_MASK_CAUSAL, true);
  } else {
    // Packed and int8 calls use the throughput family's own RAM check.
    thr = mha_throughput::checkRamUsage(param, ds, cs, static_cast<int>(N), static_cast<int>(S), static_cast<int>(W));
  }

  *usable_kernel_mask = kAttnMaskAlways | (lat ? kAttnMaskLatency : 0) | (thr ? kAttnMaskThroughput : 0);
  if (requested_kernel_mask != 0) {
    // The log shows bits 3 and 2 of the request.
    VLOG(5) << "TransformerAttention choose kernel enabled, throughput kernel " << ((requested_kernel_mask >> 3) & 1)
            << ", latency kernel " << ((requested_kernel_mask >> 2) & 1);
    thr = thr && (requested_kernel_mask & kAttnMaskThroughput);
    lat = lat && (requested_kernel_mask & kAttnMaskLatency);
  }
  // The latency family runs either in one pass (lat) or split, for plain calls with seq_q below 64
  // whose split fits. The requested mask does not narrow the split path.
  const bool enc = lat || (fits && plain && sq < 64);
  // Causal calls never take throughput: they use latency when possible, flash otherwise.
  if (param.mask_mode == OVRA_ATTN_MASK_CAUSAL) return enc ? kAttnLatency : kAttnFlash;
  if (enc) return kAttnLatency;
  if (thr) return kAttnThroughput;
  // Fallback when neither latency nor throughput applies: int8 calls go to the default family, all
  // others to flash.
  return param.is_quant ? kAttnDefault : kAttnFlash;
}

// ---- workspace queries ----------------------------------------------------------------------------

namespace {

constexpr const char* kWorkspaceOp = "ovraGetTransformerAttentionWorkspaceSize";

// The first checks of both workspace queries, in their order.
ovraStatus_t checkWorkspaceArguments(ovraHandle_t handle, ovraTransformerAttentionDescriptor_t desc,
                                     const ovraTensorDescriptor_t query_desc, const ovraTensorDescriptor_t key_desc,
                                     const ovraTensorDescriptor_t value_desc) {
  // The checks run in order, and the first that fails decides the returned status.
  OP_CHECK(kWorkspaceOp, handle != NULL);
  OP_CHECK(kWorkspaceOp, desc != NULL);
  OP_CHECK(kWorkspaceOp, query_desc != NULL);
  OP_CHECK(kWorkspaceOp, key_desc != NULL);
  OP_CHECK(kWorkspaceOp, value_desc != NULL);
  return OVRA_STATUS_SUCCESS;
}

// Dimension i counted from the end (1: the last); 0 when the rank is smaller.
int dimFromEnd(const ovra_extra::TensorView& t, int i) { return t.dim >= i ? t.dims[t.dim - i] : 0; }

}  // namespace

// First workspace query: after the argument checks it always answers 0 bytes.
ovraStatus_t trelk__ovraGetTransformerAttentionWorkspaceSize(ovraHandle_t handle,
                                                             ovraTransformerAttentionDescriptor_t desc,
                                                             ovraTransformerAttentionQuantizeDescriptor_t quant_desc,
                                                             const ovraTensorDescriptor_t query_desc,
                                                             const ovraTensorDescriptor_t key_desc,
                                                             const ovraTensorDescriptor_t value_desc, size_t* size) {
  (void)quant_desc;
  OVRA_RETURN_IF_FAILED(checkWorkspaceArguments(handle, desc, query_desc, key_desc, value_desc));
  OP_CHECK(kWorkspaceOp, size != NULL);
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

// Rebuilds the problem sizes from the descriptors as the compute call does, and asks
// findBestKernel for the family. Only the split latency form gets a nonzero size, from
// splitWorkspaceBytes.
ovraStatus_t trelk__ovraGetTransformerAttentionWorkspaceSize_v2(
    ovraHandle_t handle, ovraTransformerAttentionDescriptor_t desc,
    ovraTransformerAttentionQuantizeDescriptor_t quant_desc, const ovraTensorDescriptor_t query_desc,
    const ovraTensorDescriptor_t key_desc, const ovraTensorDescriptor_t value_desc,
    const ovraTensorDescriptor_t mask_desc, const ovraTensorDescriptor_t output_desc, size_t* size) {
  constexpr const char* kOp = kWorkspaceOp;
  (void)quant_desc;
  OVRA_RETURN_IF_FAILED(checkWorkspaceArguments(handle, desc, query_desc, key_desc, value_desc));
  // A mask descriptor is required only for modes that read a mask tensor, i.e. not none and not
  // causal.
  if (desc->mask_mode != OVRA_ATTN_MASK_NONE && desc->mask_mode != OVRA_ATTN_MASK_CAUSAL) {
    OP_CHECK(kOp, mask_desc != NULL);
  }
  OP_CHECK(kOp, output_desc != NULL);
  OP_CHECK(kOp, size != NULL);

  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // The cluster limit comes from the current context. The compute call sizes its split from the
  // limit launchGate reads the same way, so both agree while the context does not change.
  const int clusters = rt::getClusterLimitCapability(ctx);
  const at::StridedTensor q = at::readStrided(query_desc), k = at::readStrided(key_desc);
  const at::StridedTensor o = at::readStrided(output_desc), m = at::readStrided(mask_desc);
  const bool nbtc = desc->tensor_layout == OVRA_SEQDATA_NBTC;
  AttentionParameterStruct p{};
  if (desc->is_pack_mode) {
    // Packed: batch is the length vector's first dimension, or 0 without a mask descriptor.
    p.batch = mask_desc != nullptr ? m.view.dims[0] : 0;
    // Heads come from the output's second-to-last dimension and total tokens from its
    // third-to-last; a smaller rank gives 0.
    p.head_num_q = dimFromEnd(o.view, 2);
    const int total = dimFromEnd(o.view, 3);
    if (nbtc) {
      // NBTC with a 2-D key {heads·tokens, hs}: kv heads = rows / total tokens. For example, 1024
      // rows with 256 tokens gives 4; total 0 gives 0.
      p.head_num_kv = k.view.dim == 2 ? (total != 0 ? k.view.dims[0] / total : 0) : dimFromEnd(k.view, 3);
    } else {
      p.head_num_kv = dimFromEnd(k.view, 2);
    }
    // Both sequence lengths of a packed call are the packed maximum.
    p.seq_q = p.seq_kv = desc->packed_max_seq_len;
    p.head_size = dimFromEnd(o.view, 1);
    p.pack_total_seq = total;
  } else {
    // Unpacked: NBTC reads [batch, head, seq, hs], and any other layout [batch, seq, head, hs].
    p.batch = q.view.dims[0];
    p.head_num_q = nbtc ? q.view.dims[1] : q.view.dims[2];
    p.head_num_kv = nbtc ? k.view.dims[1] : k.view.dims[2];
    p.seq_q = nbtc ? q.view.dims[2] : q.view.dims[1];
    p.seq_kv = nbtc ? k.view.dims[2] : k.view.dims[1];
    p.head_size = q.view.dims[3];
    p.pack_total_seq = -1;
  }
  p.mask_mode = desc->mask_mode;
  // The estimate always assumes no position embedding and float compute, whatever the descriptor
  // says.
  p.pe_type = OVRA_ATTN_NO_POSITION_EMBEDDING;
  p.pack_max_seq = desc->packed_max_seq_len;
  p.is_quant = q.view.dtype == OVRA_DTYPE_INT8;
  p.is_pack_mode = desc->is_pack_mode;
  p.qkv_dtype = q.view.dtype;
  // Without a mask descriptor the mask type defaults to half, as in validate.
  p.mask_dtype = mask_desc != nullptr ? m.view.dtype : OVRA_DTYPE_HALF;
  p.pe_bias_dtype = OVRA_DTYPE_INVALID;
  p.compute_dtype = OVRA_DTYPE_FLOAT;
  p.act_pref = desc->act_pref;
  // TF32 is assumed for float queries that allow it on any arch but 372.
  p.use_tf32 = q.view.dtype == OVRA_DTYPE_FLOAT && desc->allow_tf32 == 1 && rt::getArch(device) != 372;
  bool one_pass = false;
  // This also rewrites desc->usable_kernel_mask, so a size query updates the descriptor.
  const int launch_type =
      findBestKernel(handle, p, desc->position_embedding_type, &desc->usable_kernel_mask, desc->requested_kernel_mask,
                     one_pass);
  uint64_t bytes = 0;
  // Only the split latency form needs workspace; every other family answers 0.
  if (launch_type == kAttnLatency && !one_pass) {
    const int tk = at::splitKeyBlock(rt::getPramSizeInBytes(device), p.head_size, at::elementSize(p.qkv_dtype));
    const bool workspace_size_fits =
        at::splitWorkspaceBytes(p.batch, p.head_num_q, p.seq_q, p.seq_kv, p.head_size, clusters, tk, &bytes);
    // An overflowing byte count fails the query rather than returning a wrapped size.
    OP_CHECK(kOp, workspace_size_fits);
  }
  *size = static_cast<size_t>(bytes);
  return OVRA_STATUS_SUCCESS;
}

// ---- the compute function --------------------------------------------------------------------------

namespace {

constexpr const char* kOp = "ovraTransformerAttention";
// The arch number refused for bfloat16 queries in step 4.
constexpr int OVRA_QDX370 = 372;
// The negative limit given to the kernels, both in the parameter struct and in the launch
// arguments.
constexpr float kNegLimit = -60000.0f;

inline int MAX(int a, int b) { return a > b ? a : b; }

// Strict shape: exactly these dimensions. Non-strict (masks): at least as
// many dimensions as expected and the leading ones equal (a mask with fewer
// dimensions would be read beyond its end).
template <typename D>
bool shapeIs(int dim, const D* dims, std::initializer_list<int64_t> want, bool strict = true) {
  // strict requires the rank to equal the list length; non-strict requires at least that rank. For
  // example, non-strict {batch} accepts a [batch, 1] mask. Only the listed leading dimensions are
  // compared.
  const int n = static_cast<int>(want.size());
  if (strict ? dim != n : dim < n) return false;
  int i = 0;
  for (int64_t w : want)
    if (dims[i++] != w) return false;
  return true;
}
// Equal rank and equal dimensions, compared one by one.
bool sameShape(int dim_a, const int* a, int dim_b, const int* b) {
  if (dim_a != dim_b) return false;
  for (int i = 0; i < dim_a; ++i)
    if (a[i] != b[i]) return false;
  return true;
}
// Both macros paste name##_dim and name##_dims, so each caller needs locals with exactly those
// names. That is why validate copies the views into such variables.
#define CHECK_SHAPE(d, ...) shapeIs(d##_dim, d##_dims, __VA_ARGS__)
#define CHECK_SHAPE_ARE_SAME(a, b) sameShape(a##_dim, a##_dims, b##_dim, b##_dims)

// Product of the first n dimensions (64 bits).
int64_t productOf(const int* dims, int n) {
  // For example, dims {2, 3, 64} with n = 2 give 6; n = 0 gives 1.
  int64_t p = 1;
  for (int i = 0; i < n; ++i) p *= dims[i];
  return p;
}

// 1 + the offset of a tensor's last element over its first q dimensions.
uint64_t spanOf(const int* dims, const int* strides, int q) {
  // For example, dims {2, 4} with strides {8, 1} give 1 + 1·8 + 3·1 = 12 elements. At most 8
  // dimensions are read.
  int64_t total = 1;
  for (int i = 0; i < q && i < 8; ++i) total += (static_cast<int64_t>(dims[i]) - 1) * strides[i];
  return static_cast<uint64_t>(total);
}

// Strides in elements of query, key and value (and of the rotary buffers).
struct TensorStrides {
  // All zero by default. Packed calls leave the batch strides at 0.
  int q_bs_stride = 0, q_seq_stride = 0, q_head_stride = 0;
  int k_bs_stride = 0, k_seq_stride = 0, k_head_stride = 0;
  int v_bs_stride = 0, v_seq_stride = 0, v_head_stride = 0;
};

// Batch, sequence and head stride of a [batch, seq, head, hs] (NTBC) or
// [batch, head, seq, hs] tensor.
void unpackedStrides(const int* strides, bool ntbc, int& bs, int& seq, int& head) {
  // NTBC is [batch, seq, head, hs] and the other order [batch, head, seq, hs]; the batch stride is
  // always dimension 0.
  bs = strides[0];
  seq = ntbc ? strides[1] : strides[2];
  head = ntbc ? strides[2] : strides[1];
}

// Sequence and head stride of a packed tensor of d dimensions whose last
// three are {tokens, heads, hs} (NTBC) or {heads, tokens, hs}. A 2-D tensor
// {heads * tokens, hs} or {tokens * heads, hs} is read as its 3-D form.
void packedStrides(const int* strides, int d, bool ntbc, int64_t heads, int64_t tokens, int& seq, int& head) {
  if (d >= 3) {
    seq = ntbc ? strides[d - 3] : strides[d - 2];
    head = ntbc ? strides[d - 2] : strides[d - 3];
  } else if (d == 2) {
    // In a 2-D NTBC tensor {tokens·heads, hs} the rows run head-fastest. So the sequence stride is
    // heads × the row stride and the head stride is the row stride; for example, 8 heads with row
    // stride 64 give 512 and 64. The other order swaps the roles and uses tokens.
    seq = static_cast<int>(ntbc ? heads * strides[0] : strides[0]);
    head = static_cast<int>(ntbc ? strides[0] : tokens * strides[0]);
  } else {
    // Rank 0 or 1 has no sequence or head axis, so both strides are 0.
    seq = head = 0;
  }
}

// The warnings written only the first three times their condition occurs.
bool firstThree(std::atomic<int>& counter) { return counter.fetch_add(1, std::memory_order_relaxed) <= 2; }

// Everything validation resolves for the launch roads and the record.
struct Resolved {
  // Written by validate, decoder checks and launchGate in that order, then only read by the roads
  // and the record.
  vuskQueue_t queue = nullptr;
  JXdevice device = 0;
  int arch = 0;
  int batch = 0, head_num_q = 0, head_num_kv = 0, seq_q = 0, seq_kv = 0, head_size = 0, total_seq_len = 0;
  bool is_quant = false, use_tf32 = false;
  // Mask type stays half when no mask descriptor was given.
  ovraDataType_t query_dtype = OVRA_DTYPE_INVALID, mask_dtype = OVRA_DTYPE_HALF, compute_dtype = OVRA_DTYPE_INVALID;
  bool has_mask_desc = false;
  ovraActivationPreference_t act_pref = OVRA_ACTIVATION_FAST;
  TensorStrides strides;
  int rq_bs = 0, rq_seq = 0, rq_head = 0, rk_bs = 0, rk_seq = 0, rk_head = 0;
  int pe_seq_len = 0, rotary_embedding_dim = 0, pe_seq_len_q = 0, pe_seq_len_k = 0;
  bool is_2d_token_offset = false;
  ovraDataType_t pe_bias_dtype = OVRA_DTYPE_INVALID;
  // Decoder road.
  bool decoder = false;
  // Stays -1 until the decoder checks read it from the key cache.
  int max_decode_len = -1;
  ovraDataType_t cache_dtype = OVRA_DTYPE_INVALID;
  bool is_kvcache_quant = false;
  // Beam width and group count stay 1 when no best-beams table is given.
  int beam = 1, ngroup = 1;
  bool curr_idx_per_batch = false, token_offset_per_batch = false, is_ntbc_or_gqa = false;
  // Set by launchGate and used for the main launch and the split workspace size.
  int cluster_limit = 0;
};

// The decoder checks (validation step 17): the current index, token offsets,
// one new token, the caches, their quantisation, data types and extents, and
// the best-beams table.
ovraStatus_t checkDecoder(ovraTransformerAttentionStruct* desc, ovraTransformerAttentionQuantizeStruct* quant_desc,
                          const at::StridedTensor& q, const at::StridedTensor& k, const at::StridedTensor& v,
                          const at::StridedTensor& o, const at::StridedTensor& ci, const at::StridedTensor& tok,
                          ovraTensorDescriptor_t key_cache_desc, ovraTensorDescriptor_t value_cache_desc,
                          ovraTensorDescriptor_t best_beams_cache_desc, const void* best_beams_cache, Resolved& r) {
  // These sizes were stored by validate before this step, which reads them.
  const int batch = r.batch, seq_q = r.seq_q, seq_kv = r.seq_kv, head_num_kv = r.head_num_kv,
            head_size = r.head_size;
  const ovraDataType_t query_desc_dtype = q.view.dtype, key_desc_dtype = k.view.dtype,
                       value_desc_dtype = v.view.dtype, output_desc_dtype = o.view.dtype;
  const ovraDataType_t curr_idx_desc_dtype = ci.view.dtype;
  const int curr_idx_desc_dim = ci.view.dim;
  const int* curr_idx_desc_dims = ci.view.dims;

  // The decoder uses the query type as its compute type and ignores the descriptor's, overwriting
  // it once the mask and index type pass.
  if (r.compute_dtype != OVRA_DTYPE_INVALID && r.compute_dtype != query_desc_dtype) {
    VLOG(5) << "ovraTransformerAttention: decoder mode, compute_dtype is ignored.";
  }
  OP_CHECK(kOp, desc->mask_mode == OVRA_ATTN_MASK_NONE);
  OP_CHECK(kOp, curr_idx_desc_dtype == OVRA_DTYPE_INT32);
  r.compute_dtype = query_desc_dtype;
  // The index is [1] or [batch]; per batch only when it has more than one entry. For example, with
  // batch 1 the shape [1] matches both forms and per-batch stays false.
  OP_CHECK(kOp, CHECK_SHAPE(curr_idx_desc, {1}) || CHECK_SHAPE(curr_idx_desc, {batch}));
  r.curr_idx_per_batch = curr_idx_desc_dims[0] > 1;

  const int pe_type = static_cast<int>(desc->position_embedding_type);
  if (pe_type == 1 || pe_type == 2 || pe_type == 5 || pe_type == 6) {
    const int token_offset_desc_dim = tok.view.dim;
    const int* token_offset_desc_dims = tok.view.dims;
    // Offsets are per batch when the first dimension exceeds 1.
    r.token_offset_per_batch = token_offset_desc_dims[0] > 1;
    VLOG(5) << "token_offset_desc_dims[0]: " << token_offset_desc_dims[0];
    // Types 5 and 6 expect offsets shaped [rows, 2, 1].
    if (pe_type == 5 || pe_type == 6) {
      OP_CHECK(kOp, token_offset_desc_dim == 3);
      OP_CHECK(kOp, token_offset_desc_dims[1] == 2);
      OP_CHECK(kOp, token_offset_desc_dims[2] == 1);
    } else {
      // The decoder reads one offset per row.
      OP_CHECK(kOp, token_offset_desc_dim == 1 || token_offset_desc_dims[1] == 1);
    }
    // A shared offset (one row) or one per batch entry, nothing else.
    OP_CHECK(kOp, token_offset_desc_dims[0] == 1 || token_offset_desc_dims[0] == batch);
  }

  // The decoder handles exactly one new query token and one new key token.
  OP_CHECK(kOp, seq_q == 1);
  OP_CHECK(kOp, seq_kv == 1);

  OP_CHECK(kOp, key_cache_desc != NULL);
  const at::StridedTensor kc = at::readStrided(key_cache_desc);
  OP_CHECK(kOp, value_cache_desc != NULL);
  const at::StridedTensor vc = at::readStrided(value_cache_desc);
  const int key_cache_desc_dim = kc.view.dim, value_cache_desc_dim = vc.view.dim;
  // Dimensions widened: the products of two of them are compared exactly.
  int64_t key_cache_desc_dims[8], value_cache_desc_dims[8];
  // All 8 dimension slots are copied, whatever the rank.
  std::copy(kc.view.dims, kc.view.dims + 8, key_cache_desc_dims);
  std::copy(vc.view.dims, vc.view.dims + 8, value_cache_desc_dims);
  const ovraDataType_t key_cache_desc_dtype = kc.view.dtype, value_cache_desc_dtype = vc.view.dtype;
  // A cache of rank 0 or 1 has no length; its shape check refuses it below.
  const int max_decode_len = key_cache_desc_dim >= 2 ? kc.view.dims[key_cache_desc_dim - 2] : 0;
  r.max_decode_len = max_decode_len;
  // Decode lengths above 32768 are refused.
  OP_CHECK(kOp, max_decode_len <= 32768);
  VLOG(5) << "max_decode_len: " << max_decode_len;
  r.cache_dtype = key_cache_desc_dtype;
  OP_CHECK(kOp, key_cache_desc_dtype == value_cache_desc_dtype);
  OP_CHECK(kOp, key_cache_desc_dim == value_cache_desc_dim);

  // An int8 cache marks the call as key/value quantised. These checks report under their own
  // operation name.
  if (r.cache_dtype == OVRA_DTYPE_INT8) {
    // An int8 cache needs its quantize descriptors: refused before they are read.
    OP_CHECK("checkDecoderQuantParams", quant_desc != nullptr);
    OP_CHECK("checkDecoderQuantParams", quant_desc->k_cache_quant_desc != nullptr);
    OP_CHECK("checkDecoderQuantParams", quant_desc->v_cache_quant_desc != nullptr);
    r.is_kvcache_quant = true;
  }

  OP_CHECK(kOp, query_desc_dtype == output_desc_dtype);
  OP_CHECK(kOp, key_desc_dtype == value_desc_dtype);
  OP_CHECK(kOp, key_desc_dtype == key_cache_desc_dtype);
  // With an int8 cache the key must be int8 while the query keeps a floating type, so query and
  // key types must match only for other caches.
  if (r.cache_dtype != OVRA_DTYPE_INT8) {
    OP_CHECK(kOp, query_desc_dtype == key_desc_dtype);
  }
  // The spans of both caches are counted as in spanOf, in 64 bits, and each must stay below
  // INT32_MAX.
  int64_t k_cache_min_num = 1, v_cache_min_num = 1;
  for (int i = 0; i < key_cache_desc_dim && i < 8; ++i)
    k_cache_min_num += (static_cast<int64_t>(key_cache_desc_dims[i]) - 1) * kc.strides[i];
  for (int i = 0; i < value_cache_desc_dim && i < 8; ++i)
    v_cache_min_num += (static_cast<int64_t>(value_cache_desc_dims[i]) - 1) * vc.strides[i];
  OP_CHECK(kOp, k_cache_min_num < INT32_MAX);
  OP_CHECK(kOp, v_cache_min_num < INT32_MAX);
  // 5-D key cache: dims[0]·dims[1] must equal batch, dims[2] the kv heads and dims[4] the head
  // size. dims[3] is the length the decode limit came from.
  if (key_cache_desc_dim == 5) {
    OP_CHECK(kOp, key_cache_desc_dims[0] * key_cache_desc_dims[1] == batch);
    OP_CHECK(kOp, key_cache_desc_dims[2] == head_num_kv);
    OP_CHECK(kOp, key_cache_desc_dims[4] == head_size);
  } else {
    // Any other rank must be exactly [batch, kv heads, decode length, head size].
    OP_CHECK(kOp, CHECK_SHAPE(key_cache_desc, {batch, head_num_kv, max_decode_len, head_size}));
  }
  // The value cache is checked alone, including its length against the key cache's.
  if (value_cache_desc_dim == 5) {
    OP_CHECK(kOp, value_cache_desc_dims[0] * value_cache_desc_dims[1] == batch);
    OP_CHECK(kOp, value_cache_desc_dims[2] == head_num_kv);
    OP_CHECK(kOp, value_cache_desc_dims[3] == max_decode_len);
    OP_CHECK(kOp, value_cache_desc_dims[4] == head_size);
  } else {
    OP_CHECK(kOp, CHECK_SHAPE(value_cache_desc, {batch, head_num_kv, max_decode_len, head_size}));
  }

  // Without a table: beam and group count 1, with no more checks.
  if (best_beams_cache_desc == nullptr) {
    r.beam = r.ngroup = 1;
    return OVRA_STATUS_SUCCESS;
  }
  const at::StridedTensor bb = at::readStrided(best_beams_cache_desc);
  const int best_beams_cache_desc_dim = bb.view.dim;
  int64_t best_beams_cache_desc_dims[8];
  std::copy(bb.view.dims, bb.view.dims + 8, best_beams_cache_desc_dims);
  OP_CHECK(kOp, best_beams_cache != nullptr);
  OP_CHECK(kOp, best_beams_cache_desc_dim == 3);
  // The table is [batch / beam, ngroup, beam]. For example, batch 8 with beam 4 needs dims[0] = 2.
  const int beam = bb.view.dims[2];
  VLOG(5) << "          beam: " << beam;
  OP_CHECK(kOp, beam > 0);
  OP_CHECK(kOp, beam <= 32);
  OP_CHECK(kOp, batch % beam == 0);
  OP_CHECK(kOp, best_beams_cache_desc_dims[0] * best_beams_cache_desc_dims[2] == batch);
  const int ngroup = bb.view.dims[1];
  OP_CHECK(kOp, ngroup > 0);
  // The group count is limited to 60 and to the decode length.
  OP_CHECK(kOp, ngroup <= 60);
  OP_CHECK(kOp, ngroup <= max_decode_len);
  r.beam = beam;
  r.ngroup = ngroup;
  return OVRA_STATUS_SUCCESS;
}

// Validation, steps 1 to 21: every argument check of the call in its order.
ovraStatus_t validate(ovraHandle_t handle, ovraTransformerAttentionStruct* desc,
                      ovraTransformerAttentionQuantizeStruct* quant_desc, const ovraTensorDescriptor_t query_desc,
                      const void* query, const ovraTensorDescriptor_t key_desc, const void* key,
                      const ovraTensorDescriptor_t value_desc, const void* value,
                      const ovraTensorDescriptor_t mask_desc, const void* mask,
                      const ovraTensorDescriptor_t curr_idx_desc, const void* curr_idx,
                      const ovraTensorDescriptor_t key_cache_desc, const void* key_cache,
                      const ovraTensorDescriptor_t value_cache_desc, const void* value_cache,
                      const ovraTensorDescriptor_t best_beams_cache_desc, const void* best_beams_cache,
                      const void* workspace, size_t workspace_size, const ovraTensorDescriptor_t output_desc,
                      const void* output, Resolved& r) {
  VLOG(5) << "ovraTransformerAttention.";
  // Step 2: required descriptors.
  OP_CHECK(kOp, handle != nullptr);
  OP_CHECK(kOp, desc != nullptr);
  // Each descriptor is read right after its own null check.
  OP_CHECK(kOp, query_desc != NULL);
  const at::StridedTensor q = at::readStrided(query_desc);
  OP_CHECK(kOp, key_desc != NULL);
  const at::StridedTensor k = at::readStrided(key_desc);
  OP_CHECK(kOp, value_desc != NULL);
  const at::StridedTensor v = at::readStrided(value_desc);
  const ovraAttentionMaskMode_t mask_mode = desc->mask_mode;
  const bool needs_mask = mask_mode != OVRA_ATTN_MASK_NONE && mask_mode != OVRA_ATTN_MASK_CAUSAL;
  if (needs_mask) {
    OP_CHECK(kOp, mask_desc != nullptr);
  }
  // readStrided accepts null, so the mask and current-index descriptors are read whether or not
  // they were given.
  const at::StridedTensor mk = at::readStrided(mask_desc);
  const at::StridedTensor ci = at::readStrided(curr_idx_desc);
  OP_CHECK(kOp, output_desc != NULL);
  const at::StridedTensor o = at::readStrided(output_desc);

  // Names as the check messages spell them.
  const ovraDataType_t query_desc_dtype = q.view.dtype, key_desc_dtype = k.view.dtype,
                       value_desc_dtype = v.view.dtype, output_desc_dtype = o.view.dtype,
                       mask_desc_dtype = mk.view.dtype;
  const int query_desc_dim = q.view.dim, key_desc_dim = k.view.dim, value_desc_dim = v.view.dim,
            output_desc_dim = o.view.dim, mask_desc_dim = mk.view.dim;
  const int *query_desc_dims = q.view.dims, *key_desc_dims = k.view.dims, *value_desc_dims = v.view.dims,
            *output_desc_dims = o.view.dims, *mask_desc_dims = mk.view.dims;
  const int *query_desc_strides = q.strides, *key_desc_strides = k.strides, *value_desc_strides = v.strides;
  const bool is_quant = query_desc_dtype == OVRA_DTYPE_INT8;
  // The decoder road is chosen only by whether a current-index descriptor was given.
  const bool decoder = curr_idx_desc != nullptr;
  r.decoder = decoder;
  r.is_quant = is_quant;
  r.query_dtype = query_desc_dtype;
  r.has_mask_desc = mask_desc != nullptr;
  r.mask_dtype = mask_desc != nullptr ? mask_desc_dtype : OVRA_DTYPE_HALF;

  // Step 3: device and the sizes of the unpacked layouts.
  ovraGetQueue(handle, &r.queue);
  ovraGetDevice(handle, &r.device);
  const int arch = rt::getArch(r.device);
  r.arch = arch;
  // Sizes: NBTC is head-first, any other layout is read as NTBC; strides:
  // NTBC is sequence-first, any other layout head-first (step 13 refuses the
  // layouts that are neither).
  const bool ntbc = desc->tensor_layout != OVRA_SEQDATA_NBTC;
  // Sizes and strides read the layout differently: sizes treat everything but NBTC as NTBC,
  // strides treat everything but NTBC as head-first.
  const bool ntbc_strides = desc->tensor_layout == OVRA_SEQDATA_NTBC;
  // These read dims 0 to 3 before any rank check; pack mode replaces them below.
  int batch = query_desc_dims[0];
  int head_num_q = ntbc ? query_desc_dims[2] : query_desc_dims[1];
  int seq_q = ntbc ? query_desc_dims[1] : query_desc_dims[2];
  int head_num_kv = ntbc ? key_desc_dims[2] : key_desc_dims[1];
  int seq_kv = ntbc ? key_desc_dims[1] : key_desc_dims[2];
  int head_size = query_desc_dims[3];
  int64_t total_seq_len = 0;
  const at::StridedTensor peb = at::readStrided(desc->position_embedding_bias_desc);
  const at::StridedTensor tok = at::readStrided(desc->token_offset_desc);
  const at::StridedTensor rq = at::readStrided(desc->rotary_query_desc);
  const at::StridedTensor rk = at::readStrided(desc->rotary_key_desc);

  // Step 4: data-type gates.
  if (query_desc_dtype == OVRA_DTYPE_BFLOAT16) {
    // bfloat16 queries are refused on arch 372.
    OP_CHECK_NOTE(kOp, arch != OVRA_QDX370, "BFLOAT16 is only supported on QDX500 series.");
  }
  // int8 queries cannot use a causal mask; the check of false makes the call fail.
  if (is_quant && mask_mode == OVRA_ATTN_MASK_CAUSAL) {
    OP_CHECK(kOp, is_quant == false);
  }

  // Step 5: compute data type.
  ovraDataType_t compute_dtype = desc->compute_dtype;
  // int8: an invalid compute type becomes float. bfloat16: always float. Other queries: invalid
  // becomes the query type. For example, a half query with float compute keeps float, and with
  // invalid it becomes half.
  if (is_quant) {
    if (compute_dtype == OVRA_DTYPE_INVALID) {
      LOG_WARNING << "ovraTransformerAttention: compute_dtype is OVRA_DTYPE_INVALID, will be set to float32.";
      compute_dtype = OVRA_DTYPE_FLOAT;
    }
  } else if (query_desc_dtype == OVRA_DTYPE_BFLOAT16) {
    compute_dtype = OVRA_DTYPE_FLOAT;
  } else if (compute_dtype == OVRA_DTYPE_INVALID) {
    LOG_WARNING << "ovraTransformerAttention: compute_dtype is OVRA_DTYPE_INVALID, will be set same as input data "
                   "type.";
    compute_dtype = query_desc_dtype;
  }
  r.compute_dtype = compute_dtype;

  // Step 6: TF32 and the activation preference.
  r.use_tf32 = desc->allow_tf32 == 1 && arch != 372 && query_desc_dtype == OVRA_DTYPE_FLOAT &&
               compute_dtype == OVRA_DTYPE_FLOAT;
  // TF32 needs allow_tf32 == 1, arch other than 372, and float query and compute.
  if (desc->allow_tf32 == 1) {
    // The counters are static and shared by all calls and threads, so each warning is printed at
    // most three times per process.
    static std::atomic<int> arch_warnings{0}, dtype_warnings{0};
    if (arch == 372) {
      if (firstThree(arch_warnings))
        LOG_WARNING << "ovraTransformerAttention: TF32 is not supported by QDX370, will not use TF32.";
    } else if (query_desc_dtype != OVRA_DTYPE_FLOAT || compute_dtype != OVRA_DTYPE_FLOAT) {
      if (firstThree(dtype_warnings))
        LOG_WARNING << "ovraTransformerAttention: allow_tf32 is set to 1 but input dtype or compute dtype is not "
                       "float, will not use TF32.";
    }
  }
  // On arch 592 the preference is forced to high precision whatever the descriptor asks for.
  r.act_pref = arch == 592 ? OVRA_ACTIVATION_HIGH_PRECISION : desc->act_pref;

  // Step 7: pack mode.
  TensorStrides tensor_strides;
  if (desc->is_pack_mode) {
    VLOG(5) << "pack mode.";
    // Pack mode needs the length vector (mask), mode N or causal, and no position embedding.
    OP_CHECK(kOp, mask != nullptr);
    OP_CHECK(kOp, mask_desc != nullptr);
    OP_CHECK(kOp, desc->mask_mode == OVRA_ATTN_MASK_N || desc->mask_mode == OVRA_ATTN_MASK_CAUSAL);
    OP_CHECK(kOp, desc->position_embedding_type == OVRA_ATTN_NO_POSITION_EMBEDDING);
    // The packed sizes come from the output's last three dimensions and the
    // key's last two or three: refuse tensors that do not have them.
    OP_CHECK(kOp, output_desc_dim >= 3);
    OP_CHECK(kOp, key_desc_dim >= 2);
    const int n = output_desc_dim, m = key_desc_dim;
    // Batch is the length vector's first dimension; total tokens, heads and head size come from
    // the output's last three dimensions.
    batch = mask_desc_dims[0];
    total_seq_len = output_desc_dims[n - 3];
    head_num_q = output_desc_dims[n - 2];
    head_size = output_desc_dims[n - 1];
    seq_q = seq_kv = desc->packed_max_seq_len;
    // Here !ntbc means the NBTC layout.
    if (!ntbc) {
      // A 2-D key {heads·tokens, hs} gives heads = rows / total tokens, or 0 when total is 0.
      head_num_kv = m == 2 ? (total_seq_len != 0 ? static_cast<int>(key_desc_dims[0] / total_seq_len) : 0)
                           : key_desc_dims[m - 3];
    } else {
      head_num_kv = key_desc_dims[m - 2];
    }
    // Packed strides have no batch stride, so the batch entries of tensor_strides stay 0.
    packedStrides(query_desc_strides, query_desc_dim, ntbc_strides, head_num_q, total_seq_len, tensor_strides.q_seq_stride,
                  tensor_strides.q_head_stride);
    packedStrides(key_desc_strides, key_desc_dim, ntbc_strides, head_num_kv, total_seq_len, tensor_strides.k_seq_stride,
                  tensor_strides.k_head_stride);
    packedStrides(value_desc_strides, value_desc_dim, ntbc_strides, head_num_kv, total_seq_len, tensor_strides.v_seq_stride,
                  tensor_strides.v_head_stride);
  } else {
    // Unpacked strides are read over dimensions 0 to 2.
    unpackedStrides(query_desc_strides, ntbc_strides, tensor_strides.q_bs_stride, tensor_strides.q_seq_stride,
                    tensor_strides.q_head_stride);
    unpackedStrides(key_desc_strides, ntbc_strides, tensor_strides.k_bs_stride, tensor_strides.k_seq_stride,
                    tensor_strides.k_head_stride);
    unpackedStrides(value_desc_strides, ntbc_strides, tensor_strides.v_bs_stride, tensor_strides.v_seq_stride,
                    tensor_strides.v_head_stride);
  }

  // Step 8: size limits.
  OP_CHECK(kOp, batch > 0);
  if (desc->is_pack_mode) {
    OP_CHECK(kOp, desc->packed_max_seq_len > 0);
    if (is_quant) {
      // Packed int8 calls allow up to 1024 tokens per sequence and need equal query and kv head
      // counts.
      OP_CHECK(kOp, desc->packed_max_seq_len <= 1024);
      OP_CHECK(kOp, head_num_q == head_num_kv);
    }
  } else {
    OP_CHECK(kOp, seq_kv > 0);
    // Unpacked int8 calls limit both sequence lengths to 1024 and need equal head counts.
    if (is_quant) OP_CHECK(kOp, seq_kv <= 1024);
    OP_CHECK(kOp, seq_q > 0);
    if (is_quant) {
      OP_CHECK(kOp, seq_q <= 1024);
      OP_CHECK(kOp, head_num_q == head_num_kv);
    }
  }
  OP_CHECK(kOp, head_num_q >= 1);
  OP_CHECK(kOp, head_num_q <= 128);
  OP_CHECK(kOp, head_num_kv >= 1);
  OP_CHECK(kOp, head_num_kv <= 128);
  // Grouped heads: the query head count must be a multiple of the kv head count. For example, 32
  // and 8 pass, while 32 and 12 are refused.
  OP_CHECK(kOp, head_num_q % head_num_kv == 0);
  OP_CHECK(kOp, head_size >= 16);
  OP_CHECK(kOp, head_size <= 256);

  // Step 9: shapes.
  if (desc->is_pack_mode) {
    // Packed query of rank 3 or more: last dimension head size, and leading dimensions multiplying
    // to heads·tokens. Lower ranks must be exactly {heads·tokens, hs}.
    if (query_desc_dim >= 3) {
      OP_CHECK(kOp, query_desc_dims[query_desc_dim - 1] == head_size);
      const int64_t leading_dims = productOf(query_desc_dims, query_desc_dim - 1);
      OP_CHECK(kOp, leading_dims == head_num_q * total_seq_len);
    } else {
      OP_CHECK(kOp, CHECK_SHAPE(query_desc, {head_num_q * total_seq_len, head_size}));
    }
    if (key_desc_dim >= 3) {
      OP_CHECK(kOp, key_desc_dims[key_desc_dim - 1] == head_size);
      const int64_t leading_dims = productOf(key_desc_dims, key_desc_dim - 1);
      OP_CHECK(kOp, leading_dims == head_num_kv * total_seq_len);
    } else {
      OP_CHECK(kOp, CHECK_SHAPE(key_desc, {head_num_kv * total_seq_len, head_size}));
    }
    // The packed value must have the key's exact shape.
    OP_CHECK(kOp, CHECK_SHAPE_ARE_SAME(value_desc, key_desc));
    // A packed output of rank 4 or more must have leading dimensions multiplying to 1.
    if (output_desc_dim >= 4) {
      const int64_t output_leading_dims = productOf(output_desc_dims, output_desc_dim - 3);
      OP_CHECK(kOp, output_leading_dims == 1);
    }
  } else if (desc->tensor_layout == OVRA_SEQDATA_NTBC) {
    OP_CHECK(kOp, CHECK_SHAPE(query_desc, {batch, seq_q, head_num_q, head_size}));
    OP_CHECK(kOp, CHECK_SHAPE(key_desc, {batch, seq_kv, head_num_kv, head_size}));
    OP_CHECK(kOp, CHECK_SHAPE(value_desc, {batch, seq_kv, head_num_kv, head_size}));
    OP_CHECK(kOp, CHECK_SHAPE(output_desc, {batch, seq_q, head_num_q, head_size}));
  } else {
    OP_CHECK(kOp, CHECK_SHAPE(query_desc, {batch, head_num_q, seq_q, head_size}));
    OP_CHECK(kOp, CHECK_SHAPE(key_desc, {batch, head_num_kv, seq_kv, head_size}));
    OP_CHECK(kOp, CHECK_SHAPE(value_desc, {batch, head_num_kv, seq_kv, head_size}));
    // The output is [batch, seq_q, heads, hs] in both layouts.
    OP_CHECK(kOp, CHECK_SHAPE(output_desc, {batch, seq_q, head_num_q, head_size}));
  }

  // Step 10: element counts.
  const ovraTensorDescriptor_t position_embedding_bias_desc = desc->position_embedding_bias_desc;
  const bool has_pe = desc->position_embedding_type != OVRA_ATTN_NO_POSITION_EMBEDDING;
  // Element counts of all given tensors must fit in int32.
  OP_CHECK(kOp, ovraGetTensorElementNum(query_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(key_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(value_desc) <= INT32_MAX);
  OP_CHECK(kOp, ovraGetTensorElementNum(output_desc) <= INT32_MAX);
  if (needs_mask) {
    OP_CHECK(kOp, ovraGetTensorElementNum(mask_desc) <= INT32_MAX);
  }
  if (has_pe) {
    OP_CHECK(kOp, ovraGetTensorElementNum(position_embedding_bias_desc) <= INT32_MAX);
    // A position embedding cannot be combined with a best-beams table.
    OP_CHECK(kOp, best_beams_cache == nullptr);
  }

  // Step 11: spans and contiguity (over the query's dimension count).
  const uint64_t total_ele_q = spanOf(query_desc_dims, query_desc_strides, query_desc_dim);
  const uint64_t total_ele_k = spanOf(key_desc_dims, key_desc_strides, query_desc_dim);
  const uint64_t total_ele_v = spanOf(value_desc_dims, value_desc_strides, query_desc_dim);
  OP_CHECK(kOp, total_ele_q <= INT32_MAX);
  OP_CHECK(kOp, total_ele_k <= INT32_MAX);
  OP_CHECK(kOp, total_ele_v <= INT32_MAX);
  // The innermost dimension of query, key and value must have stride 1.
  OP_CHECK_NOTE(kOp, query_desc_strides[query_desc_dim - 1] == 1, "the last dimension of query must be continuous");
  OP_CHECK_NOTE(kOp, key_desc_strides[query_desc_dim - 1] == 1, "the last dimension of key must be continuous");
  OP_CHECK_NOTE(kOp, value_desc_strides[query_desc_dim - 1] == 1, "the last dimension of value must be continuous");

  // Step 12: stride sizes in bytes.
  size_t dtype_size = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(query_desc_dtype, &dtype_size),
                        "ovraGetSizeOfDataType(query_desc_dtype, &dtype_size)", __FILE__, __LINE__);
  // Each stride times the element size must fit in int32. A negative stride converts to a huge
  // unsigned value and is refused as well.
  OP_CHECK(kOp, tensor_strides.q_seq_stride * dtype_size <= INT32_MAX);
  OP_CHECK(kOp, tensor_strides.q_head_stride * dtype_size <= INT32_MAX);
  OP_CHECK(kOp, tensor_strides.k_seq_stride * dtype_size <= INT32_MAX);
  OP_CHECK(kOp, tensor_strides.k_head_stride * dtype_size <= INT32_MAX);
  OP_CHECK(kOp, tensor_strides.v_seq_stride * dtype_size <= INT32_MAX);
  OP_CHECK(kOp, tensor_strides.v_head_stride * dtype_size <= INT32_MAX);

  // Step 13: layout and data type.
  const ovraSeqDataLayout_t tensor_layout = desc->tensor_layout;
  // Only NBTC and NTBC pass. The sizes above were read with the fallbacks, and are only trusted
  // once this check has passed.
  OP_CHECK(kOp, tensor_layout == OVRA_SEQDATA_NBTC || tensor_layout == OVRA_SEQDATA_NTBC);
  OP_CHECK(kOp, query_desc_dtype == OVRA_DTYPE_FLOAT || query_desc_dtype == OVRA_DTYPE_BFLOAT16 ||
                    query_desc_dtype == OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_INT8);

  // Step 14: one data type on the encoder road.
  if (!decoder) {
    // On the encoder road all four tensors share one type; the decoder checks its types in
    // checkDecoder.
    OP_CHECK(kOp, query_desc_dtype == key_desc_dtype);
    OP_CHECK(kOp, query_desc_dtype == value_desc_dtype);
    OP_CHECK(kOp, query_desc_dtype == output_desc_dtype);
  }

  // Step 15: mask.
  if (mask_desc != nullptr) {
    // Mask checks run only when a descriptor exists. N takes int32 lengths of rank ≥ 1 with
    // dims[0] = batch. Dense masks take float or half for int8 queries, otherwise the query type.
    // Shapes are non-strict.
    switch (mask_mode) {
      case OVRA_ATTN_MASK_N:
        OP_CHECK(kOp, mask_desc_dtype == OVRA_DTYPE_INT32);
        OP_CHECK(kOp, CHECK_SHAPE(mask_desc, {batch}, false));
        break;
      case OVRA_ATTN_MASK_NT:
      case OVRA_ATTN_MASK_NTT:
      case OVRA_ATTN_MASK_NHTT:
        if (is_quant) {
          OP_CHECK(kOp, mask_desc_dtype == OVRA_DTYPE_FLOAT || mask_desc_dtype == OVRA_DTYPE_HALF);
        } else {
          OP_CHECK(kOp, query_desc_dtype == mask_desc_dtype);
        }
        if (mask_mode == OVRA_ATTN_MASK_NT) {
          OP_CHECK(kOp, CHECK_SHAPE(mask_desc, {batch, seq_kv}, false));
        } else if (mask_mode == OVRA_ATTN_MASK_NTT) {
          OP_CHECK(kOp, CHECK_SHAPE(mask_desc, {batch, seq_q, seq_kv}, false));
        } else {
          OP_CHECK(kOp, CHECK_SHAPE(mask_desc, {batch, head_num_q, seq_q, seq_kv}, false));
        }
        break;
      default:
        break;
    }
  }

  // Step 16: compute type against the query's.
  if (query_desc_dtype == OVRA_DTYPE_FLOAT || query_desc_dtype == OVRA_DTYPE_BFLOAT16) {
    // After step 5, float and bfloat16 queries already carry float here, unless the caller asked
    // for another type.
    OP_CHECK(kOp, compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_FLOAT);
  }

  // The sizes are stored before the decoder checks, which read them from r.
  r.batch = batch;
  r.head_num_q = head_num_q;
  r.head_num_kv = head_num_kv;
  r.seq_q = seq_q;
  r.seq_kv = seq_kv;
  r.head_size = head_size;
  r.total_seq_len = static_cast<int>(total_seq_len);
  r.strides = tensor_strides;

  // Step 17: the decoder checks.
  if (decoder) {
    OVRA_RETURN_IF_FAILED(checkDecoder(desc, quant_desc, q, k, v, o, ci, tok, key_cache_desc, value_cache_desc,
                                       best_beams_cache_desc, best_beams_cache, r));
    // Set for NTBC strides, or when query and key dims[1] differ (in NBTC the two head counts).
    r.is_ntbc_or_gqa = ntbc_strides || query_desc_dims[1] != key_desc_dims[1];
  }

  // Step 18: workspace.
  OP_CHECK(kOp, (workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr));

  // Step 19: data pointers, no in-place use.
  OP_CHECK(kOp, query != nullptr);
  OP_CHECK(kOp, key != nullptr);
  OP_CHECK(kOp, value != nullptr);
  OP_CHECK(kOp, output != nullptr);
  // The output may not alias any input.
  OP_CHECK(kOp, query != output);
  OP_CHECK(kOp, key != output);
  OP_CHECK(kOp, value != output);
  if (needs_mask) {
    OP_CHECK(kOp, mask != nullptr);
  }

  // Step 20: decoder pointers.
  if (decoder) {
    OP_CHECK(kOp, curr_idx != nullptr);
    OP_CHECK(kOp, key_cache != nullptr);
    OP_CHECK(kOp, value_cache != nullptr);
  }

  // Step 21: position embedding.
  if (has_pe) {
    // Position embedding is refused for int8 queries.
    OP_CHECK(kOp, query_desc_dtype != OVRA_DTYPE_INT8);
    const ovraDataType_t position_embedding_bias_desc_dtype = peb.view.dtype;
    const int position_embedding_bias_desc_dim = peb.view.dim;
    const int* position_embedding_bias_desc_dims = peb.view.dims;
    const ovraDataType_t token_offset_desc_dtype = tok.view.dtype;
    const int token_offset_desc_dim = tok.view.dim;
    const int* token_offset_desc_dims = tok.view.dims;
    const int type = static_cast<int>(desc->position_embedding_type);
    r.pe_bias_dtype = position_embedding_bias_desc_dtype;
    // Types 1 and 2: a bias [pe_seq_len, 2·rotary dim] of the query type with 1-D or 2-D int32
    // offsets. For example, bias [2048, 128] gives rotary dim 64, which must be even and at most
    // the head size.
    if (type == 1 || type == 2) {
      OP_CHECK(kOp, position_embedding_bias_desc_dtype == query_desc_dtype);
      OP_CHECK(kOp, token_offset_desc_dtype == OVRA_DTYPE_INT32);
      OP_CHECK(kOp, position_embedding_bias_desc_dim == 2);
      OP_CHECK_NOTE(kOp, token_offset_desc_dim == 1 || token_offset_desc_dim == 2, "token_offset should be 1d or 2d");
      r.is_2d_token_offset = token_offset_desc_dim == 2;
      const int pe_seq_len = position_embedding_bias_desc_dims[0];
      // The bias must cover the longer sequence.
      OP_CHECK(kOp, pe_seq_len >= MAX(seq_q, seq_kv));
      const int rotary_embedding_dim = position_embedding_bias_desc_dims[1] / 2;
      OP_CHECK(kOp, rotary_embedding_dim > 0);
      OP_CHECK(kOp, rotary_embedding_dim <= head_size);
      if (!decoder) {
        OP_CHECK(kOp, token_offset_desc_dims[0] == batch);
        // 2-D offsets hold one row of max(seq_q, seq_kv) tokens per batch entry.
        if (r.is_2d_token_offset) OP_CHECK(kOp, token_offset_desc_dims[1] == MAX(seq_q, seq_kv));
      }
      OP_CHECK(kOp, position_embedding_bias_desc_dims[1] % 2 == 0);
      OP_CHECK(kOp, rotary_embedding_dim % 2 == 0);
      r.pe_seq_len = pe_seq_len;
      r.rotary_embedding_dim = rotary_embedding_dim;
    } else if (type == 5 || type == 6) {
      OP_CHECK(kOp, position_embedding_bias_desc_dtype == query_desc_dtype);
      OP_CHECK(kOp, token_offset_desc_dtype == OVRA_DTYPE_INT32);
      OP_CHECK(kOp, position_embedding_bias_desc_dim == 2);
      OP_CHECK(kOp, token_offset_desc_dim == 3);
      const int pe_seq_len = position_embedding_bias_desc_dims[0];
      OP_CHECK(kOp, pe_seq_len >= MAX(seq_q, seq_kv));
      OP_CHECK(kOp, position_embedding_bias_desc_dims[1] == head_size);
      if (!decoder) {
        OP_CHECK(kOp, token_offset_desc_dims[0] == batch);
      }
      OP_CHECK(kOp, token_offset_desc_dims[1] == 2);
      OP_CHECK(kOp, token_offset_desc_dims[2] == MAX(seq_q, seq_kv));
      OP_CHECK(kOp, position_embedding_bias_desc_dims[1] % 2 == 0);
      OP_CHECK(kOp, head_size % 4 == 0);
      r.pe_seq_len = pe_seq_len;
      r.rotary_embedding_dim = head_size / 2;
    } else if (type == 3 || type == 4) {
      OP_CHECK(kOp, position_embedding_bias_desc_dtype == query_desc_dtype);
      OP_CHECK(kOp, position_embedding_bias_desc_dims[0] == head_num_q);
      const int pe_seq_len_q = position_embedding_bias_desc_dims[1];
      const int pe_seq_len_k = position_embedding_bias_desc_dims[2];
      OP_CHECK(kOp, pe_seq_len_q >= seq_q);
      if (decoder) {
        const int max_decode_len = r.max_decode_len;
        OP_CHECK(kOp, pe_seq_len_q == 1);
        OP_CHECK(kOp, pe_seq_len_k >= max_decode_len);
      } else {
        OP_CHECK(kOp, pe_seq_len_k >= seq_kv);
      }
      // The query extent is passed as 0 on the decoder road.
      r.pe_seq_len_q = decoder ? 0 : pe_seq_len_q;
      r.pe_seq_len_k = pe_seq_len_k;
    }
    // Only the encoder runs the rotary pre-pass, so only it needs the rotary buffers and their
    // strides.
    if (!decoder && (type == 1 || type == 2 || type == 5 || type == 6)) {
      // The pre-pass writes the rotary buffers with the query's and key's shapes.
      const int rotary_query_desc_dim = rq.view.dim, rotary_key_desc_dim = rk.view.dim;
      const int *rotary_query_desc_dims = rq.view.dims, *rotary_key_desc_dims = rk.view.dims;
      const ovraDataType_t rotary_query_desc_dtype = rq.view.dtype, rotary_key_desc_dtype = rk.view.dtype;
      OP_CHECK(kOp, desc->rotary_query != nullptr);
      OP_CHECK(kOp, desc->rotary_key != nullptr);
      OP_CHECK(kOp, CHECK_SHAPE_ARE_SAME(rotary_query_desc, query_desc));
      OP_CHECK(kOp, CHECK_SHAPE_ARE_SAME(rotary_key_desc, key_desc));
      OP_CHECK(kOp, rotary_query_desc_dtype == query_desc_dtype);
      OP_CHECK(kOp, rotary_key_desc_dtype == query_desc_dtype);
      unpackedStrides(rq.strides, ntbc_strides, r.rq_bs, r.rq_seq, r.rq_head);
      unpackedStrides(rk.strides, ntbc_strides, r.rk_bs, r.rk_seq, r.rk_head);
    }
  }
  (void)value_desc_dims;
  return OVRA_STATUS_SUCCESS;
}

// Step 22, the launch gate: arch 592 or 372 with 4 cores per cluster and more
// than one cluster; the launch configuration is {4, cluster limit, 1} Union1.
ovraStatus_t launchGate(Resolved& r) {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cores = rt::getCoreNumOfEachUnionCapability(r.device);
  const int cluster_limit = rt::getClusterLimitCapability(ctx);
  // Passes only on arch 592 or 372 with exactly 4 cores per union and a cluster limit above 1. Any
  // other device fails with MISMATCH before anything launches.
  OP_CHECK_MSG((r.arch == 592 || r.arch == 372) && cores == 4 && static_cast<unsigned>(cluster_limit) > 1u,
               OVRA_STATUS_MISMATCH, "[ovraTransformerAttention]: failed to choose kernel to launch.");
  // Stored for the main launch and the split workspace size.
  r.cluster_limit = cluster_limit;
  return OVRA_STATUS_SUCCESS;
}

// The launch configuration of every kernel of the call (the cluster limit as
// read at that moment).
ovra_extra::LaunchConfig launchConfig(const Resolved& r, int cluster_limit) {
  // Grid {4, cluster_limit, 1}, Union1 type, on the handle's queue.
  return {{4u, static_cast<uint32_t>(cluster_limit), 1u}, VUSK_FUNC_TYPE_UNION1, r.queue};
}
// Re-read at each pre-pass and reduce launch, not taken from Resolved.
int currentClusterLimit() {
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  return rt::getClusterLimitCapability(ctx);
}

// The parameter log: 15 Vlog lines of the resolved problem.
void logParameters(const ovraTransformerAttentionStruct* desc, const Resolved& r) {
  VLOG(5) << "         batch_size: " << r.batch;
  VLOG(5) << "         head_num_q: " << r.head_num_q;
  VLOG(5) << "        head_num_kv: " << r.head_num_kv;
  VLOG(5) << "          head_size: " << r.head_size;
  // Packed calls log the total and the packed maximum instead of the two sequence lengths.
  if (desc->is_pack_mode) {
    VLOG(5) << "   pack_total_seq: " << r.total_seq_len;
    VLOG(5) << "     pack_max_seq: " << r.seq_kv;
  } else {
    VLOG(5) << "            seq_q: " << r.seq_q;
    VLOG(5) << "           seq_kv: " << r.seq_kv;
  }
  VLOG(5) << "       mul_after_qk: " << desc->is_mul_factor_after_qk;
  VLOG(5) << "      compute_dtype: " << static_cast<int>(r.compute_dtype);
  // Logs the cache type for decoder calls and the invalid type otherwise.
  VLOG(5) << "        cache_dtype: " << static_cast<int>(r.decoder ? r.cache_dtype : OVRA_DTYPE_INVALID);
  VLOG(5) << "     allow/use tf32: " << desc->allow_tf32 << " / " << r.use_tf32;
  VLOG(5) << "           act_pref: " << static_cast<int>(r.act_pref);
  VLOG(5) << "          mask_mode: " << static_cast<int>(desc->mask_mode);
  VLOG(5) << "            pe_type: " << static_cast<int>(desc->position_embedding_type);
  VLOG(5) << " is_2d_token_offset: " << r.is_2d_token_offset;
  VLOG(5) << "      tensor_layout: " << static_cast<int>(desc->tensor_layout);
}

// The decoder instance of (query type, cache type, activation preference).
struct DecoderInstance {
  ovraDataType_t dtype, cache;
  ovraActivationPreference_t pref;
  const char* name;
  const char* log;
};
// The kernel name and its log text are built from one string literal.
#define DECODER_ROW(DT, CT, PREF, NAME)                                              \
  {                                                                                  \
    DT, CT, PREF, "(QDXUnionxDecoderAttn<" NAME ">)",                                \
        "[ovraTransformerAttention]: (QDXUnionxDecoderAttn<" NAME ">)"               \
  }
// Three query types × (same-type or int8 cache) × two preferences. Row i must match
// kDecoderLaunchers[i], so both tables change together.
constexpr DecoderInstance kDecoderInstances[12] = {
    DECODER_ROW(OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_FAST, "float, float, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_FLOAT, OVRA_DTYPE_FLOAT, OVRA_ACTIVATION_HIGH_PRECISION,
                "float, float, OVRA_ACTIVATION_HIGH_PRECISION"),
    DECODER_ROW(OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_ACTIVATION_FAST, "float, int8_t, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_ACTIVATION_HIGH_PRECISION,
                "float, int8_t, OVRA_ACTIVATION_HIGH_PRECISION"),
    DECODER_ROW(OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_ACTIVATION_FAST, "half, half, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, OVRA_ACTIVATION_HIGH_PRECISION,
                "half, half, OVRA_ACTIVATION_HIGH_PRECISION"),
    DECODER_ROW(OVRA_DTYPE_HALF, OVRA_DTYPE_INT8, OVRA_ACTIVATION_FAST, "half, int8_t, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_HALF, OVRA_DTYPE_INT8, OVRA_ACTIVATION_HIGH_PRECISION,
                "half, int8_t, OVRA_ACTIVATION_HIGH_PRECISION"),
    DECODER_ROW(OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16, OVRA_ACTIVATION_FAST,
                "bfloat16_t, bfloat16_t, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_BFLOAT16, OVRA_ACTIVATION_HIGH_PRECISION,
                "bfloat16_t, bfloat16_t, OVRA_ACTIVATION_HIGH_PRECISION"),
    DECODER_ROW(OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_INT8, OVRA_ACTIVATION_FAST,
                "bfloat16_t, int8_t, OVRA_ACTIVATION_FAST"),
    DECODER_ROW(OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_INT8, OVRA_ACTIVATION_HIGH_PRECISION,
                "bfloat16_t, int8_t, OVRA_ACTIVATION_HIGH_PRECISION"),
};
#undef DECODER_ROW

// The decoder launch: the row's stub with the 39 arguments.
template <typename T, typename Tc, ovraActivationPreference_t AP>
ovraStatus_t launchDecoder(const ovra_extra::LaunchConfig& cfg, const ovraTransformerAttentionStruct* desc,
                           const Resolved& r, void* output, void* output_qk, const void* query, const void* key,
                           const void* value, void* key_cache, void* value_cache, void* workspace,
                           const void* curr_idx, const void* best_beams_cache, void* const* cache_quant) {
  const TensorStrides& s = r.strides;
  // The argument order follows the kernel's parameter list. cache_quant holds the key position,
  // key scale, value position and value scale, and is all null unless the cache is int8.
  CHECK_KERNEL_LAUNCH(cfg, "(QDXUnionxDecoderAttn<<<k_dim, k_type, queue>>>(...))", (QDXUnionxDecoderAttn<T, Tc, AP>),
                      static_cast<T*>(output), static_cast<T*>(output_qk), static_cast<T*>(const_cast<void*>(query)),
                      static_cast<Tc*>(const_cast<void*>(key)), static_cast<Tc*>(const_cast<void*>(value)),
                      static_cast<Tc*>(key_cache), static_cast<Tc*>(value_cache),
                      static_cast<T*>(desc->position_embedding_bias), workspace,
                      static_cast<int*>(const_cast<void*>(curr_idx)), static_cast<int*>(desc->token_offset), r.batch,
                      1, r.max_decode_len, r.pe_seq_len, r.pe_seq_len_k, r.rotary_embedding_dim, r.head_num_q,
                      r.head_num_kv, r.head_size, s.q_bs_stride, s.k_bs_stride, s.q_head_stride, s.q_seq_stride, 1,
                      desc->query_factor, desc->is_mul_factor_after_qk, r.ngroup, r.beam,
                      static_cast<signed char*>(const_cast<void*>(best_beams_cache)), r.curr_idx_per_batch,
                      r.token_offset_per_batch, r.is_ntbc_or_gqa, r.is_kvcache_quant, desc->position_embedding_type,
                      cache_quant[0], cache_quant[1], cache_quant[2], cache_quant[3]);
  return OVRA_STATUS_SUCCESS;
}

using DecoderLauncher = ovraStatus_t (*)(const ovra_extra::LaunchConfig&, const ovraTransformerAttentionStruct*,
                                         const Resolved&, void*, void*, const void*, const void*, const void*, void*,
                                         void*, void*, const void*, const void*, void* const*);
// Indexed exactly like kDecoderInstances.
constexpr DecoderLauncher kDecoderLaunchers[12] = {
    launchDecoder<float, float, OVRA_ACTIVATION_FAST>,
    launchDecoder<float, float, OVRA_ACTIVATION_HIGH_PRECISION>,
    launchDecoder<float, signed char, OVRA_ACTIVATION_FAST>,
    launchDecoder<float, signed char, OVRA_ACTIVATION_HIGH_PRECISION>,
    launchDecoder<half, half, OVRA_ACTIVATION_FAST>,
    launchDecoder<half, half, OVRA_ACTIVATION_HIGH_PRECISION>,
    launchDecoder<half, signed char, OVRA_ACTIVATION_FAST>,
    launchDecoder<half, signed char, OVRA_ACTIVATION_HIGH_PRECISION>,
    launchDecoder<__kesh_bfloat16, __kesh_bfloat16, OVRA_ACTIVATION_FAST>,
    launchDecoder<__kesh_bfloat16, __kesh_bfloat16, OVRA_ACTIVATION_HIGH_PRECISION>,
    launchDecoder<__kesh_bfloat16, signed char, OVRA_ACTIVATION_FAST>,
    launchDecoder<__kesh_bfloat16, signed char, OVRA_ACTIVATION_HIGH_PRECISION>,
};

ovraStatus_t decoderRoad(ovraTransformerAttentionStruct* desc, const Resolved& r, void* output, void* output_qk,
                         const void* query, const void* key, const void* value, void* key_cache, void* value_cache,
                         void* workspace, const void* curr_idx, const void* best_beams_cache,
                         void* const* cache_quant) {
  VLOG(5) << "        q_bs_stride: " << r.strides.q_bs_stride;
  VLOG(5) << "        k_bs_stride: " << r.strides.k_bs_stride;
  VLOG(5) << "      q_head_stride: " << r.strides.q_head_stride;
  VLOG(5) << "       q_seq_stride: " << r.strides.q_seq_stride;
  VLOG(5) << "        q_hs_stride: " << 1;
  // A linear scan over all 12 rows. A query type, cache type or preference outside the table
  // leaves row at -1.
  int row = -1;
  for (int i = 0; i < 12; ++i) {
    const DecoderInstance& d = kDecoderInstances[i];
    if (d.dtype == r.query_dtype && d.cache == r.cache_dtype && d.pref == r.act_pref) row = i;
  }
  // A combination without an instance is refused rather than reported as done.
  OP_CHECK_MSG(row >= 0, OVRA_STATUS_NOT_SUPPORTED,
               "ovraTransformerAttention: no decoder kernel for query dtype "
                   << static_cast<int>(r.query_dtype) << " cache dtype " << static_cast<int>(r.cache_dtype)
                   << " act_pref " << static_cast<int>(r.act_pref) << ". Not implemented.");
  // The name points into the static table, so it stays valid after the call.
  desc->kernel_name = kDecoderInstances[row].name;
  VLOG(5) << kDecoderInstances[row].log << "<<<{" << 4u << "," << static_cast<unsigned>(r.cluster_limit) << ","
          << 1u << "}>>>";
  return kDecoderLaunchers[row](launchConfig(r, r.cluster_limit), desc, r, output, output_qk, query, key, value,
                                key_cache, value_cache, workspace, curr_idx, best_beams_cache, cache_quant);
}

// Float adds 2 to the slot id, bfloat16 4, and any other type 0.
int dataIndex(ovraDataType_t dtype) {
  return dtype == OVRA_DTYPE_FLOAT ? 2 : (dtype == OVRA_DTYPE_BFLOAT16 ? 4 : 0);
}

ovraStatus_t encoderRoad(ovraHandle_t handle, ovraTransformerAttentionStruct* desc,
                         const ovraTransformerAttentionQuantizeStruct* quant_desc, const Resolved& r,
                         const void* query, const void* key, const void* value, const void* mask, void* output_qk,
                         void* output, void* workspace, size_t workspace_size) {
  namespace an = ovra_extra::attention;
  const TensorStrides& s = r.strides;
  // Kept in locals because the rotary pre-pass swaps query and key to the rotary buffers and their
  // strides.
  int q_bs = s.q_bs_stride, q_seq = s.q_seq_stride, q_head = s.q_head_stride;
  int k_bs = s.k_bs_stride, k_seq = s.k_seq_stride, k_head = s.k_head_stride;
  const int pe_type = static_cast<int>(desc->position_embedding_type);

  // Step 3: the rotary pre-pass.
  if (pe_type == 1 || pe_type == 2 || pe_type == 5 || pe_type == 6) {
    const int cluster_limit = currentClusterLimit();
    // Pre-pass index: 0 for float, 1 for half with float compute, 3 for bfloat16 with float
    // compute, 2 otherwise (half with half compute).
    int index = 2;
    if (r.query_dtype == OVRA_DTYPE_FLOAT) {
      index = 0;
    } else if (r.query_dtype == OVRA_DTYPE_HALF && r.compute_dtype == OVRA_DTYPE_FLOAT) {
      index = 1;
    } else if (r.query_dtype == OVRA_DTYPE_BFLOAT16 && r.compute_dtype == OVRA_DTYPE_FLOAT) {
      index = 3;
    }
    ovraTransformerAttentionStridesStruct in{}, out{};
    // Three input groups (query, key, value) and two output groups (rotary query, rotary key),
    // each with head-size stride 1.
    const int in_groups[3][3] = {{q_bs, q_seq, q_head}, {k_bs, k_seq, k_head},
                                 {s.v_bs_stride, s.v_seq_stride, s.v_head_stride}};
    const int out_groups[2][3] = {{r.rq_bs, r.rq_seq, r.rq_head}, {r.rk_bs, r.rk_seq, r.rk_head}};
    for (int g = 0; g < 3; ++g) {
      in.group[g].bs_stride = in_groups[g][0];
      in.group[g].seq_stride = in_groups[g][1];
      in.group[g].head_stride = in_groups[g][2];
      in.group[g].hs_stride = 1;
    }
    for (int g = 0; g < 2; ++g) {
      out.group[g].bs_stride = out_groups[g][0];
      out.group[g].seq_stride = out_groups[g][1];
      out.group[g].head_stride = out_groups[g][2];
      out.group[g].hs_stride = 1;
    }
    CHECK_KERNEL_LAUNCH(launchConfig(r, cluster_limit),
                        "(kEncoderPositionEmbeddingKernels[index]<<<k_dim, k_type, queue>>>(...))",
                        an::kEncoderPositionEmbeddingKernels[index], query, key, desc->rotary_query, desc->rotary_key,
                        desc->position_embedding_bias, desc->token_offset, r.batch, r.head_num_q, r.head_num_kv,
                        r.head_size, r.seq_q, r.seq_kv, r.rotary_embedding_dim, r.is_2d_token_offset, in, out,
                        desc->position_embedding_type);
    VLOG(5) << "ovraTransformerAttention: launching kernel: encoderPositionEmbedding "
            << " <<<{" << 4 << "," << cluster_limit << "," << 1 << "}>>>";
    // From here the main kernel reads the rotated buffers; the value tensor is untouched.
    query = desc->rotary_query;
    key = desc->rotary_key;
    q_bs = r.rq_bs, q_seq = r.rq_seq, q_head = r.rq_head;
    k_bs = r.rk_bs, k_seq = r.rk_seq, k_head = r.rk_head;
  }

  // Steps 4 to 6: the kernel family.
  AttentionParameterStruct p{};
  p.batch = r.batch;
  p.head_num_q = r.head_num_q;
  p.head_num_kv = r.head_num_kv;
  p.seq_q = r.seq_q;
  p.seq_kv = r.seq_kv;
  p.head_size = r.head_size;
  p.mask_mode = desc->mask_mode;
  p.pe_type = desc->position_embedding_type;
  p.neg_limit = kNegLimit;
  p.query_factor = desc->query_factor;
  p.is_mul_factor_after_qk = desc->is_mul_factor_after_qk;
  p.pack_total_seq = desc->is_pack_mode ? r.total_seq_len : -1;
  p.pack_max_seq = desc->packed_max_seq_len;
  p.is_quant = r.is_quant;
  p.is_pack_mode = desc->is_pack_mode;
  p.qkv_dtype = r.query_dtype;
  p.mask_dtype = r.mask_dtype;
  p.pe_bias_dtype = r.pe_bias_dtype;
  p.compute_dtype = r.compute_dtype;
  p.act_pref = r.act_pref;
  p.use_tf32 = r.use_tf32;
  bool one_pass = false;
  int launch_type = findBestKernel(handle, p, desc->position_embedding_type, &desc->usable_kernel_mask,
                                   desc->requested_kernel_mask, one_pass);
  // A split launch without workspace runs the flash family instead, so a caller passing no
  // workspace still gets a launch.
  if (launch_type == kAttnLatency && !one_pass && workspace_size == 0) launch_type = kAttnFlash;
  const bool split = launch_type == kAttnLatency && !one_pass;

  // Step 7: the slot and, for the flash family, its tile.
  const ovraDataType_t fp_dtype =
      r.is_quant ? (!r.has_mask_desc || r.mask_dtype == OVRA_DTYPE_INT32 ? OVRA_DTYPE_HALF : r.mask_dtype)
                 : r.query_dtype;
  // Slot id = family·128 + 32 for int8 + 8 for float compute + type index + 1 when packed. For
  // example, a float query with float compute, unpacked, gives family·128 + 10.
  const int id = launch_type * 128 + (r.is_quant ? 32 : 0) + (r.compute_dtype == OVRA_DTYPE_FLOAT ? 8 : 0) +
                 dataIndex(fp_dtype) + (desc->is_pack_mode ? 1 : 0);
  AttnTileInfo tile{0, 0};
  if (launch_type == kAttnFlash) {
    // A tile is searched only for the flash family; tile_q 0 means no tile fits.
    searchTile(handle, tile, r.head_size, desc->mask_mode, r.act_pref, fp_dtype, desc->position_embedding_type);
    // No tile fits this device: nothing can run.
    OP_CHECK_MSG(tile.tile_q > 0, OVRA_STATUS_MISMATCH,
                 "[ovraTransformerAttention]: failed to choose kernel to launch.");
  }

  // Step 8: a slot without a kernel is a combination that does not exist.
  const bool has_kernel = id >= 0 && id < kAttentionKernelSlots && kernels_array[id].stub != nullptr;
  if (!has_kernel) {
    LOG_ERROR << "ovraTransformerAttention: fp_dtype " << static_cast<int>(fp_dtype) << " qkv_dtype "
              << static_cast<int>(r.query_dtype) << " compute_dtype " << static_cast<int>(r.compute_dtype)
              << " launch_type " << launch_type << " is_pack_mode " << (desc->is_pack_mode ? 1 : 0) << " quant_mode "
              << (r.is_quant ? 1 : 0) << ", ID=" << id;
    LOG_ERROR << "ovraTransformerAttention: Not implemented.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }

  // The split kernel leaves its partial results in the caller's workspace.
  if (split) {
    uint64_t workspace_needed = 0;
    JXdevice device = r.device;
    const int tk = an::splitKeyBlock(rt::getPramSizeInBytes(device), r.head_size, an::elementSize(r.query_dtype));
    const bool workspace_size_fits = an::splitWorkspaceBytes(r.batch, r.head_num_q, r.seq_q, r.seq_kv, r.head_size,
                                                             r.cluster_limit, tk, &workspace_needed);
    OP_CHECK(kOp, workspace_size_fits);
    OP_CHECK(kOp, workspace_size >= workspace_needed);
  }

  // Steps 9 to 11: the main kernel.
  const AttentionKernelTableEntry& entry = kernels_array[id];
  desc->kernel_name = entry.name;
  VLOG(5) << "ovraTransformerAttention: launching kernel " << entry.name << " <<<{" << 4 << "," << r.cluster_limit
          << "," << 1 << "}>>>, address is " << reinterpret_cast<const void*>(entry.stub);
  VLOG(5) << "pe_seq_len_q: " << r.pe_seq_len_q;
  VLOG(5) << "pe_seq_len_k: " << r.pe_seq_len_k;
  VLOG(5) << "seq_q: " << r.seq_q;
  VLOG(5) << "seq_kv: " << r.seq_kv;
  VLOG(5) << "id: " << id;
  const ovra_extra::LaunchConfig cfg = launchConfig(r, r.cluster_limit);
  const int pack_total_seq = desc->is_pack_mode ? r.total_seq_len : -1;
  // One argument list for both record types: the use_tf32 byte, or a copy of
  // the quantize descriptor (its round mode already resolved).
  auto launch = [&](auto stub, const auto& quant_param) {
    return ovra_extra::launchKernel(
        cfg, ovra_extra::LaunchCheck::kChecked, "(kernels_array[id].stub<<<k_dim, k_type, queue>>>(...))", stub, query,
        key, value, mask, output_qk, output, workspace, desc->position_embedding_bias, r.batch, r.seq_q, r.seq_kv,
        r.pe_seq_len_q, r.pe_seq_len_k, r.head_num_q, r.head_num_kv, r.head_size, static_cast<int*>(nullptr),
        kNegLimit, desc->query_factor, desc->is_mul_factor_after_qk, desc->mask_mode, desc->is_pack_mode,
        pack_total_seq, r.act_pref, desc->position_embedding_type, quant_param, tile, desc->tensor_layout, q_bs, q_seq,
        q_head, k_bs, k_seq, k_head, s.v_bs_stride, s.v_seq_stride, s.v_head_stride, one_pass);
  };
  if (r.is_quant) {
    AttentionQuantParam<PER_TENSOR> quant_param;
    // sizeof(quant_param.quant) bytes are copied from the caller's descriptor. Step 23 has already
    // written the resolved round mode there.
    std::memcpy(&quant_param.quant, quant_desc, sizeof(quant_param.quant));
    OVRA_RETURN_IF_FAILED(launch(an::attentionStub<PER_TENSOR>(entry), quant_param));
  } else {
    // The no-quant record carries only the TF32 flag.
    OVRA_RETURN_IF_FAILED(launch(an::attentionStub<NO_QUANT>(entry), AttentionQuantParam<NO_QUANT>{r.use_tf32}));
  }

  // Step 12: the reduction pass after the split kernel.
  if (launch_type == kAttnLatency && !r.is_quant && workspace_size != 0 && !one_pass) {
    const int cluster_limit = currentClusterLimit();
    const int index = r.query_dtype == OVRA_DTYPE_HALF ? 1 : (r.query_dtype == OVRA_DTYPE_BFLOAT16 ? 3 : 0);
    CHECK_KERNEL_LAUNCH(launchConfig(r, cluster_limit),
                        "(kAttentionPostReduceKernels[index]<<<k_dim, k_type, queue>>>(...))",
                        an::kAttentionPostReduceKernels[index], output, workspace, r.batch, r.head_num_q,
                        r.head_size, r.seq_q, r.seq_kv);
    VLOG(5) << "ovraTransformerAttention: launching kernel: encoderAttnPostReduce "
            << " <<<{" << 4 << "," << cluster_limit << "," << 1 << "}>>>";
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Order: validation, launch gate, round mode, parameter log, cache-scale pointers, the optional
// record, then the decoder or encoder road. Each step returns on failure before anything launches.
ovraStatus_t trelk__ovraTransformerAttention(
    ovraHandle_t handle, ovraTransformerAttentionDescriptor_t desc,
    ovraTransformerAttentionQuantizeDescriptor_t quant_desc, const ovraTensorDescriptor_t query_desc,
    const void* query, const ovraTensorDescriptor_t key_desc, const void* key, const ovraTensorDescriptor_t value_desc,
    const void* value, const ovraTensorDescriptor_t mask_desc, const void* mask,
    const ovraTensorDescriptor_t curr_idx_desc, const void* curr_idx, const ovraTensorDescriptor_t key_cache_desc,
    void* key_cache, const ovraTensorDescriptor_t value_cache_desc, void* value_cache,
    const ovraTensorDescriptor_t best_beams_cache_desc, const void* best_beams_cache, void* workspace,
    size_t workspace_size, const ovraTensorDescriptor_t output_qk_desc, void* output_qk,
    const ovraTensorDescriptor_t output_desc, void* output) {
  Resolved r;
  OVRA_RETURN_IF_FAILED(validate(handle, desc, quant_desc, query_desc, query, key_desc, key, value_desc, value,
                                 mask_desc, mask, curr_idx_desc, curr_idx, key_cache_desc, key_cache, value_cache_desc,
                                 value_cache, best_beams_cache_desc, best_beams_cache, workspace, workspace_size,
                                 output_desc, output, r));
  OVRA_RETURN_IF_FAILED(launchGate(r));
  // Step 23: int8 parameters; a negative round mode takes the handle's.
  if (r.is_quant) {
    OP_CHECK(kOp, quant_desc != nullptr);
    // A negative round mode is replaced by the handle's and written into the caller's descriptor,
    // so later calls see the resolved mode.
    if (quant_desc->round_mode < 0) {
      ovraQuantizeRoundMode_t mode = OVRA_ROUND_HALF_TO_EVEN;
      ovraGetQuantizeRoundMode(handle, &mode);
      quant_desc->round_mode = static_cast<int32_t>(mode);
    }
  }
  logParameters(desc, r);

  // Order: key position, key scale, value position, value scale. All stay null unless the cache is
  // int8.
  void* cache_quant[4] = {nullptr, nullptr, nullptr, nullptr};
  if (r.is_kvcache_quant) {
    cache_quant[0] = quant_desc->k_cache_quant_desc->dev_position_;
    cache_quant[1] = quant_desc->k_cache_quant_desc->dev_scale_;
    cache_quant[2] = quant_desc->v_cache_quant_desc->dev_position_;
    cache_quant[3] = quant_desc->v_cache_quant_desc->dev_scale_;
  }

  // The recording bracket: the scope closes before the record's descriptors go.
  ovra_extra::OwnedDescriptor cache_scale_owner, token_offset_owner;
  ovra_extra::gen_case::GenCaseScope rec("transformer_attention", "TRANSFORMER_ATTENTION");
  // Both scratch descriptors are created only while recording, so the record's tensors are only
  // set up when it is kept.
  if (rec) {
    ovraCreateTensorDescriptor(&token_offset_owner.desc);
    ovra_extra::ovraCheck(ovraCreateTensorDescriptor(&cache_scale_owner.desc),
                          "ovraCreateTensorDescriptor(&cache_scale_desc)", __FILE__, __LINE__);
    // Encoder calls record a decode length of -1.
    const AttentionCaseRecord record{handle,
                                     desc,
                                     quant_desc,
                                     token_offset_owner.desc,
                                     cache_scale_owner.desc,
                                     query_desc,
                                     key_desc,
                                     value_desc,
                                     mask_desc,
                                     curr_idx_desc,
                                     key_cache_desc,
                                     value_cache_desc,
                                     best_beams_cache_desc,
                                     output_qk_desc,
                                     output_desc,
                                     query,
                                     key,
                                     value,
                                     mask,
                                     curr_idx,
                                     key_cache,
                                     value_cache,
                                     best_beams_cache,
                                     output_qk,
                                     output,
                                     cache_quant[1],
                                     cache_quant[3],
                                     r.batch,
                                     r.decoder ? r.max_decode_len : -1,
                                     r.query_dtype,
                                     r.compute_dtype,
                                     r.use_tf32,
                                     r.act_pref,
                                     r.is_quant,
                                     r.is_kvcache_quant,
                                     r.decoder,
                                     r.head_num_q,
                                     r.head_num_kv};
    transformerAttentionGenCase(rec, record);
  }

  // curr_idx_desc alone decides the road, as in validate.
  if (r.decoder) {
    return decoderRoad(desc, r, output, output_qk, query, key, value, key_cache, value_cache, workspace, curr_idx,
                       best_beams_cache, cache_quant);
  }
  return encoderRoad(handle, desc, quant_desc, r, query, key, value, mask, output_qk, output, workspace,
                     workspace_size);
}
