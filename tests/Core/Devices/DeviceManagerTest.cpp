#include "Core/Devices/DeviceManager.h"

#include "Core/Relay/RelayConnectionProvider.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "LogCapture.h"
#include "RecordingDeviceManagerDelegate.h"

#include <gtest/gtest.h>

#include <thread>

namespace orbilane {
namespace {

using testing::FakeLink;
using Kind = Connection::TransportKind;
using namespace std::chrono_literals;

// The manager's delegate and its pairing window presenter, writing to one log.
struct Recorder : testing::RecordingDeviceManagerDelegate, PairingWindowPresenter {
    using RecordingDeviceManagerDelegate::RecordingDeviceManagerDelegate;
    std::map<std::string, PairingState> windows;

    std::optional<PairingState> pairingWindowState(const std::string& deviceId) override {
        const auto found = windows.find(deviceId);
        if (found == windows.end()) return std::nullopt;
        return found->second;
    }
    void updatePairingWindowState(const std::string& deviceId, PairingState state) override {
        windows[deviceId] = state;
        record(std::string("window:") + toString(state));
    }
    void updatePairingUI(const std::string& deviceId, bool success) override {
        if (success && windows.count(deviceId)) windows[deviceId] = PairingState::success;
        record(std::string("ui:") + (success ? "success" : "failure"));
    }
};

struct DeviceManagerTest : ::testing::Test {
    std::shared_ptr<testing::ManualMainQueue> queue = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = testing::makeConfiguration();
    std::vector<std::string> log;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::vector<std::shared_ptr<testing::RecordingService>> all = testing::registerAllServices(*services, &log);
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(&log);
    // Never started: they only stand in as the senders of links.
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    std::shared_ptr<RelayConnectionProvider> relayProvider = RelayConnectionProvider::create(host);

    DeviceManagerTest() {
        services->setConfiguration(host);
        manager->setDelegate(recorder);
        manager->setPairingWindowPresenter(recorder);
    }

    std::shared_ptr<FakeLink> link(const testing::Peer& peer, Kind kind) {
        auto made = FakeLink::open(host, peer.identity(), kind, peer.certificate());
        queue->runPending();
        return made;
    }
    std::shared_ptr<FakeLink> deliver(const testing::Peer& peer, Kind kind = Kind::lan) {
        auto made = link(peer, kind);
        manager->connectionProviderDidCreateConnection(*lanProvider, made);
        queue->runPending();
        return made;
    }
    void pair(const testing::Peer& peer) { testing::storePeer(*host, peer.id(), peer.certificate(), true); }
    void lose(const std::shared_ptr<FakeLink>& lost) {
        lost->close();
        queue->runPending();
    }
    int count(const std::string& entry) const {
        return static_cast<int>(std::count(log.begin(), log.end(), entry));
    }
    int countContaining(const std::string& text) const {
        return static_cast<int>(
            std::count_if(log.begin(), log.end(), [&](const std::string& e) { return e.find(text) != std::string::npos; }));
    }
    static std::vector<std::string> ids(const std::vector<std::shared_ptr<Device>>& devices) {
        std::vector<std::string> result;
        for (const auto& device : devices) result.push_back(device->id());
        std::sort(result.begin(), result.end());
        return result;
    }
};

TEST_F(DeviceManagerTest, LinksThatCannotMakeADeviceAreLoggedAndLeftAlone) {
    testing::LogCapture logs;
    testing::Peer peer;
    auto settingUp = FakeLink::initializing(host, peer.identity(), Kind::lan);
    manager->connectionProviderDidCreateConnection(*lanProvider, settingUp);
    EXPECT_TRUE(logs.contains("device", "connectionProvider delivered connection not in Open state (Initializing)"));
    EXPECT_EQ(settingUp->state(), Connection::State::Initializing);

    auto nameless = FakeLink::open(host, [&] {
        auto identity = peer.identity();
        identity.body.erase("deviceName");
        return identity;
    }(), Kind::lan, peer.certificate());
    manager->connectionProviderDidCreateConnection(*lanProvider, nameless);
    EXPECT_TRUE(logs.contains("device", "Error adding new connection"));
    EXPECT_EQ(nameless->state(), Connection::State::Open) << "not closed by the manager";
    EXPECT_EQ(manager->device(peer.id()), nullptr);
    EXPECT_TRUE(log.empty());
}

TEST_F(DeviceManagerTest, NewPairedDeviceGetsItsHandlerChainAndServices) {
    testing::Peer peer;
    peer.outgoing = {"kdeconnect.ping", "kdeconnect.battery"};
    pair(peer);
    services->setEnabled(false, *all[5], peer.id());  // ping off for this device
    deliver(peer);

    auto device = manager->device(peer.id());
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(device->packetHandlers().size(), 1u);
    EXPECT_EQ(device->packetHandlers()[0], all[6]) << "battery; ping is switched off";
    EXPECT_EQ(countContaining(":setup:" + peer.id()), 13);
    EXPECT_EQ(count("PingService:cleanup:" + peer.id()), 1);
    EXPECT_EQ(log.back(), "state:" + peer.id());

    // A second link goes to the same device, with no reachability call of the manager's own.
    log.clear();
    manager->relayConnectionProviderDidCreateConnection(*relayProvider, link(peer, Kind::relay));
    EXPECT_EQ(manager->device(peer.id()), device);
    EXPECT_EQ(countContaining(":setup:"), 0);
    EXPECT_EQ(device->connections().size(), 2u);
}

TEST_F(DeviceManagerTest, LostDeviceIsRevivedWithinFifteenSecondsAndDroppedAfter) {
    testing::Peer peer;
    pair(peer);
    auto first = deliver(peer);
    auto device = manager->device(peer.id());
    const auto chain = device->packetHandlers();

    lose(first);
    EXPECT_EQ(manager->device(peer.id()), nullptr);
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 14) << "paired: cleaned up at once";
    EXPECT_EQ(ids(manager->unavailableDevices()), std::vector<std::string>{peer.id()});
    EXPECT_TRUE(manager->pairedDevices().empty());

