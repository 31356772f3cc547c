#include "Core/Devices/Device.h"
#include "Core/Link/Connection.h"

#include "Core/Devices/Service.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <algorithm>

namespace orbilane {

namespace {

const Logger& log() { return Logger::device(); }

// The completion a device hands to a link. It carries the packet's place in the device's send
// order, so that a packet the link hands back unsent is retried in that order.
struct SequencedCompletion {
    std::uint64_t sequence;
    Connection::Completion inner;

    void operator()(bool packetSent, bool payloadSent) const {
        if (inner) inner(packetSent, payloadSent);
    }
};

PairingStatus linkStatus(const Connection& link) {
    // Not Open or without handler counts as unpaired.
    return link.pairingStatus();
}

bool isOpen(const Connection& link) { return link.state() == Connection::State::Open; }

std::chrono::steady_clock::time_point now() {
    auto queue = MainQueue::main();
    return queue ? queue->now() : std::chrono::steady_clock::now();
}

}  // namespace

const char* toString(DeviceError error) {
    switch (error) {
        case DeviceError::InvalidConnection: return "DeviceError.InvalidConnection";
    }
    return "DeviceError";
}

std::string describe(const DeviceCreationError& error) {
    if (const auto* device = std::get_if<DeviceError>(&error)) return toString(*device);
    return toString(std::get<DataPacket::IdentityError>(error));
}

// MARK: - Creation

Device::Device(std::shared_ptr<DeviceConfiguration> config) : config_(std::move(config)) {
    id_ = config_->deviceId();
    pairingStatus_ = config_->isPaired() ? PairingStatus::Paired : PairingStatus::Unpaired;
}

Result<std::shared_ptr<Device>, DeviceCreationError> Device::create(const std::shared_ptr<Connection>& connection,
                                                                    std::shared_ptr<DeviceConfiguration> config) {
    if (!connection || !config || connection->state() != Connection::State::Open) {
        return unexpected(DeviceCreationError(DeviceError::InvalidConnection));
    }
    const auto identity = connection->identity();
    if (!identity) return unexpected(DeviceCreationError(DeviceError::InvalidConnection));

    auto id = identity->getDeviceId();
    if (!id) return unexpected(DeviceCreationError(id.error()));
    auto name = identity->getDeviceName();
    if (!name) return unexpected(DeviceCreationError(name.error()));
    auto typeText = identity->getDeviceType();
    if (!typeText) return unexpected(DeviceCreationError(typeText.error()));
    auto incoming = identity->getIncomingCapabilities();
    if (!incoming) return unexpected(DeviceCreationError(incoming.error()));
    auto outgoing = identity->getOutgoingCapabilities();
    if (!outgoing) return unexpected(DeviceCreationError(outgoing.error()));

    std::shared_ptr<Device> device(new Device(std::move(config)));
    device->id_ = id.value();
    device->name_ = name.value();
    device->type_ = deviceTypeFromString(typeText.value()).value_or(DeviceType::Unknown);
    device->incomingCapabilities_ = std::move(incoming.value());
    device->outgoingCapabilities_ = std::move(outgoing.value());
    device->addConnection(connection);
    device->config_->setName(device->name_);
    device->config_->setType(device->type_);
    return device;
}

std::shared_ptr<Device> Device::createOffline(std::shared_ptr<DeviceConfiguration> config) {
    std::shared_ptr<Device> device(new Device(std::move(config)));
    device->name_ = device->config_->name();
    device->type_ = device->config_->type();
    return device;
}

Device::~Device() { discardPendingPackets(); }

// MARK: - Properties

std::optional<Certificate> Device::peerCertificate() const {
    if (!connections_.empty()) {
        if (auto certificate = connections_.front()->peerCertificate()) return certificate;
    }
    return config_->certificate();
}

std::optional<Identity> Device::hostCertificate() const { return config_->hostCertificate(); }

std::optional<std::string> Device::verificationCode() const {
    if (connections_.empty()) return std::nullopt;
    return connections_.front()->verificationCode();
}

std::optional<std::uint64_t> Device::protocolVersion() const {
    if (connections_.empty()) return std::nullopt;
    return connections_.front()->peerProtocolVersion();
}

std::set<Connection::TransportKind> Device::activeTransports() const {
    std::set<Connection::TransportKind> kinds;
    for (const auto& link : connections_) kinds.insert(link->transportKind());
    return kinds;
}

// The peer chose its name and id; they reach every log line about the device.
std::string Device::description() const { return "<Device:" + peerText(id_) + ":" + peerText(name_) + ">"; }

void Device::setPairingStatus(PairingStatus status) {
    if (pairingStatus_ == status) return;
    pairingStatus_ = status;
    if (status != PairingStatus::RequestedByPeer) requestShown_ = false;
    if (auto delegate = this->delegate()) delegate->deviceDidChangePairingStatus(shared_from_this(), status);
}

void Device::setReachable(bool reachable) {
    if (isReachable_ == reachable) return;
    isReachable_ = reachable;
    if (auto delegate = this->delegate()) delegate->deviceDidChangeReachabilityStatus(shared_from_this(), reachable);
}

// MARK: - Links

void Device::addConnection(const std::shared_ptr<Connection>& connection) {
    // A link handed over twice must not be counted twice: its one Closed notice would leave a
    // dead copy behind and the device reachable without a link.
    if (std::find(connections_.begin(), connections_.end(), connection) != connections_.end() ||
        std::find(lingeringConnections_.begin(), lingeringConnections_.end(), connection) !=
            lingeringConnections_.end()) {
        log().debug("Ignoring {} handed over again", connection->description());
        return;
    }
    auto self = shared_from_this();
    connection->setDelegate(std::weak_ptr<ConnectionDelegate>(std::static_pointer_cast<ConnectionDelegate>(self)));
    connection->setPairingDelegate(
        std::weak_ptr<ConnectionPairingDelegate>(std::static_pointer_cast<ConnectionPairingDelegate>(self)));
    connections_.push_back(connection);
    linkedAt_[connection.get()] = now();

    // At most one older link of the same kind gives way: as a rule the older one.
    const auto older = std::find_if(connections_.begin(), connections_.end(), [&](const auto& link) {
        return link != connection && link->transportKind() == connection->transportKind();
    });
    if (older != connections_.end()) {
        const auto [replaced, simultaneous] = linkToReplace(*older, connection);
        connections_.erase(std::find(connections_.begin(), connections_.end(), replaced));
        linkedAt_.erase(replaced.get());
        lingeringConnections_.push_back(replaced);
        if (!simultaneous) {
            replaced->closeAfterWriting();
        } else if (auto queue = MainQueue::main()) {
            // The other host gives up the same link, but may not have the one both keep Open
            // yet: closed now, that would leave it without a link for a moment.
            queue->postAfter(simultaneousDialGrace, [link = std::weak_ptr<Connection>(replaced)] {
                if (auto closing = link.lock()) closing->closeAfterWriting();
            });
        }
    }

    recomputePairingStatus();
    setReachable(true);
    if (auto delegate = this->delegate()) delegate->deviceActiveTransportsChanged(self);
    // Packets that waited for a link go out now, not at some unrelated later event.
    sendPendingPackets();
}

Device::Replacement Device::linkToReplace(const std::shared_ptr<Connection>& older,
                                          const std::shared_ptr<Connection>& newer) const {
    // The newer link usually means the older one is stale (the peer came back). But when both
    // hosts dialled each other at once, each holds both links, in either order: keeping the
    // newer, each might close the one the other keeps. Both keep the link the larger id dialled.
    const auto found = linkedAt_.find(older.get());
    if (found == linkedAt_.end() || now() - found->second >= simultaneousDialWindow) return {older, false};
    const auto olderDialler = older->diallerId();
    const auto newerDialler = newer->diallerId();
    if (!olderDialler || !newerDialler || *olderDialler == *newerDialler) return {older, false};
    if (*olderDialler < *newerDialler) return {older, true};
    log().info("{} and this host dialled each other at once: keeping the link {} dialled, closing the other",
               description(), peerText(*olderDialler));
    return {newer, true};
}

void Device::closeAllConnections() {
    const auto links = connections_;
    for (const auto& link : links) link->close();
}

void Device::addDataPacketHandler(std::shared_ptr<DeviceDataPacketHandler> handler) {
    packetHandlers_.push_back(std::move(handler));
}

void Device::addDataPacketHandlers(const std::vector<std::shared_ptr<DeviceDataPacketHandler>>& handlers) {
    packetHandlers_.insert(packetHandlers_.end(), handlers.begin(), handlers.end());
}

void Device::removeDataPacketHandler(const DeviceDataPacketHandler* handler) {
    const auto found = std::find_if(packetHandlers_.begin(), packetHandlers_.end(),
                                    [&](const auto& candidate) { return candidate.get() == handler; });
    if (found != packetHandlers_.end()) packetHandlers_.erase(found);
}

std::vector<ServiceAction> Device::serviceActions() {
    if (pairingStatus_ != PairingStatus::Paired) return {};
    auto delegate = this->delegate();
    if (!delegate) return {};
    return delegate->serviceActions(shared_from_this());
}

// MARK: - ConnectionDelegate

void Device::connectionDidSwitchToState(const std::shared_ptr<Connection>& connection, Connection::State state) {
    log().debug("connection(<{}> didSwitchToState:<{}>)", connection->description(), toString(state));
    switch (state) {
        case Connection::State::Initializing: return;
        case Connection::State::Open:
            log().debug("Ignoring late .Open notification for {}", connection->description());
            return;
        case Connection::State::Closed: break;
    }
    auto self = shared_from_this();
    if (auto live = std::find(connections_.begin(), connections_.end(), connection); live != connections_.end()) {
        // A peer that leaves the moment our {"pair": true} reaches it closes the link before
        // the link's pairing report is on the main queue, and once we let the link go nothing
        // holds it: that report never comes. The pairing the link made is kept now, while the
        // device is reachable, so the device manager hears of it and keeps the device as paired.
        if (pairingStatus_ != PairingStatus::Paired) keepPairingOf(*connection);
        connections_.erase(live);
        linkedAt_.erase(connection.get());
        reclaimUnsentPackets(connection);
        setReachable(!connections_.empty());
        if (auto delegate = this->delegate()) delegate->deviceActiveTransportsChanged(self);
        return;
    }
    if (auto lingering = std::find(lingeringConnections_.begin(), lingeringConnections_.end(), connection);
        lingering != lingeringConnections_.end()) {
        if (connection->hasActiveUploadTasks()) {
            log().debug("Device: keeping closed lingering connection for active uploads");
            return;
        }
        lingeringConnections_.erase(lingering);
        reclaimUnsentPackets(connection);
    }
}

void Device::connectionDidSendPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet,
                                     bool uploadedPayload) {
    const auto handlers = packetHandlers_;
    for (const auto& handler : handlers) {
        if (auto* delegate = dynamic_cast<ConnectionDelegate*>(handler.get())) {
            delegate->connectionDidSendPacket(connection, packet, uploadedPayload);
        }
    }
    // A lingering link goes once it is closed and its uploads are over. Not before it is
    // closed: until then the peer may still send on it, and what it sends must find the link.
    auto lingering = std::find(lingeringConnections_.begin(), lingeringConnections_.end(), connection);
    if (lingering != lingeringConnections_.end() && connection->state() == Connection::State::Closed &&
        !connection->hasActiveUploadTasks()) {
        log().debug("Device: lingering connection uploads complete, removing");
        lingeringConnections_.erase(lingering);
        reclaimUnsentPackets(connection);
    }
}

