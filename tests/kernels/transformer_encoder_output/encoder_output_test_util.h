/*
 * Builds one encoder-output call on the device and a double-precision reference to check its
 * caches against. Call fills the input, gamma, beta and each layer's K and V filters and biases
 * with seeded uniform values, keeping the host values it gets back. It sizes the workspace through
 * the workspace query and gathers every pointer and descriptor into an Args. Args::with hands a
 * test a copy under a chosen handle, so one argument can be spoiled, or an array swapped for NULL,
 * before run. reference applies optional layer norm and the projection on the host, then reorders
 * the result into the head-first layout that cache downloads.
 */
#ifndef TESTS_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_TEST_UTIL_H_
// Encoder-output tests: the encoder output, per-layer filters, biases and
// caches on the device with the operator's 22 arguments (check tables spoil
// one, arrays included), and the double-precision reference of
// docs/kernels.md ("Encoder output").
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kernels/transformer_encoder_output/transformer_encoder_output.h"
#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"

namespace encout_test {

using decoding_test::Tensor;

// Sizes and options of one call; the hidden width is heads times head_size, 64 with the defaults.
struct Shape {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;   // input, biases, gamma, beta, caches
  ovraDataType_t wtype = OVRA_DTYPE_FLOAT;   // filters
  int layers = 2, batch = 2, seq = 5, heads = 4, head_size = 16;
  bool pre_layernorm = false;
  bool use_bias = true;
  int hidden() const { return heads * head_size; }
};

// The 22 arguments; the arrays are the call's own copies.
struct Args {
  ovraHandle_t handle = nullptr;
  ovraTransformerEncoderOutputDescriptor_t desc = nullptr;
  ovraTensorDescriptor_t input_desc = nullptr;
  const void* input = nullptr;
  std::vector<ovraTensorDescriptor_t> wk_desc, wv_desc, bk_desc, bv_desc, ok_desc, ov_desc;
  std::vector<void*> wk, wv, bk, bv, ok, ov;
  ovraTensorDescriptor_t gamma_desc = nullptr;
  const void* gamma = nullptr;
  ovraTensorDescriptor_t beta_desc = nullptr;
  const void* beta = nullptr;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  // NULL arrays instead of the vectors.
  bool null_wk_desc = false, null_wv_desc = false, null_bk_desc = false, null_bv_desc = false,
       null_ok_desc = false, null_ov_desc = false, null_wk = false, null_wv = false, null_bk = false,
       null_bv = false, null_ok = false, null_ov = false;

