#ifndef TESTS_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_TEST_UTIL_H_
// Encoder-decoder attention tests: one layer's tensors on the device with
// the operator's 26 arguments (check tables spoil one at a time), and the
// double-precision reference of docs/kernels.md ("Encoder-decoder attention
// and encoder output"), written independently of the device code. The
// layer-norm and projection pieces serve the encoder-output tests too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <memory>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "emu_control.h"
#include "kernels/transformer_enc_dec_attn/transformer_enc_dec_attn.h"
#include "ovra_extra.h"
#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace encdec_test {

using decoding_test::Descriptor;
using decoding_test::Tensor;

// ---- double-precision pieces -------------------------------------------------------------

// Layer norm of every row of an [rows, n] matrix (biased variance, eps inside
// the root), times gamma plus beta, each result rounded to the storage type.
inline std::vector<double> layerNorm(const std::vector<double>& x, int64_t rows, int64_t n,
                                     const std::vector<double>& gamma, const std::vector<double>& beta,
                                     ovraDataType_t store, double eps = 1e-7) {
  std::vector<double> y(x.size());
  for (int64_t r = 0; r < rows; ++r) {
    double mean = 0, var = 0;
    for (int64_t j = 0; j < n; ++j) mean += x[r * n + j];
    mean /= n;
    for (int64_t j = 0; j < n; ++j) var += (x[r * n + j] - mean) * (x[r * n + j] - mean);
    var /= n;
    for (int64_t j = 0; j < n; ++j)
      y[r * n + j] =
          decoding_test::storeAs(store, (x[r * n + j] - mean) / std::sqrt(var + eps) * gamma[j] + beta[j]);
  }
  return y;
}

// y = x W^T (+ b): x [rows, k], W [n, k], b [n] or empty.
inline std::vector<double> linear(const std::vector<double>& x, int64_t rows, int64_t k, const std::vector<double>& w,
                                  int64_t n, const std::vector<double>& b) {
  std::vector<double> y(static_cast<size_t>(rows * n));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < n; ++c) {
      double s = b.empty() ? 0.0 : b[c];
      for (int64_t j = 0; j < k; ++j) s += x[r * k + j] * w[c * k + j];
      y[r * n + c] = s;
    }
  return y;
}

// DIFF1 and DIFF2 of got against want both within tol.
inline void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  EXPECT_LE(ovra_test::diff1(got, want), tol);
  EXPECT_LE(ovra_test::diff2(got, want), tol);
}

// ---- one layer -------------------------------------------------------------------------------

struct Layer {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;   // input, caches, mask, biases, layernorm, output
  ovraDataType_t wtype = OVRA_DTYPE_FLOAT;   // both filters
  int batch = 2, dec_seq = 3, heads = 4, head_size = 16, enc_len = 24;
  float factor = 0.25f;
  int ln_res_mode = OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL;
  bool use_bias = true;
  int hidden() const { return heads * head_size; }
};

// Whether a structure reads the layernorm tensors somewhere on either road.
inline bool usesLayernorm(int mode) { return mode >= 2 && mode <= 7; }

// The 26 arguments of ovraTransformerEncDecAttn.
struct Args {
  ovraHandle_t handle;
  ovraTransformerEncDecAttnDescriptor_t desc;
  ovraTensorDescriptor_t input_desc;
  const void* input;
  ovraTensorDescriptor_t q_filter_desc;
  const void* q_filter;
  ovraTensorDescriptor_t q_bias_desc;
  const void* q_bias;
  ovraTensorDescriptor_t key_desc;
  const void* key;
  ovraTensorDescriptor_t value_desc;
  const void* value;
  ovraTensorDescriptor_t mask_desc;
  const void* mask;
  ovraTensorDescriptor_t o_filter_desc;
  const void* o_filter;
  ovraTensorDescriptor_t o_bias_desc;
  const void* o_bias;
  ovraTensorDescriptor_t ln_scale_desc;
  const void* ln_scale;
  ovraTensorDescriptor_t ln_bias_desc;
  const void* ln_bias;
  void* workspace;
  size_t workspace_size;
  ovraTensorDescriptor_t out_desc;
  void* out;

