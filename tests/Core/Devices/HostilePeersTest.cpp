// The device layer against hostile peers over real links on loopback: a desktop whose links go
// to a device manager, raw peers with certificates of their own making that never pair, and
// one of our hosts as the honest peer. Each attack is bounded, and the honest peer still links
// and pairs while it runs.

#include "Core/Devices/DeviceManager.h"

#include "Core/Link/LinkTestSupport.h"
#include "Core/Link/PairPacket.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "MemoryKeychain.h"
#include "Platform/SerialQueue.h"
#include "RecordingDeviceManagerDelegate.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Host;
using testing::RawPeer;
using testing::loopback;

constexpr std::chrono::milliseconds wait = 30s;  // generous: a loaded machine makes RSA keys slowly

// The desktop: a listener whose Open links go to its device manager, as the LAN transport
// hands them over. Pairing requests are recorded, and accepted when asked to.
struct Desktop : testing::RecordingDeviceManagerDelegate {
    std::shared_ptr<Configuration> config;
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<ConnectionProvider> provider;  // never started: it stands in as the sender
    std::shared_ptr<testing::LinkSetup> setup;
    std::uint16_t port = 0;
    bool acceptRequests = false;

    void start(std::shared_ptr<Configuration> configuration, std::shared_ptr<EventLoopGroup> group,
               const std::shared_ptr<Desktop>& self) {
        config = std::move(configuration);
        manager = DeviceManager::create(config, std::make_shared<ServiceManager>());
        manager->setDelegate(self);
        provider = ConnectionProvider::create(config);
        setup = std::make_shared<testing::LinkSetup>(config, std::move(group));
        setup->setOpenHandler([weak = std::weak_ptr<Desktop>(self)](const std::shared_ptr<Connection>& link) {
            if (auto desktop = weak.lock()) desktop->manager->connectionProviderDidCreateConnection(*desktop->provider, link);
        });
        port = setup->listen().value_or(0);
    }

    void deviceManagerDidReceivePairingRequest(DeviceManager& manager, const PairingRequest& request,
                                               const std::shared_ptr<Device>& device) override {
        RecordingDeviceManagerDelegate::deviceManagerDidReceivePairingRequest(manager, request, device);
        if (acceptRequests) device->acceptPairing();
    }
    std::size_t requestsOf(const std::string& id) const {
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), "request:" + id));
    }
};

class HostilePeersTest : public ::testing::Test {
protected:
    testing::ScopedLimits limitsGuard;
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::shared_ptr<EventLoopGroup> group = std::make_shared<EventLoopGroup>("test-lan");
    std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
    std::unique_ptr<Host> honest;

    void TearDown() override {
        if (desktop->manager) desktop->manager->closeAllConnections();
        if (desktop->setup) desktop->setup->stop();
        if (honest) {
            honest->closeAll();
            honest->setup->stop();
        }
        main->runUntil([] { return false; }, 50ms);
        group->shutdown();
    }

    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = wait) {
        return main->runUntil(predicate, timeout);
    }

    std::shared_ptr<Device> deviceOf(const std::string& id) const { return desktop->manager->device(id); }

    // The raw peer dials the desktop as a peer that heard its announcement would, serves TLS
    // and identifies itself again inside; true once the desktop has a device for it.
    bool link(RawPeer& raw) {
        raw.connect(desktop->port);
        raw.sendPacket(raw.identityPacket());
        raw.startTls(TLSRole::server);
        if (!waitFor([&] { return raw.handshakeDone(); })) return false;
        raw.sendPacket(raw.identityPacket());
        return waitFor([&] { return deviceOf(raw.id()) && deviceOf(raw.id())->isReachable(); });
    }

    // The honest peer (one of our hosts) dials the desktop, asks to pair and is accepted.
    void linkAndPairHonestPeer() {
        if (!honest) honest = std::make_unique<Host>(group);
        const auto before = honest->opened.size();
        ASSERT_TRUE(honest->setup->connect(loopback(desktop->port), DataPacket::identityPacket(*desktop->config)));
        ASSERT_TRUE(waitFor([&] { return honest->opened.size() == before + 1 && deviceOf(honest->id()); }));
        if (honest->link()->pairingStatus() != PairingStatus::Paired) {
            desktop->acceptRequests = true;
            honest->link()->requestPairing();
        }
        ASSERT_TRUE(waitFor([&] {
            auto device = deviceOf(honest->id());
            return device && device->pairingStatus() == PairingStatus::Paired &&
                   honest->link()->pairingStatus() == PairingStatus::Paired;
        }));
        desktop->acceptRequests = false;
    }
};

