// The BlueZ backend on a private bus of the test's own: with no bus, with a bus without BlueZ,
// and against a small stand-in for BlueZ (an adapter that is off or has no radio, then powers
// on, takes our GATT application and advertisement, and writes into our characteristic as a
// central would). The machine's own system bus is never used.

#include "Platform/Bluetooth/BlueZBleBackend.h"

#include "Core/Ble/BleTestSupport.h"
#include "fakes/FakeDBusService.h"
#include "fakes/PrivateDBus.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace orbilane::testing {
namespace {

constexpr const char* adapterPath = "/org/bluez/hci0";

// A stand-in for bluetoothd: owns org.bluez and has one adapter at /org/bluez/hci0 (or none);
// the service records the calls it gets.
class FakeBlueZ {
public:
    FakeBlueZ(const std::string& address, bool withAdapter, bool powered) : service(address, "org.bluez") {
        service.addObjectManager("/");
        if (!withAdapter) return;
        adapter = service.add(adapterPath, {DBusInterface("org.bluez.Adapter1")
                                                .property("Powered", powered)
                                                .method("SetDiscoveryFilter", "a{sv}", "")
                                                .method("StartDiscovery", "", "")
                                                .method("StopDiscovery", "", ""),
                                            DBusInterface("org.bluez.GattManager1")
                                                .method("RegisterApplication", "oa{sv}", "")
                                                .method("UnregisterApplication", "o", ""),
                                            DBusInterface("org.bluez.LEAdvertisingManager1")
                                                .method("RegisterAdvertisement", "oa{sv}", "")
                                                .method("UnregisterAdvertisement", "o", "")});
    }
    bool ready() const { return service.ready(); }
    void powerOn() { adapter->setProperty("org.bluez.Adapter1", "Powered", true); }

    FakeDBusService service;
    std::shared_ptr<DBusExportedObject> adapter;
};

// WriteValue(value, {device, offset, mtu}) on `path` of `destination`, as BlueZ calls it; the
// error name, or "" on success.
std::string writeValue(DBusConnection& client, const std::string& destination, const std::string& path,
                       const std::string& value, std::uint16_t offset) {
    const DBusProperties options{{"device", DBusObjectPath{"/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"}},
                                 {"offset", offset},
                                 {"mtu", std::uint16_t(517)}};
    auto reply = client.callSync(
        {destination, path, "org.bluez.GattCharacteristic1", "WriteValue", {DBusValue::byteArray(value), options}},
        std::chrono::seconds(10));
    return reply ? "" : reply.error().name;
}

std::string stringProperty(DBusConnection& client, const std::string& destination, const std::string& path,
                           const std::string& interface, const std::string& name) {
    auto reply = client.callSync({destination, path, "org.freedesktop.DBus.Properties", "Get", {interface, name}});
    if (!reply || reply->empty()) return {};
    return reply->front().get<DBusValue>().value_or(DBusValue()).get<std::string>().value_or("");
}

class BlueZBleBackendTest : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> main = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scope{main};
    LogCapture logs;
    std::shared_ptr<Configuration> config = makeConfiguration();

    // A provider on its own event-loop thread, as in the program, over BlueZ at `address`.
    std::shared_ptr<BleConnectionProvider> makeProvider(const std::string& address) {
        BleConnectionProvider::Options options;
        options.backend = makeBlueZBleBackend(BlueZOptions{address});
        options.userDefaults = config->userDefaults();
        return BleConnectionProvider::create(config, options);
    }
    bool waitForLog(const std::string& text) {
        return main->runUntil([&] { return logs.contains("network", text); }, std::chrono::seconds(10));
    }
};

TEST_F(BlueZBleBackendTest, NoSystemBusMeansBluetoothIsUnavailableAndNothingElseChanges) {
    auto provider = makeProvider("unix:path=/nonexistent/orbilane-test/bus");
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: cannot connect to the system bus"));
    ASSERT_TRUE(waitForLog("This computer does not support BLE"));
    ASSERT_TRUE(waitForLog("This computer can't act as a BLE peripheral"));
    EXPECT_FALSE(logs.contains("network", "BLE scanning started"));

    // The transport still answers: writes fail, stop and a new start work, and it goes away.
    std::optional<bool> written;
    provider->write("x\n", "somebody", [&](bool ok) { written = ok; });
    ASSERT_TRUE(main->runUntil([&] { return written.has_value(); }));
    EXPECT_EQ(written, false);
    // A new start meets the same absence: it is told at debug level only, each line once in all.
    const auto count = [&](LogLevel level, const std::string& text) {
        const auto records = logs.records();
        return std::count_if(records.begin(), records.end(), [&](const auto& r) {
            return r.level == level && r.message.find(text) != std::string::npos;
        });
    };
    provider->restart();
    ASSERT_TRUE(main->runUntil([&] {
        return count(LogLevel::debug, "This computer can't act as a BLE peripheral") >= 1 &&
               count(LogLevel::debug, "This computer does not support BLE") >= 1;
    }));
    // No Bluetooth is a notice, never an error.
    for (const char* text : {"Bluetooth LE unavailable: cannot connect to the system bus",
                             "This computer does not support BLE", "This computer can't act as a BLE peripheral"}) {
        EXPECT_EQ(count(LogLevel::notice, text), 1) << text;
        EXPECT_EQ(count(LogLevel::error, text), 0) << text;
    }
    provider->stop();
    provider.reset();
    main->runPending();
}

