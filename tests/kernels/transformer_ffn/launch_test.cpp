// Which kernel an ovraTransformerFFN call launches, with which task type,
// dims and weight offsets, and the arguments of each kernel family, from the
// launch log in dry mode; refused launches and the policy's failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/gen_case/gen_case.h"
#include "ffn_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"
#include "kernels/transformer_ffn/transformer_ffn_kernels.h"
#include "support/launch_checks.h"

namespace ffn_test {
namespace {

using ovra_test::errorLine;

// Each getter returns a sentinel (nullptr, -999 or -999.0) for an index past the record's
// arguments, so a record that is too short fails the expectation instead of reading outside the
// vector.
const void* ptrArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].ptr : nullptr; }
int64_t intArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].i : -999; }
double floatArg(const emu::LaunchRecord& r, size_t i) { return i < r.args.size() ? r.args[i].f : -999.0; }

// Byte address of element `elements` in a buffer of `size`-byte elements; for example, 10 HALF
// elements from p give p + 20.
const void* plus(const void* p, int64_t elements, int64_t size) { return static_cast<const char*>(p) + elements * size; }

// Bytes per element as the offset checks use them: F is 4, I8 is 1, and every other type (H, I16)
// is 2.
int64_t sizeOf(ovraDataType_t t) { return t == F ? 4 : (t == I8 ? 1 : 2); }

// Fixture over DryFfnTest that uses its `handle` and its `take()` of logged lines, and adds two
// helpers that each reset the launch log before running a call.
class FfnLaunch : public DryFfnTest {
 protected:
  // The one launch of a call that must succeed.
  emu::LaunchRecord launchOf(const FfnCall& c) {
    // Clearing first lets onlyLaunch see only this call's launch, not one left over from an
    // earlier row or call.
    emu::clearLaunchLog();
    // The drained log is streamed into the failure message, so a wrong status shows the error
    // lines that explain it.
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << take();
    return ovra_test::onlyLaunch();
  }
  // A call refused with `status` and exactly `lines` logged: nothing
  // launched, the recording level closed.
  void expectRefused(const FfnCall& c, ovraStatus_t status, const std::string& lines) {
    // Drains anything logged before, so the comparison below sees only this call's lines.
    take();
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), status);
    EXPECT_EQ(take(), lines);
    EXPECT_EQ(emu::launchCount(), 0u);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
};

// Offset codes of the table: the plain copy at the end of each buffer, or a
// number of h x f matrices.
constexpr int kPlain = -1;

// One row of the kernel-choice table: device model and cluster limit, layer shape and types, rows
// as batch x seq, structure and inner norm, then the expected kernel short name, task type, dims x
// and y, and the weight offset code.
struct ChoiceRow {
  const char* what;
  const char* model;
  int cl;
  int hidden, filter;
  ovraDataType_t in, w;
  int batch, seq;
  int structure;
  bool inner_ln;
  const char* kernel;  // short name
  vuskFunctionType_t type;
  uint32_t x, y;
  int offset;  // kPlain, or matrices of h x f
};

// Short aliases keep the task-type column of the table readable.
constexpr vuskFunctionType_t U1 = VUSK_FUNC_TYPE_UNION1, U2 = VUSK_FUNC_TYPE_UNION2, U4 = VUSK_FUNC_TYPE_UNION4,
                             U8 = VUSK_FUNC_TYPE_UNION8;

