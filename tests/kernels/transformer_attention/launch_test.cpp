// How ovraTransformerAttention launches: the kernel table and its slots, the
// instance per data type, compute type, pack mode, quantisation and family;
// the launch dimensions and argument lists of the main kernel, the rotary
// pre-pass, the reduction pass and the decoder; what the descriptor records;
// launches the runtime refuses; load-time registration.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "attention_test_util.h"
#include "core/gen_case/gen_case.h"

namespace {

using namespace attn_test;
using ovra_test::errorLine;

// Display name -> mangled kernel name of an encoder-family instance.
std::string familyKernel(const std::string& family, const std::string& args, bool flash_pack = false,
                         bool flash = false) {
  // Each recognised argument list maps to its mangled template-argument fragment by exact string
  // match, so spacing must match the display names in kernels_array exactly.
  std::string code;
  if (args == "half, void, NO_QUANT, half") code = "DhvL9QuantMode0EDh";
  if (args == "half, void, NO_QUANT, float") code = "DhvL9QuantMode0Ef";
  if (args == "float, void, NO_QUANT, float") code = "fvL9QuantMode0Ef";
  if (args == "bfloat16_t, void, NO_QUANT, float") code = "15__kesh_bfloat16vL9QuantMode0Ef";
  if (args == "half, int8_t, PER_TENSOR, half") code = "DhaL9QuantMode1EDh";
  if (args == "half, int8_t, PER_TENSOR, float") code = "DhaL9QuantMode1Ef";
  if (args == "float, int8_t, PER_TENSOR, float") code = "faL9QuantMode1Ef";
  // Only the bfloat16 fragment begins with a digit, its length-prefixed class name. That name adds
  // one entry to the mangling substitution table, so every later back-reference index moves up by
  // one.
  const bool bf = code[0] == '1';
  // Flash instances carry a fifth, bool template argument. It is mangled as a literal, Lb1E for
  // packed and Lb0E for unpacked, after the four shared fragments.
  if (flash) code += flash_pack ? "Lb1E" : "Lb0E";
  // a and b are the substitution indices used for the repeated const and non-const pointer
  // parameters. For example, a plain half instance gives S2_ and S3_, and a bfloat16 instance
  // gives S3_ and S4_.
  const std::string a = bf ? "3" : "2", b = bf ? "4" : "3";
  // The name is built as _Z, the length-prefixed family, I, the template fragment, E, then the
  // parameter list shared by every encoder-family instance. For example, QDXUnionxFlashAttention
  // has 23 characters, so the name starts _Z23QDXUnionxFlashAttentionI.
  return "_Z" + std::to_string(family.size()) + family + "I" + code + "EvPKvS" + a + "_S" + a + "_S" + a + "_PvS" + b +
         "_S" + b + "_S" + b +
         "_iiiiiiiiPiffb23ovraAttentionMaskMode_tbi26ovraActivationPreference_t"
         "47ovraTransformerAttentionPositionEmbeddingType_t19AttentionQuantParamIXT1_EE12AttnTileInfo"
         "19ovraSeqDataLayout_tiiiiiiiiib";
}

// Mangled name of a display name "Family<args>" of kernels_array.
std::string kernelOfDisplay(const std::string& display) {
  // The string is split at the first '<'. The args length size - lt - 2 drops both the '<' and the
  // trailing '>'. For example, "A<x>" has size 4 and lt 1, which gives length 1 and args "x".
  const size_t lt = display.find('<');
  const std::string family = display.substr(0, lt);
  std::string args = display.substr(lt + 1, display.size() - lt - 2);
  // Only the flash family's display name has a fifth item. Its trailing bool after the last ", "
  // is split off as the pack flag, so familyKernel receives the four-item list it recognises.
  if (family == "QDXUnionxFlashAttention") {
    const bool pack = args.substr(args.rfind(", ") + 2) == "true";
    return familyKernel(family, args.substr(0, args.rfind(", ")), pack, true);
  }
  return familyKernel(family, args);
}

// Each test works on the fixture's handle and reads the emulator's launch log, which the helpers
// below clear and collect around one call.
class AttentionLaunchTest : public DryTest {
 protected:
  // Clearing first makes the returned log hold only this call's launches. The status check does
  // not abort, so on a mismatch the log is still returned for the caller's own checks.
  std::vector<emu::LaunchRecord> launches(EncoderCall& c, ovraStatus_t want = OVRA_STATUS_SUCCESS) {
    emu::clearLaunchLog();
    EXPECT_EQ(c.run(), want);
    return emu::launchLog();
  }
  vuskQueue_t queue() { return queueOf(handle); }
  // Every launch checked here must use the Union1 task type with x fixed at 4, y the cluster count
  // and z 1, on the handle's queue. On a runtime error the emulator's detail is streamed into the
  // failure message.
  void expectUnion1(const emu::LaunchRecord& r, uint32_t clusters) {
    EXPECT_EQ(r.type, VUSK_FUNC_TYPE_UNION1);
    EXPECT_EQ(r.dim.x, 4u);
    EXPECT_EQ(r.dim.y, clusters);
    EXPECT_EQ(r.dim.z, 1u);
    EXPECT_EQ(r.queue, queue());
    EXPECT_EQ(r.error, vuskSuccess) << emu::lastErrorDetail();
  }
};

// The 40 filled slots and their names; every other slot is empty.
TEST_F(AttentionLaunchTest, KernelTable) {
  // The slots fall in blocks of 128 per family group, at 0, 128, 256 and 384. Pack mode is the
  // lowest bit, and each quantised entry sits 32 above its unquantised counterpart, for example 0
  // to 32 and 266 to 298. The encoder block fills only even slots.
  const std::map<int, std::string> filled = {
      {0, "QDXUnionxAttentionThroughput<half, void, NO_QUANT, half>"},
      {1, "QDXUnionxAttentionPacked<half, void, NO_QUANT, half>"},
      {8, "QDXUnionxAttentionThroughput<half, void, NO_QUANT, float>"},
      {9, "QDXUnionxAttentionPacked<half, void, NO_QUANT, float>"},
      {10, "QDXUnionxAttentionThroughput<float, void, NO_QUANT, float>"},
      {11, "QDXUnionxAttentionPacked<float, void, NO_QUANT, float>"},
      {12, "QDXUnionxAttentionThroughput<bfloat16_t, void, NO_QUANT, float>"},
      {13, "QDXUnionxAttentionPacked<bfloat16_t, void, NO_QUANT, float>"},
      {32, "QDXUnionxAttentionThroughput<half, int8_t, PER_TENSOR, half>"},
      {33, "QDXUnionxAttentionPacked<half, int8_t, PER_TENSOR, half>"},
      {40, "QDXUnionxAttentionThroughput<half, int8_t, PER_TENSOR, float>"},
      {41, "QDXUnionxAttentionPacked<half, int8_t, PER_TENSOR, float>"},
      {42, "QDXUnionxAttentionThroughput<float, int8_t, PER_TENSOR, float>"},
      {43, "QDXUnionxAttentionPacked<float, int8_t, PER_TENSOR, float>"},
      {128, "QDXUnionxEncoderAttention<half, void, NO_QUANT, half>"},
      {136, "QDXUnionxEncoderAttention<half, void, NO_QUANT, float>"},
      {138, "QDXUnionxEncoderAttention<float, void, NO_QUANT, float>"},
      {140, "QDXUnionxEncoderAttention<bfloat16_t, void, NO_QUANT, float>"},
      {256, "QDXUnionxAttentionDefault<half, void, NO_QUANT, half>"},
      {257, "QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, half>"},
      {264, "QDXUnionxAttentionDefault<half, void, NO_QUANT, float>"},
      {265, "QDXUnionxAttentionDefaultPacked<half, void, NO_QUANT, float>"},
      {266, "QDXUnionxAttentionDefault<float, void, NO_QUANT, float>"},
      {267, "QDXUnionxAttentionDefaultPacked<float, void, NO_QUANT, float>"},
      {268, "QDXUnionxAttentionDefault<bfloat16_t, void, NO_QUANT, float>"},
      {269, "QDXUnionxAttentionDefaultPacked<bfloat16_t, void, NO_QUANT, float>"},
      {288, "QDXUnionxAttentionDefault<half, int8_t, PER_TENSOR, half>"},
      {289, "QDXUnionxAttentionDefaultPacked<half, int8_t, PER_TENSOR, half>"},
      {296, "QDXUnionxAttentionDefault<half, int8_t, PER_TENSOR, float>"},
      {297, "QDXUnionxAttentionDefaultPacked<half, int8_t, PER_TENSOR, float>"},
      {298, "QDXUnionxAttentionDefault<float, int8_t, PER_TENSOR, float>"},
      {299, "QDXUnionxAttentionDefaultPacked<float, int8_t, PER_TENSOR, float>"},
      {384, "QDXUnionxFlashAttention<half, void, NO_QUANT, half, false>"},
      {385, "QDXUnionxFlashAttention<half, void, NO_QUANT, half, true>"},
      {392, "QDXUnionxFlashAttention<half, void, NO_QUANT, float, false>"},
      {393, "QDXUnionxFlashAttention<half, void, NO_QUANT, float, true>"},
      {394, "QDXUnionxFlashAttention<float, void, NO_QUANT, float, false>"},
      {395, "QDXUnionxFlashAttention<float, void, NO_QUANT, float, true>"},
      {396, "QDXUnionxFlashAttention<bfloat16_t, void, NO_QUANT, float, false>"},
      {397, "QDXUnionxFlashAttention<bfloat16_t, void, NO_QUANT, float, true>"},
  };
  // Each filled slot's stub is the registered kernel its name spells.
  std::map<const void*, std::string> registered;
  // The registry is indexed by stub address, so each slot's stub can be checked against the name
  // the emulator registered for it, not only against its display string.
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) registered[k.stub] = k.name;
  // An empty slot must have both stub and name null. A stub missing from the registry reads back
  // as an empty string through operator[], so that comparison fails rather than crashing.
  for (int i = 0; i < kAttentionKernelSlots; ++i) {
    const auto it = filled.find(i);
    if (it == filled.end()) {
      EXPECT_EQ(kernels_array[i].stub, nullptr) << i;
      EXPECT_EQ(kernels_array[i].name, nullptr) << i;
      continue;
    }
    // The assertion ends this test before a null stub is used as a registry key.
    ASSERT_NE(kernels_array[i].stub, nullptr) << i;
    EXPECT_STREQ(kernels_array[i].name, it->second.c_str());
    EXPECT_EQ(registered[reinterpret_cast<const void*>(kernels_array[i].stub)], kernelOfDisplay(it->second)) << i;
  }
}

