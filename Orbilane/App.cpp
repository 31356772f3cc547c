#include "Orbilane/App.h"

#include "Core/Devices/Device.h"
#include "Core/Link/Connection.h"
#include "Orbilane/InstanceReopen.h"
#include "Orbilane/ProviderTransport.h"
#include "Orbilane/ShareHandoff.h"
#include "Platform/DBus/DBusConnection.h"
#include "Platform/FreedesktopNotificationCenter.h"
#include "Platform/Log.h"
#include "Platform/MprisMediaPlayer.h"
#include "Platform/NotificationCenter.h"
#include "Platform/SysfsPowerSource.h"
#include "Platform/VCardContactStore.h"
#include "Platform/X11InputCapture.h"
#include "Platform/FreedesktopDisplayPower.h"
#include "Platform/X11InputInjector.h"
#include "Platform/X11VirtualDisplayBackend.h"
#include "Services/RemoteDisplay/RemoteDisplaySession.h"
#include "UI/QtDesktopShareConsent.h"
#include "Shared/DBusShareSignals.h"
#include "Shared/ShareHandoffChannel.h"
#include "Services/RunCommand/RunCommandsWindowControllerDelegate.h"
#include "UI/RemoteDesktop/RemoteDesktopViewerSession.h"
#include "UI/Controllers/DevicePreferencesViewController.h"
#include "UI/Controllers/PairingInterfaceController.h"
#include "UI/Controllers/SendMessageWindowController.h"
#include "UI/DesktopNotifications.h"
#include "UI/MainMenu.h"
#include "UI/MenuText.h"
#include "UI/QtAlbumArtLoader.h"
#include "UI/QtClipboard.h"
#include "UI/QtRingWindow.h"
#include "UI/QtSoundPlayer.h"
#include "UI/Browser/AndroidBrowserView.h"
#include "UI/CaptureHudWindow.h"
#include "UI/QtAlertPresenter.h"
#include "UI/QtFilePicker.h"
#include "UI/QtUrlOpener.h"
#include "UI/StatusBarMenuController.h"
#include "UI/Views/WindowPlacement.h"

#include <QApplication>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QStyleHints>
#include <QSystemTrayIcon>

#include <algorithm>

