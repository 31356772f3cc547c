#include "Core/Devices/Device.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

namespace orbilane {
namespace {

using testing::FakeLink;
using Kind = Connection::TransportKind;
using namespace std::chrono_literals;

struct RecordingDeviceDelegate : DeviceDelegate {
    std::vector<std::string> events;

    void deviceDidChangePairingStatus(const std::shared_ptr<Device>&, PairingStatus status) override {
        events.push_back(std::string("status:") + toString(status));
    }
    void deviceDidReceivePairingRequest(const std::shared_ptr<Device>&, const PairingRequest&) override {
        events.push_back("request");
    }
    void devicePairingFailed(const std::shared_ptr<Device>&, const PairingFailure& failure) override {
        events.push_back("failed:" + describe(failure));
    }
    void deviceDidChangeReachabilityStatus(const std::shared_ptr<Device>&, bool reachable) override {
        events.push_back(reachable ? "reachable" : "unreachable");
    }
    void deviceActiveTransportsChanged(const std::shared_ptr<Device>&) override { events.push_back("transports"); }
    std::vector<ServiceAction> serviceActions(const std::shared_ptr<Device>&) override {
        events.push_back("actions");
        return {};
    }
    int count(const std::string& event) const {
        return static_cast<int>(std::count(events.begin(), events.end(), event));
    }
};

struct DeviceTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    testing::Peer peer;
    std::shared_ptr<RecordingDeviceDelegate> delegate = std::make_shared<RecordingDeviceDelegate>();
    std::vector<std::string> outcomes;

    void pairPeer() { testing::storePeer(*host, peer.id(), peer.certificate(), true); }
    std::shared_ptr<DeviceConfiguration> record() { return host->deviceConfig(peer.id()); }

