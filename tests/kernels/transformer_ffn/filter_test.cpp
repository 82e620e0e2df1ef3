// ovraGetTransformerFFNFilterDescriptor and ovraReformatTransformerFFNFilter:
// the sizes of every layout family, the reformatted buffers byte for byte
// against the independent reference of layout_reference.h (written from
// docs/kernels.md), their checks and lines, and their verbose lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "layout_reference.h"
#include "ovra_extra.h"
#include "support/child_process.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace {

using ffn_layout::Placed;
using ffn_layout::up;
using ovra_test::errorLine;

constexpr ovraDataType_t H = OVRA_DTYPE_HALF, F = OVRA_DTYPE_FLOAT, I8 = OVRA_DTYPE_INT8, I16 = OVRA_DTYPE_INT16;

// Bytes per element of the four types the tests use; any other type, such as OVRA_DTYPE_INT32,
// gives 0, so in expectedFor every byte-tier bound holds and such a type falls to tier 1.
int64_t sizeOf(ovraDataType_t t) { return t == F ? 4 : (t == H || t == I16) ? 2 : t == I8 ? 1 : 0; }

// A 2-D weights descriptor as the caller holds the matrix.
struct Matrix {
  // Builds a rank-2 array descriptor with dims {d0, d1}; the returned statuses are not checked, so
  // a failing create or set only shows up later in the calls under test.
  Matrix(ovraDataType_t t, int d0, int d1) {
    ovraCreateTensorDescriptor(&desc);
    const int dims[2] = {d0, d1};
    ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, t, 2, dims);
  }
  ~Matrix() { ovraDestroyTensorDescriptor(desc); }
  ovraTensorDescriptor_t desc = nullptr;
};

// Left unset on purpose: the query under test fills it. Until then elements() reads 0, which
// EmptyAndOversizedShapes relies on to see that a refused query wrote nothing.
struct Output {
  Output() { ovraCreateTensorDescriptor(&desc); }
  ~Output() { ovraDestroyTensorDescriptor(desc); }
  int64_t elements() const { return static_cast<int64_t>(ovraGetTensorElementNum(desc)); }
  ovraTensorDescriptor_t desc = nullptr;
};

// ---- the families and their parts, as docs/kernels.md gives them --------------------------

struct Expected {
  // Must equal the Case's family string exactly; the parameterised test asserts this before
  // anything else.
  std::string family;
  // Elements that the tiled parts add ahead of the raw copy: p for the inner buffer, q for the
  // outer. The query is expected to report p + h*f and q + h*f.
  int64_t p, q;
  std::vector<std::pair<Placed, Placed>> parts;  // inner, outer
};

// The inner matrix has K = h and N = f, and the outer one has K = f and N = h. So the padded sizes
// are swapped for the outer, which keeps them in the same K, N order that expectedBuffer uses for
// its raw block.
Placed tiled(int64_t hp, int64_t fp, bool inner, int d3, int d4, int d5, int mode, bool interleave) {
  return inner ? Placed{false, interleave, mode, hp, fp, d3, d4, d5} : Placed{false, interleave, mode, fp, hp, d3, d4, d5};
}
// Inner and outer take their own d3, d4 and d5 but share the mode and the interleave flag.
std::pair<Placed, Placed> both(int64_t hp, int64_t fp, int i3, int i4, int i5, int o3, int o4, int o5, int mode,
                               bool interleave) {
  return {tiled(hp, fp, true, i3, i4, i5, mode, interleave), tiled(hp, fp, false, o3, o4, o5, mode, interleave)};
}
// Sizes are left at 0 and tile dims at 1; for a general placement, ffn_layout works out the size
// from N and K.
std::pair<Placed, Placed> general() {
  return {Placed{true, true, 0, 0, 0, 1, 1, 1}, Placed{true, true, 0, 0, 0, 1, 1, 1}};
}

