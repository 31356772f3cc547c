// Ping both ways on a simulated center, with virtual time for the withdrawal.

#include "Services/Ping/PingService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Services/Ping/PingPacket.h"
#include "SimulatedUserNotificationCenter.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using namespace std::chrono_literals;

struct PingServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::SimulatedUserNotificationCenter> center =
        std::make_shared<testing::SimulatedUserNotificationCenter>();
    std::shared_ptr<PingService> service = PingService::create(center, queue);
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::vector<std::shared_ptr<testing::FakeLink>> links;

    PingServiceTest() { services->add(service); }

    std::shared_ptr<Device> connect(const testing::Peer& peer, bool paired = true) {
        testing::storePeer(*host, peer.id(), peer.certificate(), paired);
        links.push_back(testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate()));
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, links.back());
        queue->runPending();
        return manager->device(peer.id());
    }
    void ping(const std::shared_ptr<Device>& device, Json body) {
        device->connectionDidReadPacket(links.back(), DataPacket("kdeconnect.ping", std::move(body)));
        queue->runPending();
    }
};

TEST_F(PingServiceTest, APingShowsTheDeviceNameAndItsTextForFiveSeconds) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    const std::string identifier = "org.zentrovia.services.ping." + phone.id();
    struct Case {
        Json body;
        std::string shown;
    };
    for (const auto& c : {Case{{{"message", "hi there"}}, "hi there"},
                          Case{Json::object(), PingPacket::defaultMessage},
                          Case{{{"message", 42}}, PingPacket::defaultMessage}}) {
        ping(device, c.body);
        auto shown = center->delivered(identifier);
        ASSERT_TRUE(shown) << c.body;
        EXPECT_EQ(shown->request.title, "Pixel");
        EXPECT_EQ(shown->request.body, c.shown);
        EXPECT_TRUE(shown->request.defaultSound);
        EXPECT_EQ(shown->request.interruptionLevel, InterruptionLevel::active);
        EXPECT_TRUE(shown->request.categoryIdentifier.empty());
        EXPECT_TRUE(shown->request.userInfo.empty());
        queue->advance(4999ms);
        EXPECT_TRUE(center->isDelivered(identifier));
        queue->advance(1ms);
        EXPECT_FALSE(center->isDelivered(identifier));
    }

    // A second ping 3 s later replaces the first and goes with the first one's timer.
    ping(device, {{"message", "one"}});
    queue->advance(3s);
    ping(device, {{"message", "two"}});
    EXPECT_EQ(center->delivered(identifier)->request.body, "two");
    queue->advance(2s);
    EXPECT_FALSE(center->isDelivered(identifier));
    queue->advance(3s);
    EXPECT_FALSE(center->isDelivered(identifier));
}

TEST_F(PingServiceTest, AFloodFromOneDeviceShowsOnePingAtATimeAndTheLatestWithinASecond) {
    testing::Peer phone;
    phone.name = "Pixel";
    auto device = connect(phone);
    const std::string identifier = "org.zentrovia.services.ping." + phone.id();
    for (int i = 0; i < 10000; ++i) ping(device, {{"message", "flood " + std::to_string(i)}});
    ASSERT_EQ(center->requests.size(), 1u);
    EXPECT_EQ(center->requests[0].body, "flood 0");
    EXPECT_LE(queue->timerCount(), 2u) << "a withdrawal and the waiting ping, not one timer per ping";

    // The latest takes the place of those before it, a second after the first showed.
    queue->advance(999ms);
    EXPECT_EQ(center->requests.size(), 1u);
    queue->advance(1ms);
    ASSERT_EQ(center->requests.size(), 2u);
    EXPECT_EQ(center->delivered(identifier)->request.body, "flood 9999");

    // A ping after the flood shows within a second, and a quiet device's at once.
    ping(device, {{"message", "after"}});
    queue->advance(1s);
    EXPECT_EQ(center->delivered(identifier)->request.body, "after");
    testing::Peer other;
    other.name = "Tab";
    auto quiet = connect(other);
    ping(quiet, {{"message", "hello"}});
    EXPECT_EQ(center->delivered("org.zentrovia.services.ping." + other.id())->request.body, "hello");
    EXPECT_EQ(center->requests.size(), 4u);
    queue->advance(10s);
    EXPECT_TRUE(center->deliveredIdentifiers().empty());
}

TEST_F(PingServiceTest, TestConnectionIsOfferedToPairedDevicesThatTakePingsAndSendsOnePing) {
    testing::Peer phone;
    auto device = connect(phone);
    auto actions = service->actions(device);
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_EQ(actions[0].title, "Test Connection");
    EXPECT_EQ(actions[0].description, "Send ping to the remote device to test connectivity");
    EXPECT_EQ(actions[0].group, "setup");
    service->performAction(1, device);
    EXPECT_TRUE(links.back()->sent.empty());
    actions[0].perform();
    ASSERT_EQ(links.back()->sent.size(), 1u);
    EXPECT_EQ(links.back()->sent[0].packet.type, "kdeconnect.ping");
    EXPECT_EQ(links.back()->sent[0].packet.body, (Json{{"message", PingPacket::defaultMessage}}));

    testing::Peer deaf;
    deaf.incoming = {"kdeconnect.battery"};
    EXPECT_TRUE(service->actions(connect(deaf)).empty());
    testing::Peer stranger;
    EXPECT_TRUE(service->actions(connect(stranger, false)).empty());
    EXPECT_FALSE(service->handleDataPacket(DataPacket("kdeconnect.battery", Json::object()), device, nullptr));
}

TEST(PingPacketTest, MessageReader) {
    EXPECT_EQ(*PingPacket::getMessage(DataPacket("kdeconnect.ping", {{"message", "x"}})).value(), "x");
    EXPECT_FALSE(PingPacket::getMessage(DataPacket("kdeconnect.ping", Json::object())).value());
    EXPECT_EQ(PingPacket::getMessage(DataPacket("kdeconnect.ping", {{"message", true}})).error(), PingError::invalidMessage);
    EXPECT_EQ(PingPacket::getMessage(DataPacket("kdeconnect.pong", {{"message", "x"}})).error(), PingError::wrongType);
}

}  // namespace
}  // namespace orbilane
