// The descriptors of transformer attention (operation and int8 quantize
// descriptors, their setters) and the KV-cache strategy query.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "attention_test_util.h"

namespace {

using namespace attn_test;
using ovra_test::errorLine;

class AttentionDescriptorTest : public DryTest {};

// Null out-pointers are refused with BAD_PARAM, and unlike the setters further down these two
// calls write nothing to the log, so the capture must be empty.
TEST_F(AttentionDescriptorTest, CreateGivesDefaultsAndRefusesNull) {
  EXPECT_EQ(logOf([] { EXPECT_EQ(ovraCreateTransformerAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM); }), "");
  EXPECT_EQ(logOf([] { EXPECT_EQ(ovraDestroyTransformerAttentionDescriptor(nullptr), OVRA_STATUS_BAD_PARAM); }), "");
  // AttnDesc creates a descriptor when it is constructed, so every field checked below is a
  // default that exists before any setter has run.
  AttnDesc a;
  const ovraTransformerAttentionStruct& d = *a.d;
  EXPECT_EQ(d.compute_dtype, OVRA_DTYPE_INVALID);
  EXPECT_EQ(d.act_pref, OVRA_ACTIVATION_FAST);
  EXPECT_EQ(d.mask_mode, OVRA_ATTN_MASK_NONE);
  EXPECT_EQ(d.position_embedding_type, OVRA_ATTN_NO_POSITION_EMBEDDING);
  EXPECT_EQ(d.tensor_layout, OVRA_SEQDATA_NBTC);
  EXPECT_FALSE(d.is_pack_mode);
  EXPECT_EQ(d.packed_max_seq_len, 0);
  EXPECT_EQ(d.query_factor, 1.0f);
  EXPECT_FALSE(d.is_mul_factor_after_qk);
  EXPECT_FALSE(d.output_qk);
  EXPECT_EQ(d.allow_tf32, 0);
  EXPECT_EQ(d.position_embedding_bias, nullptr);
  EXPECT_EQ(d.token_offset, nullptr);
  EXPECT_EQ(d.rotary_query, nullptr);
  EXPECT_EQ(d.rotary_key, nullptr);
  EXPECT_EQ(d.usable_kernel_mask, 0);
  EXPECT_EQ(d.requested_kernel_mask, 0);
  EXPECT_EQ(d.kernel_name, nullptr);
  // The four side descriptors already exist right after creation, even though their data pointers
  // are still null, so the position-embedding setter can later copy shapes and strides into them.
  for (ovraTensorDescriptor_t t : {d.position_embedding_bias_desc, d.token_offset_desc, d.rotary_query_desc,
                                   d.rotary_key_desc}) {
    EXPECT_NE(t, nullptr);
  }
}

// One row per check of the setter, in order; only the first failing check logs.
TEST_F(AttentionDescriptorTest, SetDescriptorChecks) {
  // Every failure line starts with this prefix and ends with the failed condition as written,
  // followed by a period and a space; errorLine wraps it into the exact logged form.
  const std::string p = "ovraSetTransformerAttentionDescriptor check failed: ";
  const std::string dtype_msg =
      p + "compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_HALF || compute_dtype == "
          "OVRA_DTYPE_FLOAT. ";
  const std::string mask_msg =
      p + "mask_mode == OVRA_ATTN_MASK_NONE || mask_mode == OVRA_ATTN_MASK_N || mask_mode == OVRA_ATTN_MASK_NT || "
          "mask_mode == OVRA_ATTN_MASK_NTT || mask_mode == OVRA_ATTN_MASK_NHTT || mask_mode == "
          "OVRA_ATTN_MASK_CAUSAL. ";
  const std::string qk_msg = p + "output_qk == false. ";
  // dtype and mask are plain ints so that out-of-range values such as -1 and 7 can be cast into
  // the enums and reach the setter.
  struct Row {
    int dtype, mask;
    bool output_qk;
    std::string log;
  };
  // Only the first failing check logs, so the rows trace the check order. In {3, 2, true} both
  // dtype and output_qk are bad, yet only dtype_msg appears. BFLOAT16 is refused although it is a
  // real type. Mask 6 is accepted while 7 and -1 are not. {INVALID, 6, true} passes the dtype and
  // mask checks and so reaches the output_qk check.
  const Row rows[] = {
      {OVRA_DTYPE_BFLOAT16, 0, false, dtype_msg}, {-1, 0, false, dtype_msg},   {3, 2, true, dtype_msg},
      {OVRA_DTYPE_FLOAT, 2, true, mask_msg},      {OVRA_DTYPE_HALF, 7, false, mask_msg},
      {OVRA_DTYPE_HALF, -1, false, mask_msg},     {OVRA_DTYPE_INVALID, 6, true, qk_msg},
  };
  // Each row gets a new descriptor, so the default values checked after the call show that a
  // refused call stored nothing.
  for (const Row& r : rows) {
    AttnDesc a;
    const std::string log = logOf([&] {
      // The remaining arguments are all valid and would set pack mode, length 9 and factor 0.5 if
      // they were stored. That is what makes the unchanged is_pack_mode and query_factor below
      // meaningful.
      EXPECT_EQ(ovraSetTransformerAttentionDescriptor(a.d, static_cast<ovraDataType_t>(r.dtype),
                                                      OVRA_ACTIVATION_HIGH_PRECISION,
                                                      static_cast<ovraAttentionMaskMode_t>(r.mask), true, 9, 0.5f,
                                                      true, r.output_qk),
                OVRA_STATUS_BAD_PARAM);
    });
    EXPECT_EQ(log, errorLine(r.log)) << r.dtype << " " << r.mask;
    EXPECT_EQ(a.d->compute_dtype, OVRA_DTYPE_INVALID);  // nothing stored
    EXPECT_FALSE(a.d->is_pack_mode);
    EXPECT_EQ(a.d->query_factor, 1.0f);
  }
  // A null descriptor is refused. Its log is not captured here, so this line pins only the status.
  EXPECT_EQ(ovraSetTransformerAttentionDescriptor(nullptr, OVRA_DTYPE_HALF, OVRA_ACTIVATION_FAST,
                                                  OVRA_ATTN_MASK_NONE, false, 0, 1.f, false, false),
            OVRA_STATUS_BAD_PARAM);
  AttnDesc a;
  // Half precision, NHTT and output_qk false pass every check, so all six values must now be
  // readable from the descriptor.
  EXPECT_EQ(ovraSetTransformerAttentionDescriptor(a.d, OVRA_DTYPE_HALF, OVRA_ACTIVATION_HIGH_PRECISION,
                                                  OVRA_ATTN_MASK_NHTT, true, 17, 0.25f, true, false),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(a.d->compute_dtype, OVRA_DTYPE_HALF);
  EXPECT_EQ(a.d->act_pref, OVRA_ACTIVATION_HIGH_PRECISION);
  EXPECT_EQ(a.d->mask_mode, OVRA_ATTN_MASK_NHTT);
  EXPECT_TRUE(a.d->is_pack_mode);
  EXPECT_EQ(a.d->packed_max_seq_len, 17);
  EXPECT_EQ(a.d->query_factor, 0.25f);
  EXPECT_TRUE(a.d->is_mul_factor_after_qk);
}

// allow_tf32 accepts only 0 and 1. Both 2 and -1 give the same message, and a null descriptor is
// refused before the value is looked at.
TEST_F(AttentionDescriptorTest, Tf32AndLayoutSetters) {
  const std::string p = "ovraSetTransformerAttentionDescriptorAllowTF32 check failed: ";
  EXPECT_EQ(logOf([] { EXPECT_EQ(ovraSetTransformerAttentionDescriptorAllowTF32(nullptr, 1), OVRA_STATUS_BAD_PARAM); }),
            errorLine(p + "attn_desc != nullptr. "));
  AttnDesc a;
  for (int bad : {2, -1}) {
    EXPECT_EQ(logOf([&] {
                EXPECT_EQ(ovraSetTransformerAttentionDescriptorAllowTF32(a.d, bad), OVRA_STATUS_BAD_PARAM);
              }),
              errorLine(p + "allow_tf32 == 0 || allow_tf32 == 1. "));
  }
  // Setting 1 and then 0 shows that the flag can be cleared again after it was set.
  for (int ok : {1, 0}) {
    EXPECT_EQ(ovraSetTransformerAttentionDescriptorAllowTF32(a.d, ok), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(a.d->allow_tf32, ok);
  }
  // Any layout is stored (the compute call refuses TNBC later); a null descriptor is refused.
  EXPECT_EQ(ovraSetTransformerAttentionSeqDataLayout(a.d, OVRA_SEQDATA_TNBC), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(a.d->tensor_layout, OVRA_SEQDATA_TNBC);
  EXPECT_EQ(logOf([] {
              EXPECT_EQ(ovraSetTransformerAttentionSeqDataLayout(nullptr, OVRA_SEQDATA_NTBC), OVRA_STATUS_BAD_PARAM);
            }),
            errorLine("ovraSetTransformerAttentionSeqDataLayout check failed: desc != nullptr. "));
}

class PositionEmbeddingSetterTest : public AttentionDescriptorTest {
 protected:
  // Each flag chooses either the fixture tensor or nullptr for one argument, so a row can drop
  // single pointers. By default rotary passes both the query pair and the key pair.
  ovraStatus_t set(int type, bool bias_desc, bool bias, bool offset_desc, bool offset, bool rotary = true) {
    return ovraSetTransformerAttentionDescriptorPositionEmbedding(
        a.d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(type), bias_desc ? bias_t.desc : nullptr,
        bias ? bias_t.ptr : nullptr, offset_desc ? offset_t.desc : nullptr, offset ? offset_t.ptr : nullptr,
        rotary ? rq.desc : nullptr, rotary ? rq.ptr : nullptr, rotary ? rk.desc : nullptr, rotary ? rk.ptr : nullptr);
  }
  // The descriptor keeps the raw pointers of these tensors rather than copies of their data, as
  // the pointer equalities in StoresAndCopies show.
  AttnDesc a;
  Tensor bias_t{F16, {12, 16}};
  Tensor offset_t{I32, {2, 12}};
  Tensor rq{F16, {2, 4, 8, 32}};
  Tensor rk{F16, {2, 4, 8, 32}};
};

TEST_F(PositionEmbeddingSetterTest, Checks) {
  const std::string p = "ovraSetTransformerAttentionDescriptorPositionEmbedding check failed: ";
  struct Row {
    int type;
    bool bias_desc, bias, offset_desc, offset;
    std::string log;
  };
  // Types 1 and 3 need both bias pointers. With type 2 and no offset pair at all, token_offset is
  // reported, so the offset data pointer is checked before its descriptor. Type 5 with only the
  // pointer reports the descriptor. Type 6 lacks only the pointer. The rotary pairs are present in
  // every row.
  const Row rows[] = {
      {1, false, true, true, true, p + "position_embedding_bias_desc != nullptr. "},
      {3, true, false, true, true, p + "position_embedding_bias != nullptr. "},
      {2, true, true, false, false, p + "token_offset != nullptr. "},
      {5, true, true, false, true, p + "token_offset_desc != nullptr. "},
      {6, true, true, true, false, p + "token_offset != nullptr. "},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(logOf([&] { EXPECT_EQ(set(r.type, r.bias_desc, r.bias, r.offset_desc, r.offset), OVRA_STATUS_BAD_PARAM); }),
              errorLine(r.log))
        << r.type;
    // Nothing is stored: the type and the pointers stay as they were.
    EXPECT_EQ(a.d->position_embedding_type, OVRA_ATTN_NO_POSITION_EMBEDDING);
    EXPECT_EQ(a.d->position_embedding_bias, nullptr);
  }
  // A null attention descriptor is refused before any of the pointer arguments is looked at.
  EXPECT_EQ(logOf([] {
              EXPECT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(
                            nullptr, OVRA_ATTN_NO_POSITION_EMBEDDING, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, nullptr),
                        OVRA_STATUS_BAD_PARAM);
            }),
            errorLine(p + "desc != nullptr. "));
}

TEST_F(PositionEmbeddingSetterTest, StoresAndCopies) {
  // Rotary type: pointers stored, descriptors copied (the bias with default
  // strides, the rotary buffers with theirs).
  Descriptor strided(F16, {2, 4, 8, 32});
  // Packed strides for {2, 4, 8, 32} would be 1024, 256, 32, 1. These padded ones differ, so
  // reading them back proves that the rotary copy keeps the caller's strides instead of
  // recomputing them.
  const int dims[4] = {2, 4, 8, 32}, strides[4] = {4096, 1024, 64, 1};
  ASSERT_EQ(ovraSetTensorDescriptorEx(strided.desc, OVRA_LAYOUT_ARRAY, F16, 4, dims, strides), OVRA_STATUS_SUCCESS);
  // Type 1 is called with a null key descriptor but a valid key pointer. The pointer is still
  // stored, while the key descriptor is left uncopied.
  ASSERT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(
                a.d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(1), bias_t.desc, bias_t.ptr,
                offset_t.desc, offset_t.ptr, strided.desc, rq.ptr, nullptr, rk.ptr),
            OVRA_STATUS_SUCCESS);
  EXPECT_EQ(a.d->position_embedding_bias, bias_t.ptr);
  EXPECT_EQ(a.d->token_offset, offset_t.ptr);
  EXPECT_EQ(a.d->rotary_query, rq.ptr);
  EXPECT_EQ(a.d->rotary_key, rk.ptr);
  // readStrided gives the copied view (dim, dims, dtype) together with its strides, which makes
  // the copies checkable without device access.
  const auto bias = ovra_extra::attention::readStrided(a.d->position_embedding_bias_desc);
  EXPECT_EQ(bias.view.dim, 2);
  EXPECT_EQ(bias.view.dims[0], 12);
  EXPECT_EQ(bias.view.dims[1], 16);
  EXPECT_EQ(bias.view.dtype, F16);
  const auto rot = ovra_extra::attention::readStrided(a.d->rotary_query_desc);
  EXPECT_EQ(std::vector<int>(rot.strides, rot.strides + 4), std::vector<int>(strides, strides + 4));
  EXPECT_EQ(ovra_extra::attention::readStrided(a.d->rotary_key_desc).view.dim, 0);  // NULL: not copied
  // The offset tensor has shape {2, 12}, so its copied descriptor must report 12 as its second
  // dim.
  EXPECT_EQ(ovra_extra::attention::readStrided(a.d->token_offset_desc).view.dims[1], 12);

  // Type 0: nothing looked at, the earlier pointers stay.
  EXPECT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(a.d, OVRA_ATTN_NO_POSITION_EMBEDDING, nullptr,
                                                                   nullptr, nullptr, nullptr, nullptr, nullptr,
                                                                   nullptr, nullptr),
            OVRA_STATUS_SUCCESS);
  // Type 0 accepts all-null arguments without touching the stored pointers, so those from the
  // earlier call remain.
  EXPECT_EQ(a.d->position_embedding_bias, bias_t.ptr);
  EXPECT_EQ(a.d->rotary_query, rq.ptr);

  // Types 3 and 4 need the bias pair only: a NULL token offset is stored, the
  // rotary pointers stay.
  EXPECT_EQ(set(4, true, true, false, false, false), OVRA_STATUS_SUCCESS);
  // Type 4 succeeds with the rotary pairs left out, and the stored type changes even though the
  // rotary pointers keep their earlier values.
  EXPECT_EQ(a.d->position_embedding_type, 4);
  EXPECT_EQ(a.d->token_offset, nullptr);
  EXPECT_EQ(a.d->rotary_query, rq.ptr);
}

// ---- int8 quantize descriptor ---------------------------------------------------------------

TEST_F(AttentionDescriptorTest, QuantizeDescriptorDefaultsAndFactors) {
  // As with the attention descriptor, null out-pointers are refused with BAD_PARAM.
  EXPECT_EQ(ovraCreateTransformerAttentionQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  EXPECT_EQ(ovraDestroyTransformerAttentionQuantizeDescriptor(nullptr), OVRA_STATUS_BAD_PARAM);
  QuantDesc q;
  const ovraTransformerAttentionQuantizeStruct& d = *q.d;
  // A fresh quantize descriptor has all seven positions at 0 and all nine scales at 1.0.
  for (int pos : {d.q_pos, d.k_pos, d.v_pos, d.softmax_out_pos, d.qkv_out_pos, d.qk_aftergemm_pos, d.qkv_aftergemm_pos})
    EXPECT_EQ(pos, 0);
  for (float s : {d.q_scale, d.k_scale, d.v_scale, d.softmax_out_scale, d.qkv_out_scale, d.qk_requant_factor,
                  d.qk_aftergemm_scale, d.qkv_requant_factor, d.qkv_aftergemm_scale})
    EXPECT_EQ(s, 1.0f);
  EXPECT_EQ(d.quantize_matmul_sum_dtype, OVRA_DTYPE_INT32);
  EXPECT_EQ(static_cast<int>(d.round_mode), -1);
  EXPECT_EQ(d.k_cache_quant_desc, nullptr);
  EXPECT_EQ(d.v_cache_quant_desc, nullptr);
  // The byte layout the quantised kernels read.
  unsigned char bytes[96];
  // Only the first 96 bytes are copied raw. Offset 60 must hold a float equal to 1.0, so
  // reordering or resizing the struct's fields would break this check.
  std::memcpy(bytes, q.d, 96);
  float f;
  std::memcpy(&f, bytes + 60, 4);
  EXPECT_EQ(f, 1.0f);

  struct Row {
    int q_pos, k_pos, qk_pos;
    float q_scale, qk_scale, want_qk;
  };
  // Positions at the ends of int: their sum does not wrap (inf and 0, not 2^-2 or 2^2).
  constexpr int kMax = std::numeric_limits<int>::max(), kMin = std::numeric_limits<int>::min();
  // Row 1 gives 2^(2 + 3 - 1) = 16. Row 2 keeps that exponent but with q scale 4 and qk scale 2
  // yields 16 * 2 / 4 = 8. Row 3 gives 2^(-3) = 0.125. Rows 4 and 5 push the sum past the int
  // range, and the factor saturates to inf or 0 instead of wrapping.
  const Row rows[] = {{2, 3, 1, 1.0f, 1.0f, 16.0f},
                      {2, 3, 1, 4.0f, 2.0f, 8.0f},
                      {-3, 0, 0, 1.0f, 1.0f, 0.125f},
                      {kMax, 3, 1, 1.0f, 1.0f, std::numeric_limits<float>::infinity()},
                      {kMin, -3, -1, 1.0f, 1.0f, 0.0f}};
  for (const Row& r : rows) {
    ASSERT_EQ(ovraSetTransformerAttentionQuantizeDescriptor(q.d, r.q_pos, r.q_scale, r.k_pos, 1.0f, 1, 2.0f, 2, 0.5f, 0,
                                                            1.0f, false, r.qk_pos, r.qk_scale, false, 4, 3.0f,
                                                            OVRA_DTYPE_INT32),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(q.d->qk_requant_factor, r.want_qk);
    // (3 / 0.5 / 2) * 2^(1 + 2 - 4)
    EXPECT_EQ(q.d->qkv_requant_factor, 1.5f);
  }
}

// Both after-gemm flags must be false and the sum type must be INT32. The rows clear one fault at
// a time, showing that the order is qk flag, then qkv flag, then sum type.
TEST_F(AttentionDescriptorTest, QuantizeDescriptorChecks) {
  const std::string p = "ovraSetTransformerAttentionQuantizeDescriptor check failed: ";
  QuantDesc q;
  struct Row {
    bool qk, qkv;
    ovraDataType_t sum;
    std::string log;
  };
  const Row rows[] = {{true, true, OVRA_DTYPE_INT16, p + "use_qk_aftergemm == false. "},
                      {false, true, OVRA_DTYPE_INT16, p + "use_qkv_aftergemm == false. "},
                      {false, false, OVRA_DTYPE_INT16, p + "quantize_matmul_sum_dtype == OVRA_DTYPE_INT32. "}};
  for (const Row& r : rows) {
    EXPECT_EQ(logOf([&] {
                EXPECT_EQ(ovraSetTransformerAttentionQuantizeDescriptor(q.d, 5, 2.f, 5, 2.f, 5, 2.f, 5, 2.f, 5, 2.f,
                                                                        r.qk, 5, 2.f, r.qkv, 5, 2.f, r.sum),
                          OVRA_STATUS_BAD_PARAM);
              }),
              errorLine(r.log));
    // Every row passes 5 as the first position, so q_pos staying 0 proves that a refused call
    // stored nothing.
    EXPECT_EQ(q.d->q_pos, 0);
  }
  EXPECT_EQ(ovraSetTransformerAttentionQuantizeDescriptor(nullptr, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1, false, 0, 1, false, 0,
                                                          1, OVRA_DTYPE_INT32),
            OVRA_STATUS_BAD_PARAM);
}

TEST_F(AttentionDescriptorTest, KvCacheQuantizeChecks) {
  const std::string p = "ovraSetTransformerAttentionKVCacheQuantizeDescriptor check failed: ";
  // The scales tensor exists only to supply a non-null device pointer for dev_scale_.
  Tensor scales(F32, {4});
  // Builds a struct that passes every check: per-token layout, position-scale mode, 8 bits and a
  // set scale pointer. fake_quant_ stays false through value-initialisation.
  auto good = [&] {
    ovraQuantizeStruct s{};
    s.layout_ = OVRA_QUANTIZE_PER_TOKEN;
    s.mode_ = OVRA_QUANTIZE_POSITION_SCALE;
    s.quant_bit_size_ = 8;
    s.dev_scale_ = scales.ptr;
    return s;
  };
  QuantDesc q;
  ovraQuantizeStruct k0 = good(), v0 = good();
  // The descriptor keeps the addresses of k0 and v0 rather than copies, so those structs must stay
  // alive for as long as q.d is read.
  ASSERT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(q.d, &k0, &v0), OVRA_STATUS_SUCCESS);
  EXPECT_EQ(q.d->k_cache_quant_desc, &k0);
  EXPECT_EQ(q.d->v_cache_quant_desc, &v0);
  struct Row {
    std::function<void(ovraQuantizeStruct&, ovraQuantizeStruct&)> spoil;
    std::string log;
  };
  // The first row spoils both k's scale and its layout, yet the scale message appears, so the
  // scale checks run before the layout check. Each later row spoils a single field of k or v.
  const Row rows[] = {
      {[](ovraQuantizeStruct& k, ovraQuantizeStruct&) {
         k.dev_scale_ = nullptr;
         k.layout_ = OVRA_QUANTIZE_PER_TENSOR;
       },
       p + "k_cache_quant_desc->dev_scale_ != nullptr. "},
      {[](ovraQuantizeStruct&, ovraQuantizeStruct& v) { v.dev_scale_ = nullptr; },
       p + "v_cache_quant_desc->dev_scale_ != nullptr. "},
      {[](ovraQuantizeStruct&, ovraQuantizeStruct& v) { v.layout_ = OVRA_QUANTIZE_PER_TENSOR; },
       p + "(k_cache_quant_desc->layout_ == OVRA_QUANTIZE_PER_TOKEN) && (v_cache_quant_desc->layout_ == "
           "OVRA_QUANTIZE_PER_TOKEN). "},
      {[](ovraQuantizeStruct& k, ovraQuantizeStruct&) { k.mode_ = static_cast<ovraQuantizeMode_t>(2); },
       p + "(k_cache_quant_desc->mode_ == OVRA_QUANTIZE_POSITION_SCALE) && (v_cache_quant_desc->mode_ == "
           "OVRA_QUANTIZE_POSITION_SCALE). "},
      {[](ovraQuantizeStruct& k, ovraQuantizeStruct&) { k.quant_bit_size_ = 4; },
       p + "(k_cache_quant_desc->quant_bit_size_ == 8) && (v_cache_quant_desc->quant_bit_size_ == 8). "},
      {[](ovraQuantizeStruct&, ovraQuantizeStruct& v) { v.fake_quant_ = true; },
       p + "(k_cache_quant_desc->fake_quant_ == false) && (v_cache_quant_desc->fake_quant_ == false). "},
  };
  for (const Row& r : rows) {
    ovraQuantizeStruct k = good(), v = good();
    // Each row spoils its own fresh pair, so faults never carry over from one row to the next.
    r.spoil(k, v);
    EXPECT_EQ(logOf([&] {
                EXPECT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(q.d, &k, &v), OVRA_STATUS_BAD_PARAM);
              }),
              errorLine(r.log));
    EXPECT_EQ(q.d->k_cache_quant_desc, &k0);  // the earlier pointers stay
  }
  ovraQuantizeStruct k = good();
  EXPECT_EQ(logOf([&] {
              EXPECT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(nullptr, &k, &k), OVRA_STATUS_BAD_PARAM);
            }),
            errorLine(p + "desc != nullptr. "));
  // With both pointers null, only the k pointer is reported, because it is checked before v.
  EXPECT_EQ(logOf([&] {
              EXPECT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(q.d, nullptr, nullptr),
                        OVRA_STATUS_BAD_PARAM);
            }),
            errorLine(p + "k_cache_quant_desc != nullptr. "));
  EXPECT_EQ(logOf([&] {
              EXPECT_EQ(ovraSetTransformerAttentionKVCacheQuantizeDescriptor(q.d, &k, nullptr), OVRA_STATUS_BAD_PARAM);
            }),
            errorLine(p + "v_cache_quant_desc != nullptr. "));
}

