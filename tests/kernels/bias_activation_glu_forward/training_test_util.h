#ifndef TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_TEST_UTIL_H_
#define TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_TEST_UTIL_H_
// Shared pieces of the training-fusion tests (header only: every operator's
// folder is a test program of its own): device tensors with descriptors,
// storage rounding, error measures, a device-and-log fixture, launch-log
// argument access, case files and golden files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/child_process.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace training_test {

inline size_t sizeOf(ovraDataType_t dtype) {
  size_t s = 0;
  ovraGetSizeOfDataType(dtype, &s);
  return s;
}

// Storage value of x in dtype, as double (float types; integers as given).
inline double roundTo(ovraDataType_t dtype, double x) {
  const float f = static_cast<float>(x);
  switch (dtype) {
    case OVRA_DTYPE_HALF:
      return kesh::halfBitsToFloat(kesh::floatToHalfBits(f));
    case OVRA_DTYPE_BFLOAT16:
      return kesh::bfloat16BitsToFloat(kesh::floatToBfloat16Bits(f));
    case OVRA_DTYPE_FLOAT:
      return f;
    default:
      return x;
  }
}

// A device tensor with its descriptor. Without strides it is dense; with
// strides (elements, Ex descriptor) the buffer spans every element they reach
// (non-negative strides). Values are rounded to the storage type on upload.
class Tensor {
 public:
  Tensor(ovraDataType_t type, std::vector<int> dims, std::vector<int> strides = {}) : dtype(type), dims_(dims) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    const int n = static_cast<int>(dims.size());
    if (strides.empty()) {
      EXPECT_EQ(ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, n, dims.data()), OVRA_STATUS_SUCCESS);
      strides.assign(dims.size(), 1);
      for (int i = n - 2; i >= 0; --i) strides[i] = strides[i + 1] * dims[i + 1];
    } else {
      EXPECT_EQ(ovraSetTensorDescriptorEx(desc, OVRA_LAYOUT_ARRAY, dtype, n, dims.data(), strides.data()),
                OVRA_STATUS_SUCCESS);
    }
    strides_ = strides;
    span_ = 1;
    bool empty = false;
    for (int i = 0; i < n; ++i) {
      if (dims[i] == 0) empty = true;
      span_ += static_cast<size_t>(std::max(dims[i] - 1, 0)) * static_cast<size_t>(std::max(strides[i], 0));
    }
    if (empty) span_ = 0;
    EXPECT_EQ(vuskMalloc(&ptr, std::max<size_t>(bytes(), 1)), vuskSuccess);
    if (bytes() > 0) {
      EXPECT_EQ(vuskMemset(ptr, 0, bytes()), vuskSuccess);
    }
  }
  ~Tensor() {
    vuskFree(ptr);
    ovraDestroyTensorDescriptor(desc);
  }
  Tensor(const Tensor&) = delete;
  Tensor& operator=(const Tensor&) = delete;

  // Elements of the buffer (the strided span).
  size_t span() const { return span_; }
  size_t bytes() const { return span_ * sizeOf(dtype); }
  const std::vector<int>& dims() const { return dims_; }
  const std::vector<int>& strides() const { return strides_; }

  void upload(const std::vector<double>& values) {
    ASSERT_EQ(values.size(), span_);
    std::vector<unsigned char> raw(bytes());
    const size_t s = sizeOf(dtype);
    for (size_t i = 0; i < span_; ++i) {
      const float f = static_cast<float>(values[i]);
      switch (dtype) {
        case OVRA_DTYPE_FLOAT:
          std::memcpy(&raw[4 * i], &f, 4);
          break;
        case OVRA_DTYPE_HALF:
        case OVRA_DTYPE_BFLOAT16: {
          const uint16_t b = dtype == OVRA_DTYPE_HALF ? kesh::floatToHalfBits(f) : kesh::floatToBfloat16Bits(f);
          std::memcpy(&raw[2 * i], &b, 2);
          break;
        }
        default:
          raw[s * i] = static_cast<unsigned char>(static_cast<int>(values[i]));
          break;
      }
    }
    ASSERT_EQ(vuskMemcpy(ptr, raw.data(), raw.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  }
  std::vector<double> download() const {
    std::vector<unsigned char> raw(bytes());
    EXPECT_EQ(vuskMemcpy(raw.data(), ptr, raw.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
    std::vector<double> out(span_);
    for (size_t i = 0; i < span_; ++i) {
      switch (dtype) {
        case OVRA_DTYPE_FLOAT: {
          float f;
          std::memcpy(&f, &raw[4 * i], 4);
          out[i] = f;
          break;
        }
        case OVRA_DTYPE_HALF:
        case OVRA_DTYPE_BFLOAT16: {
          uint16_t b;
          std::memcpy(&b, &raw[2 * i], 2);
          out[i] = dtype == OVRA_DTYPE_HALF ? kesh::halfBitsToFloat(b) : kesh::bfloat16BitsToFloat(b);
          break;
        }
        default:
          out[i] = raw[sizeOf(dtype) * i];
          break;
      }
    }
    return out;
  }
  // Uniform values in [lo, hi), rounded to the storage type; returns them.
  std::vector<double> fillUniform(uint32_t seed, double lo, double hi) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(lo, hi);
    std::vector<double> v(span_);
    for (double& x : v) x = roundTo(dtype, dist(gen));
    upload(v);
    return v;
  }

  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  ovraDataType_t dtype;

 private:
  std::vector<int> dims_, strides_;
  size_t span_ = 0;
};

// A descriptor without data, owned by the holder: int64 dims (dense), or
// int dims with strides in elements.
class Desc {
 public:
  Desc(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, layout, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
  }
  Desc(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> strides) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTensorDescriptorEx(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data(),
                                        strides.data()),
              OVRA_STATUS_SUCCESS);
  }
  ~Desc() { ovraDestroyTensorDescriptor(desc); }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  ovraTensorDescriptor_t desc = nullptr;
};

