#pragma once
// The desktop-share question answered by the test: it records what was asked and withdrawn,
// and answers when the test says so.

#include "Services/RemoteDisplay/DesktopShareConsent.h"

#include <map>
#include <string>
#include <vector>

namespace orbilane::testing {

class FakeDesktopShareConsent final : public DesktopShareConsent {
public:
    std::vector<std::string> asked;  // "<id> <name>"
    std::vector<std::string> withdrawn;
    std::map<std::string, std::function<void(Answer)>> open;

    void ask(const std::string& deviceId, const std::string& deviceName, std::function<void(Answer)> answered) override {
        asked.push_back(deviceId + " " + deviceName);
        open[deviceId] = std::move(answered);
    }
    void withdraw(const std::string& deviceId) override {
        withdrawn.push_back(deviceId);
        open.erase(deviceId);
    }
    // The user's answer; false when nothing is asked for the device.
    bool answer(const std::string& deviceId, Answer answer) {
        auto it = open.find(deviceId);
        if (it == open.end()) return false;
        auto answered = std::move(it->second);
        open.erase(it);
        answered(answer);
        return true;
    }
};

}  // namespace orbilane::testing
