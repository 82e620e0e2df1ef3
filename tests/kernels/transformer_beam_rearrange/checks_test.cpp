// ovraTransformerBeamRearrange and its split-cache form, host side: the
// workspace query, every check in order with its exact line, the one-beam
// shortcut, the arch gate, the launch policy, the launch and its arguments,
// the pointer upload (a failed one is a status), refused launches and the
// recorded cases.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace {

using decoding_test::CheckRow;
using decoding_test::Descriptor;
using decoding_test::Tensor;

// Builds the exact text logged by a failed check. The split form's shared checks also log under
// this name, which is why the split-form rank row expects it.
std::string check(const std::string& expression) { return "ovraTransformerBeamRearrange check failed: " + expression + ". "; }
// The caller's line, logged whenever the launch policy refuses the problem.
const std::string kPolicyLine = check("OVRA_STATUS_SUCCESS == policyFunc(handle, &dim, &func_type)");
// Compared verbatim with the kernel name in each launch record.
constexpr const char* kKernel = "_Z16qdxBeamRearrangeiiiiiPvS_PKvS1_ii14ovraDataType_tb";

// The arguments of both forms (the split form uses caches_array and caches_num).
struct Args {
  ovraHandle_t handle;
  ovraTensorDescriptor_t best_beams_desc;
  const void* best_beams;
  ovraTensorDescriptor_t nframe_desc;
  const void* nframe;
  ovraTensorDescriptor_t cache_desc;
  // The split form points caches at the workspace, so the kernel receives the workspace instead of
  // the cache tensor.
  void* caches;  // contiguous tensor, or the split form's workspace
  ovraTensorDescriptor_t beams_cache_desc;
  void* beams_cache;
  // Host array of one device address per cache buffer; only split() passes it, together with
  // caches_num.
  void** caches_array;
  int caches_num;

  // Same arguments in the contiguous entry point's order, with caches standing for the single
  // tensor holding every cache.
  ovraStatus_t contiguous() const {
    return ovraTransformerBeamRearrange(handle, best_beams_desc, best_beams, nframe_desc, nframe, cache_desc, caches,
                                        beams_cache_desc, beams_cache);
  }
  // The split entry point takes the workspace second, before the descriptors, and the address
  // array with its count after cache_desc.
  ovraStatus_t split() const {
    return ovraTransformerBeamRearrangeWithSplitedCache(handle, caches, best_beams_desc, best_beams, nframe_desc,
                                                        nframe, cache_desc, caches_array, caches_num,
                                                        beams_cache_desc, beams_cache);
  }
};

// kv caches [kv, batch, beam, heads, seq, size] (or merged [kv, batch, beam,
// seq, size]) in one tensor and as separate buffers; best beams [batch,
// beam], best-beams cache [batch, ngroup, beam].
struct Caches {
  // One shape per form: all carries a leading kv dimension and one drops it. The workspace has 8
  // bytes per cache, one address each, in line with the workspace query (1 cache gives 8, 1024
  // give 8192).
  Caches(int kv, int batch, int beam, int heads, int seq, int size, int ngroup, ovraDataType_t dtype, bool merged)
      : all(dtype, merged ? std::vector<int64_t>{kv, batch, beam, seq, size}
                          : std::vector<int64_t>{kv, batch, beam, heads, seq, size}),
        one(dtype, merged ? std::vector<int64_t>{batch, beam, seq, size} : std::vector<int64_t>{batch, beam, heads, seq, size}),
        best(OVRA_DTYPE_INT8, {batch, beam}),
        nframe(OVRA_DTYPE_INT32, {1}),
        beams_cache(OVRA_DTYPE_INT8, {batch, ngroup, beam}),
        workspace(OVRA_DTYPE_INT8, {8 * kv}) {
    // Each cache buffer is owned by a unique_ptr, so the address stored in pointers stays valid
    // while the Caches object lives.
    for (int k = 0; k < kv; ++k) {
      buffers.push_back(std::make_unique<Tensor>(dtype, one.dims));
      pointers.push_back(buffers.back()->ptr);
    }
    // A frame count of 1.
    nframe.upload({1.0});
  }
  // The brace order must follow the field order of Args. The split form passes the rank without kv
  // and the workspace in place of the tensor.
  Args args(ovraHandle_t handle, bool split = false) {
    return {handle,           best.desc,        best.ptr,   nframe.desc, nframe.ptr, split ? one.desc : all.desc,
            split ? workspace.ptr : all.ptr, beams_cache.desc, beams_cache.ptr, pointers.data(),
            static_cast<int>(pointers.size())};
  }
  // Members are initialised in declaration order, which the constructor's list follows.
  Tensor all, one, best, nframe, beams_cache, workspace;
  std::vector<std::unique_ptr<Tensor>> buffers;
  std::vector<void*> pointers;
};

