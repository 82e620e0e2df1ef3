// Case-file writer: operator filter, folder and file names, the prototxt text,
// the one-line summary.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>

#include "core/gen_case/gen_case.h"
#include "core/gen_case/gen_case_internal.h"

namespace ovra_extra {
namespace gen_case {

namespace {

// Doubles as a default-configured stream writes them: 6 significant digits.
std::string defaultDouble(double v) {
  // For example, 0.1 prints as "0.1" and 1234567.0 as "1.23457e+06".
  std::ostringstream os;
  os << v;
  return os.str();
}

// Prints with six fixed decimals, so 2 gives "2.000000"; 512 bytes hold any double printed with
// %f.
std::string fixed6(double v) {
  char buf[512];
  std::snprintf(buf, sizeof(buf), "%f", v);
  return buf;
}

// Lets a null name from getNameOfTensorLayout or getNameOfDataType print as nothing.
const char* orEmpty(const char* s) { return s ? s : ""; }

std::string errnoText(int err) { return std::to_string(err) + ": " + std::strerror(err); }

}  // namespace

namespace detail {

DescShape readShape(ovraTensorStruct* desc) {
  DescShape shape;
  if (desc == nullptr) return shape;
  int dim_num = 0;
  // The first call asks only for the count, with no dims buffer; the second fills dims and strides
  // in vectors sized from that count.
  ovraGetTensorDescriptor_v2(desc, &shape.layout, &shape.dtype, &dim_num, nullptr);
  // The base library holds at most a few dims; anything else is a broken answer.
  if (dim_num <= 0 || dim_num > 64) return shape;
  shape.dims.assign(dim_num, 0);
  shape.strides.assign(dim_num, 0);
  int again = dim_num;
  ovraGetTensorDescriptorEx_v2(desc, &shape.layout, &shape.dtype, &again, shape.dims.data(), shape.strides.data());
  return shape;
}

bool isStrided(const DescShape& shape) {
  int64_t expected = 1;
  // Walks from the last dim, and each stride must equal the product of the later dims. For
  // example, dims {2,3} with strides {3,1} are dense, while strides {4,1} are strided; no dims at
  // all counts as dense.
  for (size_t i = shape.dims.size(); i-- > 0;) {
    if (shape.strides[i] != expected) return true;
    expected = shape.dims[i] * shape.strides[i];
  }
  return false;
}

}  // namespace detail

bool ifNeedTensorStrideProcess(ovraTensorStruct* desc) { return detail::isStrided(detail::readShape(desc)); }

std::string descToString(ovraTensorStruct* desc, char sep) {
  detail::DescShape shape = detail::readShape(desc);
  ovraDataType_t onchip = OVRA_DTYPE_INVALID;
  int position = 0;
  float scale = 0.f;
  int offset = 0;
  size_t elements = 0;
  // With a null descriptor, position, scale and offset print as zero and no onchip dtype line
  // appears.
  if (desc != nullptr) {
    ovraGetTensorDescriptorOnchipDataType(desc, &onchip);
    ovraGetTensorDescriptorPositionScaleAndOffset(desc, &position, &scale, &offset);
    elements = ovraGetTensorElementNum(desc);
  }
  // A one-element tensor never lists strides, whatever they are.
  const bool strided = elements != 1 && detail::isStrided(shape);
  std::string s;
  s += "  shape: {";
  s += sep;
  for (int64_t d : shape.dims) {
    s += "    dims: " + std::to_string(d);
    s += sep;
  }
  if (strided) {
    for (int64_t st : shape.strides) {
      s += "    dim_stride: " + std::to_string(st);
      s += sep;
    }
  }
  s += "  }";
  s += sep;
  s += std::string("  layout: ") + orEmpty(getNameOfTensorLayout(shape.layout));
  s += sep;
  s += std::string("  dtype: ") + orEmpty(getNameOfDataType(shape.dtype));
  s += sep;
  if (onchip != OVRA_DTYPE_INVALID) {
    s += std::string("  onchip_dtype: ") + orEmpty(getNameOfDataType(onchip));
    s += sep;
  }
  s += "  position: " + std::to_string(position);
  s += sep;
  s += "  scale: " + defaultDouble(static_cast<double>(scale));
  s += sep;
  s += "  offset: " + std::to_string(offset);
  s += sep;
  return s;
}

int getOpNameMask(std::string list, std::string op) {
  if (list == "all") return 1;
  std::vector<std::string> pieces;
  size_t start = 0;
  // Splits the list on ';'. An empty last piece is dropped, but an empty piece in the middle
  // becomes a plain entry with an empty name.
  for (size_t pos = list.find(';'); pos != std::string::npos; pos = list.find(';', start)) {
    pieces.push_back(list.substr(start, pos - start));
    start = pos + 1;
  }
  if (start < list.size()) pieces.push_back(list.substr(start));

  // Any + or - entry sets the default for unlisted operators to 1, so a list of exclusions records
  // everything else. For example, with "-conv;+add", add gives 2, conv gives -1 and mul gives 1;
  // with a plain "conv", mul gives 0.
  int fallback = 0;
  std::map<std::string, int> marks;
  for (const std::string& p : pieces) {
    if (!p.empty() && p[0] == '-') {
      marks.emplace(p.substr(1), -1);  // the first entry for a name wins
      fallback = 1;
    } else if (!p.empty() && p[0] == '+') {
      marks.emplace(p.substr(1), 2);
      fallback = 1;
    } else {
      marks.emplace(p, 1);
    }
  }
  auto it = marks.find(op);
  return it == marks.end() ? fallback : it->second;
}

// ---------------------------------------------------------------------------
// PbNode writer
// ---------------------------------------------------------------------------
void PbNode::serialize() {
  detail::guarded([this] {
    // Mask 1 writes the case without forcing data, or only logs the one-line summary when
    // genCaseModeGet(false) returns 3. Mask 2 writes the case with data, and 0 or -1 write
    // nothing.
    const int mask = getOpNameMask(op_name_, op_name);
    if (mask == 1) {
      if (genCaseModeGet(false) == 3) {
        printOnScreen();
      } else {
        dumpToFile(false);
      }
    } else if (mask == 2) {
      dumpToFile(true);
    }
  });
}

std::string PbNode::getFolderName() const {
  // For example, gen_case_dir_ "/tmp" and op_name "conv" give "/tmp/gen_case/conv". An empty dir
  // uses the working directory, and a failure to read it returns the text "NULL" as the folder.
  std::string base = gen_case_dir_;
  if (base.empty()) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf)) == nullptr) {
      const int err = errno;
      detail::logError("[gen_case]: get current directory failed! (" + errnoText(err) + ")");
      return "NULL";
    }
    base = buf;
  }
  return base + "/gen_case/" + op_name;
}

