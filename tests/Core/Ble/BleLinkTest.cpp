// Two hosts on one simulated radio: both GATT roles, the identity exchange, one Open link per
// peer, pairing over it and packets both ways; framing at several MTUs, a lost or rejected
// chunk followed by an intact packet, and notification back-pressure.

#include "Core/Ble/BleTestSupport.h"

#include "Core/Link/PairPacket.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

class BleLinkTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> a = makeHost("host-a");
    std::unique_ptr<BleHost> b = makeHost("host-b");

    // Only a dials b: b's peer cannot find a, so there is one GATT connection, a central.
    void oneConnectionAToB() { a->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::always); }

    void startBoth() {
        a->provider->start();
        b->provider->start();
        run();
    }

    void pair() {
        a->link()->requestPairing();
        run();
        ASSERT_TRUE(b->events().has("request"));
        b->link()->acceptPairing();
        run();
        ASSERT_EQ(a->link()->pairingStatus(), PairingStatus::Paired);
        ASSERT_EQ(b->link()->pairingStatus(), PairingStatus::Paired);
        // What the device layer records once its links report Paired.
        a->config->deviceConfig(b->id())->setIsPaired(true);
        b->config->deviceConfig(a->id())->setIsPaired(true);
    }

    // Sends a ping with `marker` from one host's link; returns the completion's result.
    std::optional<bool> ping(BleHost& from, const std::string& marker, std::size_t padding = 0) {
        auto result = std::make_shared<std::optional<bool>>();
        DataPacket packet("kdeconnect.ping", Json{{"marker", marker}, {"padding", std::string(padding, 'p')}});
        EXPECT_TRUE(from.link()->send(packet, [result](bool sent, bool payload) {
            EXPECT_EQ(payload, sent);  // one result for both flags
            *result = sent;
        }));
        run();
        return *result;
    }

    static std::vector<std::string> markers(const RecordingDelegate& events) {
        std::vector<std::string> result;
        for (const auto& packet : events.received) {
            if (packet.type == "kdeconnect.ping") result.push_back(packet.body.value("marker", ""));
        }
        return result;
    }
};

