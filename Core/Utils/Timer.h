#pragma once
// Closure timers on a main queue. A scheduled timer is held by its queue, so it keeps firing
// with no other owner until it is invalidated; a one-shot timer ends after it has fired. The
// block lives in a TimerBlockHolder that the timer drops at that point, so whatever the block
// captured is released then.

#include "Platform/MainQueue.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orbilane {

class Timer;

class TimerBlockHolder {
public:
    using Block = std::function<void(Timer&)>;

    explicit TimerBlockHolder(Block block) : block(std::move(block)) {}

    void execute(Timer& timer) {
        if (block) block(timer);
    }

    Block block;
};

class Timer : public std::enable_shared_from_this<Timer> {
    struct Passkey {};

public:
    using Block = TimerBlockHolder::Block;
    using Clock = MainQueue::Clock;

    // A timer scheduled on MainQueue::main(): it first fires `interval` seconds from now and,
    // when `repeats`, every `interval` after that. An interval of zero or less counts as
    // 0.1 ms. With no main queue installed the timer is returned unscheduled (and logged).
    static std::shared_ptr<Timer> compatScheduledTimer(double interval, bool repeats, Block block);
    static std::shared_ptr<Timer> compatScheduledTimer(MainQueue& queue, double interval, bool repeats,
                                                       Block block);
    // The same timer, not yet scheduled: the interval counts from schedule().
    static std::shared_ptr<Timer> compatTimer(double interval, bool repeats, Block block);

    Timer(Passkey, double interval, bool repeats, Block block);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Schedules on a queue; only the first call on a valid timer counts. The queue must
    // outlive the timer's firings (the main queue lives for the process).
    void schedule(MainQueue& queue);
    void schedule();

    // Runs the block now, without changing the schedule of a repeating timer; a one-shot
    // timer is invalidated afterwards.
    void fire();
    // Stops the timer for good and drops its block. Idempotent; safe from the block itself.
    void invalidate();
    bool isValid() const;

    // In seconds, as given (after the lower bound).
    double timeInterval() const { return seconds_; }
    bool repeats() const { return repeats_; }
    // When the timer fires next on its queue's clock; none when unscheduled or invalid.
    std::optional<Clock::time_point> fireDate() const;

private:
    void fireScheduled();
    void armLocked();

    const double seconds_;
    const MainQueue::Duration interval_;
    const bool repeats_;

    mutable std::mutex mutex_;
    bool valid_ = true;
    MainQueue* queue_ = nullptr;
    Clock::time_point due_{};
    // Weak: the pending call holds the timer, the timer must not hold it back.
    std::weak_ptr<ScheduledCall> call_;
    std::shared_ptr<TimerBlockHolder> holder_;
};

}  // namespace orbilane
