#include "Core/Utils/NetworkUtils.h"
#include "fakes/LogCapture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace orbilane {
namespace {

using ArpInfo = NetworkUtils::ArpInfo;

SocketAddress v4(const char* text) {
    auto address = SocketAddress::fromIPv4(text);
    EXPECT_TRUE(address.has_value()) << text;
    return address.value_or(SocketAddress());
}

std::uint32_t networkOrder(const char* text) { return v4(text).ipv4().sin_addr.s_addr; }

constexpr const char* kArpFixture =
    "IP address       HW type     Flags       HW address            Mask     Device\n"
    "192.168.1.1      0x1         0x2         00:1b:00:0a:0b:0c     *        eth0\n"
    "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
    "10.0.0.9         0x1         0x6         A4:5E:60:F1:02:FF     *        wlan0\n";

// ---- ARP table

TEST(NetworkUtilsTest, ParsesArpRowsInKernelOrderWithIncompleteEntriesLackingAHardwareAddress) {
    auto table = NetworkUtils::parseArpTable(kArpFixture);
    std::vector<ArpInfo> expected = {
        {networkOrder("192.168.1.1"), "192.168.1.1", "0:1b:0:a:b:c"},
        {networkOrder("192.168.1.7"), "192.168.1.7", std::nullopt},
        {networkOrder("10.0.0.9"), "10.0.0.9", "a4:5e:60:f1:2:ff"},
    };
    EXPECT_EQ(table, expected);
}

TEST(NetworkUtilsTest, ArpParsingSkipsMalformedRowsAndToleratesOddWhitespace) {
    EXPECT_TRUE(NetworkUtils::parseArpTable("").empty());
    EXPECT_TRUE(NetworkUtils::parseArpTable("IP address HW type Flags HW address Mask Device\n").empty());

    auto table = NetworkUtils::parseArpTable(
        "garbage\n"
        "\n"
        "300.1.1.1  0x1  0x2  00:11:22:33:44:55  *  eth0\n"   // not an IPv4 address
        "192.168.1.2  0x1  zz  00:11:22:33:44:55  *  eth0\n"  // flags not hexadecimal
        "192.168.1.3  0x1  0x2\n"                             // too few columns
        "\t192.168.1.4\t0x1\t0x2\t00:11:22:33:44:55\t*\teth0\r\n"
        "192.168.1.5  0x1  0x2  00:00:00:00:00:00  *  eth0\n"   // complete flag, but no address
        "192.168.1.6  0x20 0x2  80:00:02:08:fe:80:00:00  *  ib0\n"  // not a six-byte address
        "192.168.1.8  0x1  0x2  00:11:22:33:44:56  *  eth0");       // last line without newline
    std::vector<ArpInfo> expected = {
        {networkOrder("192.168.1.4"), "192.168.1.4", "0:11:22:33:44:55"},
        {networkOrder("192.168.1.5"), "192.168.1.5", std::nullopt},
        {networkOrder("192.168.1.6"), "192.168.1.6", std::nullopt},
        {networkOrder("192.168.1.8"), "192.168.1.8", "0:11:22:33:44:56"},
    };
    EXPECT_EQ(table, expected);
}

TEST(NetworkUtilsTest, HardwareAddressTextHasNoLeadingZeros) {
    EXPECT_EQ(NetworkUtils::formatHardwareAddress(std::array<std::uint8_t, 6>{0x00, 0x1b, 0x00, 0x0a, 0x0b, 0x0c}),
              "0:1b:0:a:b:c");
    EXPECT_EQ(NetworkUtils::formatHardwareAddress(std::array<std::uint8_t, 6>{0xff, 0x10, 0x01, 0xa0, 0x00, 0x09}),
              "ff:10:1:a0:0:9");

    struct Case {
        const char* kernelText;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"00:1b:00:0a:0b:0c", "0:1b:0:a:b:c"},
        {"FF:FF:FF:FF:FF:FF", "ff:ff:ff:ff:ff:ff"},
        {"0:1b:0:a:b:c", "0:1b:0:a:b:c"},
        {"00:00:00:00:00:00", std::nullopt},
        {"00:1b:00:0a:0b", std::nullopt},
        {"00:1b:00:0a:0b:0c:0d", std::nullopt},
        {"00:1b:00:0a:0b:", std::nullopt},
        {"001b:00:0a:0b:0c:0d", std::nullopt},
        {"0x:1b:00:0a:0b:0c", std::nullopt},
        {"zz:1b:00:0a:0b:0c", std::nullopt},
        {"00-1b-00-0a-0b-0c", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NetworkUtils::formatHardwareAddress(std::string_view(c.kernelText)), c.expected) << c.kernelText;
    }
}

