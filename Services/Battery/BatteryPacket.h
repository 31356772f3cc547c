#pragma once
// "kdeconnect.battery" {"currentCharge", "isCharging", "thresholdEvent"} and
// "kdeconnect.battery.request" {"request": true}. A missing key reads as its default; a value
// that is neither a number nor a Boolean, or out of range, is the key's own error.

#include "Core/Packets/DataPacket.h"
#include "Core/Utils/Result.h"

#include <cstdint>
#include <optional>

namespace orbilane {

enum class BatteryError { wrongType, invalidRequestFlag, invalidChargingFlag, invalidCurrentCharge, invalidThresholdEvent };

const char* toString(BatteryError error);

namespace BatteryPacket {

inline constexpr const char* type = "kdeconnect.battery";
inline constexpr const char* requestType = "kdeconnect.battery.request";

enum class ThresholdEvent : std::int64_t { none = 0, batteryLow = 1 };

// Of a request; false when absent.
Result<bool, BatteryError> getRequestFlag(const DataPacket& packet);
// Percent, the fraction cut; none when absent (stored as 0).
Result<std::optional<std::int64_t>, BatteryError> getCurrentCharge(const DataPacket& packet);
Result<bool, BatteryError> getChargingFlag(const DataPacket& packet);
Result<ThresholdEvent, BatteryError> getThresholdEvent(const DataPacket& packet);

DataPacket make(std::int64_t currentCharge, bool isCharging, ThresholdEvent event);
DataPacket makeRequest();

}  // namespace BatteryPacket

}  // namespace orbilane
