#ifndef TESTS_KERNELS_FUSE_LAYERNORM_NORM_TEST_UTIL_H_
#define TESTS_KERNELS_FUSE_LAYERNORM_NORM_TEST_UTIL_H_
// Shared pieces of the fused normalisation tests: tensors that live on the
// emulated device with their descriptors, the double-precision reference of
// the row normalisation (written from docs/kernels.md), error measures, and
// one call of either operator from a plain description.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"

namespace norm_test {

using ovra_test::DeviceTest;
using ovra_test::diff1;
using ovra_test::diff2;
using ovra_test::roundTo;
using Tensor = ovra_test::DeviceTensor;

struct RowNormRef {
  ovraTransformerNormType_t mode = OVRA_TRANSFORMER_LAYERNORM;
  double eps = 1e-5;
  double scale = 1.0;
  const std::vector<double>* norm_scale = nullptr;  // applied by layer and RMS norm when set
  const std::vector<double>* norm_bias = nullptr;
  const std::vector<double>* bias = nullptr;
  const std::vector<double>* residual = nullptr;
};
// Reference result of rows x [batch, ci]; pre receives the sum before the norm.
std::vector<double> rowNormReference(const RowNormRef& p, const std::vector<double>& x, int batch, int ci,
                                     std::vector<double>* pre);

// Everything one call of either operator takes, with working defaults: a
// FLOAT [4, 64] layer norm with every optional tensor present.
struct NormCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  ovraDataType_t math_pre = OVRA_DTYPE_FLOAT;
  ovraTransformerNormType_t mode = OVRA_TRANSFORMER_LAYERNORM;
  int batch = 4, ci = 64;
  float eps = 1e-5f, scale = 1.0f;
  bool has_norm_scale = true, has_norm_bias = true, has_bias = true, has_residual = true, store = true;
};

// Tensors and descriptors of one call, built from a NormCall; tests mutate
// the fields (null them, swap descriptors) before calling.
struct NormTensors {
  explicit NormTensors(const NormCall& c);
  std::unique_ptr<Tensor> input, norm_scale, norm_bias, residual, bias, output, output_before_norm;
  // Arguments as passed (tests may replace them).
  ovraTensorDescriptor_t input_desc, norm_scale_desc, norm_bias_desc, residual_desc, bias_desc, output_desc,
      output_before_norm_desc;
  const void *input_ptr, *norm_scale_ptr, *norm_bias_ptr, *residual_ptr, *bias_ptr;
  void *output_ptr, *output_before_norm_ptr, *workspace = nullptr;
  size_t workspace_size = 0;
  bool null_op_desc = false;  // pass a NULL operation descriptor
};

// Runs ovraFuseNorm with a descriptor set from c (set must succeed).
ovraStatus_t runFuseNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t);
// Runs ovraFuseLayerNorm (layer norm; norm scale and bias always passed).
ovraStatus_t runFuseLayerNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t);
// Makes the process's first ovraFuseLayerNorm call, with its deprecation
// warning, out of sight of the lines a test compares.
void takeDeprecationWarning();

}  // namespace norm_test

#endif  // TESTS_KERNELS_FUSE_LAYERNORM_NORM_TEST_UTIL_H_