  ovraStatus_t run() const {
    return ovraTransformerEncDecAttn(handle, desc, input_desc, input, q_filter_desc, q_filter, q_bias_desc, q_bias,
                                     key_desc, key, value_desc, value, mask_desc, mask, o_filter_desc, o_filter,
                                     o_bias_desc, o_bias, ln_scale_desc, ln_scale, ln_bias_desc, ln_bias, workspace,
                                     workspace_size, out_desc, out);
  }
};

// One layer's tensors, filled with random values (inputs in [-1, 1),
// filters and biases in [-0.1, 0.1), caches in [-1, 1); every batch entry
// masks a few encoder positions with -1e4).
class Call {
 public:
  explicit Call(const Layer& l, uint32_t seed = 7)
      : layer(l),
        input(l.dtype, {l.batch, l.dec_seq, l.hidden()}),
        q_filter(l.wtype, {l.hidden(), l.hidden()}),
        q_bias(l.dtype, {l.hidden()}),
        key(l.dtype, {l.batch, l.heads, l.enc_len, l.head_size}),
        value(l.dtype, {l.batch, l.heads, l.enc_len, l.head_size}),
        mask(l.dtype, {l.batch, l.enc_len}),
        o_filter(l.wtype, {l.hidden(), l.hidden()}),
        o_bias(l.dtype, {l.hidden()}),
        gamma(l.dtype, {l.hidden()}),
        beta(l.dtype, {l.hidden()}),
        out(l.dtype, {l.batch, l.dec_seq, l.hidden()}) {
    EXPECT_EQ(ovraCreateTransformerEncDecAttnDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTransformerEncDecAttnDescriptor_v2(desc, l.heads, l.head_size, l.head_size, l.enc_len, l.factor,
                                                        static_cast<ovraTransformerLayernormResidualStructure_t>(
                                                            l.ln_res_mode),
                                                        l.use_bias),
              OVRA_STATUS_SUCCESS);
    x = input.fillUniform(seed, -1.0, 1.0);
    wq = q_filter.fillUniform(seed + 1, -0.1, 0.1);
    bq = q_bias.fillUniform(seed + 2, -0.1, 0.1);
    k = key.fillUniform(seed + 3, -1.0, 1.0);
    v = value.fillUniform(seed + 4, -1.0, 1.0);
    wo = o_filter.fillUniform(seed + 5, -0.1, 0.1);
    bo = o_bias.fillUniform(seed + 6, -0.1, 0.1);
    g = gamma.fillUniform(seed + 7, 0.5, 1.5);
    be = beta.fillUniform(seed + 8, -0.5, 0.5);
    m.assign(static_cast<size_t>(l.batch) * l.enc_len, 0.0);
    for (int b = 0; b < l.batch; ++b)
      for (int j = 0; j < l.enc_len; ++j)
        if ((j * 7 + b * 3) % 5 == 4) m[b * l.enc_len + j] = -1e4;
    mask.upload(m);
    size_t bytes = 0;
    EXPECT_EQ(ovraGetTransformerEncDecAttnWorkspaceSize(desc, input.desc, &bytes, &bytes), OVRA_STATUS_SUCCESS);
    workspace = std::make_unique<Tensor>(OVRA_DTYPE_INT8, std::vector<int64_t>{static_cast<int64_t>(bytes)});
    const bool ln = usesLayernorm(l.ln_res_mode);
    args = Args{nullptr,        desc,           input.desc,       input.ptr,         q_filter.desc, q_filter.ptr,
                q_bias.desc,    q_bias.ptr,     key.desc,         key.ptr,           value.desc,    value.ptr,
                mask.desc,      mask.ptr,       o_filter.desc,    o_filter.ptr,      o_bias.desc,   o_bias.ptr,
                ln ? gamma.desc : nullptr,      ln ? gamma.ptr : nullptr,            ln ? beta.desc : nullptr,
                ln ? beta.ptr : nullptr,        workspace->ptr,   bytes,             out.desc,      out.ptr};
  }
  ~Call() { ovraDestroyTransformerEncDecAttnDescriptor(desc); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // The arguments for a call on `handle`.
  Args with(ovraHandle_t handle) const {
    Args a = args;
    a.handle = handle;
    return a;
  }

  // The layer of docs/kernels.md for this call's structure (both roads).
  std::vector<double> reference() const {
    const Layer& l = layer;
    const int64_t rows = static_cast<int64_t>(l.batch) * l.dec_seq, n = l.hidden();
    const int mode = l.ln_res_mode;
    const bool pre = mode == 2 || mode == 4 || mode == 5;
    const std::vector<double> normal = layerNorm(x, rows, n, g, be, l.dtype);
    const std::vector<double> none;
    const std::vector<double> q = linear(pre ? normal : x, rows, n, wq, n, l.use_bias ? bq : none);
    std::vector<double> ctx(static_cast<size_t>(rows * n));
    for (int b = 0; b < l.batch; ++b)
      for (int h = 0; h < l.heads; ++h)
        for (int t = 0; t < l.dec_seq; ++t) {
          std::vector<double> s(l.enc_len);
          double top = -INFINITY;
          for (int j = 0; j < l.enc_len; ++j) {
            double dot = 0;
            for (int d = 0; d < l.head_size; ++d)
              dot += q[(b * l.dec_seq + t) * n + h * l.head_size + d] *
                     k[((static_cast<int64_t>(b) * l.heads + h) * l.enc_len + j) * l.head_size + d];
            s[j] = l.factor * dot + m[b * l.enc_len + j];
            top = std::max(top, s[j]);
          }
          double sum = 0;
          for (double& e : s) sum += (e = std::exp(e - top));
          for (int d = 0; d < l.head_size; ++d) {
            double acc = 0;
            for (int j = 0; j < l.enc_len; ++j)
              acc += s[j] / sum * v[((static_cast<int64_t>(b) * l.heads + h) * l.enc_len + j) * l.head_size + d];
            ctx[(b * l.dec_seq + t) * n + h * l.head_size + d] = acc;
          }
        }
    std::vector<double> y = linear(ctx, rows, n, wo, n, l.use_bias ? bo : none);
    const bool residual = mode == 1 || mode == 4 || mode == 5 || mode == 6 || mode == 7;
    for (int64_t i = 0; i < rows * n; ++i) y[i] += residual ? (mode == 5 ? normal[i] : x[i]) : 0.0;
    if (mode == 3 || mode == 6 || mode == 7) y = layerNorm(y, rows, n, g, be, OVRA_DTYPE_FLOAT);
    return y;
  }

  Layer layer;
  Tensor input, q_filter, q_bias, key, value, mask, o_filter, o_bias, gamma, beta, out;
  std::unique_ptr<Tensor> workspace;
  ovraTransformerEncDecAttnDescriptor_t desc = nullptr;
  std::vector<double> x, wq, bq, k, v, m, wo, bo, g, be;
  Args args{};
};

// A device of `model` whose context allows `clusters` clusters (the model's
// job limit is raised to Union8 where needed, so that every mapped count can
// launch).
inline void useDevice(const std::string& model, int clusters) {
  ASSERT_TRUE(emu::setDeviceModel(0, model));
  ASSERT_TRUE(emu::setDeviceAttribute(0, 517, std::max(clusters, 1)));
  ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_UNION8));
  ASSERT_TRUE(emu::setClusterLimit(0, clusters));
}

