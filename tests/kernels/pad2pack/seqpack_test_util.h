#ifndef TESTS_KERNELS_PAD2PACK_SEQPACK_TEST_UTIL_H_
#define TESTS_KERNELS_PAD2PACK_SEQPACK_TEST_UTIL_H_
// Shared pieces of the sequence-packing and KV-cache tests (continuation
// indicator, cache concatenation, both sequence conversions): device tensors
// with their descriptors, a fixture with a handle and the captured log, the
// launch log, and the recorded case files compared with golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/log_lines.h"

namespace seq_test {

inline size_t elementSize(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_INT8: return 1;
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_INT16: return 2;
    default: return 4;
  }
}

// Storage value of x in dtype, as double (HALF rounds to nearest even, the
// integer types truncate).
inline double roundTo(ovraDataType_t dtype, double x) {
  switch (dtype) {
    case OVRA_DTYPE_HALF: return kesh::halfBitsToFloat(kesh::floatToHalfBits(static_cast<float>(x)));
    case OVRA_DTYPE_FLOAT: return static_cast<float>(x);
    case OVRA_DTYPE_INT8: return static_cast<signed char>(x);
    case OVRA_DTYPE_INT16: return static_cast<short>(x);
    default: return static_cast<int32_t>(x);
  }
}

// A device tensor and its descriptor. Packed strides unless given; the
// buffer holds the tensor's span (at least one byte).
class Tensor {
 public:
  Tensor(ovraDataType_t type, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY,
         std::vector<int64_t> strides = {})
      : dtype(type), dims_(std::move(dims)) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    const int n = static_cast<int>(dims_.size());
    if (strides.empty()) {
      EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, layout, dtype, n, dims_.data()), OVRA_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(ovraSetTensorDescriptorEx_v2(desc, layout, dtype, n, dims_.data(), strides.data()),
                OVRA_STATUS_SUCCESS);
    }
    // Elements from the first to the last one addressed (all of them when packed).
    int64_t span = 1;
    bool empty = false;
    for (int i = 0; i < n; ++i) {
      empty = empty || dims_[i] == 0;
      span = strides.empty() ? span * dims_[i] : span + (dims_[i] - 1) * strides[i];
    }
    elements_ = empty ? 0 : static_cast<size_t>(span);
    EXPECT_EQ(vuskMalloc(&ptr, std::max<size_t>(bytes(), 1)), vuskSuccess);
    if (bytes() > 0) vuskMemset(ptr, 0, bytes());
  }
  ~Tensor() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  size_t elements() const { return elements_; }
  size_t bytes() const { return elements_ * elementSize(dtype); }

  void uploadBytes(const std::vector<unsigned char>& raw) {
    ASSERT_EQ(raw.size(), bytes());
    if (!raw.empty()) {
      ASSERT_EQ(vuskMemcpy(ptr, raw.data(), raw.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
    }
  }
  std::vector<unsigned char> downloadBytes() const {
    std::vector<unsigned char> raw(bytes());
    if (!raw.empty()) {
      EXPECT_EQ(vuskMemcpy(raw.data(), ptr, raw.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
    }
    return raw;
  }
  // Values converted to the storage type (exactly representable ones stay exact).
  void upload(const std::vector<double>& values) {
    ASSERT_EQ(values.size(), elements_);
    std::vector<unsigned char> raw(bytes());
    const size_t es = elementSize(dtype);
    for (size_t i = 0; i < elements_; ++i) {
      const double v = values[i];
      unsigned char* at = raw.data() + i * es;
      switch (dtype) {
        case OVRA_DTYPE_HALF: {
          const uint16_t b = kesh::floatToHalfBits(static_cast<float>(v));
          std::memcpy(at, &b, 2);
          break;
        }
        case OVRA_DTYPE_FLOAT: {
          const float f = static_cast<float>(v);
          std::memcpy(at, &f, 4);
          break;
        }
        case OVRA_DTYPE_INT8: {
          const signed char c = static_cast<signed char>(v);
          std::memcpy(at, &c, 1);
          break;
        }
        case OVRA_DTYPE_INT16: {
          const short s = static_cast<short>(v);
          std::memcpy(at, &s, 2);
          break;
        }
        default: {
          const int32_t x = static_cast<int32_t>(v);
          std::memcpy(at, &x, 4);
        }
      }
    }
    uploadBytes(raw);
  }
  std::vector<double> download() const {
    const std::vector<unsigned char> raw = downloadBytes();
    std::vector<double> out(elements_);
    const size_t es = elementSize(dtype);
    for (size_t i = 0; i < elements_; ++i) {
      const unsigned char* at = raw.data() + i * es;
      switch (dtype) {
        case OVRA_DTYPE_HALF: {
          uint16_t b;
          std::memcpy(&b, at, 2);
          out[i] = kesh::halfBitsToFloat(b);
          break;
        }
        case OVRA_DTYPE_FLOAT: {
          float f;
          std::memcpy(&f, at, 4);
          out[i] = f;
          break;
        }
        case OVRA_DTYPE_INT8: out[i] = static_cast<signed char>(*at); break;
        case OVRA_DTYPE_INT16: {
          short s;
          std::memcpy(&s, at, 2);
          out[i] = s;
          break;
        }
        default: {
          int32_t x;
          std::memcpy(&x, at, 4);
          out[i] = x;
        }
      }
    }
    return out;
  }
  void uploadInts(const std::vector<int>& values) { upload(std::vector<double>(values.begin(), values.end())); }
  std::vector<int> downloadInts() const {
    const std::vector<double> d = download();
    return std::vector<int>(d.begin(), d.end());
  }

  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  ovraDataType_t dtype;

 private:
  std::vector<int64_t> dims_;
  size_t elements_ = 0;
};

// A descriptor without data, for calls that stop at the checks.
struct Descriptor {
  Descriptor(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY,
             std::vector<int64_t> strides = {}) {
    ovraCreateTensorDescriptor(&desc);
    const int n = static_cast<int>(dims.size());
    if (strides.empty()) {
      EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, layout, dtype, n, dims.data()), OVRA_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(ovraSetTensorDescriptorEx_v2(desc, layout, dtype, n, dims.data(), strides.data()),
                OVRA_STATUS_SUCCESS);
    }
  }
  ~Descriptor() { ovraDestroyTensorDescriptor(desc); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ovraTensorDescriptor_t desc = nullptr;
};

// The emulated device (reset around each test), a handle on it, and this
// thread's captured log lines with a fixed clock.
class DeviceTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    emu::reset();
    ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroy(handle);
    emu::reset();
    CapturedLogTest::TearDown();
  }
  // Switches device 0 to another model (the handle follows its device).
  void useModel(const std::string& model) { ASSERT_TRUE(emu::setDeviceModel(0, model)); }
  void sync() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    EXPECT_EQ(vuskQueueSync(queue), vuskSuccess);
  }
  vuskError_t syncStatus() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    return vuskQueueSync(queue);
  }
  // The one launch the call made.
  emu::LaunchRecord onlyLaunch() {
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? emu::LaunchRecord() : log.front();
  }
  // The captured log since the last call, consumed.
  std::string takeLog() {
    const std::string all = logText();
    const std::string text = all.substr(std::min(consumed_, all.size()));
    consumed_ = all.size();
    return text;
  }
  ovraHandle_t handle = nullptr;

 private:
  size_t consumed_ = 0;
};

