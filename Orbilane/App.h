#pragma once
// The application: builds the configuration, the service registry, the three link providers
// and the device manager, keeps one instance per user and host, and at launch wires them to
// each other, registers the device services, starts the providers, shows the tray item and the
// first window and starts the LAN-recovery timer. One notification center serves the whole
// program (configuration, share hand-off, services), with the presenter as its delegate. Afterwards it follows device-state changes
// (debounced by 0.25 s), pairing requests, system wake and termination. Shared by the tray
// program and its test host. Main thread only.
//
// The steps other parts hook into: launch(), refreshDeviceState(), wake(), terminate().

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Link/LinkTypes.h"
#include "Core/Relay/RelayConnectionProvider.h"
#include "Core/Utils/Timer.h"
#include "Orbilane/AppTransport.h"
#include "Platform/LoginItemService.h"
#include "Platform/Clipboard.h"
#include "Platform/FilePicker.h"
#include "Platform/UrlOpener.h"
#include "Platform/DBus/DBusConnection.h"
#include "Platform/LogindSleepMonitor.h"
#include "Platform/ObserverToken.h"
#include "Platform/PowerSource.h"
#include "Platform/RingWindow.h"
#include "Platform/SoundPlayer.h"
#include "Platform/NowPlayingCenter.h"
#include "Platform/RemoteCommandCenter.h"
#include "Platform/SingleInstanceLock.h"
#include "Platform/Updater.h"
#include "Platform/DisplayPower.h"
#include "Platform/UsbBackend.h"
#include "Platform/UserNotificationCenter.h"
#include "Platform/VirtualDisplayBackend.h"
#include "Services/KnownServices.h"
#include "Services/RemoteDisplay/DesktopShareConsent.h"
#include "Services/RemoteDisplay/DisplaySession.h"
#include "Services/RemoteDisplay/RemoteViewer.h"
#include "Services/UserNotificationManager.h"
#include "Shared/AppDefaultsStore.h"
#include "Shared/ShareSignals.h"
#include "UI/Controllers/AboutWindowController.h"
#include "UI/Controllers/PairingInterfaceController.h"
#include "UI/Controllers/PreferencesWindowController.h"
#include "UI/Controllers/WelcomeWindowController.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMessageBox;

namespace orbilane {

class MainMenu;
class ShareHandoff;
class ShareHandoffChannel;
class StatusBarMenuController;

class App : public DeviceManagerDelegate, public std::enable_shared_from_this<App> {
    struct Passkey {};

public:
    static constexpr double lanRecoveryInterval = 30.0;
    static constexpr double deviceStateRefreshDelay = 0.25;

    struct Transports {
        std::shared_ptr<AppTransport> lan;
        std::shared_ptr<AppTransport> ble;
        std::shared_ptr<AppTransport> relay;
    };

