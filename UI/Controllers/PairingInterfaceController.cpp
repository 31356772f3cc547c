#include "UI/Controllers/PairingInterfaceController.h"

#include "Platform/MainQueue.h"
#include "UI/Controllers/PairingViewModel.h"
#include "UI/Controllers/PairingWindowController.h"

namespace orbilane {

void PairingInterfaceController::showPairingWindow(const std::shared_ptr<Device>& device) {
    auto queue = MainQueue::main();
    if (!queue || !device) return;
    queue->post([device] { PairingWindowController::show(device, PairingState::incomingRequest); });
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
