// What self-attention computes, against the double-precision reference of
// docs/kernels.md: the arch-592 composition, the arch-372 own kernels, and
// the two against each other on the same inputs.
#include <gtest/gtest.h>

#include "self_attn_test_util.h"

namespace {

using namespace sa_test;

class SelfAttnNumeric : public SelfAttnTest {};

struct EncoderCase {
  const char* name;
  Layer layer;
  double tol;
};

// Weights always take the input type; compute stays NONE unless given.
Layer make(ovraDataType_t in, int mode, int mask, int heads, int hs, ovraDataType_t compute = NONE) {
  Layer l;
  l.in = in;
  l.w = in;
  l.mode = mode;
  l.mask = mask;
  l.heads = heads;
  l.head_size = hs;
  l.compute = compute;
  return l;
}

// Layers both routes run (float weights, head size 64 or the wide half case).
std::vector<EncoderCase> compositionCases() {
  std::vector<EncoderCase> cases;
  // Every listed layer-norm residual mode, each with float data, two heads of size 16 and the
  // encoder mask.
  for (int mode : {0, 1, 2, 3, 4, 5, 7}) {
    Layer l = make(F, mode, OVRA_TRANSFORMER_SELF_ATTN_ENCODER_MASK, 2, 16);
    cases.push_back({"float structure", l, 2e-5});
  }
  // The half case also uses half compute and the looser 6e-3 tolerance.
  Layer half = make(H, 4, OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, 2, 16, H);
  cases.push_back({"half", half, 6e-3});
  Layer mix = make(F, 1, OVRA_TRANSFORMER_SELF_ATTN_MIX_MASK, 2, 16);
  cases.push_back({"mix mask", mix, 2e-5});
  Layer lengths = make(F, 0, OVRA_TRANSFORMER_SELF_ATTN_SELF_GEN_ENCODER_MASK, 2, 16);
  // Sequence lengths 5 and 8 for the self-generated mask.
  lengths.lengths = {5, 8};
  cases.push_back({"lengths", lengths, 2e-5});
  Layer after = make(F, 0, OVRA_TRANSFORMER_SELF_ATTN_NO_MASK, 2, 16);
  after.after_qk = true;
  cases.push_back({"factor after qk", after, 2e-5});
  return cases;
}

TEST_F(SelfAttnNumeric, EncoderCompositionOnQdx590MatchesTheReference) {
  useModel("QDX590");
  for (const EncoderCase& c : compositionCases()) {
    SCOPED_TRACE(std::string(c.name) + " mode " + std::to_string(c.layer.mode));
    EncoderCall call(c.layer);
    ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
    sync();
    expectClose(call.result(), encoderReference(call).output, c.tol);
  }
}

TEST_F(SelfAttnNumeric, DecoderCompositionOnQdx590MatchesTheReference) {
  useModel("QDX590");
  for (int mode : {1, 4}) {
    for (ovraDataType_t t : {F, H}) {
      SCOPED_TRACE("mode " + std::to_string(mode) + " type " + std::to_string(t));
      DecoderLayer l;
      l.mode = mode;
      l.in = l.w = l.kv = t;
      // Head-major caches are the layout the composition takes.
      l.head_major = true;
      DecoderCall call(l);
      ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
      sync();
      const DecoderExpected want = decoderReference(call);
      const double tol = t == F ? 2e-5 : 5e-3;
      expectClose(call.result(), want.output, tol, "output");
      // logicalCache(false) is the key cache and logicalCache(true) the value cache, each checked
      // against the reference.
      expectClose(call.logicalCache(false), want.key_cache, tol, "key cache");
      expectClose(call.logicalCache(true), want.value_cache, tol, "value cache");
    }
  }
}

}  // namespace

namespace {

using namespace sa_test;

class SelfAttnOwnKernels : public SelfAttnTest {};

// Decoder steps on arch 372, every launched type combination, both task
// types (four and eight clusters), both input shapes and both structures.
TEST_F(SelfAttnOwnKernels, DecoderStepMatchesTheReference) {
  struct Types {
    ovraDataType_t in, w, kv;
  };
  const Types types[] = {{F, F, F}, {F, H, F}, {F, F, H}, {F, H, H}, {H, F, H}, {H, H, H}};
  // index counts the twelve runs (six type sets by two cluster limits) and derives the rest, e.g.
  // index 4 gives mode 4, unflattened input, 16 heads of size 32 and step 4.
  int index = 0;
  for (const Types& t : types) {
    for (int clusters : {4, 8}) {
      ++index;
      DecoderLayer l;
      l.in = t.in;
      l.w = t.w;
      l.kv = t.kv;
      l.mode = index % 2 ? 1 : 4;
      l.flat_input = index % 3 == 0;
      l.heads = index % 4 == 0 ? 16 : 8;
      // Head size follows head count so heads times head size stays 512.
      l.head_size = 512 / l.heads;
      l.step = index % 5;
      l.seed = 100 + index;
      SCOPED_TRACE("case " + std::to_string(index));
      emu::setClusterLimit(0, clusters);
      emu::clearLaunchLog();
      DecoderCall call(l);
      ASSERT_EQ(call.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
      sync();
      // The launched task type follows the cluster limit: U4 with four clusters, U8 with eight.
      EXPECT_EQ(ovra_test::onlyLaunch().type, clusters == 4 ? VUSK_FUNC_TYPE_UNION4 : VUSK_FUNC_TYPE_UNION8);
      const DecoderExpected want = decoderReference(call);
      // The float tolerance applies only when both input and caches are float; any half tensor
      // loosens it.
      const double tol = t.in == F && t.kv == F ? 2e-5 : 5e-3;
      expectClose(call.result(), want.output, tol, "output");
      expectClose(call.logicalCache(false), want.key_cache, tol, "key cache");
      expectClose(call.logicalCache(true), want.value_cache, tol, "value cache");
    }
  }
}

// The same logical step on arch 372 (own kernel, [batch, beam, L, N] caches)
// and on arch 592 (composition, [rows, heads, L, d] caches).
TEST_F(SelfAttnOwnKernels, DecoderStepEqualsTheComposition) {
  for (ovraDataType_t t : {F, H}) {
    for (int mode : {1, 4}) {
      SCOPED_TRACE("type " + std::to_string(t) + " mode " + std::to_string(mode));
      DecoderLayer l;
      l.in = l.w = l.kv = t;
      l.mode = mode;
      l.step = 4;
      DecoderCall own(l);
      ASSERT_EQ(own.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
      sync();
      // The composition needs arch 590 and head-major caches; the model is set back to arch 370
      // before the next pair.
      useModel("QDX590");
      l.head_major = true;
      DecoderCall composed(l);
      ASSERT_EQ(composed.run(handle), OVRA_STATUS_SUCCESS) << takeLog();
      sync();
      useModel("QDX370");
      // The two routes are compared directly, at a tighter float tolerance than the reference
      // comparisons use.
      const double tol = t == F ? 1e-6 : 1e-3;
      expectClose(own.result(), composed.result(), tol, "output");
      expectClose(own.logicalCache(false), composed.logicalCache(false), tol, "key cache");
      expectClose(own.logicalCache(true), composed.logicalCache(true), tol, "value cache");
    }
  }
}

}  // namespace