TEST(NetworkUtilsTest, HardwareAddressOfAPeerComesFromItsArpEntry) {
    auto table = NetworkUtils::parseArpTable(kArpFixture);

    auto known = v4("192.168.1.1");
    known.setPort(1716);  // the port plays no part
    EXPECT_EQ(NetworkUtils::hwAddress(known, table), "0:1b:0:a:b:c");
    EXPECT_EQ(NetworkUtils::hwAddress(v4("192.168.1.7"), table), std::nullopt);
    EXPECT_EQ(NetworkUtils::hwAddress(v4("192.168.1.200"), table), std::nullopt);
    EXPECT_EQ(NetworkUtils::hwAddress(v4("192.168.1.1"), {}), std::nullopt);

    auto mapped = NetworkUtils::createSocketAddress("::ffff:192.168.1.1", 1716);
    ASSERT_TRUE(mapped.has_value());
    EXPECT_EQ(NetworkUtils::hwAddress(*mapped, table), std::nullopt);
    EXPECT_EQ(NetworkUtils::hwAddress(*mapped), std::nullopt);
}

TEST(NetworkUtilsTest, ReadsTheArpTableFromAFileAndFailsAfterThreeAttempts) {
    std::string path = ::testing::TempDir() + "orbilane-arp-" + std::to_string(getpid());
    {
        std::ofstream file(path);
        file << kArpFixture;
    }
    auto table = NetworkUtils::accessibleIPv4Addresses(path);
    std::remove(path.c_str());
    ASSERT_TRUE(table.hasValue());
    EXPECT_EQ(table.value().size(), 3u);
    EXPECT_EQ(table.value()[0].hwAddressString, "0:1b:0:a:b:c");

    testing::LogCapture logs;
    auto missing = NetworkUtils::accessibleIPv4Addresses(path);
    ASSERT_FALSE(missing.hasValue());
    EXPECT_EQ(missing.error(), NetworkUtils::NetworkError::routingTableRetrievalFailed);
    EXPECT_STREQ(toString(missing.error()), "routingTableRetrievalFailed");
    EXPECT_EQ(logs.records().size(), 3u);
    EXPECT_TRUE(logs.contains("network", "attempt 3"));
}

TEST(NetworkUtilsTest, ReadsTheSystemArpTable) {
    // Reading only; whatever this namespace holds, every row must have parsed.
    auto table = NetworkUtils::accessibleIPv4Addresses();
    ASSERT_TRUE(table.hasValue());
    for (const auto& entry : table.value()) {
        EXPECT_EQ(entry.ipAddressString, v4(entry.ipAddressString.c_str()).host());
    }
}

// ---- Local interface addresses

// A getifaddrs-style list built in memory.
class InterfaceList {
public:
    void add(const char* name, unsigned flags, const char* address, const char* netmask) {
        auto& entry = entries_.emplace_back();
        entry.name = name;
        entry.flags = flags;
        if (address != nullptr) entry.address = v4(address).ipv4();
        if (netmask != nullptr) entry.netmask = v4(netmask).ipv4();
        entry.hasAddress = address != nullptr;
        entry.hasNetmask = netmask != nullptr;
    }
    void addIPv6(const char* name, unsigned flags) {
        auto& entry = entries_.emplace_back();
        entry.name = name;
        entry.flags = flags;
        entry.family6 = true;
    }

