#pragma once
// The event loops and the buffer budget of payload transfers, apart from the links' loops: a
// payload never makes a link's packets wait, and transfers run side by side on a few loops
// instead of queuing on one. Each loop is one thread; a payload socket runs its own strand (the
// TLS engine) on one loop and its I/O strand on another, the least busy ones when it is placed.
// One pool serves the whole process; tests and benchmarks make their own.

#include "Core/Network/EventLoopGroup.h"
#include "Core/Network/PayloadBufferPool.h"

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace orbilane {

class PayloadLoopPool : public std::enable_shared_from_this<PayloadLoopPool> {
public:
    struct Options {
        std::string name = "Payload";
        // Zero: one per processor this process may run on, at least 2 and at most 8.
        std::size_t loops = 0;
        PayloadBufferPool::Options buffers;
    };

    // The two loops of one payload socket. They count as busy, and the pool stays alive, until
    // the placement goes: everything that holds sockets or timers on them holds it.
    class Placement {
    public:
        Placement(std::shared_ptr<PayloadLoopPool> pool, std::size_t own, std::size_t io);
        ~Placement();
        Placement(const Placement&) = delete;
        Placement& operator=(const Placement&) = delete;

        // The socket's own strand, its timers and its listener or connection attempt.
        asio::io_context& context() const;
        // Its I/O strand: another loop when the pool has more than one.
        asio::io_context& ioContext() const;
        const std::shared_ptr<PayloadBufferPool>& buffers() const;

    private:
        const std::shared_ptr<PayloadLoopPool> pool_;
        const std::size_t own_;
        const std::size_t io_;
    };

    // The process's pool, made on first use and kept until exit.
    static const std::shared_ptr<PayloadLoopPool>& shared();
    static std::shared_ptr<PayloadLoopPool> create(const Options& options);
    static std::shared_ptr<PayloadLoopPool> create() { return create(Options{}); }

    // Stops the loops, dropping pending work (see EventLoopGroup). By then no socket or timer of
    // the pool is left: every one of them holds a placement, which holds the pool.
    ~PayloadLoopPool() = default;
    PayloadLoopPool(const PayloadLoopPool&) = delete;
    PayloadLoopPool& operator=(const PayloadLoopPool&) = delete;

    // The loops for a new socket: its own strand on the least busy loop, its I/O strand on the
    // least busy of the others.
    std::shared_ptr<Placement> place();

    const std::shared_ptr<PayloadBufferPool>& buffers() const { return buffers_; }
    std::size_t loopCount() const { return loops_.size(); }
    // Stops every loop now; what is still queued is dropped. For owners that end before the
    // process does.
    void shutdown();

private:
    explicit PayloadLoopPool(const Options& options);
    void release(std::size_t own, std::size_t io);

    // The buffers outlive the loops, whose queued work may hold blocks.
    std::shared_ptr<PayloadBufferPool> buffers_;
    std::vector<std::unique_ptr<EventLoopGroup>> loops_;
    std::mutex mutex_;
    // Per loop: placed strands, a socket's own strand counting twice (it runs the TLS engine).
    std::vector<std::size_t> load_;
};

}  // namespace orbilane
