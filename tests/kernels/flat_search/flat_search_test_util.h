#ifndef OVRA_TESTS_KERNELS_FLAT_SEARCH_FLAT_SEARCH_TEST_UTIL_H_
#define OVRA_TESTS_KERNELS_FLAT_SEARCH_FLAT_SEARCH_TEST_UTIL_H_
// Flat-search tests: device buffers and descriptors, a search set-up on the
// emulated device, and the brute-force reference (double precision, written
// from docs/kernels.md without the library's device code).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/flat_search/flat_search.h"
#include "ovra_extra.h"
#include "ovra.h"
#include "support/log_lines.h"

namespace flat_search_test {

// ---- device memory and descriptors -------------------------------------------------
class DeviceBuffer {
 public:
  DeviceBuffer() = default;
  explicit DeviceBuffer(size_t bytes) { allocate(bytes); }
  ~DeviceBuffer() { release(); }
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  void allocate(size_t bytes) {
    release();
    bytes_ = bytes;
    if (bytes > 0) {
      EXPECT_EQ(vuskMalloc(&ptr_, bytes), vuskSuccess);
    }
  }
  void release() {
    if (ptr_) vuskFree(ptr_);
    ptr_ = nullptr;
  }
  void upload(const void* host, size_t bytes) {
    ASSERT_LE(bytes, bytes_);
    if (bytes) {
      ASSERT_EQ(vuskMemcpy(ptr_, host, bytes, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
    }
  }
  template <typename T>
  std::vector<T> download(size_t count) const {
    std::vector<T> host(count);
    if (count) {
      EXPECT_EQ(vuskMemcpy(host.data(), ptr_, count * sizeof(T), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
    }
    return host;
  }
  void* get() const { return ptr_; }
  size_t bytes() const { return bytes_; }

 private:
  void* ptr_ = nullptr;
  size_t bytes_ = 0;
};

class Tensor {
 public:
  Tensor() { EXPECT_EQ(ovraCreateTensorDescriptor(&desc_), OVRA_STATUS_SUCCESS); }
  Tensor(ovraDataType_t dtype, std::vector<int> dims) : Tensor() { set(dtype, std::move(dims)); }
  ~Tensor() { ovraDestroyTensorDescriptor(desc_); }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;
  void set(ovraDataType_t dtype, std::vector<int> dims) {
    EXPECT_EQ(ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
  }
  void setPositionScale(int position, float scale) {
    EXPECT_EQ(ovraSetTensorDescriptorPositionAndScale(desc_, position, scale), OVRA_STATUS_SUCCESS);
  }
  ovraTensorDescriptor_t desc() const { return desc_; }

 private:
  ovraTensorDescriptor_t desc_ = nullptr;
};

inline size_t dtypeSize(ovraDataType_t dtype) {
  size_t size = 0;
  ovraGetSizeOfDataType(dtype, &size);
  return size;
}

// ---- the reference -----------------------------------------------------------------
struct Rows {
  std::vector<float> values;
  std::vector<int32_t> indices;
};

// value(q, i) gives the exact value as a double; the reference rounds it to
// float once and ranks: numbers before NaN, then by value (ascending for L2,
// descending for inner product), then the lower index; rows padded with
// +inf / -inf and index -1.
template <class Value>
Rows referenceSearch(int64_t nlib, int64_t nq, int nk, bool largest, Value&& value) {
  Rows out;
  out.values.assign(static_cast<size_t>(nq * nk), largest ? -INFINITY : INFINITY);
  out.indices.assign(static_cast<size_t>(nq * nk), -1);
  std::vector<std::pair<float, int32_t>> row(static_cast<size_t>(nlib));
  for (int64_t q = 0; q < nq; ++q) {
    for (int64_t i = 0; i < nlib; ++i) row[i] = {static_cast<float>(value(q, i)), static_cast<int32_t>(i)};
    std::sort(row.begin(), row.end(), [&](const std::pair<float, int32_t>& a, const std::pair<float, int32_t>& b) {
      const bool an = std::isnan(a.first), bn = std::isnan(b.first);
      if (an != bn) return bn;
      if (!an && a.first != b.first) return largest ? a.first > b.first : a.first < b.first;
      return a.second < b.second;
    });
    for (int j = 0; j < nk && j < nlib; ++j) {
      out.values[q * nk + j] = row[j].first;
      out.indices[q * nk + j] = row[j].second;
    }
  }
  return out;
}

// Squared L2 distances of float vectors, accumulated in long double.
inline Rows referenceL2(const std::vector<float>& lib, const std::vector<float>& query, int64_t nlib, int64_t nq,
                        int d, int nk) {
  return referenceSearch(nlib, nq, nk, false, [&](int64_t q, int64_t i) {
    long double s = 0;
    for (int j = 0; j < d; ++j) {
      const long double t = static_cast<long double>(query[q * d + j]) - lib[i * d + j];
      s += t * t;
    }
    return static_cast<double>(s);
  });
}

// Inner products of real-valued vectors (float, or half data given by their float values).
inline Rows referenceIp(const std::vector<float>& lib, const std::vector<float>& query, int64_t nlib, int64_t nq,
                        int d, int nk) {
  return referenceSearch(nlib, nq, nk, true, [&](int64_t q, int64_t i) {
    long double s = 0;
    for (int j = 0; j < d; ++j) s += static_cast<long double>(query[q * d + j]) * lib[i * d + j];
    return static_cast<double>(s);
  });
}

// INT8 inner products: the integer dot product times 2^position / scale.
inline Rows referenceIpInt8(const std::vector<int8_t>& lib, const std::vector<int8_t>& query, int64_t nlib,
                            int64_t nq, int d, int nk, int position, float scale) {
  return referenceSearch(nlib, nq, nk, true, [&](int64_t q, int64_t i) {
    int64_t s = 0;
    for (int j = 0; j < d; ++j) s += int64_t{query[q * d + j]} * lib[i * d + j];
    return static_cast<double>(s) * std::pow(2.0, position) / static_cast<double>(scale);
  });
}

inline std::vector<float> uniformFloats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.f, 1.f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Values that half holds exactly: multiples of 1/1024 in [-1, 1].
inline std::vector<float> halfExactFloats(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-1024, 1024);
  std::vector<float> v(n);
  for (float& x : v) x = static_cast<float>(dist(gen)) / 1024.f;
  return v;
}

inline std::vector<uint16_t> toHalfBits(const std::vector<float>& v) {
  std::vector<uint16_t> bits(v.size());
  for (size_t i = 0; i < v.size(); ++i) bits[i] = half(v[i]).bits;
  return bits;
}

inline std::vector<int8_t> uniformInt8(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> dist(-128, 127);
  std::vector<int8_t> v(n);
  for (int8_t& x : v) x = static_cast<int8_t>(dist(gen));
  return v;
}

// Kernel names of the launches since the last clear, in order.
inline std::vector<std::string> launchedKernels() {
  std::vector<std::string> names;
  for (const emu::LaunchRecord& r : emu::launchLog()) names.push_back(r.kernel);
  return names;
}

// The demangled-looking short name of a registered kernel name ("_Z20QDXX..." -> "QDXX...").
inline std::string shortName(const std::string& mangled) {
  if (mangled.rfind("_Z", 0) != 0) return mangled;
  size_t at = 2, len = 0;
  while (at < mangled.size() && std::isdigit(static_cast<unsigned char>(mangled[at]))) len = len * 10 + (mangled[at++] - '0');
  return mangled.substr(at, len);
}

// ---- a search on the emulated device -------------------------------------------------
// One device QDX370 (or the given model), a handle, a flat-search descriptor,
// and this thread's log lines.
class FlatSearchTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    emu::reset();
    useDevice("QDX370");
  }
  void TearDown() override {
    if (desc_) ovraDestroyFlatSearchDescriptor(desc_);
    if (handle_) ovraDestroy(handle_);
    emu::reset();
    CapturedLogTest::TearDown();
  }
  void useDevice(const std::string& model) {
    if (desc_) ovraDestroyFlatSearchDescriptor(desc_);
    if (handle_) ovraDestroy(handle_);
    desc_ = nullptr;
    handle_ = nullptr;
    ASSERT_TRUE(emu::setDevices({model}));
    ASSERT_EQ(ovraCreate(&handle_), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(ovraCreateFlatSearchDescriptor(&desc_), OVRA_STATUS_SUCCESS);
  }
  void setMode(int mode) {
    ASSERT_EQ(ovraSetFlatSearchDescriptor(desc_, static_cast<ovraDistanceMode_t>(mode)), OVRA_STATUS_SUCCESS);
  }
  vuskQueue_t queue() const {
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle_, &q);
    return q;
  }

  ovraHandle_t handle_ = nullptr;
  ovraFlatSearchDescriptor_t desc_ = nullptr;
};

// The four tensors of one search, their device buffers and a workspace.
struct SearchTensors {
  SearchTensors(ovraDataType_t dtype, int nlib, int d, int nq, int nk)
      : lib(dtype, {nlib, d}),
        query(dtype, {nq, d}),
        distance(OVRA_DTYPE_FLOAT, {nq, nk}),
        index(OVRA_DTYPE_INT32, {nq, nk}),
        lib_mem(size_t(nlib) * d * dtypeSize(dtype)),
        query_mem(size_t(nq) * d * dtypeSize(dtype)),
        distance_mem(size_t(nq) * nk * 4),
        index_mem(size_t(nq) * nk * 4) {}
  Tensor lib, query, distance, index;
  DeviceBuffer lib_mem, query_mem, distance_mem, index_mem, workspace;
};


// ---- one call from scratch (dry by default) --------------------------------------------
// One call, valid by default for the path under test; cases change fields.
struct Call {
  std::string model = "QDX370";
  int cluster_limit = 8;
  int cores = -1;  // cores per cluster attribute; -1 keeps the model's
  int lram = -1;   // LRAM attribute; -1 keeps the model's
  int mode = 0;
  bool direct = false;  // ovraFlatSearch (single-kernel L2) instead of the v2 entry
  ovraDataType_t lib_dt = OVRA_DTYPE_FLOAT, query_dt = OVRA_DTYPE_FLOAT;
  ovraDataType_t distance_dt = OVRA_DTYPE_FLOAT, index_dt = OVRA_DTYPE_INT32;
  std::vector<int> lib_dims{100, 16}, query_dims{4, 16}, distance_dims{4, 10}, index_dims{4, 10};
  bool null_handle = false, null_lib_desc = false, null_query_desc = false, null_distance_desc = false,
       null_index_desc = false, null_flat_desc = false;
  bool null_lib = false, null_query = false, null_distance = false, null_index = false;
  bool null_workspace = false;
  long long workspace_delta = 0;  // bytes added to the queried size
  long long workspace_size = -1;  // >= 0: this size instead
  ovraStatus_t query_status = OVRA_STATUS_SUCCESS;  // what the path's workspace query answers
};

inline Call twoStage() {
  Call c;
  c.cluster_limit = 6;
  c.lib_dims = {2049, 16};
  return c;
}

inline Call innerProduct() {
  Call c;
  c.mode = 1;
  c.cluster_limit = 4;
  c.lib_dims = {1000, 256};
  c.query_dims = {4, 256};
  return c;
}

struct Outcome {
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  std::string log;  // this call's lines only
  std::vector<emu::LaunchRecord> launches;
  size_t workspace_size = 0;  // what the path's workspace query answered
  vuskQueue_t queue = nullptr;  // the handle's
};

// Sets up the device, a handle and the descriptors, queries the workspace and
// makes the call in dry mode (launches validated and logged, nothing runs).
// The dry runtime checks only that each pointer starts inside a live block,
// so one block holds the start of every buffer and of every chunk slice.
inline Outcome runCall(const Call& c) {
  Outcome out;
  EXPECT_TRUE(emu::setDevices({c.model}));
  EXPECT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  if (c.cores >= 0) {
    EXPECT_TRUE(emu::setDeviceAttribute(0, 518, c.cores));
  }
  if (c.lram >= 0) {
    EXPECT_TRUE(emu::setDeviceAttribute(0, 770, c.lram));
  }
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  ovraFlatSearchDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraCreateFlatSearchDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetFlatSearchDescriptor(desc, static_cast<ovraDistanceMode_t>(c.mode)), OVRA_STATUS_SUCCESS);
  ovraGetQueue(handle, &out.queue);
  {
    Tensor lib(c.lib_dt, c.lib_dims), query(c.query_dt, c.query_dims);
    Tensor distance(c.distance_dt, c.distance_dims), index(c.index_dt, c.index_dims);
    const ovraStatus_t query_status =
        c.direct ? ovraGetFlatSearchWorkspaceSize(handle, lib.desc(), distance.desc(), index.desc(), &out.workspace_size)
                 : ovraGetFlatSearchWorkspaceSize_v2(handle, desc, lib.desc(), distance.desc(), index.desc(),
                                                            &out.workspace_size);
    EXPECT_EQ(query_status, c.query_status);
    const size_t ws_size = c.workspace_size >= 0
                               ? static_cast<size_t>(c.workspace_size)
                               : static_cast<size_t>(static_cast<long long>(out.workspace_size) + c.workspace_delta);
    constexpr size_t kSlot = size_t(1) << 20;
    DeviceBuffer block(5 * kSlot + out.workspace_size);
    char* base = static_cast<char*>(block.get());
    ovraTensorDescriptor_t ld = c.null_lib_desc ? nullptr : lib.desc(), qd = c.null_query_desc ? nullptr : query.desc();
    ovraTensorDescriptor_t dd = c.null_distance_desc ? nullptr : distance.desc();
    ovraTensorDescriptor_t id = c.null_index_desc ? nullptr : index.desc();
    ovraHandle_t h = c.null_handle ? nullptr : handle;
    const void* lp = c.null_lib ? nullptr : base;
    const void* qp = c.null_query ? nullptr : base + kSlot;
    void* dp = c.null_distance ? nullptr : base + 2 * kSlot;
    void* ip = c.null_index ? nullptr : base + 3 * kSlot;
    void* ws = c.null_workspace ? nullptr : base + 4 * kSlot;
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture capture;
    out.status = c.direct ? ovraFlatSearch(h, ld, lp, qd, qp, ws, ws_size, dd, dp, id, ip)
                          : ovraFlatSearch_v2(h, c.null_flat_desc ? nullptr : desc, ld, lp, qd, qp, dd, dp, id,
                                                     ip, ws, ws_size);
    out.log = capture.text();
    out.launches = emu::launchLog();
  }
  ovraDestroyFlatSearchDescriptor(desc);
  ovraDestroy(handle);
  return out;
}

}  // namespace flat_search_test

#endif  // OVRA_TESTS_KERNELS_FLAT_SEARCH_FLAT_SEARCH_TEST_UTIL_H_
