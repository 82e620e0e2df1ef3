// The launch policy of ovraTransformerFFN (task type and dimensions) and the
// feed-forward mode rule the entry, the policy and the workspace query share.
#include <algorithm>
#include <cstdint>

#include "core/check.h"
#include "core/logging.h"
#include "core/runtime/device.h"
#include "core/tensor.h"
#include "core/util.h"
#include "kernels/transformer_ffn/transformer_ffn_call.h"

// Verbose lines answer to the operator's OVRA_CPP_VMODULE key (core/logging.h).
#undef OVRA_VLOG_SOURCE
// Redefined after the includes, so this file's verbose lines are filed under the same source name
// as the record and workspace files.
#define OVRA_VLOG_SOURCE "transformer_ffn.cpp"

namespace ovra_extra {
namespace ffn {

// Returns 1 (throughput) or 0 (latency) by comparing rows with a threshold. Example: pram_bytes
// 524288 and half input give q = 262144 / 2 / 64 = 2048. With hidden 1024, filter 4096, half
// weights and half compute, k is 190. On cluster limit 8 the threshold is 190 * 2 = 380, so 380
// rows or more give 1.
int feedForwardMode(int rows, int hidden_size, int filter_size, ovraDataType_t weights_dt, ovraDataType_t input_dt,
                    ovraDataType_t compute_dt, int allow_tf32, int cluster_limit, uint32_t pram_bytes) {
  // Hidden sizes above 2048 are decided by row count alone, before any data type or the PRAM is
  // consulted.
  if (hidden_size >= 2049) return rows > 120 ? 1 : 0;
  // TF32 with float weights likewise uses a fixed row limit.
  if (allow_tf32 != 0 && weights_dt == OVRA_DTYPE_FLOAT) return rows > 127 ? 1 : 0;
  size_t input_dsize = 0;
  ovra_extra::ovraCheck(ovraGetSizeOfDataType(input_dt, &input_dsize),
                        "ovraGetSizeOfDataType(input_dtype, &input_dsize)", __FILE__, __LINE__);
  // Rows of the input type that half the PRAM holds, in blocks of 64.
  const uint32_t half_pram = pram_bytes / 2;
  // An unknown element size, or one larger than half the PRAM, gives q = 0. The test at the
  // threshold then holds only for hidden_size <= 0, so the cluster-limit formula applies.
  const uint32_t q = (input_dsize == 0 || half_pram < input_dsize) ? 0u : (half_pram / input_dsize) / 64;
  // 139 stays the factor unless filter_size is exactly four times hidden_size and one of the cases
  // below matches.
  int k = 139;
  // In 64 bits: the workspace query passes the descriptor's sizes unchecked.
  if (int64_t{filter_size} == int64_t{4} * hidden_size) {
    const bool bert = hidden_size == 768 || hidden_size == 1024;
    if (weights_dt == OVRA_DTYPE_INT8) {
      // For int8 weights: hidden 768 or 1024 gives 190, hidden 512 gives 128, and anything else
      // keeps 139.
      k = bert ? 190 : hidden_size == 512 ? 128 : 139;
    } else if (bert && compute_dt == OVRA_DTYPE_HALF) {
      k = 190;
    }
  }
  // When hidden_size fits within q, the threshold is k times a cluster multiplier; limit 10 takes
  // 3 rather than 10 / 4 = 2. Otherwise it is cluster_limit * 363 / 4, e.g. 8 * 363 / 4 = 726.
  const int64_t threshold = static_cast<int64_t>(hidden_size) <= static_cast<int64_t>(q)
                                ? int64_t{k} * (cluster_limit == 10 ? 3 : cluster_limit / 4)
                                : int64_t{cluster_limit} * 363 / 4;
  return threshold <= rows ? 1 : 0;
}

namespace {

constexpr vuskFunctionType_t U1 = VUSK_FUNC_TYPE_UNION1, U2 = VUSK_FUNC_TYPE_UNION2, U4 = VUSK_FUNC_TYPE_UNION4,
                             U8 = VUSK_FUNC_TYPE_UNION8;

// One launch choice: the function type plus the x and y extents; z is set to 1 when the result is
// written out.
struct Task {
  vuskFunctionType_t type;
  uint32_t x, y;
};

}  // namespace

// Fills k_type and k_dim from the input shape, the weight type, the device capabilities and the
// caller's flags. Returns NOT_SUPPORTED without touching the outputs when the new QAT route is not
// available or no branch picks a task.
ovraStatus_t policyFunc(ovraHandle_t handle, vuskDim3_t* k_dim, vuskFunctionType_t* k_type,
                        const ovraTransformerFFNStruct* desc, ovraTensorDescriptor_t inner_weights_desc,
                        ovraTensorDescriptor_t input_desc, int special_scale, bool meet_special_cond,
                        bool cond_sequence, bool is_int8_370, bool is_new_qat, bool is_nf_latency_cond,
                        bool enable_feedforward) {
  namespace rt = ovra_extra::runtime;
  // 1. What the policy reads.
  const TensorView in = readTensor(input_desc);
  // A 3-D input is read as batch, sequence, ...; any other rank takes dims[0] as the sequence with
  // a batch of 1.
  const int seq_len = in.dim == 3 ? in.dims[1] : in.dims[0];
  const int batch_num = in.dim == 3 ? in.dims[0] : 1;
  // Rows are kept in 64 bits here and narrowed to int only for feedForwardMode.
  const int64_t rows = int64_t{seq_len} * batch_num;
  const ovraDataType_t input_dtype = in.dtype;
  const ovraDataType_t weights_dt = readTensor(inner_weights_desc).dtype;
  const int64_t ws = weightElementSize(weights_dt);
  const int64_t h = desc->hidden_size, f = desc->filter_size;
  const ovraDataType_t compute_dt = effectiveComputeType(*desc);
  // Padded weight byte counts at three paddings; the third is doubled. Only tableN and tableN10
  // read them.
  const int64_t w1 = alignUp64(h, 64) * alignUp64(f, 256) * ws;
  const int64_t w2 = alignUp64(h, 128) * alignUp64(f, 512) * ws;
  const int64_t w3 = 2 * alignUp64(h, 256) * alignUp64(f, 1024) * ws;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  JXcontext ctx = nullptr;
  jxCtxGetCurrent(&ctx);
  const int cl = rt::getClusterLimitCapability(ctx);
  const uint32_t c = static_cast<uint32_t>(rt::getCoreNumOfEachUnionCapability(device));
  const int64_t pram = static_cast<uint32_t>(rt::getPramSizeInBytes(device));
  const int arch = rt::getArch(device);
  const bool half_input = input_dtype == OVRA_DTYPE_HALF;

  // 2. Policy mode: 1 throughput, otherwise latency.
  int p = 2;
  // Int16 weights and the int8_370 route stay latency here. Half input needs 1440 rows and float
  // input 768 rows to switch to throughput.
  if (weights_dt != OVRA_DTYPE_INT16 && !is_int8_370) {
    if ((rows >= 1440 && half_input) || (rows >= 768 && input_dtype == OVRA_DTYPE_FLOAT) || meet_special_cond ||
        (arch == 372 && cl == 2))
      p = 1;
  }
  // When feed-forward is enabled, its result replaces the decision above outright and can turn
  // throughput back into latency.
  if (enable_feedforward) {
    p = feedForwardMode(static_cast<int>(rows), desc->hidden_size, desc->filter_size, weights_dt, input_dtype,
                        compute_dt, desc->allow_tf32, cl, static_cast<uint32_t>(pram));
  }

  // 3. The newer int8 route runs on two clusters or the 500 series only.
  if (is_new_qat && cl != 2 && arch != 592) {
    LOG_ERROR << "ovraTransformerFFN: is_new_qat mode only supports QDX500 series and QDX370-X2";
    return OVRA_STATUS_NOT_SUPPORTED;
  }

  // Read only if pick ran, which the chosen flag records.
  Task t{U4, 0, 0};
  bool chosen = false;
  auto pick = [&](vuskFunctionType_t type, uint32_t x, uint32_t y) {
    t = Task{type, x, y};
    chosen = true;
  };
  // 4. Special shapes.
  if (special_scale == 4 && cl > 3 && is_nf_latency_cond) {
    pick(U4, 4 * c, static_cast<uint32_t>(cl / 4));
  } else if (special_scale == 6 && cl == 6 && is_nf_latency_cond) {
    pick(U4, 4 * c, 1);
  } else {
    // 5. By cluster limit.
    const bool int8 = weights_dt == OVRA_DTYPE_INT8;
    auto tableA = [&]() {
      if (int8) {
        // Exactly 256 int8 rows match none of the next two tests and are decided by the input type
        // on the last line.
        if (rows <= 4 && cl >= 8) return pick(U8, 8 * c, 1);
        if (rows < 256) return pick(U4, 4 * c, static_cast<uint32_t>(cl / 4));
        if (rows > 256) return pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
        return half_input ? pick(U4, 4 * c, static_cast<uint32_t>(cl / 4)) : pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
      }
      // Apart from hidden 768, up to 64 rows on eight or more clusters take UNION8.
      if (h != 768 && rows <= 64 && cl >= 8) return pick(U8, 8 * c, 1);
      if (rows <= 4) return pick(U4, 4 * c, 1);
      // y is capped at 2 here and at 3 on the last line; e.g. cluster limit 16 gives min(4, 3) =
      // 3.
      if (rows <= 64) return pick(U4, 4 * c, static_cast<uint32_t>(std::min(cl / 4, 2)));
      if (rows >= 257 && cl >= 10 && weights_dt == OVRA_DTYPE_HALF)
        return pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
      return pick(U4, 4 * c, static_cast<uint32_t>(std::min(cl / 4, 3)));
    };
    // Same order as tableA, but with fixed y extents for cluster limits 8 and 10.
    auto tableA10 = [&]() {
      if (int8) {
        if (rows <= 4) return pick(U8, 8 * c, 1);
        if (rows < 256) return pick(U4, 4 * c, 2);
        if (rows > 256) return pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
        return half_input ? pick(U4, 4 * c, 2) : pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
      }
      if (h != 768 && rows <= 64) return pick(U8, 8 * c, 1);
      if (rows <= 4) return pick(U4, 4 * c, 1);
      if (rows <= 64) return pick(U4, 4 * c, 2);
      if (rows >= 257 && cl >= 10 && weights_dt == OVRA_DTYPE_HALF) return pick(U2, 2 * c, 5);
      return pick(U4, 4 * c, 2);
    };
    // Byte comparisons of the padded weights with the PRAM (64-bit: the
    // 32-bit products agree wherever they do not wrap).
    auto tableN = [&]() {
      // UNION2 is reached only when 2 * w1 and 2 * w2 both exceed 4 * pram while 2 * w2 stays
      // within 8 * pram.
      if (2 * w1 <= 4 * pram) return pick(U4, 4 * c, 1);
      if (2 * w2 <= 4 * pram) return pick(U4, 4 * c, 1);
      if (2 * w2 > 8 * pram) return pick(U4, 4 * c, 1);
      return pick(U2, 2 * c, 2);
    };
    auto tableN10 = [&]() {
      if (special_scale == 1 && is_nf_latency_cond) {
        // This UNION8 x covers every cluster: cl times the cores per cluster.
        if (rows <= 128) return pick(U8, static_cast<uint32_t>(cl) * c, 1);
        if (rows <= 1024) return pick(U4, 4 * c, 2);
        if (weights_dt == OVRA_DTYPE_INT16 || weights_dt == OVRA_DTYPE_HALF) return pick(U4, 4 * c, 2);
        return pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
      }
      if ((special_scale == 2 || special_scale == 3) && (is_nf_latency_cond || is_int8_370)) {
        return cond_sequence ? pick(U8, static_cast<uint32_t>(cl) * c, 1) : pick(U4, 4 * c, 2);
      }
      if (special_scale == 5 && is_nf_latency_cond) return pick(U4, 4 * c, 2);
      if (2 * w1 <= 4 * pram) return pick(U4, 4 * c, 2);
      if (2 * w2 > 4 * pram && 2 * w2 <= 8 * pram) return pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
      // y is 2 only when w3 lies above 8 * pram and at most 16 * pram.
      return pick(U4, 4 * c, (8 * pram < w3 && w3 <= 16 * pram) ? 2u : 1u);
    };
    // Cluster limits not listed, and limit 1 outside its one shape, leave chosen false and end in
    // the error below.
    switch (cl) {
      case 1:
        if (h == 256 && f == 1024 && weights_dt == OVRA_DTYPE_HALF && half_input) pick(U1, c, 1);
        break;
      case 2:
        pick(U2, 2 * c, 1);
        break;
      case 4:
      case 6:
        // On arch 372, int8_370 calls with special scale 2 or 3 take UNION4 with y = 1 before the
        // shared 12 / 16 rules.
        if (arch == 372 && (special_scale == 2 || special_scale == 3) && is_int8_370) {
          pick(U4, 4 * c, 1);
          break;
        }
        [[fallthrough]];  // as for 12 and 16
      case 12:
      case 16:
        // Throughput splits the clusters into UNION2 pairs: cl / 2 in y.
        if (p == 1) {
          pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
        } else if (arch == 592) {
          tableA();
        } else {
          tableN();
        }
        break;
      case 8:
      case 10:
        if (p == 1) {
          pick(U2, 2 * c, static_cast<uint32_t>(cl / 2));
        } else if (arch == 592) {
          tableA10();
        } else {
          tableN10();
        }
        break;
      default:
        break;
    }
  }
  if (!chosen) {
    LOG_ERROR << "ovraTransformerFFN: failed to choose kernel to launch.";
    return OVRA_STATUS_NOT_SUPPORTED;
  }
  // 6. Written only on success.
  *k_type = t.type;
  *k_dim = vuskDim3_t{t.x, t.y, 1};
  return OVRA_STATUS_SUCCESS;
}

}  // namespace ffn
}  // namespace ovra_extra
