// Two hosts whose firewalls drop every broadcast datagram still find each other: each runs its
// own avahi-daemon (own bus, own namespace), each link harness advertises and browses through
// it, and a peer it resolves gets the direct identity datagram, which makes that peer link back.

#include "AvahiHost.h"
#include "HarnessProcess.h"
#include "Netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace orbilane {
namespace {

namespace fs = std::filesystem;
using testing::AvahiDaemon;
using testing::HarnessProcess;
using testing::NetnsNetwork;
using testing::PrivateSystemBus;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// Drops broadcast datagrams both ways; multicast (mDNS) and unicast pass. Counted, so the test
// can tell that there were broadcasts to drop.
constexpr const char* firewall = R"(table inet orbilane_test {
    chain in {
        type filter hook input priority 0; policy accept;
        meta pkttype broadcast counter drop
    }
    chain out {
        type filter hook output priority 0; policy accept;
        ip daddr 255.255.255.255 counter drop
        ip daddr 10.77.0.255 counter drop
    }
}
)";

class MdnsLanTest : public ::testing::Test {
protected:
    struct Host {
        std::unique_ptr<PrivateSystemBus> bus;
        std::unique_ptr<AvahiDaemon> avahi;
        std::unique_ptr<HarnessProcess> process;
        std::string deviceId;
        HarnessProcess* operator->() const { return process.get(); }
    };

    void SetUp() override {
        net_ = NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        root_ = fs::temp_directory_path() / ("orbilane-mdns-lan-" + std::to_string(::getpid()));
        fs::create_directories(root_);
        std::ofstream(root_ / "firewall.nft") << firewall;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (auto* host : {&a_, &b_}) {
                if (host->process) std::cerr << host->process->dump();
                if (host->avahi) std::cerr << host->avahi->process().dump();
            }
        }
        for (auto* host : {&a_, &b_}) {
            if (host->process) {
                host->process->command("quit");
                host->process->waitForExit(5s);
                host->process.reset();
            }
            if (host->avahi) host->avahi->stop();
            host->bus.reset();
        }
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // A host with its firewall, its avahi-daemon and a harness in LAN mode with DNS-SD.
    void start(Host& host, int index, const std::string& name) {
        auto rules = net_->host(index).exec({"nft", "-f", (root_ / "firewall.nft").string()});
        ASSERT_TRUE(rules.ok()) << rules.output;
        host.bus = PrivateSystemBus::start(name);
        ASSERT_TRUE(host.bus) << "no system bus for " << name;
        host.avahi = AvahiDaemon::start(net_->host(index), *host.bus,
                                        {.hostName = name, .allowInterfaces = NetnsNetwork::interfaceName});
        ASSERT_TRUE(host.avahi) << "avahi-daemon did not start for " << name;

        auto argv = net_->host(index).wrap({"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + host.bus->address(),
                                            "ORBILANE_LOG_LEVEL=debug", ORBILANE_LINKHARNESS_PATH, "--home",
                                            (root_ / name).string(), "--name", name, "--lan", "--auto-accept"});
        const std::string program = argv.front();
        argv.erase(argv.begin());
        host.process = HarnessProcess::start(program, argv, name);
        ASSERT_TRUE(host.process) << "could not start the harness";
        auto identity = host.process->waitForEvent("identity");
        ASSERT_TRUE(identity);
        host.deviceId = (*identity)["packet"]["body"]["deviceId"];
    }

    // Packets the firewall of host `index` dropped.
    long droppedBroadcasts(int index) const {
        const auto listing = net_->host(index).exec({"nft", "list", "table", "inet", "orbilane_test"});
        long total = 0;
        const std::regex counter(R"(counter packets (\d+))");
        for (std::sregex_iterator it(listing.output.begin(), listing.output.end(), counter), end; it != end; ++it) {
            total += std::stol((*it)[1]);
        }
        return total;
    }

    std::unique_ptr<NetnsNetwork> net_;
    fs::path root_;
    Host a_, b_;
};

TEST_F(MdnsLanTest, HostsWhoseBroadcastsAreDroppedLinkThroughDnsServiceDiscovery) {
    start(a_, 0, "alpha");
    start(b_, 1, "beta");
    ASSERT_TRUE(a_->waitForEvent("lan", {{"started", true}, {"tcpPort", 1716}}));
    ASSERT_TRUE(b_->waitForEvent("lan", {{"started", true}, {"tcpPort", 1716}}));

    const Json lan = {"lan"};
    ASSERT_TRUE(a_->waitForEvent("device", {{"deviceId", b_.deviceId}, {"reachable", true}, {"transports", lan}}, 60s));
    ASSERT_TRUE(b_->waitForEvent("device", {{"deviceId", a_.deviceId}, {"reachable", true}, {"transports", lan}}, 60s));

    // The way they met: announcements went out and were dropped; DNS-SD found the peer and the
    // direct datagram went to its address.
    EXPECT_GT(droppedBroadcasts(0) + droppedBroadcasts(1), 0);
    // Their logs reach us on pipes of their own, after the link may have shown: wait for them.
    const auto eitherLogs = [&](const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + HarnessProcess::defaultTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            if (a_->waitForStderr(text, 50ms) || b_->waitForStderr(text, 50ms)) return true;
        }
        return false;
    };
    EXPECT_TRUE(eitherLogs("mDNS: Triggering connection to"));
    EXPECT_TRUE(eitherLogs("mDNS-triggered UDP sent to 10.77.0."));
    EXPECT_TRUE(a_->waitForStderr("mDNS registration confirmed: " + a_.deviceId + ".local"));

    // The link carries packets.
    ASSERT_TRUE(a_->command("request"));
    ASSERT_TRUE(b_->waitForEvent("pairingRequest", {{"deviceId", a_.deviceId}}));
    ASSERT_TRUE(a_->waitForEvent("device", {{"deviceId", b_.deviceId}, {"pairingStatus", "Paired"}}));
    ASSERT_TRUE(a_->command(R"(send {"type":"kdeconnect.ping","body":{"message":"found by DNS-SD"}})"));
    auto delivered = b_->waitForEvent("servicePacket", {{"deviceId", a_.deviceId}, {"transport", "lan"}});
    ASSERT_TRUE(delivered);
    EXPECT_EQ((*delivered)["packet"]["body"]["message"], "found by DNS-SD");
}

}  // namespace
}  // namespace orbilane
