// KV-cache concatenation: writes the valid rows of newly computed keys or
// values (and of an optional prompt) into every beam's cache lines, then
// optionally advances the per-batch count of valid cache rows.
#include <cstdint>
#include <initializer_list>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/device_code.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kelm.h"
#include "kernels/concate_cache/concate_cache.h"

// This unit carries a device image of its own without kernels; the kernels
// live in concate_cache_union1_device.cpp and concate_cache_update_token_device.cpp.
#define CONCATE_CACHE_HOST_KERNELS(K)
OVRA_DEVICE_IMAGE(CONCATE_CACHE_HOST_KERNELS)

void checkContextContinous(const int64_t* strides, const int64_t* dims, int n, bool* is_continuous) noexcept {
  // Walks the axes from innermost to outermost: expected starts at 1 and is multiplied by each
  // dimension, so only a dense row-major layout passes. For dims [2,3,4,5,64] the strides must be
  // [3840,1280,320,64,1]. A size-1 axis must also carry the matching stride, and the first
  // mismatch stops the walk with false.
  int64_t expected = 1;
  for (int i = n - 1; i >= 0; --i) {
    if (strides[i] != expected) {
      *is_continuous = false;
      return;
    }
    expected *= dims[i];
  }
  *is_continuous = true;
}

namespace {

// Operation name that prefixes the check and error messages of the concatenation entry point.
constexpr const char* kOp = "ovraConcateCache";

// What ovraGetTensorDescriptorEx_v2 reports of one tensor (zeros when absent).
struct StridedTensor {
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim = 0;
  int64_t dims[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  int64_t strides[8] = {0, 0, 0, 0, 0, 0, 0, 0};
};

// A null descriptor yields the default record, so an absent prompt reads as rank 0 with zero dims
// and strides, and the later fields built from it are 0.
StridedTensor readStrided(ovraTensorDescriptor_t desc) {
  StridedTensor t;
  if (desc != nullptr) ovraGetTensorDescriptorEx_v2(desc, &t.layout, &t.dtype, &t.dim, t.dims, t.strides);
  return t;
}

// 1 + sum of (dims[i] - 1) * strides[i]: the elements from the first to the
// last one the tensor addresses. Saturates instead of wrapping.
int64_t span(const StridedTensor& t) {
  // The products are accumulated in 128 bits so that a large dimension times a large stride cannot
  // wrap. For dims [2,3] and strides [3,1] the span is 1 + 1*3 + 2*1 = 6.
  __int128 s = 1;
  for (int i = 0; i < t.dim && i < 8; ++i) s += static_cast<__int128>(t.dims[i] - 1) * t.strides[i];
  // Clamping keeps an oversized span at INT64_MAX, so the caller's "<= INT32_MAX" test still
  // rejects it instead of seeing a wrapped small value.
  if (s > INT64_MAX) return INT64_MAX;
  if (s < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(s);
}

// "<stride> * dtype_size <= INT32_MAX" compared as unsigned 64-bit products
// (a negative stride fails), without the product wrapping.
struct ByteStride {
  const char* text;
  int64_t stride;
};
// Dividing INT32_MAX by the element size avoids forming the product. For half (2 bytes) the limit
// is 1073741823, so a stride of 1073741824 fails. A negative stride cast to uint64 becomes huge
// and fails too. The message names the text of the failing row.
ovraStatus_t checkByteStrides(std::initializer_list<ByteStride> rows, size_t dtype_size) {
  for (const ByteStride& r : rows)
    OP_CHECK_MSG(static_cast<uint64_t>(r.stride) <= static_cast<uint64_t>(INT32_MAX) / dtype_size,
                 OVRA_STATUS_BAD_PARAM, kOp << " check failed: " << r.text << ". ");
  return OVRA_STATUS_SUCCESS;
}

// Passes a non-success status from a helper straight back to the caller; the do/while(0) lets it
// stand as one statement.
#define CONCATE_CACHE_RETURN_IF_FAILED(call)              \
  do {                                                    \
    const ovraStatus_t concate_cache_status_ = (call);    \
    if (concate_cache_status_ != OVRA_STATUS_SUCCESS) return concate_cache_status_; \
  } while (0)

// Union1 tasks of four cores on every cluster the context allows.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* dim, vuskFunctionType_t* func_type) {
  // Reads the core count per union from the handle's device and the cluster limit from the current
  // context, which sets how many tasks are launched in y.
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int cores = ovra_extra::runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cluster_limit = ovra_extra::runtime::getClusterLimitCapability(ctx);
  // Only four-core unions are accepted, matching the fixed x size of 4. The caller turns any other
  // status into a failed check.
  if (cores != 4) {
    LOG_ERROR << "[ovraConcateCache]: failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  *func_type = VUSK_FUNC_TYPE_UNION1;
  *dim = {4, static_cast<uint32_t>(cluster_limit), 1};
  return OVRA_STATUS_SUCCESS;
}

// The head and sequence axes (a and a + 1) of a tensor exchanged, for the record.
void setExchanged(ovraTensorDescriptor_t out, const StridedTensor& t, int a) {
  // The record is copied into local arrays so the caller's StridedTensor is left unchanged. Only
  // the descriptor written for recording sees the exchange; the kernel still receives the original
  // strides.
  int64_t dims[8], strides[8];
  for (int i = 0; i < 8; ++i) {
    dims[i] = t.dims[i];
    strides[i] = t.strides[i];
  }
  // With a = 2 on context [layer, batch, head, seq, head_size], head and seq swap places; with a =
  // 1 on prompt [batch, head, seq, head_size], the same two axes swap.
  std::swap(dims[a], dims[a + 1]);
  std::swap(strides[a], strides[a + 1]);
  ovraSetTensorDescriptorEx_v2(out, t.layout, t.dtype, t.dim, dims, strides);
}

}  // namespace

// The concatenation needs no scratch memory: the size is always 0 once the handle, context, cache
// and out pointer are non-null, and the prompt descriptor is not examined.
ovraStatus_t trelk__ovraGetConcateCacheWorkspaceSize(ovraHandle_t handle, ovraTensorDescriptor_t /*prompt_desc*/,
                                                     ovraTensorDescriptor_t context_desc,
                                                     ovraTensorDescriptor_t cache_desc, size_t* size) {
  OP_CHECK("ovraGetConcateCacheWorkspaceSize", handle != NULL);
  OP_CHECK("ovraGetConcateCacheWorkspaceSize", context_desc != NULL);
  OP_CHECK("ovraGetConcateCacheWorkspaceSize", cache_desc != NULL);
  OP_CHECK("ovraGetConcateCacheWorkspaceSize", size != NULL);
  *size = 0;
  return OVRA_STATUS_SUCCESS;
}

// Checks run in a fixed order: descriptors, then ranks and dtypes, innermost strides, shapes and
// ranges, spans and byte strides, and only then the data pointers. The concatenation is queued
// next, then the optional count update.
ovraStatus_t trelk__ovraConcateCache(ovraHandle_t handle, ovraTensorDescriptor_t prompt_desc, const void* prompt,
                                     ovraTensorDescriptor_t prompt_valid_token_desc, const void* prompt_valid_token,
                                     ovraTensorDescriptor_t context_desc, const void* context,
                                     ovraTensorDescriptor_t context_valid_token_desc, const void* context_valid_token,
                                     ovraTensorDescriptor_t cache_desc, void* cache,
                                     ovraTensorDescriptor_t cache_valid_token_desc, void* cache_valid_token,
                                     bool update_token, void* workspace, size_t workspace_size) {
  OP_CHECK(kOp, handle != nullptr);
  OP_CHECK(kOp, context_desc != nullptr);
  OP_CHECK(kOp, context_valid_token_desc != nullptr);
  OP_CHECK(kOp, cache_desc != nullptr);
  OP_CHECK(kOp, cache_valid_token_desc != nullptr);

  const StridedTensor context_t = readStrided(context_desc), cache_t = readStrided(cache_desc);
  const StridedTensor context_token_t = readStrided(context_valid_token_desc);
  const StridedTensor cache_token_t = readStrided(cache_valid_token_desc);
  const StridedTensor prompt_t = readStrided(prompt_desc), prompt_token_t = readStrided(prompt_valid_token_desc);
  const bool has_prompt = prompt_desc != nullptr;
  const bool has_prompt_valid_token = prompt_valid_token_desc != nullptr;
  // The prompt and its valid-token descriptor must be given together or both left null.
  OP_CHECK(kOp, has_prompt == has_prompt_valid_token);

  const int context_desc_dim = context_t.dim, cache_desc_dim = cache_t.dim;
  const int context_valid_token_desc_dim = context_token_t.dim, cache_valid_token_desc_dim = cache_token_t.dim;
  const int prompt_desc_dim = prompt_t.dim, prompt_valid_token_desc_dim = prompt_token_t.dim;
  // Context is rank 5 and cache rank 6. The count tensors are rank 1, and the prompt is rank 4
  // when present.
  OP_CHECK(kOp, context_desc_dim == 5);
  OP_CHECK(kOp, cache_desc_dim == 6);
  OP_CHECK(kOp, context_valid_token_desc_dim == 1);
  OP_CHECK(kOp, cache_valid_token_desc_dim == 1);
  if (has_prompt) {
    OP_CHECK(kOp, prompt_desc_dim == 4);
    OP_CHECK(kOp, prompt_valid_token_desc_dim == 1);
  }

  const ovraDataType_t cache_desc_dtype = cache_t.dtype, context_desc_dtype = context_t.dtype;
  const ovraDataType_t context_valid_token_desc_dtype = context_token_t.dtype;
  const ovraDataType_t cache_valid_token_desc_dtype = cache_token_t.dtype;
  // Cache data is float or half; context, and prompt when present, must share that dtype. Every
  // count tensor is int32.
  OP_CHECK(kOp, cache_desc_dtype == OVRA_DTYPE_FLOAT || cache_desc_dtype == OVRA_DTYPE_HALF);
  OP_CHECK(kOp, context_valid_token_desc_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, cache_valid_token_desc_dtype == OVRA_DTYPE_INT32);
  OP_CHECK(kOp, context_desc_dtype == cache_desc_dtype);

  const int64_t* prompt_dimStride = prompt_t.strides;
  const int64_t* context_dimStride = context_t.strides;
  const int64_t* cache_dimStride = cache_t.strides;
  if (has_prompt) {
    OP_CHECK_NOTE(kOp, prompt_dimStride[3] == 1, "the last dimension of prompt must be continuous");
  }
  // The stride record below fills ctx_hs_stride and che_hs_stride with a literal 1; these checks
  // make that equal to the real innermost strides.
  OP_CHECK_NOTE(kOp, context_dimStride[4] == 1, "the last dimension of context must be continuous");
  OP_CHECK_NOTE(kOp, cache_dimStride[5] == 1, "the last dimension of cache must be continuous");
  // The kernels take every size as an int: a cache dimension beyond it would
  // be cut to its low bits.
  bool cache_dims_fit_int = true;
  for (int i = 0; i < 6; ++i) cache_dims_fit_int = cache_dims_fit_int && cache_t.dims[i] <= INT32_MAX;
  OP_CHECK(kOp, cache_dims_fit_int);

  bool is_continuous = false;
  // Only the context's layout is tested. The result goes to the kernel as is_continuous and is
  // recorded as "head_first".
  checkContextContinous(context_dimStride, context_t.dims, 5, &is_continuous);

  // All sizes come from the cache shape. The context supplies its sequence length (axis 3) and the
  // prompt its own (axis 2), or 0 without a prompt, which is what the capacity check adds.
  const int layer = static_cast<int>(cache_t.dims[0]), batch = static_cast<int>(cache_t.dims[1]);
  const int beam = static_cast<int>(cache_t.dims[2]), head_num = static_cast<int>(cache_t.dims[3]);
  const int cache_seq_len = static_cast<int>(cache_t.dims[4]), head_size = static_cast<int>(cache_t.dims[5]);
  const int context_seq_len = static_cast<int>(context_t.dims[3]);
  const int prompt_seq_len = has_prompt ? static_cast<int>(prompt_t.dims[2]) : 0;
  VLOG(5) << "layer:            " << layer;
  VLOG(5) << "batch:            " << batch;
  VLOG(5) << "beam:             " << beam;
  VLOG(5) << "head_num:         " << head_num;
  VLOG(5) << "head_size:        " << head_size;
  if (has_prompt) {
    VLOG(5) << "prompt_seq_len:   " << prompt_seq_len;
  }
  VLOG(5) << "context_seq_len:  " << context_seq_len;
  VLOG(5) << "cache_seq_len:    " << cache_seq_len;
  VLOG(5) << "has_prompt:       " << has_prompt;
  VLOG(5) << "update_token:     " << update_token;
  VLOG(5) << "dtype:            " << static_cast<int>(cache_desc_dtype);
  VLOG(5) << "is_continuous:    " << is_continuous;

  const int64_t* context_desc_dims = context_t.dims;
  const int64_t* context_valid_token_desc_dims = context_token_t.dims;
  const int64_t* cache_valid_token_desc_dims = cache_token_t.dims;
  // Context must match the cache on layer, batch, head count and head size. It has no beam axis,
  // so the same context rows go to every beam.
  OP_CHECK(kOp, context_desc_dims[0] == layer);
  OP_CHECK(kOp, context_desc_dims[1] == batch);
  OP_CHECK(kOp, context_desc_dims[2] == head_num);
  OP_CHECK(kOp, context_desc_dims[4] == head_size);
  OP_CHECK(kOp, context_valid_token_desc_dims[0] == batch);
  OP_CHECK(kOp, cache_valid_token_desc_dims[0] == batch);
  if (has_prompt) {
    const int64_t* prompt_desc_dims = prompt_t.dims;
    const int64_t* prompt_valid_token_desc_dims = prompt_token_t.dims;
    const ovraDataType_t prompt_desc_dtype = prompt_t.dtype, prompt_valid_token_desc_dtype = prompt_token_t.dtype;
    OP_CHECK(kOp, prompt_desc_dims[0] == batch);
    OP_CHECK(kOp, prompt_desc_dims[1] == head_num);
    OP_CHECK(kOp, prompt_desc_dims[3] == head_size);
    OP_CHECK(kOp, prompt_valid_token_desc_dims[0] == batch);
    OP_CHECK(kOp, prompt_desc_dtype == cache_desc_dtype);
    OP_CHECK(kOp, prompt_valid_token_desc_dtype == OVRA_DTYPE_INT32);
  }
  // Kernel-side limits: at least one layer, batch item and beam, 1 to 128 heads, and 16 to 256
  // elements per head.
  OP_CHECK(kOp, layer > 0);
  OP_CHECK(kOp, batch > 0);
  OP_CHECK(kOp, beam > 0);
  OP_CHECK(kOp, head_num >= 1);
  OP_CHECK(kOp, head_num <= 128);
  OP_CHECK(kOp, head_size >= 16);
  OP_CHECK(kOp, head_size <= 256);
  OP_CHECK(kOp, context_seq_len > 0);
  OP_CHECK(kOp, cache_seq_len > 0);

  size_t dtype_size = 0;
  // The element size found here is the divisor for every byte-stride check that follows.
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(cache_desc_dtype, &dtype_size),
                        "ovraGetSizeOfDataType(cache_desc_dtype, &dtype_size)", __FILE__, __LINE__);

