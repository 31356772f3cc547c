// The identity exchange that turns a session into a link: what a first message may be, the
// three-send identity cycle, one link per peer across sessions, packets that arrive while the
// link is made, replacing a link that went silent, and a paired device's certificate.

#include "Core/Ble/BleTestSupport.h"

#include "Core/Link/PairPacket.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

class BleIdentityExchangeTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> host = makeHost("host");
    std::shared_ptr<Configuration> peer = makeConfiguration();

    void SetUp() override {
        host->provider->start();
        run();
    }
    std::shared_ptr<RawBleCentral> subscribedCentral(const std::string& name = "raw") {
        auto raw = makeRawCentral(name);
        raw->connect(host->adapter->identifier());
        run();
        EXPECT_TRUE(raw->subscribed);
        return raw;
    }
    std::string message(const DataPacket& packet) const { return packet.serialize().value(); }
    std::string ping(const std::string& marker) const {
        return message(DataPacket("kdeconnect.ping", Json{{"marker", marker}}));
    }
    std::vector<std::string> markers(const RecordingDelegate& events) const {
        std::vector<std::string> result;
        for (const auto& packet : events.received) result.push_back(packet.body.value("marker", ""));
        return result;
    }
};

TEST_F(BleIdentityExchangeTest, FirstMessageMustBeAnIdentityWithIdNameAndCertificate) {
    struct Case {
        std::string name;
        std::string first;
        std::string expectedLog;
        bool sessionKept;
    };
    Json noName = Json::object();
    const std::vector<Case> cases{
        {"pair packet", message(PairPacket::pairPacket(std::nullopt)),
         "sent 'kdeconnect.pair' before any identity; connection is out of sync, closing it", false},
        {"identity without deviceName",
         [&] {
             auto packet = DataPacket::identityPacket(Json{{"certificate", "x"}}, *peer);
             packet.body.erase("deviceName");
             return message(packet);
         }(),
         "sent 'kdeconnect.identity' before any identity; connection is out of sync, closing it", false},
        {"garbled", std::string("\x01\x02{{not json\n"), "Could not deserialize BLE handshake message from", true},
        {"certificate is a number", bleIdentityMessage(*peer, Json{{"certificate", 12345}}),
         peer->hostDeviceId() + " sent no usable certificate over BLE", true},
        {"certificate is no DER", bleIdentityMessage(*peer, Json{{"certificate", base64({1, 2, 3, 4, 5, 6})}}),
         peer->hostDeviceId() + " sent no usable certificate over BLE", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        auto raw = subscribedCentral(c.name);
        raw->write(c.first);
        run();
        EXPECT_TRUE(logged(c.expectedLog));
        EXPECT_EQ(host->provider->snapshot().serverSessions, c.sessionKept ? 1u : 0u);
        EXPECT_FALSE(host->link());
        if (c.sessionKept) {
            // Still waiting: a valid identity that follows is taken.
            raw->write(bleIdentityMessage(*peer));
            run();
            ASSERT_TRUE(host->link());
            EXPECT_EQ(host->link()->bleDeviceId(), peer->hostDeviceId());
            host->link()->close();
            run();
            host->delegate->links.clear();
            host->delegate->recorders.clear();
        }
        raw->cancel();
        run();
    }
}

TEST_F(BleIdentityExchangeTest, PemWrappedCertificateIsAccepted) {
    auto raw = subscribedCentral();
    std::string body = base64(peer->hostCertificate()->certificate.der());
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    for (std::size_t at = 0; at < body.size(); at += 64) pem += body.substr(at, 64) + "\r\n";
    pem += "-----END CERTIFICATE-----\n";
    raw->write(bleIdentityMessage(*peer, Json{{"certificate", pem}}));
    run();
    ASSERT_TRUE(host->link());
    EXPECT_EQ(host->link()->peerCertificate(), peer->hostCertificate()->certificate);
}

TEST_F(BleIdentityExchangeTest, IdentityMessageCarriesTheHostAndItsCertificateAndNothingElse) {
    auto raw = subscribedCentral();
    const auto messages = raw->messages();
    ASSERT_EQ(messages.size(), 1u);
    auto identity = DataPacket::fromData(messages[0]);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->type, "kdeconnect.identity");
    EXPECT_EQ(identity->getDeviceId().value(), host->id());
    EXPECT_EQ(identity->getDeviceName().value(), host->config->hostDeviceName());
    EXPECT_EQ(identity->getProtocolVersion().value(), 8u);
    EXPECT_EQ(identity->body.value("deviceType", ""), "desktop");
    EXPECT_TRUE(identity->body.at("incomingCapabilities").is_array());
    EXPECT_TRUE(identity->body.at("outgoingCapabilities").is_array());
    EXPECT_EQ(identity->body.value("certificate", ""), base64(host->certificate().der()));
    EXPECT_FALSE(identity->body.contains("tcpPort"));
    EXPECT_FALSE(identity->body.contains("targetDeviceId"));
    EXPECT_FALSE(identity->body.contains("targetProtocolVersion"));
    EXPECT_EQ(messages[0].find('\n'), std::string::npos);
}