    const ifaddrs* build() {
        records_.assign(entries_.size(), ifaddrs{});
        v6_.assign(entries_.size(), sockaddr_in6{});
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            auto& entry = entries_[i];
            auto& record = records_[i];
            record.ifa_next = i + 1 < entries_.size() ? &records_[i + 1] : nullptr;
            record.ifa_name = entry.name.data();
            record.ifa_flags = entry.flags;
            if (entry.family6) {
                v6_[i].sin6_family = AF_INET6;
                record.ifa_addr = reinterpret_cast<sockaddr*>(&v6_[i]);
                record.ifa_netmask = reinterpret_cast<sockaddr*>(&v6_[i]);
                continue;
            }
            record.ifa_addr = entry.hasAddress ? reinterpret_cast<sockaddr*>(&entry.address) : nullptr;
            record.ifa_netmask = entry.hasNetmask ? reinterpret_cast<sockaddr*>(&entry.netmask) : nullptr;
        }
        return records_.empty() ? nullptr : records_.data();
    }

private:
    struct Entry {
        std::string name;
        unsigned flags = 0;
        sockaddr_in address{};
        sockaddr_in netmask{};
        bool hasAddress = false;
        bool hasNetmask = false;
        bool family6 = false;
    };
    std::vector<Entry> entries_;
    std::vector<ifaddrs> records_;
    std::vector<sockaddr_in6> v6_;
};

TEST(NetworkUtilsTest, LocalAddressesKeepUpRunningNonLoopbackIPv4InSystemOrder) {
    constexpr unsigned kUsable = IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_MULTICAST;
    InterfaceList list;
    list.add("lo", IFF_UP | IFF_RUNNING | IFF_LOOPBACK, "127.0.0.1", "255.0.0.0");
    list.add("eth0", kUsable, "192.168.1.20", "255.255.255.0");
    list.add("eth1", IFF_UP | IFF_BROADCAST, "10.1.0.5", "255.255.0.0");   // not running
    list.add("eth2", IFF_RUNNING, "10.2.0.5", "255.255.0.0");               // down
    list.addIPv6("eth0", kUsable);
    list.add("tun0", IFF_UP | IFF_RUNNING | IFF_POINTOPOINT, "10.8.0.2", "255.255.255.255");
    list.add("eth3", kUsable, "10.3.0.5", nullptr);
    list.add("eth4", kUsable, nullptr, "255.255.255.0");

    auto addresses = NetworkUtils::localAddresses(list.build());
    ASSERT_EQ(addresses.size(), 2u);
    EXPECT_EQ(addresses[0].ipString, "192.168.1.20");
    EXPECT_EQ(addresses[0].netmaskString, "255.255.255.0");
    EXPECT_EQ(addresses[0].ip, v4("192.168.1.20"));
    EXPECT_EQ(addresses[0].netmask, v4("255.255.255.0"));
    EXPECT_EQ(addresses[1].ipString, "10.8.0.2");
    EXPECT_EQ(addresses[1].netmaskString, "255.255.255.255");

    EXPECT_TRUE(NetworkUtils::localAddresses(nullptr).empty());
}

TEST(NetworkUtilsTest, SystemLocalAddressesNeverIncludeLoopback) {
    for (const auto& address : NetworkUtils::localAddresses()) {
        EXPECT_TRUE(address.ip.isIPv4());
        EXPECT_FALSE(address.ipString.starts_with("127.")) << address.ipString;
    }
}

// ---- Sweep targets

