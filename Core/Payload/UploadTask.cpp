#include "Core/Payload/UploadTask.h"

#include "Core/Network/PayloadSocket.h"
#include "Core/Network/SSLCertificateUtils.h"
#include "Core/Payload/PayloadPortRegistry.h"
#include "Platform/Log.h"

#include <memory>
#include <utility>

namespace orbilane {

namespace {

// The largest read from the payload: one write of the socket.
constexpr std::size_t kChunkSize = PayloadSocket::kMaxWrite;
// Chunks one turn reads and encrypts before other work of the loop gets its turn.
constexpr int kChunksPerTurn = 8;

const Logger& log() { return Logger::network(); }

}  // namespace

const char* toString(UploadTaskError error) {
    switch (error) {
        case UploadTaskError::taskDeallocated: return "taskDeallocated";
        case UploadTaskError::failedToLoadCertificate: return "failedToLoadCertificate";
        case UploadTaskError::failedToLoadPrivateKey: return "failedToLoadPrivateKey";
        case UploadTaskError::trustVerificationFailed: return "trustVerificationFailed";
    }
    return "unknown";
}

// The sockets and the payload of one task. Lives on the loop's strand; handlers hold it
// strongly, the task weakly, so freeing the task never waits for the loop.
struct UploadTask::Session : std::enable_shared_from_this<UploadTask::Session> {
    using Executor = PayloadSocket::Executor;
    using Acceptor = asio::basic_socket_acceptor<asio::ip::tcp, Executor>;

    Session(std::shared_ptr<PayloadLoopPool::Placement> placement, Identity identity,
            std::optional<Certificate> expected, std::shared_ptr<InputStream> payload,
            std::optional<std::int64_t> payloadSize, PayloadTransferLimits limits)
        : placement(std::move(placement)),
          strand(asio::make_strand(this->placement->context())),
          acceptor(strand),
          listenTimer(strand),
          identity(std::move(identity)),
          expectedPeerCertificate(std::move(expected)),
          payload(std::move(payload)),
          payloadSize(payloadSize),
          limits(limits),
          readAccount(this->placement->buffers()->openAccount()) {}

    // Fallback for a loop that stopped before the task's end reached it.
    ~Session() { releasePort(); }

    bool bindToAvailablePort();
    bool listen(std::uint16_t port);
    void start();
    void onAccept(std::error_code error, PayloadSocket::Socket socket);
    bool verifyClient(const std::vector<X509Ptr>& chain);
    void onHandshakeCompleted();
    void sendNextChunk();
    void onChunkWritten(std::error_code error, std::size_t count);
    void sourceEnded();
    void complete();
    void onSocketEnded(PayloadSocket::End end, const std::string& reason);
    // The client closed and no chunk is in flight.
    void peerClosedAfterLastWrite();
    // Ends the transfer, tells the task unless it was closed.
    void finish(bool success);
    // Closes everything and releases the port; tells nobody. Anything but a complete payload
    // resets the connection.
    void shutdown(bool complete = false);
    void releasePort();

    // Declared first, so that the loops outlive the listener, the timer and the socket.
    const std::shared_ptr<PayloadLoopPool::Placement> placement;
    Executor strand;
    Acceptor acceptor;
    asio::steady_timer listenTimer;
    std::shared_ptr<PayloadSocket> socket;
    std::weak_ptr<UploadTask> task;

    const Identity identity;
    const std::optional<Certificate> expectedPeerCertificate;
    const std::shared_ptr<InputStream> payload;
    const std::optional<std::int64_t> payloadSize;
    const PayloadTransferLimits limits;
    // What the payload is read into, from the pool like the bytes in flight: memory the pool
    // recycles is already mapped, which a fresh buffer for every transfer would not be.
    const std::shared_ptr<PayloadBufferPool::Account> readAccount;
    PayloadBufferPool::Block readBuffer;

    std::uint16_t port = 0;
    std::atomic<bool> holdsPort{false};
    std::atomic<bool> started{false};

