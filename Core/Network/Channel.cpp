#include "Core/Network/Channel.h"

#include "Platform/Log.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

namespace orbilane {

namespace {

constexpr std::size_t readChunk = 64 * 1024;
// Four TLS records of the largest size: far more than any client hello.
constexpr std::size_t maxHeldBytes = 4 * (16 * 1024 + 256);

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

}  // namespace

Channel::Channel(asio::ip::tcp::socket socket, Options options)
    : socket_(std::move(socket)),
      strand_(asio::make_strand(socket_.get_executor())),
      options_(options),
      connectTimer_(strand_),
      decoder_([this](std::string_view line) {
          if (closed_) return;
          if (auto h = handler()) h->channelRead(line);
      }, options.maxLineLength) {}

Channel::~Channel() = default;

std::shared_ptr<Channel> Channel::create(asio::io_context& context, Options options) {
    return std::shared_ptr<Channel>(new Channel(asio::ip::tcp::socket(context), options));
}

std::shared_ptr<Channel> Channel::adopt(asio::ip::tcp::socket socket, Options options) {
    auto channel = std::shared_ptr<Channel>(new Channel(std::move(socket), options));
    std::error_code ec;
    channel->socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    auto remote = channel->socket_.remote_endpoint(ec);
    if (!ec) channel->remote_ = remote;
    channel->connected_ = channel->socket_.is_open();
    return channel;
}

void Channel::setHandler(std::weak_ptr<ChannelHandler> handler) { handler_ = std::move(handler); }

void Channel::connect(asio::ip::tcp::endpoint endpoint, std::function<void(std::error_code)> done) {
    execute([self = shared_from_this(), endpoint, done = std::move(done)]() mutable {
        std::error_code ec;
        self->socket_.open(endpoint.protocol(), ec);
        if (!ec) {
            std::error_code ignored;
            self->socket_.set_option(asio::socket_base::reuse_address(true), ignored);
            self->socket_.set_option(asio::socket_base::keep_alive(true), ignored);
            self->socket_.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(10), ignored);
            self->socket_.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(5), ignored);
            self->socket_.set_option(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
            self->socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
        }
        if (ec) {
            self->closeNow();
            done(ec);
            return;
        }
        self->connectTimer_.expires_after(self->options_.connectTimeout);
        self->connectTimer_.async_wait([weak = std::weak_ptr<Channel>(self)](std::error_code error) {
            if (error) return;
            if (auto channel = weak.lock(); channel && !channel->connected_) {
                std::error_code ignored;
                channel->socket_.cancel(ignored);
            }
        });
        self->socket_.async_connect(endpoint, asio::bind_executor(self->strand_, [self, done = std::move(done)](
                                                                                  std::error_code error) mutable {
            const bool timedOut = self->connectTimer_.expiry() <= asio::steady_timer::clock_type::now();
            self->connectTimer_.cancel();
            if (!error && self->closed_) error = asio::error::operation_aborted;
            if (error) {
                if (error == asio::error::operation_aborted && timedOut) error = asio::error::timed_out;
                self->closeNow();
                self->failCompletions(error);
                done(error);
                return;
            }
            self->connected_ = true;
            std::error_code ignored;
            auto remote = self->socket_.remote_endpoint(ignored);
            if (!ignored) self->remote_ = remote;
            done({});
            self->startReading();
            self->startWriting();
        }));
    });
}

void Channel::start() {
    execute([self = shared_from_this()] { self->startReading(); });
}

void Channel::holdInbound() {
    execute([self = shared_from_this()] { self->holding_ = true; });
}

void Channel::setMaxLineLength(std::optional<std::size_t> maxLineLength) {
    // From a line handler (the line that opens the link), the lines after it in the same read
    // must already see the new bound.
    if (runningInLoop()) {
        decoder_.setMaxLineLength(maxLineLength);
        return;
    }
    execute([self = shared_from_this(), maxLineLength] { self->decoder_.setMaxLineLength(maxLineLength); });
}

void Channel::setReadingPaused(bool paused) {
    readingPaused_ = paused;
    if (!paused) startReading();
}

void Channel::startReading() {
    if (reading_ || readingPaused_ || closed_ || !connected_) return;
    reading_ = true;
    readBuffer_.resize(readChunk);
    socket_.async_read_some(asio::buffer(readBuffer_),
                            asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error,
                                                                                     std::size_t count) {
                                self->onRead(error, count);
                            }));
}

void Channel::onRead(std::error_code error, std::size_t count) {
    reading_ = false;
    if (closed_) return;
    if (error) {
        if (error == asio::error::eof) {
            endOfStream();
        } else {
            reportError(error.message());
        }
        return;
    }
    std::string_view bytes(readBuffer_.data(), count);
    if (tls_) {
        tls_->feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        processTls();
    } else if (holding_) {
        held_.append(bytes);
        // Only the peer's first TLS flight belongs here; more is a peer we will not buffer for.
        if (held_.size() > maxHeldBytes) {
            held_.clear();
            reportError("peer sent too much before TLS was in place");
            return;
        }
    } else {
        decode(bytes);
    }
    startReading();
}

void Channel::decode(std::string_view bytes) {
    if (decoder_.feed(bytes) == KDEConnectPacketDecoder::Status::lineTooLong) {
        reportError("received line is longer than the link allows");
    }
}

