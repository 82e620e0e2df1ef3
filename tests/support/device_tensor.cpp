/*
 * Host-side helpers for operator tests on the emulated device. DeviceTensor allocates device
 * memory sized from its dims and element type, rounds values through roundTo on upload, and
 * decodes raw bytes on download, so download returns exactly the rounded values. fillUniform
 * generates values, uploads them and returns them. Descriptor holds only a tensor descriptor,
 * diff1 and diff2 compare a result with a reference, and DeviceTest resets the emulator around
 * each test and holds a handle.
 */
#include "support/device_tensor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "emu_control.h"
#include "kesh_types.h"

namespace ovra_test {

size_t sizeOf(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_FLOAT:
    case OVRA_DTYPE_INT32: return 4;
    case OVRA_DTYPE_HALF:
    case OVRA_DTYPE_BFLOAT16:
    case OVRA_DTYPE_INT16: return 2;
    // Every other type, the one-byte ones included, counts as one byte.
    default: return 1;
  }
}

namespace {

template <typename T>
double saturate(double x) {
  // nearbyint uses the current rounding mode, to nearest even by default (2.5 gives 2, 3.5 gives
  // 4); the clamp then maps 300 to 127 and -200 to -128 for int8_t, and negatives to 0 for
  // uint8_t.
  const double r = std::nearbyint(x);
  return std::min<double>(std::max<double>(r, std::numeric_limits<T>::min()), std::numeric_limits<T>::max());
}

}  // namespace

double roundTo(ovraDataType_t dtype, double x) {
  // The floating types round from this narrowed float, while the integer cases use the unnarrowed
  // x; the default branch maps any nonzero value, such as 0.3, to 1.
  const float f = static_cast<float>(x);
  switch (dtype) {
    case OVRA_DTYPE_HALF: return kesh::halfBitsToFloat(kesh::floatToHalfBits(f));
    case OVRA_DTYPE_BFLOAT16: return kesh::bfloat16BitsToFloat(kesh::floatToBfloat16Bits(f));
    case OVRA_DTYPE_FLOAT: return f;
    case OVRA_DTYPE_INT32: return saturate<int32_t>(x);
    case OVRA_DTYPE_INT16: return saturate<int16_t>(x);
    case OVRA_DTYPE_INT8: return saturate<int8_t>(x);
    case OVRA_DTYPE_UINT8: return saturate<uint8_t>(x);
    default: return x != 0 ? 1.0 : 0.0;
  }
}

DeviceTensor::DeviceTensor(ovraDataType_t type, std::vector<int64_t> d) : dtype(type), dims(std::move(d)) {
  // elements_ starts at 1, so empty dims give one element and dims {2, 0, 3} give zero.
  for (int64_t v : dims) elements_ *= static_cast<size_t>(v);
  EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()),
            OVRA_STATUS_SUCCESS);
  // At least one byte is requested, so a zero-element tensor still gets an allocation.
  EXPECT_EQ(vuskMalloc(&ptr, std::max<size_t>(bytes(), 1)), vuskSuccess);
}

DeviceTensor::~DeviceTensor() {
  vuskFree(ptr);
  ovraDestroyTensorDescriptor(desc);
}

