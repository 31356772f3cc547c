#pragma once
// The registry of device services, in registration order, with their per-device enablement.
// Main thread.

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/Service.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class ServiceManager : public CapabilitiesDataSource {
public:
    ServiceManager() = default;

    // Unions over every registered service; they go into the host's identity packet.
    std::set<std::string> incomingCapabilities() const override;
    std::set<std::string> outgoingCapabilities() const override;

    const std::vector<std::shared_ptr<Service>>& services() const { return services_; }
    const std::shared_ptr<ServicesConfiguration>& configuration() const { return configuration_; }
    void setConfiguration(std::shared_ptr<ServicesConfiguration> configuration) {
        configuration_ = std::move(configuration);
    }

    // Disabled only by an explicit false for the device, or by the default when the device has
    // no value of its own. Without a configuration everything is enabled.
    bool isEnabled(const Service& service, const std::string& deviceId) const;
    // A device id of none sets the default for all devices. Does not touch running services.
    void setEnabled(bool enabled, const Service& service, const std::optional<std::string>& deviceId);

    template <typename T>
    std::shared_ptr<T> service() const {
        for (const auto& candidate : services_) {
            if (auto typed = std::dynamic_pointer_cast<T>(candidate)) return typed;
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<Service>> servicesSupportingIncomingCapabilities(
        const std::set<std::string>& packetTypes) const;
    std::vector<std::shared_ptr<Service>> servicesSupportingOutgoingCapabilities(
        const std::set<std::string>& packetTypes) const;

    void add(std::shared_ptr<Service> service);
    // Sets up every service enabled for the device and cleans up every other one.
    void setup(const std::shared_ptr<Device>& device);
    // Cleans up every service, enabled or not.
    void cleanup(const std::shared_ptr<Device>& device);

private:
    std::vector<std::shared_ptr<Service>> services_;
    std::shared_ptr<ServicesConfiguration> configuration_;
};

namespace StableHashing {
// SHA-256 of the text's UTF-8 bytes as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view text);
}  // namespace StableHashing

}  // namespace orbilane
