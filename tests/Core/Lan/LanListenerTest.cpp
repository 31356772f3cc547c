// The TCP side of the LAN transport: two providers on two hosts find each other and link over
// TLS by themselves; the accepting side's identity checks; the bound on links being set up and
// the deadline that frees them; the hand-off without a delegate.

#include "Core/Lan/LanTestSupport.h"

#include <csignal>
#include <future>

namespace orbilane::testing {
namespace {

using namespace std::chrono_literals;

struct ClientResult {
    std::string received;
    bool ended = false;
    std::chrono::milliseconds endedAfter{0};
};

// Streams opened from a host to `to`:`port` (from the addresses `from` in turn, when given),
// each sending `line` (when not empty), then watched for what comes back until `watch` has
// passed or each has ended (or, with `untilData`, has received something).
std::vector<ClientResult> runClients(const Netns& host, const std::string& to, std::uint16_t port, int count,
                                     const std::string& line, std::chrono::milliseconds watch, bool reset = false,
                                     bool untilData = false, const std::vector<std::string>& from = {}) {
    std::vector<ClientResult> results(static_cast<std::size_t>(count));
    host.run([&] {
        std::vector<int> sockets;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
            const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (!from.empty()) {
                sockaddr_in local = ipv4Address(from[static_cast<std::size_t>(i) % from.size()], 0);
                ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
            }
            sockaddr_in address = ipv4Address(to, port);
            if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                results[static_cast<std::size_t>(i)].ended = true;
                ::close(s);
                sockets.push_back(-1);
                continue;
            }
            if (!line.empty()) (void)::send(s, line.data(), line.size(), MSG_NOSIGNAL);
            if (reset) {
                linger hard{1, 0};
                ::setsockopt(s, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
                ::close(s);
                results[static_cast<std::size_t>(i)].ended = true;
                sockets.push_back(-1);
                continue;
            }
            sockets.push_back(s);
        }
        while (std::chrono::steady_clock::now() - start < watch) {
            std::vector<pollfd> fds;
            std::vector<std::size_t> which;
            for (std::size_t i = 0; i < sockets.size(); ++i) {
                if (sockets[i] < 0 || (untilData && !results[i].received.empty())) continue;
                fds.push_back({sockets[i], POLLIN, 0});
                which.push_back(i);
            }
            if (fds.empty()) break;
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (std::size_t k = 0; k < fds.size(); ++k) {
                if (!fds[k].revents) continue;
                auto& result = results[which[k]];
                char buffer[4096];
                const auto n = ::recv(fds[k].fd, buffer, sizeof buffer, 0);
                if (n > 0) {
                    result.received.append(buffer, static_cast<std::size_t>(n));
                    continue;
                }
                result.ended = true;
                result.endedAfter =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                ::close(sockets[which[k]]);
                sockets[which[k]] = -1;
            }
        }
        for (int s : sockets) {
            if (s >= 0) ::close(s);
        }
    });
    return results;
}

class LanListenerTest : public LanProviderFixture {
protected:
    // Runs the clients on their own thread while the main queue keeps running here.
    std::vector<ClientResult> clients(int count, const std::string& line, std::chrono::milliseconds watch,
                                      bool reset = false, bool untilData = false,
                                      const std::vector<std::string>& from = {}) {
        auto future = std::async(std::launch::async, [&] {
            return runClients(peerHost(), hostAddress(), provider_->tcpListeningPort(), count, line, watch, reset,
                              untilData, from);
        });
        runUntil([&] { return future.wait_for(0ms) == std::future_status::ready; }, watch + 10s);
        return future.get();
    }

