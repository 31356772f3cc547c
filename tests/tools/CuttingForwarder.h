#pragma once
// A peer that leaves the moment an answer reaches it, as seen from the wire: forwards each
// connection accepted on a loopback port to a target port on loopback, and once armed, passes
// the next bytes the target sends on and then closes both ends at once. Those bytes (a TLS
// record, say) reach the peer whole; the target sees the connection end right after its write,
// as a hostile phone that closes its link as soon as a line arrives. Loopback only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orbilane::testing {

class CuttingForwarder {
public:
    explicit CuttingForwarder(std::uint16_t targetPort) : target_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof(address);
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            if (listener_ >= 0) ::close(listener_);
            listener_ = -1;
            return;
        }
        port_ = ntohs(address.sin_port);
        accepting_ = std::thread([this] { acceptLoop(); });
    }
    ~CuttingForwarder() {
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
        for (int fd : open_) ::close(fd);
    }
    CuttingForwarder(const CuttingForwarder&) = delete;
    CuttingForwarder& operator=(const CuttingForwarder&) = delete;

    // The loopback port to connect to; 0 when it could not listen.
    std::uint16_t port() const { return port_; }
    // The next bytes the target sends, on any connection, are the last that one carries.
    void cutAfterNextAnswer() { armed_ = true; }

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
            const sockaddr_in address = loopback(target_);
            if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
                ::close(client);
                if (server >= 0) ::close(server);
                continue;
            }
            std::lock_guard lock(mutex_);
            open_.push_back(client);
            open_.push_back(server);
            pipes_.emplace_back([this, client, server] { relay(client, server); });
        }
    }

    void relay(int client, int server) {
        char buffer[65536];
        pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        bool done = false;
        while (!done && ::poll(fds, 2, -1) >= 0) {
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const auto n = ::read(fds[i].fd, buffer, sizeof(buffer));
                if (n <= 0) {
                    done = true;
                    break;
                }
                const int out = fds[1 - i].fd;
                for (ssize_t sent = 0; sent < n && !done;) {
                    const auto w = ::write(out, buffer + sent, static_cast<std::size_t>(n - sent));
                    if (w <= 0) done = true;
                    sent += w;
                }
                // The answer is through: the peer goes at once.
                if (fds[i].fd == server && armed_.exchange(false)) done = true;
            }
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }

    const std::uint16_t target_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> armed_{false};
    std::thread accepting_;
    std::mutex mutex_;
    std::vector<int> open_;
    std::vector<std::thread> pipes_;
};

}  // namespace orbilane::testing
