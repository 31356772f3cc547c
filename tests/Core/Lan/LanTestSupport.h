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

// An IPv4 address with port, as the socket calls take it.
inline sockaddr_in ipv4Address(const std::string& address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    if (!address.empty()) ::inet_pton(AF_INET, address.c_str(), &result.sin_addr);
    return result;
}

// Gives a host one more address on its interface (<address>/24): another source for the
// streams and datagrams a test sends from it.
inline bool addAddress(const Netns& host, const std::string& address) {
    return host.exec({"ip", "addr", "add", address + "/24", "dev", NetnsNetwork::interfaceName}).ok();
}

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

// Streams from one address of a host that connect and say nothing, `count` of them at all
// times: each one the other side closes is opened again at once, until destroyed.
class SilentStreams {
public:
    SilentStreams(const Netns& host, const std::string& from, const std::string& to, std::uint16_t port, int count) {
        thread_ = host.thread([this, from, to, port, count] {
            std::vector<int> sockets(static_cast<std::size_t>(count), -1);
            while (!stop_) {
                for (auto& s : sockets) {
                    if (s >= 0) continue;
                    s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in local = ipv4Address(from, 0);
                    sockaddr_in remote = ipv4Address(to, port);
                    if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                        ::connect(s, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
                        ::close(s);
                        s = -1;
                        continue;
                    }
                    ++connects_;
                }
                std::vector<pollfd> fds;
                for (int s : sockets) {
                    if (s >= 0) fds.push_back({s, POLLIN, 0});
                }
                if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
                for (const auto& fd : fds) {
                    if (!fd.revents) continue;
                    char buffer[4096];
                    if (::recv(fd.fd, buffer, sizeof buffer, 0) > 0) continue;
                    ++ends_;
                    ::close(fd.fd);
                    *std::find(sockets.begin(), sockets.end(), fd.fd) = -1;
                }
            }
            for (int s : sockets) {
                if (s >= 0) ::close(s);
            }
        });
    }
    ~SilentStreams() {
        stop_ = true;
        thread_.join();
    }
    SilentStreams(const SilentStreams&) = delete;
    SilentStreams& operator=(const SilentStreams&) = delete;

    // Streams connected so far, and those the other side ended.
    std::size_t connects() const { return connects_; }
    std::size_t ends() const { return ends_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> connects_{0};
    std::atomic<std::size_t> ends_{0};
};

// Datagrams from one address of a host to `to`:1716, as fast as `perSecond` allows, each made
// by `make` from its running number, until destroyed.
class DatagramFlood {
public:
    DatagramFlood(const Netns& host, const std::string& from, const std::string& to,
                  std::function<std::string(std::size_t)> make, std::size_t perSecond) {
        thread_ = host.thread([this, from, to, make = std::move(make), perSecond] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local = ipv4Address(from, 0);
            ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
            const sockaddr_in remote = ipv4Address(to, ConnectionProvider::udpPort);
            constexpr std::size_t burst = 50;
            const auto pause = std::chrono::microseconds(1000000 * burst / std::max<std::size_t>(perSecond, 1));
            while (!stop_) {
                for (std::size_t i = 0; i < burst; ++i) {
                    const std::string bytes = make(sent_);
                    if (::sendto(s, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&remote),
                                 sizeof remote) > 0) {
                        ++sent_;
                    }
                }
                std::this_thread::sleep_for(pause);
            }
            ::close(s);
        });
    }
    ~DatagramFlood() {
        stop_ = true;
        thread_.join();
    }
    DatagramFlood(const DatagramFlood&) = delete;
    DatagramFlood& operator=(const DatagramFlood&) = delete;

    std::size_t sent() const { return sent_; }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> sent_{0};
};

// A TCP listener in a host that accepts streams and keeps what each sends, without answering.
class TcpCatcher {
public:
    struct Stream {
        std::string peer;  // "a.b.c.d:port"
        std::string bytes;
        bool ended = false;
    };

    TcpCatcher(const Netns& host, std::uint16_t port, const std::string& bindAddress = "0.0.0.0") {
        std::atomic<int> ready{0};
        thread_ = host.thread([this, port, bindAddress, &ready] {
            const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int on = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            ::inet_pton(AF_INET, bindAddress.c_str(), &address.sin_addr);
            listening_ = ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                         ::listen(listener, 64) == 0;
            ready = 1;
            std::vector<std::pair<int, std::size_t>> clients;  // descriptor, index in streams_
            while (!stop_) {
                std::vector<pollfd> fds{{listener, POLLIN, 0}};
                for (const auto& client : clients) fds.push_back({client.first, POLLIN, 0});
                if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
                if (fds[0].revents & POLLIN) {
                    sockaddr_in from{};
                    socklen_t length = sizeof from;
                    const int c = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &length, SOCK_CLOEXEC);
                    if (c >= 0) {
                        char text[INET_ADDRSTRLEN] = {};
                        ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                        std::lock_guard lock(mutex_);
                        streams_.push_back({std::string(text) + ":" + std::to_string(ntohs(from.sin_port)), {}, false});
                        clients.emplace_back(c, streams_.size() - 1);
                    }
                }
                for (std::size_t i = 1; i < fds.size(); ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                    auto& client = clients[i - 1];
                    char buffer[4096];
                    const auto n = ::recv(client.first, buffer, sizeof buffer, 0);
                    std::lock_guard lock(mutex_);
                    if (n > 0) {
                        streams_[client.second].bytes.append(buffer, static_cast<std::size_t>(n));
                    } else {
                        streams_[client.second].ended = true;
                        ::close(client.first);
                        client.first = -1;
                    }
                }
                std::erase_if(clients, [](const auto& client) { return client.first < 0; });
            }
            for (const auto& client : clients) ::close(client.first);
            ::close(listener);
        });
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~TcpCatcher() {
        stop_ = true;
        thread_.join();
    }
    TcpCatcher(const TcpCatcher&) = delete;
    TcpCatcher& operator=(const TcpCatcher&) = delete;

    bool listening() const { return listening_; }
    std::vector<Stream> streams() const {
        std::lock_guard lock(mutex_);
        return streams_;
    }
    // The first line of the first stream that has one.
    std::optional<DataPacket> firstPacket() const {
        for (const auto& stream : streams()) {
            const auto end = stream.bytes.find('\n');
            if (end != std::string::npos) return DataPacket::fromData(std::string_view(stream.bytes).substr(0, end));
        }
        return std::nullopt;
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> listening_{false};
    mutable std::mutex mutex_;
    std::vector<Stream> streams_;
};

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