// A peer asks to pair and withdraws a thousand times in a row: the user sees its request
// once, the rest are ignored (and the log says so), and an honest peer still pairs meanwhile.
TEST_F(HostilePeersTest, APairingRequestFloodShowsOnePromptAndAnHonestPeerStillPairs) {
    testing::LogCapture logs;
    desktop->start(testing::makeConfiguration(), group, desktop);
    RawPeer hostile(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(link(hostile));

    constexpr int rounds = 1000;
    std::string flood;
    for (int i = 0; i < rounds; ++i) {
        flood += PairPacket::pairPacket(static_cast<std::int64_t>(std::time(nullptr))).serialize().value();
        flood += PairPacket::unpairPacket().serialize().value();
    }
    hostile.sendBytes(flood);
    ASSERT_TRUE(waitFor([&] {
        return logs.contains("network", "Ignoring pairing request " + std::to_string(rounds - 1) + " of " + hostile.id());
    }));
    EXPECT_EQ(desktop->requestsOf(hostile.id()), 1u);
    EXPECT_TRUE(logs.contains("network", "Ignoring pairing requests of " + hostile.id() + " on this link for 3000 ms"));
    EXPECT_EQ(deviceOf(hostile.id())->pairingStatus(), PairingStatus::Unpaired);

    linkAndPairHonestPeer();
    EXPECT_EQ(desktop->requestsOf(honest->id()), 1u);
    EXPECT_EQ(deviceOf(hostile.id())->pairingStatus(), PairingStatus::Unpaired);

    // The hold-off ends: the hostile peer may ask once more, and is shown once more.
    main->advance(LinkPairing::requestHoldOff);
    hostile.sendPacket(PairPacket::pairPacket(static_cast<std::int64_t>(std::time(nullptr))));
    EXPECT_TRUE(waitFor([&] { return desktop->requestsOf(hostile.id()) == 2; }));
}

// Many peers that link once and never pair: the settings keep the records of the 32 seen
// last, on disk too; the paired peer's record stays, and it links again as paired.
TEST_F(HostilePeersTest, PeersThatNeverPairLeaveAtMost32RecordsAndThePairedOneStays) {
    const auto dir = fs::path(std::getenv("ORBILANE_HOME")) / "hostile-records";
    fs::remove_all(dir);
    auto writer = std::make_shared<SerialQueue>("test.settings.writer");
    auto defaults = std::make_shared<UserDefaults>(dir / "settings.json", writer);
    auto config = std::make_shared<Configuration>(
        defaults, Configuration::Environment{std::make_shared<testing::MemoryKeychain>(), nullptr, nullptr});
    (void)config->hostCertificate();
    desktop->start(config, group, desktop);
    linkAndPairHonestPeer();

    constexpr std::size_t strangers = Configuration::maxUnpairedDeviceRecords + 8;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < strangers; ++i) {
        RawPeer stranger(Json{{"protocolVersion", 8}});
        ASSERT_TRUE(link(stranger)) << i;
        ids.push_back(stranger.id());
        stranger.close();
        ASSERT_TRUE(waitFor([&] { return !deviceOf(stranger.id()); })) << i;
    }

    defaults->flush();
    std::ifstream in(dir / "settings.json");
    const auto stored = Json::parse(in);
    std::set<std::string> unpaired;
    bool pairedKept = false;
    for (const auto& [key, value] : stored.items()) {
        if (!DeviceConfiguration::isDeviceConfigKey(key)) continue;
        const auto id = percentDecode(key.substr(key.rfind('/') + 1)).value();
        if (value.value("isPaired", false)) {
            pairedKept = id == honest->id();
        } else {
            unpaired.insert(id);
        }
    }
    EXPECT_EQ(unpaired, std::set<std::string>(ids.end() - Configuration::maxUnpairedDeviceRecords, ids.end()));
    EXPECT_TRUE(pairedKept);
    EXPECT_LT(fs::file_size(dir / "settings.json"), 64u * 1024);

    // The paired peer comes back: it links, and as paired.
    honest->closeAll();
    ASSERT_TRUE(waitFor([&] { return !deviceOf(honest->id()); }));
    linkAndPairHonestPeer();
    EXPECT_EQ(desktop->requestsOf(honest->id()), 1u) << "no second request: the pairing held";
}

// A line of `bytes` of empty objects, the costliest JSON per byte, ending in 0x0A.
std::string swellingLine(std::size_t bytes) {
    std::string line = R"({"id":1,"type":"kdeconnect.ping","body":{"v":[{})";
    line.reserve(bytes);
    while (line.size() + 8 < bytes) line += ",{}";
    return line + "]}}\n";
}

