// PQ add on the emulated device against the reference encoding: each mode,
// a list named twice, rows left over, lists that receive nothing, a
// destination that is the source buffer, both kernels, and refused data.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pq_add_call.h"

namespace {

using namespace pq_test;

class PqAddNumeric : public ::testing::Test {
 protected:
  void SetUp() override { emu::reset(); }
  void TearDown() override { emu::reset(); }
};

TEST_F(PqAddNumeric, MatchesReference) {
  struct Case {
    const char* name;
    AddSetup setup;
  };
  std::vector<Case> cases;
  cases.push_back({"Mode2ListNamedTwice", AddSetup()});
  AddSetup in_place;
  in_place.in_place = true;
  cases.push_back({"Mode2InPlace", in_place});
  AddSetup arch592;
  arch592.model = "QDX590";
  arch592.m = 64;
  arch592.d = 768;
  cases.push_back({"Mode2Arch592M64", arch592});
  AddSetup mode0;
  mode0.mode = 0;
  mode0.old_sizes = {4};
  mode0.picks = {0};
  mode0.counts = {7};
  mode0.d = 512;
  cases.push_back({"Mode0", mode0});
  AddSetup mode1 = mode0;
  mode1.mode = 1;
  mode1.old_sizes = {0};
  mode1.d = 1024;
  mode1.m = 64;
  cases.push_back({"Mode1EmptyList", mode1});
  // Vectors and code words far from the origin: float estimates of the
  // distances lose most of their digits, the nearest code word must not.
  // More rows than one product block.
  AddSetup far = mode1;
  far.batch = 70;
  far.counts = {70};
  far.offset = 300;
  cases.push_back({"Mode1FarFromOrigin", far});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const AddResult r = runNumericAdd(c.setup);
    ASSERT_EQ(r.status, OVRA_STATUS_SUCCESS);
    ASSERT_EQ(r.sync, vuskSuccess);
    for (size_t j = 0; j < r.expected.size(); ++j) {
      SCOPED_TRACE(j);
      EXPECT_EQ(r.sizes_after[j], r.expected[j].size());
      EXPECT_EQ(r.after[j].ids, r.expected[j].ids);
      EXPECT_EQ(r.after[j].codes, r.expected[j].codes);
    }
  }
}

// Data that breaks the index model: the kernel refuses before writing, the
// queue reports it, and the sizes stay as they were.
TEST_F(PqAddNumeric, RefusesBrokenData) {
  struct Case {
    const char* name;
    std::vector<int> picks, counts;
  };
  const Case cases[] = {{"ListIdOutOfRange", {3}, {2}}, {"NegativeList", {-1}, {2}}, {"NegativeCount", {0, 1}, {3, -1}},
                        {"MoreThanBatch", {0, 1}, {5, 3}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AddSetup s;
    s.picks = c.picks;
    s.counts = c.counts;
    const AddResult r = runNumericAdd(s);
    EXPECT_EQ(r.status, OVRA_STATUS_SUCCESS);
    EXPECT_EQ(r.sync, vuskErrorLaunchFailure);
    EXPECT_EQ(r.sizes_after, (std::vector<int32_t>{3, 0, 5}));
  }
}

}  // namespace