    // A second provider on host 1, sharing this test's main queue.
    struct Peer {
        std::shared_ptr<Configuration> config = makeConfiguration();
        std::shared_ptr<FakeNetworkPathMonitor> monitor = std::make_shared<FakeNetworkPathMonitor>();
        std::shared_ptr<FakeProviderDelegate> delegate;
        std::shared_ptr<ConnectionProvider> provider;
    };
    std::unique_ptr<Peer> startPeer(bool withDelegate = true) {
        auto peer = std::make_unique<Peer>();
        peer->delegate = std::make_shared<FakeProviderDelegate>(peer->config->hostDeviceId());
        ConnectionProvider::Environment env;
        env.makePathMonitor = [monitor = peer->monitor](asio::io_context&) { return monitor; };
        env.pingLocalNetwork = [] {};
        // Read on host 1: the main thread sits in host 0.
        env.localAddresses = [this] {
            std::vector<NetworkUtils::LocalAddressInfo> addresses;
            peerHost().run([&] { addresses = NetworkUtils::localAddresses(); });
            return addresses;
        };
        env.arpTable = []() -> Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> {
            return std::vector<NetworkUtils::ArpInfo>{};
        };
        env.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
        peer->provider = ConnectionProvider::create(peer->config, std::move(env));
        if (withDelegate) peer->provider->setDelegate(peer->delegate);
        {
            // Its event loop, and so every socket it opens, lives in host 1.
            ScopedNetns there(peerHost());
            peer->provider->start();
        }
        peer->monitor->deliverSatisfied();
        queue_->runPending();
        return peer;
    }
    void TearDown() override {
        for (auto& peer : peers_) peer->provider->dispose();
        peers_.clear();
        LanProviderFixture::TearDown();
    }
    std::vector<std::unique_ptr<Peer>> peers_;
};

bool startsTls(const ClientResult& result) { return !result.received.empty() && result.received[0] == 0x16; }

TEST_F(LanListenerTest, TwoHostsFindEachOtherByBroadcastAndLinkOverTls) {
    createProvider();
    startServices();
    peers_.push_back(startPeer());
    auto& peer = *peers_.back();
    // Each announced once it started; whoever heard the other dialled it.
    ASSERT_TRUE(runUntil([&] { return !delegate_->links.empty() && !peer.delegate->links.empty(); }));

    auto ours = delegate_->links.front();
    EXPECT_EQ(ours->state(), Connection::State::Open);
    EXPECT_EQ(ours->identity()->getDeviceId().value(), peer.config->hostDeviceId());
    ASSERT_TRUE(ours->peerCertificate());
    EXPECT_EQ(ours->peerCertificate()->der(), peer.config->hostCertificate()->certificate.der());
    EXPECT_EQ(ours->peerAddress().host(), peerAddress());
    auto theirs = peer.delegate->links.front();
    EXPECT_EQ(theirs->identity()->getDeviceId().value(), config_->hostDeviceId());
    ASSERT_TRUE(theirs->peerCertificate());
    EXPECT_EQ(theirs->peerCertificate()->der(), config_->hostCertificate()->certificate.der());
    ASSERT_TRUE(runUntil([&] {
        return provider_->pendingConnectionCount() == 0 && peer.provider->pendingConnectionCount() == 0;
    }));

    // Closing the listener and the sockets leaves the links as they are.
    provider_->stop();
    runFor(300ms);
    EXPECT_EQ(ours->state(), Connection::State::Open);
    EXPECT_EQ(theirs->state(), Connection::State::Open);
    EXPECT_TRUE(delegate_->recorders.front()->notices().empty());
}

TEST_F(LanListenerTest, TheAcceptingSideChecksTheFirstLineBeforeStartingTls) {
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    const std::string host = config_->hostDeviceId();
    struct Case {
        const char* what;
        std::string line;
        bool accepted;
        std::string logged;
    };
    auto identity = [&](Json extra) { return identityDatagram(*peer, std::move(extra)); };
    const std::vector<Case> cases = {
        {"aimed at us", identity({{"targetDeviceId", host}, {"targetProtocolVersion", 8}}), true, ""},
        {"no target members (a peer below 8)", identity({}), true, ""},
        {"target version as text", identity({{"targetProtocolVersion", "8"}}), true, ""},
        {"target version with a plus", identity({{"targetProtocolVersion", "+8"}}), true, ""},
        {"target version unreadable", identity({{"targetProtocolVersion", "abc"}}), true, ""},
        {"target version empty", identity({{"targetProtocolVersion", ""}}), true, ""},
        {"target version an object", identity({{"targetProtocolVersion", Json::object()}}), true, ""},
        {"target device id not a string", identity({{"targetDeviceId", 5}}), true, ""},
        {"aimed at someone else", identity({{"targetDeviceId", "someone-else"}}), false,
         "Rejecting identity: targetDeviceId someone-else does not match our ID " + host},
        {"target version 7 as text", identity({{"targetProtocolVersion", "7"}}), false,
         "Rejecting identity: targetProtocolVersion 7 does not match ours (8)"},
        {"target version 9", identity({{"targetProtocolVersion", 9}}), false,
         "Rejecting identity: targetProtocolVersion 9 does not match ours (8)"},
        {"protocol version 5", identity({{"protocolVersion", 5}}), false, ""},
        {"not an identity", DataPacket("kdeconnect.ping", Json::object()).serialize().value(), false,
         "Failed to initialize connection: wrongType"},
        {"identity without a device id",
         "{\"id\":1,\"type\":\"kdeconnect.identity\",\"body\":{\"protocolVersion\":8}}\n", false,
         "Failed to initialize connection: invalidDeviceId"},
        {"device id with hyphens", identity({{"deviceId", "0b8a7c2e-41d5-4f3a-9c1e-5d2f8a6b3c4d"}}), true, ""},
        {"device id of 32 hex digits", identity({{"deviceId", "a3f09c1e5d2f8a6b3c4d0b8a7c2e41d5"}}), true, ""},
        {"empty device id", identity({{"deviceId", ""}}), false, "Failed to initialize connection: invalidDeviceId"},
        {"device id with a newline", identity({{"deviceId", "abc\nRejecting identity"}}), false,
         "Failed to initialize connection: invalidDeviceId"},
        {"device id of 257 bytes", identity({{"deviceId", std::string(257, 'a')}}), false,
         "Failed to initialize connection: invalidDeviceId"},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        auto results = clients(1, c.line, 5000ms, false, true);
        const auto& result = results.front();
        if (c.accepted) {
            EXPECT_TRUE(startsTls(result)) << c.what << ": no TLS hello";
        } else {
            EXPECT_TRUE(result.ended) << c.what << ": not closed";
            EXPECT_TRUE(result.received.empty()) << c.what << ": got " << result.received.size() << " bytes";
            if (!c.logged.empty()) {
                EXPECT_TRUE(logs.contains("network", c.logged)) << c.what;
            }
        }
    }
    ASSERT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 0; }));
    EXPECT_TRUE(delegate_->links.empty());
}

