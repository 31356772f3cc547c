// The peripheral role: publishing the service once, advertising and its retries, write
// requests (a prepared write is refused with an error), subscriptions and their end, and
// resuming notifications for every waiting central.

#include "Core/Ble/BleTestSupport.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

class BlePeripheralRoleTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> host = makeHost("host");

    void start() {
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
};

TEST_F(BlePeripheralRoleTest, ServiceIsPublishedOnceAndAdvertisedWithTheHostName) {
    start();
    EXPECT_TRUE(logged("BLE peripheral powered on"));
    EXPECT_TRUE(logged("GATT server started"));
    EXPECT_TRUE(logged("BLE advertising started"));
    EXPECT_EQ(host->adapter->servicesAdded(), 1u);
    auto advertisement = host->adapter->advertisement();
    ASSERT_TRUE(advertisement);
    EXPECT_EQ(advertisement->serviceUuids, std::vector<BleUuid>{BleConstants::serviceUUID()});
    EXPECT_EQ(advertisement->localName, host->config->hostDeviceName());

    // A powered-on state reported again does not publish a second copy.
    host->provider->peripheralManagerDidUpdateState(BleManagerState::poweredOn);
    run();
    EXPECT_EQ(host->adapter->servicesAdded(), 1u);
    // A new start publishes afresh.
    host->provider->stop();
    run();
    EXPECT_EQ(host->adapter->servicesPublished(), 0u);
    start();
    EXPECT_EQ(host->adapter->servicesAdded(), 2u);
}

TEST_F(BlePeripheralRoleTest, AdvertisingThatFailsWithTheNameIsRetriedWithoutIt) {
    host->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::withName);
    start();
    const auto attempts = host->adapter->advertisingAttempts();
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_TRUE(attempts[0].localName);
    EXPECT_FALSE(attempts[1].localName);
    EXPECT_EQ(attempts[1].serviceUuids, std::vector<BleUuid>{BleConstants::serviceUUID()});
    EXPECT_TRUE(logged("BLE advertising failed to start: Advertising data too large."));
    EXPECT_TRUE(host->adapter->isAdvertising());
    advance(600);
    EXPECT_EQ(host->adapter->advertisingAttempts().size(), 2u);
}

// An adapter that cannot advertise at all is retried once without the name, then with a
// growing delay: the queue never spins on it.
TEST_F(BlePeripheralRoleTest, AdvertisingThatKeepsFailingBacksOff) {
    host->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::always);
    start();
    EXPECT_EQ(host->adapter->advertisingAttempts().size(), 2u);
    EXPECT_TRUE(logged("Retrying BLE advertising in 5s"));
    advance(5);
    EXPECT_EQ(host->adapter->advertisingAttempts().size(), 3u);
    EXPECT_TRUE(logged("Retrying BLE advertising in 10s"));
    advance(600);
    // Retries 5, 10, 20, 40, 80, 160, 300 s apart: t = 5, 15, 35, 75, 155, 315 and 615.
    EXPECT_EQ(host->adapter->advertisingAttempts().size(), 8u);
    const auto attempts = host->adapter->advertisingAttempts();
    for (std::size_t i = 1; i < attempts.size(); ++i) EXPECT_FALSE(attempts[i].localName) << i;

    // Success ends the back-off; a stop cancels a pending retry.
    host->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::none);
    advance(300);
    EXPECT_TRUE(host->adapter->isAdvertising());
    const auto count = host->adapter->advertisingAttempts().size();
    host->adapter->setAdvertisingFailure(SimulatedBleAdapter::AdvertisingFailure::always);
    host->provider->stop();
    run();
    advance(3600);
    EXPECT_EQ(host->adapter->advertisingAttempts().size(), count);
}

