#pragma once
// The main queue of unit tests: time is virtual and moves only when the test says so, so a
// 25 s time-out runs at once and always in the same order. The thread that constructs the
// queue is its main thread and the only one that may run it; any thread may post.

#include "Platform/DelayedCall.h"
#include "Platform/MainQueue.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <thread>

namespace orbilane::testing {

class ManualMainQueue final : public MainQueue {
public:
    // Virtual time starts here rather than at the clock's epoch, so that `now() - delay`
    // stays meaningful in code under test.
    static constexpr Clock::time_point start = Clock::time_point(std::chrono::hours(1000));

    ManualMainQueue();
    ~ManualMainQueue() override;
    ManualMainQueue(const ManualMainQueue&) = delete;
    ManualMainQueue& operator=(const ManualMainQueue&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override;
    bool isMainThread() const override;
    Clock::time_point now() const override;

    // Runs queued calls and timers due now, and whatever those post, until nothing is left.
    // Virtual time stays put. Returns how many calls ran.
    std::size_t runPending();

    // Moves virtual time forward by `duration`. Each timer due within it runs at its due
    // time (now() reads that time while it runs), in due order and then scheduling order,
    // followed by what it posts. Returns how many calls ran.
    std::size_t advance(Duration duration);

    // Moves virtual time to the next pending timer and runs what is due then; false when no
    // timer is pending.
    bool advanceToNextTimer();

    // Runs calls as other threads post them, waiting in real time, until `predicate` holds
    // or `wallTimeout` passes; virtual time stays put. The predicate is checked after each
    // batch of calls and every few milliseconds, so it may read state that other threads
    // change without posting. Returns whether it held.
    bool runUntil(const std::function<bool()>& predicate,
                  std::chrono::milliseconds wallTimeout = std::chrono::seconds(10));

    // Posted calls not yet run.
    std::size_t queuedCount() const;
    // Timers neither run nor cancelled.
    std::size_t timerCount() const;
    std::optional<Clock::time_point> nextTimerDue() const;

private:
    struct Item {
        std::function<void()> fn;            // a posted call
        std::shared_ptr<DelayedCall> timer;  // or a timer that came due
    };

    void collectDueLocked();
    void dropCancelledLocked();
    std::size_t runLoop();

    const std::thread::id mainThread_;
    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<Item> ready_;
    std::priority_queue<DelayedEntry> timers_;
    std::uint64_t nextSequence_ = 0;
    Clock::time_point now_ = start;
};

// Installs a queue as MainQueue::main() for a scope and puts the previous one back.
class ScopedMainQueue {
public:
    explicit ScopedMainQueue(std::shared_ptr<MainQueue> queue);
    ~ScopedMainQueue();
    ScopedMainQueue(const ScopedMainQueue&) = delete;
    ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

private:
    std::shared_ptr<MainQueue> previous_;
};

}  // namespace orbilane::testing
