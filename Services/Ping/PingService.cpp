#include "Services/Ping/PingService.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Services/KnownServices.h"
#include "Services/Ping/PingPacket.h"

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.ping");
    return known;
}

}  // namespace

std::shared_ptr<PingService> PingService::create(std::shared_ptr<UserNotificationCenter> center,
                                                 std::shared_ptr<MainQueue> queue) {
    return std::make_shared<PingService>(Passkey{}, std::move(center), queue ? std::move(queue) : MainQueue::main());
}

PingService::PingService(Passkey, std::shared_ptr<UserNotificationCenter> center, std::shared_ptr<MainQueue> queue)
    : center_(std::move(center)), queue_(std::move(queue)), bursts_(queue_, burstLimits) {}

std::string PingService::id() const { return descriptor().serviceId; }
const std::set<std::string>& PingService::incomingCapabilities() const { return descriptor().incomingCapabilities; }
const std::set<std::string>& PingService::outgoingCapabilities() const { return descriptor().outgoingCapabilities; }

bool PingService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                   const std::shared_ptr<Connection>&) {
    if (packet.type != PingPacket::type) return false;
    showNotification(packet, device);
    return true;
}

void PingService::showNotification(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    UserNotificationRequest request;
    request.identifier = notificationPrefix + device->id();
    request.title = device->name();
    request.body = PingPacket::getMessage(packet).valueOr(std::nullopt).value_or(PingPacket::defaultMessage);
    request.defaultSound = true;
    request.setUrgency(NotificationUrgency::active);
    bursts_.offer(device->id(), [center = center_, queue = queue_, request = std::move(request)](bool) {
        center->add(request, [](std::optional<UserNotificationError> error) {
            if (error) Logger::services().error("Failed to show the ping: {}", error->message);
        });
        // Never cancelled: a second ping within 5 s is withdrawn with the first one's timer.
        queue->postAfter(notificationLifetime, [center, identifier = request.identifier] {
            center->removeNotification(identifier);
        });
    });
}

std::vector<ServiceAction> PingService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(PingPacket::type) || device->pairingStatus() != PairingStatus::Paired) {
        return {};
    }
    return {{0, "setup", "Test Connection", "Send ping to the remote device to test connectivity", shared_from_this(),
             device}};
}

void PingService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0 || device->pairingStatus() != PairingStatus::Paired) return;
    device->send(PingPacket::make(PingPacket::defaultMessage));
}

}  // namespace orbilane