// The program's own choice of radio: BlueZ on the system bus that the environment names. The
// test suite runs with a private system bus that has no BlueZ on it.
TEST_F(BlueZBleBackendTest, ProgramDefaultOnASystemBusWithoutBlueZIsUnavailable) {
    if (!std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) GTEST_SKIP() << "needs the private system bus of scripts/test";
    BleConnectionProvider::Options options;
    options.userDefaults = config->userDefaults();
    auto provider = BleConnectionProvider::create(config, options);
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: "));
    ASSERT_TRUE(waitForLog("This computer does not support BLE"));
    provider->stop();
}

TEST_F(BlueZBleBackendTest, BusWithoutBlueZOrWithoutAdapterIsUnavailable) {
    PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    {
        auto provider = makeProvider(bus.address());
        provider->start();
        ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: no BlueZ (org.bluez) on the system bus"));
        ASSERT_TRUE(waitForLog("This computer does not support BLE"));
        provider->stop();
    }
    logs.clear();
    FakeBlueZ bluez(bus.address(), false, false);
    ASSERT_TRUE(bluez.ready());
    auto provider = makeProvider(bus.address());
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE unavailable: no Bluetooth adapter"));
    ASSERT_TRUE(waitForLog("This computer does not support BLE"));
    provider->stop();
}

TEST_F(BlueZBleBackendTest, AdapterThatPowersOnIsScannedWithAndServesOurGattApplication) {
    PrivateDBus bus;
    ASSERT_TRUE(bus.running());
    FakeBlueZ bluez(bus.address(), true, false);
    ASSERT_TRUE(bluez.ready());
    auto provider = makeProvider(bus.address());
    auto delegate = std::make_shared<RecordingBleProviderDelegate>();
    provider->setDelegate(delegate);
    provider->start();
    ASSERT_TRUE(waitForLog("Bluetooth LE adapter /org/bluez/hci0"));
    ASSERT_TRUE(waitForLog("Bluetooth is powered off; BLE backend idle"));
    EXPECT_FALSE(bluez.service.called("StartDiscovery"));

    bluez.powerOn();
    ASSERT_TRUE(waitForLog("BLE scanning started"));
    ASSERT_TRUE(main->runUntil([&] { return bluez.service.called("StartDiscovery"); }));
    EXPECT_TRUE(bluez.service.called("SetDiscoveryFilter"));
    ASSERT_TRUE(waitForLog("GATT server started"));
    ASSERT_TRUE(waitForLog("BLE advertising started"));
    EXPECT_TRUE(bluez.service.called("RegisterAdvertisement"));

    // Our application, as BlueZ reads it.
    const auto registration = bluez.service.waitForCall("RegisterApplication");
    ASSERT_TRUE(registration);
    const std::string owner = registration->sender;
    ASSERT_FALSE(owner.empty());
    auto client = bus.connect();
    ASSERT_TRUE(client);
    const std::string service = "/org/zentrovia/orbilane/service0";
    EXPECT_EQ(stringProperty(*client, owner, service, "org.bluez.GattService1", "UUID"),
              "6c8f1e40-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(stringProperty(*client, owner, service + "/char0", "org.bluez.GattCharacteristic1", "UUID"),
              "6c8f1e41-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(stringProperty(*client, owner, service + "/char1", "org.bluez.GattCharacteristic1", "UUID"),
              "6c8f1e42-1b6b-4a7a-9f3a-2b1c9d4e5f60");
    EXPECT_EQ(stringProperty(*client, owner, "/org/zentrovia/orbilane/advertisement0", "org.bluez.LEAdvertisement1",
                             "LocalName"),
              config->hostDeviceName());

    // A remote central writes: a prepared part is refused with an error; an identity in plain
    // writes makes a link.
    const std::string tx = service + "/char0";
    EXPECT_EQ(writeValue(*client, owner, tx, "abc", 20), "org.bluez.Error.InvalidOffset");
    auto peer = makeConfiguration();
    const std::string identity = bleIdentityMessage(*peer);
    for (std::size_t at = 0; at < identity.size(); at += 512) {
        ASSERT_EQ(writeValue(*client, owner, tx, identity.substr(at, 512), 0), "");
    }
    ASSERT_TRUE(main->runUntil([&] { return !delegate->links.empty(); }));
    EXPECT_EQ(delegate->links.front()->bleDeviceId(), peer->hostDeviceId());
    EXPECT_EQ(delegate->links.front()->state(), Connection::State::Open);

    provider->stop();
    ASSERT_TRUE(main->runUntil([&] { return bluez.service.called("UnregisterApplication"); }));
    EXPECT_TRUE(bluez.service.called("StopDiscovery"));
    EXPECT_TRUE(bluez.service.called("UnregisterAdvertisement"));
    ASSERT_TRUE(main->runUntil([&] { return delegate->links.front()->state() == Connection::State::Closed; }));
}

}  // namespace
}  // namespace orbilane::testing
