// What the BERT head kernels compute, against the double-precision
// references of docs/kernels.md: the pooler and classifier with HALF and
// fixed-point weights, with and without softmax; the base-cased layer norm
// and projection, with and without bias, on one and two tasks; and what the
// kernels refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/bert_post/bert_post_call.h"

namespace {

using bert_post_test::BaseArgs;
using bert_post_test::BaseCall;
using bert_post_test::PostArgs;
using bert_post_test::PostCall;

// Runs the BERT post-processing kernels (pooler/classifier via PostCall/PostArgs, base-cased layer
// norm and projection via BaseCall/BaseArgs) on the QDX370 model and compares what they write with
// double-precision references from bert_post_test. Each test fills a call description, lets the
// Args object build and fill the device tensors, calls run, then calls sync before any download.
// run only reports whether the call was accepted and launched; a fault inside the kernel appears
// only as a failing sync. The refusal tests rely on exactly that split.
class BertPostNumeric : public norm_test::DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    useModel("QDX370");
  }
  // Waits on the handle's queue. Kernel-side failures come back here as a non-vuskSuccess value
  // even when run returned OVRA_STATUS_SUCCESS.
  vuskError_t sync() {
    vuskQueue_t queue = nullptr;
    ovraGetQueue(handle, &queue);
    return vuskQueueSync(queue);
  }
  // Both error measures must stay within the same bound; passing one is not enough.
  static void expectClose(const std::vector<double>& got, const std::vector<double>& want, double tolerance) {
    EXPECT_LE(bert_test::diff1(got, want), tolerance);
    EXPECT_LE(bert_test::diff2(got, want), tolerance);
  }
};

// Any input type other than FLOAT, which here means HALF, gets the looser 3e-3 bound.
double tolerance(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_FLOAT ? 1e-5 : 3e-3; }

TEST_F(BertPostNumeric, PoolerAndClassifier) {
  struct Row {
    ovraDataType_t input, weight;
    int position0, position1;
  };
  const Row rows[] = {
      {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF, 0, 0},      {OVRA_DTYPE_HALF, OVRA_DTYPE_HALF, 0, 0},
      {OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT8, -10, -9},   {OVRA_DTYPE_HALF, OVRA_DTYPE_INT8, -6, -7},
      {OVRA_DTYPE_FLOAT, OVRA_DTYPE_INT16, -16, -15}, {OVRA_DTYPE_HALF, OVRA_DTYPE_INT16, 2, -14},
  };
  for (const Row& row : rows) {
    for (bool softmax : {false, true}) {
      SCOPED_TRACE("input " + std::to_string(row.input) + ", weight " + std::to_string(row.weight) +
                   (softmax ? ", softmax" : ""));
      PostCall c;
      c.input_dtype = row.input;
      c.weight_dtype = row.weight;
      c.softmax = softmax;
      c.batch = 3;
      c.seq_len = 5;
      c.hidden = 768;
      c.inner = 1024;
      c.outer = 7;
      c.position[0] = row.position0;
      c.position[1] = row.position1;
      c.scale[0] = row.position0 > 0 ? 1e4f : 1.5f;
      PostArgs a(c);
      ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(sync(), vuskSuccess);
      const std::vector<double> got = a.output.download();
      expectClose(got, bert_post_test::postReference(c, a), tolerance(row.input));
      // Outputs are laid out item by item, outer values each. With outer 7, item b=2 sums got[14]
      // through got[20], and that sum must come within 1e-2 of 1.
      if (softmax) {
        for (int b = 0; b < c.batch; ++b) {
          double sum = 0;
          for (int o = 0; o < c.outer; ++o) sum += got[static_cast<size_t>(b) * c.outer + o];
          EXPECT_NEAR(sum, 1.0, 1e-2) << b;
        }
      }
    }
  }
}

