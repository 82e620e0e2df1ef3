// How ovraMaskedSoftmax launches: the kernel instance per operation, data
// types, mask form, row length and arch; the launch dimensions; the argument
// lists; the cast and triangle-mask pre-pass of operation 2; launches the
// runtime refuses; load-time registration of every instance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "kernels/masked_softmax/softmax_test_util.h"
#include "support/log_lines.h"

namespace {

using softmax_test::Descriptor;
using softmax_test::MaskedSoftmaxCall;

constexpr ovraDataType_t F = OVRA_DTYPE_FLOAT, H = OVRA_DTYPE_HALF, B = OVRA_DTYPE_BFLOAT16;
constexpr ovraMaskedSoftmaxOp_t kOp0 = OVRA_MASKED_SOFTMAX_NO_MASK, kOp1 = OVRA_MASKED_SOFTMAX_VALUE_MASK,
                                kOp2 = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK, kOp3 = OVRA_MASKED_SOFTMAX_MASKED_FILL,
                                kOp4 = OVRA_MASKED_SOFTMAX_UPPER_TRIANGLE_MASK_NEG_INF,
                                kOp5 = OVRA_MASKED_SOFTMAX_MASKED_FILL_NEG_INF;

struct Pair {
  ovraDataType_t in, out;
};
const Pair kPairs[] = {{F, F}, {H, F}, {H, H}, {B, B}};

// Mangled spelling of the (output, input) element types.
std::string typesCode(const Pair& p) {
  if (p.in == F) return "ff";
  if (p.out == F) return "fDh";
  return p.in == H ? "DhDh" : "15__kesh_bfloat16S0_";
}

std::string softmaxKernel(const Pair& p, char index, int op, int mode, int n) {
  return "_Z28QDXUnion1KernelMaskedSoftmaxI" + typesCode(p) + index + "L21ovraMaskedSoftmaxOp_t" +
         std::to_string(op) + "EL10MaskMode_t" + std::to_string(mode) + "ELi" + std::to_string(n) + "EEvPT_PT0_S" +
         (p.in == B ? "6" : "5") + "_jjjf";
}

std::string fillKernel(const Pair& p, int op, int mode, int n) {
  return "_Z32QDXUnion1KernelMaskedFillSoftmaxI" + typesCode(p) + "L21ovraMaskedSoftmaxOp_t" + std::to_string(op) +
         "EL10MaskMode_t" + std::to_string(mode) + "ELi" + std::to_string(n) + "EEvPT_PT0_Pbjjjjf";
}

const char* const kTriMask = "_Z16QDXUnion1TriMaskPvS_jjjif14ovraDataType_t";
const char* const kCast = "ovraCastDataTypeKernel";

class MaskedSoftmaxLaunchTest : public softmax_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
  // Runs the call and returns its launches.
  std::vector<emu::LaunchRecord> launches(MaskedSoftmaxCall& c, ovraStatus_t want = OVRA_STATUS_SUCCESS) {
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(), want);
    return emu::launchLog();
  }
  std::string onlyKernel(MaskedSoftmaxCall& c) {
    const std::vector<emu::LaunchRecord> log = launches(c);
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? "" : log[0].kernel;
  }
};

struct KernelRow {
  ovraMaskedSoftmaxOp_t op;
  std::vector<int64_t> mask_dims;
  bool fill_family;
  int mode;
};

// Operations 0 to 3 and 5 in every pair, each mask form: long offsets and N 64
// for short rows.
TEST_F(MaskedSoftmaxLaunchTest, InstancePerOperationPairAndMask) {
  const KernelRow rows[] = {
      {kOp0, {}, false, 0},       {kOp1, {16}, false, 0},         {kOp1, {}, false, 1}, {kOp2, {}, false, 0},
      {kOp3, {}, true, 1},        {kOp5, {}, true, 1},            {kOp5, {2, 1, 8, 16}, true, 2},
  };
  for (const KernelRow& row : rows) {
    for (const Pair& pair : kPairs) {
      SCOPED_TRACE("op " + std::to_string(row.op) + " " + getNameOfDataType(pair.in) + " -> " +
                   getNameOfDataType(pair.out) + " mode " + std::to_string(row.mode));
      MaskedSoftmaxCall c;
      c.op = row.op;
      c.in_dtype = pair.in;
      c.out_dtype = pair.out;
      c.mask_dims = row.mask_dims;
      c.make(handle);
      EXPECT_EQ(onlyKernel(c), row.fill_family ? fillKernel(pair, row.op, row.mode, 64)
                                               : softmaxKernel(pair, 'l', row.op, row.mode, 64));
    }
  }
}

