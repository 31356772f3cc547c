#pragma once
// A lossy link for UDP tests: datagrams sent to its loopback port are forwarded to a target
// port on loopback, some dropped, some sent twice, some held back behind the next one, on a
// schedule fixed by a seed (and, for a drop the test wants at a known place, by running
// number). Forwards on a thread of its own until destroyed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>

namespace orbilane::testing {

class LossyUdpForwarder {
public:
    struct Schedule {
        std::uint32_t seed = 1;
        double dropRate = 0;       // of each datagram
        double duplicateRate = 0;  // sent twice in a row
        double reorderRate = 0;    // held back and sent after the next one
        std::set<std::size_t> dropNumbers;  // running numbers (from 0) always dropped
    };

    LossyUdpForwarder(std::uint16_t targetPort, Schedule schedule);
    ~LossyUdpForwarder();
    LossyUdpForwarder(const LossyUdpForwarder&) = delete;
    LossyUdpForwarder& operator=(const LossyUdpForwarder&) = delete;

    // Where senders send.
    std::uint16_t port() const { return port_; }
    // Changes the schedule for datagrams from now on.
    void setSchedule(Schedule schedule);

    std::size_t received() const { return received_.load(); }
    std::size_t forwarded() const { return forwarded_.load(); }
    std::size_t dropped() const { return dropped_.load(); }
    std::size_t duplicated() const { return duplicated_.load(); }
    std::size_t reordered() const { return reordered_.load(); }

private:
    void run();

    int socket_ = -1;
    int wake_ = -1;
    std::uint16_t port_ = 0;
    std::uint16_t target_ = 0;
    std::mutex mutex_;
    Schedule schedule_;
    std::atomic<std::size_t> received_{0};
    std::atomic<std::size_t> forwarded_{0};
    std::atomic<std::size_t> dropped_{0};
    std::atomic<std::size_t> duplicated_{0};
    std::atomic<std::size_t> reordered_{0};
    std::thread thread_;
};

}  // namespace orbilane::testing
