#include "Services/RemoteDisplay/RemoteDisplayService.h"

#include "Core/Devices/Device.h"
#include "Core/Devices/DeviceManager.h"
#include "Core/Devices/ServiceManager.h"
#include "Core/Link/Connection.h"
#include "Core/Packets/DataPacket.h"
#include "Core/Relay/RelayPolicy.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Services/ActivityLog.h"
#include "Services/RemoteDisplay/RemoteDisplayPreferences.h"
#include "Services/RemoteDisplay/UsbAccessoryHost.h"

#include <openssl/evp.h>

#include <thread>

namespace orbilane {

namespace {

const Logger& log() { return Logger::services(); }

constexpr const char* deviceIdKey = "deviceId";

bool isTrue(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

bool isFalse(const Json& body, const char* key) {
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && !it->get<bool>();
}

std::optional<double> numberIn(const Json& body, const char* key) {
    auto it = body.find(key);
    if (it == body.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(std::max(written, 0)));
    return out;
}

}  // namespace

std::shared_ptr<RemoteDisplayService> RemoteDisplayService::create(Environment environment) {
    return std::make_shared<RemoteDisplayService>(Passkey{}, std::move(environment));
}

RemoteDisplayService::RemoteDisplayService(Passkey, Environment environment) : env_(std::move(environment)) {
    if (!env_.queue) env_.queue = MainQueue::main();
    if (!env_.defaults) env_.defaults = std::make_shared<UserDefaults>();
    if (!env_.runInBackground) env_.runInBackground = [](std::function<void()> work) { std::thread(std::move(work)).detach(); };
    consentRequests_ = std::make_unique<DesktopShareConsentRequests>(env_.consent, env_.queue);
}

RemoteDisplayService::~RemoteDisplayService() {
    stopProbes_ = true;
    for (auto& probe : probes_) probe.thread.join();
    if (keepalive_) keepalive_->cancel();
    for (auto& [id, session] : sessions_) {
        session->stop();
        RemoteDisplaySessions::remove(id);
    }
    for (auto& [id, viewer] : viewerSessions_) {
        viewer->stop();
        RemoteDisplaySessions::remove(id);
    }
    for (auto& [id, host] : pendingAccessoryHosts_) host->close();
}

std::string RemoteDisplayService::id() const { return remote_display::serviceId; }

const std::set<std::string>& RemoteDisplayService::incomingCapabilities() const {
    static const std::set<std::string> capabilities{displayType, inputType};
    return capabilities;
}

const std::set<std::string>& RemoteDisplayService::outgoingCapabilities() const {
    static const std::set<std::string> capabilities{displayType, requestType};
    return capabilities;
}

DataPacket RemoteDisplayService::startRequest(const std::string& codec, const std::string& usbMode) {
    return DataPacket(requestType, {{"action", "start"}, {"codec", codec}, {"usbMode", usbMode}, {"usb", false}});
}

DataPacket RemoteDisplayService::actionRequest(const char* action) { return DataPacket(requestType, {{"action", action}}); }

bool RemoteDisplayService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                            const std::shared_ptr<Connection>& connection) {
    if (packet.type == displayType) {
        std::optional<std::string> peerHost;
        bool overBluetooth = false;
        if (connection) {
            peerHost = remote_display::ipv4Host(connection->peerAddress());
            overBluetooth = connection->transportKind() == Connection::TransportKind::bluetooth;
        }
        handleOfferOrStatus(packet, device, overBluetooth ? std::optional<std::string>("127.0.0.1") : peerHost,
                            overBluetooth);
        return true;
    }
    if (packet.type == inputType) {
        handleInput(packet, device);
        return true;
    }
    return false;
}

void RemoteDisplayService::handleOfferOrStatus(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                               std::optional<std::string> peerHost, bool) {
    const Json& body = packet.body;
    const std::string& deviceId = device->id();
    if (!body.is_object()) return;
    if (isTrue(body, "cursorUpdate")) {
        applyRemoteCursor(packet, deviceId);
        return;
    }
    if (isTrue(body, "viewRequest")) {
        if (viewerSessions_.count(deviceId)) {
            log().info("View request from {}: already viewing", deviceId);
        } else {
            log().info("View request from {}: opening Device Access", deviceId);
            startViewing(device);
        }
        return;
    }
    if (isTrue(body, "keyframeRequest")) {
        if (auto it = sessions_.find(deviceId); it != sessions_.end()) it->second->requestKeyframe();
        return;
    }
    if (isFalse(body, "ready")) {
        auto error = body.find("error");
        const std::string reason = error != body.end() && error->is_string() ? error->get<std::string>() : "no reason given";
        log().info("{} ended or declined the display session: {}", deviceId, reason);
        if (!awaitingOffer_.count(deviceId) && viewerSessions_.count(deviceId)) {
            stopViewing(deviceId, false, "the peer ended the stream (" + reason + ")");
        }
        consentRequests_->cancel(deviceId);
        stopSession(deviceId, false);
        awaitingOffer_.erase(deviceId);
        return;
    }
    if (auto mode = body.find("mode"); mode != body.end() && mode->is_string() && mode->get<std::string>() == "desktop") {
        // Checked before the question: the user is never asked about a request that could
        // not be served once allowed.
        if (!parseOfferFor(packet, device, peerHost, false)) {
            log().error("Desktop-share request from {} is unusable; refused without asking", deviceId);
            sendTo(deviceId, actionRequest("stop"));
            return;
        }
        log().info("Desktop-share request from {}; asking the user", deviceId);
        std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
        consentRequests_->ask(deviceId, device->name(), [weak, packet, deviceId, peerHost](DesktopShareConsent::Answer answer) {
            auto self = weak.lock();
            if (!self) return;
            auto current = self->device(deviceId);
            if (answer == DesktopShareConsent::Answer::deny) {
                log().info("The user did not let {} see this desktop", deviceId);
                self->sendTo(deviceId, actionRequest("stop"));
                return;
            }
            if (!current) return;
            if (self->env_.power) self->env_.power->declareUserActivity();
            self->offerSteps(packet, current, peerHost, true);
        });
        return;
    }
    if (!awaitingOffer_.count(deviceId)) {
        log().info("Ignoring unsolicited display offer from {}", deviceId);
        return;
    }
    offerSteps(packet, device, std::move(peerHost), false);
}

std::optional<RemoteDisplayOffer> RemoteDisplayService::parseOfferFor(const DataPacket& packet,
                                                                    const std::shared_ptr<Device>& device,
                                                                    std::optional<std::string> peerHost,
                                                                    bool takeAccessoryHost) {
    const std::string deviceId = device->id();
    remote_display::OfferContext context;
    context.deviceId = deviceId;
    context.deviceName = device->name();
    context.peerHost = std::move(peerHost);
    std::shared_ptr<UsbAccessoryHost> taken;
    context.takeAccessoryHost = [&] {
        auto it = pendingAccessoryHosts_.find(deviceId);
        if (it == pendingAccessoryHosts_.end()) return std::shared_ptr<UsbAccessoryHost>();
        if (!takeAccessoryHost) return it->second;
        taken = std::move(it->second);
        pendingAccessoryHosts_.erase(it);
        return taken;
    };
    if (env_.localAddresses) context.localAddresses = env_.localAddresses();
    context.warn = [this](const std::string& text) { warn(text); };
    auto offer = remote_display::parseOffer(packet.body, *env_.defaults, context);
    // The link taken out for this offer serves nothing now.
    if (!offer && taken) taken->close();
    return offer;
}

void RemoteDisplayService::offerSteps(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                      std::optional<std::string> peerHost, bool desktopShare) {
    const std::string deviceId = device->id();
    if (auto it = sessions_.find(deviceId); it != sessions_.end()) {
        if (it->second->encodedFrames() > 0) {
            log().info("Offer from {} ignored: a session already exists", deviceId);
            return;
        }
        log().info("Replacing a session for {} that never streamed", deviceId);
        stopSession(deviceId, false);
    }
    if (auto it = starting_.find(deviceId); it != starting_.end()) {
        const auto elapsed = env_.queue->now() - it->second.began;
        if (elapsed < stuckBuild) {
            log().info("Offer from {} ignored: a session is already starting", deviceId);
            return;
        }
        // Its session, should it come after all, is stopped: it no longer has the build's number.
        log().notice("Discarding a session start for {} stuck for {}s", deviceId,
                     std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
        starting_.erase(it);
    }
    awaitingOffer_.erase(deviceId);

    auto offer = parseOfferFor(packet, device, std::move(peerHost), true);
    if (!offer) {
        warn(device->name() + " sent an unusable display offer.");
        return;
    }
    log().info("Display offer from {}: {}x{}pt retina={}, {}fps -> {}:{}", deviceId, offer->pointWidth, offer->pointHeight,
               offer->retina, offer->fps, offer->host, offer->port);

    const std::uint64_t number = nextBuild_++;
    starting_[deviceId] = {number, env_.queue->now(), desktopShare};
    const bool mirror = desktopShare && remote_display::displayDesktopMirror(*env_.defaults);
    if (desktopShare) {
        log().info("Desktop share for {}: {}", deviceId,
                   mirror ? "mirroring this desktop's screen (preference)" : "creating a display at the device's resolution");
    }
    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    auto factory = env_.sessions;
    auto queue = env_.queue;
    env_.runInBackground([weak, factory, queue, deviceId, number, offer = *offer, mirror, desktopShare] {
        std::string failure;
        auto session = factory ? factory->build(deviceId, offer, mirror, failure) : nullptr;
        queue->post([weak, deviceId, number, session, desktopShare, failure] {
            if (auto self = weak.lock()) {
                self->installSession(deviceId, number, session, desktopShare, failure);
            } else if (session) {
                session->stop();
            }
        });
    });
}

void RemoteDisplayService::installSession(const std::string& deviceId, std::uint64_t number,
                                          std::shared_ptr<DisplaySession> session, bool desktopShare,
                                          const std::string& failure) {
    auto it = starting_.find(deviceId);
    if (it == starting_.end() || it->second.number != number) {
        // Stopped while it was built, or overtaken by a newer build: never installed.
        log().info("Session build {} for {} finished after it was stopped or replaced; discarded", number, deviceId);
        if (session) session->stop();
        return;
    }
    starting_.erase(it);
    if (!session) {
        warn(desktopShare ? std::string("Could not start sharing this desktop.")
                          : (failure.empty() ? std::string("Could not create the virtual display. This needs an X11 session "
                                                           "whose X server can grow its screen.")
                                             : failure));
        sendTo(deviceId, actionRequest("stop"));
        refreshPanels();
        return;
    }
    auto device = this->device(deviceId);
    const std::string name = device ? device->name() : deviceId;
    if (desktopShare) {
        ActivityLog::record("Sharing this desktop with " + name, ActivityLog::Kind::success);
        postSharingNotification(deviceId, name);
    }

    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    std::weak_ptr<DisplaySession> weakSession = session;
    auto queue = env_.queue;
    session->onEnded = [weak, weakSession, queue](const std::string& endedId) {
        queue->post([weak, weakSession, endedId] {
            auto self = weak.lock();
            auto ended = weakSession.lock();
            if (!self) return;
            // A session that was replaced meanwhile ends only itself.
            auto current = self->sessions_.find(endedId);
            if (current != self->sessions_.end() && ended && current->second != ended) return;
            self->stopSession(endedId, true);
        });
    };
    session->onCursorUpdate = [weak, queue, deviceId](std::optional<std::vector<std::uint8_t>> png, double hotX, double hotY) {
        queue->post([weak, deviceId, png = std::move(png), hotX, hotY] {
            auto self = weak.lock();
            if (!self || !self->sessions_.count(deviceId)) return;
            Json body = {{"cursorUpdate", true}, {"cursorVisible", true}};
            if (png) {
                body["cursorImage"] = base64(*png);
                body["cursorHotX"] = hotX;
                body["cursorHotY"] = hotY;
            }
            self->sendTo(deviceId, DataPacket(displayType, std::move(body)));
        });
    };

    session->inputInjector().onUnreachable = [weak, deviceId](const std::string& why) {
        if (auto self = weak.lock()) self->touchesUnreachable(deviceId, why);
    };

    sessions_[deviceId] = session;
    RemoteDisplaySessions::insert(deviceId);
    if (desktopShare) desktopShareDevices_.insert(deviceId);
    updateBluetoothPause();
    updateKeepalive();
    refreshPanels();

    session->start([weak, weakSession, deviceId](std::optional<std::string> error) {
        auto self = weak.lock();
        if (!self || !error) return;
        log().error("Remote display failed to start: {}", *error);
        auto current = self->sessions_.find(deviceId);
        if (current == self->sessions_.end() || current->second != weakSession.lock()) return;
        self->warn("Screen capture failed to start: " + *error);
        self->stopSession(deviceId, true);
    });
}

void RemoteDisplayService::handleInput(const DataPacket& packet, const std::shared_ptr<Device>& device) {
    auto it = sessions_.find(device->id());
    if (it == sessions_.end() || !packet.body.is_object()) return;
    const Json& body = packet.body;
    auto x = numberIn(body, "x");
    auto y = numberIn(body, "y");
    if (auto phaseText = body.find("phase"); phaseText != body.end() && phaseText->is_string()) {
        auto phase = DisplayInputInjector::parsePhase(phaseText->get<std::string>());
        if (phase && x && y) {
            it->second->inputInjector().handleTouch(*phase, *x, *y);
            return;
        }
    }
    auto scrollX = numberIn(body, "scrollX");
    auto scrollY = numberIn(body, "scrollY");
    if (scrollX && scrollY) {
        std::optional<std::pair<double, double>> at;
        if (x && y) at = std::make_pair(*x, *y);
        it->second->inputInjector().scroll(*scrollX, *scrollY, at);
    }
}

void RemoteDisplayService::touchesUnreachable(const std::string& deviceId, const std::string& why) {
    if (!sessions_.count(deviceId)) return;
    auto device = this->device(deviceId);
    const std::string text =
        "Touches from " + plainName(device ? device->name() : deviceId) + " are ignored: " + why;
    log().notice("{}", text);
    ActivityLog::record(text, ActivityLog::Kind::warn);
    touchNotices_[deviceId] = text;
    NotificationCenter::defaultCenter().post(actionsChangedNotification);
}

std::string RemoteDisplayService::actionNotice(int actionId, const std::shared_ptr<Device>& device) const {
    if (actionId != 1 || !device || desktopShareDevices_.count(device->id())) return {};
    auto it = touchNotices_.find(device->id());
    return it == touchNotices_.end() ? std::string() : it->second;
}

void RemoteDisplayService::stopSession(const std::string& deviceId, bool notifyPeer) {
    starting_.erase(deviceId);
    touchNotices_.erase(deviceId);
    if (!viewerSessions_.count(deviceId)) RemoteDisplaySessions::remove(deviceId);
    if (auto it = sessions_.find(deviceId); it != sessions_.end()) {
        auto session = std::move(it->second);
        sessions_.erase(it);
        session->stop();
        if (desktopShareDevices_.erase(deviceId)) {
            ActivityLog::record("Stopped sharing this desktop", ActivityLog::Kind::info);
            withdrawSharingNotification(deviceId);
        }
    }
    if (notifyPeer) sendTo(deviceId, actionRequest("stop"));
    updateBluetoothPause();
    updateKeepalive();
    refreshPanels();
}

void RemoteDisplayService::cleanup(const std::shared_ptr<Device>& device) {
    const std::string deviceId = device->id();
    consentRequests_->cancel(deviceId);
    stopViewing(deviceId, false, "the device disconnected");
    stopSession(deviceId, false);
    awaitingOffer_.erase(deviceId);
    closePendingHost(deviceId);
}

std::vector<ServiceAction> RemoteDisplayService::actions(const std::shared_ptr<Device>& device) {
    std::vector<ServiceAction> actions;
    if (env_.viewers && device->incomingCapabilities().count(displayType)) {
        const bool computer = device->type() == DeviceType::Desktop || device->type() == DeviceType::Laptop;
        const std::string name = computer ? "Desktop Access" : "Device Access";
        ServiceAction view;
        view.service = shared_from_this();
        view.device = device;
        if (viewerSessions_.count(device->id())) {
            view.id = 3;
            view.title = "Stop " + name;
            view.description = "Stop viewing " + plainName(device->name()) + "'s screen";
        } else {
            view.id = 2;
            view.title = name;
            view.description = "See and control " + plainName(device->name());
        }
        actions.push_back(std::move(view));
    }
    if (!device->incomingCapabilities().count(requestType)) return actions;
    ServiceAction action;
    action.service = shared_from_this();
    action.device = device;
    if (sessions_.count(device->id())) {
        action.id = 1;
        if (desktopShareDevices_.count(device->id())) {
            action.title = "Stop Sharing Desktop";
            action.description = "Stop showing this desktop on the device";
        } else {
            action.title = "Stop Using as Display";
            action.description = "Disconnect the extra display";
        }
    } else {
        action.id = 0;
        action.title = "Use as Display";
        action.description = "Use this device as an extra display for this desktop";
    }
    actions.push_back(std::move(action));
    return actions;
}

void RemoteDisplayService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId == 0) {
        ActivityLog::record("Using " + device->name() + " as a display", ActivityLog::Kind::success);
        startDisplay(device);
    } else if (actionId == 1) {
        ActivityLog::record("Stopped using " + device->name() + " as a display", ActivityLog::Kind::info);
        stopSession(device->id(), true);
    } else if (actionId == 2) {
        startViewing(device);
    } else if (actionId == 3) {
        stopViewing(device->id(), true, "stopped");
    }
}

