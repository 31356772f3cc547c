#pragma once
// The simulated notification center under the name older tests know it by: it keeps every
// request, in order, in `requests`.

#include "SimulatedUserNotificationCenter.h"

namespace orbilane::testing {

using RecordingUserNotificationCenter = SimulatedUserNotificationCenter;

}  // namespace orbilane::testing
