#pragma once
// Pieces for device tests: links without a wire whose kind, refusals and unsent packets a test
// controls, peers with their own identities, and services that record what they are asked.

#include "Core/Configuration/Configuration.h"
#include "Core/Link/Connection.h"
#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Link/PairPacket.h"
#include "Core/Devices/Service.h"
#include "Services/KnownServices.h"
#include "Core/Link/LinkTestSupport.h"
#include "ManualMainQueue.h"

#include <ctime>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace orbilane::testing {

// A link that is Open from the start and writes nothing: sent packets wait in `sent` until the
// test completes them, refused types are turned away as the relay does.
class FakeLink : public Connection {
public:
    struct Sent {
        DataPacket packet;
        Completion completion;
    };

    static std::shared_ptr<FakeLink> open(const std::shared_ptr<Configuration>& host, const DataPacket& peerIdentity,
                                          TransportKind kind, std::optional<Certificate> peerCertificate) {
        std::shared_ptr<FakeLink> link(new FakeLink(host, kind));
        if (!link->applyIdentity(peerIdentity)) return nullptr;
        link->setPeerCertificate(std::move(peerCertificate));
        link->finishInitialization();
        return link;
    }

    // The same, from a peer at `peerAddress` (the others are from 127.0.0.1:1716).
    static std::shared_ptr<FakeLink> openFrom(const std::shared_ptr<Configuration>& host, const DataPacket& peerIdentity,
                                              TransportKind kind, std::optional<Certificate> peerCertificate,
                                              SocketAddress peerAddress) {
        std::shared_ptr<FakeLink> link(new FakeLink(host, kind, std::move(peerAddress)));
        if (!link->applyIdentity(peerIdentity)) return nullptr;
        link->setPeerCertificate(std::move(peerCertificate));
        link->finishInitialization();
        return link;
    }

    // A link still setting up: identity applied, not Open.
    static std::shared_ptr<FakeLink> initializing(const std::shared_ptr<Configuration>& host,
                                                  const DataPacket& peerIdentity, TransportKind kind) {
        std::shared_ptr<FakeLink> link(new FakeLink(host, kind));
        if (!link->applyIdentity(peerIdentity)) return nullptr;
        return link;
    }

    // Who dialled: us or the peer (LAN links); unknown until set.
    void setDialledBy(bool us) { setOrigin(us ? LinkOrigin::dialled : LinkOrigin::accepted); }

    TransportKind transportKind() const override { return kind_; }
    bool hasActiveUploadTasks() const override { return activeUploads; }
    bool supportsPayloads() const override { return kind_ == TransportKind::lan; }
    int transportPriority() const override {
        switch (kind_) {
            case TransportKind::lan: return 10;
            case TransportKind::relay: return 7;
            case TransportKind::bluetooth: return 5;
        }
        return 0;
    }

    bool send(const DataPacket& packet, Completion completion) override {
        if (refusedTypes.count(packet.type)) return false;
        sent.push_back({packet, std::move(completion)});
        if (onSend) onSend(packet);
        return true;
    }
    void close() override { setState(State::Closed); }
    void closeAfterWriting() override { ++closeAfterWritingCalls; }
    std::vector<UnsentPacket> reclaimUnsentPackets() override {
        std::vector<UnsentPacket> unsent;
        for (auto& entry : sent) unsent.push_back({entry.packet, std::move(entry.completion)});
        sent.clear();
        return unsent;
    }

    // Reports the oldest sent packet as written.
    void completeNext(bool packetSent = true, bool payloadSent = false) {
        auto entry = std::move(sent.front());
        sent.erase(sent.begin());
        if (entry.completion) entry.completion(packetSent, payloadSent);
    }
    std::vector<std::string> sentTypes() const {
        std::vector<std::string> types;
        for (const auto& entry : sent) types.push_back(entry.packet.type);
        return types;
    }
    // The peer's pair packet arriving on this link.
    void receivePair(bool pair) {
        handle(pair ? PairPacket::pairPacket(static_cast<std::int64_t>(std::time(nullptr))) : PairPacket::unpairPacket());
    }

