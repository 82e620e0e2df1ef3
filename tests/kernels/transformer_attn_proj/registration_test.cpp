// Load-time registration of every attention-projection kernel: each host
// stub of the kernel tables is registered with its parameter count, every
// family has all its instances, and nothing of the images was refused.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "kernels/transformer_attn_proj/transformer_attn_proj.h"

namespace {

using namespace ovra_extra::attn_proj;  // NOLINT

TEST(AttnProjRegistration, EveryKernelOnce) {
  std::map<const void*, int> nargs;
  std::map<std::string, int> families;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) {
    nargs[k.stub] = k.nargs;
    emu::LaunchRecord r;
    r.kernel = k.name;
    ++families[attn_proj_test::shortName(r)];
  }
  for (const auto& row : kAttnProjMainKernels)
    for (const MainKernelEntry& e : row) EXPECT_EQ(nargs[reinterpret_cast<const void*>(e.stub)], 40) << e.name;
  for (const auto& e : kPostLayerNormKernels) EXPECT_EQ(nargs[reinterpret_cast<const void*>(e.stub)], 13);
  EXPECT_EQ(families["QDXAttnProjMainFastLt"], 13);
  EXPECT_EQ(families["QDXAttnProjMainFast"], 13);
  EXPECT_EQ(families["QDXAttnProjMain"], 13);
  EXPECT_EQ(families["QDXPostLayerNorm"], 3);
  EXPECT_EQ(families["QDXAttnProjGemmLg"], 7);
  EXPECT_EQ(families["QDXAttnProjGemmLt"], 5);
  EXPECT_EQ(families["QDXAttnProjMainFasterLt"], 5);
  for (const std::string& problem : emu::registrationProblems()) ADD_FAILURE() << problem;
}

}  // namespace
