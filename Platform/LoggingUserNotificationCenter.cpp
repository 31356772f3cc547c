#include "Platform/LoggingUserNotificationCenter.h"

#include "Platform/Log.h"

namespace orbilane {

void LoggingUserNotificationCenter::add(const UserNotificationRequest& request) {
    Logger::ui().notice("Notification {}: {}{}{} - {}", request.identifier, request.title,
                        request.subtitle.empty() ? "" : " / ", request.subtitle, request.body);
}

}  // namespace orbilane
