// SmartDescriptor: one create at construction, one destroy when it goes,
// in reverse order of creation, also when an exception leaves the scope.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/smart_descriptor.h"

namespace {

struct FakeStruct {
  int id;
};
// Records create and destroy calls in order; g_next numbers descriptors in creation order.
std::vector<std::string> g_calls;
int g_next = 0;
bool g_fail_create = false;

ovraStatus_t createFake(FakeStruct** d) {
  // Fails before writing *d, so the holder keeps its initial value.
  if (g_fail_create) return OVRA_STATUS_ALLOC_FAILED;
  *d = new FakeStruct{g_next++};
  g_calls.push_back("create " + std::to_string((*d)->id));
  return OVRA_STATUS_SUCCESS;
}
ovraStatus_t destroyFake(FakeStruct* d) {
  g_calls.push_back("destroy " + std::to_string(d->id));
  delete d;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

// Registers createFake and destroyFake as the pair SmartDescriptor<FakeStruct*> calls.
OVRA_DESCRIPTOR_TRAITS(FakeStruct*, createFake, destroyFake)

namespace {

class SmartDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Globals are reset so ids start at 0 in every test.
    g_calls.clear();
    g_next = 0;
    g_fail_create = false;
  }
};

TEST_F(SmartDescriptorTest, ReleasedInReverseOrderOnEveryExit) {
  try {
    ovra_extra::SmartDescriptor<FakeStruct*> a;
    ovra_extra::SmartDescriptor<FakeStruct*> b;
    EXPECT_EQ(a.get()->id, 0);
    EXPECT_EQ(static_cast<FakeStruct*>(b)->id, 1);
    throw std::runtime_error("inner call failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(g_calls, (std::vector<std::string>{"create 0", "create 1", "destroy 1", "destroy 0"}));
}

TEST_F(SmartDescriptorTest, FailedCreateHoldsNullAndDestroysNothing) {
  g_fail_create = true;
  {
    ovra_extra::SmartDescriptor<FakeStruct*> a;
    EXPECT_EQ(a.get(), nullptr);
    // The failed status is kept, and the destructor calls no destroy because nothing was created.
    EXPECT_EQ(a.status(), OVRA_STATUS_ALLOC_FAILED);
  }
  EXPECT_TRUE(g_calls.empty());
}

TEST_F(SmartDescriptorTest, TensorDescriptorIsUsable) {
  ovra_extra::SmartDescriptor<ovraTensorDescriptor_t> t;
  ASSERT_NE(t.get(), nullptr);
  const int64_t dims[2] = {2, 3};
  // The holder converts to the raw descriptor where an API call takes one; dims 2 by 3 give 6
  // elements.
  EXPECT_EQ(ovraSetTensorDescriptor_v2(t, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, dims), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraGetTensorElementNum(t), 6u);
}

}  // namespace
