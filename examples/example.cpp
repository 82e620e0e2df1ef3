// Logs the library's version through the library's logger.
#include "../core/logging.h"

int main() {
  LOG_INFO << "libovra_extra " << 1 << "." << 6 << "." << 1;
  return 0;
}
