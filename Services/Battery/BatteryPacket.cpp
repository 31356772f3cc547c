#include "Services/Battery/BatteryPacket.h"

#include "Core/Utils/Json.h"

namespace orbilane {

const char* toString(BatteryError error) {
    switch (error) {
        case BatteryError::wrongType: return "wrongType";
        case BatteryError::invalidRequestFlag: return "invalidRequestFlag";
        case BatteryError::invalidChargingFlag: return "invalidChargingFlag";
        case BatteryError::invalidCurrentCharge: return "invalidCurrentCharge";
        case BatteryError::invalidThresholdEvent: return "invalidThresholdEvent";
    }
    return "unknown";
}

namespace BatteryPacket {

namespace {

// The value under `key`; null when the body has no such key.
const Json* find(const DataPacket& packet, const char* key) {
    if (!packet.body.is_object()) return nullptr;
    auto found = packet.body.find(key);
    return found == packet.body.end() ? nullptr : &*found;
}

Result<bool, BatteryError> readFlag(const DataPacket& packet, const char* expectedType, const char* key,
                                    BatteryError error) {
    if (packet.type != expectedType) return unexpected(BatteryError::wrongType);
    const Json* value = find(packet, key);
    if (!value) return false;
    auto flag = jsonFlag(*value);
    if (!flag) return unexpected(error);
    return *flag;
}

// A number or Boolean with its fraction cut; none when absent.
Result<std::optional<std::int64_t>, BatteryError> readInteger(const DataPacket& packet, const char* key,
                                                              BatteryError error) {
    if (packet.type != type) return unexpected(BatteryError::wrongType);
    const Json* value = find(packet, key);
    if (!value) return std::optional<std::int64_t>();
    auto number = jsonNumberCountingBool(*value);
    if (!number) return unexpected(error);
    auto integer = number->integerPart();
    if (!integer) return unexpected(error);
    return std::optional<std::int64_t>(*integer);
}

}  // namespace

Result<bool, BatteryError> getRequestFlag(const DataPacket& packet) {
    return readFlag(packet, requestType, "request", BatteryError::invalidRequestFlag);
}

Result<std::optional<std::int64_t>, BatteryError> getCurrentCharge(const DataPacket& packet) {
    return readInteger(packet, "currentCharge", BatteryError::invalidCurrentCharge);
}

Result<bool, BatteryError> getChargingFlag(const DataPacket& packet) {
    return readFlag(packet, type, "isCharging", BatteryError::invalidChargingFlag);
}

Result<ThresholdEvent, BatteryError> getThresholdEvent(const DataPacket& packet) {
    auto value = readInteger(packet, "thresholdEvent", BatteryError::invalidThresholdEvent);
    if (!value) return unexpected(value.error());
    switch (value->value_or(0)) {
        case 0: return ThresholdEvent::none;
        case 1: return ThresholdEvent::batteryLow;
        default: return unexpected(BatteryError::invalidThresholdEvent);
    }
}

DataPacket make(std::int64_t currentCharge, bool isCharging, ThresholdEvent event) {
    return DataPacket(type, Json{{"currentCharge", currentCharge},
                                 {"isCharging", isCharging},
                                 {"thresholdEvent", static_cast<std::int64_t>(event)}});
}

DataPacket makeRequest() { return DataPacket(requestType, Json{{"request", true}}); }

}  // namespace BatteryPacket

}  // namespace orbilane
