#ifndef OVRA_EXTRA_CORE_ATTN_PROJ_WORKSPACE_H_
#define OVRA_EXTRA_CORE_ATTN_PROJ_WORKSPACE_H_
// The attention projection's workspace rule, by which its own query and the
// composite operators that hold private projections (self-attention,
// encoder-decoder attention, encoder output) size it: the normalised input,
// input elements x the size of math_pre, for the pre-layernorm structures 2,
// 4 and 5; else 0. Formed in checked 64 bits (an input descriptor counts up
// to 2^63 elements): past INT64_MAX it does not fit, and each caller refuses
// that under its own line. A refused type size throws (ovraCheck). Host code.
#include <cstddef>
#include <cstdint>

#include "core/checked_product.h"
#include "core/util.h"
#include "ovra.h"
#include "ovra_extra.h"

namespace ovra_extra {

inline CheckedInt64 attnProjWorkspaceBytes(ovraTransformerLayernormResidualStructure_t structure,
                                           ovraDataType_t math_pre, uint64_t input_elements) {
  const unsigned s = static_cast<unsigned>(structure);
  if (s != 2 && s != 4 && s != 5) return 0;  // only a normalised input needs room
  size_t dtype_size = 0;
  ovraCheck(ovraGetSizeOfDataType(math_pre, &dtype_size),
            "ovraGetSizeOfDataType(attn_proj_desc->math_pre, &input_dtype_size)", __FILE__, __LINE__);
  return CheckedInt64::fromUnsigned(input_elements) * CheckedInt64::fromUnsigned(dtype_size);
}

}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_ATTN_PROJ_WORKSPACE_H_
