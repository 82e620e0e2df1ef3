// Reduce-mean test support: encodings, the reference and one call on the
// emulated device.
#include "reduce_mean_test_util.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/logging.h"

namespace reduce_mean_test {

size_t dtypeSize(ovraDataType_t dtype) {
  size_t size = 0;
  ovraGetSizeOfDataType(dtype, &size);
  return size;
}

namespace {

// Real value of a half bit pattern, from its fields.
long double halfValue(uint16_t h) {
  // Bits 10 to 14 are the biased exponent and the low ten bits the fraction; for example 0x3c00
  // has exponent field 15 and fraction 0, so the normal branch gives 1024 * 2^(15-25) = 1.
  const int exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  const long double sign = (h & 0x8000) ? -1.0L : 1.0L;
  if (exp == 31) return mant ? std::numeric_limits<long double>::quiet_NaN() : sign * INFINITY;
  // A zero exponent field means a subnormal or zero, whose value is the fraction times 2^-24 with
  // no implicit leading bit.
  if (exp == 0) return sign * std::ldexp(static_cast<long double>(mant), -24);
  return sign * std::ldexp(static_cast<long double>(mant + 1024), exp - 25);
}

// Bits of the half nearest to x, ties to the even pattern.
uint16_t nearestHalfBits(long double x) {
  // NaN maps to a quiet NaN pattern with the sign bit clear, whatever the sign of the input.
  if (std::isnan(x)) return 0x7e00;
  const uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const long double a = std::fabs(x);
  // Magnitudes at or past the midpoint of 65504 and 65536 round to infinity.
  if (a >= 65520.0L) return sign | 0x7c00;
  uint16_t best = 0;
  long double best_err = INFINITY;
  // Binary search for the largest finite pattern not above a, then compare it with the next.
  uint16_t lo = 0, hi = 0x7bff;
  while (lo < hi) {
    const uint16_t m = static_cast<uint16_t>((lo + hi + 1) / 2);
    if (halfValue(m) <= a) lo = m; else hi = static_cast<uint16_t>(m - 1);
  }
  // lo + 1 can be the infinity pattern only when lo is 0x7bff; its error is then infinite, so
  // 65504 wins because a is below 65520.
  for (uint16_t c : {lo, static_cast<uint16_t>(lo + 1)}) {
    const long double err = std::fabs(halfValue(c) - a);
    // Neighbouring patterns differ in parity, so on equal errors the even one is kept: for 1 +
    // 2^-11, 1.0 and 1 + 2^-10 are equally far and the even pattern of 1.0 is chosen.
    if (err < best_err || (err == best_err && (c & 1) == 0)) {
      best = c;
      best_err = err;
    }
  }
  return sign | best;
}

}  // namespace

double nearestHalf(long double x) { return static_cast<double>(halfValue(nearestHalfBits(x))); }

std::vector<uint8_t> encode(ovraDataType_t dtype, const std::vector<double>& values) {
  std::vector<uint8_t> bytes(values.size() * dtypeSize(dtype));
  for (size_t i = 0; i < values.size(); ++i) {
    if (dtype == OVRA_DTYPE_FLOAT) {
      const float f = static_cast<float>(values[i]);
      std::memcpy(&bytes[i * 4], &f, 4);
    } else if (dtype == OVRA_DTYPE_HALF) {
      const uint16_t h = nearestHalfBits(values[i]);
      std::memcpy(&bytes[i * 2], &h, 2);
    } else {
      // INT8 values are taken as the stored integers, so callers pass values already within -128
      // to 127.
      bytes[i] = static_cast<uint8_t>(static_cast<int8_t>(values[i]));
    }
  }
  return bytes;
}

std::vector<double> decode(ovraDataType_t dtype, const std::vector<uint8_t>& bytes) {
  // The element count is the byte count divided by the element size, so the caller's byte vector
  // fixes how many values come back.
  const size_t n = bytes.size() / dtypeSize(dtype);
  std::vector<double> values(n);
  for (size_t i = 0; i < n; ++i) {
    if (dtype == OVRA_DTYPE_FLOAT) {
      float f;
      std::memcpy(&f, &bytes[i * 4], 4);
      values[i] = f;
    } else if (dtype == OVRA_DTYPE_HALF) {
      uint16_t h;
      std::memcpy(&h, &bytes[i * 2], 2);
      values[i] = static_cast<double>(halfValue(h));
    } else {
      values[i] = static_cast<int8_t>(bytes[i]);
    }
  }
  return values;
}

Call meanCall(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> axes) {
  Call c;
  c.dtype = dtype;
  c.in_dims = std::move(dims);
  c.axes = std::move(axes);
  return c;
}

std::vector<int> keptDims(const std::vector<int>& dims, const std::vector<int>& axes) {
  std::vector<int> out;
  for (size_t i = 0; i < dims.size(); ++i) {
    bool reduced = false;
    // An index listed more than once in axes is still dropped once; for example dims {3, 4, 5}
    // with axes {1} give {3, 5}.
    for (int a : axes) reduced = reduced || a == static_cast<int>(i);
    if (!reduced) out.push_back(dims[i]);
  }
  return out;
}

std::vector<long double> referenceMean(const std::vector<double>& input, const std::vector<int>& dims,
                                       const std::vector<int>& axes, double alpha, double beta,
                                       const std::vector<double>& previous) {
  const size_t rank = dims.size();
  std::vector<bool> reduced(rank, false);
  // Marking axes in a flag vector makes a duplicated axis count once in group, matching the
  // reference's each-axis-once rule.
  for (int a : axes) reduced[static_cast<size_t>(a)] = true;
  size_t out_count = 1, group = 1;
  // group is the product of the reduced extents (the divisor of each mean) and out_count the
  // product of the kept ones; dims {2, 3} with axes {1} give group 3 and out_count 2.
  for (size_t i = 0; i < rank; ++i) (reduced[i] ? group : out_count) *= static_cast<size_t>(dims[i]);
  std::vector<long double> sums(out_count, 0.0L);
  std::vector<size_t> index(rank, 0);
  for (size_t e = 0; e < input.size(); ++e) {
    size_t o = 0;
    for (size_t i = 0; i < rank; ++i)
      if (!reduced[i]) o = o * static_cast<size_t>(dims[i]) + index[i];
    sums[o] += input[e];
    // Odometer step: the last index advances first and carries leftwards, matching the row-major
    // order of input.
    for (size_t i = rank; i-- > 0;) {
      if (++index[i] < static_cast<size_t>(dims[i])) break;
      index[i] = 0;
    }
  }
  for (size_t o = 0; o < out_count; ++o) {
    sums[o] = alpha * (sums[o] / static_cast<long double>(group));
    // previous is read only when beta is nonzero, so it may be empty, and NaN contents never reach
    // the result when beta is 0.
    if (beta != 0.0) sums[o] += static_cast<long double>(beta) * previous[o];
  }
  return sums;
}

int quantize(long double value, const Fixed& f, int round_mode) {
  // The real value becomes value * scale * 2^-position before rounding, the inverse of dequantize.
  long double x = std::ldexp(value * f.scale, -f.position);
  // A NaN real value is stored as the offset.
  if (std::isnan(x)) x = 0;
  long double r;
  if (round_mode == 1) {
    r = std::floor(x + 0.5L);
  } else if (round_mode == 2) {
    r = std::round(x);
  } else {
    // Half to even: -2.5 floors to -3 with fraction 0.5 and -3 is odd, so it becomes -2; 2.5 stays
    // 2. Mode 1 gives 3 and -2, mode 2 gives 3 and -3.
    r = std::floor(x);
    const long double frac = x - r;
    if (frac > 0.5L || (frac == 0.5L && std::fmod(r, 2.0L) != 0)) r += 1;
  }
  r += f.offset;
  // Saturation comes after the offset is added, so the offset can push a value past either bound.
  return static_cast<int>(r < -128 ? -128 : r > 127 ? 127 : r);
}

double dequantize(int q, const Fixed& f) { return std::ldexp(static_cast<double>(q - f.offset), f.position) / f.scale; }

namespace {

struct Descriptor {
  ovraTensorDescriptor_t desc = nullptr;
  Descriptor(ovraDataType_t dtype, const std::vector<int>& dims, const Fixed& f) {
    EXPECT_EQ(ovraCreateTensorDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTensorDescriptor(desc, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTensorDescriptorPositionScaleAndOffset(desc, f.position, f.scale, f.offset), OVRA_STATUS_SUCCESS);
  }
  ~Descriptor() { ovraDestroyTensorDescriptor(desc); }
};

struct Memory {
  void* ptr = nullptr;
  explicit Memory(size_t bytes) { EXPECT_EQ(vuskMalloc(&ptr, bytes), vuskSuccess); }
  ~Memory() { vuskFree(ptr); }
};

size_t count(const std::vector<int>& dims) {
  size_t n = 1;
  for (int d : dims) n *= static_cast<size_t>(d);
  return n;
}

}  // namespace

Outcome runCall(const Call& c) {
  Outcome out;
  // The device model is set on every call; cluster, core and LRAM settings change only when the
  // call gives a value of at least 0.
  EXPECT_TRUE(emu::setDevices({c.model}));
  if (c.cluster_limit >= 0) {
    EXPECT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  }
  if (c.cores >= 0) {
    EXPECT_TRUE(emu::setDeviceAttribute(0, 518, c.cores));
  }
  if (c.lram >= 0) {
    EXPECT_TRUE(emu::setDeviceAttribute(0, 770, c.lram));
  }
  emu::setDryMode(c.dry);
  ovraHandle_t handle = nullptr;
  ovraReduceMeanDescriptor_t desc = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetQuantizeRoundMode(handle, c.round_mode), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraCreateReduceMeanDescriptor(&desc), OVRA_STATUS_SUCCESS);
  if (c.set_desc) {
    EXPECT_EQ(ovraSetReduceMeanDescriptor(desc, c.axes.data(), static_cast<int>(c.axes.size()), OVRA_DTYPE_FLOAT,
                                          OVRA_NOT_PROPAGATE_NAN, c.cast_mode),
              OVRA_STATUS_SUCCESS);
  }
  ovraGetQueue(handle, &out.queue);
  std::vector<int> out_dims = c.out_dims;
  if (out_dims.empty()) {
    out_dims = c.in_dims;
    // Axes outside the rank are skipped here, so a call with a bad axis still gets an output shape
    // and reaches the operator.
    for (int a : c.axes)
      if (a >= 0 && a < static_cast<int>(out_dims.size())) out_dims[static_cast<size_t>(a)] = 1;
  }
  const ovraDataType_t out_dtype = c.out_dtype == OVRA_DTYPE_INVALID ? c.dtype : c.out_dtype;
  {
    Descriptor in_desc(c.dtype, c.in_dims, c.in_fixed), out_desc(out_dtype, out_dims, c.out_fixed);
    {
      quill_extra::ScopedLogCapture quiet;  // the query's own lines are not the call's
      out.query_status = ovraGetReduceMeanOpWorkspaceSize(handle, in_desc.desc, out_desc.desc, desc,
                                                           &out.workspace_size);
    }
    // An explicit size of at least 0 wins; otherwise the queried size plus the signed delta is
    // used, so a delta of -1 gives a buffer one byte short.
    const size_t ws_size = c.workspace_size >= 0
                               ? static_cast<size_t>(c.workspace_size)
                               : static_cast<size_t>(static_cast<long long>(out.workspace_size) + c.workspace_delta);
    const size_t in_bytes = count(c.in_dims) * dtypeSize(c.dtype);
    const size_t out_bytes = count(out_dims) * dtypeSize(out_dtype);
    Memory input(in_bytes), output(out_bytes), workspace(ws_size);
    out.input = static_cast<const char*>(input.ptr);
    out.output = static_cast<const char*>(output.ptr);
    out.workspace = workspace.ptr;
    if (!c.dry) {
      std::vector<double> in_values = c.input;
      // Short or empty input and previous vectors are padded with zeros to the full element counts
      // before encoding.
      in_values.resize(count(c.in_dims), 0.0);
      std::vector<double> prev = c.previous;
      prev.resize(count(out_dims), 0.0);
      const std::vector<uint8_t> in_host = encode(c.dtype, in_values), out_host = encode(out_dtype, prev);
      if (in_bytes) {
        EXPECT_EQ(vuskMemcpy(input.ptr, in_host.data(), in_bytes, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
      }
      if (out_bytes) {
        EXPECT_EQ(vuskMemcpy(output.ptr, out_host.data(), out_bytes, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
      }
    }
    // Clearing the launch log here keeps setup copies and the workspace query out of launches,
    // leaving only the launches of this call.
    emu::clearLaunchLog();
    {
      quill_extra::ScopedLogCapture capture;
      // Each null flag replaces just its own argument, so one argument at a time can be tested as
      // null while the rest stay valid.
      out.status = ovraReduceMean(c.null_handle ? nullptr : handle, c.null_desc ? nullptr : desc,
                                  c.null_workspace ? nullptr : workspace.ptr, ws_size, c.alpha,
                                  c.null_in_desc ? nullptr : in_desc.desc, c.null_input ? nullptr : input.ptr, c.beta,
                                  c.null_out_desc ? nullptr : out_desc.desc, c.null_output ? nullptr : output.ptr);
      out.log = capture.text();
    }
    out.launches = emu::launchLog();
    if (!c.dry) {
      // Executed calls synchronise before reading back, so kernel failures show in sync and the
      // output holds what the kernels wrote.
      out.sync = vuskQueueSync(out.queue);
      std::vector<uint8_t> host(out_bytes);
      if (out_bytes) {
        EXPECT_EQ(vuskMemcpy(host.data(), output.ptr, out_bytes, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
      }
      out.output_values = decode(out_dtype, host);
    }
  }
  ovraDestroyReduceMeanDescriptor(desc);
  ovraDestroy(handle);
  return out;
}

void ReduceMeanTest::SetUp() {
  CapturedLogTest::SetUp();
  // The emulator is reset after the base fixture starts capturing and again before it stops, so no
  // device settings pass between cases.
  emu::reset();
}

void ReduceMeanTest::TearDown() {
  emu::reset();
  CapturedLogTest::TearDown();
}

std::string errorLines(const std::vector<std::string>& bodies) {
  std::string text;
  for (const std::string& b : bodies) text += ovra_test::errorLine(b);
  return text;
}

uint64_t argU(const emu::LaunchRecord& r, size_t i) { return r.args.at(i).u; }
const char* argPtr(const emu::LaunchRecord& r, size_t i) { return static_cast<const char*>(r.args.at(i).ptr); }

quantizeInfo argQuant(const emu::LaunchRecord& r, size_t i) {
  quantizeInfo q{};
  const std::vector<uint8_t>& b = r.args.at(i).bytes;
  EXPECT_EQ(b.size(), sizeof(quantizeInfo));
  // On a size mismatch the expectation fails and a zeroed structure is returned instead of a
  // partial copy.
  if (b.size() == sizeof(quantizeInfo)) std::memcpy(&q, b.data(), sizeof q);
  return q;
}

std::string kernelOf(const emu::LaunchRecord& r) {
  const std::string& m = r.kernel;
  // The first two characters are skipped, then a decimal length is read and that many characters
  // are taken as the kernel name.
  size_t at = 2, len = 0;
  while (at < m.size() && std::isdigit(static_cast<unsigned char>(m[at]))) len = len * 10 + (m[at++] - '0');
  const std::string name = m.substr(at, len);
  const std::string rest = m.substr(at + len);
  // Only the start of the text after the name is compared, mapping the three known argument-type
  // prefixes and giving "?" for any other.
  const char* types = rest.rfind("IDhf", 0) == 0 ? "half, float"
                      : rest.rfind("Iff", 0) == 0 ? "float, float"
                      : rest.rfind("Iaf", 0) == 0 ? "signed char, float"
                                                  : "?";
  return name + "<" + types + ">";
}

}  // namespace reduce_mean_test