void Device::connectionDidReadPacket(const std::shared_ptr<Connection>& connection, const DataPacket& packet) {
    auto self = shared_from_this();
    const auto handlers = packetHandlers_;
    for (const auto& handler : handlers) {
        if (handler->handleDataPacket(packet, self, connection)) return;
    }
}

void Device::connectionCapacityChanged(const std::shared_ptr<Connection>&) { sendPendingPackets(); }

// MARK: - Sending

std::vector<std::shared_ptr<Connection>> Device::candidateLinks(const DataPacket& packet) const {
    std::vector<std::shared_ptr<Connection>> candidates;
    const bool needsPayload = packet.hasPayload();
    for (const auto& link : connections_) {
        if (!isOpen(*link) || linkStatus(*link) != PairingStatus::Paired) continue;
        if (needsPayload && !link->supportsPayloads()) continue;
        candidates.push_back(link);
    }
    // Highest priority first; the earlier link wins a tie.
    std::stable_sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return a->transportPriority() > b->transportPriority();
    });
    return candidates;
}

bool Device::sendOverBestLink(const PendingDataPacket& entry, bool& hadCandidate) {
    const auto candidates = candidateLinks(entry.packet);
    hadCandidate = !candidates.empty();
    for (const auto& link : candidates) {
        if (link->send(entry.packet, SequencedCompletion{entry.sequence, entry.completionHandler})) return true;
        // Refused by the link's policy (the relay's): the next best link may take it.
        log().debug("{} refused packet {} of {}", link->description(), entry.packet.type, description());
    }
    return false;
}

