// Emulated base library: helpers (environment, folders, names, half values)
// and the library version.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

#include "emu_control.h"
#include "kesh_types.h"
#include "ovra.h"

namespace {
// The version triple that ovraGetLibVersion reports: 1.2.0 until emu::setBaseLibraryVersion
// replaces it.
int g_version[3] = {1, 2, 0};
}

namespace emu {
// Overwrites all three parts as given, with no range check, so negative or out-of-order values
// reach ovraGetLibVersion callers unchanged.
void setBaseLibraryVersion(int major, int minor, int patch) {
  g_version[0] = major;
  g_version[1] = minor;
  g_version[2] = patch;
}
}  // namespace emu

extern "C" ovraStatus_t ovraGetLibVersion(int* major, int* minor, int* patch) {
  // A single null out-pointer fails the whole call before anything is written, so the outputs are
  // either all set or all left untouched.
  if (!major || !minor || !patch) return OVRA_STATUS_BAD_PARAM;
  *major = g_version[0];
  *minor = g_version[1];
  *patch = g_version[2];
  return OVRA_STATUS_SUCCESS;
}

// Unset, empty or not a plain decimal number: the default.
uint64_t getUintEnvVar(const std::string& name, uint64_t default_value) {
  const char* v = std::getenv(name.c_str());
  if (!v || !*v) return default_value;
  // The digit scan rejects what strtoull alone would accept: a leading sign, spaces or a "0x"
  // prefix. For example, "-1" would otherwise wrap to the largest 64-bit value.
  for (const char* c = v; *c; ++c)
    if (*c < '0' || *c > '9') return default_value;
  // errno is cleared first so that a stale ERANGE left by an earlier call cannot reject a valid
  // number. "99999999999999999999" has 20 digits and exceeds 2^64-1, so it sets ERANGE and yields
  // the default.
  errno = 0;
  unsigned long long x = std::strtoull(v, nullptr, 10);
  return errno == ERANGE ? default_value : static_cast<uint64_t>(x);
}

std::string getStringEnvVar(const std::string& name, const std::string& default_value) {
  const char* v = std::getenv(name.c_str());
  // Unlike the numeric and boolean getters, a variable that is set but empty returns an empty
  // string, not the default.
  return v ? std::string(v) : default_value;
}

// Set: true for "1", "ON", "YES" or "TRUE" in any case, false otherwise.
bool getBoolEnvVar(const std::string& name, bool default_value) {
  const char* v = std::getenv(name.c_str());
  if (!v) return default_value;
  // Any other set value, the empty string included, gives false rather than the default; for
  // example "2" or "enable" both give false.
  return std::strcmp(v, "1") == 0 || strcasecmp(v, "on") == 0 || strcasecmp(v, "yes") == 0 ||
         strcasecmp(v, "true") == 0;
}

// Creates path and its missing parents (mode 0755). 0 on success, EEXIST (17)
// when the folder already exists, otherwise the errno of the failure (errno set).
int mkdirRecursive(const char* path) {
  // A null or empty path is refused with EINVAL, both returned and stored in errno.
  if (!path || !*path) {
    errno = EINVAL;
    return EINVAL;
  }
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st;
  // An existing path is checked before anything is created: a directory gives EEXIST, any other
  // file gives ENOTDIR. Because trailing slashes were trimmed to keep at least one character, "/"
  // stays "/" and ends here with EEXIST.
  if (stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) {
      errno = EEXIST;
      return EEXIST;
    }
    errno = ENOTDIR;
    return ENOTDIR;
  }
  for (size_t pos = p.find('/', 1); pos != std::string::npos; pos = p.find('/', pos + 1)) {
    std::string parent = p.substr(0, pos);
    // Parents that already exist are passed over. The first other failure stops the walk and
    // returns its errno, and any parents created before it are left in place.
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) return errno;
  }
  if (mkdir(p.c_str(), 0755) != 0) return errno;  // EEXIST here: created meanwhile by another thread
  return 0;
}

// The strings are static literals and must not be freed. Values outside the enumeration, such as
// 10 (the gap between INT64 and UINT32), map to "OVRA_DTYPE_UNKNOWN".
const char* getNameOfDataType(ovraDataType_t dtype) {
  switch (dtype) {
    case OVRA_DTYPE_INVALID: return "OVRA_DTYPE_INVALID";
    case OVRA_DTYPE_HALF: return "OVRA_DTYPE_HALF";
    case OVRA_DTYPE_FLOAT: return "OVRA_DTYPE_FLOAT";
    case OVRA_DTYPE_INT8: return "OVRA_DTYPE_INT8";
    case OVRA_DTYPE_INT16: return "OVRA_DTYPE_INT16";
    case OVRA_DTYPE_INT31: return "OVRA_DTYPE_INT31";
    case OVRA_DTYPE_INT32: return "OVRA_DTYPE_INT32";
    case OVRA_DTYPE_UINT8: return "OVRA_DTYPE_UINT8";
    case OVRA_DTYPE_BOOL: return "OVRA_DTYPE_BOOL";
    case OVRA_DTYPE_INT64: return "OVRA_DTYPE_INT64";
    case OVRA_DTYPE_DOUBLE: return "OVRA_DTYPE_DOUBLE";
    case OVRA_DTYPE_UINT16: return "OVRA_DTYPE_UINT16";
    case OVRA_DTYPE_UINT32: return "OVRA_DTYPE_UINT32";
    case OVRA_DTYPE_BFLOAT16: return "OVRA_DTYPE_BFLOAT16";
    case OVRA_DTYPE_UINT64: return "OVRA_DTYPE_UINT64";
    case OVRA_DTYPE_COMPLEX_HALF: return "OVRA_DTYPE_COMPLEX_HALF";
    case OVRA_DTYPE_COMPLEX_FLOAT: return "OVRA_DTYPE_COMPLEX_FLOAT";
    default: return "OVRA_DTYPE_UNKNOWN";
  }
}

// Every declared layout 0..10 has its own name; any other int gives "OVRA_LAYOUT_UNKNOWN".
const char* getNameOfTensorLayout(ovraTensorLayout_t layout) {
  switch (layout) {
    case OVRA_LAYOUT_NCHW: return "OVRA_LAYOUT_NCHW";
    case OVRA_LAYOUT_NHWC: return "OVRA_LAYOUT_NHWC";
    case OVRA_LAYOUT_HWCN: return "OVRA_LAYOUT_HWCN";
    case OVRA_LAYOUT_NDHWC: return "OVRA_LAYOUT_NDHWC";
    case OVRA_LAYOUT_ARRAY: return "OVRA_LAYOUT_ARRAY";
    case OVRA_LAYOUT_NCDHW: return "OVRA_LAYOUT_NCDHW";
    case OVRA_LAYOUT_TNC: return "OVRA_LAYOUT_TNC";
    case OVRA_LAYOUT_NTC: return "OVRA_LAYOUT_NTC";
    case OVRA_LAYOUT_NC: return "OVRA_LAYOUT_NC";
    case OVRA_LAYOUT_NLC: return "OVRA_LAYOUT_NLC";
    case OVRA_LAYOUT_NCL: return "OVRA_LAYOUT_NCL";
    default: return "OVRA_LAYOUT_UNKNOWN";
  }
}

// The signed argument is reinterpreted as its 16 raw bits. For example, -16384 is 0xC000: sign 1,
// exponent field 16, mantissa 0, which decodes to -2.0f.
float castHalfToFloat32(int16_t half_bits) { return kesh::halfBitsToFloat(static_cast<uint16_t>(half_bits)); }
