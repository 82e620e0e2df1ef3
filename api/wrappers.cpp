// The exported wrappers: one per row of the API table.
#include "api/wrapper.h"

#define OVRA_API(row, ret, name, ...) OVRA_API_DEFINE_WRAPPER(row, ret, name, __VA_ARGS__)
#include "ovra_extra/api_table.def"
#undef OVRA_API
