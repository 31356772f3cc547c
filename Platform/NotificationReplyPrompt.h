#pragma once
// Asks the user for the text of a reply, for notification servers without inline replies.

#include "Platform/UserNotificationCenter.h"

#include <functional>
#include <optional>
#include <string>

namespace orbilane {

class NotificationReplyPrompt {
public:
    virtual ~NotificationReplyPrompt() = default;
    // On the callback queue; `done` runs once there, with the text, or none when the user gave up.
    virtual void promptForReply(const UserNotificationRequest& request, const UserNotificationAction& action,
                                std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace orbilane
