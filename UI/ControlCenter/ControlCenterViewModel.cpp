#include "UI/ControlCenter/ControlCenterViewModel.h"

#include "Core/Devices/Device.h"

#include <algorithm>
#include <set>

namespace orbilane {

namespace {

MainQueue::Clock::time_point now() {
    auto queue = MainQueue::main();
    return queue ? queue->now() : MainQueue::Clock::now();
}

bool shareAType(const std::set<std::string>& a, const std::set<std::string>& b) {
    return std::any_of(a.begin(), a.end(), [&](const std::string& type) { return b.count(type) > 0; });
}

}  // namespace

ControlCenterViewModel::ControlCenterViewModel(std::weak_ptr<DeviceDataSource> deviceDataSource,
                                               std::weak_ptr<DeviceManager> deviceManager,
                                               std::shared_ptr<ServiceManager> services, QObject* parent)
    : QObject(parent),
      deviceDataSource_(std::move(deviceDataSource)),
      deviceManager_(std::move(deviceManager)),
      services_(std::move(services)),
      lastRefreshed_(now()) {
    refresh();
}

std::shared_ptr<Device> ControlCenterViewModel::selectedDevice() const {
    return selectedDeviceId_ ? device(*selectedDeviceId_) : nullptr;
}

std::shared_ptr<Device> ControlCenterViewModel::device(const std::string& deviceId) const {
    for (const auto& candidate : devices_) {
        if (candidate->id() == deviceId) return candidate;
    }
    return nullptr;
}

void ControlCenterViewModel::refresh() {
    auto source = deviceDataSource_.lock();
    if (!source) return;
    std::vector<std::shared_ptr<Device>> listed;
    const auto append = [&](const std::vector<std::shared_ptr<Device>>& group, bool unreachableOnly) {
        for (const auto& device : group) {
            if (!device || (unreachableOnly && device->isReachable())) continue;
            const bool seen = std::any_of(listed.begin(), listed.end(),
                                          [&](const auto& kept) { return kept->id() == device->id(); });
            if (!seen) listed.push_back(device);
        }
    };
    append(source->pairedReachableDevices(), false);
    append(source->pairedDevices(), true);
    append(source->unpairedDevices(), false);
    append(source->unavailableDevices(), false);
    devices_ = std::move(listed);
    emit devicesChanged();
    lastRefreshed_ = now();
    emit lastRefreshedChanged();
    if (!selectedDeviceId_ || !device(*selectedDeviceId_)) {
        setSelectedDeviceId(devices_.empty() ? std::nullopt : std::optional<std::string>(devices_.front()->id()));
    }
    emit changed();
}

void ControlCenterViewModel::setSelectedDeviceId(std::optional<std::string> deviceId) {
    selectedDeviceId_ = std::move(deviceId);
    emit selectedDeviceIdChanged();
    if (actionPanel_ && (!selectedDeviceId_ || actionPanel_->deviceId != *selectedDeviceId_)) {
        actionPanel_.reset();
        emit actionPanelChanged();
    }
    emit changed();
}

void ControlCenterViewModel::setActionPanel(std::optional<ActionPanel> panel) {
    actionPanel_ = std::move(panel);
    emit actionPanelChanged();
    emit changed();
}

void ControlCenterViewModel::setBrowser(std::optional<BrowserPage> page) {
    browser_ = std::move(page);
    emit browserChanged();
    emit changed();
}

void ControlCenterViewModel::closeBrowser() {
    if (browser_) {
        if (auto* connecting = std::get_if<BrowserPage::Connecting>(&browser_->content)) {
            // Moved out first: the cancel may come back here.
            auto onCancel = std::move(connecting->onCancel);
            connecting->onCancel = nullptr;
            if (onCancel) onCancel();
        }
    }
    setBrowser(std::nullopt);
}

void ControlCenterViewModel::setPlugin(const std::shared_ptr<Service>& service, bool enabled,
                                       const std::shared_ptr<Device>& device) {
    if (!service || !device) return;
    if (services_) services_->setEnabled(enabled, *service, device->id());
    if (auto manager = deviceManager_.lock()) manager->reloadServices(device);
    emit changed();
}

std::vector<ControlCenterViewModel::Plugin> ControlCenterViewModel::plugins(const Device& device) const {
    std::vector<Plugin> result;
    if (!services_) return result;
    for (const auto& service : services_->services()) {
        if (!shareAType(service->incomingCapabilities(), device.outgoingCapabilities()) &&
            !shareAType(service->outgoingCapabilities(), device.incomingCapabilities())) {
            continue;
        }
        result.push_back({service, services_->isEnabled(*service, device.id())});
    }
    return result;
}

std::vector<ServiceAction> ControlCenterViewModel::actions(const std::shared_ptr<Device>& device) const {
    auto manager = deviceManager_.lock();
    if (!manager || !device) return {};
    return manager->serviceActions(device);
}

}  // namespace orbilane
