// The LAN provider's lifecycle: the network services open on the first usable path, restart
// on later ones no sooner than 3 s after their last start, and what a missing listener stops.
// Time is virtual; the path is reported by hand.

#include "Core/Lan/LanTestSupport.h"

#include <sys/socket.h>

namespace orbilane::testing {
namespace {

using namespace std::chrono_literals;

std::size_t indexOf(const std::vector<LogRecord>& records, const std::string& text) {
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].message.find(text) != std::string::npos) return i;
    }
    return records.size();
}

// Takes TCP ports in host 0 the way another program would: a dual-stack listener each.
class PortSquatter {
public:
    PortSquatter(std::uint16_t first, std::uint16_t last) {
        for (std::uint32_t port = first; port <= last; ++port) {
            const int s = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int off = 0;
            ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            sockaddr_in6 address{};
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(static_cast<std::uint16_t>(port));
            address.sin6_addr = in6addr_any;
            if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(s, 1) == 0) {
                sockets_.push_back(s);
            } else {
                ::close(s);
            }
        }
    }
    ~PortSquatter() {
        for (int s : sockets_) ::close(s);
    }
    std::size_t count() const { return sockets_.size(); }

private:
    std::vector<int> sockets_;
};

class ConnectionProviderLifecycleTest : public LanProviderFixture {
protected:
    void SetUp() override {
        LanProviderFixture::SetUp();
        if (IsSkipped()) return;
        reachable_ = NotificationCenter::defaultCenter().addObserver(
            ConnectionProvider::networkBecameReachableNotification, [this](const Notification&) { ++reachableCount_; });
    }
    void TearDown() override {
        reachable_.reset();
        LanProviderFixture::TearDown();
    }

    ObserverToken reachable_;
    int reachableCount_ = 0;
};

TEST_F(ConnectionProviderLifecycleTest, TheFirstUsablePathOpensTheServicesInOrderAndAnnouncesTheHost) {
    LogCapture logs;
    UdpReceiver peer(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    ASSERT_TRUE(peer.bound());
    createProvider();
    provider_->start();
    queue_->runPending();
    EXPECT_EQ(monitor_->startCount(), 1);
    EXPECT_FALSE(provider_->isStarted());
    EXPECT_FALSE(provider_->hasUdpChannel());
    EXPECT_EQ(provider_->tcpListeningPort(), 0);

    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->runPending();
    EXPECT_TRUE(provider_->isStarted());
    EXPECT_TRUE(provider_->hasUdpChannel());
    EXPECT_TRUE(provider_->hasBroadcastChannel());
    EXPECT_EQ(provider_->tcpListeningPort(), 1716);
    ASSERT_NE(provider_->mdnsProvider(), nullptr);
    EXPECT_EQ(mdnsStarts_, std::vector<std::uint16_t>{1716});
    EXPECT_EQ(pings_, 1);
    EXPECT_EQ(reachableCount_, 1);
    EXPECT_EQ(provider_->lastStartTime(), queue_->now());

    auto records = logs.records();
    const auto udp = indexOf(records, "Main UDP socket ready on port 1716");
    const auto tcp = indexOf(records, "Listening for TCP connections on port 1716");
    const auto announce = indexOf(records, "Broadcasting self-announcement");
    const auto sent = indexOf(records, "Sent UDP broadcast to 1 interface(s)");
    EXPECT_LT(udp, tcp);
    EXPECT_LT(tcp, announce);
    EXPECT_LT(announce, sent);
    EXPECT_LT(sent, records.size());

    ASSERT_TRUE(waitWithoutMainQueue([&] { return peer.count() >= 1; }));
    const auto datagram = peer.datagrams().front();
    EXPECT_EQ(datagram.sender.substr(0, datagram.sender.find(':')), hostAddress());
    ASSERT_EQ(datagram.bytes.back(), '\n');
    auto packet = DataPacket::fromData(datagram.bytes);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->type, "kdeconnect.identity");
    EXPECT_EQ(packet->getDeviceId().value(), config_->hostDeviceId());
    EXPECT_EQ(packet->getProtocolVersion().value(), 8u);
    EXPECT_EQ(packet->getTCPPort().value(), 1716);
    EXPECT_EQ(packet->body["deviceName"], config_->hostDeviceName());
}

TEST_F(ConnectionProviderLifecycleTest, LaterUsablePathsRestartNoSoonerThanThreeSecondsAfterTheLastStart) {
    LogCapture logs;
    createProvider();
    startServices();
    const auto firstStart = queue_->now();

    // 1 s later: deferred by 2 s; the keep-alive notice goes out at once all the same.
    queue_->advance(1s);
    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->runPending();
    EXPECT_EQ(reachableCount_, 2);
    EXPECT_TRUE(logs.contains("network", "Network services recently started, delaying restart by 2.000000s"));
    EXPECT_EQ(mdnsStarts_.size(), 1u);
    queue_->advance(1999ms);
    EXPECT_EQ(mdnsStarts_.size(), 1u);
    queue_->advance(1ms);
    EXPECT_EQ(mdnsStarts_.size(), 2u);
    EXPECT_EQ(provider_->lastStartTime(), firstStart + 3s);
    EXPECT_TRUE(provider_->isStarted());
    EXPECT_EQ(provider_->tcpListeningPort(), 1716);  // the old listener was gone before the new bind

    // Two more within 3 s of that start: two deferred restarts, and both run.
    queue_->advance(500ms);
    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->advance(500ms);
    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->runPending();
    EXPECT_EQ(mdnsStarts_.size(), 2u);
    EXPECT_EQ(queue_->timerCount(), 2u);
    queue_->advance(2s);
    EXPECT_EQ(mdnsStarts_.size(), 4u);
    EXPECT_EQ(reachableCount_, 4);

    // 3 s after the last start or later: at once.
    logs.clear();
    queue_->advance(3s);
    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->runPending();
    EXPECT_EQ(mdnsStarts_.size(), 5u);
    EXPECT_TRUE(logs.contains("network", "Network change detected - restarting network services"));
    EXPECT_EQ(pings_, 5);

    // A path that is not usable closes nothing and posts nothing.
    ASSERT_TRUE(monitor_->deliverUnsatisfied());
    queue_->runPending();
    EXPECT_TRUE(logs.contains("network", "Network became unreachable"));
    EXPECT_TRUE(provider_->isStarted());
    EXPECT_TRUE(provider_->hasUdpChannel());
    EXPECT_EQ(provider_->tcpListeningPort(), 1716);
    EXPECT_EQ(reachableCount_, 5);
}

