#pragma once
// Takes this desktop's keyboard and pointer away from it for a while: every input event is
// reported instead of reaching the desktop. Main thread.

#include "Platform/InputKeys.h"

#include <chrono>
#include <functional>
#include <string>

namespace orbilane {

struct CapturedEvent {
    enum class Kind { keyDown, keyUp, buttonDown, buttonUp, motion, scroll };
    // Where the event came from: the grabs (which swallow it) or the raw watch (which sees every
    // device's input but swallows nothing). Pointer motion always comes from the raw watch, as
    // it carries the device's own deltas.
    enum class Source { grab, raw };

    Kind kind = Kind::motion;
    Source source = Source::raw;
    Keysym keysym = 0;
    std::string text;  // of a key: what it types with Shift (Control and Super left out)
    KeyModifiers modifiers;  // held at a key or button event
    int button = 0;  // X numbering: 1 left, 2 middle, 3 right
    // Motion: pixels, positive right and down. Scroll: positive dy up, positive dx left.
    double dx = 0;
    double dy = 0;
};

// The desktop's rule for counting clicks, which X11 leaves to the toolkits: a press of the same
// button within `doubleClickInterval` of the previous press, with the pointer moved at most
// `doubleClickDistance` pixels (sideways plus up-down) in between, is one more click.
struct ClickSettings {
    std::chrono::milliseconds doubleClickInterval{400};
    double doubleClickDistance = 5;
};

class InputCapture {
public:
    enum class Start { grabbed, watchingOnly, failed };

    virtual ~InputCapture() = default;

    // Whether capture can work here: an X11 session whose server has XInput2. Never Wayland.
    virtual bool isAvailable() = 0;
    // Grabs keyboard and pointer, hides the pointer and holds it at the primary screen's centre.
    // When the grabs fail, only watches raw input (watchingOnly). Events reach `handler` on the
    // main queue until stop().
    virtual Start start(std::function<void(const CapturedEvent&)> handler) = 0;
    // Lets go of everything start() took and puts the pointer back, visible, where it was.
    virtual void stop() = 0;
};

}  // namespace orbilane
