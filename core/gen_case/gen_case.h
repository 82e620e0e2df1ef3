#ifndef CORE_GEN_CASE_GEN_CASE_H_
#define CORE_GEN_CASE_GEN_CASE_H_
// Test-case recorder: turns an operator call into a prototxt-style case file,
// optionally with its tensor data. Operators use GenCaseScope (bottom of this
// file); the free functions are the underlying interface.
#include <atomic>
#include <cstdint>
#include <iosfwd>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ovra.h"

namespace ovra_extra {
namespace gen_case {

// ---------------------------------------------------------------------------
// Switches, read once from the environment when the library is loaded.
// ---------------------------------------------------------------------------
extern std::atomic<int> gen_case_mode_;  // OVRA_GEN_CASE: <=0 off, 1 file, 2 file with data, 3 log summary
extern std::string gen_case_dir_;        // OVRA_GEN_CASE_DIR: "" = working directory
extern bool dump_internal_;              // OVRA_GEN_CASE_DUMP_INTERNAL: nested calls record too
extern std::string op_name_;             // OVRA_GEN_CASE_OP_NAME: operator filter, "all" by default
extern int dump_data_;                   // OVRA_GEN_CASE_DUMP_DATA: >0 inputs carry data, 2 = hex
extern int dump_data_output_;            // OVRA_GEN_CASE_DUMP_DATA_OUTPUT: outputs dumped at end of call
extern int dump_data_file_;              // OVRA_GEN_CASE_DUMP_DATA_FILE: 1 = input data as binary files

enum DATASTATE { INPUT = 0, OUTPUT = 1 };

// ---------------------------------------------------------------------------
// Nodes.
// ---------------------------------------------------------------------------
class ParamNode {
 public:
  std::vector<std::pair<std::string, std::string>> params;
  std::string name;
  std::vector<ParamNode> children;

  void clear();
};

class TensorNode {
 public:
  bool is_input = false;
  std::string name;
  const void* device_ptr = nullptr;
  ovraTensorStruct* desc = nullptr;
  bool owns_desc = false;
  std::vector<double> random_params;  // {upper bound or mu, lower bound or sigma}
  std::string distribution;
  bool dump_data = false;

  TensorNode() = default;
  TensorNode(const TensorNode& other);
  TensorNode(TensorNode&& other) noexcept;
  TensorNode& operator=(const TensorNode& other);
  TensorNode& operator=(TensorNode&& other) noexcept;
  ~TensorNode();

 private:
  void releaseDesc() noexcept;
};

// Text of one operator parameter (see appendOpParam).
template <typename T>
std::string opParamText(T value, ovraDataType_t dtype);

class PbNode {
 public:
  std::string op_name;  // empty: the node is free
  std::string op_type;
  std::vector<TensorNode> tensors;
  std::vector<std::string> criterions;
  std::vector<double> thresholds;
  std::vector<double> thresholds_imag;
  std::string file_name;  // case file stem, set by the first write of a call
  std::string file_path;
  ParamNode op_param;
  ParamNode handle_param;
  ovraContext* handle = nullptr;  // not owned

  PbNode() = default;
  PbNode(const PbNode&) = default;
  PbNode& operator=(const PbNode&) = default;
  PbNode(PbNode&&) noexcept = default;
  PbNode& operator=(PbNode&&) noexcept = default;
  ~PbNode();

  // Builders' workers.
  void setOpNameAndType(const std::string& name, const std::string& type);
  void appendTensor(bool is_input, const std::string& name, const void* device_ptr, ovraTensorStruct* desc,
                    bool owns_desc, const std::vector<double>& random_params, const std::string& distribution,
                    bool dump_data);
  void appendCriterion(const std::string& name, double threshold, double threshold_imag);
  void getHandleParam();
  template <typename T>
  void appendOpParam(const std::string& key, T value, const std::string& block, ovraDataType_t dtype) {
    appendOpParamText(key, opParamText(value, dtype), block);
  }
  template <typename T>
  void appendOpParam(const std::string& key, const T* values, int count, const std::string& block,
                     ovraDataType_t dtype) {
    for (int i = 0; i < count; ++i) appendOpParamText(key, opParamText(values[i], dtype), block);
  }
  template <typename T>
  void appendOpParamSub(const std::string& key, T value, const std::string& block, bool new_block);
  void appendOpParamText(const std::string& key, std::string text, const std::string& block);
  void appendOpParamSubText(const std::string& key, std::string text, const std::string& block, bool new_block);
  // Empties the node for reuse; owned descriptors are destroyed.
  void reset() noexcept;

  // Writer.
  void serialize();
  void dumpToFile(bool with_data);
  void printOnScreen();
  std::string getFolderName() const;
  std::string getFileName() const;
  int mkdir();
  std::string get_tensor_random_string(int index) const;
  // Whole case text into `out`; `stem` and `folder` name the data files.
  void writeCase(std::ostream& out, bool with_data, const std::string& stem, const std::string& folder);

