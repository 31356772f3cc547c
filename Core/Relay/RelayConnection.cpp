#include "Core/Relay/RelayConnection.h"

#include "Core/Relay/RelayPolicy.h"

#include <utility>

namespace orbilane {

RelayConnection::RelayConnection(std::shared_ptr<ConnectionConfiguration> config,
                                 std::shared_ptr<EventLoopGroup> eventLoopGroup, Identity hostIdentity,
                                 SocketAddress peerAddress, std::shared_ptr<UserDefaults> settings)
    : Connection(std::move(config), std::move(eventLoopGroup), std::move(hostIdentity), std::move(peerAddress)),
      settings_(std::move(settings)) {}

std::shared_ptr<RelayConnection> RelayConnection::create(asio::ip::tcp::socket socket,
                                                         std::shared_ptr<ConnectionConfiguration> config,
                                                         std::shared_ptr<EventLoopGroup> eventLoopGroup,
                                                         std::shared_ptr<UserDefaults> settings, bool dialling) {
    auto peer = streamPeerAddress(socket);
    if (!peer) return nullptr;
    auto hostIdentity = config->hostCertificate();
    if (!hostIdentity) return nullptr;
    if (!settings) settings = UserDefaults::standard();
    std::shared_ptr<RelayConnection> link(new RelayConnection(std::move(config), std::move(eventLoopGroup),
                                                              std::move(*hostIdentity), *peer, std::move(settings)));
    link->adoptStream(std::move(socket), dialling);
    return link;
}

bool RelayConnection::blocked(const std::string& type) const {
    // The peer as its applied identity names it; without one the remote-display exception
    // cannot apply.
    std::optional<std::string> deviceId;
    if (auto packet = identity()) {
        if (auto id = packet->getDeviceId()) deviceId = id.value();
    }
    return RelayPolicy::blocks(type, deviceId, *settings_);
}

bool RelayConnection::send(const DataPacket& packet, Completion completion) {
    if (blocked(packet.type)) return false;
    return Connection::send(packet, std::move(completion));
}

void RelayConnection::handle(DataPacket packet) {
    if (blocked(packet.type)) return;
    Connection::handle(std::move(packet));
}

}  // namespace orbilane
