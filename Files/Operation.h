#pragma once
// A unit of work for an OperationQueue: blocks that run in order on a worker thread, a
// cancel flag, a completion that runs once the blocks are done (also for an operation cancelled
// before it started, which skips its blocks), and dependencies that must finish first.
// OperationQueue runs at most `width` operations at a time, in the order they were added
// among those whose dependencies have finished. Workers are detached threads, so an operation
// may release the last reference to its own queue.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orbilane {

class OperationQueue;

class Operation : public std::enable_shared_from_this<Operation> {
public:
    Operation() = default;
    virtual ~Operation() = default;
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

    static std::shared_ptr<Operation> withBlock(std::function<void()> block);

    // Before the operation is queued.
    void addBlock(std::function<void()> block);
    // Runs on the worker once the blocks have returned (or were skipped); set on an operation
    // that has already finished, it runs at once on the caller's thread.
    void setCompletion(std::function<void()> completion);
    // This operation waits until `other` has finished (cancelled or not).
    void addDependency(const std::shared_ptr<Operation>& other);

    void cancel() { cancelled_.store(true); }
    bool isCancelled() const { return cancelled_.load(); }
    bool isExecuting() const { return executing_.load(); }
    bool isFinished() const { return finished_.load(); }
    // Blocks the caller until the operation has finished and its completion has run.
    void waitUntilFinished() const;

protected:
    // Called on the worker instead of the blocks when the operation was cancelled before it
    // started; the place for a subclass to record the outcome of a run that never happened.
    virtual void skippedBecauseCancelled() {}

private:
    friend class OperationQueue;
    bool isReady() const;
    void run();
    // Runs `hook` once this operation has finished (at once when it has).
    void whenFinished(std::function<void()> hook);

    std::vector<std::function<void()>> blocks_;
    std::vector<std::weak_ptr<Operation>> dependencies_;
    std::function<void()> completion_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> executing_{false};
    std::atomic<bool> finished_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable finishedChanged_;
    bool done_ = false;  // finished and completion ran (under mutex_)
    std::vector<std::function<void()>> finishHooks_;
};

class OperationQueue {
public:
    explicit OperationQueue(std::size_t width);
    // Queued operations stay queued and run; nothing waits for them.
    ~OperationQueue();
    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

    void add(std::shared_ptr<Operation> operation);
    std::shared_ptr<Operation> addBlock(std::function<void()> block);
    void cancelAll();
    // Queued and running operations.
    std::size_t operationCount() const;
    std::size_t width() const;
    void waitUntilAllFinished() const;

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);
    std::shared_ptr<State> state_;
};

}  // namespace orbilane
