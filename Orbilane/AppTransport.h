#pragma once
// What the application does with each of its three link providers (LAN, Bluetooth LE, relay):
// hand them the device manager, start them after launch, stop, start and restart them after a
// wake, and end them for good at termination.

#include <memory>

namespace orbilane {

class DeviceManager;

class AppTransport {
public:
    virtual ~AppTransport() = default;
    // The device manager becomes the provider's delegate (held weakly).
    virtual void setDeviceManager(const std::shared_ptr<DeviceManager>& manager) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void restart() = 0;
    // Ends the provider's threads and event loop; nothing starts it again.
    virtual void shutdown() = 0;
    // Registered with its server (the relay); the others never are.
    virtual bool isOnline() const { return false; }
};

}  // namespace orbilane
