/*
 * Helpers for the recorder tests. RecorderSettings snapshots every global switch, points the
 * recorder at a fresh mkdtemp directory, and on destruction restores the switches, resets the test
 * clock and thread state, and deletes the directory, so it must be constructed before a test
 * changes any switch. The file helpers list, read and pick case files and replace the stems inside
 * them. DeviceBuffer owns zero-filled emulated device memory. FixtureCall builds a handle, four
 * descriptors and uploaded inputs; run() records them through a GenCaseScope and then queues the
 * asynchronous write of y = 2 × x.
 */
#include "gen_case/gen_case_test_util.h"

#include "support/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace gc_test {

RecorderSettings::RecorderSettings()
    : mode_(gc::gen_case_mode_.load()),
      dir_saved_(gc::gen_case_dir_),
      internal_(gc::dump_internal_),
      op_name_(gc::op_name_),
      data_(gc::dump_data_),
      output_(gc::dump_data_output_),
      file_(gc::dump_data_file_) {
  // mkdtemp replaces the trailing XXXXXX in place, so `pattern` itself becomes the new directory's
  // path.
  std::string pattern = (std::filesystem::temp_directory_path() / "gen_case_test_XXXXXX").string();
  char* made = mkdtemp(pattern.data());
  if (made == nullptr) ADD_FAILURE() << "mkdtemp failed";
  dir_ = pattern;
  gc::gen_case_dir_ = dir_;
  gc::detail::forgetThreadForTest();
}

RecorderSettings::~RecorderSettings() {
  gc::gen_case_mode_.store(mode_);
  gc::gen_case_dir_ = dir_saved_;
  gc::dump_internal_ = internal_;
  gc::op_name_ = op_name_;
  gc::dump_data_ = data_;
  gc::dump_data_output_ = output_;
  gc::dump_data_file_ = file_;
  // Removes any clock a test installed, in addition to restoring the switches above.
  gc::detail::setClockForTest(nullptr);
  gc::detail::forgetThreadForTest();
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing from the destructor.
  std::filesystem::remove_all(dir_, ec);
}