TEST_F(LanListenerTest, APeerThatVanishesMidWriteCostsNoSignal) {
    // With SIGPIPE at its default, a write to a reset stream without MSG_NOSIGNAL ends us.
    auto previous = std::signal(SIGPIPE, SIG_DFL);
    createProvider();
    startServices();
    auto peer = makeConfiguration();
    const auto line = identityDatagram(*peer, {});
    for (int i = 0; i < 5; ++i) clients(4, line, 200ms, true);
    EXPECT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 0; }));
    std::signal(SIGPIPE, previous);
}

TEST_F(LanListenerTest, AtMost32LinksAreSetUpAtOnceAndEachHasADeadline) {
    ScopedLimits limits;
    Connection::limits().identityDeadline = 2500ms;
    Connection::limits().openDeadline = 2500ms;
    LogCapture logs;
    createProvider();
    startServices();
    const auto sources = morePeerAddresses(10);

    // 40 streams that say nothing: 8 are closed at once, the rest when their time is up.
    auto results = clients(40, "", 5000ms, false, false, sources);
    std::size_t early = 0, atDeadline = 0;
    for (const auto& result : results) {
        ASSERT_TRUE(result.ended);
        if (result.endedAfter < 1500ms) {
            ++early;
        } else if (result.endedAfter < 4500ms) {
            ++atDeadline;
        }
    }
    EXPECT_EQ(early, 8u);
    EXPECT_EQ(atDeadline, ConnectionProvider::maxPendingAcceptedConnections);
    EXPECT_TRUE(logs.contains("network", "Too many links being set up, closing connection from 10.77.0.1"));
    EXPECT_TRUE(logs.contains("network", "did not identify itself within 2500 ms - closing"));

    // A stream that identifies itself and then stays silent in the TLS handshake is closed at
    // the Open deadline.
    auto peer = makeConfiguration();
    auto identified = clients(1, identityDatagram(*peer, {}), 5000ms);
    EXPECT_TRUE(identified.front().ended);
    EXPECT_TRUE(startsTls(identified.front()));
    EXPECT_TRUE(logs.contains("network", "did not open within 2500 ms"));

    // The room is free again.
    auto again = clients(1, "", 1000ms);
    EXPECT_FALSE(again.front().ended);
    EXPECT_TRUE(runUntil([&] { return provider_->pendingConnectionCount() == 0; }, 5s));
}

