#pragma once
// One peer, known by its device id: the links to it (LAN, relay, Bluetooth LE), its combined
// pairing status and reachability, the chain of services that get its packets, and the queue of
// packets waiting for a link. Main thread only.

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/DeviceDataPacketHandler.h"
#include "Core/Link/LinkTypes.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Configuration/DeviceType.h"
#include "Core/Link/Pairing.h"
#include "Core/Link/PairingStatus.h"
#include "Core/Utils/Result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace orbilane {

class Connection;
class Device;
struct ServiceAction;

enum class DeviceError { InvalidConnection };
const char* toString(DeviceError error);

using DeviceCreationError = std::variant<DeviceError, DataPacket::IdentityError>;
std::string describe(const DeviceCreationError& error);

class DeviceDelegate {
public:
    virtual ~DeviceDelegate() = default;
    virtual void deviceDidChangePairingStatus(const std::shared_ptr<Device>& device, PairingStatus status) = 0;
    virtual void deviceDidReceivePairingRequest(const std::shared_ptr<Device>& device,
                                                const PairingRequest& request) = 0;
    virtual void devicePairingFailed(const std::shared_ptr<Device>& device, const PairingFailure& failure) = 0;
    virtual void deviceDidChangeReachabilityStatus(const std::shared_ptr<Device>& device, bool reachable) = 0;
    virtual void deviceActiveTransportsChanged(const std::shared_ptr<Device>& device) = 0;
    virtual std::vector<ServiceAction> serviceActions(const std::shared_ptr<Device>& device) = 0;
};

class Device : public ConnectionDelegate,
               public ConnectionPairingDelegate,
               public Pairable,
               public std::enable_shared_from_this<Device> {
public:
    using Completion = LinkCompletion;

    // Packets a device keeps waiting for a link (those its closed links handed back), by
    // count and by the bytes of their lines: past either bound the newest are dropped, and
    // their completions report them not sent, once.
    static constexpr std::size_t maxPendingPackets = 1024;
    static constexpr std::size_t maxPendingBytes = 64 * 1024 * 1024;
    // Both hosts dialled at once when the older of two LAN links opened less than this before
    // the newer one: then both keep the link the larger device id dialled.
    static constexpr std::chrono::milliseconds simultaneousDialWindow{5000};
    // The link given up then closes this much later: the other host gives up the same one, and
    // by then has the link both keep Open too.
    static constexpr std::chrono::milliseconds simultaneousDialGrace{3000};
    // After a pairing request of the peer ended without pairing, its requests are not shown
    // again for this long.
    static constexpr std::chrono::milliseconds pairingRequestHoldOff{3000};

    // From an Open link that carries the peer's identity.
    static Result<std::shared_ptr<Device>, DeviceCreationError> create(const std::shared_ptr<Connection>& connection,
                                                                       std::shared_ptr<DeviceConfiguration> config);
    // An offline device from its record: no links, no capabilities.
    static std::shared_ptr<Device> createOffline(std::shared_ptr<DeviceConfiguration> config);

    // Reports every packet still waiting as not sent.
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::shared_ptr<DeviceDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<DeviceDelegate> delegate) { delegate_ = std::move(delegate); }

    const std::string& id() const { return id_; }
    const std::string& name() const { return name_; }
    DeviceType type() const { return type_; }
    const std::set<std::string>& incomingCapabilities() const { return incomingCapabilities_; }
    const std::set<std::string>& outgoingCapabilities() const { return outgoingCapabilities_; }
    const std::shared_ptr<DeviceConfiguration>& config() const { return config_; }
    bool isReachable() const { return isReachable_; }
    const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
    const std::vector<std::shared_ptr<Connection>>& lingeringConnections() const { return lingeringConnections_; }
    const std::vector<std::shared_ptr<DeviceDataPacketHandler>>& packetHandlers() const { return packetHandlers_; }
    std::size_t pendingPacketCount() const { return pendingPackets_.size(); }
    std::size_t pendingPacketBytes() const { return pendingBytes_; }

    std::optional<Certificate> peerCertificate() const;
    std::optional<Identity> hostCertificate() const;
    std::optional<std::string> verificationCode() const;
    std::optional<std::uint64_t> protocolVersion() const;
    std::set<LinkTransportKind> activeTransports() const;
    // "<Device:" id ":" name ">"
    std::string description() const;

    void addConnection(const std::shared_ptr<Connection>& connection);
    void addDataPacketHandler(std::shared_ptr<DeviceDataPacketHandler> handler);
    void addDataPacketHandlers(const std::vector<std::shared_ptr<DeviceDataPacketHandler>>& handlers);
    // Removes the first entry that is this object; nothing when there is none.
    void removeDataPacketHandler(const DeviceDataPacketHandler* handler);
    std::vector<ServiceAction> serviceActions();
    void closeAllConnections();

    // Sends over the best paired link. The completion runs exactly once: (false, false) when
    // no link takes the packet, else with the outcome of the link that wrote it.
    void send(const DataPacket& packet, Completion completion = nullptr);
    // Reports every waiting packet as not sent, oldest first.
    void discardPendingPackets();

    // ConnectionDelegate
    void connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, LinkState state) override;
    void connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                 bool uploadedPayload) override;
    void connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) override;
    void connectionCapacityChanged(const std::shared_ptr<Connection>& connection) override;

    // ConnectionPairingDelegate
    void connectionReceivedPairingRequest(std::shared_ptr<Connection> connection, PairingRequest request) override;
    void connectionPairingFailed(std::shared_ptr<Connection> connection, PairingFailure failure) override;
    void connectionPairingStatusChanged(std::shared_ptr<Connection> connection, PairingStatus status) override;

    // Pairable
    PairingStatus pairingStatus() const override { return pairingStatus_; }
    void requestPairing() override;
    void acceptPairing() override;
    void declinePairing() override;
    void unpair() override;
    void updatePairingStatus(PairingStatus globalStatus) override;

    std::shared_ptr<ConnectionPairingDelegate> pairingDelegate() const { return pairingDelegate_; }
    void setPairingDelegate(std::shared_ptr<ConnectionPairingDelegate> delegate) {
        pairingDelegate_ = std::move(delegate);
    }