namespace orbilane {

namespace {

// The stored configuration with the device name the test host was given.
class NamedConfiguration final : public Configuration {
public:
    NamedConfiguration(std::shared_ptr<UserDefaults> defaults, Environment environment, std::string name)
        : Configuration(std::move(defaults), std::move(environment)), name_(std::move(name)) {}
    std::string hostDeviceName() const override { return name_; }

private:
    const std::string name_;
};

// Signals that go nowhere: without a session bus no hand-off can arrive, and none is announced.
class UnconnectedShareSignals final : public ShareSignals {
public:
    void send(ShareSignal) override {}
    ObserverToken observe(ShareSignal, const std::shared_ptr<MainQueue>&, std::function<void()>) override { return {}; }
};

std::shared_ptr<ShareSignals> sessionBusShareSignals() {
    auto bus = DBusConnection::openSessionBus();
    if (!bus) {
        Logger::general().error("No session bus, so the share program cannot hand anything over: {}",
                                bus.error().describe());
        return std::make_shared<UnconnectedShareSignals>();
    }
    return std::make_shared<DBusShareSignals>(std::move(bus).value());
}

// "Browse Files" shows its pages in the control center, which is made when first wanted.
class ControlCenterBrowserPages final : public BrowserPagePresenter {
public:
    explicit ControlCenterBrowserPages(std::weak_ptr<App> app) : app_(std::move(app)) {}
    void presentBrowserConnecting(const std::string& deviceId, const std::string& deviceName,
                                  std::function<void()> onCancel) override {
        if (auto pages = target()) pages->presentBrowserConnecting(deviceId, deviceName, std::move(onCancel));
    }
    void presentBrowser(std::shared_ptr<FileSystem> fileSystem, const std::string& deviceId) override {
        if (auto pages = target()) pages->presentBrowser(std::move(fileSystem), deviceId);
    }
    void dismissBrowserConnecting(const std::string& deviceId) override {
        if (auto pages = target()) pages->dismissBrowserConnecting(deviceId);
    }

private:
    std::shared_ptr<BrowserPagePresenter> target() const {
        auto app = app_.lock();
        return app ? app->controlCenterWindowController().browserPagePresenter() : nullptr;
    }
    std::weak_ptr<App> app_;
};

// The media player on the session bus; in memory when there is no bus.
void makeSessionMediaPlayer(App::Environment& env) {
    if (env.nowPlaying && env.remoteCommands) return;
    auto bus = DBusConnection::openSessionBus();
    auto player = bus ? MprisMediaPlayer::create(*bus, MainQueue::main())
                      : Result<std::shared_ptr<MprisMediaPlayer>, DBusError>(unexpected(bus.error()));
    if (!player) {
        Logger::general().error("No media player on the session bus: {}", player.error().describe());
        if (!env.nowPlaying) env.nowPlaying = std::make_shared<NowPlayingCenter>();
        if (!env.remoteCommands) env.remoteCommands = std::make_shared<RemoteCommandCenter>();
        return;
    }
    if (!env.nowPlaying) env.nowPlaying = *player;
    if (!env.remoteCommands) env.remoteCommands = *player;
}

App::Transports realTransports(const std::shared_ptr<Configuration>& config, const RelayTiming& relayTiming) {
    BleConnectionProvider::Options ble;
    ble.userDefaults = config->userDefaults();
    return {std::make_shared<LanTransport>(ConnectionProvider::create(config)),
            std::make_shared<BleTransport>(BleConnectionProvider::create(config, std::move(ble))),
            std::make_shared<RelayTransport>(RelayConnectionProvider::create(config, relayTiming))};
}

}  // namespace

// ---- Creation

std::shared_ptr<App> App::create(Environment environment) {
    return std::make_shared<App>(Passkey{}, std::move(environment));
}

App::App(Passkey, Environment environment) : environment_(std::move(environment)) {
    auto& env = environment_;
    if (!env.userDefaults) env.userDefaults = UserDefaults::standard();
    if (!env.keychain) env.keychain = FileKeychain::standard();
    if (!env.loginItems) env.loginItems = XdgAutostartLoginItem::standard();
    if (!env.notifications) env.notifications = makeDesktopNotificationCenter();
    if (!env.clipboard) env.clipboard = std::make_shared<QtClipboard>();
    if (!env.powerSource) {
        env.powerSource = std::make_shared<SysfsPowerSource>(SysfsPowerSource::defaultRoot, env.systemBusAddress);
    }
    if (!env.ringSound) env.ringSound = std::make_shared<QtSoundPlayer>();
    if (!env.ringWindow) env.ringWindow = std::make_shared<QtRingWindow>();
    if (!env.opener) env.opener = std::make_shared<QtUrlOpener>();
    if (!env.filePicker) env.filePicker = std::make_shared<QtFilePicker>();
    if (!env.makeTransports) {
        env.makeTransports = [timing = env.relayTiming](const std::shared_ptr<Configuration>& config) {
            return realTransports(config, timing);
        };
    }
    if (!env.inputInjector) env.inputInjector = std::make_shared<X11InputInjector>();
    if (!env.inputCapture) env.inputCapture = std::make_shared<X11InputCapture>();
    if (!env.captureHud) env.captureHud = std::make_shared<CaptureHudWindow>();
    if (!env.alerts) env.alerts = std::make_shared<QtAlertPresenter>();
    if (!env.displays) env.displays = std::make_shared<X11VirtualDisplayBackend>();
    if (!env.displayPower) env.displayPower = std::make_shared<FreedesktopDisplayPower>(std::string(), env.systemBusAddress);
    if (!env.desktopShareConsent) env.desktopShareConsent = std::make_shared<QtDesktopShareConsent>();
    if (!env.usbBackend) env.usbBackend = makeLibusbBackend();
    if (!env.displaySessions) {
        RemoteDisplaySessionFactory::Environment sessions;
        sessions.displays = env.displays;
        sessions.injector = env.inputInjector;
        sessions.power = env.displayPower;
        env.displaySessions = std::make_shared<RemoteDisplaySessionFactory>(std::move(sessions));
    }
    loginItems_ = env.loginItems;
    notifications_ = env.notifications;

    Configuration::Environment configEnvironment{env.keychain, env.loginItems, env.notifications};
    config_ = env.hostDeviceName.empty()
                  ? std::make_shared<Configuration>(env.userDefaults, std::move(configEnvironment))
                  : std::make_shared<NamedConfiguration>(env.userDefaults, std::move(configEnvironment),
                                                         env.hostDeviceName);
    serviceManager_ = std::make_shared<ServiceManager>();
    transports_ = env.makeTransports(config_);
    deviceManager_ = DeviceManager::create(config_, serviceManager_);
    // Updates come from the system's packages: the updater keeps only its setting.
    updater_ = std::make_unique<Updater>(env.userDefaults);
    shareChannel_ = std::make_shared<ShareHandoffChannel>(
        env.shareStore ? *env.shareStore : AppDefaultsStore::appGroup(),
        env.shareSignals ? env.shareSignals : sessionBusShareSignals());
    statusBarMenu_ = std::make_unique<StatusBarMenuController>(
        env.iconPath.isEmpty() ? StatusBarMenuController::defaultIconPath : env.iconPath);
}

App::~App() {
    terminate();
    for (auto* window : std::initializer_list<QWidget*>{controlCenter_.data(), welcome_.data(), preferences_.data(),
                                                       AboutWindowController::controller()}) {
        delete window;
    }
    delete updatesNotice_.data();
}

Result<void, SingleInstanceLockError> App::checkOneAppInstanceRunning() {
    auto lock = SingleInstanceLock::acquire(config_->hostDeviceId());
    if (!lock) {
        if (lock.error().kind == SingleInstanceLockError::Kind::held) {
            Logger::general().notice("Another instance holds the lock for {}", config_->hostDeviceId());
        } else {
            Logger::general().error("{}", lock.error().message);
        }
        return unexpected(lock.error());
    }
    instanceLock_.emplace(std::move(lock).value());
    return {};
}

// ---- Launch

void App::launch() {
    if (launched_ || terminated_) return;
    launched_ = true;
    config_->setCapabilitiesDataSource(serviceManager_);
    serviceManager_->setConfiguration(config_);
    for (const auto& transport : {transports_.lan, transports_.ble, transports_.relay}) {
        transport->setDeviceManager(deviceManager_);
    }
    statusBarMenu_->setSources({deviceManager_, serviceManager_, config_, loginItems_});
    connectStatusBarMenu();
    pairingWindows_ = std::make_shared<PairingInterfaceController>(notifications_);
    deviceManager_->setPairingWindowPresenter(pairingWindows_);
    deviceManager_->setDelegate(std::weak_ptr<DeviceManagerDelegate>(shared_from_this()));
    // The presenter is the center's delegate before any service can post. Besides the
    // services' handlers it knows the pairing request's, which opens a window.
    UserNotificationActionHandlers handlers = userNotificationActionHandlers();
    handlers[PairingInterfaceController::handlerName] = [](const UserNotificationResponse& response,
                                                           const UserNotificationContext&) {
        PairingInterfaceController::handleNotificationResponse(response);
        return ActionDisposition::withdraw;
    };
    presenter_ = UserNotificationManager::create(notifications_,
                                                 {config_, serviceManager_, deviceManager_, notifications_},
                                                 MainQueue::main(), handlers);
    registerServices();
    ShareHandoff::Dependencies handoff;
    handoff.queue = MainQueue::main();
    handoff.channel = shareChannel_;
    handoff.notifications = notifications_;
    handoff.reachableDevices = [devices = deviceManager_] { return devices->pairedReachableDevices(); };
    handoff.findDevice = [devices = deviceManager_](const std::string& id) { return devices->device(id); };
    handoff.shareService = [services = serviceManager_] { return services->service<ExtensionShareService>(); };
    shareHandoff_ = ShareHandoff::create(std::move(handoff));
    // Publishes the devices, starts the heartbeat and listens for hand-offs.
    validDevices_ = deviceManager_->pairedReachableDevices();
    shareHandoff_->start();
    watchSleep();
    watchReopen();
    transports_.lan->start();
    transports_.ble->start();
    transports_.relay->start();
    installMainMenu();
    if (environment_.showStatusItem) statusBarMenu_->show();
    showFirstWindow();
    lanRecoveryTimer_ = Timer::compatScheduledTimer(lanRecoveryInterval, true, [weak = weak_from_this()](Timer&) {
        if (auto self = weak.lock()) self->recoverLan();
    });
    Logger::general().info("Launched as {}", config_->hostDeviceId());
}

void App::registerServices() {
    const bool mediaControl = std::any_of(environment_.services.begin(), environment_.services.end(),
                                          [](const ServiceDescriptor& d) {
                                              return d.make && std::string_view(d.serviceId) == "org.zentrovia.services.mpris";
                                          });
    if (mediaControl) makeSessionMediaPlayer(environment_);
    ServiceContext context;
    context.notifications = notifications_;
    context.presenter = presenter_;
    context.clipboard = environment_.clipboard;
    context.deviceManager = deviceManager_;
    // Contacts come from the vCard files in the data folder's "contacts".
    context.smsComposer = [] {
        return std::make_shared<SendMessageWindowController>(std::make_shared<VCardContactStore>());
    };
    context.powerSource = environment_.powerSource;
    context.ringSound = environment_.ringSound;
    context.ringWindow = environment_.ringWindow;
    context.nowPlaying = environment_.nowPlaying;
    context.remoteCommands = environment_.remoteCommands;
    context.loadAlbumArt = loadAlbumArtWithQt;
    context.configuration = config_;
    context.inputInjector = environment_.inputInjector;
    context.inputCapture = environment_.inputCapture;
    context.captureHud = environment_.captureHud;
    context.alerts = environment_.alerts;
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        const QStyleHints* hints = QGuiApplication::styleHints();
        context.clickSettings.doubleClickInterval = std::chrono::milliseconds(hints->mouseDoubleClickInterval());
        context.clickSettings.doubleClickDistance = hints->mouseDoubleClickDistance();
    }
    context.browserPages = environment_.browserPages ? environment_.browserPages
                                                     : std::make_shared<ControlCenterBrowserPages>(weak_from_this());
    context.shareChannel = shareChannel_;
    context.opener = environment_.opener;
    context.filePicker = environment_.filePicker;
    context.displaySessions = environment_.displaySessions;
    context.desktopShareConsent = environment_.desktopShareConsent;
    context.displayPower = environment_.displayPower;
    context.usbBackend = environment_.usbBackend;
    std::weak_ptr<App> weak = weak_from_this();
    context.pauseBluetooth = [weak](bool paused) {
        auto self = weak.lock();
        if (!self || !self->transports_.ble) return;
        if (paused) {
            self->transports_.ble->stop();
        } else {
            self->transports_.ble->start();
        }
    };
    context.remoteViewers = environment_.remoteViewers ? environment_.remoteViewers
                                                       : std::make_shared<RemoteDesktopViewerFactory>();
    for (const auto& descriptor : environment_.services) {
        if (!descriptor.make) {
            Logger::services().debug("{} is not built yet; not registered", descriptor.name);
            continue;
        }
        auto service = descriptor.make(context);
        if (!service) continue;
        serviceManager_->add(std::move(service));
    }
}

