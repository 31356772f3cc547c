#pragma once
// One pairing window per device: opens it in a request state, follows the pairing to its
// result, and turns the user's answer into the device's accept, decline or withdrawal. The
// process-wide table of open windows owns the controllers; the window's callbacks hold the
// controller and the device weakly. Main thread only.

#include "Core/Devices/PairingWindowPresenter.h"

#include <QMetaObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class Device;
class PairingViewModel;
class PairingWindow;

class PairingWindowController : public std::enable_shared_from_this<PairingWindowController> {
    struct Passkey {};

public:
    // Opens the device's window in `state`. A window already open for the device is closed
    // first, without withdrawing anything: the request it showed may be the live one. A peer's
    // request (incomingRequest) shows without taking the keyboard from the window the user is
    // in; the user's own request comes from one of our windows and takes it.
    static void show(const std::shared_ptr<Device>& device, PairingState state);
    // Raises the device's open window and gives it the keyboard (the user asked for it).
    static void bringToFront(const std::string& deviceId);
    // The state of the device's open window; none without one.
    static std::optional<PairingState> state(const std::string& deviceId);
    // Moves the device's open window to `state`; nothing without one.
    static void updateState(const std::string& deviceId, PairingState state);
    // The controller of the device's open window, or null.
    static std::shared_ptr<PairingWindowController> activeWindow(const std::string& deviceId);
    // Every open window, by device id.
    static const std::map<std::string, std::shared_ptr<PairingWindowController>>& activeWindows();

    PairingWindowController(Passkey, const std::shared_ptr<Device>& device, PairingState state);
    ~PairingWindowController();
    PairingWindowController(const PairingWindowController&) = delete;
    PairingWindowController& operator=(const PairingWindowController&) = delete;

    PairingViewModel& viewModel() const { return *viewModel_; }
    const std::string& deviceId() const { return deviceId_; }
    // Set once the user declined or cancelled here, or the window is being replaced: closing
    // then withdraws nothing (more).
    bool suppressAutoDeclineOnClose() const { return suppressAutoDeclineOnClose_; }
    PairingWindow* window() const;

    // Closes the window. In a request state that nobody answered, this withdraws the device's
    // request; in a result state it touches nothing.
    void close();
    // Fixes the window at the state's size, centred on its screen's free area.
    void applyWindowSize(PairingState state);
    // Runs `handler` once, when the peer's request this window shows is over: the window
    // leaves incomingRequest or closes. At once when that has already happened.
    void setIncomingRequestEndHandler(std::function<void()> handler);

private:
    static std::map<std::string, std::shared_ptr<PairingWindowController>>& windows();
    static std::shared_ptr<PairingWindowController> create(const std::shared_ptr<Device>& device, PairingState state);

    void setupCallbacks(const std::shared_ptr<Device>& device);
    void subscribeToState();
    void cancelStateSubscription();
    // Decline and cancel: the answer goes to the device while it exists; the window always closes.
    void answer(const char* verb);
    // Whoever closed the window: the program through close(), or the desktop.
    void windowDidClose();
    void windowWillClose();
    void removeFromActiveWindows();
    void incomingRequestEnded();

    std::unique_ptr<PairingViewModel> viewModel_;
    std::string deviceId_;
    std::optional<QMetaObject::Connection> stateCancellable_;
    bool suppressAutoDeclineOnClose_ = false;
    bool closed_ = false;
    std::function<void()> incomingRequestEnded_;
    QPointer<PairingWindow> window_;
};

}  // namespace orbilane
