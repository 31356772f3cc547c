#pragma once
// Which packet types stay off relay links. A relay link crosses the internet, so clipboard,
// notification and remote-input packets travel over it only when the user allows them.

#include "Platform/UserDefaults.h"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orbilane {

class RelayPolicy {
public:
    RelayPolicy() = delete;

    static constexpr const char* allowClipboardKey = "relayAllowClipboard";
    static constexpr const char* allowNotificationsKey = "relayAllowNotifications";
    static constexpr const char* allowRemoteInputKey = "relayAllowRemoteInput";

    static const std::set<std::string, std::less<>>& clipboardTypes();
    static const std::set<std::string, std::less<>>& notificationTypes();
    static const std::set<std::string, std::less<>>& remoteInputTypes();

    // Whether a packet of `type` for or from `deviceId` must stay off relay links. The settings
    // are read anew on every call, so a change applies to the next packet. Remote input passes
    // for a device with an active remote-display session.
    static bool blocks(std::string_view type, const std::optional<std::string>& deviceId,
                       const UserDefaults& settings);
    // The same with the program's standard settings.
    static bool blocks(std::string_view type, const std::optional<std::string>& deviceId);
};

// The device ids that have a running remote-display session or an open viewer. The remote
// display inserts and removes ids on the main queue; the relay policy reads them on the relay
// event-loop thread, so every access takes one lock.
class RemoteDisplaySessions {
public:
    RemoteDisplaySessions() = delete;

    static void insert(const std::string& deviceId);
    static void remove(const std::string& deviceId);
    static bool contains(const std::string& deviceId);
    static std::set<std::string> deviceIds();
};

}  // namespace orbilane
