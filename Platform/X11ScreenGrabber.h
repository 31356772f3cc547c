#pragma once
// The X11 screen grabber: XShm images of the root window, converted and scaled with
// libswscale. Each thread that grabs gets its own server connection and shared-memory image
// (reused while the size stays), a damage object on the root and RandR's screen-change events;
// Xlib's errors are logged rather than ending the process.

#include "Platform/ScreenGrabber.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace orbilane {

class X11ScreenGrabber final : public ScreenGrabber {
public:
    // Null when the display cannot be opened or has no MIT-SHM.
    static std::unique_ptr<X11ScreenGrabber> open(const std::string& displayName);
    ~X11ScreenGrabber() override;

    bool grab(const Rect& area, YuvImage& out) override;
    std::optional<Size> screenSize() override;
    std::optional<Changes> changes(const Rect& area) override;

    struct Connection;

private:
    explicit X11ScreenGrabber(std::string displayName);
    Connection* connection();

    std::string displayName_;
    std::mutex mutex_;
    std::map<std::thread::id, std::unique_ptr<Connection>> connections_;
};

}  // namespace orbilane
