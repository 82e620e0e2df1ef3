#ifndef TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
#define TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
// Pieces the tests of the four speech and recommendation operators (CTC
// greedy decoder, DLRM interaction, FSMN, Tacotron2 decoder) share, header
// only. The launch log, failed-launch lines and golden case files come from
// the BERT test helpers (each folder's test.cmake links the fused-norm test
// sources and names its golden folder BERT_GOLDEN_DIR); device tensors,
// error measures and the device fixture from tests/support.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/bert_pre/bert_test_util.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/log_lines.h"

namespace speech_test {

using bert_test::caseFiles;
using bert_test::expectOneCase;
using bert_test::failedLaunchLine;
using bert_test::onlyLaunch;
using bert_test::readAll;
using ovra_test::DeviceTensor;

// Descriptors without data (64-bit dims, so shapes beyond int too), alive
// until the pool goes.
class DescPool {
 public:
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int64_t> dims,
                              ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY) {
    descs_.push_back(std::make_unique<ovra_test::Descriptor>(dtype, std::move(dims), layout));
    return descs_.back()->desc;
  }

 private:
  std::vector<std::unique_ptr<ovra_test::Descriptor>> descs_;
};

// A fresh emulated device in dry mode (launches validated and logged, no
// device code), with the fixed clock of support/log_lines.h.
class DryDeviceTest : public ovra_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    emu::setDryMode(true);
    quill_extra::setClockForTesting(ovra_test::fixedClock);
  }
  void TearDown() override {
    quill_extra::setClockForTesting(nullptr);
    DeviceTest::TearDown();
  }
};

// The kernel is registered under its device name with nargs parameters and
// the stub's address, and nothing went wrong registering it.
inline void expectRegistered(const std::string& name, int nargs, const void* stub) {
  const std::vector<emu::RegisteredKernel> kernels = emu::registeredKernels();
  const auto it = std::find_if(kernels.begin(), kernels.end(),
                               [&](const emu::RegisteredKernel& k) { return k.name == name; });
  ASSERT_NE(it, kernels.end()) << name;
  EXPECT_EQ(it->nargs, nargs) << name;
  EXPECT_EQ(it->stub, stub) << name;
  for (const std::string& problem : emu::registrationProblems())
    EXPECT_EQ(problem.find(name), std::string::npos) << problem;
}

}  // namespace speech_test

#endif  // TESTS_KERNELS_CTC_GREEDY_DECODER_SPEECH_TEST_UTIL_H_
