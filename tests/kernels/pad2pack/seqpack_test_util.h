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
#include <cstdio>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace seq_test {

using ovra_test::roundTo;
using ovra_test::sizeOf;

// A device tensor (ovra_test::DeviceTensor) of any layout, optionally a
// strided view: the buffer then holds the view's span. Zeroed at creation.
class Tensor : public ovra_test::DeviceTensor {
 public:
  Tensor(ovraDataType_t type, std::vector<int64_t> view_dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY,
         std::vector<int64_t> strides = {})
      : DeviceTensor(type, strides.empty() ? view_dims : std::vector<int64_t>{spanOf(view_dims, strides)}) {
    const int n = static_cast<int>(view_dims.size());
    if (strides.empty()) {
      EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, layout, type, n, view_dims.data()), OVRA_STATUS_SUCCESS);
    } else {
      EXPECT_EQ(ovraSetTensorDescriptorEx_v2(desc, layout, type, n, view_dims.data(), strides.data()),
                OVRA_STATUS_SUCCESS);
    }
    if (bytes() > 0) vuskMemset(ptr, 0, bytes());
  }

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
  void uploadInts(const std::vector<int>& values) { upload(std::vector<double>(values.begin(), values.end())); }
  std::vector<int> downloadInts() const {
    const std::vector<double> d = download();
    return std::vector<int>(d.begin(), d.end());
  }

 private:
  // Elements from the first to the last one a strided view addresses (0 when empty).
  static int64_t spanOf(const std::vector<int64_t>& dims, const std::vector<int64_t>& strides) {
    int64_t span = 1;
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] == 0) return 0;
      span += (dims[i] - 1) * strides[i];
    }
    return span;
  }
};

// A descriptor without data (ovra_test::Descriptor), optionally strided.
struct Descriptor : ovra_test::Descriptor {
  Descriptor(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY,
             std::vector<int64_t> strides = {})
      : ovra_test::Descriptor(dtype, dims, layout) {
    if (!strides.empty()) {
      EXPECT_EQ(ovraSetTensorDescriptorEx_v2(desc, layout, dtype, static_cast<int>(dims.size()), dims.data(),
                                             strides.data()),
                OVRA_STATUS_SUCCESS);
    }
  }
};

// ovra_test::DeviceTest (the emulated device reset around each test, a
// handle) with this thread's log lines captured under the fixed clock.
class DeviceTest : public ovra_test::DeviceTest {
 protected:
  void SetUp() override {
    quill_extra::setClockForTesting(ovra_test::fixedClock);
    ovra_test::DeviceTest::SetUp();
  }
  void TearDown() override {
    ovra_test::DeviceTest::TearDown();
    quill_extra::setClockForTesting(nullptr);
  }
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
    const std::string all = log_.text();
    const std::string text = all.substr(std::min(consumed_, all.size()));
    consumed_ = all.size();
    return text;
  }

 private:
  quill_extra::ScopedLogCapture log_;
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

// The case files in gen_case/<op> of the working directory, oldest first.
inline std::vector<std::string> caseFiles(const std::string& op) { return ovra_test::caseFiles("gen_case/" + op); }

// The one new case file of op equals golden/<golden> beside the calling test
// source; the file is then removed.
inline void expectOneCase(const std::string& op, const std::string& test_source, const std::string& golden) {
  ovra_test::expectOneCase("gen_case/" + op, ovra_test::goldenPath(test_source, golden));
}

}  // namespace seq_test

#endif  // TESTS_KERNELS_PAD2PACK_SEQPACK_TEST_UTIL_H_
