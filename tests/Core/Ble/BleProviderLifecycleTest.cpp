// The Bluetooth LE provider's lifecycle: the "bleEnabled" setting, start, stop and restart,
// writes for links, closing a link, and the transport on its own event-loop thread.

#include "Core/Ble/BleTestSupport.h"

#include <gtest/gtest.h>

namespace orbilane::testing {
namespace {

// A configuration whose host identity cannot be had.
class NoCertificateConfiguration : public ConnectionConfiguration {
public:
    explicit NoCertificateConfiguration(std::shared_ptr<Configuration> inner) : inner_(std::move(inner)) {}
    std::string hostDeviceId() const override { return inner_->hostDeviceId(); }
    std::string hostDeviceName() const override { return inner_->hostDeviceName(); }
    DeviceType hostDeviceType() const override { return inner_->hostDeviceType(); }
    std::set<std::string> incomingCapabilities() const override { return {}; }
    std::set<std::string> outgoingCapabilities() const override { return {}; }
    std::optional<Identity> hostCertificate() const override { return std::nullopt; }
    std::shared_ptr<DeviceConfiguration> deviceConfig(const std::string& id) const override {
        return inner_->deviceConfig(id);
    }
    std::vector<std::shared_ptr<DeviceConfiguration>> knownDeviceConfigs() const override {
        return inner_->knownDeviceConfigs();
    }

private:
    std::shared_ptr<Configuration> inner_;
};

class BleProviderLifecycleTest : public BleTestBase {
protected:
    std::unique_ptr<BleHost> a = makeHost("host-a");
    std::unique_ptr<BleHost> b = makeHost("host-b");