TEST_F(BleIdentityExchangeTest, IdentityOfThisHostMakesTheSessionIgnoreEverything) {
    auto raw = subscribedCentral();
    raw->write(bleIdentityMessage(*host->config));
    run();
    EXPECT_TRUE(logged("BLE peer " + raw->adapter->identifier().toString() + " is ourselves; ignoring"));
    raw->write(bleIdentityMessage(*peer));
    raw->write(ping("after"));
    run();
    EXPECT_FALSE(host->link());
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
}

TEST_F(BleIdentityExchangeTest, IdentityIsSentThreeTimesFourSecondsApartThenTheHandshakeIsGivenUp) {
    auto raw = subscribedCentral();
    const std::string id = raw->adapter->identifier().toString();
    EXPECT_EQ(raw->countMessagesOfType("kdeconnect.identity"), 1u);
    EXPECT_TRUE(logged("Sending identity to " + id + " ("));
    EXPECT_TRUE(logged(", notify, attempt 1)"));
    advance(4);
    EXPECT_EQ(raw->countMessagesOfType("kdeconnect.identity"), 2u);
    advance(4);
    EXPECT_EQ(raw->countMessagesOfType("kdeconnect.identity"), 3u);
    EXPECT_EQ(countLogged("No identity reply from " + id + " yet; retrying"), 2u);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
    advance(4);
    EXPECT_TRUE(logged("Giving up on the BLE handshake with " + id));
    EXPECT_EQ(host->provider->snapshot().serverSessions, 0u);
    advance(20);
    EXPECT_EQ(raw->countMessagesOfType("kdeconnect.identity"), 3u);

    // An identity that arrives at 5 s ends the cycle at the 8 s retry, without a third send.
    auto answered = subscribedCentral("answered");
    advance(5);
    answered->write(bleIdentityMessage(*peer));
    run();
    ASSERT_TRUE(host->link());
    advance(3);
    advance(10);
    EXPECT_EQ(answered->countMessagesOfType("kdeconnect.identity"), 2u);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
}

// A peer reached over two sessions (two GATT connections) gets one link, which both feed.
TEST_F(BleIdentityExchangeTest, TwoSessionsOfOnePeerShareOneLink) {
    storePeer(*host->config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    auto first = subscribedCentral("first");
    auto second = subscribedCentral("second");
    first->write(bleIdentityMessage(*peer));
    second->write(bleIdentityMessage(*peer));
    run();
    ASSERT_EQ(host->delegate->links.size(), 1u);
    EXPECT_EQ(countLogged("BLE link established with " + peer->hostDeviceId()), 1u);
    auto link = host->link();
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Paired);
    first->write(ping("from-first"));
    second->write(ping("from-second"));
    run();
    EXPECT_EQ(markers(host->events()), (std::vector<std::string>{"from-first", "from-second"}));

    // The host writes through the session that carries the link.
    std::optional<bool> sent;
    link->send(DataPacket("kdeconnect.ping", Json{{"marker", "out"}}), [&](bool ok, bool) { sent = ok; });
    run();
    EXPECT_EQ(sent, true);
    EXPECT_EQ(first->countMessagesOfType("kdeconnect.ping") + second->countMessagesOfType("kdeconnect.ping"), 1u);

    // The session that carried the link ends: the link dies, and the other session, now
    // without a link, is closed at its next packet so that its peer identifies anew.
    first->setNotify(BleConstants::rxCharacteristicUUID(), false);
    run();
    EXPECT_EQ(link->state(), Connection::State::Closed);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
    second->write(ping("orphaned"));
    run();
    EXPECT_TRUE(logged("Packet on a link-less BLE session for " + peer->hostDeviceId() + "; closing it to re-sync"));
    EXPECT_EQ(host->provider->snapshot().serverSessions, 0u);
    EXPECT_EQ(markers(host->events()), (std::vector<std::string>{"from-first", "from-second"}));
}