void Device::send(const DataPacket& packet, Completion completion) {
    // Packets already waiting go first, so nothing overtakes them.
    if (!pendingPackets_.empty()) sendPendingPackets();
    PendingDataPacket entry{nextSequence_++, packet, std::move(completion)};
    bool hadCandidate = false;
    if (sendOverBestLink(entry, hadCandidate)) return;
    if (hadCandidate) log().debug("No link of {} takes packet type {}", description(), packet.type);
    if (entry.completionHandler) entry.completionHandler(false, false);
}

void Device::sendPendingPackets() {
    if (flushing_) return;  // a completion or delegate call re-entered; the running flush goes on
    flushing_ = true;
    while (!pendingPackets_.empty()) {
        PendingDataPacket entry = std::move(pendingPackets_.front());
        pendingPackets_.pop_front();
        pendingBytes_ -= entry.bytes;
        bool hadCandidate = false;
        if (sendOverBestLink(entry, hadCandidate)) continue;
        if (!hadCandidate) {
            // No link for it now: wait, and keep everything behind it in order.
            pendingBytes_ += entry.bytes;
            pendingPackets_.push_front(std::move(entry));
            break;
        }
        // Every link refused it: report it once and never send it later.
        log().debug("No link of {} takes queued packet type {}", description(), entry.packet.type);
        if (entry.completionHandler) entry.completionHandler(false, false);
    }
    flushing_ = false;
}