TEST_F(ConnectionProviderLifecycleTest, RestartAndStop) {
    createProvider();
    provider_->restart();  // before any usable path: nothing
    queue_->runPending();
    EXPECT_FALSE(provider_->isStarted());
    EXPECT_FALSE(provider_->hasUdpChannel());
    EXPECT_TRUE(mdnsStarts_.empty());

    startServices();
    queue_->advance(100ms);
    provider_->restart();  // no spacing for an explicit restart
    EXPECT_EQ(mdnsStarts_.size(), 2u);
    EXPECT_EQ(provider_->lastStartTime(), queue_->now());
    EXPECT_TRUE(provider_->isStarted());

    // A deferred restart that finds the services stopped does nothing; nor does an update
    // that was on its way when the watching stopped.
    queue_->advance(100ms);
    ASSERT_TRUE(monitor_->deliverSatisfied());
    queue_->runPending();
    ASSERT_TRUE(monitor_->deliverSatisfied());
    provider_->stop();
    EXPECT_TRUE(monitor_->isCancelled());
    EXPECT_FALSE(provider_->isStarted());
    EXPECT_FALSE(provider_->hasUdpChannel());
    EXPECT_EQ(provider_->tcpListeningPort(), 0);
    EXPECT_EQ(provider_->mdnsProvider(), nullptr);
    queue_->advance(5s);
    EXPECT_FALSE(provider_->isStarted());
    EXPECT_EQ(mdnsStarts_.size(), 2u);
}

TEST_F(ConnectionProviderLifecycleTest, ATakenPortMovesTheListenerToTheNextOneAndTheAnnouncementSaysSo) {
    PortSquatter squatter(1716, 1716);
    ASSERT_EQ(squatter.count(), 1u);
    UdpReceiver peer(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    createProvider();
    startServices();
    EXPECT_EQ(provider_->tcpListeningPort(), 1717);
    EXPECT_TRUE(provider_->hasUdpChannel());  // UDP 1716 is another protocol's port
    EXPECT_EQ(mdnsStarts_, std::vector<std::uint16_t>{1717});
    ASSERT_TRUE(waitWithoutMainQueue([&] { return peer.count() >= 1; }));
    EXPECT_EQ(DataPacket::fromData(peer.datagrams().front().bytes)->getTCPPort().value(), 1717);
}

TEST_F(ConnectionProviderLifecycleTest, WithEveryPortTakenNothingIsAnnouncedAndDiscoveryDoesNotStart) {
    PortSquatter squatter(1716, 1764);
    ASSERT_EQ(squatter.count(), 49u);
    LogCapture logs;
    UdpReceiver peer(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    UdpReceiver unicast(peerHost(), peerAddress(), ConnectionProvider::udpPort);
    // Even a known device in the ARP table gets nothing.
    auto env = environment();
    env.arpTable = [this]() -> Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> {
        return std::vector<NetworkUtils::ArpInfo>{{0, peerAddress(), std::string("2:0:0:0:0:1")}};
    };
    config_->deviceConfig("known")->setHwAddresses({"2:0:0:0:0:1"});
    createProvider(std::move(env));
    startServices();

    EXPECT_TRUE(logs.contains("network", "Failed to start TCP server on ports 1716-1764"));
    EXPECT_EQ(provider_->tcpListeningPort(), 0);
    EXPECT_EQ(provider_->mdnsProvider(), nullptr);
    EXPECT_TRUE(mdnsStarts_.empty());
    EXPECT_TRUE(logs.contains("network", "Cannot start mDNS: TCP server not ready"));
    EXPECT_TRUE(provider_->isStarted());  // started all the same; the next restart tries again

    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
    provider_->restart();
    EXPECT_EQ(provider_->mdnsProvider(), nullptr);
    runFor(300ms);
    EXPECT_EQ(pings_, 0);
    EXPECT_EQ(peer.count(), 0u);
    EXPECT_EQ(unicast.count(), 0u);
}

TEST_F(ConnectionProviderLifecycleTest, TheAnnouncementNotificationAnnouncesFromAnyThread) {
    UdpReceiver peer(peerHost(), "0.0.0.0", ConnectionProvider::udpPort);
    createProvider();
    // Not started: the notification sends nothing.
    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
    EXPECT_EQ(pings_, 0);

    startServices();
    ASSERT_TRUE(waitWithoutMainQueue([&] { return peer.count() == 1; }));
    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
    EXPECT_EQ(pings_, 2);
    // Posted elsewhere, it still announces from the main thread.
    std::thread([] {
        NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
    }).join();
    EXPECT_EQ(pings_, 2);
    queue_->runPending();
    EXPECT_EQ(pings_, 3);
    EXPECT_TRUE(waitWithoutMainQueue([&] { return peer.count() == 3; }));
}

}  // namespace
}  // namespace orbilane::testing
