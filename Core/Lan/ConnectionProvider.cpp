#include "Core/Lan/ConnectionProvider.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Configuration/DeviceType.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <utility>

namespace orbilane {

namespace {

const Logger& log() { return Logger::network(); }

template <int Level, int Name>
using IntOption = asio::detail::socket_option::integer<Level, Name>;

std::shared_ptr<MainQueue> mainQueue() { return MainQueue::main(); }

void postToMain(std::function<void()> fn) {
    if (auto queue = mainQueue()) queue->post(std::move(fn));
}

MainQueue::Clock::time_point now() {
    auto queue = mainQueue();
    return queue ? queue->now() : MainQueue::Clock::now();
}

std::string errorText(const std::error_code& error) { return error.message(); }

}  // namespace

const char* toString(ConnectionProvider::ConnectionProviderError error) {
    switch (error) {
        case ConnectionProvider::ConnectionProviderError::IdentityAbsent: return "IdentityAbsent";
    }
    return "IdentityAbsent";
}

// One UDP socket on the LAN loop. The main thread holds it to know it exists; only the loop
// touches the socket itself. `open` mirrors whether it still is, for the main thread.
struct ConnectionProvider::UdpSocket {
    explicit UdpSocket(asio::io_context& context) : socket(context) {}
    asio::ip::udp::socket socket;
    std::atomic<bool> open{false};
    // Receive side of the main socket (loop only): one byte more than we accept, so that a
    // longer datagram shows itself by filling it.
    std::array<char, maxDatagramSize + 1> buffer{};
    asio::ip::udp::endpoint sender;

