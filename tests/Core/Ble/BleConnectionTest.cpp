// The Bluetooth LE link on its own: creation from an identity and a certificate (a paired
// peer must present the stored one), sending through the provider, receiving, closing.

#include "Core/Ble/BleTestSupport.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

class BleConnectionTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> host = makeHost("host");
    std::shared_ptr<Configuration> peer = makeConfiguration();

    DataPacket identity(Json overrides = Json::object()) const {
        return DataPacket::identityPacket(std::move(overrides), *peer);
    }
    Certificate peerCertificate() const { return peer->hostCertificate()->certificate; }
    std::shared_ptr<BleConnection> create(const DataPacket& packet, const Certificate& certificate) {
        return BleConnection::create(packet, certificate, host->provider, host->config,
                                     host->provider->eventLoopGroup());
    }
};

TEST_F(BleConnectionTest, LinkIsOpenAtOnceWithThePeersCertificateAndPlaceholderAddress) {
    auto link = create(identity(Json{{"deviceId", "abc"}, {"deviceName", "Tablet"}}), peerCertificate());
    ASSERT_TRUE(link);
    EXPECT_EQ(link->state(), Connection::State::Open);
    EXPECT_EQ(link->description(), "<BleConnection:abc:Tablet>");
    EXPECT_EQ(link->bleDeviceId(), "abc");
    EXPECT_EQ(link->peerAddress().description(), "127.0.0.1:0");
    EXPECT_EQ(link->transportKind(), Connection::TransportKind::bluetooth);
    EXPECT_FALSE(link->supportsPayloads());
    EXPECT_EQ(link->transportPriority(), 5);
    EXPECT_EQ(link->peerCertificate(), peerCertificate());
    EXPECT_EQ(link->peerProtocolVersion(), 8u);
    EXPECT_TRUE(link->verificationCode());
    EXPECT_EQ(link->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_TRUE(link->reclaimUnsentPackets().empty());

    auto v7 = identity(Json{{"deviceId", "old"}});
    v7.body.erase("protocolVersion");
    auto older = create(v7, peerCertificate());
    ASSERT_TRUE(older);
    EXPECT_EQ(older->peerProtocolVersion(), 7u);

    EXPECT_FALSE(create(identity(Json{{"deviceId", 42}}), peerCertificate()));
    EXPECT_FALSE(create(DataPacket("kdeconnect.ping", Json{{"deviceId", "abc"}}), peerCertificate()));
}

// A paired device is spoken for only by the certificate stored at pairing.
TEST_F(BleConnectionTest, PairedDeviceMustPresentTheStoredCertificate) {
    const std::string id = identity().getDeviceId().value();
    auto stranger = makeConfiguration()->hostCertificate()->certificate;
    storePeer(*host->config, id, peerCertificate());

    EXPECT_FALSE(create(identity(), stranger));
    auto record = host->config->deviceConfig(id);
    EXPECT_TRUE(record->isPaired());
    EXPECT_EQ(record->certificate(), peerCertificate());

    auto genuine = create(identity(), peerCertificate());
    ASSERT_TRUE(genuine);
    EXPECT_EQ(genuine->pairingStatus(), PairingStatus::Paired);

    // Not paired: any certificate is taken, and pairing over the link would pin it.
    storePeer(*host->config, "other", peerCertificate(), false);
    auto unpaired = create(identity(Json{{"deviceId", "other"}}), stranger);
    ASSERT_TRUE(unpaired);
    EXPECT_EQ(unpaired->pairingStatus(), PairingStatus::Unpaired);
}

TEST_F(BleConnectionTest, SendRefusalsAnswerAtOnceAndStillTakeThePacket) {
    auto link = create(identity(), peerCertificate());
    ASSERT_TRUE(link);
    std::vector<std::string> results;
    auto record = [&](const std::string& name) {
        return [&results, name](bool sent, bool payload) {
            results.push_back(name + ":" + std::to_string(sent) + std::to_string(payload));
        };
    };

    DataPacket withPayload("kdeconnect.share.request", Json{{"filename", "a.txt"}});
    withPayload.payload = std::make_shared<MemoryInputStream>(std::string("data"));
    withPayload.payloadSize = 4;
    EXPECT_TRUE(link->send(withPayload, record("payload")));
    EXPECT_TRUE(logged("Refusing to send a payload over BLE to " + link->bleDeviceId()));

    // The provider is not started: it takes nothing.
    EXPECT_TRUE(link->send(DataPacket("kdeconnect.ping", Json::object()), record("stopped")));
    run();

    link->markClosed();
    EXPECT_TRUE(link->send(DataPacket("kdeconnect.ping", Json::object()), record("closed")));

    auto orphan = create(identity(Json{{"deviceId", "orphan"}}), peerCertificate());
    orphan->setProvider({});
    EXPECT_TRUE(orphan->send(DataPacket("kdeconnect.ping", Json::object()), record("no-provider")));

    DataPacket unserializable("kdeconnect.ping", Json{{"text", std::string("\xff\xfe")}});
    EXPECT_TRUE(orphan->send(unserializable, record("unused")));
    orphan->setProvider(host->provider);
    EXPECT_TRUE(orphan->send(unserializable, record("bad-utf8")));
    EXPECT_TRUE(logged("Failed to serialize packet for BLE:"));

    EXPECT_EQ(results, (std::vector<std::string>{"payload:00", "stopped:00", "closed:00", "no-provider:00",
                                                 "unused:00", "bad-utf8:00"}));
}

TEST_F(BleConnectionTest, ReceivedPacketsReachTheBaseDispatchWithoutPayloadDownloads) {
    const std::string id = identity().getDeviceId().value();
    storePeer(*host->config, id, peerCertificate());
    auto link = create(identity(), peerCertificate());
    ASSERT_TRUE(link);
    auto recorder = std::make_shared<RecordingDelegate>();
    link->setDelegate(recorder);

    auto share = DataPacket::fromData(
        R"({"id":5,"type":"kdeconnect.share.request","body":{"filename":"a.txt"},"payloadSize":4,)"
        R"("payloadTransferInfo":{"port":1739}})");
    ASSERT_TRUE(share);
    link->handleIncomingPacket(*share);
    run();
    EXPECT_TRUE(logged("Packet with payload received over BLE from " + id + "; payload will not be downloaded"));
    ASSERT_EQ(recorder->received.size(), 1u);
    EXPECT_EQ(recorder->received[0].type, "kdeconnect.share.request");
    EXPECT_FALSE(recorder->received[0].downloadTask);

    link->markClosed();
    run();
    link->handleIncomingPacket(DataPacket("kdeconnect.ping", Json::object()));
    run();
    EXPECT_EQ(recorder->received.size(), 1u);
    EXPECT_EQ(recorder->events,
              (std::vector<std::string>{"state:Open", "read:kdeconnect.share.request", "state:Closed"}));
}

}  // namespace
}  // namespace orbilane::testing
