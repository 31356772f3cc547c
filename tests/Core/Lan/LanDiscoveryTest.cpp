// Discovery over UDP: where announcements go, which received datagrams lead to a link and
// where that link goes, the datagram sent for a peer found by DNS service discovery, and the
// one socket of ours on port 1716.

#include "Core/Lan/LanTestSupport.h"

#include <fstream>
#include <sstream>

namespace orbilane::testing {
namespace {

using namespace std::chrono_literals;

NetworkUtils::LocalAddressInfo localAddress(const std::string& ip, const std::string& mask) {
    return {SocketAddress::fromIPv4(ip).value(), SocketAddress::fromIPv4(mask).value(), ip, mask};
}

TEST(LanDiscoveryRulesTest, BroadcastAddressesAndKnownDeviceUnicasts) {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    const std::vector<NetworkUtils::LocalAddressInfo> interfaces = {
        localAddress("192.168.1.20", "255.255.255.0"),
        {SocketAddress(v6), SocketAddress(v6), "::", "::"},
        localAddress("10.1.2.3", "255.255.255.255"),
        localAddress("172.16.5.9", "255.240.0.0"),
    };
    EXPECT_EQ(ConnectionProvider::broadcastAddresses(interfaces),
              (std::vector<std::string>{"192.168.1.255", "10.1.2.3", "172.31.255.255"}));

    auto config = makeConfiguration();
    auto phone = config->deviceConfig("phone");
    phone->setHwAddresses({"2:0:0:0:0:9", "a:b:c:d:e:f"});
    auto tablet = config->deviceConfig("tablet");
    tablet->setHwAddresses({"a:b:c:d:e:f"});
    const std::vector<NetworkUtils::ArpInfo> table = {
        {0, "192.168.1.7", std::nullopt},                // incomplete entry
        {0, "192.168.1.8", std::string("a:b:c:d:e:f")},  // in two records: still one datagram
        {0, "192.168.1.9", std::string("2:0:0:0:0:1")},  // nobody's
        {0, "192.168.1.10", std::string("2:0:0:0:0:9")},
    };
    EXPECT_EQ(ConnectionProvider::knownDeviceAddresses(table, {phone, tablet}),
              (std::vector<std::string>{"192.168.1.8", "192.168.1.10"}));
    EXPECT_TRUE(ConnectionProvider::knownDeviceAddresses(table, {}).empty());
}

TEST(LanDiscoveryRulesTest, AnAnnouncementCannotRenameAKnownDevice) {
    auto config = makeConfiguration();
    auto record = config->deviceConfig("known");
    record->setName("Kitchen tablet");
    record->setType(DeviceType::Tablet);
    auto peer = makeConfiguration();
    auto claim = [&](const std::string& id) {
        return DataPacket::identityPacket(
            Json{{"deviceId", id}, {"deviceName", "Evil"}, {"deviceType", "tv"}, {"tcpPort", 1716}}, *peer);
    };
    auto known = ConnectionProvider::announcedIdentity(claim("known"), *config);
    EXPECT_EQ(known.getDeviceName().value(), "Kitchen tablet");
    EXPECT_EQ(known.getDeviceType().value(), "tablet");
    EXPECT_EQ(known.getDeviceId().value(), "known");
    auto stranger = ConnectionProvider::announcedIdentity(claim("stranger"), *config);
    EXPECT_EQ(stranger.getDeviceName().value(), "Evil");
    EXPECT_EQ(stranger.getDeviceType().value(), "tv");
}

TEST(LanDiscoveryRulesTest, IPv4SendersOnTheDualStackSocketAreUnmapped) {
    auto mapped = NetworkUtils::createSocketAddress("::ffff:10.77.0.2", 1716).value();
    ASSERT_TRUE(mapped.isIPv6());
    auto plain = ConnectionProvider::unmapped(mapped);
    EXPECT_TRUE(plain.isIPv4());
    EXPECT_EQ(plain.description(), "10.77.0.2:1716");
    auto v6 = NetworkUtils::createSocketAddress("fd00::2", 1716).value();
    EXPECT_EQ(ConnectionProvider::unmapped(v6), v6);
}

class LanDiscoveryTest : public LanProviderFixture {
protected:
    // Forged announcements in the name of `peer`, with the device ids forged-0 on: the one
    // numbered i aimed at its sender's port `port(i)`, and sent from `from(i)` of host 1.
    bool announceForged(const Configuration& peer, int count, const std::function<std::uint16_t(int)>& port,
                        const std::function<std::string(int)>& from) {
        for (int i = 0; i < count; ++i) {
            if (!sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                              identityDatagram(peer, {{"deviceId", "forged-" + std::to_string(i)}, {"tcpPort", port(i)}}),
                              0, from(i))) {
                return false;
            }
        }
        return true;
    }
};

TEST_F(LanDiscoveryTest, KnownDevicesInTheArpTableGetOneUnicastBesideTheBroadcast) {
    LogCapture logs;
    UdpReceiver broadcast(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    UdpReceiver unicast(peerHost(), peerAddress(), ConnectionProvider::udpPort);
    ASSERT_TRUE(broadcast.bound() && unicast.bound());
    config_->deviceConfig("phone")->setHwAddresses({"2:0:0:0:0:2"});
    config_->deviceConfig("same-phone-again")->setHwAddresses({"2:0:0:0:0:2"});
    auto env = environment();
    env.arpTable = [this]() -> Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> {
        return std::vector<NetworkUtils::ArpInfo>{{0, "10.77.0.9", std::nullopt},
                                                  {0, peerAddress(), std::string("2:0:0:0:0:2")}};
    };
    createProvider(std::move(env));
    startServices();
    EXPECT_TRUE(logs.contains("network", "Sent UDP broadcast to 1 interface(s)"));
    ASSERT_TRUE(waitWithoutMainQueue([&] { return broadcast.count() >= 1 && unicast.count() >= 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(broadcast.count(), 1u);
    EXPECT_EQ(unicast.count(), 1u);
    EXPECT_EQ(unicast.datagrams().front().bytes, broadcast.datagrams().front().bytes);
}

TEST_F(LanDiscoveryTest, OnlyAUsableAnnouncementLeadsToALinkAndItGoesToTheSender) {
    LogCapture logs;
    TcpCatcher listener(peerHost(), 1739);
    ASSERT_TRUE(listener.listening());
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    auto datagram = [&](const std::string& id, Json extra) {
        extra["deviceId"] = id;
        return identityDatagram(*peer, std::move(extra));
    };
    const std::string to = hostAddress();
    const std::uint16_t port = ConnectionProvider::udpPort;

    std::string padded = datagram("too-long", {{"tcpPort", 1739}});
    padded.insert(padded.size() - 1, 2100, ' ');  // still one valid line, but over 2048 bytes
    std::string nearly = datagram("just-fits", {{"tcpPort", 1739}});
    std::vector<std::string> unusable = {
        identityDatagram(*config_, {{"tcpPort", 1739}}),  // our own announcement
        datagram("port-80", {{"tcpPort", 80}}),
        datagram("port-1713", {{"tcpPort", 1713}}),
        datagram("port-1765", {{"tcpPort", 1765}}),
        datagram("no-port", {}),
        datagram("port-as-text", {{"tcpPort", "1739"}}),
        DataPacket("kdeconnect.ping", Json{{"deviceId", "not-identity"}, {"tcpPort", 1739}}).serialize().value(),
        "{\"id\":1,\"type\":\"kdeconnect.identity\",\"body\":{\"deviceId\":5,\"tcpPort\":1739}}\n",
        "this is not a packet\n",
        padded,
    };
    for (const auto& bytes : unusable) ASSERT_TRUE(sendDatagram(peerHost(), to, port, bytes));
    ASSERT_TRUE(sendDatagram(peerHost(), to, port, datagram("refused", {{"tcpPort", 1739}})));
    ASSERT_TRUE(sendDatagram(peerHost(), to, port, datagram("v8-peer", {{"tcpPort", 1739}})));
    delegate_->linked.insert("refused");

    ASSERT_TRUE(runUntil([&] { return delegate_->wasAsked("v8-peer"); }));
    EXPECT_EQ(delegate_->asked, (std::vector<std::string>{"refused", "v8-peer"}));
    ASSERT_TRUE(runUntil([&] { return listener.firstPacket().has_value(); }));

    // Dialled from our address to the sender's address at the announced port, opening with
    // our identity aimed at that peer (and no "tcpPort" on a stream).
    ASSERT_EQ(listener.streams().size(), 1u);
    EXPECT_EQ(listener.streams().front().peer.substr(0, hostAddress().size() + 1), hostAddress() + ":");
    EXPECT_TRUE(logs.contains("network", "UDP received packet from " + peerAddress() + ":"));
    EXPECT_TRUE(logs.contains("network", "Created outgoing connection to " + peerAddress() + ":1739"));
    auto identity = listener.firstPacket().value();
    EXPECT_EQ(identity.getDeviceId().value(), config_->hostDeviceId());
    EXPECT_EQ(identity.body["targetDeviceId"], "v8-peer");
    EXPECT_EQ(identity.body["targetProtocolVersion"], 8);
    EXPECT_FALSE(identity.body.contains("tcpPort"));
    EXPECT_EQ(provider_->pendingConnectionCount(), 1u);

    // A port outside 1714-1764 is refused with a word, once per device; its repeats are
    // debug lines.
    ASSERT_TRUE(sendDatagram(peerHost(), to, port, datagram("port-1765", {{"tcpPort", 1765}})));
    const auto refusals = [&](const std::string& id, LogLevel level) {
        const auto records = logs.records();
        return std::count_if(records.begin(), records.end(), [&](const LogRecord& r) {
            return r.level == level && r.message.find("Not dialling " + id + " at " + peerAddress() + ": it announces TCP port") != std::string::npos;
        });
    };
    ASSERT_TRUE(runUntil([&] { return refusals("port-1765", LogLevel::debug) == 1; }));
    EXPECT_EQ(refusals("port-1765", LogLevel::notice), 1);
    EXPECT_TRUE(logs.contains("network", "Not dialling port-80 at " + peerAddress() +
                                             ": it announces TCP port 80, outside 1714-1764"));
    EXPECT_EQ(refusals("port-1713", LogLevel::notice), 1);
    EXPECT_EQ(refusals("v8-peer", LogLevel::notice), 0);

    // A datagram that just fits is taken: the limit is on the size, not on the padding.
    nearly.insert(nearly.size() - 1, 2048 - nearly.size(), ' ');
    ASSERT_EQ(nearly.size(), 2048u);
    ASSERT_TRUE(sendDatagram(peerHost(), to, port, nearly));
    ASSERT_TRUE(runUntil([&] { return delegate_->wasAsked("just-fits"); }));
}

TEST_F(LanDiscoveryTest, OlderPeersGetAPlainIdentityAndPeersBelowSixAreDroppedOnceItIsWritten) {
    TcpCatcher listener(peerHost(), 1740);
    createProvider();
    startServices();
    auto seven = makeConfiguration();
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*seven, {{"tcpPort", 1740}, {"protocolVersion", 7}})));
    ASSERT_TRUE(runUntil([&] { return listener.firstPacket().has_value(); }));
    auto identity = listener.firstPacket().value();
    EXPECT_FALSE(identity.body.contains("targetDeviceId"));
    EXPECT_FALSE(identity.body.contains("targetProtocolVersion"));
    EXPECT_EQ(identity.getProtocolVersion().value(), 8u);

    TcpCatcher old(peerHost(), 1741);
    auto five = makeConfiguration();
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*five, {{"tcpPort", 1741}, {"protocolVersion", 5}})));
    ASSERT_TRUE(runUntil([&] {
        auto streams = old.streams();
        return !streams.empty() && streams.front().ended;
    }));
    EXPECT_NE(old.streams().front().bytes.find("kdeconnect.identity"), std::string::npos);
    ASSERT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 1; }));  // the version 7 link
    EXPECT_TRUE(delegate_->links.empty());
}

