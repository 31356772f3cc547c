#include "Services/Telephony/TelephonyService.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/UserNotificationHelper.h"
#include "Services/KnownServices.h"
#include "Services/Notifications/NotificationIdentifier.h"
#include "Services/Telephony/TelephonyPacket.h"

#include <algorithm>

namespace orbilane {

namespace {

using Property = UserNotificationManager::Property;

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.telephony");
    return known;
}

const Logger& log() { return Logger::services(); }

std::optional<std::string> stringValue(const Json& info, const char* key) {
    if (!info.is_object()) return std::nullopt;
    auto found = info.find(key);
    if (found == info.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The last `maxBytes` of the text at most, starting on a character.
std::string tail(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t start = text.size() - maxBytes;
    while (start < text.size() && isContinuationByte(text[start])) ++start;
    return text.substr(start);
}

// The first `maxBytes` of the text at most, ending before a character.
std::string head(const std::string& text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t end = maxBytes;
    while (end > 0 && isContinuationByte(text[end])) --end;
    return text.substr(0, end);
}

// Missed calls and SMS: the phone's contact name, else the number as received.
std::string partyName(const std::optional<std::string>& contactName, const std::optional<std::string>& phoneNumber) {
    if (contactName) return NotificationIdentifier::trimmed(*contactName);
    if (phoneNumber) return *phoneNumber;
    return TelephonyService::unknownNumber;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

}  // namespace

// ---- AudioManager

void AudioManager::pauseMediaPlayers() {
    if (!mediaPlayersWerePaused.empty()) return;
    mediaPlayersWerePaused["default"] = true;
    if (sink) sink(pauseEvent);
}

void AudioManager::resumeMediaPlayers() {
    if (mediaPlayersWerePaused.empty()) return;
    mediaPlayersWerePaused.clear();
    if (sink) sink(resumeEvent);
}

// ---- Construction

std::optional<std::filesystem::path> TelephonyService::qtImageResource(const std::string& name) {
    return std::filesystem::path(":/telephony/" + name + ".png");
}

std::shared_ptr<TelephonyService> TelephonyService::create(Environment environment) {
    return std::make_shared<TelephonyService>(Passkey{}, std::move(environment));
}

TelephonyService::TelephonyService(Passkey, Environment environment)
    : environment_(std::move(environment)),
      queue_(environment_.mainQueue ? environment_.mainQueue : MainQueue::main()),
      center_(environment_.center) {}

std::string TelephonyService::id() const { return descriptor().serviceId; }
const std::set<std::string>& TelephonyService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& TelephonyService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

// ---- Identifiers

std::optional<std::string> TelephonyService::callIdentifier(const std::string& deviceId) {
    auto device = NotificationIdentifier::encode(deviceId);
    if (!device) return std::nullopt;
    return notificationPrefix + *device + ".call";
}

std::optional<std::string> TelephonyService::smsIdentifier(const std::string& deviceId,
                                                           const std::optional<std::string>& phoneNumber) {
    auto device = NotificationIdentifier::encode(deviceId);
    if (!device) return std::nullopt;
    std::optional<std::string> number;
    if (phoneNumber) number = NotificationIdentifier::encode(*phoneNumber);
    return notificationPrefix + *device + ".sms." + number.value_or("unknownPhoneNumber");
}

std::optional<std::string> TelephonyService::notificationId(const DataPacket& packet, const Device& device) const {
    if (packet.type != TelephonyPacket::type) return std::nullopt;
    auto event = TelephonyPacket::getEvent(packet);
    if (!event || !*event) return std::nullopt;
    if (**event != "sms") return callIdentifier(device.id());
    auto number = TelephonyPacket::getPhoneNumber(packet);
    return smsIdentifier(device.id(), number ? *number : std::nullopt);
}

// ---- Packets

bool TelephonyService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                        const std::shared_ptr<Connection>&) {
    if (packet.type != TelephonyPacket::type) return false;
    log().debug("handleDataPacket(type: {}, id: {}) from device: {}", packet.type, packet.id, peerText(device->id()));
    auto cancel = TelephonyPacket::getCancelFlag(packet);
    if (!cancel) {
        log().error("Error while handling telephony packet: {}", toString(cancel.error()));
        return true;
    }
    if (*cancel) {
        hideNotification(packet, device);
        return true;
    }
    auto event = TelephonyPacket::getEvent(packet);
    if (!event) {
        log().error("Error while handling telephony packet: {}", toString(event.error()));
        return true;
    }
    if (!*event) return true;
    const std::string& name = **event;
    if (name == "ringing") {
        showRingingNotification(packet, device);
    } else if (name == "missedCall") {
        showMissedCallNotification(packet, device);
    } else if (name == "talking") {
        hideNotification(packet, device);
    } else if (name == "sms") {
        handleSMSPacket(packet, device);
    } else {
        log().error("Unknown telephony event type: {}", peerText(name));
    }
    return true;
}

void TelephonyService::attachImage(UserNotificationRequest& request, const std::string& name) const {
    if (environment_.imageResource) request.imagePath = environment_.imageResource(name);
}

void TelephonyService::showRingingNotification(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    auto event = TelephonyPacket::getEvent(packet);
    if (!event || !*event || **event != "ringing") return;
    audioManager_.pauseMediaPlayers();
    auto identifier = notificationId(packet, *device);
    if (!identifier) return;
    auto number = TelephonyPacket::getPhoneNumber(packet);
    auto contact = TelephonyPacket::getContactName(packet);
    if (!number || !contact) {
        log().error("Error while showing ringing notification: {}",
                    toString(!number ? number.error() : contact.error()));
        return;
    }
    const std::string caller =
        NotificationIdentifier::trimmed(contact->value_or(number->value_or(unknownNumber)));

    UserNotificationRequest request;
    request.identifier = *identifier;
    request.title = device->name();
    request.subtitle = caller.empty() ? "Incoming call" : "Incoming call from " + caller;
    request.defaultSound = true;
    request.setUrgency(NotificationUrgency::timeSensitive);
    request.categoryIdentifier = "IncomingCall";
    request.userInfo = {{deviceIdKey, device->id()},
                        {eventKey, "ringing"},
                        {UserNotificationManager::key(Property::actionHandlerClass), handlerName}};
    attachImage(request, "Phone");
    center_->add(request, [](std::optional<UserNotificationError> error) {
        if (error) log().error("Failed to add ringing notification request: {}", error->message);
    });
    log().debug("Ringing notification shown: {}", *identifier);
}

void TelephonyService::showMissedCallNotification(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    auto event = TelephonyPacket::getEvent(packet);
    if (!event || !*event || **event != "missedCall") return;
    auto identifier = notificationId(packet, *device);
    if (!identifier) return;
    auto number = TelephonyPacket::getPhoneNumber(packet);
    auto contact = TelephonyPacket::getContactName(packet);
    if (!number || !contact) {
        log().error("Error while showing missed call notification: {}",
                    toString(!number ? number.error() : contact.error()));
        return;
    }
    UserNotificationRequest request;
    request.identifier = *identifier;
    request.title = device->name();
    request.subtitle = "Missed a call from " + partyName(*contact, *number);
    request.defaultSound = true;
    request.setUrgency(NotificationUrgency::active);
    attachImage(request, "Phone");
    center_->add(request, [](std::optional<UserNotificationError> error) {
        if (error) log().error("Failed to add missed call notification request: {}", error->message);
    });
    log().debug("Missed call notification shown: {}", *identifier);
}

void TelephonyService::hideNotification(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    auto identifier = notificationId(packet, *device);
    if (!identifier) return;
    auto event = TelephonyPacket::getEvent(packet);
    if (event && *event && (**event == "ringing" || **event == "talking")) audioManager_.resumeMediaPlayers();
    center_->removeNotification(*identifier);
    log().debug("Notification hidden: {}", *identifier);
}

// ---- SMS

void TelephonyService::handleSMSPacket(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    auto key = notificationId(packet, *device);
    if (!key) return;
    const auto& limits = environment_.limits;
    auto found = pendingSMSPackets_.find(*key);
    if (found == pendingSMSPackets_.end()) {
        const auto open = std::count_if(pendingSMSPackets_.begin(), pendingSMSPackets_.end(),
                                        [&](const auto& entry) { return entry.second.deviceId == device->id(); });
        if (static_cast<std::size_t>(open) >= limits.maxBatchesPerDevice) {
            log().error("SMS part dropped: {} already has {} conversations waiting", peerText(device->id()), open);
            return;
        }
        found = pendingSMSPackets_.emplace(*key, Batch{device->id(), {}, nullptr}).first;
    } else if (found->second.packets.size() >= limits.maxPartsPerBatch) {
        // The batch still flushes on its own timer; a flood cannot keep it open.
        log().error("SMS part dropped: the batch {} already holds {} parts", *key, found->second.packets.size());
        return;
    }
    Batch& batch = found->second;
    if (batch.timer) batch.timer->cancel();
    batch.packets.push_back(packet);
    batch.timer = queue_->postAfter(smsBatchDelay, [weak = weak_from_this(), key = *key, name = device->name()] {
        if (auto self = weak.lock()) self->flushBatch(key, name);
    });
}

void TelephonyService::flushBatch(const std::string& key, const std::string& deviceName) {
    auto found = pendingSMSPackets_.find(key);
    if (found == pendingSMSPackets_.end()) return;
    Batch batch = std::move(found->second);
    pendingSMSPackets_.erase(found);

    std::stable_sort(batch.packets.begin(), batch.packets.end(),
                     [](const DataPacket& a, const DataPacket& b) { return a.id < b.id; });
    std::string text;
    for (const auto& packet : batch.packets) {
        auto body = TelephonyPacket::getMessageBody(packet);
        if (!body) {
            log().error("Failed to handle SMS packets: {}", toString(body.error()));
            return;
        }
        text += body->value_or("");
        if (text.size() > environment_.limits.maxMergedTextBytes) {
            log().error("SMS text of {} cut to {} bytes", key, environment_.limits.maxMergedTextBytes);
            text = head(text, environment_.limits.maxMergedTextBytes);
            break;
        }
    }
    DataPacket last = batch.packets.back();
    if (last.body.is_object()) last.body["messageBody"] = text;
    showSmsNotification(last, batch.deviceId, deviceName);
}

void TelephonyService::showSmsNotification(const DataPacket& packet, const std::string& deviceId,
                                           const std::string& deviceName) {
    auto event = TelephonyPacket::getEvent(packet);
    if (packet.type != TelephonyPacket::type || !event || !*event || **event != "sms") return;
    auto number = TelephonyPacket::getPhoneNumber(packet);
    auto contact = TelephonyPacket::getContactName(packet);
    auto body = TelephonyPacket::getMessageBody(packet);
    if (!number || !contact || !body) {
        const TelephonyError error = !number ? number.error() : !contact ? contact.error() : body.error();
        log().error("Error while showing sms notification: {}", toString(error));
        return;
    }
    auto identifier = smsIdentifier(deviceId, *number);
    if (!identifier) return;
    const std::string sender = partyName(*contact, *number);

    UserNotificationRequest request;
    request.identifier = *identifier;
    request.title = deviceName;
    request.subtitle = sender.empty() ? "New SMS message" : "SMS from " + sender;
    request.defaultSound = true;
    request.setUrgency(NotificationUrgency::active);
    if (*number) request.categoryIdentifier = "SMSReceived";
    request.userInfo = {{deviceIdKey, deviceId},
                        {eventKey, "sms"},
                        {phoneNumberKey, number->value_or(unknownNumber)},
                        {UserNotificationManager::key(Property::actionHandlerClass), handlerName}};
    attachImage(request, "Messages");

    const std::size_t maxBytes = environment_.limits.maxMergedTextBytes;
    center_->getDeliveredNotifications([center = center_, request, text = body->value_or(""),
                                        maxBytes](std::vector<DeliveredNotification> delivered) mutable {
        std::string merged = text;
        for (const auto& shown : delivered) {
            if (shown.request.identifier != request.identifier) continue;
            // A batch this soon after the shown one is the rest of one long message, which the
            // phone sends in parts; a later one is a new message, on a line of its own.
            const bool newMessage = center->now() - shown.date > smsContinuationWindow;
            merged = shown.request.body + (newMessage ? "\n" : "") + text;
            center->removeDeliveredNotifications({request.identifier});
            break;
        }
        if (merged.size() > maxBytes) {
            log().notice("SMS conversation {} cut to its latest {} bytes", request.identifier, maxBytes);
            merged = tail(merged, maxBytes);
        }
        request.body = std::move(merged);
        center->add(request, [](std::optional<UserNotificationError> error) {
            if (error) log().error("Failed to add SMS notification request: {}", error->message);
        });
        log().debug("SMS notification shown: {}", request.identifier);
    });
}

// ---- Responses

ActionDisposition TelephonyService::handleAction(const UserNotificationResponse& response,
                                                 const UserNotificationContext& context) {
    const Json& info = response.userInfo();
    const auto deviceId = stringValue(info, deviceIdKey);
    const auto event = stringValue(info, eventKey);
    if (!deviceId || !event) return ActionDisposition::withdraw;

    std::optional<DataPacket> packet;
    std::string notSentTitle;
    std::string notSentBody;
    auto device = context.deviceManager ? context.deviceManager->device(*deviceId) : nullptr;
    if (*event == "ringing" && response.actionIdentifier == "mutecall") {
        packet = TelephonyPacket::mutePacket();
        notSentTitle = "Mute not sent";
        notSentBody =
            "\"Mute\" was not sent to " + UserNotificationManager::deviceName(*deviceId, device, context) + ".";
    } else if (*event == "sms" && response.userText) {
        const auto number = stringValue(info, phoneNumberKey);
        if (!number) return ActionDisposition::withdraw;
        if (NotificationIdentifier::trimmed(*response.userText).empty()) {
            log().debug("Empty SMS reply ignored for {}", response.identifier());
            return ActionDisposition::withdraw;
        }
        packet = TelephonyPacket::smsRequestPacket(*number, *response.userText);
        notSentTitle = "Reply not sent";
        notSentBody = "Your reply to " + UserNotificationManager::deviceName(*deviceId, device, context) +
                      " was not sent:\n" + *response.userText;
    }
    if (!packet) return ActionDisposition::withdraw;

    // The notice keeps the typed text, and the notification comes back to be answered again.
    auto notSent = [center = context.center, request = response.notification.request, notSentTitle, notSentBody] {
        if (!center) return;
        UserNotificationHelper::show(*center, notSentTitle, std::nullopt, notSentBody, true,
                                     "org.zentrovia.unsent." + request.identifier, NotificationUrgency::active);
        center->add(request);
    };
    if (!device || device->pairingStatus() != PairingStatus::Paired || !device->isReachable()) {
        log().notice("{} for {}: it is not a paired and reachable device here", notSentTitle, peerText(*deviceId));
        notSent();
        return ActionDisposition::keep;
    }
    auto queue = MainQueue::main();
    device->send(*packet, [queue, notSent, title = notSentTitle, deviceId = *deviceId](bool sent, bool) {
        if (sent) return;
        log().notice("{} for {}: the device did not take it", title, peerText(deviceId));
        // After the presenter has withdrawn the answered notification.
        if (queue) queue->post(notSent);
    });
    return ActionDisposition::withdraw;
}

// ---- Send SMS

std::vector<ServiceAction> TelephonyService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(TelephonyPacket::smsRequestType) ||
        device->pairingStatus() != PairingStatus::Paired) {
        return {};
    }
    return {{0, "default", "Send SMS", "Send text messages from the desktop", shared_from_this(), device}};
}