// ---- KV-cache strategy -----------------------------------------------------------------------

TEST_F(AttentionDescriptorTest, CacheStrategyGroups) {
  // Every row with merge false has ngroup equal to ceil(len / 30): 30 gives 1, 31 gives 2, 181
  // gives 7 and 1024 gives 35. Merged rows do not follow this; 32 x 32 at length 513 gives 6.
  // Batch 33 turns merging off where batch 32 had it on.
  struct Row {
    const char* model;
    int batch, beam, heads, head_size, len;
    bool merge;
    int ngroup;
  };
  const Row rows[] = {
      {"QDX590", 1, 1, 8, 64, 1, false, 1},     {"QDX590", 1, 1, 8, 64, 30, false, 1},
      {"QDX590", 1, 1, 8, 64, 31, false, 2},    {"QDX590", 1, 1, 8, 64, 180, false, 6},
      {"QDX590", 1, 1, 8, 64, 181, false, 7},   {"QDX590", 1, 1, 8, 64, 513, false, 18},
      {"QDX590", 1, 1, 8, 64, 514, false, 18},  {"QDX590", 1, 1, 8, 64, 1024, false, 35},
      {"QDX370", 32, 32, 8, 64, 513, true, 6},  {"QDX370", 33, 32, 8, 64, 513, false, 18},
      {"QDX370", 4, 8, 16, 32, 60, true, 2},    {"QDX370", 4, 8, 16, 32, 514, false, 18},
      {"QDX370", 1, 1, 8, 32, 100, false, 4},   {"QDX370", 1, 1, 16, 64, 100, false, 4},
      {"QDX290", 2, 2, 8, 64, 200, true, 6},
  };
  for (const Row& r : rows) {
    // The answer depends on the selected device model, so the model is switched before each query.
    useModel(r.model);
    // The outputs start opposite to the expected merge value and at -1, so a call that left them
    // unwritten fails both checks.
    bool merge = !r.merge;
    int ngroup = -1;
    ASSERT_EQ(ovraGetTransformerAttentionCacheStrategy(handle, r.batch, r.beam, r.heads, r.head_size, r.len, &merge,
                                                       &ngroup),
              OVRA_STATUS_SUCCESS);
    EXPECT_EQ(merge, r.merge) << r.model << " len " << r.len << " batch " << r.batch;
    EXPECT_EQ(ngroup, r.ngroup) << r.model << " len " << r.len << " batch " << r.batch;
  }
}

