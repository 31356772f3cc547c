#include "Core/Link/Connection.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Network/SSLCertificateUtils.h"
#include "Core/Link/PairPacket.h"
#include "Core/Payload/PayloadPortRegistry.h"
#include "Core/Utils/NetworkUtils.h"
#include "Core/Utils/PeerText.h"
#include "Platform/FreedMemory.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <utility>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

// Runs fn on the main queue; without one (a process shutting down) the work is dropped.
void postToMain(std::function<void()> fn) {
    if (auto queue = MainQueue::main()) queue->post(std::move(fn));
}

// Payload downloads write to their streams here, so a slow disk never stalls a link's loop.
// Never destroyed: links on other threads may still hand it writes while the process exits.
EventLoopGroup& payloadWriteGroup() {
    static auto* const group = new EventLoopGroup("Payload download");
    return *group;
}

std::optional<std::string> deviceIdOf(const std::optional<DataPacket>& identity) {
    if (!identity) return std::nullopt;
    auto id = identity->getDeviceId();
    if (!id) return std::nullopt;
    return id.value();
}

}  // namespace

const char* toString(Connection::State state) {
    switch (state) {
        case Connection::State::Initializing: return "Initializing";
        case Connection::State::Open: return "Open";
        case Connection::State::Closed: return "Closed";
    }
    return "Closed";
}

const char* toString(Connection::TransportKind kind) {
    switch (kind) {
        case Connection::TransportKind::lan: return "lan";
        case Connection::TransportKind::bluetooth: return "bluetooth";
        case Connection::TransportKind::relay: return "relay";
    }
    return "lan";
}

// MARK: - Trust

void TrustHandler::record(const std::vector<X509Ptr>& chain) {
    std::vector<Certificate> converted;
    for (const auto& certificate : chain) {
        if (auto value = Certificate::fromX509(certificate.get())) converted.push_back(std::move(*value));
    }
    std::lock_guard lock(mutex_);
    chain_ = std::move(converted);
}

std::vector<Certificate> TrustHandler::peerCertificates() const {
    std::lock_guard lock(mutex_);
    return chain_;
}

bool PostHandshakeValidator::validate(const std::vector<Certificate>& peerCertificates) const {
    if (peerCertificates.empty()) {
        log().error("No peer certificate to validate");
        return false;
    }
    auto leaf = peerCertificates.front().x509();
    if (!leaf || !SSLCertificateUtils::certificatesMatch(leaf.get(), storedCertificate)) {
        log().error("Post-handshake certificate validation failed");
        return false;
    }
    return true;
}

// MARK: - Construction

Connection::Limits& Connection::limits() {
    static auto* const instance = new Limits;
    return *instance;
}

const std::set<Connection::TransportKind>& Connection::videoCapableTransports() {
    static const auto* const kinds = new std::set<TransportKind>{TransportKind::lan, TransportKind::relay};
    return *kinds;
}

Connection::Connection(std::shared_ptr<ConnectionConfiguration> config, std::shared_ptr<EventLoopGroup> eventLoopGroup,
                       Identity hostIdentity, SocketAddress peerAddress)
    : config_(std::move(config)),
      eventLoopGroup_(std::move(eventLoopGroup)),
      hostIdentity_(std::move(hostIdentity)),
      peerAddress_(std::move(peerAddress)),
      downloadQueue_(asio::make_strand(payloadWriteGroup().context())) {}

std::shared_ptr<Connection> Connection::createOutgoing(const SocketAddress& address, const DataPacket& identityPacket,
                                                       std::shared_ptr<ConnectionConfiguration> config,
                                                       std::shared_ptr<EventLoopGroup> eventLoopGroup) {
    auto hostIdentity = config->hostCertificate();
    if (!hostIdentity) return nullptr;
    std::shared_ptr<Connection> link(
        new Connection(std::move(config), std::move(eventLoopGroup), std::move(*hostIdentity), address));
    link->setOrigin(LinkOrigin::dialled);
    if (auto applied = link->applyIdentity(identityPacket); !applied) {
        log().error("Failed to apply identity: {}", describe(applied.error()));
        return nullptr;
    }
    link->connectToAddress();
    return link;
}

std::shared_ptr<Connection> Connection::createWithSocket(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<ConnectionConfiguration> config,
                                                         std::shared_ptr<EventLoopGroup> eventLoopGroup) {
    auto peer = streamPeerAddress(socket);
    if (!peer) return nullptr;
    auto hostIdentity = config->hostCertificate();
    if (!hostIdentity) return nullptr;
    std::shared_ptr<Connection> link(
        new Connection(std::move(config), std::move(eventLoopGroup), std::move(*hostIdentity), *peer));
    link->setOrigin(LinkOrigin::accepted);
    link->adoptStream(std::move(socket));
    return link;
}

