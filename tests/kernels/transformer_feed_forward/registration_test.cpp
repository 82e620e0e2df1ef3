// Every kernel of the operator is registered once, under its stub, with its
// parameter count, and no registration problem names it.
#include <gtest/gtest.h>

#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward.h"

namespace ff_test {
namespace {

using ovra_test::stubOf;

TEST(FfRegistration, EveryInstance) {
  // Expected parameter counts: 22 for the plain kernels, 24 for the gated ones, 23 for the QAT and
  // FuseGemmLg kernels, and 55 for the throughput kernels.
  std::vector<std::pair<const void*, int>> stubs = {
      {stubOf(&QDXTransformerFeedForward<float, float, float>), 22},
      {stubOf(&QDXTransformerFeedForward<half, half, float>), 22},
      {stubOf(&QDXTransformerFeedForward<half, half, half>), 22},
      {stubOf(&QDXTransformerFeedForward<__kesh_bfloat16, __kesh_bfloat16, float>), 22},
      {stubOf(&QDXTransformerFeedForwardGated<float, float, float>), 24},
      {stubOf(&QDXTransformerFeedForwardGated<half, half, float>), 24},
      {stubOf(&QDXTransformerFeedForwardGated<half, half, half>), 24},
      {stubOf(&QDXTransformerFeedForwardGated<__kesh_bfloat16, __kesh_bfloat16, float>), 24},
      {stubOf(&QDXTransformerFeedForwardQAT<half, signed char, half>), 23},
      {stubOf(&QDXTransformerFeedForwardQAT<half, signed char, float>), 23},
      {stubOf(&QDXTransformerFeedForwardQAT<float, signed char, float>), 23},
      {stubOf(&QDXTransformerFFNThroughputUnion2<half, half, half>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<half, half, float>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<__kesh_bfloat16, __kesh_bfloat16, float>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<float, float, float>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<half, signed char, half>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<half, signed char, float>), 55},
      {stubOf(&QDXTransformerFFNThroughputUnion2<float, signed char, float>), 55},
      {stubOf(&QDXFFNFuseGemmLg<half, half, half>), 23},
      {stubOf(&QDXFFNFuseGemmLg<half, half, float>), 23},
      {stubOf(&QDXFFNFuseGemmLg<half, signed char, half>), 23},
      {stubOf(&QDXFFNFuseGemmLg<half, signed char, float>), 23},
      {stubOf(&QDXFFNFuseGemmLg<float, float, float>), 23},
      {stubOf(&QDXFFNFuseGemmLg<float, signed char, float>), 23},
      {stubOf(&QDXFFNFuseGemmLg<__kesh_bfloat16, __kesh_bfloat16, float>), 23},
  };
  // The 25 kernels listed above plus the 30 table entries, each with 28 parameters, make 55.
  for (const auto& e : kFeedForwardFcProjKernels) stubs.push_back({stubOf(e.stub), 28});
  ASSERT_EQ(stubs.size(), 55u);
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  for (const auto& s : stubs) {
    // A stub registered twice or not at all fails here, and its parameter count is checked on each
    // match.
    const auto n = std::count_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.stub == s.first; });
    EXPECT_EQ(n, 1);
    for (const emu::RegisteredKernel& k : kernels) {
      if (k.stub == s.first) {
        EXPECT_EQ(k.nargs, s.second) << k.name;
      }
    }
  }
  // Registration problems may mention other operators, but none of these kernel names.
  for (const std::string& p : emu::registrationProblems()) {
    EXPECT_EQ(p.find("FeedForward"), std::string::npos) << p;
    EXPECT_EQ(p.find("QDXTransformerFFNThroughputUnion2"), std::string::npos) << p;
    EXPECT_EQ(p.find("QDXFFNFuseGemmLg"), std::string::npos) << p;
  }
  // The table: position = method * 10 + (second projection ? 5 : 0) + types.
  EXPECT_EQ(kFeedForwardFcProjKernels[0].stub,
            (&QDXTransformerFeedForwardFcProj<half, half, half, FC_METHOD_WHOLE_K, true>));
  EXPECT_EQ(kFeedForwardFcProjKernels[13].stub,
            (&QDXTransformerFeedForwardFcProj<half, signed char, float, FC_METHOD_WHOLE_K_HALF_PRAM, true>));
  EXPECT_EQ(kFeedForwardFcProjKernels[29].stub,
            (&QDXTransformerFeedForwardFcProj<__kesh_bfloat16, __kesh_bfloat16, float, FC_METHOD_K_STEPS, false>));
  // Index 24 is 2 x 10 + 0 + 4. The registered name spells the method as a number and the type as
  // bfloat16_t.
  EXPECT_STREQ(kFeedForwardFcProjKernels[24].name,
               "QDXTransformerFeedForwardFcProj<bfloat16_t, bfloat16_t, float, 2, true>");
}

}  // namespace
}  // namespace ff_test