    void close() {
        open = false;
        std::error_code ignored;
        socket.close(ignored);
    }
};

// MARK: - Construction

std::shared_ptr<ConnectionProvider> ConnectionProvider::create(std::shared_ptr<ConnectionConfiguration> config) {
    return create(std::move(config), Environment{});
}

std::shared_ptr<ConnectionProvider> ConnectionProvider::create(std::shared_ptr<ConnectionConfiguration> config,
                                                               Environment environment) {
    if (!environment.makePathMonitor) {
        environment.makePathMonitor = [](asio::io_context& loop) -> std::shared_ptr<NetworkPathMonitor> {
            return NetlinkPathMonitor::create(loop);
        };
    }
    if (!environment.pingLocalNetwork) environment.pingLocalNetwork = [] { NetworkUtils::pingLocalNetwork(); };
    if (!environment.localAddresses) environment.localAddresses = [] { return NetworkUtils::localAddresses(); };
    if (!environment.arpTable) environment.arpTable = [] { return NetworkUtils::accessibleIPv4Addresses(); };
    if (!environment.makeMdnsProvider) {
        environment.makeMdnsProvider = [](std::shared_ptr<HostConfiguration> config) {
            return MDNSDiscoveryProvider::create(std::move(config));
        };
    }
    if (!environment.startMdns) {
        environment.startMdns = [](MDNSDiscoveryProvider& provider, std::uint16_t port) { provider.start(port); };
    }
    std::shared_ptr<ConnectionProvider> provider(new ConnectionProvider(std::move(config), std::move(environment)));
    provider->subscribe();
    return provider;
}

ConnectionProvider::ConnectionProvider(std::shared_ptr<ConnectionConfiguration> config, Environment environment)
    : config_(std::move(config)), environment_(std::move(environment)) {}

void ConnectionProvider::subscribe() {
    announcementObserver_ = NotificationCenter::defaultCenter().addObserver(
        broadcastAnnouncementNotification, [weak = weak_from_this()](const Notification&) {
            if (auto self = weak.lock()) self->broadcastAnnouncement();
        });
}

ConnectionProvider::~ConnectionProvider() { dispose(); }

void ConnectionProvider::dispose() {
    if (disposed_) return;
    disposed_ = true;
    monitoring_ = false;
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_.reset();
    announcementObserver_.reset();
    for (auto& call : deferredRestarts_) call->cancel();
    deferredRestarts_.clear();
    isStarted_ = false;
    if (mdnsProvider_) mdnsProvider_->stop();
    mdnsProvider_.reset();
    if (eventLoopGroup_) {
        auto udp = std::exchange(udpChannel_, nullptr);
        auto broadcast = std::exchange(broadcastChannel_, nullptr);
        auto listener = std::exchange(tcpServerChannel_, nullptr);
        tcpListeningPort_ = 0;
        // Closed now, not when the last link lets the loop go: a provider made after this one
        // must find port 1716 free.
        auto closeAll = [udp, broadcast, listener] {
            if (udp) udp->close();
            if (broadcast) broadcast->close();
            std::error_code ignored;
            if (listener) listener->close(ignored);
        };
        if (eventLoopGroup_->isInLoopThread() || !runOnLoopAndWait(closeAll)) closeAll();
        // Links hold the group too; they stop with it, as the process does when it ends.
        eventLoopGroup_->shutdown();
    }
    std::lock_guard lock(pendingMutex_);
    pendingConnections_.clear();
}

std::shared_ptr<ConnectionProviderDelegate> ConnectionProvider::delegate() const {
    return delegate_.get();
}

void ConnectionProvider::setDelegate(std::weak_ptr<ConnectionProviderDelegate> delegate) {
    delegate_.set(std::move(delegate));
}

bool ConnectionProvider::ensureEventLoopGroup(const char* failureMessage) {
    if (eventLoopGroup_) return true;
    if (disposed_) {
        log().error("{}", failureMessage);
        return false;
    }
    try {
        eventLoopGroup_ = std::make_shared<EventLoopGroup>("LAN");
    } catch (const std::exception&) {
        log().error("{}", failureMessage);
        return false;
    }
    return true;
}

bool ConnectionProvider::runOnLoopAndWait(const std::function<void()>& fn) {
    if (!eventLoopGroup_) return false;
    if (eventLoopGroup_->isInLoopThread()) {
        // Never on purpose: the loop would wait for itself. Run it where we are instead.
        log().fault("Waiting on the LAN event loop from that loop itself");
        fn();
        return true;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    auto& context = eventLoopGroup_->context();
    asio::post(context, [&fn, done] {
        fn();
        done->set_value();
    });
    // A loop that was shut down never runs it (and drops it unrun): do not wait for ever.
    while (finished.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        if (context.stopped()) return false;
    }
    return true;
}

// MARK: - Lifecycle

void ConnectionProvider::start() {
    if (monitoring_ || disposed_) return;
    // The path monitor reads its socket on the LAN loop, so the loop exists from here on.
    if (!ensureEventLoopGroup("Failed to create event loop group")) return;
    monitoring_ = true;
    pathMonitor_ = environment_.makePathMonitor(eventLoopGroup_->context());
    auto monitor = pathMonitor_;
    monitor->start([weak = weak_from_this(), monitor = std::weak_ptr<NetworkPathMonitor>(monitor)](
                       const NetworkPath& path) {
        const bool satisfied = path.isSatisfied();
        postToMain([weak, monitor, satisfied] {
            auto self = weak.lock();
            // An update that was on its way when the monitor was cancelled changes nothing.
            if (!self || !self->monitoring_ || self->pathMonitor_ != monitor.lock()) return;
            if (satisfied) {
                self->becameReachable();
            } else {
                self->becameUnreachable();
            }
        });
    });
}

void ConnectionProvider::stop() {
    monitoring_ = false;
    if (pathMonitor_) pathMonitor_->cancel();
    pathMonitor_.reset();
    stopNetworkServices();
}

void ConnectionProvider::restart() {
    if (!isStarted_) return;
    stopNetworkServices();
    openNetworkServices();
}

void ConnectionProvider::becameReachable() {
    log().debug("Network became reachable");
    NotificationCenter::defaultCenter().post(networkBecameReachableNotification, this);
    if (isStarted_) {
        if (lastStartTime_) {
            const auto elapsed = now() - *lastStartTime_;
            if (elapsed < minimumRestartInterval) {
                const auto delay = minimumRestartInterval - elapsed;
                log().debug("Network services recently started, delaying restart by {:f}s",
                            std::chrono::duration<double>(delay).count());
                auto queue = mainQueue();
                if (!queue) return;
                // Not merged: each deferred restart runs on its own.
                auto call = queue->postAfter(delay, [weak = weak_from_this()] {
                    auto self = weak.lock();
                    if (!self || !self->isStarted_) return;
                    self->stopNetworkServices();
                    self->openNetworkServices();
                });
                std::erase_if(deferredRestarts_, [](const auto& pending) { return !pending->isPending(); });
                deferredRestarts_.push_back(std::move(call));
                return;
            }
        }
        log().debug("Network change detected - restarting network services");
        stopNetworkServices();
    }
    openNetworkServices();
}

void ConnectionProvider::becameUnreachable() { log().debug("Network became unreachable"); }

void ConnectionProvider::openNetworkServices() {
    if (disposed_) return;
    lastStartTime_ = now();
    startUdp();
    startTcpServer();
    isStarted_ = true;
    startMDNS();
    broadcastAnnouncement();
}

void ConnectionProvider::stopNetworkServices() {
    isStarted_ = false;
    if (mdnsProvider_) mdnsProvider_->stop();
    mdnsProvider_.reset();
    stopUdp();
    stopTcpServer();
}

void ConnectionProvider::startMDNS() {
    if (tcpListeningPort_ == 0) {
        log().notice("Cannot start mDNS: TCP server not ready");
        return;
    }
    mdnsProvider_ = environment_.makeMdnsProvider(config_);
    if (!mdnsProvider_) return;
    mdnsProvider_->setDelegate(std::weak_ptr<MDNSDiscoveryProviderDelegate>(shared_from_this()));
    environment_.startMdns(*mdnsProvider_, tcpListeningPort_);
}

void ConnectionProvider::mdnsProviderDiscoveredDevice(MDNSDiscoveryProvider&, const std::string& host, std::uint16_t,
                                                      const std::string& deviceId) {
    auto delegate = this->delegate();
    if (!delegate) return;
    if (!delegate->isNewConnectionNeeded(*this, deviceId)) {
        log().debug("mDNS: Connection to {} not needed", peerText(deviceId));
        return;
    }
    log().debug("mDNS: Triggering connection to {} at {}", peerText(deviceId), host);
    // The port the peer advertises plays no part: the datagram always goes to 1716.
    sendDirectUdpPacket(host);
}

// MARK: - UDP

void ConnectionProvider::startUdp() {
    if (!ensureEventLoopGroup("Failed to create event loop group")) return;
    auto& context = eventLoopGroup_->context();
    auto main = std::make_shared<UdpSocket>(context);
    auto broadcast = std::make_shared<UdpSocket>(context);
    std::error_code v6Error, v4Error, broadcastError;
    const bool ran = runOnLoopAndWait([&] {
        // SO_REUSEPORT is left off on purpose: on Linux it would let another socket on 1716
        // (an older one of ours, or anyone's) take a share of the unicast datagrams.
        auto bindMain = [&main](const asio::ip::udp::endpoint& endpoint, std::error_code& error) {
            std::error_code ignored;
            main->socket.close(ignored);
            main->socket.open(endpoint.protocol(), error);
            if (!error) main->socket.set_option(asio::socket_base::reuse_address(true), error);
            if (!error && endpoint.address().is_v6()) main->socket.set_option(asio::ip::v6_only(false), error);
            if (!error) main->socket.bind(endpoint, error);
            if (error) main->socket.close(ignored);
            return !error;
        };
        if (!bindMain({asio::ip::address_v6::any(), udpPort}, v6Error)) {
            bindMain({asio::ip::address_v4::any(), udpPort}, v4Error);
        }
        main->open = main->socket.is_open();

        auto& socket = broadcast->socket;
        socket.open(asio::ip::udp::v4(), broadcastError);
        if (!broadcastError) socket.set_option(asio::socket_base::reuse_address(true), broadcastError);
        if (!broadcastError) socket.set_option(asio::socket_base::broadcast(true), broadcastError);
        if (!broadcastError) socket.bind({asio::ip::address_v4::any(), 0}, broadcastError);
        if (broadcastError) {
            std::error_code ignored;
            socket.close(ignored);
        }
        broadcast->open = socket.is_open();
    });
    if (!ran) {
        log().error("Failed to start main UDP: {}", "the LAN event loop is not running");
        return;
    }

    if (main->open) {
        udpChannel_ = main;
        if (v6Error) {
            log().notice("IPv6 dual-stack UDP failed, falling back to IPv4: {}", errorText(v6Error));
            log().info("Main UDP socket ready on port {} (IPv4 only)", udpPort);
        } else {
            log().info("Main UDP socket ready on port {}", udpPort);
        }
        // UdpHandler: every datagram to handleUdpPacket, while the provider exists.
        auto receive = std::make_shared<std::function<void()>>();
        *receive = [weak = weak_from_this(), main, weakReceive = std::weak_ptr<std::function<void()>>(receive)] {
            main->socket.async_receive_from(
                asio::buffer(main->buffer), main->sender,
                [weak, main, receive = weakReceive.lock()](std::error_code error, std::size_t size) {
                    if (error == asio::error::operation_aborted || !main->socket.is_open()) return;
                    if (error) {
                        log().error("UDP channel error: {}", errorText(error));
                    } else if (auto self = weak.lock()) {
                        if (size <= maxDatagramSize) {
                            self->handleUdpPacket(std::string_view(main->buffer.data(), size),
                                                  SocketAddress::fromEndpoint(main->sender));
                        }
                    } else {
                        return;
                    }
                    if (receive) (*receive)();
                });
        };
        asio::post(context, [receive] { (*receive)(); });
    } else {
        if (v6Error) log().notice("IPv6 dual-stack UDP failed, falling back to IPv4: {}", errorText(v6Error));
        log().error("Failed to start main UDP: {}", errorText(v4Error));
    }

    if (broadcast->open) {
        broadcastChannel_ = broadcast;
        log().debug("Broadcast UDP socket ready");
    } else {
        log().error("Failed to start broadcast UDP: {}", errorText(broadcastError));
    }
}

void ConnectionProvider::stopUdp() {
    auto main = std::exchange(udpChannel_, nullptr);
    auto broadcast = std::exchange(broadcastChannel_, nullptr);
    if (!eventLoopGroup_ || (!main && !broadcast)) return;
    // Queued on the loop ahead of any later bind, so the old socket on 1716 is gone before a
    // new one takes the port.
    asio::post(eventLoopGroup_->context(), [main, broadcast] {
        if (main) main->close();
        if (broadcast) broadcast->close();
    });
}

bool ConnectionProvider::ensureUdpChannelActive() {
    if (udpChannel_ && udpChannel_->open) return true;
    log().notice("UDP channel inactive, restarting...");
    stopUdp();
    startUdp();
    return udpChannel_ && udpChannel_->open;
}

DataPacket ConnectionProvider::announcementPacket() const {
    return DataPacket::identityPacket(Json{{DataPacket::key(DataPacket::IdentityProperty::tcpPort), tcpListeningPort_}},
                                      *config_);
}

void ConnectionProvider::broadcastAnnouncement() {
    if (auto queue = mainQueue(); queue && !queue->isMainThread()) {
        queue->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->broadcastAnnouncement();
        });
        return;
    }
    if (!isStarted_ || tcpListeningPort_ == 0) return;
    log().debug("Broadcasting self-announcement");
    // Fills the ARP table that the known-device unicasts read.
    environment_.pingLocalNetwork();
    sendBroadcast(announcementPacket());
}