// The same in dry mode: launches are validated and logged, nothing runs.
class DryDeviceTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
  }
};

// A handle for a child-process body, in dry mode.
struct ChildHandle {
  ChildHandle() {
    emu::setDryMode(true);
    EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  ~ChildHandle() { ovraDestroy(handle); }
  ovraHandle_t handle = nullptr;
};

// ---- launch log ----------------------------------------------------------------

inline std::vector<std::string> launchedKernels() {
  std::vector<std::string> names;
  for (const emu::LaunchRecord& r : emu::launchLog()) names.push_back(r.kernel);
  return names;
}

inline void expectDims(const emu::LaunchRecord& r, vuskFunctionType_t type, uint32_t x, uint32_t y, uint32_t z) {
  EXPECT_EQ(r.type, type) << r.kernel;
  EXPECT_EQ(r.dim.x, x) << r.kernel;
  EXPECT_EQ(r.dim.y, y) << r.kernel;
  EXPECT_EQ(r.dim.z, z) << r.kernel;
}

// Every kernel name is registered once and the runtime found nothing wrong with it.
inline void expectRegistered(const std::vector<std::string>& names, int nargs) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  for (const std::string& name : names) {
    const auto count = std::count_if(kernels.begin(), kernels.end(),
                                     [&](const emu::RegisteredKernel& k) { return k.name == name; });
    EXPECT_EQ(count, 1) << name;
    for (const emu::RegisteredKernel& k : kernels) {
      if (k.name == name) {
        EXPECT_EQ(k.nargs, nargs) << name;
      }
    }
    for (const std::string& problem : emu::registrationProblems()) {
      EXPECT_EQ(problem.find(name), std::string::npos) << problem;
    }
  }
}

// ---- environment cases -----------------------------------------------------------

// Every line of a child's output with the time head removed.
inline std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] [OVRA] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 9));
  }
  return out;
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The case files in gen_case/<op> of the working directory, sorted.
inline std::vector<std::string> caseFiles(const std::string& op) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("gen_case/" + op, ec)) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// The one new case file of op equals golden/<golden> beside the calling test
// source (GEN_CASE_UPDATE_GOLDEN=1 rewrites it); the file is then removed.
inline void expectOneCase(const std::string& op, const std::string& test_source, const std::string& golden) {
  const std::vector<std::string> files = caseFiles(op);
  ASSERT_EQ(files.size(), 1u);
  const std::string text = readAll(files[0]);
  const std::string path = (std::filesystem::path(test_source).parent_path() / "golden" / golden).string();
  if (std::getenv("GEN_CASE_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << text;
  EXPECT_EQ(text, readAll(path)) << "golden file " << golden;
  std::filesystem::remove(files[0]);
}

}  // namespace seq_test

#endif  // TESTS_KERNELS_PAD2PACK_SEQPACK_TEST_UTIL_H_
