#include "Core/Network/PayloadSocket.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace orbilane {

namespace {

// Blocks a read turn fills before it lets other work of the loop run.
constexpr int kBlocksPerReadTurn = 4;
// A block that is not full goes on when the socket has nothing more and it is half full or
// this old: few hand-overs while bytes stream in, little delay when they trickle.
constexpr auto kMaxHold = std::chrono::milliseconds(10);
// Blocks one system call sends at most.
constexpr std::size_t kMaxGather = 16;

std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

std::int64_t now() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

}  // namespace

std::span<const std::uint8_t> PayloadSocket::Outgoing::remaining() const {
    if (block) return block.bytes().subspan(offset);
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())
        .subspan(offset);
}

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
                                                     Resources resources, Timeouts timeouts, Callbacks callbacks) {
    return std::shared_ptr<PayloadSocket>(
        new PayloadSocket(std::move(socket), std::move(engine), std::move(resources), timeouts, std::move(callbacks)));
}

PayloadSocket::PayloadSocket(Socket socket, std::unique_ptr<TlsEngine> engine, Resources resources,
                             Timeouts timeouts, Callbacks callbacks)
    : loopsOwner_(std::move(resources.owner)),
      strand_(socket.get_executor()),
      sendStrand_(asio::make_strand(resources.sendLoop ? resources.sendLoop->get_executor()
                                                        : strand_.get_inner_executor())),
      reader_(strand_),
      writer_(sendStrand_),
      engine_(std::move(engine)),
      account_(resources.buffers->openAccount()),
      timeouts_(timeouts),
      callbacks_(std::move(callbacks)),
      handshakeTimer_(strand_),
      idleTimer_(strand_),
      flushTimer_(strand_) {
    // The socket becomes two descriptors, each on the loop of the strand that uses it: the own
    // strand reads through one, the send strand writes through the other.
    std::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    const int fd = error ? -1 : socket.release(error);
    if (!error) reader_.assign(protocol, fd, error);
    if (error) {
        if (fd >= 0 && !reader_.is_open()) ::close(fd);
        setupError_ = "socket: " + error.message();
        return;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        setupError_ = std::string("socket: ") + std::strerror(errno);
        return;
    }
    writer_.assign(protocol, copy, error);
    if (error) {
        if (!writer_.is_open()) ::close(copy);
        setupError_ = "socket: " + error.message();
        return;
    }
    engine_->readFromSocket(fd);
}

PayloadSocket::~PayloadSocket() {
    // The descriptor closes with reader_; the engine must not read it any more.
    if (engine_) engine_->readFromSocket(-1);
}

void PayloadSocket::touch() { lastActivity_.store(now(), std::memory_order_relaxed); }

void PayloadSocket::start() {
    if (started_ || closed_) return;
    started_ = true;
    touch();
    if (!setupError_.empty()) {
        end(End::failed, setupError_);
        return;
    }

    handshakeTimer_.expires_after(timeouts_.handshake);
    handshakeTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->closed_ || self->engine_->isHandshakeComplete()) return;
        self->end(End::timedOut, "TLS handshake not finished in " + describe(self->timeouts_.handshake));
    });
    armIdleTimer();
    // A client's first flight goes out now; a server waits for it.
    readTurn();
}

void PayloadSocket::armIdleTimer() {
    const auto last = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(lastActivity_.load(std::memory_order_relaxed)));
    idleTimer_.expires_at(last + timeouts_.idle);
    idleTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->closed_) return;
        const auto idleFor = std::chrono::steady_clock::duration(now() - self->lastActivity_.load());
        if (idleFor >= self->timeouts_.idle) {
            self->end(End::timedOut, "no data moved for " + describe(self->timeouts_.idle));
        } else {
            self->armIdleTimer();
        }
    });
}

// MARK: - Reading

void PayloadSocket::scheduleReadTurn() {
    if (readScheduled_ || closed_) return;
    readScheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->readTurn(); });
}

void PayloadSocket::waitReadable() {
    readScheduled_ = true;
    reader_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code error) {
        if (self->closed_) return;
        if (error) {
            self->readScheduled_ = false;
            self->end(End::failed, error.message());
            return;
        }
        self->readTurn();
    });
}

