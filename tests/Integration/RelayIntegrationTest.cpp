// Two hosts linked through the relay program (orbilane-testrelay) on loopback, with no LAN
// transport at all: dial, accept, TLS and a packet across; the device manager taking relay
// links; then the relay is killed and started again on the same port, and the hosts register
// and link anew.

#include "Core/Devices/DeviceManager.h"
#include "Core/Relay/RelayPolicy.h"
#include "Core/Relay/RelayTestSupport.h"
#include "Core/Devices/ServiceManager.h"
#include "HarnessProcess.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>

namespace orbilane {
namespace {

using namespace std::chrono_literals;
using testing::HarnessProcess;
using testing::RelayHost;

constexpr std::chrono::milliseconds wait = 30s;

class RelayIntegrationTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    std::shared_ptr<testing::ManualMainQueue> main = std::make_shared<testing::ManualMainQueue>();
    testing::ScopedMainQueue scope{main};
    std::unique_ptr<HarnessProcess> relay;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<RelayHost>> hosts;
    std::vector<std::string> relayOutput;

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& record : logs.records()) {
                if (record.category == Logger::network().category()) std::fprintf(stderr, "  | %s\n", record.message.c_str());
            }
            for (const auto& dump : relayOutput) std::cerr << dump;
            if (relay) std::cerr << relay->dump();
        }
        for (auto& host : hosts) host->shutDown();
        main->runUntil([] { return false; }, 50ms);
    }

    // Starts the relay program on `wanted` (0: any free port) and returns its port.
    std::uint16_t startRelay(std::uint16_t wanted = 0) {
        relay = HarnessProcess::start(ORBILANE_TESTRELAY_PATH,
                                      {"--listen", "127.0.0.1:" + std::to_string(wanted), "--dial-timeout", "5"},
                                      "relay");
        EXPECT_TRUE(relay) << "cannot start " << ORBILANE_TESTRELAY_PATH;
        if (!relay) return 0;
        auto listening = relay->waitForEvent("listening");
        EXPECT_TRUE(listening) << relay->dump();
        return listening ? listening->at("port").get<std::uint16_t>() : 0;
    }

    void killRelay() {
        relayOutput.push_back(relay->dump());
        relay.reset();  // SIGKILL, then reaped
    }

    bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = wait) {
        return main->runUntil(predicate, timeout);
    }

    std::pair<RelayHost*, RelayHost*> pairedHosts(const std::string& endpoint) {
        hosts.push_back(std::make_unique<RelayHost>(endpoint));
        hosts.push_back(std::make_unique<RelayHost>(endpoint));
        RelayHost& a = *hosts[0];
        RelayHost& b = *hosts[1];
        testing::pairHosts(a, b);
        a.provider->start();
        b.provider->start();
        return a.id() < b.id() ? std::pair{&a, &b} : std::pair{&b, &a};
    }

    bool linked(RelayHost& lower, RelayHost& higher) {
        return lower.devices->openLink(higher.id()) && higher.devices->openLink(lower.id());
    }

    // A ping from one side reaches the other over their newest links.
    void pingAcross(RelayHost& from, RelayHost& to, const std::string& marker) {
        auto link = from.devices->openLink(to.id());
        ASSERT_TRUE(link);
        EXPECT_EQ(link->transportKind(), Connection::TransportKind::relay);
        EXPECT_EQ(link->pairingStatus(), PairingStatus::Paired);
        ASSERT_TRUE(link->send(DataPacket("kdeconnect.ping", Json{{"marker", marker}}), nullptr));
        auto& recorder = to.devices->recorderOf(to.devices->openLink(from.id()));
        EXPECT_TRUE(waitFor([&] {
            return std::any_of(recorder.received.begin(), recorder.received.end(),
                               [&](const DataPacket& packet) { return packet.body.value("marker", "") == marker; });
        }));
    }
};