  // Data dumps.
  void dumpDataFile(std::string stem, std::string folder, int index, std::ostream& out, DATASTATE state);
  void dumpOutputFile();
  int64_t getTensorSize(int index) const;
  // Host copy of a tensor's device data (whole span), or null when it cannot be read.
  std::unique_ptr<unsigned char[]> getDeviceData(int index) const;
  std::string get_data_hex_string(ovraDataType_t dtype, const void* host, uint64_t index) const;
};

// ---------------------------------------------------------------------------
// Mode and nesting.
// ---------------------------------------------------------------------------
// Mode of the current call; with push, opens one nesting level (balance with genCaseEnd).
int genCaseModeGet(bool push);
// Takes the calling thread's free node for the innermost open level.
PbNode* genCaseStart(std::string op_name, std::string op_type);
// Closes the innermost level: output dump, node reset, level popped.
void genCaseEnd();
// Pops one level without node work.
void genCaseModeRestore();
void genCaseModeSet(int mode);
bool isGenCaseOn();

// ---------------------------------------------------------------------------
// Writer helpers.
// ---------------------------------------------------------------------------
// -1 excluded, 0 not listed, 1 record, 2 record with input data.
int getOpNameMask(std::string list, std::string op);
std::string descToString(ovraTensorStruct* desc, char sep);
bool ifNeedTensorStrideProcess(ovraTensorStruct* desc);

// ---------------------------------------------------------------------------
// Builders. None of them fails the operator: recorder failures are logged.
// ---------------------------------------------------------------------------
void genCaseHandle(PbNode* node, ovraContext* handle);
void genCaseHandleParam(PbNode* node);
void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, ovraTensorStruct* desc,
                 double upper_bound, double lower_bound, std::string distribution, bool dump_data);
void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num, int64_t* dims,
                 ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound, double lower_bound,
                 std::string distribution, bool dump_data);
void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num,
                 const int64_t* dims, ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound,
                 double lower_bound, std::string distribution, bool dump_data);
void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num,
                 std::vector<int64_t> dims, ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound,
                 double lower_bound, std::string distribution, bool dump_data);
void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, ovraSeqDataStruct* desc,
                 double upper_bound, double lower_bound, bool unused, std::string distribution, bool dump_data);
void genCaseTestParam(PbNode* node, bool diff1, bool diff2, bool diff3, float threshold1, float threshold2,
                      float threshold3, float imag1, float imag2, float imag3);

namespace detail {
// Logs a failure of the recorder itself; the operator goes on.
void reportFailure(const char* what) noexcept;
template <typename F>
void guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    reportFailure(e.what());
  } catch (...) {
    reportFailure("unknown exception");
  }
}
std::string halfText(int64_t value);
template <typename T>
int64_t toInt64Truncated(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    // Truncate toward zero; values outside the 64-bit range only keep their low bits in spirit.
    if (!(value == value)) return 0;
    if (value >= static_cast<T>(9.2e18)) return std::numeric_limits<int64_t>::max();
    if (value <= static_cast<T>(-9.2e18)) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(value);
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(value));
  } else {
    return static_cast<int64_t>(value);
  }
}
std::string subText(int value);
std::string subText(double value);

// Introspection and clock hook for tests.
std::vector<int> threadModeStack();          // calling thread's mode stack (empty: none)
size_t threadNodeCount(size_t* in_use);      // calling thread's nodes, and how many are in use
int threadOpenLevels();                      // levels the calling thread has open
void forgetThreadForTest();                  // drops the calling thread's stack and nodes
void setClockForTest(uint64_t (*now_micros)());  // null restores the system clock
}  // namespace detail

template <typename T>
std::string opParamText(T value, ovraDataType_t dtype) {
  using U = std::decay_t<T>;
  if constexpr (std::is_same_v<U, std::string>) {
    (void)dtype;
    return value;
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    (void)dtype;
    return value ? std::string(value) : std::string();
  } else {
    static_assert(std::is_arithmetic_v<U> || std::is_enum_v<U>, "operator parameters are numbers, enums or text");
    if (dtype == OVRA_DTYPE_HALF) return detail::halfText(detail::toInt64Truncated(value));
    std::ostringstream os;
    if constexpr (std::is_enum_v<U>) {
      os << static_cast<int64_t>(static_cast<std::underlying_type_t<U>>(value));
    } else if constexpr (std::is_same_v<U, char> || std::is_same_v<U, signed char> ||
                         std::is_same_v<U, unsigned char>) {
      os << static_cast<int>(value);
    } else {
      os.precision(std::numeric_limits<U>::max_digits10);
      os << value;
    }
    return os.str();
  }
}

template <typename T>
void PbNode::appendOpParamSub(const std::string& key, T value, const std::string& block, bool new_block) {
  if constexpr (std::is_floating_point_v<T>) {
    appendOpParamSubText(key, detail::subText(static_cast<double>(value)), block, new_block);
  } else {
    static_assert(std::is_integral_v<T> || std::is_enum_v<T>, "child-block parameters are enums, ints or floats");
    appendOpParamSubText(key, detail::subText(static_cast<int>(value)), block, new_block);
  }
}