void Device::enqueue(std::vector<PendingDataPacket> entries) {
    // Merged in by sequence, in one pass: a link may hand back many packets at once.
    const auto bySequence = [](const PendingDataPacket& a, const PendingDataPacket& b) { return a.sequence < b.sequence; };
    std::stable_sort(entries.begin(), entries.end(), bySequence);
    for (const auto& entry : entries) pendingBytes_ += entry.bytes;
    std::deque<PendingDataPacket> merged;
    std::merge(std::make_move_iterator(pendingPackets_.begin()), std::make_move_iterator(pendingPackets_.end()),
               std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()),
               std::back_inserter(merged), bySequence);
    pendingPackets_ = std::move(merged);
    trimPendingPackets();
}

void Device::trimPendingPackets() {
    std::vector<PendingDataPacket> dropped;
    while (!pendingPackets_.empty() &&
           (pendingPackets_.size() > maxPendingPackets || pendingBytes_ > maxPendingBytes)) {
        pendingBytes_ -= pendingPackets_.back().bytes;
        dropped.push_back(std::move(pendingPackets_.back()));
        pendingPackets_.pop_back();
    }
    if (dropped.empty()) return;
    log().error("{} keeps no more than {} packets ({} bytes) waiting for a link: dropping the newest {}",
                description(), maxPendingPackets, maxPendingBytes, dropped.size());
    // Oldest first, as every other report of packets not sent.
    for (auto entry = dropped.rbegin(); entry != dropped.rend(); ++entry) {
        if (entry->completionHandler) entry->completionHandler(false, false);
    }
}

