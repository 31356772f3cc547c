#pragma once
// What the status-bar menu reads of the battery service: the last charge a device reported.
// The battery service implements it; the menu finds the first registered service that does.

#include <optional>
#include <string>

namespace orbilane {

struct BatteryStatus {
    int currentCharge = 0;  // percent
    bool isCharging = false;
};

class BatteryStatusSource {
public:
    virtual ~BatteryStatusSource() = default;
    // None until the device has reported.
    virtual std::optional<BatteryStatus> batteryStatus(const std::string& deviceId) const = 0;
};

}  // namespace orbilane
