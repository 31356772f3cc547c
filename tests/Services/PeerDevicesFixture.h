#pragma once
// A desktop with one service registered and paired peers on links without a wire: the test
// hands a peer's packets to its device and reads what the service sent back. Time is virtual.

#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/DeviceTestSupport.h"
#include "Core/Lan/ConnectionProvider.h"
#include "ManualMainQueue.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orbilane::testing {

class PeerDevicesFixture : public ::testing::Test {
protected:
    std::shared_ptr<ManualMainQueue> queue = std::make_shared<ManualMainQueue>();
    ScopedMainQueue scoped{queue};
    std::shared_ptr<Configuration> host = makeConfiguration();
    std::shared_ptr<ServiceManager> services = std::make_shared<ServiceManager>();
    std::shared_ptr<DeviceManager> manager = DeviceManager::create(host, services);
    std::shared_ptr<ConnectionProvider> provider = ConnectionProvider::create(host);
    std::map<std::string, std::shared_ptr<FakeLink>> links;  // by device id

    static Peer peer(std::string name, std::set<std::string> incoming, std::set<std::string> outgoing) {
        Peer made;
        made.name = std::move(name);
        made.incoming = std::move(incoming);
        made.outgoing = std::move(outgoing);
        return made;
    }

    std::shared_ptr<Device> connect(const Peer& peer, bool paired = true) {
        storePeer(*host, peer.id(), peer.certificate(), paired);
        auto link = FakeLink::open(host, peer.identity(), Connection::TransportKind::lan, peer.certificate());
        links[peer.id()] = link;
        queue->runPending();
        manager->connectionProviderDidCreateConnection(*provider, link);
        queue->runPending();
        return manager->device(peer.id());
    }
    void receive(const std::shared_ptr<Device>& device, DataPacket packet) {
        device->connectionDidReadPacket(links.at(device->id()), std::move(packet));
        queue->runPending();
    }
    // What the desktop sent the device, and forgets it.
    std::vector<DataPacket> takeSent(const std::shared_ptr<Device>& device) {
        std::vector<DataPacket> packets;
        auto& link = links.at(device->id());
        for (auto& entry : link->sent) packets.push_back(entry.packet);
        link->sent.clear();
        return packets;
    }
};

}  // namespace orbilane::testing