void PayloadSocket::readTurn() {
    readScheduled_ = false;
    for (int turn = 0; turn < kBlocksPerReadTurn; ++turn) {
        if (closed_ || paused_ || inputEnded_) return;
        const bool secured = engine_->isHandshakeComplete();
        if (secured && !inBlock_) {
            inBlock_ = account_->take();
            if (!inBlock_) {
                readWantsBlock_ = true;
                waitForBlock();
                return;
            }
        }
        std::span<std::uint8_t> room = inBlock_ ? inBlock_.room(PayloadBufferPool::kBlockSize) : std::span<std::uint8_t>{};
        TlsEngine::ReadResult result = engine_->process(room);
        if (result.size > 0) {
            if (inBlock_.size() == 0) inBlockSince_ = std::chrono::steady_clock::now();
            inBlock_.setSize(inBlock_.size() + result.size);
            touch();
        }
        queueEngineOutput();
        if (result.status == TlsEngine::Status::failed) {
            // What was decrypted before the bad record is the peer's.
            deliver();
            if (closed_) return;
            end(End::failed, "TLS: " + result.error);
            return;
        }
        if (result.handshakeCompleted) {
            touch();
            handshakeTimer_.cancel();
            if (callbacks_.handshakeCompleted) callbacks_.handshakeCompleted();
            // What came with the last flight is read into a block next.
            continue;
        }
        if (blockReady()) {
            deliver();
            continue;
        }
        // Nothing more to read for now.
        if (result.status == TlsEngine::Status::closed || engine_->socketInput() != TlsEngine::SocketInput::open ||
            partialBlockDue()) {
            deliver();
            if (closed_) return;
        }
        if (result.status == TlsEngine::Status::closed) {
            inputEnded_ = true;
            receivedCloseNotify_ = true;
            end(End::peerClosed, "TLS close_notify");
            return;
        }
        switch (engine_->socketInput()) {
            case TlsEngine::SocketInput::open:
                if (inBlock_ && inBlock_.size() > 0) armFlush();
                waitReadable();
                return;
            case TlsEngine::SocketInput::ended:
                inputEnded_ = true;
                end(End::peerClosed, "end of stream");
                return;
            case TlsEngine::SocketInput::failed:
                end(End::failed, std::error_code(engine_->socketError(), std::system_category()).message());
                return;
        }
    }
    // Other sockets of the loop get their turn; this one goes on after them.
    scheduleReadTurn();
}

bool PayloadSocket::blockReady() const {
    if (!inBlock_ || inBlock_.size() == 0) return false;
    return inBlock_.size() >= PayloadBufferPool::kBlockSize || (expected_ && delivered_ + inBlock_.size() >= *expected_);
}

bool PayloadSocket::partialBlockDue() const {
    if (!inBlock_ || inBlock_.size() == 0) return false;
    // The first bytes of a stream go on at once.
    return delivered_ == 0 || inBlock_.size() >= PayloadBufferPool::kBlockSize / 2 ||
           std::chrono::steady_clock::now() - inBlockSince_ >= kMaxHold;
}

void PayloadSocket::armFlush() {
    // One timer for many blocks: while bytes stream in, blocks fill long before it fires.
    if (flushArmed_) return;
    flushArmed_ = true;
    flushTimer_.expires_at(inBlockSince_ + kMaxHold);
    flushTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        self->flushArmed_ = false;
        if (error || self->closed_ || !self->inBlock_ || self->inBlock_.size() == 0) return;
        if (std::chrono::steady_clock::now() - self->inBlockSince_ >= kMaxHold) {
            self->deliver();
        } else {
            self->armFlush();
        }
    });
}

void PayloadSocket::deliver() {
    if (!inBlock_ || inBlock_.size() == 0) return;
    delivered_ += inBlock_.size();
    Block block = std::move(inBlock_);
    if (callbacks_.received) callbacks_.received(std::move(block));
}

void PayloadSocket::pauseReading() { paused_ = true; }

void PayloadSocket::resumeReading() {
    if (!paused_) return;
    paused_ = false;
    // Waiting for the consumer is not the socket being idle.
    touch();
    scheduleReadTurn();
}

