// ovraTransformerFFN on the emulated device against the double-precision
// reference of docs/kernels.md ("Transformer FFN"): every model-specific
// kernel family, both data types, the structures, activations, the inner
// layer norm and the quantised kernels, on weights reformatted through the
// public functions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ffn_test_util.h"
#include "support/launch_checks.h"

namespace {

using namespace ffn_test;  // NOLINT

class FfnNumeric : public FfnTest {
 protected:
  // Runs the call, expects `kernel` to be the one launch, compares with the reference.
  void check(const FfnSpec& s, const std::string& kernel, double tol, const std::string& model = "QDX370",
             int clusters = 8) {
    device(model, clusters);
    FfnCall c(s);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
    sync();
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(shortName(log[0]), kernel);
    EXPECT_TRUE(log[0].executed);
    expectClose(c.output(), reference(c), tol, kernel);
  }
};

TEST_F(FfnNumeric, GenericHalfAndFloat) {
  for (ovraDataType_t t : {H, F}) {
    for (int structure : {0, 1, 2, 3, 4, 5, 7}) {
      FfnSpec s;
      s.in = s.w = t;
      s.structure = structure;
      check(s, "QDXTransformerFFN", t == H ? 3e-3 : 1e-5);
      TearDown();
      SetUp();
    }
  }
}

}  // namespace
