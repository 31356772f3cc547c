#pragma once
// The LAN transport: finds peers on the local network and hands their Open links to its
// delegate, the device manager.
//
// Discovery is by identity datagrams on UDP port 1716: the host announces itself by subnet
// broadcast (and by unicast to the ARP entries of known devices); a host that hears a peer it
// has no LAN link to opens a TCP stream to the announced port, sends its identity first and
// serves TLS on it. The listener takes the first free port of 1716-1764 and is TLS client on
// what it accepts. The network services (both UDP sockets, the listener, DNS service
// discovery) open when the network path becomes usable and restart on each later change of a
// usable path, no sooner than 3 s after their last start.
//
// Any host on the LAN may be hostile: links being set up are bounded in number, per address
// and in time (Connection::Limits::identityDeadline), announcements dial each device and each
// address once at a time, and one address's datagrams are read up to a budget a second.
//
// Threads: the main queue runs the lifecycle, the announcements and every delegate call; the
// LAN event loop (one thread, made by the first start) runs the sockets, the path monitor and
// every LAN link. Opening the services waits on the main thread for the binds on the loop, so
// it must never be started from the loop.

#include "Core/Link/Connection.h"
#include "Core/Configuration/ConnectionConfiguration.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Network/EventLoopGroup.h"
#include "Core/Lan/MDNSDiscoveryProvider.h"
#include "Core/Utils/LockedWeak.h"
#include "Core/Utils/NetworkUtils.h"
#include "Core/Utils/Result.h"
#include "Core/Utils/SocketAddress.h"
#include "Platform/MainQueue.h"
#include "Platform/NetworkPathMonitor.h"
#include "Platform/NotificationCenter.h"

#include <asio.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orbilane {

class Connection;
class ConnectionProvider;
class DeviceConfiguration;

class ConnectionProviderDelegate {
public:
    virtual ~ConnectionProviderDelegate() = default;
    // Asked on the main thread for each identity datagram that carries a TCP port (and for
    // each peer DNS service discovery resolves); a link to the sender is made only when the
    // answer is true.
    virtual bool isNewConnectionNeeded(const ConnectionProvider& provider, const std::string& deviceId) = 0;
    // An Open link; on the main queue.
    virtual void connectionProviderDidCreateConnection(const ConnectionProvider& provider,
                                                       const std::shared_ptr<Connection>& connection) = 0;
};