    // Loop state. Bytes read from the payload, and those of them in the kernel.
    std::int64_t bytesRead = 0;
    std::int64_t bytesSent = 0;
    int chunksInFlight = 0;
    bool ended = false;
    bool streamOpened = false;
    // Every byte to send was read; the task completes once they are written.
    bool sourceDone = false;
    bool completing = false;
    bool peerClosed = false;
    std::optional<std::string> trustFailure;
};

bool UploadTask::Session::bindToAvailablePort() {
    for (unsigned candidate = PayloadPortRegistry::firstPort; candidate <= PayloadPortRegistry::lastPort; ++candidate) {
        const auto p = static_cast<std::uint16_t>(candidate);
        if (PayloadPortRegistry::isPortUsed(p)) continue;
        // Another program's port, or one a task of ours took meanwhile: the bind says so.
        if (!listen(p)) continue;
        port = p;
        PayloadPortRegistry::usePort(p);
        holdsPort = true;
        return true;
    }
    return false;
}

bool UploadTask::Session::listen(std::uint16_t candidate) {
    const asio::ip::address addresses[] = {asio::ip::address_v6::any(), asio::ip::address_v4::any()};
    for (const asio::ip::address& address : addresses) {
        const asio::ip::tcp::endpoint endpoint(address, candidate);
        std::error_code error;
        acceptor.open(endpoint.protocol(), error);
        if (error) continue;
        acceptor.set_option(asio::socket_base::reuse_address(true), error);
        if (!error) acceptor.bind(endpoint, error);
        if (!error) acceptor.listen(1, error);
        if (error) {
            std::error_code ignored;
            acceptor.close(ignored);
            continue;
        }
        std::error_code ignored;
        acceptor.set_option(asio::ip::tcp::no_delay(true), ignored);
        return true;
    }
    return false;
}

void UploadTask::Session::start() {
    asio::post(strand, [self = shared_from_this()] {
        if (self->ended) return;
        self->listenTimer.expires_after(self->limits.listenTimeout);
        self->listenTimer.async_wait([self](std::error_code error) {
            if (error || self->ended || self->started) return;
            log().info("UploadTask listen timeout on port {}", self->port);
            self->finish(false);
        });
        self->acceptor.async_accept(self->strand, [self](std::error_code error, PayloadSocket::Socket socket) {
            self->onAccept(error, std::move(socket));
        });
    });
}

void UploadTask::Session::onAccept(std::error_code error, PayloadSocket::Socket client) {
    if (ended) return;
    if (error) {
        if (error == asio::error::operation_aborted) return;
        // The listen time-out still ends the task.
        log().error("UploadTask server error: {}", error.message());
        std::error_code ignored;
        acceptor.close(ignored);
        return;
    }
    listenTimer.cancel();
    // Exactly one client: nobody else can connect from now on.
    std::error_code ignored;
    acceptor.close(ignored);
    started = true;
    PayloadSocket::setSocketOptions(client);

    std::weak_ptr<Session> weak = weak_from_this();
    auto engine = TlsEngine::create(TLSRole::server, identity, [weak](const std::vector<X509Ptr>& chain) {
        auto self = weak.lock();
        return self && self->verifyClient(chain);
    });
    if (!engine) {
        log().error("UploadTask failed to set up pipeline: {}", engine.error());
        client.close(ignored);
        finish(false);
        return;
    }

    PayloadSocket::Callbacks callbacks;
    callbacks.handshakeCompleted = [weak] {
        if (auto self = weak.lock()) self->onHandshakeCompleted();
    };
    // What the client sends after the handshake is of no use.
    callbacks.received = [](PayloadSocket::Block) {};
    callbacks.ended = [weak](PayloadSocket::End end, const std::string& reason) {
        if (auto self = weak.lock()) self->onSocketEnded(end, reason);
    };
    socket = PayloadSocket::create(std::move(client), std::move(engine).value(),
                                   {&placement->ioContext(), placement->buffers(), placement},
                                   {limits.handshakeTimeout, limits.idleTimeout}, std::move(callbacks));
    socket->start();
}

bool UploadTask::Session::verifyClient(const std::vector<X509Ptr>& chain) {
    if (!expectedPeerCertificate) {
        trustFailure = "no expected certificate";
        return false;
    }
    if (chain.empty()) {
        log().error("UploadTask: no client certificate received");
        trustFailure = "no client certificate";
        return false;
    }
    if (SSLCertificateUtils::certificatesMatch(chain.front().get(), *expectedPeerCertificate)) return true;
    log().error("UploadTask: client certificate mismatch");
    trustFailure = "client certificate mismatch";
    return false;
}

void UploadTask::Session::onHandshakeCompleted() {
    if (ended) return;
    // Within the account's reserve: always granted.
    readBuffer = readAccount->take();
    if (!readBuffer) {
        log().error("UploadTask: no buffer to read the payload into");
        finish(false);
        return;
    }
    payload->open();
    streamOpened = true;
    sendNextChunk();
}

void UploadTask::Session::sendNextChunk() {
    for (int turn = 0; turn < kChunksPerTurn; ++turn) {
        if (ended || completing || sourceDone) return;
        if (peerClosed) {
            // The chunks in flight decide when their writes complete.
            if (chunksInFlight == 0) peerClosedAfterLastWrite();
            return;
        }
        std::size_t length = kChunkSize;
        if (payloadSize) {
            const std::int64_t due = *payloadSize - bytesRead;
            if (due < 1) {
                sourceEnded();
                return;
            }
            if (static_cast<std::uint64_t>(due) < length) length = static_cast<std::size_t>(due);
        }
        if (!socket->canWrite()) {
            // Its share of the buffers is in flight: on once a block came back.
            socket->whenWritable([weak = weak_from_this()] {
                if (auto self = weak.lock()) self->sendNextChunk();
            });
            return;
        }
        if (!payload->hasBytesAvailable()) {
            if (auto error = payload->streamError()) {
                log().error("UploadTask: stream read error (streamError={})", *error);
                finish(false);
            } else {
                sourceEnded();
            }
            return;
        }
        const std::ptrdiff_t count = payload->read(readBuffer.data(), length);
        if (count < 0) {
            log().error("UploadTask: stream read error (streamError={})", payload->streamError().value_or("unknown"));
            finish(false);
            return;
        }
        if (count == 0) {
            sourceEnded();
            return;
        }
        bytesRead += count;
        ++chunksInFlight;
        // Encrypted at once: the read buffer is free again when write() returns.
        socket->write({readBuffer.data(), static_cast<std::size_t>(count)},
                      [weak = weak_from_this(), count](std::error_code error) {
                          if (auto self = weak.lock()) self->onChunkWritten(error, static_cast<std::size_t>(count));
                      });
    }
    // A separate loop task: other sockets of the loop get their turn between chunks.
    asio::post(strand, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->sendNextChunk();
    });
}

