/*
 * Builds self-attention calls for the tests and computes what those calls should produce.
 * EncoderCall and DecoderCall draw every input from a generator seeded by the layer, or use zeros
 * when random is off. They upload each tensor and keep its values as stored after rounding, then
 * set up a descriptor they own. Next they point their public descriptor and pointer fields at the
 * tensors and size the workspace last, and a test may repoint any of those fields before run.
 * encoderReference and decoderReference recompute the layer in double precision from the stored
 * values, rounding wherever the device stores an intermediate. EncoderSteps must run check before
 * either launcher, because the launchers read the params, quant and modes that check fills.
 */
#include "self_attn_test_util.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>

namespace sa_test {

using ovra_test::roundTo;

namespace {

// Draws n values in sequence from the shared generator, so the order of calls in a constructor
// fixes which values each tensor receives for a given seed.
std::vector<double> uniform(std::mt19937& rng, size_t n, double lo, double hi) {
  std::uniform_real_distribution<double> d(lo, hi);
  std::vector<double> v(n);
  for (double& x : v) x = d(rng);
  return v;
}

// Only I8 and I16 weights are treated as quantized codes with a position and scale.
bool integer(ovraDataType_t t) { return t == I8 || t == I16; }

// A tensor with values (rounded to its type on upload); returns what it stores.
std::unique_ptr<DeviceTensor> tensor(ovraDataType_t t, std::vector<int64_t> dims, std::vector<double>* values,
                                     const std::vector<double>& wanted) {
  auto d = std::make_unique<DeviceTensor>(t, std::move(dims));
  // Upload rounds the wanted values to the tensor's type; downloading afterwards gives the
  // reference exactly what the device holds. A null values pointer skips the download.
  d->upload(wanted);
  if (values) *values = d->download();
  return d;
}

std::vector<double> zeros(size_t n) { return std::vector<double>(n, 0.0); }

// Double-precision layer norm of a row, eps inside the root.
std::vector<double> layerNorm(const double* x, int n, const std::vector<double>& g, const std::vector<double>& b,
                              double eps) {
  // Two passes: mean, then population variance (divided by n, not n - 1). For x = {1, 3}: mean 2,
  // var 1, so y = ±1/sqrt(1 + eps) * g + b.
  double mean = 0, var = 0;
  for (int i = 0; i < n; ++i) mean += x[i];
  mean /= n;
  for (int i = 0; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= n;
  std::vector<double> y(n);
  for (int i = 0; i < n; ++i) y[i] = (x[i] - mean) / std::sqrt(var + eps) * g[i] + b[i];
  return y;
}

double onGrid(double v, double factor, ovraDataType_t weights) {
  const double lo = weights == I16 ? -32768 : -128, hi = weights == I16 ? 32767 : 127;
  // Rounds v to the nearest multiple of factor and clamps the code to the type's range. With
  // factor 0.5, 1.3 gives code 2.6 → 3 → 1.5; for I8, 100 gives 200, clamped to 127 → 63.5.
  return std::min(hi, std::max(lo, std::nearbyint(v / factor))) * factor;
}

// Quantization step 2^pos / scale; for example pos -3 and scale 1 give 0.125.
double factorOf(int pos, float scale) { return std::ldexp(1.0, pos) / scale; }

// y[r][c] = sum_k x[r][k] w[c][k] + b[c] over rows x [rows, k], w [n, k].
std::vector<double> linear(const std::vector<double>& x, int rows, int k, const std::vector<double>& w, int n,
                           const std::vector<double>* b) {
  // Row-major output. w is stored as [n, k], so each output column reads one contiguous weight
  // row. A null b means no bias.
  std::vector<double> y(static_cast<size_t>(rows) * n);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < n; ++c) {
      double s = b ? (*b)[c] : 0.0;
      for (int i = 0; i < k; ++i) s += x[static_cast<size_t>(r) * k + i] * w[static_cast<size_t>(c) * k + i];
      y[static_cast<size_t>(r) * n + c] = s;
    }
  return y;
}

void softmax(std::vector<double>& s) {
  // Subtracting the maximum keeps exp from overflowing. Equal scores give a uniform result, and a
  // score of -10000 contributes essentially nothing.
  double m = -1e300;
  for (double v : s) m = std::max(m, v);
  double sum = 0;
  for (double& v : s) sum += (v = std::exp(v - m));
  for (double& v : s) v /= sum;
}

}  // namespace

// Each entry holds a head count, a head size and the message the rejection must carry. 46341 *
// 46341 = 2147488281 exceeds INT32_MAX (2147483647). 2 * (INT32_MAX / 2 + 1) overflows by exactly
// one. 2 * (INT32_MIN / 2 + 1) is still negative.
const std::vector<BadHeads> kBadHeads = {
    {0, 16, "head_num > 0"},
    {-1, 16, "head_num > 0"},
    {-5, -5, "head_num > 0"},  // a positive product of two negative factors
    {INT32_MIN, 16, "head_num > 0"},
    {2, 0, "head_size_qk > 0"},
    {2, -5, "head_size_qk > 0"},
    {2, INT32_MIN / 2 + 1, "head_size_qk > 0"},
    {2, INT32_MIN, "head_size_qk > 0"},
    {2, INT32_MAX / 2 + 1, "head_num * head_size_qk <= INT32_MAX"},
    {46341, 46341, "head_num * head_size_qk <= INT32_MAX"},
    {65536, 65536, "head_num * head_size_qk <= INT32_MAX"},
    {INT32_MAX, INT32_MAX, "head_num * head_size_qk <= INT32_MAX"},
};

// ---- encoder -------------------------------------------------------------------------------------

EncoderCall::EncoderCall(const Layer& l) : layer(l) {
  // Draw order is input, then each projection's weight and bias, then norm scale, norm bias and
  // mask; reordering these changes every seeded value after the change.
  std::mt19937 rng(l.seed);
  const bool pack = l.mask == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE;
  const int N = l.hidden(), W = l.inputWidth();
  // Packed mode concatenates all sequences into one batch entry along seq; for example, lengths
  // {4, 6, 7, 8} fill a seq of 25.
  const int64_t b = pack ? 1 : l.batch, s = l.seq;
  const size_t rows = static_cast<size_t>(b * s);
  auto values = [&](size_t n, double lo, double hi) { return l.random ? uniform(rng, n, lo, hi) : zeros(n); };
  t_input = tensor(l.in, {b, s, W}, &v_input, values(rows * W, -1, 1));
  const bool ints = integer(l.w);
  // Integer weights are drawn as large codes (up to 100 for I8, 3000 for I16) that the position
  // and scale later turn into real values; float weights stay within 1/sqrt(W).
  const double wr = ints ? (l.w == I8 ? 100.0 : 3000.0) : 1.0 / std::sqrt(static_cast<double>(W));
  for (int p = 0; p < 4; ++p) {
    // The Q, K and V weights are [N, W] and map the input width to hidden. The output projection
    // is [W, N] and maps back, so its bias has W entries instead of N.
    const int64_t r = p < 3 ? N : W, c = p < 3 ? W : N;
    const double range = p < 3 ? wr : (ints ? wr : 1.0 / std::sqrt(static_cast<double>(N)));
    t_weight[p] = tensor(l.w, {r, c}, &v_weight[p], values(static_cast<size_t>(r * c), -range, range));
    if (ints) ovraSetTensorDescriptorPositionAndScale(t_weight[p]->desc, l.quant.weight_pos, l.quant.weight_scale);
    t_bias[p] = tensor(l.in, {p < 3 ? N : W}, &v_bias[p], values(p < 3 ? N : W, -0.5, 0.5));
  }
  if (ints) ovraSetTensorDescriptorPositionAndScale(t_input->desc, l.quant.input_pos, l.quant.input_scale);
  t_norm_scale = tensor(l.in, {W}, &v_norm_scale, values(W, 0.5, 1.5));
  t_norm_bias = tensor(l.in, {W}, &v_norm_bias, values(W, -0.2, 0.2));
  // Masks: small additive values, every fifth key masked hard.
  auto maskValues = [&](size_t n, int keys) {
    std::vector<double> m = values(n, -2, 0);
    for (size_t i = 0; i < n; ++i)
      if (l.random && static_cast<int>(i % keys) % 5 == 4) m[i] = -10000;
    return m;
  };
  // Mask shape by mode: decoder [s, s] shared by the batch, encoder [batch, s] per key, mix
  // [batch, s, s]. Any other mode gets a one-element placeholder.
  switch (l.mask) {
    case OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK:
      t_mask = tensor(l.in, {s, s}, &v_mask, maskValues(static_cast<size_t>(s * s), l.seq));
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK:
      t_mask = tensor(l.in, {l.batch, s}, &v_mask, maskValues(static_cast<size_t>(l.batch * s), l.seq));
      break;
    case OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK:
      t_mask = tensor(l.in, {l.batch, s, s}, &v_mask, maskValues(static_cast<size_t>(l.batch * s * s), l.seq));
      break;
    default:
      t_mask = tensor(l.in, {1}, &v_mask, {0.0});
      break;
  }
  std::vector<double> lengths(l.lengths.begin(), l.lengths.end());
  // Without explicit lengths every entry is valid for the full seq; packed mode then has a single
  // entry.
  if (lengths.empty()) lengths.assign(static_cast<size_t>(pack ? 1 : l.batch), static_cast<double>(l.seq));
  t_valid_token = tensor(I32, {static_cast<int64_t>(lengths.size())}, nullptr, lengths);
  t_output = tensor(l.in, {b, s, W}, nullptr, zeros(rows * W));
  t_value_output = tensor(l.in, {b, s, W}, nullptr, zeros(rows * W));

  EXPECT_EQ(ovraCreateTransformerSelfAttnDescriptor(&own_desc), OVRA_STATUS_SUCCESS);
  // desc starts as the owned descriptor but is a plain field a test may repoint or clear. The
  // destructor frees own_desc, so the owned descriptor is released either way.
  desc = own_desc;
  const QuantSpec& q = l.quant;
  EXPECT_EQ(ovraSetTransformerSelfAttnDescriptor_v2(
                desc, l.heads, l.head_size, l.head_size, N, l.query_factor, static_cast<int16_t>(q.out_pos[0]),
                q.out_scale[0], static_cast<int16_t>(q.out_pos[1]), q.out_scale[1], static_cast<int16_t>(q.out_pos[2]),
                q.out_scale[2], static_cast<int16_t>(q.out_pos[3]), q.out_scale[3],
                static_cast<ovraTransformerLayernormResidualStructure_t>(l.mode),
                static_cast<ovraTransformerSelfAttnMaskMode_t>(l.mask), true, l.bias),
            OVRA_STATUS_SUCCESS);
  // Compute type is set only when a type or high precision is requested; otherwise the descriptor
  // keeps its default.
  if (l.compute != NONE || l.hp) ovraSetTransformerSelfAttnComputeType(desc, l.hp, l.compute);
  if (l.after_qk) ovraSetTransformerSelfAttnFactorPosition(desc, true);
  if (l.value_output) ovraSetTransformerSelfAttnEncoderKeyValueOutputMode(desc, false, true);
  if (l.max_seq_len) ovraSetTransformerSelfAttnPackModeMaxToken(desc, l.max_seq_len);
  desc->layernorm_eps = l.eps;

  desc_input = t_input->desc;
  input = t_input->ptr;
  for (int p = 0; p < 4; ++p) {
    desc_weight[p] = t_weight[p]->desc;
    weight[p] = t_weight[p]->ptr;
    desc_bias[p] = t_bias[p]->desc;
    bias[p] = t_bias[p]->ptr;
  }
  // Only mask modes 1 to 3 pass the mask tensor; every other mode passes a null descriptor and
  // pointer.
  desc_mask = l.mask >= 1 && l.mask <= 3 ? t_mask->desc : nullptr;
  mask = l.mask >= 1 && l.mask <= 3 ? t_mask->ptr : nullptr;
  desc_valid_token = t_valid_token->desc;
  valid_token = t_valid_token->ptr;
  desc_norm_scale = t_norm_scale->desc;
  norm_scale = t_norm_scale->ptr;
  desc_norm_bias = t_norm_bias->desc;
  norm_bias = t_norm_bias->ptr;
  desc_value_output = t_value_output->desc;
  value_output = t_value_output->ptr;
  desc_output = t_output->desc;
  output = t_output->ptr;
  // Sized last, because the size query reads the finished descriptor and the input descriptor.
  sizeWorkspace();
}

EncoderCall::~EncoderCall() { ovraDestroyTransformerSelfAttnDescriptor(own_desc); }

// extra shifts both the allocation and the reported size, so a test can hand over a workspace
// larger or smaller than the queried size.
void EncoderCall::sizeWorkspace(int64_t extra) {
  size_t size = 0;
  EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, desc_input, &size), OVRA_STATUS_SUCCESS);
  t_workspace = std::make_unique<DeviceTensor>(I8, std::vector<int64_t>{static_cast<int64_t>(size) + extra});
  workspace = t_workspace->ptr;
  workspace_size = static_cast<size_t>(static_cast<int64_t>(size) + extra);
}