TEST_F(LanDiscoveryTest, AForgedAnnouncementForAPairedDeviceChangesNothingAndOpensNothing) {
    ScopedLimits limits;
    Connection::limits().openDeadline = 500ms;
    auto genuine = makeConfiguration();
    auto record = config_->deviceConfig("paired-phone");
    record->setName("Phone");
    record->setType(DeviceType::Phone);
    record->setCertificate(genuine->hostCertificate()->certificate);
    record->setIsPaired(true);

    TcpCatcher forger(peerHost(), 1742);
    createProvider();
    startServices();
    auto impostor = makeConfiguration();
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*impostor, {{"deviceId", "paired-phone"},
                                                          {"deviceName", "Evil"},
                                                          {"deviceType", "tv"},
                                                          {"protocolVersion", 7},
                                                          {"tcpPort", 1742}})));
    ASSERT_TRUE(runUntil([&] { return forger.firstPacket().has_value(); }));
    // The forger cannot finish: the link gives up and nothing reached the device layer.
    ASSERT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 0; }));
    EXPECT_TRUE(delegate_->links.empty());
    auto after = config_->deviceConfig("paired-phone");
    EXPECT_EQ(after->name(), "Phone");
    EXPECT_EQ(after->type(), DeviceType::Phone);
    EXPECT_TRUE(after->isPaired());
    ASSERT_TRUE(after->certificate());
    EXPECT_EQ(after->certificate()->der(), genuine->hostCertificate()->certificate.der());
}