std::optional<SocketAddress> Connection::streamPeerAddress(const asio::ip::tcp::socket& socket) {
    std::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    // IPv4 peers of a dual-stack listener arrive v4-mapped; links record the plain address.
    if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
        remote = {asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()), remote.port()};
    }
    auto peer = SocketAddress::fromEndpoint(remote);
    if (!peer.isIPv4() && !peer.isIPv6()) return std::nullopt;
    return peer;
}

void Connection::adoptStream(asio::ip::tcp::socket socket, bool holdInbound) {
    auto channel = Channel::adopt(std::move(socket), {limits().connectTimeout, limits().maxLineLengthUnpaired});
    attachChannel(channel);
    if (holdInbound) channel->holdInbound();
    channel->start();
    armOpenDeadline();
}

std::shared_ptr<Connection> Connection::createTransportless(const SocketAddress& peerAddress,
                                                            std::shared_ptr<ConnectionConfiguration> config,
                                                            std::shared_ptr<EventLoopGroup> eventLoopGroup) {
    auto hostIdentity = config->hostCertificate();
    if (!hostIdentity) return nullptr;
    return std::shared_ptr<Connection>(
        new Connection(std::move(config), std::move(eventLoopGroup), std::move(*hostIdentity), peerAddress));
}

Connection::~Connection() {
    std::shared_ptr<Channel> channel;
    {
        std::lock_guard lock(mutex_);
        notificationObservers_.clear();
        channel = std::move(channel_);
    }
    state_.store(State::Closed);
    if (openDeadline_) openDeadline_->cancel();
    if (channel) channel->close();
    // Nobody took these back; their senders still get an answer, once.
    for (auto& record : sendList_.release()) {
        if (!record.completion) continue;
        postToMain([done = std::move(record.completion), sent = record.packetSent, payloadSent = record.payloadSent] {
            done(sent, payloadSent);
        });
    }
}

void Connection::attachChannel(std::shared_ptr<Channel> channel) {
    channel->setHandler(std::weak_ptr<ChannelHandler>(std::static_pointer_cast<ChannelHandler>(shared_from_this())));
    std::lock_guard lock(mutex_);
    channel_ = std::move(channel);
}

// MARK: - Accessors

std::shared_ptr<ConnectionDelegate> Connection::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

