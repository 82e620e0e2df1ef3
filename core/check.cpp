/*
 * Formats the Error line that the runtime-call check macros log, with the failing file's path
 * trimmed to the project root. The root is this file's own compile-time path with its known tail
 * "core/check.cpp" removed.
 */
#include "core/check.h"

#include <cstring>

namespace ovra_extra {
namespace internal {

namespace {
// This file is <root>/core/check.cpp; its own path gives the root.
constexpr const char kThisFile[] = __FILE__;
constexpr const char kThisFromRoot[] = "core/check.cpp";
}  // namespace

const char* sourcePath(const char* file) {
  if (file == nullptr) return "";
  const size_t this_len = sizeof(kThisFile) - 1;
  const size_t tail_len = sizeof(kThisFromRoot) - 1;
  if (this_len < tail_len || std::strcmp(kThisFile + this_len - tail_len, kThisFromRoot) != 0) return file;
  const size_t root_len = this_len - tail_len;
  // With root "/src/p/", "/src/p/kernels/x/x.cpp" becomes "kernels/x/x.cpp". A relative build
  // (empty root) or a path outside the root is returned unchanged.
  if (root_len > 0 && std::strncmp(file, kThisFile, root_len) == 0) return file + root_len;
  return file;
}

void logRuntimeCallFailure(const char* file, int line, int code, const char* error_text, const char* call_text) {
  LOG_ERROR << "[" << sourcePath(file) << ":" << line << "] VUSK error, code=" << code << "("
            << (error_text != nullptr ? error_text : "") << ") \"" << call_text << "\" ";
}

}  // namespace internal
}  // namespace ovra_extra
