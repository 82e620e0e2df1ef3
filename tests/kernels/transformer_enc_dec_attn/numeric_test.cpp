// ovraTransformerEncDecAttn on the emulated device: the cached kernels of the
// older arches and the arch-592 composition against the double-precision
// reference, and the two roads against each other on the same layer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"

namespace {

using encdec_test::Call;
using encdec_test::expectClose;
using encdec_test::Layer;

class EncDecAttnNumericTest : public decoding_test::DeviceTest {
 protected:
  // Runs the call on device 0 as it is set and returns the output.
  std::vector<double> run(const Call& call) {
    emu::clearLaunchLog();
    EXPECT_EQ(call.with(handle).run(), OVRA_STATUS_SUCCESS) << takeLog();
    EXPECT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
    return call.out.download();
  }
  static double tolerance(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }
};

// Every cached kernel, both data types, the three structures they compute.
TEST_F(EncDecAttnNumericTest, CachedKernelsComputeTheLayer) {
  struct Row {
    const char* name;
    const char* model;
    int clusters;
    Layer layer;
    const char* kernel;
  };
  auto layer = [](ovraDataType_t t, int heads, int head_size, int mode, bool bias, int enc_len = 24) {
    Layer l;
    l.dtype = l.wtype = t;
    l.heads = heads;
    l.head_size = head_size;
    l.ln_res_mode = mode;
    l.use_bias = bias;
    l.enc_len = enc_len;
    return l;
  };
  const std::string u8h = "_Z32qdxTransformerEncDecAttnCachedU8IDhDhfEvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_43ovraTransformerLayernormResidualStructure_tf";
  const std::string u8f = "_Z32qdxTransformerEncDecAttnCachedU8IfffEvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_43ovraTransformerLayernormResidualStructure_tf";
  const std::string h4h = "_Z32qdxTransformerEncDecAttnCachedH4IDhDhfEvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_43ovraTransformerLayernormResidualStructure_tf";
  const std::string h4f = "_Z32qdxTransformerEncDecAttnCachedH4IfffEvPvS0_S0_S0_S0_S0_S0_S0_iiffS0_S0_S0_S0_iiiiii14ovraDataType_tS1_S1_43ovraTransformerLayernormResidualStructure_tf";
  const std::string u1 = "_Z32qdxTransformerEncDecAttnCachedU1PvS_S_S_S_S_S_S_iiffS_S_S_S_iiiiii14ovraDataType_tS0_S0_43ovraTransformerLayernormResidualStructure_tf";
  const Row rows[] = {
      {"U8 float, no layernorm", "QDX370", 8, layer(OVRA_DTYPE_FLOAT, 4, 64, 0, true), u8f.c_str()},
      {"U8 half, residual", "QDX370", 4, layer(OVRA_DTYPE_HALF, 8, 64, 1, true), u8h.c_str()},
      {"H4 float, pre-layernorm inside residual", "QDX270", 4, layer(OVRA_DTYPE_FLOAT, 8, 32, 4, true), h4f.c_str()},
      {"H4 half, head size 96, no bias", "QDX370", 6, layer(OVRA_DTYPE_HALF, 4, 96, 4, false), h4h.c_str()},
      {"U1 half, hidden 256", "QDX370", 2, layer(OVRA_DTYPE_HALF, 4, 64, 4, true, 40), u1.c_str()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    encdec_test::useDevice(row.model, row.clusters);
    const Call call(row.layer);
    const std::vector<double> got = run(call);
    ASSERT_EQ(emu::launchLog().size(), 1u);
    EXPECT_EQ(emu::launchLog()[0].kernel, row.kernel);
    expectClose(got, call.reference(), tolerance(row.layer.dtype));
  }
}

// The composition, every structure, both data types.
TEST_F(EncDecAttnNumericTest, CompositionComputesTheLayer) {
  for (ovraDataType_t t : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (int mode = 0; mode <= 7; ++mode) {
      SCOPED_TRACE(std::string(t == OVRA_DTYPE_FLOAT ? "float" : "half") + " structure " + std::to_string(mode));
      Layer l;
      l.dtype = l.wtype = t;
      l.ln_res_mode = mode;
      l.use_bias = mode % 2 == 0;
      const Call call(l);
      // A composition's half attention rounds its intermediates to half.
      expectClose(run(call), call.reference(), t == OVRA_DTYPE_FLOAT ? 1e-5 : 5e-3);
    }
  }
}

// The same layer on an older arch (cached kernel) and on arch 592.
TEST_F(EncDecAttnNumericTest, RoadsAgree) {
  for (ovraDataType_t t : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (int mode : {0, 1, 4}) {
      SCOPED_TRACE(std::string(t == OVRA_DTYPE_FLOAT ? "float" : "half") + " structure " + std::to_string(mode));
      Layer l;
      l.dtype = l.wtype = t;
      l.heads = 8;
      l.head_size = 64;
      l.ln_res_mode = mode;
      const Call call(l);
      encdec_test::useDevice("QDX370", 8);
      const std::vector<double> cached = run(call);
      emu::reset();
      const std::vector<double> composed = run(call);
      // Float: the same values; half: the composition rounds its
      // intermediates to half.
      if (t == OVRA_DTYPE_FLOAT) {
        EXPECT_EQ(cached, composed);
      } else {
        expectClose(cached, composed, 3e-3);
      }
    }
  }
}

}  // namespace

namespace {

// A cache smaller than its descriptor says: the kernel refuses the launch's
// buffers without writing (reported when the queue is synchronised).
TEST_F(EncDecAttnNumericTest, KernelRefusesBuffersOutsideTheBlocks) {
  encdec_test::useDevice("QDX270", 4);
  const Call call(Layer{});
  const decoding_test::Tensor small(OVRA_DTYPE_FLOAT, {1, 4, 24, 16});
  encdec_test::Args a = call.with(handle);
  a.value = small.ptr;
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(call.out.download(), std::vector<double>(call.out.elements(), 0.0));
}

}  // namespace
