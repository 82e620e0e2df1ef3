#ifndef OVRA_EXTRA_CORE_ENV_TIME_H_
#define OVRA_EXTRA_CORE_ENV_TIME_H_
// Wall clock of the process (since the Unix epoch).
#include <cstdint>

namespace ovra_extra {
namespace platform {

class EnvTime {
 public:
  virtual ~EnvTime() = default;
  virtual uint64_t NowNanos() const = 0;
  virtual uint64_t NowMicros() const { return NowNanos() / 1000; }
  virtual uint64_t NowSeconds() const { return NowNanos() / 1000000000; }
  // The process-wide clock, created on first use and never destroyed.
  static EnvTime* Default();
};

class PosixEnvTime : public EnvTime {
 public:
  uint64_t NowNanos() const override;
};

}  // namespace platform
}  // namespace ovra_extra

#endif  // OVRA_EXTRA_CORE_ENV_TIME_H_
