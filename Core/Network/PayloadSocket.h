#pragma once
// The TLS stream of one payload transfer: a connected TCP socket with a TLS engine in front,
// without the link's line decoding. A handshake that does not finish in time, or a socket that
// moves no byte for the idle limit, ends the stream.
//
// Two strands work as a pipeline: the socket's own strand (the executor it was created on,
// where its owner lives) runs the TLS engine (handshake, encryption, decryption) and every
// callback; an I/O strand (on a loop with several threads, or on another loop) moves ciphertext
// between the kernel and blocks of a payload buffer pool, reading ahead while the engine
// decrypts and sending while it encrypts.
// Bytes in flight sit in blocks, drawn through three accounts (ciphertext read, ciphertext to
// send, plaintext read), so the memory a socket takes is bounded: a stage that gets no block
// waits until one comes back.
//
// Create, call and get called back on the socket's own strand only.

#include "Core/Network/PayloadBufferPool.h"
#include "Core/Network/TlsEngine.h"

#include <asio.hpp>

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
        // The loop of the I/O strand.
        asio::io_context* ioLoop = nullptr;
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

    // Flow control: nothing more is decrypted while paused, and the socket reads ahead no more
    // than its share of blocks.
    void pauseReading();
    void resumeReading();
    // Decrypted bytes go on in full blocks, or at most a few milliseconds after they came; the
    // owner that wants no more than `count` bytes in all gets the last of them at once.
    void expectAtMost(std::uint64_t count) { expected_ = count; }

    // Closes both directions; nothing is called back afterwards. close() ends the stream as
    // usual (FIN); abort() resets it, so the peer cannot mistake the end for a complete payload.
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

    // Own strand.
    void decrypt();
    void scheduleDecrypt();
    void ciphertextArrived(Block block);
    void inputEnded(End end, std::string reason);
    bool blockReady() const;
    bool partialBlockDue() const;
    void deliver();
    // While input is awaited, a block that is not full still goes on once it is old enough.
    void armFlush();
    // Calls `available` on the own strand once `account` may give a block again.
    void waitForBlock(PayloadBufferPool::Account& account, bool PayloadSocket::*waiting,
                      void (PayloadSocket::*available)());
    void plaintextBlockAvailable();
    void waitForOutgoingBlock();
    void outgoingBlockAvailable();
    void queueEngineOutput(bool endsOutput = false);
    void queue(Outgoing item);
    void writesCompleted();
    void outputEnded();
    void armIdleTimer();
    void touch();
    void end(End end, const std::string& reason);
    void fail(End end, const std::string& reason, std::error_code error);
    void closeSocket(bool reset);

    // I/O strand.
    void readSome();
    void onRead(std::error_code error, std::size_t count);
    // Hands the block being read into to the own strand.
    void handOn();
    void sendQueued();
    void onSent(std::error_code error, std::size_t count);
    void closeIo(bool reset, std::string alert);

    // Declared first: destroyed last, after every socket and timer on the loops.
    const std::shared_ptr<const void> loopsOwner_;
    Executor strand_;
    Executor ioStrand_;
    Socket socket_;
    std::unique_ptr<TlsEngine> engine_;
    const std::shared_ptr<PayloadBufferPool::Account> ciphertextIn_;
    const std::shared_ptr<PayloadBufferPool::Account> ciphertextOut_;
    const std::shared_ptr<PayloadBufferPool::Account> plaintextIn_;
    Timeouts timeouts_;
    Callbacks callbacks_;
    asio::steady_timer handshakeTimer_;
    asio::steady_timer idleTimer_;
    asio::steady_timer flushTimer_;
    // Both strands move bytes; steady_clock ticks.
    std::atomic<std::int64_t> lastActivity_{0};
    std::string setupError_;
    // Ciphertext blocks handed to the own strand and not yet decrypted: while there are some,
    // the I/O strand fills its block before it hands it on.
    std::atomic<std::size_t> ciphertextQueued_{0};
    // The last write whose records are in the kernel, and whether the owner was told yet.
    std::atomic<std::uint64_t> completedWrite_{0};
    std::atomic<bool> completionPosted_{false};

    // Own strand state.
    std::deque<Block> ciphertext_;
    std::size_t ciphertextOffset_ = 0;
    // The I/O strand's report of the end of input, acted on once the ciphertext before it is
    // decrypted.
    std::optional<std::pair<End, std::string>> inputEnd_;
    Block inBlock_;
    std::chrono::steady_clock::time_point inBlockSince_;
    std::uint64_t delivered_ = 0;
    std::optional<std::uint64_t> expected_;
    bool flushArmed_ = false;
    bool decryptScheduled_ = false;
    bool waitingForPlaintextBlock_ = false;
    Block nextOut_;
    std::function<void()> writableWaiter_;
    bool waitingForOutgoingBlock_ = false;
    std::deque<PendingWrite> writes_;
    std::uint64_t lastWrite_ = 0;
    std::function<void()> shutdownDone_;
    bool started_ = false;
    bool paused_ = false;
    bool inputDone_ = false;
    bool shutdownRequested_ = false;
    bool closed_ = false;
    // close() was called: the owner wants no more calls.
    bool silenced_ = false;
    bool receivedCloseNotify_ = false;
    bool endReported_ = false;

    // I/O strand state.
    Block readBlock_;
    bool reading_ = false;
    bool readEnded_ = false;
    std::deque<Outgoing> outgoing_;
    bool sending_ = false;
    bool ioClosed_ = false;
};

}  // namespace orbilane
