// Quantize descriptor.
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>

#include <gtest/gtest.h>

#include "core/logging.h"
#include "core/quantize.h"
#include "support/log_lines.h"
#include "support/malloc_new.h"

// Lets a test make the next nothrow allocation of this program fail.
namespace {
// Set by a test; exchange(false) consumes it, so exactly one nothrow allocation fails per setting.
std::atomic<bool> fail_next_nothrow_new{false};
}  // namespace

// Allocation hook from malloc_new: throwing new is always allowed, nothrow new is refused once
// after the flag is set. For example, with the flag true, the first nothrow call returns false and
// the second returns true.
bool ovra_test::allocationAllowed(bool nothrow) { return !nothrow || !fail_next_nothrow_new.exchange(false); }

namespace {

using ovra_test::errorLine;

class QuantizeDescriptor : public ovra_test::CapturedLogTest {
 protected:
  void TearDown() override {
    // Destroys whatever a test left behind, so an early assertion failure does not leak; tests
    // that hand desc_ a value not from create reset it to nullptr first.
    if (desc_ != nullptr) trelk__ovraDestroyQuantizeDescriptor(desc_);
    CapturedLogTest::TearDown();
  }
  ovraQuantizeDescriptor_t desc_ = nullptr;
};

}  // namespace

TEST_F(QuantizeDescriptor, CreatedWithDefaultsAndZeroedPadding) {
  ASSERT_EQ(trelk__ovraCreateQuantizeDescriptor(&desc_), OVRA_STATUS_SUCCESS);
  ASSERT_NE(desc_, nullptr);
  EXPECT_EQ(desc_->layout_, OVRA_QUANTIZE_NONE);
  EXPECT_EQ(desc_->mode_, OVRA_QUANTIZE_POSITION_SCALE);
  EXPECT_EQ(desc_->position_, 0);
  EXPECT_EQ(desc_->scale_, 1.0f);
  EXPECT_EQ(desc_->offset_, 0);
  EXPECT_EQ(desc_->dev_position_, nullptr);
  EXPECT_EQ(desc_->dev_scale_, nullptr);
  EXPECT_EQ(desc_->dev_offset_, nullptr);
  EXPECT_EQ(desc_->quant_bit_size_, 8);
  EXPECT_FALSE(desc_->fake_quant_);
  // Byte image: mode 1 at 4, 1.0f at 12, 8 at 48, everything else zero.
  unsigned char expected[56] = {0};
  const int32_t one = 1, eight = 8;
  const float unit = 1.0f;
  std::memcpy(expected + 4, &one, 4);
  std::memcpy(expected + 12, &unit, 4);
  std::memcpy(expected + 48, &eight, 4);
  // Compares all 56 bytes, padding included, so create must zero-fill the whole descriptor, not
  // just assign its named fields.
  EXPECT_EQ(std::memcmp(desc_, expected, sizeof(expected)), 0);
  // A successful create logs nothing.
  EXPECT_EQ(log_.text(), "");
}

TEST_F(QuantizeDescriptor, SetStoresModeAndLayoutInTheirOwnFields) {
  ASSERT_EQ(trelk__ovraCreateQuantizeDescriptor(&desc_), OVRA_STATUS_SUCCESS);
  // Only the addresses of these locals are compared; the set call stores the pointers without
  // reading through them.
  int dev_pos = 0, dev_off = 0;
  float dev_scale = 0;
  // Argument order: mode, then layout.
  ASSERT_EQ(trelk__ovraSetQuantizeDescriptor(desc_, OVRA_QUANTIZE_POSITION_SCALE, OVRA_QUANTIZE_PER_TOKEN, -3, 0.0f,
                                             -7, &dev_pos, &dev_scale, &dev_off, 4, true),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(desc_->layout_, OVRA_QUANTIZE_PER_TOKEN);
  EXPECT_EQ(desc_->mode_, OVRA_QUANTIZE_POSITION_SCALE);
  EXPECT_EQ(desc_->position_, -3);  // nothing is validated here
  EXPECT_EQ(desc_->scale_, 0.0f);
  EXPECT_EQ(desc_->offset_, -7);
  EXPECT_EQ(desc_->dev_position_, &dev_pos);
  EXPECT_EQ(desc_->dev_scale_, &dev_scale);
  EXPECT_EQ(desc_->dev_offset_, &dev_off);
  EXPECT_EQ(desc_->quant_bit_size_, 4);
  EXPECT_TRUE(desc_->fake_quant_);
  int32_t raw[2];
  // Reading the first two int32 words pins field order: swapping layout_ and mode_ in the struct
  // fails here even if the named-field checks pass.
  std::memcpy(raw, desc_, sizeof(raw));
  EXPECT_EQ(raw[0], 3);  // layout at offset 0
  EXPECT_EQ(raw[1], 1);  // mode at offset 4

  // An unnamed mode is stored as given; a second set overwrites every field.
  ASSERT_EQ(trelk__ovraSetQuantizeDescriptor(desc_, static_cast<ovraQuantizeMode_t>(9), OVRA_QUANTIZE_PER_CHANNEL, 2,
                                             0.5f, 0, nullptr, nullptr, nullptr, 8, false),
            OVRA_STATUS_SUCCESS);
  // The value 9 is outside the enum and stored unchecked.
  EXPECT_EQ(static_cast<int>(desc_->mode_), 9);
  EXPECT_EQ(desc_->layout_, OVRA_QUANTIZE_PER_CHANNEL);
  // Null pointers overwrite the addresses stored by the first set.
  EXPECT_EQ(desc_->dev_scale_, nullptr);
  EXPECT_FALSE(desc_->fake_quant_);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(QuantizeDescriptor, NullArgumentsAreRefusedWithTheirLines) {
  EXPECT_EQ(trelk__ovraCreateQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(trelk__ovraSetQuantizeDescriptor(nullptr, OVRA_QUANTIZE_POSITION_SCALE, OVRA_QUANTIZE_NONE, 0, 1.0f, 0,
                                             nullptr, nullptr, nullptr, 8, false),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(trelk__ovraDestroyQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  // Each null argument gives BAD_PARAM and one error line in its own wording, logged in call
  // order.
  EXPECT_EQ(log_.text(), errorLine("[ovraCreateQuantizeDescriptor]: parameter is null...") +
                             errorLine("[ovraSetQuantizeDescriptor] check failed: quant_desc != NULL. ") +
                             errorLine("[ovraDestroyQuantizeDescriptor]: passing NULL ptr."));
}

TEST_F(QuantizeDescriptor, AllocationFailureIsAStatusNotAnException) {
  // Nonzero sentinel proves a failed create leaves the caller's pointer unwritten.
  desc_ = reinterpret_cast<ovraQuantizeDescriptor_t>(0x1);  // must stay untouched
  // Create's allocation is the next nothrow one, so it fails and returns a status instead of
  // throwing.
  fail_next_nothrow_new = true;
  EXPECT_EQ(trelk__ovraCreateQuantizeDescriptor(&desc_), OVRA_STATUS_ALLOC_FAILED);
  EXPECT_EQ(desc_, reinterpret_cast<ovraQuantizeDescriptor_t>(0x1));
  // Cleared so TearDown does not destroy the sentinel.
  desc_ = nullptr;
  EXPECT_EQ(log_.text(), errorLine("[ovraCreateQuantizeDescriptor]: out of host memory."));
}