// Operation 4: N 64 up to T = 608, 32 beyond; int offsets below 2^30 elements.
TEST_F(MaskedSoftmaxLaunchTest, Operation4TuningAndOffsets) {
  struct Row {
    std::vector<int64_t> dims;
    char index;
    int n;
  };
  const Row rows[] = {
      {{2, 4, 8, 608}, 'i', 64},
      {{2, 4, 8, 609}, 'i', 32},
      {{1, 1, 1049601, 1023}, 'i', 32},  // 2^30 - 1 elements
      {{1, 1, 1048576, 1024}, 'l', 32},  // 2^30
      {{1, 2, 524288, 1024}, 'l', 32},
  };
  for (ovraDataType_t t : {H, B}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(getNameOfDataType(t)) + " T " + std::to_string(row.dims[3]));
      MaskedSoftmaxCall c;
      c.op = kOp4;
      c.in_dtype = c.out_dtype = t;
      c.make(handle);
      Descriptor d(t, row.dims);  // only the shape matters in dry mode
      c.x_desc = c.y_desc = d.desc;
      EXPECT_EQ(onlyKernel(c), softmaxKernel({t, t}, row.index, 4, 0, row.n));
    }
  }
}

// Operation 5: N 64 up to T = 608; beyond, 16 on arch 592 and 32 on arch 372.
TEST_F(MaskedSoftmaxLaunchTest, Operation5TuningPerArch) {
  struct Row {
    const char* model;
    int64_t T;
    int n;
  };
  const Row rows[] = {{"QDX590", 608, 64}, {"QDX590", 609, 16}, {"QDX590", 2048, 16},
                      {"QDX370", 608, 64}, {"QDX370", 609, 32}, {"QDX570", 1000, 16}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " T " + std::to_string(row.T));
    useModel(row.model);
    for (const std::vector<int64_t>& mask_dims : {std::vector<int64_t>{}, std::vector<int64_t>{1, 1, 2, row.T}}) {
      MaskedSoftmaxCall c;
      c.op = kOp5;
      c.dims = {1, 3, 2, row.T};
      c.mask_dims = mask_dims;
      c.make(handle);
      EXPECT_EQ(onlyKernel(c), fillKernel({F, F}, 5, mask_dims.empty() ? 1 : 2, row.n));
    }
  }
}

struct DimRow {
  const char* model;
  int cluster_limit;  // 0: the device's default
  std::vector<int64_t> dims;
  vuskDim3_t dim;
};

// Union1 tasks on {cores, min(cluster limit, ceil(rows / cores)), 1}.
TEST_F(MaskedSoftmaxLaunchTest, LaunchDims) {
  const DimRow rows[] = {
      {"QDX590", 0, {1, 1, 1, 16}, {4, 1, 1}},     {"QDX590", 0, {1, 1, 9, 16}, {4, 3, 1}},
      {"QDX590", 0, {1, 1, 1000, 16}, {4, 8, 1}},  {"QDX590", 2, {1, 1, 1000, 16}, {4, 2, 1}},
      {"QDX590", 0, {2, 2, 2, 16}, {4, 2, 1}},     {"QDX370-X4", 0, {4, 4, 64, 16}, {4, 4, 1}},
      {"QDX365-D2", 0, {1, 3, 1, 1, 16}, {4, 1, 1}},
  };
  for (const DimRow& row : rows) {
    SCOPED_TRACE(std::string(row.model) + " limit " + std::to_string(row.cluster_limit) + " rows " +
                 std::to_string(row.dims[row.dims.size() - 2]));
    useModel(row.model);
    if (row.cluster_limit > 0) {
      ASSERT_TRUE(emu::setClusterLimit(0, row.cluster_limit));
    }
    for (ovraMaskedSoftmaxOp_t o : {kOp0, kOp5}) {
      MaskedSoftmaxCall c;
      c.op = o;
      c.dims = row.dims;
      c.make(handle);
      const std::vector<emu::LaunchRecord> log = launches(c);
      ASSERT_EQ(log.size(), 1u);
      EXPECT_EQ(log[0].type, VUSK_FUNC_TYPE_UNION1);
      EXPECT_EQ(log[0].dim.x, row.dim.x);
      EXPECT_EQ(log[0].dim.y, row.dim.y);
      EXPECT_EQ(log[0].dim.z, row.dim.z);
      EXPECT_EQ(log[0].error, vuskSuccess);
    }
  }
}

