#ifndef OVRA_EXTRA_API_API_IMPL_H_
#define OVRA_EXTRA_API_API_IMPL_H_
// Prototypes of the implementations behind the exported wrappers, one per row
// of the API table: trelk__<name> with the API's own parameter list. They
// have C linkage and are exported too; a direct call is not reported to a
// profiler. An operator's source includes this header and defines its
// trelk__ functions.
#include "ovra_extra.h"

extern "C" {
#define OVRA_API(row, ret, name, ...) OVRA_API_RET_##ret trelk__##name(OVRA_API_PARAM_LIST(__VA_ARGS__));
#include "ovra_extra/api_table.def"
#undef OVRA_API
}

#endif  // OVRA_EXTRA_API_API_IMPL_H_
