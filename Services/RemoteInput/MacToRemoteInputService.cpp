#include "Services/RemoteInput/MacToRemoteInputService.h"

#include "Core/Devices/Device.h"
#include "Core/Utils/PeerText.h"
#include "Platform/Log.h"
#include "Platform/NotificationCenter.h"
#include "Services/ActivityLog.h"
#include "Services/KnownServices.h"

#include <cmath>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.mactoremoteinput");
    return known;
}

constexpr const char* requestType = "kdeconnect.mousepad.request";

bool isAlt(Keysym keysym) { return keysym == keysyms::altL || keysym == keysyms::altR; }

}  // namespace

std::shared_ptr<MacToRemoteInputService> MacToRemoteInputService::create(Environment environment) {
    if (!environment.queue) environment.queue = MainQueue::main();
    return std::make_shared<MacToRemoteInputService>(Passkey{}, std::move(environment));
}

MacToRemoteInputService::MacToRemoteInputService(Passkey, Environment environment) : env_(std::move(environment)) {}

std::string MacToRemoteInputService::id() const { return descriptor().serviceId; }
const std::set<std::string>& MacToRemoteInputService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& MacToRemoteInputService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

void MacToRemoteInputService::cleanup(const std::shared_ptr<Device>& device) {
    if (target_ && target_->id() == device->id()) stopCapturing();
}

std::vector<ServiceAction> MacToRemoteInputService::actions(const std::shared_ptr<Device>& device) {
    if (device->pairingStatus() != PairingStatus::Paired || !device->isReachable()) return {};
    if (isCapturing_ && target_ && target_->id() == device->id()) {
        return {{stopAction, "default", "Stop Input Capture", "Stop sending input to this device", shared_from_this(),
                 device}};
    }
    return {{startAction, "default", "Control Remote Device", "Send keyboard and mouse input to this device",
             shared_from_this(), device}};
}

void MacToRemoteInputService::performAction(int actionId, const std::shared_ptr<Device>& device) {
    if (actionId == startAction) {
        startCapturing(device);
    } else if (actionId == stopAction) {
        stopCapturing();
    } else {
        Logger::services().notice("Unknown action id: {}", actionId);
    }
}

void MacToRemoteInputService::startCapturing(const std::shared_ptr<Device>& device) {
    if (isCapturing_ || device->pairingStatus() != PairingStatus::Paired) return;
    Logger::services().info("Starting input capture for device: {}", peerText(device->name()));
    target_ = device;
    isCapturing_ = true;
    isDragging_ = false;
    leftHeld_ = false;
    click_ = {};
    const std::uint64_t generation = ++generation_;
    if (!env_.capture->isAvailable()) {
        Logger::services().notice("Input capture is not available in this session");
        if (env_.alerts) env_.alerts->show(unavailableMessage, unavailableText);
        // Never opened: the device heard nothing, so it is told nothing.
        env_.queue->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stopCapturing();
        });
        return;
    }
    env_.queue->post([weak = weak_from_this(), generation] {
        if (auto self = weak.lock()) self->open(generation);
    });
}

void MacToRemoteInputService::open(std::uint64_t generation) {
    // A stop (or a stop and a new start) in between: these steps belong to no open capture.
    if (!isCapturing_ || generation != generation_ || !target_) return;
    const auto started = env_.capture->start([weak = weak_from_this()](const CapturedEvent& event) {
        if (auto self = weak.lock()) self->handleEvent(event);
    });
    if (started == InputCapture::Start::failed) {
        Logger::services().error("Could not capture input");
        stopCapturing();
        return;
    }
    grabHeld_ = started == InputCapture::Start::grabbed;
    if (!grabHeld_) Logger::services().error("Failed to grab the keyboard and pointer; watching raw input only");
    opened_ = true;
    if (env_.hud) env_.hud->show(target_->name());
    send({{"controlling", true}});
    ActivityLog::record("Controlling " + target_->name(), ActivityLog::Kind::success);
    postState(true);
}

