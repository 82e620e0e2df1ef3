// Nodes and builders: parameter texts, tensors, criteria, handle facts, copies.
#include <gtest/gtest.h>

#include <vector>

#include "core/gen_case/gen_case.h"
#include "core/logging.h"
#include "gen_case/gen_case_test_util.h"

namespace gc = ovra_extra::gen_case;

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Exercises the builders that fill a PbNode, each checked against the exact strings or values
// stored in the node. Parameter builders store each value as text in op_param or in its child
// blocks, and the criteria builder stores one criterion name per chosen flag with its thresholds.
// Tensor builders add entries made from a descriptor, a dimension array or vector, or a sequence
// descriptor. The handle builders record the round mode as a text pair. The tensor tests also
// check ownership: a node destroys only descriptors it created, copies and assignments make
// descriptors of their own, reset releases everything, and every builder ignores a null node.
TEST(GenCaseParams, ValueTexts) {
  gc::PbNode node;
  // With a FLOAT dtype, floats are expected with nine significant digits, so 1e-5f shows its
  // stored value 9.99999975e-06 rather than the literal.
  gc::genCaseOpParam(&node, "f_small", 1e-5f, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "f_tenth", 0.1f, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "b", true, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "i", -42, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "ul", 18446744073709551615ul, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "u", 4000000000u, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "e", OVRA_ACTIVATION_SILU, "blk", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "half_int", 15360, "blk", OVRA_DTYPE_HALF);         // 0x3c00 = 1.0
  gc::genCaseOpParam(&node, "half_float", 15360.9f, "blk", OVRA_DTYPE_HALF);    // truncated first
  gc::genCaseOpParam(&node, "half_neg", -16384, "blk", OVRA_DTYPE_HALF);        // 0xc000 = -2.0
  gc::genCaseOpParam(&node, "half_wide", 0x13c00, "blk", OVRA_DTYPE_HALF);      // low 16 bits only
  gc::genCaseOpParam<const char*>(&node, "c", "text", "blk", OVRA_DTYPE_HALF);  // dtype ignored
  gc::genCaseOpParam(&node, "s", std::string("more text"), "blk", OVRA_DTYPE_HALF);
  // Pairs keep call order. A bool becomes "1" and an enum its integer value. Under HALF, an
  // integer is read as a half bit pattern and printed with six decimals, so 15360.9f becomes 15360
  // (0x3c00) and prints 1.000000. Strings keep their text whatever the dtype.
  const Pairs want = {{"f_small", "9.99999975e-06"}, {"f_tenth", "0.100000001"}, {"b", "1"},
                      {"i", "-42"},                  {"ul", "18446744073709551615"}, {"u", "4000000000"},
                      {"e", "14"},                   {"half_int", "1.000000"}, {"half_float", "1.000000"},
                      {"half_neg", "-2.000000"},     {"half_wide", "1.000000"}, {"c", "text"},
                      {"s", "more text"}};
  EXPECT_EQ(node.op_param.params, want);
  EXPECT_EQ(node.op_param.name, "blk");
}

