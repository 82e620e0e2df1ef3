// The block against the double-precision reference of docs/kernels.md, per
// data type, structure, norm, activation, gate and mode; and the kernels of
// the four modes against each other, bit for bit.
#include <gtest/gtest.h>

#include <functional>

#include "core/launch.h"
#include "kernels/transformer_feed_forward/ff_test_util.h"
#include "kernels/transformer_feed_forward/transformer_feed_forward_kernels.h"

namespace ff_test {
namespace {

// Fixture for the numeric cases: each test builds one or more FfCase settings and hands each to
// check with the name of the kernel that mode is expected to launch.
class FfNumericTest : public FfTest {
 protected:
  // Runs the case, checks the mode's kernel ran, and compares with the reference.
  void check(const FfCase& c, const std::string& kernel, const std::string& what) {
    // Every failure raised inside this call carries the case label, so a failing case in a loop
    // can be told apart from the others.
    SCOPED_TRACE(what);
    // Clearing the log first means the search at the next checks sees only this case's launches;
    // otherwise a launch left from an earlier case could satisfy the kernel check.
    emu::clearLaunchLog();
    FfArgs a(c, handle);
    // ASSERT stops check at once, so no result is read from a run that did not succeed.
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS) << logText();
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle, &q);
    // Kernels run on the queue after run returns, so the sync must come before the launch log or
    // the result is read; a device-side error shows up here.
    ASSERT_EQ(vuskQueueSync(q), vuskSuccess) << emu::lastErrorDetail();
    // Proves the mode selection picked the expected kernel, not only that some kernel produced a
    // close enough answer.
    EXPECT_FALSE(launchesOf(kernel).empty()) << "no " << kernel;
    // A launch that was recorded but not executed fails the case even if the output happens to
    // match.
    for (const emu::LaunchRecord& r : emu::launchLog()) EXPECT_TRUE(r.executed) << r.kernel;
    // The tolerance depends on the data type and on whether the filters are int8.
    expectClose(a.result(), reference(a), tolerance(c.data, c.filterType() == I8), what);
  }
};

// 4 type pairs times 7 structures give 28 cases, then 4 norm cases and one RMS case; all of them
// expect the plain latency kernel.
TEST_F(FfNumericTest, LatencyTypesStructuresAndNorms) {
  const struct {
    ovraDataType_t data, compute;
  } types[] = {{H, H}, {H, F}, {F, F}, {B, F}};
  for (const auto& t : types) {
    for (int structure : {0, 1, 2, 3, 4, 5, 7}) {
      FfCase c;
      c.data = t.data;
      c.compute = t.compute;
      c.structure = structure;
      check(c, "QDXTransformerFeedForward", "type " + std::to_string(t.data) + "/" + std::to_string(t.compute) +
                                                 " structure " + std::to_string(structure));
    }
  }
  // The other norm types are tried only with structures 2 and 3.
  for (ovraTransformerNormType_t norm : {OVRA_TRANSFORMER_RMSNORM, OVRA_TRANSFORMER_SCALENORM}) {
    for (int structure : {2, 3}) {
      FfCase c;
      c.norm = norm;
      c.structure = structure;
      check(c, "QDXTransformerFeedForward", "norm " + std::to_string(norm) + " structure " + std::to_string(structure));
    }
  }
  FfCase rms;
  rms.norm = OVRA_TRANSFORMER_RMSNORM;
  // Both flags are cleared so the RMS norm runs with neither a scale nor a bias.
  rms.ln_scale = rms.ln_bias = false;
  check(rms, "QDXTransformerFeedForward", "rms norm without scale and bias");
}

