/*
 * Turns status codes into their enum names, and turns a failed status into a logged message plus a
 * StatusError exception that carries that status.
 */
#include "core/util.h"

#include "core/logging.h"

namespace ovra_extra {

const char* ovraGetErrorString(ovraStatus_t status) {
  // The enum may be backed by an unsigned type; compare as a signed value.
  const int value = static_cast<int>(status);
  // A negative value matches no case, so it gets its own Error line before the unknown text.
  if (value < 0) {
    LOG_ERROR << " Check failed: status >= 0. ";
    return "OVRA_STATUS_UNKNOWN";
  }
  switch (value) {
    case OVRA_STATUS_SUCCESS: return "OVRA_STATUS_SUCCESS";
    case OVRA_STATUS_NOT_INITIALIZED: return "OVRA_STATUS_NOT_INITIALIZED";
    case OVRA_STATUS_ALLOC_FAILED: return "OVRA_STATUS_ALLOC_FAILED";
    case OVRA_STATUS_BAD_PARAM: return "OVRA_STATUS_BAD_PARAM";
    case OVRA_STATUS_INTERNAL_ERROR: return "OVRA_STATUS_INTERNAL_ERROR";
    case OVRA_STATUS_MISMATCH: return "OVRA_STATUS_MISMATCH";
    case OVRA_STATUS_EXECUTION_FAILED: return "OVRA_STATUS_EXECUTION_FAILED";
    case OVRA_STATUS_NOT_SUPPORTED: return "OVRA_STATUS_NOT_SUPPORTED";
    case OVRA_STATUS_NUMERICAL_OVERFLOW: return "OVRA_STATUS_NUMERICAL_OVERFLOW";
    default: return "OVRA_STATUS_UNKNOWN";
  }
}

void ovraCheck(ovraStatus_t status, const char* expression, const char* /*file*/, int /*line*/) {
  if (status == OVRA_STATUS_SUCCESS) return;
  // Example: ALLOC_FAILED from the expression foo() gives the text "OVRA_STATUS_ALLOC_FAILED in
  // foo()", quotes included; a NULL expression leaves the part after "in" empty.
  std::string text = "\"";
  text += ovraGetErrorString(status);
  text += " in ";
  text += expression != nullptr ? expression : "";
  text += "\"";
  LOG_ERROR << text;
  throw StatusError(status, text);
}

}  // namespace ovra_extra
