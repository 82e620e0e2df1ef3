#ifndef OVRA_EXTRA_API_API_LOG_H_
#define OVRA_EXTRA_API_API_LOG_H_
// The entry layer's few log lines (never on the normal call path).
#include <cstdio>

namespace ovra_extra {
namespace api {

// Interim until the core logger lands on main.
inline void logApiError(const char* text) noexcept { std::fprintf(stdout, "[OVRA] [Error]: %s\n", text); }
inline void logApiWarning(const char* text) noexcept { std::fprintf(stdout, "[OVRA] [Warning]: %s\n", text); }

}  // namespace api
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_API_API_LOG_H_