// MARK: - Blocks

void PayloadSocket::waitForBlock() {
    if (waitingForBlock_) return;
    waitingForBlock_ = true;
    account_->notifyWhenAvailable([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            asio::post(self->strand_, [self] { self->blockAvailable(); });
        }
    });
}

void PayloadSocket::blockAvailable() {
    waitingForBlock_ = false;
    if (closed_) return;
    if (readWantsBlock_) {
        readWantsBlock_ = false;
        // Waiting for memory is not the socket being idle either.
        touch();
        scheduleReadTurn();
    }
    if (writableWaiter_) {
        if (canWrite()) {
            auto ready = std::exchange(writableWaiter_, nullptr);
            ready();
        } else {
            waitForBlock();
        }
    }
}

// MARK: - Writing

bool PayloadSocket::canWrite() {
    if (closed_ || shutdownRequested_ || !engine_->isHandshakeComplete()) return false;
    if (!nextOut_) nextOut_ = account_->take();
    return static_cast<bool>(nextOut_);
}

void PayloadSocket::whenWritable(std::function<void()> ready) {
    writableWaiter_ = std::move(ready);
    waitForBlock();
}

void PayloadSocket::write(std::span<const std::uint8_t> plaintext, std::function<void(std::error_code)> done) {
    const std::uint64_t id = ++lastWrite_;
    writes_.push_back({id, std::move(done)});
    if (closed_ || !canWrite() || plaintext.size() > kMaxWrite) {
        // A caller's mistake or a socket that just closed: fail it from the loop, not from here.
        asio::post(strand_, [self = shared_from_this()] {
            self->fail(End::failed, "write: socket not writable", std::make_error_code(std::errc::not_connected));
        });
        return;
    }
    // Bytes the engine produced by itself go first.
    queueEngineOutput();
    Outgoing records;
    records.block = std::move(nextOut_);
    const std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    records.block.setSize(engine_->writeInto(text, records.block.room()));
    if (engine_->hasFailed()) {
        asio::post(strand_, [self = shared_from_this()] {
            self->fail(End::failed, "TLS engine failed", std::make_error_code(std::errc::protocol_error));
        });
        return;
    }
    if (engine_->hasOutput()) {
        // Records that did not fit the block follow it.
        if (records.block.size() > 0) queue(std::move(records));
        records = Outgoing{};
        records.bytes = engine_->takeOutput();
    }
    records.write = id;
    queue(std::move(records));
}

void PayloadSocket::shutdownOutput(std::function<void()> done) {
    shutdownDone_ = std::move(done);
    if (closed_) {
        asio::post(strand_, [self = shared_from_this()] { self->outputEnded(); });
        return;
    }
    shutdownRequested_ = true;
    nextOut_.release();
    engine_->shutdown();
    queueEngineOutput(true);
}

void PayloadSocket::queueEngineOutput(bool endsOutput) {
    if (!engine_->hasOutput() && !endsOutput) return;
    Outgoing item;
    item.bytes = engine_->takeOutput();
    item.endsOutput = endsOutput;
    queue(std::move(item));
}

void PayloadSocket::queue(Outgoing item) {
    asio::post(sendStrand_, [self = shared_from_this(), item = std::move(item)]() mutable {
        if (self->writerClosed_) return;
        self->outgoing_.push_back(std::move(item));
        self->sendQueued();
    });
}

void PayloadSocket::writesCompleted() {
    completionPosted_.store(false);
    const std::uint64_t upTo = completedWrite_.load();
    if (silenced_) return;
    while (!writes_.empty() && writes_.front().id <= upTo) {
        auto done = std::move(writes_.front().done);
        writes_.pop_front();
        if (done) done({});
        if (silenced_) return;
    }
}

void PayloadSocket::outputEnded() {
    if (silenced_) return;
    if (auto done = std::exchange(shutdownDone_, nullptr)) done();
}

// MARK: - Send strand

