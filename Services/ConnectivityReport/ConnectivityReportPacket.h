#pragma once
// "kdeconnect.connectivity_report" {"signalStrengths": {"<subscription id>": {"networkType",
// "signalStrength"}}} from a phone, and the request "kdeconnect.connectivity_report.request" {}.

#include "Core/Packets/DataPacket.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orbilane {

namespace ConnectivityReportPacket {

inline constexpr const char* type = "kdeconnect.connectivity_report";
inline constexpr const char* requestType = "kdeconnect.connectivity_report.request";

struct Report {
    std::string networkType;  // as the phone sent it
    std::int64_t signalStrength = 0;

    friend bool operator==(const Report&, const Report&) = default;
};

// A subscription id: an optional sign, then decimal digits only, within 64 bits.
std::optional<std::int64_t> parseSubscriptionId(std::string_view key);

// The entry of the smallest subscription id, when it is usable. Only that subscription counts:
// when its entry is unusable, or its key is not written in plain decimal ("01", "+1"), there is
// none, whatever the other subscriptions hold. Linear in the number of keys.
std::optional<Report> read(const DataPacket& packet);

DataPacket makeRequest();

}  // namespace ConnectivityReportPacket

}  // namespace orbilane