using BeamRearrangeChecksTest = decoding_test::DryDeviceTest;

// Sizes grow by 8 bytes per cache: 1 cache gives 8, 1024 give 8192.
TEST_F(BeamRearrangeChecksTest, WorkspaceQuery) {
  size_t size = 0;
  EXPECT_EQ(ovraGetTransformerBeamRearrangeWorkspaceSize(handle, 1, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(ovraGetTransformerBeamRearrangeWorkspaceSize(handle, 1024, &size), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(size, 8192u);
  const std::string q = "ovraGetTransformerBeamRearrangeWorkspaceSize check failed: ";
  // Each row gives a name, a call, its status and the exact log lines. The null-size row passes
  // count 0 as well, so the size check must come before the count check.
  const std::vector<CheckRow> rows = {
      {"null handle first", [&] { return ovraGetTransformerBeamRearrangeWorkspaceSize(nullptr, 0, nullptr); },
       OVRA_STATUS_BAD_PARAM, {q + "handle != NULL. "}},
      {"null size before the count", [&] { return ovraGetTransformerBeamRearrangeWorkspaceSize(handle, 0, nullptr); },
       OVRA_STATUS_BAD_PARAM, {q + "size_workspace != nullptr. "}},
      {"no caches", [&] { return ovraGetTransformerBeamRearrangeWorkspaceSize(handle, 0, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "caches_num > 0. "}},
      {"negative", [&] { return ovraGetTransformerBeamRearrangeWorkspaceSize(handle, -5, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "caches_num > 0. "}},
      {"1025 caches", [&] { return ovraGetTransformerBeamRearrangeWorkspaceSize(handle, 1025, &size); },
       OVRA_STATUS_BAD_PARAM, {q + "caches_num <= 1024. "}},
  };
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
}

// Every row changes one argument of a passing split-form call, so the first failing check decides
// the line.
TEST_F(BeamRearrangeChecksTest, SplitFormChecks) {
  Caches c(2, 2, 4, 2, 16, 32, 1, OVRA_DTYPE_FLOAT, false);
  const std::string s = "ovraTransformerBeamRearrangeWithSplitedCache check failed: ";
  // The change is copied into the returned thunk and c is captured by reference; the thunk runs
  // later, inside runCheckRows.
  auto with = [&](auto change) {
    return [&c, change, this] {
      Args a = c.args(handle, true);
      change(a);
      return a.split();
    };
  };
  // The split form drops the kv dimension, so its rank test accepts 4 or 5 (the flag is 0). A
  // rank-6 shape that would pass as a contiguous tensor is therefore refused.
  const Descriptor rank6(OVRA_DTYPE_FLOAT, {1, 2, 4, 2, 16, 32});
  const std::vector<CheckRow> rows = {
      {"null handle", with([](Args& a) { a.handle = nullptr; }), OVRA_STATUS_BAD_PARAM, {s + "handle != nullptr. "}},
      {"both null: the array first", with([](Args& a) { a.caches_array = nullptr, a.caches = nullptr; }),
       OVRA_STATUS_BAD_PARAM, {s + "caches_array != nullptr. "}},
      {"null workspace", with([](Args& a) { a.caches = nullptr; }), OVRA_STATUS_BAD_PARAM, {s + "workspace != nullptr. "}},
      {"no caches", with([](Args& a) { a.caches_num = 0; }), OVRA_STATUS_BAD_PARAM, {s + "caches_num > 0. "}},
      {"1025 caches", with([](Args& a) { a.caches_num = 1025; }), OVRA_STATUS_BAD_PARAM, {s + "caches_num <= 1024. "}},
      {"rank 6 in the split form", with([&](Args& a) { a.cache_desc = rank6.desc; }), OVRA_STATUS_BAD_PARAM,
       {check("cache_dim == 5 + caches_are_continuos || cache_dim == 4 + caches_are_continuos")}},
  };
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
}

// Each row breaks exactly one thing in an otherwise passing contiguous call. The rows follow the
// order of the checks, so each expects only the line of the check it targets.
TEST_F(BeamRearrangeChecksTest, SharedChecksInOrder) {
  Caches c(2, 2, 4, 2, 16, 32, 2, OVRA_DTYPE_FLOAT, false);
  // Descriptors made inside the row lambdas are kept here, so their raw handles stay valid until
  // the rows have run.
  std::vector<std::shared_ptr<Descriptor>> keep;
  auto desc = [&](ovraDataType_t t, std::vector<int64_t> dims) {
    keep.push_back(std::make_shared<Descriptor>(t, dims));
    return keep.back()->desc;
  };
  auto with = [&](auto change) {
    return [&c, change, this] {
      Args a = c.args(handle);
      change(a);
      return a.contiguous();
    };
  };
  // Most rows expect one log line, the check text for that expression.
  auto line = [](const std::string& e) { return std::vector<std::string>{check(e)}; };
  const ovraStatus_t bad = OVRA_STATUS_BAD_PARAM;
  const auto F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, I8 = OVRA_DTYPE_INT8, I32 = OVRA_DTYPE_INT32;
  // dims and t are captured by value because the returned change runs after this call has
  // returned.
  auto cache = [&](std::vector<int64_t> dims, ovraDataType_t t = OVRA_DTYPE_FLOAT) {
    return [&, dims, t](Args& a) { a.cache_desc = desc(t, dims); };
  };
  // The rank-4 row fails because the contiguous form accepts 5 or 6 (the flag is 1). The 2^31 row
  // multiplies 8·2·4·32·8192·128 = 2147483648, one past the limit; every single dimension stays
  // inside its own bound.
  const std::vector<CheckRow> rows = {
      {"null handle", with([](Args& a) { a.handle = nullptr; }), bad, line("handle")},
      {"null cache desc", with([](Args& a) { a.cache_desc = nullptr; }), bad, line("cache_desc != nullptr")},
      {"null beams cache desc", with([](Args& a) { a.beams_cache_desc = nullptr; }), bad,
       line("best_beam_cache_desc != nullptr")},
      {"null best beams desc", with([](Args& a) { a.best_beams_desc = nullptr; }), bad, line("best_beams_desc != nullptr")},
      {"null nframe desc", with([](Args& a) { a.nframe_desc = nullptr; }), bad, line("nframe_desc != nullptr")},
      {"null caches", with([](Args& a) { a.caches = nullptr; }), bad, line("caches_qdx != nullptr")},
      {"null beams cache", with([](Args& a) { a.beams_cache = nullptr; }), bad, line("best_beam_cache != nullptr")},
      {"null best beams", with([](Args& a) { a.best_beams = nullptr; }), bad, line("best_beams != nullptr")},
      {"null nframe", with([](Args& a) { a.nframe = nullptr; }), bad, line("nframe != nullptr")},
      {"rank 4 contiguous", with(cache({2, 2, 4, 16})), bad,
       line("cache_dim == 5 + caches_are_continuos || cache_dim == 4 + caches_are_continuos")},
      {"no batch", with(cache({2, 0, 4, 2, 16, 32})), bad, line("batch_size > 0")},
      {"no beam", with(cache({2, 2, 0, 2, 16, 32})), bad, line("beam_size > 0")},
      {"beam 17", with(cache({2, 2, 17, 2, 16, 32})), bad, line("beam_size <= 16")},
      {"int8 caches", with(cache({2, 2, 4, 2, 16, 32}, OVRA_DTYPE_INT8)), bad,
       line("cache_dtype == OVRA_DTYPE_FLOAT || cache_dtype == OVRA_DTYPE_HALF")},
      {"int32 beams cache", with([&](Args& a) { a.beams_cache_desc = desc(I32, {2, 2, 4}); }), bad,
       line("best_beam_cache_dtype == OVRA_DTYPE_INT8")},
      {"int32 best beams", with([&](Args& a) { a.best_beams_desc = desc(I32, {2, 4}); }), bad,
       line("best_beams_dtype == OVRA_DTYPE_INT8")},
      {"int8 nframe", with([&](Args& a) { a.nframe_desc = desc(I8, {1}); }), bad, line("nframe_dtype == OVRA_DTYPE_INT32")},
      {"beams cache rank 2", with([&](Args& a) { a.beams_cache_desc = desc(I8, {2, 4}); }), bad,
       line("best_beam_cache_dim == 3")},
      {"best beams rank 3", with([&](Args& a) { a.best_beams_desc = desc(I8, {2, 4, 1}); }), bad,
       line("best_beams_dim == 2")},
      {"nframe rank 2", with([&](Args& a) { a.nframe_desc = desc(I32, {1, 1}); }), bad, line("nframe_dim == 1")},
      {"no heads", with(cache({2, 2, 4, 0, 16, 32})), bad, line("head_num > 0")},
      {"33 heads", with(cache({2, 2, 4, 33, 16, 32})), bad, line("head_num <= 32")},
      {"no head size", with(cache({2, 2, 4, 2, 16, 0})), bad, line("head_size > 0")},
      {"head size 129", with(cache({2, 2, 4, 2, 16, 129})), bad, line("head_size <= 128")},
      {"no hidden size", with(cache({2, 2, 4, 16, 0})), bad, line("hidden_size > 0")},
      {"hidden size 4097", with(cache({2, 2, 4, 16, 4097})), bad, line("hidden_size <= 4096")},
      {"2^31 cache elements", with(cache({8, 2, 4, 32, 8192, 128}, H)), bad,
       line("ovraGetTensorElementNum(cache_desc) <= (2147483647)")},
      {"no caches", with(cache({0, 2, 4, 2, 16, 32})), bad, line("kv_num > 0")},
      {"1025 caches", with(cache({1025, 2, 4, 2, 16, 32})), bad, line("kv_num <= 1024")},
      {"no positions", with(cache({2, 2, 4, 2, 0, 32})), bad, line("seq_length > 0")},
      {"10241 positions", with(cache({2, 2, 4, 2, 10241, 32})), bad, line("seq_length <= 10240")},
      {"no groups", with([&](Args& a) { a.beams_cache_desc = desc(I8, {2, 0, 4}); }), bad, line("ngroup > 0")},
      {"50 groups of 40 positions", with([&](Args& a) {
         // 50 groups against 40 positions fails ngroup <= seq_length, before the bound of 60 is
         // reached.
         a.cache_desc = desc(F, {2, 2, 4, 2, 40, 32}), a.beams_cache_desc = desc(I8, {2, 50, 4});
       }),
       bad, line("ngroup <= seq_length")},
      {"61 groups of 100 positions", with([&](Args& a) {
         // 61 groups fit within 100 positions but exceed the fixed bound of 60.
         a.cache_desc = desc(F, {2, 2, 4, 2, 100, 32}), a.beams_cache_desc = desc(I8, {2, 61, 4});
       }),
       bad, line("ngroup <= 60")},
      {"beams cache batch", with([&](Args& a) { a.beams_cache_desc = desc(I8, {3, 2, 4}); }), bad,
       line("best_beam_cache_dims[0] == batch_size")},
      {"beams cache beam", with([&](Args& a) { a.beams_cache_desc = desc(I8, {2, 2, 5}); }), bad,
       line("best_beam_cache_dims[2] == beam_size")},
      {"best beams batch", with([&](Args& a) { a.best_beams_desc = desc(I8, {1, 4}); }), bad,
       line("best_beams_dims[0] == batch_size")},
      {"best beams beam", with([&](Args& a) { a.best_beams_desc = desc(I8, {2, 3}); }), bad,
       line("best_beams_dims[1] == beam_size")},
      {"two frames", with([&](Args& a) { a.nframe_desc = desc(I32, {2}); }), bad, line("nframe_dims[0] == 1")},
  };
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
  // Edges that pass.
  const std::vector<std::function<void(Args&)>> passing = {
      cache({2, 2, 4, 16, 4096}),                                   // merged heads of 4096
      cache({2, 2, 4, 32, 16, 128}),                                // 32 heads of 128
      [&](Args& a) { a.beams_cache_desc = desc(I8, {2, 16, 4}); },  // as many groups as positions
  };
  // The log is cleared for each edge, so launchCount counts only that call; each edge sits exactly
  // on a bound (hidden 4096, 32 heads of 128, 16 groups for 16 positions).
  for (size_t i = 0; i < passing.size(); ++i) {
    SCOPED_TRACE(i);
    emu::clearLaunchLog();
    Args a = c.args(handle);
    passing[i](a);
    EXPECT_EQ(a.contiguous(), OVRA_STATUS_SUCCESS) << takeLog();
    EXPECT_EQ(emu::launchCount(), 1u);
  }
}

// Element counts at the 32-bit edge (the batch has no bound of its own):
// 2^31 - 2 passes the count checks, 2^31 fails.
TEST_F(BeamRearrangeChecksTest, ElementCountEdge) {
  Caches c(2, 2, 4, 2, 16, 32, 1, OVRA_DTYPE_FLOAT, false);
  // fits holds 1073741823·2 = 2147483646 elements, over has 1073741824·2 = 2147483648 elements.
  const Descriptor fits(OVRA_DTYPE_FLOAT, {1, 1073741823, 2, 1, 1, 1}),
      over(OVRA_DTYPE_FLOAT, {1, 1073741824, 2, 1, 1, 1});
  Args a = c.args(handle);
  a.cache_desc = fits.desc;
  // The count check passes, so the refusal comes later, from the batch comparison with the
  // best-beams cache (1073741823 against 2).
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine(check("best_beam_cache_dims[0] == batch_size")));
  a.cache_desc = over.desc;
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine(check("ovraGetTensorElementNum(cache_desc) <= (2147483647)")));
}

// One beam: success right after the beam checks, whatever else is wrong;
// nothing recorded or launched.
TEST_F(BeamRearrangeChecksTest, OneBeamIsDoneAtOnce) {
  // A beam of 1 leaves nothing to rearrange; every other descriptor gets a type and rank that
  // would fail its own check.
  Caches c(2, 2, 1, 2, 16, 32, 2, OVRA_DTYPE_FLOAT, false);
  const Descriptor bad_types(OVRA_DTYPE_INT32, {7});
  Args a = c.args(handle);
  a.best_beams_desc = a.beams_cache_desc = a.nframe_desc = bad_types.desc;
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_SUCCESS);
  const Descriptor int8_cache(OVRA_DTYPE_INT8, {2, 2, 1, 2, 16, 32});
  a.cache_desc = int8_cache.desc;  // the type comes after the shortcut
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_SUCCESS);
  // The shortcut returns before any launch or log line.
  EXPECT_EQ(emu::launchCount(), 0u);
  EXPECT_EQ(takeLog(), "");
}

// The arch gate runs after the handle check but before the descriptor checks. A null cache_desc
// therefore gives MISMATCH on this device, while a null handle still gives the handle line.
TEST_F(BeamRearrangeChecksTest, ArchGate) {
  Caches c(2, 2, 4, 2, 16, 32, 2, OVRA_DTYPE_FLOAT, false);
  ASSERT_TRUE(emu::setDeviceName(0, "7R1000"));
  Args a = c.args(handle);
  a.cache_desc = nullptr;
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraTransformerBeamRearrange arch check failed: Unsupport OVRA_7R series"));
  a.handle = nullptr;
  EXPECT_EQ(a.contiguous(), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(takeLog(), ovra_test::errorLine(check("handle")));
}

// c has kv 3, batch 2, beam 4, heads 5, seq 16, size 32 and 2 groups. Each cluster row of the
// union mapping must give the same 13 arguments in both forms; only the cache pointer and the last
// flag differ.
TEST_F(BeamRearrangeChecksTest, LaunchPolicyAndArguments) {
  Caches c(3, 2, 4, 5, 16, 32, 2, OVRA_DTYPE_HALF, false);
  Caches m(2, 3, 2, 1, 12, 96, 3, OVRA_DTYPE_FLOAT, true);
  for (const decoding_test::MappingRow& row : decoding_test::unionMappingRows(false)) {
    SCOPED_TRACE(row.clusters);
    decoding_test::setClusterLimit(row.clusters);
    for (bool split : {false, true}) {
      emu::clearLaunchLog();
      const Args a = c.args(handle, split);
      ASSERT_EQ(split ? a.split() : a.contiguous(), OVRA_STATUS_SUCCESS);
      const emu::LaunchRecord r = decoding_test::onlyLaunch();
      EXPECT_EQ(r.kernel, kKernel);
      seq_test::expectDims(r, row.type, row.x, row.y, 1);
      ASSERT_EQ(r.args.size(), 13u);
      const int64_t sizes[] = {2, 4, 5, 16, 32};
      // The first five arguments are batch, beam, heads, positions and size; the kv count does not
      // appear among them.
      for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i].i, sizes[i]) << i;
      EXPECT_EQ(r.args[5].ptr, split ? c.workspace.ptr : c.all.ptr);
      EXPECT_EQ(r.args[6].ptr, c.beams_cache.ptr);
      EXPECT_EQ(r.args[7].ptr, c.best.ptr);
      EXPECT_EQ(r.args[8].ptr, c.nframe.ptr);
      EXPECT_EQ(r.args[9].i, 2);
      // Argument 10 carries the cache count of 3. Argument 12 is 1 for the contiguous form and 0
      // for the split form.
      EXPECT_EQ(r.args[10].i, 3);
      EXPECT_EQ(r.args[11].i, OVRA_DTYPE_HALF);
      EXPECT_EQ(r.args[12].i, split ? 0 : 1);
    }
  }
  // Merged heads: head_num 1, hidden size in head_size's place.
  emu::clearLaunchLog();
  ASSERT_EQ(m.args(handle).contiguous(), OVRA_STATUS_SUCCESS);
  const emu::LaunchRecord r = decoding_test::onlyLaunch();
  const int64_t sizes[] = {3, 2, 1, 12, 96};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.args[i].i, sizes[i]) << i;
  // A successful launch logs nothing.
  EXPECT_EQ(takeLog(), "");
  // With 3 clusters the policy refuses silently and only the caller's line appears. With 4
  // clusters and device attribute 518 set to 8, the policy first logs its own line.
  const std::vector<CheckRow> refused = {
      {"3 clusters: only the caller's line", [&] { decoding_test::setClusterLimit(3); return c.args(handle).contiguous(); },
       OVRA_STATUS_BAD_PARAM, {kPolicyLine}},
      {"8 cores per cluster: both lines", [&] {
         decoding_test::setClusterLimit(4);
         emu::setDeviceAttribute(0, 518, 8);
         return c.args(handle).contiguous();
       },
       OVRA_STATUS_BAD_PARAM, {"[ovraTransformerBeamRearrange]: failed to choose kernel to launch.", kPolicyLine}},
  };
  decoding_test::runCheckRows(refused, [&] { return takeLog(); });
  // 13 registered parameters, matching the 13 recorded launch arguments.
  seq_test::expectRegistered({kKernel}, 13);
}

