// Transformer attention: the test-case record of one compute call (op
// "transformer_attention"): its tensors, its parameters and the comparison
// criteria.
#include "core/gen_case/gen_case.h"
#include "core/util.h"
#include "kernels/transformer_attention/transformer_attention.h"

namespace {

// DIFF1 and DIFF2 threshold of a call.
float threshold(const AttentionCaseRecord& r) {
  // The checks run in this order and the first match wins: a TF32 call gets 0.003 even when it is
  // also int8 or half precision, and an int8 call gets 0.05 whatever its query type.
  if (r.use_tf32) return 0.003f;
  if (r.is_quant) return 0.05f;
  if (r.query_desc_dtype == OVRA_DTYPE_BFLOAT16) return 0.005f;
  // Half queries get 0.003 when the compute type is float and 0.005 for any other compute type.
  if (r.query_desc_dtype == OVRA_DTYPE_HALF) return r.compute_dtype == OVRA_DTYPE_FLOAT ? 0.003f : 0.005f;
  if (r.act_pref == OVRA_ACTIVATION_FAST) return 0.003f;
  // After validation, only float queries with a non-fast activation preference reach this point.
  // Decoder and packed calls get the tighter 1e-5, and the rest get 5e-5.
  if (r.is_decoder_mode || r.desc->is_pack_mode) return 1e-5f;
  return 5e-5f;
}

}  // namespace

