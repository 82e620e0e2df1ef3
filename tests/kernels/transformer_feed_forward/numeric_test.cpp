// The block against the double-precision reference of docs/kernels.md, per
// data type, structure, norm, activation and mode.
#include <gtest/gtest.h>

#include "kernels/transformer_feed_forward/ff_test_util.h"

namespace ff_test {
namespace {

class FfNumericTest : public FfTest {};

TEST_F(FfNumericTest, Smoke) {
  FfCase c;
  FfArgs a(c, handle);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
  vuskQueue_t q = nullptr;
  ovraGetQueue(handle, &q);
  ASSERT_EQ(vuskQueueSync(q), vuskSuccess);
  expectClose(a.result(), reference(a), tolerance(c.data), "smoke");
  std::cout << logText();
  for (auto& r : emu::launchLog()) std::cout << r.kernel << " " << r.dim.x << "," << r.dim.y << " err " << r.error << " kerr " << r.kernel_error << "\n";
}

}  // namespace
}  // namespace ff_test