// Each edit changes one thing in a default case, so a failure points at the feature named by its
// label.
TEST_F(FfNumericTest, LatencyActivationsBiasesScalesAndShapes) {
  const std::vector<std::pair<std::string, std::function<void(FfCase&)>>> edits = {
      {"relu", [](FfCase& c) { c.act = OVRA_ACTIVATION_RELU; }},
      {"leaky relu", [](FfCase& c) { c.act = OVRA_ACTIVATION_LEAKYRELU, c.coef = 0.1f; }},
      {"gelu tanh", [](FfCase& c) { c.prefer = OVRA_ACTIVATION_FAST; }},
      {"swish", [](FfCase& c) { c.act = OVRA_ACTIVATION_SWISH; }},
      {"swish 1.5", [](FfCase& c) { c.act = OVRA_ACTIVATION_SWISH, c.coef = 1.5f, c.data = c.compute = F; }},
      {"no biases", [](FfCase& c) { c.fc1_bias = c.fc2_bias = false; }},
      {"scales", [](FfCase& c) { c.post_scale = 0.5f, c.residual_scale = 2.0f, c.structure = 1; }},
      {"2-D input", [](FfCase& c) { c.two_d = true, c.batch = 5; }},
      {"odd sizes", [](FfCase& c) { c.hidden = 40, c.filter_size = 72, c.batch = 3, c.seq = 7; }},
  };
  // A fresh FfCase for each edit keeps one edit from leaking into the next.
  for (const auto& e : edits) {
    FfCase c;
    e.second(c);
    check(c, "QDXTransformerFeedForward", e.first);
  }
}

// Three data types with the swish activation, then one case without a gate bias; all expect the
// gated latency kernel.
TEST_F(FfNumericTest, GatedLatency) {
  for (ovraDataType_t data : {H, F, B}) {
    FfCase c;
    c.gated = true;
    c.data = data;
    // Half data computes in half; float and bfloat16 data compute in float.
    c.compute = data == H ? H : F;
    c.act = OVRA_ACTIVATION_SWISH;
    check(c, "QDXTransformerFeedForwardGated", "gated " + std::to_string(data));
  }
  FfCase c;
  c.gated = true;
  c.gate_bias = false;
  c.structure = 1;
  check(c, "QDXTransformerFeedForwardGated", "gated without gate bias");
}

TEST_F(FfNumericTest, ThroughputMode) {
  emu::setClusterLimit(0, 2);  // every row count takes the throughput mode
  // Three data types, each plain and gated, give 6 cases; plain cases use structure 5 and gated
  // cases structure 3.
  for (ovraDataType_t data : {H, F, B}) {
    for (bool gated : {false, true}) {
      FfCase c;
      c.data = data;
      c.compute = data == H ? H : F;
      c.gated = gated;
      c.structure = gated ? 3 : 5;
      // With the row count at 8 × 16 = 128, the gated half block runs in the throughput kernel.
      if (gated) c.batch = 8, c.seq = 16;  // a gated half block needs more than 100 rows
      check(c, "QDXTransformerFFNThroughputUnion2", "throughput " + std::to_string(data) + (gated ? " gated" : ""));
    }
  }
}

// The base case is 3 × 16 = 48 rows with hidden 2048 and filter 512; edits run after the base is
// set, so an edit can override it.
TEST_F(FfNumericTest, FuseGemmMode) {
  const std::vector<std::pair<std::string, std::function<void(FfCase&)>>> edits = {
      {"fused pre-norm, outside residual", [](FfCase&) {}},
      {"separate pre-norm", [](FfCase& c) { c.batch = 5, c.seq = 30; }},
      {"inside residual", [](FfCase& c) { c.structure = 4; }},
      {"post norm", [](FfCase& c) { c.structure = 7; }},
      {"no norm", [](FfCase& c) { c.structure = 0, c.fc1_bias = false; }},
      {"gated", [](FfCase& c) { c.gated = true, c.act = OVRA_ACTIVATION_SWISH; }},
      {"float compute", [](FfCase& c) { c.compute = F; }},
      {"bfloat16", [](FfCase& c) { c.data = B, c.compute = F; }},
      // The second projection carries the caller's coefficient and applies no activation.
      {"leaky relu, slope 0.25", [](FfCase& c) { c.act = OVRA_ACTIVATION_LEAKYRELU, c.coef = 0.25f; }},
  };
  for (const auto& e : edits) {
    FfCase c;
    c.hidden = 2048;
    c.filter_size = 512;
    c.batch = 3;
    c.seq = 16;
    e.second(c);
    check(c, "QDXTransformerFeedForwardFcProj", e.first);
  }
}

