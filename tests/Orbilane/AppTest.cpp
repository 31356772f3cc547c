// The application's own steps on the virtual clock, with transports that record what they are
// asked and links without a wire: service registration order, the first window, the debounced
// device-state refresh, LAN recovery, wake through logind, valid devices and termination, and
// the program's notification and ping services over the one notification center.

#include "Orbilane/App.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "FakeClipboard.h"
#include "FakeLoginItemService.h"
#include "FakeLogind.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "MemoryKeychain.h"
#include "Platform/NotificationCenter.h"
#include "PrivateDBus.h"
#include "RecordingShareSignals.h"
#include "RecordingUserNotificationCenter.h"
#include "Services/Notifications/NotificationsService.h"
#include "Services/Ping/PingService.h"
#include "Services/RunCommand/RunCommandService.h"
#include "Shared/AppDefaultsStore.h"
#include "UI/ControlCenter/ControlCenterWindowController.h"
#include "UiTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using Kind = LinkTransportKind;

class RecordingTransport final : public AppTransport {
public:
    RecordingTransport(std::string name, std::vector<std::string>& log) : name_(std::move(name)), log_(log) {}
    void setDeviceManager(const std::shared_ptr<DeviceManager>&) override { record("delegate"); }
    void start() override { record("start"); }
    void stop() override { record("stop"); }
    void restart() override { record("restart"); }
    void shutdown() override { record("shutdown"); }

private:
    void record(const char* call) { log_.push_back(name_ + "." + call); }
    const std::string name_;
    std::vector<std::string>& log_;
};

class AppTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (app) app->terminate();
        app.reset();
        testing::processQtEvents();
        if (lanProvider) lanProvider->dispose();
    }

    App::Environment environment() {
        App::Environment env;
        env.userDefaults = defaults;
        env.keychain = std::make_shared<testing::MemoryKeychain>();
        env.loginItems = loginItems;
        env.notifications = notifications;
        env.clipboard = clipboard;
        env.makeTransports = [this](const std::shared_ptr<Configuration>&) {
            return App::Transports{std::make_shared<RecordingTransport>("lan", calls),
                                   std::make_shared<RecordingTransport>("ble", calls),
                                   std::make_shared<RecordingTransport>("relay", calls)};
        };
        env.watchSleep = false;
        env.showStatusItem = false;
        env.shareStore = shareStore;
        env.shareSignals = shareSignals;
        // No service is built: each test gives the ones it needs.
        env.services = knownServices();
        for (auto& descriptor : env.services) descriptor.make = nullptr;
        return env;
    }

    void launch(App::Environment env) {
        app = App::create(std::move(env));
        app->setEvents({nullptr, nullptr, [this] { refreshes.push_back(queue->now()); },
                        [this](const std::string& window) { windows.push_back(window); }});
        app->launch();
        queue->runPending();
    }
    void launch() { launch(environment()); }

    // An Open link from `peer` handed to the device manager as a transport would.
    std::shared_ptr<FakeLink> deliver(const testing::Peer& peer, Kind kind) {
        if (!lanProvider) lanProvider = ConnectionProvider::create(app->config());
        auto link = FakeLink::open(app->config(), peer.identity(), kind, peer.certificate());
        app->deviceManager()->connectionProviderDidCreateConnection(*lanProvider, link);
        queue->runPending();
        return link;
    }
    void pair(const testing::Peer& peer) { testing::storePeer(*app->config(), peer.id(), peer.certificate()); }

    int announcementsDuring(MainQueue::Duration duration) {
        int posted = 0;
        auto token = NotificationCenter::defaultCenter().addObserver(
            ConnectionProvider::broadcastAnnouncementNotification, [&](const Notification&) { ++posted; });
        queue->advance(duration);
        return posted;
    }

    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    testing::LogCapture logs;
    std::shared_ptr<UserDefaults> defaults = std::make_shared<UserDefaults>();
    AppDefaultsStore shareStore{std::make_shared<UserDefaults>()};
    std::shared_ptr<testing::RecordingShareSignals> shareSignals = std::make_shared<testing::RecordingShareSignals>();
    std::shared_ptr<testing::FakeLoginItemService> loginItems = std::make_shared<testing::FakeLoginItemService>();
    std::shared_ptr<testing::RecordingUserNotificationCenter> notifications =
        std::make_shared<testing::RecordingUserNotificationCenter>();
    std::shared_ptr<testing::FakeClipboard> clipboard = std::make_shared<testing::FakeClipboard>();
    std::vector<std::string> calls;
    std::vector<MainQueue::Clock::time_point> refreshes;
    std::vector<std::string> windows;
    std::shared_ptr<App> app;
    std::shared_ptr<ConnectionProvider> lanProvider;
};

