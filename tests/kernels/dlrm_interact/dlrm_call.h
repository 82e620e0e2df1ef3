#ifndef TESTS_KERNELS_DLRM_INTERACT_DLRM_CALL_H_
#define TESTS_KERNELS_DLRM_INTERACT_DLRM_CALL_H_
// One ovraDlrmInteract call: the descriptor, x, the embedding tensors and the
// output on the device, the arguments as passed (tests replace them), and
// the double-precision reference of docs/kernels.md.
#include <memory>
#include <vector>

#include "kernels/ctc_greedy_decoder/speech_test_util.h"

namespace dlrm_test {

using speech_test::DeviceTensor;

// Output width: the dense vector and the pair products, or every vector.
inline int width(ovraDlrmInteractMode_t mode, bool self, int ly_num, int E) {
  return mode == OVRA_DLRM_INTERACT_DOT ? (self ? (ly_num + 1) * (ly_num + 2) / 2 : ly_num * (ly_num + 1) / 2) + E
                                        : (ly_num + 1) * E;
}

struct DlrmCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  int batch = 4, E = 16, ly_num = 3;
  ovraDlrmInteractMode_t mode = OVRA_DLRM_INTERACT_DOT;
  bool self = false;
  bool set_desc = true;  // false: a descriptor as created
};

struct DlrmArgs {
  explicit DlrmArgs(const DlrmCall& c)
      : x(c.dtype, {c.batch, c.E}),
        output(c.dtype, {c.batch, width(c.set_desc ? c.mode : OVRA_DLRM_INTERACT_DOT, c.set_desc && c.self, c.ly_num, c.E)}) {
    EXPECT_EQ(ovraCreateDlrmInteractDescriptor(&desc), OVRA_STATUS_SUCCESS);
    if (c.set_desc) {
      EXPECT_EQ(ovraSetDlrmInteractDescriptor(desc, c.mode, c.self), OVRA_STATUS_SUCCESS);
    }
    x_values = x.fillUniform(1, -1.0, 1.0);
    for (int k = 0; k < c.ly_num; ++k) {
      ly.push_back(std::make_unique<DeviceTensor>(c.dtype, std::vector<int64_t>{c.batch, c.E}));
      ly_values.push_back(ly.back()->fillUniform(10 + k, -1.0, 1.0));
      lys.push_back(ly.back()->ptr);
    }
    x_desc = x.desc;
    x_ptr = x.ptr;
    ly_desc = ly.empty() ? x.desc : ly.front()->desc;
    lys_ptr = lys.data();
    ly_num = c.ly_num;
    output_desc = output.desc;
    output_ptr = output.ptr;
  }
  ~DlrmArgs() { ovraDestroyDlrmInteractDescriptor(desc); }

  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraDlrmInteract(handle, pass_desc ? desc : nullptr, x_desc, x_ptr, ly_desc, lys_ptr, ly_num, workspace,
                            workspace_size, output_desc, output_ptr);
  }

  ovraDlrmInteractDescriptor_t desc = nullptr;
  bool pass_desc = true;
  DeviceTensor x, output;
  std::vector<std::unique_ptr<DeviceTensor>> ly;
  std::vector<double> x_values;
  std::vector<std::vector<double>> ly_values;
  std::vector<void*> lys;
  // Arguments as passed.
  ovraTensorDescriptor_t x_desc, ly_desc, output_desc;
  const void* x_ptr;
  void* const* lys_ptr;
  int ly_num;
  void* workspace = nullptr;
  size_t workspace_size = 0;
  void* output_ptr;
};

// Output rows from the stored inputs: F0, then the lower-triangle dot
// products (diagonal included with self interaction), or all vectors.
inline std::vector<double> dlrmReference(const DlrmCall& c, const std::vector<double>& x,
                                         const std::vector<std::vector<double>>& ly) {
  std::vector<double> out;
  for (int b = 0; b < c.batch; ++b) {
    auto vec = [&](int k) { return (k == 0 ? x : ly[k - 1]).data() + static_cast<size_t>(b) * c.E; };
    if (c.mode != OVRA_DLRM_INTERACT_DOT) {
      for (int k = 0; k <= c.ly_num; ++k) out.insert(out.end(), vec(k), vec(k) + c.E);
      continue;
    }
    out.insert(out.end(), vec(0), vec(0) + c.E);
    for (int i = 0; i <= c.ly_num; ++i)
      for (int j = 0; j < i || (c.self && j == i); ++j) {
        double s = 0;
        for (int e = 0; e < c.E; ++e) s += vec(i)[e] * vec(j)[e];
        out.push_back(s);
      }
  }
  return out;
}

}  // namespace dlrm_test

#endif  // TESTS_KERNELS_DLRM_INTERACT_DLRM_CALL_H_
