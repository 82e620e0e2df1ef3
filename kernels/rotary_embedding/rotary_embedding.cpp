// Rotary embedding: descriptor functions and the compute function: checks of
// both layouts, arch and data-type gates, test-case record and one Block
// launch from the kernel table of the layout.
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/launch_facts.h"
#include "core/operator_helpers.h"
#include "kernels/rotary_embedding/rotary_embedding_kernel.h"

// Default member values are conj off and the batch-first layout.
struct ovraRotaryEmbeddingStruct {
  bool conj = false;
  ovraSeqDataLayout_t layout = OVRA_SEQDATA_NTBC;
};

namespace {

namespace tr = ovra_extra::host;
using BsFirstEntry = ovra_extra::KernelTableEntry<ovra_extra::rotary::BsFirstKernel>;
using SeqFirstEntry = ovra_extra::KernelTableEntry<ovra_extra::rotary::SeqFirstKernel>;

// Prefix used in every check message of the compute function.
constexpr const char* kOp = "[ovraRotaryEmbedding]";
// Arch codes compared with the value getArch reports for the handle's device.
constexpr int OVRA_QDX370 = 372;
constexpr int OVRA_QDX500 = 592;

// Slots: HALF 0, FLOAT 1, BFLOAT16 2; slot 3 holds no kernel.
const BsFirstEntry RotaryEmbeddingKernelsBsFirst[4] = {
    {&QdxBlockKernelRotaryEmbeddingBsFirst<half>, "QdxBlockKernelRotaryEmbeddingBsFirst<half>"},
    {&QdxBlockKernelRotaryEmbeddingBsFirst<float>, "QdxBlockKernelRotaryEmbeddingBsFirst<float>"},
    {&QdxBlockKernelRotaryEmbeddingBsFirst<__kesh_bfloat16>, "QdxBlockKernelRotaryEmbeddingBsFirst<__kesh_bfloat16>"},
    {nullptr, "RotaryEmbeddingKernelsBsFirst[3]"},
};
// Laid out slot for slot like the batch-first table. kernel_index is at most 2, so the null slot 3
// is never launched.
const SeqFirstEntry RotaryEmbeddingKernelsSeqFirst[4] = {
    {&QdxBlockKernelRotaryEmbeddingSeqFirst<half>, "QdxBlockKernelRotaryEmbeddingSeqFirst<half>"},
    {&QdxBlockKernelRotaryEmbeddingSeqFirst<float>, "QdxBlockKernelRotaryEmbeddingSeqFirst<float>"},
    {&QdxBlockKernelRotaryEmbeddingSeqFirst<__kesh_bfloat16>, "QdxBlockKernelRotaryEmbeddingSeqFirst<__kesh_bfloat16>"},
    {nullptr, "RotaryEmbeddingKernelsSeqFirst[3]"},
};

// "<a><field>[i] == <b><field>[i]" for i in [0, 4), in ascending order.
ovraStatus_t checkEqual(const char* a, const char* b, const char* field, const int* va, const int* vb) {
  for (int i = 0; i < 4; ++i)
    OP_CHECK_MSG(va[i] == vb[i], OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: " << a << field << "[" << i << "] == " << b << field << "[" << i << "]. ");
  return OVRA_STATUS_SUCCESS;
}

// Dimensions, then strides, of two tensors, index by index.
ovraStatus_t checkSameLayout(const char* a, const tr::TensorEx& ta, const char* b, const tr::TensorEx& tb) {
  // Strides are compared only after all four dims match.
  const ovraStatus_t st = checkEqual(a, b, "_dims", ta.dims, tb.dims);
  return st != OVRA_STATUS_SUCCESS ? st : checkEqual(a, b, "_stride", ta.strides, tb.strides);
}

// Sign-extends through long before converting, so -1 becomes the largest unsigned long rather than
// 4294967295.
unsigned long widen(int v) { return static_cast<unsigned long>(static_cast<long>(v)); }

}  // namespace

ovraStatus_t trelk__ovraCreateRotaryEmbeddingDescriptor(ovraRotaryEmbeddingDescriptor_t* rotary_embedding_desc) {
  return ovra_extra::host::createDescriptor("[ovraCreateRotaryEmbeddingDescriptor]", "rotary_embedding_desc",
                                            rotary_embedding_desc);
}

ovraStatus_t trelk__ovraDestroyRotaryEmbeddingDescriptor(ovraRotaryEmbeddingDescriptor_t rotary_embedding_desc) {
  // Releases the descriptor through the shared host helper.
  return ovra_extra::host::destroyDescriptor("[ovraCreateRotaryEmbeddingDescriptor]", "rotary_embedding_desc",
                                             rotary_embedding_desc);
}

// Stores the values without checking them: the compute function validates the layout and the conj
// combination at each call.
ovraStatus_t trelk__ovraSetRotaryEmbeddingDescriptor(ovraRotaryEmbeddingDescriptor_t rotary_embedding_desc, bool conj,
                                                     ovraSeqDataLayout_t layout) {
  OP_CHECK("[ovraSetRotaryEmbeddingDescriptor]", rotary_embedding_desc != NULL);
  rotary_embedding_desc->conj = conj;
  rotary_embedding_desc->layout = layout;
  return OVRA_STATUS_SUCCESS;
}

// Steps run in order: descriptor checks, pointer checks, shape checks, the arch gate, the
// all-empty shortcut, the test-case record, then one launch.
ovraStatus_t trelk__ovraRotaryEmbedding(ovraHandle_t handle, ovraRotaryEmbeddingDescriptor_t rotary_embedding_desc,
                                        ovraTensorDescriptor_t x1_desc, const void* x1, ovraTensorDescriptor_t x2_desc,
                                        const void* x2, ovraTensorDescriptor_t cos_desc, const void* cos,
                                        ovraTensorDescriptor_t sin_desc, const void* sin, void* workspace,
                                        size_t workspace_size, ovraTensorDescriptor_t out1_desc, void* out1,
                                        ovraTensorDescriptor_t out2_desc, void* out2) {
  OP_CHECK(kOp, handle != NULL);
  OP_CHECK(kOp, rotary_embedding_desc != NULL);
  const bool conj = rotary_embedding_desc->conj;
  const ovraSeqDataLayout_t layout = rotary_embedding_desc->layout;
  OP_CHECK_MSG(layout == OVRA_SEQDATA_NTBC || layout == OVRA_SEQDATA_TNBC, OVRA_STATUS_BAD_PARAM,
               "ovraRotaryEmbedding OP Descriptor only supports OVRA_SEQDATA_NTBC and "
                   << "OVRA_SEQDATA_TNBC");
  // OVRA_SEQDATA_NTBC selects the batch-first kernels; OVRA_SEQDATA_TNBC, the only other layout
  // accepted, selects the sequence-first ones.
  const bool bs_first = layout == OVRA_SEQDATA_NTBC;
  OP_CHECK_MSG(bs_first || !conj, OVRA_STATUS_BAD_PARAM,
               "Now the OVRA_SEQDATA_TNBC method of ovraRotaryEmbedding OP only supports "
                   << "calculation of conj as false.");

  OP_CHECK(kOp, x1_desc != NULL);
  OP_CHECK(kOp, cos_desc != NULL);
  OP_CHECK(kOp, sin_desc != NULL);
  OP_CHECK(kOp, out1_desc != NULL);
  OP_CHECK(kOp, x1 != NULL);
  OP_CHECK(kOp, cos != NULL);
  OP_CHECK(kOp, sin != NULL);
  OP_CHECK(kOp, out1 != NULL);
  // Only the batch-first kernel takes x2 and out2, so they may be null in the sequence-first
  // layout.
  if (bs_first) {
    OP_CHECK(kOp, x2_desc != NULL);
    OP_CHECK(kOp, out2_desc != NULL);
    OP_CHECK(kOp, x2 != NULL);
    OP_CHECK(kOp, out2 != NULL);
  }
  // Workspace is checked only for a nonzero size; neither launch below passes it.
  if (workspace_size != 0) OP_CHECK(kOp, workspace != NULL);

  const tr::TensorEx x1_t = tr::readTensorEx(x1_desc), cos_t = tr::readTensorEx(cos_desc);
  const tr::TensorEx sin_t = tr::readTensorEx(sin_desc), out1_t = tr::readTensorEx(out1_desc);
  const int x1_dim = x1_t.dim, cos_dim = cos_t.dim, sin_dim = sin_t.dim, out1_dim = out1_t.dim;
  const ovraDataType_t x1_dtype = x1_t.dtype, cos_dtype = cos_t.dtype, sin_dtype = sin_t.dtype;
  const ovraDataType_t out1_dtype = out1_t.dtype;
  const int* x1_dims = x1_t.dims;
  const int* x1_stride = x1_t.strides;
  const int* cos_dims = cos_t.dims;
  const int* cos_stride = cos_t.strides;
  const int* sin_dims = sin_t.dims;
  const int* sin_stride = sin_t.strides;
  OP_CHECK(kOp, x1_dim == 4);
  OP_CHECK(kOp, cos_dim == sin_dim);
  OP_CHECK(kOp, x1_dim == out1_dim);
  OP_CHECK(kOp, x1_dtype == out1_dtype);
  // The kernels receive no output strides of their own, so out1 (and out2 below) must have exactly
  // x1's dims and strides.
  OVRA_RETURN_IF_FAILED(checkSameLayout("x1", x1_t, "out1", out1_t));
  // The innermost stride is limited to at most 2.
  OP_CHECK(kOp, x1_stride[3] <= 2);
  // A zero element stride would make every element of a head the same one.
  OP_CHECK(kOp, x1_stride[3] != 0);
  OP_CHECK(kOp, cos_stride[0] == sin_stride[0]);

  tr::TensorEx x2_t, out2_t;
  if (bs_first) {
    x2_t = tr::readTensorEx(x2_desc);
    out2_t = tr::readTensorEx(out2_desc);
    const int x2_dim = x2_t.dim, out2_dim = out2_t.dim;
    const ovraDataType_t x2_dtype = x2_t.dtype, out2_dtype = out2_t.dtype;
    OP_CHECK(kOp, x1_dim == x2_dim);
    OP_CHECK(kOp, out1_dim == out2_dim);
    // Batch-first shapes are x1 [bs, seq, heads, head size] and cos/sin [seq, 1, rot]; the launch
    // passes x1_dims[0] as bs and x1_dims[1] as seq.
    OP_CHECK(kOp, cos_dim == 3);
    OP_CHECK(kOp, cos_dims[1] == 1);
    OVRA_RETURN_IF_FAILED(checkSameLayout("x1", x1_t, "x2", x2_t));
    OVRA_RETURN_IF_FAILED(checkSameLayout("out1", out1_t, "out2", out2_t));
    OP_CHECK(kOp, cos_dims[2] == sin_dims[2]);
    OP_CHECK(kOp, cos_stride[1] == sin_stride[1]);
    OP_CHECK(kOp, cos_stride[2] == sin_stride[2]);
    OP_CHECK(kOp, cos_stride[2] == 1);
    // With cos_stride[2] == 1, this makes the cos rows packed: row i starts i * rot elements in.
    OP_CHECK(kOp, cos_stride[0] == cos_dims[2]);
    OP_CHECK(kOp, x1_dims[1] == cos_dims[0]);
    // The rotated width cannot exceed the head size; values from rot onward within the head are
    // outside cos and sin.
    OP_CHECK(kOp, x1_dims[3] >= cos_dims[2]);
    OP_CHECK(kOp, x1_dims[1] >= x1_dims[0]);
    OP_CHECK(kOp, cos_dims[2] >= 2);
    OP_CHECK(kOp, x1_dtype == x2_dtype);
    OP_CHECK(kOp, x1_dtype == cos_dtype);
    OP_CHECK(kOp, x1_dtype == sin_dtype);
    OP_CHECK(kOp, x1_dtype == out2_dtype);
  } else {
    // Sequence-first shapes are x1 [seq, bs, heads, head size] and cos/sin [seq, rot] with rot
    // even; cos and sin must be float whatever x1's type.
    OP_CHECK(kOp, cos_dim == 2);
    OP_CHECK(kOp, x1_dims[0] == cos_dims[0]);
    OP_CHECK(kOp, x1_dims[3] >= cos_dims[1]);
    OP_CHECK(kOp, x1_dims[0] >= x1_dims[1]);
    OP_CHECK(kOp, cos_dims[1] >= 2);
    OP_CHECK(kOp, cos_dims[1] % 2 == 0);
    OP_CHECK(kOp, cos_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK(kOp, sin_dtype == OVRA_DTYPE_FLOAT);
    OP_CHECK(kOp, x1_stride[3] == 1);
    OP_CHECK(kOp, cos_stride[1] == 1);
    OP_CHECK(kOp, cos_stride[1] == sin_stride[1]);
    // Packed cos rows again, as in the batch-first branch.
    OP_CHECK(kOp, cos_stride[0] == cos_dims[1]);
    // The kernel steps from one batch row to the next over the heads of a token.
    if (x1_dims[1] > 1)
      OP_CHECK_MSG(x1_stride[1] == int64_t{x1_dims[2]} * x1_stride[2], OVRA_STATUS_BAD_PARAM,
                   kOp << " check failed: x1_stride[1] == x1_dims[2] * x1_stride[2]. ");
  }
  // In the batch-first layout both dims[1] are 1; in the sequence-first layout dims[1] is the
  // rotated width, so sin must match cos there.
  OP_CHECK(kOp, cos_dims[0] == sin_dims[0]);
  OP_CHECK(kOp, cos_dims[1] == sin_dims[1]);
  // Only these element types have kernels.
  OP_CHECK(kOp, x1_dtype == OVRA_DTYPE_HALF || x1_dtype == OVRA_DTYPE_FLOAT || x1_dtype == OVRA_DTYPE_BFLOAT16);

  const tr::LaunchFacts facts = tr::readLaunchFacts(handle);
  const int arch = ovra_extra::runtime::getArch(facts.device);
  OP_CHECK_MSG(arch == OVRA_QDX370 || arch == OVRA_QDX500, OVRA_STATUS_BAD_PARAM,
               "This QDX does not support ovraRotaryEmbedding OP, "
                   << "ovraRotaryEmbedding just matches QDX370 and QDX500 series.");
  OP_CHECK_MSG(arch != OVRA_QDX370 || x1_dtype != OVRA_DTYPE_BFLOAT16, OVRA_STATUS_MISMATCH,
               "[ovraRotaryEmbedding] OVRA_DTYPE_BFLOAT16 is only supported on QDX500 series");

  // The launch is skipped only when every input is empty. Short-circuiting reads x2_desc only in
  // the batch-first layout, where it was checked non-null.
  if (ovraGetTensorElementNum(x1_desc) == 0 && (!bs_first || ovraGetTensorElementNum(x2_desc) == 0) &&
      ovraGetTensorElementNum(cos_desc) == 0 && ovraGetTensorElementNum(sin_desc) == 0) {
    VLOG(5) << "ovraRotaryEmbedding skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }

  // Recording happens before the launch, so the inputs are captured as the caller passed them.
  ovra_extra::gen_case::GenCaseScope rec("rotary_embedding", "ROTARY_EMBEDDING");
  if (rec) {
    rec.handle(handle);
    rec.input("x1", x1, x1_desc, 1, -1);
    rec.input("cos", cos, cos_desc, 1, -1);
    rec.input("sin", sin, sin_desc, 1, -1);
    if (bs_first) {
      rec.input("x2", x2, x2_desc, 1, -1);
      rec.output("out2", out2, out2_desc);
    }
    rec.output("out1", out1, out1_desc);
    rec.param("conj", conj).param("bs_first", bs_first);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // The grid is the device's cores by its cluster limit, from the handle's launch facts.
  const vuskDim3_t k_dim = {static_cast<uint32_t>(facts.cores), static_cast<uint32_t>(facts.cluster_limit), 1};
  const int kernel_index = x1_dtype == OVRA_DTYPE_BFLOAT16 ? 2 : x1_dtype == OVRA_DTYPE_FLOAT ? 1 : 0;
  VLOG(5) << "[ovraRotaryEmbedding] Launch Kernel RotaryEmbeddingKernels<<<Block" << 0 << ", " << k_dim.x << ", "
          << k_dim.y << ", " << k_dim.z << ">>>";
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const ovra_extra::LaunchConfig cfg{k_dim, VUSK_FUNC_TYPE_BLOCK, queue};
  if (bs_first) {
    // x1 dims 0 to 2, all four x1 strides, cos dims 0 and 2, cos stride 0 and conj are passed. The
    // string only describes the call; the stub and the arguments after it are what is launched.
    CHECK_KERNEL_LAUNCH(cfg,
                        "(RotaryEmbeddingKernelsBsFirst[kernel_index]<<<k_dim, k_type, queue>>>( out1, out2, x1, x2, "
                        "cos, sin, x1_bs_d, x1_seq_d, x1_headnum_d, x1_bs_s, x1_seq_s, x1_headnum_s, x1_headsize_s, "
                        "cos_seq_d, cos_headsize_d, cos_seq_s, conj))",
                        RotaryEmbeddingKernelsBsFirst[kernel_index].stub, out1, out2, x1, x2, cos, sin,
                        widen(x1_dims[0]), widen(x1_dims[1]), widen(x1_dims[2]), widen(x1_stride[0]),
                        widen(x1_stride[1]), widen(x1_stride[2]), widen(x1_stride[3]), widen(cos_dims[0]),
                        widen(cos_dims[2]), widen(cos_stride[0]), conj);
  } else {
    CHECK_KERNEL_LAUNCH(cfg,
                        "(RotaryEmbeddingKernelsSeqFirst[kernel_index]<<<k_dim, k_type, queue>>>( out1, x1, cos, sin, "
                        "x1_seq_d, x1_bs_d, x1_headnum_d, x1_seq_s, x1_headnum_s, cos_headsize_d, cos_seq_s))",
                        RotaryEmbeddingKernelsSeqFirst[kernel_index].stub, out1, x1, cos, sin, widen(x1_dims[0]),
                        widen(x1_dims[1]), widen(x1_dims[2]), widen(x1_stride[0]), widen(x1_stride[2]),
                        widen(cos_dims[1]), widen(cos_stride[0]));
  }
  return OVRA_STATUS_SUCCESS;
}
