#pragma once
// What a display session asks of the desktop's power management while it streams: keep the
// display awake, count the user as active (no idle actions), and, for a mirrored desktop,
// declare user activity now and then so that the screen saver does not start. Each hold is
// released when its object goes. The program's backend is FreedesktopDisplayPower.

#include <memory>
#include <string>

namespace orbilane {

class PowerHold {
public:
    virtual ~PowerHold() = default;
};

class DisplayPower {
public:
    virtual ~DisplayPower() = default;
    virtual std::unique_ptr<PowerHold> preventDisplaySleep(const std::string& reason) = 0;
    virtual std::unique_ptr<PowerHold> holdUserActive(const std::string& reason) = 0;
    virtual void declareUserActivity() = 0;
};

}  // namespace orbilane