void MacToRemoteInputService::stopCapturing() {
    if (!env_.queue->isMainThread()) {
        env_.queue->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->stopCapturing();
        });
        return;
    }
    if (!isCapturing_) return;
    Logger::services().info("Stopping input capture");
    isCapturing_ = false;
    const bool wasOpen = std::exchange(opened_, false);
    if (wasOpen && target_) {
        // A double click on its way goes out whole, before the closing bodies.
        flushWaiting();
        if (isDragging_) send({{"singlerelease", true}});
        send({{"controlling", false}});
        ActivityLog::record("Stopped controlling " + target_->name(), ActivityLog::Kind::info);
    }
    isDragging_ = false;
    leftHeld_ = false;
    click_ = {};
    waiting_.clear();
    if (pause_) pause_->cancel();
    pause_.reset();
    target_.reset();
    if (wasOpen) {
        env_.capture->stop();
        if (env_.hud) env_.hud->hide();
    }
    grabHeld_ = false;
    altPressed_ = false;
    lastAltPress_.reset();
    Logger::services().info("Input capture stopped successfully");
    postState(false);
}

void MacToRemoteInputService::handleEvent(const CapturedEvent& event) {
    if (!isCapturing_ || !opened_ || !target_) return;
    const bool isKey = event.kind == CapturedEvent::Kind::keyDown || event.kind == CapturedEvent::Kind::keyUp;
    if (isKey) {
        // Both paths watch for the combination; its press stops once, neither press nor
        // release is sent.
        if (isStopCombination(event)) {
            if (event.kind == CapturedEvent::Kind::keyDown) scheduleStop();
            return;
        }
        trackAlt(event);
    }
    if (event.kind == CapturedEvent::Kind::motion && event.source == CapturedEvent::Source::raw) {
        click_.travelX += event.dx;
        click_.travelY += event.dy;
    }
    // One path sends: the grabs while they are held, else the raw watch; motion is raw only.
    const bool sends = event.kind == CapturedEvent::Kind::motion
                           ? event.source == CapturedEvent::Source::raw
                           : (grabHeld_ ? event.source == CapturedEvent::Source::grab
                                        : event.source == CapturedEvent::Source::raw);
    if (sends) translate(event);
}

bool MacToRemoteInputService::isStopCombination(const CapturedEvent& event) {
    if (event.keysym != keysyms::escape) return false;
    if (event.modifiers.alt || altPressed_) return true;
    return lastAltPress_ && env_.queue->now() - *lastAltPress_ < altEscapeWindow;
}

void MacToRemoteInputService::trackAlt(const CapturedEvent& event) {
    if (!isAlt(event.keysym)) return;
    if (event.kind == CapturedEvent::Kind::keyDown) {
        // Auto-repeat and the second path report the same press: the time is that of the first.
        if (!altPressed_) lastAltPress_ = env_.queue->now();
        altPressed_ = true;
    } else {
        altPressed_ = false;
    }
}

void MacToRemoteInputService::scheduleStop() {
    Logger::services().debug("Alt+Escape caught, stopping capture");
    env_.queue->post([self = shared_from_this()] { self->stopCapturing(); });
}

void MacToRemoteInputService::translate(const CapturedEvent& event) {
    switch (event.kind) {
        case CapturedEvent::Kind::keyDown: {
            Json body;
            if (auto special = specialKeyForKeysym(event.keysym)) {
                body = {{"specialKey", *special}, {"sendAck", false}};
            } else if (!event.text.empty()) {
                body = {{"key", event.text}, {"sendAck", false}};
            } else {
                return;
            }
            if (event.modifiers.shift) body["shift"] = true;
            if (event.modifiers.ctrl) body["ctrl"] = true;
            if (event.modifiers.alt) body["alt"] = true;
            send(std::move(body));
            return;
        }
        case CapturedEvent::Kind::keyUp: return;
        case CapturedEvent::Kind::buttonDown:
            countClick(event);
            if (event.button == 1) {
                leftHeld_ = true;
                leftButton(event);
            } else if (event.button == 3) {
                send({{"rightclick", true}});
            } else if (event.button == 2) {
                send({{"middleclick", true}});
            }
            return;
        case CapturedEvent::Kind::buttonUp:
            if (event.button == 1) {
                leftHeld_ = false;
                leftButton(event);
            }
            return;
        case CapturedEvent::Kind::motion: {
            MainQueue::Duration pause{};
            if (leftHeld_ && !isDragging_) {
                // A drag with no hold standing on the device: the hold goes first.
                isDragging_ = true;
                send({{"singlehold", true}});
                pause = dragHoldPause;
            }
            if (std::abs(event.dx) > moveThreshold || std::abs(event.dy) > moveThreshold) {
                send({{"dx", event.dx}, {"dy", event.dy}}, pause);
            }
            return;
        }
        case CapturedEvent::Kind::scroll:
            if (std::abs(event.dx) > scrollThreshold || std::abs(event.dy) > scrollThreshold) {
                send({{"scroll", true}, {"dx", event.dx}, {"dy", event.dy}});
            }
            return;
    }
}

