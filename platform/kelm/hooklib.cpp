// The driver's export table and the profiling block it offers.
#include <atomic>
#include <cstring>

#include "kelm.h"
#include "kelm_hooklib.h"

// Each assertion ties a struct to the byte offsets the header publishes, so code that reads the
// block through the structs and code that reads it through the raw offset macros see the same
// fields. The prefix comes to 8 bytes because its three uint16_t fields and two uint8_t fields
// leave no padding.
static_assert(sizeof(HookSharedBlock) == 8, "prefix layout");
static_assert(sizeof(HookSharedHeader) == JX_HOOKLIB_HDR_FULL_SIZE, "header layout");
static_assert(offsetof(HookSharedHeader, single_callback) == JX_HOOKLIB_HDR_SINGLE_CALLBACK, "header layout");
static_assert(offsetof(HookSharedHeader, enable_lanes) == JX_HOOKLIB_HDR_ENABLE_LANES, "header layout");
static_assert(offsetof(HookSharedHeader, subscribers) == JX_HOOKLIB_HDR_SUBSCRIBERS, "header layout");
static_assert(sizeof(HookDomainEntry) == JX_HOOKLIB_ENTRY_FULL_SIZE, "entry layout");
static_assert(offsetof(HookDomainEntry, api_masks) == JX_HOOKLIB_ENTRY_API_MASKS, "entry layout");
static_assert(offsetof(HookDomainEntry, profiler_names) == JX_HOOKLIB_ENTRY_PROFILER_NAMES, "entry layout");

namespace {

// Every geometry that writePrefix accepts must fit here together with kDomainSlots domain entries.
constexpr size_t kBlockCapacity = 4096;
constexpr int kDomainSlots = 16;

// The block lives for the whole process, like the real driver's.
alignas(64) unsigned char g_block[kBlockCapacity];
// Both flags start at 1, so the export and the block are offered until jxEmuHooklibSetOffered
// changes them.
std::atomic<int> g_export_offered{1};
std::atomic<int> g_block_offered{1};

bool writePrefix(uint16_t header_offset, uint16_t header_size, uint16_t entry_size, uint8_t layout_version) {
  // The sum is done in size_t so the uint16_t fields cannot wrap. The default geometry needs 8 +
  // 72 + 36 * 16 = 656 bytes. On rejection the block keeps its old contents.
  const size_t end = size_t{header_offset} + header_size + size_t{entry_size} * kDomainSlots;
  if (end > kBlockCapacity) return false;
  // Clearing first means no header or entry bytes left by an earlier geometry survive at the new
  // offsets.
  std::memset(g_block, 0, sizeof(g_block));
  HookSharedBlock prefix{header_offset, header_size, entry_size, layout_version, 0};
  std::memcpy(g_block, &prefix, sizeof(prefix));
  return true;
}

// Default geometry: header right after the prefix, full-size header and entries.
[[maybe_unused]] const bool g_default_block = writePrefix(8, JX_HOOKLIB_HDR_FULL_SIZE, JX_HOOKLIB_ENTRY_FULL_SIZE, 6);

// A null out-pointer does nothing. When the block is withdrawn, *block keeps whatever the caller
// stored there.
void getHooklibSharedData(void** block) {
  if (block == nullptr) return;
  // The acquire load pairs with the release store in jxEmuHooklibSetOffered.
  if (g_block_offered.load(std::memory_order_acquire) != 0) *block = g_block;
}

}  // namespace

// A null argument, any other name or a withdrawn export returns 1 and leaves *fn unwritten.
extern "C" JXresult jxGetExportFunction(const char* name, void** fn) {
  if (name == nullptr || fn == nullptr) return 1;
  if (std::strcmp(name, JX_HOOKLIB_SHARED_DATA_EXPORT) == 0 && g_export_offered.load(std::memory_order_acquire) != 0) {
    *fn = reinterpret_cast<void*>(&getHooklibSharedData);
    return 0;
  }
  return 1;
}

extern "C" size_t jxEmuHooklibCapacity(void) { return kBlockCapacity; }

extern "C" void* jxEmuHooklibBlock(void) { return g_block; }

extern "C" int jxEmuHooklibReset(uint16_t header_offset, uint16_t header_size, uint16_t entry_size,
                                 uint8_t layout_version) {
  return writePrefix(header_offset, header_size, entry_size, layout_version) ? 0 : -1;
}

// The two flags are stored separately, so a concurrent reader may see the new export flag together
// with the old block flag.
extern "C" void jxEmuHooklibSetOffered(int export_offered, int block_offered) {
  g_export_offered.store(export_offered != 0 ? 1 : 0, std::memory_order_release);
  g_block_offered.store(block_offered != 0 ? 1 : 0, std::memory_order_release);
}
