#ifndef OVRA_TESTS_KERNELS_PQ_ADD_PQ_TEST_UTIL_H_
#define OVRA_TESTS_KERNELS_PQ_ADD_PQ_TEST_UTIL_H_
// PQ tests (add, remove, search): an IVF-PQ index on the emulated device and
// the double-precision references of encoding and search, written from
// docs/kernels.md without the library's device code. Device buffers and
// descriptors come from the flat-search test helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "emu_control.h"
#include "kernels/flat_search/flat_search_test_util.h"
#include "ovra.h"
#include "ovra_extra.h"
#include "support/files.h"
#include "support/log_lines.h"

namespace pq_test {

using flat_search_test::DeviceBuffer;
using flat_search_test::launchedKernels;
using flat_search_test::shortName;
using flat_search_test::Tensor;
using flat_search_test::uniformFloats;

// One inverted list on the host: codes m x n (sub-quantiser major), n ids.
struct HostList {
  std::vector<uint8_t> codes;
  std::vector<int32_t> ids;
  int size() const { return static_cast<int>(ids.size()); }
};

inline HostList randomList(int m, int n, uint32_t seed, int first_id) {
  std::mt19937 gen(seed);
  HostList l;
  l.codes.resize(size_t(m) * n);
  for (uint8_t& c : l.codes) c = static_cast<uint8_t>(gen() & 0xff);
  for (int e = 0; e < n; ++e) l.ids.push_back(first_id + e);
  return l;
}

// An index on the device: one code and one id block per list (each of the
// given capacity, at least one entry), the two pointer arrays and the sizes.
class DeviceIndex {
 public:
  DeviceIndex(int m, const std::vector<HostList>& lists, std::vector<int> capacity = {}) : m_(m) {
    const size_t nlist = lists.size();
    if (capacity.empty())
      for (const HostList& l : lists) capacity.push_back(l.size());
    codes_.resize(nlist);
    ids_.resize(nlist);
    std::vector<void*> code_ptrs(nlist), id_ptrs(nlist);
    std::vector<int32_t> sizes(nlist);
    for (size_t j = 0; j < nlist; ++j) {
      const size_t cap = size_t(std::max(capacity[j], 1));
      codes_[j].reset(new DeviceBuffer(cap * m));
      ids_[j].reset(new DeviceBuffer(cap * 4));
      codes_[j]->upload(lists[j].codes.data(), lists[j].codes.size());
      ids_[j]->upload(lists[j].ids.data(), lists[j].ids.size() * 4);
      code_ptrs[j] = codes_[j]->get();
      id_ptrs[j] = ids_[j]->get();
      sizes[j] = lists[j].size();
    }
    code_array_.allocate(nlist * sizeof(void*));
    id_array_.allocate(nlist * sizeof(void*));
    sizes_.allocate(nlist * 4);
    code_array_.upload(code_ptrs.data(), nlist * sizeof(void*));
    id_array_.upload(id_ptrs.data(), nlist * sizeof(void*));
    sizes_.upload(sizes.data(), nlist * 4);
  }
  int nlist() const { return static_cast<int>(codes_.size()); }
  void* codeArray() const { return code_array_.get(); }
  void* idArray() const { return id_array_.get(); }
  int* sizes() const { return static_cast<int*>(sizes_.get()); }
  void* codes(int j) const { return codes_[j]->get(); }
  void* ids(int j) const { return ids_[j]->get(); }
  std::vector<int32_t> downloadSizes() const { return sizes_.download<int32_t>(size_t(nlist())); }
  // The lists as the device holds them, cut by the device's sizes.
  std::vector<HostList> download() const {
    const std::vector<int32_t> sizes = downloadSizes();
    std::vector<HostList> out(sizes.size());
    for (size_t j = 0; j < sizes.size(); ++j) {
      out[j].codes = codes_[j]->download<uint8_t>(size_t(sizes[j]) * m_);
      out[j].ids = ids_[j]->download<int32_t>(size_t(sizes[j]));
    }
    return out;
  }

