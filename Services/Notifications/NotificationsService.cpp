#include "Services/Notifications/NotificationsService.h"

#include "Core/Configuration/Configuration.h"
#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/UserNotificationHelper.h"
#include "Services/KnownServices.h"
#include "Services/Notifications/NotificationIdentifier.h"

#include <algorithm>
#include <set>

namespace orbilane {

namespace {

using Property = UserNotificationManager::Property;
using ActionIdentifier = UserNotificationManager::ActionIdentifier;

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.notifications");
    return known;
}

const Logger& log() { return Logger::services(); }

std::string lowercaseAscii(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// A title such as `Copy "123 456"`: the phone's Messages app offers one-time codes this way.
bool isCopyCodeTitle(std::string_view title) {
    constexpr std::string_view prefix = "Copy \"";
    return title.size() >= prefix.size() && title.substr(0, prefix.size()) == prefix && title.back() == '"';
}

std::optional<std::string> stringValue(const Json& info, const char* key) {
    if (!info.is_object()) return std::nullopt;
    auto found = info.find(key);
    if (found == info.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::vector<std::shared_ptr<NotificationsService>> notificationServices(const UserNotificationContext& context) {
    std::vector<std::shared_ptr<NotificationsService>> services;
    if (!context.serviceManager) return services;
    for (const auto& service : context.serviceManager->services()) {
        if (auto typed = std::dynamic_pointer_cast<NotificationsService>(service)) services.push_back(typed);
    }
    return services;
}

}  // namespace

std::shared_ptr<NotificationsService> NotificationsService::create(Environment environment) {
    return std::make_shared<NotificationsService>(Passkey{}, std::move(environment));
}

std::function<std::vector<std::shared_ptr<Device>>()> NotificationsService::pairedReachableDevices(
    const std::shared_ptr<DeviceManager>& manager) {
    return [weak = std::weak_ptr<DeviceManager>(manager)] {
        auto locked = weak.lock();
        return locked ? locked->pairedReachableDevices() : std::vector<std::shared_ptr<Device>>{};
    };
}

NotificationsService::NotificationsService(Passkey, Environment environment)
    : environment_(std::move(environment)),
      mainQueue_(environment_.mainQueue ? environment_.mainQueue : MainQueue::main()),
      center_(environment_.center),
      icons_(NotificationIcons::create(
          {mainQueue_, environment_.iconQueue, environment_.iconDirectory, environment_.limits.icons})),
      state_(environment_.limits.maxShownPerDevice, environment_.limits.maxContentHashes),
      latestSequence_(environment_.limits.maxOrderedNotifications),
      bursts_(mainQueue_, environment_.limits.burst) {}

std::optional<std::string> NotificationsService::notificationId(const std::string& deviceId,
                                                                const std::string& packetId) {
    return NotificationIdentifier::make(deviceId, packetId);
}

std::string NotificationsService::packetNotificationId(const std::string& localId, const std::string& deviceId) {
    return NotificationIdentifier::packetId(localId, deviceId);
}

std::string NotificationsService::id() const { return descriptor().serviceId; }
const std::set<std::string>& NotificationsService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& NotificationsService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

void NotificationsService::onMain(std::function<void()> fn) {
    mainQueue_->post([weak = weak_from_this(), fn = std::move(fn)] {
        if (weak.lock()) fn();
    });
}

bool NotificationsService::isLatest(const std::string& localId, std::uint64_t sequence) const {
    const auto* latest = latestSequence_.find(localId);
    return latest && *latest == sequence;
}

// ---- Intake

bool NotificationsService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                            const std::shared_ptr<Connection>&) {
    if (packet.type != NotificationPacket::type) return false;
    intake(packet, device);
    return true;
}

void NotificationsService::intake(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    // The phone asks for our notifications: we mirror none.
    if (NotificationPacket::getRequestFlag(packet).valueOr(false)) return;

    const auto packetId = NotificationPacket::getId(packet).valueOr(std::nullopt);
    const auto localId = packetId ? notificationId(device->id(), *packetId) : std::nullopt;
    const std::uint64_t sequence = nextSequence_++;
    if (localId) latestSequence_.set(*localId, sequence);

    if (NotificationPacket::getCancelFlag(packet).valueOr(false)) {
        hideNotification(packet, device);
        return;
    }
    if (localId) recordReceivedNotificationId(*localId, device);
    if (!packetId) return showNotification(packet, device, sequence);  // rejected there, with its line
    if (packet.downloadTask) return startIconDownload(packet.downloadTask, *packetId, packet, device, sequence);

    const auto hash = NotificationPacket::getPayloadHash(packet).valueOr(std::nullopt);
    if (hash && icons_->cachedIcon(*hash)) {
        log().debug("Using cached icon for notification {} with hash {}", peerText(*packetId), peerText(*hash));
        std::weak_ptr<NotificationsService> weak = weak_from_this();
        icons_->copyFromCache(*hash, *packetId, [weak, packet, device, sequence](bool copied) {
            auto self = weak.lock();
            if (!self) return;
            if (!copied) log().error("Failed to copy cached icon: {}", toString(NotificationError::copyFileFailed));
            self->showNotification(packet, device, sequence);
        });
        return;
    }
    if (icons_->iconFor(*packetId)) {
        log().debug("Icon already available for notification {}", peerText(*packetId));
    } else {
        log().debug("No icon available for notification {} - no downloadTask, no payloadHash match, no cached icon",
                    peerText(*packetId));
    }
    showNotification(packet, device, sequence);
}

void NotificationsService::startIconDownload(const std::shared_ptr<PayloadDownload>& task,
                                             const std::string& notificationId, const DataPacket& packet,
                                             const std::shared_ptr<Device>& device, std::uint64_t sequence) {
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    const auto hash = NotificationPacket::getPayloadHash(packet).valueOr(std::nullopt);
    if (hash && icons_->cachedIcon(*hash)) {
        log().debug("Found cached icon for hash {}", peerText(*hash));
        task->close();  // never fetched
        icons_->copyFromCache(*hash, notificationId, [weak, notificationId, packet, device, sequence](bool copied) {
            auto self = weak.lock();
            if (!self) return;
            if (!copied) {
                log().error("Failed to copy cached icon for {}: {}", peerText(notificationId),
                            toString(NotificationError::copyFileFailed));
            }
            self->showNotification(packet, device, sequence);
        });
        return;
    }
    const auto size = task->payloadSize();
    if (size && *size > icons_->limits().maxPayloadBytes) {
        log().notice("Icon of notification {} not fetched: {} bytes pass the bound of {}", peerText(notificationId),
                     *size, icons_->limits().maxPayloadBytes);
        task->close();
        return showNotification(packet, device, sequence);
    }
    if (downloads_.size() >= environment_.limits.maxConcurrentIconTransfers) {
        log().notice("Icon of notification {} not fetched: {} icon transfers already run", peerText(notificationId),
                     downloads_.size());
        task->close();
        return showNotification(packet, device, sequence);
    }
    icons_->openPartFile([weak, task, hash, notificationId, packet, device, sequence](std::shared_ptr<IconPartStream> stream) {
        auto self = weak.lock();
        if (!self || !stream) {
            task->close();
            // No temporary file (logged by the store): shown without a new icon.
            if (self) self->showNotification(packet, device, sequence);
            return;
        }
        self->downloads_.push_back({task, hash, notificationId, stream->path(), packet, device, sequence});
        task->setDelegate(weak);
        task->start(stream);
    });
}

void NotificationsService::downloadTaskFinished(const std::shared_ptr<PayloadDownload>& task, bool success) {
    log().debug("Notification icon transfer finished with success {}", success);
    auto entry = std::find_if(downloads_.begin(), downloads_.end(),
                              [&](const DownloadInfo& info) { return info.task == task; });
    if (entry == downloads_.end()) return;
    DownloadInfo info = std::move(*entry);
    downloads_.erase(entry);
    if (!success) {
        icons_->discardPartFile(info.partFile);
        return showNotification(info.packet, info.device, info.sequence);
    }
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    icons_->storeDownloaded(info.partFile, info.notificationId, info.fileHash,
                            [weak, packet = info.packet, device = info.device, sequence = info.sequence](bool) {
                                if (auto self = weak.lock()) self->showNotification(packet, device, sequence);
                            });
}

// ---- Display

void NotificationsService::showNotification(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                            std::uint64_t sequence) {
    const auto read = NotificationPacket::readContent(packet);
    if (read.error) {
        log().error("Error while showing notification: {}", toString(*read.error));
        return;
    }
    using Rejection = NotificationPacket::Rejection;
    if (read.rejection == Rejection::missingId) {
        log().debug("Notification rejected: missing ID");
        return;
    }
    const auto packetId = NotificationPacket::getId(packet).valueOr(std::nullopt).value_or("");
    const auto localId = notificationId(device->id(), packetId);
    if (!localId) {
        log().debug("Notification rejected: couldn't generate notificationId for packet {}", peerText(packetId));
        return;
    }
    if (read.rejection == Rejection::missingAppName) {
        log().debug("Notification rejected: missing appName for {}", peerText(packetId));
        return;
    }
    if (read.rejection == Rejection::fromKdeConnect) {
        log().debug("Notification rejected: from KDE Connect itself");
        return;
    }
    if (read.rejection == Rejection::missingTicker) {
        const auto appName = NotificationPacket::getAppName(packet).valueOr(std::nullopt).value_or("");
        log().debug("Notification rejected: missing ticker for {} - {}", peerText(appName), peerText(packetId));
        return;
    }
    const NotificationPacket::Content& content = *read.content;
    if (!isLatest(*localId, sequence)) {
        log().debug("Notification {} dropped: a newer packet of it came first", peerText(packetId));
        return;
    }

    const std::string hash = StableHashing::sha256(content.body());
    if (state_.isShown(*localId, device->id()) && state_.contentHash(*localId) == hash) {
        log().debug("Notification skipped (reconnection duplicate): {} - {}", peerText(content.appName),
                    peerText(content.id));
        return;
    }
    state_.setContentHash(*localId, hash);

    std::vector<std::string> retained;
    for (const auto& title : content.actions) {
        if (content.appName == "Messages" && isCopyCodeTitle(title)) {
            copyOneTimeCode(title);
        } else if (lowercaseAscii(title) != "reply") {
            retained.push_back(title);
        }
    }
    if (retained.size() > 3) retained.resize(3);

    Json userInfo = {
        {deviceIdKey, device->id()},
        {notificationIdKey, content.id},
        {requestReplyIdKey, content.requestReplyId ? Json(*content.requestReplyId) : Json(nullptr)},
        {isCancelableKey, content.isClearable},
        {UserNotificationManager::key(Property::dontPresent), content.requestAnswer},
        {UserNotificationManager::key(Property::shouldMute), content.silent},
        {UserNotificationManager::key(Property::actionHandlerClass), handlerName},
    };
    for (std::size_t i = 0; i < retained.size(); ++i) {
        userInfo[UserNotificationManager::key(static_cast<Property>(static_cast<int>(Property::action1) + i))] =
            retained[i];
    }

    UserNotificationRequest request;
    request.identifier = *localId;
    request.title = content.appName + " | " + device->name();
    request.subtitle = content.title.value_or("");
    request.body = content.body();
    request.userInfo = std::move(userInfo);
    if (environment_.presenter) {
        request.categoryIdentifier =
            environment_.presenter->getOrCreateCategory(content.requestReplyId.has_value(), retained);
    }
    request.defaultSound = !content.silent;
    request.setUrgency(content.silent ? NotificationUrgency::passive : NotificationUrgency::active);
    request.imagePath = icons_->iconFor(content.id);

    std::weak_ptr<NotificationsService> weak = weak_from_this();
    bursts_.offer(device->id(), [weak, request = std::move(request), deviceId = device->id(), sequence](bool late) {
        if (auto self = weak.lock()) self->post(request, deviceId, sequence, late);
    });
}

void NotificationsService::post(const UserNotificationRequest& request, const std::string& deviceId,
                                std::uint64_t sequence, bool late) {
    const std::string& localId = request.identifier;
    // It waited, and a newer packet of it or its withdrawal came meanwhile.
    if (!isLatest(localId, sequence)) return;
    auto lateOne = lateShown_.find(deviceId);
    if (late) {
        if (lateOne != lateShown_.end() && lateOne->second != localId) {
            center_->removeNotification(lateOne->second);
            state_.removeNotificationId(lateOne->second, deviceId);
        }
        lateShown_[deviceId] = localId;
    } else if (lateOne != lateShown_.end() && lateOne->second == localId) {
        lateShown_.erase(lateOne);
    }
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    center_->add(request, [weak, localId, deviceId, sequence](std::optional<UserNotificationError> error) {
        auto self = weak.lock();
        if (!self) return;
        if (error) {
            log().error("Failed to add notification request {}: {}", peerText(localId), error->message);
            return;
        }
        // A newer packet (or the phone's withdrawal, already passed to the center after this
        // post) took over meanwhile: it keeps the record itself.
        if (!self->isLatest(localId, sequence)) return;
        self->addShown(localId, deviceId);
    });
}

void NotificationsService::copyOneTimeCode(const std::string& title) {
    std::string code;
    if (title.size() > 7) {
        for (char c : std::string_view(title).substr(6, title.size() - 7)) {
            if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) code += c;
        }
    }
    // Nothing between the quotes: the user's clipboard stays as it is.
    if (code.empty() || !environment_.clipboard) return;
    // A secret: never passed on by clipboard sync.
    environment_.clipboard->setText(code, Clipboard::Sync::doNotSync);
}

void NotificationsService::addShown(const std::string& localId, const std::string& deviceId) {
    for (const auto& evicted : state_.addNotificationId(localId, deviceId)) {
        log().debug("Withdrawing notification {}: past the bound of shown notifications", peerText(evicted));
        center_->removeNotification(evicted);
        state_.removeContentHash(evicted);
    }
}

void NotificationsService::hideNotification(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    const auto packetId = NotificationPacket::getId(packet).valueOr(std::nullopt);
    const auto localId = packetId ? notificationId(device->id(), *packetId) : std::nullopt;
    if (!localId) return;
    icons_->forget(*packetId, true);
    hideNotification(*localId, device->id());
}

void NotificationsService::hideNotification(const std::string& localId, const std::string& deviceId) {
    center_->removeNotification(localId);
    state_.removeNotificationId(localId, deviceId);
    state_.removeContentHash(localId);
}

// ---- Responses

ActionDisposition NotificationsService::handleAction(const UserNotificationResponse& response,
                                                     const UserNotificationContext& context) {
    const std::string& action = response.actionIdentifier;
    if (action == UserNotificationResponse::defaultActionIdentifier) return ActionDisposition::withdraw;
    const Json& info = response.userInfo();
    const auto deviceId = stringValue(info, deviceIdKey);
    const auto packetId = stringValue(info, notificationIdKey);
    const auto cancelable = info.is_object() && info.contains(isCancelableKey)
                                ? jsonFlag(info.at(isCancelableKey))
                                : std::nullopt;
    if (!deviceId || !packetId || !cancelable) return ActionDisposition::withdraw;

    auto device = context.deviceManager ? context.deviceManager->device(*deviceId) : nullptr;
    const bool paired = device && device->pairingStatus() == PairingStatus::Paired;

    // What goes to the phone, and what the user is told when it cannot.
    std::optional<DataPacket> packet;
    std::string notSentTitle;
    std::string notSentBody;
    const auto which = UserNotificationManager::actionIdentifier(action);
    if (which == ActionIdentifier::dismiss) {
        if (*cancelable) packet = NotificationPacket::cancelPacket(*packetId);
    } else if (which == ActionIdentifier::reply && response.userText) {
        const auto replyId = stringValue(info, requestReplyIdKey);
        if (!replyId) return ActionDisposition::withdraw;
        const std::string message = NotificationIdentifier::trimmed(*response.userText);
        if (message.empty()) {
            log().debug("Empty reply message ignored for notification {}", peerText(*packetId));
            return ActionDisposition::withdraw;
        }
        packet = NotificationPacket::replyPacket(*replyId, message);
        notSentTitle = "Reply not sent";
        notSentBody = "Your reply to " + UserNotificationManager::deviceName(*deviceId, device, context) +
                      " was not sent:\n" + message;
    } else if (which == ActionIdentifier::action1 || which == ActionIdentifier::action2 ||
               which == ActionIdentifier::action3) {
        const auto property = static_cast<Property>(static_cast<int>(Property::action1) + static_cast<int>(*which) - 1);
        if (auto title = stringValue(info, UserNotificationManager::key(property))) {
            packet = NotificationPacket::actionPacket(*title, *packetId);
            notSentTitle = "Action not sent";
            notSentBody = "\"" + *title + "\" was not sent to " +
                          UserNotificationManager::deviceName(*deviceId, device, context) + ".";
        }
    }

    auto services = notificationServices(context);
    auto center = context.center ? context.center : (services.empty() ? nullptr : services.front()->center());
    // The user's words or choice never vanish: a notice says it was not sent, and the
    // notification comes back so it can be answered again.
    auto notSent = [services, center, request = response.notification.request, deviceId = *deviceId,
                    notSentTitle, notSentBody] {
        if (center) {
            UserNotificationHelper::show(*center, notSentTitle, std::nullopt, notSentBody, true,
                                         "org.zentrovia.unsent." + request.identifier, NotificationUrgency::active);
        }
        if (!services.empty()) {
            services.front()->restore(request, deviceId);
        } else if (center) {
            center->add(request);
        }
    };

    if (!paired) {
        if (!packet || notSentTitle.empty()) return ActionDisposition::withdraw;
        log().notice("{} of notification {} not sent: {} is not a paired device here", notSentTitle,
                     peerText(*packetId), peerText(*deviceId));
        notSent();
        return ActionDisposition::keep;
    }

    // The answered notification no longer counts as shown; its content hash stays, so the
    // phone's next packet of it is shown again.
    for (const auto& service : services) {
        service->onMain([weak = std::weak_ptr<NotificationsService>(service), identifier = response.identifier(),
                         deviceId = *deviceId] {
            if (auto self = weak.lock()) self->state_.removeNotificationId(identifier, deviceId);
        });
    }
    if (packet) {
        Device::Completion completion;
        if (!notSentTitle.empty()) {
            auto queue = services.empty() ? MainQueue::main() : services.front()->mainQueue_;
            completion = [queue, notSent, title = notSentTitle, packetId = *packetId](bool sent, bool) {
                if (sent) return;
                log().notice("{} of notification {} not sent: the device did not take it", title, peerText(packetId));
                // After the presenter has withdrawn the answered notification.
                if (queue) queue->post(notSent);
            };
        }
        device->send(*packet, std::move(completion));
    }
    return ActionDisposition::withdraw;
}

void NotificationsService::restore(const UserNotificationRequest& request, const std::string& deviceId) {
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    center_->add(request, [weak, identifier = request.identifier, deviceId](std::optional<UserNotificationError> error) {
        auto self = weak.lock();
        if (self && !error) self->addShown(identifier, deviceId);
    });
}

std::vector<ServiceAction> NotificationsService::actions(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(NotificationPacket::requestType) ||
        device->pairingStatus() != PairingStatus::Paired) {
        return {};
    }
    return {{0, "setup", "Request Notifications", "Send notification request to the remote device",
             shared_from_this(), device}};
}