// For every row, configure the device, build a spec without data, run the call and check the one
// launch: kernel name, task type, dims, and where the inner and outer weight pointers point inside
// their reformatted buffers.
TEST_F(FfnLaunch, KernelDimsAndWeightOffsets) {
  const ChoiceRow rows[] = {
      {"generic, 8 clusters", "QDX370", 8, 64, 256, H, H, 2, 8, 0, false, "QDXTransformerFFN", U4, 16, 2, 0},
      {"generic float, 4 clusters", "QDX370", 4, 64, 256, F, F, 2, 8, 4, false, "QDXTransformerFFN", U4, 16, 1, 0},
      {"BERT latency", "QDX370", 8, 768, 3072, H, H, 2, 64, 5, false, "QDXTransformerFFN_BERT_LATENCY", U8, 32, 1, 0},
      {"BERT throughput", "QDX370", 8, 768, 3072, H, H, 4, 64, 5, false, "QDXTransformerFFN_BERT_THROUGHPUT", U4, 16,
       2, 1},
      {"BERT-large latency", "QDX370", 8, 1024, 4096, F, F, 1, 100, 4, false, "QDXTransformerFFN_BERT_LATENCY", U8, 32,
       1, 0},
      {"Transformer base latency", "QDX370", 8, 512, 2048, H, H, 1, 100, 2, false,
       "QDXTransformerFFN_TRANSBASE_LATENCY", U8, 32, 1, 0},
      {"Transformer base throughput", "QDX370", 8, 512, 2048, H, H, 1, 500, 2, false,
       "QDXTransformerFFN_TRANSBASE_THROUGHPUT", U4, 16, 2, 1},
      {"Transformer base, 1025 rows", "QDX370", 8, 512, 2048, H, H, 1, 1025, 2, false, "QDXTransformerFFN", U4, 16, 2,
       2},
      {"1280 x 320 on 8 clusters: special", "QDX370", 8, 320, 1280, H, H, 1, 100, 4, false,
       "QDXTransformerFFNScamaSpecialUnion4", U4, 16, 2, 1},
      // Above the special kernel's row limits the throughput rules have taken over.
      {"1280 x 320 on 8 clusters, many rows: throughput", "QDX370", 8, 320, 1280, F, F, 1, 1953, 4, false,
       "QDXTransformerFFNThroughputUnion2", U2, 8, 4, kPlain},
      {"1280 x 320 on 4 clusters: special", "QDX370", 4, 320, 1280, H, H, 1, 1000, 4, false,
       "QDXTransformerFFNScamaSpecialUnion4", U4, 16, 1, 0},
      {"1280 x 320 on 4 clusters, float, many rows: throughput", "QDX370", 4, 320, 1280, F, F, 1, 977, 4, false,
       "QDXTransformerFFNThroughputUnion2", U2, 8, 2, kPlain},
      {"scama Union1", "QDX370", 1, 256, 1024, H, H, 1, 16, 4, false, "QDXTransformerFFNScamaUnion1", U1, 4, 1, kPlain},
      {"inner layer norm: scama Union4", "QDX370", 8, 64, 256, H, H, 1, 16, 2, true, "QDXTransformerFFNScamaUnion4",
       U4, 16, 2, kPlain},
      {"inner layer norm, float", "QDX370", 4, 64, 256, F, F, 1, 16, 0, true, "QDXTransformerFFNScamaUnion4", U4, 16,
       1, kPlain},
      // The feed-forward kernels would drop the intermediate norm.
      {"inner layer norm on a wide layer: scama, not feed-forward", "QDX370", 8, 2560, 256, H, H, 1, 16, 2, true,
       "QDXTransformerFFNScamaUnion4", U4, 16, 2, kPlain},
      {"NF latency", "QDX370", 6, 1024, 8192, H, H, 1, 200, 4, false, "QDXTransformerFFNNFWexaLatency", U4, 16, 1, 1},
      {"1024 x 8192, other structure: generic", "QDX370", 6, 1024, 8192, H, H, 1, 200, 5, false, "QDXTransformerFFN",
       U4, 16, 1, 0},
      {"INT16, 8 clusters", "QDX370", 8, 64, 256, H, I16, 2, 8, 0, false, "QDXTransformerFFNQuantify", U4, 16, 2, 0},
      {"INT16 Transformer base latency", "QDX370", 8, 512, 2048, H, I16, 1, 100, 0, false,
       "QDXTransformerFFNQuantify_TRANSBASE", U8, 32, 1, 0},
      {"INT16 BERT, many rows", "QDX370", 8, 768, 3072, H, I16, 1, 200, 0, false, "QDXTransformerFFNQuantify_BERT",
       U4, 16, 2, 1},
      {"INT16, 4 clusters", "QDX370", 4, 64, 256, H, I16, 1, 16, 0, false, "QDXTransformerFFNQuantify", U4, 16, 1, 0},
      {"INT16 on arch 290", "QDX290", 16, 64, 256, H, I16, 1, 16, 0, false, "QDXTransformerFFNQuantify", U4, 16, 1, 0},
      {"arch 592: feed-forward latency", "QDX590", 8, 64, 256, H, H, 2, 8, 4, false, "QDXTransformerFeedForward", U8,
       32, 1, kPlain},
      {"arch 592: throughput", "QDX590", 8, 64, 256, H, H, 2, 1000, 0, false, "QDXTransformerFFNThroughputUnion2", U2,
       8, 4, kPlain},
      {"arch 592, 10 clusters, 300 rows: {2c, 5}", "QDX590", 10, 1024, 4096, H, H, 1, 300, 0, false,
       "QDXTransformerFeedForward", U2, 8, 5, kPlain},
      {"arch 592, 16 clusters, INT8, 256 HALF rows", "QDX590", 16, 64, 256, H, I8, 1, 256, 4, false,
       "QDXTransformerFeedForwardQAT", U4, 16, 4, kPlain},
      {"arch 592, 16 clusters, INT8, 256 FLOAT rows", "QDX590", 16, 64, 256, F, I8, 1, 256, 4, false,
       "QDXTransformerFeedForwardQAT", U2, 8, 8, kPlain},
      {"arch 372 RMS norm: feed-forward", "QDX370", 8, 64, 256, F, F, 1, 16, 4, false, "QDXTransformerFeedForward", U4,
       16, 2, kPlain},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row sets its own model and cluster limit, so rows do not depend on one another's device
    // state.
    deviceWithLimit(row.model, row.cl);
    FfnSpec s;
    s.hidden = row.hidden, s.filter = row.filter, s.in = row.in, s.w = row.w, s.batch = row.batch, s.seq = row.seq;
    s.structure = row.structure, s.inner_ln = row.inner_ln, s.data = false;
    // The table has no norm column, so only rows whose description contains "RMS" switch to RMS
    // norm.
    if (std::strstr(row.what, "RMS") != nullptr) s.norm = OVRA_TRANSFORMER_RMSNORM;
    // Quantisation is switched on only for I8 weights; the I16 rows run as unquantised calls with
    // INT16 weights.
    s.quant = row.w == I8;
    FfnCall c(s);
    const emu::LaunchRecord r = launchOf(c);
    // A row with a null kernel would check only task type and dims, and the `continue` below would
    // then skip the offset checks.
    if (row.kernel != nullptr) {
      EXPECT_EQ(shortName(r), row.kernel);
    }
    // The kernel is compared with itself here, so this call checks only the task type and the x, y
    // dims.
    ovra_test::expectLaunch(r, r.kernel, row.type, row.x, row.y);
    if (row.kernel == nullptr) continue;
    // hf is the element count of one h x f matrix, and ws is the bytes per weight element. For
    // BERT, 768 x 3072 gives 2359296 elements, and HALF gives 2 bytes.
    const int64_t hf = int64_t{row.hidden} * row.filter, ws = sizeOf(row.w);
    // kPlain points at the plain copy, the last hf elements of the buffer; otherwise the offset is
    // whole matrices. BERT throughput with offset 1 expects inner + 2359296 elements, that is
    // 4718592 bytes.
    const int64_t inner_off = row.offset == kPlain ? c.inner_elements - hf : row.offset * hf;
    const int64_t outer_off = row.offset == kPlain ? c.outer_elements - hf : row.offset * hf;
    const std::string k = row.kernel;
    // Argument indices of the inner and outer weights differ by kernel family; 2 and 4 are the
    // default, for the generic and quantify kernels.
    size_t pi = 2, po = 4;  // generic, quantify
    // The NF latency kernel and the scama kernels take the weights at 1 and 2.
    if (k == "QDXTransformerFFNNFWexaLatency" || k.find("Scama") != std::string::npos) pi = 1, po = 2;
    // This must come after the previous line: the special kernel's name also contains "Scama", so
    // its indices are set back to 2 and 4.
    if (k == "QDXTransformerFFNScamaSpecialUnion4") pi = 2, po = 4;
    // The throughput kernel takes them at 3 and 7.
    if (k == "QDXTransformerFFNThroughputUnion2") pi = 3, po = 7;
    // rfind at position 0 is a prefix test, so it covers both QDXTransformerFeedForward and
    // QDXTransformerFeedForwardQAT.
    if (k.rfind("QDXTransformerFeedForward", 0) == 0) pi = 1, po = 3;
    EXPECT_EQ(ptrArg(r, pi), plus(c.inner, inner_off, ws));
    EXPECT_EQ(ptrArg(r, po), plus(c.outer, outer_off, ws));
  }
}

