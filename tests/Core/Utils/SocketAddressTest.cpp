#include "Core/Utils/SocketAddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fmt/format.h>
#include <net/if.h>
#include <sys/un.h>

#include <sstream>
#include <string>
#include <vector>

namespace orbilane {
namespace {

SocketAddress ipv6(const char* text, std::uint16_t port, std::uint32_t scope = 0) {
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_scope_id = scope;
    EXPECT_EQ(inet_pton(AF_INET6, text, &address.sin6_addr), 1) << text;
    return SocketAddress(address);
}

SocketAddress ipv4(const char* text, std::uint16_t port) {
    auto address = SocketAddress::fromIPv4(text);
    EXPECT_TRUE(address.has_value()) << text;
    if (!address) return SocketAddress();
    address->setPort(port);
    return *address;
}

// An interface index no system has, so the scope is shown as a number.
constexpr std::uint32_t kUnnamedScope = 0x7ffffff0;

TEST(SocketAddressTest, DescriptionAndHostFollowTheFamilyRules) {
    char loopback[IF_NAMESIZE] = {};
    ASSERT_STREQ(if_indextoname(1, loopback), "lo") << "index 1 is loopback on Linux";
    struct Case {
        SocketAddress address;
        std::string description;
        std::string host;
    };
    const Case cases[] = {
        {ipv4("192.168.1.20", 1716), "192.168.1.20:1716", "192.168.1.20"},
        {ipv4("0.0.0.0", 0), "0.0.0.0:0", "0.0.0.0"},
        {ipv4("255.255.255.255", 65535), "255.255.255.255:65535", "255.255.255.255"},
        {ipv6("2001:db8::5", 443), "[2001:db8::5]:443", "2001:db8::5"},
        {ipv6("::1", 1716), "[::1]:1716", "::1"},
        {ipv6("fe80::1", 1716, 1), "[fe80::1%lo]:1716", "fe80::1%lo"},
        {ipv6("fe80::1", 1716, kUnnamedScope), "[fe80::1%2147483632]:1716", "fe80::1%2147483632"},
        // A v4-mapped peer keeps its IPv6 form in descriptions but its host is the dotted quad.
        {ipv6("::ffff:192.168.1.5", 1716), "[::ffff:192.168.1.5]:1716", "192.168.1.5"},
        {ipv6("::ffff:c0a8:105", 1716), "[::ffff:192.168.1.5]:1716", "192.168.1.5"},
        // Only a mapped address loses the prefix; this one has no dotted part.
        {ipv6("::ffff:0:0:1", 80), "[::ffff:0:0:1]:80", "::ffff:0:0:1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.address.description(), c.description);
        EXPECT_EQ(c.address.host(), c.host) << c.description;
    }
}

TEST(SocketAddressTest, ShowsTheDescriptionThroughFmtAndStreams) {
    auto address = ipv6("fe80::1", 1716, 1);
    EXPECT_EQ(fmt::format("peer {}", address), "peer [fe80::1%lo]:1716");
    std::ostringstream stream;
    stream << address;
    EXPECT_EQ(stream.str(), "[fe80::1%lo]:1716");
}

TEST(SocketAddressTest, RecordLayoutMatchesTheWireFormOfEachFamily) {
    auto v4 = ipv4("192.168.1.20", 1716);
    EXPECT_TRUE(v4.isIPv4());
    EXPECT_FALSE(v4.isIPv6());
    EXPECT_EQ(v4.family(), AF_INET);
    EXPECT_EQ(v4.size(), 16u);
    EXPECT_EQ(v4.data(), (std::vector<std::uint8_t>{AF_INET, 0, 0x06, 0xb4, 192, 168, 1, 20, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(v4.port(), 1716);

    auto v6 = ipv6("fe80::1", 1716, 0x01020304);
    EXPECT_TRUE(v6.isIPv6());
    EXPECT_FALSE(v6.isIPv4());
    EXPECT_EQ(v6.family(), AF_INET6);
    EXPECT_EQ(v6.size(), 28u);
    auto bytes = v6.data();
    ASSERT_EQ(bytes.size(), 28u);
    EXPECT_EQ(bytes[2], 0x06);
    EXPECT_EQ(bytes[3], 0xb4);
    EXPECT_EQ(bytes[8], 0xfe);
    EXPECT_EQ(bytes[9], 0x80);
    EXPECT_EQ(bytes[23], 0x01);
    EXPECT_EQ(v6.ipv6().sin6_scope_id, 0x01020304u);
    EXPECT_EQ(v4.ipv4().sin_addr.s_addr, htonl(0xc0a80114));
}

TEST(SocketAddressTest, SetPortWritesNetworkOrderForIPFamiliesOnly) {
    auto v4 = ipv4("10.0.0.1", 0);
    v4.setPort(0x1234);
    EXPECT_EQ(v4.port(), 0x1234);
    EXPECT_EQ(v4.data()[2], 0x12);
    EXPECT_EQ(v4.data()[3], 0x34);
    EXPECT_EQ(v4.description(), "10.0.0.1:4660");

    auto v6 = ipv6("::1", 0);
    v6.setPort(1739);
    EXPECT_EQ(v6.port(), 1739);
    EXPECT_EQ(ntohs(v6.ipv6().sin6_port), 1739);

    SocketAddress empty;
    empty.setPort(1716);
    EXPECT_EQ(empty.port(), 0);
    EXPECT_EQ(empty, SocketAddress());
}

TEST(SocketAddressTest, OtherFamiliesHaveNoSizeHostOrPortButADiagnosticDescription) {
    sockaddr_un local{};
    local.sun_family = AF_UNIX;
    std::snprintf(local.sun_path, sizeof(local.sun_path), "/tmp/x");
    auto address = SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&local), sizeof(local));
    ASSERT_TRUE(address.has_value());
    EXPECT_EQ(address->family(), AF_UNIX);
    EXPECT_EQ(address->size(), 0u);
    EXPECT_TRUE(address->data().empty());
    EXPECT_EQ(address->host(), "");
    EXPECT_EQ(address->port(), 0);
    EXPECT_FALSE(address->isIPv4() || address->isIPv6());
    EXPECT_FALSE(address->tcpEndpoint().has_value());
    // Family 1, then "/tmp/x" in hex.
    EXPECT_EQ(address->description(), "SocketAddress(family 1, bytes 01 00 2f 74 6d 70 2f 78 00 00 00 00 00 00 00 00)");

    SocketAddress empty;
    EXPECT_EQ(empty.family(), AF_UNSPEC);
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(empty.host(), "");
}

TEST(SocketAddressTest, FromIPv4AcceptsOnlyStrictAsciiDottedQuads) {
    for (const char* text : {"0.0.0.0", "10.0.0.1", "192.168.1.20", "255.255.255.255"}) {
        auto address = SocketAddress::fromIPv4(text);
        ASSERT_TRUE(address.has_value()) << text;
        EXPECT_EQ(address->host(), text);
        EXPECT_EQ(address->port(), 0);
        EXPECT_EQ(address->size(), 16u);
        // Everything but family and address is zero.
        auto bytes = address->data();
        EXPECT_EQ(bytes[1], 0);
        EXPECT_EQ(bytes[2], 0);
        EXPECT_EQ(bytes[3], 0);
        for (std::size_t i = 8; i < 16; ++i) EXPECT_EQ(bytes[i], 0) << text;
    }
    const std::string rejected[] = {
        "256.1.1.1",
        "1.2.3.256",
        "1.2.3.999",
        "1.2.3",  // inet_aton would take this as 1.2.0.3
        "1.2",
        "16909060",
        "1.2.3.4.5",
        "1.2.3.",
        ".1.2.3",
        "",
        " 1.2.3.4",
        "1.2.3.4 ",
        "1. 2.3.4",
        "0x7f.0.0.1",
        "localhost",
        "::1",
        "\xef\xbc\x91.2.3.4",  // a full-width digit one
        "1.2.3.4\xc3\xa9",
        std::string("1.2.3.4\0", 8),
        std::string("1.2.3.4\0.5", 10),
    };
    for (const auto& text : rejected) {
        EXPECT_FALSE(SocketAddress::fromIPv4(text).has_value()) << "'" << text << "'";
    }
}

TEST(SocketAddressTest, FromSockaddrRefusesMissingShortAndOversizedRecords) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    v4.sin_addr.s_addr = htonl(0x7f000001);
    const auto* raw = reinterpret_cast<const sockaddr*>(&v4);

    EXPECT_FALSE(SocketAddress::fromSockaddr(nullptr, sizeof(v4)).has_value());
    EXPECT_FALSE(SocketAddress::fromSockaddr(raw, 0).has_value());
    EXPECT_FALSE(SocketAddress::fromSockaddr(raw, sizeof(v4) - 1).has_value());
    auto copied = SocketAddress::fromSockaddr(raw, sizeof(v4));
    ASSERT_TRUE(copied.has_value());
    EXPECT_EQ(copied->description(), "127.0.0.1:80");

    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const auto* raw6 = reinterpret_cast<const sockaddr*>(&v6);
    EXPECT_FALSE(SocketAddress::fromSockaddr(raw6, sizeof(sockaddr_in)).has_value());
    EXPECT_TRUE(SocketAddress::fromSockaddr(raw6, sizeof(v6)).has_value());

    std::vector<std::uint8_t> oversized(sizeof(sockaddr_storage) + 1, 0);
    oversized[0] = AF_INET;
    EXPECT_FALSE(
        SocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(oversized.data()), oversized.size()).has_value());
}

TEST(SocketAddressTest, RoundTripsThroughAsioEndpoints) {
    asio::ip::tcp::endpoint tcp(asio::ip::make_address("192.168.1.20"), 1716);
    auto fromTcp = SocketAddress::fromEndpoint(tcp);
    EXPECT_EQ(fromTcp.description(), "192.168.1.20:1716");
    EXPECT_EQ(fromTcp, ipv4("192.168.1.20", 1716));
    EXPECT_EQ(fromTcp.tcpEndpoint(), tcp);

    auto scoped = ipv6("fe80::1", 1716, 1);
    auto udp = scoped.udpEndpoint();
    ASSERT_TRUE(udp.has_value());
    EXPECT_TRUE(udp->address().is_v6());
    EXPECT_EQ(udp->address().to_v6().scope_id(), 1u);
    EXPECT_EQ(udp->address().to_v6().to_string(), "fe80::1%lo");
    EXPECT_EQ(udp->port(), 1716);
    EXPECT_EQ(SocketAddress::fromEndpoint(*udp), scoped);

    auto mapped = SocketAddress::fromEndpoint(
        asio::ip::tcp::endpoint(asio::ip::make_address("::ffff:10.0.0.2"), 1739));
    EXPECT_EQ(mapped.description(), "[::ffff:10.0.0.2]:1739");
    EXPECT_EQ(mapped.host(), "10.0.0.2");

    EXPECT_FALSE(SocketAddress().udpEndpoint().has_value());
}

TEST(SocketAddressTest, EqualityComparesFamilyAndRecordBytes) {
    EXPECT_EQ(ipv4("10.0.0.1", 1716), ipv4("10.0.0.1", 1716));
    EXPECT_NE(ipv4("10.0.0.1", 1716), ipv4("10.0.0.1", 1717));
    EXPECT_NE(ipv4("10.0.0.1", 1716), ipv4("10.0.0.2", 1716));
    EXPECT_NE(ipv4("10.0.0.1", 1716), ipv6("::ffff:10.0.0.1", 1716));
    EXPECT_EQ(ipv6("fe80::1", 1716, 1), ipv6("fe80::1", 1716, 1));
    EXPECT_NE(ipv6("fe80::1", 1716, 1), ipv6("fe80::1", 1716, 2));
    EXPECT_NE(SocketAddress(), ipv4("0.0.0.0", 0));
}

}  // namespace
}  // namespace orbilane
