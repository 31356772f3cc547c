// The central role: dialling advertised peers once, the per-peer back-off after failures, the
// connect watchdog, refused subscriptions, GATT servers without our service, and the radio
// being switched off and on.

#include "Core/Ble/BleTestSupport.h"

#include <gtest/gtest.h>

#include <regex>

namespace orbilane::testing {
namespace {

class BleCentralRoleTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> a = makeHost("host-a");
    std::unique_ptr<BleHost> b = makeHost("host-b");

    void SetUp() override {
        // Only a dials: b's central never finds a.
        a->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::always);
    }

    std::string bId() const { return b->adapter->identifier().toString(); }

    // The back-off delays logged for b so far, as "delay/failures".
    std::vector<std::string> backOffs() const {
        std::vector<std::string> result;
        const std::regex pattern("Backing off BLE peer " + bId() + " for (\\d+)s after (\\d+) failed attempt");
        for (const auto& record : logs.records()) {
            std::smatch match;
            if (std::regex_search(record.message, match, pattern)) result.push_back(match[1].str() + "/" + match[2].str());
        }
        return result;
    }
};

TEST_F(BleCentralRoleTest, FailedDialsBackOffExponentiallyAndALinkThatDroppedStartsAfresh) {
    b->adapter->setRefuseConnections(true);
    a->provider->start();
    b->provider->start();
    run();
    EXPECT_TRUE(logged("BLE scanning started"));
    EXPECT_TRUE(logged("Discovered Orbilane BLE peer: name=" + b->config->hostDeviceName() + " id=" + bId() +
                       " rssi=-50; connecting"));
    EXPECT_TRUE(logged("GATT client: failed to connect to " + bId() + ": Peer refused the connection."));
    // The scan restarts every 30 s; a peer still in back-off is passed over.
    for (int i = 0; i < 8; ++i) advance(30);
    EXPECT_EQ(backOffs(), (std::vector<std::string>{"3/1", "6/2", "12/3", "24/4", "48/5", "60/6", "60/7"}));
    EXPECT_EQ(a->provider->snapshot().failureCount.at(b->adapter->identifier()), 7);

    // A link that was up and then dropped clears the count: the next failure waits 3 s.
    b->adapter->setRefuseConnections(false);
    advance(60);
    auto link = a->link();
    ASSERT_TRUE(link);
    EXPECT_EQ(link->state(), Connection::State::Open);
    b->adapter->setRefuseConnections(true);
    logs.clear();
    radio->dropConnection(a->adapter->identifier(), b->adapter->identifier());
    run();
    EXPECT_EQ(link->state(), Connection::State::Closed);
    EXPECT_TRUE(logged("GATT client: disconnected from " + bId() + " (The connection has timed out unexpectedly.)"));
    // The disconnection restarted the scan at once; the redial failed.
    EXPECT_EQ(backOffs(), std::vector<std::string>{"3/1"});
}

TEST_F(BleCentralRoleTest, WatchdogCancelsADialThatIsNeverAnswered) {
    b->adapter->setIgnoreConnections(true);
    a->provider->start();
    b->provider->start();
    run();
    EXPECT_EQ(a->provider->snapshot().connectingPeripherals, 1u);
    advance(11.9);
    EXPECT_FALSE(logged("timed out"));
    advance(0.2);
    EXPECT_TRUE(logged("BLE dial to " + bId() + " timed out; cancelling"));
    EXPECT_EQ(a->provider->snapshot().connectingPeripherals, 0u);
    // The failure is counted once by the watchdog and once more when the cancelled dial ends.
    EXPECT_EQ(backOffs(), (std::vector<std::string>{"3/1", "6/2"}));
}

TEST_F(BleCentralRoleTest, APeerBeingDialledOrWithASessionIsNotDialledAgainWhenSeenAgain) {
    // GATT servers that publish our service and never answer, so only a dials.
    struct RawPeripheral {
        std::shared_ptr<SimulatedBleAdapter> adapter;
        std::shared_ptr<BlePeripheralManager> manager;
        std::string id() const { return adapter->identifier().toString(); }
    };
    auto makePeripheral = [&](const std::string& name) {
        RawPeripheral peripheral{radio->addAdapter(name), nullptr};
        peripheral.manager = peripheral.adapter->makePeripheralManager({}, std::make_shared<ManualBleQueue>(main));
        BleServiceDefinition service;
        service.uuid = BleConstants::serviceUUID();
        service.characteristics = {{BleConstants::txCharacteristicUUID(), BleCharacteristicDefinition::write,
                                    BleCharacteristicDefinition::writeable},
                                   {BleConstants::rxCharacteristicUUID(), BleCharacteristicDefinition::notify,
                                    BleCharacteristicDefinition::readable}};
        peripheral.manager->addService(service);
        peripheral.manager->startAdvertising({{BleConstants::serviceUUID()}, name});
        return peripheral;
    };
    auto dialling = makePeripheral("dialling");
    dialling.adapter->setIgnoreConnections(true);
    auto subscribed = makePeripheral("subscribed");
    auto dropped = makePeripheral("dropped");
    a->provider->start();
    run();
    EXPECT_EQ(a->provider->snapshot().connectingPeripherals, 1u);
    EXPECT_EQ(a->provider->snapshot().clientSessions, 2u);

    // Losing one peer restarts the scan, and every advertiser is reported again; the lost one
    // is in back-off (its session never carried a link).
    advance(5);
    const auto scans = a->adapter->scanStarts();
    radio->dropConnection(a->adapter->identifier(), dropped.adapter->identifier());
    run();
    EXPECT_EQ(a->adapter->scanStarts(), scans + 1);
    EXPECT_EQ(countLogged("id=" + dialling.id() + " rssi"), 1u);
    EXPECT_EQ(countLogged("id=" + subscribed.id() + " rssi"), 1u);
    EXPECT_EQ(countLogged("id=" + dropped.id() + " rssi"), 1u);
    EXPECT_EQ(a->provider->snapshot().clientSessions, 1u);
    // A session that subscribed in time is left to its identity exchange by the watchdog.
    advance(7.5);
    EXPECT_FALSE(logged("stalled"));
    EXPECT_TRUE(logged("BLE dial to " + dialling.id() + " timed out; cancelling"));
}

