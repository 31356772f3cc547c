#pragma once
// A link through the relay server: an ordinary link over a joined relay socket that keeps the
// packet types the relay policy blocks off the relay, in both directions. It carries no
// payloads. Made only by the relay transport.

#include "Core/Link/Connection.h"
#include "Platform/UserDefaults.h"

#include <memory>

namespace orbilane {

class RelayConnection : public Connection {
public:
    // A link over a joined relay socket, on `eventLoopGroup`; none when the configuration has no
    // host identity or the socket has no IP peer address. `settings` holds the relay policy's
    // switches. The dialling side writes its identity first and then serves TLS, so what
    // arrives before that stays raw for TLS.
    static std::shared_ptr<RelayConnection> create(asio::ip::tcp::socket socket,
                                                   std::shared_ptr<ConnectionConfiguration> config,
                                                   std::shared_ptr<EventLoopGroup> eventLoopGroup,
                                                   std::shared_ptr<UserDefaults> settings, bool dialling);

    TransportKind transportKind() const override { return TransportKind::relay; }
    bool supportsPayloads() const override { return false; }
    int transportPriority() const override { return 7; }

    using Connection::send;
    // False, without calling `completion`, for a packet the policy blocks: the caller keeps the
    // packet and its completion. Otherwise the base send.
    bool send(const DataPacket& packet, Completion completion) override;
    // Drops blocked packets silently; passes the rest on.
    void handle(DataPacket packet) override;

private:
    RelayConnection(std::shared_ptr<ConnectionConfiguration> config, std::shared_ptr<EventLoopGroup> eventLoopGroup,
                    Identity hostIdentity, SocketAddress peerAddress, std::shared_ptr<UserDefaults> settings);

    bool blocked(const std::string& type) const;

    const std::shared_ptr<UserDefaults> settings_;
};

}  // namespace orbilane
