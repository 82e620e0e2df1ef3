// What qdxDlrmInteractUnion1 computes, against the reference of
// docs/kernels.md: dot products with and without self interaction and
// concatenation, FLOAT and HALF, up to 128 embedding tensors; the embedding
// addresses reach the kernel in slot order.
#include <gtest/gtest.h>

#include <vector>

#include "kernels/dlrm_interact/dlrm_call.h"

namespace {

using dlrm_test::DlrmArgs;
using dlrm_test::DlrmCall;

class DlrmNumeric : public ovra_test::DeviceTest {
 protected:
  // Runs the call on the device; returns the output and the reference (from
  // the stored inputs, rounded to the data type).
  void run(const DlrmCall& c, std::vector<double>* got, std::vector<double>* want) {
    DlrmArgs a(c);
    a.output.fillUniform(3, 50.0, 60.0);
    ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    ASSERT_EQ(speech_test::sync(handle), vuskSuccess);
    *got = a.output.download();
    *want = dlrm_test::dlrmReference(c, a.x_values, a.ly_values);
  }
};

TEST_F(DlrmNumeric, MatchesTheReference) {
  struct Shape {
    int batch, E, ly_num;
  };
  for (ovraDataType_t dtype : {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF}) {
    for (const Shape s : {Shape{4, 16, 3}, Shape{37, 128, 26}, Shape{3, 512, 1}, Shape{5, 1, 7}, Shape{2, 8, 128}}) {
      for (ovraDlrmInteractMode_t mode : {OVRA_DLRM_INTERACT_DOT, OVRA_DLRM_INTERACT_CAT}) {
        for (bool self : {false, true}) {
          SCOPED_TRACE(testing::Message() << dtype << " batch " << s.batch << " E " << s.E << " ly " << s.ly_num
                                          << " mode " << mode << (self ? " self" : ""));
          DlrmCall c;
          c.dtype = dtype;
          c.batch = s.batch;
          c.E = s.E;
          c.ly_num = s.ly_num;
          c.mode = mode;
          c.self = self;
          std::vector<double> got, want;
          run(c, &got, &want);
          ASSERT_EQ(got.size(), want.size());
          if (mode == OVRA_DLRM_INTERACT_CAT) {
            EXPECT_EQ(got, want);  // copies are exact
            continue;
          }
          const double tol = dtype == OVRA_DTYPE_FLOAT ? 1e-6 : 1e-3;
          EXPECT_LT(ovra_test::diff1(got, want), tol);
          EXPECT_LT(ovra_test::diff2(got, want), tol);
          // The dense vector is copied exactly in front of the products.
          for (int b = 0; b < s.batch; ++b)
            for (int e = 0; e < s.E; ++e)
              EXPECT_EQ(got[static_cast<size_t>(b) * (got.size() / s.batch) + e],
                        want[static_cast<size_t>(b) * (want.size() / s.batch) + e]);
        }
      }
    }
  }
}

// Each product in its place: with orthogonal unit vectors only the products
// of a vector with itself are 1, so the positions of the ones show the order.
TEST_F(DlrmNumeric, ProductOrder) {
  DlrmCall c;
  c.batch = 1;
  c.E = 4;
  c.ly_num = 3;
  c.self = true;
  DlrmArgs a(c);
  a.x.upload({1, 0, 0, 0});
  for (int k = 0; k < 3; ++k) {
    std::vector<double> v(4, 0.0);
    v[k + 1] = 1;
    a.ly[k]->upload(v);
  }
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  ASSERT_EQ(speech_test::sync(handle), vuskSuccess);
  // F0, then (0,0) (1,0) (1,1) (2,0) (2,1) (2,2) (3,0) (3,1) (3,2) (3,3).
  EXPECT_EQ(a.output.download(), (std::vector<double>{1, 0, 0, 0, 1, 0, 1, 0, 0, 1, 0, 0, 0, 1}));
}

// A buffer the kernel would read beyond fails the launch on the queue
// without writing the output: an embedding tensor shorter than its
// descriptor says.
TEST_F(DlrmNumeric, ShortEmbeddingIsRefusedByTheKernel) {
  DlrmCall c;
  DlrmArgs a(c);
  speech_test::DeviceTensor short_ly(OVRA_DTYPE_FLOAT, {2, 16});
  a.lys[1] = short_ly.ptr;
  const std::vector<double> before = a.output.fillUniform(4, 1.0, 2.0);
  ASSERT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
  EXPECT_NE(speech_test::sync(handle), vuskSuccess);
  EXPECT_EQ(a.output.download(), before);
}

}  // namespace
