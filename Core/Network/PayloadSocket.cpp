#include "Core/Network/PayloadSocket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <utility>

namespace orbilane {

namespace {

// One socket read: many TLS records at once, few system calls.
constexpr std::size_t kReadSize = 256 * 1024;

std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

}  // namespace

void PayloadSocket::setSocketOptions(Socket& socket) {
    std::error_code ignored;
    socket.set_option(asio::socket_base::reuse_address(true), ignored);
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(10), ignored);
    socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(5), ignored);
    socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
}

std::shared_ptr<PayloadSocket> PayloadSocket::create(Socket socket, std::unique_ptr<TlsEngine> engine,
                                                     Timeouts timeouts, Callbacks callbacks) {
    return std::shared_ptr<PayloadSocket>(
        new PayloadSocket(std::move(socket), std::move(engine), timeouts, std::move(callbacks)));
}

PayloadSocket::PayloadSocket(Socket socket, std::unique_ptr<TlsEngine> engine, Timeouts timeouts,
                             Callbacks callbacks)
    : socket_(std::move(socket)),
      engine_(std::move(engine)),
      timeouts_(timeouts),
      callbacks_(std::move(callbacks)),
      handshakeTimer_(socket_.get_executor()),
      idleTimer_(socket_.get_executor()) {}

PayloadSocket::~PayloadSocket() = default;

void PayloadSocket::start() {
    if (started_ || closed_) return;
    started_ = true;
    touch();

    handshakeTimer_.expires_after(timeouts_.handshake);
    handshakeTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->closed_ || self->engine_->isHandshakeComplete()) return;
        self->end(End::timedOut, "TLS handshake not finished in " + describe(self->timeouts_.handshake));
    });
    armIdleTimer();

    // A client's first flight appears now; a server waits for it.
    plaintext_.clear();
    TlsEngine::ProcessResult result = engine_->process(plaintext_);
    if (result.status == TlsEngine::Status::failed) {
        end(End::failed, "TLS: " + result.error);
        return;
    }
    flushOutput();
    startReading();
}

void PayloadSocket::armIdleTimer() {
    idleTimer_.expires_at(lastActivity_ + timeouts_.idle);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->closed_) return;
        if (std::chrono::steady_clock::now() - self->lastActivity_ >= self->timeouts_.idle) {
            self->end(End::timedOut, "no data moved for " + describe(self->timeouts_.idle));
        } else {
            self->armIdleTimer();
        }
    });
}

void PayloadSocket::startReading() {
    if (reading_ || paused_ || closed_ || inputEnded_) return;
    reading_ = true;
    // The socket reads straight into the engine. Until the read completes nothing else may
    // touch the engine's input; write() and shutdown() only touch its output.
    std::span<std::uint8_t> buffer = engine_->prepareInput(kReadSize);
    socket_.async_read_some(asio::buffer(buffer.data(), buffer.size()),
                            [self = shared_from_this()](std::error_code error, std::size_t count) {
                                self->onRead(error, count);
                            });
}

void PayloadSocket::onRead(std::error_code error, std::size_t count) {
    reading_ = false;
    if (closed_) return;
    if (error) {
        engine_->commitInput(0);
        if (error == asio::error::eof) {
            inputEnded_ = true;
            end(End::peerClosed, "end of stream");
        } else {
            end(End::failed, error.message());
        }
        return;
    }
    touch();
    engine_->commitInput(count);
    plaintext_.clear();
    TlsEngine::ProcessResult result = engine_->process(plaintext_);
    if (result.status == TlsEngine::Status::failed) {
        end(End::failed, "TLS: " + result.error);
        return;
    }
    flushOutput();
    if (result.handshakeCompleted) {
        handshakeTimer_.cancel();
        if (callbacks_.handshakeCompleted) callbacks_.handshakeCompleted();
        if (closed_) return;
    }
    if (!plaintext_.empty() && callbacks_.received) {
        callbacks_.received(plaintext_);
        if (closed_) return;
    }
    if (result.status == TlsEngine::Status::closed) {
        inputEnded_ = true;
        end(End::peerClosed, "TLS close_notify");
        return;
    }
    startReading();
}

void PayloadSocket::write(std::span<const std::uint8_t> plaintext, std::function<void(std::error_code)> done) {
    writeDone_ = std::move(done);
    engine_->write(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
    if (!socketWriting_ && engine_->hasOutput()) {
        flushOutput();
    } else if (!socketWriting_) {
        // Nothing to send now (empty, or a failed engine): answer from the loop, not from here.
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flushOutput(); });
    }
}