TEST_F(LanDiscoveryTest, APeerFoundByServiceDiscoveryGetsOneDatagramOnPort1716) {
    LogCapture logs;
    UdpReceiver peer(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    createProvider();
    startServices();
    ASSERT_TRUE(waitWithoutMainQueue([&] { return peer.count() == 1; }));  // the announcement
    auto& mdns = *provider_->mdnsProvider();

    delegate_->linked.insert("has-lan-link");
    provider_->mdnsProviderDiscoveredDevice(mdns, peerAddress(), 1739, "has-lan-link");
    EXPECT_TRUE(logs.contains("network", "mDNS: Connection to has-lan-link not needed"));
    provider_->mdnsProviderDiscoveredDevice(mdns, "phone.local", 1739, "by-name");
    EXPECT_TRUE(logs.contains("network", "Failed to create target address for mDNS discovery: phone.local"));

    // The advertised port (1739) plays no part; it goes from the main socket to 1716.
    provider_->mdnsProviderDiscoveredDevice(mdns, peerAddress(), 1739, "ble-only");
    EXPECT_TRUE(logs.contains("network", "mDNS: Triggering connection to ble-only at " + peerAddress()));
    ASSERT_TRUE(waitWithoutMainQueue([&] { return peer.count() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.count(), 2u);
    auto datagram = peer.datagrams().back();
    EXPECT_EQ(datagram.sender, hostAddress() + ":1716");
    auto packet = DataPacket::fromData(datagram.bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->getTCPPort().value(), provider_->tcpListeningPort());
    EXPECT_TRUE(waitWithoutMainQueue([&] { return logs.contains("network", "mDNS-triggered UDP sent to"); }));
}

TEST_F(LanDiscoveryTest, AMainSocketThatFailedToBindIsReopenedForServiceDiscovery) {
    // Someone holds UDP 1716 without sharing it: our main socket cannot bind at start.
    const int squatter = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    ::setsockopt(squatter, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(1716);
    address.sin6_addr = in6addr_any;
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    LogCapture logs;
    UdpReceiver peer(peerHost(), peerAddress(), ConnectionProvider::udpPort);
    createProvider();
    startServices();
    EXPECT_FALSE(provider_->hasUdpChannel());
    EXPECT_TRUE(provider_->hasBroadcastChannel());
    EXPECT_TRUE(logs.contains("network", "IPv6 dual-stack UDP failed, falling back to IPv4"));
    EXPECT_TRUE(logs.contains("network", "Failed to start main UDP"));
    auto& mdns = *provider_->mdnsProvider();

    provider_->mdnsProviderDiscoveredDevice(mdns, peerAddress(), 1716, "first");
    EXPECT_TRUE(logs.contains("network", "UDP channel inactive, restarting..."));
    EXPECT_TRUE(logs.contains("network", "UDP channel not available for direct send"));

    ::close(squatter);
    logs.clear();
    provider_->mdnsProviderDiscoveredDevice(mdns, peerAddress(), 1716, "second");
    EXPECT_TRUE(logs.contains("network", "UDP channel inactive, restarting..."));
    EXPECT_TRUE(provider_->hasUdpChannel());
    EXPECT_TRUE(waitWithoutMainQueue([&] { return peer.count() == 1; }));
}

// Sockets bound to `port` in the namespace the test runs in (IPv4 and IPv6 tables).
std::size_t udpSocketsOnPort(std::uint16_t port) {
    std::size_t count = 0;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X ", port);
    for (const char* path : {"/proc/thread-self/net/udp", "/proc/thread-self/net/udp6"}) {
        std::ifstream file(path);
        std::string line;
        std::getline(file, line);  // header
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local;
            fields >> slot >> local;
            if ((local + " ").find(hex) != std::string::npos) ++count;
        }
    }
    return count;
}

TEST_F(LanDiscoveryTest, OneSocketOfOursOn1716WhateverTheRestartsAndNoPortSharing) {
    createProvider();
    startServices();
    for (int i = 0; i < 5; ++i) provider_->restart();
    // The closes were queued ahead of the binds; one more trip through the loop sees them done.
    ASSERT_TRUE(runUntil([&] { return udpSocketsOnPort(1716) == 1; }, 2000ms));

    // SO_REUSEPORT would let this socket take a share of our unicast datagrams.
    const int thief = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(thief, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(1716);
    address.sin6_addr = in6addr_any;
    EXPECT_NE(::bind(thief, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(thief);

    // And the survivor still hears a peer.
    auto peer = makeConfiguration();
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*peer, {{"tcpPort", 1750}})));
    EXPECT_TRUE(runUntil([&] { return delegate_->wasAsked(peer->hostDeviceId()); }));

    // Disposed, it lets go of the port at once, whoever still holds its event loop.
    auto holder = provider_->eventLoopGroup();
    provider_->dispose();
    EXPECT_EQ(udpSocketsOnPort(1716), 0u);
}

TEST_F(LanDiscoveryTest, RepeatedAnnouncementsOfOnePeerAreDialledOnce) {
    ScopedLimits limits;
    Connection::limits().identityDeadline = 1000ms;
    TcpCatcher first(peerHost(), 1744);
    TcpCatcher second(peerHost(), 1745);
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    // Its broadcast and its unicast, say: the same sender, id and port.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                                 identityDatagram(*peer, {{"tcpPort", 1744}})));
    }
    ASSERT_TRUE(runUntil([&] { return delegate_->asked.size() == 3; }));
    ASSERT_TRUE(runUntil([&] { return first.firstPacket().has_value(); }));
    // The same device at another port, while its first link is being set up: still one dial.
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*peer, {{"tcpPort", 1745}})));
    ASSERT_TRUE(runUntil([&] { return delegate_->asked.size() == 4; }));
    runFor(200ms);
    EXPECT_EQ(first.streams().size(), 1u);
    EXPECT_TRUE(second.streams().empty());
    EXPECT_EQ(provider_->pendingConnectionCount(), 1u);

    // Silent, that link ends at the identity deadline; then the other port is dialled.
    ASSERT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 0; }));
    ASSERT_TRUE(sendDatagram(peerHost(), hostAddress(), ConnectionProvider::udpPort,
                             identityDatagram(*peer, {{"tcpPort", 1745}})));
    EXPECT_TRUE(runUntil([&] { return second.firstPacket().has_value(); }));
    EXPECT_EQ(first.streams().size(), 1u);
}

