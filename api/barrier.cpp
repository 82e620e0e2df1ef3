// Exception barrier of the exported wrappers.
#include <exception>
#include <new>

#include "api/api_log.h"
#include "api/wrapper.h"
#include "core/util.h"

namespace ovra_extra {
namespace api {

namespace {

// Writes "[api] what: detail" as one line. Building that line can itself throw, for example when
// memory is exhausted; the fallback then logs only the static text of what.
void logFailure(const char* api, const char* what, const char* detail) noexcept {
  try {
    LOG_ERROR << "[" << api << "] " << what << ": " << detail;
  } catch (...) {
    logApiError(what);  // no memory left even for the whole message
  }
}

}  // namespace

// Must run inside a catch handler, since the bare throw rethrows the exception being handled.
// std::bad_alloc is caught before std::exception because it derives from it; anything unrecognised
// becomes OVRA_STATUS_INTERNAL_ERROR.
ovraStatus_t statusOfCurrentException(const char* api) noexcept {
  try {
    throw;
  } catch (const std::bad_alloc& e) {
    logFailure(api, "host allocation failed", e.what());
    return OVRA_STATUS_ALLOC_FAILED;
  } catch (const StatusError& e) {
    logFailure(api, "failed", e.what());
    return e.status();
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
