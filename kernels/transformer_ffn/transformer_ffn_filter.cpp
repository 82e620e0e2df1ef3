// ovraGetTransformerFFNFilterDescriptor and ovraReformatTransformerFFNFilter:
// one classification of the weights (layout family), the sizes it gives and
// the parts the reformat writes (docs/kernels.md, "Transformer FFN", "Weight
// layouts"). Its verbose lines keep the operator's key transformer_ffn.
#include <cstdint>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/checked_product.h"
#include "core/logging.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_ffn/ffn_host_filter.h"
#include "kernels/transformer_ffn/transformer_ffn.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// The #undef lets this file set its own source name after the includes. Every VLOG below is then
// filtered under that name.
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

namespace {

using ovra_extra::ffn::alignUp64;

// The families are tried in this order: five fixed model shapes first, then four size tiers with
// growing padding and byte bounds, then kGeneral. The family fixes both the element offsets
// (partOffsets) and the parts written (familyParts), so those two switches must stay in step.
enum class Family { kTransformerBase, kBert, kBertInt8, k1280x320, k8192x1024, kTier1, kTier2, kTier3, kTier4, kGeneral };

// Both entry points reject any code outside these seven with OVRA_STATUS_BAD_PARAM before they
// read a descriptor. As a result, budget and chooseFamily see only these codes when called from
// this file.
bool acceptedDeviceType(int device_type) {
  switch (device_type) {
    case 2:
    case 4:
    case 5:
    case 7:
    case 8:
    case 11:
    case 12:
      return true;
    default:
      return false;
  }
}

// Weight budget of a device type in bytes.
int64_t budget(int device_type) { return device_type == 11 || device_type == 12 ? 524288 : 1048576; }

// The model-family tests share half and float. Int16 is added only for the two device-type-5
// families, and int8 has its own Bert family.
bool isHalfOrFloat(ovraDataType_t t) { return t == OVRA_DTYPE_HALF || t == OVRA_DTYPE_FLOAT; }
// The arguments are ordered (filter, hidden), the reverse of chooseFamily's (h, f).
bool isBertShape(int64_t f, int64_t h) { return (f == 3072 && h == 768) || (f == 4096 && h == 1024); }

// The layout family of (h, f) weights of type t, in table order.
Family chooseFamily(int device_type, ovraDataType_t t, int64_t h, int64_t f) {
  // Worked case: h = 512, f = 2048 on device type 5 with half weights gives kTransformerBase. The
  // same shape on device type 4 fails every model test and falls through to the tiers.
  if (f == 2048 && h == 512 && device_type == 5 && (isHalfOrFloat(t) || t == OVRA_DTYPE_INT16))
    return Family::kTransformerBase;
  if (isBertShape(f, h) && device_type == 5 && (isHalfOrFloat(t) || t == OVRA_DTYPE_INT16)) return Family::kBert;
  // Int8 Bert shapes qualify on any accepted device type, unlike the half, float and int16 Bert
  // case above.
  if (isBertShape(f, h) && t == OVRA_DTYPE_INT8) return Family::kBertInt8;
  if (f == 1280 && h == 320 && (device_type == 4 || device_type == 5) && isHalfOrFloat(t)) return Family::k1280x320;
  if (f == 8192 && h == 1024 && device_type == 4 && isHalfOrFloat(t)) return Family::k8192x1024;
  // s is the byte size of one element of type t, and b is the device's weight budget. Each tier
  // below pads (h, f) to larger multiples and allows a larger multiple of b.
  const int64_t s = ovra_extra::ffn::weightElementSize(t), b = budget(device_type);
  // Twice the padded weights in bytes, within a bound; sizes are checked
  // after the choice, so weights past 64 bits are past every bound.
  auto both = [&](int64_t x, int64_t y, int64_t bound) {
    int64_t bytes = 0;
    // Example: with b = 1048576, h = 100 and f = 300 pad to 128 x 512. Tier 1 then needs 2 * s *
    // 65536 = 131072 * s bytes against a bound of 4194304, which holds for s up to 32.
    return ovra_extra::checkedProduct(&bytes, 2 * s, alignUp64(h, x), alignUp64(f, y)) && bytes <= bound;
  };
  // The first fit wins. kTier4 is reached only when the 256 x 1024 padding exceeds 16 * b but not
  // 32 * b. kTier3 and kTier4 share their offsets and differ only in the filter mode that
  // familyParts picks.
  if (both(64, 256, 4 * b)) return Family::kTier1;
  if (both(128, 512, 8 * b)) return Family::kTier2;
  if (both(256, 1024, 16 * b)) return Family::kTier3;
  if (both(256, 1024, 32 * b)) return Family::kTier4;
  // Also reached when a padded product overflows 64 bits.
  return Family::kGeneral;
}

// Elements of the parts before the plain copy: P (inner), Q (outer).
struct Offsets {
  // p equals q for every family except kGeneral, whose inner and outer parts are padded along
  // different axes.
  int64_t p, q;
};

// Widens the general column padding to int64_t so the products in partOffsets and sizesFit are
// computed in 64 bits.
int64_t generalColPad(int64_t n) { return getGeneralMatMulColPad(static_cast<int>(n)); }

Offsets partOffsets(Family family, ovraDataType_t t, int64_t h, int64_t f) {
  switch (family) {
    case Family::kTransformerBase:
      // Int16 writes two h x f parts and the other types three. For h = 512, f = 2048 that is
      // 2097152 or 3145728 elements before the plain copy. The float third part is padded to 128 x
      // 512 multiples, which changes nothing here because 512 and 2048 are already multiples of
      // those.
      return t == OVRA_DTYPE_INT16 ? Offsets{2 * f * h, 2 * f * h} : Offsets{3 * f * h, 3 * f * h};
    case Family::kBert:
    case Family::kBertInt8:
    case Family::k1280x320:
    case Family::k8192x1024:
      // The fixed shapes are already multiples of the paddings familyParts uses for them (320 of
      // 64, 1280 of 256, 1024 of 256, 8192 of 1024). So each padded host part takes exactly h x f
      // elements.
      return {2 * f * h, 2 * f * h};
    case Family::kTier1:
      return {alignUp64(h, 64) * alignUp64(f, 256), alignUp64(h, 64) * alignUp64(f, 256)};
    case Family::kTier2:
      return {alignUp64(h, 128) * alignUp64(f, 512), alignUp64(h, 128) * alignUp64(f, 512)};
    case Family::kTier3:
    case Family::kTier4:
      return {alignUp64(h, 256) * alignUp64(f, 1024), alignUp64(h, 256) * alignUp64(f, 1024)};
    case Family::kGeneral:
    default:
      // The inner part pads h to a multiple of 64 and f to the general column padding; the outer
      // part does the reverse. These match the pointer advances the reformat's write lambda makes
      // for a general part.
      return {alignUp64(h, 64) * generalColPad(f), alignUp64(f, 64) * generalColPad(h)};
  }
}

// (h, f) from the inner descriptor's dimensions and its layout code (0:
// input-major [h, f], 1: output-major [f, h]; any other code gives 0, 0).
void shapeOf(const ovra_extra::TensorView& inner, int layout, int64_t* h, int64_t* f) {
  *h = layout == 0 ? inner.dims[0] : layout == 1 ? inner.dims[1] : 0;
  *f = layout == 0 ? inner.dims[1] : layout == 1 ? inner.dims[0] : 0;
}

// Element counts the kernels and the descriptors index with int.
constexpr int64_t kIntMax = 2147483647;
// Each sum is tested as p <= kIntMax - h * f, so the test itself cannot overflow. The two general
// products are checked for every family, whatever family was chosen.
bool sizesFit(const Offsets& o, int64_t h, int64_t f) {
  return h * f <= kIntMax && o.p <= kIntMax - h * f && o.q <= kIntMax - h * f &&
         generalColPad(f) * alignUp64(h, 64) <= kIntMax && generalColPad(h) * alignUp64(f, 64) <= kIntMax;
}

}  // namespace

