// The checks of ovraTransformerAttention in their order: one row per check
// (exact Error line and status), on the encoder and the decoder road, the
// launch gate and the int8 step. A refused call launches nothing and leaves
// no recording level open.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "attention_test_util.h"
#include "core/gen_case/gen_case.h"

namespace {

using namespace attn_test;
using ovra_test::errorLine;

// Drives ovraTransformerAttention through bad arguments and checks that each one is refused with
// the expected status and a whole captured log equal to one error line. For parameter checks that
// line is P followed by the failed expression. Each table row builds a valid encoder or decoder
// call, breaks one thing before or after make(), and hands it to expectRefused. expectRefused also
// confirms that nothing was launched and no recording level stayed open. Only the first failing
// check logs, so each row's bad input must pass every earlier check. Keep owns any extra tensor
// descriptors a row creates until that row is done.
const std::string P = "ovraTransformerAttention check failed: ";

// Descriptors a row makes, alive until the row has run.
class Keep {
 public:
  // Wraps a new Descriptor of the given type and shape and returns its raw handle. The handle
  // stays valid as long as this Keep, because Keep owns the object.
  ovraTensorDescriptor_t desc(ovraDataType_t dtype, std::vector<int64_t> dims) {
    // unique_ptr keeps each Descriptor at a fixed address, so handles returned earlier stay valid
    // when the vector grows and moves its elements.
    descs_.push_back(std::make_unique<Descriptor>(dtype, std::move(dims)));
    return descs_.back()->desc;
  }
  // Builds an ARRAY-layout descriptor with explicit strides, so a row can give an extent far
  // larger than its element count. For 'query span', dims {2,4,8,32} with strides
  // {32,8,306783378,1} put the last element at 32 + 3*8 + 7*306783378 + 31 = 2147483733, past
  // INT32_MAX, though only 2048 elements exist. For 'stride bytes', a key seq stride of 1<<29
  // times the 4-byte float size is 2^31.
  ovraTensorDescriptor_t strided(ovraDataType_t dtype, std::vector<int> dims, std::vector<int> strides) {
    // Starts from a 1-D descriptor owned by this Keep. The call below replaces its type, rank,
    // dims and strides.
    ovraTensorDescriptor_t d = desc(dtype, {1});
    // EXPECT rather than ASSERT: a failure here is recorded, but the descriptor is still returned
    // and the row still runs.
    EXPECT_EQ(ovraSetTensorDescriptorEx(d, OVRA_LAYOUT_ARRAY, dtype, static_cast<int>(dims.size()), dims.data(),
                                        strides.data()),
              OVRA_STATUS_SUCCESS);
    return d;
  }

 private:
  // Owns every descriptor handed out. They are freed when the Keep leaves scope at the end of a
  // row's loop iteration, which is before the call object declared ahead of it.
  std::vector<std::unique_ptr<Descriptor>> descs_;
};

// Adds one shared assertion, expectRefused, used by every test below.
class AttentionChecksTest : public DryTest {
 protected:
  // Runs c once and requires a refusal: the status matches, and the captured log equals log
  // exactly, so a missing or extra line fails. The emulator launch count must be zero and no
  // recording level may be left open. It is a template so that both EncoderCall and DecoderCall
  // work; name tags each failure with its row.
  template <typename Call>
  void expectRefused(Call& c, ovraStatus_t status, const std::string& log, const std::string& name) {
    // Clears the launch log first, so the count checked below covers only this run.
    emu::clearLaunchLog();
    // The status is checked inside the lambda, so it is compared while logOf captures the run's
    // output.
    const std::string got = logOf([&] { EXPECT_EQ(c.run(), status) << name; });
    EXPECT_EQ(got, log) << name;
    EXPECT_EQ(emu::launchCount(), 0u) << name;
    EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0) << name;
  }
};

// One encoder check. before changes the sizes and settings that make() builds the call from; after
// replaces arguments on the built call. msg is the expected text after P, and status is what run()
// must return.
struct EncRow {
  std::string name;
  std::function<void(EncoderCall&)> before;      // sizes and settings, before make()
  std::function<void(EncoderCall&, Keep&)> after;  // arguments, after make()
  std::string msg;                                // the check's expression (and note)
  // Every row in EncoderChecksInOrder keeps this default. The MISMATCH refusals of the launch gate
  // are tested in their own tests.
  ovraStatus_t status = OVRA_STATUS_BAD_PARAM;
};

// No-op hooks for rows that need only one of the two steps.
const auto kNone = [](EncoderCall&) {};
const auto kNoArgs = [](EncoderCall&, Keep&) {};

// Turns on position embedding of the given type with seq_q 6 and seq_kv 9. MAX(seq_q, seq_kv) = 9
// then differs from both lengths, so each bound can be tested. A rotary table of 8 rows fails
// pe_seq_len >= 9, and 2-D offsets of width 6 fail dims[1] == 9. An additive bias of {4,5,12}
// fails pe_seq_len_q >= 6, while {4,8,8} fails pe_seq_len_k >= 9.
void pe(EncoderCall& c, int type) {
  c.pe_type = type;
  c.seq_q = 6;
  c.seq_kv = 9;
}

// Replaces the descriptor's position-embedding bias (and token offset) descriptors.
void setPe(EncoderCall& c, Keep& k, int type, ovraTensorDescriptor_t bias, ovraTensorDescriptor_t offsets) {
  // Passes the call's existing bias and offsets buffers with the new descriptors. When the call
  // has no offsets buffer, the bias pointer is passed in that slot. Rotary query and key buffers
  // go along only if make() created them.
  ASSERT_EQ(ovraSetTransformerAttentionDescriptorPositionEmbedding(
                c.desc.d, static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(type), bias, c.bias->ptr,
                offsets, c.offsets ? c.offsets->ptr : c.bias->ptr, c.rot_q ? c.rot_q->desc : nullptr,
                c.rot_q ? c.rot_q->ptr : nullptr, c.rot_k ? c.rot_k->desc : nullptr, c.rot_k ? c.rot_k->ptr : nullptr),
            OVRA_STATUS_SUCCESS);
  (void)k;
}

