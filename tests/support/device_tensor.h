#ifndef OVRA_TESTS_SUPPORT_DEVICE_TENSOR_H_
#define OVRA_TESTS_SUPPORT_DEVICE_TENSOR_H_
// Operator tests: tensors on the emulated device with their descriptors,
// storage rounding, the DIFF1/DIFF2 error measures, and a fixture with a
// fresh emulated device and a handle.
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "ovra.h"

namespace ovra_test {

// Element size of the data types tests store (FLOAT, HALF, BFLOAT16, the
// integer types and BOOL).
size_t sizeOf(ovraDataType_t dtype);
// Storage value of x in dtype, as double: half/bfloat16/float round to
// nearest even; integer types round to nearest and saturate; BOOL is 0 or 1.
double roundTo(ovraDataType_t dtype, double x);

// A device tensor with its ARRAY descriptor. Values round to the storage type
// on upload; download() gives them back exactly.
class DeviceTensor {
 public:
  template <typename I, typename = std::enable_if_t<std::is_integral<I>::value>>
  DeviceTensor(ovraDataType_t type, const std::vector<I>& d) : DeviceTensor(type, widen(d)) {}
  DeviceTensor(ovraDataType_t type, std::vector<int64_t> d);
  DeviceTensor(ovraDataType_t type, std::initializer_list<int64_t> d) : DeviceTensor(type, std::vector<int64_t>(d)) {}
  ~DeviceTensor();
  DeviceTensor(const DeviceTensor&) = delete;
  DeviceTensor& operator=(const DeviceTensor&) = delete;

  void upload(const std::vector<double>& values);
  std::vector<double> download() const;
  // Random values in [lo, hi) as stored (BOOL, UINT8 flags: 1 with
  // probability hi when lo is 0 and hi at most 1); returns them.
  std::vector<double> fillUniform(uint32_t seed, double lo, double hi);
  size_t elements() const { return elements_; }
  size_t bytes() const { return elements_ * sizeOf(dtype); }

  ovraTensorDescriptor_t desc = nullptr;
  void* ptr = nullptr;
  ovraDataType_t dtype;
  std::vector<int64_t> dims;

 private:
  template <typename I>
  static std::vector<int64_t> widen(const std::vector<I>& d) {
    return std::vector<int64_t>(d.begin(), d.end());
  }
  size_t elements_ = 1;
};

// A descriptor without data (dims may describe more than any buffer holds).
struct Descriptor {
  Descriptor(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout = OVRA_LAYOUT_ARRAY);
  ~Descriptor();
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ovraTensorDescriptor_t desc = nullptr;
};

// Relative mean absolute error (DIFF1) and relative root-mean-square error (DIFF2).
double diff1(const std::vector<double>& got, const std::vector<double>& want);
double diff2(const std::vector<double>& got, const std::vector<double>& want);

// The emulated device reset around each test, and a handle on device 0.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Switches device 0 to another model (the handle follows its device).
  void useModel(const std::string& model);
  ovraHandle_t handle = nullptr;
};

}  // namespace ovra_test

#endif  // OVRA_TESTS_SUPPORT_DEVICE_TENSOR_H_