std::vector<std::string> ConnectionProvider::broadcastAddresses(
    const std::vector<NetworkUtils::LocalAddressInfo>& addresses) {
    std::vector<std::string> result;
    for (const auto& entry : addresses) {
        if (!entry.ip.isIPv4() || !entry.netmask.isIPv4()) continue;
        in_addr broadcast{};
        broadcast.s_addr = entry.ip.ipv4().sin_addr.s_addr | ~entry.netmask.ipv4().sin_addr.s_addr;
        char text[INET_ADDRSTRLEN] = {};
        if (!inet_ntop(AF_INET, &broadcast, text, sizeof text)) continue;
        result.emplace_back(text);
    }
    return result;
}

std::vector<std::string> ConnectionProvider::knownDeviceAddresses(
    const std::vector<NetworkUtils::ArpInfo>& table, const std::vector<std::shared_ptr<DeviceConfiguration>>& records) {
    std::vector<std::vector<std::string>> hwAddresses;
    for (const auto& record : records) {
        if (record) hwAddresses.push_back(record->hwAddresses());
    }
    std::vector<std::string> result;
    for (const auto& entry : table) {
        if (!entry.hwAddressString) continue;
        const bool known = std::any_of(hwAddresses.begin(), hwAddresses.end(), [&](const auto& addresses) {
            return std::find(addresses.begin(), addresses.end(), *entry.hwAddressString) != addresses.end();
        });
        if (known) result.push_back(entry.ipAddressString);
    }
    return result;
}

