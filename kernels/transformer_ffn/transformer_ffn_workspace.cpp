// ovraGetTransformerFFNWorkspaceSize: the scratch of the kernel kind a call
// with the same descriptors will run, re-derived from the same facts as the
// kernel choice (feed-forward latency, model shapes, the small shape, PRAM).
// Products of the caller's sizes are formed in 64 bits and checked: a size
// that passes 64 bits or comes out negative is refused, never wrapped.
#include <algorithm>
#include <climits>
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_ffn/transformer_ffn_call.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// Same source name as the policy and record files.
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

namespace {

using ovra_extra::CheckedInt64;
using ovra_extra::ffn::alignUp64;

bool halfOrFloat(ovraDataType_t t) { return t == OVRA_DTYPE_HALF || t == OVRA_DTYPE_FLOAT; }

// The small shape's rule: the general kernel above the row limit, the
// dedicated kernel's 4 H M bytes below it.
CheckedInt64 smallShapeSize(int64_t h, int64_t m, ovraDataType_t w, int c) {
  // q is the cluster limit divided by 4. Example: limit 8 gives q = 2, so float weights above 1952
  // rows or half weights above 2976 rows take the fixed 256 bytes. Otherwise the size is 4 * h *
  // m, e.g. 4 * 320 * 100 = 128000.
  const int64_t q = c >> 2;
  if ((w == OVRA_DTYPE_FLOAT && m > q * 976) || (w == OVRA_DTYPE_HALF && m > q * 1488)) return 256;
  return CheckedInt64(4) * h * m;
}

// Twice the padded weights against multiples of the PRAM. Weights whose
// padded bytes pass 64 bits give no size.
CheckedInt64 pramSize(int64_t h, int64_t f, int64_t m, int64_t s_w, int64_t pram) {
  // Each product is checked, so one that passes 64 bits is marked overflowed rather than wrapped.
  const CheckedInt64 s256 = CheckedInt64(s_w) * alignUp64(f, 256) * alignUp64(h, 64) * 2;
  const CheckedInt64 s512 = CheckedInt64(s_w) * alignUp64(f, 512) * alignUp64(h, 128) * 2;
  const CheckedInt64 s1024 = CheckedInt64(s_w) * alignUp64(f, 1024) * alignUp64(h, 256) * 2;
  if (!s256.fits() || !s512.fits() || !s1024.fits()) return CheckedInt64::overflowed();
  // Fitting any of the three PRAM tiers needs only the fixed 256 bytes.
  if (s256.value() <= 4 * pram || s512.value() <= 8 * pram || s1024.value() <= 16 * pram) return 256;
  // Between 16 and 32 PRAMs at the widest padding, the scratch uses padded h and f; beyond that,
  // the unpadded 8 h m + 4 f m.
  if (s1024.value() <= 32 * pram)
    return CheckedInt64(4) * alignUp64(h, 256) * m + CheckedInt64(2) * alignUp64(f, 1024) * m;
  return CheckedInt64(8) * h * m + CheckedInt64(4) * f * m;
}

// The model shapes' rules (cluster limits 8 and 10, and int8 weights on 4,
// 6, 12 and 16).
CheckedInt64 modelShapeSize(int64_t h, int64_t f, int64_t m, ovraDataType_t w, int64_t s_w, int c, int64_t pram) {
  const bool transformer_base = h == 512 && f == 2048;
  const bool bert_base = h == 768 && f == 3072, bert_large = h == 1024 && f == 4096;
  const bool wide = halfOrFloat(w) || w == OVRA_DTYPE_INT16;
  // With up to 128 rows: 4 h m + 2 f m, e.g. 4 * 512 * 128 + 2 * 2048 * 128 = 786432 bytes.
  if (transformer_base && wide) return m <= 128 ? CheckedInt64(4) * h * m + CheckedInt64(2) * f * m : 256;
  if ((bert_base || bert_large) && wide) {
    if (m <= 128) return CheckedInt64(4) * h * m;
    if (bert_large && w == OVRA_DTYPE_FLOAT)
      return CheckedInt64(4) * alignUp64(h, 256) * m + CheckedInt64(2) * alignUp64(f, 1024) * m;
    return 256;
  }
  // Int8 layers of these shapes get 8 h m only on cluster limit 8 with up to 128 rows; otherwise
  // 256.
  if ((bert_base || bert_large) && w == OVRA_DTYPE_INT8) return c == 8 && m <= 128 ? CheckedInt64(8) * h * m : 256;
  // Shapes not matched above fall through to the small-shape rule or the PRAM rule.
  if (h == 320 && f == 1280 && halfOrFloat(w)) return smallShapeSize(h, m, w, c);
  return pramSize(h, f, m, s_w, pram);
}

}  // namespace

