#pragma once
// The entry points through which the rest of the program drives pairing windows: the
// application opens one when a peer asks to pair, and the device manager reports results
// through the PairingWindowPresenter interface. Keeps no state of its own; any thread may call
// showPairingWindow and updatePairingUI, the work happens on the main queue.

#include "Core/Devices/PairingWindowPresenter.h"

#include <memory>

namespace orbilane {

class Device;

class PairingInterfaceController final : public PairingWindowPresenter {
public:
    // Opens the device's window in the incoming-request state, on the main queue.
    static void showPairingWindow(const std::shared_ptr<Device>& device);

    // PairingWindowPresenter; the first two on the main thread.
    std::optional<PairingState> pairingWindowState(const std::string& deviceId) override;
    void updatePairingWindowState(const std::string& deviceId, PairingState state) override;
    // On the main queue: success moves the device's window to success, failure closes it.
    void updatePairingUI(const std::string& deviceId, bool success) override;
};

}  // namespace orbilane
