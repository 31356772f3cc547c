#include "UI/StatusBadge.h"

#include <algorithm>
#include <vector>

namespace orbilane {

std::optional<std::string> mobileNetworkLabel(const std::string& networkType) {
    if (networkType == "LTE") return "4G";
    if (networkType == "5G") return "5G";
    if (networkType == "UMTS" || networkType == "CDMA2000" || networkType == "HSPA") return "3G";
    if (networkType == "GSM" || networkType == "CDMA" || networkType == "iDEN" || networkType == "EDGE") return "2G";
    return std::nullopt;
}

std::optional<std::string> statusBadgeText(const DeviceStatus& status) {
    std::vector<std::string> parts;
    if (status.battery) {
        parts.push_back(std::to_string(status.battery->currentCharge) + "%" +
                        (status.battery->isCharging ? "\u26A1" : ""));
    }
    if (status.connectivity) {
        std::string bars;
        if (status.connectivity->signalStrength < 1) {
            bars = "\u2715";
        } else {
            for (int i = 0; i < std::min(status.connectivity->signalStrength, 4); ++i) bars += "\u2022";
        }
        const auto label = mobileNetworkLabel(status.connectivity->networkType);
        parts.push_back(label ? *label + " " + bars : bars);
    }
    if (status.reachable) {
        if (status.transports.count(LinkTransportKind::lan)) parts.emplace_back("Wi-Fi");
        if (status.transports.count(LinkTransportKind::relay)) parts.emplace_back("Relay");
        if (status.transports.count(LinkTransportKind::bluetooth)) parts.emplace_back("BT");
    }
    if (parts.empty()) return std::nullopt;
    std::string badge = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) badge += " \u00B7 " + parts[i];
    return badge;
}

}  // namespace orbilane
