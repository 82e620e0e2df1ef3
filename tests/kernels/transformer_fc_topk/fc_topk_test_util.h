/*
 * Builds one ovraTransformerFcTopk call for tests. Problem takes Sizes, Types and Options,
 * allocates the tensors, creates and sets a descriptor and queries the workspace size. Its args
 * method returns an Args that holds all twenty call arguments. A test copies that Args, changes
 * one field and calls run, so the call differs from a valid one in a single place. An Args holds
 * the Problem's raw pointers and descriptor handles, so the Problem must outlive it, because the
 * destructor destroys the descriptor. The name constants at the end are compared against the
 * kernel field of launch records.
 */
#ifndef TESTS_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_TEST_UTIL_H_
// FC top-k tests: one problem (tensors, descriptor, workspace) and the
// twenty arguments of a call, which check tables change one at a time.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace fc_test {

using decoding_test::Tensor;

// Input is batch x beam x hidden, weight is dict x hidden, and value and index are batch x beam x
// k.
struct Sizes {
  int batch = 2, beam = 4, hidden = 128, dict = 256, k = 8;
};

struct Types {
  ovraDataType_t input = OVRA_DTYPE_FLOAT, weight = OVRA_DTYPE_FLOAT, fc = OVRA_DTYPE_FLOAT;
};

// Tests brace-initialise these fields in order {layer_norm, bias, logits, log_softmax, mode}. For
// example, {false, true, false, true} asks for a bias and log-softmax.
struct Options {
  bool layer_norm = false, bias = false, logits = false, log_softmax = false;
  ovraTransformerFcTopkMode_t mode = OVRA_TRANSFORMER_BEAM_TOPK_SOFTMAX;
};

// The twenty arguments of ovraTransformerFcTopk.
struct Args {
  ovraHandle_t handle;
  ovraTransformerFcTopkDescriptor_t desc;
  ovraTensorDescriptor_t input_desc;
  const void* input;
  ovraTensorDescriptor_t weight_desc;
  const void* weight;
  ovraTensorDescriptor_t bias_desc;
  const void* bias;
  ovraTensorDescriptor_t logits_desc;
  const void* logits;
  ovraTensorDescriptor_t scale_desc;
  const void* scale;
  ovraTensorDescriptor_t norm_bias_desc;
  const void* norm_bias;
  void* workspace;
  size_t workspace_size;
  ovraTensorDescriptor_t value_desc;
  void* value;
  ovraTensorDescriptor_t index_desc;
  void* index;

  // The fields are passed in declaration order, so that order must match the parameter list of
  // ovraTransformerFcTopk. The brace list in Problem::args also relies on the same order.
  ovraStatus_t run() const {
    return ovraTransformerFcTopk(handle, desc, input_desc, input, weight_desc, weight, bias_desc, bias, logits_desc,
                                 logits, scale_desc, scale, norm_bias_desc, norm_bias, workspace, workspace_size,
                                 value_desc, value, index_desc, index);
  }
};

// Tensors of one problem, a descriptor set for it and the workspace its query sizes.
class Problem {
 public:
  // Value and index are always float tensors, whatever Types says. Logits holds one entry per
  // batch-beam row, 2 x 4 = 8 by default, and the int64_t keeps the product from overflowing int.
  // Descriptor failures are recorded by EXPECT, but construction still goes on.
  Problem(const Sizes& s, const Types& t, const Options& o)
      : sizes(s),
        types(t),
        options(o),
        input(t.input, {s.batch, s.beam, s.hidden}),
        weight(t.weight, {s.dict, s.hidden}),
        value(OVRA_DTYPE_FLOAT, {s.batch, s.beam, s.k}),
        index(OVRA_DTYPE_FLOAT, {s.batch, s.beam, s.k}) {
    if (o.bias) bias = std::make_unique<Tensor>(t.fc, std::vector<int64_t>{s.dict});
    if (o.logits) logits = std::make_unique<Tensor>(t.fc, std::vector<int64_t>{int64_t{s.batch} * s.beam});
    if (o.layer_norm) {
      scale = std::make_unique<Tensor>(t.input, std::vector<int64_t>{s.hidden});
      norm_bias = std::make_unique<Tensor>(t.input, std::vector<int64_t>{s.hidden});
    }
    EXPECT_EQ(ovraCreateTransformerFcTopkDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTransformerFcTopkDescriptor_v2(
                  desc, o.layer_norm, t.fc, o.mode, o.log_softmax ? OVRA_TRANSFORMER_LOG_SOFTMAX : OVRA_TRANSFORMER_SOFTMAX),
              OVRA_STATUS_SUCCESS);
    // An empty problem has no workspace (the query refuses it with its line).
    ovraGetTransformerFcTopkWorkspaceSize(desc, input.desc, weight.desc, &workspace_size);
    // The buffer has at least one byte, so with a queried size of 0 the pointer still points at a
    // real block. The size passed to the call stays 0.
    workspace = std::make_unique<Tensor>(
        OVRA_DTYPE_INT8, std::vector<int64_t>{std::max<int64_t>(1, static_cast<int64_t>(workspace_size))});
  }
  ~Problem() { ovraDestroyTransformerFcTopkDescriptor(desc); }

  // Each optional tensor that was not built becomes a null descriptor and a null pointer.
  Args args(ovraHandle_t handle) const {
    return {handle,
            desc,
            input.desc,
            input.ptr,
            weight.desc,
            weight.ptr,
            bias ? bias->desc : nullptr,
            bias ? bias->ptr : nullptr,
            logits ? logits->desc : nullptr,
            logits ? logits->ptr : nullptr,
            scale ? scale->desc : nullptr,
            scale ? scale->ptr : nullptr,
            norm_bias ? norm_bias->desc : nullptr,
            norm_bias ? norm_bias->ptr : nullptr,
            workspace->ptr,
            workspace_size,
            value.desc,
            value.ptr,
            index.desc,
            index.ptr};
  }

  Sizes sizes;
  Types types;
  Options options;
  Tensor input, weight, value, index;
  std::unique_ptr<Tensor> bias, logits, scale, norm_bias, workspace;
  ovraTransformerFcTopkDescriptor_t desc = nullptr;
  size_t workspace_size = 0;
};

// Kernel names as the runtime registers them.
constexpr const char* kUnion1 = "_Z19union1FcTopkSoftmaxPvS_S_S_S_S_S_S_S_iiiiiiiffbbbj14ovraDataType_tS0_S0_";
constexpr const char* kUnionx = "_Z19unionxFcSoftmaxTopkPvS_S_S_S_S_S_S_S_iiiiiiiffbbb14ovraDataType_tS0_S0_";
// Substitutes the two template integers into the union-8 name. The paths tests pass the variant as
// a and the size class as b, the same pair that chooseUnion8 returns.
inline std::string union8Name(int a, int b) {
  return "_Z19union8FcTopkSoftmaxILi" + std::to_string(a) + "ELi" + std::to_string(b) +
         "EEvPvS0_S0_S0_S0_S0_S0_S0_S0_iiiiiiiffbbb14ovraDataType_tS1_S1_";
}

}  // namespace fc_test

#endif  // TESTS_KERNELS_TRANSFORMER_FC_TOPK_FC_TOPK_TEST_UTIL_H_