// Runs every encoder row on a fresh call, in the order the checks run.
TEST_F(AttentionChecksTest, EncoderChecksInOrder) {
  // make()'s defaults in NBTC give query, key and value {2,4,8,32} (batch 2, 4 heads, 8 tokens,
  // head size 32) and output {2,8,4,32}. Shape rows are read against these. 'nbtc value' gives 9
  // tokens where 8 are needed. 'nbtc output' gives {2,4,8,32} where {batch, seq_q, head_num_q,
  // head_size} = {2,8,4,32}. 'ntbc query' swaps the key's head size to 16. The N mask row {3}
  // differs from batch 2.
  const std::vector<EncRow> rows = {
      // Step 2: required descriptors.
      {"handle", kNone, [](EncoderCall& c, Keep&) { c.handle = nullptr; }, "handle != nullptr. "},
      {"desc", kNone, [](EncoderCall& c, Keep&) { c.desc.d = nullptr; }, "desc != nullptr. "},
      {"query_desc", kNone, [](EncoderCall& c, Keep&) { c.q_desc = nullptr; }, "query_desc != NULL. "},
      {"key_desc", kNone, [](EncoderCall& c, Keep&) { c.k_desc = nullptr; }, "key_desc != NULL. "},
      {"value_desc", kNone, [](EncoderCall& c, Keep&) { c.v_desc = nullptr; }, "value_desc != NULL. "},
      {"mask_desc", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NT; },
       [](EncoderCall& c, Keep&) { c.mask_desc = nullptr; }, "mask_desc != nullptr. "},
      {"output_desc", kNone, [](EncoderCall& c, Keep&) { c.out_desc = nullptr; }, "output_desc != NULL. "},
      // Step 4: gates.
      {"int8 causal", [](EncoderCall& c) {
         // Int8 with a causal mask is refused at the gate, before any size check.
         c.dtype = I8;
         c.mask_mode = OVRA_ATTN_MASK_CAUSAL;
       },
       kNoArgs, "is_quant == false. "},
      // Step 7: pack mode.
      {"pack mask", [](EncoderCall& c) {
         // CAUSAL is an allowed pack mode for which mask and mask_desc are required, as this row
         // and the next show.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_CAUSAL;
       },
       [](EncoderCall& c, Keep&) { c.mask_ptr = nullptr; }, "mask != nullptr. "},
      {"pack mask_desc", [](EncoderCall& c) {
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_CAUSAL;
       },
       [](EncoderCall& c, Keep&) { c.mask_desc = nullptr; }, "mask_desc != nullptr. "},
      {"pack mode", [](EncoderCall& c) { c.pack = true; },
       [](EncoderCall& c, Keep&) { c.desc.d->mask_mode = OVRA_ATTN_MASK_NT; },
       "desc->mask_mode == OVRA_ATTN_MASK_N || desc->mask_mode == OVRA_ATTN_MASK_CAUSAL. "},
      {"pack pe", [](EncoderCall& c) {
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep&) {
         // Sets a position-embedding type other than none after make(); pack mode accepts only
         // OVRA_ATTN_NO_POSITION_EMBEDDING.
         c.desc.d->position_embedding_type = static_cast<ovraTransformerAttentionPositionEmbeddingType_t>(3);
       },
       "desc->position_embedding_type == OVRA_ATTN_NO_POSITION_EMBEDDING. "},
      {"pack output rank", [](EncoderCall& c) {
         // The output given below, {64, 32}, has rank 2, one below the packed minimum.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.out_desc = k.desc(F32, {16 * 4, 32}); }, "output_desc_dim >= 3. "},
      {"pack key rank", [](EncoderCall& c) {
         // The key given below, {2048}, has rank 1.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.k_desc = k.desc(F32, {16 * 4 * 32}); }, "key_desc_dim >= 2. "},
      // Step 8: sizes.
      {"batch", kNone, [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(F32, {0, 4, 8, 32}); }, "batch > 0. "},
      {"int8 packed max", [](EncoderCall& c) {
         // With int8 packing the packed max length may not exceed 1024, and 1025 is one above it.
         c.dtype = I8;
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep&) { c.desc.d->packed_max_seq_len = 1025; }, "desc->packed_max_seq_len <= 1024. "},
      {"int8 packed heads", [](EncoderCall& c) {
         // Int8 packing forbids grouped heads. heads_kv 2 differs from the 4 query heads.
         c.dtype = I8;
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
         c.heads_kv = 2;
       },
       kNoArgs, "head_num_q == head_num_kv. "},
      {"packed max", [](EncoderCall& c) {
         // A packed max length of 0 fails the lower bound, which holds for every data type.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep&) { c.desc.d->packed_max_seq_len = 0; }, "desc->packed_max_seq_len > 0. "},
      {"int8 seq_kv", [](EncoderCall& c) {
         // 1025 is one past the int8 limit of 1024 on the key length. The next row tries 4096 on
         // the query.
         c.dtype = I8;
         c.seq_kv = 1025;
       },
       kNoArgs, "seq_kv <= 1024. "},
      {"int8 seq_q", [](EncoderCall& c) {
         c.dtype = I8;
         c.seq_q = 4096;
       },
       kNoArgs, "seq_q <= 1024. "},
      {"int8 grouped heads", [](EncoderCall& c) {
         // 32 query heads over 8 kv heads would group evenly, but int8 requires them to be equal.
         c.dtype = I8;
         c.heads_q = 32;
         c.heads_kv = 8;
       },
       kNoArgs, "head_num_q == head_num_kv. "},
      {"seq_kv", [](EncoderCall& c) { c.seq_kv = 0; }, kNoArgs, "seq_kv > 0. "},
      {"seq_q", [](EncoderCall& c) { c.seq_q = 0; }, kNoArgs, "seq_q > 0. "},
      {"heads_q 0", [](EncoderCall& c) { c.heads_q = 0; }, kNoArgs, "head_num_q >= 1. "},
      {"heads_q 129", [](EncoderCall& c) { c.heads_q = c.heads_kv = 129; }, kNoArgs, "head_num_q <= 128. "},
      {"heads_kv 0", [](EncoderCall& c) { c.heads_kv = 0; }, kNoArgs, "head_num_kv >= 1. "},
      {"heads_kv 129", [](EncoderCall& c) { c.heads_kv = 129; }, kNoArgs, "head_num_kv <= 128. "},
      {"grouping", [](EncoderCall& c) {
         // 12 % 8 = 4, so the query heads are not a multiple of the kv heads.
         c.heads_q = 12;
         c.heads_kv = 8;
       },
       kNoArgs, "head_num_q % head_num_kv == 0. "},
      {"head_size 15", [](EncoderCall& c) { c.head_size = 15; }, kNoArgs, "head_size >= 16. "},
      {"head_size 257", [](EncoderCall& c) { c.head_size = 257; }, kNoArgs, "head_size <= 256. "},
      // Step 9: shapes.
      {"pack query last", [](EncoderCall& c) {
         // pack_2d false gives 3-D packed tensors {heads, total tokens, head size}. The query
         // {4,16,16} has head size 16 where 32 is needed.
         c.pack = true;
         c.pack_2d = false;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(F32, {4, 16, 16}); },
       "query_desc_dims[query_desc_dim - 1] == head_size. "},
      {"pack query leading", [](EncoderCall& c) {
         // Query {2,33,32} has leading dims 2*33 = 66, where head_num_q * total_seq_len is 4*16 =
         // 64.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(F32, {2, 33, 32}); },
       "leading_dims == head_num_q * total_seq_len. "},
      {"pack query 2-D", [](EncoderCall& c) {
         // Query {63,32} is one row short of the packed 2-D shape {64,32}.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(F32, {63, 32}); },
       "CHECK_SHAPE(query_desc, {head_num_q * total_seq_len, head_size}). "},
      {"pack key last", [](EncoderCall& c) {
         // Key {4,16,8} has head size 8 in its last dimension.
         c.pack = true;
         c.pack_2d = false;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.k_desc = k.desc(F32, {4, 16, 8}); },
       "key_desc_dims[key_desc_dim - 1] == head_size. "},
      {"pack key 2-D", [](EncoderCall& c) {
         // Key {64,16} has the right row count but head size 16 instead of 32.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.k_desc = k.desc(F32, {4 * 16, 16}); },
       "CHECK_SHAPE(key_desc, {head_num_kv * total_seq_len, head_size}). "},
      {"pack value", [](EncoderCall& c) {
         // Value {4,16,32} is 3-D while the key is 2-D, so their shapes differ even though the
         // element counts are equal.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.v_desc = k.desc(F32, {4, 16, 32}); },
       "CHECK_SHAPE_ARE_SAME(value_desc, key_desc). "},
      {"pack output leading", [](EncoderCall& c) {
         // Output {2,16,4,32} has leading dimension 2, but the packed output needs 1.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.out_desc = k.desc(F32, {2, 16, 4, 32}); }, "output_leading_dims == 1. "},
      {"ntbc query", [](EncoderCall& c) { c.layout = OVRA_SEQDATA_NTBC; },
       [](EncoderCall& c, Keep& k) { c.k_desc = k.desc(F32, {2, 8, 4, 16}); },
       "CHECK_SHAPE(key_desc, {batch, seq_kv, head_num_kv, head_size}). "},
      {"ntbc output", [](EncoderCall& c) { c.layout = OVRA_SEQDATA_NTBC; },
       [](EncoderCall& c, Keep& k) { c.out_desc = k.desc(F32, {2, 4, 8, 32}); },
       "CHECK_SHAPE(output_desc, {batch, seq_q, head_num_q, head_size}). "},
      {"nbtc value", kNone, [](EncoderCall& c, Keep& k) { c.v_desc = k.desc(F32, {2, 4, 9, 32}); },
       "CHECK_SHAPE(value_desc, {batch, head_num_kv, seq_kv, head_size}). "},
      {"nbtc output", kNone, [](EncoderCall& c, Keep& k) { c.out_desc = k.desc(F32, {2, 4, 8, 32}); },
       "CHECK_SHAPE(output_desc, {batch, seq_q, head_num_q, head_size}). "},
      // Step 10: element counts.
      {"query elements", kNone,
       [](EncoderCall& c, Keep& k) {
         // 2^26 tokens * 32 = 2^31 elements, one above INT32_MAX. Key, value and output are
         // resized to batch 1 and 1 head, so the shape checks before it still pass.
         c.q_desc = k.desc(F32, {1, 1, 1 << 26, 32});
         c.k_desc = c.v_desc = k.desc(F32, {1, 1, 8, 32});
         c.out_desc = k.desc(F32, {1, 1 << 26, 1, 32});
       },
       "ovraGetTensorElementNum(query_desc) <= INT32_MAX. "},
      {"pe with beams", [](EncoderCall& c) { pe(c, 3); }, [](EncoderCall& c, Keep&) { c.beams_ptr = c.q_ptr; },
       "best_beams_cache == nullptr. "},
      // Step 11: spans and contiguity.
      {"query span", kNone,
       [](EncoderCall& c, Keep& k) { c.q_desc = k.strided(F32, {2, 4, 8, 32}, {32, 8, 306783378, 1}); },
       "total_ele_q <= INT32_MAX. "},
      {"query contiguous", kNone,
       [](EncoderCall& c, Keep& k) { c.q_desc = k.strided(F32, {2, 4, 8, 32}, {2048, 512, 64, 2}); },
       "query_desc_strides[query_desc_dim - 1] == 1. \"the last dimension of query must be continuous\""},
      {"value contiguous", kNone,
       [](EncoderCall& c, Keep& k) { c.v_desc = k.strided(F32, {2, 4, 8, 32}, {2048, 512, 64, 2}); },
       "value_desc_strides[query_desc_dim - 1] == 1. \"the last dimension of value must be continuous\""},
      {"3-D query with 2-D key", [](EncoderCall& c) {
         // The query is 3-D and the key keeps its 2-D packed shape. The expected line is the key
         // contiguity message.
         c.pack = true;
         c.mask_mode = OVRA_ATTN_MASK_N;
       },
       [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(F32, {4, 16, 32}); },
       "key_desc_strides[query_desc_dim - 1] == 1. \"the last dimension of key must be continuous\""},
      // Step 12: strides in bytes.
      {"stride bytes", [](EncoderCall& c) { c.seq_kv = 2; },
       [](EncoderCall& c, Keep& k) { c.k_desc = k.strided(F32, {2, 4, 2, 32}, {1, 1, 1 << 29, 1}); },
       "tensor_strides.k_seq_stride * dtype_size <= INT32_MAX. "},
      // Step 13: layout and data type.
      {"layout", [](EncoderCall& c) { c.seq_q = c.seq_kv = c.heads_q = c.heads_kv = 4; },
       [](EncoderCall& c, Keep&) { c.desc.d->tensor_layout = OVRA_SEQDATA_TNBC; },
       "tensor_layout == OVRA_SEQDATA_NBTC || tensor_layout == OVRA_SEQDATA_NTBC. "},
      {"query dtype", kNone, [](EncoderCall& c, Keep& k) { c.q_desc = k.desc(I32, {2, 4, 8, 32}); },
       "query_desc_dtype == OVRA_DTYPE_FLOAT || query_desc_dtype == OVRA_DTYPE_BFLOAT16 || query_desc_dtype == "
       "OVRA_DTYPE_HALF || query_desc_dtype == OVRA_DTYPE_INT8. "},
      // Step 14: one data type.
      {"key dtype", kNone, [](EncoderCall& c, Keep& k) { c.k_desc = k.desc(F16, {2, 4, 8, 32}); },
       "query_desc_dtype == key_desc_dtype. "},
      {"output dtype", kNone, [](EncoderCall& c, Keep& k) { c.out_desc = k.desc(F16, {2, 8, 4, 32}); },
       "query_desc_dtype == output_desc_dtype. "},
      // Step 15: masks.
      {"N dtype", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_N; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F32, {2}); }, "mask_desc_dtype == OVRA_DTYPE_INT32. "},
      {"N shape", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_N; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(I32, {3}); }, "CHECK_SHAPE(mask_desc, {batch}, false). "},
      {"NT dtype", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NT; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F16, {2, 8}); }, "query_desc_dtype == mask_desc_dtype. "},
      {"int8 NT dtype", [](EncoderCall& c) {
         // An int8 query takes a float or half NT mask, so INT32 is refused here. For the other
         // mask rows the float NT shape must be {batch, seq_kv} = {2,8}. The rows give {2,9}, a
         // rank-1 {2}, NTT {2,9,8} where {2,8,8} is needed, and NHTT with 1 head where 4 are
         // needed.
         c.dtype = I8;
         c.mask_mode = OVRA_ATTN_MASK_NT;
       },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(I32, {2, 8}); },
       "mask_desc_dtype == OVRA_DTYPE_FLOAT || mask_desc_dtype == OVRA_DTYPE_HALF. "},
      {"NT shape", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NT; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F32, {2, 9}); },
       "CHECK_SHAPE(mask_desc, {batch, seq_kv}, false). "},
      {"NT mask of fewer dimensions", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NT; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F32, {2}); },
       "CHECK_SHAPE(mask_desc, {batch, seq_kv}, false). "},
      {"NTT shape", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NTT; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F32, {2, 9, 8}); },
       "CHECK_SHAPE(mask_desc, {batch, seq_q, seq_kv}, false). "},
      {"NHTT shape", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NHTT; },
       [](EncoderCall& c, Keep& k) { c.mask_desc = k.desc(F32, {2, 1, 8, 8}); },
       "CHECK_SHAPE(mask_desc, {batch, head_num_q, seq_q, seq_kv}, false). "},
      // Step 16: compute type.
      {"float with half compute", [](EncoderCall& c) { c.compute = F16; }, kNoArgs,
       "compute_dtype == OVRA_DTYPE_INVALID || compute_dtype == OVRA_DTYPE_FLOAT. "},
      // Step 18: workspace.
      {"workspace size 0", kNone, [](EncoderCall& c, Keep&) { c.ws_ptr = c.out_ptr; },
       "(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr). "},
      {"workspace null", kNone, [](EncoderCall& c, Keep&) { c.ws_size = 64; },
       "(workspace_size == 0 && workspace == nullptr) || (workspace_size != 0 && workspace != nullptr). "},
      // Step 19: pointers.
      {"query", kNone, [](EncoderCall& c, Keep&) { c.q_ptr = nullptr; }, "query != nullptr. "},
      {"key", kNone, [](EncoderCall& c, Keep&) { c.k_ptr = nullptr; }, "key != nullptr. "},
      {"value", kNone, [](EncoderCall& c, Keep&) { c.v_ptr = nullptr; }, "value != nullptr. "},
      {"output", kNone, [](EncoderCall& c, Keep&) { c.out_ptr = nullptr; }, "output != nullptr. "},
      {"in place query", kNone, [](EncoderCall& c, Keep&) { c.out_ptr = const_cast<void*>(c.q_ptr); },
       "query != output. "},
      {"in place key", kNone, [](EncoderCall& c, Keep&) { c.out_ptr = const_cast<void*>(c.k_ptr); },
       "key != output. "},
      {"in place value", kNone, [](EncoderCall& c, Keep&) { c.out_ptr = const_cast<void*>(c.v_ptr); },
       "value != output. "},
      {"mask", [](EncoderCall& c) { c.mask_mode = OVRA_ATTN_MASK_NT; },
       [](EncoderCall& c, Keep&) { c.mask_ptr = nullptr; }, "mask != nullptr. "},
      // Step 21: position embedding.
      {"pe int8", [](EncoderCall& c) {
         // pe() leaves the lengths valid, so the int8 query type alone causes this refusal.
         pe(c, 3);
         c.dtype = I8;
       },
       kNoArgs, "query_desc_dtype != OVRA_DTYPE_INT8. "},
      {"rotary bias dtype", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, k.desc(F16, {12, 16}), c.offsets->desc); },
       "position_embedding_bias_desc_dtype == query_desc_dtype. "},
      {"rotary offset dtype", [](EncoderCall& c) { pe(c, 2); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 2, c.bias->desc, k.desc(F32, {2})); },
       "token_offset_desc_dtype == OVRA_DTYPE_INT32. "},
      {"rotary bias rank", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, k.desc(F32, {12, 16, 1}), c.offsets->desc); },
       "position_embedding_bias_desc_dim == 2. "},
      {"rotary offset rank", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, c.bias->desc, k.desc(I32, {2, 9, 1})); },
       "token_offset_desc_dim == 1 || token_offset_desc_dim == 2. \"token_offset should be 1d or 2d\""},
      {"rotary table length", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, k.desc(F32, {8, 16}), c.offsets->desc); },
       "pe_seq_len >= MAX(seq_q, seq_kv). "},
      {"rotary dim 0", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, k.desc(F32, {12, 1}), c.offsets->desc); },
       "rotary_embedding_dim > 0. "},
      {"rotary dim", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, k.desc(F32, {12, 66}), c.offsets->desc); },
       "rotary_embedding_dim <= head_size. "},
      {"rotary offsets batch", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, c.bias->desc, k.desc(I32, {3})); },
       "token_offset_desc_dims[0] == batch. "},
      {"rotary 2-D offsets", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 1, c.bias->desc, k.desc(I32, {2, 6})); },
       "token_offset_desc_dims[1] == MAX(seq_q, seq_kv). "},
      {"rotary bias odd", [](EncoderCall& c) { pe(c, 2); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 2, k.desc(F32, {12, 9}), c.offsets->desc); },
       "position_embedding_bias_desc_dims[1] % 2 == 0. "},
      {"rotary dim odd", [](EncoderCall& c) { pe(c, 2); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 2, k.desc(F32, {12, 6}), c.offsets->desc); },
       "rotary_embedding_dim % 2 == 0. "},
      {"2-D rotary offsets rank", [](EncoderCall& c) { pe(c, 5); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 5, c.bias->desc, k.desc(I32, {2, 9})); },
       "token_offset_desc_dim == 3. "},
      {"2-D rotary bias width", [](EncoderCall& c) { pe(c, 6); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 6, k.desc(F32, {12, 16}), c.offsets->desc); },
       "position_embedding_bias_desc_dims[1] == head_size. "},
      {"2-D rotary offsets pair", [](EncoderCall& c) { pe(c, 5); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 5, c.bias->desc, k.desc(I32, {2, 3, 9})); },
       "token_offset_desc_dims[1] == 2. "},
      {"2-D rotary offsets length", [](EncoderCall& c) { pe(c, 5); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 5, c.bias->desc, k.desc(I32, {2, 2, 8})); },
       "token_offset_desc_dims[2] == MAX(seq_q, seq_kv). "},
      {"2-D rotary head size", [](EncoderCall& c) {
         // 18 % 4 = 2, and type 5 needs a head size divisible by 4.
         pe(c, 5);
         c.head_size = 18;
       },
       kNoArgs, "head_size % 4 == 0. "},
      {"bias dtype", [](EncoderCall& c) { pe(c, 3); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 3, k.desc(F16, {4, 8, 12}), nullptr); },
       "position_embedding_bias_desc_dtype == query_desc_dtype. "},
      {"bias heads", [](EncoderCall& c) { pe(c, 4); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 4, k.desc(F32, {2, 8, 12}), nullptr); },
       "position_embedding_bias_desc_dims[0] == head_num_q. "},
      {"bias rows", [](EncoderCall& c) { pe(c, 3); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 3, k.desc(F32, {4, 5, 12}), nullptr); }, "pe_seq_len_q >= seq_q. "},
      {"bias columns", [](EncoderCall& c) { pe(c, 3); },
       [](EncoderCall& c, Keep& k) { setPe(c, k, 3, k.desc(F32, {4, 8, 8}), nullptr); }, "pe_seq_len_k >= seq_kv. "},
      {"rotary buffer", [](EncoderCall& c) { pe(c, 1); },
       [](EncoderCall& c, Keep&) { c.desc.d->rotary_query = nullptr; }, "desc->rotary_query != nullptr. "},
      {"rotary buffer shape", [](EncoderCall& c) { pe(c, 6); },
       [](EncoderCall& c, Keep& k) { c.desc.d->rotary_key_desc = k.desc(F32, {2, 4, 6, 32}); },
       "CHECK_SHAPE_ARE_SAME(rotary_key_desc, key_desc). "},
  };
  // Each row gets its own EncoderCall and Keep, so no change from a row carries into the next.
  for (const EncRow& r : rows) {
    EncoderCall c;
    // Set before before() runs, so rows such as 'float with half compute' can override it.
    c.compute = F32;
    r.before(c);
    // make() builds descriptors and buffers from the sizes set so far. That is why size changes
    // belong in before and argument changes in after.
    c.make(handle);
    Keep keep;
    // The descriptor (and its own tensor descriptors) go back before it is destroyed.
    ovraTransformerAttentionStruct* real = c.desc.d;
    const ovraTensorDescriptor_t rotary_key_desc = real->rotary_key_desc;
    r.after(c, keep);
    // Every encoder message is prefixed with P, and errorLine turns it into the single line the
    // whole log must equal.
    expectRefused(c, r.status, errorLine(P + r.msg), r.name);
    // Put back after the run, so c's destruction sees the descriptor and rotary key descriptor
    // that make() set.
    c.desc.d = real;
    real->rotary_key_desc = rotary_key_desc;
  }
}