void App::connectStatusBarMenu() {
    auto* menu = statusBarMenu_.get();
    std::weak_ptr<App> weak = weak_from_this();
    QObject::connect(menu, &StatusBarMenuController::controlCenterRequested, menu,
                     [weak](const std::optional<std::string>& deviceId) {
                         if (auto self = weak.lock()) self->showControlCenter(deviceId);
                     });
    QObject::connect(menu, &StatusBarMenuController::preferencesRequested, menu, [weak] {
        if (auto self = weak.lock()) self->openPreferences();
    });
    QObject::connect(menu, &StatusBarMenuController::aboutRequested, menu, [weak] {
        if (auto self = weak.lock()) self->showAboutWindow();
    });
    QObject::connect(menu, &StatusBarMenuController::updatesRequested, menu, [weak] {
        if (auto self = weak.lock()) self->checkForUpdates();
    });
    QObject::connect(menu, &StatusBarMenuController::quitRequested, menu, [weak] {
        if (auto self = weak.lock()) self->quit();
    });
}

void App::installMainMenu() {
    mainMenu_ = std::make_unique<MainMenu>();
    auto* menu = mainMenu_.get();
    std::weak_ptr<App> weak = weak_from_this();
    const auto call = [weak](void (App::*step)()) {
        return [weak, step] {
            if (auto self = weak.lock()) ((*self).*step)();
        };
    };
    QObject::connect(menu, &MainMenu::aboutRequested, menu, call(&App::showAboutWindow));
    QObject::connect(menu, &MainMenu::updatesRequested, menu, call(&App::checkForUpdates));
    QObject::connect(menu, &MainMenu::preferencesRequested, menu, call(&App::openPreferences));
    QObject::connect(menu, &MainMenu::quitRequested, menu, call(&App::quit));
    QObject::connect(menu, &MainMenu::controlCenterRequested, menu, [weak] {
        if (auto self = weak.lock()) self->showControlCenter();
    });
    menu->install();
}