// Sets the two one-dimensional output descriptors that the reformat fills. It uses the same family
// choice and offsets as the reformat: each output holds p (or q) plus h * f elements and keeps the
// input's dtype, position and scale.
ovraStatus_t trelk__ovraGetTransformerFFNFilterDescriptor(int device_type, ovraTensorDescriptor_t inner_weights_desc,
                                                          int inner_weights_layout,
                                                          ovraTensorDescriptor_t outer_weights_desc,
                                                          int /*outer_weights_layout*/,
                                                          ovraTensorDescriptor_t inner_weights_output_desc,
                                                          ovraTensorDescriptor_t outer_weights_output_desc) {
  // The device type is tested before the null checks, so an unknown device reports its own message
  // even when descriptors are also null.
  OP_CHECK_MSG(acceptedDeviceType(device_type), OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: not support the device type");
  OP_CHECK_MSG(inner_weights_output_desc != NULL && outer_weights_output_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: tensor descriptor is null...");
  OP_CHECK("ovraGetTransformerFFNFilterDescriptor", inner_weights_desc != NULL);
  OP_CHECK("ovraGetTransformerFFNFilterDescriptor", outer_weights_desc != NULL);
  const ovra_extra::TensorView inner = ovra_extra::readTensor(inner_weights_desc);
  const ovra_extra::TensorView outer = ovra_extra::readTensor(outer_weights_desc);
  int inner_weights_desc_position = 0, outer_weights_desc_position = 0;
  float inner_weights_desc_scale = 1.f, outer_weights_desc_scale = 1.f;
  // Position and scale are read here only to be copied unchanged onto the matching output
  // descriptors below.
  ovraGetTensorDescriptorPositionAndScale(inner_weights_desc, &inner_weights_desc_position, &inner_weights_desc_scale);
  ovraGetTensorDescriptorPositionAndScale(outer_weights_desc, &outer_weights_desc_position, &outer_weights_desc_scale);
  const ovraDataType_t inner_weights_dt = inner.dtype, outer_weights_dt = outer.dtype;
  // Only the inner dtype drives chooseFamily and partOffsets, so this check ties the outer weights
  // to the same choice.
  OP_CHECK("ovraTransformerFFN", inner_weights_dt == outer_weights_dt);

  int64_t h = 0, f = 0;
  // Only the inner descriptor and inner layout fix (h, f); outer dims are not read here.
  shapeOf(inner, inner_weights_layout, &h, &f);
  const Offsets o = partOffsets(chooseFamily(device_type, inner_weights_dt, h, f), inner_weights_dt, h, f);
  // Beyond int the descriptors cannot hold the counts (the reformat refuses the same shapes).
  OP_CHECK_MSG(sizesFit(o, h, f), OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: the reformatted weights exceed 2147483647 elements.");
  VLOG(5) << "part3 offset: " << o.p;
  // Worked size: Transformer Base half with h = 512 and f = 2048 gives 3145728 + 1048576 = 4194304
  // elements. The int casts are exact because sizesFit has bounded both sums.
  const int inner_weights_output_dim[1] = {static_cast<int>(o.p + h * f)};
  const int outer_weights_output_dim[1] = {static_cast<int>(o.q + h * f)};
  using ovra_extra::ovraCheck;
  // The outputs are flat arrays because the reformatted weights are a run of parts written back to
  // back, not a 2-D tensor.
  ovraCheck(ovraSetTensorDescriptor(inner_weights_output_desc, OVRA_LAYOUT_ARRAY, inner_weights_dt, 1,
                                    inner_weights_output_dim),
            "ovraSetTensorDescriptor(inner_weights_output_desc, OVRA_LAYOUT_ARRAY, inner_weights_dt, 1, "
            "inner_weights_output_dim)",
            __FILE__, __LINE__);
  ovraCheck(ovraSetTensorDescriptorPositionAndScale(inner_weights_output_desc, inner_weights_desc_position,
                                                    inner_weights_desc_scale),
            "ovraSetTensorDescriptorPositionAndScale( inner_weights_output_desc, inner_weights_desc_position, "
            "inner_weights_desc_scale)",
            __FILE__, __LINE__);
  ovraCheck(ovraSetTensorDescriptor(outer_weights_output_desc, OVRA_LAYOUT_ARRAY, outer_weights_dt, 1,
                                    outer_weights_output_dim),
            "ovraSetTensorDescriptor(outer_weights_output_desc, OVRA_LAYOUT_ARRAY, outer_weights_dt, 1, "
            "outer_weights_output_dim)",
            __FILE__, __LINE__);
  ovraCheck(ovraSetTensorDescriptorPositionAndScale(outer_weights_output_desc, outer_weights_desc_position,
                                                    outer_weights_desc_scale),
            "ovraSetTensorDescriptorPositionAndScale( outer_weights_output_desc, outer_weights_desc_position, "
            "outer_weights_desc_scale)",
            __FILE__, __LINE__);
  return OVRA_STATUS_SUCCESS;
}

namespace {

// One reformat call: its switches and the two tiling descriptions.
struct Part {
  // True for tiled host-filter parts, which advance by hidden_padded * filter_padded elements.
  // False for the general part, which advances by the general column padding instead.
  bool use_host_filter;
  bool interleave;
  filterMode_t mode;
  // The padded sizes used both in the tiling dims and in the pointer advance; both are zero in
  // generalPart.
  int hidden_padded, filter_padded;
  // Six inner tiling extents: 1, hidden_padded, filter_padded, then three per-part values.
  // outer_dims swaps the two padded sizes.
  int inner_dims[6];
  int outer_dims[6];
};

// i3..i5 and o3..o5 fill the last three tiling extents of the inner and outer dims.
Part hostPart(bool interleave, filterMode_t mode, int hp, int fp, int i3, int i4, int i5, int o3, int o4, int o5) {
  return Part{true, interleave, mode, hp, fp, {1, hp, fp, i3, i4, i5}, {1, fp, hp, o3, o4, o5}};
}
// An interleaved mode-0 part with empty dims. The write lambda advances it by the kGeneral
// offsets, not by its zero padded sizes.
Part generalPart() { return Part{false, true, FILTER_MODE_0, 0, 0, {}, {}}; }

// The parts of a family before the plain copy, in order (at most three).
int familyParts(Family family, ovraDataType_t t, int h, int f, Part* parts) {
  const int h64 = align_up(h, 64), h128 = align_up(h, 128), h256 = align_up(h, 256);
  const int f256 = align_up(f, 256), f512 = align_up(f, 512), f1024 = align_up(f, 1024);
  switch (family) {
    case Family::kTransformerBase:
      parts[0] = hostPart(true, FILTER_MODE_4, h, f, 1, 32, 1, 1, 32, 1);
      parts[1] = hostPart(true, FILTER_MODE_2, h, f, 1, 16, 1, 4, 4, 1);
      // Int16 stops after two parts, which matches the 2 * f * h offset in partOffsets.
      if (t == OVRA_DTYPE_INT16) return 2;
      parts[2] = t == OVRA_DTYPE_HALF ? hostPart(true, FILTER_MODE_0, h, f, 1, 4, 4, 4, 1, 4)
                                      : hostPart(true, FILTER_MODE_1, h128, f512, 1, 8, 1, 4, 2, 1);
      return 3;
    case Family::kBert: {
      // x is 4 only for 3072 x 768 float weights. It sets the last inner and outer extents of the
      // second part; every other Bert case uses 1.
      const int x = (f == 3072 && h == 768 && t == OVRA_DTYPE_FLOAT) ? 4 : 1;
      parts[0] = hostPart(false, FILTER_MODE_2, h, f, 1, 32, 1, 4, 8, 1);
      parts[1] = hostPart(true, FILTER_MODE_2, h, f, 1, 16, x, 4, 4, x);
      return 2;
    }
    case Family::kBertInt8:
      parts[0] = hostPart(false, FILTER_MODE_2, h, f, 1, 32, 1, 4, 8, 1);
      parts[1] = hostPart(true, FILTER_MODE_2, h, f, 1, 16, 1, 4, 4, 4);
      return 2;
    case Family::k1280x320:
      parts[0] = hostPart(false, FILTER_MODE_0, h64, f256, 1, 4, 1, 4, 4, 1);
      parts[1] = hostPart(true, FILTER_MODE_0, h64, f256, 1, 4, 4, 4, 1, 4);
      return 2;
    case Family::k8192x1024:
      // With float weights this family writes a general part first. Its first advance therefore
      // comes from the general column padding rather than from 1024 x 8192.
      parts[0] = t == OVRA_DTYPE_HALF ? hostPart(true, FILTER_MODE_3, h256, f1024, 1, 16, 1, 4, 4, 1) : generalPart();
      parts[1] = hostPart(false, FILTER_MODE_2, h, f, 1, 16, 1, 4, 4, 1);
      return 2;
    case Family::kTier1:
      // Each tier writes one part at the same padding that chooseFamily tested and partOffsets
      // counted.
      parts[0] = hostPart(true, FILTER_MODE_0, h64, f256, 1, 4, 4, 4, 1, 4);
      return 1;
    case Family::kTier2:
      parts[0] = hostPart(true, FILTER_MODE_1, h128, f512, 1, 8, 1, 4, 2, 1);
      return 1;
    case Family::kTier3:
      parts[0] = hostPart(true, FILTER_MODE_2, h256, f1024, 1, 16, 1, 4, 4, 1);
      return 1;
    case Family::kTier4:
      parts[0] = hostPart(true, FILTER_MODE_3, h256, f1024, 1, 16, 1, 4, 4, 1);
      return 1;
    case Family::kGeneral:
    default:
      parts[0] = generalPart();
      return 1;
  }
}

// Only these three families log a name. The others return nullptr, and the caller then skips the
// line.
const char* familyLine(Family family) {
  switch (family) {
    case Family::kTransformerBase:
      return "ovraReformatTransformerFFNFilter: Transformer Base";
    case Family::kBert:
      return "ovraReformatTransformerFFNFilter: BertBase/Large";
    case Family::kBertInt8:
      return "ovraReformatTransformerFFNFilter: BertBase/Large int8";
    default:
      return nullptr;
  }
}

// The five fixed-shape families; only these can give a non-zero special_weights_bytes below.
bool isModelFamily(Family family) {
  return family == Family::kTransformerBase || family == Family::kBert || family == Family::kBertInt8 ||
         family == Family::k1280x320 || family == Family::k8192x1024;
}

}  // namespace

// Validates the inputs and picks the same family and offsets as the descriptor call. It then
// writes the family's parts one after another into both host buffers, followed by a plain copy of
// h x f elements.
ovraStatus_t trelk__ovraReformatTransformerFFNFilter(int device_type, ovraTensorDescriptor_t inner_weights_desc,
                                                     int inner_weights_layout, const void* inner_weights_input_host,
                                                     ovraTensorDescriptor_t outer_weights_desc,
                                                     int outer_weights_layout, const void* outer_weights_input_host,
                                                     void* inner_weights_output_host,
                                                     void* outer_weights_output_host) {
  OP_CHECK_MSG(acceptedDeviceType(device_type), OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: not support the device type");
  OP_CHECK_MSG(inner_weights_desc != NULL && outer_weights_desc != NULL, OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: parameter descriptor is null...");
  const ovra_extra::TensorView inner = ovra_extra::readTensor(inner_weights_desc);
  const ovra_extra::TensorView outer = ovra_extra::readTensor(outer_weights_desc);
  const int inner_weights_desc_dim = inner.dim, outer_weights_desc_dim = outer.dim;
  const ovraDataType_t inner_weights_dt = inner.dtype, outer_weights_dt = outer.dtype;
  OP_CHECK("ovraReformatTransformerFFNFilter", inner_weights_input_host != NULL);
  OP_CHECK("ovraReformatTransformerFFNFilter", outer_weights_input_host != NULL);
  OP_CHECK("ovraReformatTransformerFFNFilter", inner_weights_output_host != NULL);
  OP_CHECK("ovraReformatTransformerFFNFilter", outer_weights_output_host != NULL);
  // Both weights must be 2-D, because shapeOf reads dims[0] and dims[1] of the inner one.
  OP_CHECK("ovraReformatTransformerFFNFilter", inner_weights_desc_dim == 2);
  OP_CHECK("ovraReformatTransformerFFNFilter", outer_weights_desc_dim == 2);
  OP_CHECK("ovraReformatTransformerFFNFilter", inner_weights_dt == outer_weights_dt);
  OP_CHECK_MSG(inner_weights_dt == OVRA_DTYPE_HALF || inner_weights_dt == OVRA_DTYPE_FLOAT ||
                   inner_weights_dt == OVRA_DTYPE_INT8 || inner_weights_dt == OVRA_DTYPE_INT16,
               OVRA_STATUS_BAD_PARAM, "ovraReformatTransformerFFNFilter: not support datatype");
  // Layouts are checked before shapeOf, so its 0, 0 fallback is not reached on this path.
  OP_CHECK_MSG(inner_weights_layout == 0 || inner_weights_layout == 1, OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: not support layout");
  OP_CHECK_MSG(outer_weights_layout == 0 || outer_weights_layout == 1, OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: not support layout");

  int64_t h64 = 0, f64 = 0;
  shapeOf(inner, inner_weights_layout, &h64, &f64);
  // The layouts need at least one row and one column.
  OP_CHECK_MSG(h64 > 0 && f64 > 0, OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: hidden_size and filter_size must be positive.");
  const Family family = chooseFamily(device_type, inner_weights_dt, h64, f64);
  const Offsets o = partOffsets(family, inner_weights_dt, h64, f64);
  OP_CHECK_MSG(sizesFit(o, h64, f64), OVRA_STATUS_BAD_PARAM,
               "ovraReformatTransformerFFNFilter: the reformatted weights exceed 2147483647 elements.");
  // The narrowing is exact: sizesFit bounds h * f by kIntMax and both values are at least 1, so
  // each is at most kIntMax.
  const int h = static_cast<int>(h64), f = static_cast<int>(f64);
  const int64_t s = ovra_extra::ffn::weightElementSize(inner_weights_dt);
  // True for layout 0 (input-major [h, f]). The same flags are passed to every part.
  const bool inner_trans = inner_weights_layout == 0, outer_trans = outer_weights_layout == 0;

  char* inner_out = static_cast<char*>(inner_weights_output_host);
  char* outer_out = static_cast<char*>(outer_weights_output_host);
  // Runs one part, then moves both output cursors past it, even on failure. The cursors start at
  // each buffer's beginning, so parts land back to back in the order they are written.
  auto write = [&](const Part& part) {
    const bool ok = ovra_extra::ffn::reformatFilterChecked(
        inner_weights_input_host, inner_out, outer_weights_input_host, outer_out, inner_weights_desc,
        outer_weights_desc, part.inner_dims, part.outer_dims, inner_trans, outer_trans, part.use_host_filter,
        part.interleave, h, part.hidden_padded, f, part.filter_padded, part.mode);
    if (part.use_host_filter) {
      // Example: a Tier 1 part with h = 100, f = 300 advances 128 * 512 * s bytes in each buffer.
      const int64_t bytes = int64_t{part.hidden_padded} * part.filter_padded * s;
      inner_out += bytes;
      outer_out += bytes;
    } else {
      inner_out += alignUp64(h, 64) * getGeneralMatMulColPad(f) * s;
      outer_out += alignUp64(f, 64) * getGeneralMatMulColPad(h) * s;
    }
    return ok;
  };

  Part parts[3];
  const int count = familyParts(family, inner_weights_dt, h, f, parts);
  if (const char* line = familyLine(family)) VLOG(5) << line;
  // Parts are written in familyParts order; any failing part is reported as
  // OVRA_STATUS_ALLOC_FAILED with the scratch-memory message.
  for (int i = 0; i < count; ++i)
    OP_CHECK_MSG(write(parts[i]), OVRA_STATUS_ALLOC_FAILED,
                 "ovraReformatTransformerFFNFilter: failed to allocate host scratch memory.");
  // The byte size of the last family part when it is a host part of a fixed-shape family, else 0.
  // For Transformer Base half that is 512 * 2048 * s. The value is only logged.
  const int64_t special_weights_bytes = isModelFamily(family) && count > 0 && parts[count - 1].use_host_filter
                                            ? int64_t{parts[count - 1].hidden_padded} * parts[count - 1].filter_padded * s
                                            : 0;
  VLOG(5) << "ovraReformatTransformerFFNFilter: Simple Transposed";
  VLOG(5) << "ovraReformatTransformerFFNFilter: special_weights_bytes = " << special_weights_bytes;
  VLOG(5) << "ovraReformatTransformerFFNFilter: special_weights_bytes = " << special_weights_bytes;
  VLOG(5) << "part3 offset: " << o.p;
  // The plain copy is written wherever the family parts left the cursors, using mode 4, unit
  // tiling extents and no interleave.
  OP_CHECK_MSG(write(hostPart(false, FILTER_MODE_4, h, f, 1, 1, 1, 1, 1, 1)), OVRA_STATUS_ALLOC_FAILED,
               "ovraReformatTransformerFFNFilter: failed to allocate host scratch memory.");
  return OVRA_STATUS_SUCCESS;
}
