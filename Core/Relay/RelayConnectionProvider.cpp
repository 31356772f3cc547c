#include "Core/Relay/RelayConnectionProvider.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Relay/RelayConnection.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace orbilane {

namespace {

using namespace std::chrono_literals;

const Logger& log() { return Logger::network(); }

// A descriptor owned until released; closed otherwise (a loop that drops the handler unrun).
struct OwnedFd {
    explicit OwnedFd(int value) : fd(value) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int release() { return std::exchange(fd, -1); }
    int fd;
};

std::string stringMember(const Json& message, const char* name) {
    const auto it = message.find(name);
    if (it == message.end() || !it->is_string()) return {};
    return it->get<std::string>();
}

bool equalInConstantTime(const std::string& a, const std::string& b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// MARK: - Pairing proof

std::optional<std::string> RelayConnectionProvider::pairAuth(const ConnectionConfiguration& config,
                                                             const std::string& deviceId) {
    if (deviceId.empty()) return std::nullopt;
    auto record = config.deviceConfig(deviceId);
    if (!record || !record->isPaired() || record->certificateName().empty()) return std::nullopt;
    auto peer = record->certificate();
    if (!peer) return std::nullopt;
    auto host = config.hostCertificate();
    if (!host) return std::nullopt;

    const bool hostFirst = config.hostDeviceId() < deviceId;
    const auto& first = hostFirst ? host->certificate.der() : peer->der();
    const auto& second = hostFirst ? peer->der() : host->certificate.der();

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), first.data(), first.size()) != 1 ||
        EVP_DigestUpdate(context.get(), second.data(), second.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
        return std::nullopt;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string proof;
    proof.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        proof.push_back(hex[digest[i] >> 4]);
        proof.push_back(hex[digest[i] & 0x0f]);
    }
    return proof;
}

// MARK: - Sockets and threads

bool RelayConnectionProvider::SocketSet::track(int fd) {
    std::lock_guard lock(mutex_);
    if (stopped_) return false;
    fds_.insert(fd);
    return true;
}

void RelayConnectionProvider::SocketSet::untrack(int fd) {
    std::lock_guard lock(mutex_);
    fds_.erase(fd);
}

void RelayConnectionProvider::SocketSet::close(int fd) {
    untrack(fd);
    ::close(fd);
}

void RelayConnectionProvider::SocketSet::shutdownAll() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
}

bool RelayConnectionProvider::ThreadSet::spawn(std::function<void()> body) {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    for (auto it = threads_.begin(); it != threads_.end();) {
        if (it->done->load()) {
            it->thread.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([body = std::move(body), done] {
                            body();
                            done->store(true);
                        }),
                        done});
    return true;
}

void RelayConnectionProvider::ThreadSet::joinAll() {
    std::list<Entry> threads;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        threads.swap(threads_);
    }
    for (auto& entry : threads) {
        if (entry.thread.get_id() == std::this_thread::get_id()) {
            entry.thread.detach();
        } else if (entry.thread.joinable()) {
            entry.thread.join();
        }
    }
}

// MARK: - Life cycle

RelayConnectionProvider::RelayConnectionProvider(std::shared_ptr<ConnectionConfiguration> config,
                                                 std::shared_ptr<UserDefaults> settings, Timing timing)
    : config_(std::move(config)),
      settings_(std::move(settings)),
      timing_(std::move(timing)),
      eventLoopGroup_(std::make_shared<EventLoopGroup>("Relay")) {}

std::shared_ptr<RelayConnectionProvider> RelayConnectionProvider::create(std::shared_ptr<ConnectionConfiguration> config,
                                                                         std::shared_ptr<UserDefaults> settings,
                                                                         Timing timing) {
    if (!settings) settings = UserDefaults::standard();
    std::shared_ptr<RelayConnectionProvider> provider(
        new RelayConnectionProvider(std::move(config), std::move(settings), std::move(timing)));
    std::weak_ptr<RelayConnectionProvider> weak = provider;
    provider->settingObservation_ = provider->settings_->observe(enabledKey, [weak](const std::string&) {
        if (auto self = weak.lock()) self->relaySettingChanged();
    });
    return provider;
}

