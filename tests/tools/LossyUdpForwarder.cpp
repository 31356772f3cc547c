#include "LossyUdpForwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <random>
#include <vector>

namespace orbilane::testing {

LossyUdpForwarder::LossyUdpForwarder(std::uint16_t targetPort, Schedule schedule)
    : target_(targetPort), schedule_(std::move(schedule)) {
    socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buffer = 4 << 20;
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { run(); });
}

LossyUdpForwarder::~LossyUdpForwarder() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(socket_);
    ::close(wake_);
}

void LossyUdpForwarder::setSchedule(Schedule schedule) {
    std::lock_guard lock(mutex_);
    schedule_ = std::move(schedule);
}

void LossyUdpForwarder::run() {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(target_);
    ::inet_pton(AF_INET, "127.0.0.1", &target.sin_addr);
    const auto forward = [&](const std::vector<std::uint8_t>& datagram) {
        ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&target), sizeof target);
        ++forwarded_;
    };
    std::uint32_t seed = 0;
    std::mt19937 random;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    std::optional<std::vector<std::uint8_t>> heldBack;
    std::vector<std::uint8_t> buffer(65536);
    for (std::size_t number = 0;;) {
        pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const ssize_t got = ::recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got < 0) continue;
        ++received_;
        Schedule schedule;
        {
            std::lock_guard lock(mutex_);
            schedule = schedule_;
        }
        if (schedule.seed != seed) {
            seed = schedule.seed;
            random.seed(seed);
        }
        std::vector<std::uint8_t> datagram(buffer.begin(), buffer.begin() + got);
        const std::size_t running = number++;
        const double roll = chance(random);
        if (schedule.dropNumbers.count(running) != 0 || roll < schedule.dropRate) {
            ++dropped_;
            continue;
        }
        if (!heldBack && chance(random) < schedule.reorderRate) {
            ++reordered_;
            heldBack = std::move(datagram);
            continue;
        }
        forward(datagram);
        if (chance(random) < schedule.duplicateRate) {
            ++duplicated_;
            forward(datagram);
        }
        if (heldBack) {
            forward(*heldBack);
            heldBack.reset();
        }
    }
}

}  // namespace orbilane::testing
