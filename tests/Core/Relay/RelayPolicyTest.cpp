// The relay policy's table and the relay link that applies it: blocked packets are neither
// written nor delivered, and a refused send leaves the packet with its caller.

#include "Core/Relay/RelayPolicy.h"

#include "Core/Relay/RelayConnection.h"
#include "Core/Link/LinkTestSupport.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, const char*>> governed = {
    {"kdeconnect.clipboard", RelayPolicy::allowClipboardKey},
    {"kdeconnect.clipboard.connect", RelayPolicy::allowClipboardKey},
    {"kdeconnect.notification", RelayPolicy::allowNotificationsKey},
    {"kdeconnect.notification.request", RelayPolicy::allowNotificationsKey},
    {"kdeconnect.notification.reply", RelayPolicy::allowNotificationsKey},
    {"kdeconnect.notification.action", RelayPolicy::allowNotificationsKey},
    {"kdeconnect.mousepad.request", RelayPolicy::allowRemoteInputKey},
    {"kdeconnect.mousepad.echo", RelayPolicy::allowRemoteInputKey},
    {"kdeconnect.mousepad.keyboardstate", RelayPolicy::allowRemoteInputKey},
    {"kdeconnect.presenter", RelayPolicy::allowRemoteInputKey},
};

// Removes the ids it added to the process-wide session set.
struct ScopedSession {
    explicit ScopedSession(std::string id) : id(std::move(id)) { RemoteDisplaySessions::insert(this->id); }
    ~ScopedSession() { RemoteDisplaySessions::remove(id); }
    std::string id;
};

TEST(RelayPolicyTest, EachGovernedTypeIsBlockedUnlessItsOwnSettingIsTrue) {
    for (const auto& [type, key] : governed) {
        UserDefaults settings;
        EXPECT_TRUE(RelayPolicy::blocks(type, "phone", settings)) << type << " with nothing stored";
        settings.set(key, false);
        EXPECT_TRUE(RelayPolicy::blocks(type, "phone", settings)) << type;
        settings.set(key, "yes");  // not a Boolean
        EXPECT_TRUE(RelayPolicy::blocks(type, "phone", settings)) << type;
        settings.set(key, true);
        EXPECT_FALSE(RelayPolicy::blocks(type, "phone", settings)) << type;
        // The other two switches do not matter for this type.
        UserDefaults others;
        for (const char* other :
             {RelayPolicy::allowClipboardKey, RelayPolicy::allowNotificationsKey, RelayPolicy::allowRemoteInputKey}) {
            if (std::string(other) != key) others.set(other, true);
        }
        EXPECT_TRUE(RelayPolicy::blocks(type, "phone", others)) << type;
    }
}

TEST(RelayPolicyTest, EveryOtherTypeIsNeverBlocked) {
    UserDefaults settings;
    for (const char* type : {"kdeconnect.identity", "kdeconnect.pair", "kdeconnect.ping", "orbilane.keepalive",
                             "kdeconnect.battery", "kdeconnect.share.request", "kdeconnect.telephony",
                             "kdeconnect.clipboardx", "kdeconnect.notification.", "", "kdeconnect.mousepad"}) {
        EXPECT_FALSE(RelayPolicy::blocks(type, std::nullopt, settings)) << type;
    }
}

TEST(RelayPolicyTest, RemoteInputPassesForADeviceWithAnActiveDisplaySessionOnly) {
    UserDefaults settings;
    ScopedSession session("viewer");
    EXPECT_FALSE(RelayPolicy::blocks("kdeconnect.mousepad.request", "viewer", settings));
    EXPECT_FALSE(RelayPolicy::blocks("kdeconnect.presenter", "viewer", settings));
    EXPECT_TRUE(RelayPolicy::blocks("kdeconnect.mousepad.request", "another", settings));
    EXPECT_TRUE(RelayPolicy::blocks("kdeconnect.mousepad.request", std::nullopt, settings));
    // The session lifts only remote input.
    EXPECT_TRUE(RelayPolicy::blocks("kdeconnect.clipboard", "viewer", settings));
    EXPECT_TRUE(RelayPolicy::blocks("kdeconnect.notification", "viewer", settings));

    RemoteDisplaySessions::remove("viewer");
    EXPECT_TRUE(RelayPolicy::blocks("kdeconnect.mousepad.request", "viewer", settings));
}

class RelayConnectionTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<EventLoopGroup> group = std::make_shared<EventLoopGroup>("test-relay");
    std::shared_ptr<Configuration> config = testing::makeConfiguration();
    std::shared_ptr<UserDefaults> settings = std::make_shared<UserDefaults>();
    testing::RawPeer raw;
    std::shared_ptr<RelayConnection> link;
    std::shared_ptr<testing::RecordingDelegate> recorder = std::make_shared<testing::RecordingDelegate>();
    int rounds = 0;

    void SetUp() override {
        const auto port = raw.listen();
        asio::ip::tcp::socket socket(group->context());
        socket.connect({asio::ip::make_address("127.0.0.1"), port});
        link = RelayConnection::create(std::move(socket), config, group, settings, false);
        ASSERT_TRUE(link);
        link->setDelegate(recorder);
        ASSERT_TRUE(main->runUntil([&] { return raw.connected(); }));
    }
    void TearDown() override {
        if (link) link->close();
        main->runUntil([] { return false; }, 20ms);
        group->shutdown();
    }

    // Sends a marker packet of each type, then one that always passes, and waits for that one.
    std::vector<std::string> sendAll(const std::vector<std::string>& types) {
        std::vector<std::string> refused;
        auto completed = std::make_shared<std::set<std::string>>();
        for (const auto& type : types) {
            if (!link->send(DataPacket(type, Json{{"marker", type}}),
                            [completed, type](bool, bool) { completed->insert(type); })) {
                refused.push_back(type);
            }
        }
        bool endSent = false;
        const std::string end = "end " + std::to_string(++rounds);
        EXPECT_TRUE(link->send(DataPacket("kdeconnect.ping", Json{{"marker", end}}),
                               [&endSent](bool sent, bool) { endSent = sent; }));
        EXPECT_TRUE(main->runUntil([&] { return endSent && raw.received("kdeconnect.ping", end); }));
        // A refused packet stays with its caller: its completion never runs.
        for (const auto& type : refused) EXPECT_FALSE(completed->contains(type)) << type;
        EXPECT_EQ(completed->size() + refused.size(), types.size());
        return refused;
    }
};

TEST_F(RelayConnectionTest, IsARelayLinkWithoutPayloadsBetweenLanAndBluetooth) {
    EXPECT_EQ(link->transportKind(), Connection::TransportKind::relay);
    EXPECT_FALSE(link->supportsPayloads());
    EXPECT_EQ(link->transportPriority(), 7);
    EXPECT_EQ(link->state(), Connection::State::Initializing);
}

TEST_F(RelayConnectionTest, RefusedPacketsAreNeitherWrittenNorCompleted) {
    std::vector<std::string> types;
    for (const auto& [type, key] : governed) types.push_back(type);
    types.push_back("kdeconnect.pair");
    types.push_back("kdeconnect.identity");
    types.push_back("kdeconnect.battery");

    std::vector<std::string> blocked(types.begin(), types.begin() + static_cast<long>(governed.size()));
    EXPECT_EQ(sendAll(types), blocked);
    for (const auto& type : blocked) EXPECT_EQ(raw.count(type), 0u) << type;
    for (const char* type : {"kdeconnect.pair", "kdeconnect.identity", "kdeconnect.battery"}) {
        EXPECT_EQ(raw.count(type), 1u) << type;
    }

    // Settings are read at every packet.
    settings->set(RelayPolicy::allowNotificationsKey, true);
    EXPECT_EQ(sendAll({"kdeconnect.notification", "kdeconnect.notification.reply", "kdeconnect.clipboard"}),
              std::vector<std::string>{"kdeconnect.clipboard"});
    EXPECT_EQ(raw.count("kdeconnect.notification"), 1u);
}

TEST_F(RelayConnectionTest, RemoteInputToADeviceWithADisplaySessionPassesOnceTheLinkKnowsThePeer) {
    ScopedSession session(raw.id());
    // No identity yet: nobody to grant the exception to.
    EXPECT_EQ(sendAll({"kdeconnect.mousepad.request"}), std::vector<std::string>{"kdeconnect.mousepad.request"});
    ASSERT_TRUE(link->applyIdentity(raw.identityPacket()));
    EXPECT_EQ(sendAll({"kdeconnect.mousepad.request", "kdeconnect.clipboard"}),
              std::vector<std::string>{"kdeconnect.clipboard"});
    EXPECT_EQ(raw.count("kdeconnect.mousepad.request"), 1u);
}

TEST_F(RelayConnectionTest, BlockedPacketsFromThePeerAreDroppedSilently) {
    for (const auto& [type, key] : governed) raw.sendPacket(DataPacket(type, Json::object()));
    raw.sendPacket(DataPacket("kdeconnect.ping", Json::object()));
    ASSERT_TRUE(main->runUntil([&] { return recorder->has("read:kdeconnect.ping"); }));
    EXPECT_EQ(recorder->events, std::vector<std::string>{"read:kdeconnect.ping"});

    settings->set(RelayPolicy::allowRemoteInputKey, true);
    raw.sendPacket(DataPacket("kdeconnect.presenter", Json::object()));
    raw.sendPacket(DataPacket("kdeconnect.clipboard", Json::object()));
    raw.sendPacket(DataPacket("kdeconnect.battery", Json::object()));
    ASSERT_TRUE(main->runUntil([&] { return recorder->has("read:kdeconnect.battery"); }));
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"read:kdeconnect.ping", "read:kdeconnect.presenter",
                                                          "read:kdeconnect.battery"}));
}

}  // namespace
}  // namespace orbilane
