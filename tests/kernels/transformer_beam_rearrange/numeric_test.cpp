// The beam rearrangement on the emulated device over a whole decoding run:
// each step writes a new position for every beam, then the caches follow
// random parent beams. What a reader sees through the best-beams cache
// (position t of beam j in slot M[t / G][j]) must equal a reference that
// reorders the history eagerly; positions not yet decoded stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace {

using decoding_test::Tensor;

struct Geometry {
  int kv, batch, beam, heads, seq, width, ngroup;
  bool merged, split;
  ovraDataType_t dtype;
};

class BeamRearrangeNumericTest : public decoding_test::DeviceTest {
 protected:
  // Runs every step of one decoding run and compares after each.
  void decode(const Geometry& g, uint32_t seed) {
    const int group = (g.seq + g.ngroup - 1) / g.ngroup;
    const int64_t per_cache = int64_t{g.batch} * g.beam * g.heads * g.seq * g.width;
    std::vector<int64_t> one = g.merged ? std::vector<int64_t>{g.batch, g.beam, g.seq, g.width}
                                        : std::vector<int64_t>{g.batch, g.beam, g.heads, g.seq, g.width};
    std::vector<int64_t> all = one;
    all.insert(all.begin(), g.kv);
    std::vector<std::unique_ptr<Tensor>> caches;
    std::vector<void*> pointers;
    if (g.split) {
      for (int k = 0; k < g.kv; ++k) caches.push_back(std::make_unique<Tensor>(g.dtype, one)), pointers.push_back(caches.back()->ptr);
    } else {
      caches.push_back(std::make_unique<Tensor>(g.dtype, all));
    }
    Tensor best(OVRA_DTYPE_INT8, {g.batch, g.beam}), nframe(OVRA_DTYPE_INT32, {1}),
        map(OVRA_DTYPE_INT8, {g.batch, g.ngroup, g.beam}), workspace(OVRA_DTYPE_INT8, {8 * g.kv});
    std::vector<double> m(map.elements());
    for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<double>(i % g.beam);  // identity
    map.upload(m);
    // physical[k] holds cache k's elements; logical[k][(b, j, h, t, x)] the reference.
    std::vector<std::vector<double>> physical(g.kv), logical(g.kv);
    for (int k = 0; k < g.kv; ++k) {
      physical[k] = std::vector<double>(per_cache);
      for (auto& v : physical[k]) v = 0;
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    std::uniform_int_distribution<int> parent(0, g.beam - 1);
    auto at = [&](int b, int j, int h, int t, int x) {
      return (((int64_t{b} * g.beam + j) * g.heads + h) * g.seq + t) * g.width + x;
    };
    for (int k = 0; k < g.kv; ++k)
      for (auto& v : physical[k]) v = decoding_test::storeAs(g.dtype, value(rng));  // undecoded positions: junk
    logical = physical;
    auto upload = [&] {
      if (g.split) {
        for (int k = 0; k < g.kv; ++k) caches[k]->upload(physical[k]);
      } else {
        std::vector<double> flat;
        for (int k = 0; k < g.kv; ++k) flat.insert(flat.end(), physical[k].begin(), physical[k].end());
        caches[0]->upload(flat);
      }
    };
    auto download = [&] {
      if (g.split) {
        for (int k = 0; k < g.kv; ++k) physical[k] = caches[k]->download();
      } else {
        const std::vector<double> flat = caches[0]->download();
        for (int k = 0; k < g.kv; ++k) physical[k].assign(flat.begin() + k * per_cache, flat.begin() + (k + 1) * per_cache);
      }
    };
    upload();
    for (int n = 1; n <= g.seq; ++n) {
      SCOPED_TRACE("nframe " + std::to_string(n));
      // The decoder writes position n - 1 of beam j into slot j (its group maps j to j).
      download();
      for (int k = 0; k < g.kv; ++k)
        for (int b = 0; b < g.batch; ++b)
          for (int j = 0; j < g.beam; ++j)
            for (int h = 0; h < g.heads; ++h)
              for (int x = 0; x < g.width; ++x) {
                const double v = decoding_test::storeAs(g.dtype, value(rng));
                physical[k][at(b, j, h, n - 1, x)] = v;
                logical[k][at(b, j, h, n - 1, x)] = v;
              }
      upload();
      std::vector<double> p(g.batch * g.beam);
      for (auto& v : p) v = parent(rng);
      best.upload(p);
      nframe.upload({static_cast<double>(n)});
      ovraStatus_t st;
      if (g.split) {
        st = ovraTransformerBeamRearrangeWithSplitedCache(handle, workspace.ptr, best.desc, best.ptr, nframe.desc,
                                                          nframe.ptr, caches[0]->desc, pointers.data(), g.kv, map.desc,
                                                          map.ptr);
      } else {
        st = ovraTransformerBeamRearrange(handle, best.desc, best.ptr, nframe.desc, nframe.ptr, caches[0]->desc,
                                          caches[0]->ptr, map.desc, map.ptr);
      }
      ASSERT_EQ(st, OVRA_STATUS_SUCCESS) << takeLog();
      ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess) << emu::lastErrorDetail();
      // The reference: beam j's history [0, n) becomes that of beam p[j].
      for (int k = 0; k < g.kv; ++k) {
        const std::vector<double> old = logical[k];
        for (int b = 0; b < g.batch; ++b)
          for (int j = 0; j < g.beam; ++j)
            for (int h = 0; h < g.heads; ++h)
              for (int t = 0; t < n; ++t)
                for (int x = 0; x < g.width; ++x)
                  logical[k][at(b, j, h, t, x)] = old[at(b, static_cast<int>(p[b * g.beam + j]), h, t, x)];
      }
      download();
      m = map.download();
      size_t wrong = 0, moved_undecoded = 0;
      for (int k = 0; k < g.kv; ++k)
        for (int b = 0; b < g.batch; ++b)
          for (int j = 0; j < g.beam; ++j)
            for (int h = 0; h < g.heads; ++h)
              for (int t = 0; t < g.seq; ++t)
                for (int x = 0; x < g.width; ++x) {
                  if (t < n) {
                    const int slot = static_cast<int>(m[(b * g.ngroup + t / group) * g.beam + j]);
                    wrong += physical[k][at(b, slot, h, t, x)] != logical[k][at(b, j, h, t, x)];
                  } else {
                    moved_undecoded += physical[k][at(b, j, h, t, x)] != logical[k][at(b, j, h, t, x)];
                  }
                }
      ASSERT_EQ(wrong, 0u);
      ASSERT_EQ(moved_undecoded, 0u);
      // The group that receives the next position maps every beam to its own slot.
      if (n < g.seq) {
        for (int b = 0; b < g.batch; ++b)
          for (int j = 0; j < g.beam; ++j) ASSERT_EQ(m[(b * g.ngroup + n / group) * g.beam + j], j);
      }
    }
  }
};