class ConnectionProvider : public ConnectionDelegate,
                           public MDNSDiscoveryProviderDelegate,
                           public std::enable_shared_from_this<ConnectionProvider> {
public:
    // Port of the main UDP socket, and destination port of every identity datagram.
    static constexpr std::uint16_t udpPort = 1716;
    static constexpr std::uint16_t minTcpPort = 1716;
    static constexpr std::uint16_t maxTcpPort = 1764;
    // Peers below this protocol version get no TLS upgrade, and so no LAN link.
    static constexpr std::uint64_t minVersionWithSSLSupport = protocol::minVersionWithTls;
    // Posted by anyone on the main thread to have the host announced.
    static constexpr const char* broadcastAnnouncementNotification =
        "org.zentrovia.ConnectionProvider.broadcastAnnouncement";
    // Posted on the main thread each time the network path becomes usable.
    static constexpr const char* networkBecameReachableNotification = protocol::networkBecameReachableNotification;

    // A longer datagram is dropped whole.
    static constexpr std::size_t maxDatagramSize = 2048;
    // The only "tcpPort" values a link is made to: the ports a peer's listener can have.
    static constexpr std::uint16_t minPeerTcpPort = 1714;
    static constexpr std::uint16_t maxPeerTcpPort = 1764;
    // Links not yet Open that the listener holds at most; further streams are closed at once.
    static constexpr std::size_t maxPendingAcceptedConnections = 32;
    // The same bound for links we open on announcements, so that a flood of forged
    // datagrams cannot make us dial without end.
    static constexpr std::size_t maxPendingOutgoingConnections = 32;
    // Links not yet Open with any one address, in each direction: one host cannot take the
    // room the others need. An honest peer sets up one link at a time, two when both sides dial.
    static constexpr std::size_t maxPendingConnectionsPerAddress = 4;
    // Datagrams read from any one address in a second; the rest are dropped unread, so that a
    // flood from one host costs little and the loop keeps up with the others' announcements.
    // An honest host sends two or three per announcement, and announces a few times a minute.
    static constexpr std::size_t maxDatagramsPerSecondPerAddress = 256;
    static constexpr MainQueue::Duration minimumRestartInterval = std::chrono::seconds(3);

    enum class ConnectionProviderError { IdentityAbsent };

    // What the provider uses of the machine beyond its sockets. Empty members get the system's
    // own (netlink path monitor, NetworkUtils, DNS-SD); tests replace some.
    struct Environment {
        std::function<std::shared_ptr<NetworkPathMonitor>(asio::io_context& loop)> makePathMonitor;
        std::function<void()> pingLocalNetwork;
        std::function<std::vector<NetworkUtils::LocalAddressInfo>()> localAddresses;
        std::function<Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError>()> arpTable;
        std::function<std::shared_ptr<MDNSDiscoveryProvider>(std::shared_ptr<HostConfiguration>)> makeMdnsProvider;
        std::function<void(MDNSDiscoveryProvider&, std::uint16_t tcpPort)> startMdns;
    };

    // Nothing runs on the network until start().
    static std::shared_ptr<ConnectionProvider> create(std::shared_ptr<ConnectionConfiguration> config);
    static std::shared_ptr<ConnectionProvider> create(std::shared_ptr<ConnectionConfiguration> config,
                                                      Environment environment);
    // A safe fallback for dispose(); must not run on the LAN event loop's thread.
    ~ConnectionProvider() override;
    ConnectionProvider(const ConnectionProvider&) = delete;
    ConnectionProvider& operator=(const ConnectionProvider&) = delete;

    std::shared_ptr<ConnectionProviderDelegate> delegate() const;
    void setDelegate(std::weak_ptr<ConnectionProviderDelegate> delegate);

    // Main thread. Starts watching the network path; the first usable path opens the services.
    void start();
    // Main thread. Stops watching and closes the network services; links stay.
    void stop();
    // Main thread. Closes and reopens the network services and announces, when they are open.
    void restart();
    // Main thread (posted there from elsewhere). Announces the host, when started with a listener.
    void broadcastAnnouncement();
    // Main thread. Stops everything and shuts the LAN event loop down (every LAN link with it).
    void dispose();

    // MDNSDiscoveryProviderDelegate: a peer that DNS service discovery resolved.
    void mdnsProviderDiscoveredDevice(MDNSDiscoveryProvider& provider, const std::string& host, std::uint16_t port,
                                      const std::string& deviceId) override;

    // ConnectionDelegate, for the links this provider made while they initialise.
    void connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, Connection::State state) override;
    void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                 bool uploadedPayload) override;
    void connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) override;
    void connectionCapacityChanged(const std::shared_ptr<Connection>& connection) override;

    // State, for the main thread.
    bool isStarted() const { return isStarted_; }
    std::uint16_t tcpListeningPort() const { return tcpListeningPort_; }
    std::optional<MainQueue::Clock::time_point> lastStartTime() const { return lastStartTime_; }
    const std::shared_ptr<MDNSDiscoveryProvider>& mdnsProvider() const { return mdnsProvider_; }
    bool hasUdpChannel() const { return udpChannel_ != nullptr; }
    bool hasBroadcastChannel() const { return broadcastChannel_ != nullptr; }
    const std::shared_ptr<EventLoopGroup>& eventLoopGroup() const { return eventLoopGroup_; }
    // Any thread.
    std::size_t pendingConnectionCount() const;
    // Those with one address (its text, as SocketAddress::host() gives it), both directions.
    std::size_t pendingConnectionCount(const std::string& host) const;

    std::string description() const { return "<ConnectionProvider>"; }

    // ---- The rules of discovery, on their own.

    // The subnet broadcast address (address | ~netmask) of each IPv4 entry, in order, as text.
    static std::vector<std::string> broadcastAddresses(const std::vector<NetworkUtils::LocalAddressInfo>& addresses);
    // The IPv4 address text of each ARP entry whose hardware address a device record holds;
    // one per entry, in table order.
    static std::vector<std::string> knownDeviceAddresses(
        const std::vector<NetworkUtils::ArpInfo>& table,
        const std::vector<std::shared_ptr<DeviceConfiguration>>& records);
    // "targetProtocolVersion" as the accepting side reads it: an integer number, or a string
    // with an optional sign and only digits within 64 bits; anything else gives none.
    static std::optional<std::int64_t> targetProtocolVersion(const Json& value);
    // An IPv4 address that arrived on a dual-stack socket as ::ffff:a.b.c.d, as IPv4 again.
    static SocketAddress unmapped(const SocketAddress& address);
    // The identity an announcement gives the link we open: as announced, but a device we
    // already know keeps its stored name and type. Nobody proves anything by sending a datagram.
    static DataPacket announcedIdentity(const DataPacket& announced, const ConnectionConfiguration& config);