void NotificationsService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId != 0 || device->pairingStatus() != PairingStatus::Paired) return;
    reconcileNotificationState([device] { device->send(NotificationPacket::requestAllPacket()); });
}

// ---- Sync

void NotificationsService::setup(const std::shared_ptr<Device>& device) {
    if (!device->incomingCapabilities().count(NotificationPacket::type)) return;
    const std::string& deviceId = device->id();
    const std::int64_t generation = state_.setupGenerationByDevice[deviceId] + 1;
    state_.setupGenerationByDevice[deviceId] = generation;
    state_.preSyncReceivedIds[deviceId] = {};
    runSetup(device, generation);
}

void NotificationsService::runSetup(const std::shared_ptr<Device>& device, std::int64_t generation) {
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    icons_->ensureCleanup([weak, device, generation] {
        auto self = weak.lock();
        if (!self) return;
        self->reconcileNotificationState([weak, device, generation] {
            auto self = weak.lock();
            if (!self) return;
            self->repopulateNotificationIds(device, [weak, device, generation] {
                auto self = weak.lock();
                if (!self) return;
                auto& generations = self->state_.setupGenerationByDevice;
                auto current = generations.find(device->id());
                // A later setup or a refresh took over.
                if (current == generations.end() || current->second != generation) return;
                self->startSyncWindow(device);
                generations.erase(current);
                device->send(NotificationPacket::requestAllPacket());
            });
        });
    });
}