// The rows fix both the check order and the accepted ranges: handle, then ngroup, then merge_head,
// then batch > 0, beam 1..32, heads 1..128, head_size 16..256 and length 1..1024.
TEST_F(AttentionDescriptorTest, CacheStrategyChecks) {
  const std::string p = "ovraGetTransformerAttentionCacheStrategy check failed: ";
  struct Row {
    bool handle, ngroup, merge;
    int batch, beam, heads, head_size, len;
    std::string msg;
  };
  const Row rows[] = {
      {false, false, false, 0, 0, 0, 0, 0, "handle != NULL. "},
      {true, false, false, 1, 1, 8, 64, 10, "ngroup != NULL. "},
      {true, true, false, 1, 1, 8, 64, 10, "merge_head != NULL. "},
      {true, true, true, 0, 1, 8, 64, 10, "batch > 0. "},
      {true, true, true, 1, 0, 8, 64, 10, "beam > 0. "},
      {true, true, true, 1, 33, 8, 64, 10, "beam <= 32. "},
      {true, true, true, 1, 1, 0, 64, 10, "head_num >= 1. "},
      {true, true, true, 1, 1, 129, 64, 10, "head_num <= 128. "},
      {true, true, true, 1, 1, 8, 15, 10, "head_size >= 16. "},
      {true, true, true, 1, 1, 8, 257, 10, "head_size <= 256. "},
      {true, true, true, 1, 1, 8, 64, 0, "max_decoder_len > 0. "},
      {true, true, true, 1, 1, 8, 64, 1025, "max_decoder_len <= 1024. "},
  };
  for (const Row& r : rows) {
    // These sentinels must survive every refused call, which shows that nothing is written before
    // a check fails.
    bool merge = true;
    int ngroup = 77;
    EXPECT_EQ(logOf([&] {
                EXPECT_EQ(ovraGetTransformerAttentionCacheStrategy(r.handle ? handle : nullptr, r.batch, r.beam,
                                                                   r.heads, r.head_size, r.len,
                                                                   r.merge ? &merge : nullptr,
                                                                   r.ngroup ? &ngroup : nullptr),
                          OVRA_STATUS_BAD_PARAM);
              }),
              errorLine(p + r.msg));
    EXPECT_TRUE(merge);  // outputs untouched
    EXPECT_EQ(ngroup, 77);
  }
}

}  // namespace