// The first two data-type gates and the launch gate (arch, cores, clusters).
TEST_F(AttentionChecksTest, Gates) {
  {
    // On this model BF16 is refused by the arch check with BAD_PARAM, ahead of the launch gate.
    useModel("QDX370");
    EncoderCall c;
    c.dtype = BF16;
    c.make(handle);
    expectRefused(c, OVRA_STATUS_BAD_PARAM,
                  errorLine(P + "arch != OVRA_QDX370. \"BFLOAT16 is only supported on QDX500 series.\""), "bf16 372");
  }
  // A device setup under which kernel choice must fail on both roads.
  struct Row {
    const char* model;
    int attribute, value;  // a driver attribute to change (0: none)
    int cluster_limit;     // 0: the device's
  };
  // Each row is run with an encoder call and a decoder call. Both must return MISMATCH and log the
  // gate's own line, which carries no P prefix.
  const Row rows[] = {{"QDX290", 0, 0, 0},      {"QDX590", 518, 2, 0}, {"QDX590", 518, 0, 0},
                      {"QDX590", 0, 0, 1},      {"QDX370", 0, 0, 1},   {"7R2100", 0, 0, 0}};
  for (const Row& r : rows) {
    useModel(r.model);
    // The attribute is changed only when the row names one; 0 leaves the device as useModel set
    // it.
    if (r.attribute) {
      ASSERT_TRUE(emu::setDeviceAttribute(0, r.attribute, r.value));
    }
    // 0 keeps the device's own cluster count.
    if (r.cluster_limit) {
      ASSERT_TRUE(emu::setClusterLimit(0, r.cluster_limit));
    }
    for (bool decoder : {false, true}) {
      // The parameter checks all pass for default calls, so the first failure is the gate's.
      const std::string line = errorLine("[ovraTransformerAttention]: failed to choose kernel to launch.");
      if (decoder) {
        DecoderCall c;
        c.make(handle);
        expectRefused(c, OVRA_STATUS_MISMATCH, line, std::string(r.model) + " decoder");
      } else {
        EncoderCall c;
        c.compute = F32;
        c.make(handle);
        expectRefused(c, OVRA_STATUS_MISMATCH, line, r.model);
      }
    }
  }
}