// One address floods both directions while an honest peer on another address links: 64
// streams that connect and say nothing (reopened as soon as they are closed), and 2000 forged
// announcements a second, each with a new device id, that point at six listeners of that
// address which accept and never answer. The flood holds at most four links being set up in
// each direction, silent ones go at the identity deadline, no more than 256 of its datagrams
// a second are read, and the peer links as if nothing were happening.
TEST_F(LanListenerTest, AFloodFromOneAddressHoldsFourSlotsEachWayAndAPeerStillLinks) {
    ScopedLimits limits;
    Connection::limits().identityDeadline = 500ms;
    LogCapture logs(LogLevel::notice);  // the debug lines of thousands of streams are not looked at
    createProvider();
    startServices();
    const std::string hostile = "10.77.0.66";
    ASSERT_TRUE(addAddress(peerHost(), hostile));
    std::vector<std::unique_ptr<TcpCatcher>> sinks;
    for (std::uint16_t port = 1750; port < 1756; ++port) {
        sinks.push_back(std::make_unique<TcpCatcher>(peerHost(), port, hostile));
        ASSERT_TRUE(sinks.back()->listening());
    }
    auto forger = makeConfiguration();
    SilentStreams streams(peerHost(), hostile, hostAddress(), provider_->tcpListeningPort(), 64);
    DatagramFlood flood(peerHost(), hostile, hostAddress(), ConnectionProvider::udpPort, [&](std::size_t n) {
        return identityDatagram(*forger, {{"deviceId", "forged-" + std::to_string(n)},
                                          {"tcpPort", 1750 + static_cast<int>(n % 6)}});
    }, 2000);
    ASSERT_TRUE(runUntil([&] { return streams.connects() > 64 && flood.sent() > 100; }));

    peers_.push_back(startPeer());
    auto& peer = *peers_.back();
    std::size_t peak = 0;
    // The peer's one announcement may drown in the flood (a datagram among thousands); we
    // announce every second, as the program's LAN-recovery timer does, and the peer dials us
    // through the flood of streams.
    auto lastAnnouncement = std::chrono::steady_clock::now();
    ASSERT_TRUE(runUntil([&] {
        peak = std::max(peak, provider_->pendingConnectionCount(hostile));
        if (std::chrono::steady_clock::now() - lastAnnouncement >= 1s) {
            lastAnnouncement = std::chrono::steady_clock::now();
            provider_->broadcastAnnouncement();
        }
        return !delegate_->links.empty() && !peer.delegate->links.empty();
    }, 30s)) << "heard the peer: " << delegate_->wasAsked(peer.config->hostDeviceId())
             << ", links being set up with it: " << provider_->pendingConnectionCount(peerAddress());
    // And on under attack until silent links of both kinds met their deadline.
    auto sinkEnds = [&] {
        std::size_t ended = 0;
        for (const auto& sink : sinks) {
            for (const auto& stream : sink->streams()) ended += stream.ended;
        }
        return ended;
    };
    // A silent stream we accepted has no id in its description; one we dialled has the forged one.
    auto deadlineMet = [&](const std::string& part) {
        const auto records = logs.records();
        return std::any_of(records.begin(), records.end(), [&](const LogRecord& record) {
            return record.message.find("did not identify itself within 500 ms - closing") != std::string::npos &&
                   record.message.find("<Connection:" + hostile + ":") != std::string::npos &&
                   record.message.find(part) != std::string::npos;
        });
    };
    ASSERT_TRUE(runUntil([&] {
        peak = std::max(peak, provider_->pendingConnectionCount(hostile));
        return sinkEnds() >= 8 && deadlineMet("::>") && deadlineMet(":forged-");
    }, 30s));
    EXPECT_LE(peak, 2 * ConnectionProvider::maxPendingConnectionsPerAddress);
    EXPECT_EQ(delegate_->links.front()->identity()->getDeviceId().value(), peer.config->hostDeviceId());
    EXPECT_EQ(delegate_->links.front()->state(), Connection::State::Open);
    EXPECT_TRUE(logs.contains("network", "Too many links being set up with that address, closing connection from " +
                                             hostile));
    EXPECT_TRUE(logs.contains("network", "Too many links being set up with " + hostile + ", not answering forged-"));
    EXPECT_TRUE(logs.contains("network", "More than 256 datagrams a second from " + hostile + ": the rest go unread"));
    // Every dial to the flood's listeners was one of the bounded few.
    std::size_t dialled = 0;
    for (const auto& sink : sinks) dialled += sink->streams().size();
    EXPECT_GT(dialled, 0u);
    EXPECT_LT(dialled, flood.sent() / 10);
}

TEST_F(LanListenerTest, ALinkThatOpensWithoutADelegateIsClosed) {
    LogCapture logs;
    createProvider();
    startServices();
    // The peer has no delegate: it ignores our announcement, but accepts our link and then
    // has nobody to give it to.
    peers_.push_back(startPeer(false));
    auto& peer = *peers_.back();
    provider_->broadcastAnnouncement();  // in case ours went out before the peer listened
    ASSERT_TRUE(runUntil([&] { return logs.contains("network", "No connection provider delegate to take new connection - closing"); }));
    ASSERT_TRUE(runUntil([&] {
        return peer.provider->pendingConnectionCount() == 0 && provider_->pendingConnectionCount() == 0;
    }));
    // Ours may have opened for a moment before the peer closed it; it does not stay.
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(delegate_->links.begin(), delegate_->links.end(),
                           [](const auto& link) { return link->state() == Connection::State::Closed; });
    }));
    EXPECT_TRUE(peer.delegate->asked.empty());
}

}  // namespace
}  // namespace orbilane::testing
