#include "Services/Clipboard/ClipboardService.h"

#include "Core/Devices/Device.h"
#include "Services/ActivityLog.h"
#include "Services/Clipboard/ClipboardPacket.h"
#include "Services/KnownServices.h"

#include <algorithm>

namespace orbilane {

namespace {

const ServiceDescriptor& descriptor() {
    static const ServiceDescriptor& known = knownService("org.zentrovia.services.clipboard");
    return known;
}

}  // namespace

std::shared_ptr<ClipboardService> ClipboardService::create(std::shared_ptr<Clipboard> clipboard,
                                                           std::shared_ptr<MainQueue> queue,
                                                           std::shared_ptr<UserDefaults> settings) {
    return std::make_shared<ClipboardService>(Passkey{}, std::move(clipboard),
                                              queue ? std::move(queue) : MainQueue::main(),
                                              settings ? std::move(settings) : UserDefaults::standard());
}

ClipboardService::ClipboardService(Passkey, std::shared_ptr<Clipboard> clipboard, std::shared_ptr<MainQueue> queue,
                                   std::shared_ptr<UserDefaults> settings)
    : clipboard_(std::move(clipboard)),
      queue_(std::move(queue)),
      settings_(std::move(settings)),
      // What is on the clipboard at start is not news.
      lastChangeCount_(clipboard_->changeCount()),
      bursts_(queue_, burstLimits) {}

ClipboardService::~ClipboardService() {
    if (monitoringTimer_) monitoringTimer_->cancel();
    if (watching_) clipboard_->setChangeHandler(nullptr);
}

std::string ClipboardService::id() const { return descriptor().serviceId; }
const std::set<std::string>& ClipboardService::incomingCapabilities() const {
    return descriptor().incomingCapabilities;
}
const std::set<std::string>& ClipboardService::outgoingCapabilities() const {
    return descriptor().outgoingCapabilities;
}

bool ClipboardService::autoSend() const { return settings_->boolean(autoSendKey).value_or(true); }
bool ClipboardService::autoReceive() const { return settings_->boolean(autoReceiveKey).value_or(true); }

void ClipboardService::setup(const std::shared_ptr<Device>& device) {
    auto same = [&](const std::shared_ptr<Device>& held) { return held->id() == device->id(); };
    if (std::any_of(devices_.begin(), devices_.end(), same)) return;
    devices_.push_back(device);
    startMonitoring();
}

void ClipboardService::cleanup(const std::shared_ptr<Device>& device) {
    auto found = std::find_if(devices_.begin(), devices_.end(),
                              [&](const std::shared_ptr<Device>& held) { return held->id() == device->id(); });
    if (found == devices_.end()) return;
    devices_.erase(found);
    if (devices_.empty()) stopMonitoring();
}

void ClipboardService::startMonitoring() {
    if (monitoringTimer_ || watching_) return;
    if (!clipboard_->signalsChanges()) {
        scheduleTick();
        return;
    }
    // Signalled changes cost nothing while the clipboard is quiet; a timer would wake the
    // program twice a second for as long as a device is linked.
    watching_ = true;
    clipboard_->setChangeHandler([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->scheduleCheck();
    });
    // What was copied while no device listened goes to the first one, as the first tick would.
    scheduleCheck();
}

void ClipboardService::stopMonitoring() {
    if (monitoringTimer_) {
        monitoringTimer_->cancel();
        monitoringTimer_.reset();
    }
    if (watching_) {
        watching_ = false;
        clipboard_->setChangeHandler(nullptr);
    }
}

void ClipboardService::scheduleCheck() {
    if (checkPending_) return;
    checkPending_ = true;
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->checkPending_ = false;
        if (self->watching_) self->checkClipboard();
    });
}

void ClipboardService::scheduleTick() {
    monitoringTimer_ = queue_->postAfter(pollInterval, [weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self || !self->monitoringTimer_) return;
        self->scheduleTick();
        self->checkClipboard();
    });
}

void ClipboardService::checkClipboard() {
    // Contents are read only when the count moved: reading can block on a stuck owner.
    const std::int64_t count = clipboard_->changeCount();
    if (count == lastChangeCount_) return;
    if (clipboard_->isDoNotSync()) {
        // A secret: seen, and never sent, not even when it stays there.
        lastChangeCount_ = count;
        return;
    }
    const auto echoSource = lastExternalChangeDevice_.lock();
    // A device's text we wrote goes to the other devices only: with none, it is not read back
    // (a long text would be copied for nobody).
    if (count == lastExternalChangeCount_ &&
        std::all_of(devices_.begin(), devices_.end(), [&](const auto& device) { return device == echoSource; })) {
        lastChangeCount_ = count;
        return;
    }
    auto text = clipboard_->text();
    // No text (an image, files): read again at the next tick.
    if (!text) return;
    lastChangeCount_ = clipboard_->changeCount();
    if (!autoSend()) return;
    for (const auto& device : devices_) {
        if (lastChangeCount_ == lastExternalChangeCount_ && device == echoSource) continue;
        device->send(ClipboardPacket::make(*text));
    }
}

bool ClipboardService::handleDataPacket(const DataPacket& packet, const std::shared_ptr<Device>& device,
                                        const std::shared_ptr<Connection>&) {
    if (packet.type != ClipboardPacket::type) return false;
    if (!autoReceive()) return true;
    auto content = ClipboardPacket::getContent(packet);
    if (!content) return true;
    if (bursts_.admit(device->id())) {
        write(content.value(), device);
        return true;
    }
    // Only a text that waits is copied out of its packet; the next one takes its place.
    bursts_.wait(device->id(), [weak = weak_from_this(), text = std::string(content.value()), device](bool) {
        auto self = weak.lock();
        if (self && self->autoReceive()) self->write(text, device);
    });
    return true;
}

void ClipboardService::write(std::string_view text, const std::shared_ptr<Device>& device) {
    lastExternalChangeDevice_ = device;
    lastExternalChangeCount_ = clipboard_->clearContents();
    clipboard_->setText(text, Clipboard::Sync::allowed);
    // Our own write signals nothing: the check that passes it on to the others is asked here.
    if (watching_) scheduleCheck();
    ActivityLog::record("Clipboard synced from " + device->name(), ActivityLog::Kind::info);
}

}  // namespace orbilane
