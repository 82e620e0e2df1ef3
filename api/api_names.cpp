// The exported query of the API name table.
#include "api/api_names.h"

#include "api/hook.h"
#include "ovra_extra/profiling.h"

static_assert(ovra_extra::api::kApiNameCount == OVRA_EXTRA_API_NAME_COUNT, "name table length");

namespace ovra_extra {
namespace api {

const char* apiNameOf(int32_t row) noexcept { return kApiNames[row]; }

}  // namespace api
}  // namespace ovra_extra

extern "C" void trelkHooklibGetOVRA_EXTRANames(const char* const** table, uint64_t* count) {
  *table = ovra_extra::api::kApiNames;
  *count = ovra_extra::api::kApiNameCount;
}