// The write batch a long write makes carries requests at offsets above 0. It is refused whole
// with an error, so the central drops the write instead of the frame missing its later parts.
TEST_F(BlePeripheralRoleTest, WriteBatchWithAPreparedPartIsRefusedWholeWithAnError) {
    start();
    auto raw = subscribedCentral();
    const BleUuid central = raw->adapter->identifier();
    const BleUuid tx = BleConstants::txCharacteristicUUID();
    const auto before = host->provider->snapshot().serverSessions;

    host->provider->peripheralManagerDidReceiveWrite(
        {BleWriteRequest{central, tx, 0, std::string(20, 'a'), 1}, BleWriteRequest{central, tx, 20, std::string("b\n"), 1}});
    run();
    EXPECT_TRUE(logged("Ignoring prepared write (offset 20, 2 bytes) from " + central.toString()));
    ASSERT_EQ(host->adapter->writeResponses().size(), 1u);
    EXPECT_EQ(host->adapter->writeResponses().back(), BleAttResult::invalidOffset);
    EXPECT_FALSE(logged("Could not deserialize BLE handshake message"));

    // Writes into rx or without bytes have no effect, and the batch is answered with success.
    host->provider->peripheralManagerDidReceiveWrite(
        {BleWriteRequest{central, BleConstants::rxCharacteristicUUID(), 0, std::string("x\n"), 2},
         BleWriteRequest{central, tx, 0, std::string(), 2}, BleWriteRequest{central, tx, 0, std::nullopt, 2}});
    host->provider->peripheralManagerDidReceiveWrite({});
    run();
    ASSERT_EQ(host->adapter->writeResponses().size(), 2u);
    EXPECT_EQ(host->adapter->writeResponses().back(), BleAttResult::success);
    EXPECT_EQ(host->provider->snapshot().serverSessions, before);
    EXPECT_FALSE(logged("Could not deserialize BLE handshake message"));

    // Over the radio: a long write fails at the central, and what follows is read cleanly.
    auto settings = radio->settings();
    settings.longWriteLength = 512;
    radio->setSettings(settings);
    raw->writeChunk(std::string(300, 'z'));
    run();
    ASSERT_EQ(raw->writeResults.size(), 1u);
    ASSERT_TRUE(raw->writeResults[0]);
    EXPECT_EQ(raw->writeResults[0]->attCode, 0x07);
    settings.longWriteLength.reset();
    radio->setSettings(settings);
    auto peer = makeConfiguration();
    raw->write(bleIdentityMessage(*peer));
    run();
    ASSERT_TRUE(host->link());
    EXPECT_EQ(host->link()->bleDeviceId(), peer->hostDeviceId());
}

TEST_F(BlePeripheralRoleTest, CentralThatWritesBeforeSubscribingGetsItsIdentityAtSubscription) {
    start();
    auto raw = makeRawCentral();
    raw->autoSubscribe = false;
    raw->connect(host->adapter->identifier());
    run();
    raw->writeChunk("{\"id\":1,");  // no message yet
    run();
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
    EXPECT_FALSE(logged("Sending identity"));
    raw->setNotify(BleConstants::rxCharacteristicUUID(), true);
    run();
    EXPECT_TRUE(logged("GATT server: " + raw->adapter->identifier().toString() + " subscribed; pushing identity"));
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);
    EXPECT_EQ(raw->countMessagesOfType("kdeconnect.identity"), 1u);
}

TEST_F(BlePeripheralRoleTest, UnsubscribingFromRxEndsTheSessionAndItsLink) {
    start();
    auto raw = subscribedCentral();
    raw->write(bleIdentityMessage(*makeConfiguration()));
    run();
    auto link = host->link();
    ASSERT_TRUE(link);
    const BleUuid central = raw->adapter->identifier();

    host->provider->peripheralManagerCentralDidUnsubscribe(central, BleConstants::txCharacteristicUUID());
    run();
    EXPECT_EQ(link->state(), Connection::State::Open);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 1u);

    raw->setNotify(BleConstants::rxCharacteristicUUID(), false);
    run();
    EXPECT_TRUE(logged("GATT server: " + central.toString() + " disconnected"));
    EXPECT_EQ(link->state(), Connection::State::Closed);
    EXPECT_EQ(host->provider->snapshot().serverSessions, 0u);
    EXPECT_EQ(host->provider->snapshot().links, 0u);
    // A central without a session: nothing happens.
    host->provider->peripheralManagerCentralDidUnsubscribe(central, BleConstants::rxCharacteristicUUID());
    run();
    EXPECT_EQ(countLogged("GATT server: " + central.toString() + " disconnected"), 1u);
}

TEST_F(BlePeripheralRoleTest, ReadyCallbackResumesEveryBlockedCentral) {
    auto settings = radio->settings();
    settings.notifyQueueDepth = 1;
    settings.mtu = 23;
    radio->setSettings(settings);
    start();
    // Both subscribe before either has been sent a byte: both sessions wait on the full queue.
    auto first = makeRawCentral("first");
    auto second = makeRawCentral("second");
    first->connect(host->adapter->identifier());
    second->connect(host->adapter->identifier());
    run();
    EXPECT_GT(radio->counters().notificationsRefused, 2u);
    ASSERT_EQ(first->countMessagesOfType("kdeconnect.identity"), 1u);
    ASSERT_EQ(second->countMessagesOfType("kdeconnect.identity"), 1u);
    EXPECT_EQ(first->messages(), second->messages());
}

}  // namespace
}  // namespace orbilane::testing