void RemoteDisplayService::startDisplay(const std::shared_ptr<Device>& device) {
    const std::string deviceId = device->id();
    if (sessions_.count(deviceId)) return;
    const std::string transport = remote_display::chosenTransport(*env_.defaults);
    const bool usb = transport == "usb";
    const auto transports = device->activeTransports();
    if (!usb && !transports.count(LinkTransportKind::lan) && !transports.count(LinkTransportKind::relay)) {
        warn(device->name() +
             " is connected over Bluetooth only. Put both devices on the same Wi-Fi network (or enable the internet "
             "relay) to use it as a display, or switch the display connection to USB.");
        return;
    }
    const std::string codec = remote_display::preferredCodec(*env_.defaults);
    log().info("Requesting remote display start from {} with codec {} over {}", deviceId, codec, transport);
    if (!usb) {
        awaitingOffer_.insert(deviceId);
        device->send(startRequest(codec, ""));
        return;
    }
    if (!env_.makeAccessoryHost) {
        warn(UsbAccessoryHost::Error{UsbAccessoryHost::Error::Kind::noAndroidDevice, {}}.description());
        return;
    }
    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    auto host = env_.makeAccessoryHost();
    auto queue = env_.queue;
    env_.runInBackground([weak, host, queue, deviceId, codec] {
        auto error = host->connect();
        queue->post([weak, host, deviceId, codec, error] {
            auto self = weak.lock();
            if (!self) {
                host->close();
                return;
            }
            if (error) {
                self->warn(error->description());
                return;
            }
            auto device = self->device(deviceId);
            if (!device) {
                host->close();
                return;
            }
            self->closePendingHost(deviceId);
            self->pendingAccessoryHosts_[deviceId] = host;
            self->awaitingOffer_.insert(deviceId);
            device->send(startRequest(codec, "accessory"));
        });
    });
}