TEST_F(AppTest, RegistersTheBuiltServicesInTheirOrderAndSkipsTheSlots) {
    auto env = environment();
    std::vector<std::shared_ptr<testing::RecordingService>> made;
    // Built out of order in time, and every other one not built at all.
    for (std::size_t i = 0; i < env.services.size(); ++i) {
        if (i % 2 == 1) continue;
        env.services[i].make = [&made, id = std::string(env.services[i].serviceId)](const ServiceContext&) {
            made.push_back(testing::makeService(id));
            return made.back();
        };
    }
    launch(std::move(env));

    std::vector<std::string> expected;
    for (std::size_t i = 0; i < knownServices().size(); i += 2) expected.push_back(knownServices()[i].serviceId);
    std::vector<std::string> registered;
    for (const auto& service : app->serviceManager()->services()) registered.push_back(service->id());
    EXPECT_EQ(registered, expected);
    EXPECT_TRUE(logs.contains("services", "ClipboardService is not built yet"));
    // The services speak for the host's identity.
    EXPECT_TRUE(app->config()->incomingCapabilities().count("kdeconnect.notification"));
    EXPECT_FALSE(app->config()->incomingCapabilities().count("kdeconnect.clipboard"));
}

// The program's own list: the services built so far, in its order, made over the one center
// whose delegate is the presenter, so a phone's notification and ping are posted there and an
// answer in the center reaches the phone.
TEST_F(AppTest, TheProgramsServicesPostThroughTheOneCenterAndThePresenterAnswers) {
    auto env = environment();
    env.services = knownServices();
    launch(std::move(env));
    std::vector<std::string> registered;
    for (const auto& service : app->serviceManager()->services()) registered.push_back(service->id());
    EXPECT_EQ(registered, (std::vector<std::string>{"org.zentrovia.services.notifications",
                                                    "org.zentrovia.services.clipboard",
                                                    "org.zentrovia.services.sftp",
                                                    "org.zentrovia.services.share",
                                                    "org.zentrovia.services.telephony",
                                                    "org.zentrovia.services.ping",
                                                    "org.zentrovia.services.battery",
                                                    "org.zentrovia.services.connectivity_report",
                                                    "org.zentrovia.services.findmyphone",
                                                    "org.zentrovia.services.remotekeyboard",
                                                    "org.zentrovia.services.runcommand",
                                                    "org.zentrovia.services.mactoremoteinput",
                                                    "org.zentrovia.services.mpris",
                                                    "org.zentrovia.services.remotedisplay"}));
    // The run-command service keeps its list in the application's configuration.
    app->config()->setRunCommands({{"K1", "Lock", "loginctl lock-session"}});
    auto runCommands = app->serviceManager()->service<RunCommandService>();
    ASSERT_TRUE(runCommands);
    EXPECT_EQ(runCommands->getLocalCommands(), app->config()->runCommands());
    EXPECT_EQ(runCommands->getLocalCommands()->size(), 1u);
    ASSERT_TRUE(app->userNotificationPresenter());
    EXPECT_EQ(notifications->delegate(), app->userNotificationPresenter());
    EXPECT_EQ(app->userNotificationPresenter()->context().deviceManager, app->deviceManager());

    testing::Peer phone;
    phone.name = "Pixel";
    phone.incoming = {"kdeconnect.notification", "kdeconnect.notification.reply", "kdeconnect.ping"};
    phone.outgoing = {"kdeconnect.notification", "kdeconnect.ping"};
    pair(phone);
    auto link = deliver(phone, Kind::lan);
    auto device = app->deviceManager()->device(phone.id());
    ASSERT_TRUE(device);
    const auto receive = [&](DataPacket packet) {
        device->connectionDidReadPacket(link, packet);
        queue->runPending();
    };

    receive(DataPacket("kdeconnect.ping", Json::object()));
    ASSERT_EQ(notifications->requests.size(), 1u);
    EXPECT_EQ(notifications->requests.back().identifier, PingService::notificationPrefix + phone.id());

    receive(DataPacket("kdeconnect.notification", {{"id", "n1"}, {"appName", "Chat"}, {"ticker", "Ann: hello"}, {"title", "Ann"},
                                                   {"text", "hello"}, {"requestReplyId", "r-1"}}));
    const auto localId = *NotificationsService::notificationId(phone.id(), "n1");
    ASSERT_TRUE(queue->runUntil([&] { return notifications->isDelivered(localId); }));
    EXPECT_EQ(notifications->requests.back().title, "Chat | Pixel");
    // The device's setup asks the phone for its notifications once its off-thread steps end;
    // that request must not be taken for the answer below.
    ASSERT_TRUE(queue->runUntil([&] {
        return std::any_of(link->sent.begin(), link->sent.end(),
                           [](const auto& sent) { return sent.packet.type == "kdeconnect.notification.request"; });
    }));
    link->sent.clear();
    ASSERT_TRUE(notifications->respond(localId, "Reply", "on my way"));
    queue->runPending();
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].packet.type, "kdeconnect.notification.reply");
    EXPECT_EQ(link->sent[0].packet.body, (Json{{"requestReplyId", "r-1"}, {"message", "on my way"}}));
}

