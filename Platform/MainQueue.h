#pragma once
// The program's main queue: the thread that runs devices, services, windows and every
// delegate call from links. The programs back it with Qt's event loop, headless tools with
// RunLoopMainQueue, tests with a loop in virtual time.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace orbilane {

// A pending delayed call on a queue. Cancelling is idempotent and safe from any thread.
class ScheduledCall {
public:
    virtual ~ScheduledCall() = default;
    virtual void cancel() = 0;
    // True until the call has run or has been cancelled.
    virtual bool isPending() const = 0;
};

class MainQueue {
public:
    using Clock = std::chrono::steady_clock;
    using Duration = std::chrono::nanoseconds;

    virtual ~MainQueue() = default;

    // Runs fn on the main thread, after what is already queued. Safe from any thread.
    virtual void post(std::function<void()> fn) = 0;
    // Runs fn on the main thread once `delay` has passed on this queue's clock.
    virtual std::shared_ptr<ScheduledCall> postAfter(Duration delay, std::function<void()> fn) = 0;
    virtual bool isMainThread() const = 0;
    // The queue's clock: real time, or virtual time in tests.
    virtual Clock::time_point now() const = 0;

    // Runs fn on the main thread and waits for it; runs it at once when already there.
    // Never call it from a path the main thread may be waiting on. What fn throws is rethrown
    // here; a queue that drops the call unrun (destroyed, never run) makes this throw
    // std::runtime_error instead of waiting forever.
    void invokeSync(const std::function<void()>& fn);

    template <class F>
    auto invokeSyncResult(F&& fn) -> decltype(fn()) {
        using R = decltype(fn());
        std::optional<R> result;
        invokeSync([&] { result.emplace(fn()); });
        return std::move(*result);
    }

    // The process-wide main queue; null until a program or test fixture installs one.
    static std::shared_ptr<MainQueue> main();
    static void setMain(std::shared_ptr<MainQueue> queue);
};

}  // namespace orbilane
