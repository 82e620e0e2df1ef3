// Transformer attention: on-chip memory check of the throughput kernels for
// packed or quantised problems.
#include <algorithm>

#include "core/logging.h"
#include "kernels/transformer_attention/transformer_attention.h"

namespace mha_throughput {

// Returns true only when all five bounds in the final expression hold; ds and cs turn element
// counts into sizes for the data and compute types.
bool checkRamUsage(const AttentionParameterStruct& param, int ds, int cs, int lram_size, int sram_size,
                   int pram_size) {
  // up(x, m) rounds x up to a multiple of m, e.g. up(70, 64) = 128.
  auto up = [](int64_t x, int64_t m) { return (x + m - 1) / m * m; };
  const int64_t hs = param.head_size, hs64 = up(hs, 64);
  // Packed problems size both Q and K/V by the longest packed sequence.
  const int64_t q_len = param.is_pack_mode ? param.pack_max_seq : param.seq_q;
  const int64_t k_len = param.is_pack_mode ? param.pack_max_seq : param.seq_kv;
  const int64_t sk = up(k_len, 64);
  const int64_t shared_q = q_len * hs * ds;
  int64_t pad_a;
  if (param.use_tf32) {
    pad_a = param.is_pack_mode ? 64 * (hs + 1) * ds : hs64 - hs;
  } else {
    pad_a = 4 * hs * ds;
  }
  const int64_t pad_b = param.is_pack_mode ? (hs + 63) / 64 * 4096 : ((sk - k_len) * hs64 + hs64 - hs) * ds;
  const int64_t shared_kv = std::max(pad_a, pad_b) + k_len * hs * ds;
  // Query rows are split four ways and rounded up, so 10 rows give 3.
  const int64_t q4 = (q_len + 3) / 4;
  const int64_t core_q = q4 * hs64 * cs;
  const int64_t core_qk = up(q4, 32) * sk * cs;
  VLOG(5) << "TransformerAttention throughput shared q size: " << shared_q;
  VLOG(5) << "TransformerAttention throughput shared k/v size: " << shared_kv;
  VLOG(5) << "TransformerAttention throughput core q size: " << core_q;
  VLOG(5) << "TransformerAttention throughput core qk size: " << core_qk;
  // The LRAM and SRAM budgets are fixed fractions of each memory, truncated toward zero.
  const int64_t n = static_cast<int64_t>(static_cast<float>(lram_size) * 0.28125f);
  const int64_t s = static_cast<int64_t>(static_cast<float>(sram_size) * 0.140625f);
  // Half of PRAM must hold the padded K block, and shared K and V count twice beside Q within
  // three SRAM budgets.
  return sk * cs * hs64 <= pram_size / 2 && core_q <= n && core_qk <= n && shared_q <= s &&
         shared_q + 2 * shared_kv <= 3 * s;
}

}  // namespace mha_throughput