void RemoteDisplayService::sendTo(const std::string& deviceId, const DataPacket& packet) {
    if (auto device = this->device(deviceId)) device->send(packet);
}

std::shared_ptr<Device> RemoteDisplayService::device(const std::string& deviceId) const {
    auto manager = env_.deviceManager.lock();
    return manager ? manager->device(deviceId) : nullptr;
}

void RemoteDisplayService::updateKeepalive() {
    if (!hasAnyEntry()) {
        if (keepalive_) keepalive_->cancel();
        keepalive_.reset();
        return;
    }
    if (keepalive_ && keepalive_->isPending()) return;
    std::weak_ptr<RemoteDisplayService> weak = weak_from_this();
    keepalive_ = env_.queue->postAfter(keepaliveInterval, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->keepalive_.reset();
        std::set<std::string> ids;
        for (const auto& [id, session] : self->sessions_) ids.insert(id);
        for (const auto& [id, viewer] : self->viewerSessions_) ids.insert(id);
        for (const auto& id : ids) self->sendTo(id, actionRequest("keepalive"));
        self->updateKeepalive();
    });
}

void RemoteDisplayService::updateBluetoothPause() {
    // A device whose only link is Bluetooth LE (a USB session) needs that link for its control
    // packets: Bluetooth stays on while such a device streams.
    bool pause = hasAnyEntry();
    for (const auto& [id, session] : sessions_) {
        auto device = this->device(id);
        if (!device) continue;
        const auto transports = device->activeTransports();
        if (!transports.count(LinkTransportKind::lan) && !transports.count(LinkTransportKind::relay)) pause = false;
    }
    if (pause == bluetoothPaused_) return;
    bluetoothPaused_ = pause;
    if (pause) {
        log().info("Pausing the BLE backend while a display is streaming");
    } else {
        log().info("Resuming the BLE backend");
    }
    if (env_.setBluetoothPaused) env_.setBluetoothPaused(pause);
}

