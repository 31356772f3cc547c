#pragma once
// Opening the program again while it runs: the second start tells the running copy, which then
// acts as on a click of its launcher (App::reopen). A signal on the user's session bus naming the
// host's device id, the same id the single-instance lock is taken for, so a copy running with
// another home ignores it.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/ObserverToken.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orbilane {

class InstanceReopen {
public:
    static constexpr std::string_view interfaceName = "org.zentrovia.Orbilane";
    static constexpr std::string_view objectPath = "/org/zentrovia/Orbilane";
    static constexpr std::string_view member = "reopen";

    // Sends the request on the session bus and returns once the bus has taken it; false (logged)
    // when there is no session bus.
    static bool request(const std::string& hostDeviceId);

    // `handler` runs on `queue` for each request naming `hostDeviceId`, while the token lives.
    [[nodiscard]] static ObserverToken observe(DBusConnection& bus, const std::string& hostDeviceId,
                                               const std::shared_ptr<MainQueue>& queue,
                                               std::function<void()> handler);
};

}  // namespace orbilane