  // Without a prompt its strides read as 0 (and the kernel does not read them).
  const ovraConcateCacheStridesStruct tensor_strides = {
      prompt_dimStride[0],  prompt_dimStride[1],  prompt_dimStride[2],  prompt_dimStride[3], context_dimStride[0],
      context_dimStride[1], context_dimStride[2], context_dimStride[3], 1,                   cache_dimStride[0],
      cache_dimStride[1],   cache_dimStride[2],   cache_dimStride[3],   cache_dimStride[4],  1};

  // A prompt's addressed range must fit an int, its sequence must be non-empty, and its head and
  // sequence strides must fit in bytes.
  if (has_prompt) {
    const int64_t prompt_elems = span(prompt_t);
    OP_CHECK(kOp, prompt_elems <= INT32_MAX);
    OP_CHECK(kOp, prompt_seq_len > 0);
    CONCATE_CACHE_RETURN_IF_FAILED(checkByteStrides(
        {{"tensor_strides.pmt_hd_stride * dtype_size <= INT32_MAX", tensor_strides.pmt_hd_stride},
         {"tensor_strides.pmt_sq_stride * dtype_size <= INT32_MAX", tensor_strides.pmt_sq_stride}},
        dtype_size));
  }
  // Context gets the same int range test. The cache length must then strictly exceed context plus
  // prompt rows: 128 > 100 + 27 passes, while 100 + 28 fails because the sum equals 128.
  const int64_t context_elems = span(context_t);
  OP_CHECK(kOp, context_elems <= INT32_MAX);
  // The sum in 64 bits: two long inputs must not wrap past the capacity test.
  OP_CHECK_MSG(int64_t{cache_seq_len} > int64_t{context_seq_len} + prompt_seq_len, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: cache_seq_len > context_seq_len + prompt_seq_len. ");
  // Byte limits cover the context's head and sequence strides and the cache's beam, head and
  // sequence strides. The cache's layer and batch strides are not in this list.
  CONCATE_CACHE_RETURN_IF_FAILED(
      checkByteStrides({{"tensor_strides.ctx_hd_stride * dtype_size <= INT32_MAX", tensor_strides.ctx_hd_stride},
                        {"tensor_strides.ctx_sq_stride * dtype_size <= INT32_MAX", tensor_strides.ctx_sq_stride},
                        {"tensor_strides.che_bm_stride * dtype_size <= INT32_MAX", tensor_strides.che_bm_stride},
                        {"tensor_strides.che_hd_stride * dtype_size <= INT32_MAX", tensor_strides.che_hd_stride},
                        {"tensor_strides.che_sq_stride * dtype_size <= INT32_MAX", tensor_strides.che_sq_stride}},
                       dtype_size));

  // Buffers are checked only after all shape checks, so a descriptor mismatch is reported first.
  // Without a prompt, its data and count pointers must both be null.
  OP_CHECK(kOp, context != nullptr);
  OP_CHECK(kOp, context_valid_token != nullptr);
  OP_CHECK(kOp, cache != nullptr);
  OP_CHECK(kOp, cache_valid_token != nullptr);
  if (has_prompt) {
    OP_CHECK(kOp, prompt != nullptr);
    OP_CHECK(kOp, prompt_valid_token != nullptr);
  } else {
    OP_CHECK(kOp, prompt == nullptr);
    OP_CHECK(kOp, prompt_valid_token == nullptr);
  }
  // The workspace is never read, but a nonzero size still requires a pointer.
  if (workspace_size != 0) {
    OP_CHECK(kOp, workspace != nullptr);
  }

  // Both launches use this queue, so the count update is queued behind the concatenation.
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // Placeholder values; policyFunc overwrites both before the launch.
  vuskDim3_t dim = {4, 1, 1};
  vuskFunctionType_t func_type = VUSK_FUNC_TYPE_UNION1;
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &dim, &func_type));