// Every instance of the nine families registers under its name at load.
TEST_F(AttentionLaunchTest, Registration) {
  // Load-time registration must have reported no problems before the names are counted.
  EXPECT_TRUE(emu::registrationProblems().empty());
  // A set removes any duplicate registrations so each instance counts once.
  std::set<std::string> names;
  for (const emu::RegisteredKernel& k : emu::registeredKernels()) names.insert(k.name);
  int attention = 0;
  for (const std::string& n : names) {
    for (const char* family : {"QDXUnionxAttentionThroughput", "QDXUnionxAttentionPacked", "QDXUnionxEncoderAttention",
                               "QDXUnionxAttentionDefault", "QDXUnionxAttentionDefaultPacked",
                               "QDXUnionxFlashAttention",
                               "QDXUnionxEncoderPositionEmbedding", "QDXUnionxAttentionPostReduce",
                               "QDXUnionxDecoderAttn"}) {
      // The match requires the length-prefixed family followed by 'I', the start of template
      // arguments. Because the length differs, "25QDXUnionxAttentionDefaultI" cannot match inside
      // a QDXUnionxAttentionDefaultPacked name, so prefix-sharing families are never double
      // counted.
      if (n.find(std::to_string(std::strlen(family)) + family + "I") != std::string::npos) ++attention;
    }
  }
  // 7 + 7 + 7 (three quantised encoder instances no slot holds) + 7 + 7 + 8 + 4 + 4 + 12
  EXPECT_EQ(attention, 63);
  // This is one of the quantised encoder instances that is registered even though no slot holds
  // it.
  EXPECT_TRUE(names.count(familyKernel("QDXUnionxEncoderAttention", "half, int8_t, PER_TENSOR, half")));
  // One decoder instance is spelled out literally, bfloat16 query with an int8_t cache and the
  // preference value 1.
  EXPECT_TRUE(names.count("_Z20QDXUnionxDecoderAttnI15__kesh_bfloat16aL26ovraActivationPreference_t1EEvPT_S3_S3_PT0_"
                          "S5_S5_S5_S3_PvPiS7_iiiiiiiiiiiiiifbiiPabbbb47ovraTransformerAttentionPositionEmbeddingType_"
                          "tS6_S6_S6_S6_"));
}

