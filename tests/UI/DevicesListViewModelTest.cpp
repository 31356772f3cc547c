// The device list model over the real device manager and wire-less links, on the virtual
// clock: the four-group reload order, Force Reconnect (closing, then the injected sweep, the
// announcement and the reload 10 s on, also once the model is gone), unpair by each link
// status, and the pairing window opening in the state that matches what pairing did.

#include "UI/Controllers/DevicesListViewModel.h"

#include "DeviceWorld.h"
#include "LogCapture.h"
#include "Platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::FakeLink;
using Kind = Connection::TransportKind;

// Four fixed lists, as a test lays them out.
struct FixedDataSource : DeviceDataSource {
    std::vector<std::shared_ptr<Device>> paired, pairedReachable, unpaired, unavailable;
    std::vector<std::shared_ptr<Device>> unpairedDevices() const override { return unpaired; }
    std::vector<std::shared_ptr<Device>> pairedDevices() const override { return paired; }
    std::vector<std::shared_ptr<Device>> pairedReachableDevices() const override { return pairedReachable; }
    std::vector<std::shared_ptr<Device>> unavailableDevices() const override { return unavailable; }
};

using testing::deviceNames;

class DevicesListViewModelTest : public ::testing::Test, protected testing::DeviceWorld {
protected:
    testing::LogCapture logs;
    int sweeps = 0;
    int announcements = 0;
    ObserverToken announcementWatch = NotificationCenter::defaultCenter().addObserver(
        ConnectionProvider::broadcastAnnouncementNotification, [this](const Notification&) { ++announcements; });

    std::unique_ptr<DevicesListViewModel> model() {
        return std::make_unique<DevicesListViewModel>(manager, manager, [this] { ++sweeps; });
    }

    // A live device of `name` with its link, paired through its peer's request when `paired`.
    std::pair<std::shared_ptr<Device>, std::shared_ptr<FakeLink>> liveWithLink(const std::string& name, bool paired) {
        auto device = live(name, paired);
        return {device, links.back()};
    }

    static std::vector<bool> pairFlags(const FakeLink& link) {
        std::vector<bool> flags;
        for (const auto& entry : link.sent) {
            if (entry.packet.type == PairPacket::type) flags.push_back(PairPacket::getPairFlag(entry.packet).valueOr(false));
        }
        return flags;
    }
};

// ---- Reload order

TEST_F(DevicesListViewModelTest, ReloadBuildsTheFourGroupsInOrderAndKeepsTheListWithoutASource) {
    auto source = std::make_shared<FixedDataSource>();
    auto offline = [this](const std::string& name) {
        auto record = host->deviceConfig(name + "_id");
        record->setName(name);
        return Device::createOffline(record);
    };
    auto reachable = live("Reachable", true);
    ASSERT_TRUE(reachable->isReachable());
    auto away = offline("PairedAway");
    auto pending = offline("Pending");
    auto stranger = offline("Stranger");
    auto remembered = offline("Remembered");
    source->pairedReachable = {reachable};
    // The paired list holds the reachable device too: it is listed once, first.
    source->paired = {reachable, away};
    source->unpaired = {pending, stranger};
    source->unavailable = {remembered};

    std::shared_ptr<DeviceDataSource> asSource = source;
    DevicesListViewModel model(asSource, manager, [this] { ++sweeps; });
    EXPECT_EQ(deviceNames(model.devices()),
              (std::vector<std::string>{"Reachable", "PairedAway", "Pending", "Stranger", "Remembered"}));

    int changes = 0;
    QObject::connect(&model, &DevicesListViewModel::devicesChanged, [&] { ++changes; });
    model.reloadDevices();
    EXPECT_EQ(changes, 1) << "one whole-list assignment per reload, even when nothing changed";

    // The source goes away: the list stays as it was.
    asSource.reset();
    source.reset();
    model.reloadDevices();
    EXPECT_EQ(model.devices().size(), 5u);
    EXPECT_EQ(changes, 1);
}

TEST_F(DevicesListViewModelTest, RefreshAnnouncesThenReloadsFromTheDeviceManager) {
    auto m = model();
    EXPECT_TRUE(m->devices().empty());
    live("Phone", false);
    m->refresh();
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(deviceNames(m->devices()), std::vector<std::string>{"Phone"});
}

// ---- Force Reconnect

TEST_F(DevicesListViewModelTest, ForceReconnectTwiceClosesTwiceAndBothFollowUpsRunEvenWithTheModelGone) {
    auto [device, link] = liveWithLink("Phone", true);
    auto m = model();
    m->forceReconnect();
    EXPECT_EQ(link->state(), Connection::State::Closed);
    queue->runPending();
    EXPECT_FALSE(manager->device(device->id())) << "the closed link took the device out of the live table";
    auto [other, secondLink] = liveWithLink("Tablet", false);
    queue->advance(4s);
    m->forceReconnect();
    EXPECT_EQ(secondLink->state(), Connection::State::Closed);
    EXPECT_EQ(sweeps, 0);
    EXPECT_EQ(announcements, 0);

    queue->advance(6s - 1ms);
    EXPECT_EQ(sweeps, 0) << "nothing before 10 s";
    queue->advance(1ms);
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(announcements, 1);
    // The paired phone is now remembered, not live: the reload lists it as unavailable.
    EXPECT_EQ(deviceNames(m->devices()), std::vector<std::string>{"Phone"});

    m.reset();
    queue->advance(4s);
    EXPECT_EQ(sweeps, 2) << "the second follow-up sweeps and announces with the model gone";
    EXPECT_EQ(announcements, 2);
}