// The decoded arguments of one launch.
void expectArgs(const emu::LaunchRecord& r, std::vector<const void*> ptrs, std::vector<uint64_t> sizes, double scale) {
  ASSERT_EQ(r.args.size(), ptrs.size() + sizes.size() + 1);
  for (size_t i = 0; i < ptrs.size(); ++i) EXPECT_EQ(r.args[i].ptr, ptrs[i]) << "argument " << i;
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(r.args[ptrs.size() + i].u, sizes[i]) << "size " << i;
  EXPECT_EQ(r.args.back().f, scale);
}

TEST_F(MaskedSoftmaxLaunchTest, Arguments) {
  // Operation 1 with a shared mask row: y, x, mask, outer, F, T, scale.
  MaskedSoftmaxCall c1;
  c1.op = kOp1;
  c1.mask_dims = {16};
  c1.scale = 0.125f;
  c1.make(handle);
  std::vector<emu::LaunchRecord> log = launches(c1);
  ASSERT_EQ(log.size(), 1u);
  expectArgs(log[0], {c1.y->ptr, c1.x->ptr, c1.mask->ptr}, {8, 8, 16}, 0.125);

  // Operation 0: the mask pointer is NULL.
  MaskedSoftmaxCall c0;
  c0.dims = {3, 2, 4, 5, 32};
  c0.make(handle);
  log = launches(c0);
  ASSERT_EQ(log.size(), 1u);
  expectArgs(log[0], {c0.y->ptr, c0.x->ptr, nullptr}, {24, 5, 32}, 0.5);

  // Operation 5 with a mask without the heads dimension: outer 8, H 4.
  MaskedSoftmaxCall c5;
  c5.op = kOp5;
  c5.mask_dims = {2, 1, 8, 16};
  c5.scale = -2.0f;
  c5.make(handle);
  log = launches(c5);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, fillKernel({F, F}, 5, 2, 64));
  expectArgs(log[0], {c5.y->ptr, c5.x->ptr, c5.mask->ptr}, {8, 4, 8, 16}, -2.0);
  // The full mask: MASK_BHFT, the same sizes.
  MaskedSoftmaxCall c5f;
  c5f.op = kOp5;
  c5f.make(handle);
  log = launches(c5f);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, fillKernel({F, F}, 5, 1, 64));
  expectArgs(log[0], {c5f.y->ptr, c5f.x->ptr, c5f.mask->ptr}, {8, 4, 8, 16}, 0.5);
}

