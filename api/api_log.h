#ifndef OVRA_EXTRA_API_API_LOG_H_
#define OVRA_EXTRA_API_API_LOG_H_
// The entry layer's few log lines (never on the normal call path). They are
// written from places that must not throw, so a failure to log is dropped.
#include "core/logging.h"

namespace ovra_extra {
namespace api {

inline void logApiError(const char* text) noexcept {
  try {
    LOG_ERROR << text;
  } catch (...) {
  }
}

inline void logApiWarning(const char* text) noexcept {
  try {
    LOG_WARNING << text;
  } catch (...) {
  }
}

}  // namespace api
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_API_API_LOG_H_
