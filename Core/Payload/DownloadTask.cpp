#include "Core/Payload/DownloadTask.h"

#include "Core/Network/PayloadSocket.h"
#include "Core/Network/SSLCertificateUtils.h"
#include "Core/Utils/Json.h"
#include "Core/Utils/NetworkUtils.h"
#include "Platform/Log.h"

#include <algorithm>
#include <utility>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

std::string describe(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return fmt::format("{} s", duration.count() / 1000);
    return fmt::format("{} ms", duration.count());
}

}  // namespace

const char* toString(DownloadTaskError error) {
    switch (error) {
        case DownloadTaskError::failedToLoadCertificate: return "failedToLoadCertificate";
        case DownloadTaskError::failedToLoadPrivateKey: return "failedToLoadPrivateKey";
        case DownloadTaskError::trustVerificationFailed: return "trustVerificationFailed";
        case DownloadTaskError::invalidAddress: return "invalidAddress";
    }
    return "unknown";
}

// The stream side of one task, on the write queue's strand. It holds nothing of the loop's
// context, so that the write queue's pending blocks never keep sockets or timers alive; it
// reaches the loop through the session, held weakly.
struct DownloadTask::Sink : std::enable_shared_from_this<DownloadTask::Sink> {
    using WriteQueue = asio::strand<asio::any_io_executor>;

    Sink(asio::any_io_executor writeExecutor, std::shared_ptr<MainQueue> delegateQueue,
         std::optional<std::int64_t> payloadSize, bool announcedEmpty)
        : writeQueue(asio::make_strand(std::move(writeExecutor))),
          delegateQueue(std::move(delegateQueue)),
          payloadSize(payloadSize),
          announcedEmpty(announcedEmpty) {}

    template <class F>
    void post(F&& fn) {
        asio::post(writeQueue, std::forward<F>(fn));
    }

    void open();
    void write(const PayloadSocket::Block& block);
    void close();
    // The end: closes the stream, decides, and tells the delegate on its queue.
    void finish(bool report, std::shared_ptr<DownloadTaskDelegate> delegate, bool connectionFailed);
    bool succeeded(bool connectionFailed) const;
    // Asks the loop to end the connection: the payload is complete, or can no longer be.
    void endConnection(bool failed);

    WriteQueue writeQueue;
    const std::shared_ptr<MainQueue> delegateQueue;
    const std::optional<std::int64_t> payloadSize;
    // The packet said the payload is empty: a clean end without a byte is a success.
    const bool announcedEmpty;
    std::weak_ptr<Session> session;
    std::weak_ptr<DownloadTask> task;

    // Set by start() before anything is posted, then used on the write queue only.
    std::shared_ptr<OutputStream> stream;
    bool opened = false;
    bool closed = false;
    bool failed = false;
    bool endRequested = false;

    std::atomic<std::int64_t> written{0};
};

// The connection of one task, on the loop's strand. Handlers hold it strongly, the task
// weakly.
struct DownloadTask::Session : std::enable_shared_from_this<DownloadTask::Session> {
    using Executor = PayloadSocket::Executor;

    Session(std::shared_ptr<PayloadLoopPool::Placement> placement, std::shared_ptr<Sink> sink, Identity identity,
            std::optional<Certificate> expected, std::optional<std::int64_t> payloadSize, PayloadTransferLimits limits)
        : placement(std::move(placement)),
          strand(asio::make_strand(this->placement->context())),
          sink(std::move(sink)),
          socket(strand),
          connectTimer(strand),
          identity(std::move(identity)),
          expectedPeerCertificate(std::move(expected)),
          payloadSize(payloadSize),
          limits(limits) {}

    // On the consumer's thread: everything that can fail before a connection attempt.
    void begin(const std::string& host, std::uint16_t port);
    bool verifyServer(const std::vector<X509Ptr>& chain);
    void connect(asio::ip::tcp::endpoint endpoint);
    void onConnect(std::error_code error);
    void onHandshakeCompleted();
    void onReceived(PayloadSocket::Block block);
    void onSocketEnded(PayloadSocket::End end, const std::string& reason);
    void cancel();
    // Ends the transfer; the task tells its delegate unless it was closed. `connectionFailed`:
    // the connection ended by an error (or a cancel) rather than cleanly.
    void finish(bool connectionFailed);
    // Ends it without telling anybody.
    void shutdown();
    void closeConnection(bool reset);

