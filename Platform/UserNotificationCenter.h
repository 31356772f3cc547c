#pragma once
// Posting a desktop notification. The programs back it with freedesktop notifications over
// D-Bus; the core only builds requests.

#include <nlohmann/json.hpp>

#include <string>

namespace orbilane {

enum class InterruptionLevel { passive, active, timeSensitive, critical };

struct UserNotificationRequest {
    std::string identifier;
    std::string title;
    std::string subtitle;
    std::string body;
    std::string categoryIdentifier;
    nlohmann::json userInfo = nlohmann::json::object();
    bool defaultSound = false;
    InterruptionLevel interruptionLevel = InterruptionLevel::active;
};

class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;
    virtual void add(const UserNotificationRequest& request) = 0;
};

}  // namespace orbilane
