#pragma once
// The contract of a device service: which packet types it takes and sends, per-device set-up
// and clean-up, and the actions it offers. The same service objects serve every device.
// Devices are only named here, so a service's header stays free of links, sockets and TLS.

#include "Core/Devices/DeviceDataPacketHandler.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class Device;
class Service;

// One action a service offers for one device now.
struct ServiceAction {
    static constexpr const char* defaultGroup = "default";

    int id = 0;
    std::string group = defaultGroup;
    std::string title;
    std::string description;
    std::shared_ptr<Service> service;
    std::shared_ptr<Device> device;

    // Runs the action while the device is paired; otherwise nothing.
    void perform() const;
};

class Service : public DeviceDataPacketHandler {
public:
    // "org.zentrovia.services." + the service's name; keys its settings.
    virtual std::string id() const = 0;
    virtual const std::set<std::string>& incomingCapabilities() const = 0;
    virtual const std::set<std::string>& outgoingCapabilities() const = 0;
    virtual void setup(const std::shared_ptr<Device>& device) = 0;
    virtual void cleanup(const std::shared_ptr<Device>& device) = 0;
    virtual std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) = 0;
    virtual void performAction(int actionId, const std::shared_ptr<Device>& device) = 0;
    // What the user should know about what an offered action runs now (a running session's
    // trouble), shown beside it; empty: nothing.
    virtual std::string actionNotice(int /*actionId*/, const std::shared_ptr<Device>& /*device*/) const { return {}; }
};

}  // namespace orbilane
