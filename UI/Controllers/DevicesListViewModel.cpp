#include "UI/Controllers/DevicesListViewModel.h"

#include "Core/Lan/ConnectionProvider.h"
#include "Core/Link/Connection.h"
#include "Core/Utils/NetworkUtils.h"
#include "Platform/Log.h"
#include "Platform/MainQueue.h"
#include "Platform/NotificationCenter.h"
#include "UI/Controllers/PairingWindowController.h"

#include <QPointer>

namespace orbilane {

void announceThisHost() {
    NotificationCenter::defaultCenter().post(ConnectionProvider::broadcastAnnouncementNotification);
}

DevicesListViewModel::Sweep DevicesListViewModel::defaultSweep() {
    return [] { NetworkUtils::pingLocalNetwork(); };
}

DevicesListViewModel::DevicesListViewModel(std::weak_ptr<DeviceDataSource> deviceDataSource,
                                           std::weak_ptr<DeviceManager> deviceManager, Sweep sweep, QObject* parent)
    : QObject(parent),
      deviceDataSource_(std::move(deviceDataSource)),
      deviceManager_(std::move(deviceManager)),
      sweep_(std::move(sweep)) {
    reloadDevices();
}

void DevicesListViewModel::setShowingDeviceInfo(std::optional<IdentifiableDevice> device) {
    showingDeviceInfo_ = std::move(device);
    emit showingDeviceInfoChanged();
}

void DevicesListViewModel::reloadDevices() {
    auto source = deviceDataSource_.lock();
    if (!source) return;
    std::vector<std::shared_ptr<Device>> list = source->pairedReachableDevices();
    for (auto& device : source->pairedDevices()) {
        if (!device->isReachable()) list.push_back(std::move(device));
    }
    for (auto& device : source->unpairedDevices()) list.push_back(std::move(device));
    for (auto& device : source->unavailableDevices()) list.push_back(std::move(device));
    devices_ = std::move(list);
    emit devicesChanged();
}

void DevicesListViewModel::refresh() {
    announceThisHost();
    reloadDevices();
}

void DevicesListViewModel::forceReconnect() {
    auto manager = deviceManager_.lock();
    if (!manager) return;
    manager->closeAllConnections();
    auto queue = MainQueue::main();
    if (!queue) return;
    Logger::ui().notice("Force reconnect: links closed, rediscovering in {} s", reconnectDelay.count());
    // The follow-up outlives the model: the sweep and the announcement happen regardless.
    queue->postAfter(reconnectDelay, [weak = QPointer<DevicesListViewModel>(this), sweep = sweep_] {
        if (sweep) sweep();
        announceThisHost();
        if (weak && weak->deviceDataSource()) weak->reloadDevices();
    });
}

void pairDevice(const std::shared_ptr<Device>& device) {
    if (!device) return;
    // What requestPairing() is about to do, read from the links it looks at.
    std::optional<PairingStatus> first;
    for (const auto& link : device->connections()) {
        const auto status = link->pairingStatus();
        if (status == PairingStatus::Unpaired) continue;
        first = status;
        break;
    }
    if (device->connections().empty()) {
        Logger::ui().notice("Pair: {} has no open link; nothing to pair over", device->id());
        return;
    }
    device->requestPairing();
    if (!first) {
        PairingWindowController::show(device, PairingState::outgoingRequest);
        return;
    }
    switch (*first) {
        case PairingStatus::RequestedByPeer:
            // The peer's own request was accepted: pairing is done, nothing left to wait for.
            PairingWindowController::show(device, PairingState::success);
            return;
        case PairingStatus::Requested:
            // Our request is already out; a window that shows it stays as it is.
            if (PairingWindowController::state(device->id()) != PairingState::outgoingRequest) {
                PairingWindowController::show(device, PairingState::outgoingRequest);
            }
            return;
        case PairingStatus::Paired:
        case PairingStatus::Unpaired:
            Logger::ui().notice("Pair: {} is already paired; nothing to do", device->id());
            return;
    }
}

void unpairDevice(const std::shared_ptr<Device>& device) {
    if (!device) return;
    // A copy: ending a pairing may close or drop links while we walk them.
    const auto links = device->connections();
    for (const auto& link : links) {
        // A link without a pairing handler reports Unpaired and is left alone.
        if (link->state() != Connection::State::Open) continue;
        switch (link->pairingStatus()) {
            case PairingStatus::Unpaired: break;
            case PairingStatus::Requested: link->unpair(); break;
            case PairingStatus::RequestedByPeer: link->declinePairing(); break;
            case PairingStatus::Paired: link->unpair(); break;
        }
    }
    device->updatePairingStatus(PairingStatus::Unpaired);
}

}  // namespace orbilane
