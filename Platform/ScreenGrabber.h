#pragma once
// Grabs a rectangle of a screen into a YUV picture of any size (scaled on the way). The X11
// backend (X11ScreenGrabber) reads through a shared-memory image it reuses from grab to grab,
// and learns of drawing (XDamage) and of new screen sizes (RandR) from the server's events.

#include "Platform/YuvImage.h"

#include <memory>
#include <optional>
#include <string>

namespace orbilane {

class ScreenGrabber {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };
    struct Size {
        int width = 0;
        int height = 0;
    };

    virtual ~ScreenGrabber() = default;

    // Grabs `area` of the screen and scales it into `out`, whose width and height (even) say
    // the size wanted; `out`'s buffer is reused. False, with `out` unchanged, when the area does
    // not lie on the screen or the server refused the grab. Any thread; calls from several
    // threads each get their own server connection.
    virtual bool grab(const Rect& area, YuvImage& out) = 0;
    // The screen's size in pixels; nothing when the server cannot be reached.
    virtual std::optional<Size> screenSize() = 0;

    // What happened since this thread's last call: drawing inside `area`, and a change of the
    // screen's size or monitors. The first call on a thread reports both. Nothing when the
    // server cannot report drawing: the caller then has to compare pictures.
    struct Changes {
        bool drawn = true;
        bool screenChanged = true;
    };
    virtual std::optional<Changes> changes(const Rect& area) {
        (void)area;
        return std::nullopt;
    }

    // A grabber of the X display `displayName` (":1"; empty means $DISPLAY). Null when the
    // display cannot be opened or lacks the shared-memory extension.
    static std::unique_ptr<ScreenGrabber> createX11(const std::string& displayName);
};

}  // namespace orbilane
