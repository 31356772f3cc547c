#pragma once
// What a link reads of the configuration: the host settings, the host identity and the
// records of known devices.

#include "Core/Configuration/Certificate.h"
#include "Core/Configuration/HostConfiguration.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class DeviceConfiguration;

class ConnectionConfiguration : public virtual HostConfiguration {
public:
    virtual std::optional<Identity> hostCertificate() const = 0;
    virtual std::shared_ptr<DeviceConfiguration> deviceConfig(const std::string& deviceId) const = 0;
    virtual std::vector<std::shared_ptr<DeviceConfiguration>> knownDeviceConfigs() const = 0;
};

}  // namespace orbilane