TEST_F(LanDiscoveryTest, ForgedAnnouncementsAimedAtOneListenerAreDialledOnceAtATime) {
    TcpCatcher sink(peerHost(), 1743);  // accepts and never answers
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    ASSERT_TRUE(announceForged(*peer, 40, [](int) { return 1743; }, [](int) { return std::string(); }));
    ASSERT_TRUE(runUntil([&] { return delegate_->asked.size() == 40 && !sink.streams().empty(); }));
    runFor(200ms);
    EXPECT_EQ(provider_->pendingConnectionCount(), 1u);
    EXPECT_EQ(sink.streams().size(), 1u);
}

TEST_F(LanDiscoveryTest, AFloodOfForgedAnnouncementsDialsAtMost32AtATime) {
    ScopedLimits limits;
    Connection::limits().identityDeadline = 20s;  // they all stay silent: none may end before the count
    LogCapture logs;
    // Four listeners that accept and never answer, reached at ten addresses: forty targets,
    // none of whose addresses meets the bound of four per address.
    std::vector<std::unique_ptr<TcpCatcher>> sinks;
    for (std::uint16_t port = 1743; port < 1747; ++port) sinks.push_back(std::make_unique<TcpCatcher>(peerHost(), port));
    const auto sources = morePeerAddresses(10);
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    ASSERT_TRUE(announceForged(
        *peer, 40, [](int i) { return static_cast<std::uint16_t>(1743 + i % 4); },
        [&](int i) { return sources[static_cast<std::size_t>(i / 4)]; }));
    ASSERT_TRUE(runUntil([&] { return delegate_->asked.size() == 40; }));
    EXPECT_EQ(provider_->pendingConnectionCount(), ConnectionProvider::maxPendingOutgoingConnections);
    EXPECT_TRUE(logs.contains("network", "Too many links being set up, not answering forged-"));
}

}  // namespace
}  // namespace orbilane::testing
