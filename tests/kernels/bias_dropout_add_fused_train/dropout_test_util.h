#ifndef TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_TEST_UTIL_H_
#define TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_TEST_UTIL_H_
// One ovraBiasDropoutAddFusedTrain call from a plain description, with its
// tensors on the device and its generator; a Philox-4x32-10 of the test's own
// and the dropout stream of docs/kernels.md built on it.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernels/bias_activation_glu_forward/training_test_util.h"

namespace dropout_test {

using training_test::Tensor;

// Philox-4x32-10 written from the published description: S-box of two
// 32x32->64 multiplications per round, Weyl sequence on the key.
inline std::vector<uint32_t> philox(std::vector<uint32_t> x, std::vector<uint32_t> k) {
  for (int r = 0; r < 10; ++r) {
    if (r > 0) {
      k[0] += 0x9E3779B9u;
      k[1] += 0xBB67AE85u;
    }
    const unsigned __int128 a = static_cast<unsigned __int128>(0xD2511F53u) * x[0];
    const unsigned __int128 b = static_cast<unsigned __int128>(0xCD9E8D57u) * x[2];
    const uint32_t a_hi = static_cast<uint32_t>(a >> 32), a_lo = static_cast<uint32_t>(a);
    const uint32_t b_hi = static_cast<uint32_t>(b >> 32), b_lo = static_cast<uint32_t>(b);
    x = {b_hi ^ x[1] ^ k[0], b_lo, a_hi ^ x[3] ^ k[1], a_lo};
  }
  return x;
}

// Keep decisions of n elements for (seed, offset, p) as docs/kernels.md lays
// out the stream.
inline std::vector<uint8_t> expectedMask(uint64_t seed, uint64_t offset, float p, size_t n) {
  const uint64_t position = offset / 4;
  const uint32_t threshold = static_cast<uint32_t>(std::trunc((1.0 - static_cast<double>(p)) * 1073741824.0));
  std::vector<uint8_t> mask(n);
  std::vector<uint32_t> r;
  for (size_t e = 0; e < n; ++e) {
    const uint64_t g = e / 4;
    if (e % 4 == 0)
      r = philox({static_cast<uint32_t>(position), static_cast<uint32_t>(position >> 32), static_cast<uint32_t>(g),
                  static_cast<uint32_t>(g >> 32)},
                 {static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32)});
    mask[e] = (r[e % 4] >> 2) < threshold ? 1 : 0;
  }
  return mask;
}

// The descriptor functions of either bias-dropout-add operator.
template <typename D>
struct DescriptorFunctions {
  ovraStatus_t (*create)(D*);
  ovraStatus_t (*set)(D, float, ovraDataType_t);
  ovraStatus_t (*destroy)(D);
  std::string create_name;  // "[ovraCreate...Descriptor]": destroy names it too
  std::string set_name;
  std::string arg;  // the descriptor argument's name
};

