#ifndef OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
#define OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
// One ovraPqAdd call in dry mode, valid by default (mode 2, two lists, four
// vectors of 256 floats, 32 sub-quantisers); cases change fields.
#include <set>
#include <string>
#include <vector>

#include "pq_test_util.h"

namespace pq_test {

struct Desc {
  ovraDataType_t dtype;
  std::vector<int> dims;
  bool null = false;
};

struct AddCall {
  std::string model = "QDX370";
  int cluster_limit = 8;
  int mode = 2;
  bool null_handle = false;
  Desc add{OVRA_DTYPE_FLOAT, {4, 256}}, residual{OVRA_DTYPE_FLOAT, {4, 256}}, add_ids{OVRA_DTYPE_INT32, {4}};
  Desc coarse{OVRA_DTYPE_FLOAT, {2, 256}}, code_book{OVRA_DTYPE_FLOAT, {256, 32, 8}};
  Desc src_lib{OVRA_DTYPE_INT32, {2}}, src_lib_ids{OVRA_DTYPE_INT32, {2}}, dst_lib{OVRA_DTYPE_INT32, {2}};
  Desc dst_lib_ids{OVRA_DTYPE_INT32, {2}}, list_ids{OVRA_DTYPE_INT32, {2}}, insert{OVRA_DTYPE_INT32, {2}};
  Desc sizes{OVRA_DTYPE_INT32, {2}};
  std::set<std::string> null_data;  // names of data arguments passed as NULL
  bool same_lib_arrays = false;     // dst_lib is src_lib
};

struct Outcome {
  ovraStatus_t status = OVRA_STATUS_INTERNAL_ERROR;
  std::string log;
  std::vector<emu::LaunchRecord> launches;
  vuskQueue_t queue = nullptr;
};

// Dry mode: the runtime validates and logs the launch, nothing runs; every
// data pointer starts inside one live block.
inline Outcome runAdd(const AddCall& c) {
  Outcome out;
  EXPECT_TRUE(emu::setDevices({c.model}));
  EXPECT_TRUE(emu::setClusterLimit(0, c.cluster_limit));
  emu::setDryMode(true);
  ovraHandle_t handle = nullptr;
  EXPECT_EQ(ovraCreate(&handle), OVRA_STATUS_SUCCESS);
  ovraGetQueue(handle, &out.queue);
  {
    const Desc* descs[12] = {&c.add,     &c.residual,    &c.add_ids,  &c.coarse, &c.code_book, &c.src_lib,
                             &c.src_lib_ids, &c.dst_lib, &c.dst_lib_ids, &c.list_ids, &c.insert, &c.sizes};
    std::vector<std::unique_ptr<Tensor>> t;
    for (const Desc* d : descs) t.emplace_back(new Tensor(d->dtype, d->dims));
    auto desc = [&](int i) { return descs[i]->null ? nullptr : t[i]->desc(); };
    DeviceBuffer block(size_t(1) << 20);
    char* base = static_cast<char*>(block.get());
    auto ptr = [&](const char* name, int slot) -> char* {
      return c.null_data.count(name) ? nullptr : base + slot * 4096;
    };
    float* add = reinterpret_cast<float*>(ptr("add", 0));
    float* residual = reinterpret_cast<float*>(ptr("residual_add", 1));
    int* add_ids = reinterpret_cast<int*>(ptr("add_ids", 2));
    float* coarse = reinterpret_cast<float*>(ptr("coarse_center", 3));
    float* code_book = reinterpret_cast<float*>(ptr("code_book", 4));
    auto src_lib = reinterpret_cast<unsigned char**>(ptr("src_lib", 5));
    auto src_lib_ids = reinterpret_cast<int**>(ptr("src_lib_ids", 6));
    auto dst_lib = c.same_lib_arrays ? src_lib : reinterpret_cast<unsigned char**>(ptr("dst_lib", 7));
    auto dst_lib_ids = reinterpret_cast<int**>(ptr("dst_lib_ids", 8));
    int* list_ids = reinterpret_cast<int*>(ptr("list_ids_for_add", 9));
    int* insert = reinterpret_cast<int*>(ptr("insert_num_per_list", 10));
    int* sizes = reinterpret_cast<int*>(ptr("every_list_size", 11));
    emu::clearLaunchLog();
    quill_extra::ScopedLogCapture capture;
    out.status = ovraPqAdd(c.null_handle ? nullptr : handle, desc(0), add, desc(1), residual, desc(2), add_ids,
                           desc(3), coarse, desc(4), code_book, desc(5), src_lib, desc(6), src_lib_ids, desc(7),
                           dst_lib, desc(8), dst_lib_ids, desc(9), list_ids, desc(10), insert, desc(11), sizes,
                           c.mode);
    out.log = capture.text();
    out.launches = emu::launchLog();
  }
  ovraDestroy(handle);
  return out;
}

}  // namespace pq_test

#endif  // OVRA_TESTS_KERNELS_PQ_ADD_PQ_ADD_CALL_H_
