#ifndef TESTS_GEN_CASE_GEN_CASE_TEST_UTIL_H_
#define TESTS_GEN_CASE_GEN_CASE_TEST_UTIL_H_
// Shared pieces of the recorder tests: settings saved and restored around a
// case, a scratch recording directory, file helpers, and the fixture call.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/gen_case/gen_case.h"

namespace gc_test {

namespace gc = ovra_extra::gen_case;

// Saves every switch, points the recorder at a fresh scratch directory, and
// restores both at the end.
class RecorderSettings {
 public:
  RecorderSettings();
  ~RecorderSettings();
  const std::string& dir() const { return dir_; }

 private:
  int mode_;
  std::string dir_saved_;
  bool internal_;
  std::string op_name_;
  int data_;
  int output_;
  int file_;
  std::string dir_;
};

std::string readFile(const std::string& path);
bool fileExists(const std::string& path);
// Regular files of a folder, sorted; empty when the folder is missing.
std::vector<std::string> listFiles(const std::string& folder);
// The one case file (.prototxt) of an operator's folder; fails the test otherwise.
std::string onlyCaseFile(const std::string& dir, const std::string& op);
// Golden text from tests/gen_case/golden/<name>.
std::string golden(const std::string& name);
// Compares with a golden file; with GEN_CASE_UPDATE_GOLDEN set in the
// environment it rewrites the file instead (review the diff before committing).
void expectGolden(const std::string& actual, const std::string& name);
// Every occurrence of `from` in `text` replaced by `to`.
std::string replaceAll(std::string text, const std::string& from, const std::string& to);

// A device buffer that frees itself.
struct DeviceBuffer {
  explicit DeviceBuffer(size_t bytes);
  ~DeviceBuffer();
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;
  void upload(const void* host, size_t bytes);
  std::vector<unsigned char> download(size_t bytes) const;
  void* ptr = nullptr;
};

// A small operator call with several tensors and parameters:
//   x   FLOAT  NCHW  [2, 3]                        input, uniform bounds
//   ids INT32  ARRAY [4]                           input
//   h   HALF   ARRAY [2, 2] strides {4, 1}         input, gaussian, position 1,
//                                                  scale 0.25, offset 3, onchip INT16
//   absent     no descriptor, no data              input
//   y   FLOAT  NCHW  [2, 3]                        output, written by the "launch"
// The launch writes y = 2 * x on the handle's queue before the recording
// bracket closes.
class FixtureCall {
 public:
  FixtureCall();
  ~FixtureCall();
  FixtureCall(const FixtureCall&) = delete;
  FixtureCall& operator=(const FixtureCall&) = delete;

  // Runs the call through a GenCaseScope, as an operator does; after_launch
  // runs between the launch and the end of the bracket.
  void run(const std::function<void()>& after_launch = {});
  std::vector<float> x_values() const { return x_host_; }
  std::vector<float> y_values() const;

  ovraHandle_t handle = nullptr;
  ovraTensorDescriptor_t x_desc = nullptr, ids_desc = nullptr, h_desc = nullptr, y_desc = nullptr;

 private:
  std::vector<float> x_host_, y_host_;
  DeviceBuffer x_, ids_, h_, y_;
};

}  // namespace gc_test

#endif  // TESTS_GEN_CASE_GEN_CASE_TEST_UTIL_H_
