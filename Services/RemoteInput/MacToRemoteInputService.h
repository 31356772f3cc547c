#pragma once
// This desktop's keyboard and mouse drive one paired device: "Control Remote Device" captures
// the input (grabs, hidden pointer, a floating notice) and sends each event to the device as a
// mousepad request until Alt+Escape, "Stop Input Capture", or the device going away. One
// capture at a time for the whole program. X11 reports clicks one by one: they are counted by
// the desktop's double-click time and distance, and a second click goes out as a whole double
// click. Main thread (a stop from elsewhere moves there).

#include "Core/Devices/Service.h"
#include "Core/Utils/Json.h"
#include "Platform/AlertPresenter.h"
#include "Platform/InputCapture.h"
#include "Platform/MainQueue.h"
#include "Services/RemoteInput/CaptureHud.h"

#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class MacToRemoteInputService final : public Service, public std::enable_shared_from_this<MacToRemoteInputService> {
    struct Passkey {};

public:
    static constexpr const char* captureStateChangedNotification =
        "org.zentrovia.mactoremoteinput.captureStateChanged";
    static constexpr int startAction = 1;
    static constexpr int stopAction = 2;
    // An Escape this soon after an Alt press stops the capture even when Alt is up again.
    static constexpr MainQueue::Duration altEscapeWindow = std::chrono::milliseconds(500);
    static constexpr double moveThreshold = 0.5;
    static constexpr double scrollThreshold = 0.1;
    static constexpr const char* unavailableMessage = "Input Capture Is Not Available";
    static constexpr const char* unavailableText =
        "To send this computer's keyboard and mouse input to a device, Orbilane needs an X11 session whose X "
        "server has the XInput2 extension. This session (for example a Wayland session) does not let programs "
        "capture all input.";

    // A second left click sends a whole double click: hold, release, hold, release with these
    // pauses before the second, third and fourth body, and later events wait behind it.
    static constexpr MainQueue::Duration doubleClickPauses[3] = {
        std::chrono::milliseconds(20), std::chrono::milliseconds(40), std::chrono::milliseconds(20)};
    // A drag that starts while no hold stands (the press was left to the desktop, or not sent)
    // sends the hold first, and its first move this much later.
    static constexpr MainQueue::Duration dragHoldPause = std::chrono::milliseconds(10);
    // Watching only, a left release this soon after the previous one is not sent.
    static constexpr MainQueue::Duration releaseDebounce = std::chrono::milliseconds(300);

    struct Environment {
        std::shared_ptr<InputCapture> capture;
        std::shared_ptr<CaptureHud> hud;          // none: no notice
        std::shared_ptr<AlertPresenter> alerts;   // none: no alert
        std::shared_ptr<MainQueue> queue;         // none: MainQueue::main()
        ClickSettings clicks;                     // counts the clicks X11 reports one by one
    };

    static std::shared_ptr<MacToRemoteInputService> create(Environment environment);
    MacToRemoteInputService(Passkey, Environment environment);

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket&, const std::shared_ptr<Device>&,
                          const std::shared_ptr<Connection>&) override {
        return false;
    }
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;

    void startCapturing(const std::shared_ptr<Device>& device);
    void stopCapturing();

    bool isCapturing() const { return isCapturing_; }
    // Every captured event goes through here (the capture's handler); public for tests.
    void handleEvent(const CapturedEvent& event);

private:
    void open(std::uint64_t generation);
    bool isStopCombination(const CapturedEvent& event);
    void trackAlt(const CapturedEvent& event);
    void scheduleStop();
    void translate(const CapturedEvent& event);
    void leftButton(const CapturedEvent& event);
    void countClick(const CapturedEvent& event);
    void sendDoubleClick();
    // Sends in order; a body with a pause waits that long after the one before it, and every
    // later body waits behind it.
    void send(Json body, MainQueue::Duration pauseBefore = MainQueue::Duration::zero());
    void sendWaiting();
    void flushWaiting();
    void postState(bool capturing);

    Environment env_;
    bool isCapturing_ = false;
    bool opened_ = false;      // the opening steps ran for this capture
    bool grabHeld_ = false;
    bool isDragging_ = false;  // a "singlehold" went out without its "singlerelease"
    bool leftHeld_ = false;    // the left button is down, by the presses and releases seen
    bool altPressed_ = false;
    std::optional<MainQueue::Clock::time_point> lastAltPress_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<Device> target_;

    // The click being counted: its button, the time of its press, how many presses it has had
    // and how far the pointer moved since the last one.
    struct Click {
        int button = 0;
        MainQueue::Clock::time_point pressedAt;
        int count = 0;
        double travelX = 0;
        double travelY = 0;
    };
    Click click_;
    // Watching only: the time of the last left release of a single click; kept across captures.
    std::optional<MainQueue::Clock::time_point> lastClickTime_;

    struct Waiting {
        Json body;
        MainQueue::Duration pauseBefore;
    };
    std::deque<Waiting> waiting_;
    std::shared_ptr<ScheduledCall> pause_;
};

}  // namespace orbilane