// The slot of each data type, compute type, pack mode and family.
TEST_F(AttentionLaunchTest, SlotPerCall) {
  // Each row is one call shape paired with the display name whose slot it must select.
  struct Row {
    ovraDataType_t dtype, compute;
    bool pack;
    int seq_q;
    ovraDataType_t mask_dtype;
    const char* name;
  };
  // Within a type, the sequence length and the pack flag move the choice between families.
  // Unpacked F16/F16 at 16 selects the encoder family, 80 selects throughput, and 600 or more
  // selects flash. A BF16 row with F16 compute expects the float-compute instance.
  const Row rows[] = {
      {F16, F16, false, 16, OVRA_DTYPE_INVALID, "QDXUnionxEncoderAttention<half, void, NO_QUANT, half>"},
      {F16, F32, false, 80, OVRA_DTYPE_INVALID, "QDXUnionxAttentionThroughput<half, void, NO_QUANT, float>"},
      {BF16, F16, false, 80, OVRA_DTYPE_INVALID, "QDXUnionxAttentionThroughput<bfloat16_t, void, NO_QUANT, float>"},
      {F32, F32, false, 600, OVRA_DTYPE_INVALID, "QDXUnionxFlashAttention<float, void, NO_QUANT, float, false>"},
      {F16, F16, true, 8, OVRA_DTYPE_INVALID, "QDXUnionxAttentionPacked<half, void, NO_QUANT, half>"},
      {BF16, F32, true, 2048, OVRA_DTYPE_INVALID, "QDXUnionxFlashAttention<bfloat16_t, void, NO_QUANT, float, true>"},
      // Quantised: the floating type is the mask's (INT32 and none read as half).
      {I8, F32, false, 8, F32, "QDXUnionxAttentionThroughput<float, int8_t, PER_TENSOR, float>"},
      {I8, F16, false, 8, F16, "QDXUnionxAttentionThroughput<half, int8_t, PER_TENSOR, half>"},
      {I8, F32, true, 8, I32, "QDXUnionxAttentionPacked<half, int8_t, PER_TENSOR, float>"},
      {I8, F32, false, 1024, F32, "QDXUnionxAttentionDefault<float, int8_t, PER_TENSOR, float>"},
  };
  for (const Row& r : rows) {
    EncoderCall c;
    c.dtype = r.dtype;
    c.compute = r.compute;
    c.pack = r.pack;
    // Query and key lengths are kept equal so that only seq_q steers the choice.
    c.seq_q = c.seq_kv = r.seq_q;
    c.batch = 1;
    c.heads_q = c.heads_kv = 2;
    c.mask_dtype = r.mask_dtype;
    // Packed calls need mask mode N and one length per sequence, here a single sequence of seq_q.
    if (r.pack) c.mask_mode = OVRA_ATTN_MASK_N;
    if (r.pack) c.lens = {r.seq_q};
    // Unpacked int8 calls use an NT mask, whose data type supplies the instance's floating type.
    if (!r.pack && r.dtype == I8) c.mask_mode = OVRA_ATTN_MASK_NT;
    c.make(handle);
    // Each row must produce exactly one launch whose mangled name matches its display name,
    // recorded in the descriptor, on 8 clusters.
    const std::vector<emu::LaunchRecord> log = launches(c);
    ASSERT_EQ(log.size(), 1u) << r.name;
    EXPECT_EQ(log[0].kernel, kernelOfDisplay(r.name));
    EXPECT_STREQ(c.desc.d->kernel_name, r.name);
    expectUnion1(log[0], 8);
  }
}