// Float data and compute with hidden 2048, filter 256 and 2 × 8 = 16 rows; every edit expects the
// GEMM-large kernel.
TEST_F(FfNumericTest, GemmLargeMode) {
  const std::vector<std::pair<std::string, std::function<void(FfCase&)>>> edits = {
      {"float, outside residual", [](FfCase&) {}},
      {"float, post norm", [](FfCase& c) { c.structure = 7; }},
      {"float, inside residual, gated", [](FfCase& c) { c.structure = 4, c.gated = true; }},
      {"float, no norm", [](FfCase& c) { c.structure = 1, c.post_scale = 0.5f; }},
      {"float, gated leaky relu, slope 0.25",
       [](FfCase& c) { c.gated = true, c.act = OVRA_ACTIVATION_LEAKYRELU, c.coef = 0.25f; }},
  };
  for (const auto& e : edits) {
    FfCase c;
    c.data = c.compute = F;
    c.hidden = 2048;
    c.filter_size = 256;
    c.batch = 2;
    c.seq = 8;
    e.second(c);
    check(c, "QDXFFNFuseGemmLg", e.first);
  }
}

// Each edit runs twice: with 8 clusters the QAT latency kernel is expected, with 2 clusters the
// throughput kernel.
TEST_F(FfNumericTest, QuantisedInputLatencyAndThroughput) {
  const std::vector<std::pair<std::string, std::function<void(FfCase&)>>> edits = {
      {"deprecated setter", [](FfCase& c) { c.quant.deprecated = true; }},
      {"generic records", [](FfCase&) {}},
      {"after-GEMM requantisation", [](FfCase& c) { c.quant.after_gemm = true; }},
      {"quantised residual, inside residual", [](FfCase& c) { c.quant.residual_quant = true, c.structure = 4; }},
      {"float data", [](FfCase& c) { c.data = c.compute = F; }},
      {"half data, float compute", [](FfCase& c) { c.compute = F; }},
  };
  for (int clusters : {8, 2}) {
    emu::setClusterLimit(0, clusters);
    for (const auto& e : edits) {
      FfCase c;
      c.filter = I8;
      c.use_quant = true;
      c.act = OVRA_ACTIVATION_RELU;
      e.second(c);
      // The expected kernel name is chosen from the cluster limit set just above.
      check(c, clusters == 8 ? "QDXTransformerFeedForwardQAT" : "QDXTransformerFFNThroughputUnion2", e.first);
    }
    // The gated case is built on both passes but checked only at 2 clusters, with 8 × 16 = 128
    // rows.
    FfCase gated;  // the throughput kernel takes the gate (with the fc1 filters' factor)
    gated.filter = I8;
    gated.use_quant = true;
    gated.gated = true;
    gated.batch = 8, gated.seq = 16;
    if (clusters == 2) check(gated, "QDXTransformerFFNThroughputUnion2", "gated");
  }
}

// 2 data types times 4 edits give 8 cases with int8 filters and ptq set; half data expects the
// fuse-GEMM projection and float data the GEMM-large kernel.
TEST_F(FfNumericTest, WeightOnlyInt8InTheGemmModes) {
  const std::vector<std::pair<std::string, std::function<void(FfCase&)>>> edits = {
      {"per tensor", [](FfCase&) {}},
      {"per channel", [](FfCase& c) { c.quant.per_channel = true; }},
      {"4 bits", [](FfCase& c) { c.quant.bits = 4; }},
      {"4 bits per channel, gated", [](FfCase& c) { c.quant.bits = 4, c.quant.per_channel = true, c.gated = true; }},
  };
  for (ovraDataType_t data : {H, F}) {
    for (const auto& e : edits) {
      FfCase c;
      c.data = c.compute = data;
      c.filter = I8;
      c.use_quant = true;
      c.quant.ptq = true;
      c.hidden = 2048;
      c.filter_size = 128;
      c.batch = 2;
      c.seq = 8;
      e.second(c);
      check(c, data == H ? "QDXTransformerFeedForwardFcProj" : "QDXFFNFuseGemmLg",
            e.first + (data == H ? " (fuse-GEMM)" : " (GEMM-large)"));
    }
  }
}

