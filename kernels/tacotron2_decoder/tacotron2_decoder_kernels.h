#ifndef OVRA_EXTRA_KERNELS_TACOTRON2_DECODER_TACOTRON2_DECODER_KERNELS_H_
#define OVRA_EXTRA_KERNELS_TACOTRON2_DECODER_TACOTRON2_DECODER_KERNELS_H_
// Host launch stub of the Tacotron 2 decoder kernel (defined with its device
// code in tacotron2_decoder_union4_device.cpp; what it computes:
// docs/kernels.md), and the model's fixed sizes.
#include "core/launch_stub.h"
#include "ovra.h"

namespace ovra_extra {
namespace tacotron2 {

constexpr int kMelBins = 80;         // mel frame
constexpr int kPrenet = 256;         // prenet width
constexpr int kLstm = 1024;          // units of each LSTM
constexpr int kGates = 4 * kLstm;    // rows of each LSTM's weights
constexpr int kContext = 512;        // attention context (encoder output width)
constexpr int kAttention = 128;      // attention space
constexpr int kFilters = 32;         // location convolution: filters,
constexpr int kTaps = 31;            // taps
constexpr int kChannels = 2;         // and input channels (attention, attention_cum)
constexpr int kLstm1Input = kPrenet + kContext;  // 768
constexpr int kLstm2Input = kLstm + kContext;    // 1536, also the projections' input

}  // namespace tacotron2
}  // namespace ovra_extra

// memory and mask are only read; every other tensor is passed writable.
#define OVRA_TACOTRON2_DECODER_PARAMS                                                                                \
  (const void* memory, const void* mask, void* attention, void* attention_cum, void* attention_context,              \
   void* decoder_input, void* lstm1_hidden, void* lstm1_cell, void* lstm2_hidden, void* lstm2_cell,                  \
   void* processed_memory, void* prenet0_weight, void* prenet1_weight, void* lstm1_input_weights,                    \
   void* lstm1_hidden_weights, void* lstm1_bias, void* lstm2_input_weights, void* lstm2_hidden_weights,              \
   void* lstm2_bias, void* attention_query_weight, void* attention_conv_weight, void* attention_full_weight,         \
   void* attention_out_weight, void* prj_mel_weight, void* prj_mel_bias, void* prj_gate_weight, void* prj_gate_bias, \
   void* output_mel, void* output_lengths, ovraDataType_t data_type, ovraDataType_t weight_type, int batch,          \
   int seq_len, int max_frame_len, float dropout_rate, int auto_stop)
#define OVRA_TACOTRON2_DECODER_ARGS                                                                                  \
  memory, mask, attention, attention_cum, attention_context, decoder_input, lstm1_hidden, lstm1_cell, lstm2_hidden,  \
      lstm2_cell, processed_memory, prenet0_weight, prenet1_weight, lstm1_input_weights, lstm1_hidden_weights,       \
      lstm1_bias, lstm2_input_weights, lstm2_hidden_weights, lstm2_bias, attention_query_weight,                     \
      attention_conv_weight, attention_full_weight, attention_out_weight, prj_mel_weight, prj_mel_bias,             \
      prj_gate_weight, prj_gate_bias, output_mel, output_lengths, data_type, weight_type, batch, seq_len,            \
      max_frame_len, dropout_rate, auto_stop
void QDXTacotron2Decoder OVRA_TACOTRON2_DECODER_PARAMS;

#endif  // OVRA_EXTRA_KERNELS_TACOTRON2_DECODER_TACOTRON2_DECODER_KERNELS_H_
