// ovraTransformerPositionEncoding: every check in order with its exact line,
// the edges of the ranges, the launch policy and launch, refused launches,
// the table against a reference in both column orders, the recorded case and
// the kernel's refusal of a short buffer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace {

using decoding_test::CheckRow;
using decoding_test::Descriptor;
using decoding_test::Tensor;

// Builds the exact error line the entry point logs for a failed check: the fixed prefix, the
// checked expression as written in the check, then a period and a trailing space.
std::string check(const std::string& expression) {
  return "ovraTransformerPositionEncoding check failed: " + expression + ". ";
}
// The line logged when the launch policy returns anything but success; it follows the "failed to
// choose kernel" line in both refused rows below.
const std::string kPolicyLine = check("(OVRA_STATUS_SUCCESS) == (policyFunc(handle, &kDim, &kType))");
// The launched kernel's symbol name, compared with each launch record and with the registered
// kernel set.
constexpr const char* kKernel =
    "_Z36qdxUnionxTransformerPositionEncodingPviiff37ovraTransformerPositionEncodingMode_t"
    "44ovraTransformerPositionEncodingConcateMode_t14ovraDataType_t";

// Bundles every argument of one call so a row can copy a valid call and change only the fields it
// tests; run casts the int mode values to the enum types, which lets tests pass values outside the
// named enumerators.
struct Call {
  ovraHandle_t handle;
  int length, embedding_size;
  float min_scale, max_scale;
  int mode, concate;
  ovraTensorDescriptor_t desc;
  void* output;
  ovraStatus_t run() const {
    return ovraTransformerPositionEncoding(handle, length, embedding_size, min_scale, max_scale,
                                           static_cast<ovraTransformerPositionEncodingMode_t>(mode),
                                           static_cast<ovraTransformerPositionEncodingConcateMode_t>(concate), desc,
                                           output);
  }
};

using PositionEncodingTest = decoding_test::DryDeviceTest;

