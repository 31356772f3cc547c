// The network path: what makes it usable, and the netlink monitor reporting real changes of
// links and addresses inside a namespace of the test's own.

#include "Platform/NetworkPathMonitor.h"

#include "Core/Network/EventLoopGroup.h"
#include "Netns.h"

#include <gtest/gtest.h>

#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {
namespace {

constexpr std::uint32_t upRunning = IFF_UP | IFF_RUNNING;

NetlinkSnapshot::Route mainRoute(int family, std::uint32_t index) {
    return {family, RT_TABLE_MAIN, RTN_UNICAST, {index}};
}

NetlinkSnapshot oneInterface(std::uint32_t flags) {
    NetlinkSnapshot snapshot;
    snapshot.links = {{1, "lo", IFF_LOOPBACK | upRunning}, {2, "eth0", flags}};
    snapshot.addresses = {{1, AF_INET, "127.0.0.1", 8, RT_SCOPE_HOST, 0}, {2, AF_INET, "10.0.0.2", 24, 0, 0}};
    snapshot.routes = {mainRoute(AF_INET, 1), mainRoute(AF_INET, 2)};
    return snapshot;
}

TEST(NetworkPathTest, UsableWhenAnInterfaceIsUpRunningAddressedAndRouted) {
    auto path = oneInterface(upRunning).path();
    EXPECT_EQ(path.status, NetworkPath::Status::satisfied);
    ASSERT_EQ(path.interfaces.size(), 1u);
    EXPECT_EQ(path.interfaces[0].name, "eth0");
    EXPECT_EQ(path.interfaces[0].addresses, std::vector<std::string>{"10.0.0.2/24"});
}

TEST(NetworkPathTest, WhatDoesNotMakeAPath) {
    struct Case {
        const char* what;
        std::function<void(NetlinkSnapshot&)> change;
    };
    const std::vector<Case> cases = {
        {"interface down", [](NetlinkSnapshot& s) { s.links[1].flags = IFF_RUNNING; }},
        {"no carrier", [](NetlinkSnapshot& s) { s.links[1].flags = IFF_UP; }},
        {"no address", [](NetlinkSnapshot& s) { s.addresses.pop_back(); }},
        {"no route through it", [](NetlinkSnapshot& s) { s.routes.pop_back(); }},
        {"only a route of another table",
         [](NetlinkSnapshot& s) { s.routes.back().table = RT_TABLE_LOCAL; }},
        {"only a local route", [](NetlinkSnapshot& s) { s.routes.back().type = RTN_LOCAL; }},
        {"only an IPv6 link-local address",
         [](NetlinkSnapshot& s) {
             s.addresses.back() = {2, AF_INET6, "fe80::1", 64, RT_SCOPE_LINK, IFA_F_PERMANENT};
             s.routes.back() = mainRoute(AF_INET6, 2);
         }},
        {"an IPv6 address still under duplicate detection",
         [](NetlinkSnapshot& s) {
             s.addresses.back() = {2, AF_INET6, "fd00::2", 64, RT_SCOPE_UNIVERSE, IFA_F_TENTATIVE};
             s.routes.back() = mainRoute(AF_INET6, 2);
         }},
        {"an IPv4 address with only an IPv6 route", [](NetlinkSnapshot& s) { s.routes.back().family = AF_INET6; }},
    };
    for (const auto& c : cases) {
        auto snapshot = oneInterface(upRunning);
        c.change(snapshot);
        auto path = snapshot.path();
        EXPECT_EQ(path.status, NetworkPath::Status::unsatisfied) << c.what;
        EXPECT_TRUE(path.interfaces.empty()) << c.what;
    }
}

TEST(NetworkPathTest, GlobalIPv6AndMultipathRoutesCountAndPathsCompareByAddresses) {
    auto snapshot = oneInterface(upRunning);
    snapshot.links.push_back({3, "wlan0", upRunning});
    snapshot.addresses.push_back({3, AF_INET6, "fd00::5", 64, RT_SCOPE_UNIVERSE, IFA_F_PERMANENT});
    snapshot.addresses.push_back({3, AF_INET6, "fe80::5", 64, RT_SCOPE_LINK, IFA_F_PERMANENT});
    snapshot.routes.push_back({AF_INET6, RT_TABLE_MAIN, RTN_UNICAST, {7, 3}});
    auto path = snapshot.path();
    ASSERT_EQ(path.interfaces.size(), 2u);
    EXPECT_EQ(path.interfaces[1].name, "wlan0");
    EXPECT_EQ(path.interfaces[1].addresses, std::vector<std::string>{"fd00::5/64"});

    // A new link-local address is no new path; a new usable address is.
    auto more = snapshot;
    more.addresses.push_back({2, AF_INET6, "fe80::9", 64, RT_SCOPE_LINK, 0});
    EXPECT_EQ(more.path(), path);
    more.addresses.push_back({2, AF_INET, "10.0.0.3", 24, 0, 0});
    EXPECT_NE(more.path(), path);
}

// Netlink messages laid out by hand as a receive buffer holds them.
struct DumpBytes {
    std::vector<std::uint8_t> bytes;

