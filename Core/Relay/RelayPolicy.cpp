#include "Core/Relay/RelayPolicy.h"

namespace orbilane {

namespace {

using TypeSet = std::set<std::string, std::less<>>;

bool allowed(const UserDefaults& settings, const char* key) { return settings.boolean(key).value_or(false); }

struct Sessions {
    std::mutex mutex;
    std::set<std::string> ids;
};

Sessions& sessions() {
    // Never destroyed, like the type sets: relay threads may ask while the process exits.
    static auto* const instance = new Sessions;
    return *instance;
}

}  // namespace

const TypeSet& RelayPolicy::clipboardTypes() {
    static const auto* const types = new TypeSet{"kdeconnect.clipboard", "kdeconnect.clipboard.connect"};
    return *types;
}

const TypeSet& RelayPolicy::notificationTypes() {
    static const auto* const types = new TypeSet{"kdeconnect.notification", "kdeconnect.notification.request",
                                                 "kdeconnect.notification.reply", "kdeconnect.notification.action"};
    return *types;
}

const TypeSet& RelayPolicy::remoteInputTypes() {
    static const auto* const types = new TypeSet{"kdeconnect.mousepad.request", "kdeconnect.mousepad.echo",
                                                 "kdeconnect.mousepad.keyboardstate", "kdeconnect.presenter"};
    return *types;
}

bool RelayPolicy::blocks(std::string_view type, const std::optional<std::string>& deviceId,
                         const UserDefaults& settings) {
    if (clipboardTypes().contains(type)) return !allowed(settings, allowClipboardKey);
    if (notificationTypes().contains(type)) return !allowed(settings, allowNotificationsKey);
    if (remoteInputTypes().contains(type)) {
        if (deviceId && RemoteDisplaySessions::contains(*deviceId)) return false;
        return !allowed(settings, allowRemoteInputKey);
    }
    return false;
}

bool RelayPolicy::blocks(std::string_view type, const std::optional<std::string>& deviceId) {
    return blocks(type, deviceId, *UserDefaults::standard());
}

void RemoteDisplaySessions::insert(const std::string& deviceId) {
    std::lock_guard lock(sessions().mutex);
    sessions().ids.insert(deviceId);
}

void RemoteDisplaySessions::remove(const std::string& deviceId) {
    std::lock_guard lock(sessions().mutex);
    sessions().ids.erase(deviceId);
}

bool RemoteDisplaySessions::contains(const std::string& deviceId) {
    std::lock_guard lock(sessions().mutex);
    return sessions().ids.contains(deviceId);
}

std::set<std::string> RemoteDisplaySessions::deviceIds() {
    std::lock_guard lock(sessions().mutex);
    return sessions().ids;
}

}  // namespace orbilane