void PayloadSocket::shutdownOutput(std::function<void()> done) {
    shutdownDone_ = std::move(done);
    shutdownRequested_ = true;
    engine_->shutdown();
    if (!socketWriting_ && engine_->hasOutput()) {
        flushOutput();
    } else if (!socketWriting_) {
        asio::post(socket_.get_executor(), [self = shared_from_this()] { self->flushOutput(); });
    }
}

void PayloadSocket::flushOutput() {
    if (socketWriting_ || closed_) return;
    if (engine_->hasOutput()) {
        outBuffer_.clear();
        engine_->takeOutput(outBuffer_);
        outOffset_ = 0;
        socketWriting_ = true;
        socket_.async_write_some(asio::buffer(outBuffer_.data(), outBuffer_.size()),
                                 [self = shared_from_this()](std::error_code error, std::size_t count) {
                                     self->onWritten(error, count);
                                 });
        return;
    }
    outputDrained();
}

void PayloadSocket::onWritten(std::error_code error, std::size_t count) {
    socketWriting_ = false;
    if (closed_) return;
    if (error) {
        fail(End::failed, "write: " + error.message(), error);
        return;
    }
    touch();
    outOffset_ += count;
    if (outOffset_ < outBuffer_.size()) {
        socketWriting_ = true;
        socket_.async_write_some(asio::buffer(outBuffer_.data() + outOffset_, outBuffer_.size() - outOffset_),
                                 [self = shared_from_this()](std::error_code error, std::size_t count) {
                                     self->onWritten(error, count);
                                 });
        return;
    }
    flushOutput();
}

void PayloadSocket::outputDrained() {
    if (engine_->hasFailed()) {
        fail(End::failed, "TLS engine failed", std::make_error_code(std::errc::protocol_error));
        return;
    }
    // Before the handshake ends the engine still holds written plaintext.
    if (writeDone_ && engine_->isHandshakeComplete()) {
        auto done = std::move(writeDone_);
        writeDone_ = nullptr;
        done({});
        if (closed_) return;
    }
    if (shutdownRequested_ && !outputShut_ && !writeDone_ && engine_->isHandshakeComplete()) {
        std::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        outputShut_ = true;
        if (auto done = std::exchange(shutdownDone_, nullptr)) done();
    }
}

void PayloadSocket::pauseReading() { paused_ = true; }

void PayloadSocket::resumeReading() {
    if (!paused_) return;
    paused_ = false;
    // Waiting for the consumer is not the socket being idle.
    touch();
    startReading();
}

void PayloadSocket::end(End end, const std::string& reason) {
    if (closed_) return;
    if (end == End::peerClosed) {
        if (endReported_) return;
        endReported_ = true;
        if (callbacks_.ended) callbacks_.ended(end, reason);
        return;
    }
    fail(end, reason, std::make_error_code(end == End::timedOut ? std::errc::timed_out : std::errc::protocol_error));
}

void PayloadSocket::fail(End end, const std::string& reason, std::error_code error) {
    if (closed_) return;
    sendAlert();
    closeSocket(true);
    // The owner hears of the end first; then any write it still waits for fails, unless the
    // owner closed us meanwhile.
    if (!endReported_) {
        endReported_ = true;
        if (callbacks_.ended) callbacks_.ended(end, reason);
    }
    if (silenced_) return;
    if (auto done = std::exchange(writeDone_, nullptr)) {
        done(error);
        if (silenced_) return;
    }
    if (auto done = std::exchange(shutdownDone_, nullptr)) done();
}

void PayloadSocket::sendAlert() {
    // A failed handshake leaves an alert in the engine; without it the peer would only see
    // the connection drop. Best effort, never blocking, and never in the middle of a record.
    if (socketWriting_ || !engine_->hasOutput()) return;
    std::string alert = engine_->takeOutput();
    std::error_code ignored;
    socket_.non_blocking(true, ignored);
    socket_.write_some(asio::buffer(alert), ignored);
}

void PayloadSocket::close() {
    silenced_ = true;
    writeDone_ = nullptr;
    shutdownDone_ = nullptr;
    closeSocket(false);
}

void PayloadSocket::abort() {
    silenced_ = true;
    writeDone_ = nullptr;
    shutdownDone_ = nullptr;
    closeSocket(true);
}

void PayloadSocket::closeSocket(bool reset) {
    if (closed_) return;
    closed_ = true;
    handshakeTimer_.cancel();
    idleTimer_.cancel();
    std::error_code ignored;
    if (reset) {
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    socket_.close(ignored);
}

}  // namespace orbilane