TEST_F(BeamRearrangeNumericTest, ReadersSeeTheChosenHistories) {
  const Geometry rows[] = {
      {2, 2, 4, 3, 10, 8, 3, false, false, OVRA_DTYPE_FLOAT},  // groups of 4: [0, 4) [4, 8) [8, 10)
      {1, 3, 3, 1, 7, 16, 1, true, false, OVRA_DTYPE_HALF},    // one group: the plain reorder
      {3, 1, 5, 2, 12, 4, 4, false, true, OVRA_DTYPE_HALF},    // split caches
      {2, 2, 2, 1, 9, 6, 9, true, true, OVRA_DTYPE_FLOAT},     // one position per group
  };
  uint32_t seed = 3;
  for (const Geometry& g : rows) {
    SCOPED_TRACE("ngroup " + std::to_string(g.ngroup));
    decode(g, seed++);
  }
}

// With one group the caches themselves are reordered and the map stays the identity.
TEST_F(BeamRearrangeNumericTest, OneGroupReordersThePositionsDecoded) {
  Tensor cache(OVRA_DTYPE_FLOAT, {1, 1, 3, 4, 2}), best(OVRA_DTYPE_INT8, {1, 3}), nframe(OVRA_DTYPE_INT32, {1}),
      map(OVRA_DTYPE_INT8, {1, 1, 3});
  std::vector<double> v(24);
  for (int i = 0; i < 24; ++i) v[i] = i;  // beam j, position t, element x: 8 * j + 2 * t + x
  cache.upload(v);
  best.upload({2, 0, 0});
  nframe.upload({3});
  map.upload({0, 1, 2});
  ASSERT_EQ(ovraTransformerBeamRearrange(handle, best.desc, best.ptr, nframe.desc, nframe.ptr, cache.desc, cache.ptr,
                                         map.desc, map.ptr),
            OVRA_STATUS_SUCCESS);
  ASSERT_EQ(decoding_test::syncHandle(handle), vuskSuccess);
  EXPECT_EQ(cache.download(), (std::vector<double>{16, 17, 18, 19, 20, 21, 6,  7,  0, 1, 2, 3, 4, 5, 14, 15,
                                                   0,  1,  2,  3,  4,  5,  22, 23}));
  EXPECT_EQ(map.download(), (std::vector<double>{0, 1, 2}));
}

// Out-of-range beams, maps or step counts: the kernel refuses and nothing moves.
TEST_F(BeamRearrangeNumericTest, KernelRefusesBadIndices) {
  struct Row {
    const char* name;
    double parent, map_value, frame;
  };
  const Row rows[] = {{"parent beyond the beams", 3, 0, 2},
                      {"negative parent", -1, 0, 2},
                      {"map beyond the beams", 0, 5, 2},
                      {"no step decoded", 0, 0, 0},
                      {"more steps than positions", 0, 0, 5}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Tensor cache(OVRA_DTYPE_FLOAT, {1, 1, 3, 4, 2}), best(OVRA_DTYPE_INT8, {1, 3}), nframe(OVRA_DTYPE_INT32, {1}),
        map(OVRA_DTYPE_INT8, {1, 2, 3});
    const std::vector<double> v = cache.fillUniform(1, -1.0, 1.0);
    best.upload({1, row.parent, 0});
    map.upload({0, 1, row.map_value, 0, 1, 2});
    nframe.upload({row.frame});
    ASSERT_EQ(ovraTransformerBeamRearrange(handle, best.desc, best.ptr, nframe.desc, nframe.ptr, cache.desc,
                                           cache.ptr, map.desc, map.ptr),
              OVRA_STATUS_SUCCESS);
    EXPECT_NE(decoding_test::syncHandle(handle), vuskSuccess);
    EXPECT_EQ(cache.download(), v);
    EXPECT_EQ(map.download(), (std::vector<double>{0, 1, row.map_value, 0, 1, 2}));
  }
}

}  // namespace
