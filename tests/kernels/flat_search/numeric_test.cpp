// Flat search on the emulated device against the double-precision reference:
// both L2 paths and both single-kernel workspace regimes, inner product for
// float, half and int8 across query chunks and cluster limits, ties and NaN.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "flat_search_test_util.h"

namespace {

using namespace flat_search_test;

enum class Metric { kL2, kIp };

struct NumericCase {
  const char* name;
  const char* model;
  Metric metric;
  ovraDataType_t dtype;
  int nlib, d, nq, nk;
  int cluster_limit;
  int lram;            // LRAM attribute; 0 keeps the model's
  bool null_distance;  // inner product without distances
  const char* first_kernel;
  int launches;
};

const NumericCase kCases[] = {
    // Two-stage L2: at least 2049 rows, d up to 8000, cluster limit 6.
    {"L2TwoStageLongVectors", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 2049, 8000, 3, 10, 6, 0, false,
     "QDXXUnion1FlatSearch", 2},
    {"L2TwoStageLargestK", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 3000, 32, 4, 2000, 6, 0, false,
     "QDXXUnion1FlatSearch", 2},
    // Single kernel, full distance matrix (nq <= 1024, nlib <= 78000).
    {"L2FullMatrix", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 2048, 40, 33, 10, 8, 0, false, "QDXUnionxFlatSearch", 1},
    {"L2FullMatrixOneCluster", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 500, 16, 9, 7, 1, 0, false,
     "QDXUnionxFlatSearch", 1},
    {"L2FullMatrixClusterLimit6", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 2100, 8001, 2, 5, 6, 0, false,
     "QDXUnionxFlatSearch", 1},
    // Single kernel, per-core candidates (nq > 1024 or nlib > 78000).
    {"L2PerCoreManyQueries", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 300, 12, 1025, 6, 4, 0, false,
     "QDXUnionxFlatSearch", 1},
    {"L2PerCoreLargeLibrary", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 78001, 8, 3, 12, 2, 0, false,
     "QDXUnionxFlatSearch", 1},
    {"L2FewerRowsThanK", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 5, 8, 4, 9, 8, 0, false, "QDXUnionxFlatSearch", 1},
    // More cores than rows: most per-core lists are padding only.
    {"L2PerCoreFewerRowsThanCores", "QDX370", Metric::kL2, OVRA_DTYPE_FLOAT, 5, 4, 1025, 7, 8, 0, false,
     "QDXUnionxFlatSearch", 1},
    // Inner product: chunks of the queries by LRAM, one merge.
    {"IpFloatTwoChunksOneCluster", "QDX370", Metric::kIp, OVRA_DTYPE_FLOAT, 3000, 256, 300, 5, 1, 0, false,
     "QDXFlatSearchIpUltraLt", 3},
    {"IpFloatThreeChunksSmallLram", "QDX370", Metric::kIp, OVRA_DTYPE_FLOAT, 1500, 256, 70, 20, 4, 100000, false,
     "QDXFlatSearchIpUltraLt", 4},
    {"IpFloatLargestK", "QDX370", Metric::kIp, OVRA_DTYPE_FLOAT, 2000, 1024, 40, 1500, 4, 0, false,
     "QDXFlatSearchIpUltraLt", 3},
    {"IpFloatWithoutDistances", "QDX370", Metric::kIp, OVRA_DTYPE_FLOAT, 900, 512, 20, 8, 4, 0, true,
     "QDXFlatSearchIpUltraLt", 2},
    {"IpFloatOn590", "QDX590", Metric::kIp, OVRA_DTYPE_FLOAT, 1000, 768, 20, 16, 8, 0, false,
     "QDXFlatSearchIpUltraLt", 2},
    {"IpHalfTwoChunksFourClusters", "QDX370", Metric::kIp, OVRA_DTYPE_HALF, 1200, 512, 300, 6, 4, 0, false,
     "QDXFlatSearchIpUltraLt", 3},
    {"IpHalfSmallKOneCluster", "QDX370", Metric::kIp, OVRA_DTYPE_HALF, 700, 256, 100, 3, 1, 100000, false,
     "QDXFlatSearchIpUltraLt", 3},
    {"IpInt8TwoChunksFourClusters", "QDX370", Metric::kIp, OVRA_DTYPE_INT8, 2500, 256, 300, 10, 4, 0, false,
     "QDXFlatSearchIpUltraLt", 3},
    {"IpTwoRowsEightClusters", "QDX370", Metric::kIp, OVRA_DTYPE_FLOAT, 2, 256, 3, 2, 8, 0, false,
     "QDXFlatSearchIpUltraLt", 2},
    {"IpInt8SmallKOneCluster", "QDX370", Metric::kIp, OVRA_DTYPE_INT8, 800, 768, 257, 4, 1, 0, false,
     "QDXFlatSearchIpUltraLt", 3},
};

void PrintTo(const NumericCase& c, std::ostream* os) { *os << c.name; }

class FlatSearchNumeric : public FlatSearchTest, public ::testing::WithParamInterface<NumericCase> {};

// Position of the first difference, or -1.
template <typename T>
long firstDifference(const std::vector<T>& a, const std::vector<T>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(T)) != 0) return static_cast<long>(i);
  return a.size() == b.size() ? -1 : static_cast<long>(std::min(a.size(), b.size()));
}