// Relative mean absolute error (DIFF1) and relative root-mean-square error (DIFF2).
inline double diff1(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += std::fabs(got[i] - want[i]);
    den += std::fabs(want[i]);
  }
  return den > 0 ? num / den : num;
}
inline double diff2(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}
// Tolerance of both measures per storage type.
inline double tolerance(ovraDataType_t dtype) {
  return dtype == OVRA_DTYPE_FLOAT ? 1e-6 : dtype == OVRA_DTYPE_HALF ? 1e-3 : 8e-3;
}

// The emulated device, a handle, and this thread's log lines with the fixed
// clock; restartLog() drops what was captured so far.
class TrainingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    restartLog();
  }
  void TearDown() override {
    log_.reset();
    quill_extra::setClockForTesting(nullptr);
    ovraDestroy(handle);
    emu::reset();
  }
  void restartLog() {
    log_.reset();
    log_ = std::make_unique<quill_extra::ScopedLogCapture>();
  }
  std::string logText() const { return log_->text(); }
  void useModel(const std::string& model) { ASSERT_TRUE(emu::setDeviceModel(0, model)); }
  // Waits for the handle's queue; returns the status of the kernels run so far.
  vuskError_t sync() {
    vuskQueue_t q = nullptr;
    ovraGetQueue(handle, &q);
    return vuskQueueSync(q);
  }
  // The launches since the last clearLaunchLog.
  static std::vector<emu::LaunchRecord> launches() { return emu::launchLog(); }

  ovraHandle_t handle = nullptr;

 private:
  std::unique_ptr<quill_extra::ScopedLogCapture> log_;
};

