#pragma once
// System wake on Linux: logind's PrepareForSleep signal on the system bus, whose argument is
// true as the machine goes to sleep and false once it has woken up again. Only the wake is
// reported. Any client of the system bus may send that signal; the worst a forged one does
// here is make the transports restart.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/ObserverToken.h"
#include "Platform/Result.h"

#include <functional>
#include <memory>
#include <string>

namespace orbilane {

class LogindSleepMonitor {
public:
    static constexpr const char* service = "org.freedesktop.login1";
    static constexpr const char* path = "/org/freedesktop/login1";
    static constexpr const char* interface = "org.freedesktop.login1.Manager";
    static constexpr const char* member = "PrepareForSleep";

    // Connects to the system bus (or to `busAddress` when it is not empty) and calls `onWake`
    // on `queue` after each wake. Fails when there is no bus to connect to.
    static Result<std::unique_ptr<LogindSleepMonitor>, DBusError> start(std::shared_ptr<MainQueue> queue,
                                                                        std::function<void()> onWake,
                                                                        const std::string& busAddress = {});
    ~LogindSleepMonitor();
    LogindSleepMonitor(const LogindSleepMonitor&) = delete;
    LogindSleepMonitor& operator=(const LogindSleepMonitor&) = delete;

private:
    LogindSleepMonitor() = default;

    std::shared_ptr<DBusConnection> bus_;
    ObserverToken subscription_;
};

}  // namespace orbilane