std::string PbNode::getFileName() const {
  // nameStamp keeps the names of one process apart by microsecond. The name reads op_<local date
  // and time>_<six-digit microseconds>_tid<tid>_device<n>, with device -1 if vuskGetDevice leaves
  // it unset.
  const uint64_t now = detail::nameStamp();
  const time_t secs = static_cast<time_t>(now / 1000000u);
  char us[16];
  std::snprintf(us, sizeof(us), "%06u", static_cast<unsigned>(now % 1000000u));
  char when[64] = {0};
  struct tm local;
  // If localtime_r fails, when stays empty and the name still carries the microseconds.
  if (localtime_r(&secs, &local) != nullptr) std::strftime(when, sizeof(when), "%Y%m%d_%H_%M_%S_", &local);
  int device = -1;
  vuskGetDevice(&device);
  return op_name + "_" + when + us + "_tid" + std::to_string(detail::currentTid()) + "_device" +
         std::to_string(device);
}

namespace {

int makeFolder(const std::string& folder) {
  int r = 0;
  int err = 0;
  {
    // Concurrent first recordings of one operator create the same folders.
    std::lock_guard<std::mutex> lock(stacks_mutex_);
    // errno is cleared and read while the lock is held, then restored after unlocking, so the
    // caller sees the errno from mkdirRecursive and not one left by the unlock.
    errno = 0;
    r = mkdirRecursive(folder.c_str());
    err = errno;
  }
  errno = err;
  return r;
}

}  // namespace

int PbNode::mkdir() { return makeFolder(getFolderName()); }

void PbNode::dumpToFile(bool with_data) {
  const std::string folder = getFolderName();
  const int r = makeFolder(folder);
  // A return of 0 or 17 from makeFolder lets the write go ahead; any other return is logged with
  // errno.
  if (r != 0 && r != 17) {
    const int err = errno;
    detail::logError("[gen_case]: mkdir folder failed for " + folder + " ! (" + errnoText(err) + ")");
    return;
  }
  // The name is chosen on the first dump only, so later dumps of the same node truncate and
  // rewrite the same file.
  if (file_name.empty()) {
    file_name = getFileName();
    file_path = folder + "/" + file_name + ".prototxt";
    detail::logInfo("[gen_case] Generate " + file_path);
  }
  std::ofstream out(file_path, std::ios::out | std::ios::trunc);
  // A file that cannot be opened is skipped without a log line.
  if (!out.is_open()) return;
  // Data is also forced when genCaseModeGet(false) returns 2.
  writeCase(out, with_data || genCaseModeGet(false) == 2, file_name, folder);
}