TEST_F(PositionEncodingTest, ChecksInOrder) {
  const Tensor out(OVRA_DTYPE_FLOAT, {8, 64});
  const Descriptor bf16(OVRA_DTYPE_BFLOAT16, {8, 64}), rank3(OVRA_DTYPE_FLOAT, {8, 64, 1}),
      zero(OVRA_DTYPE_FLOAT, {0, 64}), wide(OVRA_DTYPE_FLOAT, {2000, 2000}), d1025(OVRA_DTYPE_FLOAT, {8, 1025}),
      d2(OVRA_DTYPE_FLOAT, {8, 2}), d5(OVRA_DTYPE_FLOAT, {8, 5}), big(OVRA_DTYPE_FLOAT, {2000, 64});
  // The valid baseline call: 8 positions, width 64, minimum time scale 1, on an 8 x 64 FLOAT
  // output.
  const Call ok{handle, 8, 64, 1.0f, 10000.0f, 0, 0, out.desc, out.ptr};
  // Each row starts from a copy of the valid call and changes one or two fields; a row that breaks
  // two fields shows which check runs first, since only the earlier check's line is logged.
  auto with = [&](auto change) {
    return [ok, change] {
      Call c = ok;
      change(c);
      return c.run();
    };
  };
  auto line = [](const std::string& e) { return std::vector<std::string>{check(e)}; };
  const ovraStatus_t bad = OVRA_STATUS_BAD_PARAM;
  // The smallest float above 2.0, so the upper bound on the minimum time scale is shown to be
  // inclusive at exactly 2.0.
  const float above2 = std::nextafter(2.0f, 3.0f);
  // The row order follows the check order; for example, "width before length" sets width 32
  // against a 64-wide output together with length 0, and only the width mismatch line appears.
  const std::vector<CheckRow> rows = {
      {"null handle", with([](Call& c) { c.handle = nullptr, c.desc = nullptr; }), bad, line("(handle)")},
      {"null output desc", with([](Call& c) { c.desc = nullptr; }), bad,
       line("(output_desc != __null && output != __null)")},
      {"null output", with([](Call& c) { c.output = nullptr; }), bad, line("(output_desc != __null && output != __null)")},
      {"bfloat16", with([&](Call& c) { c.desc = bf16.desc; }), bad,
       line("(output_dtype == OVRA_DTYPE_FLOAT || output_dtype == OVRA_DTYPE_HALF)")},
      {"rank 3", with([&](Call& c) { c.desc = rank3.desc; }), bad,
       line("(output_dim == 2 && output_dims[0] > 0 && output_dims[1] > 0)")},
      {"no rows", with([&](Call& c) { c.desc = zero.desc; }), bad,
       line("(output_dim == 2 && output_dims[0] > 0 && output_dims[1] > 0)")},
      {"width before length", with([](Call& c) { c.embedding_size = 32, c.length = 0; }), bad,
       line("(output_dims[1]) == (embedding_size)")},
      {"length 0 before the time scale", with([](Call& c) { c.length = 0, c.min_scale = 0.0f; }), bad,
       line("(length) > (0)")},
      {"time scale before the length bound", with([&](Call& c) { c.length = 2000, c.min_scale = 0.0f, c.desc = big.desc; }),
       bad, line("(min_time_scale) > (0.0)")},
      {"NaN time scale", with([](Call& c) { c.min_scale = NAN; }), bad, line("(min_time_scale) > (0.0)")},
      {"time scale above 2", with([&](Call& c) { c.min_scale = above2; }), bad, line("(min_time_scale) <= (2.0)")},
      {"length 1025", with([&](Call& c) { c.length = 1025, c.desc = big.desc; }), bad, line("(length) <= (1024)")},
      {"width 1025", with([&](Call& c) { c.embedding_size = 1025, c.desc = d1025.desc; }), bad,
       line("(embedding_size) <= (1024)")},
      {"width 2", with([&](Call& c) { c.embedding_size = 2, c.desc = d2.desc; }), bad, line("(embedding_size) >= (4)")},
      {"width 5", with([&](Call& c) { c.embedding_size = 5, c.desc = d5.desc; }), bad,
       line("(embedding_size % 2) == (0)")},
      // The kernel writes `length` rows: an output with fewer is refused.
      {"fewer rows than positions", with([](Call& c) { c.length = 9; }), bad, line("(output_dims[0]) >= (length)")},
  };
  decoding_test::runCheckRows(rows, [&] { return takeLog(); });
  // Accepted: the edges, any maximum time scale, any mode values.
  const Descriptor edge(OVRA_DTYPE_HALF, {1024, 1024});
  // Accepted calls: length and width 1024 with minimum time scale exactly 2; a maximum time scale
  // that is zero, negative or NaN; mode values like 7, 9 and -1; and 3 positions in an 8-row
  // output, since only at least `length` rows are required.
  const std::vector<Call> accepted = {
      {handle, 1024, 1024, 2.0f, 10000.0f, 0, 0, edge.desc, out.ptr},
      {handle, 8, 64, 1e-30f, 0.0f, 1, 1, out.desc, out.ptr},
      {handle, 8, 64, 1.0f, -5.0f, 7, 9, out.desc, out.ptr},
      {handle, 3, 64, 1.0f, NAN, -1, 0, out.desc, out.ptr},
  };
  for (const Call& c : accepted) {
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(emu::launchCount(), 1u);
  }
  // Accepted calls leave nothing in the log.
  EXPECT_EQ(takeLog(), "");
}

TEST_F(PositionEncodingTest, ArchGate) {
  // The architecture gate runs before any parameter check: the descriptor and output are null, yet
  // only the arch line is logged and the status is MISMATCH, not BAD_PARAM.
  ASSERT_TRUE(emu::setDeviceName(0, "7R1000"));
  EXPECT_EQ(ovraTransformerPositionEncoding(handle, 8, 64, 1.0f, 1e4f, POSITION_ENCODING_CACHED,
                                            POSITION_ENCODING_CONTINUOUS, nullptr, nullptr),
            OVRA_STATUS_MISMATCH);
  EXPECT_EQ(takeLog(), ovra_test::errorLine("ovraTransformerPositionEncoding arch check failed: Unsupport OVRA_7R series"));
}

