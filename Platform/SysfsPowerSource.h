#pragma once
// The desktop's battery on Linux: read from /sys/class/power_supply, watched through UPower.
// The first source in name order that gives a charge counts: its share from energy_now and
// energy_full, else from charge_now and charge_full, else its capacity; "Charging" in its
// status is charging. A peripheral's battery (scope "Device": a mouse, a headset) is skipped,
// and so is a source whose files are missing, unreadable, garbage or absurd (a full charge of
// 0 included). Mains adapters give no charge and are skipped that way.
//
// Changes come from UPower's PropertiesChanged signal of its display device on the system bus,
// handed to the main queue. Without the bus or UPower, a log line; monitoring stays off and
// reading still works.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/MainQueue.h"
#include "Platform/ObserverToken.h"
#include "Platform/PowerSource.h"

#include <filesystem>
#include <memory>
#include <string>

namespace orbilane {

class SysfsPowerSource final : public PowerSource {
public:
    static constexpr const char* defaultRoot = "/sys/class/power_supply";
    static constexpr const char* upowerService = "org.freedesktop.UPower";
    static constexpr const char* displayDevicePath = "/org/freedesktop/UPower/devices/DisplayDevice";

    // Empty bus address: the system bus. Null queue: MainQueue::main() when monitoring starts.
    explicit SysfsPowerSource(std::filesystem::path root = defaultRoot, std::string systemBusAddress = {},
                              std::shared_ptr<MainQueue> queue = nullptr);
    ~SysfsPowerSource() override;

    Result<std::optional<PowerReading>, std::string> read() override;
    bool startMonitoring(std::function<void()> onChange) override;
    void stopMonitoring() override;

private:
    const std::filesystem::path root_;
    const std::string busAddress_;
    const std::shared_ptr<MainQueue> queue_;
    std::shared_ptr<DBusConnection> bus_;
    ObserverToken subscription_;
};

}  // namespace orbilane
