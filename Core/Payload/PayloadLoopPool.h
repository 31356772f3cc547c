#pragma once
// The threads and the buffer budget of payload transfers, apart from the links' loops: a
// payload never makes a link's packets wait, and transfers run side by side on a few threads
// (each socket's work kept in order by its strands) instead of queuing on one. One pool serves
// the whole process; tests and benchmarks make their own.

#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/PayloadBufferPool.h"

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace orbilane {

class PayloadLoopPool {
public:
    struct Options {
        std::string name = "Payload";
        // Zero: one per processor this process may run on, at least 2 and at most 8.
        std::size_t threads = 0;
        PayloadBufferPool::Options buffers;
    };

    // The process's pool, made on first use and kept until exit.
    static const std::shared_ptr<PayloadLoopPool>& shared();
    static std::shared_ptr<PayloadLoopPool> create(const Options& options);
    static std::shared_ptr<PayloadLoopPool> create() { return create(Options{}); }

    // Stops the threads, dropping pending work; see EventLoopGroup.
    ~PayloadLoopPool() = default;
    PayloadLoopPool(const PayloadLoopPool&) = delete;
    PayloadLoopPool& operator=(const PayloadLoopPool&) = delete;

    asio::io_context& context() { return loops_.context(); }
    const std::shared_ptr<PayloadBufferPool>& buffers() const { return buffers_; }
    std::size_t threadCount() const { return loops_.threadCount(); }
    void shutdown() { loops_.shutdown(); }

private:
    explicit PayloadLoopPool(const Options& options);

    // The buffers outlive the loops, whose sockets hold blocks.
    std::shared_ptr<PayloadBufferPool> buffers_;
    EventLoopGroup loops_;
};

}  // namespace orbilane
