#pragma once
// Battery state both ways. The desktop's own charge goes to every set-up device that takes
// battery packets whenever the power sources change, and to any device that asks; each
// device's reports are kept for the tray's badge, and a device that reports a low battery
// raises a "Low Battery" notification for each new charge it reports while low. Main thread.

#include "Core/Devices/Service.h"
#include "Platform/PowerSource.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/Battery/BatteryPacket.h"
#include "Services/BatteryStatusSource.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orbilane {

class BatteryService final : public Service,
                             public BatteryStatusSource,
                             public std::enable_shared_from_this<BatteryService> {
    struct Passkey {};

public:
    static constexpr const char* notificationPrefix = "org.zentrovia.services.battery.";
    // At or below this, a falling charge (or the first reading) is a low-battery event.
    static constexpr std::int64_t thresholdValue = 15;
    // At or below this, any reading is.
    static constexpr std::int64_t criticalValue = 10;

    struct Status {
        std::int64_t currentCharge = 0;  // percent, as reported; not clamped
        bool isCharging = false;

        friend bool operator==(const Status&, const Status&) = default;
    };

    static std::shared_ptr<BatteryService> create(std::shared_ptr<UserNotificationCenter> center,
                                                  std::shared_ptr<PowerSource> powerSource);
    BatteryService(Passkey, std::shared_ptr<UserNotificationCenter> center, std::shared_ptr<PowerSource> powerSource);
    ~BatteryService() override;

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>& device) override;
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}

    // Read-only: the last valid report of each device, by device id.
    const std::map<std::string, Status>& statuses() const { return statuses_; }
    std::optional<BatteryStatus> batteryStatus(const std::string& deviceId) const override;

    bool isMonitoring() const { return monitoring_; }

    // The event of the desktop's report for `reading` after `last`.
    static BatteryPacket::ThresholdEvent thresholdEvent(const PowerReading& reading,
                                                        const std::optional<PowerReading>& last);

private:
    Result<void, BatteryError> handleRequest(const DataPacket& packet, const std::shared_ptr<Device>& device);
    Result<void, BatteryError> handleStatus(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void startMonitoring();
    void stopMonitoring();
    void powerSourceChanged();
    std::optional<PowerReading> readPowerSource();
    void showNotification(const std::shared_ptr<Device>& device, std::int64_t charge);
    void hideNotification(const std::string& deviceId);

    const std::shared_ptr<UserNotificationCenter> center_;
    const std::shared_ptr<PowerSource> powerSource_;
    std::map<std::string, Status> statuses_;
    std::vector<std::shared_ptr<Device>> devices_;
    bool monitoring_ = false;
    std::optional<PowerReading> lastBatteryStatus_;
    // The charge each device's notification was last shown for; dropped by the next report
    // that shows none.
    std::map<std::string, std::int64_t> notificationSentForPercentage_;
};

}  // namespace orbilane