// The order of the branches matters. The named shapes are tried first and only on their device
// types; after them come four tiers of padded bytes against growing bounds. Example, H 512 x 2048:
// on device 4, 2*2*512*2048 = 4194304 = 4b, so tier 1. On device 11, b = 524288 and 4b = 2097152
// is too small, but 4194304 <= 8b, so tier 2.
Expected expectedFor(ovraDataType_t t, int64_t h, int64_t f, int device_type) {
  const bool hf = t == H || t == F;
  const bool bert = (f == 3072 && h == 768) || (f == 4096 && h == 1024);
  // Devices 11 and 12 get half the budget, which moves the same shape to a later tier.
  const int64_t b = (device_type == 11 || device_type == 12) ? 524288 : 1048576;
  const int64_t s = sizeOf(t);
  Expected e;
  // Transformer Base has three parts for half, three for float (the third padded as in tier 2) and
  // two for int16. So for H on device 5, p = 3 * 1048576 = 3145728.
  if (f == 2048 && h == 512 && device_type == 5 && (hf || t == I16)) {
    e.family = "Transformer Base";
    e.parts.push_back(both(h, f, 1, 32, 1, 1, 32, 1, 4, true));
    e.parts.push_back(both(h, f, 1, 16, 1, 4, 4, 1, 2, true));
    if (t == H) e.parts.push_back(both(h, f, 1, 4, 4, 4, 1, 4, 0, true));
    if (t == F) e.parts.push_back(both(up(h, 128), up(f, 512), 1, 8, 1, 4, 2, 1, 1, true));
  } else if (bert && device_type == 5 && (hf || t == I16)) {
    e.family = "BertBase/Large";
    // Only float 768 x 3072 takes 4 in the d5 slot of both second parts; every other case here
    // takes 1.
    const int x = (f == 3072 && h == 768 && t == F) ? 4 : 1;
    e.parts.push_back(both(h, f, 1, 32, 1, 4, 8, 1, 2, false));
    e.parts.push_back(both(h, f, 1, 16, x, 4, 4, x, 2, true));
  } else if (bert && t == I8) {
    e.family = "BertBase/Large int8";
    e.parts.push_back(both(h, f, 1, 32, 1, 4, 8, 1, 2, false));
    e.parts.push_back(both(h, f, 1, 16, 1, 4, 4, 4, 2, true));
  } else if (f == 1280 && h == 320 && (device_type == 4 || device_type == 5) && hf) {
    e.family = "1280 x 320";
    e.parts.push_back(both(up(h, 64), up(f, 256), 1, 4, 1, 4, 4, 1, 0, false));
    e.parts.push_back(both(up(h, 64), up(f, 256), 1, 4, 4, 4, 1, 4, 0, true));
  } else if (f == 8192 && h == 1024 && device_type == 4 && hf) {
    e.family = "8192 x 1024";
    // For float, this shape's first part is the general layout rather than a tiled one.
    e.parts.push_back(t == H ? both(up(h, 256), up(f, 1024), 1, 16, 1, 4, 4, 1, 3, true) : general());
    e.parts.push_back(both(h, f, 1, 16, 1, 4, 4, 1, 2, false));
  } else if (2 * s * up(h, 64) * up(f, 256) <= 4 * b) {
    e.family = "tier 1";
    e.parts.push_back(both(up(h, 64), up(f, 256), 1, 4, 4, 4, 1, 4, 0, true));
  } else if (2 * s * up(h, 128) * up(f, 512) <= 8 * b) {
    e.family = "tier 2";
    e.parts.push_back(both(up(h, 128), up(f, 512), 1, 8, 1, 4, 2, 1, 1, true));
  } else if (2 * s * up(h, 256) * up(f, 1024) <= 16 * b) {
    e.family = "tier 3";
    e.parts.push_back(both(up(h, 256), up(f, 1024), 1, 16, 1, 4, 4, 1, 2, true));
  } else if (2 * s * up(h, 256) * up(f, 1024) <= 32 * b) {
    e.family = "tier 4";
    e.parts.push_back(both(up(h, 256), up(f, 1024), 1, 16, 1, 4, 4, 1, 3, true));
  } else {
    e.family = "general matmul";
    e.parts.push_back(general());
  }
  e.p = e.q = 0;
  for (const auto& part : e.parts) {
    // Each part's size depends on the matrix it lays out, so inner and outer sizes are summed
    // separately.
    e.p += ffn_layout::placedSize(part.first, f, h);   // inner: N = f, K = h
    e.q += ffn_layout::placedSize(part.second, h, f);  // outer: N = h, K = f
  }
  return e;
}