// Activation descriptor set to (mode, prefer, approximate).
class Activation {
 public:
  Activation(ovraActivationMode_t mode, ovraActivationPreference_t prefer, bool approximate = false) {
    EXPECT_EQ(ovraCreateActivationDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(
        ovraSetActivationDescriptor(desc, mode, prefer, OVRA_NOT_PROPAGATE_NAN, 0.f, 0, 0.f, 0.f, false, approximate),
        OVRA_STATUS_SUCCESS);
  }
  ~Activation() { ovraDestroyActivationDescriptor(desc); }
  Activation(const Activation&) = delete;
  Activation& operator=(const Activation&) = delete;
  ovraActivationDescriptor_t desc = nullptr;
};

// The launches of dry-mode tests (validated and logged, nothing executed).
class DryLaunchTest : public TrainingTest {
 protected:
  void SetUp() override {
    TrainingTest::SetUp();
    emu::setDryMode(true);
  }
  // The one launch since the last clearLaunchLog.
  static emu::LaunchRecord onlyLaunch() {
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    EXPECT_EQ(log.size(), 1u);
    return log.empty() ? emu::LaunchRecord() : log.front();
  }
};

// One row of a check table: how to spoil a valid call (before its tensors
// are made, and after), and the Error line and status that follow.
template <typename Call, typename Args>
struct CheckRow {
  const char* fault;
  std::function<void(Call&)> on_call;
  std::function<void(Args&)> on_args;
  std::string line;
  ovraStatus_t status;
};

class ChecksTest : public TrainingTest {
 protected:
  void TearDown() override {
    descs_.clear();
    TrainingTest::TearDown();
  }
  // Descriptors without data, owned by the test.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<Desc>(dtype, dims, layout));
    return descs_.back()->desc;
  }
  ovraTensorDescriptor_t descEx(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> strides) {
    descs_.push_back(std::make_unique<Desc>(dtype, dims, strides));
    return descs_.back()->desc;
  }
  // Each row against a fresh valid call from make(call) (a unique_ptr to
  // Args with run(handle)): its own line, its status, no launch.
  template <typename Call, typename Args, typename Make>
  void runRows(const std::vector<CheckRow<Call, Args>>& rows, Make make) {
    for (const CheckRow<Call, Args>& row : rows) {
      SCOPED_TRACE(row.fault);
      Call c;
      if (row.on_call) row.on_call(c);
      std::unique_ptr<Args> a = make(c);
      if (row.on_args) row.on_args(*a);
      restartLog();
      emu::clearLaunchLog();
      EXPECT_EQ(a->run(null_handle_ ? nullptr : handle), row.status);
      EXPECT_EQ(logText(), ovra_test::errorLine(row.line));
      EXPECT_EQ(emu::launchCount(), 0u);
      null_handle_ = false;
    }
  }
  bool null_handle_ = false;  // a row sets it to call with a null handle

 private:
  std::vector<std::unique_ptr<Desc>> descs_;
};

// A kernel registered under its device name with nargs parameters.
inline void expectRegistered(const std::string& name, int nargs) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  const auto it =
      std::find_if(kernels.begin(), kernels.end(), [&](const emu::RegisteredKernel& k) { return k.name == name; });
  ASSERT_NE(it, kernels.end()) << name;
  EXPECT_EQ(it->nargs, nargs) << name;
}
// No registration problem names a kernel containing the fragment.
inline void expectNoRegistrationProblem(const std::string& fragment) {
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find(fragment), std::string::npos) << problem;
}

// A handle on the emulated device in dry mode, for child-process bodies.
struct DryHandle {
  DryHandle() {
    emu::setDryMode(true);
    EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  }
  ~DryHandle() { ovraDestroy(handle); }
  DryHandle(const DryHandle&) = delete;
  DryHandle& operator=(const DryHandle&) = delete;
  ovraHandle_t handle = nullptr;
};

// ---- files (tests/support/files.h) -------------------------------------------------

// Compares the only case file of gen_case/<op> with golden/<name> beside the
// calling test file (GEN_CASE_UPDATE_GOLDEN=1 rewrites it), then removes it.
inline void expectOneCase(const std::string& op, const std::string& test_file, const std::string& name) {
  ovra_test::expectOneCase("gen_case/" + op, ovra_test::goldenPath(test_file, name));
}

// With recording on: a launch the runtime refuses ends the call in
// EXECUTION_FAILED, keeps the call's complete case file and closes its
// nesting level, so that the next call records as an outermost call.
inline void expectFailedLaunchRecorded(const std::function<ovraStatus_t()>& call, const std::string& op) {
  const size_t before = ovra_test::listFiles("gen_case/" + op).size();
  emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
  EXPECT_EQ(call(), OVRA_STATUS_EXECUTION_FAILED);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
  EXPECT_EQ(ovra_test::listFiles("gen_case/" + op).size(), before + 1);
  EXPECT_EQ(call(), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovra_test::listFiles("gen_case/" + op).size(), before + 2);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

// Runs the child-only body "Suite.Name" with recording on; it must pass.
inline void expectRecordingChildPasses(const std::string& body) {
  const ovra_test::ChildResult r = ovra_test::runInChild(body, {{"OVRA_GEN_CASE", "1"}});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

// Lines of a child's output without their time head ("[Vlog]: ...").
inline std::vector<std::string> bodies(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find("] [OVRA] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 9));
  }
  return out;
}

}  // namespace training_test

#endif  // TESTS_KERNELS_BIAS_ACTIVATION_GLU_FORWARD_TRAINING_TEST_UTIL_H_