// The split form uploads the addresses into the workspace before the shared
// checks; a failed upload (here: a workspace too small for them) is logged
// and returned as EXECUTION_FAILED, the process goes on.
TEST_F(BeamRearrangeChecksTest, PointerUpload) {
  // Dry mode is off so that the upload really writes device memory. With 3 caches the 24-byte
  // workspace holds exactly three 8-byte addresses.
  emu::setDryMode(false);
  Caches c(3, 1, 2, 1, 4, 4, 1, OVRA_DTYPE_FLOAT, false);
  Args a = c.args(handle, true);
  a.best_beams_desc = nullptr;  // the shared checks refuse after the upload
  EXPECT_EQ(a.split(), OVRA_STATUS_BAD_PARAM);
  // The upload is asynchronous, so the queue is drained before the workspace is read back.
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  std::vector<void*> uploaded(3);
  ASSERT_EQ(vuskMemcpy(uploaded.data(), c.workspace.ptr, 24, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  EXPECT_EQ(uploaded, c.pointers);
  // Discards the refusal line of the first call so that the next check sees only its own log.
  takeLog();
  // 16 bytes hold only two of the three addresses, so the upload fails.
  Tensor small(OVRA_DTYPE_INT8, {16});
  a = c.args(handle, true);
  a.caches = small.ptr;
  EXPECT_EQ(a.split(), OVRA_STATUS_EXECUTION_FAILED);
  const std::string text = takeLog();
  const std::string call = "\"vuskMemcpyAsync(workspace, caches_array, sizeof(void *) * caches_num, queue, "
                           "vuskMemTransDir_t::vuskMemcpyHostToDev)\" ";
  // rfind from position 0 checks that the log starts with the error prefix for that source file.
  EXPECT_EQ(text.rfind(ovra_test::fixedHead() + "[OVRA] [Error]: [kernels/transformer_beam_rearrange/"
                                                "transformer_beam_rearrange.cpp:", 0),
            0u)
      << text;
  EXPECT_NE(text.find("] VUSK error, code="), std::string::npos) << text;
  // The line must end with the failed call's text followed by a newline.
  EXPECT_EQ(text.substr(text.size() - call.size() - 1), call + "\n") << text;
  EXPECT_EQ(emu::launchCount(), 0u);
  // A forced MemcpyAsync fault on a workspace of the right size also becomes EXECUTION_FAILED with
  // no launch.
  emu::injectFault(emu::FaultSite::MemcpyAsync, vuskErrorUnknown);
  EXPECT_EQ(c.args(handle, true).split(), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(emu::launchCount(), 0u);
}

TEST_F(BeamRearrangeChecksTest, RefusedLaunchIsReported) {
  Caches c(2, 2, 4, 2, 16, 32, 2, OVRA_DTYPE_FLOAT, false);
  decoding_test::expectRefusedLaunches([&] { return c.args(handle).contiguous(); }, [&] { return takeLog(); },
                                       "qdxBeamRearrange");
}

// Each of the three runs (contiguous, split and merged) must leave exactly one case matching its
// golden file, and no recorder level may stay open.
CHILD_TEST(BeamRearrangeChild, RecordedCases) {
  decoding_test::ChildHandle child;
  Caches c(3, 2, 4, 2, 16, 32, 2, OVRA_DTYPE_HALF, false);
  ASSERT_EQ(c.args(child.handle).contiguous(), OVRA_STATUS_SUCCESS);
  decoding_test::expectOneCase("transformer_beam_rearrange", __FILE__, "transformer_beam_rearrange.prototxt");
  ASSERT_EQ(c.args(child.handle, true).split(), OVRA_STATUS_SUCCESS);
  decoding_test::expectOneCase("transformer_beam_rearrange", __FILE__, "transformer_beam_rearrange_split.prototxt");
  Caches m(1, 2, 4, 1, 16, 64, 1, OVRA_DTYPE_FLOAT, true);
  ASSERT_EQ(m.args(child.handle).contiguous(), OVRA_STATUS_SUCCESS);
  decoding_test::expectOneCase("transformer_beam_rearrange", __FILE__, "transformer_beam_rearrange_merged.prototxt");
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

TEST(BeamRearrangeEnv, RecordedCasesMatchGoldenFiles) {
  // The child runs with case recording switched on; its exit code carries the child's failures.
  const ovra_test::ChildResult r = ovra_test::runInChild("BeamRearrangeChild.RecordedCases", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

// Recording with data dumps of the split form reads no cache data from the
// workspace (it holds addresses only): no recorder failure is logged.
CHILD_TEST(BeamRearrangeChild, SplitFormWithDataDump) {
  decoding_test::ChildHandle child;
  emu::setDryMode(false);
  Caches c(3, 2, 4, 2, 16, 32, 2, OVRA_DTYPE_FLOAT, false);
  // The best-beams cache is zeroed before the real run.
  c.beams_cache.upload(std::vector<double>(c.beams_cache.elements(), 0.0));
  ASSERT_EQ(c.args(child.handle, true).split(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(decoding_test::syncHandle(child.handle), vuskSuccess);
}

TEST(BeamRearrangeEnv, SplitFormDataDumpReadsNoWorkspace) {
  const ovra_test::ChildResult r = ovra_test::runInChild(
      "BeamRearrangeChild.SplitFormWithDataDump", {{"OVRA_GEN_CASE", "2"}, {"OVRA_GEN_CASE_DUMP_DATA_OUTPUT", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
  EXPECT_EQ(r.out.find("[Error]"), std::string::npos) << r.out;
}

}  // namespace