// A device whose on-chip memory fits no flash tile (LRAM 0 here) cannot run a
// problem that only the flash family serves.
TEST_F(AttentionChecksTest, NoFlashTileFits) {
  // Set before make(), so the call is built and run against the changed device.
  ASSERT_TRUE(emu::setDeviceAttribute(0, 770, 0));
  EncoderCall c;
  c.compute = F32;
  c.make(handle);
  expectRefused(c, OVRA_STATUS_MISMATCH, errorLine("[ovraTransformerAttention]: failed to choose kernel to launch."),
                "no tile");
  // After the refusal usable_kernel_mask holds 1 and no kernel name has been chosen.
  EXPECT_EQ(c.desc.d->usable_kernel_mask, 1);
  EXPECT_EQ(c.desc.d->kernel_name, nullptr);
}

// Step 23 comes after the launch gate: an int8 call without its quantize
// descriptor is refused there.
TEST_F(AttentionChecksTest, Int8NeedsQuantizeDescriptor) {
  EncoderCall c;
  c.dtype = I8;
  c.compute = F32;
  c.make(handle);
  // Dropped after make(), so the quantize descriptor exists but run() passes none.
  c.pass_quant_desc = false;
  expectRefused(c, OVRA_STATUS_BAD_PARAM, errorLine(P + "quant_desc != nullptr. "), "int8");
  // The same call on a model the gate rejects now gets MISMATCH. The gate therefore runs before
  // the quantize-descriptor check.
  useModel("QDX290");
  expectRefused(c, OVRA_STATUS_MISMATCH, errorLine("[ovraTransformerAttention]: failed to choose kernel to launch."),
                "gate first");
}