void ConnectionProvider::sendBroadcast(const DataPacket& packet) {
    if (!broadcastChannel_) {
        log().error("Broadcast channel not available");
        return;
    }
    auto serialized = packet.serialize();
    if (!serialized) return;
    // Serialised once; every datagram shares these bytes.
    auto bytes = std::make_shared<const std::string>(std::move(serialized).value());
    auto socket = broadcastChannel_;
    auto& context = eventLoopGroup_->context();
    auto send = [&context, socket, bytes](const asio::ip::udp::endpoint& destination, std::string failureFormat,
                                          std::string target) {
        asio::post(context, [socket, bytes, destination, failureFormat = std::move(failureFormat),
                             target = std::move(target)] {
            socket->socket.async_send_to(asio::buffer(*bytes), destination,
                                         [bytes, failureFormat, target](std::error_code error, std::size_t) {
                                             if (!error) return;
                                             log().debug(fmt::runtime(failureFormat), target, errorText(error));
                                         });
        });
    };

    long count = 0;
    for (const auto& text : broadcastAddresses(environment_.localAddresses())) {
        auto destination = NetworkUtils::createSocketAddress(text, udpPort);
        auto endpoint = destination ? destination->udpEndpoint() : std::nullopt;
        if (!endpoint) {
            log().error("Failed to create broadcast address for {}: {}", text, "not a numeric address");
            continue;
        }
        send(*endpoint, "UDP broadcast to {} failed: {}", text);
        ++count;
    }
    if (count == 0) {
        log().notice("No suitable interfaces found for UDP broadcast");
    } else {
        log().debug("Sent UDP broadcast to {} interface(s)", count);
    }

    if (!socket->open) {
        log().debug("Broadcast channel closed, skipping known device announcements");
        return;
    }
    auto records = config_->knownDeviceConfigs();
    auto table = environment_.arpTable();
    if (!table || table.value().empty()) return;
    for (const auto& text : knownDeviceAddresses(table.value(), records)) {
        auto destination = NetworkUtils::createSocketAddress(text, udpPort);
        auto endpoint = destination ? destination->udpEndpoint() : std::nullopt;
        if (!endpoint) {
            log().error("Failed to create address for known device: {}", text);
            continue;
        }
        send(*endpoint, "UDP send to known device {} failed: {}", text);
    }
}

void ConnectionProvider::sendDirectUdpPacket(const std::string& host) {
    if (!ensureUdpChannelActive() || !udpChannel_) {
        log().error("UDP channel not available for direct send");
        return;
    }
    if (tcpListeningPort_ == 0) return;
    auto serialized = announcementPacket().serialize();
    if (!serialized) return;
    auto target = NetworkUtils::createSocketAddress(host, udpPort);
    auto endpoint = target ? target->udpEndpoint() : std::nullopt;
    if (!endpoint) {
        log().error("Failed to create target address for mDNS discovery: {}", host);
        return;
    }
    auto socket = udpChannel_;
    auto bytes = std::make_shared<const std::string>(std::move(serialized).value());
    asio::post(eventLoopGroup_->context(), [socket, bytes, destination = *endpoint, host] {
        auto to = destination;
        // The dual-stack socket reaches IPv4 hosts through their mapped address.
        std::error_code ignored;
        const auto local = socket->socket.local_endpoint(ignored);
        if (!ignored && local.address().is_v6() && to.address().is_v4()) {
            to = {asio::ip::make_address_v6(asio::ip::v4_mapped, to.address().to_v4()), to.port()};
        }
        socket->socket.async_send_to(asio::buffer(*bytes), to, [bytes, host](std::error_code error, std::size_t) {
            if (error) {
                log().debug("mDNS-triggered UDP send to {} failed: {}", host, errorText(error));
            } else {
                log().debug("mDNS-triggered UDP sent to {}", host);
            }
        });
    });
}

