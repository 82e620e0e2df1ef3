// Transformer embedding: token rows, optionally with position rows from a
// position table (per token, or per sequence in the cached mode).
#include "kernels/transformer_embedding/transformer_embedding.h"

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

// Prefix of every check message this operator emits; each OP_CHECK below receives it.
constexpr const char* kOp = "[ovraTransformerEmbedding]";
// Upper bound on embedding_dim. It is enforced only when no position encoding is used. The
// position modes instead require the width to be a multiple of 32 (float) or 64 (half).
constexpr int MAX_EMBEDDING_DIM = 2048;
constexpr size_t MAX_POSITION_SIZE = 8388608;

// Four cores per cluster, then the union mapping; twelve clusters run one
// Union8 task for one or two sequences and three Union4 tasks otherwise.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* kDim, vuskFunctionType_t* kType, int batch) {
  using ovra_extra::decoding::Twelve;
  constexpr const char* kNoKernel = "[ovraTransformerEmbedding]: failed to choose kernel to launch.";
  return ovra_extra::decoding::unionPolicy(handle, batch <= 2 ? Twelve::kOneUnion8 : Twelve::kThreeUnion4, kNoKernel,
                                           kNoKernel, kDim, kType);
}

const char* encodingName(ovraTransformerEmbeddingEncodingMode_t mode) {
  switch (mode) {
    case OVRA_EMBEDDING_POSITION_CACHED:
      return "EMBEDDING_POSITION_CACHED";
    case OVRA_EMBEDDING_POSITION_UNCACHED:
      return "EMBEDDING_POSITION_UNCACHED";
    default:
      return "EMBEDDING_ENCODING_UNUSED";
  }
}

}  // namespace

