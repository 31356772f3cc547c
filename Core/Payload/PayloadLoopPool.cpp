#include "Core/Payload/PayloadLoopPool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace orbilane {

namespace {

// What a socket's own strand (the TLS engine) and its I/O strand weigh on their loops.
constexpr std::size_t kOwnWeight = 2;
constexpr std::size_t kIoWeight = 1;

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

std::shared_ptr<PayloadLoopPool::Placement> PayloadLoopPool::place() {
    std::size_t own = 0;
    std::size_t io = 0;
    {
        std::lock_guard lock(mutex_);
        own = static_cast<std::size_t>(std::min_element(load_.begin(), load_.end()) - load_.begin());
        load_[own] += kOwnWeight;
        io = own;
        for (std::size_t i = 0; i < load_.size(); ++i) {
            if (i != own && (io == own || load_[i] < load_[io])) io = i;
        }
        load_[io] += kIoWeight;
    }
    return std::make_shared<Placement>(shared_from_this(), own, io);
}

void PayloadLoopPool::release(std::size_t own, std::size_t io) {
    std::lock_guard lock(mutex_);
    load_[own] -= kOwnWeight;
    load_[io] -= kIoWeight;
}

void PayloadLoopPool::shutdown() {
    for (auto& loop : loops_) loop->shutdown();
}

// MARK: - Placement

PayloadLoopPool::Placement::Placement(std::shared_ptr<PayloadLoopPool> pool, std::size_t own, std::size_t io)
    : pool_(std::move(pool)), own_(own), io_(io) {}

PayloadLoopPool::Placement::~Placement() { pool_->release(own_, io_); }

asio::io_context& PayloadLoopPool::Placement::context() const { return pool_->loops_[own_]->context(); }

asio::io_context& PayloadLoopPool::Placement::ioContext() const { return pool_->loops_[io_]->context(); }

const std::shared_ptr<PayloadBufferPool>& PayloadLoopPool::Placement::buffers() const { return pool_->buffers(); }

}  // namespace orbilane