// Only the first token of each item counts: changing the others changes nothing.
TEST_F(BertPostNumeric, OnlyTheFirstTokenIsPooled) {
  // Uses the default call. Every token with s >= 1 is overwritten with 3.0 and the same args are
  // run again. The new output must match the first bit for bit, not just within tolerance.
  PostCall c;
  PostArgs a(c);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  const std::vector<double> before = a.output.download();
  std::vector<double> input = a.input_values;
  for (int b = 0; b < c.batch; ++b)
    for (int s = 1; s < c.seq_len; ++s)
      for (int j = 0; j < c.hidden; ++j) input[(static_cast<size_t>(b) * c.seq_len + s) * c.hidden + j] = 3.0;
  a.input.upload(input);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(sync(), vuskSuccess);
  EXPECT_EQ(a.output.download(), before);
}

// A fixed-point weight whose scale is 0 cannot stand for any value: the
// kernel fails without writing.
TEST_F(BertPostNumeric, ZeroWeightScaleFailsTheKernel) {
  PostCall c;
  c.weight_dtype = OVRA_DTYPE_INT8;
  PostArgs a(c);
  // Sets position 0 and scale 0 on the outer weight descriptor. run still succeeds and only sync
  // fails; the 5.0 sentinel shows that no output element was written.
  ASSERT_EQ(ovraSetTensorDescriptorPositionAndScale(a.outer_weight_desc, 0, 0.f), OVRA_STATUS_SUCCESS);
  const std::vector<double> sentinel(a.output.elements(), 5.0);
  a.output.upload(sentinel);
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);
  EXPECT_EQ(a.output.download(), sentinel);
}

TEST_F(BertPostNumeric, BaseCasedLayerNormAndProjection) {
  // Covers four runs: FLOAT and HALF, each with and without bias. Both the normalised block and
  // the projected output are checked.
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (bool bias : {true, false}) {
      SCOPED_TRACE(std::to_string(dtype) + (bias ? " with bias" : " without bias"));
      BaseCall c;
      c.dtype = dtype;
      c.bias = bias;
      c.batch = 3;
      c.seq_len = 20;
      c.hidden = 768;
      c.outer = 512;
      BaseArgs a(c);
      ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(sync(), vuskSuccess);
      std::vector<double> normalised, output;
      bert_post_test::baseReference(c, a, &normalised, &output);
      expectClose(a.normalised.download(), normalised, tolerance(dtype));
      expectClose(a.output.download(), output, tolerance(dtype));
    }
  }
}

// One Union4 task or two (eight clusters) give the same bits; the inputs are
// left as they were.
TEST_F(BertPostNumeric, BaseCasedResultDoesNotDependOnTheTaskCount) {
  BaseCall c;
  c.dtype = OVRA_DTYPE_HALF;
  BaseArgs a(c);
  std::vector<std::vector<double>> results;
  // The same args run first under a cluster limit of 4, then 8. Output and normalised values are
  // concatenated so a single equality covers both. Afterwards, input and weight must still equal
  // their host copies after both runs.
  for (int limit : {4, 8}) {
    ASSERT_TRUE(emu::setClusterLimit(0, limit));
    ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(sync(), vuskSuccess);
    std::vector<double> r = a.output.download();
    const std::vector<double> n = a.normalised.download();
    r.insert(r.end(), n.begin(), n.end());
    results.push_back(r);
  }
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(a.input.download(), a.input_values);
  EXPECT_EQ(a.weight.download(), a.weight_values);
}

// A short output block fails the kernel instead of being overrun.
TEST_F(BertPostNumeric, ShortBlocksAreRefused) {
  BaseCall c;
  BaseArgs a(c);
  // Only the pointer is swapped: 2×3×100 floats are fewer than the default normalised block. The
  // call is therefore accepted, and the kernel must fail at sync instead of overrunning the
  // buffer.
  bert_test::Tensor small(OVRA_DTYPE_FLOAT, {2, 3, 100});
  a.normalised_ptr = small.ptr;
  ASSERT_EQ(a.run(handle, c), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);

  PostCall p;
  PostArgs pa(p);
  // The same check for the post kernel, using a four-element output buffer.
  bert_test::Tensor tiny(OVRA_DTYPE_FLOAT, {1, 4});
  pa.output_ptr = tiny.ptr;
  ASSERT_EQ(pa.run(handle, p), OVRA_STATUS_SUCCESS);
  EXPECT_NE(sync(), vuskSuccess);
}

}  // namespace