SocketAddress ConnectionProvider::unmapped(const SocketAddress& address) {
    if (!address.isIPv6() || !IN6_IS_ADDR_V4MAPPED(&address.ipv6().sin6_addr)) return address;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = address.ipv6().sin6_port;
    std::memcpy(&v4.sin_addr, &address.ipv6().sin6_addr.s6_addr[12], 4);
    return SocketAddress(v4);
}

std::optional<SocketAddress> ConnectionProvider::convertToSocketAddress(const SocketAddress& address,
                                                                        std::uint16_t port) const {
    if (!address.isIPv4() && !address.isIPv6()) return std::nullopt;
    SocketAddress result = unmapped(address);
    result.setPort(port);
    return result;
}

bool ConnectionProvider::withinDatagramBudget(const SocketAddress& sender) {
    const auto now = std::chrono::steady_clock::now();
    // A new second, or too many senders to keep count of: start counting again.
    if (now - budgetStart_ >= std::chrono::seconds(1) || datagramsThisSecond_.size() >= 1024) {
        budgetStart_ = now;
        datagramsThisSecond_.clear();
    }
    const std::string host = unmapped(sender).host();
    const auto count = ++datagramsThisSecond_[host];
    if (count <= maxDatagramsPerSecondPerAddress) {
        admitted("datagrams", host);
        return true;
    }
    if (count == maxDatagramsPerSecondPerAddress + 1) {
        logRefusal("datagrams:" + host, fmt::format("More than {} datagrams a second from {}: the rest go unread",
                                                    maxDatagramsPerSecondPerAddress, host));
    }
    return false;
}

void ConnectionProvider::handleUdpPacket(std::string_view data, const SocketAddress& remoteAddress) {
    // On the LAN loop. Whatever is unusable is dropped without a word, but for a port we do
    // not dial.
    if (!delegate()) return;
    if (!withinDatagramBudget(remoteAddress)) return;
    auto packet = DataPacket::fromData(data);
    if (!packet) return;
    auto port = packet->getTCPPort();
    if (!port) return;
    auto deviceId = packet->getDeviceId();
    if (!deviceId) return;
    // Our own announcements come back to us; and a link goes only where a listener can be.
    if (deviceId.value() == config_->hostDeviceId()) return;
    if (port.value() < minPeerTcpPort || port.value() > maxPeerTcpPort) {
        // Phones listen in this range, and keeping to it limits where a forged announcement
        // can make us dial.
        logRefusal("port:" + deviceId.value(),
                   fmt::format("Not dialling {} at {}: it announces TCP port {}, outside {}-{}",
                               peerText(deviceId.value()), unmapped(remoteAddress).host(), port.value(),
                               minPeerTcpPort, maxPeerTcpPort));
        return;
    }
    postToMain([weak = weak_from_this(), packet = std::move(*packet), port = port.value(),
                deviceId = std::move(deviceId).value(), remoteAddress] {
        if (auto self = weak.lock()) self->handleAnnouncement(packet, port, deviceId, remoteAddress);
    });
}

void ConnectionProvider::handleAnnouncement(const DataPacket& packet, std::uint16_t tcpPort,
                                            const std::string& deviceId, const SocketAddress& remoteAddress) {
    auto delegate = this->delegate();
    if (!delegate || disposed_) return;
    if (!delegate->isNewConnectionNeeded(*this, deviceId)) return;
    const SocketAddress sender = unmapped(remoteAddress);
    log().debug("UDP received packet from {} deviceId: {}", sender.description(), deviceId);
    auto target = convertToSocketAddress(sender, tcpPort);
    if (!target) {
        log().error("Failed to convert address to SocketAddress");
        return;
    }
    // A peer's broadcast and its unicast arrive together, and a peer that dials us announces
    // too: one link being set up with a device, and one dial to an address, is enough. A flood
    // of forged announcements aimed at one listener so costs one dial at a time.
    if (isSettingUp(deviceId, *target)) return;
    const std::string host = target->host();
    if (pendingInitializing(false) >= maxPendingOutgoingConnections) {
        logRefusal("dial", fmt::format("Too many links being set up, not answering {} at {}", deviceId,
                                       target->description()));
        return;
    }
    if (pendingInitializing(false, &host) >= maxPendingConnectionsPerAddress) {
        logRefusal("dial:" + host, fmt::format("Too many links being set up with {}, not answering {} at {}", host,
                                               deviceId, target->description()));
        return;
    }
    admitted("dial", host);
    createOutgoingConnection(*target, packet);
}

