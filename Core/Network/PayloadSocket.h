#pragma once
// The TLS stream of one payload transfer: a connected TCP socket with a TLS engine in front,
// without the link's line decoding. Bulk bytes go straight between the engine's buffers and
// the socket. A handshake that does not finish in time, or a socket that moves no byte for
// the idle limit, ends the stream.
//
// Everything runs on the socket's executor (a strand of the link's loop): create, call and
// get called back there only.

#include "Core/Network/TlsEngine.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>

namespace orbilane {

class PayloadSocket : public std::enable_shared_from_this<PayloadSocket> {
public:
    using Executor = asio::strand<asio::io_context::executor_type>;
    using Socket = asio::basic_stream_socket<asio::ip::tcp, Executor>;

    enum class End {
        peerClosed,  // TCP end of stream or TLS close_notify
        failed,      // a socket or TLS error
        timedOut,    // handshake or idle limit
    };

    struct Callbacks {
        std::function<void()> handshakeCompleted;
        // Decrypted bytes, in order. The callee may take the string's contents.
        std::function<void(std::string& plaintext)> received;
        // Once, unless close() came first. On `failed` and `timedOut` the socket is already
        // closed; after `peerClosed` writing is still possible.
        std::function<void(End end, const std::string& reason)> ended;
    };

    struct Timeouts {
        std::chrono::milliseconds handshake;
        std::chrono::milliseconds idle;
    };

    // Address reuse, no delay, keep-alive after 10 s idle, probes every 5 s, 3 probes.
    static void setSocketOptions(Socket& socket);

    static std::shared_ptr<PayloadSocket> create(Socket socket, std::unique_ptr<TlsEngine> engine, Timeouts timeouts,
                                                 Callbacks callbacks);
    ~PayloadSocket();
    PayloadSocket(const PayloadSocket&) = delete;
    PayloadSocket& operator=(const PayloadSocket&) = delete;

    // Starts the handshake, the timers and reading.
    void start();

    // Encrypts `plaintext` at once (the span may be reused when this returns) and sends it;
    // `done` runs once every byte of it is in the kernel, or with the error. One at a time.
    void write(std::span<const std::uint8_t> plaintext, std::function<void(std::error_code)> done);
    bool isWriting() const { return static_cast<bool>(writeDone_); }

    // Sends close_notify after what was written, then ends the sending direction; `done` runs
    // after that, whatever happened.
    void shutdownOutput(std::function<void()> done);

    // Flow control: no socket read is issued while paused.
    void pauseReading();
    void resumeReading();

    // Closes both directions at once; nothing is called back afterwards. close() ends the
    // stream as usual (FIN); abort() resets it, so the peer cannot mistake the end for a
    // complete payload.
    void close();
    void abort();
    bool isClosed() const { return closed_; }

private:
    PayloadSocket(Socket socket, std::unique_ptr<TlsEngine> engine, Timeouts timeouts, Callbacks callbacks);

    void startReading();
    void onRead(std::error_code error, std::size_t count);
    void flushOutput();
    void onWritten(std::error_code error, std::size_t count);
    void outputDrained();
    void armIdleTimer();
    void touch() { lastActivity_ = std::chrono::steady_clock::now(); }
    void end(End end, const std::string& reason);
    void fail(End end, const std::string& reason, std::error_code error);
    void sendAlert();
    void closeSocket(bool reset);

    Socket socket_;
    std::unique_ptr<TlsEngine> engine_;
    Timeouts timeouts_;
    Callbacks callbacks_;
    asio::steady_timer handshakeTimer_;
    asio::steady_timer idleTimer_;
    std::chrono::steady_clock::time_point lastActivity_;

    std::string plaintext_;
    // Ciphertext being written: outBuffer_[outOffset_, size). Swapped with the engine's
    // buffer, so the two recycle each other's memory.
    std::string outBuffer_;
    std::size_t outOffset_ = 0;
    bool socketWriting_ = false;
    std::function<void(std::error_code)> writeDone_;
    std::function<void()> shutdownDone_;

    bool started_ = false;
    bool reading_ = false;
    bool paused_ = false;
    bool inputEnded_ = false;
    bool shutdownRequested_ = false;
    bool outputShut_ = false;
    bool closed_ = false;
    // close() was called: the owner wants no more calls.
    bool silenced_ = false;
    bool endReported_ = false;
};

}  // namespace orbilane