// With several bad arguments only the first check logs.
TEST_F(AttentionChecksTest, FirstFailureOnly) {
  EncoderCall c;
  c.compute = F32;
  c.make(handle);
  // Kept so desc.d can be restored after the run, since desc.d is nulled below.
  const ovraTransformerAttentionDescriptor_t desc = c.desc.d;  // destroyed with c
  // Three arguments are bad at once, and only the handle line, the first check, may be logged.
  c.handle = nullptr;
  c.desc.d = nullptr;
  c.q_desc = nullptr;
  expectRefused(c, OVRA_STATUS_BAD_PARAM, errorLine(P + "handle != nullptr. "), "handle first");
  c.desc.d = desc;
}

// ---- decoder road -------------------------------------------------------------------------------

struct DecRow {
  // Like EncRow but without a status field; every decoder row expects BAD_PARAM.
  std::string name;
  std::function<void(DecoderCall&)> before;
  std::function<void(DecoderCall&, Keep&)> after;
  std::string msg;
};

// The decoder road's checks, one row each, in their order.
TEST_F(AttentionChecksTest, DecoderChecksInOrder) {
  // No-op before hook for rows that keep the default sizes.
  const auto none = [](DecoderCall&) {};
  // make()'s decoder defaults are batch 2, 4 heads, one query and one key token of head size 32,
  // and caches {2,4,16,32} with max_decode_len 16. 'cache length' makes that 32769, one past
  // 32768. 'index shape' gives {2} where {1} or {batch 4} is allowed. '5-D heads' puts 3 where 4
  // are needed, and 'bias key columns' gives 15 < 16.
  const std::vector<DecRow> rows = {
      {"mask mode", none,
       [](DecoderCall& c, Keep&) { c.desc.d->mask_mode = OVRA_ATTN_MASK_CAUSAL; },
       "desc->mask_mode == OVRA_ATTN_MASK_NONE. "},
      {"index dtype", none, [](DecoderCall& c, Keep& k) { c.idx_desc = k.desc(OVRA_DTYPE_INT16, {1}); },
       "curr_idx_desc_dtype == OVRA_DTYPE_INT32. "},
      {"index shape", [](DecoderCall& c) { c.batch = 4; },
       [](DecoderCall& c, Keep& k) { c.idx_desc = k.desc(I32, {2}); },
       "CHECK_SHAPE(curr_idx_desc, {1}) || CHECK_SHAPE(curr_idx_desc, {batch}). "},
      {"index rank", none, [](DecoderCall& c, Keep& k) { c.idx_desc = k.desc(I32, {1, 1}); },
       "CHECK_SHAPE(curr_idx_desc, {1}) || CHECK_SHAPE(curr_idx_desc, {batch}). "},
      {"2-D rotary offsets rank", [](DecoderCall& c) { c.pe_type = 5; },
       [](DecoderCall& c, Keep&) { c.desc.d->token_offset_desc = c.q->desc; }, "token_offset_desc_dim == 3. "},
      {"2-D rotary offsets pair", [](DecoderCall& c) { c.pe_type = 6; },
       [](DecoderCall& c, Keep& k) { c.desc.d->token_offset_desc = k.desc(I32, {2, 3, 1}); },
       "token_offset_desc_dims[1] == 2. "},
      {"2-D rotary offsets one token", [](DecoderCall& c) { c.pe_type = 6; },
       [](DecoderCall& c, Keep& k) { c.desc.d->token_offset_desc = k.desc(I32, {2, 2, 3}); },
       "token_offset_desc_dims[2] == 1. "},
      {"rotary offsets one per row", [](DecoderCall& c) { c.pe_type = 1; },
       [](DecoderCall& c, Keep& k) { c.desc.d->token_offset_desc = k.desc(I32, {2, 3}); },
       "token_offset_desc_dim == 1 || token_offset_desc_dims[1] == 1. "},
      {"rotary offsets rows", [](DecoderCall& c) { c.pe_type = 2; },
       [](DecoderCall& c, Keep& k) { c.desc.d->token_offset_desc = k.desc(I32, {3}); },
       "token_offset_desc_dims[0] == 1 || token_offset_desc_dims[0] == batch. "},
      {"two query tokens", none,
       [](DecoderCall& c, Keep& k) {
         // Two query tokens. The output is given the same two tokens, so the shapes agree and the
         // one-token rule is what fails.
         c.q_desc = k.desc(F32, {2, 4, 2, 32});
         c.out_desc = k.desc(F32, {2, 2, 4, 32});
       },
       "seq_q == 1. "},
      {"two key tokens", none,
       [](DecoderCall& c, Keep& k) { c.k_desc = c.v_desc = k.desc(F32, {2, 4, 2, 32}); }, "seq_kv == 1. "},
      {"key cache", none, [](DecoderCall& c, Keep&) { c.kc_desc = nullptr; }, "key_cache_desc != NULL. "},
      {"value cache", none, [](DecoderCall& c, Keep&) { c.vc_desc = nullptr; }, "value_cache_desc != NULL. "},
      {"cache length", none,
       [](DecoderCall& c, Keep& k) { c.kc_desc = c.vc_desc = k.desc(F32, {2, 4, 32769, 16}); },
       "max_decode_len <= 32768. "},
      {"cache dtypes", none, [](DecoderCall& c, Keep& k) { c.vc_desc = k.desc(F16, {2, 4, 16, 32}); },
       "key_cache_desc_dtype == value_cache_desc_dtype. "},
      {"cache ranks", none, [](DecoderCall& c, Keep& k) { c.vc_desc = k.desc(F32, {1, 2, 4, 16, 32}); },
       "key_cache_desc_dim == value_cache_desc_dim. "},
      {"int8 cache quantize descriptor", [](DecoderCall& c) { c.cache_dtype = I8; },
       [](DecoderCall& c, Keep&) { c.pass_quant_desc = false; }, "quant_desc != nullptr. "},
      {"int8 key cache quantize", [](DecoderCall& c) { c.cache_dtype = I8; },
       [](DecoderCall& c, Keep&) { c.quant_desc.d->k_cache_quant_desc = nullptr; },
       "quant_desc->k_cache_quant_desc != nullptr. "},
      {"int8 value cache quantize", [](DecoderCall& c) { c.cache_dtype = I8; },
       [](DecoderCall& c, Keep&) { c.quant_desc.d->v_cache_quant_desc = nullptr; },
       "quant_desc->v_cache_quant_desc != nullptr. "},
      {"output dtype", none, [](DecoderCall& c, Keep& k) { c.out_desc = k.desc(F16, {2, 1, 4, 32}); },
       "query_desc_dtype == output_desc_dtype. "},
      {"key and value", none, [](DecoderCall& c, Keep& k) { c.v_desc = k.desc(F16, {2, 4, 1, 32}); },
       "key_desc_dtype == value_desc_dtype. "},
      {"key and cache", [](DecoderCall& c) { c.cache_dtype = I8; },
       [](DecoderCall& c, Keep& k) { c.k_desc = c.v_desc = k.desc(F16, {2, 4, 1, 32}); },
       "key_desc_dtype == key_cache_desc_dtype. "},
      {"query and key", [](DecoderCall& c) { c.dtype = F16; },
       [](DecoderCall& c, Keep& k) {
         // Keys, values and both caches agree on float while the query is half.
         c.k_desc = c.v_desc = k.desc(F32, {2, 4, 1, 32});
         c.kc_desc = c.vc_desc = k.desc(F32, {2, 4, 16, 32});
       },
       "query_desc_dtype == key_desc_dtype. "},
      {"key cache extent", none,
       [](DecoderCall& c, Keep& k) {
         // The last element at offset 2147483646: an extent of exactly INT32_MAX.
         c.kc_desc = k.strided(F32, {2, 4, 16, 32}, {2147483615, 0, 0, 1});
       },
       "k_cache_min_num < INT32_MAX. "},
      {"5-D product", [](DecoderCall& c) { c.batch = 5; },
       [](DecoderCall& c, Keep& k) { c.kc_desc = c.vc_desc = k.desc(F32, {2, 3, 4, 16, 32}); },
       "key_cache_desc_dims[0] * key_cache_desc_dims[1] == batch. "},
      // 4 x 1073741825 is 2^32 + 4: a product that wraps in 32 bits to the batch.
      {"5-D product beyond 32 bits", [](DecoderCall& c) { c.batch = 4; },
       [](DecoderCall& c, Keep& k) {
         // Strides of 0 on the first two dimensions keep the cache's extent small despite the huge
         // dimension.
         c.kc_desc = c.vc_desc = k.strided(F32, {4, 1073741825, 4, 16, 32}, {0, 0, 512, 32, 1});
       },
       "key_cache_desc_dims[0] * key_cache_desc_dims[1] == batch. "},
      {"5-D heads", none,
       [](DecoderCall& c, Keep& k) { c.kc_desc = c.vc_desc = k.desc(F32, {1, 2, 3, 16, 32}); },
       "key_cache_desc_dims[2] == head_num_kv. "},
      {"5-D value length", none,
       [](DecoderCall& c, Keep& k) {
         // A value cache 15 long against the key cache's 16.
         c.kc_desc = k.desc(F32, {1, 2, 4, 16, 32});
         c.vc_desc = k.desc(F32, {1, 2, 4, 15, 32});
       },
       "value_cache_desc_dims[3] == max_decode_len. "},
      {"4-D key cache", none, [](DecoderCall& c, Keep& k) { c.kc_desc = c.vc_desc = k.desc(F32, {2, 4, 16, 16}); },
       "CHECK_SHAPE(key_cache_desc, {batch, head_num_kv, max_decode_len, head_size}). "},
      {"cache of rank 1", none, [](DecoderCall& c, Keep& k) { c.kc_desc = c.vc_desc = k.desc(F32, {16}); },
       "CHECK_SHAPE(key_cache_desc, {batch, head_num_kv, max_decode_len, head_size}). "},
      {"best beams pointer", [](DecoderCall& c) {
         // Setting beam and ngroup makes make() supply best-beams arguments, which the following
         // rows then break.
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep&) { c.beams_ptr = nullptr; }, "best_beams_cache != nullptr. "},
      {"best beams rank", [](DecoderCall& c) {
         // The best-beams descriptor {1,2} has rank 2.
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {1, 2}); }, "best_beams_cache_desc_dim == 3. "},
      {"beam 0", [](DecoderCall& c) {
         // The beam count is read from the last dimension, here 0.
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {1, 2, 0}); }, "beam > 0. "},
      {"beam 33", [](DecoderCall& c) {
         // A last dimension of 33 is one past the beam limit of 32.
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {1, 2, 33}); }, "beam <= 32. "},
      {"batch by beam", [](DecoderCall& c) {
         // With batch 6 and descriptor {2,4,4}, the beam from the last dimension is 4, and 6 % 4 =
         // 2.
         c.batch = 6;
         c.beam = 3;
         c.ngroup = 4;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {2, 4, 4}); }, "batch % beam == 0. "},
      {"beam rows", [](DecoderCall& c) {
         // Descriptor {1,4,3}: dims[0] * dims[2] = 1 * 3 = 3, not batch 6.
         c.batch = 6;
         c.beam = 3;
         c.ngroup = 4;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {1, 4, 3}); },
       "best_beams_cache_desc_dims[0] * best_beams_cache_desc_dims[2] == batch. "},
      {"beam rows beyond 32 bits", [](DecoderCall& c) {
         // 1073741825 * 4 = 2^32 + 4, which wraps to 4 = batch in 32 bits, yet the row expects the
         // product to be refused. A stride of 0 on the first dimension keeps the extent small.
         c.batch = 4;
         c.beam = 4;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.strided(I8, {1073741825, 2, 4}, {0, 4, 1}); },
       "best_beams_cache_desc_dims[0] * best_beams_cache_desc_dims[2] == batch. "},
      {"ngroup 0", [](DecoderCall& c) {
         // ngroup is read from the middle dimension, here 0.
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {1, 0, 2}); }, "ngroup > 0. "},
      {"ngroup 61", [](DecoderCall& c) {
         // max_len 64 keeps ngroup <= max_decode_len true for 61, so the bound of 60 is what
         // fails.
         c.batch = 6;
         c.beam = 3;
         c.ngroup = 4;
         c.max_len = 64;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {2, 61, 3}); }, "ngroup <= 60. "},
      {"ngroup above the length", [](DecoderCall& c) {
         // With max_len 8, ngroup 9 passes the limit of 60 but exceeds the decode length.
         c.batch = 6;
         c.beam = 3;
         c.ngroup = 4;
         c.max_len = 8;
       },
       [](DecoderCall& c, Keep& k) { c.beams_desc = k.desc(I8, {2, 9, 3}); }, "ngroup <= max_decode_len. "},
      // Steps 19 and 20: pointers.
      {"current index", none, [](DecoderCall& c, Keep&) { c.idx_ptr = nullptr; }, "curr_idx != nullptr. "},
      {"key cache pointer", none, [](DecoderCall& c, Keep&) { c.kc_ptr = nullptr; }, "key_cache != nullptr. "},
      {"value cache pointer", none, [](DecoderCall& c, Keep&) { c.vc_ptr = nullptr; }, "value_cache != nullptr. "},
      // Step 21: the decoder rows of the additive bias.
      {"bias query rows", [](DecoderCall& c) { c.pe_type = 3; },
       [](DecoderCall& c, Keep& k) { c.desc.d->position_embedding_bias_desc = k.desc(F32, {4, 2, 18}); },
       "pe_seq_len_q == 1. "},
      {"bias key columns", [](DecoderCall& c) { c.pe_type = 4; },
       [](DecoderCall& c, Keep& k) { c.desc.d->position_embedding_bias_desc = k.desc(F32, {4, 1, 15}); },
       "pe_seq_len_k >= max_decode_len. "},
      {"pe with beams", [](DecoderCall& c) {
         // Additive bias together with beam settings. after changes nothing, since before already
         // built the conflict.
         c.pe_type = 3;
         c.beam = 2;
         c.ngroup = 2;
       },
       [](DecoderCall&, Keep&) {}, "best_beams_cache == nullptr. "},
  };
  // One fresh DecoderCall and Keep per row, as on the encoder road.
  for (const DecRow& r : rows) {
    DecoderCall c;
    r.before(c);
    c.make(handle);
    // A full copy taken right after make(), so the tensor descriptors that rows overwrite can be
    // put back.
    ovraTransformerAttentionStruct saved = *c.desc.d;
    Keep keep;
    r.after(c, keep);
    // rfind at position 0 tests for a prefix. Rows whose message starts with quant_desc are logged
    // by checkDecoderQuantParams under its own prefix.
    const std::string prefix =
        r.msg.rfind("quant_desc", 0) == 0 ? "checkDecoderQuantParams check failed: " : P;
    expectRefused(c, OVRA_STATUS_BAD_PARAM, errorLine(prefix + r.msg), r.name);
    // The descriptor's own tensor descriptors go back before it is destroyed.
    c.desc.d->token_offset_desc = saved.token_offset_desc;
    c.desc.d->position_embedding_bias_desc = saved.position_embedding_bias_desc;
    // A refused call must leave kernel_name unset, showing that no kernel was chosen.
    EXPECT_EQ(c.desc.d->kernel_name, nullptr) << r.name;
  }
}

}  // namespace
