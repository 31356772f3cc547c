#pragma once
// Bounds what a burst of packets from one device does on the desktop (notifications shown, the
// clipboard written). Per key (a device and a kind), `allowance` actions run at once and the
// allowance comes back at one per `spacing`; past it the latest action waits for the next
// spacing, replacing the one that waited before it, which never runs. So a flood costs at
// most one action per spacing past the allowance, actions keep their order, and the latest of
// a burst always runs. Main thread.

#include "Platform/MainQueue.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orbilane {

class BurstLimiter {
public:
    struct Limits {
        std::size_t allowance = 1;
        std::chrono::milliseconds spacing{1000};
    };
    // `late`: the action waited past the allowance (a notification may then take the place of
    // the burst's earlier one).
    using Action = std::function<void(bool late)>;

    BurstLimiter(std::shared_ptr<MainQueue> queue, Limits limits);
    ~BurstLimiter();
    BurstLimiter(const BurstLimiter&) = delete;
    BurstLimiter& operator=(const BurstLimiter&) = delete;

    // Runs `action` now, or later in place of what waits for `key`.
    void offer(const std::string& key, Action action);
    // The same in two steps, for an action that would cost a copy to keep: true when it may
    // run now (its allowance is spent); else hand it to wait().
    bool admit(const std::string& key);
    void wait(const std::string& key, Action action);
    // An action of `key` waits.
    bool isWaiting(const std::string& key) const;

private:
    struct Entry {
        double tokens = 0;
        MainQueue::Clock::time_point refilled;
        MainQueue::Clock::time_point lastRun;
        Action waiting;
        std::shared_ptr<ScheduledCall> timer;
    };

    void refill(Entry& entry, MainQueue::Clock::time_point now) const;
    void runWaiting(const std::string& key);

    const std::shared_ptr<MainQueue> queue_;
    const Limits limits_;
    // One per device and kind that sent anything: devices are few.
    std::map<std::string, Entry> entries_;
};

}  // namespace orbilane