TEST_F(FfnLaunch, PolicyAndChoiceFailures) {
  // Expected error line when the policy check fails; the refusals below expect it after the
  // choice-failure line, in the order of `choose + policy`.
  const std::string policy = errorLine(
      "ovraTransformerFFN check failed: OVRA_STATUS_SUCCESS == policyFunc(handle, &k_dim, &k_type, desc, "
      "inner_weights_desc, input_desc, special_scale, meet_special_cond, cond_sequence, is_int8_370, is_new_qat, "
      "is_nf_latency_cond, enable_feedforward). ");
  const std::string choose = errorLine("ovraTransformerFFN: failed to choose kernel to launch.");
  // On the 8-cluster QDX370 device the default 64 x 256 spec launches, but under each of these
  // limits it is refused with BAD_PARAM and both lines logged.
  for (int cl : {3, 5, 7, 9, 11, 13, 14, 15}) {
    SCOPED_TRACE(cl);
    deviceWithLimit("QDX370", cl);
    FfnSpec s;
    s.data = false;
    FfnCall c(s);
    expectRefused(c, OVRA_STATUS_BAD_PARAM, choose + policy);
  }
  // One cluster: only 256 x 1024 HALF.
  deviceWithLimit("QDX370", 1);
  {
    FfnSpec s;
    s.data = false;
    FfnCall c(s);
    expectRefused(c, OVRA_STATUS_BAD_PARAM, choose + policy);
  }
  // 12 clusters: the policy chooses, the kernel choice has nothing.
  deviceWithLimit("QDX370", 12);
  {
    FfnSpec s;
    s.data = false;
    FfnCall c(s);
    // Here the status is MISMATCH and only the choice line is logged, without its trailing period
    // and without the policy line.
    expectRefused(c, OVRA_STATUS_MISMATCH, errorLine("ovraTransformerFFN: failed to choose kernel to launch"));
  }
  // An inner layer norm with RMS norm has no kernel (the feed-forward ones
  // have no intermediate norm, the scama ones normalise with layer norm).
  deviceWithLimit("QDX370", 8);
  {
    FfnSpec s;
    s.data = false;
    // Structure 2 with an inner norm chooses a model-specific kernel in the table, so RMS norm is
    // refused there as NOT_SUPPORTED.
    s.inner_ln = true, s.structure = 2, s.norm = OVRA_TRANSFORMER_RMSNORM;
    FfnCall c(s);
    expectRefused(c, OVRA_STATUS_NOT_SUPPORTED,
                  errorLine("ovraTransformerFFN: the model-specific kernels support OVRA_TRANSFORMER_LAYERNORM only."));
  }
  // The newer INT8 route needs two clusters or arch 592.
  FfnSpec newInt8Route;
  // The default shape with I8 weights, structure 4 and quantisation; the same spec is run under
  // two cluster limits.
  newInt8Route.data = false;
  newInt8Route.w = I8;
  newInt8Route.structure = 4;
  newInt8Route.quant = true;
  deviceWithLimit("QDX370", 8);
  {
    FfnCall c(newInt8Route);
    // Drains earlier lines; this case checks substrings rather than the whole log, because the
    // message continues past the checked prefix.
    take();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_BAD_PARAM);
    const std::string t = take();
    EXPECT_NE(t.find("[Error]: ovraTransformerFFN: is_new_qat mode only supports QDX500 series and "),
              std::string::npos)
        << t;
    // The policy failure line is logged as well.
    EXPECT_NE(t.find(policy), std::string::npos);
  }
  // The same spec succeeds once the limit is two clusters.
  deviceWithLimit("QDX370", 2);
  {
    FfnCall c(newInt8Route);
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS) << take();
  }
}

