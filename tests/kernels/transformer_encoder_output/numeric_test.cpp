// ovraTransformerEncoderOutput_v2 on the emulated device: every kernel of
// the older arches and the arch-592 path against the double-precision
// reference, the two roads against each other, the arch-592 path's use of
// the workspace, and a kernel that refuses buffers outside the blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/kernels/transformer_encoder_output/encoder_output_test_util.h"

namespace {

using encout_test::Call;
using encout_test::Shape;

const std::string kU8 = "_Z27QDXUnion8LatencyTransEncOutPKv14TensorPtrParamPvS2_iiiiii14ovraDataType_tS3_bb";
const std::string kU4 =
    "_Z27QDXUnion4DefaultTransEncOutPKv14TensorPtrParamPvS2_S2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb";
const std::string kU1 = "_Z27QDXUnion1DefaultTransEncOutPKv14TensorPtrParamPvS2_iiiiiiiiiifff14ovraDataType_tS3_S3_ibb";

class EncoderOutputNumericTest : public decoding_test::DeviceTest {
 protected:
  // Runs the call and compares every cache with the reference.
  void runAndCompare(const Call& call, encout_test::Args a, double tol) {
    a.handle = handle;
    ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
    ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
    for (int i = 0; i < call.shape.layers; ++i)
      for (int kv = 0; kv < 2; ++kv) {
        SCOPED_TRACE("layer " + std::to_string(i) + (kv ? " V" : " K"));
        encdec_test::expectClose(call.cache(i, kv), call.reference(i, kv), tol);
      }
  }
  static double tolerance(ovraDataType_t t) { return t == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }
};

Shape shape(ovraDataType_t t, int layers, int heads, int head_size, bool pre, bool bias) {
  Shape s;
  s.dtype = s.wtype = t;
  s.layers = layers;
  s.heads = heads;
  s.head_size = head_size;
  s.pre_layernorm = pre;
  s.use_bias = bias;
  return s;
}

TEST_F(EncoderOutputNumericTest, OlderArchKernelsComputeTheCaches) {
  struct Row {
    const char* name;
    const char* model;
    int clusters;
    Shape shape;
    const std::string* kernel;
  };
  const Row rows[] = {
      {"latency, pre-layernorm", "QDX370", 8, shape(OVRA_DTYPE_HALF, 2, 8, 64, true, true), &kU8},
      {"union4, no bias", "QDX370", 6, shape(OVRA_DTYPE_HALF, 3, 8, 64, false, false), &kU4},
      {"union1 float, pre-layernorm", "QDX270", 4, shape(OVRA_DTYPE_FLOAT, 3, 4, 32, true, true), &kU1},
      {"union1 half, twelve heads", "QDX370", 8, shape(OVRA_DTYPE_HALF, 2, 12, 16, false, true), &kU1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    encdec_test::useDevice(row.model, row.clusters);
    const Call call(row.shape);
    emu::clearLaunchLog();
    runAndCompare(call, call.args, tolerance(row.shape.dtype));
    ASSERT_EQ(emu::launchLog().size(), 1u);
    EXPECT_EQ(emu::launchLog()[0].kernel, *row.kernel);
  }
}

// Arch 592: one projection per layer; with the layernorm the workspace
// holds the normalised input for layers 1 and on (exactly its size will do:
// the first projection stores the normalised input instead of needing
// scratch); without it no workspace is needed at all. A workspace too small
// for the normalised input leaves every projection to normalise on its own,
// and the projection refuses to do so without its scratch memory.
TEST_F(EncoderOutputNumericTest, Arch592PathComputesTheCaches) {
  for (ovraDataType_t t : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (bool pre : {false, true}) {
      SCOPED_TRACE(std::string(t == OVRA_DTYPE_FLOAT ? "float" : "half") + (pre ? " pre-layernorm" : ""));
      const Call call(shape(t, 3, 4, 16, pre, !pre));
      const size_t cache = call.input.bytes();
      std::vector<size_t> sizes = {call.args.workspace_size};
      if (pre) {
        sizes.push_back(cache);
        encout_test::Args a = call.with(handle);
        a.workspace_size = cache - 2;
        takeLog();
        EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
        EXPECT_NE(takeLog().find("ovraTransformerAttnProj check failed: "), std::string::npos);
      }
      for (size_t size : sizes) {
        SCOPED_TRACE("workspace " + std::to_string(size));
        encout_test::Args a = call.args;
        a.workspace_size = size;
        runAndCompare(call, a, tolerance(t));
      }
      if (!pre) {
        encout_test::Args a = call.args;
        a.workspace = nullptr;
        a.workspace_size = 0;
        runAndCompare(call, a, tolerance(t));
      }
    }
  }
}

// The older arches' kernels give the arch-592 path's values.
TEST_F(EncoderOutputNumericTest, RoadsAgree) {
  for (ovraDataType_t t : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (bool pre : {false, true}) {
      SCOPED_TRACE(std::string(t == OVRA_DTYPE_FLOAT ? "float" : "half") + (pre ? " pre-layernorm" : ""));
      const Call call(shape(t, 2, 8, 64, pre, true));
      encout_test::Args a = call.with(handle);
      ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
      ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
      std::vector<std::vector<double>> composed;
      for (int i = 0; i < 2; ++i)
        for (int kv = 0; kv < 2; ++kv) composed.push_back(call.cache(i, kv));
      for (const char* model : {"QDX370", "QDX270"}) {
        SCOPED_TRACE(model);
        encdec_test::useDevice(model, 4);
        a.handle = handle;
        ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS) << takeLog();
        ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
        for (int i = 0; i < 2; ++i)
          for (int kv = 0; kv < 2; ++kv) EXPECT_EQ(call.cache(i, kv), composed[2 * i + kv]) << i << kv;
      }
      emu::reset();
    }
  }
}

// A failing layer leaves the caches of the layers before it written.
TEST_F(EncoderOutputNumericTest, Arch592StopsAtTheFailingLayer) {
  const Call call(shape(OVRA_DTYPE_FLOAT, 6, 4, 16, false, true));
  encout_test::Args a = call.with(handle);
  const decoding_test::Tensor other(OVRA_DTYPE_FLOAT, {32, 64});
  a.wk_desc[3] = other.desc;
  EXPECT_EQ(a.run(), OVRA_STATUS_BAD_PARAM);
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    if (i < 3) {
      encdec_test::expectClose(call.cache(i, 1), call.reference(i, 1), 1e-5);
    } else {
      EXPECT_EQ(call.cache(i, 1), std::vector<double>(call.cache(i, 1).size(), 0.0));
    }
  }
}

// A filter smaller than its descriptor says: the kernel refuses every
// layer's buffers before it writes any cache.
TEST_F(EncoderOutputNumericTest, KernelRefusesBuffersOutsideTheBlocks) {
  encdec_test::useDevice("QDX270", 4);
  const Call call(shape(OVRA_DTYPE_FLOAT, 2, 4, 16, false, true));
  const decoding_test::Tensor small(OVRA_DTYPE_FLOAT, {16, 64});
  encout_test::Args a = call.with(handle);
  a.wv[1] = small.ptr;
  ASSERT_EQ(a.run(), OVRA_STATUS_SUCCESS);
  EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
  for (int i = 0; i < 2; ++i)
    for (int kv = 0; kv < 2; ++kv)
      EXPECT_EQ(call.cache(i, kv), std::vector<double>(call.cache(i, kv).size(), 0.0)) << i << kv;
}

}  // namespace