TEST_P(FlatSearchNumeric, MatchesReference) {
  const NumericCase& c = GetParam();
  useDevice(c.model);
  ASSERT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  if (c.lram) {
    ASSERT_TRUE(emu::setDeviceAttribute(0, 770, c.lram));
  }
  setMode(c.metric == Metric::kIp ? 1 : 0);

  SearchTensors t(c.dtype, c.nlib, c.d, c.nq, c.nk);
  // Fixed-point parameters on every type: only INT8 uses them.
  t.lib.setPositionScale(-3, 1.5f);
  t.query.setPositionScale(1, 0.75f);
  const size_t lib_n = size_t(c.nlib) * c.d, query_n = size_t(c.nq) * c.d;
  Rows expected;
  if (c.dtype == OVRA_DTYPE_INT8) {
    const std::vector<int8_t> lib = uniformInt8(lib_n, 11), query = uniformInt8(query_n, 12);
    t.lib_mem.upload(lib.data(), lib_n);
    t.query_mem.upload(query.data(), query_n);
    expected = referenceIpInt8(lib, query, c.nlib, c.nq, c.d, c.nk, -3 + 1, 1.5f * 0.75f);
  } else {
    const bool is_half = c.dtype == OVRA_DTYPE_HALF;
    const std::vector<float> lib = is_half ? halfExactFloats(lib_n, 21) : uniformFloats(lib_n, 21);
    const std::vector<float> query = is_half ? halfExactFloats(query_n, 22) : uniformFloats(query_n, 22);
    if (is_half) {
      t.lib_mem.upload(toHalfBits(lib).data(), lib_n * 2);
      t.query_mem.upload(toHalfBits(query).data(), query_n * 2);
    } else {
      t.lib_mem.upload(lib.data(), lib_n * 4);
      t.query_mem.upload(query.data(), query_n * 4);
    }
    expected = c.metric == Metric::kL2 ? referenceL2(lib, query, c.nlib, c.nq, c.d, c.nk)
                                       : referenceIp(lib, query, c.nlib, c.nq, c.d, c.nk);
  }

  size_t ws = 0;
  ASSERT_EQ(ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, t.lib.desc(), t.distance.desc(),
                                                     t.index.desc(), &ws),
            OVRA_STATUS_SUCCESS);
  t.workspace.allocate(ws);  // exactly the queried size: kernels refuse to reach beyond it
  const std::vector<float> sentinel(size_t(c.nq) * c.nk, 12345.f);
  t.distance_mem.upload(sentinel.data(), sentinel.size() * 4);
  emu::clearLaunchLog();
  ASSERT_EQ(ovraFlatSearch_v2(handle_, desc_, t.lib.desc(), t.lib_mem.get(), t.query.desc(), t.query_mem.get(),
                                     t.distance.desc(), c.null_distance ? nullptr : t.distance_mem.get(),
                                     t.index.desc(), t.index_mem.get(), t.workspace.get(), ws),
            OVRA_STATUS_SUCCESS)
      << logText();
  ASSERT_EQ(vuskQueueSync(queue()), vuskSuccess) << emu::lastErrorDetail();

  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(static_cast<int>(log.size()), c.launches);
  EXPECT_EQ(shortName(log.front().kernel), c.first_kernel);
  for (const emu::LaunchRecord& r : log) {
    EXPECT_EQ(r.error, vuskSuccess) << r.kernel;
    EXPECT_TRUE(r.executed) << r.kernel;
    EXPECT_EQ(r.kernel_error, vuskSuccess) << r.kernel;
  }

  const std::vector<int32_t> indices = t.index_mem.download<int32_t>(size_t(c.nq) * c.nk);
  const std::vector<float> distances = t.distance_mem.download<float>(size_t(c.nq) * c.nk);
  const long bad_index = firstDifference(indices, expected.indices);
  EXPECT_EQ(bad_index, -1) << "row " << bad_index / c.nk << " column " << bad_index % c.nk << ": got "
                           << indices[bad_index] << ", want " << expected.indices[bad_index];
  if (c.null_distance) {
    EXPECT_EQ(firstDifference(distances, sentinel), -1) << "distances written although none were asked for";
  } else {
    const long bad_value = firstDifference(distances, expected.values);
    EXPECT_EQ(bad_value, -1) << "row " << bad_value / c.nk << " column " << bad_value % c.nk << ": got "
                             << distances[bad_value] << ", want " << expected.values[bad_value];
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlatSearchNumeric, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<NumericCase>& info) { return info.param.name; });

