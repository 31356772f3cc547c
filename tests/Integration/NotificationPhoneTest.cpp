// The reconnection sync of notification mirroring over a real link: the link harness plays the
// phone; the desktop is built here from the core with the notification service, the presenter
// and the freedesktop notification center, which posts to a fake notification server on a
// session bus of the test's own, on a virtual clock that moves the sync window on. Everything
// runs inside a network namespace of the test's own. The rest of mirroring and ping run through
// the program's test host (NotificationTestHostTest).

#include "Core/Devices/DeviceManager.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Link/LinkTestSupport.h"
#include "Core/Network/EventLoopGroup.h"
#include "FakeClipboard.h"
#include "FakeNotificationServer.h"
#include "HarnessProcess.h"
#include "ManualMainQueue.h"
#include "Netns.h"
#include "Platform/FreedesktopNotificationCenter.h"
#include "PrivateDBus.h"
#include "Services/Notifications/NotificationsService.h"
#include "UI/DesktopNotifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeNotificationServer;
using testing::HarnessProcess;
using Notification = FakeNotificationServer::Notification;

constexpr auto patience = std::chrono::seconds(20);

class NotificationPhoneTest : public ::testing::Test {
protected:
    void SetUp() override {
        netns_ = testing::Netns::create("notif");
        if (!netns_) GTEST_SKIP() << "network namespaces are not available here";
        inside_.emplace(*netns_);
        const char* base = std::getenv("ORBILANE_HOME");
        std::string pattern = ((base ? fs::path(base) : fs::temp_directory_path()) / "notif-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;

        server_ = std::make_unique<FakeNotificationServer>(
            bus_.address(), std::vector<std::string>{"actions", "body", "inline-reply", "persistence"});
        ASSERT_TRUE(server_->ready());

        FreedesktopNotificationCenter::Options options;
        options.connection = bus_.connect();
        options.callbackQueue = queue_;
        options.decodeImage = decodeNotificationImage;
        center_ = FreedesktopNotificationCenter::create(std::move(options));

        config_ = testing::makeConfiguration();
        services_ = std::make_shared<ServiceManager>();
        manager_ = DeviceManager::create(config_, services_);
        presenter_ = UserNotificationManager::create(center_, {config_, services_, manager_, center_}, queue_);
        NotificationsService::Environment environment;
        environment.center = center_;
        environment.presenter = presenter_;
        environment.clipboard = std::make_shared<testing::FakeClipboard>();
        environment.validDevices = NotificationsService::pairedReachableDevices(manager_);
        environment.mainQueue = queue_;
        environment.iconDirectory = root_ / "icons";
        notifications_ = NotificationsService::create(std::move(environment));
        services_->add(notifications_);
        services_->setConfiguration(config_);
        config_->setCapabilitiesDataSource(services_);

        group_ = std::make_shared<EventLoopGroup>("notif-desktop");
        provider_ = ConnectionProvider::create(config_);
        setup_ = std::make_shared<testing::LinkSetup>(config_, group_);
        setup_->setOpenHandler([this](const std::shared_ptr<Connection>& link) {
            manager_->connectionProviderDidCreateConnection(*provider_, link);
        });

        std::vector<std::string> argv{ORBILANE_LINKHARNESS_PATH,
                                      "--home",
                                      (root_ / "phone").string(),
                                      "--name",
                                      "Pixel",
                                      "--devices",
                                      "--auto-accept",
                                      "--type",
                                      "phone",
                                      "--listen",
                                      "0",
                                      "--incoming-capabilities",
                                      "kdeconnect.notification,kdeconnect.notification.request,"
                                      "kdeconnect.notification.reply,kdeconnect.notification.action,kdeconnect.ping",
                                      "--outgoing-capabilities",
                                      "kdeconnect.notification,kdeconnect.ping"};
        argv = netns_->wrap(argv);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        phone_ = HarnessProcess::start(program, argv, "phone");
        ASSERT_TRUE(phone_);
        auto identity = phone_->waitForEvent("identity");
        ASSERT_TRUE(identity);
        phoneIdentity_ = *identity;
    }

    void TearDown() override {
        if (phone_ && HasFailure()) std::cerr << phone_->dump();
        phone_.reset();
        if (setup_) setup_->stop();
        if (manager_) manager_->closeAllConnections();
        if (queue_) queue_->runPending();
        center_.reset();
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }

    std::string phoneId() const { return phoneIdentity_["packet"]["body"]["deviceId"]; }

    void connectToPhone() {
        auto address = SocketAddress::fromIPv4("127.0.0.1").value();
        address.setPort(static_cast<std::uint16_t>(phoneIdentity_["port"].get<int>()));
        auto identity = DataPacket::fromData(phoneIdentity_["packet"].dump());
        ASSERT_TRUE(identity);
        ASSERT_TRUE(setup_->connect(address, *identity));
        ASSERT_TRUE(queue_->runUntil([&] {
            auto device = manager_->device(phoneId());
            return device && device->isReachable();
        }, patience));
    }

    // The phone's next line of this event with these fields, while the desktop runs.
    std::optional<nlohmann::json> awaitPhone(std::string_view event, const nlohmann::json& fields = nlohmann::json::object()) {
        std::optional<nlohmann::json> found;
        queue_->runUntil([&] {
            found = phone_->waitForEvent(event, fields, 0ms);
            return found.has_value();
        }, patience);
        return found;
    }
    std::optional<nlohmann::json> awaitPacketOnPhone(const std::string& type) {
        std::optional<nlohmann::json> found;
        queue_->runUntil([&] {
            found = phone_->waitFor([&](const nlohmann::json& line) {
                return line.value("event", "") == "servicePacket" && line["packet"]["type"] == type;
            }, 0ms);
            return found.has_value();
        }, patience);
        return found ? std::optional<nlohmann::json>((*found)["packet"]) : std::nullopt;
    }
    std::optional<Notification> awaitNotify(const std::function<bool(const Notification&)>& predicate) {
        std::optional<Notification> found;
        queue_->runUntil([&] {
            found = server_->waitForNotify(predicate, 0ms);
            return found.has_value();
        }, patience);
        return found;
    }
    bool awaitClose(std::uint32_t id) {
        return queue_->runUntil([&] { return server_->waitForClose(id, 0ms); }, patience);
    }
    static std::function<bool(const Notification&)> withBody(const std::string& text) {
        return [text](const Notification& n) { return n.body.find(text) != std::string::npos; };
    }
    void phoneSends(const nlohmann::json& body, const std::string& type = "kdeconnect.notification") {
        ASSERT_TRUE(phone_->command("send " + nlohmann::json{{"type", type}, {"body", body}}.dump()));
    }
    static nlohmann::json notification(const std::string& id, const std::string& text, nlohmann::json extra = {}) {
        nlohmann::json body = {{"id", id}, {"appName", "Chat"}, {"ticker", text}, {"title", "Ann"}, {"text", text},
                               {"isClearable", true}};
        if (extra.is_object()) body.update(extra);
        return body;
    }
    // The desktop took the phone's packet of this id into its open sync window.
    bool awaitReceivedInWindow(const std::string& id) {
        const auto localId = *NotificationsService::notificationId(phoneId(), id);
        return queue_->runUntil([&] {
            const auto& windows = notifications_->state().pendingSyncReceivedIds;
            auto window = windows.find(phoneId());
            return window != windows.end() && window->second.ids.count(localId) > 0;
        }, patience);
    }

    std::unique_ptr<testing::Netns> netns_;
    std::optional<testing::ScopedNetns> inside_;
    fs::path root_;
    std::shared_ptr<testing::ManualMainQueue> queue_ = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped_{queue_};
    testing::PrivateDBus bus_;
    std::unique_ptr<FakeNotificationServer> server_;
    std::shared_ptr<FreedesktopNotificationCenter> center_;
    std::shared_ptr<Configuration> config_;
    std::shared_ptr<ServiceManager> services_;
    std::shared_ptr<DeviceManager> manager_;
    std::shared_ptr<UserNotificationManager> presenter_;
    std::shared_ptr<NotificationsService> notifications_;
    std::shared_ptr<EventLoopGroup> group_;
    std::shared_ptr<ConnectionProvider> provider_;
    std::shared_ptr<testing::LinkSetup> setup_;
    std::unique_ptr<HarnessProcess> phone_;
    nlohmann::json phoneIdentity_;
};

TEST_F(NotificationPhoneTest, AfterAReconnectionWhatThePhoneNoLongerSendsIsClosed) {
    connectToPhone();
    auto device = manager_->device(phoneId());
    device->requestPairing();
    ASSERT_TRUE(queue_->runUntil([&] { return device->pairingStatus() == PairingStatus::Paired; }, patience));
    // Set up: the phone is asked for all its notifications.
    ASSERT_TRUE(awaitPacketOnPhone("kdeconnect.notification.request"));

    // After a reconnection, what the phone no longer sends is closed.
    phoneSends(notification("n5", "fifth"));
    auto fifth = awaitNotify(withBody("fifth"));
    phoneSends(notification("n6", "sixth"));
    auto sixth = awaitNotify(withBody("sixth"));
    ASSERT_TRUE(fifth && sixth);
    ASSERT_TRUE(phone_->command("close"));
    ASSERT_TRUE(queue_->runUntil([&] { return manager_->device(phoneId()) == nullptr; }, patience));
    connectToPhone();
    ASSERT_TRUE(awaitPacketOnPhone("kdeconnect.notification.request"));
    phoneSends(notification("n5", "fifth"));
    ASSERT_TRUE(awaitReceivedInWindow("n5"));
    queue_->advance(NotificationsService::syncDebounceTimeout);
    EXPECT_TRUE(awaitClose(sixth->id));
    EXPECT_TRUE(server_->open(fifth->id)) << "re-sent unchanged: left as it is";
}

}  // namespace
}  // namespace orbilane