// With structure 7 the default spec takes the generic kernel; each of its 27 arguments is checked
// at a fixed index.
TEST_F(FfnLaunch, GenericArguments) {
  deviceWithLimit("QDX370", 8);
  FfnSpec s;
  s.data = false;
  s.structure = 7;
  // Setting precision with compute F is what makes argument 13 read F below.
  s.post_scale = 0.5f, s.coef = 0.25f, s.hp = true, s.precision = true, s.compute = F;
  s.act = OVRA_ACTIVATION_RELU;
  FfnCall c(s);
  DeviceTensor ws(I8, {100});
  c.workspace = ws.ptr;
  // Argument 9 is then expected to be 77.
  c.workspace_size = (size_t{1} << 32) + 77;  // the stub takes the low 32 bits
  const emu::LaunchRecord r = launchOf(c);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFN));
  // 27 matches the parameter count the registration test requires for this kernel.
  ASSERT_EQ(r.args.size(), 27u);
  EXPECT_EQ(ptrArg(r, 0), c.output_ptr);
  EXPECT_EQ(ptrArg(r, 1), c.input);
  EXPECT_EQ(ptrArg(r, 3), c.inner_bias);
  EXPECT_EQ(ptrArg(r, 5), c.outer_bias);
  EXPECT_EQ(ptrArg(r, 6), c.ln_scale);
  EXPECT_EQ(ptrArg(r, 7), c.ln_bias);
  EXPECT_EQ(ptrArg(r, 8), c.workspace);
  EXPECT_EQ(intArg(r, 9), 77);
  // Arguments 10 to 12 are expected to read HALF, the type of the default spec's descriptors, and
  // 13 the compute type.
  EXPECT_EQ(intArg(r, 10), H);
  EXPECT_EQ(intArg(r, 11), H);
  EXPECT_EQ(intArg(r, 12), H);
  EXPECT_EQ(intArg(r, 13), F);
  EXPECT_EQ(intArg(r, 14), 1);
  // Arguments 15 to 18 carry the default batch 2, seq 8, hidden 64 and filter 256.
  EXPECT_EQ(intArg(r, 15), 2);
  EXPECT_EQ(intArg(r, 16), 8);
  EXPECT_EQ(intArg(r, 17), 64);
  EXPECT_EQ(intArg(r, 18), 256);
  EXPECT_EQ(intArg(r, 19), OVRA_ACTIVATION_RELU);
  EXPECT_EQ(intArg(r, 20), 7);
  // Arguments 21 to 24 are expected to be zero for this spec.
  for (size_t i = 21; i < 25; ++i) EXPECT_EQ(intArg(r, i), 0);
  // post_scale 0.5 and coef 0.25 are exact in binary, so exact equality after widening to double
  // is sound.
  EXPECT_EQ(floatArg(r, 25), 0.5);
  EXPECT_EQ(floatArg(r, 26), 0.25);
  // Without a precision call the kernel computes in FLOAT although the descriptor reads HALF.
  FfnSpec d;
  d.data = false;
  FfnCall plain(d);
  emu::clearLaunchLog();
  ASSERT_EQ(plain.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(intArg(ovra_test::onlyLaunch(), 13), F);
}

