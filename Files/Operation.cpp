#include "Files/Operation.h"

#include "Files/BackgroundWork.h"

#include <thread>

namespace orbilane {

std::shared_ptr<Operation> Operation::withBlock(std::function<void()> block) {
    auto operation = std::make_shared<Operation>();
    operation->addBlock(std::move(block));
    return operation;
}

void Operation::addBlock(std::function<void()> block) {
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(block));
}

void Operation::setCompletion(std::function<void()> completion) {
    {
        std::lock_guard lock(mutex_);
        if (!done_) {
            completion_ = std::move(completion);
            return;
        }
    }
    if (completion) completion();
}

void Operation::addDependency(const std::shared_ptr<Operation>& other) {
    std::lock_guard lock(mutex_);
    dependencies_.push_back(other);
}

void Operation::waitUntilFinished() const {
    std::unique_lock lock(mutex_);
    finishedChanged_.wait(lock, [&] { return done_; });
}

bool Operation::isReady() const {
    std::vector<std::weak_ptr<Operation>> dependencies;
    {
        std::lock_guard lock(mutex_);
        dependencies = dependencies_;
    }
    for (const auto& weak : dependencies) {
        auto dependency = weak.lock();
        if (dependency && !dependency->isFinished()) return false;
    }
    return true;
}

void Operation::whenFinished(std::function<void()> hook) {
    {
        std::lock_guard lock(mutex_);
        if (!done_) {
            finishHooks_.push_back(std::move(hook));
            return;
        }
    }
    hook();
}

void Operation::run() {
    std::vector<std::function<void()>> blocks;
    {
        std::lock_guard lock(mutex_);
        blocks.swap(blocks_);
    }
    executing_.store(true);
    if (isCancelled()) {
        skippedBecauseCancelled();
    } else {
        for (auto& block : blocks) {
            if (block) block();
        }
    }
    blocks.clear();
    executing_.store(false);
    finished_.store(true);
    std::function<void()> completion;
    {
        std::lock_guard lock(mutex_);
        completion.swap(completion_);
    }
    if (completion) completion();
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(mutex_);
        done_ = true;
        hooks.swap(finishHooks_);
    }
    finishedChanged_.notify_all();
    for (auto& hook : hooks) hook();
}

struct OperationQueue::State {
    explicit State(std::size_t width) : width(width == 0 ? 1 : width) {}
    const std::size_t width;
    mutable std::mutex mutex;
    std::condition_variable changed;
    mutable std::condition_variable idle;
    std::deque<std::shared_ptr<Operation>> waiting;
    std::size_t running = 0;
    std::size_t workers = 0;
    std::size_t idleWorkers = 0;
    bool closed = false;
};

OperationQueue::OperationQueue(std::size_t width) : state_(std::make_shared<State>(width)) {}

OperationQueue::~OperationQueue() {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    state_->changed.notify_all();
}

void OperationQueue::add(std::shared_ptr<Operation> operation) {
    if (!operation) return;
    std::vector<std::shared_ptr<Operation>> dependencies;
    {
        std::lock_guard lock(operation->mutex_);
        for (const auto& weak : operation->dependencies_) {
            if (auto dependency = weak.lock()) dependencies.push_back(std::move(dependency));
        }
    }
    bool startWorker = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->waiting.push_back(operation);
        if (state_->idleWorkers == 0 && state_->workers < state_->width) {
            ++state_->workers;
            startWorker = true;
        }
    }
    state_->changed.notify_all();
    // A dependency finishing on another queue wakes this one's workers.
    for (const auto& dependency : dependencies) {
        dependency->whenFinished([weak = std::weak_ptr<State>(state_)] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->changed.notify_all();
            }
        });
    }
    if (startWorker) std::thread([state = state_] { work(state); }).detach();
}

std::shared_ptr<Operation> OperationQueue::addBlock(std::function<void()> block) {
    auto operation = Operation::withBlock(std::move(block));
    add(operation);
    return operation;
}

void OperationQueue::cancelAll() {
    std::lock_guard lock(state_->mutex);
    for (const auto& operation : state_->waiting) operation->cancel();
}

std::size_t OperationQueue::operationCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size() + state_->running;
}

std::size_t OperationQueue::width() const { return state_->width; }

void OperationQueue::waitUntilAllFinished() const {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->waiting.empty() && state_->running == 0; });
}

void OperationQueue::work(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    for (;;) {
        // The first operation, in order of adding, whose dependencies have finished; a
        // cancelled one is ready at once (it runs nothing but its completion).
        std::shared_ptr<Operation> next;
        for (auto it = state->waiting.begin(); it != state->waiting.end(); ++it) {
            if ((*it)->isCancelled() || (*it)->isReady()) {
                next = *it;
                state->waiting.erase(it);
                break;
            }
        }
        if (!next) {
            if (state->closed && state->waiting.empty()) break;
            ++state->idleWorkers;
            // Idle workers leave after a while; a new one starts with the next operation.
            const bool woke = state->changed.wait_for(lock, std::chrono::seconds(5), [&] {
                return state->closed || !state->waiting.empty();
            });
            --state->idleWorkers;
            if (!woke && state->waiting.empty()) break;
            if (state->closed && state->waiting.empty()) break;
            // Waiting ones may all depend on unfinished operations: wait for a change.
            bool anyReady = false;
            for (const auto& operation : state->waiting) {
                if (operation->isCancelled() || operation->isReady()) anyReady = true;
            }
            if (!anyReady && !state->waiting.empty()) {
                ++state->idleWorkers;
                state->changed.wait_for(lock, std::chrono::milliseconds(100));
                --state->idleWorkers;
            }
            continue;
        }
        ++state->running;
        lock.unlock();
        {
            // Until it has let go of the operation: whatever that held is gone before the
            // process's exit clean-up starts.
            BackgroundWork::Busy busy;
            next->run();
            next.reset();
        }
        lock.lock();
        --state->running;
        if (state->waiting.empty() && state->running == 0) state->idle.notify_all();
    }
    --state->workers;
}

}  // namespace orbilane