// Validates every tensor on the host, records the call when a record is active, then launches one
// kernel. The order is: handle, arch refusal, the six required pointers, weight and indices
// shapes, the two modes, the mode-specific length and position checks, the output shape, then the
// element limit.
ovraStatus_t trelk__ovraTransformerEmbedding(ovraHandle_t handle, ovraTensorDescriptor_t weight_desc,
                                             const void* weight, ovraTensorDescriptor_t indices_desc,
                                             const void* indices, ovraTensorDescriptor_t position_desc,
                                             const void* position, ovraTensorDescriptor_t length_desc,
                                             const void* length, ovraTensorDescriptor_t type_weight_desc,
                                             const void* type_weight, ovraTensorDescriptor_t type_indices_desc,
                                             const void* type_indices, float alpha,
                                             ovraTransformerEmbeddingTokenMode_t use_token_type,
                                             ovraTransformerEmbeddingEncodingMode_t use_position_encoding,
                                             ovraTensorDescriptor_t output_desc, void* output) {
  (void)type_weight_desc, (void)type_indices_desc;  // never read: the only token mode leaves them unused
  OP_CHECK(kOp, (handle));
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  // A refused arch returns its status here, before any descriptor other than the handle is read.
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, ovra_extra::runtime::getArch(facts.device)));
  OP_CHECK(kOp, (weight_desc));
  OP_CHECK(kOp, (weight));
  OP_CHECK(kOp, (indices_desc));
  OP_CHECK(kOp, (indices));
  OP_CHECK(kOp, (output_desc));
  OP_CHECK(kOp, (output));

  using ovra_extra::readTensor;
  using ovra_extra::TensorView;
  const TensorView w = readTensor(weight_desc);
  const TensorView idx = readTensor(indices_desc);
  const TensorView out = readTensor(output_desc);
  const ovraDataType_t weight_dtype = w.dtype, indices_dtype = idx.dtype, output_dtype = out.dtype;
  const int weight_dim = w.dim, indices_dim = idx.dim, output_dim = out.dim;
  const int *weight_dims = w.dims, *indices_dims = idx.dims, *output_dims = out.dims;
  OP_CHECK(kOp, (weight_dtype == OVRA_DTYPE_FLOAT || weight_dtype == OVRA_DTYPE_HALF));
  OP_CHECK(kOp, (weight_dim == 2));
  OP_CHECK(kOp, (weight_dims[0] > 0));
  OP_CHECK(kOp, (weight_dims[1] > 0));
  OP_CHECK(kOp, (indices_dim == 2));
  OP_CHECK(kOp, (indices_dims[0] > 0));
  OP_CHECK(kOp, (indices_dims[1] > 0));
  OP_CHECK(kOp, (indices_dtype) == (OVRA_DTYPE_INT32));
  // Only token mode 0 is accepted. The launch always passes OVRA_EMBEDDING_TOKEN_UNUSED, so
  // type_weight and type_indices are forwarded without ever being checked.
  OP_CHECK(kOp, (use_token_type) == (0));
  OP_CHECK(kOp, (use_position_encoding == OVRA_EMBEDDING_ENCODING_UNUSED ||
                 use_position_encoding == OVRA_EMBEDDING_POSITION_CACHED ||
                 use_position_encoding == OVRA_EMBEDDING_POSITION_UNCACHED));

  const int vocab = weight_dims[0], embedding_dim = weight_dims[1];
  const int batch = indices_dims[0], tokens = indices_dims[1];
  const bool cached = use_position_encoding == OVRA_EMBEDDING_POSITION_CACHED;
  const bool uncached = use_position_encoding == OVRA_EMBEDDING_POSITION_UNCACHED;
  if (!cached && !uncached) OP_CHECK(kOp, embedding_dim <= MAX_EMBEDDING_DIM);
  if (cached) {
    OP_CHECK(kOp, (length_desc));
    OP_CHECK(kOp, (length));
    const TensorView len = readTensor(length_desc);
    const int length_dim = len.dim;
    const int* length_dims = len.dims;
    const ovraDataType_t length_dtype = len.dtype;
    // length is read as one int32 per sequence, indexed by sequence b for every b below batch.
    OP_CHECK(kOp, (length_dim == 1));
    OP_CHECK(kOp, (length_dims[0] > 0));
    OP_CHECK(kOp, (length_dtype) == (OVRA_DTYPE_INT32));
    // The kernel reads one length per sequence.
    OP_CHECK(kOp, (length_dims[0]) >= (batch));
  }
  if (cached || uncached) {
    // The width rule depends on the type. For example, width 96 passes for float but fails for
    // half (96 % 64 = 32), while 768 passes both.
    if (weight_dtype == OVRA_DTYPE_FLOAT) OP_CHECK(kOp, (embedding_dim % 32) == (0));
    if (weight_dtype == OVRA_DTYPE_HALF) OP_CHECK(kOp, (embedding_dim % 64) == (0));
    OP_CHECK(kOp, (position_desc));
    OP_CHECK(kOp, (position));
    const TensorView pos = readTensor(position_desc);
    const int position_dim = pos.dim;
    const int* position_dims = pos.dims;
    const ovraDataType_t position_dtype = pos.dtype;
    OP_CHECK(kOp, (position_dim == 2));
    // Uncached mode reads position row t for each token t, so the table needs at least `tokens`
    // rows. Cached mode indexes rows by length[b] instead, a value checked only by the device-side
    // row checks.
    if (uncached) OP_CHECK(kOp, (position_dims[0] >= tokens));
    // Position rows must be exactly as wide as weight rows, because each output element adds one
    // position element to one token element.
    OP_CHECK(kOp, (position_dims[1]) == (weight_dims[1]));
    // The position table must match the weight type, since the kernel reads both through the same
    // element type T.
    OP_CHECK(kOp, (weight_dtype) == (position_dtype));
    OP_CHECK(kOp, ovraGetTensorElementNum(position_desc) < MAX_POSITION_SIZE);
  }
  if (cached) {
    // Cached mode emits only the last token of each sequence, so the output has exactly one row
    // per sequence.
    OP_CHECK(kOp, (output_dims[1]) == (1));
  } else {
    // The other two modes write one output row per token.
    OP_CHECK(kOp, (output_dims[1]) == (tokens));
  }
  OP_CHECK(kOp, (output_dtype) == (weight_dtype));
  OP_CHECK(kOp, (output_dim == 3));
  OP_CHECK(kOp, (output_dims[0] > 0));
  OP_CHECK(kOp, (output_dims[2] == weight_dims[1]));
  OP_CHECK(kOp, (output_dims[0]) == (batch));
  // Formed in 64 bits, so it cannot wrap.
  const int64_t output_elements = int64_t{output_dims[0]} * output_dims[1] * output_dims[2];
  // Caps the output at the int32 maximum element count. For example, 64 x 512 x 2048 = 67,108,864
  // elements passes.
  OP_CHECK_MSG(output_elements <= 2147483647, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: ovraGetTensorElementNum(output_desc) < 2147483648");
  // Returns success without choosing a policy, recording or launching.
  if (ovraGetTensorElementNum(indices_desc) == 0) {
    LOG_WARNING << "[ovraTransformerEmbedding]: skip zero element tensor.";
    return OVRA_STATUS_SUCCESS;
  }
  OP_CHECK(kOp, embedding_dim > 0);
  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION1;
  // A failing policy turns into this check's failure status.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFunc(handle, &kDim, &kType, batch));

  ovra_extra::gen_case::GenCaseScope rec("transformer_embedding", "TRANSFORMER_EMBEDDING");
  if (rec) {
    rec.handle(handle);
    rec.input("weight", weight, weight_desc, 1.0, -1.0);
    // Recorded indices are bounded to [0, vocab - 1], so generated cases select existing weight
    // rows.
    rec.input("indices", indices, indices_desc, vocab - 1.0, 0.0);
    if (cached) {
      // Recorded lengths are bounded by the position table's row count, because cached mode uses
      // each length as a position row index.
      rec.input("length", length, length_desc, readTensor(position_desc).dims[0], 0.0);
      rec.param("encoding_mode", encodingName(use_position_encoding));
      rec.input("position", position, position_desc, 1.0, 0.0);
    } else if (uncached) {
      rec.param("encoding_mode", encodingName(use_position_encoding));
      rec.input("position", position, position_desc, 1.0, 0.0);
    } else {
      rec.param("encoding_mode", encodingName(use_position_encoding));
    }
    rec.output("output", output, output_desc);
    rec.param("alpha", alpha).param("token_mode", "EMBEDDING_TOKEN_UNUSED");
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  const int units = static_cast<int>(kType);
  // kType's integer value is read as the launch's core count, and only 4, 8, 16, 32 or 64 pass.
  // The log prints it divided by four, so 32 prints Union8.
  OP_CHECK_MSG(units == 4 || units == 8 || units == 16 || units == 32 || units == 64, OVRA_STATUS_MISMATCH,
               "[ovraTransformerEmbedding]: unsupported arch type.");
  VLOG(5) << "Launch Kernel qdxUnionxTransformerEmbedding <<<Union" << units / 4 << ", " << kDim.x << ", " << kDim.y
          << ", " << 1 << ">>>";
  const ovra_extra::LaunchConfig cfg{kDim, kType, facts.queue};
  // position and length are passed even in modes where the caller leaves them null; the kernel
  // reads them only in the modes that use them.
  CHECK_KERNEL_LAUNCH(cfg, "qdxUnionxTransformerEmbedding<<<kDim, kType, queue>>>", qdxUnionxTransformerEmbedding,
                      const_cast<void*>(weight), const_cast<void*>(position),
                      static_cast<int*>(const_cast<void*>(indices)), static_cast<int*>(const_cast<void*>(length)),
                      const_cast<void*>(type_weight), static_cast<int*>(const_cast<void*>(type_indices)), tokens,
                      batch, embedding_dim, alpha, output_dtype, OVRA_EMBEDDING_TOKEN_UNUSED, use_position_encoding,
                      output);
  return OVRA_STATUS_SUCCESS;
}
