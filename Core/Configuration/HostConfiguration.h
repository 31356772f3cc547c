#pragma once
// What the identity-packet builder and the transports read of the host's settings.

#include "Core/Configuration/DeviceType.h"

#include <set>
#include <string>

namespace orbilane {

class HostConfiguration {
public:
    virtual ~HostConfiguration() = default;
    virtual std::string hostDeviceName() const = 0;
    virtual DeviceType hostDeviceType() const = 0;
    virtual std::string hostDeviceId() const = 0;
    virtual std::set<std::string> incomingCapabilities() const = 0;
    virtual std::set<std::string> outgoingCapabilities() const = 0;
};

}  // namespace orbilane
