#include "Services/FindMyPhone/FindMyPhoneService.h"

#include "Core/Devices/Device.h"
#include "Platform/Log.h"
#include "Services/KnownServices.h"

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.findmyphone");
    return known;
}

}  // namespace

std::shared_ptr<FindMyPhoneService> FindMyPhoneService::create(std::shared_ptr<SoundPlayer> sound,
                                                               std::shared_ptr<RingWindow> window,
                                                               std::shared_ptr<MainQueue> queue) {
    return std::make_shared<FindMyPhoneService>(Passkey{}, std::move(sound), std::move(window),
                                                queue ? std::move(queue) : MainQueue::main());
}

FindMyPhoneService::FindMyPhoneService(Passkey, std::shared_ptr<SoundPlayer> sound, std::shared_ptr<RingWindow> window,
                                       std::shared_ptr<MainQueue> queue)
    : sound_(std::move(sound)), window_(std::move(window)), queue_(std::move(queue)) {}

std::string FindMyPhoneService::id() const { return descriptor().serviceId; }
const std::set<std::string>& FindMyPhoneService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& FindMyPhoneService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

bool FindMyPhoneService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                          const std::shared_ptr<Connection>&) {
    if (packet.type != packetType) return false;
    if (device->pairingStatus() != PairingStatus::Paired) return false;
    // While ringing, further requests (any device) are taken and ignored.
    if (!ringing_) startRinging(device->name());
    return true;
}

void FindMyPhoneService::startRinging(const std::string& initiator) {
    ringing_ = true;
    initiatorName_ = initiator;
    const std::uint64_t ring = ++ring_;
    if (!sound_ || !sound_->playLooping()) {
        Logger::services().notice("Ringing without sound: the ringing sound cannot be played");
    }
    if (window_) {
        window_->show(initiator, [weak = weak_from_this(), ring] {
            auto self = weak.lock();
            if (self && self->ringing_ && self->ring_ == ring) self->stopRinging();
        });
    }
}

void FindMyPhoneService::stopRinging() {
    if (!ringing_) return;
    ringing_ = false;
    if (sound_) sound_->stop();
    if (!window_) return;
    queue_->postAfter(closeDelay, [weak = weak_from_this(), ring = ring_] {
        auto self = weak.lock();
        // A new ring in the meantime has its own window.
        if (self && self->ring_ == ring && !self->ringing_) self->window_->close();
    });
}

std::vector<ServiceAction> FindMyPhoneService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(packetType)) return {};
    return {{0, ServiceAction::defaultGroup, "Find My Device", "Ring the device so you can find it", shared_from_this(),
             device}};
}

void FindMyPhoneService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0) return;
    device->send(DataPacket(packetType, Json::object()));
}

}  // namespace orbilane
