#pragma once
// What the device manager asks of the pairing windows. The user interface implements it; the
// core only moves windows between states.

#include <optional>
#include <string>

namespace orbilane {

// The first two are the request states; windows compare against them by this order.
enum class PairingState { outgoingRequest, incomingRequest, success, failed, timeout };

constexpr const char* toString(PairingState state) {
    switch (state) {
        case PairingState::outgoingRequest: return "outgoingRequest";
        case PairingState::incomingRequest: return "incomingRequest";
        case PairingState::success: return "success";
        case PairingState::failed: return "failed";
        case PairingState::timeout: return "timeout";
    }
    return "unknown";
}

constexpr bool isRequestState(PairingState state) {
    return state == PairingState::outgoingRequest || state == PairingState::incomingRequest;
}

class PairingWindowPresenter {
public:
    virtual ~PairingWindowPresenter() = default;
    // The state of the device's open pairing window; none without a window.
    virtual std::optional<PairingState> pairingWindowState(const std::string& deviceId) = 0;
    // Moves the device's open window to `state`; nothing without a window.
    virtual void updatePairingWindowState(const std::string& deviceId, PairingState state) = 0;
    // The pairing ended: success moves the window to its success state.
    virtual void updatePairingUI(const std::string& deviceId, bool success) = 0;
};

}  // namespace orbilane