 private:
  int m_;
  std::vector<std::unique_ptr<DeviceBuffer>> codes_, ids_;
  DeviceBuffer code_array_, id_array_, sizes_;
};

// ---- references ----------------------------------------------------------------------
// Squared distance of two float runs, in long double.
inline long double squaredDistance(const float* a, const float* b, int n) {
  long double s = 0;
  for (int t = 0; t < n; ++t) {
    const long double u = static_cast<long double>(a[t]) - b[t];
    s += u * u;
  }
  return s;
}

// Codes of x (m * dsub floats): nearest code word per sub-vector, ties to the lower code.
inline std::vector<uint8_t> referenceEncode(const float* x, const std::vector<float>& code_book, int m, int dsub) {
  std::vector<uint8_t> codes(static_cast<size_t>(m));
  for (int s = 0; s < m; ++s) {
    long double best = std::numeric_limits<long double>::infinity();
    for (int c = 0; c < 256; ++c) {
      const long double dist = squaredDistance(x + s * dsub, &code_book[(size_t(c) * m + s) * dsub], dsub);
      if (dist < best) {
        best = dist;
        codes[s] = static_cast<uint8_t>(c);
      }
    }
  }
  return codes;
}

struct Rows {
  std::vector<float> values;
  std::vector<int32_t> ids;
};

// The search of docs/kernels.md: for each query the candidates of its probed
// lists in probe order, distances to the reconstructions of the residual,
// ascending, ties to the earlier candidate, padded with +inf and -1.
inline Rows referenceSearch(const std::vector<float>& query, const std::vector<float>& coarse,
                            const std::vector<float>& code_book, const std::vector<HostList>& lists,
                            const std::vector<int32_t>& probes, int mode, int batch, int D, int m, int nprobe,
                            int topk_k) {
  const int dsub = D / m;
  Rows out;
  out.values.assign(size_t(batch) * topk_k, INFINITY);
  out.ids.assign(size_t(batch) * topk_k, -1);
  std::vector<float> r(static_cast<size_t>(D)), recon(static_cast<size_t>(D));
  for (int b = 0; b < batch; ++b) {
    struct Cand {
      float value;
      int64_t pos;
      int32_t id;
    };
    std::vector<Cand> cands;
    const int np = mode == 2 ? nprobe : 1;
    for (int p = 0; p < np; ++p) {
      const int l = mode == 2 ? probes[size_t(b) * nprobe + p] : 0;
      for (int t = 0; t < D; ++t) {
        const float centre = mode == 1 ? 0.f : coarse[size_t(mode == 2 ? l : 0) * D + t];
        r[t] = mode == 1 ? query[size_t(b) * D + t] : query[size_t(b) * D + t] - centre;
      }
      const HostList& list = lists[l];
      const int n = list.size();
      for (int e = 0; e < n; ++e) {
        for (int s = 0; s < m; ++s) {
          const int c = list.codes[size_t(s) * n + e];
          for (int t = 0; t < dsub; ++t) recon[s * dsub + t] = code_book[(size_t(c) * m + s) * dsub + t];
        }
        cands.push_back({static_cast<float>(squaredDistance(r.data(), recon.data(), D)),
                         static_cast<int64_t>(cands.size()), list.ids[e]});
      }
    }
    std::stable_sort(cands.begin(), cands.end(), [](const Cand& a, const Cand& c) {
      const bool an = std::isnan(a.value), cn = std::isnan(c.value);
      if (an != cn) return cn;
      if (!an && a.value != c.value) return a.value < c.value;
      return a.pos < c.pos;
    });
    for (int j = 0; j < topk_k && j < static_cast<int>(cands.size()); ++j) {
      out.values[size_t(b) * topk_k + j] = cands[j].value;
      out.ids[size_t(b) * topk_k + j] = cands[j].id;
    }
  }
  return out;
}

// This thread's log lines with the fixed clock, and a fresh emulated platform per case.
class PqLogTest : public ovra_test::CapturedLogTest {
 protected:
  void SetUp() override {
    CapturedLogTest::SetUp();
    emu::reset();
  }
  void TearDown() override {
    emu::reset();
    CapturedLogTest::TearDown();
  }
};

// ---- files of recorded cases ----------------------------------------------------------
using ovra_test::listFiles;
using ovra_test::readText;
inline std::string golden(const std::string& test_file, const std::string& name) {
  return ovra_test::goldenFile(test_file, name);
}

}  // namespace pq_test

#endif  // OVRA_TESTS_KERNELS_PQ_ADD_PQ_TEST_UTIL_H_