// One row of a check table: the change it makes to a good call's
// arguments, the status and the exact Error lines (bodies) it must give.
template <typename A>
struct SpoilRow {
  std::string name;
  std::function<void(A&)> spoil;
  ovraStatus_t status;
  std::vector<std::string> lines;
};

// Dry mode with the captured log (decoding_test::DryDeviceTest), descriptors
// without data that live as long as the test, and check tables of spoiled
// calls (nothing launched, no recording level left open).
class DryTest : public decoding_test::DryDeviceTest {
 protected:
  template <typename C, typename A>
  void runRows(const C& call, const std::vector<SpoilRow<A>>& rows) {
    std::vector<decoding_test::CheckRow> table;
    for (const SpoilRow<A>& row : rows) {
      A a = call.with(handle);
      row.spoil(a);
      table.push_back({row.name, [a]() mutable { return a.run(); }, row.status, row.lines});
    }
    decoding_test::runCheckRows(table, [&] { return takeLog(); });
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  ovraTensorDescriptor_t desc(ovraDataType_t t, std::vector<int64_t> dims) {
    pool_.push_back(std::make_unique<Descriptor>(t, std::move(dims)));
    return pool_.back()->desc;
  }

 private:
  std::vector<std::unique_ptr<Descriptor>> pool_;
};

}  // namespace encdec_test

#endif  // TESTS_KERNELS_TRANSFORMER_ENC_DEC_ATTN_ENC_DEC_TEST_UTIL_H_