void MacToRemoteInputService::leftButton(const CapturedEvent& event) {
    const bool down = event.kind == CapturedEvent::Kind::buttonDown;
    const int count = click_.count;
    if (grabHeld_) {
        // Grabbed, every click is ours: a second click is a whole double click, any other a
        // press; every release is sent.
        if (!down) {
            isDragging_ = false;
            send({{"singlerelease", true}});
        } else if (count == 2) {
            sendDoubleClick();
        } else {
            isDragging_ = true;
            send({{"singlehold", true}});
        }
        return;
    }
    // Watching only, the desktop sees the clicks too: one with Super or Alt held is left to it,
    // clicks past the second send nothing, and a release follows the previous one by more
    // than the debounce time or is not sent.
    const bool modified = event.modifiers.super || event.modifiers.alt;
    if (down) {
        if (count == 2) {
            sendDoubleClick();
        } else if (count == 1 && !modified) {
            isDragging_ = true;
            send({{"singlehold", true}});
        }
        return;
    }
    if (count != 1 || modified) return;
    const auto now = env_.queue->now();
    if (!lastClickTime_ || now - *lastClickTime_ > releaseDebounce) {
        isDragging_ = false;
        send({{"singlerelease", true}});
    }
    lastClickTime_ = now;
}

void MacToRemoteInputService::countClick(const CapturedEvent& event) {
    const auto now = env_.queue->now();
    const bool again = click_.count > 0 && event.button == click_.button &&
                       now - click_.pressedAt < env_.clicks.doubleClickInterval &&
                       std::abs(click_.travelX) + std::abs(click_.travelY) <= env_.clicks.doubleClickDistance;
    click_ = {event.button, now, again ? click_.count + 1 : 1, 0, 0};
}

void MacToRemoteInputService::sendDoubleClick() {
    send({{"singlehold", true}});
    send({{"singlerelease", true}}, doubleClickPauses[0]);
    send({{"singlehold", true}}, doubleClickPauses[1]);
    send({{"singlerelease", true}}, doubleClickPauses[2]);
}

void MacToRemoteInputService::send(Json body, MainQueue::Duration pauseBefore) {
    if (!target_) return;
    if (waiting_.empty() && pauseBefore == MainQueue::Duration::zero()) {
        target_->send(DataPacket(requestType, std::move(body)));
        return;
    }
    waiting_.push_back({std::move(body), pauseBefore});
    if (!pause_) sendWaiting();
}

void MacToRemoteInputService::sendWaiting() {
    while (!waiting_.empty()) {
        auto& next = waiting_.front();
        if (next.pauseBefore > MainQueue::Duration::zero()) {
            const auto pause = std::exchange(next.pauseBefore, MainQueue::Duration::zero());
            pause_ = env_.queue->postAfter(pause, [weak = weak_from_this()] {
                auto self = weak.lock();
                if (!self) return;
                self->pause_.reset();
                self->sendWaiting();
            });
            return;
        }
        if (target_) target_->send(DataPacket(requestType, std::move(next.body)));
        waiting_.pop_front();
    }
}

void MacToRemoteInputService::flushWaiting() {
    if (pause_) pause_->cancel();
    pause_.reset();
    for (auto& next : waiting_) next.pauseBefore = MainQueue::Duration::zero();
    sendWaiting();
}

void MacToRemoteInputService::postState(bool capturing) {
    NotificationCenter::defaultCenter().post(captureStateChangedNotification, this, Json{{"capturing", capturing}});
}

}  // namespace orbilane