void Device::reclaimUnsentPackets(const std::shared_ptr<Connection>& connection) {
    std::vector<PendingDataPacket> entries;
    for (auto& unsent : connection->reclaimUnsentPackets()) {
        std::size_t bytes = unsent.bytes;
        if (bytes == 0) {
            auto line = unsent.data.serialize();
            bytes = line ? line->size() : 0;
        }
        if (const auto* sequenced = unsent.completionHandler.target<SequencedCompletion>()) {
            entries.push_back({sequenced->sequence, std::move(unsent.data), sequenced->inner, bytes});
        } else {
            // Not sent through this device (a link's own packet): after everything else.
            entries.push_back({nextSequence_++, std::move(unsent.data), std::move(unsent.completionHandler), bytes});
        }
    }
    enqueue(std::move(entries));
    sendPendingPackets();
}

void Device::discardPendingPackets() {
    auto entries = std::move(pendingPackets_);
    pendingPackets_.clear();
    pendingBytes_ = 0;
    for (auto& entry : entries) {
        if (entry.completionHandler) entry.completionHandler(false, false);
    }
}

// MARK: - Pairing

PairingStatus Device::combinedPairingStatus() const {
    if (connections_.empty()) return config_->isPaired() ? PairingStatus::Paired : PairingStatus::Unpaired;
    std::optional<PairingStatus> pending;
    for (const auto& link : connections_) {
        const PairingStatus status = linkStatus(*link);
        if (status == PairingStatus::Paired) return PairingStatus::Paired;
        if (!pending && isPending(status)) pending = status;
    }
    return pending.value_or(PairingStatus::Unpaired);
}

void Device::recomputePairingStatus() {
    PairingStatus status = combinedPairingStatus();
    // All links share one certificate: when the peer unpaired on one link, that link removed
    // it, and no other link may stay Paired without it. The whole device follows.
    if (status == PairingStatus::Paired && !connections_.empty() && !config_->certificate()) {
        log().debug("{} has no stored certificate; unpairing every link", description());
        status = PairingStatus::Unpaired;
    }
    updatePairingStatus(status);
}

void Device::updatePairingStatus(PairingStatus globalStatus) {
    auto self = shared_from_this();
    const auto links = connections_;
    // A link that has closed and is not yet gone has nothing left to change.
    for (const auto& link : links) {
        if (isOpen(*link)) link->updatePairingStatus(globalStatus);
    }
    config_->setIsPaired(globalStatus == PairingStatus::Paired);
    if (globalStatus != PairingStatus::Paired) config_->setCertificate(std::nullopt);
    const bool becamePaired = pairingStatus_ != PairingStatus::Paired && globalStatus == PairingStatus::Paired;
    setPairingStatus(globalStatus);
    if (becamePaired) sendPendingPackets();
}

void Device::requestPairing() {
    if (connections_.empty()) return;
    for (const auto& link : connections_) {
        const PairingStatus status = linkStatus(*link);
        if (status == PairingStatus::Unpaired) continue;
        if (status == PairingStatus::RequestedByPeer) link->acceptPairing();
        return;
    }
    connections_.front()->requestPairing();
}

