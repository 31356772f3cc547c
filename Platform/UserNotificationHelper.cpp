#include "Platform/UserNotificationHelper.h"

namespace orbilane::UserNotificationHelper {

void show(UserNotificationCenter& center, const std::string& title, const std::optional<std::string>& subtitle,
          const std::string& body, bool sound, const std::string& identifier, NotificationUrgency urgency) {
    UserNotificationRequest request;
    request.identifier = identifier;
    request.title = title;
    if (subtitle) request.subtitle = *subtitle;
    request.body = body;
    request.defaultSound = sound;
    request.setUrgency(urgency);
    center.add(request);
}

}  // namespace orbilane::UserNotificationHelper