// MARK: - TCP

void ConnectionProvider::startTcpServer() {
    if (!ensureEventLoopGroup("Failed to create event loop group for TCP server")) return;
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(eventLoopGroup_->context());
    std::uint16_t boundPort = 0;
    std::error_code fallbackError;
    const bool ran = runOnLoopAndWait([&] {
        auto listen = [&acceptor](const asio::ip::tcp::endpoint& endpoint, std::error_code& error) {
            std::error_code ignored;
            acceptor->close(ignored);
            acceptor->open(endpoint.protocol(), error);
            if (!error) acceptor->set_option(asio::socket_base::reuse_address(true), error);
            if (!error && endpoint.address().is_v6()) acceptor->set_option(asio::ip::v6_only(false), error);
            // Accepted sockets inherit it.
            if (!error) acceptor->set_option(asio::ip::tcp::no_delay(true), error);
            if (!error) acceptor->bind(endpoint, error);
            if (!error) acceptor->listen(asio::socket_base::max_listen_connections, error);
            if (error) acceptor->close(ignored);
            return !error;
        };
        for (std::uint32_t port = minTcpPort; port <= maxTcpPort; ++port) {
            const auto p = static_cast<std::uint16_t>(port);
            std::error_code v6Error, v4Error;
            if (listen({asio::ip::address_v6::any(), p}, v6Error)) {
                boundPort = p;
                return;
            }
            if (listen({asio::ip::address_v4::any(), p}, v4Error)) {
                boundPort = p;
                fallbackError = v6Error;
                return;
            }
        }
    });
    if (!ran || boundPort == 0) {
        log().error("Failed to start TCP server on ports {}-{}", minTcpPort, maxTcpPort);
        return;
    }
    if (fallbackError) {
        log().notice("IPv6 TCP failed ({}), using IPv4 on port {}", errorText(fallbackError), boundPort);
    }
    tcpServerChannel_ = acceptor;
    tcpListeningPort_ = boundPort;
    log().info("Listening for TCP connections on port {}", boundPort);
    asio::post(eventLoopGroup_->context(), [weak = weak_from_this(), acceptor] {
        if (auto self = weak.lock()) self->accept(acceptor);
    });
}

void ConnectionProvider::stopTcpServer() {
    auto acceptor = std::exchange(tcpServerChannel_, nullptr);
    tcpListeningPort_ = 0;
    if (!acceptor || !eventLoopGroup_) return;
    asio::post(eventLoopGroup_->context(), [acceptor] {
        std::error_code ignored;
        acceptor->close(ignored);
    });
}

void ConnectionProvider::accept(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
    // The provider is held weakly: a listener never keeps it alive.
    acceptor->async_accept([weak = weak_from_this(), acceptor](std::error_code error, asio::ip::tcp::socket socket) {
        if (error == asio::error::operation_aborted || !acceptor->is_open()) return;
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log().error("TCP channel error: {}", errorText(error));
            // Out of descriptors, say: try again shortly rather than spin.
            auto timer = std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(100));
            timer->async_wait([weak, acceptor, timer](std::error_code) {
                if (auto self = weak.lock(); self && acceptor->is_open()) self->accept(acceptor);
            });
            return;
        }
        std::error_code ec;
        const auto remote = socket.remote_endpoint(ec);
        if (!ec) {
            std::error_code ignored;
            socket.set_option(asio::socket_base::reuse_address(true), ignored);
            socket.set_option(asio::socket_base::keep_alive(true), ignored);
            socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPIDLE>(10), ignored);
            socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPINTVL>(5), ignored);
            socket.set_option(IntOption<IPPROTO_TCP, TCP_KEEPCNT>(3), ignored);
            socket.set_option(asio::ip::tcp::no_delay(true), ignored);
            self->handleTcpConnection(std::move(socket), SocketAddress::fromEndpoint(remote));
        }
        self->accept(acceptor);
    });
}

void ConnectionProvider::handleTcpConnection(asio::ip::tcp::socket socket, const SocketAddress& remoteAddress) {
    // On the LAN loop.
    log().debug("TCP accepted connection from {}", unmapped(remoteAddress).description());
    auto group = eventLoopGroup_;
    if (!group) {
        log().error("No event loop group available for connection");
        return;  // the socket closes as it goes
    }
    const SocketAddress peer = unmapped(remoteAddress);
    const std::string host = peer.host();
    std::string refusal;
    if (pendingInitializing(true) >= maxPendingAcceptedConnections) {
        refusal = "accept";
        logRefusal(refusal, "Too many links being set up, closing connection from " + peer.description());
    } else if (pendingInitializing(true, &host) >= maxPendingConnectionsPerAddress) {
        refusal = "accept:" + host;
        logRefusal(refusal, "Too many links being set up with that address, closing connection from " +
                                peer.description());
    }
    if (!refusal.empty()) {
        std::error_code ignored;
        socket.close(ignored);
        return;
    }
    admitted("accept", host);
    auto link = Connection::createWithSocket(std::move(socket), config_, group);
    if (!link) {
        log().error("Failed to create connection from channel");
        return;
    }
    link->setDelegate(std::weak_ptr<ConnectionDelegate>(shared_from_this()));
    addPending(link, Pending{true, host, peer, std::nullopt, nullptr});
}

