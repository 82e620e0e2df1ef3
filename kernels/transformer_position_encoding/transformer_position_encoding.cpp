// Transformer position encoding: fills a [length, embedding_size] table with
// the sinusoidal encoding of positions 0 .. length - 1.
#include "kernels/transformer_position_encoding/transformer_position_encoding.h"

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

// Prefix for the messages of every OP_CHECK in this file.
constexpr const char* kOp = "ovraTransformerPositionEncoding";

// Four cores per cluster, then the union mapping with twelve clusters as one
// Union8 task; the two refusals have lines of their own.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* kDim, vuskFunctionType_t* kType) {
  // Writes the launch shape into kDim and kType through unionPolicy. The caller only compares the
  // returned status with success, so a failed choice stops the call before anything is recorded or
  // launched.
  return ovra_extra::decoding::unionPolicy(handle, ovra_extra::decoding::Twelve::kOneUnion8,
                                           "[ovraTransformerPositionEncoding]: failed to choose kernel to launch.",
                                           "ovraTransformerPositionEncoding: failed to choose kernel to launch.", kDim,
                                           kType);
}

}  // namespace

// Checks the handle, the architecture, the output descriptor and the scalar arguments, then
// chooses a launch shape, optionally records the case, and finally launches the kernel on the
// handle's queue. Every check comes before the recording and the launch, so a rejected call
// neither records nor launches anything.
ovraStatus_t trelk__ovraTransformerPositionEncoding(ovraHandle_t handle, int length, int embedding_size,
                                                    float min_time_scale, float max_time_scale,
                                                    ovraTransformerPositionEncodingMode_t position_encoding_mode,
                                                    ovraTransformerPositionEncodingConcateMode_t concate_mode,
                                                    ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, (handle));
  // Read once: the device selects the architecture check below, and the queue is used by the
  // launch.
  const ovra_extra::host::HandleFacts facts = ovra_extra::host::readHandle(handle);
  // Refuses by architecture before any pointer or descriptor is inspected.
  OVRA_RETURN_IF_FAILED(ovra_extra::decoding::refuse7R(kOp, ovra_extra::runtime::getArch(facts.device)));
  OP_CHECK_MSG(output_desc != nullptr && output != nullptr, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: (output_desc != __null && output != __null). ");
  // Only the dtype, rank and dims of the output are used from the descriptor.
  const ovra_extra::TensorView out = ovra_extra::readTensor(output_desc);
  const ovraDataType_t output_dtype = out.dtype;
  const int output_dim = out.dim;
  const int* output_dims = out.dims;
  // Only float and half tables; the device code refuses any other dtype as well.
  OP_CHECK(kOp, (output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF));
  OP_CHECK(kOp, (output_dim == 2 && output_dims[0] > 0 && output_dims[1] > 0));
  // Each output row must be exactly one encoding wide, because the device writes rows of
  // embedding_size elements back to back.
  OP_CHECK(kOp, (output_dims[1]) == (embedding_size));
  OP_CHECK(kOp, (length) > (0));
  // A positive minimum keeps max_time_scale / min_time_scale and the division by min_scale in the
  // device table defined.
  OP_CHECK(kOp, (min_time_scale) > (0.0));
  OP_CHECK(kOp, (min_time_scale) <= (2.0));
  OP_CHECK(kOp, (length) <= (1024));
  OP_CHECK(kOp, (embedding_size) <= (1024));
  // At least 4 even columns give the device n = embedding_size / 2 >= 2 frequencies, so the n - 1
  // in its log-step denominator is at least 1.
  OP_CHECK(kOp, (embedding_size) >= (4));
  OP_CHECK(kOp, (embedding_size % 2) == (0));
  // The kernel writes `length` dense rows: the output must hold them.
  OP_CHECK(kOp, (output_dims[0]) >= (length));
  // Placeholders only; policyFunc overwrites both on success.
  vuskDim3_t kDim = {1, 1, 1};
  vuskFunctionType_t kType = VUSK_FUNC_TYPE_UNION1;
  OP_CHECK(kOp, (OVRA_STATUS_SUCCESS) == (policyFunc(handle, &kDim, &kType)));

  // The recording body below runs only when the scope is active.
  ovra_extra::gen_case::GenCaseScope rec("transformer_position_encoding", "TRANSFORMER_POSITION_ENCODING");
  if (rec) {
    rec.handle(handle);
    // The output buffer is also registered as the case's input, since the operator has no other
    // tensor.
    rec.input("input", output, output_desc, 1.0, -1.0);
    rec.output("output", output, output_desc);
    // The enums are recorded by name. Any mode other than CACHED is written as UNCACHED, and any
    // concate mode other than CONTINUOUS is written as DISCRETED. This matches the device code,
    // which interleaves for every non-CONTINUOUS mode.
    rec.param("length", length)
        .param("embedding_size", embedding_size)
        .param("min_time_scale", min_time_scale)
        .param("max_time_scale", max_time_scale)
        .param("position_encoding_mode",
               position_encoding_mode == POSITION_ENCODING_CACHED ? "POSITION_ENCODING_CACHED"
                                                                  : "POSITION_ENCODING_UNCACHED")
        .param("concate_mode", concate_mode == POSITION_ENCODING_CONTINUOUS ? "POSITION_ENCODING_CONTINUOUS"
                                                                             : "POSITION_ENCODING_DISCRETED");
    rec.testParam(true, true, false, 0.01f, 0.01f, 0.f, -1.f, -1.f, -1.f);
    rec.serialize();
  }

  const ovra_extra::LaunchConfig cfg{kDim, kType, facts.queue};
  // The string is the launch text used in error reports. output_dtype is forwarded so the device
  // code can choose between the float and half tables.
  CHECK_KERNEL_LAUNCH(cfg, "qdxUnionxTransformerPositionEncoding<<<kDim, kType, queue>>>",
                      qdxUnionxTransformerPositionEncoding, output, length, embedding_size, min_time_scale,
                      max_time_scale, position_encoding_mode, concate_mode, output_dtype);
  return OVRA_STATUS_SUCCESS;
}
