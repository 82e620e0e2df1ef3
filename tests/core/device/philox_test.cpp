// The batched keep flags of the dropout stream against one group at a time,
// for every build the host can run: the flags are the mask bytes of the
// fused dropout kernels, so a fault in one vector path would change the
// stream only on the hosts that take it.
#include "core/device/philox.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

using namespace ovra_extra::philox;

using KeepFlagsFn = void (*)(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint8_t*);

TEST(Philox, BatchedKeepFlagsMatchOneGroupAtATime) {
  struct Build {
    const char* name;
    KeepFlagsFn fn;
    bool runs;
  };
  const Build builds[] = {
    {"dispatched", keepFlags, true},
    {"baseline", keepFlagsForBaseline, true},
    {"avx2", keepFlagsForAvx2, ovra_extra::device::kHostHasAvx2},
#if defined(__x86_64__)
    {"avx512", keepFlagsAvx512, kHostHasAvx512},
#endif
  };
  // Group indices that cross 32 bits (the counter's high word), offsets and
  // keys with high bits set, thresholds at both ends.
  const uint64_t starts[] = {0, 64 * 1000 + 4, (uint64_t{1} << 32) - 32};
  const uint32_t thresholds[] = {0, 1u << 29, (1u << 30) - 1, 1u << 30};
  for (const Build& b : builds) {
    if (!b.runs) continue;
    for (uint64_t g0 : starts) {
      for (uint32_t p_shift : thresholds) {
        uint8_t flags[4 * kGroupBatch];
        b.fn(g0, 0x89abcdefu, 3, 0xdeadbeefu, 0x80000001u, p_shift, flags);
        for (int i = 0; i < kGroupBatch; ++i) {
          const Block r = groupValues(g0 + static_cast<uint64_t>(i), 0x89abcdefu, 3, 0xdeadbeefu, 0x80000001u);
          for (int lane = 0; lane < 4; ++lane)
            ASSERT_EQ(flags[4 * i + lane], kept(r.v[lane], p_shift) ? 1 : 0)
                << b.name << " g0 " << g0 << " p_shift " << p_shift << " group " << i << " lane " << lane;
        }
      }
    }
  }
}

}  // namespace
