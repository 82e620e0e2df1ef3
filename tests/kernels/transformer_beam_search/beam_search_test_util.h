/*
 * Holds the state tensors of one beam search and turns them into the argument set of a step call.
 * Search builds every tensor from batch, beam and seq_len, creates and configures the search
 * descriptor in its constructor, and destroys it in its destructor. args() copies the handle, that
 * descriptor and each tensor's descriptor and pointer into an Args, and Args::run() forwards them
 * unchanged to ovraTransformerBeamSearch. An Args only borrows those pointers, so it must not
 * outlive the Search that produced it.
 */
#ifndef TESTS_KERNELS_TRANSFORMER_BEAM_SEARCH_BEAM_SEARCH_TEST_UTIL_H_
#define TESTS_KERNELS_TRANSFORMER_BEAM_SEARCH_BEAM_SEARCH_TEST_UTIL_H_
// Beam-search tests: the state tensors of one search and the 24 arguments of
// a step, which check tables change one at a time.
#include <memory>
#include <vector>

#include "tests/kernels/transformer_fc_topk/decoding_test_util.h"

namespace beam_test {

using decoding_test::Tensor;

// The 24 arguments of ovraTransformerBeamSearch.
struct Args {
  // Fields are in call order: args() fills them by position, so reordering them here would
  // silently pair the wrong descriptors and pointers.
  ovraHandle_t handle;
  ovraTransformerBeamSearchDescriptor_t desc;
  ovraTensorDescriptor_t indices_desc;
  const void* indices;
  ovraTensorDescriptor_t log_probs_desc;
  const void* log_probs;
  ovraTensorDescriptor_t nframe_desc;
  void* nframe;
  ovraTensorDescriptor_t alive_seq_desc;
  void* alive_seq;
  ovraTensorDescriptor_t alive_lp_desc;
  void* alive_lp;
  ovraTensorDescriptor_t finished_seq_desc;
  void* finished_seq;
  ovraTensorDescriptor_t scores_desc;
  void* scores;
  ovraTensorDescriptor_t flags_desc;
  void* flags;
  ovraTensorDescriptor_t best_desc;
  void* best;
  ovraTensorDescriptor_t latest_desc;
  void* latest;
  ovraTensorDescriptor_t cont_desc;
  void* cont;

  ovraStatus_t run() const {
    return ovraTransformerBeamSearch(handle, desc, indices_desc, indices, log_probs_desc, log_probs, nframe_desc, nframe,
                                     alive_seq_desc, alive_seq, alive_lp_desc, alive_lp, finished_seq_desc,
                                     finished_seq, scores_desc, scores, flags_desc, flags, best_desc, best, latest_desc,
                                     latest, cont_desc, cont);
  }
};

// The tensors of a search of batch x beam hypotheses of seq_len tokens.
struct Search {
  // With rank3 the candidate tensors are shaped {batch, beam, 2}, otherwise {batch, 2 * beam}.
  // Batch 2, beam 4 gives {2, 4, 2} or {2, 8}, which is 16 elements either way.
  Search(int batch_, int beam_, int seq_len_, ovraDataType_t state, int vocab, int eos, float alpha, int topk_mode,
         bool rank3 = true)
      : batch(batch_),
        beam(beam_),
        seq_len(seq_len_),
        indices(OVRA_DTYPE_FLOAT, rank3 ? std::vector<int64_t>{batch_, beam_, 2} : std::vector<int64_t>{batch_, 2 * beam_}),
        log_probs(OVRA_DTYPE_FLOAT, rank3 ? std::vector<int64_t>{batch_, beam_, 2} : std::vector<int64_t>{batch_, 2 * beam_}),
        nframe(OVRA_DTYPE_INT32, {1}),
        alive_seq(OVRA_DTYPE_INT32, {batch_, beam_, seq_len_}),
        alive_lp(state, {batch_, beam_}),
        finished_seq(OVRA_DTYPE_INT32, {batch_, beam_, seq_len_}),
        scores(state, {batch_, beam_}),
        flags(OVRA_DTYPE_BOOL, {batch_, beam_}),
        best(OVRA_DTYPE_INT8, {batch_, beam_}),
        latest(OVRA_DTYPE_INT32, {batch_, beam_}),
        cont(OVRA_DTYPE_BOOL, {batch_}) {
    // EXPECT records a failed create or set and lets construction go on.
    EXPECT_EQ(ovraCreateTransformerBeamSearchDescriptor(&desc), OVRA_STATUS_SUCCESS);
    EXPECT_EQ(ovraSetTransformerBeamSearchDescriptor_v2(desc, 2, alpha, eos, vocab, topk_mode, 0), OVRA_STATUS_SUCCESS);
  }
  // Runs even if creation failed, with desc still at its nullptr default.
  ~Search() { ovraDestroyTransformerBeamSearchDescriptor(desc); }

  Args args(ovraHandle_t handle) const {
    return {handle,         desc,          indices.desc,   indices.ptr,   log_probs.desc, log_probs.ptr,
            nframe.desc,    nframe.ptr,    alive_seq.desc, alive_seq.ptr, alive_lp.desc,  alive_lp.ptr,
            finished_seq.desc, finished_seq.ptr, scores.desc, scores.ptr,  flags.desc,     flags.ptr,
            best.desc,      best.ptr,      latest.desc,    latest.ptr,    cont.desc,      cont.ptr};
  }

  // Declared before the tensors, so they are initialised first, matching the constructor's
  // initialiser order.
  int batch, beam, seq_len;
  Tensor indices, log_probs, nframe, alive_seq, alive_lp, finished_seq, scores, flags, best, latest, cont;
  // Starts as nullptr and is filled by the create call in the constructor body.
  ovraTransformerBeamSearchDescriptor_t desc = nullptr;
};

constexpr const char* kKernel = "_Z24qdxTransformerBeamSearchiiiiifbPviPiS_S0_S_PbPfS2_PaS0_S1_14ovraDataType_t";

}  // namespace beam_test

#endif  // TESTS_KERNELS_TRANSFORMER_BEAM_SEARCH_BEAM_SEARCH_TEST_UTIL_H_