// Packets right behind the identity, in the same chunk, wait for the link and reach it after
// the delegate took it, in order.
TEST_F(BleIdentityExchangeTest, PacketsArrivingWhileTheLinkIsMadeFollowTheDelegateCallInOrder) {
    auto settings = radio->settings();
    settings.mtu = 515;
    radio->setSettings(settings);
    storePeer(*host->config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    auto raw = subscribedCentral();
    const std::string identity = bleIdentityMessage(*peer);
    const std::size_t cut = identity.size() - 40;
    raw->write(identity.substr(0, cut));
    raw->writeChunk(identity.substr(cut) + ping("one") + ping("two"));
    run();
    ASSERT_EQ(host->delegate->links.size(), 1u);
    EXPECT_EQ(markers(host->events()), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(host->events().events.front(), "state:Open");
}

TEST_F(BleIdentityExchangeTest, SilentLinkIsReplacedWhenThePeerIdentifiesAgain) {
    storePeer(*host->config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    struct Case {
        double idleSeconds;
        bool replaced;
    };
    for (const Case c : {Case{19, false}, Case{21, true}}) {
        SCOPED_TRACE(c.idleSeconds);
        host->delegate->links.clear();
        host->delegate->recorders.clear();
        auto first = subscribedCentral("first");
        first->write(bleIdentityMessage(*peer));
        run();
        ASSERT_EQ(host->delegate->links.size(), 1u);
        auto old = host->link();
        advance(c.idleSeconds);
        auto second = subscribedCentral("second");
        second->write(bleIdentityMessage(*peer));
        second->write(ping("second"));
        run();
        if (c.replaced) {
            EXPECT_TRUE(logged("BLE link to " + peer->hostDeviceId() + " looks dead; replacing it"));
            EXPECT_EQ(old->state(), Connection::State::Closed);
            ASSERT_EQ(host->delegate->links.size(), 2u);
            EXPECT_EQ(host->link()->state(), Connection::State::Open);
            EXPECT_EQ(markers(host->events()), std::vector<std::string>{"second"});
            // The old link closing later leaves the newer link and its sessions alone.
            old->close();
            run();
            EXPECT_EQ(host->provider->snapshot().links, 1u);
            EXPECT_EQ(host->link()->state(), Connection::State::Open);
            second->write(ping("still"));
            run();
            EXPECT_EQ(markers(host->events()), (std::vector<std::string>{"second", "still"}));
        } else {
            EXPECT_TRUE(logged("Already linked to " + peer->hostDeviceId() +
                               " over BLE; routing this session to the existing link"));
            EXPECT_EQ(host->delegate->links.size(), 1u);
            EXPECT_EQ(old->state(), Connection::State::Open);
            EXPECT_EQ(markers(host->events()), std::vector<std::string>{"second"});
        }
        host->link()->close();
        first->cancel();
        second->cancel();
        run();
        logs.clear();
    }
}

// Anyone can present a paired device's id: without the stored certificate the session is
// closed, the device's own link is left alone and the device stays paired.
TEST_F(BleIdentityExchangeTest, ImpostorOfAPairedDeviceIsClosedAndUnpairsNothing) {
    storePeer(*host->config, peer->hostDeviceId(), peer->hostCertificate()->certificate);
    auto genuine = subscribedCentral("genuine");
    genuine->write(bleIdentityMessage(*peer));
    run();
    auto link = host->link();
    ASSERT_TRUE(link);
    ASSERT_EQ(link->pairingStatus(), PairingStatus::Paired);
    advance(30);  // silent long enough to be replaced by a peer with the right certificate

    auto impostor = subscribedCentral("impostor");
    auto other = makeConfiguration();
    impostor->write(
        bleIdentityMessage(*peer, Json{{"certificate", base64(other->hostCertificate()->certificate.der())}}));
    impostor->write(message(PairPacket::unpairPacket()));
    run();
    EXPECT_TRUE(logged("claims paired device " + peer->hostDeviceId() + " with a different certificate"));
    EXPECT_FALSE(logged("looks dead"));
    EXPECT_EQ(host->delegate->links.size(), 1u);
    EXPECT_EQ(link->state(), Connection::State::Open);
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Paired);
    auto record = host->config->deviceConfig(peer->hostDeviceId());
    EXPECT_TRUE(record->isPaired());
    EXPECT_EQ(record->certificate(), peer->hostCertificate()->certificate);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);

    genuine->write(ping("genuine"));
    run();
    EXPECT_EQ(markers(host->events()), std::vector<std::string>{"genuine"});
}

// A packet on a session whose link is gone closes the session, so the peer identifies anew.
TEST_F(BleIdentityExchangeTest, PacketWithoutALinkClosesItsSession) {
    auto raw = subscribedCentral();
    raw->write(bleIdentityMessage(*peer));
    run();
    auto link = host->link();
    ASSERT_TRUE(link);
    link->markClosed();  // as the device would see a link die, without the provider's knowledge
    run();
    host->provider->closeConnection(link);
    run();
    EXPECT_EQ(host->provider->snapshot().serverSessions, 0u);
    // The central is still subscribed; its next write makes a new session that wants an identity.
    raw->write(ping("stray"));
    run();
    EXPECT_TRUE(logged("sent 'kdeconnect.ping' before any identity; connection is out of sync, closing it"));
    raw->write(bleIdentityMessage(*peer));
    run();
    EXPECT_EQ(host->delegate->links.size(), 2u);
}

}  // namespace
}  // namespace orbilane::testing