TEST_F(BleCentralRoleTest, RefusedSubscriptionCancelsTheConnectionAndCountsAFailure) {
    b->adapter->setRefuseSubscriptions(true);
    a->provider->start();
    b->provider->start();
    run();
    EXPECT_TRUE(logged("GATT client: connected to " + bId()));
    EXPECT_TRUE(logged("GATT client: could not subscribe to " + bId() + ": Unlikely error."));
    EXPECT_EQ(a->provider->snapshot().clientSessions, 0u);
    EXPECT_FALSE(radio->isConnected(a->adapter->identifier(), b->adapter->identifier()));
    EXPECT_EQ(backOffs(), std::vector<std::string>{"3/1"});
    EXPECT_FALSE(a->link());
}

TEST_F(BleCentralRoleTest, GattServerWithoutOurServiceIsDisconnected) {
    // A peer that advertises our service but publishes another one.
    auto liar = radio->addAdapter("liar");
    auto manager = liar->makePeripheralManager({}, std::make_shared<ManualBleQueue>(main));
    BleServiceDefinition other;
    other.uuid = BleUuid::random();
    manager->addService(other);
    manager->startAdvertising({{BleConstants::serviceUUID()}, std::string("liar")});
    a->provider->start();
    run();
    EXPECT_TRUE(logged("GATT client: " + liar->identifier().toString() + " has no Orbilane service; disconnecting"));
    EXPECT_EQ(radio->connectionCount(), 0u);
    EXPECT_EQ(a->provider->snapshot().failureCount.at(liar->identifier()), 1);

    // Our service without the rx characteristic.
    manager->removeAllServices();
    BleServiceDefinition partial;
    partial.uuid = BleConstants::serviceUUID();
    partial.characteristics.push_back({BleConstants::txCharacteristicUUID(), BleCharacteristicDefinition::write,
                                       BleCharacteristicDefinition::writeable});
    manager->addService(partial);
    advance(30);
    EXPECT_TRUE(logged("GATT client: " + liar->identifier().toString() + " missing characteristics; disconnecting"));
    EXPECT_EQ(radio->connectionCount(), 0u);
}

TEST_F(BleCentralRoleTest, RadioStatesAreLoggedAndScanningResumesWhenPoweredOnAgain) {
    a->provider->start();
    run();
    EXPECT_TRUE(logged("BLE central powered on"));
    ASSERT_TRUE(a->adapter->isScanning());
    a->adapter->setState(BleManagerState::poweredOff);
    run();
    EXPECT_TRUE(logged("Bluetooth is powered off; BLE backend idle"));
    EXPECT_FALSE(a->adapter->isScanning());
    a->adapter->setState(BleManagerState::poweredOn);
    run();
    EXPECT_TRUE(a->adapter->isScanning());
    EXPECT_EQ(countLogged("BLE scanning started"), 2u);

    a->adapter->setState(BleManagerState::unauthorized);
    run();
    EXPECT_EQ(countLogged("Bluetooth permission denied \u2014 BLE backend cannot scan"), 1u);
    EXPECT_TRUE(logged("Bluetooth permission denied \u2014 BLE backend cannot advertise"));
    a->adapter->setState(BleManagerState::unsupported);
    run();
    EXPECT_TRUE(logged("This computer does not support BLE"));
    EXPECT_TRUE(logged("This computer can't act as a BLE peripheral; it can still discover and connect to others, "
                       "but won't be discoverable itself"));
}

// An absent radio is a notice once (a computer without Bluetooth is no fault, and no error);
// the same state again, also after restarts of the transport (as on every wake), is a debug
// line, and only a change is told again.
TEST_F(BleCentralRoleTest, AnAbsentRadioIsLoggedOnceUntilItsStateChanges) {
    const auto notices = [&](const std::string& text) {
        const auto records = logs.records();
        EXPECT_EQ(std::count_if(records.begin(), records.end(), [&](const auto& r) {
                      return r.level == LogLevel::error && r.message.find(text) != std::string::npos;
                  }),
                  0)
            << text;
        return std::count_if(records.begin(), records.end(), [&](const auto& r) {
            return r.level == LogLevel::notice && r.message.find(text) != std::string::npos;
        });
    };
    a->adapter->setState(BleManagerState::unsupported);
    a->provider->start();
    run();
    for (int i = 0; i < 3; ++i) {
        a->provider->restart();
        run();
    }
    EXPECT_EQ(notices("This computer does not support BLE"), 1);
    EXPECT_EQ(notices("This computer can't act as a BLE peripheral"), 1);

    // Switched on and absent again: told again, once.
    a->adapter->setState(BleManagerState::poweredOn);
    run();
    EXPECT_TRUE(a->adapter->isScanning());
    a->adapter->setState(BleManagerState::unsupported);
    run();
    a->provider->restart();
    run();
    EXPECT_EQ(notices("This computer does not support BLE"), 2);
    EXPECT_EQ(notices("This computer can't act as a BLE peripheral"), 2);
}

}  // namespace
}  // namespace orbilane::testing
