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
        net_ = NetnsNetwork::create(2);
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

    Host start(int index, const std::string& name) {
        auto argv = net_->host(index).wrap({ORBILANE_LINKHARNESS_PATH, "--home", (root_ / name).string(), "--name",
                                            name, "--lan", "--no-mdns", "--auto-accept"});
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

    // Both sides dialled each other at once; each device keeps its newest link, so the two may
    // keep different ones and lose both. The program's LAN-recovery timer then asks for an
    // announcement; the test stands in for it.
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

}  // namespace
}  // namespace orbilane
