#pragma once
// A main queue in real time for headless programs and for tests that need real time: the
// thread that calls run() becomes the main thread and runs posted calls and due timers until
// stop().

#include "Platform/DelayedCall.h"
#include "Platform/MainQueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace orbilane {

class RunLoopMainQueue final : public MainQueue {
public:
    RunLoopMainQueue() = default;
    ~RunLoopMainQueue() override;
    RunLoopMainQueue(const RunLoopMainQueue&) = delete;
    RunLoopMainQueue& operator=(const RunLoopMainQueue&) = delete;

    void post(std::function<void()> fn) override;
    std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) override;
    // True on the thread that runs (or last ran) the loop; before the first run() no thread
    // is, so invokeSync waits for the loop to start.
    bool isMainThread() const override;
    Clock::time_point now() const override { return Clock::now(); }

    // Runs the loop on the calling thread until stop(). Returns at once when stop() came
    // first; restart() makes the loop runnable again. Calls still queued stay queued.
    void run();
    // Safe from any thread, including from a call running on the loop.
    void stop();
    void restart();
    bool isStopped() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> ready_;
    std::priority_queue<DelayedEntry> timers_;
    std::uint64_t nextSequence_ = 0;
    bool stopped_ = false;
    std::atomic<std::thread::id> mainThread_{};
};

}  // namespace orbilane
