// Device code of qdxUnionxTransformerPositionEncoding: the sinusoidal table
// with wavelengths from min_time_scale to max_time_scale, sines and cosines
// concatenated or interleaved. Semantics: docs/kernels.md ("Position encoding").
#include <cmath>
#include <cstdint>

#include "core/device_code.h"
#include "core/device/loads_stores.h"
#include "kernels/transformer_position_encoding/transformer_position_encoding.h"

namespace {

using namespace ovra_extra::device;

// Row p, column block i holds sin and cos of p / timescale_i. Continuous layout puts the sines in
// columns 0 .. n-1 and the cosines in n .. 2n-1. Interleaved layout puts them at 2i and 2i + 1.
// Example: width 8 and i = 1 give columns 1 and 5, or 2 and 3 when interleaved.
template <typename T>
void table(T* out, int64_t length, int64_t width, double min_scale, double max_scale, bool interleaved) {
  const int64_t n = width / 2;
  // Spaces the timescales evenly in log scale from min to max. Example: min 1, max 10000 and n 4
  // give log_step = ln(10000) / 3, so i = 3 gives exp(ln 10000) = max.
  const double log_step = std::log(max_scale / min_scale) / static_cast<double>(n - 1);
  // Positions are split into disjoint ranges [p0, p1), so no row is written by two workers.
  ovra_extra::device::parallelFor(length, 64, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p)
      for (int64_t i = 0; i < n; ++i) {
        // p / timescale_i with timescale_i = min * (max / min)^(i / (n - 1)).
        const double angle = static_cast<double>(p) / (min_scale * std::exp(static_cast<double>(i) * log_step));
        // With width == 2n, the two stores per i cover each of the 2n columns of row p exactly
        // once.
        storeSum(out, p * width + (interleaved ? 2 * i : i), std::sin(angle));
        storeSum(out, p * width + (interleaved ? 2 * i + 1 : n + i), std::cos(angle));
      }
  });
}

// Repeats the host checks on the device side and returns kKernelRefused before any write when a
// check fails.
int positionEncodingDevice(void* output, int length, int embedding_size, float min_time_scale, float max_time_scale,
                           ovraTransformerPositionEncodingMode_t position_encoding_mode,
                           ovraTransformerPositionEncodingConcateMode_t concate_mode, ovraDataType_t dtype) {
  (void)position_encoding_mode;  // both modes write the same table
  if (dtype != OVRA_DTYPE_FLOAT && dtype != OVRA_DTYPE_HALF) return kKernelRefused;
  if (length < 0 || embedding_size < 4 || embedding_size % 2 != 0) return kKernelRefused;
  const size_t size = dtype == OVRA_DTYPE_HALF ? 2 : 4;
  // Verifies that length * embedding_size elements of 2 or 4 bytes lie inside the output buffer.
  // The product is formed in 64 bits.
  if (!spanOk(output, int64_t{length} * embedding_size, size)) return kKernelRefused;
  // Every concate mode other than CONTINUOUS produces the interleaved layout.
  const bool interleaved = concate_mode != POSITION_ENCODING_CONTINUOUS;
  if (dtype == OVRA_DTYPE_FLOAT) {
    table(static_cast<float*>(output), length, embedding_size, min_time_scale, max_time_scale, interleaved);
  } else {
    table(static_cast<half*>(output), length, embedding_size, min_time_scale, max_time_scale, interleaved);
  }
  return kKernelOk;
}

}  // namespace

// Binds the host-side launch name to its parameter list and forwards these arguments.
OVRA_KERNEL_STUB(qdxUnionxTransformerPositionEncoding,
                 (void* output, int length, int embedding_size, float min_time_scale, float max_time_scale,
                  ovraTransformerPositionEncodingMode_t position_encoding_mode,
                  ovraTransformerPositionEncodingConcateMode_t concate_mode, ovraDataType_t dtype),
                 output, length, embedding_size, min_time_scale, max_time_scale, position_encoding_mode,
                 concate_mode, dtype)

#define POSITION_ENCODING_KERNELS(K)                                                                  \
  K("_Z36qdxUnionxTransformerPositionEncodingPviiff37ovraTransformerPositionEncodingMode_t"             \
    "44ovraTransformerPositionEncodingConcateMode_t14ovraDataType_t",                                 \
    qdxUnionxTransformerPositionEncoding, positionEncodingDevice)
OVRA_DEVICE_IMAGE(POSITION_ENCODING_KERNELS)