  // The two record-only descriptors (exchanged head and sequence axes) are
  // made only when this call records; they outlive the recording bracket.
  ovra_extra::OwnedDescriptor prompt_record_desc, context_record_desc;
  // Recording happens only when the scope is active. The owned descriptors are declared before it
  // so they outlive the serialization.
  ovra_extra::gen_case::GenCaseScope rec("concate_cache", "CONCATE_CACHE");
  if (rec) {
    ovraTensorDescriptor_t prompt_rec = prompt_desc, context_rec = context_desc;
    // For a non-dense context, both the context and prompt descriptors are recorded with head and
    // sequence exchanged. A dense context records them as passed.
    if (!is_continuous) {
      ovraCreateTensorDescriptor(&context_record_desc.desc);
      context_rec = context_record_desc.desc;
      setExchanged(context_rec, context_t, 2);
      if (has_prompt) {
        ovraCreateTensorDescriptor(&prompt_record_desc.desc);
        prompt_rec = prompt_record_desc.desc;
        setExchanged(prompt_rec, prompt_t, 1);
      }
    }
    rec.handle(handle);
    // Entries flagged true are recorded as inputs with their value ranges. The two flagged false
    // below record the cache and its counts as outputs.
    rec.data(true, "prompt", prompt, prompt_rec, 0.5, -0.5, "UNIFORM", false);
    rec.data(true, "prompt_token", prompt_valid_token, prompt_valid_token_desc, 10.0, -10.0, "UNIFORM", true);
    rec.data(true, "context", context, context_rec, 0.5, -0.5, "UNIFORM", false);
    rec.data(true, "context_token", context_valid_token, context_valid_token_desc, 10.0, -10.0, "UNIFORM", true);
    rec.data(true, "cache", cache, cache_desc, 0.5, -0.5, "UNIFORM", false);
    rec.data(true, "cache_token", cache_valid_token, cache_valid_token_desc, 10.0, -10.0, "UNIFORM", true);
    rec.data(false, "cache", cache, cache_desc, 0.5, -0.5, "UNIFORM", false);
    rec.data(false, "cache_token", cache_valid_token, cache_valid_token_desc, 0.0, 0.0, "UNIFORM", false);
    rec.param("has_prompt", has_prompt).param("update_cache_token", update_token).param("head_first", is_continuous);
    rec.testParam(true, true, true, 0.f, 0.f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  // A refused concatenation ends the call: the counts are then not advanced.
  VLOG(5) << "[ovraConcateCache]: qdxConcateCache<<<{" << 4 << "," << dim.y << "," << 1 << "}>>>";
  // Launches a union1 grid of 4 by the cluster limit chosen by policyFunc. The cache dtype is
  // passed so the kernel picks float or half handling.
  const ovra_extra::LaunchConfig cfg{dim, func_type, queue};
  CHECK_KERNEL_LAUNCH(cfg,
                      "(qdxConcateCache<<<dim, func_type, queue>>>(layer, batch, beam, head_num, head_size, "
                      "prompt_seq_len, context_seq_len, cache_seq_len, prompt, prompt_valid_token, context, "
                      "context_valid_token, cache, cache_valid_token, dtype, has_prompt, is_continuous, "
                      "tensor_strides))",
                      qdxConcateCache, layer, batch, beam, head_num, head_size, prompt_seq_len, context_seq_len,
                      cache_seq_len, prompt, prompt_valid_token, context, context_valid_token, cache,
                      cache_valid_token, cache_desc_dtype, has_prompt, is_continuous, tensor_strides);
  // The count update runs as a single block. The const count pointers are cast to int* for the
  // kernel signature, and without a prompt its count pointer is null.
  if (update_token) {
    VLOG(5) << "[ovraConcateCache]: qdxUpdateToken<<<{" << 1 << "," << 1 << "," << 1 << "}>>>";
    const ovra_extra::LaunchConfig block{{1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue};
    CHECK_KERNEL_LAUNCH(block,
                        "(qdxUpdateToken<<<{1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue>>>(batch, prompt_valid_token, "
                        "context_valid_token, cache_valid_token))",
                        qdxUpdateToken, batch, static_cast<int*>(const_cast<void*>(prompt_valid_token)),
                        static_cast<int*>(const_cast<void*>(context_valid_token)), static_cast<int*>(cache_valid_token));
  }
  return OVRA_STATUS_SUCCESS;
}
