#ifndef TESTS_KERNELS_BERT_PRE_BERT_TEST_UTIL_H_
#define TESTS_KERNELS_BERT_PRE_BERT_TEST_UTIL_H_
// Pieces the BERT pre- and post-processing tests share (header only; the
// floating-point device tensors, the device fixture and the error measures
// come from the fused-norm tests): bare descriptors for odd shapes, integer
// device tensors, the launch log, failed-launch lines and recorded case files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/fuse_layernorm/norm_test_util.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace bert_test {

using norm_test::diff1;
using norm_test::diff2;
using norm_test::roundTo;
using norm_test::Tensor;

// A descriptor without data, for shapes, types and layouts the checks refuse.
class Desc {
 public:
  Desc(ovraDataType_t dtype, std::vector<int> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc_), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTensorDescriptor(desc_, layout, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
  }
  ~Desc() { ovraDestroyTensorDescriptor(desc_); }
  Desc(const Desc&) = delete;
  Desc& operator=(const Desc&) = delete;
  ovraTensorDescriptor_t get() const { return desc_; }

 private:
  ovraTensorDescriptor_t desc_ = nullptr;
};

// Descriptors made by table rows, alive until the test ends.
class DescPool {
 public:
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<Desc>(dtype, std::move(dims), layout));
    return descs_.back()->get();
  }

 private:
  std::vector<std::unique_ptr<Desc>> descs_;
};

// A device tensor of integers (INT32 indices, INT8 or INT16 weights).
template <typename E>
class IntTensor {
 public:
  IntTensor(ovraDataType_t dtype, std::vector<int> dims) : desc_(dtype, dims) {
    for (int d : dims) count_ *= static_cast<size_t>(d);
    EXPECT_EQ(vuskMalloc(&ptr, std::max<size_t>(count_ * sizeof(E), 1)), vuskSuccess);
  }
  ~IntTensor() { vuskFree(ptr); }
  IntTensor(const IntTensor&) = delete;
  IntTensor& operator=(const IntTensor&) = delete;
  void upload(const std::vector<E>& values) {
    ASSERT_EQ(values.size(), count_);
    ASSERT_EQ(vuskMemcpy(ptr, values.data(), count_ * sizeof(E), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  }
  ovraTensorDescriptor_t desc() const { return desc_.get(); }
  void* ptr = nullptr;

 private:
  Desc desc_;
  size_t count_ = 1;
};

// The one launch of a call.
inline emu::LaunchRecord onlyLaunch() {
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  EXPECT_EQ(log.size(), 1u);
  return log.empty() ? emu::LaunchRecord() : log.front();
}

// The Error line of a launch that failed at `site` (a refused configuration
// or a refused launch), with the fixed clock of support/log_lines.h.
inline std::string failedLaunchLine(emu::FaultSite site, const std::string& kernel) {
  return ovra_test::errorLine(
      site == emu::FaultSite::Launch
          ? "Check failed: Found " + std::string(vuskGetErrorStr(vuskErrorUnknown)) + " after invoke kernel " + kernel
          : "Check failed: launch configuration refused (code " + std::to_string(static_cast<int>(vuskErrorUnknown)) +
                ") before invoke kernel " + kernel);
}

inline std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The case files in a recording folder, sorted.
using ovra_test::caseFiles;

// Expects exactly one case file in folder, equal to the golden file (written
// instead when GEN_CASE_UPDATE_GOLDEN is set), and removes it.
inline void expectOneCase(const std::string& folder, const std::string& golden) {
  ovra_test::expectOneCase(folder, std::string(BERT_GOLDEN_DIR) + "/" + golden);
}

}  // namespace bert_test

#endif  // TESTS_KERNELS_BERT_PRE_BERT_TEST_UTIL_H_