ovraStatus_t EncoderCall::run(ovraHandle_t handle) {
  // Encoder calls pass no key cache and no best beams; the value output travels in the value-cache
  // slot.
  return ovraTransformerSelfAttn(handle, desc, desc_input, input, desc_weight[0], weight[0], desc_weight[1], weight[1],
                                 desc_weight[2], weight[2], desc_bias[0], bias[0], desc_bias[1], bias[1], desc_bias[2],
                                 bias[2], desc_weight[3], weight[3], desc_bias[3], bias[3], desc_mask, mask,
                                 desc_valid_token, valid_token, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias,
                                 desc_curr_idx, curr_idx, nullptr, nullptr, desc_value_output, value_output, nullptr,
                                 nullptr, workspace, workspace_size, desc_output, output);
}

ovraStatus_t EncoderSteps::check(ovraHandle_t handle, EncoderCall& c) {
  // Clears params and both modes first so a previous check's results cannot leak into this one.
  std::memset(&params, 0, sizeof params);
  mask_mode = layernorm_mode = 0;
  const ovraStatus_t st = ovra_extra::self_attn::encoderAttnCheck_370(
      handle, &params, c.desc, c.desc_input, c.input, c.desc_weight[0], c.weight[0], c.desc_weight[1], c.weight[1],
      c.desc_weight[2], c.weight[2], c.desc_bias[0], c.bias[0], c.desc_bias[1], c.bias[1], c.desc_bias[2], c.bias[2],
      c.desc_weight[3], c.weight[3], c.desc_bias[3], c.bias[3], c.desc_mask, c.mask, c.desc_valid_token, c.valid_token,
      c.desc_norm_scale, c.norm_scale, c.desc_norm_bias, c.norm_bias, c.workspace, c.workspace_size,
      c.desc_value_output, c.value_output, c.desc_output, c.output, &mask_mode, &layernorm_mode);
  // quant is filled only when a descriptor is present; with a null descriptor it is left as it
  // was.
  if (c.desc != nullptr)
    ovra_extra::self_attn::fillSelfAttnQuantParam(&quant, c.desc, c.desc_input, c.desc_weight[0], c.desc_weight[1],
                                                  c.desc_weight[2], c.desc_weight[3]);
  return st;
}