// The 38 arguments of the main kernel, decoded from the launch log.
TEST_F(AttentionLaunchTest, MainKernelArguments) {
  // seq_q 600 with head count 4 over 2 key-value heads exercises the flash path and grouped heads.
  // NTBC layout makes the strides below distinct per tensor.
  EncoderCall c;
  c.dtype = F32;
  c.compute = F32;
  c.layout = OVRA_SEQDATA_NTBC;
  c.mask_mode = OVRA_ATTN_MASK_NTT;
  c.seq_q = 600;  // flash
  c.seq_kv = 40;
  c.heads_q = 4;
  c.heads_kv = 2;
  c.head_size = 64;
  c.factor = 0.5f;
  c.after_qk = true;
  c.act_pref = OVRA_ACTIVATION_FAST;
  c.allow_tf32 = 1;
  c.make(handle);
  const std::vector<emu::LaunchRecord> log = launches(c);
  ASSERT_EQ(log.size(), 1u);
  const std::vector<emu::LaunchArg>& a = log[0].args;
  // The full argument count is asserted before indexing, so a shorter list cannot be read out of
  // range.
  ASSERT_EQ(a.size(), 38u);
  expectUnion1(log[0], 8);
  EXPECT_EQ(a[0].ptr, c.q->ptr);
  EXPECT_EQ(a[1].ptr, c.k->ptr);
  EXPECT_EQ(a[2].ptr, c.v->ptr);
  EXPECT_EQ(a[3].ptr, c.mask->ptr);
  // Slots 4, 6 and 7 are null pointers in this call; only the query, key, value, mask and output
  // buffers are passed.
  EXPECT_EQ(a[4].ptr, nullptr);
  EXPECT_EQ(a[5].ptr, c.out->ptr);
  EXPECT_EQ(a[6].ptr, nullptr);
  EXPECT_EQ(a[7].ptr, nullptr);
  // The sizes are batch 2 (left at EncoderCall's value), seq_q 600, seq_kv 40, two zeros, heads_q
  // 4, heads_kv 2 and head_size 64.
  const std::vector<int64_t> sizes = {2, 600, 40, 0, 0, 4, 2, 64};
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(a[8 + i].i, sizes[i]) << "argument " << 8 + i;
  EXPECT_EQ(a[16].ptr, nullptr);
  EXPECT_EQ(a[17].f, -60000.0);
  EXPECT_EQ(a[18].f, 0.5);
  // This is the allow_tf32 or after_qk setting as an int. Both are set to 1 in this call, so the
  // value alone does not tell them apart.
  EXPECT_EQ(a[19].i, 1);
  EXPECT_EQ(a[20].i, OVRA_ATTN_MASK_NTT);
  EXPECT_EQ(a[21].i, 0);
  EXPECT_EQ(a[22].i, -1);
  // The requested OVRA_ACTIVATION_FAST is not what the kernel receives.
  EXPECT_EQ(a[23].i, OVRA_ACTIVATION_HIGH_PRECISION);  // arch 592
  EXPECT_EQ(a[24].i, 0);
  EXPECT_EQ(a[25].bytes, std::vector<uint8_t>{1});  // use_tf32
  AttnTileInfo tile{};
  ASSERT_EQ(a[26].bytes.size(), sizeof tile);
  // The tile record travels as raw bytes, so its size is asserted equal to the struct before it is
  // copied back.
  std::memcpy(&tile, a[26].bytes.data(), sizeof tile);
  EXPECT_EQ(tile.tile_q, 128);
  EXPECT_EQ(tile.tile_k, 448);
  EXPECT_EQ(a[27].i, OVRA_SEQDATA_NTBC);
  // NTBC strides: batch, sequence, head of query, key, value.
  const std::vector<int64_t> strides = {600 * 4 * 64, 4 * 64, 64, 40 * 2 * 64, 2 * 64, 64, 40 * 2 * 64, 2 * 64, 64};
  for (size_t i = 0; i < strides.size(); ++i) EXPECT_EQ(a[28 + i].i, strides[i]) << "stride " << i;
  // This is the one-pass flag, which is clear for this flash call.
  EXPECT_EQ(a[37].i, 0);
  EXPECT_STREQ(c.desc.d->kernel_name, "QDXUnionxFlashAttention<float, void, NO_QUANT, float, false>");
  // Only bit 1 is set in the usable-kernel mask for this flash choice.
  EXPECT_EQ(c.desc.d->usable_kernel_mask, 1);
}

