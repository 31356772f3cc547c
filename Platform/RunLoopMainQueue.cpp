#include "Platform/RunLoopMainQueue.h"

#include "Platform/Log.h"

#include <exception>

namespace orbilane {

RunLoopMainQueue::~RunLoopMainQueue() {
    // Dropped closures may release objects that post again; do it with the lock free.
    std::deque<std::function<void()>> ready;
    std::priority_queue<DelayedEntry> timers;
    {
        std::lock_guard lock(mutex_);
        ready.swap(ready_);
        timers.swap(timers_);
    }
}

void RunLoopMainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        ready_.push_back(std::move(fn));
    }
    wake_.notify_one();
}

std::shared_ptr<ScheduledCall> RunLoopMainQueue::postAfter(Duration delay, std::function<void()> fn) {
    auto call = std::make_shared<DelayedCall>(std::move(fn));
    if (delay < Duration::zero()) delay = Duration::zero();
    {
        std::lock_guard lock(mutex_);
        timers_.push(DelayedEntry{Clock::now() + delay, nextSequence_++, call});
    }
    wake_.notify_one();
    return call;
}

bool RunLoopMainQueue::isMainThread() const {
    return mainThread_.load() == std::this_thread::get_id();
}

void RunLoopMainQueue::run() {
    mainThread_.store(std::this_thread::get_id());
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        // Due timers join the back of the ready queue, so a call that keeps posting cannot
        // starve them.
        while (!timers_.empty() && !timers_.top().call->isPending()) timers_.pop();
        const auto now = Clock::now();
        while (!timers_.empty() && timers_.top().due <= now) {
            auto call = timers_.top().call;
            timers_.pop();
            ready_.push_back([call] {
                if (auto fn = call->take()) fn();
            });
        }
        if (!ready_.empty()) {
            auto fn = std::move(ready_.front());
            ready_.pop_front();
            lock.unlock();
            try {
                fn();
            } catch (const std::exception& error) {
                Logger::general().fault("main queue: a call threw: {}", error.what());
            } catch (...) {
                Logger::general().fault("main queue: a call threw");
            }
            fn = nullptr;  // release captures before taking the lock again
            lock.lock();
            continue;
        }
        if (timers_.empty()) {
            wake_.wait(lock);
        } else {
            wake_.wait_until(lock, timers_.top().due);
        }
    }
}

void RunLoopMainQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    wake_.notify_all();
}

void RunLoopMainQueue::restart() {
    std::lock_guard lock(mutex_);
    stopped_ = false;
}

bool RunLoopMainQueue::isStopped() const {
    std::lock_guard lock(mutex_);
    return stopped_;
}

}  // namespace orbilane