// The block name follows the most recent call, and a repeated key adds a second pair rather than
// replacing the first.
TEST(GenCaseParams, BlockNameAndRepeatedKeys) {
  gc::PbNode node;
  gc::genCaseOpParam(&node, "k", 1, "first", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam(&node, "k", 2, "second", OVRA_DTYPE_FLOAT);
  EXPECT_EQ(node.op_param.name, "second");
  EXPECT_EQ(node.op_param.params, (Pairs{{"k", "1"}, {"k", "2"}}));

  // Array form: one pair per element under one key; an empty array adds
  // nothing and leaves the block name alone.
  const int values[3] = {5, -6, 15360};
  // A count of zero is the empty-array case: no pairs are added and the name stays "second".
  gc::genCaseOpParam<int>(&node, "arr", values, 0, "third", OVRA_DTYPE_FLOAT);
  EXPECT_EQ(node.op_param.name, "second");
  EXPECT_EQ(node.op_param.params.size(), 2u);
  // With a FLOAT dtype, 15360 stays the plain integer text, while the same element under HALF in
  // the next call prints as 1.000000.
  gc::genCaseOpParam<int>(&node, "arr", values, 3, "third", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParam<int>(&node, "arr_h", values + 2, 1, "third", OVRA_DTYPE_HALF);
  EXPECT_EQ(node.op_param.name, "third");
  EXPECT_EQ(node.op_param.params,
            (Pairs{{"k", "1"}, {"k", "2"}, {"arr", "5"}, {"arr", "-6"}, {"arr", "15360"}, {"arr_h", "1.000000"}}));
}

// The last argument opens a new child block when true; when false, the pair goes into the most
// recently opened child.
TEST(GenCaseParams, ChildBlocks) {
  gc::PbNode node;
  // A pair without an opened child block opens one instead of being lost.
  gc::genCaseOpParamSub(&node, "orphan", 0.5f, "loose", false);
  // Opening a second child here leaves "loose" as children[0] with its single pair.
  gc::genCaseOpParamSub(&node, "mode", OVRA_ACTIVATION_GELU, "activation_param", true);
  gc::genCaseOpParamSub(&node, "coef", 1e-5f, "activation_param", false);
  gc::genCaseOpParamSub(&node, "tenth", 0.1f, "activation_param", false);
  gc::genCaseOpParamSub(&node, "prefer", OVRA_ACTIVATION_HIGH_PRECISION, "activation_param", false);
  ASSERT_EQ(node.op_param.children.size(), 2u);
  EXPECT_EQ(node.op_param.children[0].name, "loose");
  // Child blocks print floats with six decimals ("0.500000", "0.000010"), unlike the nine
  // significant digits of the top-level float texts.
  EXPECT_EQ(node.op_param.children[0].params, (Pairs{{"orphan", "0.500000"}}));
  EXPECT_EQ(node.op_param.children[1].name, "activation_param");
  EXPECT_EQ(node.op_param.children[1].params,
            (Pairs{{"mode", "8"}, {"coef", "0.000010"}, {"tenth", "0.100000"}, {"prefer", "1"}}));
  // Child pairs never land in the top-level params.
  EXPECT_TRUE(node.op_param.params.empty());
}

// genCaseTestParam takes three flags, then three thresholds, then three imaginary thresholds. Each
// true flag n adds criterion DIFFn with threshold n and imaginary threshold n.
TEST(GenCaseCriteria, ChosenFlagsInOrder) {
  gc::PbNode none;
  // With every flag false nothing is recorded, even though the thresholds are nonzero.
  gc::genCaseTestParam(&none, false, false, false, 1, 2, 3, 4, 5, 6);
  EXPECT_TRUE(none.criterions.empty());

  gc::PbNode third;
  gc::genCaseTestParam(&third, false, false, true, 1.f, 2.f, 0.003f, -1.f, -1.f, 0.5f);
  EXPECT_EQ(third.criterions, std::vector<std::string>{"DIFF3"});
  // The threshold is a float widened to double, so the expectation uses
  // static_cast<double>(0.003f), not the literal 0.003.
  EXPECT_EQ(third.thresholds, std::vector<double>{static_cast<double>(0.003f)});
  EXPECT_EQ(third.thresholds_imag, std::vector<double>{0.5});

  gc::PbNode all;
  // Order is always DIFF1, DIFF2, DIFF3. Negative and zero imaginary thresholds are kept as given.
  gc::genCaseTestParam(&all, true, true, true, 1.f, 2.f, 3.f, -1.f, 0.f, 6.f);
  EXPECT_EQ(all.criterions, (std::vector<std::string>{"DIFF1", "DIFF2", "DIFF3"}));
  EXPECT_EQ(all.thresholds, (std::vector<double>{1, 2, 3}));
  EXPECT_EQ(all.thresholds_imag, (std::vector<double>{-1, 0, 6}));
}

// Layout, dtype, dims and strides read back from a tensor descriptor.
struct ShapeFacts {
  ovraTensorLayout_t layout;
  ovraDataType_t dtype;
  std::vector<int64_t> dims, strides;
};

// Queries twice: first with null dims only to learn the rank n, then with vectors sized to n.
// EXPECT rather than ASSERT lets a failing query fall through with empty vectors.
ShapeFacts facts(ovraTensorDescriptor_t d) {
  ShapeFacts f{};
  int n = 0;
  EXPECT_EQ(ovraGetTensorDescriptor_v2(d, &f.layout, &f.dtype, &n, nullptr), OVRA_STATUS_SUCCESS);
  f.dims.resize(n);
  f.strides.resize(n);
  EXPECT_EQ(ovraGetTensorDescriptorEx_v2(d, &f.layout, &f.dtype, &n, f.dims.data(), f.strides.data()),
            OVRA_STATUS_SUCCESS);
  return f;
}

TEST(GenCaseTensors, DescriptorForms) {
  gc::PbNode node;
  ovraTensorDescriptor_t mine = nullptr;
  ASSERT_EQ(ovraCreateTensorDescriptor(&mine), OVRA_STATUS_SUCCESS);
  const int64_t d3[3] = {2, 3, 4};
  ASSERT_EQ(ovraSetTensorDescriptor_v2(mine, OVRA_LAYOUT_NHWC, OVRA_DTYPE_INT8, 3, d3), OVRA_STATUS_SUCCESS);
  int payload = 0;

  // Given a caller's descriptor, the node stores that same pointer without owning it. The two
  // random parameters are kept in order.
  gc::genCaseData(&node, true, "borrowed", &payload, mine, 1.0, -1.0, "UNIFORM", true);
  // A null descriptor makes the node create and own one, with layout ARRAY, dtype FLOAT and dims
  // {1}.
  gc::genCaseData(&node, false, "null_desc", nullptr, nullptr, 0.0, 0.0, "UNIFORM", false);
  // The count-and-array form builds an owned descriptor with the given dtype and layout. The
  // const_cast is there because the builder takes a non-const pointer.
  gc::genCaseData(&node, true, "dims", nullptr, 3, const_cast<int64_t*>(d3), OVRA_DTYPE_HALF, OVRA_LAYOUT_NCHW,
                  2.0, 1.0, "GAUSSIAN", false);
  // The vector form never reads past its vector, whatever the count says.
  gc::genCaseData(&node, true, "vec", nullptr, 5, std::vector<int64_t>{7, 8}, OVRA_DTYPE_INT32, OVRA_LAYOUT_ARRAY,
                  0.0, 0.0, "UNIFORM", false);
  ASSERT_EQ(node.tensors.size(), 4u);

  const gc::TensorNode& borrowed = node.tensors[0];
  EXPECT_TRUE(borrowed.is_input);
  EXPECT_EQ(borrowed.name, "borrowed");
  EXPECT_EQ(borrowed.device_ptr, &payload);
  EXPECT_EQ(borrowed.desc, mine);
  EXPECT_FALSE(borrowed.owns_desc);
  EXPECT_EQ(borrowed.random_params, (std::vector<double>{1.0, -1.0}));
  EXPECT_EQ(borrowed.distribution, "UNIFORM");
  EXPECT_TRUE(borrowed.dump_data);

  const gc::TensorNode& null_desc = node.tensors[1];
  EXPECT_FALSE(null_desc.is_input);
  EXPECT_TRUE(null_desc.owns_desc);
  ShapeFacts f = facts(null_desc.desc);
  EXPECT_EQ(f.layout, OVRA_LAYOUT_ARRAY);
  EXPECT_EQ(f.dtype, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(f.dims, std::vector<int64_t>{1});

  // Layout, dtype and dims come from the builder arguments, not from any existing descriptor.
  f = facts(node.tensors[2].desc);
  EXPECT_TRUE(node.tensors[2].owns_desc);
  EXPECT_EQ(f.layout, OVRA_LAYOUT_NCHW);
  EXPECT_EQ(f.dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(f.dims, (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(node.tensors[2].distribution, "GAUSSIAN");

  f = facts(node.tensors[3].desc);
  EXPECT_EQ(f.dims, (std::vector<int64_t>{7, 8}));

  // Reset destroys what the node owns, and leaves the caller's descriptor alone.
  node.reset();
  EXPECT_TRUE(node.tensors.empty());
  // The caller's descriptor is still readable after reset, so reset did not destroy it. The test
  // releases it itself on the next line.
  EXPECT_EQ(facts(mine).dims, (std::vector<int64_t>{2, 3, 4}));
  ovraDestroyTensorDescriptor(mine);
}

// A sequence descriptor becomes an owned tensor descriptor with layout ARRAY, the same dtype and
// the same four dims. The sequence lengths do not appear in it.
TEST(GenCaseTensors, SequenceForm) {
  ovraSeqDataDescriptor_t seq = nullptr;
  ASSERT_EQ(ovraCreateSeqDataDescriptor(&seq), OVRA_STATUS_SUCCESS);
  const int64_t dims[4] = {2, 5, 1, 8};
  const int lens[2] = {5, 3};
  ASSERT_EQ(ovraSetSeqDataDescriptor_v2(seq, OVRA_SEQDATA_NBTC, OVRA_DTYPE_HALF, 4, dims, 2, lens, nullptr),
            OVRA_STATUS_SUCCESS);
  gc::PbNode node;
  gc::genCaseData(&node, true, "seq", nullptr, seq, 1.0, 0.0, false, "UNIFORM", false);
  ASSERT_EQ(node.tensors.size(), 1u);
  ShapeFacts f = facts(node.tensors[0].desc);
  EXPECT_EQ(f.layout, OVRA_LAYOUT_ARRAY);
  EXPECT_EQ(f.dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(f.dims, (std::vector<int64_t>{2, 5, 1, 8}));
  ovraDestroySeqDataDescriptor(seq);
}

TEST(GenCaseTensors, CopiesOwnTheirDescriptors) {
  // Held by unique_ptr so the original can be destroyed mid-test while the copy lives on.
  auto original = std::make_unique<gc::PbNode>();
  original->setOpNameAndType("op", "OP");
  const int64_t dims[2] = {3, 2};
  const int64_t strides[2] = {5, 2};
  // Builds an owned dense descriptor first; the next call then adds strides to that same
  // descriptor.
  gc::genCaseData(original.get(), true, "t", nullptr, 2, dims, OVRA_DTYPE_FLOAT, OVRA_LAYOUT_NCHW, 1, 0, "UNIFORM",
                  false);
  // Make the owned descriptor strided, so the copy has to carry strides too.
  ASSERT_EQ(ovraSetTensorDescriptorEx_v2(original->tensors[0].desc, OVRA_LAYOUT_NCHW, OVRA_DTYPE_FLOAT, 2, dims,
                                         strides),
            OVRA_STATUS_SUCCESS);
  // The copy constructor must create a new descriptor and carry over its layout, dtype, dims and
  // strides.
  gc::PbNode copy(*original);
  ASSERT_EQ(copy.tensors.size(), 1u);
  EXPECT_TRUE(copy.tensors[0].owns_desc);
  EXPECT_NE(copy.tensors[0].desc, original->tensors[0].desc);
  original.reset();  // destroys the original's descriptor
  // The copy is read only after the original has been destroyed, which proves it holds no
  // reference to the original's descriptor.
  ShapeFacts f = facts(copy.tensors[0].desc);
  EXPECT_EQ(f.layout, OVRA_LAYOUT_NCHW);
  EXPECT_EQ(f.dtype, OVRA_DTYPE_FLOAT);
  EXPECT_EQ(f.dims, (std::vector<int64_t>{3, 2}));
  EXPECT_EQ(f.strides, (std::vector<int64_t>{5, 2}));

  gc::PbNode assigned;
  // Copy assignment also gives the target a distinct descriptor with the same strides.
  assigned = copy;
  EXPECT_NE(assigned.tensors[0].desc, copy.tensors[0].desc);
  EXPECT_EQ(facts(assigned.tensors[0].desc).strides, (std::vector<int64_t>{5, 2}));
}

// A round-mode integer paired with the name expected in handle_param.
struct RoundCase {
  int mode;
  const char* name;
};

TEST(GenCaseHandle, RoundModeNames) {
  ovraHandle_t handle = nullptr;
  ASSERT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  for (RoundCase c : {RoundCase{0, "ROUND_TO_EVEN"}, RoundCase{1, "ROUND_HALF_UP"}, RoundCase{2, "ROUND_OFF_ZERO"}}) {
    // Each mode is set on the handle before recording, so the recorded name reflects the handle's
    // current state.
    ASSERT_EQ(ovraSetQuantizeRoundMode(handle, static_cast<ovraQuantizeRoundMode_t>(c.mode)), OVRA_STATUS_SUCCESS);
    gc::PbNode node;
    gc::genCaseHandle(&node, handle);
    gc::genCaseHandleParam(&node);  // does nothing
    EXPECT_EQ(node.handle, handle);
    // The block is always named "handle_param" and holds exactly one round_mode pair.
    EXPECT_EQ(node.handle_param.name, "handle_param");
    EXPECT_EQ(node.handle_param.params, (Pairs{{"round_mode", c.name}})) << c.mode;
  }
  ovraDestroy(handle);
}

TEST(GenCaseHandle, NullHandleRecordsNoRoundMode) {
  // Capture starts before the call so the error line is caught.
  quill_extra::ScopedLogCapture log;
  gc::PbNode node;
  gc::genCaseHandle(&node, nullptr);
  // With no handle, both the name and the pairs stay empty.
  EXPECT_TRUE(node.handle_param.params.empty());
  EXPECT_TRUE(node.handle_param.name.empty());
  EXPECT_NE(log.text().find("[Error]: [gen_case] HandleParam generation failed, please set handle first!"),
            std::string::npos)
      << log.text();
}

TEST(GenCaseNode, ResetEmptiesEverything) {
  gc::PbNode node;
  node.setOpNameAndType("op", "OP");
  node.file_name = "stem";
  node.file_path = "/x/stem.prototxt";
  gc::genCaseData(&node, true, "t", nullptr, nullptr, 1, 0, "UNIFORM", false);
  gc::genCaseOpParam(&node, "k", 1, "op_param", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParamSub(&node, "c", 1.f, "child", true);
  gc::genCaseTestParam(&node, true, false, false, 1, 0, 0, -1, -1, -1);
  // Filled by hand because genCaseHandle needs a real handle.
  node.handle_param.params.emplace_back("round_mode", "ROUND_TO_EVEN");
  node.handle_param.name = "handle_param";
  node.reset();
  EXPECT_TRUE(node.op_name.empty());
  EXPECT_TRUE(node.op_type.empty());
  EXPECT_TRUE(node.file_name.empty());
  EXPECT_TRUE(node.file_path.empty());
  EXPECT_TRUE(node.tensors.empty());
  // Reset must clear all three criteria vectors together.
  EXPECT_TRUE(node.criterions.empty() && node.thresholds.empty() && node.thresholds_imag.empty());
  EXPECT_TRUE(node.op_param.name.empty() && node.op_param.params.empty() && node.op_param.children.empty());
  EXPECT_TRUE(node.handle_param.name.empty() && node.handle_param.params.empty());
}

TEST(GenCaseNode, NullNodeIsIgnored) {
  // Builders on a call that does not record must be harmless.
  gc::genCaseHandle(nullptr, nullptr);
  gc::genCaseData(nullptr, true, "t", nullptr, nullptr, 1, 0, "UNIFORM", false);
  gc::genCaseOpParam(nullptr, "k", 1, "b", OVRA_DTYPE_FLOAT);
  gc::genCaseOpParamSub(nullptr, "k", 1.f, "b", true);
  gc::genCaseTestParam(nullptr, true, true, true, 0, 0, 0, 0, 0, 0);
  SUCCEED();
}

}  // namespace
