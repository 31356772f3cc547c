#include "Services/RemoteInput/RemoteKeyboardService.h"

#include "Core/Devices/Device.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Services/KnownServices.h"
#include "Services/RemoteInput/RemoteKeyboardPacket.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.remotekeyboard");
    return known;
}

bool holds(const DataPacket& packet, const char* key) {
    return packet.body.is_object() && packet.body.contains(key);
}

bool fitsInt32(double value) {
    return std::isfinite(value) && std::trunc(value) >= double(std::numeric_limits<std::int32_t>::min()) &&
           std::trunc(value) <= double(std::numeric_limits<std::int32_t>::max());
}

}  // namespace

std::shared_ptr<RemoteKeyboardService> RemoteKeyboardService::create(std::shared_ptr<InputInjector> injector,
                                                                     std::shared_ptr<AlertPresenter> alerts) {
    return std::make_shared<RemoteKeyboardService>(Passkey{}, std::move(injector), std::move(alerts));
}

RemoteKeyboardService::RemoteKeyboardService(Passkey, std::shared_ptr<InputInjector> injector,
                                             std::shared_ptr<AlertPresenter> alerts)
    : injector_(std::move(injector)), alerts_(std::move(alerts)) {}

std::string RemoteKeyboardService::id() const { return descriptor().serviceId; }
const std::set<std::string>& RemoteKeyboardService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& RemoteKeyboardService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

bool RemoteKeyboardService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                             const std::shared_ptr<Connection>&) {
    const bool isPresenter = packet.type == RemoteKeyboardPacket::presenterType;
    if (!isPresenter && packet.type != RemoteKeyboardPacket::requestType) return false;
    if (!checkAvailability()) return true;

    if (isPresenter) {
        movePointer(RemoteKeyboardPacket::getPresenterDelta(packet, "dx") * presenterScale,
                    RemoteKeyboardPacket::getPresenterDelta(packet, "dy") * presenterScale);
        return true;
    }

    processKeyboardInput(packet);
    processMouseInput(packet, device->id());

    auto sendAck = RemoteKeyboardPacket::getSendAckFlag(packet);
    if (!sendAck) {
        Logger::services().error("Failed handling remote keyboard data packet: {}.", toString(sendAck.error()));
        return true;
    }
    if (!*sendAck) return true;
    auto echo = RemoteKeyboardPacket::makeEcho(packet);
    if (!echo) {
        Logger::services().error("Failed handling remote keyboard data packet: {}.", toString(echo.error()));
        return true;
    }
    device->send(*echo);
    return true;
}

void RemoteKeyboardService::cleanup(const std::shared_ptr<Device>& device) {
    if (!holders_.count(device->id())) return;
    Logger::services().info("Releasing the left button {} held", peerText(device->name()));
    releaseHold(device->id());
}

bool RemoteKeyboardService::checkAvailability() {
    if (available_) return *available_;
    available_ = injector_->isAvailable();
    if (*available_) {
        Logger::services().info("Synthetic input is available.");
    } else {
        Logger::services().notice("Synthetic input is not available here; remote input from devices is ignored.");
        if (alerts_) alerts_->show(unavailableMessage, unavailableText);
    }
    return *available_;
}

void RemoteKeyboardService::processKeyboardInput(const DataPacket& packet) {
    auto key = RemoteKeyboardPacket::getKey(packet);
    auto special = RemoteKeyboardPacket::getSpecialKey(packet);
    KeyModifiers modifiers;
    modifiers.shift = RemoteKeyboardPacket::getShiftFlag(packet).valueOr(std::nullopt).value_or(false);
    modifiers.ctrl = RemoteKeyboardPacket::getCtrlFlag(packet).valueOr(std::nullopt).value_or(false);
    modifiers.alt = RemoteKeyboardPacket::getAltFlag(packet).valueOr(std::nullopt).value_or(false);

    if (special && *special) {
        const std::int64_t number = **special;
        if (auto keysym = keysymForSpecialKey(number)) {
            injector_->tapKey(*keysym, modifiers);
        } else {
            Logger::services().notice("Special key {} names no key here; nothing typed", number);
        }
        return;
    }
    if (key && !key->empty()) {
        injector_->typeText(decodeUtf8(*key), modifiers);
        return;
    }
    Logger::services().notice("Received keyboard input packet with no valid key or special key");
}

void RemoteKeyboardService::processMouseInput(const DataPacket& packet, const std::string& deviceId) {
    if (holds(packet, "scroll")) {
        auto dx = RemoteKeyboardPacket::getScrollDelta(packet, "dx");
        auto dy = RemoteKeyboardPacket::getScrollDelta(packet, "dy");
        if (dx && dy) return scrollPointer(*dx, *dy);
    } else if (holds(packet, "dx") && holds(packet, "dy")) {
        auto dx = RemoteKeyboardPacket::getMouseDelta(packet, "dx");
        auto dy = RemoteKeyboardPacket::getMouseDelta(packet, "dy");
        if (dx && dy) return movePointer(*dx, *dy);
    }
    // Presence alone counts: "singleclick": false still clicks.
    if (holds(packet, "singleclick")) {
        injector_->click(MouseButton::left);
    } else if (holds(packet, "doubleclick")) {
        injector_->doubleClick();
    } else if (holds(packet, "middleclick")) {
        injector_->click(MouseButton::middle);
    } else if (holds(packet, "rightclick")) {
        injector_->click(MouseButton::right);
    } else if (holds(packet, "singlehold")) {
        hold(deviceId);
    } else if (holds(packet, "singlerelease")) {
        releaseHold(deviceId);
    }
}

void RemoteKeyboardService::movePointer(double dx, double dy) {
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::abs(dx) > maxPointerDelta ||
        std::abs(dy) > maxPointerDelta) {
        Logger::services().notice("Dropped a pointer move that is not finite or out of range");
        return;
    }
    injector_->movePointer(dx, dy);
}

void RemoteKeyboardService::scrollPointer(double dx, double dy) {
    if (!fitsInt32(dx) || !fitsInt32(dy)) {
        Logger::services().notice("Dropped a scroll that is not finite or out of range");
        return;
    }
    injector_->scroll(dx, dy);
}

void RemoteKeyboardService::hold(const std::string& deviceId) {
    const bool wasHeld = !holders_.empty();
    holders_.insert(deviceId);
    if (!wasHeld) injector_->press(MouseButton::left);
}

void RemoteKeyboardService::releaseHold(const std::string& deviceId) {
    holders_.erase(deviceId);
    // Another device's hold keeps the one button down.
    if (holders_.empty()) injector_->release(MouseButton::left);
}

}  // namespace orbilane
