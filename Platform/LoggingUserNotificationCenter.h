#pragma once
// Stands in for the desktop's notifications until their D-Bus backend exists: every request is
// written to the log, so nothing the program wants to tell the user is lost silently.

#include "Platform/UserNotificationCenter.h"

namespace orbilane {

class LoggingUserNotificationCenter final : public UserNotificationCenter {
public:
    void add(const UserNotificationRequest& request) override;
};

}  // namespace orbilane