TEST(NetworkUtilsTest, SweepTargetsCoverTheFirstSlash24OfTheNetworkWithinTheMask) {
    struct Case {
        const char* address;
        const char* netmask;
        std::size_t count;
        const char* first;
        const char* last;
    };
    const Case cases[] = {
        {"192.168.1.37", "255.255.255.0", 254, "192.168.1.1", "192.168.1.254"},
        {"192.168.1.37", "255.255.255.128", 127, "192.168.1.1", "192.168.1.127"},
        {"192.168.1.200", "255.255.255.128", 127, "192.168.1.129", "192.168.1.255"},
        {"192.168.1.5", "255.255.255.252", 3, "192.168.1.5", "192.168.1.7"},
        {"192.168.1.5", "255.255.255.254", 1, "192.168.1.5", "192.168.1.5"},
        {"10.1.5.7", "255.255.0.0", 254, "10.1.0.1", "10.1.0.254"},
        {"10.200.5.7", "255.0.0.0", 254, "10.0.0.1", "10.0.0.254"},
        {"192.168.1.37", "255.255.255.255", 0, nullptr, nullptr},
        {"192.168.1.37", "255.255.255.253", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.address) + "/" + c.netmask);
        auto targets = NetworkUtils::sweepTargets(v4(c.address), v4(c.netmask));
        ASSERT_EQ(targets.size(), c.count);
        if (c.count == 0) continue;
        EXPECT_EQ(targets.front().host(), c.first);
        EXPECT_EQ(targets.back().host(), c.last);
        // Consecutive hosts, nothing skipped.
        for (std::size_t i = 1; i < targets.size(); ++i) {
            EXPECT_EQ(ntohl(targets[i].ipv4().sin_addr.s_addr), ntohl(targets[i - 1].ipv4().sin_addr.s_addr) + 1);
        }
    }
}

TEST(NetworkUtilsTest, SweepTargetsKeepTheInterfaceRecordAndNeedIPv4Records) {
    auto address = v4("192.168.1.37");
    address.setPort(1716);
    auto targets = NetworkUtils::sweepTargets(address, v4("255.255.255.0"));
    ASSERT_FALSE(targets.empty());
    EXPECT_EQ(targets[0].description(), "192.168.1.1:1716");
    EXPECT_TRUE(targets[0].isIPv4());

    auto v6 = NetworkUtils::createSocketAddress("fe80::1", 0);
    ASSERT_TRUE(v6.has_value());
    EXPECT_TRUE(NetworkUtils::sweepTargets(*v6, v4("255.255.255.0")).empty());
    EXPECT_TRUE(NetworkUtils::sweepTargets(address, SocketAddress()).empty());
    EXPECT_TRUE(NetworkUtils::sweepTargets(SocketAddress(), v4("255.255.255.0")).empty());
}

// ---- Numeric socket addresses

TEST(NetworkUtilsTest, CreateSocketAddressTakesNumericHostsOnly) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::optional<std::string> description;
    };
    const Case cases[] = {
        {"192.168.1.5", 1716, "192.168.1.5:1716"},
        {"127.0.0.1", 0, "127.0.0.1:0"},
        {"::1", 1739, "[::1]:1739"},
        {"fe80::1%lo", 1716, "[fe80::1%lo]:1716"},
        {"::ffff:10.0.0.1", 1716, "[::ffff:10.0.0.1]:1716"},
        {"2001:db8::1", 65535, "[2001:db8::1]:65535"},
        {"localhost", 1716, std::nullopt},
        {"example.invalid", 1716, std::nullopt},
        {"", 1716, std::nullopt},
        {"192.168.1.5 ", 1716, std::nullopt},
        {"256.1.1.1", 1716, std::nullopt},
        {std::string("127.0.0.1\0.evil", 15), 1716, std::nullopt},
    };
    for (const auto& c : cases) {
        auto address = NetworkUtils::createSocketAddress(c.host, c.port);
        if (!c.description) {
            EXPECT_FALSE(address.has_value()) << "'" << c.host << "' gave " << address->description();
            continue;
        }
        ASSERT_TRUE(address.has_value()) << c.host;
        EXPECT_EQ(address->description(), *c.description);
        EXPECT_EQ(address->port(), c.port);
    }
}

TEST(NetworkUtilsTest, CreatedAddressesConvertToEndpoints) {
    auto address = NetworkUtils::createSocketAddress("127.0.0.1", 1716);
    ASSERT_TRUE(address.has_value());
    auto endpoint = address->tcpEndpoint();
    ASSERT_TRUE(endpoint.has_value());
    EXPECT_EQ(*endpoint, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 1716));
}

// ---- The sweep, inside network namespaces this test creates

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Two fresh namespaces joined by a veth pair: "near" 10.213.7.1/24 (lo left down), "far"
// 10.213.7.2/24 with a fixed hardware address. Both are deleted on destruction.
class VethPair {
public:
    static constexpr const char* kFarMac = "02:1b:00:0a:0b:0c";

