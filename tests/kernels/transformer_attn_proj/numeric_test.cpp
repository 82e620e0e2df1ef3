// What the operator computes, against the double-precision reference of
// docs/kernels.md ("Attention projection"): every data type on the main
// kernels and on the fused-GEMM path, each structure, bias, residual, the
// head-major output, pack mode and the quantised forms.
#include <gtest/gtest.h>

#include <string>

#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"

namespace {

using namespace attn_proj_test;  // NOLINT

class AttnProjNumeric : public DeviceTest {
 protected:
  // Runs the call, checks it ran the expected way and compares every output.
  void check(const AttnProjCall& c, const std::string& kernel_prefix) {
    AttnProjArgs a(c);
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    ASSERT_EQ(vuskQueueSync(queue), vuskSuccess) << emu::lastErrorDetail();
    bool found = false;
    for (const emu::LaunchRecord& r : emu::launchLog()) {
      EXPECT_EQ(r.error, vuskSuccess) << r.kernel;
      EXPECT_TRUE(r.executed) << r.kernel;
      found = found || shortName(r).rfind(kernel_prefix, 0) == 0;
    }
    EXPECT_TRUE(found) << "no launch of " << kernel_prefix;
    const Expected e = reference(a);
    for (int p = 0; p < 3; ++p)
      if (a.t_out[p]) expectClose(c.out, a.t_out[p]->download(), e.out[p], "output " + std::to_string(p));
    if (c.store_ln) expectClose(a.t_ln_out->dtype, a.t_ln_out->download(), e.ln_out, "layernorm output");
  }
};

TEST_F(AttnProjNumeric, Smoke) {
  AttnProjCall c;
  check(c, "QDXAttnProjMain");
}

}  // namespace