void UploadTask::Session::onChunkWritten(std::error_code error, std::size_t count) {
    --chunksInFlight;
    if (ended) return;
    if (error) {
        log().error("UploadTask write error: {}", error.message());
        finish(false);
        return;
    }
    // Counted only now that the bytes are in the kernel.
    bytesSent += static_cast<std::int64_t>(count);
    if (payloadSize && bytesSent >= *payloadSize) {
        complete();
        return;
    }
    if (chunksInFlight > 0) return;
    if (sourceDone) {
        complete();
    } else if (peerClosed) {
        peerClosedAfterLastWrite();
    }
}

void UploadTask::Session::sourceEnded() {
    if (payloadSize && bytesRead < *payloadSize) {
        log().info("UploadTask: payload ended after {} of {} bytes", bytesRead, *payloadSize);
        finish(false);
        return;
    }
    sourceDone = true;
    if (chunksInFlight == 0) complete();
}

void UploadTask::Session::complete() {
    if (completing || ended) return;
    completing = true;
    // close_notify tells the client the payload is whole; then the task ends.
    socket->shutdownOutput([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->finish(true);
    });
}

void UploadTask::Session::onSocketEnded(PayloadSocket::End end, const std::string& reason) {
    if (ended) return;
    if (completing) {
        // Every byte was already handed over; only the goodbye was lost.
        finish(true);
        return;
    }
    if (end == PayloadSocket::End::peerClosed) {
        peerClosed = true;
        // Chunks in flight decide when their writes complete: the client may have closed
        // right after reading the last byte.
        if (chunksInFlight == 0) peerClosedAfterLastWrite();
        return;
    }
    // OpenSSL refuses a client without certificate before any callback of ours runs.
    if (!trustFailure && reason.find("peer did not return a certificate") != std::string::npos) {
        log().error("UploadTask: no client certificate received");
        trustFailure = "no client certificate";
    }
    if (trustFailure) {
        log().error("UploadTask error: {} ({}): {}", toString(UploadTaskError::trustVerificationFailed), *trustFailure,
                    reason);
    } else {
        log().error("UploadTask error: {}", reason);
    }
    finish(false);
}