namespace {
vuskQueue_t queueOf(ovraHandle_t handle) {
  // The status of ovraGetQueue is ignored, so the result stays null if the query fails.
  vuskQueue_t q = nullptr;
  ovraGetQueue(handle, &q);
  return q;
}
}  // namespace

ovraStatus_t EncoderSteps::modeRules(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim) {
  return ovra_extra::self_attn::encoderAttnLaunch_370(
      handle, &params, &quant, c.desc, c.desc_input, c.input, c.weight[0], c.weight[1], c.weight[2], c.bias[0],
      c.bias[1], c.bias[2], c.weight[3], c.bias[3], c.mask, c.valid_token, c.norm_scale, c.norm_bias, c.workspace,
      c.workspace_size, mask_mode, layernorm_mode, c.output, c.value_output, type, dim.x, dim.y, dim.z,
      queueOf(handle));
}

ovraStatus_t EncoderSteps::intLauncher(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim) {
  return ovra_extra::self_attn::encoderAttnLaunchInt_370(
      params, quant, c.desc, c.input, c.weight[0], c.weight[1], c.weight[2], c.bias[0], c.bias[1], c.bias[2],
      c.weight[3], c.bias[3], c.mask, c.norm_scale, c.norm_bias, c.workspace, mask_mode, layernorm_mode, c.output, type,
      dim.x, dim.y, dim.z, queueOf(handle));
}

