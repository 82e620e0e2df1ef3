// Load-time registration of every attention-projection kernel: each host
// stub is registered under its kernel's mangled name, and nothing else of the
// images was refused.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"

namespace {

TEST(AttnProjRegistration, EveryKernelOnce) {
  std::map<std::string, int> families;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) {
    emu::LaunchRecord r;
    r.kernel = k.name;
    ++families[attn_proj_test::shortName(r)];
  }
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
