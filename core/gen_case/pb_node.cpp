// Nodes of a recorded call and the builders that fill them.
#include <cstdio>
#include <utility>

#include "core/gen_case/gen_case.h"
#include "core/gen_case/gen_case_internal.h"

namespace ovra_extra {
namespace gen_case {

// ---------------------------------------------------------------------------
// ParamNode
// ---------------------------------------------------------------------------
void ParamNode::clear() {
  // Empties the pairs, the block name and the nested blocks; writeCase prints a block only when
  // its name is non-empty, so a cleared block is skipped.
  params.clear();
  name.clear();
  children.clear();
}

// ---------------------------------------------------------------------------
// TensorNode: a copy of a node that owns its descriptor gets a descriptor of its own.
// ---------------------------------------------------------------------------
namespace {

// Rebuilds an owned descriptor from the layout, data type, dims and strides that readShape
// reports. It returns null when src is null or the base library will not create a descriptor, and
// the copy then holds a null descriptor that releaseDesc leaves alone.
ovraTensorStruct* cloneDescriptor(ovraTensorStruct* src) {
  if (src == nullptr) return nullptr;
  detail::DescShape shape = detail::readShape(src);
  ovraTensorStruct* copy = nullptr;
  if (ovraCreateTensorDescriptor(&copy) != OVRA_STATUS_SUCCESS) return nullptr;
  ovraSetTensorDescriptorEx_v2(copy, shape.layout, shape.dtype, static_cast<int>(shape.dims.size()),
                               shape.dims.data(), shape.strides.data());
  return copy;
}

}  // namespace

TensorNode::TensorNode(const TensorNode& other)
    : is_input(other.is_input),
      name(other.name),
      device_ptr(other.device_ptr),
      desc(other.desc),
      owns_desc(other.owns_desc),
      random_params(other.random_params),
      distribution(other.distribution),
      dump_data(other.dump_data) {
  // A node that only borrows its descriptor shares the pointer. An owning node gets its own
  // descriptor, so the two destructors never destroy the same descriptor twice.
  if (owns_desc) desc = cloneDescriptor(other.desc);
}

TensorNode::TensorNode(TensorNode&& other) noexcept
    : is_input(other.is_input),
      name(std::move(other.name)),
      device_ptr(other.device_ptr),
      desc(other.desc),
      owns_desc(other.owns_desc),
      random_params(std::move(other.random_params)),
      distribution(std::move(other.distribution)),
      dump_data(other.dump_data) {
  // The source gives up the descriptor, so only this node destroys it.
  other.desc = nullptr;
  other.owns_desc = false;
}

TensorNode& TensorNode::operator=(const TensorNode& other) {
  if (this != &other) {
    // The copy is made first and then moved in, so the clone exists before move assignment
    // releases this node's old descriptor.
    TensorNode copy(other);
    *this = std::move(copy);
  }
  return *this;
}

TensorNode& TensorNode::operator=(TensorNode&& other) noexcept {
  if (this != &other) {
    // The descriptor this node owns is destroyed before it takes over the other node's; without
    // this it would leak.
    releaseDesc();
    is_input = other.is_input;
    name = std::move(other.name);
    device_ptr = other.device_ptr;
    desc = other.desc;
    owns_desc = other.owns_desc;
    random_params = std::move(other.random_params);
    distribution = std::move(other.distribution);
    dump_data = other.dump_data;
    other.desc = nullptr;
    other.owns_desc = false;
  }
  return *this;
}

TensorNode::~TensorNode() { releaseDesc(); }

void TensorNode::releaseDesc() noexcept {
  // A borrowed descriptor is never destroyed here, and its pointer is kept. An owned one is
  // destroyed and cleared, so a second call does nothing.
  if (owns_desc && desc != nullptr) ovraDestroyTensorDescriptor(desc);
  if (owns_desc) desc = nullptr;
}

// ---------------------------------------------------------------------------
// PbNode
// ---------------------------------------------------------------------------
PbNode::~PbNode() { reset(); }

void PbNode::setOpNameAndType(const std::string& name, const std::string& type) {
  op_name = name;
  op_type = type;
  // Clearing the file name makes the next dumpToFile pick a fresh name and path instead of
  // rewriting the earlier case file.
  file_name.clear();
  file_path.clear();
}

void PbNode::appendTensor(bool is_input, const std::string& name, const void* device_ptr, ovraTensorStruct* desc,
                          bool owns_desc, const std::vector<double>& random_params,
                          const std::string& distribution, bool dump_data) {
  TensorNode t;
  // The node owns the descriptor from here on, even if appending fails.
  t.desc = desc;
  t.owns_desc = owns_desc;
  t.is_input = is_input;
  t.name = name;
  t.device_ptr = device_ptr;
  t.random_params = random_params;
  t.distribution = distribution;
  t.dump_data = dump_data;
  // If push_back throws, the destructor of t releases an owned descriptor; after a successful
  // move, t holds nothing.
  tensors.push_back(std::move(t));
}

void PbNode::appendCriterion(const std::string& name, double threshold, double threshold_imag) {
  // All three vectors are reserved before any push, so they stay the same length: a failed reserve
  // adds nothing, and the two double pushes cannot reallocate afterwards. writeCase indexes
  // thresholds and thresholds_imag by the position in criterions.
  criterions.reserve(criterions.size() + 1);
  thresholds.reserve(thresholds.size() + 1);
  thresholds_imag.reserve(thresholds_imag.size() + 1);
  criterions.push_back(name);
  thresholds.push_back(threshold);
  thresholds_imag.push_back(threshold_imag);
}

void PbNode::getHandleParam() {
  ovraQuantizeRoundMode_t mode = OVRA_ROUND_HALF_TO_EVEN;
  if (handle == nullptr || ovraGetQuantizeRoundMode(handle, &mode) != OVRA_STATUS_SUCCESS) {
    // Without a readable handle there is no round mode to record.
    detail::logError("[gen_case] HandleParam generation failed, please set handle first!");
    return;
  }
  std::string name;
  // The integer modes 0, 1 and 2 map to their case-file names. Any other value is logged and still
  // recorded under round_mode, with the name left empty.
  switch (static_cast<int>(mode)) {
    case 0:
      name = "ROUND_TO_EVEN";
      break;
    case 1:
      name = "ROUND_HALF_UP";
      break;
    case 2:
      name = "ROUND_OFF_ZERO";
      break;
    default:
      detail::logError("[gen_case]: unsupportted round mode: " + std::to_string(static_cast<int>(mode)));
      break;
  }
  handle_param.params.emplace_back("round_mode", name);
  // Setting the block name is what makes writeCase print the handle_param block; a second call
  // appends another round_mode pair.
  handle_param.name = "handle_param";
}

void PbNode::appendOpParamText(const std::string& key, std::string text, const std::string& block) {
  // Each call renames the top block, so the last block name given wins, while the pairs build up
  // in call order.
  op_param.name = block;
  op_param.params.emplace_back(key, std::move(text));
}

void PbNode::appendOpParamSubText(const std::string& key, std::string text, const std::string& block,
                                  bool new_block) {
  // A pair without an open child block opens one rather than being lost.
  if (new_block || op_param.children.empty()) op_param.children.emplace_back();
  // Without new_block, the pair joins the last child, whose name is overwritten by the latest
  // block argument.
  ParamNode& child = op_param.children.back();
  child.name = block;
  child.params.emplace_back(key, std::move(text));
}

void PbNode::reset() noexcept {
  // Clearing tensors destroys every TensorNode, which releases the descriptors those nodes own.
  op_name.clear();
  op_type.clear();
  file_name.clear();
  file_path.clear();
  tensors.clear();
  criterions.clear();
  thresholds.clear();
  thresholds_imag.clear();
  op_param.clear();
  handle_param.clear();
}

// ---------------------------------------------------------------------------
// Value texts
// ---------------------------------------------------------------------------
namespace detail {

std::string halfText(int64_t value) {
  // Keeps the low 16 bits of value and passes them as a half-precision bit pattern to
  // castHalfToFloat32, then prints the float with six decimals through to_string.
  const auto bits = static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xffffu));
  return std::to_string(castHalfToFloat32(bits));
}

std::string subText(int value) {
  char buf[32];
  // Any int fits in 32 bytes; for example, -7 gives "-7".
  std::snprintf(buf, sizeof(buf), "%d", value);
  return buf;
}

std::string subText(double value) {
  char buf[512];
  // A %f print of the largest double is about 310 characters, so 512 bytes hold it; 0.5 gives
  // "0.500000".
  std::snprintf(buf, sizeof(buf), "%f", value);
  return buf;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Builders
// ---------------------------------------------------------------------------
namespace {

// New descriptor owned by the node, or null when the base library refuses one.
ovraTensorStruct* ownedDescriptor(ovraTensorLayout_t layout, ovraDataType_t dtype, int dim_num,
                                  const int64_t* dims) {
  ovraTensorStruct* desc = nullptr;
  if (ovraCreateTensorDescriptor(&desc) != OVRA_STATUS_SUCCESS) return nullptr;
  ovraSetTensorDescriptor_v2(desc, layout, dtype, dim_num, dims);
  return desc;
}

void recordTensor(PbNode* node, bool is_input, const std::string& name, const void* data, ovraTensorStruct* desc,
                  bool owns, double a, double b, const std::string& distribution, bool dump_data) {
  // If recording throws, a descriptor created for it must not leak.
  struct Owner {
    ovraTensorStruct* d;
    ~Owner() {
      if (d) ovraDestroyTensorDescriptor(d);
    }
  } owner{owns ? desc : nullptr};
  // params holds (a, b). For genCaseData that is (upper_bound, lower_bound), which
  // get_tensor_random_string reads back as the first and second random parameter.
  std::vector<double> params{a, b};
  // Ownership passes to appendTensor here: from now on its TensorNode frees the descriptor, so
  // Owner must not.
  owner.d = nullptr;
  node->appendTensor(is_input, name, data, desc, owns, params, distribution, dump_data);
}

}  // namespace

void genCaseHandle(PbNode* node, ovraContext* handle) {
  if (node == nullptr) return;
  // The handle is stored before its round mode is read, because getHandleParam queries
  // node->handle.
  detail::guarded([&] {
    node->handle = handle;
    node->getHandleParam();
  });
}

// Takes a node and does nothing; the round mode is recorded by genCaseHandle.
void genCaseHandleParam(PbNode* node) { (void)node; }

void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, ovraTensorStruct* desc,
                 double upper_bound, double lower_bound, std::string distribution, bool dump_data) {
  if (node == nullptr) return;
  detail::guarded([&] {
    bool owns = false;
    // Without a descriptor, the tensor is recorded as a one-element float array with a descriptor
    // the node owns. If creation is refused, desc stays null with owns true, which releaseDesc
    // tolerates.
    if (desc == nullptr) {
      const int64_t one[1] = {1};
      desc = ownedDescriptor(OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 1, one);
      owns = true;
    }
    recordTensor(node, is_input, name, data, desc, owns, upper_bound, lower_bound, distribution, dump_data);
  });
}

void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num,
                 const int64_t* dims, ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound,
                 double lower_bound, std::string distribution, bool dump_data) {
  if (node == nullptr) return;
  detail::guarded([&] {
    // This overload always builds a new owned descriptor from the given layout, type and dims.
    ovraTensorStruct* desc = ownedDescriptor(layout, dtype, dim_num, dims);
    recordTensor(node, is_input, name, data, desc, true, upper_bound, lower_bound, distribution, dump_data);
  });
}