// Quantised launches carry the whole quantize descriptor, its round mode
// taken from the handle once and kept.
TEST_F(AttentionLaunchTest, QuantisedRecordAndRoundMode) {
  EncoderCall c;
  c.dtype = I8;
  c.compute = F32;
  c.mask_mode = OVRA_ATTN_MASK_NT;
  c.mask_dtype = F16;
  c.round_mode = OVRA_ROUND_HALF_UP;
  c.make(handle);
  // The descriptor's round mode starts at -1 and is filled from the handle only when the call
  // runs.
  ASSERT_EQ(static_cast<int>(c.quant_desc.d->round_mode), -1);
  std::vector<emu::LaunchRecord> log = launches(c);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(c.quant_desc.d->round_mode, OVRA_ROUND_HALF_UP);
  // Argument 25 carries the quantize descriptor by value. All 96 bytes must equal the descriptor's
  // memory, including the round mode just written.
  ASSERT_EQ(log[0].args[25].bytes.size(), 96u);
  EXPECT_EQ(std::memcmp(log[0].args[25].bytes.data(), c.quant_desc.d, 96), 0);
  // Changing the handle after the first run must not reach the descriptor, because the mode was
  // taken once and kept.
  ASSERT_EQ(ovraSetQuantizeRoundMode(handle, OVRA_ROUND_HALF_OFF_ZERO), OVRA_STATUS_SUCCESS);
  log = launches(c);
  EXPECT_EQ(c.quant_desc.d->round_mode, OVRA_ROUND_HALF_UP);
}

// Pre-pass instance per data type and compute type; the main kernel then
// reads the rotary buffers with their strides.
TEST_F(AttentionLaunchTest, PositionEmbeddingPrePass) {
  struct Row {
    ovraDataType_t dtype, compute;
    const char* code;
  };
  // These are the template fragments of the pre-pass for each data type and compute type; the BF16
  // row uses float compute.
  const Row rows[] = {{F16, F16, "DhDh"}, {F16, F32, "Dhf"}, {F32, F32, "ff"}, {BF16, F32, "15__kesh_bfloat16f"}};
  for (const Row& r : rows) {
    EncoderCall c;
    c.dtype = r.dtype;
    c.compute = r.compute;
    // Position-embedding type 1 with rotary_dim 8 adds the pre-pass, so two launches are expected,
    // pre-pass first.
    c.pe_type = 1;
    c.rotary_dim = 8;
    c.seq_q = 6;
    c.seq_kv = 9;
    c.make(handle);
    const std::vector<emu::LaunchRecord> log = launches(c);
    ASSERT_EQ(log.size(), 2u);
    // bf, n and s are substitution indices, and each is one higher for bfloat16 because of its
    // extra class-name entry.
    const std::string bf = r.dtype == BF16 ? "2" : "1";
    const std::string n = r.dtype == BF16 ? "3" : "2", s = r.dtype == BF16 ? "4" : "3";
    EXPECT_EQ(log[0].kernel, "_Z33QDXUnionxEncoderPositionEmbeddingI" + std::string(r.code) + "EvPKvS" + bf + "_PvS" +
                                 n + "_S" + n + "_S" + n + "_iiiiiiib37ovraTransformerAttentionStridesStructS" + s +
                                 "_47ovraTransformerAttentionPositionEmbeddingType_t");
    expectUnion1(log[0], 8);
    const std::vector<emu::LaunchArg>& a = log[0].args;
    ASSERT_EQ(a.size(), 17u);
    EXPECT_EQ(a[0].ptr, c.q->ptr);
    EXPECT_EQ(a[2].ptr, c.rot_q->ptr);
    EXPECT_EQ(a[3].ptr, c.rot_k->ptr);
    EXPECT_EQ(a[5].ptr, c.offsets->ptr);
    // The 4s and the 32 match the head count and head size seen in the strides below. 6, 9 and 8
    // are seq_q, seq_kv and rotary_dim.
    const std::vector<int64_t> ints = {2, 4, 4, 32, 6, 9, 8, 0};
    for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(a[6 + i].i, ints[i]) << i;
    // The records' bytes: one group of four int32 per tensor, {batch, sequence,
    // head, 1}: query, key, value in; rotary query, rotary key out.
    int32_t in[16] = {}, out[16] = {};
    // Only the input record's size is asserted; the output record is read with the same size.
    ASSERT_EQ(a[14].bytes.size(), sizeof in);
    std::memcpy(in, a[14].bytes.data(), sizeof in);
    std::memcpy(out, a[15].bytes.data(), sizeof out);
    // Worked values: query batch 4*6*32 = 768, sequence 32, head 6*32 = 192. Key and value use
    // seq_kv 9, giving 1152, 32 and 288.
    EXPECT_EQ(std::vector<int>(in, in + 4), std::vector<int>({4 * 6 * 32, 32, 6 * 32, 1}));
    EXPECT_EQ(std::vector<int>(in + 4, in + 8), std::vector<int>({4 * 9 * 32, 32, 9 * 32, 1}));
    EXPECT_EQ(std::vector<int>(in + 8, in + 12), std::vector<int>({4 * 9 * 32, 32, 9 * 32, 1}));
    // Only the first two output groups are checked, the rotary query and the rotary key.
    EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>({4 * 6 * 32, 32, 6 * 32, 1}));
    EXPECT_EQ(std::vector<int>(out + 4, out + 8), std::vector<int>({4 * 9 * 32, 32, 9 * 32, 1}));
    // The last argument is the position-embedding type, matching pe_type 1.
    EXPECT_EQ(a[16].i, 1);
    // The main kernel reads the pre-pass outputs in place of the original query and key.
    EXPECT_EQ(log[1].args[0].ptr, c.rot_q->ptr);
    EXPECT_EQ(log[1].args[1].ptr, c.rot_k->ptr);
  }
}