std::shared_ptr<RelayConnectionProvider> RelayConnectionProvider::create(std::shared_ptr<Configuration> config,
                                                                         Timing timing) {
    auto settings = config->userDefaults();
    return create(std::static_pointer_cast<ConnectionConfiguration>(std::move(config)), std::move(settings),
                  std::move(timing));
}

RelayConnectionProvider::~RelayConnectionProvider() { stop(); }

std::shared_ptr<RelayConnectionProviderDelegate> RelayConnectionProvider::delegate() const {
    return delegate_.get();
}

void RelayConnectionProvider::setDelegate(std::weak_ptr<RelayConnectionProviderDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

void RelayConnectionProvider::start() {
    if (stopped_.load() || running_.exchange(true)) return;
    threads_.spawn([this] { controlLoop(); });
    threads_.spawn([this] { dialLoop(); });
}

void RelayConnectionProvider::restart() {
    std::lock_guard lock(controlMutex_);
    const int fd = std::exchange(controlFd_, -1);
    // Only shut down here: the control thread, whose socket it is, closes it, and it swaps the
    // descriptor out under this same lock before it does.
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    registered_.store(false);
}

void RelayConnectionProvider::stop() {
    if (stopped_.exchange(true)) return;
    running_.store(false);
    settingObservation_.reset();
    restart();
    wakeAll();
    sockets_.shutdownAll();
    threads_.joinAll();
    registered_.store(false);

    std::map<const Connection*, PendingLink> pending;
    {
        std::lock_guard lock(pendingMutex_);
        pending.swap(pendingConnections_);
    }
    for (auto& [key, entry] : pending) entry.connection->close();
}

bool RelayConnectionProvider::relayEnabled() const { return settings_->boolean(enabledKey).value_or(false); }

std::string RelayConnectionProvider::endpoint() const { return hostString(*settings_); }

RelayConnectionProvider::SocketOptions RelayConnectionProvider::socketOptions() {
    SocketOptions options;
    options.sendTimeout = timing_.sendTimeout;
    options.track = [this](int fd) { return sockets_.track(fd); };
    options.untrack = [this](int fd) { sockets_.untrack(fd); };
    return options;
}

bool RelayConnectionProvider::pause(Milliseconds duration, const std::function<bool()>& until) {
    std::unique_lock lock(waitMutex_);
    wake_.wait_for(lock, duration, [&] { return !running_.load() || (until && until()); });
    return running_.load();
}

void RelayConnectionProvider::wakeAll() {
    { std::lock_guard lock(waitMutex_); }
    wake_.notify_all();
}

void RelayConnectionProvider::relaySettingChanged() {
    if (stopped_.load()) return;
    if (relayEnabled()) {
        {
            std::lock_guard lock(waitMutex_);
            settingKick_ = true;
        }
        wake_.notify_all();
        return;
    }
    // Switched off: the host must stop being reachable through the relay at once.
    restart();
    closeRelayLinks();
}

void RelayConnectionProvider::closeRelayLinks() {
    std::vector<std::shared_ptr<Connection>> links;
    {
        std::lock_guard lock(pendingMutex_);
        for (auto& [key, entry] : pendingConnections_) links.push_back(entry.connection);
        for (auto& weak : handedOver_) {
            if (auto link = weak.lock()) links.push_back(std::move(link));
        }
        handedOver_.clear();
    }
    for (auto& link : links) link->close();
}

// MARK: - Control connection

void RelayConnectionProvider::controlLoop() {
    if (!running_.load()) return;
    Milliseconds backoff = timing_.initialBackoff;
    while (running_.load()) {
        while (!relayEnabled()) {
            const bool running = pause(timing_.settingPollInterval, [this] { return settingKick_; });
            {
                std::lock_guard lock(waitMutex_);
                settingKick_ = false;
            }
            if (!running) return;
        }

        int fd = -1;
        RelayResult<void> served = [&]() -> RelayResult<void> {
            const auto connected = connectToRelay(endpoint(), socketOptions());
            if (!connected) return unexpected(connected.error());
            fd = *connected;
            return runControlConnection(fd, backoff);
        }();
        registered_.store(false);
        if (fd >= 0) {
            {
                std::lock_guard lock(controlMutex_);
                if (controlFd_ == fd) controlFd_ = -1;
                ++generation_;
            }
            wakeAll();  // the ping thread of this connection ends
            ::shutdown(fd, SHUT_RDWR);
            sockets_.close(fd);
        }
        if (!served && running_.load() && relayEnabled()) log().info("Relay control: {}", served.error().description());

        if (timing_.backoffObserver) timing_.backoffObserver(backoff);
        if (!pause(backoff)) return;
        backoff = std::min(backoff * 2, timing_.maxBackoff);
    }
}

RelayResult<void> RelayConnectionProvider::runControlConnection(int fd, Milliseconds& backoff) {
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(controlMutex_);
        controlFd_ = fd;
        generation = ++generation_;
    }
    // Switched off while we connected: restart() found no socket to end, so end it here.
    if (!relayEnabled() || !running_.load()) {
        return unexpected(RelayControlError{RelayControlError::Code::switchedOff, {}});
    }

    setReceiveTimeout(fd, timing_.controlReceiveTimeout);
    if (auto sent = writeControlLine(fd, Json{{"cmd", "register"}, {"deviceId", config_->hostDeviceId()}}); !sent) {
        return sent;
    }
    threads_.spawn([this, generation] { pingLoop(generation); });

    while (running_.load()) {
        const auto read = readControlLine(fd);
        if (!read) return unexpected(read.error());
        const Json& message = *read;
        const auto cmd = message.find("cmd");
        if (cmd == message.end() || !cmd->is_string()) continue;
        if (*cmd == "registered") {
            {
                // Not when restart() ended this connection meanwhile.
                std::lock_guard lock(controlMutex_);
                if (controlFd_ == fd) registered_.store(true);
            }
            log().info("Registered with relay {}", endpoint());
            backoff = timing_.initialBackoff;
        } else if (*cmd == "incoming") {
            handleIncoming(message);
        } else if (*cmd == "error") {
            return unexpected(
                RelayControlError{RelayControlError::Code::registrationRefused, errorReason(message, "?")});
        }
    }
    return {};
}

