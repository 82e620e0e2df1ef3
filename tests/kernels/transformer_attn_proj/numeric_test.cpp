// What the operator computes, against the double-precision reference of
// docs/kernels.md ("Attention projection"): every data type on the main
// kernels and on the fused-GEMM kernels, each structure, bias, residual,
// alpha and beta, the head-major output, pack mode and the quantised forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/transformer_attn_proj/attn_proj_test_util.h"

namespace {

using namespace attn_proj_test;  // NOLINT

// One table row of a numeric test: a trace name, a setup that edits the default AttnProjCall, the
// short family name of a kernel that must appear among the launches, and an optional cluster
// limit.
struct Case {
  const char* name;
  std::function<void(AttnProjCall&)> setup;
  const char* kernel;     // a launch of this kernel family must run
  int cluster_limit = 0;  // 0: the device's
};

class AttnProjNumeric : public DeviceTest {
 protected:
  // Runs one case end to end: build the call, apply the setup, fix the cluster limit, run, sync,
  // vet the launch log, then compare every produced tensor with the double-precision reference
  // computed from the same AttnProjArgs.
  void check(const Case& k) {
    SCOPED_TRACE(k.name);
    AttnProjCall c;
    k.setup(c);
    // Every case sets the limit again, so a case with a limit of 1 does not carry over into the
    // next case; 0 falls back to the value of device attribute 517.
    ASSERT_TRUE(emu::setClusterLimit(0, k.cluster_limit > 0 ? k.cluster_limit : emu::deviceAttribute(0, 517)));
    AttnProjArgs a(c);
    // Without this clear, a launch of the same family left over from an earlier case could satisfy
    // the search below even if this run launched a different kernel.
    emu::clearLaunchLog();
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    // The launch log and the downloads are read only after the queue has drained; on failure the
    // emulator's last error detail is printed.
    ASSERT_EQ(vuskQueueSync(queue), vuskSuccess) << emu::lastErrorDetail();
    bool found = false;
    for (const emu::LaunchRecord& r : emu::launchLog()) {
      EXPECT_EQ(r.error, vuskSuccess) << r.kernel;
      EXPECT_TRUE(r.executed) << r.kernel;
      // shortName reduces a launch to its family, so any type instance of a family (for example a
      // HALF or a bfloat16 instance of QDXAttnProjMainFastLt) matches the case's name; the other
      // records must still have succeeded and run.
      found = found || shortName(r) == k.kernel;
    }
    EXPECT_TRUE(found) << "no launch of " << k.kernel;
    const Expected e = reference(a);
    // t_out[p] is null for a projection switched off by only(), so only the present q, k and v
    // outputs are compared; the tolerance follows the requested output type c.out.
    for (int p = 0; p < 3; ++p)
      if (a.t_out[p]) expectClose(c.out, a.t_out[p]->download(), e.out[p], "output " + std::to_string(p));
    // The stored normalised input is compared under its own tensor type, which need not equal
    // c.out.
    if (c.store_ln) expectClose(a.t_ln_out->dtype, a.t_ln_out->download(), e.ln_out, "layernorm output");
  }
};

// One projection only (residual and post-layernorm structures need it).
void only(AttnProjCall& c, int p) {
  // Exactly one of q, k and v stays on for p in 0..2; any other p switches all three off.
  c.q = p == 0;
  c.k = p == 1;
  c.v = p == 2;
}
// Sets input, filter, compute and output types in the order of the kernel-table columns.
void types(AttnProjCall& c, ovraDataType_t in, ovraDataType_t w, ovraDataType_t math, ovraDataType_t out) {
  c.in = in;
  c.w = w;
  c.math = math;
  c.out = out;
}

// The four type rows keep the default shapes; the two single-cluster rows pick shapes that push
// the choice off FastLt onto the Main and Fast families.
TEST_F(AttnProjNumeric, MainKernelsPerType) {
  const std::vector<Case> cases = {
      {"float", [](AttnProjCall& c) { types(c, F, F, F, F); }, "QDXAttnProjMainFastLt"},
      {"half", [](AttnProjCall& c) { types(c, H, H, H, H); }, "QDXAttnProjMainFastLt"},
      {"half with float compute", [](AttnProjCall& c) { types(c, H, H, F, H); }, "QDXAttnProjMainFastLt"},
      {"bfloat16", [](AttnProjCall& c) { types(c, B, B, F, B); }, "QDXAttnProjMainFastLt"},
      // One cluster: every row on it, too many for the FastLt buffers.
      {"Main kernel, no bias",
       [](AttnProjCall& c) { c.batch = 4, c.seq = 96, c.input_size = 768, c.hidden = 32, c.bias = false; },
       "QDXAttnProjMain", 1},
      {"Fast kernel, one projection",
       [](AttnProjCall& c) { c.batch = 4, c.seq = 96, c.input_size = 768, c.hidden = 32, only(c, 1); },
       "QDXAttnProjMainFast", 1},
  };
  // An ASSERT failure inside check ends only that call, so the loop still runs the remaining
  // cases, each labelled by its SCOPED_TRACE name.
  for (const Case& k : cases) check(k);
}

// Each structure is chosen by the c.mode number as the case names pair them: 1 residual, 2
// pre-norm, 3 post layernorm, 6 and 7 post layernorm with the residual inside or outside.
TEST_F(AttnProjNumeric, Structures) {
  const std::vector<Case> cases = {
      {"residual, alpha and beta", [](AttnProjCall& c) { only(c, 1), c.mode = 1, c.alpha = 0.5f, c.beta = 2.f; },
       "QDXAttnProjMainFastLt"},
      {"pre layernorm, stored", [](AttnProjCall& c) { c.mode = 2, c.store_ln = true; }, "QDXAttnProjMainFastLt"},
      {"pre RMS norm without scale and bias",
       [](AttnProjCall& c) {
         // The chained assignment turns off both the norm scale and the norm bias.
         c.mode = 2, c.ln_type = OVRA_TRANSFORMER_RMSNORM, c.ln_scale = c.ln_bias = false;
         types(c, F, F, F, F);
       },
       "QDXAttnProjMainFastLt"},
      {"pre scale norm", [](AttnProjCall& c) { c.mode = 2, c.ln_type = OVRA_TRANSFORMER_SCALENORM; },
       "QDXAttnProjMainFastLt"},
      {"post layernorm", [](AttnProjCall& c) { only(c, 0), c.mode = 3; }, "QDXPostLayerNorm"},
      {"post layernorm, residual inside",
       [](AttnProjCall& c) { only(c, 2), c.mode = 6, c.beta = 0.5f, types(c, F, F, F, F); }, "QDXPostLayerNorm"},
      {"post layernorm, residual outside", [](AttnProjCall& c) { only(c, 1), c.mode = 7; }, "QDXPostLayerNorm"},
      {"post RMS norm, half compute",
       [](AttnProjCall& c) { only(c, 0), c.mode = 3, c.ln_type = OVRA_TRANSFORMER_RMSNORM; }, "QDXPostLayerNorm"},
      {"head-major output", [](AttnProjCall& c) { c.trans_out = true, c.heads = 4; }, "QDXAttnProjMainFastLt"},
      {"pack mode", [](AttnProjCall& c) { c.pack = true, c.seq = 11, c.sequences = 3; }, "QDXAttnProjMainFastLt"},
      {"pack mode, head-major",
       [](AttnProjCall& c) { c.pack = true, c.seq = 11, c.trans_out = true, c.heads = 2, c.hidden = 32; },
       "QDXAttnProjMainFastLt"},
  };
  for (const Case& k : cases) check(k);
}

// Quantised rows set use_quant together with the filter type, except the last one, which gives
// int8 filters with no quantize descriptor and must still run.
TEST_F(AttnProjNumeric, Quantised) {
  const std::vector<Case> cases = {
      {"int8 filters, half data", [](AttnProjCall& c) { types(c, H, I8, H, H), c.use_quant = true; },
       "QDXAttnProjMainFastLt"},
      {"int8 filters per channel, float data",
       [](AttnProjCall& c) { types(c, F, I8, F, F), c.use_quant = true, c.quant.per_channel = true; },
       "QDXAttnProjMainFastLt"},
      {"4-bit filters", [](AttnProjCall& c) { types(c, H, I8, F, H), c.use_quant = true, c.quant.bits = 4; },
       "QDXAttnProjMainFastLt"},
      {"input and filter quantised, int8 outputs",
       [](AttnProjCall& c) { types(c, H, I8, H, I8), c.use_quant = c.quant.follow = true, c.bias = false; },
       "QDXAttnProjMainFastLt"},
      {"after-GEMM requantisation and the query factor",
       [](AttnProjCall& c) {
         // use_quant and quant.follow are both set by the one chained assignment.
         types(c, F, I8, F, I8), c.use_quant = c.quant.follow = true;
         c.quant.after_gemm = true, c.quant.after_query_factor = true, c.quant.query_factor = 0.25f;
       },
       "QDXAttnProjMainFastLt"},
      {"int8 input to half output, int8 residual",
       [](AttnProjCall& c) {
         // The comma operator applies these in order, so only(c, 0) and mode 1 act on the types
         // already set.
         types(c, I8, I8, F, H), c.use_quant = c.quant.follow = true, only(c, 0), c.mode = 1;
         c.quant.residual_quant = true, c.residual_dtype = I8;
       },
       "QDXAttnProjMainFastLt"},
      {"int8 input to float output, post layernorm",
       [](AttnProjCall& c) { types(c, I8, I8, H, H), c.use_quant = c.quant.follow = true, only(c, 2), c.mode = 3; },
       "QDXPostLayerNorm"},
      {"int8 filters without a quantize descriptor", [](AttnProjCall& c) { types(c, H, I8, H, H), c.bias = false; },
       "QDXAttnProjMainFastLt"},
  };
  for (const Case& k : cases) check(k);
}

// Cases inside the window stay on the latency kernels (FasterLt or GemmLt), depending on the
// types; the wide-input cases leave batch and seq at their defaults and take input_size 2560,
// above the 2048 at which the main-kernel search gives way to the fused-GEMM family.
TEST_F(AttnProjNumeric, FusedGemmPath) {
  // The fused-GEMM window: 16-bit data, input_size a multiple of 512 from
  // 2048 on, hidden at least 320, at most 128 rows.
  const auto window = [](AttnProjCall& c) { c.batch = 1, c.seq = 16, c.input_size = 2048, c.hidden = 320; };
  // Lambdas built on window capture it by reference; it outlives them, because every case is run
  // before this scope ends.
  const std::vector<Case> cases = {
      {"on-chip latency kernel", [&](AttnProjCall& c) { window(c); }, "QDXAttnProjMainFasterLt"},
      {"tiled latency kernel", [&](AttnProjCall& c) { window(c), c.math = F; }, "QDXAttnProjGemmLt"},
      {"tiled latency kernel, bfloat16", [&](AttnProjCall& c) { window(c), types(c, B, B, F, B); },
       "QDXAttnProjGemmLt"},
      {"tiled latency kernel, pre layernorm",
       [&](AttnProjCall& c) { window(c), c.math = F, c.mode = 2, c.store_ln = true; }, "QDXAttnProjGemmLt"},
      {"latency, int8 filters", [&](AttnProjCall& c) { window(c), types(c, H, I8, F, H), c.use_quant = true; },
       "QDXAttnProjGemmLt"},
      {"declined latency: throughput with residual",
       [&](AttnProjCall& c) { window(c), c.seq = 80, c.math = F, only(c, 0), c.mode = 1, c.beta = 0.5f; },
       "QDXAttnProjGemmLg"},
      {"wide input: throughput, float",
       [](AttnProjCall& c) { c.input_size = 2560, c.hidden = 48, types(c, F, F, F, F); }, "QDXAttnProjGemmLg"},
      {"wide input: throughput, head-major",
       [](AttnProjCall& c) { c.input_size = 2560, c.hidden = 64, c.trans_out = true, c.heads = 4; },
       "QDXAttnProjGemmLg"},
      {"wide input: throughput, pre layernorm in the workspace",
       [](AttnProjCall& c) { c.input_size = 2560, c.hidden = 48, c.mode = 2; }, "QDXAttnProjGemmLg"},
      {"wide input: throughput, per-channel int8 filters",
       [](AttnProjCall& c) {
         // One chained assignment sets both use_quant and per-channel scaling.
         c.input_size = 2560, c.hidden = 48, types(c, H, I8, F, H), c.use_quant = c.quant.per_channel = true;
       },
       "QDXAttnProjGemmLg"},
      {"wide input: throughput, pack mode",
       [](AttnProjCall& c) { c.input_size = 2560, c.hidden = 48, c.pack = true, c.seq = 9; }, "QDXAttnProjGemmLg"},
  };
  for (const Case& k : cases) check(k);
}

}  // namespace
