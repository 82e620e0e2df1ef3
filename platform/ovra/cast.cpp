// ovraCastDataType: a kernel of the base library's own device image, launched
// on the handle's queue through the ordinary launch path (so it is validated
// and appears in the launch log like any other kernel).
#include <cstring>

#include "kesh_runtime.h"
#include "ovra.h"

namespace {

// The same string names the kernel in the image table and in the registration, so the two must
// stay identical.
constexpr const char* kCastKernelName = "ovraCastDataTypeKernel";

// Host stub (internal: only this file launches it).
void castKernelStub(const void* input, void* output, int src_type, int dst_type, uint64_t count) {
  // These are the addresses of the stub's own parameters, in the order and sizes that kCastArgs
  // declares.
  void* args[] = {&input, &output, &src_type, &dst_type, &count};
  vuskDim3_t dim;
  vuskFunctionType_t type;
  JXqueue_st* queue;
  // This takes the grid, function type and queue that ovraCastDataType pushed just before calling
  // the stub, so the stub must only be reached right after a successful push.
  __keshPopCallConfiguration(&dim, &type, &queue);
  // The stub's own address is the key registered with __keshRegisterFunction, and that key is how
  // the launch finds castKernelEntry.
  vuskInvokeKernel(reinterpret_cast<const void*>(&castKernelStub), dim, type, args, 0, queue);
}

// Device side: element-wise conversion (the element types share their codes
// with vuskDataType_t).
int castKernelEntry(void** args, const KeshLaunchInfo*) {
  // Each slot holds the address of an argument value, and memcpy reads the scalars without relying
  // on their alignment.
  const void* input = *static_cast<const void* const*>(args[0]);
  void* output = *static_cast<void**>(args[1]);
  int src_type, dst_type;
  uint64_t count;
  std::memcpy(&src_type, args[2], sizeof src_type);
  std::memcpy(&dst_type, args[3], sizeof dst_type);
  std::memcpy(&count, args[4], sizeof count);
  // For example, count = 3 * 2^30 + 5 gives four calls with 2^30, 2^30, 2^30 and 5 elements.
  const size_t kChunk = 1 << 30;  // vuskCastDataType counts in int
  size_t in_size = 0, out_size = 0;
  // The statuses are not checked. For the six casts that ovraCastDataType allows, the element
  // sizes are 2 or 4 bytes.
  ovraGetSizeOfDataType(static_cast<ovraDataType_t>(src_type), &in_size);
  ovraGetSizeOfDataType(static_cast<ovraDataType_t>(dst_type), &out_size);
  for (uint64_t done = 0; done < count; done += kChunk) {
    const int n = static_cast<int>(count - done < kChunk ? count - done : kChunk);
    // Offsets are in bytes: elements already done times element size. The first failing chunk ends
    // the kernel with 1, and earlier chunks stay converted.
    if (vuskCastDataType(static_cast<const char*>(input) + done * in_size, static_cast<vuskDataType_t>(src_type),
                         static_cast<char*>(output) + done * out_size, static_cast<vuskDataType_t>(dst_type), n,
                         nullptr) != vuskSuccess)
      return 1;
  }
  return 0;
}

// There is one spec per stub argument: two 8-byte pointers, two 4-byte enums and the 8-byte count.
// This matches the argument count 5 given in g_image.
const KeshArgSpec kCastArgs[] = {
    {KESH_ARG_POINTER, 0, 8}, {KESH_ARG_POINTER, 0, 8}, {KESH_ARG_ENUM, 0, 4}, {KESH_ARG_ENUM, 0, 4}, {KESH_ARG_UINT, 0, 8},
};

// The image opens with a magic entry and ends with an all-null entry that marks its end.
__attribute__((section(".jx_fatbin"), used)) KeshKernelEntry g_image[] = {
    {KESH_IMAGE_MAGIC, nullptr, nullptr, 0, 0},
    {kCastKernelName, &castKernelEntry, kCastArgs, 5, 0},
    {nullptr, nullptr, nullptr, 0, 0},
};

__attribute__((section(".jxFatBinSegment"), used)) FatBinWrapper g_wrapper = {KESH_FATBIN_MAGIC, KESH_FATBIN_VERSION,
                                                                             g_image, nullptr};

// As a static object, its constructor registers the image and the stub before main runs, and its
// destructor unregisters the image at exit.
struct Registration {
  void** handle;
  Registration() {
    handle = __keshRegisterFatBinary(&g_wrapper);
    __keshRegisterFunction(handle, reinterpret_cast<const char*>(&castKernelStub), const_cast<char*>(kCastKernelName),
                           kCastKernelName, -1, nullptr, nullptr, nullptr);
  }
  ~Registration() { __keshUnregisterFatBinary(handle); }
} g_registration;

struct CastInfo {
  int code;
  ovraDataType_t from, to;
};
// Each cast code admits exactly one pair of input and output descriptor data types.
constexpr CastInfo kCasts[] = {
    {OVRA_CAST_HALF_TO_FLOAT, OVRA_DTYPE_HALF, OVRA_DTYPE_FLOAT},
    {OVRA_CAST_FLOAT_TO_HALF, OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF},
    {OVRA_CAST_BFLOAT16_TO_FLOAT, OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_FLOAT},
    {OVRA_CAST_FLOAT_TO_BFLOAT16, OVRA_DTYPE_FLOAT, OVRA_DTYPE_BFLOAT16},
    {OVRA_CAST_HALF_TO_BFLOAT16, OVRA_DTYPE_HALF, OVRA_DTYPE_BFLOAT16},
    {OVRA_CAST_BFLOAT16_TO_HALF, OVRA_DTYPE_BFLOAT16, OVRA_DTYPE_HALF},
};

}  // namespace

