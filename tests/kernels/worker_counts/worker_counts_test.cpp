// The operators built on the device's matrix products (attention projection,
// attention, feed-forward, FFN, cross-attention) write the same bytes at
// every worker count, float and half, from a few rows to long sequences: a
// result must not depend on the CPUs of the machine that computes it.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovra.h"
#include "ovra_extra.h"
#include "support/device_tensor.h"
#include "support/worker_counts.h"
#include "tests/kernels/transformer_attention/attention_test_util.h"
#include "tests/kernels/transformer_attn_proj/attn_proj_test_util.h"
#include "tests/kernels/transformer_enc_dec_attn/enc_dec_test_util.h"
#include "tests/kernels/transformer_feed_forward/ff_test_util.h"
#include "tests/kernels/transformer_ffn/ffn_test_util.h"
#include "vusk.h"

namespace {

using ovra_test::DeviceTensor;

// Rows of the input with a hidden size: each shape's products are large
// enough to be cut into tiles, the longest at a modest width to stay quick.
struct Shape {
  int rows, hidden;
};
constexpr Shape kShapes[] = {{16, 512}, {64, 256}, {300, 128}, {2048, 64}};
constexpr ovraDataType_t kTypes[] = {OVRA_DTYPE_FLOAT, OVRA_DTYPE_HALF};

std::string describe(const char* op, ovraDataType_t t, const Shape& s) {
  return std::string(op) + (t == OVRA_DTYPE_HALF ? " half" : " float") + ", " + std::to_string(s.rows) + " rows, hidden " +
         std::to_string(s.hidden);
}

class WorkerCounts : public ovra_test::DeviceTest {
 protected:
  // Runs the call at every worker count, its outputs poisoned before each
  // run, and expects their bytes to be those of one worker each time.
  void expectSameBytes(const std::function<ovraStatus_t()>& call, const std::vector<const DeviceTensor*>& outs,
                       const std::string& what) {
    SCOPED_TRACE(what);
    vuskQueue_t queue = nullptr;
    ASSERT_EQ(ovraGetQueue(handle, &queue), OVRA_STATUS_SUCCESS);
    std::vector<unsigned char> first;
    ovra_test::atEachWorkerCount([&](int workers) {
      for (const DeviceTensor* out : outs) ASSERT_EQ(vuskMemset(out->ptr, 0xff, out->bytes()), vuskSuccess);
      ASSERT_EQ(call(), OVRA_STATUS_SUCCESS);
      ASSERT_EQ(vuskQueueSync(queue), vuskSuccess);
      std::vector<unsigned char> bytes;
      for (const DeviceTensor* out : outs) {
        std::vector<unsigned char> part(out->bytes());
        ASSERT_EQ(vuskMemcpy(part.data(), out->ptr, part.size(), VUSK_MEM_TRANS_DIR_DEV2HOST), vuskSuccess);
        bytes.insert(bytes.end(), part.begin(), part.end());
      }
      if (workers == ovra_test::kWorkerCounts[0]) {
        first = bytes;
        return;
      }
      size_t differ = 0;
      for (size_t i = 0; i < bytes.size(); ++i) differ += bytes[i] != first[i];
      EXPECT_EQ(differ, 0u) << "bytes of " << bytes.size() << " that differ from one worker's";
    });
  }
};

TEST_F(WorkerCounts, AttentionProjection) {
  for (ovraDataType_t t : kTypes)
    for (const Shape& s : kShapes) {
      attn_proj_test::AttnProjCall c;
      c.in = c.w = c.out = c.math = t;
      c.batch = 1;
      c.seq = s.rows;
      c.input_size = c.hidden = s.hidden;
      const attn_proj_test::AttnProjArgs a(c);
      expectSameBytes([&] { return a.run(handle); }, {a.t_out[0].get(), a.t_out[1].get(), a.t_out[2].get()},
                      describe("attention projection", t, s));
    }
}

// Self-attention of `rows` tokens, two heads of 64: at 2048 tokens the block
// products are cut into tiles.
TEST_F(WorkerCounts, Attention) {
  for (ovraDataType_t t : kTypes)
    for (const Shape& s : kShapes) {
      attn_test::EncoderCall c;
      c.dtype = t;
      c.batch = 1;
      c.heads_q = c.heads_kv = 2;
      c.seq_q = c.seq_kv = s.rows;
      c.head_size = 64;
      c.make(handle);
      expectSameBytes([&] { return c.run(); }, {c.out.get()}, describe("attention", t, s));
    }
}

TEST_F(WorkerCounts, FeedForward) {
  for (ovraDataType_t t : kTypes)
    for (const Shape& s : kShapes) {
      ff_test::FfCase c;
      c.data = c.compute = t;
      c.batch = 1;
      c.seq = s.rows;
      c.hidden = s.hidden;
      c.filter_size = 4 * s.hidden;
      const ff_test::FfArgs a(c, handle);
      expectSameBytes([&] { return a.run(handle); }, {a.t_output.get()}, describe("feed-forward", t, s));
    }
}

TEST_F(WorkerCounts, Ffn) {
  for (ovraDataType_t t : kTypes)
    for (const Shape& s : kShapes) {
      ffn_test::FfnSpec layer;
      layer.in = layer.w = t;
      layer.batch = 1;
      layer.seq = s.rows;
      layer.hidden = s.hidden;
      layer.filter = 4 * s.hidden;
      const ffn_test::FfnCall c(layer);
      expectSameBytes([&] { return c.run(handle); }, {c.t_output.get()}, describe("FFN", t, s));
    }
}

// Decoder rows attending to 64 encoder positions, heads of 64 (one at the
// narrowest).
TEST_F(WorkerCounts, CrossAttention) {
  for (ovraDataType_t t : kTypes)
    for (const Shape& s : kShapes) {
      encdec_test::Layer l;
      l.dtype = l.wtype = t;
      l.batch = 1;
      l.dec_seq = s.rows;
      l.heads = s.hidden / 64;
      l.head_size = 64;
      l.enc_len = 64;
      const encdec_test::Call c(l);
      expectSameBytes([&] { return c.with(handle).run(); }, {&c.out}, describe("cross-attention", t, s));
    }
}

}  // namespace