// An inner norm with structure 5 on 8 clusters takes the HALF scama Union4 kernel, with 22
// arguments.
TEST_F(FfnLaunch, ScamaAndNfArguments) {
  deviceWithLimit("QDX370", 8);
  FfnSpec s;
  s.data = false;
  s.inner_ln = true;
  s.structure = 5;
  s.post_scale = 2.f, s.coef = 0.75f;
  FfnCall c(s);
  // Weight positions reach the kernel as 16-bit values.
  ovraSetTensorDescriptorPositionAndScale(c.inner_desc, -70000, 2.f);
  ovraSetTensorDescriptorPositionAndScale(c.outer_desc, 70000, 4.f);
  emu::LaunchRecord r = launchOf(c);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNScamaUnion4<half, half>));
  ASSERT_EQ(r.args.size(), 22u);
  EXPECT_EQ(ptrArg(r, 0), c.input);
  EXPECT_EQ(ptrArg(r, 7), c.output_ptr);
  // An int16_t cast wraps the positions: -70000 + 65536 gives -4464, and 70000 - 65536 gives 4464
  // at argument 11.
  EXPECT_EQ(intArg(r, 9), static_cast<int16_t>(-70000));
  EXPECT_EQ(floatArg(r, 10), 2.0);
  EXPECT_EQ(intArg(r, 11), static_cast<int16_t>(70000));
  EXPECT_EQ(floatArg(r, 12), 4.0);
  EXPECT_EQ(intArg(r, 13), 16);
  EXPECT_EQ(intArg(r, 14), 64);
  EXPECT_EQ(intArg(r, 15), 8);
  EXPECT_EQ(intArg(r, 16), 64);
  EXPECT_EQ(intArg(r, 17), 256);
  // The expected flag value is 274.
  EXPECT_EQ(intArg(r, 18), 18 + 256);  // pre layer norm, outside residual, inner layer norm
  EXPECT_EQ(floatArg(r, 20), 2.0);
  EXPECT_EQ(floatArg(r, 21), 0.75);

  // NF latency with a HALF input: the coefficient as a half.
  deviceWithLimit("QDX370", 6);
  FfnSpec n;
  n.data = false;
  // 1024 x 8192 with structure 4 on 6 clusters is the NF latency row of the table; 256 rows as
  // batch 1 x seq 256.
  n.hidden = 1024, n.filter = 8192, n.batch = 1, n.seq = 256, n.structure = 4;
  n.coef = 0.1f, n.hp = true, n.precision = true, n.compute = F;
  FfnCall nf(n);
  r = launchOf(nf);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNNFWexaLatency<half, half, half>));
  ASSERT_EQ(r.args.size(), 16u);
  EXPECT_EQ(ptrArg(r, 0), nf.input);
  EXPECT_EQ(ptrArg(r, 3), nf.inner_bias);
  EXPECT_EQ(ptrArg(r, 7), nf.output_ptr);
  EXPECT_EQ(intArg(r, 9), 256);
  EXPECT_EQ(intArg(r, 10), 1024);
  EXPECT_EQ(intArg(r, 11), 8192);
  EXPECT_EQ(intArg(r, 13), 1);
  // The coefficient is expected rounded through half; the next line proves that rounding changed
  // 0.1f, so this check cannot pass by accident.
  EXPECT_EQ(floatArg(r, 14), static_cast<double>(static_cast<float>(half(0.1f))));
  EXPECT_NE(floatArg(r, 14), static_cast<double>(0.1f));
  EXPECT_EQ(intArg(r, 15), 4);

  // The NF kernel has no output scale: another scale takes the generic kernel on the plain first part.
  n.post_scale = 2.f;
  FfnCall scaled(n);
  r = launchOf(scaled);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFN));
  // Still U4 with dims 16 x 1 on 6 clusters, as in the table's generic 1024 x 8192 row.
  ovra_test::expectLaunch(r, r.kernel, U4, 16, 1);
  // Weight pointers equal to the buffer starts show offset 0, the plain first part.
  EXPECT_EQ(ptrArg(r, 2), scaled.inner);
  EXPECT_EQ(ptrArg(r, 4), scaled.outer);
  EXPECT_EQ(floatArg(r, 25), 2.0);
}

