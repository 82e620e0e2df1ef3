/*
 * Host-side lifetime of quantize descriptors behind the exported C entry points. Create allocates
 * a zeroed record and fills its defaults, set overwrites every field from its arguments, and
 * destroy deletes the record. The static assertions pin the record's size and field offsets,
 * because operators copy it slot by slot and other records embed it whole. A descriptor goes
 * through create, then any number of sets, then one destroy.
 */
#include "core/quantize.h"

#include <cstddef>
#include <new>

#include "core/check.h"
#include "core/logging.h"

// Operators copy the record slot by slot into descriptors of their own.
static_assert(sizeof(ovraQuantizeStruct) == 56, "ovraQuantizeStruct is 56 bytes");
static_assert(offsetof(ovraQuantizeStruct, layout_) == 0, "layout_");
static_assert(offsetof(ovraQuantizeStruct, mode_) == 4, "mode_");
static_assert(offsetof(ovraQuantizeStruct, position_) == 8, "position_");
static_assert(offsetof(ovraQuantizeStruct, scale_) == 12, "scale_");
static_assert(offsetof(ovraQuantizeStruct, offset_) == 16, "offset_");
// The 8-byte pointers at 24, 32 and 40 leave a 4-byte gap after offset_ at 16; then 48 plus 4 for
// quant_bit_size_ plus 1 for fake_quant_ is padded up to 56.
static_assert(offsetof(ovraQuantizeStruct, dev_position_) == 24, "dev_position_");
static_assert(offsetof(ovraQuantizeStruct, dev_scale_) == 32, "dev_scale_");
static_assert(offsetof(ovraQuantizeStruct, dev_offset_) == 40, "dev_offset_");
static_assert(offsetof(ovraQuantizeStruct, quant_bit_size_) == 48, "quant_bit_size_");
static_assert(offsetof(ovraQuantizeStruct, fake_quant_) == 52, "fake_quant_");
// Both enums must be 4 bytes wide, or layout_ and mode_ would not end at offsets 4 and 8.
static_assert(sizeof(ovraQuantizeLayout_t) == 4 && sizeof(ovraQuantizeMode_t) == 4, "32-bit enums");

extern "C" {

ovraStatus_t trelk__ovraCreateQuantizeDescriptor(ovraQuantizeDescriptor_t* quant_desc) {
  OP_CHECK_MSG(quant_desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraCreateQuantizeDescriptor]: parameter is null...");
  // Value-initialised: every byte, padding included, starts at zero.
  ovraQuantizeStruct* desc = new (std::nothrow) ovraQuantizeStruct();
  OP_CHECK_MSG(desc != nullptr, OVRA_STATUS_ALLOC_FAILED, "[ovraCreateQuantizeDescriptor]: out of host memory.");
  // Only these three fields differ from zero; position 0, offset 0 and the NULL device pointers
  // come from the value-initialisation.
  desc->mode_ = OVRA_QUANTIZE_POSITION_SCALE;
  desc->scale_ = 1.0f;
  desc->quant_bit_size_ = 8;
  *quant_desc = desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraSetQuantizeDescriptor(ovraQuantizeDescriptor_t quant_desc, ovraQuantizeMode_t mode,
                                              ovraQuantizeLayout_t layout, int position, float scale, int offset,
                                              void* dev_position, void* dev_scale, void* dev_offset,
                                              int quant_bit_size, bool fake_quant) {
  // Only the descriptor pointer is checked; the mode, bit width and device pointers are stored
  // without any range or null check.
  OP_CHECK("[ovraSetQuantizeDescriptor]", quant_desc != NULL);
  quant_desc->layout_ = layout;
  quant_desc->mode_ = mode;
  quant_desc->position_ = position;
  quant_desc->scale_ = scale;
  quant_desc->offset_ = offset;
  quant_desc->dev_position_ = dev_position;
  quant_desc->dev_scale_ = dev_scale;
  quant_desc->dev_offset_ = dev_offset;
  quant_desc->quant_bit_size_ = quant_bit_size;
  quant_desc->fake_quant_ = fake_quant;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraDestroyQuantizeDescriptor(ovraQuantizeDescriptor_t quant_desc) {
  OP_CHECK_MSG(quant_desc != NULL, OVRA_STATUS_BAD_PARAM, "[ovraDestroyQuantizeDescriptor]: passing NULL ptr.");
  delete quant_desc;
  return OVRA_STATUS_SUCCESS;
}

}  // extern "C"