private:
    struct PendingDataPacket {
        std::uint64_t sequence;  // order of the first send, kept across retries
        DataPacket packet;
        Completion completionHandler;
        std::size_t bytes = 0;  // its line
    };

    explicit Device(std::shared_ptr<DeviceConfiguration> config);

    void setPairingStatus(PairingStatus status);
    void setReachable(bool reachable);
    PairingStatus combinedPairingStatus() const;
    void recomputePairingStatus();
    // Makes the device Paired when `link` paired (it may have closed since) and the pairing has
    // not ended on it; false, changing nothing, otherwise.
    bool keepPairingOf(const Connection& link);
    std::vector<std::shared_ptr<Connection>> candidateLinks(const DataPacket& packet) const;
    // True when a link took the packet; otherwise nothing ran.
    bool sendOverBestLink(const PendingDataPacket& entry, bool& hadCandidate);
    void sendPendingPackets();
    // Puts packets back in the queue by their first send order, within the queue's bounds.
    void enqueue(std::vector<PendingDataPacket> entries);
    // Drops the newest waiting packets until the queue is within its bounds.
    void trimPendingPackets();
    // Of two links of the same kind, the one that gives way, and whether both hosts dialled at once.
    struct Replacement {
        std::shared_ptr<Connection> link;
        bool simultaneous;
    };
    Replacement linkToReplace(const std::shared_ptr<Connection>& older, const std::shared_ptr<Connection>& newer) const;
    void reclaimUnsentPackets(const std::shared_ptr<Connection>& connection);
    bool isOpenWithHandler(const Connection& connection) const;

    std::weak_ptr<DeviceDelegate> delegate_;
    std::string id_;
    std::string name_;
    DeviceType type_ = DeviceType::Unknown;
    std::set<std::string> incomingCapabilities_;
    std::set<std::string> outgoingCapabilities_;
    std::shared_ptr<DeviceConfiguration> config_;
    bool isReachable_ = false;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::shared_ptr<Connection>> lingeringConnections_;
    std::vector<std::shared_ptr<DeviceDataPacketHandler>> packetHandlers_;
    std::deque<PendingDataPacket> pendingPackets_;  // oldest first
    std::size_t pendingBytes_ = 0;
    // When each live link joined, on the main queue's clock.
    std::map<const Connection*, std::chrono::steady_clock::time_point> linkedAt_;
    std::uint64_t nextSequence_ = 1;
    bool flushing_ = false;
    std::shared_ptr<ConnectionPairingDelegate> pairingDelegate_;
    std::weak_ptr<Connection> requestingConnection_;  // where the peer's last request came in
    bool requestShown_ = false;  // a request of the peer went to the delegate and is still pending
    std::optional<std::chrono::steady_clock::time_point> requestEndedAt_;  // the last shown one ended unpaired
    PairingStatus pairingStatus_ = PairingStatus::Unpaired;
};

}  // namespace orbilane
