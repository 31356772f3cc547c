#pragma once
// Tests a device's connection both ways: a ping from the device shows a short notification,
// withdrawn 5 s later; the action "Test Connection" pings the device. A burst of pings from one
// device shows one at a time, at most one a second, each in place of the one before: the
// latest one always shows. Main thread.

#include "Core/Devices/Service.h"
#include "Services/BurstLimiter.h"
#include "Platform/MainQueue.h"
#include "Platform/UserNotificationCenter.h"

#include <chrono>
#include <memory>
#include <string>

namespace orbilane {

class PingService final : public Service, public std::enable_shared_from_this<PingService> {
    struct Passkey {};

public:
    static constexpr const char* notificationPrefix = "org.zentrovia.services.ping.";
    static constexpr std::chrono::seconds notificationLifetime{5};
    static constexpr BurstLimiter::Limits burstLimits{1, std::chrono::seconds(1)};

    // A null queue: MainQueue::main().
    static std::shared_ptr<PingService> create(std::shared_ptr<UserNotificationCenter> center,
                                               std::shared_ptr<MainQueue> queue = nullptr);
    PingService(Passkey, std::shared_ptr<UserNotificationCenter> center, std::shared_ptr<MainQueue> queue);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>&) override {}
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

private:
    void showNotification(const DataPacket& packet, const std::shared_ptr<Device>& device);

    const std::shared_ptr<UserNotificationCenter> center_;
    const std::shared_ptr<MainQueue> queue_;
    BurstLimiter bursts_;
};

}  // namespace orbilane
