// Flash attention backward: the backward and sliding-window setters of the
// shared descriptor, the workspace query, the shape comparison, the launch
// policy and the backward itself: checks, empty-problem rule, cluster split,
// dropout stream words, test-case record, workspace carving and the
// ComputeD, SplitK or SplitQ, and Reduce launches on one configuration.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/launch_facts.h"
#include "kernels/flash_attention_backward/flash_attention_backward_kernel.h"
#include "kernels/flash_attention_forward/flash_attention_common.h"

// This unit's own device image holds no kernel; each backward kernel
// instance has a device unit of its own.
#define NO_KERNELS(K)
OVRA_DEVICE_IMAGE(NO_KERNELS)

namespace {

namespace fa = ovra_extra::flash_attention;
namespace gc = ovra_extra::gen_case;
namespace tr = ovra_extra::host;

// Operation name passed to every OP_CHECK of the backward and of its launch policy.
constexpr const char* kBwd = "ovraFlashAttentionBackward";
// Operation name of the workspace-size query's checks.
constexpr const char* kWs = "ovraGetFlashAttentionBackwardWorkspaceSize";

// Per-cluster scratch the workspace reserves, for at most this many clusters.
constexpr int64_t kClusterScratchElements = 526336;
// The causal region holds per-cluster float scratch for this many clusters. The backward therefore
// never splits the work over more clusters than this.
constexpr int64_t kScratchClusters = 12;
// Fixed size of the last workspace region, independent of the shapes.
constexpr int64_t kZeroBytes = 2048;
// The dq region holds max_seq_q * head_size * kDqAccumulators floats.
constexpr int64_t kDqAccumulators = 48;

// A tensor argument's record: rank, 64-bit sizes and strides from its
// descriptor, and its device pointer; the data type beside it.
void readRecord(ovraTensorDescriptor_t desc, const void* data, Tensor* t, ovraDataType_t* dtype) {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  // The descriptor fills rank, the 64-bit sizes, the strides and the data type. The workspace
  // query passes a null data pointer because it only needs shapes.
  ovraGetTensorDescriptorEx_v2(desc, &layout, dtype, &t->dim, t->dims, t->strides);
  t->data = const_cast<void*>(data);
}

// The five regions of the backward's workspace, in bytes; ok is false when
// a size leaves 64 bits.
struct Regions {
  // Byte sizes: d is total_q * head_num_q * 8, dq is dq_elements * 4, dkv is total_k * head_size *
  // head_num_q * 8, causal is the cluster scratch, and zero is fixed.
  int64_t d = 0, dq_elements = 0, dq = 0, dkv = 0, causal = 0, zero = kZeroBytes;
  bool ok = false;
  int64_t total() const { return d + dq + dkv + causal + zero; }
};
// For total_q = total_k = 1024, 8 query heads, 2 key heads, head_size 64 and max_seq_q 512: d =
// 65536, dq = 6291456, dkv = 4194304, causal = 25264128, zero = 2048. The total is 35817472 bytes.
Regions workspaceRegions(int64_t total_q, int64_t head_num_q, int64_t total_k, int64_t head_num_k, int64_t head_size,
                         int64_t max_seq_q) {
  Regions r;
  int64_t sum = 0;
  // The || chain stops at the first product that overflows int64_t, and overflow then stays true.
  bool overflow = __builtin_mul_overflow(total_q, head_num_q, &r.d) || __builtin_mul_overflow(r.d, 8, &r.d) ||
                  __builtin_mul_overflow(max_seq_q, head_size, &r.dq_elements) ||
                  __builtin_mul_overflow(r.dq_elements, kDqAccumulators, &r.dq_elements) ||
                  __builtin_mul_overflow(r.dq_elements, 4, &r.dq);
  // The dkv region exists only when query heads are grouped over fewer key heads; otherwise it
  // stays 0. It is also skipped once an earlier size has overflowed.
  if (!overflow && head_num_q > head_num_k) {
    overflow = __builtin_mul_overflow(total_k, head_size, &r.dkv) ||
               __builtin_mul_overflow(r.dkv, head_num_q, &r.dkv) || __builtin_mul_overflow(r.dkv, 8, &r.dkv);
  }
  // Built from constants alone, so this product cannot overflow.
  r.causal = kScratchClusters * kClusterScratchElements * 4;
  // sum only checks that the total fits in 64 bits; callers read the total through total(), which
  // adds the same five fields.
  overflow = overflow || __builtin_add_overflow(r.d, r.dq, &sum) || __builtin_add_overflow(sum, r.dkv, &sum) ||
             __builtin_add_overflow(sum, r.causal + r.zero, &sum);
  r.ok = !overflow;
  return r;
}

// Euclid's algorithm. gcd64(a, 0) returns a, and gcd64(4, 12) returns 4.
uint64_t gcd64(uint64_t a, uint64_t b) {
  while (b != 0) {
    const uint64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// Everything one launch sequence passes to its kernels.
struct BackwardLaunch {
  // cfg carries grid, function type and queue. split carries the batch, head and sequence split
  // counts in aux[0..2]. workspace_dq, workspace_dk and workspace_dv point inside workspace and
  // are read only by Reduce.
  ovra_extra::LaunchConfig cfg;
  void* workspace;
  Tensor diff_q_, diff_k_, diff_v_, diff_out_, query_, key_, value_, fwd_out_, seq_offset_q_, seq_offset_kv_;
  Tensor split;
  const void* softmax_lse;
  void* dropout_mask;
  fa::StreamWords words;
  unsigned max_seq_kv, max_seq_q;
  int win_size_l, win_size_r;
  float p_dropout, qk_scale;
  bool is_causal_mask;
  int dropout_mask_mode;
  bool no_window;
  int head_group;
  void *workspace_dq, *workspace_dk, *workspace_dv;
};

// ComputeD, then SplitK (no window) or SplitQ, then Reduce for grouped heads;
// a failed launch ends the sequence, so no later kernel reads what it did not write.
template <int kCdQ, int kCdD, int kBlockK, int kBlockQ, int kBlockD, typename T>
ovraStatus_t launchBackward(const BackwardLaunch& l, const char* type_name) {
  namespace ox = ovra_extra;
  constexpr ox::LaunchCheck kChecked = ox::LaunchCheck::kChecked;
  // Default-constructed Tensor passed in the kernel slots this configuration leaves unset.
  const Tensor empty;
  VLOG(5) << "Launch QDXUnionXFlashAttentionBackwardComputeD<" << kCdQ << ", " << kCdD << ", " << type_name << ">.";
  // ComputeD runs first and gets the whole workspace and the split counts; its launch status is
  // returned at once on failure. The log-sum-exp pointer is cast to the float* the kernel
  // signature takes.
  OVRA_RETURN_IF_FAILED(ox::launchKernel(
      l.cfg, kChecked, "QDXUnionXFlashAttentionBackwardComputeD<<<k_dim, f_type, queue>>>",
      &QDXUnionXFlashAttentionBackwardComputeD<kCdQ, kCdD, T>, l.workspace, l.diff_out_, l.fwd_out_, l.seq_offset_q_,
      l.split, const_cast<float*>(static_cast<const float*>(l.softmax_lse)), l.p_dropout));
  void* const no_pointer = nullptr;
  // SplitK, with a causal flag, runs when there is no sliding window. SplitQ gets the left and
  // right window sizes and the packed flag instead of the causal flag.
  if (l.no_window) {
    VLOG(5) << "Launch QDXUnionXFlashAttentionBackwardSplitK<" << kBlockK << ", " << kBlockQ << ", " << kBlockD << ", "
            << 4 << ", " << 1 << ", " << type_name << ">.";
    OVRA_RETURN_IF_FAILED(
        ox::launchKernel(l.cfg, kChecked, "QDXUnionXFlashAttentionBackwardSplitK<<<k_dim, f_type, queue>>>",
                         &QDXUnionXFlashAttentionBackwardSplitK<kBlockK, kBlockQ, kBlockD, 4, 1, T>, l.diff_q_,
                         l.diff_k_, l.diff_v_, l.diff_out_, l.query_, l.key_, l.value_, l.fwd_out_, empty, empty,
                         l.split, empty, l.seq_offset_q_, l.seq_offset_kv_, l.softmax_lse, l.workspace, l.dropout_mask,
                         no_pointer, l.words.key_h, l.words.key_l, l.words.offset_h, l.words.offset_l, l.max_seq_kv,
                         l.max_seq_q, l.p_dropout, l.qk_scale, l.is_causal_mask, l.dropout_mask_mode));
  } else {
    VLOG(5) << "Launch QDXUnionXFlashAttentionBackwardSplitQ<" << kBlockK << ", " << kBlockQ << ", " << kBlockD << ", "
            << 1 << ", " << 4 << ", " << type_name << ">.";
    const bool packed = true;
    OVRA_RETURN_IF_FAILED(ox::launchKernel(
        l.cfg, kChecked, "QDXUnionXFlashAttentionBackwardSplitQ<<<k_dim, f_type, queue>>>",
        &QDXUnionXFlashAttentionBackwardSplitQ<kBlockK, kBlockQ, kBlockD, 1, 4, T>, l.diff_q_, l.diff_k_, l.diff_v_,
        l.diff_out_, l.query_, l.key_, l.value_, l.fwd_out_, empty, empty, l.split, empty, l.seq_offset_q_,
        l.seq_offset_kv_, l.softmax_lse, l.workspace, l.dropout_mask, no_pointer, l.words.key_h, l.words.key_l,
        l.words.offset_h, l.words.offset_l, l.max_seq_kv, l.max_seq_q, l.win_size_l, l.win_size_r, l.p_dropout,
        l.qk_scale, packed, l.dropout_mask_mode));
  }
  // When several query heads share one key head, Reduce combines the per-query-head partial
  // results in the workspace into diff_q, diff_k and diff_v.
  if (l.head_group >= 2) {
    VLOG(5) << "Launch QDXUnionXFlashAttentionBackwardReduce<64, " << type_name << ">.";
    const int one = 1;
    OVRA_RETURN_IF_FAILED(
        ox::launchKernel(l.cfg, kChecked, "QDXUnionXFlashAttentionBackwardReduce<<<k_dim, f_type, queue>>>",
                         &QDXUnionXFlashAttentionBackwardReduce<64, T>, l.workspace_dq, l.workspace_dk, l.workspace_dv,
                         l.diff_q_, l.diff_k_, l.diff_v_, l.head_group, one));
  }
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// ---- descriptor setters ----------------------------------------------------------------

ovraStatus_t trelk__ovraSetFlashAttentionBackwardDescriptor(ovraFlashAttentionDescriptor_t desc,
                                                            ovraDataType_t compute_dtype,
                                                            ovraActivationPreference_t act_pref,
                                                            ovraAttentionMaskMode_t mask_mode, bool is_pack_mode,
                                                            bool is_out_zero, bool is_store_softmax_d, int max_seq_q,
                                                            int max_seq_kv, float p_dropout, float qk_scale) {
  // The setter accepts only float compute type, high-precision activation, no or causal mask, pack
  // mode, p_dropout in [0, 1] and qk_scale in (0, 1]. A NaN fails the bound checks because every
  // comparison with NaN is false.
  constexpr const char* kOp = "ovraSetFlashAttentionBackwardDescriptor";
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM,
               "[ovraSetFlashAttentionBackwardDescriptor] fail. Passing NULL ptr to this API.");
  const ovraDataType_t data_type = compute_dtype;
  OP_CHECK(kOp, data_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kOp, act_pref == OVRA_ACTIVATION_HIGH_PRECISION);
  OP_CHECK_MSG(mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL, OVRA_STATUS_BAD_PARAM,
               "[ovraSetFlashAttentionBackwardDescriptor] fail. mask_mode can only be OVRA_ATTN_MASK_NONE or "
               "OVRA_ATTN_MASK_CAUSAL, but got "
                   << static_cast<int>(mask_mode) << ".");
  OP_CHECK(kOp, is_pack_mode == true);
  OP_CHECK(kOp, p_dropout <= 1);
  OP_CHECK(kOp, p_dropout >= 0);
  OP_CHECK(kOp, qk_scale <= 1);
  OP_CHECK(kOp, qk_scale > 0);
  // Writes the two constants the checks above proved equal to the arguments.
  desc->compute_dtype = OVRA_DTYPE_FLOAT;
  desc->act_pref = OVRA_ACTIVATION_HIGH_PRECISION;
  desc->mask_mode = mask_mode;
  desc->is_pack_mode = is_pack_mode;
  desc->is_out_zero = is_out_zero;
  desc->is_store_softmax_d = is_store_softmax_d;
  // The sequence maxima are stored unchecked here; the backward and the workspace query reject
  // negative values.
  desc->max_seq_q = max_seq_q;
  desc->max_seq_kv = max_seq_kv;
  desc->p_dropout = p_dropout;
  desc->qk_scale = qk_scale;
  // The window sizes come from trelk__ovraSetFlashAttentionSlidingWindowSize, not from this
  // setter, and are only logged here.
  VLOG(5) << "left_size: " << desc->left_size;
  VLOG(5) << "right_size: " << desc->right_size;
  return OVRA_STATUS_SUCCESS;
}

// Only a dilation of 1 passes. The left and right sizes are stored as given, and the backward
// reads them through fa::effectiveWindow.
ovraStatus_t trelk__ovraSetFlashAttentionSlidingWindowSize(ovraFlashAttentionDescriptor_t desc, int left_size,
                                                           int right_size, int dilation) {
  constexpr const char* kOp = "ovraSetFlashAttentionSlidingWindowSize";
  OP_CHECK(kOp, desc != NULL);
  OP_CHECK(kOp, dilation == 1);
  desc->left_size = left_size;
  desc->right_size = right_size;
  return OVRA_STATUS_SUCCESS;
}

// ---- workspace ------------------------------------------------------------------------------

ovraStatus_t trelk__ovraGetFlashAttentionBackwardWorkspaceSize(ovraHandle_t handle, ovraFlashAttentionDescriptor_t desc,
                                                               ovraTensorDescriptor_t query_desc,
                                                               ovraTensorDescriptor_t key_desc,
                                                               ovraTensorDescriptor_t value_desc, size_t* size) {
  OP_CHECK(kWs, handle != NULL);
  OP_CHECK(kWs, desc != NULL);
  OP_CHECK(kWs, query_desc != NULL);
  OP_CHECK(kWs, key_desc != NULL);
  OP_CHECK(kWs, value_desc != NULL);
  OP_CHECK(kWs, size != NULL);
  Tensor query_, key_, value_;
  ovraDataType_t query_dtype = OVRA_DTYPE_INVALID, key_dtype = OVRA_DTYPE_INVALID, value_dtype = OVRA_DTYPE_INVALID;
  readRecord(query_desc, nullptr, &query_, &query_dtype);
  readRecord(key_desc, nullptr, &key_, &key_dtype);
  readRecord(value_desc, nullptr, &value_, &value_dtype);
  // Each tensor is read as total tokens by heads by head size.
  OP_CHECK_MSG(query_.dim == 3 && key_.dim == 3 && value_.dim == 3, OVRA_STATUS_BAD_PARAM,
               "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. Dim numberof query/key/value can only be 3, but got "
                   << query_.dim << ", " << key_.dim << ", and " << value_.dim);
  // Key and value must match in full. Query shares only the head size with them, so token and head
  // counts may differ.
  OP_CHECK(kWs, key_.dims[0] == value_.dims[0]);
  OP_CHECK(kWs, key_.dims[1] == value_.dims[1]);
  OP_CHECK(kWs, key_.dims[2] == value_.dims[2]);
  OP_CHECK(kWs, key_.dims[2] == query_.dims[2]);
  const int64_t total_q = query_.dims[0], head_num_q = query_.dims[1];
  const int64_t total_k = key_.dims[0], head_num_k = key_.dims[1], head_size = key_.dims[2];
  OP_CHECK_MSG(
      head_size <= 256, OVRA_STATUS_BAD_PARAM,
      "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. Head size of query can be no larger than 256, but got "
          << head_size << ".");
  // Key heads of 0 fail here too, without dividing by them.
  OP_CHECK_MSG(head_num_k != 0 && head_num_q % head_num_k == 0, OVRA_STATUS_BAD_PARAM,
               "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. Head num of query must be a multiple of that of "
               "key/value, but got "
                   << head_num_q << " and " << head_num_k << ".");
  // A negative max_seq_q would make the dq region negative, so it is rejected before sizing.
  const int64_t max_seq_q = desc->max_seq_q;
  OP_CHECK_MSG(
      max_seq_q >= 0, OVRA_STATUS_BAD_PARAM,
      "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. max_seq_q can not be negative, but got " << max_seq_q << ".");
  const Regions r = workspaceRegions(total_q, head_num_q, total_k, head_num_k, head_size, max_seq_q);
  OP_CHECK_MSG(r.ok, OVRA_STATUS_BAD_PARAM,
               "[ovraGetFlashAttentionBackwardWorkspaceSize] fail. The workspace size of these shapes overflows 64 "
               "bits.");
  // The backward always uses a sequence split of 1, and only 1 is logged here.
  VLOG(5) << "seq_split_num: " << 1;
  // Adds the regions in the order total() uses, so size equals the minimum the backward later
  // demands for the same shapes and max_seq_q.
  uint64_t bytes = r.d;
  VLOG(5) << "workspace_d size: " << bytes;
  VLOG(5) << "dq_work_size inside: " << r.dq_elements;
  bytes += r.dq;
  VLOG(5) << "workspace_d + workspace_dq size: " << bytes;
  bytes += r.dkv;
  VLOG(5) << "workspace_d + workspace_dq + workspace_dkv size: " << bytes;
  bytes += r.causal;
  VLOG(5) << "workspace_d + workspace_dq + workspace_dkv + workspace_causal size: " << bytes;
  bytes += r.zero;
  VLOG(5) << "workspace_d + workspace_dq + workspace_dkv + workspace_causal + workspace_zero size: " << bytes;
  *size = bytes;
  return OVRA_STATUS_SUCCESS;
}

// ---- shape comparison and launch policy ------------------------------------------------------

ovraStatus_t checkTensorShape(Tensor& a, std::string a_name, Tensor& b, std::string b_name) {
  // Only rank and sizes are compared, never strides. The error names b first, and its numbers are
  // b's value then a's.
  if (a.dim != b.dim) {
    LOG_ERROR << "[ovraFlashAttentionBackward] fail. " << b_name << "'s dim number must be equal to " << a_name
              << "'s dim number, but now got: " << b.dim << " and " << a.dim << " respectively.";
    return OVRA_STATUS_BAD_PARAM;
  }
  // At most the first 8 sizes are compared.
  for (int i = 0; i < std::min(a.dim, 8); ++i) {
    if (a.dims[i] != b.dims[i]) {
      LOG_ERROR << "[ovraFlashAttentionBackward] fail. " << b_name << "'s dim[" << i << "] must be equal to " << a_name
                << "'s dim[" << i << "], but now got: " << b.dims[i] << " and " << a.dims[i] << " respectively.";
      return OVRA_STATUS_BAD_PARAM;
    }
  }
  return OVRA_STATUS_SUCCESS;
}

// The cluster limit of the calling thread's current context sets avail_cluster_num. The grid is 4
// cores by min(available, wanted) clusters by 1, always as a Union1 launch.
ovraStatus_t FlashAttentionBackwardPolicyFunc(ovraContext* handle, vuskDim3_t* k_dim, vuskFunctionType_t* f_type,
                                              unsigned* avail_cluster_num, int wanted_cluster_num) {
  OP_CHECK(kBwd, handle != NULL);
  OP_CHECK(kBwd, k_dim != NULL);
  OP_CHECK(kBwd, f_type != NULL);
  OP_CHECK(kBwd, avail_cluster_num != NULL);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  *avail_cluster_num = static_cast<unsigned>(ovra_extra::runtime::getClusterLimitCapability(ctx));
  // A limit of 0 would give an empty grid, so it fails with OVRA_STATUS_MISMATCH.
  OP_CHECK_MSG(*avail_cluster_num != 0, OVRA_STATUS_MISMATCH,
               "[ovraFlashAttentionBackward] failed to choose kernel to launch.At least one cluster is needed.");
  *k_dim = vuskDim3_t{4, std::min(*avail_cluster_num, static_cast<unsigned>(wanted_cluster_num)), 1};
  *f_type = VUSK_FUNC_TYPE_UNION1;
  return OVRA_STATUS_SUCCESS;
}

// ---- backward ----------------------------------------------------------------------------------

ovraStatus_t trelk__ovraFlashAttentionBackward(
    ovraHandle_t handle, ovraFlashAttentionDescriptor_t flash_attention_backward_desc,
    ovraTensorDescriptor_t diff_out_desc, const void* diff_out, ovraTensorDescriptor_t query_desc, const void* query,
    ovraTensorDescriptor_t key_desc, const void* key, ovraTensorDescriptor_t value_desc, const void* value,
    ovraTensorDescriptor_t fwd_out_desc, const void* fwd_out, ovraTensorDescriptor_t softmax_lse_desc,
    const void* softmax_lse, ovraTensorDescriptor_t seq_offset_q_desc, const void* seq_offset_q,
    ovraTensorDescriptor_t seq_offset_kv_desc, const void* seq_offset_kv, const uint64_t* rng_state, void* workspace,
    size_t workspace_size, ovraTensorDescriptor_t diff_q_desc, void* diff_q, ovraTensorDescriptor_t diff_k_desc,
    void* diff_k, ovraTensorDescriptor_t diff_v_desc, void* diff_v, ovraTensorDescriptor_t dropout_mask_desc,
    void* dropout_mask, void* reserved_arg1, void* reserved_arg2) {
  (void)reserved_arg1;
  (void)reserved_arg2;
  OP_CHECK(kBwd, handle != NULL);
  // Only the two architectures in fa are accepted; bfloat16 is narrowed further below.
  const int arch = tr::handleArch(handle);
  OP_CHECK_MSG(arch == fa::kQdx370 || arch == fa::kQdx500, OVRA_STATUS_MISMATCH,
               "[ovraFlashAttentionBackward] arch check failed: Only support OVRA_QDX370, OVRA_QDX500 series");
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  OP_CHECK(kBwd, flash_attention_backward_desc != NULL);

  // The descriptor is copied once, so all later checks and launch arguments use one consistent
  // snapshot.
  const ovraFlashAttentionStruct desc = *flash_attention_backward_desc;
  const ovraDataType_t data_type = desc.compute_dtype;
  const ovraActivationPreference_t act_pref = desc.act_pref;
  const ovraAttentionMaskMode_t mask_mode = desc.mask_mode;
  const bool is_pack_mode = desc.is_pack_mode, is_out_zero = desc.is_out_zero;
  const bool is_store_softmax_d = desc.is_store_softmax_d;
  const int max_seq_q = desc.max_seq_q, max_seq_kv = desc.max_seq_kv;
  const float p_dropout = desc.p_dropout, qk_scale = desc.qk_scale;
  // dropout_mask_mode is read from the descriptor but set by neither setter shown. A negative
  // value means no mask buffer is required.
  const int dropout_mask_mode = desc.dropout_mask_mode;
  VLOG(5) << "dropout_mask_mode: " << dropout_mask_mode;
  // window.none later picks SplitK over SplitQ. window.left and window.right go to SplitQ and to
  // the case record.
  const fa::Window window = fa::effectiveWindow(desc);
  VLOG(5) << "left_size equal: " << window.left;
  VLOG(5) << "right_size equal: " << window.right;
  VLOG(5) << "is_causal: " << window.causal;

  // These repeat the setter's checks because the descriptor may have been filled some other way.
  // Unlike the setter, these also require is_out_zero and is_store_softmax_d to be false.
  OP_CHECK(kBwd, data_type == OVRA_DTYPE_FLOAT);
  OP_CHECK(kBwd, act_pref == OVRA_ACTIVATION_HIGH_PRECISION);
  OP_CHECK_MSG(mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_CAUSAL, OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. mask_mode can only be OVRA_ATTN_MASK_NONE or OVRA_ATTN_MASK_CAUSAL, "
               "but got "
                   << static_cast<int>(mask_mode) << ".");
  OP_CHECK(kBwd, is_pack_mode == true);
  OP_CHECK(kBwd, is_out_zero == false);
  OP_CHECK(kBwd, is_store_softmax_d == false);
  // Written so that NaN fails as well.
  OP_CHECK_MSG(p_dropout >= 0 && p_dropout <= 1, OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. p_dropout must be within the range [0, 1], but got: "
                   << static_cast<double>(p_dropout) << ".");
  OP_CHECK_MSG(qk_scale > 0 && qk_scale <= 1, OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. qk_scale must be within the range (0, 1], but got: "
                   << static_cast<double>(qk_scale) << ".");
  // The kernels take both as unsigned and lay the workspace out by max_seq_q.
  OP_CHECK_MSG(max_seq_q >= 0 && max_seq_kv >= 0, OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. max_seq_q and max_seq_kv can not be negative, but got "
                   << max_seq_q << " and " << max_seq_kv << ".");

  OP_CHECK(kBwd, diff_out_desc != NULL);
  OP_CHECK(kBwd, diff_out != NULL);
  OP_CHECK(kBwd, query_desc != NULL);
  OP_CHECK(kBwd, query != NULL);
  OP_CHECK(kBwd, key_desc != NULL);
  OP_CHECK(kBwd, key != NULL);
  OP_CHECK(kBwd, value_desc != NULL);
  OP_CHECK(kBwd, value != NULL);
  OP_CHECK(kBwd, fwd_out_desc != NULL);
  OP_CHECK(kBwd, fwd_out != NULL);
  OP_CHECK(kBwd, softmax_lse_desc != NULL);
  OP_CHECK(kBwd, softmax_lse != NULL);
  OP_CHECK(kBwd, seq_offset_q_desc != NULL);
  OP_CHECK(kBwd, seq_offset_q != NULL);
  OP_CHECK(kBwd, seq_offset_kv_desc != NULL);
  OP_CHECK(kBwd, seq_offset_kv != NULL);
  OP_CHECK(kBwd, diff_q_desc != NULL);
  OP_CHECK(kBwd, diff_q != NULL);
  OP_CHECK(kBwd, diff_k_desc != NULL);
  OP_CHECK(kBwd, diff_k != NULL);
  OP_CHECK(kBwd, diff_v_desc != NULL);
  OP_CHECK(kBwd, diff_v != NULL);
  // The mask tensor and its descriptor are required only when dropout_mask_mode is 0 or more.
  if (dropout_mask_mode >= 0) {
    OP_CHECK(kBwd, dropout_mask_desc != NULL);
    OP_CHECK(kBwd, dropout_mask != NULL);
  }
  // Two words are read from rng_state below, even when p_dropout is 0.
  OP_CHECK(kBwd, rng_state != NULL);
  // A null workspace passes only with size 0. A non-empty problem then fails the size check below,
  // because the total is never below the fixed causal and zero regions.
  if (workspace_size != 0) OP_CHECK(kBwd, workspace != NULL);

  Tensor diff_out_, query_, key_, value_, fwd_out_, softmax_lse_, seq_offset_q_, seq_offset_kv_, diff_q_, diff_k_,
      diff_v_;
  ovraDataType_t diff_out_desc_dtype = OVRA_DTYPE_INVALID, query_desc_dtype = OVRA_DTYPE_INVALID,
                 key_desc_dtype = OVRA_DTYPE_INVALID, value_desc_dtype = OVRA_DTYPE_INVALID,
                 fwd_out_desc_dtype = OVRA_DTYPE_INVALID, softmax_lse_desc_dtype = OVRA_DTYPE_INVALID,
                 seq_offset_q_desc_dtype = OVRA_DTYPE_INVALID, seq_offset_kv_desc_dtype = OVRA_DTYPE_INVALID,
                 diff_q_desc_dtype = OVRA_DTYPE_INVALID, diff_k_desc_dtype = OVRA_DTYPE_INVALID,
                 diff_v_desc_dtype = OVRA_DTYPE_INVALID;
  // Each record keeps its user pointer. diff_q, diff_k and diff_v are the outputs the kernels
  // write.
  readRecord(diff_out_desc, diff_out, &diff_out_, &diff_out_desc_dtype);
  readRecord(query_desc, query, &query_, &query_desc_dtype);
  readRecord(key_desc, key, &key_, &key_desc_dtype);
  readRecord(value_desc, value, &value_, &value_desc_dtype);
  readRecord(fwd_out_desc, fwd_out, &fwd_out_, &fwd_out_desc_dtype);
  readRecord(softmax_lse_desc, softmax_lse, &softmax_lse_, &softmax_lse_desc_dtype);
  readRecord(seq_offset_q_desc, seq_offset_q, &seq_offset_q_, &seq_offset_q_desc_dtype);
  readRecord(seq_offset_kv_desc, seq_offset_kv, &seq_offset_kv_, &seq_offset_kv_desc_dtype);
  readRecord(diff_q_desc, diff_q, &diff_q_, &diff_q_desc_dtype);
  readRecord(diff_k_desc, diff_k, &diff_k_, &diff_k_desc_dtype);
  readRecord(diff_v_desc, diff_v, &diff_v_, &diff_v_desc_dtype);

  // Query group.
  OP_CHECK(kBwd, diff_out_.dim == 3);
  // Half or bfloat16 only, and bfloat16 only on the QDX500 architecture.
  OP_CHECK(kBwd, diff_out_desc_dtype == OVRA_DTYPE_HALF || diff_out_desc_dtype == OVRA_DTYPE_BFLOAT16);
  OP_CHECK_MSG(!(arch == fa::kQdx370 && diff_out_desc_dtype == OVRA_DTYPE_BFLOAT16), OVRA_STATUS_MISMATCH,
               "[ovraFlashAttentionBackward] OVRA_DTYPE_BFLOAT16 is only supported on QDX500 series");
  // diff_out, fwd_out, query and diff_q must share type and full shape, so diff_out's sizes
  // describe all four.
  OP_CHECK(kBwd, diff_out_desc_dtype == fwd_out_desc_dtype);
  OP_CHECK(kBwd, diff_out_desc_dtype == query_desc_dtype);
  OP_CHECK(kBwd, diff_out_desc_dtype == diff_q_desc_dtype);
  OVRA_RETURN_IF_FAILED(checkTensorShape(diff_out_, "diff_out", fwd_out_, "fwd_out"));
  OVRA_RETURN_IF_FAILED(checkTensorShape(diff_out_, "diff_out", query_, "query"));
  OVRA_RETURN_IF_FAILED(checkTensorShape(diff_out_, "diff_out", diff_q_, "diff_q"));
  const int64_t total_q = diff_out_.dims[0], head_num_q = diff_out_.dims[1], head_size = diff_out_.dims[2];
  // The head size also picks the kernel instance at the end: up to 128 or up to 256.
  OP_CHECK(kBwd, head_size <= 256);
  VLOG(5) << "[ovraFlashAttentionBackward] seq_q_total: " << total_q;
  VLOG(5) << "[ovraFlashAttentionBackward] head_num: " << head_num_q;
  VLOG(5) << "[ovraFlashAttentionBackward] head_size: " << head_size;
  VLOG(5) << "[ovraFlashAttentionBackward] query.strides[0]: " << query_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] query.strides[1]: " << query_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] query.strides[2]: " << query_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_q.strides[0]: " << diff_q_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_q.strides[1]: " << diff_q_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_q.strides[2]: " << diff_q_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_out.strides[0]: " << diff_out_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_out.strides[1]: " << diff_out_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_out.strides[2]: " << diff_out_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] fwd_out.strides[0]: " << fwd_out_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] fwd_out.strides[1]: " << fwd_out_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] fwd_out.strides[2]: " << fwd_out_.strides[2];

