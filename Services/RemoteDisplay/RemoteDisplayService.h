#pragma once
// "Use as Display": a paired device becomes an extra monitor of this desktop, or, when it asks
// and the user allows, is shown this desktop. The service carries the control conversation
// ("kdeconnect.remotedisplay", ".request", ".input"): it asks the device to start, turns its
// offer into a session built off the main thread, forwards touches and keyframe requests,
// sends a keep-alive every 25 s and ends sessions on either side's stop. While sessions run,
// Bluetooth LE is paused, unless a session's device has no other link; the relay keeps remote
// input open for their devices (RemoteDisplaySessions). Main thread.

#include "Core/Devices/Service.h"
#include "Core/Utils/NetworkUtils.h"
#include "Platform/DisplayPower.h"
#include "Platform/MainQueue.h"
#include "Platform/UserDefaults.h"
#include "Platform/UserNotificationCenter.h"
#include "Services/RemoteDisplay/DesktopShareConsent.h"
#include "Services/RemoteDisplay/DisplaySession.h"
#include "Services/RemoteDisplay/RemoteDisplayOffer.h"
#include "Services/RemoteDisplay/RemoteViewer.h"
#include "Services/UserNotificationManager.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {

class DeviceManager;
class UsbAccessoryHost;

class RemoteDisplayService final : public Service, public std::enable_shared_from_this<RemoteDisplayService> {
    struct Passkey {};

public:
    static constexpr const char* displayType = "kdeconnect.remotedisplay";
    static constexpr const char* requestType = "kdeconnect.remotedisplay.request";
    static constexpr const char* inputType = "kdeconnect.remotedisplay.input";
    static constexpr const char* mousepadType = "kdeconnect.mousepad.request";
    static constexpr const char* handlerName = "Orbilane.RemoteDisplayService";
    static constexpr const char* warningIdentifier = "org.zentrovia.remotedisplay.warning";
    static constexpr const char* sharingIdentifierPrefix = "org.zentrovia.remotedisplay.sharing.";
    // Posted on the main queue, after the change, whenever what the service's actions show
    // changes: a display session or a viewer starts, stops or fails to start, or a session's
    // notice is set. The windows that show the actions refresh.
    static constexpr const char* actionsChangedNotification = "org.zentrovia.remotedisplay.actionsChanged";
    static constexpr std::chrono::seconds keepaliveInterval{25};
    // A build this old no longer holds back a new offer.
    static constexpr std::chrono::seconds stuckBuild{15};

    struct Environment {
        std::shared_ptr<MainQueue> queue;  // null: MainQueue::main()
        std::weak_ptr<DeviceManager> deviceManager;
        std::shared_ptr<UserNotificationCenter> notifications;
        std::shared_ptr<UserNotificationManager> presenter;  // for the "Stop Sharing" button
        std::shared_ptr<UserDefaults> defaults;
        std::shared_ptr<DisplaySessionFactory> sessions;
        std::shared_ptr<DesktopShareConsent> consent;
        std::shared_ptr<DisplayPower> power;
        // A USB accessory link not yet connected; null: USB is not offered.
        std::function<std::shared_ptr<UsbAccessoryHost>()> makeAccessoryHost;
        // Runs blocking work (USB connect, session builds) off the main thread.
        std::function<void(std::function<void()>)> runInBackground;
        // Stops (true) or starts (false) the Bluetooth LE transport.
        std::function<void(bool)> setBluetoothPaused;
        // Our IPv4 interfaces (offers without an IPv4 link address stay on their subnets).
        std::function<std::vector<NetworkUtils::LocalAddressInfo>()> localAddresses;
        // Viewer windows of a device's screen; null: viewing is not offered.
        std::shared_ptr<RemoteViewerFactory> viewers;
        // This desktop's name, sent with a viewer request.
        std::function<std::string()> hostName;
        // Watches a vacated viewer port for a device that kept streaming; null: the UDP probe.
        std::function<void(std::uint16_t port, const std::string& deviceName)> probeLingeringStream;
    };

    static std::shared_ptr<RemoteDisplayService> create(Environment environment);
    RemoteDisplayService(Passkey, Environment environment);
    ~RemoteDisplayService() override;