private:
    struct UdpSocket;
    struct Pending {
        bool accepted;  // came through the listener, else we dialled
        std::string host;  // the peer's address, without port
        SocketAddress address;  // with port: for a dialled link, where it goes
        std::optional<std::string> deviceId;  // announced, or from the identity line
        std::shared_ptr<asio::steady_timer> identityDeadline;
    };

    ConnectionProvider(std::shared_ptr<ConnectionConfiguration> config, Environment environment);
    void subscribe();

    // Lifecycle (main thread).
    void becameReachable();
    void becameUnreachable();
    void openNetworkServices();
    void stopNetworkServices();
    void startMDNS();
    bool ensureEventLoopGroup(const char* failureMessage);
    // Runs fn on the LAN event loop and waits for it; false when the loop did not run it.
    bool runOnLoopAndWait(const std::function<void()>& fn);

    // UDP (main thread, but handleUdpPacket on the loop).
    void startUdp();
    void stopUdp();
    bool ensureUdpChannelActive();
    void sendBroadcast(const DataPacket& packet);
    void sendDirectUdpPacket(const std::string& host);
    void handleUdpPacket(std::string_view data, const SocketAddress& remoteAddress);
    // Whether a datagram from this sender is still within its address's budget (loop).
    bool withinDatagramBudget(const SocketAddress& sender);
    void handleAnnouncement(const DataPacket& packet, std::uint16_t tcpPort, const std::string& deviceId,
                            const SocketAddress& remoteAddress);
    std::optional<SocketAddress> convertToSocketAddress(const SocketAddress& address, std::uint16_t port) const;
    DataPacket announcementPacket() const;

    // TCP.
    void startTcpServer();
    void stopTcpServer();
    void accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
    void handleTcpConnection(asio::ip::tcp::socket socket, const SocketAddress& remoteAddress);
    void createOutgoingConnection(const SocketAddress& address, const DataPacket& identityPacket);
    // Links in one direction being set up: all of them, or those with `host`.
    std::size_t pendingInitializing(bool accepted, const std::string* host = nullptr) const;
    // A link with this device is being set up (either direction), or we are dialling `address`
    // already: an announcement needs no dial of its own.
    bool isSettingUp(const std::string& deviceId, const SocketAddress& address) const;
    void addPending(const std::shared_ptr<Connection>& connection, Pending pending);
    void removePending(const std::shared_ptr<Connection>& connection);
    // The peer has identityDeadline to show itself on the link (loop).
    void armIdentityDeadline(const std::shared_ptr<Connection>& connection, Pending& pending);
    // Logs a refusal at notice when it is the first since `key` (a bound, and the address it
    // was met for) last admitted a link, else at debug: a host that keeps trying cannot
    // flood the log.
    void logRefusal(const std::string& key, const std::string& message);
    void admitted(const std::string& bound, const std::string& host);

    const std::shared_ptr<ConnectionConfiguration> config_;
    Environment environment_;

    LockedWeak<ConnectionProviderDelegate> delegate_;  // the loop reads the delegate too

    // Main thread.
    std::shared_ptr<NetworkPathMonitor> pathMonitor_;
    bool monitoring_ = false;
    bool isStarted_ = false;
    std::optional<MainQueue::Clock::time_point> lastStartTime_;
    std::shared_ptr<EventLoopGroup> eventLoopGroup_;
    std::shared_ptr<UdpSocket> udpChannel_;
    std::shared_ptr<UdpSocket> broadcastChannel_;
    std::shared_ptr<asio::ip::tcp::acceptor> tcpServerChannel_;
    std::uint16_t tcpListeningPort_ = 0;
    std::shared_ptr<MDNSDiscoveryProvider> mdnsProvider_;
    ObserverToken announcementObserver_;
    std::vector<std::shared_ptr<ScheduledCall>> deferredRestarts_;
    bool disposed_ = false;

    // The datagram budget (loop only): datagrams per sender address in the current second.
    std::chrono::steady_clock::time_point budgetStart_;
    std::map<std::string, std::size_t> datagramsThisSecond_;

    mutable std::mutex pendingMutex_;
    std::map<std::shared_ptr<Connection>, Pending> pendingConnections_;
    std::set<std::string> refusing_;  // bounds (and bound:address) met since they last admitted
};

const char* toString(ConnectionProvider::ConnectionProviderError error);

}  // namespace orbilane
