// The launch a kernel runs in, for device code that needs its dimensions or
// the device's facts.
#include "device_code.h"

namespace ovra_extra {
namespace device {

namespace {
thread_local const KeshLaunchInfo* t_launch = nullptr;
const KeshLaunchInfo kNoLaunch = {{0, 0, 0}, VUSK_FUNC_TYPE_BLOCK, -1, 0, 0};
}  // namespace

void setCurrentLaunch(const KeshLaunchInfo* launch) { t_launch = launch; }

const KeshLaunchInfo& currentLaunch() { return t_launch ? *t_launch : kNoLaunch; }

}  // namespace device
}  // namespace ovra_extra
