#pragma once
// An extra monitor on an X11 screen through RandR. Where the X server has a spare output (one
// that is not connected and has a free CRTC, as the dummy driver's and the intel driver's
// virtual outputs are, or one this program set up before and turned off again, which it reuses
// first), the screen grows to the right, the output gets a mode of the display's size there and
// shows it, and a monitor with the display's name and millimetres is put over that output: the
// pointer can go there as onto any monitor. Without one, the screen grows by a strip with a
// RandR 1.5 monitor over it that no output scans out: windows draw there and a capture sees
// them, but the X server keeps the pointer out (pointerUnreachableReason says so). Releasing the
// monitor undoes it all and shrinks the screen back. X11 has no per-monitor scale: a mode is its
// size in points, times 1. Refused in a Wayland session and where the screen cannot grow. The
// monitor's calls may come from two threads (the capture and the touches); they take turns on
// its connection.

#include "Platform/VirtualDisplayBackend.h"

#include <memory>
#include <string>

namespace orbilane {

class X11VirtualDisplayBackend final : public VirtualDisplayBackend {
public:
    // An empty name: $DISPLAY.
    explicit X11VirtualDisplayBackend(std::string displayName = {});
    ~X11VirtualDisplayBackend() override;
    std::unique_ptr<VirtualMonitor> create(const VirtualDisplayDescriptor& descriptor, std::string& reason) override;

    static constexpr const char* cannotGrow =
        "Could not create the virtual display. This needs an X11 session whose X server can grow its screen.";
    // For the user, after "Touches from <device> are ignored: ".
    static constexpr const char* noOutputShowsIt =
        "this X session has no free video output for an extra display, so the pointer cannot reach it. For touch, "
        "turn on \u201cRemote desktop mirrors this screen\u201d and start a remote desktop from the device, or set up "
        "a spare video output (see Orbilane's README).";

    // The outputs its monitors set up, shared with them.
    struct SetUpOutputs;

private:
    std::string displayName_;
    std::shared_ptr<SetUpOutputs> setUp_;
};

}  // namespace orbilane
