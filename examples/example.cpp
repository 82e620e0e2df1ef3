// Logs the library's version through the library's logger.
#include "../core/context.h"
#include "../core/logging.h"

int main() {
  int major = 0, minor = 0, patch = 0;
  trelk__ovraExtraGetLibVersion(&major, &minor, &patch);
  LOG_INFO << "libovra_extra " << major << "." << minor << "." << patch;
  return 0;
}