// The older INT8 route, the QAT interface on two cluster limits, and the refusal of a HALF compute
// type with a FLOAT input.
TEST_F(FfnLaunch, QuantisedArguments) {
  // The older INT8 route without the QAT interface: QAT_KORVA with INT8 as the weights type.
  deviceWithLimit("QDX370", 8);
  FfnSpec s;
  s.data = false;
  s.hidden = 768, s.filter = 3072, s.batch = 2, s.seq = 64, s.structure = 5, s.w = I8, s.quant = true;
  s.q.weights_pos = -70000;  // kept as a 16-bit position
  FfnCall c(s);
  // The same -70000 reaches argument 15 as -4464.
  ovraSetTensorDescriptorPositionAndScale(c.inner_desc, -70000, 2.f);
  ovraSetTensorDescriptorPositionAndScale(c.outer_desc, -5, 4.f);
  ovraSetTensorDescriptorPositionAndScale(c.output_desc, -3, 8.f);
  emu::LaunchRecord r = launchOf(c);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFN_QAT_KORVA));
  ovra_test::expectLaunch(r, r.kernel, U8, 32, 1);
  ASSERT_EQ(r.args.size(), 37u);
  EXPECT_EQ(ptrArg(r, 2), c.inner);  // 128 rows on 8 clusters: offset 0
  EXPECT_EQ(intArg(r, 12), I8);
  EXPECT_EQ(intArg(r, 13), 0);
  EXPECT_EQ(intArg(r, 14), 1);
  EXPECT_EQ(intArg(r, 15), static_cast<int16_t>(-70000));
  EXPECT_EQ(floatArg(r, 16), 2.0);
  EXPECT_EQ(intArg(r, 17), -5);
  EXPECT_EQ(floatArg(r, 18), 4.0);
  // Input and intermediate positions come from the spec's quantisation defaults.
  EXPECT_EQ(intArg(r, 19), s.q.input_pos);
  EXPECT_EQ(intArg(r, 21), s.q.inter_pos);
  EXPECT_EQ(intArg(r, 23), -3);
  EXPECT_EQ(floatArg(r, 24), 8.0);
  EXPECT_EQ(intArg(r, 25), 2);
  EXPECT_EQ(intArg(r, 26), 64);
  // GELU is expected although the spec sets no activation, so it is the spec's default.
  EXPECT_EQ(intArg(r, 29), OVRA_ACTIVATION_GELU);
  EXPECT_EQ(intArg(r, 30), 5);

  // The QAT interface on the same shape: QDXTransformerFFN_QAT; 4 clusters use h x f.
  for (int cl : {8, 4}) {
    SCOPED_TRACE(cl);
    deviceWithLimit("QDX370", cl);
    FfnSpec q = s;
    // Both after-GEMM parameter sets are enabled, so their positions and scales appear at 47 to
    // 51.
    q.q.qat = true, q.q.fc1_after = q.q.fc2_after = true;
    q.q.fc1_after_pos = -3, q.q.fc1_after_scale = 2.f, q.q.fc2_after_pos = -4, q.q.fc2_after_scale = 0.5f;
    q.q.qat_compute = F;
    FfnCall qc(q);
    r = launchOf(qc);
    EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFN_QAT));
    ASSERT_EQ(r.args.size(), 65u);
    // 768 x 3072 = 2359296, which fits in int before widening.
    const int64_t hf = 768 * 3072;
    // Element size 1, because the weights are INT8.
    EXPECT_EQ(ptrArg(r, 2), plus(qc.inner, cl == 8 ? 0 : hf, 1));
    EXPECT_EQ(ptrArg(r, 4), plus(qc.outer, cl == 8 ? 0 : hf, 1));
    EXPECT_EQ(intArg(r, 18), I8);
    EXPECT_EQ(intArg(r, 19), F);
    EXPECT_EQ(intArg(r, 20), 0);
    EXPECT_EQ(intArg(r, 21), 1);
    EXPECT_EQ(intArg(r, 22), 0);
    EXPECT_EQ(intArg(r, 26), 1);
    EXPECT_EQ(intArg(r, 27), 1);
    EXPECT_EQ(intArg(r, 28), 1);
    EXPECT_EQ(intArg(r, 35), q.q.input_pos);
    EXPECT_EQ(intArg(r, 38), q.q.inter_pos);  // FC1 output position
    EXPECT_EQ(intArg(r, 47), -3);
    EXPECT_EQ(floatArg(r, 48), 2.0);
    EXPECT_EQ(intArg(r, 50), -4);
    EXPECT_EQ(floatArg(r, 51), 0.5);
    EXPECT_EQ(intArg(r, 53), 2);
    EXPECT_EQ(intArg(r, 54), 64);
    EXPECT_EQ(intArg(r, 55), 768);
    EXPECT_EQ(intArg(r, 56), 3072);
    // eps reaches the kernel as a float, so the check narrows back to float and compares with a
    // tolerance.
    EXPECT_FLOAT_EQ(static_cast<float>(floatArg(r, 57)), q.q.eps);
    // The last four arguments, 61 to 64, are expected to be zero.
    for (size_t i = 61; i < 65; ++i) EXPECT_EQ(intArg(r, i), 0);
  }

  // The QAT kernel with a FLOAT input computes in FLOAT only.
  deviceWithLimit("QDX370", 8);
  // A copy of the older-route spec with FLOAT input and the QAT interface set to compute in HALF.
  FfnSpec fq = s;
  fq.in = F;
  fq.q.qat = true, fq.q.qat_compute = H;
  FfnCall fc(fq);
  expectRefused(fc, OVRA_STATUS_BAD_PARAM,
                errorLine("ovraTransformerFFN check failed: compute_dtype == OVRA_DTYPE_FLOAT. "));
}

