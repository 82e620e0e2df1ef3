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

namespace {

// A failed call ends the program: every library, runtime and driver call
// returns 0 on success.
bool failed(int status, const char* what) {
  // Prints only on failure; the bool return lets callers write if (failed(...)) return 1.
  if (status != 0) std::fprintf(stderr, "%s failed with status %d\n", what, status);
  return status != 0;
}

constexpr int kTokens = 128;
constexpr int kHidden = 1024;
constexpr float kEps = 1e-5f;

// A device buffer with its tensor descriptor.
struct DeviceTensor {
  ovraTensorDescriptor_t desc = nullptr;
  void* data = nullptr;
  size_t bytes = 0;
};

// The element count is the product of the dims: {128, 1024} gives 131072 floats, or 524288 bytes,
// and {1024} gives 4096 bytes. The descriptor is always float in array layout.
int makeTensor(DeviceTensor* t, std::vector<int> dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d);
  t->bytes = n * sizeof(float);
  if (failed(ovraCreateTensorDescriptor(&t->desc), "ovraCreateTensorDescriptor")) return 1;
  const int rank = static_cast<int>(dims.size());
  if (failed(ovraSetTensorDescriptor(t->desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, rank, dims.data()),
             "ovraSetTensorDescriptor"))
    return 1;
  if (failed(vuskMalloc(&t->data, t->bytes), "vuskMalloc")) return 1;
  return 0;
}

// Copies t.bytes, so the host vector must hold at least as many floats as the tensor's dims imply.
bool upload(const DeviceTensor& t, const std::vector<float>& host) {
  return !failed(vuskMemcpy(t.data, host.data(), t.bytes, VUSK_MEM_TRANS_DIR_HOST2DEV), "vuskMemcpy");
}

// Releases both halves of a DeviceTensor made by makeTensor.
void freeTensor(DeviceTensor* t) {
  vuskFree(t->data);
  ovraDestroyTensorDescriptor(t->desc);
}

}  // namespace