void App::watchSleep() {
    if (!environment_.watchSleep) return;
    auto monitor = LogindSleepMonitor::start(
        MainQueue::main(),
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->wake();
        },
        environment_.systemBusAddress);
    if (!monitor) {
        Logger::general().error("No system bus, so waking from sleep goes unnoticed: {}", monitor.error().describe());
        return;
    }
    sleepMonitor_ = std::move(monitor).value();
}

void App::watchReopen() {
    auto bus = DBusConnection::openSessionBus();
    if (!bus) {
        Logger::general().error("No session bus, so opening the program again shows nothing: {}", bus.error().describe());
        return;
    }
    reopenBus_ = std::move(bus).value();
    reopenWatch_ = InstanceReopen::observe(*reopenBus_, config_->hostDeviceId(), MainQueue::main(),
                                           [weak = weak_from_this()] {
                                               if (auto self = weak.lock()) self->reopen();
                                           });
}

void App::reopen() {
    if (terminated_) return;
    // As a click on the launcher: a window of ours already shown stays as it is; with none shown
    // (closed or minimized), the control center comes forward.
    for (QWidget* window : QApplication::topLevelWidgets()) {
        const auto type = window->windowType();
        if ((type == Qt::Window || type == Qt::Dialog) && window->isVisible() && !window->isMinimized()) {
            Logger::ui().info("Opened again while the window \"{}\" shows", window->windowTitle().toStdString());
            return;
        }
    }
    Logger::ui().info("Opened again: showing the control center");
    showControlCenter();
}