    VethPair() {
        std::string suffix = std::to_string(getpid());
        near_ = "orbilane-near-" + suffix;
        far_ = "orbilane-far-" + suffix;
        if (geteuid() != 0 || !run("ip netns add " + near_)) return;
        nearCreated_ = true;
        if (!run("ip netns add " + far_)) return;
        farCreated_ = true;
        ready_ = run("ip link add va netns " + near_ + " type veth peer name vb netns " + far_ + " address " +
                     kFarMac) &&
                 run("ip -n " + near_ + " addr add 10.213.7.1/24 dev va") &&
                 run("ip -n " + far_ + " addr add 10.213.7.2/24 dev vb") &&
                 run("ip -n " + far_ + " link set vb up") && run("ip -n " + near_ + " link set va up");
    }
    ~VethPair() {
        if (farCreated_) run("ip netns del " + far_);
        if (nearCreated_) run("ip netns del " + near_);
    }
    bool ready() const { return ready_; }
    std::string nearPath() const { return "/run/netns/" + near_; }

private:
    std::string near_, far_;
    bool nearCreated_ = false, farCreated_ = false, ready_ = false;
};

// Child-process steps; the exit status names the first one that failed.
enum SweepStep { kSweepOk = 0, kJoinFailed, kSysctlFailed, kWrongInterfaces, kNoHardwareAddress, kWrongSender,
                 kSweepIncomplete };

int sweepInNamespace(const std::string& namespacePath, bool allowIcmp) {
    int fd = open(namespacePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) return kJoinFailed;
    close(fd);
    {
        // Per-namespace setting; the default "1 0" allows nobody.
        std::ofstream range("/proc/sys/net/ipv4/ping_group_range");
        range << (allowIcmp ? "0 2147483647" : "1 0");
        if (!range.flush()) return kSysctlFailed;
    }
    // The link reports running a moment after both ends are up.
    auto local = NetworkUtils::localAddresses();
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         local.empty() && std::chrono::steady_clock::now() < deadline; local = NetworkUtils::localAddresses()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (local.size() != 1 || local[0].ipString != "10.213.7.1" || local[0].netmaskString != "255.255.255.0") {
        return kWrongInterfaces;
    }

    bool fellBack = false;
    Log::setMinimumLevel(LogLevel::debug);
    Log::setSink([&](const LogRecord& record) {
        if (record.message.find("sweeping with UDP") != std::string::npos) fellBack = true;
    });
    NetworkUtils::pingLocalNetwork();
    if (fellBack == allowIcmp) return kWrongSender;

    auto far = SocketAddress::fromIPv4("10.213.7.2").value();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::optional<std::string> hardware;
    while (!(hardware = NetworkUtils::hwAddress(far)) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (hardware != "2:1b:0:a:b:c") return kNoHardwareAddress;

    // Every other host was asked for too, and none of them answered.
    auto table = NetworkUtils::accessibleIPv4Addresses();
    if (!table) return kSweepIncomplete;
    auto last = SocketAddress::fromIPv4("10.213.7.254").value();
    bool sawLast = false;
    for (const auto& entry : table.value()) {
        if (entry.sin_addr == last.ipv4().sin_addr.s_addr) sawLast = !entry.hwAddressString.has_value();
        if (entry.sin_addr != far.ipv4().sin_addr.s_addr && entry.hwAddressString) return kSweepIncomplete;
    }
    return sawLast ? kSweepOk : kSweepIncomplete;
}

class NetworkUtilsSweepTest : public ::testing::TestWithParam<bool> {};

TEST_P(NetworkUtilsSweepTest, SweepFillsTheArpTableOfTheLocalSubnet) {
    VethPair pair;
    if (!pair.ready()) GTEST_SKIP() << "needs root and `ip netns` with veth support";

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(sweepInNamespace(pair.nearPath(), GetParam()));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), kSweepOk);
}

INSTANTIATE_TEST_SUITE_P(EchoSender, NetworkUtilsSweepTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "IcmpAllowed" : "UdpFallback"; });

}  // namespace
}  // namespace orbilane