// The whole buffer of one matrix ([n, k] raw elements w).
std::vector<unsigned char> expectedBuffer(const Expected& e, bool inner, const std::vector<unsigned char>& w, int64_t n,
                                          int64_t k, int64_t s) {
  // The buffer is sized in elements times s and zero-filled, so every pad position the reference
  // leaves alone is expected to be zero in the real output.
  std::vector<unsigned char> out(static_cast<size_t>(((inner ? e.p : e.q) + n * k) * s), 0);
  int64_t at = 0;
  for (const auto& part : e.parts) {
    const Placed& p = inner ? part.first : part.second;
    // Parts lie back to back: each one starts where the sizes of the earlier ones end.
    ffn_layout::place(out, at, w.data(), n, k, s, p);
    at += ffn_layout::placedSize(p, n, k);
  }
  // Every family ends with one untiled copy of the whole [n, k] matrix at offset p (or q). This is
  // the h*f term in the expected element counts.
  ffn_layout::place(out, at, w.data(), n, k, s, Placed{false, false, 4, k, n, 1, 1, 1});
  return out;
}

// Seeded, so every run and every retry compares the same bytes; each 32-bit draw keeps only its
// low byte.
std::vector<unsigned char> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<unsigned char> v(n);
  for (auto& b : v) b = static_cast<unsigned char>(rng());
  return v;
}

// [rows, cols] raw elements -> [cols, rows].
std::vector<unsigned char> transposedBytes(const std::vector<unsigned char>& m, int64_t rows, int64_t cols,
                                           int64_t s) {
  std::vector<unsigned char> t(m.size());
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t c = 0; c < cols; ++c) std::memcpy(&t[(c * rows + r) * s], &m[(r * cols + c) * s], s);
  return t;
}

struct Case {
  ovraDataType_t t;
  // layout 1 means the caller holds W1 as [f, h] and W2 as [h, f]; layout 0 means the transposes.
  int h, f, device_type, layout;
  const char* family;
};

class FfnReformat : public ::testing::TestWithParam<Case> {};

TEST_P(FfnReformat, BuffersMatchTheDocumentedLayouts) {
  const Case c = GetParam();
  const int64_t s = sizeOf(c.t), h = c.h, f = c.f;
  const Expected e = expectedFor(c.t, h, f, c.device_type);
  // Pins which branch of expectedFor each Case exercises, so a change in the branch order fails
  // here rather than as a byte mismatch.
  ASSERT_EQ(e.family, c.family);
  // W1 as [f, h], W2 as [h, f]; the caller holds them as the layout code says.
  const std::vector<unsigned char> w1 = randomBytes(static_cast<size_t>(f * h * s), 11);
  const std::vector<unsigned char> w2 = randomBytes(static_cast<size_t>(f * h * s), 12);
  const bool output_major = c.layout == 1;
  Matrix inner_m(c.t, output_major ? c.f : c.h, output_major ? c.h : c.f);
  Matrix outer_m(c.t, output_major ? c.h : c.f, output_major ? c.f : c.h);
  // Distinct positions and scales for the two inputs; the checks below require each output
  // descriptor to carry its own input's pair.
  ovraSetTensorDescriptorPositionAndScale(inner_m.desc, -5, 0.25f);
  ovraSetTensorDescriptorPositionAndScale(outer_m.desc, 3, 2.f);
  Output inner_out, outer_out;
  ASSERT_EQ(ovraGetTransformerFFNFilterDescriptor(c.device_type, inner_m.desc, c.layout, outer_m.desc, c.layout,
                                                  inner_out.desc, outer_out.desc),
            OVRA_STATUS_SUCCESS);
  // Example, H 512 x 2048 on device 5: 3145728 + 1048576 = 4194304, as DocumentedSizes also lists.
  EXPECT_EQ(inner_out.elements(), e.p + h * f);
  EXPECT_EQ(outer_out.elements(), e.q + h * f);
  int pos = 0;
  float scale = 0.f;
  ovraGetTensorDescriptorPositionAndScale(inner_out.desc, &pos, &scale);
  EXPECT_EQ(pos, -5);
  EXPECT_EQ(scale, 0.25f);
  ovraGetTensorDescriptorPositionAndScale(outer_out.desc, &pos, &scale);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(scale, 2.f);

  // With layout 0 the caller's matrix is the transpose. Feeding the transposed bytes lets one
  // expected buffer, built from w1 as [f, h], serve both layout codes.
  const std::vector<unsigned char> src1 = output_major ? w1 : transposedBytes(w1, f, h, s);
  const std::vector<unsigned char> src2 = output_major ? w2 : transposedBytes(w2, h, f, s);
  // The 0xa5 fill makes any byte the reformat fails to write, padding included, differ from the
  // zeroed reference.
  std::vector<unsigned char> out1(static_cast<size_t>(inner_out.elements() * s), 0xa5),
      out2(static_cast<size_t>(outer_out.elements() * s), 0xa5);
  ASSERT_EQ(ovraReformatTransformerFFNFilter(c.device_type, inner_m.desc, c.layout, src1.data(), outer_m.desc,
                                             c.layout, src2.data(), out1.data(), out2.data()),
            OVRA_STATUS_SUCCESS);
  EXPECT_TRUE(out1 == expectedBuffer(e, true, w1, f, h, s)) << "inner";
  EXPECT_TRUE(out2 == expectedBuffer(e, false, w2, h, f, s)) << "outer";
}