    // A link message with its name; `length` overrides the header's length.
    DumpBytes& link(std::uint32_t sequence, int index, const std::string& name,
                    std::optional<std::uint32_t> length = std::nullopt, std::uint16_t flags = 0) {
        const std::size_t start = bytes.size();
        const std::size_t attribute = RTA_LENGTH(name.size() + 1);
        const std::size_t size = NLMSG_LENGTH(sizeof(ifinfomsg)) + attribute;
        bytes.resize(start + NLMSG_ALIGN(size));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes.data() + start);
        header->nlmsg_len = length.value_or(static_cast<std::uint32_t>(size));
        header->nlmsg_type = RTM_NEWLINK;
        header->nlmsg_flags = flags;
        header->nlmsg_seq = sequence;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        info->ifi_index = index;
        info->ifi_flags = IFF_UP | IFF_RUNNING;
        auto* nameAttribute = IFLA_RTA(info);
        nameAttribute->rta_type = IFLA_IFNAME;
        nameAttribute->rta_len = static_cast<unsigned short>(attribute);
        std::memcpy(RTA_DATA(nameAttribute), name.c_str(), name.size() + 1);
        return *this;
    }
    DumpBytes& control(std::uint32_t sequence, std::uint16_t type, std::uint16_t flags = 0) {
        const std::size_t start = bytes.size();
        bytes.resize(start + NLMSG_LENGTH(sizeof(int)));
        auto* header = reinterpret_cast<nlmsghdr*>(bytes.data() + start);
        header->nlmsg_len = NLMSG_LENGTH(sizeof(int));
        header->nlmsg_type = type;
        header->nlmsg_flags = flags;
        header->nlmsg_seq = sequence;
        return *this;
    }
};

std::vector<std::string> linkNames(const NetlinkSnapshot& snapshot) {
    std::vector<std::string> names;
    for (const auto& link : snapshot.links) names.push_back(link.name);
    return names;
}

