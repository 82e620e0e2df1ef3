/*
 * Builds one ovraConcateCache call for tests from a CacheShape. The constructor derives dims and
 * strides, allocates the device tensors, and copies their descriptors and pointers into the
 * argument fields that run passes on. Tests may overwrite any argument field before run; make
 * gives them descriptors the call keeps alive. fill seeds the contents and counts. reference then
 * reads the current device contents back and rebuilds the expected cache and counts on the host,
 * using the same strides. Prompt tensors exist only with with_prompt; otherwise their argument
 * fields stay null.
 */
#ifndef TESTS_KERNELS_CONCATE_CACHE_CONCATE_CACHE_TEST_UTIL_H_
#define TESTS_KERNELS_CONCATE_CACHE_CONCATE_CACHE_TEST_UTIL_H_
// One ovraConcateCache call built from a plain description: device tensors
// (optionally strided) with their descriptors, the arguments as passed (tests
// replace them), and the reference result of docs/kernels.md.
#include <memory>
#include <vector>

#include "kernels/pad2pack/seqpack_test_util.h"

namespace cache_test {

// The defaults are the shape most tests use. Several expected values elsewhere (argument ints,
// dump lines, stride numbers) are worked from them.
struct CacheShape {
  int layer = 2, batch = 2, beam = 2, heads = 2, head_size = 16;
  int context_len = 3, cache_len = 8, prompt_len = 2;
  bool with_prompt = true;
  ovraDataType_t dtype = OVRA_DTYPE_FLOAT;
  bool exchanged_context = false;  // context a [L, B, S, H, D] buffer viewed as [L, B, H, S, D]
  bool padded_cache = false;       // 4 unused elements after every cache row, one spare beam stride
};

// Element strides of packed dims.
inline std::vector<int64_t> packedStrides(const std::vector<int64_t>& dims) {
  // The last dim keeps stride 1. Each earlier stride is the next stride times the next dim. For
  // {2, 2, 2, 3, 16} this gives {192, 96, 48, 16, 1}.
  std::vector<int64_t> s(dims.size(), 1);
  // i starts at size - 1 and is decremented before use, so the first write is s[size - 2].
  for (size_t i = dims.size() - 1; i-- > 0;) s[i] = s[i + 1] * dims[i + 1];
  return s;
}

struct CacheCall {
  explicit CacheCall(const CacheShape& c) : shape(c) {
    const int64_t L = c.layer, B = c.batch, M = c.beam, H = c.heads, D = c.head_size;
    const int64_t Sc = c.context_len, Sk = c.cache_len, Sp = c.prompt_len;
    context_dims = {L, B, H, Sc, D};
    // With the default shape the exchanged strides are {192, 96, 16, 32, 1}. Head advances by D
    // and step by H * D, so the memory is ordered step before head while the dims stay [L, B, H,
    // S, D].
    context_strides = c.exchanged_context ? std::vector<int64_t>{B * Sc * H * D, Sc * H * D, D, H * D, 1}
                                          : packedStrides(context_dims);
    cache_dims = {L, B, M, H, Sk, D};
    if (c.padded_cache) {
      // With the defaults: row = 20, line = 160, beam = 2 * 160 + 8 = 328. This gives cache
      // strides {1312, 656, 328, 160, 20, 1}, with 4 gap elements per row and 8 per beam.
      const int64_t row = D + 4, line = Sk * row, beam = H * line + 8;
      cache_strides = {B * M * beam, M * beam, beam, line, row, 1};
    } else {
      cache_strides = packedStrides(cache_dims);
    }
    prompt_dims = {B, H, Sp, D};
    prompt_strides = packedStrides(prompt_dims);
    context = std::make_unique<seq_test::Tensor>(c.dtype, context_dims, OVRA_LAYOUT_ARRAY, context_strides);
    cache = std::make_unique<seq_test::Tensor>(c.dtype, cache_dims, OVRA_LAYOUT_ARRAY, cache_strides);
    // One int32 count per batch entry for the context and for the cache.
    context_token = std::make_unique<seq_test::Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
    cache_token = std::make_unique<seq_test::Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
    // The argument fields start as copies of the owning tensors' values, so a test can swap one
    // for a bad descriptor or pointer while the tensors still own the memory.
    context_desc = context->desc;
    cache_desc = cache->desc;
    context_token_desc = context_token->desc;
    cache_token_desc = cache_token->desc;
    context_ptr = context->ptr;
    cache_ptr = cache->ptr;
    context_token_ptr = context_token->ptr;
    cache_token_ptr = cache_token->ptr;
    if (c.with_prompt) {
      // The prompt is always packed; its strides come from packedStrides.
      prompt = std::make_unique<seq_test::Tensor>(c.dtype, prompt_dims);
      prompt_token = std::make_unique<seq_test::Tensor>(OVRA_DTYPE_INT32, std::vector<int64_t>{B});
      prompt_desc = prompt->desc;
      prompt_token_desc = prompt_token->desc;
      prompt_ptr = prompt->ptr;
      prompt_token_ptr = prompt_token->ptr;
    }
  }

