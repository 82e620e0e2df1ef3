// Every self-attention kernel is registered under its mangled name with its
// own host stub and parameter count, and no registration problem names one.
#include <gtest/gtest.h>

#include "kernels/transformer_self_attn/transformer_self_attn_kernels.h"
#include "support/launch_checks.h"

namespace {

using ovra_test::ExpectedKernel;
using ovra_test::stubOf;

// Each entry gives a kernel's mangled name, its parameter count and the host stub it must map to.
// The template arguments in each name match the stub's instantiation, and the plain Union4 kernel
// takes 38 parameters where the templated ones take 36.
TEST(SelfAttnRegistration, DecoderKernels) {
  ovra_test::expectRegistered(
      {
          {"_Z29qdxUnion4DecoderSelfAttentionPvS_S_S_S_S_S_S_S_S_S_S_iiiiffffS_S_iiiiiiibS_iS_S_i14ovraDataType_tS0_"
           "S0_",
           38, stubOf(&qdxUnion4DecoderSelfAttention)},
          {"_Z32qdx370Union4DecoderSelfAttentionIfDhfEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_"
           "S2_"
           "i14ovraDataType_tS3_S3_",
           36, stubOf(&qdx370Union4DecoderSelfAttention<float, half, float>)},
          {"_Z32qdx370Union4DecoderSelfAttentionIDhaDhEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_"
           "S2_i14ovraDataType_tS3_S3_",
           36, stubOf(&qdx370Union4DecoderSelfAttention<half, signed char, half>)},
          {"_Z29qdxUnion8DecoderSelfAttentionIDhDhDhLb1EEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_"
           "iiiiibPviS1_"
           "S2_i14ovraDataType_tS3_S3_",
           36, stubOf(&qdxUnion8DecoderSelfAttention<half, half, half, true>)},
          {"_Z29qdxUnion8DecoderSelfAttentionIfsfLb0EEvPKvS1_S1_S1_S1_S1_S1_S1_S1_S1_S1_S1_iiiiffffS1_S1_iiiiibPviS1_"
           "S2_"
           "i14ovraDataType_tS3_S3_",
           36, stubOf(&qdxUnion8DecoderSelfAttention<float, short, float, false>)},
      },
      "DecoderSelfAttention");
}

TEST(SelfAttnRegistration, NoProblemNamesAnEncoderKernel) {
  // No registration problem may mention any of the three name fragments that the self-attention
  // kernels use.
  for (const std::string& problem : emu::registrationProblems()) {
    EXPECT_EQ(problem.find("selfAttn"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("encAttn"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("SelfAttention"), std::string::npos) << problem;
  }
  // 37 decoder and 29 encoder instances.
  int count = 0;
  // Counts each registered kernel once even when its name holds several of the fragments, since
  // the three tests are joined with or.
  for (const emu::RegisteredKernel& k : emu::registeredKernels())
    if (k.name.find("SelfAttention") != std::string::npos || k.name.find("selfAttn") != std::string::npos ||
        k.name.find("encAttn") != std::string::npos)
      ++count;
  // The total must match exactly, so adding or dropping an instantiation changes this number.
  EXPECT_EQ(count, 37 + 29);
}

}  // namespace
