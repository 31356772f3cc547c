#include "Core/Utils/Timer.h"

#include "Platform/Log.h"

#include <chrono>
#include <cmath>

namespace orbilane {

namespace {

constexpr double minimumInterval = 0.0001;
// Far enough to mean "never" without overflowing the clock's time points.
constexpr double maximumInterval = 100.0 * 365 * 24 * 3600;

double clampInterval(double seconds) {
    if (std::isnan(seconds) || seconds <= 0) return minimumInterval;
    return std::min(seconds, maximumInterval);
}

MainQueue::Duration toDuration(double seconds) {
    auto duration = std::chrono::duration_cast<MainQueue::Duration>(std::chrono::duration<double>(seconds));
    return std::max(duration, MainQueue::Duration(1));
}

}  // namespace

std::shared_ptr<Timer> Timer::compatScheduledTimer(double interval, bool repeats, Block block) {
    auto timer = compatTimer(interval, repeats, std::move(block));
    timer->schedule();
    return timer;
}

std::shared_ptr<Timer> Timer::compatScheduledTimer(MainQueue& queue, double interval, bool repeats, Block block) {
    auto timer = compatTimer(interval, repeats, std::move(block));
    timer->schedule(queue);
    return timer;
}

std::shared_ptr<Timer> Timer::compatTimer(double interval, bool repeats, Block block) {
    return std::make_shared<Timer>(Passkey{}, interval, repeats, std::move(block));
}

Timer::Timer(Passkey, double interval, bool repeats, Block block)
    : seconds_(clampInterval(interval)),
      interval_(toDuration(seconds_)),
      repeats_(repeats),
      holder_(std::make_shared<TimerBlockHolder>(std::move(block))) {}

Timer::~Timer() = default;

void Timer::schedule() {
    if (auto queue = MainQueue::main()) {
        schedule(*queue);
    } else {
        Logger::general().fault("Timer: no main queue to schedule a {} s timer on", seconds_);
    }
}

void Timer::schedule(MainQueue& queue) {
    std::lock_guard lock(mutex_);
    if (!valid_ || queue_ != nullptr) return;
    queue_ = &queue;
    due_ = queue.now() + interval_;
    armLocked();
}

void Timer::armLocked() {
    auto delay = due_ - queue_->now();
    call_ = queue_->postAfter(delay, [self = shared_from_this()] { self->fireScheduled(); });
}

void Timer::fireScheduled() {
    std::shared_ptr<TimerBlockHolder> holder;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        holder = holder_;
        if (repeats_) {
            // The next firing counts from this one's due time, so a late firing does not
            // shift the ones after it; firings missed altogether are skipped.
            const auto now = queue_->now();
            due_ += interval_;
            if (due_ <= now) due_ += interval_ * ((now - due_) / interval_ + 1);
            armLocked();
        }
    }
    holder->execute(*this);
    if (!repeats_) invalidate();
}

void Timer::fire() {
    std::shared_ptr<TimerBlockHolder> holder;
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        holder = holder_;
    }
    holder->execute(*this);
    if (!repeats_) invalidate();
}

void Timer::invalidate() {
    auto keepAlive = weak_from_this().lock();  // cancelling may drop the queue's reference
    std::shared_ptr<ScheduledCall> call;
    std::shared_ptr<TimerBlockHolder> holder;
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        call = call_.lock();
        call_.reset();
        holder = std::move(holder_);
    }
    if (call) call->cancel();
    // `holder` goes here, outside the lock: the block's captures may touch this timer.
}

bool Timer::isValid() const {
    std::lock_guard lock(mutex_);
    return valid_;
}

std::optional<Timer::Clock::time_point> Timer::fireDate() const {
    std::lock_guard lock(mutex_);
    if (!valid_ || queue_ == nullptr) return std::nullopt;
    return due_;
}

}  // namespace orbilane