void Connection::setDelegate(std::weak_ptr<ConnectionDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<ConnectionPairingDelegate> Connection::pairingDelegate() const {
    std::lock_guard lock(mutex_);
    return pairingDelegate_.lock();
}

void Connection::setPairingDelegate(std::weak_ptr<ConnectionPairingDelegate> delegate) {
    std::lock_guard lock(mutex_);
    pairingDelegate_ = std::move(delegate);
}

std::optional<DataPacket> Connection::identity() const {
    std::lock_guard lock(mutex_);
    return identity_;
}

std::optional<Certificate> Connection::peerCertificate() const {
    std::lock_guard lock(mutex_);
    return peerCertificate_;
}

void Connection::setPeerCertificate(std::optional<Certificate> certificate) {
    std::lock_guard lock(mutex_);
    peerCertificate_ = std::move(certificate);
}

std::shared_ptr<Channel> Connection::currentChannel() const {
    std::lock_guard lock(mutex_);
    return channel_;
}

std::shared_ptr<LinkPairing> Connection::pairing() const {
    std::lock_guard lock(mutex_);
    return pairing_;
}

std::shared_ptr<DefaultPairingHandler> Connection::pairingHandler() const {
    auto pairing = this->pairing();
    return pairing ? pairing->handler() : nullptr;
}

std::shared_ptr<DeviceConfiguration> Connection::peerRecord() const {
    auto id = peerDeviceId();
    return id ? config_->deviceConfig(*id) : nullptr;
}

std::optional<std::string> Connection::verificationCode() const {
    auto handler = pairingHandler();
    if (!handler) return std::nullopt;
    return handler->verificationCode();
}

std::optional<Certificate> Connection::hostCertificate() const {
    auto identity = config_->hostCertificate();
    if (!identity) return std::nullopt;
    return identity->certificate;
}

std::optional<std::string> Connection::peerDeviceId() const { return deviceIdOf(identity()); }

std::optional<std::string> Connection::diallerId() const {
    switch (origin_) {
        case LinkOrigin::dialled: return config_->hostDeviceId();
        case LinkOrigin::accepted: return peerDeviceId();
        case LinkOrigin::unknown: break;
    }
    return std::nullopt;
}

std::string Connection::description() const {
    std::string id, name;
    if (auto packet = identity()) {
        if (auto value = packet->getDeviceId()) id = value.value();
        if (auto value = packet->getDeviceName()) name = value.value();
    }
    // The peer chose both; they reach every log line about the link.
    return "<Connection:" + peerAddress_.description() + ":" + peerText(id) + ":" + peerText(name) + ">";
}

void Connection::onMain(std::function<void(const std::shared_ptr<Connection>&)> fn) {
    postToMain([weak = weak_from_this(), fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(self);
    });
}

// MARK: - State

void Connection::setState(State state) {
    State old = state_.load();
    do {
        if (old == State::Closed) return;  // final
    } while (!state_.compare_exchange_weak(old, state));
    if (old != state) {
        onMain([](const std::shared_ptr<Connection>& self) {
            if (auto delegate = self->delegate()) delegate->connectionDidSwitchToState(self, self->state());
        });
        if (state != State::Initializing && openDeadline_) openDeadline_->cancel();
        if (state == State::Open) applyLineBound();
    }
    if (state == State::Open) {
        auto handler = pairingHandler();
        if (handler && handler->pairingStatus() == PairingStatus::Paired) rememberHwAddress();
    }
}

void Connection::armOpenDeadline() {
    auto channel = currentChannel();
    if (!channel || state() != State::Initializing) return;
    openDeadline_ = std::make_shared<asio::steady_timer>(channel->executor(), limits().openDeadline);
    openDeadline_->async_wait([weak = weak_from_this()](std::error_code error) {
        if (error) return;
        auto self = weak.lock();
        if (!self || self->state() != State::Initializing) return;
        log().error("Connection {} did not open within {} ms - closing", self->description(),
                    limits().openDeadline.count());
        self->close();
    });
}

// MARK: - Identity exchange

Result<void, Connection::ApplyIdentityError> Connection::applyIdentity(const DataPacket& packet) {
    if (state() != State::Initializing) return unexpected(ConnectionError::initializationAlreadyFinished);
    if (auto valid = packet.validateIdentityType(); !valid) return unexpected(valid.error());
    auto deviceId = packet.getDeviceId();
    if (!deviceId) return unexpected(deviceId.error());

    auto record = config_->deviceConfig(deviceId.value());
    auto handler = DefaultPairingHandler::create(record);
    auto self = shared_from_this();
    handler->setStatusObserver([weak = weak_from_this()](PairingStatus) {
        if (auto link = weak.lock()) link->applyLineBound();
    });
    handler->setDelegate(std::weak_ptr<PairingHandlerDelegate>(std::static_pointer_cast<PairingHandlerDelegate>(self)));
    auto version = packet.getProtocolVersion();
    const std::uint64_t protocolVersion = version ? version.value() : protocol::defaultPeerVersion;
    handler->setPeerProtocolVersion(protocolVersion);
    // The pairing's view of this link is a private base: cast here, where it is accessible.
    std::shared_ptr<LinkPairing::Link> link(self, static_cast<LinkPairing::Link*>(self.get()));
    auto pairing = std::make_shared<LinkPairing>(std::move(handler), link);
    {
        std::lock_guard lock(mutex_);
        identity_ = packet;
        pairing_ = std::move(pairing);
    }
    peerProtocolVersion_.store(protocolVersion);
    return {};
}

void Connection::applyLineBound() {
    auto channel = currentChannel();
    if (!channel) return;
    const auto status = pairingStatus();
    channel->setMaxLineLength(status == PairingStatus::Paired ? limits().maxLineLengthPaired
                                                              : limits().maxLineLengthUnpaired);
}

void Connection::allowPairedLines() {
    if (auto channel = currentChannel()) channel->setMaxLineLength(limits().maxLineLengthPaired);
}

bool Connection::channelLinkWithoutTls() const {
    std::lock_guard lock(mutex_);
    return channel_ && !trustHandler_;
}

void Connection::finishInitialization() {
    if (const State current = state(); current != State::Initializing) {
        log().error("finishInitialization called but connection initialization already finished (state: {})",
                    toString(current));
        return;
    }
    bool tlsStarted = false;
    bool tlsDone = false;
    bool refusePlain = false;
    {
        std::unique_lock lock(mutex_);
        if (shouldFinishInitializationWhenSecured_) {
            lock.unlock();
            log().debug("finishInitialization already called, ignoring duplicate");
            return;
        }
        if (!identity_) {
            lock.unlock();
            log().error("finishInitialization called but identity not set");
            return;
        }
        tlsStarted = waitingToSecure_ || trustHandler_ != nullptr;
        if (tlsStarted) {
            shouldFinishInitializationWhenSecured_ = true;
            tlsDone = tlsEstablished_;
        } else if (channel_) {
            refusePlain = true;  // decided below, outside the lock
        }
    }
    if (tlsStarted) {
        log().debug("Connection {} waiting for TLS handshake to complete", description());
        observeNotifications();
        // The handshake may already be over if this call came late; finish as it would have.
        if (tlsDone) completeSecuredInitialization();
        return;
    }
    if (refusePlain) {
        // A peer without TLS cannot prove the certificate stored for it at pairing.
        auto id = peerDeviceId();
        if (id && config_->deviceConfig(*id)->certificate()) {
            log().error("Connection {} without TLS to a device with a stored certificate - closing", description());
            close();
            return;
        }
    }
    setState(State::Open);
    log().debug("Connection {} is now Open (no TLS wait)", description());
    observeNotifications();
}

void Connection::observeNotifications() {
    std::weak_ptr<Connection> weak = weak_from_this();
    auto& center = NotificationCenter::defaultCenter();
    auto capacity = center.addObserver(PayloadPortRegistry::portReleaseNotification, [weak](const Notification&) {
        auto self = weak.lock();
        if (!self) return;
        self->onMain([](const std::shared_ptr<Connection>& link) {
            if (auto delegate = link->delegate()) delegate->connectionCapacityChanged(link);
        });
    });
    auto reachable =
        center.addObserver(protocol::networkBecameReachableNotification, [weak](const Notification&) {
            auto self = weak.lock();
            // A link still securing must not get a plain packet in the middle of its handshake.
            if (!self || self->state() != State::Open) return;
            self->send(DataPacket(keepAlivePacketType, Json::object()), nullptr);
        });
    std::lock_guard lock(mutex_);
    notificationObservers_.push_back(std::move(capacity));
    notificationObservers_.push_back(std::move(reachable));
}

void Connection::rememberHwAddress() {
    if (state() != State::Open) return;
    auto handler = pairingHandler();
    if (!handler || handler->pairingStatus() != PairingStatus::Paired) return;
    auto id = peerDeviceId();
    if (!id) return;
    if (auto hw = NetworkUtils::hwAddress(peerAddress_)) config_->deviceConfig(*id)->addHwAddress(*hw);
}

// MARK: - Outgoing stream

void Connection::connectToAddress() {
    auto endpoint = peerAddress_.tcpEndpoint();
    if (!endpoint) {
        // Nothing to dial: the link ends here, as when a connect fails.
        log().error("Unsupported address type: {}", peerAddress_.description());
        setState(State::Closed);
        return;
    }
    auto channel = Channel::create(eventLoopGroup_->context(),
                                   {limits().connectTimeout, limits().maxLineLengthUnpaired});
    attachChannel(channel);
    // The peer answers our identity with TLS records, which may arrive before TLS is in place.
    if (peerProtocolVersion() >= protocol::minVersionWithTls) channel->holdInbound();
    channel->connect(*endpoint, [weak = weak_from_this(), channel](std::error_code error) {
        auto self = weak.lock();
        if (error) {
            log().error("Connection failed to connect: {}", error.message());
            if (self) self->setState(State::Closed);
            return;
        }
        auto remote = channel->remoteEndpoint();
        log().debug("Connection connected to {}",
                    remote ? SocketAddress::fromEndpoint(*remote).description() : std::string("?"));
        if (self) self->armOpenDeadline();
    });
}

// MARK: - TLS

void Connection::secureServer() { secure(TLSRole::server); }
void Connection::secureClient() { secure(TLSRole::client); }

void Connection::secure(TLSRole role) {
    const char* name = role == TLSRole::server ? "secureServer" : "secureClient";
    if (const State current = state(); current != State::Initializing) {
        log().error("{} called but connection initialization already finished (state: {})", name, toString(current));
        return;
    }
    {
        std::unique_lock lock(mutex_);
        if (waitingToSecure_ || shouldFinishInitializationWhenSecured_ || trustHandler_) {
            lock.unlock();
            log().debug("{} called but TLS already in progress or completed", name);
            return;
        }
        if (!identity_) {
            lock.unlock();
            log().error("{} called but identity not set", name);
            return;
        }
        waitingToSecure_ = true;
    }
    log().debug("Starting TLS handshake as {} for {}", role == TLSRole::server ? "SERVER" : "CLIENT", description());
    performTLSUpgrade(role);
}

void Connection::performTLSUpgrade(TLSRole role) {
    std::shared_ptr<Channel> channel;
    auto trust = std::make_shared<TrustHandler>();
    {
        std::lock_guard lock(mutex_);
        channel = channel_;
        if (channel) trustHandler_ = trust;
    }
    if (!channel) {
        log().error("Cannot upgrade to TLS: no channel");
        return;
    }
    channel->execute([weak = weak_from_this(), weakChannel = std::weak_ptr<Channel>(channel),
                      weakTrust = std::weak_ptr<TrustHandler>(trust), role] {
        auto self = weak.lock();
        auto channel = weakChannel.lock();
        if (!self || !channel) return;
        auto engine = TlsEngine::create(role, self->hostIdentity_, [weakTrust](const std::vector<X509Ptr>& chain) {
            if (auto trust = weakTrust.lock()) trust->record(chain);
            return true;
        });
        if (!engine) {
            log().error("Failed to add/create TLS handler: {}", engine.error());
            self->setState(State::Closed);
            channel->close();
            return;
        }
        channel->insertTls(std::move(engine).value());
        log().debug("TLS handler added to pipeline as {}, waiting for handshake...", toString(role));
    });
}

void Connection::channelTlsEstablished() {
    peerHasSpoken_.store(true);
    log().debug("TLS handshake completed for {}", description());
    std::shared_ptr<TrustHandler> trust;
    std::shared_ptr<DefaultPairingHandler> handler;
    {
        std::lock_guard lock(mutex_);
        waitingToSecure_ = false;
        trust = trustHandler_;
        if (pairing_) handler = pairing_->handler();
    }
    const auto chain = trust ? trust->peerCertificates() : std::vector<Certificate>{};
    if (!chain.empty()) {
        setPeerCertificate(chain.front());
        if (handler) {
            onMain([handler](const std::shared_ptr<Connection>&) { handler->updateVerificationCode(); });
        }
    }
    if (trust && handler && handler->pairingStatus() == PairingStatus::Paired) {
        if (auto id = peerDeviceId()) {
            auto record = config_->deviceConfig(*id);
            auto stored = record->certificateName().empty() ? std::nullopt : record->certificate();
            if (stored) {
                if (!PostHandshakeValidator{*stored}.validate(chain)) {
                    log().error("Post-handshake certificate validation failed - closing connection");
                    close();
                    return;
                }
                log().debug("Post-handshake certificate validation succeeded for paired device");
            }
        }
    }
    bool finish = false;
    {
        // Marked only now: a late finishInitialization() must not open a link that the
        // check above is about to close.
        std::lock_guard lock(mutex_);
        tlsEstablished_ = true;
        finish = shouldFinishInitializationWhenSecured_;
    }
    if (finish) completeSecuredInitialization();
}

void Connection::completeSecuredInitialization() {
    const bool v8 = peerProtocolVersion() >= protocol::minVersionWithIdentityInTls;
    std::optional<DataPacket> early;
    {
        std::lock_guard lock(mutex_);
        if (initializationFinished_) return;  // the handshake and a late finish may both get here
        initializationFinished_ = true;
        if (v8 && state() == State::Initializing) {
            // Set under the lock that handle() takes to keep an early identity, so that the
            // peer's identity is either kept there or finds the flag set.
            waitingForV8PostTLSIdentity_.store(true);
            early = std::exchange(earlyPostTlsIdentity_, std::nullopt);
        }
    }
    if (state() != State::Initializing) return;
    if (v8) {
        log().debug("Sending post-TLS identity for v8, waiting for peer's full identity");
        send(DataPacket::identityPacket(*config_), nullptr);
        if (early && waitingForV8PostTLSIdentity_.exchange(false)) applyPostTlsIdentity(*early);
        return;
    }
    setState(State::Open);
    log().debug("Connection {} is now Open (after TLS)", description());
}

// MARK: - Channel events

void Connection::channelRead(std::string_view line) {
    peerHasSpoken_.store(true);
    handleReceivedData(line);
}

void Connection::channelInactive() { setState(State::Closed); }

void Connection::channelError(const std::string& error) {
    log().error("Connection error: {}", error);
    close();
}

void Connection::close() {
    auto channel = currentChannel();
    if (channel) channel->close();
}

void Connection::closeAfterWriting() {
    if (hasActiveUploadTasks()) {
        shouldCloseAfterUploads_.store(true);
        log().debug("Connection: deferring close until uploads complete");
        return;
    }
    auto channel = currentChannel();
    if (channel) channel->closeOutput();
}

// MARK: - Receiving

void Connection::handleReceivedData(std::string_view line) {
    // The tree of a long line and the room its bytes took are freed by the time the main queue
    // comes to this; the allocator keeps such memory unless asked.
    const bool longLine = line.size() >= kReleaseMemoryAfterLineBytes;
    auto packet = DataPacket::fromData(line);
    if (!packet) {
        log().error("Could not deserialize received data packet ({} bytes)", line.size());
        if (longLine) releaseFreedMemorySoon();
        return;
    }
    if (packet->payloadInfo) {
        packet->downloadTask = DownloadTask::create(*packet, peerAddress_.host(), hostIdentity_, peerCertificate(),
                                                    PayloadLoopPool::shared(), downloadQueue_, MainQueue::main());
    }
    lineCharge_ = line.size() + receivedPacketCost;
    handle(std::move(*packet));
    lineCharge_ = 0;  // not queued (a filtered packet, an identity kept here)
    packet.reset();
    if (longLine) releaseFreedMemorySoon();
    boundUnhandled();
}

std::size_t Connection::takeReceivedCharge() {
    // Bluetooth LE links hand packets over on the main queue and never charge one.
    if (lineCharge_ == 0) return 0;
    const std::size_t charge = std::exchange(lineCharge_, 0);
    unhandledBytes_.fetch_add(charge);
    return charge;
}

void Connection::releaseReceivedCharge(std::size_t charge) {
    if (charge == 0) return;
    const std::size_t left = unhandledBytes_.fetch_sub(charge) - charge;
    if (!readingPaused_.load() || left > limits().maxUnhandledBytes / 2 || resumeAsked_.exchange(true)) return;
    auto channel = currentChannel();
    if (!channel) return;
    channel->execute([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->resumeAsked_.store(false);
        self->boundUnhandled();
    });
}

void Connection::boundUnhandled() {
    const std::size_t bound = limits().maxUnhandledBytes;
    const std::size_t unhandled = unhandledBytes_.load();
    const bool paused = readingPaused_.load();
    // Resumed only at half the bound, so that a link near it is not paused for every packet.
    const bool pause = paused ? unhandled > bound / 2 : unhandled > bound;
    if (pause == paused) return;
    auto channel = currentChannel();
    if (!channel) return;
    readingPaused_.store(pause);
    // The main queue may have handled the rest before it could see the pause, and then asks
    // for no resumption.
    if (pause && unhandledBytes_.load() <= bound / 2) {
        readingPaused_.store(false);
        return;
    }
    channel->setReadingPaused(pause);
    log().debug("{} reading {}: {} bytes of received packets wait for the main queue", description(),
                pause ? "paused" : "resumed", unhandled);
}

void Connection::handle(DataPacket packet) {
    log().debug("handle(packet type: {}, id: {}) [{}]", packet.type, packet.id, description());

    if (packet.type == DataPacket::identityPacketType) {
        {
            // The peer finished its handshake and sent its identity before our side finished
            // initialisation (the transport's finishInitialization() came late): keep it for then.
            std::lock_guard lock(mutex_);
            if (tlsEstablished_ && !initializationFinished_ && peerProtocolVersion() >= protocol::minVersionWithIdentityInTls &&
                state() == State::Initializing && !earlyPostTlsIdentity_) {
                earlyPostTlsIdentity_ = packet;
                return;
            }
        }
        if (waitingForV8PostTLSIdentity_.exchange(false)) {
            applyPostTlsIdentity(packet);
            return;
        }
    }

    if (state() == State::Initializing) {
        onMain([packet = std::move(packet), charge = takeReceivedCharge()](const std::shared_ptr<Connection>& self) {
            if (auto delegate = self->delegate()) delegate->connectionDidReadPacket(self, packet);
            self->releaseReceivedCharge(charge);
        });
        return;
    }
    if (packet.type == PairPacket::type && pairingStatus() == PairingStatus::Requested) {
        // The peer accepts our request: its next lines may come before the main queue has the
        // link Paired.
        if (auto accepted = PairPacket::getPairFlag(packet); accepted && accepted.value()) allowPairedLines();
    }
    // Pairing state lives on the main thread; packets keep their order through the queue, so a
    // packet right after an accepted pairing sees the new status.
    // Whether the link was Open is decided here, on receipt: a peer that sends and then closes
    // must not have its last packets judged as coming from a closed link.
    const bool receivedWhileOpen = state() == State::Open;
    onMain([packet = std::move(packet), receivedWhileOpen,
            charge = takeReceivedCharge()](const std::shared_ptr<Connection>& self) {
        // What reading and parsing a long line freed goes back before a service makes its own
        // copy of the text (the clipboard's is twice the line), not only after.
        if (charge >= kReleaseMemoryAfterLineBytes) releaseFreedMemory();
        self->dispatchOnMain(packet, receivedWhileOpen);
        self->releaseReceivedCharge(charge);
    });
}

void Connection::applyPostTlsIdentity(const DataPacket& packet) {
    const auto storedId = peerDeviceId();
    std::optional<std::string> newId;
    if (auto id = packet.getDeviceId()) newId = id.value();
    if (storedId && newId != storedId) {
        log().error("v8 post-TLS deviceId mismatch: pre-TLS={} post-TLS={} — aborting connection", peerText(*storedId),
                    peerText(newId.value_or("nil")));
        close();
        return;
    }
    const std::uint64_t previous = peerProtocolVersion();
    auto version = packet.getProtocolVersion();
    const std::uint64_t newVersion = version ? version.value() : previous;
    if (newVersion != previous) {
        log().error("v8 post-TLS protocolVersion mismatch: pre-TLS={} post-TLS={} — aborting connection", previous,
                    newVersion);
        close();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        identity_ = packet;
    }
    peerProtocolVersion_.store(newVersion);
    log().debug("Updated identity from v8 post-TLS packet for {}", description());
    setState(State::Open);
    log().debug("Connection {} is now Open (v8 post-TLS identity received)", description());
}

void Connection::dispatchOnMain(const DataPacket& packet, bool receivedWhileOpen) {
    auto pairing = this->pairing();
    if (packet.type == PairPacket::type) {
        if (pairing) pairing->receive(packet);
        return;
    }
    if (packet.type == DataPacket::identityPacketType) {
        log().debug("Ignoring identity packet on already-open connection {}", description());
        return;
    }
    switch (pairing ? pairing->judge(receivedWhileOpen) : LinkPairing::Verdict::refuse) {
        case LinkPairing::Verdict::deliver:
            if (auto delegate = this->delegate()) delegate->connectionDidReadPacket(shared_from_this(), packet);
            return;
        case LinkPairing::Verdict::drop:
            return;
        case LinkPairing::Verdict::refuse:
            break;
    }
    if (state() == State::Closed) return;  // nobody left to tell
    log().debug("Dropping packet from unpaired device, sending unpair notification");
    send(PairPacket::unpairPacket(), nullptr);
}

void Connection::reportPairingRequest() {
    onMain([](const std::shared_ptr<Connection>& self) {
        if (auto delegate = self->pairingDelegate()) delegate->connectionReceivedPairingRequest(self, {self});
    });
}

void Connection::reportPairingStatus(PairingStatus status) {
    onMain([status](const std::shared_ptr<Connection>& self) {
        if (auto delegate = self->pairingDelegate()) delegate->connectionPairingStatusChanged(self, status);
    });
}

void Connection::reportPairingFailure(PairingFailure failure) {
    onMain([failure](const std::shared_ptr<Connection>& self) {
        if (auto delegate = self->pairingDelegate()) delegate->connectionPairingFailed(self, failure);
    });
}

void Connection::reportPairingTimedOut() {
    onMain([](const std::shared_ptr<Connection>& self) {
        if (auto delegate = self->pairingDelegate()) {
            delegate->connectionPairingFailed(self, PairingHandlerError::timedOut);
            delegate->connectionPairingStatusChanged(self, PairingStatus::Unpaired);
        }
    });
}

// MARK: - Pairing operations

std::shared_ptr<LinkPairing> Connection::openPairing(const char* operation) const {
    auto pairing = this->pairing();
    if (state() != State::Open || !pairing) {
        LinkPairing::ignored(operation);
        return nullptr;
    }
    return pairing;
}

PairingStatus Connection::pairingStatus() const {
    auto pairing = this->pairing();
    if (state() != State::Open || !pairing) return PairingStatus::Unpaired;
    return pairing->status();
}

PairingStatus Connection::lastPairingStatus() const {
    auto pairing = this->pairing();
    return pairing ? pairing->status() : PairingStatus::Unpaired;
}

void Connection::requestPairing() {
    auto pairing = openPairing("requestPairing");
    if (!pairing) return;
    // A request while the peer's is pending accepts it.
    if (pairing->status() == PairingStatus::RequestedByPeer) allowPairedLines();
    pairing->request();
    applyLineBound();
}

void Connection::acceptPairing() {
    auto pairing = openPairing("acceptPairing");
    if (!pairing) return;
    // Before our answer leaves: the peer may send long lines as soon as it has it.
    allowPairedLines();
    pairing->accept();
    applyLineBound();
}

void Connection::declinePairing() {
    if (auto pairing = openPairing("declinePairing")) pairing->decline();
}

void Connection::unpair() {
    if (auto pairing = openPairing("unpair")) pairing->unpair();
}

void Connection::updatePairingStatus(PairingStatus globalStatus) {
    auto pairing = openPairing("updatePairingStatus");
    if (!pairing) return;
    if (globalStatus == PairingStatus::Paired && channelLinkWithoutTls()) {
        log().error("Connection {} without TLS cannot be paired - closing", description());
        close();
        return;
    }
    pairing->update(globalStatus);
}

// MARK: - Sending

bool Connection::send(const DataPacket& packet) { return send(packet, nullptr); }

bool Connection::send(const DataPacket& packet, Completion completion) {
    if (packet.hasPayload()) return sendPayloadPacket(packet, std::move(completion));
    return sendSimplePacket(packet, std::move(completion));
}

std::size_t Connection::unsentLimit() const {
    return pairingStatus() == PairingStatus::Paired ? limits().maxUnsentBytesPaired : limits().maxUnsentBytesUnpaired;
}

void Connection::refuseOverUnsentLimit(std::size_t bytes) {
    if (!overUnsentLimit_.exchange(true)) {
        log().error("Connection {} keeps {} unsent bytes, a line of {} more passes its bound of {} - closing",
                    description(), sendList_.unsentBytes(), bytes, unsentLimit());
    }
    close();
}

bool Connection::sendSimplePacket(const DataPacket& packet, Completion completion) {
    auto channel = currentChannel();
    if (!channel) {
        finalizeSending({packet, std::move(completion), false, false});
        return true;
    }
    log().debug("send(type: {}, id: {}) [{}]", packet.type, packet.id, description());
    auto line = packet.serialize();
    if (!line) {
        log().error("Failed to serialize packet type: {}", packet.type);
        finalizeSending({packet, std::move(completion), false, false});
        return true;
    }
    DataPacket recorded = packet;
    const auto ticket = sendList_.addWithin(unsentLimit(), line->size(), recorded, completion);
    if (!ticket) {
        refuseOverUnsentLimit(line->size());
        return false;
    }
    channel->write(std::move(line).value(), [weak = weak_from_this(), ticket = *ticket](std::error_code error) {
        if (error) {
            // Closing aborts what is still queued; that is no write failure to report.
            if (error != asio::error::operation_aborted) log().error("Failed to write packet: {}", error.message());
            return;
        }
        if (auto self = weak.lock()) self->handleWriteComplete(ticket);
    });
    return true;
}

bool Connection::sendPayloadPacket(const DataPacket& packet, Completion completion) {
    auto channel = currentChannel();
    if (!channel) {
        finalizeSending({packet, std::move(completion), false, false});
        return true;
    }
    // The certificate stored at pairing, not the one presented on this link.
    std::optional<Certificate> expected;
    if (auto record = peerRecord(); record && !record->certificateName().empty()) expected = record->certificate();
    auto task = UploadTask::create(packet, hostIdentity_, expected, PayloadLoopPool::shared(), MainQueue::main());
    if (!task) {
        log().error("Failed to create upload task for packet type: {}", packet.type);
        finalizeSending({packet, std::move(completion), false, false});
        return true;
    }
    task->setDelegate(std::weak_ptr<UploadTaskDelegate>(std::static_pointer_cast<UploadTaskDelegate>(shared_from_this())));
    DataPacket announced = packet;
    announced.payloadInfo = task->payloadInfo();
    auto line = announced.serialize();
    if (!line) {
        log().error("Failed to serialize payload packet type: {}", packet.type);
        task->close();
        finalizeSending({packet, std::move(completion), false, false});
        return true;
    }
    const auto port = announced.payloadInfo->contains("port") && (*announced.payloadInfo)["port"].is_number()
                          ? (*announced.payloadInfo)["port"].get<long long>()
                          : 0;
    const auto ticket = sendList_.addWithin(unsentLimit(), line->size(), announced, completion, task);
    if (!ticket) {
        task->close();
        refuseOverUnsentLimit(line->size());
        return false;
    }
    log().debug("Sending payload packet type: {} with payload on port {}", packet.type, port);
    channel->write(std::move(line).value(), [weak = weak_from_this(), ticket = *ticket, task](std::error_code error) {
        if (error) {
            if (error != asio::error::operation_aborted) {
                log().error("Failed to write payload packet: {}", error.message());
            }
            task->close();
            return;
        }
        if (auto self = weak.lock()) self->handleWriteComplete(ticket);
    });
    return true;
}

void Connection::uploadTaskFinished(const std::shared_ptr<UploadTask>& task, bool success) {
    log().debug("uploadTask finishedWithSuccess:<{}>", success);
    if (auto done = sendList_.uploadEnded(task, success)) finalizeSending(std::move(*done));
    if (shouldCloseAfterUploads_.load() && !hasActiveUploadTasks()) {
        log().debug("Connection: all uploads complete, closing now");
        auto channel = currentChannel();
        if (channel) channel->closeOutput();
    }
}

void Connection::handleWriteComplete(SendList::Ticket ticket) {
    if (auto done = sendList_.lineWritten(ticket)) finalizeSending(std::move(*done));
}

void Connection::finalizeSending(SendList::Done done) {
    postToMain([weak = weak_from_this(), done = std::move(done)] {
        if (done.completion) done.completion(done.packetSent, done.payloadSent);
        if (!done.packetSent) return;
        if (auto self = weak.lock()) {
            if (auto delegate = self->delegate()) {
                delegate->connectionDidSendPacket(self, done.packet, done.payloadSent);
            }
        }
    });
}

std::vector<Connection::UnsentPacket> Connection::reclaimUnsentPackets() { return sendList_.reclaimUnsent(); }

bool Connection::hasActiveUploadTasks() const { return sendList_.hasActiveUploads(); }

const char* toString(Connection::ConnectionError error) {
    switch (error) {
        case Connection::ConnectionError::tlsUpgradeFailed: return "tlsUpgradeFailed";
        case Connection::ConnectionError::channelNotAvailable: return "channelNotAvailable";
        case Connection::ConnectionError::identityNotSet: return "identityNotSet";
        case Connection::ConnectionError::initializationAlreadyFinished: return "initializationAlreadyFinished";
        case Connection::ConnectionError::serializationFailed: return "serializationFailed";
    }
    return "unknown";
}

std::string describe(const Connection::ApplyIdentityError& error) {
    if (const auto* identity = std::get_if<DataPacket::IdentityError>(&error)) return toString(*identity);
    return toString(std::get<Connection::ConnectionError>(error));
}

}  // namespace orbilane
