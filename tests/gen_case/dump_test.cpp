// Data dumps of tensors in emulated device memory: value and hex lines per
// data type, spans of strided tensors, and failures of the device copy.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "gen_case/gen_case_test_util.h"
#include "platform/emu_control.h"

namespace gc = ovra_extra::gen_case;
using gc_test::DeviceBuffer;
using gc_test::RecorderSettings;

namespace {

// Copies the values' bytes in host byte order into a flat buffer, so a case can give its tensor as
// typed values. For example, bytesOf<int16_t>({-2, 300}) gives 4 bytes.
template <typename T>
std::vector<unsigned char> bytesOf(std::initializer_list<T> values) {
  std::vector<unsigned char> out(values.size() * sizeof(T));
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// One row of the per-type table: a data type code, the bytes placed in device memory, the
// dump_data switch, and the exact value lines expected back.
struct ValueCase {
  int code;
  std::vector<unsigned char> device;  // the tensor's bytes
  int dump_data;                      // 1 decimal, 2 hex where the type has it
  const char* want;
};

// One input record of `count` elements of type `code` over `device`, dumped
// into a string as the case-file writer would.
std::string dumpInput(int code, int64_t count, const std::vector<unsigned char>& device, int dump_data) {
  // Constructed before dump_data_ is set, so its destructor puts back the value from before this
  // call and removes the scratch directory.
  RecorderSettings s;
  gc::dump_data_ = dump_data;
  ovraHandle_t handle = nullptr;
  // The handle stays alive until the dump has been written and the node reset, and only then is
  // destroyed.
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  // The buffer starts zero-filled and then receives the case bytes. With no bytes it has size 0,
  // as in the empty-tensor case.
  DeviceBuffer buf(device.size());
  buf.upload(device.data(), device.size());
  gc::PbNode node;
  node.setOpNameAndType("op", "OP");
  gc::genCaseHandle(&node, handle);
  // A rank-1 input whose single dimension is `count`; the address of `count` serves as the dims
  // array.
  gc::genCaseData(&node, true, "t", buf.ptr, 1, &count, static_cast<ovraDataType_t>(code), OVRA_LAYOUT_ARRAY, 1, -1,
                  "UNIFORM", true);
  std::ostringstream out;
  // Only the INPUT section goes into the stream. Each case compares the whole text exactly, so any
  // extra line fails the case.
  node.dumpDataFile("stem", s.dir(), 0, out, gc::INPUT);
  // The node is cleared before the handle it was tied to is destroyed.
  node.reset();
  ovraDestroy(handle);
  return out.str();
}

// Bytes per element for a type code, as the library reports them. A failing code records a test
// failure naming the code and returns 0.
size_t sizeOf(int code) {
  size_t size = 0;
  EXPECT_EQ(ovraGetSizeOfDataType(static_cast<ovraDataType_t>(code), &size), OVRA_STATUS_SUCCESS) << code;
  return size;
}

TEST(GenCaseDump, ValueLinesPerDataType) {
  // The decimal formats differ by type: float prints 9 significant digits (0.100000001), the
  // code-14 rows print 17, and half prints six fixed decimals. The half hex lines carry no zero
  // padding ("1"), and with dump_data 2 the integer and bool rows still print decimals.
  const ValueCase cases[] = {
      {OVRA_DTYPE_INT8, bytesOf<int8_t>({-1, 127}), 1, "  value_i: -1\n  value_i: 127\n"},
      {OVRA_DTYPE_INT16, bytesOf<int16_t>({-2, 300}), 2, "  value_i: -2\n  value_i: 300\n"},
      {OVRA_DTYPE_INT32, bytesOf<int32_t>({-5, 100000}), 1, "  value_i: -5\n  value_i: 100000\n"},
      {OVRA_DTYPE_UINT8, bytesOf<uint8_t>({255, 1}), 1, "  value_ui: 255\n  value_ui: 1\n"},
      {OVRA_DTYPE_BOOL, bytesOf<uint8_t>({1, 0}), 2, "  value_i: 1\n  value_i: 0\n"},
      {9, bytesOf<int64_t>({-9000000000, 1}), 1, "  value_l: -9000000000\n  value_l: 1\n"},
      {14, bytesOf<double>({0.1, -2.0}), 1, "  value_f: 0.10000000000000001\n  value_f: -2\n"},
      {14, bytesOf<double>({0.1, -2.0}), 2, "  value_h: \"3fb999999999999a\"\n  value_h: \"c000000000000000\"\n"},
      {OVRA_DTYPE_FLOAT, bytesOf<float>({0.1f, -0.f}), 2, "  value_h: \"3dcccccd\"\n  value_h: \"80000000\"\n"},
      {OVRA_DTYPE_HALF, bytesOf<uint16_t>({0x3c00, 0x0001}), 1, "  value_f: 1.000000\n  value_f: 0.000000\n"},
      {OVRA_DTYPE_HALF, bytesOf<uint16_t>({0x3c00, 0x0001}), 2, "  value_h: \"3c00\"\n  value_h: \"1\"\n"},
      // bfloat16: the raw bit pattern, unsigned, never converted.
      {OVRA_DTYPE_BFLOAT16, bytesOf<uint16_t>({0x3f80, 0xc000}), 1, "  value_ui: 16256\n  value_ui: 49152\n"},
      {OVRA_DTYPE_BFLOAT16, bytesOf<uint16_t>({0x3f80, 0xc000}), 2, "  value_h: \"3f80\"\n  value_h: \"c000\"\n"},
      // Decimal lines from 3 on, as from 1.
      {OVRA_DTYPE_FLOAT, bytesOf<float>({0.1f, 2.f}), 3, "  value_f: 0.100000001\n  value_f: 2\n"},
  };
  // The element count is the byte count over the element size. For example, the int16 row has 4
  // bytes / 2 = 2 elements, and the assert first checks that the bytes form whole elements.
  for (const ValueCase& c : cases) {
    const size_t size = sizeOf(c.code);
    ASSERT_EQ(c.device.size() % size, 0u) << c.code;
    EXPECT_EQ(dumpInput(c.code, static_cast<int64_t>(c.device.size() / size), c.device, c.dump_data), c.want)
        << "code " << c.code << " dump_data " << c.dump_data;
  }
}

// Each code is dumped with two elements. The expected line count is four values capped by how many
// values of the assumed width fit in the copied bytes.
TEST(GenCaseDump, WideCodesNeverReadPastTheCopy) {
  // Codes read as two values per element: whatever size the base library
  // gives, the lines stay inside the copied bytes.
  for (int code : {5, 15, 16}) {
    const size_t size = sizeOf(code);
    std::vector<unsigned char> device(2 * size);
    // The bytes are filled with 1, 2, 3, ... so they are nonzero, but only the newlines are
    // counted.
    for (size_t i = 0; i < device.size(); ++i) device[i] = static_cast<unsigned char>(i + 1);
    const std::string text = dumpInput(code, 2, device, 1);
    size_t lines = 0;
    for (char ch : text) lines += ch == '\n';
    // The value width the test assumes for each code: 2 bytes for codes 5 and 15, and 4 for code
    // 16.
    const size_t width = (code == 5 || code == 15) ? 2 : code == 16 ? 4 : 1;
    const size_t values = 4;  // two values per element
    // For example, if the library reports 2 bytes per element for code 5, the copy is 4 bytes, 4 /
    // 2 = 2, and min(4, 2) gives 2 lines. With 4 bytes per element it is min(4, 4) = 4.
    EXPECT_EQ(lines, std::min(values, device.size() / width)) << "code " << code << "\n" << text;
  }
}

// `want` is the number of elements covered from the first to the last: 1 plus (dim − 1) × stride
// summed over dimensions, the product of the dimensions when dense, and 0 if any dimension is 0.
struct SpanCase {
  std::vector<int64_t> dims, strides;
  int64_t want;
};

TEST(GenCaseDump, ElementSpan) {
  const SpanCase cases[] = {
      {{2, 3}, {}, 6},          // dense
      {{2, 2}, {4, 1}, 6},      // 1 + 1*4 + 1*1
      {{2, 0}, {7, 1}, 0},      // a zero dimension, strided
      {{0, 5}, {}, 0},          // a zero dimension, dense
      {{1, 1}, {9, 9}, 1},      // one element: strides do not matter
      {{3, 2}, {1, 3}, 6},      // transposed: 1 + 2*1 + 1*3
  };
  for (const SpanCase& c : cases) {
    gc::PbNode node;
    ovraTensorDescriptor_t d = nullptr;
    ASSERT_EQ(ovraCreateTensorDescriptor(&d), OVRA_STATUS_SUCCESS);
    const int n = static_cast<int>(c.dims.size());
    // An empty stride list selects the dense setter; otherwise the strided setter is used.
    if (c.strides.empty()) {
      ASSERT_EQ(ovraSetTensorDescriptor_v2(d, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, n, c.dims.data()),
                OVRA_STATUS_SUCCESS);
    } else {
      ASSERT_EQ(ovraSetTensorDescriptorEx_v2(d, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, n, c.dims.data(),
                                             c.strides.data()),
                OVRA_STATUS_SUCCESS);
    }
    // The tensor is recorded from its descriptor only, with no data pointer, so the span comes
    // from dims and strides alone.
    gc::genCaseData(&node, true, "t", nullptr, d, 1, -1, "UNIFORM", false);
    // The failure message prints two dimensions; every row here has exactly two.
    EXPECT_EQ(node.getTensorSize(0), c.want) << c.dims[0] << "x" << c.dims[1];
    node.reset();
    ovraDestroyTensorDescriptor(d);
  }
}

// Zero elements over zero bytes must produce no value lines at all.
TEST(GenCaseDump, EmptyTensorDumpsNothing) {
  EXPECT_EQ(dumpInput(OVRA_DTYPE_FLOAT, 0, {}, 1), "");
}

// ---- Failures of the device during a dump ---------------------------------

class GenCaseDumpFaults : public ::testing::Test {
 protected:
  // Clears any fault still pending so it cannot fire in a later test.
  void TearDown() override { emu::clearFaults(); }

  // The fixture's case file, stem replaced.
  std::string caseText() {
    // Case file names end in ".prototxt", which is 9 characters; the name minus that suffix is the
    // stem. For example, "abc.prototxt" gives "abc".
    const std::string file = gc_test::onlyCaseFile(settings_.dir(), "fixture_op");
    const std::string stem = file.substr(0, file.size() - 9);
    // The stem appears inside the case text, and replacing it with <STEM> lets the text be
    // compared with a fixed golden file.
    return gc_test::replaceAll(gc_test::readFile(folder() + file), stem, "<STEM>");
  }
  std::string folder() const { return settings_.dir() + "/gen_case/fixture_op/"; }

  RecorderSettings settings_;
};

// Mode 2 with decimal data. The first device-to-host copy fails, and that copy is x's: 2×3 floats
// is the 24 bytes in the logged error.
TEST_F(GenCaseDumpFaults, FailedInputCopyFallsBackToRandomData) {
  gc::gen_case_mode_ = 2;
  gc::dump_data_ = 1;
  gc_test::FixtureCall call;
  emu::injectFault(emu::FaultSite::Memcpy, 1);  // the first read-back: input x
  quill_extra::ScopedLogCapture log;
  call.run();
  EXPECT_NE(log.text().find("[Error]: [gen_case] Dump data failed! vuskMemcpy data size is 24 byte.\n"),
            std::string::npos)
      << log.text();
  // x falls back to its random-data block; the other inputs keep their values.
  const std::string want = gc_test::golden("values.prototxt");
  // These are x's six host values in the format the case file prints them.
  const std::string x_values =
      "  value_f: 1.5\n  value_f: -2.25\n  value_f: 0.100000001\n  value_f: 3\n  value_f: 9.99999975e-06\n"
      "  value_f: -7\n";
  // The seed is 233, and the bounds are the 0.5 and −0.5 that run() passes for x.
  const std::string x_random =
      "  random_data: {\n    seed: 233\n    distribution: UNIFORM\n    upper_bound: 0.500000\n"
      "    lower_bound: -0.500000\n  }\n";
  // Checked first because otherwise replaceAll would return the golden unchanged and the
  // comparison would test the wrong text.
  ASSERT_NE(want.find(x_values), std::string::npos);
  EXPECT_EQ(caseText(), gc_test::replaceAll(want, x_values, x_random));
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  // y reads back as 2 × 1.5, so the launch still ran after the failed dump.
  EXPECT_EQ(call.y_values()[0], 3.f);
}

TEST_F(GenCaseDumpFaults, FailedQueueWaitBeforeInputDumpIsLoggedAndTheDumpGoesOn) {
  gc::gen_case_mode_ = 2;
  gc::dump_data_ = 1;
  gc_test::FixtureCall call;
  emu::injectFault(emu::FaultSite::QueueSync, 1);
  quill_extra::ScopedLogCapture log;
  call.run();
  // This message has no "!", unlike the end-of-call sync error, so the text shows which sync
  // failed. The case file still matches the golden, meaning the values were dumped anyway.
  EXPECT_NE(log.text().find("[Error]: [gen_case] syncQueue failed\n"), std::string::npos) << log.text();
  EXPECT_EQ(caseText(), gc_test::golden("values.prototxt"));
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
}

// A device fault site paired with the error line it must produce when it hits the end-of-call
// output dump.
struct EndFault {
  emu::FaultSite site;
  const char* error;
};

TEST_F(GenCaseDumpFaults, FailedOutputDumpAtTheEndOfTheCall) {
  const EndFault faults[] = {
      {emu::FaultSite::QueueSync, "[Error]: [gen_case] syncQueue failed!\n"},
      {emu::FaultSite::Memcpy, "[Error]: [gen_case] Dump data failed! vuskMemcpy data size is 24 byte.\n"},
  };
  // Mode 1 with only output data dumped. The fault is injected from after_launch, after the inputs
  // are recorded, so it hits the output dump made when the bracket closes.
  gc::gen_case_mode_ = 1;
  gc::dump_data_output_ = 1;
  // Both iterations share one scratch directory, so each removes its case file to leave exactly
  // one file for the next onlyCaseFile.
  for (const EndFault& f : faults) {
    gc_test::FixtureCall call;
    quill_extra::ScopedLogCapture log;
    call.run([&] { emu::injectFault(f.site, 1); });
    EXPECT_NE(log.text().find(f.error), std::string::npos) << log.text();
    // The case file names the output's data file, which could not be written.
    const std::string file = gc_test::onlyCaseFile(settings_.dir(), "fixture_op");
    EXPECT_EQ(gc_test::listFiles(folder()), std::vector<std::string>{file});
    EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
    // Starts at 1 so the expected 0 shows that threadNodeCount wrote the count.
    size_t in_use = 1;
    gc::detail::threadNodeCount(&in_use);
    EXPECT_EQ(in_use, 0u);
    std::remove((folder() + file).c_str());
    emu::clearFaults();
  }
}

TEST_F(GenCaseDumpFaults, FailedSizeQueryNeverEscapesTheRecorder) {
  // A descriptor that was created but never set has no data type with a size.
  gc::gen_case_mode_ = 2;
  gc::dump_data_ = 1;
  gc::dump_data_output_ = 1;
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ovraTensorDescriptor_t unset = nullptr;
  ASSERT_EQ(ovraCreateTensorDescriptor(&unset), OVRA_STATUS_SUCCESS);
  // One 16-byte buffer serves as both the input and the output data.
  DeviceBuffer buf(16);
  quill_extra::ScopedLogCapture log;
  {
    // The inner block makes this scope's destructor close the bracket before the case file is read
    // below.
    gc::GenCaseScope rec("fixture_op", "FIXTURE_OP");
    ASSERT_TRUE(rec);
    rec.handle(handle).input("in", buf.ptr, unset).output("out", buf.ptr, unset).serialize();
  }
  EXPECT_NE(log.text().find("[Error]: \"OVRA_STATUS_BAD_PARAM in ovraGetSizeOfDataType(dtype, &dtype_size)\""),
            std::string::npos)
      << log.text();
  const std::string text = caseText();
  // The size query fails with BAD_PARAM, which is logged. The tensors still appear as random_data
  // blocks, and no "path:" line names a data file.
  EXPECT_NE(text.find("  random_data: {"), std::string::npos) << text;
  EXPECT_EQ(text.find("path:"), std::string::npos) << text;
  EXPECT_EQ(gc::detail::threadOpenLevels(), 0);
  ovraDestroyTensorDescriptor(unset);
  ovraDestroy(handle);
}

}  // namespace
