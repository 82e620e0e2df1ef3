// A transformer layer's "add & norm" step the way a framework runs it:
// output = LayerNorm(input + bias + residual) * gamma + beta on a
// [tokens, hidden] tensor, through ovraFuseNorm on the emulated QDX590 (the
// platform's default device). Prints a checksum of the output and its
// largest difference from a double-precision reference.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "ovra_extra.h"

#define CHECK_OK(call)                                                  \
  do {                                                                  \
    if ((call) != 0) {                                                  \
      std::fprintf(stderr, "%s failed (line %d)\n", #call, __LINE__);   \
      return 1;                                                         \
    }                                                                   \
  } while (0)

namespace {

constexpr int kTokens = 128;
constexpr int kHidden = 1024;
constexpr float kEps = 1e-5f;

// A device buffer with its tensor descriptor.
struct DeviceTensor {
  ovraTensorDescriptor_t desc = nullptr;
  void* data = nullptr;
  size_t bytes = 0;
};

int makeTensor(DeviceTensor* t, std::vector<int> dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d);
  t->bytes = n * sizeof(float);
  CHECK_OK(ovraCreateTensorDescriptor(&t->desc));
  CHECK_OK(ovraSetTensorDescriptor(t->desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, static_cast<int>(dims.size()),
                                   dims.data()));
  CHECK_OK(vuskMalloc(&t->data, t->bytes));
  return 0;
}

void freeTensor(DeviceTensor* t) {
  vuskFree(t->data);
  ovraDestroyTensorDescriptor(t->desc);
}

}  // namespace

int main() {
  ovraHandle_t handle = nullptr;
  CHECK_OK(ovraCreate(&handle));
  JXdevice device = 0;
  CHECK_OK(ovraGetDevice(handle, &device));
  char name[64] = {0};
  CHECK_OK(jxDeviceGetName(name, sizeof name, device));

  // Host data: activations, the residual stream, and the layer's parameters.
  std::mt19937 gen(2024);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  const size_t rows = static_cast<size_t>(kTokens) * kHidden;
  std::vector<float> input(rows), residual(rows), bias(kHidden), gamma(kHidden), beta(kHidden);
  for (float& v : input) v = 2.f * dist(gen) + 0.5f;
  for (float& v : residual) v = dist(gen);
  for (float& v : bias) v = 0.1f * dist(gen);
  for (float& v : gamma) v = 1.f + 0.2f * dist(gen);
  for (float& v : beta) v = 0.1f * dist(gen);

  DeviceTensor d_input, d_residual, d_output, d_bias, d_gamma, d_beta;
  for (DeviceTensor* t : {&d_input, &d_residual, &d_output})
    if (makeTensor(t, {kTokens, kHidden}) != 0) return 1;
  for (DeviceTensor* t : {&d_bias, &d_gamma, &d_beta})
    if (makeTensor(t, {kHidden}) != 0) return 1;
  CHECK_OK(vuskMemcpy(d_input.data, input.data(), d_input.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV));
  CHECK_OK(vuskMemcpy(d_residual.data, residual.data(), d_residual.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV));
  CHECK_OK(vuskMemcpy(d_bias.data, bias.data(), d_bias.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV));
  CHECK_OK(vuskMemcpy(d_gamma.data, gamma.data(), d_gamma.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV));
  CHECK_OK(vuskMemcpy(d_beta.data, beta.data(), d_beta.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV));

  // Layer norm with norm scale and bias, bias and residual added first, in float.
  ovraFuseNormDescriptor_t desc = nullptr;
  CHECK_OK(ovraCreateFuseNormDescriptor(&desc));
  CHECK_OK(ovraSetFuseNormDescriptor(desc, kEps, 1.f, /*has_norm_scale=*/true, /*has_norm_bias=*/true,
                                     /*has_bias=*/true, /*has_residual=*/true, /*store_output_before_norm=*/false,
                                     OVRA_DTYPE_FLOAT, OVRA_TRANSFORMER_LAYERNORM));
  size_t workspace_size = 0;
  CHECK_OK(ovraGetFuseNormWorkspaceSize(handle, desc, d_input.desc, &workspace_size));
  void* workspace = nullptr;
  if (workspace_size > 0) CHECK_OK(vuskMalloc(&workspace, workspace_size));
  CHECK_OK(ovraFuseNorm(handle, desc, d_input.desc, d_input.data, d_gamma.desc, d_gamma.data, d_beta.desc,
                        d_beta.data, d_residual.desc, d_residual.data, d_bias.desc, d_bias.data, workspace,
                        workspace_size, d_output.desc, d_output.data, nullptr, nullptr));
  vuskQueue_t queue = nullptr;
  CHECK_OK(ovraGetQueue(handle, &queue));
  CHECK_OK(vuskQueueSync(queue));
  std::vector<float> output(rows);
  CHECK_OK(vuskMemcpy(output.data(), d_output.data, d_output.bytes, VUSK_MEM_TRANS_DIR_DEV2HOST));

  // Double-precision reference of the same step.
  double checksum = 0.0, max_diff = 0.0;
  std::vector<double> x(kHidden);
  for (int r = 0; r < kTokens; ++r) {
    double mean = 0.0, var = 0.0;
    for (int j = 0; j < kHidden; ++j) {
      const size_t i = static_cast<size_t>(r) * kHidden + j;
      x[j] = static_cast<double>(input[i]) + bias[j] + residual[i];
      mean += x[j];
    }
    mean /= kHidden;
    for (double v : x) var += (v - mean) * (v - mean);
    var /= kHidden;
    for (int j = 0; j < kHidden; ++j) {
      const size_t i = static_cast<size_t>(r) * kHidden + j;
      const double want = (x[j] - mean) / std::sqrt(var + kEps) * gamma[j] + beta[j];
      max_diff = std::max(max_diff, std::fabs(want - output[i]));
      checksum += output[i];
    }
  }

  std::printf("device %s: fused layer norm of [%d, %d] float with bias and residual\n", name, kTokens, kHidden);
  std::printf("checksum %.6f, largest difference from the double-precision reference %.3g\n", checksum, max_diff);

  if (workspace) vuskFree(workspace);
  CHECK_OK(ovraDestroyFuseNormDescriptor(desc));
  for (DeviceTensor* t : {&d_input, &d_residual, &d_output, &d_bias, &d_gamma, &d_beta}) freeTensor(t);
  CHECK_OK(ovraDestroy(handle));
  return max_diff < 1e-4 ? 0 : 1;
}