void NotificationsService::cleanup(const std::shared_ptr<Device>& device) {
    log().debug("Ignoring cleanup for {}; waiting for reconciliation and reconnection...", peerText(device->name()));
}

void NotificationsService::reconcileNotificationState(std::function<void()> done) {
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    center_->getDeliveredNotifications([weak, done](std::vector<DeliveredNotification> delivered) {
        auto self = weak.lock();
        if (!self) return;
        std::set<std::string> shown;
        for (const auto& notification : delivered) shown.insert(notification.request.identifier);
        long removed = 0;
        for (const auto& deviceId : self->state_.devicesWithNotifications()) {
            for (const auto& localId : self->state_.notificationIds(deviceId).value_or(std::vector<std::string>{})) {
                if (localId.rfind(NotificationIdentifier::prefix, 0) != 0 || shown.count(localId)) continue;
                self->state_.removeNotificationId(localId, deviceId);
                self->state_.removeContentHash(localId);
                ++removed;
            }
        }
        if (removed > 0) log().debug("Reconciled notification state: removed {} stale entries", removed);
        if (done) done();
    });
}

void NotificationsService::repopulateNotificationIds(const std::shared_ptr<Device>& device, std::function<void()> done) {
    const auto prefix = NotificationIdentifier::devicePrefix(device->id());
    if (!prefix) {
        log().error("Failed to encode device ID for {}", peerText(device->name()));
        if (done) done();
        return;
    }
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    center_->getDeliveredNotifications([weak, device, prefix = *prefix, done](std::vector<DeliveredNotification> delivered) {
        auto self = weak.lock();
        if (!self) return;
        long matched = 0;
        long inserted = 0;
        for (const auto& notification : delivered) {
            const std::string& identifier = notification.request.identifier;
            if (identifier.rfind(prefix, 0) != 0) continue;
            const bool known = self->state_.isShown(identifier, device->id());
            self->addShown(identifier, device->id());
            self->state_.setContentHash(identifier, StableHashing::sha256(notification.request.body));
            ++matched;
            if (!known) ++inserted;
        }
        if (matched > 0 || inserted > 0) {
            log().debug("Repopulated {} delivered notification IDs for device {}; inserted {} missing IDs into "
                        "in-memory state",
                        matched, peerText(device->name()), inserted);
        }
        if (done) done();
    });
}