void Channel::processTls() {
    if (!tls_ || closed_) return;
    plaintext_.clear();
    auto result = tls_->process(plaintext_);
    flushTlsOutput();
    if (result.handshakeCompleted) {
        // Plaintext written meanwhile goes out now, in order.
        while (!awaitingHandshake_.empty()) {
            auto [bytes, done] = std::move(awaitingHandshake_.front());
            awaitingHandshake_.pop_front();
            writePlaintextThroughTls(bytes, std::move(done));
        }
        if (auto h = handler()) h->channelTlsEstablished();
        if (closed_) return;
    }
    if (!plaintext_.empty()) {
        std::string bytes;
        bytes.swap(plaintext_);
        decode(bytes);
        if (closed_) return;
    }
    if (result.status == TlsEngine::Status::failed) {
        reportError("TLS: " + result.error);
    } else if (result.status == TlsEngine::Status::closed) {
        endOfStream();
    }
}

void Channel::insertTls(std::unique_ptr<TlsEngine> engine) {
    if (closed_) return;
    tls_ = std::move(engine);
    std::string pending = decoder_.takeUnconsumedBytes();
    pending.append(held_);
    held_.clear();
    holding_ = false;
    if (!pending.empty()) {
        tls_->feed(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(pending.data()), pending.size()));
    }
    processTls();  // the client's hello goes out from here
}

void Channel::endOfStream() {
    if (closed_) return;
    decoder_.finish();
    closeNow();
}

void Channel::write(std::string bytes, WriteCompletion done) {
    execute([self = shared_from_this(), bytes = std::move(bytes), done = std::move(done)]() mutable {
        if (self->closed_ || self->outputClosing_) {
            if (done) done(asio::error::not_connected);
            return;
        }
        if (self->tls_) {
            if (!self->tls_->isHandshakeComplete()) {
                self->awaitingHandshake_.emplace_back(std::move(bytes), std::move(done));
                return;
            }
            self->writePlaintextThroughTls(bytes, std::move(done));
        } else {
            self->enqueueOutput(bytes, std::move(done));
        }
        self->startWriting();
    });
}

void Channel::writePlaintextThroughTls(std::string_view bytes, WriteCompletion done) {
    tls_->write(bytes);
    const std::string record = tls_->takeOutput();
    enqueueOutput(record, std::move(done));
}

void Channel::enqueueOutput(std::string_view bytes, WriteCompletion done) {
    outBuffer_.append(bytes);
    producedTotal_ += bytes.size();
    if (done) completions_.push_back({producedTotal_, std::move(done)});
}

void Channel::flushTlsOutput() {
    if (!tls_ || !tls_->hasOutput()) return;
    const std::string records = tls_->takeOutput();
    enqueueOutput(records, nullptr);
    startWriting();
}

void Channel::startWriting() {
    if (writing_ || !connected_ || closed_) return;
    if (outBuffer_.empty()) {
        maybeShutdownOutput();
        return;
    }
    writing_ = true;
    inflight_.clear();
    inflight_.swap(outBuffer_);
    asio::async_write(socket_, asio::buffer(inflight_),
                      asio::bind_executor(strand_, [self = shared_from_this()](std::error_code error,
                                                                               std::size_t count) {
                          self->onWritten(error, count);
                      }));
}

void Channel::onWritten(std::error_code error, std::size_t count) {
    writing_ = false;
    // A batch that fails part-way still put its first bytes on the wire: those writes succeeded,
    // and failing them would have their packets sent twice.
    writtenTotal_ += count;
    while (!completions_.empty() && completions_.front().offset <= writtenTotal_) {
        auto done = std::move(completions_.front().done);
        completions_.pop_front();
        done({});
    }
    if (error) {
        failCompletions(error);
        if (!closed_ && error != asio::error::operation_aborted) reportError(error.message());
        return;
    }
    startWriting();
}

void Channel::closeOutput() {
    execute([self = shared_from_this()] {
        if (self->closed_ || self->outputClosing_) return;
        self->outputClosing_ = true;
        // What waits for the handshake can no longer go out.
        for (auto& [bytes, done] : self->awaitingHandshake_) {
            if (done) done(asio::error::operation_aborted);
        }
        self->awaitingHandshake_.clear();
        if (self->tls_ && self->tls_->isHandshakeComplete()) {
            self->tls_->shutdown();
            self->flushTlsOutput();
        }
        self->startWriting();
        self->maybeShutdownOutput();
    });
}

void Channel::maybeShutdownOutput() {
    if (!outputClosing_ || outputClosed_ || writing_ || !outBuffer_.empty() || !connected_ || closed_) return;
    outputClosed_ = true;
    std::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void Channel::close() {
    execute([self = shared_from_this()] { self->closeNow(); });
}

void Channel::closeNow() {
    if (closed_) return;
    closed_ = true;
    connectTimer_.cancel();
    std::error_code ignored;
    if (socket_.is_open()) {
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }
    failCompletions(asio::error::operation_aborted);
    for (auto& [bytes, done] : awaitingHandshake_) {
        if (done) done(asio::error::operation_aborted);
    }
    awaitingHandshake_.clear();
    if (!connected_) return;  // never active, so never inactive
    // Reported after the current handler returns, so that callers of close() see no re-entry.
    execute([self = shared_from_this()] {
        if (self->inactiveReported_) return;
        self->inactiveReported_ = true;
        if (auto h = self->handler()) h->channelInactive();
    });
}

void Channel::failCompletions(std::error_code error) {
    auto pending = std::move(completions_);
    completions_.clear();
    for (auto& completion : pending) completion.done(error);
}

void Channel::reportError(const std::string& error) {
    if (closed_) return;
    if (tls_) flushTlsOutput();  // let an alert reach the peer if it can
    if (auto h = handler()) {
        h->channelError(error);
    } else {
        Logger::network().error("Connection error: {}", error);
        closeNow();
    }
}

}  // namespace orbilane