TEST_F(RelayIntegrationTest, TwoHostsLinkThroughTheRelayProgramAndCarryAPacket) {
    port = startRelay();
    ASSERT_NE(port, 0);
    auto [lower, higher] = pairedHosts("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(waitFor([&] { return linked(*lower, *higher); }));
    EXPECT_TRUE(relay->waitForEvent("joined"));
    EXPECT_EQ(relay->eventsMatching("dial", {{"from", higher->id()}}).size(), 0u);
    pingAcross(*lower, *higher, "down");
    pingAcross(*higher, *lower, "up");
}

TEST_F(RelayIntegrationTest, HostsRegisterAndLinkAgainAfterTheRelayIsKilledAndRestarted) {
    port = startRelay();
    ASSERT_NE(port, 0);
    auto [lower, higher] = pairedHosts("127.0.0.1:" + std::to_string(port));
    ASSERT_TRUE(waitFor([&] { return linked(*lower, *higher); }));
    auto firstLower = lower->devices->openLink();
    auto firstHigher = higher->devices->openLink();

    killRelay();
    // The joined sockets and both control connections die with the relay.
    ASSERT_TRUE(waitFor([&] { return !lower->provider->isOnline() && !higher->provider->isOnline(); }));
    ASSERT_TRUE(waitFor([&] {
        return firstLower->state() == Connection::State::Closed && firstHigher->state() == Connection::State::Closed;
    }));

    ASSERT_EQ(startRelay(port), port);
    EXPECT_TRUE(relay->waitForEvent("registered", {{"deviceId", lower->id()}}, wait));
    EXPECT_TRUE(relay->waitForEvent("registered", {{"deviceId", higher->id()}}, wait));
    ASSERT_TRUE(waitFor([&] { return lower->provider->isOnline() && higher->provider->isOnline(); }));
    ASSERT_TRUE(waitFor([&] { return linked(*lower, *higher); }));
    EXPECT_NE(lower->devices->openLink(), firstLower);
    pingAcross(*lower, *higher, "after restart");
}

// Records the packets a device hands to its services.
struct PacketSink : DeviceDataPacketHandler {
    std::vector<DataPacket> packets;
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>&,
                          const std::shared_ptr<Connection>&) override {
        packets.push_back(packet);
        return true;
    }
};

TEST_F(RelayIntegrationTest, TheDeviceManagerTakesRelayLinksAndABlockedPacketFailsOnce) {
    port = startRelay();
    ASSERT_NE(port, 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    hosts.push_back(std::make_unique<RelayHost>(endpoint));
    hosts.push_back(std::make_unique<RelayHost>(endpoint));
    RelayHost& a = *hosts[0];
    RelayHost& b = *hosts[1];
    testing::pairHosts(a, b);
    std::vector<std::shared_ptr<DeviceManager>> managers;
    for (RelayHost* host : {&a, &b}) {
        managers.push_back(DeviceManager::create(host->config, std::make_shared<ServiceManager>()));
        host->provider->setDelegate(managers.back());
        host->provider->start();
    }
    std::shared_ptr<Device> bOnA, aOnB;
    ASSERT_TRUE(waitFor([&] {
        bOnA = managers[0]->device(b.id());
        aOnB = managers[1]->device(a.id());
        return bOnA && aOnB && bOnA->isReachable() && aOnB->isReachable();
    }));
    EXPECT_EQ(bOnA->activeTransports(), std::set<Connection::TransportKind>{Connection::TransportKind::relay});
    EXPECT_EQ(bOnA->pairingStatus(), PairingStatus::Paired);
    // A linked device is no candidate any more: one link each, however many passes follow.
    EXPECT_TRUE(managers[0]->relayConnectionProviderDialCandidates(*a.provider).empty());
    main->runUntil([] { return false; }, 300ms);
    EXPECT_EQ(bOnA->connections().size(), 1u);
    EXPECT_EQ(aOnB->connections().size(), 1u);

    auto sink = std::make_shared<PacketSink>();
    aOnB->addDataPacketHandler(sink);
    // Only the relay link, which keeps clipboard packets off the relay: reported failed once.
    int clipboardOutcomes = 0;
    std::optional<std::pair<bool, bool>> clipboard;
    bOnA->send(DataPacket("kdeconnect.clipboard", Json{{"content", "secret"}}), [&](bool sent, bool payload) {
        ++clipboardOutcomes;
        clipboard.emplace(sent, payload);
    });
    std::optional<std::pair<bool, bool>> ping;
    bOnA->send(DataPacket("kdeconnect.ping", Json::object()), [&](bool sent, bool payload) { ping.emplace(sent, payload); });
    ASSERT_TRUE(waitFor([&] { return ping && !sink->packets.empty(); }));
    main->runUntil([] { return false; }, 100ms);
    EXPECT_EQ(clipboardOutcomes, 1);
    EXPECT_EQ(clipboard, std::make_pair(false, false));
    EXPECT_EQ(ping, std::make_pair(true, false));
    ASSERT_EQ(sink->packets.size(), 1u);
    EXPECT_EQ(sink->packets[0].type, "kdeconnect.ping");

    for (RelayHost* host : {&a, &b}) host->provider->stop();
    for (auto& manager : managers) manager->closeAllConnections();
}

}  // namespace
}  // namespace orbilane
