// Masked softmax: argument checks, mask classification, test-case recording,
// launch configuration and the launch of one kernel instance (with the
// cast and triangle-mask pre-pass of operation 2 for a zero or infinite
// scale). What the kernels compute: docs/kernels.md.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/operator_helpers.h"
#include "kernels/masked_softmax/masked_softmax_kernels.h"
#include "kernels/masked_softmax/softmax_host_common.h"

namespace {

namespace fn = ovra_extra::host;
using ovra_extra::LaunchCheck;
using ovra_extra::LaunchConfig;

// This prefix starts the operator's check messages and log lines.
constexpr const char* kOp = "[ovraMaskedSoftmax]";
// The base library's cast code for HALF to FLOAT.
constexpr int kCastHalfToFloat = 120;
// Rows longer than this take the smaller tuning constant N.
constexpr uint32_t kShortRow = 608;

// Everything the launch needs, as the checks left it.
struct Plan {
  // The handle and descriptors are kept so that the pre-pass can call ovraCastDataType.
  ovraHandle_t handle;
  ovraMaskedSoftmaxOp_t op;
  float scale;
  ovraTensorStruct* x_desc;
  const void* x;
  const void* mask;
  ovraTensorStruct* y_desc;
  void* y;
  ovraDataType_t input_dtype, output_dtype;
  // These are the folded sizes: outer is the product of every dimension before the last two, H is
  // the third-from-last extent, F the second-from-last and T the last.
  uint32_t outer, H, F, T;
  MaskMode_t mask_mode;
  uint32_t cores;  // per cluster, non-zero
};

// What one launch of a softmax family takes, after the pre-pass.
struct Launch {
  // Operation and scale may be rewritten by the pre-pass of operation 2. arch stays 0 until it is
  // read just before the launch.
  ovraMaskedSoftmaxOp_t op;
  MaskMode_t mode;
  void* output;
  void* input;
  void* mask;
  uint32_t outer, H, F, T;
  float scale;
  int arch;
};

// Operations 1, 3 and 5 read a mask. All other operations must be given a null mask descriptor and
// a null pointer.
bool takesMask(ovraMaskedSoftmaxOp_t op) {
  return op == OVRA_MASKED_SOFTMAX_VALUE_MASK || op == OVRA_MASKED_SOFTMAX_MASKED_FILL ||
         op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
}

// The recorded masked_impl of an operation: its value, except that 2 and 3 swap.
const char* recordedImpl(ovraMaskedSoftmaxOp_t op) {
  // The index is the operation's value, which the checks keep in 0 to 5 before recording. For
  // example, operation 2 is recorded as "3".
  static const char* const kImpl[] = {"0", "1", "3", "2", "4", "5"};
  return kImpl[op];
}

// The mask shape rule of the operation, on extents aligned to the right of x
// in arrays of 8 (leading 1s): operation 1 broadcasts, 3 needs x's shape, 5
// x's shape with the heads extent 1 allowed.
bool maskShapeFits(ovraMaskedSoftmaxOp_t op, const int* input_dims, int input_dim, const int* mask_dims,
                   int mask_dim) {
  // Both shapes are right-aligned into eight slots padded with 1. For example, x {2, 8, 16, 64}
  // and mask {16, 64} become ...,2,8,16,64 and ...,1,1,16,64.
  int d[8], e[8];
  for (int i = 0; i < 8; ++i) d[i] = e[i] = 1;
  for (int i = 0; i < input_dim; ++i) d[8 - input_dim + i] = input_dims[i];
  for (int i = 0; i < mask_dim; ++i) e[8 - mask_dim + i] = mask_dims[i];
  // Slot 5 holds the third-from-last extent, which is H, for both 4-D and 5-D inputs.
  constexpr int kHeads = 8 - 3;
  for (int i = 0; i < 8; ++i) {
    const bool equal = e[i] == d[i];
    // For example, with x {2, 8, 16, 64}, a mask {2, 1, 16, 64} fits operation 5 and operation 1
    // but not operation 3.
    const bool fits = op == OVRA_MASKED_SOFTMAX_VALUE_MASK               ? equal || e[i] == 1
                      : op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF && i == kHeads ? equal || e[i] == 1
                                                                                     : equal;
    if (!fits) return false;
  }
  return true;
}

// N of the masked-fill family: 64 for short rows, else 16 on arch 592 and 32 elsewhere.
int fillTuning(uint32_t T, int arch) { return T <= kShortRow ? 64 : arch == 592 ? 16 : 32; }

// The softmax family's mask has the input element type Ti; the fill family's mask is bool and it
// also takes H.
template <typename To, typename Ti>
using SoftmaxStub = void(To*, Ti*, Ti*, uint32_t, uint32_t, uint32_t, float);
template <typename To, typename Ti>
using FillStub = void(To*, Ti*, bool*, uint32_t, uint32_t, uint32_t, uint32_t, float);

// The instance of QDXUnion1KernelMaskedSoftmax for operations 0, 1, 2 and 4.
template <typename To, typename Ti>
SoftmaxStub<To, Ti>* softmaxInstance(const Launch& l) {
  // Every instance here uses MASK_T except operation 1 with a full mask, which takes MASK_BHFT.
  switch (l.op) {
    case OVRA_MASKED_SOFTMAX_NO_MASK:
      return &QDXUnion1KernelMaskedSoftmax<To, Ti, long, OVRA_MASKED_SOFTMAX_NO_MASK, MASK_T, 64>;
    case OVRA_MASKED_SOFTMAX_VALUE_MASK:
      return l.mode == MASK_BHFT
                 ? &QDXUnion1KernelMaskedSoftmax<To, Ti, long, OVRA_MASKED_SOFTMAX_VALUE_MASK, MASK_BHFT, 64>
                 : &QDXUnion1KernelMaskedSoftmax<To, Ti, long, OVRA_MASKED_SOFTMAX_VALUE_MASK, MASK_T, 64>;
    case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK:
      return &QDXUnion1KernelMaskedSoftmax<To, Ti, long, OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, MASK_T, 64>;
    case OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF:
      // Only the 16-bit pairs have instances. int offsets while the output
      // spans fewer than 2^31 bytes.
      if constexpr (std::is_same<To, Ti>::value && sizeof(To) == 2) {
        constexpr ovraMaskedSoftmaxOp_t kOp4 = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF;
        // The output must stay under 2^30 elements of 2 bytes each, that is under 2^31 bytes, for
        // int offsets to be used.
        const bool small = static_cast<uint32_t>(l.outer * l.F * l.T) < (uint32_t{1} << 30);
        // This choice follows the same 608 boundary as fillTuning. Rows up to kShortRow take N 64,
        // and longer rows, up to 2048, take N 32.
        if (l.T <= kShortRow)
          return small ? &QDXUnion1KernelMaskedSoftmax<To, Ti, int, kOp4, MASK_T, 64>
                       : &QDXUnion1KernelMaskedSoftmax<To, Ti, long, kOp4, MASK_T, 64>;
        return small ? &QDXUnion1KernelMaskedSoftmax<To, Ti, int, kOp4, MASK_T, 32>
                     : &QDXUnion1KernelMaskedSoftmax<To, Ti, long, kOp4, MASK_T, 32>;
      }
      return nullptr;
    default:
      return nullptr;
  }
}

// The instance of QDXUnion1KernelMaskedFillSoftmax for operations 3 and 5.
template <typename To, typename Ti>
FillStub<To, Ti>* fillInstance(const Launch& l) {
  constexpr ovraMaskedSoftmaxOp_t kOp3 = OVRA_MASKED_SOFTMAX_MASKED_FILL;
  constexpr ovraMaskedSoftmaxOp_t kOp5 = OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;
  // n is computed for every call but is only used for operation 5.
  const int n = fillTuning(l.T, l.arch);
  // Operation 3 has a single instance: full mask and N 64.
  if (l.op == kOp3) return &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp3, MASK_BHFT, 64>;
  if (l.op != kOp5) return nullptr;
  // The mask mode picks between the two operation-5 families, and n picks the instance within that
  // family.
  if (l.mode == MASK_B1FT) {
    return n == 64   ? &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_B1FT, 64>
           : n == 32 ? &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_B1FT, 32>
                     : &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_B1FT, 16>;
  }
  return n == 64   ? &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_BHFT, 64>
         : n == 32 ? &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_BHFT, 32>
                   : &QDXUnion1KernelMaskedFillSoftmax<To, Ti, kOp5, MASK_BHFT, 16>;
}

// Launches the chosen instance of the element types (To, Ti).
template <typename To, typename Ti>
ovraStatus_t launchSoftmax(const LaunchConfig& cfg, const Launch& l) {
  To* out = static_cast<To*>(l.output);
  Ti* in = static_cast<Ti*>(l.input);
  // Operations 3 and 5 take the bool-mask family with H. Every other operation takes the softmax
  // family, whose mask pointer is reinterpreted as Ti.
  if (l.op == OVRA_MASKED_SOFTMAX_MASKED_FILL || l.op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF) {
    return ovra_extra::launchKernel(cfg, LaunchCheck::kChecked, "QDXUnion1KernelMaskedFillSoftmax", fillInstance<To, Ti>(l),
                                    out, in, static_cast<bool*>(l.mask), l.outer, l.H, l.F, l.T, l.scale);
  }
  return ovra_extra::launchKernel(cfg, LaunchCheck::kChecked, "QDXUnion1KernelMaskedSoftmax", softmaxInstance<To, Ti>(l),
                                  out, in, static_cast<Ti*>(l.mask), l.outer, l.F, l.T, l.scale);
}

// The element types of an (input, output) pair: (FLOAT, FLOAT), (HALF,
// FLOAT), (HALF, HALF), (BFLOAT16, BFLOAT16).
ovraStatus_t launchForPair(ovraDataType_t input_dtype, ovraDataType_t output_dtype, const LaunchConfig& cfg,
                           const Launch& l) {
  // These are the same four pairs the argument checks admit. The last branch can only be reached
  // with a type pair the checks reject.
  if (input_dtype == OVRA_DTYPE_FLOAT && output_dtype == OVRA_DTYPE_FLOAT) return launchSoftmax<float, float>(cfg, l);
  if (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_FLOAT) return launchSoftmax<float, half>(cfg, l);
  if (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) return launchSoftmax<half, half>(cfg, l);
  if (input_dtype == OVRA_DTYPE_BFLOAT16 && output_dtype == OVRA_DTYPE_BFLOAT16)
    return launchSoftmax<__kesh_bfloat16, __kesh_bfloat16>(cfg, l);
  LOG_ERROR << kOp << " no kernel for input data type " << getNameOfDataType(input_dtype) << " with output data type "
            << getNameOfDataType(output_dtype) << ".";
  return OVRA_STATUS_NOT_SUPPORTED;
}

// Device facts, the pre-pass of operation 2 and the launch.
ovraStatus_t launchMaskedSoftmax(const Plan& p, const fn::HandleFacts& facts) {
  // rows counts every softmax row: outer times F.
  const uint32_t rows = p.outer * p.F;
  const uint32_t cores = p.cores;
  const uint32_t limit = static_cast<uint32_t>(ovra_extra::runtime::getClusterLimitCapability(facts.ctx));
  // No more clusters than it takes to give every row a core of its own.
  const vuskDim3_t dim = {cores, std::min(limit, (cores + rows - 1) / cores), 1};
  VLOG(3) << "Launch Kernel QDXUnion1KernelMaskedSoftmax Union1"
          << "<<<" << dim.x << ", " << dim.y << ", " << 1 << ">>>";
  const LaunchConfig cfg{dim, VUSK_FUNC_TYPE_UNION1, facts.queue};

  // arch is 0 here and is filled in just before the launch.
  Launch l{p.op, p.mask_mode, p.y, const_cast<void*>(p.x), const_cast<void*>(p.mask),
           p.outer, p.H, p.F, p.T, p.scale, 0};
  ovraDataType_t input_dtype = p.input_dtype;
  // Operation 2 with a zero or infinite scale: the triangle mask is applied
  // into y first, then the plain softmax runs over y.
  const bool degenerate = std::isinf(p.scale) || -10000.0 / static_cast<double>(p.scale) ==
                                                     -std::numeric_limits<double>::infinity();
  if (p.op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK && (p.scale == 0.f || degenerate)) {
    // When the types differ, x is first cast into y, so that the mask and the softmax both work on
    // y in the output type.
    if (p.input_dtype != p.output_dtype) {
      const ovraStatus_t cast = ovraCastDataType(p.handle, p.x_desc, p.x, kCastHalfToFloat, p.y_desc, p.y);
      OP_CHECK_MSG(cast == OVRA_STATUS_SUCCESS, cast,
                   kOp << " check failed: OVRA_STATUS_SUCCESS == ovraCastDataType(handle, x_desc, x, 120, y_desc, y). ");
      l.input = p.y;
      input_dtype = p.output_dtype;
    }
    // The kernel reads from l.input, which is x unless the cast moved the data into y, and writes
    // the masked values into y.
    CHECK_KERNEL_LAUNCH(cfg, "QDXUnion1TriMask", QDXUnion1TriMask, l.input, p.y, p.outer, p.F, p.T, 0, p.scale,
                        p.output_dtype);
    // The rest runs as a plain softmax over y in place, with scale 1. Because input_dtype now
    // equals the output type, a same-type pair is chosen.
    l.op = OVRA_MASKED_SOFTMAX_NO_MASK;
    l.scale = 1.0f;
    l.input = p.y;
  }
  // The architecture that selects N comes from ovraGetDevice on the handle, not from facts.
  JXdevice device = 0;
  ovraGetDevice(p.handle, &device);
  l.arch = ovra_extra::runtime::getArch(device);
  return launchForPair(input_dtype, p.output_dtype, cfg, l);
}

// The checks run in this order: descriptors, shapes and types, the empty-tensor exit, mask checks,
// size limits, pointers, device, recording and then the launch.
ovraStatus_t basicMaskedSoftmax(ovraHandle_t handle, ovraMaskedSoftmaxOp_t masked_softmax_op, int axis, float scale,
                                ovraTensorStruct* x_desc, const void* x, ovraTensorStruct* mask_desc,
                                const void* mask, ovraTensorStruct* y_desc, void* y) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, x_desc != NULL);
  OP_CHECK(kOp, y_desc != NULL);
  const uint64_t input_elements = ovraGetTensorElementNum(x_desc);
  const fn::TensorShape in = fn::readTensor(x_desc), out = fn::readTensor(y_desc);
  const int input_dim = in.dim, output_dim = out.dim;
  const int* input_dims = in.dims;
  const int* output_dims = out.dims;
  const ovraDataType_t input_dtype = in.dtype, output_dtype = out.dtype;
  const ovraTensorLayout_t input_layout = in.layout, output_layout = out.layout;

  // Together these limits allow only 4-D or 5-D input, and y must have x's shape exactly.
  OP_CHECK(kOp, input_dim >= 4);
  OP_CHECK(kOp, output_dim <= 5);
  OP_CHECK(kOp, output_dim == input_dim);
  for (int i = 0; i < input_dim; ++i) OP_CHECK(kOp, input_dims[i] == output_dims[i]);
  // Operation 4 has instances only for the two 16-bit same-type pairs.
  if (masked_softmax_op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF) {
    OP_CHECK("[ovraMaksedSoftmax]", (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) ||
                                        (input_dtype == OVRA_DTYPE_BFLOAT16 && output_dtype == OVRA_DTYPE_BFLOAT16));
  } else {
    OP_CHECK(kOp, (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_HALF) ||
                      (input_dtype == OVRA_DTYPE_BFLOAT16 && output_dtype == OVRA_DTYPE_BFLOAT16) ||
                      (input_dtype == OVRA_DTYPE_HALF && output_dtype == OVRA_DTYPE_FLOAT) ||
                      (input_dtype == OVRA_DTYPE_FLOAT && output_dtype == OVRA_DTYPE_FLOAT));
  }
  OP_CHECK(kOp, input_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, output_layout == OVRA_LAYOUT_ARRAY);
  // The operation value must be at most 5 before it indexes recordedImpl or picks an instance.
  OP_CHECK(kOp, masked_softmax_op <= OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF);
  // Negative values name no operation and have no kernel.
  OP_CHECK(kOp, masked_softmax_op >= OVRA_MASKED_SOFTMAX_NO_MASK);
  // The softmax runs over the last axis, which may be written as -1.
  OP_CHECK(kOp, axis == -1 || axis == input_dim - 1);
  // An empty input returns before the mask descriptor or any data pointer is examined.
  if (input_elements == 0) {
    VLOG(5) << "ovraMaskedSoftmax: Skip zero element tensor!";
    return OVRA_STATUS_SUCCESS;
  }

  // Folded sizes: outer = every dimension before the last two.
  uint32_t outer = 1;
  // For example, x {2, 8, 16, 64} gives outer 16, H 8, F 16 and T 64.
  for (int i = 0; i < input_dim - 2; ++i) outer *= static_cast<uint32_t>(input_dims[i]);
  const uint32_t H = static_cast<uint32_t>(input_dims[input_dim - 3]);
  const uint32_t F = static_cast<uint32_t>(input_dims[input_dim - 2]);
  const uint32_t T = static_cast<uint32_t>(input_dims[input_dim - 1]);

  // MASK_T is kept for operations without a mask.
  MaskMode_t mask_mode = MASK_T;
  if (takesMask(masked_softmax_op)) {
    OP_CHECK(kOp, mask_desc != NULL);
    const uint64_t mask_elements = ovraGetTensorElementNum(mask_desc);
    const fn::TensorShape m = fn::readTensor(mask_desc);
    const int mask_dim = m.dim;
    const int* mask_dims = m.dims;
    const ovraTensorLayout_t mask_layout = m.layout;
    const ovraDataType_t mask_dtype = m.dtype;
    OP_CHECK(kOp, mask_dim <= input_dim);
    OP_CHECK(kOp, mask_layout == OVRA_LAYOUT_ARRAY);
    // A value mask holds numbers of x's element type, while the fill operations take a bool mask.
    if (masked_softmax_op == OVRA_MASKED_SOFTMAX_VALUE_MASK) {
      OP_CHECK(kOp, mask_dtype == input_dtype);
    } else {
      OP_CHECK(kOp, mask_dtype == OVRA_DTYPE_BOOL);
    }
    const bool can_broadcast = maskShapeFits(masked_softmax_op, input_dims, input_dim, mask_dims, mask_dim);
    OP_CHECK(kOp, can_broadcast);
    // The last mask dimension is read next: a mask without dimensions has none.
    OP_CHECK(kOp, mask_dim >= 1);
    // The mask's last extent must match T even when the other extents broadcast.
    OP_CHECK(kOp, mask_dims[mask_dim - 1] == input_dims[input_dim - 1]);
    if (masked_softmax_op != OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF) {
      // For operations 1 and 3, the mask must be one row of T elements or the full tensor, because
      // their instances read only those two layouts.
      const bool is_mask_T = mask_elements / T == 1;
      const bool is_mask_BHFT = mask_elements == input_elements;
      OP_CHECK(kOp, is_mask_T || is_mask_BHFT);
    }
    const bool full_mask = mask_elements == input_elements;
    // For example, operation 5 with x {2, 8, 16, 64} and mask {2, 1, 16, 64} has 2048 of 16384
    // elements, which is not full, so the mode is MASK_B1FT.
    mask_mode = full_mask ? MASK_BHFT : masked_softmax_op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF ? MASK_B1FT : MASK_T;
  }
  // The element count must fit the kernels' 32-bit offsets.
  OP_CHECK(kOp, ovraGetTensorElementNum(x_desc) <= INT32_MAX);
  // Operations 4 and 5 accept rows up to 2048. Every other operation is limited to kShortRow.
  if (masked_softmax_op == OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF) {
    OP_CHECK_MSG(input_dims[input_dim - 1] <= 2048, OVRA_STATUS_BAD_PARAM,
                 "[ovraMskedSoftmax] for OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF check failed: "
                 "input_dims[input_dim - 1] <= 2048. The last dimension is bigger than the threshold.");
  } else if (masked_softmax_op == OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF) {
    OP_CHECK_MSG(input_dims[input_dim - 1] <= 2048, OVRA_STATUS_BAD_PARAM,
                 "[ovraMskedSoftmax] for OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF check failed: "
                 "input_dims[input_dim - 1] <= 2048. The last dimension is bigger than the threshold.");
  } else {
    OP_CHECK_MSG(input_dims[input_dim - 1] <= 608, OVRA_STATUS_BAD_PARAM,
                 "[ovraMskedSoftmax] check failed: input_dims[input_dim - 1] <= 608. The last dimension is bigger "
                 "than the threshold.");
  }
  // Data pointers are checked only after every shape check has passed.
  OP_CHECK(kOp, x != NULL);
  OP_CHECK(kOp, y != NULL);
  if (takesMask(masked_softmax_op)) {
    OP_CHECK(kOp, mask != NULL);
  } else {
    OP_CHECK(kOp, mask_desc == NULL);
    OP_CHECK(kOp, mask == NULL);
  }
  const fn::HandleFacts facts = fn::readHandle(handle);
  const ovraStatus_t arch_status = ovra_extra::softmax::checkArch(kOp, facts.device);
  if (arch_status != OVRA_STATUS_SUCCESS) return arch_status;
  // In place, x and y share one buffer, so the input and output types must be the same.
  if (y == x) {
    OP_CHECK_MSG(input_dtype == output_dtype, OVRA_STATUS_BAD_PARAM,
                 "When the inplace operation is enabled, input_dtype should "
                     << "be equal to output_dtype. But now, check failed: input_dtype:" << static_cast<int>(input_dtype)
                     << " == output_dtype:" << static_cast<int>(output_dtype) << ". ");
  }
  // Checked before anything is recorded: the launch divides by it.
  const uint32_t cores = static_cast<uint32_t>(ovra_extra::runtime::getCoreNumOfEachUnionCapability(facts.device));
  const ovraStatus_t cores_status = ovra_extra::softmax::checkCoresPerCluster(kOp, cores);
  if (cores_status != OVRA_STATUS_SUCCESS) return cores_status;

  // Recording happens after all checks and before the launch. The mask is drawn from [-0.15,
  // 1.15].
  ovra_extra::gen_case::GenCaseScope rec("masked_softmax", "MASKED_SOFTMAX");
  if (rec) {
    rec.handle(handle);
    rec.input("x", x, x_desc, 0.15, -0.15);
    if (takesMask(masked_softmax_op)) rec.input("mask", mask, mask_desc, 1.15, -0.15);
    rec.output("y", y, y_desc);
    rec.param("masked_impl", recordedImpl(masked_softmax_op))
        .param("axis", std::to_string(axis))
        .param("scale", scale)
        .param("x_inplace", y == x ? "1" : "0");
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // The field order matches Plan's declaration.
  const Plan plan{handle,      masked_softmax_op, scale, x_desc, x, mask, y_desc, y, input_dtype,
                  output_dtype, outer,            H,     F,      T, mask_mode, cores};
  return launchMaskedSoftmax(plan, facts);
}

}  // namespace

// This public entry point wraps the checks and the launch, then translates the resulting status.
ovraStatus_t trelk__ovraMaskedSoftmax(ovraHandle_t handle, ovraMaskedSoftmaxOp_t masked_softmax_op, int axis,
                                      float scale, const ovraTensorDescriptor_t x_desc, const void* x,
                                      const ovraTensorDescriptor_t mask_desc, const void* mask,
                                      const ovraTensorDescriptor_t y_desc, void* y) {
  // Any status other than success logs one Error line before it is returned.
  const ovraStatus_t st = basicMaskedSoftmax(handle, masked_softmax_op, axis, scale, x_desc, x, mask_desc, mask, y_desc, y);
  if (st == OVRA_STATUS_SUCCESS) return OVRA_STATUS_SUCCESS;
  LOG_ERROR << kOp
            << " check failed: OVRA_STATUS_SUCCESS == basicMaskedSoftmax(handle, masked_softmax_op, axis, scale, "
               "x_desc, x, mask_desc, mask, y_desc, y). ";
  // Failed checks (the arch gate included) answer BAD_PARAM; a launch that
  // could not be made keeps its own status.
  return st == OVRA_STATUS_MISMATCH ? OVRA_STATUS_BAD_PARAM : st;
}
