#pragma once
// Input capture on an X11 display: active grabs of keyboard and pointer on the root window,
// the pointer hidden with XFixes and held at the screen's centre, and XInput2 raw events for
// the pointer's own deltas. When the grabs fail (another client holds one), the raw events
// alone watch the input, which then also reaches the desktop. A thread of its own reads the
// display; events reach the handler on the main queue. Xlib stays inside the .cpp.

#include "Platform/InputCapture.h"
#include "Platform/MainQueue.h"

#include <memory>
#include <string>

namespace orbilane {

class X11InputCapture final : public InputCapture {
public:
    // The scroll one wheel notch sends, as X11InputInjector takes it back.
    static constexpr double wheelStep = 10.0;

    // An empty name: $DISPLAY. A null queue: MainQueue::main().
    explicit X11InputCapture(std::string displayName = {}, std::shared_ptr<MainQueue> queue = nullptr);
    ~X11InputCapture() override;
    X11InputCapture(const X11InputCapture&) = delete;
    X11InputCapture& operator=(const X11InputCapture&) = delete;

    bool isAvailable() override;
    Start start(std::function<void(const CapturedEvent&)> handler) override;
    void stop() override;

private:
    struct Session;
    std::string displayName_;
    std::shared_ptr<MainQueue> queue_;
    std::unique_ptr<Session> session_;
};

}  // namespace orbilane
