#include "UI/Controllers/PairingInterfaceController.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Services/UserNotificationManager.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Controllers/PairingWindowController.h"

namespace orbilane {

PairingInterfaceController::PairingInterfaceController(std::shared_ptr<UserNotificationCenter> notifications)
    : notifications_(std::move(notifications)) {}

void PairingInterfaceController::showPairingWindow(const std::shared_ptr<Device>& device) {
    auto queue = MainQueue::main();
    if (!queue || !device) return;
    queue->post([device, notifications = notifications_] {
        PairingWindowController::show(device, PairingState::incomingRequest);
        PairingInterfaceController(notifications).postRequestNotification(device);
    });
}

std::string PairingInterfaceController::notificationIdentifier(const std::string& deviceId) {
    return "pairing-request." + deviceId;
}

void PairingInterfaceController::postRequestNotification(const std::shared_ptr<Device>& device) {
    auto controller = PairingWindowController::activeWindow(device->id());
    if (!notifications_ || !controller) return;
    UserNotificationRequest request;
    request.identifier = notificationIdentifier(device->id());
    request.title = device->name() + " wants to pair";
    request.body = "Compare the verification code in the pairing window before you accept.";
    request.userInfo[UserNotificationManager::key(UserNotificationManager::Property::actionHandlerClass)] =
        handlerName;
    request.userInfo[deviceIdKey] = device->id();
    request.defaultSound = true;
    request.interruptionLevel = InterruptionLevel::active;
    notifications_->add(request, [](std::optional<UserNotificationError> error) {
        if (error) Logger::ui().error("Failed to post the pairing request notification: {}", error->message);
    });
    // Answered, withdrawn, timed out or closed: the notification has nothing left to open.
    controller->setIncomingRequestEndHandler([notifications = notifications_, identifier = request.identifier] {
        notifications->removeNotification(identifier);
    });
}

void PairingInterfaceController::handleNotificationResponse(const UserNotificationResponse& response) {
    const auto& userInfo = response.userInfo();
    if (!userInfo.is_object()) return;
    const auto found = userInfo.find(deviceIdKey);
    if (found == userInfo.end() || !found->is_string()) return;
    PairingWindowController::bringToFront(found->get<std::string>());
}

std::optional<PairingState> PairingInterfaceController::pairingWindowState(const std::string& deviceId) {
    return PairingWindowController::state(deviceId);
}

void PairingInterfaceController::updatePairingWindowState(const std::string& deviceId, PairingState state) {
    PairingWindowController::updateState(deviceId, state);
}

void PairingInterfaceController::updatePairingUI(const std::string& deviceId, bool success) {
    auto queue = MainQueue::main();
    if (!queue) return;
    queue->post([deviceId, success] {
        auto controller = PairingWindowController::activeWindow(deviceId);
        if (!controller) return;
        if (success) {
            controller->viewModel().setState(PairingState::success);
        } else {
            controller->close();
        }
    });
}

}  // namespace orbilane
