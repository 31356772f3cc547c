#include "Core/Payload/PayloadLoopPool.h"

#include "Platform/Log.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace orbilane {

namespace {

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

std::size_t threadsFor(const PayloadLoopPool::Options& options) {
    if (options.threads > 0) return options.threads;
    return std::clamp<std::size_t>(usableProcessors(), 2, 8);
}

}  // namespace

// The loop and its threads. A thread beyond the number wanted parks after its current handler;
// threads start only when first wanted.
struct PayloadLoopPool::Workers {
    Workers(std::string name, std::size_t max)
        : name(std::move(name)), max(max), context(static_cast<int>(max)), work(asio::make_work_guard(context)) {}

    const std::string name;
    const std::size_t max;
    asio::io_context context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    std::mutex mutex;
    std::condition_variable unparked;
    std::vector<std::thread> threads;
    std::size_t sockets = 0;
    // Read after every handler without the lock; written under it.
    std::atomic<std::size_t> wanted{0};
    std::atomic<std::size_t> running{0};
    bool stopping = false;

    // A socket in full flow keeps about one thread busy (its two strands take turns); the
    // spare one takes a new socket's handshake without waiting for a busy one.
    std::size_t threadsFor(std::size_t socketCount) const {
        return std::clamp<std::size_t>(socketCount + 1, std::min<std::size_t>(2, max), max);
    }

    static void start(const std::shared_ptr<Workers>& self) {
        std::lock_guard lock(self->mutex);
        self->setWanted(self->threadsFor(0), self);
    }

    void socketsChanged(std::ptrdiff_t change, const std::shared_ptr<Workers>& self) {
        std::lock_guard lock(mutex);
        sockets = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(sockets) + change);
        setWanted(threadsFor(sockets), self);
    }

    // Under the lock.
    void setWanted(std::size_t count, const std::shared_ptr<Workers>& self) {
        if (stopping) return;
        const std::size_t before = wanted.load();
        wanted.store(count);
        if (count > before) {
            while (threads.size() < count) {
                threads.emplace_back([self, index = threads.size()] { self->runThread(index); });
            }
            unparked.notify_all();
        } else {
            // Threads waiting for work learn of it only when they run something.
            for (std::size_t i = count; i < running.load(); ++i) asio::post(context, [] {});
        }
    }

    void runThread(std::size_t index) {
        const std::string threadName = name + " " + std::to_string(index + 1);
        pthread_setname_np(pthread_self(), threadName.substr(0, 15).c_str());
        for (;;) {
            {
                std::unique_lock lock(mutex);
                unparked.wait(lock, [&] { return stopping || running.load() < wanted.load(); });
                if (stopping) return;
                running.fetch_add(1);
            }
            for (;;) {
                try {
                    context.run_one();
                } catch (const std::exception& e) {
                    // A handler must never throw; keep the loop alive for the other transfers.
                    Logger::network().fault("Event loop {}: uncaught exception: {}", name, e.what());
                }
                if (context.stopped()) return;
                if (running.load(std::memory_order_relaxed) <= wanted.load(std::memory_order_relaxed)) continue;
                std::lock_guard lock(mutex);
                if (running.load() > wanted.load()) {
                    running.fetch_sub(1);
                    break;
                }
            }
        }
    }

    void stop() {
        std::vector<std::thread> all;
        {
            std::lock_guard lock(mutex);
            if (stopping) return;
            stopping = true;
            work.reset();
            context.stop();
            all = std::move(threads);
        }
        unparked.notify_all();
        const bool onOwnThread =
            std::any_of(all.begin(), all.end(), [](const std::thread& t) { return t.get_id() == std::this_thread::get_id(); });
        for (auto& thread : all) {
            // From one of its own handlers nothing is joined: every thread holds the loop and
            // leaves it on its own.
            if (onOwnThread) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }
};

const std::shared_ptr<PayloadLoopPool>& PayloadLoopPool::shared() {
    static const std::shared_ptr<PayloadLoopPool> pool = create();
    return pool;
}

std::shared_ptr<PayloadLoopPool> PayloadLoopPool::create(const Options& options) {
    return std::shared_ptr<PayloadLoopPool>(new PayloadLoopPool(options));
}

PayloadLoopPool::PayloadLoopPool(const Options& options)
    : buffers_(PayloadBufferPool::create(options.buffers)),
      workers_(std::make_shared<Workers>(options.name, threadsFor(options))) {
    Workers::start(workers_);
}

PayloadLoopPool::~PayloadLoopPool() { workers_->stop(); }

std::shared_ptr<PayloadLoopPool::Placement> PayloadLoopPool::place() {
    workers_->socketsChanged(1, workers_);
    return std::make_shared<Placement>(shared_from_this());
}

void PayloadLoopPool::release() { workers_->socketsChanged(-1, workers_); }

std::size_t PayloadLoopPool::maxThreads() const { return workers_->max; }

std::size_t PayloadLoopPool::wantedThreads() const { return workers_->wanted.load(); }

void PayloadLoopPool::shutdown() { workers_->stop(); }

// MARK: - Placement

PayloadLoopPool::Placement::Placement(std::shared_ptr<PayloadLoopPool> pool) : pool_(std::move(pool)) {}

PayloadLoopPool::Placement::~Placement() { pool_->release(); }

asio::io_context& PayloadLoopPool::Placement::context() const { return pool_->workers_->context; }

asio::io_context& PayloadLoopPool::Placement::ioContext() const { return pool_->workers_->context; }

const std::shared_ptr<PayloadBufferPool>& PayloadLoopPool::Placement::buffers() const { return pool_->buffers(); }

}  // namespace orbilane
