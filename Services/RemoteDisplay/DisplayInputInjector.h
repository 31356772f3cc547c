#pragma once
// A device's touches on the streamed picture, turned into pointer input on the monitor being
// streamed: a touch presses, drags and releases the left button, a hover moves the pointer,
// the device's long press is a right click. Positions are fractions of the picture; the
// monitor's place on the screen comes from the bounds provider, asked at every event, so a
// monitor that is gone (no bounds) makes every event a no-op. Where the pointer cannot reach
// the monitor (the reach check gives a reason), input would land elsewhere on the screen: it
// is dropped instead, and onUnreachable hears why, once. Main thread.

#include "Platform/InputInjector.h"
#include "Platform/ScreenRect.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orbilane {

class DisplayInputInjector {
public:
    enum class Phase { down, move, up, hover, hoverExit, rightClick };
    // The phase named by a device's text; nothing for any other text.
    static std::optional<Phase> parsePhase(std::string_view text);

    using BoundsProvider = std::function<std::optional<ScreenRect>()>;
    // Why the pointer cannot reach the monitor now; empty when it can.
    using ReachCheck = std::function<std::string()>;
    DisplayInputInjector(std::shared_ptr<InputInjector> injector, BoundsProvider bounds, ReachCheck reach = {});

    // nx, ny: 0 at the left and top edges, 1 at the right and bottom. Values outside are held to
    // the edges; a value that is not finite drops the event.
    void handleTouch(Phase phase, double nx, double ny);
    // Turns the wheels by the device's pixels (positive dy up) with the pointer at (nx, ny), or,
    // without a position, where the device last touched (the monitor's middle before any touch):
    // a scroll from the device acts on its monitor. Not finite: dropped.
    void scroll(double dx, double dy, std::optional<std::pair<double, double>> at);
    // Lets go of a left button a touch still holds; the session calls it when it stops, so that
    // no button stays down after the device is gone.
    void releaseHeld();
    bool isDown() const { return isDown_; }

    // The first time input is dropped because the pointer cannot reach the monitor.
    std::function<void(const std::string& reason)> onUnreachable;

private:
    // Where (nx, ny) is on the screen; nothing when the event must be dropped.
    std::optional<std::pair<int, int>> place(double nx, double ny);

    std::shared_ptr<InputInjector> injector_;
    BoundsProvider bounds_;
    ReachCheck reach_;
    bool isDown_ = false;
    bool toldUnreachable_ = false;
    std::pair<double, double> lastTouch_{0.5, 0.5};
};

}  // namespace orbilane
