#pragma once
// The TLS stream of one payload transfer: a connected TCP socket with a TLS engine in front,
// without the link's line decoding. A handshake that does not finish in time, or a socket that
// moves no byte for the idle limit, ends the stream.
//
// Two strands share the work, so that encrypting and sending run side by side: the socket's
// own strand (the executor it was created on, where its owner lives) runs the TLS engine (the
// handshake, encryption, and reading, where OpenSSL takes the ciphertext straight from the
// socket) and every callback; a strand on a second loop sends the records. Bytes in flight sit
// in blocks of a payload buffer pool, so the memory a socket takes is bounded: a socket that
// gets no block stops reading, or is not writable, until one comes back.
//
// Create, call and get called back on the socket's own strand only.

#include "Core/Network/PayloadBufferPool.h"
#include "Core/Network/TlsEngine.h"

#include <asio.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>

namespace orbilane {

class PayloadSocket : public std::enable_shared_from_this<PayloadSocket> {
public:
    using Executor = asio::strand<asio::io_context::executor_type>;
    using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;
    using Block = PayloadBufferPool::Block;

    // The most plaintext one write() takes.
    static constexpr std::size_t kMaxWrite = PayloadBufferPool::kBlockSize;

    enum class End {
        peerClosed,  // TCP end of stream or TLS close_notify
        failed,      // a socket or TLS error
        timedOut,    // handshake or idle limit
    };

    struct Callbacks {
        std::function<void()> handshakeCompleted;
        // Decrypted bytes, in order; the block is the callee's (dropping it returns it).
        std::function<void(Block plaintext)> received;
        // Once, unless close() came first. On `failed` and `timedOut` the socket is already
        // closed; after `peerClosed` writing is still possible.
        std::function<void(End end, const std::string& reason)> ended;
    };

    struct Timeouts {
        std::chrono::milliseconds handshake;
        std::chrono::milliseconds idle;
    };

    // What a socket runs on besides its own strand.
    struct Resources {
        // The loop of the sending strand.
        asio::io_context* sendLoop = nullptr;
        // The blocks of the bytes in flight.
        std::shared_ptr<PayloadBufferPool> buffers;
        // Whatever keeps both loops alive; held until the socket is gone.
        std::shared_ptr<const void> owner;
    };

    // Address reuse, no delay, keep-alive after 10 s idle, probes every 5 s, 3 probes.
    static void setSocketOptions(Socket& socket);

    static std::shared_ptr<PayloadSocket> create(Socket socket, std::unique_ptr<TlsEngine> engine,
                                                 Resources resources, Timeouts timeouts, Callbacks callbacks);
    ~PayloadSocket();
    PayloadSocket(const PayloadSocket&) = delete;
    PayloadSocket& operator=(const PayloadSocket&) = delete;

    // Starts the handshake, the timers and reading.
    void start();

    // Whether write() may be called now: the handshake is done and a block for its records is
    // set aside (so asking takes one). When not, whenWritable() says when to ask again.
    bool canWrite();
    // `ready` runs once, the next time canWrite() may be true. Replaces an earlier request.
    void whenWritable(std::function<void()> ready);
    // Encrypts at most kMaxWrite bytes at once (the span may be reused when this returns) and
    // queues the records; `done` runs once every byte of them is in the kernel, or with the
    // error. Only after canWrite() said yes. Writes complete in order.
    void write(std::span<const std::uint8_t> plaintext, std::function<void(std::error_code)> done);
    std::size_t writesPending() const { return writes_.size(); }

    // Sends close_notify after what was written, then ends the sending direction; `done` runs
    // after that, whatever happened.
    void shutdownOutput(std::function<void()> done);

    // Flow control: no socket read is issued while paused.
    void pauseReading();
    void resumeReading();
    // Decrypted bytes go on in full blocks, or at most a few milliseconds after they came; the
    // owner that wants no more than `count` bytes in all gets the last of them at once.
    void expectAtMost(std::uint64_t count) { expected_ = count; }