// Null and out-of-range calls with their lines (restart and text give the
// caller's captured log); returns a descriptor that holds p = 0.25 after the
// failed sets, for the caller to read through a launch and destroy.
template <typename D>
D expectDescriptorChecks(const DescriptorFunctions<D>& f, const std::function<void()>& restart,
                         const std::function<std::string()>& text) {
  const std::string null_line = " check failed: " + f.arg + " != NULL. ";
  restart();
  EXPECT_EQ(f.create(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(text(), ovra_test::errorLine(f.create_name + null_line));
  restart();
  EXPECT_EQ(f.destroy(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(text(), ovra_test::errorLine(f.create_name + null_line));
  D d = nullptr;
  EXPECT_EQ(f.create(&d), OVRA_STATUS_SUCCESS);
  for (float p : {0.0f, 1.0f, 0.25f}) EXPECT_EQ(f.set(d, p, OVRA_DTYPE_FLOAT), OVRA_STATUS_SUCCESS);
  struct SetRow {
    bool null_desc;
    float p;
    ovraDataType_t math_pre;
    std::string line;
  };
  const std::string set = f.set_name + " check failed: ";
  const SetRow rows[] = {
      {true, 0.5f, OVRA_DTYPE_FLOAT, f.set_name + null_line},
      {false, std::nanf(""), OVRA_DTYPE_FLOAT, set + "p >= 0.0. "},
      {false, -0.0001f, OVRA_DTYPE_FLOAT, set + "p >= 0.0. "},
      {false, std::nextafter(1.0f, 2.0f), OVRA_DTYPE_FLOAT, set + "p <= 1.0. "},
      {false, 0.5f, OVRA_DTYPE_HALF, set + "math_pre == OVRA_DTYPE_FLOAT. "},
  };
  for (const SetRow& row : rows) {
    restart();
    EXPECT_EQ(f.set(row.null_desc ? nullptr : d, row.p, row.math_pre), OVRA_STATUS_BAD_PARAM);
    EXPECT_EQ(text(), ovra_test::errorLine(row.line));
  }
  return d;
}

class Generator {
 public:
  Generator(uint64_t seed, uint64_t offset, ovraRandRngType_t type = OVRA_RAND_RNG_PHILOX) {
    EXPECT_EQ(ovraRandCreateGenerator(&gen, type), OVRA_STATUS_SUCCESS);
    set(seed, offset);
  }
  ~Generator() { ovraRandDestroyGenerator(gen); }
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  void set(uint64_t seed, uint64_t offset) {
    EXPECT_EQ(ovraRandSetSeed(gen, seed), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraRandSetPhiloxOffset(gen, offset), OVRA_STATUS_SUCCESS);
  }
  ovraRandGenerator_t gen = nullptr;
};

// A valid call: FLOAT [2, 3, 8] with bias, p = 0.5, seed 42, offset 0.
struct DropCall {
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  std::vector<int> dims = {2, 3, 8};
  bool has_bias = true;
  float p = 0.5f;
  uint64_t seed = 42, offset = 0;
  ovraDataType_t mask_dtype = OVRA_DTYPE_UINT8;
};

struct DropArgs {
  explicit DropArgs(const DropCall& c) : generator(c.seed, c.offset) {
    EXPECT_EQ(ovraCreateBiasDropoutAddFusedTrainDescriptor(&op), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetBiasDropoutAddFusedTrainDescriptor(op, c.p, OVRA_DTYPE_FLOAT), OVRA_STATUS_SUCCESS);
    input = std::make_unique<Tensor>(c.dtype, c.dims);
    residual = std::make_unique<Tensor>(c.dtype, c.dims);
    output = std::make_unique<Tensor>(c.dtype, c.dims);
    mask = std::make_unique<Tensor>(c.mask_dtype, c.dims);
    bias = std::make_unique<Tensor>(c.dtype, std::vector<int>{c.dims.size() == 3 ? c.dims[2] : 1});
    op_desc = op;
    gen = generator.gen;
    input_desc = input->desc;
    residual_desc = residual->desc;
    output_desc = output->desc;
    mask_desc = mask->desc;
    input_ptr = input->ptr;
    residual_ptr = residual->ptr;
    output_ptr = output->ptr;
    mask_ptr = mask->ptr;
    if (c.has_bias) {
      bias_desc = bias->desc;
      bias_ptr = bias->ptr;
    }
  }
  ~DropArgs() { ovraDestroyBiasDropoutAddFusedTrainDescriptor(op); }
  DropArgs(const DropArgs&) = delete;
  DropArgs& operator=(const DropArgs&) = delete;

  ovraStatus_t run(ovraHandle_t handle) const {
    return ovraBiasDropoutAddFusedTrain(handle, op_desc, gen, input_desc, input_ptr, bias_desc, bias_ptr, residual_desc,
                                        residual_ptr, workspace, workspace_size, mask_desc, mask_ptr, output_desc,
                                        output_ptr);
  }

  Generator generator;
  ovraBiasDropoutAddFusedTrainDescriptor_t op = nullptr, op_desc = nullptr;
  ovraRandGenerator_t gen = nullptr;
  std::unique_ptr<Tensor> input, residual, output, mask, bias;
  ovraTensorDescriptor_t input_desc = nullptr, bias_desc = nullptr, residual_desc = nullptr, mask_desc = nullptr,
                         output_desc = nullptr;
  const void *input_ptr = nullptr, *bias_ptr = nullptr, *residual_ptr = nullptr;
  void *mask_ptr = nullptr, *output_ptr = nullptr, *workspace = nullptr;
  size_t workspace_size = 0;
};

// ---- stored bits through float ---------------------------------------------------------
// Bit patterns of a type that a pass through float must keep or quiet
// exactly: a signalling NaN, quiet NaNs with payloads of both signs,
// infinity, -0, the smallest subnormal, the largest finite value and 1.
inline std::vector<uint32_t> specialBits(ovraDataType_t dtype) {
  if (dtype == OVRA_DTYPE_HALF) return {0x7c01, 0xfe55, 0x7e01, 0xfc00, 0x8000, 0x0001, 0x7bff, 0x3c00};
  if (dtype == OVRA_DTYPE_BFLOAT16) return {0x7f81, 0xffc5, 0x7fc1, 0xff80, 0x8000, 0x0001, 0x7f7f, 0x3f80};
  return {0x7f800001, 0xffc00005, 0x7fc00001, 0xff800000, 0x80000000, 0x00000001, 0x7f7fffff, 0x3f800000};
}

// Stored bits after a load to float and a store: a half NaN keeps only its
// sign (and the quiet bit), a bfloat16 NaN is quieted, a float is kept as it
// is unless `arithmetic` (an operation on it quiets a float NaN).
inline uint32_t throughFloat(ovraDataType_t dtype, uint32_t bits, bool arithmetic) {
  if (dtype == OVRA_DTYPE_HALF) return (bits & 0x7fff) > 0x7c00 ? (bits & 0x8000) | 0x7e00 : bits;
  if (dtype == OVRA_DTYPE_BFLOAT16) return (bits & 0x7fff) > 0x7f80 ? bits | 0x0040 : bits;
  return arithmetic && (bits & 0x7fffffff) > 0x7f800000 ? bits | 0x00400000 : bits;
}

// The elements of t as raw stored bits, and back.
inline void uploadBits(Tensor& t, const std::vector<uint32_t>& bits) {
  std::vector<uint8_t> raw(t.bytes());
  const size_t size = raw.size() / t.span();
  for (size_t i = 0; i < t.span(); ++i) std::memcpy(raw.data() + i * size, &bits[i], size);
  EXPECT_EQ(vuskMemcpy(t.ptr, raw.data(), raw.size(), VUSK_MEM_TRANS_DIR_HOST2DEV), vuskSuccess);
}
inline std::vector<uint32_t> downloadBits(const Tensor& t) {
  std::vector<uint8_t> raw(t.bytes());
  EXPECT_EQ(vuskMemcpy(raw.data(), t.ptr, raw.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
  const size_t size = raw.size() / t.span();
  std::vector<uint32_t> bits(t.span(), 0);
  for (size_t i = 0; i < t.span(); ++i) std::memcpy(&bits[i], raw.data() + i * size, size);
  return bits;
}

}  // namespace dropout_test

#endif  // TESTS_KERNELS_BIAS_DROPOUT_ADD_FUSED_TRAIN_DROPOUT_TEST_UTIL_H_