std::string readFile(const std::string& path) {
  // Read in binary mode in full; a missing file yields an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool fileExists(const std::string& path) {
  struct stat st;
  // Succeeds for any existing entry, directories included, as the gen_case folder check in the
  // environment tests needs.
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> listFiles(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing folder just gives no entries. Sorting keeps orders such
  // as files[0] stable.
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string onlyCaseFile(const std::string& dir, const std::string& op) {
  std::vector<std::string> cases;
  for (const std::string& f : listFiles(dir + "/gen_case/" + op)) {
    // Requiring more than 9 characters excludes a file named only ".prototxt".
    if (f.size() > 9 && f.compare(f.size() - 9, 9, ".prototxt") == 0) cases.push_back(f);
  }
  EXPECT_EQ(cases.size(), 1u) << "case files of " << op;
  // An empty string after a recorded failure when there is none; with several, the first in sorted
  // order.
  return cases.empty() ? std::string() : cases.front();
}

std::string golden(const std::string& name) {
  const std::string path = std::string(OVRA_GEN_CASE_GOLDEN_DIR) + "/" + name;
  EXPECT_TRUE(fileExists(path)) << path;
  return readFile(path);
}

void expectGolden(const std::string& actual, const std::string& name) {
  ovra_test::expectGolden(actual, std::string(OVRA_GEN_CASE_GOLDEN_DIR) + "/" + name);
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` matches at every position, so the text is returned as it is.
  if (from.empty()) return text;
  // The search resumes after the inserted text, so a `to` that contains `from` is not replaced
  // again. For example, ("aa", "a", "ab") gives "aba" and then "abab".
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

DeviceBuffer::DeviceBuffer(size_t bytes) {
  // Zero-filled so bytes past any later upload read as zeros.
  EXPECT_EQ(vuskMalloc(&ptr, bytes), 0);
  std::vector<unsigned char> zeros(bytes, 0);
  upload(zeros.data(), bytes);
}

DeviceBuffer::~DeviceBuffer() {
  if (ptr) vuskFree(ptr);
}

void DeviceBuffer::upload(const void* host, size_t bytes) {
  EXPECT_EQ(vuskMemcpy(ptr, host, bytes, VUSK_MEM_TRANS_DIR_HOST2DEV), 0);
}

std::vector<unsigned char> DeviceBuffer::download(size_t bytes) const {
  std::vector<unsigned char> out(bytes);
  EXPECT_EQ(vuskMemcpy(out.data(), ptr, bytes, VUSK_MEM_TRANS_DIR_DEV2HOST), 0);
  return out;
}

namespace {

// The caller owns the descriptor. An empty stride list selects the dense setter; a failure is
// recorded and the descriptor is still returned.
ovraTensorDescriptor_t makeDesc(ovraTensorLayout_t layout, ovraDataType_t dtype, std::vector<int64_t> dims,
                                std::vector<int64_t> strides = {}) {
  ovraTensorDescriptor_t d = nullptr;
  EXPECT_EQ(ovraCreateTensorDescriptor(&d), OVRA_STATUS_SUCCESS);
  if (strides.empty()) {
    EXPECT_EQ(ovraSetTensorDescriptor_v2(d, layout, dtype, static_cast<int>(dims.size()), dims.data()),
              OVRA_STATUS_SUCCESS);
  } else {
    EXPECT_EQ(ovraSetTensorDescriptorEx_v2(d, layout, dtype, static_cast<int>(dims.size()), dims.data(),
                                           strides.data()),
              OVRA_STATUS_SUCCESS);
  }
  return d;
}

// Half bit patterns of 1, -2, 0.5, 3, 65504 and -0.25.
const uint16_t kHalfs[6] = {0x3c00, 0xc000, 0x3800, 0x4200, 0x7bff, 0xb400};

}  // namespace

// Buffer sizes: x is 24 bytes, ids 16, h 12 and y 24. The buffers are initialised in header
// declaration order, after the host vectors.
FixtureCall::FixtureCall()
    : x_host_{1.5f, -2.25f, 0.1f, 3.0f, 1e-5f, -7.0f},
      x_(6 * sizeof(float)),
      ids_(4 * sizeof(int32_t)),
      h_(6 * sizeof(uint16_t)),
      y_(6 * sizeof(float)) {
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  x_desc = makeDesc(OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, {2, 3});
  ids_desc = makeDesc(OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT32, {4});
  // Strides {4, 1} over 2×2 span 1 + 1×4 + 1×1 = 6 halfs, which matches the six entries of kHalfs
  // in h_.
  h_desc = makeDesc(OVRA_LAYOUT_ARRAY, OVRA_DTYPE_HALF, {2, 2}, {4, 1});
  EXPECT_EQ(ovraSetTensorDescriptorPositionScaleAndOffset(h_desc, 1, 0.25f, 3), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(ovraSetTensorDescriptorOnchipDataType(h_desc, OVRA_DTYPE_INT16), OVRA_STATUS_SUCCESS);
  y_desc = makeDesc(OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, {2, 3});
  // y is not uploaded here, so it stays zero until run() queues its write.
  x_.upload(x_host_.data(), 6 * sizeof(float));
  const int32_t ids[4] = {7, -1, 0, 2147483647};
  ids_.upload(ids, sizeof(ids));
  h_.upload(kHalfs, sizeof(kHalfs));
}

FixtureCall::~FixtureCall() {
  vuskQueue_t queue = nullptr;
  // Waits for the queue so an asynchronous copy from run() is done before the members' buffers are
  // freed after this body.
  if (ovraGetQueue(handle, &queue) == OVRA_STATUS_SUCCESS) vuskQueueSync(queue);
  for (ovraTensorDescriptor_t d : {x_desc, ids_desc, h_desc, y_desc}) ovraDestroyTensorDescriptor(d);
  ovraDestroy(handle);
}

void FixtureCall::run(const std::function<void()>& after_launch) {
  // The scope is false when recording is off or this call is nested and not recorded, so all
  // recording sits inside the if.
  gc::GenCaseScope rec("fixture_op", "FIXTURE_OP");
  if (rec) {
    rec.handle(handle);
    rec.input("x", x_.ptr, x_desc, 0.5, -0.5);
    rec.input("ids", ids_.ptr, ids_desc, 10.0, 0.0);
    rec.data(true, "h", h_.ptr, h_desc, 0.0, 1.0, "GAUSSIAN");
    // An input with neither data nor descriptor.
    rec.input("absent", nullptr, nullptr);
    rec.output("y", y_.ptr, y_desc);
    const int pads[3] = {1, 2, 3};
    rec.param("axis", 1)
        .param("eps", 1e-5f)
        .param("keep", true)
        .param("dtype", OVRA_DTYPE_HALF)
        .param("name", "text")
        .param("pads", pads, 3)
        .paramSub("mode", OVRA_ACTIVATION_GELU, "activation_param", true)
        .paramSub("coef", 0.1f, "activation_param", false);
    rec.testParam(true, true, true, 0.003f, 0.003f, 0.f, -1.f, -1.f, 0.f);
    // Called after every tensor and parameter has been added.
    rec.serialize();
  }
  // The launch: y = 2 * x, queued on the handle's queue.
  y_host_ = x_host_;
  for (float& v : y_host_) v *= 2.f;
  vuskQueue_t queue = nullptr;
  EXPECT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(vuskMemcpyAsync(y_.ptr, y_host_.data(), y_host_.size() * sizeof(float), queue,
                            VUSK_MEM_TRANS_DIR_HOST2DEV),
            0);
  // Runs while the scope is still open; the scope's destructor at the end of run() closes the
  // bracket after this.
  if (after_launch) after_launch();
}

std::vector<float> FixtureCall::y_values() const {
  vuskQueue_t queue = nullptr;
  EXPECT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
  // Syncing first makes sure the queued write of y has landed before the 24 bytes are read back.
  EXPECT_EQ(vuskQueueSync(queue), 0);
  std::vector<unsigned char> bytes = y_.download(6 * sizeof(float));
  std::vector<float> out(6);
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

}  // namespace gc_test
