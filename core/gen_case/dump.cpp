// Tensor data dumps: value or hex lines inside the case file, binary data files
// beside it, and the output files written when a recorded call ends.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>

#include "core/gen_case/gen_case.h"
#include "core/gen_case/gen_case_internal.h"

namespace ovra_extra {
namespace gen_case {

namespace {

// How one data-type code is printed as value lines.
enum class Read { I8, U8, I16, U16, I32, U32, I64, U64, Half, F32, F64 };
// Describes how one element type is printed: key is the field name written before each value, read
// picks how the bytes are decoded, and per_element scales the element count into the number of
// printed values.
struct ValueFormat {
  const char* key;
  Read read;
  int per_element;  // values per element
};

// Maps a data-type code to its print format; any code not listed falls to signed 8-bit. Codes 5,
// 15 and 16 print two values per element, so a tensor of 3 elements gives 6 value lines, still
// capped by the copied bytes in dumpDataFile.
ValueFormat valueFormat(int code) {
  switch (code) {
    case 1: return {"value_f", Read::Half, 1};
    case 2: return {"value_f", Read::F32, 1};
    case 4: return {"value_i", Read::I16, 1};
    case 5: return {"value_i", Read::I16, 2};
    case 6: return {"value_i", Read::I32, 1};
    case 7: return {"value_ui", Read::U8, 1};
    case 9: return {"value_l", Read::I64, 1};
    case 11: return {"value_ui", Read::U32, 1};
    case 12: return {"value_ul", Read::U64, 1};
    case 13: return {"value_ui", Read::U16, 1};
    case 14: return {"value_f", Read::F64, 1};
    case 15: return {"value_f", Read::Half, 2};
    case 16: return {"value_f", Read::F32, 2};
    case 17: return {"value_ui", Read::U16, 1};
    default: return {"value_i", Read::I8, 1};  // 0, 3, 8, 10, 18 and above
  }
}

// Bytes read for one printed value, matching the type that at<> reads for each Read case; the
// default covers I64, U64 and F64 at 8 bytes. dumpDataFile divides the copied bytes by this width
// to cap how many values it reads.
size_t widthOf(Read r) {
  switch (r) {
    case Read::I8:
    case Read::U8: return 1;
    case Read::I16:
    case Read::U16:
    case Read::Half: return 2;
    case Read::I32:
    case Read::U32:
    case Read::F32: return 4;
    default: return 8;
  }
}

// Reads the i-th T from the byte buffer through memcpy, so the buffer needs no alignment for T.
template <typename T>
T at(const unsigned char* host, uint64_t i) {
  T v;
  std::memcpy(&v, host + i * sizeof(T), sizeof(T));
  return v;
}

// Formats one value; %.9g for float and %.17g for double print enough digits to read the same
// value back. Half values are read as 16-bit raw bits and converted to float before printing.
std::string valueText(Read r, const unsigned char* host, uint64_t i) {
  char buf[128];
  switch (r) {
    case Read::I8: std::snprintf(buf, sizeof(buf), "%d", at<int8_t>(host, i)); break;
    case Read::U8: std::snprintf(buf, sizeof(buf), "%d", at<uint8_t>(host, i)); break;
    case Read::I16: std::snprintf(buf, sizeof(buf), "%d", at<int16_t>(host, i)); break;
    case Read::U16: std::snprintf(buf, sizeof(buf), "%d", at<uint16_t>(host, i)); break;
    case Read::I32: std::snprintf(buf, sizeof(buf), "%d", at<int32_t>(host, i)); break;
    case Read::U32: std::snprintf(buf, sizeof(buf), "%u", at<uint32_t>(host, i)); break;
    case Read::I64: std::snprintf(buf, sizeof(buf), "%ld", static_cast<long>(at<int64_t>(host, i))); break;
    case Read::U64:
      std::snprintf(buf, sizeof(buf), "%lu", static_cast<unsigned long>(at<uint64_t>(host, i)));
      break;
    case Read::Half: std::snprintf(buf, sizeof(buf), "%f", castHalfToFloat32(at<int16_t>(host, i))); break;
    case Read::F32: std::snprintf(buf, sizeof(buf), "%.9g", at<float>(host, i)); break;
    case Read::F64: std::snprintf(buf, sizeof(buf), "%.17g", at<double>(host, i)); break;
  }
  return buf;
}

// Codes whose values become value_h lines when dump_data_ is 2; every other code keeps its decimal
// value lines.
bool hexCode(int code) { return code == 1 || code == 2 || code == 14 || code == 15 || code == 16 || code == 17; }

// A null descriptor gives OVRA_DTYPE_INVALID without querying the library.
ovraDataType_t dtypeOf(ovraTensorStruct* desc) {
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  if (desc != nullptr) ovraGetTensorDescriptor(desc, nullptr, &dtype, nullptr, nullptr);
  return dtype;
}

// Waits for the handle's queue; logs `error_text` when that fails.
bool syncQueue(ovraContext* handle, const char* error_text) {
  vuskQueue_t queue = nullptr;
  // The checks run in order, so a null handle fails before any queue is fetched or synced.
  if (handle == nullptr || ovraGetQueue(handle, &queue) != OVRA_STATUS_SUCCESS || vuskQueueSync(queue) != 0) {
    detail::logError(error_text);
    return false;
  }
  return true;
}

void writeBinary(const std::string& path, const unsigned char* host, size_t bytes) {
  // A file that cannot be created or written is left missing or short.
  std::ofstream f(path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!f.is_open()) return;
  f.write(reinterpret_cast<const char*>(host), static_cast<std::streamsize>(bytes));
}

// For example, stem "case", index 2 and OUTPUT give "case_data2_output".
std::string dataFileName(const std::string& stem, int index, DATASTATE state) {
  return stem + "_data" + std::to_string(index) + "_" + (state == INPUT ? "input" : "output");
}

// Bytes of a record's span, or false when the span is negative or overflows.
bool spanBytes(int64_t count, size_t size, size_t* bytes) {
  if (count < 0) return false;
  // The sign check comes first so the cast to unsigned cannot turn a negative count into a huge
  // one; a count of 0 gives 0 bytes and true.
  return !__builtin_mul_overflow(static_cast<uint64_t>(count), static_cast<uint64_t>(size), bytes);
}

}  // namespace

// Returns 0 for an index out of range and -1 on overflow. For a strided shape the count becomes
// the span 1 + sum of (dim - 1) * stride. For example, dims {2, 3} with strides {4, 1} give
// product 6 but span 1 + 4 + 2 = 7. A count of 1 skips the span, and any zero dim gives 0.
int64_t PbNode::getTensorSize(int index) const {
  if (index < 0 || index >= static_cast<int>(tensors.size())) return 0;
  const detail::DescShape shape = detail::readShape(tensors[index].desc);
  int64_t count = 1;
  for (int64_t d : shape.dims) {
    if (__builtin_mul_overflow(count, d, &count)) return -1;
  }
  if (count != 1 && detail::isStrided(shape)) {
    // Span from the first to the last element, gaps included.
    int64_t span = 1;
    for (size_t i = 0; i < shape.dims.size(); ++i) {
      if (shape.dims[i] == 0) return 0;
      int64_t step = 0;
      if (__builtin_mul_overflow(shape.dims[i] - 1, shape.strides[i], &step) ||
          __builtin_add_overflow(span, step, &span)) {
        return -1;
      }
    }
    count = span;
  }
  return count;
}

// Allocates at least one byte, so a zero-span tensor still yields a non-null buffer with no copy
// made. Every failure logs an Error line and returns null.
std::unique_ptr<unsigned char[]> PbNode::getDeviceData(int index) const {
  if (index < 0 || index >= static_cast<int>(tensors.size())) return nullptr;
  const TensorNode& t = tensors[index];
  const size_t size = detail::elementSize(dtypeOf(t.desc));
  size_t bytes = 0;
  if (!spanBytes(getTensorSize(index), size, &bytes)) {
    detail::logError("[gen_case] Dump data failed! tensor span of \"" + t.name + "\" is out of range.");
    return nullptr;
  }
  std::unique_ptr<unsigned char[]> host(new (std::nothrow) unsigned char[bytes == 0 ? 1 : bytes]);
  if (!host) {
    detail::logError("[gen_case] Dump data failed! host allocation of " + std::to_string(bytes) + " byte failed.");
    return nullptr;
  }
  if (bytes != 0 && vuskMemcpy(host.get(), t.device_ptr, bytes, VUSK_MEM_TRANS_DIR_DEV2HOST) != 0) {
    detail::logError("[gen_case] Dump data failed! vuskMemcpy data size is " + std::to_string(bytes) + " byte.");
    return nullptr;
  }
  return host;
}

// Codes 1, 15 and 17 print as 16-bit hex and code 14 as 64-bit; every other code prints as 32-bit.
// The index counts units of that width.
std::string PbNode::get_data_hex_string(ovraDataType_t dtype, const void* host, uint64_t index) const {
  const auto* p = static_cast<const unsigned char*>(host);
  char buf[32];
  const int code = static_cast<int>(dtype);
  if (code == 1 || code == 15 || code == 17) {
    std::snprintf(buf, sizeof(buf), "\"%x\"", static_cast<unsigned>(at<uint16_t>(p, index)));
  } else if (code == 14) {
    std::snprintf(buf, sizeof(buf), "\"%" PRIx64 "\"", at<uint64_t>(p, index));
  } else {
    std::snprintf(buf, sizeof(buf), "\"%x\"", static_cast<unsigned>(at<uint32_t>(p, index)));
  }
  return buf;
}

void PbNode::dumpDataFile(std::string stem, std::string folder, int index, std::ostream& out, DATASTATE state) {
  // The sync comes before the copy so pending device work on the tensor has finished; a failed
  // sync is logged and the dump still goes on.
  syncQueue(handle, "[gen_case] syncQueue failed");
  std::unique_ptr<unsigned char[]> host;
  int64_t count = 0;
  size_t size = 0;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  detail::guarded([&] {
    count = getTensorSize(index);
    dtype = dtypeOf(tensors[index].desc);
    size = detail::elementSize(dtype);
    host = getDeviceData(index);
  });
  const std::string name = dataFileName(stem, index, state);
  size_t bytes = 0;
  // A failed copy or an out-of-range span writes the tensor's random-data text instead of its
  // data.
  if (!host || !spanBytes(count, size, &bytes)) {
    out << get_tensor_random_string(index);
    return;
  }
  // Output tensors get only their path line here; dumpOutputFile writes those files when the call
  // ends.
  if (state != INPUT) {
    out << "  path: \"" << name << "\"\n";
    return;
  }
  // With dump_data_file_ set to 1, input data goes to a binary file in the folder, and the case
  // file names it.
  if (dump_data_file_ == 1) {
    out << "  path: \"" << name << "\"\n";
    writeBinary(folder + "/" + name, host.get(), bytes);
    return;
  }
  const int code = static_cast<int>(dtype);
  const ValueFormat fmt = valueFormat(code);
  const bool hex = dump_data_ == 2 && hexCode(code);
  // Never read past the copy, whatever size the base library gives the type.
  uint64_t n = static_cast<uint64_t>(count) * fmt.per_element;
  const uint64_t fits = bytes / widthOf(fmt.read);
  if (n > fits) n = fits;
  for (uint64_t i = 0; i < n; ++i) {
    if (hex) {
      out << "  value_h: " << get_data_hex_string(dtype, host.get(), i) << "\n";
    } else {
      out << "  " << fmt.key << ": " << valueText(fmt.read, host.get(), i) << "\n";
    }
  }
}

// Skipped unless the op is selected by the mask and output dumping is on. Only tensors that are
// not inputs and have a device pointer are written, and a failed sync skips just that tensor.
void PbNode::dumpOutputFile() {
  if (getOpNameMask(op_name_, op_name) <= 0 || dump_data_output_ == 0) return;
  for (size_t i = 0; i < tensors.size(); ++i) {
    const TensorNode& t = tensors[i];
    if (t.is_input || t.device_ptr == nullptr) continue;
    if (!syncQueue(handle, "[gen_case] syncQueue failed!")) continue;
    detail::guarded([&] {
      // A call that wrote no case file (summary mode) still gets names of its own.
      if (file_name.empty()) file_name = getFileName();
      const std::string folder = getFolderName();
      const int index = static_cast<int>(i);
      std::unique_ptr<unsigned char[]> host = getDeviceData(index);
      size_t bytes = 0;
      if (host && spanBytes(getTensorSize(index), detail::elementSize(dtypeOf(t.desc)), &bytes)) {
        writeBinary(folder + "/" + dataFileName(file_name, index, OUTPUT), host.get(), bytes);
      }
    });
  }
}

}  // namespace gen_case
}  // namespace ovra_extra