TEST_F(PositionEncodingTest, LaunchPolicyAndArguments) {
  const Tensor out(OVRA_DTYPE_HALF, {8, 64});
  // For each cluster limit in the mapping table, exactly one launch must occur, with the row's
  // task type and x and y dimensions and a z of 1.
  for (const decoding_test::MappingRow& row : decoding_test::unionMappingRows(true)) {
    SCOPED_TRACE(row.clusters);
    decoding_test::setClusterLimit(row.clusters);
    emu::clearLaunchLog();
    ASSERT_EQ(ovraTransformerPositionEncoding(handle, 7, 64, 1.5f, 500.0f, POSITION_ENCODING_UNCACHED,
                                              POSITION_ENCODING_DISCRETED, out.desc, out.ptr),
              OVRA_STATUS_SUCCESS);
    const emu::LaunchRecord r = decoding_test::onlyLaunch();
    EXPECT_EQ(r.kernel, kKernel);
    seq_test::expectDims(r, row.type, row.x, row.y, 1);
    // The eight kernel arguments, in order: output pointer, length, width, the two time scales,
    // the two mode values and the data type.
    ASSERT_EQ(r.args.size(), 8u);
    EXPECT_EQ(r.args[0].ptr, out.ptr);
    EXPECT_EQ(r.args[1].i, 7);
    EXPECT_EQ(r.args[2].i, 64);
    EXPECT_EQ(r.args[3].f, 1.5);
    EXPECT_EQ(r.args[4].f, 500.0);
    // The UNCACHED and DISCRETED modes reach the kernel as the value 1 each.
    EXPECT_EQ(r.args[5].i, 1);
    EXPECT_EQ(r.args[6].i, 1);
    EXPECT_EQ(r.args[7].i, OVRA_DTYPE_HALF);
  }
  EXPECT_EQ(takeLog(), "");
  // Two policy refusals; their first lines differ in bracket form, so each row expects its own
  // exact text.
  const std::vector<CheckRow> refused = {
      {"3 clusters", [&] {
         decoding_test::setClusterLimit(3);
         return ovraTransformerPositionEncoding(handle, 7, 64, 1.0f, 1e4f, POSITION_ENCODING_CACHED,
                                                POSITION_ENCODING_CONTINUOUS, out.desc, out.ptr);
       },
       OVRA_STATUS_BAD_PARAM, {"ovraTransformerPositionEncoding: failed to choose kernel to launch.", kPolicyLine}},
      {"8 cores per cluster", [&] {
         decoding_test::setClusterLimit(4);
         emu::setDeviceAttribute(0, 518, 8);
         return ovraTransformerPositionEncoding(handle, 7, 64, 1.0f, 1e4f, POSITION_ENCODING_CACHED,
                                                POSITION_ENCODING_CONTINUOUS, out.desc, out.ptr);
       },
       OVRA_STATUS_BAD_PARAM, {"[ovraTransformerPositionEncoding]: failed to choose kernel to launch.", kPolicyLine}},
  };
  decoding_test::runCheckRows(refused, [&] { return takeLog(); });
  // Restores the attribute to 4 so the later checks run with the policy that accepts this call.
  emu::setDeviceAttribute(0, 518, 4);
  decoding_test::expectRefusedLaunches(
      [&] {
        return ovraTransformerPositionEncoding(handle, 7, 64, 1.0f, 1e4f, POSITION_ENCODING_CACHED,
                                               POSITION_ENCODING_CONTINUOUS, out.desc, out.ptr);
      },
      [&] { return takeLog(); }, "qdxUnionxTransformerPositionEncoding");
  seq_test::expectRegistered({kKernel}, 8);
}

using PositionEncodingNumericTest = decoding_test::DeviceTest;

