// Transformer attention: the tile search of the flash family.
#include "core/logging.h"
#include "core/runtime/device.h"
#include "kernels/transformer_attention/transformer_attention.h"

namespace rt = ovra_extra::runtime;

// Scans tile_k down from 1024 in steps of 64 and keeps the first, largest tile whose PRAM, SRAM
// and LRAM estimates fit the device. When no tile fits, or the element size is outside 1..64, tile
// is left untouched. The caller starts it at {0, 0} and treats tile_q 0 as failure.
void searchTile(ovraHandle_t handle, AttnTileInfo& tile, int head_size, ovraAttentionMaskMode_t mask_mode,
                ovraActivationPreference_t act_pref, ovraDataType_t dtype,
                ovraTransformerAttentionPositionEmbeddingType_t pe_type) {
  const int64_t d = ovra_extra::attention::elementSize(dtype);
  if (d <= 0 || d > 64) return;
  JXdevice device = 0;
  ovraGetDevice(handle, &device);
  const int64_t N = rt::getLramSizeInBytes(device), S = rt::getSramSizeInBytes(device);
  const int64_t W = rt::getPramSizeInBytes(device);
  const int64_t hs = head_size;
  // tile_q is fixed by the head size (128 for 64, otherwise 64); only tile_k is searched.
  const int64_t tile_q = hs == 64 ? 128 : 64;
  // Elements in 64 bytes, and a size rounded up to them.
  const int64_t u = 64 / d;
  // For example, d = 2 gives u = 32, so units(48) = 64 and units(96) = 96.
  auto units = [u](int64_t x) { return (x + u - 1) / u * u; };
  const int64_t hsu = units(hs);
  const int64_t causal_extra = hs == 64 ? 65536 : 16384;
  const int pe = static_cast<int>(pe_type);
  for (int64_t tile_k = 1024; tile_k >= 64; tile_k -= 64) {
    const int64_t tku = units(tile_k), thu = units(tile_k / 2);
    const int64_t pram = (hsu + 2 * thu) * tile_q * d;
    int64_t sram = d * (8 * tile_q * hs + 4 * thu * hsu + 4 * tile_k * hs) + (pe == 3 || pe == 4 ? d * 8 * tile_k * tile_q : 0);
    int64_t lram = tile_q * (4 * tku + 20) + 8 * tile_q * hs + d * (tile_k * hs + tile_k + 2 * thu * hsu);
    // Each mask mode adds its own buffers to both memories; modes not listed add nothing.
    switch (mask_mode) {
      case OVRA_ATTN_MASK_CAUSAL:
        sram += causal_extra;
        lram += causal_extra;
        break;
      case OVRA_ATTN_MASK_NT:
      case OVRA_ATTN_MASK_NTT:
      case OVRA_ATTN_MASK_NHTT:
        sram += 8 * tile_q * tile_k * d + (mask_mode == OVRA_ATTN_MASK_NT ? 2 * tile_k * d : 0);
        lram += 4 * tile_q * tile_k;
        break;
      case OVRA_ATTN_MASK_N:
        sram += 8 * (tile_q + 1);
        lram += 4 * (tile_q + 1);
        break;
      default:
        break;
    }
    // Any preference other than high precision costs 4·tile_q·tile_k more LRAM bytes.
    if (act_pref != OVRA_ACTIVATION_HIGH_PRECISION) lram += 4 * tile_q * tile_k;
    // 65536 bytes of SRAM and 24576 of LRAM are held back, while PRAM may be filled completely.
    if (pram <= W && sram <= S - 65536 && lram <= N - 24576) {
      tile.tile_q = static_cast<int32_t>(tile_q);
      tile.tile_k = static_cast<int32_t>(tile_k);
      VLOG(7) << "use_hp_active: " << static_cast<int>(act_pref)
              << ", causal_mask: " << (mask_mode == OVRA_ATTN_MASK_CAUSAL ? 1 : 0) << "\n tile_q is: " << tile_q
              << ", tile_k is: " << tile_k;
      return;
    }
  }
}