ovraStatus_t EncoderSteps::floatLauncher(ovraHandle_t handle, EncoderCall& c, vuskFunctionType_t type, vuskDim3_t dim) {
  // Unlike the int launcher, this one also takes the valid tokens, the workspace size and the
  // value output flag from the descriptor.
  return ovra_extra::self_attn::encoderAttnLaunchFloat_370(
      params, quant, c.desc, c.input, c.weight[0], c.weight[1], c.weight[2], c.bias[0], c.bias[1], c.bias[2],
      c.weight[3], c.bias[3], c.mask, c.valid_token, c.norm_scale, c.norm_bias, c.workspace, c.workspace_size,
      mask_mode, layernorm_mode, c.desc->use_value_output, c.output, c.value_output, type, dim.x, dim.y, dim.z,
      queueOf(handle));
}

EncoderExpected encoderReference(const EncoderCall& c) {
  const Layer& l = c.layer;
  const bool pack = l.mask == OVRA_TRANSFORMER_SELF_ATTN_PACK_MODE, ints = integer(l.w);
  const int N = l.hidden(), W = l.inputWidth(), d = l.head_size, S = l.seq;
  const int rows = pack ? S : l.batch * S;
  // Modes 2, 4 and 5 normalize the input first, and modes 3 and 7 normalize the output; the
  // residual modes are listed further down.
  const bool pre = l.mode == 2 || l.mode == 4 || l.mode == 5, post = l.mode == 3 || l.mode == 7;
  const double eps = l.eps;
  const QuantSpec& q = l.quant;
  // For float weights grid is the identity, so only the rounding to the input type applies.
  auto grid = [&](double v, int pos, float scale) { return ints ? onGrid(v, factorOf(pos, scale), l.w) : v; };

  std::vector<double> xn(c.v_input);
  if (pre)
    for (int r = 0; r < rows; ++r) {
      const std::vector<double> y =
          layerNorm(&c.v_input[static_cast<size_t>(r) * W], W, c.v_norm_scale, c.v_norm_bias, eps);
      // Each stage is rounded to the input type, since the device stores the intermediate there.
      for (int i = 0; i < W; ++i) xn[static_cast<size_t>(r) * W + i] = roundTo(l.in, y[i]);
    }
  std::vector<double> xq(xn);
  for (double& v : xq) v = grid(v, q.input_pos, q.input_scale);
  std::vector<double> w[4];
  for (int p = 0; p < 4; ++p) {
    w[p] = c.v_weight[p];
    if (ints)
      for (double& v : w[p]) v *= factorOf(q.weight_pos, q.weight_scale);
  }
  std::vector<double> qkv[3];
  for (int p = 0; p < 3; ++p) {
    qkv[p] = linear(xq, rows, W, w[p], N, l.bias ? &c.v_bias[p] : nullptr);
    // Projection p is quantized with its own out_pos and out_scale pair, then rounded to the input
    // type.
    for (double& v : qkv[p]) v = roundTo(l.in, grid(v, q.out_pos[p], q.out_scale[p]));
  }
  // Sequences: [first row, tokens, batch entry].
  std::vector<std::array<int, 3>> seqs;
  // Packed sequences start where the previous ones end: lengths {4, 6, 7, 8} give first rows 0, 4,
  // 10 and 17, with batch entries 0 to 3.
  if (pack) {
    int start = 0;
    for (size_t i = 0; i < l.lengths.size(); ++i) {
      seqs.push_back({start, l.lengths[i], static_cast<int>(i)});
      start += l.lengths[i];
    }
  } else {
    for (int b = 0; b < l.batch; ++b) seqs.push_back({b * S, S, b});
  }
  std::vector<double> attn(static_cast<size_t>(rows) * N, 0.0);
  for (const auto& sq : seqs) {
    const int r0 = sq[0], n = sq[1], b = sq[2];
    for (int h = 0; h < l.heads; ++h)
      for (int i = 0; i < n; ++i) {
        std::vector<double> s(n);
        for (int j = 0; j < n; ++j) {
          double dot = 0;
          for (int k = 0; k < d; ++k)
            dot += qkv[0][static_cast<size_t>(r0 + i) * N + h * d + k] *
                   qkv[1][static_cast<size_t>(r0 + j) * N + h * d + k];
          s[j] = dot * l.query_factor;
          switch (l.mask) {
            case OVRA_TRANSFORMER_SELF_ATTN_DECODER_MASK:
              // Decoder masks are indexed by query and key and shared across the batch; encoder
              // masks are indexed by batch entry and key; mix masks by all three.
              s[j] += c.v_mask[static_cast<size_t>(i) * S + j];
              break;
            case OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK:
              s[j] += c.v_mask[static_cast<size_t>(b) * S + j];
              break;
            case OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK:
              s[j] += c.v_mask[(static_cast<size_t>(b) * S + i) * S + j];
              break;
            case OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK:
              // Keys at or past the entry's valid length have their score replaced, not offset, by
              // -60000; without lengths all S keys stay valid.
              if (j >= (l.lengths.empty() ? S : l.lengths[b])) s[j] = -60000;
              break;
            default:
              break;
          }
        }
        softmax(s);
        for (int k = 0; k < d; ++k) {
          double a = 0;
          for (int j = 0; j < n; ++j) a += s[j] * qkv[2][static_cast<size_t>(r0 + j) * N + h * d + k];
          // The attention result is quantized with the fourth output pair before the output
          // projection reads it.
          attn[static_cast<size_t>(r0 + i) * N + h * d + k] = roundTo(l.in, grid(a, q.out_pos[3], q.out_scale[3]));
        }
      }
  }
  EncoderExpected e;
  e.output = linear(attn, rows, N, w[3], W, l.bias ? &c.v_bias[3] : nullptr);
  // Modes 1, 4, 5 and 7 add a residual: mode 5 adds the normalized input, the others the raw
  // input.
  const bool residual = l.mode == 1 || l.mode == 4 || l.mode == 5 || l.mode == 7;
  for (size_t i = 0; i < e.output.size(); ++i) {
    if (residual) e.output[i] += l.mode == 5 ? xn[i] : c.v_input[i];
    e.output[i] = roundTo(l.in, e.output[i]);
  }
  if (post)
    for (int r = 0; r < rows; ++r) {
      const std::vector<double> y =
          layerNorm(&e.output[static_cast<size_t>(r) * W], W, c.v_norm_scale, c.v_norm_bias, eps);
      for (int i = 0; i < W; ++i) e.output[static_cast<size_t>(r) * W + i] = roundTo(l.in, y[i]);
    }
  // The value output is the V projection after its quantization and rounding.
  e.value_output = qkv[2];
  return e;
}