// ---- ties and NaN: the order is (value, then lower index), NaN last -----------------------
class FlatSearchOrder : public FlatSearchTest {
 protected:
  // Runs a float search and returns the rows.
  Rows run(const std::vector<float>& lib, const std::vector<float>& query, int nlib, int d, int nq, int nk) {
    SearchTensors t(OVRA_DTYPE_FLOAT, nlib, d, nq, nk);
    t.lib_mem.upload(lib.data(), lib.size() * 4);
    t.query_mem.upload(query.data(), query.size() * 4);
    size_t ws = 0;
    EXPECT_EQ(ovraGetFlatSearchWorkspaceSize_v2(handle_, desc_, t.lib.desc(), t.distance.desc(),
                                                       t.index.desc(), &ws),
              OVRA_STATUS_SUCCESS);
    t.workspace.allocate(ws);
    EXPECT_EQ(ovraFlatSearch_v2(handle_, desc_, t.lib.desc(), t.lib_mem.get(), t.query.desc(),
                                       t.query_mem.get(), t.distance.desc(), t.distance_mem.get(), t.index.desc(),
                                       t.index_mem.get(), t.workspace.get(), ws),
              OVRA_STATUS_SUCCESS)
        << logText();
    EXPECT_EQ(vuskQueueSync(queue()), vuskSuccess) << emu::lastErrorDetail();
    return {t.distance_mem.download<float>(size_t(nq) * nk), t.index_mem.download<int32_t>(size_t(nq) * nk)};
  }
};