void DeviceTensor::upload(const std::vector<double>& values) {
  // ASSERT_EQ returns from this function on a size mismatch, so nothing is uploaded.
  ASSERT_EQ(values.size(), elements_);
  const size_t size = sizeOf(dtype);
  std::vector<unsigned char> raw(bytes());
  for (size_t i = 0; i < elements_; ++i) {
    // Rounding first keeps the casts below in range: 200 for INT8 becomes 127 before the cast.
    const double v = roundTo(dtype, values[i]);
    unsigned char* at = &raw[size * i];
    switch (dtype) {
      case OVRA_DTYPE_FLOAT: {
        const float f = static_cast<float>(v);
        std::memcpy(at, &f, 4);
        break;
      }
      case OVRA_DTYPE_HALF:
      case OVRA_DTYPE_BFLOAT16: {
        const float f = static_cast<float>(v);
        const uint16_t b = dtype == OVRA_DTYPE_HALF ? kesh::floatToHalfBits(f) : kesh::floatToBfloat16Bits(f);
        std::memcpy(at, &b, 2);
        break;
      }
      case OVRA_DTYPE_INT32: {
        const int32_t x = static_cast<int32_t>(v);
        std::memcpy(at, &x, 4);
        break;
      }
      case OVRA_DTYPE_INT16: {
        const int16_t x = static_cast<int16_t>(v);
        std::memcpy(at, &x, 2);
        break;
      }
      // Stores the two's complement byte: -1 becomes 0xFF, which download reads back as -1.
      case OVRA_DTYPE_INT8: *at = static_cast<unsigned char>(static_cast<int8_t>(v)); break;
      // Covers UINT8 and BOOL, whose rounded values are already 0 to 255, or 0 and 1.
      default: *at = static_cast<unsigned char>(v); break;
    }
  }
  // A zero-element tensor copies nothing to the device.
  if (!raw.empty()) {
    ASSERT_EQ(vuskMemcpy(ptr, raw.data(), raw.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  }
}

std::vector<double> DeviceTensor::download() const {
  const size_t size = sizeOf(dtype);
  std::vector<unsigned char> raw(bytes());
  if (!raw.empty()) {
    EXPECT_EQ(vuskMemcpy(raw.data(), ptr, raw.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  }
  std::vector<double> out(elements_);
  for (size_t i = 0; i < elements_; ++i) {
    const unsigned char* at = &raw[size * i];
    switch (dtype) {
      case OVRA_DTYPE_FLOAT: {
        float f;
        std::memcpy(&f, at, 4);
        out[i] = f;
        break;
      }
      case OVRA_DTYPE_HALF:
      case OVRA_DTYPE_BFLOAT16: {
        uint16_t b;
        std::memcpy(&b, at, 2);
        out[i] = dtype == OVRA_DTYPE_HALF ? kesh::halfBitsToFloat(b) : kesh::bfloat16BitsToFloat(b);
        break;
      }
      case OVRA_DTYPE_INT32: {
        int32_t x;
        std::memcpy(&x, at, 4);
        out[i] = x;
        break;
      }
      case OVRA_DTYPE_INT16: {
        int16_t x;
        std::memcpy(&x, at, 2);
        out[i] = x;
        break;
      }
      case OVRA_DTYPE_INT8: out[i] = static_cast<int8_t>(*at); break;
      default: out[i] = *at; break;
    }
  }
  return out;
}

std::vector<double> DeviceTensor::fillUniform(uint32_t seed, double lo, double hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(lo, hi);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // In flag mode hi acts as the probability of a 1: hi 0.25 gives about one element in four set.
  const bool flags = (dtype == OVRA_DTYPE_BOOL || dtype == OVRA_DTYPE_UINT8) && lo == 0 && hi <= 1;
  std::vector<double> v(elements_);
  for (double& x : v) x = flags ? (unit(gen) < hi ? 1.0 : 0.0) : roundTo(dtype, dist(gen));
  upload(v);
  return v;
}

Descriptor::Descriptor(ovraDataType_t dtype, std::vector<int64_t> dims, ovraTensorLayout_t layout) {
  EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTensorDescriptor_v2(desc, layout, dtype, static_cast<int>(dims.size()), dims.data()),
            OVRA_STATUS_SUCCESS);
}

Descriptor::~Descriptor() { ovraDestroyTensorDescriptor(desc); }

// Sum of absolute errors over the sum of absolute references: got {1, 3} and want {2, 2} give 2 /
// 4 = 0.5. An all-zero want leaves the plain absolute sum; want needs at least got.size() entries.
double diff1(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += std::fabs(got[i] - want[i]);
    den += std::fabs(want[i]);
  }
  return den > 0 ? num / den : num;
}

// For got {1, 3} and want {2, 2}: num 2, den 8, and the result is sqrt(0.25) = 0.5; an all-zero
// want gives the plain root of the squared errors.
double diff2(const std::vector<double>& got, const std::vector<double>& want) {
  double num = 0, den = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    num += (got[i] - want[i]) * (got[i] - want[i]);
    den += want[i] * want[i];
  }
  return den > 0 ? std::sqrt(num / den) : std::sqrt(num);
}

void DeviceTest::SetUp() {
  // The reset comes before ovraCreate so the handle sees a fresh device; TearDown destroys the
  // handle before resetting again.
  emu::reset();
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
}

void DeviceTest::TearDown() {
  ovraDestroy(handle);
  emu::reset();
}

// Fails the test at once when the emulator rejects the model name for device 0.
void DeviceTest::useModel(const std::string& model) { ASSERT_TRUE(emu::setDeviceModel(0, model)); }

}  // namespace ovra_test