void RelayConnectionProvider::pingLoop(std::uint64_t generation) {
    const auto current = [this, generation] { return generation_.load() == generation; };
    while (pause(timing_.pingInterval, [&] { return !current(); })) {
        int fd = -1;
        {
            std::lock_guard lock(controlMutex_);
            if (!current() || controlFd_ < 0) return;
            // Our own descriptor for the same socket: the control thread may close its one
            // meanwhile, and the number may then name another socket.
            fd = ::dup(controlFd_);
        }
        if (fd < 0) continue;
        // A failed ping is not acted on: the control thread notices a dead connection on its own.
        static_cast<void>(writeControlLine(fd, Json{{"cmd", "ping"}}));
        ::close(fd);
    }
}

void RelayConnectionProvider::handleIncoming(const Json& message) {
    const std::string token = stringMember(message, "token");
    const std::string from = stringMember(message, "from");
    const std::string auth = stringMember(message, "auth");
    if (!relayEnabled()) return;  // switched off: this connection is ending

    const auto proof = pairAuth(*config_, from);
    if (!proof || !equalInConstantTime(*proof, auth)) {
        log().error("Relay: rejecting dial from {} (bad pairing proof)", from);
        return;
    }
    log().info("Relay: incoming connection from {}", from);
    if (token.empty()) return;
    if (!claimPipeSlot()) {
        log().error("Relay: too many relay pipes in progress, not accepting dial from {}", from);
        return;
    }
    if (!threads_.spawn([this, token, from] {
            acceptPipe(token, from);
            releasePipeSlot();
        })) {
        releasePipeSlot();
    }
}

bool RelayConnectionProvider::claimPipeSlot() {
    std::lock_guard lock(dialingMutex_);
    if (pipesInProgress_ >= timing_.maxPipesInProgress) return false;
    ++pipesInProgress_;
    return true;
}