TEST_F(AppTest, LaunchWiresAndStartsTheTransportsInOrder) {
    launch();
    EXPECT_EQ(calls, (std::vector<std::string>{"lan.delegate", "ble.delegate", "relay.delegate", "lan.start",
                                               "ble.start", "relay.start"}));
}

TEST_F(AppTest, FirstWindowIsTheWelcomeWindowUntilADeviceIsPaired) {
    launch();
    EXPECT_EQ(windows, std::vector<std::string>{"welcome"});
    ASSERT_TRUE(app->welcomeWindow());
    EXPECT_TRUE(app->welcomeWindow()->isVisible());
    EXPECT_EQ(app->welcomeWindow()->windowTitle(), "Welcome to Orbilane");
    EXPECT_EQ(app->welcomeWindow()->deviceDataSource(), app->deviceManager());
    EXPECT_FALSE(app->controlCenterWindow());
    app.reset();

    // A paired record opens the control center, even while that device is offline.
    testing::Peer offline;
    auto record = Configuration(defaults, {std::make_shared<testing::MemoryKeychain>(), nullptr, nullptr})
                      .deviceConfig(offline.id());
    record->setName("Pixel");
    record->setIsPaired(true);
    windows.clear();
    launch();
    EXPECT_EQ(windows, std::vector<std::string>{"controlCenter"});
    ASSERT_TRUE(app->controlCenterWindow());
    // It lists the paired device, offline, and shows its page.
    auto& model = app->controlCenterWindow()->viewModel();
    ASSERT_EQ(model.devices().size(), 1u);
    EXPECT_EQ(model.devices()[0]->name(), "Pixel");
    EXPECT_EQ(model.selectedDeviceId(), offline.id());
    // The welcome window stays shut while a device is paired.
    app->showWelcomeWindow();
    EXPECT_FALSE(app->welcomeWindow());

    // Choosing a device in the tray menu selects it.
    model.setSelectedDeviceId(std::nullopt);
    app->showControlCenter(offline.id());
    EXPECT_EQ(model.selectedDeviceId(), offline.id());
}