    // What the application takes from the machine. Empty members get the program's own.
    struct Environment {
        std::shared_ptr<UserDefaults> userDefaults;             // the standard user defaults
        std::shared_ptr<Keychain> keychain;                     // the key store in the data folder
        std::shared_ptr<LoginItemService> loginItems;           // XDG autostart
        std::shared_ptr<UserNotificationCenter> notifications;  // the desktop's (freedesktop) center
        std::shared_ptr<Clipboard> clipboard;                   // the desktop's clipboard
        std::shared_ptr<PowerSource> powerSource;  // /sys/class/power_supply, watched through UPower
        std::shared_ptr<SoundPlayer> ringSound;    // find my device's ringing sound
        std::shared_ptr<RingWindow> ringWindow;    // and its window
        // The now-playing entry and remote commands; empty: an MPRIS2 player on the session
        // bus, made when the media-control service is.
        std::shared_ptr<NowPlayingCenter> nowPlaying;
        std::shared_ptr<RemoteCommandCenter> remoteCommands;
        // Remote input: XTest, grabs with XInput2, the capture notice, Qt alerts.
        std::shared_ptr<InputInjector> inputInjector;
        std::shared_ptr<InputCapture> inputCapture;
        std::shared_ptr<CaptureHud> captureHud;
        std::shared_ptr<AlertPresenter> alerts;
        // "Use as Display": monitor strips through RandR, the desktop's power holds (screen saver
        // and logind), the desktop-share question, the USB bus (libusb). The session factory
        // is made from them unless given.
        std::shared_ptr<VirtualDisplayBackend> displays;
        std::shared_ptr<DisplayPower> displayPower;
        std::shared_ptr<DesktopShareConsent> desktopShareConsent;
        std::shared_ptr<UsbBackend> usbBackend;
        std::shared_ptr<DisplaySessionFactory> displaySessions;
        // Windows that show a device's screen; null: RemoteDesktopViewerFactory.
        std::shared_ptr<RemoteViewerFactory> remoteViewers;
        // The control center's browser page for "Browse Files"; none: not shown.
        std::shared_ptr<BrowserPagePresenter> browserPages;
        std::shared_ptr<UrlOpener> opener;                      // QDesktopServices
        std::shared_ptr<FilePicker> filePicker;                 // a non-modal QFileDialog
        // The LAN, Bluetooth LE and relay providers over the configuration.
        std::function<Transports(const std::shared_ptr<Configuration>&)> makeTransports;
        // The relay provider's intervals when the providers are the real ones (tests dial sooner).
        RelayTiming relayTiming;
        // The device services in registration order; those without `make` are not built yet.
        // Each is made over the application's ServiceContext.
        std::vector<ServiceDescriptor> services = knownServices();
        // Where logind is asked about sleep; empty: the system bus. No watch when false.
        std::string systemBusAddress;
        bool watchSleep = true;
        // The device name in our identity; empty: the machine's name.
        std::string hostDeviceName;
        QString iconPath;        // empty: the program's icon
        bool showStatusItem = true;
        // The hand-off with the share program: its store (empty: the shared suite in the config
        // folder) and its signals (empty: the session bus; without one no hand-off arrives).
        std::optional<AppDefaultsStore> shareStore;
        std::shared_ptr<ShareSignals> shareSignals;
    };

    // Hooks for the test host, told after the application has acted.
    struct Events {
        std::function<void(const std::shared_ptr<Device>&)> deviceStateChanged;
        std::function<void(const std::shared_ptr<Device>&)> pairingRequested;
        std::function<void()> refreshed;
        std::function<void(const std::string& window)> windowShown;
    };

    // Creation: the members, nothing started.
    static std::shared_ptr<App> create(Environment environment);
    App(Passkey, Environment environment);
    // Terminates first when that has not happened.
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Takes the single-instance lock and keeps it while the application lives. Fails when
    // another instance holds it or it cannot be taken.
    Result<void, SingleInstanceLockError> checkOneAppInstanceRunning();

    // ---- The steps

    // Wires, makes the notification presenter, registers the services, starts the providers, shows the tray item and the first
    // window, starts the LAN-recovery timer and the wake watch. Once.
    void launch();
    // The debounced device-state refresh: open windows, valid devices, the tray menu.
    void refreshDeviceState();
    // After a system wake: restart the LAN services, stop and start Bluetooth LE, restart the
    // relay's control connection, republish the valid devices.
    void wake();
    // Stops the timers and the wake watch, closes the links and ends the providers' loops and
    // threads. Once; later calls do nothing.
    void terminate();
    // validDevices = the paired devices that are reachable now; the share program's device list
    // follows.
    void updateValidDevices();
    // One tick of the LAN-recovery timer.
    void recoverLan();

    // The announcement is needed when a paired device in the table has no LAN or relay link
    // (Bluetooth LE only, or none), or a known paired device is offline.
    static bool lanRecoveryNeeded(const std::vector<std::set<LinkTransportKind>>& pairedDeviceLinks,
                                  bool pairedDeviceOffline);

    // ---- Windows and commands

    void showControlCenter(const std::optional<std::string>& deviceId = std::nullopt);
    // Opening the program again while it runs (a second start): the control center comes
    // forward unless a window of ours is shown.
    void reopen();
    // Only while no known device is paired.
    void showWelcomeWindow();
    void openPreferences();
    void showAboutWindow();
    void checkForUpdates();
    // Quits the application; termination runs as it quits.
    void quit();

    // ---- Members

