#pragma once
// The hosts of the LAN benchmarks: each one a configuration with keys on disk, a device manager
// and a LAN transport whose path the benchmark makes usable, in a host of a private network of
// two namespaces (veth pair, 10.77.0.0/24) that the benchmark process makes once.

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Netns.h"
#include "Platform/Keychain.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/RunLoopMainQueue.h"
#include "Platform/UserDefaults.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orbilane::bench {

using Clock = std::chrono::steady_clock;

// Reports one usable path when asked to; the benchmark decides when each host's path comes.
class ManualPathMonitor final : public NetworkPathMonitor {
public:
    void start(UpdateHandler handler) override { handler_ = std::move(handler); }
    void cancel() override { handler_ = nullptr; }
    void becomeUsable() {
        NetworkPath path;
        path.status = NetworkPath::Status::satisfied;
        if (handler_) handler_(path);
    }

private:
    UpdateHandler handler_;
};

inline testing::NetnsNetwork* network() {
    static std::unique_ptr<testing::NetnsNetwork> net = [] {
        auto previous = Log::minimumLevel();
        Log::setMinimumLevel(LogLevel::fault);
        auto made = testing::NetnsNetwork::create(2);
        Log::setMinimumLevel(previous);
        return made;
    }();
    return net.get();
}

// One host: its configuration (keys on disk in a temporary directory), device manager and
// provider, all on the shared main queue; the provider's sockets live in `ns`.
struct Host : DeviceManagerDelegate, std::enable_shared_from_this<Host> {
    std::filesystem::path dir;
    std::shared_ptr<Configuration> config;
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager;
    std::shared_ptr<ManualPathMonitor> monitor = std::make_shared<ManualPathMonitor>();
    std::shared_ptr<ConnectionProvider> provider;
    bool requestOnSight = false;
    // Sweep the subnet before announcing, as the program does. Each probe of an address nobody
    // has takes an entry of the kernel's neighbour table, which all namespaces share: a
    // benchmark that announces many times leaves it out.
    bool sweep = true;
    std::optional<Clock::time_point> open, paired;
    std::function<void()> changed;

    ~Host() override {
        if (provider) provider->dispose();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }

    void create(const testing::Netns& ns, bool mainThreadInside) {
        std::string path = (std::filesystem::temp_directory_path() / "orbilane-bench-XXXXXX").string();
        dir = ::mkdtemp(path.data()) ? std::filesystem::path(path) : std::filesystem::temp_directory_path();
        config = std::make_shared<Configuration>(
            std::make_shared<UserDefaults>(),
            Configuration::Environment{std::make_shared<FileKeychain>(dir), nullptr, nullptr});
        (void)config->hostCertificate();
        services->setConfiguration(config);
        config->setCapabilitiesDataSource(services);
        manager = DeviceManager::create(config, services);
        manager->setDelegate(std::weak_ptr<DeviceManagerDelegate>(shared_from_this()));

        ConnectionProvider::Environment env;
        env.makePathMonitor = [monitor = monitor](asio::io_context&) { return monitor; };
        env.startMdns = [](MDNSDiscoveryProvider&, std::uint16_t) {};
        if (!sweep) env.pingLocalNetwork = [] {};
        if (!mainThreadInside) {
            // The main thread sits in the other host: read and sweep this one from a thread here.
            env.localAddresses = [&ns] {
                std::vector<NetworkUtils::LocalAddressInfo> addresses;
                ns.run([&] { addresses = NetworkUtils::localAddresses(); });
                return addresses;
            };
            if (sweep) env.pingLocalNetwork = [&ns] { ns.run([] { NetworkUtils::pingLocalNetwork(); }); };
            env.arpTable = [&ns]() -> Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError> {
                std::optional<Result<std::vector<NetworkUtils::ArpInfo>, NetworkUtils::NetworkError>> table;
                ns.run([&] { table.emplace(NetworkUtils::accessibleIPv4Addresses()); });
                return std::move(*table);
            };
        }
        provider = ConnectionProvider::create(config, std::move(env));
        provider->setDelegate(std::weak_ptr<ConnectionProviderDelegate>(manager));
        testing::ScopedNetns inside(ns);  // the event loop, and with it every socket, starts in `ns`
        provider->start();
    }

    void deviceManagerDidChangeDeviceState(DeviceManager&, const std::shared_ptr<Device>& device) override {
        if (device->isReachable() && !open) {
            open = Clock::now();
            if (requestOnSight) device->requestPairing();
        }
        if (device->pairingStatus() == PairingStatus::Paired && !paired) paired = Clock::now();
        if (changed) changed();
    }
    void deviceManagerDidReceivePairingRequest(DeviceManager&, const PairingRequest&,
                                               const std::shared_ptr<Device>& device) override {
        MainQueue::main()->post([weak = std::weak_ptr<Device>(device)] {
            if (auto target = weak.lock()) target->acceptPairing();
        });
    }
};

// Two fresh hosts, A in host 0 (where the main thread sits) and B in host 1: B listens first,
// then A's announcement makes B dial A. Runs the main queue until `done` holds for both or
// `limit` has passed, and returns when A announced; the hosts stay for the caller to read.
struct Round {
    std::shared_ptr<Host> a = std::make_shared<Host>();
    std::shared_ptr<Host> b = std::make_shared<Host>();
    Clock::time_point announced;

    Round(const testing::NetnsNetwork& net, RunLoopMainQueue& queue, bool requestOnSight, bool sweep,
          const std::function<bool(const Host&)>& done, std::chrono::seconds limit) {
        a->sweep = sweep;
        b->sweep = sweep;
        a->create(net.host(0), true);
        b->create(net.host(1), false);
        a->requestOnSight = requestOnSight;
        queue.post([this] { b->monitor->becomeUsable(); });
        queue.postAfter(std::chrono::milliseconds(20), [&queue] { queue.stop(); });
        queue.run();
        queue.restart();

        auto check = [this, &queue, &done] {
            if (done(*a) && done(*b)) queue.stop();
        };
        a->changed = check;
        b->changed = check;
        queue.post([this] {
            announced = Clock::now();
            a->monitor->becomeUsable();
        });
        auto timeout = queue.postAfter(limit, [&queue] { queue.stop(); });
        queue.run();
        queue.restart();
        timeout->cancel();
        a->changed = nullptr;
        b->changed = nullptr;
    }

    // Both hosts let go of the network and of their links.
    void end() {
        a->provider->dispose();
        b->provider->dispose();
        a->manager->closeAllConnections();
        b->manager->closeAllConnections();
    }
};

}  // namespace orbilane::bench
