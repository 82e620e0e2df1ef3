#ifndef OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_HOST_FILTER_H_
#define OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_HOST_FILTER_H_
// Host layouts of the FFN weights (docs/kernels.md, "Transformer FFN",
// "Weight layouts"): the tiled model-shape layouts (setHostFilter and its
// row interleave reshape_blocks_3_12), the blocked general-matmul layout
// split over 16 cores, the integer helpers they share, and the reformat core
// that pads one part of both matrices and hands it to either layout.
//
// The exported functions return nothing, as callers of the layouts expect;
// each has a twin in ovra_extra::ffn that returns false when its host
// scratch could not be allocated (nothing is written through a failed
// allocation; the destination may then be partly written). The public
// reformat uses the twins and turns false into OVRA_STATUS_ALLOC_FAILED.
#include "kesh_types.h"
#include "ovra.h"

// Segment-transpose switch of the tiled layouts: only 0 differs from the rest.
typedef enum filterMode_t : int {
  FILTER_MODE_0 = 0,
  FILTER_MODE_1 = 1,
  FILTER_MODE_2 = 2,
  FILTER_MODE_3 = 3,
  FILTER_MODE_4 = 4,
} filterMode_t;

// ---- integer helpers ---------------------------------------------------------------------
// Smallest multiple of b not below a (b > 0; negative a rounds toward zero).
int align_up(int a, int b);
// a - a % b: largest multiple of b not above a for a >= 0.
int align_down(int a, int b);
// Part index of `parts` near-equal parts of `total`: the first total % parts
// parts get one more element.
void split_data(int total, int parts, int index, int& count, int& offset);

// ---- tiled layouts -------------------------------------------------------------------------
// dims: {matrices, K (row length), N (rows), column blocks, row blocks, split count}.
template <typename T>
void setHostFilter(T* dst, T* src, int* dims, bool transpose, filterMode_t mode, bool interleave);
// Rows g * 64 + i of each rows x cols matrix move to i * G + g (G = rows / 64).
template <typename T>
void reshape_blocks_3_12(T* dst, T* src, int n, int rows, int cols);

// ---- general-matmul layout -----------------------------------------------------------------
int getGeneralMatMulRowPad(int K);
int getGeneralMatMulColPad(int N);
template <typename T>
void setGeneralMatMulHostFilter(T* dst, T* src, int K, int N, T pad, bool transpose);

// ---- the reformat core ---------------------------------------------------------------------
// One part of both matrices: host-filter path (pad, then setHostFilter) or
// general-matmul path.
void reformatFilter(const void* inner_input, void* inner_output, const void* outer_input, void* outer_output,
                    ovraTensorDescriptor_t inner_desc, ovraTensorDescriptor_t outer_desc, int* inner_dims,
                    int* outer_dims, bool inner_trans, bool outer_trans, bool use_host_filter, bool interleave,
                    int hidden_size, int hidden_padded, int filter_size, int filter_padded, filterMode_t mode);

// In-place transpose of a row-major rows x cols host matrix of HALF, FLOAT,
// INT8 or INT16 elements (bytes moved, never converted); any other type, or
// a scratch buffer that cannot be had, leaves the data as it is.
void transposeEx(void* data, int rows, int cols, ovraDataType_t dtype);

namespace ovra_extra {
namespace ffn {

template <typename T>
bool setHostFilterChecked(T* dst, const T* src, const int* dims, bool transpose, filterMode_t mode, bool interleave);
template <typename T>
bool reshapeBlocksChecked(T* dst, const T* src, int n, int rows, int cols);
template <typename T>
bool setGeneralMatMulHostFilterChecked(T* dst, const T* src, int K, int N, T pad, bool transpose);
bool reformatFilterChecked(const void* inner_input, void* inner_output, const void* outer_input, void* outer_output,
                           ovraTensorDescriptor_t inner_desc, ovraTensorDescriptor_t outer_desc, const int* inner_dims,
                           const int* outer_dims, bool inner_trans, bool outer_trans, bool use_host_filter,
                           bool interleave, int hidden_size, int hidden_padded, int filter_size, int filter_padded,
                           filterMode_t mode);

}  // namespace ffn
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_KERNELS_TRANSFORMER_FFN_FFN_HOST_FILTER_H_
