#ifndef OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_THROUGHPUT_THROUGHPUT_MEM_H_
#define OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_THROUGHPUT_THROUGHPUT_MEM_H_
// Memory plan of the throughput window-attention kernel: whether query, key
// and value tiles fit the cluster's SRAM and the per-core tiles fit LRAM,
// and how many query rows one pass can hold. Used by findBestWinKernel; the
// verbose lines here are keyed by this file's name ("throughput_mem").
//
// Sizes follow the device's 32-bit arithmetic; intermediate products are
// formed in 64 bits so that no size wraps.
#include <algorithm>
#include <cstdint>

#include "core/logging.h"

namespace window_throughput {

// x rounded up to a multiple of 64.
inline int64_t round64(int64_t x) { return (x + 63) / 64 * 64; }

// The budgets of the plan: 9/64 of the cluster's SRAM and 9/32 of a core's
// LRAM, computed in single precision as the device does.
struct RamLimits {
  int64_t sram_limit = 0;
  int64_t lram_limit = 0;
};

// The memory test of the throughput plan (Sq, Skv, D: sequence lengths and
// head size; isize, csize: input and compute element bytes; LRAM, PRAM and
// SRAM sizes in bytes). Writes the budgets; true when the plan fits.
inline bool checkRamUsage(int64_t Sq, int64_t Skv, int64_t D, int64_t isize, int64_t csize, int64_t lram,
                          int64_t pram, int64_t sram, RamLimits* limits) {
  const int64_t D64 = round64(D), Skv64 = round64(Skv);
  const int64_t shared_q = D * isize * Sq;
  const int64_t pad = std::max(((Skv64 - Skv) * D64 + (D64 - D)) * isize, 4 * D * isize);
  const int64_t shared_kv = pad + D * isize * Skv;
  const int64_t q4 = (Sq + 3) / 4;
  const int64_t core_q = q4 * D64 * csize;
  const int64_t core_qk = (q4 + 31) / 32 * 32 * Skv64 * csize;
  VLOG(5) << "WindowAttention throughput shared q size: " << shared_q;
  VLOG(5) << "WindowAttention throughput shared k/v size: " << shared_kv;
  VLOG(5) << "WindowAttention throughput core q size: " << core_q;
  VLOG(5) << "WindowAttention throughput core qk size: " << core_qk;
  limits->sram_limit = static_cast<int64_t>(static_cast<float>(sram) * 0.140625f);
  limits->lram_limit = static_cast<int64_t>(static_cast<float>(lram) * 0.28125f);
  if (Skv64 * csize * D64 > pram / 2) return false;
  return shared_q <= limits->sram_limit && shared_q + 2 * shared_kv <= 3 * limits->sram_limit &&
         core_q <= limits->lram_limit && core_qk <= limits->lram_limit;
}

// Query rows one pass of a cluster can hold: the smaller of what the LRAM
// tiles (score rows and query rows, per core) and the SRAM tiles allow.
inline int64_t calcT1Limit(int64_t Sq, int64_t Skv, int64_t D, int64_t isize, int64_t csize, const RamLimits& limits) {
  const int64_t D64 = round64(D), Skv64 = round64(Skv);
  const int64_t t_a = limits.lram_limit / (D64 * csize);
  const int64_t t_b = limits.lram_limit / (Skv64 * csize) / 32 * 32;
  const int64_t lram_t1 = 4 * std::min(t_a, t_b);
  const int64_t t_c = (3 * limits.sram_limit - isize * ((Skv64 - Skv) * D64 + 3 * D + D64)) / ((Sq + 2 * Skv) * D * isize);
  const int64_t t_d = limits.sram_limit / (D * isize);
  const int64_t sram_t1 = std::min(t_c * Sq, t_d);
  VLOG(5) << "WindowAttention throughput sram limit: " << sram_t1;
  VLOG(5) << "WindowAttention throughput lram limit: " << lram_t1;
  return std::min(sram_t1, lram_t1);
}

}  // namespace window_throughput

#endif  // OVRA_EXTRA_KERNELS_WINDOW_ATTENTION_THROUGHPUT_THROUGHPUT_MEM_H_
