#include "Services/ConnectivityReport/ConnectivityReportService.h"

#include "Core/Devices/Device.h"
#include "Services/KnownServices.h"

#include <algorithm>
#include <limits>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.connectivity_report");
    return known;
}

}  // namespace

std::string ConnectivityReportService::id() const { return descriptor().serviceId; }
const std::set<std::string>& ConnectivityReportService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& ConnectivityReportService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

std::optional<ConnectivityStatus> ConnectivityReportService::connectivityStatus(const std::string& deviceId) const {
    auto found = statuses_.find(deviceId);
    if (found == statuses_.end()) return std::nullopt;
    const auto strength = std::clamp<std::int64_t>(found->second.signalStrength, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max());
    return ConnectivityStatus{found->second.networkType, static_cast<int>(strength)};
}

void ConnectivityReportService::setup(const std::shared_ptr<Device>& device) {
    if (std::any_of(devices_.begin(), devices_.end(), [&](const auto& held) { return held->id() == device->id(); })) {
        return;
    }
    if (!device->outgoingCapabilities().count(ConnectivityReportPacket::type)) return;
    devices_.push_back(device);
    if (device->incomingCapabilities().count(ConnectivityReportPacket::requestType)) {
        device->send(ConnectivityReportPacket::makeRequest());
    }
}

void ConnectivityReportService::cleanup(const std::shared_ptr<Device>& device) {
    statuses_.erase(device->id());
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& held) { return held->id() == device->id(); });
    if (found != devices_.end()) devices_.erase(found);
}

bool ConnectivityReportService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                                 const std::shared_ptr<Connection>&) {
    if (packet.type != ConnectivityReportPacket::type) return false;
    // An unusable report leaves the previous status; nothing is logged, so a chatty phone
    // cannot flood the log.
    if (auto report = ConnectivityReportPacket::read(packet)) statuses_[device->id()] = std::move(*report);
    return true;
}

}  // namespace orbilane