// Opening the program again (a second start) leaves a shown window alone; with every window
// minimized or closed, the control center comes forward.
TEST_F(AppTest, OpeningTheProgramAgainShowsTheControlCenterOnlyWhenNoWindowShows) {
    launch();
    ASSERT_EQ(windows, std::vector<std::string>{"welcome"});
    app->reopen();
    EXPECT_EQ(windows, std::vector<std::string>{"welcome"});

    app->welcomeWindow()->showMinimized();
    testing::processQtEvents();
    app->reopen();
    EXPECT_EQ(windows, (std::vector<std::string>{"welcome", "controlCenter"}));
    ASSERT_TRUE(app->controlCenterWindow());
    EXPECT_TRUE(app->controlCenterWindow()->isVisible());
    EXPECT_FALSE(app->controlCenterWindow()->isMinimized());

    app->controlCenterWindow()->close();
    app->welcomeWindow()->close();
    testing::processQtEvents();
    app->reopen();
    EXPECT_EQ(windows.back(), "controlCenter");
    EXPECT_TRUE(app->controlCenterWindow()->isVisible());
}

TEST_F(AppTest, ABurstOfDeviceChangesGivesOneRefreshAQuarterSecondAfterTheLast) {
    launch();
    auto device = Device::createOffline(app->config()->deviceConfig("phone"));
    const auto start = queue->now();
    for (int i = 0; i < 10; ++i) {
        app->deviceManagerDidChangeDeviceState(*app->deviceManager(), device);
        queue->advance(10ms);
    }
    const auto last = start + 90ms;
    queue->advance(100ms);
    EXPECT_TRUE(refreshes.empty());
    EXPECT_TRUE(app->isRefreshPending());
    queue->advance(1s);
    ASSERT_EQ(refreshes.size(), 1u);
    EXPECT_EQ(refreshes.front() - last, 250ms);
    EXPECT_FALSE(app->isRefreshPending());

    // A later change is refreshed again.
    app->deviceManagerDidChangeDeviceState(*app->deviceManager(), device);
    queue->advance(1s);
    EXPECT_EQ(refreshes.size(), 2u);
}

TEST_F(AppTest, ValidDevicesArePairedAndReachable) {
    launch();
    testing::Peer paired, stranger;
    paired.name = "Paired";
    stranger.name = "Stranger";
    pair(paired);
    auto pairedLink = deliver(paired, Kind::lan);
    deliver(stranger, Kind::lan);
    queue->advance(1s);
    ASSERT_EQ(app->validDevices().size(), 1u);
    EXPECT_EQ(app->validDevices().front()->id(), paired.id());

    pairedLink->close();
    queue->advance(1s);
    EXPECT_TRUE(app->validDevices().empty());
}

TEST(AppLanRecoveryTest, AnnouncesWhileAPairedDeviceLacksALanOrRelayLinkOrIsOffline) {
    using Links = std::vector<std::set<Kind>>;
    struct Case {
        const char* name;
        Links paired;
        bool offline;
        bool announce;
    };
    const Case cases[] = {
        {"no device at all", {}, false, false},
        {"linked over the LAN", {{Kind::lan}}, false, false},
        {"linked over the relay", {{Kind::relay}}, false, false},
        {"linked over Bluetooth LE only", {{Kind::bluetooth}}, false, true},
        {"a paired device without links", {{}}, false, true},
        {"one device fine, one over Bluetooth LE", {{Kind::lan, Kind::bluetooth}, {Kind::bluetooth}}, false, true},
        {"a paired device offline", {{Kind::lan}}, true, true},
        {"only an offline paired device", {}, true, true},
    };
    for (const auto& c : cases) EXPECT_EQ(App::lanRecoveryNeeded(c.paired, c.offline), c.announce) << c.name;
}

