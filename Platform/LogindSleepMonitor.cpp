#include "Platform/LogindSleepMonitor.h"

#include "Platform/Log.h"

namespace orbilane {

Result<std::unique_ptr<LogindSleepMonitor>, DBusError> LogindSleepMonitor::start(std::shared_ptr<MainQueue> queue,
                                                                                 std::function<void()> onWake,
                                                                                 const std::string& busAddress) {
    auto opened = busAddress.empty() ? DBusConnection::openSystemBus() : DBusConnection::openAddress(busAddress);
    if (!opened) return unexpected(opened.error());
    std::unique_ptr<LogindSleepMonitor> monitor(new LogindSleepMonitor());
    monitor->bus_ = std::move(opened).value();
    monitor->subscription_ = monitor->bus_->subscribe(
        {service, path, interface, member}, std::move(queue), [onWake = std::move(onWake)](const DBusSignal& signal) {
            auto sleeping = readDBusArgs<bool>(signal.args);
            if (!sleeping) {
                Logger::general().error("PrepareForSleep without a boolean argument; ignored");
                return;
            }
            if (std::get<0>(*sleeping)) {
                Logger::general().info("The system is going to sleep");
                return;
            }
            Logger::general().notice("The system woke up");
            onWake();
        });
    // The rule is in place once a later call is answered: no wake after start() is missed.
    (void)monitor->bus_->callSync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId"});
    return monitor;
}

LogindSleepMonitor::~LogindSleepMonitor() {
    subscription_.reset();
    if (bus_) bus_->close();
}

}  // namespace orbilane