void RelayConnectionProvider::releasePipeSlot() {
    std::lock_guard lock(dialingMutex_);
    --pipesInProgress_;
}

void RelayConnectionProvider::acceptPipe(const std::string& token, const std::string& from) {
    const auto fd = openConfirmed(endpoint(), socketOptions(), Json{{"cmd", "accept"}, {"token", token}},
                                  timing_.pipeReceiveTimeout);
    if (!fd) {
        if (running_.load()) log().error("Relay accept failed: {}", fd.error().description());
        return;
    }
    adopt(*fd, std::nullopt, from);
}

// MARK: - Dialling

void RelayConnectionProvider::dialLoop() {
    const std::string hostId = config_->hostDeviceId();
    while (running_.load()) {
        if (!pause(timing_.dialInterval)) return;
        if (!relayEnabled() || !registered_.load() || !delegate()) continue;
        std::uint64_t endedBefore = 0;
        {
            std::lock_guard lock(dialingMutex_);
            endedBefore = dialsEnded_;
        }
        auto candidates = fetchDialCandidates();
        if (!candidates) continue;
        for (const auto& id : *candidates) {
            // Of two paired hosts only the lower id dials; a host never dials itself.
            if (!(hostId < id)) continue;
            {
                std::lock_guard lock(dialingMutex_);
                // A dial ended since the candidates were read: its device may be linked now.
                if (dialsEnded_ != endedBefore) break;
                if (dialing_.contains(id) || pipesInProgress_ >= timing_.maxPipesInProgress) continue;
                dialing_.insert(id);
                ++pipesInProgress_;
            }
            const bool started = threads_.spawn([this, id] {
                const bool adopted = dialPipe(id);
                std::lock_guard lock(dialingMutex_);
                // A dial that became a link stays in progress until that link opens or closes.
                if (!adopted) dialing_.erase(id);
                --pipesInProgress_;
            });
            if (!started) return;
        }
    }
}

std::optional<std::vector<std::string>> RelayConnectionProvider::fetchDialCandidates() {
    auto queue = MainQueue::main();
    if (!queue) return std::nullopt;
    // Waited for here and answered on the main queue; stop() must not wait for the main
    // queue, so the wait also ends when the provider stops.
    struct Answer {
        std::vector<std::string> ids;
        bool done = false;
    };
    auto answer = std::make_shared<Answer>();
    queue->post([weak = weak_from_this(), answer] {
        std::vector<std::string> ids;
        auto self = weak.lock();
        if (self) {
            if (auto delegate = self->delegate()) ids = delegate->relayConnectionProviderDialCandidates(*self);
            {
                std::lock_guard lock(self->waitMutex_);
                answer->ids = std::move(ids);
                answer->done = true;
            }
            self->wake_.notify_all();
        }
    });
    std::unique_lock lock(waitMutex_);
    wake_.wait(lock, [&] { return answer->done || !running_.load(); });
    if (!answer->done) return std::nullopt;
    return std::move(answer->ids);
}

bool RelayConnectionProvider::dialPipe(const std::string& deviceId) {
    const auto proof = pairAuth(*config_, deviceId);
    if (!proof) return false;
    const auto fd = openConfirmed(
        endpoint(), socketOptions(),
        Json{{"cmd", "dial"}, {"deviceId", deviceId}, {"from", config_->hostDeviceId()}, {"auth", *proof}},
        timing_.pipeReceiveTimeout);
    if (!fd) {
        const std::string description = fd.error().description();
        // An offline peer is the usual case and is tried again on the next pass without a word.
        if (running_.load() && description.find("offline") == std::string::npos) {
            log().info("Relay dial to {}: {}", deviceId, description);
        }
        return false;
    }
    log().info("Relay pipe to {} up, handshaking", deviceId);
    adopt(*fd, deviceId, std::nullopt);
    return true;
}

void RelayConnectionProvider::dialEnded(const std::optional<std::string>& dialTarget) {
    if (!dialTarget) return;
    std::lock_guard lock(dialingMutex_);
    dialing_.erase(*dialTarget);
    ++dialsEnded_;
}