// The table against the definition: wavelengths min * (max / min)^(i / (n - 1)).
TEST_F(PositionEncodingNumericTest, TableMatchesTheReference) {
  struct Row {
    ovraDataType_t dtype;
    int length, width;
    float min_scale, max_scale;
    int mode, concate;
  };
  const Row rows[] = {{OVRA_DTYPE_FLOAT, 50, 64, 1.0f, 10000.0f, 0, 0}, {OVRA_DTYPE_FLOAT, 17, 10, 0.5f, 300.0f, 1, 1},
                      {OVRA_DTYPE_HALF, 1024, 512, 1.0f, 10000.0f, 0, 1}, {OVRA_DTYPE_HALF, 9, 4, 2.0f, 2.0f, 1, 0},
                      {OVRA_DTYPE_FLOAT, 5, 8, 1.0f, 10000.0f, 3, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.length) + "x" + std::to_string(row.width));
    // Two rows past `length` are filled with 7.0 beforehand; the kernel must leave them unchanged,
    // which shows it writes exactly `length` rows.
    Tensor out(row.dtype, {row.length + 2, row.width});  // two rows beyond the table stay as they were
    out.upload(std::vector<double>(out.elements(), 7.0));
    ASSERT_EQ(ovraTransformerPositionEncoding(handle, row.length, row.width, row.min_scale, row.max_scale,
                                              static_cast<ovraTransformerPositionEncodingMode_t>(row.mode),
                                              static_cast<ovraTransformerPositionEncodingConcateMode_t>(row.concate),
                                              out.desc, out.ptr),
              OVRA_STATUS_SUCCESS);
    ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
    const std::vector<double> got = out.download();
    // n is the number of sin/cos pairs per row; width is at least 4, so n - 1 >= 1 and the
    // exponent never divides by zero.
    const int n = row.width / 2;
    double worst = 0;
    for (int p = 0; p < row.length + 2; ++p)
      for (int i = 0; i < n; ++i) {
        // Geometric spacing from min to max: with width 64 (n = 32), i = 0 gives the minimum time
        // scale and i = 31 the maximum; when min equals max (2, 2), every pair uses 2.
        const double timescale = row.min_scale * std::pow(static_cast<double>(row.max_scale) / row.min_scale,
                                                           static_cast<double>(i) / (n - 1));
        const bool inter = row.concate != 0;
        // Any nonzero concat value interleaves, putting sin at 2i and cos at 2i + 1; zero puts all
        // sines first and then all cosines. For width 10 and i = 2 that is columns 4 and 5 versus
        // columns 2 and 7; concat 5 counts as interleaved.
        const int sin_at = inter ? 2 * i : i, cos_at = inter ? 2 * i + 1 : n + i;
        // Past `length`, the expected value is the 7.0 fill.
        const double s = p < row.length ? std::sin(p / timescale) : 7.0, c = p < row.length ? std::cos(p / timescale) : 7.0;
        // The reference is rounded to the output type before comparison, so the tolerance covers
        // only differences in how the angle itself is computed.
        worst = std::max({worst, std::fabs(got[p * row.width + sin_at] - decoding_test::storeAs(row.dtype, s)),
                          std::fabs(got[p * row.width + cos_at] - decoding_test::storeAs(row.dtype, c))});
      }
    // The angle's own rounding (about 1e-16 of up to 1023 radians) may move a
    // value across a rounding step of the output type.
    EXPECT_LE(worst, row.dtype == OVRA_DTYPE_HALF ? 1e-3 : 1e-7);
  }
}

TEST_F(PositionEncodingNumericTest, KernelRefusesShortBuffer) {
  // The descriptor claims 8 rows while the buffer holds only 4, so the host checks pass and the
  // launch succeeds.
  Tensor small(OVRA_DTYPE_FLOAT, {4, 64});
  const Descriptor d(OVRA_DTYPE_FLOAT, {8, 64});
  small.upload(std::vector<double>(small.elements(), 3.0));
  ASSERT_EQ(ovraTransformerPositionEncoding(handle, 8, 64, 1.0f, 1e4f, POSITION_ENCODING_CACHED,
                                            POSITION_ENCODING_CONTINUOUS, d.desc, small.ptr),
            OVRA_STATUS_SUCCESS);
  // The device run fails at sync, and the buffer still holds its 3.0 fill, meaning no element was
  // written.
  EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(small.download(), std::vector<double>(small.elements(), 3.0));
}

CHILD_TEST(PositionEncodingChild, RecordedCase) {
  // Runs in a child process with case recording switched on by the parent; mode 5 lies outside the
  // named modes but is still accepted and recorded.
  decoding_test::ChildHandle child;
  const Tensor out(OVRA_DTYPE_HALF, {16, 32});
  ASSERT_EQ(ovraTransformerPositionEncoding(child.handle, 16, 32, 1.0f, 10000.0f,
                                            static_cast<ovraTransformerPositionEncodingMode_t>(5),
                                            POSITION_ENCODING_CONTINUOUS, out.desc, out.ptr),
            OVRA_STATUS_SUCCESS);
  decoding_test::expectOneCase("transformer_position_encoding", __FILE__, "transformer_position_encoding.prototxt");
  // Length 0 fails the checks before recording, so no case file appears and no recording level is
  // left open.
  ASSERT_EQ(ovraTransformerPositionEncoding(child.handle, 0, 32, 1.0f, 10000.0f, POSITION_ENCODING_CACHED,
                                            POSITION_ENCODING_CONTINUOUS, out.desc, out.ptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_TRUE(seq_test::caseFiles("transformer_position_encoding").empty());
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

// Spawns the child with OVRA_GEN_CASE set; any failed expectation in the child shows up as a
// nonzero exit code, with its output attached to the failure.
TEST(PositionEncodingEnv, RecordedCaseMatchesGoldenFile) {
  const ovra_test::ChildResult r =
      ovra_test::runInChild("PositionEncodingChild.RecordedCase", {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.err << r.out;
}

}  // namespace