void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num, int64_t* dims,
                 ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound, double lower_bound,
                 std::string distribution, bool dump_data) {
  // Only adds const to dims, so the call resolves to the const-pointer overload instead of
  // recursing into itself.
  genCaseData(node, is_input, std::move(name), data, dim_num, static_cast<const int64_t*>(dims), dtype, layout,
              upper_bound, lower_bound, std::move(distribution), dump_data);
}

void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, int dim_num,
                 std::vector<int64_t> dims, ovraDataType_t dtype, ovraTensorLayout_t layout, double upper_bound,
                 double lower_bound, std::string distribution, bool dump_data) {
  // Never read past the vector, whatever count the caller gives.
  if (dim_num > static_cast<int>(dims.size())) dim_num = static_cast<int>(dims.size());
  // The explicit cast picks the const-pointer overload.
  genCaseData(node, is_input, std::move(name), data, dim_num, static_cast<const int64_t*>(dims.data()), dtype,
              layout, upper_bound, lower_bound, std::move(distribution), dump_data);
}

void genCaseData(PbNode* node, bool is_input, std::string name, const void* data, ovraSeqDataStruct* desc,
                 double upper_bound, double lower_bound, bool unused, std::string distribution, bool dump_data) {
  (void)unused;
  if (node == nullptr) return;
  ovraDataType_t dtype = OVRA_DTYPE_INVALID;
  int dim_num = 0;
  int64_t dims[8] = {0};
  // Only the data type, the dim count and up to 8 dims are queried; the layout is fixed to ARRAY
  // below, and this query runs before any guarded call.
  ovraGetSeqDataDescriptor_v2(desc, nullptr, &dtype, &dim_num, dims, nullptr, nullptr, nullptr);
  // A count outside 0..8 would read past dims, so the tensor is recorded with no dims instead.
  if (dim_num < 0 || dim_num > 8) dim_num = 0;
  genCaseData(node, is_input, std::move(name), data, dim_num, static_cast<const int64_t*>(dims), dtype,
              OVRA_LAYOUT_ARRAY, upper_bound, lower_bound, std::move(distribution), dump_data);
}

void genCaseTestParam(PbNode* node, bool diff1, bool diff2, bool diff3, float threshold1, float threshold2,
                      float threshold3, float imag1, float imag2, float imag3) {
  if (node == nullptr) return;
  detail::guarded([&] {
    // Criteria are appended in the order DIFF1, DIFF2, DIFF3, each with its own thresholds widened
    // to double; writeCase prints them in that order.
    if (diff1) node->appendCriterion("DIFF1", threshold1, imag1);
    if (diff2) node->appendCriterion("DIFF2", threshold2, imag2);
    if (diff3) node->appendCriterion("DIFF3", threshold3, imag3);
  });
}

}  // namespace gen_case
}  // namespace ovra_extra