// MARK: - Relay links

void RelayConnectionProvider::adopt(int fd, std::optional<std::string> dialTarget,
                                    std::optional<std::string> acceptedFrom) {
    // From here the event loop owns the socket; stop() no longer shuts it down.
    sockets_.untrack(fd);
    auto owned = std::make_shared<OwnedFd>(fd);
    asio::post(eventLoopGroup_->context(), [weak = weak_from_this(), owned, dialTarget = std::move(dialTarget),
                                            acceptedFrom = std::move(acceptedFrom)] {
        auto self = weak.lock();
        if (!self) return;
        // Until the link exists, the dial it came from is still in progress.
        struct DialEnd {
            RelayConnectionProvider* provider;
            const std::optional<std::string>* target;
            ~DialEnd() {
                if (provider) provider->dialEnded(*target);
            }
        } dialEnd{self.get(), &dialTarget};
        if (self->stopped_.load()) return;
        sockaddr_storage local{};
        socklen_t length = sizeof local;
        std::error_code error;
        asio::ip::tcp::socket socket(self->eventLoopGroup_->context());
        if (::getsockname(owned->fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            error = std::error_code(errno, std::system_category());
        } else {
            socket.assign(local.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), owned->fd, error);
        }
        if (error) {
            log().error("Relay pipe adoption failed: {}", error.message());
            return;  // the socket closes with `owned`
        }
        owned->release();
        auto link = RelayConnection::create(std::move(socket), self->config_, self->eventLoopGroup_, self->settings_,
                                            dialTarget.has_value());
        if (!link) {
            log().error("Relay connection init failed: {}", "cannot make a link over the relay socket");
            return;  // the socket closed with the link's stream
        }
        link->setDelegate(std::weak_ptr<ConnectionDelegate>(self));
        {
            std::lock_guard lock(self->pendingMutex_);
            self->pendingConnections_[link.get()] = PendingLink{link, dialTarget, acceptedFrom, false};
        }
        dialEnd.provider = nullptr;  // from now on the link's end ends the dial
        if (!dialTarget) return;  // the accepting side waits for the dialler's identity
        std::shared_ptr<Connection> connection = link;
        if (auto queue = MainQueue::main()) {
            queue->post([weakSelf = std::weak_ptr<RelayConnectionProvider>(self),
                         weakLink = std::weak_ptr<Connection>(connection), target = *dialTarget] {
                auto provider = weakSelf.lock();
                auto connection = weakLink.lock();
                if (provider && connection) provider->startDialledLink(connection, target);
            });
        }
    });
}

void RelayConnectionProvider::startDialledLink(const std::shared_ptr<Connection>& connection,
                                               const std::string& deviceId) {
    // A provisional identity of the dialled device; the one it sends inside TLS must match it.
    DataPacket provisional(std::string(DataPacket::identityPacketType),
                           Json{{"deviceId", deviceId},
                                {"deviceName", deviceId},
                                {"deviceType", "phone"},
                                {"protocolVersion", DataPacket::hostProtocolVersion}});
    if (auto applied = connection->applyIdentity(provisional); !applied) {
        log().error("Relay dial: could not apply identity: {}", describe(applied.error()));
        connection->close();
        return;
    }
    connection->send(DataPacket::identityPacket(
                         Json{{"targetDeviceId", deviceId}, {"targetProtocolVersion", DataPacket::hostProtocolVersion}},
                         *config_),
                     nullptr);
}

std::optional<RelayConnectionProvider::PendingLink> RelayConnectionProvider::pendingLink(
    const Connection* connection) const {
    std::lock_guard lock(pendingMutex_);
    auto it = pendingConnections_.find(connection);
    if (it == pendingConnections_.end()) return std::nullopt;
    return it->second;
}

void RelayConnectionProvider::setIdentityWritten(const Connection* connection) {
    std::lock_guard lock(pendingMutex_);
    if (auto it = pendingConnections_.find(connection); it != pendingConnections_.end()) {
        it->second.identityWritten = true;
    }
}