constexpr std::size_t longestLine = 16 * 1024 * 1024;

// An unpaired peer sends the worst 16 MiB line: the link keeps no more of it than the
// unpaired bound before it closes, nothing of it is parsed, and an honest peer links and
// pairs meanwhile.
TEST_F(HostilePeersTest, AnUnpairedPeersLongLineClosesItsLinkBeforeItIsParsed) {
    testing::LogCapture logs;
    desktop->start(testing::makeConfiguration(), group, desktop);
    RawPeer hostile(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(link(hostile));

    hostile.sendBytes(swellingLine(longestLine));
    linkAndPairHonestPeer();
    ASSERT_TRUE(waitFor([&] { return hostile.sawEnd(); }));
    EXPECT_TRUE(logs.contains("network", "received line is longer than the link allows"));
    EXPECT_FALSE(logs.contains("network", "Could not deserialize received data packet"));
    EXPECT_TRUE(waitFor([&] { return !deviceOf(hostile.id()) || !deviceOf(hostile.id())->isReachable(); }));
    EXPECT_EQ(deviceOf(honest->id())->pairingStatus(), PairingStatus::Paired);
}

// A paired peer may send lines of 16 MiB, but one whose tree would swell is refused before it
// is built, and the link carries on; an honest peer links meanwhile. Once unpaired, the peer is
// back to the short bound.
TEST_F(HostilePeersTest, APairedPeersSwellingLineIsRefusedUnparsedAndTheLinkCarriesOn) {
    testing::LogCapture logs;
    desktop->start(testing::makeConfiguration(), group, desktop);
    RawPeer hostile(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(link(hostile));
    desktop->acceptRequests = true;
    hostile.sendPacket(PairPacket::pairPacket(static_cast<std::int64_t>(std::time(nullptr))));
    ASSERT_TRUE(waitFor([&] { return deviceOf(hostile.id())->pairingStatus() == PairingStatus::Paired; }));
    desktop->acceptRequests = false;

    const std::string line = swellingLine(longestLine - 1);
    hostile.sendBytes(line);
    linkAndPairHonestPeer();
    ASSERT_TRUE(waitFor([&] {
        return logs.contains("network", "Could not deserialize received data packet (" +
                                            std::to_string(line.size() - 1) + " bytes)");
    }));
    EXPECT_FALSE(hostile.sawEnd());
    EXPECT_TRUE(deviceOf(hostile.id())->isReachable());

    // Unpaired again: a line of 16 KiB closes the link.
    deviceOf(hostile.id())->unpair();
    ASSERT_TRUE(waitFor([&] { return hostile.unpairCount() >= 1; }));
    hostile.sendBytes(R"({"id":2,"type":"kdeconnect.ping","body":{"v":")" + std::string(16 * 1024, 'x') + "\"}}\n");
    ASSERT_TRUE(waitFor([&] { return hostile.sawEnd(); }));
    EXPECT_TRUE(logs.contains("network", "received line is longer than the link allows"));
}

// A peer that accepts our request may send a long line right behind its answer, before the
// main queue has the link Paired: the link takes it and carries on.
TEST_F(HostilePeersTest, APeerThatAcceptsOurRequestMaySendALongLineAtOnce) {
    testing::LogCapture logs;
    desktop->start(testing::makeConfiguration(), group, desktop);
    RawPeer phone(Json{{"protocolVersion", 8}});
    ASSERT_TRUE(link(phone));
    deviceOf(phone.id())->requestPairing();
    ASSERT_TRUE(waitFor([&] { return phone.count(std::string(PairPacket::type)) == 1; }));

    phone.sendBytes(PairPacket::pairPacket(std::nullopt).serialize().value() +
                    R"({"id":2,"type":"kdeconnect.ping","body":{"v":")" + std::string(1024 * 1024, 'x') + "\"}}\n" +
                    PairPacket::unpairPacket().serialize().value());
    // The unpair behind the long line arrives: the line was taken, the link still stands.
    ASSERT_EQ(deviceOf(phone.id())->pairingStatus(), PairingStatus::Requested);
    ASSERT_TRUE(waitFor([&] { return deviceOf(phone.id())->pairingStatus() == PairingStatus::Unpaired; }));
    EXPECT_FALSE(logs.contains("network", "received line is longer than the link allows"));
    EXPECT_FALSE(phone.sawEnd());
    EXPECT_TRUE(deviceOf(phone.id())->isReachable());
}

}  // namespace
}  // namespace orbilane
