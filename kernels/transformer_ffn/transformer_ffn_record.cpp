// The test-case record of ovraTransformerFFN: every tensor, with the plain
// weights taken from the end of the reformatted buffers, transposed and
// recorded from copies of the recorder's own; the operator parameters and
// the comparison criteria.
#include <cstdint>
#include <cstring>

#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "core/util.h"
#include "kernels/transformer_ffn/ffn_host_filter.h"
#include "kernels/transformer_ffn/transformer_ffn_record.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// Same source name as the policy and workspace files, so the operator's verbose setting covers all
// three.
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

// Transposes in place through a full byte copy: element (i, j) of the rows x cols matrix moves to
// (j, i) of a cols x rows one. Example: rows 2, cols 3, element (0, 2) moves from byte offset 2 *
// size to (2 * 2 + 0) * size = 4 * size. Unsupported types, non-positive dimensions, null data or
// a failed allocation leave the data unchanged without reporting.
void transposeEx(void* data, int rows, int cols, ovraDataType_t dtype) {
  size_t size = 0;
  switch (dtype) {
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_INT16:
      size = 2;
      break;
    case OVRA_DTYPE_FLOAT:
      size = 4;
      break;
    case OVRA_DTYPE_INT8:
      size = 1;
      break;
    default:
      return;  // no element size: left as it is
  }
  if (rows <= 0 || cols <= 0 || data == nullptr) return;
  const size_t count = static_cast<size_t>(rows) * static_cast<size_t>(cols);
  ovra_extra::HostArray<unsigned char> temp(count * size);
  if (temp.ptr == nullptr) return;  // never moved through a failed allocation
  unsigned char* bytes = static_cast<unsigned char*>(data);
  // The whole matrix is copied first, because the writes below land on positions that have not yet
  // been read.
  std::memcpy(temp.ptr, bytes, count * size);
  for (size_t i = 0; i < static_cast<size_t>(rows); ++i)
    for (size_t j = 0; j < static_cast<size_t>(cols); ++j)
      std::memcpy(bytes + (j * rows + i) * size, temp.ptr + (i * cols + j) * size, size);
}

