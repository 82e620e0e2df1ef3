// What both CTC greedy decoding kernels compute, against the reference of
// docs/kernels.md: random scores with and without merging, ties, NaN scores,
// blanks, runs and a batch larger than the tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "kernels/ctc_greedy_decoder/ctc_call.h"

namespace {

using ctc_test::CtcArgs;
using ctc_test::ctcReference;

class CtcNumeric : public ovra_test::DeviceTest {
 protected:
  // Decodes scores [batch, seq_len, classes] on the current device; the
  // output starts as garbage so that every position must be written.
  std::vector<double> decode(const std::vector<double>& scores, int batch, int seq_len, int classes, bool merge) {
    CtcArgs a(batch, seq_len, classes, merge);
    a.input.upload(scores);
    a.output.fillUniform(99, 100.0, 200.0);
    EXPECT_EQ(a.run(handle), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(speech_test::sync(handle), vuskSuccess);
    return a.output.download();
  }
};

// Scores drawn from a few values, so that ties, repeats and blanks are common.
std::vector<double> coarseScores(uint32_t seed, size_t n, int levels) {
  std::mt19937 gen(seed);
  std::uniform_int_distribution<int> level(0, levels - 1);
  std::vector<double> v(n);
  for (double& x : v) x = level(gen) * 0.5;
  return v;
}

TEST_F(CtcNumeric, MatchesTheReferenceOnBothVersions) {
  for (const char* model : {"QDX590", "QDX290"}) {
    useModel(model);
    struct Shape {
      int batch, seq_len, classes;
    };
    for (const Shape s : {Shape{3, 7, 5}, Shape{40, 25, 3}, Shape{2, 50, 29}, Shape{1, 1, 2}, Shape{5, 4, 1}}) {
      for (bool merge : {false, true}) {
        SCOPED_TRACE(testing::Message() << model << " " << s.batch << "x" << s.seq_len << "x" << s.classes
                                        << (merge ? " merged" : ""));
        const size_t n = static_cast<size_t>(s.batch) * s.seq_len * s.classes;
        const std::vector<double> scores = coarseScores(s.batch * 131 + s.classes, n, 3);
        EXPECT_EQ(decode(scores, s.batch, s.seq_len, s.classes, merge),
                  ctcReference(scores, s.batch, s.seq_len, s.classes, merge));
      }
    }
  }
}

// Hand-made steps (blank = class 3): ties to the lower class, merging across
// a blank, NaN scores, an all-NaN step and -1 after the labels.
TEST_F(CtcNumeric, DecidedPoints) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> scores = {
      0, 5, 5, 1,        // tie of 1 and 2: 1
      0, 6, 0, 0,        // 1 again: merged or not
      0, 0, 0, 9,        // blank
      0, 7, 0, 0,        // 1 after a blank: kept either way
      nan, 0, 2, nan,    // NaN never wins: 2
      nan, nan, nan, nan,  // nothing but NaN: class 0
      -1, -2, -3, -4,    // 0 again: merged or not
  };
  EXPECT_EQ(decode(scores, 1, 7, 4, false), (std::vector<double>{1, 1, 1, 2, 0, 0, -1}));
  EXPECT_EQ(decode(scores, 1, 7, 4, true), (std::vector<double>{1, 1, 2, 0, -1, -1, -1}));
}

// A batch far larger than the tasks, with large class counts: every entry is
// decoded, each on its own.
TEST_F(CtcNumeric, LargeBatch) {
  const int batch = 300, seq_len = 40, classes = 97;
  std::mt19937 gen(5);
  std::normal_distribution<double> score(0.0, 1.0);
  std::vector<double> scores(static_cast<size_t>(batch) * seq_len * classes);
  for (double& x : scores) x = static_cast<float>(score(gen));
  EXPECT_EQ(decode(scores, batch, seq_len, classes, true), ctcReference(scores, batch, seq_len, classes, true));
}

}  // namespace
