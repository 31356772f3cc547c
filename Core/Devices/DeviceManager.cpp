#include "Core/Devices/DeviceManager.h"

#include "Core/Utils/Timer.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"

#include <chrono>

namespace orbilane {

namespace {

const Logger& log() { return Logger::device(); }

void postToMain(std::function<void()> fn) {
    if (auto queue = MainQueue::main()) {
        queue->post(std::move(fn));
    } else {
        log().fault("DeviceManager: no main queue");
    }
}

}  // namespace

std::shared_ptr<DeviceManager> DeviceManager::create(std::shared_ptr<DeviceManagerConfiguration> config,
                                                     std::shared_ptr<ServiceManager> serviceManager) {
    return std::shared_ptr<DeviceManager>(new DeviceManager(std::move(config), std::move(serviceManager)));
}

DeviceManager::DeviceManager(std::shared_ptr<DeviceManagerConfiguration> config,
                             std::shared_ptr<ServiceManager> serviceManager)
    : config_(std::move(config)), serviceManager_(std::move(serviceManager)) {}

// MARK: - Lists

std::vector<std::shared_ptr<Device>> DeviceManager::unpairedDevices() const {
    std::vector<std::shared_ptr<Device>> result;
    for (const auto& [id, device] : devices_) {
        if (device->pairingStatus() != PairingStatus::Paired) result.push_back(device);
    }
    return result;
}

std::vector<std::shared_ptr<Device>> DeviceManager::pairedDevices() const {
    std::vector<std::shared_ptr<Device>> result;
    for (const auto& [id, device] : devices_) {
        if (device->pairingStatus() == PairingStatus::Paired) result.push_back(device);
    }
    return result;
}

std::vector<std::shared_ptr<Device>> DeviceManager::pairedReachableDevices() const {
    std::vector<std::shared_ptr<Device>> result;
    for (const auto& [id, device] : devices_) {
        if (device->isReachable() && device->pairingStatus() == PairingStatus::Paired) result.push_back(device);
    }
    return result;
}

std::vector<std::shared_ptr<Device>> DeviceManager::unavailableDevices() const {
    std::vector<std::shared_ptr<Device>> result;
    auto self = std::const_pointer_cast<DeviceManager>(shared_from_this());
    for (const auto& record : config_->knownDeviceConfigs()) {
        if (devices_.count(record->deviceId()) || !record->isPaired()) continue;
        auto device = Device::createOffline(record);
        device->setDelegate(std::weak_ptr<DeviceDelegate>(std::static_pointer_cast<DeviceDelegate>(self)));
        result.push_back(std::move(device));
    }
    return result;
}

std::shared_ptr<Device> DeviceManager::device(const std::string& deviceId) const {
    const auto found = devices_.find(deviceId);
    return found == devices_.end() ? nullptr : found->second;
}

// MARK: - Services

std::vector<std::shared_ptr<DeviceDataPacketHandler>> DeviceManager::handlerChain(const Device& device) const {
    std::vector<std::shared_ptr<DeviceDataPacketHandler>> chain;
    for (const auto& service : serviceManager_->servicesSupportingIncomingCapabilities(device.outgoingCapabilities())) {
        if (serviceManager_->isEnabled(*service, device.id())) chain.push_back(service);
    }
    return chain;
}

void DeviceManager::cleanupAllServices(const std::shared_ptr<Device>& device) { serviceManager_->cleanup(device); }

std::vector<ServiceAction> DeviceManager::serviceActions(const std::shared_ptr<Device>& device) {
    if (device->pairingStatus() != PairingStatus::Paired) return {};
    std::vector<ServiceAction> actions;
    for (const auto& service : serviceManager_->servicesSupportingOutgoingCapabilities(device->incomingCapabilities())) {
        if (!serviceManager_->isEnabled(*service, device->id())) continue;
        auto offered = service->actions(device);
        actions.insert(actions.end(), offered.begin(), offered.end());
    }
    return actions;
}

void DeviceManager::reloadServices(const std::shared_ptr<Device>& device) {
    if (device->pairingStatus() != PairingStatus::Paired || !device->isReachable()) return;
    for (const auto& service : serviceManager_->services()) device->removeDataPacketHandler(service.get());
    device->addDataPacketHandlers(handlerChain(*device));
    serviceManager_->setup(device);
    if (auto delegate = this->delegate()) delegate->deviceManagerDidChangeDeviceState(*this, device);
}

void DeviceManager::closeAllConnections() {
    std::vector<std::shared_ptr<Connection>> links;
    for (const auto& [id, device] : devices_) links.insert(links.end(), device->connections().begin(),
                                                           device->connections().end());
    for (const auto& link : links) link->close();
}

// MARK: - Link intake

bool DeviceManager::isNewConnectionNeeded(const ConnectionProvider&, const std::string& deviceId) {
    if (deviceId == config_->hostDeviceId()) return false;
    std::lock_guard lock(transportsMutex_);
    const auto found = liveTransports_.find(deviceId);
    return found == liveTransports_.end() || !found->second.count(Connection::TransportKind::lan);
}

// The three transports hand over their Open links through one intake.
void DeviceManager::connectionProviderDidCreateConnection(const ConnectionProvider& provider,
                                                          const std::shared_ptr<Connection>& connection) {
    takeConnection(provider.description(), connection);
}

void DeviceManager::bleConnectionProviderDidCreateConnection(const BleConnectionProvider& provider,
                                                             const std::shared_ptr<Connection>& connection) {
    takeConnection(provider.description(), connection);
}

void DeviceManager::relayConnectionProviderDidCreateConnection(const RelayConnectionProvider& provider,
                                                               const std::shared_ptr<Connection>& connection) {
    takeConnection(provider.description(), connection);
}

std::vector<std::string> DeviceManager::relayConnectionProviderDialCandidates(const RelayConnectionProvider&) {
    std::vector<std::string> candidates;
    const auto& videoCapable = Connection::videoCapableTransports();
    for (const auto& record : config_->knownDeviceConfigs()) {
        if (!record->isPaired()) continue;
        const auto device = this->device(record->deviceId());
        bool linked = false;
        if (device) {
            for (const auto& link : device->connections()) linked = linked || videoCapable.count(link->transportKind());
        }
        if (!linked) candidates.push_back(record->deviceId());
    }
    return candidates;
}

void DeviceManager::takeConnection(const std::string& transport, const std::shared_ptr<Connection>& connection) {
    log().debug("{} didCreateConnection:<{}>", transport, connection->description());
    if (const auto state = connection->state(); state != Connection::State::Open) {
        log().error("connectionProvider delivered connection not in Open state ({}) — ignoring", toString(state));
        return;
    }
    const auto identity = connection->identity();
    if (!identity) {
        log().error("connectionProvider delivered connection with nil identity — ignoring");
        return;
    }
    auto deviceId = identity->getDeviceId();
    if (!deviceId) {
        log().error("Error adding new connection: {}", toString(deviceId.error()));
        return;
    }
    const std::string& id = deviceId.value();
    // Records of unpaired devices are kept for the most recently seen only: this one is now.
    config_->recordDeviceSeen(id);

    if (auto existing = device(id)) {
        existing->addConnection(connection);
        return;
    }

    if (auto recent = recentDevices_.find(id); recent != recentDevices_.end()) {
        auto revived = recent->second.device;
        recentDevices_.erase(recent);
        revived->addConnection(connection);
        revived->setDelegate(std::weak_ptr<DeviceDelegate>(std::static_pointer_cast<DeviceDelegate>(shared_from_this())));
        devices_[revived->id()] = revived;
        publishTransports(revived->id(), revived.get());
        deviceDidChangeReachabilityStatus(revived, revived->isReachable());
        return;
    }

    if (auto added = addNewDevice(id, connection); !added) {
        log().error("Error adding new connection: {}", describe(added.error()));
    }
}

Result<void, DeviceCreationError> DeviceManager::addNewDevice(const std::string& deviceId,
                                                              const std::shared_ptr<Connection>& connection) {
    auto created = Device::create(connection, config_->deviceConfig(deviceId));
    if (!created) return unexpected(created.error());
    auto device = created.value();
    device->setDelegate(std::weak_ptr<DeviceDelegate>(std::static_pointer_cast<DeviceDelegate>(shared_from_this())));
    device->addDataPacketHandlers(handlerChain(*device));
    devices_[device->id()] = device;
    publishTransports(device->id(), device.get());
    deviceDidChangeReachabilityStatus(device, device->isReachable());
    return {};
}

void DeviceManager::removeDevice(const std::shared_ptr<Device>& device) {
    device->setDelegate({});
    devices_.erase(device->id());
    publishTransports(device->id(), nullptr);
    const std::uint64_t generation = nextGeneration_++;
    recentDevices_[device->id()] = RecentDeviceInfo{device, generation};
    const double lifetime = std::chrono::duration<double>(recentDeviceLifetime).count();
    Timer::compatScheduledTimer(lifetime, false,
                                [self = shared_from_this(), id = device->id(), generation](Timer&) {
                                    self->expireRecentDevice(id, generation);
                                });
}

void DeviceManager::expireRecentDevice(const std::string& deviceId, std::uint64_t generation) {
    const auto found = recentDevices_.find(deviceId);
    // Revived, or lost again since: a later timer owns the entry.
    if (found == recentDevices_.end() || found->second.generation != generation) return;
    auto device = found->second.device;
    recentDevices_.erase(found);
    cleanupAllServices(device);
}

void DeviceManager::publishTransports(const std::string& deviceId, const Device* device) {
    std::lock_guard lock(transportsMutex_);
    if (device) {
        liveTransports_[deviceId] = device->activeTransports();
    } else {
        liveTransports_.erase(deviceId);
    }
}

// MARK: - DeviceDelegate

void DeviceManager::deviceDidChangeReachabilityStatus(const std::shared_ptr<Device>& device, bool reachable) {
    log().debug("device(<{}> didChangeReachabilityStatus:<{}>)", device->description(), reachable);
    if (device->pairingStatus() == PairingStatus::Paired) {
        if (reachable) {
            serviceManager_->setup(device);
        } else {
            cleanupAllServices(device);
            removeDevice(device);
        }
    } else if (!reachable) {
        removeDevice(device);
    }
    if (auto delegate = this->delegate()) delegate->deviceManagerDidChangeDeviceState(*this, device);
}

void DeviceManager::deviceDidChangePairingStatus(const std::shared_ptr<Device>& device, PairingStatus status) {
    log().debug("device(<{}> didChangePairingStatus:<{}>)", device->description(), toString(status));
    if (device->isReachable()) {
        if (status == PairingStatus::Paired) {
            serviceManager_->setup(device);
        } else {
            cleanupAllServices(device);
        }
    }
    if (status == PairingStatus::Unpaired || status == PairingStatus::Paired) {
        postToMain([presenter = pairingWindows_, id = device->id(), status] {
            auto windows = presenter.lock();
            if (!windows) return;
            if (status == PairingStatus::Paired) {
                windows->updatePairingUI(id, true);
            } else if (auto state = windows->pairingWindowState(id); state && isRequestState(*state)) {
                windows->updatePairingWindowState(id, PairingState::failed);
            }
        });
    }
    if (auto delegate = this->delegate()) delegate->deviceManagerDidChangeDeviceState(*this, device);
}

void DeviceManager::deviceDidReceivePairingRequest(const std::shared_ptr<Device>& device,
                                                   const PairingRequest& request) {
    if (auto delegate = this->delegate()) delegate->deviceManagerDidReceivePairingRequest(*this, request, device);
}

void DeviceManager::devicePairingFailed(const std::shared_ptr<Device>& device, const PairingFailure& failure) {
    log().debug("device(<{}> pairingFailed:<{}>)", device->description(), describe(failure));
    postToMain([presenter = pairingWindows_, id = device->id(), timedOut = isTimedOut(failure)] {
        auto windows = presenter.lock();
        if (!windows || !windows->pairingWindowState(id)) return;
        windows->updatePairingWindowState(id, timedOut ? PairingState::timeout : PairingState::failed);
    });
}

void DeviceManager::deviceActiveTransportsChanged(const std::shared_ptr<Device>& device) {
    if (devices_.count(device->id())) publishTransports(device->id(), device.get());
    if (auto delegate = this->delegate()) delegate->deviceManagerDidChangeDeviceState(*this, device);
}

}  // namespace orbilane
