#include "Services/RemoteDisplay/DesktopShareConsent.h"

#include "Platform/Log.h"

namespace orbilane {

DesktopShareConsentRequests::DesktopShareConsentRequests(std::shared_ptr<DesktopShareConsent> consent,
                                                         std::shared_ptr<MainQueue> queue)
    : consent_(std::move(consent)), queue_(std::move(queue)) {}

DesktopShareConsentRequests::~DesktopShareConsentRequests() {
    *alive_ = false;
    for (auto& [deviceId, pending] : pending_) {
        if (pending.timeout) pending.timeout->cancel();
        if (consent_) consent_->withdraw(deviceId);
    }
}

void DesktopShareConsentRequests::ask(const std::string& deviceId, const std::string& deviceName,
                                      std::function<void(DesktopShareConsent::Answer)> answered) {
    if (auto it = pending_.find(deviceId); it != pending_.end()) {
        it->second.answered = std::move(answered);
        return;
    }
    const std::uint64_t generation = nextGeneration_++;
    Pending pending;
    pending.generation = generation;
    pending.answered = std::move(answered);
    std::weak_ptr<bool> alive = alive_;
    pending.timeout = queue_->postAfter(answerTime, [this, alive, deviceId, generation] {
        if (alive.expired()) return;
        Logger::services().notice("No answer to {}'s request to see this desktop; denied", deviceId);
        if (consent_) consent_->withdraw(deviceId);
        finish(deviceId, generation, DesktopShareConsent::Answer::deny);
    });
    pending_[deviceId] = std::move(pending);
    if (!consent_) {
        finish(deviceId, generation, DesktopShareConsent::Answer::deny);
        return;
    }
    consent_->ask(deviceId, deviceName, [this, alive, deviceId, generation](DesktopShareConsent::Answer answer) {
        if (alive.expired()) return;
        finish(deviceId, generation, answer);
    });
}

void DesktopShareConsentRequests::cancel(const std::string& deviceId) {
    auto it = pending_.find(deviceId);
    if (it == pending_.end()) return;
    if (it->second.timeout) it->second.timeout->cancel();
    pending_.erase(it);
    if (consent_) consent_->withdraw(deviceId);
}

void DesktopShareConsentRequests::finish(const std::string& deviceId, std::uint64_t generation,
                                         DesktopShareConsent::Answer answer) {
    auto it = pending_.find(deviceId);
    // An answer to a question already answered, timed out or cancelled counts for nothing.
    if (it == pending_.end() || it->second.generation != generation) return;
    auto answered = std::move(it->second.answered);
    if (it->second.timeout) it->second.timeout->cancel();
    pending_.erase(it);
    if (answered) answered(answer);
}

}  // namespace orbilane
