#pragma once
// The two roles a transport plays for new links, reduced to what tests need: accept on a TCP
// port, or connect to a peer whose identity we know; exchange identities, upgrade to TLS and
// hand each link over once Open. Used by the link harness program and in-process tests.

#include "Core/Link/Connection.h"

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace orbilane::testing {

class LinkSetup : public ConnectionDelegate, public std::enable_shared_from_this<LinkSetup> {
public:
    using OpenHandler = std::function<void(const std::shared_ptr<Connection>&)>;
    using ClosedHandler = std::function<void(const std::shared_ptr<Connection>&)>;
    // How long the listener waits after a failed accept (out of descriptors) before it accepts again.
    static constexpr std::chrono::milliseconds retryAfterAcceptError{100};

    LinkSetup(std::shared_ptr<Configuration> config, std::shared_ptr<EventLoopGroup> group);
    ~LinkSetup() override;

    // Called on the main queue with each link that became Open (the link's delegate is still
    // this object; the handler usually takes it over).
    void setOpenHandler(OpenHandler handler) { onOpen_ = std::move(handler); }
    // Called on the main queue with each link that closed before it opened.
    void setClosedHandler(ClosedHandler handler) { onClosed_ = std::move(handler); }

    // Listens on 127.0.0.1:port (0 picks one); returns the port, or none.
    std::optional<std::uint16_t> listen(std::uint16_t port = 0);
    // Connects to a peer that announced `peerIdentity`; on the main thread.
    std::shared_ptr<Connection> connect(const SocketAddress& address, const DataPacket& peerIdentity);

    std::size_t pendingCount() const;
    void stop();

    void connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, Connection::State state) override;
    void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                 bool uploadedPayload) override;
    void connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) override;
    void connectionCapacityChanged(const std::shared_ptr<Connection>&) override {}

private:
    void accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    void addPending(const std::shared_ptr<Connection>& connection);
    void removePending(const std::shared_ptr<Connection>& connection);

    std::shared_ptr<Configuration> config_;
    std::shared_ptr<EventLoopGroup> group_;
    // Set and dropped on the main thread; the loop keeps its own reference while accepting.
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    mutable std::mutex mutex_;
    std::set<std::shared_ptr<Connection>> pending_;
    // Outgoing links whose first identity line is not written yet: that write starts TLS.
    std::set<Connection*> awaitingIdentityWrite_;
    OpenHandler onOpen_;
    ClosedHandler onClosed_;
};

}  // namespace orbilane::testing