  // A descriptor the call owns (for rows that replace one).
  ovraTensorDescriptor_t make(ovraDataType_t dtype, std::vector<int64_t> dims, std::vector<int64_t> strides = {}) {
    // The descriptor is kept in extra, so the returned handle stays valid as long as the CacheCall
    // does.
    extra.push_back(std::make_unique<seq_test::Descriptor>(dtype, std::move(dims), OVRA_LAYOUT_ARRAY,
                                                           std::move(strides)));
    return extra.back()->desc;
  }

  ovraStatus_t run(ovraHandle_t handle) const {
    // The arguments go in the order prompt, context, cache, each descriptor followed by its
    // pointer, then update_token and the workspace.
    return ovraConcateCache(handle, prompt_desc, prompt_ptr, prompt_token_desc, prompt_token_ptr, context_desc,
                            context_ptr, context_token_desc, context_token_ptr, cache_desc, cache_ptr,
                            cache_token_desc, cache_token_ptr, update_token, workspace, workspace_size);
  }

  // Random values in every tensor, counts that fit (cache, prompt, context).
  void fill(uint32_t seed, const std::vector<int>& cache_n, const std::vector<int>& prompt_n,
            const std::vector<int>& context_n) {
    // A fixed seed gives the same rand sequence, so each fill is reproducible.
    srand(seed);
    for (seq_test::Tensor* t : {context.get(), cache.get(), prompt.get()}) {
      // The prompt is null when the shape has no prompt.
      if (t == nullptr) continue;
      std::vector<double> v(t->elements());
      // Values lie in about [-10.03, 10.03]. They are rounded to the tensor's dtype so that the
      // host reference and the device results compare exactly.
      for (double& x : v) x = seq_test::roundTo(t->dtype, (rand() % 20001 - 10000) / 997.0);
      t->upload(v);
    }
    cache_token->uploadInts(cache_n);
    context_token->uploadInts(context_n);
    // Without a prompt tensor, prompt_n is ignored.
    if (prompt_token) prompt_token->uploadInts(prompt_n);
  }

  // The cache and counts the call must leave (docs/kernels.md), from the
  // tensors' current contents.
  void reference(std::vector<double>* cache_out, std::vector<int>* counts_out) const {
    const CacheShape& c = shape;
    *cache_out = cache->download();
    const std::vector<double> ctx = context->download();
    const std::vector<double> pmt = prompt ? prompt->download() : std::vector<double>();
    const std::vector<int> c0 = cache_token->downloadInts(), n = context_token->downloadInts();
    // Without a prompt every prompt count is 0, so pmt is never indexed.
    const std::vector<int> p = prompt_token ? prompt_token->downloadInts() : std::vector<int>(c.batch, 0);
    // The offset is the sum of index times stride. Example with the padded cache, {1, 0, 1, 0, 2,
    // 3}: 1312 + 328 + 40 + 3 = 1683.
    const auto at = [](const std::vector<int64_t>& st, std::initializer_list<int64_t> idx) {
      int64_t o = 0, i = 0;
      for (int64_t x : idx) o += x * st[i++];
      return o;
    };
    // Every beam of a batch entry gets the same prompt and context rows. Rows past the written
    // ones keep their old values.
    for (int l = 0; l < c.layer; ++l)
      for (int b = 0; b < c.batch; ++b)
        for (int m = 0; m < c.beam; ++m)
          for (int h = 0; h < c.heads; ++h)
            for (int j = 0; j < c.head_size; ++j) {
              // Prompt rows go at c0 + r, then context rows follow at c0 + p + r. For example,
              // cache 3, prompt 1, context 2 writes the prompt at step 3 and the context at steps
              // 4 and 5.
              for (int r = 0; r < p[b]; ++r)
                (*cache_out)[at(cache_strides, {l, b, m, h, c0[b] + r, j})] = pmt[at(prompt_strides, {b, h, r, j})];
              for (int r = 0; r < n[b]; ++r)
                (*cache_out)[at(cache_strides, {l, b, m, h, c0[b] + p[b] + r, j})] =
                    ctx[at(context_strides, {l, b, h, r, j})];
            }
    counts_out->resize(c.batch);
    // With update_token the count for that example becomes 3 + 1 + 2 = 6; without it the count
    // stays c0.
    for (int b = 0; b < c.batch; ++b) (*counts_out)[b] = c0[b] + (update_token ? n[b] + p[b] : 0);
  }

  // reference reads the shape and the stride vectors below, not the argument fields.
  CacheShape shape;
  std::vector<int64_t> context_dims, context_strides, cache_dims, cache_strides, prompt_dims, prompt_strides;
  std::unique_ptr<seq_test::Tensor> prompt, prompt_token, context, context_token, cache, cache_token;
  // Owns the descriptors made by make.
  std::vector<std::unique_ptr<seq_test::Descriptor>> extra;
  // Arguments as passed.
  ovraTensorDescriptor_t prompt_desc = nullptr, prompt_token_desc = nullptr, context_desc, context_token_desc,
                         cache_desc, cache_token_desc;
  const void *prompt_ptr = nullptr, *prompt_token_ptr = nullptr, *context_ptr, *context_token_ptr;
  void *cache_ptr, *cache_token_ptr;
  // When false, the expected counts keep their starting values.
  bool update_token = true;
  void* workspace = nullptr;
  size_t workspace_size = 0;
};

}  // namespace cache_test

#endif  // TESTS_KERNELS_CONCATE_CACHE_CONCATE_CACHE_TEST_UTIL_H_