// Writes one call into the record in a fixed order: handle, inputs with value ranges, outputs,
// parameters, comparison criteria, and then serialisation. The order of the rec calls is the order
// of the record.
void transformerAttentionGenCase(ovra_extra::gen_case::GenCaseScope& rec, const AttentionCaseRecord& r) {
  // When the scope is not recording, nothing is read from r, including the scratch descriptors
  // that are only created while recording.
  if (!rec) return;
  const ovraTransformerAttentionStruct* desc = r.desc;
  const int pe_type = static_cast<int>(desc->position_embedding_type);
  // Value ranges are passed as the upper bound, then the lower bound. An int8 key/value cache
  // records the full signed byte range [-128, 127]; otherwise the range is [0, 1].
  const double kv_hi = r.is_kvcache_quant ? 127.0 : 1.0, kv_lo = r.is_kvcache_quant ? -128.0 : 0.0;
  rec.handle(r.handle);
  rec.input("query", r.query, r.query_desc, 1.0, 0.0);
  rec.input("key", r.key, r.key_desc, kv_hi, kv_lo);
  rec.input("value", r.value, r.value_desc, kv_hi, kv_lo);
  if (r.is_decoder_mode) {
    // Index tensors use the "UNIFORM" range [-10, 10] with the trailing true flag, the same form
    // the length-vector mask uses below.
    rec.input("curr_idx", r.curr_idx, r.curr_idx_desc, 10.0, -10.0, "UNIFORM", true);
    rec.input("key_cache", r.key_cache, r.key_cache_desc, kv_hi, kv_lo);
    rec.input("value_cache", r.value_cache, r.value_cache_desc, kv_hi, kv_lo);
    // The best-beams table is recorded only when its descriptor was given; the decoder checks
    // accept a null descriptor and use beam 1 then.
    if (r.best_beams_cache_desc != nullptr)
      rec.input("best_beams", r.best_beams_cache, r.best_beams_cache_desc, 10.0, -10.0, "UNIFORM", true);
  } else if (desc->is_pack_mode || desc->mask_mode == OVRA_ATTN_MASK_N) {
    // Lengths: an integer vector, recorded with its values.
    rec.input("mask", r.mask, r.mask_desc, 10.0, -10.0, "UNIFORM", true);
  } else {
    // Every other mask mode, including causal and none, records the mask as floating data in [0,
    // 1].
    rec.input("mask", r.mask, r.mask_desc, 1.0, 0.0);
  }
  if (pe_type != 0) rec.input("pe_bias", desc->position_embedding_bias, desc->position_embedding_bias_desc, 1.0, 0.0);
  // For pe types 3 and 4 outside the decoder, the offsets go through the scratch descriptor, reset
  // here to a one-dimensional int32 array of extent 0, instead of the caller's descriptor.
  if ((pe_type == 3 || pe_type == 4) && !r.is_decoder_mode) {
    const int dims[1] = {0};
    ovraSetTensorDescriptor(r.token_offset_desc_gencase, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_INT32, 1, dims);
    ovraSetTensorDescriptorOnchipDataType(r.token_offset_desc_gencase, OVRA_DTYPE_INT32);
    rec.input("token_offset", desc->token_offset, r.token_offset_desc_gencase, 1.0, 0.0);
  } else if (pe_type != 0 && pe_type != 3 && pe_type != 4) {
    // Every other nonzero pe type records the caller's token_offset descriptor with its values.
    rec.input("token_offset", desc->token_offset, desc->token_offset_desc, 10.0, -10.0, "UNIFORM", true);
  }
  if (r.is_kvcache_quant) {
    // The key and value scales share one descriptor of shape [batch, max_decode_len], so it is set
    // once before both inputs.
    const int dims[2] = {r.batch, r.max_decode_len};
    ovra_extra::ovraCheck(ovraSetTensorDescriptor(r.cache_scale_desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, dims),
                          "ovraSetTensorDescriptor(cache_scale_desc, OVRA_LAYOUT_ARRAY, OVRA_DTYPE_FLOAT, 2, dims)",
                          __FILE__, __LINE__);
    rec.input("k_cache_scale", r.k_cache_scale, r.cache_scale_desc, 1.0, 0.0, "UNIFORM", true);
    rec.input("v_cache_scale", r.v_cache_scale, r.cache_scale_desc, 1.0, 0.0, "UNIFORM", true);
  }
  // Outputs go through data(false, ...) rather than input. output_qk is recorded only when the
  // descriptor asks for it.
  if (desc->output_qk) rec.data(false, "output_qk", r.output_qk, r.output_qk_desc, 1.0, 0.0);
  rec.data(false, "output", r.output, r.output_desc, 1.0, 0.0);

  const bool ntbc = desc->tensor_layout == OVRA_SEQDATA_NTBC;
  // head_first is true for every layout other than NTBC, including NBTC.
  rec.param("head_first", !ntbc);
  // Separate query and key/value head counts are recorded only for decoder calls in NTBC layout.
  if (r.is_decoder_mode && ntbc) {
    rec.param("q_heads", r.head_num_q);
    rec.param("kv_heads", r.head_num_kv);
  }
  rec.param("mask_mode", desc->mask_mode)
      .param("is_pack_mode", desc->is_pack_mode)
      .param("query_factor", desc->query_factor)
      .param("is_mul_factor_after_qk", desc->is_mul_factor_after_qk)
      .param("output_qk", desc->output_qk)
      .param("is_decoder_mode", r.is_decoder_mode)
      .param("compute_dtype", desc->compute_dtype == OVRA_DTYPE_INVALID ? 15 : static_cast<int>(desc->compute_dtype))
      .param("act_pref", desc->act_pref)
      .param("pack_max_seq_len", static_cast<int>(desc->packed_max_seq_len))
      .param("allow_tf32", static_cast<int>(desc->allow_tf32))
      .param("position_embedding_type ", desc->position_embedding_type);
  if (r.best_beams_cache_desc == nullptr) rec.param("contain_best_beam_cache", false);
  rec.param("is_kvcache_quant", r.is_kvcache_quant);
  if (r.is_quant) {
    const ovraTransformerAttentionQuantizeStruct* q = r.quant_desc;
    rec.param("softmax_out_pos", static_cast<int>(q->softmax_out_pos))
        .param("softmax_out_scale", q->softmax_out_scale)
        .param("qkv_out_pos", static_cast<int>(q->qkv_out_pos))
        .param("qkv_out_scale", q->qkv_out_scale)
        .param("use_qk_aftergemm", q->use_qk_aftergemm)
        .param("qk_aftergemm_pos", static_cast<int>(q->qk_aftergemm_pos))
        .param("qk_aftergemm_scale", q->qk_aftergemm_scale)
        .param("use_qkv_aftergemm", q->use_qkv_aftergemm)
        .param("qkv_aftergemm_pos", static_cast<int>(q->qkv_aftergemm_pos))
        .param("qkv_aftergemm_scale", q->qkv_aftergemm_scale)
        .param("quantize_matmul_sum_dtype", q->quantize_matmul_sum_dtype)
        .param("round_mode", q->round_mode);
  }
  const float t = threshold(r);
  // The one threshold from threshold() is passed as both the DIFF1 and the DIFF2 criterion.
  rec.testParam(true, true, false, t, t, 0.0f, -1.0f, -1.0f, -1.0f);
  rec.serialize();
}
