#pragma once
// The device side of the window tests: a host configuration, the real device manager on the
// virtual clock, and peers that arrive over wire-less links, paired or not, or are only
// remembered as paired.

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "ManualMainQueue.h"
#include "UI/Controllers/PairingWindowController.h"
#include "UiTestSupport.h"

#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

struct DeviceWorld {
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> lanProvider = ConnectionProvider::create(host);
    std::vector<std::shared_ptr<FakeLink>> links;

    DeviceWorld() { services->setConfiguration(host); }
    // Closes the pairing windows the test left open and stops the provider.
    ~DeviceWorld() {
        auto open = PairingWindowController::activeWindows();
        for (auto& [id, controller] : open) controller->close();
        processQtEvents();
        queue->runPending();
        lanProvider->dispose();
    }
    DeviceWorld(const DeviceWorld&) = delete;
    DeviceWorld& operator=(const DeviceWorld&) = delete;

    // A link of `kind` from `peer`, handed to the device manager as a transport would.
    std::shared_ptr<FakeLink> deliver(const Peer& peer, Connection::TransportKind kind = Connection::TransportKind::lan) {
        auto link = FakeLink::open(host, peer.identity(), kind, peer.certificate());
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*lanProvider, link);
        queue->runPending();
        links.push_back(link);
        return link;
    }

    // The peer asks to pair on `link` and this host accepts.
    void pairOver(FakeLink& link, Device& device) {
        link.receivePair(true);
        queue->runPending();
        device.acceptPairing();
        queue->runPending();
    }

    // A reachable device of `name` and `type`, paired when `paired`.
    std::shared_ptr<Device> live(const std::string& name, bool paired, const std::string& type = "phone") {
        Peer peer;
        peer.name = name;
        peer.type = type;
        auto link = deliver(peer);
        auto device = manager->device(peer.id());
        if (paired) pairOver(*link, *device);
        return device;
    }

    // A paired device known only from its stored record; its id.
    std::string remembered(const std::string& name) {
        Peer peer;
        storePeer(*host, peer.id(), peer.certificate());
        host->deviceConfig(peer.id())->setName(name);
        return peer.id();
    }
};

inline std::vector<std::string> deviceNames(const std::vector<std::shared_ptr<Device>>& devices) {
    std::vector<std::string> names;
    for (const auto& device : devices) names.push_back(device->name());
    return names;
}

}  // namespace orbilane::testing
