/*
 * Builds expected results and runs the fused normalisation operators for tests. rowNormReference
 * computes each row in double precision. NormTensors allocates every device tensor a call can
 * take, then copies their descriptors and pointers into plain fields that a test may overwrite
 * before the call. runFuseNorm and runFuseLayerNorm each create a descriptor, set it from a
 * NormCall, pass the NormTensors fields to one operator, destroy the descriptor and return the
 * operator's status.
 */
#include "kernels/fuse_layernorm/norm_test_util.h"

#include <cmath>
#include <cstring>
#include <random>

#include "core/logging.h"
#include "emu_control.h"
#include "kesh_types.h"

namespace norm_test {

// Each row first gets bias and residual added, and that sum goes to pre; the norm is then taken of
// that sum. For example, a layer-norm row {1, 3} has mean 2 and sumsq 2, so it maps to about {-1,
// 1} before norm_scale and norm_bias.
std::vector<double> rowNormReference(const RowNormRef& p, const std::vector<double>& x, int batch, int ci,
                                     std::vector<double>* pre) {
  std::vector<double> out(x.size());
  if (pre) pre->assign(x.size(), 0.0);
  std::vector<double> row(ci);
  for (int r = 0; r < batch; ++r) {
    for (int j = 0; j < ci; ++j) {
      double v = x[static_cast<size_t>(r) * ci + j];
      if (p.bias) v += (*p.bias)[j];
      if (p.residual) v += (*p.residual)[static_cast<size_t>(r) * ci + j];
      row[j] = v;
      if (pre) (*pre)[static_cast<size_t>(r) * ci + j] = v;
    }
    double sum = 0, sumsq = 0;
    for (double v : row) sum += v;
    const double mean = sum / ci;
    // Layer norm sums squared deviations from the mean; RMS and scale norm sum raw squares.
    for (double v : row) sumsq += p.mode == OVRA_TRANSFORMER_LAYERNORM ? (v - mean) * (v - mean) : v * v;
    for (int j = 0; j < ci; ++j) {
      double y;
      if (p.mode == OVRA_TRANSFORMER_LAYERNORM) {
        y = (row[j] - mean) / std::sqrt(sumsq / ci + p.eps);
      } else if (p.mode == OVRA_TRANSFORMER_RMSNORM) {
        y = row[j] / std::sqrt(sumsq / ci + p.eps);
      } else {
        // Scale norm divides by the row's L2 length, not a per-element mean. eps sets a floor on
        // that length, so an all-zero row gives 0/eps = 0 rather than NaN.
        y = p.scale * row[j] / std::max(std::sqrt(sumsq), p.eps);
      }
      // Scale norm ignores norm_scale and norm_bias even when they are set.
      if (p.mode != OVRA_TRANSFORMER_SCALENORM) {
        if (p.norm_scale) y *= (*p.norm_scale)[j];
        if (p.norm_bias) y += (*p.norm_bias)[j];
      }
      out[static_cast<size_t>(r) * ci + j] = y;
    }
  }
  return out;
}

NormTensors::NormTensors(const NormCall& c) {
  const ovraDataType_t d = c.dtype;
  input = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  norm_scale = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  norm_bias = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  residual = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  bias = std::make_unique<Tensor>(d, std::vector<int>{c.ci});
  output = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  output_before_norm = std::make_unique<Tensor>(d, std::vector<int>{c.batch, c.ci});
  // The Tensor objects keep ownership, so a test can null or swap these copies without freeing
  // device memory.
  input_desc = input->desc;
  norm_scale_desc = norm_scale->desc;
  norm_bias_desc = norm_bias->desc;
  residual_desc = residual->desc;
  bias_desc = bias->desc;
  output_desc = output->desc;
  output_before_norm_desc = output_before_norm->desc;
  input_ptr = input->ptr;
  norm_scale_ptr = norm_scale->ptr;
  norm_bias_ptr = norm_bias->ptr;
  residual_ptr = residual->ptr;
  bias_ptr = bias->ptr;
  output_ptr = output->ptr;
  output_before_norm_ptr = output_before_norm->ptr;
}

ovraStatus_t runFuseNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t) {
  ovraFuseNormDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreateFuseNormDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetFuseNormDescriptor(desc, c.eps, c.scale, c.has_norm_scale, c.has_norm_bias, c.has_bias,
                                      c.has_residual, c.store, c.math_pre, c.mode),
            OVRA_STATUS_SUCCESS);
  // With null_op_desc the operator receives NULL, but the descriptor made above is still destroyed
  // below.
  const ovraStatus_t st = ovraFuseNorm(
      handle, t.null_op_desc ? nullptr : desc, t.input_desc, t.input_ptr, t.norm_scale_desc, t.norm_scale_ptr,
      t.norm_bias_desc, t.norm_bias_ptr, t.residual_desc, t.residual_ptr, t.bias_desc, t.bias_ptr, t.workspace,
      t.workspace_size, t.output_desc, t.output_ptr, t.output_before_norm_desc, t.output_before_norm_ptr);
  // Runs whatever status the call returned, so no descriptor leaks on failure.
  ovraDestroyFuseNormDescriptor(desc);
  return st;
}

ovraStatus_t runFuseLayerNorm(ovraHandle_t handle, const NormCall& c, NormTensors& t) {
  ovraFuseLayerNormDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreateFuseLayerNormDescriptor(&desc), OVRA_STATUS_SUCCESS);
  // Has no mode, scale or norm-scale/norm-bias flags. In the call below, workspace comes after the
  // outputs, not before them as in ovraFuseNorm.
  EXPECT_EQ(ovraSetFuseLayerNormDescriptor(desc, c.eps, c.has_bias, c.has_residual, c.store, c.math_pre),
            OVRA_STATUS_SUCCESS);
  const ovraStatus_t st = ovraFuseLayerNorm(
      handle, t.null_op_desc ? nullptr : desc, t.input_desc, t.input_ptr, t.norm_scale_desc, t.norm_scale_ptr,
      t.norm_bias_desc, t.norm_bias_ptr, t.residual_desc, t.residual_ptr, t.bias_desc, t.bias_ptr, t.output_desc,
      t.output_ptr, t.output_before_norm_desc, t.output_before_norm_ptr, t.workspace, t.workspace_size);
  ovraDestroyFuseLayerNormDescriptor(desc);
  return st;
}

void takeDeprecationWarning() {
  // Holds the log output of this all-null call for its scope, so the first-call warning stays out
  // of what tests compare.
  quill_extra::ScopedLogCapture first;
  ovraFuseLayerNorm(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

}  // namespace norm_test