void NotificationsService::scheduleWindowClose(const std::shared_ptr<Device>& device, std::chrono::milliseconds delay) {
    auto& task = state_.syncReconciliationTasks[device->id()];
    if (task) task->cancel();
    std::weak_ptr<NotificationsService> weak = weak_from_this();
    task = mainQueue_->postAfter(delay, [weak, device] {
        if (auto self = weak.lock()) self->finishSyncWindow(device);
    });
}

void NotificationsService::startSyncWindow(const std::shared_ptr<Device>& device) {
    const std::string& deviceId = device->id();
    NotificationStateManager::ReceivedIds carried;
    if (auto node = state_.preSyncReceivedIds.extract(deviceId)) carried = std::move(node.mapped());
    const std::size_t count = carried.ids.size();
    state_.pendingSyncReceivedIds[deviceId] = std::move(carried);
    scheduleWindowClose(device, initialSyncTimeout);
    if (count > 0) {
        log().debug("Started sync window for device {} with {} pre-sync notification IDs", peerText(device->name()),
                    count);
    } else {
        log().debug("Started sync window for device {}", peerText(device->name()));
    }
}

void NotificationsService::recordReceivedNotificationId(const std::string& localId,
                                                        const std::shared_ptr<Device>& device) {
    const std::string& deviceId = device->id();
    if (auto window = state_.pendingSyncReceivedIds.find(deviceId); window != state_.pendingSyncReceivedIds.end()) {
        state_.addReceived(window->second, localId);
        scheduleWindowClose(device, syncDebounceTimeout);
        return;
    }
    if (state_.setupGenerationByDevice.count(deviceId)) state_.addReceived(state_.preSyncReceivedIds[deviceId], localId);
}

