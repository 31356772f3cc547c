#pragma once
// The display service over a device manager on virtual time, with paired devices linked by fake
// links: what the display conversation's tests and the viewing tests share. Each test fills in
// the rest of the environment and starts the service.

#include "Services/RemoteDisplay/RemoteDisplayService.h"

#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "Core/Relay/RelayPolicy.h"
#include "SimulatedUserNotificationCenter.h"
#include "fakes/RecordingActivityLog.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class RemoteDisplayServiceFixture : public ::testing::Test {
protected:
    ~RemoteDisplayServiceFixture() override {
        for (const auto& id : RemoteDisplaySessions::deviceIds()) RemoteDisplaySessions::remove(id);
    }

    // The queue, the devices, notifications, defaults and the Bluetooth LE switch.
    RemoteDisplayService::Environment environment() {
        RemoteDisplayService::Environment env;
        env.queue = queue;
        env.deviceManager = manager;
        env.notifications = center;
        env.defaults = host->userDefaults();
        env.setBluetoothPaused = [this](bool paused) { bluetooth.push_back(paused); };
        return env;
    }
    void start(RemoteDisplayService::Environment env) {
        service = RemoteDisplayService::create(std::move(env));
        services->add(service);
    }

    // Pairs `peer` and links it once per transport kind, from `address`; the links in order.
    std::vector<std::shared_ptr<FakeLink>> linkPeer(const Peer& peer, const std::vector<Connection::TransportKind>& kinds,
                                                    const char* address = "192.168.1.20") {
        storePeer(*host, peer.id(), peer.certificate(), true);
        std::vector<std::shared_ptr<FakeLink>> made;
        for (auto kind : kinds) {
            auto link = FakeLink::openFrom(host, peer.identity(), kind, peer.certificate(), *SocketAddress::fromIPv4(address));
            queue->runPending();
            manager->connectionProviderDidCreateConnection(*provider, link);
            queue->runPending();
            made.push_back(std::move(link));
        }
        return made;
    }

    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{queue};
    RecordingActivityLog activity;
    std::shared_ptr<Configuration> host = makeConfiguration();
    std::shared_ptr<SimulatedUserNotificationCenter> center = std::make_shared<SimulatedUserNotificationCenter>();
    std::vector<bool> bluetooth;  // each pause (true) and resume (false)
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::shared_ptr<RemoteDisplayService> service;
};

}  // namespace orbilane::testing