void UploadTask::Session::peerClosedAfterLastWrite() {
    // Without an announced size the client stops when it has what it expected, possibly
    // before we looked for the end of the payload: success if nothing was left.
    if (!payloadSize && streamOpened && (sourceDone || payload->read(readBuffer.data(), 1) == 0)) {
        finish(true);
        return;
    }
    log().info("UploadTask: client closed the connection after {} bytes", bytesSent);
    finish(false);
}

void UploadTask::Session::finish(bool success) {
    if (ended) return;
    shutdown(success);
    if (auto owner = task.lock()) owner->uploadFinished(success);
}

void UploadTask::Session::shutdown(bool complete) {
    if (ended) return;
    ended = true;
    listenTimer.cancel();
    std::error_code ignored;
    acceptor.close(ignored);
    if (socket) {
        if (complete) {
            socket->close();
        } else {
            socket->abort();
        }
    }
    if (streamOpened) payload->close();
    readBuffer.release();
    // Only now that nothing listens on it may another task take the port.
    releasePort();
}

void UploadTask::Session::releasePort() {
    if (holdsPort.exchange(false)) PayloadPortRegistry::releasePort(port);
}

// MARK: - UploadTask

UploadTask::UploadTask(std::shared_ptr<PayloadLoopPool> loops, std::shared_ptr<MainQueue> delegateQueue,
                       std::optional<std::int64_t> payloadSize)
    : loops_(std::move(loops)), delegateQueue_(std::move(delegateQueue)), payloadSize_(payloadSize) {}

std::shared_ptr<UploadTask> UploadTask::create(const DataPacket& packet, const Identity& hostIdentity,
                                               std::optional<Certificate> expectedPeerCertificate,
                                               std::shared_ptr<PayloadLoopPool> loops,
                                               std::shared_ptr<MainQueue> delegateQueue,
                                               const PayloadTransferLimits& limits) {
    if (!packet.payload) {
        if (packet.hasPayload()) {
            log().error("UploadTask: packet payload is nil");
        } else {
            log().error("UploadTask: packet has no payload");
        }
        return nullptr;
    }
    if (!loops || !delegateQueue) {
        log().error("UploadTask: no event loop or delegate queue");
        return nullptr;
    }
    auto session = std::make_shared<Session>(loops->place(), hostIdentity,
                                             std::move(expectedPeerCertificate), packet.payload, packet.payloadSize,
                                             limits);
    if (!session->bindToAvailablePort()) {
        log().error("UploadTask: no available port");
        return nullptr;
    }
    std::shared_ptr<UploadTask> task(new UploadTask(std::move(loops), std::move(delegateQueue), packet.payloadSize));
    task->listeningPort_ = session->port;
    session->task = task;
    task->session_ = session;
    log().debug("Providing payload on port {}", session->port);
    session->start();
    return task;
}

UploadTask::~UploadTask() {
    close();
}

std::shared_ptr<UploadTaskDelegate> UploadTask::delegate() const {
    return delegate_.get();
}

void UploadTask::setDelegate(std::weak_ptr<UploadTaskDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

Json UploadTask::payloadInfo() const { return Json{{"port", listeningPort_}}; }

bool UploadTask::isStarted() const { return session_ && session_->started.load(); }

void UploadTask::close() {
    if (isClosed_.exchange(true)) return;
    log().debug("UploadTask closing on port {}", listeningPort_);
    delegate_.set({});
    std::shared_ptr<Session> session = session_;
    if (!session) return;
    if (session->strand.running_in_this_thread()) {
        session->shutdown();
    } else {
        asio::post(session->strand, [session] { session->shutdown(); });
    }
}

void UploadTask::uploadFinished(bool success) {
    if (isClosed_.exchange(true)) return;
    log().debug("uploadFinished(<{}>)", success);
    auto delegate = delegate_.take();
    log().debug("UploadTask closing on port {}", listeningPort_);
    if (!delegate) return;
    delegateQueue_->post([weak = weak_from_this(), delegate = std::move(delegate), success] {
        if (auto task = weak.lock()) delegate->uploadTaskFinished(task, success);
    });
}

}  // namespace orbilane