// On QDX590 with structure 4 the default shape takes the feed-forward kernel in HALF; with 1000
// rows it takes the throughput kernel instead.
TEST_F(FfnLaunch, FeedForwardAndThroughputArguments) {
  deviceWithLimit("QDX590", 8);
  FfnSpec s;
  s.data = false;
  s.structure = 4, s.post_scale = 0.5f, s.coef = 0.25f, s.hp = true, s.precision = true, s.compute = H;
  s.act = OVRA_ACTIVATION_SWISH;
  FfnCall c(s);
  DeviceTensor ws(I8, {64});
  c.workspace = ws.ptr;
  c.workspace_size = 64;
  emu::LaunchRecord r = launchOf(c);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForward<half, half, half>));
  ASSERT_EQ(r.args.size(), 22u);
  EXPECT_EQ(ptrArg(r, 0), c.input);
  EXPECT_EQ(ptrArg(r, 2), c.inner_bias);
  EXPECT_EQ(ptrArg(r, 7), c.workspace);
  // The workspace size is read through the unsigned member, matching the 64 bytes set above.
  EXPECT_EQ(r.args[8].u, 64u);
  EXPECT_EQ(ptrArg(r, 9), c.output_ptr);
  // 16 rows, the default batch 2 x seq 8.
  EXPECT_EQ(intArg(r, 10), 16);
  EXPECT_EQ(intArg(r, 13), OVRA_ACTIVATION_FAST);  // swish in half
  EXPECT_EQ(floatArg(r, 14), 0.5);
  EXPECT_EQ(floatArg(r, 15), 1.0);
  EXPECT_EQ(floatArg(r, 16), 0.25);
  // The requested activation is still passed at 18, next to the substituted one at 13.
  EXPECT_EQ(intArg(r, 18), OVRA_ACTIVATION_SWISH);
  EXPECT_EQ(intArg(r, 19), 4);
  EXPECT_EQ(intArg(r, 20), 0);

  // Throughput: 1000 rows of HALF on 8 clusters.
  FfnSpec t;
  t.data = false;
  // No structure or precision set, yet the expected stub below has a float third template
  // argument.
  t.batch = 2, t.seq = 1000, t.post_scale = 0.5f;
  FfnCall tc(t);
  r = launchOf(tc);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFFNThroughputUnion2<half, half, float>));
  ASSERT_EQ(r.args.size(), 55u);
  EXPECT_EQ(ptrArg(r, 0), tc.workspace);
  EXPECT_EQ(ptrArg(r, 1), tc.output_ptr);
  EXPECT_EQ(ptrArg(r, 2), tc.input);
  // The arguments at 5 and 6 are expected to be null.
  EXPECT_EQ(ptrArg(r, 5), nullptr);
  EXPECT_EQ(ptrArg(r, 6), nullptr);
  EXPECT_EQ(intArg(r, 27), 2);
  EXPECT_EQ(intArg(r, 28), 1000);
  EXPECT_EQ(intArg(r, 29), 64);
  EXPECT_EQ(intArg(r, 30), 64);
  EXPECT_EQ(intArg(r, 31), 256);
  EXPECT_EQ(intArg(r, 32), 256);
  EXPECT_EQ(floatArg(r, 35), 0.5);
  EXPECT_EQ(floatArg(r, 36), 1.0);
  // The expected values are 753664, 4161536 and 1048576.
  EXPECT_EQ(intArg(r, 38), 786432 - 32768);
  EXPECT_EQ(intArg(r, 39), 4194304 - 32768);
  EXPECT_EQ(intArg(r, 40), 1048576);
  EXPECT_EQ(intArg(r, 46), 2);  // hp_active_mode without use_hp_active
  EXPECT_EQ(intArg(r, 54), 0);
}

// INT8 weights with quantisation on QDX590 take the feed-forward QAT kernel, which receives its
// fc1 and fc2 parameters as raw struct bytes at 20 and 21.
TEST_F(FfnLaunch, FeedForwardQatRecords) {
  deviceWithLimit("QDX590", 8);
  FfnSpec s;
  s.data = false;
  s.w = I8, s.quant = true, s.structure = 4, s.batch = 1, s.seq = 16;
  FfnCall c(s);
  ovraSetTensorDescriptorPositionAndScale(c.inner_desc, -7, 2.f);
  ovraSetTensorDescriptorPositionAndScale(c.outer_desc, -8, 4.f);
  const emu::LaunchRecord r = launchOf(c);
  EXPECT_EQ(r.key, ovra_test::stubOf(&QDXTransformerFeedForwardQAT<half, signed char, float>));
  ASSERT_EQ(r.args.size(), 23u);
  fc1QATParam_t fc1{};
  fc2QATParam_t fc2{};
  // Sizes are checked before each memcpy, so a record of another layout fails instead of being
  // copied partially.
  ASSERT_EQ(r.args[20].bytes.size(), sizeof fc1);
  ASSERT_EQ(r.args[21].bytes.size(), sizeof fc2);
  std::memcpy(&fc1, r.args[20].bytes.data(), sizeof fc1);
  std::memcpy(&fc2, r.args[21].bytes.data(), sizeof fc2);
  ovraQuantizeRoundMode_t round = OVRA_ROUND_HALF_TO_EVEN;
  // The expectation follows whatever mode the handle currently holds, not a fixed mode.
  ovraGetQuantizeRoundMode(handle, &round);
  EXPECT_EQ(fc1.quant_mode, 1);  // scales in use
  EXPECT_EQ(fc1.round_mode, round);
  // Without the after-GEMM parameters: input + weights positions, 1 / (scales).
  EXPECT_EQ(fc1.gemm_position, s.q.input_pos - 7);
  // 0.5 is 1 / 2, the inner weights' scale.
  EXPECT_FLOAT_EQ(fc1.gemm_scale, 0.5f);
  EXPECT_EQ(fc1.input_position, s.q.input_pos);
  EXPECT_EQ(fc1.filter_position, -7);
  EXPECT_FLOAT_EQ(fc1.filter_scale, 2.f);
  // inter_pos + (-8) from the outer weights' position, and below, 0.25 is 1 / 4.
  EXPECT_EQ(fc2.gemm_position, s.q.inter_pos - 8);
  EXPECT_FLOAT_EQ(fc2.gemm_scale, 0.25f);
  EXPECT_EQ(fc2.input_position, s.q.inter_pos);
  EXPECT_EQ(fc2.filter_position, -8);
  EXPECT_EQ(fc2.residual_input_position, s.q.input_pos);
  // fc2.reserved carries the dims as three int32 values: batch 1, seq 16, hidden 64.
  int32_t dims[3];
  std::memcpy(dims, fc2.reserved, sizeof dims);
  EXPECT_EQ(dims[0], 1);
  EXPECT_EQ(dims[1], 16);
  EXPECT_EQ(dims[2], 64);
  // The default norm, layer norm, is passed as the last argument.
  EXPECT_EQ(intArg(r, 22), OVRA_TRANSFORMER_LAYERNORM);
}

