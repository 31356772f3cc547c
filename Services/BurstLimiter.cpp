#include "Services/BurstLimiter.h"

#include <algorithm>

namespace orbilane {

BurstLimiter::BurstLimiter(std::shared_ptr<MainQueue> queue, Limits limits)
    : queue_(std::move(queue)), limits_(limits) {}

BurstLimiter::~BurstLimiter() {
    // The timers hold `this`.
    for (auto& [key, entry] : entries_) {
        if (entry.timer) entry.timer->cancel();
    }
}

void BurstLimiter::refill(Entry& entry, MainQueue::Clock::time_point now) const {
    const double earned = std::chrono::duration<double>(now - entry.refilled) /
                          std::chrono::duration<double>(limits_.spacing);
    entry.tokens = std::min(static_cast<double>(limits_.allowance), entry.tokens + earned);
    entry.refilled = now;
}

void BurstLimiter::offer(const std::string& key, Action action) {
    if (admit(key)) {
        action(false);
    } else {
        wait(key, std::move(action));
    }
}

bool BurstLimiter::admit(const std::string& key) {
    const auto now = queue_->now();
    auto [found, fresh] = entries_.try_emplace(key);
    Entry& entry = found->second;
    if (fresh) {
        entry.tokens = static_cast<double>(limits_.allowance);
        entry.refilled = now;
    }
    refill(entry, now);
    // Something waits: this one comes after it, so it waits too (and takes its place).
    if (entry.waiting || entry.tokens < 1) return false;
    entry.tokens -= 1;
    entry.lastRun = now;
    return true;
}

void BurstLimiter::wait(const std::string& key, Action action) {
    Entry& entry = entries_[key];
    entry.waiting = std::move(action);
    if (entry.timer && entry.timer->isPending()) return;
    const auto due = std::max(MainQueue::Duration::zero(), std::chrono::duration_cast<MainQueue::Duration>(
                                                               entry.lastRun + limits_.spacing - queue_->now()));
    entry.timer = queue_->postAfter(due, [this, key] { runWaiting(key); });
}

void BurstLimiter::runWaiting(const std::string& key) {
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    Entry& entry = found->second;
    entry.timer.reset();
    auto action = std::move(entry.waiting);
    entry.waiting = nullptr;
    if (!action) return;
    const auto now = queue_->now();
    refill(entry, now);
    // It spends the allowance too, so that during a flood the late one is all that runs.
    entry.tokens = std::max(0.0, entry.tokens - 1);
    entry.lastRun = now;
    action(true);
}

bool BurstLimiter::isWaiting(const std::string& key) const {
    auto found = entries_.find(key);
    return found != entries_.end() && found->second.waiting != nullptr;
}

}  // namespace orbilane
