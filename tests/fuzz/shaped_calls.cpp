// Calls built from valid shapes of the operator families, so that device code
// runs; each reads its fields through a Shaper, which changes at most one.
// The valid shapes are drawn small so that the emulated kernels stay cheap.
#include <algorithm>

#include "fuzz/fuzz.h"
#include "ovra_extra.h"

namespace fuzz {
namespace {

using T = Shaper::Tensor;

int small(Call& c, int lo, int hi) { return lo + static_cast<int>(c.rng.below(static_cast<uint64_t>(hi - lo + 1))); }

template <size_t N>
ovraDataType_t oneOf(Call& c, const ovraDataType_t (&types)[N]) {
  return c.rng.pick(types);
}

bool mutating(Call& c) { return c.rng.chance(80); }

// The layer-norm and residual structures the transformer layers take.
const ovraTransformerLayernormResidualStructure_t kLayerStructures[] = {
    OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL,      OVRA_TRANSFORMER_NO_LAYERNORM_WITH_RESIDUAL,
    OVRA_TRANSFORMER_PRE_LAYERNORM_NO_RESIDUAL,     OVRA_TRANSFORMER_POST_LAYERNORM_NO_RESIDUAL,
    OVRA_TRANSFORMER_PRE_LAYERNORM_INSIDE_RESIDUAL, OVRA_TRANSFORMER_PRE_LAYERNORM_OUTSIDE_RESIDUAL,
    OVRA_TRANSFORMER_POST_LAYERNORM_OUTSIDE_RESIDUAL};

// The tensors both fused norms take: input, residual and outputs [batch, ci],
// per-channel scale, bias and norm bias.
struct NormTensors {
  NormTensors(Shaper& s, ovraDataType_t dt, int64_t batch, int64_t ci)
      : in(s.tensor(dt, {batch, ci})),
        scale(s.tensor(dt, {ci})),
        nbias(s.tensor(dt, {ci})),
        res(s.tensor(dt, {batch, ci})),
        bias(s.tensor(dt, {ci})),
        out(s.tensor(dt, {batch, ci})),
        before(s.tensor(dt, {batch, ci})) {
    for (const T* t : {&in, &scale, &nbias, &res, &bias}) s.fill(*t, -2.0, 2.0);
  }
  T in, scale, nbias, res, bias, out, before;
};

// Fused norm: input [batch, ci], per-channel scale, bias and residual.
ovraStatus_t fuseNorm(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const ovraDataType_t math = dt == OVRA_DTYPE_HALF ? OVRA_DTYPE_HALF : OVRA_DTYPE_FLOAT;
  const int64_t batch = small(c, 1, 6), ci = small(c, 1, 96);
  ovraFuseNormDescriptor_t d = nullptr;
  if (ovraCreateFuseNormDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyFuseNormDescriptor(d); });
  const bool has_scale = c.rng.chance(70), has_nbias = c.rng.chance(70), has_bias = c.rng.chance(50),
             has_res = c.rng.chance(50), store = c.rng.chance(50);
  ovraStatus_t st = ovraSetFuseNormDescriptor(
      d, s.real(1e-5f), s.real(1.0f), s.flag(has_scale), s.flag(has_nbias), s.flag(has_bias), s.flag(has_res),
      s.flag(store), s.dtype(math),
      s.mode(static_cast<ovraTransformerNormType_t>(c.rng.below(3)), -1, 4));
  if (st != OVRA_STATUS_SUCCESS) return st;
  const NormTensors t(s, dt, batch, ci);
  size_t ws = 0;
  st = c.answered(ovraGetFuseNormWorkspaceSize(c.handle, d, t.in.desc, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* w = s.workspace(ws);
  return c.run([&] {
    return ovraFuseNorm(c.handle, d, t.in.desc, t.in.ptr, t.scale.desc, t.scale.ptr, t.nbias.desc, t.nbias.ptr,
                        t.res.desc, t.res.ptr, t.bias.desc, t.bias.ptr, w, ws, t.out.desc, t.out.ptr, t.before.desc,
                        t.before.ptr);
  });
}

ovraStatus_t fuseLayerNorm(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const int64_t batch = small(c, 1, 6), ci = small(c, 1, 96);
  ovraFuseLayerNormDescriptor_t d = nullptr;
  if (ovraCreateFuseLayerNormDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyFuseLayerNormDescriptor(d); });
  ovraStatus_t st = ovraSetFuseLayerNormDescriptor(d, s.real(1e-5f), s.flag(c.rng.chance(50)),
                                                   s.flag(c.rng.chance(50)), s.flag(c.rng.chance(50)), s.dtype(dt));
  if (st != OVRA_STATUS_SUCCESS) return st;
  const NormTensors t(s, dt, batch, ci);
  size_t ws = 0;
  st = c.answered(ovraGetFuseLayerNormWorkspaceSize(c.handle, d, t.in.desc, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* w = s.workspace(ws);
  return c.run([&] {
    return ovraFuseLayerNorm(c.handle, d, t.in.desc, t.in.ptr, t.scale.desc, t.scale.ptr, t.nbias.desc, t.nbias.ptr,
                             t.res.desc, t.res.ptr, t.bias.desc, t.bias.ptr, t.out.desc, t.out.ptr, t.before.desc,
                             t.before.ptr, w, ws);
  });
}

// Softmax backward over the last axis of [a, b, c, t]; the masked-scale form
// takes a UINT8 keep mask and a dropout probability.
ovraStatus_t softmaxBackward(Call& c, bool masked_scale) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};
  Shaper s(c, mutating(c));
  const ovraDataType_t in_t = oneOf(c, kTypes), out_t = oneOf(c, kTypes);
  const std::vector<int64_t> dims = {small(c, 1, 3), small(c, 1, 4), small(c, 1, 6), small(c, 1, 40)};
  const int axis = s.count(c.rng.chance(50) ? -1 : 3);
  const float scale = s.real(1.5f), p = s.real(0.25f);
  T y = s.tensor(in_t, dims), dy = s.tensor(in_t, dims);
  T mask = masked_scale ? s.tensor(OVRA_DTYPE_UINT8, dims) : T{};
  T dx = s.tensor(out_t, dims);
  s.fill(y, 0.0, 1.0);
  s.fill(dy, -1.0, 1.0);
  s.fill(mask, 0.0, 2.0);
  return c.run([&] {
    if (masked_scale)
      return ovraMaskedScaleSoftmaxBackward(c.handle, axis, scale, y.desc, y.ptr, dy.desc, dy.ptr, mask.desc,
                                            mask.ptr, p, dx.desc, dx.ptr);
    return ovraScaledMaskedSoftmaxBackward(c.handle, axis, scale, y.desc, y.ptr, dy.desc, dy.ptr, dx.desc, dx.ptr);
  });
}

// Masked softmax without a mask (the operation is a field: other operations
// then miss their mask).
ovraStatus_t maskedSoftmax(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const std::vector<int64_t> dims = {small(c, 1, 2), small(c, 1, 4), small(c, 1, 8), small(c, 1, 48)};
  const ovraMaskedSoftmaxOp_t op = s.mode(OVRA_MASKED_SOFTMAX_NO_MASK, -1, 7);
  const int axis = s.count(-1);
  const float scale = s.real(0.5f);
  T x = s.tensor(dt, dims), y = s.tensor(dt, dims);
  s.fill(x, -3.0, 3.0);
  return c.run([&] {
    return ovraMaskedSoftmax(c.handle, op, axis, scale, x.desc, x.ptr, nullptr, nullptr, y.desc, y.ptr);
  });
}

// Cache [L, B, M, H, Sk, D] gains prompt [B, H, Sp, D] and context
// [L, B, H, Sc, D] rows after each batch's cached count.
ovraStatus_t concateCache(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const int64_t L = small(c, 1, 2), B = small(c, 1, 3), M = small(c, 1, 2), H = small(c, 1, 3), D = small(c, 1, 20);
  const int64_t Sc = small(c, 1, 4), Sp = small(c, 1, 3), Sk = Sc + Sp + small(c, 0, 4);
  const bool with_prompt = c.rng.chance(60);
  T cache = s.tensor(dt, {L, B, M, H, Sk, D}), context = s.tensor(dt, {L, B, H, Sc, D});
  T cache_n = s.tensor(OVRA_DTYPE_INT32, {B}, true), context_n = s.tensor(OVRA_DTYPE_INT32, {B}, true);
  T prompt = with_prompt ? s.tensor(dt, {B, H, Sp, D}) : T{};
  T prompt_n = with_prompt ? s.tensor(OVRA_DTYPE_INT32, {B}, true) : T{};
  s.fill(cache, -1.0, 1.0);
  s.fill(context, -1.0, 1.0);
  s.fill(prompt, -1.0, 1.0);
  // Counts that fit: cached + prompt + context rows within the cache.
  std::vector<int32_t> cn(B), pn(B), xn(B);
  for (int64_t b = 0; b < B; ++b) {
    pn[b] = with_prompt ? small(c, 0, static_cast<int>(Sp)) : 0;
    xn[b] = small(c, 0, static_cast<int>(Sc));
    cn[b] = small(c, 0, static_cast<int>(Sk) - pn[b] - xn[b]);
  }
  s.fillInts(cache_n, cn);
  s.fillInts(context_n, xn);
  s.fillInts(prompt_n, pn);
  const bool update = s.flag(c.rng.chance(50));
  size_t ws = 0;
  const ovraStatus_t st =
      c.answered(ovraGetConcateCacheWorkspaceSize(c.handle, prompt.desc, context.desc, cache.desc, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* w = ws > 0 ? s.workspace(ws) : nullptr;
  return c.run([&] {
    return ovraConcateCache(c.handle, prompt.desc, prompt.ptr, prompt_n.desc, prompt_n.ptr, context.desc, context.ptr,
                            context_n.desc, context_n.ptr, cache.desc, cache.ptr, cache_n.desc, cache_n.ptr, update,
                            w, ws);
  });
}

// Packed variable-length attention: q [total_q, H, D], k and v
// [total_k, Hk, D], sequence offsets [batch + 1] of both.
ovraStatus_t flashForward(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16};
  static const int kHeadSizes[] = {16, 32, 64};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const int batch = small(c, 1, 3), Hk = small(c, 1, 2), H = Hk * small(c, 1, 2), D = c.rng.pick(kHeadSizes);
  std::vector<int32_t> oq(1, 0), ok(1, 0);
  int mq = 0, mk = 0;
  for (int b = 0; b < batch; ++b) {
    const int lq = small(c, 1, 9), lk = small(c, 1, 9);
    oq.push_back(oq.back() + lq), ok.push_back(ok.back() + lk);
    mq = std::max(mq, lq), mk = std::max(mk, lk);
  }
  const bool ret_softmax = c.rng.chance(20);
  const float dropout = c.rng.chance(30) ? 0.25f : 0.0f;
  const ovraAttentionMaskMode_t mask_mode =
      s.mode(c.rng.chance(50) ? OVRA_ATTN_MASK_NONE : OVRA_ATTN_MASK_CAUSAL, -1, 7);
  ovraFlashAttentionDescriptor_t d = nullptr;
  if (ovraCreateFlashAttentionDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyFlashAttentionDescriptor(d); });
  ovraStatus_t st = ovraSetFlashAttentionDescriptor(d, s.dtype(OVRA_DTYPE_FLOAT), OVRA_ACTIVATION_HIGH_PRECISION,
                                                    mask_mode, s.flag(true), s.flag(false), s.flag(ret_softmax),
                                                    s.count(mq), s.count(mk), s.real(dropout), s.real(0.25f));
  if (st != OVRA_STATUS_SUCCESS) return st;
  if (c.rng.chance(30)) {
    st = ovraSetFlashAttentionSlidingWindowSize(d, s.count(small(c, -1, 4)), s.count(small(c, -1, 4)), s.count(1));
    if (st != OVRA_STATUS_SUCCESS) return st;
  }
  // The descriptor is a public record: a caller may write its fields past the setters.
  d->mask_mode = s.mode(d->mask_mode, -1, 7);
  d->act_pref = s.mode(d->act_pref, 0, 1);
  d->compute_dtype = s.dtype(d->compute_dtype);
  d->dropout_mask_mode = s.count(d->dropout_mask_mode);
  const int64_t tq = oq.back(), tk = ok.back();
  T q = s.tensor(dt, {tq, H, D}), k = s.tensor(dt, {tk, Hk, D}), v = s.tensor(dt, {tk, Hk, D});
  T sq = s.tensor(OVRA_DTYPE_INT32, {batch + 1}, true), sk = s.tensor(OVRA_DTYPE_INT32, {batch + 1}, true);
  T lse = s.tensor(OVRA_DTYPE_FLOAT, {H, tq}), out = s.tensor(dt, {tq, H, D});
  T mask = ret_softmax ? s.tensor(OVRA_DTYPE_UINT8, {batch, H, mq, mk}) : T{};
  for (const T* t : {&q, &k, &v}) s.fill(*t, -1.0, 1.0);
  s.fillInts(sq, oq);
  s.fillInts(sk, ok);
  size_t ws = 0;
  st = c.answered(ovraGetFlashAttentionForwardWorkspaceSize(c.handle, d, q.desc, k.desc, v.desc, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* w = ws > 0 ? s.workspace(ws) : nullptr;
  uint64_t rng_state[2] = {0x0123456789abcdefull, 40};
  return c.run([&] {
    return ovraFlashAttentionForward(c.handle, d, q.desc, q.ptr, k.desc, k.ptr, v.desc, v.ptr, sq.desc, sq.ptr,
                                     sk.desc, sk.ptr, rng_state, w, ws, mask.desc, mask.ptr, lse.desc, lse.ptr,
                                     out.desc, out.ptr);
  });
}

// SSD detection output: loc [N, 4, B] (shared) or [N, 4C, B], conf
// [N, C, B], priors [2, 4, B], output [N, rows, 7], counts [N].
ovraStatus_t ssdDetection(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};
  Shaper s(c, mutating(c));
  const ovraDataType_t dt = oneOf(c, kTypes);
  const int N = small(c, 1, 2), C = small(c, 2, 4), B = small(c, 1, 12);
  const int share = c.rng.chance(70) ? 1 : 0, keep = small(c, 1, 16);
  // num_topk stays positive: a zero there is a fault being mended elsewhere.
  const int topk = small(c, 1, 8);
  ovraDetectionOutputStruct* d = nullptr;
  if (ovraCreateDetectionOutputDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyDetectionOutputDescriptor(d); });
  ovraStatus_t st = ovraSetSsdDetectionOutputDescriptor_v2(
      d, OVRA_DETECTION_OUTPUT_SSD, s.count(2), s.count(N), s.count(C), s.count(B), s.count(share), s.count(0),
      s.count(small(c, 0, 2)), s.count(c.rng.chance(50) ? 1 : 0), s.count(1), topk, s.count(keep), s.real(0.3f),
      s.real(0.45f), s.real(1.0f), s.real(0.0f));
  if (st != OVRA_STATUS_SUCCESS) return st;
  // The descriptor is a public record: a caller may write its fields past the setter.
  d->algo = s.mode(d->algo, -1, 9);
  d->code_type = s.count(d->code_type);
  d->share_location = s.count(d->share_location);
  d->background_label_id = s.count(d->background_label_id);
  T loc = s.tensor(dt, {N, share ? 4 : 4 * C, B}), conf = s.tensor(dt, {N, C, B});
  T priors = s.tensor(dt, {2, 4, B});
  T out = s.tensor(dt, {N, std::min(keep, B * C), 7}), counts = s.tensor(OVRA_DTYPE_INT32, {N}, true);
  s.fill(loc, -0.5, 0.5);
  s.fill(conf, 0.0, 1.0);
  s.fill(priors, 0.05, 0.6);
  ovraTensorDescriptor_t in_desc[2] = {loc.desc, conf.desc};
  void* in[2] = {loc.ptr, conf.ptr};
  size_t ws = 0;
  st = c.answered(ovraGetDetectionOutputWorkspaceSize(c.handle, d, in_desc, d->algo, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* w = ws > 0 ? s.workspace(ws) : nullptr;
  return c.run([&] {
    return ovraDetectionOutput_v2(c.handle, d, in_desc, in, priors.desc, priors.ptr, w, ws, out.desc, out.ptr,
                                  counts.desc, counts.ptr);
  });
}

// Self-attention encoder layer: input [batch, seq, W] with W = heads x head
// size, query, key, value and output weights [W, W] with biases [W], the
// layernorm's scale and bias [W], an encoder mask [batch, seq] and the
// sequence lengths [batch]. Its mask mode and layer structure select table
// entries; the mask mode is a field (the setter stores it as given).
ovraStatus_t selfAttnEncoder(Call& c) {
  static const int kHeadSizes[] = {16, 32};
  Shaper s(c, mutating(c));
  const int64_t batch = small(c, 1, 2), seq = small(c, 1, 8), heads = small(c, 1, 2), W = heads * c.rng.pick(kHeadSizes);
  const ovraTransformerSelfAttnMaskMode_t mask_mode = s.mode(
      c.rng.chance(50) ? OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK : OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, -1, 7);
  const ovraTransformerLayernormResidualStructure_t structure = s.mode(c.rng.pick(kLayerStructures), -1, 8);
  ovraTransformerSelfAttnDescriptor_t d = nullptr;
  if (ovraCreateTransformerSelfAttnDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyTransformerSelfAttnDescriptor(d); });
  const int head_size = static_cast<int>(W / heads);
  ovraStatus_t st = ovraSetTransformerSelfAttnDescriptor_v2(
      d, s.count(static_cast<int>(heads)), s.count(head_size), head_size, s.count(static_cast<int>(W)), s.real(0.25f),
      0, 1.f, 0, 1.f, 0, 1.f, 0, 1.f, structure, mask_mode, false, s.flag(true));
  if (st != OVRA_STATUS_SUCCESS) return st;
  T in = s.tensor(OVRA_DTYPE_FLOAT, {batch, seq, W});
  T weight[4], bias[4];
  for (int p = 0; p < 4; ++p) {
    weight[p] = s.tensor(OVRA_DTYPE_FLOAT, {W, W});
    bias[p] = s.tensor(OVRA_DTYPE_FLOAT, {W});
  }
  T scale = s.tensor(OVRA_DTYPE_FLOAT, {W}), nbias = s.tensor(OVRA_DTYPE_FLOAT, {W});
  T mask = s.tensor(OVRA_DTYPE_FLOAT, {batch, seq});
  T lengths = s.tensor(OVRA_DTYPE_INT32, {batch}, true);
  T out = s.tensor(OVRA_DTYPE_FLOAT, {batch, seq, W});
  s.fill(in, -1.0, 1.0);
  for (const T& t : weight) s.fill(t, -0.2, 0.2);
  for (const T& t : bias) s.fill(t, -0.5, 0.5);
  s.fill(scale, 0.5, 1.5);
  s.fill(nbias, -0.2, 0.2);
  s.fill(mask, -2.0, 0.0);
  s.fillInts(lengths, std::vector<int32_t>(static_cast<size_t>(batch), static_cast<int32_t>(seq)));
  // A layer the query refuses still goes to the compute call, without a
  // workspace: the compute's own checks must refuse it as well.
  size_t ws = 0;
  const ovraStatus_t queried = c.answered(ovraGetTransformerSelfAttnWorkspaceSize(d, in.desc, &ws), ws);
  void* w = queried == OVRA_STATUS_SUCCESS ? s.workspace(ws) : nullptr;
  return c.run([&] {
    return ovraTransformerSelfAttn(c.handle, d, in.desc, in.ptr, weight[0].desc, weight[0].ptr, weight[1].desc,
                                   weight[1].ptr, weight[2].desc, weight[2].ptr, bias[0].desc, bias[0].ptr,
                                   bias[1].desc, bias[1].ptr, bias[2].desc, bias[2].ptr, weight[3].desc, weight[3].ptr,
                                   bias[3].desc, bias[3].ptr, mask.desc, mask.ptr, lengths.desc, lengths.ptr,
                                   scale.desc, scale.ptr, nbias.desc, nbias.ptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, w, ws, out.desc, out.ptr);
  });
}

// Transformer FFN's host functions: the workspace for input [batch, seq,
// hidden] and weights [filter, hidden] / [hidden, filter], the reformatted
// filter's descriptors, and the reformat into host buffers of the sizes the
// query gave (a refused query gets token buffers: the reformat must refuse
// the same weights). Nothing runs on the device. Sizes first: a limit pair
// falls among the first sizes drawn.
ovraStatus_t ffnHost(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, OVRA_DTYPE_INT16};
  static const int kDeviceTypes[] = {2, 4, 5, 7, 8, 11, 12};
  Shaper s(c, mutating(c));
  const int hidden = s.count(64 * small(c, 1, 4)), filter = s.count(256 * small(c, 1, 4));
  const int64_t batch = s.dim(small(c, 1, 2)), seq = s.dim(small(c, 1, 160));
  const ovraDataType_t wt = oneOf(c, kTypes);
  const ovraDataType_t it = s.dtype(wt == OVRA_DTYPE_FLOAT ? OVRA_DTYPE_FLOAT : OVRA_DTYPE_HALF);
  ovraTransformerFFNDescriptor_t d = nullptr;
  if (ovraCreateTransformerFFNDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyTransformerFFNDescriptor(d); });
  ovraStatus_t st = ovraSetTransformerFFNDescriptor_v2(d, OVRA_ACTIVATION_GELU, c.rng.pick(kLayerStructures), false,
                                                       false, false, 0, 1.f, hidden, filter, 1.f, 1.f);
  if (st != OVRA_STATUS_SUCCESS) return st;
  T in = s.tensor(it, {batch, seq, hidden}), out = s.tensor(it, {batch, seq, hidden});
  T inner = s.tensor(wt, {filter, hidden}), outer = s.tensor(wt, {hidden, filter});
  size_t ws = 0;
  st = c.answered(ovraGetTransformerFFNWorkspaceSize(c.handle, d, in.desc, out.desc, inner.desc, outer.desc, &ws),
                  ws);
  const int device_type = c.rng.pick(kDeviceTypes);
  ovraTensorDescriptor_t inner_out = c.tensorDesc(OVRA_LAYOUT_ARRAY, wt, {1});
  ovraTensorDescriptor_t outer_out = c.tensorDesc(OVRA_LAYOUT_ARRAY, wt, {1});
  st = ovraGetTransformerFFNFilterDescriptor(device_type, inner.desc, 1, outer.desc, 1, inner_out, outer_out);
  // Host buffers of the described sizes while they stay small.
  constexpr long double kHostLimit = 1 << 26;
  const long double elem = static_cast<long double>(dtypeSize(wt) == 0 ? 1 : dtypeSize(wt));
  long double weights = 0;
  for (const T* t : {&inner, &outer}) {
    long double n = elem;
    for (int64_t x : t->dims) n *= static_cast<long double>(x);
    weights = std::max(weights, n);
  }
  const long double outputs =
      st == OVRA_STATUS_SUCCESS
          ? static_cast<long double>(std::max(ovraGetTensorElementNum(inner_out), ovraGetTensorElementNum(outer_out))) *
                elem
          : 64;
  if (weights < 0 || weights > kHostLimit || outputs > kHostLimit) return st;
  const size_t in_bytes = static_cast<size_t>(std::max<long double>(weights, 64));
  const size_t out_bytes = static_cast<size_t>(outputs);
  return ovraReformatTransformerFFNFilter(device_type, inner.desc, 1, c.hostBlock(in_bytes), outer.desc, 1,
                                          c.hostBlock(in_bytes), c.hostBlock(out_bytes), c.hostBlock(out_bytes));
}

// FC top-k of beam search: input [batch, beam, hidden], weights [dict,
// hidden], outputs [batch, beam, k] (or [beam, k] for one batch entry),
// optional bias, accumulated logits and layer norm. Sizes first.
ovraStatus_t fcTopk(Call& c) {
  static const ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};
  Shaper s(c, mutating(c));
  const int64_t valid_batch = small(c, 1, 2);
  const bool rank2 = valid_batch == 1 && c.rng.chance(50);
  const int64_t batch = s.dim(valid_batch), k = s.dim(small(c, 2, 8)), beam = s.dim(small(c, 1, 4));
  const int64_t hidden = s.dim(128), dict = s.dim(256 * small(c, 1, 2));
  const ovraDataType_t it = oneOf(c, kTypes);
  const ovraDataType_t fc = it == OVRA_DTYPE_FLOAT ? OVRA_DTYPE_FLOAT : oneOf(c, kTypes);
  const bool layer_norm = c.rng.chance(30), has_bias = c.rng.chance(50), has_logits = c.rng.chance(30);
  const ovraTransformerFcTopkMode_t mode =
      c.rng.chance(50) ? OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX : OVRA_TRANSFORMER_SOFTMAX_BATCH_TOPK;
  ovraTransformerFcTopkDescriptor_t d = nullptr;
  if (ovraCreateTransformerFcTopkDescriptor(&d) != OVRA_STATUS_SUCCESS) return OVRA_STATUS_ALLOC_FAILED;
  c.atEnd([d] { ovraDestroyTransformerFcTopkDescriptor(d); });
  ovraStatus_t st = ovraSetTransformerFcTopkDescriptor_v2(
      d, s.flag(layer_norm), s.dtype(fc), mode,
      c.rng.chance(50) ? OVRA_TRANSFORMER_SOFTMAX : OVRA_TRANSFORMER_LOG_SOFTMAX);
  if (st != OVRA_STATUS_SUCCESS) return st;
  T in = s.tensor(it, {batch, beam, hidden}), w = s.tensor(it, {dict, hidden});
  const std::vector<int64_t> out_dims = rank2 ? std::vector<int64_t>{beam, k} : std::vector<int64_t>{batch, beam, k};
  T value = s.tensor(OVRA_DTYPE_FLOAT, out_dims), index = s.tensor(OVRA_DTYPE_FLOAT, out_dims);
  T bias = has_bias ? s.tensor(fc, {dict}) : T{};
  T logits = has_logits ? s.tensor(fc, {batch * beam}) : T{};
  T scale = layer_norm ? s.tensor(it, {hidden}) : T{}, nbias = layer_norm ? s.tensor(it, {hidden}) : T{};
  s.fill(in, -1.0, 1.0);
  s.fill(w, -0.2, 0.2);
  for (const T* t : {&bias, &logits, &nbias}) s.fill(*t, -0.5, 0.5);
  s.fill(scale, 0.5, 1.5);
  size_t ws = 0;
  st = c.answered(ovraGetTransformerFcTopkWorkspaceSize(d, in.desc, w.desc, &ws), ws);
  if (st != OVRA_STATUS_SUCCESS) return st;
  void* wp = s.workspace(ws);
  return c.run([&] {
    return ovraTransformerFcTopk(c.handle, d, in.desc, in.ptr, w.desc, w.ptr, bias.desc, bias.ptr, logits.desc,
                                 logits.ptr, scale.desc, scale.ptr, nbias.desc, nbias.ptr, wp, ws, value.desc,
                                 value.ptr, index.desc, index.ptr);
  });
}

std::vector<Entry> makeShaped() {
  return {
      {"shaped ovraFuseNorm", true, fuseNorm, 0},
      {"shaped ovraFuseLayerNorm", true, fuseLayerNorm, 0},
      {"shaped ovraMaskedScaleSoftmaxBackward", true, [](Call& c) { return softmaxBackward(c, true); }, 0},
      {"shaped ovraScaledMaskedSoftmaxBackward", true, [](Call& c) { return softmaxBackward(c, false); }, 0},
      {"shaped ovraMaskedSoftmax", true, maskedSoftmax, 0},
      {"shaped ovraConcateCache", true, concateCache, 0},
      {"shaped ovraFlashAttentionForward", true, flashForward, 0},
      {"shaped ovraDetectionOutput_v2 (SSD)", true, ssdDetection, 0},
      {"shaped ovraTransformerSelfAttn (encoder)", true, selfAttnEncoder, 0},
      {"shaped ovraTransformerFFN host functions", true, ffnHost, 0},
      {"shaped ovraTransformerFcTopk", true, fcTopk, 0},
  };
}

}  // namespace

const std::vector<Entry>& shapedEntries() {
  static const std::vector<Entry> entries = makeShaped();
  return entries;
}

}  // namespace fuzz
