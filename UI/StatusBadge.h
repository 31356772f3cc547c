#pragma once
// The short status a device item of the status-bar menu carries after its name: battery,
// mobile network and signal, then the kinds of link, joined with " · ". For example a charging
// phone at 76 % on LTE with three bars linked over LAN and Bluetooth LE:
// "76%⚡ · 4G ••• · Wi-Fi · BT".

#include "Core/Link/LinkTypes.h"
#include "Services/BatteryStatusSource.h"
#include "Services/ConnectivityStatusSource.h"

#include <optional>
#include <set>
#include <string>

namespace orbilane {

struct DeviceStatus {
    bool reachable = false;
    std::set<LinkTransportKind> transports;
    std::optional<BatteryStatus> battery;
    std::optional<ConnectivityStatus> connectivity;
};

// "4G", "5G", "3G", "2G" for the network types phones report (exact, case-sensitive); none
// for any other.
std::optional<std::string> mobileNetworkLabel(const std::string& networkType);
// UTF-8; none when no part applies.
std::optional<std::string> statusBadgeText(const DeviceStatus& status);

}  // namespace orbilane