namespace ovra_extra {
namespace ffn {

namespace {

// A 2-D descriptor of the transposed weights with the caller's position (as
// 16 bits) and scale.
void weightsDescriptor(ovraTensorDescriptor_t* out, bool inner, ovraDataType_t weights_dt, int rows, int cols,
                       const FixedPoint& q) {
  // Both branches do the same work: create a new descriptor into *out and make it a 2-D rows x
  // cols array of weights_dt.
  if (inner) {
    ovraTensorDescriptor_t& inner_weights_desc_gencase = *out;
    const int inner_weights_desc_gencase_dim[2] = {rows, cols};
    ovraCheck(ovraCreateTensorDescriptor(&inner_weights_desc_gencase),
              "ovraCreateTensorDescriptor(&inner_weights_desc_gencase)", __FILE__, __LINE__);
    ovraCheck(ovraSetTensorDescriptor(inner_weights_desc_gencase, OVRA_LAYOUT_ARRAY, weights_dt, 2,
                                      inner_weights_desc_gencase_dim),
              "ovraSetTensorDescriptor(inner_weights_desc_gencase, OVRA_LAYOUT_ARRAY, weights_dt, 2, "
              "inner_weights_desc_gencase_dim)",
              __FILE__, __LINE__);
  } else {
    ovraTensorDescriptor_t& outer_weights_desc_gencase = *out;
    const int outer_weights_desc_gencase_dim[2] = {rows, cols};
    ovraCheck(ovraCreateTensorDescriptor(&outer_weights_desc_gencase),
              "ovraCreateTensorDescriptor(&outer_weights_desc_gencase)", __FILE__, __LINE__);
    ovraCheck(ovraSetTensorDescriptor(outer_weights_desc_gencase, OVRA_LAYOUT_ARRAY, weights_dt, 2,
                                      outer_weights_desc_gencase_dim),
              "ovraSetTensorDescriptor(outer_weights_desc_gencase, OVRA_LAYOUT_ARRAY, weights_dt, 2, "
              "outer_weights_desc_gencase_dim)",
              __FILE__, __LINE__);
  }
  // The position is narrowed to int16_t before it is set.
  ovraSetTensorDescriptorPositionAndScale(*out, static_cast<int16_t>(q.position), q.scale);
}

// Copies the plain matrix at the end of a caller's weights buffer into a
// device block of the recorder's, transposed (rows x cols read as the
// caller's matrix). False when a copy could not be made.
bool copyTransposed(const void* weights, ovraTensorDescriptor_t weights_desc, int64_t bytes, int rows, int cols,
                    ovraDataType_t dtype, int64_t element_size, HostArray<unsigned char>& host, DeviceMemory& device) {
  // The plain matrix is taken to be the last rows * cols elements the descriptor counts.
  const int64_t elements = static_cast<int64_t>(ovraGetTensorElementNum(weights_desc));
  const int64_t plain = int64_t{rows} * cols;
  // A descriptor holding fewer than rows * cols elements, or a non-positive byte count, gives no
  // copy.
  if (elements < plain || bytes <= 0) return false;  // no plain copy to read
  host.allocate(static_cast<size_t>(bytes));
  if (host.ptr == nullptr) return false;
  // On a failed device allocation the pointer is reset, so DeviceMemory holds nothing from the
  // failed call.
  if (vuskMalloc(&device.ptr, static_cast<size_t>(bytes)) != vuskSuccess) {
    device.ptr = nullptr;
    return false;
  }
  // Skips the leading elements. Example: 10 elements, a plain 2 x 3 matrix and 2-byte elements
  // skip (10 - 6) * 2 = 8 bytes.
  const char* source = static_cast<const char*>(weights) + (elements - plain) * element_size;
  // The caller's weights are read back from the device, transposed on the host and uploaded to the
  // recorder's block. Buffers from a failed step stay with RecordCopies to be released.
  if (vuskMemcpy(host.ptr, source, static_cast<size_t>(bytes), VUSK_MEM_TRANS_DIR_DEV2HOST) != vuskSuccess)
    return false;
  transposeEx(host.ptr, rows, cols, dtype);
  return vuskMemcpy(device.ptr, host.ptr, static_cast<size_t>(bytes), vuskMemcpyHostToDev) == vuskSuccess;
}

// An absent layernorm tensor: ARRAY, FLOAT, one dimension of extent 0.
void nullDescriptor(ovraTensorDescriptor_t desc) {
  const int dims[1] = {0};
  ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims);
  ovraSetTensorDescriptorOnchipDataType(desc, OVRA_DTYPE_FLOAT);
}

}  // namespace

// Records, in order: the handle, seven tensors (input, both weights, both biases, the two
// layernorm tensors) and the output. It then records the parameters and comparison criteria and
// serialises. Every descriptor and copy it makes is owned by copies.
void recordCall(gen_case::GenCaseScope& rec, const FfnArgs& a, const FfnFacts& f, RecordCopies& copies) {
  const ovraTransformerFFNStruct* desc = a.desc;
  const int h = f.hidden_size, fs = f.filter_size;
  rec.handle(a.handle);
  // The descriptors already carry the transposed shapes: inner is hidden x filter, outer is filter
  // x hidden.
  weightsDescriptor(&copies.inner_desc.desc, true, f.weights_dt, h, fs, f.inner_q);
  weightsDescriptor(&copies.outer_desc.desc, false, f.weights_dt, fs, h, f.outer_q);
  // Both matrices hold filter_size * hidden_size elements, so one byte count serves both copies.
  const int64_t bytes = int64_t{fs} * h * f.weights_dt_size;
  // The caller's inner matrix is filter_size rows of hidden_size, the outer
  // one hidden_size rows of filter_size: both are recorded transposed.
  const bool inner_ok = copyTransposed(a.inner_weights, a.inner_weights_desc, bytes, fs, h, f.weights_dt,
                                       f.weights_dt_size, copies.host_inner, copies.device_inner);
  const bool outer_ok = copyTransposed(a.outer_weights, a.outer_weights_desc, bytes, h, fs, f.weights_dt,
                                       f.weights_dt_size, copies.host_outer, copies.device_outer);
  // A failed copy is logged, and that weight is then recorded with a null pointer while keeping
  // its descriptor.
  if (!inner_ok || !outer_ok) LOG_ERROR << "ovraTransformerFFN: the test case holds no copy of the weights.";

  rec.input("input", a.input, a.input_desc, 0.5, -0.5);
  rec.input("inner_weights", inner_ok ? copies.device_inner.ptr : nullptr, copies.inner_desc.desc, 0.0, 0.05,
            "GAUSSIAN");
  rec.input("inner_bias", a.inner_bias, a.inner_bias_desc, 1.0, -1.0);
  rec.input("outer_weights", outer_ok ? copies.device_outer.ptr : nullptr, copies.outer_desc.desc, 0.0, 0.05,
            "GAUSSIAN");
  rec.input("outer_bias", a.outer_bias, a.outer_bias_desc, 1.0, -1.0);
  // Both descriptors are created on every call but set only when the matching layernorm descriptor
  // is absent.
  ovraCreateTensorDescriptor(&copies.null_scale.desc);
  ovraCreateTensorDescriptor(&copies.null_bias.desc);
  // An absent layernorm tensor is recorded under the name "NULL" with a float descriptor of extent
  // 0, still passing the caller's pointer.
  if (a.layernorm_scale_desc == NULL) {
    nullDescriptor(copies.null_scale.desc);
    rec.input("NULL", a.layernorm_scale, copies.null_scale.desc, 1.0, -1.0);
  } else {
    rec.input("layernorm_scale", a.layernorm_scale, a.layernorm_scale_desc, 1.0, -1.0);
  }
  if (a.layernorm_bias_desc == NULL) {
    nullDescriptor(copies.null_bias.desc);
    rec.input("NULL", a.layernorm_bias, copies.null_bias.desc, 1.0, -1.0);
  } else {
    rec.input("layernorm_bias", a.layernorm_bias, a.layernorm_bias_desc, 1.0, -1.0);
  }
  rec.output("output", a.output, a.output_desc);

  // batch_num and seq_len split the input the same way the launch policy reads its rows.
  rec.param("batch_num", f.input_dim == 3 ? f.input_dims[0] : 1)
      .param("seq_len", f.input_dim == 3 ? f.input_dims[1] : f.input_dims[0])
      .param("hidden_size", desc->hidden_size)
      .param("filter_size", desc->filter_size)
      .param("active_mode", desc->active_mode)
      .param("layernorm_structure", desc->layernorm_structure)
      .param("enable_online_quantify", desc->enable_online_quantify)
      .param("use_quantify_scale", desc->use_quantify_scale)
      .param("matrix_order", 0)
      .param("enable_inner_layernormal", desc->enable_inner_layernormal)
      .param("post_scale", desc->post_scale)
      .param("active_coef", desc->active_coef)
      .param("use_quantify_offset", desc->use_quantify_offset)
      .param("use_hp_active", desc->use_hp_active)
      .param("residual_input_quant", desc->residual_input_quant)
      .param("local_input_quant", desc->local_input_quant)
      .param("use_fc1_aftergemm_quant_params", desc->use_fc1_aftergemm_quant_params)
      .param("use_fc2_aftergemm_quant_params", desc->use_fc2_aftergemm_quant_params)
      .param("is_qat_interface", desc->is_qat_interface)
      .param("layernorm_eps", desc->layernorm_eps);
  // The compute type is recorded only when the caller set a precision or uses the QAT interface.
  if (desc->call_set_precision || desc->is_qat_interface) rec.param("compute_dtype", desc->compute_dtype);
  rec.param("quant_per_tensor", desc->quant_per_tensor)
      .param("fc1_after_gemm_position", desc->fc1_after_gemm_position)
      .param("fc1_after_gemm_scale", desc->fc1_after_gemm_scale)
      .param("fc2_after_gemm_position", desc->fc2_after_gemm_position)
      .param("fc2_after_gemm_scale", desc->fc2_after_gemm_scale)
      .param("norm_type", desc->norm_type);

  // Tolerance: 0.03 for the int8_370 and new QAT routes, 0.005 for non-float weights. Float
  // weights get 1e-5 with active mode 1 or high-precision activation, otherwise 0.003.
  float t;
  if (f.is_int8_370 || f.is_new_qat) {
    t = 0.03f;
  } else if (f.weights_dt != OVRA_DTYPE_FLOAT) {
    t = 0.005f;
  } else {
    t = (static_cast<int>(desc->active_mode) == 1 || desc->use_hp_active) ? 1e-5f : 0.003f;
  }
  // The same tolerance t is passed for both of the first two criteria.
  rec.testParam(true, true, false, t, t, 0.f, -1.f, -1.f, -1.f);
  // Serialised last, after every tensor and parameter has been added.
  rec.serialize();
}

}  // namespace ffn
}  // namespace ovra_extra
