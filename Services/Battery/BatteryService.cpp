#include "Services/Battery/BatteryService.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Services/KnownServices.h"

#include <algorithm>
#include <limits>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.battery");
    return known;
}

bool holds(const std::vector<std::shared_ptr<Device>>& devices, const std::string& id) {
    return std::any_of(devices.begin(), devices.end(), [&](const auto& held) { return held->id() == id; });
}

}  // namespace

std::shared_ptr<BatteryService> BatteryService::create(std::shared_ptr<UserNotificationCenter> center,
                                                       std::shared_ptr<PowerSource> powerSource) {
    return std::make_shared<BatteryService>(Passkey{}, std::move(center), std::move(powerSource));
}

BatteryService::BatteryService(Passkey, std::shared_ptr<UserNotificationCenter> center,
                               std::shared_ptr<PowerSource> powerSource)
    : center_(std::move(center)), powerSource_(std::move(powerSource)) {}

BatteryService::~BatteryService() {
    if (monitoring_ && powerSource_) powerSource_->stopMonitoring();
}

std::string BatteryService::id() const { return descriptor().serviceId; }
const std::set<std::string>& BatteryService::incomingCapabilities() const { return descriptor().incomingCapabilities; }
const std::set<std::string>& BatteryService::outgoingCapabilities() const { return descriptor().outgoingCapabilities; }

std::optional<BatteryStatus> BatteryService::batteryStatus(const std::string& deviceId) const {
    auto found = statuses_.find(deviceId);
    if (found == statuses_.end()) return std::nullopt;
    // The badge's figure; a phone that reports nonsense cannot overflow it.
    const auto charge = std::clamp<std::int64_t>(found->second.currentCharge, std::numeric_limits<int>::min(),
                                                 std::numeric_limits<int>::max());
    return BatteryStatus{static_cast<int>(charge), found->second.isCharging};
}

void BatteryService::setup(const std::shared_ptr<Device>& device) {
    if (holds(devices_, device->id())) return;
    if (device->incomingCapabilities().count(BatteryPacket::requestType)) device->send(BatteryPacket::makeRequest());
    if (!device->incomingCapabilities().count(BatteryPacket::type)) return;
    devices_.push_back(device);
    if (!monitoring_) startMonitoring();
}

void BatteryService::cleanup(const std::shared_ptr<Device>& device) {
    statuses_.erase(device->id());
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const auto& held) { return held->id() == device->id(); });
    if (found == devices_.end()) return;
    devices_.erase(found);
    if (devices_.empty()) stopMonitoring();
}

void BatteryService::startMonitoring() {
    if (monitoring_ || !powerSource_) return;
    monitoring_ = powerSource_->startMonitoring([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->powerSourceChanged();
    });
}

void BatteryService::stopMonitoring() {
    if (!monitoring_) return;
    powerSource_->stopMonitoring();
    monitoring_ = false;
    lastBatteryStatus_.reset();
}

std::optional<PowerReading> BatteryService::readPowerSource() {
    if (!powerSource_) return std::nullopt;
    auto reading = powerSource_->read();
    if (!reading) {
        Logger::services().error("Failed to read battery status information: {}", reading.error());
        return std::nullopt;
    }
    // None: no battery here, nothing to say.
    return *reading;
}

BatteryPacket::ThresholdEvent BatteryService::thresholdEvent(const PowerReading& reading,
                                                             const std::optional<PowerReading>& last) {
    using Event = BatteryPacket::ThresholdEvent;
    if (reading.isCharging) return Event::none;
    const bool falling = !last || reading.currentCharge < last->currentCharge;
    const std::int64_t threshold = falling ? thresholdValue : criticalValue;
    return reading.currentCharge <= threshold ? Event::batteryLow : Event::none;
}

void BatteryService::powerSourceChanged() {
    auto reading = readPowerSource();
    if (!reading) return;
    if (!devices_.empty()) {
        const auto event = thresholdEvent(*reading, lastBatteryStatus_);
        // Sent at every change, even an unchanged reading.
        for (const auto& device : devices_) {
            device->send(BatteryPacket::make(reading->currentCharge, reading->isCharging, event));
        }
    }
    lastBatteryStatus_ = reading;
}

Result<void, BatteryError> BatteryService::handleRequest(const DataPacket& packet,
                                                         const std::shared_ptr<Device>& device) {
    auto flag = BatteryPacket::getRequestFlag(packet);
    if (!flag) return unexpected(flag.error());
    if (!*flag) return {};
    auto reading = readPowerSource();
    if (!reading) return {};
    device->send(BatteryPacket::make(reading->currentCharge, reading->isCharging,
                                     thresholdEvent(*reading, lastBatteryStatus_)));
    return {};
}

Result<void, BatteryError> BatteryService::handleStatus(const DataPacket& packet,
                                                        const std::shared_ptr<Device>& device) {
    auto charge = BatteryPacket::getCurrentCharge(packet);
    if (!charge) return unexpected(charge.error());
    auto charging = BatteryPacket::getChargingFlag(packet);
    if (!charging) return unexpected(charging.error());
    auto event = BatteryPacket::getThresholdEvent(packet);
    if (!event) return unexpected(event.error());

    const Status status{charge->value_or(0), *charging};
    statuses_[device->id()] = status;

    // A report without a charge says nothing about a low battery.
    if (!charge->has_value()) return {};
    // The phone's own low event warns at any charge, charging or not; without it, a charge of
    // 10 or less on battery does. A report for the charge last warned of (0 when none was)
    // shows nothing and forgets that charge, as does every report that calls for no warning.
    const bool eventLow = *event == BatteryPacket::ThresholdEvent::batteryLow;
    const bool low = eventLow || (!status.isCharging && status.currentCharge <= criticalValue);
    auto record = notificationSentForPercentage_.find(device->id());
    const std::int64_t lastWarned = record != notificationSentForPercentage_.end() ? record->second : 0;
    if (low && status.currentCharge != lastWarned) {
        showNotification(device, status.currentCharge);
        notificationSentForPercentage_[device->id()] = status.currentCharge;
        return {};
    }
    if (status.isCharging) hideNotification(device->id());
    notificationSentForPercentage_.erase(device->id());
    return {};
}

void BatteryService::showNotification(const std::shared_ptr<Device>& device, std::int64_t charge) {
    UserNotificationRequest request;
    request.identifier = notificationPrefix + device->id();
    request.title = device->name();
    request.subtitle = "Low Battery";
    request.body = std::to_string(charge) + "% of battery remaining";
    request.defaultSound = true;
    request.setUrgency(NotificationUrgency::active);
    center_->add(request, [](std::optional<UserNotificationError> error) {
        if (error) Logger::services().error("Failed to show the low-battery warning: {}", error->message);
    });
}

void BatteryService::hideNotification(const std::string& deviceId) {
    const std::vector<std::string> identifiers{notificationPrefix + deviceId};
    center_->removeDeliveredNotifications(identifiers);
    center_->removePendingNotificationRequests(identifiers);
}

bool BatteryService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                      const std::shared_ptr<Connection>&) {
    Result<void, BatteryError> handled;
    if (packet.type == BatteryPacket::requestType) {
        handled = handleRequest(packet, device);
    } else if (packet.type == BatteryPacket::type) {
        handled = handleStatus(packet, device);
    } else {
        return false;
    }
    if (!handled) Logger::services().error("Error handling battery packet: {}", toString(handled.error()));
    return true;
}

}  // namespace orbilane
