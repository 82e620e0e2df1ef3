#ifndef OVRA_TESTS_KERNELS_REDUCE_MEAN_REDUCE_MEAN_TEST_UTIL_H_
#define OVRA_TESTS_KERNELS_REDUCE_MEAN_REDUCE_MEAN_TEST_UTIL_H_
// Reduce-mean tests: one call of the operator from a plain description (on
// the emulated 7R device, dry or executed), element encodings, and the
// double-precision reference written from docs/kernels.md without the
// library's fold or device code.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/reduce_mean/reduce_mean_kernels.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/log_lines.h"

namespace reduce_mean_test {

size_t dtypeSize(ovraDataType_t dtype);

// Fixed-point parameters of a tensor: q stands for (q - offset) * 2^position / scale.
struct Fixed {
  int position = 0;
  float scale = 1.0f;
  int offset = 0;
};

// Storage bytes of real values in dtype (FLOAT, HALF: nearest even; INT8:
// the values are taken as the integers themselves), and back.
std::vector<uint8_t> encode(ovraDataType_t dtype, const std::vector<double>& values);
std::vector<double> decode(ovraDataType_t dtype, const std::vector<uint8_t>& bytes);
// The half nearest to x (ties to even), found without the library's conversions.
double nearestHalf(long double x);

// Reference: output[o] = alpha * mean + beta * previous[o], mean over the
// listed axes (each once) of the real input values, output in row-major order
// of the kept dimensions. previous may be empty when beta is 0.
std::vector<long double> referenceMean(const std::vector<double>& input, const std::vector<int>& dims,
                                       const std::vector<int>& axes, double alpha, double beta,
                                       const std::vector<double>& previous);
// INT8 storage of a real value: round by mode (0 half to even, 1 half up,
// 2 half away from zero), add the offset, saturate.
int quantize(long double value, const Fixed& f, int round_mode);
double dequantize(int q, const Fixed& f);

// One call, valid by default: a FLOAT [2, 3, 4] mean over axis 1 with the
// reduced axis kept, on one 7R2100, dry.
struct Call {
  std::string model = "7R2100";
  int cluster_limit = -1;  // -1 keeps the device's
  int cores = -1;          // cores per cluster attribute (518); -1 keeps the model's
  int lram = -1;           // LRAM attribute (770); -1 keeps the model's
  bool dry = true;
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT, out_dtype = OVRA_DTYPE_INVALID;  // INVALID: as dtype
  std::vector<int> in_dims{2, 3, 4};
  std::vector<int> out_dims{};  // empty: the input's with the axes set to 1
  std::vector<int> axes{1};
  bool set_desc = true;  // false: a descriptor that was never set
  ovraReduceMeanCastMode_t cast_mode = OVRA_REDUCE_MEAN_BYPASS_QUANTIZE;
  Fixed in_fixed, out_fixed;
  ovraQuantizeRoundMode_t round_mode = OVRA_ROUND_HALF_TO_EVEN;
  const float* alpha = nullptr;
  const float* beta = nullptr;
  bool null_handle = false, null_desc = false, null_in_desc = false, null_out_desc = false;
  bool null_input = false, null_output = false, null_workspace = false;
  long long workspace_delta = 0;  // bytes added to the queried size
  long long workspace_size = -1;  // >= 0: this size instead
  // Executed calls: the real input values (INT8: the stored integers) and the
  // output's previous contents; empty means zeros.
  std::vector<double> input;
  std::vector<double> previous;
};

struct Outcome {
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  ovraStatus_t query_status = OVRA_STATUS_INTERNAL_ERROR;
  size_t workspace_size = 0;  // what the query answered
  std::string log;            // this call's lines (the query's not included)
  std::vector<emu::LaunchRecord> launches;
  const char* input = nullptr;  // device addresses of the call
  const char* output = nullptr;
  const void* workspace = nullptr;
  vuskQueue_t queue = nullptr;
  vuskError_t sync = vuskSuccess;  // executed calls: the queue's synchronisation
  std::vector<double> output_values;  // executed calls: decoded output
};

// The default call with another data type, input shape and axes.
Call meanCall(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> axes);

std::vector<int> keptDims(const std::vector<int>& dims, const std::vector<int>& axes);
// Sets up the device, a handle and a descriptor, queries the workspace (the
// query's status and size are in the outcome) and makes the call.
Outcome runCall(const Call& c);

// Base fixture: the emulator reset around each case, this thread's lines captured.
class ReduceMeanTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Error lines built from bodies, in order.
std::string errorLines(const std::vector<std::string>& bodies);

// Decoded launch arguments, for readable expectations.
uint64_t argU(const emu::LaunchRecord& r, size_t i);
const char* argPtr(const emu::LaunchRecord& r, size_t i);
quantizeInfo argQuant(const emu::LaunchRecord& r, size_t i);
// "QDXUnion1ReduceMean2DPipelineMeanValue<float, float>" from a registered name.
std::string kernelOf(const emu::LaunchRecord& r);

}  // namespace reduce_mean_test

#endif  // OVRA_TESTS_KERNELS_REDUCE_MEAN_REDUCE_MEAN_TEST_UTIL_H_
