#pragma once
// Asking the user before a device sees this desktop. A device may ask to be shown the desktop
// on its own; nothing is captured until the user allows it. The question is a window of the
// user interface (UI/QtDesktopShareConsent) behind this interface; tests answer with a fake.
// DesktopShareConsentRequests keeps one question per device, answers "deny" after 30 s without
// an answer and withdraws a question whose device has gone. Main thread.

#include "Platform/MainQueue.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace orbilane {

class DesktopShareConsent {
public:
    enum class Answer { allow, deny };
    virtual ~DesktopShareConsent() = default;
    // Shows the question; `answered` runs at most once, on the main thread.
    virtual void ask(const std::string& deviceId, const std::string& deviceName, std::function<void(Answer)> answered) = 0;
    // Takes the question away unanswered.
    virtual void withdraw(const std::string& deviceId) = 0;
};

class DesktopShareConsentRequests {
public:
    static constexpr std::chrono::seconds answerTime{30};

    DesktopShareConsentRequests(std::shared_ptr<DesktopShareConsent> consent, std::shared_ptr<MainQueue> queue);
    ~DesktopShareConsentRequests();

    // Asks for a device; a question already open for it is kept and `answered` replaces its
    // callback. Deny after answerTime without an answer.
    void ask(const std::string& deviceId, const std::string& deviceName, std::function<void(DesktopShareConsent::Answer)> answered);
    // The device has gone or stopped: no answer will be given for it.
    void cancel(const std::string& deviceId);
    bool isAsking(const std::string& deviceId) const { return pending_.count(deviceId) > 0; }

private:
    struct Pending {
        std::uint64_t generation = 0;
        std::function<void(DesktopShareConsent::Answer)> answered;
        std::shared_ptr<ScheduledCall> timeout;
    };
    void finish(const std::string& deviceId, std::uint64_t generation, DesktopShareConsent::Answer answer);

    std::shared_ptr<DesktopShareConsent> consent_;
    std::shared_ptr<MainQueue> queue_;
    std::map<std::string, Pending> pending_;
    std::uint64_t nextGeneration_ = 1;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace orbilane