TEST_F(FfnLaunch, RefusedConfigurationAndLaunchAreNotSuccess) {
  deviceWithLimit("QDX370", 8);
  FfnSpec s;
  s.data = false;
  FfnCall c(s);
  // A fault at either site must turn the call into a failure that logs an error and leaves no
  // recording level open.
  for (emu::FaultSite site : {emu::FaultSite::PushConfiguration, emu::FaultSite::Launch}) {
    emu::injectFault(site, vuskErrorUnknown, 0, 1);
    take();
    EXPECT_NE(c.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_NE(take().find("[Error]: "), std::string::npos);
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  }
  // The same call then succeeds, so each injected fault is used up by the failing call it was
  // injected for.
  EXPECT_EQ(c.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(take(), "");  // a successful call logs nothing
}

}  // namespace
}  // namespace ffn_test

namespace ffn_test {
namespace {

// Every model-specific kernel is registered once, under a name that spells
// its stub, with its parameter count.
TEST(FfnRegistration, EveryKernelOnceWithItsParameterCount) {
  // Expected short name, stub address and parameter count of each kernel; the NF latency and scama
  // Union4 kernels appear twice, once for each instantiation, under one name.
  const struct {
    const char* name;
    const void* stub;
    int nargs;
  } kernels[] = {
      {"QDXTransformerFFN", ovra_test::stubOf(&QDXTransformerFFN), 27},
      {"QDXTransformerFFN_BERT_LATENCY", ovra_test::stubOf(&QDXTransformerFFN_BERT_LATENCY), 27},
      {"QDXTransformerFFN_BERT_THROUGHPUT", ovra_test::stubOf(&QDXTransformerFFN_BERT_THROUGHPUT), 27},
      {"QDXTransformerFFN_TRANSBASE_LATENCY", ovra_test::stubOf(&QDXTransformerFFN_TRANSBASE_LATENCY), 27},
      {"QDXTransformerFFN_TRANSBASE_THROUGHPUT", ovra_test::stubOf(&QDXTransformerFFN_TRANSBASE_THROUGHPUT), 27},
      {"QDXTransformerFFNScamaSpecialUnion4", ovra_test::stubOf(&QDXTransformerFFNScamaSpecialUnion4), 27},
      {"QDXTransformerFFNQuantify", ovra_test::stubOf(&QDXTransformerFFNQuantify), 37},
      {"QDXTransformerFFNQuantify_BERT", ovra_test::stubOf(&QDXTransformerFFNQuantify_BERT), 37},
      {"QDXTransformerFFNQuantify_TRANSBASE", ovra_test::stubOf(&QDXTransformerFFNQuantify_TRANSBASE), 37},
      {"QDXTransformerFFN_QAT_KORVA", ovra_test::stubOf(&QDXTransformerFFN_QAT_KORVA), 37},
      {"QDXTransformerFFN_QAT", ovra_test::stubOf(&QDXTransformerFFN_QAT), 65},
      {"QDXTransformerFFNNFWexaLatency", ovra_test::stubOf(&QDXTransformerFFNNFWexaLatency<half, half, half>), 16},
      {"QDXTransformerFFNNFWexaLatency", ovra_test::stubOf(&QDXTransformerFFNNFWexaLatency<float, float, float>), 16},
      {"QDXTransformerFFNScamaUnion1", ovra_test::stubOf(&QDXTransformerFFNScamaUnion1<half, half>), 22},
      {"QDXTransformerFFNScamaUnion4", ovra_test::stubOf(&QDXTransformerFFNScamaUnion4<half, half>), 22},
      {"QDXTransformerFFNScamaUnion4", ovra_test::stubOf(&QDXTransformerFFNScamaUnion4<float, float>), 22},
  };
  // One snapshot of the registry, scanned in full for each expected stub.
  const std::vector<emu::RegisteredKernel> registered = emu::registeredKernels();
  for (const auto& k : kernels) {
    SCOPED_TRACE(k.name);
    int count = 0;
    for (const emu::RegisteredKernel& r : registered) {
      if (r.stub != k.stub) continue;
      ++count;
      emu::LaunchRecord named;
      // A record carrying only the registered name lets shortName apply the same shortening as the
      // launch checks.
      named.kernel = r.name;
      EXPECT_EQ(shortName(named), k.name);
      EXPECT_EQ(r.nargs, k.nargs);
    }
    // Exactly one registration per stub: zero means missing, and two means registered twice.
    EXPECT_EQ(count, 1);
  }
  // Registration problems are tolerated for other kernels, but none may name a QDXTransformerFFN
  // kernel.
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find("QDXTransformerFFN"), std::string::npos) << problem;
}

}  // namespace
}  // namespace ffn_test
