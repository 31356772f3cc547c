#pragma once
// The LAN transport: finds peers on the local network and hands their Open links to its
// delegate, the device manager.

#include <cstdint>
#include <memory>
#include <string>

namespace orbilane {

class Connection;
class ConnectionProvider;

class ConnectionProviderDelegate {
public:
    virtual ~ConnectionProviderDelegate() = default;
    // Asked on the LAN event-loop thread for each identity datagram that carries a TCP port;
    // a link to the sender is made only when the answer is true.
    virtual bool isNewConnectionNeeded(const ConnectionProvider& provider, const std::string& deviceId) = 0;
    // An Open link; on the main queue.
    virtual void connectionProviderDidCreateConnection(const ConnectionProvider& provider,
                                                       const std::shared_ptr<Connection>& connection) = 0;
};

class ConnectionProvider {
public:
    // Peers below this protocol version get no TLS upgrade.
    static constexpr std::uint64_t minVersionWithSSLSupport = 6;
    // Posted on the main thread each time the network path becomes usable.
    static constexpr const char* networkBecameReachableNotification =
        "org.zentrovia.ConnectionProvider.networkBecameReachable";

    std::string description() const { return "<ConnectionProvider>"; }
};

}  // namespace orbilane
