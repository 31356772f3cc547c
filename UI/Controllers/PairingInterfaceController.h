#pragma once
// The entry points through which the rest of the program drives pairing windows: the
// application opens one when a peer asks to pair, and the device manager reports results
// through the PairingWindowPresenter interface. A peer's request also posts a desktop
// notification naming the device, which opens its window; it goes once the request is over.
// Keeps no state but the notification center; any thread may call showPairingWindow and
// updatePairingUI, the work happens on the main queue.

#include "Core/Devices/PairingWindowPresenter.h"
#include "Platform/UserNotificationCenter.h"

#include <memory>
#include <string>

namespace orbilane {

class Device;

class PairingInterfaceController final : public PairingWindowPresenter {
public:
    // The handler name a pairing request's notification carries in its user info.
    static constexpr const char* handlerName = "Orbilane.PairingRequest";
    // The user-info key of the device id.
    static constexpr const char* deviceIdKey = "deviceId";

    // Without a center no notification is posted.
    explicit PairingInterfaceController(std::shared_ptr<UserNotificationCenter> notifications = nullptr);

    // Opens the device's window in the incoming-request state, on the main queue, and posts
    // the request's notification.
    void showPairingWindow(const std::shared_ptr<Device>& device);

    // The notification's identifier for a device.
    static std::string notificationIdentifier(const std::string& deviceId);
    // The response to the notification: its click or its button brings the device's window
    // to the front. Main thread.
    static void handleNotificationResponse(const UserNotificationResponse& response);

    // PairingWindowPresenter; the first two on the main thread.
    std::optional<PairingState> pairingWindowState(const std::string& deviceId) override;
    void updatePairingWindowState(const std::string& deviceId, PairingState state) override;
    // On the main queue: success moves the device's window to success, failure closes it.
    void updatePairingUI(const std::string& deviceId, bool success) override;

private:
    void postRequestNotification(const std::shared_ptr<Device>& device);

    const std::shared_ptr<UserNotificationCenter> notifications_;
};

}  // namespace orbilane