// Operation 2 with a zero or infinite scale: the triangle-mask pre-pass into y
// with the caller's scale, then operation 0 over y with scale 1. Any other
// scale (NaN and the smallest subnormal included) launches operation 2 alone.
TEST_F(MaskedSoftmaxLaunchTest, Operation2PrePass) {
  const float inf = std::numeric_limits<float>::infinity();
  for (float scale : {0.0f, -0.0f, inf, -inf}) {
    for (const Pair& pair : {Pair{F, F}, Pair{H, H}, Pair{B, B}}) {
      SCOPED_TRACE(std::to_string(scale) + " " + getNameOfDataType(pair.in));
      MaskedSoftmaxCall c;
      c.op = kOp2;
      c.in_dtype = pair.in;
      c.out_dtype = pair.out;
      c.scale = scale;
      c.make(handle);
      const std::vector<emu::LaunchRecord> log = launches(c);
      ASSERT_EQ(log.size(), 2u);
      EXPECT_EQ(log[0].kernel, kTriMask);
      ASSERT_EQ(log[0].args.size(), 8u);
      EXPECT_EQ(log[0].args[0].ptr, c.x->ptr);
      EXPECT_EQ(log[0].args[1].ptr, c.y->ptr);
      EXPECT_EQ(log[0].args[2].u, 8u);
      EXPECT_EQ(log[0].args[3].u, 8u);
      EXPECT_EQ(log[0].args[4].u, 16u);
      EXPECT_EQ(log[0].args[5].i, 0);
      EXPECT_EQ(std::signbit(log[0].args[6].f), std::signbit(scale));
      EXPECT_EQ(log[0].args[6].f, scale);
      EXPECT_EQ(log[0].args[7].i, pair.out);
      EXPECT_EQ(log[1].kernel, softmaxKernel(pair, 'l', 0, 0, 64));
      expectArgs(log[1], {c.y->ptr, c.y->ptr, nullptr}, {8, 8, 16}, 1.0);
      EXPECT_EQ(log[0].dim.y, log[1].dim.y);
    }
  }
  for (float scale : {std::numeric_limits<float>::quiet_NaN(), 1e-45f, 3.0f, -1e30f}) {
    SCOPED_TRACE(scale);
    MaskedSoftmaxCall c;
    c.op = kOp2;
    c.scale = scale;
    c.make(handle);
    const std::vector<emu::LaunchRecord> log = launches(c);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kernel, softmaxKernel({F, F}, 'l', 2, 0, 64));
    EXPECT_TRUE(log[0].args.back().f == static_cast<double>(scale) || std::isnan(scale));
  }
}

// HALF -> FLOAT: the base library's cast into y first, then the pre-pass in
// place on y as FLOAT, then the (float, float) instance over y.
TEST_F(MaskedSoftmaxLaunchTest, Operation2PrePassCastsFirst) {
  MaskedSoftmaxCall c;
  c.op = kOp2;
  c.in_dtype = H;
  c.scale = 0.0f;
  c.make(handle);
  const std::vector<emu::LaunchRecord> log = launches(c);
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].kernel, kCast);
  EXPECT_EQ(log[0].args[0].ptr, c.x->ptr);
  EXPECT_EQ(log[0].args[1].ptr, c.y->ptr);
  EXPECT_EQ(log[1].kernel, kTriMask);
  EXPECT_EQ(log[1].args[0].ptr, c.y->ptr);
  EXPECT_EQ(log[1].args[1].ptr, c.y->ptr);
  EXPECT_EQ(log[1].args[7].i, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(log[2].kernel, softmaxKernel({F, F}, 'l', 0, 0, 64));
  EXPECT_EQ(log[2].args[1].ptr, c.y->ptr);
  for (const emu::LaunchRecord& r : log) EXPECT_EQ(r.queue, log[2].queue);

  // In place with equal types: the pre-pass runs on x itself.
  MaskedSoftmaxCall p;
  p.op = kOp2;
  p.scale = 0.0f;
  p.in_place = true;
  p.make(handle);
  const std::vector<emu::LaunchRecord> in_place = launches(p);
  ASSERT_EQ(in_place.size(), 2u);
  EXPECT_EQ(in_place[0].args[0].ptr, p.x->ptr);
  EXPECT_EQ(in_place[0].args[1].ptr, p.x->ptr);
}

