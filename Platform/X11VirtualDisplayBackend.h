#pragma once
// An extra monitor on an X11 screen through RandR. Where the X server has a spare output (one
// that is not connected and has a free CRTC, as the dummy driver's and the intel driver's
// virtual outputs are), the screen grows to the right, the output gets a mode of the display's
// size there and shows it, and a monitor with the display's name and millimetres is put over
// that output: the pointer can go there as onto any monitor. Without one, the screen grows by
// a strip with a RandR 1.5 monitor over it that no output scans out: windows draw there and a
// capture sees them, but the X server keeps the pointer out (pointerUnreachableReason says so).
// Releasing the monitor undoes it all and shrinks the screen back. X11 has no per-monitor
// scale: a mode is its size in points, times 1. Refused in a Wayland session and where the
// screen cannot grow. The monitor's calls may come from two threads (the capture and the
// touches); they take turns on its connection.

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
    static constexpr const char* noOutputShowsIt =
        "no output of the X server shows this display, so the pointer cannot go there. A spare output (the dummy "
        "video driver's, or the intel driver's virtual heads) would show it.";

private:
    std::string displayName_;
};

}  // namespace orbilane