std::optional<RelayConnectionProvider::PendingLink> RelayConnectionProvider::takePending(const Connection* connection) {
    std::lock_guard lock(pendingMutex_);
    auto it = pendingConnections_.find(connection);
    if (it == pendingConnections_.end()) return std::nullopt;
    PendingLink entry = std::move(it->second);
    pendingConnections_.erase(it);
    return entry;
}

std::size_t RelayConnectionProvider::pendingConnectionCount() const {
    std::lock_guard lock(pendingMutex_);
    return pendingConnections_.size();
}

void RelayConnectionProvider::failInit(const std::shared_ptr<Connection>& connection, const std::string& why) {
    log().error("Relay connection init failed: {}", why);
    connection->close();
}

void RelayConnectionProvider::connectionDidSwitchToState(const std::shared_ptr<Connection>& connection,
                                                         Connection::State state) {
    if (state == Connection::State::Initializing) return;
    auto entry = takePending(connection.get());
    if (!entry) return;
    dialEnded(entry->dialTarget);
    if (state != Connection::State::Open) return;
    auto delegate = this->delegate();
    if (!delegate) {
        log().notice("No connection provider delegate to take new connection - closing");
        connection->close();
        return;
    }
    {
        std::lock_guard lock(pendingMutex_);
        std::erase_if(handedOver_, [](const std::weak_ptr<Connection>& weak) { return weak.expired(); });
        handedOver_.push_back(connection);
    }
    delegate->relayConnectionProviderDidCreateConnection(*this, connection);
}

void RelayConnectionProvider::connectionDidSendPacket(const std::shared_ptr<Connection>& connection,
                                                      const DataPacket& packet, bool) {
    if (connection->state() != Connection::State::Initializing || packet.type != DataPacket::identityPacketType) return;
    auto entry = pendingLink(connection.get());
    // Only the dialler's first identity line; the one written again inside TLS starts nothing.
    if (!entry || !entry->dialTarget || entry->identityWritten) return;
    setIdentityWritten(connection.get());

    auto identity = connection->identity();
    if (!identity) {
        failInit(connection, "IdentityAbsent");
        return;
    }
    auto version = identity->getProtocolVersion();
    if (!version) {
        failInit(connection, toString(version.error()));
        return;
    }
    if (version.value() < protocol::minVersionWithTls) {
        failInit(connection, "a relay link needs TLS, the peer has protocol version " + std::to_string(version.value()));
        return;
    }
    connection->secureServer();
    connection->finishInitialization();
}

void RelayConnectionProvider::connectionDidReadPacket(const std::shared_ptr<Connection>& connection,
                                                      const DataPacket& packet) {
    if (connection->state() != Connection::State::Initializing || connection->identity()) return;
    auto entry = pendingLink(connection.get());
    if (!entry || entry->dialTarget) return;

    const std::string hostId = config_->hostDeviceId();
    if (auto target = packet.body.find("targetDeviceId"); target != packet.body.end() && target->is_string()) {
        if (target->get<std::string>() != hostId) {
            log().error("Relay: rejecting identity meant for {}", target->get<std::string>());
            connection->close();
            return;
        }
    }
    // The proof that let this dial in was the one of `from`: the link must be that device's,
    // and TLS then checks the certificate stored for it.
    if (packet.type == DataPacket::identityPacketType) {
        if (auto id = packet.getDeviceId(); id && id.value() != entry->acceptedFrom.value_or("")) {
            log().error("Relay: rejecting identity of {} on a dial from {}", id.value(),
                        entry->acceptedFrom.value_or(""));
            connection->close();
            return;
        }
    }
    if (auto applied = connection->applyIdentity(packet); !applied) {
        failInit(connection, describe(applied.error()));
        return;
    }
    const std::uint64_t version = connection->peerProtocolVersion();
    if (version < protocol::minVersionWithTls) {
        failInit(connection, "a relay link needs TLS, the peer has protocol version " + std::to_string(version));
        return;
    }
    connection->secureClient();
    connection->finishInitialization();
}

}  // namespace orbilane