    queue->advance(10s);
    log.clear();
    deliver(peer);
    EXPECT_EQ(manager->device(peer.id()), device) << "the same object";
    EXPECT_EQ(device->packetHandlers(), chain);
    EXPECT_EQ(countContaining(":setup:" + peer.id()), 14);
    EXPECT_TRUE(manager->unavailableDevices().empty());

    log.clear();
    queue->advance(20s);
    EXPECT_TRUE(log.empty()) << "the old timer finds the device revived";
    EXPECT_EQ(manager->device(peer.id()), device);
}

TEST_F(DeviceManagerTest, RevivedAndLostAgainIsDroppedOnlyByTheSecondTimer) {
    testing::Peer peer;
    pair(peer);
    lose(deliver(peer));
    queue->advance(5s);
    lose(deliver(peer));  // lost again at 5 s
    log.clear();

    queue->advance(10s);  // 15 s: the first timer
    EXPECT_TRUE(log.empty());
    queue->advance(5s);  // 20 s: the second timer
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 14);

    // Gone for good: a new link makes a new device.
    deliver(peer);
    EXPECT_NE(manager->device(peer.id()), nullptr);
}

TEST_F(DeviceManagerTest, UnpairedDeviceIsCleanedUpOnceAtExpiry) {
    testing::Peer peer;
    lose(deliver(peer));
    EXPECT_EQ(countContaining(":cleanup:"), 0);
    queue->advance(15s);
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 14);
    queue->advance(60s);
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 14);
}

TEST_F(DeviceManagerTest, NewLanLinkIsNeededUnlessTheDeviceHasOne) {
    testing::Peer lanPeer, relayPeer, lostPeer;
    deliver(lanPeer, Kind::lan);
    manager->relayConnectionProviderDidCreateConnection(*relayProvider, link(relayPeer, Kind::relay));
    lose(deliver(lostPeer, Kind::lan));

    struct Case {
        std::string id;
        bool needed;
    };
    const std::vector<Case> cases = {{host->hostDeviceId(), false},
                                     {lanPeer.id(), false},
                                     {relayPeer.id(), true},
                                     {lostPeer.id(), true},
                                     {"never-seen", true}};
    for (const auto& c : cases) EXPECT_EQ(manager->isNewConnectionNeeded(*lanProvider, c.id), c.needed) << c.id;

    // Asked from the LAN event loop while the main thread changes the table.
    std::atomic<bool> done{false};
    std::thread asker([&] {
        while (!done) (void)manager->isNewConnectionNeeded(*lanProvider, lanPeer.id());
    });
    for (int i = 0; i < 20; ++i) manager->relayConnectionProviderDidCreateConnection(*relayProvider,
                                                                                    link(relayPeer, Kind::relay));
    done = true;
    asker.join();
    EXPECT_FALSE(manager->isNewConnectionNeeded(*lanProvider, lanPeer.id()));
}