  // Returns nullptr when the flag is set, so the operator can be given a NULL array while the
  // vector keeps its entries.
  template <typename T>
  static T* data(std::vector<T>& v, bool null) {
    return null ? nullptr : v.data();
  }
  // Passes the fields in the operator's order: input, K and V filters, K and V biases, gamma,
  // beta, K and V caches, then the workspace.
  ovraStatus_t run() {
    return ovraTransformerEncoderOutput_v2(
        handle, desc, input_desc, input, data(wk_desc, null_wk_desc), data(wk, null_wk), data(wv_desc, null_wv_desc),
        data(wv, null_wv), data(bk_desc, null_bk_desc), data(bk, null_bk), data(bv_desc, null_bv_desc),
        data(bv, null_bv), gamma_desc, gamma, beta_desc, beta, data(ok_desc, null_ok_desc), data(ok, null_ok),
        data(ov_desc, null_ov_desc), data(ov, null_ov), workspace, workspace_size);
  }
};

// One call's tensors: input in [-1, 1), filters and biases in [-0.1, 0.1),
// gamma in [0.5, 1.5), beta in [-0.5, 0.5); the workspace as the query sizes it.
class Call {
 public:
  explicit Call(const Shape& s, uint32_t seed = 3)
      : shape(s),
        input(s.dtype, {s.batch, s.seq, s.hidden()}),
        gamma(s.dtype, {s.hidden()}),
        beta(s.dtype, {s.hidden()}) {
    EXPECT_EQ(ovraCreateTransformerEncoderOutputDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTransformerEncoderOutputDescriptor_v2(
                  desc, s.pre_layernorm ? OVRA_TRANSFORMER_PRE_LAYERNORM : OVRA_TRANSFORMER_NO_LAYERNORM, s.use_bias,
                  s.layers, s.heads, s.head_size),
              OVRA_STATUS_SUCCESS);
    // The values returned here are what reference computes from.
    x = input.fillUniform(seed, -1.0, 1.0);
    g = gamma.fillUniform(seed + 1, 0.5, 1.5);
    be = beta.fillUniform(seed + 2, -0.5, 0.5);
    const int64_t h = s.hidden();
    for (int i = 0; i < s.layers; ++i) {
      for (int kv = 0; kv < 2; ++kv) {
        // Each layer and projection gets its own block of four seeds, with the filter at at and
        // the bias at at+1. With seed 3, layer 1's V filter uses 3+10+4*3 = 25 and its bias uses
        // 26.
        const uint32_t at = seed + 10 + 4 * (2 * i + kv);
        weights.push_back(std::make_unique<Tensor>(s.wtype, std::vector<int64_t>{h, h}));
        w.push_back(weights.back()->fillUniform(at, -0.1, 0.1));
        biases.push_back(std::make_unique<Tensor>(s.dtype, std::vector<int64_t>{h}));
        b.push_back(biases.back()->fillUniform(at + 1, -0.1, 0.1));
        outputs.push_back(
            std::make_unique<Tensor>(s.dtype, std::vector<int64_t>{s.batch, s.heads, s.seq, s.head_size}));
      }
    }
    size_t bytes = 0;
    // The query gets this object's address reinterpreted as a handle rather than a device handle,
    // and it is still expected to succeed.
    ovraHandle_t any = reinterpret_cast<ovraHandle_t>(this);
    EXPECT_EQ(ovraGetTransformerEncoderOutputWorkspaceSize_v2(any, desc, input.desc, &bytes), OVRA_STATUS_SUCCESS);
    // Int8 elements make the tensor's byte size equal the queried size.
    workspace = std::make_unique<Tensor>(OVRA_DTYPE_INT8, std::vector<int64_t>{static_cast<int64_t>(bytes)});
    args.desc = desc;
    args.input_desc = input.desc;
    args.input = input.ptr;
    for (int i = 0; i < s.layers; ++i) {
      args.wk_desc.push_back(weights[2 * i]->desc), args.wk.push_back(weights[2 * i]->ptr);
      args.wv_desc.push_back(weights[2 * i + 1]->desc), args.wv.push_back(weights[2 * i + 1]->ptr);
      args.bk_desc.push_back(biases[2 * i]->desc), args.bk.push_back(biases[2 * i]->ptr);
      args.bv_desc.push_back(biases[2 * i + 1]->desc), args.bv.push_back(biases[2 * i + 1]->ptr);
      args.ok_desc.push_back(outputs[2 * i]->desc), args.ok.push_back(outputs[2 * i]->ptr);
      args.ov_desc.push_back(outputs[2 * i + 1]->desc), args.ov.push_back(outputs[2 * i + 1]->ptr);
    }
    // gamma and beta stay null in args unless the descriptor was set for pre-layernorm.
    if (s.pre_layernorm) {
      args.gamma_desc = gamma.desc, args.gamma = gamma.ptr;
      args.beta_desc = beta.desc, args.beta = beta.ptr;
    }
    args.workspace = workspace->ptr;
    args.workspace_size = bytes;
  }
  // Copying is deleted so the descriptor is destroyed only once.
  ~Call() { ovraDestroyTransformerEncoderOutputDescriptor(desc); }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Works on a copy, so changes a test makes to the returned Args leave the stored args intact for
  // later calls.
  Args with(ovraHandle_t handle) const {
    Args a = args;
    a.handle = handle;
    return a;
  }

  // Cache kv (0: K, 1: V) of layer i as computed.
  std::vector<double> cache(int i, int kv) const { return outputs[2 * i + kv]->download(); }

  // The reference cache kv of layer i, head-first.
  std::vector<double> reference(int i, int kv) const {
    const Shape& s = shape;
    const int64_t rows = static_cast<int64_t>(s.batch) * s.seq, n = s.hidden();
    // The empty vector is passed as the bias when use_bias is off.
    const std::vector<double> none;
    const std::vector<double> in = s.pre_layernorm ? encdec_test::layerNorm(x, rows, n, g, be, s.dtype) : x;
    const std::vector<double> y = encdec_test::linear(in, rows, n, w[2 * i + kv], n, s.use_bias ? b[2 * i + kv] : none);
    std::vector<double> out(y.size());
    // Maps row-major y [batch*seq, hidden] to [batch, heads, seq, head_size]. With the default
    // shape, bt=1, t=2, h=3, d=4 reads y[(1*5+2)*64+3*16+4] = y[500] and writes
    // out[((1*4+3)*5+2)*16+4] = out[596].
    for (int bt = 0; bt < s.batch; ++bt)
      for (int t = 0; t < s.seq; ++t)
        for (int h = 0; h < s.heads; ++h)
          for (int d = 0; d < s.head_size; ++d)
            out[((static_cast<int64_t>(bt) * s.heads + h) * s.seq + t) * s.head_size + d] =
                y[(bt * s.seq + t) * n + h * s.head_size + d];
    return out;
  }

  Shape shape;
  Tensor input, gamma, beta;
  // Layer i's K tensor sits at index 2*i and its V tensor at 2*i+1, the indexing that cache and
  // reference rely on.
  std::vector<std::unique_ptr<Tensor>> weights, biases, outputs;  // per layer: K, then V
  std::unique_ptr<Tensor> workspace;
  ovraTransformerEncoderOutputDescriptor_t desc = nullptr;
  std::vector<double> x, g, be;
  std::vector<std::vector<double>> w, b;  // per layer: K, then V
  Args args;
};

}  // namespace encout_test

#endif  // TESTS_KERNELS_TRANSFORMER_ENCODER_OUTPUT_ENCODER_OUTPUT_TEST_UTIL_H_