// The split latency kernel with a workspace: the reduction pass follows, its
// instance by data type (float compute in every case); without a workspace
// the flash kernel runs instead; a one-pass call never reduces.
TEST_F(AttentionLaunchTest, SplitReductionAndFallback) {
  struct Row {
    ovraDataType_t dtype, compute;
    const char* reduce;
  };
  const Row rows[] = {{F16, F16, "_Z28QDXUnionxAttentionPostReduceIDhfEvPvS0_iiiii"},
                      {F32, F32, "_Z28QDXUnionxAttentionPostReduceIffEvPvS0_iiiii"},
                      {BF16, F32, "_Z28QDXUnionxAttentionPostReduceI15__kesh_bfloat16fEvPvS1_iiiii"}};
  for (const Row& r : rows) {
    // Each data type is run both without a workspace and with 1 MiB, so the fallback and the split
    // path are compared for the same shape.
    for (size_t ws : {size_t(0), size_t(1) << 20}) {
      EncoderCall c;
      c.dtype = r.dtype;
      c.compute = r.compute;
      // splitShape sets a shape that selects the split latency kernel, and the workspace size is
      // then overridden per case.
      c.splitShape().workspace_bytes = ws;
      c.make(handle);
      const std::vector<emu::LaunchRecord> log = launches(c);
      // Without a workspace the call falls back to a single flash launch with tile_q 128 instead
      // of failing.
      if (ws == 0) {
        ASSERT_EQ(log.size(), 1u);
        EXPECT_NE(log[0].kernel.find("QDXUnionxFlashAttention"), std::string::npos);
        AttnTileInfo tile{};
        std::memcpy(&tile, log[0].args[26].bytes.data(), sizeof tile);
        EXPECT_EQ(tile.tile_q, 128);
        continue;
      }
      // With a workspace there must be two launches, the encoder kernel and then the reduction.
      ASSERT_EQ(log.size(), 2u);
      EXPECT_NE(log[0].kernel.find("QDXUnionxEncoderAttention"), std::string::npos);
      EXPECT_EQ(log[0].args[37].i, 0);  // not one pass
      // The half row uses Dhf, so the reduction's compute is float even when the call's compute is
      // F16.
      EXPECT_EQ(log[1].kernel, r.reduce);
      expectUnion1(log[1], 8);
      ASSERT_EQ(log[1].args.size(), 7u);
      // The reduction reads the output and workspace buffers, then five ints that are compared
      // literally.
      EXPECT_EQ(log[1].args[0].ptr, c.out->ptr);
      EXPECT_EQ(log[1].args[1].ptr, c.ws->ptr);
      const std::vector<int64_t> ints = {1, 2, 64, 8, 3000};
      for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(log[1].args[2 + i].i, ints[i]);
    }
  }
  // With seq_q 8 and seq_kv 40, one pass suffices, so the workspace goes unused and no reduction
  // follows.
  EncoderCall one_pass;
  one_pass.seq_q = 8;
  one_pass.seq_kv = 40;
  one_pass.workspace_bytes = 1 << 20;
  one_pass.make(handle);
  const std::vector<emu::LaunchRecord> log = launches(one_pass);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].args[37].i, 1);
}

