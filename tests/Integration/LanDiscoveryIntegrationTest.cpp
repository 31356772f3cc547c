// Two link harnesses in LAN mode, one on each host of a private network: they find each other
// by UDP broadcast alone, link over TLS, pair, and carry a packet to the test service. Then one
// host's cable is pulled: the other sees the device go, and once the cable is back both relink
// by themselves.

#include "HarnessProcess.h"
#include "Netns.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::HarnessProcess;
using testing::NetnsNetwork;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class LanDiscoveryIntegrationTest : public ::testing::Test {
protected:
    struct Host {
        std::unique_ptr<HarnessProcess> process;
        std::string deviceId;
        HarnessProcess* operator->() const { return process.get(); }
    };

    void SetUp() override {
        net_ = NetnsNetwork::create(2, {.prefixLength = NetnsNetwork::smallSubnet});
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        root_ = fs::temp_directory_path() / ("orbilane-lan-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        // The path changes and restarts show in the harnesses' logs (and in a failure's dump).
        ::setenv("ORBILANE_LOG_LEVEL", "debug", 1);
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* host : {&a_, &b_}) {
                if (host->process) std::cerr << host->process->dump();
            }
        }
        for (auto* host : {&a_, &b_}) {
            if (!host->process) continue;
            host->process->command("quit");
            host->process->waitForExit(5s);
            host->process.reset();
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // `sweep`: the subnet sweep before each announcement, as in the program; a test that
    // announces many times leaves it out (see --no-sweep in tests/tools/README.md).
    Host start(int index, const std::string& name, bool sweep = true) {
        std::vector<std::string> args{ORBILANE_LINKHARNESS_PATH, "--home", (root_ / name).string(), "--name", name,
                                      "--lan", "--no-mdns", "--auto-accept"};
        if (!sweep) args.push_back("--no-sweep");
        auto argv = net_->host(index).wrap(args);
        const std::string program = argv.front();
        argv.erase(argv.begin());
        Host host;
        host.process = HarnessProcess::start(program, argv, name);
        EXPECT_TRUE(host.process) << "could not start the harness";
        if (!host.process) return host;
        auto identity = host.process->waitForEvent("identity");
        EXPECT_TRUE(identity);
        if (identity) host.deviceId = (*identity)["packet"]["body"]["deviceId"];
        return host;
    }

    // The next "device" line about `peer` whose fields include `fields`.
    std::optional<Json> deviceEvent(Host& host, const Host& peer, Json fields,
                                    HarnessProcess::Duration timeout = HarnessProcess::defaultTimeout) {
        fields["deviceId"] = peer.deviceId;
        return host->waitForEvent("device", fields, timeout);
    }

    // Waits until `host` has printed at least `count` lines of `event` with `fields`.
    static bool waitForCount(Host& host, std::string_view event, const Json& fields, std::size_t count,
                             std::chrono::milliseconds timeout = HarnessProcess::defaultTimeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (host->eventsMatching(event, fields).size() < count) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    // Sends a ping with `message` from `host`, again while a link refuses it at once (the one
    // link may be closing just as the other opens); true once a link took it.
    static bool sendPing(Host& host, const std::string& message) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            const auto before = host->eventsMatching("sent").size();
            if (!host->command(R"(send {"type":"kdeconnect.ping","body":{"message":")" + message + R"("}})")) return false;
            if (!waitForCount(host, "sent", Json::object(), before + 1)) return false;
            if (host->eventsMatching("sent").at(before).value("packetSent", false)) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // The test service of `host` got the ping with `message` from `peer`.
    static bool waitForPing(Host& host, const Host& peer, const std::string& message) {
        return host->waitFor([&](const Json& line) {
            return line.value("event", "") == "servicePacket" && line.value("deviceId", "") == peer.deviceId &&
                   line["packet"]["body"].value("message", "") == message;
        }).has_value();
    }

    std::unique_ptr<NetnsNetwork> net_;
    fs::path root_;
    Host a_, b_;
};

TEST_F(LanDiscoveryIntegrationTest, TwoHostsLinkPairTalkLoseEachOtherAndRelinkByThemselves) {
    a_ = start(0, "alpha");
    b_ = start(1, "beta");
    ASSERT_TRUE(a_.process && b_.process);
    ASSERT_TRUE(a_->waitForEvent("lan", {{"started", true}, {"tcpPort", 1716}}));
    ASSERT_TRUE(b_->waitForEvent("lan", {{"started", true}, {"tcpPort", 1716}}));

    // Found by broadcast, linked over the LAN.
    const Json reachable = {{"reachable", true}, {"transports", {"lan"}}};
    ASSERT_TRUE(deviceEvent(a_, b_, reachable));
    ASSERT_TRUE(deviceEvent(b_, a_, reachable));
    EXPECT_TRUE(b_->linesMatching([](const Json& line) { return line.value("event", "") == "device"; })
                    .front()["deviceName"] == "alpha");

    // Paired with the peer's consent (it accepts at once).
    ASSERT_TRUE(a_->command("request"));
    ASSERT_TRUE(b_->waitForEvent("pairingRequest", {{"deviceId", a_.deviceId}}));
    ASSERT_TRUE(deviceEvent(a_, b_, {{"pairingStatus", "Paired"}}));
    ASSERT_TRUE(deviceEvent(b_, a_, {{"pairingStatus", "Paired"}}));

    ASSERT_TRUE(a_->command(R"(send {"type":"kdeconnect.ping","body":{"message":"over the LAN"}})"));
    auto received = b_->waitForEvent("servicePacket", {{"deviceId", a_.deviceId}, {"transport", "lan"}});
    ASSERT_TRUE(received);
    EXPECT_EQ((*received)["packet"]["body"]["message"], "over the LAN");
    EXPECT_TRUE(a_->waitForEvent("sent", {{"type", "kdeconnect.ping"}, {"packetSent", true}}));

    // Host alpha's cable is pulled: beta's link to it dies of silence (TCP keep-alive).
    ASSERT_TRUE(net_->setLinkUp(0, false));
    ASSERT_TRUE(deviceEvent(b_, a_, {{"reachable", false}}, 60s));

    // Back again: both see a usable path, restart their services, announce and relink.
    ASSERT_TRUE(net_->setLinkUp(0, true));
    ASSERT_TRUE(deviceEvent(b_, a_, {{"reachable", true}, {"pairingStatus", "Paired"}}, 60s));
    ASSERT_TRUE(deviceEvent(a_, b_, {{"reachable", true}, {"pairingStatus", "Paired"}}, 60s));
    // A host may be relinked by its peer before its own log says it saw the change.
    for (auto* host : {&a_, &b_}) {
        EXPECT_TRUE((*host)->waitForStderr("Network became unreachable")) << (*host)->label();
        EXPECT_TRUE((*host)->waitForStderr("Network change detected - restarting network services"))
            << (*host)->label();
    }

    // Both sides may have dialled each other at once; they keep the same link, but a send in the
    // moment the other one closes finds no link. Should anything still be lost, the program's
    // LAN-recovery timer asks for an announcement; the test stands in for it.
    bool delivered = false;
    for (int attempt = 0; attempt < 4 && !delivered; ++attempt) {
        if (attempt > 0) {
            ASSERT_TRUE(a_->command("announce"));
            ASSERT_TRUE(b_->command("announce"));
            deviceEvent(b_, a_, {{"reachable", true}}, 10s);
        }
        ASSERT_TRUE(b_->command(R"(send {"type":"kdeconnect.ping","body":{"message":"after the outage"}})"));
        delivered = a_->waitForEvent("servicePacket", {{"deviceId", b_.deviceId}}, 5s).has_value();
    }
    EXPECT_TRUE(delivered);
}

// Two paired hosts lose their link and announce at the same moment, over and over: each
// hears the other and dials it, so each holds two links for a moment, opened in an order of
// its own. Both keep the same one, so the device never drops out, and a packet sent the moment
// the device came back arrives, whichever link it went out on.
TEST_F(LanDiscoveryIntegrationTest, HostsThatDialEachOtherAtOnceKeepOneLinkEveryTime) {
    a_ = start(0, "alpha", false);
    b_ = start(1, "beta", false);
    ASSERT_TRUE(a_.process && b_.process);
    ASSERT_TRUE(a_->waitForEvent("lan", {{"started", true}}));
    ASSERT_TRUE(b_->waitForEvent("lan", {{"started", true}}));
    ASSERT_TRUE(deviceEvent(a_, b_, {{"reachable", true}}));
    ASSERT_TRUE(deviceEvent(b_, a_, {{"reachable", true}}));
    ASSERT_TRUE(a_->command("request"));
    ASSERT_TRUE(deviceEvent(a_, b_, {{"pairingStatus", "Paired"}}));
    ASSERT_TRUE(deviceEvent(b_, a_, {{"pairingStatus", "Paired"}}));

    // Device lines about a peer, with more fields.
    auto about = [](const Host& peer, Json fields) {
        fields["deviceId"] = peer.deviceId;
        return fields;
    };
    const Json lost = {{"reachable", false}};
    constexpr std::size_t rounds = 25;
    for (std::size_t round = 1; round <= rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Both lose the link ...
        ASSERT_TRUE(a_->command("close"));
        ASSERT_TRUE(waitForCount(a_, "device", about(b_, lost), round));
        ASSERT_TRUE(waitForCount(b_, "device", about(a_, lost), round));
        // ... and announce at once.
        const Json back = {{"reachable", true}, {"pairingStatus", "Paired"}};
        const auto backA = a_->eventsMatching("device", about(b_, back)).size();
        const auto backB = b_->eventsMatching("device", about(a_, back)).size();
        ASSERT_TRUE(a_->command("announce"));
        ASSERT_TRUE(b_->command("announce"));

        // Each sends as soon as it sees the other again.
        const std::string fromA = "alpha, round " + std::to_string(round);
        const std::string fromB = "beta, round " + std::to_string(round);
        ASSERT_TRUE(waitForCount(a_, "device", about(b_, back), backA + 1));
        ASSERT_TRUE(sendPing(a_, fromA));
        ASSERT_TRUE(waitForCount(b_, "device", about(a_, back), backB + 1));
        ASSERT_TRUE(sendPing(b_, fromB));
        // A link took each: it arrives, whichever link that was.
        EXPECT_TRUE(waitForPing(b_, a_, fromA));
        EXPECT_TRUE(waitForPing(a_, b_, fromB));
        // What both did with their two links has been told by now; the device never dropped out.
        ASSERT_TRUE(a_->command("devices") && b_->command("devices"));
        ASSERT_TRUE(a_->waitForEvent("devices") && b_->waitForEvent("devices"));
        ASSERT_EQ(a_->eventsMatching("device", about(b_, lost)).size(), round);
        ASSERT_EQ(b_->eventsMatching("device", about(a_, lost)).size(), round);
    }

    // Settled: a last exchange goes both ways, and neither side lost the other since.
    ASSERT_TRUE(a_->command(R"(send {"type":"kdeconnect.ping","body":{"message":"alpha, at the end"}})"));
    ASSERT_TRUE(b_->command(R"(send {"type":"kdeconnect.ping","body":{"message":"beta, at the end"}})"));
    EXPECT_TRUE(waitForPing(b_, a_, "alpha, at the end"));
    EXPECT_TRUE(waitForPing(a_, b_, "beta, at the end"));
    EXPECT_EQ(a_->eventsMatching("device", about(b_, lost)).size(), rounds);
    EXPECT_EQ(b_->eventsMatching("device", about(a_, lost)).size(), rounds);
    // How often both really dialled at once (each such round, both hosts log their choice).
    std::size_t raced = 0;
    for (std::string text = a_->stderrText(); text.find("dialled each other at once") != std::string::npos;) {
        text = text.substr(text.find("dialled each other at once") + 1);
        ++raced;
    }
    std::cout << "rounds in which both hosts dialled at once: " << raced << " of " << rounds << "\n";
}

}  // namespace
}  // namespace orbilane