bool App::anyKnownDevicePaired() const {
    const auto records = config_->knownDeviceConfigs();
    return std::any_of(records.begin(), records.end(), [](const auto& record) { return record->isPaired(); });
}

void App::showFirstWindow() {
    if (anyKnownDevicePaired()) {
        showControlCenter();
    } else {
        showWelcomeWindow();
    }
}

// ---- Device state

void App::deviceManagerDidChangeDeviceState(DeviceManager&, const std::shared_ptr<Device>& device) {
    if (terminated_) return;
    if (events_.deviceStateChanged) events_.deviceStateChanged(device);
    scheduleDeviceStateRefresh();
}

void App::scheduleDeviceStateRefresh() {
    auto queue = MainQueue::main();
    if (!queue) return;
    // A burst of changes yields one refresh, 0.25 s after the last of them.
    queue->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || self->terminated_) return;
        if (self->pendingDeviceStateRefresh_) self->pendingDeviceStateRefresh_->invalidate();
        self->pendingDeviceStateRefresh_ =
            Timer::compatScheduledTimer(deviceStateRefreshDelay, false, [weak](Timer&) {
                if (auto app = weak.lock()) app->refreshDeviceState();
            });
    });
}

void App::refreshDeviceState() {
    pendingDeviceStateRefresh_.reset();
    if (terminated_) return;
    updateValidDevices();
    if (controlCenter_ && controlCenter_->isVisible()) controlCenter_->viewModel().refresh();
    if (welcome_) welcome_->refreshDeviceLists();
    if (preferences_) preferences_->refreshDeviceLists();
    statusBarMenu_->refreshMenuDeviceList();
    if (events_.refreshed) events_.refreshed();
}

