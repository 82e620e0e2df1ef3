// BERT pre-processing: descriptor functions and ovraBertPre_v2, the sum of up
// to three embedding tables (gathered by index or read by position) with an
// optional layer norm, launched as one QDXBertPreV2 kernel.
#include <cstdint>
#include <new>

#include "api/api_impl.h"
#include "core/check.h"
#include "core/gen_case/gen_case.h"
#include "core/launch.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/bert_pre/bert_pre_kernels.h"
#include "core/operator_helpers.h"

// The object behind ovraBertPreDescriptor_t. trelk__ovraSetBertPreDescriptor fills it,
// ovraBertPre_v2 copies it by value, and trelk__ovraDestroyBertPreDescriptor releases it with
// delete.
struct ovraBertPreStruct {
  // Stays INVALID unless set. The host refuses only HALF with a FLOAT output. The kernel adds in
  // half precision only when this equals HALF, so INVALID or FLOAT both mean float additions.
  ovraDataType_t addition_compute_dt = OVRA_DTYPE_INVALID;
  // Follows the same rule for the layer norm: half arithmetic only when this equals HALF, float
  // for any other value.
  ovraDataType_t layernorm_compute_dt = OVRA_DTYPE_INVALID;
  // Passed unchanged as the kernel's epsilon argument; no range is checked on the host.
  float layernorm_eps = 1e-12f;
};