// Equal values, also across cores, clusters and query chunks, go to the lower index.
TEST_F(FlatSearchOrder, TiesGoToTheLowerIndexOnEveryPath) {
  struct Case {
    int mode, cluster_limit, nlib, d, nk;
  };
  const Case cases[] = {{0, 8, 40, 8, 12}, {0, 6, 2049, 8, 30}, {0, 1, 80000, 8, 5}, {1, 4, 900, 256, 25}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " nlib " + std::to_string(c.nlib));
    ASSERT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
    setMode(c.mode);
    // Every third row is the query itself; the others all lie at one larger distance.
    std::vector<float> lib(size_t(c.nlib) * c.d, 1.f), query(size_t(2) * c.d, 0.f);
    for (int i = 0; i < c.nlib; i += 3)
      for (int j = 0; j < c.d; ++j) lib[size_t(i) * c.d + j] = 0.f;
    if (c.mode == 1) {  // inner product: the all-ones rows are the largest against a query of ones
      std::fill(query.begin(), query.end(), 1.f);
    }
    const Rows rows = run(lib, query, c.nlib, c.d, 2, c.nk);
    for (int q = 0; q < 2; ++q) {
      std::vector<int32_t> want;
      if (c.mode == 0) {
        for (int i = 0; static_cast<int>(want.size()) < c.nk; i += 3) want.push_back(i);
      } else {
        for (int i = 0; static_cast<int>(want.size()) < c.nk; ++i)
          if (i % 3 != 0) want.push_back(i);
      }
      const std::vector<int32_t> got(rows.indices.begin() + q * c.nk, rows.indices.begin() + (q + 1) * c.nk);
      EXPECT_EQ(got, want);
      for (int j = 0; j < c.nk; ++j) EXPECT_EQ(rows.values[q * c.nk + j], c.mode == 0 ? 0.f : float(c.d));
    }
  }
}

// Rows a few units in the last place apart on a large common offset: the
// distances and the differences between inner products lie far below the
// float estimates' error, so only an exact recheck of every admitted row
// (and the index order on the many exact ties) gives the reference rows.
TEST_F(FlatSearchOrder, RowsCloserThanTheEstimateErrorRankExactly) {
  struct Case {
    int mode, cluster_limit, nlib, d, nq, nk;
  };
  const Case cases[] = {
      {0, 8, 3000, 64, 5, 10},    // single kernel, full distance matrix
      {0, 6, 2500, 200, 4, 16},   // two-stage
      {0, 2, 80000, 8, 3, 7},     // single kernel, per-core lists
      {1, 4, 2000, 256, 6, 12},   // inner product
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " nlib " + std::to_string(c.nlib));
    ASSERT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
    setMode(c.mode);
    // 1000 plus a few steps of 2^-14, its unit in the last place.
    auto near = [](size_t n, unsigned salt) {
      std::vector<float> v(n);
      for (size_t i = 0; i < n; ++i) v[i] = 1000.f + std::ldexp(float((i * 2654435761u + salt) % 7) - 3.f, -14);
      return v;
    };
    const std::vector<float> lib = near(size_t(c.nlib) * c.d, 5), query = near(size_t(c.nq) * c.d, 11);
    const Rows want = c.mode == 0 ? referenceL2(lib, query, c.nlib, c.nq, c.d, c.nk)
                                  : referenceIp(lib, query, c.nlib, c.nq, c.d, c.nk);
    const Rows got = run(lib, query, c.nlib, c.d, c.nq, c.nk);
    EXPECT_EQ(got.indices, want.indices);
    EXPECT_EQ(got.values, want.values);
  }
}

TEST_F(FlatSearchOrder, NanRanksAfterEveryNumberAndBeforePadding) {
  ASSERT_TRUE(emu::setClusterLimit(0, 8));
  const int nlib = 4, d = 2, nk = 6;
  const std::vector<float> lib = {3, 0, NAN, 0, 1, 0, 2, 0};
  const std::vector<float> query = {0, 0};
  const Rows rows = run(lib, query, nlib, d, 1, nk);
  EXPECT_EQ(rows.indices, (std::vector<int32_t>{2, 3, 0, 1, -1, -1}));
  EXPECT_EQ(rows.values[0], 1.f);
  EXPECT_EQ(rows.values[1], 4.f);
  EXPECT_EQ(rows.values[2], 9.f);
  EXPECT_TRUE(std::isnan(rows.values[3]));
  EXPECT_EQ(rows.values[4], INFINITY);
  EXPECT_EQ(rows.values[5], INFINITY);
}

}  // namespace