TEST_F(AppTest, LanRecoveryTimerAnnouncesEveryThirtySecondsWhileNeeded) {
    launch();
    testing::Peer phone;
    pair(phone);
    // Offline: a known paired record with no live device.
    EXPECT_EQ(announcementsDuring(29s), 0);
    EXPECT_EQ(announcementsDuring(1s), 1);
    EXPECT_EQ(announcementsDuring(60s), 2);

    // Linked over Bluetooth LE only: still announcing; over the LAN as well: no more.
    deliver(phone, Kind::bluetooth);
    EXPECT_EQ(announcementsDuring(30s), 1);
    deliver(phone, Kind::lan);
    EXPECT_EQ(announcementsDuring(90s), 0);
}

TEST_F(AppTest, WakeFromLogindRestartsTheTransportsInOrder) {
    testing::PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    testing::FakeLogind logind(bus.address());
    ASSERT_TRUE(logind.ready());
    auto env = environment();
    env.watchSleep = true;
    env.systemBusAddress = bus.address();
    launch(std::move(env));
    testing::Peer phone;
    pair(phone);
    deliver(phone, Kind::lan);
    ASSERT_TRUE(app->validDevices().empty()) << "not republished before the refresh or a wake";
    calls.clear();

    // Going to sleep changes nothing; waking restarts and republishes. The signals arrive in
    // order, so by the wake the sleep has been seen.
    logind.prepareForSleep(true);
    logind.prepareForSleep(false);
    ASSERT_TRUE(queue->runUntil([&] { return !calls.empty(); }));
    EXPECT_EQ(calls, (std::vector<std::string>{"lan.restart", "ble.stop", "ble.start", "relay.restart"}));
    EXPECT_EQ(app->validDevices().size(), 1u);
    EXPECT_TRUE(logs.contains("general", "The system woke up"));
}

TEST_F(AppTest, TerminationStopsTimersAndEndsTheTransportsOnce) {
    launch();
    testing::Peer phone;
    pair(phone);
    auto link = deliver(phone, Kind::lan);
    calls.clear();
    app->terminate();
    app->terminate();
    EXPECT_EQ(calls, (std::vector<std::string>{"lan.shutdown", "ble.shutdown", "relay.shutdown"}));
    EXPECT_EQ(link->state(), Connection::State::Closed);
    // No timer is left: no announcement, no refresh, no wake.
    EXPECT_EQ(announcementsDuring(120s), 0);
    EXPECT_TRUE(refreshes.empty());
    app->wake();
    EXPECT_EQ(calls.size(), 3u);
}

// The share program sees the paired reachable devices from launch on, follows them through the
// debounced refresh, and after termination reads a dead heartbeat and no devices. A hand-off
// while no share service is registered is refused with its notice.
TEST_F(AppTest, TheShareProgramFollowsTheApplicationFromLaunchToTermination) {
    testing::Peer phone;
    phone.name = "Phone";
    launch();
    EXPECT_GT(shareStore.appLastHeartbeat(), 0.0);
    EXPECT_TRUE(shareStore.reachableDevices().empty());
    EXPECT_EQ(shareSignals->observerCount(ShareSignal::handoff), 1u);

    pair(phone);
    deliver(phone, Kind::lan);
    queue->advance(1s);
    ASSERT_EQ(shareStore.reachableDevices().size(), 1u);
    EXPECT_EQ(shareStore.reachableDevices().front().at("id"), phone.id());
    EXPECT_EQ(shareStore.reachableDevices().front().at("name"), "Phone");

    ASSERT_TRUE(shareStore.writeHandoff({phone.id(), {}, {"hello"}}));
    shareSignals->send(ShareSignal::handoff);
    queue->runPending();
    ASSERT_EQ(notifications->requests.size(), 1u);
    EXPECT_EQ(notifications->requests.front().identifier, "ShareServiceUnavailable");

    app->terminate();
    EXPECT_EQ(shareStore.appLastHeartbeat(), 0.0);
    EXPECT_TRUE(shareStore.reachableDevices().empty());
    EXPECT_EQ(shareSignals->observerCount(ShareSignal::handoff), 0u);
}

}  // namespace
}  // namespace orbilane