void PbNode::writeCase(std::ostream& out, bool with_data, const std::string& stem, const std::string& folder) {
  out << "op_name: \"" << op_name << "\"\n";
  out << "op_type: " << op_type << "\n";
  for (size_t i = 0; i < tensors.size(); ++i) {
    const TensorNode& t = tensors[i];
    out << (t.is_input ? "input {\n" : "output {\n");
    out << "  id: \"" << t.name << "\"\n";
    out << descToString(t.desc, '\n');
    if (t.is_input) {
      // An input's data file is written only when data is enabled, the device pointer is non-null,
      // and either the tensor's flag or a positive dump_data_ is set; otherwise a random_data
      // block describes the input.
      if (with_data && t.device_ptr != nullptr && (t.dump_data || dump_data_ > 0)) {
        dumpDataFile(stem, folder, static_cast<int>(i), out, INPUT);
      } else {
        out << get_tensor_random_string(static_cast<int>(i));
      }
    } else if (dump_data_output_ != 0 && t.device_ptr != nullptr) {
      dumpDataFile(stem, folder, static_cast<int>(i), out, OUTPUT);
    }
    out << "}\n";
  }
  if (!op_param.name.empty()) {
    out << op_param.name << " {\n";
    for (const auto& kv : op_param.params) out << "  " << kv.first << ": " << kv.second << "\n";
    for (const ParamNode& child : op_param.children) {
      out << "  " << child.name << " {\n";
      for (const auto& kv : child.params) out << "    " << kv.first << ": " << kv.second << "\n";
      out << "  }\n";
    }
    out << "}\n";
  }
  if (!handle_param.name.empty()) {
    out << handle_param.name << " {\n";
    for (const auto& kv : handle_param.params) out << "  " << kv.first << ": " << kv.second << "\n";
    out << "}\n";
  }
  out << "test_param {\n";
  // All error_func lines come first, then each threshold in the same order; an imaginary threshold
  // is written only when it is not negative.
  for (const std::string& c : criterions) out << "  error_func: " << c << "\n";
  for (size_t i = 0; i < criterions.size(); ++i) {
    out << "  error_threshold: " << defaultDouble(thresholds[i]) << "\n";
    if (thresholds_imag[i] >= 0) out << "  error_threshold_imag: " << defaultDouble(thresholds_imag[i]) << "\n";
  }
  // The closing brace has no trailing newline.
  out << "  baseline_device: CPU\n}";
}

std::string PbNode::get_tensor_random_string(int index) const {
  // An out-of-range index gives an empty string.
  if (index < 0 || index >= static_cast<int>(tensors.size())) return std::string();
  const TensorNode& t = tensors[index];
  const double p0 = t.random_params.size() > 0 ? t.random_params[0] : 0.0;
  const double p1 = t.random_params.size() > 1 ? t.random_params[1] : 0.0;
  // Only the exact text "UNIFORM" selects upper_bound and lower_bound; any other distribution
  // prints the two parameters as mu and sigma. For example, uniform params {1,-1} give
  // upper_bound: 1.000000 and lower_bound: -1.000000, and the seed is always 233.
  const bool uniform = t.distribution == "UNIFORM";
  std::string s = "  random_data: {\n    seed: 233\n    distribution: " + t.distribution + "\n";
  s += (uniform ? "    upper_bound: " : "    mu: ") + fixed6(p0) + "\n";
  s += (uniform ? "    lower_bound: " : "    sigma: ") + fixed6(p1) + "\n";
  s += "  }\n";
  return s;
}

void PbNode::printOnScreen() {
  // Builds one log line in which each tensor's description is joined by spaces instead of
  // newlines.
  std::string text = "[gen_case] [tid " + std::to_string(detail::currentTid()) + "] Show [" + op_name + "] ";
  for (const TensorNode& t : tensors) {
    text += t.is_input ? "input { id: " : "output { id: ";
    text += t.name + " " + descToString(t.desc, ' ') + " }";
  }
  text += "\n";
  detail::logInfo(text);
}

}  // namespace gen_case
}  // namespace ovra_extra