    std::set<std::string> refusedTypes;
    std::vector<Sent> sent;
    // Runs for each packet the link takes, e.g. a peer that leaves the moment it has one.
    std::function<void(const DataPacket&)> onSend;
    int closeAfterWritingCalls = 0;
    bool activeUploads = false;

private:
    FakeLink(const std::shared_ptr<Configuration>& host, TransportKind kind, std::optional<SocketAddress> peer = std::nullopt)
        : Connection(host, nullptr, *host->hostCertificate(), peer ? *peer : loopback(1716)), kind_(kind) {}

    TransportKind kind_;
};

// A peer: its own configuration, identity packet and certificate.
struct Peer {
    std::shared_ptr<Configuration> config = makeConfiguration();
    std::string name = "Phone";
    std::string type = "phone";
    std::set<std::string> incoming{"kdeconnect.ping"};
    std::set<std::string> outgoing{"kdeconnect.ping"};

    std::string id() const { return config->hostDeviceId(); }
    Certificate certificate() const { return config->hostCertificate()->certificate; }
    DataPacket identity() const {
        auto packet = DataPacket::identityPacket(*config);
        packet.body["deviceName"] = name;
        packet.body["deviceType"] = type;
        packet.body["incomingCapabilities"] = incoming;
        packet.body["outgoingCapabilities"] = outgoing;
        return packet;
    }
};

// A service with the id and capabilities of one of the program's services, recording calls as
// "setup:<device id>", "cleanup:<device id>", "handle:<type>".
class RecordingService : public Service {
public:
    explicit RecordingService(const ServiceDescriptor& descriptor, std::vector<std::string>* log = nullptr)
        : descriptor_(descriptor), log_(log) {}

    std::string id() const override { return descriptor_.serviceId; }
    const std::set<std::string>& incomingCapabilities() const override { return descriptor_.incomingCapabilities; }
    const std::set<std::string>& outgoingCapabilities() const override { return descriptor_.outgoingCapabilities; }
    void setup(const std::shared_ptr<Device>& device) override { record("setup:", device->id()); }
    void cleanup(const std::shared_ptr<Device>& device) override { record("cleanup:", device->id()); }
    std::vector<ServiceAction> actions(const std::shared_ptr<Device>& device) override {
        std::vector<ServiceAction> result;
        for (int action : offeredActions) {
            result.push_back({action, ServiceAction::defaultGroup, descriptor_.name, "", self(), device});
        }
        return result;
    }
    void performAction(int actionId, const std::shared_ptr<Device>& device) override {
        record("perform:" + std::to_string(actionId) + ":", device->id());
    }
    bool handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>&,
                          const std::shared_ptr<Connection>&) override {
        record("handle:", packet.type);
        received.push_back(packet);
        return takesPackets;
    }

    const char* name() const { return descriptor_.name; }
    int count(const std::string& entry) const {
        return static_cast<int>(std::count(calls.begin(), calls.end(), entry));
    }

    std::vector<std::string> calls;
    std::vector<DataPacket> received;
    std::vector<int> offeredActions;
    bool takesPackets = true;
    std::weak_ptr<Service> weakSelf;

private:
    std::shared_ptr<Service> self() const { return weakSelf.lock(); }
    void record(const std::string& prefix, const std::string& value) {
        calls.push_back(prefix + value);
        if (log_) log_->push_back(std::string(descriptor_.name) + ":" + prefix + value);
    }

    ServiceDescriptor descriptor_;
    std::vector<std::string>* log_;
};

inline std::shared_ptr<RecordingService> makeService(std::string_view serviceId, std::vector<std::string>* log = nullptr) {
    auto service = std::make_shared<RecordingService>(knownService(serviceId), log);
    service->weakSelf = service;
    return service;
}

// The fourteen services in registration order.
inline std::vector<std::shared_ptr<RecordingService>> registerAllServices(ServiceManager& manager,
                                                                          std::vector<std::string>* log = nullptr) {
    std::vector<std::shared_ptr<RecordingService>> services;
    for (const auto& descriptor : knownServices()) {
        services.push_back(makeService(descriptor.serviceId, log));
        manager.add(services.back());
    }
    return services;
}

}  // namespace orbilane::testing