void Device::acceptPairing() {
    if (connections_.empty()) {
        log().error("acceptPairing: no connection found for pairing");
        return;
    }
    // The answer goes where the peer asked: the other links only show the request because the
    // device's status was pushed to them.
    if (auto asked = requestingConnection_.lock();
        asked && std::find(connections_.begin(), connections_.end(), asked) != connections_.end() &&
        linkStatus(*asked) == PairingStatus::RequestedByPeer) {
        log().debug("acceptPairing: accepting pairing on connection");
        asked->acceptPairing();
        return;
    }
    for (const auto& link : connections_) {
        const PairingStatus status = linkStatus(*link);
        if (status == PairingStatus::Unpaired) continue;
        if (status == PairingStatus::RequestedByPeer) {
            log().debug("acceptPairing: accepting pairing on connection");
            link->acceptPairing();
        } else {
            log().error("acceptPairing: no connection found for pairing");
        }
        return;
    }
    log().error("acceptPairing: connection status is {}, expected RequestedByPeer",
                toString(linkStatus(*connections_.front())));
}

void Device::declinePairing() {
    const auto links = connections_;
    for (const auto& link : links) {
        switch (linkStatus(*link)) {
            case PairingStatus::RequestedByPeer: link->declinePairing(); break;
            case PairingStatus::Requested:
            case PairingStatus::Paired: link->unpair(); break;
            case PairingStatus::Unpaired: break;
        }
    }
}

void Device::unpair() {
    declinePairing();
    updatePairingStatus(PairingStatus::Unpaired);
}

// MARK: - ConnectionPairingDelegate

void Device::connectionReceivedPairingRequest(std::shared_ptr<Connection> connection, PairingRequest request) {
    log().debug("Connection received pairing request from {}", connection->peerAddress().description());
    auto self = shared_from_this();
    // One request of a peer is shown at a time, and none right after one ended unpaired: a
    // peer that asks and withdraws over and over, on one link or many, gets no more.
    if (requestShown_ && pairingStatus_ == PairingStatus::RequestedByPeer) {
        log().notice("Ignoring a pairing request of {}: one is shown already", description());
        recomputePairingStatus();
        return;
    }
    if (requestEndedAt_ && now() - *requestEndedAt_ < pairingRequestHoldOff) {
        log().notice("Ignoring a pairing request of {}: the last one ended less than {} ms ago", description(),
                     pairingRequestHoldOff.count());
        connection->declinePairing();
        return;
    }
    requestingConnection_ = connection;
    recomputePairingStatus();
    requestShown_ = true;
    if (auto delegate = this->delegate()) delegate->deviceDidReceivePairingRequest(self, request);
}

void Device::connectionPairingFailed(std::shared_ptr<Connection>, PairingFailure failure) {
    log().debug("Connection pairing failed: {}", orbilane::describe(failure));
    if (auto delegate = this->delegate()) delegate->devicePairingFailed(shared_from_this(), failure);
}

void Device::connectionPairingStatusChanged(std::shared_ptr<Connection> connection, PairingStatus status) {
    auto self = shared_from_this();
    // The shown request ended unpaired on its link: withdrawn, declined or timed out (a lost
    // link is no answer, and a peer back on a new link may ask again at once).
    if (requestShown_ && status == PairingStatus::Unpaired && connection == requestingConnection_.lock()) {
        requestEndedAt_ = now();
    }
    if (status == PairingStatus::Paired && keepPairingOf(*connection)) return;
    recomputePairingStatus();
}

bool Device::keepPairingOf(const Connection& link) {
    // The link paired (the peer has our {"pair": true}, or we have its), and may have closed
    // since: a closed link counts as unpaired, but the pairing it made holds and is saved,
    // unless it has ended on that link meanwhile.
    if (link.lastPairingStatus() != PairingStatus::Paired || !config_->certificate()) return false;
    updatePairingStatus(PairingStatus::Paired);
    return true;
}

}  // namespace orbilane
