#pragma once
// The event loop and the buffer budget of payload transfers, apart from the links' loops: a
// payload never makes a link's packets wait, and transfers run side by side instead of queuing
// on one thread. It is one loop run by several threads; each payload socket runs its own strand
// (the TLS engine) and its I/O strand on it, so any free thread takes the next step of any
// socket. Threads run only as many as the sockets keep busy (one per socket and one spare, at
// most one per processor): threads without work would only be woken for nothing. One pool
// serves the whole process; tests and benchmarks make their own.

#include "Core/Network/PayloadBufferPool.h"

#include <asio.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace orbilane {

class PayloadLoopPool : public std::enable_shared_from_this<PayloadLoopPool> {
public:
    struct Options {
        std::string name = "Payload";
        // The most threads that run the loop. Zero: one per processor this process may run on,
        // at least 2 and at most 8.
        std::size_t threads = 0;
        PayloadBufferPool::Options buffers;
    };

    // Where one payload socket runs. It counts towards the threads at work, and keeps the pool
    // alive, until it goes: everything that holds sockets or timers on the loop holds it.
    class Placement {
    public:
        explicit Placement(std::shared_ptr<PayloadLoopPool> pool);
        ~Placement();
        Placement(const Placement&) = delete;
        Placement& operator=(const Placement&) = delete;

        // The loop of the socket's own strand, its timers and its listener or connection
        // attempt.
        asio::io_context& context() const;
        // The loop of its I/O strand (the same loop; the strands keep the two apart).
        asio::io_context& ioContext() const;
        const std::shared_ptr<PayloadBufferPool>& buffers() const;

    private:
        const std::shared_ptr<PayloadLoopPool> pool_;
    };

    // The process's pool, made on first use and kept until exit.
    static const std::shared_ptr<PayloadLoopPool>& shared();
    static std::shared_ptr<PayloadLoopPool> create(const Options& options);
    static std::shared_ptr<PayloadLoopPool> create() { return create(Options{}); }

    // Stops the loop, dropping pending work. By then no socket or timer of the pool is left:
    // every one of them holds a placement, which holds the pool. Safe on one of the pool's own
    // threads.
    ~PayloadLoopPool();
    PayloadLoopPool(const PayloadLoopPool&) = delete;
    PayloadLoopPool& operator=(const PayloadLoopPool&) = delete;

    // Where a new socket runs.
    std::shared_ptr<Placement> place();

    const std::shared_ptr<PayloadBufferPool>& buffers() const { return buffers_; }
    // The most threads, and how many may run the loop now.
    std::size_t maxThreads() const;
    std::size_t wantedThreads() const;
    // Stops the loop now; what is still queued is dropped. For owners that end before the
    // process does.
    void shutdown();

private:
    struct Workers;

    explicit PayloadLoopPool(const Options& options);
    void release();

    // The buffers outlive the loop, whose queued work may hold blocks.
    std::shared_ptr<PayloadBufferPool> buffers_;
    // Held by every thread too, so that a thread that outlives the pool still finds its loop.
    std::shared_ptr<Workers> workers_;
};

}  // namespace orbilane