// A workspace smaller than the split kernel's is refused before anything runs.
TEST_F(AttentionLaunchTest, SplitWorkspaceTooSmall) {
  EncoderCall c;
  c.compute = F32;
  // Shape and size together sit exactly one byte below the split kernel's need.
  c.splitShape().workspace_bytes = 33791;  // one byte short
  c.make(handle);
  // The log is cleared so that the zero launch count below refers to this call alone.
  emu::clearLaunchLog();
  EXPECT_EQ(logOf([&] { EXPECT_EQ(c.run(), OVRA_STATUS_BAD_PARAM); }),
            errorLine("ovraTransformerAttention check failed: workspace_size >= workspace_needed. "));
  EXPECT_EQ(emu::launchCount(), 0u);
  // A refused call must leave no open gen_case level on this thread.
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

// An empty slot: two Error lines, NOT_SUPPORTED; the usable-kernel mask is
// written, the kernel name is not.
TEST_F(AttentionLaunchTest, NotImplemented) {
  EncoderCall c;
  c.dtype = I8;
  c.compute = F32;
  c.make(handle);
  // A BF16 mask with int8 data and F32 compute selects a slot that holds no kernel.
  Descriptor bf_mask(BF16, {2, 8});
  c.mask_desc = bf_mask.desc;  // mask mode NONE: not examined, but its type picks the instance
  // A sentinel name shows that a refused call leaves kernel_name as it was.
  c.desc.d->kernel_name = "earlier";
  emu::clearLaunchLog();
  EXPECT_EQ(logOf([&] { EXPECT_EQ(c.run(), OVRA_STATUS_NOT_SUPPORTED); }),
            errorLine("ovraTransformerAttention: fp_dtype 17 qkv_dtype 3 compute_dtype 2 launch_type 0 is_pack_mode 0 "
                      "quant_mode 1, ID=44") +
                errorLine("ovraTransformerAttention: Not implemented."));
  EXPECT_EQ(emu::launchCount(), 0u);
  EXPECT_STREQ(c.desc.d->kernel_name, "earlier");
  // The usable-kernel mask is still written before the empty slot is found.
  EXPECT_EQ(c.desc.d->usable_kernel_mask, 1 | 8);
  EXPECT_EQ(ovra_extra::gen_case::detail::threadOpenLevels(), 0);
}

// A launch the runtime refuses ends the call with EXECUTION_FAILED; a failed
// pre-pass stops the call before the main kernel.
TEST_F(AttentionLaunchTest, RefusedLaunches) {
  {
    EncoderCall c;
    c.compute = F32;
    c.make(handle);
    // The fault is injected at configuration push, so the launch itself never happens and no
    // launch is counted.
    emu::injectFault(emu::FaultSite::PushConfiguration, vuskErrorUnknown);
    emu::clearLaunchLog();
    const std::string log = logOf([&] { EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED); });
    EXPECT_NE(log.find("[Error]: Check failed: launch configuration refused"), std::string::npos) << log;
    EXPECT_EQ(emu::launchCount(), 0u);
  }
  {
    EncoderCall c;
    c.compute = F32;
    // pe_type 2 adds the pre-pass, whose launch then fails at the injected fault.
    c.pe_type = 2;
    c.seq_q = 6;
    c.seq_kv = 9;
    c.make(handle);
    emu::injectFault(emu::FaultSite::Launch, vuskErrorUnknown);
    emu::clearLaunchLog();
    const std::string log = logOf([&] { EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED); });
    // The error names the pre-pass kernel table, which shows the failure came from the pre-pass
    // and not from the main kernel.
    EXPECT_NE(log.find("[Error]: Check failed: Found "), std::string::npos) << log;
    EXPECT_NE(log.find("kEncoderPositionEmbeddingKernels"), std::string::npos) << log;
    EXPECT_EQ(emu::launchCount(), 1u);  // the refused pre-pass; the main kernel was not launched
  }
  {
    // A job limit below Union1: the runtime refuses the task type.
    EncoderCall c;
    c.compute = F32;
    c.make(handle);
    // The call builds as usual and fails only at launch, once the job limit is lowered.
    ASSERT_TRUE(emu::setJobLimit(0, VUSK_FUNC_TYPE_BLOCK));
    EXPECT_EQ(c.run(), OVRA_STATUS_EXECUTION_FAILED);
  }
}

// ---- decoder ------------------------------------------------------------------------------------

TEST_F(AttentionLaunchTest, DecoderInstances) {
  // Each row gives a device model, query and cache types, the requested activation preference, and
  // the display and mangled names of the expected instance.
  struct Row {
    const char* model;
    ovraDataType_t dtype, cache;
    ovraActivationPreference_t pref;
    const char* name;
    const char* code;
  };
  // On QDX590 every row expects HIGH_PRECISION even when FAST is requested. On QDX370 the
  // requested preference is kept.
  const Row rows[] = {
      {"QDX590", F32, F32, OVRA_ACTIVATION_FAST, "float, float, OVRA_ACTIVATION_HIGH_PRECISION", "ffL26ovraActivationPreference_t1"},
      {"QDX370", F32, F32, OVRA_ACTIVATION_FAST, "float, float, OVRA_ACTIVATION_FAST", "ffL26ovraActivationPreference_t0"},
      {"QDX370", F32, I8, OVRA_ACTIVATION_HIGH_PRECISION, "float, int8_t, OVRA_ACTIVATION_HIGH_PRECISION",
       "faL26ovraActivationPreference_t1"},
      {"QDX370", F16, F16, OVRA_ACTIVATION_FAST, "half, half, OVRA_ACTIVATION_FAST", "DhDhL26ovraActivationPreference_t0"},
      {"QDX590", F16, I8, OVRA_ACTIVATION_FAST, "half, int8_t, OVRA_ACTIVATION_HIGH_PRECISION",
       "DhaL26ovraActivationPreference_t1"},
      {"QDX590", BF16, BF16, OVRA_ACTIVATION_FAST, "bfloat16_t, bfloat16_t, OVRA_ACTIVATION_HIGH_PRECISION",
       "15__kesh_bfloat16S0_L26ovraActivationPreference_t1"},
      {"QDX590", BF16, I8, OVRA_ACTIVATION_HIGH_PRECISION, "bfloat16_t, int8_t, OVRA_ACTIVATION_HIGH_PRECISION",
       "15__kesh_bfloat16aL26ovraActivationPreference_t1"},
  };
  for (const Row& r : rows) {
    // The model is switched before make so that the call is built against it.
    useModel(r.model);
    DecoderCall c;
    c.dtype = r.dtype;
    c.cache_dtype = r.cache;
    c.act_pref = r.pref;
    c.make(handle);
    emu::clearLaunchLog();
    ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS) << r.name;
    const std::vector<emu::LaunchRecord> log = emu::launchLog();
    ASSERT_EQ(log.size(), 1u);
    const bool bf = r.dtype == BF16;
    // These substitution indices are each one higher for bfloat16 queries because of its extra
    // class-name entry.
    const std::string a = bf ? "3" : "2", b = bf ? "5" : "4", cc = bf ? "7" : "6", d = bf ? "6" : "5";
    EXPECT_EQ(log[0].kernel, "_Z20QDXUnionxDecoderAttnI" + std::string(r.code) + "EEvPT_S" + a + "_S" + a + "_PT0_S" +
                                 b + "_S" + b + "_S" + b + "_S" + a + "_PvPiS" + cc +
                                 "_iiiiiiiiiiiiiifbiiPabbbb47ovraTransformerAttentionPositionEmbeddingType_tS" + d +
                                 "_S" + d + "_S" + d + "_S" + d + "_");
    // The decoder records its instance name wrapped in parentheses, unlike the encoder families.
    EXPECT_EQ(std::string(c.desc.d->kernel_name), "(QDXUnionxDecoderAttn<" + std::string(r.name) + ">)");
    expectUnion1(log[0], 8);
  }
}