    std::shared_ptr<FakeLink> link(Kind kind) {
        auto made = FakeLink::open(host, peer.identity(), kind, peer.certificate());
        queue->runPending();
        return made;
    }
    std::shared_ptr<Device> device(const std::shared_ptr<Connection>& first) {
        auto made = Device::create(first, record());
        EXPECT_TRUE(made.hasValue());
        made.value()->setDelegate(delegate);
        queue->runPending();
        return made.value();
    }
    Connection::Completion completion(const std::string& name) {
        return [this, name](bool packetSent, bool payloadSent) {
            outcomes.push_back(name + ":" + std::to_string(packetSent) + std::to_string(payloadSent));
        };
    }
    static DataPacket packet(const std::string& type, bool withPayload = false) {
        DataPacket result(type, nlohmann::json::object());
        if (withPayload) {
            result.payload = std::make_shared<MemoryInputStream>(std::string_view("data"));
            result.payloadSize = 4;
        }
        return result;
    }
    // A device over a LAN link, with a relay link added.
    struct TwoLinks {
        std::shared_ptr<FakeLink> lan, relay;
        std::shared_ptr<Device> device;
    };
    TwoLinks deviceOnLanAndRelay() {
        TwoLinks made{link(Kind::lan), link(Kind::relay), nullptr};
        made.device = device(made.lan);
        made.device->addConnection(made.relay);
        return made;
    }
    void close(const std::shared_ptr<FakeLink>& closing) {
        closing->close();
        queue->runPending();
    }
};

TEST_F(DeviceTest, CreationTakesTheIdentityAndUpdatesTheRecord) {
    struct Case {
        std::string typeText;
        DeviceType type;
    };
    for (const Case& c : std::vector<Case>{{"tv", DeviceType::TV}, {"phone", DeviceType::Phone},
                                           {"toaster", DeviceType::Unknown}}) {
        peer.type = c.typeText;
        auto made = device(link(Kind::lan));
        EXPECT_EQ(made->type(), c.type) << c.typeText;
        EXPECT_EQ(record()->type(), c.type);
    }
    auto made = device(link(Kind::lan));
    EXPECT_EQ(made->id(), peer.id());
    EXPECT_EQ(made->name(), "Phone");
    EXPECT_EQ(record()->name(), "Phone");
    EXPECT_EQ(made->incomingCapabilities(), peer.incoming);
    EXPECT_EQ(made->description(), "<Device:" + peer.id() + ":Phone>");
    EXPECT_TRUE(made->isReachable());
    EXPECT_EQ(made->protocolVersion(), std::optional<std::uint64_t>(8));

    auto settingUp = FakeLink::initializing(host, peer.identity(), Kind::lan);
    auto refused = Device::create(settingUp, record());
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(std::get<DeviceError>(refused.error()), DeviceError::InvalidConnection);

    auto offline = Device::createOffline(record());
    EXPECT_FALSE(offline->isReachable());
    EXPECT_TRUE(offline->incomingCapabilities().empty());
    EXPECT_EQ(offline->name(), "Phone");
    EXPECT_EQ(offline->pairingStatus(), PairingStatus::Unpaired);
}

TEST_F(DeviceTest, NewerLinkOfTheSameKindReplacesTheOlderOne) {
    auto lan1 = link(Kind::lan);
    auto made = device(lan1);
    auto relay = link(Kind::relay);
    made->addConnection(relay);
    auto lan2 = link(Kind::lan);
    made->addConnection(lan2);

    EXPECT_EQ(made->connections(), (std::vector<std::shared_ptr<Connection>>{relay, lan2}));
    EXPECT_EQ(made->lingeringConnections(), std::vector<std::shared_ptr<Connection>>{lan1});
    EXPECT_EQ(lan1->closeAfterWritingCalls, 1);
    EXPECT_EQ(relay->closeAfterWritingCalls, 0);
    EXPECT_EQ(made->activeTransports(), (std::set<Kind>{Kind::lan, Kind::relay}));
    EXPECT_EQ(delegate->count("transports"), 2);
    EXPECT_EQ(delegate->count("reachable"), 0) << "the device was reachable since its creation";

    // A lingering link that closes mid-upload stays until its upload result arrives.
    lan1->activeUploads = true;
    close(lan1);
    EXPECT_EQ(made->lingeringConnections().size(), 1u);
    lan1->activeUploads = false;
    made->connectionDidSendPacket(lan1, packet("kdeconnect.share.request", true), true);
    EXPECT_TRUE(made->lingeringConnections().empty());
    EXPECT_EQ(delegate->count("unreachable"), 0);
}

// Both hosts dial each other at once: each holds both links, in an order of its own. Both
// keep the link the larger device id dialled, whichever opened last; packets the closing link
// had not written go out on the other. A newer link long after the older one is a returning
// peer, and it replaces the older one, whoever dialled.
struct DialCase {
    const char* name;
    bool olderDialledByLarger;
    std::optional<bool> olderDialledByUs;  // none: a link without dialler (relay)
    bool newerDialledByUs;
    std::chrono::milliseconds apart;
    bool keepOlder;
    bool simultaneous;
};

class DeviceDialTest : public DeviceTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DeviceDialTest, TheLinkTheLargerIdDialledSurvivesASimultaneousDial) {
    const auto& c = GetParam();
    pairPeer();
    const bool hostIsLarger = host->hostDeviceId() > peer.id();
    // Who dialled the older link follows from the case; the other side dialled the newer.
    const bool olderByUs = c.olderDialledByUs.value_or(c.olderDialledByLarger == hostIsLarger);
    const bool newerByUs = c.olderDialledByUs ? c.newerDialledByUs : !olderByUs;
    auto older = link(Kind::lan);
    older->setDialledBy(olderByUs);
    auto made = device(older);
    made->send(packet("kdeconnect.before"), completion("before"));
    ASSERT_EQ(older->sentTypes(), std::vector<std::string>{"kdeconnect.before"});

    queue->advance(c.apart);
    auto newer = link(Kind::lan);
    newer->setDialledBy(newerByUs);
    made->addConnection(newer);

    const auto kept = c.keepOlder ? older : newer;
    const auto closing = c.keepOlder ? newer : older;
    EXPECT_EQ(made->connections(), std::vector<std::shared_ptr<Connection>>{kept});
    EXPECT_EQ(made->lingeringConnections(), std::vector<std::shared_ptr<Connection>>{closing});
    // After a simultaneous dial the other host needs a moment to have the kept link Open too.
    if (c.simultaneous) {
        EXPECT_EQ(closing->closeAfterWritingCalls, 0);
        queue->advance(Device::simultaneousDialGrace);
    }
    EXPECT_EQ(closing->closeAfterWritingCalls, 1);
    EXPECT_EQ(kept->closeAfterWritingCalls, 0);

