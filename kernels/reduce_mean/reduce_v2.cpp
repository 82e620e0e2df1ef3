// Reduce mean: the axis fold, the workspace size, the pipeline launcher and
// its five cases (1-D, short-left 1-D, 2-D, short-left 3-D, general 3-D),
// the quantisation record and the test-case record.
#include <algorithm>

#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/reduce_mean/reduce_mean.h"

namespace ovra_extra {
namespace reduce_mean {

// Case order matters, because later tests would also match earlier shapes. [3, 30000, 1] is
// short-left 1-D, since that test runs before the 2-D test that would otherwise catch it. [8,
// 30000, 1] is 2-D, [2, 2000, 100] is short-left 3-D, and any shape with mid below 2 falls through
// to general 3-D.
ReduceMeanCase chooseCase(uint32_t left, uint32_t mid, uint32_t right) {
  if (mid >= 2 && left == 1 && right == 1) return ReduceMeanCase::k1D;
  if (mid >= 20961 && left <= 4 && right == 1) return ReduceMeanCase::kShortLeft1D;
  if (mid >= 2 && (left == 1 || right == 1)) return ReduceMeanCase::k2D;
  // When mid >= 2, shapes reaching this test have neither left nor right equal to 1. So it only
  // takes left of at most 4, with either a long mid and a short right, or a mid of 2..319 and a
  // right of at least 16377.
  if (left <= 4 && ((mid >= 1960 && right <= 320) || (mid >= 2 && mid <= 319 && right >= 16377)))
    return ReduceMeanCase::kShortLeft3D;
  return ReduceMeanCase::k3D;
}

// Index of the data type in every kernel table and in kDtypeNames. Any other type gets -1, which
// the launcher turns into OVRA_STATUS_NOT_SUPPORTED before a table is read.
int kernelSlot(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_HALF: return 0;
    case OVRA_DTYPE_FLOAT: return 1;
    case OVRA_DTYPE_INT8: return 2;
    default: return -1;
  }
}

namespace {

// ---- kernel tables: one instance per data type, in kernelSlot order ----------------------------
using Kernel1D = void(void*, void*, void*, void*, unsigned int, unsigned int, unsigned int, float, float, float,
                      ovraReduceIndices_t, quantizeInfo);
using Kernel2D = void(void*, void*, void*, void*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                      bool, float, float, float, ovraReduceOp_t, ovraReduceIndices_t, quantizeInfo);
using Kernel3D = void(char*, char*, char*, unsigned int, unsigned int, unsigned int, unsigned int, unsigned int,
                      unsigned int, float, float, float, ovraReduceOp_t, ovraReduceIndices_t, quantizeInfo);

// Builds three entries per family in kernelSlot order: half 0, float 1, signed char 2. Each entry
// pairs the stub's address with a name made by stringising the family. Adding a data type means
// extending kernelSlot, this macro and kDtypeNames together.
#define REDUCE_MEAN_ENTRIES(FAMILY)                                             \
  {{&FAMILY<half, float>, #FAMILY "<half, float>"},                             \
   {&FAMILY<float, float>, #FAMILY "<float, float>"},                           \
   {&FAMILY<signed char, float>, #FAMILY "<signed char, float>"}}
const KernelTableEntry<Kernel1D> k1DKernels[3] = REDUCE_MEAN_ENTRIES(QDXUnion1ReduceMean1DPipelineMeanValue);
const KernelTableEntry<Kernel2D> k2DKernels[3] = REDUCE_MEAN_ENTRIES(QDXUnion1ReduceMean2DPipelineMeanValue);
const KernelTableEntry<Kernel3D> k3DLargeLeftKernels[3] =
    REDUCE_MEAN_ENTRIES(QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue);
const KernelTableEntry<Kernel3D> k3DGeneralKernels[3] =
    REDUCE_MEAN_ENTRIES(QDXUnion1ReduceMean3DPipelineGeneralMeanValue);
#undef REDUCE_MEAN_ENTRIES

const char* const kDtypeNames[3] = {"OVRA_DTYPE_HALF", "OVRA_DTYPE_FLOAT", "OVRA_DTYPE_INT8"};

// Text of the launch call, handed to CHECK_KERNEL_LAUNCH alongside the stub. It is only a string;
// the arguments actually passed are the ones listed at each call site.
const char* const k1DLaunchText =
    "(QDXUnion1ReduceMean1DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
    "(void *)new_output, (void *)new_index, (void *)new_workspace, mid, split_mid, block_mid, pnorm, alpha, beta, "
    "reduce_mean_desc->tensor_indices, quantize_info))";
// The left and right forms differ only in which values become the kernel's n and split: left with
// split_left, or right with split_right. This matches run2D's two calls.
const char* const k2DLeftLaunchText =
    "(QDXUnion1ReduceMean2DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
    "(void *)new_output, (void *)new_index, (void *)new_workspace, left, mid, split_left, split_mid, block_mid, "
    "trans_input, pnorm, alpha, beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, "
    "quantize_info))";
const char* const k2DRightLaunchText =
    "(QDXUnion1ReduceMean2DPipelineMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (void *)new_input, "
    "(void *)new_output, (void *)new_index, (void *)new_workspace, right, mid, split_right, split_mid, block_mid, "
    "trans_input, pnorm, alpha, beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, "
    "quantize_info))";
const char* const k3DLargeLeftLaunchText =
    "(QDXUnion1ReduceMean3DPipelineLargeLeftMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (char *)new_input, "
    "(char *)new_output, (char *)new_index, left, mid, right, left_block, mid_block, right_block, pnorm, alpha, "
    "beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, quantize_info))";
const char* const k3DGeneralLaunchText =
    "(QDXUnion1ReduceMean3DPipelineGeneralMeanValue<T1, T2><<<k_dim, k_type, queue>>>( (char *)new_input, "
    "(char *)new_output, (char *)new_index, left, mid, right, left_block, mid_block, right_block, pnorm, alpha, "
    "beta, reduce_mean_desc->reduce_op, reduce_mean_desc->tensor_indices, quantize_info))";

// What the launcher hands to every case body.
struct CaseArgs {
  ovraContext* handle;
  const char* api;
  vuskQueue_t queue;
  // Held as char* so row and slice offsets can be added in bytes using input_dtsize.
  char* input;
  char* output;
  void* index;
  void* workspace;
  uint32_t left, mid, right;
  float pnorm, alpha, beta;
  ovraReduceOp_t reduce_op;
  ovraReduceIndices_t tensor_indices;
  quantizeInfo quantize_info;
  // LRAM bytes left after the reserve, from getReduceMeanRamSpaceSize. The split and block helpers
  // size their blocks against this value.
  uint32_t lram_space;
  ovraDataType_t input_dtype;
  // Bytes per input element. run1D and run2D also use it to step through the output, which holds
  // the same type.
  uint64_t input_dtsize;
  int slot;  // kernelSlot(input_dtype)
};

// left is passed separately because run2D logs 1 per slice, while a.left holds the number of
// slices.
void logShape(const CaseArgs& a, uint32_t left) {
  VLOG(5) << "input dtype:" << kDtypeNames[a.slot] << ", compute dtype:" << "OVRA_DTYPE_FLOAT";
  VLOG(5) << "left:" << left << ", mid:" << a.mid << ", right:" << a.right;
}

// The 1-D case (one launch) and the short-left 1-D case (one launch per row).
ovraStatus_t run1D(const CaseArgs& a, uint32_t rows) {
  // k_dim and k_type start as one Union1 task, and the 1-D policy then sets them from mid.
  // split_mid starts at the policy's x extent and block_mid at 0; both are handed by name to the
  // split helper.
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  OVRA_RETURN_IF_FAILED(policyFunctionReduceMean1D(a.handle, &k_dim, &k_type, a.mid));
  unsigned int split_mid = k_dim.x, block_mid = 0;
  getReduceMean1DSplitAndBlock(a.handle, a.left, a.lram_space, a.mid, split_mid, block_mid, a.reduce_op,
                               a.input_dtype, OVRA_DTYPE_FLOAT, a.tensor_indices);
  // A block_mid still at 0 after the helper means no block fits in lram_space, so the call is
  // refused before any launch.
  OP_CHECK_MSG(block_mid > 0, OVRA_STATUS_NOT_SUPPORTED,
               a.api << ": an LRAM space of " << a.lram_space << " bytes leaves no room for a block.");
  const LaunchConfig cfg{k_dim, k_type, a.queue};
  // rows is 1 for the 1-D case and left for short-left 1-D, and each launch reduces one row of mid
  // elements to one output element. Example: for half input with mid = 30000, row 2 starts 2 *
  // 30000 * 2 = 120000 bytes into the input and writes at byte 4 of the output. All launches share
  // one workspace and one queue.
  for (uint32_t row = 0; row < rows; ++row) {
    logShape(a, a.left);
    VLOG(5) << "split_mid:" << split_mid << ", block_mid:" << block_mid;
    VLOG(5) << "Launch Kernel QDXUnion1ReduceMean1DPipeline" << "MeanValue";
    CHECK_KERNEL_LAUNCH(cfg, k1DLaunchText, k1DKernels[a.slot].stub,
                        static_cast<void*>(a.input + uint64_t{row} * a.mid * a.input_dtsize),
                        static_cast<void*>(a.output + uint64_t{row} * a.input_dtsize), a.index, a.workspace, a.mid,
                        split_mid, block_mid, a.pnorm, a.alpha, a.beta, a.tensor_indices, a.quantize_info);
  }
  return OVRA_STATUS_SUCCESS;
}

// The 2-D case (one launch, left form for right = 1, else right form) and the
// short-left 3-D case (one right-form launch per slice of [mid, right]).
ovraStatus_t run2D(const CaseArgs& a, bool slices) {
  // For slices, the policy is given left = 1, the shape of a single [mid, right] slice, because
  // each launch covers only one slice.
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  OVRA_RETURN_IF_FAILED(policyFunctionReduceMean2D(a.handle, &k_dim, &k_type, slices ? 1 : a.left, a.mid, a.right));
  // split_left and split_right both start at the policy's y extent, block_mid at the whole mid and
  // kernel_mode at 2. The helper receives them by name, and kernel_mode is only logged here.
  unsigned int split_left = k_dim.y, split_right = k_dim.y, split_mid = 1, block_mid = a.mid, kernel_mode = 2;
  getReduceMean2DSplitAndBlock(a.handle, a.left, a.mid, a.right, a.lram_space, 0, split_left, split_mid,
                               split_right, block_mid, kernel_mode, a.reduce_op, a.input_dtype, OVRA_DTYPE_FLOAT,
                               a.tensor_indices);
  // For slices, there are left launches, each over a one-row shape. Otherwise there is a single
  // launch with the folded left.
  const uint32_t count = slices ? a.left : 1;
  const uint32_t left = slices ? 1 : a.left;
  // In the 2-D case, left >= 2 implies right = 1, because chooseCase needs left or right to be 1
  // and sends left = right = 1 to 1-D. That shape takes the left form with n = left. Every other
  // shape, including every slice, takes the right form with n = right.
  const bool trans_input = left >= 2;
  const LaunchConfig cfg{k_dim, k_type, a.queue};
  for (uint32_t s = 0; s < count; ++s) {
    logShape(a, left);
    VLOG(5) << "split_left:" << split_left << ", split_mid:" << split_mid << ", split_right:" << split_right
            << ", block_mid:" << block_mid;
    VLOG(5) << "kernel_mode:" << kernel_mode;
    VLOG(5) << "Launch Kernel QDXUnion1ReduceMean2DPipeline" << "MeanValue";
    // Slice s starts s * mid * right elements into the input and s * right elements into the
    // output. Example: for float with mid = 2000 and right = 100, slice 1 reads from byte 800000
    // and writes from byte 400.
    void* new_input = a.input + uint64_t{s} * a.mid * a.right * a.input_dtsize;
    void* new_output = a.output + uint64_t{s} * a.right * a.input_dtsize;
    if (trans_input) {
      CHECK_KERNEL_LAUNCH(cfg, k2DLeftLaunchText, k2DKernels[a.slot].stub, new_input, new_output, a.index,
                          a.workspace, left, a.mid, split_left, split_mid, block_mid, trans_input, a.pnorm, a.alpha,
                          a.beta, a.reduce_op, a.tensor_indices, a.quantize_info);
    } else {
      CHECK_KERNEL_LAUNCH(cfg, k2DRightLaunchText, k2DKernels[a.slot].stub, new_input, new_output, a.index,
                          a.workspace, a.right, a.mid, split_right, split_mid, block_mid, trans_input, a.pnorm,
                          a.alpha, a.beta, a.reduce_op, a.tensor_indices, a.quantize_info);
    }
  }
  return OVRA_STATUS_SUCCESS;
}

// The general 3-D case: LargeLeft for kernel mode 1, General for modes 2 and 3.
ovraStatus_t run3D(const CaseArgs& a) {
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // The 3-D policy sets k_dim and k_type from the whole shape. The three blocks and kernel_mode
  // all start at 1 before getReduceMean3DBlock receives them.
  OVRA_RETURN_IF_FAILED(policyFunctionReduceMean3D(a.handle, &k_dim, &k_type, a.left, a.mid, a.right));
  unsigned int left_block = 1, mid_block = 1, right_block = 1, kernel_mode = 1;
  getReduceMean3DBlock(a.handle, a.left, a.mid, a.right, a.lram_space, 0, left_block, mid_block, right_block,
                       kernel_mode, a.reduce_op, a.input_dtype, OVRA_DTYPE_FLOAT, a.tensor_indices);
  logShape(a, a.left);
  VLOG(5) << "left_block:" << left_block << ", mid_block:" << mid_block << ", right_block:" << right_block;
  // A zero in any block means lram_space cannot hold one, so the call is refused before the
  // launch.
  OP_CHECK_MSG(left_block > 0 && mid_block > 0 && right_block > 0, OVRA_STATUS_NOT_SUPPORTED,
               a.api << ": an LRAM space of " << a.lram_space << " bytes leaves no room for a block.");
  // Mode 1 picks the LargeLeft family, and any other mode the helper leaves picks General. Both
  // take the same arguments, so only the table entry and the launch text differ.
  const bool large_left = kernel_mode == 1;
  VLOG(5) << "Launch Kernel QDXUnion1ReduceMean3DPipeline" << (large_left ? "LargeLeft" : "General") << "MeanValue";
  const KernelTableEntry<Kernel3D>& kernel = (large_left ? k3DLargeLeftKernels : k3DGeneralKernels)[a.slot];
  const LaunchConfig cfg{k_dim, k_type, a.queue};
  // index is passed as char* to match the 3-D signature. Neither 3-D family takes the workspace.
  CHECK_KERNEL_LAUNCH(cfg, large_left ? k3DLargeLeftLaunchText : k3DGeneralLaunchText, kernel.stub, a.input,
                      a.output, static_cast<char*>(a.index), a.left, a.mid, a.right, left_block, mid_block,
                      right_block, a.pnorm, a.alpha, a.beta, a.reduce_op, a.tensor_indices, a.quantize_info);
  return OVRA_STATUS_SUCCESS;
}

// The fold of a call whose axes passed the axis check; axes that are not one
// run are refused.
struct Fold {
  // Each extent starts at 1 because reduceMeanParseAxis multiplies dimensions into left, mid and
  // right rather than assigning them.
  unsigned int left = 1, mid = 1, right = 1;
};
// desc.axis reaches reduceMeanParseAxis by value, so its sorting leaves the descriptor unchanged.
// A discontinuous fold returns OVRA_STATUS_BAD_PARAM with f still all ones.
ovraStatus_t foldAxes(const char* api, ovraTensorStruct* input_desc, const ovraReduceMeanStruct& desc, Fold& f) {
  bool discontinuous = false;
  reduceMeanParseAxis(input_desc, desc.axis, f.left, f.mid, f.right, discontinuous);
  OP_CHECK_MSG(!discontinuous, OVRA_STATUS_BAD_PARAM, api << ": reduce discontinuous axis is not supported now.");
  return OVRA_STATUS_SUCCESS;
}

// Workspace bytes of the fold's case on the handle's device and the calling
// thread's context: the query's answer and the compute path's requirement.
uint64_t workspaceBytes(ovraContext* handle, const ovraReduceMeanStruct& desc, const Fold& f) {
  // The element size is fixed at 4, the float compute type, whatever the input type. Asking for
  // indices sets the flag that doubles the size, and both short-left cases are enabled, as in
  // chooseCase. The size query and the launcher both call this, so a workspace of the queried size
  // passes the launch check on the same device.
  const LaunchFacts facts = readLaunchFacts(handle);
  const unsigned int indices = desc.tensor_indices != OVRA_REDUCE_NO_INDICES ? 1 : 0;
  return getReduceMeanNewWorkspaceSize(f.left, f.mid, f.right, 4, indices, facts.clusters, facts.cores, true, true);
}

// The fixed-point record the kernels receive.
quantizeInfo makeQuantizeInfo(ovraContext* handle, ovraReduceMeanCastMode_t cast_mode, ovraDataType_t input_dtype,
                              ovraTensorStruct* input_desc, ovraTensorStruct* output_desc) {
  // Starts from the neutral record and then fills both position, scale and offset triples from the
  // tensor descriptors.
  const quantizeInfo neutral = {0, 1.0f, 0, 0, 1.0f, 0, 0};
  quantizeInfo q = neutral;
  ovraGetTensorDescriptorPositionScaleAndOffset(input_desc, &q.a_position, &q.a_scale, &q.a_offset);
  ovraGetTensorDescriptorPositionScaleAndOffset(output_desc, &q.c_position, &q.c_scale, &q.c_offset);
  const bool floating = input_dtype == OVRA_DTYPE_HALF || input_dtype == OVRA_DTYPE_FLOAT;
  // Symmetric offline mode keeps the positions and scales but zeroes both offsets. No-quantize
  // mode, and bypass with half or float input, discard what was read and use the neutral record.
  // Any other mode, such as bypass with int8 input, keeps the descriptors' values.
  if (cast_mode == OVRA_REDUCE_MEAN_OFFLINE_SYMMETRIC_QUANTIZE) {
    q.a_offset = q.c_offset = 0;
  } else if (cast_mode == OVRA_REDUCE_MEAN_NO_QUANTIZE ||
             (cast_mode == OVRA_REDUCE_MEAN_BYPASS_QUANTIZE && floating)) {
    q = neutral;
  }
  // The round mode is set after the possible reset, so a neutral record still carries it. It stays
  // half-to-even if the handle query leaves it unchanged.
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  ovraGetQuantizeRoundMode(handle, &round_mode);
  q.round_mode = static_cast<int>(round_mode);
  return q;
}

}  // namespace
}  // namespace reduce_mean
}  // namespace ovra_extra

using namespace ovra_extra;
using namespace ovra_extra::reduce_mean;

void reduceMeanParseAxis(ovraTensorStruct* input_desc, std::vector<int> axis, unsigned int& left, unsigned int& mid,
                         unsigned int& right, bool& discontinuous) {
  // discontinuous is reset here, but left, mid and right are only multiplied, so callers must pass
  // them in as 1 (see Fold).
  discontinuous = false;
  ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int n = 0;
  int dims[OVRA_DIM_MAX] = {0, 0, 0, 0, 0, 0, 0, 0};
  ovraGetTensorDescriptor(input_desc, &layout, &dtype, &n, dims);
  // Clamping the reported rank to 0..OVRA_DIM_MAX keeps every loop below inside the fixed-size
  // arrays.
  n = std::min(std::max(n, 0), OVRA_DIM_MAX);
  // Each listed axis once, in order.
  std::sort(axis.begin(), axis.end());
  axis.erase(std::unique(axis.begin(), axis.end()), axis.end());
  // Drop the dimensions of extent 1 and the axes on them; renumber the rest.
  int squeezed[OVRA_DIM_MAX];
  int squeezed_index[OVRA_DIM_MAX];  // squeezed position of each input dimension, -1 for extent 1
  int m = 0;
  for (int i = 0; i < n; ++i) {
    // Example: dims [2, 1, 3, 4] give squeezed [2, 3, 4] and squeezed_index [0, -1, 1, 2].
    squeezed_index[i] = dims[i] == 1 ? -1 : m;
    if (dims[i] != 1) squeezed[m++] = dims[i];
  }
  int kept[OVRA_DIM_MAX];
  int k = 0;
  for (int a : axis) {
    // Axes outside 0..n-1 and axes on extent-1 dimensions are dropped. For the shape above, axis
    // {3, 1, 2} keeps positions [1, 2].
    if (a >= 0 && a < n && squeezed_index[a] >= 0) kept[k++] = squeezed_index[a];
  }
  // The kept axes must be consecutive positions of the squeezed shape.
  for (int j = 1; j < k; ++j) {
    // Example: dims [2, 3, 4] with axis {0, 2} keep [0, 2], which has a gap, so the fold stops
    // here with left, mid and right untouched.
    if (kept[j] != kept[j - 1] + 1) {
      discontinuous = true;
      return;
    }
  }
  for (int i = 0; i < m; ++i) {
    const unsigned int d = static_cast<unsigned int>(squeezed[i]);
    // Positions before the first kept axis go to left, those up to the last kept axis go to mid,
    // and the rest go to right. With no kept axis, every dimension goes to left and mid stays 1.
    // The [2, 1, 3, 4] example folds to left = 2, mid = 12, right = 1.
    if (k == 0 || i < kept[0]) {
      left *= d;
    } else if (i <= kept[k - 1]) {
      mid *= d;
    } else {
      right *= d;
    }
  }
}

uint64_t getReduceMeanNewWorkspaceSize(unsigned int left, unsigned int mid, unsigned int right,
                                       unsigned int element_size, unsigned int indices, unsigned int cluster_num,
                                       unsigned int core_num, bool short_left_1d, bool short_left_3d) {
  // F is 2 when indices are asked for and 1 otherwise; N and K are the cluster and core counts,
  // and E is the element size. Example with 2 clusters, 4 cores, E = 4 and no indices: a 1-D fold
  // needs 2 * 4 * 1 * 4 = 32 bytes.
  const uint64_t F = uint64_t{indices} + 1, N = cluster_num, K = core_num, E = element_size;
  const uint64_t L = left, M = mid, R = right;
  if (M >= 2 && L == 1 && R == 1) return N * E * F * K;
  // The right-form 2-D case with right below mid and at most 3072 keeps right partials per core.
  // With the counts above, [1, 5000, 100] needs 2 * 4 * 100 * 1 * 4 = 3200 bytes.
  if (M >= 2 && L == 1 && R < M && R <= 3072) return N * E * R * F * K;
  if (M >= 2 && R == 1 && M >= 20961 && L <= 4 && short_left_1d) return N * E * F * K;
  // Short 2-D runs (mid at most 64) whose right exceeds mid, or whose left exceeds right, need no
  // workspace.
  if (M >= 2 && (L == 1 || R == 1) && M <= 64 && (R > M || L > R)) return 0;
  // Other 2-D folds keep max(left, right) partials per cluster, with no core factor. For example,
  // [1, 100, 500] gives 2 * 4 * 500 * 1 = 4000 bytes.
  if (M >= 2 && (L == 1 || R == 1)) return N * E * std::max(L, R) * F;
  // Left above 4 is the general 3-D case and takes no workspace. The last two tests size the two
  // short-left 3-D forms only when short_left_3d is set, and the second form only when mid is
  // above 64.
  if (L > 4) return 0;
  if (M >= 1960 && R <= 320) return short_left_3d ? N * E * R * F * K : 0;
  if (M >= 2 && M <= 319 && R >= 16377 && short_left_3d && M > 64) return N * E * R * F * K;
  return 0;
}

ovraStatus_t getReduceMeanOpWorkspaceSizeFunc(ovraContext* handle, ovraTensorStruct* input_desc,
                                              ovraTensorStruct* output_desc, ovraReduceMeanStruct* reduce_mean_desc,
                                              size_t* workspace_size_inbytes,
                                              const reduceTensorProperties& properties) {
  constexpr const char* kApi = "[ovraGetReduceMeanOpWorkspaceSize]";
  OP_CHECK(kApi, handle != NULL);
  OP_CHECK(kApi, reduce_mean_desc != NULL);
  OP_CHECK(kApi, input_desc != NULL);
  OP_CHECK(kApi, workspace_size_inbytes != NULL);
  // output_desc is required unless only indices are returned.
  if (reduce_mean_desc->tensor_indices != kIndicesOnly) OP_CHECK(kApi, output_desc != NULL);
  if (!reduceMeanAxisAndShapeCheck(kApi, reduce_mean_desc, output_desc, properties)) return OVRA_STATUS_BAD_PARAM;
  // The compute path refuses larger inputs; their fold would not fit 32 bits.
  OP_CHECK_MSG(ovraGetTensorElementNum(input_desc) <= kMaxInputElements, OVRA_STATUS_BAD_PARAM,
               kApi << ": input tensor num is to large.");
  *workspace_size_inbytes = 0;
  Fold fold;
  // The size was already written as 0, so a discontinuous-axis refusal still leaves 0 in
  // *workspace_size_inbytes.
  OVRA_RETURN_IF_FAILED(foldAxes(kApi, input_desc, *reduce_mean_desc, fold));
  *workspace_size_inbytes += static_cast<size_t>(workspaceBytes(handle, *reduce_mean_desc, fold));
  VLOG(5) << "workspace_size_inbytes : " << *workspace_size_inbytes;
  return OVRA_STATUS_SUCCESS;
}

void getReduceMeanRamSpaceSize(ovraContext* handle, unsigned int& lram, unsigned int& sram) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int lram_bytes = runtime::getLramSizeInBytes(device), sram_bytes = runtime::getSramSizeInBytes(device);
  // Both sizes are the device's figure less kLramReserve, clamped to 0 when the device reports no
  // more than the reserve.
  lram = lram_bytes > static_cast<int>(kLramReserve) ? static_cast<unsigned int>(lram_bytes) - kLramReserve : 0;
  sram = sram_bytes > static_cast<int>(kLramReserve) ? static_cast<unsigned int>(sram_bytes) - kLramReserve : 0;
}

void reduceMeanGenerateCase(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc,
                            ovraTensorStruct* input_desc, ovraTensorStruct* output_desc, float alpha, float beta,
                            const void* input, void* output, gen_case::GenCaseScope& rec) {
  // Nothing is recorded when the scope is inactive. Otherwise the handle, tensors, parameters and
  // test settings are added before a single serialize call.
  if (!rec) return;
  rec.handle(handle);
  rec.input("input", input, input_desc, 0.5, -0.5);
  rec.output("output1", output, output_desc);
  rec.param("compute_dtype", reduce_mean_desc->tensor_type)
      .param("nan_prop", reduce_mean_desc->nan_propagation)
      .param("alpha", alpha)
      .param("beta", beta)
      .param("axises", reduce_mean_desc->axis.data(), static_cast<int>(reduce_mean_desc->axis.size()));
  rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
  rec.serialize();
}

ovraStatus_t reduceMeanPipelineLaunch(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc, void* workspace,
                                      size_t workspace_size_inbytes, ovraTensorStruct* input_desc, const void* input,
                                      float pnorm, float alpha, float beta, void* indices,
                                      ovraTensorStruct* output_desc, void* output, unsigned int lram_space,
                                      const char* api, const reduceTensorProperties& properties) {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  static const ovraDataType_t kSupportedTypes[] = {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8};
  bool skip = false;
  // Shared parameter checks. If they succeed but set skip, the call ends here with nothing
  // recorded or launched.
  OVRA_RETURN_IF_FAILED(returnValueReduceMeanOpParamCheck(handle, reduce_mean_desc, workspace, workspace_size_inbytes,
                                                          input_desc, input, output_desc, output, kSupportedTypes, 3,
                                                          skip, api, reduce_mean_desc->cast_mode, properties));
  if (skip) return OVRA_STATUS_SUCCESS;

  const quantizeInfo q =
      makeQuantizeInfo(handle, reduce_mean_desc->cast_mode, properties.input_dtype, input_desc, output_desc);
  VLOG(5) << "a_position: " << q.a_position << ", a_scale: " << static_cast<double>(q.a_scale)
          << ", a_offset: " << q.a_offset << ", c_position: " << q.c_position
          << ", c_scale: " << static_cast<double>(q.c_scale) << ", c_offset: " << q.c_offset
          << ", round_mode: " << q.round_mode;

  // Written now, so a call refused below still leaves its case; the scope
  // closes the recording level on every return.
  gen_case::GenCaseScope rec("reduce_mean", "REDUCE_MEAN");
  reduceMeanGenerateCase(handle, reduce_mean_desc, input_desc, output_desc, alpha, beta, input, output, rec);

  Fold fold;
  OVRA_RETURN_IF_FAILED(foldAxes(api, input_desc, *reduce_mean_desc, fold));
  const unsigned int left = fold.left, mid = fold.mid, right = fold.right;

  // The kernels keep their partial results in the workspace the query sized.
  const uint64_t required = workspaceBytes(handle, *reduce_mean_desc, fold);
  // required comes from the same fold and formula the size query used, so this compares against
  // exactly what the query reported for this shape.
  OP_CHECK_MSG(workspace_size_inbytes >= required, OVRA_STATUS_BAD_PARAM,
               api << ": workspace_size_inbytes should be at least " << required << " bytes, but is "
                   << workspace_size_inbytes << ".");

  const int slot = kernelSlot(properties.input_dtype);
  OP_CHECK_MSG(slot >= 0, OVRA_STATUS_NOT_SUPPORTED,
               api << ": no kernel for data type " << getNameOfDataType(properties.input_dtype) << ".");
  const CaseArgs a{handle,
                   api,
                   queue,
                   static_cast<char*>(const_cast<void*>(input)),
                   static_cast<char*>(output),
                   indices,
                   workspace,
                   left,
                   mid,
                   right,
                   pnorm,
                   alpha,
                   beta,
                   reduce_mean_desc->reduce_op,
                   reduce_mean_desc->tensor_indices,
                   q,
                   lram_space,
                   properties.input_dtype,
                   properties.input_dtsize,
                   slot};
  switch (chooseCase(left, mid, right)) {
    // Short-left 1-D reuses the 1-D launch once per row of the fold.
    case ReduceMeanCase::k1D: return run1D(a, 1);
    case ReduceMeanCase::kShortLeft1D: return run1D(a, left);
    case ReduceMeanCase::k2D: return run2D(a, false);
    case ReduceMeanCase::kShortLeft3D: return run2D(a, true);
    // Every other case returns from its own runner; general 3-D breaks out and runs run3D after
    // the switch.
    case ReduceMeanCase::k3D: break;
  }
  return run3D(a);
}

ovraStatus_t reduceMeanOpFunc(ovraContext* handle, ovraReduceMeanStruct* reduce_mean_desc, void* workspace,
                              size_t workspace_size_inbytes, const void* alpha, ovraTensorStruct* input_desc,
                              const void* input, size_t /*indices_size_inbytes*/, void* indices, const void* beta,
                              ovraTensorStruct* output_desc, void* output, const reduceTensorProperties& properties) {
  // Checked first because reduce_op and pnorm are read from the descriptor right after.
  OP_CHECK("[ovraReduceMean]", reduce_mean_desc != NULL);
  const ovraReduceOp_t reduce_op = reduce_mean_desc->reduce_op;
  const float pnorm = reduce_mean_desc->pnorm;
  unsigned int lram_space = 0, sram_space = 0;
  // The LRAM space is read from the device before any other check. It is the budget run1D, run2D
  // and run3D size their blocks against.
  getReduceMeanRamSpaceSize(handle, lram_space, sram_space);
  // A NULL alpha means 1 and a NULL beta means 0. Non-NULL values are read as float whatever the
  // input type.
  const float alpha_value = alpha != NULL ? *static_cast<const float*>(alpha) : 1.0f;
  const float beta_value = beta != NULL ? *static_cast<const float*>(beta) : 0.0f;
  // Only OVRA_REDUCE_MEAN passes; any other reduce_op is refused before the launcher runs.
  OP_CHECK_MSG(reduce_op == OVRA_REDUCE_MEAN, OVRA_STATUS_BAD_PARAM,
               "[ovraReduceMean] reduce_op does not support the reduce mode now");
  return reduceMeanPipelineLaunch(handle, reduce_mean_desc, workspace, workspace_size_inbytes, input_desc, input,
                                  pnorm, alpha_value, beta_value, indices, output_desc, output, lram_space,
                                  "[ovraReduceMean]", properties);
}
