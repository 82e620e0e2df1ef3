#ifndef KELM_HOOKLIB_H_
#define KELM_HOOKLIB_H_
// The profiling block the driver offers through its export table
// ("jxTrelkGetHooklibSharedData"). The driver, a profiler and every reporting
// library in the process share it. All values are native little-endian.
//
//   block + 0                     prefix (8 bytes)
//   block + header_offset         header (header_size bytes)
//   block + header_offset + header_size + d * entry_size
//                                 entry of domain d
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Name under which jxGetExportFunction hands out the block accessor.
#define JX_HOOKLIB_SHARED_DATA_EXPORT "jxTrelkGetHooklibSharedData"

// The accessor: stores the block's address into *block.
typedef void (*JXhooklibGetSharedDataFn)(void** block);

// The block starts with this prefix (the header and entries follow where it
// says).
typedef struct HookSharedBlock {
  uint16_t header_offset;  // distance from the block's start to the header
  uint16_t header_size;    // header bytes; the domain entries follow directly
  uint16_t entry_size;     // bytes of one domain entry
  uint8_t layout_version;  // reporting libraries register only in version 6 or more
  uint8_t reserved;
} HookSharedBlock;

// Header, at block + header_offset. Full size 72 bytes.
typedef struct HookSharedHeader {
  uint16_t version;  // profiler; subscriber lanes need 6 or more
  uint16_t reserved;
  uint32_t single_in_flight;  // reporting libraries, atomically: calls inside the single callback
  void* single_callback;      // profiler: the single callback (an ApiCallbackFunc)
  uint64_t in_flight_lanes;   // reporting libraries, atomically: four 16-bit counters, lane s for slot s
  uint64_t correlation;       // reporting libraries, atomically: last correlation id handed out
  uint64_t enable_lanes;      // profiler: bit 16*s enables subscriber slot s
  void* subscribers[4];       // profiler: subscriber callbacks, slots 0 to 3
} HookSharedHeader;

#define JX_HOOKLIB_HDR_VERSION 0
#define JX_HOOKLIB_HDR_SINGLE_IN_FLIGHT 4
#define JX_HOOKLIB_HDR_SINGLE_CALLBACK 8
#define JX_HOOKLIB_HDR_IN_FLIGHT_LANES 16
#define JX_HOOKLIB_HDR_CORRELATION 24
#define JX_HOOKLIB_HDR_ENABLE_LANES 32
#define JX_HOOKLIB_HDR_SUBSCRIBERS 40
#define JX_HOOKLIB_HDR_FULL_SIZE 72

// Domain entry, packed (the 8-byte fields are not aligned). Full size 36 bytes.
#pragma pack(push, 1)
typedef struct HookDomainEntry {
  uint16_t version;  // library: 6
  uint8_t present;   // library: 1
  uint8_t reserved;
  const char* const* names;           // library: its API name table
  uint64_t name_count;                // library: rows of the table
  const uint8_t* api_masks;           // profiler: per profiler API index, bit s enables slot s
  const char* const* profiler_names;  // profiler: its API names, ended by a null address
} HookDomainEntry;
#pragma pack(pop)

#define JX_HOOKLIB_ENTRY_VERSION 0
#define JX_HOOKLIB_ENTRY_PRESENT 2
#define JX_HOOKLIB_ENTRY_NAMES 4
#define JX_HOOKLIB_ENTRY_NAME_COUNT 12
#define JX_HOOKLIB_ENTRY_API_MASKS 20
#define JX_HOOKLIB_ENTRY_PROFILER_NAMES 28
#define JX_HOOKLIB_ENTRY_FULL_SIZE 36

// Emulation control (tests and tools only; a real driver has no such calls).
// Capacity of the emulated block in bytes.
size_t jxEmuHooklibCapacity(void);
// The emulated block's address.
void* jxEmuHooklibBlock(void);
// Clears the whole block and writes a new prefix. Returns 0, or -1 when the
// geometry does not fit the block with room for 16 domain entries.
int jxEmuHooklibReset(uint16_t header_offset, uint16_t header_size, uint16_t entry_size, uint8_t layout_version);
// Whether the export table hands out the accessor (1, the default) and whether
// the accessor returns the block (1, the default) or null (0).
void jxEmuHooklibSetOffered(int export_offered, int block_offered);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // KELM_HOOKLIB_H_
