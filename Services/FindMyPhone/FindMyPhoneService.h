#pragma once
// Find my device, both ways. A paired device's request makes the desktop ring: a looping sound
// and a floating window naming the device, until the user presses "Stop Ringing" or closes the
// window; requests while ringing are ignored. The action "Find My Device" makes the device
// ring. Main thread.

#include "Core/Devices/Service.h"
#include "Platform/MainQueue.h"
#include "Platform/RingWindow.h"
#include "Platform/SoundPlayer.h"

#include <chrono>
#include <memory>
#include <string>

namespace orbilane {

class FindMyPhoneService final : public Service, public std::enable_shared_from_this<FindMyPhoneService> {
    struct Passkey {};

public:
    static constexpr const char* packetType = "kdeconnect.findmyphone.request";
    // The window goes a moment after the sound stops, so the button's press is seen.
    static constexpr std::chrono::milliseconds closeDelay{100};

    // A null sound or window rings without it; a null queue: MainQueue::main().
    static std::shared_ptr<FindMyPhoneService> create(std::shared_ptr<SoundPlayer> sound,
                                                      std::shared_ptr<RingWindow> window,
                                                      std::shared_ptr<MainQueue> queue = nullptr);
    FindMyPhoneService(Passkey, std::shared_ptr<SoundPlayer> sound, std::shared_ptr<RingWindow> window,
                       std::shared_ptr<MainQueue> queue);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>&) override {}
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    bool isRinging() const { return ringing_; }
    const std::string& initiatorName() const { return initiatorName_; }
    void stopRinging();

private:
    void startRinging(const std::string& initiator);

    const std::shared_ptr<SoundPlayer> sound_;
    const std::shared_ptr<RingWindow> window_;
    const std::shared_ptr<MainQueue> queue_;
    bool ringing_ = false;
    std::string initiatorName_;
    // Counts rings, so a stop request from an old window cannot stop a newer ring.
    std::uint64_t ring_ = 0;
};

}  // namespace orbilane