// Checks the arguments and reads the device facts. It then sizes the scratch either for the
// feed-forward latency path or for the cluster-limit kernel kinds, and writes *size only after the
// total is checked.
ovraStatus_t trelk__ovraGetTransformerFFNWorkspaceSize(ovraHandle_t handle, ovraTransformerFFNDescriptor_t desc,
                                                       ovraTensorDescriptor_t input_desc,
                                                       ovraTensorDescriptor_t output_desc,
                                                       ovraTensorDescriptor_t inner_weights_desc,
                                                       ovraTensorDescriptor_t outer_weights_desc, size_t* size) {
  namespace rt = ovra_extra::runtime;
  using ovra_extra::ovraCheck;
  // A null descriptor is reported as BAD_PARAM before any other argument is checked.
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraTransformerFFN: parameter descriptor is null...");
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", handle != NULL);
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", input_desc != NULL);
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", output_desc != NULL);
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", inner_weights_desc != NULL);
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", outer_weights_desc != NULL);
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", size != NULL);
  const ovra_extra::TensorView in = ovra_extra::readTensor(input_desc);
  (void)ovra_extra::readTensor(output_desc);  // read, never used
  const ovraDataType_t inner_weights_dt = ovra_extra::readTensor(inner_weights_desc).dtype;
  const ovraDataType_t outer_weights_dt = ovra_extra::readTensor(outer_weights_desc).dtype;
  // Both weight tensors must share one type; only the inner type is used from here on.
  OP_CHECK("ovraTransformerFFN", inner_weights_dt == outer_weights_dt);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int c = rt::getClusterLimitCapability(ctx);
  JXdevice dev = 0;
  OP_CHECK("ovraTransformerFFN", OVRA_STATUS_SUCCESS == ovraGetDevice(handle, &dev));
  const int arch = rt::getArch(dev);
  const uint32_t pram = static_cast<uint32_t>(rt::getPramSizeInBytes(dev));

  const int64_t h = desc->hidden_size, f = desc->filter_size;
  // A 3-D input multiplies batch by sequence in 64 bits, matching the row count of the launch
  // policy.
  const int64_t m = in.dim == 3 ? int64_t{in.dims[0]} * in.dims[1] : in.dims[0];
  const ovraDataType_t w = inner_weights_dt;
  const ovraDataType_t tc = ovra_extra::ffn::effectiveComputeType(*desc);
  // Input types other than half and float give 0, which makes the FC1 part of the latency size 0.
  const int64_t s_in = in.dtype == OVRA_DTYPE_HALF ? 2 : in.dtype == OVRA_DTYPE_FLOAT ? 4 : 0;
  const int64_t s_w = ovra_extra::ffn::weightElementSize(w);

  // The feed-forward route: latency calls size the FC1 result and the layer norm.
  const bool feed_forward = arch == 592 || (arch == 372 && (h > 2048 || f > 8192 ||
                                                            desc->norm_type == OVRA_TRANSFORMER_RMSNORM ||
                                                            desc->norm_type == OVRA_TRANSFORMER_SCALENORM));
  CheckedInt64 bytes = 0;
  // -1 marks the non-feed-forward route; mode 1 also takes the cluster-limit sizes below.
  int mode = -1;
  if (feed_forward) {
    // Rows are clamped to INT_MAX before narrowing for the shared mode rule.
    const int rows = static_cast<int>(std::min<int64_t>(m, INT_MAX));
    mode = ovra_extra::ffn::feedForwardMode(rows, desc->hidden_size, desc->filter_size, w, in.dtype, tc,
                                            desc->allow_tf32, c, pram);
  }
  if (mode == 0) {
    // Latency holds the FC1 result, f * m input elements, plus a layernorm buffer for structures 2
    // to 7.
    bytes = CheckedInt64(f) * m * s_in;
    const int structure = desc->layernorm_structure;
    if (structure >= 2 && structure <= 7) {
      // Structures 3, 6 and 7, or float input, size the layernorm buffer in float. Example: m 128
      // and h 1024 in float add 524288 bytes.
      const bool post = structure == 3 || structure == 6 || structure == 7;
      const ovraDataType_t layernorm_dtype = (post || in.dtype == OVRA_DTYPE_FLOAT) ? OVRA_DTYPE_FLOAT : tc;
      size_t layernorm_dsize = 0;
      ovraCheck(ovraGetSizeOfDataType(layernorm_dtype, &layernorm_dsize),
                "ovraGetSizeOfDataType(layernorm_dtype, &layernorm_dsize)", __FILE__, __LINE__);
      bytes = bytes + CheckedInt64(m) * h * static_cast<int64_t>(layernorm_dsize);
    }
  } else {
    // By cluster limit.
    switch (c) {
      case 1:
      case 2:
        // Cluster limits 1 and 2 ask for a single byte.
        bytes = 1;
        break;
      case 4:
      case 6:
      case 12:
      case 16:
        // The small shape comes first, then int8 weights take the model-shape rules, and other
        // types the PRAM rule.
        if (h == 320 && f == 1280 && halfOrFloat(w)) {
          bytes = smallShapeSize(h, m, w, c);
        } else if (w == OVRA_DTYPE_INT8) {
          bytes = modelShapeSize(h, f, m, w, s_w, c, pram);
        } else {
          bytes = pramSize(h, f, m, s_w, pram);
        }
        break;
      case 8:
      case 10:
        bytes = modelShapeSize(h, f, m, w, s_w, c, pram);
        break;
      default:
        // Any other cluster limit fails with MISMATCH.
        OP_CHECK_MSG(false, OVRA_STATUS_MISMATCH, "ovraTransformerFFN: failed to get workspace size.");
    }
  }
  // An overflowed or negative total is refused here, so *size is written only with a value that
  // fits.
  OP_CHECK("ovraGetTransformerFFNWorkspaceSize", bytes.fits() && bytes.value() >= 0);
  *size = static_cast<size_t>(bytes.value());
  return OVRA_STATUS_SUCCESS;
}