    // Declared first, so that the loops outlive the socket and the timer.
    const std::shared_ptr<PayloadLoopPool::Placement> placement;
    Executor strand;
    const std::shared_ptr<Sink> sink;
    PayloadSocket::Socket socket;
    asio::steady_timer connectTimer;
    std::unique_ptr<TlsEngine> engine;
    std::shared_ptr<PayloadSocket> connection;
    std::weak_ptr<DownloadTask> task;

    const Identity identity;
    const std::optional<Certificate> expectedPeerCertificate;
    const std::optional<std::int64_t> payloadSize;
    const PayloadTransferLimits limits;

    bool ended = false;
    bool connected = false;
    bool connectTimedOut = false;
    std::optional<std::string> trustFailure;
    std::atomic<std::int64_t> fromNetwork{0};
};

void DownloadTask::Session::begin(const std::string& host, std::uint16_t port) {
    std::optional<asio::ip::tcp::endpoint> endpoint;
    if (auto address = NetworkUtils::createSocketAddress(host, port)) endpoint = address->tcpEndpoint();
    if (!endpoint) {
        log().error("DownloadTask failed to connect: {}", toString(DownloadTaskError::invalidAddress));
        asio::post(strand, [self = shared_from_this()] { self->finish(true); });
        return;
    }
    std::weak_ptr<Session> weak = weak_from_this();
    auto created = TlsEngine::create(TLSRole::client, identity, [weak](const std::vector<X509Ptr>& chain) {
        auto self = weak.lock();
        return self && self->verifyServer(chain);
    });
    if (!created) {
        log().error("DownloadTask failed to connect: {}", created.error());
        asio::post(strand, [self = shared_from_this()] { self->finish(true); });
        return;
    }
    engine = std::move(created).value();
    asio::post(strand, [self = shared_from_this(), endpoint = *endpoint] { self->connect(endpoint); });
}

bool DownloadTask::Session::verifyServer(const std::vector<X509Ptr>& chain) {
    if (!expectedPeerCertificate) {
        trustFailure = "no expected certificate";
        return false;
    }
    if (chain.empty()) {
        log().error("DownloadTask: no server certificate received");
        trustFailure = "no server certificate";
        return false;
    }
    if (SSLCertificateUtils::certificatesMatch(chain.front().get(), *expectedPeerCertificate)) return true;
    log().error("DownloadTask: server certificate mismatch");
    trustFailure = "server certificate mismatch";
    return false;
}

void DownloadTask::Session::connect(asio::ip::tcp::endpoint endpoint) {
    if (ended) return;
    std::error_code error;
    socket.open(endpoint.protocol(), error);
    if (error) {
        log().error("DownloadTask connection failed: {}", error.message());
        finish(true);
        return;
    }
    PayloadSocket::setSocketOptions(socket);
    connectTimer.expires_after(limits.connectTimeout);
    connectTimer.async_wait([self = shared_from_this()](std::error_code error) {
        if (error || self->ended || self->connected) return;
        self->connectTimedOut = true;
        std::error_code ignored;
        self->socket.close(ignored);
    });
    socket.async_connect(endpoint, [self = shared_from_this()](std::error_code error) { self->onConnect(error); });
}

void DownloadTask::Session::onConnect(std::error_code error) {
    connectTimer.cancel();
    if (ended) return;
    if (error) {
        log().error("DownloadTask connection failed: {}",
                    connectTimedOut ? "not connected within " + describe(limits.connectTimeout) : error.message());
        finish(true);
        return;
    }
    connected = true;
    std::weak_ptr<Session> weak = weak_from_this();
    PayloadSocket::Callbacks callbacks;
    callbacks.handshakeCompleted = [weak] {
        if (auto self = weak.lock()) self->onHandshakeCompleted();
    };
    callbacks.received = [weak](PayloadSocket::Block block) {
        if (auto self = weak.lock()) self->onReceived(std::move(block));
    };
    callbacks.ended = [weak](PayloadSocket::End end, const std::string& reason) {
        if (auto self = weak.lock()) self->onSocketEnded(end, reason);
    };
    connection = PayloadSocket::create(std::move(socket), std::move(engine),
                                       {&placement->ioContext(), placement->buffers(), placement},
                                       {limits.handshakeTimeout, limits.idleTimeout}, std::move(callbacks));
    // The last announced bytes must not wait for more that never come.
    if (payloadSize) connection->expectAtMost(static_cast<std::uint64_t>(std::max<std::int64_t>(*payloadSize, 0)));
    connection->start();
}

void DownloadTask::Session::onHandshakeCompleted() {
    if (ended) return;
    sink->post([sink = sink] { sink->open(); });
}