void App::deviceManagerDidReceivePairingRequest(DeviceManager&, const PairingRequest&,
                                                const std::shared_ptr<Device>& device) {
    Logger::general().debug("deviceManager(didReceivePairingRequest:forDevice:{})", device->description());
    if (events_.pairingRequested) events_.pairingRequested(device);
    pairingWindows_->showPairingWindow(device);
}

void App::updateValidDevices() {
    validDevices_ = deviceManager_->pairedReachableDevices();
    if (shareHandoff_) shareHandoff_->updateValidDevices();
}

// ---- LAN recovery

bool App::lanRecoveryNeeded(const std::vector<std::set<LinkTransportKind>>& pairedDeviceLinks,
                            bool pairedDeviceOffline) {
    if (pairedDeviceOffline) return true;
    return std::any_of(pairedDeviceLinks.begin(), pairedDeviceLinks.end(), [](const auto& kinds) {
        return !kinds.count(LinkTransportKind::lan) && !kinds.count(LinkTransportKind::relay);
    });
}

void App::recoverLan() {
    if (terminated_) return;
    std::vector<std::set<LinkTransportKind>> links;
    for (const auto& device : deviceManager_->pairedDevices()) {
        std::set<LinkTransportKind> kinds;
        for (const auto& connection : device->connections()) kinds.insert(connection->transportKind());
        links.push_back(std::move(kinds));
    }
    if (!lanRecoveryNeeded(links, !deviceManager_->unavailableDevices().empty())) return;
    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
}

// ---- Wake and termination

void App::wake() {
    if (!launched_ || terminated_) return;
    transports_.lan->restart();
    transports_.ble->stop();
    transports_.ble->start();
    transports_.relay->restart();
    updateValidDevices();
}

void App::terminate() {
    if (terminated_) return;
    terminated_ = true;
    if (lanRecoveryTimer_) lanRecoveryTimer_->invalidate();
    if (pendingDeviceStateRefresh_) pendingDeviceStateRefresh_->invalidate();
    sleepMonitor_.reset();
    reopenWatch_.reset();
    if (reopenBus_) reopenBus_->close();
    if (!launched_) return;
    Logger::general().info("Terminating");
    // The share program stops offering devices once the heartbeat reads 0.
    shareHandoff_->terminate();
    statusBarMenu_->trayIcon()->hide();
    if (controlCenter_) controlCenter_->saveGeometryToDefaults();
    deviceManager_->closeAllConnections();
    transports_.lan->shutdown();
    transports_.ble->shutdown();
    transports_.relay->shutdown();
    // Settings are written on a queue of their own: what is still queued goes now.
    environment_.userDefaults->flush();
}