extern "C" ovraStatus_t ovraCastDataType(ovraHandle_t handle, const ovraTensorDescriptor_t input_desc,
                                         const void* input, int cast_type, const ovraTensorDescriptor_t output_desc,
                                         void* output) {
  // The checks run in order: descriptors, cast code, data types, element counts, then data
  // pointers.
  if (!handle || !input_desc || !output_desc) return OVRA_STATUS_BAD_PARAM;
  const CastInfo* cast = nullptr;
  // The loop keeps the last entry whose code matches.
  for (const CastInfo& c : kCasts)
    if (c.code == cast_type) cast = &c;
  if (!cast) return OVRA_STATUS_NOT_SUPPORTED;
  ovraDataType_t in_dtype, out_dtype;
  // The returned status is ignored; both descriptors are known to be non-null here.
  ovraGetTensorDescriptor(input_desc, nullptr, &in_dtype, nullptr, nullptr);
  ovraGetTensorDescriptor(output_desc, nullptr, &out_dtype, nullptr, nullptr);
  if (in_dtype != cast->from || out_dtype != cast->to) return OVRA_STATUS_BAD_PARAM;
  const size_t count = ovraGetTensorElementNum(input_desc);
  if (count != ovraGetTensorElementNum(output_desc)) return OVRA_STATUS_BAD_PARAM;
  // Empty tensors succeed before the pointer check, so null data pointers are accepted when there
  // is nothing to convert.
  if (count == 0) return OVRA_STATUS_SUCCESS;
  if (!input || !output) return OVRA_STATUS_BAD_PARAM;
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  // This clears any earlier error so that the peek after the launch reflects only this launch.
  vuskGetLastError();
  // The launch uses a single block, because the kernel itself walks all elements in chunks.
  if (__keshPushCallConfiguration(vuskDim3_t{1, 1, 1}, VUSK_FUNC_TYPE_BLOCK, queue) != 0)
    return OVRA_STATUS_EXECUTION_FAILED;
  castKernelStub(input, output, cast->from, cast->to, static_cast<uint64_t>(count));
  // Peeking rather than getting leaves the error in place for the caller to read.
  return vuskPeekAtLastError() == vuskSuccess ? OVRA_STATUS_SUCCESS : OVRA_STATUS_EXECUTION_FAILED;
}
