#include "Core/Payload/PayloadLoopPool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orbilane {

namespace {

// What a socket's own strand (the TLS engine) and its sending strand weigh on their loops.
constexpr std::size_t kOwnWeight = 2;
constexpr std::size_t kSendWeight = 1;

std::size_t usableProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

std::size_t loopsFor(const PayloadLoopPool::Options& options) {
    if (options.loops > 0) return options.loops;
    return std::clamp<std::size_t>(usableProcessors(), 2, 8);
}

}  // namespace

const std::shared_ptr<PayloadLoopPool>& PayloadLoopPool::shared() {
    static const std::shared_ptr<PayloadLoopPool> pool = create();
    return pool;
}

std::shared_ptr<PayloadLoopPool> PayloadLoopPool::create(const Options& options) {
    return std::shared_ptr<PayloadLoopPool>(new PayloadLoopPool(options));
}

PayloadLoopPool::PayloadLoopPool(const Options& options) : buffers_(PayloadBufferPool::create(options.buffers)) {
    const std::size_t count = loopsFor(options);
    for (std::size_t i = 0; i < count; ++i) {
        loops_.push_back(std::make_unique<EventLoopGroup>(count == 1 ? options.name : options.name + " " + std::to_string(i + 1)));
    }
    load_.assign(count, 0);
}

std::shared_ptr<PayloadLoopPool::Placement> PayloadLoopPool::place(Direction direction) {
    std::size_t own = 0;
    std::size_t send = 0;
    {
        std::lock_guard lock(mutex_);
        own = static_cast<std::size_t>(std::min_element(load_.begin(), load_.end()) - load_.begin());
        load_[own] += kOwnWeight;
        send = own;
        if (direction == Direction::sends) {
            for (std::size_t i = 0; i < load_.size(); ++i) {
                if (i != own && (send == own || load_[i] < load_[send])) send = i;
            }
            load_[send] += kSendWeight;
        }
    }
    return std::make_shared<Placement>(shared_from_this(), own, send, direction);
}

void PayloadLoopPool::release(std::size_t own, std::size_t send, Direction direction) {
    std::lock_guard lock(mutex_);
    load_[own] -= kOwnWeight;
    if (direction == Direction::sends) load_[send] -= kSendWeight;
}

void PayloadLoopPool::shutdown() {
    for (auto& loop : loops_) loop->shutdown();
}

// MARK: - Placement

PayloadLoopPool::Placement::Placement(std::shared_ptr<PayloadLoopPool> pool, std::size_t own, std::size_t send,
                                      Direction direction)
    : pool_(std::move(pool)), own_(own), send_(send), direction_(direction) {}

PayloadLoopPool::Placement::~Placement() { pool_->release(own_, send_, direction_); }

asio::io_context& PayloadLoopPool::Placement::context() const { return pool_->loops_[own_]->context(); }

asio::io_context& PayloadLoopPool::Placement::sendContext() const { return pool_->loops_[send_]->context(); }

const std::shared_ptr<PayloadBufferPool>& PayloadLoopPool::Placement::buffers() const { return pool_->buffers(); }

}  // namespace orbilane