void PayloadSocket::sendQueued() {
    if (sending_ || writerClosed_ || outgoing_.empty()) return;
    // Everything queued, in one system call: unused entries stay empty.
    std::array<asio::const_buffer, kMaxGather> buffers{};
    std::size_t count = 0;
    for (const Outgoing& item : outgoing_) {
        if (count == kMaxGather) break;
        const auto bytes = item.remaining();
        buffers[count++] = asio::const_buffer(bytes.data(), bytes.size());
        if (item.endsOutput) break;
    }
    sending_ = true;
    writer_.async_write_some(buffers, [self = shared_from_this()](std::error_code error, std::size_t count) {
        self->onSent(error, count);
    });
}

void PayloadSocket::onSent(std::error_code error, std::size_t count) {
    sending_ = false;
    if (writerClosed_) return;
    if (error) {
        writerClosed_ = true;
        outgoing_.clear();
        asio::post(strand_, [self = shared_from_this(), error] {
            self->fail(End::failed, "write: " + error.message(), error);
        });
        return;
    }
    touch();
    std::uint64_t completed = 0;
    bool endsOutput = false;
    while (!outgoing_.empty()) {
        Outgoing& front = outgoing_.front();
        const std::size_t left = front.remaining().size();
        if (left > count) {
            front.offset += count;
            break;
        }
        count -= left;
        if (front.write != 0) completed = front.write;
        endsOutput = front.endsOutput;
        // The block goes back to the pool here, on the send strand.
        outgoing_.pop_front();
        if (endsOutput) break;
    }
    // One call tells the owner of every write completed meanwhile.
    if (completed != 0) {
        completedWrite_.store(completed);
        if (!completionPosted_.exchange(true)) {
            asio::post(strand_, [self = shared_from_this()] { self->writesCompleted(); });
        }
    }
    if (endsOutput) {
        std::error_code ignored;
        writer_.shutdown(asio::socket_base::shutdown_send, ignored);
        asio::post(strand_, [self = shared_from_this()] { self->outputEnded(); });
    }
    sendQueued();
}

void PayloadSocket::closeWriter(std::string alert) {
    if (writerClosed_) {
        std::error_code ignored;
        writer_.close(ignored);
        return;
    }
    writerClosed_ = true;
    std::error_code ignored;
    // The alert of a failed handshake, best effort: never blocking, and never after part of
    // a record.
    const bool midRecord = sending_ || (!outgoing_.empty() && outgoing_.front().offset > 0);
    if (!alert.empty() && !midRecord) {
        writer_.non_blocking(true, ignored);
        writer_.write_some(asio::buffer(alert), ignored);
    }
    outgoing_.clear();
    writer_.close(ignored);
}

// MARK: - The end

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
    closeSocket(true);
    // The owner hears of the end first; then the writes it still waits for fail, unless the
    // owner closed us meanwhile.
    if (!endReported_) {
        endReported_ = true;
        if (callbacks_.ended) callbacks_.ended(end, reason);
    }
    if (silenced_) return;
    auto pending = std::move(writes_);
    writes_.clear();
    for (auto& write : pending) {
        if (write.done) write.done(error);
        if (silenced_) return;
    }
    if (auto done = std::exchange(shutdownDone_, nullptr)) done();
}

void PayloadSocket::close() {
    silenced_ = true;
    writes_.clear();
    shutdownDone_ = nullptr;
    closeSocket(false);
}

void PayloadSocket::abort() {
    silenced_ = true;
    writes_.clear();
    shutdownDone_ = nullptr;
    closeSocket(true);
}

void PayloadSocket::closeSocket(bool reset) {
    if (closed_) return;
    closed_ = true;
    handshakeTimer_.cancel();
    idleTimer_.cancel();
    flushTimer_.cancel();
    writableWaiter_ = nullptr;
    account_->cancelNotification();
    inBlock_.release();
    nextOut_.release();
    // A failed handshake leaves an alert in the engine; without it the peer would only see
    // the connection drop.
    std::string alert = reset ? engine_->takeOutput() : std::string();
    std::error_code ignored;
    if (reset) {
        // The reset goes out once the send strand has closed its descriptor too.
        reader_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        reader_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    engine_->readFromSocket(-1);
    reader_.close(ignored);
    asio::post(sendStrand_, [self = shared_from_this(), alert = std::move(alert)]() mutable {
        self->closeWriter(std::move(alert));
    });
}

}  // namespace orbilane