// ---- every mode computes the same result ---------------------------------------------------

// One problem on the device, run by the whole-block kernels and by the
// projection kernels of the two GEMM modes, directly.
class FfKernelAgreementTest : public ovra_test::DeviceTest {
 protected:
  // Runs one problem through the latency, throughput, fuse-GEMM and GEMM-large kernels into
  // separate outputs, requires them to be equal to the latency output, then checks that output
  // against the reference.
  template <typename T>
  void agree(bool gated, int structure) {
    const ovraDataType_t t = std::is_same<T, float>::value ? F : H;
    // m equals batch × seq set below (3 × 8 = 24), and h and f must match hidden and filter_size,
    // since the kernels take these sizes directly.
    const int m = 24, h = 96, f = 160;
    FfCase c;
    c.data = c.compute = t;
    c.batch = 3;
    c.seq = 8;
    c.hidden = h;
    c.filter_size = f;
    c.gated = gated;
    c.structure = structure;
    c.act = OVRA_ACTIVATION_GELU;
    FfArgs a(c);
    DeviceTensor out_latency(t, {m, h}), out_throughput(t, {m, h}), out_fcproj(t, {m, h}), out_lg(t, {m, h});
    // Each GEMM mode keeps its own m × f intermediate, so the two modes never read each other's
    // first projection.
    DeviceTensor hidden_fcproj(t, {m, f}), hidden_lg(t, {m, f});
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    // The whole-block latency kernels and all projection kernels use 4 UNION1 tasks; the
    // throughput kernel uses 8 UNION2 tasks.
    const ovra_extra::LaunchConfig u1{{4, 1, 1}, VUSK_FUNC_TYPE_UNION1, queue};
    const ovra_extra::LaunchConfig u2{{8, 1, 1}, VUSK_FUNC_TYPE_UNION2, queue};
    // Strips const from an FfArgs device pointer and retypes it to T* for the typed kernel
    // parameters.
    auto p = [](const void* x) { return static_cast<T*>(const_cast<void*>(x)); };
    // Plain runs pass null gate weights and bias to the kernels that take both variants.
    T* gate_w = gated ? p(a.t_gate->ptr) : nullptr;
    T* gate_b = gated ? p(a.t_gate_bias->ptr) : nullptr;
    const auto structure_t = static_cast<ovraTransformerLayernormResidualStructure_t>(structure);
    const auto act = OVRA_ACTIVATION_GELU;
    const auto prefer = OVRA_ACTIVATION_HIGH_PRECISION;
    const auto norm = OVRA_TRANSFORMER_LAYERNORM;
    if (gated) {
      ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "gated",
                                         &QDXTransformerFeedForwardGated<T, T, T>, p(a.input), p(a.fc1), p(a.fc1_bias),
                                         gate_w, gate_b, p(a.fc2), p(a.fc2_bias), p(a.ln_scale), p(a.ln_bias),
                                         nullptr, 0ul, p(out_latency.ptr), m, h, f, prefer, 1.f, 1.f, 1.f, c.eps, act,
                                         structure_t, false, norm),
                OVRA_STATUS_SUCCESS);
    } else {
      ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "plain",
                                         &QDXTransformerFeedForward<T, T, T>, p(a.input), p(a.fc1), p(a.fc1_bias),
                                         p(a.fc2), p(a.fc2_bias), p(a.ln_scale), p(a.ln_bias), nullptr, 0ul,
                                         p(out_latency.ptr), m, h, f, prefer, 1.f, 1.f, 1.f, c.eps, act, structure_t,
                                         false, norm),
                OVRA_STATUS_SUCCESS);
    }
    // The same throughput kernel serves plain and gated runs: the final argument selects the gate,
    // and the gate pointers are null when it is off.
    ASSERT_EQ(ovra_extra::launchKernel(
                  u2, ovra_extra::LaunchCheck::kChecked, "throughput", &QDXTransformerFFNThroughputUnion2<T, T, T>,
                  nullptr, p(out_throughput.ptr), p(a.input), p(a.fc1), p(a.fc1_bias), gate_w, gate_b, p(a.fc2),
                  p(a.fc2_bias), p(a.ln_scale), p(a.ln_bias), 0, 0.f, 0, 0.f, 0, 0.f, 0, 0.f, 0, 0.f, 0, 0.f, 0, 0.f,
                  0, 0.f, 3, 8, h, 128, f, 192, act, structure_t, 1.f, 1.f, 1.f, 0u, 0u, 0u, 0, 0, 1, false, 0, 0,
                  c.eps, false, false, false, OVRA_ROUND_HALF_TO_EVEN, 0, norm, gated),
              OVRA_STATUS_SUCCESS);
    // Fuse-GEMM projections (structure 0 or 1: no norm).
    QuantParams qp{};
    // The only QuantParams field set here is bit_size = 8.
    qp.bit_size = 8;
    // Only structure 1 adds the input back as a residual; structure 0 passes none.
    const void* residual = structure == 1 ? a.input : nullptr;
    // The fuse-GEMM projections are launched as half instances, so a float run skips them and
    // never compares out_fcproj.
    const int type = std::is_same<T, float>::value ? -1 : 0;
    if (type == 0) {
      // The first projection writes the m × f intermediate into hidden_fcproj, using the gate
      // weights when gated.
      ASSERT_EQ(ovra_extra::launchKernel(
                    u1, ovra_extra::LaunchCheck::kChecked, "fc1",
                    &QDXTransformerFeedForwardFcProj<half, half, half, FC_METHOD_K_STEPS, true>, a.input, nullptr,
                    a.fc1, static_cast<const void*>(gate_w), a.fc1_bias, static_cast<const void*>(gate_b), nullptr,
                    nullptr, nullptr, static_cast<const void*>(hidden_fcproj.ptr), m, h, f, 64, 64, act, prefer, 1.f,
                    1.f, 1.f, norm, c.eps, false, false, false, false, gated, qp),
                OVRA_STATUS_SUCCESS);
      // The second projection reads hidden_fcproj, so it is launched after the first; its sizes
      // swap to m, f, h, and the residual flag is on only for structure 1.
      ASSERT_EQ(ovra_extra::launchKernel(
                    u1, ovra_extra::LaunchCheck::kChecked, "fc2",
                    &QDXTransformerFeedForwardFcProj<half, half, half, FC_METHOD_WHOLE_K, false>,
                    static_cast<const void*>(hidden_fcproj.ptr), residual, a.fc2, nullptr, a.fc2_bias, nullptr,
                    nullptr, nullptr, nullptr, static_cast<const void*>(out_fcproj.ptr), m, f, h, 64, 64,
                    OVRA_ACTIVATION_LEAKYRELU, prefer, 1.f, 1.f, 1.f, norm, c.eps, false, false, structure == 1,
                    false, false, qp),
                OVRA_STATUS_SUCCESS);
    }
    // GEMM-large projections: gate, fc1 (multiplied by the gate), fc2.
    TileInfo tile{1, 1, 16, 64, 64, 16, 0, SPLIT_MODE_2X2};
    // The gate projection writes into hidden_lg first; the fc1 launch below reads that buffer
    // back, so this launch must come before it.
    if (gated) {
      ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "gate", &QDXFFNFuseGemmLg<T, T, T>,
                                         a.input, static_cast<const void*>(gate_w), static_cast<const void*>(gate_b),
                                         nullptr, nullptr, nullptr, hidden_lg.ptr, m, h, f, true, false, false, 1.f,
                                         1.f, 0, 1.f, false, false, 1.f, OVRA_ACTIVATION_LEAKYRELU, 0, tile),
                OVRA_STATUS_SUCCESS);
    }
    // hidden_lg is both the fourth input and the output; with the gated flag on, fc1 combines its
    // result with the gate values already stored there.
    ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "fc1", &QDXFFNFuseGemmLg<T, T, T>,
                                       a.input, a.fc1, a.fc1_bias, static_cast<const void*>(hidden_lg.ptr), nullptr,
                                       nullptr, hidden_lg.ptr, m, h, f, true, false, gated, 1.f, 1.f, 0, 1.f, false,
                                       false, 1.f, act, 0, tile),
              OVRA_STATUS_SUCCESS);
    // Reads the intermediate with sizes m, f, h and adds the input as a residual only for
    // structure 1.
    ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "fc2", &QDXFFNFuseGemmLg<T, T, T>,
                                       static_cast<const void*>(hidden_lg.ptr), a.fc2, a.fc2_bias, residual, nullptr,
                                       nullptr, out_lg.ptr, m, f, h, true, structure == 1, false, 1.f, 1.f, 0, 1.f,
                                       false, false, 1.f, OVRA_ACTIVATION_LEAKYRELU, 0, tile),
              OVRA_STATUS_SUCCESS);
    // All launches were only enqueued; syncing once here makes every output final before any
    // download.
    ASSERT_EQ(vuskQueueSync(queue), vuskSuccess) << emu::lastErrorDetail();
    // The latency kernel's output is the baseline the other modes must equal exactly.
    const std::vector<double> want = out_latency.download();
    // EXPECT_EQ on the downloaded vectors demands equal values at every element, not closeness.
    EXPECT_EQ(out_throughput.download(), want);
    EXPECT_EQ(out_lg.download(), want);
    if (type == 0) {
      EXPECT_EQ(out_fcproj.download(), want);
    }
    // The exact agreement says nothing about accuracy, so the baseline is also checked against the
    // double-precision reference.
    expectClose(want, reference(a), tolerance(t), "against the reference");
  }
};