DataPacket ConnectionProvider::announcedIdentity(const DataPacket& announced, const ConnectionConfiguration& config) {
    DataPacket identity = announced;
    auto deviceId = announced.getDeviceId();
    if (!deviceId) return identity;
    auto record = config.deviceConfig(deviceId.value());
    if (!record || record->name().empty()) return identity;
    identity.body[DataPacket::key(DataPacket::IdentityProperty::deviceName)] = record->name();
    identity.body[DataPacket::key(DataPacket::IdentityProperty::deviceType)] = toString(record->type());
    return identity;
}

void ConnectionProvider::createOutgoingConnection(const SocketAddress& address, const DataPacket& identityPacket) {
    if (!eventLoopGroup_) {
        log().error("No event loop group available for outgoing connection");
        return;
    }
    auto link = Connection::createOutgoing(address, announcedIdentity(identityPacket, *config_), config_, eventLoopGroup_);
    if (!link) {
        log().error("Failed to create outgoing connection");
        return;
    }
    log().debug("Created outgoing connection to {}", address.description());
    link->setDelegate(std::weak_ptr<ConnectionDelegate>(shared_from_this()));
    auto version = identityPacket.getProtocolVersion();
    auto peerId = identityPacket.getDeviceId();
    addPending(link, Pending{false, address.host(), address,
                             peerId ? std::optional<std::string>(peerId.value()) : std::nullopt, nullptr});

    if (version && version.value() >= 8 && peerId) {
        link->send(DataPacket::identityPacket(
                       Json{{DataPacket::key(DataPacket::IdentityProperty::targetDeviceId), peerId.value()},
                            {DataPacket::key(DataPacket::IdentityProperty::targetProtocolVersion), version.value()}},
                       *config_),
                   nullptr);
    } else {
        link->send(DataPacket::identityPacket(*config_), nullptr);
    }
}

// MARK: - Pending links

void ConnectionProvider::addPending(const std::shared_ptr<Connection>& connection, Pending pending) {
    armIdentityDeadline(connection, pending);
    std::lock_guard lock(pendingMutex_);
    pendingConnections_[connection] = std::move(pending);
}

void ConnectionProvider::removePending(const std::shared_ptr<Connection>& connection) {
    std::shared_ptr<asio::steady_timer> deadline;
    {
        std::lock_guard lock(pendingMutex_);
        auto found = pendingConnections_.find(connection);
        if (found == pendingConnections_.end()) return;
        deadline = std::move(found->second.identityDeadline);
        pendingConnections_.erase(found);
    }
    if (deadline) {
        asio::post(deadline->get_executor(), [deadline] { deadline->cancel(); });
    }
}

void ConnectionProvider::armIdentityDeadline(const std::shared_ptr<Connection>& connection, Pending& pending) {
    if (!eventLoopGroup_) return;
    const auto limit = Connection::limits().identityDeadline;
    pending.identityDeadline = std::make_shared<asio::steady_timer>(eventLoopGroup_->context(), limit);
    pending.identityDeadline->async_wait([weak = std::weak_ptr<Connection>(connection), limit](std::error_code error) {
        if (error) return;
        auto link = weak.lock();
        if (!link || link->state() != Connection::State::Initializing || link->peerHasSpoken()) return;
        log().notice("Connection {} did not identify itself within {} ms - closing", link->description(),
                     limit.count());
        link->close();
    });
}

void ConnectionProvider::logRefusal(const std::string& key, const std::string& message) {
    bool first = false;
    {
        std::lock_guard lock(pendingMutex_);
        // Addresses that stopped trying never admit again: forget them all now and then.
        if (refusing_.size() >= 64) refusing_.clear();
        first = refusing_.insert(key).second;
    }
    if (first) {
        log().notice("{}", message);
    } else {
        log().debug("{}", message);
    }
}

void ConnectionProvider::admitted(const std::string& bound, const std::string& host) {
    std::lock_guard lock(pendingMutex_);
    if (refusing_.empty()) return;
    refusing_.erase(bound);
    refusing_.erase(bound + ":" + host);
}

std::size_t ConnectionProvider::pendingConnectionCount() const {
    std::lock_guard lock(pendingMutex_);
    return pendingConnections_.size();
}

std::size_t ConnectionProvider::pendingConnectionCount(const std::string& host) const {
    std::lock_guard lock(pendingMutex_);
    return static_cast<std::size_t>(std::count_if(pendingConnections_.begin(), pendingConnections_.end(),
                                                  [&](const auto& entry) { return entry.second.host == host; }));
}

bool ConnectionProvider::isSettingUp(const std::string& deviceId, const SocketAddress& address) const {
    std::lock_guard lock(pendingMutex_);
    return std::any_of(pendingConnections_.begin(), pendingConnections_.end(), [&](const auto& entry) {
        if (entry.first->state() != Connection::State::Initializing) return false;
        const Pending& pending = entry.second;
        return pending.deviceId == deviceId || (!pending.accepted && pending.address == address);
    });
}

