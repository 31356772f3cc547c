#include "UI/QtMainQueue.h"

#include "Platform/Log.h"

#include <QCoreApplication>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

namespace orbilane {

namespace {

// A call that throws must not take the event loop down with it.
void runGuarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& error) {
        Logger::general().fault("main queue: a call threw: {}", error.what());
    } catch (...) {
        Logger::general().fault("main queue: a call threw");
    }
}

}  // namespace

QtMainQueue::QtMainQueue(ClockSource clock)
    : clock_(clock ? std::move(clock) : ClockSource([] { return Clock::now(); })),
      mainThread_(std::this_thread::get_id()),
      receiver_(new QObject()),
      timer_(new QTimer(receiver_)) {
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, receiver_, [this] { runDueTimers(); });
}

QtMainQueue::~QtMainQueue() {
    // Deleting the receiver discards its queued calls; their closures go with them, which is
    // what tells a waiting invokeSync that its call was dropped.
    delete receiver_;
    std::priority_queue<DelayedEntry> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
}

void QtMainQueue::post(std::function<void()> fn) {
    QMetaObject::invokeMethod(
        receiver_, [fn = std::move(fn)] { runGuarded(fn); }, Qt::QueuedConnection);
}

std::shared_ptr<ScheduledCall> QtMainQueue::postAfter(Duration delay, std::function<void()> fn) {
    auto call = std::make_shared<DelayedCall>(std::move(fn));
    if (delay < Duration::zero()) delay = Duration::zero();
    {
        std::lock_guard lock(mutex_);
        timers_.push(DelayedEntry{now() + delay, nextSequence_++, call});
    }
    // The Qt timer belongs to the GUI thread; other threads ask it to re-arm.
    if (isMainThread()) {
        armTimer();
    } else {
        QMetaObject::invokeMethod(
            receiver_, [this] { armTimer(); }, Qt::QueuedConnection);
    }
    return call;
}

bool QtMainQueue::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

MainQueue::Clock::time_point QtMainQueue::now() const {
    return clock_();
}

void QtMainQueue::runDueTimers() {
    // Only what is due now runs in this pass; a call that schedules another at once waits for
    // the next pass, so posted calls and repaints are never starved.
    std::vector<std::shared_ptr<DelayedCall>> due;
    {
        std::lock_guard lock(mutex_);
        const auto current = now();
        while (!timers_.empty() && (!timers_.top().call->isPending() || timers_.top().due <= current)) {
            if (timers_.top().call->isPending()) due.push_back(timers_.top().call);
            timers_.pop();
        }
    }
    for (auto& call : due) {
        if (auto fn = call->take()) runGuarded(fn);
    }
    due.clear();
    armTimer();
}

void QtMainQueue::armTimer() {
    std::optional<Duration> wait;
    {
        std::lock_guard lock(mutex_);
        while (!timers_.empty() && !timers_.top().call->isPending()) timers_.pop();
        if (!timers_.empty()) wait = std::max(Duration::zero(), timers_.top().due - now());
    }
    if (!wait) {
        timer_->stop();
        return;
    }
    // Round up: a timer that fires early only finds nothing due and re-arms.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*wait).count();
    timer_->start(static_cast<int>(std::min<long long>(ms, INT_MAX)));
}

}  // namespace orbilane