    // Closes both directions at once; nothing is called back afterwards. close() ends the
    // stream as usual (FIN); abort() resets it, so the peer cannot mistake the end for a
    // complete payload.
    void close();
    void abort();
    bool isClosed() const { return closed_; }
    // The peer ended its side with TLS close_notify rather than a bare TCP close.
    bool receivedCloseNotify() const { return receivedCloseNotify_; }

private:
    // Records on their way to the kernel: a block of them, or bytes the engine produced by
    // itself (handshake flights, alerts, close_notify).
    struct Outgoing {
        Block block;
        std::string bytes;
        std::size_t offset = 0;
        // Set on the last item of a write: its completion.
        std::uint64_t write = 0;
        // close_notify: the sending direction ends after it.
        bool endsOutput = false;
        std::span<const std::uint8_t> remaining() const;
    };
    struct PendingWrite {
        std::uint64_t id;
        std::function<void(std::error_code)> done;
    };

    PayloadSocket(Socket socket, std::unique_ptr<TlsEngine> engine, Resources resources, Timeouts timeouts,
                  Callbacks callbacks);

    // Owner strand.
    void readTurn();
    void scheduleReadTurn();
    void waitReadable();
    // Whether the block being filled goes on now, and handing it on.
    bool blockReady() const;
    bool partialBlockDue() const;
    void deliver();
    // While input is awaited, a block that is not full still goes on once it is old enough.
    void armFlush();
    void waitForBlock();
    void blockAvailable();
    void queueEngineOutput(bool endsOutput = false);
    void queue(Outgoing item);
    void writesCompleted();
    void outputEnded();
    void armIdleTimer();
    void touch();
    void end(End end, const std::string& reason);
    void fail(End end, const std::string& reason, std::error_code error);
    void closeSocket(bool reset);

    // Send strand.
    void sendQueued();
    void onSent(std::error_code error, std::size_t count);
    void closeWriter(std::string alert);

    // Declared first: destroyed last, after every socket and timer on the loops.
    const std::shared_ptr<const void> loopsOwner_;
    Executor strand_;
    Executor sendStrand_;
    // Two descriptors of the one socket, so that each strand has an object of its own.
    Socket reader_;
    Socket writer_;
    std::unique_ptr<TlsEngine> engine_;
    std::shared_ptr<PayloadBufferPool::Account> account_;
    Timeouts timeouts_;
    Callbacks callbacks_;
    asio::steady_timer handshakeTimer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer flushTimer_;
    // Either strand moves bytes; steady_clock ticks.
    std::atomic<std::int64_t> lastActivity_{0};
    std::string setupError_;

    // Owner strand state.
    Block inBlock_;
    std::chrono::steady_clock::time_point inBlockSince_;
    std::uint64_t delivered_ = 0;
    std::optional<std::uint64_t> expected_;
    bool flushArmed_ = false;
    Block nextOut_;
    std::function<void()> writableWaiter_;
    bool waitingForBlock_ = false;
    bool readWantsBlock_ = false;
    std::deque<PendingWrite> writes_;
    std::uint64_t lastWrite_ = 0;
    std::function<void()> shutdownDone_;
    bool started_ = false;
    // A wait for input or a read turn is scheduled.
    bool readScheduled_ = false;
    bool paused_ = false;
    bool inputEnded_ = false;
    bool shutdownRequested_ = false;
    bool closed_ = false;
    // close() was called: the owner wants no more calls.
    bool silenced_ = false;
    bool receivedCloseNotify_ = false;
    bool endReported_ = false;

    // The last write whose records are in the kernel, and whether the owner was told yet.
    std::atomic<std::uint64_t> completedWrite_{0};
    std::atomic<bool> completionPosted_{false};

    // Send strand state.
    std::deque<Outgoing> outgoing_;
    bool sending_ = false;
    bool writerClosed_ = false;
};

}  // namespace orbilane
