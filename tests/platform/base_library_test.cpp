// Base library (libovra.so): handle, descriptors, cast, helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"

namespace {

// Each test starts and ends with emu::reset, and gets a freshly created tensor descriptor in desc_
// that TearDown destroys.
class BaseLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    emu::reset();
    ASSERT_EQ(ovraCreateTensorDescriptor(&desc_), OVRA_STATUS_SUCCESS);
  }
  void TearDown() override {
    ovraDestroyTensorDescriptor(desc_);
    emu::reset();
  }
  ovraTensorDescriptor_t desc_ = nullptr;
};

// Checks that a handle takes the device current at creation, swaps queues on request, keeps the
// round mode, and refuses null or faulty setup.
TEST_F(BaseLibrary, HandleCarriesDeviceQueueAndRoundMode) {
  ASSERT_TRUE(emu::setDevices({"QDX370", "QDX590"}));
  // Selecting device 1 before ovraCreate is what makes the handle's device match
  // emu::deviceHandle(1) below.
  ASSERT_EQ(vuskSetDevice(1), vuskSuccess);
  ovraHandle_t h = nullptr;
  ASSERT_EQ(ovraCreate(&h), OVRA_STATUS_SUCCESS);
  JXdevice device = 0;
  ASSERT_EQ(ovraGetDevice(h, &device), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(device, emu::deviceHandle(1));
  vuskQueue_t q = nullptr;
  ASSERT_EQ(ovraGetQueue(h, &q), OVRA_STATUS_SUCCESS);
  EXPECT_NE(q, nullptr);
  // Syncing shows the queue the handle created for itself is usable.
  EXPECT_EQ(vuskQueueSync(q), vuskSuccess);
  vuskQueue_t mine = nullptr;
  ASSERT_EQ(vuskQueueCreate(&mine), vuskSuccess);
  // After ovraSetQueue the getter returns the caller's queue, not the handle's own.
  ASSERT_EQ(ovraSetQueue(h, mine), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraGetQueue(h, &q), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(q, mine);
  ovraQuantizeRoundMode_t mode;
  ASSERT_EQ(ovraGetQuantizeRoundMode(h, &mode), OVRA_STATUS_SUCCESS);
  // A fresh handle rounds half to even until told otherwise.
  EXPECT_EQ(mode, OVRA_ROUND_HALF_TO_EVEN);
  EXPECT_EQ(ovraSetQuantizeRoundMode(h, OVRA_ROUND_HALF_OFF_ZERO), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraGetQuantizeRoundMode(h, &mode), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(mode, OVRA_ROUND_HALF_OFF_ZERO);
  // A value outside the round-mode enum is refused.
  EXPECT_EQ(ovraSetQuantizeRoundMode(h, static_cast<ovraQuantizeRoundMode_t>(3)), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroy(h), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(vuskQueueSync(mine), vuskSuccess) << "the caller's queue outlives the handle";
  vuskQueueDestroy(mine);
  // Back to device 0 before the null-argument checks.
  ASSERT_EQ(vuskSetDevice(0), vuskSuccess);

  EXPECT_EQ(ovraCreate(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroy(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetQueue(nullptr, &q), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetDevice(nullptr, &device), OVRA_STATUS_BAD_PARAM);
  emu::injectFault(emu::FaultSite::GetDevice, vuskErrorUnknown);
  // With the device query failing, creation reports NOT_INITIALIZED rather than BAD_PARAM.
  EXPECT_EQ(ovraCreate(&h), OVRA_STATUS_NOT_INITIALIZED);
}

// Sets through one form and reads back through the others: 32-bit and 64-bit dims, strides,
// element count and quantisation fields.
TEST_F(BaseLibrary, TensorDescriptorRoundTripsEveryForm) {
  const int64_t dims[3] = {2, 3, 5};
  ASSERT_EQ(ovraSetTensorDescriptor_v2(desc_, OVRA_LAYOUT_NHWC, OVRA_DTYPE_HALF, 3, dims), OVRA_STATUS_SUCCESS);
  ovraTensorLayout_t layout;
  ovraDataType_t dtype;
  int nb = 0;
  int d32[8] = {0}, s32[8] = {0};
  int64_t d64[8] = {0}, s64[8] = {0};
  ASSERT_EQ(ovraGetTensorDescriptorEx(desc_, &layout, &dtype, &nb, d32, s32), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(layout, OVRA_LAYOUT_NHWC);
  EXPECT_EQ(dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(nb, 3);
  EXPECT_EQ(std::vector<int>(d32, d32 + 3), (std::vector<int>{2, 3, 5}));
  // Row-major strides from {2, 3, 5}: 3*5 = 15, then 5, then 1; 2*3*5 = 30 elements.
  EXPECT_EQ(std::vector<int>(s32, s32 + 3), (std::vector<int>{15, 5, 1}));  // contiguous by default
  EXPECT_EQ(ovraGetTensorElementNum(desc_), 30u);

  // A row stride of 8 over 6 columns gives padded rows; the explicit strides are kept as given.
  const int dims_i[2] = {4, 6}, strides_i[2] = {8, 1};
  ASSERT_EQ(ovraSetTensorDescriptorEx(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, dims_i, strides_i),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraGetTensorDescriptorEx_v2(desc_, &layout, &dtype, &nb, d64, s64), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(nb, 2);
  EXPECT_EQ(d64[1], 6);
  EXPECT_EQ(s64[0], 8);
  // Outputs nobody wants are NULL.
  EXPECT_EQ(ovraGetTensorDescriptor(desc_, nullptr, &dtype, nullptr, nullptr), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraGetTensorDescriptor_v2(desc_, nullptr, nullptr, &nb, nullptr), OVRA_STATUS_SUCCESS);

  // The on-chip type is stored apart from the descriptor's data type.
  ASSERT_EQ(ovraSetTensorDescriptorOnchipDataType(desc_, OVRA_DTYPE_INT32), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraGetTensorDescriptorOnchipDataType(desc_, &dtype), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(dtype, OVRA_DTYPE_INT32);
  ASSERT_EQ(ovraSetTensorDescriptorPositionScaleAndOffset(desc_, -3, 0.5f, 7), OVRA_STATUS_SUCCESS);
  int pos = 0, off = 0;
  float scale = 0;
  ASSERT_EQ(ovraGetTensorDescriptorPositionScaleAndOffset(desc_, &pos, &scale, &off), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(pos, -3);
  EXPECT_EQ(scale, 0.5f);
  EXPECT_EQ(off, 7);
  // The two-field setter overwrites position and scale.
  ASSERT_EQ(ovraSetTensorDescriptorPositionAndScale(desc_, 4, 2.0f), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraGetTensorDescriptorPositionAndScale(desc_, &pos, &scale), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(pos, 4);
  EXPECT_EQ(scale, 2.0f);

  // 64-bit dims beyond int32 saturate in the 32-bit form and say so.
  const int64_t big[2] = {int64_t{1} << 33, 2};
  // The dims hold 2^33 * 2 = 2^34 elements, more than int32 can count.
  ASSERT_EQ(ovraSetTensorDescriptor_v2(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT8, 2, big), OVRA_STATUS_SUCCESS);
  // The 32-bit getter still fills dims, clamped to INT_MAX, but reports NUMERICAL_OVERFLOW; the
  // element count stays exact.
  EXPECT_EQ(ovraGetTensorDescriptor(desc_, nullptr, nullptr, &nb, d32), OVRA_STATUS_NUMERICAL_OVERFLOW);
  EXPECT_EQ(d32[0], INT_MAX);
  EXPECT_EQ(ovraGetTensorElementNum(desc_), (size_t{1} << 34));
}

// Every bad call must return BAD_PARAM, and afterwards the descriptor must still hold the {2, 2}
// set first.
TEST_F(BaseLibrary, BadDescriptorArgumentsAreRefusedAndLeaveTheDescriptorAlone) {
  const int ok[2] = {2, 2};
  ASSERT_EQ(ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, ok), OVRA_STATUS_SUCCESS);
  const int nine[9] = {1, 1, 1, 1, 1, 1, 1, 1, 1};
  const int negative[2] = {2, -1};
  // 2^40 * 2^40 * 4 = 2^82 elements, past 64 bits.
  const int64_t overflow[3] = {int64_t{1} << 40, int64_t{1} << 40, 4};
  // The zero dim makes the count 0, yet the packed stride of dim 0 is 2^40 * 2^39 = 2^79.
  const int64_t zero_then_overflow[3] = {0, int64_t{1} << 40, int64_t{1} << 39};  // packed strides still overflow
  struct Case {
    const char* what;
    ovraStatus_t status;
  } cases[] = {
      {"rank 9", ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 9, nine)},
      {"negative rank", ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, -1, ok)},
      {"negative dim", ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, negative)},
      {"null dims", ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, nullptr)},
      {"null strides", ovraSetTensorDescriptorEx(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, ok, nullptr)},
      {"negative stride", ovraSetTensorDescriptorEx(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, ok, negative)},
      {"element count overflow", ovraSetTensorDescriptor_v2(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 3, overflow)},
      {"stride overflow beside a zero dim",
       ovraSetTensorDescriptor_v2(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 3, zero_then_overflow)},
      {"unknown data type", ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, static_cast<ovraDataType_t>(99), 2, ok)},
      {"unknown layout", ovraSetTensorDescriptor(desc_, static_cast<ovraTensorLayout_t>(42), OVRA_DTYPE_FLOAT, 2, ok)},
      {"null descriptor", ovraSetTensorDescriptor(nullptr, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, ok)},
      {"null get", ovraGetTensorDescriptor(nullptr, nullptr, nullptr, nullptr, nullptr)},
      {"null on-chip out", ovraGetTensorDescriptorOnchipDataType(desc_, nullptr)},
      {"null create", ovraCreateTensorDescriptor(nullptr)},
      {"null destroy", ovraDestroyTensorDescriptor(nullptr)},
  };
  // The calls ran in order while the array was initialised; each failing status is reported with
  // its case name.
  for (const Case& c : cases) EXPECT_EQ(c.status, OVRA_STATUS_BAD_PARAM) << c.what;
  int nb = 0, dims[8];
  ASSERT_EQ(ovraGetTensorDescriptor(desc_, nullptr, nullptr, &nb, dims), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(nb, 2);
  EXPECT_EQ(dims[1], 2);
  // A null descriptor counts as 0 elements.
  EXPECT_EQ(ovraGetTensorElementNum(nullptr), 0u);
}

// Checks the byte size and printable name of each data type.
TEST_F(BaseLibrary, DataTypeSizesAndNames) {
  struct Case {
    ovraDataType_t t;
    size_t size;
    const char* name;
  } cases[] = {{OVRA_DTYPE_HALF, 2, "OVRA_DTYPE_HALF"},   {OVRA_DTYPE_FLOAT, 4, "OVRA_DTYPE_FLOAT"},
               {OVRA_DTYPE_INT8, 1, "OVRA_DTYPE_INT8"},   {OVRA_DTYPE_INT16, 2, "OVRA_DTYPE_INT16"},
               {OVRA_DTYPE_INT32, 4, "OVRA_DTYPE_INT32"}, {OVRA_DTYPE_UINT8, 1, "OVRA_DTYPE_UINT8"},
               {OVRA_DTYPE_BOOL, 1, "OVRA_DTYPE_BOOL"},   {OVRA_DTYPE_BFLOAT16, 2, "OVRA_DTYPE_BFLOAT16"},
               {OVRA_DTYPE_INT64, 8, "OVRA_DTYPE_INT64"}, {OVRA_DTYPE_DOUBLE, 8, "OVRA_DTYPE_DOUBLE"}};
  for (const Case& c : cases) {
    size_t size = 0;
    EXPECT_EQ(ovraGetSizeOfDataType(c.t, &size), OVRA_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    EXPECT_STREQ(getNameOfDataType(c.t), c.name);
  }
  size_t size = 0;
  // INVALID has no size.
  EXPECT_EQ(ovraGetSizeOfDataType(OVRA_DTYPE_INVALID, &size), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetSizeOfDataType(OVRA_DTYPE_FLOAT, nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_STREQ(getNameOfTensorLayout(OVRA_LAYOUT_ARRAY), "OVRA_LAYOUT_ARRAY");
  // Values outside either enum get a fallback name instead of failing.
  EXPECT_STREQ(getNameOfTensorLayout(static_cast<ovraTensorLayout_t>(77)), "OVRA_LAYOUT_UNKNOWN");
  EXPECT_STREQ(getNameOfDataType(static_cast<ovraDataType_t>(77)), "OVRA_DTYPE_UNKNOWN");
}

// Round-trips sequence-data, activation and random-generator descriptors and checks their argument
// checks.
TEST_F(BaseLibrary, SequenceActivationAndGeneratorDescriptors) {
  ovraSeqDataDescriptor_t seq = nullptr;
  ASSERT_EQ(ovraCreateSeqDataDescriptor(&seq), OVRA_STATUS_SUCCESS);
  const int64_t dims[4] = {2, 7, 1, 16};
  const int lengths[2] = {7, 3};
  float fill = -1.5f;
  ASSERT_EQ(ovraSetSeqDataDescriptor_v2(seq, OVRA_SEQDATA_NTBC, OVRA_DTYPE_FLOAT, 4, dims, 2, lengths, &fill),
            OVRA_STATUS_SUCCESS);
  ovraDataType_t dtype;
  int nb = 0;
  int64_t got[8] = {0};
  // Null pointers skip unwanted outputs, so dims are read here and lengths and fill in a second
  // call.
  ASSERT_EQ(ovraGetSeqDataDescriptor_v2(seq, nullptr, &dtype, &nb, got, nullptr, nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(dtype, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(nb, 4);
  EXPECT_EQ(got[3], 16);
  int64_t n_len = 0;
  int got_len[2] = {0, 0};
  float got_fill = 0;
  ASSERT_EQ(ovraGetSeqDataDescriptor_v2(seq, nullptr, nullptr, nullptr, nullptr, &n_len, got_len, &got_fill),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(n_len, 2);
  EXPECT_EQ(got_len[1], 3);
  EXPECT_EQ(got_fill, -1.5f);
  // A negative sequence length is refused.
  const int bad_len[1] = {-1};
  EXPECT_EQ(ovraSetSeqDataDescriptor_v2(seq, OVRA_SEQDATA_NTBC, OVRA_DTYPE_FLOAT, 4, dims, 1, bad_len, nullptr),
            OVRA_STATUS_BAD_PARAM);
  // A layout given as the raw value 1 is refused.
  EXPECT_EQ(ovraSetSeqDataDescriptor_v2(seq, static_cast<ovraSeqDataLayout_t>(1), OVRA_DTYPE_FLOAT, 4, dims, 0,
                                        nullptr, nullptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroySeqDataDescriptor(seq), OVRA_STATUS_SUCCESS);

  ovraActivationDescriptor_t act = nullptr;
  ASSERT_EQ(ovraCreateActivationDescriptor(&act), OVRA_STATUS_SUCCESS);
  // Only mode, preference, coefficient and the last flag are read back below.
  ASSERT_EQ(ovraSetActivationDescriptor(act, OVRA_ACTIVATION_GELU, OVRA_ACTIVATION_FAST, OVRA_PROPAGATE_NAN, 0.1f, 2,
                                        0.3f, 0.4f, true, true),
            OVRA_STATUS_SUCCESS);
  ovraActivationMode_t mode;
  ovraActivationPreference_t pref;
  float coef = 0;
  bool approx = false;
  ASSERT_EQ(ovraGetActivationDescriptor(act, &mode, &pref, nullptr, &coef, nullptr, nullptr, nullptr, nullptr, &approx),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(mode, OVRA_ACTIVATION_GELU);
  EXPECT_EQ(pref, OVRA_ACTIVATION_FAST);
  EXPECT_EQ(coef, 0.1f);
  EXPECT_TRUE(approx);
  // An activation mode of 99 is refused.
  EXPECT_EQ(ovraSetActivationDescriptor(act, static_cast<ovraActivationMode_t>(99), OVRA_ACTIVATION_FAST,
                                        OVRA_PROPAGATE_NAN, 0, 0, 0, 0, false, false),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraGetActivationDescriptor(nullptr, &mode, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
            OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyActivationDescriptor(act), OVRA_STATUS_SUCCESS);

  ovraRandGenerator_t gen = nullptr;
  ASSERT_EQ(ovraRandCreateGenerator(&gen, OVRA_RAND_RNG_PHILOX), OVRA_STATUS_SUCCESS);
  // The seed is wider than 32 bits, so reading it back checks all 64 bits are kept.
  ASSERT_EQ(ovraRandSetSeed(gen, 1234567890123ull), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraRandSetPhiloxOffset(gen, 64), OVRA_STATUS_SUCCESS);
  ovraRandRngType_t type;
  uint64_t seed = 0, offset = 0;
  ASSERT_EQ(ovraRandGetGeneratorRngType(gen, &type), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraRandGetGeneratorPhiloxSeed(gen, &seed), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraRandGetGeneratorPhiloxOffset(gen, &offset), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(type, OVRA_RAND_RNG_PHILOX);
  EXPECT_EQ(seed, 1234567890123ull);
  EXPECT_EQ(offset, 64u);
  EXPECT_EQ(ovraRandGetGeneratorPhiloxSeed(nullptr, &seed), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraRandDestroyGenerator(gen), OVRA_STATUS_SUCCESS);
}

// Casts four halves to floats on the handle's queue and checks the values and the queue the kernel
// ran on.
TEST_F(BaseLibrary, CastDataTypeRunsOnTheHandlesQueue) {
  ovraHandle_t h = nullptr;
  ASSERT_EQ(ovraCreate(&h), OVRA_STATUS_SUCCESS);
  ovraTensorDescriptor_t out_desc = nullptr;
  ASSERT_EQ(ovraCreateTensorDescriptor(&out_desc), OVRA_STATUS_SUCCESS);
  const int dims[1] = {4};
  ASSERT_EQ(ovraSetTensorDescriptor(desc_, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_HALF, 1, dims), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(ovraSetTensorDescriptor(out_desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, dims), OVRA_STATUS_SUCCESS);
  const uint16_t in[4] = {0x3c00, 0xc000, 0x3555, 0x7c00};  // 1, -2, 0.333..., inf
  void* d_in = nullptr;
  void* d_out = nullptr;
  // Four halves take 8 bytes, four floats 16.
  ASSERT_EQ(vuskMalloc(&d_in, 8), vuskSuccess);
  ASSERT_EQ(vuskMalloc(&d_out, 16), vuskSuccess);
  ASSERT_EQ(vuskMemcpy(d_in, in, 8, VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
  ASSERT_EQ(ovraCastDataType(h, desc_, d_in, OVRA_CAST_HALF_TO_FLOAT, out_desc, d_out), OVRA_STATUS_SUCCESS);
  vuskQueue_t q = nullptr;
  ovraGetQueue(h, &q);
  // The cast is queued; results are read only after the handle's queue is synced.
  ASSERT_EQ(vuskQueueSync(q), vuskSuccess);
  float out[4];
  ASSERT_EQ(vuskMemcpy(out, d_out, 16, VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[1], -2.0f);
  // The third input is only near one third, hence EXPECT_NEAR.
  EXPECT_NEAR(out[2], 1.0f / 3, 1e-3);
  EXPECT_TRUE(std::isinf(out[3]));
  const auto log = emu::launchLog();
  ASSERT_FALSE(log.empty());
  // The last launch names the cast kernel and the handle's queue.
  EXPECT_EQ(log.back().kernel, "ovraCastDataTypeKernel");
  EXPECT_EQ(log.back().queue, q);

  // A float-to-half cast against a half input and float output is refused.
  EXPECT_EQ(ovraCastDataType(h, desc_, d_in, OVRA_CAST_FLOAT_TO_HALF, out_desc, d_out), OVRA_STATUS_BAD_PARAM);
  // Cast mode 7 is reported as unsupported, not a bad argument.
  EXPECT_EQ(ovraCastDataType(h, desc_, d_in, 7, out_desc, d_out), OVRA_STATUS_NOT_SUPPORTED);
  int host = 0;
  EXPECT_EQ(ovraCastDataType(h, desc_, &host, OVRA_CAST_HALF_TO_FLOAT, out_desc, d_out),
            OVRA_STATUS_EXECUTION_FAILED);  // input not in device memory
  vuskFree(d_in);
  vuskFree(d_out);
  ovraDestroyTensorDescriptor(out_desc);
  ovraDestroy(h);
}

// Checks that malformed or missing variables fall back to the default.
TEST_F(BaseLibrary, EnvironmentHelpers) {
  setenv("OVRA_PLATFORM_TEST_U", "42", 1);
  setenv("OVRA_PLATFORM_TEST_BAD", "4x2", 1);
  setenv("OVRA_PLATFORM_TEST_S", "", 1);
  setenv("OVRA_PLATFORM_TEST_B", "yes", 1);
  setenv("OVRA_PLATFORM_TEST_B0", "maybe", 1);
  unsetenv("OVRA_PLATFORM_TEST_UNSET");
  EXPECT_EQ(getUintEnvVar("OVRA_PLATFORM_TEST_U", 7), 42u);
  // "4x2" is not wholly a number, so the default 7 comes back.
  EXPECT_EQ(getUintEnvVar("OVRA_PLATFORM_TEST_BAD", 7), 7u);
  EXPECT_EQ(getUintEnvVar("OVRA_PLATFORM_TEST_UNSET", 7), 7u);
  // A set but empty variable returns its empty value, not the default.
  EXPECT_EQ(getStringEnvVar("OVRA_PLATFORM_TEST_S", "dflt"), "");
  EXPECT_EQ(getStringEnvVar("OVRA_PLATFORM_TEST_UNSET", "dflt"), "dflt");
  EXPECT_TRUE(getBoolEnvVar("OVRA_PLATFORM_TEST_B", false));
  // "maybe" reads as false even with a true default.
  EXPECT_FALSE(getBoolEnvVar("OVRA_PLATFORM_TEST_B0", true));
  EXPECT_TRUE(getBoolEnvVar("OVRA_PLATFORM_TEST_UNSET", true));
}

// Creates a nested path under a fresh temporary directory, then checks repeats, a file in the path
// and null.
TEST_F(BaseLibrary, MkdirRecursiveCreatesParentsAndReportsExisting) {
  char tmpl[] = "/tmp/ovra_mkdir_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string deep = std::string(tmpl) + "/a/b/c";
  EXPECT_EQ(mkdirRecursive(deep.c_str()), 0);
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Returns 17 when the directory already exists, with or without a trailing slash.
  EXPECT_EQ(mkdirRecursive(deep.c_str()), 17);
  EXPECT_EQ(mkdirRecursive((deep + "/").c_str()), 17);
  const std::string file = std::string(tmpl) + "/file";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  errno = 0;
  // A path under a regular file fails with a code other than 17 and sets errno.
  const int r = mkdirRecursive((file + "/sub").c_str());
  EXPECT_NE(r, 0);
  EXPECT_NE(r, 17);
  EXPECT_NE(errno, 0);
  EXPECT_NE(mkdirRecursive(nullptr), 0);
  std::string cmd = std::string("rm -rf ") + tmpl;
  // Removes the whole temporary tree.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
}

// Checks half and bfloat16 conversions, exhaustively for half.
TEST_F(BaseLibrary, HalfAndBfloat16ConversionsRoundToNearestEven) {
  EXPECT_EQ(castHalfToFloat32(0x3c00), 1.0f);
  EXPECT_EQ(castHalfToFloat32(static_cast<int16_t>(0xc000)), -2.0f);
  EXPECT_EQ(castHalfToFloat32(0x0001), std::ldexp(1.0f, -24));  // smallest subnormal
  EXPECT_EQ(castHalfToFloat32(0x7bff), 65504.0f);
  EXPECT_TRUE(std::isnan(castHalfToFloat32(0x7e00)));
  // Exhaustive: every half value converts to float and back unchanged (NaNs stay NaN).
  for (uint32_t b = 0; b <= 0xffff; ++b) {
    const float f = kesh::halfBitsToFloat(static_cast<uint16_t>(b));
    if (std::isnan(f)) {
      // NaN bits may change on the way back, so only NaN-ness is checked.
      EXPECT_TRUE(std::isnan(kesh::halfBitsToFloat(kesh::floatToHalfBits(f))));
      continue;
    }
    // ASSERT stops at the first mismatch rather than logging thousands.
    ASSERT_EQ(kesh::floatToHalfBits(f), b) << std::hex << b;
  }
  // Ties go to the even neighbour; just above a tie rounds up.
  EXPECT_EQ(kesh::floatToHalfBits(1.0f + std::ldexp(1.0f, -11)), 0x3c00);
  EXPECT_EQ(kesh::floatToHalfBits(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3c02);
  EXPECT_EQ(kesh::floatToHalfBits(1.0f + std::ldexp(1.0f, -11) + std::ldexp(1.0f, -20)), 0x3c01);
  EXPECT_EQ(kesh::floatToHalfBits(std::ldexp(1.0f, -25)), 0x0000);           // tie between 0 and the smallest subnormal
  EXPECT_EQ(kesh::floatToHalfBits(std::ldexp(3.0f, -25)), 0x0002);           // tie, rounds to even
  // 65519 is still below halfway past 65504, so it rounds to the largest finite half.
  EXPECT_EQ(kesh::floatToHalfBits(65519.0f), 0x7bff);
  EXPECT_EQ(kesh::floatToHalfBits(-65520.0f), 0xfc00);
  // half and __kesh_bfloat16 convert from float on assignment.
  half h = 0.5f;
  EXPECT_EQ(static_cast<float>(h) * 2, 1.0f);
  __kesh_bfloat16 bf = 3.0f;
  EXPECT_EQ(bf.bits, 0x4040);
  EXPECT_EQ(static_cast<float>(bf), 3.0f);
  EXPECT_EQ(kesh::floatToBfloat16Bits(std::nanf("")) & 0x7fc0, 0x7fc0);
}

// The base library reports 1.2 unless the emulator overrides it, and a null output is refused.
TEST_F(BaseLibrary, Version) {
  int v[3] = {0, 0, 0};
  ASSERT_EQ(ovraGetLibVersion(&v[0], &v[1], &v[2]), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(v[0], 1);
  EXPECT_EQ(v[1], 2);
  emu::setBaseLibraryVersion(2, 0, 0);
  ASSERT_EQ(ovraGetLibVersion(&v[0], &v[1], &v[2]), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(v[0], 2);
  // Puts 1.2.0 back before the null check.
  emu::setBaseLibraryVersion(1, 2, 0);
  EXPECT_EQ(ovraGetLibVersion(nullptr, &v[1], &v[2]), OVRA_STATUS_BAD_PARAM);
}

}  // namespace