    const std::shared_ptr<Configuration>& config() const { return config_; }
    const std::shared_ptr<ServiceManager>& serviceManager() const { return serviceManager_; }
    const std::shared_ptr<DeviceManager>& deviceManager() const { return deviceManager_; }
    const Transports& transports() const { return transports_; }
    const std::shared_ptr<LoginItemService>& loginItems() const { return loginItems_; }
    const std::shared_ptr<UserNotificationCenter>& userNotificationCenter() const { return notifications_; }
    // The center's delegate; exists from launch on.
    const std::shared_ptr<UserNotificationManager>& userNotificationPresenter() const { return presenter_; }
    const Updater& updater() const { return *updater_; }
    StatusBarMenuController& statusBarMenuController() const { return *statusBarMenu_; }
    const std::vector<std::shared_ptr<Device>>& validDevices() const { return validDevices_; }
    // The store and signals shared with the share program; the share service reports through it.
    const std::shared_ptr<ShareHandoffChannel>& shareHandoffChannel() const { return shareChannel_; }
    // The tray program's side of the hand-off; exists from launch on.
    const std::shared_ptr<ShareHandoff>& shareHandoff() const { return shareHandoff_; }
    // The control center's window once it was made (at its first showing), else null.
    ControlCenterWindowController* controlCenterWindow() const { return controlCenter_; }
    // The control center's window, made on first use (not shown).
    ControlCenterWindowController& controlCenterWindowController();
    WelcomeWindowController* welcomeWindow() const { return welcome_; }
    PreferencesWindowController* preferencesWindow() const { return preferences_; }
    AboutWindowController* aboutWindow() const { return AboutWindowController::controller(); }
    bool isLaunched() const { return launched_; }
    bool isTerminated() const { return terminated_; }
    bool isRefreshPending() const { return pendingDeviceStateRefresh_ && pendingDeviceStateRefresh_->isValid(); }
    void setEvents(Events events) { events_ = std::move(events); }

    // DeviceManagerDelegate
    void deviceManagerDidChangeDeviceState(DeviceManager& manager, const std::shared_ptr<Device>& device) override;
    void deviceManagerDidReceivePairingRequest(DeviceManager& manager, const PairingRequest& request,
                                               const std::shared_ptr<Device>& device) override;

private:
    void registerServices();
    void scheduleDeviceStateRefresh();
    void showFirstWindow();
    void watchSleep();
    void watchReopen();
    void installMainMenu();
    void connectStatusBarMenu();
    bool anyKnownDevicePaired() const;
    void present(QWidget* window, const std::string& name);

    Environment environment_;
    std::shared_ptr<Configuration> config_;
    std::shared_ptr<ServiceManager> serviceManager_;
    Transports transports_;
    std::shared_ptr<DeviceManager> deviceManager_;
    std::shared_ptr<LoginItemService> loginItems_;
    std::shared_ptr<UserNotificationCenter> notifications_;
    std::shared_ptr<UserNotificationManager> presenter_;
    std::unique_ptr<Updater> updater_;
    std::shared_ptr<PairingInterfaceController> pairingWindows_;
    std::unique_ptr<StatusBarMenuController> statusBarMenu_;
    std::unique_ptr<MainMenu> mainMenu_;
    std::optional<SingleInstanceLock> instanceLock_;
    std::unique_ptr<LogindSleepMonitor> sleepMonitor_;
    // Requests of a second start (InstanceReopen) on a session-bus connection of their own.
    std::shared_ptr<DBusConnection> reopenBus_;
    ObserverToken reopenWatch_;
    std::shared_ptr<ShareHandoffChannel> shareChannel_;
    std::shared_ptr<ShareHandoff> shareHandoff_;

    std::vector<std::shared_ptr<Device>> validDevices_;
    std::shared_ptr<Timer> lanRecoveryTimer_;
    std::shared_ptr<Timer> pendingDeviceStateRefresh_;
    QPointer<ControlCenterWindowController> controlCenter_;
    QPointer<WelcomeWindowController> welcome_;
    QPointer<PreferencesWindowController> preferences_;
    QPointer<QMessageBox> updatesNotice_;
    Events events_;
    bool launched_ = false;
    bool terminated_ = false;
};

}  // namespace orbilane
