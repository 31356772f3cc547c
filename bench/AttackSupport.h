#pragma once
// What the attack programs share besides their figures: the LAN host under attack (the
// program's own transport and device manager, with a network that is always usable and no
// discovery), and a raw peer's link to it.

#include "AttackFigures.h"
#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Link/LinkTestSupport.h"

#include <chrono>
#include <memory>
#include <thread>

namespace orbilane::bench {

// Reports one usable path at start.
class UsablePath final : public NetworkPathMonitor {
public:
    void start(UpdateHandler handler) override {
        NetworkPath path;
        path.status = NetworkPath::Status::satisfied;
        handler(path);
    }
    void cancel() override {}
};

// The host: its LAN transport listening, its Open links handed to `delegate` (the device
// manager when none is given). Make it once the main queue is installed.
struct AttackedHost {
    std::shared_ptr<Configuration> config = testing::makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<ConnectionProvider> provider;

    explicit AttackedHost(std::shared_ptr<ConnectionProviderDelegate> delegate = nullptr) {
        services->setConfiguration(config);
        config->setCapabilitiesDataSource(services);
        manager = DeviceManager::create(config, services);
        ConnectionProvider::Environment environment;
        environment.makePathMonitor = [](asio::io_context&) { return std::make_shared<UsablePath>(); };
        environment.pingLocalNetwork = [] {};
        environment.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
        provider = ConnectionProvider::create(config, std::move(environment));
        provider->setDelegate(delegate ? std::weak_ptr<ConnectionProviderDelegate>(delegate)
                                       : std::weak_ptr<ConnectionProviderDelegate>(manager));
        provider->start();
    }
    ~AttackedHost() { provider->dispose(); }
    AttackedHost(const AttackedHost&) = delete;
    AttackedHost& operator=(const AttackedHost&) = delete;
};

enum class RawLink { linked, refused, timedOut };

// The raw peer dials the host as a peer that heard its announcement would, serves TLS and
// identifies itself again inside. Refused: the stream ended first (the host may not listen
// yet; the peer has waited a moment before it returns).
inline RawLink linkRawPeer(testing::RawPeer& peer, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    peer.connect(ConnectionProvider::minTcpPort);
    peer.sendPacket(peer.identityPacket());
    peer.startTls(TLSRole::server);
    if (!testing::waitWithoutMainQueue([&] { return peer.handshakeDone() || peer.sawEnd(); }, timeout)) {
        return RawLink::timedOut;
    }
    if (!peer.handshakeDone()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return RawLink::refused;
    }
    peer.sendPacket(peer.identityPacket());
    return RawLink::linked;
}

}  // namespace orbilane::bench
