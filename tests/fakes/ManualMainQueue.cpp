#include "fakes/ManualMainQueue.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace orbilane::testing {

namespace {

// A loop that keeps posting (or a repeating timer with no interval) would otherwise hang the
// test run instead of failing it.
constexpr std::size_t runawayLimit = 1'000'000;

}  // namespace

ManualMainQueue::ManualMainQueue() : mainThread_(std::this_thread::get_id()) {}

ManualMainQueue::~ManualMainQueue() {
    std::deque<Item> ready;
    std::priority_queue<DelayedEntry> timers;
    {
        std::lock_guard lock(mutex_);
        ready.swap(ready_);
        timers.swap(timers_);
    }
}

void ManualMainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(Item{std::move(fn), nullptr});
    }
    posted_.notify_all();
}

std::shared_ptr<ScheduledCall> ManualMainQueue::postAfter(Duration delay, std::function<void()> fn) {
    auto call = std::make_shared<DelayedCall>(std::move(fn));
    if (delay < Duration::zero()) delay = Duration::zero();
    std::lock_guard lock(mutex_);
    timers_.push(DelayedEntry{now_ + delay, nextSequence_++, call});
    return call;
}

bool ManualMainQueue::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

MainQueue::Clock::time_point ManualMainQueue::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualMainQueue::dropCancelledLocked() {
    while (!timers_.empty() && !timers_.top().call->isPending()) timers_.pop();
}

void ManualMainQueue::collectDueLocked() {
    dropCancelledLocked();
    while (!timers_.empty() && timers_.top().due <= now_) {
        ready_.push_back(Item{nullptr, timers_.top().call});
        timers_.pop();
        dropCancelledLocked();
    }
}

std::size_t ManualMainQueue::runLoop() {
    std::size_t count = 0;
    for (;;) {
        Item item;
        {
            std::lock_guard lock(mutex_);
            collectDueLocked();
            if (ready_.empty()) return count;
            item = std::move(ready_.front());
            ready_.pop_front();
        }
        auto fn = item.timer ? item.timer->take() : std::move(item.fn);
        if (!fn) continue;  // cancelled after it came due
        fn();
        if (++count >= runawayLimit) throw std::logic_error("ManualMainQueue: calls keep posting without end");
    }
}

std::size_t ManualMainQueue::runPending() {
    return runLoop();
}

std::size_t ManualMainQueue::advance(Duration duration) {
    std::size_t count = runLoop();
    Clock::time_point target;
    {
        std::lock_guard lock(mutex_);
        target = now_ + std::max(duration, Duration::zero());
    }
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            dropCancelledLocked();
            if (timers_.empty() || timers_.top().due > target) {
                now_ = std::max(now_, target);
                break;
            }
            now_ = std::max(now_, timers_.top().due);
        }
        count += runLoop();
        if (count >= runawayLimit) throw std::logic_error("ManualMainQueue: timers keep firing without end");
    }
    return count + runLoop();
}

bool ManualMainQueue::advanceToNextTimer() {
    {
        std::lock_guard lock(mutex_);
        dropCancelledLocked();
        if (timers_.empty()) return false;
        now_ = std::max(now_, timers_.top().due);
    }
    runLoop();
    return true;
}

bool ManualMainQueue::runUntil(const std::function<bool()>& predicate, std::chrono::milliseconds wallTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + wallTimeout;
    for (;;) {
        runLoop();
        if (predicate()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Wake on a post, and every few milliseconds too: the predicate may read state another
        // thread changes without posting.
        std::unique_lock lock(mutex_);
        const auto slice = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
        posted_.wait_until(lock, slice, [this] { return !ready_.empty(); });
    }
}

std::size_t ManualMainQueue::queuedCount() const {
    std::lock_guard lock(mutex_);
    return ready_.size();
}

std::size_t ManualMainQueue::timerCount() const {
    std::lock_guard lock(mutex_);
    // The heap keeps cancelled entries until they reach the top; count only live ones.
    auto copy = timers_;
    std::size_t live = 0;
    for (; !copy.empty(); copy.pop()) {
        if (copy.top().call->isPending()) ++live;
    }
    return live;
}

std::optional<MainQueue::Clock::time_point> ManualMainQueue::nextTimerDue() const {
    std::lock_guard lock(mutex_);
    auto copy = timers_;
    for (; !copy.empty(); copy.pop()) {
        if (copy.top().call->isPending()) return copy.top().due;
    }
    return std::nullopt;
}

ScopedMainQueue::ScopedMainQueue(std::shared_ptr<MainQueue> queue) : previous_(MainQueue::main()) {
    MainQueue::setMain(std::move(queue));
}

ScopedMainQueue::~ScopedMainQueue() {
    MainQueue::setMain(std::move(previous_));
}

}  // namespace orbilane::testing
