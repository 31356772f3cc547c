#pragma once
// Posts a plain notification in one call: no category, no user info, no image, so the
// presenter shows it with sound, list and banner and routes none of its responses. The
// program uses it for notices of its own (a share hand-off's outcome, a reply not sent).

#include "Platform/UserNotificationCenter.h"

#include <optional>
#include <string>

namespace orbilane {

namespace UserNotificationHelper {

// The subtitle only when given; the default sound when `sound`; a failure is not reported.
void show(UserNotificationCenter& center, const std::string& title, const std::optional<std::string>& subtitle,
          const std::string& body, bool sound, const std::string& identifier, NotificationUrgency urgency);

}  // namespace UserNotificationHelper

}  // namespace orbilane