INSTANTIATE_TEST_SUITE_P(
    Families, FfnReformat,
    ::testing::Values(Case{H, 512, 2048, 5, 1, "Transformer Base"}, Case{F, 512, 2048, 5, 0, "Transformer Base"},
                      Case{I16, 512, 2048, 5, 1, "Transformer Base"}, Case{H, 768, 3072, 5, 1, "BertBase/Large"},
                      Case{F, 768, 3072, 5, 0, "BertBase/Large"}, Case{I16, 1024, 4096, 5, 1, "BertBase/Large"},
                      Case{I8, 768, 3072, 2, 1, "BertBase/Large int8"}, Case{H, 320, 1280, 4, 0, "1280 x 320"},
                      Case{F, 320, 1280, 5, 1, "1280 x 320"}, Case{H, 1024, 8192, 4, 1, "8192 x 1024"},
                      Case{F, 1024, 8192, 4, 0, "8192 x 1024"}, Case{I8, 100, 300, 7, 0, "tier 1"},
                      Case{H, 512, 2048, 4, 1, "tier 1"}, Case{H, 512, 2048, 11, 1, "tier 2"},
                      Case{H, 1000, 3000, 2, 0, "tier 3"}, Case{F, 768, 3072, 4, 1, "tier 4"},
                      Case{F, 1000, 3000, 12, 1, "general matmul"}, Case{I16, 2100, 2000, 11, 0, "general matmul"},
                      Case{H, 5, 3, 8, 1, "tier 1"}),
    [](const ::testing::TestParamInfo<Case>& i) {
      // Test names may hold only letters, digits and underscores, so spaces and slashes in the
      // family become '_'. The type enum is printed as its integer.
      std::string n = std::string(i.param.family) + "_" + std::to_string(i.param.h) + "x" +
                      std::to_string(i.param.f) + "_t" + std::to_string(i.param.t) + "_d" +
                      std::to_string(i.param.device_type);
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// Sizes the documentation works out, through the query alone.
TEST(FfnFilterDescriptor, DocumentedSizes) {
  struct Row {
    ovraDataType_t t;
    int f, h, device_type, layout;
    int64_t inner, outer;
  };
  // Rows list f before h. Each size is p + f*h; for example, I16 2048 x 512 on device 5 has two
  // parts, so 2*1048576 + 1048576 = 3145728.
  const Row rows[] = {
      {H, 2048, 512, 5, 1, 4194304, 4194304},   {I16, 2048, 512, 5, 1, 3145728, 3145728},
      {H, 2048, 512, 4, 1, 2097152, 2097152},   {H, 2048, 512, 11, 1, 2097152, 2097152},
      {F, 3072, 768, 4, 1, 4718592, 4718592},   {H, 3000, 1000, 2, 1, 6145728, 6145728},
      {I8, 300, 100, 2, 1, 95536, 95536},       {F, 16384, 4096, 2, 1, 134217728, 134217728},
      {OVRA_DTYPE_INT32, 300, 100, 2, 1, 95536, 95536},  // any other type: tier 1 sizes
      {H, 300, 100, 2, 2, 0, 0},                          // layout code 2: h = f = 0
  };
  for (const Row& r : rows) {
    Matrix inner_m(r.t, r.f, r.h), outer_m(r.t, r.h, r.f);
    Output inner_out, outer_out;
    // Only the inner layout code varies; the outer one is fixed at 1.
    ASSERT_EQ(ovraGetTransformerFFNFilterDescriptor(r.device_type, inner_m.desc, r.layout, outer_m.desc, 1,
                                                    inner_out.desc, outer_out.desc),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(inner_out.elements(), r.inner) << r.f << "x" << r.h << " d" << r.device_type;
    EXPECT_EQ(outer_out.elements(), r.outer) << r.f << "x" << r.h << " d" << r.device_type;
  }
}

class FfnFilterChecks : public ovra_test::CapturedLogTest {
 protected:
  // Returns only the log text written since the previous call and moves the mark, so each row sees
  // its own line alone. It needs the captured text to grow only.
  std::string fresh() {
    const std::string all = logText();
    const std::string t = all.substr(mark_);
    mark_ = all.size();
    return t;
  }
  size_t mark_ = 0;
};

TEST_F(FfnFilterChecks, QueryChecks) {
  Matrix inner_m(H, 256, 64), outer_m(H, 64, 256), int8_m(I8, 64, 256);
  Output a, b;
  struct Row {
    int device_type;
    ovraTensorDescriptor_t inner, outer, inner_out, outer_out;
    std::string line;
  };
  // Device types 3 and 13 are refused while 5 is accepted. When an output descriptor is null, the
  // generic line is expected even if the weights descriptors are null too; the named checks come
  // only when both outputs are set.
  const Row rows[] = {
      {3, inner_m.desc, outer_m.desc, a.desc, b.desc, "ovraReformatTransformerFFNFilter: not support the device type"},
      {13, inner_m.desc, outer_m.desc, a.desc, b.desc, "ovraReformatTransformerFFNFilter: not support the device type"},
      {5, nullptr, nullptr, nullptr, nullptr, "ovraReformatTransformerFFNFilter: tensor descriptor is null..."},
      {5, inner_m.desc, outer_m.desc, a.desc, nullptr, "ovraReformatTransformerFFNFilter: tensor descriptor is null..."},
      {5, nullptr, outer_m.desc, a.desc, b.desc,
       "ovraGetTransformerFFNFilterDescriptor check failed: inner_weights_desc != NULL. "},
      {5, inner_m.desc, nullptr, a.desc, b.desc,
       "ovraGetTransformerFFNFilterDescriptor check failed: outer_weights_desc != NULL. "},
      {5, inner_m.desc, int8_m.desc, a.desc, b.desc,
       "ovraTransformerFFN check failed: inner_weights_dt == outer_weights_dt. "},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(ovraGetTransformerFFNFilterDescriptor(r.device_type, r.inner, 1, r.outer, 1, r.inner_out, r.outer_out),
              OVRA_STATUS_BAD_PARAM)
        << r.line;
    // Exactly one error line per refused call; a second line or a missing one fails the
    // comparison.
    EXPECT_EQ(fresh(), errorLine(r.line));
  }
}

TEST_F(FfnFilterChecks, ReformatChecks) {
  Matrix inner_m(H, 256, 64), outer_m(H, 64, 256), int8_m(I8, 64, 256), int32_m(OVRA_DTYPE_INT32, 256, 64),
      int32_outer(OVRA_DTYPE_INT32, 64, 256);
  // Built by hand because Matrix only makes rank-2 descriptors; it is destroyed at the end of the
  // test.
  ovraTensorDescriptor_t rank1_desc = nullptr;
  ovraCreateTensorDescriptor(&rank1_desc);
  const int one[1] = {16384};
  ovraSetTensorDescriptor(rank1_desc, OVRA_LAYOUT_ARRAY, H, 1, one);
  std::vector<unsigned char> in(1 << 20), out1(1 << 20), out2(1 << 20);
  struct Row {
    std::function<ovraStatus_t()> call;
    std::string line;
  };
  // Returns a deferred call capturing by value, so the table can list every case before any of
  // them runs.
  auto reformat = [&](int device_type, ovraTensorDescriptor_t i, int il, const void* ip, ovraTensorDescriptor_t o,
                      int ol, const void* op, void* io, void* oo) {
    return [=] { return ovraReformatTransformerFFNFilter(device_type, i, il, ip, o, ol, op, io, oo); };
  };
  const std::string prefix = "ovraReformatTransformerFFNFilter check failed: ";
  // Each row breaks one rule and leaves every other argument valid, so the expected line names
  // that rule alone.
  const Row rows[] = {
      {reformat(9, inner_m.desc, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(), out2.data()),
       "ovraReformatTransformerFFNFilter: not support the device type"},
      {reformat(5, nullptr, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(), out2.data()),
       "ovraReformatTransformerFFNFilter: parameter descriptor is null..."},
      {reformat(5, inner_m.desc, 1, nullptr, outer_m.desc, 1, in.data(), out1.data(), out2.data()),
       prefix + "inner_weights_input_host != NULL. "},
      {reformat(5, inner_m.desc, 1, in.data(), outer_m.desc, 1, nullptr, out1.data(), out2.data()),
       prefix + "outer_weights_input_host != NULL. "},
      {reformat(5, inner_m.desc, 1, in.data(), outer_m.desc, 1, in.data(), nullptr, out2.data()),
       prefix + "inner_weights_output_host != NULL. "},
      {reformat(5, inner_m.desc, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(), nullptr),
       prefix + "outer_weights_output_host != NULL. "},
      {reformat(5, rank1_desc, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(), out2.data()),
       prefix + "inner_weights_desc_dim == 2. "},
      {reformat(5, inner_m.desc, 1, in.data(), rank1_desc, 1, in.data(), out1.data(), out2.data()),
       prefix + "outer_weights_desc_dim == 2. "},
      {reformat(5, inner_m.desc, 1, in.data(), int8_m.desc, 1, in.data(), out1.data(), out2.data()),
       prefix + "inner_weights_dt == outer_weights_dt. "},
      {reformat(5, int32_m.desc, 1, in.data(), int32_outer.desc, 1, in.data(), out1.data(), out2.data()),
       "ovraReformatTransformerFFNFilter: not support datatype"},
      {reformat(5, inner_m.desc, 2, in.data(), outer_m.desc, 1, in.data(), out1.data(), out2.data()),
       "ovraReformatTransformerFFNFilter: not support layout"},
      {reformat(5, inner_m.desc, 1, in.data(), outer_m.desc, -1, in.data(), out1.data(), out2.data()),
       "ovraReformatTransformerFFNFilter: not support layout"},
  };
  // out1 starts as all zeros; no refused call may write into it.
  const std::vector<unsigned char> untouched = out1;
  for (const Row& r : rows) {
    EXPECT_EQ(r.call(), OVRA_STATUS_BAD_PARAM) << r.line;
    EXPECT_EQ(fresh(), errorLine(r.line));
  }
  EXPECT_TRUE(out1 == untouched);
  ovraDestroyTensorDescriptor(rank1_desc);
}

// Shapes the layouts cannot hold are refused by both functions alike.
TEST_F(FfnFilterChecks, EmptyAndOversizedShapes) {
  std::vector<unsigned char> buf(16);
  {
    // With layout 1 the inner dims are [f, h], so this gives f = 0 and h = 64.
    Matrix inner_m(H, 0, 64), outer_m(H, 64, 0);
    EXPECT_EQ(ovraReformatTransformerFFNFilter(5, inner_m.desc, 1, buf.data(), outer_m.desc, 1, buf.data(),
                                               buf.data(), buf.data()),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(fresh(), errorLine("ovraReformatTransformerFFNFilter: hidden_size and filter_size must be positive."));
  }
  // Weights past int elements, among them sizes whose padded bytes pass 64
  // bits in the layout choice (2^30 and INT32_MAX, every weights type and
  // layout): the same refusal from both, the output descriptors unset and
  // the buffers untouched.
  struct Row {
    ovraDataType_t t;
    int d0, d1, device_type, layout;
  };
  // Example, 60000 x 60000 floats is 3.6e9 elements, already past 2147483647 before any padding.
  // The 2^30 and INT32_MAX rows push the padded byte products past 64 bits.
  const Row rows[] = {
      {F, 60000, 60000, 2, 1},           {F, 1 << 30, 1 << 30, 5, 1},         {H, 1 << 30, 1 << 30, 11, 0},
      {I8, 1 << 30, 1 << 30, 4, 1},      {F, INT32_MAX, INT32_MAX, 5, 0},     {H, INT32_MAX, INT32_MAX, 2, 1},
      {I16, INT32_MAX, INT32_MAX, 12, 1}, {I8, INT32_MAX, INT32_MAX, 7, 0},   {F, INT32_MAX, 1 << 30, 8, 1},
  };
  const std::string line =
      errorLine("ovraReformatTransformerFFNFilter: the reformatted weights exceed 2147483647 elements.");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.d0) + " x " + std::to_string(r.d1) + " type " + std::to_string(r.t) + " device " +
                 std::to_string(r.device_type));
    Matrix inner_m(r.t, r.d0, r.d1), outer_m(r.t, r.d1, r.d0);
    Output a, b;
    EXPECT_EQ(ovraGetTransformerFFNFilterDescriptor(r.device_type, inner_m.desc, r.layout, outer_m.desc, r.layout,
                                                    a.desc, b.desc),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(fresh(), line);
    // The refused query must leave both output descriptors unset.
    EXPECT_EQ(a.elements(), 0);
    EXPECT_EQ(b.elements(), 0);
    // Only 16 bytes each: the refusal has to come before any write, and the marker bytes prove it
    // did.
    std::vector<unsigned char> out1(16, 0xab), out2(16, 0xcd);
    EXPECT_EQ(ovraReformatTransformerFFNFilter(r.device_type, inner_m.desc, r.layout, buf.data(), outer_m.desc,
                                               r.layout, buf.data(), out1.data(), out2.data()),
              OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(fresh(), line);
    EXPECT_EQ(out1, std::vector<unsigned char>(16, 0xab));
    EXPECT_EQ(out2, std::vector<unsigned char>(16, 0xcd));
  }
}

// Verbose lines of both functions, under the key transformer_ffn.
CHILD_TEST(FfnFilterVerboseChild, Lines) {
  // A fixed clock makes the timestamp part of every verbose line fixed, so the parent can compare
  // the output byte for byte.
  quill_extra::setClockForTesting(ovra_test::fixedClock);
  // Sized for Transformer Base half: the input is 2048*512*2 = 2 MiB within 4 MiB, and each output
  // is 4194304 elements * 2 bytes = 1 << 23 bytes.
  std::vector<unsigned char> in(1 << 22), out1(1 << 23), out2(1 << 23);
  {
    Matrix inner_m(H, 2048, 512), outer_m(H, 512, 2048);
    Output a, b;
    ASSERT_EQ(ovraGetTransformerFFNFilterDescriptor(5, inner_m.desc, 1, outer_m.desc, 1, a.desc, b.desc),
              OVRA_STATUS_SUCCESS);
    ASSERT_EQ(ovraReformatTransformerFFNFilter(5, inner_m.desc, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(),
                                               out2.data()),
              OVRA_STATUS_SUCCESS);
  }
  {
    // The int8 BERT-free shape on device 2 takes tier 1, giving the 65536 offset in the expected
    // lines.
    Matrix inner_m(I8, 300, 100), outer_m(I8, 100, 300);
    ASSERT_EQ(ovraReformatTransformerFFNFilter(2, inner_m.desc, 1, in.data(), outer_m.desc, 1, in.data(), out1.data(),
                                               out2.data()),
              OVRA_STATUS_SUCCESS);
  }
}

TEST(FfnFilterVerbose, LinesOfQueryAndReformat) {
  using ovra_test::vlogLine;
  // The part3 offsets equal p: 3145728 for three half parts of 1048576, and 65536 for the 128 x
  // 512 int8 tile.
  const std::string expected =
      vlogLine("part3 offset: 3145728") + vlogLine("ovraReformatTransformerFFNFilter: Transformer Base") +
      vlogLine("ovraReformatTransformerFFNFilter: Simple Transposed") +
      vlogLine("ovraReformatTransformerFFNFilter: special_weights_bytes = 2097152") +
      vlogLine("ovraReformatTransformerFFNFilter: special_weights_bytes = 2097152") +
      vlogLine("part3 offset: 3145728") + vlogLine("ovraReformatTransformerFFNFilter: Simple Transposed") +
      vlogLine("ovraReformatTransformerFFNFilter: special_weights_bytes = 0") +
      vlogLine("ovraReformatTransformerFFNFilter: special_weights_bytes = 0") + vlogLine("part3 offset: 65536");
  // Either gate at level 5 must yield the same lines.
  for (const char* gate : {"OVRA_MIN_VLOG_LEVEL", "OVRA_CPP_VMODULE"}) {
    // Global level 5 for one gate, and the transformer_ffn module at 5 for the other.
    const std::string value = std::string(gate) == "OVRA_MIN_VLOG_LEVEL" ? "5" : "transformer_ffn=5";
    const ovra_test::ChildResult r = ovra_test::runInChild("FfnFilterVerboseChild.Lines", {{gate, value}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, expected) << gate;
  }
  // Level 4 for the module must print nothing, so these lines need level 5.
  const ovra_test::ChildResult off =
      ovra_test::runInChild("FfnFilterVerboseChild.Lines", {{"OVRA_CPP_VMODULE", "transformer_ffn=4"}});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "");
}

}  // namespace