TEST(NetlinkDumpTest, TheWalkReadsOnlyWholeMessagesOfItsRequestWithinTheBytesReceived) {
    using Progress = NetlinkSnapshot::DumpProgress;
    // A last message of 41 bytes (its name unpadded) once made the remaining length wrap, and
    // the walk read a "ghost" link from the bytes after those received.
    DumpBytes unpadded;
    unpadded.link(1, 2, "eth0").link(1, 3, "ghost");
    const auto firstLength = static_cast<std::size_t>(reinterpret_cast<const nlmsghdr*>(unpadded.bytes.data())->nlmsg_len);
    ASSERT_EQ(firstLength % 4, 1u);

    const struct {
        const char* name;
        DumpBytes bytes;
        std::size_t received;  // 0: all of them
        Progress progress;
        std::vector<std::string> links;
    } cases[] = {
        {"last message not a multiple of four long", unpadded, firstLength, Progress::more, {"eth0"}},
        {"a length past the bytes received", DumpBytes().link(1, 2, "eth0").link(1, 3, "long", 400), 0, Progress::more,
         {"eth0"}},
        {"a length shorter than a header", DumpBytes().link(1, 2, "eth0", 8).link(1, 3, "next"), 0, Progress::more, {}},
        {"cut inside a header", DumpBytes().link(1, 2, "eth0").link(1, 3, "next"), firstLength + 3 + 10,
         Progress::more, {"eth0"}},
        {"another request's messages", DumpBytes().link(7, 2, "other").link(1, 3, "mine"), 0, Progress::more,
         {"mine"}},
        {"the end of the dump", DumpBytes().link(1, 2, "eth0").control(1, NLMSG_DONE).link(1, 3, "after"), 0,
         Progress::done, {"eth0"}},
        {"an error", DumpBytes().link(1, 2, "eth0").control(1, NLMSG_ERROR), 0, Progress::failed, {"eth0"}},
        {"an interrupted dump", DumpBytes().link(1, 2, "eth0", std::nullopt, NLM_F_DUMP_INTR), 0, Progress::failed,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes after those received are in memory, as in a receive buffer: none may be read.
        const auto& all = c.bytes.bytes;
        NetlinkSnapshot snapshot;
        EXPECT_EQ(snapshot.addDumpReply(std::span(all.data(), c.received ? c.received : all.size()), 1), c.progress);
        EXPECT_EQ(linkNames(snapshot), c.links);
    }
}

// Collects a monitor's reports.
struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<NetworkPath> paths;

    void add(const NetworkPath& path) {
        std::lock_guard lock(mutex);
        paths.push_back(path);
        changed.notify_all();
    }
    // The first report after the first `skip` that satisfies `predicate`.
    std::optional<NetworkPath> waitFor(std::size_t skip, const std::function<bool(const NetworkPath&)>& predicate) {
        std::unique_lock lock(mutex);
        std::optional<NetworkPath> found;
        changed.wait_for(lock, std::chrono::seconds(10), [&] {
            for (std::size_t i = skip; i < paths.size(); ++i) {
                if (predicate(paths[i])) {
                    found = paths[i];
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return paths.size();
    }
};

bool hasAddress(const NetworkPath& path, const std::string& address) {
    for (const auto& interface : path.interfaces) {
        for (const auto& a : interface.addresses) {
            if (a == address) return true;
        }
    }
    return false;
}

TEST(NetlinkPathMonitorTest, ReportsTheCurrentPathAndEachRealChange) {
    auto net = NetnsNetwork::create(1);
    if (!net) GTEST_SKIP() << "network namespaces are not available here";
    EventLoopGroup loop("path monitor test");
    auto reports = std::make_shared<Reports>();
    std::shared_ptr<NetlinkPathMonitor> monitor;
    {
        ScopedNetns inside(net->host(0));
        monitor = NetlinkPathMonitor::create(loop.context());
        monitor->start([reports](const NetworkPath& path) { reports->add(path); });
    }

    auto first = reports->waitFor(0, [](const NetworkPath&) { return true; });
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->isSatisfied()) << first->description();
    EXPECT_TRUE(hasAddress(*first, "10.77.0.1/24")) << first->description();

    std::size_t seen = reports->count();
    ASSERT_TRUE(net->setLinkUp(0, false));
    auto down = reports->waitFor(seen, [](const NetworkPath& p) { return !p.isSatisfied(); });
    ASSERT_TRUE(down) << "no report of the lost path";

    seen = reports->count();
    ASSERT_TRUE(net->setLinkUp(0, true));
    auto up = reports->waitFor(seen, [](const NetworkPath& p) { return p.isSatisfied(); });
    ASSERT_TRUE(up) << "no report of the path coming back";

    // Another address on a usable path is another path.
    seen = reports->count();
    ASSERT_TRUE(net->host(0).exec({"ip", "addr", "add", "10.77.5.1/24", "dev", NetnsNetwork::interfaceName}).ok());
    auto added = reports->waitFor(seen, [](const NetworkPath& p) { return hasAddress(p, "10.77.5.1/24"); });
    ASSERT_TRUE(added);
    EXPECT_TRUE(hasAddress(*added, "10.77.0.1/24"));

    // A burst of changes that ends where it began reports at most what it passed through, and
    // nothing once cancelled.
    monitor->cancel();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = reports->count();
    ASSERT_TRUE(net->setLinkUp(0, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(reports->count(), seen);
    loop.shutdown();
}

TEST(NetlinkPathMonitorTest, ANamespaceWithOnlyLoopbackHasNoPath) {
    auto ns = Netns::create("lo-only");
    if (!ns) GTEST_SKIP() << "network namespaces are not available here";
    std::optional<NetlinkSnapshot> snapshot;
    ns->run([&] { snapshot = NetlinkPathMonitor::readSnapshot(); });
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(snapshot->links.empty());
    EXPECT_FALSE(snapshot->path().isSatisfied());
}

}  // namespace
}  // namespace orbilane::testing