    BleConnectionProvider::Snapshot snapshot(const BleHost& host) const { return host.provider->snapshot(); }
    bool transportRunning(const BleHost& host) const {
        return host.adapter->hasCentralManager() && host.adapter->hasPeripheralManager();
    }
    void linkUp() {
        a->provider->start();
        b->provider->start();
        run();
        ASSERT_TRUE(a->link() && b->link());
        ASSERT_EQ(a->link()->state(), Connection::State::Open);
    }
};

TEST_F(BleProviderLifecycleTest, SettingDecidesWhetherStartStarts) {
    struct Case {
        std::optional<bool> setting;
        bool starts;
    };
    for (const Case c : {Case{std::nullopt, true}, Case{true, true}, Case{false, false}}) {
        SCOPED_TRACE(c.setting ? (*c.setting ? "true" : "false") : "absent");
        auto host = makeHost("h");
        host->setBleEnabled(c.setting);
        logs.clear();
        host->provider->start();
        run();
        EXPECT_EQ(transportRunning(*host), c.starts);
        EXPECT_EQ(host->adapter->isScanning(), c.starts);
        EXPECT_EQ(host->adapter->isAdvertising(), c.starts);
        EXPECT_EQ(logged("Starting BLE backend"), c.starts);
        EXPECT_EQ(logged("BLE backend disabled by bleEnabled preference"), !c.starts);
        host->provider->stop();
        run();
    }
}

TEST_F(BleProviderLifecycleTest, NoHostCertificateMeansNoStart) {
    auto config = std::make_shared<NoCertificateConfiguration>(makeConfiguration());
    BleConnectionProvider::Options options;
    options.backend = radio->addAdapter("no-cert");
    options.queue = std::make_shared<ManualBleQueue>(main);
    options.userDefaults = std::make_shared<UserDefaults>();
    auto provider = BleConnectionProvider::create(config, options);
    provider->start();
    run();
    EXPECT_TRUE(logged("BLE: no host certificate available"));
    EXPECT_TRUE(logged("BLE backend not starting: could not build identity packet"));
    EXPECT_FALSE(provider->snapshot().started);
}

TEST_F(BleProviderLifecycleTest, StartTwiceAndStopWhenStoppedChangeNothing) {
    a->provider->stop();
    run();
    EXPECT_FALSE(logged("Stopping BLE backend"));
    a->provider->start();
    a->provider->start();
    run();
    EXPECT_EQ(countLogged("Starting BLE backend"), 1u);
    EXPECT_EQ(a->adapter->servicesAdded(), 1u);
    a->provider->stop();
    a->provider->stop();
    run();
    EXPECT_EQ(countLogged("Stopping BLE backend"), 1u);
    EXPECT_FALSE(transportRunning(*a));
}

// Turning "bleEnabled" off stops scanning, advertising and every link; turning it on again
// starts the transport anew, but only while its owner wants it running.
TEST_F(BleProviderLifecycleTest, BleEnabledOffStopsScansAdvertisingAndLinks) {
    linkUp();
    auto linkA = a->link();
    auto linkB = b->link();

    a->setBleEnabled(false);
    run();
    EXPECT_TRUE(logged("BLE backend disabled by bleEnabled preference"));
    EXPECT_TRUE(logged("Stopping BLE backend"));
    EXPECT_FALSE(transportRunning(*a));
    EXPECT_FALSE(a->adapter->isScanning());
    EXPECT_FALSE(a->adapter->isAdvertising());
    EXPECT_EQ(linkA->state(), Connection::State::Closed);
    EXPECT_TRUE(a->events().has("state:Closed"));
    // The peer lost both GATT connections, and with them its link.
    EXPECT_EQ(radio->connectionCount(), 0u);
    EXPECT_EQ(linkB->state(), Connection::State::Closed);
    EXPECT_EQ(snapshot(*a).links, 0u);
    // While off, start() does nothing.
    a->provider->start();
    run();
    EXPECT_FALSE(transportRunning(*a));

    a->setBleEnabled(true);
    run();
    EXPECT_TRUE(transportRunning(*a));
    ASSERT_EQ(a->delegate->links.size(), 2u);
    EXPECT_EQ(a->link()->state(), Connection::State::Open);
    EXPECT_NE(a->link(), linkA);

    // Stopped by its owner, the transport stays off when the setting comes back.
    a->provider->stop();
    run();
    a->setBleEnabled(false);
    a->setBleEnabled(std::nullopt);
    run();
    EXPECT_FALSE(transportRunning(*a));
}

TEST_F(BleProviderLifecycleTest, StopFailsQueuedWritesClosesLinksAndEmptiesEveryTable) {
    auto settings = radio->settings();
    settings.latency = std::chrono::milliseconds(50);
    radio->setSettings(settings);
    a->provider->start();
    b->provider->start();
    advance(2);
    ASSERT_TRUE(a->link());
    auto link = a->link();

    std::vector<bool> results;
    for (int i = 0; i < 3; ++i) {
        link->send(DataPacket("kdeconnect.ping", Json{{"padding", std::string(2000, 'x')}}),
                   [&](bool sent, bool) { results.push_back(sent); });
    }
    run();
    a->provider->stop();
    advance(1);
    EXPECT_EQ(results, (std::vector<bool>{false, false, false}));
    EXPECT_EQ(link->state(), Connection::State::Closed);
    const auto state = snapshot(*a);
    EXPECT_FALSE(state.started);
    EXPECT_EQ(state.clientSessions, 0u);
    EXPECT_EQ(state.serverSessions, 0u);
    EXPECT_EQ(state.links, 0u);
    EXPECT_EQ(state.pendingLinks, 0u);
    EXPECT_EQ(state.connectingPeripherals, 0u);
    EXPECT_FALSE(state.serviceAdded);
    EXPECT_FALSE(transportRunning(*a));

    // A send on the closed link is answered at once; a write for any device while stopped too.
    std::optional<bool> late;
    link->send(DataPacket("kdeconnect.ping", Json::object()), [&](bool sent, bool) { late = sent; });
    EXPECT_EQ(late, false);
    std::optional<bool> direct;
    a->provider->write("x\n", b->id(), [&](bool sent) { direct = sent; });
    run();
    EXPECT_EQ(direct, false);

    // A restart forms new links through new handshakes.
    a->provider->restart();
    advance(2);
    EXPECT_NE(a->link(), link);
    EXPECT_EQ(a->link()->state(), Connection::State::Open);
}

TEST_F(BleProviderLifecycleTest, ClosingTheCurrentLinkEndsEverySessionOfItsDevice) {
    linkUp();
    auto link = a->link();
    ASSERT_EQ(snapshot(*a).clientSessions, 1u);
    ASSERT_EQ(snapshot(*a).serverSessions, 1u);
    link->close();
    EXPECT_EQ(link->state(), Connection::State::Closed);
    run();
    const auto state = snapshot(*a);
    EXPECT_EQ(state.links, 0u);
    EXPECT_EQ(state.clientSessions, 0u);
    EXPECT_EQ(state.serverSessions, 0u);
    EXPECT_FALSE(radio->isConnected(a->adapter->identifier(), b->adapter->identifier()));
    EXPECT_EQ(a->delegate->links.size(), 1u);
}

TEST_F(BleProviderLifecycleTest, WritesForUnknownDevicesFailAndAReleasedProviderAnswersItsWrites) {
    linkUp();
    std::optional<bool> unknown;
    a->provider->write("x\n", "nobody", [&](bool sent) { unknown = sent; });
    run();
    EXPECT_EQ(unknown, false);

    auto settings = radio->settings();
    settings.latency = std::chrono::milliseconds(50);
    radio->setSettings(settings);
    std::optional<bool> pending;
    a->link()->send(DataPacket("kdeconnect.ping", Json{{"padding", std::string(3000, 'x')}}),
                    [&](bool sent, bool) { pending = sent; });
    run();
    EXPECT_FALSE(pending);
    auto link = a->link();
    a->delegate->links.clear();
    a->provider.reset();
    advance(1);
    EXPECT_EQ(pending, false);
    link->send(DataPacket("kdeconnect.ping", Json::object()), [&](bool sent, bool) { pending = !sent; });
    EXPECT_EQ(pending, true);
}

// The program's set-up: each transport on its own event-loop thread, the main queue apart.
TEST_F(BleProviderLifecycleTest, HostsOnTheirOwnEventLoopThreadsLinkAndExchangePackets) {
    struct ThreadedHost {
        std::shared_ptr<Configuration> config = makeConfiguration();
        std::shared_ptr<SimulatedBleAdapter> adapter;
        std::shared_ptr<BleConnectionProvider> provider;
        std::shared_ptr<RecordingBleProviderDelegate> delegate = std::make_shared<RecordingBleProviderDelegate>();
    };
    std::vector<ThreadedHost> hosts(2);
    for (auto& host : hosts) {
        host.adapter = radio->addAdapter("threaded");
        BleConnectionProvider::Options options;
        options.backend = host.adapter;
        options.userDefaults = host.config->userDefaults();
        host.provider = BleConnectionProvider::create(host.config, options);
        host.provider->setDelegate(host.delegate);
        host.provider->start();
    }
    ASSERT_TRUE(main->runUntil([&] { return !hosts[0].delegate->links.empty() && !hosts[1].delegate->links.empty(); }));
    auto link0 = hosts[0].delegate->links.front();
    auto link1 = hosts[1].delegate->links.front();
    link0->requestPairing();
    ASSERT_TRUE(main->runUntil([&] { return hosts[1].delegate->recorders.front()->has("request"); }));
    link1->acceptPairing();
    ASSERT_TRUE(main->runUntil([&] { return link0->pairingStatus() == PairingStatus::Paired; }));

    std::atomic<int> sent{0};
    for (int i = 0; i < 20; ++i) {
        link0->send(DataPacket("kdeconnect.ping", Json{{"n", i}}), [&](bool ok, bool) { sent += ok; });
        link1->send(DataPacket("kdeconnect.ping", Json{{"n", i}}), [&](bool ok, bool) { sent += ok; });
    }
    ASSERT_TRUE(main->runUntil([&] {
        return sent.load() == 40 && hosts[0].delegate->recorders.front()->count("read:kdeconnect.ping") == 20 &&
               hosts[1].delegate->recorders.front()->count("read:kdeconnect.ping") == 20;
    }));
    for (auto& host : hosts) host.provider->stop();
    ASSERT_TRUE(main->runUntil([&] { return link0->state() == Connection::State::Closed; }));
    hosts.clear();
}

}  // namespace
}  // namespace orbilane::testing