void RemoteDisplayService::warn(const std::string& text) {
    log().error("Use as Display: {}", text);
    if (!env_.notifications) return;
    UserNotificationRequest request;
    request.identifier = warningIdentifier;
    request.title = "Use as Display";
    request.body = plainName(text);
    request.defaultSound = false;
    request.interruptionLevel = InterruptionLevel::active;
    env_.notifications->add(request, nullptr);
}

void RemoteDisplayService::refreshPanels() {
    // Later, so that an observer never runs inside the change.
    env_.queue->post([] { NotificationCenter::defaultCenter().post(actionsChangedNotification); });
}

void RemoteDisplayService::postSharingNotification(const std::string& deviceId, const std::string& deviceName) {
    if (!env_.notifications) return;
    UserNotificationRequest request;
    request.identifier = sharingIdentifierPrefix + deviceId;
    request.title = "Sharing This Desktop";
    request.body = deviceName + " sees this desktop and can control its pointer.";
    request.interruptionLevel = InterruptionLevel::active;
    if (env_.presenter) request.categoryIdentifier = env_.presenter->getOrCreateCategory(false, {"Stop Sharing"});
    request.userInfo[UserNotificationManager::key(UserNotificationManager::Property::actionHandlerClass)] = handlerName;
    request.userInfo[deviceIdKey] = deviceId;
    env_.notifications->add(request, nullptr);
}

