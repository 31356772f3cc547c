#pragma once
// A login item that only remembers its state: registering can be made to fail, and opening
// the system settings is counted.

#include "Platform/LoginItemService.h"

#include <string>

namespace orbilane::testing {

class FakeLoginItemService final : public LoginItemService {
public:
    Status state = Status::notRegistered;
    bool refuseRegistration = false;
    int settingsOpened = 0;

    Status status() const override { return state; }
    bool registerApp(std::string& error) override {
        if (refuseRegistration) {
            error = "refused";
            return false;
        }
        state = Status::enabled;
        return true;
    }
    bool unregisterApp(std::string&) override {
        state = Status::notRegistered;
        return true;
    }
    void openSystemSettingsLoginItems() override { ++settingsOpened; }
};

}  // namespace orbilane::testing
