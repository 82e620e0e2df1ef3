// Beam rearrangement: the key-value caches follow the beams a beam-search
// step chose, caches in one tensor or in buffers of their own (whose
// addresses the split form uploads into the workspace first).
#include "kernels/transformer_beam_rearrange/transformer_beam_rearrange.h"

#include <vector>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/operator_helpers.h"
#include "core/decoding_policy.h"

namespace {

// Name given to every OP_CHECK in the shared path.
constexpr const char* kOp = "ovraTransformerBeamRearrange";

// Four cores per cluster (otherwise a line of its own), then the union
// mapping with twelve clusters as three Union4 tasks.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* dim, vuskFunctionType_t* func_type) {
  return ovra_extra::decoding::unionPolicy(handle, ovra_extra::decoding::Twelve::kThreeUnion4,
                                           "[ovraTransformerBeamRearrange]: failed to choose kernel to launch.",
                                           nullptr, dim, func_type);
}

}  // namespace

// Shared body of both public entries. When caches are continuous, dimension 0 counts the caches,
// and c shifts every later index by one.
ovraStatus_t transformerBeamRearrange(ovraHandle_t handle, ovraTensorDescriptor_t best_beams_desc,
                                      const void* best_beams, ovraTensorDescriptor_t nframe_desc, const void* nframe,
                                      void* caches_qdx, int caches_num, ovraTensorDescriptor_t cache_desc,
                                      ovraTensorDescriptor_t best_beam_cache_desc, void* best_beam_cache,
                                      bool caches_are_continuos) {
  // The handle is checked before readHandle reads it.
  OP_CHECK(kOp, handle);
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  // Returns early with whatever status refuse7R gives for this device's architecture.
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, ovra_extra::runtime::getArch(facts.device)));
  OP_CHECK(kOp, cache_desc != nullptr);
  OP_CHECK(kOp, best_beam_cache_desc != nullptr);
  OP_CHECK(kOp, best_beams_desc != nullptr);
  OP_CHECK(kOp, nframe_desc != nullptr);
  OP_CHECK(kOp, caches_qdx != nullptr);
  OP_CHECK(kOp, best_beam_cache != nullptr);
  OP_CHECK(kOp, best_beams != nullptr);
  OP_CHECK(kOp, nframe != nullptr);

  using ovra_extra::readTensor;
  using ovra_extra::TensorView;
  const TensorView cache = readTensor(cache_desc);
  // For example, a continuous cache [kv, batch, beam, heads, seq, head_size] has 6 dims; the split
  // form drops the leading kv.
  const int c = caches_are_continuos ? 1 : 0;
  const int cache_dim = cache.dim;
  const int* d = cache.dims;
  // The continuous entry passes caches_num -1, which is never read because kv_num comes from d[0].
  const int kv_num = caches_are_continuos ? d[0] : caches_num;
  // One dimension fewer means heads are merged into a single hidden dimension.
  OP_CHECK(kOp, cache_dim == 5 + caches_are_continuos || cache_dim == 4 + caches_are_continuos);
  const bool merge_head = cache_dim == 4 + c;
  const int batch_size = d[c], beam_size = d[c + 1];
  OP_CHECK(kOp, batch_size > 0);
  OP_CHECK(kOp, beam_size > 0);
  OP_CHECK(kOp, beam_size <= 16);
  // Returns before the dtype checks, recording and launch.
  if (beam_size == 1) return OVRA_STATUS_SUCCESS;  // one beam: nothing to rearrange
  const ovraDataType_t cache_dtype = cache.dtype;
  OP_CHECK(kOp, cache_dtype == OVRA_DTYPE_FLOAT || cache_dtype == OVRA_DTYPE_HALF);
  const TensorView beams_cache = readTensor(best_beam_cache_desc);
  const ovraDataType_t best_beam_cache_dtype = beams_cache.dtype;
  OP_CHECK(kOp, best_beam_cache_dtype == OVRA_DTYPE_INT8);
  const TensorView beams = readTensor(best_beams_desc);
  const ovraDataType_t best_beams_dtype = beams.dtype;
  OP_CHECK(kOp, best_beams_dtype == OVRA_DTYPE_INT8);
  const TensorView frame = readTensor(nframe_desc);
  const ovraDataType_t nframe_dtype = frame.dtype;
  OP_CHECK(kOp, nframe_dtype == OVRA_DTYPE_INT32);
  const int best_beam_cache_dim = beams_cache.dim, best_beams_dim = beams.dim, nframe_dim = frame.dim;
  OP_CHECK(kOp, best_beam_cache_dim == 3);
  OP_CHECK(kOp, best_beams_dim == 2);
  OP_CHECK(kOp, nframe_dim == 1);
  // With merged heads, head_num stays 1 and head_size carries the whole hidden size, up to 4096.
  int head_num = 1, seq_length = 0, head_size = 0;
  if (!merge_head) {
    head_num = d[c + 2];
    seq_length = d[c + 3];
    head_size = d[c + 4];
    OP_CHECK(kOp, head_num > 0);
    OP_CHECK(kOp, head_num <= 32);
    OP_CHECK(kOp, head_size > 0);
    OP_CHECK(kOp, head_size <= 128);
  } else {
    seq_length = d[c + 2];
    const int hidden_size = d[c + 3];
    OP_CHECK(kOp, hidden_size > 0);
    OP_CHECK(kOp, hidden_size <= 4096);
    head_size = hidden_size;
  }
  // Each element count must fit a signed 32-bit int.
  OP_CHECK(kOp, ovraGetTensorElementNum(cache_desc) <= (2147483647));
  OP_CHECK(kOp, ovraGetTensorElementNum(best_beams_desc) <= (2147483647));
  OP_CHECK(kOp, ovraGetTensorElementNum(best_beam_cache_desc) <= (2147483647));
  OP_CHECK(kOp, kv_num > 0);
  OP_CHECK(kOp, kv_num <= 1024);
  OP_CHECK(kOp, seq_length > 0);
  OP_CHECK(kOp, seq_length <= 10240);
  const int* best_beam_cache_dims = beams_cache.dims;
  const int* best_beams_dims = beams.dims;
  const int* nframe_dims = frame.dims;
  // Group count comes from dimension 1 of best_beam_cache, at most 60 and at most seq_length.
  const int ngroup = best_beam_cache_dims[1];
  OP_CHECK(kOp, ngroup > 0);
  OP_CHECK(kOp, ngroup <= seq_length);
  OP_CHECK(kOp, ngroup <= 60);
  OP_CHECK(kOp, best_beam_cache_dims[0] == batch_size);
  OP_CHECK(kOp, best_beam_cache_dims[2] == beam_size);
  OP_CHECK(kOp, best_beams_dims[0] == batch_size);
  OP_CHECK(kOp, best_beams_dims[1] == beam_size);
  OP_CHECK(kOp, nframe_dims[0] == 1);
  vuskDim3_t dim = {1, 1, 1};
  vuskFunctionType_t func_type = VUSK_FUNC_TYPE_UNION1;
  // A policy failure surfaces through OP_CHECK under this operation's name.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &dim, &func_type));

  ovra_extra::gen_case::GenCaseScope rec("transformer_beam_rearrange", "TRANSFORMER_BEAM_REARRANGE");
  if (rec) {
    rec.handle(handle);
    std::vector<int64_t> all_dims;
    // Split caches are recorded as one tensor with caches_num prepended to the buffer's dims.
    if (!caches_are_continuos) {
      // All caches as one tensor of caches_num x the buffer's shape. Its data
      // pointer stays NULL: the workspace holds addresses, not cache data,
      // so no data dump may read that many elements from it.
      const ovra_extra::TensorViewV2 wide = ovra_extra::readTensorV2(cache_desc);
      all_dims.push_back(caches_num);
      all_dims.insert(all_dims.end(), wide.dims, wide.dims + wide.dim);
      rec.data(true, "input1", nullptr, static_cast<int>(all_dims.size()), all_dims.data(), cache_dtype, cache.layout,
               0.5, -0.5);
    } else {
      rec.input("input1", caches_qdx, cache_desc, 0.5, -0.5);
    }
    rec.input("input2", best_beam_cache, best_beam_cache_desc, beam_size - 1.0, 0.0);
    rec.input("input3", best_beams, best_beams_desc, beam_size - 1.0, 0.0);
    rec.input("nframe", nframe, nframe_desc, seq_length, 1.0);
    // The split output is likewise recorded by shape only, with a split_caches flag.
    if (!caches_are_continuos) {
      rec.data(false, "output", nullptr, static_cast<int>(all_dims.size()), all_dims.data(), cache_dtype,
               cache.layout, 0.0, 0.0);
      rec.param("split_caches", "true");
    } else {
      rec.output("output", caches_qdx, cache_desc);
    }
    rec.output("beams_cache_output", best_beam_cache, best_beam_cache_desc);
    rec.param("batch_size", batch_size)
        .param("beam_size", beam_size)
        .param("head_num", head_num)
        .param("head_size", head_size)
        .param("seq_len", seq_length)
        .param("kv_num", kv_num)
        .param("ngroup", ngroup)
        .param("merge_head", merge_head ? "true" : "false");
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{dim, func_type, facts.queue};
  // In the split form, caches_qdx is the workspace holding the cache addresses.
  CHECK_KERNEL_LAUNCH(cfg, "qdxBeamRearrange<<<dim, func_type, queue>>>", qdxBeamRearrange, batch_size, beam_size,
                      head_num, seq_length, head_size, caches_qdx, best_beam_cache, best_beams, nframe, ngroup,
                      kv_num, cache_dtype, caches_are_continuos);
  return OVRA_STATUS_SUCCESS;
}

