#pragma once
// Pieces for tests of the LAN transport: a provider in host 0 of a private two-host network
// (the test thread sits inside host 0), a recording delegate, and raw UDP and TCP peers that
// run on threads inside either host.

#include "Core/Lan/ConnectionProvider.h"
#include "FakeNetworkPathMonitor.h"
#include "Core/Link/LinkTestSupport.h"
#include "LogCapture.h"
#include "ManualMainQueue.h"
#include "Netns.h"
#include "RawLanTraffic.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {

// The device manager's part, on the main thread: answers false for the host itself and for
// devices that already have a link from this provider; takes every Open link.
struct FakeProviderDelegate : ConnectionProviderDelegate {
    explicit FakeProviderDelegate(std::string hostId) : hostId(std::move(hostId)) {}

    std::string hostId;
    std::set<std::string> linked;
    bool answer = true;
    std::vector<std::string> asked;
    std::vector<std::shared_ptr<Connection>> links;
    std::vector<std::shared_ptr<RecordingDelegate>> recorders;

    bool isNewConnectionNeeded(const ConnectionProvider&, const std::string& deviceId) override {
        asked.push_back(deviceId);
        return answer && deviceId != hostId && !linked.count(deviceId);
    }
    void connectionProviderDidCreateConnection(const ConnectionProvider&,
                                               const std::shared_ptr<Connection>& connection) override {
        auto recorder = std::make_shared<RecordingDelegate>();
        connection->setDelegate(recorder);
        connection->setPairingDelegate(recorder);
        links.push_back(connection);
        recorders.push_back(recorder);
        if (auto identity = connection->identity()) {
            if (auto id = identity->getDeviceId()) linked.insert(id.value());
        }
    }
    bool wasAsked(const std::string& id) const { return std::find(asked.begin(), asked.end(), id) != asked.end(); }
};

// Datagrams that reach one UDP port in a host, with their senders, until destroyed.
class UdpReceiver {
public:
    struct Datagram {
        std::string bytes;
        std::string sender;  // "a.b.c.d:port"
    };

    UdpReceiver(const Netns& host, const std::string& bindAddress, std::uint16_t port) {
        std::atomic<int> ready{0};
        thread_ = host.thread([this, bindAddress, port, &ready] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr);
            bound_ = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ready = 1;
            while (!stop_) {
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                char buffer[70000];
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const auto n = ::recvfrom(s, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
                if (n < 0) continue;
                char text[INET_ADDRSTRLEN] = {};
                ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                std::lock_guard lock(mutex_);
                datagrams_.push_back({std::string(buffer, static_cast<std::size_t>(n)),
                                      std::string(text) + ":" + std::to_string(ntohs(from.sin_port))});
            }
            ::close(s);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~UdpReceiver() {
        stop_ = true;
        thread_.join();
    }
    UdpReceiver(const UdpReceiver&) = delete;
    UdpReceiver& operator=(const UdpReceiver&) = delete;

    bool bound() const { return bound_; }
    std::vector<Datagram> datagrams() const {
        std::lock_guard lock(mutex_);
        return datagrams_;
    }
    std::size_t count() const { return datagrams().size(); }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> bound_{false};
    mutable std::mutex mutex_;
    std::vector<Datagram> datagrams_;
};

// One datagram from a host (from an ephemeral port unless `fromPort` is given, from the
// host's own address unless `fromAddress` is).
inline bool sendDatagram(const Netns& host, const std::string& to, std::uint16_t port, const std::string& bytes,
                         std::uint16_t fromPort = 0, const std::string& fromAddress = {}) {
    bool ok = false;
    host.run([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
        if (fromPort || !fromAddress.empty()) {
            sockaddr_in local = ipv4Address(fromAddress, fromPort);
            ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
        ok = ::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address) ==
             static_cast<ssize_t>(bytes.size());
        ::close(s);
    });
    return ok;
}

// An identity datagram of a peer with its own configuration: its identity packet with
// "tcpPort" and whatever else the test sets, serialised as on the wire.
inline std::string identityDatagram(const Configuration& peer, Json extra) {
    return DataPacket::identityPacket(std::move(extra), peer).serialize().value();
}

// Host 0 of a two-host network runs the provider; the test thread stays inside host 0 and is
// the main thread of a virtual-time main queue.
class LanProviderFixture : public ::testing::Test {
protected:
    void SetUp() override {
        net_ = NetnsNetwork::create(2);
        if (!net_) GTEST_SKIP() << "network namespaces are not available here";
        inside_ = std::make_unique<ScopedNetns>(net_->host(0));
        queue_ = std::make_shared<ManualMainQueue>();
        scopedQueue_ = std::make_unique<ScopedMainQueue>(queue_);
        config_ = makeConfiguration();
        monitor_ = std::make_shared<FakeNetworkPathMonitor>();
        delegate_ = std::make_shared<FakeProviderDelegate>(config_->hostDeviceId());
    }

    void TearDown() override {
        if (provider_) provider_->dispose();
        provider_.reset();
        if (queue_) queue_->runPending();
        scopedQueue_.reset();
        inside_.reset();
    }

    ConnectionProvider::Environment environment() {
        ConnectionProvider::Environment env;
        env.makePathMonitor = [monitor = monitor_](asio::io_context&) { return monitor; };
        env.pingLocalNetwork = [this] { ++pings_; };
        env.startMdns = [this](MDNSDiscoveryProvider&, std::uint16_t port) { mdnsStarts_.push_back(port); };
        return env;
    }

    void createProvider() { createProvider(environment()); }
    void createProvider(ConnectionProvider::Environment env) {
        provider_ = ConnectionProvider::create(config_, std::move(env));
        provider_->setDelegate(delegate_);
    }
    // start() and a first usable path: the services open.
    void startServices() {
        provider_->start();
        ASSERT_TRUE(monitor_->deliverSatisfied());
        queue_->runPending();
        ASSERT_TRUE(provider_->isStarted());
    }

    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        return queue_->runUntil(predicate, timeout);
    }
    // Runs the main queue for a while in real time (for "nothing happens" checks).
    void runFor(std::chrono::milliseconds duration) {
        queue_->runUntil([] { return false; }, duration);
    }

    const Netns& peerHost() const { return net_->host(1); }
    // Gives host 1 `count` more addresses, 10.77.0.100 on: sources none of which meets a bound
    // per address.
    std::vector<std::string> morePeerAddresses(int count) {
        std::vector<std::string> added;
        for (int i = 0; i < count; ++i) {
            added.push_back("10.77.0." + std::to_string(100 + i));
            EXPECT_TRUE(addAddress(peerHost(), added.back()));
        }
        return added;
    }
    std::string hostAddress() const { return net_->address(0); }
    std::string peerAddress() const { return net_->address(1); }

    std::unique_ptr<NetnsNetwork> net_;
    std::unique_ptr<ScopedNetns> inside_;
    std::shared_ptr<ManualMainQueue> queue_;
    std::unique_ptr<ScopedMainQueue> scopedQueue_;
    std::shared_ptr<Configuration> config_;
    std::shared_ptr<FakeNetworkPathMonitor> monitor_;
    std::shared_ptr<FakeProviderDelegate> delegate_;
    std::shared_ptr<ConnectionProvider> provider_;
    int pings_ = 0;
    std::vector<std::uint16_t> mdnsStarts_;
};

}  // namespace orbilane::testing