void RemoteDisplayService::withdrawSharingNotification(const std::string& deviceId) {
    if (!env_.notifications) return;
    env_.notifications->removeDeliveredNotifications({sharingIdentifierPrefix + deviceId});
    env_.notifications->removePendingNotificationRequests({sharingIdentifierPrefix + deviceId});
}

void RemoteDisplayService::closePendingHost(const std::string& deviceId) {
    auto it = pendingAccessoryHosts_.find(deviceId);
    if (it == pendingAccessoryHosts_.end()) return;
    it->second->close();
    pendingAccessoryHosts_.erase(it);
}

ActionDisposition RemoteDisplayService::handleAction(const UserNotificationResponse& response,
                                                     const UserNotificationContext& context) {
    if (response.actionIdentifier != UserNotificationManager::toString(UserNotificationManager::ActionIdentifier::action1)) {
        return ActionDisposition::keep;
    }
    auto deviceId = response.userInfo().find(deviceIdKey);
    if (deviceId == response.userInfo().end() || !deviceId->is_string() || !context.serviceManager) {
        return ActionDisposition::withdraw;
    }
    if (auto service = context.serviceManager->service<RemoteDisplayService>()) {
        service->stopSession(deviceId->get<std::string>(), true);
    }
    return ActionDisposition::withdraw;
}

}  // namespace orbilane