// ---- decoder -------------------------------------------------------------------------------------

namespace {
// Index of (row, position, column) in a cache of either layout.
size_t cacheIndex(const DecoderLayer& l, int row, int pos, int col) {
  // The flat layout is [row, position, column]. The head-major layout splits the column into head
  // and offset as [row, head, position, offset]; for example, head size 64 and column 130 give
  // head 2, offset 2.
  if (!l.head_major) return (static_cast<size_t>(row) * l.max_len + pos) * l.hidden() + col;
  const int h = col / l.head_size, k = col % l.head_size;
  return ((static_cast<size_t>(row) * l.heads + h) * l.max_len + pos) * l.head_size + k;
}
}  // namespace

DecoderCall::DecoderCall(const DecoderLayer& l) : layer(l) {
  std::mt19937 rng(l.seed);
  const int N = l.hidden(), rows = l.rows(), L = l.max_len;
  auto values = [&](size_t n, double lo, double hi) { return l.random ? uniform(rng, n, lo, hi) : zeros(n); };
  const std::vector<int64_t> in_dims =
      l.flat_input ? std::vector<int64_t>{rows, 1, N} : std::vector<int64_t>{l.batch, l.beam, N};
  t_input = tensor(l.in, in_dims, &v_input, values(static_cast<size_t>(rows) * N, -1, 1));
  const double wr = 1.0 / std::sqrt(static_cast<double>(N));
  for (int p = 0; p < 4; ++p) {
    t_weight[p] = tensor(l.w, {N, N}, &v_weight[p], values(static_cast<size_t>(N) * N, -wr, wr));
    t_bias[p] = tensor(l.in, {N}, &v_bias[p], values(N, -0.5, 0.5));
  }
  t_norm_scale = tensor(l.in, {N}, &v_norm_scale, values(N, 0.5, 1.5));
  t_norm_bias = tensor(l.in, {N}, &v_norm_bias, values(N, -0.2, 0.2));
  // A single I32 holds the decoding step, the cache position this call writes.
  t_curr_idx = tensor(I32, {1}, nullptr, {static_cast<double>(l.step)});
  const std::vector<int64_t> cache_dims =
      l.head_major ? std::vector<int64_t>{rows, l.heads, L, l.head_size} : std::vector<int64_t>{l.batch, l.beam, L, N};
  // The same logical cache whatever the layout: values drawn in [row, position, column] order.
  auto cache = [&]() {
    const std::vector<double> logical = values(static_cast<size_t>(rows) * L * N, -1, 1);
    std::vector<double> stored(logical.size());
    for (int r = 0; r < rows; ++r)
      for (int pos = 0; pos < L; ++pos)
        for (int col = 0; col < N; ++col)
          stored[cacheIndex(l, r, pos, col)] = logical[(static_cast<size_t>(r) * L + pos) * N + col];
    return stored;
  };
  t_key_cache = tensor(l.kv, cache_dims, &v_key_cache, cache());
  // Drawn after the key cache, so the two caches get different values from the same seed.
  t_value_cache = tensor(l.kv, cache_dims, &v_value_cache, cache());
  std::vector<double> beams(static_cast<size_t>(l.batch) * l.ngroup * l.beam);
  std::uniform_int_distribution<int> pick(0, l.beam - 1);
  // One best-beam index per batch entry, group and beam, in [0, beam - 1]; all zero when random is
  // off.
  for (double& b : beams) b = l.random ? pick(rng) : 0;
  t_best_beams = tensor(I8, {l.batch, l.ngroup, l.beam}, &v_best_beams, beams);
  t_output = tensor(l.in, in_dims, nullptr, zeros(static_cast<size_t>(rows) * N));

  EXPECT_EQ(ovraCreateTransformerSelfAttnDescriptor(&own_desc), OVRA_STATUS_SUCCESS);
  desc = own_desc;
  // A zero query factor falls back to 1/sqrt(head_size); for example, 64 gives 0.125.
  const float factor = l.query_factor != 0.f ? l.query_factor : 1.0f / std::sqrt(static_cast<float>(l.head_size));
  EXPECT_EQ(ovraSetTransformerSelfAttnDescriptor_v2(desc, l.heads, l.head_size, l.head_size, N, factor, 0, 1.f, 0, 1.f,
                                                    0, 1.f, 0, 1.f,
                                                    static_cast<ovraTransformerLayernormResidualStructure_t>(l.mode),
                                                    OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, false, l.bias),
            OVRA_STATUS_SUCCESS);
  desc->layernorm_eps = l.eps;

  desc_input = t_input->desc;
  input = t_input->ptr;
  for (int p = 0; p < 4; ++p) {
    desc_weight[p] = t_weight[p]->desc;
    weight[p] = t_weight[p]->ptr;
    desc_bias[p] = t_bias[p]->desc;
    bias[p] = t_bias[p]->ptr;
  }
  desc_norm_scale = t_norm_scale->desc;
  norm_scale = t_norm_scale->ptr;
  desc_norm_bias = t_norm_bias->desc;
  norm_bias = t_norm_bias->ptr;
  desc_curr_idx = t_curr_idx->desc;
  curr_idx = t_curr_idx->ptr;
  desc_key_cache = t_key_cache->desc;
  key_cache = t_key_cache->ptr;
  desc_value_cache = t_value_cache->desc;
  value_cache = t_value_cache->ptr;
  desc_best_beams = t_best_beams->desc;
  best_beams = t_best_beams->ptr;
  desc_output = t_output->desc;
  output = t_output->ptr;
  sizeWorkspace();
}