void DownloadTask::Session::onReceived(PayloadSocket::Block block) {
    if (ended) return;
    const std::int64_t received = fromNetwork.load(std::memory_order_relaxed);
    // Bytes past the announced size are never written.
    if (payloadSize) {
        const std::int64_t remaining = *payloadSize - received;
        if (remaining <= 0) return;
        if (static_cast<std::uint64_t>(remaining) < block.size()) block.setSize(static_cast<std::size_t>(remaining));
    }
    const std::size_t count = block.size();
    fromNetwork.store(received + static_cast<std::int64_t>(count), std::memory_order_relaxed);
    // The block returns to the socket's share once written: while the write queue is behind,
    // the socket gets no block and stops reading.
    sink->post([sink = sink, block = std::move(block)] { sink->write(block); });

    // Everything announced came: nothing more to read; the write queue ends the connection.
    if (payloadSize && received + static_cast<std::int64_t>(count) >= *payloadSize) connection->pauseReading();
}

void DownloadTask::Session::onSocketEnded(PayloadSocket::End end, const std::string& reason) {
    if (ended) return;
    if (end == PayloadSocket::End::peerClosed) {
        // Without a size, only close_notify tells a whole payload from a cut one.
        if (!payloadSize && !connection->receivedCloseNotify()) {
            log().error("DownloadTask error: connection closed without close_notify");
            finish(true);
            return;
        }
        finish(false);
        return;
    }
    if (trustFailure) {
        log().error("DownloadTask error: {} ({}): {}", toString(DownloadTaskError::trustVerificationFailed),
                    *trustFailure, reason);
    } else {
        log().error("DownloadTask error: {}", reason);
    }
    finish(true);
}

void DownloadTask::Session::cancel() {
    if (ended || !connected) return;
    log().info("DownloadTask cancelled after {} bytes", sink->written.load());
    finish(true);
}

void DownloadTask::Session::closeConnection(bool reset) {
    connectTimer.cancel();
    std::error_code ignored;
    socket.close(ignored);
    if (!connection) return;
    if (reset) {
        connection->abort();
    } else {
        connection->close();
    }
}

void DownloadTask::Session::finish(bool connectionFailed) {
    if (ended) return;
    ended = true;
    closeConnection(connectionFailed);
    std::shared_ptr<DownloadTaskDelegate> delegate;
    auto owner = task.lock();
    const bool report = owner && owner->markFinished(delegate);
    // Queued behind every block already received: the result counts what they wrote.
    sink->post([sink = sink, report, delegate = std::move(delegate), connectionFailed] {
        sink->finish(report, delegate, connectionFailed);
    });
}

void DownloadTask::Session::shutdown() {
    if (ended) return;
    ended = true;
    closeConnection(true);
    sink->post([sink = sink] { sink->close(); });
}

void DownloadTask::Sink::open() {
    if (!stream || opened || closed) return;
    stream->open();
    opened = true;
    if (auto error = stream->streamError()) {
        log().error("DownloadTask: stream not available for writing: {}", *error);
        failed = true;
        endConnection(true);
    }
}

void DownloadTask::Sink::write(const PayloadSocket::Block& block) {
    if (stream && opened && !closed && !failed) {
        const std::uint8_t* data = block.data();
        std::size_t offset = 0;
        while (offset < block.size()) {
            if (!stream->hasSpaceAvailable()) {
                log().error("DownloadTask: stream not available for writing");
                failed = true;
                break;
            }
            const std::ptrdiff_t count = stream->write(data + offset, block.size() - offset);
            if (count <= 0) {
                // A stream that takes nothing now would drop the block: the payload would
                // arrive with a hole.
                log().error("DownloadTask: stream write failed: {}",
                            stream->streamError().value_or("the stream took no bytes"));
                failed = true;
                break;
            }
            offset += static_cast<std::size_t>(count);
            written.fetch_add(count, std::memory_order_relaxed);
        }
        if (failed || (payloadSize && written.load(std::memory_order_relaxed) >= *payloadSize)) endConnection(failed);
    }
}

void DownloadTask::Sink::endConnection(bool failedNow) {
    if (endRequested) return;
    endRequested = true;
    if (auto target = session.lock()) {
        asio::post(target->strand, [target, failedNow] { target->finish(failedNow); });
    }
}

void DownloadTask::Sink::close() {
    if (!stream || closed) return;
    closed = true;
    stream->close();
}

