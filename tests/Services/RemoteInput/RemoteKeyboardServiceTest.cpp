// A phone's mousepad and presenter packets against a recording injector: the accessors, the
// keyboard and pointer rules, the echo, held buttons and the one availability check.

#include "Services/RemoteInput/RemoteKeyboardService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "LogCapture.h"
#include "RecordingAlertPresenter.h"
#include "RecordingInputInjector.h"
#include "Services/RemoteInput/RemoteKeyboardPacket.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orbilane {
namespace {

using Error = RemoteKeyboardError;
namespace P = RemoteKeyboardPacket;

DataPacket request(Json body) { return DataPacket(P::requestType, std::move(body)); }

TEST(RemoteKeyboardPacketTest, AccessorsReadNumbersAndBooleansAndRefuseOtherValues) {
    // absent / number / boolean / string, for each optional flag and "specialKey".
    struct Case {
        const char* key;
        std::function<std::string(const DataPacket&)> read;
        std::string absent, number, boolean, other;
    };
    auto describe = [](auto result) -> std::string {
        if (!result) return toString(result.error());
        if constexpr (std::is_same_v<std::decay_t<decltype(*result)>, bool>) {
            return *result ? "true" : "false";
        } else {
            return *result ? fmt::format("{}", **result) : "none";
        }
    };
    const std::vector<Case> cases = {
        {"sendAck", [&](const DataPacket& p) { return describe(P::getSendAckFlag(p)); }, "false", "true", "true",
         "invalidSendAckFlag"},
        {"specialKey", [&](const DataPacket& p) { return describe(P::getSpecialKey(p)); }, "none", "7", "1",
         "invalidSpecialKey"},
        {"shift", [&](const DataPacket& p) { return describe(P::getShiftFlag(p)); }, "none", "true", "true",
         "invalidShiftFlag"},
        {"ctrl", [&](const DataPacket& p) { return describe(P::getCtrlFlag(p)); }, "none", "true", "true",
         "invalidCtrlFlag"},
        {"alt", [&](const DataPacket& p) { return describe(P::getAltFlag(p)); }, "none", "true", "true",
         "invalidAltFlag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.read(request(Json::object())), c.absent);
        EXPECT_EQ(c.read(request({{c.key, 7.9}})), c.number);
        EXPECT_EQ(c.read(request({{c.key, true}})), c.boolean);
        EXPECT_EQ(c.read(request({{c.key, "1"}})), c.other);
        EXPECT_EQ(c.read(DataPacket("kdeconnect.ping", {{c.key, 1}})), "wrongType");
    }
    EXPECT_EQ(describe(P::getSendAckFlag(request({{"sendAck", 0}}))), "false");
    EXPECT_EQ(describe(P::getSpecialKey(request({{"specialKey", 1e300}}))), "invalidSpecialKey");
    EXPECT_EQ(describe(P::getShiftFlag(DataPacket(P::echoType, {{"shift", 1}}))), "true");
    EXPECT_EQ(describe(P::getSendAckFlag(DataPacket(P::echoType, {{"sendAck", 1}}))), "wrongType");

    EXPECT_EQ(*P::getKey(request({{"key", "hé"}})), "hé");
    for (const Json& bad : {Json(5), Json(nullptr), Json::array()}) {
        EXPECT_EQ(P::getKey(request({{"key", bad}})).error(), Error::invalidKey);
    }
    EXPECT_EQ(P::getKey(request(Json::object())).error(), Error::invalidKey);
    // Bounded: up to maxKeyBytes is typed, one byte more is refused.
    EXPECT_EQ(P::getKey(request({{"key", std::string(P::maxKeyBytes, 'x')}}))->size(), P::maxKeyBytes);
    EXPECT_EQ(P::getKey(request({{"key", std::string(P::maxKeyBytes + 1, 'x')}})).error(), Error::invalidKey);

    // Pointer values: scroll only with "scroll", a non-number fails, presenter never fails.
    EXPECT_EQ(*P::getScrollDelta(request({{"dy", 4}}), "dy"), 0.0);
    EXPECT_EQ(*P::getScrollDelta(request({{"scroll", false}, {"dy", 4.5}}), "dy"), 4.5);
    EXPECT_EQ(P::getScrollDelta(request({{"scroll", true}, {"dy", "4"}}), "dy").error(), Error::invalidMouseInput);
    EXPECT_EQ(*P::getMouseDelta(request(Json::object()), "dx"), 0.0);
    EXPECT_EQ(P::getMouseDelta(DataPacket(P::presenterType, {{"dx", 1}}), "dx").error(), Error::wrongType);
    EXPECT_EQ(P::getPresenterDelta(DataPacket(P::presenterType, {{"dx", "x"}}), "dx"), 0.0);
    EXPECT_EQ(P::getPresenterDelta(DataPacket(P::presenterType, {{"dx", 0.25}}), "dx"), 0.25);
    EXPECT_EQ(P::getPresenterDelta(request({{"dx", 0.25}}), "dx"), 0.0);
}

TEST(RemoteKeyboardPacketTest, EchoCopiesKeySpecialKeyAndOnlyTrueModifiers) {
    struct Case {
        Json body;
        Json echo;  // null: the echo fails
    };
    const std::vector<Case> cases = {
        {{{"key", "a"}, {"ctrl", true}, {"sendAck", true}, {"dx", 1}}, {{"isAck", true}, {"key", "a"}, {"ctrl", true}}},
        {{{"key", ""}, {"specialKey", 3}, {"shift", 0}, {"alt", 2}},
         {{"isAck", true}, {"key", ""}, {"specialKey", 3}, {"alt", true}}},
        {{{"specialKey", 3}}, nullptr},
        {{{"key", "a"}, {"alt", "yes"}}, nullptr},
    };
    for (const auto& c : cases) {
        auto echo = P::makeEcho(request(c.body));
        if (c.echo.is_null()) {
            EXPECT_FALSE(echo) << c.body;
            continue;
        }
        ASSERT_TRUE(echo) << c.body;
        EXPECT_EQ(echo->type, "kdeconnect.mousepad.echo");
        EXPECT_EQ(echo->body, c.echo);
    }
}

struct RemoteKeyboardServiceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::shared_ptr<testing::RecordingInputInjector> injector = std::make_shared<testing::RecordingInputInjector>();
    std::shared_ptr<testing::RecordingAlertPresenter> alerts = std::make_shared<testing::RecordingAlertPresenter>();
    std::shared_ptr<RemoteKeyboardService> service = RemoteKeyboardService::create(injector, alerts);
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<testing::FakeLink>> links;

    RemoteKeyboardServiceTest() { services->add(service); }

    std::shared_ptr<Device> connect(testing::Peer peer, bool paired = true) {
        peer.outgoing = {"kdeconnect.mousepad.request", "kdeconnect.presenter"};
        peer.incoming = {"kdeconnect.mousepad.echo"};
        testing::storePeer(*host, peer.id(), peer.certificate(), paired);
        auto link = testing::FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        links[peer.id()] = link;
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        return manager->device(peer.id());
    }
    void receive(const std::shared_ptr<Device>& device, const DataPacket& packet) {
        device->connectionDidReadPacket(links[device->id()], packet);
        queue->runPending();
    }
    std::vector<std::string> drive(const std::shared_ptr<Device>& device, Json body) {
        receive(device, request(std::move(body)));
        return injector->take();
    }
};

using Calls = std::vector<std::string>;

TEST_F(RemoteKeyboardServiceTest, KeyboardPartTypesTextOrASpecialKeyWithModifiers) {
    testing::LogCapture log;
    auto device = connect(testing::Peer{});
    struct Case {
        Json body;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {{{"specialKey", 5}, {"key", "x"}}, {"key 0xff52"}},
        {{{"specialKey", 3}}, {"key 0xff0d"}},
        {{{"specialKey", 12}}, {"key 0xff0d"}},
        {{{"specialKey", 21}, {"alt", true}}, {"key 0xffbe alt"}},
        {{{"specialKey", 32}}, {"key 0xffc9"}},
        {{{"specialKey", 1}, {"shift", 1}, {"ctrl", true}, {"alt", true}}, {"key 0xff08 shift ctrl alt"}},
        // Numbers that name no key here type nothing, "key" included.
        {{{"specialKey", 0}, {"key", "x"}}, {}},
        {{{"specialKey", 15}}, {}},
        {{{"specialKey", 200}}, {}},
        {{{"specialKey", -1}}, {}},
        // A malformed special key counts as absent; malformed modifiers as false.
        {{{"specialKey", "5"}, {"key", "x"}, {"shift", "yes"}}, {"text x"}},
        {{{"key", "hello"}, {"shift", true}}, {"text hello shift"}},
        {{{"key", "hé€😀"}}, {"text hé€😀"}},
        {{{"key", ""}}, {}},
        {{{"key", 7}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(drive(device, c.body), c.calls) << c.body;
    EXPECT_TRUE(log.contains("services", "Special key 200 names no key here"));
    EXPECT_TRUE(log.contains("services", "Received keyboard input packet with no valid key or special key"));

    // Text up to the bound and control characters reach the injector whole (it decides what
    // they type); longer text types nothing.
    const std::string longKey(RemoteKeyboardPacket::maxKeyBytes, 'k');
    EXPECT_EQ(drive(device, {{"key", longKey}}), Calls{"text " + longKey});
    EXPECT_EQ(drive(device, {{"key", longKey + "k"}}), Calls{});
    EXPECT_EQ(drive(device, {{"key", "a\nb\x01"}}), Calls{"text a\nb\x01"});
}

TEST_F(RemoteKeyboardServiceTest, MouseRulesFirstMatchWinsAndBadValuesCancelOnlyTheirMove) {
    testing::LogCapture log;
    auto device = connect(testing::Peer{});
    struct Case {
        Json body;
        Calls calls;
    };
    const std::vector<Case> cases = {
        {{{"dx", 3}, {"dy", -2}}, {"move 3 -2"}},
        {{{"dx", 5}}, {}},
        {{{"scroll", false}, {"dx", 0}, {"dy", 12}}, {"scroll 0 12"}},
        {{{"scroll", true}}, {"scroll 0 0"}},
        {{{"scroll", true}, {"dx", "a"}, {"dy", 1}, {"singleclick", true}}, {"click left"}},
        {{{"dx", "a"}, {"dy", 1}, {"rightclick", true}}, {"click right"}},
        {{{"rightclick", true}, {"singleclick", true}}, {"click left"}},
        {{{"singleclick", false}}, {"click left"}},
        {{{"doubleclick", true}}, {"doubleclick"}},
        {{{"middleclick", true}}, {"click middle"}},
        // Not finite or out of range: dropped.
        {{{"dx", 1e300}, {"dy", 0}}, {}},
        {{{"dx", -70000}, {"dy", 0}}, {}},
        {{{"scroll", true}, {"dx", 0}, {"dy", 3e9}}, {}},
        {{{"scroll", true}, {"dx", 0}, {"dy", -2147483648.0}}, {"scroll 0 -2147483648"}},
    };
    for (const auto& c : cases) EXPECT_EQ(drive(device, c.body), c.calls) << c.body;
    EXPECT_TRUE(log.contains("services", "Dropped a pointer move that is not finite or out of range"));
    EXPECT_TRUE(log.contains("services", "Dropped a scroll that is not finite or out of range"));

    // A presenter move is scaled by 1000; an overflowing product is dropped like any other.
    receive(device, DataPacket(P::presenterType, {{"dx", 0.01}, {"dy", -0.002}, {"singleclick", true}}));
    EXPECT_EQ(injector->take(), Calls{"move 10 -2"});
    receive(device, DataPacket(P::presenterType, {{"dx", 1e300}, {"dy", 0}}));
    EXPECT_EQ(injector->take(), Calls{});

    // Keyboard and mouse in one packet: both.
    EXPECT_EQ(drive(device, {{"key", "a"}, {"dx", 1}, {"dy", 1}}), (Calls{"text a", "move 1 1"}));
}

TEST_F(RemoteKeyboardServiceTest, EchoIsSentOnlyWhenAskedAndThePacketIsAlwaysConsumed) {
    testing::LogCapture log;
    auto device = connect(testing::Peer{});
    auto& link = links[device->id()];
    drive(device, {{"key", "a"}, {"ctrl", true}, {"sendAck", true}});
    ASSERT_EQ(link->sent.size(), 1u);
    EXPECT_EQ(link->sent[0].packet.type, "kdeconnect.mousepad.echo");
    EXPECT_EQ(link->sent[0].packet.body, (Json{{"isAck", true}, {"key", "a"}, {"ctrl", true}}));
    link->sent.clear();

    drive(device, {{"specialKey", 3}, {"sendAck", true}});
    drive(device, {{"key", "a"}, {"sendAck", false}});
    drive(device, {{"key", "a"}, {"sendAck", "yes"}});
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(log.contains("services", "Failed handling remote keyboard data packet: invalidKey."));
    EXPECT_TRUE(log.contains("services", "Failed handling remote keyboard data packet: invalidSendAckFlag."));

    // Consumed: other types go on down the chain.
    EXPECT_TRUE(service->handleDataPacket(request({{"sendAck", 1}}), device, nullptr));
    EXPECT_TRUE(service->handleDataPacket(DataPacket(P::presenterType, Json::object()), device, nullptr));
    EXPECT_FALSE(service->handleDataPacket(DataPacket(P::echoType, {{"key", "a"}}), device, nullptr));
}

TEST_F(RemoteKeyboardServiceTest, HeldButtonIsReleasedWhenItsDeviceGoes) {
    testing::Peer phoneA, phoneB;
    phoneB.name = "Tablet";
    auto a = connect(phoneA);
    auto b = connect(phoneB);
    EXPECT_EQ(drive(a, {{"singlehold", true}}), Calls{"press left"});
    EXPECT_EQ(drive(a, {{"dx", 4}, {"dy", 0}}), Calls{"move 4 0"});
    EXPECT_EQ(drive(a, {{"singlerelease", true}}), Calls{"release left"});

    // A holds, B holds too: the button stays down until both are gone.
    drive(a, {{"singlehold", true}});
    EXPECT_EQ(drive(b, {{"singlehold", true}}), Calls{});
    service->cleanup(a);
    EXPECT_EQ(injector->take(), Calls{});
    service->cleanup(b);
    EXPECT_EQ(injector->take(), Calls{"release left"});
    service->cleanup(b);
    EXPECT_EQ(injector->take(), Calls{}) << "nothing held any more";

    // Through the framework: the link closes, the device becomes unreachable.
    drive(a, {{"singlehold", true}});
    links[a->id()]->close();
    queue->runPending();
    EXPECT_EQ(injector->take(), Calls{"release left"});
}

TEST_F(RemoteKeyboardServiceTest, UnavailableInputIsCheckedOnceAlertsOnceAndInjectsNothing) {
    injector->available = false;
    testing::Peer phoneA, phoneB;
    auto a = connect(phoneA);
    auto b = connect(phoneB);
    EXPECT_TRUE(service->handleDataPacket(request({{"key", "a"}}), a, nullptr));
    EXPECT_TRUE(service->handleDataPacket(DataPacket(P::presenterType, {{"dx", 1}}), b, nullptr));
    EXPECT_TRUE(service->handleDataPacket(request({{"singlehold", true}, {"sendAck", true}, {"key", "a"}}), b, nullptr));
    EXPECT_EQ(injector->availabilityChecks, 1);
    EXPECT_TRUE(injector->calls.empty());
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].first, RemoteKeyboardService::unavailableMessage);
    EXPECT_TRUE(links[b->id()]->sent.empty());

    // Available: checked once for every device, no alert.
    auto other = RemoteKeyboardService::create(injector, alerts);
    injector->available = true;
    other->handleDataPacket(request({{"key", "a"}}), a, nullptr);
    other->handleDataPacket(request({{"key", "b"}}), b, nullptr);
    EXPECT_EQ(injector->availabilityChecks, 2);
    EXPECT_EQ(alerts->shown.size(), 1u);
}

TEST_F(RemoteKeyboardServiceTest, PacketsOfADeviceWithTheServiceOffNeverArrive) {
    testing::Peer phone;
    auto device = connect(phone);
    services->setConfiguration(host);
    services->setEnabled(false, *service, device->id());
    manager->reloadServices(device);
    EXPECT_EQ(drive(device, {{"key", "a"}, {"singlehold", true}}), Calls{});
    services->setEnabled(true, *service, device->id());
    manager->reloadServices(device);
    EXPECT_EQ(drive(device, {{"key", "a"}}), Calls{"text a"});
}

}  // namespace
}  // namespace orbilane