    std::string id() const override;
    const std::set<std::string>& incomingCapabilities() const override;
    const std::set<std::string>& outgoingCapabilities() const override;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                          const std::shared_ptr<Connection>& connection) override;
    void setup(const std::shared_ptr<Device>&) override {}
    void cleanup(const std::shared_ptr<Device>& device) override;
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override;
    void performAction(int actionId, const std::shared_ptr<Device>& device) override;
    // Beside "Stop Using as Display": why the device's touches do not reach its display.
    std::string actionNotice(int actionId, const std::shared_ptr<Device>& device) const override;

    void startDisplay(const std::shared_ptr<Device>& device);
    void stopSession(const std::string& deviceId, bool notifyPeer);
    bool hasSession(const std::string& deviceId) const { return sessions_.count(deviceId) > 0; }
    bool isAwaitingOffer(const std::string& deviceId) const { return awaitingOffer_.count(deviceId) > 0; }
    bool isSharingDesktop(const std::string& deviceId) const { return desktopShareDevices_.count(deviceId) > 0; }
    bool isBluetoothPaused() const { return bluetoothPaused_; }

    // Viewing a device's screen.
    static constexpr std::chrono::seconds watchdogSilence{35};
    static constexpr std::chrono::seconds watchdogUndecodable{45};
    static constexpr std::chrono::milliseconds watchdogCloseDelay{2500};
    // Shorter limits for end-to-end tests, which run on the real clock.
    void setViewerWatchdogLimits(std::chrono::seconds silence, std::chrono::seconds undecodable) {
        viewerSilence_ = silence;
        viewerUndecodable_ = undecodable;
    }
    void startViewing(const std::shared_ptr<Device>& device);
    void stopViewing(const std::string& deviceId, bool notifyPeer, const std::string& reason);
    bool isViewing(const std::string& deviceId) const { return viewerSessions_.count(deviceId) > 0; }
    std::shared_ptr<RemoteViewer> viewer(const std::string& deviceId) const;
    // The viewer request for a device, by the viewer preferences and the path.
    static DataPacket viewerRequest(const UserDefaults& defaults, const std::string& hostName, std::uint16_t port,
                                    const std::vector<std::string>& addresses, const std::optional<std::string>& relayToken);
    static DataPacket keyPacket(const ViewerKey& key);
    // 32 upper-case hexadecimal digits.
    static std::string newRelayToken();
    // Counts datagrams that still reach `port` for 5 s (after 0.5 s); logs and warns in the
    // activity log when any do. Blocks: run it off the main thread.
    // `stop` ends it early, quietly.
    static void probeForLingeringStream(std::uint16_t port, const std::string& deviceName,
                                        const std::atomic<bool>* stop = nullptr);
    // A peer's name as shown: without control characters, on one line.
    static std::string plainName(const std::string& name);
    // A device's cursor packet: the image file (at most 1 MiB of base64), its hot spot (finite,
    // 0 without an image) and visibility.
    struct RemoteCursor {
        std::optional<std::vector<std::uint8_t>> image;
        double hotX = 0, hotY = 0;
        bool visible = true;
    };
    static constexpr std::size_t maxCursorBase64 = 1024 * 1024;
    static RemoteCursor readCursor(const DataPacket& packet);

    // The "Stop Sharing" button of the sharing notification.
    static ActionDisposition handleAction(const UserNotificationResponse& response, const UserNotificationContext& context);

    static DataPacket startRequest(const std::string& codec, const std::string& usbMode);
    static DataPacket actionRequest(const char* action);

private:
    struct Build {
        std::uint64_t number = 0;
        MainQueue::Clock::time_point began;
        bool desktopShare = false;
    };

    void handleOfferOrStatus(const DataPacket& packet, const std::shared_ptr<Device>& device,
                             std::optional<std::string> peerHost, bool overBluetooth);
    // The offer in the packet, checked as for a session; with `takeAccessoryHost` the device's
    // pending USB accessory link goes to it (and is closed when the offer is unusable), else it
    // stays pending.
    std::optional<RemoteDisplayOffer> parseOfferFor(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                                    std::optional<std::string> peerHost, bool takeAccessoryHost);
    void offerSteps(const DataPacket& packet, const std::shared_ptr<Device>& device, std::optional<std::string> peerHost,
                    bool desktopShare);
    void installSession(const std::string& deviceId, std::uint64_t number, std::shared_ptr<DisplaySession> session,
                        bool desktopShare, const std::string& failure);
    void handleInput(const DataPacket& packet, const std::shared_ptr<Device>& device);
    void sendTo(const std::string& deviceId, const DataPacket& packet);
    std::shared_ptr<Device> device(const std::string& deviceId) const;
    void updateKeepalive();
    void updateBluetoothPause();
    void warn(const std::string& text);
    void refreshPanels();
    void postSharingNotification(const std::string& deviceId, const std::string& deviceName);
    void withdrawSharingNotification(const std::string& deviceId);
    void closePendingHost(const std::string& deviceId);
    void startViewerWatchdog(const std::string& deviceId, const std::string& deviceName,
                             const std::shared_ptr<RemoteViewer>& viewer);
    void applyRemoteCursor(const DataPacket& packet, const std::string& deviceId);
    void touchesUnreachable(const std::string& deviceId, const std::string& why);
    bool hasAnyEntry() const { return !sessions_.empty() || !viewerSessions_.empty(); }

    Environment env_;
    std::map<std::string, std::shared_ptr<DisplaySession>> sessions_;
    std::set<std::string> awaitingOffer_;
    std::map<std::string, std::shared_ptr<UsbAccessoryHost>> pendingAccessoryHosts_;
    std::map<std::string, Build> starting_;
    std::set<std::string> desktopShareDevices_;
    std::map<std::string, std::string> touchNotices_;
    std::uint64_t nextBuild_ = 1;
    std::shared_ptr<ScheduledCall> keepalive_;
    bool bluetoothPaused_ = false;
    std::unique_ptr<DesktopShareConsentRequests> consentRequests_;
    std::map<std::string, std::shared_ptr<RemoteViewer>> viewerSessions_;
    std::chrono::seconds viewerSilence_ = watchdogSilence;
    std::chrono::seconds viewerUndecodable_ = watchdogUndecodable;
    struct Probe {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Probe> probes_;
    std::atomic<bool> stopProbes_{false};
};

}  // namespace orbilane
