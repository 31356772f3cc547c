#include "Core/Utils/NetworkUtils.h"
#include "Platform/Log.h"
#include "RemoteDisplay/DatagramPort.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>

namespace orbilane {
namespace {

class UdpDatagramPort final : public DatagramPort {
public:
    explicit UdpDatagramPort(int fd) : fd_(fd) {}
    ~UdpDatagramPort() override { ::close(fd_); }

    SendResult send(std::span<const Datagram* const> batch) override {
        SendResult result;
        if (closed_.load()) {
            result.error = EBADF;
            return result;
        }
        std::array<mmsghdr, 16> messages{};
        std::array<iovec, 16> vectors{};
        while (result.sent < batch.size()) {
            const std::size_t count = std::min(batch.size() - result.sent, messages.size());
            for (std::size_t i = 0; i < count; ++i) {
                const Datagram& datagram = *batch[result.sent + i];
                vectors[i] = {const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
                messages[i] = {};
                messages[i].msg_hdr.msg_iov = &vectors[i];
                messages[i].msg_hdr.msg_iovlen = 1;
            }
            const int sent = ::sendmmsg(fd_, messages.data(), static_cast<unsigned>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                result.error = (errno == EWOULDBLOCK) ? EAGAIN : errno;
                return result;
            }
            result.sent += static_cast<std::size_t>(sent);
        }
        return result;
    }

    bool waitWritable(std::chrono::milliseconds timeout) override {
        if (closed_.load()) return true;  // the next send reports it
        pollfd fd{fd_, POLLOUT, 0};
        return ::poll(&fd, 1, static_cast<int>(timeout.count())) > 0;
    }

    void close() override { closed_.store(true); }

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::shared_ptr<DatagramPort> makeUdpDatagramPort(const std::string& host, std::uint16_t port) {
    const auto address = NetworkUtils::createSocketAddress(host, port);
    if (!address) {
        Logger::services().error("Display UDP stream failed: {} is not a numeric address", host);
        return nullptr;
    }
    const int family = address->family();
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Logger::services().error("Display UDP stream failed: {}", std::strerror(errno));
        return nullptr;
    }
    // Interactive video: DSCP AF41 and a higher queueing priority.
    const int tos = 0x88;
    if (family == AF_INET) {
        ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
    }
    const int priority = 5;
    ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority);
    const int sendBuffer = 1 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    if (::connect(fd, address->sockaddrPointer(), address->size()) != 0) {
        Logger::services().error("Display UDP stream failed: {}", std::strerror(errno));
        ::close(fd);
        return nullptr;
    }
    Logger::services().info("Display UDP stream ready to {}:{}", host, port);
    return std::make_shared<UdpDatagramPort>(fd);
}

}  // namespace orbilane