std::size_t ConnectionProvider::pendingInitializing(bool accepted, const std::string* host) const {
    std::lock_guard lock(pendingMutex_);
    // A link that closed counts no more, even before the main queue has heard of it.
    return static_cast<std::size_t>(
        std::count_if(pendingConnections_.begin(), pendingConnections_.end(), [&](const auto& entry) {
            return entry.second.accepted == accepted && (!host || entry.second.host == *host) &&
                   entry.first->state() == Connection::State::Initializing;
        }));
}

// MARK: - ConnectionDelegate

void ConnectionProvider::connectionDidSwitchToState(const std::shared_ptr<Connection>& connection,
                                                    Connection::State state) {
    log().debug("connection(<{}> switchedToState:<{}>)", connection->description(), toString(state));
    switch (state) {
        case Connection::State::Initializing:
            return;
        case Connection::State::Open:
            if (auto delegate = this->delegate()) {
                removePending(connection);
                delegate->connectionProviderDidCreateConnection(*this, connection);
            } else {
                log().error("No connection provider delegate to take new connection - closing");
                connection->close();
            }
            return;
        case Connection::State::Closed:
            removePending(connection);
            return;
    }
}

void ConnectionProvider::connectionDidSendPacket(const std::shared_ptr<Connection>& connection,
                                                 const DataPacket& packet, bool) {
    log().debug("connection(<{}> didSendPacket:<{}>)", connection->description(), packet.description());
    if (connection->state() != Connection::State::Initializing) return;
    auto identity = connection->identity();
    if (!identity) {
        log().error("Failed to initialize connection: {}", toString(ConnectionProviderError::IdentityAbsent));
        connection->close();
        return;
    }
    auto version = identity->getProtocolVersion();
    if (!version) {
        log().error("Failed to initialize connection: {}", toString(version.error()));
        connection->close();
        return;
    }
    // Also runs for our identity sent again inside TLS; the link takes each start only once.
    if (version.value() >= minVersionWithSSLSupport) {
        connection->secureServer();
        connection->finishInitialization();
    } else {
        connection->close();
    }
}

std::optional<std::int64_t> ConnectionProvider::targetProtocolVersion(const Json& value) {
    if (value.is_number_integer()) {
        if (value.is_number_unsigned()) {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
            return static_cast<std::int64_t>(number);
        }
        return value.get<std::int64_t>();
    }
    if (!value.is_string()) return std::nullopt;
    std::string_view text = value.get_ref<const std::string&>();
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Read as unsigned so that -9223372036854775808 still fits.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) {
        if (magnitude > limit) return std::nullopt;
        return static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > limit + 1) return std::nullopt;
    if (magnitude == limit + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

void ConnectionProvider::connectionDidReadPacket(const std::shared_ptr<Connection>& connection,
                                                 const DataPacket& packet) {
    log().debug("connection(<{}> didReadPacket:<{}>)", connection->description(), packet.type);
    if (connection->state() != Connection::State::Initializing) return;
    // Only the first line of an accepted stream is the peer's identity; a link that has one
    // already (we dialled it, or this is a later line) takes no other.
    if (connection->identity()) return;
    const std::string hostId = config_->hostDeviceId();
    const auto& body = packet.body;
    if (auto it = body.find(DataPacket::key(DataPacket::IdentityProperty::targetDeviceId));
        it != body.end() && it->is_string() && it->get_ref<const std::string&>() != hostId) {
        log().error("Rejecting identity: targetDeviceId {} does not match our ID {}",
                    peerText(it->get_ref<const std::string&>()), hostId);
        connection->close();
        return;
    }
    if (auto it = body.find(DataPacket::key(DataPacket::IdentityProperty::targetProtocolVersion)); it != body.end()) {
        if (auto target = targetProtocolVersion(*it); target && *target != DataPacket::hostProtocolVersion) {
            log().error("Rejecting identity: targetProtocolVersion {} does not match ours ({})", *target,
                        static_cast<unsigned long>(DataPacket::hostProtocolVersion));
            connection->close();
            return;
        }
    }
    if (auto applied = connection->applyIdentity(packet); !applied) {
        log().error("Failed to initialize connection: {}", describe(applied.error()));
        connection->close();
        return;
    }
    if (auto id = packet.getDeviceId()) {
        std::lock_guard lock(pendingMutex_);
        if (auto found = pendingConnections_.find(connection); found != pendingConnections_.end()) {
            found->second.deviceId = id.value();
        }
    }
    auto version = packet.getProtocolVersion();
    if (!version) {
        log().error("Failed to initialize connection: {}", toString(version.error()));
        connection->close();
        return;
    }
    if (version.value() >= minVersionWithSSLSupport) {
        connection->secureClient();
        connection->finishInitialization();
    } else {
        connection->close();
    }
}

void ConnectionProvider::connectionCapacityChanged(const std::shared_ptr<Connection>&) {}

}  // namespace orbilane