TEST_F(BleLinkTest, TwoHostsGetOneOpenLinkEachPairAndCarryAPacketEachWay) {
    startBoth();
    // Both roles on both hosts: two GATT connections, one link per peer.
    EXPECT_EQ(radio->connectionCount(), 2u);
    ASSERT_EQ(a->delegate->links.size(), 1u);
    ASSERT_EQ(b->delegate->links.size(), 1u);
    auto linkA = a->link();
    auto linkB = b->link();
    EXPECT_EQ(linkA->bleDeviceId(), b->id());
    EXPECT_EQ(linkB->bleDeviceId(), a->id());
    EXPECT_EQ(linkA->state(), Connection::State::Open);
    EXPECT_EQ(linkA->transportKind(), Connection::TransportKind::bluetooth);
    EXPECT_EQ(linkA->peerCertificate(), b->certificate());
    EXPECT_EQ(linkB->peerCertificate(), a->certificate());
    EXPECT_EQ(linkA->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(logged("BLE link established with " + b->id()));
    EXPECT_TRUE(logged("Already linked to " + a->id() + " over BLE") ||
                countLogged("BLE link established with " + a->id()) == 1);

    pair();
    // Pairing pinned each other's certificate, taken from the identities.
    EXPECT_EQ(a->config->deviceConfig(b->id())->certificate(), b->certificate());
    EXPECT_EQ(b->config->deviceConfig(a->id())->certificate(), a->certificate());

    EXPECT_EQ(ping(*a, "a-to-b"), true);
    EXPECT_EQ(ping(*b, "b-to-a"), true);
    EXPECT_EQ(markers(b->events()), std::vector<std::string>{"a-to-b"});
    EXPECT_EQ(markers(a->events()), std::vector<std::string>{"b-to-a"});
    EXPECT_TRUE(a->events().has("sent:kdeconnect.ping:0"));
    // The same two hosts identified each other twice (once per connection) and made no
    // second link.
    EXPECT_EQ(a->delegate->links.size(), 1u);
    EXPECT_EQ(b->delegate->links.size(), 1u);
}

// The same two hosts meet again at each MTU: after the first round they are paired, and each
// new link starts Paired from the stored certificates.
TEST_F(BleLinkTest, PacketsCrossIntactAtEveryMtuInBothRoles) {
    oneConnectionAToB();
    const std::vector<std::size_t> mtus{23, 24, 100, 185, 247, 515, 600};
    for (const std::size_t mtu : mtus) {
        SCOPED_TRACE(mtu);
        auto settings = radio->settings();
        settings.mtu = mtu;
        radio->setSettings(settings);
        a->delegate->links.clear();
        a->delegate->recorders.clear();
        b->delegate->links.clear();
        b->delegate->recorders.clear();
        startBoth();
        ASSERT_TRUE(a->link() && b->link());
        if (mtu == mtus.front()) pair();
        ASSERT_EQ(a->link()->pairingStatus(), PairingStatus::Paired);
        ASSERT_EQ(b->link()->pairingStatus(), PairingStatus::Paired);
        // a writes as the central, b notifies as the peripheral.
        for (const std::size_t padding : {0u, 1u, 600u, 5000u}) {
            EXPECT_EQ(ping(*a, "a" + std::to_string(padding), padding), true);
            EXPECT_EQ(ping(*b, "b" + std::to_string(padding), padding), true);
        }
        EXPECT_EQ(markers(b->events()), (std::vector<std::string>{"a0", "a1", "a600", "a5000"}));
        EXPECT_EQ(markers(a->events()), (std::vector<std::string>{"b0", "b1", "b600", "b5000"}));
        for (const auto& packet : b->events().received) {
            if (packet.type == "kdeconnect.ping") {
                EXPECT_EQ(packet.body.value("padding", "").size(),
                          std::stoul(packet.body.value("marker", "a0").substr(1)));
            }
        }
        a->provider->stop();
        b->provider->stop();
        run();
        EXPECT_EQ(a->link()->state(), Connection::State::Closed);
    }
}

// A chunk of a message vanishes on the way: that message is lost, the next one arrives intact.
TEST_F(BleLinkTest, LostChunkCostsOnlyItsOwnPacket) {
    oneConnectionAToB();
    startBoth();
    ASSERT_TRUE(a->link() && b->link());
    pair();
    for (const bool fromCentral : {true, false}) {
        // Losing the middle of a message, and losing the chunk that carries its end: then the
        // next packet is glued behind the leftover and recovered.
        for (const bool loseTheEnd : {false, true}) {
            SCOPED_TRACE(::testing::Message() << (fromCentral ? "central" : "peripheral") << " end " << loseTheEnd);
            BleHost& sender = fromCentral ? *a : *b;
            BleHost& receiver = fromCentral ? *b : *a;
            const std::string victim = std::string(fromCentral ? "c" : "p") + (loseTheEnd ? "end" : "mid");
            bool dropped = false;
            radio->setChunkFilter([&](const SimulatedBleRadio::Chunk& chunk) {
                const bool ofVictim = chunk.value.find(std::string(loseTheEnd ? 1 : 20, 'p')) != std::string::npos;
                const bool atEnd = chunk.value.find('\n') != std::string::npos;
                if (!dropped && ofVictim && (loseTheEnd == atEnd)) {
                    dropped = true;
                    return SimulatedBleRadio::ChunkFate::lose;
                }
                return SimulatedBleRadio::ChunkFate::deliver;
            });
            logs.clear();
            const auto before = markers(receiver.events()).size();
            EXPECT_EQ(ping(sender, victim, 700), true);  // the sender cannot tell
            radio->setChunkFilter(nullptr);
            EXPECT_EQ(ping(sender, victim + "-next"), true);
            ASSERT_TRUE(dropped);
            const auto got = markers(receiver.events());
            ASSERT_EQ(got.size(), before + 1);
            EXPECT_EQ(got.back(), victim + "-next");
            if (loseTheEnd) {
                EXPECT_TRUE(logged("Recovered a packet glued behind"));
            } else {
                EXPECT_TRUE(logged("Could not deserialize BLE packet from"));
            }
            EXPECT_EQ(receiver.link()->state(), Connection::State::Open);
        }
    }
}

// A message whose tree would swell is refused before it is built, in either role, and the next
// packet arrives.
TEST_F(BleLinkTest, ASwellingMessageIsRefusedAndTheNextPacketArrives) {
    oneConnectionAToB();
    startBoth();
    ASSERT_TRUE(a->link() && b->link());
    pair();
    Json objects = Json::array();
    for (int i = 0; i < 9000; ++i) objects.push_back(Json::object());  // some 27 KB, within a message's bound
    for (const bool fromCentral : {true, false}) {
        SCOPED_TRACE(fromCentral ? "central" : "peripheral");
        BleHost& sender = fromCentral ? *a : *b;
        BleHost& receiver = fromCentral ? *b : *a;
        logs.clear();
        const auto before = markers(receiver.events()).size();
        ASSERT_TRUE(sender.link()->send(DataPacket("kdeconnect.ping", Json{{"marker", "swelling"}, {"v", objects}}),
                                        nullptr));
        EXPECT_EQ(ping(sender, "after"), true);
        const auto got = markers(receiver.events());
        ASSERT_EQ(got.size(), before + 1);
        EXPECT_EQ(got.back(), "after");
        EXPECT_TRUE(logged("Could not deserialize BLE packet from"));
        EXPECT_EQ(receiver.link()->state(), Connection::State::Open);
    }
}

// A write the peripheral rejects drops its message; a lone newline closes the cut frame and
// the next packet arrives intact.
TEST_F(BleLinkTest, RejectedWriteMidMessageFailsThatPacketAndResynchronises) {
    oneConnectionAToB();
    startBoth();
    pair();
    int chunksOfVictim = 0;
    radio->setChunkFilter([&](const SimulatedBleRadio::Chunk& chunk) {
        if (chunk.notification || chunk.value.find("qqqq") == std::string::npos) return SimulatedBleRadio::ChunkFate::deliver;
        return ++chunksOfVictim == 3 ? SimulatedBleRadio::ChunkFate::reject : SimulatedBleRadio::ChunkFate::deliver;
    });
    DataPacket victim("kdeconnect.ping", Json{{"marker", "victim"}, {"padding", std::string(2000, 'q')}});
    std::optional<bool> victimSent;
    a->link()->send(victim, [&](bool sent, bool) { victimSent = sent; });
    EXPECT_EQ(ping(*a, "after"), true);
    EXPECT_EQ(victimSent, false);
    EXPECT_TRUE(logged("BLE chunk write to " ));
    EXPECT_TRUE(logged("Write failed mid-message; terminating the fragment"));
    EXPECT_EQ(markers(b->events()), std::vector<std::string>{"after"});
    // The victim's delegate report never came.
    EXPECT_EQ(a->events().count("sent:kdeconnect.ping:0"), 1u);
}

// A central that writes longer than one PDU makes a long (prepared) write. It is refused with
// an error, so the central drops that message instead of the peripheral passing on a frame
// with a hole in it; the next packet arrives intact.
TEST_F(BleLinkTest, PreparedWriteIsRefusedSoTheFrameIsNotCorrupted) {
    oneConnectionAToB();
    startBoth();
    pair();
    auto settings = radio->settings();
    settings.longWriteLength = 512;  // chunks of 512 over an MTU of 185
    radio->setSettings(settings);

    DataPacket big("kdeconnect.ping", Json{{"marker", "big"}, {"padding", std::string(1500, 'z')}});
    std::optional<bool> bigSent;
    a->link()->send(big, [&](bool sent, bool) { bigSent = sent; });
    run();
    EXPECT_EQ(bigSent, false);
    EXPECT_GE(radio->counters().longWrites, 1u);
    ASSERT_FALSE(b->adapter->writeResponses().empty());
    EXPECT_EQ(b->adapter->writeResponses().back(), BleAttResult::invalidOffset);
    EXPECT_TRUE(logged("Ignoring prepared write (offset 182, 182 bytes) from " + a->adapter->identifier().toString()));

    settings.longWriteLength.reset();
    radio->setSettings(settings);
    EXPECT_EQ(ping(*a, "small"), true);
    EXPECT_EQ(markers(b->events()), std::vector<std::string>{"small"});
    EXPECT_FALSE(logged("Recovered a packet"));
}

// Notifications beyond the transmit queue are refused; sending resumes at the ready callback
// from the same offset, and a message queued meanwhile waits its turn.
TEST_F(BleLinkTest, NotificationBackPressureResumesFromTheSameOffset) {
    oneConnectionAToB();
    auto settings = radio->settings();
    settings.notifyQueueDepth = 2;
    settings.mtu = 23;
    radio->setSettings(settings);
    startBoth();
    ASSERT_TRUE(a->link() && b->link());
    pair();
    const auto refusedBefore = radio->counters().notificationsRefused;

    std::vector<std::string> done;
    DataPacket first("kdeconnect.ping", Json{{"marker", "first"}, {"padding", std::string(3000, 'f')}});
    DataPacket second("kdeconnect.ping", Json{{"marker", "second"}});
    b->link()->send(first, [&](bool sent, bool) { done.push_back("first:" + std::to_string(sent)); });
    b->link()->send(second, [&](bool sent, bool) { done.push_back("second:" + std::to_string(sent)); });
    run();
    EXPECT_GT(radio->counters().notificationsRefused, refusedBefore + 10);
    EXPECT_EQ(done, (std::vector<std::string>{"first:1", "second:1"}));
    EXPECT_EQ(markers(a->events()), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(a->events().received.front().body.value("padding", ""), std::string(3000, 'f'));
}

// Random loss never stalls a link: every send is answered, what arrives comes in order and
// once, and the link keeps working. (The format has no checksum: a chunk lost inside a string
// value leaves a shorter string that still parses, so content is not compared here.)
TEST_F(BleLinkTest, LatencyAndRandomLossNeverStallTheLink) {
    auto settings = radio->settings();
    settings.latency = std::chrono::milliseconds(7);
    radio->setSettings(settings);
    a->provider->start();
    b->provider->start();
    advance(1);
    ASSERT_TRUE(a->link() && b->link());
    a->link()->requestPairing();
    advance(1);
    b->link()->acceptPairing();
    advance(1);
    ASSERT_EQ(a->link()->pairingStatus(), PairingStatus::Paired);

    settings.fragmentLoss = 0.05;
    settings.seed = 42;
    radio->setSettings(settings);
    int reported = 0;
    for (int i = 0; i < 40; ++i) {
        DataPacket packet("kdeconnect.ping", Json{{"marker", std::to_string(i)}, {"padding", std::string(300, 'l')}});
        a->link()->send(packet, [&](bool, bool) { ++reported; });
    }
    advance(10);
    EXPECT_EQ(reported, 40);
    EXPECT_GT(radio->counters().chunksLost, 0u);
    const auto got = markers(b->events());
    EXPECT_GT(got.size(), 10u);
    int last = -1;
    for (const auto& marker : got) {
        const int n = std::stoi(marker);
        EXPECT_GT(n, last);
        last = n;
    }

    settings.fragmentLoss = 0.0;
    radio->setSettings(settings);
    a->link()->send(DataPacket("kdeconnect.ping", Json{{"marker", "final"}}), nullptr);
    advance(1);
    EXPECT_EQ(markers(b->events()).back(), "final");
    EXPECT_EQ(b->link()->state(), Connection::State::Open);
}

}  // namespace
}  // namespace orbilane::testing