int main() {
  ovraHandle_t handle = nullptr;
  if (failed(ovraCreate(&handle), "ovraCreate")) return 1;
  JXdevice device = 0;
  if (failed(ovraGetDevice(handle, &device), "ovraGetDevice")) return 1;
  char name[64] = {0};
  // sizeof name is the full 64-byte buffer; the name is printed later as the device label.
  if (failed(jxDeviceGetName(name, sizeof name, device), "jxDeviceGetName")) return 1;

  // Host data: activations, the residual stream, and the layer's parameters.
  std::mt19937 gen(2024);
  // Uniform in [-1, 1). With the fixed seed above, every run draws the same data and prints the
  // same checksum on the same device.
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  const size_t rows = static_cast<size_t>(kTokens) * kHidden;
  std::vector<float> input(rows), residual(rows), bias(kHidden), gamma(kHidden), beta(kHidden);
  // Input spans [-1.5, 2.5), so each row has a nonzero mean for the norm to remove.
  for (float& v : input) v = 2.f * dist(gen) + 0.5f;
  for (float& v : residual) v = dist(gen);
  for (float& v : bias) v = 0.1f * dist(gen);
  // Gamma lies in [0.8, 1.2) and beta in [-0.1, 0.1), so the result stays close to the plain
  // normalised values.
  for (float& v : gamma) v = 1.f + 0.2f * dist(gen);
  for (float& v : beta) v = 0.1f * dist(gen);

  DeviceTensor d_input, d_residual, d_output, d_bias, d_gamma, d_beta;
  // Activations, residual and output are [tokens, hidden]; bias, gamma and beta are each one row
  // of hidden values.
  for (DeviceTensor* t : {&d_input, &d_residual, &d_output})
    if (makeTensor(t, {kTokens, kHidden}) != 0) return 1;
  for (DeviceTensor* t : {&d_bias, &d_gamma, &d_beta})
    if (makeTensor(t, {kHidden}) != 0) return 1;
  if (!upload(d_input, input) || !upload(d_residual, residual) || !upload(d_bias, bias) || !upload(d_gamma, gamma) ||
      !upload(d_beta, beta))
    return 1;

  // Layer norm with norm scale and bias, bias and residual added first, in float.
  ovraFuseNormDescriptor_t desc = nullptr;
  if (failed(ovraCreateFuseNormDescriptor(&desc), "ovraCreateFuseNormDescriptor")) return 1;
  // Turns on norm scale, norm bias, bias and residual, matching the reference below; the
  // before-norm result is not stored.
  const ovraStatus_t set = ovraSetFuseNormDescriptor(
      desc, kEps, 1.f, /*has_norm_scale=*/true, /*has_norm_bias=*/true, /*has_bias=*/true, /*has_residual=*/true,
      /*store_output_before_norm=*/false, OVRA_DTYPE_FLOAT, OVRA_TRANSFORMER_LAYERNORM);
  if (failed(set, "ovraSetFuseNormDescriptor")) return 1;
  size_t workspace_size = 0;
  if (failed(ovraGetFuseNormWorkspaceSize(handle, desc, d_input.desc, &workspace_size), "ovraGetFuseNormWorkspaceSize"))
    return 1;
  void* workspace = nullptr;
  // When the query answers zero, workspace stays NULL, and ovraFuseNorm receives that NULL.
  if (workspace_size > 0 && failed(vuskMalloc(&workspace, workspace_size), "vuskMalloc")) return 1;
  // The before-norm descriptor and pointer are NULL, matching store_output_before_norm set to
  // false in the descriptor.
  const ovraStatus_t run = ovraFuseNorm(handle, desc, d_input.desc, d_input.data, d_gamma.desc, d_gamma.data,
                                        d_beta.desc, d_beta.data, d_residual.desc, d_residual.data, d_bias.desc,
                                        d_bias.data, workspace, workspace_size, d_output.desc, d_output.data,
                                        /*output_before_norm_desc=*/nullptr, /*output_before_norm=*/nullptr);
  if (failed(run, "ovraFuseNorm")) return 1;
  vuskQueue_t queue = nullptr;
  if (failed(ovraGetQueue(handle, &queue), "ovraGetQueue")) return 1;
  // Waits for the handle's queue to finish before the output is copied back to the host.
  if (failed(vuskQueueSync(queue), "vuskQueueSync")) return 1;
  std::vector<float> output(rows);
  if (failed(vuskMemcpy(output.data(), d_output.data, d_output.bytes, VUSK_MEM_TRANS_DIR_DEV2HOST), "vuskMemcpy"))
    return 1;

  // Double-precision reference of the same step.
  double checksum = 0.0, max_diff = 0.0;
  std::vector<double> x(kHidden);
  for (int r = 0; r < kTokens; ++r) {
    double mean = 0.0, var = 0.0;
    for (int j = 0; j < kHidden; ++j) {
      const size_t i = static_cast<size_t>(r) * kHidden + j;
      // Bias is indexed by column only and broadcast over rows, while residual is indexed per
      // element like input.
      x[j] = static_cast<double>(input[i]) + bias[j] + residual[i];
      mean += x[j];
    }
    mean /= kHidden;
    for (double v : x) var += (v - mean) * (v - mean);
    // Divides by the row length, not length minus one.
    var /= kHidden;
    for (int j = 0; j < kHidden; ++j) {
      const size_t i = static_cast<size_t>(r) * kHidden + j;
      // kEps is added to the variance under the square root.
      const double want = (x[j] - mean) / std::sqrt(var + kEps) * gamma[j] + beta[j];
      max_diff = std::max(max_diff, std::fabs(want - output[i]));
      // The checksum sums the device output, not the reference.
      checksum += output[i];
    }
  }

  std::printf("device %s: fused layer norm of [%d, %d] float with bias and residual\n", name, kTokens, kHidden);
  std::printf("checksum %.6f, largest difference from the double-precision reference %.3g\n", checksum, max_diff);

  if (workspace) vuskFree(workspace);
  if (failed(ovraDestroyFuseNormDescriptor(desc), "ovraDestroyFuseNormDescriptor")) return 1;
  for (DeviceTensor* t : {&d_input, &d_residual, &d_output, &d_bias, &d_gamma, &d_beta}) freeTensor(t);
  if (failed(ovraDestroy(handle), "ovraDestroy")) return 1;
  // The program succeeds only when every element is within 1e-4 of the double reference; a failing
  // cleanup call returns 1 before this point.
  return max_diff < 1e-4 ? 0 : 1;
}