// A launch the runtime refuses ends the call with EXECUTION_FAILED after the
// launch helper's line and the entry's; nothing runs after a refused
// pre-pass, and the recording level is closed.
TEST_F(MaskedSoftmaxLaunchTest, RefusedLaunches) {
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  struct Row {
    const char* what;
    ovraMaskedSoftmaxOp_t op;
    float scale;
    emu::FaultSite site;
    int skip;
    size_t launches;     // launch records, the refused one included
    const char* prefix;  // of the first Error line
  };
  const Row rows[] = {
      {"refused softmax", kOp0, 1.0f, emu::FaultSite::Launch, 0, 1, "Check failed: Found "},
      {"refused configuration", kOp3, 1.0f, emu::FaultSite::PushConfiguration, 0, 0,
       "Check failed: launch configuration refused"},
      {"refused pre-pass", kOp2, 0.0f, emu::FaultSite::Launch, 0, 1, "Check failed: Found "},
      {"refused softmax after the pre-pass", kOp2, 0.0f, emu::FaultSite::Launch, 1, 2, "Check failed: Found "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    MaskedSoftmaxCall c;
    c.op = row.op;
    c.scale = row.scale;
    c.make(handle);
    emu::injectFault(row.site, vuskErrorUnknown, row.skip);
    quill_extra::ScopedLogCapture log;
    const std::vector<emu::LaunchRecord> records = launches(c, OVRA_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(records.size(), row.launches);
    const std::vector<std::string> lines = softmax_test::bodies(log.text());
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0].rfind(std::string("[Error]: ") + row.prefix, 0), 0u) << lines[0];
    EXPECT_EQ(lines[1],
              "[Error]: [ovraMaskedSoftmax] check failed: OVRA_STATUS_SUCCESS == basicMaskedSoftmax(handle, "
              "masked_softmax_op, axis, scale, x_desc, x, mask_desc, mask, y_desc, y). ");
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
    emu::clearFaults();
  }
  // A cast the runtime refuses: its status, and no kernel runs on y.
  {
    MaskedSoftmaxCall c;
    c.op = kOp2;
    c.in_dtype = H;
    c.scale = 0.0f;
    c.make(handle);
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
    quill_extra::ScopedLogCapture log;
    const std::vector<emu::LaunchRecord> records = launches(c, OVRA_STATUS_EXECUTION_FAILED);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].kernel, kCast);
    EXPECT_EQ(softmax_test::bodies(log.text()),
              (std::vector<std::string>{
                  "[Error]: [ovraMaskedSoftmax] check failed: OVRA_STATUS_SUCCESS == ovraCastDataType(handle, x_desc, "
                  "x, 120, y_desc, y). ",
                  "[Error]: [ovraMaskedSoftmax] check failed: OVRA_STATUS_SUCCESS == basicMaskedSoftmax(handle, "
                  "masked_softmax_op, axis, scale, x_desc, x, mask_desc, mask, y_desc, y). "}));
    emu::clearFaults();
  }
  // A context that allows no cluster: the runtime refuses the dimensions.
  ASSERT_TRUE(emu::setClusterLimit(0, 0));
  MaskedSoftmaxCall c;
  c.make(handle);
  const std::vector<emu::LaunchRecord> records = launches(c, OVRA_STATUS_EXECUTION_FAILED);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dim.y, 0u);
  EXPECT_NE(records[0].error, vuskSuccess);
  quill_extra::setClockForTesting(nullptr);
}

// Every instance the operator can launch is registered at load under its
// own stub, with the runtime finding nothing wrong.
TEST_F(MaskedSoftmaxLaunchTest, EveryInstanceRegistered) {
  std::vector<std::pair<std::string, int>> names = {{kTriMask, 8}};
  for (const Pair& p : kPairs) {
    names.push_back({softmaxKernel(p, 'l', 0, 0, 64), 7});
    names.push_back({softmaxKernel(p, 'l', 1, 0, 64), 7});
    names.push_back({softmaxKernel(p, 'l', 1, 1, 64), 7});
    names.push_back({softmaxKernel(p, 'l', 2, 0, 64), 7});
    names.push_back({fillKernel(p, 3, 1, 64), 8});
    for (int mode : {1, 2})
      for (int n : {64, 32, 16}) names.push_back({fillKernel(p, 5, mode, n), 8});
    if (p.in == p.out && p.in != F)
      for (char index : {'i', 'l'})
        for (int n : {64, 32}) names.push_back({softmaxKernel(p, index, 4, 0, n), 7});
  }
  ASSERT_EQ(names.size(), 53u);
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  std::vector<const void*> stubs;
  for (const auto& name : names) {
    const auto it = std::find_if(kernels.begin(), kernels.end(),
                                 [&](const emu::RegisteredKernel& k) { return k.name == name.first; });
    ASSERT_NE(it, kernels.end()) << name.first;
    EXPECT_EQ(it->nargs, name.second) << name.first;
    stubs.push_back(it->stub);
  }
  std::sort(stubs.begin(), stubs.end());
  EXPECT_EQ(std::unique(stubs.begin(), stubs.end()), stubs.end());
  for (const std::string& problem : emu::registrationProblems()) {
    EXPECT_EQ(problem.find("MaskedSoftmax"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("MaskedFillSoftmax"), std::string::npos) << problem;
    EXPECT_EQ(problem.find("TriMask"), std::string::npos) << problem;
  }
}

}  // namespace
