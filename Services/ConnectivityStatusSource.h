#pragma once
// What the status-bar menu reads of the connectivity report service: the mobile network a
// device last reported. The service implements it; the menu finds the first registered
// service that does.

#include <optional>
#include <string>

namespace orbilane {

struct ConnectivityStatus {
    std::string networkType;  // as the phone reports it ("LTE", "5G", "GSM", ...)
    int signalStrength = 0;
};

class ConnectivityStatusSource {
public:
    virtual ~ConnectivityStatusSource() = default;
    // None until the device has reported.
    virtual std::optional<ConnectivityStatus> connectivityStatus(const std::string& deviceId) const = 0;
};

}  // namespace orbilane
