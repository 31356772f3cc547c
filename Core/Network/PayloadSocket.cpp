#include "Core/Network/PayloadSocket.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <utility>

namespace orbilane {

namespace {

constexpr std::size_t kBlockSize = PayloadBufferPool::kBlockSize;
// Blocks a decryption turn fills before it lets other work of the loop run.
constexpr int kBlocksPerTurn = 4;
// Socket reads an I/O turn makes before it lets other work of the loop run.
constexpr int kReadsPerTurn = 8;
// Blocks one system call sends at most.
constexpr std::size_t kMaxGather = 16;
// A plaintext block that is not full goes on when no more ciphertext waits and it is half
// full or this old: few hand-overs while bytes stream in, little delay when they trickle.
constexpr auto kMaxHold = std::chrono::milliseconds(10);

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
      ioStrand_(asio::make_strand(resources.ioLoop ? resources.ioLoop->get_executor() : strand_.get_inner_executor())),
      socket_(ioStrand_),
      engine_(std::move(engine)),
      ciphertextIn_(resources.buffers->openAccount()),
      ciphertextOut_(resources.buffers->openAccount()),
      plaintextIn_(resources.buffers->openAccount()),
      timeouts_(timeouts),
      callbacks_(std::move(callbacks)),
      handshakeTimer_(strand_),
      idleTimer_(strand_),
      flushTimer_(strand_) {
    // The socket moves to the I/O strand's loop, and reads without blocking: between reads no
    // block is tied to the socket, so a partly filled one can be handed on at any time.
    std::error_code error;
    const auto protocol = socket.local_endpoint(error).protocol();
    const int fd = error ? -1 : socket.release(error);
    if (!error) socket_.assign(protocol, fd, error);
    if (!error) socket_.non_blocking(true, error);
    if (error) {
        if (fd >= 0 && !socket_.is_open()) ::close(fd);
        setupError_ = "socket: " + error.message();
    }
    // The engine takes ciphertext from our blocks, many records at a time.
    engine_->setInput({});
}

PayloadSocket::~PayloadSocket() = default;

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
    asio::post(ioStrand_, [self = shared_from_this()] { self->readSome(); });
    // A client's first flight goes out now; a server waits for it.
    decrypt();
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

// MARK: - Decrypting, on the own strand

void PayloadSocket::ciphertextArrived(Block block) {
    if (closed_) return;
    ciphertext_.push_back(std::move(block));
    decrypt();
}

void PayloadSocket::inputEnded(End end, std::string reason) {
    if (closed_) return;
    inputEnd_.emplace(end, std::move(reason));
    decrypt();
}

void PayloadSocket::scheduleDecrypt() {
    if (decryptScheduled_ || closed_) return;
    decryptScheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->decryptScheduled_ = false;
        self->decrypt();
    });
}

void PayloadSocket::decrypt() {
    for (int turn = 0; turn < kBlocksPerTurn; ++turn) {
        if (closed_ || paused_ || inputDone_) return;
        if (engine_->isHandshakeComplete() && !inBlock_) {
            inBlock_ = plaintextIn_->take();
            if (!inBlock_) {
                waitForBlock(*plaintextIn_, &PayloadSocket::waitingForPlaintextBlock_,
                             &PayloadSocket::plaintextBlockAvailable);
                return;
            }
        }
        const std::span<const std::uint8_t> input =
            ciphertext_.empty() ? std::span<const std::uint8_t>{} : ciphertext_.front().bytes().subspan(ciphertextOffset_);
        engine_->setInput(input);
        const std::span<std::uint8_t> room = inBlock_ ? inBlock_.room(kBlockSize) : std::span<std::uint8_t>{};
        TlsEngine::ReadResult result = engine_->process(room);
        const std::size_t taken = input.size() - engine_->inputLeft();
        engine_->setInput({});
        if (!ciphertext_.empty()) {
            ciphertextOffset_ += taken;
            if (ciphertextOffset_ >= ciphertext_.front().size()) {
                // The block goes back to the pool here, for the I/O strand to read into again.
                ciphertext_.pop_front();
                ciphertextOffset_ = 0;
                if (ciphertextQueued_.fetch_sub(1) == 1) {
                    // Nothing left to decrypt: the I/O strand hands on what it read meanwhile.
                    asio::post(ioStrand_, [self = shared_from_this()] { self->handOn(); });
                }
            }
        }
        if (result.size > 0) {
            if (inBlock_.size() == 0) inBlockSince_ = std::chrono::steady_clock::now();
            inBlock_.setSize(inBlock_.size() + result.size);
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
            handshakeTimer_.cancel();
            if (callbacks_.handshakeCompleted) callbacks_.handshakeCompleted();
            continue;
        }
        if (blockReady()) {
            deliver();
            continue;
        }
        if (result.status == TlsEngine::Status::closed) {
            deliver();
            if (closed_) return;
            inputDone_ = true;
            receivedCloseNotify_ = true;
            end(End::peerClosed, "TLS close_notify");
            return;
        }
        // More ciphertext to take: go on (a turn that took nothing would only spin).
        if (!ciphertext_.empty()) {
            if (taken == 0 && result.size == 0) return;
            continue;
        }
        // Everything that came is decrypted.
        if (inputEnd_) {
            deliver();
            if (closed_) return;
            inputDone_ = true;
            const auto [how, reason] = std::move(*inputEnd_);
            end(how, reason);
            return;
        }
        if (partialBlockDue()) {
            deliver();
        } else if (inBlock_ && inBlock_.size() > 0) {
            armFlush();
        }
        return;
    }
    // Other sockets of the loop get their turn; this one goes on after them.
    scheduleDecrypt();
}

