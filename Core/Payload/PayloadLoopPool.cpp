#include "Core/Payload/PayloadLoopPool.h"

#include <sched.h>

#include <algorithm>
#include <thread>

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

const std::shared_ptr<PayloadLoopPool>& PayloadLoopPool::shared() {
    static const std::shared_ptr<PayloadLoopPool> pool = create();
    return pool;
}

std::shared_ptr<PayloadLoopPool> PayloadLoopPool::create(const Options& options) {
    return std::shared_ptr<PayloadLoopPool>(new PayloadLoopPool(options));
}

PayloadLoopPool::PayloadLoopPool(const Options& options)
    : buffers_(PayloadBufferPool::create(options.buffers)), loops_(options.name, threadsFor(options)) {}

}  // namespace orbilane
