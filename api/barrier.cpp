// Exception barrier of the exported wrappers.
#include <exception>
#include <new>
#include <string>

#include "api/api_log.h"
#include "api/wrapper.h"

namespace ovra_extra {
namespace api {

namespace {

void logFailure(const char* api, const char* what, const char* detail) noexcept {
  try {
    std::string line = std::string("[") + api + "] " + what;
    if (detail != nullptr && *detail != 0) line += std::string(": ") + detail;
    logApiError(line.c_str());
  } catch (...) {
    logApiError(what);  // no memory left even for the message
  }
}

}  // namespace

ovraStatus_t statusOfCurrentException(const char* api) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    logFailure(api, "host allocation failed", e.what());
    return OVRA_STATUS_ALLOC_FAILED;
  } catch (const std::exception& e) {
    logFailure(api, "internal error", e.what());
    return OVRA_STATUS_INTERNAL_ERROR;
  } catch (...) {
    logFailure(api, "internal error", "unknown exception");
    return OVRA_STATUS_INTERNAL_ERROR;
  }
}

}  // namespace api
}  // namespace ovra_extra
