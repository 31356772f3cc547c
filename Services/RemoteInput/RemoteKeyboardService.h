#pragma once
// A paired device drives this desktop's keyboard and pointer: its mousepad requests type text,
// press special keys, move, click, drag and scroll; its presenter packets move the pointer.
// Asked for it, a keyboard request is answered with an echo. Input needs a desktop that takes
// synthetic input: checked once, at the first packet, with one alert when it does not.
// Main thread.

#include "Core/Devices/Service.h"
#include "Platform/AlertPresenter.h"
#include "Platform/InputInjector.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace orbilane {

class RemoteKeyboardService final : public Service, public std::enable_shared_from_this<RemoteKeyboardService> {
    struct Passkey {};

public:
    // A move further than this (in pixels, either axis) is no pointer gesture: dropped.
    static constexpr double maxPointerDelta = 65535.0;
    static constexpr double presenterScale = 1000.0;
    static constexpr const char* unavailableMessage = "Remote Input Is Not Available";
    static constexpr const char* unavailableText =
        "Orbilane can type and move the pointer for your devices only in an X11 session whose X server "
        "has the XTest extension. This session (for example a Wayland session) does not let programs "
        "send keyboard and mouse input, so input from your devices is ignored.";

    static std::shared_ptr<RemoteKeyboardService> create(std::shared_ptr<InputInjector> injector,
                                                         std::shared_ptr<AlertPresenter> alerts);
    RemoteKeyboardService(Passkey, std::shared_ptr<InputInjector> injector, std::shared_ptr<AlertPresenter> alerts);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    // Releases the left button a device holds, so that a device gone mid-drag leaves no button
    // down on this desktop.
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>&) override { return {}; }
    void performAction(int, const std::shared_ptr<Device>&) override {}

private:
    bool checkAvailability();
    void processKeyboardInput(const DataPacket& packet);
    void processMouseInput(const DataPacket& packet, const std::string& deviceId);
    void movePointer(double dx, double dy);
    void scrollPointer(double dx, double dy);
    void hold(const std::string& deviceId);
    void releaseHold(const std::string& deviceId);

    const std::shared_ptr<InputInjector> injector_;
    const std::shared_ptr<AlertPresenter> alerts_;
    std::optional<bool> available_;  // none until the first packet
    std::set<std::string> holders_;  // devices whose "singlehold" has not been released
};

}  // namespace orbilane