    // The closing link hands back what it did not write; it goes out on the kept one.
    close(closing);
    EXPECT_EQ(made->connections(), std::vector<std::shared_ptr<Connection>>{kept});
    EXPECT_EQ(kept->sentTypes(), std::vector<std::string>{"kdeconnect.before"});
    kept->completeNext();
    EXPECT_EQ(outcomes, std::vector<std::string>{"before:10"});
    EXPECT_EQ(delegate->count("unreachable"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Device, DeviceDialTest,
    ::testing::Values(DialCase{"OlderDialledByTheLargerIdStays", true, std::nullopt, false, 300ms, true, true},
                      DialCase{"NewerDialledByTheLargerIdStays", false, std::nullopt, false, 300ms, false, true},
                      DialCase{"AfterTheWindowTheNewerStays", true, std::nullopt, false, Device::simultaneousDialWindow,
                               false, false},
                      DialCase{"BothDialledByUsTheNewerStays", true, true, true, 300ms, false, false},
                      DialCase{"BothDialledByThePeerTheNewerStays", true, false, false, 300ms, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeviceTest, ALinkWithoutDiallerIsReplacedByTheNewerOne) {
    auto older = link(Kind::relay);
    auto made = device(older);
    auto newer = link(Kind::relay);
    newer->setDialledBy(false);
    made->addConnection(newer);
    EXPECT_EQ(made->connections(), std::vector<std::shared_ptr<Connection>>{newer});
    EXPECT_EQ(older->closeAfterWritingCalls, 1);
}

// What closed links hand back waits for a link, up to a count and a byte bound; past them the
// newest go, reported not sent once each, and the oldest still go out in order.
TEST_F(DeviceTest, WaitingPacketsAreBoundedByCountAndBytes) {
    struct Case {
        const char* name;
        std::size_t packets;
        std::size_t bodyBytes;
        std::size_t kept;
    };
    const Case cases[] = {
        {"by count", Device::maxPendingPackets + 10, 10, Device::maxPendingPackets},
        {"by bytes", 70, 1024 * 1024, Device::maxPendingBytes / (1024 * 1024 + 200)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        pairPeer();
        auto first = link(Kind::lan);
        auto made = device(first);
        for (std::size_t i = 0; i < c.packets; ++i) {
            DataPacket big("kdeconnect.bulk", nlohmann::json{{"n", i}, {"fill", std::string(c.bodyBytes, 'x')}});
            made->send(big, completion(std::to_string(i)));
        }
        ASSERT_EQ(first->sent.size(), c.packets);
        testing::LogCapture logs;
        close(first);
        EXPECT_EQ(made->pendingPacketCount(), c.kept);
        EXPECT_LE(made->pendingPacketBytes(), Device::maxPendingBytes);
        EXPECT_TRUE(logs.contains("device", "waiting for a link: dropping the newest " + std::to_string(c.packets - c.kept)));
        // Each dropped packet reported once, oldest first; none of the kept ones yet.
        std::vector<std::string> dropped;
        for (std::size_t i = c.kept; i < c.packets; ++i) dropped.push_back(std::to_string(i) + ":00");
        EXPECT_EQ(outcomes, dropped);

        auto second = link(Kind::lan);
        made->addConnection(second);
        ASSERT_EQ(second->sent.size(), c.kept);
        EXPECT_EQ(second->sent.front().packet.body["n"], 0);
        EXPECT_EQ(second->sent.back().packet.body["n"], c.kept - 1);
        EXPECT_EQ(made->pendingPacketCount(), 0u);
        EXPECT_EQ(made->pendingPacketBytes(), 0u);
        for (std::size_t i = 0; i < c.kept; ++i) second->completeNext();
        EXPECT_EQ(outcomes.size(), c.packets);
    }
}

// A peer that asks to pair and withdraws, over and over, on one link or several: one request
// is shown at a time, and none for a while after one ended unpaired.
TEST_F(DeviceTest, PairingRequestsAreShownOneAtATimeWithAHoldOffAfterOneEnds) {
    auto [lan, relay, made] = deviceOnLanAndRelay();
    testing::LogCapture logs;

    lan->receivePair(true);
    queue->runPending();
    relay->receivePair(true);
    queue->runPending();
    EXPECT_EQ(delegate->count("request"), 1);
    EXPECT_EQ(made->pairingStatus(), PairingStatus::RequestedByPeer);

    // The user declines: both requests end.
    made->declinePairing();
    queue->runPending();
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Unpaired);

    // Asking again at once: a link that ended a request holds off by itself, unanswered ...
    lan->sent.clear();
    lan->receivePair(true);
    queue->runPending();
    EXPECT_EQ(lan->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(lan->sent.empty());
    EXPECT_TRUE(logs.contains("network", "Ignoring pairing requests of " + peer.id()));
    // ... and a new link meets the device's hold-off, which turns it away.
    auto ble = link(Kind::bluetooth);
    made->addConnection(ble);
    ble->receivePair(true);
    queue->runPending();
    EXPECT_EQ(delegate->count("request"), 1);
    EXPECT_TRUE(logs.contains("device", "the last one ended less than 3000 ms ago"));
    ASSERT_EQ(ble->sentTypes(), std::vector<std::string>{"kdeconnect.pair"});
    EXPECT_EQ(ble->sent.front().packet.body["pair"], false);
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Unpaired);

    // Once the hold-off is over a request is shown again, and can be accepted.
    queue->advance(Device::pairingRequestHoldOff);
    lan->receivePair(true);
    queue->runPending();
    EXPECT_EQ(delegate->count("request"), 2);
    made->acceptPairing();
    queue->runPending();
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Paired);
}

TEST_F(DeviceTest, ReachabilityIsToldOnlyOnChange) {
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto relay = link(Kind::relay);
    made->addConnection(relay);
    close(relay);
    EXPECT_EQ(delegate->count("unreachable"), 0);
    close(lan);
    EXPECT_EQ(delegate->count("unreachable"), 1);
    EXPECT_FALSE(made->isReachable());
    made->addConnection(link(Kind::bluetooth));
    EXPECT_EQ(delegate->count("reachable"), 1);
}

TEST_F(DeviceTest, ALinkHandedOverTwiceIsCountedOnce) {
    pairPeer();
    auto lan = link(Kind::lan);
    auto made = device(lan);
    made->addConnection(lan);
    EXPECT_EQ(made->connections().size(), 1u);
    EXPECT_EQ(delegate->count("transports"), 0);

    close(lan);
    EXPECT_FALSE(made->isReachable());
    made->send(packet("kdeconnect.ping"), completion("p"));
    EXPECT_EQ(outcomes, std::vector<std::string>{"p:00"});
}

TEST_F(DeviceTest, ReceivedPacketsStopAtTheFirstHandlerThatTakesThem) {
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto a = testing::makeService("org.zentrovia.services.battery");
    auto b = testing::makeService("org.zentrovia.services.ping");
    auto c = testing::makeService("org.zentrovia.services.clipboard");
    a->takesPackets = false;
    made->addDataPacketHandlers({a, b, c});

    made->connectionDidReadPacket(lan, packet("kdeconnect.ping"));
    EXPECT_EQ(a->calls.size(), 1u);
    EXPECT_EQ(b->calls.size(), 1u);
    EXPECT_TRUE(c->calls.empty());

    b->takesPackets = false;
    c->takesPackets = false;
    made->connectionDidReadPacket(lan, packet("kdeconnect.ping"));
    EXPECT_EQ(c->calls.size(), 1u);

    made->removeDataPacketHandler(b.get());
    made->removeDataPacketHandler(b.get());
    EXPECT_EQ(made->packetHandlers().size(), 2u);
}

TEST_F(DeviceTest, SendPicksTheBestPairedLinkThatCanCarryThePacket) {
    struct Case {
        const char* name;
        std::vector<Kind> links;
        bool pairedPeer;
        bool withPayload;
        std::optional<Kind> expected;
    };
    const std::vector<Case> cases = {
        {"lan beats relay", {Kind::relay, Kind::lan}, true, false, Kind::lan},
        {"relay beats ble", {Kind::bluetooth, Kind::relay}, true, false, Kind::relay},
        {"relay alone", {Kind::relay}, true, false, Kind::relay},
        {"payload needs lan", {Kind::relay, Kind::bluetooth}, true, true, std::nullopt},
        {"payload over lan", {Kind::relay, Kind::lan}, true, true, Kind::lan},
        {"unpaired links", {Kind::lan}, false, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        peer = testing::Peer();
        host = testing::makeConfiguration();
        outcomes.clear();
        if (c.pairedPeer) pairPeer();
        std::vector<std::shared_ptr<FakeLink>> links;
        for (Kind kind : c.links) links.push_back(link(kind));
        auto made = device(links.front());
        for (std::size_t i = 1; i < links.size(); ++i) made->addConnection(links[i]);

        made->send(packet("kdeconnect.ping", c.withPayload), completion("p"));
        for (const auto& candidate : links) {
            const bool chosen = c.expected && candidate->transportKind() == *c.expected;
            EXPECT_EQ(candidate->sent.size(), chosen ? 1u : 0u) << toString(candidate->transportKind());
        }
        if (!c.expected) {
            EXPECT_EQ(outcomes, std::vector<std::string>{"p:00"}) << "failed at once";
            EXPECT_EQ(made->pendingPacketCount(), 0u);
        }
    }
}

TEST_F(DeviceTest, RefusedPacketFallsBackOrFailsExactlyOnce) {
    pairPeer();
    auto relay = link(Kind::relay);
    relay->refusedTypes = {"kdeconnect.clipboard"};
    auto made = device(relay);
    auto ble = link(Kind::bluetooth);
    made->addConnection(ble);

    made->send(packet("kdeconnect.clipboard"), completion("fallback"));
    EXPECT_TRUE(relay->sent.empty());
    ASSERT_EQ(ble->sentTypes(), std::vector<std::string>{"kdeconnect.clipboard"});
    ble->completeNext();
    EXPECT_EQ(outcomes, std::vector<std::string>{"fallback:10"});

    close(ble);
    outcomes.clear();
    made->send(packet("kdeconnect.clipboard"), completion("refused"));
    EXPECT_EQ(outcomes, std::vector<std::string>{"refused:00"});
    EXPECT_EQ(made->pendingPacketCount(), 0u);

    // A later link never sends what was already reported as failed.
    auto lan = link(Kind::lan);
    made->addConnection(lan);
    EXPECT_TRUE(lan->sent.empty());
    EXPECT_EQ(outcomes.size(), 1u);
}

TEST_F(DeviceTest, UnsentPacketsOfAClosedLinkGoOutInSendOrderWhenALinkReturns) {
    pairPeer();
    auto first = link(Kind::lan);
    auto made = device(first);
    for (const char* name : {"p1", "p2", "p3"}) made->send(packet(std::string("kdeconnect.") + name), completion(name));
    first->completeNext();  // p1 written
    close(first);
    EXPECT_EQ(made->pendingPacketCount(), 2u);
    EXPECT_EQ(outcomes, std::vector<std::string>{"p1:10"});

    auto second = link(Kind::lan);
    made->addConnection(second);
    EXPECT_EQ(second->sentTypes(), (std::vector<std::string>{"kdeconnect.p2", "kdeconnect.p3"}));
    second->completeNext();
    second->completeNext();
    EXPECT_EQ(outcomes, (std::vector<std::string>{"p1:10", "p2:10", "p3:10"}));
    EXPECT_EQ(made->pendingPacketCount(), 0u);
}

TEST_F(DeviceTest, ReclaimedPacketsKeepOrderAcrossLinks) {
    pairPeer();
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto relay = link(Kind::relay);
    made->addConnection(relay);
    made->send(packet("kdeconnect.a"), completion("a"));  // lan
    lan->refusedTypes = {"kdeconnect.b"};
    made->send(packet("kdeconnect.b"), completion("b"));  // refused by lan, taken by relay
    lan->refusedTypes.clear();
    made->send(packet("kdeconnect.c"), completion("c"));  // lan
    ASSERT_EQ(relay->sentTypes(), std::vector<std::string>{"kdeconnect.b"});

    // Both links go; their packets come back interleaved by the order they were first sent.
    relay->close();
    lan->close();
    queue->runPending();
    auto next = link(Kind::lan);
    made->addConnection(next);
    EXPECT_EQ(next->sentTypes(), (std::vector<std::string>{"kdeconnect.a", "kdeconnect.b", "kdeconnect.c"}));
}

TEST_F(DeviceTest, QueuedPacketsGoOutWhenTheDeviceBecomesPaired) {
    pairPeer();
    auto first = link(Kind::lan);
    auto made = device(first);
    made->send(packet("kdeconnect.ping"), completion("ping"));
    close(first);
    made->unpair();  // while offline: the certificate goes
    ASSERT_FALSE(record()->certificate());

    auto second = link(Kind::lan);
    made->addConnection(second);
    EXPECT_TRUE(second->sent.empty()) << "not paired: nothing goes out";
    second->receivePair(true);
    queue->runPending();
    EXPECT_EQ(made->pairingStatus(), PairingStatus::RequestedByPeer);
    made->acceptPairing();
    queue->runPending();
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(second->sentTypes(), (std::vector<std::string>{"kdeconnect.pair", "kdeconnect.ping"}));
}

TEST_F(DeviceTest, ReleasingTheDeviceReportsWaitingPacketsOnceInOrder) {
    pairPeer();
    {
        auto first = link(Kind::lan);
        auto made = device(first);
        for (const char* name : {"x", "y", "z"}) made->send(packet(std::string("kdeconnect.") + name), completion(name));
        close(first);
        EXPECT_EQ(made->pendingPacketCount(), 3u);
        EXPECT_TRUE(outcomes.empty());
    }
    EXPECT_EQ(outcomes, (std::vector<std::string>{"x:00", "y:00", "z:00"}));
}

TEST_F(DeviceTest, PeerRequestIsAcceptedOnTheLinkItCameOn) {
    auto [lan, relay, made] = deviceOnLanAndRelay();

    testing::LogCapture logs;
    made->acceptPairing();
    EXPECT_TRUE(logs.contains("device", "acceptPairing: connection status is Unpaired, expected RequestedByPeer"));

    relay->receivePair(true);
    queue->runPending();
    EXPECT_EQ(delegate->count("request"), 1);
    EXPECT_EQ(made->pairingStatus(), PairingStatus::RequestedByPeer);
    EXPECT_EQ(lan->pairingStatus(), PairingStatus::RequestedByPeer) << "the combined status reaches every link";

    made->acceptPairing();
    queue->runPending();
    EXPECT_EQ(relay->sentTypes(), std::vector<std::string>{"kdeconnect.pair"});
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(lan->pairingStatus(), PairingStatus::Paired);
    EXPECT_TRUE(record()->isPaired());
    ASSERT_TRUE(record()->certificate());
    EXPECT_EQ(made->peerCertificate()->der(), peer.certificate().der());
}

TEST_F(DeviceTest, RequestPairingAsksOverTheFirstLinkOnly) {
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto relay = link(Kind::relay);
    made->addConnection(relay);

    made->requestPairing();
    queue->runPending();
    EXPECT_EQ(lan->sentTypes(), std::vector<std::string>{"kdeconnect.pair"});
    EXPECT_TRUE(relay->sent.empty());
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Requested);
    EXPECT_EQ(relay->pairingStatus(), PairingStatus::Requested);

    made->requestPairing();
    queue->runPending();
    EXPECT_EQ(lan->sent.size(), 1u) << "already requested";
}

// A phone that closes its link right after we accepted (or answered) its pairing: the link's
// report reaches the device only once the link is closed. We sent {"pair": true}, so the
// pairing holds and is saved, on the device and its other links alike; unless it ended on
// that link before the link went. A phone may close so fast that the link's Closed notice comes
// before its pairing report, and nothing but the device holds the link: the report then never
// comes, the Closed notice must do.
TEST_F(DeviceTest, APairingLinkThatClosesAtOnceLeavesTheDevicePairedAndSaved) {
    struct Case {
        const char* name;
        bool weAsked;             // we requested and the phone accepted; else the phone asked and we accepted
        bool withRelay;           // a second link stays open
        bool unpairedBeforeClose; // the user unpaired before the link went
        bool closedFirst;         // the link closes as our answer leaves, before its report is posted
        bool linkGoes;            // the test keeps no reference to the link, as the program keeps none
    };
    const Case cases[] = {
        {"we accept, the only link closes", false, false, false, false, false},
        {"we accept, one of two links closes", false, true, false, false, false},
        {"the phone accepts, the only link closes", true, false, false, false, false},
        {"unpaired before the link went", false, true, true, false, false},
        {"we accept, the only link closes as our answer leaves and goes", false, false, false, true, true},
        {"we accept, one of two links closes as our answer leaves and goes", false, true, false, true, true},
        {"the phone accepts and closes at once, the link goes", true, false, false, false, true},
        {"unpaired before the link went, which goes", false, true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::LogCapture logs;
        peer = testing::Peer();
        delegate->events.clear();
        auto lan = link(Kind::lan);
        auto made = device(lan);
        std::shared_ptr<FakeLink> relay;
        if (c.withRelay) {
            relay = link(Kind::relay);
            made->addConnection(relay);
        }
        if (c.closedFirst) {
            lan->onSend = [closing = lan.get()](const DataPacket& sent) {
                if (sent.type == PairPacket::type) closing->close();
            };
        }
        if (c.weAsked) {
            made->requestPairing();
            queue->runPending();
            lan->receivePair(true);
        } else {
            lan->receivePair(true);
            queue->runPending();
            ASSERT_EQ(made->pairingStatus(), PairingStatus::RequestedByPeer);
            made->acceptPairing();
        }
        ASSERT_FALSE(lan->sent.empty());
        EXPECT_EQ(lan->sent.back().packet.body["pair"], true);
        if (c.unpairedBeforeClose) made->unpair();
        // The link goes before the main queue has run the pairing's report.
        lan->close();
        const std::weak_ptr<FakeLink> watched = lan;
        if (c.linkGoes) lan.reset();
        queue->runPending();
        if (c.linkGoes) {
            EXPECT_TRUE(watched.expired()) << "the device let the closed link go";
        }

        const bool paired = !c.unpairedBeforeClose;
        EXPECT_EQ(made->pairingStatus(), paired ? PairingStatus::Paired : PairingStatus::Unpaired);
        EXPECT_EQ(record()->isPaired(), paired);
        EXPECT_EQ(record()->certificate().has_value(), paired);
        if (relay) {
            EXPECT_EQ(relay->pairingStatus(), paired ? PairingStatus::Paired : PairingStatus::Unpaired);
        }
        // The delegate heard of it while the device was still reachable: the device manager
        // keeps it as paired.
        if (paired) {
            const auto pairedAt = std::find(delegate->events.begin(), delegate->events.end(), "status:Paired");
            EXPECT_NE(pairedAt, delegate->events.end());
            EXPECT_LT(pairedAt - delegate->events.begin(),
                      std::find(delegate->events.begin(), delegate->events.end(), "unreachable") -
                          delegate->events.begin());
        }
        EXPECT_FALSE(logs.contains("network", "updatePairingStatus on a connection that is not open"));
        // A device made afresh from the record (the next start) agrees.
        EXPECT_EQ(Device::createOffline(record())->pairingStatus(),
                  paired ? PairingStatus::Paired : PairingStatus::Unpaired);
    }
}

TEST_F(DeviceTest, UnpairWithdrawsOnEveryLinkAndForgetsTheCertificate) {
    pairPeer();
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto relay = link(Kind::relay);
    made->addConnection(relay);
    delegate->events.clear();

    made->unpair();
    queue->runPending();
    EXPECT_EQ(lan->sentTypes(), std::vector<std::string>{"kdeconnect.pair"});
    EXPECT_EQ(relay->sentTypes(), std::vector<std::string>{"kdeconnect.pair"});
    EXPECT_EQ(lan->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(relay->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_FALSE(record()->isPaired());
    EXPECT_FALSE(record()->certificate());
    EXPECT_EQ(delegate->count("status:Unpaired"), 1);
}

TEST_F(DeviceTest, PeerUnpairingOnOneLinkUnpairsTheWholeDevice) {
    pairPeer();
    auto lan = link(Kind::lan);
    auto made = device(lan);
    auto relay = link(Kind::relay);
    made->addConnection(relay);

    relay->receivePair(false);
    queue->runPending();
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(lan->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_EQ(relay->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_FALSE(record()->isPaired());
    EXPECT_FALSE(record()->certificate());

    made->send(packet("kdeconnect.ping"), completion("after"));
    EXPECT_EQ(outcomes, std::vector<std::string>{"after:00"});
}

TEST_F(DeviceTest, RecordSaysPairedButCertificateIsGone) {
    pairPeer();
    record()->setCertificate(std::nullopt);
    auto offline = Device::createOffline(record());
    EXPECT_EQ(offline->pairingStatus(), PairingStatus::Paired) << "no links: the record decides";

    auto made = device(link(Kind::lan));
    EXPECT_EQ(made->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_FALSE(record()->isPaired()) << "the record is corrected";
}

TEST_F(DeviceTest, ServiceActionsOnlyForPairedDevices) {
    auto made = device(link(Kind::lan));
    EXPECT_TRUE(made->serviceActions().empty());
    EXPECT_EQ(delegate->count("actions"), 0);
}

}  // namespace
}  // namespace orbilane