DecoderCall::~DecoderCall() { ovraDestroyTransformerSelfAttnDescriptor(own_desc); }

void DecoderCall::sizeWorkspace() {
  size_t size = 0;
  EXPECT_EQ(ovraGetTransformerSelfAttnWorkspaceSize(desc, desc_input, &size), OVRA_STATUS_SUCCESS);
  // The query sizes for [batch, seq, hidden]; a decoding step keeps 20 bytes a value as well.
  const size_t step = 20 * static_cast<size_t>(layer.rows()) * layer.hidden();
  // For example, with 2 rows and hidden 512 the minimum is 20 * 1024 + 4 * 1024 = 24576 bytes,
  // used only when the query returns less.
  size = std::max(size, step + 4 * static_cast<size_t>(layer.rows()) * layer.hidden());
  t_workspace = std::make_unique<DeviceTensor>(I8, std::vector<int64_t>{static_cast<int64_t>(size)});
  workspace = t_workspace->ptr;
  workspace_size = size;
}

ovraStatus_t DecoderCall::run(ovraHandle_t handle) {
  return ovraTransformerSelfAttn(handle, desc, desc_input, input, desc_weight[0], weight[0], desc_weight[1], weight[1],
                                 desc_weight[2], weight[2], desc_bias[0], bias[0], desc_bias[1], bias[1], desc_bias[2],
                                 bias[2], desc_weight[3], weight[3], desc_bias[3], bias[3], desc_mask, mask,
                                 desc_valid_token, valid_token, desc_norm_scale, norm_scale, desc_norm_bias, norm_bias,
                                 desc_curr_idx, curr_idx, desc_key_cache, key_cache, desc_value_cache, value_cache,
                                 desc_best_beams, best_beams, workspace, workspace_size, desc_output, output);
}