namespace {

namespace fn = ovra_extra::host;

constexpr const char* kOp = "ovraBertPre";
// Compared with runtime::getArch of the handle's device. A device reporting this value is refused
// with OVRA_STATUS_MISMATCH before any pointer is checked.
constexpr int OVRA_7R = 520;

// True for HALF and FLOAT only; any other type, BFLOAT16 included, is refused by the callers.
bool isFloatingData(ovraDataType_t dtype) { return dtype == OVRA_DTYPE_HALF || dtype == OVRA_DTYPE_FLOAT; }

// Index k of a table with table_size rows: an INT32 [batch, seq_len] tensor,
// or, without a descriptor, the sequence position (the table must then hold
// seq_len rows).
ovraStatus_t checkIndex(int k, ovraTensorDescriptor_t index_desc, const void* index, const fn::TensorShape& output,
                        int table_size, bool* use_index) {
  // Without a descriptor the kernel reads row t % seq_len, so it reaches rows 0 to seq_len - 1.
  // For example, seq_len 128 passes with 512 rows and fails with 64.
  if (index_desc == NULL) {
    OP_CHECK_MSG(index == NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: index" << k << " == NULL. ");
    OP_CHECK_MSG(table_size >= output.dims[1], OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: table" << k << "_size >= seq_len. ");
    *use_index = false;
    return OVRA_STATUS_SUCCESS;
  }
  // Once a descriptor is given, the data pointer is required.
  OP_CHECK_MSG(index != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: index" << k << " != NULL. ");
  const fn::TensorShape t = fn::readTensor(index_desc);
  OP_CHECK_MSG(t.dim == 2, OVRA_STATUS_BAD_PARAM, kOp << " check failed: index" << k << "_desc_dim == 2. ");
  // One index per output token, so the shape must equal output's [batch, seq_len]. The index
  // values themselves are not checked here; the kernel checks each against the table size before
  // writing anything.
  OP_CHECK_MSG(t.dims[0] == output.dims[0], OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: index" << k << "_desc_dims[0] == output_desc_dims[0]. ");
  OP_CHECK_MSG(t.dims[1] == output.dims[1], OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: index" << k << "_desc_dims[1] == output_desc_dims[1]. ");
  OP_CHECK_MSG(t.layout == OVRA_LAYOUT_ARRAY, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: index" << k << "_desc_layout == OVRA_LAYOUT_ARRAY. ");
  // Only INT32 is accepted, the one index type the kernel takes.
  OP_CHECK_MSG(t.dtype == OVRA_DTYPE_INT32, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: index" << k << "_desc_dtype == OVRA_DTYPE_INT32. ");
  *use_index = true;
  return OVRA_STATUS_SUCCESS;
}

// Table k (2 or 3), given: [table_size, hidden_size] of table1's data type,
// then its index. The data-type line of table3 lacks the "of" of table2's.
ovraStatus_t checkTable(int k, ovraTensorDescriptor_t table_desc, const void* table, ovraTensorDescriptor_t index_desc,
                        const void* index, const fn::TensorShape& output, ovraDataType_t table1_desc_dtype,
                        int* table_size, bool* use_index) {
  // Callers reach this only with a non-NULL table_desc.
  OP_CHECK_MSG(table != NULL, OVRA_STATUS_BAD_PARAM, kOp << " check failed: table" << k << " != NULL. ");
  const fn::TensorShape t = fn::readTensor(table_desc);
  *table_size = t.dims[0];
  OP_CHECK_MSG(*table_size > 0, OVRA_STATUS_BAD_PARAM, kOp << " check failed: table" << k << "_size > 0. ");
  // A row must be exactly as wide as output's last axis, dims[2].
  OP_CHECK_MSG(t.dims[1] == output.dims[2], OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: table" << k << "_desc_dims[1] == hidden_size. ");
  OP_CHECK_MSG(t.layout == OVRA_LAYOUT_ARRAY, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: table" << k << "_desc_layout == OVRA_LAYOUT_ARRAY. ");
  OP_CHECK_MSG(isFloatingData(t.dtype), OVRA_STATUS_BAD_PARAM,
               kOp << ": the data type " << (k == 2 ? "of " : "") << "table" << k
                   << " must be OVRA_DTYPE_HALF and OVRA_DTYPE_FLOAT.");
  // Every table shares table1's type, because the kernel uses a single element type for all
  // tables.
  OP_CHECK_MSG(t.dtype == table1_desc_dtype, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: table" << k << "_desc_dtype == table1_desc_dtype. ");
  // Passes this table's row count on, for the seq_len rule that applies when no index is given.
  return checkIndex(k, index_desc, index, output, *table_size, use_index);
}

// Layer norm scale and bias: both absent, or both [hidden_size] of table1's type.
ovraStatus_t checkLayerNorm(ovraTensorDescriptor_t layernorm_scale_desc, const void* layernorm_scale,
                            ovraTensorDescriptor_t layernorm_bias_desc, const void* layernorm_bias, int hidden_size,
                            ovraDataType_t table1_desc_dtype, bool* use_layernorm) {
  // Both descriptors absent means no layer norm, and then both data pointers must be NULL as well.
  if (layernorm_scale_desc == NULL && layernorm_bias_desc == NULL) {
    OP_CHECK(kOp, layernorm_scale == NULL);
    OP_CHECK(kOp, layernorm_bias == NULL);
    *use_layernorm = false;
    return OVRA_STATUS_SUCCESS;
  }
  // Exactly one descriptor given is refused.
  OP_CHECK_MSG(layernorm_scale_desc != NULL && layernorm_bias_desc != NULL, OVRA_STATUS_BAD_PARAM,
               kOp << ": layernorm scale and bias must be all NULL or not.");
  OP_CHECK(kOp, layernorm_scale != NULL);
  OP_CHECK(kOp, layernorm_bias != NULL);
  const fn::TensorShape scale = fn::readTensor(layernorm_scale_desc);
  const fn::TensorShape bias = fn::readTensor(layernorm_bias_desc);
  const int layernorm_scale_desc_dim = scale.dim, layernorm_bias_desc_dim = bias.dim;
  const int* layernorm_scale_desc_dims = scale.dims;
  const int* layernorm_bias_desc_dims = bias.dims;
  const ovraTensorLayout_t layernorm_scale_desc_layout = scale.layout, layernorm_bias_desc_layout = bias.layout;
  const ovraDataType_t layernorm_scale_desc_dtype = scale.dtype, layernorm_bias_desc_dtype = bias.dtype;
  OP_CHECK(kOp, layernorm_scale_desc_dim == 1);
  OP_CHECK(kOp, layernorm_bias_desc_dim == 1);
  OP_CHECK(kOp, layernorm_scale_desc_dims[0] == layernorm_bias_desc_dims[0]);
  // One scale and one bias per hidden column.
  OP_CHECK(kOp, layernorm_scale_desc_dims[0] == hidden_size);
  OP_CHECK(kOp, layernorm_scale_desc_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK(kOp, layernorm_bias_desc_layout == OVRA_LAYOUT_ARRAY);
  // Both must share table1's type, because the kernel reads them with the output's element type.
  OP_CHECK(kOp, layernorm_scale_desc_dtype == table1_desc_dtype);
  OP_CHECK(kOp, layernorm_bias_desc_dtype == table1_desc_dtype);
  *use_layernorm = true;
  return OVRA_STATUS_SUCCESS;
}

}  // namespace

namespace ovra_extra {
namespace bert_pre {

ovraStatus_t policyFuncV2(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type) {
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // Cores per cluster are read from the handle's device.
  const int cores = runtime::getCoreNumOfEachUnionCapability(device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  // The cluster limit is read from the calling thread's current context, not from the handle.
  const int cluster_limit = runtime::getClusterLimitCapability(ctx);
  // Only the listed limits are accepted. Values such as 3 or 32 fall to default, log an error and
  // return OVRA_STATUS_BAD_PARAM.
  switch (cluster_limit) {
    case 1:
    case 2:
    case 4:
    case 6:
    case 8:
    case 10:
    case 12:
    case 16:
      // A device without cores has no launch: refused here, not by the runtime.
      if (cores <= 0) break;
      *k_type = VUSK_FUNC_TYPE_UNION1;
      *k_dim = {static_cast<uint32_t>(cores), static_cast<uint32_t>(cluster_limit), 1};
      return OVRA_STATUS_SUCCESS;
    default:
      break;
  }
  // Reached both for an unlisted limit and for a device without cores.
  LOG_ERROR << "ovraBertPre: failed to choose kernel to launch.";
  return OVRA_STATUS_BAD_PARAM;
}

}  // namespace bert_pre
}  // namespace ovra_extra

using ovra_extra::bert_pre::policyFuncV2;

ovraStatus_t trelk__ovraCreateBertPreDescriptor(ovraBertPreDescriptor_t* desc) {
  return fn::createDescriptor("ovraCreateBertPreDescriptor", "desc", desc);
}

// Stores the values without checking them. Invalid combinations are caught only when
// ovraBertPre_v2 runs.
ovraStatus_t trelk__ovraSetBertPreDescriptor(ovraBertPreDescriptor_t desc, ovraDataType_t addition_compute_dt,
                                             ovraDataType_t layernorm_compute_dt, float layernorm_eps) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraSetBertPreDescriptor: passing NULL ptr to this API.");
  desc->addition_compute_dt = addition_compute_dt;
  desc->layernorm_compute_dt = layernorm_compute_dt;
  desc->layernorm_eps = layernorm_eps;
  return OVRA_STATUS_SUCCESS;
}

// The descriptor must come from trelk__ovraCreateBertPreDescriptor; the handle dangles after this
// call.
ovraStatus_t trelk__ovraDestroyBertPreDescriptor(ovraBertPreDescriptor_t desc) {
  OP_CHECK_MSG(desc != NULL, OVRA_STATUS_BAD_PARAM, "ovraDestroyBertPreDescriptor: passing NULL ptr to this API.");
  delete desc;
  return OVRA_STATUS_SUCCESS;
}

ovraStatus_t trelk__ovraBertPre_v2(ovraHandle_t handle, ovraBertPreDescriptor_t desc,
                                   ovraTensorDescriptor_t index1_desc, void* index1, ovraTensorDescriptor_t table1_desc,
                                   void* table1, ovraTensorDescriptor_t index2_desc, void* index2,
                                   ovraTensorDescriptor_t table2_desc, void* table2, ovraTensorDescriptor_t index3_desc,
                                   void* index3, ovraTensorDescriptor_t table3_desc, void* table3,
                                   ovraTensorDescriptor_t layernorm_scale_desc, void* layernorm_scale,
                                   ovraTensorDescriptor_t layernorm_bias_desc, void* layernorm_bias,
                                   ovraTensorDescriptor_t output_desc, void* output) {
  OP_CHECK(kOp, handle != NULL);
  vuskQueue_t queue = nullptr;
  ovraGetQueue(handle, &queue);
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  // Runs before the pointer checks, so this architecture gets MISMATCH even when pointers are
  // missing.
  OP_CHECK_MSG(ovra_extra::runtime::getArch(device) != OVRA_7R, OVRA_STATUS_MISMATCH,
               "ovraBertPre arch check failed: Unsupport OVRA_7R series");
  // Only these five are required. The second and third tables, every index and both layer-norm
  // buffers are optional and are checked below.
  ovraStatus_t st = fn::checkPointers(kOp, {{true, "desc", desc},
                                            {true, "output_desc", output_desc},
                                            {true, "table1_desc", table1_desc},
                                            {true, "output", output},
                                            {true, "table1", table1}});
  if (st != OVRA_STATUS_SUCCESS) return st;

  const fn::TensorShape out = fn::readTensor(output_desc);
  const fn::TensorShape t1 = fn::readTensor(table1_desc);
  // Runs before any shape check, so a call with an empty table1 returns success, writes nothing
  // and launches nothing.
  if (ovraGetTensorElementNum(table1_desc) == 0) {
    VLOG(5) << "ovraBertPre skip zero element";
    return OVRA_STATUS_SUCCESS;
  }
  // The output is [batch, seq_len, hidden_size]; each table row and each layer-norm vector must
  // match hidden_size.
  const int batch = out.dims[0], seq_len = out.dims[1], hidden_size = out.dims[2];
  const int table1_size = t1.dims[0];
  const int* table1_desc_dims = t1.dims;
  const int output_desc_dim = out.dim, table1_desc_dim = t1.dim;
  const ovraTensorLayout_t table1_desc_layout = t1.layout, output_desc_layout = out.layout;
  const ovraDataType_t table1_desc_dtype = t1.dtype, output_desc_dtype = out.dtype;
  OP_CHECK(kOp, table1_size > 0);
  OP_CHECK(kOp, hidden_size > 0);
  // Together with the two checks around it, this bounds hidden_size to (0, 4096] in multiples of
  // 64. For example, 768 passes, while 100 and 4160 fail.
  OP_CHECK(kOp, hidden_size <= 4096);
  OP_CHECK(kOp, hidden_size % 64 <= 0);  // a multiple of 64, hidden_size being positive
  OP_CHECK(kOp, table1_desc_dims[1] == hidden_size);
  OP_CHECK(kOp, output_desc_dim == 3);
  OP_CHECK(kOp, table1_desc_dim == 2);
  OP_CHECK(kOp, table1_desc_layout == OVRA_LAYOUT_ARRAY);

  // A by-value copy, so changes to desc after this point do not affect the launch.
  const ovraBertPreStruct op = *desc;
  // With a FLOAT output, HALF is refused for either compute type. A HALF output takes any value.
  OP_CHECK_MSG(
      !(op.addition_compute_dt == OVRA_DTYPE_HALF && output_desc_dtype == OVRA_DTYPE_FLOAT), OVRA_STATUS_BAD_PARAM,
      kOp << ": embedding addition data type does not support OVRA_DTYPE_HALF when dtype is OVRA_DTYPE_FLOAT.");
  OP_CHECK_MSG(!(op.layernorm_compute_dt == OVRA_DTYPE_HALF && output_desc_dtype == OVRA_DTYPE_FLOAT),
               OVRA_STATUS_BAD_PARAM,
               kOp << ": layernorm compute data type does not support OVRA_DTYPE_HALF when dtype is OVRA_DTYPE_FLOAT.");
  OP_CHECK_MSG(isFloatingData(table1_desc_dtype), OVRA_STATUS_BAD_PARAM,
               kOp << ": the data type of table1 must be OVRA_DTYPE_HALF and OVRA_DTYPE_FLOAT.");
  OP_CHECK(kOp, output_desc_layout == OVRA_LAYOUT_ARRAY);
  OP_CHECK_MSG(isFloatingData(output_desc_dtype), OVRA_STATUS_BAD_PARAM,
               kOp << ": the data type of output must be OVRA_DTYPE_HALF or OVRA_DTYPE_FLOAT.");
  // Together with the table checks, this gives one element type for the output, all tables and the
  // layer norm.
  OP_CHECK(kOp, table1_desc_dtype == output_desc_dtype);

  // The true defaults for tables 2 and 3 do not matter: the kernel reads use_indexK only for
  // tables below acc_num.
  bool use_index1 = false, use_index2 = true, use_index3 = true, use_layernorm = false;
  // Index1 is optional. Without it, table1 is read by position and must hold at least seq_len
  // rows.
  st = checkIndex(1, index1_desc, index1, out, table1_size, &use_index1);
  if (st != OVRA_STATUS_SUCCESS) return st;
  st = checkLayerNorm(layernorm_scale_desc, layernorm_scale, layernorm_bias_desc, layernorm_bias, hidden_size,
                      table1_desc_dtype, &use_layernorm);
  if (st != OVRA_STATUS_SUCCESS) return st;
  // acc_num counts the tables to sum, from 1 to 3. An absent table keeps size 0, which the kernel
  // never reads because its loops stop at acc_num.
  int acc_num = 1, table2_size = 0, table3_size = 0;
  if (table2_desc == NULL) {
    // An absent table2 also requires a NULL table2 pointer.
    OP_CHECK(kOp, table2 == NULL);
    // Tables are summed in order: a third without a second would be dropped.
    OP_CHECK_MSG(table3_desc == NULL && table3 == NULL && index3_desc == NULL && index3 == NULL,
                 OVRA_STATUS_BAD_PARAM, kOp << ": table3 and index3 must be NULL when table2 is NULL.");
  } else {
    st = checkTable(2, table2_desc, table2, index2_desc, index2, out, table1_desc_dtype, &table2_size, &use_index2);
    if (st != OVRA_STATUS_SUCCESS) return st;
    // From here on, table2 is part of the sum.
    acc_num = 2;
    if (table3_desc == NULL) {
      OP_CHECK(kOp, table3 == NULL);
    } else {
      st = checkTable(3, table3_desc, table3, index3_desc, index3, out, table1_desc_dtype, &table3_size, &use_index3);
      if (st != OVRA_STATUS_SUCCESS) return st;
      // All three tables are summed.
      acc_num = 3;
    }
  }
  // The kernel takes int sizes: every tensor it indexes must have fewer than
  // 2^31 elements.
  OP_CHECK_MSG(int64_t{batch} * seq_len * hidden_size <= INT32_MAX, OVRA_STATUS_BAD_PARAM,
               kOp << " check failed: batch * seq_len * hidden_size <= INT32_MAX. ");
  // Only present tables are checked. For example, a 600000-row table at hidden_size 4096 has
  // 2457600000 elements, which exceeds INT32_MAX and fails.
  const int table_sizes[3] = {table1_size, table2_size, table3_size};
  for (int k = 0; k < acc_num; ++k)
    OP_CHECK_MSG(int64_t{table_sizes[k]} * hidden_size <= INT32_MAX, OVRA_STATUS_BAD_PARAM,
                 kOp << " check failed: table" << k + 1 << "_size * hidden_size <= INT32_MAX. ");
  // Fixed to INT32, matching checkIndex; the kernel refuses any other index type.
  const ovraDataType_t index_dtype = OVRA_DTYPE_INT32;

  ovra_extra::gen_case::GenCaseScope rec("bert_pre", "BERT_PRE");
  if (rec) {
    rec.handle(handle);
    // Absent tables, indices and layer-norm buffers are passed as NULL together with their NULL
    // descriptors.
    rec.input("index1", index1, index1_desc, 10, -10, "UNIFORM", true)
        .input("index2", index2, index2_desc, 10, -10, "UNIFORM", true)
        .input("index3", index3, index3_desc, 10, -10, "UNIFORM", true)
        .input("table1", table1, table1_desc, 1, 0)
        .input("table2", table2, table2_desc, 1, 0)
        .input("table3", table3, table3_desc, 1, 0)
        .input("layernorm_scale", layernorm_scale, layernorm_scale_desc, 1, 0)
        .input("layernorm_bias", layernorm_bias, layernorm_bias_desc, 1, 0);
    rec.param("acc_num", acc_num)
        .param("use_layernorm", use_layernorm)
        .param("use_index1", use_index1)
        .param("use_index2", use_index2)
        .param("use_index3", use_index3)
        .param("addition_compute_dt", op.addition_compute_dt)
        .param("layernorm_compute_dt", op.layernorm_compute_dt);
    rec.output("output", output, output_desc);
    rec.testParam(true, true, false, 0.003f, 0.003f, 0.f);
    rec.serialize();
  }

  // Placeholders that policyFuncV2 overwrites when it succeeds.
  vuskDim3_t k_dim = {1, 1, 1};
  vuskFunctionType_t k_type = VUSK_FUNC_TYPE_UNION1;
  // A policy failure stops the call here, before any launch.
  OP_CHECK(kOp, OVRA_STATUS_SUCCESS == policyFuncV2(handle, &k_dim, &k_type));
  const ovra_extra::LaunchConfig cfg{k_dim, k_type, queue};
  // Arguments follow the order of OVRA_BERT_PRE_V2_PARAMS. The layer-norm pointers are passed even
  // when use_layernorm is false; the kernel then neither checks nor reads them.
  CHECK_KERNEL_LAUNCH(cfg, "QDXBertPreV2", QDXBertPreV2, index1, table1, index2, table2, index3, table3,
                      layernorm_scale, layernorm_bias, table1_size, table2_size, table3_size, use_index1, use_index2,
                      use_index3, batch, seq_len, hidden_size, acc_num, use_layernorm, op.layernorm_eps, index_dtype,
                      table1_desc_dtype, op.addition_compute_dt, op.layernorm_compute_dt, output);
  // Success means the launch was issued. Kernel-side refusals, such as an out-of-range index, are
  // not reflected in this return value.
  return OVRA_STATUS_SUCCESS;
}
