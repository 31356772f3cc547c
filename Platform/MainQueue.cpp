#include "Platform/MainQueue.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace orbilane {

namespace {

// Never destroyed: threads still running while the process exits post to the main queue.
std::mutex& mainMutex() {
    static auto* const mutex = new std::mutex;
    return *mutex;
}

std::shared_ptr<MainQueue>& mainSlot() {
    static auto* const queue = new std::shared_ptr<MainQueue>;
    return *queue;
}

}  // namespace

std::shared_ptr<MainQueue> MainQueue::main() {
    std::lock_guard lock(mainMutex());
    return mainSlot();
}

void MainQueue::setMain(std::shared_ptr<MainQueue> queue) {
    std::shared_ptr<MainQueue> old;
    {
        std::lock_guard lock(mainMutex());
        old = std::exchange(mainSlot(), std::move(queue));
    }
    // The old queue may be destroyed here; never under the lock, as its pending calls may
    // reach back to main().
}

namespace {

// The waiting side of invokeSync. The posted call reports how it ended; a call the queue
// destroys unrun reports "dropped", so the waiter never waits forever.
struct SyncCall {
    enum class State { waiting, ran, dropped };

    std::mutex mutex;
    std::condition_variable done;
    State state = State::waiting;
    std::exception_ptr error;

    void finish(State outcome, std::exception_ptr thrown) {
        {
            std::lock_guard lock(mutex);
            if (state != State::waiting) return;
            state = outcome;
            error = std::move(thrown);
        }
        done.notify_all();
    }
};

// Lives as long as the posted closure and its copies.
struct DropGuard {
    explicit DropGuard(std::shared_ptr<SyncCall> c) : call(std::move(c)) {}
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard() { call->finish(SyncCall::State::dropped, nullptr); }

    std::shared_ptr<SyncCall> call;
};

}  // namespace

void MainQueue::invokeSync(const std::function<void()>& fn) {
    if (isMainThread()) {
        fn();
        return;
    }
    auto call = std::make_shared<SyncCall>();
    auto guard = std::make_shared<DropGuard>(call);
    post([guard, &fn] {
        std::exception_ptr thrown;
        try {
            fn();
        } catch (...) {
            thrown = std::current_exception();
        }
        guard->call->finish(SyncCall::State::ran, std::move(thrown));
    });
    guard.reset();

    std::unique_lock lock(call->mutex);
    call->done.wait(lock, [&] { return call->state != SyncCall::State::waiting; });
    // Take the error out, so that this thread, which rethrows it, is the one to free it.
    auto error = std::exchange(call->error, nullptr);
    const bool dropped = call->state == SyncCall::State::dropped;
    lock.unlock();
    if (dropped) throw std::runtime_error("MainQueue::invokeSync: the queue dropped the call without running it");
    if (error) std::rethrow_exception(error);
}

}  // namespace orbilane
