#pragma once
// The ScheduledCall that the queue backends hand out: it owns the closure until the queue
// takes it to run or someone cancels it. Cancelling drops the closure at once, so what it
// captured is released even while the queue still holds the entry.

#include "Platform/MainQueue.h"

#include <cstdint>
#include <functional>
#include <mutex>

namespace orbilane {

class DelayedCall final : public ScheduledCall {
public:
    explicit DelayedCall(std::function<void()> fn) : fn_(std::move(fn)) {}

    void cancel() override;
    bool isPending() const override;

    // The closure, for the queue to run; empty when cancelled or already taken.
    std::function<void()> take();

private:
    mutable std::mutex mutex_;
    std::function<void()> fn_;
    bool pending_ = true;
};

// A timer-heap entry; the backends order them by due time, then by scheduling order.
struct DelayedEntry {
    MainQueue::Clock::time_point due;
    std::uint64_t sequence;
    std::shared_ptr<DelayedCall> call;

    // For std::priority_queue: the earliest entry on top.
    friend bool operator<(const DelayedEntry& a, const DelayedEntry& b) {
        if (a.due != b.due) return a.due > b.due;
        return a.sequence > b.sequence;
    }
};

}  // namespace orbilane
