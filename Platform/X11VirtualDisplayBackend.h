#pragma once
// An extra monitor on an X11 screen through RandR 1.5: the screen grows by a strip to the
// right and a monitor with the display's name and millimetres is added over the strip. No
// output scans the strip out, yet windows draw there and a capture of the screen sees them.
// Releasing the monitor deletes it and shrinks the screen back. The strip has one size and no
// rate, and X11 has no per-monitor scale: a mode is its size in points, times 1.
// A real extra output (with EDID and modes) needs the video driver's or compositor's support
// and is not made here. Refused in a Wayland session and where the screen cannot grow.

#include "Platform/VirtualDisplayBackend.h"

#include <string>

namespace orbilane {

class X11VirtualDisplayBackend final : public VirtualDisplayBackend {
public:
    // An empty name: $DISPLAY.
    explicit X11VirtualDisplayBackend(std::string displayName = {});
    std::unique_ptr<VirtualMonitor> create(const VirtualDisplayDescriptor& descriptor, std::string& reason) override;

    static constexpr const char* cannotGrow =
        "Could not create the virtual display. This needs an X11 session whose X server can grow its screen.";

private:
    std::string displayName_;
};

}  // namespace orbilane