std::vector<double> DecoderCall::logicalCache(bool value) const {
  // Downloads the device's current cache and reorders it into [row, position, column] to match the
  // reference layout, whichever layout is stored.
  const std::vector<double> stored = (value ? t_value_cache : t_key_cache)->download();
  return [&] {
    std::vector<double> v(stored.size());
    for (int r = 0; r < layer.rows(); ++r)
      for (int p = 0; p < layer.max_len; ++p)
        for (int c = 0; c < layer.hidden(); ++c)
          v[(static_cast<size_t>(r) * layer.max_len + p) * layer.hidden() + c] = stored[cacheIndex(layer, r, p, c)];
    return v;
  }();
}

DecoderExpected decoderReference(const DecoderCall& c) {
  const DecoderLayer& l = c.layer;
  const int N = l.hidden(), rows = l.rows(), L = l.max_len, d = l.head_size, p = l.step;
  DecoderExpected e;
  e.key_cache.resize(c.v_key_cache.size());
  e.value_cache.resize(c.v_value_cache.size());
  // The expected caches start as the stored caches, moved into the logical [row, position, column]
  // order.
  for (int r = 0; r < rows; ++r)
    for (int pos = 0; pos < L; ++pos)
      for (int col = 0; col < N; ++col) {
        const size_t logical = (static_cast<size_t>(r) * L + pos) * N + col;
        e.key_cache[logical] = c.v_key_cache[cacheIndex(l, r, pos, col)];
        e.value_cache[logical] = c.v_value_cache[cacheIndex(l, r, pos, col)];
      }
  std::vector<double> xn(c.v_input);
  // Only mode 4 normalizes the input in this reference; there is no output normalization.
  if (l.mode == 4)
    for (int r = 0; r < rows; ++r) {
      const std::vector<double> y =
          layerNorm(&c.v_input[static_cast<size_t>(r) * N], N, c.v_norm_scale, c.v_norm_bias, l.eps);
      for (int i = 0; i < N; ++i) xn[static_cast<size_t>(r) * N + i] = roundTo(l.in, y[i]);
    }
  std::vector<double> qkv[3];
  for (int k = 0; k < 3; ++k) {
    qkv[k] = linear(xn, rows, N, c.v_weight[k], N, l.bias ? &c.v_bias[k] : nullptr);
    // The query is rounded to the input type, but keys and values are rounded to the cache type.
    for (double& v : qkv[k]) v = roundTo(k == 0 ? l.in : l.kv, v);
  }
  for (int r = 0; r < rows; ++r)
    for (int col = 0; col < N; ++col) {
      // Every row writes its new key and value at the step position before any attention reads
      // them.
      e.key_cache[(static_cast<size_t>(r) * L + p) * N + col] = qkv[1][static_cast<size_t>(r) * N + col];
      e.value_cache[(static_cast<size_t>(r) * L + p) * N + col] = qkv[2][static_cast<size_t>(r) * N + col];
    }
  const double factor = l.query_factor != 0.f ? l.query_factor : 1.0 / std::sqrt(static_cast<double>(d));
  // Positions per best-beam group, rounded up: L = 10 with 3 groups gives 4, so positions 0–3 use
  // group 0, 4–7 group 1 and 8–9 group 2.
  const int G = (L + l.ngroup - 1) / l.ngroup;
  std::vector<double> attn(static_cast<size_t>(rows) * N);
  for (int r = 0; r < rows; ++r) {
    // Splits the row into batch entry and beam; for example, beam 2 and row 3 give entry 1, beam
    // 1.
    const int n = r / l.beam, k = r % l.beam;
    for (int h = 0; h < l.heads; ++h) {
      std::vector<double> s(p + 1);
      auto source = [&](int pos) {
        // The current position reads the row's own cache; earlier positions read the row in the
        // same batch entry that best_beams picks for that position's group.
        return pos == p
                   ? r
                   : n * l.beam +
                         static_cast<int>(c.v_best_beams[(static_cast<size_t>(n) * l.ngroup + pos / G) * l.beam + k]);
      };
      for (int pos = 0; pos <= p; ++pos) {
        double dot = 0;
        for (int i = 0; i < d; ++i)
          dot += qkv[0][static_cast<size_t>(r) * N + h * d + i] *
                 e.key_cache[(static_cast<size_t>(source(pos)) * L + pos) * N + h * d + i];
        s[pos] = dot * factor;
      }
      softmax(s);
      for (int i = 0; i < d; ++i) {
        double a = 0;
        for (int pos = 0; pos <= p; ++pos)
          a += s[pos] * e.value_cache[(static_cast<size_t>(source(pos)) * L + pos) * N + h * d + i];
        attn[static_cast<size_t>(r) * N + h * d + i] = roundTo(l.in, a);
      }
    }
  }
  e.output = linear(attn, rows, N, c.v_weight[3], N, l.bias ? &c.v_bias[3] : nullptr);
  // The raw input is always added as the residual before the final rounding.
  for (size_t i = 0; i < e.output.size(); ++i) e.output[i] = roundTo(l.in, e.output[i] + c.v_input[i]);
  return e;
}