// Two structures, two element types and plain or gated give 8 agreement runs.
TEST_F(FfKernelAgreementTest, HalfAndFloatPlainAndGated) {
  for (int structure : {0, 1}) {
    agree<half>(false, structure);
    agree<half>(true, structure);
    agree<float>(false, structure);
    agree<float>(true, structure);
  }
}

// A kernel refuses, without writing, a buffer outside the live device blocks.
TEST_F(FfKernelAgreementTest, KernelsRefuseForeignBuffers) {
  FfCase c;
  c.structure = 0;
  FfArgs a(c);
  // The output is filled with 7.0 so that any write by the refused kernel would show in the final
  // comparison.
  DeviceTensor out(H, {16, 64});
  out.upload(std::vector<double>(16 * 64, 7.0));
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  const ovra_extra::LaunchConfig u1{{4, 1, 1}, VUSK_FUNC_TYPE_UNION1, queue};
  // 32 rows claimed for a 16-row input.
  ASSERT_EQ(ovra_extra::launchKernel(u1, ovra_extra::LaunchCheck::kChecked, "plain",
                                     &QDXTransformerFeedForward<half, half, half>,
                                     static_cast<half*>(const_cast<void*>(a.input)),
                                     static_cast<half*>(const_cast<void*>(a.fc1)), nullptr,
                                     static_cast<half*>(const_cast<void*>(a.fc2)), nullptr, nullptr, nullptr, nullptr,
                                     0ul, static_cast<half*>(out.ptr), 32, 64, 256, OVRA_ACTIVATION_HIGH_PRECISION,
                                     1.f, 1.f, 1.f, 1e-5f, OVRA_ACTIVATION_GELU,
                                     OVRA_TRANSFORMER_NO_LAYERNORM_NO_RESIDUAL, false, OVRA_TRANSFORMER_LAYERNORM),
            OVRA_STATUS_SUCCESS);
  // The launch call itself returns success; the refusal only shows up as an error when the queue
  // syncs.
  EXPECT_NE(vuskQueueSync(queue), vuskSuccess);
  // Every element must still be 7.0, so the kernel wrote nothing before it stopped.
  EXPECT_EQ(out.download(), std::vector<double>(16 * 64, 7.0));
}

}  // namespace
}  // namespace ff_test
