#pragma once
// Raw traffic from a host of a private network (Netns.h), for tests and benchmarks that play
// what our transport meets on a LAN: streams that connect and say nothing, floods of
// datagrams, listeners that accept and never answer. Each runs on a thread inside its host
// until destroyed.

#include "Core/Packets/DataPacket.h"
#include "Netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orbilane::testing {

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

// Streams from one address of a host that connect and say nothing, `count` of them at all
// times: those the other side closed are opened again every 10 ms, until destroyed.
class SilentStreams {
public:
    SilentStreams(const Netns& host, const std::string& from, const std::string& to, std::uint16_t port, int count) {
        thread_ = host.thread([this, from, to, port, count] {
            std::vector<int> sockets(static_cast<std::size_t>(count), -1);
            auto lastRound = std::chrono::steady_clock::time_point();
            while (!stop_) {
                const auto now = std::chrono::steady_clock::now();
                const bool reopen = now - lastRound >= std::chrono::milliseconds(10);
                if (reopen) lastRound = now;
                for (auto& s : sockets) {
                    if (!reopen) break;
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

// Datagrams from one address of a host to `to`:`port`, `perSecond` of them (in bursts), each
// made by `make` from its running number, until destroyed.
class DatagramFlood {
public:
    DatagramFlood(const Netns& host, const std::string& from, const std::string& to, std::uint16_t port,
                  std::function<std::string(std::size_t)> make, std::size_t perSecond) {
        thread_ = host.thread([this, from, to, port, make = std::move(make), perSecond] {
            const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in local = ipv4Address(from, 0);
            ::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
            const sockaddr_in remote = ipv4Address(to, port);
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

}  // namespace orbilane::testing
