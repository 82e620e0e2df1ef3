// Each platform library exports the calls its callers use, under their C names.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One shared object and the C symbol names that must resolve in it; they are plain strings, so
// dlsym looks them up exactly as written.
struct Library {
  const char* file;
  std::vector<const char*> calls;
};

// Loads each library in turn and checks every listed call by name, so a call dropped from the
// exported interface fails here even when nothing in the test calls it directly.
TEST(PlatformExports, EveryCallIsExportedByItsLibrary) {
  const Library libraries[] = {
      {"libkelm.so",
       {"jxCtxGetCurrent", "jxGetCtxConfigParam_pt", "jxDeviceGet", "jxDeviceGetCount", "jxDeviceGetAttribute",
        "jxDeviceGetName"}},
      {"libvusk.so",
       {"vuskMalloc", "vuskFree", "vuskMemcpy", "vuskMemcpyAsync", "vuskMemsetAsync", "vuskMemset",
        "vuskQueueCreate", "vuskQueueDestroy", "vuskQueueSync", "vuskSetDevice", "vuskGetDevice",
        "vuskGetDeviceCount", "vuskDeviceSync", "vuskGetLastError", "vuskPeekAtLastError", "vuskGetErrorStr",
        "vuskInvokeKernel", "vuskCastDataType", "vuskGetLibVersion", "__keshRegisterFatBinary",
        "__keshRegisterFunction", "__keshUnregisterFatBinary", "__keshPushCallConfiguration",
        "__keshPopCallConfiguration", "__keshDeviceRangeValid"}},
      {"libovra.so",
       {"ovraCreate", "ovraDestroy", "ovraSetQueue", "ovraGetQueue", "ovraGetDevice", "ovraGetQuantizeRoundMode",
        "ovraSetQuantizeRoundMode", "ovraCreateTensorDescriptor", "ovraDestroyTensorDescriptor",
        "ovraSetTensorDescriptor", "ovraSetTensorDescriptor_v2", "ovraSetTensorDescriptorEx",
        "ovraSetTensorDescriptorEx_v2", "ovraGetTensorDescriptor", "ovraGetTensorDescriptor_v2",
        "ovraGetTensorDescriptorEx", "ovraGetTensorDescriptorEx_v2", "ovraSetTensorDescriptorOnchipDataType",
        "ovraGetTensorDescriptorOnchipDataType", "ovraSetTensorDescriptorPositionAndScale",
        "ovraGetTensorDescriptorPositionAndScale", "ovraSetTensorDescriptorPositionScaleAndOffset",
        "ovraGetTensorDescriptorPositionScaleAndOffset", "ovraGetTensorElementNum", "ovraGetSizeOfDataType",
        "ovraCreateSeqDataDescriptor", "ovraDestroySeqDataDescriptor", "ovraSetSeqDataDescriptor_v2",
        "ovraGetSeqDataDescriptor_v2", "ovraCreateActivationDescriptor", "ovraDestroyActivationDescriptor",
        "ovraSetActivationDescriptor", "ovraGetActivationDescriptor", "ovraCastDataType", "ovraRandCreateGenerator",
        "ovraRandDestroyGenerator", "ovraRandSetSeed", "ovraRandSetPhiloxOffset", "ovraRandGetGeneratorRngType",
        "ovraRandGetGeneratorPhiloxSeed", "ovraRandGetGeneratorPhiloxOffset", "ovraGetLibVersion"}},
  };
  for (const Library& lib : libraries) {
    // RTLD_NOLOAD returns a handle only if the library is already mapped into the process.
    // Otherwise it is loaded with RTLD_NOW, so unresolved dependencies make dlopen fail here
    // rather than at a later call.
    void* h = dlopen(lib.file, RTLD_NOW | RTLD_NOLOAD);
    if (!h) h = dlopen(lib.file, RTLD_NOW);
    // dlerror gives the loader's reason when neither dlopen succeeded.
    ASSERT_NE(h, nullptr) << lib.file << ": " << dlerror();
    // EXPECT rather than ASSERT, so every missing call in a library is reported, not just the
    // first.
    for (const char* call : lib.calls) EXPECT_NE(dlsym(h, call), nullptr) << lib.file << " lacks " << call;
    // Drops the reference taken by whichever dlopen succeeded; a library that was already loaded
    // stays mapped.
    dlclose(h);
  }
}

}  // namespace
