#pragma once
// Synthetic keyboard and pointer input on this desktop, as a paired phone's mousepad asks for
// it. Main thread; no call blocks for the waits of a click.

#include "Platform/InputKeys.h"

#include <string>

namespace orbilane {

enum class MouseButton { left, right, middle };

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // Whether input can be synthesised here: an X11 session whose server has XTest. Never on
    // Wayland, whose compositors take no synthetic input from clients.
    virtual bool isAvailable() = 0;

    // Presses and releases one key, with the modifiers held around it.
    virtual void tapKey(Keysym keysym, KeyModifiers modifiers) = 0;
    // Types each code point in turn, with the modifiers held around each.
    virtual void typeText(const std::u32string& text, KeyModifiers modifiers) = 0;
    // Moves the pointer by the deltas from where it is; the caller passes finite values.
    virtual void movePointer(double dx, double dy) = 0;
    // Puts the pointer at (x, y) of the whole screen, in pixels from its top-left corner.
    virtual void movePointerTo(int x, int y) = 0;
    // Turns the wheels: positive dy up, positive dx left. Amounts below one wheel step are kept
    // for the next scroll; the caller passes finite values.
    virtual void scroll(double dx, double dy) = 0;
    virtual void click(MouseButton button) = 0;
    virtual void doubleClick() = 0;
    virtual void press(MouseButton button) = 0;
    virtual void release(MouseButton button) = 0;
};

}  // namespace orbilane