void App::quit() { QCoreApplication::quit(); }

// ---- Windows

ControlCenterWindowController& App::controlCenterWindowController() {
    if (!controlCenter_) {
        ControlCenterWindowController::Dependencies dependencies;
        dependencies.deviceDataSource = deviceManager_;
        dependencies.deviceManager = deviceManager_;
        dependencies.services = serviceManager_;
        dependencies.defaults = environment_.userDefaults;
        dependencies.relayOnline = [relay = transports_.relay] { return relay && relay->isOnline(); };
        // The browser page owns its model, and the model the file system: leaving or replacing
        // the page ends the phone's connections. Running transfers end by themselves.
        dependencies.parts.browser = [defaults = environment_.userDefaults, opener = environment_.opener](
                                         const std::shared_ptr<FileSystem>& fileSystem, std::function<void()> onBack) {
            AndroidBrowserModel::Environment browserEnvironment;
            browserEnvironment.opener = opener;
            auto model = std::make_shared<AndroidBrowserModel>(fileSystem, defaults, browserEnvironment);
            auto* view = new AndroidBrowserView(std::move(model), std::move(onBack));
            // The detail column is narrower than a browser window; the top bar still fits.
            view->setMinimumWidth(AndroidBrowserView::minimumPageWidth);
            return static_cast<QWidget*>(view);
        };
        controlCenter_ = new ControlCenterWindowController(std::move(dependencies));
    }
    return *controlCenter_;
}

void App::present(QWidget* window, const std::string& name) {
    showInFront(*window);
    Logger::ui().info("Showing the {} window", name);
    if (events_.windowShown) events_.windowShown(name);
}

void App::showControlCenter(const std::optional<std::string>& deviceId) {
    auto& window = controlCenterWindowController();
    window.viewModel().refresh();
    if (deviceId) window.viewModel().setSelectedDeviceId(*deviceId);
    present(&window, "controlCenter");
}

void App::showWelcomeWindow() {
    if (anyKnownDevicePaired()) return;
    if (!welcome_) {
        welcome_ = new WelcomeWindowController(deviceManager_);
        welcome_->setDeviceDataSource(deviceManager_);
        // Closed or finished: the window goes, and nothing opens in its place.
        welcome_->dismissHandler = [](WelcomeWindowController* window) { window->deleteLater(); };
    }
    present(welcome_, "welcome");
}

void App::openPreferences() {
    if (!preferences_) {
        // Made once; closing only hides it, so its tab and pages stay for the next opening.
        preferences_ = new PreferencesWindowController(environment_.userDefaults, deviceManager_);
        preferences_->setDeviceDataSource(deviceManager_);
        preferences_->setConfig(config_);
        // The editor opened from the preferences stores the list and sends it to no device.
        preferences_->devicePage()->setRunCommandsDelegate(std::make_shared<StoredRunCommands>(config_));
    }
    present(preferences_, "preferences");
}

void App::showAboutWindow() {
    AboutWindowController::showAboutWindow();
    Logger::ui().info("Showing the about window");
    if (events_.windowShown) events_.windowShown("about");
}

void App::checkForUpdates() {
    updater_->checkForUpdates();
    if (!updatesNotice_) {
        updatesNotice_ = new QMessageBox(QMessageBox::Information, QObject::tr("Check for Updates — Orbilane"),
                                         QObject::tr("Orbilane is updated with your system's packages."),
                                         QMessageBox::Ok);
        updatesNotice_->setTextFormat(Qt::PlainText);
    }
    updatesNotice_->open();
    showInFront(*updatesNotice_);
}

}  // namespace orbilane
