// The namespace fixture the LAN tests stand on: hosts reach each other by subnet broadcast,
// nothing of theirs appears where the test runs, and a link can be cut and restored.

#include "Netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace orbilane::testing {
namespace {

// One datagram on `port`, or "" after `timeout`; counts itself in `bound` once it can receive.
std::string receiveOne(std::uint16_t port, std::chrono::milliseconds timeout, std::atomic<int>* bound = nullptr) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return "bind failed";
    }
    if (bound) ++*bound;
    pollfd p{s, POLLIN, 0};
    std::string result;
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        char buffer[256];
        const auto n = ::recv(s, buffer, sizeof buffer, 0);
        if (n > 0) result.assign(buffer, static_cast<std::size_t>(n));
    }
    ::close(s);
    return result;
}

bool sendBroadcast(const std::string& to, std::uint16_t port, const std::string& text) {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    const bool ok = ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
                    static_cast<ssize_t>(text.size());
    ::close(s);
    return ok;
}

bool interfaceRunning(const Netns& ns) {
    bool running = false;
    ns.run([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strncpy(request.ifr_name, NetnsNetwork::interfaceName, IFNAMSIZ - 1);
        if (::ioctl(s, SIOCGIFFLAGS, &request) == 0) running = (request.ifr_flags & IFF_RUNNING) != 0;
        ::close(s);
    });
    return running;
}

// The kernel reports carrier changes a moment later (later on a loaded machine); wait for the
// flag to settle.
bool becomesRunning(const Netns& ns, bool running) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (interfaceRunning(ns) != running) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Broadcast from host `from`; true when every other host got it.
bool broadcastReachesAll(const NetnsNetwork& net, int from) {
    std::vector<std::string> got(static_cast<std::size_t>(net.size()));
    std::vector<std::thread> receivers;
    std::atomic<int> bound{0}, heard{0};
    for (int i = 0; i < net.size(); ++i) {
        if (i == from) continue;
        receivers.push_back(net.host(i).thread([&, i] {
            got[static_cast<std::size_t>(i)] = receiveOne(9999, std::chrono::seconds(10), &bound);
            if (!got[static_cast<std::size_t>(i)].empty()) ++heard;
        }));
    }
    // Sent once every receiver is bound (a datagram before that is lost), and a few times over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bound < net.size() - 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int attempt = 0; attempt < 20; ++attempt) {
        net.host(from).run([&] { sendBroadcast(net.broadcastAddress(), 9999, "hello"); });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (heard == net.size() - 1) break;
    }
    for (auto& t : receivers) t.join();
    for (int i = 0; i < net.size(); ++i) {
        if (i != from && got[static_cast<std::size_t>(i)] != "hello") return false;
    }
    return true;
}

// A small subnet keeps a program's sweep to a few probes; its broadcast still reaches every host.
TEST(LanNetnsTest, ASmallSubnetHasItsOwnBroadcastAndBoundsTheHosts) {
    auto net = NetnsNetwork::create(3, {.prefixLength = NetnsNetwork::smallSubnet});
    if (!net) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(net->broadcastAddress(), "10.77.0.15");
    auto addresses = net->host(2).exec({"ip", "-o", "-4", "addr", "show", "dev", NetnsNetwork::interfaceName});
    ASSERT_TRUE(addresses.ok()) << addresses.output;
    EXPECT_NE(addresses.output.find("10.77.0.3/28"), std::string::npos) << addresses.output;
    EXPECT_TRUE(broadcastReachesAll(*net, 0));
    EXPECT_FALSE(NetnsNetwork::create(15, {.prefixLength = NetnsNetwork::smallSubnet})) << "14 hosts fit, not 15";
    EXPECT_FALSE(NetnsNetwork::create(2, {.prefixLength = 31}));
}

TEST(LanNetnsTest, TwoHostsOnAVethPairHearEachOthersBroadcastsAndNothingLeaks) {
    auto net = NetnsNetwork::create(2);
    if (!net) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_EQ(if_nametoindex(NetnsNetwork::interfaceName), 0u) << "the hosts' interface appeared where the test runs";
    EXPECT_TRUE(broadcastReachesAll(*net, 0));
    EXPECT_TRUE(broadcastReachesAll(*net, 1));

    auto addresses = net->host(1).exec({"ip", "-o", "-4", "addr", "show", "dev", NetnsNetwork::interfaceName});
    ASSERT_TRUE(addresses.ok()) << addresses.output;
    EXPECT_NE(addresses.output.find("10.77.0.2/24"), std::string::npos) << addresses.output;

    // Pulling one end takes the carrier from the other, and putting it back restores both.
    ASSERT_TRUE(net->setLinkUp(0, false));
    EXPECT_TRUE(becomesRunning(net->host(1), false));
    ASSERT_TRUE(net->setLinkUp(0, true));
    EXPECT_TRUE(becomesRunning(net->host(0), true));
    EXPECT_TRUE(becomesRunning(net->host(1), true));
    EXPECT_TRUE(broadcastReachesAll(*net, 1));
}

TEST(LanNetnsTest, ThreeHostsOnABridgeAndAThreadInsideOne) {
    auto net = NetnsNetwork::create(3, {.subnet = "10.78.1", .bridge = false});
    if (!net) GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_TRUE(broadcastReachesAll(*net, 2));

    std::string seen;
    {
        ScopedNetns inside(net->host(2));
        EXPECT_NE(if_nametoindex(NetnsNetwork::interfaceName), 0u);
        // A thread started here stays in host 2.
        std::thread([&] {
            seen = if_nametoindex(NetnsNetwork::interfaceName) != 0 ? "inside" : "outside";
        }).join();
    }
    EXPECT_EQ(seen, "inside");
    EXPECT_EQ(if_nametoindex(NetnsNetwork::interfaceName), 0u);

    auto wrapped = net->host(0).wrap({"ip", "-o", "-4", "addr"});
    ASSERT_GE(wrapped.size(), 4u);
    auto result = net->host(1).exec(wrapped);  // nsenter picks host 0, wherever it starts
    EXPECT_NE(result.output.find("10.78.1.1/24"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace orbilane::testing