void NotificationsService::finishSyncWindow(const std::shared_ptr<Device>& device) {
    const std::string& deviceId = device->id();
    auto node = state_.pendingSyncReceivedIds.extract(deviceId);
    if (!node) return;
    state_.syncReconciliationTasks.erase(deviceId);
    const std::string name = peerText(device->name());
    const auto shown = state_.notificationIds(deviceId);
    if (!shown) {
        log().debug("Finished sync window for {}: no local notifications to reconcile", name);
        return;
    }
    const auto& received = node.mapped();
    if (received.overflowed) {
        log().debug("Finished sync window for {}: more notification packets than tracked; skipping stale removal",
                    name);
        return;
    }
    if (received.ids.empty()) {
        log().debug("Finished sync window for {}: no notification packets received; skipping stale removal", name);
        return;
    }
    std::vector<std::string> stale;
    for (const auto& localId : *shown) {
        if (!received.ids.count(localId)) stale.push_back(localId);
    }
    if (stale.empty()) {
        log().debug("Finished sync window for {}: all local notifications still exist on remote", name);
        return;
    }
    log().debug("Finished sync window for {}: removing {} stale notifications", name, stale.size());
    for (const auto& localId : stale) {
        log().debug("Removing stale notification for {}: localId={}, remoteId={}", name, peerText(localId),
                    peerText(packetNotificationId(localId, deviceId)));
        center_->removeNotification(localId);
        state_.removeNotificationId(localId, deviceId);
        state_.removeContentHash(localId);
    }
}

void NotificationsService::refreshNotifications() {
    auto devices = environment_.validDevices ? environment_.validDevices() : std::vector<std::shared_ptr<Device>>{};
    onMain([this, devices = std::move(devices)] {
        state_.reset();
        center_->removeAllDeliveredNotifications();
        center_->removeAllPendingNotificationRequests();
        for (const auto& device : devices) {
            if (device->incomingCapabilities().count(NotificationPacket::requestType)) {
                device->send(NotificationPacket::requestAllPacket());
            }
        }
    });
}

}  // namespace orbilane