bool PayloadSocket::blockReady() const {
    if (!inBlock_ || inBlock_.size() == 0) return false;
    return inBlock_.size() >= kBlockSize || (expected_ && delivered_ + inBlock_.size() >= *expected_);
}

bool PayloadSocket::partialBlockDue() const {
    if (!inBlock_ || inBlock_.size() == 0) return false;
    // The first bytes of a stream go on at once.
    return delivered_ == 0 || inBlock_.size() >= kBlockSize / 2 ||
           std::chrono::steady_clock::now() - inBlockSince_ >= kMaxHold;
}

void PayloadSocket::armFlush() {
    // One timer for many blocks: while bytes stream in, blocks fill long before it fires.
    if (flushArmed_) return;
    flushArmed_ = true;
    flushTimer_.expires_at(inBlockSince_ + kMaxHold);
    flushTimer_.async_wait([self = shared_from_this()](std::error_code error) {
        self->flushArmed_ = false;
        if (error || self->closed_ || self->paused_ || !self->inBlock_ || self->inBlock_.size() == 0) return;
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
    touch();
    Block block = std::move(inBlock_);
    if (callbacks_.received) callbacks_.received(std::move(block));
}

void PayloadSocket::pauseReading() { paused_ = true; }

void PayloadSocket::resumeReading() {
    if (!paused_) return;
    paused_ = false;
    // Waiting for the consumer is not the socket being idle.
    touch();
    scheduleDecrypt();
}

void PayloadSocket::waitForBlock(PayloadBufferPool::Account& account, bool PayloadSocket::*waiting,
                                 void (PayloadSocket::*available)()) {
    if (this->*waiting) return;
    this->*waiting = true;
    account.notifyWhenAvailable([weak = weak_from_this(), waiting, available] {
        if (auto self = weak.lock()) {
            asio::post(self->strand_, [self, waiting, available] {
                (*self).*waiting = false;
                if (!self->closed_) ((*self).*available)();
            });
        }
    });
}

void PayloadSocket::plaintextBlockAvailable() {
    // Waiting for memory is not the socket being idle either.
    touch();
    decrypt();
}

// MARK: - Encrypting, on the own strand

bool PayloadSocket::canWrite() {
    if (closed_ || shutdownRequested_ || !engine_->isHandshakeComplete()) return false;
    if (!nextOut_) nextOut_ = ciphertextOut_->take();
    return static_cast<bool>(nextOut_);
}

void PayloadSocket::whenWritable(std::function<void()> ready) {
    writableWaiter_ = std::move(ready);
    waitForOutgoingBlock();
}

void PayloadSocket::waitForOutgoingBlock() {
    waitForBlock(*ciphertextOut_, &PayloadSocket::waitingForOutgoingBlock_, &PayloadSocket::outgoingBlockAvailable);
}

void PayloadSocket::outgoingBlockAvailable() {
    if (!writableWaiter_) return;
    if (canWrite()) {
        auto ready = std::exchange(writableWaiter_, nullptr);
        ready();
    } else {
        waitForOutgoingBlock();
    }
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
    asio::post(ioStrand_, [self = shared_from_this(), item = std::move(item)]() mutable {
        if (self->ioClosed_) return;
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

// MARK: - The I/O strand

void PayloadSocket::readSome() {
    for (int reads = 0; !reading_ && !readEnded_ && !ioClosed_; ++reads) {
        if (reads == kReadsPerTurn) {
            // Other sockets of the loop get their turn; this one goes on after them.
            asio::post(ioStrand_, [self = shared_from_this()] { self->readSome(); });
            return;
        }
        // A block is taken only once the socket has something: an idle socket holds none.
        if (!readBlock_) {
            readBlock_ = ciphertextIn_->take();
            if (!readBlock_) {
                // Its share of blocks waits to be decrypted: on once one comes back.
                ciphertextIn_->notifyWhenAvailable([weak = weak_from_this()] {
                    if (auto self = weak.lock()) asio::post(self->ioStrand_, [self] { self->readSome(); });
                });
                return;
            }
        }
        const std::span<std::uint8_t> room = readBlock_.room(kBlockSize);
        std::error_code error;
        const std::size_t count = socket_.read_some(asio::buffer(room.data(), room.size()), error);
        if (error == asio::error::would_block) {
            if (readBlock_.size() == 0) {
                readBlock_.release();
            } else if (ciphertextQueued_.load() == 0) {
                // The own strand gets what came as soon as it has nothing else to decrypt.
                handOn();
            }
            reading_ = true;
            socket_.async_wait(asio::socket_base::wait_read, [self = shared_from_this()](std::error_code error) {
                self->reading_ = false;
                if (self->ioClosed_) return;
                if (error) {
                    self->onRead(error, 0);
                    return;
                }
                self->readSome();
            });
            return;
        }
        onRead(error, count);
    }
}

void PayloadSocket::onRead(std::error_code error, std::size_t count) {
    if (count > 0) {
        readBlock_.setSize(readBlock_.size() + count);
        touch();
    }
    if (error) {
        readEnded_ = true;
        handOn();
        const End end = error == asio::error::eof ? End::peerClosed : End::failed;
        std::string reason = error == asio::error::eof ? "end of stream" : error.message();
        asio::post(strand_, [self = shared_from_this(), end, reason = std::move(reason)]() mutable {
            self->inputEnded(end, std::move(reason));
        });
        return;
    }
    // A full block goes on; any block does while the own strand has nothing to decrypt.
    if (readBlock_.size() >= kBlockSize || ciphertextQueued_.load() == 0) handOn();
}

void PayloadSocket::handOn() {
    if (ioClosed_ || !readBlock_ || readBlock_.size() == 0) return;
    ciphertextQueued_.fetch_add(1);
    asio::post(strand_, [self = shared_from_this(), block = std::move(readBlock_)]() mutable {
        self->ciphertextArrived(std::move(block));
    });
}

void PayloadSocket::sendQueued() {
    if (sending_ || ioClosed_ || outgoing_.empty()) return;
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
    socket_.async_write_some(buffers, [self = shared_from_this()](std::error_code error, std::size_t count) {
        self->onSent(error, count);
    });
}

void PayloadSocket::onSent(std::error_code error, std::size_t count) {
    sending_ = false;
    if (ioClosed_) return;
    if (error) {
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
        // The block goes back to the pool here, on the I/O strand.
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
        socket_.shutdown(asio::socket_base::shutdown_send, ignored);
        asio::post(strand_, [self = shared_from_this()] { self->outputEnded(); });
    }
    sendQueued();
}

void PayloadSocket::closeIo(bool reset, std::string alert) {
    if (ioClosed_) return;
    ioClosed_ = true;
    ciphertextIn_->cancelNotification();
    std::error_code ignored;
    // The alert of a failed handshake, best effort: never blocking, and never after part of
    // a record.
    const bool midRecord = sending_ || (!outgoing_.empty() && outgoing_.front().offset > 0);
    if (!alert.empty() && !midRecord) socket_.write_some(asio::buffer(alert), ignored);
    if (reset) {
        socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    }
    socket_.close(ignored);
    outgoing_.clear();
    readBlock_.release();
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
    plaintextIn_->cancelNotification();
    ciphertextOut_->cancelNotification();
    inBlock_.release();
    nextOut_.release();
    ciphertext_.clear();
    // A failed handshake leaves an alert in the engine; without it the peer would only see
    // the connection drop.
    std::string alert = reset ? engine_->takeOutput() : std::string();
    asio::post(ioStrand_, [self = shared_from_this(), reset, alert = std::move(alert)]() mutable {
        self->closeIo(reset, std::move(alert));
    });
}

}  // namespace orbilane
