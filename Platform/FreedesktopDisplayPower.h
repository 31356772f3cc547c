#pragma once
// DisplayPower on a freedesktop desktop: the display stays awake through
// org.freedesktop.ScreenSaver's Inhibit (session bus), the user counts as active through a
// logind "idle" inhibitor (system bus; the hold is the file descriptor logind hands out), and
// user activity is SimulateUserActivity plus XResetScreenSaver. A bus that cannot be reached
// makes its hold a logged no-op. Calls do not wait for replies; a hold released before its
// cookie came back is released as soon as it does.

#include "Platform/DBus/DBusConnection.h"
#include "Platform/DisplayPower.h"

#include <memory>
#include <string>

namespace orbilane {

class FreedesktopDisplayPower final : public DisplayPower {
public:
    static constexpr const char* screenSaverService = "org.freedesktop.ScreenSaver";
    static constexpr const char* screenSaverPath = "/org/freedesktop/ScreenSaver";
    static constexpr const char* screenSaverInterface = "org.freedesktop.ScreenSaver";
    static constexpr const char* applicationName = "Orbilane";

    // Empty addresses: the session and system buses; an empty display: $DISPLAY.
    FreedesktopDisplayPower(std::string sessionBusAddress = {}, std::string systemBusAddress = {},
                            std::string xDisplay = {});
    ~FreedesktopDisplayPower() override;

    std::unique_ptr<PowerHold> preventDisplaySleep(const std::string& reason) override;
    std::unique_ptr<PowerHold> holdUserActive(const std::string& reason) override;
    void declareUserActivity() override;

private:
    std::shared_ptr<DBusConnection> sessionBus();
    std::shared_ptr<DBusConnection> systemBus();

    std::string sessionAddress_, systemAddress_, xDisplay_;
    std::shared_ptr<DBusConnection> session_, system_;
};

}  // namespace orbilane