TEST_F(DeviceManagerTest, DialCandidatesArePairedDevicesWithoutLanOrRelayLink) {
    testing::Peer offline, onLan, onBle, unpaired, lost;
    for (auto* peer : {&offline, &onLan, &onBle, &lost}) pair(*peer);
    host->deviceConfig(unpaired.id())->setName("x");
    deliver(onLan);
    manager->connectionProviderDidCreateConnection(*lanProvider, link(onBle, Kind::bluetooth));
    lose(deliver(lost));

    std::vector<std::string> expected;
    for (const auto& record : host->knownDeviceConfigs()) {
        const auto& id = record->deviceId();
        if (id == offline.id() || id == onBle.id() || id == lost.id()) expected.push_back(id);
    }
    ASSERT_EQ(expected.size(), 3u);
    EXPECT_EQ(manager->relayConnectionProviderDialCandidates(*relayProvider), expected);
}

TEST_F(DeviceManagerTest, FourListsSortDevicesByPairingAndPresence) {
    EXPECT_TRUE(manager->unpairedDevices().empty());
    EXPECT_TRUE(manager->unavailableDevices().empty());

    testing::Peer requested, paired, offline;
    pair(paired);
    pair(offline);
    auto requestLink = deliver(requested);
    deliver(paired);
    manager->device(requested.id())->requestPairing();
    queue->runPending();

    EXPECT_EQ(ids(manager->unpairedDevices()), std::vector<std::string>{requested.id()});
    EXPECT_EQ(ids(manager->pairedDevices()), std::vector<std::string>{paired.id()});
    EXPECT_EQ(ids(manager->pairedReachableDevices()), std::vector<std::string>{paired.id()});
    const auto unavailable = manager->unavailableDevices();
    ASSERT_EQ(ids(unavailable), std::vector<std::string>{offline.id()});
    const auto again = manager->unavailableDevices();
    EXPECT_NE(unavailable[0], again[0]) << "new objects on every call";
    EXPECT_EQ(again[0]->pairingStatus(), PairingStatus::Paired);
    EXPECT_FALSE(again[0]->isReachable());
    EXPECT_TRUE(again[0]->connections().empty());
    EXPECT_TRUE(again[0]->outgoingCapabilities().empty());
}

TEST_F(DeviceManagerTest, ReloadingServicesRebuildsTheChainOnce) {
    testing::Peer peer;
    peer.outgoing = {"kdeconnect.ping", "kdeconnect.battery", "kdeconnect.clipboard"};
    pair(peer);
    deliver(peer);
    auto device = manager->device(peer.id());
    const std::vector<std::shared_ptr<DeviceDataPacketHandler>> full{all[1], all[5], all[6]};
    EXPECT_EQ(device->packetHandlers(), full);

    services->setEnabled(false, *all[5], peer.id());
    log.clear();
    manager->reloadServices(device);
    manager->reloadServices(device);
    EXPECT_EQ(device->packetHandlers(), (std::vector<std::shared_ptr<DeviceDataPacketHandler>>{all[1], all[6]}));
    EXPECT_EQ(count("PingService:cleanup:" + peer.id()), 2);
    EXPECT_EQ(count("state:" + peer.id()), 2);

    // Nothing for a device that is not paired.
    testing::Peer stranger;
    deliver(stranger);
    log.clear();
    manager->reloadServices(manager->device(stranger.id()));
    EXPECT_TRUE(log.empty());
}

