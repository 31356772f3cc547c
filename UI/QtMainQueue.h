#pragma once
// The main queue of the programs: Qt's event loop on the GUI thread. Posted calls become queued
// events; delayed calls wait in a heap that one Qt timer serves, so the core's time-outs run on
// the same thread and loop as the windows.

#include "Platform/DelayedCall.h"
#include "Platform/MainQueue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>

class QObject;
class QTimer;

namespace orbilane {

class QtMainQueue final : public MainQueue {
public:
    using ClockSource = std::function<Clock::time_point()>;

    // Construct and destroy on the GUI thread, after the QCoreApplication exists. `clock`
    // stands in for the steady clock (tests); timers fall due by it.
    explicit QtMainQueue(ClockSource clock = {});
    // Posted calls and timers not yet run are dropped unrun.
    ~QtMainQueue() override;
    QtMainQueue(const QtMainQueue&) = delete;
    QtMainQueue& operator=(const QtMainQueue&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override;
    bool isMainThread() const override;
    Clock::time_point now() const override;

    // Runs the delayed calls that are due on the queue's clock and arms the Qt timer for the
    // next one. The Qt timer calls it; so does a test that moves an injected clock. Main
    // thread only.
    void runDueTimers();

private:
    void armTimer();

    const ClockSource clock_;
    const std::thread::id mainThread_;
    // Lives on the GUI thread: receives the queued calls and owns the timer.
    QObject* receiver_ = nullptr;
    QTimer* timer_ = nullptr;

    mutable std::mutex mutex_;
    std::priority_queue<DelayedEntry> timers_;
    std::uint64_t nextSequence_ = 0;
};

}  // namespace orbilane
