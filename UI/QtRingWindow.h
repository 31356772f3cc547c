#pragma once
// The ringing window port over FindMyDeviceWindow: one window at a time, a new one replacing
// what is still shown; it comes to the front when shown. Main thread.

#include "Platform/RingWindow.h"
#include "UI/FindMyDeviceWindow.h"

#include <QPointer>

namespace orbilane {

class QtRingWindow final : public RingWindow {
public:
    ~QtRingWindow() override;

    void show(const std::string& initiatorName, std::function<void()> stopRequested) override;
    void close() override;

    // The window shown now, if any.
    FindMyDeviceWindow* window() const { return window_.data(); }

private:
    QPointer<FindMyDeviceWindow> window_;
};

}  // namespace orbilane
