// Bluetooth LE links through the device manager: two hosts on the simulated radio become each
// other's devices, pair through their devices, and a service on each side gets the other's
// packet. A peer that claims a paired device's id with another certificate unpairs nothing.

#include "Core/Ble/BleTestSupport.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "RecordingDeviceManagerDelegate.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

struct ManagedHost {
    std::unique_ptr<BleHost> ble;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::vector<std::shared_ptr<RecordingService>> all;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<RecordingDeviceManagerDelegate> recorder = std::make_shared<RecordingDeviceManagerDelegate>();

    explicit ManagedHost(std::unique_ptr<BleHost> host) : ble(std::move(host)) {
        all = registerAllServices(*services);
        services->setConfiguration(ble->config);
        ble->config->setCapabilitiesDataSource(services);
        manager = DeviceManager::create(ble->config, services);
        manager->setDelegate(recorder);
        ble->provider->setDelegate(manager);
    }
    // Pings the device's services took (the first service in the chain takes each packet).
    std::vector<DataPacket> pings() const {
        std::vector<DataPacket> result;
        for (const auto& service : all) {
            for (const auto& packet : service->received) {
                if (packet.type == "kdeconnect.ping") result.push_back(packet);
            }
        }
        return result;
    }
};

class BleDeviceManagerTest : public BleTestBase {
protected:
    ManagedHost a{makeHost("host-a")};
    ManagedHost b{makeHost("host-b")};
};

TEST_F(BleDeviceManagerTest, HostsBecomeDevicesPairAndServePacketsOverBluetooth) {
    a.ble->provider->start();
    b.ble->provider->start();
    run();
    auto deviceB = a.manager->device(b.ble->id());
    auto deviceA = b.manager->device(a.ble->id());
    ASSERT_TRUE(deviceB && deviceA);
    EXPECT_TRUE(deviceB->isReachable());
    EXPECT_EQ(deviceB->activeTransports(), std::set<Connection::TransportKind>{Connection::TransportKind::bluetooth});
    EXPECT_EQ(deviceB->connections().size(), 1u);
    EXPECT_EQ(deviceB->peerCertificate(), b.ble->certificate());

    deviceB->requestPairing();
    run();
    ASSERT_TRUE(std::count(b.recorder->events.begin(), b.recorder->events.end(), "request:" + a.ble->id()));
    deviceA->acceptPairing();
    run();
    EXPECT_EQ(deviceB->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(deviceA->pairingStatus(), PairingStatus::Paired);
    EXPECT_TRUE(a.ble->config->deviceConfig(b.ble->id())->isPaired());
    EXPECT_EQ(a.ble->config->deviceConfig(b.ble->id())->certificate(), b.ble->certificate());

    std::optional<bool> sentAB, sentBA;
    deviceB->send(DataPacket("kdeconnect.ping", Json{{"from", "a"}}), [&](bool sent, bool) { sentAB = sent; });
    deviceA->send(DataPacket("kdeconnect.ping", Json{{"from", "b"}}), [&](bool sent, bool) { sentBA = sent; });
    run();
    EXPECT_EQ(sentAB, true);
    EXPECT_EQ(sentBA, true);
    ASSERT_EQ(b.pings().size(), 1u);
    EXPECT_EQ(b.pings()[0].body.value("from", ""), "a");
    ASSERT_EQ(a.pings().size(), 1u);
    EXPECT_EQ(a.pings()[0].body.value("from", ""), "b");

    // A payload never goes over Bluetooth LE: with no other link the device reports failure.
    DataPacket share("kdeconnect.share.request", Json{{"filename", "f"}});
    share.payload = std::make_shared<MemoryInputStream>(std::string("data"));
    share.payloadSize = 4;
    std::optional<bool> shared;
    deviceB->send(share, [&](bool sent, bool) { shared = sent; });
    run();
    EXPECT_EQ(shared, false);

    // The transport going away takes the device's only link: it becomes unreachable.
    b.ble->provider->stop();
    run();
    EXPECT_FALSE(a.manager->device(b.ble->id()));
    EXPECT_EQ(a.manager->pairedDevices().size(), 0u);
    EXPECT_EQ(a.manager->unavailableDevices().size(), 1u);

    // Back in range: the same device returns, paired from the stored certificate.
    b.ble->provider->start();
    run();
    auto again = a.manager->device(b.ble->id());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->pairingStatus(), PairingStatus::Paired);
}

TEST_F(BleDeviceManagerTest, ImpostorOfAPairedDeviceNeverUnpairsIt) {
    a.ble->provider->start();
    b.ble->provider->start();
    run();
    auto deviceB = a.manager->device(b.ble->id());
    ASSERT_TRUE(deviceB);
    deviceB->requestPairing();
    run();
    b.manager->device(a.ble->id())->acceptPairing();
    run();
    ASSERT_EQ(deviceB->pairingStatus(), PairingStatus::Paired);
    advance(60);

    // Claims to be b, with its own certificate, and asks to unpair.
    auto impostor = makeRawCentral("impostor");
    impostor->connect(a.ble->adapter->identifier());
    run();
    auto other = makeConfiguration();
    impostor->write(bleIdentityMessage(*b.ble->config,
                                       Json{{"certificate", base64(other->hostCertificate()->certificate.der())}}));
    impostor->write(PairPacket::unpairPacket().serialize().value());
    run();
    EXPECT_EQ(deviceB->pairingStatus(), PairingStatus::Paired);
    EXPECT_EQ(deviceB->connections().size(), 1u);
    EXPECT_EQ(deviceB->connections().front()->state(), Connection::State::Open);
    auto record = a.ble->config->deviceConfig(b.ble->id());
    EXPECT_TRUE(record->isPaired());
    EXPECT_EQ(record->certificate(), b.ble->certificate());

    std::optional<bool> sent;
    deviceB->send(DataPacket("kdeconnect.ping", Json::object()), [&](bool ok, bool) { sent = ok; });
    run();
    EXPECT_EQ(sent, true);
    EXPECT_EQ(b.pings().size(), 1u);
}

}  // namespace
}  // namespace orbilane::testing