void TelephonyService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0 || device->pairingStatus() != PairingStatus::Paired) return;
    if (!composer_) {
        if (!environment_.makeComposer) {
            log().error("Send SMS: this program has no compose window");
            return;
        }
        composer_ = environment_.makeComposer();
        if (!composer_) return;
    }
    sending_ = false;
    composer_->setSendHandler([weak = weak_from_this(), deviceId = device->id()](SmsComposer& composer) {
        if (auto self = weak.lock()) self->sendFromComposer(composer, deviceId);
    });
    composer_->clear();
    composer_->show();
}

void TelephonyService::sendFromComposer(SmsComposer& composer, const std::string& deviceId) {
    if (sending_) return;
    const std::vector<std::string> numbers = composer.phoneNumbers();
    const std::string text = composer.messageBody();
    if (numbers.empty() || text.empty()) return;

    // The device as it is now: a device that reconnected is a new object.
    auto manager = environment_.deviceManager.lock();
    auto device = manager ? manager->device(deviceId) : nullptr;
    if (!device || device->pairingStatus() != PairingStatus::Paired || !device->isReachable()) {
        log().notice("Send SMS: {} is not a paired and reachable device; nothing sent", peerText(deviceId));
        composer.alert("SMS not sent", "The message was not sent to " + joined(numbers) + ": " +
                                           (device ? device->name() : std::string("the device")) +
                                           " is not connected.");
        return;
    }

    struct Outcome {
        std::vector<std::string> numbers;
        std::vector<bool> sent;
        std::size_t remaining;
    };
    auto outcome =
        std::make_shared<Outcome>(Outcome{numbers, std::vector<bool>(numbers.size(), false), numbers.size()});
    sending_ = true;
    std::weak_ptr<TelephonyService> weak = weak_from_this();
    std::weak_ptr<SmsComposer> window = composer_;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        device->send(TelephonyPacket::smsRequestPacket(numbers[i], text),
                     [weak, window, outcome, i, name = device->name()](bool sent, bool) {
                         outcome->sent[i] = sent;
                         if (--outcome->remaining > 0) return;
                         auto self = weak.lock();
                         if (self) self->sending_ = false;
                         auto composer = window.lock();
                         if (!composer) return;
                         std::vector<std::string> failed;
                         for (std::size_t k = 0; k < outcome->numbers.size(); ++k) {
                             if (!outcome->sent[k]) failed.push_back(outcome->numbers[k]);
                         }
                         if (failed.empty()) {
                             composer->setSendHandler(nullptr);
                             composer->close();
                             return;
                         }
                         log().notice("Send SMS: {} of {} messages not taken by {}", failed.size(),
                                      outcome->numbers.size(), peerText(name));
                         composer->alert("SMS not sent", "The message was not sent to " + joined(failed) + ".");
                     });
    }
}

}  // namespace orbilane