void DownloadTask::Sink::finish(bool report, std::shared_ptr<DownloadTaskDelegate> delegate, bool connectionFailed) {
    close();
    if (!report) return;
    const bool success = succeeded(connectionFailed);
    log().debug("DownloadTask finished with {}: {} bytes written", success ? "success" : "failure", written.load());
    if (!delegate) return;
    delegateQueue->post([weak = task, delegate = std::move(delegate), success] {
        if (auto owner = weak.lock()) delegate->downloadTaskFinished(owner, success);
    });
}

bool DownloadTask::Sink::succeeded(bool connectionFailed) const {
    if (failed) return false;
    const std::int64_t count = written.load(std::memory_order_relaxed);
    if (payloadSize) return count >= *payloadSize;
    return !connectionFailed && (count > 0 || announcedEmpty);
}

// MARK: - DownloadTask

DownloadTask::DownloadTask(std::int64_t id, std::optional<std::int64_t> payloadSize, std::uint16_t port,
                           std::string peerHost, std::shared_ptr<PayloadLoopPool> loops,
                           std::shared_ptr<MainQueue> delegateQueue)
    : loops_(std::move(loops)),
      delegateQueue_(std::move(delegateQueue)),
      id_(id),
      payloadSize_(payloadSize),
      payloadPort_(port),
      peerHost_(std::move(peerHost)) {}

std::shared_ptr<DownloadTask> DownloadTask::create(const DataPacket& packet, std::string peerHost,
                                                   const Identity& hostIdentity,
                                                   std::optional<Certificate> expectedPeerCertificate,
                                                   std::shared_ptr<PayloadLoopPool> loops,
                                                   asio::any_io_executor writeQueue,
                                                   std::shared_ptr<MainQueue> delegateQueue,
                                                   const PayloadTransferLimits& limits) {
    if (!packet.payloadInfo) {
        log().error("DownloadTask: packet has no payloadInfo");
        return nullptr;
    }
    std::optional<std::uint16_t> port;
    const Json& info = *packet.payloadInfo;
    if (info.is_object()) {
        if (auto it = info.find("port"); it != info.end()) {
            if (auto number = jsonNumber(*it)) port = number->wrappedToUInt16();
        }
    }
    if (!port) {
        log().error("DownloadTask: payloadInfo missing port");
        return nullptr;
    }
    if (!loops || !writeQueue || !delegateQueue) {
        log().error("DownloadTask: no event loop, write queue or delegate queue");
        return nullptr;
    }
    auto sink = std::make_shared<Sink>(std::move(writeQueue), delegateQueue, packet.payloadSize,
                                       !packet.payloadSize && packet.payloadAnnouncedEmpty);
    auto session = std::make_shared<Session>(loops->place(), sink, hostIdentity,
                                             std::move(expectedPeerCertificate), packet.payloadSize, limits);
    std::shared_ptr<DownloadTask> task(new DownloadTask(packet.id, packet.payloadSize, *port, std::move(peerHost),
                                                        std::move(loops), std::move(delegateQueue)));
    sink->session = session;
    sink->task = task;
    session->task = task;
    task->session_ = std::move(session);
    return task;
}

DownloadTask::~DownloadTask() {
    close();
}

std::shared_ptr<DownloadTaskDelegate> DownloadTask::delegate() const {
    return delegate_.get();
}

void DownloadTask::setDelegate(std::weak_ptr<DownloadTaskDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

void DownloadTask::start(std::shared_ptr<OutputStream> stream) {
    if (isClosed_.load() || started_.exchange(true)) return;
    session_->sink->stream = std::move(stream);
    if (!session_->sink->stream) {
        log().error("DownloadTask failed to connect: no stream to write into");
        asio::post(session_->strand, [session = session_] { session->finish(true); });
        return;
    }
    session_->begin(peerHost_, payloadPort_);
}

void DownloadTask::cancel() {
    asio::post(session_->strand, [session = session_] { session->cancel(); });
}

void DownloadTask::close() {
    if (isClosed_.exchange(true)) return;
    delegate_.set({});
    std::shared_ptr<Session> session = session_;
    if (!session) return;
    if (session->strand.running_in_this_thread()) {
        session->shutdown();
    } else {
        asio::post(session->strand, [session] { session->shutdown(); });
    }
}

bool DownloadTask::markFinished(std::shared_ptr<DownloadTaskDelegate>& delegate) {
    if (isClosed_.exchange(true)) return false;
    delegate = delegate_.take();
    return true;
}

std::int64_t DownloadTask::bytesReceived() const { return session_->sink->written.load(); }

std::int64_t DownloadTask::bytesReceivedFromNetwork() const { return session_->fromNetwork.load(); }

}  // namespace orbilane
