#pragma once
// The small floating window that says which device is looking for this one, with a
// "Stop Ringing" button. Main thread.

#include <functional>
#include <string>

namespace orbilane {

class RingWindow {
public:
    virtual ~RingWindow() = default;
    // Shows a new window naming the device. `stopRequested` runs once when the user presses
    // the button or closes the window by any means.
    virtual void show(const std::string& initiatorName, std::function<void()> stopRequested) = 0;
    // Closes the window without calling `stopRequested`; nothing when none is shown.
    virtual void close() = 0;
};

}  // namespace orbilane
