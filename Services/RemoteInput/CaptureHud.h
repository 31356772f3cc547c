#pragma once
// The floating notice shown while this desktop's input goes to a device. Main thread.

#include <string>

namespace orbilane {

class CaptureHud {
public:
    virtual ~CaptureHud() = default;
    virtual void show(const std::string& deviceName) = 0;
    virtual void hide() = 0;
};

}  // namespace orbilane