template <typename T>
void genCaseOpParam(PbNode* node, std::string key, T value, std::string block, ovraDataType_t dtype) {
  if (node == nullptr) return;
  detail::guarded([&] { node->appendOpParam(key, value, block, dtype); });
}

// Array form: one pair per element, all under `key`; count <= 0 adds nothing.
template <typename T>
void genCaseOpParam(PbNode* node, std::string key, const T* values, int count, std::string block,
                    ovraDataType_t dtype) {
  if (node == nullptr || values == nullptr) return;
  detail::guarded([&] { node->appendOpParam(key, values, count, block, dtype); });
}

template <typename T>
void genCaseOpParamSub(PbNode* node, std::string key, T value, std::string block, bool new_block) {
  if (node == nullptr) return;
  detail::guarded([&] { node->appendOpParamSub(key, value, block, new_block); });
}

// ---------------------------------------------------------------------------
// GenCaseScope: the recording bracket of one operator call.
//
//   GenCaseScope rec("fuse_layernorm", "FUSE_LAYERNORM");
//   if (rec) {
//     rec.handle(handle);
//     rec.input("input", x, x_desc, 1.0, -1.0);
//     rec.output("output", y, y_desc);
//     rec.param("eps", eps);
//     rec.testParam(true, true, false, 3e-3f, 3e-3f, 0.f);
//     rec.serialize();
//   }
//   ... launch ...
//   return status;   // the destructor closes the level on every path
//
// With recording off the constructor and destructor read one atomic int each.
// ---------------------------------------------------------------------------
class GenCaseScope {
 public:
  GenCaseScope(const char* op_name, const char* op_type) noexcept {
    if (gen_case_mode_.load(std::memory_order_relaxed) > 0) open(op_name, op_type);
  }
  ~GenCaseScope() {
    if (pushed_) close();
  }
  GenCaseScope(const GenCaseScope&) = delete;
  GenCaseScope& operator=(const GenCaseScope&) = delete;

  // True when this call records.
  explicit operator bool() const noexcept { return node_ != nullptr; }
  PbNode* node() const noexcept { return node_; }
  int mode() const noexcept { return mode_; }

  GenCaseScope& handle(ovraContext* handle);
  GenCaseScope& data(bool is_input, const std::string& name, const void* ptr, ovraTensorStruct* desc, double a = 0.0,
                     double b = 0.0, const std::string& distribution = "UNIFORM", bool dump = false);
  GenCaseScope& input(const std::string& name, const void* ptr, ovraTensorStruct* desc, double upper_bound = 1.0,
                      double lower_bound = -1.0, const std::string& distribution = "UNIFORM", bool dump = false) {
    return data(true, name, ptr, desc, upper_bound, lower_bound, distribution, dump);
  }
  GenCaseScope& output(const std::string& name, const void* ptr, ovraTensorStruct* desc) {
    return data(false, name, ptr, desc, 0.0, 0.0, "UNIFORM", false);
  }
  // Tensor without a descriptor of the operator's own.
  GenCaseScope& data(bool is_input, const std::string& name, const void* ptr, int dim_num, const int64_t* dims,
                     ovraDataType_t dtype, ovraTensorLayout_t layout, double a = 0.0, double b = 0.0,
                     const std::string& distribution = "UNIFORM", bool dump = false);
  // Operator parameter in the block "<op_name>_param".
  template <typename T>
  GenCaseScope& param(const std::string& key, T value) {
    // String copies happen before the builder's own guard: keep them inside one.
    if (node_) detail::guarded([&] { genCaseOpParam(node_, key, value, paramBlock(), OVRA_DTYPE_FLOAT); });
    return *this;
  }
  template <typename T>
  GenCaseScope& param(const std::string& key, const T* values, int count) {
    if (node_) detail::guarded([&] { genCaseOpParam(node_, key, values, count, paramBlock(), OVRA_DTYPE_FLOAT); });
    return *this;
  }
  // Pair in a child block of the operator block; new_block opens the child.
  template <typename T>
  GenCaseScope& paramSub(const std::string& key, T value, const std::string& block, bool new_block) {
    if (node_) detail::guarded([&] { genCaseOpParamSub(node_, key, value, block, new_block); });
    return *this;
  }
  GenCaseScope& testParam(bool diff1, bool diff2, bool diff3, float threshold1, float threshold2,
                          float threshold3, float imag1 = -1.f, float imag2 = -1.f, float imag3 = -1.f);
  GenCaseScope& serialize();
  // Closes the level before the end of the scope (idempotent).
  void close() noexcept;

 private:
  void open(const char* op_name, const char* op_type) noexcept;
  std::string paramBlock() const;

  PbNode* node_ = nullptr;
  int mode_ = 0;
  bool pushed_ = false;
};

}  // namespace gen_case
}  // namespace ovra_extra

// Implementation of ovraExtraSetGenCaseMode.
extern "C" void trelk__ovraExtraSetGenCaseMode(int mode);

#endif  // CORE_GEN_CASE_GEN_CASE_H_