TEST_F(DevicesListViewModelTest, ForceReconnectWithoutLinksStillSweepsAndWithoutManagerDoesNothing) {
    auto m = model();
    m->forceReconnect();
    queue->advance(10s);
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(announcements, 1);

    DevicesListViewModel orphan(manager, std::weak_ptr<DeviceManager>(), [this] { ++sweeps; });
    orphan.forceReconnect();
    queue->advance(20s);
    EXPECT_EQ(sweeps, 1);
    EXPECT_EQ(announcements, 1);
}

// ---- Unpair

struct UnpairCase {
    const char* name;
    PairingStatus linkStatus;
    std::vector<bool> pairPacketsSent;  // after the setup's own
};

class UnpairTest : public DevicesListViewModelTest, public ::testing::WithParamInterface<UnpairCase> {};

TEST_P(UnpairTest, EachLinkGetsTheCallForItsStatusAndTheDeviceEndsUnpaired) {
    const auto& param = GetParam();
    testing::Peer peer;
    auto link = deliver(peer);
    auto device = manager->device(peer.id());
    switch (param.linkStatus) {
        case PairingStatus::Unpaired: break;
        case PairingStatus::Requested: device->requestPairing(); break;
        case PairingStatus::RequestedByPeer: link->receivePair(true); break;
        case PairingStatus::Paired: pairOver(*link, *device); break;
    }
    queue->runPending();
    ASSERT_EQ(link->pairingStatus(), param.linkStatus);
    const auto before = pairFlags(*link).size();

    unpairDevice(device);
    queue->runPending();
    const auto flags = pairFlags(*link);
    EXPECT_EQ(std::vector<bool>(flags.begin() + static_cast<long>(before), flags.end()), param.pairPacketsSent);
    EXPECT_EQ(device->pairingStatus(), PairingStatus::Unpaired);
    EXPECT_FALSE(host->deviceConfig(peer.id())->isPaired());
}

void PrintTo(const UnpairCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(ByLinkStatus, UnpairTest,
                         ::testing::Values(UnpairCase{"Unpaired", PairingStatus::Unpaired, {}},
                                           UnpairCase{"Requested", PairingStatus::Requested, {false}},
                                           UnpairCase{"RequestedByPeer", PairingStatus::RequestedByPeer, {false}},
                                           UnpairCase{"Paired", PairingStatus::Paired, {false}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DevicesListViewModelTest, UnpairingAnUnavailableDeviceForgetsItsStoredPairing) {
    testing::Peer peer;
    testing::storePeer(*host, peer.id(), peer.certificate());
    auto m = model();
    ASSERT_EQ(m->devices().size(), 1u);
    unpairDevice(m->devices().front());
    m->reloadDevices();
    EXPECT_TRUE(m->devices().empty());
    EXPECT_FALSE(host->deviceConfig(peer.id())->isPaired());
}

// ---- Pair: the window matches what pairing did

enum class Before { noLink, unpaired, weRequested, peerRequested, paired };

struct PairCase {
    const char* name;
    Before before;
    std::optional<PairingState> window;
    PairingStatus deviceAfter;
};

class PairDeviceTest : public DevicesListViewModelTest, public ::testing::WithParamInterface<PairCase> {};

TEST_P(PairDeviceTest, OpensTheWindowInTheStateThatMatches) {
    const auto& param = GetParam();
    testing::Peer peer;
    std::shared_ptr<Device> device;
    std::shared_ptr<FakeLink> link;
    if (param.before == Before::noLink) {
        testing::storePeer(*host, peer.id(), peer.certificate());
        device = manager->unavailableDevices().front();
    } else {
        link = deliver(peer);
        device = manager->device(peer.id());
        if (param.before == Before::weRequested) device->requestPairing();
        if (param.before == Before::peerRequested || param.before == Before::paired) link->receivePair(true);
        queue->runPending();
        if (param.before == Before::paired) device->acceptPairing();
        queue->runPending();
        // The peer's request opened no window here: no application delegate shows it.
        ASSERT_FALSE(PairingWindowController::state(peer.id()));
    }

    pairDevice(device);
    queue->runPending();
    EXPECT_EQ(PairingWindowController::state(peer.id()), param.window);
    EXPECT_EQ(device->pairingStatus(), param.deviceAfter);
    if (!param.window) {
        EXPECT_TRUE(logs.contains("ui", "Pair: ")) << "a line says why no window opened";
    }
}

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    WindowState, PairDeviceTest,
    ::testing::Values(PairCase{"NoOpenLink", Before::noLink, std::nullopt, PairingStatus::Paired},
                      PairCase{"RequestSent", Before::unpaired, PairingState::outgoingRequest, PairingStatus::Requested},
                      PairCase{"AlreadyRequesting", Before::weRequested, PairingState::outgoingRequest,
                               PairingStatus::Requested},
                      PairCase{"PeersRequestAccepted", Before::peerRequested, PairingState::success,
                               PairingStatus::Paired},
                      PairCase{"AlreadyPaired", Before::paired, std::nullopt, PairingStatus::Paired}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orbilane
