#pragma once
// Forwards TCP connections accepted on a port of one network namespace to a port on this
// process's own loopback: the test sshd (127.0.0.1 of the test namespace) reached from a
// private host's address. The listening socket is made inside `from`; the onward connections
// from the calling namespace. Stops and closes everything when destroyed.
//
// Without a namespace it listens on a free port of this process's loopback. Armed with
// cutAfterNextAnswer(), it passes the next bytes the target sends on and then closes both ends
// of that connection at once: the peer has them whole (a TLS record, say), and the target sees
// the link end right after its write, as from a hostile phone that closes its link as soon as
// a line arrives.

#include "Netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace orbilane::testing {

class TcpForwarder {
public:
    TcpForwarder(const Netns& from, std::uint16_t listenPort, std::uint16_t loopbackPort) : target_(loopbackPort) {
        from.run([&] {
            listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const int yes = 1;
            ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(listenPort);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
                ::listen(listener_, 64) != 0) {
                ::close(listener_);
                listener_ = -1;
            }
        });
        if (listener_ >= 0) accepting_ = std::thread([this] { acceptLoop(); });
    }
    ~TcpForwarder() {
        stopping_ = true;
        if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
        if (accepting_.joinable()) accepting_.join();
        if (listener_ >= 0) ::close(listener_);
        std::vector<std::thread> pipes;
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
            pipes.swap(pipes_);
        }
        for (auto& pipe : pipes) pipe.join();
        std::lock_guard lock(mutex_);
        for (int fd : open_) ::close(fd);
    }
    explicit TcpForwarder(std::uint16_t loopbackPort) : target_(loopbackPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (listener_ >= 0) ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    bool listening() const { return listener_ >= 0; }
    // The loopback port of a forwarder made without a namespace.
    std::uint16_t port() const { return port_; }
    // The next bytes the target sends, on any connection, are the last that connection carries.
    void cutAfterNextAnswer() { armed_ = true; }
    // The local ports of the onward connections made so far, as the target sees them.
    std::vector<std::uint16_t> onwardPorts() {
        std::lock_guard lock(mutex_);
        return onwardPorts_;
    }

private:
    static sockaddr_in loopback(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd ready{listener_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address = loopback(target_);
            if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            sockaddr_in local{};
            socklen_t localSize = sizeof(local);
            ::getsockname(server, reinterpret_cast<sockaddr*>(&local), &localSize);
            std::lock_guard lock(mutex_);
            onwardPorts_.push_back(ntohs(local.sin_port));
            open_.push_back(client);
            open_.push_back(server);
            pipes_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    void relay(int a, int b) {
        char buffer[65536];
        pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        for (;;) {
            if (::poll(fds, 2, -1) < 0) break;
            bool done = false;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    done = true;
                    break;
                }
                const int out = fds[1 - i].fd;
                for (ssize_t sent = 0; sent < n;) {
                    const auto w = ::write(out, buffer + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    sent += w;
                }
                // The answer is through: the peer goes at once.
                if (!done && fds[i].fd == b && armed_.exchange(false)) done = true;
            }
            if (done) break;
        }
        ::shutdown(a, SHUT_RDWR);
        ::shutdown(b, SHUT_RDWR);
    }

    const std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> armed_{false};
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::uint16_t> onwardPorts_;
    std::vector<std::thread> pipes_;
};

}  // namespace orbilane::testing
