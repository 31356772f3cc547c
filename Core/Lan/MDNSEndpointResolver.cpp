#include "Core/Lan/MDNSEndpointResolver.h"

#include "Platform/Log.h"

#include <utility>
#include <vector>

namespace orbilane {

MDNSEndpointResolver::MDNSEndpointResolver(std::shared_ptr<MainQueue> queue, std::shared_ptr<DnsSdBackend> backend,
                                           std::weak_ptr<MDNSEndpointResolverDelegate> delegate)
    : queue_(std::move(queue)), backend_(std::move(backend)), delegate_(std::move(delegate)) {}

MDNSEndpointResolver::~MDNSEndpointResolver() {
    std::map<std::uint64_t, std::shared_ptr<DnsSdConnection>> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto& [id, connection] : connections) connection->cancel();
}

std::size_t MDNSEndpointResolver::pendingCount() const {
    std::lock_guard lock(mutex_);
    return connections_.size();
}

void MDNSEndpointResolver::finish(std::uint64_t id) {
    std::shared_ptr<DnsSdConnection> connection;
    {
        std::lock_guard lock(mutex_);
        auto found = connections_.find(id);
        if (found == connections_.end()) return;
        connection = std::move(found->second);
        connections_.erase(found);
    }
    connection->cancel();
}

void MDNSEndpointResolver::resolve(const DnsSdServiceEndpoint& endpoint, const std::string& deviceId,
                                   std::uint16_t tcpPort) {
    auto connection = backend_->makeConnection(endpoint);
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        id = nextId_++;
        connections_.emplace(id, connection);
    }
    // Every handler below runs on queue_, so the flag needs no lock. Handlers hold the
    // connection weakly: the table above owns it until it is finished.
    auto done = std::make_shared<bool>(false);
    std::weak_ptr<MDNSEndpointResolver> weakSelf = weak_from_this();
    std::weak_ptr<DnsSdConnection> weakConnection = connection;

    connection->start(queue_, [weakSelf, weakConnection, done, id, deviceId,
                               tcpPort](const DnsSdConnectionStateUpdate& update) {
        if (*done) return;
        switch (update.state) {
            case DnsSdConnectionState::ready: {
                *done = true;
                auto self = weakSelf.lock();
                auto connection = weakConnection.lock();
                if (!self) {
                    if (connection) connection->cancel();
                    return;
                }
                const auto remote = connection ? connection->remoteEndpoint() : std::nullopt;
                const auto* hostPort = remote ? std::get_if<DnsSdHostPortEndpoint>(&*remote) : nullptr;
                if (hostPort == nullptr || hostPort->kind == DnsSdHostPortEndpoint::HostKind::name) {
                    Logger::network().debug("mDNS: could not extract address for {}", deviceId);
                } else {
                    const std::string address = hostPort->host;
                    Logger::network().debug("mDNS resolved {} to {}:{}", deviceId, address, tcpPort);
                    if (!self->delegate_.expired()) {
                        if (auto main = MainQueue::main()) {
                            main->post([weakSelf, address, deviceId, tcpPort] {
                                auto self = weakSelf.lock();
                                if (!self) return;
                                if (auto delegate = self->delegate_.lock()) {
                                    delegate->mdnsEndpointResolverDidResolveAddress(*self, address, deviceId, tcpPort);
                                }
                            });
                        } else {
                            Logger::network().error("mDNS: no main queue to report {}", deviceId);
                        }
                    }
                }
                self->finish(id);
                return;
            }
            case DnsSdConnectionState::failed: {
                *done = true;
                Logger::network().debug("mDNS endpoint resolution failed for {}: {}", deviceId,
                                        update.error ? update.error->description() : std::string("unknown error"));
                if (auto self = weakSelf.lock()) self->finish(id);
                return;
            }
            case DnsSdConnectionState::cancelled:
                *done = true;
                if (auto self = weakSelf.lock()) self->finish(id);
                return;
            case DnsSdConnectionState::setup:
            case DnsSdConnectionState::preparing:
            case DnsSdConnectionState::waiting: return;
        }
    });

    queue_->postAfter(resolveTimeout, [weakSelf, done, id, deviceId] {
        if (*done) return;
        *done = true;
        Logger::network().debug("mDNS endpoint resolution timeout for {}", deviceId);
        if (auto self = weakSelf.lock()) self->finish(id);
    });
}

}  // namespace orbilane