TEST_F(DeviceManagerTest, PairingChangesMoveTheOpenWindow) {
    testing::Peer peer;
    auto first = deliver(peer);
    auto device = manager->device(peer.id());

    // Incoming request, accepted: services start, the delegate hears first, then the window.
    recorder->windows[peer.id()] = PairingState::incomingRequest;
    first->receivePair(true);
    queue->runPending();
    EXPECT_EQ(count("request:" + peer.id()), 1);
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 14) << "a pending status on a reachable device";
    log.clear();
    device->acceptPairing();
    queue->runPending();
    EXPECT_EQ(recorder->windows[peer.id()], PairingState::success);
    const auto stateAt = std::find(log.begin(), log.end(), "state:" + peer.id());
    const auto windowAt = std::find(log.begin(), log.end(), "ui:success");
    ASSERT_NE(windowAt, log.end());
    EXPECT_LT(stateAt, windowAt);
    EXPECT_EQ(countContaining(":setup:" + peer.id()), 14);

    // Unpaired turns only a request window into failed.
    device->unpair();
    queue->runPending();
    EXPECT_EQ(recorder->windows[peer.id()], PairingState::success);
    recorder->windows[peer.id()] = PairingState::outgoingRequest;
    device->requestPairing();
    queue->runPending();
    first->receivePair(false);
    queue->runPending();
    EXPECT_EQ(recorder->windows[peer.id()], PairingState::failed);
}

TEST_F(DeviceManagerTest, PairingFailuresShowTimeoutOrFailed) {
    testing::Peer peer;
    auto first = deliver(peer);
    auto device = manager->device(peer.id());

    device->requestPairing();
    queue->runPending();
    log.clear();
    queue->advance(26s);  // the request times out; no window open: nothing shown
    EXPECT_EQ(countContaining("window:"), 0);

    recorder->windows[peer.id()] = PairingState::outgoingRequest;
    device->requestPairing();
    queue->runPending();
    queue->advance(26s);
    EXPECT_EQ(recorder->windows[peer.id()], PairingState::timeout);

    recorder->windows[peer.id()] = PairingState::outgoingRequest;
    device->requestPairing();
    queue->runPending();
    first->receivePair(false);  // declined by the peer
    queue->runPending();
    EXPECT_EQ(recorder->windows[peer.id()], PairingState::failed);
}

TEST_F(DeviceManagerTest, ActionsComeFromEnabledServicesThatSendWhatTheDeviceTakes) {
    testing::Peer peer;
    peer.incoming = {"kdeconnect.ping", "kdeconnect.mousepad.request"};
    deliver(peer);
    auto device = manager->device(peer.id());
    all[5]->offeredActions = {1, 2};   // ping
    all[11]->offeredActions = {3};     // input from this host
    all[1]->offeredActions = {4};      // clipboard: the device does not take it
    EXPECT_TRUE(manager->serviceActions(device).empty()) << "unpaired";

    pair(peer);
    deliver(peer);
    ASSERT_EQ(device->pairingStatus(), PairingStatus::Paired);
    auto actions = device->serviceActions();
    std::vector<int> offered;
    for (const auto& action : actions) offered.push_back(action.id);
    EXPECT_EQ(offered, (std::vector<int>{1, 2, 3}));

    services->setEnabled(true, *all[11], std::nullopt);
    services->setEnabled(false, *all[11], peer.id());
    offered.clear();
    for (const auto& action : manager->serviceActions(device)) offered.push_back(action.id);
    EXPECT_EQ(offered, (std::vector<int>{1, 2}));
}

TEST_F(DeviceManagerTest, CloseAllConnectionsClosesLiveLinksOnly) {
    manager->closeAllConnections();
    testing::Peer peer;
    auto old = deliver(peer);
    auto replacement = deliver(peer);
    ASSERT_EQ(manager->device(peer.id())->lingeringConnections().size(), 1u);

    manager->closeAllConnections();
    queue->runPending();
    EXPECT_EQ(replacement->state(), Connection::State::Closed);
    EXPECT_EQ(old->state(), Connection::State::Open) << "lingering links close after their uploads";
    EXPECT_EQ(manager->device(peer.id()), nullptr) << "left through its reachability";
}

TEST_F(DeviceManagerTest, WithoutDelegateEverythingElseStillHappens) {
    manager->setDelegate({});
    testing::Peer peer;
    pair(peer);
    lose(deliver(peer));
    queue->advance(15s);
    EXPECT_EQ(countContaining(":cleanup:" + peer.id()), 28);
    EXPECT_EQ(countContaining("state:"), 0);
}

}  // namespace
}  // namespace orbilane