// Six batches with three beams and four groups, int8 caches and NTBC layout make the counts,
// strides and cache pointers below distinguishable.
TEST_F(AttentionLaunchTest, DecoderArguments) {
  DecoderCall c;
  c.dtype = F16;
  c.cache_dtype = I8;
  c.layout = OVRA_SEQDATA_NTBC;
  c.batch = 6;
  c.heads_q = 4;
  c.heads_kv = 2;
  c.beam = 3;
  c.ngroup = 4;
  c.steps = {3, 4, 5, 6, 7, 8};
  c.factor = 0.25f;
  c.make(handle);
  // A sentinel mask value checks that the decoder leaves the mask alone.
  c.desc.d->usable_kernel_mask = 77;
  emu::clearLaunchLog();
  ASSERT_EQ(c.run(), OVRA_STATUS_SUCCESS);
  const std::vector<emu::LaunchRecord> log = emu::launchLog();
  ASSERT_EQ(log.size(), 1u);
  const std::vector<emu::LaunchArg>& a = log[0].args;
  // The argument count is asserted before indexing the 39 arguments.
  ASSERT_EQ(a.size(), 39u);
  EXPECT_EQ(a[0].ptr, c.out->ptr);
  EXPECT_EQ(a[1].ptr, nullptr);
  EXPECT_EQ(a[2].ptr, c.q->ptr);
  EXPECT_EQ(a[3].ptr, c.k->ptr);
  EXPECT_EQ(a[4].ptr, c.v->ptr);
  EXPECT_EQ(a[5].ptr, c.kc->ptr);
  EXPECT_EQ(a[6].ptr, c.vc->ptr);
  EXPECT_EQ(a[8].ptr, nullptr);
  EXPECT_EQ(a[9].ptr, c.idx->ptr);
  // batch, 1, max_decode_len, pe_seq_len, pe_seq_len_k, rotary dim, heads q, heads kv, head size, then the
  // query batch stride, key batch stride, query head and sequence strides (NTBC), 1.
  const std::vector<int64_t> ints = {6, 1, 16, 0, 0, 0, 4, 2, 32, 4 * 32, 2 * 32, 32, 4 * 32, 1};
  for (size_t i = 0; i < ints.size(); ++i) EXPECT_EQ(a[11 + i].i, ints[i]) << "argument " << 11 + i;
  EXPECT_EQ(a[25].f, 0.25);
  EXPECT_EQ(a[26].i, 0);
  EXPECT_EQ(a[27].i, 4);  // ngroup
  EXPECT_EQ(a[28].i, 3);  // beam
  EXPECT_EQ(a[29].ptr, c.beams->ptr);
  EXPECT_EQ(a[30].i, 1);  // one step per row
  EXPECT_EQ(a[31].i, 0);
  EXPECT_EQ(a[32].i, 1);  // NTBC
  // The int8 cache selects this flag and also adds the position and scale pointers that follow.
  EXPECT_EQ(a[33].i, 1);  // int8 caches
  EXPECT_EQ(a[34].i, 0);
  EXPECT_EQ(a[35].ptr, c.k_posn->ptr);
  EXPECT_EQ(a[36].ptr, c.k_scale->ptr);
  EXPECT_EQ(a[37].ptr, c.v_posn->ptr);
  EXPECT_EQ(a[38].ptr, c.v_scale->ptr);
  EXPECT_EQ(c.desc.d->usable_kernel_mask, 77);  // the decoder road makes no family choice
}

// A combination without a decoder instance is refused, not reported as done.
TEST_F(AttentionLaunchTest, DecoderWithoutInstance) {
  {
    DecoderCall c;
    // An int8 query has no decoder instance whatever the cache type.
    c.dtype = I8;
    c.cache_dtype = I8;
    c.make(handle);
    emu::clearLaunchLog();
    EXPECT_EQ(logOf([&] { EXPECT_EQ(c.run(), OVRA_STATUS_NOT_SUPPORTED); }),
              errorLine("ovraTransformerAttention: no decoder kernel for query dtype 3 cache dtype 3 act_pref 1. Not "
                        "implemented."));
    EXPECT_EQ(emu::launchCount(), 0u);
    // A refused decoder call leaves kernel_name null.
    EXPECT_EQ(c.desc.d->kernel_name, nullptr);
  }
  {
    useModel("QDX370");
    DecoderCall c;
    c.make(handle);
    // The preference is overwritten after make with a value outside both listed preferences, so no
    // instance matches and the call is refused.
    c.desc.d->act_pref = static_cast<ovraActivationPreference_t>(2);
    EXPECT_EQ(c.run(), OVRA_STATUS_NOT_SUPPORTED);
  }
}

}  // namespace