// ---- measures and fixtures -----------------------------------------------------------------------

void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tol, const std::string& what) {
  // Sizes must match and every value must be finite; a non-finite value stops the check at once.
  // Both diff1 and diff2 must then stay within tol.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (double v : got) ASSERT_TRUE(std::isfinite(v)) << what;
  EXPECT_LE(ovra_test::diff1(got, want), tol) << what;
  EXPECT_LE(ovra_test::diff2(got, want), tol) << what;
}

// Order matters: base setup, the QDX370 model, the fixed clock, and finally the log capture;
// TearDown undoes them in reverse.
void SelfAttnTest::SetUp() {
  ovra_test::DeviceTest::SetUp();
  useModel("QDX370");
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  log_ = new quill_extra::ScopedLogCapture();
}

void SelfAttnTest::TearDown() {
  delete log_;
  log_ = nullptr;
  quill_extra::setClockForTesting(nullptr);
  ovra_test::DeviceTest::TearDown();
}

std::string SelfAttnTest::takeLog() {
  const std::string all = log_->text();
  // Returns only the log text added since the previous call; min keeps substr in range if the
  // captured text is shorter than before.
  const std::string fresh = all.substr(std::min(taken_, all.size()));
  taken_ = all.size();
  return fresh;
}

void SelfAttnTest::sync() {
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // Waits for the handle's queue and reports the emulator's last error detail on failure.
  EXPECT_EQ(vuskQueueSync(queue), vuskSuccess) << emu::lastErrorDetail();
}

void DrySelfAttnTest::SetUp() {
  SelfAttnTest::SetUp();
  // Dry mode is switched on only after the full base setup has run.
  emu::setDryMode(true);
}

std::string errorLines(std::initializer_list<std::string> bodies) {
  std::string s;
  // Concatenates the error line for each body in the given order.
  for (const std::string& b : bodies) s += ovra_test::errorLine(b);
  return s;
}

}  // namespace sa_test
