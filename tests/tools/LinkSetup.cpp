#include "LinkSetup.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <utility>

namespace orbilane::testing {

LinkSetup::LinkSetup(std::shared_ptr<Configuration> config, std::shared_ptr<EventLoopGroup> group)
    : config_(std::move(config)), group_(std::move(group)) {}

LinkSetup::~LinkSetup() { stop(); }

void LinkSetup::stop() {
    if (auto acceptor = std::exchange(acceptor_, nullptr)) {
        asio::post(group_->context(), [acceptor] {
            std::error_code ignored;
            acceptor->close(ignored);
        });
    }
}

std::optional<std::uint16_t> LinkSetup::listen(std::uint16_t port) {
    std::error_code ec;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(group_->context());
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        Logger::network().error("listen on port {} failed: {}", port, ec.message());
        return std::nullopt;
    }
    const auto bound = acceptor->local_endpoint().port();
    acceptor_ = acceptor;
    accept(std::move(acceptor));
    return bound;
}

void LinkSetup::accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    acceptor->async_accept([weak = weak_from_this(), acceptor](std::error_code error, asio::ip::tcp::socket socket) {
        auto self = weak.lock();
        if (!self || error == asio::error::operation_aborted || !acceptor->is_open()) return;
        if (error) {
            // Out of descriptors, say: the next accept fails at once too. Try again shortly
            // instead of spinning.
            Logger::network().error("accept failed: {}", error.message());
            auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), retryAfterAcceptError);
            timer->async_wait([weak, acceptor, timer](std::error_code) {
                if (auto self = weak.lock(); self && acceptor->is_open()) self->accept(acceptor);
            });
            return;
        }
        auto link = Connection::createWithSocket(std::move(socket), self->config_, self->group_);
        if (!link) {
            Logger::network().error("Failed to create connection from channel");
        } else {
            link->setDelegate(std::weak_ptr<ConnectionDelegate>(self));
            self->addPending(link);
        }
        self->accept(acceptor);
    });
}

std::shared_ptr<Connection> LinkSetup::connect(const SocketAddress& address, const DataPacket& peerIdentity) {
    auto link = Connection::createOutgoing(address, peerIdentity, config_, group_);
    if (!link) {
        Logger::network().error("Failed to create outgoing connection");
        return nullptr;
    }
    link->setDelegate(std::weak_ptr<ConnectionDelegate>(shared_from_this()));
    addPending(link);
    {
        std::lock_guard lock(mutex_);
        awaitingIdentityWrite_.insert(link.get());
    }
    auto version = peerIdentity.getProtocolVersion();
    auto peerId = peerIdentity.getDeviceId();
    if (version && version.value() >= 8 && peerId) {
        link->send(DataPacket::identityPacket(
                       Json{{"targetDeviceId", peerId.value()}, {"targetProtocolVersion", version.value()}}, *config_),
                   nullptr);
    } else {
        link->send(DataPacket::identityPacket(*config_), nullptr);
    }
    return link;
}

std::size_t LinkSetup::pendingCount() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
}

void LinkSetup::addPending(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    pending_.insert(connection);
}

void LinkSetup::removePending(const std::shared_ptr<Connection>& connection) {
    std::lock_guard lock(mutex_);
    pending_.erase(connection);
    awaitingIdentityWrite_.erase(connection.get());
}

void LinkSetup::connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, Connection::State state) {
    if (state == Connection::State::Open) {
        removePending(connection);
        if (onOpen_) {
            onOpen_(connection);
        } else {
            Logger::network().notice("No connection provider delegate to take new connection - closing");
            connection->close();
        }
    } else if (state == Connection::State::Closed) {
        removePending(connection);
        if (onClosed_) onClosed_(connection);
    }
}

void LinkSetup::connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                        bool) {
    if (packet.type != DataPacket::identityPacketType || connection->state() != Connection::State::Initializing) return;
    {
        // Only the first identity line; the one sent again inside TLS must not start anything.
        std::lock_guard lock(mutex_);
        if (awaitingIdentityWrite_.erase(connection.get()) == 0) return;
    }
    auto identity = connection->identity();
    std::optional<std::uint64_t> version;
    if (identity) {
        if (auto read = identity->getProtocolVersion()) version = read.value();
    }
    if (!version) {
        Logger::network().error("Failed to initialize connection: {}", "no peer identity");
        connection->close();
        return;
    }
    if (*version >= ConnectionProvider::minVersionWithSSLSupport) connection->secureServer();
    connection->finishInitialization();
}

void LinkSetup::connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) {
    if (connection->state() != Connection::State::Initializing || connection->identity()) return;
    const std::string hostId = config_->hostDeviceId();
    if (auto it = packet.body.find("targetDeviceId"); it != packet.body.end() && it->is_string()) {
        if (it->get<std::string>() != hostId) {
            Logger::network().error("Rejecting identity: targetDeviceId {} does not match our ID {}",
                                    peerText(it->get_ref<const std::string&>()), hostId);
            connection->close();
            return;
        }
    }
    if (auto it = packet.body.find("targetProtocolVersion"); it != packet.body.end()) {
        std::optional<long long> target;
        if (it->is_number_integer()) target = it->get<long long>();
        if (it->is_string()) {
            try {
                target = std::stoll(it->get<std::string>());
            } catch (...) {
            }
        }
        if (target && *target != DataPacket::hostProtocolVersion) {
            Logger::network().error("Rejecting identity: targetProtocolVersion {} does not match ours ({})", *target,
                                    DataPacket::hostProtocolVersion);
            connection->close();
            return;
        }
    }
    if (auto applied = connection->applyIdentity(packet); !applied) {
        Logger::network().error("Failed to initialize connection: {}", "identity not applicable");
        connection->close();
        return;
    }
    if (connection->peerProtocolVersion() >= ConnectionProvider::minVersionWithSSLSupport) connection->secureClient();
    connection->finishInitialization();
}

}  // namespace orbilane::testing