  // Key group.
  OP_CHECK(kBwd, key_.dim == 3);
  OP_CHECK(kBwd, key_desc_dtype == OVRA_DTYPE_HALF || key_desc_dtype == OVRA_DTYPE_BFLOAT16);
  OP_CHECK(kBwd, key_desc_dtype == value_desc_dtype);
  OP_CHECK(kBwd, key_desc_dtype == diff_k_desc_dtype);
  OP_CHECK(kBwd, key_desc_dtype == diff_v_desc_dtype);
  // One kernel instance reads both groups in the query group's type.
  OP_CHECK(kBwd, key_desc_dtype == diff_out_desc_dtype);
  // key, value, diff_k and diff_v must share type and shape.
  OVRA_RETURN_IF_FAILED(checkTensorShape(key_, "key", value_, "value"));
  OVRA_RETURN_IF_FAILED(checkTensorShape(key_, "key", diff_k_, "diff_k"));
  OVRA_RETURN_IF_FAILED(checkTensorShape(key_, "key", diff_v_, "diff_v"));
  const int64_t total_k = key_.dims[0], head_num_k = key_.dims[1];
  // Key heads of 0 fail this line too, without dividing by them.
  OP_CHECK_MSG(head_num_k != 0 && head_num_q % head_num_k == 0, OVRA_STATUS_BAD_PARAM,
               kBwd << " check failed: head_num_q % head_num_k == 0. ");
  // For 8 query heads over 2 key heads, head_group is 4, and Reduce runs after the split kernel.
  const int64_t head_group = head_num_q / head_num_k;
  const int64_t head_size_q = head_size, head_size_k = key_.dims[2];
  OP_CHECK(kBwd, head_size_q == head_size_k);
  VLOG(5) << "[ovraFlashAttentionBackward] seq_k_total: " << total_k;
  VLOG(5) << "[ovraFlashAttentionBackward] head_num: " << head_num_k;
  VLOG(5) << "[ovraFlashAttentionBackward] head_size: " << head_size_k;
  VLOG(5) << "[ovraFlashAttentionBackward] key.strides[0]: " << key_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] key.strides[1]: " << key_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] key.strides[2]: " << key_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] value.strides[0]: " << value_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] value.strides[1]: " << value_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] value.strides[2]: " << value_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_k.strides[0]: " << diff_k_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_k.strides[1]: " << diff_k_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_k.strides[2]: " << diff_k_.strides[2];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_v.strides[0]: " << diff_v_.strides[0];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_v.strides[1]: " << diff_v_.strides[1];
  VLOG(5) << "[ovraFlashAttentionBackward] diff_v.strides[2]: " << diff_v_.strides[2];

  // Offsets and log-sum-exp.
  OP_CHECK(kBwd, seq_offset_q_desc_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kBwd, seq_offset_kv_desc_dtype == OVRA_DTYPE_INT32);
  OVRA_RETURN_IF_FAILED(checkTensorShape(seq_offset_q_, "seq_offset_q", seq_offset_kv_, "seq_offset_kv"));
  OP_CHECK(kBwd, softmax_lse_desc_dtype == OVRA_DTYPE_FLOAT);
  OP_CHECK(kBwd, softmax_lse_.dim == 2);
  OP_CHECK(kBwd, softmax_lse_.dims[0] == head_num_q);
  OP_CHECK(kBwd, softmax_lse_.dims[1] == total_q);

  // The kernels assume head elements are contiguous in all eight tensors.
  OP_CHECK(kBwd, diff_out_.strides[2] == 1);
  OP_CHECK(kBwd, query_.strides[2] == 1);
  OP_CHECK(kBwd, key_.strides[2] == 1);
  OP_CHECK(kBwd, value_.strides[2] == 1);
  OP_CHECK(kBwd, fwd_out_.strides[2] == 1);
  OP_CHECK(kBwd, diff_q_.strides[2] == 1);
  OP_CHECK(kBwd, diff_k_.strides[2] == 1);
  OP_CHECK(kBwd, diff_v_.strides[2] == 1);

  // The batch comes from the offsets' last dimension, taken as a 32-bit int;
  // the launch takes head counts as 32-bit ints.
  OP_CHECK(kBwd, seq_offset_q_.dim >= 1);
  // The offsets hold batch + 1 entries in their last dimension. An offsets tensor of length 5
  // gives batch_num 4; a length of 0 is rejected.
  OP_CHECK(kBwd, seq_offset_q_.dims[seq_offset_q_.dim - 1] >= 1 &&
                     seq_offset_q_.dims[seq_offset_q_.dim - 1] - 1 <= INT32_MAX);
  OP_CHECK(kBwd, head_num_q <= INT32_MAX);
  const int batch_num = static_cast<int>(seq_offset_q_.dims[seq_offset_q_.dim - 1] - 1);
  VLOG(5) << "batch_num: " << batch_num;
  VLOG(5) << "head_num: " << head_num_q;
  VLOG(5) << "head_size: " << head_size;
  VLOG(5) << "head_group: " << head_group;
  // An empty problem returns success before the workspace check, the case record or any launch.
  // The outputs are left untouched.
  if (head_size == 0 || head_num_q == 0 || batch_num == 0) {
    VLOG(5) << "[ovraFlashAttentionBackward] skip zero element.";
    return OVRA_STATUS_SUCCESS;
  }

  // The caller's workspace must hold what the query of the same shapes asks for.
  const Regions regions = workspaceRegions(total_q, head_num_q, total_k, head_num_k, head_size, max_seq_q);
  OP_CHECK_MSG(regions.ok, OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. The workspace size of these shapes overflows 64 bits.");
  // The workspace must be at least the size the workspace query reports for the same shapes and
  // max_seq_q.
  OP_CHECK_MSG(workspace_size >= static_cast<uint64_t>(regions.total()), OVRA_STATUS_BAD_PARAM,
               "[ovraFlashAttentionBackward] fail. workspace_size must be at least "
                   << regions.total() << " bytes (ovraGetFlashAttentionBackwardWorkspaceSize), but got "
                   << workspace_size << ".");

  // Launch policy and the split of the work over clusters.
  vuskDim3_t k_dim{0, 0, 0};
  vuskFunctionType_t f_type = VUSK_FUNC_TYPE_UNION1;
  unsigned avail_cluster_num = 0;
  // The first policy call only learns the available cluster count. Its grid is replaced by the
  // second call below.
  const int64_t wanted = std::min<int64_t>(int64_t{batch_num} * head_num_q, INT32_MAX);
  ovraStatus_t st =
      FlashAttentionBackwardPolicyFunc(handle, &k_dim, &f_type, &avail_cluster_num, static_cast<int>(wanted));
  VLOG(5) << "avail_cluster_num: " << avail_cluster_num;
  if (st != OVRA_STATUS_SUCCESS) return st;
  VLOG(5) << "mask_mode: " << static_cast<int>(mask_mode);
  // The workspace holds per-cluster scratch for 12 clusters: never split wider.
  const uint64_t split_clusters = std::min<uint64_t>(avail_cluster_num, kScratchClusters);
  // The batch split is the largest count dividing both batch and cluster count, and the heads fill
  // the remaining clusters. For batch 4, 12 usable clusters and 8 heads: batch split 4, head split
  // min(3, 8) = 3, 12 clusters. For batch 5 and 8 clusters: batch split 1, head split min(8,
  // heads).
  const int64_t batch_split_num = static_cast<int64_t>(gcd64(static_cast<uint64_t>(batch_num), split_clusters));
  const int64_t head_split_num = std::min<int64_t>(static_cast<int64_t>(split_clusters) / batch_split_num, head_num_q);
  const int64_t seq_split_num = 1;
  // The grid's cluster count becomes min(available, batch_split_num * head_split_num). Starting
  // from at least 1 and capped at 12, it is never more than what the workspace scratch covers.
  st = FlashAttentionBackwardPolicyFunc(handle, &k_dim, &f_type, &avail_cluster_num,
                                        static_cast<int>(batch_split_num * head_split_num));
  if (st != OVRA_STATUS_SUCCESS) return st;
  VLOG(5) << "batch_split_num: " << batch_split_num;
  VLOG(5) << "head_split_num:  " << head_split_num;
  VLOG(5) << "seq_split_num:   " << seq_split_num;

  const uint64_t rng_key = rng_state[0], rng_offset = rng_state[1];
  // fa::streamWords turns the key and offset into the four words the dropout kernels take.
  const fa::StreamWords words = fa::streamWords(rng_state);
  VLOG(5) << "key:      " << rng_key;
  VLOG(5) << "offset:   " << rng_offset;
  VLOG(5) << "key_h:    " << words.key_h;
  VLOG(5) << "key_l:    " << words.key_l;
  VLOG(5) << "offset_h: " << words.offset_h;
  VLOG(5) << "offset_l: " << words.offset_l;

  // The case is recorded only when rec is true. Inputs are recorded with true, outputs with false,
  // and the offsets with the final true flag. The recorded mask depends on the pointers, not on
  // dropout_mask_mode.
  gc::GenCaseScope rec("flash_attention_backward", "FLASH_ATTENTION_BACKWARD");
  VLOG(5) << "OVRA_GEN_CASE_ON_NEW: " << (rec ? 1 : 0);
  if (rec) {
    const bool has_dropout_mask = dropout_mask_desc != nullptr && dropout_mask != nullptr;
    rec.handle(handle);
    rec.data(true, "diff_out", diff_out, diff_out_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "query", query, query_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "key", key, key_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "value", value, value_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "fwd_out", fwd_out, fwd_out_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "softmax_lse", softmax_lse, softmax_lse_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(true, "seq_offset_q", seq_offset_q, seq_offset_q_desc, 10.0, -10.0, "UNIFORM", true);
    rec.data(true, "seq_offset_kv", seq_offset_kv, seq_offset_kv_desc, 10.0, -10.0, "UNIFORM", true);
    rec.data(false, "diff_q", diff_q, diff_q_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(false, "diff_k", diff_k, diff_k_desc, 10.0, -10.0, "UNIFORM", false);
    rec.data(false, "diff_v", diff_v, diff_v_desc, 10.0, -10.0, "UNIFORM", false);
    if (has_dropout_mask)
      rec.data(false, "dropout_mask", dropout_mask, dropout_mask_desc, 10.0, -10.0, "UNIFORM", false);
    // The recorded parameters are the constants the checks above enforced, plus the window and
    // stream words actually used.
    rec.param("data_type", OVRA_DTYPE_FLOAT)
        .param("act_pref", OVRA_ACTIVATION_HIGH_PRECISION)
        .param("mask_mode", mask_mode)
        .param("is_pack_mode", true)
        .param("is_out_zero", false)
        .param("is_store_softmax_d", false)
        .param("has_dropout_mask", has_dropout_mask)
        .param("packed_max_seq_q", max_seq_q)
        .param("packed_max_seq_kv", max_seq_kv)
        .param("p_dropout", p_dropout)
        .param("qk_scale", qk_scale)
        .param("key_h", static_cast<unsigned int>(words.key_h))
        .param("key_l", static_cast<unsigned int>(words.key_l))
        .param("offset_h", static_cast<unsigned int>(words.offset_h))
        .param("offset_l", static_cast<unsigned int>(words.offset_l))
        .param("left_size", static_cast<int>(window.left))
        .param("right_size", static_cast<int>(window.right));
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.0f, -1.0f, -1.0f, -1.0f);
    rec.serialize();
  }

  // Float count of the dq region, the same as workspaceRegions' dq_elements.
  const int64_t dq_work_size = int64_t{max_seq_q} * head_size * kDqAccumulators;
  VLOG(5) << "dq_work_size outside: " << dq_work_size;
  OP_CHECK_MSG(f_type == VUSK_FUNC_TYPE_UNION1 || f_type == VUSK_FUNC_TYPE_UNION2 || f_type == VUSK_FUNC_TYPE_UNION4 ||
                   f_type == VUSK_FUNC_TYPE_UNION8,
               OVRA_STATUS_MISMATCH, "[ovraFlashAttentionBackward] failed to choose kernel to launch");
  VLOG(5) << "Launch Kernel QDXBlockFlashAttentionBackward <<<Union" << static_cast<int>(f_type) / 4 << ", " << k_dim.x
          << ", " << k_dim.y << ", " << k_dim.z << ">>>";

  BackwardLaunch l;
  l.cfg = ovra_extra::LaunchConfig{k_dim, f_type, queue};
  l.workspace = workspace;
  float* const ws = static_cast<float*>(workspace);
  // Offsets are in floats. First comes the per-cluster scratch of the k_dim.y launched clusters,
  // then 2 floats per query token and head, which is the d region's 8 bytes. With 12 clusters,
  // 1024 tokens and 8 heads, dq starts at 6316032 + 16384 = 6332416 floats.
  const int64_t dq_start = int64_t{k_dim.y} * kClusterScratchElements + 2 * total_q * head_num_q;
  l.workspace_dq = ws + dq_start;
  // dk follows the dq area. dv follows dk's total_k * head_num_q * head_size floats, and together
  // the two fill the dkv region.
  l.workspace_dk = ws + dq_start + dq_work_size;
  l.workspace_dv = ws + dq_start + dq_work_size + total_k * head_num_q * head_size;
  l.diff_q_ = diff_q_;
  l.diff_k_ = diff_k_;
  l.diff_v_ = diff_v_;
  l.diff_out_ = diff_out_;
  l.query_ = query_;
  l.key_ = key_;
  l.value_ = value_;
  l.fwd_out_ = fwd_out_;
  l.seq_offset_q_ = seq_offset_q_;
  l.seq_offset_kv_ = seq_offset_kv_;
  // The split counts travel in the aux words of a 3-dimensional record that holds no data.
  l.split.dim = 3;
  l.split.aux[0] = static_cast<int32_t>(batch_split_num);
  l.split.aux[1] = static_cast<int32_t>(head_split_num);
  l.split.aux[2] = static_cast<int32_t>(seq_split_num);
  l.softmax_lse = softmax_lse;
  l.dropout_mask = dropout_mask;
  l.words = words;
  // These unsigned casts are exact because negative maxima were rejected earlier.
  l.max_seq_kv = static_cast<unsigned>(max_seq_kv);
  l.max_seq_q = static_cast<unsigned>(max_seq_q);
  l.win_size_l = window.left;
  l.win_size_r = window.right;
  l.p_dropout = p_dropout;
  l.qk_scale = qk_scale;
  l.is_causal_mask = mask_mode == OVRA_ATTN_MASK_CAUSAL;
  l.dropout_mask_mode = dropout_mask_mode;
  l.no_window = window.none;
  l.head_group = static_cast<int>(head_group);
  // Key types were checked equal to diff_out's, so one type argument serves every tensor.
  const bool half_data = diff_out_desc_dtype == OVRA_DTYPE_HALF;
  // Head sizes up to 128 use the 128-wide instance; sizes 129 to 256 use the instance with a
  // 256-wide head block and half-size ComputeD tiles along the query.
  if (head_size <= 128) {
    return half_data ? launchBackward<128, 128, 256, 128, 128, half>(l, "half")
                     : launchBackward<128, 128, 256, 128, 128, __kesh_bfloat16>(l, "bfloat16_t");
  }
  return half_data ? launchBackward<64, 256, 128, 128, 256, half>(l, "half")
                   : launchBackward<64, 256, 128, 128, 256, __kesh_bfloat16>(l, "bfloat16_t");
}
