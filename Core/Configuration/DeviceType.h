#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

enum class DeviceType { Unknown, Desktop, Laptop, Phone, Tablet, TV };

// "unknown", "desktop", "laptop", "phone", "tablet", "tv": the texts of packets and records.
inline const char* toString(DeviceType type) {
    switch (type) {
        case DeviceType::Unknown: return "unknown";
        case DeviceType::Desktop: return "desktop";
        case DeviceType::Laptop: return "laptop";
        case DeviceType::Phone: return "phone";
        case DeviceType::Tablet: return "tablet";
        case DeviceType::TV: return "tv";
    }
    return "unknown";
}

inline std::optional<DeviceType> deviceTypeFromString(std::string_view text) {
    for (auto type : {DeviceType::Unknown, DeviceType::Desktop, DeviceType::Laptop, DeviceType::Phone,
                      DeviceType::Tablet, DeviceType::TV}) {
        if (text == toString(type)) return type;
    }
    return std::nullopt;
}

// The host type as stored in the preferences: 0 desktop … 4 tv, anything else unknown.
inline DeviceType deviceTypeFromHostIndex(long long index) {
    switch (index) {
        case 0: return DeviceType::Desktop;
        case 1: return DeviceType::Laptop;
        case 2: return DeviceType::Phone;
        case 3: return DeviceType::Tablet;
        case 4: return DeviceType::TV;
        default: return DeviceType::Unknown;
    }
}

}  // namespace orbilane