// Eight bytes per cache address: 10 caches need 80 bytes.
ovraStatus_t trelk__ovraGetTransformerBeamRearrangeWorkspaceSize(ovraHandle_t handle, int caches_num,
                                                                 size_t* size_workspace) {
  constexpr const char* kQuery = "ovraGetTransformerBeamRearrangeWorkspaceSize";
  OP_CHECK(kQuery, handle != NULL);
  OP_CHECK(kQuery, size_workspace != nullptr);
  OP_CHECK(kQuery, caches_num > 0);
  OP_CHECK(kQuery, caches_num <= 1024);
  *size_workspace = static_cast<size_t>(caches_num) * 8;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraTransformerBeamRearrange(ovraHandle_t handle, ovraTensorDescriptor_t best_beams_desc,
                                                 const void* best_beams, ovraTensorDescriptor_t nframe_desc,
                                                 const void* nframe, ovraTensorDescriptor_t cache_desc,
                                                 void* caches_qdx, ovraTensorDescriptor_t best_beam_cache_desc,
                                                 void* best_beam_cache) {
  // Continuous form: caches_num is passed as -1 and the continuous flag as true.
  return transformerBeamRearrange(handle, best_beams_desc, best_beams, nframe_desc, nframe, caches_qdx, -1,
                                  cache_desc, best_beam_cache_desc, best_beam_cache, true);
}

ovraStatus_t trelk__ovraTransformerBeamRearrangeWithSplitedCache(ovraHandle_t handle, void* workspace,
                                                                 ovraTensorDescriptor_t best_beams_desc,
                                                                 const void* best_beams,
                                                                 ovraTensorDescriptor_t nframe_desc,
                                                                 const void* nframe,
                                                                 ovraTensorDescriptor_t cache_desc,
                                                                 void** caches_array, int caches_num,
                                                                 ovraTensorDescriptor_t best_beam_cache_desc,
                                                                 void* best_beam_cache) {
  constexpr const char* kSplit = "ovraTransformerBeamRearrangeWithSplitedCache";
  OP_CHECK(kSplit, handle != nullptr);
  vuskQueue_t queue = nullptr;
  // Queue for the address upload below.
  ovraGetQueue(handle, &queue);
  OP_CHECK(kSplit, caches_array != nullptr);
  OP_CHECK(kSplit, workspace != nullptr);
  OP_CHECK(kSplit, caches_num > 0);
  OP_CHECK(kSplit, caches_num <= 1024);
  // A failed upload (a workspace too small for the addresses, among others)
  // logs its line and returns EXECUTION_FAILED.
  RUNTIME_CALL_CHECK(vuskMemcpyAsync(workspace, caches_array, sizeof(void *) * caches_num, queue,
                                     vuskMemTransDir_t::vuskMemcpyHostToDev));
  // The workspace, now filled with the addresses, stands in for caches_qdx, and the continuous
  // flag is false.
  return transformerBeamRearrange(handle, best_beams_desc, best_beams, nframe_desc, nframe, workspace, caches_num,
                                  cache_desc, best_beam_cache_desc, best_beam_cache, false);
}
